#!/usr/bin/python3
"""Scale run of the LSDB's life cycle: N AS-external LSAs from FRR cross
us to BIRD, are held, then withdrawn and reaped everywhere.

The lab is a line FRR -(veth)- us -(veth)- BIRD, all in area 0, Hello 1 s
and dead 4 s by default. FRR redistributes N routes; only once it holds
all N of its own AS-external LSAs, and both peers have elected themselves
DR on their links, do we start, so the figures are ours: how long until
both adjacencies are Full, until BIRD holds all N through us, our peak
memory (VmHWM) and CPU time then; how long our retransmissions go on
while we hold them; and, once FRR withdraws all N at once, how long until
FRR, BIRD and we hold none. What we hold is read from our debug log (the
AS database's "End LSA Reap R/N" lines of quarnrtd::ospf::ospf_inst,
summed); what the peers hold from `show ip ospf json` and
`show ip ospf database max-age` (FRR; FRR keeps its own flushed LSAs
about a minute before it removes them) and `show ospf lsadb` (BIRD).
Drops on each router's OSPF raw sockets (receive buffer full) are
counted from /proc/net/raw; `--capture` adds the OSPF traffic on our two
links per second of each phase (tcpdump itself loses packets at this
rate: it says how many).

FRR's routes come, by default, from the kernel: one `ip -batch` adds N
blackhole routes (proto static) in FRR's namespace while zebra runs, and
ospfd does `redistribute kernel`; the withdrawal is one `ip -batch` of
deletions. `--source staticd` feeds the same routes to staticd through
`vtysh -f` instead (`redistribute static`), ten times slower at 50,000.
`--originate-only` stops once FRR has originated them.

Not a test: it takes minutes, runs by hand as root, prints a table and
always takes the lab down (also on an error or Ctrl-C). Every wait is
bounded. Run it with the system Python (the lab module needs pytest):
    sudo /usr/bin/python3 scripts/bench/ospf_age_scale.py 50000
"""

import argparse
import collections
import os
import re
import signal
import struct
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "integration"))

from lab import Intf, Lab, Ospf, neigh_changes, read_pcap  # noqa: E402
from nsutil import wait_until  # noqa: E402

RID_OURS, RID_FRR, RID_BIRD = "10.255.0.1", "10.255.0.2", "10.255.0.3"
LOG = "info,quarnrtd::ospf::ospf_inst=debug"
MAX_AGE = 3600
TICK = os.sysconf("SC_CLK_TCK")


def prefixes(n):
    """N distinct /24s from 20.0.0.0 up (the namespaces are private)."""
    return ["%d.%d.%d.0/24" % (20 + i // 65536, (i // 256) % 256, i % 256) for i in range(n)]


OSPF_TYPES = {1: "hello", 2: "dd", 3: "req", 4: "upd", 5: "ack"}
# Senders on our two links, by source address.
SENDERS = {"10.0.12.1": "us>frr", "10.0.12.2": "frr", "10.0.13.1": "us>bird", "10.0.13.3": "bird"}


def ospf_packets(path):
    """(wall time, sender, packet type, LSA headers carried, of which at
    MaxAge) of each OSPF packet in a capture; a short or cut packet counts
    what it holds."""
    for p in read_pcap(path):
        if p.proto != 89 or len(p.payload) < 24:
            continue
        kind, body = p.payload[1], p.payload[24:]
        ages = []
        if kind == 4 and len(body) >= 4:
            off = 4
            for _ in range(struct.unpack("!I", body[:4])[0]):
                if off + 20 > len(body):
                    break
                age, length = struct.unpack("!H", body[off:off + 2])[0], struct.unpack("!H", body[off + 18:off + 20])[0]
                ages.append(age & 0x7FFF)
                if length < 20:
                    break
                off += length
        elif kind in (2, 5):
            start = 8 if kind == 2 else 0
            ages = [struct.unpack("!H", body[o:o + 2])[0] & 0x7FFF for o in range(start, len(body) - 19, 20)]
        elif kind == 3:
            ages = [0] * (len(body) // 12)
        yield p.ts, SENDERS.get(p.src, p.src), kind, len(ages), sum(a >= MAX_AGE for a in ages)


def traffic(paths, t_from, t_to, title):
    """Prints, per second from `t_from` to `t_to` (wall clock), the OSPF
    packets each side sent, Hellos apart: type packets/LSAs(/MaxAge)."""
    buckets = collections.defaultdict(lambda: collections.defaultdict(lambda: [0, 0, 0]))
    for path in paths:
        for ts, who, kind, n, maxage in ospf_packets(path):
            if t_from <= ts < t_to and kind != 1:
                b = buckets[int(ts - t_from)][(who, OSPF_TYPES.get(kind, str(kind)))]
                b[0], b[1], b[2] = b[0] + 1, b[1] + n, b[2] + maxage
    print("  %s: per second, sender type packets/LSAs[/at MaxAge], Hellos apart" % title)
    for sec in sorted(buckets):
        cells = ["%s %s %d/%d%s" % (who, kind, c[0], c[1], "/%d" % c[2] if c[2] else "")
                 for (who, kind), c in sorted(buckets[sec].items())]
        print("    %3ds  %s" % (sec, ", ".join(cells)))


class Clock:
    """Seconds since `start`, and the first time each named condition held."""

    def __init__(self):
        self.t0 = time.monotonic()
        self.marks = {}

    def now(self):
        return time.monotonic() - self.t0

    def mark(self, name, cond):
        if cond and name not in self.marks:
            self.marks[name] = self.now()
        return name in self.marks


class OurLog:
    """Reads the daemon's log as it grows and keeps what the run needs:
    neighbour states, the reaped count of the AS database, warnings and
    errors (retransmissions apart: counted)."""

    REAP_END = re.compile(r"OspfInst.*End LSA Reap (\d+)/(\d+) Max Age LSA")
    REAPED = re.compile(r"OspfInst.*Reaped .* from LsDb")
    RETRANS = re.compile(r"Retransmitting LsUpdate, (\d+) LSA")

    def __init__(self, path):
        self.path, self.pos, self.rest = path, 0, b""
        self.states, self.flaps = {}, []
        self.reaped_end = 0  # sum of R over "End LSA Reap R/N" of the AS database
        self.reaped_lines = 0
        self.retrans = 0
        self.retrans_lsas = 0  # LSAs those retransmissions carried, summed
        self.retrans_last = None  # monotonic time the last one was seen
        self.retrans_first = []
        self.warn = []
        self.nlines = 0
        self.timeline = []  # (monotonic time seen, router id, new state)

    def poll(self):
        with open(self.path, "rb") as f:
            f.seek(self.pos)
            data = f.read()
        self.pos += len(data)
        data = self.rest + data
        cut = data.rfind(b"\n") + 1
        self.rest = data[cut:]
        lines = data[:cut].decode("utf-8", errors="replace").splitlines()
        self.nlines += len(lines)
        seen = time.monotonic()
        for rid, _, old, new in neigh_changes(lines):
            self.timeline.append((seen, rid, new))
            if old == "Full":
                self.flaps.append("%s %s -> %s" % (rid, old, new))
            self.states[rid] = new
        for l in lines:
            m = self.REAP_END.search(l)
            if m:
                self.reaped_end += int(m.group(1))
            elif self.REAPED.search(l):
                self.reaped_lines += 1
            elif l.startswith("[WARN") or l.startswith("[ERROR"):
                if "Retransmitting" in l:
                    self.retrans += 1
                    m = self.RETRANS.search(l)
                    self.retrans_lsas += int(m.group(1)) if m else 0
                    self.retrans_last = time.monotonic()
                    if len(self.retrans_first) < 3:
                        self.retrans_first.append(l)
                else:
                    self.warn.append(l)
        return self

    def full(self, rid):
        return self.states.get(rid) == "Full"


class Run:
    def __init__(self, args):
        self.a = args
        self.lab = Lab()
        self.fig = []  # (label, value) rows of the table
        self.d = None
        self.caps = []
        self.phases = []  # (title, wall start, wall end) for the traffic table

    # -- figures
    def put(self, label, value):
        self.fig.append((label, value))
        print("  %-52s %s" % (label, value), flush=True)

    def ours_usage(self):
        """(CPU seconds, VmHWM in MiB) of our process."""
        with open("/proc/%d/status" % self.d.pid, encoding="utf-8") as f:
            hwm = int(re.search(r"VmHWM:\s+(\d+) kB", f.read()).group(1))
        return self.d.cpu_ticks() / TICK, hwm / 1024

    # -- peers' views
    def frr_counts(self):
        """The external LSAs FRR holds (MaxAge ones included), or None."""
        j = self.lab.vtysh(self.f, "show ip ospf json") or {}
        return j.get("lsaExternalCounter")

    def frr_max_age(self):
        """FRR's AS-externals at MaxAge, waiting to be removed."""
        out = self.lab.vtysh(self.f, "show ip ospf database max-age", as_json=False) or ""
        return len(re.findall(r"^Link type: 5$", out, re.M))

    def bird_externals(self):
        """(FRR's external LSAs BIRD holds below MaxAge, all of them)."""
        live = total = 0
        for line in self.lab.birdc(self.b, "show ospf lsadb").splitlines():
            f = line.split()
            if len(f) == 6 and f[0] == "0005" and f[2] == RID_FRR:
                total += 1
                if int(f[4]) < MAX_AGE:
                    live += 1
        return live, total

    def frr_full(self):
        return self.lab.frr_neighbors(self.f).get(RID_OURS, "").startswith("Full")

    def bird_full(self):
        return self.lab.bird_neighbors(self.b).get(RID_OURS, "").startswith("Full")

    # -- steps
    def build(self):
        a = self.a
        lab = self.lab
        self.f, self.us, self.b = lab.router("frr"), lab.router("ours"), lab.router("bird")
        lab.line(self.us, "e1", "10.0.12.1/24", self.f, "e0", "10.0.12.2/24")
        lab.line(self.us, "e2", "10.0.13.1/24", self.b, "e0", "10.0.13.3/24")
        self.intf = lambda n: Intf(n, hello=a.hello, dead=a.dead)
        self.routes = prefixes(a.n)
        print("lab %s, N=%d, source %s, hello %d / dead %d" % (lab.prefix, a.n, a.source, a.hello, a.dead))

    def ip_batch(self, lines):
        """`lines` through one `ip -batch` in FRR's namespace: a request at a
        time, each acknowledged before the next, at a pace zebra's netlink
        socket keeps up with (Netns.batch sends thousands to a send)."""
        path = os.path.join(self.f.dir, "routes.batch")
        with open(path, "w", encoding="utf-8") as out:
            out.writelines(l + "\n" for l in lines)
        self.f.run("ip", "-batch", path, timeout=600)

    def originate(self):
        """FRR originates N AS-externals; returns once it holds them all."""
        a, lab = self.a, self.lab
        if a.source == "kernel":
            lab.frr(self.f, ospf=Ospf(RID_FRR, [self.intf("e0")], redistribute=["kernel"]))
            t0 = time.monotonic()
            # Zebra learns them over netlink as they are added.
            self.ip_batch(["route add blackhole %s proto static" % p for p in self.routes])
        else:
            # staticd runs only with a static route in its file: the first.
            lab.frr(self.f, ospf=Ospf(RID_FRR, [self.intf("e0")], redistribute=["static"],
                                      static=self.routes[:1]))
            t0 = time.monotonic()
            self.frr_vtysh_file(["ip route %s blackhole" % p for p in self.routes[1:]])
        added = time.monotonic() - t0
        got = wait_until(lambda: (self.frr_counts() or 0) >= a.n, a.timeout, step=0.5)
        took = time.monotonic() - t0
        if not got:
            raise RuntimeError("FRR holds %s of %d externals after %.0f s" % (self.frr_counts(), a.n, took))
        self.put("FRR: routes handed over (%s)" % a.source, "%.1f s" % added)
        self.put("FRR: all N AS-externals originated", "%.1f s" % took)

    def frr_vtysh_file(self, lines):
        path = os.path.join(self.f.dir, "batch.conf")
        with open(path, "w", encoding="utf-8") as f:
            f.write("\n".join(lines) + "\n")
        os.chmod(path, 0o644)
        r = self.f.run("vtysh", "--vty_socket", self.f.dir, "-f", path, check=False, timeout=self.a.timeout)
        if r.returncode != 0:
            raise RuntimeError("vtysh -f: %s" % (r.stdout + r.stderr)[-500:])

    def start_bird(self):
        """BIRD, then a wait until both peers, alone on their links, have
        elected themselves DR: we meet settled peers, as a restarted
        router would, not ones still in their own Wait."""
        self.lab.bird(self.b, ospf=Ospf(RID_BIRD, [self.intf("e0")]))
        ok = wait_until(lambda: (self.lab.frr_dr_bdr(self.f, "e0")[0] == RID_FRR
                                 and self.lab.bird_dr_bdr(self.b)[0] == RID_BIRD), 3 * self.a.dead + 10, step=0.25)
        if not ok:
            raise RuntimeError("peers not DR on their links: FRR %s, BIRD %s"
                               % (self.lab.frr_dr_bdr(self.f, "e0"), self.lab.bird_dr_bdr(self.b)))

    def start_ours(self):
        """Starts us; measures Full with both peers and BIRD holding all N."""
        a, lab = self.a, self.lab
        ospf = Ospf(RID_OURS, [self.intf("e1"), self.intf("e2")])
        if a.capture:
            self.caps = [lab.capture(self.us, i, "ip proto 89") for i in ("e1", "e2")]
        wall = time.time()
        self.d = lab.daemon(self.us, ospf, log_filter=a.log)
        self.log = OurLog(self.d.log_path)
        c = Clock()
        bird_n = (0, 0)

        def step():
            nonlocal bird_n
            if self.d.proc.poll() is not None:
                raise RuntimeError("daemon exited %s" % self.d.proc.returncode)
            self.log.poll()
            c.mark("ours: FRR Full", self.log.full(RID_FRR))
            c.mark("ours: BIRD Full", self.log.full(RID_BIRD))
            if "FRR: us Full" not in c.marks:
                c.mark("FRR: us Full", self.frr_full())
            if "BIRD: us Full" not in c.marks:
                c.mark("BIRD: us Full", self.bird_full())
            if "BIRD: us Full" in c.marks:
                bird_n = self.bird_externals()
                c.mark("BIRD holds N", bird_n[0] >= a.n)
            return len(c.marks) == 5
        ok = wait_until(step, a.timeout, step=0.25)
        self.phases.append(("start", wall, time.time()))
        states = ["%s %s@%.1f" % ({RID_FRR: "frr", RID_BIRD: "bird"}.get(rid, rid), new, t - c.t0)
                  for t, rid, new in self.log.timeline]
        print("  our neighbour states (as seen in our log, s): " + ", ".join(states))
        for k in ("ours: FRR Full", "FRR: us Full", "ours: BIRD Full", "BIRD: us Full", "BIRD holds N"):
            self.put("start -> " + k, "%.1f s" % c.marks[k] if k in c.marks else "not in %.0f s" % c.now())
        cpu, hwm = self.ours_usage()
        self.put("ours at BIRD holds N: CPU, VmHWM", "%.2f s, %.1f MiB" % (cpu, hwm))
        if not ok:
            raise RuntimeError("BIRD holds %d of %d (%d with MaxAge) after %.0f s"
                               % (bird_n[0], a.n, bird_n[1], c.now()))

    def hold(self):
        """Holds the N for at least --hold seconds and until our
        retransmissions have been quiet for QUIET seconds: the adjacencies
        stay Full and we idle."""
        QUIET = 12
        cpu0, _ = self.ours_usage()
        r0, l0 = self.log.retrans, self.log.retrans_lsas
        t0 = time.monotonic()

        def quiet():
            self.log.poll()
            last = self.log.retrans_last
            return time.monotonic() - t0 >= self.a.hold and (last is None or time.monotonic() - last >= QUIET)
        ok = wait_until(quiet, self.a.timeout, step=0.5)
        cpu1, hwm = self.ours_usage()
        frr = (self.lab.vtysh(self.f, "show ip ospf neighbor detail json") or {}).get("neighbors", {})
        frr_rxmt = [e.get("linkStateRetransmissionListCounter") for e in frr.get(RID_OURS, [])]
        last = self.log.retrans_last
        if not ok:
            when = "still at %.0f s" % (time.monotonic() - t0)
        else:
            when = "%.1f s" % (last - t0) if last and last > t0 else "none"
        self.put("hold: our last retransmission, after BIRD held N", when)
        self.put("hold %.0f s: our CPU, retransmissions (lines/LSAs)" % (time.monotonic() - t0),
                 "%.2f s, %d/%d" % (cpu1 - cpu0, self.log.retrans - r0, self.log.retrans_lsas - l0))
        self.put("hold: FRR's rxmt list to us, Full FRR/BIRD", "%s, %s/%s"
                 % (frr_rxmt, self.frr_full(), self.bird_full()))

    def withdraw(self):
        """FRR withdraws all N at once; measures until nobody holds them."""
        a = self.a
        cpu0, _ = self.ours_usage()
        c = Clock()
        wall = time.time()
        if a.source == "kernel":
            # One `ip -batch` of deletions, each acknowledged by the kernel
            # before the next is sent: an `ip route flush`, or many
            # deletions to a send, is faster than zebra reads its netlink
            # socket, which then overruns and misses most of the deletions.
            self.ip_batch(["route del blackhole %s proto static" % p for p in self.routes])
        else:
            self.frr_vtysh_file(["no ip route %s blackhole" % p for p in self.routes])
        self.put("withdraw: routes taken away", "%.1f s" % c.now())
        last = {}

        def step():
            if self.d.proc.poll() is not None:
                raise RuntimeError("daemon exited %s" % self.d.proc.returncode)
            self.log.poll()
            c.mark("ours: reaped N", self.log.reaped_end >= a.n)
            if "BIRD holds none" not in c.marks:
                last["bird"] = self.bird_externals()
                c.mark("BIRD: all N at MaxAge", last["bird"][0] == 0)
                c.mark("BIRD holds none", last["bird"][1] == 0)
            if "FRR: all N at MaxAge" not in c.marks:
                last["frr_maxage"] = self.frr_max_age()
                c.mark("FRR: all N at MaxAge", last["frr_maxage"] >= a.n)
            if "FRR holds none" not in c.marks:
                last["frr"] = self.frr_counts()
                c.mark("FRR holds none", last["frr"] == 0)
            return all(k in c.marks for k in ("ours: reaped N", "BIRD holds none", "FRR holds none"))
        ok = wait_until(step, a.timeout, step=0.5)
        self.phases.append(("withdraw", wall, time.time()))
        for k in ("FRR: all N at MaxAge", "BIRD: all N at MaxAge", "ours: reaped N", "BIRD holds none",
                  "FRR holds none"):
            self.put("withdraw -> " + k, "%.1f s" % c.marks[k] if k in c.marks else "not in %.0f s" % c.now())
        cpu1, hwm = self.ours_usage()
        self.put("withdraw: our CPU", "%.2f s" % (cpu1 - cpu0))
        self.put("ours at end: CPU, VmHWM", "%.2f s, %.1f MiB" % (cpu1, hwm))
        self.put("ours: reaped (End LSA Reap sum / Reaped lines)", "%d / %d"
                 % (self.log.reaped_end, self.log.reaped_lines))
        if not ok:
            print("  not done: ours reaped %d, BIRD (live, all) %s, FRR externals %s, FRR MaxAge %s"
                  % (self.log.reaped_end, last.get("bird"), last.get("frr"), last.get("frr_maxage")))

    @staticmethod
    def raw_drops(r):
        """Packets the kernel dropped on the OSPF raw sockets of router `r`
        (receive buffer full): the last column of /proc/net/raw, protocol 89."""
        out = r.run("cat", "/proc/net/raw", check=False).stdout.splitlines()[1:]
        return sum(int(l.split()[-1]) for l in out if len(l.split()) > 2 and l.split()[1].endswith(":0059"))

    def report_log(self):
        if not self.d:
            return
        self.log.poll()
        self.put("OSPF raw socket drops (rcvbuf full): ours, FRR, BIRD",
                 ", ".join("%d" % self.raw_drops(r) for r in (self.us, self.f, self.b)))
        zebra = os.path.join(self.f.dir, "zebra.log")
        lost = [l for l in open(zebra, errors="replace") if re.search(r"overrun|No buffer|ENOBUFS", l)] \
            if os.path.exists(zebra) else []
        if lost:
            print("  zebra's netlink lost messages: %d lines, first: %s" % (len(lost), lost[0].strip()[:200]))
        self.put("ours: log lines, retransmission WARNs", "%d, %d" % (self.log.nlines, self.log.retrans))
        for l in self.log.retrans_first:
            print("    " + l[:300])
        self.put("ours: other WARN/ERROR lines", "%d" % len(self.log.warn))
        for l in self.log.warn[:self.a.show_warn]:
            print("    " + l[:300])
        self.put("ours: adjacency flaps (Full -> other)", "%d %s" % (len(self.log.flaps), self.log.flaps[:4]))
        if self.a.keep_log:
            with open(self.d.log_path, "rb") as src, open(self.a.keep_log, "wb") as dst:
                dst.write(src.read())
        for c in self.caps:
            c.stop()  # tcpdump prints what it lost
            lost = [l for l in open(c.path + ".err", encoding="utf-8", errors="replace") if "dropped" in l]
            print("  capture %s: %s" % (os.path.basename(c.path), "; ".join(l.strip() for l in lost)))
        for title, t0, t1 in self.phases if self.caps else ():
            traffic([c.path for c in self.caps], t0, t1, title)

    def main(self):
        a = self.a
        self.build()
        self.originate()
        if a.originate_only:
            return
        self.start_bird()
        self.start_ours()
        self.hold()
        self.withdraw()


def parse():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("n", nargs="?", type=int, default=50000, help="AS-external LSAs (default 50000)")
    p.add_argument("--source", choices=("kernel", "staticd"), default="kernel",
                   help="how FRR gets its routes (default: kernel routes, redistribute kernel)")
    p.add_argument("--hello", type=int, default=1)
    p.add_argument("--dead", type=int, default=4)
    p.add_argument("--hold", type=int, default=20, help="seconds to hold the N before withdrawing")
    p.add_argument("--timeout", type=float, default=600, help="bound of each wait, seconds")
    p.add_argument("--log", default=LOG, help="our log filter (default %(default)s)")
    p.add_argument("--show-warn", type=int, default=8, help="WARN/ERROR lines to print")
    p.add_argument("--capture", action="store_true",
                   help="capture OSPF on our links and print the traffic per second of each phase")
    p.add_argument("--keep-log", metavar="PATH", help="copy our log to PATH before the teardown")
    p.add_argument("--originate-only", action="store_true", help="stop once FRR has originated the N")
    p.add_argument("--bin", help="the daemon (default: build/release/quarnrtd)")
    return p.parse_args()


def main():
    args = parse()
    if os.geteuid() != 0:
        sys.exit("needs root (network namespaces, tmpfs mounts)")
    if args.bin:
        os.environ["QUARNRTD_BIN"] = os.path.abspath(args.bin)
    # A SIGTERM tears the lab down like Ctrl-C does.
    signal.signal(signal.SIGTERM, lambda *_: (_ for _ in ()).throw(KeyboardInterrupt()))
    run = Run(args)
    status = 0
    try:
        run.main()
    except (Exception, KeyboardInterrupt) as e:
        print("run stopped: %r" % e, flush=True)
        status = 1
    finally:
        try:
            run.report_log()
        finally:
            errors = run.lab.close()
            wait_until(lambda: not run.lab.leftovers(), 10, step=0.2)
            left = run.lab.leftovers()
            print("teardown: %s" % ("clean" if not errors and not left else "errors %s, left %s" % (errors, left)))
    print("\n%-55s %s" % ("figure", "value"))
    for label, value in run.fig:
        print("%-55s %s" % (label, value))
    return status


if __name__ == "__main__":
    sys.exit(main())
