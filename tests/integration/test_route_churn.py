"""The RIB's kernel routes stay equal to the kernel's main table through
bursts of route changes, and changes that cannot concern the RIB cost it
nothing.

A burst (adds, deletes, or adds then deletes of the same routes) is
written while the daemon runs or while it is stopped (SIGSTOP). Running,
it is RUNNING_BURST changes, fewer than the daemon's notification socket
holds, so that none is lost however far the daemon falls behind: the RIB
must follow the notifications, a thousand or so a read, in their order.
Stopped, it is OVERFLOW_BURST changes, more than the socket holds: the
kernel drops notifications and the daemon must recover from a fresh dump.
Once the daemon is at rest (idle, its RIB unchanged between two looks)
the RIB view must hold exactly the routes the RIB takes from the kernel:
connected routes, and single-gateway routes of protocol boot or dhcp of
the main table. An MTU change on a link that is down flushes no route, so
it must not make the daemon re-read the kernel's routes; a link going
down must. Routes of protocol numbers nobody named (FRR writes 186 to 196)
are another daemon's: they stay out of the RIB without an error line. A
link with an address of its own flapping every 0.1 s beside routes
through another link leaves those routes alone and the daemon answering,
and the RIB ends right (what the flaps cost beside a large table is
bench/flap_view.py's figure).
"""
# ctest: RESOURCE_LOCK kernel_load

import json
import os
import re
import signal
import time

import pytest

from nsutil import TWO_AREAS, LinkFlapper, daemon, http_view, netns, wait_progress, wait_until  # noqa: F401 (fixtures)
from test_kernel_events import OVERFLOW_BURST, best_route

# Changes of a burst while the daemon runs: ten reads of notifications,
# half of what the notification socket holds (test_kernel_events), so
# that none is ever lost.
RUNNING_BURST = 10_000
KEEP = 5  # routes the add-then-delete burst leaves behind
GW = "192.0.2.2"
TICKS = os.sysconf("SC_CLK_TCK")
# CPU the daemon may use in a one-second look and still count as idle.
IDLE_TICKS = max(2, TICKS // 20)
# s: the RIB overview unchanged for so long without the daemon coming to
# rest is a daemon that never does.
REST_STALL = 60.0
SETTLE = 10.0
FLUSHED = "Kernel dropped the routes through"


def host(i):
    return "10.%d.%d.%d/32" % (i >> 16, (i >> 8) & 255, i & 255)


def with_gateway_link(netns, name="ifb0"):
    """A link that is up with 192.0.2.1/24, so GW is a connected gateway."""
    netns.run("ip", "link", "add", name, "type", "ifb")
    netns.run("ip", "link", "set", name, "up")
    netns.run("ip", "addr", "add", "192.0.2.1/24", "dev", name)


def kernel_rib_routes(netns):
    """The prefixes of the main table that the RIB takes: one next hop,
    either without a gateway (connected, whatever the protocol) or with a
    gateway and protocol boot (shown without a protocol) or dhcp."""
    r = netns.run("ip", "-j", "-4", "route", "show", "table", "main", timeout=60)
    kept = set()
    for route in json.loads(r.stdout or "[]"):
        if route.get("type", "unicast") != "unicast" or "nexthops" in route or "nhid" in route:
            continue
        if "gateway" in route and route.get("protocol", "boot") not in ("boot", "dhcp"):
            continue
        dst = route["dst"]
        kept.add("0.0.0.0/0" if dst == "default" else dst if "/" in dst else dst + "/32")
    return kept


def rib_prefixes(netns):
    objs = http_view(netns, "/ribv4/prefix", timeout=30)
    return None if objs is None else {o["ip_net"] for o in objs}


def difference(kernel, rib):
    if rib is None:
        return "the RIB view did not answer"
    missing, extra = kernel - rib, rib - kernel
    return ("kernel %d routes, RIB view %d: %d missing from the RIB (e.g. %s), %d extra in the RIB (e.g. %s)"
            % (len(kernel), len(rib), len(missing), sorted(missing)[:3], len(extra), sorted(extra)[:3]))


def rib_at_rest(d, netns, stall=REST_STALL):
    """Waits until the daemon is at rest (idle for a second, its RIB
    overview unchanged since the last look) with a RIB view equal to the
    kernel's routes, and returns None; or returns a text on the difference
    once it has lasted SETTLE seconds of rest (time enough for a re-read the
    daemon may defer), or once the overview has stayed the same for `stall`
    seconds without the daemon coming to rest. A busy host slows the
    daemon down, so the wait is bounded by its progress, not by a total."""
    last = None
    moved = time.monotonic()
    wrong_since = None
    while True:
        if d.proc.poll() is not None:
            return "daemon exited (%s); log:\n%s" % (d.proc.returncode, d.log()[-3000:])
        c0 = d.cpu_ticks()
        time.sleep(1.0)
        idle = d.cpu_ticks() - c0 <= IDLE_TICKS
        # The overview is cheap; the full view of a large RIB is not.
        overview = http_view(netns, "/ribv4")
        now = time.monotonic()
        if overview != last:
            moved = now
        if idle and overview is not None and overview == last:
            kernel = kernel_rib_routes(netns)
            rib = rib_prefixes(netns)
            if rib == kernel:
                return None
            wrong_since = wrong_since or now
            if now - wrong_since >= SETTLE:
                return "at rest for %.0f s but wrong: %s" % (now - wrong_since, difference(kernel, rib))
        else:
            wrong_since = None
        last = overview
        if now - moved >= stall:
            return "not at rest, its RIB overview unchanged for %.0f s: %s" % (
                stall, difference(kernel_rib_routes(netns), rib_prefixes(netns)))


def burst(changes, size):
    """The `ip -batch` lines of one burst of about `size` changes, and the
    routes present before it."""
    n = size // 2 if changes == "add_then_del" else size
    adds = ["route add %s via %s" % (host(i), GW) for i in range(n)]
    dels = ["route del %s" % host(i) for i in range(n)]
    if changes == "add_then_del":
        return [], adds + dels[KEEP:]
    if changes == "add":
        return [], adds
    return adds, dels  # "del": all of them present at start


@pytest.mark.parametrize("stopped", [False, True], ids=["running", "stopped"])
@pytest.mark.parametrize("changes", ["add_then_del", "add", "del"])
def test_rib_equals_kernel_after_a_burst(daemon, netns, changes, stopped):
    with_gateway_link(netns)
    before, lines = burst(changes, OVERFLOW_BURST if stopped else RUNNING_BURST)
    if before:
        netns.batch(before)
    d = daemon({"ospfv2.toml": TWO_AREAS}, log_filter="info")
    assert d.wait_log(r"START: PID=") is not None
    wrong = rib_at_rest(d, netns)
    assert wrong is None, "before the burst: " + wrong
    if stopped:
        os.kill(d.pid, signal.SIGSTOP)
    try:
        netns.batch(lines)
    finally:
        if stopped:
            os.kill(d.pid, signal.SIGCONT)
    if stopped:
        # More notifications than the socket holds: some were dropped.
        assert d.wait_log(r"Netlink Read socket overflowed", timeout=60) is not None, d.log()[-3000:]
    wrong = rib_at_rest(d, netns)
    overflowed = "Netlink Read socket overflowed" in d.log()
    assert wrong is None, "%s (notifications overflowed: %s)" % (wrong, overflowed)
    # Running, the burst fits the socket: the RIB followed the notifications
    # themselves, not a re-read.
    assert stopped or not overflowed, [l for l in d.lines() if "overflowed" in l]


def flush_count(d):
    return d.log().count(FLUSHED)


def intf_state(netns, name):
    objs = http_view(netns, "/system/intf") or []
    return next((o.get("state") for o in objs if o.get("name") == name), None)


def test_mtu_change_on_a_down_link_flushes_nothing(daemon, netns):
    netns.run("ip", "link", "add", "ifb1", "type", "ifb")  # administratively down
    d = daemon({"ospfv2.toml": TWO_AREAS}, log_filter="debug")
    assert d.wait_log(r"START: Main Event Loop", timeout=20) is not None
    assert wait_until(lambda: intf_state(netns, "ifb1") == "Down", 15), http_view(netns, "/system/intf")
    start = flush_count(d)
    for mtu in range(1400, 1410):
        netns.run("ip", "link", "set", "ifb1", "mtu", str(mtu))
        # Each change its own notification, seen before the next one.
        assert d.wait_log(r'Update "ifb1"\[[^\n]* Mtu\(%d\) [^\n]*event MtuChange' % mtu, timeout=15) is not None, \
            d.log()[-3000:]
    time.sleep(0.5)
    assert flush_count(d) - start == 0, [l for l in d.lines() if FLUSHED in l]

    # For contrast: a link with its connected route going from up to down
    # makes the kernel drop that route without a word, and the daemon take
    # it out, once.
    netns.run("ip", "link", "set", "ifb1", "up")
    netns.run("ip", "addr", "add", "198.51.100.1/24", "dev", "ifb1")
    assert wait_until(lambda: "198.51.100.0/24" in (rib_prefixes(netns) or ()), 15), rib_prefixes(netns)
    assert flush_count(d) - start == 0
    netns.run("ip", "link", "set", "ifb1", "down")
    assert wait_until(lambda: rib_prefixes(netns) == set(), 15), rib_prefixes(netns)
    time.sleep(0.5)
    assert flush_count(d) - start == 1, [l for l in d.lines() if FLUSHED in l]


FRR_PROTOCOLS = range(186, 197)


def test_routes_of_unknown_protocols_are_left_out_without_errors(daemon, netns):
    with_gateway_link(netns)
    # In the start-up dump ...
    netns.batch(["route add 10.9.%d.0/24 via %s proto %d" % (p - 186, GW, p) for p in FRR_PROTOCOLS]
                + ["route add 10.10.0.0/24 via %s" % GW])
    d = daemon({"ospfv2.toml": TWO_AREAS}, log_filter="debug")
    assert d.wait_log(r"START: Main Event Loop", timeout=20) is not None
    assert wait_until(lambda: "10.10.0.0/24" in (rib_prefixes(netns) or ()), 10)
    # ... as notifications ...
    netns.batch(["route add 10.19.%d.0/24 via %s proto %d" % (p - 186, GW, p) for p in FRR_PROTOCOLS]
                + ["route add 10.20.0.0/24 via %s" % GW])
    assert wait_until(lambda: "10.20.0.0/24" in (rib_prefixes(netns) or ()), 10)
    # ... and when their link goes down and comes back.
    netns.run("ip", "link", "set", "ifb0", "down")
    assert d.wait_log(re.escape(FLUSHED), timeout=10) is not None, d.log()[-3000:]
    netns.run("ip", "link", "set", "ifb0", "up")
    netns.run("ip", "route", "add", "10.21.0.0/24", "via", GW)
    assert wait_until(lambda: "10.21.0.0/24" in (rib_prefixes(netns) or ()), 10)

    errors = [l for l in d.lines() if "[ERROR " in l]
    assert errors == [], "%d error lines, first: %s" % (len(errors), errors[:3])
    rib = rib_prefixes(netns)
    unknown = {"10.%d.%d.0/24" % (b, p - 186) for b in (9, 19) for p in FRR_PROTOCOLS}
    assert rib is not None and not unknown & rib, sorted(unknown & rib)


# ---------------------------------------------------------------- a flapping link

# Routes through the link that stays up: enough that a flap taking out
# more than the flapping link's own route shows in the RIB; what a flap
# costs beside 200,000 is bench/flap_view.py's figure.
FLAP_ROUTES = 1_000
FLAP_HALF = 0.05  # s down, then as long up: a flap every 0.1 s
FLAPS = 30


def test_a_flapping_link_leaves_the_other_routes_alone(daemon, netns):
    with_gateway_link(netns)
    netns.batch(["route add %s via %s" % (host(i), GW) for i in range(FLAP_ROUTES)])
    netns.run("ip", "link", "add", "flap0", "type", "ifb")
    netns.run("ip", "addr", "add", "198.51.100.1/24", "dev", "flap0")
    netns.run("ip", "link", "set", "flap0", "up")
    d = daemon({"ospfv2.toml": TWO_AREAS}, log_filter="info")
    assert d.wait_log(r"START: PID=") is not None

    def count():
        o = http_view(netns, "/ribv4", timeout=10) or [{}]
        return o[0].get("route_count", 0)
    # The routes through the gateway and the connected routes of both links.
    wait_progress(count, lambda n: n == FLAP_ROUTES + 2, "the RIB's routes before the flaps")

    flapper = LinkFlapper(netns, "flap0", FLAP_HALF)
    try:
        wait_progress(lambda: flapper.downs, lambda n: n >= FLAPS // 2, "the link's flaps")
        # The loop is not held by the flaps: a look-up is answered meanwhile.
        assert wait_until(lambda: best_route(d, host(0)), 30), "no answer from the daemon while the link flapped"
        wait_progress(lambda: flapper.downs, lambda n: n >= FLAPS, "the link's flaps")
    finally:
        flapper.stop()

    # The link ends up, its connected route back, the other routes whole.
    wrong = rib_at_rest(d, netns)
    assert wrong is None, wrong
    assert count() == FLAP_ROUTES + 2, count()
    assert best_route(d, "198.51.100.0/24"), "the flapping link's route"
    assert d.wait_exit(timeout=0.1) is None
