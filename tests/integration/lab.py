"""A small interop lab of network namespaces: routers, links, real peers.

A `Lab` owns everything a test builds with it: router namespaces, LAN
bridges (each in its own namespace), veth lines, true point-to-point tun
links with their userspace forwarder, FRR and BIRD peers started from
generated configurations (an FRR ospfd can be killed and started again
under another), the daemon itself (through nsutil's Daemon, so it
gets its own tmpfs over /etc/quarnrtd and /tmp), and tcpdump captures.
`close` takes them down in the reverse order of their dependencies: first
the processes that speak (daemon, FRR, BIRD), then the captures, then the
forwarders (which drops the carrier of the tun links), then the namespaces
and the work directory. It runs also when the test fails, and `leftovers`
tells what, if anything, survived. Every wait is bounded; every name starts
with the lab's prefix, unique per process and lab, so tests can run in
parallel.
"""

import collections
import dataclasses
import ipaddress
import itertools
import json
import os
import re
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile

import pytest

from nsutil import RUN_TAG, Daemon, Netns, http_view, require_root, wait_until

_seq = itertools.count()
FRR_DIR = "/usr/lib/frr"


def require_peers(*kinds):
    """Skips the test unless the tools `kinds` ("frr", "bird", "tcpdump")
    are installed."""
    for kind in kinds:
        if kind == "frr" and not (os.access(FRR_DIR + "/zebra", os.X_OK) and shutil.which("vtysh")):
            pytest.skip("needs FRR (%s/zebra and vtysh; Debian package frr)" % FRR_DIR)
        if kind == "bird" and not (shutil.which("bird") and shutil.which("birdc")):
            pytest.skip("needs BIRD 2 (bird and birdc; Debian package bird2)")
        if kind == "tcpdump" and not shutil.which("tcpdump"):
            pytest.skip("needs tcpdump")


# ------------------------------------------------------------ configuration

@dataclasses.dataclass
class Intf:
    """One OSPF interface of a router. `network` is None (the interface's
    own kind; FRR is told "broadcast") or "ptp"; `passive` sends no
    Hellos. `retransmit` is set in FRR's and BIRD's configuration (both
    default to 5 s); the daemon's interval is fixed at 5 s."""
    name: str
    area: str = "0.0.0.0"
    cost: int = 10
    hello: int = 1
    dead: int = 4
    retransmit: int = 5
    priority: int = 1
    network: str = None
    passive: bool = False


@dataclasses.dataclass
class Ospf:
    """The OSPF instance of a router: `redistribute` lists "connected"
    and/or "static" ("kernel" too for FRR); `static` routes are "P" (a
    blackhole) or "P via G" (through gateway G); `external` maps a
    redistributed prefix, or "*" for every other one, to its (metric type,
    metric), else each router uses its own default (the daemon's
    configuration knows only "*");
    `ranges` maps an area id to the (prefix, metric) it is summarised
    into towards the other areas (FRR and the daemon only)."""
    router_id: str
    intfs: list
    redistribute: list = dataclasses.field(default_factory=list)
    static: list = dataclasses.field(default_factory=list)
    external: dict = dataclasses.field(default_factory=dict)
    ranges: dict = dataclasses.field(default_factory=dict)


@dataclasses.dataclass
class Bgp:
    """A BGP speaker: `neighbors` maps a peer address to its AS. `passive`
    waits for the peer to dial; `bare` is for a peer that sends no
    capabilities and runs no timers."""
    asn: int
    router_id: str
    neighbors: dict
    networks: list = dataclasses.field(default_factory=list)
    passive: bool = False
    bare: bool = False


def frr_ospfd_conf(name, o):
    lines = ["hostname " + name, "!"]
    for i in o.intfs:
        lines += ["interface " + i.name, " ip ospf area " + i.area, " ip ospf cost %d" % i.cost,
                  " ip ospf hello-interval %d" % i.hello, " ip ospf dead-interval %d" % i.dead,
                  " ip ospf retransmit-interval %d" % i.retransmit,
                  " ip ospf priority %d" % i.priority]
        # The type is always set: left to ospfd, a loaded start-up can
        # leave a broadcast interface at type "Null" (`show ip ospf
        # interface`), Full with its neighbours yet missing from its own
        # Router-LSA, so that no router has a route through it.
        lines.append(" ip ospf network " + ("point-to-point" if i.network == "ptp" else "broadcast"))
        if i.passive:
            lines.append(" ip ospf passive")
        lines.append("!")
    # The external metrics through a route-map: a prefix-list per prefix,
    # "*" as the last entry; without "*" the rest passes unchanged.
    ext = sorted(o.external.items(), key=lambda e: e[0] == "*")
    lines += ["ip prefix-list ext%d seq 5 permit %s" % (n, p) for n, (p, _) in enumerate(ext) if p != "*"]
    for n, (p, (mtype, metric)) in enumerate(ext):
        lines += ["route-map ext permit %d" % (n + 1)] + \
                 ([" match ip address prefix-list ext%d" % n] if p != "*" else []) + \
                 [" set metric-type type-%d" % mtype, " set metric %d" % metric, "!"]
    if ext and "*" not in o.external:
        lines += ["route-map ext permit 1000", "!"]
    lines += ["router ospf", " ospf router-id " + o.router_id,
              " timers throttle spf 0 50 500", " timers throttle lsa all 0", " log-adjacency-changes detail"]
    lines += [" redistribute " + r + (" route-map ext" if ext else "") for r in o.redistribute]
    lines += [" area %s range %s cost %d" % (a, p, m) for a, (p, m) in o.ranges.items()]
    lines.append("!")
    return "\n".join(lines) + "\n"


def _static(route):
    """(prefix, gateway or None) of a static route "P" or "P via G"."""
    f = route.split()
    return f[0], (f[2] if len(f) == 3 and f[1] == "via" else None)


def frr_staticd_conf(name, static):
    return "\n".join(["hostname " + name] + ["ip route %s %s" % (p, gw or "blackhole")
                                             for p, gw in map(_static, static)] + ["!"]) + "\n"


def frr_bgpd_conf(name, b):
    lines = ["hostname " + name, "!", "router bgp %d" % b.asn, " bgp router-id " + b.router_id,
             " no bgp ebgp-requires-policy", " no bgp network import-check"]
    for addr, asn in b.neighbors.items():
        lines.append(" neighbor %s remote-as %d" % (addr, asn))
        if b.bare:
            lines += [" neighbor %s dont-capability-negotiate" % addr, " neighbor %s timers 0 0" % addr]
        if b.passive:
            lines.append(" neighbor %s passive" % addr)
    lines.append(" address-family ipv4 unicast")
    lines += ["  network " + n for n in b.networks]
    lines += [" exit-address-family", "!"]
    return "\n".join(lines) + "\n"


def bird_conf(name, work, ospf=None, bgp=None):
    """BIRD 2 configuration. Only routes with a gateway go to the kernel,
    else BIRD would install copies of its connected networks."""
    out = ['router id %s;' % (ospf or bgp).router_id, 'log "%s/bird.log" all;' % work,
           'protocol device { scan time 1; }',
           'protocol kernel { ipv4 { export where gw.is_v4; }; }']
    # OSPF's static routes and BGP's networks are two static protocols, so
    # that each is exported only by its own protocol.
    for proto, routes in (("st", ospf.static if ospf else []), ("bst", bgp.networks if bgp else [])):
        if routes:
            out.append('protocol static %s { ipv4; %s }' % (proto, " ".join(
                "route %s %s;" % (p, "via " + gw if gw else "blackhole") for p, gw in map(_static, routes))))
    if ospf:
        sources = {"static": 'proto = "st"', "connected": "source = RTS_DEVICE"}
        if "connected" in ospf.redistribute:
            out.append('protocol direct { ipv4; interface "*"; }')
        cond = " || ".join(sources[r] for r in ospf.redistribute)
        export = ("where " + cond) if cond else "none"
        if cond and ospf.external:
            # BIRD makes an E1 route of one with ospf_metric1, else E2.
            sets = ["if %s then { %s = %d; accept; }" % ("true" if p == "*" else "net = " + p,
                                                         "ospf_metric%d" % t, m)
                    for p, (t, m) in sorted(ospf.external.items(), key=lambda e: e[0] == "*")]
            export = "filter { if !(%s) then reject; %s accept; }" % (cond, " ".join(sets))
        areas = collections.defaultdict(list)
        for i in ospf.intfs:
            opts = "cost %d; hello %d; dead %d; wait %d; retransmit %d; priority %d;" % (
                i.cost, i.hello, i.dead, i.dead, i.retransmit, i.priority)
            if i.network == "ptp":
                opts += " type ptp;"
            if i.passive:
                opts += " stub yes;"
            areas[i.area].append('    interface "%s" { %s };' % (i.name, opts))
        out.append("protocol ospf v2 o {\n  tick 1;\n  ipv4 { import all; export %s; };" % export)
        for a, lines in areas.items():
            out.append("  area %s {\n%s\n  };" % (a, "\n".join(lines)))
        out.append("}")
    if bgp:
        for n, (addr, asn) in enumerate(bgp.neighbors.items()):
            extra = " capabilities off; hold time 0;" if bgp.bare else ""
            extra += " passive on;" if bgp.passive else ""
            out.append('protocol bgp b%d { local as %d; neighbor %s as %d;%s\n'
                       '  ipv4 { import all; export where proto = "bst"; }; }' % (n, bgp.asn, addr, asn, extra))
    return "\n".join(out) + "\n"


def quarnrtd_ospf_toml(o):
    """The daemon's ospfv2.toml for `o` (network type and passive are the
    interface's own business there)."""
    lines = ['[ospf_v2]', 'router_id = "%s"' % o.router_id]
    origins = {"connected": "kernel-connected", "static": "kernel-static"}
    mtype, metric = o.external.get("*", (2, 20))
    for r in o.redistribute:
        lines += ["", "[[ospf_v2.redistribute]]", 'origin = "%s"' % origins[r], "metric = %d" % metric,
                  "metric_type = %d" % mtype]
    areas = collections.OrderedDict()
    for i in o.intfs:
        areas.setdefault(i.area, []).append(i)
    if not areas:
        areas["0.0.0.0"] = []  # the daemon wants at least one area
    for a, intfs in areas.items():
        lines += ["", "[[ospf_v2.area]]", 'area_id = "%s"' % a]
        if a in o.ranges:
            lines.append('summary = { range = "%s", metric = %d }' % o.ranges[a])
        if not intfs:
            lines.append("intf = []")
        for i in intfs:
            lines += ["[[ospf_v2.area.intf]]", 'name = "%s"' % i.name, "cost = %d" % i.cost,
                      "priority = %d" % i.priority, "hello_interval = %d" % i.hello,
                      "dead_interval = %d" % i.dead]
    return "\n".join(lines) + "\n"


# ------------------------------------------------------------------ processes

def _proc_state(pid):
    """(command name, state letter) of `pid`, or None when it is gone."""
    try:
        with open("/proc/%d/stat" % pid, encoding="utf-8", errors="replace") as f:
            stat = f.read()
    except OSError:
        return None
    return stat[stat.index("(") + 1:stat.rindex(")")], stat[stat.rindex(")") + 2]


def alive(pid):
    """True while `pid` runs; a zombie (reparented and not yet reaped) is
    dead for this purpose."""
    st = _proc_state(pid)
    return st is not None and st[1] != "Z"


def _stop_pid(pid, timeout=5.0):
    if not alive(pid):
        return
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    if not wait_until(lambda: not alive(pid), timeout, step=0.05):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            return
        wait_until(lambda: not alive(pid), timeout, step=0.05)


# Where FRR's daemons make a directory each ("ospfd.PID").
FRR_VAR_TMP = "/var/tmp/frr"


class PidFileDaemon:
    """A peer daemon that forks into the background and writes a pid file;
    it is stopped by that pid, once its command name is checked."""

    def __init__(self, pidfile, comm):
        self.pidfile, self.comm = pidfile, comm
        self.pid = None
        # The pid of the process we started, before it forked into the
        # background: FRR names its directory in FRR_VAR_TMP after it.
        self.started = None

    def wait_started(self, timeout=10.0):
        def read():
            try:
                with open(self.pidfile, encoding="utf-8") as f:
                    pid = int(f.read().strip())
            except (OSError, ValueError):
                return None
            st = _proc_state(pid)
            return pid if st and st[0] == self.comm[:15] and st[1] != "Z" else None
        self.pid = wait_until(read, timeout)
        if not self.pid:
            raise AssertionError("%s did not start (no live pid in %s)" % (self.comm, self.pidfile))
        return self.pid

    def stop(self):
        if self.pid and (_proc_state(self.pid) or ("",))[0] == self.comm[:15]:
            _stop_pid(self.pid)
        self.forget_dir()

    def forget_dir(self):
        """Removes the directory an FRR daemon keeps in FRR_VAR_TMP, named
        after its pid before it forked; it removes it itself only when it
        ends on SIGTERM."""
        for pid in {self.started, self.pid} - {None}:
            shutil.rmtree("%s/%s.%d" % (FRR_VAR_TMP, self.comm, pid), ignore_errors=True)


# Copies packets between two tun devices in two namespaces. Run as its own
# process: setns changes the namespace of the calling thread, and a child
# that dies with its parent (PR_SET_PDEATHSIG) cannot outlive a crashed test.
# A line "drop A|B T1,T2" on its standard input makes it drop, from then on,
# the OSPF packets of those types that side A or B sends ("drop A" alone:
# none); it answers "ok" once the rule holds.
_FORWARDER = r"""
import ctypes, fcntl, os, select, signal, struct, sys
libc = ctypes.CDLL(None, use_errno=True)
libc.prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG
CLONE_NEWNET, TUNSETIFF, IFF_TUN, IFF_NO_PI = 0x40000000, 0x400454ca, 0x0001, 0x1000
def open_tun(ns, dev):
    nsfd = os.open("/run/netns/" + ns, os.O_RDONLY)
    if libc.setns(nsfd, CLONE_NEWNET) != 0:
        raise OSError(ctypes.get_errno(), "setns " + ns)
    os.close(nsfd)
    fd = os.open("/dev/net/tun", os.O_RDWR)
    fcntl.ioctl(fd, TUNSETIFF, struct.pack("16sH", dev.encode(), IFF_TUN | IFF_NO_PI))
    return fd
a = open_tun(sys.argv[1], sys.argv[2])
b = open_tun(sys.argv[3], sys.argv[4])
other = {a: b, b: a}
drops = {a: set(), b: set()}
ctl = [sys.stdin.fileno()]
def ospf_type(p):
    if len(p) < 20 or p[0] >> 4 != 4 or p[9] != 89:
        return None
    ihl = (p[0] & 15) * 4
    return p[ihl + 1] if len(p) > ihl + 1 else None
print("ready", flush=True)
while True:
    for fd in select.select([a, b] + ctl, [], [])[0]:
        if fd not in other:
            line = sys.stdin.readline()
            if not line:
                ctl = []  # nobody to listen to any more
                continue
            f = line.split()
            drops[a if f[1] == "A" else b] = {int(t) for t in f[2].split(",")} if len(f) > 2 else set()
            print("ok", flush=True)
            continue
        try:
            data = os.read(fd, 65536)
        except OSError:
            sys.exit(0)  # the device is gone: so is the link
        if drops[fd] and ospf_type(data) in drops[fd]:
            continue
        try:
            os.write(other[fd], data)
        except OSError:
            pass  # refused by the other side: dropped, as a wire would
"""


class TunLink:
    """A true point-to-point link: a tun device in each namespace, joined by
    the forwarder process. `drop_ospf` makes it lose some OSPF packets of
    one side; `stop` drops the carrier on both ends."""

    def __init__(self, ns_a, dev_a, ns_b, dev_b, log_path):
        self.ns = (ns_a, ns_b)
        self._log = open(log_path, "wb")
        self.proc = subprocess.Popen([sys.executable, "-c", _FORWARDER, ns_a, dev_a, ns_b, dev_b],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self._log)
        ready, _, _ = select.select([self.proc.stdout], [], [], 10)
        if not ready or self.proc.stdout.readline().strip() != b"ready":
            self.stop()
            raise AssertionError("tun forwarder did not start: " + open(log_path).read()[-1000:])

    def drop_ospf(self, sender, types=()):
        """From now on the OSPF packets of `types` (packet type numbers)
        that router `sender` sends on this link are lost; an empty `types`
        lets them all through again. Returns once the forwarder holds it."""
        side = "AB"[self.ns.index(sender.name)]
        cmd = "drop %s %s\n" % (side, ",".join(str(t) for t in types))
        self.proc.stdin.write(cmd.encode())
        self.proc.stdin.flush()
        ready, _, _ = select.select([self.proc.stdout], [], [], 5)
        if not ready or self.proc.stdout.readline().strip() != b"ok":
            raise AssertionError("tun forwarder did not take: " + cmd)

    def stop(self):
        if self.proc.stdin and not self.proc.stdin.closed:
            self.proc.stdin.close()
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=5)
        self.proc.stdout.close()
        self._log.close()


# ------------------------------------------------------------------ captures

# `ts` is the capture time in seconds (the pcap record's clock).
Ipv4Packet = collections.namedtuple("Ipv4Packet", "src dst proto payload ts")

# pcap link types: header length before the IPv4 packet, and where its
# protocol field sits (None: raw IP, nothing to check).
_LINK = {1: (14, 12), 113: (16, 14), 276: (20, 0), 101: (0, None), 12: (0, None), 0: (4, None)}


def read_pcap(path):
    """Yields the IPv4 packets of a pcap file (any link type tcpdump writes
    for Ethernet, tun or `-i any`). A truncated or foreign record ends or
    skips quietly: the file is still being written, or was cut short."""
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 24:
        return
    magic = data[:4]
    if magic in (b"\xd4\xc3\xb2\xa1", b"\x4d\x3c\xb2\xa1"):
        e = "<"
    elif magic in (b"\xa1\xb2\xc3\xd4", b"\xa1\xb2\x3c\x4d"):
        e = ">"
    else:
        raise ValueError("%s: not a pcap file" % path)
    # The second magic of each pair stamps records in nanoseconds.
    frac = 1e-9 if magic in (b"\x4d\x3c\xb2\xa1", b"\xa1\xb2\x3c\x4d") else 1e-6
    linktype = struct.unpack(e + "I", data[20:24])[0] & 0x0FFFFFFF
    if linktype not in _LINK:
        raise ValueError("%s: link type %d not handled" % (path, linktype))
    hlen, proto_at = _LINK[linktype]
    off = 24
    while off + 16 <= len(data):
        sec, sub, incl = struct.unpack(e + "III", data[off:off + 12])
        frame = data[off + 16:off + 16 + incl]
        off += 16 + incl
        if len(frame) < incl:
            return
        if linktype == 276 and len(frame) >= 2:
            ethertype = frame[0:2]
        elif proto_at is not None and len(frame) >= proto_at + 2:
            ethertype = frame[proto_at:proto_at + 2]
        else:
            ethertype = b"\x08\x00"
        if ethertype != b"\x08\x00":
            continue
        ip = frame[hlen:]
        if len(ip) < 20 or ip[0] >> 4 != 4:
            continue
        ihl = (ip[0] & 15) * 4
        total = struct.unpack("!H", ip[2:4])[0]
        if ihl < 20 or total < ihl or total > len(ip):
            continue
        yield Ipv4Packet(str(ipaddress.IPv4Address(ip[12:16])), str(ipaddress.IPv4Address(ip[16:20])),
                         ip[9], ip[ihl:total], sec + sub * frac)


# A capture filter for the OSPF Hellos of one sender (an IPv4 header
# without options): under a burst of other OSPF packets the capture then
# keeps up and loses none of them.
HELLOS_FROM = "ip proto 89 and src host %s and ip[21] = 1"


def longest_hello_gap(packets, src, t_from, t_to):
    """The longest time (s) between two OSPF Hellos that `src` sent within
    [t_from, t_to] (capture clock, wall seconds), the window's edges
    counting as Hellos; None when it sent none in it."""
    ts = [p.ts for p in packets if p.src == src and p.proto == 89 and p.payload[1:2] == b"\x01"
          and t_from <= p.ts <= t_to]
    if not ts:
        return None
    edges = [t_from] + ts + [t_to]
    return max(b - a for a, b in zip(edges, edges[1:]))


def distinct_prefixes(n, first_octet=20, length=26):
    """`n` distinct prefixes of `length` (at most 30) from first_octet.0.0.0 up."""
    step = 1 << (32 - length)
    base = first_octet << 24
    return [str(ipaddress.IPv4Network((base + i * step, length))) for i in range(n)]


class Capture:
    """tcpdump on one interface of a namespace, writing `path`. Its kernel
    buffer is 32 MiB, a ring of frames each as large as the longest packet
    kept: with whole packets of up to 64 KiB that is 512 frames, which a
    burst of LS Updates overran while tcpdump waited for the CPU on a busy
    two-core machine, and the capture then read as LSAs never sent. So a
    capture keeps at most 9216 bytes of a packet (no lab link's MTU is
    larger, and the kernel fragments an OSPF packet above the MTU): some
    3,500 frames. TCP leaves the stack in segments of up to 64 KiB on a
    veth (segmentation offload), so a capture that may see TCP (no filter,
    or one that names it) keeps whole packets. A capture that lost packets says so when it is read after
    `stop`."""

    SNAPLEN = 9216

    def __init__(self, ns, intf, path, bpf=""):
        self.path = path
        self.dropped = None
        self._err = open(path + ".err", "wb")
        snap = ["-s", str(self.SNAPLEN)] if bpf and "tcp" not in bpf else []
        self.proc = subprocess.Popen(["ip", "netns", "exec", ns, "tcpdump", "-Z", "root", "-U", "--immediate-mode",
                                      "-B", "32768", *snap, "-n", "-i", intf, "-w", path] + (bpf.split() if bpf else []),
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=self._err)
        # tcpdump says "listening on" once the capture runs.
        if not wait_until(lambda: b"listening on" in open(path + ".err", "rb").read() or self.proc.poll() is not None,
                          10) or self.proc.poll() is not None:
            self.stop()
            raise AssertionError("tcpdump did not start: " + open(path + ".err").read()[-1000:])

    def packets(self):
        assert not self.dropped, "the capture %s lost %d packets" % (self.path, self.dropped)
        return list(read_pcap(self.path))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=5)
        if not self._err.closed:
            self._err.close()
            # tcpdump's last words: "N packets dropped by kernel".
            m = re.search(rb"(\d+) packets? dropped by kernel", open(self.path + ".err", "rb").read())
            self.dropped = int(m.group(1)) if m else None


# ------------------------------------------------------------------ the lab

class Router(Netns):
    """A router namespace (ip_forward on, rp_filter off, IPv6 off, lo up)
    with its own work directory for peer files."""

    def __init__(self, lab, name):
        super().__init__(lab.prefix + name)
        self.short = name
        self.dir = os.path.join(lab.work, name)
        try:
            os.mkdir(self.dir)
            os.chmod(self.dir, 0o755)
        except OSError:
            self.close()
            raise


class Lab:
    def __init__(self):
        self.prefix = "qlab%s-%d-%d-" % (RUN_TAG, os.getpid(), next(_seq))
        self.work = tempfile.mkdtemp(prefix=self.prefix, dir="/var/tmp")
        os.chmod(self.work, 0o755)  # FRR runs as user frr below it
        self.namespaces = []
        self.links = []
        self.captures = []
        self.peers = []
        self.daemons = []
        self.pids = []

    # -- topology
    def router(self, name):
        r = Router(self, name)
        self.namespaces.append(r)
        return r

    def lan(self, name, members):
        """A bridge `name` in its own namespace; `members` is a list of
        (router, ifname, "a.b.c.d/len"), each joined by a veth."""
        sw = Netns(self.prefix + name)
        self.namespaces.append(sw)
        sw.run("sysctl", "-q", "-w", "net.bridge.bridge-nf-call-iptables=0", check=False)
        sw.run("ip", "link", "add", "br0", "type", "bridge", "mcast_snooping", "0", "stp_state", "0",
               "forward_delay", "0")
        sw.run("ip", "link", "set", "br0", "up")
        for n, (r, ifname, addr) in enumerate(members):
            port = "p%d" % n
            subprocess.run(["ip", "link", "add", ifname, "netns", r.name, "type", "veth", "peer", "name", port,
                            "netns", sw.name], check=True, timeout=10, capture_output=True)
            sw.run("ip", "link", "set", port, "master", "br0")
            sw.run("ip", "link", "set", port, "up")
            r.run("ip", "addr", "add", addr, "dev", ifname)
            r.run("ip", "link", "set", ifname, "up")
        return sw

    def line(self, a, if_a, addr_a, b, if_b, addr_b):
        """A veth between routers `a` and `b` (a broadcast interface)."""
        subprocess.run(["ip", "link", "add", if_a, "netns", a.name, "type", "veth", "peer", "name", if_b,
                        "netns", b.name], check=True, timeout=10, capture_output=True)
        for r, ifname, addr in ((a, if_a, addr_a), (b, if_b, addr_b)):
            r.run("ip", "addr", "add", addr, "dev", ifname)
            r.run("ip", "link", "set", ifname, "up")

    def ptp(self, a, if_a, addr_a, b, if_b, addr_b):
        """A true point-to-point link: tun `if_a` with address `addr_a` and
        peer `addr_b` in `a`, the mirror in `b`. Returns the link; its
        `stop` drops the carrier on both ends."""
        for r, ifname, mine, peer in ((a, if_a, addr_a, addr_b), (b, if_b, addr_b, addr_a)):
            r.run("ip", "tuntap", "add", "mode", "tun", "dev", ifname)
            r.run("ip", "addr", "add", mine, "peer", peer, "dev", ifname)
            r.run("ip", "link", "set", ifname, "up")
        link = TunLink(a.name, if_a, b.name, if_b, os.path.join(self.work, "fwd-%s-%s.log" % (if_a, if_b)))
        self.links.append(link)
        self.pids.append(link.proc.pid)
        return link

    # -- peers
    def _spawn(self, r, *cmd):
        """Starts a daemon that forks into the background; its stdio goes
        nowhere, so a child that keeps it open cannot hold the test. The
        pid it started under (ip netns exec execs it in place)."""
        p = subprocess.Popen(["ip", "netns", "exec", r.name, *cmd],
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            rc = p.wait(timeout=20)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
            raise
        if rc != 0:
            raise subprocess.CalledProcessError(rc, cmd)
        return p.pid

    def frr(self, r, ospf=None, bgp=None):
        """zebra, then staticd (for static routes), ospfd and/or bgpd, as
        user frr in `r`'s directory."""
        require_peers("frr")
        d = r.dir
        files = {"zebra.conf": "hostname %s\n!\n" % r.short}
        static = list(ospf.static if ospf else []) + list(bgp.networks if bgp else [])
        if static:
            files["staticd.conf"] = frr_staticd_conf(r.short, static)
        if ospf:
            files["ospfd.conf"] = frr_ospfd_conf(r.short, ospf)
        if bgp:
            files["bgpd.conf"] = frr_bgpd_conf(r.short, bgp)
        for name, text in files.items():
            with open(os.path.join(d, name), "w", encoding="utf-8") as f:
                f.write(text)
        for name in os.listdir(d):
            shutil.chown(os.path.join(d, name), "frr", "frr")
        shutil.chown(d, "frr", "frr")
        for daemon in ["zebra"] + [n[:-5] for n in ("staticd.conf", "ospfd.conf", "bgpd.conf") if n in files]:
            peer = PidFileDaemon("%s/%s.pid" % (d, daemon), daemon)
            self.peers.append(peer)
            self._frr_start(r, peer, daemon)
            if daemon == "zebra" and not wait_until(lambda: os.path.exists(d + "/zserv.api"), 10):
                raise AssertionError("zebra in %s made no zserv.api" % r.name)

    def _frr_start(self, r, peer, daemon):
        d = r.dir
        peer.started = self._spawn(r, "%s/%s" % (FRR_DIR, daemon), "-d", "-f", "%s/%s.conf" % (d, daemon), "-i", peer.pidfile,
                    "--log", "file:%s/%s.log" % (d, daemon), "-z", d + "/zserv.api", "--vty_socket", d, "-P", "0")
        self.pids.append(peer.wait_started())

    def frr_restart(self, r, ospf):
        """Kills FRR's ospfd in `r` with SIGKILL, so that it says no
        goodbye (its LSAs stay in its neighbours' databases, left to age),
        and starts it again with the configuration `ospf`."""
        peer = next(p for p in self.peers if p.pidfile == "%s/ospfd.pid" % r.dir)
        os.kill(peer.pid, signal.SIGKILL)
        if not wait_until(lambda: not alive(peer.pid), 5, step=0.05):
            raise AssertionError("ospfd in %s outlived SIGKILL" % r.name)
        peer.forget_dir()
        conf = os.path.join(r.dir, "ospfd.conf")
        with open(conf, "w", encoding="utf-8") as f:
            f.write(frr_ospfd_conf(r.short, ospf))
        shutil.chown(conf, "frr", "frr")
        self._frr_start(r, peer, "ospfd")

    def bird(self, r, ospf=None, bgp=None):
        require_peers("bird")
        conf = os.path.join(r.dir, "bird.conf")
        with open(conf, "w", encoding="utf-8") as f:
            f.write(bird_conf(r.short, r.dir, ospf, bgp))
        peer = PidFileDaemon(r.dir + "/bird.pid", "bird")
        self.peers.append(peer)
        self._spawn(r, "bird", "-c", conf, "-s", r.dir + "/bird.ctl", "-P", peer.pidfile)
        self.pids.append(peer.wait_started())

    def daemon(self, r, ospf=None, bgp_toml=None, files=None, log_filter="info", env=None):
        """The daemon in `r` with ospfv2.toml generated from `ospf` (a file
        without OSPF when None), `bgp_toml` as bgpv4.toml, plus `files`;
        `env` adds to its environment (LD_PRELOAD, say)."""
        files = dict(files or {})
        files.setdefault("ospfv2.toml", quarnrtd_ospf_toml(ospf) if ospf else "")
        if bgp_toml is not None:
            files.setdefault("bgpv4.toml", bgp_toml)
        d = Daemon(r, files, log_filter=log_filter, extra_env=env)
        self.daemons.append(d)
        self.pids.append(d.pid)
        return d

    # -- queries
    def vtysh(self, r, cmd, as_json=True):
        """FRR's answer to `cmd` in `r` (parsed when `as_json`); an empty
        answer (None) when it does not come within 10 s, as may happen on
        a busy host: the callers poll."""
        try:
            out = r.run("vtysh", "--vty_socket", r.dir, "-c", cmd, check=False, timeout=10).stdout
        except subprocess.TimeoutExpired:
            out = ""
        if not as_json:
            return out
        try:
            return json.loads(out)
        except ValueError:
            return None

    def frr_neighbors(self, r):
        """{neighbour router id: state} from FRR ("Full/DR", "2-Way/DROther", ...)."""
        return self.frr_neighbors_of(self.vtysh(r, "show ip ospf neighbor json", as_json=False))

    @staticmethod
    def frr_neighbors_of(text):
        """{neighbour router id: state} from the text of FRR's `show ip ospf
        neighbor json`; empty when it is not JSON."""
        try:
            j = json.loads(text)
        except ValueError:
            return {}
        nbrs = (j or {}).get("neighbors", j or {})
        out = {}
        for rid, v in nbrs.items():
            for n in (v if isinstance(v, list) else [v]):
                if isinstance(n, dict) and "nbrState" in n:
                    out[rid] = n["nbrState"]
        return out

    @staticmethod
    def frr_log(r, daemon="ospfd"):
        """The text of FRR's `daemon` log in `r`."""
        with open(os.path.join(r.dir, daemon + ".log"), encoding="utf-8", errors="replace") as f:
            return f.read()

    def frr_ospf_database(self, r):
        return self.vtysh(r, "show ip ospf database json")

    def frr_routes(self, r):
        """{prefix: [route entries]} from `show ip route json`."""
        return self.vtysh(r, "show ip route json") or {}

    def birdc(self, r, cmd):
        """BIRD's answer to `cmd` in `r`; empty when it does not come within
        10 s (see vtysh)."""
        try:
            return r.run("birdc", "-s", r.dir + "/bird.ctl", *cmd.split(), check=False, timeout=10).stdout
        except subprocess.TimeoutExpired:
            return ""

    def bird_neighbors(self, r):
        """{neighbour router id: state} from `show ospf neighbors`."""
        out = {}
        for line in self.birdc(r, "show ospf neighbors").splitlines():
            f = line.split()
            if len(f) >= 6 and re.fullmatch(r"\d+\.\d+\.\d+\.\d+", f[0]):
                out[f[0]] = f[2]
        return out

    def bird_state(self, r):
        return self.birdc(r, "show ospf state")

    def frr_dr_bdr(self, r, intf):
        """(DR, BDR) router ids on FRR's OSPF interface `intf`, "0.0.0.0"
        for none (FRR leaves the keys out then)."""
        j = (self.vtysh(r, "show ip ospf interface json") or {}).get("interfaces", {}).get(intf, {})
        return j.get("drId", "0.0.0.0"), j.get("bdrId", "0.0.0.0")

    def bird_interface(self, r):
        """The "Key: value" lines of BIRD's `show ospf interface` as a dict
        ("State", "Designated router (ID)", ...); for a router with one
        OSPF interface."""
        out = {}
        for line in self.birdc(r, "show ospf interface").splitlines():
            key, sep, value = line.strip().partition(": ")
            if sep:
                out[key] = value.strip()
        return out

    def bird_dr_bdr(self, r):
        i = self.bird_interface(r)
        return i.get("Designated router (ID)"), i.get("Backup designated router (ID)")

    def frr_bgp_peers(self, r):
        """{peer address: state} from FRR ("Established", "Active", ...)."""
        j = self.vtysh(r, "show bgp summary json") or {}
        peers = j.get("ipv4Unicast", {}).get("peers", {})
        return {addr: p.get("state") for addr, p in peers.items()}

    def bird_protocols(self, r):
        """{protocol name: (state, info)} from `show protocols` ("b0" is
        the first BGP neighbour, "o" the OSPF instance)."""
        out = {}
        for line in self.birdc(r, "show protocols").splitlines()[2:]:
            f = line.split(None, 5)  # name, protocol, table, state, since, info
            if len(f) >= 5:
                out[f[0]] = (f[3], f[5].strip() if len(f) > 5 else "")
        return out

    @staticmethod
    def view(r, path):
        """The daemon's HTTP view `path` in `r` (list of objects) or None."""
        return http_view(r, path)

    def wait_full(self, kind, r, router_id, timeout=20.0):
        """Waits until `r` (an "frr" or "bird" router) sees `router_id` Full."""
        get = self.frr_neighbors if kind == "frr" else self.bird_neighbors
        return wait_until(lambda: get(r).get(router_id, "").startswith("Full"), timeout)

    # -- captures
    def capture(self, r, intf, bpf="", name=None):
        require_peers("tcpdump")
        path = os.path.join(self.work, name or "%s-%s-%d.pcap" % (r.short, intf, len(self.captures)))
        c = Capture(r.name, intf, path, bpf)
        self.captures.append(c)
        self.pids.append(c.proc.pid)
        return c

    # -- teardown
    def close(self, keep_work=False):
        errors = []
        for stop in ([d.stop for d in self.daemons] + [p.stop for p in self.peers] +
                     [c.stop for c in self.captures] + [l.stop for l in self.links]):
            try:
                stop()
            except Exception as e:  # keep tearing down
                errors.append(repr(e))
        for ns in reversed(self.namespaces):
            try:
                ns.close()
            except Exception as e:
                errors.append(repr(e))
        if not keep_work:
            shutil.rmtree(self.work, ignore_errors=True)
        return errors

    def leftovers(self):
        """What survived `close`: namespaces with the lab's prefix, live
        processes started here or naming the lab in their command line."""
        names = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True, timeout=10).stdout
        left = [l.split()[0] for l in names.splitlines() if l.startswith(self.prefix)]
        left += ["pid %d" % p for p in self.pids if alive(p)]
        for entry in os.listdir("/proc"):
            if not entry.isdigit() or int(entry) == os.getpid():
                continue
            try:
                cmd = open("/proc/%s/cmdline" % entry, "rb").read()
            except OSError:
                continue
            if self.prefix.encode() in cmd and alive(int(entry)):
                left.append("pid %s: %s" % (entry, cmd.replace(b"\0", b" ").decode(errors="replace")[:200]))
        return left


# ------------------------------------------------- our routes: kernel and RIB view

# The protocol number of the daemon's kernel routes.
OUR_PROTO = "73"


def route_prefix(line):
    """The prefix of one line of `ip -o route show` or `ip -o monitor
    route` (a deletion's "Deleted " taken off)."""
    f = line.split()
    if f and f[0] == "Deleted":
        f = f[1:]
    dst = f[1] if f[0] in ("blackhole", "unreachable", "prohibit") else f[0]
    return "0.0.0.0/0" if dst == "default" else dst if "/" in dst else dst + "/32"


class RouteMonitor:
    """`ip monitor route` in `r` from now until `stop` (the lab stops it
    too, as one of its captures): the kernel's notifications of our routes
    (protocol 73), one per write of ours (or deletion) that changed the
    kernel."""

    def __init__(self, lab, r, name):
        self.path = os.path.join(lab.work, name + ".monitor")
        self._out = open(self.path, "wb")
        self.proc = subprocess.Popen(["ip", "netns", "exec", r.name, "ip", "-o", "-4", "monitor", "route"],
                                     stdin=subprocess.DEVNULL, stdout=self._out, stderr=subprocess.DEVNULL)
        lab.pids.append(self.proc.pid)
        lab.captures.append(self)
        # It listens once it reports a change made after it started.
        probe = "10.254.254.0/24"
        assert wait_until(lambda: self._probe(r, probe), 5, step=0.2), "ip monitor did not start"

    def _probe(self, r, probe):
        r.run("ip", "route", "replace", "blackhole", probe, "proto", "99", check=False)
        r.run("ip", "route", "del", "blackhole", probe, "proto", "99", check=False)
        with open(self.path, encoding="utf-8", errors="replace") as f:
            return probe in f.read()

    def stop(self):
        """[(deleted, prefix)] of the notifications of our routes, in order."""
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=5)
        self._out.close()
        out = []
        with open(self.path, encoding="utf-8", errors="replace") as f:
            for line in f:
                if " proto %s " % OUR_PROTO in line + " ":
                    out.append((line.startswith("Deleted "), route_prefix(line)))
        return out


def our_kernel_routes(r):
    """{prefix: frozenset of (interface index, gateway or None)} of the
    daemon's routes (protocol 73) in the main table of `r`; a route without
    a next hop (a blackhole) has the empty set."""
    links = json.loads(r.run("ip", "-j", "link", "show").stdout or "[]")
    index = {l["ifname"]: l["ifindex"] for l in links}
    out = r.run("ip", "-j", "-4", "route", "show", "table", "main", "proto", OUR_PROTO, check=False,
                timeout=60).stdout
    routes = {}
    for e in json.loads(out) if out.strip() else []:
        dst = "0.0.0.0/0" if e["dst"] == "default" else e["dst"] if "/" in e["dst"] else e["dst"] + "/32"
        hops = (e.get("nexthops") or [e]) if e.get("type", "unicast") == "unicast" else []
        routes[dst] = frozenset((index.get(h.get("dev")), h.get("gateway")) for h in hops)
    return routes


def rib_installed_routes(r):
    """The same form of the OSPF routes the RIB view `/ribv4/prefix`
    marks "installed", or None when the view does not answer."""
    objs = http_view(r, "/ribv4/prefix", timeout=30)
    if objs is None:
        return None
    routes = {}
    for o in objs:
        if o["origin"] != "Ospfv2":
            continue
        assert "installed" in o, "the RIB view does not say whether a route is installed: %s" % o
        if o["installed"]:
            routes[o["ip_net"]] = frozenset((h["intf_id"], h["ip_addr"]) for h in o["next_hops"])
    return routes


def kernel_rib_difference(r):
    """None when the daemon's kernel routes in `r` are exactly the OSPF
    routes its RIB view marks installed (prefix and next hops), else a
    text on the difference."""
    rib = rib_installed_routes(r)
    if rib is None:
        return "the RIB view did not answer"
    kernel = our_kernel_routes(r)
    if kernel == rib:
        return None
    only_k = sorted((p, sorted(h, key=str)) for p, h in kernel.items() if rib.get(p) != h)
    only_r = sorted((p, sorted(h, key=str)) for p, h in rib.items() if kernel.get(p) != h)
    return "kernel %d routes, RIB view %d installed; differing in the kernel: %d (e.g. %s), in the view: %d (e.g. %s)" \
        % (len(kernel), len(rib), len(only_k), only_k[:3], len(only_r), only_r[:3])


def wait_kernel_equals_rib(r, timeout):
    """Waits up to `timeout` s until the kernel equals the RIB view
    (`kernel_rib_difference`); None then, else the last difference."""
    last = []

    def equal():
        last[:] = [kernel_rib_difference(r)]
        return last[0] is None
    wait_until(equal, timeout, step=0.5)
    return last[0]


# ------------------------------------------------- the daemon's OSPF debug log

# A limited line may end with the count of those held back before it.
_NEIGH_CHANGE = re.compile(r"\] RouterId\(([\d.]+)\) V4\(([\d.]+)\) neigh state change (\w+) -> (\w+)"
                           r"(?: \(\d+ similar lines suppressed\))?$")
_ELECTION = re.compile(r"\] DR Election End: DR (?:Some\(RouterId\(([\d.]+)\)\)|None) "
                       r"BDR (?:Some\(RouterId\(([\d.]+)\)\)|None)$")


def neigh_changes(lines):
    """(router id, address, old state, new state) of each neighbour state
    change in the daemon's log lines, in order."""
    return [m.groups() for m in map(_NEIGH_CHANGE.search, lines) if m]


def neigh_states(lines):
    """{router id: state} of the daemon's neighbours after `lines` ("Init",
    "TwoWay", "ExStart", ..., "Down" once removed)."""
    return {rid: new for rid, _, _, new in neigh_changes(lines)}


def elections(lines):
    """(DR, BDR) router ids of each "DR Election End" line, in order;
    "0.0.0.0" for none."""
    return [(m.group(1) or "0.0.0.0", m.group(2) or "0.0.0.0") for m in map(_ELECTION.search, lines) if m]


_STATE_ORDER = ["down", "attempt", "init", "2-way", "exstart", "exchange", "loading", "full"]


def state_rank(state):
    """Order of a peer's neighbour state, FRR's "2-Way/DROther" or BIRD's
    "ExStart/Other", by the part before the slash; -1 for none."""
    s = (state or "").split("/")[0].strip().lower()
    return _STATE_ORDER.index(s) if s in _STATE_ORDER else -1


def multicast_groups(r, intf):
    """The IPv4 multicast groups joined on `intf` in `r`'s namespace."""
    out = r.run("ip", "maddr", "show", "dev", intf, check=False).stdout
    return set(re.findall(r"^\s*inet\s+([\d.]+)", out, re.M))


@pytest.fixture
def lab():
    """A fresh Lab, closed (everything stopped and removed) after the test,
    also when it fails; a teardown that leaves anything behind is an error
    of the test."""
    require_root()
    lb = Lab()
    yield lb
    close_clean(lb)


def close_clean(lb):
    """Closes `lb`; a teardown that failed or left anything behind is an
    error of the test."""
    errors = lb.close()
    wait_until(lambda: not lb.leftovers(), 5, step=0.1)
    left = lb.leftovers()
    assert not errors and not left, "lab teardown: errors %s, left behind %s" % (errors, left)
