// Origination of own LSAs: the first instance and its encoding (read back
// through the LSA reader, which checks the checksum), skipping unchanged
// contents, the sequence numbers up to and across the wrap, the Router-LSA
// flags and its link per interface type and state, the Network-LSA's
// router list, the summary and AS-external bodies, the Link State IDs of
// prefixes that share a network address (RFC 2328 appendix E) and the keys
// their flushes use, the size limit (what one LS Update carries), and
// refresh.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/src/log.h"
#include "bufrw/src/bufrw.h"
#include "src/config/config.h"
#include "src/core/internal_event.h"
#include "src/os/os_intf.h"
#include "src/ospf/ls_db.h"
#include "src/ospf/lsa.h"
#include "src/ospf/lsa_origin.h"
#include "src/ospf/ospf_area.h"
#include "src/ospf/ospf_inst.h"
#include "src/ospf/ospf_intf.h"
#include "src/ospf/ospf_neigh.h"
#include "tests/ospf_fixture.h"
#include "tests/test_util.h"

namespace quarnrtd {
namespace {

using namespace std::chrono_literals;
using base::log::Level;
using ospf::BuildLsa;
using ospf::ExternMetricType;
using ospf::Lsa;
using ospf::NeighState;
using ospf::OspfIntf;
using ospf::OspfIntfState;
using ospf::OspfNeigh;
using os_intf::OsIntfType;
using packet::ospf::Cost;
using packet::ospf::LsaSeqNum;
using packet::ospf::Metric;
using packet::ospf::RouterClass;
using packet::ospf::RouterId;
using packet::ospf::RouterLink;
using packet::ospf::router_lsa::LinkType;
using packet::ospfv2::LSA_SEQ_INITIAL;
using packet::ospfv2::LSA_SEQ_MAX;
using packet::ospfv2::LsaHdr;
using packet::ospfv2::LsaHdrKey;
using packet::ospfv2::LsaType;
using packet::ospfv2::MAX_AGE;
using testutil::ip;
using testutil::lsid;
using testutil::net;
using testutil::rid;

// Drives LSA origination on one hand-built instance whose router id is this address, then judges
// the result by what the link-state database holds, by the logged lines and by reading the encoded
// bytes back. A test sets up interfaces and neighbours, moves the test clock where a further
// instance is due, and calls either originate_lsa, which stores, or build_origin_lsa, which only
// returns the LSA or null. Instances are compared by pointer as well as by content, so an LSA left
// alone can be told from an equal copy. The same address doubles as the Link State ID of the
// Router-LSA.
constexpr const char* ME = "10.0.0.1";

// A neighbour as a table row. Id and address are separate because an interface's DR is matched on
// both: the right router id at another address does not count as the DR.
struct NeighRow {
  const char* id;
  const char* addr;
  NeighState state;
};

// One instance (router id 10.0.0.1) with area 0, whose interfaces and
// neighbours the test sets up by hand.
struct Fixture : testutil::OspfFixture {
  // The router class is fixed at construction, so a test that needs several classes makes one
  // fixture for each.
  explicit Fixture(RouterClass router_class = RouterClass::IR) : OspfFixture(with_class(router_class)) {}
  // Static because it runs to build the argument of the base constructor, when no Fixture object
  // exists yet.
  static config::OspfV2 with_class(RouterClass router_class) {
    config::OspfV2 c;
    c.router_class = router_class;
    return c;
  }

  // The interface of `prefix` (none: unnumbered point-to-point) on a new
  // OS interface, in `state`, placed in the area's list.
  std::shared_ptr<OspfIntf> add(std::uint32_t id, OsIntfType type, std::optional<const char*> prefix,
                                OspfIntfState state, std::uint16_t cost = 10) {
    // The default cost of 10 equals the default in stub() and transit(), so a test that does not
    // care about cost can compare links without naming it.
    config::OspfIntf conf;
    conf.cost = Cost(cost);
    auto intf = add_on_new(id, type, prefix, conf);
    // Assigned directly instead of being reached through interface events, which lets a test pair
    // any state with any DR and neighbours, even stale combinations such as Down with a Full
    // neighbour.
    intf->rw.state = state;
    return intf;
  }

  // A neighbour in `state`, counted in the area's state counts.
  std::shared_ptr<OspfNeigh> neigh(const std::shared_ptr<OspfIntf>& intf, const NeighRow& n) {
    return add_neigh(intf, n.id, n.addr, n.state);
  }

  ospf::LsDb& db() { return area->solo.ls_db; }
  // The advertising router is fixed to our own id, so lookups through this key find only LSAs we
  // originated.
  LsaHdrKey key(LsaType t, const char* id) const { return LsaHdrKey{t, lsid(id), rid(ME)}; }
  // Looks in the area database unless `in` names another; AS-external LSAs need the instance's
  // as_ls_db. Returns null when nothing is stored under the key. The shared pointer keeps an
  // instance alive after the database has replaced it, which lets tests compare old and new.
  std::shared_ptr<Lsa> stored(LsaType t, const char* id, ospf::LsDb* in = nullptr) {
    const ospf::LsDbItem* item = (in ? *in : db()).item_get_raw(key(t, id));
    return item ? item->lsa : nullptr;
  }
  // Gives no result back: whether an LSA was originated, skipped or refused has to be read from
  // the database or the log.
  void originate(const BuildLsa& b) { ospf::originate_lsa(inst, b); }
  BuildLsa router() const { return BuildLsa::router(area); }
};

// The LSA as a neighbour receives it: encoded, then read back by the
// reader, which verifies the checksum.
std::shared_ptr<Lsa> reread(const Lsa& lsa) {
  // The buffer is made from the length the header claims, which ties that length to what the
  // encoder writes. Encoding raises the age by one, and this does not upset the checksum because
  // the LSA checksum leaves the age field out.
  auto b = bufrw::BufRw::new_write(lsa.hdr.lsa_len);
  auto w = lsa.lsa_to_buf_inc_age(b);
  EXPECT_TRUE(w.ok()) << w.error().text;
  auto rb = testutil::read_buf(testutil::payload(b));
  auto r = Lsa::new_from_buf(rb);
  EXPECT_TRUE(r.ok()) << r.error().text;
  // Null when the reader fails, after the failure has been recorded, so callers that use the
  // result assert on it first.
  return r.ok() ? *r : nullptr;
}

// The level of the first record containing `needle`.
std::optional<Level> level_of_first(const base::log::Capture& cap, std::string_view needle) {
  // Only the first match counts. Without a match the result is nullopt, which equals no Level, so
  // a missing line fails the same comparison as a wrong level.
  for (const auto& r : cap.records()) {
    if (r.message.find(needle) != std::string::npos) return r.level;
  }
  return std::nullopt;
}

// A stub link carries the network address as its id and the mask as its data.
RouterLink stub(const char* id, const char* mask, std::uint16_t cost = 10) {
  return RouterLink{ip(id), ip(mask), LinkType::Stub, 0, Cost(cost)};
}
// A transit link carries the DR's address as its id and our own interface address as its data.
// When we are the DR the two are the same.
RouterLink transit(const char* dr, const char* own, std::uint16_t cost = 10) {
  return RouterLink{ip(dr), ip(own), LinkType::Transit, 0, Cost(cost)};
}

// ---------------------------------------------------------------- Router-LSA

TEST(LsaOriginTest, FirstRouterLsaIsEncodedAndStored) {
  Fixture f;
  // No DR is recorded on this interface, so it yields a stub link although it is past Wait. The
  // costs 5 and 7 differ, as do the mask lengths, so that swapped or shared values between links
  // would show.
  f.add(3, OsIntfType::Broadcast, "10.1.0.1/24", OspfIntfState::DrOther, 5);
  f.add(4, OsIntfType::Broadcast, "10.2.0.1/16", OspfIntfState::Wait, 7);
  f.add(5, OsIntfType::Broadcast, "10.3.0.1/24", OspfIntfState::Down);  // left out

  f.originate(f.router());
  auto lsa = f.stored(LsaType::Router, ME);
  ASSERT_TRUE(lsa);
  EXPECT_EQ(lsa->hdr.lsa_seq, LsaSeqNum::from_bits(0x80000001));
  EXPECT_EQ(lsa->hdr.lsa_age_get(), 0);
  // 0x02 is the E option, the same bit that seed_router_lsa sets through Opts::E.
  EXPECT_EQ(lsa->hdr.lsa_opts.bits(), 0x02);
  EXPECT_EQ(lsa->hdr.lsa_router_id, rid(ME));
  // 20 bytes of LSA header and 4 of fixed router fields make 24, plus 12 for each link: 48 with
  // the two interfaces that are not Down.
  EXPECT_EQ(lsa->hdr.lsa_len, 24 + 12 * 2);
  ASSERT_TRUE(lsa->hdr.lsa_checksum.has_value());
  ASSERT_NE(lsa->body.as_router(), nullptr);
  EXPECT_EQ(lsa->body.as_router()->router_lsa_h.link_count, 2);
  const std::vector<RouterLink> links{stub("10.1.0.0", "255.255.255.0", 5), stub("10.2.0.0", "255.255.0.0", 7)};
  EXPECT_EQ(lsa->body.as_router()->router_lsa_links, links);

  auto back = reread(*lsa);
  ASSERT_TRUE(back);
  // Equal bodies show that nothing is lost in encoding; the checksum and length must also survive
  // unchanged, though the age on the wire differs.
  EXPECT_EQ(back->body, lsa->body);
  EXPECT_EQ(back->hdr.lsa_checksum, lsa->hdr.lsa_checksum);
  EXPECT_EQ(back->hdr.lsa_len, lsa->hdr.lsa_len);

  // The header reader's own check on the bytes as written, age 1.
  auto b = bufrw::BufRw::new_write(lsa->hdr.lsa_len);
  ASSERT_TRUE(lsa->lsa_to_buf_inc_age(b).ok());
  auto hdr = LsaHdr::peek_be(b);
  ASSERT_TRUE(hdr.ok()) << hdr.error().text;
  EXPECT_EQ(hdr->lsa_age_get(), 1);
}

TEST(LsaOriginTest, UnchangedContentsAreNotOriginatedUnlessStoredAtMaxAge) {
  Fixture f;
  f.add(3, OsIntfType::Broadcast, "10.1.0.1/24", OspfIntfState::DrOther);
  f.originate(f.router());
  auto first = f.stored(LsaType::Router, ME);
  ASSERT_TRUE(first);

  {
    base::log::Capture cap("debug");
    // 10s is longer than the 5s MinLSInterval of RFC 2328, so the skip below comes from equal
    // contents and not from asking again too early.
    f.clk.advance(10s);
    // Null is the builder's answer for "nothing to originate"; the log line tells this reason
    // apart from the others that also give null.
    EXPECT_EQ(ospf::build_origin_lsa(f.inst, f.router()), nullptr);
    EXPECT_TRUE(cap.contains("Ignore LSA origination, existing has same content as new LsaHdrKey"));
    f.originate(f.router());
    // Same pointer, so the stored object was neither replaced nor rebuilt.
    EXPECT_EQ(f.stored(LsaType::Router, ME), first);
  }

  // A changed link gives the next instance.
  f.add(4, OsIntfType::Broadcast, "10.2.0.1/24", OspfIntfState::Wait);
  f.originate(f.router());
  auto second = f.stored(LsaType::Router, ME);
  ASSERT_NE(second, first);
  // The skipped attempts used up no sequence number: the next instance after 0x80000001 is
  // 0x80000002.
  EXPECT_EQ(second->hdr.lsa_seq, LsaSeqNum::from_bits(0x80000002));

  // Flushed (MaxAge) with the same body: originated all the same.
  ASSERT_TRUE(f.db().item_flush(f.key(LsaType::Router, ME)));
  f.clk.advance(10s);
  auto third = ospf::build_origin_lsa(f.inst, f.router());
  ASSERT_TRUE(third);
  EXPECT_EQ(third->body, second->body);
  // Numbering goes on from the flushed instance, 0x80000002 to 0x80000003. Starting over would
  // make the new instance look older to neighbours that still hold the flushed one.
  EXPECT_EQ(third->hdr.lsa_seq, LsaSeqNum::from_bits(0x80000003));
  EXPECT_EQ(third->hdr.lsa_age_get(), 0);
}

// A stored own instance whose body differs from what the area gives now.
std::shared_ptr<Lsa> seed_router_lsa(Fixture& f, std::int32_t seq) {
  ospf::LsaBodyRouter body;
  // The count is a field of its own and is not derived from the vector, so it has to be kept in
  // step with the links by hand.
  body.router_lsa_h.link_count = 1;
  body.router_lsa_links = {stub("172.16.0.0", "255.255.0.0")};
  // 4 + 12 is the length of the body alone, the fixed part and one link, without the 20-byte LSA
  // header.
  LsaHdr hdr = LsaHdr::make(packet::ospfv2::Opts::E, LsaType::Router, lsid(ME), rid(ME), LsaSeqNum(seq),
                            std::nullopt, 4 + 12);
  // Computed before the LSA is made and stored, since the checksum covers the header, including
  // the chosen sequence number, as well as the body.
  EXPECT_TRUE(ospf::lsa_update_checksum(hdr, ospf::LsaBody::router(body)));
  auto lsa = Lsa::make(hdr, ospf::LsaBody::router(body));
  // Put into the database directly, which is how a test reaches a sequence number near the maximum
  // without originating two billion instances.
  f.db().item_amend(lsa, nullptr, ospf::CreatedBy::TxOriginNew, false);
  return lsa;
}

TEST(LsaOriginTest, SequenceNumberUpToTheWrap) {
  Fixture f;
  f.add(3, OsIntfType::Broadcast, "10.1.0.1/24", OspfIntfState::DrOther);
  seed_router_lsa(f, LSA_SEQ_MAX - 1);
  f.clk.advance(10s);

  {
    base::log::Capture cap("debug");
    f.originate(f.router());
    auto last = f.stored(LsaType::Router, ME);
    ASSERT_TRUE(last);
    // 2147483646 + 1 = 2147483647, the largest value of a signed 32-bit sequence number. RFC 2328
    // has the instance with this number flushed before numbering restarts, because the initial
    // number compares as older than it.
    EXPECT_EQ(last->hdr.lsa_seq.value(), LSA_SEQ_MAX);
    EXPECT_EQ(level_of_first(cap, "LSA Sequence Number has reached maximum"), Level::Warn);
    EXPECT_TRUE(cap.contains("LSA Sequence Number has reached maximum LsaSeqNum(2147483647), wrapping start "
                             "LsaHdrKey { lsa_type: Router"));
    // The database holds the last instance at MaxAge until it is reaped.
    EXPECT_EQ(last->hdr.lsa_age_get(), MAX_AGE);
    // The last instance must still encode with a valid checksum, as its MaxAge copy is what tells
    // neighbours to drop the LSA.
    EXPECT_TRUE(reread(*last));
  }

  // While it is stored, nothing is originated, changed contents or not.
  f.add(4, OsIntfType::Broadcast, "10.2.0.1/24", OspfIntfState::Wait);
  f.clk.advance(10s);
  {
    base::log::Capture cap("debug");
    EXPECT_EQ(ospf::build_origin_lsa(f.inst, f.router()), nullptr);
    EXPECT_TRUE(cap.contains("LSA Sequence Number held at maximum, wrapping in progress LsaHdrKey { lsa_type: Router"));
    EXPECT_FALSE(cap.contains("wrapped"));
  }

  // Reaped: the sequence starts over.
  ASSERT_TRUE(f.db().item_remove(f.key(LsaType::Router, ME)));
  f.originate(f.router());
  auto fresh = f.stored(LsaType::Router, ME);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->hdr.lsa_seq.value(), LSA_SEQ_INITIAL);
  // Two links: the interface added while origination was held back is picked up now, because the
  // body is built from the area's present state.
  EXPECT_EQ(fresh->body.as_router()->router_lsa_h.link_count, 2);
}

TEST(LsaOriginTest, RouterLsaFlagsFollowRouterClass) {
  struct Case {
    RouterClass router_class;
    std::uint8_t flags;
  };
  // Each role adds its own bit, 0x01 for ABR and 0x02 for ASBR, so both give 0x03. IR adds none,
  // which is why IR with ASBR equals ASBR alone.
  const Case cases[] = {
      {RouterClass::IR, 0x00},
      {RouterClass::ABR, 0x01},
      {RouterClass::ASBR, 0x02},
      {RouterClass::IR | RouterClass::ASBR, 0x02},
      {RouterClass::ABR | RouterClass::ASBR, 0x03},
  };
  for (const auto& c : cases) {
    Fixture f(c.router_class);
    // The body is built directly, without the database, so only the router class influences the
    // result.
    auto body = ospf::new_router_lsa_body(f.inst.rw.my_router, *f.area);
    EXPECT_EQ(body.lsa_id, lsid(ME));
    // No interfaces were added, so only the 4 fixed bytes remain.
    EXPECT_EQ(body.body_len, 4);
    ASSERT_NE(body.body.as_router(), nullptr);
    EXPECT_EQ(body.body.as_router()->router_lsa_h.options.bits(), c.flags) << c.router_class.to_string();
  }
}

TEST(LsaOriginTest, RouterLsaLinkPerInterfaceTypeAndState) {
  struct Case {
    const char* name;
    OsIntfType os_type;
    std::optional<const char*> prefix;  // none: unnumbered point-to-point
    OspfIntfState state;
    const char* dr_id;  // nullptr: no DR recorded
    const char* dr_ip;
    std::vector<NeighRow> neighs;
    std::optional<RouterLink> link;
    // Left null by rows that expect no particular line; such rows do not check the log.
    const char* log = nullptr;  // a line that must be logged, and its level
    Level log_level = Level::Error;
  };
  const auto full = NeighState::Full;
  // The rows pin these rules. Down gives no link, and Wait gives a stub whatever the DR. Otherwise
  // a broadcast interface is transit only if the recorded DR is a Full neighbour matching in id
  // and address, or if we are the DR and at least one neighbour is Full; failing that it is a
  // stub. Point-to-point needs exactly one listed neighbour, but that one need not be Full: Init
  // is enough.
  const Case cases[] = {
      {"Wait: stub even with a Full DR",
       OsIntfType::Broadcast,
       "10.0.0.1/24",
       OspfIntfState::Wait,
       "2.2.2.2",
       "10.0.0.2",
       {{"2.2.2.2", "10.0.0.2", full}},
       stub("10.0.0.0", "255.255.255.0")},
      {"Down: no link", OsIntfType::Broadcast, "10.0.0.1/24", OspfIntfState::Down, nullptr, nullptr, {}, std::nullopt},
      {"Down with stale neighbours: no link",
       OsIntfType::Broadcast,
       "10.0.0.1/24",
       OspfIntfState::Down,
       nullptr,
       nullptr,
       {{"2.2.2.2", "10.0.0.2", full}},
       std::nullopt},
      {"no DR: stub", OsIntfType::Broadcast, "10.0.0.1/24", OspfIntfState::DrOther, nullptr, nullptr,
       {{"2.2.2.2", "10.0.0.2", full}}, stub("10.0.0.0", "255.255.255.0")},
      {"DR neighbour in ExStart: stub",
       OsIntfType::Broadcast,
       "10.0.0.1/24",
       OspfIntfState::DrOther,
       "2.2.2.2",
       "10.0.0.2",
       {{"2.2.2.2", "10.0.0.2", NeighState::ExStart}},
       stub("10.0.0.0", "255.255.255.0")},
      {"DR neighbour Full: transit to the DR's address",
       OsIntfType::Broadcast,
       "10.0.0.1/24",
       OspfIntfState::DrOther,
       "2.2.2.2",
       "10.0.0.2",
       {{"2.2.2.2", "10.0.0.2", full}},
       transit("10.0.0.2", "10.0.0.1")},
      {"a Full neighbour that is not the DR: stub",
       OsIntfType::Broadcast,
       "10.0.0.1/24",
       OspfIntfState::Backup,
       "2.2.2.2",
       "10.0.0.2",
       {{"2.2.2.2", "10.0.0.2", NeighState::TwoWay}, {"3.3.3.3", "10.0.0.3", full}},
       stub("10.0.0.0", "255.255.255.0")},
      {"the DR's router id Full at another address: stub",
       OsIntfType::Broadcast,
       "10.0.0.1/24",
       OspfIntfState::DrOther,
       "2.2.2.2",
       "10.0.0.2",
       {{"2.2.2.2", "10.0.0.99", full}},
       stub("10.0.0.0", "255.255.255.0")},
      {"we are DR with a Full neighbour: transit to our address",
       OsIntfType::Broadcast,
       "10.0.0.1/24",
       OspfIntfState::Dr,
       ME,
       "10.0.0.1",
       {{"2.2.2.2", "10.0.0.2", NeighState::Loading}, {"3.3.3.3", "10.0.0.3", full}},
       transit("10.0.0.1", "10.0.0.1")},
      {"we are DR, nobody Full: stub",
       OsIntfType::Broadcast,
       "10.0.0.1/24",
       OspfIntfState::Dr,
       ME,
       "10.0.0.1",
       {{"2.2.2.2", "10.0.0.2", NeighState::TwoWay}},
       stub("10.0.0.0", "255.255.255.0")},
      {"DR id without DR address: no link",
       OsIntfType::Broadcast,
       "10.0.0.1/24",
       OspfIntfState::DrOther,
       "2.2.2.2",
       nullptr,
       {{"2.2.2.2", "10.0.0.2", full}},
       std::nullopt,
       "No DR IP but we have DR ID RouterId(2.2.2.2) IntfId(1) 10.0.0.1/24"},
      {"loopback: stub of its prefix, not a host route",
       OsIntfType::Loopback,
       "172.16.5.1/24",
       OspfIntfState::Dr,
       ME,
       "172.16.5.1",
       {},
       stub("172.16.5.0", "255.255.255.0")},
      {"p2p, one neighbour in Init: P2P link with the interface index",
       OsIntfType::PointToPoint,
       std::nullopt,
       OspfIntfState::Ptp,
       nullptr,
       nullptr,
       {{"2.2.2.2", "192.0.2.2", NeighState::Init}},
       RouterLink{ip("2.2.2.2"), ip("0.0.0.1"), LinkType::P2P, 0, Cost(10)}},
      {"p2p Down, its neighbour still listed: no link",
       OsIntfType::PointToPoint,
       std::nullopt,
       OspfIntfState::Down,
       nullptr,
       nullptr,
       {{"2.2.2.2", "192.0.2.2", full}},
       std::nullopt},
      {"p2p, no neighbour: no link",
       OsIntfType::PointToPoint,
       std::nullopt,
       OspfIntfState::Ptp,
       nullptr,
       nullptr,
       {},
       std::nullopt,
       "P2P link has no neigh on IntfId(1)",
       Level::Warn},
      {"p2p, two neighbours: no link",
       OsIntfType::PointToPoint,
       std::nullopt,
       OspfIntfState::Ptp,
       nullptr,
       nullptr,
       {{"2.2.2.2", "192.0.2.2", full}, {"3.3.3.3", "192.0.2.3", full}},
       std::nullopt,
       "found 2 exp 1 neighbors on P2P link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // Interface id 1 is what the unnumbered point-to-point row expects as link data, written as
    // the address 0.0.0.1.
    auto intf = f.add(1, c.os_type, c.prefix, c.state);
    // DR id and address are set independently, so a row can record one without the other, as the
    // "DR id without DR address" case does.
    if (c.dr_id != nullptr) intf->rw.dr_id = rid(c.dr_id);
    if (c.dr_ip != nullptr) intf->rw.dr_ip = ip(c.dr_ip);
    for (const auto& n : c.neighs) f.neigh(intf, n);

    // Capturing starts after the setup, so only lines logged while links are built can match.
    base::log::Capture cap("debug");
    // Both sides are optional: an expected nullopt passes only if no link is produced at all.
    EXPECT_EQ(ospf::new_router_lsa_link(*intf), c.link);
    if (c.log != nullptr) {
      EXPECT_EQ(level_of_first(cap, c.log), c.log_level) << cap.text();
    }

    // The Router-LSA carries exactly that link.
    auto body = ospf::new_router_lsa_body(f.inst.rw.my_router, *f.area);
    const auto& links = body.body.as_router()->router_lsa_links;
    EXPECT_EQ(links.size(), c.link ? 1u : 0u);
    if (c.link && !links.empty()) {
      EXPECT_EQ(links.front(), *c.link);
    }
    // The reported length has to follow the links: 4 with none, 16 with one.
    EXPECT_EQ(body.body_len, 4 + 12 * links.size());
  }
}

// An own LSA may be as large as one LS Update can carry (65,535 bytes of
// IP datagram less 48 bytes of headers and count): 120 links (1464 bytes,
// above a 1500-byte MTU's LS Update) and 5455 links (65484 bytes) are
// originated; 5456 links (65496 bytes) are not, and the previous instance
// stays.
TEST(LsaOriginTest, RouterLsaUpToWhatAnLsUpdateCarries) {
  Fixture f;
  std::uint32_t links = 0;
  // Adds only the interfaces still missing, so grow_to(5455) after grow_to(120) adds 5335 more.
  // The counter lives outside the lambda for that reason.
  auto grow_to = [&](std::uint32_t n) {
    for (; links < n; ++links) {
      f.add(10 + links, OsIntfType::Broadcast,
            fmt::format("10.{}.{}.1/24", links / 256, links % 256).c_str(), OspfIntfState::Wait);
    }
    // Moves time on so that the next instance is not asked for right after the previous one.
    f.clk.advance(10s);
    f.originate(f.router());
  };
  grow_to(120);
  auto lsa = f.stored(LsaType::Router, ME);
  ASSERT_TRUE(lsa);
  // 24 + 12 * 120 = 1464.
  EXPECT_EQ(lsa->hdr.lsa_len, 1464);
  EXPECT_TRUE(reread(*lsa));

  grow_to(5455);
  lsa = f.stored(LsaType::Router, ME);
  ASSERT_TRUE(lsa);
  // 24 + 12 * 5455 = 65484, which fits the limit of 65535 - 48 = 65487 with 3 bytes to spare, so
  // one more link of 12 bytes cannot fit.
  EXPECT_EQ(lsa->hdr.lsa_len, 65484);
  EXPECT_TRUE(reread(*lsa));

  f.add(10 + links, OsIntfType::Broadcast, "10.250.0.1/24", OspfIntfState::Wait);
  f.clk.advance(10s);
  base::log::Capture cap("debug");
  f.originate(f.router());
  // A failed build must not disturb the database: the very same object is still stored.
  EXPECT_EQ(f.stored(LsaType::Router, ME), lsa);
  EXPECT_EQ(level_of_first(cap, "invalid seek"), Level::Error) << cap.text();
}

// ---------------------------------------------------------------- Network-LSA

TEST(LsaOriginTest, NetworkLsaListsUsThenFullNeighbours) {
  Fixture f;
  auto intf = f.add(3, OsIntfType::Broadcast, "10.0.0.1/24", OspfIntfState::Dr);
  intf->rw.dr_id = rid(ME);
  intf->rw.dr_ip = ip("10.0.0.1");
  f.neigh(intf, {"5.5.5.5", "10.0.0.5", NeighState::Full});
  f.neigh(intf, {"3.3.3.3", "10.0.0.3", NeighState::Loading});
  f.neigh(intf, {"2.2.2.2", "10.0.0.2", NeighState::Full});

  f.originate(BuildLsa::network(f.area, intf));
  auto lsa = f.stored(LsaType::Network, "10.0.0.1");
  ASSERT_TRUE(lsa);
  ASSERT_NE(lsa->body.as_network(), nullptr);
  const auto& body = lsa->body.as_network()->network_lsa;
  EXPECT_EQ(body.net_mask, ip("255.255.255.0"));
  const std::vector<RouterId> routers{rid(ME), rid("5.5.5.5"), rid("2.2.2.2")};
  EXPECT_EQ(body.routers, routers);
  // 20 bytes of header, 4 of mask and 4 for each of the three routers: 36.
  EXPECT_EQ(lsa->hdr.lsa_len, 20 + 4 + 4 * 3);
  EXPECT_EQ(lsa->hdr.lsa_seq.value(), LSA_SEQ_INITIAL);
  EXPECT_TRUE(reread(*lsa));
}

TEST(LsaOriginTest, NetworkLsaOfAnInterfaceWithoutAddressIsNotOriginated) {
  Fixture f;
  auto intf = f.add(3, OsIntfType::PointToPoint, std::nullopt, OspfIntfState::Ptp);
  base::log::Capture cap("debug");
  // The builder itself: originate_lsa asks for no Network-LSA where we are
  // not a fully adjacent DR.
  EXPECT_EQ(ospf::build_origin_lsa(f.inst, BuildLsa::network(f.area, intf)), nullptr);
  // Nothing may reach the database when the body cannot be built.
  EXPECT_EQ(f.db().len(), 0u);
  EXPECT_EQ(level_of_first(cap, "Failed to build LSA 'lsa: Network-LSA on interface with no address IntfId(3)"),
            Level::Error)
      << cap.text();
}

// ---------------------------------------------------------------- summaries, externals

TEST(LsaOriginTest, AsbrSummaryBody) {
  Fixture f;
  // The ASBR's router id becomes the Link State ID; our own id stays the advertising router.
  f.originate(BuildLsa::asbr_summary(f.area, rid("10.0.0.9"), Metric(20)));
  auto lsa = f.stored(LsaType::AsbrSummary, "10.0.0.9");
  ASSERT_TRUE(lsa);
  EXPECT_EQ(lsa->hdr.lsa_type, LsaType::AsbrSummary);
  // Both summary types share one body layout, so the body's kind cannot tell them apart; only the
  // header's lsa_type can.
  EXPECT_EQ(lsa->body.kind(), ospf::LsaBody::Kind::NetworkSummary);
  ASSERT_NE(lsa->body.as_summary(), nullptr);
  // A router, not a network: the mask is 0.0.0.0 (RFC 2328 12.4.3).
  EXPECT_EQ(lsa->body.as_summary()->summary_lsa.net_mask, ip("0.0.0.0"));
  EXPECT_EQ(lsa->body.as_summary()->summary_lsa.metric, Metric(20));
  // 20 bytes of header, 4 of mask and 4 holding the metric.
  EXPECT_EQ(lsa->hdr.lsa_len, 28);
  EXPECT_EQ(lsa->hdr.lsa_opts.bits(), 0x02);
  auto back = reread(*lsa);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->body, lsa->body);
}

TEST(LsaOriginTest, AsExternalBodyGoesToTheAsDatabase) {
  Fixture f;
  // Host bits in the request do not reach the LS id.
  f.originate(BuildLsa::as_external(net("192.168.1.77/24"), ExternMetricType::Type2, Metric(20)));
  f.originate(BuildLsa::as_external(net("192.168.2.0/24"), ExternMetricType::Type1, Metric(30)));
  // AS-external LSAs belong to no single area: they go to the instance-wide database and leave the
  // area's empty.
  EXPECT_EQ(f.db().len(), 0u);

  auto& as_db = f.inst.solo.as_ls_db;
  auto e2 = f.stored(LsaType::AsExternal, "192.168.1.0", &as_db);
  ASSERT_TRUE(e2);
  ASSERT_NE(e2->body.as_external(), nullptr);
  const auto& b = e2->body.as_external()->external_lsa;
  EXPECT_EQ(b.net_mask, ip("255.255.255.0"));
  // The top bit marks a type 2 metric; for type 1 it is clear, as the second LSA shows below.
  EXPECT_EQ(b.metric_opts.bits(), 0x80);
  EXPECT_EQ(b.metric, Metric(20));
  EXPECT_EQ(b.fwd_addr, ip("0.0.0.0"));
  EXPECT_EQ(b.route_tag, 0u);
  EXPECT_EQ(e2->hdr.lsa_opts.bits(), 0x02);
  // 20 bytes of header and 16 of body: mask, metric with its option bits, forwarding address and
  // route tag, 4 bytes each.
  EXPECT_EQ(e2->hdr.lsa_len, 36);
  auto back = reread(*e2);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->body, e2->body);

  auto e1 = f.stored(LsaType::AsExternal, "192.168.2.0", &as_db);
  ASSERT_TRUE(e1);
  EXPECT_EQ(e1->body.as_external()->external_lsa.metric_opts.bits(), 0x00);
}

TEST(LsaOriginTest, MetricAboveTwentyFourBitsIsNotOriginated) {
  Fixture f;
  base::log::Capture cap("debug");
  // 0x1000000 is one more than 0xFFFFFF, the largest value the 24-bit metric field can hold.
  // Cutting it to 24 bits would advertise metric 0, so the LSA has to be refused.
  f.originate(BuildLsa::network_summary(f.area, net("10.9.0.0/16"), Metric(0x1000000)));
  EXPECT_EQ(f.db().len(), 0u);
  ASSERT_FALSE(cap.records().empty());
  // Any record at Error level will do; the wording of the message is not pinned here.
  bool error_logged = false;
  for (const auto& r : cap.records()) error_logged = error_logged || r.level == Level::Error;
  EXPECT_TRUE(error_logged) << cap.text();
}

// ---------------------------------------------------------------- appendix E

// Two prefixes with one network address get two LS ids; each is withdrawn
// with the key the same function gives, and neither flush touches the
// other.
TEST(LsaOriginTest, PrefixesSharingANetworkAddressKeepTheirOwnLsaIds) {
  struct Case {
    const char* first;
    const char* second;
    const char* first_id;
    const char* second_id;
  };
  const Case cases[] = {
      {"10.0.0.0/8", "10.0.0.0/16", "10.0.0.0", "10.0.255.255"},
      {"10.0.0.0/16", "10.0.0.0/8", "10.0.0.0", "10.255.255.255"},
  };
  for (LsaType type : {LsaType::NetworkSummary, LsaType::AsExternal}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{} {} then {}", type, c.first, c.second));
      Fixture f;
      // The two types live in different databases; the lookups and flushes below must use the one
      // the LSA went to.
      ospf::LsDb& db = type == LsaType::AsExternal ? f.inst.solo.as_ls_db : f.db();
      auto build = [&](const char* p, std::uint32_t metric) {
        return type == LsaType::AsExternal
                   ? BuildLsa::as_external(net(p), ExternMetricType::Type2, Metric(metric))
                   : BuildLsa::network_summary(f.area, net(p), Metric(metric));
      };
      // The answer depends on what the database holds at the time of the call, so a withdrawal has
      // to ask before its LSA is removed.
      auto id_of = [&](const char* p) { return ospf::own_lsa_id_for_prefix(db, rid(ME), type, net(p)); };
      // The mask is what ties a stored LSA to its prefix, as the Link State ID alone may carry
      // host bits. An LSA that is not a summary is taken to be AS-external.
      auto mask_of = [](const Lsa& lsa) {
        return lsa.body.as_summary() ? lsa.body.as_summary()->summary_lsa.net_mask
                                     : lsa.body.as_external()->external_lsa.net_mask;
      };

      f.originate(build(c.first, 10));
      f.originate(build(c.second, 20));
      auto a = f.stored(type, c.first_id, &db);
      auto b = f.stored(type, c.second_id, &db);
      ASSERT_TRUE(a);
      ASSERT_TRUE(b);
      EXPECT_EQ(mask_of(*a), net(c.first).mask());
      EXPECT_EQ(mask_of(*b), net(c.second).mask());
      EXPECT_EQ(db.len(), 2u);
      EXPECT_TRUE(reread(*b));

      // Both keep their ids on re-origination.
      EXPECT_EQ(id_of(c.first), lsid(c.first_id));
      EXPECT_EQ(id_of(c.second), lsid(c.second_id));
      f.clk.advance(10s);
      // Metric 25 instead of 20 changes the contents; with the same metric the request would be
      // skipped.
      f.originate(build(c.second, 25));
      // The second instance under the same id shows that the prefix found its own LSA again and
      // did not take a new id.
      EXPECT_EQ(f.stored(type, c.second_id, &db)->hdr.lsa_seq, LsaSeqNum::from_bits(0x80000002));
      EXPECT_EQ(f.stored(type, c.first_id, &db), a);

      // Withdraw the first: only its LSA is flushed.
      auto first_key = id_of(c.first);
      ASSERT_TRUE(first_key);
      ASSERT_TRUE(db.item_flush(LsaHdrKey{type, *first_key, rid(ME)}));
      EXPECT_EQ(f.stored(type, c.first_id, &db)->hdr.lsa_age_get(), MAX_AGE);
      EXPECT_EQ(f.stored(type, c.second_id, &db)->hdr.lsa_age_get(), 0);

      // The flushed one still holds its id until reaped, so the second
      // still finds its own.
      auto second_key = id_of(c.second);
      ASSERT_TRUE(second_key);
      EXPECT_EQ(*second_key, lsid(c.second_id));
      ASSERT_TRUE(db.item_flush(LsaHdrKey{type, *second_key, rid(ME)}));
      EXPECT_EQ(f.stored(type, c.second_id, &db)->hdr.lsa_age_get(), MAX_AGE);
      // The first id still carries the first prefix's mask, so handling the second did not
      // overwrite it.
      EXPECT_EQ(mask_of(*f.stored(type, c.first_id, &db)), net(c.first).mask());

      // Once both are reaped the network address is free again.
      ASSERT_TRUE(db.item_remove(LsaHdrKey{type, lsid(c.first_id), rid(ME)}));
      ASSERT_TRUE(db.item_remove(LsaHdrKey{type, lsid(c.second_id), rid(ME)}));
      EXPECT_EQ(id_of(c.second), lsid("10.0.0.0"));
    }
  }
}

// The network address belongs to a shorter prefix and the address with
// the host bits set to a host route: no id is left for the prefix.
TEST(LsaOriginTest, NoLsaIdWhenBothCandidatesAreTaken) {
  Fixture f;
  f.originate(BuildLsa::network_summary(f.area, net("10.0.0.0/8"), Metric(10)));
  f.originate(BuildLsa::network_summary(f.area, net("10.0.255.255/32"), Metric(10)));
  ASSERT_TRUE(f.stored(LsaType::NetworkSummary, "10.0.0.0"));
  ASSERT_TRUE(f.stored(LsaType::NetworkSummary, "10.0.255.255"));

  base::log::Capture cap("debug");
  EXPECT_EQ(ospf::own_lsa_id_for_prefix(f.db(), rid(ME), LsaType::NetworkSummary, net("10.0.0.0/16")),
            std::nullopt);
  EXPECT_EQ(level_of_first(cap, "No free Link State ID"), Level::Error);
  // The full path must refuse as well: the count stays at two and neither existing LSA is touched.
  f.originate(BuildLsa::network_summary(f.area, net("10.0.0.0/16"), Metric(10)));
  EXPECT_EQ(f.db().len(), 2u);
  EXPECT_EQ(level_of_first(cap, "Failed to build LSA 'no free Link State ID for NetworkSummary(AreaId(0.0.0.0), "
                                "10.0.0.0/16, Metric(10))'"),
            Level::Error)
      << cap.text();
  // Another router's LSAs do not take our ids.
  EXPECT_EQ(ospf::own_lsa_id_for_prefix(f.db(), rid("10.9.9.9"), LsaType::NetworkSummary, net("10.0.0.0/16")),
            lsid("10.0.0.0"));
}

// ---------------------------------------------------------------- refresh

TEST(LsaOriginTest, RefreshMakesTheNextInstanceAndLeavesTheOldOne) {
  Fixture f;
  f.add(3, OsIntfType::Broadcast, "10.1.0.1/24", OspfIntfState::DrOther);
  // Built but not stored, so the test works on refresh() alone, without a database.
  auto old = ospf::build_origin_lsa(f.inst, f.router());
  ASSERT_TRUE(old);
  // 1800 seconds is the LSRefreshTime of RFC 2328, the age at which a router renews its own LSAs.
  old->hdr.lsa_age_set(1800);

  auto r = ospf::refresh(*old);
  ASSERT_TRUE(r.ok()) << r.error().text;
  const auto& fresh = *r;
  ASSERT_TRUE(fresh);
  // A separate object: the instance passed in may still be held elsewhere and must keep its number
  // and age, as the last two checks confirm.
  EXPECT_NE(fresh.get(), old.get());
  EXPECT_EQ(fresh->hdr.lsa_seq, LsaSeqNum::from_bits(0x80000002));
  EXPECT_EQ(fresh->hdr.lsa_age_get(), 0);
  EXPECT_EQ(fresh->hdr.key(), old->hdr.key());
  EXPECT_EQ(fresh->body, old->body);
  // The body is the same, but the checksum also covers the sequence number, so it has to be
  // computed anew.
  EXPECT_NE(fresh->hdr.lsa_checksum, old->hdr.lsa_checksum);
  EXPECT_TRUE(reread(*fresh));

  EXPECT_EQ(old->hdr.lsa_seq, LsaSeqNum::from_bits(0x80000001));
  EXPECT_EQ(old->hdr.lsa_age_get(), 1800);
}

TEST(LsaOriginTest, RefreshAtTheLastSequenceNumberIsRefused) {
  Fixture f;
  // Already at the maximum, so there is no next number for a refresh to use.
  auto last = seed_router_lsa(f, LSA_SEQ_MAX);
  base::log::Capture cap("debug");
  auto r = ospf::refresh(*last);
  // The caller gets an error and no LSA. Restarting the numbering is not up to refresh(), since it
  // sees only the LSA and not whether the old instance has left the database.
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text.find("Failed to refresh Lsa {"), std::string::npos) << r.error().text;
  EXPECT_EQ(level_of_first(cap, "Failed to refresh"), Level::Error);
  EXPECT_FALSE(cap.contains("sequence number wrapped"));
}

}  // namespace
}  // namespace quarnrtd
