"""A scripted OSPFv2 neighbour for the lab: a raw socket of this process
in a lab router's namespace, which sends what the test says and reads
what the daemon sends, with no routing suite behind it.

`Speaker` sends Hellos listing the routers it heard, goes Full with the
daemon as the slave of the database exchange (it describes nothing, so
it requests nothing), acknowledges the daemon's LS Updates, and otherwise
sends any packet the test builds: well-formed ones (LS Updates of LSAs it
makes, with their Fletcher checksums) or deliberately broken ones, also
under another router id, also from other source addresses of the subnet
(`send_from`). Its part in the exchange and its acknowledgements
can be switched off (`answer_dd`, `ack_updates`); a packet can carry
IPv4 options. Its
router id must be lower than the daemon's (the slave's role); its priority
is 0, so it is never DR or BDR. Everything it receives is kept, decoded
to the OSPF header, for the test to look at.

The socket is made inside the namespace by this thread entering it with
setns for the moment of its creation; it stays there afterwards. Every
wait is bounded by the caller's time.
"""

import collections
import ipaddress
import select
import socket
import struct
import time

from nsutil import inside

ALL_SPF, ALL_DR = "224.0.0.5", "224.0.0.6"
HELLO, DD, LS_REQ, LS_UPD, LS_ACK = 1, 2, 3, 4, 5
OSPF_HDR_LEN, LSA_HDR_LEN = 24, 20
DD_I, DD_M, DD_MS = 0x04, 0x02, 0x01
OPT_E = 0x02
ROUTER, NETWORK, AS_EXTERNAL = 1, 2, 5
TRANSIT = 2  # a Router-LSA link's type


def _a2b(addr):
    return socket.inet_aton(addr)


def _b2a(b):
    return str(ipaddress.IPv4Address(bytes(b)))


def ip_checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def ospf_packet(kind, router_id, body, area="0.0.0.0"):
    """An OSPFv2 packet of `kind` around `body`, null authentication."""
    hdr = struct.pack("!BBH4s4sHH8s", 2, kind, OSPF_HDR_LEN + len(body), _a2b(router_id), _a2b(area), 0, 0,
                      bytes(8))
    pkt = hdr + body
    csum = ip_checksum(pkt[:16] + pkt[24:])
    return pkt[:12] + struct.pack("!H", csum) + pkt[14:]


def fletcher(lsa):
    """The LSA checksum of `lsa` (its checksum field ignored): the ISO
    Fletcher checksum over everything but the age, placed so that the
    whole sums to zero."""
    data = bytearray(lsa[2:])
    data[14:16] = b"\0\0"
    c0 = c1 = 0
    for b in data:
        c0 = (c0 + b) % 255
        c1 = (c1 + c0) % 255
    k = 14  # the checksum's offset in `data`
    x = ((len(data) - k - 1) * c0 - c1) % 255
    y = (c1 - (len(data) - k) * c0) % 255
    return ((x or 255) << 8) | (y or 255)


def lsa(kind, lsid, adv, seq, body, age=1, options=OPT_E):
    """An LSA with a valid checksum."""
    raw = struct.pack("!HBB4s4sIHH", age, options, kind, _a2b(lsid), _a2b(adv), seq & 0xFFFFFFFF, 0,
                      LSA_HDR_LEN + len(body)) + body
    return raw[:16] + struct.pack("!H", fletcher(raw)) + raw[18:]


def external(prefix, adv, seq=0x80000001, metric=20, age=1):
    """An AS-external LSA of `adv` for `prefix` ("a.b.c.d/len"), type 2."""
    net = ipaddress.IPv4Network(prefix)
    body = _a2b(str(net.netmask)) + struct.pack("!I", 0x80000000 | metric) + bytes(4) + bytes(4)
    return lsa(AS_EXTERNAL, str(net.network_address), adv, seq, body, age)


def router_lsa(adv, links, seq=0x80000001, age=1):
    """A Router-LSA of `adv`, no flags, with `links`, each (link id, link
    data, type, metric)."""
    body = struct.pack("!BBH", 0, 0, len(links)) + b"".join(
        _a2b(lid) + _a2b(data) + struct.pack("!BBH", kind, 0, metric) for lid, data, kind, metric in links)
    return lsa(ROUTER, adv, adv, seq, body, age)


def network_lsa(lsid, adv, mask, routers, seq=0x80000001, age=1):
    """A Network-LSA of `adv` under `lsid` listing `routers`."""
    return lsa(NETWORK, lsid, adv, seq, _a2b(mask) + b"".join(_a2b(r) for r in routers), age)


def ls_update_body(lsas):
    return struct.pack("!I", len(lsas)) + b"".join(lsas)


def lsa_headers(body, count):
    """The 20-byte headers of the `count` LSAs of an LS Update body after
    its count, as far as their lengths hold."""
    out, off = [], 4
    for _ in range(count):
        if off + LSA_HDR_LEN > len(body):
            break
        length = struct.unpack("!H", body[off + 18:off + 20])[0]
        out.append(body[off:off + LSA_HDR_LEN])
        if length < LSA_HDR_LEN:
            break
        off += length
    return out


Received = collections.namedtuple("Received", "ts src dst kind router_id body")


def send_paced(rate, seconds, send_one, between):
    """Calls `send_one()` `rate` times a second for `seconds` s, on the
    clock and not after the last batch (a late batch is caught up), and
    `between()` after each batch."""
    start = time.monotonic()
    sent = 0
    while True:
        due = int((time.monotonic() - start) * rate)
        if due >= rate * seconds:
            return
        while sent < due:
            send_one()
            sent += 1
        between()


class Speaker:
    def __init__(self, router, ifname, addr, router_id, hello=1, dead=4, mtu=1500, prefix_len=24):
        self.ns, self.ifname, self.addr, self.router_id = router.name, ifname, addr, router_id
        self.hello, self.dead, self.mtu = hello, dead, mtu
        self.mask = str(ipaddress.IPv4Network("0.0.0.0/%d" % prefix_len).netmask)
        with inside(self.ns):
            s = socket.socket(socket.AF_INET, socket.SOCK_RAW, 89)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, ifname.encode())
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, _a2b(addr))
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 1)
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 0)
        for group in (ALL_SPF, ALL_DR):
            s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, _a2b(group) + _a2b(addr))
        s.setblocking(False)
        self.sock = s
        self.heard = {}  # router id -> source address of its Hellos
        self.dr = self.bdr = "0.0.0.0"
        self.received = []
        # Take part in the database exchange / acknowledge LS Updates.
        self.answer_dd = True
        self.ack_updates = True
        self._next_hello = 0.0
        self._dd_last = None  # (seq, our answer) of the exchange as slave
        self.exchange_done = False

    def close(self):
        self.sock.close()
        if getattr(self, "_spoof", None) is not None:
            self._spoof.close()

    # -- sending
    def send(self, kind, body, dst=ALL_SPF, router_id=None, ip_options=None):
        """Sends one packet; `ip_options` (bytes, a multiple of 4) go in
        its IPv4 header."""
        if ip_options:
            self.sock.setsockopt(socket.IPPROTO_IP, socket.IP_OPTIONS, ip_options)
        try:
            self.sock.sendto(ospf_packet(kind, router_id or self.router_id, body), (dst, 0))
        finally:
            if ip_options:
                self.sock.setsockopt(socket.IPPROTO_IP, socket.IP_OPTIONS, b"")

    def send_from(self, src, kind, body, router_id, dst=ALL_SPF):
        """Sends one packet from the IPv4 source `src`, an address of the
        subnet that the interface need not hold, as router `router_id`:
        one host speaking for many. The IPv4 header is built here (a raw
        socket of IPPROTO_RAW), TTL 1 and precedence Internetwork Control
        as a router's own; its socket is made at the first call."""
        if getattr(self, "_spoof", None) is None:
            with inside(self.ns):
                s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, self.ifname.encode())
            s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, _a2b(self.addr))
            self._spoof = s
        pkt = ospf_packet(kind, router_id, body)
        # The kernel fills in the checksum and the identification.
        ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0xC0, 20 + len(pkt), 0, 0, 1, 89, 0, _a2b(src), _a2b(dst))
        self._spoof.sendto(ip + pkt, (dst, 0))

    def send_hello(self):
        body = struct.pack("!4sHBBI4s4s", _a2b(self.mask), self.hello, OPT_E, 0, self.dead, _a2b(self.dr),
                           _a2b(self.bdr)) + b"".join(_a2b(r) for r in self.heard)
        self.send(HELLO, body)

    def dd_body(self, seq, flags, headers=b"", mtu=None):
        return struct.pack("!HBBI", self.mtu if mtu is None else mtu, OPT_E, flags, seq) + headers

    # -- receiving
    def _read(self):
        try:
            data, _ = self.sock.recvfrom(65535)
        except BlockingIOError:
            return None
        ihl = (data[0] & 15) * 4
        pkt = data[ihl:]
        if len(pkt) < OSPF_HDR_LEN or pkt[0] != 2:
            return None
        length = struct.unpack("!H", pkt[2:4])[0]
        r = Received(time.monotonic(), _b2a(data[12:16]), _b2a(data[16:20]), pkt[1], _b2a(pkt[4:8]),
                     pkt[OSPF_HDR_LEN:length])
        self.received.append(r)
        return r

    def _answer(self, r):
        if r.kind == HELLO and len(r.body) >= 20:
            self.heard[r.router_id] = r.src
            self.dr, self.bdr = _b2a(r.body[12:16]), _b2a(r.body[16:20])
        elif r.kind == DD and self.answer_dd and len(r.body) >= 8:
            _, _, flags, seq = struct.unpack("!HBBI", r.body[:8])
            # The slave echoes each master packet's number, describing
            # nothing; a repeat gets the same answer again.
            if self._dd_last and self._dd_last[0] == seq:
                self.send(DD, self._dd_last[1], dst=r.src)
                return
            if flags & DD_MS:
                answer = self.dd_body(seq, 0)
                self._dd_last = (seq, answer)
                self.send(DD, answer, dst=r.src)
                if not flags & DD_I and not flags & DD_M:
                    self.exchange_done = True
        elif r.kind == LS_UPD and self.ack_updates and len(r.body) >= 4:
            count = struct.unpack("!I", r.body[:4])[0]
            hdrs = lsa_headers(r.body, count)
            if hdrs:
                self.send(LS_ACK, b"".join(hdrs), dst=r.src)

    def pump(self, seconds, until=None):
        """Reads, answers and sends Hellos for up to `seconds`, or until
        `until()` holds; returns whether it held (True without `until`)."""
        end = time.monotonic() + seconds
        while True:
            now = time.monotonic()
            if now >= self._next_hello:
                self.send_hello()
                self._next_hello = now + self.hello
            while True:
                r = self._read()
                if r is None:
                    break
                self._answer(r)
            if until is not None and until():
                return True
            now = time.monotonic()
            if now >= end:
                return until is None
            select.select([self.sock], [], [], min(end, self._next_hello) - now if min(end, self._next_hello) > now
                          else 0)

    def since(self, mark, kind=None, src=None):
        """The packets received after the first `mark` ones, of `kind` and
        from `src` when given."""
        return [r for r in self.received[mark:] if (kind is None or r.kind == kind) and (src is None or r.src == src)]
