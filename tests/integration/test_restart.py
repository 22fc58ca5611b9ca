"""A restart of the daemon leaves no gap in its kernel routes, and what a
peer that left while we were down gave us is deleted once routing has
settled.

The lab: us on a LAN with FRR and BIRD; FRR reaches a second FRR ("far")
over a line; a line of ours leads to a third FRR ("gone"). BIRD, "far" and
"gone" each have a stub network and five AS-externals, so that our kernel
holds intra-area and external routes via three next hops. Hello 1 s and
dead 4 s everywhere.

While the daemon is stopped (SIGTERM or kill -9) and started again, a
sampler in our namespace reads our routes (protocol 73) every 50 ms: from
the stop until 20 s after the start, no prefix of the table we end with
may be missing from any sample. "gone" stops while we are down, so its
routes are stale at our start: they must leave our kernel within the
grace time (twice the dead interval) plus a margin for the dump, and the
kernel must end equal to what the RIB view marks installed.

Another test has the kernel cut the route dump the sweep reads: a
route of more next hops than a part of a dump can hold makes the kernel
end every route dump with EMSGSIZE while it is there (an IPv4 route dump
is never marked NLM_F_DUMP_INTR, however its table changes). The stale
routes stay while it is there and go once a dump is read whole.

A third, in a lab of its own, has equal-cost paths through two FRR
neighbours, and checks that a restart writes no route twice and never
shows an equal-cost pair with one next hop, though one of the two is
stopped (SIGSTOP) across it and heard again only after a dead interval:
the hold waits for it, as a gateway of the routes it holds.
"""

import collections
import contextlib
import os
import signal
import socket
import struct
import subprocess
import time

from lab import (Intf, Ospf, RouteMonitor, lab, our_kernel_routes, require_peers, route_prefix,  # noqa: F401 (fixture)
                 wait_kernel_equals_rib)
from nsutil import inside, wait_until

DEAD = 4
GRACE = 2 * DEAD  # s: stale routes may stay this long after the start ...
DUMP_MARGIN = 2  # s: ... plus a whole dump read after it
WATCH_AFTER_START = 20  # s
CONVERGE_BOUND = 60  # s: the lab's routes complete in our kernel
SAMPLE_EVERY = 0.05  # s

RID = {"ours": "10.255.0.1", "frr": "10.255.0.2", "bird": "10.255.0.3", "far": "10.255.0.4",
       "gone": "10.255.0.5"}
LAN = {"ours": "10.0.1.1", "frr": "10.0.1.2", "bird": "10.0.1.3"}
FAR_LINE = ("10.0.4.1", "10.0.4.2")  # frr's, far's
GONE_LINE = ("10.0.3.1", "10.0.3.2")  # ours, gone's
STUB = {"bird": "10.0.40.1/24", "far": "10.0.50.1/24", "gone": "10.0.60.1/24"}
EXTERNALS = {name: ["10.%d.%d.0/24" % (first, n) for n in range(5)]
             for name, first in (("bird", 66), ("far", 77), ("gone", 88))}

KEPT = {"10.0.4.0/24", "10.0.40.0/24", "10.0.50.0/24"} | set(EXTERNALS["bird"]) | set(EXTERNALS["far"])
STALE = {"10.0.60.0/24"} | set(EXTERNALS["gone"])


def stub(r, addr):
    """A stub network of `r`: an ifb device with `addr`."""
    r.run("ip", "link", "add", "s0", "type", "ifb")
    r.run("ip", "addr", "add", addr, "dev", "s0")
    r.run("ip", "link", "set", "s0", "up")


def hops_of(line):
    """The number of next hops of one line of `ip -o route show`."""
    return max(1, line.split().count("nexthop"))


def our_prefixes(r):
    out = r.run("ip", "-4", "-o", "route", "show", "proto", "73", check=False).stdout
    return {route_prefix(l) for l in out.splitlines() if l.strip()}


class Sampler:
    """Reads our routes in `r` every SAMPLE_EVERY s into a file, each read
    stamped with the wall clock, until `stop` (the lab stops it too, as
    one of its captures)."""

    def __init__(self, lab, r, name):
        self.path = os.path.join(lab.work, name + ".samples")
        self._out = open(self.path, "wb")
        script = 'while :; do echo "@ $(date +%%s.%%N)"; ip -4 -o route show proto 73; sleep %s; done' % (
            SAMPLE_EVERY)
        self.proc = subprocess.Popen(["ip", "netns", "exec", r.name, "sh", "-c", script],
                                     stdin=subprocess.DEVNULL, stdout=self._out, stderr=subprocess.DEVNULL)
        lab.pids.append(self.proc.pid)
        lab.captures.append(self)
        assert wait_until(lambda: os.path.getsize(self.path) > 0, 5), "the sampler did not start"

    def stop(self):
        """[(wall time, {prefix: number of next hops})] of every whole
        sample."""
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=5)
        self._out.close()
        samples = []
        with open(self.path, encoding="utf-8", errors="replace") as f:
            for line in f:
                if line.startswith("@ "):
                    samples.append((float(line.split()[1]), {}))
                elif line.strip() and samples:
                    samples[-1][1][route_prefix(line)] = hops_of(line)
        return samples[:-1]  # the last one may be cut off


def gaps(samples, final, t_from, t_to):
    """The samples within [t_from, t_to] that miss a prefix of `final`:
    [(time after t_from, how many are missing, the first few)]."""
    return [(round(t - t_from, 2), len(final - s.keys()), sorted(final - s.keys())[:3]) for t, s in samples
            if t_from <= t <= t_to and final - s.keys()]


def build(lab):
    """The lab with its peers started: returns (our router, the peer
    processes of "gone")."""
    require_peers("frr", "bird")
    r = {name: lab.router(name) for name in RID}
    lab.lan("lan", [(r[n], "lan0", LAN[n] + "/24") for n in ("ours", "frr", "bird")])
    lab.line(r["frr"], "f0", FAR_LINE[0] + "/24", r["far"], "f0", FAR_LINE[1] + "/24")
    lab.line(r["ours"], "g0", GONE_LINE[0] + "/24", r["gone"], "g0", GONE_LINE[1] + "/24")
    for name in STUB:
        stub(r[name], STUB[name])

    def ospf(name, *intfs):
        stubs = [Intf("s0", passive=True)] if name in STUB else []
        return Ospf(RID[name], [Intf(i, dead=DEAD) for i in intfs] + stubs,
                    redistribute=["static"] if name in EXTERNALS else [], static=EXTERNALS.get(name, []))
    lab.frr(r["frr"], ospf=ospf("frr", "lan0", "f0"))
    lab.bird(r["bird"], ospf=ospf("bird", "lan0"))
    lab.frr(r["far"], ospf=ospf("far", "f0"))
    before = len(lab.peers)
    lab.frr(r["gone"], ospf=ospf("gone", "g0"))
    gone_peers = lab.peers[before:]
    return r["ours"], gone_peers


def start(lab, ours):
    return lab.daemon(ours, Ospf(RID["ours"], [Intf("lan0", dead=DEAD), Intf("g0", dead=DEAD)]))


def converged(ours):
    assert wait_until(lambda: our_prefixes(ours) == KEPT | STALE, CONVERGE_BOUND, step=0.5), \
        "before the stop: missing %s, extra %s" % (sorted(KEPT | STALE - our_prefixes(ours)),
                                                  sorted(our_prefixes(ours) - KEPT - STALE))


def restart_watched(lab, ours, old, sig, while_down=(), start=start, after_start=()):
    """Stops `old` with `sig`, runs `while_down`, starts the daemon again
    (with `start`), runs each step of `after_start` with the new daemon
    and watches our routes from the stop until WATCH_AFTER_START s after
    the start. Returns (the new daemon, samples, stop time, start time)."""
    sampler = Sampler(lab, ours, "restart-%d" % sig)
    t_stop = time.time()
    old.proc.send_signal(sig)
    assert old.wait_exit(10) is not None, "the daemon did not stop on signal %d" % sig
    for step in while_down:
        step()
    new = start(lab, ours)
    t_start = time.time()
    for step in after_start:
        step(new)
    time.sleep(max(0.0, t_start + WATCH_AFTER_START - time.time()))
    return new, sampler.stop(), t_stop, t_start


def check_no_gap(samples, t_stop, t_to, what, kept=KEPT):
    missing = gaps(samples, kept, t_stop, t_to)
    assert not missing, "%s: %d of %d samples miss routes, first (s after the stop, how many, which): %s" % (
        what, len(missing), len(samples), missing[:3])


def check_final(ours):
    final = our_prefixes(ours)
    assert final == KEPT, "missing %s, extra %s" % (sorted(KEPT - final), sorted(final - KEPT))
    diff = wait_kernel_equals_rib(ours, 10)
    assert diff is None, diff


def test_restart_leaves_no_gap_and_removes_stale_routes(lab):
    ours, gone_peers = build(lab)
    first = start(lab, ours)
    converged(ours)

    # Stopped as an operator stops it; "gone" leaves while we are down.
    second, samples, t_stop, t_start = restart_watched(lab, ours, first, signal.SIGTERM,
                                                      [p.stop for p in gone_peers])
    check_no_gap(samples, t_stop, t_start + WATCH_AFTER_START, "SIGTERM")
    stale_seen = [round(t - t_start, 2) for t, s in samples if t >= t_start and s.keys() & STALE]
    assert not stale_seen or stale_seen[-1] <= GRACE + DUMP_MARGIN, \
        "stale routes via the gone peer still there %.2f s after the start" % stale_seen[-1]
    check_final(ours)

    # Killed, and back at once: again no gap.
    _, samples, t_stop, t_start = restart_watched(lab, ours, second, signal.SIGKILL)
    check_no_gap(samples, t_stop, t_start + WATCH_AFTER_START, "kill -9")
    check_final(ours)


# Equal-cost paths: we reach the LAN "core" of "a", "b" and "c" over a line
# to "a" and a line to "b", so that core's network, c's stub and c's
# externals are ours through both, and a's and b's stubs through one. The
# lines' dead interval sets our hold's grace time (twice the largest), which
# leaves b, resumed as the hold starts to wait for it, seconds to come back
# however busy the machine. The core's dead interval is long enough that a
# and c keep b while it is stopped: what the stop changes is b's adjacency
# with us alone. (Were the
# core to drop b, b's paths would be gone from every database until the
# core has formed again, FRR among itself, seconds after b is Full with us
# at times: a change of the network that no hold of ours can see the end
# of, bounded by the grace time.)
ECMP_RID = {"ours": "10.254.0.1", "a": "10.254.0.2", "b": "10.254.0.3", "c": "10.254.0.4"}
ECMP_LINES = {"a": ("10.1.1.1", "10.1.1.2"), "b": ("10.1.2.1", "10.1.2.2")}  # ours, theirs
ECMP_CORE = {"a": "10.1.9.1/24", "b": "10.1.9.2/24", "c": "10.1.9.3/24"}
ECMP_STUB = {"a": "10.1.40.1/24", "b": "10.1.41.1/24", "c": "10.1.50.1/24"}
ECMP_EXTERNALS = ["10.99.%d.0/24" % n for n in range(20)]
ECMP_PAIRS = {"10.1.9.0/24", "10.1.50.0/24"} | set(ECMP_EXTERNALS)
ECMP_ALL = ECMP_PAIRS | {"10.1.40.0/24", "10.1.41.0/24"}
ECMP_DEAD = 8  # s
ECMP_CORE_DEAD = 20  # s: well past the time b is stopped (our stop and ECMP_DEAD)


def build_ecmp(lab):
    """The lab of equal-cost paths through two FRR neighbours, its peers
    started: returns (our router, the ospfd of "b")."""
    require_peers("frr")
    r = {name: lab.router(name) for name in ECMP_RID}
    for n in ("a", "b"):
        lab.line(r["ours"], n + "0", ECMP_LINES[n][0] + "/24", r[n], "o0", ECMP_LINES[n][1] + "/24")
    lab.lan("core", [(r[n], "c0", ECMP_CORE[n]) for n in ("a", "b", "c")])
    for n in ECMP_STUB:
        stub(r[n], ECMP_STUB[n])
    for n in ("a", "b", "c"):
        intfs = ([Intf("o0", dead=ECMP_DEAD)] if n != "c" else []) + [Intf("c0", dead=ECMP_CORE_DEAD),
                                                                 Intf("s0", passive=True)]
        lab.frr(r[n], ospf=Ospf(ECMP_RID[n], intfs, redistribute=["static"] if n == "c" else [],
                                static=ECMP_EXTERNALS if n == "c" else []))
    b_ospfd = next(p for p in lab.peers if p.pidfile == "%s/ospfd.pid" % r["b"].dir)
    return r["ours"], b_ospfd


def start_ecmp(lab, ours):
    return lab.daemon(ours, Ospf(ECMP_RID["ours"], [Intf("a0", dead=ECMP_DEAD), Intf("b0", dead=ECMP_DEAD)]))


HELD_FOR_B = r"held for the neighbour at %s " % ECMP_LINES["b"][1]


def test_restart_writes_each_route_once_and_keeps_equal_cost_pairs(lab):
    """A restart with nothing changed but a neighbour that is slow to come
    back: the routes the earlier run left stay as they are until routing
    has settled, so that no route is written twice (the first Full
    adjacency gives routes through one neighbour only) and no equal-cost
    pair loses a next hop on the way. "b"'s ospfd is stopped (SIGSTOP)
    from just before our stop until the hold, past a dead interval after
    our start with a Full, says it waits for b, a gateway of the routes it
    holds, rather than settle with a alone."""
    ours, b_ospfd = build_ecmp(lab)
    first = start_ecmp(lab, ours)

    def final():
        routes = our_kernel_routes(ours)
        return set(routes) == ECMP_ALL and all(len(routes[p]) == 2 for p in ECMP_PAIRS)
    assert wait_until(final, CONVERGE_BOUND, step=0.5), "before the stop: %s" % our_kernel_routes(ours)
    before = our_kernel_routes(ours)

    monitor = RouteMonitor(lab, ours, "ecmp")
    def resume_b(new):
        # Resumed either way: a hold that never waits for b fails below.
        new.wait_log(HELD_FOR_B, 2 * ECMP_DEAD)
        os.kill(b_ospfd.pid, signal.SIGCONT)

    os.kill(b_ospfd.pid, signal.SIGSTOP)
    try:
        second, samples, t_stop, t_start = restart_watched(
            lab, ours, first, signal.SIGTERM, start=start_ecmp, after_start=[resume_b])
    finally:
        # On every way out, so that the lab's teardown can stop it.
        with contextlib.suppress(ProcessLookupError):
            os.kill(b_ospfd.pid, signal.SIGCONT)
    writes = collections.Counter(prefix for _, prefix in monitor.stop())

    twice = sorted((p, n) for p, n in writes.items() if n > 1)
    print("%d notifications of our routes over the restart, of %d prefixes" % (sum(writes.values()), len(writes)))
    assert not twice, "%d routes written more than once after the restart (prefix, writes): %s" % (
        len(twice), twice[:5])
    lost = [(round(t - t_start, 2), p) for t, s in samples if t >= t_stop for p in ECMP_PAIRS
            if s.get(p, 2) < 2]
    assert not lost, "%d samples show an equal-cost pair with one next hop (s after the start, prefix): %s" % (
        len(lost), lost[:5])
    check_no_gap(samples, t_stop, t_start + WATCH_AFTER_START, "equal-cost restart", ECMP_ALL)
    assert our_kernel_routes(ours) == before
    assert second.wait_log(r"Routing has settled: of the routes an earlier run left", 1), "the hold did not end"
    diff = wait_kernel_equals_rib(ours, 10)
    assert diff is None, diff
    assert second.wait_log(HELD_FOR_B, 0), \
        "the hold did not wait for b: the test did not test what it is for"


# A route the kernel cannot dump: more next hops than fit in the largest
# part of a dump (about 32 KiB), so that the kernel ends every route dump
# with EMSGSIZE while it is there. In table 100, which the daemon leaves
# alone; its gateways on a spare interface.
CUT_ROUTE = "10.250.0.0/24"
CUT_TABLE = 100
CUT_HOPS = 2500
CUT_NET = ("cut0", "10.210.0.1/16")
SETTLED = r"Routing has settled: of the routes an earlier run left"
SWEEP_CUT = r"Route dump incomplete: the routes an earlier run left that are not wanted"
SWEPT = r"Routes an earlier run left in the kernel swept"
CUT_HELD = 1.5  # s: the route stays so long after the hold ended, past the sweep's first retry
SWEEP_AFTER_WHOLE = 10  # s: the sweep reads again (every second) and is done


def route_too_large_to_dump(r, add):
    """Adds (or deletes) CUT_ROUTE in `r`; over netlink itself, as `ip
    route` cannot send a request of CUT_HOPS next hops."""
    if not add:
        r.run("ip", "route", "del", CUT_ROUTE, "table", str(CUT_TABLE))
        return

    def attr(kind, payload):
        n = 4 + len(payload)
        return struct.pack("=HH", n, kind) + payload + b"\0" * (-n % 4)
    with inside(r.name):
        index = socket.if_nametoindex(CUT_NET[0])
        hops = b""
        for i in range(CUT_HOPS):
            gw = attr(5, socket.inet_aton("10.210.%d.%d" % (1 + i // 250, 2 + i % 250)))  # RTA_GATEWAY
            hops += struct.pack("=HBBi", 8 + len(gw), 0, 0, index) + gw
        dst, plen = CUT_ROUTE.split("/")
        # rtmsg: IPv4, the prefix length, the table, protocol static,
        # scope universe, unicast; RTA_DST, RTA_TABLE, RTA_MULTIPATH.
        body = struct.pack("=BBBBBBBBI", socket.AF_INET, int(plen), 0, 0, CUT_TABLE, 4, 0, 1, 0)
        body += attr(1, socket.inet_aton(dst)) + attr(15, struct.pack("=I", CUT_TABLE)) + attr(9, hops)
        flags = 0x1 | 0x4 | 0x400 | 0x200  # REQUEST, ACK, CREATE, EXCL
        with socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, 0) as s:
            s.settimeout(10)
            s.send(struct.pack("=LHHLL", 16 + len(body), 24, flags, 1, 0) + body)  # RTM_NEWROUTE
            answer = s.recv(65536)
    errnum = -struct.unpack_from("=i", answer, 16)[0]
    assert errnum == 0, "the kernel refused the route of %d next hops: %s" % (CUT_HOPS, os.strerror(errnum))


def test_restart_with_a_cut_dump(lab):
    """The sweep's own route dump comes back cut: it deletes nothing from
    it, reads again a second later, and deletes the stale routes from the
    first dump read whole.

    Once the new run has read its first dump (it logs its interfaces then),
    a route the kernel cannot dump is added, so that every route dump
    ends with EMSGSIZE, and it stays until CUT_HELD after the hold ended:
    the sweep's dump (read in the pass that ends the hold) and its first
    retry are cut. While it is there the stale routes stay; once it is
    gone they go within SWEEP_AFTER_WHOLE. Still no gap."""
    ours, gone_peers = build(lab)
    ours.batch(["link add %s type ifb" % CUT_NET[0], "link set %s up" % CUT_NET[0],
                "addr add %s dev %s" % (CUT_NET[1], CUT_NET[0])])
    first = start(lab, ours)
    converged(ours)

    sampler = Sampler(lab, ours, "cut")
    t_stop = time.time()
    first.proc.send_signal(signal.SIGTERM)
    assert first.wait_exit(10) is not None, "the daemon did not stop on SIGTERM"
    for p in gone_peers:
        p.stop()
    second = start(lab, ours)
    t_start = time.time()
    assert second.wait_log(r'Add "%s".*event Added' % CUT_NET[0], 10), "the daemon did not read its first dump"
    route_too_large_to_dump(ours, True)
    assert second.wait_log(SETTLED, GRACE + 10), "the hold did not end"
    time.sleep(CUT_HELD)
    stale_while_cut = our_prefixes(ours) & STALE
    swept_while_cut = second.wait_log(SWEPT, 0)
    route_too_large_to_dump(ours, False)
    t_whole = time.time()
    swept = second.wait_log(SWEPT, SWEEP_AFTER_WHOLE)
    stale_gone = wait_until(lambda: not (our_prefixes(ours) & STALE), 5, step=0.25)
    time.sleep(max(0.0, t_start + WATCH_AFTER_START - time.time()))
    samples = sampler.stop()

    assert second.wait_log(SWEEP_CUT, 0), "the sweep's dump was not cut: the test did not test what it is for"
    assert not swept_while_cut and stale_while_cut == STALE, \
        "routes deleted from a cut dump: %s left" % sorted(stale_while_cut)
    assert swept, "the sweep was not done %.1f s after a whole dump could be read" % (time.time() - t_whole)
    assert stale_gone, "stale routes %s still there after the sweep" % sorted(our_prefixes(ours) & STALE)
    check_no_gap(samples, t_stop, samples[-1][0], "a cut dump")
    check_final(ours)
