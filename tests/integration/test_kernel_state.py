"""Our kernel and interface state stays right across restarts, address
changes and stub networks, with FRR and BIRD as peers.

Two labs, each built for its test:

- a LAN of us, FRR and BIRD on which we are DR, and a stub line of ours
  to a namespace where nothing speaks OSPF. Alone on the stub we become
  DR but originate no Network-LSA for it (RFC 2328 12.4.2: only while
  fully adjacent to someone). A secondary address in another subnet
  added to the LAN interface, kept until its own OSPF interface is DR, and
  deleted again leaves us in 224.0.0.6 and still DR for the peers: group
  membership belongs to the OS interface. A second address in the LAN's
  own subnet gets no OSPF interface and so no LSA at FRR. An address in
  the prefix of FRR's external, on a link without OSPF, shadows our route
  while it is there; when it goes, its connected route leaves the RIB
  once (the kernel tells of that deletion too: no ERROR line) and ours is
  installed again; a link's last address goes and comes back with its
  connected route. Then the routine events of an `ip addr flush` of many
  addresses and of an interface that goes away with our routes on it;
- us with FRR and BIRD on two LANs, and a line to a second FRR ("gone")
  with a stub network and 20 AS-externals. We are stopped with SIGTERM
  (our routes stay in the kernel), "gone" stops, and we come back with
  only one of the two LANs: no route of ours via "gone" may outlive the
  start's hold of an earlier run's routes (60 s at most), and neither FRR
  nor BIRD may keep a live LSA of ours for the LAN we left (left alone, it
  would live until it ages out, an hour later).

Through both, none of the routine events may be logged at ERROR or WARN
level. Hello 1 s and dead 4 s everywhere; every wait is bounded, and
generously: what it waits for would otherwise never come, and a busy
host is slow.
"""

import re
import signal
import time

from lab import Intf, Ospf, lab, multicast_groups, neigh_states, require_peers  # noqa: F401
from nsutil import wait_until
from test_ospf_flood import MAX_AGE, NETWORK, RID_BIRD, RID_FRR, RID_OURS, bird_lsadb, frr_lsdb

RID_GONE = "10.255.0.4"
DEAD = 4
LOG = "info,quarnrtd::ospf::ospf_area=debug,quarnrtd::ospf::ospf_neigh=debug"
ALL_D_ROUTERS = "224.0.0.6"

# Routine events that must never be logged at ERROR or WARN level.
ROUTINE = ["No such process", "unread payload", "IP Dst selection unexpected state", "Undeleting",
           "Missing OspfIntf", "Leave IPv4 Multicast on unknown interface", "Attempt to Del missing entry",
           "Failed to join multicast group", "Duplicate RouterId", "Del no proto found"]


def loud_routine(d):
    """The ERROR and WARN lines of `d`'s log that name a routine event."""
    return [l for l in d.lines() if (l.startswith("[ERROR") or l.startswith("[WARN"))
            and any(r in l for r in ROUTINE)]


# What the RIB view shows as the best route of a prefix: (origin, connected,
# installed).
CONNECTED = ("Kernel", True, True)
OSPF_INSTALLED = ("Ospfv2", False, True)


def rib_best(lab, r, prefix):
    """The best route of `prefix` in the RIB view of `r` as (origin,
    connected, installed); None when there is none, False when the view
    does not answer."""
    objs = lab.view(r, "/ribv4/prefix")
    if objs is None:
        return False
    for o in objs:
        if o["ip_net"] == prefix:
            return o["origin"], all(h["ip_addr"] is None for h in o["next_hops"]), o["installed"]
    return None


def our_lsas(lab, frr, bird, lsid):
    """The live (below MaxAge) LSAs of ours with Link State ID `lsid` that
    FRR and BIRD hold: {"frr": [...], "bird": [...]}."""
    out = {}
    for name, db in (("frr", frr_lsdb(lab, frr)), ("bird", bird_lsadb(lab, bird))):
        out[name] = [k for k, v in db.items() if k[1] == lsid and k[2] == RID_OURS and v[2] < MAX_AGE]
    return out


def proto73(r):
    return r.run("ip", "-4", "route", "show", "proto", "73", check=False).stdout.splitlines()


# ---------------------------------------------------------------- addresses and a stub network

LAN = {RID_OURS: "10.0.100.1", RID_FRR: "10.0.100.2", RID_BIRD: "10.0.100.3"}
PRIO = {RID_OURS: 10, RID_FRR: 5, RID_BIRD: 1}
STUB = "10.0.200.1"
OTHER_SUBNET = "10.0.101.1"
SAME_SUBNET = "10.0.100.9"
FRR_STATIC = "10.77.0.0/24"


def test_stub_network_and_address_changes(lab):
    require_peers("frr", "bird")
    ours, frr, bird, host = lab.router("ours"), lab.router("frr"), lab.router("bird"), lab.router("host")
    lab.lan("lan", [(r, "lan0", LAN[rid] + "/24") for r, rid in ((ours, RID_OURS), (frr, RID_FRR),
                                                                 (bird, RID_BIRD))])
    lab.line(ours, "stub0", STUB + "/24", host, "h0", "10.0.200.2/24")
    d = lab.daemon(ours, Ospf(RID_OURS, [Intf("lan0", priority=PRIO[RID_OURS], dead=DEAD), Intf("stub0", dead=DEAD)]),
                   log_filter=LOG)
    lab.frr(frr, ospf=Ospf(RID_FRR, [Intf("lan0", priority=PRIO[RID_FRR], dead=DEAD)], redistribute=["static"],
                           static=[FRR_STATIC]))
    lab.bird(bird, ospf=Ospf(RID_BIRD, [Intf("lan0", priority=PRIO[RID_BIRD], dead=DEAD)]))

    def we_are_dr():
        return (lab.frr_neighbors(frr).get(RID_OURS) == "Full/DR" and lab.bird_neighbors(bird).get(RID_OURS) == "Full/DR"
                and lab.frr_dr_bdr(frr, "lan0")[0] == RID_OURS and lab.bird_dr_bdr(bird)[0] == RID_OURS)
    assert wait_until(we_are_dr, 60, step=0.25), (lab.frr_neighbors(frr), lab.bird_neighbors(bird))
    assert d.wait_log(r"(?m)%s/24 state change Wait -> Dr$" % re.escape(STUB), 30), d.log()[-3000:]
    assert wait_until(lambda: any(FRR_STATIC.split("/")[0] in l for l in proto73(ours)), 30), proto73(ours)

    # The stub: DR alone, yet no Network-LSA of ours at FRR or BIRD, while
    # the one of the LAN (we are fully adjacent there) is in both.
    lan_net = (NETWORK, LAN[RID_OURS], RID_OURS)
    assert wait_until(lambda: our_lsas(lab, frr, bird, LAN[RID_OURS]) == {"frr": [lan_net], "bird": [lan_net]}, 30,
                      step=0.25), our_lsas(lab, frr, bird, LAN[RID_OURS])
    time.sleep(1)
    assert our_lsas(lab, frr, bird, STUB) == {"frr": [], "bird": []}

    # A secondary address in another subnet: its own OSPF interface, DR
    # alone on it, then deleted. We stay in AllDRouters and DR.
    assert ALL_D_ROUTERS in multicast_groups(ours, "lan0")
    ours.run("ip", "addr", "add", OTHER_SUBNET + "/24", "dev", "lan0")
    assert d.wait_log(r"(?m)%s/24 state change Wait -> Dr$" % re.escape(OTHER_SUBNET), 30), d.log()[-3000:]
    ours.run("ip", "addr", "del", OTHER_SUBNET + "/24", "dev", "lan0")
    assert d.wait_log(r"(?m)%s/24 state change Dr -> Down$" % re.escape(OTHER_SUBNET), 15), d.log()[-3000:]
    time.sleep(1)
    assert ALL_D_ROUTERS in multicast_groups(ours, "lan0"), multicast_groups(ours, "lan0")
    assert we_are_dr(), (lab.frr_neighbors(frr), lab.bird_neighbors(bird))

    # A second address in the LAN's own subnet: no OSPF interface, and so
    # no Hello of ours heard as a stranger's and no LSA for it.
    ours.run("ip", "addr", "add", SAME_SUBNET + "/24", "dev", "lan0")
    assert d.wait_log(r"its subnet has IntfId\(\d+\) %s/24 already" % re.escape(LAN[RID_OURS]), 15), \
        d.log()[-3000:]
    time.sleep(DEAD + 1)
    assert not [l for l in d.lines() if re.search(r"\bAdd IntfId\(\d+\) %s/24" % re.escape(SAME_SUBNET), l)]
    assert our_lsas(lab, frr, bird, SAME_SUBNET) == {"frr": [], "bird": []}
    assert we_are_dr(), (lab.frr_neighbors(frr), lab.bird_neighbors(bird))
    ours.run("ip", "addr", "del", SAME_SUBNET + "/24", "dev", "lan0")

    # An address in the prefix of FRR's external on a link without OSPF,
    # beside another address: its connected route shadows ours, then leaves
    # the RIB once when it goes, and ours is back in the kernel. Twice; then
    # the link's last address goes and comes back. No ERROR line.
    ours.run("ip", "link", "add", "d0", "type", "ifb")
    ours.run("ip", "link", "set", "d0", "up")
    ours.run("ip", "addr", "add", "10.99.0.1/24", "dev", "d0")
    assert wait_until(lambda: rib_best(lab, ours, "10.99.0.0/24") == CONNECTED, 15), \
        rib_best(lab, ours, "10.99.0.0/24")
    mark = len(d.lines())

    def routed():
        return any(l.startswith(FRR_STATIC + " ") for l in proto73(ours))

    def ours_installed():
        return rib_best(lab, ours, FRR_STATIC) == OSPF_INSTALLED and routed()
    for _ in range(2):
        ours.run("ip", "addr", "add", "10.77.0.1/24", "dev", "d0")
        assert wait_until(lambda: rib_best(lab, ours, FRR_STATIC) == CONNECTED and not routed(), 15), \
            (rib_best(lab, ours, FRR_STATIC), proto73(ours))
        ours.run("ip", "addr", "del", "10.77.0.1/24", "dev", "d0")
        assert wait_until(ours_installed, 15), (rib_best(lab, ours, FRR_STATIC), proto73(ours))
    ours.run("ip", "addr", "del", "10.99.0.1/24", "dev", "d0")
    assert wait_until(lambda: rib_best(lab, ours, "10.99.0.0/24") is None, 15), rib_best(lab, ours, "10.99.0.0/24")
    ours.run("ip", "addr", "add", "10.99.0.1/24", "dev", "d0")
    assert wait_until(lambda: rib_best(lab, ours, "10.99.0.0/24") == CONNECTED, 15), \
        rib_best(lab, ours, "10.99.0.0/24")
    assert ours_installed()
    assert not [l for l in d.lines()[mark:] if l.startswith("[ERROR")], "\n".join(d.lines()[mark:])

    # Routine events: many addresses flushed at once, then the LAN
    # interface goes away with our route and our groups on it.
    ours.batch(["addr add 10.0.201.%d/24 dev stub0" % n for n in range(1, 51)])
    assert wait_until(lambda: ours.run("ip", "-4", "-o", "addr", "show", "dev", "stub0").stdout.count("inet ") == 51,
                      15)
    ours.run("ip", "addr", "flush", "dev", "stub0")
    ours.run("ip", "link", "del", "lan0")
    assert wait_until(lambda: not proto73(ours), 30), proto73(ours)
    time.sleep(2)
    assert not loud_routine(d), loud_routine(d)
    assert d.wait_exit(timeout=0.1) is None, d.log()[-3000:]


# ---------------------------------------------------------------- a restart

LAN_A = {RID_OURS: "10.0.1.1", RID_FRR: "10.0.1.2", RID_BIRD: "10.0.1.3"}
LAN_X = {RID_OURS: "10.0.2.1", RID_FRR: "10.0.2.2", RID_BIRD: "10.0.2.3"}  # left out after the restart
GONE = ("10.0.3.1", "10.0.3.2")  # ours, the gone peer's
GONE_STUB = "10.0.60.1/24"
GONE_EXTERNALS = ["10.88.%d.0/24" % n for n in range(20)]
HOLD_BOUND = 75  # s: an earlier run's routes held 60 s at most, with room to spare


def test_restart_without_a_peer_and_a_network(lab):
    require_peers("frr", "bird")
    ours, frr, bird, gone = lab.router("ours"), lab.router("frr"), lab.router("bird"), lab.router("gone")
    for name, addrs in (("lana", LAN_A), ("lanx", LAN_X)):
        ifname = name[-1] + "0"
        lab.lan(name, [(r, ifname, addrs[rid] + "/24") for r, rid in ((ours, RID_OURS), (frr, RID_FRR),
                                                                       (bird, RID_BIRD))])
    lab.line(ours, "g0", GONE[0] + "/24", gone, "g0", GONE[1] + "/24")
    gone.run("ip", "link", "add", "s0", "type", "ifb")
    gone.run("ip", "addr", "add", GONE_STUB, "dev", "s0")
    gone.run("ip", "link", "set", "s0", "up")

    def intfs(*names):
        return [Intf(n, priority=PRIO[RID_OURS], dead=DEAD) for n in names]
    first = lab.daemon(ours, Ospf(RID_OURS, intfs("a0", "x0", "g0")), log_filter=LOG)
    for r, rid in ((frr, RID_FRR), (bird, RID_BIRD)):
        o = Ospf(rid, [Intf(n, priority=PRIO[rid], dead=DEAD) for n in ("a0", "x0")])
        (lab.frr if r is frr else lab.bird)(r, ospf=o)
    lab.frr(gone, ospf=Ospf(RID_GONE, [Intf("g0", priority=1, dead=DEAD), Intf("s0", passive=True)],
                            redistribute=["static"], static=GONE_EXTERNALS))

    via_gone = lambda: [l for l in proto73(ours) if "via %s " % GONE[1] in l]  # noqa: E731
    assert wait_until(lambda: len(via_gone()) == 1 + len(GONE_EXTERNALS), 60, step=0.5), proto73(ours)
    x_net = (NETWORK, LAN_X[RID_OURS], RID_OURS)
    assert wait_until(lambda: our_lsas(lab, frr, bird, LAN_X[RID_OURS]) == {"frr": [x_net], "bird": [x_net]}, 30,
                      step=0.25), our_lsas(lab, frr, bird, LAN_X[RID_OURS])

    # Stopped as an operator stops it: our routes stay in the kernel.
    first.proc.send_signal(signal.SIGTERM)
    assert first.wait_exit(10) is not None
    for p in lab.peers:
        if p.pidfile.startswith(gone.dir + "/"):
            p.stop()
    assert len(via_gone()) == 1 + len(GONE_EXTERNALS), proto73(ours)

    # Back without LAN X, and with nobody left at the line's far end.
    second = lab.daemon(ours, Ospf(RID_OURS, intfs("a0", "g0")), log_filter=LOG)
    t0 = time.monotonic()
    assert wait_until(lambda: not via_gone(), HOLD_BOUND, step=0.25), proto73(ours)
    print("routes via the gone peer cleared %.1f s after the start" % (time.monotonic() - t0))

    # Full again with FRR and BIRD on LAN A: soon neither holds a live LSA
    # of ours for LAN X.
    def full_again():
        st = neigh_states(second.lines())
        return st.get(RID_FRR) == "Full" and st.get(RID_BIRD) == "Full"
    assert wait_until(full_again, 60, step=0.25), neigh_states(second.lines())
    t_full = time.monotonic()
    assert wait_until(lambda: our_lsas(lab, frr, bird, LAN_X[RID_OURS]) == {"frr": [], "bird": []}, 30, step=0.25), \
        our_lsas(lab, frr, bird, LAN_X[RID_OURS])
    print("our LSA for the LAN left out gone at FRR and BIRD %.1f s after Full" % (time.monotonic() - t_full))
    # Still no route of ours via the gone peer.
    assert not via_gone(), proto73(ours)
    for d in (first, second):
        assert not loud_routine(d), loud_routine(d)
    assert second.wait_exit(timeout=0.1) is None, second.log()[-3000:]
