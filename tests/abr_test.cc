// Our summary LSAs as an area border router with areas 0.0.0.0, 0.0.0.1
// and 0.0.0.2: which areas a destination's summary goes into, what is not
// advertised, the flush of a network summary by the key our stored LSA
// has, and a best path that moves between areas (originated into the new
// areas, flushed only where it is no longer wanted).
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/ospf/abr.h"
#include "src/ospf/ls_db.h"
#include "src/ospf/lsa_origin.h"
#include "src/ospf/route/network.h"
#include "tests/ospf_fixture.h"

namespace quarnrtd {
namespace {

using ospf::OspfArea;
using ospf::route::PathType;
using packet::ospf::AreaId;
using packet::ospf::Metric;
using packet::ospf::RouterId;
using packet::ospfv2::LsaHdrKey;
using packet::ospfv2::LsaType;
using packet::ospfv2::MAX_AGE;
using testutil::lsid;
using testutil::net;
using testutil::rid;

const AreaId A0 = AreaId::from_u32(0);
const AreaId A1 = AreaId::from_u32(1);
const AreaId A2 = AreaId::from_u32(2);
const RouterId US = rid("10.0.0.1");
const RouterId ASBR = rid("3.3.3.3");
const RouterId ABR = rid("4.4.4.4");

struct Fixture : testutil::ErrorCheck, testutil::OspfFixture {
  Fixture() {
    for (AreaId a : {A1, A2}) inst.child.ospf_areas.push_back(OspfArea::make(a, clk.clock()));
  }
  std::shared_ptr<OspfArea> area_of(AreaId a) const { return inst.ospf_area_get_rc(a); }

  // The areas holding a live summary of ours with `key`, and its metric
  // there (all alike).
  std::vector<AreaId> live(const LsaHdrKey& key) const {
    std::vector<AreaId> out;
    for (const auto& ar : inst.child.ospf_areas) {
      const auto* item = ar->solo.ls_db.item_get_raw(key);
      if (item != nullptr && item->lsa->hdr.lsa_age_get() != MAX_AGE) out.push_back(ar->area_id());
    }
    return out;
  }
  std::vector<AreaId> flushed(const LsaHdrKey& key) const {
    std::vector<AreaId> out;
    for (const auto& ar : inst.child.ospf_areas) {
      const auto* item = ar->solo.ls_db.item_get_raw(key);
      if (item != nullptr && item->lsa->hdr.lsa_age_get() == MAX_AGE) out.push_back(ar->area_id());
    }
    return out;
  }
  std::uint32_t metric_in(AreaId a, const LsaHdrKey& key) const {
    const auto* item = area_of(a)->solo.ls_db.item_get_raw(key);
    return item->lsa->body.as_summary()->summary_lsa.metric.value();
  }
  std::int32_t seq_in(AreaId a, const LsaHdrKey& key) const {
    return area_of(a)->solo.ls_db.item_get_raw(key)->lsa->hdr.lsa_seq.value();
  }
};

LsaHdrKey net_key(const char* id) { return {LsaType::NetworkSummary, lsid(id), US}; }
const LsaHdrKey ASBR_KEY{LsaType::AsbrSummary, lsid("3.3.3.3"), US};

TEST(AbrOriginate, IntoEveryAreaButThePathsAndTheNextHops) {
  struct Case {
    const char* name;
    PathType path_type;
    std::uint32_t metric;
    AreaId nhs_area;
    std::vector<AreaId> into;
  };
  const auto intra1 = PathType::intra_area(A1, ospf::route::intra_area_type::REMOTE_STUB_NETWORK);
  const Case cases[] = {
      {"intra-area route of area 1", intra1, 10, A1, {A0, A2}},
      {"inter-area route, next hops in area 2", PathType::inter_area(ABR, A0), 10, A2, {A1}},
      {"inter-area route learned in area 1", PathType::inter_area(ABR, A1), 10, A1, {}},
      {"LSInfinity", intra1, 0xFFFFFF, A1, {}},
      {"just below LSInfinity", intra1, 0xFFFFFE, A1, {A0, A2}},
      {"type 1 external", PathType::extern_type_1(ASBR), 10, A1, {}},
      {"type 2 external", PathType::extern_type_2(ASBR), 10, A1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    ospf::abr::originate_network_summary_lsa(f.inst, net("10.50.0.0/16"), c.path_type, Metric(c.metric), c.nhs_area);
    EXPECT_EQ(f.live(net_key("10.50.0.0")), c.into);
    for (AreaId a : c.into) EXPECT_EQ(f.metric_in(a, net_key("10.50.0.0")), c.metric);
  }
}

TEST(AbrOriginate, SingleAreaOriginatesNothing) {
  testutil::ErrorCheck errors;
  testutil::OspfFixture f;
  ospf::abr::originate_network_summary_lsa(f.inst, net("10.50.0.0/16"), PathType::intra_area(A0, {}), Metric(10),
                                           A0);
  ospf::abr::originate_asbr_summary_lsa(f.inst, ASBR, A0, Metric(10), A0);
  EXPECT_EQ(f.area->solo.ls_db.len(), 0u);
}

TEST(AbrOriginate, OtherLsaTypesAreRefused) {
  Fixture f;
  f.expected_errors = {"Cannot originate Summary LSA for AsExternal (10.50.0.0/16)"};
  ospf::abr::originate_summary_lsa(f.inst, net("10.50.0.0/16"), LsaType::AsExternal, PathType::intra_area(A1, {}),
                                   Metric(10), A1);
  for (const auto& ar : f.inst.child.ospf_areas) EXPECT_EQ(ar->solo.ls_db.len(), 0u);
}

// An ASBR-summary for 3.3.3.3 whose path lies in area 1 goes into 0 and 2;
// its flush takes it out of both and leaves area 1 alone.
TEST(AbrAsbrSummary, OriginateAndFlush) {
  Fixture f;
  ospf::abr::originate_asbr_summary_lsa(f.inst, ASBR, A1, Metric(7), A1);
  EXPECT_EQ(f.live(ASBR_KEY), (std::vector<AreaId>{A0, A2}));
  ospf::abr::flush_asbr_summary_lsa(f.inst, ASBR, A1);
  EXPECT_EQ(f.live(ASBR_KEY), std::vector<AreaId>{});
  EXPECT_EQ(f.flushed(ASBR_KEY), (std::vector<AreaId>{A0, A2}));
  // A second flush finds nothing left to flush and says nothing.
  ospf::abr::flush_asbr_summary_lsa(f.inst, ASBR, A1);
}

// Two prefixes sharing a network address have distinct keys; the flush of
// one finds the key its stored LSA has and leaves the other.
TEST(AbrNetworkSummary, FlushUsesTheStoredKey) {
  Fixture f;
  const auto path = PathType::intra_area(A1, {});
  ospf::abr::originate_network_summary_lsa(f.inst, net("10.0.0.0/8"), path, Metric(5), A1);
  ospf::abr::originate_network_summary_lsa(f.inst, net("10.0.0.0/16"), path, Metric(6), A1);
  const auto wide = net_key("10.0.0.0");
  const auto narrow = net_key("10.0.255.255");
  EXPECT_EQ(f.live(wide), (std::vector<AreaId>{A0, A2}));
  EXPECT_EQ(f.live(narrow), (std::vector<AreaId>{A0, A2}));
  ospf::abr::flush_network_summary_lsa(f.inst, net("10.0.0.0/16"), A1);
  EXPECT_EQ(f.live(narrow), std::vector<AreaId>{});
  EXPECT_EQ(f.live(wide), (std::vector<AreaId>{A0, A2}));
  // Nothing of ours for this prefix: nothing is flushed, nothing logged.
  ospf::abr::flush_network_summary_lsa(f.inst, net("10.9.0.0/16"), A1);
}

// A best path that moves: the summary goes into the new areas at once and
// leaves only the area that is no longer targeted; a metric change within
// one area is a new instance, never a flush.
TEST(AbrMove, NewAreasFirstAndNoFlushWhereStillTargeted) {
  Fixture f;
  ospf::abr::originate_asbr_summary_lsa(f.inst, ASBR, A1, Metric(7), A1);
  const auto seq0 = f.seq_in(A0, ASBR_KEY);
  f.clk.advance(std::chrono::seconds(6));  // past MinLSInterval

  // Metric change in area 1.
  ospf::abr::move_summary_lsa(f.inst, *base::Ipv4Net::make(ASBR.addr(), 32), LsaType::AsbrSummary,
                              PathType::inter_area(ASBR, A1), Metric(7), A1, PathType::inter_area(ASBR, A1),
                              Metric(9), A1);
  EXPECT_EQ(f.live(ASBR_KEY), (std::vector<AreaId>{A0, A2}));
  EXPECT_EQ(f.flushed(ASBR_KEY), std::vector<AreaId>{});
  EXPECT_EQ(f.seq_in(A0, ASBR_KEY), seq0 + 1);
  EXPECT_EQ(f.metric_in(A0, ASBR_KEY), 9u);
  f.clk.advance(std::chrono::seconds(6));

  // Moved to area 2: area 0 keeps it (new instance), area 1 gets it, area
  // 2 loses it.
  ospf::abr::move_summary_lsa(f.inst, *base::Ipv4Net::make(ASBR.addr(), 32), LsaType::AsbrSummary,
                              PathType::inter_area(ASBR, A1), Metric(9), A1, PathType::inter_area(ASBR, A2),
                              Metric(12), A2);
  EXPECT_EQ(f.live(ASBR_KEY), (std::vector<AreaId>{A0, A1}));
  EXPECT_EQ(f.flushed(ASBR_KEY), (std::vector<AreaId>{A2}));
  EXPECT_EQ(f.seq_in(A0, ASBR_KEY), seq0 + 2);
  EXPECT_EQ(f.metric_in(A1, ASBR_KEY), 12u);

  // Now unreachable (LSInfinity): flushed everywhere it was.
  ospf::abr::move_summary_lsa(f.inst, *base::Ipv4Net::make(ASBR.addr(), 32), LsaType::AsbrSummary,
                              PathType::inter_area(ASBR, A2), Metric(12), A2, PathType::inter_area(ASBR, A2),
                              ospf::route::LS_INFINITY, A2);
  EXPECT_EQ(f.live(ASBR_KEY), std::vector<AreaId>{});
}

// ================================================================ discard routes of ranges

// The pending discard-route work of a range, carried out in the network
// route table: the range's discard route is there exactly while the range
// has networks, also when both kinds of work are pending at once.
TEST(AreaRangeDiscard, FollowsTheRangesNetworks) {
  struct Case {
    const char* name;
    std::vector<const char*> steps;  // "+net" gains, "-net" loses an intra-area network
    bool discard_route;
  };
  const Case cases[] = {
      {"first network", {"+10.1.1.0/24"}, true},
      {"a second network changes nothing", {"+10.1.1.0/24", "+10.1.2.0/24"}, true},
      {"added then removed in one pass", {"+10.1.1.0/24", "-10.1.1.0/24"}, false},
      {"removed then added in one pass", {"+10.1.1.0/24", "|", "-10.1.1.0/24", "+10.1.2.0/24"}, true},
      {"last network goes", {"+10.1.1.0/24", "|", "-10.1.1.0/24"}, false},
  };
  const auto range = net("10.1.0.0/16");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::ErrorCheck errors;
    testutil::OspfFixture f;
    ASSERT_TRUE(f.area->rw.summary_range_add(A0, range, Metric(100)).ok());
    auto routes = ospf::route::network::Ipv4RouteDb::make();
    // "|" ends a pass: the pending work is carried out.
    auto pass = [&] { f.area->rw.update_discard_routes(f.inst.rw.my_router, routes); };
    for (const char* step : c.steps) {
      if (std::string(step) == "|") {
        pass();
      } else if (step[0] == '+') {
        f.area->summary_range_add_find_match(net(step + 1));
      } else {
        f.area->summary_range_del_find_match(net(step + 1));
      }
    }
    pass();
    const auto* entry = routes.get_route_entry(range);
    const bool present = entry != nullptr && entry->inter_area && !entry->inter_area->explicit_del;
    EXPECT_EQ(present, c.discard_route);
    if (present) {
      ASSERT_EQ(entry->inter_area->paths.size(), 1u);
      const auto& p = entry->inter_area->paths[0];
      EXPECT_EQ(p.abr_router_id, US);
      EXPECT_TRUE(p.cmn.ipv4_nhs.empty());
      EXPECT_EQ(p.cmn.metric, Metric(100));
    }
    EXPECT_TRUE(f.area->rw.summary_ranges[0].flags.is_empty());
  }
}

}  // namespace
}  // namespace quarnrtd
