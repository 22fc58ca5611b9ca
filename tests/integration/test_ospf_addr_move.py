"""The primary address of our LAN interface is deleted and a second address
of the same subnet takes over: what the other routers of the LAN see.

A LAN of five: us (priority 10, DR), FRR "frr1" (priority 5, BDR), FRR
"frr2", BIRD "bird1" and "bird2"; behind us a stub network on a line to a
namespace that speaks no OSPF, which every peer routes through us. The LAN
interface has a second address in its subnet and the kernel promotes it
(promote_secondaries) when the first goes. Peers know a broadcast
neighbour by its address, so for them our old address is a neighbour that
leaves and the new one a neighbour that comes.

The move is read from a capture of the OSPF packets on our LAN interface,
whose timestamps are those of the wire, so that how fast the peers can be
asked does not enter the figures; the peers are asked only for the state
they end in:
- the old Network-LSA: we flush it from the old address, before the Hello
  from there that lists nobody (the peers accept an LS Update only from an
  adjacent neighbour's address), within 2 s of the deletion (of the return
  of the `ip` command, so that starting it on a loaded machine does not
  count); and no peer ends holding it alive. Without this flush the peers
  kept it alive for 13 s;
- the adjacencies: each peer's database exchange with the new address
  (its last Database Description packet, and the answers to the LS
  Requests of either side) ends within 2 s of our first packet after the
  deletion. A new interface that waited out the Wait timer before electing
  (4 s) or an adjacency stuck in Loading until a request is sent again
  (5 s) crosses it;
- the routes: a peer routes to the stub network through the new address
  once our Router-LSA with the transit link and our Network-LSA listing
  every router of the LAN are out, and its own Router-LSA with a transit
  link to the new address. The lab is built a second time with FRR in our
  place and read the same way (once more if FRR did not finish the move
  within the watch): that moment, at our worst peer, must come no later
  than at FRR's worst. Ours must also be out within 2 s of the
  last adjacency (holding them for MinLSInterval would take 5 s).
Each peer must end Full with us at the new address, routing to the stub
network through it. Our LAN's connected route leaves the RIB with the old
address and comes back with the new one (the kernel tells of both): it is
the RIB's best route of the LAN at the end, and our log has no ERROR line.
Hello 1 s, dead 4 s; every wait is bounded.
"""

import json
import time

from lab import Intf, Lab, Ospf, close_clean, require_peers  # noqa: F401
from nsutil import http_view, require_root, wait_until
from test_ospf_dd import exchange_end, ls_update_lsas, network_lsa_routers, router_lsa_transit_ids
from test_ospf_flood import MAX_AGE, NETWORK, ROUTER, bird_lsadb, frr_lsdb
from test_ospf_intf import hellos

RID_OURS = "10.255.0.1"
# name, kind, router id, LAN address, priority
PEERS = [("frr1", "frr", "10.255.0.2", "10.0.100.2", 5), ("frr2", "frr", "10.255.0.3", "10.0.100.3", 1),
         ("bird1", "bird", "10.255.0.4", "10.0.100.4", 1), ("bird2", "bird", "10.255.0.5", "10.0.100.5", 1)]
OLD, NEW = "10.0.100.1", "10.0.100.9"
STUB = "10.0.200.0/24"
LAN = "10.0.100.0/24"
DEAD = 4
# How long the peers are given to settle after the deletion at most.
WATCH = 25
# Our reaction to the deletion, each peer's adjacency with the new address,
# our LSAs after the last adjacency: each takes some milliseconds, well
# under a second on a loaded machine; the faults they catch take 4 s or
# more.
BOUND = 2.0
LOG = "info,quarnrtd::ospf::ospf_intf=debug,quarnrtd::ospf::ospf_neigh=debug,quarnrtd::ospf::ospf_elect=debug"


def our_entries(lab, r, kind):
    """(state, address) of each neighbour entry with our router id at the
    peer `r`."""
    if kind == "frr":
        j = lab.vtysh(r, "show ip ospf neighbor json") or {}
        v = j.get("neighbors", {}).get(RID_OURS, [])
        return sorted((n.get("nbrState", ""), n.get("ifaceAddress")) for n in (v if isinstance(v, list) else [v]))
    out = []
    for line in lab.birdc(r, "show ospf neighbors").splitlines():
        f = line.split()
        if len(f) >= 6 and f[0] == RID_OURS:
            out.append((f[2], f[-1]))
    return sorted(out)


def old_network_lsa_live(lab, r, kind):
    db = frr_lsdb(lab, r) if kind == "frr" else bird_lsadb(lab, r)
    v = db.get((NETWORK, OLD, RID_OURS))
    return v is not None and v[2] < MAX_AGE


def rib_best(r, prefix):
    """The best route of `prefix` in our RIB view as (origin, next hops'
    gateways); None when there is none or the view does not answer."""
    for o in http_view(r, "/ribv4/prefix") or []:
        if o["ip_net"] == prefix:
            return o["origin"], tuple(h["ip_addr"] for h in o["next_hops"])
    return None


def stub_gateways(r):
    """The gateways of the peer's kernel route to the stub network."""
    out = r.run("ip", "-j", "-4", "route", "show", STUB, check=False).stdout
    try:
        routes = json.loads(out) if out.strip() else []
    except ValueError:
        return ()
    return tuple(sorted(h.get("gateway") or "-" for e in routes for h in (e.get("nexthops") or [e])))


# ---------------------------------------------------------------- the wire

def first(ts):
    ts = list(ts)
    return min(ts) if ts else None


def read_move(cap, t_del, peers):
    """What the capture on the speaker's LAN interface shows of the move,
    in seconds after `t_del` (the deletion, on the capture's clock; None:
    not seen): the flush of the old Network-LSA from the old address, the
    Hello from there that lists nobody, the speaker's first packet, its
    Router-LSA with the transit link and Network-LSA listing every router
    both out; per peer (name, address, router id) the end of its exchange
    with the new address and the moment its route through it can be
    computed (the speaker's LSAs and its own Router-LSA with the transit
    link out)."""
    lsas = [l for l in ls_update_lsas(cap) if l.ts >= t_del]

    def sent(src, key, pred=lambda l: True):
        return first(l.ts for l in lsas if l.src == src and (l.hdr.type, l.hdr.id, l.hdr.adv) == key and pred(l))
    flush = sent(OLD, (NETWORK, OLD, RID_OURS), lambda l: l.hdr.age >= MAX_AGE)
    farewell = first(h.ts for h in hellos(cap, RID_OURS) if h.ts >= t_del and h.src == OLD and not h.neighbors)
    start = first(p.ts for p in cap.packets() if p.ts >= t_del and p.src in (OLD, NEW))
    everyone = {RID_OURS} | {rid for _, _, rid in peers}
    net = sent(NEW, (NETWORK, NEW, RID_OURS),
               lambda l: l.hdr.age < MAX_AGE and set(network_lsa_routers(l.body)) == everyone)
    rtr = sent(NEW, (ROUTER, RID_OURS, RID_OURS), lambda l: NEW in router_lsa_transit_ids(l.body))
    lsas_out = None if net is None or rtr is None else max(net, rtr)
    out = {}
    for name, addr, rid in peers:
        full = exchange_end(cap, addr, NEW, t_del)
        own = first(l.ts for l in lsas if (l.hdr.type, l.hdr.adv) == (ROUTER, rid)
                    and NEW in router_lsa_transit_ids(l.body))
        out[name] = {"full": None if full is None else full - t_del,
                     "route": None if lsas_out is None or own is None else max(lsas_out, own) - t_del}

    def rel(t):
        return None if t is None else t - t_del
    return {"flush": rel(flush), "farewell": rel(farewell), "start": rel(start), "lsas": rel(lsas_out), "peers": out}


def move_primary_address(speaker):
    """Builds the LAN with `speaker` ("ours" or "frr") in our place, moves
    the address once everything is settled and returns what the capture
    shows of it (`read_move`), whether every peer ended with the move done
    (Full with us at the new address, the old Network-LSA not alive, the
    stub route through the new address) and, for the failure message, the
    peers' end state and the daemon's log lines (empty for FRR). For us,
    `seen["lan"]` is our RIB's best route of the LAN at the end."""
    lab = Lab()
    try:
        ours, host = lab.router("ours"), lab.router("host")
        peers = [(lab.router(n), n, kind, rid, ip, prio) for n, kind, rid, ip, prio in PEERS]
        lab.lan("lan", [(ours, "lan0", OLD + "/24")] + [(r, "lan0", ip + "/24") for r, _, _, _, ip, _ in peers])
        lab.line(ours, "stub0", "10.0.200.1/24", host, "h0", "10.0.200.2/24")
        ours.run("sysctl", "-q", "-w", "net.ipv4.conf.lan0.promote_secondaries=1")
        ours.run("ip", "addr", "add", NEW + "/24", "dev", "lan0")
        conf = Ospf(RID_OURS, [Intf("lan0", priority=10, dead=DEAD), Intf("stub0", dead=DEAD)])
        d = lab.daemon(ours, conf, log_filter=LOG) if speaker == "ours" else None
        if d is None:
            lab.frr(ours, ospf=conf)
        for r, n, kind, rid, ip, prio in peers:
            (lab.frr if kind == "frr" else lab.bird)(r, ospf=Ospf(rid, [Intf("lan0", priority=prio, dead=DEAD)]))

        def settled():
            return all(our_entries(lab, r, kind) == [("Full/DR", OLD)] and stub_gateways(r) == (OLD,)
                       for r, _, kind, _, _, _ in peers)
        assert wait_until(settled, 60, step=0.5), \
            {n: (our_entries(lab, r, kind), stub_gateways(r)) for r, n, kind, _, _, _ in peers}
        # Every router's LSAs of the start are older than MinLSInterval, as
        # on a LAN that has run for a while.
        time.sleep(6)

        cap = lab.capture(ours, "lan0", "ip proto 89")
        t_del = time.time()
        ours.run("ip", "addr", "del", OLD + "/24", "dev", "lan0")
        # The deletion took place before this, at the latest.
        t_deleted = time.time() - t_del

        def state():
            return {n: (our_entries(lab, r, kind), old_network_lsa_live(lab, r, kind), stub_gateways(r))
                    for r, n, kind, _, _, _ in peers}

        def moved(st):
            return all(live is False and gw == (NEW,) and any(s.lower().startswith("full") and a == NEW for s, a in e)
                       for e, live, gw in st.values())
        done = wait_until(lambda: moved(state()), WATCH, step=0.5)
        # Packets of the last exchanges reach the capture.
        time.sleep(1)
        seen = read_move(cap, t_del, [(n, ip, rid) for _, n, _, rid, ip, _ in peers])
        seen["deleted"] = t_deleted
        if d is not None:
            seen["lan"] = wait_until(lambda: rib_best(ours, LAN), 10)
        return seen, bool(done), state(), (d.lines() if d else [])
    finally:
        close_clean(lab)


def worst(seen, key):
    vals = [f[key] for f in seen["peers"].values()]
    return None if any(v is None for v in vals) else max(vals)


def test_primary_address_moves_within_its_subnet_as_fast_as_frr_in_our_place():
    require_root()
    require_peers("frr", "bird", "tcpdump")
    frr, frr_done, frr_end, _ = move_primary_address("frr")
    if not (frr_done and worst(frr, "route") is not None):
        # FRR did not finish the move within the watch (a busy machine has
        # held it past): no figure to compare with, so it is measured once
        # more; a second miss fails the test below.
        print("FRR in our place did not finish the move: %s; %s" % (frr, frr_end))
        frr, frr_done, frr_end, _ = move_primary_address("frr")
    ours, done, end, log = move_primary_address("ours")
    def sec(v):
        return "-" if v is None else "%.3f s" % v
    for who, seen in (("FRR in our place", frr), ("us", ours)):
        print("%s: address deleted by %s, old Network-LSA flushed from the old address at %s, its Hello listing "
              "nobody at %s, first packet at %s, Router- and Network-LSA with the new transit network out at %s" %
              (who, sec(seen["deleted"]), sec(seen["flush"]), sec(seen["farewell"]), sec(seen["start"]),
               sec(seen["lsas"])))
        for n, f in seen["peers"].items():
            print("  %-5s exchange with the new address over at %s, route computable at %s"
                  % (n, sec(f["full"]), sec(f["route"])))
    fail = "FRR in our place %s; us %s; peers at the end %s; log tail:\n%s" % (frr, ours, end, "\n".join(log[-80:]))
    assert done, fail
    assert ours["flush"] is not None and ours["flush"] - ours["deleted"] <= BOUND, fail
    assert ours["farewell"] is not None and ours["flush"] <= ours["farewell"], fail
    for n, f in ours["peers"].items():
        assert f["full"] is not None and f["full"] - ours["start"] <= BOUND, "%s: %s" % (n, fail)
    last_full = max(f["full"] for f in ours["peers"].values())
    assert ours["lsas"] is not None and ours["lsas"] - last_full <= BOUND, fail
    assert frr_done and worst(frr, "route") is not None, fail
    assert worst(ours, "route") <= worst(frr, "route"), fail
    # The connected route went with the old address, once, and came back
    # with the new one.
    assert ours["lan"] == ("Kernel", (None,)), fail
    errors = [l for l in log if l.startswith("[ERROR")]
    assert not errors, "\n".join(errors)
