#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets: fuzz/corpus/<target>/.

Each fuzz target starts its runs from these inputs instead of from nothing,
so that mutations begin inside the readers and routers rather than at their
first length check. The seeds are the inputs the unit tests already use:
captured packets and netlink datagrams are read by name out of the test
sources (a renamed vector stops this script with its name), requests and
configuration files are written here in the forms the tests exercise, and
each target gets a few malformed inputs beside the good ones.

The layout of every seed follows what its target does with the bytes
(fuzz/*_fuzz.cc): ipv4_hdr_fuzz takes the last byte as the distance of the
end mark from the end, bgp_msg_fuzz reads the bytes as a whole message, as
an OPEN body and as a length-prefixed NOTIFICATION body, and nl_recv_fuzz
takes the sequence number at offset 8 as the one pending.

Running it again rewrites every corpus directory from scratch, so the
files in the repository are exactly what this script produces.
"""
import hashlib
import re
import shutil
import struct
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
TESTS = ROOT / "tests"
CORPUS = ROOT / "fuzz" / "corpus"


# ---------------------------------------------------------------- test vectors

def test_const(file, name):
    """The concatenated string literals of `const char* [const] NAME = ...;`."""
    text = (TESTS / file).read_text()
    m = re.search(r"const char\*\s*(?:const\s+)?" + re.escape(name) + r"\s*=\s*((?:\s*\"[^\"]*\")+)\s*;", text)
    if not m:
        sys.exit(f"make_fuzz_corpus: {name} not found in tests/{file}")
    return "".join(re.findall(r"\"([^\"]*)\"", m.group(1)))


def hexb(s):
    """Bytes from lower-case hex, other characters skipped (as tests/test_util.h)."""
    return bytes.fromhex("".join(c for c in s if c in "0123456789abcdef"))


def vec(file, name):
    return hexb(test_const(file, name))


def inet_sum(b):
    """The Internet checksum of `b` (odd length padded with zero)."""
    if len(b) % 2:
        b += b"\0"
    s = sum(struct.unpack(f"!{len(b) // 2}H", b))
    while s > 0xFFFF:
        s = (s & 0xFFFF) + (s >> 16)
    return (~s) & 0xFFFF


def ospf_fix(pkt):
    """An OSPF packet with its length field and checksum made right. The
    daemon's checksum covers the authentication bytes too."""
    p = bytearray(pkt)
    p[2:4] = struct.pack("!H", len(p))
    p[12:14] = b"\0\0"
    p[12:14] = struct.pack("!H", inet_sum(bytes(p)))
    return bytes(p)


def fletcher_lsa(lsa):
    """An LSA with its Fletcher checksum (bytes 16-17) made right."""
    b = bytearray(lsa)
    b[16:18] = b"\0\0"
    data = b[2:]
    c0 = c1 = 0
    for x in data:
        c0 = (c0 + x) % 255
        c1 = (c1 + c0) % 255
    pos = 14  # of the checksum field within data
    n = len(data)
    x = ((n - pos - 1) * c0 - c1) % 255
    y = (510 - c0 - x) % 255
    b[16] = x or 255
    b[17] = y or 255
    return bytes(b)


# ---------------------------------------------------------------- per target

def op_cmd_seeds():
    # Every view request in each form the decoder accepts (record and array
    # forms, unknown fields, escapes), then malformed ones.
    good = [
        '{"flags":[0],"target":{"System":"Overview"}}',
        '{"target":{"System":"Overview"},"flags":[0]}',
        '{"flags":{"bits":2},"target":{"System":"Overview"}}',
        '{"flags":[0],"target":{"System":{"Intfs":null}}}',
        '{"flags":{"bits":16},"target":{"System":{"Intfs":"eth0"}}}',
        '{"flags":[0],"target":{"System":{"Intfs":"eth\\u0030\\t\\"\\ud83d\\ude00"}}}',
        '{"flags":[0],"target":{"System":{"Overview":null}}}',
        '{"flags":{"bits":0},"target":{"Bgp":"Overview"}}',
        '{"flags":{"bits":16},"target":{"Bgp":{"Neighs":null}}}',
        '{"flags":{"bits":16},"target":{"Bgp":{"Neighs":"10.0.0.1"}}}',
        '{"flags":[0],"target":{"OspfV2":"Overview"}}',
        '{"flags":[0],"target":{"OspfV2":"AsLsDb"}}',
        '{"flags":[0],"target":{"OspfV2":{"LsDb":"0.0.0.1"}}}',
        '{"flags":{"bits":0},"target":{"OspfV2":{"Area":{"area_id":"0.0.0.0","intf_info_req":true,'
        '"neigh_info_req":false}}}}',
        '{"flags":[0],"target":{"OspfV2":{"Area":[null,false,"eth0",true,"1.1.1.1"]}}}',
        '{"flags":[1],"target":{"OspfV2":{"Area":{"area_id":"0.0.0.1","intf_info_req":true,'
        '"intf_name":"eth1","neigh_info_req":true,"neigh_id":"2.2.2.2"}}}}',
        '{"flags":[0],"target":{"OspfV2":{"NetworkRoutes":"192.0.2.5/24"}}}',
        '{"flags":[0],"target":{"OspfV2":{"NetworkRoutes":null}}}',
        '{"flags":[0],"target":{"OspfV2":{"RouterRoutes":null}}}',
        '{"flags":[0],"target":{"OspfV2":{"RouterRoutes":"3.3.3.3"}}}',
        '{"flags":[4],"target":{"Rib":"Overview"}}',
        '[[0],{"Rib":{"Routes":[null,{"bits":3}]}}]',
        '{"flags":{"bits":10},"target":{"Rib":{"Routes":["10.0.0.0/8",[1]]}}}',
        '{"flags":{"bits":255},"target":{"Rib":{"Routes":[null,{"bits":0}]}}}',
        '{"comment":{"x":[1,2,{"y":null}]},"flags":{"bits":1,"comment":"a","comment":"b"},'
        '"target":{"OspfV2":{"Area":{"comment":1,"area_id":null,"intf_info_req":false,"neigh_info_req":false}}}}',
        '{"fl\\u0061gs":[0],"target":{"System":"Overview"}}',
        ' \n{ "flags" : [ 24 ] , "target" : { "System" : "Overview" } }\n',
    ]
    bad = [
        '{"flags":[0],"flags":[0],"target":{"System":"Overview"}}',
        '{"flags":{"bits":256},"target":{"System":"Overview"}}',
        '{"flags":{"bits":1e0},"target":{"System":"Overview"}}',
        '{"flags":[0],"target":{"System":"Overview","Rib":"Overview"}}',
        '{"flags":[0],"target":{"System":{"Intfs":"\\ud800"}}}',
        '{"flags":[0],"target":{"Rib":{"Routes":["10.0.0.0\\/8",[3]]}}}',
        '{"flags":[0],"target":{"OspfV2":{"Area":[null,false,null,false]}}}',
        '{"flags":[0],"target":{"System":"Overview"}}x',
        '{"flags":[0],"target":{"System":"Overv',
        '{"flags":[0],"target":{"System":"Overview"},"comment":' + "[" * 200 + "]" * 200 + "}",
        "nul",
        "",
    ]
    return [(f"req_{i:02d}", s.encode()) for i, s in enumerate(good)] + \
           [(f"bad_{i:02d}", s.encode()) for i, s in enumerate(bad)]


def http_seeds():
    paths = [
        "/system", "/system/json", "/system/json-pretty", "/system/intf", "/system/intf/json",
        "/system/intf/json-pretty", "/ribv4", "/ribv4/json", "/ribv4/prefix", "/ribv4/prefix/json-pretty",
        "/ospfv2", "/ospfv2/json", "/ospfv2/lsdb", "/ospfv2/lsdb/json", "/ospfv2/prefix-network",
        "/ospfv2/prefix-router/json", "/ospfv2/area?area_id=0.0.0.0", "/ospfv2/area?area_id=0/intf",
        "/ospfv2/area?area_id=+1/intf/neigh/json", "/ospfv2/area?area_id=10.0.0.1/lsdb/json-pretty",
        "/ospfv2/area?area_id=x", "/favicon.ico", "/",
    ]
    out = []
    for i, p in enumerate(paths):
        out.append((f"get_{i:02d}", f"GET {p} HTTP/1.1\r\nHost: 127.0.0.1:8000\r\nAccept: */*\r\n\r\n".encode()))
    out += [
        ("get_http10", b"GET /system HTTP/1.0\n\n"),
        ("get_lower_headers", b"\r\nget /ribv4 HTTP/1.1\r\nHost: a b  \r\nX-Empty:\r\n\r\nbody"),
        ("post", b"POST /system HTTP/1.1\r\n\r\n"),
        ("utf8_path", "GET /\u00e9 HTTP/1.1\r\n\r\n".encode()),
        ("bad_version", b"GET /system HTTP/2.0\r\n\r\n"),
        ("bad_token", b"GE(T /system HTTP/1.1\r\n\r\n"),
        ("bad_newline", b"GET /system HTTP/1.1\r\r\n"),
        ("bad_header_name", b"GET /system HTTP/1.1\r\nBad Name: x\r\n\r\n"),
        ("bad_header_value", b"GET /system HTTP/1.1\r\nA: x\x01y\r\n\r\n"),
        ("partial", b"GET /system HTTP/1.1\r\n"),
        ("many_headers", b"GET / HTTP/1.1\r\n" + b"H: v\r\n" * 33 + b"\r\n"),
    ]
    return out


def ospfv2_packets():
    f = "ospfv2_test.cc"
    hello = vec(f, "HELLO")
    dd_two = vec(f, "DD_TWO")
    # A Hello with three neighbours, and an LS Ack of the two headers the DD
    # packet carries; both get their length and checksum made right.
    hello3 = ospf_fix(hello[:24] + hexb("fffffffc 000a 12 00 00000028 0a000001 0a000002 "
                                        "01010101 03030303 02020202"))
    ack = ospf_fix(bytes([2, 5]) + dd_two[2:24] + dd_two[32:])
    return [
        ("hello", hello),
        ("hello_3_neighs", hello3),
        ("dd_init", vec(f, "DD_INIT")),
        ("dd_two", dd_two),
        ("ls_req", vec(f, "LS_REQ")),
        ("ls_update", vec(f, "LS_UPDATE")),
        ("ls_ack", ack),
        ("hello_au_simple", ospf_fix(hello[:14] + hexb("0001 7365637265740000") + hello[24:])),
        ("bad_checksum", hello[:13] + b"\x3c" + hello[14:]),
        ("bad_version", b"\x03" + hello[1:]),
        ("short", hello[:10]),
    ]


def ospf_rx_seeds():
    # One datagram to a running instance (fuzz/ospf_rx_fuzz.cc): a flags
    # byte (bits 0-1 the LAN's state before it: 0 Wait, 1 Wait with
    # 10.0.0.2 in Init, 2 Backup, 3 DR; bit 2 keep the checksum), the
    # seconds the clock then moves on, the sender (0 and 1: the next four
    # bytes as source on the LAN or the point-to-point link; 2 to 8 the
    # neighbours below), four source bytes, the OSPF packet. We are
    # 10.0.0.1 (10.0.0.1/24 with MTU 140, and 10.0.1.1 on the point-to-point
    # link with MTU 1500). Senders: 2 router 10.0.0.2 on the LAN, 3 router
    # 10.0.0.2 from 10.0.1.2, and on the LAN, once it has a DR (setups 2
    # and 3): 4 router 9.0.0.3 (ExStart), 5 router 10.0.0.4 (Exchange, we
    # slave), 6 router 9.0.0.5 (Exchange, we master), 7 router 10.0.0.6
    # (Loading, we slave), 8 router 9.0.0.7 (Full, we master), from
    # 10.0.0.3 to 10.0.0.7.
    us = "0a000001"
    rids = {2: "0a000002", 3: "0a000002", 4: "09000003", 5: "0a000004", 6: "09000005", 7: "0a000006",
            8: "09000007"}
    lan_mtu, ptp_mtu = 140, 1500
    f_i, f_m, f_ms = 4, 2, 1

    def our_seq(s):
        # Our ExStart sequence number towards sender s.
        return (s << 16) + 1

    def peer_seq(s):
        # What a sender that makes us slave opened with.
        return (s << 16) | 0x8000

    def pak(type_, body, rid):
        return ospf_fix(hexb(f"02 {type_:02x} 0000 {rid} 00000000 0000 0000 0000000000000000") + body)

    def hello(ptp=False, prio=1, dr="00000000", bdr="00000000", neighs=(us,), hello_int=10, rid=rids[2]):
        mask = "00000000" if ptp else "ffffff00"
        return pak(1, hexb(f"{mask} {hello_int:04x} 02 {prio:02x} 00000028 {dr} {bdr} " + " ".join(neighs)), rid)

    def lsa_hdr(type_, lsid, adv=None, seq=0x80000001, age=1, length=36, cksum=0x1234):
        return struct.pack("!HBB4s4sIHH", age, 2, type_, hexb(lsid), hexb(adv or lsid), seq, cksum, length)

    def dd(sender, flags, seq, hdrs=b"", mtu=None, opts=2):
        mtu = mtu or (ptp_mtu if sender == 3 else lan_mtu)
        return pak(2, struct.pack("!HBBI", mtu, opts, flags, seq) + hdrs, rids[sender])

    def ls_req(sender, *keys):
        return pak(3, b"".join(struct.pack("!I", t) + hexb(i) + hexb(a) for t, i, a in keys), rids[sender])

    def seed(body, sender=2, setup=0, secs=0, src="00000000", keep_checksum=False):
        return bytes([setup | int(keep_checksum) << 2, secs, sender]) + hexb(src) + body

    # Headers a neighbour may list: one we lack, the Summary-LSA we hold,
    # an older and a newer 10.0.0.2 Router-LSA (we hold 0x80000005), a
    # newer AS-external LSA.
    unknown = lsa_hdr(1, "0a010001")
    unknown2 = lsa_hdr(1, "0a010002")
    same = fletcher_lsa(lsa_hdr(3, "ac100000", "0a000004", age=20, length=28) + hexb("ffff0000 00000005"))[:20]
    older = lsa_hdr(1, "0a000002", seq=0x80000003)
    newer = lsa_hdr(1, "0a000002", seq=0x80000006)
    ext_newer = lsa_hdr(5, "c0000200", "0a000005", seq=0x80000002, length=36)
    bad_type = lsa_hdr(12, "0a010003")
    short_len = lsa_hdr(1, "0a010004", length=19)
    maxage = lsa_hdr(1, "0a010005", age=3600)

    router = vec("lsa_vectors.h", "kFrrRouterLsaAbr")
    dd_init = pak(2, hexb("05dc 02 07 00001234"), rids[2])
    dd_hdrs = pak(2, hexb("05dc 02 02 00001234") + router[:20], rids[2])
    ls_req_frr = pak(3, hexb("00000001") + router[4:12], rids[2])
    ls_upd = pak(4, struct.pack("!I", 1) + router, rids[2])
    ls_ack = pak(5, router[:20], rids[2])

    # Whole LSAs (checksum made right), LS Updates and LS Acks.
    def lsa(type_, lsid, adv, seq, body, age=1):
        body = hexb(body)
        head = struct.pack("!HBB4s4sIHH", age, 2, type_, hexb(lsid), hexb(adv), seq, 0, 20 + len(body))
        return fletcher_lsa(head + body)

    def lsu(sender, *lsas, count=None):
        n = len(lsas) if count is None else count
        return pak(4, struct.pack("!I", n) + b"".join(lsas), rids[sender])

    def lsack(sender, *lsas):
        return pak(5, b"".join(x[:20] for x in lsas), rids[sender])

    # The LSAs the target installs, byte for byte (an LS Update or LS Ack
    # naming the same instance must carry the same checksum): Router-LSAs
    # of 10.0.0.2 (0x80000005) and 9.0.0.3, a Network-LSA and a
    # Summary-LSA of 10.0.0.4, AS-external LSAs of 10.0.0.5, one of them
    # at MaxAge and on the retransmission lists of senders 6 to 8.
    stub_body = "0000 0001 0a000000 ffffff00 03 00 000a"

    def held_router(rid, seq):
        return lsa(1, rid, rid, seq, stub_body, age=30)

    def held_external(lsid, seq=0x80000001, age=50):
        return lsa(5, lsid, "0a000005", seq, "ffffff00 80000014 00000000 00000000", age=age)

    held_network = lsa(2, "0a000501", "0a000004", 0x80000001, "ffffff00 0a000004 0a000009", age=100)
    held_summary = lsa(3, "ac100000", "0a000004", 0x80000001, "ffff0000 00000005", age=20)
    dead = held_external("cb007100", age=3600)
    # Ours once sender 8 is Full, on the lists of senders 5 to 8: as
    # Backup (setup 2) the Router-LSA 0x80000002 with a stub link for the
    # LAN, as DR (setup 3) 0x80000003 with a transit link and the
    # Network-LSA 0x80000002 listing us and 9.0.0.7; both with the
    # unnumbered link to 10.0.0.2.
    ptp_link = "0a000002 00000002 01 00 000a"

    def our_router(seq, dr=False, age=6):
        lan = "0a000001 0a000001 02 00 000a" if dr else "0a000000 ffffff00 03 00 000a"
        return lsa(1, us, us, seq, "0000 0002 " + lan + " " + ptp_link, age=age)

    ours_backup = our_router(0x80000002)
    ours_dr = our_router(0x80000003, dr=True)
    our_net_dr = lsa(2, us, us, 0x80000002, "ffffff00 0a000001 09000007", age=6)
    # What sender 6 has (requested during the exchange), and what sender 7
    # has: 10.1.0.1 to 10.1.0.8 and a newer 10.0.0.2 Router-LSA.
    def unknown_router(i, seq=0x80000001):
        rid = f"0a0100{i:02x}"
        return lsa(1, rid, rid, seq, stub_body)

    loading_all = [unknown_router(i) for i in range(1, 9)] + [held_router(rids[2], 0x80000006)]

    frr_network = vec("lsa_vectors.h", "kFrrNetworkLsa")
    frr_external = vec("lsa_vectors.h", "kFrrExternalLsaType2")
    bird_summary = vec("lsa_vectors.h", "kBirdSummaryLsa")
    bird_asbr = vec("lsa_vectors.h", "kBirdAsbrSummaryLsa")
    bad_cksum = router[:16] + bytes([router[16] ^ 0xFF]) + router[17:]
    len_19 = bird_summary[:18] + b"\x00\x13" + bird_summary[20:]
    bad_link_type = lsa(1, "0a010010", "0a010010", 0x80000001, "0000 0001 0a000000 ffffff00 07 00 000a")
    # A key: (type, LS id, advertising router).
    k_ours = (1, us, us)
    k_net_ours = (2, us, us)
    k_dead = (5, "cb007100", "0a000005")

    ims = f_i | f_m | f_ms
    return [
        # Hellos: the LAN's election and the point-to-point link.
        ("hello_bcast_wait", seed(hello())),
        ("hello_bcast_wait_to_two_way", seed(hello(), setup=1)),
        ("hello_bcast_one_way", seed(hello(neighs=()), secs=12)),
        ("hello_bcast_claims_dr", seed(hello(dr=rids[2]))),
        ("hello_bcast_claims_bdr", seed(hello(bdr=rids[2]), secs=45)),
        ("hello_bcast_backup_dr_bdr", seed(hello(dr=rids[2], bdr=us), setup=2)),
        ("hello_bcast_backup_prio_5", seed(hello(prio=5, dr=rids[2], bdr=us), setup=2, secs=20)),
        ("hello_bcast_dr", seed(hello(prio=0, dr=us), setup=3)),
        ("hello_bcast_dr_claims_dr", seed(hello(prio=0, dr=rids[2]), setup=3)),
        ("hello_bcast_new_neighbour", seed(hello(rid="0a000008", neighs=(us, rids[2])), sender=0, setup=3,
                                           src="0a000008")),
        ("hello_bcast_router_id_changed", seed(hello(rid="0a000009"))),
        ("hello_bcast_interval_mismatch", seed(hello(hello_int=5))),
        ("hello_bcast_exchange_one_way", seed(hello(prio=0, dr=us, neighs=(), rid=rids[6]), sender=6, setup=3)),
        ("hello_ptp", seed(hello(ptp=True), sender=3)),
        ("hello_ptp_one_way", seed(hello(ptp=True, neighs=()), sender=3)),
        ("hello_ptp_ip_changed", seed(hello(ptp=True), sender=1, src="0a000109")),
        ("hello_ptp_dead", seed(hello(ptp=True), sender=3, secs=255)),
        # ExStart: the negotiation both ways.
        ("dd_init_ptp", seed(dd_init, sender=3)),
        ("dd_init_ptp_mtu_above", seed(dd(3, ims, 0x1234, mtu=ptp_mtu + 1), sender=3)),
        ("dd_init_bcast_backup", seed(dd(2, ims, 0x1234), setup=2, secs=6)),
        ("dd_init_bcast_dr", seed(dd(2, ims, 0x1234), setup=3, secs=45)),
        ("dd_init_with_body", seed(dd(2, ims, 0x1234, unknown), setup=3)),
        ("dd_headers_ptp", seed(dd_hdrs, sender=3)),
        ("dd_exstart_become_master", seed(dd(4, f_m, our_seq(4), unknown + same), sender=4, setup=3)),
        ("dd_exstart_become_master_empty", seed(dd(4, 0, our_seq(4)), sender=4, setup=2, secs=12)),
        ("dd_exstart_wrong_seq", seed(dd(4, 0, our_seq(4) + 7), sender=4, setup=3)),
        ("dd_exstart_init_from_lower", seed(dd(4, ims, 0x4444), sender=4, setup=3)),
        ("dd_two_way", seed(dd(2, ims, 0x5555))),
        ("dd_neighbour_init", seed(dd(2, ims, 0x2222), setup=1, secs=45)),
        # Exchange, we slave: the master's next packet and what is wrong
        # with it.
        ("dd_slave_next_more", seed(dd(5, f_ms | f_m, peer_seq(5) + 1, unknown + same + older), sender=5, setup=3)),
        ("dd_slave_next_last", seed(dd(5, f_ms, peer_seq(5) + 1, unknown + newer + ext_newer + maxage), sender=5,
                                    setup=2, secs=50)),
        ("dd_slave_next_last_nothing_new", seed(dd(5, f_ms, peer_seq(5) + 1, same + older), sender=5, setup=3,
                                                secs=45)),
        ("dd_slave_duplicate", seed(dd(5, ims, peer_seq(5)), sender=5, setup=3)),
        ("dd_slave_wrong_seq", seed(dd(5, f_ms | f_m, peer_seq(5) + 2, unknown), sender=5, setup=3, secs=6)),
        ("dd_slave_i_bit", seed(dd(5, ims, peer_seq(5) + 1), sender=5, setup=3)),
        ("dd_slave_ms_clear", seed(dd(5, f_m, peer_seq(5) + 1), sender=5, setup=3)),
        ("dd_slave_options_changed", seed(dd(5, f_ms, peer_seq(5) + 1, opts=0x12), sender=5, setup=3)),
        ("dd_slave_truncated_header", seed(dd(5, f_ms | f_m, peer_seq(5) + 1, (unknown + unknown2)[:30]),
                                           sender=5, setup=3)),
        ("dd_slave_bad_ls_type", seed(dd(5, f_ms | f_m, peer_seq(5) + 1, unknown + bad_type), sender=5, setup=3)),
        ("dd_slave_lsa_len_19", seed(dd(5, f_ms | f_m, peer_seq(5) + 1, short_len), sender=5, setup=2)),
        ("dd_slave_mtu_above", seed(dd(5, f_ms | f_m, peer_seq(5) + 1, mtu=lan_mtu + 1), sender=5, setup=3)),
        # Exchange, we master: the slave's answer.
        ("dd_master_answer_more", seed(dd(6, f_m, our_seq(6) + 1, unknown2 + same), sender=6, setup=3)),
        ("dd_master_answer_last", seed(dd(6, 0, our_seq(6) + 1, newer), sender=6, setup=2, secs=6)),
        ("dd_master_answer_nothing", seed(dd(6, 0, our_seq(6) + 1), sender=6, setup=3, secs=30)),
        ("dd_master_duplicate", seed(dd(6, f_m, our_seq(6)), sender=6, setup=3)),
        ("dd_master_wrong_seq", seed(dd(6, f_m, our_seq(6) + 2), sender=6, setup=3)),
        ("dd_master_ms_set", seed(dd(6, f_ms, our_seq(6) + 1), sender=6, setup=3)),
        ("dd_master_i_bit", seed(dd(6, f_i, our_seq(6) + 1), sender=6, setup=3)),
        ("dd_master_truncated_header", seed(dd(6, 0, our_seq(6) + 1, (same + unknown2)[:30]), sender=6, setup=3)),
        ("dd_master_bad_ls_type", seed(dd(6, f_m, our_seq(6) + 1, bad_type), sender=6, setup=2)),
        ("dd_master_mtu_above", seed(dd(6, 0, our_seq(6) + 1, mtu=1500), sender=6, setup=3)),
        # Loading (we slave) and Full (we master): only repeats.
        ("dd_loading_duplicate", seed(dd(7, f_ms, peer_seq(7) + 1), sender=7, setup=3)),
        ("dd_loading_duplicate_hold_ends", seed(dd(7, f_ms, peer_seq(7) + 1), sender=7, setup=2, secs=38)),
        ("dd_loading_not_duplicate", seed(dd(7, f_ms, peer_seq(7) + 2), sender=7, setup=3, secs=6)),
        ("dd_full_duplicate", seed(dd(8, 0, our_seq(8) + 2), sender=8, setup=3)),
        ("dd_full_not_duplicate", seed(dd(8, 0, our_seq(8) + 3), sender=8, setup=3, secs=6)),
        # Requests, updates and acks.
        ("ls_req_ptp", seed(ls_req_frr, sender=3)),
        ("ls_req_loading", seed(ls_req(7, (1, us, us), (3, "ac100000", "0a000004")), sender=7, setup=3, secs=11)),
        ("ls_req_full", seed(ls_req(8, (1, us, us), (2, us, us)), sender=8, setup=3)),
        ("ls_update_ptp", seed(ls_upd, sender=3, secs=6)),
        ("ls_update_bcast_dr", seed(ls_upd, setup=3)),
        ("ls_ack_bcast_backup", seed(ls_ack, setup=2)),
        # LS Updates to adjacencies in Exchange, Loading and Full.
        ("ls_update_exstart", seed(lsu(4, router), sender=4, setup=3)),
        ("ls_update_exchange_slave_one", seed(lsu(5, router), sender=5, setup=3, secs=6)),
        ("ls_update_exchange_slave_several", seed(lsu(5, frr_network, bird_summary, frr_external), sender=5,
                                                  setup=2, secs=2)),
        ("ls_update_exchange_master_requested", seed(lsu(6, unknown_router(9)), sender=6, setup=2)),
        ("ls_update_exchange_master_requested_older",
         seed(lsu(6, held_router(rids[2], 0x80000005)), sender=6, setup=3)),
        ("ls_update_loading_all_requested", seed(lsu(7, *loading_all), sender=7, setup=3, secs=6)),
        ("ls_update_loading_some_requested", seed(lsu(7, *loading_all[:3]), sender=7, setup=2, secs=6)),
        ("ls_update_loading_bad_ls_req", seed(lsu(7, unknown_router(1), held_router(rids[2], 0x80000005),
                                                        unknown_router(2)), sender=7, setup=3)),
        ("ls_update_full_one", seed(lsu(8, router), sender=8, setup=3, secs=2)),
        ("ls_update_full_several", seed(lsu(8, router, frr_network, bird_summary, bird_asbr, frr_external),
                                        sender=8, setup=2, secs=6)),
        ("ls_update_full_network", seed(lsu(8, frr_network), sender=8, setup=3)),
        ("ls_update_full_external", seed(lsu(8, frr_external), sender=8, setup=2, secs=1)),
        ("ls_update_full_own_router_newer_backup",
         seed(lsu(8, our_router(0x80000010)), sender=8, setup=2, secs=6)),
        ("ls_update_full_own_router_newer_dr",
         seed(lsu(8, our_router(0x80000010, dr=True)), sender=8, setup=3, secs=1)),
        ("ls_update_full_own_router_same", seed(lsu(8, ours_backup), sender=8, setup=2, secs=6)),
        ("ls_update_full_own_router_older", seed(lsu(8, our_router(0x80000001)), sender=8, setup=2)),
        ("ls_update_full_own_network_newer_dr", seed(lsu(8, lsa(2, us, us, 0x80000010,
                                                                      "ffffff00 0a000001 09000007")),
                                                     sender=8, setup=3, secs=6)),
        ("ls_update_full_own_network_not_dr", seed(lsu(8, lsa(2, us, us, 0x80000004, "ffffff00 0a000001")),
                                                   sender=8, setup=2, secs=1)),
        ("ls_update_full_own_summary", seed(lsu(8, lsa(3, "ac110000", us, 0x80000003, "ffff0000 0000000a")),
                                            sender=8, setup=3)),
        ("ls_update_full_own_external", seed(lsu(8, lsa(5, "c6336400", us, 0x80000002,
                                                              "ffffff00 80000014 00000000 00000000")),
                                             sender=8, setup=2, secs=1)),
        ("ls_update_full_older", seed(lsu(8, held_router(rids[2], 0x80000003)), sender=8, setup=3, secs=1)),
        ("ls_update_full_duplicate", seed(lsu(8, held_router("09000003", 0x80000001), held_network,
                                                    held_summary), sender=8, setup=2, secs=1)),
        ("ls_update_full_dead_duplicate", seed(lsu(8, dead), sender=8, setup=2, secs=6)),
        ("ls_update_full_dead_newer", seed(lsu(8, held_external("cb007100", seq=0x80000002, age=1)), sender=8,
                                           setup=3, secs=6)),
        ("ls_update_full_maxage_unknown", seed(lsu(8, held_external("c6120000", age=3600)), sender=8,
                                               setup=2, secs=1)),
        ("ls_update_full_bad_checksum_then_good", seed(lsu(8, bad_cksum, frr_network), sender=8, setup=3)),
        ("ls_update_full_bad_body_then_good", seed(lsu(8, bad_link_type, bird_summary), sender=8, setup=2)),
        ("ls_update_full_lsa_len_19", seed(lsu(8, bird_summary, len_19, frr_network), sender=8, setup=3)),
        ("ls_update_full_count_above", seed(lsu(8, frr_network, count=3), sender=8, setup=2)),
        ("ls_update_full_count_zero", seed(lsu(8, frr_network, count=0), sender=8, setup=3)),
        ("ls_update_full_lsa_cut", seed(lsu(8, bird_summary, frr_network[:30]), sender=8, setup=2)),
        ("ls_update_full_no_count", seed(pak(4, b"\x00\x00", rids[8]), sender=8, setup=3)),
        # LS Requests for keys we hold and keys we do not.
        ("ls_req_exstart", seed(ls_req(4, k_ours), sender=4, setup=3)),
        ("ls_req_exchange_slave", seed(ls_req(5, k_ours, (2, "0a000501", "0a000004"), (5, "c0000200", "0a000005")),
                                       sender=5, setup=3, secs=1)),
        ("ls_req_exchange_master_dead", seed(ls_req(6, k_dead, (3, "ac100000", "0a000004")), sender=6, setup=2)),
        ("ls_req_loading_absent", seed(ls_req(7, (1, "0a010001", "0a010001")), sender=7, setup=3, secs=6)),
        ("ls_req_full_all", seed(ls_req(8, k_ours, (1, rids[2], rids[2]), (1, "09000003", "09000003"),
                                        (2, "0a000501", "0a000004"), (3, "ac100000", "0a000004"),
                                        (5, "c0000200", "0a000005"), (5, "c6336400", "0a000005"), k_dead,
                                        k_net_ours), sender=8, setup=3, secs=1)),
        ("ls_req_full_present_then_absent", seed(ls_req(8, k_ours, (5, "c6120000", "0a000005")), sender=8,
                                                 setup=2)),
        ("ls_req_full_own_network_not_dr", seed(ls_req(8, k_net_ours), sender=8, setup=2)),
        ("ls_req_full_bad_len", seed(pak(3, struct.pack("!I", 1) + hexb(us + us) + b"\0", rids[8]), sender=8, setup=3)),
        ("ls_req_full_empty", seed(ls_req(8), sender=8, setup=2)),
        # LS Acks of what the retransmission lists hold, and of what they
        # do not.
        ("ls_ack_exstart", seed(lsack(4, ours_dr), sender=4, setup=3)),
        ("ls_ack_exchange_slave_ours", seed(lsack(5, ours_backup), sender=5, setup=2, secs=6)),
        ("ls_ack_exchange_master_dead", seed(lsack(6, dead), sender=6, setup=3, secs=6)),
        ("ls_ack_loading_all", seed(lsack(7, ours_backup, dead), sender=7, setup=2, secs=6)),
        ("ls_ack_full_dead", seed(lsack(8, dead), sender=8, setup=2, secs=6)),
        ("ls_ack_full_all_backup", seed(lsack(8, dead, ours_backup), sender=8, setup=2, secs=11)),
        ("ls_ack_full_all_dr", seed(lsack(8, ours_dr, our_net_dr, dead), sender=8, setup=3, secs=6)),
        ("ls_ack_full_other_instances", seed(lsack(8, our_router(0x80000001), our_router(0x80000009),
                                                    held_external("cb007100", age=1)), sender=8, setup=2, secs=6)),
        ("ls_ack_full_checksum_differs", seed(lsack(8, dead[:16] + b"\x12\x34" + dead[18:]), sender=8, setup=3)),
        ("ls_ack_full_not_listed", seed(lsack(8, held_network, held_summary), sender=8, setup=2)),
        ("ls_ack_full_truncated", seed(pak(5, dead[:20] + dead[:10], rids[8]), sender=8, setup=3, secs=6)),
        ("ls_ack_exchange_slave_ours_truncated", seed(pak(5, ours_backup[:20] + dead[:10], rids[5]), sender=5,
                                                      setup=2, secs=11)),
        ("ls_ack_full_empty", seed(lsack(8), sender=8, setup=2)),
        # Malformed.
        ("hello_bad_checksum_kept", seed(hello()[:13] + b"\x3c" + hello()[14:], keep_checksum=True)),
        ("dd_unknown_neighbour", seed(dd_init, sender=0, src="0a000009")),
        ("short", seed(hello()[:10])),
    ]


def lsa_hdr_seeds():
    f = "lsa_hdr_test.cc"
    router = vec(f, "ROUTER_LSA")
    external = vec(f, "EXTERNAL_LSA")
    update = vec("ospfv2_test.cc", "LS_UPDATE")
    network = update[28 + 36:]
    aged = b"\x0e\x11" + router[2:]  # above MaxAge: reads as MaxAge
    return [
        ("router", router),
        ("external_maxage_seqmax", external),
        ("network", network),
        ("router_age_above_max", aged),
        ("router_header_only", router[:20]),
        ("router_bad_checksum", router[:16] + b"\xcb\x32" + router[18:]),
        ("router_len_19", router[:18] + b"\x00\x13" + router[20:]),
        ("summary", fletcher_lsa(hexb("0005 22 03 0a020000 02020202 80000005 0000 001c ffffff00 0000000a"))),
    ]


def lsa_seeds():
    # Whole LSAs as an LS Update carries them, one after another in one
    # buffer: each kind alone, all of them in a row, and malformed bodies
    # (whose headers verify) in front of a good LSA.
    f = "lsa_hdr_test.cc"
    router = vec(f, "ROUTER_LSA")
    external = vec(f, "EXTERNAL_LSA")
    network = vec("ospfv2_test.cc", "LS_UPDATE")[28 + 36:]

    def lsa(type_, body, lsid="0a000001", adv="01010101"):
        head = hexb(f"0001 02 {type_:02x} {lsid} {adv} 80000001 0000") + struct.pack("!H", 20 + len(body))
        return fletcher_lsa(head + body)

    summary = lsa(3, hexb("ffffff00 0000000a"))
    asbr_summary = lsa(4, hexb("00000000 00ffffff 01000005"))
    router_tos = lsa(1, hexb("03 00 0002 0a000001 0a000002 02 01 000a 01000007 02020202 0a000001 01 00 0005"))
    external_e1 = lsa(5, hexb("ffffff00 00000014 0a000001 0000007b"))
    bad_link_type = lsa(1, hexb("00 00 0001 01010101 0a000001 05 00 0001"))
    bad_network = lsa(2, hexb("ffffff00 0101"))
    bad_summary = lsa(3, hexb("ffffff00 01000000"))
    # LSAs captured from FRR and BIRD, as one LS Update would carry them.
    captured = b"".join(vec("lsa_vectors.h", n) for n in (
        "kFrrRouterLsaAbr", "kBirdRouterLsaAbrAsbr", "kFrrNetworkLsa", "kBirdNetworkLsa",
        "kBirdSummaryLsaHostBitsId", "kBirdAsbrSummaryLsa", "kFrrExternalLsaFwdAddr", "kBirdExternalLsaType1"))
    return [
        ("router", router),
        ("router_tos", router_tos),
        ("network", network),
        ("summary", summary),
        ("asbr_summary_tos", asbr_summary),
        ("external_maxage", external),
        ("external_e1", external_e1),
        ("all_kinds", router + network + summary + asbr_summary + external + external_e1),
        ("bad_link_type_then_good", bad_link_type + network),
        ("bad_network_then_good", bad_network + summary),
        ("bad_summary_then_good", bad_summary + router),
        ("good_then_bad_checksum", summary + router[:16] + b"\xcb\x32" + router[18:]),
        ("good_then_cut", router + network[:30]),
        ("captured_frr_bird", captured),
    ]


def ipv4_seeds():
    # The last byte sets the end mark back by (byte % 8): a trailing 0x00
    # keeps the whole input, 0x03 cuts the last three bytes.
    ipv4_hello = hexb(test_const("ospfv2_test.cc", "IPV4_HELLO")) + vec("ospfv2_test.cc", "HELLO")
    udp = bytes([0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                 0xb8, 0x61, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7])
    frag = bytearray(udp)
    frag[1], frag[6], frag[7] = 0xC1, 0x21, 0x23
    frag[10:12] = b"\0\0"
    frag[10:12] = struct.pack("!H", inet_sum(bytes(frag)))
    opts = bytearray(udp)
    opts[0] = 0x46
    return [
        ("ospf_hello", ipv4_hello),
        ("udp_payload", udp + b"\xaa\x00"),
        ("udp_header_cut", udp + b"\xbb\xcc\x03"),
        ("dscp_frag", bytes(frag) + b"\x00"),
        ("options", bytes(opts) + b"\x01\x01\x01\x00"),
        ("version6", b"\x65" + udp[1:] + b"\x00"),
        ("short", udp[:19]),
    ]


def bgp_seeds():
    marker = b"\xff" * 16

    def msg(type_, body, length=None):
        return marker + struct.pack("!HB", 19 + len(body) if length is None else length, type_) + body

    open_body = bytes([0x04, 0xFD, 0xE8, 0x00, 0xF0, 10, 0, 0, 1, 0])
    notify_bodies = [
        ("hdr_bad_len", bytes([1, 2, 0x13, 0x88])),
        ("hdr_bad_type", bytes([1, 3, 9])),
        ("open_version", bytes([2, 1, 0, 4])),
        ("open_caps", bytes([2, 7, 65, 4, 0, 0, 0xFD, 0xE8, 2, 0])),
        ("update_next_hop", bytes([3, 8, 1, 2, 3])),
        ("update_missing", bytes([3, 3, 2])),
        ("hold_timer", bytes([4, 0])),
        ("fsm", bytes([5, 2])),
        ("cease", bytes([6, 0])),
    ]
    out = [
        ("keepalive", msg(4, b"")),
        ("open", msg(1, open_body)),
        ("open_version3", msg(1, bytes([3]) + open_body[1:])),
        ("open_opt_params", msg(1, open_body[:9] + b"\x06")),
        ("update_empty", msg(2, b"\0\0\0\0")),
        ("bad_marker", b"\xff" * 7 + b"\xfe" + b"\xff" * 8 + struct.pack("!HB", 19, 4)),
        ("bad_type", msg(5, b"")),
        ("bad_len", msg(4, b"", 4097)),
        ("open_body", open_body),
        ("open_body_hold1", bytes([0x04, 0x00, 0x01, 0x00, 0x01, 10, 0, 0, 1, 0])),
    ]
    for name, body in notify_bodies:
        out.append((f"notify_{name}", msg(3, body)))
        # The third reading: a claimed payload length, then the body.
        out.append((f"notify_body_{name}", struct.pack("!H", len(body)) + body))
    out.append(("notify_body_overrun", struct.pack("!H", 8) + bytes([2, 7, 1, 0, 5, 3, 9, 9, 9])))
    out.append(("notify_body_short", struct.pack("!H", 4) + bytes([1, 2, 0x13])))
    return out


def netlink_seeds():
    f = "nl_parse_test.cc"
    names = ["kLinkDump0", "kLinkDump2", "kAddrDump0", "kRouteDump0", "kAckOk0", "kAckOk1", "kAckErr0",
             "kAckErr1", "kNotifyLinkUp0", "kNotifyAddrAdd0", "kNotifyAddrAdd1", "kNotifyRouteAddGw0",
             "kNotifyRouteAddMp0", "kNotifyRouteDelGw0", "kNotifyAddrDel0", "kNotifyLinkDel1"]
    out = [(n[1:], vec(f, n)) for n in names]
    mp = vec(f, "kNotifyRouteAddMp0")
    out.append(("RouteAddMp_truncated", mp[:70]))
    out.append(("RouteAddMp_len_past_end", struct.pack("<I", len(mp) + 8) + mp[4:]))
    return out


def config_seeds():
    area0 = '[[ospf_v2.area]]\narea_id = "0.0.0.0"\n'
    intf = area0 + '[[ospf_v2.area.intf]]\nname = "eth0"\n'
    redist = '[[ospf_v2.redistribute]]\n'
    files = [
        ("example", (ROOT / "etc" / "ospfv2.toml").read_text()),
        ("full", '[ospf_v2]\nrouter_id = "10.0.0.1"\n\n' + redist +
         'origin = "kernel-connected"\nmetric = 20\nmetric_type = 2\n\n' + intf +
         'cost = 10\npriority = 1\nhello_interval = 10\ndead_interval = 40\n\n'
         '[[ospf_v2.area]]\narea_id = "0.0.0.1"\nsummary = { range = "10.1.0.0/16", metric = 100 }\n\n'
         '[[ospf_v2.area.intf]]\nname = "eth1"\n'),
        ("summary_section", '[[ospf_v2.area]]\narea_id = "0.0.0.1"\nintf = []\n[ospf_v2.area.summary]\n'
         'range = "10.1.0.0/16"\nmetric = 100\n'),
        ("inline_tables", 'ospf_v2 = { area = [\n  { area_id = "0.0.0.0", intf = [{ name = "eth0" }, '
         '{ name = "eth1", x = { y = [1, 2.5] } }] },\n  { area_id = "0.0.0.1", intf = [{ name = "^veth" }] },\n] }\n'),
        ("other_tables", '[bgp]\nasn = 65000\n' + area0 + 'Area_Id = 7\n[[ospf_v2.area.intf]]\nname = "eth0"\nmtu = 1500\n'),
        ("no_ospf", '# only a comment\n\n[bgp]\nneighbor = ["10.0.0.2"]\nasn = 65000\n'),
        ("empty", ""),
        # Decoding failures (exit 255).
        ("missing_area", '[ospf_v2]\nrouter_id = "10.0.0.1"\n'),
        ("area_wrong_kind", '[ospf_v2.area]\narea_id = "0.0.0.0"\nintf = []\n'),
        ("cost_range", intf + "cost = 65536\n"),
        ("dead_date", intf + "dead_interval = 1979-05-27\n"),
        ("redist_incomplete", area0 + 'intf = []\n' + redist + 'origin = "kernel-static"\nmetric = 1\n'),
        ("bad_toml", '[[ospf_v2.area]\narea_id = "0.0.0.0\n'),
        # Semantic failures (exit 101).
        ("area_id_0", '[[ospf_v2.area]]\narea_id = "0"\nintf = []\n'),
        ("summary_range_33", area0 + 'summary = { range = "10.1.0.0/33", metric = 1 }\nintf = []\n'),
        ("hello_0", intf + "hello_interval = 0\ndead_interval = 40\n"),
        ("router_id_bad", '[ospf_v2]\nrouter_id = "10.0.0"\n' + intf),
        ("redist_origin", intf + redist + 'origin = "Kernel-Static"\nmetric = 1\nmetric_type = 7\n'),
        ("metric_large", intf + redist + 'origin = "kernel-connected"\nmetric = 16777216\nmetric_type = 2\n'),
        ("areas_empty", "[ospf_v2]\narea = []\n"),
        ("area_twice", ('[[ospf_v2.area]]\narea_id = "0.0.0.1"\nintf = []\n') * 2),
        ("intf_twice", intf + '[[ospf_v2.area]]\narea_id = "0.0.0.1"\n[[ospf_v2.area.intf]]\nname = "eth0"\n'),
    ]
    return [(n, t.encode()) for n, t in files]


def bgp_conf_seeds():
    top = 'local_id = "192.0.2.1"\nlocal_as_id = 100\n'
    two = '[[as]]\nas_id = 200\n\n[[as.neighbor]]\nip = "192.0.2.2"\nlocal_ip = "192.0.2.1"\n\n' \
          '[[as.neighbor]]\nip = "192.0.2.3"\n\n'
    files = [
        ("example", (ROOT / "etc" / "bgpv4.toml").read_text()),
        ("full", top + "\n" + two + "[[as]]\nas_id = 300\nneighbor = []\n"),
        ("inline_tables", top + 'as = [{ as_id = 65001, neighbor = [{ ip = "10.0.0.2" }, '
         '{ ip = "10.0.0.3", local_ip = "10.0.0.1", x = { y = [1, 2.5] } }] }]\n'),
        ("no_neighbours", top + "as = []\n"),
        ("unknown_keys", 'hold_time = 90\n' + top + '[extra]\nx = 1\n[[as]]\nname = "p"\nas_id = 7\n'
         'neighbor = [{ ip = "10.0.0.2", password = "s" }]\n'),
        ("empty", ""),
        # Decoding failures (exit 255).
        ("as_id_negative", top + "[[as]]\nas_id = -1\nneighbor = []\n"),
        ("as_range", 'local_id = "10.0.0.1"\nlocal_as_id = 65536\nas = []\n'),
        ("as_section", top + "[as]\nas_id = 2\nneighbor = []\n"),
        ("bad_toml", '[[as]\nas_id = "2\n'),
        ("bgp_as_key", top + "bgp_as = []\n"),
        ("key_twice", top + "local_as_id = 2\nas = []\n"),
        ("neighbor_missing_ip", top + '[[as]]\nas_id = 2\n[[as.neighbor]]\nlocal_ip = "10.0.0.1"\n'),
        # Bad addresses (exit 101).
        ("local_id_bad", 'local_id = "10.0.0"\nlocal_as_id = 1\nas = []\n'),
        ("local_ip_bad", top + 'as = [{ as_id = 2, neighbor = [{ ip = "10.0.0.2", local_ip = "host" }] }]\n'),
        ("neighbor_ip_bad", top + 'as = [{ as_id = 2, neighbor = [{ ip = "10.0.0.0/24" }] }]\n'),
    ]
    return [(n, t.encode()) for n, t in files]


TARGETS = {
    "op_cmd_fuzz": op_cmd_seeds,
    "http_fuzz": http_seeds,
    "ospfv2_fuzz": ospfv2_packets,
    "ospf_rx_fuzz": ospf_rx_seeds,
    "lsa_hdr_fuzz": lsa_hdr_seeds,
    "lsa_fuzz": lsa_seeds,
    "ipv4_hdr_fuzz": ipv4_seeds,
    "bgp_msg_fuzz": bgp_seeds,
    "nl_recv_fuzz": netlink_seeds,
    "netlink_walk_fuzz": netlink_seeds,
    "config_fuzz": config_seeds,
    "bgp_conf_fuzz": bgp_conf_seeds,
}


def main():
    fuzz_srcs = {p.stem for p in (ROOT / "fuzz").glob("*_fuzz.cc")}
    missing = fuzz_srcs - TARGETS.keys()
    if missing:
        sys.exit(f"make_fuzz_corpus: no seeds for {', '.join(sorted(missing))}")
    for target, seeds in TARGETS.items():
        d = CORPUS / target
        if d.exists():
            shutil.rmtree(d)
        d.mkdir(parents=True)
        names = set()
        for name, data in seeds():
            assert name not in names, name
            names.add(name)
            (d / name).write_bytes(data)
        print(f"{target}: {len(names)} seeds")


if __name__ == "__main__":
    main()
