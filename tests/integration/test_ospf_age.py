"""Ageing of the link-state database against FRR and BIRD: LSAs that are
withdrawn, or that a restart of ours leaves behind, leave every database.

Our database has no view yet: what we reap is read from our debug log
("Reaped <key> from LsDb" of the instance for AS-external LSAs, of the area
for the others), what we send from captures on our interfaces, and what
the peers hold from FRR's `show ip ospf database json` and BIRD's
`show ospf lsadb`. Two labs, each built for its test:

- the line FRR -(tun)- us -(tun)- BIRD of the flooding tests. FRR
  redistributes a static route and then withdraws it; FRR flushes its
  AS-external, we pass the flush on to BIRD at MaxAge and, once it is
  acknowledged, reap it; all three let it go for good;
- us -(tun)- FRR, and a LAN of us, FRR and BIRD on which we are DR. We
  are killed and come back at once, with the same router id and only the
  tun: the peers still hold our Router-LSA and our Network-LSA of the
  LAN, and give them back to us in the database exchange. We must
  originate the Router-LSA above their sequence number, without the LAN,
  and flush the Network-LSA we no longer stand for until it is gone
  everywhere.

Hello 1 s and dead 4 s everywhere; every wait is bounded.
"""

import re
import time

from lab import Intf, Ospf, lab, neigh_changes, require_peers  # noqa: F401
from nsutil import wait_until
from test_ospf_dd import ls_updates
from test_ospf_flood import (AS_EXTERNAL, MAX_AGE, NETWORK, RID_BIRD, RID_FRR, RID_OURS, ROUTER, Line,
                             attached_routers, bird_lsadb, frr_lsdb, no_errors, show)

LOG = ("info,quarnrtd::ospf::ospf_neigh=debug,quarnrtd::ospf::ospf_inst=debug,"
       "quarnrtd::ospf::ospf_area=debug,quarnrtd::ospf::ls_db=debug")
INST, AREA = "quarnrtd::ospf::ospf_inst", "quarnrtd::ospf::ospf_area"


def reaped(lines, target, lsid, adv):
    """The "Reaped ... from LsDb" lines of `target` (the instance or an
    area) that name the LSA `lsid` of `adv`."""
    rx = re.compile(r"^\[DEBUG %s\] .*\bReaped\b.*\bfrom LsDb" % re.escape(target))
    return [l for l in lines if rx.search(l) and re.search(r"\b%s\b" % re.escape(lsid), l)
            and re.search(r"\b%s\b" % re.escape(adv), l)]


def carried(capture, key, at_max_age=None):
    """The LSA headers with `key` (type, id, adv) in our LS Updates of
    `capture`, each with the capture time of its packet; at MaxAge only,
    or below it only, when `at_max_age` says so."""
    return [(u.ts, l) for u in ls_updates(capture, RID_OURS) for l in u.lsas
            if (l.type, l.id, l.adv) == key and (at_max_age is None or (l.age >= MAX_AGE) == at_max_age)]


def gone_everywhere(lab, frr, bird, keys):
    """True when neither FRR nor BIRD lists any of `keys`, not even at
    MaxAge."""
    f, b = frr_lsdb(lab, frr), bird_lsadb(lab, bird)
    return not any(k in f or k in b for k in keys)


# ---------------------------------------------------------------- a withdrawn AS-external

FRR_NEW = "10.67.0.0/16"
# s: for BIRD and us to let a flushed LSA go; for FRR, which removes a
# MaxAge LSA a minute after it arrived at the earliest.
BOUND, FRR_BOUND = 20, 75
MIN_LS_ARRIVAL = 1  # s


def test_withdrawn_external_is_flushed_and_reaped_everywhere(lab):
    line = Line(lab, log=LOG)
    line.converged()
    key = (AS_EXTERNAL, FRR_NEW.split("/")[0], RID_FRR)
    line.frr_conf("ip route %s blackhole" % FRR_NEW)
    frr_has = wait_until(lambda: frr_lsdb(lab, line.frr).get(key), 10, step=0.1)
    assert frr_has, frr_lsdb(lab, line.frr)
    bird_has = wait_until(lambda: bird_lsadb(lab, line.bird).get(key), 10, step=0.1)
    assert bird_has and bird_has[:2] == frr_has[:2], (frr_has, bird_lsadb(lab, line.bird))
    # A flush that came within MinLSArrival (1 s) of the instance it
    # replaces would be dropped unacknowledged, and would reach us only
    # with FRR's retransmission, about ten seconds later.
    time.sleep(MIN_LS_ARRIVAL + 1)
    mark = len(line.d.lines())

    # Withdrawn: within the bound, no database lists it any more, and we
    # reaped it from the AS database. The first sight of the reap line is
    # timed, so that the flush we sent can be placed before it.
    line.frr_conf("no ip route %s blackhole" % FRR_NEW)
    t0 = time.monotonic()
    seen = {}

    def done():
        if "reap" not in seen and reaped(line.d.lines()[mark:], INST, key[1], RID_FRR):
            seen["reap"], seen["reap after"] = time.time(), time.monotonic() - t0
        for name, db in (("frr", frr_lsdb(lab, line.frr)), ("bird", bird_lsadb(lab, line.bird))):
            if key not in db:
                seen.setdefault(name, time.monotonic() - t0)
        return {"reap", "frr", "bird"} <= set(seen)
    # BIRD lets it go and we reap it within BOUND; FRR may keep it that
    # long, at MaxAge only: its MaxAge remover runs a fixed minute after
    # the flush (FRR 8.4 has no setting for it), and only once every
    # neighbour acknowledged the flush.
    ok = wait_until(lambda: done() or {"reap", "bird"} <= set(seen), BOUND, step=0.25)
    assert ok, (seen, frr_lsdb(lab, line.frr).get(key), bird_lsadb(lab, line.bird).get(key),
                [l for l in line.d.lines()[mark:] if "Reap" in l or "Walk Complete" in l][-20:])
    assert frr_lsdb(lab, line.frr).get(key, (0, 0, MAX_AGE))[2] == MAX_AGE, frr_lsdb(lab, line.frr).get(key)
    ok = wait_until(done, FRR_BOUND - (time.monotonic() - t0), step=0.5)
    assert ok, (seen, frr_lsdb(lab, line.frr).get(key), bird_lsadb(lab, line.bird).get(key))
    lines = line.d.lines()[mark:]
    assert len(reaped(lines, INST, key[1], RID_FRR)) == 1, reaped(lines, INST, key[1], RID_FRR)
    # Never in an area's database.
    assert not reaped(lines, AREA, key[1], RID_FRR), reaped(lines, AREA, key[1], RID_FRR)

    # We passed the flush on to BIRD, at MaxAge, before we reaped it.
    flushes = carried(line.to_bird, key, at_max_age=True)
    assert flushes, carried(line.to_bird, key)
    assert min(ts for ts, _ in flushes) <= seen["reap"], (flushes, seen)

    # The line is still whole, and the databases agree without it.
    db = line.converged()
    assert key not in db, db
    assert line.full(), neigh_changes(line.d.lines())
    print("withdrawn AS-external: reaped by us after %.1f s, gone from BIRD after %.1f s, from FRR after "
          "%.1f s; %s" % (seen["reap after"], seen["bird"], seen["frr"], reaped(lines, INST, key[1], RID_FRR)[0]))
    no_errors(line.d)
    assert line.d.wait_exit(timeout=0.1) is None, line.d.log()[-3000:]


# ---------------------------------------------------------------- a restart with fewer interfaces

PTP = ("10.0.21.1", "10.0.21.2")  # ours, FRR's: interface A
LAN_B = {RID_OURS: "10.0.22.1", RID_FRR: "10.0.22.2", RID_BIRD: "10.0.22.3"}  # interface B
PRIO_B = {RID_OURS: 10, RID_FRR: 5, RID_BIRD: 1}  # we are DR on B, FRR the BDR
RESTART_BOUND = 60  # s


def router_lsa_links(lab, frr):
    """The link lines of our Router-LSA as FRR shows it."""
    text = lab.vtysh(frr, "show ip ospf database router " + RID_OURS, as_json=False)
    return [l.strip() for l in text.splitlines() if "Link ID" in l or "Link Data" in l]


def test_restart_with_fewer_interfaces_leaves_nothing_stale(lab):
    require_peers("frr", "bird", "tcpdump")
    ours, frr, bird = lab.router("ours"), lab.router("frr"), lab.router("bird")
    lab.ptp(ours, "tun0", PTP[0] + "/32", frr, "tun0", PTP[1] + "/32")
    lab.lan("lanb", [(r, "lan0", LAN_B[rid] + "/24") for r, rid in ((ours, RID_OURS), (frr, RID_FRR),
                                                                    (bird, RID_BIRD))])
    cap = lab.capture(ours, "tun0", "ip proto 89")
    a, b = Intf("tun0"), Intf("lan0", priority=PRIO_B[RID_OURS])
    first = lab.daemon(ours, Ospf(RID_OURS, [a, b]), log_filter=LOG)
    lab.frr(frr, ospf=Ospf(RID_FRR, [Intf("tun0", network="ptp"), Intf("lan0", priority=PRIO_B[RID_FRR])]))
    lab.bird(bird, ospf=Ospf(RID_BIRD, [Intf("lan0", priority=PRIO_B[RID_BIRD])]))

    # First run: we are DR on B and our Network-LSA for it, listing all
    # three, is in both peers' databases with our Router-LSA.
    net = (NETWORK, LAN_B[RID_OURS], RID_OURS)
    rtr = (ROUTER, RID_OURS, RID_OURS)

    def first_settled():
        f, b_ = frr_lsdb(lab, frr), bird_lsadb(lab, bird)
        if not (net in f and net in b_ and rtr in f and rtr in b_ and f[rtr][:2] == b_[rtr][:2]
                and f[net][:2] == b_[net][:2]):
            return None
        if attached_routers(lab, frr, LAN_B[RID_OURS]) != set(LAN_B):
            return None
        if any(LAN_B[RID_OURS] in l for l in router_lsa_links(lab, frr)):
            return f, b_
        return None
    settled = wait_until(first_settled, 40, step=0.5)
    assert settled, (show(lab, frr, bird), attached_routers(lab, frr, LAN_B[RID_OURS]),
                     neigh_changes(first.lines()))
    before = settled[0]
    assert before[net][2] < MAX_AGE, before[net]
    no_errors(first)

    # Killed, and back at once with only A: the peers still hold our LSAs
    # (and FRR likely still our adjacency on A).
    first.stop()
    t0 = time.monotonic()
    second = lab.daemon(ours, Ospf(RID_OURS, [a]), log_filter=LOG)
    held, adj = frr_lsdb(lab, frr), lab.frr_neighbors(frr).get(RID_OURS)
    assert net in held and held[net][2] < MAX_AGE, held.get(net)

    # Within the bound: our Router-LSA above the old one in both, BIRD
    # without our Network-LSA, FRR with it at MaxAge at most (see BOUND),
    # and we reaped it. Then FRR lets it go too.
    def clean(frr_gone):
        f, b_ = frr_lsdb(lab, frr), bird_lsadb(lab, bird)
        ours_f = {k: v for k, v in f.items() if k[2] == RID_OURS}
        ours_b = {k: v for k, v in b_.items() if k[2] == RID_OURS}
        if set(ours_b) != {rtr} or set(ours_f) - {net} != {rtr}:
            return None
        if net in ours_f and (frr_gone or ours_f[net][2] < MAX_AGE):
            return None
        if not (ours_f[rtr][0] > before[rtr][0] and ours_b[rtr][:2] == ours_f[rtr][:2]):
            return None
        return ours_f if reaped(second.lines(), AREA, LAN_B[RID_OURS], RID_OURS) else None
    now = wait_until(lambda: clean(False), RESTART_BOUND, step=0.5)
    took = time.monotonic() - t0
    # A string, which the report shows whole.
    assert now, repr(({k: v for k, v in frr_lsdb(lab, frr).items() if k[2] == RID_OURS},
                      {k: v for k, v in bird_lsadb(lab, bird).items() if k[2] == RID_OURS}, before[rtr],
                      [l for l in second.lines() if "Reap" in l][-20:]))
    now = wait_until(lambda: clean(True), FRR_BOUND - (time.monotonic() - t0), step=0.5)
    frr_took = time.monotonic() - t0
    assert now, {k: v for k, v in frr_lsdb(lab, frr).items() if k[2] == RID_OURS}
    # Our Router-LSA no longer describes B.
    links = router_lsa_links(lab, frr)
    assert links and not any(LAN_B[RID_OURS] in l or "10.0.22.0" in l for l in links), links

    # We flushed the Network-LSA, at or above the instance the peers held
    # (our log says so; a capture on A normally shows our LS Update with
    # it at MaxAge too, but tcpdump may miss packets on a loaded machine),
    # and reaped it from the area.
    flush = re.compile(r"\] AreaId\(0\.0\.0\.0\) Flush Lsa \{ type: Network, id: LinkStateId\(%s\), "
                       r"source: RouterId\(%s\), seq: 0x([0-9a-f]{8})" % (re.escape(LAN_B[RID_OURS]), re.escape(RID_OURS)))
    flushed = [int(m.group(1), 16) for m in map(flush.search, second.lines()) if m]
    assert any(seq >= before[net][0] for seq in flushed), (before[net], flushed, carried(cap, net))
    captured = carried(cap, net, at_max_age=True)
    print("our flush of the stale Network-LSA seen in the capture on A:", bool(captured))
    got = reaped(second.lines(), AREA, LAN_B[RID_OURS], RID_OURS)
    assert len(got) == 1, got
    print("after the restart (FRR's adjacency with us then: %s): BIRD clean and our reap after %.1f s, "
          "FRR clean after %.1f s (Router-LSA 0x%08x -> 0x%08x)"
          % (adj, took, frr_took, before[rtr][0], now[rtr][0]))
    print(got[0])
    no_errors(second)
    assert second.wait_exit(timeout=0.1) is None, second.log()[-3000:]
