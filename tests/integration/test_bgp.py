"""The BGP speaker against FRR's bgpd and BIRD 2 on one LAN:

    q (us, AS 100)  10.0.0.1 --+-- 10.0.0.2  f (FRR, AS 200, id 10.255.0.2)
                               +-- 10.0.0.3  b (BIRD, AS 300, id 10.255.0.3)

The speaker sends no capabilities and runs no timers, so the peers are
"bare" (capabilities off, hold time 0) unless a test says otherwise:

- our outgoing sessions (the peers passive) reach Established with both
  and stay there, on sockets with a TCP keepalive timer; the command
  socket's neighbour view shows each with the peer's BGP identifier, and
  HTTP has no BGP path (404);
- the peers' own sessions to us (our dial refused at start-up, as nobody
  listened yet) reach Established on our incoming connections, both
  messages of a segment that carries the OPEN and the KEEPALIVE counting;
- peers that send capabilities get NOTIFICATION 2/4 (unsupported optional
  parameter) and we dial again at most once a second;
- a neighbour whose SYNs vanish (routed into a namespace that blackholes
  them) is dialled for minutes, and meanwhile the other sessions come up
  and both view servers answer, each answer in seconds where a loop held
  by the dial would give none until the dial ends (the answers' times
  are printed);
- sessions recover by themselves (one daemon, three neighbours at once): a
  peer whose link is cut silently and restored gets its session back, a
  peer that refused us at start gets a connection soon after it listens,
  and a half-open connection from a neighbour's address keeps its real
  session out for no longer than the 30 s wait for an OPEN;
- a peer flooding KEEPALIVEs and UPDATEs makes the daemon write little log.

Every wait is bounded. The daemon's log has no ERROR line in the good
cases.
"""

import json
import os
import socket
import struct
import subprocess
import sys
import time


from lab import Bgp, lab, require_peers  # noqa: F401 (fixture)
from nsutil import TWO_AREAS, daemon, netns, wait_until  # noqa: F401 (fixtures)
from test_view_clients import get, read_to_end

US, FRR, BIRD = "10.0.0.1", "10.0.0.2", "10.0.0.3"
FRR_ID, BIRD_ID = "10.255.0.2", "10.255.0.3"
SILENT = "10.9.9.9"
LOG_FILTER = "info,quarnrtd::bgp=debug"
DETAIL = 0x10


def bgp_toml(neighbors):
    """Our bgpv4.toml: `neighbors` is a list of (address, AS), one [[as]]
    table each, in that order."""
    lines = ['local_id = "%s"' % US, "local_as_id = 100"] + ([] if neighbors else ["as = []"])
    for addr, asn in neighbors:
        lines += ["", "[[as]]", "as_id = %d" % asn, 'neighbor = [{ ip = "%s" }]' % addr]
    return "\n".join(lines) + "\n"


PEERS = [(FRR, 200), (BIRD, 300)]


def no_errors(d):
    bad = [l for l in d.lines() if l.startswith("[ERROR")]
    assert not bad, bad


def op_cmd(d, flags, target, timeout=10.0):
    """The command socket's whole answer to one request (the socket lives
    in the daemon's private /tmp)."""
    path = "/proc/%d/root/tmp/quarnrtd.sock" % d.pid
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(timeout)
        s.connect(path)
        s.sendall(json.dumps({"flags": {"bits": flags}, "target": target}).encode())
        s.shutdown(socket.SHUT_WR)
        return read_to_end(s, time.monotonic() + timeout).decode()


def our_neighs(d):
    """{address: neighbour object} from the command socket, or {} while it
    does not answer."""
    try:
        text = op_cmd(d, DETAIL, {"Bgp": {"Neighs": None}})
    except (OSError, AssertionError):
        return {}
    return {n["ipv4_addr"]: n for n in json.loads(text)} if text else {}


def states(d, conn):
    return {a: n[conn]["state"] for a, n in our_neighs(d).items()}


def keepalive_timers(r):
    """{peer address: `ss -tio` line} of `r`'s established BGP sockets."""
    out = r.run("ss", "-Htion", "state", "established", "( sport = :179 or dport = :179 )", check=False).stdout
    conns = {}
    for line in out.splitlines():
        f = line.split()
        # Address lines start with Recv-Q; the info lines below them do not.
        if len(f) >= 4 and f[0].isdigit():
            conns[f[3].rsplit(":", 1)[0]] = line
    return conns


def listening_179(r):
    out = r.run("ss", "-Htln", "sport = :179", check=False).stdout
    return out.strip() != ""


class Lan:
    def __init__(self, lab, silent=False):
        require_peers("frr", "bird")
        self.lab = lab
        self.q, self.f, self.b = lab.router("q"), lab.router("f"), lab.router("b")
        lab.lan("sw", [(self.q, "eth0", US + "/24"), (self.f, "eth0", FRR + "/24"), (self.b, "eth0", BIRD + "/24")])
        if silent:
            # SYNs to SILENT go to `sink`, which drops them without a word.
            sink = lab.router("sink")
            lab.line(self.q, "eth1", "10.0.9.1/30", sink, "eth0", "10.0.9.2/30")
            self.q.run("ip", "route", "add", SILENT + "/32", "via", "10.0.9.2")
            sink.run("ip", "route", "add", "blackhole", SILENT + "/32")

    def peers(self, bare=True, passive=True):
        self.lab.frr(self.f, bgp=Bgp(200, FRR_ID, {US: 100}, bare=bare, passive=passive))
        self.lab.bird(self.b, bgp=Bgp(300, BIRD_ID, {US: 100}, bare=bare, passive=passive))
        assert wait_until(lambda: listening_179(self.f) and listening_179(self.b), 20), "peers do not listen"

    def peer_states(self):
        return (self.lab.frr_bgp_peers(self.f).get(US),
                self.lab.bird_protocols(self.b).get("b0", ("", ""))[1].split(" ")[0])


# ------------------------------------------------------------ without peers

def test_listener_only_with_a_configuration(daemon, netns):
    bare = daemon({"ospfv2.toml": TWO_AREAS}, log_filter="info")
    assert bare.wait_log(r"START: PID=") is not None
    time.sleep(0.3)
    assert not listening_179(netns)
    # The command socket has no BGP to show: no answer at all.
    assert op_cmd(bare, DETAIL, {"Bgp": "Overview"}) == ""
    bare.stop()

    d = daemon({"ospfv2.toml": TWO_AREAS, "bgpv4.toml": bgp_toml([])}, log_filter="info")
    assert wait_until(lambda: listening_179(netns), 5)
    assert "0.0.0.0:179" in netns.run("ss", "-Htln", "sport = :179").stdout
    assert json.loads(op_cmd(d, 0, {"Bgp": "Overview"})) == {"local_id": US, "local_as_id": 100, "neigh_count": 0}
    no_errors(d)


# ------------------------------------------------------------ sessions

def test_outgoing_sessions_with_frr_and_bird_stay_established(lab):
    n = Lan(lab)
    n.peers(bare=True, passive=True)
    d = lab.daemon(n.q, bgp_toml=bgp_toml(PEERS), log_filter=LOG_FILTER)
    assert wait_until(lambda: set(states(d, "outgoing").values()) == {"Established"}, 20), \
        (states(d, "outgoing"), d.log()[-3000:])
    assert wait_until(lambda: n.peer_states() == ("Established", "Established"), 10), n.peer_states()

    # It stays up: sampled once a second for 10 s on both sides.
    for _ in range(10):
        time.sleep(1)
        assert states(d, "outgoing") == {FRR: "Established", BIRD: "Established"}
        assert n.peer_states() == ("Established", "Established")

    # Each with the peer's identifier on the command socket.
    want = {FRR: (200, FRR_ID), BIRD: (300, BIRD_ID)}
    over_cmd = our_neighs(d)
    assert {a: (x["as_id"], x["bgp_id"]) for a, x in over_cmd.items()} == want
    assert all(x["outgoing"] == {"conn_type": "Outgoing", "state": "Established"} for x in over_cmd.values())
    # The peers are passive: nothing came in.
    assert all(x["incoming"]["state"] == "Connect" for x in over_cmd.values())
    assert json.loads(op_cmd(d, 0, {"Bgp": "Overview"})) == {"local_id": US, "local_as_id": 100, "neigh_count": 2}
    # HTTP has no BGP path: every one is the 404 page, as any unknown path.
    for path in ("/bgpv4", "/bgpv4/neigh", "/bgpv4/json", "/bgpv4/neigh/json-pretty"):
        data, _ = get(n.q, path, timeout=5.0)
        assert data.startswith(b"HTTP/1.1 404 "), (path, data[:200])
    # Our established sockets run a keepalive timer.
    conns = keepalive_timers(n.q)
    assert sorted(conns) == sorted([FRR, BIRD]), conns
    assert all("timer:(keepalive," in line for line in conns.values()), conns
    no_errors(d)


def test_incoming_sessions_from_frr_and_bird(lab):
    n = Lan(lab)
    # We start first: our own dial finds nobody listening. The peers start
    # right after our fifth refused attempt (0, 1, 3, 7, 15 s after the
    # start), so theirs come well before our next one, 16 s later; that
    # one loses the collision at the peers (their identifiers are higher).
    d = lab.daemon(n.q, bgp_toml=bgp_toml(PEERS), log_filter=LOG_FILTER)

    def refused(peer):
        return d.log().count("Initiate Outgoing failed to TCP connect to %s:179" % peer)

    assert wait_until(lambda: refused(FRR) >= 5 and refused(BIRD) >= 5, 25), d.log()[-3000:]
    n.peers(bare=True, passive=False)
    # BIRD waits a few seconds before its first connect; an OPEN from each
    # is enough to go on.
    assert wait_until(lambda: {a: x["bgp_id"] for a, x in our_neighs(d).items()} == {FRR: FRR_ID, BIRD: BIRD_ID},
                      60), (our_neighs(d), d.log()[-3000:])
    # A peer may send its OPEN and KEEPALIVE in one segment: both count.
    assert wait_until(lambda: set(states(d, "incoming").values()) == {"Established"}, 10), \
        (our_neighs(d), d.log()[-3000:])
    assert wait_until(lambda: all(s == "Established" for s in n.peer_states()), 10), n.peer_states()
    time.sleep(3)
    assert set(states(d, "incoming").values()) == {"Established"}
    no_errors(d)


# ------------------------------------------------------------ capabilities

def tcp_segments(packets, src=None, dst_port=None):
    """(ip packet, source port, destination port, flags, payload) of the
    TCP segments in `packets`."""
    out = []
    for p in packets:
        if p.proto != 6 or len(p.payload) < 20 or (src and p.src != src):
            continue
        sport, dport = struct.unpack("!HH", p.payload[:4])
        off = (p.payload[12] >> 4) * 4
        if dst_port is not None and dport != dst_port:
            continue
        out.append((p, sport, dport, p.payload[13], p.payload[off:]))
    return out


def notifications(payload):
    """(code, subcode) of every NOTIFICATION found in a TCP payload."""
    found, i = [], payload.find(b"\xff" * 16)
    while 0 <= i and i + 21 <= len(payload):
        length, mtype = struct.unpack("!HB", payload[i + 16:i + 19])
        if mtype == 3:
            found.append((payload[i + 19], payload[i + 20]))
        i = payload.find(b"\xff" * 16, i + max(length, 19))
    return found


def test_peers_with_capabilities_get_notification_and_a_paced_redial(lab):
    n = Lan(lab)
    cap = lab.capture(n.q, "eth0", "tcp port 179")
    n.peers(bare=False, passive=True)
    d = lab.daemon(n.q, bgp_toml=bgp_toml(PEERS), log_filter=LOG_FILTER)
    assert wait_until(lambda: our_neighs(d), 10), d.log()[-3000:]  # the loop runs
    time.sleep(6)
    cap.stop()
    segs = tcp_segments(cap.packets(), src=US, dst_port=179)

    for peer in (FRR, BIRD):
        mine = [s for s in segs if s[0].dst == peer]
        # The first SYN of each source port is one connection attempt.
        first_syn = {}
        for p, sport, _, flags, _ in mine:
            if flags & 0x12 == 0x02:
                first_syn.setdefault(sport, p.ts)
        times = sorted(first_syn.values())
        assert len(times) >= 2, "no redial to %s: %s" % (peer, times)
        gaps = [b - a for a, b in zip(times, times[1:])]
        assert min(gaps) >= 0.95, "attempts to %s closer than a second: %s" % (peer, gaps)
        notes = [nt for s in mine for nt in notifications(s[4])]
        assert (2, 4) in notes, "no NOTIFICATION 2/4 to %s (%s)" % (peer, notes)
    view = our_neighs(d)
    assert all(x["outgoing"]["state"] != "Established" for x in view.values()), view


# ------------------------------------------------------------ a silent neighbour

def test_silent_neighbour_delays_nothing(lab):
    n = Lan(lab, silent=True)
    n.peers(bare=True, passive=True)
    # The silent one first: dialled before the others. Its dial lasts as
    # long as the kernel sends SYNs (minutes): a loop held by it would
    # bring up no other session and answer no view in the meantime.
    d = lab.daemon(n.q, bgp_toml=bgp_toml([(SILENT, 400)] + PEERS), log_filter=LOG_FILTER)
    assert wait_until(lambda: states(d, "outgoing").get(FRR) == "Established" and
                      states(d, "outgoing").get(BIRD) == "Established", 60), d.log()[-3000:]

    def dialling():
        out = n.q.run("ss", "-Htn", "state", "syn-sent", "dst", SILENT, check=False).stdout
        return ":179" in out

    assert dialling()
    http_times, cmd_times = [], []
    for _ in range(10):
        data, took = get(n.q, "/system", timeout=5.0)
        assert data.startswith(b"HTTP/1.1 200 OK\r\n\r\n")
        http_times.append(took)
        t = time.monotonic()
        text = op_cmd(d, DETAIL, {"Bgp": {"Neighs": None}}, timeout=5.0)
        cmd_times.append(time.monotonic() - t)
        assert {x["ipv4_addr"] for x in json.loads(text)} == {SILENT, FRR, BIRD}
        time.sleep(0.1)
    # Every answer above came while the dial went on.
    assert dialling(), "the dial ended during the measurement"
    print("while dialling: HTTP /system answered in at most %.3f s, the command socket in at most %.3f s"
          % (max(http_times), max(cmd_times)))
    assert our_neighs(d)[SILENT]["outgoing"]["state"] == "Connect"
    no_errors(d)


# ------------------------------------------------------------ recovery

# A peer played by a script in its namespace. `HALF_THEN_PEER` first opens
# a connection that says half an OPEN and then nothing, and keeps it; then,
# as the real peer, it dials us once a second with its OPEN and KEEPALIVE
# until it reads our OPEN and KEEPALIVE back, and holds that session.
# `FLOOD` brings a session up the same way, sends `KA` KEEPALIVEs and
# `UPD` UPDATEs, and closes.
PEER_LIB = r'''
import socket, struct, sys, time

def hdr(length, kind):
    return b"\xff" * 16 + struct.pack("!HB", length, kind)

KEEPALIVE = hdr(19, 4)

def open_msg(asn, ident):
    return hdr(29, 1) + struct.pack("!BHH4sB", 4, asn, 0, socket.inet_aton(ident), 0)

def session(us, asn, ident, timeout=3.0):
    """A connection with our OPEN and KEEPALIVE answered by the daemon's,
    or None."""
    s = socket.socket()
    s.settimeout(timeout)
    try:
        s.connect((us, 179))
        s.sendall(open_msg(asn, ident) + KEEPALIVE)
        got = b""
        while len(got) < 48:
            more = s.recv(48 - len(got))
            if not more:
                break
            got += more
        if len(got) == 48 and got[18] == 1 and got[47] == 4:
            return s
    except OSError:
        pass
    s.close()
    return None

def say(*words):
    print("%.3f" % time.monotonic(), *words, flush=True)
'''

HALF_THEN_PEER = PEER_LIB + r'''
us, asn, ident = sys.argv[1], int(sys.argv[2]), sys.argv[3]
half = socket.create_connection((us, 179), timeout=5)
half.sendall(open_msg(asn, ident)[:10])
say("HALF")
half.setblocking(False)
real, half_open = None, True
while True:
    if half_open:
        try:
            if half.recv(4096) == b"":
                half_open = False
                say("HALF-CLOSED")
        except BlockingIOError:
            pass
        except OSError:
            half_open = False
            say("HALF-CLOSED")
    if real is None:
        real = session(us, asn, ident)
        if real is not None:
            say("UP")
    time.sleep(1)
'''

FLOOD = PEER_LIB + r'''
us, asn, ident, ka, upd = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
s = None
for _ in range(100):
    s = session(us, asn, ident)
    if s is not None:
        break
    time.sleep(0.2)
assert s is not None, "no session"
s.settimeout(120)
update = hdr(23, 2) + b"\0\0\0\0"
per = ka // upd
chunk = (KEEPALIVE * per + update) * 1000
for _ in range(upd // 1000):
    s.sendall(chunk)
s.shutdown(socket.SHUT_WR)
# Until the daemon, having read everything, closes its end.
while s.recv(65536):
    pass
say("SENT", ka, upd)
'''


def script_in(r, source, *args, out=None):
    """Runs the Python `source` with `args` in `r`'s namespace: to the end
    (its stdout) without `out`, else in the background writing to the file
    `out` (the Popen)."""
    cmd = ["ip", "netns", "exec", r.name, sys.executable, "-u", "-c", source] + [str(a) for a in args]
    if out is None:
        return subprocess.run(cmd, capture_output=True, text=True, timeout=150, check=True).stdout
    return subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)


def said(path, word):
    """The monotonic time at which the script writing `path` said `word`,
    or None."""
    with open(path, encoding="utf-8") as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 2 and parts[1] == word:
                return float(parts[0])
    return None


REFUSER, HALF = "10.0.0.4", "10.0.0.5"
REFUSER_ID = "10.255.0.4"


def test_sessions_recover_by_themselves(lab):
    """Three neighbours of one daemon, each broken its own way at once:

    - FRR (passive) loses its link silently: its interface goes down, its
      session socket is destroyed without a word reaching us, the link
      comes back. Our socket's keepalive probe meets a reset and we dial
      again: Established within 90 s of the link's return;
    - the refuser has nobody on port 179 when we start, then FRR listens
      there: a connection (and the session) at our next dial, the dials
      spaced by doubling delays of at most a minute;
    - from the half-open neighbour's address, a connection says half an
      OPEN and nothing more; the real peer dials meanwhile: its session is
      Established once the 30 s wait for an OPEN has closed the half-open
      connection (allowing 5 s for the peer's own redials on a busy
      machine), not later.
    Every bound is on the daemon's own timers, with seconds to spare.
    """
    require_peers("frr")
    q, f, r, h = lab.router("q"), lab.router("f"), lab.router("r"), lab.router("h")
    lab.lan("sw", [(q, "eth0", US + "/24"), (f, "eth0", FRR + "/24"), (r, "eth0", REFUSER + "/24"),
                   (h, "eth0", HALF + "/24")])
    lab.frr(f, bgp=Bgp(200, FRR_ID, {US: 100}, bare=True, passive=True))
    assert wait_until(lambda: listening_179(f), 20), "FRR does not listen"
    d = lab.daemon(q, bgp_toml=bgp_toml([(FRR, 200), (REFUSER, 400), (HALF, 500)]), log_filter="info")
    t_start = time.monotonic()
    assert wait_until(lambda: states(d, "outgoing").get(FRR) == "Established", 20), d.log()[-3000:]

    # The half-open connection, then the real peer, from HALF.
    half_log = os.path.join(lab.work, "half.log")
    with open(half_log, "w", encoding="utf-8") as out:
        half = script_in(h, HALF_THEN_PEER, US, 500, "10.255.0.5", out=out)
    try:
        assert wait_until(lambda: said(half_log, "HALF"), 10), open(half_log).read()

        # FRR's link goes down, its socket dies silently, the link returns.
        f.run("ip", "link", "set", "eth0", "down")
        f.run("ss", "-K", "dst", US, check=False)
        time.sleep(2)
        f.run("ip", "link", "set", "eth0", "up")
        t_up = time.monotonic()

        # The refuser starts listening some seconds after our start.
        time.sleep(max(0.0, t_start + 6 - time.monotonic()))
        lab.frr(r, bgp=Bgp(400, REFUSER_ID, {US: 100}, bare=True, passive=True))
        assert wait_until(lambda: listening_179(r), 20), "FRR at the refuser does not listen"
        t_listen = time.monotonic()
        # Refused, and said once however often it was dialled (a failed
        # dial is named once per ten minutes).
        refused = d.log().count("Initiate Outgoing failed to TCP connect to %s:179" % REFUSER)
        assert refused == 1, (refused, d.log()[-3000:])

        # Dials 1, 2, 4, ... s apart, at most a minute: the next one gets in.
        assert wait_until(lambda: states(d, "outgoing").get(REFUSER) == "Established", 70), \
            (time.monotonic() - t_listen, states(d, "outgoing"), d.log()[-3000:])

        # The real peer gets in once the half-open connection has had its
        # 30 s; it dials once a second.
        t_half = said(half_log, "HALF")
        assert wait_until(lambda: said(half_log, "UP"), t_half + 40 - time.monotonic()), \
            (open(half_log).read(), d.log()[-3000:])
        assert said(half_log, "HALF-CLOSED") is not None
        assert said(half_log, "UP") - t_half <= 35, open(half_log).read()
        assert states(d, "incoming").get(HALF) == "Established"
        assert "no OPEN from the peer within 30s" in d.log()

        # FRR's session is back on a new connection.
        gone = "%s/Some(BgpId(%s)) BgpAsId2(200) Outgoing BGP neigh state change Established -> Idle" % (FRR, FRR_ID)
        assert wait_until(lambda: gone in d.log() and states(d, "outgoing").get(FRR) == "Established",
                          t_up + 90 - time.monotonic(), step=0.5), (states(d, "outgoing"), d.log()[-3000:])
        assert time.monotonic() - t_up <= 90
        assert lab.frr_bgp_peers(f).get(US) == "Established"
    finally:
        half.kill()
        half.wait(timeout=10)


# An UPDATE costs one warning a minute: unlimited, each would be a line
# of about 110 bytes, and FLOOD_UPDATES of them over four times the log's
# bound. Ten KEEPALIVEs go with each UPDATE, many to a segment.
FLOOD_UPDATES, FLOOD_KEEPALIVES = 5000, 50000
FLOOD_LOG_LIMIT = 100 * 1024


def test_a_flooding_peer_writes_little_log(lab):
    """50,000 KEEPALIVEs and 5,000 UPDATEs from the neighbour in
    Established: all read, and less than 100 KB of log in all."""
    q, p = lab.router("q"), lab.router("p")
    lab.lan("sw", [(q, "eth0", US + "/24"), (p, "eth0", FRR + "/24")])
    d = lab.daemon(q, bgp_toml=bgp_toml([(FRR, 200)]), log_filter="info")
    assert wait_until(lambda: listening_179(q), 10), d.log()[-3000:]
    out = script_in(p, FLOOD, US, 200, FRR_ID, FLOOD_KEEPALIVES, FLOOD_UPDATES)
    assert " SENT %d %d" % (FLOOD_KEEPALIVES, FLOOD_UPDATES) in out, out
    # The daemon closed its end after the peer's: everything was read.
    assert wait_until(lambda: "Incoming BGP neigh state change Established -> Idle" in d.log(), 30), \
        d.log()[-3000:]
    size = os.path.getsize(d.log_path)
    assert size < FLOOD_LOG_LIMIT, (size, d.log()[:3000])
    assert "Read buffer" not in d.log()
    assert d.log().count("Update not impl yet") >= 1
