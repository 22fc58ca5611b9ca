"""The daemon's OSPF interfaces seen from the wire and by real peers.

Each test builds its own lab: our router with OSPF interfaces on a LAN, a
veth line or a true point-to-point tun link, and FRR and/or BIRD (or a bare
namespace that only captures) on the other side. The Hellos are captured in
the peer's namespace and decoded here field by field, so what is checked is
what a neighbour receives: IPv4 source and destination, the OSPF header
(version, type, router and area id, checksum) and the Hello body (mask,
intervals, options, priority, DR, BDR, neighbours). The interface state
machine is followed through the daemon's debug log (Down -> Wait, the Wait
timer, the Hello timer across a flap).

The daemon lists the neighbours it hears and takes part in the DR/BDR
election, so its Hellos may carry the peers' router ids and a DR and BDR
once its Wait timer has fired; each case names the neighbours and DR/BDR
addresses its Hellos may carry, and everything else in them is exact. The
peers must list it "Init or better" here; how far they get with it, and the
election itself, is the business of test_ospf_neigh.py and
test_ospf_elect.py. Hello 1 s and dead 4 s throughout keep every case
within a few seconds; every wait is bounded.
"""

import collections
import ipaddress
import re
import struct
import time

from lab import Intf, Ospf, lab, require_peers  # noqa: F401 (fixture)
from nsutil import wait_until

RID_FRR, RID_BIRD, RID_OURS = "10.255.0.1", "10.255.0.2", "10.255.0.3"
ALL_SPF_ROUTERS = "224.0.0.5"
OSPF_LOG = "info,quarnrtd::ospf=debug"

Hello = collections.namedtuple(
    "Hello", "src dst ts version length router_id area_id checksum_ok autype mask hello_interval options "
             "priority dead_interval dr bdr neighbors")


def _ip(b):
    return str(ipaddress.IPv4Address(b))


def ospf_checksum_ok(pkt):
    """The standard IP checksum over the packet without its 8-byte
    authentication field sums to all ones when the packet is intact."""
    data = pkt[:16] + pkt[24:]
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return total == 0xFFFF


def hellos(capture, router_id=None):
    """The OSPFv2 Hellos in `capture` (those of `router_id` only, when
    given), decoded. A packet too short for what its header claims is a
    fault of the sender and fails the test."""
    out = []
    for p in capture.packets():
        if p.proto != 89 or len(p.payload) < 24:
            continue
        version, kind, length = struct.unpack("!BBH", p.payload[:4])
        if kind != 1:
            continue
        rid, area = _ip(p.payload[4:8]), _ip(p.payload[8:12])
        if router_id and rid != router_id:
            continue
        assert 44 <= length <= len(p.payload) and (length - 44) % 4 == 0, \
            "Hello from %s: OSPF length %d, %d bytes received" % (p.src, length, len(p.payload))
        pkt = p.payload[:length]
        autype = struct.unpack("!H", pkt[14:16])[0]
        mask, hello_int, opts, prio, dead = struct.unpack("!4sHBBI", pkt[24:36])
        nbrs = [_ip(pkt[o:o + 4]) for o in range(44, length, 4)]
        out.append(Hello(p.src, p.dst, p.ts, version, length, rid, area, ospf_checksum_ok(pkt), autype, _ip(mask),
                         hello_int, opts, prio, dead, _ip(pkt[36:40]), _ip(pkt[40:44]), nbrs))
    return out


def wait_hellos(capture, router_id, count, timeout=10.0):
    """Waits until `capture` holds at least `count` Hellos of `router_id`."""
    got = wait_until(lambda: len(hellos(capture, router_id)) >= count and hellos(capture, router_id), timeout,
                     step=0.1)
    assert got, "fewer than %d Hellos of %s within %ss: %s" % (count, router_id, timeout,
                                                               hellos(capture, router_id))
    return got


def hellos_in_window(capture, router_id, start, seconds, timeout=15.0):
    """The Hellos of `router_id` captured in [start, start + seconds), once
    the capture holds one at or past the window's end (bounded wait: a
    router that falls silent is caught by the caller's count)."""
    wait_until(lambda: any(h.ts >= start + seconds for h in hellos(capture, router_id)), timeout, step=0.1)
    return [h for h in hellos(capture, router_id) if start <= h.ts < start + seconds]


NONE = "0.0.0.0"


def check_hello(h, src, mask, intf, area="0.0.0.0", neighbors=(), dr=(NONE,), bdr=(NONE,)):
    """One of our Hellos as sent on an interface configured as `intf`,
    whose own address is `src` and network mask `mask`. It may list only
    router ids out of `neighbors`, each once, and name as DR and BDR only
    addresses out of `dr` and `bdr` (NONE: before or without an election)."""
    assert (h.src, h.dst) == (src, ALL_SPF_ROUTERS), h
    assert (h.version, h.router_id, h.area_id, h.autype) == (2, RID_OURS, area, 0), h
    assert h.checksum_ok, h
    assert h.length == 44 + 4 * len(h.neighbors), h
    assert (h.mask, h.hello_interval, h.dead_interval, h.priority) == (mask, intf.hello, intf.dead,
                                                                       intf.priority), h
    assert h.options == 0x02, h  # E only: area 0 takes external routes; no MT, MC, NP, DC bits
    assert set(h.neighbors) <= set(neighbors) and len(set(h.neighbors)) == len(h.neighbors), h
    assert h.dr in dr and h.bdr in bdr, h


_NBR_RANK = {"down": 0, "attempt": 1, "init": 2, "2-way": 3, "exstart": 4, "exchange": 5, "loading": 6, "full": 7}


def init_or_better(state):
    """True for FRR's "Init/-", "2-Way/DROther", ... and BIRD's "Init/PtP",
    "Full/DR", ... from Init upwards."""
    return _NBR_RANK.get((state or "").split("/")[0].strip().lower(), -1) >= _NBR_RANK["init"]


def frr_neighbor(lb, r, rid):
    """(state, neighbour address) of `rid` as FRR lists it, or None."""
    nbrs = (lb.vtysh(r, "show ip ospf neighbor json") or {}).get("neighbors", {}).get(rid, [])
    for n in (nbrs if isinstance(nbrs, list) else [nbrs]):
        return n.get("nbrState"), n.get("ifaceAddress")
    return None


def bird_neighbor(lb, r, rid):
    """(state, router IP) of `rid` in BIRD's `show ospf neighbors`, or None."""
    for line in lb.birdc(r, "show ospf neighbors").splitlines():
        f = line.split()
        if len(f) >= 6 and f[0] == rid:
            return f[2], f[-1]
    return None


def wait_listed(get, lb, r, addr, timeout=10.0):
    """Waits until the peer `r` lists our router, at `addr`, Init or better;
    returns what it lists last."""
    def listed():
        n = get(lb, r, RID_OURS)
        return n if n and init_or_better(n[0]) and n[1] == addr else None
    return wait_until(listed, timeout, step=0.25) or get(lb, r, RID_OURS)


class LogClock:
    """Notes when each line of the daemon's log first appeared, by polling
    the log file (the daemon flushes every record)."""

    def __init__(self, daemon):
        self.d = daemon
        self.seen = []  # (monotonic time first seen, line)

    def poll(self):
        lines = self.d.lines()
        now = time.monotonic()
        self.seen += [(now, l) for l in lines[len(self.seen):]]
        return self.seen

    def wait(self, pattern, timeout, after=-1):
        """(time, index) of the first line past index `after` that matches
        `pattern`, or None."""
        rx = re.compile(pattern)

        def find():
            for i, (t, l) in enumerate(self.poll()):
                if i > after and rx.search(l):
                    return t, i
            return None
        return wait_until(find, timeout, step=0.02)


# ---------------------------------------------------------------- cases

def test_hellos_on_a_lan_carry_the_interface_settings_and_frr_hears_us(lab):
    require_peers("frr", "tcpdump")
    ours, frr = lab.router("ours"), lab.router("frr")
    # A /26 rather than a /24, so a mask that does not come from the prefix
    # shows; FRR drops Hellos whose mask differs from its own.
    lab.lan("lan", [(ours, "lan0", "10.0.0.3/26"), (frr, "lan0", "10.0.0.1/26")])
    cap = lab.capture(frr, "lan0", "ip proto 89")
    conf = Intf("lan0", cost=7, priority=5, hello=1, dead=4)
    d = lab.daemon(ours, Ospf(RID_OURS, [conf]))
    lab.frr(frr, ospf=Ospf(RID_FRR, [Intf("lan0")]))

    first = wait_hellos(cap, RID_OURS, 1)[0]
    window = hellos_in_window(cap, RID_OURS, first.ts, 4.0)
    assert 3 <= len(window) <= 6, ["%.3f" % (h.ts - first.ts) for h in window]
    # We (priority 5) become DR once the Wait timer fires, FRR BDR.
    for h in hellos(cap, RID_OURS):
        check_hello(h, "10.0.0.3", "255.255.255.192", conf, neighbors=[RID_FRR], dr=(NONE, "10.0.0.3"),
                    bdr=(NONE, "10.0.0.1"))

    got = wait_listed(frr_neighbor, lab, frr, "10.0.0.3")
    assert got and init_or_better(got[0]) and got[1] == "10.0.0.3", got
    assert d.wait_exit(timeout=0.1) is None, d.log()[-3000:]


def test_each_interface_sends_its_own_hellos_and_an_unconfigured_one_none(lab):
    require_peers("tcpdump")
    ours, lan_peer, far = lab.router("ours"), lab.router("peer"), lab.router("far")
    lab.lan("lan", [(ours, "lan0", "10.0.0.3/26"), (lan_peer, "lan0", "10.0.0.1/26")])
    lab.line(ours, "v0", "10.0.1.1/30", far, "v0", "10.0.1.2/30")
    lab.line(ours, "u0", "10.0.2.1/30", far, "u0", "10.0.2.2/30")  # not in the configuration
    caps = {n: lab.capture(r, i, "ip proto 89") for n, r, i in (("lan0", lan_peer, "lan0"), ("v0", far, "v0"),
                                                                   ("u0", far, "u0"))}
    # Settings differ per interface, so a Hello built from the wrong one shows;
    # priority 0 makes v0 go straight to DrOther without a Wait timer.
    confs = {"lan0": Intf("lan0", priority=2, hello=1, dead=4), "v0": Intf("v0", priority=0, hello=1, dead=5)}
    lab.daemon(ours, Ospf(RID_OURS, list(confs.values())))

    # Nobody answers: no neighbours. Alone on lan0 we become DR once its
    # Wait timer fires; v0 (priority 0) never has a DR.
    expect = {"lan0": ("10.0.0.3", "255.255.255.192", (NONE, "10.0.0.3")),
              "v0": ("10.0.1.1", "255.255.255.252", (NONE,))}
    for name in expect:
        wait_hellos(caps[name], RID_OURS, 3)
    for name, (src, mask, dr) in expect.items():
        got = hellos(caps[name], RID_OURS)
        assert {h.src for h in got} == {src}, (name, got)
        for h in got:
            check_hello(h, src, mask, confs[name], dr=dr)
    assert not [p for p in caps["u0"].packets() if p.proto == 89], caps["u0"].packets()


def test_lone_broadcast_interface_waits_a_dead_interval_in_state_wait(lab):
    ours = lab.router("ours")
    lab.lan("lan", [(ours, "lan0", "10.0.0.3/24")])
    dead = 4
    d = lab.daemon(ours, Ospf(RID_OURS, [Intf("lan0", hello=1, dead=dead)]), log_filter=OSPF_LOG)
    clock = LogClock(d)

    intf = r"IntfId\(\d+\) 10\.0\.0\.3/24"
    up = clock.wait(r"OspfIntf %s state Down event IntfUp" % intf, 10)
    assert up, d.log()[-3000:]
    wait = clock.wait(r"\] %s state change Down -> Wait$" % intf, 5, after=up[1])
    assert wait, d.log()[-3000:]
    expire = clock.wait(r"OspfIntf %s state Wait event WaitTimerExpire" % intf, dead + 6, after=wait[1])
    assert expire, d.log()[-3000:]
    gap = expire[0] - wait[0]
    assert dead - 1 <= gap <= dead + 5, "Wait timer fired %.2fs after Down -> Wait (dead interval %ds)" % (gap, dead)
    # The same gap counted in Hellos, which needs no clock: one at IntfUp,
    # then one per hello interval until the Wait timer fires.
    sent = [l for _, l in clock.seen[wait[1]:expire[1]] if re.search(r"Tx Hello Pak .* 10\.0\.0\.3->224\.0\.0\.5", l)]
    assert dead - 1 <= len(sent) <= dead + 2, sent


def test_interface_flap_leaves_a_single_hello_timer(lab):
    require_peers("tcpdump")
    ours, peer = lab.router("ours"), lab.router("peer")
    lab.lan("lan", [(ours, "lan0", "10.0.0.3/24"), (peer, "lan0", "10.0.0.1/24")])
    cap = lab.capture(peer, "lan0", "ip proto 89")
    conf = Intf("lan0", hello=1, dead=4)
    d = lab.daemon(ours, Ospf(RID_OURS, [conf]), log_filter=OSPF_LOG + ",quarnrtd::timer=debug")
    clock = LogClock(d)
    to_wait = r"\] IntfId\(\d+\) 10\.0\.0\.3/24 state change Down -> Wait$"
    to_down = r"\] IntfId\(\d+\) 10\.0\.0\.3/24 state change Wait -> Down$"

    first_up = clock.wait(to_wait, 10)
    assert first_up, d.log()[-3000:]
    wait_hellos(cap, RID_OURS, 2)
    # A slow flap, each edge seen by the daemon, then a fast one whose two
    # edges may reach it in one batch.
    ours.run("ip", "link", "set", "lan0", "down")
    down = clock.wait(to_down, 5, after=first_up[1])
    assert down, d.log()[-3000:]
    ours.run("ip", "link", "set", "lan0", "up")
    up = clock.wait(to_wait, 5, after=down[1])
    assert up, d.log()[-3000:]
    ours.run("ip", "link", "set", "lan0", "down")
    ours.run("ip", "link", "set", "lan0", "up")
    down = clock.wait(to_down, 5, after=up[1])
    assert down, d.log()[-3000:]
    assert clock.wait(to_wait, 5, after=down[1]), d.log()[-3000:]

    # Counted from the first Hello sent after the flap settled (tcpdump
    # stamps packets with the wall clock).
    flap_done = time.time()
    start = wait_until(lambda: next((h.ts for h in hellos(cap, RID_OURS) if h.ts >= flap_done), None), 5, step=0.1)
    assert start, "no Hello after the flap: %s" % d.log()[-3000:]
    window = hellos_in_window(cap, RID_OURS, start, 4.0)
    # One timer sends about 4 in 4 s; a second one left running about 8.
    assert 3 <= len(window) <= 6, ["%.3f" % (h.ts - start) for h in window]
    for h in window:
        check_hello(h, "10.0.0.3", "255.255.255.0", conf, dr=(NONE, "10.0.0.3"))  # alone: DR after Wait

    # The timer set's own record: each Hello timer added is deleted before
    # the next one, so exactly one is left.
    live, added = set(), 0
    for line in d.lines():
        m = re.search(r'\] (Add|Del) TimerId\((\d+)\) "OspfIntf Hello Tx IntfId\(\d+\)"', line)
        if m and m.group(1) == "Add":
            assert not live, "Hello timer %s added while %s is live" % (m.group(2), live)
            live.add(m.group(2))
            added += 1
        elif m:
            live.discard(m.group(2))
    assert added == 3 and len(live) == 1, (added, live)


def test_point_to_point_tun_links_to_frr_and_bird(lab):
    require_peers("frr", "bird", "tcpdump")
    ours, frr, bird = lab.router("ours"), lab.router("frr"), lab.router("bird")
    lab.ptp(ours, "tun0", "10.0.12.1/32", frr, "tun0", "10.0.12.2/32")
    lab.ptp(ours, "tun1", "10.0.13.1/32", bird, "tun0", "10.0.13.2/32")
    caps = {"tun0": lab.capture(frr, "tun0", "ip proto 89"), "tun1": lab.capture(bird, "tun0", "ip proto 89")}
    confs = {"tun0": Intf("tun0", priority=1), "tun1": Intf("tun1", priority=3)}
    d = lab.daemon(ours, Ospf(RID_OURS, list(confs.values())))
    lab.frr(frr, ospf=Ospf(RID_FRR, [Intf("tun0", network="ptp")]))
    lab.bird(bird, ospf=Ospf(RID_BIRD, [Intf("tun0", network="ptp")]))

    # A point-to-point Hello has no network mask and no election: mask,
    # DR and BDR are all 0.0.0.0 (FRR sends the same on these links). It
    # lists the one router at the other end, once heard.
    for name, src, peer in (("tun0", "10.0.12.1", RID_FRR), ("tun1", "10.0.13.1", RID_BIRD)):
        for h in wait_hellos(caps[name], RID_OURS, 3):
            check_hello(h, src, "0.0.0.0", confs[name], neighbors=[peer])

    got = wait_listed(frr_neighbor, lab, frr, "10.0.12.1")
    assert got and init_or_better(got[0]) and got[1] == "10.0.12.1", got
    got = wait_listed(bird_neighbor, lab, bird, "10.0.13.1")
    assert got and init_or_better(got[0]) and got[1] == "10.0.13.1", (got, lab.birdc(bird, "show ospf neighbors"))
    assert d.wait_exit(timeout=0.1) is None, d.log()[-3000:]


def test_frr_and_bird_on_a_lan_both_list_us_and_still_become_full(lab):
    require_peers("frr", "bird")
    ours, frr, bird = lab.router("ours"), lab.router("frr"), lab.router("bird")
    lab.lan("lan", [(frr, "lan0", "10.0.0.1/24"), (bird, "lan0", "10.0.0.2/24"), (ours, "lan0", "10.0.0.3/24")])
    d = lab.daemon(ours, Ospf(RID_OURS, [Intf("lan0", priority=1)]))
    lab.frr(frr, ospf=Ospf(RID_FRR, [Intf("lan0")]))
    lab.bird(bird, ospf=Ospf(RID_BIRD, [Intf("lan0")]))

    got = wait_listed(frr_neighbor, lab, frr, "10.0.0.3")
    assert got and init_or_better(got[0]) and got[1] == "10.0.0.3", got
    got = wait_listed(bird_neighbor, lab, bird, "10.0.0.3")
    assert got and init_or_better(got[0]) and got[1] == "10.0.0.3", (got, lab.birdc(bird, "show ospf neighbors"))
    # Whoever of the three is DR and BDR, the two peers' pair holds at
    # least one of them, so they become Full with each other while their
    # adjacencies with us stop in ExStart.
    assert lab.wait_full("frr", frr, RID_BIRD, timeout=20), lab.frr_neighbors(frr)
    assert lab.wait_full("bird", bird, RID_FRR, timeout=5), lab.birdc(bird, "show ospf neighbors")
    assert d.wait_exit(timeout=0.1) is None, d.log()[-3000:]
