"""The primary address of our LAN interface is deleted and a second address
of the same subnet takes over: what the other routers of the LAN see.

A LAN of five: us (priority 10, DR), FRR "frr1" (priority 5, BDR), FRR
"frr2", BIRD "bird1" and "bird2"; behind us a stub network on a line to a
namespace that speaks no OSPF, which every peer routes through us. The LAN
interface has a second address in its subnet and the kernel promotes it
(promote_secondaries) when the first goes. Peers know a broadcast
neighbour by its address, so for them our old address is a neighbour that
leaves and the new one a neighbour that comes.

Each peer is watched while the address moves, by polling it: its
neighbours with our router id (state and address), whether it holds a live
(below MaxAge) Network-LSA of ours for the old address, and its kernel
route to the stub network. From the deletion on, a route through our old
address carries nothing (no host answers for it on the LAN), so the
route gap of a peer is the time from the deletion until its route runs
through our new address.

The same lab is built a second time with FRR in our place, and measured
the same way: our worst peer's route gap must be no larger than FRR's
worst. Ours must also have the old Network-LSA gone at every peer within
1 s, and no peer may be without a Full adjacency with us for longer than
its dead interval. Hello 1 s, dead 4 s; every wait is bounded.
"""

import json
import threading
import time

from lab import Intf, Lab, Ospf, close_clean, require_peers  # noqa: F401
from nsutil import require_root, wait_until
from test_ospf_flood import MAX_AGE, NETWORK, bird_lsadb, frr_lsdb

RID_OURS = "10.255.0.1"
# name, kind, router id, LAN address, priority
PEERS = [("frr1", "frr", "10.255.0.2", "10.0.100.2", 5), ("frr2", "frr", "10.255.0.3", "10.0.100.3", 1),
         ("bird1", "bird", "10.255.0.4", "10.0.100.4", 1), ("bird2", "bird", "10.255.0.5", "10.0.100.5", 1)]
OLD, NEW = "10.0.100.1", "10.0.100.9"
STUB = "10.0.200.0/24"
DEAD = 4
# How long the peers are watched after the deletion at most.
WATCH = 25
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


def stub_gateways(r):
    """The gateways of the peer's kernel route to the stub network."""
    out = r.run("ip", "-j", "-4", "route", "show", STUB, check=False).stdout
    try:
        routes = json.loads(out) if out.strip() else []
    except ValueError:
        return ()
    return tuple(sorted(h.get("gateway") or "-" for e in routes for h in (e.get("nexthops") or [e])))


class Watch:
    """Polls each peer in threads of its own: our entries, the old
    Network-LSA, the stub route. `samples[name][what]` is a list of
    (monotonic time, value)."""

    def __init__(self, lab, peers):
        self.samples = {n: {"entries": [], "old_net": [], "route": []} for _, n, _ in peers}
        self._stop = threading.Event()
        self._threads = []
        for r, n, kind in peers:
            for what, fn in (("entries", lambda r=r, k=kind: our_entries(lab, r, k)),
                             ("old_net", lambda r=r, k=kind: old_network_lsa_live(lab, r, k)),
                             ("route", lambda r=r: stub_gateways(r))):
                t = threading.Thread(target=self._poll, args=(self.samples[n][what], fn), daemon=True)
                self._threads.append(t)
                t.start()

    def _poll(self, out, fn):
        while not self._stop.is_set():
            out.append((time.monotonic(), fn()))
            time.sleep(0.05)

    def stop(self):
        self._stop.set()
        for t in self._threads:
            t.join(timeout=20)


def first_after(samples, t0, pred):
    """Seconds from t0 to the first sample at or after t0 for which `pred`
    holds, or None."""
    for t, v in samples:
        if t >= t0 and pred(v):
            return t - t0
    return None


def changes(samples, t0):
    """(seconds after t0, value) of each sample whose value differs from
    the one before, from t0 on."""
    out, last = [], object()
    for t, v in samples:
        if t >= t0 and v != last:
            out.append((round(t - t0, 2), v))
            last = v
    return out


def longest_without_full(samples, t0):
    """The longest stretch (s) after t0 in which the peer listed no Full
    entry of ours, measured between samples."""
    longest, since = 0.0, None
    for t, v in samples:
        if t < t0:
            continue
        full = any(s.lower().startswith("full") for s, _ in v)
        if not full and since is None:
            since = t
        elif full and since is not None:
            longest, since = max(longest, t - since), None
    if since is not None:
        longest = max(longest, samples[-1][0] - since)
    return longest


def move_primary_address(speaker):
    """Builds the LAN with `speaker` ("ours" or "frr") in our place, moves
    the address once everything is settled and returns, per peer,
    {"old_net_gone", "route_via_new", "route_absent", "not_full"} in
    seconds after the deletion (None: never within the watch), and the
    daemon's log lines (empty for FRR)."""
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

        watch = Watch(lab, [(r, n, kind) for r, n, kind, _, _, _ in peers])
        time.sleep(1)
        t0 = time.monotonic()
        ours.run("ip", "addr", "del", OLD + "/24", "dev", "lan0")

        def moved():
            return all(stub_gateways(r) == (NEW,) and not old_network_lsa_live(lab, r, kind)
                       and any(s.lower().startswith("full") and a == NEW for s, a in our_entries(lab, r, kind))
                       for r, _, kind, _, _, _ in peers)
        wait_until(moved, WATCH, step=0.5)
        time.sleep(1)
        watch.stop()
        out = {}
        for _, n, _, _, _, _ in peers:
            s = watch.samples[n]
            out[n] = {"old_net_gone": first_after(s["old_net"], t0, lambda v: not v),
                      "route_via_new": first_after(s["route"], t0, lambda v: v == (NEW,)),
                      "route_absent": first_after(s["route"], t0, lambda v: not v),
                      "not_full": longest_without_full(s["entries"], t0),
                      "entries": changes(s["entries"], t0)}
        return out, (d.lines() if d else [])
    finally:
        close_clean(lab)


def worst(figures, key):
    vals = [f[key] for f in figures.values()]
    return None if any(v is None for v in vals) else max(vals)


def test_primary_address_moves_within_its_subnet_as_fast_as_frr_in_our_place():
    require_root()
    require_peers("frr", "bird")
    frr, _ = move_primary_address("frr")
    ours, log = move_primary_address("ours")
    for who, figs in (("FRR in our place", frr), ("us", ours)):
        print("%s:" % who)
        for n, f in figs.items():
            print("  %-5s old Network-LSA gone %s s, route via the new address %s s (absent from %s s), "
                  "longest without a Full adjacency %.1f s" % (n, f["old_net_gone"], f["route_via_new"],
                                                               f["route_absent"], f["not_full"]))
    fail = "FRR in our place %s; us %s; log tail:\n%s" % (frr, ours, "\n".join(log[-80:]))
    for n, f in ours.items():
        # Strings, which the report shows whole.
        assert f["old_net_gone"] is not None and f["old_net_gone"] <= 1.0, "%s: %s" % (n, fail)
        assert f["not_full"] <= DEAD, "%s: %s" % (n, fail)
        assert f["route_via_new"] is not None, "%s: %s" % (n, fail)
    assert worst(frr, "route_via_new") is not None, fail
    assert worst(ours, "route_via_new") <= worst(frr, "route_via_new"), fail
