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
import selectors
import socket
import threading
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


class IdleCrowd:
    """`n` connections to each listener that never send a byte, each one the
    daemon closes opened again at once, from a thread of this process."""

    def __init__(self, netns, d, n):
        self.netns = netns
        self.cmd_path = "/proc/%d/root/tmp/quarnrtd.sock" % d.pid
        self.sel = selectors.DefaultSelector()
        self.owed = {"http": 0, "cmd": 0}
        self.reopened = 0
        self.stop = threading.Event()
        for _ in range(n):
            self._open("http")
            self._open("cmd")
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _open(self, kind):
        try:
            if kind == "http":
                s = connect(self.netns, timeout=2.0)
            else:
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                s.settimeout(2.0)
                s.connect(self.cmd_path)
        except OSError:
            self.owed[kind] += 1
            return
        s.setblocking(False)
        self.sel.register(s, selectors.EVENT_READ, kind)

    def _run(self):
        while not self.stop.is_set():
            for key, _ in self.sel.select(timeout=0.05):
                try:
                    if key.fileobj.recv(4096):
                        continue
                except BlockingIOError:
                    continue
                except OSError:
                    pass
                self.sel.unregister(key.fileobj)
                key.fileobj.close()
                self.reopened += 1
                self._open(key.data)
            for kind in self.owed:
                owed, self.owed[kind] = self.owed[kind], 0
                for _ in range(owed):
                    self._open(kind)

    def close(self):
        self.stop.set()
        self.thread.join(timeout=10)
        for key in list(self.sel.get_map().values()):
            key.fileobj.close()
        self.sel.close()


def test_idle_connections_reopened_lock_nobody_out(daemon, netns):
    d = start(daemon, netns, 10)
    crowd = IdleCrowd(netns, d, 100)
    try:
        # Both tables are full: each new idle connection takes the place of
        # the one idle longest.
        for who in ("Rx REST API", "Rx Op Cmd"):
            assert d.wait_log(who + r" Stream .*: 64 connections open", timeout=10) is not None, d.log()[-3000:]
        answered = []
        for i in range(48):
            try:
                if i % 2 == 0:
                    data, _ = get(netns, "/system/json", timeout=3.0)
                    ok = json.loads(body(data))["software"] == "Quarn Networks Routing Suite"
                else:
                    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                        s.settimeout(3.0)
                        s.connect(crowd.cmd_path)
                        s.sendall(b'{"flags":[0],"target":{"System":"Overview"}}')
                        text = read_to_end(s, time.monotonic() + 3.0)
                    ok = json.loads(text)["software"] == "Quarn Networks Routing Suite"
            except (OSError, AssertionError, ValueError):
                ok = False
            answered.append(ok)
            time.sleep(0.1)
        assert answered.count(True) == 48, "answered: %s" % "".join("1" if a else "0" for a in answered)
        assert crowd.reopened > 200, crowd.reopened
    finally:
        crowd.close()
    assert "refused a connection" not in d.log()
    assert d.wait_exit(timeout=0.1) is None


def test_request_past_the_limit_gets_413_or_431_before_the_close(daemon, netns):
    d = start(daemon, netns, 0)
    pad = "GET /system HTTP/1.1\r\nX-Pad: "
    cases = [
        # The header block, the request line, and a body past 1028 bytes.
        ((pad + "p" * 2000 + "\r\n\r\n").encode(), b"HTTP/1.1 431 Request Header Fields Too Large\r\n"),
        (("GET /" + "a" * 2000 + " HTTP/1.1\r\n\r\n").encode(), b"HTTP/1.1 413 Payload Too Large\r\n"),
        (request("/system") + b"b" * 2000, b"HTTP/1.1 413 Payload Too Large\r\n"),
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
