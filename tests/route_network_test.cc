// The network route table on its own (no instance, no epoch): how each
// kind of amendment changes the stored paths (ECMP merge, replace, ignore,
// the SPF confirmation after an epoch, discard routes, external order),
// the deletions and their error lines, redistribution, keys without host
// bits, the dirty list, the ABR/ASBR/area reverse indexes (abr_del and
// asbr_del touch only what they name, and the indexes match the paths
// after any sequence of changes), and the lookups. The epoch itself is
// route_epoch_test's.
#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "base/src/debug.h"
#include "base/src/log.h"
#include "src/ospf/route/network.h"

namespace quarnrtd::ospf::route::network {
namespace {

using base::log::Capture;
using base::log::Level;
using packet::ospf::IntfId;
namespace iat = route::intra_area_type;

base::Ipv4Net net(const char* s) { return *base::Ipv4Net::parse(s); }
base::Ipv4Addr ip(const char* s) { return *base::Ipv4Addr::parse(s); }
RouterId rid(const char* s) { return RouterId(ip(s)); }
AreaId area(std::uint32_t n) { return AreaId::from_u32(n); }
rib::Ipv4Nh nh(std::uint32_t intf, const char* gw = nullptr) {
  return rib::Ipv4Nh{IntfId(intf), gw ? std::optional<base::Ipv4Addr>(ip(gw)) : std::nullopt};
}
// The next hops stay in the order the test writes them, since sorting is left to the table. That
// matters when a log line is expected to show the amendment as it was passed in.
Ipv4PathCmn cmn(std::uint32_t metric, std::vector<rib::Ipv4Nh> nhs, AreaId nhs_area = area(0)) {
  return Ipv4PathCmn{Metric(metric), rib::Ipv4Nhs(std::move(nhs)), nhs_area};
}
// Tells whether an amendment has asked for an epoch since the status was last reset. A new table
// starts with an empty status, so it begins as not pending.
bool pending(const Ipv4RouteDb& t) { return t.status.contains(ipv4_route_db_status::EPOCH_PENDING); }

// What an epoch would leave behind, as far as this table's bookkeeping
// goes: the epoch moves on, the dirty list is taken, nothing is pending.
void fake_epoch(Ipv4RouteDb& t) {
  // Nothing is computed here: no best path is chosen, no emptied set is removed and no
  // implicit_del is set. A test that needs one of those does it by hand. Moving the epoch on makes
  // the old stamps differ from t.epoch, so an entry stamped with the current epoch was amended
  // after this call.
  t.take_dirty();
  t.status = ipv4_route_db_status::EMPTY;
  t.spf_has_run.clear();
  t.epoch.next_epoch();
}

// The indexes rebuilt from the paths, for comparison with the kept ones.
using PlainIndex = std::map<RouterId, std::set<base::Ipv4Net>>;
// Copies a kept index into ordered containers so that it can be compared and printed. An id whose
// set is empty still gets a key in the copy, so a leftover shows up both here and as a mismatch
// with the rebuilt index, which has no such key.
PlainIndex plain(const Ipv4RouteDb::RouterIndex& idx) {
  PlainIndex out;
  for (const auto& [id, prefixes] : idx) {
    EXPECT_FALSE(prefixes.empty()) << "an empty index set is left for " << base::to_debug(id);
    out[id].insert(prefixes.begin(), prefixes.end());
  }
  return out;
}
// Walks the stored paths to work out what the three indexes should hold, then compares whole maps.
// Equality catches both directions: a link left behind after its path went, and a path that was
// stored without its link.
void expect_indexes_consistent(const Ipv4RouteDb& t) {
  PlainIndex abr, asbr;
  std::map<AreaId, std::set<base::Ipv4Net>> by_area, area_index;
  for (const auto& [a, prefixes] : t.area_index()) {
    EXPECT_FALSE(prefixes.empty()) << "an empty index set is left for " << base::to_debug(a);
    area_index[a].insert(prefixes.begin(), prefixes.end());
  }
  for (const auto& [prefix, e] : t.db) {
    // An entry can hold intra-area paths of several areas, so one prefix may be expected under
    // more than one area.
    for (const auto& ip : e.intra_area) by_area[ip.area_id].insert(prefix);
    if (e.inter_area)
      for (const auto& p : e.inter_area->paths) abr[p.abr_router_id].insert(prefix);
    // Both external types feed the same map. A router with a type 1 and a type 2 path to one
    // prefix is therefore expected as a single link, which has to last until the second of those
    // paths is gone.
    for (const auto* set : {&e.extern_type_1, &e.extern_type_2})
      if (*set)
        for (const auto& p : (*set)->paths) asbr[p.asbr_router_id].insert(prefix);
  }
  EXPECT_EQ(plain(t.abr_index()), abr);
  EXPECT_EQ(plain(t.asbr_index()), asbr);
  EXPECT_EQ(area_index, by_area);
}

const base::Ipv4Net P = net("10.1.0.0/24");
// The order R1 < R2 < R3 matters, because external paths are expected sorted by router id. ME
// stands apart from them and serves as the router id in the discard route and redistribution
// tests.
const RouterId R1 = rid("10.0.0.1");
const RouterId R2 = rid("10.0.0.2");
const RouterId R3 = rid("10.0.0.3");
const RouterId ME = rid("192.0.2.1");

TEST(RouteNetwork, NewTableIsEmpty) {
  const Ipv4RouteDb t = Ipv4RouteDb::make();
  EXPECT_TRUE(t.status.is_empty());
  EXPECT_TRUE(t.spf_has_run.empty());
  EXPECT_TRUE(t.db.empty());
  EXPECT_EQ(t.db_count, CountByPathType{});
  EXPECT_EQ(t.epoch.value(), 0u);
  EXPECT_TRUE(t.dirty().empty());
  EXPECT_TRUE(t.abr_index().empty());
  EXPECT_TRUE(t.asbr_index().empty());
  EXPECT_TRUE(t.area_index().empty());
  EXPECT_TRUE(t.snapshot().empty());
  // Looking up a prefix in an empty table gives a null pointer, and callers have to test for it.
  EXPECT_EQ(t.get_route_exact(P), nullptr);
  EXPECT_EQ(t.get_route_entry(P), nullptr);
}

TEST(RouteNetwork, FirstIntraAreaPathSortsNextHopsAndLogsTheEntry) {
  Capture cap;
  Ipv4RouteDb t = Ipv4RouteDb::make();
  const PathType pt = PathType::intra_area(area(1), iat::CONNECTED_NETWORK);
  // The next hops go in as interface 2, interface 1 with a gateway, then interface 1 without one.
  // They must come out ordered by interface first and by address second, with the missing address
  // first.
  t.spf_add(P, pt, cmn(10, {nh(2, "10.0.0.9"), nh(1, "10.0.0.5"), nh(1)}, area(1)));

  const Ipv4PathEntry* e = t.get_route_entry(P);
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(e->intra_area.size(), 1u);
  EXPECT_EQ(e->intra_area.front().cmn.ipv4_nhs, (std::vector{nh(1), nh(1, "10.0.0.5"), nh(2, "10.0.0.9")}));
  // Storing a path does not choose it: current_best_path stays unset until an epoch runs, so the
  // new entry holds just the intra-area path.
  EXPECT_FALSE(e->inter_area || e->extern_type_1 || e->extern_type_2 || e->current_best_path);
  EXPECT_TRUE(pending(t));
  EXPECT_EQ(t.dirty(), std::vector{P});

  // The text of the whole entry is spelled out once and then reused, for the entry itself and as
  // the tail of two log lines. A change to any field's debug form shows up in all three checks.
  const std::string entry_text =
      "Ipv4PathEntry { epoch: Epoch(0), intra_area: [IntraAreaPath { area_id: AreaId(0.0.0.1), route_type: "
      "CONNECTED_NETWORK, implicit_del: false, cmn: Ipv4PathCmn { metric: Metric(10), ipv4_nhs: [Ipv4Nh { intf_id: "
      "IntfId(1), ipv4_addr: None }, Ipv4Nh { intf_id: IntfId(1), ipv4_addr: Some(10.0.0.5) }, Ipv4Nh { intf_id: "
      "IntfId(2), ipv4_addr: Some(10.0.0.9) }], ipv4_nhs_area_id: AreaId(0.0.0.1) } }], intra_area_chosen: None, "
      "inter_area: None, "
      "extern_type_1: None, extern_type_2: None, current_best_path: None }";
  EXPECT_EQ(base::to_debug(*e), entry_text);
  EXPECT_TRUE(cap.contains("Route New 10.1.0.0/24 IntraArea(AreaId(0.0.0.1), CONNECTED_NETWORK) -> IntraAreaPath {"));
  EXPECT_TRUE(
      cap.contains("IntraArea(AreaId(0.0.0.1), CONNECTED_NETWORK) New path entry 10.1.0.0/24 -> " + entry_text));
  EXPECT_TRUE(cap.contains("Route Entry Vacant: Route insert 10.1.0.0/24 -> " + entry_text));
}

// A second SPF amendment of a prefix that already has an intra-area path.
struct IntraCase {
  const char* name;
  bool after_epoch;  // the stored path has been used (implicit_del set)
  std::uint32_t metric;
  IntraAreaType type;
  std::vector<rib::Ipv4Nh> nhs;
  AreaId area;  // also the new next-hop area
  // Expected stored path.
  AreaId want_area;
  IntraAreaType want_type;
  std::uint32_t want_metric;
  // Written in stored order, sorted and without duplicates, because the comparison is made against
  // the path in the table.
  std::vector<rib::Ipv4Nh> want_nhs;
  AreaId want_nhs_area;
  // A fragment the log must contain. Where it prints the amendment's next hops they are in the
  // order given, for example nh(6) before nh(4), while the stored path has them sorted.
  std::string log;
};

TEST(RouteNetwork, IntraAreaAmendments) {
  // Stored first: metric 10, CONNECTED_NETWORK, area 1, two next hops.
  const std::vector<rib::Ipv4Nh> first_nhs{nh(2, "10.0.0.9"), nh(1, "10.0.0.5")};
  // The stored path prints its next hops sorted, so this text has interface 1 first although
  // first_nhs lists interface 2 first.
  const std::string first_dbg = base::to_debug(std::vector{nh(1, "10.0.0.5"), nh(2, "10.0.0.9")});
  const std::vector<IntraCase> cases{
      {"equal cost merges types and next hops without duplicates", false, 10, iat::TRANSIT_NETWORK,
       {nh(1, "10.0.0.5"), nh(1), nh(3, "10.0.0.1")}, area(1),
       area(1), iat::CONNECTED_NETWORK | iat::TRANSIT_NETWORK, 10,
       {nh(1), nh(1, "10.0.0.5"), nh(2, "10.0.0.9"), nh(3, "10.0.0.1")}, area(1),
       "Route Amend (ECMP) 10.1.0.0/24: current CONNECTED_NETWORK " + first_dbg + " merge TRANSIT_NETWORK " +
           base::to_debug(std::vector{nh(1, "10.0.0.5"), nh(1), nh(3, "10.0.0.1")})},
      {"higher cost is ignored", false, 20, iat::TRANSIT_NETWORK, {nh(4)}, area(1),
       area(1), iat::CONNECTED_NETWORK, 10, {nh(1, "10.0.0.5"), nh(2, "10.0.0.9")}, area(1),
       "Route Amend (Ignore): 10.1.0.0/24 metric increased from Metric(10) -> Metric(20): nhs " +
           base::to_debug(std::vector{nh(4)})},
      {"lower cost replaces type, metric and next hops", false, 5, iat::REMOTE_STUB_NETWORK,
       {nh(7, "10.0.0.7"), nh(4)}, area(1),
       area(1), iat::REMOTE_STUB_NETWORK, 5, {nh(4), nh(7, "10.0.0.7")}, area(1),
       "Route Amend (Replace) 10.1.0.0/24: existing metric Metric(10) > new metric Metric(5), remove " + first_dbg +
           " replace with " + base::to_debug(std::vector{nh(7, "10.0.0.7"), nh(4)})},
      {"after an epoch a higher cost is taken whole", true, 20, iat::TRANSIT_NETWORK, {nh(6), nh(4)}, area(1),
       area(1), iat::TRANSIT_NETWORK, 20, {nh(4), nh(6)}, area(1),
       "Route Amend (Vacant) 10.1.0.0/24: TRANSIT_NETWORK " + base::to_debug(std::vector{nh(6), nh(4)})},
      {"after an epoch equal cost replaces instead of merging", true, 10, iat::TRANSIT_NETWORK, {nh(6)}, area(1),
       area(1), iat::TRANSIT_NETWORK, 10, {nh(6)}, area(1), "Route Amend (Vacant) 10.1.0.0/24: TRANSIT_NETWORK"},
      {"another area's path is its own, cheaper or not", false, 5, iat::TRANSIT_NETWORK, {nh(4)}, area(2),
       area(2), iat::TRANSIT_NETWORK, 5, {nh(4)}, area(2),
       "Route New 10.1.0.0/24 IntraArea(AreaId(0.0.0.2), TRANSIT_NETWORK) -> IntraAreaPath {"},
      {"another area's path after an epoch", true, 20, iat::TRANSIT_NETWORK, {nh(4)}, area(2),
       area(2), iat::TRANSIT_NETWORK, 20, {nh(4)}, area(2),
       "Route New 10.1.0.0/24 IntraArea(AreaId(0.0.0.2), TRANSIT_NETWORK) -> IntraAreaPath {"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ipv4RouteDb t = Ipv4RouteDb::make();
    t.spf_add(P, PathType::intra_area(area(1), iat::CONNECTED_NETWORK), cmn(10, first_nhs, area(1)));
    if (c.after_epoch) {
      // implicit_del marks a path left over from before the epoch that SPF has not confirmed
      // again. The next amendment for its area then overwrites it without comparing costs, so 20
      // replaces 10 and an equal 10 does not merge. The flag is set by hand because fake_epoch
      // does not do it.
      t.db.at(P).intra_area.front().implicit_del = true;
      fake_epoch(t);
    }
    // The capture starts after the first path is stored, so that the log line looked for can come
    // only from the second amendment.
    Capture cap;
    t.spf_add(P, PathType::intra_area(c.area, c.type), cmn(c.metric, c.nhs, c.area));
    const auto& e = t.db.at(P);
    // implicit_del is expected false in every case: either the first path never had it, or the
    // amendment cleared it by replacing the path. In the area 2 cases the path is new.
    const IntraAreaPath want{c.want_area, c.want_type, false, cmn(c.want_metric, c.want_nhs, c.want_nhs_area)};
    ASSERT_NE(e.intra_area_path(c.want_area), nullptr);
    EXPECT_EQ(*e.intra_area_path(c.want_area), want) << base::to_debug(e.intra_area);
    // Area 1's first path stays as it was when another area amends.
    EXPECT_EQ(e.intra_area.size(), c.want_area == area(1) ? 1u : 2u);
    if (c.want_area != area(1)) {
      EXPECT_EQ(e.intra_area.front().cmn.metric, Metric(10));
    }
    EXPECT_TRUE(cap.contains(c.log)) << cap.text();
    // In the cases after an epoch the entry still carries the older stamp when the amendment
    // arrives, so this shows that the stamp is renewed and not merely set when the entry is
    // created.
    EXPECT_EQ(e.epoch, t.epoch);
    EXPECT_TRUE(pending(t));
    EXPECT_EQ(t.dirty(), std::vector{P});
  }
}

TEST(RouteNetwork, InterAreaDiscardFlagAndInPlaceUpdate) {
  Capture cap;
  Ipv4RouteDb t = Ipv4RouteDb::make();
  // No next hops: a discard route.
  t.summary_add(P, PathType::inter_area(R2, area(1)), cmn(30, {}, route::NO_NHS_AREA));
  ASSERT_TRUE(t.db.at(P).inter_area);
  // The flag is derived from the empty next hop list; the caller passes no flag of its own.
  EXPECT_EQ(t.db.at(P).inter_area->paths.at(0).flags, inter_area_flags::DISCARD_ROUTE);
  EXPECT_TRUE(cap.contains("InterArea(RouterId(10.0.0.2), AreaId(0.0.0.1)) Route New Path 10.1.0.0/24 -> "
                           "InterAreaPaths { paths: [InterAreaPath { abr_router_id: RouterId(10.0.0.2), "
                           "associated_area: AreaId(0.0.0.1), flags: DISCARD_ROUTE, cmn: Ipv4PathCmn {"));

  // Another router first, then the same router again from another area:
  // matched by router id alone, replaced in place, order kept.
  t.summary_add(P, PathType::inter_area(R1, area(0)), cmn(40, {nh(3, "10.0.0.1")}));
  // Drops the lines logged by the first two additions, so the checks below see only the update.
  // The first addition also printed DISCARD_ROUTE and would otherwise satisfy one of them.
  cap.clear();
  t.summary_add(P, PathType::inter_area(R2, area(2)), cmn(25, {nh(2, "10.0.0.2")}, area(2)));
  const auto& paths = t.db.at(P).inter_area->paths;
  ASSERT_EQ(paths.size(), 2u);
  // The flag is worked out again on every update: R2's path now has a next hop, so DISCARD_ROUTE
  // is gone along with the old area and metric. It keeps index 0 ahead of R1, although R1 has the
  // lower id.
  EXPECT_EQ(paths[0], (InterAreaPath{R2, area(2), inter_area_flags::EMPTY, cmn(25, {nh(2, "10.0.0.2")}, area(2))}));
  EXPECT_EQ(paths[1].abr_router_id, R1);
  EXPECT_TRUE(cap.contains("InterArea(RouterId(10.0.0.2), AreaId(0.0.0.2)) Update 10.1.0.0/24 InterAreaPath {"));
  EXPECT_TRUE(cap.contains("flags: DISCARD_ROUTE") && cap.contains("-> InterAreaPath { abr_router_id: "
                                                                   "RouterId(10.0.0.2), associated_area: "
                                                                   "AreaId(0.0.0.2), flags: EMPTY"));

  // Paths are not re-sorted: a lower id added later goes to the back.
  t.summary_add(P, PathType::inter_area(rid("10.0.0.0"), area(0)), cmn(1, {nh(1)}));
  EXPECT_EQ(t.db.at(P).inter_area->paths.back().abr_router_id, rid("10.0.0.0"));
  EXPECT_TRUE(cap.contains("InterArea(RouterId(10.0.0.0), AreaId(0.0.0.0)) Add 10.1.0.0/24 InterAreaPath {"));
  expect_indexes_consistent(t);
}

TEST(RouteNetwork, ExplicitDeleteThenReAddBeforeTheEpoch) {
  // Inter-area and type 2 external sets follow the same rules for deletion, so one body runs for
  // both kinds and only the path type and the set inspected differ.
  for (const bool external : {false, true}) {
    SCOPED_TRACE(external ? "type 2 external" : "inter-area");
    auto pt = [&](RouterId r) { return external ? PathType::extern_type_2(r) : PathType::inter_area(r, area(0)); };
    // Gives the number of paths and the explicit_del mark of the set under test. It dereferences
    // the optional set, so it may be used only while that set exists, even if empty.
    auto set_of = [&](const Ipv4RouteDb& t) {
      const auto& e = t.db.at(P);
      return external ? std::pair(e.extern_type_2->paths.size(), e.extern_type_2->explicit_del)
                      : std::pair(e.inter_area->paths.size(), e.inter_area->explicit_del);
    };
    Ipv4RouteDb t = Ipv4RouteDb::make();
    t.item_amend(P, pt(R1), cmn(10, {nh(1)}));
    Capture cap;
    // A router without a path: nothing removed, nothing logged, the set
    // still holds a path so it is not marked.
    t.item_amend(P, pt(R3), std::nullopt);
    EXPECT_EQ(set_of(t), std::pair(std::size_t{1}, false));
    EXPECT_FALSE(cap.contains("Route Delete 10.1.0.0/24"));

    t.item_amend(P, pt(R1), std::nullopt);
    EXPECT_EQ(set_of(t), std::pair(std::size_t{0}, true)) << "the emptied set stays until the epoch";
    EXPECT_TRUE(cap.contains(std::string(external ? "External Route Delete" : "Inter-Area Network Route Delete") +
                             " 10.1.0.0/24 "));
    EXPECT_TRUE(cap.contains("Route Amend: Delete 10.1.0.0/24 Ipv4PathEntry {"));
    // The router's link goes as soon as its last path does, even though the emptied set waits for
    // the epoch. The indexes follow the paths, not the sets.
    EXPECT_TRUE(t.abr_index().empty() && t.asbr_index().empty());

    // Deleting from the empty set again keeps it marked.
    t.item_amend(P, pt(R2), std::nullopt);
    EXPECT_EQ(set_of(t), std::pair(std::size_t{0}, true));

    t.item_amend(P, pt(R2), cmn(20, {nh(2)}));
    EXPECT_EQ(set_of(t), std::pair(std::size_t{1}, false)) << "a re-add clears explicit_del";
    expect_indexes_consistent(t);
  }
}

TEST(RouteNetwork, ExternalPathsSortedByAsbrAndKeptApartByType) {
  Capture cap;
  Ipv4RouteDb t = Ipv4RouteDb::make();
  t.as_external_add(P, PathType::extern_type_1(R2), cmn(5, {nh(2)}));
  t.as_external_add(P, PathType::extern_type_1(R1), cmn(50, {nh(1)}));
  t.as_external_add(P, PathType::extern_type_2(R3), cmn(7, {nh(3)}));
  // This reference is used again after the later calls and sees their changes. They amend the same
  // prefix and add no other, so the entry stays where it is.
  const auto& e = t.db.at(P);
  ASSERT_TRUE(e.extern_type_1 && e.extern_type_2);
  ASSERT_EQ(e.extern_type_1->paths.size(), 2u);
  // R1 was added second and costs 50 against R2's 5, yet comes first: the order is by router id
  // and does not consider cost.
  EXPECT_EQ(e.extern_type_1->paths[0].asbr_router_id, R1);
  EXPECT_EQ(e.extern_type_1->paths[1].asbr_router_id, R2);
  EXPECT_EQ(e.extern_type_2->paths, (std::vector{ExternalPath{R3, cmn(7, {nh(3)})}}));
  EXPECT_FALSE(e.extern_type_1->track_lsa_originated || e.extern_type_1->explicit_del);
  EXPECT_TRUE(cap.contains("AS External Add 10.1.0.0/24 -> ExternType1(RouterId(10.0.0.2))"));
  EXPECT_TRUE(cap.contains("ExternType1(RouterId(10.0.0.1)) Add 10.1.0.0/24 ExternalPath { asbr_router_id: "
                           "RouterId(10.0.0.1), cmn: Ipv4PathCmn { metric: Metric(50)"));

  // An update of R2 replaces its path; the set is re-sorted.
  t.as_external_add(P, PathType::extern_type_1(R2), cmn(1, {nh(9)}));
  EXPECT_EQ(e.extern_type_1->paths,
            (std::vector{ExternalPath{R1, cmn(50, {nh(1)})}, ExternalPath{R2, cmn(1, {nh(9)})}}));
  EXPECT_TRUE(cap.contains("ExternType1(RouterId(10.0.0.2)) Update 10.1.0.0/24 ExternalPath {"));

  t.as_external_del(P, PathType::extern_type_1(R1));
  EXPECT_TRUE(cap.contains("AS External Del 10.1.0.0/24 -> ExternType1(RouterId(10.0.0.1))"));
  EXPECT_EQ(e.extern_type_1->paths.size(), 1u);
  expect_indexes_consistent(t);
}

// Deletions the table cannot apply: logged at error level, nothing changes
// but the stamp and EPOCH_PENDING.
TEST(RouteNetwork, InconsistentDeletionsLogAndChangeNothing) {
  // Each case names a deletion for which the table has no matching path set, or which it refuses,
  // together with the error line expected for it.
  struct Case {
    const char* name;
    bool seed;  // the prefix has an intra-area path
    PathType del;
    std::string error;
  };
  // Serves as the seeded path and also as the deletion of the intra-area case. That deletion names
  // a path that does exist and is still refused, because an intra-area path cannot be removed by
  // an explicit delete.
  const PathType intra = PathType::intra_area(area(1), iat::CONNECTED_NETWORK);
  const std::vector<Case> cases{
      {"unknown prefix", false, PathType::inter_area(R1, area(0)),
       "Route Delete: No route found 10.1.0.0/24 InterArea(RouterId(10.0.0.1), AreaId(0.0.0.0))"},
      {"intra-area", true, intra,
       "IntraArea(AreaId(0.0.0.1), CONNECTED_NETWORK) Explicit Delete signalled 10.1.0.0/24"},
      {"no inter-area set", true, PathType::inter_area(R1, area(0)),
       "InterArea(RouterId(10.0.0.1), AreaId(0.0.0.0)) Route Amend Delete 10.1.0.0/24 missing InterArea entry"},
      {"no type 1 set", true, PathType::extern_type_1(R1),
       "ExternType1(RouterId(10.0.0.1)) Route Amend Delete 10.1.0.0/24 missing External Type 1 entry"},
      {"no type 2 set", true, PathType::extern_type_2(R1),
       "ExternType2(RouterId(10.0.0.1)) Route Amend Delete 10.1.0.0/24 missing External Type 2 entry"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ipv4RouteDb t = Ipv4RouteDb::make();
    if (c.seed) t.spf_add(P, intra, cmn(10, {nh(1)}, area(1)));
    // Clears the pending flag and the dirty list that the seed left behind, so that whatever is
    // found after the deletion was caused by the deletion.
    fake_epoch(t);
    const auto before = t.db;
    Capture cap;
    t.item_amend(P, c.del, std::nullopt);
    ASSERT_EQ(cap.count(c.error), 1u) << cap.text();
    for (const auto& r : cap.records()) {
      if (r.message == c.error) {
        EXPECT_EQ(r.level, Level::Error);
        EXPECT_EQ(r.target, "quarnrtd::ospf::route::network");
      }
    }
    EXPECT_TRUE(pending(t));
    EXPECT_EQ(t.db.size(), before.size());
    if (c.seed) {
      // Only the stamp moved.
      Ipv4PathEntry want = before.at(P);
      // The entry is stamped because the prefix was found before the deletion turned out not to
      // apply. For the same reason it is on the dirty list, while the unknown prefix has no entry
      // to stamp or list.
      want.epoch = t.epoch;
      EXPECT_EQ(t.db.at(P), want);
      EXPECT_EQ(t.dirty(), std::vector{P});
    } else {
      EXPECT_TRUE(t.dirty().empty());
    }
  }
}

TEST(RouteNetwork, DiscardRouteOfARangeIsOnePathWhateverTheArea) {
  Capture cap;
  Ipv4RouteDb t = Ipv4RouteDb::make();
  const base::Ipv4Net range = net("10.8.0.0/16");
  // The discard route is an ordinary inter-area path under the caller's own router id, with no
  // next hops and the range's metric. It shares its set with paths learned from other routers.
  t.summary_discard_add(ME, area(1), range, Metric(12));
  ASSERT_TRUE(t.db.at(range).inter_area);
  EXPECT_EQ(t.db.at(range).inter_area->paths,
            (std::vector{
                InterAreaPath{ME, area(1), inter_area_flags::DISCARD_ROUTE, cmn(12, {}, route::NO_NHS_AREA)}}));
  EXPECT_TRUE(cap.contains("Add Discard Route 10.8.0.0/16 Metric(12)"));

  // Removed through another area: router id alone identifies it.
  t.summary_discard_del(ME, area(2), range);
  EXPECT_TRUE(t.db.at(range).inter_area->paths.empty());
  EXPECT_TRUE(t.db.at(range).inter_area->explicit_del);
  EXPECT_TRUE(cap.contains("Del Discard Route 10.8.0.0/16"));
  expect_indexes_consistent(t);
}

TEST(RouteNetwork, ExternalRedistribution) {
  const PathType own = PathType::extern_type_2(ME);
  // Interface 5 comes before 4 on purpose. The stored external path is compared with this same
  // order, so redistributed next hops are kept as given, unlike the sorted intra-area ones.
  const rib::Ipv4Route route{P, {nh(5, "10.9.9.9"), nh(4)}};
  {
    // An addition without a metric cannot be advertised: dropped.
    Capture cap;
    Ipv4RouteDb t = Ipv4RouteDb::make();
    t.external_redist(own, std::nullopt, rib::SignalFromRib::add_or_update(route));
    EXPECT_TRUE(t.db.empty());
    // The addition is turned away before it reaches the table: there is no entry, no request for
    // an epoch, and a single error line.
    EXPECT_FALSE(pending(t));
    ASSERT_EQ(cap.records().size(), 1u);
    EXPECT_EQ(cap.records()[0].level, Level::Error);
  }
  // A deletion needs no metric and ignores one that is passed. With none, or with 99 where the
  // route was added with 20, the path is removed in the same way.
  for (const std::optional<Metric> del_metric : {std::optional<Metric>(), std::optional<Metric>(Metric(99))}) {
    SCOPED_TRACE(del_metric ? "deletion with a metric" : "deletion without a metric");
    Capture cap;
    Ipv4RouteDb t = Ipv4RouteDb::make();
    t.external_redist(own, Metric(20), rib::SignalFromRib::add_or_update(route));
    ASSERT_TRUE(t.db.at(P).extern_type_2);
    EXPECT_EQ(t.db.at(P).extern_type_2->paths,
              (std::vector{ExternalPath{ME, Ipv4PathCmn{Metric(20), rib::Ipv4Nhs(route.ipv4_nhs), route::NO_NHS_AREA}}}));
    EXPECT_EQ(t.asbr_index().count(ME), 1u);

    t.external_redist(own, del_metric, rib::SignalFromRib::del(P));
    EXPECT_TRUE(t.db.at(P).extern_type_2->paths.empty());
    EXPECT_TRUE(t.db.at(P).extern_type_2->explicit_del);
    EXPECT_TRUE(cap.contains("External Route Del 10.1.0.0/24: ignore metric"));
    EXPECT_TRUE(t.asbr_index().empty());
  }
}

TEST(RouteNetwork, DirtyListHoldsEachAmendedPrefixOnce) {
  Capture cap;
  Ipv4RouteDb t = Ipv4RouteDb::make();
  const base::Ipv4Net q = net("10.2.0.0/24");
  t.summary_add(P, PathType::inter_area(R1, area(0)), cmn(10, {nh(1)}));
  t.summary_add(q, PathType::inter_area(R1, area(0)), cmn(10, {nh(1)}));
  t.summary_add(P, PathType::inter_area(R2, area(0)), cmn(10, {nh(2)}));
  t.summary_del(P, PathType::inter_area(R1, area(0)));
  t.summary_del(net("10.3.0.0/24"), PathType::inter_area(R1, area(0)));  // unknown: not listed
  EXPECT_EQ(t.dirty(), (std::vector{P, q}));

  EXPECT_EQ(t.take_dirty(), (std::vector{P, q}));
  EXPECT_TRUE(t.dirty().empty());
  // Taking the list does not move the epoch on, so that is done here. Afterwards only q is amended
  // again, and the stamps tell it apart from P.
  t.epoch.next_epoch();
  t.summary_add(q, PathType::inter_area(R3, area(0)), cmn(10, {nh(3)}));
  EXPECT_EQ(t.dirty(), std::vector{q});
  EXPECT_EQ(t.db.at(q).epoch, t.epoch);
  EXPECT_NE(t.db.at(P).epoch, t.epoch);

  // An entry erased while listed leaves the list; a new entry for the same
  // prefix is listed once.
  t.erase_entry(t.db.find(q));
  EXPECT_TRUE(t.dirty().empty());
  t.summary_add(q, PathType::inter_area(R3, area(0)), cmn(10, {nh(3)}));
  EXPECT_EQ(t.dirty(), std::vector{q});
  EXPECT_EQ(t.take_dirty(), std::vector{q});
  expect_indexes_consistent(t);
}

TEST(RouteNetwork, MarkSpfAsRunKeepsRepeats) {
  Ipv4RouteDb t = Ipv4RouteDb::make();
  t.mark_spf_as_run(area(1));
  t.mark_spf_as_run(area(0));
  t.mark_spf_as_run(area(1));
  // Repeats are kept in call order, so code that reads this list must cope with the same area
  // appearing twice.
  EXPECT_EQ(t.spf_has_run, (std::vector{area(1), area(0), area(1)}));
}

// A table of five prefixes where R1 is both an ABR and an ASBR.
struct RouterDelFixture : ::testing::Test {
  const base::Ipv4Net p1 = net("10.1.0.0/24");  // inter via R1 and R2
  const base::Ipv4Net p2 = net("10.2.0.0/24");  // inter via R1
  const base::Ipv4Net p3 = net("10.3.0.0/24");  // inter via R2
  const base::Ipv4Net p4 = net("10.4.0.0/24");  // intra only
  const base::Ipv4Net p5 = net("10.5.0.0/24");  // type 1 and type 2 via R1, type 2 via R3
  const base::Ipv4Net p6 = net("10.6.0.0/24");  // type 1 via R2
  Ipv4RouteDb t = Ipv4RouteDb::make();

  // Ends with fake_epoch so that each test starts from old stamps, an empty dirty list and no
  // pending flag. stamped() and dirty() then report only what the test itself touched.
  void SetUp() override {
    t.summary_add(p1, PathType::inter_area(R1, area(0)), cmn(10, {nh(1)}));
    t.summary_add(p1, PathType::inter_area(R2, area(0)), cmn(10, {nh(2)}));
    t.summary_add(p2, PathType::inter_area(R1, area(1)), cmn(10, {nh(1)}));
    t.summary_add(p3, PathType::inter_area(R2, area(1)), cmn(10, {nh(2)}));
    t.spf_add(p4, PathType::intra_area(area(0), iat::TRANSIT_NETWORK), cmn(10, {nh(4)}));
    t.as_external_add(p5, PathType::extern_type_1(R1), cmn(10, {nh(1)}));
    t.as_external_add(p5, PathType::extern_type_2(R1), cmn(10, {nh(1)}));
    t.as_external_add(p5, PathType::extern_type_2(R3), cmn(10, {nh(3)}));
    t.as_external_add(p6, PathType::extern_type_1(R2), cmn(10, {nh(2)}));
    expect_indexes_consistent(t);
    fake_epoch(t);
  }
  std::set<base::Ipv4Net> stamped() const {
    std::set<base::Ipv4Net> out;
    for (const auto& [prefix, e] : t.db)
      if (e.epoch == t.epoch) out.insert(prefix);
    return out;
  }
  // Returned as a set because the prefixes come from an index, so their order in the list is not
  // something to depend on. A test that cares about repeats checks the size of the list itself.
  std::set<base::Ipv4Net> dirty() const { return {t.dirty().begin(), t.dirty().end()}; }
};

// R1 is one of two routers for p1 and the only one for p2. So p1 keeps R2's path and is not
// marked, while p2's set is emptied and marked with explicit_del. One delete line is logged for
// each of the two.
TEST_F(RouterDelFixture, AbrDelTouchesOnlyTheListedRoutersPrefixes) {
  Capture cap;
  t.abr_del({R1});
  EXPECT_TRUE(pending(t));
  EXPECT_TRUE(cap.contains("ABR Network Route Delete Signalled for [RouterId(10.0.0.1)]"));
  EXPECT_EQ(stamped(), (std::set{p1, p2}));
  EXPECT_EQ(dirty(), (std::set{p1, p2}));
  EXPECT_EQ(t.db.at(p1).inter_area->paths.size(), 1u);
  EXPECT_EQ(t.db.at(p1).inter_area->paths[0].abr_router_id, R2);
  EXPECT_FALSE(t.db.at(p1).inter_area->explicit_del);
  EXPECT_TRUE(t.db.at(p2).inter_area->paths.empty());
  EXPECT_TRUE(t.db.at(p2).inter_area->explicit_del);
  EXPECT_EQ(cap.count("Inter-Area Network Route Delete "), 2u);
  // R1's external paths are another role's business.
  EXPECT_EQ(t.db.at(p5).extern_type_1->paths.size(), 1u);
  EXPECT_EQ(t.abr_index().count(R1), 0u);
  expect_indexes_consistent(t);
}

TEST_F(RouterDelFixture, AbrDelOfSeveralRoutersVisitsSharedPrefixesOnce) {
  Capture cap;
  // R3 has no inter-area path, only an external one to p5, so it contributes nothing. Four paths
  // go: two on p1 and one each on p2 and p3. That makes four log lines but three dirty entries, as
  // p1 is listed once.
  t.abr_del({R2, R1, R3});
  EXPECT_EQ(stamped(), (std::set{p1, p2, p3}));
  EXPECT_EQ(t.dirty().size(), 3u);
  for (const auto& p : {p1, p2, p3}) EXPECT_TRUE(t.db.at(p).inter_area->explicit_del);
  EXPECT_EQ(cap.count("Inter-Area Network Route Delete "), 4u);
  EXPECT_TRUE(t.abr_index().empty());
  expect_indexes_consistent(t);
}

// The pending flag is raised before the index is consulted for anything to remove, so an epoch is
// requested even when no entry changes.
TEST_F(RouterDelFixture, AbrDelOfAnUnknownRouterOnlyRaisesThePendingFlag) {
  const auto before = t.db;
  t.abr_del({rid("10.9.9.9")});
  EXPECT_TRUE(pending(t));
  EXPECT_TRUE(stamped().empty());
  EXPECT_TRUE(t.dirty().empty());
  EXPECT_EQ(t.db, before);
}

TEST_F(RouterDelFixture, AsbrDelDropsBothTypesViaTheRouter) {
  Capture cap;
  const auto before = t.db;
  // Unlike abr_del, this call removes nothing by itself: it records the router and raises the
  // pending flag. The paths stay visible in the table and in the index until asbr_del_slice takes
  // them.
  t.asbr_del({R1});
  EXPECT_TRUE(pending(t));
  EXPECT_TRUE(cap.contains("ASBR Network Route Delete Signalled for [RouterId(10.0.0.1)]"));
  // Noted only: the paths go with the slices.
  EXPECT_TRUE(t.asbr_del_pending());
  EXPECT_EQ(t.db, before);
  // The result counts prefixes for each lost router, not paths: p5 loses its type 1 and its type 2
  // path via R1 and still counts as 1. The log, by contrast, has one line per path.
  EXPECT_EQ(t.asbr_del_slice(SIZE_MAX), 1u);
  EXPECT_FALSE(t.asbr_del_pending());
  EXPECT_EQ(stamped(), std::set{p5});
  EXPECT_EQ(dirty(), std::set{p5});
  EXPECT_TRUE(t.db.at(p5).extern_type_1->paths.empty());
  EXPECT_TRUE(t.db.at(p5).extern_type_1->explicit_del);
  EXPECT_EQ(t.db.at(p5).extern_type_2->paths, (std::vector{ExternalPath{R3, cmn(10, {nh(3)})}}));
  EXPECT_FALSE(t.db.at(p5).extern_type_2->explicit_del);
  EXPECT_EQ(cap.count("External Route Delete 10.5.0.0/24 "), 2u);
  // R1's inter-area paths stay.
  EXPECT_EQ(t.db.at(p2).inter_area->paths.size(), 1u);
  expect_indexes_consistent(t);
}

TEST_F(RouterDelFixture, AsbrLinkStaysWhileTheOtherTypeStillHasThePath) {
  // Only the type 1 path via R1 goes. The link from R1 to p5 has to stay for the type 2 path, or a
  // later loss of R1 would not find that path through the index.
  t.as_external_del(p5, PathType::extern_type_1(R1));
  expect_indexes_consistent(t);
  ASSERT_EQ(t.asbr_index().count(R1), 1u);
  EXPECT_EQ(t.asbr_index().at(R1).count(p5), 1u);
  // The last argument selects the set: true for type 2, false for type 1. The set is removed
  // whole, so every router in it has to be unlinked, except where the other type still has a path
  // through that router.
  t.drop_external(p5, t.db.at(p5), true);  // the type 2 set, holding R1 and R3
  expect_indexes_consistent(t);
  EXPECT_EQ(t.asbr_index().count(R1), 0u);
  EXPECT_EQ(t.asbr_index().count(R3), 0u);
}

// A lost ASBR's paths go a slice at a time, whatever the slice's size, to
// the same table as taking them all at once: each slice takes at most its
// budget of prefixes, stamps and lists only those that lose a path, and
// the index keeps naming the paths not yet taken. A path that went
// between slices is not found again; a router lost again starts over from
// its index.
TEST(RouteNetwork, AsbrLossTakenInSlicesEndsAsTakenAtOnce) {
  Capture quiet("off");
  const RouterId R4 = rid("10.0.0.4");
  auto build = [&] {
    Ipv4RouteDb t = Ipv4RouteDb::make();
    for (std::uint32_t i = 0; i < 40; ++i) {
      const base::Ipv4Net p = *base::Ipv4Net::make(base::Ipv4Addr(0x14000000u + (i << 8)), 24);
      t.as_external_add(p, i % 3 ? PathType::extern_type_2(R1) : PathType::extern_type_1(R1), cmn(10, {nh(1)}));
      if (i % 4 == 0) t.as_external_add(p, PathType::extern_type_2(R4), cmn(10, {nh(4)}));
      if (i % 5 == 0) t.as_external_add(p, PathType::extern_type_2(R2), cmn(10, {nh(2)}));
    }
    fake_epoch(t);
    return t;
  };
  Ipv4RouteDb once = build();
  once.asbr_del({R1, R4});
  // R1 accounts for 40 prefixes and R4 for 10. R4's prefixes are also R1's, and such a prefix
  // counts once for each router, so the total is 50 although only 40 entries change.
  EXPECT_EQ(once.asbr_del_slice(SIZE_MAX), 50u);
  EXPECT_FALSE(once.asbr_del_pending());
  expect_indexes_consistent(once);
  EXPECT_EQ(once.asbr_index().count(R1) + once.asbr_index().count(R4), 0u);

  // Size 39 shows that a slice carries on from one router to the next: 50 then takes 2 slices,
  // where stopping at the end of each router would take 3. Size 64 exceeds the total and must
  // finish in one.
  for (const std::size_t slice : {std::size_t{1}, std::size_t{7}, std::size_t{39}, std::size_t{64}}) {
    SCOPED_TRACE(slice);
    Ipv4RouteDb t = build();
    t.asbr_del({R1, R4});
    std::size_t slices = 0;
    while (t.asbr_del_pending()) {
      // Bounds the loop, so that a slice which makes no progress fails the test instead of hanging
      // it. The smallest size needs 50 rounds.
      ASSERT_LT(slices++, 100u);
      const std::size_t before = t.dirty().size();
      const std::size_t taken = t.asbr_del_slice(slice);
      EXPECT_LE(taken, slice);
      // Fewer prefixes may be listed than were taken, because one reached first through one router
      // and later through the other is already on the list.
      EXPECT_LE(t.dirty().size() - before, taken);
      expect_indexes_consistent(t);
    }
    // This is 50 divided by the slice size, rounded up: 50, 8, 2 and 1 rounds for the four sizes.
    // Every slice but the last must therefore use its whole budget.
    EXPECT_EQ(slices, (50 + slice - 1) / slice);
    EXPECT_EQ(t.db, once.db);
    EXPECT_EQ(t.dirty(), once.dirty());
  }

  // Between slices: a path withdrawn by its LSA, a router lost again, a
  // router computed again.
  Ipv4RouteDb t = build();
  t.asbr_del({R1, R4});
  // These ten are R1's, which leaves 30 prefixes in its index and all 10 of R4's still to come.
  ASSERT_EQ(t.asbr_del_slice(10), 10u);
  t.take_dirty();
  // A prefix R1's slice has not reached yet.
  std::optional<std::pair<base::Ipv4Net, PathType>> left;
  // Finds a prefix that still has an R1 path and remembers the path type that goes with it. Later
  // matches overwrite earlier ones, so the last one met is used. Each prefix was built with R1 in
  // one type only, so the two tests cannot both match.
  for (const auto& [p, e] : t.db) {
    if (e.extern_type_1 && e.extern_type_1->find(R1)) left = {p, PathType::extern_type_1(R1)};
    if (e.extern_type_2 && e.extern_type_2->find(R1)) left = {p, PathType::extern_type_2(R1)};
  }
  ASSERT_TRUE(left);
  // Withdraws the path directly while R1's loss is still in progress. This also unlinks the prefix
  // from R1, bringing its remaining 30 down to 29.
  t.as_external_del(left->first, left->second);
  t.take_dirty();
  // Naming R1 again must not count its prefixes twice. What is left to do is read from the index,
  // so those already taken stay out of it.
  t.asbr_del({R1});
  EXPECT_EQ(t.asbr_del_slice(SIZE_MAX), 10u + 29u) << "R4's 10, then the 29 left in R1's index";
  // The withdrawal put this prefix on the list, which was then taken. It can come back only by
  // losing another path, and R1's slice no longer finds one there.
  EXPECT_EQ(std::set<base::Ipv4Net>(t.dirty().begin(), t.dirty().end()).count(left->first), 0u);
  EXPECT_EQ(t.db, once.db);
}

TEST_F(RouterDelFixture, RemovalsForTheEpochKeepTheIndexes) {
  // Used directly, the removal takes away the whole set and not just its paths. p1 is reached
  // through R1 and R2, so both links have to go.
  t.drop_inter_area(p1, t.db.at(p1));
  EXPECT_FALSE(t.db.at(p1).inter_area);
  expect_indexes_consistent(t);
  t.drop_external(p5, t.db.at(p5), false);
  EXPECT_FALSE(t.db.at(p5).extern_type_1);
  expect_indexes_consistent(t);
  EXPECT_EQ(t.asbr_index().at(R1).count(p5), 1u) << "the type 2 path via R1 remains";

  auto it = t.db.find(p5);
  // The links are found from the entry's own paths, so they must be dropped while the entry still
  // exists. Erasing it first would leave the indexes naming a prefix the table no longer has.
  t.index_forget(it->first, it->second);
  t.db.erase(it);
  expect_indexes_consistent(t);
  // erase_entry unlinks the entry and returns the iterator to continue from; the erased one must
  // not be advanced.
  for (auto i = t.db.begin(); i != t.db.end();) i = t.erase_entry(i);
  EXPECT_TRUE(t.abr_index().empty());
  EXPECT_TRUE(t.asbr_index().empty());
  // abr_del on a table whose index no longer names anything finds nothing.
  t.abr_del({R1, R2});
  EXPECT_TRUE(t.db.empty());
}

// Any mix of additions and deletions of every kind, router deletions and
// the epoch's removals leaves the indexes equal to what the paths say.
TEST(RouteNetwork, IndexesFollowAnySequenceOfChanges) {
  Capture quiet("off");  // deletions of missing paths log errors by design
  Ipv4RouteDb t = Ipv4RouteDb::make();
  const std::vector<RouterId> routers{R1, R2, R3, rid("10.0.0.4")};
  // A fixed seed makes a given build repeat the same sequence, so the step number in a failure is
  // enough to get back to it.
  std::uint32_t seed = 12345;
  // A linear congruential generator relying on unsigned wrap-around. The result is taken from the
  // upper bits because the low bits of such a generator repeat after short periods.
  auto rnd = [&](std::uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % n;
  };
  for (int step = 0; step < 3000; ++step) {
    const base::Ipv4Net prefix = *base::Ipv4Net::make(base::Ipv4Addr(0x0A000000u + (rnd(12) << 8)), 24);
    const RouterId r = routers[rnd(routers.size())];
    // About a third of the path types are inter-area. The rest split evenly between the two
    // external types, so each kind gets roughly the same share.
    const PathType pt = rnd(3) == 0   ? PathType::inter_area(r, area(rnd(2)))
                        : rnd(2) == 0 ? PathType::extern_type_1(r)
                                      : PathType::extern_type_2(r);
    // Out of eight draws, three add a path, two delete one, one loses routers, one plays the epoch
    // and the last may erase an entry. Additions outweigh deletions so that the table does not
    // stay nearly empty.
    switch (rnd(8)) {
      case 0: case 1: case 2: t.item_amend(prefix, pt, cmn(rnd(50), {nh(rnd(4) + 1)})); break;
      case 3: case 4: t.item_amend(prefix, pt, std::nullopt); break;
      case 5: {
        // The ASBR list can name the same router twice. Its paths are not taken here but in later
        // slices, so additions and deletions get mixed in with a loss still under way.
        if (rnd(2)) t.abr_del({r}); else t.asbr_del({r, routers[rnd(routers.size())]});
        break;
      }
      case 6: {
        // A slice of the ASBR losses, then what the epoch does to emptied
        // sets and entries.
        t.asbr_del_slice(rnd(4));
        // Taken before any entry is erased, as an epoch takes the list of prefixes it will work
        // through.
        t.take_dirty();
        for (auto it = t.db.begin(); it != t.db.end();) {
          auto& e = it->second;
          if (e.inter_area && e.inter_area->explicit_del) t.drop_inter_area(it->first, e);
          if (e.extern_type_1 && e.extern_type_1->explicit_del) t.drop_external(it->first, e, false);
          if (e.extern_type_2 && e.extern_type_2->explicit_del) t.drop_external(it->first, e, true);
          // Emptied sets are dropped above first, so an entry left with no paths can go. The next
          // position is obtained either by stepping on or from the erase itself, never from an
          // iterator already erased.
          it = e.has_active_path() ? std::next(it) : t.erase_entry(it);
        }
        t.epoch.next_epoch();
        break;
      }
      default: {
        // Erases an entry whatever paths it still holds, so the indexes and the dirty list have to
        // let go of live paths too, not only of emptied sets.
        if (auto it = t.db.find(prefix); it != t.db.end() && rnd(4) == 0) t.erase_entry(it);
        break;
      }
    }
    expect_indexes_consistent(t);
    // No prefix is listed twice and every listed one is flagged.
    std::set<base::Ipv4Net> seen;
    for (const auto& p : t.dirty()) {
      EXPECT_TRUE(seen.insert(p).second) << p.to_string();
      ASSERT_TRUE(t.db.count(p));
      EXPECT_TRUE(t.db.at(p).dirty);
    }
    // Stops at the first bad step. Without this, one broken link would be reported again at each
    // of the remaining steps and hide where it began.
    if (::testing::Test::HasFailure()) FAIL() << "at step " << step;
  }
}

// The area index names each prefix under every area it has an intra-area
// path of, and lets go when the paths or the entry go.
TEST(RouteNetwork, AreaIndexFollowsTheIntraAreaPaths) {
  Ipv4RouteDb t = Ipv4RouteDb::make();
  const base::Ipv4Net q = net("10.2.0.0/24");
  t.spf_add(P, PathType::intra_area(area(1), iat::TRANSIT_NETWORK), cmn(10, {nh(1)}, area(1)));
  t.spf_add(q, PathType::intra_area(area(1), iat::TRANSIT_NETWORK), cmn(10, {nh(1)}, area(1)));
  t.spf_add(P, PathType::intra_area(area(2), iat::TRANSIT_NETWORK), cmn(5, {nh(2)}, area(2)));
  ASSERT_EQ(t.db.at(P).intra_area.size(), 2u);
  // The area 2 path costs 5 against 10 but still comes second: paths of different areas sit side
  // by side and are not ranked by cost here.
  EXPECT_EQ(t.db.at(P).intra_area[0].area_id, area(1));
  EXPECT_EQ(t.db.at(P).intra_area[1].area_id, area(2));
  expect_indexes_consistent(t);
  EXPECT_EQ(t.area_index().at(area(2)), std::unordered_set<base::Ipv4Net>{P});

  // Removes the paths of both areas at once and leaves the entry itself in place. Area 2 loses its
  // last prefix and with it its key, while area 1 stays in the index because of q.
  t.drop_intra_area(P, t.db.at(P));
  EXPECT_TRUE(t.db.at(P).intra_area.empty());
  EXPECT_EQ(t.area_index().count(area(2)), 0u);
  expect_indexes_consistent(t);
  t.erase_entry(t.db.find(q));
  EXPECT_TRUE(t.area_index().empty());
}

// Producers may leave host bits in; the table keys by the network.
TEST(RouteNetwork, AmendmentsKeyByTheNetwork) {
  Ipv4RouteDb t = Ipv4RouteDb::make();
  t.summary_add(net("10.1.0.77/24"), PathType::inter_area(R1, area(0)), cmn(10, {nh(1)}));
  t.summary_del(net("10.1.0.1/24"), PathType::inter_area(R1, area(0)));
  ASSERT_EQ(t.db.size(), 1u);
  EXPECT_EQ(t.db.begin()->first, P);
  EXPECT_TRUE(t.db.at(P).inter_area->explicit_del);
  EXPECT_EQ(t.dirty(), std::vector{P});
}

TEST(RouteNetwork, LookupsAreExactAndSnapshotListsOnlyBestPaths) {
  Ipv4RouteDb t = Ipv4RouteDb::make();
  const base::Ipv4Net p16 = net("10.1.0.0/16");
  const base::Ipv4Net host_bits = net("10.1.0.1/24");
  t.summary_add(P, PathType::inter_area(R1, area(0)), cmn(10, {nh(1)}));
  t.summary_add(p16, PathType::inter_area(R1, area(0)), cmn(10, {nh(1)}));
  EXPECT_TRUE(t.snapshot().empty()) << "no epoch has chosen a best path yet";
  // The two lookups differ here: get_route_exact gives the chosen best path and is null until
  // there is one, while get_route_entry gives the entry as soon as any path is stored.
  EXPECT_EQ(t.get_route_exact(P), nullptr);
  EXPECT_NE(t.get_route_entry(P), nullptr);
  // Lookups do not mask host bits as the amendments do, and they do not search for a covering
  // prefix. The caller has to pass the network exactly as it is keyed, or gets null.
  EXPECT_EQ(t.get_route_entry(host_bits), nullptr);
  EXPECT_EQ(t.get_route_entry(net("10.1.0.0/23")), nullptr);

  // As the epoch would leave them; a suppressed path is listed too.
  const Ipv4NetworkPath best{true, Metric(10), {nh(1)}, std::nullopt};
  t.db.at(p16).current_best_path = best;
  t.db.at(P).current_best_path = Ipv4NetworkPath{false, Metric(10), {nh(1)}, std::nullopt};
  ASSERT_NE(t.get_route_exact(p16), nullptr);
  EXPECT_EQ(*t.get_route_exact(p16), best);
  EXPECT_EQ(t.get_route_exact(host_bits), nullptr);

  auto rows = t.snapshot();
  ASSERT_EQ(rows.size(), 2u);
  // The rows are sorted by the test, since the order in which the snapshot lists them is not part
  // of what is checked.
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(*rows[0].ipv4_net, p16) << "same address: shorter prefix first";
  EXPECT_EQ(*rows[1].ipv4_net, P);
  // A row points into the table and holds no copy of the path, so it must not be used after its
  // entry is erased or its best path is reset.
  EXPECT_EQ(rows[0].ipv4_path, &*t.db.at(p16).current_best_path);
  EXPECT_EQ(base::to_debug(rows[0]),
            "Ipv4PathSnapshotEntry { ipv4_net: 10.1.0.0/16, ipv4_path: Ipv4NetworkPath { rib_suppress: true, metric: "
            "Metric(10), ipv4_nhs: [Ipv4Nh { intf_id: IntfId(1), ipv4_addr: None }], lsa_originated: None } }");
}

TEST(RouteNetwork, TextForms) {
  EXPECT_EQ(base::to_debug(CountByPathType{1, 2, 3, 4, 5}),
            "CountByPathType { intra_area: 1, inter_area: 2, extern_type_1: 3, extern_type_2: 4, "
            "extern_originate: 5 }");
  EXPECT_EQ(base::to_debug(ipv4_route_db_status::EPOCH_PENDING), "EPOCH_PENDING");
  EXPECT_EQ(base::to_debug(Ipv4RouteDbStatus{}), "EMPTY");
  EXPECT_EQ(base::to_debug(inter_area_flags::EMPTY), "EMPTY");
  const NetworkRouteLsa lsa{packet::ospfv2::LsaHdrKey{packet::ospfv2::LsaType::NetworkSummary,
                                                      packet::ospf::LinkStateId(ip("10.1.0.0")), ME},
                            Metric(3), PathType::intra_area(area(1), iat::EMPTY), area(1)};
  EXPECT_EQ(base::to_debug(lsa),
            "NetworkRouteLsa { lsa_key: " + base::to_debug(lsa.lsa_key) +
                ", metric: Metric(3), path_type: IntraArea(AreaId(0.0.0.1), EMPTY), "
                "ipv4_nhs_area_id: AreaId(0.0.0.1) }");
  EXPECT_EQ(base::to_debug(ExternalPaths{}),
            "ExternalPaths { paths: [], explicit_del: false, track_lsa_originated: false }");
  // ExternalPath order: router id first, then the path data.
  EXPECT_LT((ExternalPath{R1, cmn(99, {})}), (ExternalPath{R2, cmn(1, {})}));
  // With equal router and metric the next hop lists decide, and a list that is the beginning of a
  // longer one sorts first.
  EXPECT_LT((ExternalPath{R1, cmn(1, {nh(1)})}), (ExternalPath{R1, cmn(1, {nh(1), nh(2)})}));
  // The forwarding-address distance shows, orders and converts as an
  // optional cost: none first; the one value it cannot hold is kept as one
  // less, never as none.
  EXPECT_EQ(base::to_debug(ExternalPath{R1, cmn(1, {}), Metric(7)}),
            "ExternalPath { asbr_router_id: " + base::to_debug(R1) + ", cmn: " + base::to_debug(cmn(1, {})) +
                ", fwd_distance: Some(Metric(7)) }");
  EXPECT_EQ(base::to_debug(OptMetric()), "None");
  // No distance and a distance of zero are different values, and none sorts ahead of zero. Sorted
  // paths therefore keep a stable order when only this field differs.
  EXPECT_LT((ExternalPath{R1, cmn(1, {})}), (ExternalPath{R1, cmn(1, {}), Metric(0)}));
  EXPECT_LT((ExternalPath{R1, cmn(1, {}), Metric(0)}), (ExternalPath{R1, cmn(1, {}), Metric(5)}));
  EXPECT_EQ(OptMetric(std::optional<Metric>()).get(), std::nullopt);
  EXPECT_EQ(OptMetric(std::optional<Metric>(Metric(5))).get(), Metric(5));
  // The largest 32-bit value, 4294967295, comes back as 4294967294, so a distance that was set can
  // still be told from one that was not.
  EXPECT_EQ(OptMetric(Metric(0xFFFFFFFF)).get(), Metric(0xFFFFFFFE));
}

}  // namespace
}  // namespace quarnrtd::ospf::route::network
