"""The DR/BDR election on a LAN, agreed with FRR and BIRD.

Each test builds its own LAN: our router, and FRR and/or BIRD (or nobody)
on one bridge. What each router believes is read from its own view: FRR's
`show ip ospf interface json` (drId, bdrId), BIRD's `show ospf interface`,
and for us the daemon's debug log (the last "DR Election End" line, the
interface and neighbour state changes), the DR and BDR fields of our Hellos
as captured on the wire, and the multicast groups our interface joined
(AllDRouters, 224.0.0.6, only while we are DR or BDR). Every adjacency
with us reaches Full on both sides and stays there. Hello 1 s and dead 4 s
everywhere; every wait is bounded.
"""

import time

import pytest

from lab import (Intf, Ospf, elections, lab, multicast_groups, neigh_changes, neigh_states,  # noqa: F401
                 require_peers)
from nsutil import wait_until
from test_ospf_intf import hellos

RID_OURS, RID_FRR, RID_BIRD = "10.255.0.1", "10.255.0.2", "10.255.0.3"
ADDR = {RID_OURS: "10.0.0.1", RID_FRR: "10.0.0.2", RID_BIRD: "10.0.0.3"}
ALL_D_ROUTERS = "224.0.0.6"
OSPF_LOG = "info,quarnrtd::ospf=debug"
DEAD = 4


def three_on_a_lan(lab, prio_ours, prio_frr, prio_bird, start_bird=True):
    """Us, FRR and BIRD on one LAN at the given priorities, started in
    that order (BIRD only when `start_bird`). Returns (routers, daemon,
    capture of the LAN's OSPF packets, a function that starts BIRD)."""
    ours, frr, bird = lab.router("ours"), lab.router("frr"), lab.router("bird")
    lab.lan("lan", [(ours, "lan0", "10.0.0.1/24"), (frr, "lan0", "10.0.0.2/24"), (bird, "lan0", "10.0.0.3/24")])
    cap = lab.capture(ours, "lan0", "ip proto 89")
    d = lab.daemon(ours, Ospf(RID_OURS, [Intf("lan0", priority=prio_ours)]), log_filter=OSPF_LOG)
    lab.frr(frr, ospf=Ospf(RID_FRR, [Intf("lan0", priority=prio_frr)]))

    def start_bird_now():
        lab.bird(bird, ospf=Ospf(RID_BIRD, [Intf("lan0", priority=prio_bird)]))
    if start_bird:
        start_bird_now()
    return (ours, frr, bird), d, cap, start_bird_now


def our_intf_state(d):
    """Our lan0's state after the last change in the log, or None."""
    states = [l.rsplit(" -> ", 1)[1] for l in d.lines() if " 10.0.0.1/24 state change " in l]
    return states[-1] if states else None


def views(lab, frr, bird, d):
    """(DR, BDR) as FRR, BIRD and we see them (ours: the last election)."""
    ours = elections(d.lines())
    return {"frr": lab.frr_dr_bdr(frr, "lan0"), "bird": lab.bird_dr_bdr(bird), "ours": ours[-1] if ours else None}


# ---------------------------------------------------------------- cases

def test_lone_router_waits_a_dead_interval_then_becomes_dr(lab):
    require_peers("tcpdump")
    ours = lab.router("ours")
    lab.lan("lan", [(ours, "lan0", "10.0.0.1/24")])
    cap = lab.capture(ours, "lan0", "ip proto 89")
    d = lab.daemon(ours, Ospf(RID_OURS, [Intf("lan0", hello=1, dead=DEAD)]), log_filter=OSPF_LOG)

    assert d.wait_log(r"(?m)10\.0\.0\.1/24 state change Down -> Wait$", 10), d.log()[-3000:]
    # Waiting: no DR yet, so no reason to listen to AllDRouters.
    assert ALL_D_ROUTERS not in multicast_groups(ours, "lan0")
    assert d.wait_log(r"(?m)10\.0\.0\.1/24 state change Wait -> Dr$", DEAD + 6), d.log()[-3000:]
    # Alone, it is DR and there is no BDR.
    assert elections(d.lines())[-1] == (RID_OURS, "0.0.0.0"), d.log()[-3000:]
    assert wait_until(lambda: ALL_D_ROUTERS in multicast_groups(ours, "lan0"), 5), multicast_groups(ours, "lan0")

    # The Hellos say so once the Wait timer has fired, never before, and
    # the switch comes after about a dead interval's worth of Hellos.
    got = wait_until(lambda: [h for h in hellos(cap, RID_OURS) if h.dr != "0.0.0.0"], 5, step=0.1)
    assert got, hellos(cap, RID_OURS)
    seq = [(h.dr, h.bdr) for h in hellos(cap, RID_OURS)]
    first = seq.index(("10.0.0.1", "0.0.0.0"))
    assert set(seq[:first]) == {("0.0.0.0", "0.0.0.0")} and set(seq[first:]) == {("10.0.0.1", "0.0.0.0")}, seq
    assert DEAD - 1 <= first <= DEAD + 2, seq
    assert all(h.neighbors == [] for h in hellos(cap, RID_OURS))


def test_all_at_priority_zero_stay_two_way_and_nobody_is_dr(lab):
    require_peers("frr", "bird", "tcpdump")
    (ours, frr, bird), d, cap, _ = three_on_a_lan(lab, 0, 0, 0)

    def settled():
        f, b = lab.frr_neighbors(frr), lab.bird_neighbors(bird)
        return (f.get(RID_OURS) == "2-Way/DROther" and f.get(RID_BIRD) == "2-Way/DROther"
                and b.get(RID_OURS) == "2-Way/Other" and b.get(RID_FRR) == "2-Way/Other"
                and neigh_states(d.lines()) == {RID_FRR: "TwoWay", RID_BIRD: "TwoWay"})
    assert wait_until(settled, 15, step=0.25), (lab.frr_neighbors(frr), lab.bird_neighbors(bird),
                                                neigh_states(d.lines()))
    # Past a whole dead interval nothing moves on: nobody may become DR or
    # BDR, so no pair has a reason to become adjacent.
    deadline = time.monotonic() + DEAD + 1
    while time.monotonic() < deadline:
        assert settled(), (lab.frr_neighbors(frr), lab.bird_neighbors(bird), neigh_states(d.lines()))
        time.sleep(0.5)
    assert lab.frr_dr_bdr(frr, "lan0") == ("0.0.0.0", "0.0.0.0")
    assert lab.bird_dr_bdr(bird) == ("0.0.0.0", "0.0.0.0"), lab.bird_interface(bird)
    assert lab.bird_interface(bird).get("State") == "DROther", lab.bird_interface(bird)
    log = d.lines()
    assert our_intf_state(d) == "DrOther", log[-40:]
    assert not [l for l in log if "ExStart" in l], [l for l in log if "ExStart" in l]
    assert set(elections(log)) <= {("0.0.0.0", "0.0.0.0")}, elections(log)
    assert ALL_D_ROUTERS not in multicast_groups(ours, "lan0")
    hs = hellos(cap, RID_OURS)
    assert hs and {(h.dr, h.bdr, h.priority) for h in hs} == {("0.0.0.0", "0.0.0.0", 0)}, hs
    assert sorted(hs[-1].neighbors) == [RID_FRR, RID_BIRD], hs[-1]


def expected_roles(prios):
    """{router id: priority} -> (DR, BDR) when nobody was DR before: the
    two highest priorities (router id breaks a tie)."""
    ranked = sorted(prios, key=lambda rid: (prios[rid], tuple(map(int, rid.split(".")))), reverse=True)
    return ranked[0], ranked[1]


# FRR and BIRD show our role in the neighbour state, after the slash.
FRR_ROLE = {"DR": "DR", "BDR": "Backup", "DROther": "DROther"}
BIRD_ROLE = {"DR": "DR", "BDR": "BDR", "DROther": "Other"}


@pytest.mark.parametrize("prio_ours, prio_frr, prio_bird", [(1, 5, 3), (10, 5, 3), (5, 10, 3)],
                         ids=["we-drother", "we-dr", "we-bdr"])
def test_priorities_decide_dr_and_bdr_and_all_three_agree(lab, prio_ours, prio_frr, prio_bird):
    require_peers("frr", "bird", "tcpdump")
    (ours, frr, bird), d, cap, _ = three_on_a_lan(lab, prio_ours, prio_frr, prio_bird)
    want = expected_roles({RID_OURS: prio_ours, RID_FRR: prio_frr, RID_BIRD: prio_bird})
    everyone = {"frr": want, "bird": want, "ours": want}
    got = wait_until(lambda: views(lab, frr, bird, d) == everyone, 25, step=0.25)
    assert got, (want, views(lab, frr, bird, d), d.log()[-3000:])

    role = "DR" if want[0] == RID_OURS else "BDR" if want[1] == RID_OURS else "DROther"
    ours_state = {"DR": "Dr", "BDR": "Backup", "DROther": "DrOther"}[role]
    # In a LAN of three, every pair holds the DR or the BDR, so every pair
    # becomes adjacent, and every adjacency with us reaches Full on both
    # sides.
    def full(state, role_name):
        return state == "Full/" + role_name

    def adjacencies():
        return (full(lab.frr_neighbors(frr).get(RID_OURS), FRR_ROLE[role])
                and full(lab.bird_neighbors(bird).get(RID_OURS), BIRD_ROLE[role])
                and neigh_states(d.lines()) == {RID_FRR: "Full", RID_BIRD: "Full"})
    assert wait_until(adjacencies, 15, step=0.25), (role, lab.frr_neighbors(frr), lab.bird_neighbors(bird),
                                                    neigh_states(d.lines()))
    assert our_intf_state(d) == ours_state, d.log()[-3000:]
    joined = wait_until(lambda: (ALL_D_ROUTERS in multicast_groups(ours, "lan0")) == (role != "DROther"), 5)
    assert joined, (role, multicast_groups(ours, "lan0"))
    # Our latest Hellos carry the agreed DR and BDR, by interface address,
    # and list both neighbours.
    t = time.time()
    assert wait_until(lambda: any(h.ts > t for h in hellos(cap, RID_OURS)), 5, step=0.1)
    last = hellos(cap, RID_OURS)[-1]
    assert (last.dr, last.bdr) == (ADDR[want[0]], ADDR[want[1]]), last
    assert sorted(last.neighbors) == [RID_FRR, RID_BIRD], last
    # And it holds: nobody falls back from Full.
    time.sleep(2)
    assert adjacencies(), (lab.frr_neighbors(frr), lab.bird_neighbors(bird), neigh_changes(d.lines()))
    assert not [c for c in neigh_changes(d.lines())
                if c[3] not in ("Init", "TwoWay", "ExStart", "Exchange", "Loading", "Full")], neigh_changes(d.lines())
    assert d.wait_exit(timeout=0.1) is None, d.log()[-3000:]


def test_a_router_started_later_with_a_higher_priority_does_not_preempt(lab):
    require_peers("frr", "bird", "tcpdump")
    (ours, frr, bird), d, cap, start_bird = three_on_a_lan(lab, 1, 1, 10, start_bird=False)

    # We and FRR elect between us two: one is DR, the other BDR, and both
    # say so in their Hellos. (FRR's own view can be ahead of its Hellos
    # for a moment; a router that starts then hears a DR without a BDR
    # and rightly takes the BDR role itself.)
    def agreed():
        f, o = lab.frr_dr_bdr(frr, "lan0"), elections(d.lines())
        if not (o and o[-1] == f and set(f) == {RID_OURS, RID_FRR}):
            return None
        said = {rid: hellos(cap, rid)[-1:] for rid in (RID_OURS, RID_FRR)}
        addrs = (ADDR[f[0]], ADDR[f[1]])
        return f if all(h and (h[0].dr, h[0].bdr) == addrs for h in said.values()) else None
    before = wait_until(agreed, 20, step=0.25)
    assert before, (lab.frr_dr_bdr(frr, "lan0"), elections(d.lines()), d.log()[-3000:])
    our_state = our_intf_state(d)
    assert our_state == ("Dr" if before[0] == RID_OURS else "Backup"), (before, our_state)
    n_elections = len(elections(d.lines()))

    start_bird()
    # BIRD leaves Wait as soon as it hears a BDR, and takes what it hears.
    # Its first election may count only the neighbour whose Hello listed it
    # first: with just us two-way and us declaring BDR, it rightly makes us
    # both DR and BDR until FRR's next Hello brings FRR in. So it has settled
    # once both neighbours are past Init and its view is the one we and FRR
    # agreed; a pre-empting BIRD never gets there, and one that pre-empts
    # later is caught by the hold below.
    def bird_settled():
        i = lab.bird_interface(bird)
        n = lab.bird_neighbors(bird)
        two_way = all(n.get(rid, "Init").split("/")[0] not in ("Init", "Down", "Attempt")
                      for rid in (RID_OURS, RID_FRR))
        return (i.get("State") not in (None, "Waiting", "Down") and two_way
                and (i.get("Designated router (ID)"), i.get("Backup designated router (ID)")) == before and i)
    got = wait_until(bird_settled, DEAD + 6, step=0.25)
    assert got, (lab.bird_interface(bird), lab.bird_neighbors(bird))
    # Held for longer than BIRD's own Wait timer: still nobody pre-empted.
    deadline = time.monotonic() + DEAD + 1
    while time.monotonic() < deadline:
        i = lab.bird_interface(bird)
        assert i.get("State") == "DROther", i
        assert lab.bird_dr_bdr(bird) == before, i
        time.sleep(0.5)
    assert lab.frr_dr_bdr(frr, "lan0") == before
    # Every election we ran after BIRD came kept the same two.
    later = elections(d.lines())[n_elections:]
    assert set(later) <= {before}, later
    assert our_intf_state(d) == our_state, d.log()[-3000:]
    # BIRD is adjacent to both (each is DR or BDR) and Full with both; it
    # is our neighbour in Full.
    assert wait_until(lambda: lab.bird_neighbors(bird).get(RID_OURS, "").startswith("Full/")
                      and lab.bird_neighbors(bird).get(RID_FRR, "").startswith("Full/")
                      and neigh_states(d.lines()).get(RID_BIRD) == "Full", 10, step=0.25), \
        (lab.bird_neighbors(bird), neigh_states(d.lines()))
    assert ALL_D_ROUTERS in multicast_groups(ours, "lan0")
