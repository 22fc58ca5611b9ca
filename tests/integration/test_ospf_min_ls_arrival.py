"""MinLSArrival holds back a neighbour's next instance only after a live
copy that came by flooding: the live successor of a flushed LSA is taken
on its first arrival.

A scripted neighbour (tests/integration/ospf_speaker.py) goes Full with
us on a line and floods an AS-external LSA of its own; once we have
acknowledged it and MinLSArrival (1 s) is over, it floods the flush of
that instance (MaxAge) and, right behind it, the next live instance, as a
DR does that flushes its Network-LSA and originates it again when its
adjacency with us forms anew, and right behind that a third instance.
The live successor is acknowledged and stored on its first arrival: held
back, it would reach us only with the neighbour's retransmission (FRR's
comes after 5 s). The third, right after a live instance that came by
flooding, is still held back: not acknowledged, the second stays stored.

Hello 1 s and dead 4 s; every wait is bounded.
"""

from lab import Intf, Ospf, lab, neigh_states  # noqa: F401 (fixture)
from nsutil import http_view
from ospf_speaker import ALL_DR, LS_ACK, LS_UPD, LSA_HDR_LEN, Speaker, external, ls_update_body

RID_OURS, RID_SPK = "10.255.0.9", "10.255.0.3"
IP_OURS, IP_SPK = "10.0.0.1", "10.0.0.3"
PREFIX = "172.20.1.0/24"
SEQ = 0x80000001
MIN_LS_ARRIVAL = 1.0  # s
ACK_BOUND = 10  # s: a delayed acknowledgement leaves about 1 s on


def stored_seq(r):
    """(sequence number, age) of the neighbour's LSA in our database view, or None."""
    for o in http_view(r, "/ospfv2/lsdb", timeout=10) or []:
        if o.get("lsa_type") == "AsExternal" and o.get("lsa_router_id") == RID_SPK:
            return int(o["lsa_seq"], 16), o["lsa_age"]
    return None


def test_the_live_successor_of_a_flushed_lsa_is_taken_at_once(lab):
    ours, peer = lab.router("ours"), lab.router("spk")
    lab.line(ours, "l0", IP_OURS + "/24", peer, "l0", IP_SPK + "/24")
    d = lab.daemon(ours, Ospf(RID_OURS, [Intf("l0", priority=10)]))
    spk = Speaker(peer, "l0", IP_SPK, RID_SPK)
    try:
        assert spk.pump(30, until=lambda: neigh_states(d.lines()).get(RID_SPK) == "Full" and spk.dr == IP_OURS), \
            (spk.dr, d.log()[-3000:])
        spk.pump(2)  # our first floods to it, acknowledged

        def flood(*lsas):
            """Sends each LSA in an LS Update of its own, back to back;
            returns the mark of what we send after them."""
            mark = len(spk.received)
            for l in lsas:
                spk.send(LS_UPD, ls_update_body([l]), dst=ALL_DR)
            return mark

        def acked(mark, l):
            return any(a.body[o + 2:o + LSA_HDR_LEN] == l[2:LSA_HDR_LEN] for a in spk.since(mark, LS_ACK, IP_OURS)
                       for o in range(0, len(a.body), LSA_HDR_LEN))

        first = external(PREFIX, RID_SPK, SEQ)
        mark = flood(first)
        assert spk.pump(ACK_BOUND, until=lambda: acked(mark, first)), "the first instance was not acknowledged"
        spk.pump(MIN_LS_ARRIVAL + 0.5)

        # The flush, its live successor and, right behind that one, a
        # third instance, back to back.
        flush = external(PREFIX, RID_SPK, SEQ, age=3600)
        live = external(PREFIX, RID_SPK, SEQ + 1, metric=21)
        third = external(PREFIX, RID_SPK, SEQ + 2, metric=22)
        mark = flood(flush, live, third)
        taken = spk.pump(ACK_BOUND, until=lambda: acked(mark, live))
        assert taken, "the live instance after the flush was not acknowledged: %s stored (seq, age)" % (
            stored_seq(ours),)
        # The third came right after a live instance that came by
        # flooding: MinLSArrival holds it back.
        spk.pump(2 * MIN_LS_ARRIVAL)
        assert not acked(mark, third), "an instance right after a flooded live one was taken"
        seq, age = stored_seq(ours)
        assert seq == SEQ + 1 and age < 3600, "stored (seq, age): %#x, %d" % (seq, age)
    finally:
        spk.close()
    assert d.wait_exit(timeout=0.1) is None, d.log()[-3000:]
