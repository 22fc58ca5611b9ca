"""OSPF neighbours with FRR and BIRD: who becomes one, who is refused, and
what happens to them when our interface goes down.

Each test builds its own lab: our router and FRR and/or BIRD on a LAN, or
on true point-to-point tun links. Our side is read from the daemon's debug
log (neighbour creation, state changes, removal, the WARN line that names
why a Hello was refused); the peers' side from `show ip ospf neighbor json`
and `show ospf neighbors`. An adjacency with us reaches Full on both
sides. Hello 1 s and dead 4 s everywhere, except where a mismatch is the
point; every wait is bounded.
"""

import re

import pytest

from lab import (Intf, Ospf, lab, multicast_groups, neigh_changes, neigh_states, require_peers,  # noqa: F401
                 state_rank)
from nsutil import wait_until
from test_ospf_intf import hellos

RID_OURS, RID_FRR, RID_BIRD = "10.255.0.1", "10.255.0.2", "10.255.0.3"
OSPF_LOG = "info,quarnrtd::ospf=debug"
TWO_WAY = state_rank("2-Way")
FULL = state_rank("Full")


def adjacent(state):
    """A peer's state for a finished adjacency with us: Full."""
    return state_rank(state) == FULL


def peer_state(lab, kind, r, rid):
    """The state in which the peer `r` lists `rid`, or None."""
    return (lab.frr_neighbors(r) if kind == "frr" else lab.bird_neighbors(r)).get(rid)


def start_peer(lab, kind, r, ospf):
    (lab.frr if kind == "frr" else lab.bird)(r, ospf=ospf)


def count_lines(d, pattern):
    rx = re.compile(pattern)
    return sum(1 for l in d.lines() if rx.search(l))


# ---------------------------------------------------------------- refusals

# (peer, the peer's interface settings, its address, the field our WARN names)
MISMATCHES = [
    ("frr", dict(hello=2), "10.0.0.2/24", "Hello interval mismatch"),
    ("frr", dict(dead=5), "10.0.0.2/24", "Dead interval mismatch"),
    # Same network address, both router addresses inside both prefixes.
    ("frr", dict(), "10.0.0.2/25", "mask mismatch"),
    ("frr", dict(area="0.0.0.1"), "10.0.0.2/24", "Area mismatch"),
    ("bird", dict(hello=2), "10.0.0.2/24", "Hello interval mismatch"),
    ("bird", dict(), "10.0.0.2/25", "mask mismatch"),
]


@pytest.mark.parametrize("kind, settings, addr, field", MISMATCHES,
                         ids=["%s-%s" % (k, f.split()[0].lower()) for k, _, _, f in MISMATCHES])
def test_hello_mismatch_forms_no_neighbour_on_either_side(lab, kind, settings, addr, field):
    require_peers(kind)
    ours, peer = lab.router("ours"), lab.router("peer")
    lab.lan("lan", [(ours, "lan0", "10.0.0.1/24"), (peer, "lan0", addr)])
    d = lab.daemon(ours, Ospf(RID_OURS, [Intf("lan0")]), log_filter=OSPF_LOG)
    start_peer(lab, kind, peer, Ospf(RID_FRR, [Intf("lan0", **settings)]))

    # Each Hello of the peer is refused with a WARN naming the field; three
    # of them (a few seconds of both sides hearing each other) is the bar.
    warn = r"WARN .*Rx OSPF Header sanity failed: .*%s.*RouterId\(%s\)" % (field, re.escape(RID_FRR))
    assert wait_until(lambda: count_lines(d, warn) >= 3, 15, step=0.25), d.log()[-3000:]
    assert not [l for l in d.lines() if "Neigh New" in l or "neigh state change" in l], d.log()[-3000:]
    # The peer refuses our Hellos by its own rules: it never sees itself
    # listed, so it never gets to 2-Way.
    got = peer_state(lab, kind, peer, RID_OURS)
    assert state_rank(got) < TWO_WAY, (got, lab.birdc(peer, "show ospf neighbors") if kind == "bird" else
                                       lab.frr_neighbors(peer))
    assert d.wait_exit(timeout=0.1) is None, d.log()[-3000:]


def test_peers_with_our_router_id_are_refused(lab):
    require_peers("frr", "bird", "tcpdump")
    ours, frr, bird = lab.router("ours"), lab.router("frr"), lab.router("bird")
    lab.lan("lan", [(ours, "lan0", "10.0.0.1/24"), (frr, "lan0", "10.0.0.2/24"), (bird, "lan0", "10.0.0.3/24")])
    cap = lab.capture(ours, "lan0", "ip proto 89")
    d = lab.daemon(ours, Ospf(RID_OURS, [Intf("lan0")]), log_filter=OSPF_LOG)
    lab.frr(frr, ospf=Ospf(RID_OURS, [Intf("lan0")]))
    lab.bird(bird, ospf=Ospf(RID_OURS, [Intf("lan0")]))

    def refused(src):
        return count_lines(d, r"WARN .*Duplicate RouterId\(10\.255\.0\.1\) on subnet, Source %s\b" % re.escape(src))
    # Receive warnings are limited per interface and kind (a line a second),
    # so the two peers' refusals share one stream of lines: whichever Hello
    # comes first after the limit lifts is named.
    assert wait_until(lambda: refused("10.0.0.2") + refused("10.0.0.3") >= 3, 15, step=0.25), d.log()[-3000:]
    assert {h.src for h in hellos(cap, RID_OURS)} >= {"10.0.0.2", "10.0.0.3"}, hellos(cap, RID_OURS)
    assert not [l for l in d.lines() if "Neigh New" in l or "neigh state change" in l], d.log()[-3000:]
    ours_hellos = hellos(cap, RID_OURS)
    assert ours_hellos and all(h.neighbors == [] for h in ours_hellos if h.src == "10.0.0.1"), ours_hellos
    # FRR and BIRD refuse our Hellos (and each other's) for the same reason.
    for kind, r in (("frr", frr), ("bird", bird)):
        got = peer_state(lab, kind, r, RID_OURS)
        assert state_rank(got) < TWO_WAY, (kind, got)


# ---------------------------------------------------------------- interface down

def test_interface_down_kills_neighbours_and_up_brings_them_back(lab):
    require_peers("frr", "bird")
    ours, frr, bird = lab.router("ours"), lab.router("frr"), lab.router("bird")
    lab.lan("lan", [(ours, "lan0", "10.0.0.1/24"), (frr, "lan0", "10.0.0.2/24"), (bird, "lan0", "10.0.0.3/24")])
    d = lab.daemon(ours, Ospf(RID_OURS, [Intf("lan0")]), log_filter=OSPF_LOG)
    lab.frr(frr, ospf=Ospf(RID_FRR, [Intf("lan0")]))
    lab.bird(bird, ospf=Ospf(RID_BIRD, [Intf("lan0")]))
    peers = {RID_FRR: "10.0.0.2", RID_BIRD: "10.0.0.3"}

    # All at priority 1: BIRD (highest router id) DR, FRR BDR, both
    # adjacent to us and Full.
    both_full = {RID_FRR: "Full", RID_BIRD: "Full"}
    assert wait_until(lambda: neigh_states(d.lines()) == both_full, 20, step=0.25), d.log()[-3000:]
    mark = len(d.lines())

    ours.run("ip", "link", "set", "lan0", "down")

    def gone():
        after = d.lines()[mark:]
        return (all(any(re.search(r"\] RouterId\(%s\) V4\(%s\) neigh state change \w+ -> Down$"
                                  % (re.escape(rid), re.escape(ip)), l) for l in after) and
                    any(re.search(r"\] RouterId\(%s\) V4\(%s\) Removed from IntfId\(\d+\) 10\.0\.0\.1/24$"
                                  % (re.escape(rid), re.escape(ip)), l) for l in after)
                    for rid, ip in peers.items())
                and any(re.search(r"10\.0\.0\.1/24 state change \w+ -> Down$", l) for l in after))
    assert wait_until(gone, 10, step=0.1), "\n".join(d.lines()[mark:])
    # Each went Down from where it was, once.
    downs = [c for c in neigh_changes(d.lines()[mark:]) if c[3] == "Down"]
    assert sorted(downs) == sorted((rid, ip, "Full", "Down") for rid, ip in peers.items()), downs
    mark = len(d.lines())

    ours.run("ip", "link", "set", "lan0", "up")
    # Back: each is a new neighbour (the old ones are gone), seen 2-Way,
    # and, after the Wait timer and the election, adjacent again.
    def back():
        after = d.lines()[mark:]
        new = all(any(l.endswith("Neigh New RouterId(%s) V4(%s)" % (rid, ip)) for l in after)
                  for rid, ip in peers.items())
        return new and neigh_states(after) == both_full
    assert wait_until(back, 20, step=0.25), "\n".join(d.lines()[mark:])[-4000:]
    assert wait_until(lambda: adjacent(lab.frr_neighbors(frr).get(RID_OURS))
                      and adjacent(lab.bird_neighbors(bird).get(RID_OURS)), 10, step=0.25), \
        (lab.frr_neighbors(frr), lab.bird_neighbors(bird))
    assert d.wait_exit(timeout=0.1) is None, d.log()[-3000:]


# ---------------------------------------------------------------- point-to-point

def test_point_to_point_neighbours_reach_full_without_an_election(lab):
    require_peers("frr", "bird")
    ours, frr, bird = lab.router("ours"), lab.router("frr"), lab.router("bird")
    lab.ptp(ours, "tun0", "10.0.12.1/32", frr, "tun0", "10.0.12.2/32")
    lab.ptp(ours, "tun1", "10.0.13.1/32", bird, "tun0", "10.0.13.2/32")
    d = lab.daemon(ours, Ospf(RID_OURS, [Intf("tun0"), Intf("tun1")]), log_filter=OSPF_LOG)
    lab.frr(frr, ospf=Ospf(RID_FRR, [Intf("tun0", network="ptp")]))
    lab.bird(bird, ospf=Ospf(RID_BIRD, [Intf("tun0", network="ptp")]))

    want = {RID_FRR: "Full", RID_BIRD: "Full"}
    assert wait_until(lambda: neigh_states(d.lines()) == want, 15, step=0.25), d.log()[-3000:]
    # Straight from 2-Way to ExStart: on a point-to-point link every
    # neighbour is adjacent, no Wait timer, no DR.
    got = {(rid, ip, new) for rid, ip, _, new in neigh_changes(d.lines())}
    assert {(RID_FRR, "10.0.12.2", "ExStart"), (RID_BIRD, "10.0.13.2", "ExStart")} <= got, got
    assert wait_until(lambda: adjacent(lab.frr_neighbors(frr).get(RID_OURS))
                      and adjacent(lab.bird_neighbors(bird).get(RID_OURS))
                      and lab.bird_neighbors(bird).get(RID_OURS, "").endswith("/PtP"), 10, step=0.25), \
        (lab.frr_neighbors(frr), lab.bird_neighbors(bird))
    log = d.lines()
    assert sum(1 for l in log if l.endswith("state change Down -> Ptp")) == 2, log
    assert not [l for l in log if "Wait" in l or "elect" in l], [l for l in log if "Wait" in l or "elect" in l]
    for intf in ("tun0", "tun1"):
        assert "224.0.0.6" not in multicast_groups(ours, intf), (intf, multicast_groups(ours, intf))
    assert d.wait_exit(timeout=0.1) is None, d.log()[-3000:]


def test_own_hellos_on_a_point_to_point_link_are_not_taken_for_a_duplicate(lab):
    ours, peer = lab.router("ours"), lab.router("peer")
    lab.ptp(ours, "tun0", "10.0.12.1/32", peer, "tun0", "10.0.12.2/32")
    d = lab.daemon(ours, Ospf(RID_OURS, [Intf("tun0")]), log_filter=OSPF_LOG)
    assert wait_until(lambda: count_lines(d, r"Tx Hello Pak .*10\.0\.12\.1->224\.0\.0\.5") >= 3, 10, step=0.25), \
        d.log()[-3000:]
    assert not [l for l in d.lines() if "Duplicate" in l], [l for l in d.lines() if "Duplicate" in l][:3]
