"""Our routes in the kernel are ours to keep, and only ours.

- Someone else deletes or overwrites one of our routes (protocol 73):
  the daemon sees it and installs its route again; a flush of all 6,000
  of them (FRR redistributes 6,000 blackhole statics) is repaired whole.
  Afterwards the kernel equals what the RIB view marks installed. What
  goes wrong here is a route never put back (no notification tells of it
  again), so the waits allow the longest put-off repair (a prefix changed
  from outside again soon is put right after a wait of up to 60 s); the
  times are printed.
- Another owner's route (proto bird, proto static) at our metric, 20,
  holds a prefix a peer then announces: the daemon leaves that route
  alone through the announcement and the withdrawal, keeps its own out of
  the kernel ("installed": false in the RIB view) while the other is
  there, and installs its own once the operator deletes the other. At
  another metric (30) both sit side by side.

Hello 1 s and dead 4 s; every wait is bounded.
"""

import json
import os
import shutil
import tempfile
import threading
import time

from lab import Intf, Ospf, distinct_prefixes, lab, our_kernel_routes, require_peers  # noqa: F401 (fixture)
from lab import wait_kernel_equals_rib
from nsutil import http_view, wait_until

DEAD = 4
RID_US, RID_FRR = "10.255.0.1", "10.255.0.2"
LINE = ("10.0.12.1", "10.0.12.2")  # ours, FRR's
FRR_STUB = "10.0.50.1/24"
ORIGINATE_BOUND = 120  # s: FRR holds its externals
REPAIR_BOUND = 75  # s: a repair, put off 60 s at most, with room to spare
INSTALL_BOUND = 180  # s: FRR's routes complete in our kernel
AGREE_BOUND = 30  # s: kernel equal to the RIB view
SETTLE = 1.0  # s: time for a wrong write to show


def line_lab(lab, externals=(), stubs=(), env=None):
    """Us and FRR on a line; FRR has the stub FRR_STUB (always up) and
    passive interfaces for `stubs` (ifb devices, down until a test takes
    them up) and redistributes its kernel routes: `externals` blackholes
    are there from the start. The daemon starts, with `env` added to its
    environment, once FRR holds its externals. Returns (ours, frr,
    daemon)."""
    require_peers("frr")
    ours, frr = lab.router("ours"), lab.router("frr")
    lab.line(ours, "e0", LINE[0] + "/24", frr, "e0", LINE[1] + "/24")
    for n, addr in enumerate([FRR_STUB] + list(stubs)):
        frr.run("ip", "link", "add", "s%d" % n, "type", "ifb")
        frr.run("ip", "addr", "add", addr, "dev", "s%d" % n)
    frr.run("ip", "link", "set", "s0", "up")
    if externals:
        frr.batch(["route add blackhole %s proto static" % p for p in externals], timeout=600)
    intfs = [Intf("e0", dead=DEAD)] + [Intf("s%d" % n, passive=True) for n in range(1 + len(stubs))]
    lab.frr(frr, ospf=Ospf(RID_FRR, intfs, redistribute=["kernel"]))

    def frr_holds():
        j = lab.vtysh(frr, "show ip ospf json") or {}
        return (j.get("lsaExternalCounter") or 0) >= len(externals)
    assert wait_until(frr_holds, ORIGINATE_BOUND, step=0.5), "FRR did not originate its %d externals" % len(externals)
    d = lab.daemon(ours, Ospf(RID_US, [Intf("e0", dead=DEAD)]), env=env)
    return ours, frr, d


def kernel_count(r):
    return r.run("ip", "-4", "-o", "route", "show", "proto", "73", check=False, timeout=60).stdout.count("\n")


def install_evidence(lab, ours, frr, d):
    """What a failed install shows: the adjacency as both sides see it,
    FRR's interfaces and their network types, the Router- and
    Network-LSAs of area 0 in both databases (SPF needs ours, FRR's, each
    with its link to the LAN, and FRR's Network-LSA naming both of us), and
    the lines of our log that tell how the adjacency came up, with the
    log's tail."""
    def area_lsas(objs):
        return [o for o in objs or [] if o.get("lsa_type") in ("Router", "Network")]
    marks = ("state change", "TwoWay", "is now reachable", "SPF", "Suppress", "MinLs", "ERROR", "WARN")
    lines = [l for l in d.lines() if any(m in l for m in marks)]
    frr_intfs = [l.strip() for l in lab.vtysh(frr, "show ip ospf interface", as_json=False).splitlines()
                 if " is " in l or "Network Type" in l]
    return ("FRR's neighbours %s; FRR's interfaces %s; our neighbours %s; our area LSDB %s;\n"
            "FRR's router LSAs:\n%s\nFRR's network LSAs:\n%s\nour log's adjacency lines:\n%s\nour log's tail:\n%s") % (
        lab.frr_neighbors(frr), frr_intfs, http_view(ours, "/ospfv2/area?area_id=0.0.0.0/intf/neigh", timeout=10),
        area_lsas(http_view(ours, "/ospfv2/area?area_id=0.0.0.0/lsdb", timeout=10)),
        lab.vtysh(frr, "show ip ospf database router", as_json=False),
        lab.vtysh(frr, "show ip ospf database network", as_json=False),
        "\n".join(lines[-60:]), d.log()[-3000:])


class CountLog:
    """Our route count in the kernel of `r`, sampled every `step` s by a
    thread from `start` until `stop`, each sample with the time its look
    began (s since `start`): what a repair shows of its course."""

    def __init__(self, r, step=0.5):
        self.r, self.step, self.samples = r, step, []
        self._done = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self.t0 = None

    def _run(self):
        while not self._done.is_set():
            began = time.monotonic() - self.t0
            self.samples.append((began, kernel_count(self.r)))
            self._done.wait(self.step)

    def start(self):
        self.t0 = time.monotonic()
        self._thread.start()
        return self

    def now(self):
        return time.monotonic() - self.t0

    def last_since(self, t):
        """The count of the last look begun at `t` or later, or None."""
        return self.samples[-1][1] if self.samples and self.samples[-1][0] >= t else None

    def stop(self):
        self._done.set()
        self._thread.join(timeout=120)
        return self

    def text(self):
        return " ".join("%.1f:%d" % s for s in self.samples)


def keep_log(d, name):
    """A copy of the daemon's log that outlives the lab; its path."""
    fd, path = tempfile.mkstemp(prefix="quarnrtd-%s-" % name, suffix=".log", dir="/var/tmp")
    os.close(fd)
    shutil.copyfile(d.log_path, path)
    return path


def our_route(r, prefix):
    """Our route for `prefix` as `ip -j` shows it (a dict), or None."""
    out = json.loads(r.run("ip", "-j", "-4", "route", "show", "exact", prefix, "proto", "73").stdout or "[]")
    return out[0] if out else None


# ---------------------------------------------------------------- repair

# More than one slice of the daemon's writes (5,000 a loop pass), so that
# the repair of a flush takes several passes, between which the rest of
# the flush's deletions come in.
N = 6000
EXTERNALS = distinct_prefixes(N)


# One route, deleted or overwritten by another hand with our protocol.
DAMAGE = [("deleted", ["del", "{p}", "proto", "73"]),
          ("overwritten", ["replace", "blackhole", "{p}", "proto", "73", "metric", "20"])]


def test_deleted_and_overwritten_routes_come_back(lab):
    ours, frr, d = line_lab(lab, EXTERNALS)
    assert wait_until(lambda: kernel_count(ours) >= N + 1, INSTALL_BOUND, step=0.5), \
        "%d of %d routes installed; %s" % (kernel_count(ours), N + 1, install_evidence(lab, ours, frr, d))
    before = our_kernel_routes(ours)

    for prefix in (EXTERNALS[123], "10.0.50.0/24"):
        mine = our_route(ours, prefix)
        assert mine and mine.get("gateway") == LINE[1], mine
        for what, cmd in DAMAGE:
            ours.run("ip", "route", *[a.format(p=prefix) for a in cmd])
            t0 = time.monotonic()
            back = wait_until(lambda: our_route(ours, prefix) == mine, REPAIR_BOUND)
            assert back, "%s: our route for %s not back within %.0f s (now %s); log:\n%s" % (
                what, prefix, REPAIR_BOUND, our_route(ours, prefix), d.log()[-3000:])
            print("%s %s: back within %.2f s" % (prefix, what, time.monotonic() - t0))

    # All of them flushed at once. `ip route flush` goes on while routes
    # come back and may give up, saying so: either is fine here. The
    # count is followed from the flush on, for the evidence of a failure.
    counts = CountLog(ours).start()
    ours.run("ip", "route", "flush", "proto", "73", check=False, timeout=60)
    flushed = counts.now()
    back = wait_until(lambda: (counts.last_since(flushed) or 0) >= len(before), REPAIR_BOUND)
    counts.stop()
    if not back:
        warnings = [l for l in d.lines() if "[WARN" in l or "[ERROR" in l]
        raise AssertionError(
            "after a flush only %d of %d routes back within %.0f s; our route count in the kernel over "
            "time (s since the flush began: count; the flush returned at %.1f s): %s; the daemon's "
            "warnings and errors (last 40 of %d):\n%s\nits whole log is kept at %s" % (
                kernel_count(ours), len(before), REPAIR_BOUND, flushed, counts.text(), len(warnings),
                "\n".join(warnings[-40:]), keep_log(d, "kernel-repair")))
    print("flush repaired within %.2f s" % (counts.now() - flushed))
    assert our_kernel_routes(ours) == before
    diff = wait_kernel_equals_rib(ours, AGREE_BOUND)
    assert diff is None, "after the flush: " + diff


# ---------------------------------------------------------------- other owners

GW = ("192.0.2.1", "192.0.2.2")  # our spare link's address, the other owner's gateway
# (prefix, owner's protocol, metric, how FRR announces it: an external
# or the stub network of its ifb device "s<n>")
OTHERS = [("10.66.1.0/24", "bird", 20, "external"),
          ("10.0.51.0/24", "static", 20, "s1"),
          ("10.66.2.0/24", "static", 30, "external")]
ANNOUNCE_BOUND = 30  # s: FRR's announcement in the RIB view
WITHDRAW_BOUND = 30  # s
INSTALL_ONE = 30  # s: ours installed once the other owner's route is gone


def others_route(r, prefix, proto, metric):
    """The other owner's route as `ip -j` shows it, or None."""
    out = json.loads(r.run("ip", "-j", "-4", "route", "show", "exact", prefix, "proto", proto).stdout or "[]")
    return next((e for e in out if e.get("metric", 0) == metric), None)


def rib_ospf(r):
    """{prefix: "installed" of the route} of the RIB view's OSPF routes."""
    return {o["ip_net"]: o.get("installed") for o in http_view(r, "/ribv4/prefix") or [] if o["origin"] == "Ospfv2"}


def test_routes_of_other_owners_at_our_metric_are_left_alone(lab):
    stubs = ["10.0.%s.1/24" % p.split(".")[2] for p, _, _, how in OTHERS if how != "external"]
    ours, frr, _ = line_lab(lab, stubs=stubs)
    assert wait_until(lambda: our_route(ours, "10.0.50.0/24"), 40, step=0.5), "FRR's stub network not installed"
    ours.run("ip", "link", "add", "sp0", "type", "ifb")
    ours.run("ip", "addr", "add", GW[0] + "/24", "dev", "sp0")
    ours.run("ip", "link", "set", "sp0", "up")
    theirs = {}
    for p, proto, metric, _ in OTHERS:
        ours.run("ip", "route", "add", p, "via", GW[1], "proto", proto, "metric", str(metric))
        theirs[p] = others_route(ours, p, proto, metric)
        assert theirs[p], p
    prefixes = {p for p, _, _, _ in OTHERS}

    def announce(on):
        for p, _, _, how in OTHERS:
            if how == "external":
                frr.run("ip", "route", "add" if on else "del", "blackhole", p, "proto", "static")
            else:
                frr.run("ip", "link", "set", how, "up" if on else "down")
        want = (lambda rib: prefixes <= rib.keys()) if on else (lambda rib: not prefixes & rib.keys())
        assert wait_until(lambda: want(rib_ospf(ours)), ANNOUNCE_BOUND if on else WITHDRAW_BOUND, step=0.25), \
            "announced %s, RIB view: %s" % (on, rib_ospf(ours))
        time.sleep(SETTLE)

    def check(when, other_there):
        """Every other owner's route still as it was added while
        `other_there` holds for it; ours in the kernel and marked
        installed exactly where it is announced and no other's route
        at metric 20 holds the prefix."""
        rib = rib_ospf(ours)
        for p, proto, metric, _ in OTHERS:
            there = other_there(metric)
            assert others_route(ours, p, proto, metric) == (theirs[p] if there else None), \
                "%s: the %s route of %s at metric %d, before: %s, now: %s" % (
                    when, proto, p, metric, theirs[p], others_route(ours, p, proto, metric))
            ours_expected = p in rib and not (there and metric == 20)
            assert (our_route(ours, p) is not None) == ours_expected, "%s: our route for %s: %s" % (
                when, p, our_route(ours, p))
            if p in rib:
                assert rib[p] is ours_expected, "%s: the RIB view says %s is installed: %s" % (when, p, rib[p])

    announce(True)
    check("announced", lambda metric: True)
    announce(False)
    check("withdrawn", lambda metric: True)
    announce(True)
    check("announced again", lambda metric: True)

    # The operator deletes the routes at metric 20: ours take their place.
    for p, proto, metric, _ in OTHERS:
        if metric == 20:
            ours.run("ip", "route", "del", p, "via", GW[1], "proto", proto, "metric", str(metric))
    assert wait_until(lambda: all(our_route(ours, p) for p in prefixes), INSTALL_ONE, step=0.1), \
        "ours not installed once the other routes went: %s" % {p: our_route(ours, p) for p in prefixes}
    check("other routes at metric 20 deleted", lambda metric: metric != 20)
    announce(False)
    check("withdrawn again", lambda metric: metric != 20)
    diff = wait_kernel_equals_rib(ours, AGREE_BOUND)
    assert diff is None, diff
