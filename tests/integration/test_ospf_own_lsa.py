"""Our own LSAs against FRR and BIRD where their instances meet copies the
network still holds: a neighbour that comes back while others keep our
flushed Network-LSA, a burst of address changes, a forged copy of our
Router-LSA at the last sequence number, and a restart against a neighbour
that holds our previous Router-LSA.

What the peers hold is read from FRR's `show ip ospf database json`, their
routes from the kernel of their namespace (FRR installs what it computes),
our side from our log and from captures. A bound on how fast something
happens is read from a capture, whose timestamps are the wire's, and
covers our own reaction only: how fast a peer answers, or can be asked,
on a loaded machine is not ours. Five labs, each built for its
test; hello 1 s and dead 4 s, except on the links whose adjacency only
carries what a test watches (the observer's in the first, FRR's in the
second), where a dead interval of 10 s keeps a peer slowed by a busy
machine adjacent; every wait bounded:

- the lone DR: us DR on a LAN with one FRR ("nb", priority 0), and a
  second link to an FRR observer ("obs"). nb leaves (its LAN interface
  goes down), we flush our Network-LSA, obs keeps that MaxAge copy; nb
  comes back 10 s later. Our instance newer than the flushed one must
  leave for obs within 2 s of the end of nb's database exchange with us
  (both read from captures on our interfaces; held for MinLSInterval it
  would take 5 s), obs must take it, and route to the LAN the whole time;
- a burst: 120 addresses, each of a subnet of its own, added at once to
  one of our OSPF interfaces (each another link of our Router-LSA); FRR
  beside us counts the instances of our Router-LSA it receives: at
  most one per MinLSInterval (5 s);
- a forged copy of our Router-LSA at 0x7FFFFFFF, sent to us as if by FRR
  from a namespace beside it on the LAN; the same packet, with FRR's
  router id in place of ours, goes to an FRR in our place on a twin LAN.
  The route to the stub network behind the router (us, or FRR) comes back
  at the observing FRR no later than at the twin's observer, allowing one
  retransmission interval; and our log stays free of stale-LSA and
  could-not-be-reaped lines for the minute after;
- a restart: us and FRR on a line, FRR redistributing 600 statics. We are
  killed and started again at once; FRR still holds our previous
  Router-LSA. The capture shows our LS Requests and what FRR sent: once
  FRR has described an LSA we want and answered our previous request
  whole, our next request leaves within 2 s (an answer left unnoticed
  waits for the retransmission, 5 s). How fast FRR answers is not ours
  to bound;
- one router id twice: two of our routers with the same router id, each
  on a point-to-point tun link to an FRR between them that holds no
  received instance back (MinLSArrival 0). They never see each other
  directly (a packet from our own router id is dropped), but each gets
  the other's instances of "our" Router-LSA through FRR and answers them.
  The captures show how many instances each sends: one per MinLSInterval
  at most, while the duel goes on.
"""

import subprocess
import threading
import time

from lab import Intf, Ospf, lab, neigh_changes, neigh_states, require_peers  # noqa: F401 (fixture)
from nsutil import wait_until
from test_ospf_dd import dds, exchange_end, ls_requests, ls_update_lsas, ls_updates
from test_ospf_flood import MAX_AGE, NETWORK, ROUTER, frr_lsdb

LOG = "info,quarnrtd::ospf::ospf_neigh=debug"
HELLO, DEAD = 1, 4
# The dead interval of a link whose peer's timing is not what a test is
# about.
CALM_DEAD = 10
MIN_LS_INTERVAL = 5  # s
RXMT_INTERVAL = 5  # s
# How long we may take to act on what a peer told us (an adjacency formed,
# a request answered): milliseconds, a fraction of a second on a loaded
# machine; what it catches waits out MinLSInterval or RxmtInterval (5 s).
ANSWER_BOUND = 2.0  # s


def frr_db(lab, r):
    """FRR's database in `r` (`frr_lsdb`), or {} while vtysh does not
    answer in time, as on a busy machine it may not."""
    try:
        return frr_lsdb(lab, r)
    except subprocess.TimeoutExpired:
        return {}


def kernel_has(r, prefix):
    """True when `r`'s kernel routes `prefix` (as FRR installs it)."""
    out = r.run("ip", "-4", "route", "show", prefix, check=False).stdout
    return any(l.startswith(prefix + " ") for l in out.splitlines())


def settled(get, timeout):
    """Waits until `get()` is something and has not changed for
    MinLSInterval plus a second; the last value, or None."""
    seen = []

    def still():
        seen.append((time.monotonic(), get()))
        since = [t for t, v in seen if v != seen[-1][1]]
        return seen[-1][1] and seen[-1][0] - max(since or [seen[0][0]]) > MIN_LS_INTERVAL + 1
    return seen[-1][1] if wait_until(still, timeout, step=0.5) else None


class RouteSampler:
    """Samples `prefix` in `r`'s kernel every 50 ms in a thread: the
    moments (monotonic) it was missing."""

    def __init__(self, r, prefix):
        self.r, self.prefix = r, prefix
        self.missing, self.samples = [], 0
        self._stop = threading.Event()
        self._t = threading.Thread(target=self._run, daemon=True)
        self._t.start()

    def _run(self):
        while not self._stop.is_set():
            t = time.monotonic()
            try:
                if not kernel_has(self.r, self.prefix):
                    self.missing.append(t)
                self.samples += 1
            except subprocess.TimeoutExpired:
                pass  # a sample that tells nothing
            self._stop.wait(0.05)

    def stop(self):
        self._stop.set()
        self._t.join(timeout=10)
        return self.missing


# ---------------------------------------------------------------- the lone DR

RID = {"ours": "10.255.0.1", "nb": "10.255.0.2", "obs": "10.255.0.3"}
LAN_NET, OUR_LAN, NB_LAN, OUR_OBS = "10.0.1.0/24", "10.0.1.1", "10.0.1.2", "10.0.2.1"


def test_returning_neighbour_finds_our_network_lsa_accepted_at_once(lab):
    require_peers("frr", "tcpdump")
    ours, nb, obs = lab.router("ours"), lab.router("nb"), lab.router("obs")
    lab.lan("lan", [(ours, "lan0", OUR_LAN + "/24"), (nb, "lan0", NB_LAN + "/24")])
    lab.line(ours, "obs0", OUR_OBS + "/24", obs, "obs0", "10.0.2.2/24")
    d = lab.daemon(ours, Ospf(RID["ours"], [Intf("lan0", priority=10), Intf("obs0", dead=CALM_DEAD)]),
                   log_filter=LOG)
    lab.frr(nb, ospf=Ospf(RID["nb"], [Intf("lan0", priority=0)]))
    lab.frr(obs, ospf=Ospf(RID["obs"], [Intf("obs0", dead=CALM_DEAD)]))
    key = (NETWORK, OUR_LAN, RID["ours"])

    def full(rid):
        return neigh_states(d.lines()).get(rid) == "Full"

    def obs_net():
        return frr_db(lab, obs).get(key)
    assert wait_until(lambda: full(RID["nb"]) and full(RID["obs"]), CALM_DEAD + 30, step=0.25), \
        neigh_states(d.lines())
    assert wait_until(lambda: (obs_net() or (0, 0, MAX_AGE))[2] < MAX_AGE and kernel_has(obs, LAN_NET), 20,
                      step=0.25), (obs_net(), obs.run("ip", "route").stdout)
    # Settled: our LSAs at obs have not changed for longer than
    # MinLSInterval, so that nb's departure is not held back by it.
    assert settled(lambda: {k: v[:2] for k, v in frr_db(lab, obs).items() if k[2] == RID["ours"]}, 40)
    sampler = RouteSampler(obs, LAN_NET)
    try:
        # nb leaves: we flush our Network-LSA, and obs keeps it at MaxAge.
        left = time.monotonic()
        nb.run("ip", "link", "set", "lan0", "down")
        flushed = wait_until(lambda: (obs_net() or (0, 0, 0))[2] >= MAX_AGE and obs_net(), 3 * DEAD, step=0.1)
        assert flushed, obs_net()
        time.sleep(max(0.0, left + 10 - time.monotonic()))
        assert obs_net() and obs_net()[2] >= MAX_AGE, ("obs let the flushed copy go already", obs_net())

        # nb comes back: the instance of ours that follows, newer than the
        # flushed one, must reach obs at once.
        lan_cap, obs_cap = lab.capture(ours, "lan0", "ip proto 89"), lab.capture(ours, "obs0", "ip proto 89")
        back = time.time()
        nb.run("ip", "link", "set", "lan0", "up")
        assert wait_until(lambda: full(RID["nb"]), 30, step=0.1), neigh_states(d.lines())

        def sent_to_obs():
            return [l for l in ls_update_lsas(obs_cap) if l.src == OUR_OBS and l.ts >= back
                    and (l.hdr.type, l.hdr.id, l.hdr.adv) == key and l.hdr.age < MAX_AGE and l.hdr.seq > flushed[0]]
        assert wait_until(sent_to_obs, 10, step=0.1), ("no newer instance sent to obs", flushed, obs_net())
        # obs takes it (an instance it refused would be answered with the
        # flushed copy, and ours would come again, later).
        seq = sent_to_obs()[0].hdr.seq
        assert wait_until(lambda: (obs_net() or (0, 0, MAX_AGE))[2] < MAX_AGE and obs_net()[0] >= seq, 10,
                          step=0.25), (hex(seq), flushed, obs_net())
        time.sleep(3)
    finally:
        missing = sampler.stop()
    adjacent = exchange_end(lan_cap, NB_LAN, OUR_LAN, back)
    assert adjacent is not None and adjacent != float("inf"), ("nb's exchange with us", adjacent)
    delay = sent_to_obs()[0].ts - adjacent
    print("our new Network-LSA sent to obs %.3f s after nb's exchange with us ended; route to the LAN missing "
          "in %d of %d samples" % (delay, len(missing), sampler.samples))
    assert delay <= ANSWER_BOUND, (delay, flushed, obs_net())
    assert not missing, ("obs lost its route to the LAN for about %.2f s" % (0.05 * len(missing)),
                         [round(m - left, 2) for m in missing[:5]])
    assert d.wait_exit(timeout=0.1) is None, d.log()[-3000:]


# ---------------------------------------------------------------- a burst of addresses

BURST = 120


def test_address_burst_gives_one_router_lsa_per_min_ls_interval(lab):
    require_peers("frr")
    ours, frr = lab.router("ours"), lab.router("frr")
    lab.line(ours, "lan0", "10.0.1.1/24", frr, "lan0", "10.0.1.2/24")
    d = lab.daemon(ours, Ospf(RID["ours"], [Intf("lan0", dead=CALM_DEAD)]), log_filter=LOG)
    lab.frr(frr, ospf=Ospf(RID["nb"], [Intf("lan0", dead=CALM_DEAD)]))
    key = (ROUTER, RID["ours"], RID["ours"])
    assert wait_until(lambda: neigh_states(d.lines()).get(RID["nb"]) == "Full", CALM_DEAD + 30, step=0.25)

    def seq():
        got = frr_db(lab, frr).get(key)
        return got[0] if got else None
    before = settled(seq, 40)
    assert before, frr_db(lab, frr).get(key)

    # Each in a subnet of its own: an OSPF interface, a link of our
    # Router-LSA, each.
    addrs = ["add 10.1.%d.1/24 dev lan0" % n for n in range(BURST)]
    t0 = time.monotonic()
    ours.batch(["address " + a for a in addrs])
    # Every instance FRR holds from now on, with the moment it was first
    # seen; the burst's effect is over once nothing changes for 2 x 5 s.
    seen = {before: t0}
    end, last_change = t0 + 40, t0
    while time.monotonic() < end and time.monotonic() - last_change < 2 * MIN_LS_INTERVAL:
        s = seq()
        if s is not None and s not in seen:
            seen[s] = last_change = time.monotonic()
        time.sleep(0.1)
    after = max(seen)
    elapsed = last_change - t0
    print("Router-LSA at FRR: %d new instance(s) in %.1f s after %d addresses" % (after - before, elapsed, BURST))
    # One instance at once, then at most one each MinLSInterval.
    allowed = 1 + int(elapsed / MIN_LS_INTERVAL)
    assert after - before <= allowed, (hex(before), hex(after), elapsed, sorted(seen.items()))
    assert neigh_states(d.lines()).get(RID["nb"]) == "Full"
    assert d.wait_exit(timeout=0.1) is None, d.log()[-3000:]


# ---------------------------------------------------------------- a forged copy at 0x7FFFFFFF

STUB_NET = "10.9.0.0/24"
FORGER = "10.0.1.9"
SEQ_MAX = 0x7FFFFFFF
FORGED_TIMES, FORGED_EVERY = 3, 2  # the copy is sent this often, this many s apart
STALE_LINES = ("Stale LSA", "could not be reaped")

# Sent from the forger's namespace: an LS Update to `dst` that claims to
# come from `src` (the observing FRR) with router id `sender_rid`, carrying
# a Router-LSA of `adv` (no links) at `seq`, with both checksums right.
_FORGE = r"""
import socket, struct, sys
src, dst, sender_rid, adv, seq = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5], 0)
def inet_sum(b):
    if len(b) % 2:
        b += b"\0"
    s = sum(struct.unpack("!%dH" % (len(b) // 2), b))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF
def fletcher(lsa):
    data = lsa[2:]  # the age is not covered; the checksum sits at 14 of it
    c0 = c1 = 0
    for b in data:
        c0 = (c0 + b) % 255
        c1 = (c1 + c0) % 255
    x = ((len(data) - 15) * c0 - c1) % 255
    x = x or 255
    y = 510 - c0 - x
    y = y - 255 if y > 255 else y
    return bytes([x, y])
body = struct.pack("!BBH", 0, 0, 0)
a = socket.inet_aton(adv)
hdr = struct.pack("!HBB4s4sIHH", 1, 0x02, 1, a, a, seq, 0, 20 + len(body))
lsa = hdr + body
lsa = lsa[:16] + fletcher(lsa) + lsa[18:]
upd = struct.pack("!I", 1) + lsa
ospf = struct.pack("!BBH4s4sHH8s", 2, 4, 24 + len(upd), socket.inet_aton(sender_rid), bytes(4), 0, 0, bytes(8)) + upd
ospf = ospf[:12] + struct.pack("!H", inet_sum(ospf)) + ospf[14:]
ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0xC0, 20 + len(ospf), 0, 0, 1, 89, 0, socket.inet_aton(src),
                 socket.inet_aton(dst)) + ospf
s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
s.sendto(ip, (dst, 0))
"""


class Twin:
    """A LAN of `r1` (us, or FRR in our place) with a stub network behind
    it, an observing FRR, and the forger's namespace."""

    def __init__(self, lab, tag, ours):
        self.lab = lab
        self.r1, self.obs, self.forger = (lab.router(tag + n) for n in ("r1", "obs", "fg"))
        lab.lan(tag + "lan", [(self.r1, "lan0", OUR_LAN + "/24"), (self.obs, "lan0", "10.0.1.2/24"),
                              (self.forger, "lan0", FORGER + "/24")])
        self.r1.run("ip", "link", "add", "s0", "type", "ifb")
        self.r1.run("ip", "addr", "add", "10.9.0.1/24", "dev", "s0")
        self.r1.run("ip", "link", "set", "s0", "up")
        intfs = [Intf("lan0"), Intf("s0")]
        self.d = None
        if ours:
            self.d = lab.daemon(self.r1, Ospf(RID["ours"], intfs), log_filter=LOG)
        else:
            lab.frr(self.r1, ospf=Ospf(RID["ours"], intfs))
        lab.frr(self.obs, ospf=Ospf(RID["nb"], [Intf("lan0")]))

    def ready(self):
        return (self.lab.frr_neighbors(self.obs).get(RID["ours"], "").startswith("Full")
                and kernel_has(self.obs, STUB_NET))

    def forge(self):
        self.forger.run("python3", "-c", _FORGE, "10.0.1.2", OUR_LAN, RID["nb"], RID["ours"], hex(SEQ_MAX))


def test_forged_copy_at_max_sequence_number_costs_no_more_than_with_frr_in_our_place(lab):
    require_peers("frr")
    ours, twin = Twin(lab, "a", True), Twin(lab, "b", False)
    assert wait_until(lambda: ours.ready() and twin.ready(), 40, step=0.5), \
        (lab.frr_neighbors(ours.obs), lab.frr_neighbors(twin.obs), neigh_states(ours.d.lines()))
    samplers = {"ours": RouteSampler(ours.obs, STUB_NET), "frr": RouteSampler(twin.obs, STUB_NET)}
    mark = len(ours.d.lines())
    t0 = time.monotonic()
    try:
        for n in range(FORGED_TIMES):
            time.sleep(max(0.0, t0 + n * FORGED_EVERY - time.monotonic()))
            ours.forge()
            twin.forge()
        t_last = time.monotonic()
        # Both observers route through the router again, for 3 s on end.
        back = wait_until(lambda: all(s.missing and time.monotonic() - s.missing[-1] > 3
                                      for s in samplers.values()), 150, step=0.5)
        # The minute after the last forged copy.
        time.sleep(max(0.0, t_last + 60 - time.monotonic()))
    finally:
        missing = {k: s.stop() for k, s in samplers.items()}
    gap = {k: (m[-1] - t0 if m else 0.0) for k, m in missing.items()}
    print("route to the stub network back at the observer %.1f s after the first forged copy (FRR in our "
          "place: %.1f s)" % (gap["ours"], gap["frr"]))
    assert back, gap
    assert gap["ours"] <= gap["frr"] + RXMT_INTERVAL + 1, gap
    stale = [l for l in ours.d.lines()[mark:] if any(s in l for s in STALE_LINES)]
    assert not stale, stale[:5]
    # Our Router-LSA is back at the observer, and alive.
    got = wait_until(lambda: frr_db(lab, ours.obs).get((ROUTER, RID["ours"], RID["ours"])), 30, step=0.5)
    assert got and got[2] < MAX_AGE, got
    assert ours.d.wait_exit(timeout=0.1) is None, ours.d.log()[-3000:]


# ---------------------------------------------------------------- a restart

STATICS = ["10.%d.%d.0/24" % (100 + n // 256, n % 256) for n in range(600)]


def request_waits(reqs, described, answers):
    """How long each LS Request of ours in `reqs` waited once it could
    leave: from the moment FRR's Database Description packets
    (`described`) had listed one of its keys and FRR's LS Updates
    (`answers`) had answered the request before it whole (each key it
    lists carried since). A request that left while the one before was
    still open (the pipeline runs ahead, or a retransmission after no
    answer) waited on FRR, not on us, and is not timed."""
    first_listed = {}
    for d in described:
        for k in d.lsas:
            first_listed.setdefault(k, d.ts)
    out, prev = [], None
    for r in reqs:
        ready = min((first_listed[k] for k in r.keys if k in first_listed), default=None)
        if prev is not None:
            wanted, answered = set(prev.keys), None
            for l in answers:
                if l.ts >= prev.ts:
                    wanted.discard((l.hdr.type, l.hdr.id, l.hdr.adv))
                    if not wanted:
                        answered = l.ts
                        break
            ready = None if answered is None or answered > r.ts or ready is None else max(ready, answered)
        if ready is not None:
            out.append(r.ts - ready)
        prev = r
    return out


def test_restart_keeps_the_ls_request_pipeline_going(lab):
    require_peers("frr", "tcpdump")
    ours, frr = lab.router("ours"), lab.router("frr")
    lab.line(ours, "lan0", "10.0.1.1/24", frr, "lan0", "10.0.1.2/24")
    conf = Ospf(RID["ours"], [Intf("lan0")])
    d = lab.daemon(ours, conf, log_filter=LOG)
    lab.frr(frr, ospf=Ospf(RID["nb"], [Intf("lan0")], redistribute=["static"], static=STATICS))
    key = (ROUTER, RID["ours"], RID["ours"])

    def loaded(dm):
        return neigh_states(dm.lines()).get(RID["nb"]) == "Full"
    assert wait_until(lambda: loaded(d) and frr_db(lab, frr).get(key), 40, step=0.25), neigh_states(d.lines())
    # Our Router-LSA moved past its first instance at FRR (the adjacency
    # came up after it), so that FRR's copy is newer than a fresh start's.
    held = wait_until(lambda: (lambda v: v if v and v[0] > 0x80000001 else None)(frr_db(lab, frr).get(key)), 20,
                      step=0.25)
    assert held, frr_db(lab, frr).get(key)
    cap = lab.capture(ours, "lan0", "ip proto 89")
    d.stop()
    t_restart = time.time()
    d2 = lab.daemon(ours, conf, log_filter=LOG)
    assert wait_until(lambda: loaded(d2), 40, step=0.1), neigh_states(d2.lines())
    time.sleep(1)
    reqs = [r for r in ls_requests(cap, "10.0.1.1") if r.ts >= t_restart - 1]
    assert reqs, "we sent no LS Request after the restart"
    wanted = sum(len(r.keys) for r in reqs)
    since = t_restart - 1
    waits = request_waits(reqs, [x for x in dds(cap) if x.src == "10.0.1.2" and x.ts >= since],
                          [x for x in ls_update_lsas(cap) if x.src == "10.0.1.2" and x.ts >= since])
    gaps = [b.ts - a.ts for a, b in zip(reqs, reqs[1:])]
    print("after the restart: %d LS Requests, %d entries, longest gap %.3f s, longest wait of a request that "
          "could leave %.3f s (FRR held our Router-LSA at %#x)"
          % (len(reqs), wanted, max(gaps or [0]), max(waits or [0]), held[0]))
    assert wanted >= len(STATICS), (wanted, [len(r.keys) for r in reqs])
    assert max(waits or [0]) <= ANSWER_BOUND, [round(w, 3) for w in waits]
    # And we originated above the instance FRR held.
    assert wait_until(lambda: frr_db(lab, frr).get(key, (0,))[0] > held[0], 30, step=0.25), \
        (held, frr_db(lab, frr).get(key))
    assert d2.wait_exit(timeout=0.1) is None, d2.log()[-3000:]


# ---------------------------------------------------------------- one router id twice

# A line a -(tun)- m1 -(tun)- m2 -(tun)- b: our routers at the ends, FRR
# in between. Addresses: ours, FRR's on each end link.
TWIN_LINKS = {"a": ("10.0.1.1", "10.0.1.2"), "b": ("10.0.3.1", "10.0.3.2")}
DUEL_WINDOW = 20  # s


def instances_sent(cap, src, key, t_from, t_to):
    """The sequence numbers of LSA `key` (type, id, adv) that `src` sent in
    LS Updates within [t_from, t_to] (capture clock), each once."""
    return sorted({lsa.seq for u in ls_updates(cap) if u.src == src and t_from <= u.ts <= t_to
                   for lsa in u.lsas if (lsa.type, lsa.id, lsa.adv) == key})


def test_routers_sharing_a_router_id_answer_each_other_once_per_min_ls_interval(lab):
    require_peers("frr", "tcpdump")
    m1, m2 = lab.router("m1"), lab.router("m2")
    lab.ptp(m1, "tun1", "10.0.2.1/32", m2, "tun1", "10.0.2.2/32")
    routers, caps, daemons = {}, {}, {}
    for name, mid in (("a", m1), ("b", m2)):
        ours_ip, frr_ip = TWIN_LINKS[name]
        r = routers[name] = lab.router(name)
        lab.ptp(r, "tun0", ours_ip + "/32", mid, "tun0", frr_ip + "/32")
        caps[name] = lab.capture(r, "tun0", "ip proto 89")
    # Two FRRs, since FRR floods nothing to a neighbour with the router id
    # of the one it came from. Each takes every instance it gets and
    # floods it on at once.
    for mid, rid in ((m1, RID["nb"]), (m2, RID["obs"])):
        lab.frr(mid, ospf=Ospf(rid, [Intf("tun0", network="ptp"), Intf("tun1", network="ptp")]))
        mid.run("vtysh", "--vty_socket", mid.dir, "-c", "configure terminal", "-c", "router ospf",
                "-c", "timers lsa min-arrival 0")
    for name, r in routers.items():
        daemons[name] = lab.daemon(r, Ospf(RID["ours"], [Intf("tun0")]), log_filter=LOG)
    key = (ROUTER, RID["ours"], RID["ours"])
    peer = {"a": RID["nb"], "b": RID["obs"]}

    def reached_full(name):
        return any(rid == peer[name] and new == "Full" for rid, _, _, new in neigh_changes(daemons[name].lines()))
    assert wait_until(lambda: all(reached_full(n) for n in daemons), 30, step=0.25), \
        {k: neigh_states(d.lines()) for k, d in daemons.items()}
    t0 = time.time() + 2
    time.sleep(2 + DUEL_WINDOW)
    sent = {name: instances_sent(caps[name], TWIN_LINKS[name][0], key, t0, t0 + DUEL_WINDOW) for name in routers}
    print("instances of the shared Router-LSA in %d s: %s"
          % (DUEL_WINDOW, {k: len(v) for k, v in sent.items()}))
    # One at once, then one each MinLSInterval; and the duel goes on, so
    # both keep answering.
    allowed = 1 + DUEL_WINDOW // MIN_LS_INTERVAL + 1
    for name, seqs in sent.items():
        assert 2 <= len(seqs) <= allowed, (name, len(seqs), [hex(s) for s in seqs[:10]])
    for d in daemons.values():
        assert any("Duplicate Router Id" in l for l in d.lines()), d.log()[-3000:]
        assert d.wait_exit(timeout=0.1) is None, d.log()[-3000:]
