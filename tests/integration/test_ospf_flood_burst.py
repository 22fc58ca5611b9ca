"""Bursts of LSAs on a LAN with FRR as DR and BIRD: between us and the DR,
nothing acknowledged in time is sent again.

We redistribute 2,000 kernel routes (2,000 AS-external LSAs), then FRR
redistributes 2,000 of its own. Every LSA that crosses between us and the
DR must be acknowledged the first time: ours by the DR's re-flood (an
implied acknowledgement) or its acknowledgement, the DR's by our (delayed)
acknowledgement. A capture on our LAN interface, from before any router
speaks, shows for what the burst sends:
- every LSA of the DR's acknowledged by us within RxmtInterval (5 s) of
  its first sending, and
- no LSA of ours sent to the DR (to its address or a group) again once the
  DR had acknowledged it, nor again before RxmtInterval has passed;
and no instance of an LSA of ours sent from the burst on less than
MinLSArrival (1 s) after the instance before it (sent at any time since
the capture began): FRR and BIRD drop an instance that follows the one
they installed within MinLSArrival, so the new Router-LSA of ours (the E
bit) that the first redistributed route brings must wait MinLSInterval
from when the one before was sent, not from when we made it; FRR ends up
holding our last instance of it. (While the three adjacencies come up
together, a neighbour's database exchange may ask for an instance of ours
that MinLSInterval still holds back, just after another neighbour got the
one before: the answer must be the instance we listed, so the spacing is
judged from the settled LAN on.) A peer that acknowledges late on a busy
machine rightly gets retransmissions: they are printed, not failed. Two
runs: we are DROther (BIRD BDR), then BDR (BIRD DROther).

Hello 1 s and dead 10 s on the LAN, so that a peer slowed by a busy
machine keeps its adjacencies: one that went down in the burst would load
the database again, with LS Updates of its own. Every wait is bounded, a
wait for a burst to arrive by its progress.
"""

import socket
import struct
import time

import pytest

from lab import Intf, Ospf, lab, neigh_changes, require_peers  # noqa: F401
from nsutil import require_root, wait_progress, wait_until
from test_ospf_dd import ls_requests, ls_updates
from test_ospf_flood import agreed, bird_lsadb, frr_lsdb, show

RID_OURS, RID_FRR, RID_BIRD = "10.255.0.1", "10.255.0.2", "10.255.0.3"
IP_OURS, IP_FRR = "10.0.0.1", "10.0.0.2"
AS_EXTERNAL = 5
COUNT = 2000
# (our priority, BIRD's); FRR's is 10: it is the DR.
ROLES = {"drother": (1, 5), "bdr": (5, 1)}
DEAD = 10
RXMT_INTERVAL = 5.0  # s: ours, and FRR's
MIN_LS_ARRIVAL = 1.0  # s
MAX_AGE = 3600
LS_ACK, OSPF_HDR_LEN, LSA_HDR_LEN = 5, 24, 20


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


def ls_acks(cap):
    """(source, time, instance) of each LSA header in the LS Acks of `cap`;
    an instance is (type, id, advertising router, sequence, checksum)."""
    out = []
    for p in cap.packets():
        if p.proto != 89 or len(p.payload) < OSPF_HDR_LEN or p.payload[1] != LS_ACK:
            continue
        body = p.payload[OSPF_HDR_LEN:struct.unpack("!H", p.payload[2:4])[0]]
        for o in range(0, len(body) - LSA_HDR_LEN + 1, LSA_HDR_LEN):
            kind, lsid, adv, seq, checksum = struct.unpack("!3xB4s4sIH", body[o:o + 18])
            out.append((p.src, p.ts, (kind, socket.inet_ntoa(lsid), socket.inet_ntoa(adv), seq, checksum)))
    return out


def instance(l):
    return l.type, l.id, l.adv, l.seq, l.checksum


def sendings(updates, src, dst):
    """{instance: [times]} of the LSAs `src` sent to `dst`, to its address
    or a group."""
    out = {}
    for u in updates:
        if u.src == src and (u.dst == dst or u.dst.startswith("224.")):
            for l in u.lsas:
                out.setdefault(instance(l), []).append(u.ts)
    return out


def first_acks(acks, by, updates=()):
    """{instance: when `by` first acknowledged it}: in an LS Ack, or by
    sending it itself (`updates`: the implied acknowledgement of a DR's
    re-flood)."""
    out = {}
    seen = [(ts, inst) for src, ts, inst in acks if src == by]
    seen += [(u.ts, instance(l)) for u in updates if u.src == by for l in u.lsas]
    for ts, inst in sorted(seen, reverse=True):
        out[inst] = ts
    return out


def too_close(updates, src, adv, since):
    """The instances of `adv`'s LSAs that `src` first sent at `since` or
    later, less than MinLSArrival after the instance before (a flush, at
    MaxAge, counts as an instance of its own)."""
    firsts = {}
    for u in updates:
        if u.src == src:
            for l in u.lsas:
                if l.adv == adv:
                    firsts.setdefault((l.type, l.id), {}).setdefault((l.seq, l.checksum, l.age >= MAX_AGE), u.ts)
    out = []
    for key, inst in firsts.items():
        times = sorted(inst.values())
        out += [(key, round(b - a, 3)) for a, b in zip(times, times[1:]) if b >= since and b - a < MIN_LS_ARRIVAL]
    return out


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
    # From before anyone speaks: the instances of our LSAs before the burst
    # count for their spacing.
    cap = lab.capture(ours, "lan0", "ip proto 89")
    lab.frr(frr, ospf=Ospf(RID_FRR, [Intf("lan0", priority=10, dead=DEAD), Intf("stub0", passive=True)],
                           redistribute=["kernel"]))
    lab.bird(bird, ospf=Ospf(RID_BIRD, [Intf("lan0", priority=p_bird, dead=DEAD)]))
    d = lab.daemon(ours, Ospf(RID_OURS, [Intf("lan0", priority=p_ours, dead=DEAD), Intf("stub0", passive=True)],
                              redistribute=["static"]))
    assert lab.wait_full("frr", frr, RID_OURS, DEAD + 30), lab.frr_neighbors(frr)
    assert lab.wait_full("bird", bird, RID_OURS, DEAD + 30), lab.bird_neighbors(bird)
    want = "Full/Backup" if role == "bdr" else "Full/DROther"
    assert wait_until(lambda: lab.frr_neighbors(frr).get(RID_OURS) == want, 20, step=0.25), lab.frr_neighbors(frr)
    # The burst starts on a settled LAN: the adjacencies' own exchange is
    # done. (FRR, with its LSA throttle off for the lab, makes instances of
    # its Router-LSA milliseconds apart as the adjacencies come up; we drop
    # one that close to the last (MinLSArrival), and FRR sends it to us
    # again 5 s later.)
    assert wait_until(lambda: settled(lab, frr, bird), 30, step=0.5), (show(lab, frr, bird), frr_retrans(lab, frr))
    mark = len(d.lines())
    t_burst = time.time()

    # Ours: kernel routes through the stub neighbour, redistributed.
    ours.batch(["route add %s via 10.1.1.2" % p for p in prefixes(100)])
    wait_progress(lambda: (externals_of(frr_lsdb(lab, frr), RID_OURS), externals_of(bird_lsadb(lab, bird), RID_OURS)),
                  lambda n: n == (COUNT, COUNT), "our AS-external LSAs at FRR and BIRD", step=1.0)
    # Then the DR's.
    frr.batch(["route add %s via 10.1.2.2" % p for p in prefixes(120)])
    wait_progress(lambda: our_kernel_routes(ours, 120), lambda n: n == COUNT, "our routes to the DR's externals",
                  step=1.0)
    # Longer than the retransmission interval (5 s): a missed
    # acknowledgement would show.
    time.sleep(7)
    cap.stop()

    updates = ls_updates(cap)
    acks = ls_acks(cap)
    faults, answered = [], []
    # Ours to the DR: sent again only for want of its acknowledgement.
    dr_acked = first_acks(acks, IP_FRR, updates)
    for inst, times in sendings(updates, IP_OURS, IP_FRR).items():
        if inst[2] != RID_OURS or times[0] < t_burst:
            continue
        acked = dr_acked.get(inst)
        for prev, again in zip(times, times[1:]):
            what = (inst, [round(t - t_burst, 3) for t in times], acked and round(acked - t_burst, 3))
            if acked is not None and times[0] <= acked < again:
                faults.append(("ours sent again after the DR acknowledged it",) + what)
            elif again - prev < RXMT_INTERVAL - 0.5:
                faults.append(("ours sent again before RxmtInterval",) + what)
            else:
                answered.append(("ours retransmitted, the DR silent",) + what)
    # The DR's to us: each acknowledged by us in time.
    we_acked = first_acks(acks, IP_OURS)
    for inst, times in sendings(updates, IP_FRR, IP_OURS).items():
        if inst[2] != RID_FRR or times[0] < t_burst:
            continue
        acked = we_acked.get(inst)
        what = (inst, [round(t - t_burst, 3) for t in times], acked and round(acked - t_burst, 3))
        if acked is None or not times[0] <= acked <= times[0] + RXMT_INTERVAL:
            faults.append(("the DR's not acknowledged by us within RxmtInterval",) + what)
        elif len(times) > 1:
            answered.append(("the DR's sent again though we acknowledged it",) + what)
    print("%s: LS Updates of the burst carried %d LSAs of ours and %d of the DR's; sent again for a late or lost "
          "acknowledgement: %s" % (role, sum(len(u.lsas) for u in updates if u.src == IP_OURS and u.ts >= t_burst),
                                   sum(len(u.lsas) for u in updates if u.src == IP_FRR and u.ts >= t_burst),
                                   answered[:10] or "none"))
    # Should it fail: what else went on the LAN (an LS Request is answered
    # by an LS Update too) and what our adjacencies did.
    assert faults == [], (len(faults), faults[:20],
                          [(r.src, r.dst, round(r.ts - t_burst, 3), r.keys[:4]) for r in ls_requests(cap)
                           if r.ts >= t_burst][:10],
                          neigh_changes(d.lines()[mark:]),
                          [l for l in d.lines()[mark:] if "Retransmitting LsUpdate" in l][:5])
    assert sum(len(u.lsas) for u in updates if u.src == IP_OURS and u.ts >= t_burst) >= COUNT
    close = too_close(updates, IP_OURS, RID_OURS, t_burst)
    assert close == [], close[:20]
    # FRR took the last instance of our Router-LSA.
    router = [l.seq for u in updates if u.src == IP_OURS for l in u.lsas
              if (l.type, l.id, l.adv) == (1, RID_OURS, RID_OURS) and l.age < MAX_AGE]
    assert router, "we sent no Router-LSA"
    assert wait_until(lambda: frr_lsdb(lab, frr).get((1, RID_OURS, RID_OURS), (0,))[0] == max(router), 20, step=0.5), \
        (hex(max(router)), frr_lsdb(lab, frr).get((1, RID_OURS, RID_OURS)))
    assert d.wait_exit(timeout=0.1) is None, d.log()[-3000:]
