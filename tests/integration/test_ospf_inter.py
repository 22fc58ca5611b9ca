"""OSPF across areas: we are the area border router between FRR in the
backbone and BIRD in area 1, and what we install and announce equals what
FRR's ospfd does in our place.

As in test_ospf_routes.py, each test builds its topology twice, in two labs
of their own, once with the daemon at the node "x" and once with FRR's
ospfd there (same addresses, router id, costs, areas and interface names),
and our kernel's routes of our own protocol must equal FRR's `proto ospf`
routes at x, which must be the routes written out below. One topology:

    astub (10.1.1.0/24, area 0)              bstub0 (10.2.1.0/24, area 1)
       |                                        |
       a (FRR) --- 10.0.1.0/24 --- x --- 10.0.2.0/24 --- b (BIRD)
       |           area 0              area 1           |
    afar (10.3.1.0/24, area 2)               bstub1 (10.2.2.0/24, area 1)

a is itself a border router towards area 2 (its stub 10.3.1.0/24 there),
so x holds an inter-area route of its own, learnt from a's summary LSA,
and passes it on into area 1. The stubs are veths to namespaces without
OSPF. Three tests:

- x as border router: each peer installs the other's networks through the
  summary LSAs x originates; the summary LSAs of x in a's and b's
  databases are the same in both runs;
- an area range over area 1 (covering b's two stubs): a sees one summary
  LSA of x for the range, with the configured metric, and none for the
  networks inside it; x holds a discard (blackhole) route for the range.
  Both stay while one of b's stubs is left; once both are gone, the
  summary is withdrawn and the discard route leaves x;
- b redistributes a static route, so it is an AS boundary router inside
  area 1: x announces it to the backbone with an ASBR-summary LSA and a
  installs the external route through x.

Hello 1 s and dead 4 s everywhere; every wait is bounded.
"""


from lab import Intf, Ospf
from nsutil import wait_until
from test_ospf_flood import MAX_AGE, no_errors
from test_ospf_routes import converge, diff, kernel_routes, sides, when_gone  # noqa: F401

RID = {"x": "10.255.0.1", "a": "10.255.0.2", "b": "10.255.0.3"}
AREA0, AREA1, AREA2 = "0.0.0.0", "0.0.0.1", "0.0.0.2"

XA, XB = "10.0.1.0/24", "10.0.2.0/24"  # the links x - a (area 0) and x - b (area 1)
A_STUB, A_FAR = "10.1.1.0/24", "10.3.1.0/24"  # a's stubs in area 0 and in area 2
B_STUBS = ("10.2.1.0/24", "10.2.2.0/24")  # b's stubs in area 1
B_STATIC = "10.77.0.0/16"  # redistributed by b
RANGE, RANGE_METRIC = "10.2.0.0/16", 77  # covers B_STUBS, not XB

VIA_A, VIA_B = ("10.0.1.2", "a0"), ("10.0.2.3", "b0")  # x's next hops
SUMMARY, ASBR_SUMMARY = 3, 4

PEER_BOUND = 30  # s: a peer holds its routes through x, once x agrees with FRR
WITHDRAW_BOUND = 25  # s: b re-originates 5 s after a change, then x, then a


def build(side, ranges=None, b_static=()):
    """The topology above in `side`'s lab; `ranges` for x (area id to
    (prefix, metric)), `b_static` the prefixes b redistributes."""
    lab = side.lab
    x, a, b = side.x, side.router("a"), side.router("b")
    lab.line(x, "a0", "10.0.1.1/24", a, "x0", "10.0.1.2/24")
    lab.line(x, "b0", "10.0.2.1/24", b, "x0", "10.0.2.3/24")
    for r, ifname, net in ((a, "stub0", A_STUB), (a, "stub2", A_FAR), (b, "stub0", B_STUBS[0]),
                           (b, "stub1", B_STUBS[1])):
        base = net.rsplit(".", 1)[0]
        lab.line(r, ifname, base + ".1/24", lab.router(r.short + ifname), "up0", base + ".2/24")
    lab.frr(a, ospf=Ospf(RID["a"], [Intf("x0"), Intf("stub0", passive=True),
                                    Intf("stub2", area=AREA2, passive=True)]))
    lab.bird(b, ospf=Ospf(RID["b"], [Intf("x0", area=AREA1), Intf("stub0", area=AREA1, passive=True),
                                     Intf("stub1", area=AREA1, passive=True)],
                          redistribute=["static"] if b_static else [], static=list(b_static)))
    side.start_x(Ospf(RID["x"], [Intf("a0"), Intf("b0", area=AREA1)], ranges=dict(ranges or {})))


# ---------------------------------------------------------------- what the peers hold of x

def x_summaries_at_a(side):
    """{(LSA type, id, mask length, metric)} of the live summary and
    ASBR-summary LSAs that x originated into the backbone, as a holds them."""
    out = set()
    for kind, cmd, key in ((SUMMARY, "summary", "summaryLinkStates"),
                           (ASBR_SUMMARY, "asbr-summary", "asbrSummaryLinkStates")):
        j = side.lab.vtysh(side.node["a"], "show ip ospf database %s json" % cmd) or {}
        for l in j.get(key, {}).get("areas", {}).get(AREA0, []):
            if l.get("advertisingRouter") == RID["x"] and l.get("lsaAge", 0) < MAX_AGE:
                out.add((kind, l["linkStateId"], l.get("networkMask"), l.get("tos0Metric")))
    return out


def x_summaries_at_b(side, node="b", in_area=AREA1):
    """{(kind, prefix or router id, metric)} of the summary LSAs of x in
    area 1 (or `in_area`) as BIRD at b (or `node`) reads them: its `show
    ospf state all` lists them under the router x as "xnetwork" (networks)
    and "xrouter" (ASBRs)."""
    out, area, router = set(), None, None
    for line in side.lab.birdc(side.node[node], "show ospf state all").splitlines():
        f = line.split()
        if not f:
            router = None
        elif f[0] == "area" and len(f) == 2:
            area = f[1]
        elif f[0] == "router" and len(f) == 2 and line.startswith("\t") and not line.startswith("\t\t"):
            router = f[1]
        elif area == in_area and router == RID["x"] and f[0] in ("xnetwork", "xrouter") and len(f) >= 4:
            out.add((f[0], f[1], int(f[3])))
    return out


def peer_routes(side, name):
    """The OSPF routes of a (FRR) or b (BIRD) in their kernels."""
    return kernel_routes(side.node[name], "ospf" if name == "a" else "bird", {})


def peers_hold(sides, want_a, want_b):
    """Waits until a's and b's routes are `want_a` and `want_b` in both
    runs; asserts it."""
    def ok():
        return all(peer_routes(s, "a") == want_a and peer_routes(s, "b") == want_b for s in sides)
    assert wait_until(ok, PEER_BOUND, step=0.25), \
        {s.name: {"a": diff(peer_routes(s, "a"), want_a, ("a's", "expected")),
                  "b": diff(peer_routes(s, "b"), want_b, ("b's", "expected"))} for s in sides}


def alive_and_quiet(side):
    no_errors(side.d)
    assert side.d.wait_exit(timeout=0.1) is None, side.d.log()[-3000:]


# ---------------------------------------------------------------- the routes of the topology

def via(hop, *prefixes):
    return {p: frozenset({hop}) for p in prefixes}


X_ROUTES = {**via(VIA_A, A_STUB, A_FAR), **via(VIA_B, *B_STUBS)}  # A_FAR is inter-area at x
A_ROUTES = via(("10.0.1.1", "x0"), XB, *B_STUBS)  # all through x's summaries
B_ROUTES = via(("10.0.2.1", "x0"), XA, A_STUB, A_FAR)
# x's summaries: the cost from x, link 10 + stub 10; A_FAR's is a's summary
# metric 10 plus the link's 10.
A_SUMMARIES = {(SUMMARY, XB.split("/")[0], 24, 10)} | {(SUMMARY, p.split("/")[0], 24, 20) for p in B_STUBS}
B_SUMMARIES = {("xnetwork", XA, 10), ("xnetwork", A_STUB, 20), ("xnetwork", A_FAR, 20)}


def test_border_router_passes_each_areas_networks_to_the_other(sides):
    for s in sides:
        build(s)
    t_full, t_frr, t_ours = converge(sides, [RID["a"], RID["b"]], X_ROUTES)
    peers_hold(sides, A_ROUTES, B_ROUTES)
    # Each area holds, from x, one summary per network of the other areas
    # (a's own area-2 network goes into area 1, not back into area 0).
    got = {s.name: (x_summaries_at_a(s), x_summaries_at_b(s)) for s in sides}
    assert got["ours"] == got["FRR"] == (A_SUMMARIES, B_SUMMARIES), got
    print("border router: x Full after %.1f s, FRR's routes complete after %.1f s, ours equal after %.1f s"
          % (t_full, t_frr, t_ours))
    alive_and_quiet(sides[0])


def test_area_range_is_one_summary_with_a_discard_route_while_it_has_networks(sides):
    for s in sides:
        build(s, ranges={AREA1: (RANGE, RANGE_METRIC)})
    # FRR, in x's place, installs the same discard route for the range as
    # we do: a blackhole of its own protocol.
    expected = {**X_ROUTES, RANGE: frozenset({("blackhole", None)})}
    t_full, t_frr, t_ours = converge(sides, [RID["a"], RID["b"]], expected)
    peers_hold(sides, via(("10.0.1.1", "x0"), XB, RANGE), B_ROUTES)
    ours, frr = sides
    # One summary for the range, with its metric, none for b's stubs inside
    # it; the link to b lies outside the range and keeps its own.
    want = {(SUMMARY, XB.split("/")[0], 24, 10), (SUMMARY, RANGE.split("/")[0], 16, RANGE_METRIC)}
    got = {s.name: x_summaries_at_a(s) for s in sides}
    assert got["ours"] == got["FRR"] == want, got

    # One of b's stubs goes away: the range still has a network, so its
    # summary and discard route stay as they were.
    for s in sides:
        s.node["b"].run("ip", "link", "del", "stub0")
    first = when_gone(sides, B_STUBS[0], WITHDRAW_BOUND)
    assert None not in first.values(), ("%s still routed at x" % B_STUBS[0], first)
    assert ours.routes() == frr.routes() == {p: h for p, h in expected.items() if p != B_STUBS[0]}, \
        diff(ours.routes(), frr.routes())
    got = {s.name: x_summaries_at_a(s) for s in sides}
    assert got["ours"] == got["FRR"] == want, got

    # The other goes: the range has no network left. Its summary leaves a,
    # its discard route leaves x, in both runs.
    for s in sides:
        s.node["b"].run("ip", "link", "del", "stub1")
    gone = when_gone(sides, RANGE, WITHDRAW_BOUND)
    assert gone["ours"] is not None, "discard route for %s still in our kernel after %d s: %s%s" % (
        RANGE, WITHDRAW_BOUND, ours.routes(), ours.complaints())
    assert gone["FRR"] is not None, "FRR at x kept its discard route for %s: %s" % (RANGE, frr.routes())
    rest = via(VIA_A, A_STUB, A_FAR)
    assert wait_until(lambda: ours.routes() == frr.routes() == rest, 5, step=0.25), \
        diff(ours.routes(), frr.routes())
    summaries_left = {(SUMMARY, XB.split("/")[0], 24, 10)}
    assert wait_until(lambda: all(x_summaries_at_a(s) == summaries_left for s in sides), WITHDRAW_BOUND,
                      step=0.25), {s.name: x_summaries_at_a(s) for s in sides}
    peers_hold(sides, via(("10.0.1.1", "x0"), XB), B_ROUTES)
    print("area range: x Full after %.1f s, FRR's routes complete after %.1f s, ours equal after %.1f s; "
          "discard route gone from our kernel %.2f s after the last stub, from FRR's after %.2f s"
          % (t_full, t_frr, t_ours, gone["ours"], gone["FRR"]))
    alive_and_quiet(ours)


def test_asbr_in_area_1_is_announced_to_the_backbone_and_its_externals_routed(sides):
    for s in sides:
        build(s, b_static=[B_STATIC])
    # b's external (type 2, BIRD's metric) through b, at x and through x at a.
    t_full, t_frr, t_ours = converge(sides, [RID["a"], RID["b"]], {**X_ROUTES, **via(VIA_B, B_STATIC)})
    peers_hold(sides, via(("10.0.1.1", "x0"), XB, B_STATIC, *B_STUBS), B_ROUTES)
    # a reaches b's external through the ASBR-summary of b that x
    # originates into the backbone, with x's cost to b.
    got = {s.name: x_summaries_at_a(s) for s in sides}
    asbr = {s.name: {l for l in got[s.name] if l[0] == ASBR_SUMMARY} for s in sides}
    assert {l[:2] for l in asbr["ours"]} == {(ASBR_SUMMARY, RID["b"])}, got
    assert {l[3] for l in asbr["ours"]} == {10}, got
    # The rest of the summaries as in the plain border router, and every
    # field of each LSA as FRR writes it in x's place, the ASBR-summary's
    # mask of 0.0.0.0 included.
    assert got["ours"] - asbr["ours"] == got["FRR"] - asbr["FRR"] == A_SUMMARIES, got
    assert asbr["ours"] == asbr["FRR"] == {(ASBR_SUMMARY, RID["b"], 0, 10)}, got
    print("ASBR behind x: x Full after %.1f s, FRR's routes complete after %.1f s, ours equal after %.1f s"
          % (t_full, t_frr, t_ours))
    alive_and_quiet(sides[0])
