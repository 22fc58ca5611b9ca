// The LSA model and body codec: round trips of every body kind (the model's
// own encoding and the byte-exact re-send of a received LSA), each malformed
// body rejected alone with the next LSA still readable, the age on the
// wire, and the questions SPF and the route tables ask of an LSA.
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/src/debug.h"
#include "base/src/log.h"
#include "bufrw/src/bufrw.h"
#include "packet/src/ospf.h"
#include "packet/src/ospfv2.h"
#include "src/ospf/lsa.h"
#include "src/ospf/ospf_inst.h"
#include "tests/lsa_vectors.h"
#include "tests/test_util.h"

namespace {

using bufrw::BufRw;
using namespace packet::ospfv2;
using namespace quarnrtd::ospf;
using packet::ospf::AsExternalLsa;
using packet::ospf::AsExtMetricOpts;
using packet::ospf::Cost;
using packet::ospf::Metric;
using packet::ospf::Network;
using packet::ospf::RouterHdr;
using packet::ospf::RouterLink;
using packet::ospf::SummaryLsa;
using packet::ospf::router_lsa::LinkType;
using packet::ospf::router_lsa::RouterHdrOpts;
using testutil::Bytes;
using testutil::cat;
using testutil::hex;
using testutil::payload;
using testutil::read_buf;

// The four parsing helpers dereference the parse result without a check, so they are meant for
// literals that are known to parse.
RouterId rid(std::string_view s) { return RouterId(*base::Ipv4Addr::parse(s)); }
LinkStateId lsid(std::string_view s) { return LinkStateId(*base::Ipv4Addr::parse(s)); }
base::Ipv4Addr ip(std::string_view s) { return *base::Ipv4Addr::parse(s); }
base::Ipv4Net net(std::string_view s) { return *base::Ipv4Net::parse(s); }

// `body_len` counts the body alone, without the header. The header has to agree with the body
// written behind it: a wrong length makes `lsa_to_buf_inc_age` fail, as
// OwnLsaKeepsStoredChecksumAndRefusesWrongLength shows.
LsaHdr hdr_for(LsaType t, std::string_view id, std::string_view adv, std::size_t body_len, std::uint32_t seq) {
  return LsaHdr::make(Opts::E, t, lsid(id), rid(adv), LsaSeqNum::from_bits(seq), std::nullopt,
                      static_cast<std::uint16_t>(body_len));
}

// A whole LSA with a valid checksum around `body`.
Bytes lsa_bytes(LsaType t, const Bytes& body, std::uint16_t age = 1, std::string_view id = "10.0.0.1",
                std::string_view adv = "1.1.1.1", std::uint32_t seq = 0x80000001) {
  LsaHdr h = hdr_for(t, id, adv, body.size(), seq);
  // A write buffer fills from its end towards its front, so the body goes in first and the header
  // is put before it. The order matters for the checksum too: it covers the body, and the header
  // was made from the body's length alone.
  BufRw b = BufRw::new_write(LSA_HDR_LEN + body.size());
  EXPECT_TRUE(b.prepend_bytes(body).ok());
  EXPECT_TRUE(h.write_be(b, age).ok());
  return payload(b);
}

// A failed read is recorded by the EXPECT but does not stop the test; the caller then holds null.
// Tests that want a clean stop follow up with ASSERT_TRUE on the handle.
std::shared_ptr<Lsa> read_one(const Bytes& bytes) {
  BufRw buf = read_buf(bytes);
  auto r = Lsa::new_from_buf(buf);
  EXPECT_TRUE(r.ok()) << r.error().text;
  return r.ok() ? *r : nullptr;
}

// `room` is an upper bound, not the expected size: the result holds just the bytes that were
// written, so it can be compared with a body directly.
Bytes body_bytes(const LsaBody& body, std::size_t room = 256) {
  BufRw b = BufRw::new_write(room);
  auto s = Lsa::lsa_body_to_buf(body, b);
  EXPECT_TRUE(s.ok()) << s.error().text;
  return payload(b);
}

// The buffer has exactly `lsa_len` bytes, header included, so an LSA that wrote more than its
// header claims would fail here.
Bytes lsa_out(const Lsa& lsa) {
  BufRw b = BufRw::new_write(lsa.hdr.lsa_len);
  auto s = lsa.lsa_to_buf_inc_age(b);
  EXPECT_TRUE(s.ok()) << s.error().text;
  return payload(b);
}

// ---------------------------------------------------------------- round trips

struct RoundTrip {
  const char* name;
  LsaType type;
  const char* body;
  // What the model writes back; null when it is the body itself.
  const char* model = nullptr;
  // Router is the default, so the router rows leave the kind out unless they also have to set
  // `own_rereads`.
  LsaBody::Kind kind = LsaBody::Kind::Router;
  // False where the model's encoding is not a readable body by itself, which skips the step that
  // reads the model's output back.
  bool own_rereads = true;
};

// Each case goes through three stages: the received LSA is read with another one behind it, it is
// sent again from its received bytes, and its model is encoded as an own LSA and read once more.
// The model may differ from the received body, for example flag byte ff comes back as 07 because
// just the B, E and V bits are kept.
TEST(Lsa, BodiesRoundTrip) {
  const std::vector<RoundTrip> cases = {
      {"router, transit and stub links", LsaType::Router,
       "03 00 0002 0a000001 0a000002 02 00 000a c0a80100 ffffff00 03 00 0001"},
      {"router, no link", LsaType::Router, "01 00 0000"},
      {"router, every flag bit: B E V kept", LsaType::Router, "ff 00 0000", "07 00 0000"},
      {"router, p2p link with one TOS entry", LsaType::Router,
       "00 00 0001 02020202 0a000001 01 01 0005 01 00 0007", "00 00 0001 02020202 0a000001 01 01 0005",
       LsaBody::Kind::Router, false},
      {"router, virtual link", LsaType::Router, "04 00 0001 03030303 0a000009 04 00 0003"},
      {"network, two routers", LsaType::Network, "ffffff00 01010101 02020202", nullptr, LsaBody::Kind::Network},
      {"network, no router", LsaType::Network, "ffffff00", nullptr, LsaBody::Kind::Network},
      {"network summary, metric LSInfinity", LsaType::NetworkSummary, "ffffff00 00ffffff", nullptr,
       LsaBody::Kind::NetworkSummary},
      {"network summary, TOS entry skipped", LsaType::NetworkSummary, "ffffff00 0000000a 01000005",
       "ffffff00 0000000a", LsaBody::Kind::NetworkSummary},
      {"ASBR summary reads as network summary", LsaType::AsbrSummary, "00000000 00000010", nullptr,
       LsaBody::Kind::NetworkSummary},
      {"external E2, other metric bits dropped", LsaType::AsExternal, "ffff0000 ff000010 00000000 00000000",
       "ffff0000 80000010 00000000 00000000", LsaBody::Kind::AsExternal},
      {"external E1 with forwarding address and tag", LsaType::AsExternal,
       "ffffff00 00000014 0a000001 0000007b", nullptr, LsaBody::Kind::AsExternal},
      {"external, TOS entry skipped", LsaType::AsExternal,
       "ffffff00 80000014 00000000 00000000 01000005", "ffffff00 80000014 00000000 00000000",
       LsaBody::Kind::AsExternal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes body = hex(c.body);
    // Age 12 fits in the low byte, so the age after sending, 13, can be checked by changing one
    // byte.
    const Bytes bytes = lsa_bytes(c.type, body, 12);
    // A second LSA behind it: the cursor must stop exactly on it.
    const Bytes next = lsa_bytes(LsaType::Router, hex("00 00 0000"), 1, "9.9.9.9", "9.9.9.9");
    BufRw buf = read_buf(cat(bytes, next));
    auto r = Lsa::new_from_buf(buf);
    ASSERT_TRUE(r.ok()) << r.error().text;
    const Lsa& lsa = **r;
    EXPECT_EQ(buf.position(), bytes.size());
    // The end of the buffer has to be the end of both LSAs again; if it stayed at the first LSA's
    // end, the second could not be read.
    EXPECT_EQ(buf.pos_end(), bytes.size() + next.size());
    EXPECT_EQ(lsa.body.kind(), c.kind);
    EXPECT_TRUE(lsa.is_received());

    // The model's encoding is compared with `model` where bits or TOS entries are lost. The E2
    // external case gives ff000010 and gets 80000010: the top bit and the 24-bit metric stay, the
    // seven bits between them go.
    EXPECT_EQ(body_bytes(lsa.body), hex(c.model ? c.model : c.body));
    // Re-sent from the received bytes: identical but for the age.
    Bytes expect = bytes;
    // The age is the first two bytes, high byte first. The checksum bytes stay as they are because
    // the OSPF checksum leaves the age out.
    expect[1] = 13;
    EXPECT_EQ(lsa_out(lsa), expect);
    // Sending raises the age in the output alone; the LSA itself keeps 12.
    EXPECT_EQ(lsa.hdr.lsa_age_get(), 12);

    // The model's own encoding verifies too and reads back as the same body
    // (except a router link that claims TOS entries: the model writes its
    // count but not the entries, so such a body is only ever re-sent from
    // its received bytes).
    if (!c.own_rereads) {
      // The LSA behind is still read before moving on, so this case also proves that the cursor
      // stopped in the right place.
      auto second = Lsa::new_from_buf(buf);
      ASSERT_TRUE(second.ok()) << second.error().text;
      continue;
    }
    // The length comes from the model's encoding and not from the received body, which can be
    // longer: the summary with a TOS entry arrives as 12 bytes and is written as 8.
    auto own = Lsa::make(hdr_for(c.type, "10.0.0.1", "1.1.1.1", body_bytes(lsa.body).size(), 0x80000001),
                         lsa.body);
    BufRw back = read_buf(lsa_out(*own));
    auto reread = Lsa::new_from_buf(back);
    ASSERT_TRUE(reread.ok()) << reread.error().text;
    EXPECT_EQ((*reread)->body, lsa.body);
    // An LSA made here starts at age 0, so the copy on the wire carries 1.
    EXPECT_EQ((*reread)->hdr.lsa_age_get(), 1);

    auto second = Lsa::new_from_buf(buf);
    ASSERT_TRUE(second.ok()) << second.error().text;
    EXPECT_EQ((*second)->hdr.lsa_id, lsid("9.9.9.9"));
  }
}

// LSAs captured from FRR and BIRD: each reads, is re-sent byte for byte
// with age + 1, and its model writes back its body exactly (none carries
// bits the model drops); all of them in a row read as one LS Update would.
TEST(Lsa, CapturedLsasRoundTrip) {
  Bytes all;
  for (const auto& v : kLsaVectors) {
    SCOPED_TRACE(v.name);
    const Bytes bytes = hex(v.hex);
    // The vectors are also strung together, for the pass after the loop that reads them back to
    // back.
    all = cat(all, bytes);
    BufRw buf = read_buf(bytes);
    auto r = Lsa::new_from_buf(buf);
    ASSERT_TRUE(r.ok()) << r.error().text;
    const Lsa& lsa = **r;
    EXPECT_EQ(buf.position(), bytes.size());
    EXPECT_EQ(lsa_type_to_u8(lsa.hdr.lsa_type), v.lsa_type);
    // Indexed by LSA type minus one: types 3 and 4 share the network summary body, so that kind
    // stands twice. The vectors have to keep to types 1 to 5, or the lookup leaves the array.
    const LsaBody::Kind kinds[] = {LsaBody::Kind::Router, LsaBody::Kind::Network, LsaBody::Kind::NetworkSummary,
                                   LsaBody::Kind::NetworkSummary, LsaBody::Kind::AsExternal};
    EXPECT_EQ(lsa.body.kind(), kinds[v.lsa_type - 1]);
    EXPECT_EQ(body_bytes(lsa.body), Bytes(bytes.begin() + LSA_HDR_LEN, bytes.end()));
    Bytes expect = bytes;
    // The sum is an int after promotion, so the template argument is spelled out to bring both
    // sides to 16 bits. An LSA captured at MaxAge stays there.
    const std::uint16_t age = std::min<std::uint16_t>(lsa.hdr.lsa_age_get() + 1, MAX_AGE);
    expect[0] = static_cast<std::uint8_t>(age >> 8);
    expect[1] = static_cast<std::uint8_t>(age);
    EXPECT_EQ(lsa_out(lsa), expect);
    // No route key carries host bits.
    auto route = lsa.network_route();
    ASSERT_TRUE(route);
    EXPECT_EQ(route->addr(), route->network());
  }
  BufRw buf = read_buf(all);
  std::size_t n = 0;
  // Progress depends on a successful read moving the cursor; a failed one ends the test through
  // the ASSERT, so the loop cannot spin on the same bytes.
  while (buf.remaining() > 0) {
    auto r = Lsa::new_from_buf(buf);
    ASSERT_TRUE(r.ok()) << r.error().text;
    ++n;
  }
  EXPECT_EQ(n, std::size(kLsaVectors));
}

TEST(Lsa, DecodedFieldsAndForms) {
  auto r = read_one(lsa_bytes(LsaType::Router,
                              hex("03 00 0002 0a000001 0a000002 02 00 000a c0a80100 ffffff00 03 00 0001"), 7));
  ASSERT_TRUE(r);
  // The debug text is compared whole, so a renamed or reordered field shows up here, as does a
  // changed form of an address, flag set or cost.
  EXPECT_EQ(base::to_debug(r->body),
            "Router(LsaBodyRouter { router_lsa_h: RouterHdr { options: B | E, link_count: 2 }, router_lsa_links: "
            "[RouterLink { link_id: 10.0.0.1, link_data: 10.0.0.2, link_type: Transit, tos_count: 0, metric_cost: "
            "Cost(10) }, RouterLink { link_id: 192.168.1.0, link_data: 255.255.255.0, link_type: Stub, tos_count: "
            "0, metric_cost: Cost(1) }] })");
  EXPECT_EQ(fmt::format("{}", *r),
            "Lsa { type: Router, id: LinkStateId(10.0.0.1), source: RouterId(1.1.1.1), seq: 0x80000001, age: 7 }");

  // The fifth byte, 255, holds the E bit and seven other bits. Just E may come through as the
  // metric option, and the other bits must not leak into the metric, which is 0x000010, or 16.
  auto ext = read_one(lsa_bytes(LsaType::AsExternal, Bytes{255, 255, 0, 0, 255, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0, 0}));
  ASSERT_TRUE(ext);
  // This reference points into the LSA held by `ext`, which has to stay alive until the JSON check
  // below.
  const AsExternalLsa& e = ext->body.as_external()->external_lsa;
  EXPECT_EQ(e.metric_opts, AsExtMetricOpts::E_TYPE_2);
  EXPECT_EQ(e.metric, Metric(16));
  EXPECT_EQ(ext->metric(), Metric(16));

  auto asbr = read_one(lsa_bytes(LsaType::AsbrSummary, hex("00000000 00000020")));
  ASSERT_TRUE(asbr);
  EXPECT_EQ(asbr->body.kind(), LsaBody::Kind::NetworkSummary);
  // The body kind is the same for both summary types, so the header's type is what tells an ASBR
  // summary from a network summary.
  EXPECT_EQ(asbr->hdr.lsa_type, LsaType::AsbrSummary);
  EXPECT_EQ(asbr->metric(), Metric(32));

  // JSON forms of the wire records: field names as keys, dotted addresses.
  nlohmann::ordered_json j = e;
  // `ordered_json` keeps keys in the order they were inserted, so the comparison covers the field
  // order as well as the values. The option bits 128 are 0x80, the E bit.
  EXPECT_EQ(j.dump(),
            R"({"net_mask":"255.255.0.0","metric_opts":{"bits":128},"metric":16,"fwd_addr":"0.0.0.0","route_tag":0})");
  j = r->body.as_router()->router_lsa_h;
  // Bits 3 are B (1) and E (2) together.
  EXPECT_EQ(j.dump(), R"({"options":{"bits":3},"link_count":2})");
  j = r->body.as_router()->router_lsa_links[0];
  EXPECT_EQ(j.dump(),
            R"({"link_id":"10.0.0.1","link_data":"10.0.0.2","link_type":"Transit","tos_count":0,"metric_cost":10})");
  j = Network{ip("255.255.255.0"), {rid("1.1.1.1"), rid("2.2.2.2")}};
  EXPECT_EQ(j.dump(), R"({"net_mask":"255.255.255.0","routers":["1.1.1.1","2.2.2.2"]})");
  j = SummaryLsa{ip("255.0.0.0"), Metric(5)};
  EXPECT_EQ(j.dump(), R"({"net_mask":"255.0.0.0","metric":5})");
}

// ---------------------------------------------------------------- malformed

TEST(Lsa, MalformedBodyRejectedAloneNextLsaReads) {
  struct Bad {
    const char* name;
    LsaType type;
    const char* body;
    // Compared in full, counts included, so changing the wording of an error means changing it
    // here too.
    const char* error;
  };
  // The counts in the messages follow from the bodies. A count of 2 with one 12-byte link behind
  // the 4-byte head leaves 0 bytes for link 2; a count of 0 with the same link leaves 12 unread.
  // Two TOS entries need 8 bytes where 4 are given. The network body has 6 bytes, so 2 remain
  // after the mask, half a router id.
  const std::vector<Bad> cases = {
      {"router head cut short", LsaType::Router, "00 00 00", "Router LSA body of 3 bytes is shorter than 4"},
      {"router second byte", LsaType::Router, "00 01 0000", "Byte after options 1, is non zero"},
      {"router link type 0", LsaType::Router, "00 00 0001 01010101 0a000001 00 00 0001",
       "Unknown OSPF Router LSA link type"},
      {"router link type 5", LsaType::Router, "00 00 0001 01010101 0a000001 05 00 0001",
       "Unknown OSPF Router LSA link type"},
      {"router count above its links", LsaType::Router, "00 00 0002 01010101 0a000001 01 00 0001",
       "Router LSA link 2 of 2 runs past the LSA end (0 bytes left)"},
      {"router count below its links", LsaType::Router, "00 00 0000 01010101 0a000001 01 00 0001",
       "Router LSA 0 links leave 12 bytes of the LSA unread"},
      {"router TOS entries cut short", LsaType::Router, "00 00 0001 01010101 0a000001 01 02 0001 00000005",
       "Router LSA link 1 of 1: 2 TOS entries run past the LSA end"},
      {"network mask cut short", LsaType::Network, "ffffff", "Network LSA body of 3 bytes is shorter than 4"},
      {"network of 26 bytes", LsaType::Network, "ffffff00 0101", "Routers bytes 2 is not a multiple of 4"},
      {"summary metric above 24 bits", LsaType::NetworkSummary, "ffffff00 01000000",
       "Metric MSB is non zero 16777216"},
      {"summary cut short", LsaType::AsbrSummary, "ffffff00", "AsbrSummary LSA body of 4 bytes is shorter than 8"},
      {"external cut short", LsaType::AsExternal, "ffffff00 80000001 00000000",
       "AsExternal LSA body of 12 bytes is shorter than 16"},
  };
  const Bytes good = lsa_bytes(LsaType::Network, hex("ffffff00 01010101"), 1, "10.9.9.9", "2.2.2.2");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes bad = lsa_bytes(c.type, hex(c.body));
    BufRw buf = read_buf(cat(bad, good), 16);
    base::log::Capture cap("error");
    auto r = Lsa::new_from_buf(buf);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, base::ErrorKind::InvalidData);
    EXPECT_EQ(r.error().text, c.error);
    // A bad body still moves the cursor to the end of its LSA, since the header was good and its
    // length can be relied on. That is what lets the caller carry on with the next one; a header
    // error, tested below, leaves the cursor where it was.
    EXPECT_EQ(buf.position(), bad.size());
    EXPECT_EQ(buf.pos_end(), bad.size() + good.size());
    auto next = Lsa::new_from_buf(buf);
    ASSERT_TRUE(next.ok()) << next.error().text;
    EXPECT_EQ((*next)->hdr.lsa_id, lsid("10.9.9.9"));
    // The second LSA is used up to its last byte, with nothing left over from the rejected one.
    EXPECT_EQ(buf.position(), buf.pos_end());
  }
}

TEST(Lsa, HeaderErrorIsReturnedAsIs) {
  Bytes bytes = lsa_bytes(LsaType::Network, hex("ffffff00 01010101"));
  // Flipping a body bit leaves the header's fields and length as they were, so the checksum is the
  // one thing that can fail.
  bytes.back() ^= 1;  // breaks the checksum
  BufRw buf = read_buf(bytes);
  base::log::Capture cap("error");
  auto r = Lsa::new_from_buf(buf);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text.find("Fletcher16 incorrect checksum"), std::string::npos) << r.error().text;
  EXPECT_EQ(buf.position(), 0u);  // unmoved: the caller drops the rest

  // An LSA whose length runs past the bytes received.
  BufRw cut = read_buf(Bytes(bytes.begin(), bytes.end() - 1));
  // The byte flipped above is the one cut off here, so the rest is intact and the length alone is
  // wrong: the header claims 28 bytes and 27 are there.
  EXPECT_FALSE(Lsa::new_from_buf(cut).ok());
  EXPECT_EQ(cut.position(), 0u);
}

// ---------------------------------------------------------------- writers

TEST(Lsa, WriterRefusesWhatTheWireCannotCarry) {
  struct Case {
    const char* name;
    LsaBody body;
    const char* error;
  };
  // Both metrics are 16777216, one above the largest value that fits in 24 bits, 16777215. The
  // reader cannot produce such a value, so the bodies are built directly from the model.
  const std::vector<Case> cases = {
      {"summary metric", LsaBody::network_summary(LsaBodySummary{SummaryLsa{ip("255.0.0.0"), Metric(16777216)}}),
       "Metric MSB is non zero Metric(16777216)"},
      {"external metric",
       LsaBody::as_external(LsaBodyAsExternal{
           AsExternalLsa{ip("255.0.0.0"), AsExtMetricOpts::E_TYPE_2, Metric(16777216), ip("0.0.0.0"), 0}}),
       "Metric is too large Metric(16777216) > Metric(16777215)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BufRw b = BufRw::new_write(64);
    auto s = Lsa::lsa_body_to_buf(c.body, b);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().kind, base::ErrorKind::InvalidData);
    EXPECT_EQ(s.error().text, c.error);
    // An untouched write buffer has its position at its full size, 64. A refused body must leave
    // it there, with no half-written fields.
    EXPECT_EQ(b.position(), 64u);
  }

  // Too little room: the buffer's own error, nothing written.
  LsaBody net = LsaBody::network(LsaBodyNetwork{Network{ip("255.255.255.0"), {rid("1.1.1.1")}}});
  // The body takes 8 bytes, 4 for the mask and 4 for one router, so 7 is one too few.
  BufRw small = BufRw::new_write(7);
  auto s = Lsa::lsa_body_to_buf(net, small);
  ASSERT_FALSE(s.ok());
  // The kind separates the two failures: InvalidInput for a buffer that is too small, InvalidData
  // for a value the format cannot hold.
  EXPECT_EQ(s.error().kind, base::ErrorKind::InvalidInput);
  EXPECT_EQ(small.position(), 7u);

  auto lsa = read_one(lsa_bytes(LsaType::Network, hex("ffffff00 01010101")));
  // The whole LSA is 28 bytes and gets room for 27.
  BufRw tight = BufRw::new_write(lsa->hdr.lsa_len - 1);
  EXPECT_EQ(lsa->lsa_to_buf_inc_age(tight).error().kind, base::ErrorKind::InvalidInput);
}

TEST(Lsa, AgeOnTheWireIsOneMoreHeldAtMaxAge) {
  const Bytes body = hex("ffffff00 01010101");
  // The pairs are the stored age and the age sent: an ordinary step, the step that reaches MaxAge
  // (3600), and an LSA already there, which must not go past it.
  for (auto [age, wire] : std::vector<std::pair<std::uint16_t, std::uint16_t>>{{12, 13}, {3599, 3600}, {3600, 3600}}) {
    SCOPED_TRACE(age);
    auto received = read_one(lsa_bytes(LsaType::Network, body, age));
    auto own = Lsa::make(hdr_for(LsaType::Network, "10.0.0.1", "1.1.1.1", body.size(), 0x80000001),
                         received->body);
    // A received LSA takes its age from the wire, while an own one has to be given it, so that
    // both ways of sending start from the same value.
    own->hdr.lsa_age_set(age);
    for (const auto& lsa : {received, own}) {
      const Bytes out = lsa_out(*lsa);
      EXPECT_EQ((out[0] << 8) | out[1], wire);
      // The stored age must not move, or sending the same LSA to several neighbours would age it
      // once per copy.
      EXPECT_EQ(lsa->hdr.lsa_age_get(), age);
      BufRw check = read_buf(out);
      // The header must still read back after its age was changed.
      EXPECT_TRUE(LsaHdr::read_be(check).ok());
    }
  }
  auto lsa = read_one(lsa_bytes(LsaType::Network, body, 12));
  // Flushing jumps straight to MaxAge, whatever the age was: here from 12 to 3600.
  lsa->flush();
  EXPECT_EQ(lsa->hdr.lsa_age_get(), 3600);
}

TEST(Lsa, OwnLsaKeepsStoredChecksumAndRefusesWrongLength) {
  const Bytes bytes = lsa_bytes(LsaType::Network, hex("ffffff00 01010101"), 5);
  auto received = read_one(bytes);
  // The same header (stored checksum) and body as an own LSA: the same bytes.
  auto own = Lsa::make(received->hdr, received->body);
  // Being received depends on how the LSA came to be, not on its content: this one has the same
  // header and body but was not read from a buffer.
  EXPECT_FALSE(own->is_received());
  EXPECT_EQ(lsa_out(*own), lsa_out(*received));

  // The header is made for a 4-byte body, while the body has 8 bytes: mask and one router. Sending
  // must refuse it and leave the buffer at 64 instead of emitting a length that does not match.
  auto wrong = Lsa::make(hdr_for(LsaType::Network, "10.0.0.1", "1.1.1.1", 4, 0x80000001), received->body);
  BufRw b = BufRw::new_write(64);
  auto s = wrong->lsa_to_buf_inc_age(b);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(b.position(), 64u);
}

// ---------------------------------------------------------------- questions

TEST(Lsa, NetworkRouteAndAddr) {
  struct Case {
    const char* name;
    LsaType type;
    const char* body;
    const char* id;
    // The route key, with the host bits cleared.
    std::optional<base::Ipv4Net> route;
    // The same prefix, except that a network LSA keeps the full address from its link state id.
    std::optional<base::Ipv4Net> addr;
  };
  const std::vector<Case> cases = {
      {"network", LsaType::Network, "ffffff00 01010101", "10.0.0.1", net("10.0.0.0/24"), net("10.0.0.1/24")},
      {"summary", LsaType::NetworkSummary, "ffffff00 00000001", "10.0.0.1", net("10.0.0.0/24"),
       net("10.0.0.0/24")},
      {"external", LsaType::AsExternal, "ffff0000 00000001 00000000 00000000", "10.1.2.3", net("10.1.0.0/16"),
       net("10.1.0.0/16")},
      {"router", LsaType::Router, "00 00 0000", "7.7.7.7", net("1.1.1.1/32"), net("1.1.1.1/32")},
      {"network, mask not contiguous", LsaType::Network, "ff00ff00", "10.0.0.1", std::nullopt, std::nullopt},
      {"summary, mask not contiguous", LsaType::NetworkSummary, "ff00ff00 00000001", "10.0.0.1", std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto lsa = read_one(lsa_bytes(c.type, hex(c.body), 1, c.id));
    // Opened after the read, so just the two questions below can add to the count.
    base::log::Capture cap("error");
    EXPECT_EQ(lsa->network_route(), c.route);
    EXPECT_EQ(lsa->network_addr(), c.addr);
    // Each of the two calls logs its own error, hence 2 for a bad mask.
    EXPECT_EQ(cap.count("invalid IP prefix length"), c.route ? 0u : 2u);
  }
}

TEST(Lsa, MetricDestTypeRouteInfoAndSpfUse) {
  struct Case {
    const char* name;
    LsaType type;
    const char* body;
    std::optional<Metric> metric;
    const char* dest;  // debug form, or null for none
    bool spf;
  };
  // B gives ABR and E gives ASBR; V has no part in the destination type, so a router with V alone
  // is still a router destination, with empty options. Router and network LSAs serve SPF and have
  // no metric of their own; for summaries and externals it is the other way round.
  const std::vector<Case> cases = {
      {"router B E V", LsaType::Router, "07 00 0000", std::nullopt, "Router(ABR | ASBR)", true},
      {"router V only", LsaType::Router, "04 00 0000", std::nullopt, "Router(EMPTY)", true},
      {"network", LsaType::Network, "ffffff00", std::nullopt, "Network", true},
      {"summary", LsaType::NetworkSummary, "ffffff00 00000009", Metric(9), nullptr, false},
      {"external", LsaType::AsExternal, "ffffff00 00000011 00000000 00000000", Metric(17), nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto lsa = read_one(lsa_bytes(c.type, hex(c.body)));
    EXPECT_EQ(lsa->metric(), c.metric);
    EXPECT_EQ(lsa->used_in_spf(), c.spf);
    auto d = lsa->dest_type();
    auto info = lsa->route_info();
    // `dest_type` and `route_info` have to agree: both are there or neither is, and the pair
    // repeats the destination type together with the LSA's route.
    if (c.dest) {
      ASSERT_TRUE(d);
      EXPECT_EQ(base::to_debug(*d), c.dest);
      ASSERT_TRUE(info);
      EXPECT_EQ(info->first, *d);
      EXPECT_EQ(info->second, *lsa->network_route());
    } else {
      EXPECT_FALSE(d);
      EXPECT_FALSE(info);
    }
  }
}

TEST(Lsa, LinkOnNet) {
  auto link = [](LinkType t, std::string_view id, std::string_view data) {
    return RouterLink{ip(id), ip(data), t, 0, Cost(1)};
  };
  struct Case {
    RouterLink link;
    const char* target;
    bool on;
  };
  const std::vector<Case> cases = {
      {link(LinkType::Transit, "10.0.0.1", "10.0.0.2"), "10.0.0.0/24", true},
      {link(LinkType::Transit, "10.0.0.1", "10.0.1.2"), "10.0.0.0/24", false},
      {link(LinkType::Stub, "10.0.0.0", "255.255.255.0"), "10.0.0.0/24", true},
      {link(LinkType::Stub, "10.0.0.0", "255.255.255.0"), "10.0.0.0/25", false},
      {link(LinkType::Stub, "10.0.0.0", "255.255.255.0"), "10.0.0.1/24", false},
      {link(LinkType::P2P, "10.0.0.1", "10.0.0.2"), "10.0.0.0/24", false},
      {link(LinkType::Virtual, "10.0.0.1", "10.0.0.2"), "10.0.0.0/24", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::to_debug(c.link) + " " + c.target);
    EXPECT_EQ(link_on_net(c.link, net(c.target)), c.on);
  }
  base::log::Capture cap("warn");
  // A stub's link data is its mask. One with a hole cannot be turned into a prefix, so the answer
  // is no, with a warning.
  EXPECT_FALSE(link_on_net(link(LinkType::Stub, "10.0.0.0", "255.0.255.0"), net("10.0.0.0/24")));
  EXPECT_EQ(cap.count("stub network and link_data is not a contiguous mask"), 1u);
}

TEST(Lsa, LinkBack) {
  // V: router 1.1.1.1; N: network 10.0.0.0/24 (DR 10.0.0.1).
  auto v_router = read_one(lsa_bytes(LsaType::Router, hex("00 00 0001 0a000001 0a000002 02 00 000a"), 1,
                                     "1.1.1.1", "1.1.1.1"));
  auto n = read_one(lsa_bytes(LsaType::Network, hex("ffffff00 01010101 02020202"), 1, "10.0.0.1", "1.1.1.1"));
  // Same link state id as `n` but from another router, used to ask one network about another.
  auto n2 = read_one(lsa_bytes(LsaType::Network, hex("ffffff00 01010101"), 1, "10.0.0.1", "2.2.2.2"));
  // W routers: a p2p link back to 1.1.1.1; a transit link on N; only a stub on N.
  auto w_p2p = read_one(lsa_bytes(LsaType::Router, hex("00 00 0001 01010101 0a000005 01 00 0001"), 1,
                                  "2.2.2.2", "2.2.2.2"));
  auto w_transit = read_one(lsa_bytes(LsaType::Router, hex("00 00 0001 0a000001 0a000003 02 00 0001"), 1,
                                      "3.3.3.3", "3.3.3.3"));
  auto w_stub = read_one(lsa_bytes(LsaType::Router, hex("00 00 0001 0a000000 ffffff00 03 00 0001"), 1,
                                   "4.4.4.4", "4.4.4.4"));
  auto summary = read_one(lsa_bytes(LsaType::NetworkSummary, hex("ffffff00 00000001")));
  // A stub link to the host 1.1.1.1/32 names V's id but is no link back
  // (RFC 2328 16.1(b)); a virtual link to V is one.
  auto w_stub_to_v = read_one(lsa_bytes(LsaType::Router, hex("00 00 0001 01010101 ffffffff 03 00 0001"), 1,
                                        "5.5.5.5", "5.5.5.5"));
  auto w_virtual = read_one(lsa_bytes(LsaType::Router, hex("01 00 0001 01010101 0a000006 04 00 0001"), 1,
                                      "6.6.6.6", "6.6.6.6"));
  EXPECT_FALSE(w_stub_to_v->link_back(*v_router));
  EXPECT_TRUE(w_virtual->link_back(*v_router));

  EXPECT_TRUE(w_p2p->link_back(*v_router));
  EXPECT_FALSE(w_transit->link_back(*v_router));
  EXPECT_TRUE(w_transit->link_back(*n));
  {
    base::log::Capture cap("debug");
    // The stub link names exactly this network's prefix, yet a stub gives no way back, so it is
    // passed over with a debug line.
    EXPECT_FALSE(w_stub->link_back(*n));
    EXPECT_EQ(cap.count("Ignoring 10.0.0.0/24 on non transit link RouterLink"), 1u);
  }
  EXPECT_TRUE(n->link_back(*v_router));
  EXPECT_FALSE(n->link_back(*w_p2p));
  {
    base::log::Capture cap("error");
    // Two networks cannot be neighbours in the SPF graph, so this is answered with no and an error
    // that names both LSAs.
    EXPECT_FALSE(n->link_back(*n2));
    EXPECT_EQ(cap.count("Network node Lsa { type: Network"), 1u);
    EXPECT_EQ(cap.count("parent is also of type network Lsa { type: Network, id: LinkStateId(10.0.0.1), source: "
                        "RouterId(2.2.2.2)"),
              1u);
  }
  // Summaries are not nodes of the graph, so the answer is no from either side.
  EXPECT_FALSE(summary->link_back(*v_router));
  EXPECT_FALSE(v_router->link_back(*summary));
}

TEST(Lsa, SelfOriginatedByRouterId) {
  OspfInst inst;
  inst.rw.my_router.id = rid("1.1.1.1");
  auto mine = read_one(lsa_bytes(LsaType::Router, hex("00 00 0000"), 1, "1.1.1.1", "1.1.1.1"));
  // The link state id is our router id, but the advertising router is 2.2.2.2. The latter decides,
  // so this LSA is not ours.
  auto theirs = read_one(lsa_bytes(LsaType::Network, hex("ffffff00"), 1, "1.1.1.1", "2.2.2.2"));
  base::log::Capture cap("debug");
  EXPECT_TRUE(mine->self_originated(inst));
  EXPECT_FALSE(theirs->self_originated(inst));
  EXPECT_EQ(cap.count("Self Originated LSA (Advertised router id == my router id RouterId(1.1.1.1)) Lsa { type: "
                      "Router"),
            1u);
}

// ---------------------------------------------------------------- sets

TEST(LsaHash, AmendIfNewer) {
  const Bytes body = hex("ffffff00 01010101");
  auto held = read_one(lsa_bytes(LsaType::Network, body, 10));
  // The same instance in a separate object, so that the pointer check below can tell whether the
  // held one was replaced.
  auto same = read_one(lsa_bytes(LsaType::Network, body, 10));
  auto newer = read_one(lsa_bytes(LsaType::Network, body, 10, "10.0.0.1", "1.1.1.1", 0x80000002));
  auto other = read_one(lsa_bytes(LsaType::Network, body, 10, "10.0.0.2"));

  LsaHash h;
  EXPECT_TRUE(h.is_empty());
  EXPECT_EQ(h.get_any(), nullptr);
  EXPECT_TRUE(h.amend_if_newer(held));
  EXPECT_FALSE(h.amend_if_newer(same));
  // An equal instance changes nothing: the set still holds the first object.
  EXPECT_EQ(h.db.at(held->hdr.key()), held);
  EXPECT_TRUE(h.amend_if_newer(newer));
  // The sequence number is not part of the key, so the newer instance takes the old one's place
  // instead of standing beside it.
  EXPECT_EQ(h.db.at(held->hdr.key()), newer);
  EXPECT_FALSE(h.amend_if_newer(held));  // older than what is held
  EXPECT_TRUE(h.amend_if_newer(other));
  EXPECT_EQ(h.len(), 2u);
  EXPECT_NE(h.get_any(), nullptr);
  EXPECT_EQ(base::to_debug(h).rfind("LsaHash { db: {LsaHdrKey { lsa_type: Network, lsa_id: LinkStateId(10.0.0.1)", 0),
            0u);
  h.clear();
  EXPECT_TRUE(h.is_empty());
}

TEST(Lsa, CountsBriefsAndDrop) {
  CountByLsaType c;
  EXPECT_EQ(c, CountByLsaType{});
  c[LsaType::Router] += 2;
  c[LsaType::AsbrSummary] += 1;
  c[LsaType::AsExternal] += 5;
  EXPECT_EQ(base::to_debug(c),
            "CountByLsaType { router: 2, network: 0, network_summary: 0, asbr_summary: 1, as_external: 5 }");

  auto a = read_one(lsa_bytes(LsaType::Network, hex("ffffff00"), 1, "10.0.0.1"));
  auto b = read_one(lsa_bytes(LsaType::Network, hex("ffffff00"), 1, "10.0.0.2"));
  // Passed in descending order on purpose: the brief keeps the order it is given and does not
  // sort, although `a` compares less than `b`.
  auto brief = lsas_to_brief({b, a});
  ASSERT_EQ(brief.size(), 2u);
  // The entries are the addresses of the headers inside the LSAs, not copies, so the LSAs have to
  // outlive the brief.
  EXPECT_EQ(brief[0], &b->hdr);
  EXPECT_EQ(brief[1], &a->hdr);
  EXPECT_LT(*a, *b);

  // Emptied before the handles are released, because its entries point into those LSAs.
  brief.clear();
  base::log::Capture cap("trace");
  // A second handle, to show that the message comes with the last release and not the first.
  auto keep = a;
  a.reset();
  EXPECT_FALSE(cap.contains("Dropping"));  // another handle still holds it
  keep.reset();
  EXPECT_EQ(cap.count("Dropping Lsa { type: Network, id: LinkStateId(10.0.0.1)"), 1u);
}

}  // namespace
