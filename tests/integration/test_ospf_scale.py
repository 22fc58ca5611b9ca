"""Our main loop under a large AS-external table: FRR at r2 redistributes
20,000 kernel routes (blackhole /26s, added before it starts), we start at
r1, install every one of them in our kernel, and withdraw every one when r2
stops redistributing them and flushes the LSAs (some thousand LS Updates
in a burst).

Throughout, from our first Hello to the end of the withdrawal, we keep
sending Hellos: no gap between two of ours reaches half the dead interval,
as a capture on r2's side of the line shows. And the adjacency never leaves
Full once it got there: neither our log nor FRR's adjacency log has it
going down. Hello 1 s, dead 4 s; every wait is bounded.
"""

import os
import re
import time

from lab import HELLOS_FROM, Intf, Ospf, distinct_prefixes, longest_hello_gap, neigh_changes
from lab import lab  # noqa: F401 (fixture)
from nsutil import wait_until

N = 20000
RID_US, RID_FRR = "10.255.0.1", "10.255.0.2"
OUR_ADDR = "10.0.12.1"
DEAD = 4
GAP_BOUND = DEAD / 2  # s
ORIGINATE_BOUND = 120  # s: FRR holds its N externals
INSTALL_BOUND = 120  # s: from our start to N routes in our kernel
WITHDRAW_BOUND = 60  # s


def kernel_count(r):
    out = r.run("ip", "-4", "-o", "route", "show", "proto", "73", check=False, timeout=60).stdout
    return out.count("\n")


def test_hellos_and_adjacency_through_install_and_withdrawal(lab):
    us, frr = lab.router("r1"), lab.router("r2")
    lab.line(us, "e0", OUR_ADDR + "/24", frr, "e0", "10.0.12.2/24")
    intf = Intf("e0", hello=1, dead=DEAD)
    routes = distinct_prefixes(N)
    frr.batch(["route add blackhole %s proto static" % p for p in routes], timeout=300)
    lab.frr(frr, ospf=Ospf(RID_FRR, [intf], redistribute=["kernel"]))

    def frr_holds():
        j = lab.vtysh(frr, "show ip ospf json") or {}
        return (j.get("lsaExternalCounter") or 0) >= N
    assert wait_until(frr_holds, ORIGINATE_BOUND, step=0.5), "FRR did not originate its %d externals" % N

    cap = lab.capture(frr, "e0", HELLOS_FROM % OUR_ADDR)
    d = lab.daemon(us, Ospf(RID_US, [intf]))
    assert wait_until(lambda: kernel_count(us) >= N, INSTALL_BOUND, step=0.5), \
        "%d of %d routes installed" % (kernel_count(us), N)
    installed = time.time()
    assert lab.frr_neighbors(frr).get(RID_US, "").startswith("Full")

    # FRR stops redistributing: ospfd flushes all N at once. (Deleting the
    # kernel routes instead leaves some of them redistributed when zebra's
    # netlink socket overflows in the burst of deletions on a busy machine:
    # once, 3,695 of FRR's externals stayed.)
    frr.run("vtysh", "--vty_socket", frr.dir, "-c", "configure terminal", "-c", "router ospf",
            "-c", "no redistribute kernel")
    assert wait_until(lambda: kernel_count(us) == 0, WITHDRAW_BOUND, step=0.5), \
        "%d routes left after the withdrawal; FRR's externals %s; zebra: %s" % (
            kernel_count(us), (lab.vtysh(frr, "show ip ospf json") or {}).get("lsaExternalCounter"),
            open(os.path.join(frr.dir, "zebra.log"), errors="replace").read()[-2000:])
    end = time.time()
    cap.stop()

    hellos = [p.ts for p in cap.packets() if p.payload[1:2] == b"\x01"]
    assert hellos, "we sent no Hello"
    gap = longest_hello_gap(cap.packets(), OUR_ADDR, hellos[0], end)
    warnings = [l for l in d.lines() if l.startswith(("[WARN", "[ERROR"))]
    assert gap < GAP_BOUND, "our Hellos stopped for %.2f s (dead interval %d s); Hellos at %s, installed at %.2f; %s" % (
        gap, DEAD, ["%.2f" % (t - hellos[0]) for t in hellos], installed - hellos[0], "\n".join(warnings[:20]))

    # Full once, and never left.
    ours = [c for c in neigh_changes(d.lines()) if c[0] == RID_FRR]
    assert [c[3] for c in ours].count("Full") == 1, ours
    assert ours[-1][3] == "Full", ours
    downs = re.findall(r"AdjChg: Nbr %s[^\n]*Full -> [^\n]*" % re.escape(RID_US), lab.frr_log(frr))
    assert not downs, downs
    assert not [l for l in d.lines() if "has not been managed" in l]
