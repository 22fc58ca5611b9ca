"""Several Network-LSAs under one DR address: the network is the one LSA
that speaks for it, whichever arrived last, and no route through it is
lost.

Our LAN 10.0.1.0/24 (a bridge): us at .1 (DR), FRR fa at .2 and a scripted
neighbour (tests/integration/ospf_speaker.py) at .3, Full with us. Behind
fa the far LAN 10.0.2.0/24, where FRR fb at .3 is DR (fa has priority 0
there) and redistributes 200 static routes: we hold 201 routes, the far
LAN and fb's externals, all through the far LAN's network vertex.

- The scripted neighbour sends one LS Update with a Network-LSA of a
  made-up router (10.99.99.99) that lists only itself, under the far DR's
  address, or under ours (our own LAN's DR address, which we flush as a
  stray of ours). Our kernel routes are sampled every 0.2 s for 10 s,
  which covers the route calculation the LSA causes, the flush of it by
  the router whose address it names, and its removal: none is lost at any
  sample.
- fb's ospfd is killed and started again under another router id. Killed,
  it says no goodbye: its old Router- and Network-LSA stay live beside the
  new ones, so two live Network-LSAs carry the far DR's address. Once our
  routes are back, the old one's age-out, an hour away, is brought forward:
  the scripted neighbour floods that very instance at MaxAge, as a router
  whose copy aged out first does. Sampled the same way, no route is lost.

A lab of its own for a forgery of a DR's network: our LAN with FRR fa as
its DR (priority 10, up first) and us BDR, so that the scripted neighbour
is Full with both; fa redistributes 40 static routes, ours through fa. The
scripted neighbour makes up two routers, X and Y, whose Router-LSAs link
to fa's address with their own made-up addresses as Link Data, and a
Network-LSA of X under fa's address that lists us, X and Y: three routers
that link back against the two of fa's own (fa and us; the scripted
neighbour has no Router-LSA). fa flushes the forgery as its own; the
neighbour floods it again every second for 12 s. The kernel's route
notifications over the whole window show no deletion of a route through
fa.

Hello 1 s and dead 4 s; every wait is bounded.
"""

import collections
import socket
import struct
import time

import pytest

from lab import Intf, Ospf, RouteMonitor, lab, neigh_states, our_kernel_routes, require_peers  # noqa: F401 (fixture)
from nsutil import http_view, wait_until
from ospf_speaker import (ALL_DR, LS_ACK, LS_UPD, LSA_HDR_LEN, NETWORK, TRANSIT, Speaker, ls_update_body, lsa,
                          network_lsa, router_lsa)

RID_OURS, RID_FA, RID_FB, RID_FB_NEW, RID_SPK = "10.255.0.9", "10.255.0.2", "10.255.0.3", "10.255.0.33", "10.255.0.1"
IP_OURS, IP_FA, IP_SPK = "10.0.1.1", "10.0.1.2", "10.0.1.3"
IP_FAR_DR = "10.0.2.3"
MADE_UP = "10.99.99.99"
STATICS = ["10.50.%d.0/24" % k for k in range(200)]
ROUTES = len(STATICS) + 1  # and the far LAN
SAMPLE_FOR = 10.0  # s
SAMPLE_EVERY = 0.2  # s
MIN_SAMPLES = 10  # even on a loaded machine, where a sample takes longer


def fb_ospf(router_id):
    return Ospf(router_id, [Intf("lan2", priority=10)], redistribute=["static"], static=STATICS)


def pump_until(spk, pred, timeout, every=0.5):
    """Keeps the scripted neighbour alive until `pred()` holds (asked at
    most every `every` s) or `timeout` s have passed; whether it held."""
    end = time.monotonic() + timeout
    while True:
        if pred():
            return True
        if time.monotonic() >= end:
            return False
        spk.pump(every)


def build(lab):
    """The lab of the module's docstring, every route in our kernel; (our
    router, the daemon, the speaker, fb, our routes)."""
    require_peers("frr")
    ours, fa, fb, s = lab.router("ours"), lab.router("fa"), lab.router("fb"), lab.router("spk")
    lab.lan("lan1", [(ours, "lan1", IP_OURS + "/24"), (fa, "lan1", IP_FA + "/24"), (s, "lan1", IP_SPK + "/24")])
    lab.line(fa, "lan2", "10.0.2.2/24", fb, "lan2", IP_FAR_DR + "/24")
    d = lab.daemon(ours, Ospf(RID_OURS, [Intf("lan1", priority=10)]))
    spk = Speaker(s, "lan1", IP_SPK, RID_SPK)
    try:
        # We are DR before FRR comes; then everything FRR floods to us we
        # flood on to the scripted neighbour, which keeps it.
        assert spk.pump(30, until=lambda: neigh_states(d.lines()).get(RID_SPK) == "Full" and spk.dr == IP_OURS), \
            (spk.dr, d.log()[-3000:])
        lab.frr(fa, ospf=Ospf(RID_FA, [Intf("lan1", priority=1), Intf("lan2", priority=0)]))
        lab.frr(fb, ospf=fb_ospf(RID_FB))
        assert pump_until(spk, lambda: len(our_kernel_routes(ours)) == ROUTES, 90), \
            (len(our_kernel_routes(ours)), d.log()[-3000:])
        return ours, d, spk, fb, our_kernel_routes(ours)
    except BaseException:
        spk.close()
        raise


def sample_losses(ours, spk, want):
    """Samples our kernel routes every SAMPLE_EVERY s for SAMPLE_FOR s, the
    scripted neighbour kept alive meanwhile: (samples taken, the samples
    that lacked a route of `want` as (seconds in, how many, some))."""
    lost, n = [], 0
    t0 = time.monotonic()
    while time.monotonic() - t0 < SAMPLE_FOR:
        have = our_kernel_routes(ours)
        n += 1
        missing = sorted(p for p in want if have.get(p) != want[p])
        if missing:
            lost.append((round(time.monotonic() - t0, 1), len(missing), missing[:3]))
        spk.pump(SAMPLE_EVERY)
    return n, lost


def lsas_of(update_body):
    """The whole LSAs of an LS Update body, as far as their lengths hold."""
    count, off, out = struct.unpack("!I", update_body[:4])[0], 4, []
    for _ in range(count):
        if off + LSA_HDR_LEN > len(update_body):
            break
        length = struct.unpack("!H", update_body[off + 18:off + 20])[0]
        if length < LSA_HDR_LEN or off + length > len(update_body):
            break
        out.append(update_body[off:off + length])
        off += length
    return out


def names(raw, lsid, adv):
    """Whether the LSA (or header) `raw` is the Network-LSA (lsid, adv)."""
    return raw[3] == NETWORK and raw[4:8] == socket.inet_aton(lsid) and raw[8:12] == socket.inet_aton(adv)


def sent_by_us(spk, mark, lsid, adv):
    """Whether we sent the speaker, after its `mark`-th packet, an LS Update
    or an LS Ack carrying the Network-LSA (lsid, adv): we took it in."""
    for r in spk.since(mark, src=IP_OURS):
        if r.kind == LS_UPD and any(names(l, lsid, adv) for l in lsas_of(r.body)):
            return True
        if r.kind == LS_ACK and any(names(r.body[o:o + LSA_HDR_LEN], lsid, adv)
                                    for o in range(0, len(r.body) - LSA_HDR_LEN + 1, LSA_HDR_LEN)):
            return True
    return False


def our_network_lsas(r, lsid):
    """{advertising router: age} of the Network-LSAs under `lsid` in our
    area 0 database."""
    objs = http_view(r, "/ospfv2/area?area_id=0.0.0.0/lsdb", timeout=10) or []
    return {o.get("lsa_router_id"): o.get("lsa_age") for o in objs
            if o.get("lsa_type") == "Network" and o.get("lsa_id") == lsid}


@pytest.mark.parametrize("lsid", [IP_FAR_DR, IP_OURS], ids=["far_lan", "our_lan"])
def test_a_made_up_network_lsa_cuts_off_nothing(lab, lsid):
    ours, d, spk, _, before = build(lab)
    try:
        body = socket.inet_aton("255.255.255.0") + socket.inet_aton(MADE_UP)
        mark = len(spk.received)
        spk.send(LS_UPD, ls_update_body([lsa(NETWORK, lsid, MADE_UP, 0x80000001, body)]), dst=ALL_DR)
        n, lost = sample_losses(ours, spk, before)
        assert sent_by_us(spk, mark, lsid, MADE_UP), "we never took the made-up Network-LSA in"
        assert n >= MIN_SAMPLES, n
        assert lost == [], (lost[:5], d.log()[-3000:])
        assert d.wait_exit(timeout=0.1) is None, d.log()[-3000:]
    finally:
        spk.close()


def test_a_dr_under_a_new_router_id_keeps_the_routes_when_its_old_network_lsa_dies(lab):
    ours, d, spk, fb, before = build(lab)
    try:
        # The latest instance of fb's Network-LSA the speaker holds. fa is
        # BDR here, so fa's own multicast flood reaches the speaker and we,
        # as DR, do not flood it back; we send it ourselves only when the
        # speaker missed it (it came to us in fa's database exchange), on
        # our retransmission interval. Either copy is the same instance.
        def fb_network():
            return [l for r in spk.received if r.kind == LS_UPD and r.src in (IP_OURS, IP_FA)
                    for l in lsas_of(r.body) if names(l, IP_FAR_DR, RID_FB)]
        assert pump_until(spk, fb_network, 30), "fb's Network-LSA never reached the speaker"
        old = max(fb_network(), key=lambda l: struct.unpack("!I", l[12:16])[0])

        lab.frr_restart(fb, fb_ospf(RID_FB_NEW))

        def both_live_and_routes():
            nets = our_network_lsas(ours, IP_FAR_DR)
            live = {adv for adv, age in nets.items() if age is not None and age < 3600}
            return live == {RID_FB, RID_FB_NEW} and len(our_kernel_routes(ours)) == ROUTES
        assert pump_until(spk, both_live_and_routes, 90), \
            (our_network_lsas(ours, IP_FAR_DR), len(our_kernel_routes(ours)), d.log()[-3000:])
        before = our_kernel_routes(ours)

        # The old instance at MaxAge (the age is outside the checksum).
        spk.send(LS_UPD, ls_update_body([struct.pack("!H", 3600) + old[2:]]), dst=ALL_DR)
        n, lost = sample_losses(ours, spk, before)
        assert RID_FB not in {adv for adv, age in our_network_lsas(ours, IP_FAR_DR).items() if age < 3600}, \
            our_network_lsas(ours, IP_FAR_DR)
        assert n >= MIN_SAMPLES, n
        assert lost == [], (lost[:5], d.log()[-3000:])
        assert d.wait_exit(timeout=0.1) is None, d.log()[-3000:]
    finally:
        spk.close()


# ------------------------------------------------- a made-up pair on the DR's network

FORGED_X, FORGED_Y = "10.77.0.1", "10.77.0.2"
FORGED_LINK_DATA = {FORGED_X: "10.0.1.77", FORGED_Y: "10.0.1.78"}
DR_STATICS = ["10.60.%d.0/24" % k for k in range(40)]
FORGE_FOR = 12  # s, one flood a second


def build_frr_dr(lab):
    """The lab of the made-up pair, every route through fa in our kernel:
    (our router, the daemon, the speaker, our routes)."""
    require_peers("frr")
    ours, fa, s = lab.router("ours"), lab.router("fa"), lab.router("spk")
    lab.lan("lan1", [(ours, "lan1", IP_OURS + "/24"), (fa, "lan1", IP_FA + "/24"), (s, "lan1", IP_SPK + "/24")])
    lab.frr(fa, ospf=Ospf(RID_FA, [Intf("lan1", priority=10)], redistribute=["static"], static=DR_STATICS))
    assert wait_until(lambda: lab.frr_dr_bdr(fa, "lan1")[0] == RID_FA, 30), lab.frr_dr_bdr(fa, "lan1")
    d = lab.daemon(ours, Ospf(RID_OURS, [Intf("lan1", priority=1)]))
    spk = Speaker(s, "lan1", IP_SPK, RID_SPK)
    try:
        def ready():
            return (neigh_states(d.lines()).get(RID_SPK) == "Full" and (spk.dr, spk.bdr) == (IP_FA, IP_OURS)
                    and len(our_kernel_routes(ours)) == len(DR_STATICS))
        assert pump_until(spk, ready, 90), \
            ((spk.dr, spk.bdr), len(our_kernel_routes(ours)), d.log()[-3000:])
        return ours, d, spk, our_kernel_routes(ours)
    except BaseException:
        spk.close()
        raise


def test_a_made_up_pair_never_speaks_for_the_drs_network(lab):
    ours, d, spk, before = build_frr_dr(lab)
    try:
        assert all(hops == frozenset(h for h in hops if h[1] == IP_FA) for hops in before.values()), before
        monitor = RouteMonitor(lab, ours, "forged")
        routers = [router_lsa(x, [(IP_FA, FORGED_LINK_DATA[x], TRANSIT, 10)]) for x in (FORGED_X, FORGED_Y)]
        seen_live = 0
        t0 = time.monotonic()
        for k in range(FORGE_FOR):
            forged = network_lsa(IP_FA, FORGED_X, "255.255.255.0", [RID_OURS, FORGED_X, FORGED_Y],
                                 seq=0x80000001 + k)
            spk.send(LS_UPD, ls_update_body(routers + [forged]), dst=ALL_DR)
            spk.pump(0.3)
            age = our_network_lsas(ours, IP_FA).get(FORGED_X)
            seen_live += age is not None and age < 3600
            spk.pump(max(0.0, t0 + k + 1 - time.monotonic()))
        # The route calculation after the last flood.
        spk.pump(2)
        deleted = collections.Counter(prefix for gone, prefix in monitor.stop() if gone)
        assert seen_live, "the made-up Network-LSA never lived in our database"
        lost = sorted((p, n) for p, n in deleted.items() if p in before)
        print("the forgery live in our database at %d of %d floods; %d routes through fa deleted" % (
            seen_live, FORGE_FOR, len(lost)))
        assert not lost, "%d routes through fa deleted (prefix, times), the forgery live at %d of %d floods: %s %s" % (
            len(lost), seen_live, FORGE_FOR, lost[:5], d.log()[-3000:])
        assert our_kernel_routes(ours) == before
        assert d.wait_exit(timeout=0.1) is None, d.log()[-3000:]
    finally:
        spk.close()
