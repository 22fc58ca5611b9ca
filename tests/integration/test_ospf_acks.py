"""What a new neighbour's database load costs the LAN: our answers to its
LS Requests go to it alone, and the acknowledgements a router owes for
one LS Update leave in as few LS Ack packets as the MTU allows.

- As DR with 400 AS-external LSAs of our own (kernel routes through a
  stub neighbour, redistributed), FRR comes up on the LAN and loads them
  from us: it asks for them in four LS Requests (up to 121 entries each),
  answered in some fifteen LS Updates. A capture on our LAN interface
  reads FRR's LS Requests to us and our LS Updates: every LSA FRR asked
  us for reaches it in an LS Update sent to FRR's own address, none in
  one to a multicast group (where every router on the LAN would get the
  requested part of the database), and FRR ends up holding all 400.
- A scripted neighbour (tests/integration/ospf_speaker.py) goes Full with
  us as DR on a link of MTU 9000, sends one LS Update of 100 AS-external
  LSAs of its own, and, once we have acknowledged them, the same LS
  Update again: 100 duplicates, each owed a direct acknowledgement. They
  come back in one LS Ack packet carrying the 100 headers (100 * 20 bytes
  fit one packet of that MTU), not one packet each.

Hello 1 s and dead 4 s; every wait is bounded, a wait for a table to
load by its progress.
"""

import struct

from lab import Intf, Ospf, lab, neigh_states, require_peers  # noqa: F401 (fixture)
from nsutil import http_view, wait_progress
from ospf_speaker import ALL_DR, LS_ACK, LS_UPD, LSA_HDR_LEN, Speaker, external, ls_update_body, lsa_headers
from test_ospf_dd import LsaKey, ls_requests, ls_updates
from test_ospf_flood import frr_lsdb

RID_OURS, RID_FRR, RID_SPK = "10.255.0.9", "10.255.0.2", "10.255.0.3"
IP_OURS, IP_FRR, IP_SPK = "10.0.0.1", "10.0.0.2", "10.0.0.3"
AS_EXTERNAL = 5
COUNT = 400


def our_externals(r):
    """How many AS-external LSAs of ours our database view lists."""
    objs = http_view(r, "/ospfv2/lsdb", timeout=10) or []
    return sum(1 for o in objs if o.get("lsa_type") == "AsExternal" and o.get("lsa_router_id") == RID_OURS)


def test_answers_to_a_loading_neighbours_requests_go_to_it_alone(lab):
    require_peers("frr", "tcpdump")
    ours, frr = lab.router("ours"), lab.router("frr")
    lab.lan("lan", [(ours, "lan0", IP_OURS + "/24"), (frr, "lan0", IP_FRR + "/24")])
    lab.line(ours, "stub0", "10.1.1.1/24", lab.router("stub"), "stub0", "10.1.1.2/24")
    d = lab.daemon(ours, Ospf(RID_OURS, [Intf("lan0", priority=10), Intf("stub0", passive=True)],
                              redistribute=["static"]))
    ours.batch(["route add 10.%d.%d.0/24 via 10.1.1.2" % (100 + k // 250, k % 250) for k in range(COUNT)])
    wait_progress(lambda: our_externals(ours), lambda n: n == COUNT, "our AS-external LSAs")

    # FRR arrives on a LAN where we are DR already, and loads everything.
    cap = lab.capture(ours, "lan0", "ip proto 89")
    lab.frr(frr, ospf=Ospf(RID_FRR, [Intf("lan0", priority=1)]))
    assert lab.wait_full("frr", frr, RID_OURS, 60), lab.frr_neighbors(frr)
    assert lab.frr_dr_bdr(frr, "lan0")[0] == RID_OURS, lab.frr_dr_bdr(frr, "lan0")

    def frr_holds_ours():
        return sum(1 for (kind, _, adv) in frr_lsdb(lab, frr) if kind == AS_EXTERNAL and adv == RID_OURS)
    wait_progress(frr_holds_ours, lambda n: n == COUNT, "our AS-external LSAs at FRR")
    cap.stop()

    requested = {k for q in ls_requests(cap, IP_FRR) if q.dst == IP_OURS for k in q.keys}
    assert sum(1 for k in requested if k.type == AS_EXTERNAL) >= COUNT, len(requested)
    sent_to = {}  # requested key -> destinations of our LS Updates carrying it
    for u in ls_updates(cap, RID_OURS):
        for l in u.lsas:
            k = LsaKey(l.type, l.id, l.adv)
            if k in requested:
                sent_to.setdefault(k, set()).add(u.dst)
    # Every one reached FRR at its address; our externals, which did not
    # change meanwhile, never went to a group (a new instance of our
    # Router- or Network-LSA, flooded as FRR comes up, rightly does).
    unanswered = sorted(k for k in requested if IP_FRR not in sent_to.get(k, ()))
    assert unanswered == [], (len(unanswered), unanswered[:10])
    multicast = sorted(k for k, dsts in sent_to.items() if k.type == AS_EXTERNAL and dsts != {IP_FRR})
    assert multicast == [], (len(multicast), multicast[:10], [sent_to[k] for k in multicast[:10]])
    assert d.wait_exit(timeout=0.1) is None, d.log()[-3000:]


def test_duplicates_of_one_update_are_acknowledged_in_one_packet(lab):
    ours, peer = lab.router("ours"), lab.router("spk")
    lab.line(ours, "lan0", IP_OURS + "/24", peer, "lan0", IP_SPK + "/24")
    for r in (ours, peer):
        r.run("ip", "link", "set", "lan0", "mtu", "9000")
    d = lab.daemon(ours, Ospf(RID_OURS, [Intf("lan0", priority=10)]))
    spk = Speaker(peer, "lan0", IP_SPK, RID_SPK, mtu=9000)
    try:
        # Full with us, and our Hellos name us DR.
        assert spk.pump(30, until=lambda: neigh_states(d.lines()).get(RID_SPK) == "Full" and spk.dr == IP_OURS), \
            (spk.dr, d.log()[-3000:])
        spk.pump(2)  # our first floods to it, acknowledged

        lsas = [external("172.20.%d.0/24" % k, RID_SPK) for k in range(100)]
        update = ls_update_body(lsas)
        headers = {l[2:LSA_HDR_LEN] for l in lsas}  # the age aside

        def acked(mark):
            return {a.body[o + 2:o + LSA_HDR_LEN] for a in spk.since(mark, LS_ACK, IP_OURS)
                    for o in range(0, len(a.body), LSA_HDR_LEN)} & headers

        # New to us: installed, and acknowledged (delayed, about 1 s on).
        mark = len(spk.received)
        spk.send(LS_UPD, update, dst=ALL_DR)
        assert spk.pump(10, until=lambda: acked(mark) == headers), len(acked(mark))
        spk.pump(1.5)

        # The same again: 100 duplicates, each owed a direct one.
        mark = len(spk.received)
        spk.send(LS_UPD, update, dst=ALL_DR)
        assert spk.pump(10, until=lambda: acked(mark) == headers), len(acked(mark))
        spk.pump(1.5)
        acks = [a for a in spk.since(mark, LS_ACK, IP_OURS) if acked_any(a, headers)]
        assert [len(a.body) // LSA_HDR_LEN for a in acks] == [100], [len(a.body) // LSA_HDR_LEN for a in acks][:20]
        # Nothing else came of them: no LS Update from us (they were
        # duplicates), and the neighbour is still Full.
        carried = [u for u in spk.since(mark, LS_UPD, IP_OURS)
                   if {h[2:] for h in lsa_headers(u.body, struct.unpack("!I", u.body[:4])[0])} & headers]
        assert carried == [], carried[:3]
        assert neigh_states(d.lines()).get(RID_SPK) == "Full"
    finally:
        spk.close()
    assert d.wait_exit(timeout=0.1) is None, d.log()[-3000:]


def acked_any(ack, headers):
    return any(ack.body[o + 2:o + LSA_HDR_LEN] in headers for o in range(0, len(ack.body), LSA_HDR_LEN))
