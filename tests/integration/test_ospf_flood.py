"""Flooding with FRR and BIRD: adjacencies reach Full, link-state databases
agree, LSAs cross us from one peer to the other, changes and flushes
follow, and retransmission lists drain.

Our database has no view yet, so agreement is read from the peers: FRR's
`show ip ospf database json` and BIRD's `show ospf lsadb` must hold the
same LSAs (type, id, advertising router) with the same sequence numbers
and checksums, ours among them. Where we are the only path between the
peers, what one originates must reach the other through us: captures on
our interfaces show our LS Updates carrying it. Two labs:

- a LAN of three (us, FRR, BIRD), once with us DR and once DROther: every
  adjacency with us is Full in the roles elected, the Network-LSA is the
  DR's and lists all three routers;
- a line FRR -(tun)- us -(tun)- BIRD, plus a stub network of ours (a veth
  whose far end sits in a namespace without OSPF). Both peers redistribute
  a static route. This lab is built once for the module and its tests run
  in order: agreement, routes to our stub network, LSAs across us, quiet
  retransmission lists, then a change and a flush on FRR that reach BIRD.

Hello 1 s and dead 4 s everywhere; every wait is bounded.
"""

import re
import time

import pytest

from lab import Intf, Lab, Ospf, elections, lab, neigh_changes, neigh_states, require_peers  # noqa: F401
from nsutil import require_root, wait_until
from test_ospf_dd import ls_updates

RID_OURS, RID_FRR, RID_BIRD = "10.255.0.1", "10.255.0.2", "10.255.0.3"
LOG = ("info,quarnrtd::ospf::ospf_neigh=debug,quarnrtd::ospf::ospf_elect=debug,"
       "quarnrtd::ospf::ospf_lsreq=debug")
ROUTER, NETWORK, AS_EXTERNAL = 1, 2, 5
MAX_AGE = 3600

# FRR's JSON groups LSAs by kind under these keys.
_FRR_KINDS = {"routerLinkStates": 1, "networkLinkStates": 2, "summaryLinkStates": 3,
              "asbrSummaryLinkStates": 4, "asExternalLinkStates": 5, "nssaExternalLinkStates": 7}


# ---------------------------------------------------------------- databases

def frr_lsdb(lab, r):
    """{(type, id, adv): (seq, checksum, age)} of FRR's database (all areas
    and the AS-external part)."""
    j = lab.frr_ospf_database(r) or {}
    groups = [j] + list(j.get("areas", {}).values())
    out = {}
    for g in groups:
        for name, kind in _FRR_KINDS.items():
            for l in g.get(name, []) if isinstance(g.get(name), list) else []:
                out[(kind, l["lsId"], l["advertisedRouter"])] = (int(l["sequenceNumber"], 16),
                                                                 int(l["checksum"], 16), l["lsaAge"])
    return out


_BIRD_LSA = re.compile(r"^\s*([0-9a-f]{4})\s+([\d.]+)\s+([\d.]+)\s+([0-9a-f]{8})\s+(\d+)\s+([0-9a-f]{1,4})\s*$")


def bird_lsadb(lab, r):
    """The same from BIRD's `show ospf lsadb`."""
    out = {}
    for line in lab.birdc(r, "show ospf lsadb").splitlines():
        m = _BIRD_LSA.match(line)
        if m:
            t, lsid, adv, seq, age, ck = m.groups()
            out[(int(t, 16), lsid, adv)] = (int(seq, 16), int(ck, 16), int(age))
    return out


def instances(db):
    """A database without the ages, and without flushed LSAs: what two
    copies must agree on. (FRR keeps a flushed LSA of its own at MaxAge
    long after every neighbour acknowledged it; BIRD lets it go at once.)"""
    return {k: v[:2] for k, v in db.items() if v[2] < MAX_AGE}


def agreed(lab, frr, bird):
    """The LSAs FRR and BIRD both hold, when they hold the same instances
    of the same ones (and something); else None."""
    f, b = instances(frr_lsdb(lab, frr)), instances(bird_lsadb(lab, bird))
    return f if f and f == b else None


def show(lab, frr, bird):
    """Where FRR's and BIRD's databases differ, for a failure message."""
    f, b = frr_lsdb(lab, frr), bird_lsadb(lab, bird)
    return {"frr only or other": {k: v for k, v in f.items() if b.get(k, (0, 0, 0))[:2] != v[:2]},
            "bird only or other": {k: v for k, v in b.items() if f.get(k, (0, 0, 0))[:2] != v[:2]},
            "both": sorted(set(f) & set(b))}


def attached_routers(lab, frr, lsid):
    """The attached routers of the Network-LSA `lsid`, as FRR holds it."""
    text = lab.vtysh(frr, "show ip ospf database network " + lsid, as_json=False)
    return set(re.findall(r"Attached Router: ([\d.]+)", text))


def path_to_full(lines, rid):
    """Our neighbour `rid`'s states from ExStart on."""
    news = [new for r, _, _, new in neigh_changes(lines) if r == rid]
    return news[news.index("ExStart"):] if "ExStart" in news else news


FULL_PATHS = (["ExStart", "Exchange", "Loading", "Full"], ["ExStart", "Exchange", "Full"])


def kernel_route(r, prefix):
    """The line of `ip route` in `r` for `prefix`, or None."""
    for line in r.run("ip", "route", "show", prefix, check=False).stdout.splitlines():
        if line.startswith(prefix + " "):
            return line
    return None


def no_errors(d):
    bad = [l for l in d.lines() if l.startswith("[ERROR")]
    assert not bad, bad


# ---------------------------------------------------------------- a LAN of three

FRR_ROLE = {"DR": "DR", "BDR": "Backup", "DROther": "DROther"}
BIRD_ROLE = {"DR": "DR", "BDR": "BDR", "DROther": "Other"}
ADDR = {RID_OURS: "10.0.0.1", RID_FRR: "10.0.0.2", RID_BIRD: "10.0.0.3"}
# (our priority, FRR's, BIRD's) -> DR, BDR
LAN_CASES = {"we-dr": ((10, 5, 1), RID_OURS, RID_FRR), "we-drother": ((1, 5, 10), RID_BIRD, RID_FRR)}


@pytest.mark.parametrize("case", list(LAN_CASES))
def test_lan_of_three_reaches_full_and_databases_agree(lab, case):
    require_peers("frr", "bird")
    (p_ours, p_frr, p_bird), dr, bdr = LAN_CASES[case]
    ours, frr, bird = lab.router("ours"), lab.router("frr"), lab.router("bird")
    lab.lan("lan", [(ours, "lan0", "10.0.0.1/24"), (frr, "lan0", "10.0.0.2/24"), (bird, "lan0", "10.0.0.3/24")])
    d = lab.daemon(ours, Ospf(RID_OURS, [Intf("lan0", priority=p_ours)]), log_filter=LOG)
    lab.frr(frr, ospf=Ospf(RID_FRR, [Intf("lan0", priority=p_frr)]))
    lab.bird(bird, ospf=Ospf(RID_BIRD, [Intf("lan0", priority=p_bird)]))

    def roles():
        ours_e = elections(d.lines())
        return {"frr": lab.frr_dr_bdr(frr, "lan0"), "bird": lab.bird_dr_bdr(bird),
                "ours": ours_e[-1] if ours_e else None}
    assert wait_until(lambda: set(roles().values()) == {(dr, bdr)}, 25, step=0.25), (dr, bdr, roles())
    role = "DR" if dr == RID_OURS else "BDR" if bdr == RID_OURS else "DROther"

    # Every adjacency with us is Full, on both sides, in the roles elected.
    def full():
        return (lab.frr_neighbors(frr).get(RID_OURS) == "Full/" + FRR_ROLE[role]
                and lab.bird_neighbors(bird).get(RID_OURS) == "Full/" + BIRD_ROLE[role]
                and neigh_states(d.lines()) == {RID_FRR: "Full", RID_BIRD: "Full"})
    assert wait_until(full, 20, step=0.25), (role, lab.frr_neighbors(frr), lab.bird_neighbors(bird),
                                             neigh_changes(d.lines()))
    for rid in (RID_FRR, RID_BIRD):
        assert path_to_full(d.lines(), rid) in FULL_PATHS, (rid, neigh_changes(d.lines()))

    # Both databases settle on the same instances, ours among them, and a
    # Network-LSA of the DR that lists all three of us.
    net = (NETWORK, ADDR[dr], dr)

    def settled():
        db = agreed(lab, frr, bird)
        return db if db and net in db and attached_routers(lab, frr, ADDR[dr]) == {RID_OURS, RID_FRR, RID_BIRD} \
            else None
    db = wait_until(settled, 20, step=0.5)
    assert db, (net, attached_routers(lab, frr, ADDR[dr]), show(lab, frr, bird))
    for rid in (RID_OURS, RID_FRR, RID_BIRD):
        assert (ROUTER, rid, rid) in db, (rid, db)
    # The only Network-LSA of this LAN is the DR's (a stale one of a
    # former DR would have been flushed).
    assert [k for k in db if k[0] == NETWORK] == [net], db
    assert full(), (lab.frr_neighbors(frr), lab.bird_neighbors(bird), neigh_changes(d.lines()))
    no_errors(d)
    assert d.wait_exit(timeout=0.1) is None, d.log()[-3000:]


# ---------------------------------------------------------------- the line FRR - us - BIRD

STUB_NET, OUR_STUB_ADDR = "10.9.0.0/24", "10.9.0.1/24"
FRR_LINK = ("10.0.12.1", "10.0.12.2")  # ours, FRR's
BIRD_LINK = ("10.0.13.1", "10.0.13.3")  # ours, BIRD's
FRR_STATIC, BIRD_STATIC, FRR_NEW = "10.77.0.0/16", "10.88.0.0/16", "10.66.0.0/16"


class Line:
    """The module's lab: FRR -(tun0)- us -(tun1)- BIRD, and our stub0."""

    def __init__(self, lab, log=LOG):
        require_peers("frr", "bird", "tcpdump")
        self.lab = lab
        ours, frr, bird, stub = (lab.router(n) for n in ("ours", "frr", "bird", "stub"))
        self.ours, self.frr, self.bird, self.stub = ours, frr, bird, stub
        lab.ptp(ours, "tun0", FRR_LINK[0] + "/32", frr, "tun0", FRR_LINK[1] + "/32")
        lab.ptp(ours, "tun1", BIRD_LINK[0] + "/32", bird, "tun0", BIRD_LINK[1] + "/32")
        # The far end of our stub network speaks no OSPF.
        lab.line(ours, "stub0", OUR_STUB_ADDR, stub, "stub0", "10.9.0.2/24")
        self.to_frr = lab.capture(ours, "tun0", "ip proto 89")
        self.to_bird = lab.capture(ours, "tun1", "ip proto 89")
        self.d = lab.daemon(ours, Ospf(RID_OURS, [Intf("tun0"), Intf("tun1"), Intf("stub0")]), log_filter=log)
        lab.frr(frr, ospf=Ospf(RID_FRR, [Intf("tun0", network="ptp")], redistribute=["static"],
                               static=[FRR_STATIC]))
        lab.bird(bird, ospf=Ospf(RID_BIRD, [Intf("tun0", network="ptp")], redistribute=["static"],
                                 static=[BIRD_STATIC]))

    def full(self):
        return (self.lab.frr_neighbors(self.frr).get(RID_OURS) == "Full/-"
                and self.lab.bird_neighbors(self.bird).get(RID_OURS) == "Full/PtP"
                and neigh_states(self.d.lines()) == {RID_FRR: "Full", RID_BIRD: "Full"})

    def converged(self):
        """Waits for Full everywhere and agreeing databases that hold both
        peers' statics; returns the database."""
        assert wait_until(self.full, 20, step=0.25), (self.lab.frr_neighbors(self.frr),
                                                      self.lab.bird_neighbors(self.bird),
                                                      neigh_changes(self.d.lines()))

        def settled():
            db = agreed(self.lab, self.frr, self.bird)
            exts = {k[2] for k in db or {} if k[0] == AS_EXTERNAL}
            return db if exts >= {RID_FRR, RID_BIRD} else None
        db = wait_until(settled, 20, step=0.5)
        assert db, show(self.lab, self.frr, self.bird)
        return db

    def frr_conf(self, *lines):
        self.frr.run("vtysh", "--vty_socket", self.frr.dir, "-c", "configure terminal",
                     *[x for l in lines for x in ("-c", l)])


@pytest.fixture(scope="module")
def line():
    """The line, built once for the module's tests below and taken down
    after the last (also when one fails); nothing may be left behind."""
    require_root()
    lb = Lab()
    try:
        yield Line(lb)
    finally:
        errors = lb.close()
        wait_until(lambda: not lb.leftovers(), 5, step=0.1)
        left = lb.leftovers()
        assert not errors and not left, "lab teardown: errors %s, left behind %s" % (errors, left)


def test_point_to_point_adjacencies_reach_full_and_databases_agree(line):
    db = line.converged()
    for rid in (RID_FRR, RID_BIRD):
        assert path_to_full(line.d.lines(), rid) in FULL_PATHS, (rid, neigh_changes(line.d.lines()))
    # Our Router-LSA is there, the same instance in both; so are theirs.
    for rid in (RID_OURS, RID_FRR, RID_BIRD):
        assert (ROUTER, rid, rid) in db, (rid, db)
    # Our Router-LSA describes our stub network (FRR shows the links).
    links = line.lab.vtysh(line.frr, "show ip ospf database router " + RID_OURS, as_json=False)
    assert re.search(r"Stub Network\s+\(Link ID\) Net: 10\.9\.0\.0\s+\(Link Data\) Network Mask: 255\.255\.255\.0",
                     links), links
    no_errors(line.d)


def test_peers_route_to_our_stub_network(line):
    line.converged()
    # FRR and BIRD both compute a route to our stub network and put it in
    # their kernels, via our end of their link.
    want = {"frr": (line.frr, FRR_LINK[0]), "bird": (line.bird, BIRD_LINK[0])}

    def routes():
        got = {k: kernel_route(r, STUB_NET) for k, (r, _) in want.items()}
        return got if all(got[k] and " via %s dev tun0 " % gw in got[k] for k, (_, gw) in want.items()) else None
    assert wait_until(routes, 15, step=0.5), {k: r.run("ip", "route").stdout for k, (r, _) in want.items()}


def test_each_peers_lsas_reach_the_other_through_us(line):
    db = line.converged()
    frr_db, bird_db = frr_lsdb(line.lab, line.frr), bird_lsadb(line.lab, line.bird)
    # Everything FRR originates (its Router-LSA and the AS-external for its
    # static route) BIRD holds in the same instance, and the other way
    # round. We are the only path between them.
    for origin, own_db, cap in ((RID_FRR, frr_db, line.to_bird), (RID_BIRD, bird_db, line.to_frr)):
        own = {k: v[:2] for k, v in own_db.items() if k[2] == origin}
        assert {t for t, _, _ in own} >= {ROUTER, AS_EXTERNAL}, own
        assert all(db.get(k) == v for k, v in own.items()), (own, db)
        # ... and we carried each of those instances in an LS Update of
        # ours on the link to the other.
        carried = {((l.type, l.id, l.adv), (l.seq, l.checksum)) for u in ls_updates(cap, RID_OURS) for l in u.lsas}
        missing = [k for k in own.items() if k not in carried]
        assert not missing, (origin, missing, sorted(carried))
    # Each peer routes to the other's static through us.
    for r, prefix, gw in ((line.frr, BIRD_STATIC, FRR_LINK[0]), (line.bird, FRR_STATIC, BIRD_LINK[0])):
        got = wait_until(lambda: kernel_route(r, prefix), 15, step=0.5)
        assert got and " via %s dev tun0 " % gw in got, (prefix, r.run("ip", "route").stdout)


WINDOW, QUIET = 15, 10  # s: the observation, and its tail that must be quiet


def test_retransmission_lists_drain(line):
    line.converged()
    time.sleep(3)
    # Over WINDOW seconds, the last QUIET of them see no retransmission of
    # ours, and FRR never lists anything to retransmit to us then.
    start = time.monotonic()
    time.sleep(WINDOW - QUIET)
    mark = len(line.d.lines())
    frr_counts = []
    while time.monotonic() < start + WINDOW:
        n = (line.lab.vtysh(line.frr, "show ip ospf neighbor detail json") or {}).get("neighbors", {})
        frr_counts += [e.get("linkStateRetransmissionListCounter") for e in n.get(RID_OURS, [])]
        time.sleep(1)
    again = [l for l in line.d.lines()[mark:] if "Retransmitting" in l]
    assert not again, again
    assert frr_counts and set(frr_counts) == {0}, frr_counts
    assert line.full(), neigh_changes(line.d.lines())
    no_errors(line.d)


def test_a_new_external_route_on_frr_reaches_bird_and_its_flush_too(line):
    line.converged()
    key = (AS_EXTERNAL, FRR_NEW.split("/")[0], RID_FRR)
    line.frr_conf("ip route %s blackhole" % FRR_NEW)
    frr_has = wait_until(lambda: frr_lsdb(line.lab, line.frr).get(key), 10, step=0.1)
    assert frr_has, frr_lsdb(line.lab, line.frr)
    t0 = time.monotonic()
    # BIRD gets the same instance through us within a few seconds, and
    # routes to it through us.
    bird_has = wait_until(lambda: bird_lsadb(line.lab, line.bird).get(key), 5, step=0.1)
    assert bird_has and bird_has[:2] == frr_has[:2], (frr_has, bird_lsadb(line.lab, line.bird))
    took = time.monotonic() - t0
    carried = [l for u in ls_updates(line.to_bird, RID_OURS) for l in u.lsas
               if (l.type, l.id, l.adv, l.seq, l.checksum) == key + frr_has[:2]]
    assert carried, ls_updates(line.to_bird, RID_OURS)[-5:]
    got = wait_until(lambda: kernel_route(line.bird, FRR_NEW), 10, step=0.25)
    assert got and " via %s dev tun0 " % BIRD_LINK[0] in got, line.bird.run("ip", "route").stdout

    # Withdrawn: FRR flushes it (MaxAge), the flush crosses us, BIRD lets
    # it go and drops the route.
    line.frr_conf("no ip route %s blackhole" % FRR_NEW)
    gone = wait_until(lambda: (bird_lsadb(line.lab, line.bird).get(key, (0, 0, MAX_AGE))[2] == MAX_AGE
                               and not kernel_route(line.bird, FRR_NEW)), 10, step=0.25)
    assert gone, (bird_lsadb(line.lab, line.bird).get(key), line.bird.run("ip", "route").stdout)
    flushed = [l for u in ls_updates(line.to_bird, RID_OURS) for l in u.lsas
               if (l.type, l.id, l.adv) == key and l.age == MAX_AGE]
    assert flushed, [l for u in ls_updates(line.to_bird, RID_OURS) for l in u.lsas if (l.type, l.id, l.adv) == key]
    # And the two settle on the same database again.
    line.converged()
    print("new AS-external reached BIRD %.2f s after FRR had it" % took)
    no_errors(line.d)
    assert line.d.wait_exit(timeout=0.1) is None, line.d.log()[-3000:]
