#!/usr/bin/python3
"""Scale run of AS-external routes: a peer injects N external routes and we
measure how long until all N are routes in the kernel of the router at our
node, with the daemon there, then FRR's ospfd, then BIRD.

Each run is a lab of its own: a line inj -(veth)- x, area 0, Hello 1 s and
dead 4 s by default. inj is FRR redistributing N kernel routes (blackholes
added with one `ip -batch`, `redistribute kernel`, as
scripts/bench/ospf_age_scale.py does); only once inj holds all N of its own
AS-external LSAs does x start, so the figures are those of the router at
x: from its start until inj sees it Full, and until x's kernel holds all N
routes through inj (`ip route show proto P`: 73 ours, ospf FRR's, bird
BIRD's). For the daemon also its CPU time and peak memory (VmHWM) then, and
its WARN and ERROR lines.

Not a test: it takes minutes, runs by hand as root, prints a table and
always takes its labs down. Every wait is bounded. Run it with the system
Python (the lab module needs pytest):
    sudo /usr/bin/python3 scripts/bench/ospf_extern_scale.py 100000
"""

import argparse
import os
import re
import signal
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "integration"))

from lab import Intf, Lab, Ospf  # noqa: E402
from nsutil import wait_until  # noqa: E402

RID_INJ, RID_X = "10.255.0.2", "10.255.0.1"
TICK = os.sysconf("SC_CLK_TCK")
PROTO = {"ours": "73", "FRR": "ospf", "BIRD": "bird"}


def prefixes(n):
    """N distinct /24s from 20.0.0.0 up (the namespaces are private)."""
    return ["%d.%d.%d.0/24" % (20 + i // 65536, (i // 256) % 256, i % 256) for i in range(n)]


def kernel_count(r, proto):
    out = r.run("ip", "-4", "-o", "route", "show", "proto", proto, check=False, timeout=60).stdout
    return out.count("\n")


def one_run(kind, a, fig):
    lab = Lab()
    try:
        inj, x = lab.router("inj"), lab.router("x")
        lab.line(x, "e0", "10.0.12.1/24", inj, "e0", "10.0.12.2/24")
        intf = Intf("e0", hello=a.hello, dead=a.dead)
        lab.frr(inj, ospf=Ospf(RID_INJ, [intf], redistribute=["kernel"]))
        routes = prefixes(a.n)
        t0 = time.monotonic()
        inj.batch(["route add blackhole %s proto static" % p for p in routes], timeout=600)

        def inj_holds():
            j = lab.vtysh(inj, "show ip ospf json") or {}
            return (j.get("lsaExternalCounter") or 0) >= a.n
        if not wait_until(inj_holds, a.timeout, step=0.5):
            raise RuntimeError("inj does not hold the %d externals" % a.n)
        fig.append(("%s: inj originated N" % kind, "%.1f s" % (time.monotonic() - t0)))

        d = None
        t0 = time.monotonic()
        if kind == "ours":
            d = lab.daemon(x, Ospf(RID_X, [intf]), log_filter="info")
        elif kind == "FRR":
            lab.frr(x, ospf=Ospf(RID_X, [intf]))
        else:
            lab.bird(x, ospf=Ospf(RID_X, [intf]))
        marks = {}

        def step():
            now = time.monotonic() - t0
            if d is not None and d.proc.poll() is not None:
                raise RuntimeError("daemon exited %s" % d.proc.returncode)
            if "full" not in marks and lab.frr_neighbors(inj).get(RID_X, "").startswith("Full"):
                marks["full"] = now
            if "full" in marks and kernel_count(x, PROTO[kind]) >= a.n:
                marks["all"] = time.monotonic() - t0
            return "all" in marks
        ok = wait_until(step, a.timeout, step=0.25)
        fig.append(("%s: start -> inj sees x Full" % kind, "%.1f s" % marks["full"] if "full" in marks else "-"))
        fig.append(("%s: start -> N routes in x's kernel" % kind,
                    "%.1f s" % marks["all"] if ok else "not in %.0f s (%d)" % (a.timeout,
                                                                             kernel_count(x, PROTO[kind]))))
        if d is not None:
            with open("/proc/%d/status" % d.pid, encoding="utf-8") as f:
                hwm = int(re.search(r"VmHWM:\s+(\d+) kB", f.read()).group(1))
            fig.append(("ours: CPU, VmHWM at N routes", "%.2f s, %.1f MiB" % (d.cpu_ticks() / TICK, hwm / 1024)))
            lines = d.lines()
            warn = [l for l in lines if l.startswith(("[WARN", "[ERROR"))]
            fig.append(("ours: WARN/ERROR lines", "%d" % len(warn)))
            for l in warn[:a.show_warn]:
                print("  " + l[:200])
    finally:
        errors = lab.close()
        wait_until(lambda: not lab.leftovers(), 10, step=0.2)
        if errors or lab.leftovers():
            print("teardown of %s: errors %s, left %s" % (kind, errors, lab.leftovers()))


def parse():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("n", nargs="?", type=int, default=100000, help="external routes (default 100000)")
    p.add_argument("--hello", type=int, default=1)
    p.add_argument("--dead", type=int, default=4)
    p.add_argument("--timeout", type=float, default=600, help="bound of each wait, seconds")
    p.add_argument("--only", choices=tuple(PROTO), action="append", help="run only these (repeatable)")
    p.add_argument("--show-warn", type=int, default=5, help="our WARN/ERROR lines to print")
    p.add_argument("--bin", help="the daemon (default: build/release/quarnrtd)")
    return p.parse_args()


def main():
    a = parse()
    if os.geteuid() != 0:
        sys.exit("needs root (network namespaces, tmpfs mounts)")
    if a.bin:
        os.environ["QUARNRTD_BIN"] = os.path.abspath(a.bin)
    signal.signal(signal.SIGTERM, lambda *_: (_ for _ in ()).throw(KeyboardInterrupt()))
    fig = []
    status = 0
    for kind in a.only or PROTO:
        print("run: %s at x, N=%d" % (kind, a.n), flush=True)
        try:
            one_run(kind, a, fig)
        except (Exception, KeyboardInterrupt) as e:
            print("run %s stopped: %r" % (kind, e), flush=True)
            status = 1
            if isinstance(e, KeyboardInterrupt):
                break
    print("\n%-45s %s" % ("figure", "value"))
    for label, value in fig:
        print("%-45s %s" % (label, value))
    return status


if __name__ == "__main__":
    sys.exit(main())
