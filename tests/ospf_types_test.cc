/*
 * Checks the small OSPF value types for how they parse from text and bytes, print, turn into JSON,
 * order themselves and go into a buffer. Each test builds its own values and shares no state with
 * the others. Many failures are compared by their full error text, so the wording of those
 * messages is part of what is fixed here. The buffer tests rely on writes filling from the end
 * towards the front and reads moving forward, so a read can follow a write on the same buffer
 * without a seek.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <unordered_set>

#include "bufrw/src/bufrw.h"
#include "packet/src/ospf.h"

using namespace packet::ospf;
using base::ErrorKind;
using base::Ipv4Addr;

namespace {

// When `want` is set, `err` is not looked at. When it is empty, parsing must fail with exactly the
// text in `err`.
struct AreaIdCase {
  std::string text;
  std::optional<Ipv4Addr> want;
  std::string err;
};

TEST(AreaIdTest, FromStr) {
  // Text without a dot is read as one decimal u32 whose bytes form the address: 256 is 0x00000100,
  // so 0.0.1.0. Text with dots needs four parts of at most 255. The two forms fail with different
  // messages. A leading plus is accepted, but not alone, and blanks are not trimmed. 4294967296 is
  // 2^32, one past the largest value.
  const std::vector<AreaIdCase> cases = {
      {"0", Ipv4Addr(0, 0, 0, 0), ""},
      {"4294967295", Ipv4Addr(255, 255, 255, 255), ""},
      {"+7", Ipv4Addr(0, 0, 0, 7), ""},
      {"1", Ipv4Addr(0, 0, 0, 1), ""},
      {"256", Ipv4Addr(0, 0, 1, 0), ""},
      {"10.1.2.3", Ipv4Addr(10, 1, 2, 3), ""},
      {"4294967296", std::nullopt, "4294967296 is not a valid u32 integer"},
      {"abc", std::nullopt, "abc is not a valid u32 integer"},
      {"", std::nullopt, " is not a valid u32 integer"},
      {"+", std::nullopt, "+ is not a valid u32 integer"},
      {"-1", std::nullopt, "-1 is not a valid u32 integer"},
      {"1 ", std::nullopt, "1  is not a valid u32 integer"},
      {"99999999999999999999", std::nullopt, "99999999999999999999 is not a valid u32 integer"},
      {"1.2.3", std::nullopt, "1.2.3 is not a valid dotted decimal format"},
      {"1.2.3.256", std::nullopt, "1.2.3.256 is not a valid dotted decimal format"},
  };
  for (const auto& c : cases) {
    // Names the input in a failure message. An ASSERT that fails ends the whole test, so the later
    // rows are then not run.
    SCOPED_TRACE(c.text);
    auto r = AreaId::from_str(c.text);
    if (c.want) {
      ASSERT_TRUE(r.ok()) << r.error().text;
      EXPECT_EQ(r->addr(), *c.want);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text, c.err);
    }
  }
}

TEST(EnumTest, VersionFromByte) {
  auto v3 = version_from_u8(3);
  ASSERT_TRUE(v3.ok());
  EXPECT_EQ(*v3, Version::V3);
  EXPECT_EQ(*version_from_u8(2), Version::V2);
  auto bad = version_from_u8(1);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind, ErrorKind::InvalidData);
  EXPECT_EQ(bad.error().text, "Unknown Ospf Version 1");
  EXPECT_EQ(version_to_u8(Version::V2), 2);
  EXPECT_EQ(fmt::format("{}", Version::V3), "V3");
}

TEST(EnumTest, PacketTypeFromByte) {
  const PacketType all[] = {PacketType::Hello, PacketType::DbDesc, PacketType::LsReq, PacketType::LsUpdate,
                            PacketType::LsAck};
  const char* names[] = {"Hello", "DbDesc", "LsReq", "LsUpdate", "LsAck"};
  // The wire values start at 1, hence the `b - 1` index. Both arrays must stay in wire order.
  for (std::uint8_t b = 1; b <= 5; ++b) {
    auto t = packet_type_from_u8(b);
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(*t, all[b - 1]);
    EXPECT_EQ(packet_type_to_u8(*t), b);
    EXPECT_EQ(fmt::format("{}", *t), names[b - 1]);
  }
  // 0 and 6 lie just outside the valid range 1 to 5, and 255 is the largest byte.
  for (std::uint8_t b : {0, 6, 255}) {
    auto t = packet_type_from_u8(b);
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().text, fmt::format("Unknown Ospf Packet Type {}", b));
  }
}

TEST(EnumTest, LinkTypeFromByte) {
  using router_lsa::LinkType;
  EXPECT_EQ(*router_lsa::link_type_from_u8(1), LinkType::P2P);
  EXPECT_EQ(*router_lsa::link_type_from_u8(4), LinkType::Virtual);
  EXPECT_EQ(router_lsa::link_type_to_u8(LinkType::Stub), 3);
  // Unlike the packet type error, this message does not carry the byte, so both values give the
  // same text.
  for (std::uint8_t b : {0, 5}) {
    auto t = router_lsa::link_type_from_u8(b);
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().text, "Unknown OSPF Router LSA link type");
  }
  EXPECT_EQ(nlohmann::json(LinkType::Transit).dump(), "\"Transit\"");
}

TEST(BitSetTest, RouterClassForms) {
  // The two text forms differ: formatting joins names with " | ", `to_string` with a comma.
  RouterClass c = RouterClass::IR | RouterClass::ASBR;
  EXPECT_EQ(fmt::format("{}", c), "IR | ASBR");
  EXPECT_EQ(c.to_string(), "IR,ASBR");
  EXPECT_TRUE(c.contains(RouterClass::IR));
  // `contains` needs all the bits asked for and `intersects` just one. The set holds IR but not
  // ABR, so the first is false and the second true.
  EXPECT_FALSE(c.contains(RouterClass::IR | RouterClass::ABR));
  EXPECT_TRUE(c.intersects(RouterClass::IR | RouterClass::ABR));
  c.remove(RouterClass::IR);
  c.insert(RouterClass::ABR);
  // Names come out in the type's own order, not in order of insertion: ABR was added last and is
  // printed first.
  EXPECT_EQ(c.to_string(), "ABR,ASBR");

  RouterClass empty;
  EXPECT_TRUE(empty.is_empty());
  EXPECT_EQ(empty, RouterClass::EMPTY);
  EXPECT_EQ(fmt::format("{}", empty), "EMPTY");
  EXPECT_EQ(empty.to_string(), "");
  EXPECT_EQ(base::to_debug(RouterClass::IR | RouterClass::ABR), "IR | ABR");
}

TEST(BitSetTest, RouterHdrOptsForms) {
  using router_lsa::RouterHdrOpts;
  RouterHdrOpts o = RouterHdrOpts::B | RouterHdrOpts::V;
  EXPECT_EQ(fmt::format("{}", o), "B | V");
  EXPECT_EQ(fmt::format("{}", RouterHdrOpts::EMPTY), "EMPTY");
  // In JSON the set is an object with its raw bits, not a list of names: B and V together make 5.
  EXPECT_EQ(nlohmann::json(o).dump(), R"({"bits":5})");
}

TEST(LsaSeqNumTest, OrderAndText) {
  // Sequence numbers compare as signed values. Compared as unsigned, -1 (0xffffffff) would come
  // after 0 and the oldest number, 0x80000001, after the newest, 0x7fffffff.
  const LsaSeqNum oldest(-2147483647), minus_one(-1), zero(0), newest(0x7FFFFFFF);
  EXPECT_LT(oldest, minus_one);
  EXPECT_LT(minus_one, zero);
  EXPECT_LT(zero, newest);
  EXPECT_EQ(LsaSeqNum::from_bits(0x80000001u), oldest);
  EXPECT_EQ(fmt::format("{}", oldest), "LsaSeqNum(-2147483647)");
  EXPECT_EQ(oldest.hex(), "0x80000001");
  // The hex text is not padded with zeros.
  EXPECT_EQ(LsaSeqNum(1).hex(), "0x1");
  EXPECT_EQ(minus_one.hex(), "0xffffffff");
  EXPECT_EQ(nlohmann::json(oldest).dump(), "\"0x80000001\"");
}

TEST(NumberTest, DdSeqNumWraps) {
  DdSeqNum s(4294967295u);
  s.inc();
  EXPECT_EQ(s, DdSeqNum(0));
  s.inc();
  EXPECT_EQ(s.value(), 1u);
}

TEST(NumberTest, OspfMtuFromMtu) {
  // The target holds 16 bits. 65535 just fits, while 65536 is refused rather than cut down to 0.
  auto ok = OspfMtu::try_from(Mtu(65535));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->value(), 65535);
  EXPECT_FALSE(OspfMtu::try_from(Mtu(65536)).has_value());
}

TEST(NumberTest, IntfIdAsAddressAndNative) {
  EXPECT_EQ(IntfId(3).to_ipv4addr(), Ipv4Addr(0, 0, 0, 3));
  // A write buffer starts with its cursor at the end, here 8. Writing four bytes moves it back to
  // 4, where they begin.
  auto buf = bufrw::BufRw::new_write(8);
  auto n = IntfId(0x01020304).write_native(buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 4u);
  EXPECT_EQ(buf.position(), 4u);
  std::uint32_t host = 0;
  // Copying the bytes back into an integer gives the same number on a host of either byte order.
  std::memcpy(&host, buf.raw().data() + 4, 4);
  EXPECT_EQ(host, 0x01020304u);

  // Four bytes before position 3 would start at -1. The write fails and must leave the cursor
  // where it was.
  auto tiny = bufrw::BufRw::new_write(3);
  auto r = IntfId(1).write_native(tiny);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "invalid seek to a negative or overflowing position");
  EXPECT_EQ(tiny.position(), 3u);
}

TEST(TextTest, NewtypeForms) {
  EXPECT_EQ(fmt::format("{}", RouterId(Ipv4Addr(10, 0, 0, 1))), "RouterId(10.0.0.1)");
  EXPECT_EQ(fmt::format("{}", AreaId()), "AreaId(0.0.0.0)");
  EXPECT_EQ(fmt::format("{}", LinkStateId(Ipv4Addr(192, 0, 2, 7))), "LinkStateId(192.0.2.7)");
  EXPECT_EQ(fmt::format("{}", IntfId(3)), "IntfId(3)");
  EXPECT_EQ(fmt::format("{}", Metric(20)), "Metric(20)");
  EXPECT_EQ(base::to_debug(LsUpdateHdr{3}), "LsUpdateHdr { lsa_count: 3 }");
  EXPECT_EQ(base::to_debug(std::optional<RouterId>(RouterId(Ipv4Addr(1, 2, 3, 4)))), "Some(RouterId(1.2.3.4))");
}

TEST(OrderTest, AddressesOrderAsBigEndianNumbers) {
  std::set<RouterId> ids = {RouterId(Ipv4Addr(192, 168, 1, 1)), RouterId(Ipv4Addr(10, 0, 0, 1)),
                            RouterId(Ipv4Addr(2, 0, 0, 0)), RouterId(Ipv4Addr(1, 0, 0, 0))};
  std::vector<std::string> got;
  for (auto id : ids) got.push_back(id.addr().to_string());
  EXPECT_EQ(got, (std::vector<std::string>{"1.0.0.0", "2.0.0.0", "10.0.0.1", "192.168.1.1"}));
  std::unordered_set<LinkStateId> h = {LinkStateId(Ipv4Addr(1, 1, 1, 1)), LinkStateId(Ipv4Addr(1, 1, 1, 1))};
  EXPECT_EQ(h.size(), 1u);
}

TEST(JsonTest, IdentifiersAsDottedStrings) {
  // An `ordered_json` keeps insertion order, which the compared string depends on; a plain `json`
  // would sort the keys.
  nlohmann::ordered_json j;
  j["router_id"] = RouterId(Ipv4Addr(10, 0, 0, 1));
  j["area_id"] = AreaId::from_u32(1);
  j["intf_id"] = IntfId(3);
  j["mtu"] = Mtu(1500);
  j["cost"] = Cost(10);
  j["metric"] = Metric(20);
  EXPECT_EQ(j.dump(), R"({"router_id":"10.0.0.1","area_id":"0.0.0.1","intf_id":3,"mtu":1500,"cost":10,"metric":20})");

  EXPECT_EQ(nlohmann::json::parse(R"("0.0.0.9")").get<AreaId>(), AreaId::from_u32(9));
  EXPECT_EQ(nlohmann::json::parse(R"("1.2.3.4")").get<RouterId>(), RouterId(Ipv4Addr(1, 2, 3, 4)));
  // Reading takes only dotted strings. The number 1 is refused, although `AreaId::from_u32(1)` is
  // valid.
  EXPECT_THROW(nlohmann::json::parse("1").get<AreaId>(), nlohmann::json::exception);
  EXPECT_THROW(nlohmann::json::parse(R"("1.2.3")").get<AreaId>(), nlohmann::json::exception);
  EXPECT_THROW(nlohmann::json::parse(R"("7")").get<RouterId>(), nlohmann::json::exception);
}

TEST(LsUpdateHdrTest, RoundTrip) {
  auto buf = bufrw::BufRw::new_write(16);
  auto n = LsUpdateHdr{0x01020304}.write_be(buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 4);
  EXPECT_EQ(std::vector<std::uint8_t>(buf.raw().begin() + 12, buf.raw().end()),
            (std::vector<std::uint8_t>{1, 2, 3, 4}));
  // The write left the cursor at 12. Peeking keeps it there, so the read below sees the same four
  // bytes and ends at 16, where another read finds nothing.
  auto peek = LsUpdateHdr::read_peek_be(buf, true);
  ASSERT_TRUE(peek.ok());
  EXPECT_EQ(buf.position(), 12u);
  auto r = LsUpdateHdr::read_be(buf);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->lsa_count, 0x01020304u);
  EXPECT_EQ(buf.position(), 16u);
  EXPECT_FALSE(LsUpdateHdr::read_be(buf).ok());
}

}  // namespace
