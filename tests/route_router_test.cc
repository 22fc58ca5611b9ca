// The router route table: path ranking, the choice of a router's best path
// between its intra-area paths and the ASBR-summaries, the merge of equal
// inter-area paths, implicit deletion by SPF per area, per-area ABR paths,
// class changes (B and E bits) and what the epoch reports for them, our
// ASBR-summaries as an ASBR's best path comes, moves between areas and
// goes (read back from the areas' databases), and the failure and idle
// cases with their log lines.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/src/log.h"
#include "packet/src/ospf.h"
#include "packet/src/ospfv2.h"
#include "src/ospf/ls_db.h"
#include "src/ospf/lsa.h"
#include "src/ospf/ospf_area.h"
#include "src/ospf/ospf_inst.h"
#include "src/ospf/route/router.h"
#include "tests/ospf_fixture.h"

namespace quarnrtd {
namespace {

using base::log::Level;
using ospf::route::Ipv4PathCmn;
using ospf::route::router::Ipv4RouterPath;
using ospf::route::router::Ipv4RouterPathType;
using ospf::route::router::PathCmp;
using ospf::route::router::RouterDb;
using ospf::route::router::RouterEpochChanges;
using packet::ospf::AreaId;
using packet::ospf::IntfId;
using packet::ospf::LinkStateId;
using packet::ospf::Metric;
using packet::ospf::RouterClass;
using packet::ospf::RouterId;
using packet::ospfv2::LsaHdrKey;
using packet::ospfv2::LsaType;
using packet::ospfv2::MAX_AGE;
using testutil::ip;
using testutil::rid;

const RouterId ME = rid("10.0.0.1");
const RouterId X = rid("10.9.9.9");
const RouterId Y = rid("10.9.9.8");
const RouterId ABR1 = rid("10.0.0.11");
const RouterId ABR2 = rid("10.0.0.12");
const AreaId A0 = AreaId::from_u32(0);
const AreaId A1 = AreaId::from_u32(1);
const AreaId A2 = AreaId::from_u32(2);
const RouterClass ABR = RouterClass::ABR;
const RouterClass ASBR = RouterClass::ASBR;
const RouterClass ABR_ASBR = RouterClass::ABR | RouterClass::ASBR;

rib::Ipv4Nh nh(std::uint32_t intf, const char* gw) { return rib::Ipv4Nh{IntfId(intf), ip(gw)}; }

Ipv4RouterPath path(AreaId area, std::uint32_t metric, std::vector<rib::Ipv4Nh> nhs = {},
                    std::optional<RouterId> abr = std::nullopt) {
  return Ipv4RouterPath{area, abr, Ipv4PathCmn{Metric(metric), rib::Ipv4Nhs(std::move(nhs)), area}};
}

// One instance (10.0.0.1) with areas 0.0.0.0, 0.0.0.1 and 0.0.0.2, no
// interfaces, and its router table; every log record is kept.
struct Fixture : testutil::ErrorCheck, testutil::OspfFixture {
  RouterDb db = RouterDb::make(ME);

  Fixture() {
    inst.child.ospf_areas.push_back(ospf::OspfArea::make(A1, clk.clock()));
    inst.child.ospf_areas.push_back(ospf::OspfArea::make(A2, clk.clock()));
  }

  RouterEpochChanges epoch() { return db.update_epoch(inst); }
  // SPF of `area` reached `id` at `metric` with `cls`, then marked as run.
  void spf(RouterId id, RouterClass cls, AreaId area, std::uint32_t metric) {
    db.spf_add(id, cls, path(area, metric, {nh(3, "10.0.0.2")}));
    db.mark_spf_as_run(area);
  }
  // Our ASBR-summary for `asbr` in `area`: none, or its metric and whether
  // it has been flushed.
  struct Summary {
    std::uint32_t metric;
    bool flushed;
    bool operator==(const Summary&) const = default;
  };
  std::optional<Summary> summary(AreaId area, RouterId asbr) const {
    const auto& ls_db = inst.ospf_area_get_rc(area)->solo.ls_db;
    const auto* item = ls_db.item_get_raw(LsaHdrKey{LsaType::AsbrSummary, LinkStateId(asbr.addr()), ME});
    if (item == nullptr) return std::nullopt;
    return Summary{item->lsa->body.as_summary()->summary_lsa.metric.value(),
                   item->lsa->hdr.lsa_age_get() == MAX_AGE};
  }
};

// ---------------------------------------------------------------- path ranking

TEST(RouterRouteTest, PathCmpAndSame) {
  struct Row {
    std::uint32_t m1;
    AreaId a1;
    std::uint32_t m2;
    AreaId a2;
    PathCmp want;
  };
  const std::vector<Row> rows = {
      {9, A0, 10, A1, PathCmp::Better},   // lower metric, whatever the area
      {11, A2, 10, A0, PathCmp::Worse},   // higher metric
      {10, A2, 10, A1, PathCmp::Better},  // equal metric: higher area
      {10, A0, 10, A1, PathCmp::Worse},
      {10, AreaId(ip("0.0.1.0")), 10, AreaId(ip("0.0.0.255")), PathCmp::Better},  // numeric, not textual
      {10, A1, 10, A1, PathCmp::Same},
  };
  for (const auto& r : rows) {
    // Next hops and ABR play no part.
    auto p1 = path(r.a1, r.m1, {nh(1, "10.0.0.2")}, ABR1);
    auto p2 = path(r.a2, r.m2, {nh(2, "10.0.0.3")});
    EXPECT_EQ(p1.path_cmp(p2), r.want) << r.m1 << " " << base::to_debug(r.a1) << " vs " << r.m2;
  }

  auto base = path(A1, 10, {nh(1, "10.0.0.2")}, ABR1);
  auto other = base;
  other.abr_router_id = ABR2;
  other.cmn.ipv4_nhs_area_id = A0;
  EXPECT_TRUE(base.same(other));  // ABR and next-hop area are not compared
  other = base;
  other.cmn.ipv4_nhs.push_back(nh(2, "10.0.0.3"));
  EXPECT_FALSE(base.same(other));
  other = base;
  other.cmn.metric = Metric(11);
  EXPECT_FALSE(base.same(other));
  other = base;
  other.associated_area = A2;
  EXPECT_FALSE(base.same(other));
}

// ---------------------------------------------------------------- best path

TEST(RouterRouteTest, BestPathBetweenIntraAndInterArea) {
  struct Inter {
    AreaId area;
    std::uint32_t metric;
    RouterId abr;
    std::vector<rib::Ipv4Nh> nhs;
  };
  struct Row {
    const char* name;
    std::vector<std::pair<AreaId, std::uint32_t>> intra;  // (area, metric) of each SPF path
    std::vector<Inter> inter;
    Ipv4RouterPath want;
  };
  const auto n1 = nh(1, "10.0.0.2");
  const auto n2 = nh(2, "10.0.1.2");
  const auto n3 = nh(2, "10.0.1.3");
  const std::vector<Row> rows = {
      {"non-backbone intra wins over a cheaper inter", {{A1, 10u}}, {{A0, 5, ABR1, {n2}}},
       path(A1, 10, {nh(3, "10.0.0.2")})},
      {"backbone tie goes to inter", {{A0, 10u}}, {{A0, 10, ABR1, {n2}}}, path(A0, 10, {n2}, ABR1)},
      {"backbone cheaper intra", {{A0, 9u}}, {{A0, 10, ABR1, {n2}}}, path(A0, 9, {nh(3, "10.0.0.2")})},
      {"backbone without inter", {{A0, 9u}}, {}, path(A0, 9, {nh(3, "10.0.0.2")})},
      // RFC 2328 16.4.1: intra-area paths through non-backbone areas come
      // first, whatever the backbone's cost.
      {"non-backbone intra 10 beats backbone intra 5", {{A0, 5u}, {A1, 10u}}, {},
       path(A1, 10, {nh(3, "10.0.0.2")})},
      {"non-backbone intra beats backbone intra and inter", {{A0, 5u}, {A1, 30u}}, {{A0, 6, ABR1, {n2}}},
       path(A1, 30, {nh(3, "10.0.0.2")})},
      {"cheapest of two non-backbone areas", {{A0, 1u}, {A1, 10u}, {A2, 8u}}, {}, path(A2, 8, {nh(3, "10.0.0.2")})},
      {"two non-backbone areas at equal cost: the higher area", {{A1, 10u}, {A2, 10u}}, {},
       path(A2, 10, {nh(3, "10.0.0.2")})},
      // Same area, same metric, two ABRs: one path, no ABR, the union of
      // next hops sorted and without duplicates.
      {"merged inter", {}, {{A0, 10, ABR1, {n3, n1}}, {A0, 10, ABR2, {n2, n1}}},
       path(A0, 10, {n1, n2, n3})},
      {"equal inter of two areas: higher area alone", {},
       {{A2, 10, ABR1, {n1}}, {A1, 10, ABR2, {n2}}}, path(A2, 10, {n1}, ABR1)},
      {"cheaper inter of a lower area", {}, {{A2, 10, ABR1, {n1}}, {A1, 5, ABR2, {n2}}},
       path(A1, 5, {n2}, ABR2)},
      {"worse one ignored", {}, {{A0, 5, ABR1, {n1}}, {A0, 7, ABR2, {n2}}}, path(A0, 5, {n1}, ABR1)},
  };
  for (const auto& r : rows) {
    Fixture f;
    for (const auto& [area, metric] : r.intra) f.spf(X, ASBR, area, metric);
    for (const auto& i : r.inter) f.db.summary_add(X, path(i.area, i.metric, i.nhs, i.abr));
    auto ch = f.epoch();
    EXPECT_EQ(ch.asbr_updated, std::vector<RouterId>{X}) << r.name;
    auto best = f.db.get_current_best(X);
    ASSERT_TRUE(best) << r.name;
    EXPECT_EQ(best->path, r.want) << r.name << ": " << base::to_debug(best->path);
    EXPECT_EQ(best->router_class, ASBR) << r.name;
    ASSERT_NE(f.db.get_asbr(X), nullptr);
    EXPECT_EQ(*f.db.get_asbr(X), r.want) << r.name;
    // Not an ABR: no ABR path in any area.
    EXPECT_EQ(f.db.get_abr(X, A0), nullptr) << r.name;
    EXPECT_EQ(f.db.get_abr(X, A1), nullptr) << r.name;
  }
}

TEST(RouterRouteTest, NextHopsSortedOnAmendment) {
  Fixture f;
  const auto a = nh(1, "10.0.0.9");
  const auto b = nh(2, "10.0.0.1");
  const rib::Ipv4Nh direct{IntfId(2), std::nullopt};
  f.db.spf_add(X, ABR, path(A1, 10, {b, a, direct}));
  f.db.mark_spf_as_run(A1);
  f.epoch();
  ASSERT_NE(f.db.get_abr(X, A1), nullptr);
  EXPECT_EQ(f.db.get_abr(X, A1)->cmn.ipv4_nhs, (std::vector<rib::Ipv4Nh>{a, direct, b}));
}

// ---------------------------------------------------------------- SPF, per area

TEST(RouterRouteTest, ImplicitDeleteWhenSpfNoLongerReaches) {
  Fixture f;
  f.spf(X, ABR, A1, 10);
  auto ch = f.epoch();
  EXPECT_EQ(ch.abr_updated, std::vector<RouterId>{X});
  ASSERT_NE(f.db.get_abr(X, A1), nullptr);

  // The next run of area 1 reaches X again: stable.
  f.spf(X, ABR, A1, 10);
  ch = f.epoch();
  EXPECT_TRUE(ch.empty()) << base::to_debug(ch);
  EXPECT_TRUE(f.log.contains("Ending: ABR's 1/0/0, ASBR's 0/0/0 (stable/updated/unreachable)"));

  // A run of area 1 without X: withdrawn and removed in the same epoch.
  f.db.mark_spf_as_run(A1);
  ch = f.epoch();
  EXPECT_EQ(ch.abr_unreachable, std::vector<RouterId>{X});
  EXPECT_TRUE(ch.abr_updated.empty());
  EXPECT_EQ(f.db.get_abr(X, A1), nullptr);
  EXPECT_FALSE(f.db.get_current_best(X));
  EXPECT_TRUE(f.db.db.empty());
}

TEST(RouterRouteTest, RunOfAnotherAreaLeavesThePathAlone) {
  Fixture f;
  f.spf(X, ABR, A1, 10);
  f.epoch();
  // Area 2's runs do not touch area 1's path, however often they run.
  for (int i = 0; i < 3; ++i) {
    f.db.mark_spf_as_run(A2);
    auto ch = f.epoch();
    EXPECT_TRUE(ch.empty()) << base::to_debug(ch);
  }
  ASSERT_NE(f.db.get_abr(X, A1), nullptr);
  EXPECT_EQ(f.db.get_abr(X, A1)->cmn.metric, Metric(10));
}

TEST(RouterRouteTest, PerAreaAbrPaths) {
  Fixture f;
  f.spf(X, ABR, A0, 10);
  f.spf(X, ABR, A1, 5);
  // Lookups see only what an epoch chose.
  EXPECT_EQ(f.db.get_abr(X, A0), nullptr);
  auto ch = f.epoch();
  EXPECT_EQ(ch.abr_updated, std::vector<RouterId>{X});
  ASSERT_NE(f.db.get_abr(X, A0), nullptr);
  ASSERT_NE(f.db.get_abr(X, A1), nullptr);
  EXPECT_EQ(f.db.get_abr(X, A0)->cmn.metric, Metric(10));
  EXPECT_EQ(f.db.get_abr(X, A0)->associated_area, A0);
  EXPECT_EQ(f.db.get_abr(X, A1)->cmn.metric, Metric(5));
  EXPECT_EQ(f.db.get_abr(X, A2), nullptr);
  EXPECT_EQ(f.db.get_current_best(X)->path.associated_area, A1);

  // Area 0's path changes cost while the best (area 1) stays: still an
  // update, since routes through X in area 0 depend on it.
  f.spf(X, ABR, A0, 12);
  f.spf(X, ABR, A1, 5);
  ch = f.epoch();
  EXPECT_EQ(ch.abr_updated, std::vector<RouterId>{X});
  EXPECT_EQ(f.db.get_abr(X, A0)->cmn.metric, Metric(12));

  // Lost in area 1 only: area 0's path stays and becomes the best.
  f.db.mark_spf_as_run(A1);
  ch = f.epoch();
  EXPECT_EQ(ch.abr_updated, std::vector<RouterId>{X});
  EXPECT_TRUE(ch.abr_unreachable.empty());
  EXPECT_EQ(f.db.get_abr(X, A1), nullptr);
  ASSERT_NE(f.db.get_abr(X, A0), nullptr);
  EXPECT_EQ(f.db.get_abr(X, A0)->cmn.metric, Metric(12));
  EXPECT_EQ(f.db.get_current_best(X)->path.associated_area, A0);

  // Equal cost in two areas: the higher area is the best path.
  f.spf(X, ABR, A0, 7);
  f.spf(X, ABR, A2, 7);
  f.epoch();
  EXPECT_EQ(f.db.get_current_best(X)->path.associated_area, A2);
}

// ---------------------------------------------------------------- class changes

TEST(RouterRouteTest, ClassFollowsTheLatestRouterLsa) {
  struct Step {
    const char* name;
    RouterClass cls;  // as SPF of area 1 gives it
    std::vector<RouterId> abr_updated, abr_unreachable, asbr_updated, asbr_unreachable;
  };
  const std::vector<Step> steps = {
      {"first seen as ABR", ABR, {X}, {}, {}, {}},
      {"E bit gained", ABR_ASBR, {}, {}, {X}, {}},
      {"B bit dropped, still reachable", ASBR, {}, {X}, {}, {}},
      {"B back, E dropped", ABR, {X}, {}, {}, {X}},
      {"unchanged", ABR, {}, {}, {}, {}},
  };
  Fixture f;
  for (const auto& s : steps) {
    f.spf(X, s.cls, A1, 10);
    auto ch = f.epoch();
    EXPECT_EQ(ch.abr_updated, s.abr_updated) << s.name;
    EXPECT_EQ(ch.abr_unreachable, s.abr_unreachable) << s.name;
    EXPECT_EQ(ch.asbr_updated, s.asbr_updated) << s.name;
    EXPECT_EQ(ch.asbr_unreachable, s.asbr_unreachable) << s.name;
    EXPECT_EQ(f.db.get_current_best(X)->router_class, s.cls) << s.name;
    EXPECT_EQ(f.db.get_abr(X, A1) != nullptr, s.cls.contains(ABR)) << s.name;
    EXPECT_EQ(f.db.get_asbr(X) != nullptr, s.cls.contains(ASBR)) << s.name;
  }
  EXPECT_TRUE(f.log.contains("RouterId(10.9.9.9) ABR | ASBR is now reachable"));
  EXPECT_TRUE(f.log.contains("RouterId(10.9.9.9) ASBR is now unreachable"));
}

TEST(RouterRouteTest, AsbrSummaryAddsAsbrToAnAbr) {
  Fixture f;
  f.spf(X, ABR, A1, 10);
  f.epoch();
  f.db.summary_add(X, path(A0, 3, {nh(1, "10.0.0.2")}, ABR1));
  auto ch = f.epoch();
  EXPECT_EQ(ch.asbr_updated, std::vector<RouterId>{X});
  EXPECT_TRUE(ch.abr_updated.empty()) << base::to_debug(ch);
  EXPECT_EQ(f.db.get_current_best(X)->router_class, ABR_ASBR);
  // The non-backbone intra-area path stays the best path.
  EXPECT_EQ(f.db.get_asbr(X)->associated_area, A1);

  // The summary goes: no longer an ASBR, still an ABR.
  f.db.summary_del(X, A0, ABR1);
  ch = f.epoch();
  EXPECT_EQ(ch.asbr_unreachable, std::vector<RouterId>{X});
  EXPECT_TRUE(ch.abr_unreachable.empty());
  EXPECT_EQ(f.db.get_asbr(X), nullptr);
  EXPECT_NE(f.db.get_abr(X, A1), nullptr);
}

// ---------------------------------------------------------------- our ASBR-summaries

TEST(RouterRouteTest, AsbrSummaryFollowsTheBestPathAcrossAreas) {
  using S = Fixture::Summary;
  Fixture f;
  // Reached in area 1: summarised into areas 0 and 2.
  f.spf(X, ASBR, A1, 10);
  f.epoch();
  EXPECT_EQ(f.summary(A0, X), (S{10, false}));
  EXPECT_EQ(f.summary(A1, X), std::nullopt);
  EXPECT_EQ(f.summary(A2, X), (S{10, false}));

  // A cheaper path in area 2: area 0 keeps the summary (new metric, never
  // flushed), area 1 gets it, area 2 loses it.
  f.log.clear();
  f.spf(X, ASBR, A2, 5);
  auto ch = f.epoch();
  EXPECT_EQ(ch.asbr_updated, std::vector<RouterId>{X});
  EXPECT_TRUE(f.log.contains(
      "Epoch Router Route RouterId(10.9.9.9) update best path via new area AreaId(0.0.0.1) -> AreaId(0.0.0.2)"));
  EXPECT_EQ(f.summary(A0, X), (S{5, false}));
  EXPECT_EQ(f.summary(A1, X), (S{5, false}));
  EXPECT_EQ(f.summary(A2, X), (S{10, true}));
  EXPECT_EQ(f.log.count("Route flush"), 1u) << f.log.text();
  EXPECT_TRUE(f.log.contains("Route flush AreaId(0.0.0.2)"));

  // A metric change within area 2: new instances, no flush.
  f.log.clear();
  f.spf(X, ASBR, A2, 7);
  ch = f.epoch();
  EXPECT_EQ(ch.asbr_updated, std::vector<RouterId>{X});
  EXPECT_EQ(f.summary(A0, X), (S{7, false}));
  EXPECT_EQ(f.summary(A1, X), (S{7, false}));
  EXPECT_EQ(f.log.count("Route flush"), 0u) << f.log.text();

  // Unreachable in both areas: flushed from every area but the last one.
  f.log.clear();
  f.db.mark_spf_as_run(A1);
  f.db.mark_spf_as_run(A2);
  ch = f.epoch();
  EXPECT_EQ(ch.asbr_unreachable, std::vector<RouterId>{X});
  EXPECT_EQ(f.summary(A0, X), (S{7, true}));
  EXPECT_EQ(f.summary(A1, X), (S{7, true}));
  EXPECT_TRUE(f.log.contains("RouterId(10.9.9.9) ASBR is now unreachable"));
  EXPECT_TRUE(f.db.db.empty());
}

TEST(RouterRouteTest, AsbrSummaryOfAnInterAreaPathGoesToNonBackboneAreas) {
  using S = Fixture::Summary;
  Fixture f;
  f.db.summary_add(X, path(A0, 20, {nh(1, "10.0.0.2")}, ABR1));
  f.epoch();
  EXPECT_EQ(f.summary(A0, X), std::nullopt);
  EXPECT_EQ(f.summary(A1, X), (S{20, false}));
  EXPECT_EQ(f.summary(A2, X), (S{20, false}));
}

// ---------------------------------------------------------------- deletions

TEST(RouterRouteTest, DeleteOfUnknownRouterLogsAndCreatesNothing) {
  Fixture f;
  f.expected_errors = {
      "Delete Router Route failed, missing RouterId(10.9.9.9) -> InterArea(ASBR) Ipv4RouterPath { associated_area: "
      "AreaId(0.0.0.0), abr_router_id: Some(RouterId(10.0.0.11)), cmn: Ipv4PathCmn { metric: Metric(16777215), "
      "ipv4_nhs: [], ipv4_nhs_area_id: AreaId(255.255.255.255) } }"};
  f.db.summary_del(X, A0, ABR1);
  EXPECT_TRUE(f.db.db.empty());
  EXPECT_EQ(f.db.status, ospf::route::router::router_db_status::EPOCH_PENDING);
}

TEST(RouterRouteTest, InterAreaDeleteForAnIntraOnlyRouterChangesNothing) {
  Fixture f;
  f.spf(X, ASBR, A1, 10);
  f.epoch();
  f.db.summary_del(X, A1, ABR1);
  auto ch = f.epoch();
  EXPECT_TRUE(ch.empty()) << base::to_debug(ch);
  EXPECT_NE(f.db.get_asbr(X), nullptr);
}

TEST(RouterRouteTest, ReAddAfterDeleteBeforeEpochKeepsTheSet) {
  Fixture f;
  f.db.summary_add(X, path(A0, 10, {nh(1, "10.0.0.2")}, ABR1));
  f.epoch();
  f.db.summary_del(X, A0, ABR1);
  f.db.summary_add(X, path(A0, 20, {nh(2, "10.0.1.2")}, ABR2));
  auto ch = f.epoch();
  EXPECT_EQ(ch.asbr_updated, std::vector<RouterId>{X});
  EXPECT_TRUE(ch.asbr_unreachable.empty());
  ASSERT_NE(f.db.get_asbr(X), nullptr);
  EXPECT_EQ(*f.db.get_asbr(X), path(A0, 20, {nh(2, "10.0.1.2")}, ABR2));

  // Deleted and not re-added: withdrawn and removed.
  f.db.summary_del(X, A0, ABR2);
  ch = f.epoch();
  EXPECT_EQ(ch.asbr_unreachable, std::vector<RouterId>{X});
  EXPECT_TRUE(f.db.db.empty());
}

TEST(RouterRouteTest, AbrDelDropsOnlyThatAreasPathsViaTheAbrs) {
  Fixture f;
  // X via ABR1 only; Y via ABR1 and ABR2 in area 0 and via ABR1 in area 1.
  f.db.summary_add(X, path(A0, 10, {nh(1, "10.0.0.2")}, ABR1));
  f.db.summary_add(Y, path(A0, 10, {nh(1, "10.0.0.2")}, ABR1));
  f.db.summary_add(Y, path(A0, 12, {nh(1, "10.0.0.3")}, ABR2));
  f.db.summary_add(Y, path(A1, 30, {nh(2, "10.0.1.2")}, ABR1));
  f.epoch();
  f.db.abr_del(A0, {ABR1});
  EXPECT_TRUE(f.log.contains("ABR Router Route Delete Signalled for Some(AreaId(0.0.0.0)) [RouterId(10.0.0.11)]"));
  auto ch = f.epoch();
  EXPECT_EQ(ch.asbr_unreachable, std::vector<RouterId>{X});
  EXPECT_EQ(ch.asbr_updated, std::vector<RouterId>{Y});
  EXPECT_EQ(*f.db.get_asbr(Y), path(A0, 12, {nh(1, "10.0.0.3")}, ABR2));
  ASSERT_EQ(f.db.db.count(Y), 1u);
  EXPECT_EQ(f.db.db.at(Y).inter_area->paths.size(), 2u);

  // A listed ABR without a path is no error (the sweep covers every
  // router); the other ABRs are still processed.
  f.db.abr_del(A0, {ABR1, ABR2});
  f.epoch();
  EXPECT_EQ(*f.db.get_asbr(Y), path(A1, 30, {nh(2, "10.0.1.2")}, ABR1));
  // Without an area: the ABR's paths of every area go.
  f.db.summary_add(Y, path(A0, 12, {nh(1, "10.0.0.3")}, ABR1));
  f.db.abr_del(std::nullopt, {ABR1});
  EXPECT_TRUE(f.log.contains("ABR Router Route Delete Signalled for None [RouterId(10.0.0.11)]"));
  auto gone = f.epoch();
  EXPECT_EQ(gone.asbr_unreachable, std::vector<RouterId>{Y});
  EXPECT_FALSE(f.log.contains("missing route"));
}

TEST(RouterRouteTest, RefusedAmendments) {
  Fixture f;
  f.expected_errors = {"RouterId(10.9.9.9) Amend Inter-Area path must have ABR router id"};
  // Our own id is ignored without a trace, and marks nothing.
  f.db.spf_add(ME, ABR, path(A1, 10));
  f.db.summary_add(ME, path(A0, 10, {}, ABR1));
  EXPECT_TRUE(f.db.db.empty());
  EXPECT_TRUE(f.db.status.is_empty());
  // An inter-area path without its ABR creates nothing.
  f.db.summary_add(X, path(A0, 10));
  EXPECT_TRUE(f.db.db.empty());
}

// ---------------------------------------------------------------- epoch, snapshot, text

TEST(RouterRouteTest, IdleEpochDoesNothing) {
  Fixture f;
  f.log.clear();
  auto ch = f.epoch();
  EXPECT_TRUE(ch.empty());
  EXPECT_TRUE(f.log.records().empty()) << f.log.text();
  EXPECT_EQ(f.db.epoch.value(), 0u);

  // An SPF run alone is work: the epoch advances by exactly one.
  f.db.mark_spf_as_run(A1);
  ch = f.epoch();
  EXPECT_TRUE(ch.empty());
  EXPECT_EQ(f.db.epoch.value(), 1u);
  EXPECT_TRUE(f.log.contains("Epoch(0) Ending: ABR's 0/0/0, ASBR's 0/0/0 (stable/updated/unreachable)"));
  EXPECT_TRUE(f.log.contains("Epoch(1) Starting"));

  f.spf(X, ABR, A1, 10);
  f.epoch();
  EXPECT_EQ(f.db.epoch.value(), 2u);
  f.log.clear();
  f.epoch();
  EXPECT_EQ(f.db.epoch.value(), 2u);
  EXPECT_TRUE(f.log.records().empty()) << f.log.text();
}

TEST(RouterRouteTest, SnapshotShowsCurrentBestPathsOnly) {
  Fixture f;
  f.spf(X, ABR, A1, 10);
  EXPECT_TRUE(f.db.snapshot().empty());
  EXPECT_FALSE(f.db.get_current_best(X));
  f.epoch();
  auto snap = f.db.snapshot();
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0].router_id, X);
  EXPECT_EQ(snap[0].ipv4_router_path, &f.db.get_current_best(X)->path);
  EXPECT_EQ(*snap[0].ipv4_router_path, path(A1, 10, {nh(3, "10.0.0.2")}));
}

TEST(RouterRouteTest, LogLinesAndTextForms) {
  Fixture f;
  f.db.spf_add(X, ABR_ASBR, path(A1, 10));
  const std::string p =
      "Ipv4RouterPath { associated_area: AreaId(0.0.0.1), abr_router_id: None, cmn: Ipv4PathCmn { metric: "
      "Metric(10), ipv4_nhs: [], ipv4_nhs_area_id: AreaId(0.0.0.1) } }";
  EXPECT_TRUE(f.log.contains("SPF Add RouterId(10.9.9.9) IntraArea(ABR | ASBR) " + p)) << f.log.text();
  EXPECT_TRUE(f.log.contains("Add Router IntraArea Route RouterId(10.9.9.9) -> IntraAreaPath { path: " + p +
                             ", class: ABR | ASBR, implicit_del: false }"));
  EXPECT_TRUE(f.log.contains("Add Router Route RouterId(10.9.9.9) -> RouterEntry { class: ABR | ASBR"));
  EXPECT_EQ(base::to_debug(f.db.status), "EPOCH_PENDING");
  EXPECT_EQ(base::to_debug(Ipv4RouterPathType::inter_area(ASBR)), "InterArea(ASBR)");
  EXPECT_EQ(base::to_debug(PathCmp::Same), "Same");

  f.db.summary_add(X, path(A0, 5, {}, ABR1));
  EXPECT_TRUE(f.log.contains("Add Router InterArea Route RouterId(10.9.9.9) -> InterAreaPaths { paths: ["));
  f.db.summary_add(X, path(A0, 6, {}, ABR1));
  EXPECT_TRUE(f.log.contains("Update Router InterArea Route RouterId(10.9.9.9) -> "));
  f.db.mark_spf_as_run(A1);
  f.epoch();
  EXPECT_EQ(base::to_debug(f.db.status), "EMPTY");
  EXPECT_TRUE(f.log.contains("Epoch Router Route RouterId(10.9.9.9) Add current best path " + p));
  EXPECT_TRUE(f.log.contains("Epoch(0) Ending: ABR's 0/1/0, ASBR's 0/1/0 (stable/updated/unreachable)"));
  const std::string db_text = base::to_debug(f.db);
  EXPECT_EQ(db_text.rfind("RouterDb { my_router_id: RouterId(10.0.0.1), status: EMPTY, spf_has_run: [], epoch: "
                          "Epoch(1), db: {RouterId(10.9.9.9): RouterEntry { ",
                          0),
            0u)
      << db_text;
}

}  // namespace
}  // namespace quarnrtd
