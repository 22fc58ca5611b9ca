#!/usr/bin/env python3
"""Captures LSAs originated by FRR ospfd and BIRD 2 as byte-exact vectors.

A throw-away lab of network namespaces: five routers and one switch
namespace holding two bridges. The backbone LAN (10.0.0.0/24) joins r1
(FRR), r2 (BIRD) and r3 (FRR, the DR); r1 and r2 also share a
point-to-point link in the backbone, and each of r1, r2, r3 has a passive
stub network. The LAN of area 0.0.0.1 (10.1.0.0/24) joins the two area
border routers r1 and r2 with r4 (FRR) and r5 (BIRD, the DR); r4 and r5 are
AS boundary routers that export static routes (type 1 and type 2 metrics,
with and without a forwarding address or a tag). r1 and r2 run a virtual
link through area 0.0.0.1, and r2 also exports a static route, so their
router-LSAs carry the V bit and a virtual link, r2's also the E bit.

tcpdump runs on all interfaces of every router namespace from before the
daemons start until the LSDBs have settled. The LS Update packets of all
captures are then split into LSAs; for each LSA key the newest instance
that is not MaxAge is kept, its Fletcher checksum is verified and it is
checked against the LSDB that FRR shows. The result is printed as JSON
(one record per LSA: area, type, LSA ID, advertising router, sequence
number, checksum, hex) for tests/lsa_vectors.h.

Usage: capture_lsas.py [SETTLE_SECONDS] [--keep]; --keep leaves the work
directory (configurations, logs, pcaps, the LSDBs shown) in place.
Run as root. Every wait is bounded; every process and namespace made here
is removed on the way out, also after an error. Not run by CI.
"""
import json
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

PREFIX = "lsacap-"
SW = PREFIX + "sw"
HELLO, DEAD = 1, 4

# name: daemon, router id, interfaces (ifname, address/len, role), where
# role is ("lan", bridge, area) | ("ptp", peer router, area) | ("stub", area)
ROUTERS = {
    "r1": ("frr", "10.255.0.1", [
        ("lan0", "10.0.0.1/24", ("lan", "br0", 0)),
        ("p2p0", "10.0.12.1/30", ("ptp", "r2", 0)),
        ("stub0", "10.0.101.1/24", ("stub", 0)),
        ("lan1", "10.1.0.1/24", ("lan", "br1", 1)),
    ]),
    "r2": ("bird", "10.255.0.2", [
        ("lan0", "10.0.0.2/24", ("lan", "br0", 0)),
        ("p2p0", "10.0.12.2/30", ("ptp", "r1", 0)),
        ("stub0", "10.0.102.1/24", ("stub", 0)),
        ("lan1", "10.1.0.2/24", ("lan", "br1", 1)),
    ]),
    "r3": ("frr", "10.255.0.3", [
        ("lan0", "10.0.0.3/24", ("lan", "br0", 0)),
        ("stub0", "10.0.103.1/24", ("stub", 0)),
    ]),
    "r4": ("frr", "10.255.0.4", [
        ("lan1", "10.1.0.4/24", ("lan", "br1", 1)),
        ("stub0", "10.1.104.1/24", ("stub", 1)),
    ]),
    "r5": ("bird", "10.255.0.5", [
        ("lan1", "10.1.0.5/24", ("lan", "br1", 1)),
        ("stub0", "10.1.105.1/24", ("stub", 1)),
    ]),
}
# The DR of each LAN gets the highest priority; everyone else stays eligible.
PRIORITY = {("r3", "lan0"): 200, ("r5", "lan1"): 200}

WORK = None
PROCS = []        # Popen objects started here (tcpdump)
PIDFILES = []     # pid files of daemons started here


def sh(*args, check=True, timeout=20):
    return subprocess.run(list(args), check=check, timeout=timeout,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def nsx(ns, *args, **kw):
    return sh("ip", "netns", "exec", ns, *args, **kw)


def spawn(ns, *args):
    """Starts a daemon that forks into the background; its stdio goes nowhere
    so a child that keeps it open cannot hold this script."""
    subprocess.run(["ip", "netns", "exec", ns, *args], check=True, timeout=20,
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def ns(name):
    return PREFIX + name


def wait_for(pred, timeout, what):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if pred():
            return
        time.sleep(0.2)
    raise RuntimeError("timed out waiting for " + what)


# ---------------------------------------------------------------- topology

def make_ns(name):
    sh("ip", "netns", "add", name)
    for key, val in [("net.ipv4.ip_forward", "1"),
                     ("net.ipv4.conf.all.rp_filter", "0"),
                     ("net.ipv4.conf.default.rp_filter", "0"),
                     ("net.ipv6.conf.all.disable_ipv6", "1"),
                     ("net.ipv6.conf.default.disable_ipv6", "1")]:
        nsx(name, "sysctl", "-qw", f"{key}={val}")
    nsx(name, "ip", "link", "set", "lo", "up")


def build_topology():
    make_ns(SW)
    nsx(SW, "sysctl", "-qw", "net.bridge.bridge-nf-call-iptables=0", check=False)
    for br in ("br0", "br1"):
        nsx(SW, "ip", "link", "add", br, "type", "bridge", "mcast_snooping", "0",
            "stp_state", "0", "forward_delay", "0")
        nsx(SW, "ip", "link", "set", br, "up")
    for r in ROUTERS:
        make_ns(ns(r))
    done_ptp = set()
    for r, (_, _, ifs) in ROUTERS.items():
        for ifname, addr, role in ifs:
            if role[0] == "lan":
                port = f"{r}{ifname}"
                sh("ip", "link", "add", ifname, "netns", ns(r), "type", "veth",
                   "peer", "name", port, "netns", SW)
                nsx(SW, "ip", "link", "set", port, "master", role[1])
                nsx(SW, "ip", "link", "set", port, "up")
            elif role[0] == "ptp":
                pair = tuple(sorted((r, role[1])))
                if pair not in done_ptp:
                    done_ptp.add(pair)
                    sh("ip", "link", "add", ifname, "netns", ns(r), "type", "veth",
                       "peer", "name", ifname, "netns", ns(role[1]))
            else:
                nsx(ns(r), "ip", "link", "add", ifname, "type", "ifb")
    for r, (_, _, ifs) in ROUTERS.items():
        for ifname, addr, _ in ifs:
            nsx(ns(r), "ip", "addr", "add", addr, "dev", ifname)
            nsx(ns(r), "ip", "link", "set", ifname, "up")


# ------------------------------------------------------------------ config

def frr_conf(r, rid, ifs):
    lines = [f"hostname {r}", f"log file {WORK}/{r}/ospfd.log", "!"]
    for ifname, _, role in ifs:
        lines.append(f"interface {ifname}")
        if role[0] == "stub":
            lines.append(" ip ospf passive")
        else:
            lines += [f" ip ospf hello-interval {HELLO}", f" ip ospf dead-interval {DEAD}"]
            if role[0] == "ptp":
                lines.append(" ip ospf network point-to-point")
            if (r, ifname) in PRIORITY:
                lines.append(f" ip ospf priority {PRIORITY[(r, ifname)]}")
        lines.append("!")
    lines += ["router ospf", f" ospf router-id {rid}",
              " timers throttle spf 0 50 500", " timers throttle lsa all 0"]
    for ifname, addr, role in ifs:
        area = role[-1]
        a, plen = addr.split("/")
        net = prefix_of(a, int(plen))
        lines.append(f" network {net}/{plen} area 0.0.0.{area}")
    if r == "r1":
        lines.append(f" area 0.0.0.1 virtual-link 10.255.0.2 hello-interval {HELLO} dead-interval {DEAD}")
    if r == "r4":
        lines.append(" redistribute static route-map EXT")
    lines.append("!")
    if r == "r4":
        lines += ["ip prefix-list T1 seq 5 permit 172.16.14.0/24",
                  "route-map EXT permit 10", " match ip address prefix-list T1",
                  " set metric-type type-1", " set metric 20", " set tag 77", "!",
                  "route-map EXT permit 20", "!"]
    return "\n".join(lines) + "\n"


def frr_static_conf(r):
    lines = [f"hostname {r}", "!"]
    if r == "r4":
        lines += ["ip route 172.16.4.0/24 blackhole",      # type 2, default metric
                  "ip route 172.16.14.0/24 blackhole",     # type 1 via route-map
                  "ip route 172.16.24.0/24 10.1.0.5"]      # forwarding address
    return "\n".join(lines) + "\n"


def bird_conf(r, rid, ifs):
    areas = {}
    for ifname, _, role in ifs:
        if role[0] == "stub":
            opts = "stub yes;"
        else:
            opts = f"hello {HELLO}; dead {DEAD}; wait {DEAD};"
            if role[0] == "ptp":
                opts += " type ptp;"
            else:
                opts += f" priority {PRIORITY.get((r, ifname), 1)};"
        areas.setdefault(role[-1], []).append(f'    interface "{ifname}" {{ {opts} }};')
    if r == "r2":
        areas[1].append(f"    virtual link 10.255.0.1 {{ hello {HELLO}; dead {DEAD}; wait {DEAD}; }};")
    area_txt = "\n".join(f"  area {a} {{\n" + "\n".join(v) + "\n  };" for a, v in sorted(areas.items()))
    static = ""
    export = "none"
    if r == "r2":
        static = """protocol static st {
  ipv4;
  route 172.16.2.0/24 blackhole;
}
"""
        export = 'filter { if proto != "st" then reject; ospf_metric2 = 40; accept; }'
    if r == "r5":
        static = """protocol static st {
  ipv4;
  route 172.16.5.0/24 blackhole;
  route 172.16.15.0/24 blackhole;
  route 172.16.25.0/24 via 10.1.0.4;
}
"""
        export = """filter {
      if proto != "st" then reject;
      if net = 172.16.15.0/24 then { ospf_metric1 = 20; ospf_tag = 88; }
      else ospf_metric2 = 30;
      accept;
    }"""
    return f"""router id {rid};
log "{WORK}/{r}/bird.log" all;
protocol device {{ scan time 1; }}
{static}protocol ospf v2 o {{
  tick 1;
  ipv4 {{ import all; export {export}; }};
{area_txt}
}}
"""


def prefix_of(addr, plen):
    n = struct.unpack("!I", bytes(int(x) for x in addr.split(".")))[0]
    n &= (0xFFFFFFFF << (32 - plen)) & 0xFFFFFFFF
    return ".".join(str(b) for b in struct.pack("!I", n))


# ----------------------------------------------------------------- daemons

def start_tcpdump(r):
    pcap = f"{WORK}/{r}.pcap"
    p = subprocess.Popen(["ip", "netns", "exec", ns(r), "tcpdump", "-U", "--immediate-mode",
                          "-i", "any", "-w", pcap, "ip proto 89"],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    PROCS.append(p)
    return pcap


def start_frr(r, rid, ifs):
    d = f"{WORK}/{r}"
    with open(f"{d}/zebra.conf", "w") as f:
        f.write(f"hostname {r}\n")
    with open(f"{d}/ospfd.conf", "w") as f:
        f.write(frr_conf(r, rid, ifs))
    with open(f"{d}/staticd.conf", "w") as f:
        f.write(frr_static_conf(r))
    for name in os.listdir(d):
        shutil.chown(f"{d}/{name}", "frr", "frr")
    shutil.chown(d, "frr", "frr")
    common = ["-z", f"{d}/zserv.api", "--vty_socket", d, "-P", "0"]
    for daemon in ("zebra", "staticd", "ospfd"):
        PIDFILES.append(f"{d}/{daemon}.pid")
        spawn(ns(r), f"/usr/lib/frr/{daemon}", "-d", "-f", f"{d}/{daemon}.conf",
            "-i", f"{d}/{daemon}.pid", *common)
        if daemon == "zebra":
            wait_for(lambda: os.path.exists(f"{d}/zserv.api"), 10, f"{r} zebra")


def start_bird(r, rid, ifs):
    d = f"{WORK}/{r}"
    with open(f"{d}/bird.conf", "w") as f:
        f.write(bird_conf(r, rid, ifs))
    PIDFILES.append(f"{d}/bird.pid")
    spawn(ns(r), "bird", "-c", f"{d}/bird.conf", "-s", f"{d}/bird.ctl", "-P", f"{d}/bird.pid")


def vtysh(r, cmd):
    return nsx(ns(r), "vtysh", "--vty_socket", f"{WORK}/{r}", "-c", cmd, check=False).stdout


def birdc(r, cmd):
    return nsx(ns(r), "birdc", "-s", f"{WORK}/{r}/bird.ctl", cmd, check=False).stdout


# ---------------------------------------------------------------- analysis

def fletcher_ok(lsa):
    c0 = c1 = 0
    for b in lsa[2:]:
        c0 = (c0 + b) % 255
        c1 = (c1 + c0) % 255
    return c0 == 0 and c1 == 0


def pcap_packets(path):
    """IPv4 payloads of OSPF packets in a pcap of `tcpdump -i any`."""
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 24:
        return
    magic = data[:4]
    endian = "<" if magic in (b"\xd4\xc3\xb2\xa1", b"\x4d\x3c\xb2\xa1") else ">"
    linktype = struct.unpack(endian + "I", data[20:24])[0]
    hdr_len = {113: 16, 276: 20}.get(linktype)
    if hdr_len is None:
        raise RuntimeError(f"{path}: link type {linktype} not handled")
    off = 24
    while off + 16 <= len(data):
        _, _, incl, _ = struct.unpack(endian + "IIII", data[off:off + 16])
        frame = data[off + 16:off + 16 + incl]
        off += 16 + incl
        ip = frame[hdr_len:]
        if len(ip) < 20 or ip[0] >> 4 != 4 or ip[9] != 89:
            continue
        ihl = (ip[0] & 15) * 4
        tot = struct.unpack("!H", ip[2:4])[0]
        yield ip[ihl:tot]


def lsas_of(ospf):
    if len(ospf) < 28 or ospf[0] != 2 or ospf[1] != 4:
        return
    plen = struct.unpack("!H", ospf[2:4])[0]
    body = ospf[24:plen]
    count = struct.unpack("!I", body[:4])[0]
    off = 4
    for _ in range(count):
        if off + 20 > len(body):
            return
        n = struct.unpack("!H", body[off + 18:off + 20])[0]
        if n < 20 or off + n > len(body):
            return
        yield body[off:off + n]
        off += n


def newest_lsas(pcaps):
    """The newest instance of each LSA key ((area, type, id, advertising
    router); area 0 for AS-external LSAs); a key whose newest instance is a
    MaxAge flush is left out."""
    best = {}
    for p in pcaps:
        for pkt in pcap_packets(p):
            for lsa in lsas_of(pkt):
                maxage = struct.unpack("!H", lsa[0:2])[0] >= 3600
                area = b"\0\0\0\0" if lsa[3] == 5 else pkt[8:12]
                key = (area, lsa[3], lsa[4:8], lsa[8:12])
                seq = struct.unpack("!i", lsa[12:16])[0]
                old = best.get(key)
                if old is None or (seq, maxage) > old[:2]:
                    best[key] = (seq, maxage, lsa)
    return {k: (v[0], v[2]) for k, v in best.items() if not v[1]}


FRR_DB_LISTS = {"routerLinkStates": 1, "networkLinkStates": 2,
                "summaryLinkStates": 3, "asbrSummaryLinkStates": 4}


def frr_lsdb(text):
    """(area, type, id, adv) -> (seq, checksum) from `show ip ospf database json`."""
    j = json.loads(text)
    db = {}

    def add(area, t, e):
        if e.get("lsaAge", 0) < 3600:
            db[(area, t, e["lsId"], e["advertisedRouter"])] = \
                (int(e["sequenceNumber"], 16), int(e["checksum"], 16))
    for area, lists in j.get("areas", {}).items():
        for name, t in FRR_DB_LISTS.items():
            for e in lists.get(name, []):
                add(area, t, e)
    for e in j.get("asExternalLinkStates", []):
        add("0.0.0.0", 5, e)
    return set(j.get("areas", {})), db


def cross_check(out, frr_db):
    """Every captured LSA must be in the LSDB of each FRR router of its area
    with the same sequence number and checksum, and nothing more."""
    problems = []
    for r, text in frr_db.items():
        areas, db = frr_lsdb(text)
        seen = set()
        for l in out:
            if l["type"] != 5 and l["area"] not in areas:
                continue
            key = (l["area"], l["type"], l["id"], l["adv"])
            seen.add(key)
            want = (int(l["seq"], 16), int(l["cksum"], 16))
            if db.get(key) != want:
                problems.append(f"{r}: {key} captured {want} lsdb {db.get(key)}")
        for key in set(db) - seen:
            problems.append(f"{r}: {key} in lsdb, not captured")
    return problems


def dotted(b):
    return ".".join(str(x) for x in b)


# ------------------------------------------------------------------- main

def daemon_pid(pidfile):
    """The pid in a daemon's pid file while that daemon still runs (its
    name checked, so a reused pid is never signalled), else None."""
    try:
        pid = int(open(pidfile).read().strip())
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
    except (OSError, ValueError):
        return None
    name = os.path.basename(pidfile).rsplit(".", 1)[0]
    comm, state = stat[stat.index("(") + 1:stat.rindex(")")], stat[stat.rindex(")") + 2]
    return pid if comm == name and state != "Z" else None


def cleanup():
    for pf in PIDFILES:
        pid = daemon_pid(pf)
        if pid:
            os.kill(pid, signal.SIGTERM)
    for p in PROCS:
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
    for p in PROCS:
        try:
            p.wait(timeout=5)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait(timeout=5)
    end = time.monotonic() + 5
    for pf in PIDFILES:
        while time.monotonic() < end and daemon_pid(pf):
            time.sleep(0.1)
        pid = daemon_pid(pf)
        if pid:
            os.kill(pid, signal.SIGKILL)
    for r in list(ROUTERS) + ["sw"]:
        sh("ip", "netns", "del", ns(r), check=False)


def main():
    global WORK
    if os.geteuid() != 0:
        sys.exit("needs root: creates network namespaces")
    args = [a for a in sys.argv[1:] if a != "--keep"]
    keep = "--keep" in sys.argv[1:]
    settle = float(args[0]) if args else 30.0
    WORK = tempfile.mkdtemp(prefix="lsacap.")
    os.chmod(WORK, 0o755)
    try:
        build_topology()
        pcaps = []
        for r in ROUTERS:
            os.makedirs(f"{WORK}/{r}")
            pcaps.append(start_tcpdump(r))
        time.sleep(1)
        for r, (kind, rid, ifs) in ROUTERS.items():
            (start_frr if kind == "frr" else start_bird)(r, rid, ifs)
        time.sleep(settle)
        frr_db = {r: vtysh(r, "show ip ospf database json") for r, v in ROUTERS.items() if v[0] == "frr"}
        bird_db = {r: birdc(r, "show ospf state all") for r, v in ROUTERS.items() if v[0] == "bird"}
        for p in PROCS:
            p.send_signal(signal.SIGTERM)
        for p in PROCS:
            p.wait(timeout=10)
        best = newest_lsas(pcaps)
        out = []
        for (area, t, lsid, adv), (seq, lsa) in sorted(best.items()):
            assert fletcher_ok(lsa), (t, lsid, adv)
            out.append({"area": dotted(area), "type": t, "id": dotted(lsid), "adv": dotted(adv),
                        "seq": f"{seq & 0xffffffff:08x}",
                        "cksum": f"{struct.unpack('!H', lsa[16:18])[0]:04x}",
                        "hex": lsa.hex()})
        problems = cross_check(out, frr_db)
        for line in problems:
            print("mismatch:", line, file=sys.stderr)
        with open(f"{WORK}/frr_db.json", "w") as f:
            json.dump(frr_db, f, indent=1)
        with open(f"{WORK}/bird_db.txt", "w") as f:
            f.write("\n".join(f"== {r}\n{t}" for r, t in bird_db.items()))
        json.dump({"work": WORK if keep else None, "consistent": not problems, "lsas": out},
                  sys.stdout, indent=1)
        print()
        return 1 if problems else 0
    finally:
        cleanup()
        if not keep:
            shutil.rmtree(WORK, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
