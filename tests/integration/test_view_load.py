"""The views under load: 200,000 kernel routes and 16 HTTP clients reading
the whole route listing (about 22 MB each) in a loop, on a line to FRR.

Meanwhile `/system` over HTTP and the System overview over the command
socket answer every probe, the listings are read whole, the adjacency with
FRR stays Full on both sides (as each side's log tells), and no timer set
waits for a pass long enough to be reported (a second). How fast the
probes are answered is printed, not asserted: bench/view_load.py measures
it.

The load is as small as shows a listing made in one pass instead of in
parts. At 200,000 routes a listing costs the daemon some 0.15 s of CPU in
parts and 0.3 s made whole; sixteen readers' requests met in one pass
would hold the loop for seconds, which the timer sets report (a build that
made listings whole logged it six times in 20 s of one run; with eight
readers or 100,000 routes once, with four not at all). Listings made whole
also pass their source's share of the answer budget, and are refused.

The daemon and FRR run ahead of the readers (nice -10): a reader is a
client of the router, and sixteen of them at the daemon's priority on two
busy cores could keep it from the CPU for a second, which would then be
the scheduler's doing, not a stall of its loop. The adjacency holding
under load is part of what this shows, but the loop's own stalls are
caught by the timer sets' line at a second: the dead interval (10 s) only
has to outlast a busy machine.

The routes are in the kernel before the daemon starts, so they arrive in
its start-up dump. Each reader runs in a process of its own inside the
namespace, so that their work does not delay the probes' clock, nor one
reader's request wait behind the others' reading (the daemon gives a
request a second from the connect); the probes go one at a time from this
process, alternating the two servers. The command socket is reached
through the daemon's own root, since its /tmp is private to it. A set-up
wait fails once it stops making progress, not at a fixed time; the whole
takes under a minute.
"""
# ctest: RESOURCE_LOCK kernel_load
import contextlib
import json
import os
import re
import signal
import subprocess
import sys
import time

from lab import Intf, Ospf, lab, longest_hello_gap, neigh_changes, require_peers  # noqa: F401 (fixture)
from nsutil import wait_progress
from test_view_clients import body, get, load_routes
from test_view_ospf import op_cmd

RID_OURS, RID_FRR = "10.255.0.1", "10.255.0.2"
ROUTES = 200_000
READERS = 16
LISTING = "/ribv4/prefix"
PROBE_WINDOW = 25.0  # seconds
PROBE_GAP = 0.05  # between two probes
HELLO, DEAD = 1, 10
# The nice value of the daemon and FRR, ahead of the readers' 0.
ROUTER_NICE = -10

# Run inside the namespace, once per reader: `n` threads each GET the
# listing again and again until told to stop (SIGTERM), then print how
# many answers were read whole (every route once, plus the gateway's
# connected network), how many were not, and on the next line what went
# wrong with the first few.
READER = r"""
import signal, socket, sys, threading, time
n, path, want = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
stop = threading.Event()
signal.signal(signal.SIGTERM, lambda *_: stop.set())
whole, broken, why = [0], [0], []
lock = threading.Lock()
def reader():
    buf = bytearray(1 << 20)
    while not stop.is_set():
        t0 = time.monotonic()
        try:
            with socket.create_connection(("127.0.0.1", 8000), timeout=30) as s:
                s.sendall(("GET %s HTTP/1.1\r\n\r\n" % path).encode())
                # Counted as it comes, into one buffer: a reader that
                # gathered the whole answer would copy megabytes at a time
                # as it grew, and on a busy machine could then take no
                # bytes for longer than the daemon waits for a client.
                size, lines, start = 0, 0, b""
                sent = last = time.monotonic()
                longest = 0.0
                while True:
                    got = s.recv_into(buf)
                    now = time.monotonic()
                    longest, last = max(longest, now - last), now
                    if not got:
                        break
                    if len(start) < 40:
                        start += bytes(buf[:min(got, 40 - len(start))])
                    lines += buf.count(b"\n", 0, got)
                    size += got
            ok = start.startswith(b"HTTP/1.1 200 OK\r\n\r\n") and lines == want - 1 + 2
            wrong = "%d bytes, %d lines, starts %r; request sent %.1f s after the connect, longest wait " \
                "for bytes %.1f s" % (size, lines, start, sent - t0, longest)
        except OSError as e:
            ok, wrong = False, repr(e)
        with lock:
            if ok:
                whole[0] += 1
            elif not stop.is_set():
                broken[0] += 1
                if len(why) < 3:
                    why.append("after %.1f s: %s" % (time.monotonic() - t0, wrong))
threads = [threading.Thread(target=reader) for _ in range(n)]
for t in threads:
    t.start()
print("ready", flush=True)
for t in threads:
    t.join()
print(whole[0], broken[0], flush=True)
print("; ".join(why), flush=True)
"""


def start_readers(ns_name, n, path, want):
    """`n` processes that each read the listing `path` (`want` records)
    again and again inside the namespace, ready when this returns. They
    run at the caller's priority, the normal one here: at the lowest, a
    busy two-core machine left a reader without the CPU for longer than
    the daemon waits on a client, which then rightly closed it."""
    readers = []
    try:
        for _ in range(n):
            readers.append(subprocess.Popen(["ip", "netns", "exec", ns_name, sys.executable, "-c", READER, "1", path,
                                             str(want)], stdout=subprocess.PIPE, text=True))
        for r in readers:
            if r.stdout.readline().strip() != "ready":
                raise AssertionError("a reader did not start")
    except BaseException:
        stop_readers(readers)
        raise
    return readers


def stop_readers(readers):
    """Stops the readers: how many listings they read whole, how many they
    did not, and what went wrong with the first few."""
    for r in readers:
        if r.poll() is None:
            r.send_signal(signal.SIGTERM)
    whole, broken, why = 0, 0, []
    for r in readers:
        try:
            out = r.communicate(timeout=60)[0]
        except subprocess.TimeoutExpired:
            r.kill()
            out = r.communicate()[0]
            why.append("a reader did not stop on SIGTERM")
        counts, reason = (out.split("\n") + ["", ""])[:2]
        if counts.strip():
            w, b = (int(v) for v in counts.split())
            whole, broken = whole + w, broken + b
        if reason:
            why.append(reason)
    return whole, broken, why


@contextlib.contextmanager
def priority(nice):
    """Processes started in the block run at `nice`: a child inherits the
    nice value of the thread that starts it, and so do all its threads."""
    old = os.getpriority(os.PRIO_PROCESS, 0)
    os.setpriority(os.PRIO_PROCESS, 0, nice)
    try:
        yield
    finally:
        os.setpriority(os.PRIO_PROCESS, 0, old)


def percentile(values, p):
    s = sorted(values)
    return s[min(len(s) - 1, int(len(s) * p))]


def probe_http(x):
    data, took = get(x, "/system/json", timeout=10.0)
    assert json.loads(body(data))["software"] == "Quarn Networks Routing Suite"
    return took


def probe_cmd(d):
    t0 = time.monotonic()
    text = op_cmd(d, 0, {"System": "Overview"}, timeout=10.0)
    took = time.monotonic() - t0
    assert json.loads(text)["software"] == "Quarn Networks Routing Suite"
    return took


def hello_gaps(cap):
    """The longest gaps of our Hellos and of FRR's own in the capture, for
    a failure message."""
    try:
        packets = cap.packets()
    except AssertionError as e:
        return repr(e)
    if not packets:
        return "no Hellos captured"
    t_from, t_to = packets[0].ts, packets[-1].ts
    return "longest gap of our Hellos at FRR %s s, of FRR's own %s s" % (
        longest_hello_gap(packets, "10.200.12.1", t_from, t_to), longest_hello_gap(packets, "10.200.12.2", t_from, t_to))


def test_small_answers_and_the_adjacency_hold_under_16_listing_readers(lab):
    require_peers("frr")
    x, f = lab.router("x"), lab.router("f")
    lab.line(x, "e1", "10.200.12.1/24", f, "e0", "10.200.12.2/24")
    load_routes(x, ROUTES)
    with priority(ROUTER_NICE):
        lab.frr(f, ospf=Ospf(RID_FRR, [Intf("e0", hello=HELLO, dead=DEAD)]))
        d = lab.daemon(x, Ospf(RID_OURS, [Intf("e1", hello=HELLO, dead=DEAD)]))
    assert d.wait_log(r"START: PID=") is not None, d.log()[-3000:]

    def route_count():
        try:
            return json.loads(body(get(x, "/ribv4/json", timeout=10.0)[0]))["route_count"]
        except (OSError, AssertionError, ValueError):
            return -1
    # The routes, the gateway's network and the line's.
    wait_progress(route_count, lambda n: n >= ROUTES + 2, "the RIB's route count")
    # FRR waits a dead interval on the line before it elects; a busy
    # machine adds seconds, never minutes.
    wait_progress(lambda: lab.frr_neighbors(f).get(RID_OURS, ""), lambda s: s.startswith("Full"),
                  "our adjacency at FRR", stall=DEAD + 30)
    full_at = len(d.lines())
    frr_full_at = len(lab.frr_log(f))
    # The Hellos of both ends, as FRR's interface sees them: ours coming
    # in and FRR's going out.
    cap = lab.capture(f, "e0", "ip proto 89 and ip[21] = 1")

    readers = start_readers(x.name, READERS, LISTING, ROUTES + 2)
    try:
        http_took, cmd_took = [], []
        t_end = time.monotonic() + PROBE_WINDOW
        while time.monotonic() < t_end:
            http_took.append(probe_http(x))
            time.sleep(PROBE_GAP)
            cmd_took.append(probe_cmd(d))
            time.sleep(PROBE_GAP)
    finally:
        whole, broken, why = stop_readers(readers)
        cap.stop()

    figures = ("HTTP /system p50 %.1f p99 %.1f max %.1f ms (%d); command socket p50 %.1f p99 %.1f max %.1f ms "
               "(%d); %d listings read whole" % (
                   percentile(http_took, 0.5) * 1000, percentile(http_took, 0.99) * 1000, max(http_took) * 1000,
                   len(http_took), percentile(cmd_took, 0.5) * 1000, percentile(cmd_took, 0.99) * 1000,
                   max(cmd_took) * 1000, len(cmd_took), whole))
    print(figures)
    if broken:
        print("%d listings not read whole: %s" % (broken, "; ".join(why)))
    # The load was real: the listings kept coming, whole.
    assert whole >= READERS and broken == 0, (figures, broken, why,
                                              re.findall(r".*Rx REST API Stream.*", d.log())[-10:])

    # The adjacency never left Full, on either side: FRR logs each change
    # of its neighbours, as we do (read from the logs, so that nothing is
    # started in the namespaces while the load runs).
    ours = [c for c in neigh_changes(d.lines()[full_at:]) if c[2] == "Full"]
    frr_lost = re.findall(r"AdjChg: Nbr %s[^\n]*Full -> [^\n]*" % re.escape(RID_OURS), lab.frr_log(f)[frr_full_at:])
    assert frr_lost == [] and ours == [], "FRR's changes from Full %s; ours %s; %s; FRR's log:\n%s" % (
        frr_lost, ours, hello_gaps(cap), lab.frr_log(f)[-3000:])
    # No pass of the loop held a timer set a second past its time while
    # the listings were read (the start-up before is not this test's).
    load = "\n".join(d.lines()[full_at:])
    late = re.search(r".*has not been managed.*", load)
    assert late is None, "%s\nbefore it:\n%s" % (late.group(0), load[max(0, late.start() - 3000):late.start()])
    assert d.wait_exit(timeout=0.1) is None
