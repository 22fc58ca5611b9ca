// AS-external paths and our own ASBR role: which path an AS-external LSA
// gives its prefix (type 1 or type 2, through the ASBR or a forwarding
// address), how a later instance replaces or withdraws it, the type 2
// tie-break on the distance to the ASBR, LSAs that give no path, and the
// role that our first redistributed route starts and our last one stops,
// with the E bit of our Router-LSAs following it, and the paths of a lost
// ASBR taken in slices.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "src/ospf/asbr.h"
#include "src/ospf/ls_db.h"
#include "src/ospf/lsa.h"
#include "src/ospf/route/network.h"
#include "src/ospf/route/router.h"
#include "tests/ospf_fixture.h"

namespace quarnrtd {
namespace {

using ospf::Lsa;
using ospf::LsaBody;
using ospf::OspfArea;
using ospf::route::Ipv4PathCmn;
using ospf::route::PathType;
using ospf::route::network::ExternalPaths;
using ospf::route::router::Ipv4RouterPath;
using packet::ospf::AreaId;
using packet::ospf::AsExternalLsa;
using packet::ospf::AsExtMetricOpts;
using packet::ospf::LsaSeqNum;
using packet::ospf::Metric;
using packet::ospf::RouterClass;
using packet::ospf::RouterId;
using packet::ospfv2::LsaHdr;
using packet::ospfv2::LsaHdrKey;
using packet::ospfv2::LsaType;
using packet::ospfv2::MAX_AGE;
using packet::ospfv2::Opts;
using testutil::ip;
using testutil::lsid;
using testutil::net;
using testutil::rid;

const AreaId A0 = AreaId::from_u32(0);
const AreaId A1 = AreaId::from_u32(1);
const RouterId US = rid("10.0.0.1");
const RouterId R1 = rid("3.3.3.3");
const RouterId R2 = rid("4.4.4.4");
const base::Ipv4Net PFX = net("172.16.0.0/16");
constexpr std::uint32_t INF = 0xFFFFFF;

// Runs the instance's AS queue until it is empty.
void run_as_queue(ospf::OspfInst& inst) {
  std::size_t budget = std::numeric_limits<std::size_t>::max();
  inst.as_external_incremental(budget, std::chrono::steady_clock::time_point::max());
}

rib::Ipv4Nh nh(std::uint32_t intf, std::optional<const char*> gw = std::nullopt) {
  std::optional<base::Ipv4Addr> a;
  if (gw) a = ip(*gw);
  return rib::Ipv4Nh{packet::ospf::IntfId(intf), a};
}

struct Ext {
  RouterId adv = R1;
  bool e2 = false;
  std::uint32_t metric = 5;
  const char* fwd = "0.0.0.0";
  std::uint16_t age = 1;
  const char* id = "172.16.0.0";
  const char* mask = "255.255.0.0";
};

std::shared_ptr<Lsa> ext_lsa(const Ext& e) {
  const AsExtMetricOpts opts = e.e2 ? AsExtMetricOpts::E_TYPE_2 : AsExtMetricOpts::EMPTY;
  LsaBody body = LsaBody::as_external({AsExternalLsa{ip(e.mask), opts, Metric(e.metric), ip(e.fwd), 0}});
  return Lsa::make(LsaHdr::make_plain(e.age, Opts::E, LsaType::AsExternal, lsid(e.id), e.adv, LsaSeqNum(-0x7FFFFFFF),
                                      0x1234, 20 + 16),
                   std::move(body));
}

struct Fixture : testutil::ErrorCheck, testutil::OspfFixture {
  Fixture() { inst.child.ospf_areas.push_back(OspfArea::make(A1, clk.clock())); }

  ospf::route::network::Ipv4RouteDb& routes() { return inst.solo.ipv4_routes; }

  // `id` reached by SPF of area 0 at `dist` via `hop`, with class `cls`.
  // Each call is a new SPF run, which finds every router reached so far.
  void reach(RouterId id, std::uint32_t dist, rib::Ipv4Nh hop, RouterClass cls = RouterClass::ASBR) {
    reached[id] = Ipv4RouterPath{A0, std::nullopt, Ipv4PathCmn{Metric(dist), {hop}, A0}};
    classes[id] = cls;
    auto& rr = inst.solo.router_routes;
    for (const auto& [r, p] : reached) rr.spf_add(r, classes[r], p);
    rr.mark_spf_as_run(A0);
    rr.update_epoch(inst);
  }
  std::map<RouterId, Ipv4RouterPath> reached;
  std::map<RouterId, RouterClass> classes;
  void calc(const Ext& e) {
    ospf::asbr::as_external_incremental_update(inst.rw.my_router, ext_lsa(e), inst.solo.router_routes, routes());
  }
  // The path of `asbr` in the prefix's type 1 (or type 2) set.
  std::optional<Ipv4PathCmn> path(bool type_2, RouterId asbr = R1, base::Ipv4Net p = PFX) {
    const auto* entry = routes().get_route_entry(p);
    if (entry == nullptr) return std::nullopt;
    const auto& set = type_2 ? entry->extern_type_2 : entry->extern_type_1;
    if (!set) return std::nullopt;
    const auto* found = set->find(asbr);
    if (found == nullptr) return std::nullopt;
    return found->cmn;
  }
  const ospf::route::network::Ipv4NetworkPath* best(base::Ipv4Net p = PFX) { return routes().get_route_exact(p); }
  void epoch() { routes().update_epoch(inst); }
  // The E flag of our Router-LSA in every area (none: no Router-LSA).
  std::vector<std::optional<bool>> e_bits() const {
    std::vector<std::optional<bool>> out;
    for (const auto& ar : inst.child.ospf_areas) {
      const auto* item = ar->solo.ls_db.item_get_raw(LsaHdrKey{LsaType::Router, lsid("10.0.0.1"), US});
      if (item == nullptr || item->lsa->body.as_router() == nullptr) {
        out.push_back(std::nullopt);
        continue;
      }
      out.push_back(item->lsa->body.as_router()->router_lsa_h.options.contains(
          packet::ospf::router_lsa::RouterHdrOpts::E));
    }
    return out;
  }
};

// The E bit chooses the kind; a type 1 cost adds the distance to the ASBR,
// a type 2 cost is the LSA's metric alone; the ASBR's next hops and area
// go with the path.
TEST(AsbrTest, ExternalKindsAndCosts) {
  struct Case {
    bool e2;
    std::uint32_t metric;
    std::uint32_t want_metric;
  };
  for (const Case& c : {Case{false, 5, 15}, Case{true, 5, 5}, Case{false, 0, 10}, Case{true, 0xFFFFFE, 0xFFFFFE}}) {
    SCOPED_TRACE(testing::Message() << "e2=" << c.e2 << " metric=" << c.metric);
    Fixture f;
    f.reach(R1, 10, nh(2, "10.1.0.2"));
    f.calc({.e2 = c.e2, .metric = c.metric});
    const Ipv4PathCmn want{Metric(c.want_metric), {nh(2, "10.1.0.2")}, A0};
    EXPECT_EQ(f.path(c.e2), want);
    EXPECT_EQ(f.path(!c.e2), std::nullopt);
    f.epoch();
    ASSERT_NE(f.best(), nullptr);
    EXPECT_EQ(f.best()->metric, Metric(c.want_metric));
    EXPECT_EQ(f.best()->ipv4_nhs, want.ipv4_nhs);
  }
}

// Equal type 2 metrics: only the nearest ASBR's path is used; equal
// distances too give both. Type 1 paths compare by their full cost.
TEST(AsbrTest, Type2TieBreakOnAsbrDistance) {
  struct Case {
    bool e2;
    std::uint32_t d1, d2;
    std::uint32_t m1, m2;
    std::vector<rib::Ipv4Nh> want_nhs;
    std::uint32_t want_metric;
  };
  const std::vector<Case> cases{
      {true, 10, 20, 5, 5, {nh(1)}, 5},
      {true, 30, 20, 5, 5, {nh(2)}, 5},
      {true, 10, 10, 5, 5, {nh(1), nh(2)}, 5},
      // A lower type 2 metric wins whatever the distance.
      {true, 10, 50, 6, 5, {nh(2)}, 5},
      {false, 10, 20, 15, 5, {nh(1), nh(2)}, 25},
      {false, 10, 20, 5, 5, {nh(1)}, 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "e2=" << c.e2 << " d1=" << c.d1 << " d2=" << c.d2 << " m1=" << c.m1
                                    << " m2=" << c.m2);
    Fixture f;
    f.reach(R1, c.d1, nh(1));
    f.reach(R2, c.d2, nh(2));
    f.calc({.adv = R1, .e2 = c.e2, .metric = c.m1});
    f.calc({.adv = R2, .e2 = c.e2, .metric = c.m2});
    f.epoch();
    ASSERT_NE(f.best(), nullptr);
    EXPECT_EQ(f.best()->ipv4_nhs, c.want_nhs);
    EXPECT_EQ(f.best()->metric, Metric(c.want_metric));
  }
}

// A later instance replaces the router's earlier path: LSInfinity and
// MaxAge withdraw it, an E-bit flip moves it to the other set. Another
// router's path is never touched.
TEST(AsbrTest, LaterInstanceReplacesOrWithdraws) {
  struct Case {
    const char* name;
    Ext next;
    std::optional<Ipv4PathCmn> want_t1;
    std::optional<Ipv4PathCmn> want_t2;
  };
  const std::vector<Case> cases{
      {"infinity", {.metric = INF}, std::nullopt, std::nullopt},
      {"infinity e2", {.e2 = true, .metric = INF}, std::nullopt, std::nullopt},
      {"maxage", {.age = MAX_AGE}, std::nullopt, std::nullopt},
      {"maxage other type", {.e2 = true, .age = MAX_AGE}, std::nullopt, std::nullopt},
      {"e flip", {.e2 = true, .metric = 7}, std::nullopt, Ipv4PathCmn{Metric(7), {nh(1)}, A0}},
      {"new metric", {.metric = 8}, Ipv4PathCmn{Metric(18), {nh(1)}, A0}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.reach(R1, 10, nh(1));
    f.reach(R2, 10, nh(2));
    f.calc({.adv = R1, .metric = 5});
    f.calc({.adv = R2, .e2 = true, .metric = 9});
    f.epoch();
    ASSERT_TRUE(f.path(false).has_value());
    f.calc(c.next);
    EXPECT_EQ(f.path(false), c.want_t1);
    EXPECT_EQ(f.path(true), c.want_t2);
    EXPECT_EQ(f.path(true, R2), (Ipv4PathCmn{Metric(9), {nh(2)}, A0}));
    f.epoch();
    ASSERT_NE(f.best(), nullptr);
    if (!c.want_t1) {
      EXPECT_EQ(f.best()->ipv4_nhs, std::vector<rib::Ipv4Nh>{nh(c.want_t2 ? 1 : 2)});
    }
  }
  // The last path gone: the prefix leaves the table.
  Fixture f;
  f.reach(R1, 10, nh(1));
  f.calc({.metric = 5});
  f.epoch();
  f.calc({.age = MAX_AGE});
  f.epoch();
  EXPECT_EQ(f.routes().get_route_entry(PFX), nullptr);
}

// A non-zero forwarding address is reached by the longest-match
// intra-area or inter-area route to it: its cost (plus the type 1
// metric) and its next hops; a directly attached network's hop gets the
// forwarding address as gateway. Without such a route: no path.
TEST(AsbrTest, ForwardingAddressThroughRoute) {
  struct Case {
    const char* name;
    const char* fwd;
    bool e2;
    std::optional<Ipv4PathCmn> want;
  };
  const std::vector<Case> cases{
      {"attached /24 beats /16", "192.168.5.9", false, Ipv4PathCmn{Metric(9), {nh(3, "192.168.5.9")}, A0}},
      {"attached e2", "192.168.5.9", true, Ipv4PathCmn{Metric(5), {nh(3, "192.168.5.9")}, A0}},
      {"inter-area /16", "192.168.77.1", false, Ipv4PathCmn{Metric(35), {nh(4, "10.4.0.2")}, A1}},
      {"only an external route covers it", "198.51.100.7", false, std::nullopt},
      {"no route", "203.0.113.1", false, std::nullopt},
      // RFC 2328 16.4(3): the longest match decides, and must be internal.
      {"longest match external, the inter-area /16 not used", "192.168.99.5", false, std::nullopt},
      {"longest match our discard route, the inter-area /16 not used", "192.168.200.1", false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.reach(R1, 10, nh(1));
    f.routes().spf_add(net("192.168.5.0/24"),
                       PathType::intra_area(A0, ospf::route::intra_area_type::CONNECTED_NETWORK),
                       Ipv4PathCmn{Metric(4), {nh(3)}, A0});
    f.routes().summary_add(net("192.168.0.0/16"), PathType::inter_area(R2, A1),
                           Ipv4PathCmn{Metric(30), {nh(4, "10.4.0.2")}, A1});
    f.routes().as_external_add(net("198.51.100.0/24"), PathType::extern_type_2(R2),
                               Ipv4PathCmn{Metric(1), {nh(5, "10.5.0.2")}, A0});
    f.routes().as_external_add(net("192.168.99.0/24"), PathType::extern_type_2(R2),
                               Ipv4PathCmn{Metric(1), {nh(5, "10.5.0.2")}, A0});
    f.routes().summary_discard_add(US, A1, net("192.168.128.0/17"), Metric(7));
    f.routes().mark_spf_as_run(A0);
    f.epoch();
    f.calc({.e2 = c.e2, .fwd = c.fwd});
    EXPECT_EQ(f.path(c.e2), c.want);
    EXPECT_EQ(f.path(!c.e2), std::nullopt);
  }
}

// Equal type 2 metrics where an LSA names a forwarding address: the tie
// is broken on our cost to that address, not on the distance to its ASBR.
TEST(AsbrTest, Type2TieBreakOnForwardingAddressDistance) {
  struct Case {
    const char* name;
    std::uint32_t d2;
    std::vector<rib::Ipv4Nh> want_nhs;
  };
  // R1 is 10 away but its LSA forwards to 192.168.77.1, 30 away through
  // an inter-area route; R2 has no forwarding address.
  const std::vector<Case> cases{
      {"nearer ASBR without address wins", 20, {nh(2)}},
      {"forwarding address nearer", 40, {nh(4, "10.4.0.2")}},
      {"equal distances", 30, {nh(2), nh(4, "10.4.0.2")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.reach(R1, 10, nh(1));
    f.reach(R2, c.d2, nh(2));
    f.routes().summary_add(net("192.168.0.0/16"), PathType::inter_area(R2, A1),
                           Ipv4PathCmn{Metric(30), {nh(4, "10.4.0.2")}, A1});
    f.epoch();
    f.calc({.adv = R1, .e2 = true, .metric = 5, .fwd = "192.168.77.1"});
    f.calc({.adv = R2, .e2 = true, .metric = 5});
    f.epoch();
    ASSERT_NE(f.best(), nullptr);
    EXPECT_EQ(f.best()->ipv4_nhs, c.want_nhs);
  }
}

// The route to a forwarding address may come in the same pass as the LSA
// (or change later): the externals it leads to are queued again, and
// those of other addresses are left alone.
TEST(AsbrTest, ForwardedExternalsFollowTheirRoute) {
  Fixture f;
  f.reach(R1, 10, nh(1));
  const auto via_lan = ext_lsa({.e2 = true, .fwd = "192.168.5.9"});
  const auto elsewhere = ext_lsa({.e2 = true, .fwd = "203.0.113.1", .id = "172.17.0.0"});
  for (const auto& lsa : {via_lan, elsewhere}) {
    f.inst.solo.as_ls_db.item_amend(lsa, nullptr, ospf::CreatedBy::RxNotOrigin, false);
  }
  // Computed on arrival, without a path yet; that indexes them by their
  // forwarding addresses.
  f.inst.rw.incr_as_lsas = {via_lan, elsewhere};
  {
    std::size_t budget = std::numeric_limits<std::size_t>::max();
    f.inst.as_external_incremental(budget, std::chrono::steady_clock::time_point::max());
  }
  EXPECT_EQ(f.path(true), std::nullopt);

  f.routes().spf_add(net("192.168.5.0/24"), PathType::intra_area(A0, ospf::route::intra_area_type::CONNECTED_NETWORK),
                     Ipv4PathCmn{Metric(4), {nh(3)}, A0});
  f.routes().mark_spf_as_run(A0);
  f.epoch();
  ASSERT_TRUE(f.inst.requeue_forwarded_externals());
  EXPECT_TRUE(f.inst.rw.incr_as_lsas.empty());
  ASSERT_EQ(f.inst.rw.incr_as_keys.size(), 1u);
  EXPECT_EQ(f.inst.rw.incr_as_keys.front(), via_lan->hdr.key());
  // An epoch with nothing to do changed no route: nothing is queued
  // again (an idle pass looks every time).
  f.epoch();
  EXPECT_FALSE(f.inst.requeue_forwarded_externals());
  EXPECT_EQ(f.inst.rw.incr_as_keys.size(), 1u);
  run_as_queue(f.inst);
  f.epoch();
  ASSERT_NE(f.best(), nullptr);
  EXPECT_EQ(f.best()->ipv4_nhs, std::vector<rib::Ipv4Nh>{nh(3, "192.168.5.9")});

  // An epoch that changed only external routes queues nothing.
  EXPECT_FALSE(f.inst.requeue_forwarded_externals());
  f.calc({.adv = R1, .e2 = true, .metric = 6, .id = "172.18.0.0"});
  f.epoch();
  EXPECT_FALSE(f.inst.requeue_forwarded_externals());
}

// An external that dies of age withdraws its route in the pass whose walk
// finds it dead, not one pass later.
TEST(AsbrTest, AgedOutExternalWithdrawsInTheSamePass) {
  Fixture f;
  f.reach(R1, 10, nh(1));
  const auto lsa = ext_lsa({.age = 3590});
  f.inst.solo.as_ls_db.item_amend(lsa, nullptr, ospf::CreatedBy::RxNotOrigin, false);
  f.calc({.age = 3590});
  f.epoch();
  ASSERT_NE(f.best(), nullptr);
  f.clk.advance(std::chrono::seconds(11));
  (void)f.inst.loop_tasks();
  EXPECT_EQ(f.routes().get_route_entry(PFX), nullptr);
}

// A copy of an old LSA of ours comes back: it is still ours only when the
// prefix's best path originates that very kind of LSA. A network summary
// of a prefix we now redistribute as an external is not renewed.
TEST(AsbrTest, OwnOldLsaStillValidOnlyForItsKind) {
  Fixture f;
  const auto route = rib::Ipv4Route{PFX, {nh(7, "10.7.0.2")}};
  f.inst.redist_apply_settings(rib::RedistSignal{rib::RouteOrigin::kernel_static(),
                                                 rib::SignalFromRib::add_or_update(route)},
                               true, Metric(20));
  f.inst.loop_tasks();
  ASSERT_EQ(f.routes().db_count.extern_originate, 1u);
  auto summary_hdr = LsaHdr::make_plain(1, {}, LsaType::NetworkSummary, lsid("172.16.0.0"), US,
                                        LsaSeqNum(-0x7FFFFFFF), 0x1, 28);
  const auto summary =
      Lsa::make(summary_hdr, LsaBody::network_summary({packet::ospf::SummaryLsa{ip("255.255.0.0"), Metric(20)}}));
  EXPECT_FALSE(f.inst.self_originated_lsa_still_valid(*summary, A0));
  EXPECT_TRUE(f.inst.self_originated_lsa_still_valid(*ext_lsa({.adv = US}), A0));
}

// A router without a best path, or one that is not an ASBR, gives no path,
// and a path it gave before goes.
TEST(AsbrTest, NoRouteToAsbrNoPath) {
  {
    Fixture f;
    f.calc({});
    EXPECT_EQ(f.routes().get_route_entry(PFX), nullptr);
    EXPECT_EQ(f.log.count("Ignore AS External route, no route to ASBR RouterId(3.3.3.3) for "), 1u);
  }
  {
    Fixture f;
    f.reach(R1, 10, nh(1), RouterClass::ABR);
    f.calc({});
    EXPECT_EQ(f.routes().get_route_entry(PFX), nullptr);
  }
  {
    Fixture f;
    f.reach(R1, 10, nh(1));
    f.calc({});
    ASSERT_TRUE(f.path(false).has_value());
    f.reach(R1, 10, nh(1), RouterClass::IR);
    f.calc({});
    EXPECT_EQ(f.path(false), std::nullopt);
  }
}

// Our own AS-external LSAs and LSAs of other types on the AS queue make no
// path; the queue is emptied whatever it held.
TEST(AsbrTest, OwnAndForeignLsasIgnored) {
  Fixture f;
  f.expected_errors = {"Incremental AS External Update but ASBR is us RouterId(10.0.0.1)",
                       "NetworkSummary cannot be handled incrementally at AS level LsaHdr"};
  f.reach(R1, 10, nh(1));
  LsaBody sum = LsaBody::network_summary({packet::ospf::SummaryLsa{ip("255.255.0.0"), Metric(3)}});
  auto summary = Lsa::make(LsaHdr::make_plain(1, Opts::E, LsaType::NetworkSummary, lsid("172.16.0.0"), R1,
                                              LsaSeqNum(-0x7FFFFFFF), 0x1234, 20 + 8),
                           std::move(sum));
  f.inst.rw.incr_as_lsas.push_back(ext_lsa({.adv = US}));
  f.inst.rw.incr_as_lsas.push_back(summary);
  f.inst.rw.incr_as_lsas.push_back(ext_lsa({.adv = R1}));
  run_as_queue(f.inst);
  EXPECT_TRUE(f.inst.rw.incr_as_lsas.empty());
  EXPECT_EQ(f.path(false, US), std::nullopt);
  // The LSA behind the rejected ones is still calculated.
  EXPECT_EQ(f.path(false, R1), (Ipv4PathCmn{Metric(15), {nh(1)}, A0}));
}

// The first redistributed route makes us an ASBR in the very pass whose
// epoch counts it (IR goes, ABR would stay), with the E bit in every
// area's Router-LSA; withdrawing it ends the role the same way.
TEST(AsbrTest, RedistributionStartsAndStopsAsbrRole) {
  Fixture f;
  f.inst.rw.my_router.router_class = RouterClass::IR;
  const auto route = rib::Ipv4Route{net("198.18.0.0/24"), {nh(7, "10.7.0.2")}};
  f.inst.redist_apply_settings(rib::RedistSignal{rib::RouteOrigin::kernel_static(),
                                                 rib::SignalFromRib::add_or_update(route)},
                               true, Metric(20));
  EXPECT_EQ(f.inst.rw.my_router.router_class, RouterClass::IR);
  f.inst.loop_tasks();
  EXPECT_EQ(f.routes().db_count.extern_originate, 1u);
  EXPECT_EQ(f.inst.rw.my_router.router_class, RouterClass::ASBR);
  EXPECT_EQ(f.e_bits(), (std::vector<std::optional<bool>>{true, true}));
  EXPECT_EQ(f.log.count("ASBR start"), 1u);
  // Our own type 1 path, as given.
  EXPECT_EQ(f.path(false, US, route.ipv4_net), (Ipv4PathCmn{Metric(20), rib::Ipv4Nhs(route.ipv4_nhs), ospf::route::NO_NHS_AREA}));
  // Further passes with the route still there change nothing.
  f.inst.loop_tasks();
  EXPECT_EQ(f.log.count("ASBR start"), 1u);

  f.inst.redist_apply_settings(rib::RedistSignal{rib::RouteOrigin::kernel_static(),
                                                 rib::SignalFromRib::del(route.ipv4_net)},
                               true, Metric(20));
  f.inst.loop_tasks();
  EXPECT_EQ(f.routes().db_count.extern_originate, 0u);
  EXPECT_EQ(f.inst.rw.my_router.router_class, RouterClass::IR);
  EXPECT_EQ(f.log.count("ASBR stop"), 1u);
  // The new Router-LSA may wait for MinLSInterval.
  for (int i = 0; i < 12; ++i) {
    f.clk.advance(std::chrono::milliseconds(500));
    f.inst.loop_tasks();
  }
  EXPECT_EQ(f.e_bits(), (std::vector<std::optional<bool>>{false, false}));
}

// An ABR keeps ABR through the role and gets no IR back.
TEST(AsbrTest, AbrKeepsAbrThroughRole) {
  Fixture f;
  f.inst.rw.my_router.router_class = RouterClass::ABR;
  ospf::asbr::my_asbr_start(f.inst);
  EXPECT_EQ(f.inst.rw.my_router.router_class, RouterClass::ABR | RouterClass::ASBR);
  ospf::asbr::my_asbr_stop(f.inst);
  EXPECT_EQ(f.inst.rw.my_router.router_class, RouterClass::ABR);
}

}  // namespace
// An ASBR that changed queues its externals again by key: each is looked
// up when the calculation takes it, so it computes the instance the
// database holds then (a newer one installed meanwhile), skips one that
// left, and counts both against the slice's budget.
TEST(AsbrTest, RequeuedKeysTakeTheCurrentInstance) {
  Fixture f;
  f.reach(R1, 10, nh(2, "10.1.0.2"));
  const auto first = ext_lsa({.metric = 5});
  const auto gone = ext_lsa({.id = "172.17.0.0"});
  for (const auto& lsa : {first, gone}) {
    f.inst.solo.as_ls_db.item_amend(lsa, nullptr, ospf::CreatedBy::RxNotOrigin, false);
    f.inst.rw.incr_as_lsas.push_back(lsa);
  }
  run_as_queue(f.inst);
  ASSERT_TRUE(f.path(false));
  EXPECT_EQ(f.path(false)->metric, Metric(15));

  ASSERT_TRUE(f.inst.requeue_externals_of({R1, R1}));
  EXPECT_TRUE(f.inst.rw.incr_as_lsas.empty());
  ASSERT_EQ(f.inst.rw.incr_as_keys.size(), 2u);
  EXPECT_TRUE(f.inst.has_pending_work());
  const auto newer = Lsa::make(LsaHdr::make_plain(1, Opts::E, LsaType::AsExternal, lsid("172.16.0.0"), R1,
                                                  LsaSeqNum(-0x7FFFFFFE), 0x1234, 20 + 16),
                               LsaBody::as_external({AsExternalLsa{ip("255.255.0.0"), AsExtMetricOpts::EMPTY,
                                                                   Metric(7), ip("0.0.0.0"), 0}}));
  f.clk.advance(std::chrono::seconds(2));  // past MinLSArrival
  f.inst.solo.as_ls_db.item_amend(newer, nullptr, ospf::CreatedBy::RxNotOrigin, false);
  ASSERT_EQ(f.inst.solo.as_ls_db.item_get_raw(newer->hdr.key())->lsa, newer);
  ASSERT_TRUE(f.inst.solo.as_ls_db.item_remove(gone->hdr.key()));

  std::size_t budget = 2;
  f.inst.as_external_incremental(budget, std::chrono::steady_clock::time_point::max());
  EXPECT_EQ(budget, 0u);
  EXPECT_TRUE(f.inst.rw.incr_as_keys.empty());
  ASSERT_TRUE(f.path(false));
  EXPECT_EQ(f.path(false)->metric, Metric(17));
  EXPECT_FALSE(f.inst.requeue_externals_of({R2}));
}

// The queue of requeued keys keeps their order while its taken part is
// given back (half taken, then appended to; emptied, then appended to).
TEST(AsbrTest, AsKeyQueueKeepsItsOrder) {
  auto k = [](std::uint32_t i) { return LsaHdrKey{LsaType::AsExternal, lsid("172.16.0.0"), RouterId(base::Ipv4Addr(i))}; };
  ospf::AsKeyQueue q;
  auto append = [&](std::uint32_t from, std::uint32_t to) {
    return q.append_with([&](std::vector<LsaHdrKey>& v) {
      for (std::uint32_t i = from; i < to; ++i) v.push_back(k(i));
    });
  };
  EXPECT_FALSE(append(0, 0));
  EXPECT_TRUE(q.empty());
  ASSERT_TRUE(append(0, 10));
  std::uint32_t next = 0;
  for (; next < 6; ++next) {
    ASSERT_EQ(q.front(), k(next));
    q.pop_front();
  }
  ASSERT_TRUE(append(10, 15));
  EXPECT_EQ(q.size(), 9u);
  for (; next < 15; ++next) {
    ASSERT_EQ(q.front(), k(next)) << next;
    q.pop_front();
  }
  EXPECT_TRUE(q.empty());
  ASSERT_TRUE(append(15, 17));
  EXPECT_EQ(q.front(), k(15));
  EXPECT_EQ(q.size(), 2u);
  q.clear();
  EXPECT_TRUE(q.empty());
}

// The AS queue is taken a bounded slice at a time: what the budget does not
// cover stays queued, in its order, for the next pass.
TEST(AsbrTest, AsQueueTakenInSlices) {
  Fixture f;
  f.reach(R1, 10, nh(2, "10.1.0.2"));
  std::vector<std::shared_ptr<Lsa>> lsas;
  for (const char* id : {"172.16.0.0", "172.17.0.0", "172.18.0.0", "172.19.0.0", "172.20.0.0"}) {
    lsas.push_back(ext_lsa({.id = id}));
    f.inst.rw.incr_as_lsas.push_back(lsas.back());
  }
  std::size_t budget = 3;
  f.inst.as_external_incremental(budget, std::chrono::steady_clock::time_point::max());
  EXPECT_EQ(budget, 0u);
  ASSERT_EQ(f.inst.rw.incr_as_lsas.size(), 2u);
  EXPECT_EQ(f.inst.rw.incr_as_lsas.front(), lsas[3]);
  EXPECT_TRUE(f.inst.has_pending_work());
  EXPECT_TRUE(f.path(false, R1, net("172.18.0.0/16")));
  EXPECT_FALSE(f.path(false, R1, net("172.19.0.0/16")));
  run_as_queue(f.inst);
  EXPECT_TRUE(f.inst.rw.incr_as_lsas.empty());
  EXPECT_TRUE(f.path(false, R1, net("172.20.0.0/16")));
  // The paths amended wait for the network epoch: still work for a pass.
  EXPECT_TRUE(f.inst.has_pending_work());
  f.epoch();
  EXPECT_FALSE(f.inst.has_pending_work());
}

}  // namespace quarnrtd

namespace quarnrtd {
namespace {

// An ASBR with more externals than a pass's budget goes unreachable: its
// paths go a slice per pass, no pass sending the RIB more than a slice's
// worth. It may come back, through the same area or another, while
// slices are left: the table then ends as if the loss had been taken at
// once and the externals computed again (the last signal of each prefix
// is the route through its new path, or, for an ASBR that stays away, a
// deletion, and the table keeps nothing of it).
TEST(AsbrTest, LostAsbrsPathsGoInSlicesAndComeBackWhole) {
  struct Case {
    const char* name;
    std::optional<AreaId> back_in;
  };
  const Case cases[] = {{"stays away", std::nullopt}, {"back in its area", A0}, {"back through another area", A1}};
  constexpr std::size_t N = ospf::AS_EXTERNAL_SLICE + 300;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto& rr = f.inst.solo.router_routes;
    // An SPF run of `a` that finds R1 (at `dist` via `hop`) or does not.
    auto spf = [&](AreaId a, std::optional<std::uint32_t> dist, rib::Ipv4Nh hop) {
      if (dist) rr.spf_add(R1, RouterClass::ASBR, Ipv4RouterPath{a, std::nullopt, Ipv4PathCmn{Metric(*dist), {hop}, a}});
      rr.mark_spf_as_run(a);
    };
    std::map<base::Ipv4Net, rib::SignalToRib> last;
    std::size_t most = 0;
    auto pass = [&] {
      auto signals = f.inst.loop_tasks();
      most = std::max(most, signals.size());
      for (auto& s : signals) last.insert_or_assign(s.prefix(), std::move(s));
    };
    auto drain = [&] {
      for (int i = 0; i < 100 && f.inst.has_pending_work(); ++i) pass();
      ASSERT_FALSE(f.inst.has_pending_work());
    };

    spf(A0, 10, nh(1));
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < N; ++i) ids.push_back(fmt::format("20.{}.{}.0", i >> 8, i & 255));
    for (const auto& id : ids) {
      const auto lsa = ext_lsa({.id = id.c_str(), .mask = "255.255.255.0"});
      f.inst.solo.as_ls_db.item_amend(lsa, nullptr, ospf::CreatedBy::RxNotOrigin, false);
      f.inst.rw.incr_as_lsas.push_back(lsa);
    }
    drain();
    ASSERT_EQ(last.size(), N);

    spf(A0, std::nullopt, nh(1));
    most = 0;
    pass();
    EXPECT_GT(most, 0u);
    EXPECT_TRUE(f.inst.has_pending_work());
    if (c.back_in) spf(*c.back_in, 20, nh(2));
    drain();
    EXPECT_LE(most, ospf::AS_EXTERNAL_SLICE);

    ASSERT_EQ(last.size(), N);
    std::size_t wrong = 0;
    for (const auto& [prefix, s] : last) {
      const bool right = c.back_in ? s.route() != nullptr && s.route()->ipv4_nhs == rib::Ipv4Nhs{nh(2)} : s.is_del();
      if (!right && wrong++ < 3) ADD_FAILURE() << "last signal " << s.to_string();
    }
    EXPECT_EQ(wrong, 0u);
    if (c.back_in) {
      ASSERT_NE(f.best(net("20.0.7.0/24")), nullptr);
      EXPECT_EQ(f.best(net("20.0.7.0/24"))->metric, Metric(25));
    } else {
      EXPECT_TRUE(f.routes().db.empty());
      EXPECT_TRUE(f.routes().asbr_index().empty());
    }
  }
}

}  // namespace
}  // namespace quarnrtd
