// The inter-area calculation of one summary LSA: which summaries a router
// takes (an ABR only the backbone's), the path it builds from the
// advertising ABR's path in the area, the withdrawals by MaxAge and
// LSInfinity instances, the cases that change nothing (our own summary, an
// ABR we have no path to in the area), ASBR-summaries into the router
// table, and the area pass's sweeps over the area's queue.
#include <chrono>
#include <cstdint>
#include <limits>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/src/log.h"
#include "packet/src/ospf.h"
#include "packet/src/ospfv2.h"
#include "src/ospf/abr.h"
#include "src/ospf/ls_db.h"
#include "src/ospf/lsa.h"
#include "src/ospf/ospf_area.h"
#include "src/ospf/ospf_inst.h"
#include "src/ospf/route/network.h"
#include "src/ospf/route/router.h"
#include "tests/ospf_fixture.h"

namespace quarnrtd {
namespace {

using ospf::Lsa;
using ospf::LsaBody;
using ospf::MyRouter;
using ospf::route::Ipv4PathCmn;
using ospf::route::PathType;
using ospf::route::network::Ipv4RouteDb;
using ospf::route::router::Ipv4RouterPath;
using ospf::route::router::RouterDb;
using packet::ospf::AreaId;
using packet::ospf::IntfId;
using packet::ospf::LsaSeqNum;
using packet::ospf::Metric;
using packet::ospf::RouterClass;
using packet::ospf::RouterId;
using packet::ospfv2::LsaHdr;
using packet::ospfv2::LsaType;
using packet::ospfv2::MAX_AGE;
using testutil::ip;
using testutil::lsid;
using testutil::net;
using testutil::rid;

const RouterId ME = rid("10.0.0.1");
const RouterId ABR1 = rid("1.1.1.1");
const RouterId ASBR3 = rid("3.3.3.3");
const AreaId A0 = AreaId::from_u32(0);
const AreaId A1 = AreaId::from_u32(1);
const RouterClass IR = RouterClass::IR;
const RouterClass ABR = RouterClass::ABR;
constexpr std::uint32_t INF = 0xFFFFFF;
constexpr const char* ABR_TARGET = "quarnrtd::ospf::abr";

const rib::Ipv4Nh NH{IntfId(3), ip("192.0.2.1")};

std::shared_ptr<Lsa> summary(LsaType type, const char* id, RouterId adv, std::uint32_t metric,
                             std::uint16_t age = 1, const char* mask = "255.255.0.0", std::int32_t seq = 0x80000001) {
  auto hdr = LsaHdr::make_plain(age, {}, type, lsid(id), adv, LsaSeqNum(seq), 0x1, 20 + 8);
  return Lsa::make(hdr, LsaBody::network_summary({packet::ospf::SummaryLsa{ip(mask), Metric(metric)}}));
}
std::shared_ptr<Lsa> net_summary(RouterId adv, std::uint32_t metric, std::uint16_t age = 1) {
  return summary(LsaType::NetworkSummary, "10.1.0.0", adv, metric, age);
}
std::shared_ptr<Lsa> asbr_summary(RouterId adv, std::uint32_t metric, std::uint16_t age = 1) {
  return summary(LsaType::AsbrSummary, "3.3.3.3", adv, metric, age, "0.0.0.0");
}

// One instance (10.0.0.1) with areas 0.0.0.0 and 0.0.0.1 and both route
// tables; SPF of an area can be made to reach ABR 1.1.1.1.
struct Fixture : testutil::ErrorCheck, testutil::OspfFixture {
  RouterDb routers = RouterDb::make(ME);
  Ipv4RouteDb networks = Ipv4RouteDb::make();
  MyRouter me{ME, IR};

  Fixture() { inst.child.ospf_areas.push_back(ospf::OspfArea::make(A1, clk.clock())); }

  // SPF of `area` reached 1.1.1.1 with class `cls` at metric 5 via
  // interface 3, gateway 192.0.2.1; the epoch then makes it current.
  void reach_abr(AreaId area, RouterClass cls = ABR, std::uint32_t metric = 5) {
    routers.spf_add(ABR1, cls, Ipv4RouterPath{area, std::nullopt, Ipv4PathCmn{Metric(metric), {NH}, area}});
    routers.mark_spf_as_run(area);
    (void)routers.update_epoch(inst);
  }
  base::Status update(AreaId area, const std::shared_ptr<Lsa>& lsa) {
    return ospf::abr::summary_incremental_update(me, area, lsa, routers, networks);
  }
  // The inter-area path to 10.1.0.0/16 via 1.1.1.1, if any.
  std::optional<ospf::route::network::InterAreaPath> net_path() const {
    const auto* entry = networks.get_route_entry(net("10.1.0.0/16"));
    if (entry == nullptr || !entry->inter_area) return std::nullopt;
    const auto* p = entry->inter_area->find(ABR1);
    if (p == nullptr) return std::nullopt;
    return *p;
  }
  // The inter-area paths to ASBR 3.3.3.3 in the router table.
  std::vector<Ipv4RouterPath> asbr_paths() const {
    auto it = routers.db.find(ASBR3);
    if (it == routers.db.end() || !it->second.inter_area) return {};
    return it->second.inter_area->paths;
  }
  std::size_t abr_log_lines() const {
    std::size_t n = 0;
    for (const auto& r : log.records()) n += r.target == ABR_TARGET ? 1 : 0;
    return n;
  }
};

// ---------------------------------------------------------------- network summaries

TEST(AbrIncrementalTest, NetworkSummaryPathFollowsTheAbrPathInTheArea) {
  struct Row {
    const char* name;
    RouterClass my_class;
    AreaId abr_area;       // the area whose SPF reaches 1.1.1.1
    RouterClass abr_class;  // its class there
    AreaId lsa_area;
    std::optional<std::uint32_t> want_metric;
    const char* want_log;  // a debug line of the calculation; "" for none at all
  };
  const std::vector<Row> rows = {
      {"router in one area takes that area's summaries", IR, A1, ABR, A1, 15, "Calculated InterArea Network Route Add"},
      {"ABR takes the backbone's summaries", ABR, A0, ABR, A0, 15, "Calculated InterArea Network Route Add"},
      {"ABR ignores another area's summaries", ABR, A1, ABR, A1, std::nullopt, ""},
      {"best path of the ABR in another area", IR, A1, ABR, A0, std::nullopt,
       "Calculate InterArea Route 10.1.0.0/16, Missing Route to ABR"},
      {"advertising router not an ABR", IR, A0, IR, A0, std::nullopt, "Missing Route to ABR"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Fixture f;
    f.me.router_class = r.my_class;
    f.reach_abr(r.abr_area, r.abr_class);
    f.log.clear();
    ASSERT_TRUE(f.update(r.lsa_area, net_summary(ABR1, 10)));
    const auto p = f.net_path();
    if (r.want_metric) {
      ASSERT_TRUE(p.has_value());
      EXPECT_EQ(p->cmn, (Ipv4PathCmn{Metric(*r.want_metric), {NH}, r.abr_area}));
      EXPECT_EQ(p->associated_area, r.lsa_area);
      EXPECT_EQ(p->abr_router_id, ABR1);
    } else {
      EXPECT_FALSE(p.has_value());
      EXPECT_EQ(f.networks.get_route_entry(net("10.1.0.0/16")), nullptr);
    }
    if (std::string(r.want_log).empty()) {
      EXPECT_EQ(f.abr_log_lines(), 0u) << f.log.text();
    } else {
      EXPECT_TRUE(f.log.contains(r.want_log)) << f.log.text();
    }
  }
}

TEST(AbrIncrementalTest, MetricIsAPlainSumWithoutCeiling) {
  Fixture f;
  f.reach_abr(A0, ABR, 20);
  ASSERT_TRUE(f.update(A0, net_summary(ABR1, INF - 1)));
  ASSERT_TRUE(f.net_path().has_value());
  EXPECT_EQ(f.net_path()->cmn.metric, Metric(INF - 1 + 20));
}

TEST(AbrIncrementalTest, MaxAgeAndLsInfinityWithdrawTheAbrsPath) {
  struct Row {
    const char* name;
    std::uint32_t metric;
    std::uint16_t age;
    bool abr_still_reachable;
  };
  const std::vector<Row> rows = {
      {"MaxAge", 10, MAX_AGE, true},
      {"MaxAge, ABR gone meanwhile", 10, MAX_AGE, false},
      {"LSInfinity", INF, 1, true},
      {"LSInfinity at MaxAge", INF, MAX_AGE, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Fixture f;
    f.reach_abr(A0);
    ASSERT_TRUE(f.update(A0, net_summary(ABR1, 10)));
    ASSERT_TRUE(f.net_path().has_value());
    if (!r.abr_still_reachable) {
      f.routers.mark_spf_as_run(A0);  // SPF of area 0 no longer finds it
      (void)f.routers.update_epoch(f.inst);
      ASSERT_EQ(f.routers.get_abr(ABR1, A0), nullptr);
    }
    ASSERT_TRUE(f.update(A0, net_summary(ABR1, r.metric, r.age)));
    EXPECT_FALSE(f.net_path().has_value());
    EXPECT_TRUE(f.log.contains("Calculated InterArea Network Route Del 10.1.0.0/16")) << f.log.text();
    // A second withdrawal finds nothing to withdraw and is no error.
    ASSERT_TRUE(f.update(A0, net_summary(ABR1, r.metric, r.age)));
  }
}

TEST(AbrIncrementalTest, WithdrawalWithoutAPathChangesNothing) {
  // A first instance at LSInfinity, or a MaxAge copy of a summary never
  // computed, leaves the table as it is and logs no error.
  for (const auto& lsa : {net_summary(ABR1, INF), net_summary(ABR1, 10, MAX_AGE), asbr_summary(ABR1, INF)}) {
    Fixture f;
    f.reach_abr(A0);
    ASSERT_TRUE(f.update(A0, lsa));
    EXPECT_TRUE(f.networks.db.empty());
    EXPECT_TRUE(f.asbr_paths().empty());
    EXPECT_FALSE(f.networks.status.contains(ospf::route::network::ipv4_route_db_status::EPOCH_PENDING));
  }
}

TEST(AbrIncrementalTest, WithdrawalKeepsOtherAbrsPaths) {
  Fixture f;
  const RouterId abr2 = rid("2.2.2.2");
  f.routers.spf_add(abr2, ABR, Ipv4RouterPath{A0, std::nullopt, Ipv4PathCmn{Metric(7), {NH}, A0}});
  f.reach_abr(A0);
  ASSERT_TRUE(f.update(A0, net_summary(ABR1, 10)));
  ASSERT_TRUE(f.update(A0, net_summary(abr2, 10)));
  ASSERT_TRUE(f.update(A0, net_summary(ABR1, 10, MAX_AGE)));
  const auto* entry = f.networks.get_route_entry(net("10.1.0.0/16"));
  ASSERT_NE(entry, nullptr);
  ASSERT_TRUE(entry->inter_area.has_value());
  ASSERT_EQ(entry->inter_area->paths.size(), 1u);
  EXPECT_EQ(entry->inter_area->paths[0].abr_router_id, abr2);
  EXPECT_EQ(entry->inter_area->paths[0].cmn.metric, Metric(17));
}

TEST(AbrIncrementalTest, OwnSummaryIsIgnoredWithAnError) {
  Fixture f;
  f.expected_errors = {"Incremental Summary Update but ABR is us RouterId(10.0.0.1)"};
  f.reach_abr(A0);
  ASSERT_TRUE(f.update(A0, net_summary(ME, 10)));
  ASSERT_TRUE(f.update(A0, asbr_summary(ME, 10)));
  EXPECT_TRUE(f.networks.db.empty());
  EXPECT_TRUE(f.asbr_paths().empty());
  EXPECT_EQ(f.log.count("Incremental Summary Update but ABR is us"), 2u);
}

TEST(AbrIncrementalTest, BadMaskIsAnError) {
  Fixture f;
  f.expected_errors = {"Cannot derive route from LSA", "invalid IP prefix length"};
  f.reach_abr(A0);
  const auto r = f.update(A0, summary(LsaType::NetworkSummary, "10.1.0.0", ABR1, 10, 1, "255.0.255.0"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text.rfind("Cannot derive route from LSA ", 0), 0u);
  EXPECT_TRUE(f.networks.db.empty());
}

TEST(AbrIncrementalTest, OtherLsaTypesChangeNothing) {
  Fixture f;
  f.reach_abr(A0);
  auto hdr = LsaHdr::make_plain(1, {}, LsaType::AsExternal, lsid("10.1.0.0"), ABR1, LsaSeqNum(0x80000001), 0x1, 36);
  auto lsa = Lsa::make(hdr, LsaBody::as_external({packet::ospf::AsExternalLsa{}}));
  ASSERT_TRUE(f.update(A0, lsa));
  EXPECT_TRUE(f.networks.db.empty());
}

// ---------------------------------------------------------------- ASBR-summaries

TEST(AbrIncrementalTest, AsbrSummaryGivesARouterTablePath) {
  Fixture f;
  f.reach_abr(A0);
  ASSERT_TRUE(f.update(A0, asbr_summary(ABR1, 7)));
  EXPECT_EQ(f.asbr_paths(), (std::vector<Ipv4RouterPath>{{A0, ABR1, Ipv4PathCmn{Metric(12), {NH}, A0}}}));
  EXPECT_TRUE(f.log.contains("Calculated InterArea Router Route Add RouterId(3.3.3.3) -> Ipv4RouterPath")) << f.log.text();
  EXPECT_TRUE(f.networks.db.empty());  // nothing for the network table

  // After the epoch the ASBR is reachable through it, with class ASBR.
  (void)f.routers.update_epoch(f.inst);
  const auto* p = f.routers.get_asbr(ASBR3);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->cmn.metric, Metric(12));

  // MaxAge and LSInfinity withdraw it.
  for (const auto& withdraw : {asbr_summary(ABR1, 7, MAX_AGE), asbr_summary(ABR1, INF)}) {
    ASSERT_TRUE(f.update(A0, asbr_summary(ABR1, 7)));
    ASSERT_EQ(f.asbr_paths().size(), 1u);
    ASSERT_TRUE(f.update(A0, withdraw));
    EXPECT_TRUE(f.asbr_paths().empty());
  }
  EXPECT_TRUE(f.log.contains("Calculated InterArea Router Route Del ASBR RouterId(3.3.3.3) ABR RouterId(1.1.1.1)")) << f.log.text();
}

TEST(AbrIncrementalTest, AsbrSummaryOfUnreachableAbrGivesNothing) {
  Fixture f;
  f.reach_abr(A1);
  ASSERT_TRUE(f.update(A0, asbr_summary(ABR1, 7)));
  EXPECT_TRUE(f.asbr_paths().empty());
  EXPECT_TRUE(f.log.contains("Missing Route to ABR RouterId(1.1.1.1) in AreaId(0.0.0.0)")) << f.log.text();
}

// ---------------------------------------------------------------- border router lost

// ABR 1.1.1.1 is reachable in the backbone and in area 1; we are an ABR
// and hold its backbone summary of 10.1.0.0/16 and its backbone
// ASBR-summary of 3.3.3.3. Then SPF of some areas runs without reaching
// it, in one pass (one router epoch). Whatever it gave through the
// backbone goes in that same epoch exactly when the backbone lost it:
// nothing learned through an ABR survives its path in the summary's area.
TEST(AbrIncrementalTest, PathsOfAnAbrGoWithItsPathInTheSummarysArea) {
  struct Row {
    const char* name;
    std::vector<AreaId> lost_in;
    bool paths_stay;
  };
  const Row rows[] = {
      {"lost in area 1 only: the backbone paths stay", {A1}, true},
      {"lost in the backbone only, still an ABR through area 1", {A0}, false},
      {"lost in both areas, both SPF runs in one pass", {A0, A1}, false},
      {"lost in both areas, the backbone's run first", {A1, A0}, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Fixture f;
    f.me.router_class = ABR;
    auto& routers = f.inst.solo.router_routes;
    auto& networks = f.inst.solo.ipv4_routes;
    for (AreaId a : {A0, A1}) {
      routers.spf_add(ABR1, ABR, Ipv4RouterPath{a, std::nullopt, Ipv4PathCmn{Metric(5), {NH}, a}});
      routers.mark_spf_as_run(a);
    }
    (void)ospf::abr::router_epoch(f.inst);
    ASSERT_TRUE(ospf::abr::summary_incremental_update(f.me, A0, net_summary(ABR1, 10), routers, networks));
    ASSERT_TRUE(ospf::abr::summary_incremental_update(f.me, A0, asbr_summary(ABR1, 7), routers, networks));
    (void)ospf::abr::router_epoch(f.inst);
    ASSERT_NE(routers.get_asbr(ASBR3), nullptr);

    for (AreaId a : r.lost_in) routers.mark_spf_as_run(a);
    const auto changes = ospf::abr::router_epoch(f.inst);
    const auto* entry = networks.get_route_entry(net("10.1.0.0/16"));
    const bool net_path = entry != nullptr && entry->inter_area && entry->inter_area->find(ABR1) != nullptr;
    EXPECT_EQ(net_path, r.paths_stay);
    EXPECT_EQ(networks.abr_index().count(ABR1), r.paths_stay ? 1u : 0u);
    EXPECT_EQ(routers.get_asbr(ASBR3) != nullptr, r.paths_stay);
    EXPECT_EQ(changes.asbr_unreachable, r.paths_stay ? std::vector<RouterId>{} : std::vector<RouterId>{ASBR3});
    EXPECT_FALSE(f.log.contains("missing route")) << f.log.text();
  }
}

// The ABR that lost its path in the backbone has its backbone summaries
// computed again; they give nothing while it stays unreachable there, and
// withdraw a path the epoch had not yet taken.
TEST(AbrIncrementalTest, SummaryOfAnAbrWithoutAPathInTheAreaWithdraws) {
  Fixture f;
  f.reach_abr(A0);
  ASSERT_TRUE(f.update(A0, net_summary(ABR1, 10)));
  ASSERT_TRUE(f.update(A0, asbr_summary(ABR1, 7)));
  ASSERT_TRUE(f.net_path());
  ASSERT_EQ(f.asbr_paths().size(), 1u);
  f.reach_abr(A1);
  f.routers.mark_spf_as_run(A0);
  (void)f.routers.update_epoch(f.inst);
  ASSERT_EQ(f.routers.get_abr(ABR1, A0), nullptr);
  ASSERT_TRUE(f.update(A0, net_summary(ABR1, 10)));
  ASSERT_TRUE(f.update(A0, asbr_summary(ABR1, 7)));
  EXPECT_FALSE(f.net_path());
  EXPECT_TRUE(f.asbr_paths().empty());
}

// ---------------------------------------------------------------- area pass

TEST(AbrIncrementalTest, AreaPassDrainsTheQueueAndRequeuesAfterTheAbrComes) {
  Fixture f;
  auto& area = *f.inst.ospf_area_get_rc(A0);
  f.expected_errors = {"cannot be handled incrementally at Area level"};
  // Summaries of 1.1.1.1 sit in the LSDB and on the queue before the ABR
  // is reachable: the pass computes nothing for them and drops them.
  const auto ns = net_summary(ABR1, 10);
  const auto as = asbr_summary(ABR1, 7);
  area.solo.ls_db.item_amend(ns, nullptr, ospf::CreatedBy::RxNotOrigin, false);
  area.solo.ls_db.item_amend(as, nullptr, ospf::CreatedBy::RxNotOrigin, false);
  auto rtr = Lsa::make(LsaHdr::make_plain(1, {}, LsaType::Router, lsid("1.1.1.1"), ABR1, LsaSeqNum(0x80000001), 0x1,
                                          24),
                       LsaBody::router({}));
  area.rw.incr_area_lsas = {ns, rtr, as};
  area.loop_tasks(f.inst);
  EXPECT_TRUE(area.rw.incr_area_lsas.empty());
  EXPECT_TRUE(f.inst.solo.ipv4_routes.db.empty());

  // SPF of area 0 now reaches 1.1.1.1: the router epoch of the next pass
  // reports it, its summaries are queued again from the LSDB and computed.
  auto& routers = f.inst.solo.router_routes;
  routers.spf_add(ABR1, ABR, Ipv4RouterPath{A0, std::nullopt, Ipv4PathCmn{Metric(5), {NH}, A0}});
  routers.mark_spf_as_run(A0);
  area.loop_tasks(f.inst);
  EXPECT_TRUE(area.rw.incr_area_lsas.empty());
  const auto* entry = f.inst.solo.ipv4_routes.get_route_entry(net("10.1.0.0/16"));
  ASSERT_NE(entry, nullptr);
  ASSERT_TRUE(entry->inter_area.has_value());
  EXPECT_EQ(entry->inter_area->paths.at(0).cmn.metric, Metric(15));
  auto it = routers.db.find(ASBR3);
  ASSERT_NE(it, routers.db.end());
  ASSERT_TRUE(it->second.inter_area.has_value());
  EXPECT_EQ(it->second.inter_area->paths.at(0).cmn.metric, Metric(12));
}

TEST(AbrIncrementalTest, FirstSweepTakesAsbrSummariesBeforeTheRouterEpochAndQueuesItsExternals) {
  Fixture f;
  auto& area = *f.inst.ospf_area_get_rc(A0);
  auto& routers = f.inst.solo.router_routes;
  routers.spf_add(ABR1, ABR, Ipv4RouterPath{A0, std::nullopt, Ipv4PathCmn{Metric(5), {NH}, A0}});
  routers.mark_spf_as_run(A0);
  (void)routers.update_epoch(f.inst);
  // The ASBR-summary's path is in place when the pass's router epoch runs,
  // so the same pass already reports 3.3.3.3 as a reachable ASBR.
  // The external LSAs of 3.3.3.3 go on the instance's queue for its own
  // pass; those of other routers do not.
  auto ext = [](RouterId adv) {
    auto hdr = LsaHdr::make_plain(1, {}, LsaType::AsExternal, lsid("172.16.0.0"), adv, LsaSeqNum(0x80000001), 0x1,
                                  36);
    return Lsa::make(hdr, LsaBody::as_external({packet::ospf::AsExternalLsa{ip("255.255.0.0"), {}, Metric(1), {}}}));
  };
  const auto ext3 = ext(ASBR3);
  const auto ext4 = ext(rid("4.4.4.4"));
  f.inst.solo.as_ls_db.item_amend(ext3, nullptr, ospf::CreatedBy::RxNotOrigin, false);
  f.inst.solo.as_ls_db.item_amend(ext4, nullptr, ospf::CreatedBy::RxNotOrigin, false);
  // Both were computed on arrival (no path: no ASBR yet), which indexed
  // them by their advertising router.
  f.inst.rw.incr_as_lsas = {ext3, ext4};
  {
    std::size_t budget = std::numeric_limits<std::size_t>::max();
    f.inst.as_external_incremental(budget, std::chrono::steady_clock::time_point::max());
  }
  area.rw.incr_area_lsas = {net_summary(ABR1, 10), asbr_summary(ABR1, 7)};
  area.loop_tasks(f.inst);
  EXPECT_TRUE(area.rw.incr_area_lsas.empty());
  EXPECT_NE(routers.get_asbr(ASBR3), nullptr);
  EXPECT_TRUE(f.inst.rw.incr_as_lsas.empty());
  ASSERT_EQ(f.inst.rw.incr_as_keys.size(), 1u);
  EXPECT_EQ(f.inst.rw.incr_as_keys.front(), ext3->hdr.key());
  ASSERT_NE(f.inst.solo.ipv4_routes.get_route_entry(net("10.1.0.0/16")), nullptr);
}

}  // namespace
}  // namespace quarnrtd
