"""Route changes written to a namespace's kernel through one route-netlink
socket, many requests to a send, instead of one `ip` request per route.

`ip -batch` of a large table spends most of its time in `ip` itself, and a
request at a time waits its turn at the kernel's routing lock, which every
namespace of the host shares: on a busy host 200,000 routes took longer
than two minutes. Here a send carries some 4,000 requests, which the kernel
takes in one after the other while the sender waits, so a load finishes
in a few seconds on a quiet host and goes on, slower but steadily, on a
busy one; each send's return is progress, and nothing waits on a clock.

`route_lines` reads the `ip -batch` forms the tests write:

    route add|replace|del [blackhole|unicast] PREFIX [via GW] [dev DEV]
          [proto NAME|NUMBER] [metric|priority N] [table N]

with ip's defaults (an added route is `proto boot`; a deletion without a
type, protocol or metric matches any). `split_batch` tells them from the
lines it cannot read, which `Netns.batch` leaves to `ip -batch`.

Requests ask for no acknowledgement: the kernel answers only those it
refuses, with an error that names the request's sequence number. Those
are read after each send and reported, first refusal first, once the
whole batch has been sent, as `ip -batch -force` would.
"""

import errno
import os
import socket
import struct

from nsutil import inside

NETLINK_ROUTE = 0
RTM_NEWROUTE, RTM_DELROUTE = 24, 25
NLMSG_ERROR = 2
NLM_F_REQUEST, NLM_F_REPLACE, NLM_F_EXCL, NLM_F_CREATE = 0x1, 0x100, 0x200, 0x400
RTA_DST, RTA_OIF, RTA_GATEWAY, RTA_PRIORITY, RTA_TABLE = 1, 4, 5, 6, 15
RTN_UNICAST, RTN_BLACKHOLE = 1, 6
RT_SCOPE_UNIVERSE, RT_SCOPE_LINK, RT_SCOPE_NOWHERE = 0, 253, 255
NETLINK_CAP_ACK = 10
SOL_NETLINK = 270

# /etc/iproute2/rt_protos, as far as the tests name them.
PROTOCOLS = {"unspec": 0, "redirect": 1, "kernel": 2, "boot": 3, "static": 4, "bird": 12, "zebra": 11,
             "dhcp": 16, "bgp": 186, "isis": 187, "ospf": 188, "rip": 189, "eigrp": 192}
_OPS = {"add": (RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL), "replace": (RTM_NEWROUTE, NLM_F_CREATE | NLM_F_REPLACE),
        "change": (RTM_NEWROUTE, NLM_F_REPLACE), "del": (RTM_DELROUTE, 0), "delete": (RTM_DELROUTE, 0)}
_TYPES = {"unicast": RTN_UNICAST, "blackhole": RTN_BLACKHOLE}
# Requests per send: some 60 bytes each, well inside the send buffer set
# below.
PER_SEND = 4096


def _attr(kind, payload):
    return struct.pack("=HH", 4 + len(payload), kind) + payload + b"\0" * (-len(payload) % 4)


_HEAD = struct.Struct("=IHHIIBBBBBBBBIHH4s")  # nlmsghdr, rtmsg, RTA_DST


def _tail(words):
    """(gateway, dev, protocol, metric, table) of the words after a route's
    prefix, or None when one is not understood."""
    gw = dev = proto = metric = None
    table = 254
    if len(words) % 2:
        return None
    for key, val in zip(words[::2], words[1::2]):
        try:
            if key == "via":
                gw = socket.inet_aton(val)
            elif key == "dev":
                dev = val
            elif key == "proto":
                proto = PROTOCOLS[val] if val in PROTOCOLS else int(val)
            elif key in ("metric", "priority"):
                metric = int(val)
            elif key == "table":
                table = {"main": 254, "local": 255}.get(val) or int(val)
            else:
                return None
        except (OSError, ValueError, KeyError):
            return None
    return gw, dev, proto, metric, table


def parse(line, _tails={}):
    """(op, type or None, dst bytes, length, tail) of an `ip -batch` route
    line, tail as `_tail` gives it, or None when it is not one this module
    writes. The tails of a large batch are mostly alike (one gateway, one
    protocol): each is read once."""
    f = line.split(None, 3)
    if len(f) < 3 or f[0] != "route" or f[1] not in _OPS:
        return None
    op = f[1]
    rtype = _TYPES.get(f[2])
    if rtype is not None:
        f = line.split(None, 4)[1:]
    if len(f) < 3:
        return None
    addr, _, plen = f[2].partition("/")
    try:
        dst = socket.inet_aton(addr)
        length = int(plen) if plen else 32
    except (OSError, ValueError):
        return None
    if addr.count(".") != 3 or not 0 <= length <= 32:
        return None
    rest = f[3] if len(f) > 3 else ""
    tail = _tails.get(rest)
    if tail is None:
        tail = _tail(rest.split())
        if tail is None:
            return None
        if len(_tails) < 1024:
            _tails[rest] = tail
    return op, rtype, dst, length, tail


def split_batch(lines):
    """The lines in runs of one kind, in order: (True, [(parsed route,
    line)]) or (False, [other lines])."""
    runs = []
    for line in lines:
        line = line.strip()
        if not line:
            continue
        r = parse(line)
        kind = r is not None
        if not runs or runs[-1][0] != kind:
            runs.append((kind, []))
        runs[-1][1].append((r, line) if kind else line)
    return runs


def _shape(op, rtype, tail, ifindex, _shapes={}):
    """What a request of this kind says besides its prefix: (type, flags,
    rtm_table, protocol, scope, route type, attributes after RTA_DST)."""
    key = (op, rtype, tail)
    if key in _shapes and tail[1] is None:
        return _shapes[key]
    gw, dev, proto, metric, table = tail
    kind, flags = _OPS[op]
    if kind == RTM_NEWROUTE:
        rtype = rtype or RTN_UNICAST
        proto = 3 if proto is None else proto
        # As ip: a unicast route without a gateway is on the link.
        scope = RT_SCOPE_LINK if rtype == RTN_UNICAST and gw is None else RT_SCOPE_UNIVERSE
    else:
        rtype, proto, scope = rtype or 0, proto or 0, RT_SCOPE_NOWHERE
    attrs = b""
    if table >= 256:
        attrs += _attr(RTA_TABLE, struct.pack("=I", table))
    if gw is not None:
        attrs += _attr(RTA_GATEWAY, gw)
    if dev is not None:
        attrs += _attr(RTA_OIF, struct.pack("=I", ifindex[dev]))
    if metric is not None:
        attrs += _attr(RTA_PRIORITY, struct.pack("=I", metric))
    shape = (kind, NLM_F_REQUEST | flags, table if table < 256 else 0, proto, scope, rtype, attrs)
    if dev is None:
        _shapes[key] = shape
    return shape


def _message(seq, route, ifindex):
    op, rtype, dst, length, tail = route
    kind, flags, rtm_table, proto, scope, rtype, attrs = _shape(op, rtype, tail, ifindex)
    return _HEAD.pack(_HEAD.size + len(attrs), kind, flags, seq, 0, socket.AF_INET, length, 0, 0, rtm_table,
                      proto, scope, rtype, 0, 8, RTA_DST, dst) + attrs


def _refusals(sock, into):
    """Reads the errors the kernel queued: (sequence number, errno)."""
    while True:
        try:
            data = sock.recv(1 << 20, socket.MSG_DONTWAIT)
        except BlockingIOError:
            return
        except OSError as e:
            if e.errno == errno.ENOBUFS:  # more refusals than the buffer held
                into.append((-1, errno.ENOBUFS))
                continue
            raise
        off = 0
        while off + 16 <= len(data):
            length, kind, _, seq, _ = struct.unpack_from("=IHHII", data, off)
            if length < 16:
                break
            if kind == NLMSG_ERROR and off + 20 <= len(data):
                err = -struct.unpack_from("=i", data, off + 16)[0]
                if err:
                    into.append((seq, err))
            off += (length + 3) & ~3


def write_routes(ns_name, routes, lines=None):
    """Sends the parsed `routes` to the kernel of namespace `ns_name`.
    Raises AssertionError naming the first refused route (its text from
    `lines`, when given) and how many were refused."""
    with inside(ns_name):
        sock = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, NETLINK_ROUTE)
        devs = {r[4][1] for r in routes if r[4][1] is not None}
        ifindex = {d: socket.if_nametoindex(d) for d in devs}
    refused = []
    with sock:
        sock.setsockopt(SOL_NETLINK, NETLINK_CAP_ACK, 1)
        for opt, size in ((33, 8 << 20), (32, 4 << 20)):  # SO_RCVBUFFORCE, SO_SNDBUFFORCE
            try:
                sock.setsockopt(socket.SOL_SOCKET, opt, size)
            except OSError:
                pass
        sock.bind((0, 0))
        for start in range(0, len(routes), PER_SEND):
            chunk = routes[start:start + PER_SEND]
            sock.send(b"".join(_message(start + n + 1, r, ifindex) for n, r in enumerate(chunk)))
            _refusals(sock, refused)
        _refusals(sock, refused)
    if refused:
        seq, err = refused[0]
        what = (lines[seq - 1] if lines and 0 < seq <= len(lines) else "request %d" % seq) if seq > 0 else "?"
        raise AssertionError("the kernel refused %d of %d route changes; the first, %r: %s"
                             % (len(refused), len(routes), what, os.strerror(err)))
