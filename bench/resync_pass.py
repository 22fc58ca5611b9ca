#!/usr/bin/python3
"""The HTTP view's latency, the memory and an FRR adjacency while the daemon
re-reads the kernel after lost notifications beside another daemon's large
table.

A lab of two namespaces (tests/integration/lab.py): the daemon's, holding N
blackhole routes of protocol 186 (a BGP daemon's full table, left to its
owner: /24s written through one netlink socket before the daemon starts),
and one FRR ospfd adjacent to the daemon over a veth (hello 10 s, dead
40 s, so that the stops below do not reach its dead interval). Once the
adjacency is Full and the daemon has swept what an earlier run could have
left, each of --rounds rounds stops the daemon (SIGSTOP) for --stop
seconds while this process changes --changes routes of that table (deleted
in one round, added back in the next): far more notifications than the
daemon's socket holds, so the kernel drops some and the daemon re-reads
the kernel once let go (SIGCONT). From then on, for --seconds, `/system`
is asked for over HTTP every --every seconds. Printed per round: the p50,
p99 and largest time from connect to the end of the answer, the probes
that got no answer, the time from SIGCONT until the re-read had been
compared with the RIB (from the daemon's debug log of the RIB), the
daemon's RSS before the round and its peak during it (VmHWM, reset before
each round through /proc/PID/clear_refs), and whether FRR kept the
adjacency Full throughout (its state after the round, and its uptime never
reset), then the slowest answers with when they were asked for. The
daemon does not show how long its loop passes take; the longest answer to
`/system` bounds the longest pass from above. The goal:
no answer over 200 ms, the adjacency kept.

Not a test: it runs by hand as root, prints a table and takes its lab
down. Every wait is bounded:
    sudo /usr/bin/python3 bench/resync_pass.py 1000000
    sudo /usr/bin/python3 bench/resync_pass.py 1000000 --bin /path/to/quarnrtd
"""

import argparse
import json
import os
import re
import signal
import statistics
import sys
import time

from viewbench import add_args, ask, check_args
from lab import Intf, Lab, Ospf
from nsutil import wait_until

COMPARED = "Re-read of the kernel's routes compared with the RIB"
OVERFLOW = "Netlink Read socket overflowed"
SWEPT = "Routes an earlier run left in the kernel swept"


def prefix(i):
    """The i-th /24 of the other daemon's table, far from the lab's links."""
    return "%d.%d.%d.0/24" % (11 + (i >> 16), (i >> 8) & 255, i & 255)


def status_kib(pid, key):
    with open("/proc/%d/status" % pid, encoding="utf-8") as f:
        return int(re.search(r"%s:\s+(\d+) kB" % key, f.read()).group(1))


def frr_neighbour(lab, r, router_id):
    """(state, uptime in ms or None) of FRR's neighbour `router_id` in `r`,
    or (None, None) when FRR does not answer."""
    text = lab.vtysh(r, "show ip ospf neighbor %s json" % router_id, as_json=False)
    try:
        j = json.loads(text)
    except ValueError:
        return None, None
    found = []

    def walk(v):
        if isinstance(v, dict):
            if "nbrState" in v:
                found.append(v)
            for w in v.values():
                walk(w)
        elif isinstance(v, list):
            for w in v:
                walk(w)
    walk(j)
    if not found:
        return None, None
    n = found[0]
    return n.get("nbrState"), n.get("upTimeInMsec")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    add_args(ap, 1000000, 10.0, 0.02, "how long each round probes after SIGCONT")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--stop", type=float, default=5.0, help="seconds the daemon is stopped per round")
    ap.add_argument("--changes", type=int, default=65536, help="routes changed while it is stopped")
    ap.add_argument("--slowest", type=int, default=3, help="the slowest answers of a round to print, with when "
                    "they were asked for after SIGCONT")
    args = ap.parse_args()
    check_args(args)
    if args.changes > args.routes:
        sys.exit("--changes must not exceed the table")

    lab = Lab()
    try:
        q, f = lab.router("q"), lab.router("f")
        lab.line(q, "q0", "10.0.0.1/24", f, "f0", "10.0.0.2/24")
        t0 = time.monotonic()
        q.batch(["route add blackhole %s proto 186" % prefix(i) for i in range(args.routes)], timeout=600)
        load_s = time.monotonic() - t0
        lab.frr(f, ospf=Ospf("10.0.0.2", [Intf("f0", hello=10, dead=40)]))
        d = lab.daemon(q, ospf=Ospf("10.0.0.1", [Intf("q0", hello=10, dead=40)]),
                       log_filter="info,quarnrtd::rib=debug")
        if not lab.wait_full("frr", f, "10.0.0.1", timeout=120):
            sys.exit("FRR never saw the daemon Full")
        # The sweep of an earlier run's routes reads a whole dump once.
        if d.wait_log(re.escape(SWEPT), timeout=180) is None:
            sys.exit("the daemon never swept")
        time.sleep(2.0)
        print("%s; %d blackhole routes of protocol 186 (loaded in %.1f s), %d changed per round while stopped "
              "%.0f s; /system every %.0f ms for %.0f s after SIGCONT" % (
                  d.binary, args.routes, load_s, args.changes, args.stop, args.every * 1000, args.seconds))
        print("%-5s %6s %5s %8s %8s %8s %10s %9s %9s %s" % (
            "round", "asked", "lost", "p50 ms", "p99 ms", "max ms", "re-read s", "RSS MiB", "peak MiB",
            "FRR adjacency"))
        _, up_before = frr_neighbour(lab, f, "10.0.0.1")
        for rnd in range(1, args.rounds + 1):
            op = "del" if rnd % 2 else "add"
            lines = ["route %s blackhole %s proto 186" % (op, prefix(i)) for i in range(args.changes)]
            overflows = d.log().count(OVERFLOW)
            compared = d.log().count(COMPARED)
            os.kill(d.pid, signal.SIGSTOP)
            stopped = time.monotonic()
            try:
                q.batch(lines, timeout=120)
                time.sleep(max(0.0, stopped + args.stop - time.monotonic()))
                with open("/proc/%d/clear_refs" % d.pid, "w", encoding="utf-8") as cr:
                    cr.write("5")  # the peak RSS starts again from the RSS now
                rss = status_kib(d.pid, "VmRSS")
            finally:
                os.kill(d.pid, signal.SIGCONT)
            cont = time.monotonic()
            lat, lost, reread, at = [], 0, None, []
            while time.monotonic() - cont < args.seconds:
                sent = time.monotonic() - cont
                t = ask(q, "/system")
                if t is None:
                    lost += 1
                else:
                    lat.append(t)
                    at.append((t, sent))
                if reread is None and d.log().count(COMPARED) > compared:
                    reread = time.monotonic() - cont
                time.sleep(args.every)
            if reread is None and wait_until(lambda: d.log().count(COMPARED) > compared, 60, step=0.2):
                reread = time.monotonic() - cont
            peak = status_kib(d.pid, "VmHWM")
            state, up = frr_neighbour(lab, f, "10.0.0.1")
            kept = state is not None and state.startswith("Full") and (up is None or up_before is None or
                                                                      up >= up_before)
            up_before = up
            q99 = statistics.quantiles(lat, n=100, method="inclusive") if len(lat) >= 2 else [float("nan")] * 99
            print("%-5d %6d %5d %8.1f %8.1f %8.1f %10s %9.1f %9.1f %s%s" % (
                rnd, len(lat), lost, q99[49] * 1000, q99[98] * 1000, max(lat, default=float("nan")) * 1000,
                "%.2f" % reread if reread is not None else "never", rss / 1024, peak / 1024,
                "kept (%s)" % state if kept else "LOST (%s)" % state,
                "" if d.log().count(OVERFLOW) > overflows else "  (no overflow: raise --changes)"))
            if args.slowest:
                print("      slowest: %s" % ", ".join("%.0f ms at +%.2f s" % (t * 1000, s)
                                                     for t, s in sorted(at, reverse=True)[:args.slowest]))
    finally:
        errors = lab.close()
        if errors:
            print("teardown:", "; ".join(errors), file=sys.stderr)


if __name__ == "__main__":
    main()
