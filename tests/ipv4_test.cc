/*
 * Checks the packet readers and writers against byte vectors whose decoded values are known. The
 * header tests start from one valid 20-byte header, and with_byte repairs the checksum after a
 * change so that the field under test decides the outcome. Bytes are wrapped in a BufRw, and its
 * position afterwards shows how much a call consumed. Address writes fill the buffer from its end
 * towards its start.
 */
#include <gtest/gtest.h>

#include <vector>

#include "bufrw/src/bufrw.h"
#include "packet/src/ipv4.h"
#include "packet/src/ipv6.h"
#include "packet/src/utils.h"
#include "tests/test_util.h"

using base::ErrorKind;
using base::Ipv4Addr;
using bufrw::BufRw;
using packet::ipv4::Ipv4Hdr;

namespace {

using testutil::read_buf;

// A UDP datagram's header from 192.168.0.1 to 192.168.0.199, followed by two
// payload bytes.
const std::vector<std::uint8_t> kUdpHdr = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                                           0xb8, 0x61, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};

// Sets byte `i` to `v` and recomputes the header checksum, so that only the
// changed field is wrong.
std::vector<std::uint8_t> with_byte(std::vector<std::uint8_t> h, std::size_t i, std::uint8_t v) {
  h[i] = v;
  // The sum runs over all 20 bytes, its own two included, so these must be zero while it is
  // computed. The result goes back high byte first.
  h[10] = h[11] = 0;
  BufRw b = read_buf(h);
  auto c = packet::utils::checksum(b, 20);
  h[10] = static_cast<std::uint8_t>(*c >> 8);
  h[11] = static_cast<std::uint8_t>(*c);
  return h;
}

TEST(Ipv4HdrTest, ReadsRealHeader) {
  auto bytes = kUdpHdr;
  bytes.push_back(0xAA);
  bytes.push_back(0xBB);
  BufRw b = read_buf(bytes);
  auto r = Ipv4Hdr::read_be(b);
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(r->header_len, 5);
  // 0x0073 is 115, more than the 22 bytes in the buffer: the reader reports the field without
  // comparing it with what is there.
  EXPECT_EQ(r->total_len, 115);
  EXPECT_EQ(r->flags, 2);  // don't fragment
  EXPECT_EQ(r->frag_offset, 0);
  EXPECT_EQ(r->ttl, 64);
  EXPECT_EQ(r->proto, 17);
  EXPECT_EQ(r->src, Ipv4Addr(192, 168, 0, 1));
  EXPECT_EQ(r->dst, Ipv4Addr(192, 168, 0, 199));
  EXPECT_EQ(b.position(), 20u);
  EXPECT_EQ(*b.read_u8(), 0xAA);
  EXPECT_EQ(base::to_debug(*r),
            "Ipv4Hdr { header_len: 5, dscp: 0, ecn: 0, total_len: 115, id: 0, flags: 2, frag_offset: 0, ttl: 64, "
            "proto: 17, src: 192.168.0.1, dst: 192.168.0.199 }");
}

TEST(Ipv4HdrTest, SplitsTosAndFragmentFields) {
  // DSCP 48 (CS6) with ECN 1, MF set and fragment offset 0x0123.
  auto h = with_byte(with_byte(with_byte(kUdpHdr, 1, 0xC1), 6, 0x21), 7, 0x23);
  BufRw b = read_buf(h);
  auto r = Ipv4Hdr::read_be(b);
  ASSERT_TRUE(r.ok()) << r.error().text;
  // 0xC1 is 110000 01 in binary: the upper six bits give 48, the lower two give 1. Bytes 6 and 7
  // form 0x2123, whose top three bits are 001 and whose low 13 bits are 0x0123.
  EXPECT_EQ(r->dscp, 48);
  EXPECT_EQ(r->ecn, 1);
  EXPECT_EQ(r->flags, 1);
  EXPECT_EQ(r->frag_offset, 0x0123);
}

TEST(Ipv4HdrTest, RejectsBadHeaders) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    ErrorKind kind;
  };
  // Flips one checksum bit without recomputing, so the sum is the only thing wrong.
  auto bad_sum = kUdpHdr;
  bad_sum[11] ^= 0x01;
  auto options = with_byte(kUdpHdr, 0, 0x46);
  options.insert(options.end(), {1, 1, 1, 0});
  const std::vector<Case> cases = {
      {"options", options, ErrorKind::InvalidData},
      {"version 6", with_byte(kUdpHdr, 0, 0x65), ErrorKind::InvalidData},
      {"checksum", bad_sum, ErrorKind::InvalidData},
      {"truncated", std::vector<std::uint8_t>(kUdpHdr.begin(), kUdpHdr.begin() + 19), ErrorKind::UnexpectedEof},
      {"empty", {}, ErrorKind::UnexpectedEof},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    BufRw b = read_buf(c.bytes);
    auto r = Ipv4Hdr::read_be(b);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, c.kind);
    if (c.kind == ErrorKind::UnexpectedEof) {
      EXPECT_EQ(r.error().text, "failed to fill whole buffer");
    }
  }
}

TEST(Ipv4HdrTest, EndMarkBoundsTheHeader) {
  auto bytes = kUdpHdr;
  bytes.resize(64, 0);
  BufRw b = read_buf(bytes);
  // The header needs 20 bytes and 64 are there, so only the mark at 12 can make the read run
  // short.
  b.set_pos_end(12);
  auto r = Ipv4Hdr::read_be(b);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::UnexpectedEof);
}

TEST(Ipv4AddrTest, WriteThenRead) {
  // A write buffer starts positioned at its end and a write moves back: 16 - 4 = 12, where the
  // address lies and the reads below begin.
  BufRw b = BufRw::new_write(16);
  auto n = packet::ipv4::write_ipv4addr(b, Ipv4Addr(10, 0, 0, 1));
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 4u);
  EXPECT_EQ(std::vector<std::uint8_t>(b.raw().begin() + 12, b.raw().end()),
            (std::vector<std::uint8_t>{0x0a, 0x00, 0x00, 0x01}));
  auto peek = packet::ipv4::read_peek_ipv4addr(b, true);
  ASSERT_TRUE(peek.ok());
  EXPECT_EQ(b.position(), 12u);
  auto r = packet::ipv4::read_ipv4addr(b);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, Ipv4Addr(10, 0, 0, 1));
  EXPECT_EQ(b.position(), 16u);
}

TEST(Ipv4AddrTest, ShortBuffers) {
  // Four bytes back from position 3 would be -1, so the write is refused and the position stays
  // put.
  BufRw w = BufRw::new_write(3);
  auto n = packet::ipv4::write_ipv4addr(w, Ipv4Addr(1, 2, 3, 4));
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().text, "invalid seek to a negative or overflowing position");
  EXPECT_EQ(w.position(), 3u);

  BufRw r = read_buf({1, 2, 3});
  auto a = packet::ipv4::read_ipv4addr(r);
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().text, "failed to fill whole buffer");
  EXPECT_EQ(r.position(), 3u);  // after the bytes that were present
}

TEST(Ipv6AddrTest, ReadsBigEndianGroups) {
  // The 17th byte is a spare: the first read must leave it alone, and the second must fail on
  // finding one byte instead of 16.
  std::vector<std::uint8_t> bytes = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0xEE};
  BufRw b = read_buf(bytes);
  auto a = packet::ipv6::read_ipv6addr_be(b);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->to_string(), "2001:db8::1");
  EXPECT_EQ(b.position(), 16u);
  EXPECT_FALSE(packet::ipv6::read_ipv6addr_be(b).ok());
}

}  // namespace
