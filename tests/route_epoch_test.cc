// The network route table's epoch on an instance (router id 10.0.0.1)
// with areas 0.0.0.0, 0.0.0.1 and 0.0.0.2: the RIB decision, the choice of
// the best path by kind, the removal of unconfirmed intra-area paths and
// withdrawn sets, suppressed routes (connected networks, our own
// redistributed routes), our AS-external and summary LSAs (keys, metrics,
// new instances instead of flushes, moves between areas), area ranges,
// the evaluation of only the amended prefixes and those of areas whose SPF
// ran, and counters that match a whole-table recount.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/src/debug.h"
#include "base/src/log.h"
#include "src/ospf/ls_db.h"
#include "src/ospf/ospf_area.h"
#include "src/ospf/ospf_inst.h"
#include "src/ospf/route/network.h"
#include "tests/flood_fixture.h"
#include "tests/ospf_fixture.h"

namespace quarnrtd::ospf::route::network {
namespace {

using base::log::Capture;
using packet::ospf::IntfId;
using packet::ospfv2::LsaHdrKey;
using packet::ospfv2::LsaType;
using packet::ospfv2::MAX_AGE;
using testutil::lsid;
using testutil::net;
using testutil::rid;
namespace iat = route::intra_area_type;

const AreaId A0 = AreaId::from_u32(0);
const AreaId A1 = AreaId::from_u32(1);
const AreaId A2 = AreaId::from_u32(2);
const RouterId ME = rid("10.0.0.1");
const RouterId ABR1 = rid("2.2.2.1");
const RouterId ABR2 = rid("2.2.2.2");
const RouterId ABR3 = rid("2.2.2.3");
const RouterId ASBR1 = rid("3.3.3.1");
const RouterId ASBR2 = rid("3.3.3.2");

rib::Ipv4Nh nh(std::uint32_t intf, const char* gw = nullptr) {
  return rib::Ipv4Nh{IntfId(intf), gw ? std::optional<base::Ipv4Addr>(testutil::ip(gw)) : std::nullopt};
}
Ipv4PathCmn cmn(std::uint32_t metric, std::vector<rib::Ipv4Nh> nhs, AreaId nhs_area = A0) {
  return Ipv4PathCmn{Metric(metric), rib::Ipv4Nhs(std::move(nhs)), nhs_area};
}
rib::SignalToRib add(const base::Ipv4Net& prefix, std::vector<rib::Ipv4Nh> nhs) {
  return rib::SignalToRib::add_or_update(rib::Ipv4Route{prefix, std::move(nhs)});
}
rib::SignalToRib del(const base::Ipv4Net& prefix) { return rib::SignalToRib::del(prefix); }
PathType intra(AreaId a, IntraAreaType t = iat::TRANSIT_NETWORK) { return PathType::intra_area(a, t); }
LsaHdrKey summary_key(const char* id) { return {LsaType::NetworkSummary, lsid(id), ME}; }
LsaHdrKey external_key(const char* id) { return {LsaType::AsExternal, lsid(id), ME}; }

// What every epoch must leave: counters equal to a whole-table recount
// and indexes equal to what the paths say.
CountByPathType recount(const Ipv4RouteDb& t) {
  CountByPathType c;
  for (const auto& [prefix, e] : t.db) {
    if (!e.intra_area.empty()) c.intra_area += 1;
    else if (e.inter_area) c.inter_area += 1;
    else if (e.extern_type_1) c.extern_type_1 += 1;
    else if (e.extern_type_2) c.extern_type_2 += 1;
    if (e.extern_type_1 && e.extern_type_1->track_lsa_originated) c.extern_originate += 1;
    if (e.extern_type_2 && e.extern_type_2->track_lsa_originated) c.extern_originate += 1;
  }
  return c;
}
void expect_area_index_consistent(const Ipv4RouteDb& t) {
  std::map<AreaId, std::set<base::Ipv4Net>> want, have;
  for (const auto& [prefix, e] : t.db)
    for (const auto& ip : e.intra_area) want[ip.area_id].insert(prefix);
  for (const auto& [a, prefixes] : t.area_index()) {
    EXPECT_FALSE(prefixes.empty()) << "an empty index set is left for " << base::to_debug(a);
    have[a].insert(prefixes.begin(), prefixes.end());
  }
  EXPECT_EQ(have, want);
}

struct EpochFixture : testutil::ErrorCheck, testutil::OspfFixture {
  Ipv4RouteDb& t;

  EpochFixture() : t(inst.solo.ipv4_routes) {
    for (AreaId a : {A1, A2}) inst.child.ospf_areas.push_back(OspfArea::make(a, clk.clock()));
  }
  std::shared_ptr<OspfArea> area_of(AreaId a) const { return inst.ospf_area_get_rc(a); }

  // One epoch; the signals sorted by prefix (the visiting order is the
  // table's business).
  std::vector<rib::SignalToRib> epoch() {
    auto out = t.update_epoch(inst);
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.prefix() < b.prefix(); });
    EXPECT_EQ(t.db_count, recount(t));
    expect_area_index_consistent(t);
    EXPECT_TRUE(t.dirty().empty());
    EXPECT_TRUE(t.spf_has_run.empty());
    return out;
  }
  // Past MinLSInterval, so that a changed LSA is re-originated at once.
  void later() { clk.advance(std::chrono::seconds(6)); }

  const Ipv4NetworkPath& best(const base::Ipv4Net& p) const {
    const Ipv4NetworkPath* b = t.get_route_exact(p);
    EXPECT_NE(b, nullptr) << "no best path for " << p.to_string();
    static const Ipv4NetworkPath none;
    return b ? *b : none;
  }

  // The areas holding a live (or a flushed) summary of ours with `key`.
  std::vector<AreaId> live(const LsaHdrKey& key, bool want_flushed = false) const {
    std::vector<AreaId> out;
    for (const auto& ar : inst.child.ospf_areas) {
      const auto* item = ar->solo.ls_db.item_get_raw(key);
      if (item != nullptr && (item->lsa->hdr.lsa_age_get() == MAX_AGE) == want_flushed) out.push_back(ar->area_id());
    }
    return out;
  }
  std::vector<AreaId> flushed(const LsaHdrKey& key) const { return live(key, true); }
  const Lsa& summary_in(AreaId a, const LsaHdrKey& key) const {
    return *area_of(a)->solo.ls_db.item_get_raw(key)->lsa;
  }
  std::uint32_t summary_metric(AreaId a, const LsaHdrKey& key) const {
    return summary_in(a, key).body.as_summary()->summary_lsa.metric.value();
  }
  const LsDbItem* external(const LsaHdrKey& key) const { return inst.solo.as_ls_db.item_get_raw(key); }
};
struct EpochTest : EpochFixture, ::testing::Test {};

// ---------------------------------------------------------------- the RIB decision

TEST(EpochRibDecision, SuppressedPathsAndUnchangedNextHopsSendNothing) {
  const Ipv4NetworkPath sup{true, Metric(10), {nh(1)}, std::nullopt};
  const Ipv4NetworkPath sup_other{true, Metric(10), {nh(2)}, std::nullopt};
  const Ipv4NetworkPath plain{false, Metric(10), {nh(1)}, std::nullopt};
  const Ipv4NetworkPath plain_dearer{false, Metric(20), {nh(1)}, std::nullopt};
  const Ipv4NetworkPath plain_other{false, Metric(10), {nh(1), nh(2)}, std::nullopt};
  const Ipv4NetworkPath plain_prefix{false, Metric(10), {}, std::nullopt};
  const std::optional<Ipv4NetworkPath> none;
  struct Case {
    const char* name;
    std::optional<Ipv4NetworkPath> latest;
    std::optional<Ipv4NetworkPath> current;
    bool suppress;
    bool send_del;
    const char* log;  // trace line, after "Epoch 10.1.0.0/24"; empty: none
  };
  const Case cases[] = {
      {"stays suppressed", sup, sup_other, true, false, ", Existing route remains Suppressed, RIB update suppress "},
      {"becomes suppressed", sup, plain, true, true,
       ", path change Not Suppressed -> Suppressed, RIB update delete existing "},
      {"no longer suppressed", plain, sup, false, false,
       ", path change Suppressed -> Not Suppressed, do not suppress RIB update"},
      {"same next hops, other metric", plain_dearer, plain, true, false,
       " RIB update suppress, identical nhs current "},
      {"more next hops", plain_other, plain, false, false, ""},
      {"next hops a prefix of the old ones", plain_prefix, plain, false, false, ""},
      {"new and suppressed", sup, none, true, false, ", RIB update suppress, New route is Suppressed "},
      {"new", plain, none, false, false, ""},
      {"gone, was suppressed", none, sup, true, false, ", RIB Del suppress, Old route was suppressed "},
      {"gone", none, plain, false, false, ""},
      {"never there", none, none, false, false, ", No new or old route, entry will be removed"},
  };
  const base::Ipv4Net p = net("10.1.0.0/24");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Capture cap;
    const auto d = Ipv4NetworkPath::suppress_rib_signal(c.current, c.latest, p);
    EXPECT_EQ(d, (Ipv4NetworkPath::RibDecision{c.suppress, c.send_del}));
    if (*c.log) {
      EXPECT_TRUE(cap.contains(std::string("Epoch 10.1.0.0/24") + c.log)) << cap.text();
    } else {
      EXPECT_EQ(cap.records().size(), 0u) << cap.text();
    }
  }
}

// ---------------------------------------------------------------- best path

TEST_F(EpochTest, NothingPendingDoesNothing) {
  EXPECT_TRUE(t.update_epoch(inst).empty());
  EXPECT_EQ(t.epoch.value(), 0u);
  t.summary_add(net("10.1.0.0/24"), PathType::inter_area(ABR1, A0), cmn(10, {nh(1)}));
  EXPECT_EQ(epoch(), std::vector{add(net("10.1.0.0/24"), {nh(1)})});
  EXPECT_EQ(t.epoch.value(), 1u);
  EXPECT_TRUE(log.contains("Epoch(0) Ending"));
  EXPECT_TRUE(log.contains("Epoch(1) Starting"));
  const auto counts = t.db_count;
  log.clear();
  EXPECT_TRUE(t.update_epoch(inst).empty());
  EXPECT_EQ(log.records().size(), 0u) << log.text();
  EXPECT_EQ(t.epoch.value(), 1u);
  EXPECT_EQ(t.db_count, counts);
}

// The first present kind wins whatever the metrics; within the kind, the
// lowest metric with the union of its paths' next hops.
TEST(EpochBestPath, StrictlyByKindThenEqualCostUnion) {
  const base::Ipv4Net p = net("10.1.0.0/24");
  struct Amend {
    PathType path_type;
    Ipv4PathCmn path;
  };
  struct Case {
    const char* name;
    std::vector<Amend> amends;
    std::uint32_t metric;
    std::vector<rib::Ipv4Nh> nhs;
  };
  const Case cases[] = {
      {"intra-area 100 beats inter-area 10",
       {{PathType::inter_area(ABR1, A0), cmn(10, {nh(1)})}, {intra(A0), cmn(100, {nh(2)})}},
       100,
       {nh(2)}},
      {"inter-area equal cost: union, the dearer path unused",
       {{PathType::inter_area(ABR1, A0), cmn(10, {nh(2, "10.9.0.2")})},
        {PathType::inter_area(ABR2, A0), cmn(10, {nh(1), nh(2, "10.9.0.2")})},
        {PathType::inter_area(ABR3, A0), cmn(20, {nh(3)})}},
       10,
       {nh(1), nh(2, "10.9.0.2")}},
      {"a cheaper inter-area path after dearer ones replaces them",
       {{PathType::inter_area(ABR1, A0), cmn(30, {nh(1)})},
        {PathType::inter_area(ABR2, A0), cmn(30, {nh(2)})},
        {PathType::inter_area(ABR3, A0), cmn(5, {nh(3)})}},
       5,
       {nh(3)}},
      {"inter-area 50 beats type 1 5",
       {{PathType::extern_type_1(ASBR1), cmn(5, {nh(1)})}, {PathType::inter_area(ABR1, A0), cmn(50, {nh(2)})}},
       50,
       {nh(2)}},
      {"type 1 beats type 2",
       {{PathType::extern_type_2(ASBR1), cmn(1, {nh(1)})}, {PathType::extern_type_1(ASBR2), cmn(40, {nh(2)})}},
       40,
       {nh(2)}},
      {"type 2 equal cost union",
       {{PathType::extern_type_2(ASBR2), cmn(7, {nh(2)})},
        {PathType::extern_type_2(ASBR1), cmn(7, {nh(1)})},
        {PathType::extern_type_2(rid("3.3.3.3")), cmn(8, {nh(3)})}},
       7,
       {nh(1), nh(2)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EpochFixture f;
    for (const auto& a : c.amends) f.t.item_amend(p, a.path_type, a.path);
    EXPECT_EQ(f.epoch(), std::vector{add(p, c.nhs)});
    EXPECT_EQ(f.best(p).metric, Metric(c.metric));
    EXPECT_EQ(f.best(p).ipv4_nhs, c.nhs);
    EXPECT_FALSE(f.best(p).rib_suppress);
  }
}

TEST_F(EpochTest, DiscardRouteReachesTheRibWithoutNextHopsAndIsNotSummarised) {
  const base::Ipv4Net range = net("10.8.0.0/16");
  t.summary_discard_add(ME, A1, range, Metric(12));
  EXPECT_EQ(epoch(), std::vector{add(range, {})});
  EXPECT_EQ(best(range), (Ipv4NetworkPath{false, Metric(12), {}, std::nullopt}));
  for (const auto& ar : inst.child.ospf_areas) EXPECT_EQ(ar->solo.ls_db.len(), 0u);
  EXPECT_TRUE(log.contains("Epoch Route Add or Update 10.8.0.0/16 InterAreaPaths {"));
}

// ---------------------------------------------------------------- removals

// A run of area 1 that does not re-add area 1's path removes it; a run of
// area 2 leaves it alone (and does not even look at it).
TEST_F(EpochTest, UnconfirmedIntraAreaPathGoesAfterItsOwnAreasRun) {
  const base::Ipv4Net p1 = net("10.1.0.0/24");
  const base::Ipv4Net p2 = net("10.2.0.0/24");
  const base::Ipv4Net p3 = net("10.3.0.0/24");
  t.spf_add(p1, intra(A1), cmn(10, {nh(1)}, A1));
  t.spf_add(p2, intra(A2), cmn(10, {nh(2)}, A2));
  t.spf_add(p3, intra(A1), cmn(10, {nh(3)}, A1));
  t.summary_add(p3, PathType::inter_area(ABR1, A0), cmn(40, {nh(4)}));
  EXPECT_EQ(epoch(), (std::vector{add(p1, {nh(1)}), add(p2, {nh(2)}), add(p3, {nh(3)})}));
  EXPECT_TRUE(t.db.at(p1).intra_area.front().implicit_del);

  // Area 2 runs and confirms its path: nothing changes, area 1's paths are
  // not evaluated.
  t.spf_add(p2, intra(A2), cmn(10, {nh(2)}, A2));
  t.mark_spf_as_run(A2);
  log.clear();
  EXPECT_EQ(epoch(), std::vector<rib::SignalToRib>{});
  EXPECT_FALSE(t.db.at(p1).intra_area.empty());
  EXPECT_FALSE(log.contains("Epoch Route Latest 10.1.0.0/24"));
  EXPECT_TRUE(log.contains("Epoch Route Latest 10.2.0.0/24"));

  // Area 1 runs and reaches neither of its prefixes: p1 goes, p3 falls back
  // to its inter-area path.
  t.mark_spf_as_run(A1);
  log.clear();
  EXPECT_EQ(epoch(), (std::vector{del(p1), add(p3, {nh(4)})}));
  EXPECT_EQ(t.get_route_entry(p1), nullptr);
  EXPECT_TRUE(t.db.at(p3).intra_area.empty());
  EXPECT_EQ(best(p3).metric, Metric(40));
  EXPECT_FALSE(t.db.at(p2).intra_area.empty());
  EXPECT_TRUE(log.contains("Epoch Intra-Area Route Delete 10.1.0.0/24 "));
  EXPECT_FALSE(log.contains("Epoch Route Latest 10.2.0.0/24"));
  EXPECT_EQ(t.area_index().count(A1), 0u);
  EXPECT_EQ(t.db_count, (CountByPathType{1, 1, 0, 0, 0}));
}

TEST_F(EpochTest, PathOfAnAreaTheInstanceLacksIsDropped) {
  expected_errors = {"Epoch Route 10.9.0.0/24, failed to find OSPF Area for IntraAreaPath {"};
  t.spf_add(net("10.9.0.0/24"), intra(AreaId::from_u32(9)), cmn(10, {nh(1)}));
  EXPECT_EQ(epoch(), std::vector{del(net("10.9.0.0/24"))});
  EXPECT_TRUE(t.db.empty());
}

TEST_F(EpochTest, WithdrawnSetsGoWhateverTheBestPath) {
  const base::Ipv4Net p = net("10.1.0.0/24");
  const base::Ipv4Net q = net("10.2.0.0/24");
  // Added and withdrawn before any epoch: one Del, and the entry is gone.
  t.summary_add(q, PathType::inter_area(ABR1, A0), cmn(10, {nh(1)}));
  t.summary_del(q, PathType::inter_area(ABR1, A0));
  // A set below the best path is withdrawn: it goes, the RIB hears nothing.
  t.spf_add(p, intra(A0), cmn(10, {nh(1)}));
  t.as_external_add(p, PathType::extern_type_1(ASBR1), cmn(5, {nh(2)}));
  EXPECT_EQ(epoch(), (std::vector{add(p, {nh(1)}), del(q)}));
  EXPECT_EQ(t.get_route_entry(q), nullptr);
  EXPECT_TRUE(t.snapshot().size() == 1u);
  t.as_external_del(p, PathType::extern_type_1(ASBR1));
  EXPECT_EQ(epoch(), std::vector<rib::SignalToRib>{});
  EXPECT_FALSE(t.db.at(p).extern_type_1);
  EXPECT_TRUE(log.contains("Epoch External Route Delete 10.1.0.0/24 []"));
  EXPECT_TRUE(t.asbr_index().empty());
}

// ---------------------------------------------------------------- suppressed routes

TEST_F(EpochTest, ConnectedNetworkNeverReachesTheRib) {
  const base::Ipv4Net p = net("10.1.0.0/24");
  // Every connected kind suppresses; transit and remote stub do not.
  for (const IntraAreaType connected : {iat::CONNECTED_NETWORK, iat::CONNECTED_ROUTER_VIA_P2P,
                                        iat::CONNECTED_ROUTER_VIA_NETWORK, iat::CONNECTED_STUB_NETWORK}) {
    SCOPED_TRACE(base::to_debug(connected));
    t.spf_add(p, intra(A0, connected | iat::TRANSIT_NETWORK), cmn(10, {nh(1)}));
    t.mark_spf_as_run(A0);
    epoch();
    EXPECT_TRUE(best(p).rib_suppress);
  }
  t.spf_add(net("10.2.0.0/24"), intra(A0, iat::CONNECTED_NETWORK), cmn(10, {nh(1)}));
  EXPECT_EQ(epoch(), std::vector<rib::SignalToRib>{}) << "first epoch of a connected network";

  // Becomes remote: the RIB gets it; connected again: the RIB loses it.
  t.spf_add(p, intra(A0, iat::TRANSIT_NETWORK), cmn(10, {nh(1)}));
  t.mark_spf_as_run(A0);
  t.spf_add(net("10.2.0.0/24"), intra(A0, iat::CONNECTED_NETWORK), cmn(10, {nh(1)}));
  EXPECT_EQ(epoch(), std::vector{add(p, {nh(1)})});
  t.spf_add(p, intra(A0, iat::CONNECTED_NETWORK), cmn(10, {nh(1)}));
  t.mark_spf_as_run(A0);
  t.spf_add(net("10.2.0.0/24"), intra(A0, iat::CONNECTED_NETWORK), cmn(10, {nh(1)}));
  EXPECT_EQ(epoch(), std::vector{del(p)});
  EXPECT_TRUE(log.contains("Sending explicit Del RIB signal"));
}

// Our own redistributed route: never back to the RIB, counted as ours, and
// advertised at our own metric while it is the best kind; a change is a
// new instance, its withdrawal a flush.
TEST_F(EpochTest, OwnRedistributedRouteIsAdvertisedNotInstalled) {
  const base::Ipv4Net p = net("10.5.0.0/24");
  const PathType own = PathType::extern_type_2(ME);
  t.as_external_add(p, PathType::extern_type_2(ASBR1), cmn(10, {nh(1)}));
  t.external_redist(own, Metric(20), rib::SignalFromRib::add_or_update(rib::Ipv4Route{p, {nh(5)}}));
  EXPECT_EQ(epoch(), std::vector<rib::SignalToRib>{});
  EXPECT_TRUE(best(p).rib_suppress);
  EXPECT_EQ(best(p).metric, Metric(10)) << "the set's lowest metric";
  EXPECT_EQ(t.db_count, (CountByPathType{0, 0, 0, 1, 1}));
  EXPECT_TRUE(t.db.at(p).extern_type_2->track_lsa_originated);

  const LsaHdrKey key = external_key("10.5.0.0");
  ASSERT_TRUE(best(p).lsa_originated);
  EXPECT_EQ(*best(p).lsa_originated, (NetworkRouteLsa{key, Metric(20), own, NO_NHS_AREA}));
  const LsDbItem* item = external(key);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->lsa->body.as_external()->external_lsa.metric, Metric(20)) << "our own path's metric";
  EXPECT_EQ(item->lsa->body.as_external()->external_lsa.metric_opts.bits(), 0x80) << "type 2";
  const auto seq = item->lsa->hdr.lsa_seq.value();

  // Our metric changes: a new instance under the same key, no flush.
  later();
  t.external_redist(own, Metric(25), rib::SignalFromRib::add_or_update(rib::Ipv4Route{p, {nh(5)}}));
  log.clear();
  EXPECT_EQ(epoch(), std::vector<rib::SignalToRib>{});
  item = external(key);
  EXPECT_EQ(item->lsa->hdr.lsa_seq.value(), seq + 1);
  EXPECT_NE(item->lsa->hdr.lsa_age_get(), MAX_AGE);
  EXPECT_EQ(item->lsa->body.as_external()->external_lsa.metric, Metric(25));
  EXPECT_FALSE(log.contains("Flush old lsa"));

  // Withdrawn: flushed, the other ASBR's route now goes to the RIB.
  later();
  t.external_redist(own, std::nullopt, rib::SignalFromRib::del(p));
  EXPECT_EQ(epoch(), std::vector{add(p, {nh(1)})});
  EXPECT_EQ(external(key)->lsa->hdr.lsa_age_get(), MAX_AGE);
  EXPECT_FALSE(best(p).lsa_originated);
  EXPECT_EQ(t.db_count, (CountByPathType{0, 0, 0, 1, 0}));
}

// Below an intra-area best path our external route is not advertised, but
// its set still counts as ours; when it becomes the best kind, the LSA is
// originated (type 1 this time).
TEST_F(EpochTest, OwnExternalRouteBelowTheBestKindIsCountedNotAdvertised) {
  const base::Ipv4Net p = net("10.6.0.0/24");
  t.spf_add(p, intra(A0), cmn(10, {nh(1)}));
  t.external_redist(PathType::extern_type_1(ME), Metric(3),
                    rib::SignalFromRib::add_or_update(rib::Ipv4Route{p, {nh(5)}}));
  EXPECT_EQ(epoch(), std::vector{add(p, {nh(1)})});
  EXPECT_EQ(t.db_count, (CountByPathType{1, 0, 0, 0, 1}));
  EXPECT_EQ(external(external_key("10.6.0.0")), nullptr);

  t.mark_spf_as_run(A0);  // the intra-area path is not confirmed
  EXPECT_EQ(epoch(), std::vector{del(p)}) << "the RIB loses the OSPF route: ours is the RIB's own";
  const LsDbItem* item = external(external_key("10.6.0.0"));
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->lsa->body.as_external()->external_lsa.metric, Metric(3));
  EXPECT_EQ(item->lsa->body.as_external()->external_lsa.metric_opts.bits(), 0x00) << "type 1";
  EXPECT_EQ(t.db_count, (CountByPathType{0, 0, 1, 0, 1}));
}

// ---------------------------------------------------------------- summaries

TEST_F(EpochTest, SummaryFollowsTheBestPathWithoutFlushWhereItStays) {
  const base::Ipv4Net p = net("10.1.0.0/24");
  const LsaHdrKey key = summary_key("10.1.0.0");
  t.spf_add(p, intra(A1), cmn(10, {nh(1)}, A1));
  EXPECT_EQ(epoch(), std::vector{add(p, {nh(1)})});
  ASSERT_TRUE(best(p).lsa_originated);
  EXPECT_EQ(*best(p).lsa_originated, (NetworkRouteLsa{key, Metric(10), intra(A1), A1}));
  EXPECT_EQ(live(key), (std::vector{A0, A2}));
  EXPECT_EQ(summary_metric(A0, key), 10u);
  const auto seq = summary_in(A2, key).hdr.lsa_seq.value();

  // Metric change, same next hops: new instances, no flush, no RIB signal.
  later();
  t.spf_add(p, intra(A1), cmn(12, {nh(1)}, A1));
  t.mark_spf_as_run(A1);
  log.clear();
  EXPECT_EQ(epoch(), std::vector<rib::SignalToRib>{});
  EXPECT_EQ(live(key), (std::vector{A0, A2}));
  EXPECT_EQ(flushed(key), std::vector<AreaId>{});
  EXPECT_EQ(log.count("Route flush "), 0u) << "the route must not leave any area in between";
  EXPECT_FALSE(log.contains("Flush old lsa"));
  EXPECT_EQ(summary_metric(A2, key), 12u);
  EXPECT_EQ(summary_in(A2, key).hdr.lsa_seq.value(), seq + 1);

  // The route moves to an inter-area path learned in the backbone: area 1
  // gets the summary, area 2 keeps it (a new instance), area 0 loses it.
  later();
  t.mark_spf_as_run(A1);
  t.summary_add(p, PathType::inter_area(ABR1, A0), cmn(30, {nh(2)}, A0));
  log.clear();
  EXPECT_EQ(epoch(), std::vector{add(p, {nh(2)})});
  EXPECT_EQ(log.count("Route flush "), 1u);
  EXPECT_TRUE(log.contains("Route flush AreaId(0.0.0.0) "));
  EXPECT_EQ(*best(p).lsa_originated, (NetworkRouteLsa{key, Metric(30), PathType::inter_area(ME, A0), A0}));
  EXPECT_EQ(live(key), (std::vector{A1, A2}));
  EXPECT_EQ(flushed(key), std::vector{A0});
  EXPECT_EQ(summary_in(A2, key).hdr.lsa_seq.value(), seq + 2);
  EXPECT_EQ(summary_metric(A2, key), 30u);

  // Gone altogether: flushed wherever it was.
  t.summary_del(p, PathType::inter_area(ABR1, A0));
  EXPECT_EQ(epoch(), std::vector{del(p)});
  EXPECT_EQ(live(key), std::vector<AreaId>{});
  EXPECT_EQ(flushed(key), (std::vector{A0, A1, A2}));
}

// An inter-area route that only stands behind an intra-area best path is
// not summarised, and one learned outside the backbone goes into no area.
TEST_F(EpochTest, InterAreaSummaryOnlyWhenItIsTheBestKind) {
  const base::Ipv4Net p = net("10.1.0.0/24");
  t.spf_add(p, intra(A2), cmn(10, {nh(1)}, A2));
  t.summary_add(p, PathType::inter_area(ABR1, A0), cmn(5, {nh(2)}, A0));
  epoch();
  EXPECT_EQ(best(p).lsa_originated->path_type, intra(A2));
  const base::Ipv4Net q = net("10.2.0.0/24");
  t.summary_add(q, PathType::inter_area(ABR1, A1), cmn(5, {nh(2)}, A1));
  epoch();
  ASSERT_TRUE(best(q).lsa_originated) << "the record names it; the areas decide that it goes nowhere";
  EXPECT_EQ(live(summary_key("10.2.0.0")), std::vector<AreaId>{});
}

// 10.0.0.0/8 and 10.0.0.0/16 of ours: different Link State IDs, each
// LSA with its own mask, and the flush of one leaves the other.
TEST_F(EpochTest, PrefixesSharingAnAddressGetTheirOwnSummaryKeys) {
  const base::Ipv4Net wide = net("10.0.0.0/8");
  const base::Ipv4Net narrow = net("10.0.0.0/16");
  t.spf_add(wide, intra(A1), cmn(10, {nh(1)}, A1));
  t.spf_add(narrow, intra(A1), cmn(11, {nh(1)}, A1));
  epoch();
  const LsaHdrKey wide_key = best(wide).lsa_originated->lsa_key;
  const LsaHdrKey narrow_key = best(narrow).lsa_originated->lsa_key;
  EXPECT_NE(wide_key, narrow_key);
  for (const auto& [prefix, key] : {std::pair{wide, wide_key}, std::pair{narrow, narrow_key}}) {
    SCOPED_TRACE(prefix.to_string());
    EXPECT_EQ(live(key), (std::vector{A0, A2}));
    EXPECT_EQ(summary_in(A0, key).body.as_summary()->summary_lsa.net_mask, prefix.mask());
  }

  t.spf_add(wide, intra(A1), cmn(10, {nh(1)}, A1));
  t.mark_spf_as_run(A1);
  EXPECT_EQ(epoch(), std::vector{del(narrow)});
  EXPECT_EQ(live(narrow_key), std::vector<AreaId>{});
  EXPECT_EQ(live(wide_key), (std::vector{A0, A2}));
}

// Area 1's range 10.1.0.0/16: its networks are not summarised one by one;
// the first raises the discard-route work and originates the range's
// summary at the range metric, the last one's departure flushes it.
TEST_F(EpochTest, NetworksInsideARangeAreSummarisedByTheRange) {
  auto a1 = area_of(A1);
  ASSERT_TRUE(a1->rw.summary_range_add(A1, net("10.1.0.0/16"), Metric(50)));
  const LsaHdrKey range_key = summary_key("10.1.0.0");
  const base::Ipv4Net n1 = net("10.1.1.0/24");
  const base::Ipv4Net n2 = net("10.1.2.0/24");
  auto range = [&]() -> const SummaryRange& { return a1->rw.summary_ranges.at(0); };

  t.spf_add(n1, intra(A1), cmn(10, {nh(1)}, A1));
  EXPECT_EQ(epoch(), std::vector{add(n1, {nh(1)})});
  EXPECT_FALSE(best(n1).lsa_originated);
  EXPECT_EQ(live(summary_key("10.1.1.0")), std::vector<AreaId>{});
  EXPECT_EQ(live(range_key), (std::vector{A0, A2}));
  EXPECT_EQ(summary_metric(A0, range_key), 50u);
  EXPECT_EQ(summary_in(A0, range_key).body.as_summary()->summary_lsa.net_mask, testutil::ip("255.255.0.0"));
  EXPECT_TRUE(a1->rw.event_flags.contains(AREA_EVENT_DISCARD_ROUTE));
  EXPECT_EQ(range().flags, RANGE_DISCARD_ROUTE_ADD);
  EXPECT_TRUE(log.contains("Area Summary Range Add "));

  // A second network changes nothing of the range's.
  a1->rw.event_flags = AreaEventFlags{};
  a1->rw.summary_ranges.at(0).flags = RANGE_FLAGS_EMPTY;
  const auto seq = summary_in(A0, range_key).hdr.lsa_seq.value();
  t.spf_add(n2, intra(A1), cmn(20, {nh(2)}, A1));
  epoch();
  EXPECT_FALSE(best(n2).lsa_originated);
  EXPECT_EQ(summary_in(A0, range_key).hdr.lsa_seq.value(), seq);
  EXPECT_TRUE(a1->rw.event_flags.is_empty());
  EXPECT_EQ(range().active_subnets.size(), 2u);

  // n1 goes: the range stays. n2 goes: the range's summary is flushed.
  t.spf_add(n2, intra(A1), cmn(20, {nh(2)}, A1));
  t.mark_spf_as_run(A1);
  EXPECT_EQ(epoch(), std::vector{del(n1)});
  EXPECT_TRUE(a1->rw.event_flags.is_empty());
  EXPECT_EQ(live(range_key), (std::vector{A0, A2}));
  t.mark_spf_as_run(A1);
  EXPECT_EQ(epoch(), std::vector{del(n2)});
  EXPECT_EQ(range().flags, RANGE_DISCARD_ROUTE_DEL);
  EXPECT_TRUE(a1->rw.event_flags.contains(AREA_EVENT_DISCARD_ROUTE));
  EXPECT_EQ(live(range_key), std::vector<AreaId>{});
  EXPECT_EQ(flushed(range_key), (std::vector{A0, A2}));
}

// ---------------------------------------------------------------- one prefix, several areas

// 10.1.1.0/24 is intra-area in area 1 (cost 20, next hop 1) and area 2
// (cost 10, next hop 2). Each area keeps its own path; the epoch takes the
// cheapest, on equal cost the higher area, whichever area ran SPF last.
TEST(EpochSeveralAreas, CheapestIntraAreaPathWhicheverAreaRanLast) {
  const base::Ipv4Net p = net("10.1.1.0/24");
  struct Row {
    const char* name;
    AreaId rerun;
    std::uint32_t rerun_metric;  // 0: the run no longer reaches the prefix
    std::uint32_t want_metric;
    std::vector<rib::Ipv4Nh> want_nhs;
    AreaId want_area;
  };
  const Row rows[] = {
      {"area 1 runs again at 20: area 2's 10 stays", A1, 20, 10, {nh(2)}, A2},
      {"area 1 runs again at 15: area 2's 10 stays", A1, 15, 10, {nh(2)}, A2},
      {"area 1 runs again at 5: area 1 wins", A1, 5, 5, {nh(1)}, A1},
      {"area 1 runs again at 10: the tie goes to the higher area", A1, 10, 10, {nh(2)}, A2},
      {"area 1 runs without it: area 2 stays", A1, 0, 10, {nh(2)}, A2},
      {"area 2 runs again at 30: area 1's 20", A2, 30, 20, {nh(1)}, A1},
      {"area 2 runs without it: area 1's 20", A2, 0, 20, {nh(1)}, A1},
      {"area 2 runs again at 10: nothing moves", A2, 10, 10, {nh(2)}, A2},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EpochFixture f;
    f.t.spf_add(p, intra(A1), cmn(20, {nh(1)}, A1));
    f.t.mark_spf_as_run(A1);
    f.t.spf_add(p, intra(A2), cmn(10, {nh(2)}, A2));
    f.t.mark_spf_as_run(A2);
    EXPECT_EQ(f.epoch(), std::vector{add(p, {nh(2)})});
    if (r.rerun_metric != 0) f.t.spf_add(p, intra(r.rerun), cmn(r.rerun_metric, {nh(r.rerun == A1 ? 1u : 2u)}, r.rerun));
    f.t.mark_spf_as_run(r.rerun);
    f.epoch();
    EXPECT_EQ(f.best(p).metric, Metric(r.want_metric));
    EXPECT_EQ(f.best(p).ipv4_nhs, r.want_nhs);
    EXPECT_EQ(f.t.db.at(p).intra_area_chosen(), r.want_area);
    EXPECT_EQ(f.t.db.at(p).intra_area.size(), r.rerun_metric == 0 ? 1u : 2u);
    // Our summary of the prefix comes from the chosen area: never into it.
    ASSERT_TRUE(f.best(p).lsa_originated);
    EXPECT_EQ(f.best(p).lsa_originated->path_type, intra(r.want_area));
  }
}

// A component of area 1's range 10.1.0.0/16 that is cheaper through area
// 2 counts for area 2 only: area 1's range goes inactive (its summary and
// discard route go) and comes back when the prefix returns to area 1.
TEST_F(EpochTest, RangeComponentFollowsTheChosenArea) {
  auto a1 = area_of(A1);
  ASSERT_TRUE(a1->rw.summary_range_add(A1, net("10.1.0.0/16"), Metric(50)));
  const LsaHdrKey range_key = summary_key("10.1.0.0");
  const base::Ipv4Net n = net("10.1.1.0/24");
  auto active = [&] { return a1->rw.summary_ranges.at(0).active_subnets.contains(n); };

  t.spf_add(n, intra(A1), cmn(20, {nh(1)}, A1));
  t.mark_spf_as_run(A1);
  epoch();
  EXPECT_TRUE(active());
  EXPECT_EQ(live(range_key), (std::vector{A0, A2}));
  a1->rw.update_discard_routes(inst.rw.my_router, t);
  epoch();
  ASSERT_NE(t.get_route_entry(net("10.1.0.0/16")), nullptr);

  // Area 2 reaches it cheaper: it leaves area 1's range, which goes.
  t.spf_add(n, intra(A2), cmn(10, {nh(2)}, A2));
  t.mark_spf_as_run(A2);
  epoch();
  EXPECT_EQ(t.db.at(n).intra_area_chosen(), A2);
  EXPECT_FALSE(active());
  EXPECT_TRUE(a1->rw.summary_ranges.at(0).active_subnets.empty());
  EXPECT_EQ(live(range_key), std::vector<AreaId>{});
  EXPECT_EQ(flushed(range_key), (std::vector{A0, A2}));
  a1->rw.update_discard_routes(inst.rw.my_router, t);
  epoch();
  EXPECT_EQ(t.get_route_entry(net("10.1.0.0/16")), nullptr);
  // Area 2 has no range: the prefix itself is summarised, out of area 2.
  ASSERT_TRUE(best(n).lsa_originated);
  EXPECT_EQ(live(summary_key("10.1.1.0")), (std::vector{A0, A1}));

  // Area 2 loses it: back to area 1 and its range.
  t.mark_spf_as_run(A2);
  epoch();
  EXPECT_EQ(t.db.at(n).intra_area_chosen(), A1);
  EXPECT_TRUE(active());
  EXPECT_EQ(live(range_key), (std::vector{A0, A2}));
}

// Another border router's summary of exactly our active range is ignored
// (RFC 2328 16.2 step 3): the discard route stays the route, and the
// summary is never passed back into the range's own area. Once our range
// is inactive, the other router's summary is an ordinary path again.
TEST_F(EpochTest, SummaryEqualToAnActiveRangeOfOursIsIgnored) {
  const base::Ipv4Net range = net("10.8.0.0/16");
  const LsaHdrKey key = summary_key("10.8.0.0");
  t.summary_discard_add(ME, A1, range, Metric(50));
  t.summary_add(range, PathType::inter_area(ABR1, A0), cmn(5, {nh(1)}));
  EXPECT_EQ(epoch(), std::vector{add(range, {})});
  EXPECT_EQ(best(range), (Ipv4NetworkPath{false, Metric(50), {}, std::nullopt}));
  EXPECT_EQ(live(key), std::vector<AreaId>{});

  // A later instance of the other router's summary changes nothing.
  t.summary_add(range, PathType::inter_area(ABR1, A0), cmn(3, {nh(1)}));
  EXPECT_EQ(epoch(), std::vector<rib::SignalToRib>{});
  EXPECT_EQ(live(key), std::vector<AreaId>{});

  t.summary_discard_del(ME, A1, range);
  EXPECT_EQ(epoch(), std::vector{add(range, {nh(1)})});
  EXPECT_EQ(best(range).metric, Metric(3));
  EXPECT_EQ(live(key), (std::vector{A1, A2}));
}

// ---------------------------------------------------------------- what is evaluated

// An entry neither amended nor of an area that ran SPF is not looked at:
// a stale best path stays as it was until the entry is amended.
TEST_F(EpochTest, OnlyAmendedPrefixesAndThoseOfRunAreasAreEvaluated) {
  const base::Ipv4Net p1 = net("10.1.0.0/24");
  const base::Ipv4Net p2 = net("10.2.0.0/24");
  const base::Ipv4Net p3 = net("10.3.0.0/24");
  t.spf_add(p1, intra(A1), cmn(10, {nh(1)}, A1));
  t.summary_add(p2, PathType::inter_area(ABR1, A0), cmn(10, {nh(2)}));
  t.spf_add(p3, intra(A2), cmn(10, {nh(3)}, A2));
  epoch();
  t.db.at(p2).current_best_path->metric = Metric(999);
  t.db.at(p3).current_best_path->metric = Metric(999);

  t.spf_add(p1, intra(A1), cmn(10, {nh(4)}, A1));
  t.mark_spf_as_run(A0);  // no intra-area path of area 0
  log.clear();
  EXPECT_EQ(epoch(), std::vector{add(p1, {nh(4)})});
  EXPECT_EQ(best(p2).metric, Metric(999));
  EXPECT_EQ(best(p3).metric, Metric(999));
  EXPECT_EQ(log.count("derived new best path"), 1u);

  // Area 2's run re-evaluates p3 (and removes it, unconfirmed); an
  // amendment of p2 re-evaluates p2.
  t.mark_spf_as_run(A2);
  t.summary_add(p2, PathType::inter_area(ABR1, A0), cmn(10, {nh(2)}));
  EXPECT_EQ(epoch(), std::vector{del(p3)});
  EXPECT_EQ(best(p2).metric, Metric(10));
}

// Host bits never reach a key: amendments of 10.1.0.5/24 and 10.1.0.0/24
// are one entry.
TEST_F(EpochTest, RouteKeysAreNetworks) {
  t.spf_add(net("10.1.0.5/24"), intra(A0), cmn(10, {nh(1)}));
  t.summary_add(net("10.1.0.0/24"), PathType::inter_area(ABR1, A0), cmn(5, {nh(2)}));
  ASSERT_EQ(t.db.size(), 1u);
  EXPECT_EQ(t.db.begin()->first, net("10.1.0.0/24"));
  EXPECT_EQ(epoch(), std::vector{add(net("10.1.0.0/24"), {nh(1)})});
}

// ---------------------------------------------------------------- counters

// Any mix of amendments of every kind (ours included), SPF runs, router
// deletions and epochs keeps the counters equal to a whole-table recount,
// although each epoch touches only the entries it evaluates.
TEST(EpochCounters, MatchARecountAfterAnySequence) {
  testutil::OspfFixture f;
  Capture quiet("off");  // deletions of missing paths log errors by design
  for (AreaId a : {A1, A2}) f.inst.child.ospf_areas.push_back(OspfArea::make(a, f.clk.clock()));
  Ipv4RouteDb& t = f.inst.solo.ipv4_routes;
  const std::vector<RouterId> routers{ME, ABR1, ASBR1, ASBR2};
  const std::vector<AreaId> areas{A0, A1, A2};
  std::uint32_t seed = 777;
  auto rnd = [&](std::uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % n;
  };
  std::uint64_t signals = 0;
  for (int step = 0; step < 2000; ++step) {
    const base::Ipv4Net prefix = *base::Ipv4Net::make(base::Ipv4Addr(0x0A000000u + (rnd(16) << 8)), 24);
    const RouterId r = routers[rnd(routers.size())];
    const AreaId a = areas[rnd(areas.size())];
    PathType pt;
    switch (rnd(4)) {
      case 0: pt = intra(a, rnd(2) ? iat::CONNECTED_NETWORK : iat::TRANSIT_NETWORK); break;
      case 1: pt = PathType::inter_area(r, a); break;
      case 2: pt = PathType::extern_type_1(r); break;
      default: pt = PathType::extern_type_2(r); break;
    }
    switch (rnd(10)) {
      case 0: case 1: case 2: case 3: t.item_amend(prefix, pt, cmn(rnd(50) + 1, {nh(rnd(4) + 1)}, a)); break;
      case 4: t.item_amend(prefix, pt, std::nullopt); break;
      case 5: t.mark_spf_as_run(a); break;
      case 6: if (rnd(2)) t.abr_del({r}); else t.asbr_del({r}); break;
      default: {
        t.asbr_del_slice(rnd(4));
        signals += t.update_epoch(f.inst).size();
        EXPECT_EQ(t.db_count, recount(t));
        expect_area_index_consistent(t);
        break;
      }
    }
    if (::testing::Test::HasFailure()) FAIL() << "at step " << step;
  }
  EXPECT_GT(signals, 0u);
}

// ---------------------------------------------------------------- the order on the wire

// The epoch chooses for every prefix first and moves our LSAs after: they
// reach the flood queue in the order the prefixes were amended (the
// range's summary where its first network stands, a flush in its
// prefix's place), and two prefixes sharing an address that appear in one
// epoch still get their own Link State IDs.
TEST(EpochOrigination, OwnLsasAreQueuedInTheOrderThePrefixesWereEvaluated) {
  floodtest::Fixture f(floodtest::Net{.with_area1 = true});
  Ipv4RouteDb& t = f.inst.solo.ipv4_routes;
  ASSERT_TRUE(f.area1->rw.summary_range_add(A1, net("10.7.0.0/16"), Metric(50)));
  auto queued = [&] {
    std::vector<LsaHdrKey> keys;
    for (const auto& l : f.lan->rw.floodq_tx_lsas) keys.push_back(l->hdr.key());
    f.lan->rw.floodq_tx_lsas.clear();
    return keys;
  };
  (void)queued();

  const base::Ipv4Net ext = net("172.16.0.0/16");
  t.spf_add(net("10.9.0.0/24"), intra(A1), cmn(10, {nh(floodtest::LAN1)}, A1));
  t.spf_add(net("10.7.1.0/24"), intra(A1), cmn(10, {nh(floodtest::LAN1)}, A1));
  t.spf_add(net("10.3.0.0/16"), intra(A1), cmn(10, {nh(floodtest::LAN1)}, A1));
  t.as_external_add(ext, PathType::extern_type_2(ME), cmn(20, {nh(floodtest::LAN1)}, NO_NHS_AREA));
  t.spf_add(net("10.3.0.0/24"), intra(A1), cmn(10, {nh(floodtest::LAN1)}, A1));
  (void)t.update_epoch(f.inst);
  EXPECT_EQ(queued(), (std::vector{summary_key("10.9.0.0"), summary_key("10.7.0.0"), summary_key("10.3.0.0"),
                                   external_key("172.16.0.0"), summary_key("10.3.0.255")}));
  EXPECT_EQ(t.get_route_exact(net("10.3.0.0/24"))->lsa_originated->lsa_key, summary_key("10.3.0.255"));

  // Past MinLSInterval: a new prefix, then our external route's flush.
  f.clk.advance(std::chrono::seconds(6));
  t.spf_add(net("10.4.0.0/24"), intra(A1), cmn(10, {nh(floodtest::LAN1)}, A1));
  t.as_external_del(ext, PathType::extern_type_2(ME));
  (void)t.update_epoch(f.inst);
  const auto keys = queued();
  EXPECT_EQ(keys, (std::vector{summary_key("10.4.0.0"), external_key("172.16.0.0")}));
  ASSERT_NE(f.inst.solo.as_ls_db.item_get_raw(external_key("172.16.0.0")), nullptr);
  EXPECT_EQ(f.inst.solo.as_ls_db.item_get_raw(external_key("172.16.0.0"))->lsa->hdr.lsa_age_get(), MAX_AGE);
}

}  // namespace
}  // namespace quarnrtd::ospf::route::network
