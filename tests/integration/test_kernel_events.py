"""The daemon learns the kernel's interfaces, addresses and routes as they
change, and waits for a router id when it has none.

What the daemon learned is read from the System interface and RIB views
over HTTP (one route of a large RIB from the command socket), and from its
log lines (debug level). Notifications lost to a full socket (a burst of
OVERFLOW_BURST route changes while the daemon is stopped) are recovered
from a fresh dump, beside routes of another protocol that the RIB takes
only in part.
"""
# ctest: RESOURCE_LOCK kernel_load

import json
import os
import re
import signal

from nsutil import NO_ROUTER_ID, TWO_AREAS, Netns, daemon, http_view, netns, wait_until  # noqa: F401 (fixtures)
from test_bgp import op_cmd

# Route changes made while the daemon is stopped that overflow its
# notification socket. Measured: 20,164 route notifications fill it,
# whatever the route (8 MiB asked for with SO_RCVBUFFORCE, which the kernel
# doubles, and some 830 bytes of that each); half again as many leave a
# margin. A test that relies on the overflow checks the daemon's log for
# it.
OVERFLOW_BURST = 30_000


def view(netns, path):
    """The JSON-lines answer of an HTTP view, one object per line."""
    return http_view(netns, path)


def intf_in_view(netns, name):
    objs = view(netns, "/system/intf") or []
    return next((o for o in objs if o.get("name") == name), None)


def route_in_view(netns, prefix):
    objs = view(netns, "/ribv4/prefix") or []
    return next((o for o in objs if o.get("ip_net") == prefix), None)


def best_route(d, prefix):
    """The RIB's best route of one prefix, from the command socket (None
    while there is none): a look-up, where the whole listing of a large
    RIB takes seconds to produce."""
    try:
        text = op_cmd(d, 0, {"Rib": {"Routes": [prefix, {"bits": 3}]}})
    except (OSError, AssertionError):
        return None
    return json.loads(text) if text else None


def test_router_id_wait_then_derived_from_new_address(daemon, netns):
    d = daemon({"ospfv2.toml": NO_ROUTER_ID}, log_filter="debug")
    assert d.wait_log(r"OSPFv2 waiting #1 for Ipv4 Addr to use as Router Id") is not None
    assert d.wait_log(r"OSPFv2 waiting #2 for Ipv4 Addr to use as Router Id", timeout=5) is not None
    # Not in the loop yet.
    assert "START: Main Event Loop" not in d.log()
    netns.run("ip", "link", "add", "ifb7", "type", "ifb")
    netns.run("ip", "addr", "add", "10.0.0.1/24", "dev", "ifb7")
    netns.run("ip", "addr", "add", "192.0.2.7/24", "dev", "ifb7")
    assert d.wait_log(r"\[INFO  quarnrtd\] OSPFv2 derived RouterId\(192\.0\.2\.7\) from IPv4 Address",
                      timeout=5) is not None
    assert d.wait_log(r"START: Main Event Loop", timeout=5) is not None
    assert d.wait_exit(timeout=0.5) is None


def test_interface_added_addressed_and_deleted(daemon, netns):
    d = daemon({"ospfv2.toml": TWO_AREAS}, log_filter="debug")
    assert d.wait_log(r"START: Main Event Loop") is not None
    netns.run("ip", "link", "add", "ifb3", "type", "ifb")
    m = d.wait_log(r'\[INFO  quarnrtd::os_intf\] Add "ifb3"\[IntfId\((\d+)\)\][^\n]* event Added')
    assert m is not None, d.log()[-3000:]
    index = m.group(1)
    netns.run("ip", "link", "set", "ifb3", "up")
    netns.run("ip", "addr", "add", "198.51.100.9/24", "dev", "ifb3")
    assert d.wait_log(r'"ifb3"\[IntfId\(%s\)\][^\n]*event IpPrefixAdded\(198\.51\.100\.9/24\)' % index) is not None
    shown = wait_until(lambda: (intf_in_view(netns, "ifb3") or {}).get("ip_prefixes") == ["198.51.100.9/24"]
                       and intf_in_view(netns, "ifb3"), 5)
    assert shown and shown["id"] == int(index) and shown["state"] == "Up", view(netns, "/system/intf")
    netns.run("ip", "link", "del", "ifb3")
    assert d.wait_log(r'Del "ifb3"\[IntfId\(%s\)\][^\n]* event Deleted' % index) is not None
    assert wait_until(lambda: view(netns, "/system/intf") is not None and intf_in_view(netns, "ifb3") is None, 5)
    assert intf_in_view(netns, "lo") is not None


def test_static_route_reaches_the_rib(daemon, netns):
    d = daemon({"ospfv2.toml": TWO_AREAS}, log_filter="debug")
    assert d.wait_log(r"START: Main Event Loop") is not None
    netns.run("ip", "link", "add", "ifb4", "type", "ifb")
    netns.run("ip", "link", "set", "ifb4", "up")
    netns.run("ip", "addr", "add", "192.0.2.1/24", "dev", "ifb4")
    netns.run("ip", "route", "add", "203.0.113.0/24", "via", "192.0.2.2")
    m = d.wait_log(r"Route Entry Vacant: Route Protocol insert 203\.0\.113\.0/24 [^\n]*")
    assert m is not None, d.log()[-3000:]
    assert "Static" in m.group(0)
    route = wait_until(lambda: route_in_view(netns, "203.0.113.0/24"), 5)
    assert route, view(netns, "/ribv4/prefix")
    assert route["origin"] == "Kernel"
    assert [nh["ip_addr"] for nh in route["next_hops"]] == ["192.0.2.2"]
    netns.run("ip", "route", "del", "203.0.113.0/24")
    assert d.wait_log(r"Route Entry Delete: Last origin gone, mark deleted 203\.0\.113\.0/24") is not None
    assert wait_until(lambda: view(netns, "/ribv4/prefix") is not None
                      and route_in_view(netns, "203.0.113.0/24") is None, 5)


def test_routes_flushed_silently_by_the_kernel_leave_the_rib(daemon, netns):
    """A link set down, or an address deleted, makes the kernel drop routes
    without a notification; the RIB must not keep them."""
    d = daemon({"ospfv2.toml": TWO_AREAS}, log_filter="debug")
    assert d.wait_log(r"START: Main Event Loop") is not None
    netns.run("ip", "link", "add", "ifb9", "type", "ifb")
    netns.run("ip", "link", "set", "ifb9", "up")
    netns.run("ip", "addr", "add", "192.0.2.1/24", "dev", "ifb9")
    for flush in (("ip", "link", "set", "ifb9", "down"), ("ip", "addr", "del", "192.0.2.1/24", "dev", "ifb9")):
        netns.run("ip", "link", "set", "ifb9", "up")
        netns.run("ip", "addr", "replace", "192.0.2.1/24", "dev", "ifb9")
        netns.run("ip", "route", "replace", "203.0.113.0/24", "via", "192.0.2.2")
        assert wait_until(lambda: route_in_view(netns, "203.0.113.0/24"), 5), view(netns, "/ribv4/prefix")
        netns.run(*flush)
        assert "203.0.113.0/24" not in netns.run("ip", "route", "show").stdout
        assert wait_until(lambda: view(netns, "/ribv4/prefix") is not None
                          and route_in_view(netns, "203.0.113.0/24") is None, 5), flush


def test_kernel_state_before_start_is_replayed(daemon, netns):
    netns.run("ip", "link", "add", "ifb5", "type", "ifb")
    netns.run("ip", "link", "set", "ifb5", "up")
    netns.run("ip", "addr", "add", "192.0.2.1/24", "dev", "ifb5")
    netns.run("ip", "route", "add", "203.0.113.0/24", "via", "192.0.2.2")
    d = daemon({"ospfv2.toml": TWO_AREAS}, log_filter="debug")
    assert d.wait_log(r"START: Main Event Loop") is not None
    log = d.log()
    before_loop = log[:log.index("START: Main Event Loop")]
    added = re.search(r'Add "ifb5"\[IntfId\(\d+\)\][^\n]* event Added', before_loop)
    prefix = re.search(r'"ifb5"[^\n]*event IpPrefixAdded\(192\.0\.2\.1/24\)', before_loop)
    route = re.search(r"Route Entry Vacant: Route Protocol insert 203\.0\.113\.0/24", before_loop)
    assert added and prefix and route, before_loop[-3000:]
    # Links, then addresses, then routes.
    assert added.start() < prefix.start() < route.start()


def rib_takes(route):
    """Whether the RIB takes a route of `ip -j -4 route show table main`: one
    next hop, outside 127.0.0.0/8, without a gateway (connected, whatever
    its protocol) or through one with protocol boot or dhcp (static)."""
    if route.get("type", "unicast") != "unicast" or "nexthops" in route or route["dst"].startswith("127."):
        return False
    return "gateway" not in route or route.get("protocol", "boot") in ("boot", "dhcp")


def rib_equals_kernel(netns):
    """None when the RIB holds as many routes as the kernel's main table
    holds routes the RIB takes (no OSPF route is there to add to them),
    else a text on the difference."""
    overview = view(netns, "/ribv4")
    if not overview:
        return "the RIB view did not answer"
    out = netns.run("ip", "-j", "-4", "route", "show", "table", "main", timeout=60).stdout
    kernel = sum(1 for r in json.loads(out or "[]") if rib_takes(r))
    rib = overview[0].get("route_count")
    return None if rib == kernel else "RIB %s routes, kernel %d" % (rib, kernel)


def test_lost_notifications_are_recovered_from_a_fresh_dump(daemon, netns):
    """When the kernel drops notifications (receive queue full), the daemon
    re-reads links, addresses and routes and deletes what is gone. Routes
    of another protocol (a BGP daemon's, protocol 186) are re-read too: the
    one without a gateway is the RIB's as a connected route, the others
    never are, and the RIB ends as the kernel is."""
    d = daemon({"ospfv2.toml": TWO_AREAS}, log_filter="info")
    assert d.wait_log(r"START: PID=") is not None
    netns.run("ip", "link", "add", "ifb6", "type", "ifb")
    netns.run("ip", "link", "set", "ifb6", "up")
    netns.run("ip", "addr", "add", "192.0.2.1/24", "dev", "ifb6")
    netns.run("ip", "link", "add", "ifb8", "type", "ifb")
    netns.batch(["route add 198.51.100.0/26 dev ifb6 proto 186", "route add blackhole 198.51.100.64/26 proto 186",
                 "route add 198.51.100.128/26 via 192.0.2.2 proto 186"])
    assert wait_until(lambda: intf_in_view(netns, "ifb8"), 5)
    assert wait_until(lambda: best_route(d, "198.51.100.0/26"), 5)
    os.kill(d.pid, signal.SIGSTOP)
    try:
        # More route notifications than the notification socket holds.
        netns.batch(["route add 10.%d.%d.%d/32 via 192.0.2.2" % (i >> 16, (i >> 8) & 255, i & 255)
                     for i in range(OVERFLOW_BURST)])
        # Changes made once the queue is full reach the daemon only through
        # the re-read.
        netns.run("ip", "link", "del", "ifb8")
        netns.run("ip", "route", "add", "203.0.113.0/24", "via", "192.0.2.2")
        netns.batch(["route del 198.51.100.0/26 proto 186", "route add 198.51.100.192/26 dev ifb6 proto 186",
                     "route add blackhole 198.51.100.0/26 proto 186"])
    finally:
        os.kill(d.pid, signal.SIGCONT)
    assert d.wait_log(r"Netlink Read socket overflowed", timeout=60) is not None
    # Tens of thousands of routes: the listing view is no way to look for
    # one of them.
    assert wait_until(lambda: best_route(d, "203.0.113.0/24"), 60), "route added while queue was full"
    assert wait_until(lambda: view(netns, "/system/intf") is not None and intf_in_view(netns, "ifb8") is None, 60)
    assert intf_in_view(netns, "ifb6") is not None
    assert wait_until(lambda: best_route(d, "198.51.100.192/26"), 60), "connected route of protocol 186"
    last = []
    assert wait_until(lambda: last.append(rib_equals_kernel(netns)) or last[-1] is None, 60), last[-1:]
    for prefix in ("198.51.100.0/26", "198.51.100.64/26", "198.51.100.128/26"):
        assert best_route(d, prefix) is None, prefix


OSPF_ON_VETH = """
[ospf_v2]
router_id = "10.0.0.1"

[[ospf_v2.area]]
area_id = "0.0.0.0"
[[ospf_v2.area.intf]]
name = "^veth"
"""


def test_ospf_datagram_reaches_the_interface(daemon, netns):
    """A datagram on an OSPF interface's raw socket is read by the loop and
    handed on; unread ones never hold up the loop."""
    peer = Netns()
    try:
        netns.run("ip", "link", "add", "veth0", "type", "veth", "peer", "name", "vpeer", "netns", peer.name)
        netns.run("ip", "addr", "add", "10.1.0.1/24", "dev", "veth0")
        netns.run("ip", "link", "set", "veth0", "up")
        peer.run("ip", "addr", "add", "10.1.0.2/24", "dev", "vpeer")
        peer.run("ip", "link", "set", "vpeer", "up")
        d = daemon({"ospfv2.toml": OSPF_ON_VETH}, log_filter="quarnrtd=trace,quarnrtd::nl=info")
        assert d.wait_log(r"START: Main Event Loop") is not None
        send = ("import socket\n"
                "s=socket.socket(socket.AF_INET,socket.SOCK_RAW,89)\n"
                "s.sendto(bytes([2,1,0,44])+bytes(40),('10.1.0.1',0))\n")
        m = None
        for _ in range(20):  # the first ones may arrive before carrier settles
            peer.run("python3", "-c", send)
            m = d.wait_log(r"\[TRACE quarnrtd\] Rx 64 bytes from OSPFv2 socket 10\.1\.0\.2 \"veth0\"", timeout=0.5)
            if m:
                break
        assert m is not None, d.log()[-3000:]
        assert d.wait_exit(timeout=0.2) is None
    finally:
        peer.close()
