"""Multicast joins the kernel refuses, against FRR on a LAN.

The kernel's per-socket limit of multicast memberships
(net.ipv4.igmp_max_memberships, per network namespace) makes our joins
fail for real: at 0 every join fails, at 1 only AllSPFRouters (224.0.0.5)
fits, at 20 both it and AllDRouters (224.0.0.6) do. A refused group is
not joined, so the interface hears nothing sent to it; the daemon tries
again every hello interval until the kernel accepts. Hello 1 s and dead
4 s; every wait is bounded.
"""

from lab import Intf, Ospf, lab, multicast_groups, require_peers  # noqa: F401 (fixture)
from nsutil import wait_until

RID_OURS, RID_FRR = "10.255.0.1", "10.255.0.2"
ALL_SPF_ROUTERS, ALL_D_ROUTERS = "224.0.0.5", "224.0.0.6"
HELLO, DEAD = 1, 4


def test_refused_joins_are_tried_again_until_the_kernel_accepts(lab):
    require_peers("frr")
    ours, frr = lab.router("ours"), lab.router("frr")
    ours.run("sysctl", "-qw", "net.ipv4.igmp_max_memberships=0")
    lab.lan("lan", [(ours, "lan0", "10.0.0.1/24"), (frr, "lan0", "10.0.0.2/24")])
    # Our priority is the higher: we become DR and want AllDRouters too.
    d = lab.daemon(ours, Ospf(RID_OURS, [Intf("lan0", hello=HELLO, dead=DEAD, priority=10)]))
    lab.frr(frr, ospf=Ospf(RID_FRR, [Intf("lan0", hello=HELLO, dead=DEAD, priority=1)]))

    assert d.wait_log(r"Failed to join multicast group 224\.0\.0\.5"), d.log()[-3000:]
    # FRR hears our Hellos, but ours never list FRR: we hear none of its
    # Hellos, sent to the group we are not in.
    assert wait_until(lambda: lab.frr_neighbors(frr).get(RID_OURS, "").startswith("Init"), 10, step=0.25), \
        lab.frr_neighbors(frr)
    assert not wait_until(lambda: not lab.frr_neighbors(frr).get(RID_OURS, "").startswith("Init"), 3 * HELLO,
                          step=0.25), lab.frr_neighbors(frr)
    assert ALL_SPF_ROUTERS not in multicast_groups(ours, "lan0")
    # The retries of the one group warned once; the repeats are held back.
    assert len([l for l in d.lines() if "Failed to join multicast group 224.0.0.5" in l]) == 1, d.log()[-3000:]

    # Room for one membership: AllSPFRouters is joined at its next try and
    # FRR sees itself listed. We are DR (the higher priority, or alone when
    # our Wait timer ran out), and AllDRouters stays refused however often
    # it is tried again.
    ours.run("sysctl", "-qw", "net.ipv4.igmp_max_memberships=1")
    assert wait_until(lambda: ALL_SPF_ROUTERS in multicast_groups(ours, "lan0"), 3 * HELLO, step=0.1), \
        multicast_groups(ours, "lan0")
    assert d.wait_log(r'Joined multicast group 224\.0\.0\.5 on "lan0" on a retry'), d.log()[-3000:]
    assert wait_until(lambda: not lab.frr_neighbors(frr).get(RID_OURS, "Init").startswith("Init"), 10, step=0.25), \
        lab.frr_neighbors(frr)
    assert d.wait_log(r"10\.0\.0\.1/24 state change \w+ -> Dr", DEAD + 10), d.log()[-3000:]
    assert d.wait_log(r'Failed to join multicast group 224\.0\.0\.6 on "lan0"'), d.log()[-3000:]
    assert not wait_until(lambda: ALL_D_ROUTERS in multicast_groups(ours, "lan0"), 3 * HELLO, step=0.1)

    # Room for both: AllDRouters follows within a hello interval or two,
    # and the adjacency is Full with us as DR.
    ours.run("sysctl", "-qw", "net.ipv4.igmp_max_memberships=20")
    assert wait_until(lambda: ALL_D_ROUTERS in multicast_groups(ours, "lan0"), 3 * HELLO, step=0.1), \
        multicast_groups(ours, "lan0")
    assert lab.wait_full("frr", frr, RID_OURS), lab.frr_neighbors(frr)
    assert lab.frr_dr_bdr(frr, "lan0")[0] == RID_OURS
    assert not [l for l in d.lines() if l.startswith("[ERROR")], d.log()[-3000:]
