"""What a BGP peer does wrong, or any host does at will, against the
speaker: the connection it breaks ends and the session comes back, and what
it can repeat without end costs little log.

- a bad header in Established (injected by a scripted relay between us and
  FRR's bgpd) gets a NOTIFICATION, and we close the connection ourselves:
  the stream has lost its framing. FRR hears the NOTIFICATION and the
  session comes back on a new connection;
- the NOTIFICATIONs FRR sends when it shuts the session down (Cease 2,
  with a message) and when it is reset (Cease 4) are read as what they are,
  and the session comes back each time;
- a scripted peer that brings a session up and breaks it again and again,
  1,000 times with garbage and 1,000 times with a NOTIFICATION, finds
  each connection closed at once and makes us write under 100 KB of log
  (unlimited, the lines of a round are over 400 bytes: 1,000 rounds would
  write four times the bound);
- 1,000 connections from an address that is no neighbour's and 1,000 from
  a neighbour beside the one it holds are closed at once, under 100 KB of
  log, and no ERROR line;
- a peer that answers our OPEN with a NOTIFICATION, a KEEPALIVE or an
  UPDATE before its own OPEN, and keeps the connection open, finds it
  closed at once, not after the 30 s wait for an OPEN (the last two with
  a NOTIFICATION of a state-machine error), and the session starts over:
  on its next connection, and on our next dial, where FRR's bgpd then
  brings it up; a Cease without a reason (subcode 0) is read as a Cease;
- 16 neighbours that cannot be reached cost one line each, not one per
  dial, and none is left unnamed.

Every wait is bounded.
"""

import os
import re
import subprocess
import time

import pytest

from lab import Bgp, lab, require_peers  # noqa: F401 (fixture)
from nsutil import wait_until
from test_bgp import (FRR, FRR_ID, PEER_LIB, US, bgp_toml, listening_179, no_errors, notifications, said, script_in, states,
                      tcp_segments)

# The relay's address towards us (the neighbour we know), its own towards
# FRR, and FRR's there.
RELAY, RELAY_UP, FRR_BEHIND = "10.0.0.2", "10.0.1.1", "10.0.1.2"
STRANGER = "10.0.0.9"
LOG_LIMIT = 100 * 1024


def words(path):
    """The lines the script writing `path` said, as lists of words after
    the time stamp."""
    with open(path, encoding="utf-8") as f:
        return [line.split()[1:] for line in f if len(line.split()) >= 2]


def log_size(d):
    return os.path.getsize(d.log_path)


# ------------------------------------------------------------ against FRR

# Relays every connection accepted on `listen` to FRR at `upstream` (from
# `source`, the address FRR knows us by), FRR's messages whole. Once the
# file `trigger` exists it puts a bad header between two of FRR's messages,
# once. Says who closed each relayed connection first. When FRR closes
# first (it may, the moment our NOTIFICATION reaches it), our side is left
# open until we close it or 10 s have passed: so the first FIN on our link
# tells whether we closed ours, however the hosts' processes are scheduled.
RELAY_SCRIPT = PEER_LIB + r'''
import os, select
listen, upstream, source, trigger = sys.argv[1:5]
lst = socket.socket()
lst.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
lst.bind((listen, 179))
lst.listen(8)
say("LISTEN")
injected = False
while True:
    down, _ = lst.accept()
    up = socket.create_connection((upstream, 179), timeout=5, source_address=(source, 0))
    say("CONN")
    pending, closer = b"", None
    while closer is None:
        r, _, _ = select.select([down, up], [], [], 0.1)
        for s, other, name in ((down, up, "us"), (up, down, "peer")):
            if s not in r or closer:
                continue
            try:
                data = s.recv(65536)
            except OSError:
                data = b""
            if not data:
                closer = name
                break
            if s is down:
                up.sendall(data)
                continue
            pending += data
            while len(pending) >= 19:
                length = struct.unpack("!H", pending[16:18])[0]
                if length < 19 or len(pending) < length:
                    break
                down.sendall(pending[:length])
                pending = pending[length:]
        if closer is None and not injected and not pending and os.path.exists(trigger):
            down.sendall(b"\0" * 16 + struct.pack("!HB", 19, 4))
            injected = True
            say("INJECTED")
    if closer == "peer":
        down.settimeout(10)
        try:
            while down.recv(65536):
                pass
        except OSError:
            pass
    down.close()
    up.close()
    say("CLOSED", closer)
'''


def test_bad_header_in_established_ends_the_connection_and_the_session_comes_back(lab):
    require_peers("frr")
    q, m, f = lab.router("q"), lab.router("m"), lab.router("f")
    lab.lan("sw", [(q, "eth0", US + "/24"), (m, "eth0", RELAY + "/24")])
    lab.line(m, "eth1", RELAY_UP + "/30", f, "eth0", FRR_BEHIND + "/30")
    lab.frr(f, bgp=Bgp(200, FRR_ID, {RELAY_UP: 100}, bare=True, passive=True))
    assert wait_until(lambda: listening_179(f), 20), "FRR does not listen"
    trigger = os.path.join(lab.work, "inject")
    relay_log = os.path.join(lab.work, "relay.log")
    with open(relay_log, "w", encoding="utf-8") as out:
        relay = script_in(m, RELAY_SCRIPT, RELAY, FRR_BEHIND, RELAY_UP, trigger, out=out)
    try:
        assert wait_until(lambda: said(relay_log, "LISTEN"), 10), open(relay_log).read()
        d = lab.daemon(q, bgp_toml=bgp_toml([(RELAY, 200)]), log_filter="info")

        def both_up():
            return (states(d, "outgoing").get(RELAY) == "Established" and
                    lab.frr_bgp_peers(f).get(RELAY_UP) == "Established")

        assert wait_until(both_up, 20), (states(d, "outgoing"), lab.frr_bgp_peers(f), d.log()[-3000:])

        ours = lab.capture(q, "eth0", "tcp port 179")
        cap = lab.capture(m, "eth1", "tcp port 179")
        open(trigger, "w").close()
        assert wait_until(lambda: ["CLOSED", "us"] in words(relay_log) or ["CLOSED", "peer"] in words(relay_log),
                          10), open(relay_log).read()
        # We closed the connection, right after our NOTIFICATION: FRR did
        # not have to. Told by the first FIN on our link (the relay leaves
        # our side open until we close it).
        ours.stop()
        fins = [seg[0].src for seg in tcp_segments(ours.packets()) if seg[3] & 0x01]
        assert fins[:1] == [US], (fins, open(relay_log).read(), d.log()[-3000:])
        log = d.log()
        assert "Outgoing, failed to read BGP Header: Notify(ConnNotSync)" in log, log[-3000:]
        assert "Outgoing BGP neigh state change Established -> Idle" in log, log[-3000:]
        # FRR is told why: our NOTIFICATION went on to it. Seen in a capture
        # of the relay's link to FRR, not in FRR's view of its last reset,
        # which the session's return may already have overwritten.
        cap.stop()
        notes = [nt for seg in tcp_segments(cap.packets(), src=RELAY_UP, dst_port=179) for nt in notifications(seg[4])]
        assert (1, 1) in notes, notes

        # The session comes back on a new connection, at both ends.
        assert wait_until(lambda: [w for w in words(relay_log) if w == ["CONN"]] == [["CONN"]] * 2 and both_up(),
                          20), (open(relay_log).read(), states(d, "outgoing"), lab.frr_bgp_peers(f))
        no_errors(d)
    finally:
        relay.kill()
        relay.wait(timeout=10)


def test_notifications_from_frr_end_the_session_and_it_comes_back(lab):
    require_peers("frr")
    q, f = lab.router("q"), lab.router("f")
    lab.lan("sw", [(q, "eth0", US + "/24"), (f, "eth0", FRR + "/24")])
    lab.frr(f, bgp=Bgp(200, FRR_ID, {US: 100}, bare=True, passive=True))
    assert wait_until(lambda: listening_179(f), 20), "FRR does not listen"
    d = lab.daemon(q, bgp_toml=bgp_toml([(FRR, 200)]), log_filter="info")

    def up():
        return states(d, "outgoing").get(FRR) == "Established" and lab.frr_bgp_peers(f).get(US) == "Established"

    def frr_conf(*lines):
        f.run("vtysh", "--vty_socket", f.dir, "-c", "configure terminal", "-c", "router bgp 200",
              *[a for line in lines for a in ("-c", line)])

    assert wait_until(up, 20), (states(d, "outgoing"), d.log()[-3000:])
    # Shut down with a message, then let it come back: Cease 2.
    frr_conf("neighbor %s shutdown message going down for maintenance" % US)
    shutdown = "Recv BgpNotify { error_code: Cease, error_subcode: Cease(AdministrativeShutdown) }"
    assert wait_until(lambda: shutdown in d.log(), 10), d.log()[-3000:]
    shutdown_seen = time.monotonic()
    assert wait_until(lambda: states(d, "outgoing").get(FRR) != "Established", 10)
    frr_conf("no neighbor %s shutdown" % US)
    assert wait_until(up, 30), (states(d, "outgoing"), d.log()[-3000:])
    # The lines a peer can repeat are written at most once a second each;
    # the session may be back sooner than that, and the reset's lines must
    # not fall inside the shutdown's second.
    time.sleep(max(0.0, 1.2 - (time.monotonic() - shutdown_seen)))
    # A reset: Cease 4.
    lab.vtysh(f, "clear bgp %s" % US, as_json=False)
    reset = "Recv BgpNotify { error_code: Cease, error_subcode: Cease(AdministrativeReset) }"
    assert wait_until(lambda: reset in d.log(), 10), d.log()[-3000:]
    assert wait_until(up, 30), (states(d, "outgoing"), d.log()[-3000:])
    assert "failed to read BGP Notify Msg" not in d.log()
    assert d.log().count("Outgoing BGP neigh state change Established -> Idle") == 2, d.log()[-3000:]
    no_errors(d)


# ------------------------------------------------------------ what a peer repeats

# Brings a session up and breaks it, `n` times: each connection says its
# OPEN, KEEPALIVE and then `bad` in one segment, reads our OPEN, KEEPALIVE
# and `reply`, and waits for our end of the connection. A connection we
# keep ("KEPT") gets the rest of the rounds, one `bad` after the other. The
# last round comes a little more than a second after the others, so that
# our lines about it can tell how many were held back.
ROUNDS = PEER_LIB + r'''
import select
us, asn, ident, what, n = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], int(sys.argv[5])
bad, reply = {
    "garbage": (b"\0" * 16 + struct.pack("!HB", 19, 4), hdr(21, 3) + b"\x01\x01"),
    "notification": (hdr(21, 3) + b"\x06\x02", b""),
}[what]

def read_exactly(s, k):
    got = b""
    while len(got) < k:
        more = s.recv(k - len(got))
        if not more:
            break
        got += more
    return got

def ends(s, wait):
    r, _, _ = select.select([s], [], [], wait)
    try:
        return bool(r) and s.recv(1) == b""
    except ConnectionResetError:
        return True

rounds = conns = 0
t0 = time.monotonic()
while rounds < n:
    if rounds == n - 1:
        time.sleep(1.2)
    s = socket.create_connection((us, 179), timeout=10)
    conns += 1
    s.sendall(open_msg(asn, ident) + KEEPALIVE + bad)
    got = read_exactly(s, 48 + len(reply))
    assert got[18:19] == b"\x01" and got[29:48] == KEEPALIVE and got[48:] == reply, got
    rounds += 1
    if ends(s, 2.0):
        s.close()
        continue
    say("KEPT", rounds)
    while rounds < n:
        s.sendall(bad)
        if reply:
            assert read_exactly(s, len(reply)) == reply
        rounds += 1
    s.shutdown(socket.SHUT_WR)
    while s.recv(65536):
        pass
    s.close()
say("DONE", rounds, conns, "%.1f" % (time.monotonic() - t0))
'''


@pytest.mark.parametrize("what,n", [("garbage", 1000), ("notification", 1000)])
def test_a_peer_that_breaks_its_sessions_writes_little_log(lab, what, n):
    q, p = lab.router("q"), lab.router("p")
    lab.lan("sw", [(q, "eth0", US + "/24"), (p, "eth0", FRR + "/24")])
    d = lab.daemon(q, bgp_toml=bgp_toml([(FRR, 200)]), log_filter="info")
    assert wait_until(lambda: listening_179(q), 10), d.log()[-3000:]
    try:
        out = script_in(p, ROUNDS, US, 200, FRR_ID, what, n)
    except subprocess.CalledProcessError as e:
        raise AssertionError((e.stdout, d.log()[-3000:])) from e
    assert "KEPT" not in out, (out, d.log()[-3000:])
    done = out.split()
    assert done[1:4] == ["DONE", str(n), str(n)], out
    size = log_size(d)
    assert size < LOG_LIMIT, (size, out, d.log()[:3000])
    # An operator still sees what happens, and how often.
    log = d.log()
    assert ("failed to read BGP Header: Notify(ConnNotSync)" if what == "garbage"
            else "Cease(AdministrativeShutdown)") in log, log[-3000:]
    assert "similar lines suppressed)" in log, log[-3000:]
    no_errors(d)


# Holds a connection from `own` that says nothing, then makes `n`
# connections from `stranger` and `n` from `own`, each of which we close at
# once without a word.
REFUSED = PEER_LIB + r'''
us, own, stranger, n = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
held = socket.create_connection((us, 179), timeout=5, source_address=(own, 0))
assert len(held.recv(29)) > 0
for src in (stranger, own):
    for _ in range(n):
        s = socket.create_connection((us, 179), timeout=10, source_address=(src, 0))
        try:
            assert s.recv(1) == b""
        except ConnectionResetError:
            pass
        s.close()
    say("DONE", src, n)
'''


def test_refused_connections_write_little_log(lab):
    q, p = lab.router("q"), lab.router("p")
    lab.lan("sw", [(q, "eth0", US + "/24"), (p, "eth0", FRR + "/24")])
    p.run("ip", "addr", "add", STRANGER + "/24", "dev", "eth0")
    d = lab.daemon(q, bgp_toml=bgp_toml([(FRR, 200)]), log_filter="info")
    assert wait_until(lambda: listening_179(q), 10), d.log()[-3000:]
    out = script_in(p, REFUSED, US, FRR, STRANGER, 1000)
    assert "DONE %s 1000" % STRANGER in out and "DONE %s 1000" % FRR in out, out
    size = log_size(d)
    assert size < LOG_LIMIT, (size, d.log()[:3000])
    log = d.log()
    assert 1 <= log.count("Unknown neigh %s: connection closed" % STRANGER) <= 2, log[-3000:]
    assert 1 <= log.count("but we already have sock") <= 2, log[-3000:]
    no_errors(d)


# ------------------------------------------------------------ before Established

# Ends of a connection seen from the peer: after `msg` is sent, waits at
# most 10 s for our end of the connection (a third of the 30 s a connection
# may wait for the peer's OPEN) and says "CLOSED" with the time it took (or
# "OPEN") and the (code, subcode) of each NOTIFICATION we sent before it.
PEER_END = r"""
import select

MSGS = {
    "notification": hdr(21, 3) + b"\x06\x05",
    "cease0": hdr(21, 3) + b"\x06\x00",
    "keepalive": KEEPALIVE,
    "update": hdr(23, 2) + b"\0\0\0\0",
}

def read_exactly(s, k):
    got = b""
    while len(got) < k:
        more = s.recv(k - len(got))
        if not more:
            break
        got += more
    return got

def notes(data):
    out, i = [], 0
    while i + 21 <= len(data):
        length = struct.unpack("!H", data[i + 16:i + 18])[0]
        if data[i + 18] == 3:
            out.append("%d/%d" % (data[i + 19], data[i + 20]))
        i += max(length, 19)
    return out

def send_and_watch(s, msg, wait=10.0):
    t = time.monotonic()
    s.sendall(msg)
    rest, took = b"", None
    while took is None and time.monotonic() < t + wait:
        r, _, _ = select.select([s], [], [], t + wait - time.monotonic())
        if not r:
            break
        try:
            data = s.recv(65536)
        except ConnectionResetError:
            data = b""
        if not data:
            took = time.monotonic() - t
        rest += data
    if took is None:
        say("OPEN", ",".join(notes(rest)) or "-")
    else:
        say("CLOSED", "%.3f" % took, ",".join(notes(rest)) or "-")
"""

# Dials us from the neighbour's address, reads our OPEN, brings the session
# to Established first when `state` says so, sends `what` and watches the
# connection; then, as the session starts over, dials again with its OPEN
# and KEEPALIVE and says "UP" when ours come back.
DIAL_AND_END = PEER_LIB + PEER_END + r"""
us, asn, ident, state, what = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
s = socket.create_connection((us, 179), timeout=5)
assert read_exactly(s, 29)[18:19] == b"\x01"
if state == "Established":
    s.sendall(open_msg(asn, ident) + KEEPALIVE)
    assert read_exactly(s, 19) == KEEPALIVE
send_and_watch(s, MSGS[what])
s.close()
for _ in range(20):
    again = session(us, asn, ident)
    if again is not None:
        say("UP")
        break
    time.sleep(0.5)
"""


def closed_after(out):
    """(seconds until our end of the connection, our NOTIFICATIONs) from a
    PEER_END line; fails when the connection stayed open for the script's
    whole wait."""
    w = out.split()
    assert w[1] == "CLOSED", out
    return float(w[2]), w[3]


@pytest.mark.parametrize("state,what,reply,line", [
    ("OpenSent", "notification", "-",
     "Recv BgpNotify { error_code: Cease, error_subcode: Cease(ConnectionRejected) }"),
    ("OpenSent", "cease0", "-", "Recv BgpNotify { error_code: Cease, error_subcode: Unspecified }"),
    ("OpenSent", "keepalive", "5/1", "Incoming Unexpected RxMsgKeepAliveMsg when state is OpenSent: FSM error"),
    ("OpenSent", "update", "5/1", "Incoming Unexpected RxMsgUpdateMsg when state is OpenSent: FSM error"),
    ("Established", "cease0", "-", "Recv BgpNotify { error_code: Cease, error_subcode: Unspecified }"),
], ids=["OpenSent-notification", "OpenSent-cease0", "OpenSent-keepalive", "OpenSent-update", "Established-cease0"])
def test_a_peer_that_ends_its_connection_has_it_closed_at_once(lab, state, what, reply, line):
    q, p = lab.router("q"), lab.router("p")
    lab.lan("sw", [(q, "eth0", US + "/24"), (p, "eth0", FRR + "/24")])
    d = lab.daemon(q, bgp_toml=bgp_toml([(FRR, 200)]), log_filter="info")
    assert wait_until(lambda: listening_179(q), 10), d.log()[-3000:]
    out = script_in(p, DIAL_AND_END, US, 200, FRR_ID, state, what)
    took, notes = closed_after(out)
    print("closed %.3f s after the peer's %s" % (took, what))
    assert notes == reply, (out, d.log()[-3000:])
    assert " UP" in out, (out, d.log()[-3000:])
    log = d.log()
    assert line in log, log[-3000:]
    assert "failed to read BGP Notify Msg" not in log, log[-3000:]
    no_errors(d)


# Listens on the neighbour's port 179 for our dial, answers its first
# connection with `what` before any OPEN, watches it, and stops listening.
LISTEN_AND_END = PEER_LIB + PEER_END + r"""
addr, what = sys.argv[1], sys.argv[2]
lst = socket.socket()
lst.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
lst.bind((addr, 179))
lst.listen(1)
lst.settimeout(20)
s, _ = lst.accept()
lst.close()
send_and_watch(s, MSGS[what])
s.close()
"""


@pytest.mark.parametrize("what,reply", [("notification", "-"), ("keepalive", "5/1")])
def test_our_dial_ended_before_established_starts_over_and_frr_brings_it_up(lab, what, reply):
    require_peers("frr")
    q, f = lab.router("q"), lab.router("f")
    lab.lan("sw", [(q, "eth0", US + "/24"), (f, "eth0", FRR + "/24")])
    d = lab.daemon(q, bgp_toml=bgp_toml([(FRR, 200)]), log_filter="info")
    try:
        out = script_in(f, LISTEN_AND_END, FRR, what)
    except subprocess.CalledProcessError as e:
        raise AssertionError((e.stdout, d.log()[-3000:])) from e
    took, notes = closed_after(out)
    print("closed %.3f s after the peer's %s" % (took, what))
    # Our OPEN went out first: our dial speaks after the peer's first data.
    assert notes == reply, (out, d.log()[-3000:])
    # The real peer now: our next dials reach it.
    lab.frr(f, bgp=Bgp(200, FRR_ID, {US: 100}, bare=True, passive=True))
    assert wait_until(lambda: states(d, "outgoing").get(FRR) == "Established" and
                      lab.frr_bgp_peers(f).get(US) == "Established", 40), (states(d, "outgoing"), d.log()[-3000:])
    no_errors(d)


# ------------------------------------------------------------ neighbours out of reach

# A few: a limit shared by all neighbours would name one of them, and a
# line per dial shows with any one neighbour dialled four times.
UNREACHABLE = 16


def test_unreachable_neighbours_cost_a_line_each_not_one_per_dial(lab):
    """With no route to any of them, every dial fails at once (network
    unreachable), and they are dialled again 1, 3, 7, ... s after the
    start: each neighbour is named once, and no line names one again."""
    q = lab.router("q")
    peers = ["10.64.%d.%d" % (i // 250, 1 + i % 250) for i in range(UNREACHABLE)]
    toml = "\n".join(['local_id = "%s"' % US, "local_as_id = 100", "", "[[as]]", "as_id = 200"] +
                     ["[[as.neighbor]]\nip = \"%s\"" % a for a in peers]) + "\n"
    d = lab.daemon(q, bgp_toml=toml, log_filter="info")

    def warned():
        return {a for l in d.lines() if "Initiate Outgoing failed to TCP connect to " in l
                for a in re.findall(r"10\.64\.\d+\.\d+", l)}

    def lines_naming():
        """{neighbour: how many log lines name it}."""
        counts = {}
        for l in d.lines():
            for a in set(re.findall(r"10\.64\.\d+\.\d+", l)):
                counts[a] = counts.get(a, 0) + 1
        return counts

    assert wait_until(lambda: warned() == set(peers), 60, step=0.5), (len(warned()), d.log()[-3000:])
    t_all = time.monotonic()
    # Three more dials each (1, 3 and 7 s after the first) come and go.
    time.sleep(max(0.0, t_all + 8 - time.monotonic()))
    counts = lines_naming()
    assert set(counts) == set(peers), sorted(set(counts) ^ set(peers))
    assert max(counts.values()) == 1, (sorted(counts.items(), key=lambda kv: -kv[1])[:5], d.log()[-3000:])
    print("log after %d unreachable neighbours for 8 s: %d bytes" % (UNREACHABLE, log_size(d)))
