"""OSPF routes in our kernel: what the daemon installs at a node equals what
FRR installs when FRR runs at that node instead.

Each test builds its topology twice, at the same time, in two labs of their
own: once with the daemon at the node "x" and once with FRR's ospfd there,
with the same addresses, router id, costs and interface names. The other
routers are FRR and BIRD in both. Once the adjacencies of x are Full, FRR's
kernel at x must hold the routes the topology implies (written out below,
so that an empty or broken run cannot pass), and our kernel's routes of our
own protocol must equal FRR's `proto ospf` routes, as a set of (prefix,
gateway, device) per next hop, and stay so (on a point-to-point device the
peer's address as gateway counts as none: FRR names it, we do not). Externals are left out: the
peers redistribute a static route to have AS-external LSAs around, but
only intra-area routes are compared. Two topologies:

- a LAN of x, FRR and BIRD; each of the three has a stub network (a veth
  to a namespace without OSPF; x's own is connected, so no OSPF route),
  and FRR and BIRD share a second LAN behind x, reached through either of
  them at equal cost;
- a diamond: x linked to b (FRR) and c (BIRD), both linked to d (FRR), which
  has a stub network. x's two links are veths or true point-to-point tun
  links. The route to d's stub has two next hops; when d's stub goes down
  the route leaves our kernel within a bound.

Hello 1 s and dead 4 s everywhere; every wait is bounded.
"""

import ipaddress
import json
import time

import pytest

from lab import Intf, Lab, Ospf, close_clean, neigh_changes, neigh_states, require_peers
from nsutil import require_root, wait_until
from test_ospf_flood import no_errors

# The protocol number the daemon writes on its own kernel routes
# (NlProtocol::Quarn); FRR writes "ospf" (188).
OUR_PROTO, FRR_PROTO = "73", "ospf"
LOG = "info,quarnrtd::ospf::ospf_neigh=debug"
RID = {"x": "10.255.0.1", "b": "10.255.0.2", "c": "10.255.0.3", "d": "10.255.0.4"}

FULL_BOUND = 30  # s: adjacencies of x Full (BIRD on a LAN waits a dead interval first)
ROUTES_BOUND = 40  # s: FRR's routes at x complete (BIRD originates 5 s after a change)
AGREE_BOUND = 20  # s: ours equal FRR's, once FRR's are complete
WITHDRAW_BOUND = 10  # s: a lost stub network leaves our kernel


# ---------------------------------------------------------------- kernel routes

def ptp_peers(r):
    """{device: peer address} of the point-to-point devices in `r`."""
    out = r.run("ip", "-j", "addr", "show").stdout
    return {e["ifname"]: a["address"] for e in json.loads(out) if "POINTOPOINT" in e.get("flags", [])
            for a in e.get("addr_info", []) if a.get("family") == "inet" and "address" in a}


def kernel_routes(r, proto, peers):
    """{prefix: frozenset of (gateway, device)} of the main table's routes
    of `proto` in `r`; a multipath route gives one pair per next hop, a
    route that is not unicast the pair (its type, None).

    Out of a point-to-point device (`peers` maps it to its peer address)
    a packet reaches the one router at the other end with or without a
    gateway: FRR names the peer (onlink), we name none, as a next hop over
    a point-to-point link needs no address. Both count as no gateway."""
    out = r.run("ip", "-j", "route", "show", "proto", proto, check=False).stdout
    routes = {}
    for e in json.loads(out) if out.strip() else []:
        dst = "0.0.0.0/0" if e.get("dst") == "default" else e["dst"]
        prefix = str(ipaddress.ip_network(dst, strict=False))
        if e.get("type", "unicast") != "unicast":
            hops = {(e["type"], None)}
        else:
            hops = {(h.get("gateway"), h.get("dev")) for h in (e.get("nexthops") or [e])}
            hops = {(None if dev in peers and gw == peers[dev] else gw, dev) for gw, dev in hops}
        routes[prefix] = routes.get(prefix, frozenset()) | frozenset(hops)
    return routes


def flat(routes):
    return {(p, gw, dev) for p, hops in routes.items() for gw, dev in hops}


def diff(ours, frr, names=("ours", "FRR's")):
    """Where two route sets differ, for an assertion message."""
    a, b = flat(ours), flat(frr)
    return "only {0}: {2}; only {1}: {3}; {0}: {4}; {1}: {5}".format(
        *names, sorted(a - b), sorted(b - a), sorted(a), sorted(b))


# ---------------------------------------------------------------- one run of a topology

class Side:
    """One of the two runs: the daemon at x (`ours`) or FRR's ospfd."""

    def __init__(self, lab, ours):
        self.lab, self.ours = lab, ours
        self.name = "ours" if ours else "FRR"
        self.x = lab.router("x")
        self.node = {"x": self.x}
        self.d = None
        self._peers = None

    def router(self, name):
        self.node[name] = self.lab.router(name)
        return self.node[name]

    def start_x(self, ospf):
        if self.ours:
            self.d = self.lab.daemon(self.x, ospf, log_filter=LOG)
        else:
            self.lab.frr(self.x, ospf=ospf)

    def full(self):
        """The router ids x holds Full."""
        if self.ours:
            return {rid for rid, s in neigh_states(self.d.lines()).items() if s == "Full"}
        return {rid for rid, s in self.lab.frr_neighbors(self.x).items() if s.startswith("Full")}

    def routes(self, exclude=()):
        if self._peers is None:  # the topology is built by now
            self._peers = ptp_peers(self.x)
        got = kernel_routes(self.x, OUR_PROTO if self.ours else FRR_PROTO, self._peers)
        return {p: h for p, h in got.items() if p not in exclude}

    def state(self):
        """What x thinks of its neighbours, for a failure message."""
        if self.ours:
            return {"ours": neigh_changes(self.d.lines())[-12:]}
        return {"FRR": self.lab.frr_neighbors(self.x)}

    def complaints(self):
        """Our last warnings and errors, for a failure message."""
        return "; our last warnings and errors: %s" % [l for l in self.d.lines()
                                                       if l.startswith(("[WARN", "[ERROR"))][-10:]


@pytest.fixture
def sides():
    """Two labs: (the daemon at x, FRR at x), closed after the test; each
    teardown must leave nothing behind."""
    require_root()
    require_peers("frr", "bird")
    labs = [Lab(), Lab()]
    try:
        yield [Side(labs[0], True), Side(labs[1], False)]
    finally:
        try:
            close_clean(labs[0])
        finally:
            close_clean(labs[1])


def converge(sides, neighbours, expected, exclude=()):
    """Waits until x is Full with `neighbours` in both runs, FRR's routes
    at x (less `exclude`) are `expected`, and ours equal them for a few
    seconds. Returns the seconds each step took from the call."""
    ours, frr = sides
    t0 = time.monotonic()
    assert wait_until(lambda: all(s.full() >= set(neighbours) for s in sides), FULL_BOUND, step=0.25), \
        ("x not Full with", sorted(neighbours), [s.state() for s in sides])
    t_full = time.monotonic() - t0
    assert wait_until(lambda: frr.routes(exclude) == expected, ROUTES_BOUND, step=0.25), \
        "FRR at x: " + diff(frr.routes(exclude), expected, ("FRR's", "expected"))
    t_frr = time.monotonic() - t0
    assert wait_until(lambda: ours.routes(exclude) == frr.routes(exclude), AGREE_BOUND, step=0.25), \
        diff(ours.routes(exclude), frr.routes(exclude)) + ours.complaints()
    t_ours = time.monotonic() - t0
    # Nothing flaps: both stay as they are.
    time.sleep(3)
    assert ours.routes(exclude) == frr.routes(exclude) == expected, \
        diff(ours.routes(exclude), frr.routes(exclude)) + ours.complaints()
    return t_full, t_frr, t_ours


def when_gone(sides, prefix, bound):
    """{side name: seconds until `prefix` left x's kernel, or None when it
    did not within `bound`}."""
    t0, gone = time.monotonic(), {}

    def all_gone():
        for s in sides:
            if s.name not in gone and prefix not in s.routes():
                gone[s.name] = time.monotonic() - t0
        return len(gone) == len(sides)
    wait_until(all_gone, bound, step=0.1)
    return {s.name: gone.get(s.name) for s in sides}


# ---------------------------------------------------------------- a LAN of x, FRR and BIRD

B_STATIC, C_STATIC = "10.77.0.0/16", "10.88.0.0/16"  # redistributed: externals, not compared
LAN_EXPECTED = {
    "10.0.1.0/24": frozenset({("10.0.0.2", "lan0"), ("10.0.0.3", "lan0")}),  # behind both
    "10.1.2.0/24": frozenset({("10.0.0.2", "lan0")}),  # b's stub
    "10.1.3.0/24": frozenset({("10.0.0.3", "lan0")}),  # c's stub
}


def build_lan(side):
    """x, b (FRR) and c (BIRD) on lan0 (10.0.0.0/24); b and c also on lan1
    (10.0.1.0/24). Each of x, b, c has a stub network 10.1.<n>.0/24 to a
    namespace without OSPF (x's is connected at x: no OSPF route)."""
    lab = side.lab
    x, b, c = side.x, side.router("b"), side.router("c")
    lab.lan("lan0", [(x, "lan0", "10.0.0.1/24"), (b, "lan0", "10.0.0.2/24"), (c, "lan0", "10.0.0.3/24")])
    lab.lan("lan1", [(b, "lan1", "10.0.1.2/24"), (c, "lan1", "10.0.1.3/24")])
    for r, n in ((x, 1), (b, 2), (c, 3)):
        lab.line(r, "stub0", "10.1.%d.1/24" % n, lab.router(r.short + "stub"), "stub0", "10.1.%d.2/24" % n)
    peer_intfs = [Intf("lan0"), Intf("lan1"), Intf("stub0", passive=True)]
    lab.frr(b, ospf=Ospf(RID["b"], peer_intfs, redistribute=["static"], static=[B_STATIC]))
    lab.bird(c, ospf=Ospf(RID["c"], peer_intfs, redistribute=["static"], static=[C_STATIC]))
    side.start_x(Ospf(RID["x"], [Intf("lan0"), Intf("stub0", passive=True)]))


def test_lan_routes_equal_frrs(sides):
    for s in sides:
        build_lan(s)
    t_full, t_frr, t_ours = converge(sides, [RID["b"], RID["c"]], LAN_EXPECTED, exclude=(B_STATIC, C_STATIC))
    print("LAN: x Full after %.1f s, FRR's routes complete after %.1f s, ours equal after %.1f s"
          % (t_full, t_frr, t_ours))
    ours = sides[0]
    no_errors(ours.d)
    assert ours.d.wait_exit(timeout=0.1) is None, ours.d.log()[-3000:]


# ---------------------------------------------------------------- a diamond

D_STUB = "10.4.0.0/24"


def diamond_expected(link):
    """x's routes: over a tun link without a gateway (see kernel_routes)."""
    via_b, via_c = ((None, "b0"), (None, "c0")) if link == "ptp" else (("10.0.12.2", "b0"), ("10.0.13.3", "c0"))
    return {"10.0.24.0/24": frozenset({via_b}),  # b - d
            "10.0.34.0/24": frozenset({via_c}),  # c - d
            D_STUB: frozenset({via_b, via_c})}


def build_diamond(side, link):
    """x -b0/x0- b (FRR), x -c0/x0- c (BIRD), b -d0/b0- d (FRR), c -d0/c0- d;
    d's stub0 has 10.4.0.0/24. x's links are 10.0.1<n>.0/24 veths or tun
    links between 10.0.1<n>.1 and .<n> (`link` "veth" or "ptp"); d's are
    veths 10.0.<n>4.0/24."""
    lab = side.lab
    x, b, c, d = side.x, side.router("b"), side.router("c"), side.router("d")
    ptp = link == "ptp"
    for r, n in ((b, 2), (c, 3)):
        if ptp:
            lab.ptp(x, r.short + "0", "10.0.1%d.1/32" % n, r, "x0", "10.0.1%d.%d/32" % (n, n))
        else:
            lab.line(x, r.short + "0", "10.0.1%d.1/24" % n, r, "x0", "10.0.1%d.%d/24" % (n, n))
        lab.line(r, "d0", "10.0.%d4.%d/24" % (n, n), d, r.short + "0", "10.0.%d4.4/24" % n)
    lab.line(d, "stub0", "10.4.0.1/24", lab.router("dstub"), "stub0", "10.4.0.2/24")
    net = "ptp" if ptp else None
    mid = [Intf("x0", network=net), Intf("d0")]
    lab.frr(b, ospf=Ospf(RID["b"], mid))
    lab.bird(c, ospf=Ospf(RID["c"], mid))
    lab.frr(d, ospf=Ospf(RID["d"], [Intf("b0"), Intf("c0"), Intf("stub0", passive=True)]))
    side.start_x(Ospf(RID["x"], [Intf("b0", network=net), Intf("c0", network=net)]))


@pytest.mark.parametrize("link", ["veth", "ptp"])
def test_diamond_routes_equal_frrs_with_two_next_hops_and_follow_a_lost_stub(sides, link):
    for s in sides:
        build_diamond(s, link)
    expected = diamond_expected(link)
    t_full, t_frr, t_ours = converge(sides, [RID["b"], RID["c"]], expected)
    ours = sides[0]
    # One multipath route in our kernel, not two routes of the prefix.
    entries = json.loads(ours.x.run("ip", "-j", "route", "show", D_STUB, "proto", OUR_PROTO).stdout)
    assert len(entries) == 1 and len(entries[0].get("nexthops", [])) == 2, entries

    # d's stub goes down in both runs: the route leaves both kernels, ours
    # within the bound, and the rest stays.
    for s in sides:
        s.node["d"].run("ip", "link", "set", "stub0", "down")
    gone = when_gone(sides, D_STUB, WITHDRAW_BOUND)
    assert gone["ours"] is not None, "%s still routed after %d s: %s%s" % (D_STUB, WITHDRAW_BOUND, ours.routes(),
                                                                       ours.complaints())
    rest = {p: h for p, h in expected.items() if p != D_STUB}
    assert wait_until(lambda: ours.routes() == sides[1].routes() == rest, 5, step=0.25), \
        diff(ours.routes(), sides[1].routes())
    print("diamond (%s): x Full after %.1f s, FRR's routes complete after %.1f s, ours equal after %.1f s; "
          "stub gone from our kernel after %.2f s, from FRR's after %.2f s"
          % (link, t_full, t_frr, t_ours, gone["ours"], gone["FRR"] if gone["FRR"] is not None else -1))
    no_errors(ours.d)
    assert ours.d.wait_exit(timeout=0.1) is None, ours.d.log()[-3000:]
