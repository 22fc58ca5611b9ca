"""The views under load: 200,000 kernel routes and 16 HTTP clients reading
the whole route listing (about 18 MB each) in a loop, on a line to FRR at
hello 1 s and dead 3 s.

Meanwhile `/system` over HTTP and the System overview over the command
socket answer every probe, the listings are read whole, the adjacency with
FRR stays Full on both sides, and no timer set waits for a pass long
enough to be reported (a second). How fast the probes are answered is
printed, not asserted: bench/view_load.py measures it.

The routes are in the kernel before the daemon starts, so they arrive in
its start-up dump. Each reader runs in a process of its own inside the
namespace, so that their work does not delay the probes' clock, nor one
reader's request wait behind the others' reading (the daemon gives a
request a second from the connect); the
probes go one at a time from this process, alternating the two servers.
The command socket is reached through the daemon's own root, since its
/tmp is private to it. Every wait is bounded; the whole takes about a
minute.
"""
import glob
import json
import os
import re
import signal
import subprocess
import sys
import time

from lab import Intf, Ospf, lab, longest_hello_gap, neigh_changes, require_peers  # noqa: F401 (fixture)
from nsutil import wait_until
from test_view_clients import body, get, load_routes
from test_view_ospf import op_cmd

RID_OURS, RID_FRR = "10.255.0.1", "10.255.0.2"
ROUTES = 200_000
READERS = 16
LISTING = "/ribv4/prefix"
PROBE_WINDOW = 25.0  # seconds
PROBE_GAP = 0.05  # between two probes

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
    run at the daemon's priority: at the lowest, a busy two-core machine
    left a reader without the CPU for longer than the daemon waits on a
    client, which then rightly closed it."""
    readers = [subprocess.Popen(["ip", "netns", "exec", ns_name, sys.executable, "-c", READER,
                                 "1", path, str(want)], stdout=subprocess.PIPE, text=True) for _ in range(n)]
    for r in readers:
        if r.stdout.readline().strip() != "ready":
            stop_readers(readers)
            raise AssertionError("a reader did not start")
    return readers


def stop_readers(readers):
    """Stops the readers: how many listings they read whole, how many they
    did not, and what went wrong with the first few."""
    for r in readers:
        if r.poll() is None:
            r.send_signal(signal.SIGTERM)
    whole, broken, why = 0, 0, []
    for r in readers:
        out = r.communicate(timeout=60)[0]
        counts, reason = (out.split("\n") + ["", ""])[:2]
        if counts.strip():
            w, b = (int(v) for v in counts.split())
            whole, broken = whole + w, broken + b
        if reason:
            why.append(reason)
    return whole, broken, why


def percentile(values, p):
    s = sorted(values)
    return s[min(len(s) - 1, int(len(s) * p))]


def probe_http(x):
    data, took = get(x, "/system/json", timeout=5.0)
    assert json.loads(body(data))["software"] == "Quarn Networks Routing Suite"
    return took


def probe_cmd(d):
    t0 = time.monotonic()
    text = op_cmd(d, 0, {"System": "Overview"}, timeout=5.0)
    took = time.monotonic() - t0
    assert json.loads(text)["software"] == "Quarn Networks Routing Suite"
    return took


def test_small_answers_and_the_adjacency_hold_under_16_listing_readers(lab):
    require_peers("frr")
    x, f = lab.router("x"), lab.router("f")
    lab.line(x, "e1", "10.200.12.1/24", f, "e0", "10.200.12.2/24")
    load_routes(x, ROUTES)
    lab.frr(f, ospf=Ospf(RID_FRR, [Intf("e0", hello=1, dead=3)]))
    # The load is on us, not on the peer: on two busy cores the readers
    # left FRR's ospfd without the CPU for over its dead interval (its own
    # Hellos stopped for 3.8 s), which lost the adjacency through no doing
    # of ours. FRR's daemons run ahead of the readers.
    for pidfile in glob.glob(os.path.join(f.dir, "*.pid")):
        with open(pidfile) as pf:
            subprocess.run(["renice", "-n", "-10", "-p", pf.read().strip()], check=True, capture_output=True,
                           timeout=10)
    d = lab.daemon(x, Ospf(RID_OURS, [Intf("e1", hello=1, dead=3)]))
    assert d.wait_log(r"START: PID=") is not None, d.log()[-3000:]
    assert lab.wait_full("frr", f, RID_OURS, timeout=40), lab.frr_neighbors(f)

    def route_count():
        try:
            return json.loads(body(get(x, "/ribv4/json", timeout=5.0)[0]))["route_count"]
        except (OSError, AssertionError, ValueError):
            return -1
    # The routes, the gateway's network and the line's.
    assert wait_until(lambda: route_count() >= ROUTES + 2, 60, step=1.0), route_count()
    full_at = len(d.lines())
    # The Hellos of both ends, as FRR's interface sees them: ours coming
    # in and FRR's going out.
    cap = lab.capture(f, "e0", "ip proto 89 and ip[21] = 1")

    readers = start_readers(x.name, READERS, LISTING, ROUTES + 2)
    try:
        http_took, cmd_took, frr_states, odd_polls = [], [], set(), []
        t_end = time.monotonic() + PROBE_WINDOW
        next_frr = 0.0
        while time.monotonic() < t_end:
            http_took.append(probe_http(x))
            time.sleep(PROBE_GAP)
            cmd_took.append(probe_cmd(d))
            time.sleep(PROBE_GAP)
            if time.monotonic() >= next_frr:
                raw = lab.vtysh(f, "show ip ospf neighbor json", as_json=False)
                state = lab.frr_neighbors_of(raw).get(RID_OURS, "gone").split("/")[0]
                frr_states.add(state)
                if state != "Full":
                    odd_polls.append((round(time.monotonic() - t_end + PROBE_WINDOW, 2), raw[-2000:]))
                next_frr = time.monotonic() + 1.0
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

    # The adjacency never left Full, on either side.
    ours = neigh_changes(d.lines()[full_at:])
    packets = cap.packets()
    gap = longest_hello_gap(packets, "10.200.12.1", packets[0].ts, packets[-1].ts) if packets else None
    frr_gap = longest_hello_gap(packets, "10.200.12.2", packets[0].ts, packets[-1].ts) if packets else None
    assert frr_states == {"Full"}, "%s; polls not Full %s; our changes %s; longest gap of our Hellos at FRR %s s, " \
        "of FRR's own %s s; FRR's log:\n%s" % (frr_states, odd_polls, ours, gap, frr_gap, lab.frr_log(f)[-3000:])
    assert [c for c in ours if c[2] == "Full"] == []
    assert lab.frr_neighbors(f).get(RID_OURS, "").startswith("Full")
    assert not re.search(r"has not been managed", d.log()), d.log()[-3000:]
    assert d.wait_exit(timeout=0.1) is None
