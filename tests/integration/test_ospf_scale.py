"""Our main loop under a large AS-external table: FRR at r2 redistributes
20,000 kernel routes (blackhole /26s, added before it starts), we start at
r1, install every one of them in our kernel, and withdraw every one when r2
stops redistributing them and flushes the LSAs (some thousand LS Updates
in a burst).

Throughout, from our first Hello to the end of the withdrawal, we keep
sending Hellos: no gap between two of ours reaches twice the Hello
interval, as a capture on r2's side of the line shows, and our log has no
timer that went unserved for a second ("has not been managed"). And the
adjacency never leaves Full once it got there: neither our log nor FRR's
adjacency log has it going down.

The table is the size that makes the loop's work show: withdrawing it
takes us about a second (the test prints how long), installing it as
much, done in slices of 2,000 LSAs; a loop that took the whole table in
one pass would leave a timer unserved for a second, and work that grows
with the table's square a gap of many. A smaller table would hide both.
Hello 1 s; the dead interval is 10 s, for FRR's Hellos to reach us on a
busy machine: how fast FRR is is not what this tests. Every set-up wait is
bounded by progress.
"""
# ctest: RESOURCE_LOCK kernel_load

import os
import re
import time

from lab import HELLOS_FROM, Intf, Ospf, distinct_prefixes, longest_hello_gap, neigh_changes
from lab import lab  # noqa: F401 (fixture)
from nsutil import wait_progress

N = 20000
RID_US, RID_FRR = "10.255.0.1", "10.255.0.2"
OUR_ADDR = "10.0.12.1"
HELLO, DEAD = 1, 10
GAP_BOUND = 2 * HELLO  # s


def kernel_count(r):
    out = r.run("ip", "-4", "-o", "route", "show", "proto", "73", check=False, timeout=60).stdout
    return out.count("\n")


def frr_externals(lab, frr):
    j = lab.vtysh(frr, "show ip ospf json") or {}
    return j.get("lsaExternalCounter") or 0


def test_hellos_and_adjacency_through_install_and_withdrawal(lab):
    us, frr = lab.router("r1"), lab.router("r2")
    lab.line(us, "e0", OUR_ADDR + "/24", frr, "e0", "10.0.12.2/24")
    intf = Intf("e0", hello=HELLO, dead=DEAD)
    routes = distinct_prefixes(N)
    frr.batch(["route add blackhole %s proto static" % p for p in routes])
    lab.frr(frr, ospf=Ospf(RID_FRR, [intf], redistribute=["kernel"]))
    wait_progress(lambda: frr_externals(lab, frr), lambda n: n >= N, "FRR originating its %d externals" % N)

    cap = lab.capture(frr, "e0", HELLOS_FROM % OUR_ADDR)
    d = lab.daemon(us, Ospf(RID_US, [intf]))
    # Nothing is installed before the adjacency is Full (the Wait timer of
    # a broadcast link, then the exchange), then the count moves.
    wait_progress(lambda: kernel_count(us), lambda n: n >= N, "our kernel installing %d routes" % N,
                  stall=DEAD + 30)
    installed = time.time()
    assert lab.frr_neighbors(frr).get(RID_US, "").startswith("Full")

    # FRR stops redistributing: ospfd flushes all N at once. (Deleting the
    # kernel routes instead leaves some of them redistributed when zebra's
    # netlink socket overflows in the burst of deletions on a busy machine:
    # once, 3,695 of FRR's externals stayed.)
    withdrawn_from = time.monotonic()
    frr.run("vtysh", "--vty_socket", frr.dir, "-c", "configure terminal", "-c", "router ospf",
            "-c", "no redistribute kernel")
    try:
        wait_progress(lambda: kernel_count(us), lambda n: n == 0, "our kernel withdrawing %d routes" % N)
    except AssertionError as e:
        raise AssertionError("%s; FRR's externals %s; zebra: %s" % (
            e, frr_externals(lab, frr),
            open(os.path.join(frr.dir, "zebra.log"), errors="replace").read()[-2000:])) from None
    end = time.time()
    withdraw_took = time.monotonic() - withdrawn_from
    cap.stop()

    hellos = [p.ts for p in cap.packets() if p.payload[1:2] == b"\x01"]
    assert hellos, "we sent no Hello"
    gap = longest_hello_gap(cap.packets(), OUR_ADDR, hellos[0], end)
    print("%d routes withdrawn in %.1f s; longest gap between our Hellos %.2f s" % (N, withdraw_took, gap))
    warnings = [l for l in d.lines() if l.startswith(("[WARN", "[ERROR"))]
    assert gap < GAP_BOUND, "our Hellos stopped for %.2f s (Hello %d s); Hellos at %s, installed at %.2f; %s" % (
        gap, HELLO, ["%.2f" % (t - hellos[0]) for t in hellos], installed - hellos[0], "\n".join(warnings[:20]))

    # Full once, and never left.
    ours = [c for c in neigh_changes(d.lines()) if c[0] == RID_FRR]
    assert [c[3] for c in ours].count("Full") == 1, ours
    assert ours[-1][3] == "Full", ours
    downs = re.findall(r"AdjChg: Nbr %s[^\n]*Full -> [^\n]*" % re.escape(RID_US), lab.frr_log(frr))
    assert not downs, downs
    assert not [l for l in d.lines() if "has not been managed" in l]
