"""OSPF border routers that go away: two border routers for area 1 with the
same range, one of them FRR (y) and one of them x, and a third border
router (z, BIRD) that loses its backbone link while it stays reachable
through area 1.

As in test_ospf_inter.py, the topology is built twice, in two labs of their
own, once with the daemon at x and once with FRR's ospfd there (same
addresses, router ids, costs, areas, range and interface names); our
kernel's routes of our own protocol must equal FRR's at x, which must be
the routes written out below. The topology:

                      a (BIRD, area 0)
              a0 /          | y0        \\ z0
    10.0.1.0/24 /    10.0.2.0/24      10.0.3.0/24
               x (us)       y (FRR)       z (BIRD) --- stub2 10.3.1.0/24 (area 2)
    10.2.11.0/24 \\   10.2.12.0/24      / 10.2.13.0/24
              c0  \\         | c0      / c0
                      c (BIRD, area 1) --- stub0 10.2.1.0/24

x and y summarise area 1 as the range 10.2.0.0/16, x at cost 77, y at
cost 5: y's summary of the range is the cheaper one in the backbone, and
x must ignore it while its own range is active (RFC 2328 16.2 step 3), so
that x never passes the range back into area 1. z has no range and is a
border router towards area 2 too.

1. y's ospfd is killed (its LSAs stay behind). Within 10 s no router's
   kernel holds a route through y, and x's range is advertised into the
   backbone only.
2. z's backbone link goes down; z stays reachable through area 1. x's
   inter-area route learnt from z's backbone summary goes with z's
   backbone path, in both runs.

Hello 1 s and dead 4 s everywhere; every wait is bounded.
"""

import os
import signal

from lab import Intf, Ospf
from nsutil import wait_until
from test_ospf_inter import alive_and_quiet, via, x_summaries_at_b
from test_ospf_routes import converge, diff, kernel_routes, sides  # noqa: F401

RID = {"x": "10.255.0.1", "a": "10.255.0.2", "c": "10.255.0.3", "y": "10.255.0.4", "z": "10.255.0.5"}
AREA0, AREA1, AREA2 = "0.0.0.0", "0.0.0.1", "0.0.0.2"

RANGE = "10.2.0.0/16"
X_RANGE_COST, Y_RANGE_COST = 77, 5
BACKBONE = {"x": "10.0.1", "y": "10.0.2", "z": "10.0.3"}  # each border router's link to a: .1 it, .2 a
AREA_1 = {"x": "10.2.11", "y": "10.2.12", "z": "10.2.13"}  # each border router's link to c: .1 it, .2 c
C_STUB, Z_STUB = "10.2.1.0/24", "10.3.1.0/24"
Y_ADDRS = {BACKBONE["y"] + ".1", AREA_1["y"] + ".1"}

VIA_A, VIA_C = (BACKBONE["x"] + ".2", "a0"), (AREA_1["x"] + ".2", "c0")
# x's routes: the backbone links of y and z through a; area 1's networks
# through c; z's area-2 stub from z's backbone summary; the range's
# discard route.
X_ROUTES = {**via(VIA_A, BACKBONE["y"] + ".0/24", BACKBONE["z"] + ".0/24", Z_STUB),
            **via(VIA_C, AREA_1["y"] + ".0/24", AREA_1["z"] + ".0/24", C_STUB),
            RANGE: frozenset({("blackhole", None)})}
# Once z's backbone link is down: its link and z's backbone summary go; a
# (BIRD) keeps its own address on that link as a host route.
X_ROUTES_Z_CUT = {**{p: h for p, h in X_ROUTES.items() if p not in (BACKBONE["z"] + ".0/24", Z_STUB)},
                  **via(VIA_A, BACKBONE["z"] + ".2/32")}

PEER_BOUND = 30  # s: a routes the range through y once everything converged
KILL_BOUND = 10  # s: no kernel routes through y after its ospfd is killed
CUT_BOUND = 20  # s: x's routes follow z's lost backbone link


def build(side):
    lab = side.lab
    x, a, c = side.x, side.router("a"), side.router("c")
    y, z = side.router("y"), side.router("z")
    for name, r in (("x", x), ("y", y), ("z", z)):
        lab.line(r, "a0", BACKBONE[name] + ".1/24", a, name + "0", BACKBONE[name] + ".2/24")
        lab.line(r, "c0", AREA_1[name] + ".1/24", c, name + "0", AREA_1[name] + ".2/24")
    for r, ifname, net in ((c, "stub0", C_STUB), (z, "stub2", Z_STUB)):
        base = net.rsplit(".", 1)[0]
        lab.line(r, ifname, base + ".1/24", lab.router(r.short + ifname), "up0", base + ".2/24")
    lab.bird(a, ospf=Ospf(RID["a"], [Intf("x0"), Intf("y0"), Intf("z0")]))
    lab.bird(c, ospf=Ospf(RID["c"], [Intf(n, area=AREA1) for n in ("x0", "y0", "z0")] +
                          [Intf("stub0", area=AREA1, passive=True)]))
    lab.bird(z, ospf=Ospf(RID["z"], [Intf("a0"), Intf("c0", area=AREA1), Intf("stub2", area=AREA2, passive=True)]))
    lab.frr(y, ospf=Ospf(RID["y"], [Intf("a0"), Intf("c0", area=AREA1)],
                         ranges={AREA1: (RANGE, Y_RANGE_COST)}))
    side.start_x(Ospf(RID["x"], [Intf("a0"), Intf("c0", area=AREA1)], ranges={AREA1: (RANGE, X_RANGE_COST)}))


# ---------------------------------------------------------------- what the others hold

def bird_routes(side, name):
    return kernel_routes(side.node[name], "bird", {})


def routes_via_y(side):
    """{router: [(prefix, gateway, device)]} of the kernel routes through
    one of y's addresses, at every router but y."""
    held = {n: bird_routes(side, n) for n in ("a", "c", "z")}
    held["x"] = side.routes()
    out = {}
    for n, routes in held.items():
        hops = [(p, gw, dev) for p, h in routes.items() for gw, dev in h if gw in Y_ADDRS]
        if hops:
            out[n] = hops
    return out


def x_summaries(side, node, area):
    """{(prefix, metric)} of the network summaries of x in `area` as the
    BIRD router `node` reads them."""
    return {(p, m) for kind, p, m in x_summaries_at_b(side, node, area) if kind == "xnetwork"}


def range_only_in_backbone(side):
    """x's range is summarised into the backbone (seen at a), and not into
    area 1, the area it summarises (seen at c)."""
    return (RANGE, X_RANGE_COST) in x_summaries(side, "a", AREA0) and \
        not any(p == RANGE for p, _ in x_summaries(side, "c", AREA1))


def kill_ospfd(side, name):
    """SIGKILL to the FRR ospfd of router `name`: it flushes nothing."""
    with open(os.path.join(side.node[name].dir, "ospfd.pid"), encoding="utf-8") as f:
        os.kill(int(f.read().strip()), signal.SIGKILL)


# ---------------------------------------------------------------- the test

def test_border_routers_lost_in_one_or_every_area(sides):
    ours, frr = sides
    for s in sides:
        build(s)
    t_full, t_frr, t_ours = converge(sides, [RID["a"], RID["c"]], X_ROUTES)
    # y is the cheaper way to the range for a, and the range is ours in
    # the backbone only while both border routers run.
    assert wait_until(lambda: all(any(gw in Y_ADDRS for gw, _ in bird_routes(s, "a").get(RANGE, ()))
                                  and range_only_in_backbone(s) for s in sides), PEER_BOUND, step=0.25), \
        {s.name: (bird_routes(s, "a").get(RANGE), x_summaries(s, "a", AREA0), x_summaries(s, "c", AREA1))
         for s in sides}

    # 1. y's ospfd dies: nobody routes through it within the bound, x's
    # range is still advertised into the backbone only, and x's routes
    # stay as they were.
    for s in sides:
        kill_ospfd(s, "y")
    assert wait_until(lambda: not any(routes_via_y(s) for s in sides), KILL_BOUND, step=0.25), \
        {s.name: routes_via_y(s) for s in sides}
    assert all(range_only_in_backbone(s) for s in sides), \
        {s.name: (x_summaries(s, "a", AREA0), x_summaries(s, "c", AREA1)) for s in sides}
    # y's links are stubs of a and c now: x's routes to them come back as
    # they were once a and c re-originate.
    assert wait_until(lambda: ours.routes() == frr.routes() == X_ROUTES, CUT_BOUND, step=0.25), \
        diff(ours.routes(), frr.routes()) + ours.complaints()

    # 2. z's backbone link goes down; z stays a border router through area
    # 1. x drops what z's backbone summaries gave it, as FRR does.
    for s in sides:
        s.node["z"].run("ip", "link", "set", "a0", "down")
    assert wait_until(lambda: frr.routes() == X_ROUTES_Z_CUT, CUT_BOUND, step=0.25), \
        "FRR at x: " + diff(frr.routes(), X_ROUTES_Z_CUT, ("FRR's", "expected"))
    assert wait_until(lambda: ours.routes() == frr.routes(), CUT_BOUND, step=0.25), \
        diff(ours.routes(), frr.routes()) + ours.complaints()
    assert ours.routes() == frr.routes() == X_ROUTES_Z_CUT, diff(ours.routes(), frr.routes())
    print("border routers lost: x Full after %.1f s, FRR's routes complete after %.1f s, ours equal after %.1f s"
          % (t_full, t_frr, t_ours))
    alive_and_quiet(ours)
