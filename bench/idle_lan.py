#!/usr/bin/python3
"""Idle CPU on a LAN beside FRR and BIRD: this daemon against BIRD, in one run.

One broadcast LAN (a bridge) with three routers, Hello 1 s and dead 4 s:
r2 FRR (priority 100, the DR), r3 BIRD (priority 50, the BDR) and r1 this
daemon (priority 1), all started together (--join: ours once FRR and BIRD
are DR and BDR). With --statics N, FRR and BIRD each redistribute N static
routes, which ours installs through them. Nothing changes once all three
are Full: each router only sends and answers Hellos, and refreshes its LSAs
every 30 minutes. After --settle seconds from our start (default 180: an
idle router may start periodic work of its own some minutes after its
start, and that is part of what is measured), --windows windows of
--window seconds each (default 8 of 30) take the CPU share (user + system,
from the scheduler's nanosecond count, summed over threads) of our daemon
and of BIRD in the same lab, window by window, and their wake-ups a second
(voluntary context switches: each is one sleep in epoll_wait or poll). A
Hello costs its sender the delivery to every other router on the bridge as
well, so the share of each is mostly its wake-ups and its sends.

Given --bin more than once, each binary gets a lab of its own (with its own
FRR and BIRD), all labs run side by side and are measured in the same
windows, so that a change and its baseline see the same machine load. With
--timer-log, the daemon logs every timer expiry (trace level) and each
window also counts the expiries per timer name, to tell what runs while
idle.

Not a test: it runs by hand as root and takes its labs down on every path
out. Every wait is bounded. Run it with the system Python (the lab module
needs pytest):
    sudo /usr/bin/python3 bench/idle_lan.py
    sudo /usr/bin/python3 bench/idle_lan.py --bin build/new/quarnrtd --bin /path/to/old/quarnrtd
"""

import argparse
import collections
import os
import re
import shutil
import signal
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "integration"))

from convergence import cpu_s  # noqa: E402
from lab import Intf, Lab, Ospf  # noqa: E402
from nsutil import wait_until  # noqa: E402

RIDS = {"r1": "10.255.0.1", "r2": "10.255.0.2", "r3": "10.255.0.3"}
ADDRS = {"r1": "10.0.123.1/24", "r2": "10.0.123.2/24", "r3": "10.0.123.3/24"}
PRIORITY = {"r1": 1, "r2": 100, "r3": 50}


class IdleLab:
    """One LAN of ours, FRR and BIRD. `start` brings it up; `full` says
    whether every router sees the other two Full."""

    def __init__(self, binary, a):
        self.binary, self.a = binary, a
        self.lab = Lab()
        self.d = None
        self.bird_pid = None

    def start(self):
        a, lab = self.a, self.lab
        r = {n: lab.router(n) for n in ("r1", "r2", "r3")}
        self.r = r
        lab.lan("sw", [(r[n], "e0", ADDRS[n]) for n in ("r1", "r2", "r3")])

        def ospf(n):
            # FRR and BIRD each redistribute --statics blackhole routes of their
            # own, which ours installs through them.
            static = ["10.%d.%d.0/24" % (200 + int(n[1]), k) for k in range(a.statics)] if n != "r1" else []
            return Ospf(RIDS[n], [Intf("e0", hello=a.hello, dead=a.dead, priority=PRIORITY[n])],
                        static=static, redistribute=["static"] if static else [])
        lab.frr(r["r2"], ospf=ospf("r2"))
        lab.bird(r["r3"], ospf=ospf("r3"))
        self.bird_pid = next(p.pid for p in lab.peers if p.comm == "bird")
        if a.join and not wait_until(lambda: lab.frr_neighbors(r["r2"]).get(RIDS["r3"], "").startswith("Full")
                                     and lab.frr_dr_bdr(r["r2"], "e0") == (RIDS["r2"], RIDS["r3"]), 120, step=0.5):
            raise RuntimeError("FRR and BIRD: no DR and BDR after 120 s")
        # nsutil's Daemon takes its binary from the environment when it starts.
        os.environ["QUARNRTD_BIN"] = os.path.abspath(self.binary)
        log = a.log_filter or ("info,quarnrtd::timer=trace" if a.timer_log else "info")
        self.d = lab.daemon(r["r1"], ospf("r1"), log_filter=log)
        self.t0 = time.monotonic()

    def full(self):
        if self.d.proc.poll() is not None:
            raise RuntimeError("daemon %s exited %s" % (self.binary, self.d.proc.returncode))
        f = self.lab.frr_neighbors(self.r["r2"])
        b = self.lab.bird_neighbors(self.r["r3"])
        return (f.get(RIDS["r1"], "").startswith("Full") and f.get(RIDS["r3"], "").startswith("Full")
                and b.get(RIDS["r1"], "").startswith("Full"))

    def cpu(self):
        return cpu_s([self.d.pid]), cpu_s([self.bird_pid])

    def wakeups(self):
        """Voluntary context switches of ours and BIRD, summed over threads:
        each is a sleep in epoll_wait or poll, so their count is the
        process's wake-ups."""
        return tuple(sum(switches(pid)) for pid in (self.d.pid, self.bird_pid))

    def expiries(self, since):
        """Timer expiries per name in the log from byte `since`; the new
        end of the log."""
        with open(self.d.log_path, "rb") as f:
            f.seek(since)
            text = f.read().decode("utf-8", errors="replace")
        counts = collections.Counter()
        for line in text.splitlines():
            if "Expire " in line:
                m = re.search(r"Expire (.*?) now ", line)
                counts[m.group(1) if m else line[:80]] += 1
        return counts, since + len(text.encode())

    def close(self, keep_log=None):
        if keep_log and self.d is not None:
            shutil.copy(self.d.log_path, keep_log)
        errors = self.lab.close()
        wait_until(lambda: not self.lab.leftovers(), 10, step=0.2)
        if errors or self.lab.leftovers():
            print("teardown: errors %s, left %s" % (errors, self.lab.leftovers()))


def switches(pid):
    """Voluntary context switches of each thread of `pid` (none once gone)."""
    out = []
    try:
        tasks = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return out
    for t in tasks:
        try:
            with open("/proc/%d/task/%s/status" % (pid, t), encoding="utf-8") as f:
                m = re.search(r"^voluntary_ctxt_switches:\s+(\d+)", f.read(), re.M)
        except OSError:
            continue
        if m:
            out.append(int(m.group(1)))
    return out


def parse():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--bin", action="append", help="a daemon binary (repeatable; default build/release/quarnrtd)")
    p.add_argument("--hello", type=int, default=1)
    p.add_argument("--dead", type=int, default=4)
    p.add_argument("--settle", type=float, default=180.0, help="seconds from the start to the first window")
    p.add_argument("--window", type=float, default=30.0)
    p.add_argument("--windows", type=int, default=8)
    p.add_argument("--join", action="store_true",
                   help="start ours once FRR (DR) and BIRD (BDR) are Full with each other, as a router joining "
                   "a live LAN (default: all three start together)")
    p.add_argument("--statics", type=int, default=0,
                   help="static routes FRR and BIRD each redistribute, which ours installs")
    p.add_argument("--timer-log", action="store_true", help="count the daemon's timer expiries per window")
    p.add_argument("--log-filter", help="the daemon's QUARNRTD_LOG (default info; with --timer-log, timer "
                   "expiries at trace too)")
    p.add_argument("--keep-log", help="copy each daemon's log to KEEP_LOG.1, .2, ... at the end")
    return p.parse_args()


def main():
    a = parse()
    if os.geteuid() != 0:
        sys.exit("needs root (network namespaces, tmpfs mounts)")
    signal.signal(signal.SIGTERM, lambda *_: (_ for _ in ()).throw(KeyboardInterrupt()))
    bins = a.bin or [os.path.join(HERE, "..", "build", "release", "quarnrtd")]
    load0 = os.getloadavg()
    labs = []
    status = 0
    try:
        for b in bins:
            lab = IdleLab(b, a)
            labs.append(lab)
            lab.start()
        for lab in labs:
            if not wait_until(lab.full, 120, step=1.0):
                raise RuntimeError("%s: not all Full after 120 s" % lab.binary)
        start = max(lab.t0 for lab in labs)
        wait = start + a.settle - time.monotonic()
        print("all Full; first window in %.0f s" % max(0.0, wait), flush=True)
        time.sleep(max(0.0, wait))
        shares = [([], []) for _ in labs]
        logpos = [0] * len(labs)
        if a.timer_log:
            logpos = [lab.expiries(0)[1] for lab in labs]
        wakes = [([], []) for _ in labs]
        for w in range(a.windows):
            c0 = [lab.cpu() for lab in labs]
            s0 = [lab.wakeups() for lab in labs]
            t0 = time.monotonic()
            time.sleep(a.window)
            dt = time.monotonic() - t0
            c1 = [lab.cpu() for lab in labs]
            s1 = [lab.wakeups() for lab in labs]
            line = []
            for i, lab in enumerate(labs):
                ours = (c1[i][0] - c0[i][0]) / dt * 100
                bird = (c1[i][1] - c0[i][1]) / dt * 100
                shares[i][0].append(ours)
                shares[i][1].append(bird)
                wakes[i][0].append((s1[i][0] - s0[i][0]) / dt)
                wakes[i][1].append((s1[i][1] - s0[i][1]) / dt)
                line.append("lab %d ours %.3f %% (%.2f wake-ups/s) BIRD %.3f %% (%.2f/s)" % (
                    i + 1, ours, wakes[i][0][-1], bird, wakes[i][1][-1]))
            print("window %d (%.0f s after the start): %s; load %.2f" % (
                w + 1, t0 - start, "; ".join(line), os.getloadavg()[0]), flush=True)
            if a.timer_log:
                for i, lab in enumerate(labs):
                    counts, logpos[i] = lab.expiries(logpos[i])
                    print("  lab %d timer expiries: %s" % (i + 1, ", ".join(
                        "%s %d" % kv for kv in counts.most_common())), flush=True)
        print("\n%d windows of %.0f s from %.0f s after the start; %d cores, load average %.1f at the start, "
              "%.1f at the end" % (a.windows, a.window, a.settle, os.cpu_count(), load0[0], os.getloadavg()[0]))
        print("\n| daemon | ours, mean | ours, max | BIRD, mean | BIRD, max | ours / BIRD | wake-ups/s, ours | BIRD |")
        print("|---|---|---|---|---|---|---|---|")
        for lab, (ours, bird), (wo, wb) in zip(labs, shares, wakes):
            print("| %s | %.3f %% | %.3f %% | %.3f %% | %.3f %% | %.2f | %.2f | %.2f |" % (
                lab.binary, statistics.mean(ours), max(ours), statistics.mean(bird), max(bird),
                statistics.mean(ours) / statistics.mean(bird) if statistics.mean(bird) else float("nan"),
                statistics.mean(wo), statistics.mean(wb)))
    except KeyboardInterrupt:
        status = 1
    except Exception as e:  # noqa: BLE001 (the labs still come down)
        print("stopped: %r" % e, flush=True)
        status = 1
    finally:
        for lab in labs:
            lab.close(a.keep_log and "%s.%d" % (a.keep_log, labs.index(lab) + 1))
    return status


if __name__ == "__main__":
    sys.exit(main())
