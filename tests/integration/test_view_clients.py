"""Slow, silent and greedy clients of the real daemon hold only their own
connections: the loop, the timers and other clients go on.

The kernel routes are in the daemon's namespace before it starts, so they
arrive in its start-up dump; the clients are sockets of this process, made
inside the namespace (the calling thread enters it with setns just for the
connect). The daemon runs OSPF on the routes' gateway link, alone there,
so a Hello timer expires every second; the timer sets log each expiry at
trace level, which shows the loop running its timers.

Each table is the smallest that shows its fault. A listing of 10,000
routes (some 1.1 MB) is far beyond the sockets' buffers, so its clients
really wait on it, and sixteen of them made whole ahead of their sockets
would take some 18 MB, which the daemon's size would show: it produces
only what each socket takes. Only the crowd of another source needs
300,000 routes (see there). Nothing here is timed: how fast `/system` is
answered beside stuck clients is measured by bench/view_load.py.
"""
# ctest: RESOURCE_LOCK kernel_load

import json
import os
import re
import select
import signal
import socket
import subprocess
import sys
import time

from nsutil import daemon, inside, netns, wait_progress, wait_until  # noqa: F401 (fixtures)

LOG_FILTER = "info,quarnrtd::rest_api=debug,quarnrtd::timer=trace"
GATEWAY = "192.0.2.2"
# OSPF on the gateway link: a Hello every second, no neighbour.
OSPF_ON_THE_LINK = """
[ospf_v2]
router_id = "10.0.0.1"

[[ospf_v2.area]]
area_id = "0.0.0.0"
[[ospf_v2.area.intf]]
name = "ifb0"
hello_interval = 1
dead_interval = 4
"""
HELLO_EXPIRY = r'Expire TimerId\(\d+\) "OspfIntf Hello Tx'
STUCK_CLIENTS = 16
LISTING = "/ribv4/prefix"
# Routes of the listings of the stuck and slow clients.
SMALL_TABLE = 10_000
# The daemon closes a connection that takes no byte (or no 64 KB of an
# answer) for this long.
IDLE_LIMIT = 5.0


def connect(netns, rcvbuf=None, timeout=10.0):
    with inside(netns.name):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if rcvbuf is not None:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        s.settimeout(timeout)
        s.connect(("127.0.0.1", 8000))
    return s


def request(path):
    return ("GET %s HTTP/1.1\r\nHost: quarnrtd\r\n\r\n" % path).encode()


def read_to_end(s, deadline):
    out = bytearray()
    while time.monotonic() < deadline:
        d = s.recv(1 << 20)
        if not d:
            return bytes(out)
        out += d
    raise AssertionError("answer not complete in time (%d bytes so far)" % len(out))


def get(netns, path, timeout=30.0):
    """The whole HTTP answer and the time it took from the connect on."""
    t0 = time.monotonic()
    with connect(netns, timeout=timeout) as s:
        s.sendall(request(path))
        data = read_to_end(s, t0 + timeout)
    return data, time.monotonic() - t0


def body(answer):
    head = b"HTTP/1.1 200 OK\r\n\r\n"
    assert answer.startswith(head), answer[:200]
    return answer[len(head):]


def route_count(netns):
    try:
        data, _ = get(netns, "/ribv4/json", timeout=10.0)
        return json.loads(body(data))["route_count"]
    except (OSError, AssertionError, ValueError):
        return -1


def load_routes(netns, count):
    """`count` /32 routes via a connected gateway (protocol boot)."""
    netns.run("ip", "link", "add", "ifb0", "type", "ifb")
    netns.run("ip", "link", "set", "ifb0", "up")
    netns.run("ip", "addr", "add", "192.0.2.1/24", "dev", "ifb0")
    netns.batch("route add 10.%d.%d.%d/32 via %s" % (i >> 16, (i >> 8) & 255, i & 255, GATEWAY)
                for i in range(count))


def start(daemon, netns, routes):
    """The daemon with OSPF on the gateway link, once its RIB holds the
    `routes` loaded before it started."""
    load_routes(netns, routes)
    d = daemon({"ospfv2.toml": OSPF_ON_THE_LINK}, log_filter=LOG_FILTER)
    # The routes plus the gateway's connected network; a busy host makes
    # the start-up dump slow, not stuck.
    wait_progress(lambda: route_count(netns), lambda n: n >= routes + 1, "the RIB's route count")
    return d


def open_stuck_clients(netns, path):
    """Clients that ask for the listing and never read a byte."""
    stuck = []
    for _ in range(STUCK_CLIENTS):
        s = connect(netns, rcvbuf=4096)
        s.sendall(request(path))
        stuck.append(s)
    return stuck


def answers_made(d):
    return len(re.findall(r"REST API Response OK \d+ bytes", d.log()))


def rss_kib(pid):
    with open("/proc/%d/status" % pid, encoding="utf-8") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def released(d):
    """The daemon is a release build: its freed memory goes back to the
    heap at once (a sanitizer's allocator keeps it in quarantine)."""
    return "Compile Mode=Release" in d.log()


def test_stuck_clients_hold_neither_the_loop_nor_other_clients(daemon, netns):
    d = start(daemon, netns, SMALL_TABLE)
    reference = body(get(netns, LISTING)[0])
    assert reference.count(b"\n") == SMALL_TABLE, reference[:200]
    # Sixteen whole listings, in KiB: what the stuck clients would cost if
    # their answers were made ahead of their sockets.
    whole_kib = STUCK_CLIENTS * len(reference) // 1024
    made_before = answers_made(d)
    rss_before = rss_kib(d.pid)
    rss_held = []

    stuck = open_stuck_clients(netns, LISTING)
    try:
        assert wait_until(lambda: answers_made(d) >= made_before + STUCK_CLIENTS, 60, step=0.1), d.log()[-3000:]
        assert "refused" not in d.log()

        # Their answers are on their way; other clients are answered
        # meanwhile (a loop held by a stuck client would answer none).
        for _ in range(5):
            data, _ = get(netns, "/system/json", timeout=10.0)
            assert json.loads(body(data))["software"] == "Quarn Networks Routing Suite"
        rss_held.append(rss_kib(d.pid))
        # A client that reads gets the whole listing.
        assert body(get(netns, LISTING, timeout=60.0)[0]) == reference
        rss_held.append(rss_kib(d.pid))

        # No progress for the idle limit closes them, logged at most once a
        # second.
        assert d.wait_log(r'Rx REST API Stream exchange failed "timed out"', timeout=IDLE_LIMIT + 30) is not None
        for s in stuck:
            s.settimeout(30.0)
            read_to_end(s, time.monotonic() + 30.0)
        failed = re.findall(r"Rx REST API Stream exchange failed \"timed out\"", d.log())
        assert 1 <= len(failed) < STUCK_CLIENTS, failed
    finally:
        for s in stuck:
            s.close()

    # The Hello timer went on expiring from the last stuck answer's start
    # to the first close, a span of the idle limit: a loop held by a stuck
    # client would not have run it once.
    log = d.log()
    answers = list(re.finditer(r"REST API Response OK \d+ bytes", log))
    held_from = answers[made_before + STUCK_CLIENTS - 1].end()
    held_to = log.index('Rx REST API Stream exchange failed "timed out"', held_from)
    expiries = re.findall(HELLO_EXPIRY, log[held_from:held_to])
    assert len(expiries) >= 2, log[held_from:held_to][-3000:]

    if released(d):
        # Each stuck answer holds the listing's snapshot and a part, not
        # the listing: well under half of the sixteen whole.
        assert max(rss_held) < rss_before + whole_kib // 2, (rss_before, rss_held, whole_kib)
        # And what they held goes back once they are gone.
        assert wait_until(lambda: rss_kib(d.pid) < rss_before + whole_kib // 4, 10), (rss_before, rss_kib(d.pid))
    assert d.wait_exit(timeout=0.1) is None


def test_slow_reader_gets_the_whole_answer(daemon, netns):
    rate = 100_000  # bytes per second, well above the daemon's pace rule (64 KB in the idle limit)
    d = start(daemon, netns, SMALL_TABLE)
    reference, _ = get(netns, LISTING)
    # At this pace the answer takes twice the idle limit to read.
    assert len(reference) > 2 * IDLE_LIMIT * rate, len(reference)

    stuck = open_stuck_clients(netns, LISTING)
    try:
        got = bytearray()
        with connect(netns, rcvbuf=65536, timeout=30.0) as s:
            t0 = time.monotonic()
            s.sendall(request(LISTING))
            while True:
                ahead = len(got) / rate - (time.monotonic() - t0)
                if ahead > 0:
                    time.sleep(ahead)
                d_ = s.recv(16384)
                if not d_:
                    break
                got += d_
                assert time.monotonic() - t0 < 120, "slow read did not end"
            took = time.monotonic() - t0
    finally:
        for s in stuck:
            s.close()
    assert len(got) == len(reference)
    assert bytes(got) == reference
    # The read outlasted the idle limit, as the pace above makes it: only a
    # total deadline would have cut it.
    assert took > IDLE_LIMIT, took
    assert d.wait_exit(timeout=0.1) is None


# Run inside the namespace as user nobody, from the daemon's /tmp (the
# command socket is reached by its relative name): another source on both
# servers than the tests' own clients, root from 127.0.0.1. It keeps `n`
# connections open to each listener, HTTP ones from 127.0.0.2, opening a
# new one for each the daemon closes. "idle" ones send nothing; "slow" ones
# ask for the route listing and then read a byte a second. On SIGTERM it
# prints what the connections saw, as JSON.
CROWD = r"""
import json, select, signal, socket, sys, time
mode, n, cmd_req = sys.argv[1], int(sys.argv[2]), sys.argv[3].encode()
http_req = b"GET /ribv4/prefix HTTP/1.1\r\n\r\n"
stop = []
signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
ep = select.epoll()
conns = {}
seen = {"opened": 0, "closed": 0, "refused_at_once": 0, "503": 0, "200": 0, "200_cut_early": 0, "200_open": 0,
        "other": 0}
due = []  # (time, kind) of connections to open
def open_conn(kind):
    try:
        if kind == "http":
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.bind(("127.0.0.2", 0))
            s.settimeout(2.0)
            s.connect(("127.0.0.1", 8000))
        else:
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.settimeout(2.0)
            s.connect("quarnrtd.sock")
        if mode == "slow":
            s.sendall(http_req if kind == "http" else cmd_req)
    except OSError:
        due.append((time.monotonic() + 0.05, kind))
        return
    s.setblocking(False)
    ep.register(s.fileno(), select.EPOLLRDHUP | select.EPOLLHUP)
    conns[s.fileno()] = {"s": s, "kind": kind, "t0": time.monotonic(), "head": b""}
    seen["opened"] += 1
def take(c, k):
    try:
        c["head"] += c["s"].recv(k)
    except (BlockingIOError, OSError):
        pass
def closed(fd):
    c = conns.pop(fd)
    ep.unregister(fd)
    seen["closed"] += 1
    if mode == "slow":
        take(c, 12 - len(c["head"]) if len(c["head"]) < 12 else 0)
        head = c["head"]
        if not head:
            seen["refused_at_once"] += 1
        elif c["kind"] == "http" and head.startswith(b"HTTP/1.1 503"):
            seen["503"] += 1
        elif c["kind"] == "http" and head.startswith(b"HTTP/1.1 200"):
            seen["200"] += 1
            # The pace rule closes a reader this slow after 5 s; sooner is
            # an answer cut for another reason.
            if time.monotonic() - c["t0"] < 4.0:
                seen["200_cut_early"] += 1
        elif c["kind"] == "cmd":
            seen["200"] += 1
        else:
            seen["other"] += 1
    c["s"].close()
    due.append((time.monotonic() + 0.02, c["kind"]))
def answering(c):
    take(c, 12 - len(c["head"]) if len(c["head"]) < 12 else 0)
    return c["head"].startswith(b"HTTP/1.1 200") if c["kind"] == "http" else bool(c["head"])
probes = {"served": 0, "failed": 0}
def probe():
    # A client of the crowd's own address whose request goes out a moment
    # after the connect.
    try:
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.bind(("127.0.0.2", 0))
        s.settimeout(10.0)
        s.connect(("127.0.0.1", 8000))
        time.sleep(0.2)
        s.sendall(b"GET /system/json HTTP/1.1\r\n\r\n")
        out = b""
        while True:
            d = s.recv(65536)
            if not d:
                break
            out += d
        s.close()
        ok = b"Quarn Networks Routing Suite" in out
    except OSError:
        ok = False
    probes["served" if ok else "failed"] += 1
def probing(count):
    for i in range(count):
        time.sleep(0.1)
        probe()
    print("probes done", flush=True)
for _ in range(n):
    open_conn("http")
    open_conn("cmd")
print("ready", flush=True)
if mode == "probe":
    import threading
    threading.Thread(target=probing, args=(int(cmd_req),), daemon=True).start()
next_byte = time.monotonic() + 1.0
while not stop:
    for fd, _ in ep.poll(0.05):
        if fd in conns:
            closed(fd)
    now = time.monotonic()
    if mode == "slow" and now >= next_byte:
        next_byte = now + 1.0
        for c in list(conns.values()):
            take(c, 1)
    owed = [k for t, k in due if t <= now]
    due[:] = [(t, k) for t, k in due if t > now]
    for k in owed:
        open_conn(k)
seen.update(probes)
# Listings still under way at the stop were served too: on a fast machine
# the test ends before the pace rule closes any of them.
if mode == "slow":
    seen["200_open"] = sum(1 for c in conns.values() if answering(c))
print(json.dumps(seen), flush=True)
"""


class Crowd:
    """CROWD run by user nobody in `netns`, beside the daemon `d`."""

    def __init__(self, netns, d, mode, n, cmd_request=""):
        script = 'cd /proc/%d/root/tmp && exec setpriv --reuid=65534 --regid=65534 --clear-groups "$@"' % d.pid
        self.proc = subprocess.Popen(
            ["ip", "netns", "exec", netns.name, "sh", "-c", script, "sh", sys.executable, "-c", CROWD, mode, str(n),
             cmd_request], stdout=subprocess.PIPE, text=True)
        if self.proc.stdout.readline().strip() != "ready":
            self.proc.kill()
            self.proc.communicate()
            raise AssertionError("the crowd did not start")

    def wait_line(self, text, stall=60.0):
        """Reads the crowd's lines until `text`; fails once none came for
        `stall` s (a probe waits out at most a timeout of its own)."""
        # Raw reads: the pipe's text buffer would hide lines from select.
        fd, got = self.proc.stdout.fileno(), b""
        while (text + "\n").encode() not in got:
            ready, _, _ = select.select([fd], [], [], stall)
            assert ready, "the crowd said nothing for %.0f s" % stall
            chunk = os.read(fd, 4096)
            assert chunk, "the crowd ended before %r" % text
            got += chunk

    def stop(self):
        """What its connections saw."""
        self.proc.send_signal(signal.SIGTERM)
        try:
            out, _ = self.proc.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.communicate()
            raise AssertionError("the crowd did not stop on SIGTERM")
        return json.loads(out.strip().splitlines()[-1])


def cmd_path(d):
    return "/proc/%d/root/tmp/quarnrtd.sock" % d.pid


def cmd_get(d, request, timeout):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(timeout)
        s.connect(cmd_path(d))
        s.sendall(request)
        return read_to_end(s, time.monotonic() + timeout)


def test_idle_connections_of_another_source_lock_nobody_out(daemon, netns):
    d = start(daemon, netns, 10)
    crowd = Crowd(netns, d, "idle", 100)
    try:
        # The crowd holds half of each table; its other connections are
        # refused, and each of its idle ones is closed after a second.
        for who in ("Rx REST API", "Rx Op Cmd"):
            assert d.wait_log(who + r" Stream refused a connection: its source holds 32 of \d+ connections open",
                              timeout=30) is not None, d.log()[-3000:]
        answered = []
        for i in range(48):
            try:
                if i % 2 == 0:
                    data, _ = get(netns, "/system/json", timeout=10.0)
                    ok = json.loads(body(data))["software"] == "Quarn Networks Routing Suite"
                else:
                    text = cmd_get(d, b'{"flags":[0],"target":{"System":"Overview"}}', 10.0)
                    ok = json.loads(text)["software"] == "Quarn Networks Routing Suite"
            except (OSError, AssertionError, ValueError):
                ok = False
            answered.append(ok)
            time.sleep(0.1)
        assert answered.count(True) == 48, "answered: %s" % "".join("1" if a else "0" for a in answered)
    finally:
        seen = crowd.stop()
    assert seen["closed"] > 200, seen
    assert d.wait_exit(timeout=0.1) is None


def test_idle_connections_of_a_source_lock_none_of_its_clients_out(daemon, netns):
    # Over HTTP a connection is handed to the daemon once its request has
    # come, and a request takes the place of a connection of its source
    # that has sent nothing. (On the command socket, where the kernel
    # hands every connection over at once, only a request already there
    # at the accept does: the rule's own case covers both listeners.)
    # The crowd is larger than a common listen backlog of 128: its silent
    # connections wait in the kernel's queue of half-accepted ones, and a
    # queue that overflows completes connections without their request.
    d = start(daemon, netns, 10)
    probes = 20
    crowd = Crowd(netns, d, "probe", 200, str(probes))
    try:
        assert d.wait_log(r"Rx REST API Stream (refused a|closed) connection.*its source holds 32 of",
                          timeout=30) is not None, d.log()[-3000:]
        crowd.wait_line("probes done")
    finally:
        seen = crowd.stop()
    assert seen["served"] == probes, seen
    assert d.wait_exit(timeout=0.1) is None


def test_slow_readers_of_another_source_keep_other_listings_whole(daemon, netns):
    # Enough routes that the crowd's share of the answer budget holds
    # fewer of its listings than its share of the slots, which is what
    # this shows. A listing in flight holds a snapshot of the table's
    # prefixes, 8 bytes each in a vector grown by doubling: 4 MiB from
    # 262,145 routes up to 524,288. The crowd's 32 listings on each server
    # then ask for 128 MiB, twice its share (a quarter of 256 MiB); at
    # 262,144 routes or fewer they would just fit in it.
    routes = 300_000
    d = start(daemon, netns, routes)
    # JSON lines, unsorted, of the kernel's routes.
    listing_cmd = b'{"flags":{"bits":1},"target":{"Rib":{"Routes":[null,{"bits":1}]}}}'
    crowd = Crowd(netns, d, "slow", 64, listing_cmd.decode())
    try:
        # The crowd's listings are under way, as many as its shares allow.
        assert d.wait_log(r"Rx REST API Stream refused a connection: its source holds 32", timeout=60) is not None
        assert d.wait_log(r"answer .*refused: pending answers of its source would pass", timeout=60) is not None, \
            d.log()[-3000:]
        for _ in range(2):
            data, _ = get(netns, LISTING, timeout=120.0)
            assert body(data).count(b"\n") == routes, data[:200]
            text = cmd_get(d, listing_cmd, 120.0)
            assert text.count(b"\n") == routes, text[:200]
    finally:
        seen = crowd.stop()
    # The crowd's own listings past its share got 503 before any byte of
    # an answer, those within it were answered (closed by the pace rule or
    # still under way at the stop); none that started was cut before the
    # pace rule's time.
    served = seen["200"] + seen["200_open"]
    assert seen["503"] > 0 and served > 0 and seen["200_cut_early"] == 0 and seen["other"] == 0, seen
    assert d.wait_exit(timeout=0.1) is None


def test_request_past_the_limit_gets_413_or_431_before_the_close(daemon, netns):
    d = start(daemon, netns, 0)
    pad = "GET /system HTTP/1.1\r\nX-Pad: "
    cases = [
        # The header block, the request line, and a body past 1028 bytes.
        ((pad + "p" * 2000 + "\r\n\r\n").encode(), b"HTTP/1.1 431 Request Header Fields Too Large\r\n"),
        (("GET /" + "a" * 2000 + " HTTP/1.1\r\n\r\n").encode(), b"HTTP/1.1 413 Payload Too Large\r\n"),
        (request("/system") + b"b" * 2000, b"HTTP/1.1 413 Payload Too Large\r\n"),
        # More header lines than taken, within the bytes.
        (("GET /system HTTP/1.1\r\n" + "X: y\r\n" * 33 + "\r\n").encode(),
         b"HTTP/1.1 431 Request Header Fields Too Large\r\n"),
    ]
    for req, status in cases:
        with connect(netns, timeout=10.0) as s:
            s.sendall(req)
            answer = read_to_end(s, time.monotonic() + 10.0)
        assert answer.startswith(status), (req[:40], answer)
        assert b"\r\nConnection: close\r\n" in answer.split(b"\r\n\r\n")[0] + b"\r\n", answer
    # The daemon goes on serving.
    data, _ = get(netns, "/system/json", timeout=10.0)
    assert json.loads(body(data))["software"] == "Quarn Networks Routing Suite"
