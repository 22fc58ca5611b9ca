// OSPFv2 packet header and bodies: byte-exact reads and writes of captured
// packets, and the error texts of every content check.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/src/debug.h"
#include "base/src/log.h"
#include "bufrw/src/bufrw.h"
#include "packet/src/ipv4.h"
#include "packet/src/ospfv2.h"
#include "tests/test_util.h"

namespace {

using bufrw::BufRw;
using namespace packet::ospfv2;
using packet::ospf::PacketType;
using testutil::hex;
using testutil::payload;
using testutil::read_buf;

// These helpers dereference the parse result unchecked, so pass only valid dotted addresses.
RouterId rid(std::string_view s) { return RouterId(*base::Ipv4Addr::parse(s)); }
LinkStateId lsid(std::string_view s) { return LinkStateId(*base::Ipv4Addr::parse(s)); }
base::Ipv4Addr ip(std::string_view s) { return *base::Ipv4Addr::parse(s); }

// Captured: a Hello from 192.168.170.8 in area 0.0.0.1 behind its IPv4
// header (to 224.0.0.5, TTL 1, protocol 89).
const char* IPV4_HELLO = "45c00040 00004000 01592def c0a8aa08 e0000005";
// Length 0x002c is 44: a header of 24 bytes and a fixed Hello body of 20, with no neighbours. In
// the header, bytes 12 and 13 hold the checksum, 14 and 15 the authentication type, and 16 to 23
// the authentication data.
const char* HELLO =
    "0201002c c0a8aa08 00000001 273b 0000 0000000000000000 "
    "ffffff00 000a 02 01 00000028 c0a8aa08 00000000";

// Follows the receive path: the IPv4 header, then the OSPF header, then the body, each read moving
// the cursor on to where the next begins.
TEST(OspfHdr, CapturedHelloReadsFieldByField) {
  auto bytes = hex(IPV4_HELLO);
  auto hello = hex(HELLO);
  bytes.insert(bytes.end(), hello.begin(), hello.end());
  BufRw buf = read_buf(bytes);

  auto ip_hdr = packet::ipv4::Ipv4Hdr::read_be(buf);
  ASSERT_TRUE(ip_hdr.ok()) << ip_hdr.error().text;
  EXPECT_EQ(ip_hdr->proto, 89);

  auto h = Hdr::read_be(buf);
  ASSERT_TRUE(h.ok()) << h.error().text;
  EXPECT_EQ(base::to_debug(*h),
            "Hdr { packet_type: Hello, packet_len: 44, router_id: RouterId(192.168.170.8), "
            "area_id: AreaId(0.0.0.1), au_type: AuNone, au_data: 0 }");
  EXPECT_EQ(buf.position(), 20u + 24u);
  // The checksum field was zeroed in place for the verification.
  EXPECT_EQ(buf.raw()[20 + 12], 0);
  EXPECT_EQ(buf.raw()[20 + 13], 0);

  // The body does not carry its own length, so the header's `packet_len` is passed on. It counts
  // the header too: 44 - 24 - 20 leaves 0 bytes of neighbours.
  auto hello_r = Hello::read_be(buf, h->packet_len);
  ASSERT_TRUE(hello_r.ok()) << hello_r.error().text;
  EXPECT_EQ(hello_r->net_mask, ip("255.255.255.0"));
  EXPECT_EQ(hello_r->hello_interval, 10);
  EXPECT_EQ(hello_r->options, Opts::E);
  EXPECT_EQ(hello_r->priority, 1);
  EXPECT_EQ(hello_r->dead_interval, 40u);
  EXPECT_EQ(hello_r->dr_ip, ip("192.168.170.8"));
  EXPECT_EQ(hello_r->bdr_ip, ip("0.0.0.0"));
  EXPECT_TRUE(hello_r->neighs.empty());
  EXPECT_EQ(base::to_debug(*hello_r),
            "Hello { net_mask: 255.255.255.0, hello_interval: 10, options: E, priority: 1, "
            "dead_interval: 40, dr_ip: 192.168.170.8, bdr_ip: 0.0.0.0, neighs: [] }");
  // Nothing is left before the end mark, so the reads consumed the packet exactly.
  EXPECT_EQ(buf.payload_len(), 0);
}

TEST(OspfHdr, CapturedHelloWithWrongChecksumFails) {
  auto bytes = hex(HELLO);
  // Byte 13 is the low half of the checksum. In the message, the expected value is the one
  // computed, 0x273b = 10043, and rx is the one in the packet, 0x273c = 10044.
  bytes[13] = 0x3c;  // 273b -> 273c
  BufRw buf = read_buf(bytes);
  auto h = Hdr::read_be(buf);
  ASSERT_FALSE(h.ok());
  EXPECT_EQ(h.error().kind, base::ErrorKind::InvalidData);
  EXPECT_EQ(h.error().text, "Checksum error, expected 10043, rx 10044");
}

TEST(OspfHdr, WritingTheCapturedHelloGivesItsBytes) {
  Hello hello;
  hello.net_mask = ip("255.255.255.0");
  hello.hello_interval = 10;
  hello.options = Opts::E;
  hello.priority = 1;
  hello.dead_interval = 40;
  hello.dr_ip = ip("192.168.170.8");
  // Packets are built back to front: the body goes in first and the header is put before it. The
  // order matters because the header write also fills in the checksum, which covers the body;
  // `Hdr` has no field for it.
  BufRw buf = BufRw::new_write(1500);
  auto n = hello.write_be(buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 20);
  // The length needs the body size returned above: 20 + 24 = 44.
  Hdr hdr{PacketType::Hello, static_cast<std::uint16_t>(*n + 24), rid("192.168.170.8"),
          AreaId::from_u32(1), HdrAuType::AuNone, 0};
  auto m = hdr.write_be(buf);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(*m, 24);
  EXPECT_EQ(payload(buf), hex(HELLO));
}

TEST(OspfHdr, HelloWithThreeNeighboursRoundTrips) {
  Hello hello;
  hello.net_mask = ip("255.255.255.252");
  hello.hello_interval = 10;
  hello.options = Opts::E | Opts::L;
  hello.priority = 0;
  hello.dead_interval = 40;
  hello.dr_ip = ip("10.0.0.1");
  hello.bdr_ip = ip("10.0.0.2");
  // Out of numeric order on purpose, so that a reader or writer that sorted the list would fail.
  // The body is now 20 + 3 * 4 = 32 bytes, and the packet 56.
  hello.neighs = {rid("1.1.1.1"), rid("3.3.3.3"), rid("2.2.2.2")};

  BufRw buf = BufRw::new_write(1500);
  auto n = hello.write_be(buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 32);
  EXPECT_EQ(buf.position(), 1500u - 32u);
  Hdr hdr{PacketType::Hello, 56, rid("10.0.0.1"), AreaId::from_u32(0), HdrAuType::AuNone, 0};
  ASSERT_TRUE(hdr.write_be(buf).ok());
  EXPECT_EQ(buf.payload_len(), 56);

  BufRw in = read_buf(payload(buf));
  auto h = Hdr::read_be(in);
  ASSERT_TRUE(h.ok()) << h.error().text;
  EXPECT_EQ(*h, hdr);

  // Peeking parses the whole body but puts the cursor back to 24, so the read after it must return
  // an equal value and end at 56.
  auto peeked = Hello::peek_be(in, h->packet_len);
  ASSERT_TRUE(peeked.ok());
  EXPECT_EQ(in.position(), 24u);
  auto read = Hello::read_be(in, h->packet_len);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(in.position(), 56u);
  EXPECT_EQ(*peeked, hello);
  EXPECT_EQ(*read, hello);

  // Read in place: the fixed part copied, the list read from the buffer.
  BufRw again = read_buf(payload(buf));
  ASSERT_TRUE(Hdr::read_be(again).ok());
  auto rx = packet::ospfv2::HelloRx::read_be(again, h->packet_len);
  ASSERT_TRUE(rx.ok());
  EXPECT_EQ(again.position(), 56u);
  EXPECT_TRUE(rx->hello.neighs.empty());
  // `HelloRx` leaves `hello.neighs` empty and serves the list through `neigh()`, so the comparison
  // needs a copy with its list cleared.
  Hello fixed = hello;
  fixed.neighs.clear();
  EXPECT_EQ(rx->hello, fixed);
  ASSERT_EQ(rx->neigh_count(), 3u);
  for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(rx->neigh(k), hello.neighs[k]);
  // `lists` must find an entry that is not the first one, and must not report a router that is
  // absent.
  EXPECT_TRUE(rx->lists(rid("3.3.3.3")));
  EXPECT_FALSE(rx->lists(rid("4.4.4.4")));
}

// A header with the given leading bytes; content errors stop the read
// before the checksum, so it need not be valid.
std::vector<std::uint8_t> hdr_bytes(std::uint8_t version, std::uint8_t type, std::uint16_t len,
                                    std::uint16_t au_type) {
  // Starts from the captured Hello and overwrites single fields. The 16-bit values are split with
  // the high byte first: a length of 45 becomes 0x00, 0x2d.
  auto b = hex(HELLO);
  b[0] = version;
  b[1] = type;
  b[2] = static_cast<std::uint8_t>(len >> 8);
  b[3] = static_cast<std::uint8_t>(len);
  b[14] = static_cast<std::uint8_t>(au_type >> 8);
  b[15] = static_cast<std::uint8_t>(au_type);
  return b;
}

TEST(OspfHdr, ContentErrors) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    base::ErrorKind kind;
    std::string text;
  };
  // Version 3 is a known version but not this one, so its message differs from that of version 1.
  // The length must lie between the header's 24 and the bytes received. With ten bytes received
  // the length field can be read, so the error names the lengths; with two bytes it cannot, and
  // the error is end of data.
  const std::vector<Case> cases = {
      {hdr_bytes(3, 1, 44, 0), base::ErrorKind::InvalidData, "OSPF Version V3 != 2"},
      {hdr_bytes(1, 1, 44, 0), base::ErrorKind::InvalidData, "Unknown Ospf Version 1"},
      {hdr_bytes(2, 0, 44, 0), base::ErrorKind::InvalidData, "Unknown Ospf Packet Type 0"},
      {hdr_bytes(2, 6, 44, 0), base::ErrorKind::InvalidData, "Unknown Ospf Packet Type 6"},
      {hdr_bytes(2, 1, 44, 3), base::ErrorKind::InvalidData, "Unknown Ospf Auth Header Type 3"},
      {hdr_bytes(2, 1, 23, 0), base::ErrorKind::InvalidData, "OSPF packet length 23 < header length 24"},
      {hdr_bytes(2, 1, 0, 0), base::ErrorKind::InvalidData, "OSPF packet length 0 < header length 24"},
      {hdr_bytes(2, 1, 45, 0), base::ErrorKind::InvalidData, "OSPF packet length 45 > received length 44"},
      {hex("0201002c c0a8aa08 0000"), base::ErrorKind::InvalidData, "OSPF packet length 44 > received length 10"},
      {hex("0201"), base::ErrorKind::UnexpectedEof, "failed to fill whole buffer"},
      {{}, base::ErrorKind::UnexpectedEof, "failed to fill whole buffer"},
  };
  for (const auto& c : cases) {
    BufRw buf = read_buf(c.bytes);
    auto h = Hdr::read_be(buf);
    ASSERT_FALSE(h.ok()) << c.text;
    EXPECT_EQ(h.error().kind, c.kind) << c.text;
    EXPECT_EQ(h.error().text, c.text);
  }
}

TEST(OspfHdr, PacketLengthBeyondReceivedIsRejectedEvenWhenStorageIsLarger) {
  // The bytes past the end mark are stale storage, never part of a packet.
  auto b = hdr_bytes(2, 1, 48, 0);
  // The buffer has spare storage, so 48 bytes would fit in memory. The limit is the 44 bytes
  // received, and the message reports that number.
  BufRw buf = read_buf(b, 100);
  auto h = Hdr::read_be(buf);
  ASSERT_FALSE(h.ok());
  EXPECT_EQ(h.error().text, "OSPF packet length 48 > received length 44");
}

TEST(OspfHdr, AuthenticationBytesAreCovered) {
  Hdr hdr{PacketType::Hello, 44, rid("192.168.170.8"), AreaId::from_u32(1), HdrAuType::AuSimple,
          0x7365637265740000ull};
  Hello hello;
  hello.net_mask = ip("255.255.255.0");
  hello.hello_interval = 10;
  hello.dead_interval = 40;
  // The Hello body takes 20 bytes, which with the header makes the 44 set in `hdr` above.
  BufRw buf = BufRw::new_write(100);
  ASSERT_TRUE(hello.write_be(buf).ok());
  ASSERT_TRUE(hdr.write_be(buf).ok());
  auto bytes = payload(buf);

  BufRw good = read_buf(bytes);
  auto h = Hdr::read_be(good);
  ASSERT_TRUE(h.ok()) << h.error().text;
  EXPECT_EQ(h->au_type, HdrAuType::AuSimple);
  EXPECT_EQ(h->au_data, 0x7365637265740000ull);

  // Byte 23 is the last byte of the authentication data. Flipping one bit there must break the
  // checksum, which shows that the sum runs over those bytes.
  bytes[23] ^= 0x01;
  BufRw bad = read_buf(bytes);
  auto e = Hdr::read_be(bad);
  ASSERT_FALSE(e.ok());
  // `rfind` with start 0 returns 0 only if the text begins with this prefix. The two sums that
  // follow are not compared.
  EXPECT_EQ(e.error().text.rfind("Checksum error, expected ", 0), 0u) << e.error().text;
}

TEST(OspfHdr, PeekLeavesCursorOnHeaderAndSetsEndMark) {
  auto bytes = hex(HELLO);
  BufRw buf = read_buf(bytes, 0);
  auto h = Hdr::read_peek_be(buf, true);
  ASSERT_TRUE(h.ok());
  // A peek puts the cursor back, yet the end mark still stands at the packet length, so a later
  // body read is bounded by it.
  EXPECT_EQ(buf.position(), 0u);
  EXPECT_EQ(buf.pos_end(), 44u);
}

TEST(OspfHdr, WritersNeedRoomBeforeTheCursor) {
  Hello hello;
  // One byte short of the 20 the fixed body needs. The failed write leaves the cursor at 19.
  BufRw small = BufRw::new_write(19);
  auto n = hello.write_be(small);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().kind, base::ErrorKind::InvalidInput);
  EXPECT_EQ(n.error().text, "invalid seek to a negative or overflowing position");
  EXPECT_EQ(small.position(), 19u);

  // The body fits and leaves 10 bytes in front of it, too few for the 24-byte header.
  BufRw body_only = BufRw::new_write(30);
  ASSERT_TRUE(hello.write_be(body_only).ok());
  Hdr hdr{PacketType::Hello, 44, rid("1.1.1.1"), AreaId::from_u32(0), HdrAuType::AuNone, 0};
  auto m = hdr.write_be(body_only);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().text, "invalid seek to a negative or overflowing position");

  // The unary plus turns each lambda into a plain function pointer, giving both the one type that
  // the list needs. The two structures take 8 and 12 bytes, so neither fits in 4.
  for (auto* w : {+[](BufRw& b) { return DdHdr{}.write_be(b); }, +[](BufRw& b) { return LsReq{}.write_be(b); }}) {
    BufRw tiny = BufRw::new_write(4);
    auto r = w(tiny);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, base::ErrorKind::InvalidInput);
  }
}

TEST(Hello, LengthErrors) {
  struct Case {
    std::uint16_t packet_len;
    std::string text;
  };
  // The neighbour bytes are the packet length less 24 and 20: 50 leaves 6 and 45 leaves 1, neither
  // a whole number of 4-byte router IDs. Below 44 the fixed body itself would not fit, so that is
  // tested before the subtraction could go below zero.
  const std::vector<Case> cases = {
      {50, "Neighs bytes 6 is not a multiple of 4"},
      {45, "Neighs bytes 1 is not a multiple of 4"},
      {43, "Hello packet length 43 < minimum length 44"},
      {24, "Hello packet length 24 < minimum length 44"},
  };
  auto body = hex(HELLO);
  // `Hello::read_be` expects the cursor on the body, so the 24 header bytes are removed.
  body.erase(body.begin(), body.begin() + 24);
  for (const auto& c : cases) {
    BufRw buf = read_buf(body, 16);
    auto h = Hello::read_be(buf, c.packet_len);
    ASSERT_FALSE(h.ok()) << c.text;
    EXPECT_EQ(h.error().kind, base::ErrorKind::InvalidData);
    EXPECT_EQ(h.error().text, c.text);
  }
  // The neighbours announced by the length must have been received.
  BufRw buf = read_buf(body);
  // 48 - 24 - 20 = 4 announces one neighbour, a valid length, but the buffer ends after the fixed
  // body.
  auto h = Hello::read_be(buf, 48);
  ASSERT_FALSE(h.ok());
  EXPECT_EQ(h.error().kind, base::ErrorKind::UnexpectedEof);
}

TEST(Hello, UnnamedOptionBitsAreDropped) {
  // The options byte 0x43 is 0x40, 0x02 and 0x01 together. Only 0x02, which is E, has a name and
  // is kept.
  auto body = hex("ffffff00 000a 43 01 00000028 c0a8aa08 00000000");
  BufRw buf = read_buf(body);
  auto h = Hello::read_be(buf, 44);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->options.bits(), 0x02);
  EXPECT_EQ(fmt::format("{}", h->options), "E");
}

// Captured Database Description exchange: the initial empty packet (I, M,
// MS) and one carrying the headers of the router-LSA and network-LSA of
// 192.168.170.8 (their checksums are valid for the whole LSAs, which the LS
// Update below carries).
const char* DD_INIT = "02020020 c0a8aa08 00000001 e0a0 0000 0000000000000000 05dc 42 07 4e7a1c2d";
// Length 0x0048 is 72: the header's 24 bytes, 8 for the description and two LSA headers of 20.
const char* DD_TWO =
    "02020048 c0a8aa08 00000001 46aa 0000 0000000000000000 05dc 02 03 4e7a1c2d "
    "00010201c0a8aa08c0a8aa0880000001cb310024 00012202c0a8aa08c0a8aa08800000023f8e0020";

TEST(DbDesc, InitialPacket) {
  BufRw buf = read_buf(hex(DD_INIT));
  auto h = Hdr::read_be(buf);
  ASSERT_TRUE(h.ok()) << h.error().text;
  EXPECT_EQ(h->packet_type, PacketType::DbDesc);
  auto dd = DdHdr::read_be(buf);
  ASSERT_TRUE(dd.ok());
  EXPECT_EQ(dd->intf_mtu.value(), 1500);
  EXPECT_EQ(dd->options, Opts::E);  // 0x42: the unnamed 0x40 is dropped
  EXPECT_EQ(dd->flags, DdFlags::MS | DdFlags::M | DdFlags::I);
  EXPECT_EQ(dd->dd_seq.value(), 0x4e7a1c2du);
  EXPECT_EQ(base::to_debug(*dd),
            "DdHdr { intf_mtu: OspfMtu(1500), options: E, flags: MS | M | I, dd_seq: DdSeqNum(1316625453) }");
  // The length of 32 is used up by the 24-byte header and the 8-byte description, so no LSA header
  // follows.
  EXPECT_EQ(buf.payload_len(), 0);
}

TEST(DbDesc, WithLsaHeadersReadsAndWritesByteExactly) {
  const auto bytes = hex(DD_TWO);
  BufRw buf = read_buf(bytes);
  auto h = Hdr::read_be(buf);
  ASSERT_TRUE(h.ok()) << h.error().text;
  auto dd = DdHdr::read_be(buf);
  ASSERT_TRUE(dd.ok());
  EXPECT_EQ(dd->flags, DdFlags::MS | DdFlags::M);
  std::vector<LsaHdr> lsas;
  // The packet carries no count of LSA headers; the bytes left decide it. Here 72 - 24 - 8 = 40,
  // so two are read.
  while (buf.payload_len() >= LSA_HDR_LEN) {
    // The first header gives an LSA length of 0x24 = 36, but only its 20 header bytes are in this
    // packet. The checksum covers the whole LSA, so it cannot be verified here.
    auto l = LsaHdr::read_be_ignore_checksum(buf);
    ASSERT_TRUE(l.ok()) << l.error().text;
    lsas.push_back(*l);
  }
  ASSERT_EQ(lsas.size(), 2u);
  EXPECT_EQ(lsas[0].key(), (LsaHdrKey{LsaType::Router, lsid("192.168.170.8"), rid("192.168.170.8")}));
  EXPECT_EQ(lsas[1].key(), (LsaHdrKey{LsaType::Network, lsid("192.168.170.8"), rid("192.168.170.8")}));
  EXPECT_EQ(lsas[1].lsa_checksum, 0x3f8e);
  EXPECT_EQ(lsas[1].lsa_len, 32);

  BufRw out = BufRw::new_write(1500);
  // Each write goes in front of the one before, so the list is walked backwards to come out in its
  // original order.
  for (auto it = lsas.rbegin(); it != lsas.rend(); ++it) ASSERT_TRUE(it->write_be(out, std::nullopt).ok());
  ASSERT_TRUE(dd->write_be(out).ok());
  Hdr hdr = *h;
  // Taken once the body is complete: 8 + 40 bytes already written, plus 24, gives 72.
  hdr.packet_len = static_cast<std::uint16_t>(out.payload_len() + OSPF_HDR_LEN);
  ASSERT_TRUE(hdr.write_be(out).ok());
  EXPECT_EQ(payload(out), bytes);
}

TEST(DbDesc, FlagsByte) {
  struct Case {
    std::uint8_t flags;
    bool ok;
    std::string text;
  };
  // Only the three low bits may be set. 0x08 is the lowest bit beyond them and is refused, whereas
  // unnamed option bits are dropped silently. The error prints the byte in decimal, so 0xff reads
  // 255.
  const std::vector<Case> cases = {
      {0x00, true, "EMPTY"},
      {0x07, true, "MS | M | I"},
      {0x05, true, "MS | I"},
      {0x08, false, "DD Flags Invalid (5 msb non zero) 8"},
      {0xff, false, "DD Flags Invalid (5 msb non zero) 255"},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> body = {0x05, 0xdc, 0x02, c.flags, 0, 0, 0, 1};
    BufRw buf = read_buf(body);
    auto dd = DdHdr::read_be(buf);
    ASSERT_EQ(dd.ok(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(fmt::format("{}", dd->flags), c.text);
    } else {
      EXPECT_EQ(dd.error().kind, base::ErrorKind::InvalidData);
      EXPECT_EQ(dd.error().text, c.text);
    }
  }
  // The writer applies the same rule as the reader. `from_bits_retain` keeps the bad bit so that
  // it reaches the check, and the refused write leaves the cursor at 64.
  DdHdr bad;
  bad.flags = DdFlags::from_bits_retain(0x08);
  BufRw out = BufRw::new_write(64);
  auto w = bad.write_be(out);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().text, "DD Flags Invalid (5 msb non zero) 8");
  EXPECT_EQ(out.position(), 64u);
}

TEST(DbDesc, PeekLeavesCursor) {
  BufRw buf = read_buf(hex("05dc 02 07 00000001"));
  ASSERT_TRUE(DdHdr::read_peek_be(buf, true).ok());
  EXPECT_EQ(buf.position(), 0u);
}

// Length 0x0030 is 48: the 24-byte header and two requests of 12 bytes.
const char* LS_REQ =
    "02030030 c0a8aa08 00000001 e851 0000 0000000000000000 "
    "00000001 c0a8aa08 c0a8aa08 00000002 c0a8aa08 c0a8aa08";

TEST(LsReq, CapturedRequestReadsAndWrites) {
  const auto bytes = hex(LS_REQ);
  BufRw buf = read_buf(bytes);
  auto h = Hdr::read_be(buf);
  ASSERT_TRUE(h.ok()) << h.error().text;
  EXPECT_EQ(h->packet_type, PacketType::LsReq);
  std::vector<LsReq> reqs;
  // As with the database description, the number of requests follows from the bytes left.
  while (buf.payload_len() >= LS_REQ_LEN) {
    auto r = LsReq::read_be(buf);
    ASSERT_TRUE(r.ok()) << r.error().text;
    reqs.push_back(*r);
  }
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(base::to_debug(reqs[1]),
            "LsReq { ls_type: Network, ls_id: LinkStateId(192.168.170.8), ls_ad_rid: RouterId(192.168.170.8) }");

  BufRw out = BufRw::new_write(200);
  for (auto it = reqs.rbegin(); it != reqs.rend(); ++it) {
    auto n = it->write_be(out);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, 12);
  }
  // The header is reused as read. Its length of 48 still holds because the same two requests were
  // written back.
  Hdr hdr = *h;
  ASSERT_TRUE(hdr.write_be(out).ok());
  EXPECT_EQ(payload(out), bytes);
}

TEST(LsReq, TypeErrorsAndPeek) {
  BufRw bad = read_buf(hex("00000007 c0a8aa08 c0a8aa08"));
  auto r = LsReq::read_be(bad);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, base::ErrorKind::InvalidData);
  EXPECT_EQ(r.error().text, "Unknown LSA Type 7");

  // The LS type is a 32-bit field: a high byte set is not type 1.
  BufRw high = read_buf(hex("01000001 c0a8aa08 c0a8aa08"));
  // Read as a whole, the field is 0x01000001 = 16777217. Taking just its last byte would give 1, a
  // valid Router type.
  auto h = LsReq::read_be(high);
  ASSERT_FALSE(h.ok());
  EXPECT_EQ(h.error().text, "Unknown LSA Type 16777217");

  BufRw ok = read_buf(hex("00000005 0a010000 c0a8aa03"));
  auto p = LsReq::read_peek_be(ok, true);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(ok.position(), 0u);
  // A request yields the same key type as an LSA header does, so the two can be matched by
  // comparing keys.
  EXPECT_EQ(p->key(), (LsaHdrKey{LsaType::AsExternal, lsid("10.1.0.0"), rid("192.168.170.3")}));
}

// Length 0x0060 is 96: the header's 24 bytes, a 4-byte count, and two LSAs of 36 and 32 bytes.
const char* LS_UPDATE =
    "02040060 c0a8aa08 00000001 7800 0000 0000000000000000 00000002 "
    "00010201c0a8aa08c0a8aa0880000001cb31002400000001c0a8aa00ffffff000300000a "
    "00012202c0a8aa08c0a8aa08800000023f8e0020ffffff00c0a8aa08c0a8aa03";

TEST(LsUpdate, CapturedUpdateVerifiesEveryLsa) {
  const auto bytes = hex(LS_UPDATE);
  BufRw buf = read_buf(bytes);
  auto h = Hdr::read_be(buf);
  ASSERT_TRUE(h.ok()) << h.error().text;
  EXPECT_EQ(h->packet_type, PacketType::LsUpdate);
  auto u = LsUpdateHdr::read_be(buf);
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->lsa_count, 2u);
  std::vector<std::pair<LsaHdr, std::vector<std::uint8_t>>> lsas;
  // Here the packet states how many LSAs follow, and the count drives the loop instead of the
  // bytes left.
  for (std::uint32_t i = 0; i < u->lsa_count; ++i) {
    // Unlike the reads from a database description, this one verifies the checksum over the whole
    // LSA. It still leaves the cursor just after the header, so the body can be taken next.
    auto l = LsaHdr::read_be(buf);
    ASSERT_TRUE(l.ok()) << l.error().text;
    // `lsa_len` includes the 20-byte header, so the bodies are 36 - 20 = 16 and 32 - 20 = 12
    // bytes.
    auto body = buf.bytes_read(static_cast<std::uint16_t>(l->lsa_len - LSA_HDR_LEN));
    ASSERT_TRUE(body.ok());
    lsas.emplace_back(*l, *body);
  }
  EXPECT_EQ(buf.payload_len(), 0);

  BufRw out = BufRw::new_write(1500);
  // LSAs go out last to first, and within each the body before its header, because every write
  // lands in front. The age passed is the one read, which keeps the bytes equal to the capture.
  for (auto it = lsas.rbegin(); it != lsas.rend(); ++it) {
    ASSERT_TRUE(out.prepend_bytes(it->second).ok());
    ASSERT_TRUE(it->first.write_be(out, it->first.lsa_age_get()).ok());
  }
  // The count stands before the first LSA, so it is written after all of them and just before the
  // packet header.
  ASSERT_TRUE((LsUpdateHdr{2}).write_be(out).ok());
  Hdr hdr = *h;
  ASSERT_TRUE(hdr.write_be(out).ok());
  EXPECT_EQ(payload(out), bytes);
}

TEST(LsAck, TrailingBytesBeyondThePacketAreIgnored) {
  // An LS Ack followed by a link-local signalling block that is counted in
  // the IPv4 length but not in the OSPF packet length.
  auto bytes = hex(
      "02050040 c0a8aa08 00000001 b935 0000 0000000000000000 "
      "00010201c0a8aa08c0a8aa0880000001cb310024 00012202c0a8aa08c0a8aa08800000023f8e0020");
  const auto lls = hex("fff60003 00010004 00000001");
  bytes.insert(bytes.end(), lls.begin(), lls.end());
  BufRw buf = read_buf(bytes);
  auto h = Hdr::read_be(buf);
  ASSERT_TRUE(h.ok()) << h.error().text;
  EXPECT_EQ(h->packet_type, PacketType::LsAck);
  // 76 bytes were received, but the header read pulls the end mark in to the packet's 0x40 = 64.
  // This is the check that proves the cut: the 12 extra bytes are fewer than an LSA header, so the
  // loop below would stop after two either way.
  EXPECT_EQ(buf.pos_end(), 64u);
  std::size_t n = 0;
  while (buf.payload_len() >= LSA_HDR_LEN) {
    auto l = LsaHdr::read_be_ignore_checksum(buf);
    ASSERT_TRUE(l.ok()) << l.error().text;
    ++n;
  }
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(buf.position(), 64u);
}

TEST(Bodies, ShortBodiesGiveEndOfData) {
  // Only the error kind is compared. Each body below stops partway through its fixed layout.
  auto eof = [](const base::Error& e) { return e.kind == base::ErrorKind::UnexpectedEof; };
  {
    BufRw b = read_buf(hex("ffffff00 000a 02"));
    // The length of 44 passes the length checks, so the failure comes from the 7 bytes present,
    // where 20 are needed.
    auto r = Hello::read_be(b, 44);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(eof(r.error()));
  }
  {
    BufRw b = read_buf(hex("05dc 02 07 0000"));
    auto r = DdHdr::read_be(b);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(eof(r.error()));
  }
  {
    BufRw b = read_buf(hex("00000001 c0a8aa08 c0a8"));
    auto r = LsReq::read_be(b);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(eof(r.error()));
  }
  {
    BufRw b = read_buf(hex("000000"));
    auto r = LsUpdateHdr::read_be(b);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(eof(r.error()));
  }
}

TEST(Names, EnumerationsAndBitSets) {
  EXPECT_EQ(fmt::format("{}", HdrAuType::AuNone), "AuNone");
  EXPECT_EQ(fmt::format("{}", HdrAuType::AuSimple), "AuSimple");
  EXPECT_EQ(fmt::format("{}", HdrAuType::AuCrypto), "AuCrypto");
  EXPECT_EQ(hdr_au_type_from_u16(2).value(), HdrAuType::AuCrypto);
  EXPECT_EQ(fmt::format("{}", Opts::EMPTY), "EMPTY");
  // The names come out in a fixed order, whatever the order they were combined in.
  EXPECT_EQ(fmt::format("{}", Opts::DC | Opts::E | Opts::NP | Opts::MC | Opts::L), "E | MC | NP | L | DC");
  // 0xC1 is 0x80, 0x40 and 0x01, none of which has a name, so the set prints as and counts as
  // empty.
  EXPECT_EQ(fmt::format("{}", Opts::from_bits_retain(0xC1)), "EMPTY");
  EXPECT_TRUE(Opts::from_bits_retain(0xC1).is_empty());
  // Truncation keeps named bits only: five for the options, 0x02 to 0x20, and the three lowest for
  // the flags.
  EXPECT_EQ(Opts::from_bits_truncate(0xff).bits(), 0x3e);
  EXPECT_EQ(DdFlags::from_bits_truncate(0xff).bits(), 0x07);
  DdFlags f = DdFlags::I;
  f.insert(DdFlags::MS);
  EXPECT_TRUE(f.contains(DdFlags::MS));
  f.remove(DdFlags::I);
  EXPECT_EQ(fmt::format("{}", f), "MS");
}

}  // namespace
