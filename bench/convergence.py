#!/usr/bin/python3
"""Convergence at scale: this daemon, FRR and BIRD in turn at r1, against
the same r2 (FRR redistributing N kernel routes as AS-external LSAs).

Each router under test gets a lab of its own, built with the fixture of
tests/integration: a line r1 -(veth)- r2 (a broadcast network), area 0,
Hello 1 s and dead 4 s by default; every router waits the dead interval
(its Wait timer) before it elects a DR, and FRR and BIRD are given the
daemon's retransmission interval, 5 s. The header of the table says each
router's timers as it reports them. r2 adds N blackhole /26s (through one
netlink socket) and `redistribute kernel`; only once r2 holds all N of its own
AS-external LSAs and is DR on the line does r1 start, as a router that
joins a live network: r2's Hellos name it DR with no Backup, so r1 leaves
Waiting at once instead of waiting out its Wait timer. Then, per router at
r1:
  - Full: seconds from r1's start until r2 sees it Full (the database
    exchange of N LSAs is most of it);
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
  - drops: OSPF datagrams the kernel dropped at r1's raw sockets, their
    receive buffers full (/proc/net/raw), by the end of the withdrawal;
  - with --passes, for the daemon: its longest loop pass through the
    withdrawal (from epoll_wait's return to its next call, traced by perf);
  - the same for r2's Hellos (r2 falling silent while it flushes, as
    against r1 losing Hellos that were sent);
  - adjacency losses: how often r2 logs its neighbour r1 leaving Full in
    that time (FRR's log-adjacency-changes);
  - for the daemon, its log lines saying a timer was not managed in time.
A second case measures idle CPU: r1 with two FRR neighbours (r2, r3) at
Hello 1 s, over a window once both are Full.

With --mode restart the same lab measures a restart of the router at r1
instead, the network unchanged: once r1's kernel holds all N (the
from-scratch time is shown again) and the lab has been quiet for --quiet
seconds, r1's routing processes are stopped
(SIGTERM, or --signal KILL; FRR: ospfd, then zebra) and started again at
once, r2 keeping its LSDB. A watcher in r1's namespace follows each of the
N prefixes in r1's kernel from just before the stop: route notifications
give the time of each addition and explicit deletion, and a dump of r1's
routes every --interval seconds (at 100,000 routes a dump itself takes a
few tenths of a second) finds those the kernel removes without a
notification (with their nexthop object or link). Per router:
  - stop: seconds from the signal until its processes exited;
  - restart gap: the longest time any of the N prefixes was missing from
    r1's kernel (0 for a router that leaves its routes at the stop and
    replaces them in place), and how many went missing at all;
  - seconds from the restart until all N are in the kernel again (0 if
    none went missing), and until the restarted router has installed all
    N again through r2: each written anew (a replacement in place
    counts), or, for ours, whose identical replacements the kernel does
    not announce, its RIB holding all N again (the routes an earlier run
    left are not in the new run's RIB);
  - the longest gap between successive LS Requests r1 sends after the
    restart, and the longest gap between r1's Hellos from its first Hello
    after the restart until --settle seconds after all N are back, from a
    capture on r1's side of the line.

With --mode reuse a restart in a reused lab is set against a start from
scratch in the same run: once r1's kernel holds all N (the from-scratch
time), r1's routing processes are stopped as in restart mode, their routes
deleted from r1's kernel (`ip route flush proto P`), and r1 started again
at once, r2 keeping its LSDB, our previous Router-LSA in it, and its
adjacency until our new Hellos or its dead interval end it. Per router:
  - all N, from scratch / after the restart: seconds from each start until
    r1's kernel holds all N, and the second less the first; each run's
    line adds the first route after the restart and the time r1 was down
    (--down stretches it: past r2's dead interval, r2 meets r1 as a new
    neighbour). r1 hears r2 first at r2's next Hello, anything up to a
    Hello interval after a start, a different wait at each: --align LEAD
    starts r1 each time LEAD s before r2's next Hello, so that the two
    starts differ only in what the restart changes;
  - with --timeline, which step of the exchange after the restart was
    late: both routers' OSPF packets from a capture at r2's side of the
    line (Hellos with their DR, BDR and neighbours, DD packets with their
    flags, the area's LSAs in LS Requests, Updates and Acknowledgements
    by name), and every pause in the exchange of --timeline s or more.

Not a test: it takes minutes, runs by hand as root, prints a Markdown
table (medians of --runs), headed by the machine's cores and load and every
router's timers, and always takes its labs down. Every wait is bounded.
Run it with the system Python (the lab module needs pytest):
    sudo /usr/bin/python3 bench/convergence.py 100000
    sudo /usr/bin/python3 bench/convergence.py 100000 --mode restart
    sudo /usr/bin/python3 bench/convergence.py 100000 --mode reuse --only ours --runs 3
"""

import argparse
import json
import os
import re
import resource
import select
import signal
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "integration"))

from lab import HELLOS_FROM, Intf, Lab, Ospf, alive, distinct_prefixes, longest_hello_gap, read_pcap  # noqa: E402
from nsutil import http_view, wait_until  # noqa: E402

RID_R1, RID_R2, RID_R3 = "10.255.0.1", "10.255.0.2", "10.255.0.3"
R1_ADDR = "10.0.12.1"
R2_ADDR = "10.0.12.2"
KINDS = ("ours", "FRR", "BIRD")
PROTO = {"ours": "73", "FRR": "ospf", "BIRD": "bird"}
PROTO_NUM = {"ours": 73, "FRR": 188, "BIRD": 12}
OUR_RETRANSMIT = 5  # the daemon's retransmission interval, not configurable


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


def check_r1(lab, r1, d):
    """Raises once a routing process of r1 is gone: waiting on would only
    run into the timeout."""
    if d is not None:
        if d.proc.poll() is not None:
            raise RuntimeError("daemon exited %s" % d.proc.returncode)
        return
    gone = [p.comm for p in lab.peers if p.pid and p.pidfile.startswith(r1.dir + "/") and not alive(p.pid)]
    if gone:
        raise RuntimeError("%s at r1 exited" % ", ".join(gone))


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


def raw_drops(r):
    """Datagrams the kernel dropped at r's raw sockets (their receive
    buffers were full): the last column of /proc/net/raw in r's namespace."""
    out = r.run("cat", "/proc/net/raw", check=False, timeout=30).stdout
    return sum(int(line.split()[-1]) for line in out.splitlines()[1:] if line.split())


class PassTrace:
    """The daemon's loop passes through the withdrawal, from perf: a pass
    runs from the return of one epoll_wait to the call of the next. None
    when perf is missing or refuses."""

    def __init__(self, pid, path):
        self.path = path
        try:
            self.proc = subprocess.Popen(["perf", "record", "-q", "-e", "syscalls:sys_enter_epoll_wait",
                                          "-e", "syscalls:sys_exit_epoll_wait", "-p", str(pid), "-o", path],
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        except OSError:
            self.proc = None
        time.sleep(0.5)  # perf attaches

    def longest(self):
        """Stops perf; the longest pass in seconds."""
        if self.proc is None:
            return None
        self.proc.send_signal(signal.SIGINT)
        try:
            self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            return None
        out = subprocess.run(["perf", "script", "-i", self.path, "-F", "time,event"], capture_output=True,
                             text=True, timeout=300, check=False).stdout
        os.unlink(self.path)
        worst, left = None, None
        for line in out.splitlines():
            m = re.match(r"\s*([0-9.]+):\s+syscalls:sys_(enter|exit)_epoll_wait", line)
            if not m:
                continue
            t = float(m.group(1))
            if m.group(2) == "exit":
                left = t
            elif left is not None:
                worst = max(worst or 0.0, t - left)
                left = None
        return worst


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
        return None
    # BIRD 2.0 recurses deeply enough while it takes in a six-figure LSDB
    # that its default 8 MiB stack overflows (a segfault at the stack's
    # edge, seen at 100,000 externals after a restart): it gets a stack
    # limit of 1 GiB, which only reserves address space.
    soft, hard = resource.getrlimit(resource.RLIMIT_STACK)
    big = 1 << 30 if hard == resource.RLIM_INFINITY else min(1 << 30, hard)
    resource.setrlimit(resource.RLIMIT_STACK, (max(soft, big) if soft != resource.RLIM_INFINITY else soft, hard))
    try:
        lab.bird(r1, ospf=ospf)
    finally:
        resource.setrlimit(resource.RLIMIT_STACK, (soft, hard))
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


def r2_with_externals(lab, a):
    """r1 -(veth)- r2 in `lab`, r2 (FRR) holding its N AS-external LSAs;
    returns r1, r2 and the OSPF interface both use."""
    r1, r2 = lab.router("r1"), lab.router("r2")
    lab.line(r1, "e0", R1_ADDR + "/24", r2, "e0", R2_ADDR + "/24")
    intf = Intf("e0", hello=a.hello, dead=a.dead)
    # The routes first: FRR takes them from its first dump faster than
    # one notification at a time.
    routes = distinct_prefixes(a.n)
    r2.batch(["route add blackhole %s proto static" % p for p in routes])
    lab.frr(r2, ospf=Ospf(RID_R2, [intf], redistribute=["kernel"]))
    r2_log_adjacency(r2)

    def r2_holds(n):
        j = lab.vtysh(r2, "show ip ospf json") or {}
        return (j.get("lsaExternalCounter") or 0) >= n
    if not wait_until(lambda: r2_holds(a.n), a.r2_timeout, step=1.0):
        raise RuntimeError("r2 does not hold the %d externals" % a.n)
    # r1 is to join a LAN whose DR is elected, as a router joining a live
    # network does: r2's Hellos then name r2 DR with no Backup, which ends
    # r1's Waiting at once (BackupSeen). Were r2 still Waiting itself, r1
    # would wait out its Wait timer (the dead interval) for the election.
    if not wait_until(lambda: lab.frr_dr_bdr(r2, "e0")[0] == RID_R2, 3 * a.dead + 30, step=0.2):
        raise RuntimeError("r2 is not DR on e0 %d s after it holds the externals" % (3 * a.dead + 30))
    return r1, r2, intf


def ospf_timers(lab, kind, r, intf):
    """(Hello, dead, wait, retransmit) seconds of `r`'s OSPF interface
    `intf` as the router itself reports them: FRR and BIRD from their own
    views; ours from its configuration (its wait is the dead interval and
    its retransmission interval is fixed). None for a view that does not
    answer."""
    if kind == "ours":
        return (intf.hello, intf.dead, intf.dead, OUR_RETRANSMIT)
    if kind == "FRR":
        j = (lab.vtysh(r, "show ip ospf interface json") or {}).get("interfaces", {}).get(intf.name)
        if not j:
            return None
        return (j["timerMsecs"] / 1000, j.get("timerDeadSecs"), j.get("timerWaitSecs"),
                j.get("timerRetransmitSecs"))
    i = lab.bird_interface(r)
    keys = ("Hello timer", "Dead timer", "Wait timer", "Retransmit timer")
    if not all(k in i for k in keys):
        return None
    return tuple(int(i[k]) for k in keys)


def note_timers(lab, kind, r1, r2, intf, out):
    """r1's and r2's timers into `out`, for the run's lines and header."""
    out["timers"] = {"r1": ospf_timers(lab, kind, r1, intf), "r2": ospf_timers(lab, "FRR", r2, intf)}


def timers_text(t):
    return "-" if t is None else "/".join("%g" % v for v in t)


def converge(lab, kind, r1, r2, intf, a, before=None):
    """Starts `kind` at r1 (after `before()`, when given) and waits until
    its kernel holds all N routes; returns the daemon (None for a peer),
    the marks "full", "first", "all" (seconds from the start) and whether
    all N came in time."""
    if before is not None:
        before()
    t0 = time.monotonic()
    d = start_r1(lab, kind, r1, Ospf(RID_R1, [intf]), a.log_filter)
    marks = {}

    def installed():
        now = time.monotonic() - t0
        check_r1(lab, r1, d)
        if "full" not in marks and lab.frr_neighbors(r2).get(RID_R1, "").startswith("Full"):
            marks["full"] = now
        # Stamped when the dump starts: at 100,000 routes a dump takes
        # tenths of a second on a loaded machine, and a route added while
        # it runs is still seen.
        now = time.monotonic() - t0
        c = kernel_count(r1, PROTO[kind])
        if c > 0 and "first" not in marks:
            marks["first"] = now
        if c >= a.n:
            marks["all"] = now
        return "all" in marks
    ok = wait_until(installed, a.timeout, step=0.1)
    return d, marks, ok


def scale_run(kind, a, out):
    """One router at r1 against r2 with N externals; fills `out` (a dict)."""
    lab = Lab()
    trace = None
    try:
        r1, r2, intf = r2_with_externals(lab, a)
        # Both routers' Hellos: r2's show whether r2 itself fell silent.
        cap = lab.capture(r2, "e0", "(%s) or (%s)" % (HELLOS_FROM % R1_ADDR, HELLOS_FROM % R2_ADDR))
        d, marks, ok = converge(lab, kind, r1, r2, intf, a)
        note_timers(lab, kind, r1, r2, intf, out)
        pids = r1_pids(lab, r1, d)
        out["full"] = marks.get("full")
        out["first"] = marks.get("first")
        out["all"] = marks.get("all") if ok else None
        out["cpu"] = cpu_s(pids)
        if not ok:
            out["note"] = "%d of %d in %.0f s" % (kernel_count(r1, PROTO[kind]), a.n, a.timeout)
            keep_daemon_log(d, a, out)
            return
        time.sleep(a.settle)
        trace = PassTrace(d.pid, os.path.join(lab.work, "passes.data")) if d is not None and a.passes else None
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
        out["drops"] = raw_drops(r1)
        if trace is not None:
            out["pass"] = trace.longest()
        time.sleep(1.0)
        out["losses"] = adjacency_losses(r2)
        keep_daemon_log(d, a, out)
        # pcap stamps are wall-clock: from r1's first Hello to now.
        end = time.time()
        cap.stop()
        pk = cap.packets()
        hellos = [p.ts for p in pk if p.src == R1_ADDR and p.payload[1:2] == b"\x01"]
        if hellos:
            out["gap"] = longest_hello_gap(pk, R1_ADDR, hellos[0], end)
            out["gap_r2"] = longest_hello_gap(pk, R2_ADDR, hellos[0], end)
    finally:
        if trace is not None and trace.proc is not None and trace.proc.poll() is None:
            trace.proc.kill()
            trace.proc.wait()
        errors = lab.close()
        wait_until(lambda: not lab.leftovers(), 10, step=0.2)
        if errors or lab.leftovers():
            print("teardown of %s: errors %s, left %s" % (kind, errors, lab.leftovers()))


def stop_r1(lab, r1, d, sig, bound):
    """Stops r1's routing processes with `sig`, the last started first (FRR:
    ospfd, then zebra), each awaited up to `bound` s and then killed.
    Returns the names of those that had to be killed."""
    killed = []
    peers = [p for p in lab.peers if p.pid and p.pidfile.startswith(r1.dir + "/")] if d is None else []
    procs = [(d.pid, "quarnrtd")] if d is not None else [(p.pid, p.comm) for p in peers]
    for pid, name in reversed(procs):
        if not alive(pid):
            continue
        os.kill(pid, sig)
        if not wait_until(lambda: not alive(pid), bound, step=0.02):
            killed.append(name)
            os.kill(pid, signal.SIGKILL)
            wait_until(lambda: not alive(pid), 10, step=0.02)
    if d is not None:
        d.proc.wait(timeout=10)
    for p in peers:  # gone: the lab has nothing left to stop there
        lab.peers.remove(p)
    # Files the old processes leave behind: a stale zserv.api would let
    # ospfd start before the new zebra listens.
    for name in ("zserv.api", "zebra.pid", "ospfd.pid", "bird.pid"):
        try:
            os.unlink(os.path.join(r1.dir, name))
        except FileNotFoundError:
            pass
    return killed


def restart_run(kind, a, out):
    """One router at r1: converges with r2's N externals, is stopped and
    started again while r2 keeps its LSDB; fills `out` (a dict)."""
    lab = Lab()
    watch = d = None
    notes = []
    try:
        r1, r2, intf = r2_with_externals(lab, a)
        d, marks, ok = converge(lab, kind, r1, r2, intf, a)
        note_timers(lab, kind, r1, r2, intf, out)
        out["all"] = marks.get("all") if ok else None
        if not ok:
            notes.append("%d of %d in %.0f s" % (kernel_count(r1, PROTO[kind]), a.n, a.timeout))
            return
        # The stop comes once the lab is quiet, as it is when an operator
        # restarts a router: the LSAs of the first start are older than
        # MinLSArrival and MinLSInterval everywhere, so that no instance the
        # restart brings is held back for its predecessor's sake.
        time.sleep(a.quiet)
        # The kernel says nothing of a route replaced by an identical one,
        # so for ours the RIB view tells when the new run holds all N again.
        rib_base = rib_count(r1) if kind == "ours" else None
        watch = RouteWatch(r1, PROTO_NUM[kind], a.interval, os.path.join(lab.work, "watch.err"))
        if watch.base != a.n:
            notes.append("the watcher follows %d routes, not %d" % (watch.base, a.n))
        cap = lab.capture(r1, "e0", "ip proto 89 and src host %s and (ip[21] = 1 or ip[21] = 3)" % R1_ADDR)

        t_stop = time.monotonic()
        killed = stop_r1(lab, r1, d, signal.SIGKILL if a.signal == "KILL" else signal.SIGTERM, a.stop_timeout)
        t_restart, wall_restart = time.monotonic(), time.time()
        out["stop"] = t_restart - t_stop
        if killed:
            notes.append("killed after %.0f s: %s" % (a.stop_timeout, ", ".join(killed)))
        d = start_r1(lab, kind, r1, Ospf(RID_R1, [intf]), a.log_filter)
        watch.mark(t_restart)

        taken = []

        def back():
            check_r1(lab, r1, d)
            p = watch.progress()
            if not taken and rib_base is not None and (rib_count(r1) or 0) >= rib_base:
                taken.append(time.monotonic())
            return p is not None and p[0] == watch.base and (p[1] == watch.base or taken) and p[2] == 1
        ok = wait_until(back, a.timeout, step=0.05)
        if not ok:
            p = watch.progress() or (0, 0, 0)
            notes.append("after %.0f s: %d of %d in the kernel, %d written anew" % (a.timeout, p[0], watch.base,
                                                                                  p[1]))
        time.sleep(a.settle)  # Hellos after the exchange too, and the capture's last packets
        wall_end = time.time()
        w = watch.result()
        out["watch"] = w
        out["gap"] = max(w["gap"], w["open_gap"])
        out["missing"] = w["ever"]
        out["period"] = w["period"]
        if w["still"] == 0:
            out["back"] = max(0.0, w["last_back"] - t_restart) if w["last_back"] is not None else 0.0
        if w["all_written"] is not None:
            out["written"] = w["all_written"] - t_restart
        elif taken:
            out["written"] = taken[0] - t_restart
        if w["overflow"]:
            notes.append("%d route notifications lost (the dumps still tell)" % w["overflow"])
        cap.stop()
        pk = [p for p in cap.packets() if p.ts >= wall_restart]
        hellos = [p.ts for p in pk if p.payload[1:2] == b"\x01"]
        if hellos:
            out["hello_gap"] = longest_hello_gap(pk, R1_ADDR, hellos[0], wall_end)
        lsr = [p.ts for p in pk if p.payload[1:2] == b"\x03"]
        out["lsr"] = len(lsr)
        if len(lsr) > 1:
            out["lsr_gap"] = max(y - x for x, y in zip(lsr, lsr[1:]))
    finally:
        if watch is not None:
            watch.close()
        keep_daemon_log(d, a, out)  # also when the run stopped: then most needed
        if notes:
            out["note"] = "; ".join(notes)
        errors = lab.close()
        wait_until(lambda: not lab.leftovers(), 10, step=0.2)
        if errors or lab.leftovers():
            print("teardown of %s: errors %s, left %s" % (kind, errors, lab.leftovers()))


OSPF_TYPES = {1: "Hello", 2: "DD", 3: "LSR", 4: "LSU", 5: "LSAck"}


def ospf_packet_text(p):
    """One OSPF packet in a few words: its type, and for a DD its flags,
    sequence number and LSA header count, for a Hello its DR and the
    neighbours it names."""
    pl = p.payload
    kind = OSPF_TYPES.get(pl[1], "type %d" % pl[1]) if len(pl) >= 24 else "short"
    if kind == "DD" and len(pl) >= 32:
        flags = pl[27]
        bits = "".join(b for b, m in (("I", 4), ("M", 2), ("MS", 1)) if flags & m) or "-"
        return "DD %s seq %d, %d headers" % (bits, int.from_bytes(pl[28:32], "big"), (len(pl) - 32) // 20)
    if kind in ("LSU", "LSAck", "LSR"):
        # The area's LSAs (Router, Network, summaries) by name: they decide
        # when r1 has a path to r2; the N externals only by count.
        named, ext, off = [], 0, 24
        if kind == "LSU":
            off += 4
        while off + (12 if kind == "LSR" else 20) <= len(pl):
            if kind == "LSR":
                typ, lid, adv, age, seq, size = pl[off + 3], pl[off + 4:off + 8], pl[off + 8:off + 12], None, None, 12
            else:
                typ, lid, adv = pl[off + 3], pl[off + 4:off + 8], pl[off + 8:off + 12]
                age, seq = int.from_bytes(pl[off:off + 2], "big"), int.from_bytes(pl[off + 12:off + 16], "big")
                size = int.from_bytes(pl[off + 18:off + 20], "big") if kind == "LSU" else 20
            if size < 12:
                break
            if typ == 5:
                ext += 1
            else:
                named.append("%s %s/%s%s" % ({1: "Rtr", 2: "Net", 3: "Sum", 4: "Asbr"}.get(typ, str(typ)),
                                             ".".join(map(str, lid)), ".".join(map(str, adv)),
                                             "" if seq is None else " %x age %d" % (seq, age)))
            off += size
        return "%s %s%s" % (kind, "; ".join(named), " +%d ext" % ext if ext else "")
    if kind == "Hello" and len(pl) >= 44:
        dr, bdr = ".".join(str(b) for b in pl[36:40]), ".".join(str(b) for b in pl[40:44])
        nbrs = [".".join(str(b) for b in pl[i:i + 4]) for i in range(44, len(pl) - 3, 4)]
        return "Hello DR %s BDR %s, names %s" % (dr, bdr, ",".join(nbrs) or "none")
    return kind


def exchange_timeline(pk, t0, gap):
    """The OSPF packets of both routers from `t0` (wall seconds), as lines
    "+T sender text": each sender's first packet of each type, every Hello
    that says something new, every DD with I set or sent again, and around
    every pause of `gap` s or more in the exchange (Hellos aside) the
    packets on both sides of it; then each sender's count, first and last
    time per type. The step that waited stands out by the pause before it."""
    lines, seen, last_dd, last_hello = [], set(), {}, {}
    prev = None  # the last packet other than a Hello: (time, line)
    span = {}
    for p in sorted((p for p in pk if p.ts >= t0 and p.proto == 89), key=lambda p: p.ts):
        who = "r1" if p.src == R1_ADDR else "r2" if p.src == R2_ADDR else p.src
        text = ospf_packet_text(p)
        kind = text.split()[0]
        line = "+%.3f %s %s" % (p.ts - t0, who, text)
        n, first, _ = span.get((who, kind), (0, p.ts, p.ts))
        span[(who, kind)] = (n + 1, first, p.ts)
        show = (who, kind) not in seen or (kind in ("LSU", "LSAck", "LSR") and "/" in text)
        seen.add((who, kind))
        if kind == "Hello":
            show = show or last_hello.get(who) != text
            last_hello[who] = text
        elif kind == "DD":
            seq = text.split("seq ")[1].split(",")[0]
            show = show or "I" in text.split()[1] or last_dd.get(who) == seq
            if last_dd.get(who) == seq:
                line += " (again)"
            last_dd[who] = seq
        if kind != "Hello":
            if prev is not None and p.ts - prev[0] >= gap:
                if not lines or lines[-1] != prev[1]:
                    lines.append(prev[1])
                lines.append("  ... %.3f s without an exchange packet" % (p.ts - prev[0]))
                show = True
            prev = (p.ts, line)
        if show:
            lines.append(line)
    for (who, kind), (n, first, last) in sorted(span.items()):
        lines.append("%s %s: %d, +%.3f to +%.3f" % (who, kind, n, first - t0, last - t0))
    return lines


def wait_r2_hello_phase(cap, a):
    """Waits until --align s before r2's next Hello, from the times of its
    Hellos in `cap`: r1 then hears r2 at the same time after each start,
    where it would otherwise wait anything up to a Hello interval for it,
    a different wait at each start."""
    if not wait_until(lambda: any(p.src == R2_ADDR for p in read_pcap(cap.path)), 3 * a.hello, step=0.05):
        return
    last = max(p.ts for p in read_pcap(cap.path) if p.src == R2_ADDR)
    ahead = time.time() + a.align - last
    nxt = last + (int(ahead / a.hello) + 1) * a.hello
    time.sleep(max(0.0, nxt - a.align - time.time()))


def reuse_run(kind, a, out):
    """One router at r1: converges from scratch with r2's N externals, is
    stopped, loses its routes from r1's kernel and starts again while r2
    keeps its LSDB; fills `out` (a dict): "all" and "again", the seconds
    from each start to all N, and "more", the second less the first."""
    lab = Lab()
    d = None
    try:
        r1, r2, intf = r2_with_externals(lab, a)
        hellos = lab.capture(r2, "e0", HELLOS_FROM % R2_ADDR) if a.align else None
        align = (lambda: wait_r2_hello_phase(hellos, a)) if hellos is not None else None
        d, marks, ok = converge(lab, kind, r1, r2, intf, a, before=align)
        note_timers(lab, kind, r1, r2, intf, out)
        out["all"] = marks.get("all") if ok else None
        if not ok:
            out["note"] = "from scratch: %d of %d in %.0f s" % (kernel_count(r1, PROTO[kind]), a.n, a.timeout)
            return
        time.sleep(a.settle)
        t_stop = time.monotonic()
        killed = stop_r1(lab, r1, d, signal.SIGKILL if a.signal == "KILL" else signal.SIGTERM, a.stop_timeout)
        out["stop"] = time.monotonic() - t_stop
        r1.run("ip", "-4", "route", "flush", "proto", PROTO[kind], timeout=600)
        left = kernel_count(r1, PROTO[kind])
        notes = ["killed after %.0f s: %s" % (a.stop_timeout, ", ".join(killed))] if killed else []
        if left:
            notes.append("%d routes left in r1's kernel after the flush" % left)
        # r1 down for at least --down s: a slow flush on a loaded machine
        # outlasts r2's dead interval, and r2 then meets r1 as a new
        # neighbour.
        time.sleep(max(0.0, t_stop + a.down - time.monotonic()))
        out["down"] = time.monotonic() - t_stop
        # With --timeline, both routers' OSPF packets at r2's side of the
        # line from the restart on: which step of the exchange was late.
        cap = lab.capture(r2, "e0", "ip proto 89") if a.timeline else None
        if align is not None:
            align()
        wall_restart = time.time()
        d, marks, ok = converge(lab, kind, r1, r2, intf, a)
        out["first_again"] = marks.get("first")
        if cap is not None:
            time.sleep(0.5)  # the capture's last packets
            cap.stop()
            out["timeline"] = exchange_timeline(cap.packets(), wall_restart, a.timeline)
        out["again"] = marks.get("all") if ok else None
        if ok:
            out["more"] = out["again"] - out["all"]
        else:
            notes.append("after the restart: %d of %d in %.0f s" % (kernel_count(r1, PROTO[kind]), a.n, a.timeout))
        if notes:
            out["note"] = "; ".join(notes)
        print("  all N from scratch %s, after the restart %s (%s; first route %s; down %s); load %s" % (
            fmt(out["all"], "%.2f s"), fmt(out.get("again"), "%.2f s"), fmt(out.get("more"), "%+.2f s"),
            fmt(out.get("first_again"), "%.2f s"), fmt(out.get("down"), "%.2f s"),
            " ".join("%.2f" % l for l in os.getloadavg())), flush=True)
        for line in out.get("timeline", []):
            print("    " + line)
    finally:
        keep_daemon_log(d, a, out)
        if a.keep_log and d is not None:
            # Each run's log of the restarted daemon beside the last one's.
            reuse_run.count = getattr(reuse_run, "count", 0) + 1
            with open("%s.%d" % (a.keep_log, reuse_run.count), "w", encoding="utf-8") as f:
                f.write(d.log())
        errors = lab.close()
        wait_until(lambda: not lab.leftovers(), 10, step=0.2)
        if errors or lab.leftovers():
            print("teardown of %s: errors %s, left %s" % (kind, errors, lab.leftovers()))


def rib_count(r1):
    """Our RIB's route count (kernel and OSPF routes), None while the
    daemon does not answer."""
    try:
        v = http_view(r1, "/ribv4")
    except Exception:  # noqa: BLE001 (starting, or gone)
        return None
    return v[0].get("route_count") if v else None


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

# Watches r1's kernel routes of one protocol within 20.0.0.0/8, as its own
# process inside r1's namespace (a netlink socket belongs to the namespace
# it is opened in). The routes present at its start are the ones it follows.
# Additions and explicit deletions come from the route notifications,
# stamped as they are read; but the kernel removes routes without a word
# when their nexthop object or link goes, so a dump every `interval` seconds
# finds those too, to within the time between two dumps (a route that a
# notification touched while a dump ran is left to the notification). The
# notifications are read between the datagrams of a dump too. Standard
# input: "mark T" (the restart, on the monotonic clock; from then on it
# counts the routes written anew), "stop" (one line "result JSON", then it
# exits). It prints "ready B" with the number it follows, and after each
# dump "p PRESENT WRITTEN CONFIRMED", CONFIRMED 1 once a dump that started
# after the last change found all present.
_WATCH = r"""
import ctypes, json, os, select, signal, socket, struct, sys, time
ctypes.CDLL(None).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG
proto, interval = int(sys.argv[1]), float(sys.argv[2])
HDR, RTM = struct.Struct("=IHHII"), struct.Struct("=BBBBBBBBI")
ATTR, ADDR, ERRNO = struct.Struct("=HH"), struct.Struct("!I"), struct.Struct("=i")
NEW, DEL, ERROR, DONE = 24, 25, 2, 3


def routes(buf, end, out):
    # Appends (type, key) of each route of `proto` in 20.0.0.0/8 of the main
    # table; False once a dump's end (or error) is read.
    off = 0
    while off + 16 <= end:
        ln, typ = HDR.unpack_from(buf, off)[:2]
        if ln < 16 or off + ln > end:
            return True
        if typ == ERROR:
            err = ERRNO.unpack_from(buf, off + 16)[0] if ln >= 20 else -1
            if err:
                sys.exit("route dump refused: errno %d" % -err)
            return False
        if typ == DONE:
            return False
        if typ in (NEW, DEL) and ln >= 28:
            fam, dlen, _, _, table, prot = RTM.unpack_from(buf, off + 16)[:6]
            if fam == 2 and prot == proto and table == 254:
                a = off + 28
                while a + 4 <= off + ln:
                    alen, atype = ATTR.unpack_from(buf, a)
                    if alen < 4:
                        break
                    if atype == 1 and alen == 8:  # RTA_DST
                        dst = ADDR.unpack_from(buf, a + 4)[0]
                        if dst >> 24 == 20:
                            out.append((typ, dst << 8 | dlen))
                        break
                    a += (alen + 3) & ~3
        off += (ln + 3) & ~3
    return True


mon = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, 0)
mon.setsockopt(socket.SOL_SOCKET, 33, 256 << 20)  # SO_RCVBUFFORCE: a burst of 100,000
mon.bind((0, 0x40))  # RTMGRP_IPV4_ROUTE
mon.setblocking(False)
dsk = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, 0)
dsk.setsockopt(270, 12, 1)  # NETLINK_GET_STRICT_CHK: the kernel filters the protocol
dsk.bind((0, 0))
mbuf, dbuf = bytearray(1 << 16), bytearray(1 << 20)
base, present, since, written = set(), set(), {}, {}
st = {"gap": 0.0, "worst": None, "silent": 0, "unseen": 0, "overflow": 0, "dumps": 0, "period": 0.0,
      "first_gone": None, "last_back": None}
ever = set()
mark = None
last_change = 0.0
seq = 0


def gone(key, t):
    global last_change
    if key in present:
        present.discard(key)
        since[key] = t
        ever.add(key)
        last_change = t
        if st["first_gone"] is None:
            st["first_gone"] = t


def back(key, t):
    global last_change
    if key in since:
        g = t - since.pop(key)
        if g > st["gap"]:
            st["gap"], st["worst"] = g, key
        st["last_back"] = t
        last_change = t
    present.add(key)


def drain(touched):
    global last_change
    while True:
        try:
            n = mon.recv_into(mbuf)
        except BlockingIOError:
            return
        except OSError:  # ENOBUFS: notifications lost; the dumps still tell
            st["overflow"] += 1
            continue
        t = time.monotonic()
        ev = []
        routes(mbuf, n, ev)
        for typ, key in ev:
            if key not in base:
                continue
            if touched is not None:
                touched.add(key)
            if typ == DEL:
                gone(key, t)
                continue
            if mark is not None and t >= mark and key not in written:
                written[key] = t
                last_change = t
            back(key, t)


def dump():
    global seq
    seq += 1
    touched, seen = set(), []
    ts = time.monotonic()
    dsk.send(HDR.pack(28, 26, 0x301, seq, 0) + RTM.pack(2, 0, 0, 0, 0, proto, 0, 0, 0))
    while True:
        n = dsk.recv_into(dbuf)
        more = routes(dbuf, n, seen)
        if base:
            drain(touched)
        if not more:
            break
    got = {k for _, k in seen}
    return ts, time.monotonic(), got, touched


ts, te, got, _ = dump()
base |= got
present |= got
print("ready %d" % len(base), flush=True)
prev_ts, cmds = ts, b""
while True:
    wait = max(0.0, prev_ts + interval - time.monotonic())
    r = select.select([mon, sys.stdin], [], [], wait)[0]
    if mon in r:
        drain(None)
    if sys.stdin in r:
        chunk = os.read(0, 4096)
        lines = (cmds + chunk).split(b"\n")
        cmds, stop = lines.pop(), not chunk
        for f in map(bytes.split, lines):
            if f[:1] == [b"mark"]:
                mark = float(f[1])
            stop = stop or f[:1] == [b"stop"]
        if stop:
            break
    if time.monotonic() < prev_ts + interval:
        continue
    ts, te, got, touched = dump()
    got &= base
    for k in present - got - touched:  # gone without a word
        st["silent"] += 1
        gone(k, ts)
    for k in got - present - touched:  # back without a word: notifications lost
        st["unseen"] += 1
        back(k, te)
    st["dumps"] += 1
    st["period"] = max(st["period"], ts - prev_ts)
    prev_ts = ts
    ok = len(present) == len(base) and ts > last_change
    print("p %d %d %d" % (len(present), len(written), ok), flush=True)
now = time.monotonic()
st.update(base=len(base), ever=len(ever), still=len(since), written=len(written),
          open_gap=max((now - t for t in since.values()), default=0.0),
          all_written=max(written.values()) if written and len(written) == len(base) else None)
if st["worst"] is not None:
    k = st["worst"]
    st["worst"] = "%d.%d.%d.%d/%d" % (k >> 32, k >> 24 & 255, k >> 16 & 255, k >> 8 & 255, k & 255)
print("result " + json.dumps(st), flush=True)
"""


class RouteWatch:
    """The watcher above in r's namespace, for the protocol number `proto`."""

    def __init__(self, r, proto, interval, err_path):
        self._err = open(err_path, "wb")
        self.proc = subprocess.Popen(["ip", "netns", "exec", r.name, sys.executable, "-c", _WATCH, str(proto),
                                      str(interval)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self._err)
        self._buf = b""
        self.last = None
        line = self._line(60)
        if not line or not line.startswith("ready "):
            self.close()
            raise RuntimeError("route watcher did not start: " + open(err_path).read()[-500:])
        self.base = int(line.split()[1])

    def _line(self, timeout):
        """The next line it printed, waiting up to `timeout` s; None if none."""
        deadline = time.monotonic() + timeout
        while b"\n" not in self._buf:
            left = max(0.0, deadline - time.monotonic())
            if not select.select([self.proc.stdout], [], [], left)[0]:
                return None
            chunk = os.read(self.proc.stdout.fileno(), 65536)
            if not chunk:
                return None
            self._buf += chunk
        line, self._buf = self._buf.split(b"\n", 1)
        return line.decode()

    def _send(self, text):
        self.proc.stdin.write(text.encode())
        self.proc.stdin.flush()

    def mark(self, t):
        self._send("mark %r\n" % t)

    def progress(self):
        """(present, written anew, confirmed) of its last dump, or None."""
        if self.proc.poll() is not None:
            raise RuntimeError("route watcher exited %s" % self.proc.returncode)
        while True:
            line = self._line(0)
            if line is None:
                return self.last
            if line.startswith("p "):
                self.last = tuple(int(x) for x in line.split()[1:])

    def result(self, timeout=60):
        self._send("stop\n")
        while True:
            line = self._line(timeout)
            if line is None:
                raise RuntimeError("route watcher gave no result")
            if line.startswith("result "):
                return json.loads(line[7:])

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=10)
        for f in (self.proc.stdin, self.proc.stdout):
            try:
                f.close()
            except OSError:
                pass
        self._err.close()


def fmt(v, spec):
    return "-" if v is None else spec % v


ROWS = [("r1 Full with r2 (r2's view)", "full", "%.2f s"), ("first route in r1's kernel", "first", "%.2f s"), ("all N in r1's kernel", "all", "%.2f s"),
        ("CPU until all N", "cpu", "%.2f s"), ("CPU through withdrawal", "cpu_all", "%.2f s"),
        ("peak RSS", "rss", "%.1f MiB"), ("time to withdraw", "withdraw", "%.2f s"),
        ("longest Hello gap of r1", "gap", "%.2f s"), ("longest Hello gap of r2 (FRR)", "gap_r2", "%.2f s"),
        ("adjacency losses", "losses", "%d"),
        ("OSPF datagrams dropped at r1's raw sockets", "drops", "%d"),
        ("longest loop pass through withdrawal (perf)", "pass", "%.3f s"),
        ("'has not been managed' lines", "unmanaged", "%d")]

RESTART_ROWS = [("all N in r1's kernel, first start", "all", "%.2f s"), ("stop: signal to exit", "stop", "%.2f s"),
                ("restart gap", "gap", "%.2f s"), ("prefixes missing at some point", "missing", "%d"),
                ("all N in kernel after restart", "back", "%.2f s"),
                ("all N installed by the new run", "written", "%.2f s"),
                ("LS Requests sent after restart", "lsr", "%d"), ("longest LS Request gap", "lsr_gap", "%.2f s"),
                ("longest Hello gap after restart", "hello_gap", "%.2f s"),
                ("longest time between dumps", "period", "%.2f s"),
                ("'has not been managed' lines", "unmanaged", "%d")]

REUSE_ROWS = [("all N, from scratch", "all", "%.2f s"), ("stop: signal to exit", "stop", "%.2f s"),
              ("all N, after the restart", "again", "%.2f s"), ("restart less from scratch", "more", "%+.2f s"),
              ("'has not been managed' lines", "unmanaged", "%d")]


def parse():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("n", nargs="?", type=int, default=100000, help="external routes (default 100000)")
    p.add_argument("--mode", choices=("scale", "restart", "reuse"), default="scale",
                   help="scale: from scratch, withdrawal and idle; restart: r1 stopped and started again; "
                   "reuse: from scratch, then again after a stop with r1's kernel routes deleted")
    p.add_argument("--signal", choices=("TERM", "KILL"), default="TERM",
                   help="restart and reuse modes: how r1 is stopped")
    p.add_argument("--stop-timeout", type=float, default=120, help="restart and reuse modes: seconds before SIGKILL")
    p.add_argument("--interval", type=float, default=0.05,
                   help="restart mode: seconds between dumps of r1's routes (at most; a dump takes its time)")
    p.add_argument("--hello", type=int, default=1)
    p.add_argument("--dead", type=int, default=4)
    p.add_argument("--runs", type=int, default=1, help="runs per router; medians are printed")
    p.add_argument("--timeout", type=float, default=600, help="bound of each wait, seconds")
    p.add_argument("--r2-timeout", type=float, default=1800, help="bound of r2's origination of N, seconds")
    p.add_argument("--settle", type=float, default=2.0,
                   help="pause between install and withdrawal (restart mode: after all N are back)")
    p.add_argument("--quiet", type=float, default=10.0,
                   help="restart mode: seconds between all N in r1's kernel and the stop")
    p.add_argument("--idle", type=float, default=30.0,
                   help="idle window, seconds (0: no idle case; scale mode only)")
    p.add_argument("--idle-settle", type=float, default=5.0)
    p.add_argument("--only", choices=KINDS, action="append", help="run only these (repeatable)")
    p.add_argument("--show-warn", type=int, default=5, help="our WARN/ERROR lines to print")
    p.add_argument("--log-filter", default="info", help="the daemon's QUARNRTD_LOG in the scale runs")
    p.add_argument("--passes", action="store_true",
                   help="ours: the longest loop pass through the withdrawal, traced with perf")
    p.add_argument("--down", type=float, default=0,
                   help="reuse mode: seconds from the stop to the restart at least (the flush of r1's routes "
                   "may take longer)")
    p.add_argument("--align", type=float, default=0, metavar="LEAD",
                   help="reuse mode: start r1 each time LEAD s before r2's next Hello (0: whenever)")
    p.add_argument("--timeline", type=float, default=0, metavar="GAP",
                   help="reuse mode: print both routers' OSPF packets after the restart (captured at r2), "
                   "runs of one sender and type closer than GAP s on one line")
    p.add_argument("--keep-log", help="write the daemon's log of its last scale run here")
    p.add_argument("--bin", help="the daemon (default: build/release/quarnrtd)")
    return p.parse_args()


def print_header(a, kinds, res, load0, what):
    """The conditions of the table below: size, runs, the machine and its
    load, and every router's timers as it reported them."""
    print("\nN=%d%s, %d run(s)%s; %d cores, load average %.1f at the start, %.1f at the end" % (
        a.n, what, a.runs, ", medians" if a.runs > 1 else "", os.cpu_count(), load0[0], os.getloadavg()[0]))
    seen = {"r2 (FRR)": {o["timers"]["r2"] for k in kinds for o in res[k] if "timers" in o}}
    seen.update(("r1 " + k, {o["timers"]["r1"] for o in res[k] if "timers" in o}) for k in kinds)
    print("Timers, Hello/dead/wait/retransmit in s, as each router reports them (ours: configured; "
          "its retransmission interval is fixed):")
    print("  " + "; ".join("%s %s" % (who, ", ".join(sorted(map(timers_text, t))) or "-") for who, t in seen.items()))


def print_table(rows, kinds, res):
    """The medians as a Markdown table, as the README shows them."""
    print("\n| | " + " | ".join(kinds) + " |")
    print("|---" * (len(kinds) + 1) + "|")
    for label, key, spec in rows:
        print("| %s | " % label + " | ".join(fmt(median([o.get(key) for o in res[k]]), spec) for k in kinds) + " |")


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
    restart = a.mode == "restart"
    load0 = os.getloadavg()
    reuse = a.mode == "reuse"
    res = {k: [] for k in kinds}
    status = 0
    try:
        for run in range(a.runs):
            for kind in kinds:
                print("run %d: %s at r1, N=%d%s" % (run + 1, kind, a.n, a.mode != "scale" and ", " + a.mode or ""),
                      flush=True)
                out = {}
                res[kind].append(out)
                try:
                    (reuse_run if reuse else restart_run if restart else scale_run)(kind, a, out)
                except Exception as e:  # noqa: BLE001 (the table shows what ran)
                    print("run %s stopped: %r" % (kind, e), flush=True)
                    out["note"] = repr(e)[:60]
                    status = 1
                print("  " + "; ".join("%s %s" % (label, spec % out[key]) for label, key, spec in
                                       (RESTART_ROWS if restart else ROWS) if out.get(key) is not None))
                if out.get("timers"):
                    print("  timers (Hello/dead/wait/retransmit, s): r1 %s, r2 %s" % (
                        timers_text(out["timers"]["r1"]), timers_text(out["timers"]["r2"])))
                w = out.get("watch")
                if w:
                    print("  routes followed %d: %d went missing (%d without a notification, seen by a dump), "
                          "%d still missing; longest gap %s; %d dumps; %d notifications lost" % (
                              w["base"], w["ever"], w["silent"], w["still"], w["worst"], w["dumps"], w["overflow"]))
                for l in out.get("warn", [])[:a.show_warn]:
                    print("  " + l[:200])
                if out.get("note"):
                    print("  " + out["note"])
            if a.idle > 0 and not restart and not reuse:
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
    if reuse:
        rows = REUSE_ROWS
        print_header(a, kinds, res, load0, ", stop by SIG%s, kernel routes deleted" % a.signal)
    elif restart:
        rows = RESTART_ROWS
        print_header(a, kinds, res, load0, ", restart by SIG%s" % a.signal)
    else:
        rows = ROWS + ([("idle CPU, two adjacencies", "idle", "%.2f %%")] if a.idle > 0 else [])
        print_header(a, kinds, res, load0, "")
    print_table(rows, kinds, res)
    return status


if __name__ == "__main__":
    sys.exit(main())
