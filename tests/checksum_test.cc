#include <gtest/gtest.h>

#include <vector>

#include "bufrw/src/bufrw.h"
#include "packet/src/fletcher16.h"
#include "packet/src/utils.h"
#include "tests/test_util.h"

using bufrw::BufRw;

namespace {

using testutil::read_buf;

TEST(InternetChecksumTest, EdgeValues) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::uint16_t want;
  };
  const std::vector<Case> cases = {
      {{}, 0xFFFF},
      {{0x01}, 0xFEFF},  // a last odd byte is the high byte of a word
      {{0x00, 0x01}, 0xFFFE},
      {{0xFF, 0xFF}, 0x0000},
      // RFC 1071 section 3 example: sum ddf2, checksum 220d.
      {{0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7}, 0x220d},
      // The IPv4 header of the IPv4 tests with its checksum field zeroed.
      {{0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11, 0x00, 0x00, 0xc0, 0xa8, 0x00, 0x01, 0xc0,
        0xa8, 0x00, 0xc7},
       0xb861},
  };
  for (const auto& c : cases) {
    BufRw b = read_buf(c.bytes);
    auto r = packet::utils::checksum(b, static_cast<std::uint16_t>(c.bytes.size()));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, c.want) << c.bytes.size();
    EXPECT_EQ(b.position(), 0u);
  }
}

TEST(InternetChecksumTest, CursorUnchangedFromMidBuffer) {
  BufRw b = read_buf({9, 9, 1, 2, 3, 4, 5});
  ASSERT_TRUE(b.seek(2).ok());
  for (std::uint16_t len : {std::uint16_t{4}, std::uint16_t{5}, std::uint16_t{3}}) {
    auto r = packet::utils::checksum(b, len);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(b.position(), 2u) << len;
  }
  EXPECT_EQ(*packet::utils::checksum(b, 5), packet::utils::checksum_fold_invert(0x0102 + 0x0304 + 0x0500));
}

TEST(InternetChecksumTest, ShortPayloadFails) {
  // Odd length one past the data: both words are read, the odd byte is
  // missing.
  BufRw b = read_buf({1, 2, 3, 4});
  auto r = packet::utils::checksum(b, 5);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "failed to fill whole buffer");
  EXPECT_EQ(b.position(), 4u);

  // Data ending inside a word: only the whole words count as read.
  BufRw c = read_buf({1, 2, 3});
  EXPECT_FALSE(packet::utils::checksum(c, 8).ok());
  EXPECT_EQ(c.position(), 2u);

  // The end mark bounds the read even though the vector is longer.
  BufRw d = read_buf({1, 2, 3, 4});
  d.set_pos_end(2);
  EXPECT_FALSE(packet::utils::checksum(d, 4).ok());
}

TEST(AlignTest, PaddingGet) {
  EXPECT_EQ(packet::utils::align_padding_get(4, 5), 3);
  EXPECT_EQ(packet::utils::align_padding_get(4, 8), 0);
  EXPECT_EQ(packet::utils::align_padding_get(4, 0), 0);
  EXPECT_EQ(packet::utils::align_padding_get(4, 7), 1);
}

std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>((i * 7 + 3) & 0xff);
  return v;
}

TEST(FletcherTest, GenerateThenVerifyOverSeveralBlocks) {
  constexpr std::uint16_t kLen = 5000;  // more than one 4102-byte block
  constexpr std::uint16_t kOff = 14;
  auto bytes = pattern(kLen);
  bytes[kOff] = 0;
  bytes[kOff + 1] = 0;
  BufRw b = read_buf(bytes);
  auto gen = packet::fletcher16::checksum_gen(b, kLen, kOff);
  ASSERT_TRUE(gen.ok()) << gen.error().text;
  EXPECT_EQ(*gen, 0x2fc5);
  EXPECT_EQ(b.position(), 0u);

  b.raw_mut()[kOff] = static_cast<std::uint8_t>(*gen >> 8);
  b.raw_mut()[kOff + 1] = static_cast<std::uint8_t>(*gen & 0xff);
  EXPECT_TRUE(packet::fletcher16::checksum_verify(b, kLen));
  EXPECT_EQ(b.position(), 0u);

  // One byte below 255 raised by one breaks it.
  ASSERT_LT(b.raw()[100], 255);
  b.raw_mut()[100] += 1;
  EXPECT_FALSE(packet::fletcher16::checksum_verify(b, kLen));
}

TEST(FletcherTest, ZeroLengthVerifies) {
  BufRw b = read_buf({});
  EXPECT_TRUE(packet::fletcher16::checksum_verify(b, 0));
}

TEST(FletcherTest, RangePastEndMark) {
  BufRw b = read_buf(pattern(40));
  b.set_pos_end(30);
  EXPECT_FALSE(packet::fletcher16::checksum_verify(b, 40));
  EXPECT_EQ(b.position(), 0u);
  auto bytes = pattern(40);
  bytes[14] = bytes[15] = 0;
  BufRw c = read_buf(bytes);
  c.set_pos_end(30);
  auto gen = packet::fletcher16::checksum_gen(c, 40, 14);
  ASSERT_FALSE(gen.ok());
  EXPECT_EQ(gen.error().text, "failed to fill whole buffer");
}

TEST(FletcherTest, SmallRouterLsa) {
  // A 36-byte router-LSA with its checksum field zero; the range starts
  // after LS age. 0xd850 was worked out with a plain per-byte mod-255
  // implementation.
  const std::vector<std::uint8_t> lsa = {0x00, 0x01, 0x02, 0x01, 0x0a, 0x00, 0x00, 0x01, 0x0a, 0x00, 0x00, 0x01,
                                         0x80, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x24, 0x00, 0x00, 0x00, 0x01,
                                         0x0a, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0x00, 0x03, 0x00, 0x00, 0x0a};
  BufRw b = read_buf(lsa);
  ASSERT_TRUE(b.seek(2).ok());
  const auto len = static_cast<std::uint16_t>(lsa.size() - 2);
  auto gen = packet::fletcher16::checksum_gen(b, len, 14);
  ASSERT_TRUE(gen.ok());
  EXPECT_EQ(*gen, 0xd850);
  EXPECT_EQ(b.position(), 2u);
  b.raw_mut()[16] = static_cast<std::uint8_t>(*gen >> 8);
  b.raw_mut()[17] = static_cast<std::uint8_t>(*gen);
  EXPECT_TRUE(packet::fletcher16::checksum_verify(b, len));
  // Check bytes that are not zero before generating are a caller error.
  EXPECT_FALSE(packet::fletcher16::checksum_gen(b, len, 14).ok());
}

}  // namespace
