"""A restart quicker than the DR's dead interval, against FRR on a line.

FRR is DR and still holds our previous run as its BDR, Full. A Hello of
its that says so (DR itself, BDR us, listing us) can reach us before it
has read our first one, which lists nobody: that Hello must end our Wait
at once, as one naming no BDR does. The only router that could claim the
BDR it names is us, waiting, so nothing else would end the Wait: sat out,
the Wait timer (a dead interval) held the DR's adjacency with us, and
every route through it, that long.

To make the order certain, FRR's ospfd is stopped (SIGSTOP) from before
our restart until a Hello interval after our first Hello: resumed, it
sends its overdue Hello before it reads ours. Hello 1 s and dead 8 s, so
that FRR still holds our previous run when it resumes however slow our
start; every wait is bounded.
"""

import contextlib
import os
import signal
import time

from lab import Intf, Ospf, distinct_prefixes, lab, our_kernel_routes, read_pcap, require_peers  # noqa: F401 (fixture)
from nsutil import wait_until

RID_OURS, RID_FRR = "10.255.0.1", "10.255.0.2"
OUR_ADDR, FRR_ADDR = "10.0.12.1", "10.0.12.2"
HELLO, DEAD = 1, 8
EXTERNALS = distinct_prefixes(3)
HELLOS = "ip proto 89 and ip[21] = 1"
INTF_LOG = "info,quarnrtd::ospf::ospf_intf=debug"


def hello_fields(p):
    """(BDR address, router ids listed) of a captured Hello."""
    pl = p.payload
    dotted = lambda b: "%d.%d.%d.%d" % tuple(b)  # noqa: E731
    return dotted(pl[40:44]), {dotted(pl[i:i + 4]) for i in range(44, len(pl) - 3, 4)}


def test_dr_naming_us_bdr_ends_our_wait(lab):
    require_peers("frr", "tcpdump")
    ours, frr = lab.router("ours"), lab.router("frr")
    lab.line(ours, "e0", OUR_ADDR + "/24", frr, "e0", FRR_ADDR + "/24")
    frr.batch(["route add blackhole %s proto static" % p for p in EXTERNALS])
    intf = Intf("e0", hello=HELLO, dead=DEAD)
    lab.frr(frr, ospf=Ospf(RID_FRR, [intf], redistribute=["kernel"]))
    assert wait_until(lambda: lab.frr_dr_bdr(frr, "e0")[0] == RID_FRR, 3 * DEAD + 10, step=0.2), \
        lab.frr_dr_bdr(frr, "e0")
    first = lab.daemon(ours, Ospf(RID_OURS, [intf]))
    assert wait_until(lambda: lab.frr_dr_bdr(frr, "e0") == (RID_FRR, RID_OURS), 30, step=0.2), \
        lab.frr_dr_bdr(frr, "e0")
    assert wait_until(lambda: set(our_kernel_routes(ours)) >= set(EXTERNALS), 30, step=0.2), our_kernel_routes(ours)

    first.proc.send_signal(signal.SIGTERM)
    assert first.wait_exit(10) is not None, "the daemon did not stop on SIGTERM"
    ospfd = next(p for p in lab.peers if p.comm == "ospfd")
    cap = lab.capture(frr, "e0", HELLOS)
    since = time.time()
    os.kill(ospfd.pid, signal.SIGSTOP)
    try:
        second = lab.daemon(ours, Ospf(RID_OURS, [intf]), log_filter=INTF_LOG)
        assert wait_until(lambda: any(p.src == OUR_ADDR and p.ts >= since for p in read_pcap(cap.path)), 10,
                          step=0.05), "no Hello of ours after the restart"
        # FRR's Hello timer runs out while our Hello waits in its socket.
        time.sleep(1.5 * HELLO)
    finally:
        # On every way out, so that the lab's teardown can stop it.
        with contextlib.suppress(ProcessLookupError):
            os.kill(ospfd.pid, signal.SIGCONT)

    assert lab.wait_full("frr", frr, RID_OURS, 30), lab.frr_neighbors(frr)
    assert wait_until(lambda: set(our_kernel_routes(ours)) >= set(EXTERNALS), 30, step=0.2), our_kernel_routes(ours)
    cap.stop()
    theirs = [hello_fields(p) for p in cap.packets() if p.src == FRR_ADDR and p.ts >= since]
    # What the test is about: FRR's first Hello after our restart still
    # named us BDR and listed us.
    assert theirs and theirs[0] == (OUR_ADDR, {RID_OURS}), \
        "FRR read our Hello before it sent its own (BDR, listed): %s" % theirs[:3]

    lines = second.lines()
    assert any("10.0.12.1/24 state Wait event BackupSeen" in l for l in lines), second.log()[-3000:]
    assert not any("event WaitTimerExpire" in l for l in lines), \
        "the Wait timer decided: %s" % [l for l in lines if "state Wait event" in l]
    assert lab.frr_dr_bdr(frr, "e0") == (RID_FRR, RID_OURS)
    assert not [l for l in lines if l.startswith("[ERROR")], second.log()[-3000:]
