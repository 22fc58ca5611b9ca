"""Database exchanges that cannot finish, with FRR and BIRD on a true
point-to-point link: what we refuse, what we repeat, and that nothing
moves on meanwhile.

A peer whose interface MTU is larger than ours describes packets we could
not take in: each of its Database Description packets is dropped with a
WARN naming it, so we stay in ExStart and it gets no further than Exchange,
whichever of us is master; the capture shows our ExStart packet repeated
with our MTU. A peer whose LS Updates are lost on the way (the link's
forwarder drops them) leaves our requests unanswered: we sit in Loading,
our LS Request is repeated by its timer, asking the same LSAs each time,
with the "stalled" line in our debug log; once its updates get through
again, the next request is answered and we reach Full. The lab and the
packet decoders come from test_ospf_dd.py. Hello 1 s and dead 4 s; every
wait is bounded.
"""

import time

import pytest

from lab import lab, neigh_changes, neigh_states, state_rank  # noqa: F401 (fixture)
from nsutil import wait_until
from test_ospf_dd import FULL, I, LS_UPD, M, MS, MTU, RID_HIGH, RID_LOW, dds, ls_requests, pair, peer_state


# ---------------------------------------------------------------- MTU mismatch

# (peer, our role): as master we refuse the slave's answers, as slave the
# master's ExStart packets.
MTU_CASES = [("frr", "master"), ("frr", "slave"), ("bird", "master"), ("bird", "slave")]
OUR_MTU = 1400


@pytest.mark.parametrize("kind, role", MTU_CASES, ids=["%s-we-%s" % c for c in MTU_CASES])
def test_a_peer_with_a_larger_mtu_is_refused_and_nobody_gets_full(lab, kind, role):
    peer_rid = RID_LOW if role == "master" else RID_HIGH
    d, peer, cap, our_addr, peer_addr = pair(lab, kind, "ptp", peer_rid, our_mtu=OUR_MTU)

    # Every DD of the peer says 1500, more than we can take in: each is
    # dropped with a WARN naming the peer (the first may come before its
    # Hello has told us we are 2-Way; the refusal does not wait for that).
    warn = "Rx DbDesc RouterId(%s) invalid MTU OspfMtu(%d) > %d" % (peer_rid, MTU, OUR_MTU)
    assert wait_until(lambda: [l for l in d.lines() if l.startswith("[WARN") and warn in l]
                      and neigh_states(d.lines()).get(peer_rid) == "ExStart"
                      and state_rank(peer_state(lab, kind, peer)) >= state_rank("ExStart"), 15, step=0.25), \
        (peer_state(lab, kind, peer), d.log()[-4000:])
    # Held past two of the peer's retransmissions: we stay in ExStart, the
    # peer at most in Exchange (as slave it took our ExStart packet).
    for _ in range(20):
        ours, theirs = neigh_states(d.lines()).get(peer_rid), peer_state(lab, kind, peer)
        assert ours == "ExStart", neigh_changes(d.lines())
        assert state_rank("ExStart") <= state_rank(theirs) <= state_rank("Exchange"), theirs
        time.sleep(0.5)
    log = d.lines()
    assert sum(1 for l in log if warn in l) >= 2, log[-60:]
    assert not [c for c in neigh_changes(log) if c[3] in ("Exchange", "Loading", "Full")], neigh_changes(log)

    # On the wire: ours carry our MTU and never get past ExStart, repeated
    # with the same number since nobody answers them; the peer's carry its.
    packets = dds(cap)
    mine = [p for p in packets if p.src == our_addr]
    assert len(mine) >= 2 and len({p.seq for p in mine}) == 1, mine
    assert all(p.mtu == OUR_MTU and p.flags == I | M | MS and not p.lsas for p in mine), mine
    assert [l for l in log if "Tx DbDesc ExStart stalled at sequence number DdSeqNum(%d)" % mine[0].seq in l], log[-60:]
    theirs = [p for p in packets if p.src == peer_addr]
    assert theirs and all(p.mtu == MTU for p in theirs), theirs
    assert not ls_requests(cap, our_addr)
    assert d.wait_exit(timeout=0.1) is None, d.log()[-3000:]


# ---------------------------------------------------------------- LS Request retransmission

@pytest.mark.parametrize("kind, peer_rid", [("frr", RID_HIGH), ("bird", RID_LOW)], ids=["frr", "bird"])
def test_unanswered_requests_are_repeated_while_loading(lab, kind, peer_rid):
    d, peer, cap, our_addr, peer_addr = pair(lab, kind, "ptp", peer_rid, peer_drops=[LS_UPD])
    assert wait_until(lambda: neigh_states(d.lines()).get(peer_rid) == "Loading", 15, step=0.25), d.log()[-4000:]

    # The peer answers, but its LS Updates never reach us: the request
    # timer repeats the request, twice within 12 s.
    reqs = wait_until(lambda: len(ls_requests(cap, our_addr)) >= 3 and ls_requests(cap, our_addr), 14, step=0.25)
    assert reqs, (ls_requests(cap, our_addr), d.log()[-3000:])
    # Each repeats what the first asked, neither more nor less, and none
    # comes before the timer (5 s).
    assert all(r.keys == reqs[0].keys and r.checksum_ok for r in reqs), reqs
    assert all(b.ts - a.ts >= 4 for a, b in zip(reqs, reqs[1:])), [r.ts for r in reqs]
    stalled = "RouterId(%s) V4(%s) Tx LsReq Loading stalled, LS Request List has %d items" % (
        peer_rid, peer_addr, len(reqs[0].keys))
    assert sum(1 for l in d.lines() if stalled in l) >= 2, d.log()[-3000:]
    # And nothing else moves on our side: still Loading. (The peer got our
    # LSAs, so it may well be Full.)
    log = d.lines()
    assert neigh_states(log).get(peer_rid) == "Loading", neigh_changes(log)
    assert not [l for l in log if "SeqNumberMismatch" in l or l.startswith("[ERROR")], log[-60:]
    assert state_rank(peer_state(lab, kind, peer)) >= state_rank("Loading"), peer_state(lab, kind, peer)

    # Let the updates through: the next request (or the peer's own
    # retransmission) is answered, and both sides are Full.
    lab.links[0].drop_ospf(peer)
    assert wait_until(lambda: neigh_states(d.lines()).get(peer_rid) == "Full"
                      and state_rank(peer_state(lab, kind, peer)) == FULL, 12, step=0.25), \
        (peer_state(lab, kind, peer), d.log()[-3000:])
    news = [new for rid, _, _, new in neigh_changes(d.lines()) if rid == peer_rid]
    assert news[-2:] == ["Loading", "Full"], news
    assert d.wait_exit(timeout=0.1) is None, d.log()[-3000:]
