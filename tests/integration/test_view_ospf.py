"""The OSPF views of a live daemon, read over HTTP and the command socket,
against what its peers and its kernel hold.

- A LAN of us, FRR and BIRD; FRR and BIRD each have a stub network (a veth
  to a namespace without OSPF, passive) and redistribute a static route.
  Once all is Full: the neighbour view shows FRR and BIRD in Full with
  their router ids and addresses; the area and AS database views list the
  same LSAs (type, id, advertising router, sequence, checksum) as FRR's
  `show ip ospf database json`; the network route view lists the routes
  our kernel has from us, with the same next hops, the peers' stub
  networks among them. Each view is read through both servers.
- A line FRR - us, FRR redistributing 6,000 kernel routes: the AS
  database view arrives whole over both servers, and while one HTTP
  client reads it slowly and one command-socket client does not read at
  all, other clients of both servers get their answers; the slow reader
  then gets the whole of its own. The table is as large as that needs:
  each answer is some four times what the kernel holds for one
  connection, so that the daemon keeps the rest of it while its client
  does not read.

Both check that nothing holds the loop (no ERROR line, "has not been
managed" among them), so they run alone among the tests that load the
machine. The command socket is reached through the daemon's own root,
since its /tmp is private to it. Hello 1 s and dead 10 s, so that a peer
slowed by a busy machine keeps its adjacency: the peers' timing is not
what this tests. Every set-up wait is bounded by progress or generous.
"""
# ctest: RESOURCE_LOCK kernel_load

import json
import os
import socket
import threading
import time

from lab import Intf, Ospf, lab, neigh_changes, require_peers  # noqa: F401 (fixture)
from nsutil import wait_progress, wait_until
from test_ospf_flood import MAX_AGE, frr_lsdb, instances, no_errors
from test_ospf_routes import OUR_PROTO, kernel_routes, ptp_peers
from test_view_clients import body, connect, read_to_end, request

RID_OURS, RID_FRR, RID_BIRD = "10.255.0.1", "10.255.0.2", "10.255.0.3"
ADDR = {RID_OURS: "10.0.0.1", RID_FRR: "10.0.0.2", RID_BIRD: "10.0.0.3"}
FRR_STUB, BIRD_STUB = "10.1.2.0/24", "10.1.3.0/24"
FRR_STATIC, BIRD_STATIC = "10.77.0.0/16", "10.88.0.0/16"
LSA_TYPES = {"Router": 1, "Network": 2, "NetworkSummary": 3, "AsbrSummary": 4, "AsExternal": 5}
# JSON_LINES | SORT, with DETAIL where asked.
LINES_SORT, DETAIL = 0x09, 0x10
HELLO, DEAD = 1, 10


# ---------------------------------------------------------------- clients

def op_cmd(d, flags, target, timeout=30.0):
    """The command socket's whole answer to one request."""
    path = "/proc/%d/root/tmp/quarnrtd.sock" % d.pid
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(timeout)
        s.connect(path)
        s.sendall(json.dumps({"flags": {"bits": flags}, "target": target}).encode())
        s.shutdown(socket.SHUT_WR)
        return read_to_end(s, time.monotonic() + timeout).decode()


def http(r, path, timeout=30.0):
    """The HTTP answer's body to GET `path`."""
    with connect(r, timeout=timeout) as s:
        s.sendall(request(path))
        return body(read_to_end(s, time.monotonic() + timeout)).decode()


def answer_or_error(r, path, keep=lambda line: True):
    """The lines of the answer to `path` that `keep` likes, for a failure
    message (how many there were, and the first of them), or why there is
    no answer."""
    try:
        lines = [l for l in http(r, path, timeout=10).splitlines() if keep(l)]
    except (OSError, AssertionError) as e:
        return repr(e)
    return "%d lines: %s" % (len(lines), "\n".join(lines[:20])[:3000])


def docs(text):
    return [json.loads(l) for l in text.splitlines() if l.strip()]


def lsa_set(hdrs):
    """{(type, id, adv): (seq, checksum, age)} of a database view's headers."""
    return {(LSA_TYPES[h["lsa_type"]], h["lsa_id"], h["lsa_router_id"]):
            (int(h["lsa_seq"], 16) & 0xFFFFFFFF, int(h["lsa_checksum"], 16), h["lsa_age"]) for h in hdrs}


# ---------------------------------------------------------------- a LAN of three

class Lan:
    def __init__(self, lab):
        require_peers("frr", "bird")
        self.lab = lab
        self.x, self.f, self.b = lab.router("x"), lab.router("f"), lab.router("b")
        lab.lan("lan", [(self.x, "lan0", ADDR[RID_OURS] + "/24"), (self.f, "lan0", ADDR[RID_FRR] + "/24"),
                        (self.b, "lan0", ADDR[RID_BIRD] + "/24")])
        lab.line(self.f, "stub0", "10.1.2.1/24", lab.router("fstub"), "stub0", "10.1.2.2/24")
        lab.line(self.b, "stub0", "10.1.3.1/24", lab.router("bstub"), "stub0", "10.1.3.2/24")
        peer = [Intf("lan0", hello=HELLO, dead=DEAD), Intf("stub0", hello=HELLO, dead=DEAD, passive=True)]
        lab.frr(self.f, ospf=Ospf(RID_FRR, peer, redistribute=["static"], static=[FRR_STATIC]))
        lab.bird(self.b, ospf=Ospf(RID_BIRD, peer, redistribute=["static"], static=[BIRD_STATIC]))
        self.d = lab.daemon(self.x, Ospf(RID_OURS, [Intf("lan0", hello=HELLO, dead=DEAD)]),
                            log_filter="info,quarnrtd::ospf::ospf_neigh=debug")
        assert self.d.wait_log(r"START: PID=") is not None, self.d.log()[-3000:]

    # -- the neighbour view
    def neighbours_http(self):
        """{router id: (address, state)} from the brief records; None while
        the server does not answer yet."""
        try:
            got = docs(http(self.x, "/ospfv2/area?area_id=0.0.0.0/intf/neigh"))
        except OSError:
            return None
        return {n["id"]: (n["ip"], n["state"]) for n in got if "id" in n}

    def neighbours_cmd(self):
        """The same from the full records of the command socket."""
        req = {"area_id": "0.0.0.0", "intf_info_req": True, "intf_name": None, "neigh_info_req": True,
               "neigh_id": None}
        groups = json.loads(op_cmd(self.d, 0x08 | DETAIL, {"OspfV2": {"Area": req}}) or "[]")
        return {n["router_id"]: (n["ip"], n["state"]) for g in groups for i in g["ospf_intfs"]
                for n in i["ospf_neighs"]}

    # -- the database views
    def lsdb_http(self):
        return lsa_set(docs(http(self.x, "/ospfv2/area?area_id=0.0.0.0/lsdb")) + docs(http(self.x, "/ospfv2/lsdb")))

    def lsdb_cmd(self):
        area = docs(op_cmd(self.d, LINES_SORT | DETAIL, {"OspfV2": {"LsDb": "0.0.0.0"}}))
        ext = docs(op_cmd(self.d, LINES_SORT | DETAIL, {"OspfV2": "AsLsDb"}))
        return lsa_set([l["hdr"] for l in area + ext])

    # -- the network route view
    def names(self):
        out = self.x.run("ip", "-j", "link", "show").stdout
        return {e["ifindex"]: e["ifname"] for e in json.loads(out)}

    def routes_view(self, text):
        """{prefix: frozenset of (gateway, device)}, as kernel_routes."""
        names = self.names()
        return {r["ip_net"]: frozenset((h["ip_addr"], names.get(h["intf_id"])) for h in r["next_hops"])
                for r in docs(text)}


def agrees_with_frr(ours, frr):
    """Our view's LSAs below MaxAge equal FRR's, instance by instance."""
    return instances(ours) == instances(frr) and len(instances(ours)) > 0


def test_views_of_a_lan_with_frr_and_bird(lab):
    n = Lan(lab)
    want = {RID_FRR: (ADDR[RID_FRR], "Full"), RID_BIRD: (ADDR[RID_BIRD], "Full")}
    # The Wait timer (the dead interval) first, then the exchanges.
    assert wait_until(lambda: n.neighbours_http() == want, DEAD + 50, step=0.5), \
        (n.neighbours_http(), neigh_changes(n.d.lines())[-10:])
    assert n.neighbours_cmd() == want

    # The databases: FRR's and ours agree once flooding has settled; each
    # side's own statics are there as AS-external LSAs.
    assert wait_until(lambda: agrees_with_frr(n.lsdb_http(), frr_lsdb(lab, n.f)), 40, step=0.5), \
        (sorted(instances(n.lsdb_http()).items()), sorted(instances(frr_lsdb(lab, n.f)).items()))
    ours = instances(n.lsdb_http())
    for rid in (RID_OURS, RID_FRR, RID_BIRD):
        assert (1, rid, rid) in ours, sorted(ours)
    # (BIRD may set host bits in its LS id.)
    assert {adv for t, _, adv in ours if t == 5} == {RID_FRR, RID_BIRD}, sorted(ours)
    assert wait_until(lambda: agrees_with_frr(n.lsdb_cmd(), frr_lsdb(lab, n.f)), 10, step=0.5), \
        (sorted(instances(n.lsdb_cmd()).items()), sorted(instances(frr_lsdb(lab, n.f)).items()))
    assert all(v[2] <= MAX_AGE for v in n.lsdb_cmd().values())

    # The network routes: every route our kernel has from us, with its
    # next hops (the LAN itself is ours, connected: not in the kernel).
    peers = ptp_peers(n.x)

    def stubs_agree():
        kernel = kernel_routes(n.x, OUR_PROTO, peers)
        view = n.routes_view(http(n.x, "/ospfv2/prefix-network"))
        return FRR_STUB in kernel and BIRD_STUB in kernel and \
            all(view.get(p) == hops for p, hops in kernel.items())
    assert wait_until(stubs_agree, 40, step=0.5), \
        (kernel_routes(n.x, OUR_PROTO, peers), n.routes_view(http(n.x, "/ospfv2/prefix-network")))
    kernel = kernel_routes(n.x, OUR_PROTO, peers)
    assert kernel[FRR_STUB] == frozenset({(ADDR[RID_FRR], "lan0")}), kernel
    assert kernel[BIRD_STUB] == frozenset({(ADDR[RID_BIRD], "lan0")}), kernel
    cmd_view = n.routes_view(op_cmd(n.d, LINES_SORT, {"OspfV2": {"NetworkRoutes": None}}))
    assert all(cmd_view.get(p) == hops for p, hops in kernel.items()), (kernel, cmd_view)
    # One prefix: the bare path.
    one = json.loads(op_cmd(n.d, 0, {"OspfV2": {"NetworkRoutes": FRR_STUB}}))
    assert set(one) == {"metric", "next_hops"} and one["next_hops"][0]["ip_addr"] == ADDR[RID_FRR], one

    no_errors(n.d)
    assert n.d.wait_exit(timeout=0.1) is None, n.d.log()[-3000:]


# ---------------------------------------------------------------- a database larger than the socket buffers

# An LSA is about 170 bytes of the HTTP answer and 320 of the command
# socket's detailed one; a connection's send buffer holds 256 KiB (the
# daemon asks for 128 KiB, the kernel doubles it), the slow reader's
# receive buffer a few KiB more: 6,000 LSAs are 1 MB and 1.9 MB.
SCALE_N = 6_000


def prefixes(n):
    """N distinct /24s from 20.0.0.0 up (the namespaces are private)."""
    return ["%d.%d.%d.0/24" % (20 + i // 65536, (i // 256) % 256, i % 256) for i in range(n)]


def externals(lines):
    """The AS-external headers of FRR in a JSON-lines database answer."""
    return [h for h in docs(lines) if h.get("lsa_type") == "AsExternal" and h["lsa_router_id"] == RID_FRR]


def kernel_count(r):
    out = r.run("ip", "-4", "route", "show", "proto", OUR_PROTO, check=False, timeout=30).stdout
    return out.count("\n")


def quiet_for(d, secs):
    """A predicate: the log has not grown for `secs` seconds."""
    state = {"size": -1, "since": time.monotonic()}

    def check():
        size = os.path.getsize(d.log_path)
        if size != state["size"]:
            state["size"], state["since"] = size, time.monotonic()
        return time.monotonic() - state["since"] >= secs
    return check


def test_lsdb_view_of_6000_lsas_over_both_servers(lab):
    require_peers("frr")
    x, f = lab.router("x"), lab.router("f")
    lab.line(x, "e1", "10.0.12.1/24", f, "e0", "10.0.12.2/24")
    # In the kernel before zebra starts, so that zebra reads them in its
    # start-up dump (a burst of notifications overflows its socket on a busy
    # machine, and the routes it misses are never redistributed); ospfd
    # originates one AS-external LSA each.
    f.batch(["route add blackhole %s proto static" % p for p in prefixes(SCALE_N)])
    lab.frr(f, ospf=Ospf(RID_FRR, [Intf("e0", hello=HELLO, dead=DEAD)], redistribute=["kernel"]))
    d = lab.daemon(x, Ospf(RID_OURS, [Intf("e1", hello=HELLO, dead=DEAD)]))
    assert d.wait_log(r"START: PID=") is not None, d.log()[-3000:]

    def count():
        try:
            return len(externals(http(x, "/ospfv2/lsdb", timeout=10)))
        except (OSError, AssertionError):
            return -1
    # Nothing comes before the adjacency is Full (the Wait timer, then the
    # exchange), then the count moves.
    try:
        wait_progress(count, lambda n: n >= SCALE_N, "FRR's externals in our database view", stall=DEAD + 30,
                      step=1.0)
    except AssertionError as e:
        raise AssertionError("%s; FRR's neighbours %s" % (e, lab.frr_neighbors(f))) from None
    # Our kernel takes the routes too; errors count from when the log goes
    # quiet after that.
    # On failure: what the kernel holds, the adjacency at both ends, the
    # LSAs that route to FRR, our routes and the RIB's, and the log's tail.
    try:
        wait_progress(lambda: kernel_count(x), lambda n: n >= SCALE_N, "our kernel installing FRR's routes",
                      step=1.0)
    except AssertionError as e:
        raise AssertionError("\n\n".join(
            [str(e), str(lab.frr_neighbors(f)), answer_or_error(x, "/ospfv2/area?area_id=0.0.0.0/intf/neigh"),
             answer_or_error(x, "/ospfv2/area?area_id=0.0.0.0/lsdb"),
             answer_or_error(x, "/ospfv2/prefix-network"), answer_or_error(x, "/ospfv2/prefix-router"),
             answer_or_error(x, "/ribv4", lambda l: '"installed":false' in l.replace(" ", "")),
             d.log()[-4000:]])) from None
    assert wait_until(quiet_for(d, 2.0), 60, step=0.5)
    lines_before = len(d.lines())

    # Whole over both servers: every LSA once, in the sorted order.
    over_http = docs(http(x, "/ospfv2/lsdb"))
    assert len(externals("\n".join(json.dumps(h) for h in over_http))) == SCALE_N
    keys = [(h["lsa_router_id"], h["lsa_id"]) for h in over_http]
    assert len(set(keys)) == len(keys)
    as_array = json.loads(http(x, "/ospfv2/lsdb/json"))
    assert len(as_array) == len(over_http)
    over_cmd = docs(op_cmd(d, LINES_SORT | DETAIL, {"OspfV2": "AsLsDb"}))
    assert len(over_cmd) == len(over_http)
    assert {(l["hdr"]["lsa_router_id"], l["hdr"]["lsa_id"]) for l in over_cmd} == set(keys)
    assert all(l["body"]["AsExternal"]["external_lsa"]["net_mask"] == "255.255.255.0" for l in over_cmd[:100])

    # A slow HTTP reader and a command-socket client that reads nothing
    # hold only their own connections: meanwhile other clients of both
    # servers get their answers, a whole database view among them.
    slow = connect(x, rcvbuf=4096, timeout=10.0)
    stuck = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        slow.sendall(request("/ospfv2/lsdb"))
        stuck.connect("/proc/%d/root/tmp/quarnrtd.sock" % d.pid)
        stuck.sendall(json.dumps({"flags": {"bits": LINES_SORT | DETAIL}, "target": {"OspfV2": "AsLsDb"}}).encode())
        first = slow.recv(4096)
        assert first.startswith(b"HTTP/1.1 200 OK\r\n\r\n"), first[:100]

        # The slow reader goes on at its own pace (fast enough for the
        # daemon's idle limit) while the others are served: it holds
        # neither the loop nor them, and they do not starve it.
        got, failure = bytearray(first), []

        def read_slowly():
            t0 = time.monotonic()
            try:
                while time.monotonic() - t0 < 90:
                    chunk = slow.recv(16384)
                    if not chunk:
                        return
                    got.extend(chunk)
                    time.sleep(0.002)
                failure.append("slow read did not end (%d bytes)" % len(got))
            except OSError as e:
                failure.append("slow read failed after %d bytes: %r" % (len(got), e))
        reader = threading.Thread(target=read_slowly, daemon=True)
        reader.start()

        assert json.loads(http(x, "/system/json", timeout=10))["software"] == "Quarn Networks Routing Suite"
        assert json.loads(op_cmd(d, 0, {"OspfV2": "Overview"}, timeout=10))["router_id"] == RID_OURS
        assert len(docs(http(x, "/ospfv2/lsdb", timeout=30))) == len(over_http)
        assert len(docs(op_cmd(d, LINES_SORT, {"OspfV2": "AsLsDb"}, timeout=30))) == len(over_http)

        reader.join(95)
        assert not reader.is_alive() and not failure, failure
        lines = body(bytes(got)).decode().split("\n")
        assert len(lines) == len(over_http)
        assert [(h["lsa_router_id"], h["lsa_id"]) for h in map(json.loads, lines)] == keys
    finally:
        slow.close()
        stuck.close()
    # The client that never read is the one failed exchange (timed out, or
    # cut when it closed). The netlink socket that installed the routes
    # may find its acknowledgements overflowed only now, and the
    # fresh dump it then takes may hold the loop: the RIB's doing, not the
    # views'.
    after = d.lines()[lines_before:]
    failed, bad = 0, []
    for i, l in enumerate(after):
        if not l.startswith("[ERROR"):
            continue
        if "Rx Op Cmd Stream exchange failed" in l:
            failed += 1
        elif not (l.startswith("[ERROR quarnrtd::nl]") or
                  (l.startswith("[ERROR quarnrtd::timer]") and
                   any("re-synchronising from a fresh dump" in p for p in after[max(0, i - 4):i]))):
            bad.append(l)
    assert failed <= 1 and not bad, (failed, bad)
    assert d.wait_exit(timeout=0.1) is None, d.log()[-3000:]
