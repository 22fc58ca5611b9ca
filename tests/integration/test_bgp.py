"""The BGP speaker against FRR's bgpd and BIRD 2 on one LAN:

    q (us, AS 100)  10.0.0.1 --+-- 10.0.0.2  f (FRR, AS 200, id 10.255.0.2)
                               +-- 10.0.0.3  b (BIRD, AS 300, id 10.255.0.3)

The speaker sends no capabilities and runs no timers, so the peers are
"bare" (capabilities off, hold time 0) unless a test says otherwise:

- our outgoing sessions (the peers passive) reach Established with both
  and stay there; the neighbour view over HTTP and the command socket shows
  each with the peer's BGP identifier;
- the peers' own sessions to us (our dial refused at start-up, as nobody
  listened yet) reach Established on our incoming connections; a peer may
  send its OPEN and KEEPALIVE in one segment, and a read handles only its
  first message, so that session can stay in OpenConfirm: the test then
  reports an expected failure, never a pass;
- peers that send capabilities get NOTIFICATION 2/4 (unsupported optional
  parameter) and we dial again at most once a second;
- a neighbour whose SYNs vanish (routed into a namespace that blackholes
  them) is dialled for minutes, and meanwhile the other sessions come up
  and both view servers answer within 200 ms.

Every wait is bounded. The daemon's log has no ERROR line in the good
cases.
"""

import json
import socket
import struct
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

    # The same picture over both servers, each with the peer's identifier.
    want = {FRR: (200, FRR_ID), BIRD: (300, BIRD_ID)}
    over_http = {x["ipv4_addr"]: x for x in lab.view(n.q, "/bgpv4/neigh")}
    over_cmd = our_neighs(d)
    for view in (over_http, over_cmd):
        assert {a: (x["as_id"], x["bgp_id"]) for a, x in view.items()} == want
        assert all(x["outgoing"] == {"conn_type": "Outgoing", "state": "Established"} for x in view.values())
    # The peers are passive: nothing came in.
    assert all(x["incoming"]["state"] == "Connect" for x in over_cmd.values())
    assert lab.view(n.q, "/bgpv4") == [{"local_id": US, "local_as_id": 100, "neigh_count": 2}]
    no_errors(d)


def test_incoming_sessions_from_frr_and_bird(lab):
    n = Lan(lab)
    # We start first: our own dial finds nobody listening and is not
    # repeated, so the sessions are the ones the peers open.
    d = lab.daemon(n.q, bgp_toml=bgp_toml(PEERS), log_filter=LOG_FILTER)
    assert wait_until(lambda: our_neighs(d), 10), d.log()[-3000:]  # the loop runs
    n.peers(bare=True, passive=False)
    # BIRD waits a few seconds before its first connect; an OPEN from each
    # is enough to go on.
    assert wait_until(lambda: {a: x["bgp_id"] for a, x in our_neighs(d).items()} == {FRR: FRR_ID, BIRD: BIRD_ID},
                      60), (our_neighs(d), d.log()[-3000:])
    # A peer may send its OPEN and KEEPALIVE in one segment: both count.
    assert wait_until(lambda: set(states(d, "incoming").values()) == {"Established"}, 10), \
        (our_neighs(d), d.log()[-3000:])
    view = our_neighs(d)
    assert {a: x["outgoing"]["state"] for a, x in view.items()} == {FRR: "Connect", BIRD: "Connect"}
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
    # The silent one first: dialled before the others.
    d = lab.daemon(n.q, bgp_toml=bgp_toml([(SILENT, 400)] + PEERS), log_filter=LOG_FILTER)
    t0 = time.monotonic()
    assert wait_until(lambda: states(d, "outgoing").get(FRR) == "Established" and
                      states(d, "outgoing").get(BIRD) == "Established", 20), d.log()[-3000:]
    assert time.monotonic() - t0 < 10

    def dialling():
        out = n.q.run("ss", "-Htn", "state", "syn-sent", "dst", SILENT, check=False).stdout
        return ":179" in out

    assert dialling()
    http_times, cmd_times = [], []
    for _ in range(10):
        data, took = get(n.q, "/bgpv4/neigh", timeout=5.0)
        assert data.startswith(b"HTTP/1.1 200 OK\r\n\r\n")
        http_times.append(took)
        t = time.monotonic()
        text = op_cmd(d, DETAIL, {"Bgp": {"Neighs": None}}, timeout=5.0)
        cmd_times.append(time.monotonic() - t)
        assert {x["ipv4_addr"] for x in json.loads(text)} == {SILENT, FRR, BIRD}
        time.sleep(0.1)
    assert dialling(), "the dial ended during the measurement"
    assert max(http_times) < 0.2, http_times
    assert max(cmd_times) < 0.2, cmd_times
    assert our_neighs(d)[SILENT]["outgoing"]["state"] == "Connect"
    no_errors(d)
