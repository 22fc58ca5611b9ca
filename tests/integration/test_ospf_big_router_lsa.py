"""A Router-LSA larger than the MTU: 120 addresses in 120 subnets on one
interface of ours, all in OSPF, make a Router-LSA of 121 links (1476
bytes), which leaves in an LS Update of one IP datagram above the LAN's
MTU that the kernel fragments. FRR and BIRD on the LAN must install
routes to all 120 subnets through us, and again, with the new cost, once
we come back with another cost on that interface (the daemon reads its
configuration once: it is restarted, and the peers hand back our earlier
Router-LSA, which we number above).

Hello 1 s and dead 4 s everywhere; every wait is bounded.
"""

import re

import pytest

from lab import Intf, Ospf, lab, require_peers  # noqa: F401
from nsutil import require_root, wait_until
from test_ospf_routes import FRR_PROTO, kernel_routes

RID_OURS, RID_FRR, RID_BIRD = "10.255.0.1", "10.255.0.2", "10.255.0.3"
IP_OURS = "10.0.0.1"
SUBNETS = ["10.%d.%d.0/24" % (100 + k // 100, k % 100) for k in range(120)]
LAN_COST = 10


def our_routes(r, proto):
    """The routes of `proto` in `r` to our subnets that go through us."""
    routes = kernel_routes(r, proto, {})
    return {p for p in SUBNETS if routes.get(p) == frozenset({(IP_OURS, "lan0")})}


def frr_costs(lab, r):
    """{prefix: cost} of FRR's OSPF routes to our subnets."""
    j = lab.vtysh(r, "show ip ospf route json") or {}
    return {p: j[p].get("cost") for p in SUBNETS if isinstance(j.get(p), dict)}


def bird_cost(lab, r, prefix):
    m = re.search(r"metric1: (\d+)", lab.birdc(r, "show route %s all" % prefix))
    return int(m.group(1)) if m else None


def start_ours(lab, ours, cost):
    return lab.daemon(ours, Ospf(RID_OURS, [Intf("lan0", priority=0), Intf("stub0", cost=cost)]))


def test_router_lsa_above_the_mtu_reaches_frr_and_bird(lab):
    require_root()
    require_peers("frr", "bird")
    ours, frr, bird, stub = (lab.router(n) for n in ("ours", "frr", "bird", "stub"))
    lab.lan("lan", [(ours, "lan0", IP_OURS + "/24"), (frr, "lan0", "10.0.0.2/24"), (bird, "lan0", "10.0.0.3/24")])
    # One interface, 120 subnets; its far end speaks no OSPF.
    lab.line(ours, "stub0", "10.100.0.1/24", stub, "stub0", "10.100.0.2/24")
    ours.batch(["addr add 10.%d.%d.1/24 dev stub0" % (100 + k // 100, k % 100) for k in range(1, 120)])
    lab.frr(frr, ospf=Ospf(RID_FRR, [Intf("lan0", priority=10)]))
    lab.bird(bird, ospf=Ospf(RID_BIRD, [Intf("lan0", priority=5)]))

    d = start_ours(lab, ours, 10)
    for cost in (10, 25):
        if cost != 10:
            d.stop()
            d = start_ours(lab, ours, cost)
        want = set(SUBNETS)
        ok = wait_until(lambda: our_routes(frr, FRR_PROTO) == want and our_routes(bird, "bird") == want
                        and set(frr_costs(lab, frr).values()) == {LAN_COST + cost}
                        and bird_cost(lab, bird, SUBNETS[-1]) == LAN_COST + cost, 60, step=1)
        assert ok, (cost, len(our_routes(frr, FRR_PROTO)), len(our_routes(bird, "bird")),
                    set(frr_costs(lab, frr).values()), bird_cost(lab, bird, SUBNETS[-1]),
                    d.log()[-3000:])
        # Every one of the 120 interfaces, DR of its subnet, joins
        # AllDRouters on the one socket of the OS interface: all but the
        # first join are refused (a matter of the OS interface, not of
        # flooding), and harmless since the first one holds.
        errors = [l for l in d.lines() if l.startswith("[ERROR") and "Failed to join multicast group" not in l]
        assert errors == [], errors[:5]
    assert d.wait_exit(timeout=0.1) is None, d.log()[-3000:]
