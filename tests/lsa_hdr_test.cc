// The LSA header: Fletcher-verified reads, writes with age override and
// refresh, the recency comparison, listing order and text/JSON forms.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/src/debug.h"
#include "base/src/fatal.h"
#include "base/src/log.h"
#include "bufrw/src/bufrw.h"
#include "packet/src/fletcher16.h"
#include "packet/src/ospfv2.h"
#include "tests/test_util.h"

namespace {

using bufrw::BufRw;
using namespace packet::ospfv2;
using testutil::hex;
using testutil::payload;
using testutil::read_buf;

// Dereferences the parse result without checking it, so `s` must be a well-formed dotted address.
// The tests pass literals only.
RouterId rid(std::string_view s) { return RouterId(*base::Ipv4Addr::parse(s)); }
LinkStateId lsid(std::string_view s) { return LinkStateId(*base::Ipv4Addr::parse(s)); }

// Router-LSA of 192.168.170.8: one stub link 192.168.170.0/24 cost 10.
const char* ROUTER_LSA =
    "0001 02 01 c0a8aa08 c0a8aa08 80000001 cb31 0024 "
    "0000 0001 c0a8aa00 ffffff00 03 00 000a";
// The 16 bytes that follow the 20-byte header in ROUTER_LSA, kept apart because a write buffer
// fills from its end towards its start: a test prepends this body first and then writes the header
// in front of it.
const char* ROUTER_LSA_BODY = "0000 0001 c0a8aa00 ffffff00 03 00 000a";
// AS-external-LSA 10.1.0.0/16 E2 metric 20 of 192.168.170.3, at MaxAge with
// the largest sequence number.
const char* EXTERNAL_LSA =
    "0e10 02 05 0a010000 c0a8aa03 7fffffff 5b43 0024 "
    "ffff0000 80000014 00000000 00000000";

// The header of ROUTER_LSA as its originator would hold it. The last argument is the body length,
// 16, from which make() derives lsa_len 36. The absent checksum tells write_be to compute one, and
// the age starts at 0, not at the captured 1.
LsaHdr router_hdr() {
  return LsaHdr::make(Opts::E, LsaType::Router, lsid("192.168.170.8"), rid("192.168.170.8"),
                      LsaSeqNum::from_bits(0x80000001), std::nullopt, 16);
}

TEST(LsaType, WireValuesAndNames) {
  // The order of the entries matters: the loop takes index + 1 as the wire value, so Router must
  // stay first (1) and AsExternal last (5).
  const std::vector<std::pair<LsaType, std::string>> all = {
      {LsaType::Router, "Router"},           {LsaType::Network, "Network"},
      {LsaType::NetworkSummary, "NetworkSummary"}, {LsaType::AsbrSummary, "AsbrSummary"},
      {LsaType::AsExternal, "AsExternal"}};
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(lsa_type_to_u8(all[i].first), i + 1);
    EXPECT_EQ(lsa_type_from_u8(static_cast<std::uint8_t>(i + 1)).value(), all[i].first);
    EXPECT_EQ(lsa_type_from_u32(static_cast<std::uint32_t>(i + 1)).value(), all[i].first);
    EXPECT_EQ(fmt::format("{}", all[i].first), all[i].second);
    nlohmann::ordered_json j = all[i].first;
    EXPECT_EQ(j, all[i].second);
  }
  // 0 and 6 lie just outside the valid range 1 to 5. 0x101 would turn into 1, a valid Router, if
  // the value were cut to eight bits before the check, so it shows that the whole 32-bit number is
  // tested and reported.
  for (std::uint32_t bad : {0u, 6u, 255u, 0x100u + 1}) {
    auto r = lsa_type_from_u32(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, base::ErrorKind::InvalidData);
    EXPECT_EQ(r.error().text, fmt::format("Unknown LSA Type {}", bad));
  }
}

TEST(LsaHdrKey, EqualityOrderHashAndForms) {
  // The values are picked so that each field would mislead if compared too early. `a` has the
  // higher link state id but the lower router, so it sorts before `b` only if the router counts
  // first. `c` has the lowest id and router of the three and still sorts last, by its type.
  LsaHdrKey a{LsaType::Router, lsid("10.0.0.2"), rid("1.1.1.1")};
  LsaHdrKey b{LsaType::Router, lsid("10.0.0.1"), rid("2.2.2.2")};
  LsaHdrKey c{LsaType::Network, lsid("1.0.0.0"), rid("1.0.0.0")};
  EXPECT_LT(a, b);  // advertising router before link state id
  EXPECT_LT(b, c);  // type first
  EXPECT_EQ(a, (LsaHdrKey{LsaType::Router, lsid("10.0.0.2"), rid("1.1.1.1")}));
  // `a` goes in twice, so four inserts must leave three elements; this needs equal keys to hash
  // alike.
  std::unordered_set<LsaHdrKey> set{a, b, c, a};
  EXPECT_EQ(set.size(), 3u);
  EXPECT_EQ(fmt::format("{}", a),
            "LsaHdrKey { lsa_type: Router, lsa_id: LinkStateId(10.0.0.2), lsa_router_id: RouterId(1.1.1.1) }");
}

TEST(LsaHdr, CapturedRouterLsaReads) {
  BufRw buf = read_buf(hex(ROUTER_LSA));
  auto peeked = LsaHdr::peek_be(buf);
  ASSERT_TRUE(peeked.ok()) << peeked.error().text;
  // Peeking verifies the checksum like a read but puts the cursor back, so the read that follows
  // starts at the same header.
  EXPECT_EQ(buf.position(), 0u);
  auto h = LsaHdr::read_be(buf);
  ASSERT_TRUE(h.ok()) << h.error().text;
  // Only the header is consumed. The checksum also covers the 16 body bytes, but these stay unread
  // for whoever parses the body.
  EXPECT_EQ(buf.position(), 20u);
  EXPECT_EQ(*h, *peeked);
  EXPECT_EQ(h->lsa_age_get(), 1);
  EXPECT_EQ(h->lsa_opts, Opts::E);
  // Sequence numbers are signed: the bits 0x80000001 are -2147483647, the lowest number in use,
  // while the text and JSON forms below show the raw bits in hex.
  EXPECT_EQ(h->lsa_seq.value(), -0x7fffffff);
  EXPECT_EQ(h->lsa_checksum, 0xcb31);
  EXPECT_EQ(h->lsa_len, 36);
  EXPECT_EQ(h->key(), (LsaHdrKey{LsaType::Router, lsid("192.168.170.8"), rid("192.168.170.8")}));
  EXPECT_EQ(h->to_string(),
            "LSA HDR v2 Type:Router Id:LinkStateId(192.168.170.8) Src:RouterId(192.168.170.8) Seq:0x80000001 Age:1");
  EXPECT_EQ(fmt::format("{}", *h), h->to_string());
  // The debug form prints the raw values, so the checksum 0xcb31 appears as 52017 and the sequence
  // number as a negative decimal, unlike in the JSON form.
  EXPECT_EQ(base::to_debug(*h),
            "LsaHdr { lsa_age: 1, lsa_opts: E, lsa_type: Router, lsa_id: LinkStateId(192.168.170.8), "
            "lsa_router_id: RouterId(192.168.170.8), lsa_seq: LsaSeqNum(-2147483647), lsa_checksum: Some(52017), "
            "lsa_len: 36 }");
  nlohmann::ordered_json j = *h;
  EXPECT_EQ(j.dump(),
            R"({"lsa_age":1,"lsa_opts":{"bits":2},"lsa_type":"Router","lsa_id":"192.168.170.8",)"
            R"("lsa_router_id":"192.168.170.8","lsa_seq":"0x80000001","lsa_checksum":"0xcb31","lsa_len":36})");
  EXPECT_EQ(nlohmann::ordered_json::parse(j.dump(2)), j);
}

TEST(LsaHdr, WrongChecksumFailsVerifiedReadOnly) {
  auto bytes = hex(ROUTER_LSA);
  // Byte 35 is the last of the LSA, the low byte of the metric. The header keeps its old checksum,
  // which no longer fits the body, so the fault can only be found by a read that sums the whole
  // LSA.
  bytes[35] = 0x0b;  // cost 10 -> 11
  {
    base::log::Capture cap("trace");
    BufRw buf = read_buf(bytes);
    auto h = LsaHdr::read_be(buf);
    ASSERT_FALSE(h.ok());
    const std::string text =
        "LSA Hdr Router RouterId(192.168.170.8) LinkStateId(192.168.170.8) Seq 0x80000001 Len 36 "
        "Fletcher16 incorrect checksum 52017";
    EXPECT_EQ(h.error().kind, base::ErrorKind::InvalidData);
    EXPECT_EQ(h.error().text, text);
    // A failed verified read leaves the cursor behind the two-byte age, where the checksummed
    // range begins, and not at the start of the header. A caller that wants to go on must
    // reposition the buffer itself.
    EXPECT_EQ(buf.position(), 2u);
    // The text is the caller's to log, under its rate limit: the codec
    // writes only the trace dump.
    ASSERT_EQ(cap.records().size(), 3u);
    // The dump is three records: a start line, one record between, and an end line. The size check
    // above must stay an ASSERT, since the lines below index into the records.
    EXPECT_EQ(cap.records()[0].target, "packet::ospfv2");
    EXPECT_EQ(cap.records()[0].message,
              "### LSA Dump START Router RouterId(192.168.170.8) LinkStateId(192.168.170.8) (excluding Age field) ###");
    EXPECT_EQ(cap.records()[0].level, base::log::Level::Trace);
    EXPECT_EQ(cap.records()[2].message, "### LSA Dump END Router RouterId(192.168.170.8) LinkStateId(192.168.170.8)");
  }
  {
    base::log::Capture cap("warn");
    BufRw buf = read_buf(bytes);
    ASSERT_FALSE(LsaHdr::peek_be(buf).ok());
    EXPECT_EQ(cap.records().size(), 0u);  // no dump without trace
  }
  // The same bytes pass when the checksum is ignored: the damage is in the body, and the header
  // fields, stored checksum included, come out as they were sent.
  BufRw buf = read_buf(bytes);
  auto h = LsaHdr::read_be_ignore_checksum(buf);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->lsa_checksum, 0xcb31);
  EXPECT_EQ(buf.position(), 20u);
}

TEST(LsaHdr, LengthField) {
  // Length 2 gives an empty checksum range, which on its own would verify;
  // lengths past the 36 received bytes would reach into spare storage.
  // All are invalid data; the verified read reports them as a checksum
  // failure, the unverified one rejects only lengths below the header.
  struct Case {
    // Value patched into the header's length field; the captured LSA has 36.
    std::uint16_t lsa_len;
    // Whether read_be accepts it. Only 36 can pass, because the length field is itself under the
    // checksum and any other value changes the sum as well as the range.
    bool verified_ok;
    // Whether read_be_ignore_checksum accepts it. It needs only 20 or more, so 37 and 65535 pass
    // although just 36 bytes were received; a caller of this read must compare the length with the
    // data it has.
    bool ignored_ok;
  };
  const std::vector<Case> cases = {
      {0, false, false}, {1, false, false}, {2, false, false}, {19, false, false},
      {20, false, true}, {36, true, true},  {37, false, true}, {0xffff, false, true},
  };
  for (const auto& c : cases) {
    auto bytes = hex(ROUTER_LSA);
    // The length is big-endian at offsets 18 and 19: 37 is written as 00 25.
    bytes[18] = static_cast<std::uint8_t>(c.lsa_len >> 8);
    bytes[19] = static_cast<std::uint8_t>(c.lsa_len);
    base::log::Capture cap("warn");
    BufRw v = read_buf(bytes, 64);  // spare storage beyond the end mark is never read
    auto r = LsaHdr::read_be(v);
    EXPECT_EQ(r.ok(), c.verified_ok) << c.lsa_len;
    if (!r.ok()) {
      EXPECT_EQ(r.error().kind, base::ErrorKind::InvalidData);
      EXPECT_EQ(r.error().text,
                fmt::format("LSA Hdr Router RouterId(192.168.170.8) LinkStateId(192.168.170.8) Seq 0x80000001 "
                            "Len {} Fletcher16 incorrect checksum 52017",
                            c.lsa_len));
      // The text travels in the error alone. Nothing may reach the log here at warn level, or a
      // caller that logs the error would report it twice.
      EXPECT_FALSE(cap.contains("Fletcher16 incorrect checksum"));
    }
    BufRw i = read_buf(bytes);
    auto s = LsaHdr::read_be_ignore_checksum(i);
    EXPECT_EQ(s.ok(), c.ignored_ok) << c.lsa_len;
    if (!s.ok()) {
      EXPECT_EQ(s.error().kind, base::ErrorKind::InvalidData);
      EXPECT_EQ(s.error().text,
                fmt::format("LSA Hdr Router RouterId(192.168.170.8) LinkStateId(192.168.170.8) Seq 0x80000001 "
                            "Len {} < header length 20",
                            c.lsa_len));
    }
  }
}

TEST(LsaHdr, LengthBeyondEndMarkFailsEvenWithValidChecksumInStorage) {
  // A whole valid LSA in storage, but only its first 30 bytes received.
  auto bytes = hex(ROUTER_LSA);
  // The buffer holds all 36 bytes, but the end mark is set to 30. A sum over the stated 36 bytes
  // would come out right, so the failure has to come from checking the length against the end mark
  // before summing.
  BufRw buf = BufRw::new_read(bytes.size());
  std::copy(bytes.begin(), bytes.end(), buf.raw_mut().begin());
  buf.set_payload_raw(30);
  base::log::Capture cap("warn");
  auto r = LsaHdr::read_be(buf);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text.find("Len 36 Fletcher16 incorrect checksum"), std::string::npos);
}

TEST(LsaHdr, UnknownTypeLogsNothing) {
  // 0 and 6 are the neighbours of the valid range, 11 a value further out. The capture is at trace
  // level, so even the dump must not appear: the type is rejected before the checksum step that
  // writes it.
  for (std::uint8_t t : {0, 6, 11}) {
    auto bytes = hex(ROUTER_LSA);
    bytes[3] = t;
    base::log::Capture cap("trace");
    BufRw buf = read_buf(bytes);
    auto r = LsaHdr::read_be(buf);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, fmt::format("Unknown LSA Type {}", t));
    EXPECT_TRUE(cap.records().empty());
  }
}

TEST(LsaHdr, ShortHeaderIsEndOfData) {
  auto bytes = hex(ROUTER_LSA);
  // One byte short of a header. The unverified read is used so that the checksum cannot be what
  // fails, and the error kind tells truncated data (UnexpectedEof) from bad content (InvalidData).
  bytes.resize(19);
  BufRw buf = read_buf(bytes);
  auto r = LsaHdr::read_be_ignore_checksum(buf);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, base::ErrorKind::UnexpectedEof);
}

TEST(LsaHdr, AgeAboveMaxAgeReadsAsMaxAge) {
  auto bytes = hex(EXTERNAL_LSA);
  bytes[0] = 0xff;  // age 65535; the age is outside the checksum
  bytes[1] = 0xff;
  BufRw buf = read_buf(bytes);
  auto h = LsaHdr::read_be(buf);
  ASSERT_TRUE(h.ok()) << h.error().text;
  // The age is clamped to 3600 on reading. Without that, an age of 65535 would be kept and the
  // wrapping check below, which goes with MaxAge and the sequence number 0x7fffffff, could miss
  // this LSA.
  EXPECT_EQ(h->lsa_age_get(), MAX_AGE);
  EXPECT_TRUE(h->lsa_seq_is_wrapping());
}

TEST(LsaHdr, ReceivedOptionsByteIsKeptWhole) {
  // Build a valid LSA whose options byte has unnamed bits (0x42 and 0x01).
  LsaHdr local = router_hdr();
  // 0x43 is E (0x02) plus 0x40 and 0x01. from_bits_retain keeps the two bits that have no name,
  // and because `local` has no checksum yet, the write below computes one over the full 0x43.
  local.lsa_opts = Opts::from_bits_retain(0x43);
  BufRw out = BufRw::new_write(100);
  ASSERT_TRUE(out.prepend_bytes(hex(ROUTER_LSA_BODY)).ok());
  ASSERT_TRUE(local.write_be(out, std::nullopt).ok());
  const auto wire = payload(out);
  EXPECT_EQ(wire[2], 0x43);

  BufRw in = read_buf(wire);
  auto h = LsaHdr::read_be(in);
  ASSERT_TRUE(h.ok()) << h.error().text;
  EXPECT_EQ(h->lsa_opts.bits(), 0x43);
  EXPECT_TRUE(h->lsa_opts.contains(Opts::E));
  // Text and JSON show named bits only, so 0x43 appears as "E" and as 2, while bits() above still
  // returns the raw byte.
  EXPECT_EQ(fmt::format("{}", h->lsa_opts), "E");
  nlohmann::ordered_json j = *h;
  EXPECT_EQ(j["lsa_opts"]["bits"], 2);

  // Flooded on with its stored checksum, it still verifies.
  BufRw again = BufRw::new_write(100);
  ASSERT_TRUE(again.prepend_bytes(hex(ROUTER_LSA_BODY)).ok());
  // The checksum read from the wire is written back, not computed anew. It covers the options
  // byte, so dropping the unnamed bits on the way would make the read below fail. The new age of 7
  // does no harm, as the age is not covered.
  ASSERT_TRUE(h->write_be(again, 7).ok());
  BufRw check = read_buf(payload(again));
  auto v = LsaHdr::read_be(check);
  ASSERT_TRUE(v.ok()) << v.error().text;
  EXPECT_EQ(v->lsa_opts.bits(), 0x43);
}

TEST(LsaHdr, OriginateComputesTheChecksum) {
  LsaHdr h = router_hdr();
  EXPECT_EQ(h.lsa_len, 36);
  EXPECT_EQ(h.lsa_age_get(), 0);
  EXPECT_FALSE(h.lsa_checksum.has_value());

  BufRw out = BufRw::new_write(1000);
  ASSERT_TRUE(out.prepend_bytes(hex(ROUTER_LSA_BODY)).ok());
  // The body must already be in the buffer at this point: the checksum is computed over header and
  // body together. The returned count is the header's 20 bytes, not the 36 of the whole LSA.
  auto n = h.write_be(out, std::nullopt);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 20);
  // A write buffer starts with its cursor at the end and moves back with each prepend: 1000 - 16
  // for the body, then - 20 for the header, gives 964.
  EXPECT_EQ(out.position(), 1000u - 36u);
  auto back = LsaHdr::peek_be(out);
  ASSERT_TRUE(back.ok()) << back.error().text;
  EXPECT_EQ(out.position(), 1000u - 36u);
  // Age 0 gives the captured bytes but for the age field.
  auto expect = hex(ROUTER_LSA);
  expect[1] = 0;
  EXPECT_EQ(payload(out), expect);
  EXPECT_EQ(back->lsa_checksum, 0xcb31);
  // The computed checksum goes to the wire only. The header still has none, so each later write
  // computes it again from the body then in the buffer.
  EXPECT_FALSE(h.lsa_checksum.has_value());  // the stored header is unchanged

  // A 24-byte body gives lsa_len 44.
  LsaHdr h24 = LsaHdr::make(Opts::EMPTY, LsaType::Network, lsid("10.0.0.1"), rid("1.1.1.1"), LsaSeqNum(1),
                            std::nullopt, 24);
  // make() takes the body length and adds the header: 24 + 20 = 44. make_plain() below takes
  // lsa_len as the total instead, hence its 36 for a 16-byte body.
  EXPECT_EQ(h24.lsa_len, 44);
  BufRw out24 = BufRw::new_write(1000);
  ASSERT_TRUE(out24.prepend_bytes(std::vector<std::uint8_t>(24, 0xa5)).ok());
  ASSERT_TRUE(h24.write_be(out24, std::nullopt).ok());
  ASSERT_TRUE(LsaHdr::peek_be(out24).ok());

  // The plain constructor takes every field as given.
  LsaHdr p = LsaHdr::make_plain(0, Opts::E, LsaType::Router, lsid("192.168.170.8"), rid("192.168.170.8"),
                                LsaSeqNum::from_bits(0x80000001), 0xcb31, 36);
  EXPECT_EQ(p, *back) << base::to_debug(p);
}

TEST(LsaHdr, WriteBeAgeOverride) {
  struct Case {
    // Age held in the header before the write.
    std::uint16_t stored;
    // Age passed to write_be; nullopt means the stored one is used.
    std::optional<std::uint16_t> given;
    std::uint16_t wire;
    std::string warn;  // empty: no warning
  };
  // 3600 is the last age without a warning. 3601 is warned about but still written as it is, not
  // clamped, whether it was passed in or stored. The warning shows both sources: with 3601 given
  // over a stored 1, it reads "Age:1" from the header and "Some(3601)" from the caller.
  const std::vector<Case> cases = {
      {1, std::nullopt, 1, ""},
      {1, 77, 77, ""},
      {1, 3600, 3600, ""},
      {1, 3601, 3601,
       "LSA HDR v2 Type:Router Id:LinkStateId(192.168.170.8) Src:RouterId(192.168.170.8) Seq:0x80000001 Age:1 "
       "Lsa Age 3601 > 3600 (caller provided Some(3601))"},
      {3700, std::nullopt, 3700,
       "LSA HDR v2 Type:Router Id:LinkStateId(192.168.170.8) Src:RouterId(192.168.170.8) Seq:0x80000001 Age:3700 "
       "Lsa Age 3700 > 3600 (caller provided None)"},
  };
  for (const auto& c : cases) {
    BufRw in = read_buf(hex(ROUTER_LSA));
    // Read from the wire, not built by router_hdr(), so that the header carries a stored checksum
    // and the write has nothing to compute.
    LsaHdr h = *LsaHdr::read_be(in);
    h.lsa_age_set(c.stored);
    base::log::Capture cap("warn");
    BufRw out = BufRw::new_write(100);
    ASSERT_TRUE(out.prepend_bytes(hex(ROUTER_LSA_BODY)).ok());
    ASSERT_TRUE(h.write_be(out, c.given).ok());
    auto wire = payload(out);
    EXPECT_EQ((wire[0] << 8) | wire[1], c.wire);
    EXPECT_EQ(wire[16], 0xcb);  // stored checksum written unchanged
    EXPECT_EQ(wire[17], 0x31);
    if (c.warn.empty()) {
      EXPECT_TRUE(cap.records().empty());
    } else {
      ASSERT_EQ(cap.records().size(), 1u);
      EXPECT_EQ(cap.records()[0].message, c.warn);
      EXPECT_EQ(cap.records()[0].level, base::log::Level::Warn);
    }
    // The override applies to this one write; the stored age stays, so one header can be sent with
    // different ages.
    EXPECT_EQ(h.lsa_age_get(), c.stored);
  }
}

TEST(LsaHdr, StoredChecksumIsWrittenUnchangedEvenIfStale) {
  BufRw in = read_buf(hex(ROUTER_LSA));
  LsaHdr h = *LsaHdr::read_be(in);
  // A checksum that is present is taken as it is, right or wrong. Whoever changes a covered field
  // or the body must reset it to nullopt to get a new one computed.
  h.lsa_checksum = 0x1234;
  BufRw out = BufRw::new_write(100);
  ASSERT_TRUE(out.prepend_bytes(hex(ROUTER_LSA_BODY)).ok());
  ASSERT_TRUE(h.write_be(out, std::nullopt).ok());
  auto wire = payload(out);
  EXPECT_EQ(wire[16], 0x12);
  EXPECT_EQ(wire[17], 0x34);
}

TEST(LsaHdr, Refresh) {
  struct Case {
    std::uint32_t seq;
    std::optional<std::uint16_t> checksum;
    std::uint16_t age;
    // Expected sequence number on the wire after the refresh.
    std::uint32_t wire_seq;
    bool warns;
  };
  // The number goes up by one in signed order: 0xffffffff is -1 and becomes 0. 0x7ffffffe reaches
  // the maximum without a warning. From the maximum it wraps to 0x80000001, skipping 0x80000000,
  // and warns. The checksums 0x1111 and 0xbeef do not fit the LSA, so the verified read below
  // shows that a refresh computes a new one and does not reuse the stored one.
  const std::vector<Case> cases = {
      {5, std::nullopt, 10, 6, false},
      {0x80000001, 0xcb31, 1, 0x80000002, false},
      {0xffffffff, 0x1111, 1800, 0, false},
      {0x7ffffffe, std::nullopt, 0, 0x7fffffff, false},
      {0x7fffffff, 0xbeef, 3600, 0x80000001, true},
  };
  for (const auto& c : cases) {
    LsaHdr h = LsaHdr::make_plain(c.age, Opts::E, LsaType::Router, lsid("192.168.170.8"), rid("192.168.170.8"),
                                  LsaSeqNum::from_bits(c.seq), c.checksum, 36);
    const LsaHdr before = h;
    base::log::Capture cap("warn");
    BufRw out = BufRw::new_write(100);
    ASSERT_TRUE(out.prepend_bytes(hex(ROUTER_LSA_BODY)).ok());
    auto n = h.write_be_refresh(out);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, 20);
    auto back = LsaHdr::peek_be(out);
    ASSERT_TRUE(back.ok()) << back.error().text;  // a fresh, valid checksum
    // The age is 0 whatever the header held, even for the row stored at 3600.
    EXPECT_EQ(back->lsa_age_get(), 0);
    EXPECT_EQ(back->lsa_seq.bits(), c.wire_seq);
    // Since the refresh leaves the header as it was, a second call would send the same sequence
    // number again; advancing the stored LSA is up to the caller.
    EXPECT_EQ(h, before);  // the stored header never changes
    if (c.warns) {
      ASSERT_EQ(cap.records().size(), 1u);
      EXPECT_EQ(cap.records()[0].message,
                "LSA LSA HDR v2 Type:Router Id:LinkStateId(192.168.170.8) Src:RouterId(192.168.170.8) "
                "Seq:0x7fffffff Age:3600 sequence number wrapped LsaSeqNum(2147483647) -> LsaSeqNum(-2147483647)");
    } else {
      EXPECT_TRUE(cap.records().empty());
    }
  }
}

TEST(LsaHdr, WriteNeedsRoom) {
  LsaHdr h = router_hdr();
  // One byte less than a header. The write has to step back 20 from position 19, which would be
  // negative, so it fails in the seek and leaves the cursor where it was.
  BufRw out = BufRw::new_write(19);
  base::log::Capture cap("warn");
  auto r = h.write_be(out, std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, base::ErrorKind::InvalidInput);
  EXPECT_EQ(r.error().text, "invalid seek to a negative or overflowing position");
  EXPECT_EQ(out.position(), 19u);
  auto f = h.write_be_refresh(out);
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().kind, base::ErrorKind::InvalidInput);
}

TEST(LsaHdr, ChecksumCalcLeavesCursor) {
  BufRw out = BufRw::new_write(100);
  ASSERT_TRUE(out.prepend_bytes(hex(ROUTER_LSA_BODY)).ok());
  LsaHdr h = router_hdr();
  // Zero is a present checksum and differs from nullopt: write_be puts 00 00 in the field and
  // computes nothing, leaving checksum_calc to find the real value from the buffer.
  h.lsa_checksum = 0;  // written as zero, not computed
  ASSERT_TRUE(h.write_be(out, std::nullopt).ok());
  const auto at = out.position();
  // Expects the cursor at the start of the header with the body behind it, and puts it back there,
  // so the buffer can still be sent or read afterwards.
  auto c = h.checksum_calc(out);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(*c, 0xcb31);
  EXPECT_EQ(out.position(), at);
}

TEST(LsaHdr, AgeCmp) {
  struct Case {
    std::uint32_t seq_a, seq_b;
    std::optional<std::uint16_t> ck_a, ck_b;
    std::uint16_t age_a, age_b;
    // How `a` stands to `b`: Younger means `a` is the more recent instance.
    LsaAgeCmp want;
  };
  // The rows follow the order of the decision: signed sequence number, then checksum, then MaxAge,
  // then age. An instance at 3600 counts as younger than one at 3599, so that a flush wins.
  // Otherwise the lower age is younger, but only if the two differ by more than 900: 100 against
  // 1001 (901 apart) is Younger, 100 against 1000 (exactly 900) is Same.
  const std::vector<Case> cases = {
      {0x80000001, 0x7fffffff, 1, 1, 0, 0, LsaAgeCmp::Older},  // signed order
      {0x7fffffff, 0x80000001, 1, 1, 0, 0, LsaAgeCmp::Younger},
      {0xffffffff, 0, 1, 1, 0, 0, LsaAgeCmp::Older},
      {6, 5, std::nullopt, 0xffff, 3600, 0, LsaAgeCmp::Younger},  // sequence number decides first
      {5, 5, std::nullopt, 0x0001, 0, 0, LsaAgeCmp::Older},        // absent checksum below present
      {5, 5, 0x0001, std::nullopt, 0, 0, LsaAgeCmp::Younger},
      {5, 5, 0x1234, 0x1235, 0, 0, LsaAgeCmp::Older},
      {5, 5, 0x1235, 0x1234, 3600, 0, LsaAgeCmp::Younger},
      {5, 5, 1, 1, 3600, 3599, LsaAgeCmp::Younger},
      {5, 5, 1, 1, 3599, 3600, LsaAgeCmp::Older},
      {5, 5, 1, 1, 100, 1001, LsaAgeCmp::Younger},
      {5, 5, 1, 1, 1001, 100, LsaAgeCmp::Older},
      {5, 5, 1, 1, 100, 1000, LsaAgeCmp::Same},
      {5, 5, 1, 1, 3600, 3600, LsaAgeCmp::Same},
      {5, 5, std::nullopt, std::nullopt, 7, 7, LsaAgeCmp::Same},
  };
  for (const auto& c : cases) {
    // Both headers get the same type, id and router, since comparing the ages of different LSAs is
    // a fatal error, as the next test shows.
    auto mk = [](std::uint32_t seq, std::optional<std::uint16_t> ck, std::uint16_t age) {
      return LsaHdr::make_plain(age, Opts::E, LsaType::Network, lsid("10.0.0.1"), rid("1.1.1.1"),
                                LsaSeqNum::from_bits(seq), ck, 32);
    };
    LsaHdr a = mk(c.seq_a, c.ck_a, c.age_a);
    LsaHdr b = mk(c.seq_b, c.ck_b, c.age_b);
    EXPECT_EQ(a.lsa_age_cmp(b), c.want) << base::to_debug(a) << " vs " << base::to_debug(b);
  }
}

TEST(LsaHdr, AgeCmpOfDifferentLsasIsFatal) {
  // The hook throws in place of ending the process, which turns the fatal exit into an exception
  // the test can catch, with the status in its text.
  base::set_exit_hook([](int status) { throw std::runtime_error(fmt::format("exit {}", status)); });
  LsaHdr a = router_hdr();
  LsaHdr b = router_hdr();
  // One differing key field is enough: the two headers no longer describe the same LSA, and no
  // recency between them is defined.
  b.lsa_id = lsid("192.168.170.9");
  try {
    (void)a.lsa_age_cmp(b);
    ADD_FAILURE() << "no fatal error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "exit 101");
  }
  // The hook is process-wide, so it is cleared here; left in place, it would make a fatal error in
  // a later test throw this exception.
  base::set_exit_hook({});
}

TEST(LsaHdr, SeqIsWrapping) {
  struct Case {
    std::uint32_t seq;
    std::uint16_t age;
    bool want;
  };
  // Both conditions must hold: the largest sequence number and MaxAge. The other rows miss one of
  // them by a single step or, in the last, have the right age with the first sequence number.
  for (const auto& c : std::vector<Case>{{0x7fffffff, 3600, true},
                                         {0x7fffffff, 3599, false},
                                         {0x7ffffffe, 3600, false},
                                         {0x80000001, 3600, false}}) {
    LsaHdr h = router_hdr();
    h.lsa_seq = LsaSeqNum::from_bits(c.seq);
    h.lsa_age_set(c.age);
    EXPECT_EQ(h.lsa_seq_is_wrapping(), c.want) << c.seq << " " << c.age;
  }
}

TEST(LsaHdr, AgeIsSettableThroughSharedConstReference) {
  const LsaHdr h = router_hdr();
  const LsaHdr& shared = h;
  // The setter is const, so holders of a shared const header can still age it. `shared` refers to
  // `h`, so the change shows there as well.
  shared.lsa_age_set(42);
  EXPECT_EQ(h.lsa_age_get(), 42);
}

TEST(LsaHdr, Json) {
  struct Case {
    std::uint32_t seq;
    std::optional<std::uint16_t> checksum;
    std::string want_seq;
    std::string want_checksum;
  };
  // Hex values are not padded: 0x00ab is written "0xab". An absent checksum is "none", which keeps
  // it apart from a present zero, "0x0".
  const std::vector<Case> cases = {
      {0x80000001, 0x00ab, "0x80000001", "0xab"},
      {1, 0xcb31, "0x1", "0xcb31"},
      {0, 0, "0x0", "0x0"},
      {0xffffffff, std::nullopt, "0xffffffff", "none"},
      {0x7fffffff, 0xffff, "0x7fffffff", "0xffff"},
  };
  for (const auto& c : cases) {
    // E | DC is 0x02 | 0x20 = 0x22, the 34 in the expected text.
    LsaHdr h = LsaHdr::make_plain(3600, Opts::E | Opts::DC, LsaType::AsExternal, lsid("10.1.0.0"),
                                  rid("192.168.170.3"), LsaSeqNum::from_bits(c.seq), c.checksum, 36);
    nlohmann::ordered_json j = h;
    const std::string want = fmt::format(
        R"({{"lsa_age":3600,"lsa_opts":{{"bits":34}},"lsa_type":"AsExternal","lsa_id":"10.1.0.0",)"
        R"("lsa_router_id":"192.168.170.3","lsa_seq":"{}","lsa_checksum":"{}","lsa_len":36}})",
        c.want_seq, c.want_checksum);
    EXPECT_EQ(j.dump(), want);
    // ordered_json keeps the members in the order they were written, so parsing the indented form
    // and dumping it compactly must give the same string.
    EXPECT_EQ(nlohmann::ordered_json::parse(j.dump(2)).dump(), want);
  }
}

TEST(LsaHdr, ListingOrder) {
  // The sequence number doubles as a label for the entry, and is also its age, so the sorted
  // result can be checked as a list of numbers.
  auto mk = [](LsaType t, const char* id, const char* adv, std::uint32_t seq) {
    return LsaHdr::make_plain(static_cast<std::uint16_t>(seq), Opts::E, t, lsid(id), rid(adv),
                              LsaSeqNum::from_bits(seq), std::nullopt, 20);
  };
  std::vector<LsaHdr> v = {
      mk(LsaType::AsExternal, "1.0.0.0", "1.0.0.0", 1), mk(LsaType::Network, "9.9.9.9", "1.1.1.1", 2),
      mk(LsaType::Router, "3.3.3.3", "3.3.3.3", 3),     mk(LsaType::Router, "2.0.0.0", "10.0.0.1", 4),
      mk(LsaType::Router, "1.0.0.0", "10.0.0.1", 5),    mk(LsaType::Router, "2.2.2.2", "2.2.2.2", 6),
      mk(LsaType::NetworkSummary, "10.0.0.0", "1.1.1.1", 7),
  };
  std::sort(v.begin(), v.end());
  std::vector<std::uint32_t> order;
  for (const auto& h : v) order.push_back(h.lsa_seq.bits());
  // 10.0.0.1 sorts after 3.3.3.3 numerically (not as text).
  EXPECT_EQ(order, (std::vector<std::uint32_t>{6, 3, 5, 4, 2, 7, 1}));
  // Two instances of one LSA list next to each other, the older first.
  EXPECT_TRUE(std::is_lt(mk(LsaType::Router, "1.0.0.0", "10.0.0.1", 5).cmp(mk(LsaType::Router, "1.0.0.0", "10.0.0.1", 9))));
  EXPECT_TRUE(std::is_lt(mk(LsaType::Router, "1.0.0.0", "10.0.0.1", 9).cmp(mk(LsaType::Router, "2.0.0.0", "10.0.0.1", 1))));
}

// Equality, ordering and hashing agree: headers that differ in any field
// the order compares are neither equal nor merged by a set, and the copy of
// a header is equal, equivalent and hashes alike.
TEST(LsaHdr, DifferentInstancesStayApartInSets) {
  const LsaHdr a = LsaHdr::make_plain(100, Opts::E, LsaType::Router, lsid("192.168.170.8"), rid("192.168.170.8"),
                                      LsaSeqNum::from_bits(0x80000001), 0xcb31, 36);
  struct Case {
    const char* what;
    LsaHdr b;
  };
  // Copies `a` and applies one change, so every case differs from `a` in a single field and a
  // failure names the field that equality or order ignores.
  auto with = [&a](auto change) {
    LsaHdr b = a;
    change(b);
    return b;
  };
  const std::vector<Case> cases = {
      {"next sequence number", with([](LsaHdr& b) { b.lsa_seq = LsaSeqNum::from_bits(0x80000002); })},
      {"other checksum", with([](LsaHdr& b) { b.lsa_checksum = 0xcb32; })},
      {"checksum still to compute", with([](LsaHdr& b) { b.lsa_checksum = std::nullopt; })},
      {"MaxAge", with([](LsaHdr& b) { b.lsa_age_set(MAX_AGE); })},
      {"one second older", with([](LsaHdr& b) { b.lsa_age_set(101); })},
      {"a shown option more", with([](LsaHdr& b) { b.lsa_opts = Opts::E | Opts::DC; })},
      {"other length", with([](LsaHdr& b) { b.lsa_len = 40; })},
      {"other LSA", with([](LsaHdr& b) { b.lsa_id = lsid("192.168.170.9"); })},
  };
  const std::hash<LsaHdr> hash;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_NE(a, c.b);
    EXPECT_FALSE(std::is_eq(a.cmp(c.b)));
    // Exactly one orders first, and the other way round it is the other.
    EXPECT_NE(std::is_lt(a.cmp(c.b)), std::is_lt(c.b.cmp(a)));
    // std::set merges by the ordering, std::unordered_set by hash and equality. Both are tried
    // because a field missing from just one of these would merge the pair in one container and not
    // in the other.
    EXPECT_EQ(std::set<LsaHdr>({a, c.b}).size(), 2u);
    EXPECT_EQ(std::unordered_set<LsaHdr>({a, c.b}).size(), 2u);
  }
  const LsaHdr copy = a;
  EXPECT_EQ(a, copy);
  EXPECT_TRUE(std::is_eq(a.cmp(copy)));
  EXPECT_EQ(hash(a), hash(copy));
  EXPECT_EQ(std::set<LsaHdr>({a, copy}).size(), 1u);
  EXPECT_EQ(std::unordered_set<LsaHdr>({a, copy}).size(), 1u);
}

// Options compare by the bits they show. The unnamed bits of a received
// LSA header stay in its raw byte, so it is written back exactly as
// received (the stored checksum covers them), yet it equals the header
// without them.
TEST(Opts, EqualityIsOnTheShownBits) {
  struct Case {
    std::uint8_t a, b;
    bool equal;
  };
  // The shown bits are those in 0x3e; 0x01, 0x40 and 0x80 are not compared. So 0x00 equals 0xc1
  // and 0x3e equals 0xff, while 0x02 and 0x22 differ in DC. In the last row 0x42 and 0x50 share
  // the ignored 0x40 but show 0x02 against 0x10.
  const std::vector<Case> cases = {
      {0x02, 0x02, true},  {0x02, 0x42, true},  {0x02, 0x03, true},  {0x00, 0xc1, true},
      {0x3e, 0xff, true},  {0x02, 0x22, false}, {0x02, 0x00, false}, {0x42, 0x40 | 0x10, false},
  };
  const std::hash<Opts> hash;
  for (const auto& c : cases) {
    const Opts a = Opts::from_bits_retain(c.a);
    const Opts b = Opts::from_bits_retain(c.b);
    SCOPED_TRACE(fmt::format("{:#04x} vs {:#04x}", c.a, c.b));
    EXPECT_EQ(a == b, c.equal);
    EXPECT_EQ(a != b, !c.equal);
    EXPECT_EQ(std::is_eq(a <=> b), c.equal);
    EXPECT_EQ(fmt::format("{}", a) == fmt::format("{}", b), c.equal);
    // Only equal values must hash alike; unequal ones may collide, so nothing is asked of their
    // hashes.
    if (c.equal) {
      EXPECT_EQ(hash(a), hash(b));
    }
    // The raw byte is never touched.
    EXPECT_EQ(a.bits(), c.a);
    EXPECT_EQ(b.bits(), c.b);
  }
  // 0x53 without its unnamed bits 0x40 and 0x01 is 0x12, which is E (0x02) with L (0x10).
  EXPECT_EQ(Opts::E | Opts::L, Opts::from_bits_retain(0x53));

  auto plain = hex(ROUTER_LSA);
  auto extra = plain;
  extra[2] = 0x43;  // E with the unnamed bits 0x01 and 0x40
  BufRw in_plain = read_buf(plain);
  BufRw in_extra = read_buf(extra);
  // The checksum is ignored because `extra` has a changed options byte under the old checksum and
  // would fail a verified read.
  auto hp = LsaHdr::read_be_ignore_checksum(in_plain);
  auto he = LsaHdr::read_be_ignore_checksum(in_extra);
  ASSERT_TRUE(hp.ok() && he.ok());
  EXPECT_EQ(he->lsa_opts.bits(), 0x43);
  EXPECT_EQ(*hp, *he);
  EXPECT_EQ(std::hash<LsaHdr>{}(*hp), std::hash<LsaHdr>{}(*he));
  EXPECT_EQ(std::set<LsaHdr>({*hp, *he}).size(), 1u);
  for (const auto& [h, want] : {std::pair{*hp, plain}, std::pair{*he, extra}}) {
    // There is room for the header only and no body is present. That works because both headers
    // carry a stored checksum, so nothing has to be summed.
    BufRw out = BufRw::new_write(LSA_HDR_LEN);
    ASSERT_TRUE(h.write_be(out, std::nullopt).ok());
    // Equal headers still write different bytes: each gives back the first 20 bytes it was read
    // from, 0x02 or 0x43 at offset 2 included.
    EXPECT_EQ(payload(out), std::vector<std::uint8_t>(want.begin(), want.begin() + LSA_HDR_LEN));
  }
}

}  // namespace
