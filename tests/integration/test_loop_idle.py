"""The main loop polls every area's timer set on each pass, sleeps until
something is due or input comes, and costs next to nothing when idle."""

import os
import socket
import time

from lab import Intf, Ospf, lab, require_peers  # noqa: F401 (fixture)
from nsutil import TWO_AREAS, daemon, netns, wait_until  # noqa: F401 (fixtures)

TICKS = os.sysconf("SC_CLK_TCK")
INST_START = ("[TRACE quarnrtd::ospf::ospf_inst] Loop tasks Start OspfInst { V2, MyRouter { id: RouterId(10.0.0.1), "
              "class: ABR } }")


def _passes(d):
    return [l for l in d.lines() if "Loop tasks" in l]


def test_both_areas_polled_every_pass(daemon):
    d = daemon({"ospfv2.toml": TWO_AREAS}, log_filter="quarnrtd::ospf=trace")
    assert d.wait_log(r"AreaId\(0\.0\.0\.1\) Loop tasks End") is not None
    # Connections to the command socket make passes of their own.
    path = "/proc/%d/root/tmp/quarnrtd.sock" % d.pid
    assert wait_until(lambda: os.path.exists(path), 5)
    for _ in range(3):
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.connect(path)
            time.sleep(0.1)
    time.sleep(0.5)
    lines = _passes(d)
    pass_lines = [
        INST_START,
        "[TRACE quarnrtd::ospf::ospf_area] AreaId(0.0.0.0) Loop tasks Start",
        "[TRACE quarnrtd::ospf::ospf_area] AreaId(0.0.0.0) Loop tasks End",
        "[TRACE quarnrtd::ospf::ospf_area] AreaId(0.0.0.1) Loop tasks Start",
        "[TRACE quarnrtd::ospf::ospf_area] AreaId(0.0.0.1) Loop tasks End",
        INST_START.replace("Start", "End"),
    ]
    first = lines.index(INST_START)
    whole = (len(lines) - first) // len(pass_lines)
    assert whole >= 3, lines[:20]
    for i in range(whole):
        chunk = lines[first + i * len(pass_lines): first + (i + 1) * len(pass_lines)]
        assert chunk == pass_lines


def test_idle_loop_sleeps_until_something_is_due(daemon):
    # No interface, so no timer: once the start-up is done, nothing is due
    # and nothing comes in, and no pass runs at all (a loop on a fixed tick
    # would run one every tick).
    d = daemon({"ospfv2.toml": TWO_AREAS}, log_filter="quarnrtd::ospf=trace")
    assert d.wait_log(r"AreaId\(0\.0\.0\.1\) Loop tasks End") is not None
    assert wait_until(lambda: (lambda n: time.sleep(1.0) or len(_passes(d)) == n)(len(_passes(d))), 30)
    before = len(_passes(d))
    time.sleep(3.0)
    assert len(_passes(d)) == before, _passes(d)[before:before + 12]


def _cpu_share_over(d, seconds):
    t0, c0 = time.monotonic(), d.cpu_ticks()
    time.sleep(seconds)
    t1, c1 = time.monotonic(), d.cpu_ticks()
    return (c1 - c0) / TICKS / (t1 - t0)


def test_idle_cost_with_two_areas(daemon):
    d = daemon({"ospfv2.toml": TWO_AREAS}, log_filter="info")
    assert d.wait_log(r"START: PID=") is not None
    time.sleep(0.5)  # past start-up
    share = _cpu_share_over(d, 10.0)
    assert share < 0.01, "idle daemon used %.2f%% of a core" % (share * 100)


def test_silent_client_does_not_make_it_spin(daemon, netns):
    d = daemon({"ospfv2.toml": TWO_AREAS}, log_filter="info")
    assert d.wait_log(r"START: PID=") is not None
    time.sleep(0.5)
    # Through the daemon's own root, since its /tmp is private to it.
    path = "/proc/%d/root/tmp/quarnrtd.sock" % d.pid
    assert wait_until(lambda: os.path.exists(path), 5)
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.connect(path)
        share = _cpu_share_over(d, 4.0)
    assert share < 0.01, "daemon used %.2f%% of a core with a silent client" % (share * 100)
    assert d.wait_exit(timeout=0.1) is None


def _inst_passes(d):
    return sum(1 for l in d.lines() if l.startswith(INST_PASS_START))


INST_PASS_START = "[TRACE quarnrtd::ospf::ospf_inst] Loop tasks Start"


def test_idle_adjacency_wakes_only_for_hellos(lab):
    # With one Full neighbour at Hello 1 s, a pass runs for the Hello we
    # send and for the one we get, and for nothing else: not for our own
    # multicasts coming back, nor for a delayed-acknowledgement timer with
    # nothing to acknowledge.
    # The dead interval is long enough for FRR's Hellos to keep the
    # adjacency on a busy machine: only the Hello interval counts here.
    require_peers("frr")
    ours, frr = lab.router("ours"), lab.router("frr")
    lab.line(ours, "e0", "10.0.12.1/24", frr, "e0", "10.0.12.2/24")
    d = lab.daemon(ours, Ospf("10.255.0.1", [Intf("e0", hello=1, dead=10)]),
                   log_filter="info,quarnrtd::ospf::ospf_inst=trace")
    lab.frr(frr, ospf=Ospf("10.255.0.2", [Intf("e0", hello=1, dead=10)]))
    assert wait_until(lambda: lab.frr_neighbors(frr).get("10.255.0.1", "").startswith("Full"), 60, step=0.5), \
        lab.frr_neighbors(frr)
    time.sleep(3)  # past the flooding that follows Full, and its acknowledgements
    window = 6.0
    before = _inst_passes(d)
    time.sleep(window)
    passes = _inst_passes(d) - before
    # Two a second, give or take the edges of the window.
    assert passes <= 2 * window + 2, passes
    assert lab.frr_neighbors(frr).get("10.255.0.1", "").startswith("Full")
