"""Bursts of LSAs on a LAN with FRR as DR and BIRD: no LS Update is
retransmitted between us and the DR.

We redistribute 2,000 kernel routes (2,000 AS-external LSAs), then FRR
redistributes 2,000 of its own. Every LSA that crosses between us and the
DR must be acknowledged the first time: ours by the DR's re-flood (an
implied acknowledgement, which arrives well inside MinLSArrival) or its
acknowledgement, the DR's by our (delayed) acknowledgement. A capture on
our LAN interface must then hold no LS Update sent by unicast between us
and the DR (every retransmission is unicast), and no LSA instance that
either of us sent twice. Two runs: we are DROther (BIRD BDR), then BDR
(BIRD DROther).

The capture starts once the adjacencies have settled, so it covers the
burst itself, with the new Router-LSA of ours (the E bit) that the first
redistributed route brings: FRR and BIRD drop an instance that follows
the one they installed within MinLSArrival, so it must wait MinLSInterval
from when they got the one before, not from when we made it.

Hello 1 s and dead 4 s everywhere; every wait is bounded.
"""

import time

import pytest

from lab import Intf, Ospf, lab, neigh_changes, require_peers  # noqa: F401
from nsutil import require_root, wait_until
from test_ospf_dd import ls_requests, ls_updates
from test_ospf_flood import agreed, bird_lsadb, frr_lsdb, show

RID_OURS, RID_FRR, RID_BIRD = "10.255.0.1", "10.255.0.2", "10.255.0.3"
IP_OURS, IP_FRR = "10.0.0.1", "10.0.0.2"
AS_EXTERNAL = 5
COUNT = 2000
# (our priority, BIRD's); FRR's is 10: it is the DR.
ROLES = {"drother": (1, 5), "bdr": (5, 1)}


def prefixes(first_octet2):
    """COUNT /24 prefixes 10.<first_octet2 + k / 250>.<k % 250>.0/24."""
    return ["10.%d.%d.0/24" % (first_octet2 + k // 250, k % 250) for k in range(COUNT)]


def frr_retrans(lab, frr):
    """How many LSAs FRR still has to retransmit to us."""
    n = (lab.vtysh(frr, "show ip ospf neighbor detail json") or {}).get("neighbors", {})
    return [e.get("linkStateRetransmissionListCounter") for e in n.get(RID_OURS, [])]


def settled(lab, frr, bird):
    """FRR and BIRD agree on a database with the Router-LSAs of all three,
    and FRR has nothing left to retransmit to us."""
    db = agreed(lab, frr, bird) or {}
    routers = {k[2] for k in db if k[0] == 1}
    return routers >= {RID_OURS, RID_FRR, RID_BIRD} and frr_retrans(lab, frr) == [0]


def externals_of(db, adv):
    return sum(1 for (kind, _, a) in db if kind == AS_EXTERNAL and a == adv)


def our_kernel_routes(r, first_octet2):
    """How many OSPF routes (protocol 73) of the range our kernel holds."""
    out = r.run("ip", "route", "show", "proto", "73", check=False, timeout=30).stdout
    wanted = {"10.%d." % (first_octet2 + k) for k in range(COUNT // 250)}
    return sum(1 for l in out.splitlines() if l.startswith(tuple(wanted)))


@pytest.mark.parametrize("role", list(ROLES))
def test_burst_of_lsas_crosses_without_retransmission(lab, role):
    require_root()
    require_peers("frr", "bird", "tcpdump")
    p_ours, p_bird = ROLES[role]
    ours, frr, bird = lab.router("ours"), lab.router("frr"), lab.router("bird")
    lab.lan("lan", [(ours, "lan0", IP_OURS + "/24"), (frr, "lan0", IP_FRR + "/24"), (bird, "lan0", "10.0.0.3/24")])
    # The next hops of the redistributed routes: a stub network each.
    for r, n in ((ours, 1), (frr, 2)):
        lab.line(r, "stub0", "10.1.%d.1/24" % n, lab.router(r.short + "stub"), "stub0", "10.1.%d.2/24" % n)
    lab.frr(frr, ospf=Ospf(RID_FRR, [Intf("lan0", priority=10), Intf("stub0", passive=True)],
                           redistribute=["kernel"]))
    lab.bird(bird, ospf=Ospf(RID_BIRD, [Intf("lan0", priority=p_bird)]))
    d = lab.daemon(ours, Ospf(RID_OURS, [Intf("lan0", priority=p_ours), Intf("stub0", passive=True)],
                              redistribute=["static"]))
    assert lab.wait_full("frr", frr, RID_OURS, 30), lab.frr_neighbors(frr)
    assert lab.wait_full("bird", bird, RID_OURS, 30), lab.bird_neighbors(bird)
    want = "Full/Backup" if role == "bdr" else "Full/DROther"
    assert wait_until(lambda: lab.frr_neighbors(frr).get(RID_OURS) == want, 20, step=0.25), lab.frr_neighbors(frr)
    # The burst starts on a settled LAN: the adjacencies' own exchange is
    # done. (FRR, with its LSA throttle off for the lab, makes instances of
    # its Router-LSA milliseconds apart as the adjacencies come up; we drop
    # one that close to the last (MinLSArrival), and FRR sends it to us
    # again 5 s later.)
    assert wait_until(lambda: settled(lab, frr, bird), 30, step=0.5), (show(lab, frr, bird), frr_retrans(lab, frr))
    cap = lab.capture(ours, "lan0", "ip proto 89")
    mark = len(d.lines())

    # Ours: kernel routes through the stub neighbour, redistributed.
    ours.batch(["route add %s via 10.1.1.2" % p for p in prefixes(100)])
    assert wait_until(lambda: externals_of(frr_lsdb(lab, frr), RID_OURS) == COUNT
                      and externals_of(bird_lsadb(lab, bird), RID_OURS) == COUNT, 60, step=1), \
        (externals_of(frr_lsdb(lab, frr), RID_OURS), externals_of(bird_lsadb(lab, bird), RID_OURS))
    # Then the DR's.
    frr.batch(["route add %s via 10.1.2.2" % p for p in prefixes(120)])
    assert wait_until(lambda: our_kernel_routes(ours, 120) == COUNT, 60, step=1), our_kernel_routes(ours, 120)
    # Longer than the retransmission interval (5 s): a missed
    # acknowledgement would show.
    time.sleep(7)
    cap.stop()

    updates = ls_updates(cap)
    unicast = [(u.src, u.dst, len(u.lsas)) for u in updates
               if (u.src, u.dst) in ((IP_OURS, IP_FRR), (IP_FRR, IP_OURS))]
    assert unicast == [], unicast[:20]
    # What reaches the other of the two: multicast or to its address.
    for sender, receiver in ((IP_OURS, IP_FRR), (IP_FRR, IP_OURS)):
        seen, again = set(), []
        for u in updates:
            if u.src != sender or not (u.dst == receiver or u.dst.startswith("224.")):
                continue
            for l in u.lsas:
                inst = (l.type, l.id, l.adv, l.seq)
                if inst in seen:
                    again.append(inst)
                seen.add(inst)
        # Should it fail: what else went on the LAN (an LS Request is
        # answered by an LS Update too) and what our adjacencies did.
        assert again == [], (sender, len(again), again[:20],
                             [(r.src, r.dst, round(r.ts, 3), r.keys[:4]) for r in ls_requests(cap)][:10],
                             [(u.src, u.dst, round(u.ts, 3), len(u.lsas)) for u in updates
                              if u.src == sender and any((l.type, l.id, l.adv, l.seq) in again for l in u.lsas)][:10],
                             neigh_changes(d.lines()[mark:]))
    assert sum(len(u.lsas) for u in updates if u.src == IP_OURS) >= COUNT
    retrans = [l for l in d.lines()[mark:] if "Retransmitting LsUpdate" in l and "to RouterId(%s)" % RID_FRR in l]
    assert retrans == [], retrans[:5]
    assert d.wait_exit(timeout=0.1) is None, d.log()[-3000:]
