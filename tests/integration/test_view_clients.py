"""Slow, silent and greedy clients of the real daemon hold only their own
connections: the loop, the timers and other clients go on.

The kernel routes are loaded into the daemon's namespace with one
`ip -batch`; the clients are sockets of this process, made inside the
namespace (the calling thread enters it with setns just for the connect).
The daemon's timer sets log each poll at trace level, which shows when the
loop runs.
"""

import json
import re
import signal
import socket
import subprocess
import sys
import time

from nsutil import TWO_AREAS, daemon, inside, netns, wait_until  # noqa: F401 (fixtures)

LOG_FILTER = "info,quarnrtd::rest_api=debug,quarnrtd::timer=trace"
GATEWAY = "192.0.2.2"
STUCK_CLIENTS = 16
LISTING = "/ribv4/prefix"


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
        data, _ = get(netns, "/ribv4/json", timeout=3.0)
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
    d = daemon({"ospfv2.toml": TWO_AREAS}, log_filter=LOG_FILTER)
    # The loop runs once it polls the timer sets.
    assert d.wait_log(r'Manage "AreaId\(0\.0\.0\.0\)"') is not None, d.log()[-3000:]
    load_routes(netns, routes)
    # The routes plus the gateway's connected network.
    assert wait_until(lambda: route_count(netns) >= routes + 1, 60, step=0.5), route_count(netns)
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


def test_stuck_clients_hold_neither_the_loop_nor_other_clients(daemon, netns):
    routes = 100_000
    d = start(daemon, netns, routes)
    made_before = answers_made(d)
    rss_before = rss_kib(d.pid)

    stuck = open_stuck_clients(netns, LISTING)
    try:
        assert wait_until(lambda: answers_made(d) >= made_before + STUCK_CLIENTS, 60, step=0.1), d.log()[-3000:]
        assert "refused" not in d.log()

        # Their answers are made and pending; the daemon is idle again.
        # Answered in under 100 ms (the median of five, so that one late
        # slice of a machine busy with other tests does not decide); a
        # stuck loop would take seconds for every one.
        took_all = []
        for _ in range(5):
            data, took = get(netns, "/system/json", timeout=5.0)
            assert json.loads(body(data))["software"] == "Quarn Networks Routing Suite"
            took_all.append(took)
        took_all.sort()
        assert took_all[2] < 0.100, "/system answers took %s ms" % [round(t * 1000, 1) for t in took_all]
        assert took_all[-1] < 1.0, "/system answers took %s ms" % [round(t * 1000, 1) for t in took_all]

        # The loop keeps its pace: a request every 100 ms or so for the next
        # second is each answered well within half a second (the loop
        # sleeps while nothing is due, so its passes cannot be counted
        # instead); a stall of the old kind lasted seconds.
        probes = []
        for _ in range(10):
            _, took = get(netns, "/system/json", timeout=5.0)
            probes.append(took)
            time.sleep(0.1)
        assert max(probes) < 0.5, "/system answers took %s ms" % [round(t * 1000, 1) for t in probes]

        # A client that reads gets the whole listing meanwhile.
        data, _ = get(netns, LISTING)
        lines = body(data).decode().splitlines()
        assert len(lines) == routes + 1
        assert all(json.loads(l)["ip_net"] for l in (lines[0], lines[-1]))

        # 5 s without progress closes them, logged at most once a second.
        assert d.wait_log(r'Rx REST API Stream exchange failed "timed out"', timeout=15) is not None
        for s in stuck:
            s.settimeout(10.0)
            read_to_end(s, time.monotonic() + 10.0)
        failed = re.findall(r"Rx REST API Stream exchange failed \"timed out\"", d.log())
        assert 1 <= len(failed) < STUCK_CLIENTS, failed
    finally:
        for s in stuck:
            s.close()

    # The memory of the answers goes back once they are gone (glibc's heap;
    # a sanitizer's allocator keeps freed memory in quarantine).
    if d.compile_mode == "Release":
        assert wait_until(lambda: rss_kib(d.pid) < rss_before + 60 * 1024, 5), (rss_before, rss_kib(d.pid))
    assert d.wait_exit(timeout=0.1) is None


def test_slow_reader_gets_the_whole_answer(daemon, netns):
    # Fewer routes: the answer is still far beyond any socket buffer and
    # takes several times the idle limit to read at this pace.
    d = start(daemon, netns, 20_000)
    reference, _ = get(netns, LISTING)
    assert len(reference) > 1_500_000

    stuck = open_stuck_clients(netns, LISTING)
    rate = 200_000  # bytes per second
    try:
        got = bytearray()
        with connect(netns, rcvbuf=65536, timeout=10.0) as s:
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
                assert time.monotonic() - t0 < 60, "slow read did not end"
            took = time.monotonic() - t0
    finally:
        for s in stuck:
            s.close()
    assert len(got) == len(reference)
    assert bytes(got) == reference
    # Longer than the idle limit: only a total deadline would have cut it.
    assert took > 6.0, took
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
seen = {"opened": 0, "closed": 0, "refused_at_once": 0, "503": 0, "200": 0, "200_cut_early": 0, "other": 0}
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
for _ in range(n):
    open_conn("http")
    open_conn("cmd")
print("ready", flush=True)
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
print(json.dumps(seen), flush=True)
"""


class Crowd:
    """CROWD run by user nobody in `netns`, beside the daemon `d`."""

    def __init__(self, netns, d, mode, n, cmd_request=""):
        script = 'cd /proc/%d/root/tmp && exec setpriv --reuid=65534 --regid=65534 --clear-groups "$@"' % d.pid
        self.proc = subprocess.Popen(
            ["ip", "netns", "exec", netns.name, "sh", "-c", script, "sh", sys.executable, "-c", CROWD, mode, str(n),
             cmd_request], stdout=subprocess.PIPE, text=True)
        assert self.proc.stdout.readline().strip() == "ready"

    def stop(self):
        """What its connections saw."""
        self.proc.send_signal(signal.SIGTERM)
        out, _ = self.proc.communicate(timeout=30)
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
                              timeout=10) is not None, d.log()[-3000:]
        answered = []
        for i in range(48):
            try:
                if i % 2 == 0:
                    data, _ = get(netns, "/system/json", timeout=3.0)
                    ok = json.loads(body(data))["software"] == "Quarn Networks Routing Suite"
                else:
                    text = cmd_get(d, b'{"flags":[0],"target":{"System":"Overview"}}', 3.0)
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


def test_slow_readers_of_another_source_keep_other_listings_whole(daemon, netns):
    # Enough routes that the crowd's share of the answer budget holds
    # fewer of its listings than its share of the slots.
    routes = 300_000
    d = start(daemon, netns, routes)
    # JSON lines, unsorted, of the kernel's routes.
    listing_cmd = b'{"flags":{"bits":1},"target":{"Rib":{"Routes":[null,{"bits":1}]}}}'
    crowd = Crowd(netns, d, "slow", 64, listing_cmd.decode())
    try:
        # The crowd's listings are under way, as many as its shares allow.
        assert d.wait_log(r"Rx REST API Stream refused a connection: its source holds 32", timeout=20) is not None
        assert d.wait_log(r"answer .*refused: pending answers of its source would pass", timeout=20) is not None, \
            d.log()[-3000:]
        for _ in range(2):
            data, _ = get(netns, LISTING, timeout=60.0)
            assert body(data).count(b"\n") == routes, data[:200]
            text = cmd_get(d, listing_cmd, 60.0)
            assert text.count(b"\n") == routes, text[:200]
    finally:
        seen = crowd.stop()
    # The crowd's own listings past its share got 503 before any byte of
    # an answer; none that started was cut before the pace rule's time.
    assert seen["503"] > 0 and seen["200"] > 0 and seen["200_cut_early"] == 0 and seen["other"] == 0, seen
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
        with connect(netns, timeout=5.0) as s:
            s.sendall(req)
            answer = read_to_end(s, time.monotonic() + 5.0)
        assert answer.startswith(status), (req[:40], answer)
        assert b"\r\nConnection: close\r\n" in answer.split(b"\r\n\r\n")[0] + b"\r\n", answer
    # The daemon goes on serving.
    data, _ = get(netns, "/system/json", timeout=5.0)
    assert json.loads(body(data))["software"] == "Quarn Networks Routing Suite"
