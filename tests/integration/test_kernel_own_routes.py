"""Routes of our protocol (73) at our metric (20) are ours, whoever wrote
them, and a route the kernel refuses is tried again by itself.

- Strays: routes of protocol 73 at metric 20 with a next hop of their own
  (through a spare interface of ours), written while the daemon is
  stopped: one on a prefix FRR announces meanwhile is replaced by ours
  once the RIB view lists it, one on a prefix nobody announces is
  deleted. The kernel's notifications, read from before the strays are
  written, show each repair and when it came (printed): what goes wrong
  here is a stray left in place for good, taken for a route of ours, so
  the wait for a repair allows seconds.
- A netlink overflow together with an adjacency loss: while the daemon is
  stopped, FRR's end of the link goes down, our routes are overwritten by
  strays, strays appear on prefixes nobody announces, and a burst of
  route changes (test_kernel_events' OVERFLOW_BURST) overflows the
  daemon's notification socket. Once the daemon goes on, the kernel ends
  equal to the RIB view, without a route of ours: only a fresh dump tells
  of the strays (the time it took is printed); once the link is back,
  FRR's routes are ours again.
- A refusal: FRR announces a prefix with a forwarding address on our link
  that a policy rule (`ip rule ... prohibit`) forbids as a gateway, so the
  kernel refuses that one route (EACCES) and takes the others. The rule is
  deleted, which tells the daemon nothing (no interface or address event):
  the route is installed on the retry timer.
- An operator changes one of our routes every 2 s, 8 times, each time
  with a new `ip` process, by turns deleting it and rewriting it through
  another device: from the kernel's notifications, read from before the
  first change, every change is followed by our repair before the next
  one (the delays are printed), and no writer is warned about.
- Another writer of protocol 73 rewrites 100 of our routes every 0.1 s for
  30 s, each time to another gateway of its own (the kernel tells nobody
  of a replace that changes nothing): the daemon rewrites them fewer than
  3,000 times (counted from the kernel's notifications, ours told from the
  writer's by the gateway), warns about the writer, and has its routes
  back once the writer stops.

Us and FRR on a line (test_kernel_repair's lab); hello 1 s, dead 4 s;
every wait is bounded. Strays are written once the start-up sweep is
done, so that the daemon cannot take them for an earlier run's routes.
"""
# ctest: RESOURCE_LOCK kernel_load

import collections
import errno
import ipaddress
import os
import select
import signal
import socket
import struct
import threading
import time

from lab import distinct_prefixes, lab, our_kernel_routes  # noqa: F401 (fixture)
from lab import wait_kernel_equals_rib
from nsutil import inside, wait_until
from test_kernel_events import OVERFLOW_BURST
from test_kernel_repair import LINE, RID_FRR, kernel_count, line_lab, our_route, rib_ospf

SPARE = ("192.0.2.1", "192.0.2.2", "192.0.2.3")  # our spare interface's address, the strays' gateways
INSTALL_BOUND = 60  # s: FRR's routes in our kernel
SWEPT_BOUND = 75  # s: the start-up sweep, held 60 s at most, with room to spare
REPAIR_BOUND = 30  # s: a stray replaced or deleted
AGREE_BOUND = 30  # s: kernel equal to the RIB view
ANNOUNCE_BOUND = 30  # s: an announcement of FRR in the RIB view


def spare(r):
    """A spare interface sp0 with SPARE[0]/24, for gateways of routes that
    are not the daemon's."""
    r.run("ip", "link", "add", "sp0", "type", "ifb")
    r.run("ip", "addr", "add", SPARE[0] + "/24", "dev", "sp0")
    r.run("ip", "link", "set", "sp0", "up")


def installed_lab(lab, externals):
    """line_lab with `externals`; returns (ours, frr, d) once our kernel
    holds every route of FRR and the start-up sweep is done (before it, a
    route of protocol 73 this run did not write is taken for an earlier
    run's and held)."""
    ours, frr, d = line_lab(lab, externals)
    want = len(externals) + 1  # and FRR's stub network
    assert wait_until(lambda: kernel_count(ours) >= want, INSTALL_BOUND), \
        "%d of %d routes installed; log:\n%s" % (kernel_count(ours), want, d.log()[-3000:])
    assert d.wait_log(r"Routes an earlier run left in the kernel swept", SWEPT_BOUND), d.log()[-3000:]
    return ours, frr, d


def stray(prefix, how="add", gateway=SPARE[1]):
    """The `ip -batch` line of a stray route of protocol 73 at our metric."""
    return "route %s %s via %s proto 73 metric 20" % (how, prefix, gateway)


class Stopped:
    """The daemon stopped (SIGSTOP) for the block, and going on (SIGCONT)
    after it, also when the block fails."""

    def __init__(self, d):
        self.pid = d.pid

    def __enter__(self):
        os.kill(self.pid, signal.SIGSTOP)
        return self

    def __exit__(self, *exc):
        os.kill(self.pid, signal.SIGCONT)
        self.resumed = time.monotonic()
        return False


def frr_external(lab, frr, prefix):
    """FRR's own live AS-external LSA for `prefix` (a dict), or None."""
    j = lab.vtysh(frr, "show ip ospf database external json") or {}
    net = ipaddress.ip_network(prefix)
    for l in j.get("asExternalLinkStates", []):
        if (l.get("linkStateId"), l.get("advertisingRouter")) == (str(net.network_address), RID_FRR) and \
                l.get("lsaAge", 0) < 3600:
            return l
    return None


# ---------------------------------------------------------------- the kernel's notifications

RTM_NEWROUTE, RTM_DELROUTE, RTMGRP_IPV4_ROUTE, SO_RCVBUFFORCE = 24, 25, 0x40, 33
RTA_DST, RTA_GATEWAY, RTA_TABLE = 1, 5, 15


class RouteNotifications:
    """The kernel's notifications of IPv4 routes of protocol 73 in the main
    table of namespace `ns_name`, read by a thread of this process from a
    netlink socket made inside it, from the moment it is made: `events`
    holds each as (time.monotonic() when read, "add" or "del", prefix,
    gateway or None), in the kernel's order, and `by_gateway`
    counts the adds and replacements. `overflowed` tells whether the
    kernel dropped any (then they are incomplete)."""

    def __init__(self, ns_name):
        with inside(ns_name):
            self.sock = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, socket.NETLINK_ROUTE)
        self.sock.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, 64 << 20)
        self.sock.bind((0, RTMGRP_IPV4_ROUTE))
        self.events = []
        self.by_gateway = collections.Counter()
        self.overflowed = False
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            if not select.select([self.sock], [], [], 0.1)[0]:
                continue
            try:
                data = self.sock.recv(1 << 20)
            except OSError as e:
                if e.errno != errno.ENOBUFS:
                    raise
                self.overflowed = True
                continue
            self._note(time.monotonic(), data)

    def _note(self, now, data):
        off = 0
        while off + 16 <= len(data):
            length, kind = struct.unpack_from("=IH", data, off)
            if length < 16 or off + length > len(data):
                return
            if kind in (RTM_NEWROUTE, RTM_DELROUTE) and length >= 28:
                family, dst_len, _, _, table, proto = struct.unpack_from("=BBBBBB", data, off + 16)
                dst, gateway, a = "0.0.0.0", None, off + 28
                while a + 4 <= off + length:
                    alen, atype = struct.unpack_from("=HH", data, a)
                    if alen < 4:
                        break
                    if atype == RTA_DST and alen == 8:
                        dst = socket.inet_ntoa(data[a + 4:a + 8])
                    elif atype == RTA_GATEWAY and alen == 8:
                        gateway = socket.inet_ntoa(data[a + 4:a + 8])
                    elif atype == RTA_TABLE and alen == 8:
                        table = struct.unpack_from("=I", data, a + 4)[0]
                    a += (alen + 3) & ~3
                if family == socket.AF_INET and proto == 73 and table == 254:
                    add = kind == RTM_NEWROUTE
                    self.events.append((now, "add" if add else "del", "%s/%d" % (dst, dst_len), gateway))
                    if add:
                        self.by_gateway[gateway] += 1
            off += (length + 3) & ~3

    def of(self, prefix):
        """The events of `prefix` so far: (time, "add"/"del", gateway)."""
        return [(t, what, gw) for t, what, p, gw in list(self.events) if p == prefix]

    def stop(self):
        self._stop.set()
        self._thread.join(5)
        self.sock.close()


# ---------------------------------------------------------------- strays

def test_strays_of_our_protocol_are_replaced_or_deleted(lab):
    ours, frr, d = installed_lab(lab, distinct_prefixes(4))
    spare(ours)
    wanted, unwanted = "10.70.0.0/24", "10.71.0.0/24"
    seen = RouteNotifications(ours.name)
    try:
        with Stopped(d) as stop:
            ours.batch([stray(wanted), stray(unwanted)])
            frr.run("ip", "route", "add", "blackhole", wanted, "proto", "static")
            # FRR floods its LSA to us while we are stopped (not for longer
            # than the dead interval: the adjacency stays).
            wait_until(lambda: frr_external(lab, frr, wanted), 2.5, step=0.1)

        def repaired(prefix, last):
            """The time of the kernel's notification of the repair of
            `prefix` once it is the last of the prefix's and `last` holds
            for it (the stray's own add comes first), or None."""
            events = seen.of(prefix)
            return events[-1][0] if len(events) >= 2 and last(events[-1]) else None
        deleted = wait_until(lambda: repaired(unwanted, lambda e: e[1] == "del"), REPAIR_BOUND)
        assert deleted, "a stray where nobody announces anything still there %.0f s after going on: %s; " \
            "the kernel's notifications of it: %s" % (time.monotonic() - stop.resumed, our_route(ours, unwanted),
                                                      seen.of(unwanted))
        assert wait_until(lambda: wanted in rib_ospf(ours), ANNOUNCE_BOUND), \
            "FRR's %s not in the RIB view: %s" % (wanted, rib_ospf(ours))
        replaced = wait_until(lambda: repaired(wanted, lambda e: e[1:] == ("add", LINE[1])), REPAIR_BOUND)
        assert replaced, "%s in the RIB view, the kernel holds %s; the kernel's notifications of it: %s" % (
            wanted, our_route(ours, wanted), seen.of(wanted))
    finally:
        seen.stop()
    print("after going on, the stray nobody wants deleted in %.1f ms, the one FRR announces replaced in %.1f ms"
          % ((deleted - stop.resumed) * 1000, (replaced - stop.resumed) * 1000))
    assert our_route(ours, unwanted) is None, our_route(ours, unwanted)
    assert (our_route(ours, wanted) or {}).get("gateway") == LINE[1], our_route(ours, wanted)
    diff = wait_kernel_equals_rib(ours, AGREE_BOUND)
    assert diff is None, diff


# ---------------------------------------------------------------- overflow and adjacency loss

def test_overflow_with_an_adjacency_loss_ends_with_the_kernel_equal_to_the_rib(lab):
    announced = distinct_prefixes(100)
    ours, frr, d = installed_lab(lab, announced)
    spare(ours)
    unannounced = distinct_prefixes(100, first_octet=30)
    # Notifications of another table's routes: nothing the RIB takes, only
    # enough to overflow the socket.
    half = OVERFLOW_BURST // 2
    burst = ["route add blackhole 172.16.%d.%d/32 table 100" % (i // 256, i % 256) for i in range(half)]
    burst += ["route del blackhole 172.16.%d.%d/32 table 100" % (i // 256, i % 256) for i in range(half)]
    with Stopped(d) as stop:
        frr.run("ip", "link", "set", "e0", "down")  # our end loses its carrier
        ours.batch([stray(p, "replace") for p in announced] + [stray(p) for p in unannounced])
        ours.batch(burst)
    # Our link is down: the RIB view has no OSPF route, so the kernel must
    # end with none of protocol 73.
    wait_until(lambda: kernel_count(ours) == 0, AGREE_BOUND)
    diff = wait_kernel_equals_rib(ours, AGREE_BOUND)
    assert diff is None, "%.1f s after going on: %s" % (time.monotonic() - stop.resumed, diff)
    assert kernel_count(ours) == 0, our_kernel_routes(ours)
    print("kernel equal to the RIB view %.1f s after going on" % (time.monotonic() - stop.resumed))
    assert "Netlink Read socket overflowed" in d.log(), "no overflow: the test did not test it"

    frr.run("ip", "link", "set", "e0", "up")
    want = {p: frozenset({(ours_index(ours), LINE[1])}) for p in announced}
    assert wait_until(lambda: {p: h for p, h in our_kernel_routes(ours).items() if p in want} == want,
                      INSTALL_BOUND, step=0.5), \
        "FRR's routes not back once the link came back: %d of %d" % (
            sum(1 for p, h in our_kernel_routes(ours).items() if want.get(p) == h), len(want))
    diff = wait_kernel_equals_rib(ours, AGREE_BOUND)
    assert diff is None, diff


def ours_index(r, dev="e0"):
    """The interface index of `dev` in `r`."""
    return int(r.run("cat", "/sys/class/net/%s/ifindex" % dev).stdout)


# ---------------------------------------------------------------- a refusal

FA_PREFIX, FA = "10.77.0.0/24", "10.0.12.9"  # FRR's route via an address on the line nobody has
RETRY_BOUND = 75  # s: the retry timer's longest wait (60 s) with room to spare


def test_a_refused_route_is_retried_without_any_interface_event(lab):
    ours, frr, d = installed_lab(lab, distinct_prefixes(4))
    ours.run("ip", "rule", "add", "to", FA, "prohibit", "pref", "100")
    # Redistributed as a kernel route whose next hop is on the OSPF link:
    # FRR's LSA names it as forwarding address, our route goes through it.
    frr.run("ip", "route", "add", FA_PREFIX, "via", FA)
    assert wait_until(lambda: (frr_external(lab, frr, FA_PREFIX) or {}).get("forwardAddress") == FA, 30, step=0.25), \
        "FRR's LSA for %s has no forwarding address %s: %s" % (FA_PREFIX, FA, frr_external(lab, frr, FA_PREFIX))
    assert wait_until(lambda: rib_ospf(ours).get(FA_PREFIX) is False, ANNOUNCE_BOUND, step=0.25), \
        "the RIB view does not show %s as refused: %s" % (FA_PREFIX, rib_ospf(ours).get(FA_PREFIX))
    assert d.wait_log(r"Kernel refused 1 route writes: Permission denied \(the first: add %s"
                      % FA_PREFIX.replace(".", r"\."), 5), d.log()[-3000:]
    assert our_route(ours, FA_PREFIX) is None
    assert kernel_count(ours) == 5, our_kernel_routes(ours)  # the others are in

    ours.run("ip", "rule", "del", "to", FA, "prohibit", "pref", "100")
    t0 = time.monotonic()
    assert wait_until(lambda: (our_route(ours, FA_PREFIX) or {}).get("gateway") == FA, RETRY_BOUND, step=0.1), \
        "%s not installed %.0f s after the rule went; log:\n%s" % (FA_PREFIX, time.monotonic() - t0, d.log()[-3000:])
    print("installed %.1f s after the rule went" % (time.monotonic() - t0))
    assert wait_until(lambda: rib_ospf(ours).get(FA_PREFIX) is True, 5, step=0.1), rib_ospf(ours)
    diff = wait_kernel_equals_rib(ours, AGREE_BOUND)
    assert diff is None, diff


# ---------------------------------------------------------------- another writer

N_WRITTEN = 100
WRITER_TIME = 30.0  # s
WRITER_PERIOD = 0.1  # s
MAX_REWRITES = 3000
BACK_BOUND = 75  # s: the longest put-off repair (60 s) with room to spare


def test_another_writer_of_our_protocol_is_answered_with_a_backoff(lab):
    announced = distinct_prefixes(N_WRITTEN)
    ours, frr, d = installed_lab(lab, announced)
    spare(ours)
    mine = our_kernel_routes(ours)
    rewrites = [[stray(p, "replace", gw) for p in announced] for gw in SPARE[1:]]
    counter = RouteNotifications(ours.name)
    try:
        end = time.monotonic() + WRITER_TIME
        runs = 0
        while time.monotonic() < end:
            ours.batch(rewrites[runs % 2])
            runs += 1
            time.sleep(WRITER_PERIOD)
        time.sleep(0.5)  # the last notifications
    finally:
        counter.stop()
    ours_count = counter.by_gateway[LINE[1]]
    theirs = counter.by_gateway[SPARE[1]] + counter.by_gateway[SPARE[2]]
    print("writer: %d runs, %d notifications; ours: %d rewrites" % (runs, theirs, ours_count))
    assert not counter.overflowed, "notifications lost: the counts prove nothing"
    assert theirs >= runs * N_WRITTEN, (theirs, runs)
    assert ours_count < MAX_REWRITES, "%d rewrites of ours against %d of the writer" % (ours_count, theirs)
    warnings = [l for l in d.lines() if "Another writer of protocol 73 keeps changing routes at our metric" in l]
    assert warnings and "netlink port id" in warnings[0], d.log()[-3000:]
    assert len(warnings) <= WRITER_TIME + 5, "%d warnings in %.0f s" % (len(warnings), WRITER_TIME)

    # The writer stopped: each put-off repair comes by the longest wait.
    assert wait_until(lambda: our_kernel_routes(ours) == mine, BACK_BOUND, step=0.5), \
        "our routes not back after the writer stopped: %d of %d" % (
            sum(1 for p, h in our_kernel_routes(ours).items() if mine.get(p) == h), len(mine))
    diff = wait_kernel_equals_rib(ours, AGREE_BOUND)
    assert diff is None, diff


# ---------------------------------------------------------------- an operator

OPERATOR_CHANGES = 8
OPERATOR_PERIOD = 2.0  # s between two changes of the operator, long after each repair


def test_an_operators_changes_are_repaired_at_once_every_time(lab):
    announced = distinct_prefixes(4)
    ours, _, d = installed_lab(lab, announced)
    spare(ours)
    prefix = announced[0]
    mine = our_route(ours, prefix)
    assert mine and mine.get("gateway") == LINE[1], mine
    seen = RouteNotifications(ours.name)
    try:
        for n in range(OPERATOR_CHANGES):
            if n % 2 == 0:
                ours.run("ip", "route", "del", prefix, "proto", "73")
            else:
                ours.run("ip", "route", "replace", prefix, "dev", "sp0", "proto", "73", "metric", "20")
            # The operator's pace; the last change's repair is looked for
            # in as long.
            time.sleep(OPERATOR_PERIOD)
    finally:
        seen.stop()
    assert not seen.overflowed, "notifications lost: they prove nothing"

    # Each change of the operator (a deletion, or a route through sp0)
    # opens a span that ends at the next: ours (through FRR) must come in
    # each.
    events = seen.of(prefix)
    spans = []
    for t, what, gateway in events:
        if what == "del" or gateway != LINE[1]:
            spans.append((t, what, []))
        elif spans:
            spans[-1][2].append(t)
    delays = ["%.1f" % ((repairs[0] - t) * 1000) if repairs else "none" for t, _, repairs in spans]
    print("an operator's %d changes repaired after (ms): %s" % (len(spans), " ".join(delays)))
    assert len(spans) == OPERATOR_CHANGES, "the kernel told of %d changes of %d: %s" % (
        len(spans), OPERATOR_CHANGES, events)
    unrepaired = [(n, what) for n, (_, what, repairs) in enumerate(spans) if not repairs]
    assert not unrepaired, "changes not repaired before the next (number, kind): %s; delays (ms): %s; " \
        "the kernel's notifications: %s; log:\n%s" % (unrepaired, delays, events, d.log()[-3000:])
    assert our_route(ours, prefix) == mine, our_route(ours, prefix)
    warnings = [l for l in d.lines() if "Another writer of protocol 73" in l]
    assert not warnings, "an operator taken for a writer that fights: %s" % warnings
    diff = wait_kernel_equals_rib(ours, AGREE_BOUND)
    assert diff is None, diff
