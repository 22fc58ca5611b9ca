#!/usr/bin/python3
"""Convergence at scale: this daemon, FRR and BIRD in turn at r1, against
the same r2 (FRR redistributing N kernel routes as AS-external LSAs).

Each router under test gets a lab of its own, built with the fixture of
tests/integration: a line r1 -(veth)- r2, area 0, Hello 1 s and dead 4 s by
default. r2 adds N blackhole /26s with one `ip -batch` and `redistribute
kernel`; only once r2 holds all N of its own AS-external LSAs does r1
start. Then, per router at r1:
  - first / all: seconds from r1's start until its kernel holds the first
    and all N routes through r2 (`ip route show proto P`: 73 ours, ospf
    FRR's, bird BIRD's);
  - CPU (user + system) of r1's routing processes until all N are in, and
    their peak RSS (VmHWM; FRR: zebra + ospfd);
  - withdraw: seconds from r2's `no redistribute kernel` (its ospfd then
    flushes all N of its AS-external LSAs itself) until r1's kernel holds
    none of them. Deleting r2's N kernel routes instead measures r2's
    zebra, which at 100,000 routes can miss deletions in the burst and
    then never flushes their LSAs;
  - Hello gap: the longest gap between two Hellos r1 sends, from a capture
    on r2's side of the line, between r1's first Full and the end of the
    withdrawal;
  - adjacency losses: how often r2 logs its neighbour r1 leaving Full in
    that time (FRR's log-adjacency-changes);
  - for the daemon, its log lines saying a timer was not managed in time.
A second case measures idle CPU: r1 with two FRR neighbours (r2, r3) at
Hello 1 s, over a window once both are Full.

Not a test: it takes minutes, runs by hand as root, prints a table and
always takes its labs down. Every wait is bounded. Run it with the system
Python (the lab module needs pytest):
    sudo /usr/bin/python3 bench/convergence.py 100000
"""

import argparse
import os
import re
import signal
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "integration"))

from lab import HELLOS_FROM, Intf, Lab, Ospf, distinct_prefixes, longest_hello_gap  # noqa: E402
from nsutil import wait_until  # noqa: E402

RID_R1, RID_R2, RID_R3 = "10.255.0.1", "10.255.0.2", "10.255.0.3"
R1_ADDR = "10.0.12.1"
KINDS = ("ours", "FRR", "BIRD")
PROTO = {"ours": "73", "FRR": "ospf", "BIRD": "bird"}


def kernel_count(r, proto):
    """Routes of `proto` within r2's externals (20.0.0.0/8) in r's kernel."""
    out = r.run("ip", "-4", "-o", "route", "show", "root", "20.0.0.0/8", "proto", proto, check=False,
                timeout=60).stdout
    return out.count("\n")


def r1_pids(lab, r1, d):
    """The pids of r1's routing processes: the daemon, or the peers whose
    pid files lie in r1's directory (FRR: zebra and ospfd)."""
    if d is not None:
        return [d.pid]
    return [p.pid for p in lab.peers if p.pid and p.pidfile.startswith(r1.dir + "/")]


def _proc(pid, name):
    """The text of /proc/pid/name, or None once the process is gone."""
    try:
        with open("/proc/%d/%s" % (pid, name), encoding="utf-8") as f:
            return f.read()
    except OSError:
        return None


def cpu_s(pids):
    """CPU seconds the processes ran, summed over their threads. The
    scheduler's count is in nanoseconds: at idle a router runs a few
    milliseconds a minute, below what clock ticks can tell apart."""
    total = 0
    for p in pids:
        try:
            tasks = os.listdir("/proc/%d/task" % p)
        except OSError:
            continue
        for t in tasks:
            stat = _proc(p, "task/%s/schedstat" % t)
            if stat is not None:
                total += int(stat.split()[0])
    return total / 1e9


def hwm_mib(pids):
    total = 0
    for p in pids:
        status = _proc(p, "status")
        if status is not None:
            total += int(re.search(r"VmHWM:\s+(\d+) kB", status).group(1))
    return total / 1024


def adjacency_losses(r2):
    try:
        with open(os.path.join(r2.dir, "ospfd.log"), encoding="utf-8", errors="replace") as f:
            log = f.read()
    except OSError:
        return None
    return len(re.findall(r"AdjChg: Nbr %s[^\n]*Full -> " % re.escape(RID_R1), log))


def start_r1(lab, kind, r1, ospf, log_filter="info"):
    if kind == "ours":
        return lab.daemon(r1, ospf, log_filter=log_filter)
    if kind == "FRR":
        lab.frr(r1, ospf=ospf)
    else:
        lab.bird(r1, ospf=ospf)
    return None


def r2_log_adjacency(r2):
    r2.run("vtysh", "--vty_socket", r2.dir, "-c", "configure terminal", "-c", "router ospf",
           "-c", "log-adjacency-changes detail", check=False)


def keep_daemon_log(d, a, out):
    """Our warnings and late-timer lines into `out`, and the whole log to
    --keep-log: also of a run that did not converge, which most needs it."""
    if d is None:
        return
    lines = d.lines()
    out["unmanaged"] = sum("has not been managed" in l for l in lines)
    out["warn"] = [l for l in lines if l.startswith(("[WARN", "[ERROR"))]
    if a.keep_log:
        with open(a.keep_log, "w", encoding="utf-8") as f:
            f.write(d.log())


def scale_run(kind, a, out):
    """One router at r1 against r2 with N externals; fills `out` (a dict)."""
    lab = Lab()
    try:
        r1, r2 = lab.router("r1"), lab.router("r2")
        lab.line(r1, "e0", R1_ADDR + "/24", r2, "e0", "10.0.12.2/24")
        intf = Intf("e0", hello=a.hello, dead=a.dead)
        # The routes first: FRR takes them from its first dump faster than
        # one notification at a time.
        routes = distinct_prefixes(a.n)
        r2.batch(["route add blackhole %s proto static" % p for p in routes], timeout=600)
        lab.frr(r2, ospf=Ospf(RID_R2, [intf], redistribute=["kernel"]))
        r2_log_adjacency(r2)

        def r2_holds(n):
            j = lab.vtysh(r2, "show ip ospf json") or {}
            return (j.get("lsaExternalCounter") or 0) >= n
        if not wait_until(lambda: r2_holds(a.n), a.r2_timeout, step=1.0):
            raise RuntimeError("r2 does not hold the %d externals" % a.n)
        cap = lab.capture(r2, "e0", HELLOS_FROM % R1_ADDR)

        t0 = time.monotonic()
        d = start_r1(lab, kind, r1, Ospf(RID_R1, [intf]), a.log_filter)
        marks = {}

        def installed():
            now = time.monotonic() - t0
            if d is not None and d.proc.poll() is not None:
                raise RuntimeError("daemon exited %s" % d.proc.returncode)
            if "full" not in marks and lab.frr_neighbors(r2).get(RID_R1, "").startswith("Full"):
                marks["full"] = now
            c = kernel_count(r1, PROTO[kind])
            if c > 0 and "first" not in marks:
                marks["first"] = now
            if c >= a.n:
                marks["all"] = time.monotonic() - t0
            return "all" in marks
        ok = wait_until(installed, a.timeout, step=0.1)
        pids = r1_pids(lab, r1, d)
        out["first"] = marks.get("first")
        out["all"] = marks.get("all") if ok else None
        out["cpu"] = cpu_s(pids)
        if not ok:
            out["note"] = "%d of %d in %.0f s" % (kernel_count(r1, PROTO[kind]), a.n, a.timeout)
            keep_daemon_log(d, a, out)
            return
        time.sleep(a.settle)
        t1 = time.monotonic()
        r2.run("vtysh", "--vty_socket", r2.dir, "-c", "configure terminal", "-c", "router ospf",
               "-c", "no redistribute kernel", timeout=60)
        ok = wait_until(lambda: kernel_count(r1, PROTO[kind]) == 0, a.timeout, step=0.1)
        out["withdraw"] = time.monotonic() - t1 if ok else None
        if not ok:
            j = lab.vtysh(r2, "show ip ospf json") or {}
            out["note"] = "withdraw: %d left in r1's kernel after %.0f s; r2 holds %s externals" % (
                kernel_count(r1, PROTO[kind]), a.timeout, j.get("lsaExternalCounter"))
        out["cpu_all"] = cpu_s(pids)
        out["rss"] = hwm_mib(pids)
        time.sleep(1.0)
        out["losses"] = adjacency_losses(r2)
        keep_daemon_log(d, a, out)
        # pcap stamps are wall-clock: from r1's first Hello to now.
        end = time.time()
        cap.stop()
        pk = cap.packets()
        hellos = [p.ts for p in pk if p.payload[1:2] == b"\x01"]
        if hellos:
            out["gap"] = longest_hello_gap(pk, R1_ADDR, hellos[0], end)
    finally:
        errors = lab.close()
        wait_until(lambda: not lab.leftovers(), 10, step=0.2)
        if errors or lab.leftovers():
            print("teardown of %s: errors %s, left %s" % (kind, errors, lab.leftovers()))


def idle_run(kind, a, out):
    """r1 with two FRR neighbours at Hello 1 s; r1's CPU share once both are
    Full."""
    lab = Lab()
    try:
        r1, r2, r3 = lab.router("r1"), lab.router("r2"), lab.router("r3")
        lab.line(r1, "e0", "10.0.12.1/24", r2, "e0", "10.0.12.2/24")
        lab.line(r1, "e1", "10.0.13.1/24", r3, "e0", "10.0.13.3/24")
        i0, i1 = Intf("e0", hello=1, dead=4), Intf("e1", hello=1, dead=4)
        lab.frr(r2, ospf=Ospf(RID_R2, [Intf("e0", hello=1, dead=4)]))
        lab.frr(r3, ospf=Ospf(RID_R3, [Intf("e0", hello=1, dead=4)]))
        d = start_r1(lab, kind, r1, Ospf(RID_R1, [i0, i1]))

        def both_full():
            if d is not None and d.proc.poll() is not None:
                raise RuntimeError("daemon exited %s" % d.proc.returncode)
            return all(lab.frr_neighbors(r).get(RID_R1, "").startswith("Full") for r in (r2, r3))
        if not wait_until(both_full, 120, step=0.5):
            out["note"] = "not Full"
            return
        time.sleep(a.idle_settle)
        pids = r1_pids(lab, r1, d)
        c0, t0 = cpu_s(pids), time.monotonic()
        time.sleep(a.idle)
        out["idle"] = (cpu_s(pids) - c0) / (time.monotonic() - t0) * 100
    finally:
        lab.close()
        wait_until(lambda: not lab.leftovers(), 10, step=0.2)


def fmt(v, spec):
    return "-" if v is None else spec % v


ROWS = [("first route in r1's kernel", "first", "%.2f s"), ("all N in r1's kernel", "all", "%.2f s"),
        ("CPU until all N", "cpu", "%.2f s"), ("CPU through withdrawal", "cpu_all", "%.2f s"),
        ("peak RSS", "rss", "%.1f MiB"), ("time to withdraw", "withdraw", "%.2f s"),
        ("longest Hello gap of r1", "gap", "%.2f s"), ("adjacency losses", "losses", "%d"),
        ("'has not been managed' lines", "unmanaged", "%d")]


def parse():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("n", nargs="?", type=int, default=100000, help="external routes (default 100000)")
    p.add_argument("--hello", type=int, default=1)
    p.add_argument("--dead", type=int, default=4)
    p.add_argument("--runs", type=int, default=1, help="runs per router; medians are printed")
    p.add_argument("--timeout", type=float, default=600, help="bound of each wait, seconds")
    p.add_argument("--r2-timeout", type=float, default=1800, help="bound of r2's origination of N, seconds")
    p.add_argument("--settle", type=float, default=2.0, help="pause between install and withdrawal")
    p.add_argument("--idle", type=float, default=30.0, help="idle window, seconds (0: no idle case)")
    p.add_argument("--idle-settle", type=float, default=5.0)
    p.add_argument("--only", choices=KINDS, action="append", help="run only these (repeatable)")
    p.add_argument("--show-warn", type=int, default=5, help="our WARN/ERROR lines to print")
    p.add_argument("--log-filter", default="info", help="the daemon's QUARNRTD_LOG in the scale runs")
    p.add_argument("--keep-log", help="write the daemon's log of its last scale run here")
    p.add_argument("--bin", help="the daemon (default: build/release/quarnrtd)")
    return p.parse_args()


def median(vals):
    vals = [v for v in vals if v is not None]
    return statistics.median(vals) if vals else None


def main():
    a = parse()
    if os.geteuid() != 0:
        sys.exit("needs root (network namespaces, tmpfs mounts)")
    if a.bin:
        os.environ["QUARNRTD_BIN"] = os.path.abspath(a.bin)
    signal.signal(signal.SIGTERM, lambda *_: (_ for _ in ()).throw(KeyboardInterrupt()))
    kinds = a.only or KINDS
    res = {k: [] for k in kinds}
    status = 0
    try:
        for run in range(a.runs):
            for kind in kinds:
                print("run %d: %s at r1, N=%d" % (run + 1, kind, a.n), flush=True)
                out = {}
                res[kind].append(out)
                try:
                    scale_run(kind, a, out)
                except Exception as e:  # noqa: BLE001 (the table shows what ran)
                    print("run %s stopped: %r" % (kind, e), flush=True)
                    out["note"] = repr(e)[:60]
                    status = 1
                for l in out.get("warn", [])[:a.show_warn]:
                    print("  " + l[:200])
                if out.get("note"):
                    print("  " + out["note"])
            if a.idle > 0:
                for kind in kinds:
                    print("run %d: %s idle with two adjacencies" % (run + 1, kind), flush=True)
                    out = res[kind][-1]
                    try:
                        idle_run(kind, a, out)
                    except Exception as e:  # noqa: BLE001
                        print("idle %s stopped: %r" % (kind, e), flush=True)
                        status = 1
    except KeyboardInterrupt:
        status = 1
    rows = ROWS + ([("idle CPU, two adjacencies", "idle", "%.2f %%")] if a.idle > 0 else [])
    print("\nN=%d, Hello %d s, dead %d s, %d run(s)%s" % (a.n, a.hello, a.dead, a.runs,
                                                        ", medians" if a.runs > 1 else ""))
    print("%-32s" % "" + "".join("%14s" % k for k in kinds))
    for label, key, spec in rows:
        print("%-32s" % label + "".join("%14s" % fmt(median([o.get(key) for o in res[k]]), spec)
                                        for k in kinds))
    return status


if __name__ == "__main__":
    sys.exit(main())
