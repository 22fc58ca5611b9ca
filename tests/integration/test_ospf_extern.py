"""AS-external routes in our kernel, and our role as AS boundary router,
each compared with FRR's ospfd at the same node.

As in test_ospf_routes.py, each topology is built twice at the same time in
labs of their own: once with the daemon at the node "x" and once with FRR
there, same addresses, router ids and costs; the other routers are FRR and
BIRD in both. FRR's kernel at x must hold the routes written out below (so
that an empty or broken run cannot pass), and our kernel's routes of our
protocol must equal FRR's `proto ospf` routes as a set of (prefix, gateway,
device). Three topologies:

- x linked to two ASBRs at different distances, FRR (b, near) and BIRD
  (c, far), both redistributing the same prefixes with a table of metric
  types and metrics: an E1 path beats a cheaper E2 one, E1 paths add the
  distance to the ASBR, E2 paths compare the metric first and only on a
  tie the distance (the nearer ASBR alone, no second next hop), and equal
  E1 totals share the route;
- FRR as ASBR of a static route whose next hop is BIRD's address on a LAN
  that FRR runs OSPF on, so FRR's LSA carries that forwarding address: the
  route goes to the forwarding address, not to FRR; with x on that LAN, and
  with x behind it (reaching it through both FRR and BIRD at equal cost);
- x as ASBR of two kernel static routes: FRR and BIRD route them through x
  as E2 with our metric, and their kernels hold what they hold when FRR
  redistributes the same routes at x; our Router-LSA has the E bit while
  we redistribute anything; deleting a kernel route flushes its LSA from
  both peers' databases, and the last one clears the E bit.

Hello 1 s and dead 4 s everywhere; every wait is bounded.
"""

import ipaddress
import time

import pytest

from lab import Intf, Ospf
from nsutil import wait_until
from test_ospf_flood import no_errors
from test_ospf_routes import FRR_PROTO, RID, converge, diff, kernel_routes, sides  # noqa: F401

FLUSH_BOUND = 15  # s: a withdrawn kernel route's LSA leaves the peers' databases, the E bit clears
PEERS_BOUND = 30  # s: the peers' routes to our externals (BIRD recomputes a few seconds late)
MAX_AGE = 3600


def frr_externals(lab, r):
    """{(prefix, advertising router): LSA} of the live AS-external LSAs in
    FRR's database at `r`. The prefix is the LSA's id under its mask: BIRD
    may set the host bits of the id."""
    j = lab.vtysh(r, "show ip ospf database external json") or {}
    out = {}
    for l in j.get("asExternalLinkStates", []):
        if l.get("lsaAge", 0) < MAX_AGE:
            net = ipaddress.ip_network("%s/%d" % (l["linkStateId"], l["networkMask"]), strict=False)
            out[(str(net), l["advertisingRouter"])] = l
    return out


def frr_asbr(lab, r, rid):
    """The E bit of `rid`'s Router-LSA in FRR's database at `r`, None
    without one."""
    j = lab.vtysh(r, "show ip ospf database router json") or {}
    for lsas in j.get("routerLinkStates", {}).get("areas", {}).values():
        for l in lsas:
            if l.get("linkStateId") == rid and l.get("lsaAge", 0) < MAX_AGE:
                return bool(l.get("asbr"))
    return None


def bird_externals(lab, r):
    """The prefixes of the live AS-external LSAs in BIRD's database at `r`,
    by advertising router: {adv: {lsid}} (BIRD shows ids, not masks)."""
    out = {}
    for line in lab.birdc(r, "show ospf lsadb").splitlines():
        f = line.split()
        if len(f) == 6 and f[0] == "0005" and int(f[4]) < MAX_AGE:
            out.setdefault(f[2], set()).add(f[1])
    return out


# ---------------------------------------------------------------- E1, E2 and the tie-break

VIA_B, VIA_C = ("10.0.12.2", "b0"), ("10.0.13.3", "c0")
B_COST, C_COST = 10, 30  # x's cost towards b and c: b is the nearer ASBR
# prefix: (b's (metric type, metric), c's, the next hops at x). The totals
# for E1 are the distance to the ASBR plus the metric.
METRIC_CASES = {
    "10.91.0.0/16": ((2, 5), (1, 100), {VIA_C}),  # E1 (130) beats a cheaper E2 (5)
    "10.92.0.0/16": ((2, 50), (2, 50), {VIA_B}),  # equal E2: the nearer ASBR only
    "10.93.0.0/16": ((1, 100), (1, 50), {VIA_C}),  # E1: 110 against 80
    "10.94.0.0/16": ((2, 60), (2, 40), {VIA_C}),  # E2: the metric before the distance
    "10.95.0.0/16": ((1, 70), (1, 50), {VIA_B, VIA_C}),  # E1: 80 and 80 share the route
}


def build_two_asbrs(side):
    """x -b0/x0- b (FRR), 10.0.12.0/24, x's cost 10; x -c0/x0- c (BIRD),
    10.0.13.0/24, x's cost 30. b and c redistribute the blackhole static
    routes of METRIC_CASES with their metric types and metrics."""
    lab = side.lab
    x, b, c = side.x, side.router("b"), side.router("c")
    lab.line(x, "b0", "10.0.12.1/24", b, "x0", "10.0.12.2/24")
    lab.line(x, "c0", "10.0.13.1/24", c, "x0", "10.0.13.3/24")
    for r, start, n in ((b, lab.frr, 0), (c, lab.bird, 1)):
        start(r, ospf=Ospf(RID[r.short], [Intf("x0")], redistribute=["static"], static=list(METRIC_CASES),
                           external={p: case[n] for p, case in METRIC_CASES.items()}))
    side.start_x(Ospf(RID["x"], [Intf("b0", cost=B_COST), Intf("c0", cost=C_COST)]))


def test_e1_beats_e2_and_equal_e2_goes_to_the_nearer_asbr_only(sides):
    for s in sides:
        build_two_asbrs(s)
    expected = {p: frozenset(case[2]) for p, case in METRIC_CASES.items()}
    t_full, t_frr, t_ours = converge(sides, [RID["b"], RID["c"]], expected)
    ours = sides[0]
    # The types and metrics on the wire are those of the table: else the
    # cases above would test something else.
    lsas = frr_externals(ours.lab, ours.node["b"])
    got = {k: ("E" + l["metricType"][1], l["metric"]) for k, l in lsas.items()}
    want = {(p, RID[r]): ("E%d" % case[n][0], case[n][1]) for p, case in METRIC_CASES.items()
            for n, r in enumerate("bc")}
    assert got == want, (got, want)
    print("two ASBRs: x Full after %.1f s, FRR's routes complete after %.1f s, ours equal after %.1f s"
          % (t_full, t_frr, t_ours))
    no_errors(ours.d)
    assert ours.d.wait_exit(timeout=0.1) is None, ours.d.log()[-3000:]


# ---------------------------------------------------------------- the forwarding address

FA_ROUTE, PLAIN_ROUTE = "10.97.0.0/16", "10.98.0.0/16"  # via c's address on the LAN; a blackhole


def build_forwarding(side, where):
    """b (FRR) and c (BIRD) share a LAN on which b runs OSPF; b redistributes
    FA_ROUTE via c's address there (its LSA names that forwarding address)
    and PLAIN_ROUTE as a blackhole (no forwarding address). `where` x is:
    "on-lan" on that LAN, 10.0.0.0/24 (x .1, b .2, c .3); "behind" linked
    to b (10.0.12.0/24) and c (10.0.13.0/24) at equal cost, the LAN being
    10.0.1.0/24 (b .2, c .3). Returns the forwarding address."""
    lab = side.lab
    x, b, c = side.x, side.router("b"), side.router("c")
    if where == "on-lan":
        lab.lan("lan0", [(x, "lan0", "10.0.0.1/24"), (b, "lan0", "10.0.0.2/24"), (c, "lan0", "10.0.0.3/24")])
        fa, peer_intfs, x_intfs = "10.0.0.3", [Intf("lan0")], [Intf("lan0")]
    else:
        lab.lan("lan1", [(b, "lan1", "10.0.1.2/24"), (c, "lan1", "10.0.1.3/24")])
        lab.line(x, "b0", "10.0.12.1/24", b, "x0", "10.0.12.2/24")
        lab.line(x, "c0", "10.0.13.1/24", c, "x0", "10.0.13.3/24")
        fa, peer_intfs, x_intfs = "10.0.1.3", [Intf("lan1"), Intf("x0")], [Intf("b0"), Intf("c0")]
    lab.frr(b, ospf=Ospf(RID["b"], peer_intfs, redistribute=["static"],
                         static=["%s via %s" % (FA_ROUTE, fa), PLAIN_ROUTE]))
    lab.bird(c, ospf=Ospf(RID["c"], peer_intfs))
    side.start_x(Ospf(RID["x"], x_intfs))
    return fa


FA_CASES = {
    # Both routes over the LAN: the one with a forwarding address to c, the
    # other to its ASBR b.
    "on-lan": {FA_ROUTE: frozenset({("10.0.0.3", "lan0")}), PLAIN_ROUTE: frozenset({("10.0.0.2", "lan0")})},
    # The forwarding address's network lies behind b and c at equal cost:
    # the route takes both next hops of that network, the other b's only.
    "behind": {"10.0.1.0/24": frozenset({VIA_B, VIA_C}), FA_ROUTE: frozenset({VIA_B, VIA_C}),
               PLAIN_ROUTE: frozenset({VIA_B})},
}


# Behind the LAN, the forwarding address's network becomes reachable in the
# same pass as the ASBR, and gains its second next hop in a later one: the
# external follows that route both times.
@pytest.mark.parametrize("where", list(FA_CASES))
def test_a_forwarding_address_is_routed_through_our_route_to_it(sides, where):
    fas = {build_forwarding(s, where) for s in sides}
    fa, = fas
    t_full, t_frr, t_ours = converge(sides, [RID["b"], RID["c"]], FA_CASES[where])
    ours = sides[0]
    # FRR's LSAs: the forwarding address is there, or this test would test
    # the plain path twice.
    lsas = frr_externals(ours.lab, ours.node["b"])
    got = {p: l["forwardAddress"] for (p, adv), l in lsas.items() if adv == RID["b"]}
    assert got == {FA_ROUTE: fa, PLAIN_ROUTE: "0.0.0.0"}, lsas
    print("forwarding address (%s): x Full after %.1f s, FRR's routes complete after %.1f s, "
          "ours equal after %.1f s" % (where, t_full, t_frr, t_ours))
    no_errors(ours.d)
    assert ours.d.wait_exit(timeout=0.1) is None, ours.d.log()[-3000:]


# ---------------------------------------------------------------- our ASBR role

OUR_METRIC = 1234  # E2; neither FRR's default (20) nor BIRD's (10000)
# Kernel routes of x that it redistributes, as an operator adds them (`ip
# route add`, so protocol "boot": the daemon takes those and "dhcp" ones
# with a gateway for kernel-static routes, FRR for kernel routes), through
# its stub neighbour: not on a network of another OSPF router, so no
# forwarding address is needed.
KERNEL_ROUTES = {p: [p, "via", "10.1.1.2"] for p in ("10.66.0.0/16", "10.67.1.0/24")}
X_LAN, B_LAN = ("10.0.0.1", "lan0"), ("10.0.0.2", "lan0")


def build_asbr(side):
    """x, b (FRR) and c (BIRD) on lan0 (10.0.0.0/24); x and b each have a
    stub network 10.1.<n>.0/24 to a namespace without OSPF. x redistributes
    its kernel's routes as E2 with OUR_METRIC: the daemon as "kernel-static",
    FRR as kernel routes."""
    lab = side.lab
    x, b, c = side.x, side.router("b"), side.router("c")
    lab.lan("lan0", [(x, "lan0", "10.0.0.1/24"), (b, "lan0", "10.0.0.2/24"), (c, "lan0", "10.0.0.3/24")])
    for r, n in ((x, 1), (b, 2)):
        lab.line(r, "stub0", "10.1.%d.1/24" % n, lab.router(r.short + "stub"), "stub0", "10.1.%d.2/24" % n)
    lab.frr(b, ospf=Ospf(RID["b"], [Intf("lan0"), Intf("stub0", passive=True)]))
    lab.bird(c, ospf=Ospf(RID["c"], [Intf("lan0")]))
    side.start_x(Ospf(RID["x"], [Intf("lan0"), Intf("stub0", passive=True)],
                      redistribute=["static"] if side.ours else ["kernel"], external={"*": (2, OUR_METRIC)}))


def peer_routes(side):
    """The OSPF routes in the kernels of b (FRR) and c (BIRD)."""
    return {"b": kernel_routes(side.node["b"], FRR_PROTO, {}), "c": kernel_routes(side.node["c"], "bird", {})}


def peers_expected(externals):
    """b's and c's routes while x redistributes `externals`."""
    ext = {p: frozenset({X_LAN}) for p in externals}
    return {"b": {"10.1.1.0/24": frozenset({X_LAN}), **ext},
            "c": {"10.1.1.0/24": frozenset({X_LAN}), "10.1.2.0/24": frozenset({B_LAN}), **ext}}


def test_we_redistribute_kernel_routes_as_e2_set_the_e_bit_and_flush_them(sides):
    for s in sides:
        build_asbr(s)
    converge(sides, [RID["b"], RID["c"]], {"10.1.2.0/24": frozenset({B_LAN})})
    ours, frr = sides
    lab, b, c = ours.lab, ours.node["b"], ours.node["c"]

    def ours_in_peers():
        """(our external prefixes in FRR's database, our type-5 LSA ids in
        BIRD's, our E bit as FRR sees it)."""
        return ({p for p, adv in frr_externals(lab, b) if adv == RID["x"]},
                bird_externals(lab, c).get(RID["x"], set()), frr_asbr(lab, b, RID["x"]))

    def peers_agree(externals, bound):
        want = peers_expected(externals)
        ok = wait_until(lambda: peer_routes(ours) == peer_routes(frr) == want, bound, step=0.25)
        assert ok, "; ".join("%s run, at %s: %s" % (s.name, r, diff(got, want[r], ("got", "expected")))
                             for s in sides for r, got in peer_routes(s).items())

    # Nothing to redistribute yet: no E bit.
    assert ours_in_peers() == (set(), set(), False)

    for s in sides:
        for route in KERNEL_ROUTES.values():
            s.x.run("ip", "route", "add", *route)
    t0 = time.monotonic()
    peers_agree(KERNEL_ROUTES, PEERS_BOUND)
    t_routes = time.monotonic() - t0
    assert ours_in_peers() == (set(KERNEL_ROUTES), {p.split("/")[0] for p in KERNEL_ROUTES}, True), \
        ours_in_peers()
    # As E2 with our metric: in our LSAs, in FRR's routes and in BIRD's.
    lsas = frr_externals(lab, b)
    ospf_routes = lab.vtysh(b, "show ip ospf route json") or {}
    for p in KERNEL_ROUTES:
        lsa = lsas[(p, RID["x"])]
        assert (lsa["metricType"][:2], lsa["metric"], lsa["forwardAddress"]) == ("E2", OUR_METRIC, "0.0.0.0"), lsa
        assert (ospf_routes[p]["routeType"], ospf_routes[p]["type2cost"]) == ("N E2", OUR_METRIC), ospf_routes[p]
        bird_route = lab.birdc(c, "show route %s all" % p)
        assert "OSPF-E2" in bird_route and "OSPF.metric2: %d" % OUR_METRIC in bird_route, bird_route

    # One kernel route goes: its LSA leaves both databases, the E bit stays
    # (we still redistribute the other).
    gone, kept = list(KERNEL_ROUTES)
    for s in sides:
        s.x.run("ip", "route", "del", *KERNEL_ROUTES[gone])
    t0 = time.monotonic()
    want = ({kept}, {kept.split("/")[0]}, True)
    assert wait_until(lambda: ours_in_peers() == want, FLUSH_BOUND, step=0.1), (ours_in_peers(), want)
    t_first = time.monotonic() - t0
    peers_agree([kept], PEERS_BOUND)

    # The last one goes: nothing of ours left, and no E bit.
    for s in sides:
        s.x.run("ip", "route", "del", *KERNEL_ROUTES[kept])
    t0 = time.monotonic()
    assert wait_until(lambda: ours_in_peers() == (set(), set(), False), FLUSH_BOUND, step=0.1), ours_in_peers()
    t_last = time.monotonic() - t0
    peers_agree([], PEERS_BOUND)
    print("our ASBR role: peers' routes after %.1f s; first LSA flushed after %.2f s, the last and the "
          "E bit after %.2f s" % (t_routes, t_first, t_last))
    no_errors(ours.d)
    assert ours.d.wait_exit(timeout=0.1) is None, ours.d.log()[-3000:]
