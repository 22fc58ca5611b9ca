"""The database description exchange with FRR and BIRD, on a LAN and on a
true point-to-point link, with us as master and as slave.

Each case builds a pair: our router and one peer, whose router id is lower
(we are master) or higher (we are slave) than ours. The exchange is read
three ways: our debug log (the neighbour passes ExStart -> Exchange ->
Loading -> Full once, Loading skipped when every request was answered
during the exchange, with no sequence number mismatch), the peer's own neighbour
list, and a capture of the OSPF packets on our interface, where the
Database Description packets of both sides are decoded and held to the
lock-step rules: ExStart packets with I|M|MS and no body, the slave's first
answer echoing the master's number, each further master packet one higher
and echoed, the last ones with M clear; our packets describe our own LSAs;
and our LS Requests, which start during the exchange (RFC 2328 10.9) once
the peer has described something, ask for exactly what the peer
described. The requests are answered on both sides, so both
reach Full. The decoders and the pair here serve test_ospf_dd_stall.py and
test_ospf_flood.py as well. Hello 1 s and dead 4 s; every wait is bounded.
"""

import collections
import ipaddress
import struct

import pytest

from lab import Intf, Ospf, lab, neigh_changes, neigh_states, require_peers, state_rank  # noqa: F401
from nsutil import wait_until
from test_ospf_intf import ospf_checksum_ok

RID_OURS, RID_LOW, RID_HIGH = "10.255.0.5", "10.255.0.2", "10.255.0.9"
OSPF_LOG = "info,quarnrtd::ospf=debug"
ALL_SPF_ROUTERS = "224.0.0.5"
MTU = 1500

OSPF_HDR_LEN, DD_HDR_LEN, LSA_HDR_LEN, LS_REQ_LEN = 24, 8, 20, 12
DD, LS_REQ, LS_UPD = 2, 3, 4  # OSPF packet types
I, M, MS = 0x04, 0x02, 0x01  # DD flags
ROUTER_LSA = 1
TRANSIT_LINK = 2  # a Router-LSA link type
LOADING, FULL = state_rank("Loading"), state_rank("Full")

LsaKey = collections.namedtuple("LsaKey", "type id adv")
Dd = collections.namedtuple("Dd", "src dst ts router_id mtu options flags seq lsas checksum_ok")
LsReq = collections.namedtuple("LsReq", "src dst ts router_id keys checksum_ok")


# ---------------------------------------------------------------- decoding

def _ip(b):
    return str(ipaddress.IPv4Address(b))


def _ospf(capture, kind):
    """(IPv4 packet, OSPF packet cut to its own length) of type `kind`. A
    length that does not fit what was received is a fault of the sender."""
    for p in capture.packets():
        if p.proto != 89 or len(p.payload) < OSPF_HDR_LEN or p.payload[1] != kind:
            continue
        length = struct.unpack("!H", p.payload[2:4])[0]
        assert OSPF_HDR_LEN <= length <= len(p.payload), \
            "type %d from %s: OSPF length %d, %d bytes received" % (kind, p.src, length, len(p.payload))
        yield p, p.payload[:length]


def dds(capture):
    """The Database Description packets in `capture`, decoded, in order."""
    out = []
    for p, pkt in _ospf(capture, DD):
        body = pkt[OSPF_HDR_LEN:]
        assert len(body) >= DD_HDR_LEN and (len(body) - DD_HDR_LEN) % LSA_HDR_LEN == 0, \
            "DD from %s with a body of %d bytes" % (p.src, len(body))
        mtu, options, flags, seq = struct.unpack("!HBBI", body[:DD_HDR_LEN])
        lsas = [LsaKey(body[o + 3], _ip(body[o + 4:o + 8]), _ip(body[o + 8:o + 12]))
                for o in range(DD_HDR_LEN, len(body), LSA_HDR_LEN)]
        out.append(Dd(p.src, p.dst, p.ts, _ip(pkt[4:8]), mtu, options, flags, seq, lsas, ospf_checksum_ok(pkt)))
    return out


def ls_requests(capture, src=None):
    """The LS Request packets in `capture` (those from `src` only, when
    given), each with its list of requested LSA keys."""
    out = []
    for p, pkt in _ospf(capture, LS_REQ):
        if src and p.src != src:
            continue
        body = pkt[OSPF_HDR_LEN:]
        assert len(body) % LS_REQ_LEN == 0, "LS Request from %s with a body of %d bytes" % (p.src, len(body))
        keys = [LsaKey(struct.unpack("!I", body[o:o + 4])[0], _ip(body[o + 4:o + 8]), _ip(body[o + 8:o + 12]))
                for o in range(0, len(body), LS_REQ_LEN)]
        out.append(LsReq(p.src, p.dst, p.ts, _ip(pkt[4:8]), keys, ospf_checksum_ok(pkt)))
    return out


LsaHdr = collections.namedtuple("LsaHdr", "type id adv seq checksum age")
LsUpd = collections.namedtuple("LsUpd", "src dst ts router_id lsas checksum_ok")


def ls_updates(capture, router_id=None):
    """The LS Update packets in `capture` (those of `router_id` only, when
    given), each with the headers of the LSAs it carries."""
    return ls_updates_of(_ospf(capture, LS_UPD), router_id)


def ls_updates_of(packets, router_id=None):
    """`ls_updates` of (IPv4 packet, LS Update) pairs."""
    out = []
    for p, pkt in packets:
        if router_id and _ip(pkt[4:8]) != router_id:
            continue
        body = pkt[OSPF_HDR_LEN:]
        assert len(body) >= 4, "LS Update from %s with a body of %d bytes" % (p.src, len(body))
        lsas, off = [], 4
        for _ in range(struct.unpack("!I", body[:4])[0]):
            assert off + LSA_HDR_LEN <= len(body), ("LS Update from %s: LSA header past the end" % p.src, lsas)
            age, _, kind = struct.unpack("!HBB", body[off:off + 4])
            seq, checksum, length = struct.unpack("!IHH", body[off + 12:off + 20])
            assert LSA_HDR_LEN <= length <= len(body) - off, ("LS Update from %s: LSA length %d" % (p.src, length))
            lsas.append(LsaHdr(kind, _ip(body[off + 4:off + 8]), _ip(body[off + 8:off + 12]), seq, checksum, age))
            off += length
        out.append(LsUpd(p.src, p.dst, p.ts, _ip(pkt[4:8]), lsas, ospf_checksum_ok(pkt)))
    return out


SentLsa = collections.namedtuple("SentLsa", "src dst ts hdr body")


def ls_update_lsas(capture):
    """Every LSA the LS Updates in `capture` carry, in order, each with its
    packet's addresses and time, its header and the bytes after it."""
    out = []
    for p, pkt in _ospf(capture, LS_UPD):
        body, hdrs = pkt[OSPF_HDR_LEN:], ls_updates_of([(p, pkt)])[0].lsas
        off = 4
        for h in hdrs:
            length = struct.unpack("!H", body[off + 18:off + 20])[0]
            out.append(SentLsa(p.src, p.dst, p.ts, h, body[off + LSA_HDR_LEN:off + length]))
            off += length
    return out


def network_lsa_routers(body):
    """The attached routers of a Network-LSA's body (after its mask)."""
    return [_ip(body[o:o + 4]) for o in range(4, len(body) - 3, 4)]


def router_lsa_transit_ids(body):
    """The Link IDs (DR addresses) of a Router-LSA's transit links; links
    with TOS metrics are not expected."""
    return [_ip(body[o:o + 4]) for o in range(4, len(body) - 11, 12) if body[o + 8] == TRANSIT_LINK]


def exchange_end(capture, a, b, since):
    """When the database exchange between addresses `a` and `b` that ran
    after `since` (capture clock) was over on the wire, both ways: its last
    Database Description packet, or later the LS Update that completed the
    answer to a request (each key it lists carried by the other side
    since). A request never answered makes it inf; None: no exchange."""
    ends = [d.ts for d in dds(capture) if d.ts >= since and {d.src, d.dst} == {a, b}]
    lsas = [l for l in ls_update_lsas(capture) if l.ts >= since]
    for asker, other in ((a, b), (b, a)):
        for r in ls_requests(capture, asker):
            if r.ts < since or r.dst not in (other, "224.0.0.5", "224.0.0.6"):
                continue
            wanted, answered = set(r.keys), float("inf")
            for l in lsas:
                if l.src == other and l.ts >= r.ts:
                    wanted.discard((l.hdr.type, l.hdr.id, l.hdr.adv))
                    if not wanted:
                        answered = l.ts
                        break
            ends.append(answered)
    return max(ends) if ends else None


def exchange_packets(packets):
    """The packets past ExStart (I clear) in order, a packet that repeats
    its sender's previous one (a retransmission) left out."""
    out, last = [], {}
    for d in packets:
        if d.flags & I:
            continue
        if last.get(d.src) == (d.seq, d.flags, d.lsas):
            continue
        last[d.src] = (d.seq, d.flags, d.lsas)
        out.append(d)
    return out


def check_lock_step(packets, master, slave, ours):
    """Holds the DDs between `master` and `slave` (addresses; `ours` is one
    of them) to the rules of the exchange; returns its packets past
    ExStart."""
    # ExStart: the initial flags and nothing described. We send one on
    # entering ExStart, and the master's carries the number of the
    # exchange; a peer that hears the master first may answer at once.
    for who in {master, ours}:
        assert [d for d in packets if d.src == who and d.flags & I], ("no ExStart packet from %s" % who, packets)
    start = [d for d in packets if d.flags & I]
    assert all(d.flags == I | M | MS and not d.lsas for d in start), start
    ex = exchange_packets(packets)
    assert ex, packets
    # Negotiated once: nobody went back to ExStart after the first answer.
    first = packets.index(ex[0])
    assert all(not d.flags & I for d in packets[first:]), packets[first:]
    # The master keeps one number through ExStart, and the slave's first
    # answer carries it, without I or MS.
    seqs = {d.seq for d in packets if d.src == master and d.flags & I}
    assert len(seqs) == 1, packets
    s = seqs.pop()
    assert (ex[0].src, ex[0].seq) == (slave, s) and not ex[0].flags & (I | MS), ex[0]
    # Lock step: master S+1, echoed; S+2, echoed; ... the master's first
    # Exchange packet is its ExStart number + 1.
    n = sum(1 for d in ex if d.src == master)
    want = [(slave, s)] + [x for k in range(1, n + 1) for x in ((master, (s + k) % 2**32), (slave, (s + k) % 2**32))]
    assert [(d.src, d.seq) for d in ex] == want, [(d.src, d.seq, d.flags) for d in ex]
    assert all(d.flags & (I | MS) == MS for d in ex if d.src == master), ex
    assert all(d.flags & (I | MS) == 0 for d in ex if d.src == slave), ex
    # It goes on while either side has more (the master's ExStart packet
    # counts as M set) and ends with both M bits clear.
    m_flags = [I | M | MS] + [d.flags for d in ex if d.src == master]
    s_flags = [d.flags for d in ex if d.src == slave]
    assert all(mf & M or sf & M for mf, sf in zip(m_flags[:-1], s_flags[:-1])), list(zip(m_flags, s_flags))
    assert not m_flags[-1] & M and not s_flags[-1] & M, list(zip(m_flags, s_flags))
    return ex


# ---------------------------------------------------------------- the lab

def pair(lab, kind, topo, peer_rid, our_mtu=None, peer_drops=()):
    """Our router and one `kind` peer with router id `peer_rid`, on a LAN
    ("lan") or a point-to-point tun link ("ptp"); `our_mtu` is set on our
    end before the daemon starts; on a point-to-point link the peer's OSPF
    packets of the types in `peer_drops` are lost (see TunLink.drop_ospf).
    Returns (daemon, peer router, capture on our interface, our address,
    the peer's address)."""
    require_peers(kind, "tcpdump")
    ours, peer = lab.router("ours"), lab.router("peer")
    if topo == "lan":
        lab.lan("lan", [(ours, "lan0", "10.0.0.1/24"), (peer, "lan0", "10.0.0.2/24")])
        intf, network, our_addr, peer_addr = "lan0", None, "10.0.0.1", "10.0.0.2"
    else:
        link = lab.ptp(ours, "tun0", "10.0.12.1/32", peer, "tun0", "10.0.12.2/32")
        if peer_drops:
            link.drop_ospf(peer, peer_drops)
        intf, network, our_addr, peer_addr = "tun0", "ptp", "10.0.12.1", "10.0.12.2"
    if our_mtu:
        ours.run("ip", "link", "set", intf, "mtu", str(our_mtu))
    cap = lab.capture(ours, intf, "ip proto 89")
    d = lab.daemon(ours, Ospf(RID_OURS, [Intf(intf)]), log_filter=OSPF_LOG)
    (lab.frr if kind == "frr" else lab.bird)(peer, ospf=Ospf(peer_rid, [Intf(intf, network=network)]))
    return d, peer, cap, our_addr, peer_addr


def peer_state(lab, kind, r, rid=RID_OURS):
    return (lab.frr_neighbors(r) if kind == "frr" else lab.bird_neighbors(r)).get(rid)


# ---------------------------------------------------------------- cases

# (peer, link, our role): we are master when our router id is the higher.
CASES = [("frr", "lan", "master"), ("frr", "lan", "slave"), ("frr", "ptp", "slave"),
         ("bird", "lan", "master"), ("bird", "lan", "slave"), ("bird", "ptp", "master")]


@pytest.mark.parametrize("kind, topo, role", CASES, ids=["%s-%s-we-%s" % c for c in CASES])
def test_exchange_runs_in_lock_step_and_ends_in_full(lab, kind, topo, role):
    peer_rid = RID_LOW if role == "master" else RID_HIGH
    d, peer, cap, our_addr, peer_addr = pair(lab, kind, topo, peer_rid)

    # A LAN waits out the Wait timer first, and an ExStart packet sent while
    # the peer was still 2-Way is only repeated 5 s later.
    assert wait_until(lambda: neigh_states(d.lines()).get(peer_rid) == "Full", 25, step=0.25), d.log()[-4000:]
    assert wait_until(lambda: state_rank(peer_state(lab, kind, peer)) == FULL, 10, step=0.25), \
        peer_state(lab, kind, peer)
    # We sent an LS Request (the peer's Router-LSA is new to us, so there is
    # always one).
    assert wait_until(lambda: ls_requests(cap, our_addr), 5, step=0.1), dds(cap)

    log = d.lines()
    news = [new for rid, _, _, new in neigh_changes(log) if rid == peer_rid]
    assert "ExStart" in news, news
    at = news.index("ExStart")
    assert news[at:] in (["ExStart", "Exchange", "Loading", "Full"], ["ExStart", "Exchange", "Full"]) and \
        set(news[:at]) <= {"Init", "TwoWay"}, news
    said = {"master": "Rx DbDesc become master of RouterId(%s)" % peer_rid,
            "slave": "Rx DbDesc we become slave to RouterId(%s)" % peer_rid}
    assert [l for l in log if said[role] in l], log[-60:]
    assert not [l for l in log if said["slave" if role == "master" else "master"] in l]
    bad = [l for l in log if "SeqNumberMismatch" in l or "invalid MTU" in l or l.startswith("[ERROR")]
    assert not bad, bad

    packets = dds(cap)
    master, slave = (our_addr, peer_addr) if role == "master" else (peer_addr, our_addr)
    ex = check_lock_step(packets, master, slave, our_addr)
    # Ours: well formed, to the neighbour (AllSPFRouters on a point-to-point
    # link), our interface MTU and options E only.
    to = ALL_SPF_ROUTERS if topo == "ptp" else peer_addr
    mine = [p for p in packets if p.src == our_addr]
    assert all((p.dst, p.router_id, p.mtu, p.options) == (to, RID_OURS, MTU, 0x02) and p.checksum_ok
               for p in mine), mine
    # We describe our own LSAs, each once, our Router-LSA among them; there
    # is nothing else in our database yet.
    described = [k for p in ex if p.src == our_addr for k in p.lsas]
    assert LsaKey(ROUTER_LSA, RID_OURS, RID_OURS) in described, described
    assert len(set(described)) == len(described) and all(k.adv == RID_OURS for k in described), described

    # The requests go out once the peer has described something (during
    # the exchange, RFC 2328 10.9) and ask for just what it described: all
    # of it is new to us.
    reqs = ls_requests(cap, our_addr)
    first = reqs[0]
    described_at = min(p.ts for p in ex if p.src == peer_addr and p.lsas)
    assert first.ts >= described_at, (first, described_at)
    assert all((r.dst, r.router_id) == (to, RID_OURS) and r.checksum_ok for r in reqs), reqs
    theirs = [k for p in ex if p.src == peer_addr for k in p.lsas]
    assert LsaKey(ROUTER_LSA, peer_rid, peer_rid) in theirs, theirs
    assert {k for r in reqs for k in r.keys} == set(theirs), (reqs, theirs)

    # Both sides stay Full.
    assert neigh_states(d.lines()).get(peer_rid) == "Full", neigh_changes(d.lines())
    assert state_rank(peer_state(lab, kind, peer)) == FULL, peer_state(lab, kind, peer)
    assert d.wait_exit(timeout=0.1) is None, d.log()[-3000:]

