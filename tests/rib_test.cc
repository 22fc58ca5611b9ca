// The RIB without the kernel: selection, next-hop tracking and resolution,
// the transmit pass's signals and kernel writes (recorded, the kernel's
// answers played), the kernel sync's retries and backoffs on a stepped
// clock, kernel route intake and reconciliation, redistribution hand-over.
#include "src/rib/rib.h"

#include <deque>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "base/src/log.h"
#include "src/core/epoll.h"
#include "src/daemon/main_event.h"
#include "src/daemon/nl_resync.h"
#include "src/daemon/redist.h"
#include "src/os/os_intf.h"
#include "src/ospf/ospf_inst.h"
#include "src/rib/nl_signal.h"
#include "tests/step_clock.h"
#include "tests/test_util.h"

namespace quarnrtd::rib {
namespace {

base::Ipv4Net net(const char* s) { return *base::Ipv4Net::parse(s); }
base::Ipv4Addr addr(const char* s) { return *base::Ipv4Addr::parse(s); }
Ipv4Nh gw(std::uint32_t intf, const char* a) { return Ipv4Nh{IntfId(intf), addr(a)}; }
Ipv4Nh dev(std::uint32_t intf) { return Ipv4Nh{IntfId(intf), std::nullopt}; }
SignalToRib add(const char* p, std::vector<Ipv4Nh> nhs) { return SignalToRib::add_or_update(Ipv4Route{net(p), nhs}); }
SignalToRib del(const char* p) { return SignalToRib::del(net(p)); }

const RouteOrigin OSPF = RouteOrigin::ospfv2();
const RouteOrigin CONN = RouteOrigin::kernel_connected();
const RouteOrigin STAT = RouteOrigin::kernel_static();

// Kernel writes as text, in order.
class RecordingSink : public KernelRouteSink {
 public:
  void route_add(const Ipv4Route& route) override { writes.push_back("add " + route.to_string()); }
  void route_del(const base::Ipv4Net& prefix, bool blackhole) override {
    writes.push_back(std::string(blackhole ? "del blackhole " : "del ") + prefix.to_string());
  }
  void route_del_any(const base::Ipv4Net& prefix) override { writes.push_back("del any " + prefix.to_string()); }
  std::vector<std::string> writes;
};

// The kernel's answers, one per write in order (0 once they run out).
struct ScriptedSink : RecordingSink {
  int answer() override {
    if (answers.empty()) return 0;
    const int a = answers.front();
    answers.pop_front();
    return a;
  }
  std::deque<int> answers;
};

class RibTest : public ::testing::Test {
 protected:
  void rx(RouteOrigin origin, std::vector<SignalToRib> sigs) {
    rib.rx_signals(origin, origin.default_ad(), std::vector<SignalToRib>(sigs.begin(), sigs.end()));
  }
  std::vector<std::string> tx() {
    std::vector<std::string> out;
    for (const auto& s : rib.tx_signals()) out.push_back(base::to_debug(s.origin) + " " + s.signal.to_string());
    return out;
  }
  std::uint32_t refs(const Ipv4Nh& nh) const {
    auto it = rib.nh_track.find(nh);
    return it == rib.nh_track.end() ? 0xFFFFFFFFu : it->second.ref_count;
  }

  RecordingSink sink;
  Ipv4Rib rib = Ipv4Rib::make_with_sink(sink);
};

// ----------------------------------------------------------------- selection

struct Batch {
  RouteOrigin origin;
  std::vector<SignalToRib> sigs;
  bool tx_after = false;
};
struct SelectionCase {
  const char* name;
  std::vector<Batch> batches;
  bool entry_exists;
  std::optional<RouteOrigin> best;
  std::vector<Ipv4Nh> best_nhs;
  std::size_t proto_count;
  EntryStatus status;
  std::vector<const char*> logs;
};

TEST_F(RibTest, SelectionTable) {
  const char* P = "10.1.0.0/24";
  const std::vector<SelectionCase> cases = {
      {"connected beats OSPF arriving later",
       {{OSPF, {add(P, {gw(2, "10.0.0.2")})}}, {CONN, {add(P, {dev(3)})}}},
       true, CONN, {dev(3)}, 2, EntryStatus::add_or_update(), {"new current best"}},
      {"connected beats OSPF arriving earlier",
       {{CONN, {add(P, {dev(3)})}}, {OSPF, {add(P, {gw(2, "10.0.0.2")})}}},
       true, CONN, {dev(3)}, 2, EntryStatus::add_or_update(), {"Add 10.1.0.0/24 to end"}},
      {"connected beats static",
       {{STAT, {add(P, {gw(2, "10.0.0.2")})}}, {CONN, {add(P, {dev(3)})}}},
       true, CONN, {dev(3)}, 2, EntryStatus::add_or_update(), {}},
      {"static beats OSPF",
       {{OSPF, {add(P, {gw(2, "10.0.0.9")})}}, {STAT, {add(P, {gw(2, "10.0.0.2")})}}},
       true, STAT, {gw(2, "10.0.0.2")}, 2, EntryStatus::add_or_update(), {}},
      {"same origin replaced in place",
       {{OSPF, {add(P, {gw(2, "10.0.0.2")})}, true}, {OSPF, {add(P, {gw(2, "10.0.0.3")})}}},
       true, OSPF, {gw(2, "10.0.0.3")}, 1, EntryStatus::add_or_update(), {"Route Entry Occupied: Update"}},
      {"best deleted with another origin behind it",
       {{CONN, {add(P, {dev(3)})}}, {OSPF, {add(P, {gw(2, "10.0.0.2")})}, true}, {CONN, {del(P)}}},
       true, OSPF, {gw(2, "10.0.0.2")}, 1, EntryStatus::add_or_update(), {"Del Best, found New Best"}},
      {"best deleted, best of two others takes its place",
       {{CONN, {add(P, {dev(3)})}}, {OSPF, {add(P, {gw(2, "10.0.0.2")})}}, {STAT, {add(P, {gw(2, "10.0.0.4")})}, true},
        {CONN, {del(P)}}},
       true, STAT, {gw(2, "10.0.0.4")}, 2, EntryStatus::add_or_update(), {}},
      {"route behind the best deleted",
       {{CONN, {add(P, {dev(3)})}}, {OSPF, {add(P, {gw(2, "10.0.0.2")})}, true}, {OSPF, {del(P)}}},
       true, CONN, {dev(3)}, 1, EntryStatus::no_change(), {}},
      {"last route deleted",
       {{OSPF, {add(P, {gw(2, "10.0.0.2")})}, true}, {OSPF, {del(P)}}},
       true, std::nullopt, {}, 0, EntryStatus::del(OSPF), {"Last origin gone, mark deleted 10.1.0.0/24"}},
      {"undelete before the transmit pass",
       {{OSPF, {add(P, {gw(2, "10.0.0.2")})}, true}, {OSPF, {del(P)}}, {OSPF, {add(P, {gw(2, "10.0.0.3")})}}},
       true, OSPF, {gw(2, "10.0.0.3")}, 1, EntryStatus::add_or_update(),
       {"No current best entry found", "as only item", "Route Entry Occupied: Undeleting 10.1.0.0/24"}},
      {"delete of a missing prefix",
       {{OSPF, {del(P)}}},
       false, std::nullopt, {}, 0, EntryStatus::no_change(), {"Attempt to Del missing entry 10.1.0.0/24"}},
      {"delete of an origin the entry does not hold",
       {{CONN, {add(P, {dev(3)})}, true}, {OSPF, {del(P)}}},
       true, CONN, {dev(3)}, 1, EntryStatus::no_change(), {"Route Entry Occupied 10.1.0.0/24: Del no proto found"}},
      {"add and delete in one batch",
       {{OSPF, {add(P, {gw(2, "10.0.0.2")}), del(P)}}},
       true, std::nullopt, {}, 0, EntryStatus::del(OSPF), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingSink s;
    Ipv4Rib r = Ipv4Rib::make_with_sink(s);
    base::log::Capture cap("debug");
    for (const auto& b : c.batches) {
      r.rx_signals(b.origin, b.origin.default_ad(), std::vector<SignalToRib>(b.sigs.begin(), b.sigs.end()));
      if (b.tx_after) r.tx_signals();
    }
    const Ipv4RibEntry* e = r.rib.get(net(P));
    ASSERT_EQ(e != nullptr, c.entry_exists);
    for (const char* l : c.logs) {
      EXPECT_TRUE(cap.contains(l)) << l << "\n" << cap.text();
    }
    if (e == nullptr) continue;
    EXPECT_EQ(e->protos.size(), c.proto_count);
    EXPECT_EQ(e->status, c.status) << base::to_debug(e->status);
    const Ipv4RibEntryProto* best = r.get_best(net(P));
    ASSERT_EQ(best != nullptr, c.best.has_value());
    if (best != nullptr) {
      EXPECT_EQ(best->origin, *c.best);
      EXPECT_EQ(best->admin_dist, c.best->default_ad());
      EXPECT_EQ(best->ipv4_nhs, c.best_nhs);
    }
  }
}

// After notifications were lost the kernel may report deletions of
// routes the RIB has no more, and connected routes come back with their
// addresses: routine, debug level. OSPF deletes only what it added.
TEST_F(RibTest, RoutineKernelChangesAreDebugLevel) {
  const std::pair<RouteOrigin, base::log::Level> cases[] = {
      {CONN, base::log::Level::Debug}, {STAT, base::log::Level::Debug}, {OSPF, base::log::Level::Error}};
  auto level_of = [](const base::log::Capture& cap, std::string_view text) {
    for (const auto& rec : cap.records()) {
      if (rec.message.find(text) != std::string::npos) return std::optional(rec.level);
    }
    return std::optional<base::log::Level>();
  };
  for (const auto& [origin, level] : cases) {
    SCOPED_TRACE(base::to_debug(origin));
    RecordingSink s;
    Ipv4Rib r = Ipv4Rib::make_with_sink(s);
    base::log::Capture cap("debug");
    r.rx_signals(origin, origin.default_ad(), {SignalToRib::del(net("10.1.0.0/24"))});
    EXPECT_EQ(level_of(cap, "Attempt to Del missing entry 10.1.0.0/24"), level) << cap.text();
  }
  RecordingSink s;
  Ipv4Rib r = Ipv4Rib::make_with_sink(s);
  base::log::Capture cap("debug");
  r.rx_signals(CONN, CONN.default_ad(), {add("10.1.0.0/24", {dev(3)})});
  r.tx_signals();
  r.rx_signals(CONN, CONN.default_ad(), {SignalToRib::del(net("10.1.0.0/24"))});
  r.rx_signals(CONN, CONN.default_ad(), {add("10.1.0.0/24", {dev(3)})});
  EXPECT_EQ(level_of(cap, "Route Entry Occupied: Undeleting 10.1.0.0/24"), base::log::Level::Debug) << cap.text();
  EXPECT_EQ(level_of(cap, "No current best entry found"), base::log::Level::Debug) << cap.text();
}

TEST_F(RibTest, EmptyBatchChangesNothing) {
  base::log::Capture cap;
  rx(OSPF, {});
  EXPECT_FALSE(rib.changed());
  EXPECT_EQ(rib.rx_epoch.ospfv2, Epoch(0));
  EXPECT_TRUE(rib.tx_signals().empty());
  EXPECT_EQ(rib.tx_epoch.epoch, Epoch(0));
  base::log::Capture cap2;
  rib::redist::redist({}, nullptr);
  EXPECT_TRUE(cap.records().empty()) << cap.text();
  EXPECT_TRUE(cap2.records().empty()) << cap2.text();
}

TEST_F(RibTest, EpochsMovePerBatchAndKernelKindsShareOne) {
  rx(CONN, {add("10.0.0.0/24", {dev(2)})});
  rx(STAT, {add("10.2.0.0/24", {gw(2, "10.0.0.2")})});
  rx(OSPF, {add("10.3.0.0/24", {gw(2, "10.0.0.3")})});
  EXPECT_EQ(rib.get_best(net("10.0.0.0/24"))->origin_epoch, Epoch(0));
  EXPECT_EQ(rib.get_best(net("10.2.0.0/24"))->origin_epoch, Epoch(1));
  EXPECT_EQ(rib.get_best(net("10.3.0.0/24"))->origin_epoch, Epoch(0));
  EXPECT_EQ(rib.rx_epoch.kernel, Epoch(2));
  EXPECT_EQ(rib.rx_epoch.ospfv2, Epoch(1));
  EXPECT_TRUE(rib.changed());
}

// -------------------------------------------------------- next-hop tracking

TEST_F(RibTest, NextHopReferenceCounts) {
  const Ipv4Nh a = gw(2, "10.0.0.2");
  const Ipv4Nh b = gw(2, "10.0.0.3");
  rx(OSPF, {add("10.1.0.0/24", {a}), add("10.2.0.0/24", {a})});
  EXPECT_EQ(refs(a), 2u);
  // Replacing a route releases its old next hops.
  rx(OSPF, {add("10.2.0.0/24", {b})});
  EXPECT_EQ(refs(a), 1u);
  EXPECT_EQ(refs(b), 1u);
  rx(OSPF, {del("10.1.0.0/24")});
  EXPECT_EQ(refs(a), 0u);  // kept until the transmit pass
  rib.tx_signals();
  EXPECT_FALSE(rib.nh_track.contains(a));
  EXPECT_EQ(refs(b), 1u);

  base::log::Capture cap;
  rib.nh_track_del(std::vector<Ipv4Nh>{gw(9, "10.9.9.9")});
  EXPECT_TRUE(cap.contains("Attempt to Del missing Nh track entry Ipv4Nh { intf_id: "));
}

struct ResolveCase {
  const char* name;
  std::vector<Batch> batches;  // the last batch brings the OSPF route via 10.0.0.2
  bool resolved;
};

TEST_F(RibTest, ResolutionThroughConnectedRoutes) {
  const std::vector<ResolveCase> cases = {
      {"covered by a connected route", {{CONN, {add("10.0.0.0/24", {dev(2)})}}}, true},
      {"covered by a connected /16 only", {{CONN, {add("10.0.0.0/16", {dev(2)})}}}, true},
      {"a more specific OSPF route wins the match",
       {{CONN, {add("10.0.0.0/24", {dev(2)})}}, {OSPF, {add("10.0.0.0/25", {gw(3, "10.5.0.1")})}}},
       false},
      {"a static kernel route does not resolve", {{STAT, {add("10.0.0.0/24", {gw(3, "10.5.0.1")})}}}, false},
      {"the longest match is an entry without routes",
       {{CONN, {add("10.0.0.0/16", {dev(2)}), add("10.0.0.0/24", {dev(2)})}, true}, {CONN, {del("10.0.0.0/24")}}},
       false},
      {"nothing covers it", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingSink s;
    Ipv4Rib r = Ipv4Rib::make_with_sink(s);
    for (const auto& b : c.batches) {
      r.rx_signals(b.origin, b.origin.default_ad(), std::vector<SignalToRib>(b.sigs.begin(), b.sigs.end()));
      if (b.tx_after) r.tx_signals();
    }
    r.rx_signals(OSPF, 110, {add("10.9.0.0/24", {gw(2, "10.0.0.2")})});
    auto [res, unres] = r.nh_track_route_resolve();
    EXPECT_EQ(res, c.resolved ? std::vector<Ipv4Nh>{gw(2, "10.0.0.2")} : std::vector<Ipv4Nh>{});
    EXPECT_TRUE(unres.empty());
    EXPECT_EQ(r.nh_track.at(gw(2, "10.0.0.2")).flags.contains(NH_FLAGS_RESOLVED), c.resolved);
  }
}

TEST_F(RibTest, ResolvedNextHopAtZeroIsListedOnceThenGone) {
  rx(CONN, {add("10.0.0.0/24", {dev(2)})});
  rx(OSPF, {add("10.9.0.0/24", {gw(2, "10.0.0.2")})});
  rib.tx_signals();
  ASSERT_TRUE(rib.nh_track.at(gw(2, "10.0.0.2")).flags.contains(NH_FLAGS_RESOLVED));
  rx(OSPF, {del("10.9.0.0/24")});
  auto [res, unres] = rib.nh_track_route_resolve();
  EXPECT_TRUE(res.empty());
  EXPECT_EQ(unres, std::vector<Ipv4Nh>{gw(2, "10.0.0.2")});
  EXPECT_FALSE(rib.nh_track.contains(gw(2, "10.0.0.2")));
  auto [res2, unres2] = rib.nh_track_route_resolve();
  EXPECT_TRUE(unres2.empty());
}

// ------------------------------------------------------------- transmit pass

using Strings = std::vector<std::string>;

TEST_F(RibTest, OspfRouteIsSignalledAndWritten) {
  rx(OSPF, {add("10.9.0.0/24", {gw(2, "10.0.0.2")})});
  EXPECT_EQ(tx(), (Strings{"Ospfv2 AddOrUpdate 10.9.0.0/24 [Ipv4Nh { intf_id: IntfId(2), ipv4_addr: Some(10.0.0.2) }]"}));
  EXPECT_EQ(sink.writes.size(), 1u);
  EXPECT_EQ(rib.tx_epoch.epoch, Epoch(1));
  EXPECT_EQ(rib.rib.get(net("10.9.0.0/24"))->status, EntryStatus::no_change());
  // Nothing changed since: nothing at all.
  base::log::Capture cap;
  EXPECT_TRUE(tx().empty());
  EXPECT_TRUE(cap.records().empty());
  EXPECT_EQ(rib.tx_epoch.epoch, Epoch(1));
}

TEST_F(RibTest, KernelRouteIsSignalledButNotWritten) {
  rx(CONN, {add("10.0.0.0/24", {dev(2)})});
  EXPECT_EQ(tx(), (Strings{"Kernel(Connected) AddOrUpdate 10.0.0.0/24 [Ipv4Nh { intf_id: IntfId(2), ipv4_addr: None }]"}));
  EXPECT_TRUE(sink.writes.empty());
}

TEST_F(RibTest, LastRouteDeletedGivesOneDelAndEntryGoes) {
  rx(OSPF, {add("10.9.0.0/24", {gw(2, "10.0.0.2")})});
  tx();
  sink.writes.clear();
  rx(OSPF, {del("10.9.0.0/24")});
  EXPECT_EQ(tx(), (Strings{"Ospfv2 Del 10.9.0.0/24"}));
  EXPECT_EQ(sink.writes, (Strings{"del 10.9.0.0/24"}));
  EXPECT_EQ(rib.rib.get(net("10.9.0.0/24")), nullptr);
}

TEST_F(RibTest, RouteAddedAndDeletedBetweenPassesSendsNothing) {
  rx(OSPF, {add("10.9.0.0/24", {gw(2, "10.0.0.2")})});
  rx(OSPF, {del("10.9.0.0/24")});
  EXPECT_TRUE(tx().empty());
  EXPECT_TRUE(sink.writes.empty());
  EXPECT_EQ(rib.rib.len(), 0u);
}

TEST_F(RibTest, BestChangesWithdrawTheOriginSentBefore) {
  const char* P = "10.5.0.0/24";
  rx(OSPF, {add(P, {gw(2, "10.0.0.2")})});
  tx();
  sink.writes.clear();
  // A connected route arrives: the OSPF route leaves the kernel.
  rx(CONN, {add(P, {dev(3)})});
  EXPECT_EQ(tx(), (Strings{"Ospfv2 Del 10.5.0.0/24",
                           "Kernel(Connected) AddOrUpdate 10.5.0.0/24 [Ipv4Nh { intf_id: IntfId(3), ipv4_addr: None }]"}));
  EXPECT_EQ(sink.writes, (Strings{"del 10.5.0.0/24"}));
  sink.writes.clear();
  // It goes again: the OSPF route comes back into the kernel.
  rx(CONN, {del(P)});
  EXPECT_EQ(tx(), (Strings{"Kernel(Connected) Del 10.5.0.0/24",
                           "Ospfv2 AddOrUpdate 10.5.0.0/24 [Ipv4Nh { intf_id: IntfId(2), ipv4_addr: Some(10.0.0.2) }]"}));
  EXPECT_EQ(sink.writes.size(), 1u);
  EXPECT_EQ(sink.writes[0].rfind("add 10.5.0.0/24", 0), 0u);
}

TEST_F(RibTest, WithdrawnStaticRouteStopsBeingRedistributed) {
  const char* P = "10.6.0.0/24";
  rx(STAT, {add(P, {gw(2, "10.0.0.7")})});
  rx(OSPF, {add(P, {gw(2, "10.0.0.2")})});
  EXPECT_EQ(tx(), (Strings{"Kernel(Static) AddOrUpdate 10.6.0.0/24 [Ipv4Nh { intf_id: IntfId(2), ipv4_addr: Some(10.0.0.7) }]"}));
  EXPECT_TRUE(sink.writes.empty());
  rx(STAT, {del(P)});
  const Strings out = tx();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], "Kernel(Static) Del 10.6.0.0/24");
  EXPECT_EQ(out[1].rfind("Ospfv2 AddOrUpdate 10.6.0.0/24", 0), 0u);
  EXPECT_EQ(sink.writes.size(), 1u);
}

TEST_F(RibTest, GatewayReachabilityWithdrawsAndRestores) {
  rx(CONN, {add("10.0.0.0/24", {dev(2)})});
  rx(OSPF, {add("10.9.0.0/24", {gw(2, "10.0.0.2")}), add("10.8.0.0/24", {gw(2, "10.0.0.2")})});
  tx();
  sink.writes.clear();

  rx(CONN, {del("10.0.0.0/24")});
  Strings out = tx();
  std::sort(out.begin(), out.end());
  EXPECT_EQ(out, (Strings{"Kernel(Connected) Del 10.0.0.0/24", "Ospfv2 Del 10.8.0.0/24", "Ospfv2 Del 10.9.0.0/24"}));
  EXPECT_EQ(sink.writes.size(), 2u);
  ASSERT_NE(rib.get_best(net("10.9.0.0/24")), nullptr);  // still in the RIB

  sink.writes.clear();
  rx(CONN, {add("10.0.0.0/24", {dev(2)})});
  out = tx();
  EXPECT_EQ(out.size(), 3u);
  EXPECT_EQ(std::count_if(out.begin(), out.end(), [](const auto& s) { return s.rfind("Ospfv2 AddOrUpdate", 0) == 0; }), 2);
  EXPECT_EQ(sink.writes.size(), 2u);

  // Deleting a route withdrawn for its gateway sends nothing more.
  rx(CONN, {del("10.0.0.0/24")});
  tx();
  sink.writes.clear();
  rx(OSPF, {del("10.9.0.0/24")});
  EXPECT_TRUE(tx().empty());
  EXPECT_TRUE(sink.writes.empty());
}

TEST_F(RibTest, DiscardRouteIsDeletedAsBlackhole) {
  rx(OSPF, {add("10.7.0.0/16", {})});
  EXPECT_EQ(tx(), (Strings{"Ospfv2 AddOrUpdate 10.7.0.0/16 []"}));
  rx(OSPF, {del("10.7.0.0/16")});
  tx();
  EXPECT_EQ(sink.writes, (Strings{"add 10.7.0.0/16 []", "del blackhole 10.7.0.0/16"}));
  // Once it has a next hop it is an ordinary route again.
  sink.writes.clear();
  rx(OSPF, {add("10.7.0.0/16", {})});
  tx();
  rx(OSPF, {add("10.7.0.0/16", {gw(2, "10.0.0.2")})});
  tx();
  rx(OSPF, {del("10.7.0.0/16")});
  tx();
  EXPECT_EQ(sink.writes.back(), "del 10.7.0.0/16");
}

// A slice that fails to send (ENOBUFS) loses nothing: it waits out a
// backoff, during which the loop does not spin on it, and goes again.
TEST_F(RibTest, KernelWritesThatFailToSendAreSentAgainAfterABackoff) {
  struct FailingSink : RecordingSink {
    int send_error() override { return fails-- > 0 ? ENOBUFS : 0; }
    int fails = 2;
  } failing;
  Ipv4Rib r = Ipv4Rib::make_with_sink(failing);
  r.rx_signals(OSPF, OSPF.default_ad(), {add("10.1.0.0/24", {gw(2, "10.0.0.2")}), add("10.2.0.0/24", {dev(2)})});
  r.tx_signals();
  EXPECT_EQ(failing.writes.size(), 2u);
  EXPECT_FALSE(r.kernel_installed(net("10.1.0.0/24")));
  EXPECT_FALSE(r.kernel_writes_pending());  // backing off
  ASSERT_TRUE(r.next_deadline().has_value());
  const auto first_wait = *r.next_deadline() - mono_now();
  EXPECT_LE(first_wait, KERNEL_RETRY_FIRST);

  for (int failed_sends = 1; failed_sends <= 2; ++failed_sends) {
    std::this_thread::sleep_until(*r.next_deadline());
    EXPECT_TRUE(r.kernel_writes_pending());
    r.tx_signals();
  }
  // The second failure doubled the wait; the third send went through,
  // each send the same writes in the same order.
  ASSERT_EQ(failing.writes.size(), 6u);
  const std::vector<std::string> once(failing.writes.begin(), failing.writes.begin() + 2);
  EXPECT_EQ(std::set<std::string>(once.begin(), once.end()),
            (std::set<std::string>{"add 10.1.0.0/24 [Ipv4Nh { intf_id: IntfId(2), ipv4_addr: Some(10.0.0.2) }]",
                                   "add 10.2.0.0/24 [Ipv4Nh { intf_id: IntfId(2), ipv4_addr: None }]"}));
  for (std::size_t sent = 1; sent < 3; ++sent) {
    EXPECT_EQ(std::vector<std::string>(failing.writes.begin() + 2 * sent, failing.writes.begin() + 2 * sent + 2), once);
  }
  EXPECT_TRUE(r.kernel_installed(net("10.1.0.0/24")));
  EXPECT_TRUE(r.kernel_installed(net("10.2.0.0/24")));
  EXPECT_FALSE(r.next_deadline().has_value());
}

// What the kernel refuses is shown as not installed until it takes it; an
// add refused because another owner's route holds the prefix is never
// sent as a replacement, and a prefix no longer wanted is not retried.
TEST_F(RibTest, RefusedRoutesAreNotInstalledAndNeverReplaceAnotherOwners) {
  struct RefusingSink : RecordingSink {
    int answer() override {
      if (writes.back().starts_with("del any")) return ESRCH;
      if (writes.back().find("10.1.0.0/24") != std::string::npos) return EEXIST;
      if (writes.back().find("10.2.0.0/24") != std::string::npos) return ENETDOWN;
      return 0;
    }
  } refusing;
  Ipv4Rib r = Ipv4Rib::make_with_sink(refusing);
  r.rx_signals(OSPF, OSPF.default_ad(),
               {add("10.1.0.0/24", {dev(2)}), add("10.2.0.0/24", {dev(3)}), add("10.3.0.0/24", {dev(2)})});
  r.tx_signals();
  while (r.kernel_writes_pending()) r.tx_signals();
  EXPECT_FALSE(r.kernel_installed(net("10.1.0.0/24")));
  EXPECT_FALSE(r.kernel_installed(net("10.2.0.0/24")));
  EXPECT_TRUE(r.kernel_installed(net("10.3.0.0/24")));
  // Nothing of ours holds them: withdrawing them deletes nothing.
  r.rx_signals(OSPF, OSPF.default_ad(), {del("10.1.0.0/24"), del("10.2.0.0/24"), del("10.3.0.0/24")});
  r.tx_signals();
  r.kernel().retry_refused();
  r.tx_signals();
  EXPECT_EQ(refusing.writes.back(), "del 10.3.0.0/24");
  // The three adds, the take-over of 10.1.0.0/24 (a delete of protocol 73
  // and a create, which the other owner's route refuses again), the delete.
  EXPECT_EQ(refusing.writes.size(), 6u);
  EXPECT_EQ(refusing.writes[3], "del any 10.1.0.0/24");
}

// A burst larger than a slice reaches the kernel a slice per pass, each
// prefix once; a prefix written already that changes meanwhile is written
// again behind the burst, not lost or taken before the rest.
TEST_F(RibTest, KernelWritesGoOutASlicePerPassInOrder) {
  const std::size_t n = 2 * KERNEL_WRITES_PER_SLICE + 10;
  const auto prefix = [](std::size_t i) { return fmt::format("10.{}.{}.0/24", i / 256, i % 256); };
  std::vector<SignalToRib> sigs;
  for (std::size_t i = 0; i < n; ++i) sigs.push_back(add(prefix(i).c_str(), {dev(2)}));
  rx(OSPF, std::move(sigs));
  EXPECT_EQ(tx().size(), n);
  EXPECT_EQ(sink.writes.size(), KERNEL_WRITES_PER_SLICE);
  EXPECT_TRUE(rib.kernel_writes_pending());

  rx(OSPF, {del("10.0.0.0/24")});
  EXPECT_EQ(tx().size(), 1u);
  EXPECT_EQ(sink.writes.size(), 2 * KERNEL_WRITES_PER_SLICE);
  EXPECT_TRUE(tx().empty());
  EXPECT_FALSE(rib.kernel_writes_pending());
  ASSERT_EQ(sink.writes.size(), n + 1);
  std::set<std::string> added;
  for (std::size_t i = 0; i < n; ++i) {
    ASSERT_EQ(sink.writes[i].rfind("add ", 0), 0u) << i << " " << sink.writes[i];
    added.insert(sink.writes[i].substr(4, sink.writes[i].find(' ', 4) - 4));
  }
  std::set<std::string> want;
  for (std::size_t i = 0; i < n; ++i) want.insert(prefix(i));
  EXPECT_EQ(added, want);
  EXPECT_EQ(sink.writes.back(), "del 10.0.0.0/24");
}

// A withdrawal of KERNEL_BURST_MIN prefixes or more is held while it
// grows, so that the sweep spans all of it: no delete leaves (and the loop
// is not kept busy) until no prefix came for KERNEL_BURST_QUIET, or until
// KERNEL_BURST_HOLD_MAX after the hold began however fast they come; that
// time is spent once until the queue is empty, then a slice leaves every
// pass. A smaller withdrawal, and a burst of adds, is written in the pass
// that brings it.
TEST_F(RibTest, KernelWithdrawalIsHeldWhileItGrows) {
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    // Between the passes that each bring KERNEL_BURST_MIN / 4 more.
    milliseconds gap;
    // Passes that bring more after the one that starts the burst.
    std::size_t more;
    // From the burst's start to its first write.
    milliseconds held;
    // The first slice left prefixes queued: a burst that comes then is
    // written at once.
    bool left;
  };
  const milliseconds q = KERNEL_BURST_QUIET;
  const std::size_t past_max = KERNEL_BURST_HOLD_MAX / (q / 2) + 5;
  const Case cases[] = {
      {"one pass", q, 0, q, false},
      {"prefixes keep coming within the quiet time", q / 2, 6, 3 * q + q, false},
      {"prefixes keep coming past the longest hold", q / 2, past_max, KERNEL_BURST_HOLD_MAX, true},
  };
  const auto prefix = [](std::size_t i) { return fmt::format("10.{}.{}.0/24", i / 256 % 256, i % 256); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingSink rec;
    testutil::StepClock clock;
    Ipv4Rib r = Ipv4Rib::make_with_sink(rec, clock.clock());
    // Every route the case withdraws, installed first: the adds go out in
    // the pass that brings them, a slice at a time.
    const std::size_t total = 2 * KERNEL_BURST_MIN + (c.more + 1) * (KERNEL_BURST_MIN / 4) + 1;
    std::vector<SignalToRib> adds;
    for (std::size_t i = 0; i < total; ++i) adds.push_back(add(prefix(i).c_str(), {dev(2)}));
    r.rx_signals(OSPF, OSPF.default_ad(), std::move(adds));
    r.tx_signals();
    ASSERT_EQ(rec.writes.size(), std::min(total, KERNEL_WRITES_PER_SLICE));
    for (int pass = 0; pass < 100 && r.kernel_writes_pending(); ++pass) r.tx_signals();
    ASSERT_EQ(rec.writes.size(), total);
    rec.writes.clear();

    std::size_t next = 0;
    const auto batch = [&next, &prefix](std::size_t count) {
      std::vector<SignalToRib> sigs;
      for (std::size_t i = 0; i < count; ++i, ++next) sigs.push_back(del(prefix(next).c_str()));
      return sigs;
    };
    const MonoInstant start = clock();
    r.rx_signals(OSPF, OSPF.default_ad(), batch(KERNEL_BURST_MIN));
    r.tx_signals();
    std::size_t sent = KERNEL_BURST_MIN;
    std::optional<MonoInstant> first_write;
    for (std::size_t pass = 0; !first_write && pass < c.more + 100; ++pass) {
      ASSERT_TRUE(rec.writes.empty());
      EXPECT_FALSE(r.kernel_writes_pending());
      ASSERT_TRUE(r.next_deadline());
      // The loop sleeps until the hold ends, unless prefixes come first.
      const MonoInstant wake = pass < c.more ? std::min(*r.next_deadline(), clock() + c.gap) : *r.next_deadline();
      ASSERT_GT(wake, clock());
      clock.advance(wake - clock());
      if (pass < c.more && clock() - start < KERNEL_BURST_HOLD_MAX) {
        r.rx_signals(OSPF, OSPF.default_ad(), batch(KERNEL_BURST_MIN / 4));
        sent += KERNEL_BURST_MIN / 4;
      }
      r.tx_signals();
      if (!rec.writes.empty()) first_write = clock();
    }
    ASSERT_TRUE(first_write);
    EXPECT_EQ(*first_write - start, c.held);
    EXPECT_EQ(rec.writes.size(), std::min(sent, KERNEL_WRITES_PER_SLICE));

    r.rx_signals(OSPF, OSPF.default_ad(), batch(KERNEL_BURST_MIN));
    sent += KERNEL_BURST_MIN;
    const std::size_t before = rec.writes.size();
    r.tx_signals();
    EXPECT_EQ(rec.writes.size() > before, c.left);
    if (!c.left) {
      EXPECT_EQ(r.next_deadline(), clock() + q);
      clock.advance(q);
    }
    for (int pass = 0; pass < 10 && r.kernel_writes_pending(); ++pass) r.tx_signals();
    EXPECT_EQ(rec.writes.size(), sent);
    EXPECT_EQ(r.next_deadline(), std::nullopt);
    r.rx_signals(OSPF, OSPF.default_ad(), batch(1));
    r.tx_signals();
    EXPECT_EQ(rec.writes.size(), sent + 1);
    EXPECT_EQ(rec.writes.back(), "del " + prefix(next - 1));
  }
}

TEST_F(RibTest, TransmitPassLogs) {
  rx(OSPF, {add("10.9.0.0/24", {gw(2, "10.0.0.2")})});
  base::log::Capture cap("debug");
  tx();
  EXPECT_TRUE(cap.contains("Tx Signals epoch Epoch(0) Ending"));
  EXPECT_TRUE(cap.contains("Tx Signals Epoch(0), generated 1 signals from the RIB"));
  EXPECT_EQ(cap.count("Tx Signals moved to next Tx Epoch(1)"), 2u);
  EXPECT_TRUE(cap.contains("NH track newly unresolved []"));
}

// ----------------------------------------------------------------- views

TEST_F(RibTest, SnapshotAndLongestMatch) {
  rx(CONN, {add("10.0.0.0/24", {dev(2)})});
  rx(OSPF, {add("10.9.0.0/24", {gw(2, "10.0.0.2")}), add("10.0.0.0/24", {gw(2, "10.0.0.2")})});
  rx(OSPF, {add("10.10.0.0/24", {gw(2, "10.0.0.2")})});
  rx(OSPF, {del("10.10.0.0/24")});
  auto all = rib.snapshot({});
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.cmp(b) < 0; });
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].ipv4_net, net("10.0.0.0/24"));
  EXPECT_EQ(all[0].entry.origin, CONN);
  EXPECT_EQ(rib.snapshot({OSPF}).size(), 1u);
  EXPECT_EQ(rib.snapshot({STAT}).size(), 0u);
  EXPECT_EQ(rib.overview().route_count, 3u);  // the emptied entry waits for the transmit pass

  EXPECT_EQ(rib.rib.lpm(addr("10.0.0.77"))->origin, CONN);
  EXPECT_EQ(rib.rib.lpm(addr("10.10.0.1")), nullptr);
  EXPECT_EQ(rib.rib.lpm(addr("192.0.2.1")), nullptr);
  rx(OSPF, {add("0.0.0.0/0", {gw(2, "10.0.0.2")})});
  EXPECT_EQ(rib.rib.lpm(addr("192.0.2.1"))->origin, OSPF);
}

// ------------------------------------------------------ kernel routes in

nl::NlRoute kroute(std::uint32_t table, netlink::NlProtocol proto, const char* prefix, std::vector<nl::NlNh> nhs) {
  nl::NlRoute r;
  r.table_id = netlink::NlTable::from_kernel(table);
  r.scope = netlink::NlScope::universe();
  r.src_protocol = proto;
  r.ip_net = *base::IpNet::parse(prefix);
  r.nhs = nl::NlNhs(std::move(nhs));
  return r;
}
nl::NlNh knh(std::uint32_t idx, const char* ip = nullptr) {
  nl::NlNh n{IntfId(idx), std::nullopt};
  if (ip != nullptr) {
    if (auto v4 = base::Ipv4Addr::parse(ip)) {
      n.ip = *v4;
    } else {
      n.ip = *base::Ipv6Addr::parse(ip);
    }
  }
  return n;
}
// The `i`th of a run of /24s, 10.0.0.0/24 on.
std::string nth_24(std::size_t i) { return fmt::format("10.{}.{}.0/24", i / 256, i % 256); }
// A dump of `n` boot routes via 192.0.2.1, in prefix order.
nl::NlRouteList boot_dump(std::size_t n) {
  nl::NlRouteList dump;
  for (std::size_t i = 0; i < n; ++i) {
    dump.emplace_back(nl::NlModifyAction::Add,
                      kroute(254, netlink::NlProtocol::Boot, nth_24(i).c_str(), {knh(2, "192.0.2.1")}));
  }
  return dump;
}

struct KernelCase {
  const char* name;
  nl::NlRoute route;
  std::optional<RouteOrigin> origin;
  const char* log;
};

TEST_F(RibTest, KernelRoutesIntoTheRib) {
  using P = netlink::NlProtocol;
  const std::vector<KernelCase> cases = {
      {"boot via a gateway is static", kroute(254, P::Boot, "10.2.0.0/24", {knh(2, "10.0.0.2")}), STAT, nullptr},
      {"dhcp via a gateway is static", kroute(254, P::Dhcp, "0.0.0.0/0", {knh(2, "10.0.0.1")}), STAT, nullptr},
      {"protocol static is ignored", kroute(254, P::Static, "10.2.0.0/24", {knh(2, "10.0.0.2")}), std::nullopt, nullptr},
      {"another daemon's route is ignored", kroute(254, P::Bird, "10.2.0.0/24", {knh(2, "10.0.0.2")}), std::nullopt,
       nullptr},
      {"a protocol number nobody named is another daemon's route",
       kroute(254, P::from_kernel(186), "10.2.0.0/24", {knh(2, "10.0.0.2")}), std::nullopt,
       "Ignoring netlink route to RIB of protocol Other(186) 10.2.0.0/24"},
      {"no gateway is connected whatever the protocol", kroute(254, P::Static, "10.3.0.0/24", {knh(2)}), CONN, nullptr},
      {"kernel's own prefix route is connected", kroute(254, P::Kernel, "10.0.0.0/24", {knh(2)}), CONN, nullptr},
      {"local table", kroute(255, P::Kernel, "10.0.0.1/32", {knh(2)}), std::nullopt, "Ignoring netlink route to RIB"},
      {"another table", kroute(100, P::Boot, "10.4.0.0/24", {knh(2, "10.0.0.2")}), std::nullopt,
       "Ignoring netlink route to RIB"},
      {"loopback range", kroute(254, P::Boot, "127.0.0.0/8", {knh(1)}), std::nullopt, "Ignoring netlink route to RIB"},
      {"IPv6", kroute(254, P::Boot, "2001:db8::/64", {knh(2)}), std::nullopt, nullptr},
      {"multipath", kroute(254, P::Boot, "10.5.0.0/24", {knh(2, "10.0.0.2"), knh(3, "10.1.0.2")}), std::nullopt,
       "ECMP from Kernel to RIB not implemented yet NlRoute"},
      {"no next hop", kroute(254, P::Boot, "10.5.0.0/24", {}), std::nullopt, nullptr},
      {"IPv6 gateway", kroute(254, P::Boot, "10.5.0.0/24", {knh(2, "fe80::1")}), std::nullopt, "Not impl yet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingSink s;
    Ipv4Rib r = Ipv4Rib::make_with_sink(s);
    base::log::Capture cap;
    nl_signal_rib({{nl::NlModifyAction::Add, c.route}}, r);
    if (c.log != nullptr) {
      EXPECT_TRUE(cap.contains(c.log)) << cap.text();
    }
    if (c.route.src_protocol.name().empty()) {
      for (const auto& rec : cap.records()) EXPECT_NE(rec.level, base::log::Level::Error) << rec.message;
    }
    if (!c.origin) {
      EXPECT_EQ(r.rib.len(), 0u);
      EXPECT_FALSE(r.changed());
      continue;
    }
    const auto* v4 = c.route.ip_net.v4();
    const Ipv4RibEntryProto* best = r.get_best(*v4);
    ASSERT_NE(best, nullptr);
    EXPECT_EQ(best->origin, *c.origin);
    EXPECT_EQ(best->admin_dist, c.origin->default_ad());
    // The same record as a removal takes it out again.
    nl_signal_rib({{nl::NlModifyAction::Del, c.route}}, r);
    EXPECT_EQ(r.get_best(*v4), nullptr);
  }
}

// The prefixes of the RIB's kernel routes, as "C 10.0.0.0/24" (connected)
// or "S ..." (static), sorted.
std::vector<std::string> kernel_routes(const Ipv4Rib& rib) {
  std::vector<std::string> out;
  for (const auto& [prefix, e] : rib.rib.db) {
    for (const auto& p : e.protos) {
      if (auto k = p.origin.kernel_kind()) {
        out.push_back((*k == RouteOriginKernel::Connected ? "C " : "S ") + prefix.to_string());
      }
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

using testutil::ListRouteDump;
using Step = nl::NlDumpStep;

// A re-read takes out of the RIB the kernel routes it lacks, once read
// whole; one cut short only adds what it lists. Either way its end is told
// once.
TEST_F(RibTest, AReReadTakesOutWhatItLacksOnlyWhenReadWhole) {
  using P = netlink::NlProtocol;
  using A = nl::NlModifyAction;
  const auto conn_a = kroute(254, P::Kernel, "10.0.0.0/24", {knh(2)});
  const auto conn_b = kroute(254, P::Kernel, "10.1.0.0/24", {knh(3)});
  const auto stat_c = kroute(254, P::Boot, "10.2.0.0/24", {knh(2, "10.0.0.2")});
  nl_signal_rib({{A::Add, conn_a}, {A::Add, conn_b}, {A::Add, stat_c}}, rib);
  rx(OSPF, {add("10.1.0.0/24", {gw(2, "10.0.0.9")})});
  tx();
  EXPECT_EQ(nl_reread_take_end(rib), std::nullopt);
  nl_reread_begin(rib, ListRouteDump::whole({{A::Add, conn_a}}, Step::Cut));
  EXPECT_FALSE(nl_intake_slice(rib));
  EXPECT_EQ(kernel_routes(rib), (std::vector<std::string>{"C 10.0.0.0/24", "C 10.1.0.0/24", "S 10.2.0.0/24"}));
  EXPECT_EQ(nl_reread_take_end(rib), false);
  nl_reread_begin(rib, ListRouteDump::whole({{A::Add, conn_a}}));
  EXPECT_FALSE(nl_intake_slice(rib));
  EXPECT_EQ(kernel_routes(rib), std::vector<std::string>{"C 10.0.0.0/24"});
  EXPECT_EQ(rib.get_best(net("10.1.0.0/24"))->origin, OSPF);
  EXPECT_EQ(nl_reread_take_end(rib), true);
  EXPECT_EQ(nl_reread_take_end(rib), std::nullopt);
}

// A dump read a part per pass ends as one read whole: it is not asked for
// before a pass takes its begin off the queue, each pass reads one part,
// and the comparison waits for its end. A try cut short and read
// again counts for what it listed, its successor alone for what is gone.
TEST_F(RibTest, AReReadInPartsEndsAsOneReadWhole) {
  using P = netlink::NlProtocol;
  using A = nl::NlModifyAction;
  const auto conn = kroute(254, P::Kernel, "10.0.0.0/24", {knh(2)});
  const auto a = kroute(254, P::Boot, "10.1.0.0/24", {knh(2, "10.0.0.2")});
  const auto b = kroute(254, P::Boot, "10.2.0.0/24", {knh(2, "10.0.0.2")});
  const auto gone = kroute(254, P::Boot, "10.3.0.0/24", {knh(2, "10.0.0.2")});
  // Of another protocol, another table, another family: never the RIB's.
  const auto bgp = kroute(254, P::from_kernel(186), "10.4.0.0/24", {});
  const auto other_table = kroute(100, P::Boot, "10.5.0.0/24", {knh(2, "10.0.0.2")});
  const auto v6 = kroute(254, P::Kernel, "2001:db8::/64", {knh(2)});
  const nl::NlRouteList dump{{A::Add, conn}, {A::Add, bgp}, {A::Add, a}, {A::Add, other_table}, {A::Add, v6},
                             {A::Add, b}};
  const std::vector<std::string> after{"C 10.0.0.0/24", "S 10.1.0.0/24", "S 10.2.0.0/24"};
  struct Case {
    const char* what;
    std::vector<ListRouteDump::Part> parts;
  } cases[] = {
      {"read whole", {{dump, Step::Whole}}},
      {"a part per record", {}},
      {"a try cut short, then one read whole",
       {{{{A::Add, conn}, {A::Add, a}}, Step::More}, {{{A::Add, gone}}, Step::Again}, {dump, Step::Whole}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingSink s;
    Ipv4Rib r = Ipv4Rib::make_with_sink(s);
    nl_signal_rib({{A::Add, conn}, {A::Add, gone}}, r);
    int reads = 0;
    std::vector<ListRouteDump::Part> parts = c.parts;
    if (parts.empty()) {
      for (const auto& rec : dump) parts.push_back({{rec}, Step::More});
      parts.back().second = Step::Whole;
    }
    const std::size_t n = parts.size();
    nl_reread_begin(r, std::make_unique<ListRouteDump>(std::move(parts), &reads));
    EXPECT_EQ(reads, 0);  // not begun before a slice reaches it
    std::size_t passes = 0;
    while (nl_intake_slice(r)) {
      ++passes;
      ASSERT_LT(passes, 100u);
      EXPECT_EQ(reads, static_cast<int>(passes));
      // Nothing is taken as gone before the dump has ended.
      EXPECT_NE(r.get_best(net("10.3.0.0/24")), nullptr);
    }
    EXPECT_EQ(static_cast<std::size_t>(reads), n);
    EXPECT_EQ(kernel_routes(r), after);
    EXPECT_EQ(nl_reread_take_end(r), true);
  }
}

// Notifications read while a re-read's dump is read, fed before or after
// any of its parts: the RIB ends as the kernel is. A record the dump read
// before a notification of its prefix is overridden by it; one read after
// it is older than it and passed over, and the comparison leaves the
// prefix alone.
TEST_F(RibTest, NotificationsInterleavedWithAReReadEndAsTheKernelIs) {
  using P = netlink::NlProtocol;
  using A = nl::NlModifyAction;
  const auto a = kroute(254, P::Boot, "10.1.0.0/24", {knh(2, "10.0.0.2")});
  const auto b = kroute(254, P::Boot, "10.2.0.0/24", {knh(2, "10.0.0.2")});
  const auto c = kroute(254, P::Boot, "10.3.0.0/24", {knh(2, "10.0.0.2")});
  const auto d = kroute(254, P::Boot, "10.4.0.0/24", {knh(2, "10.0.0.2")});
  // The kernel held A, B and D when the dump began, and the dump lists
  // them; while it was read, A was deleted, C added where the dump had
  // passed, and D deleted once the part listing it was made (the kernel
  // makes a dump's next part ahead of its read). The notifications tell
  // each.
  const nl::NlRouteList dump{{A::Add, a}, {A::Add, b}, {A::Add, d}};
  const nl::NlRouteList told{{A::Del, a}, {A::Add, c}, {A::Del, d}};
  const std::vector<std::string> kernel{"S 10.2.0.0/24", "S 10.3.0.0/24"};
  for (std::size_t at = 0; at <= dump.size(); ++at) {
    SCOPED_TRACE(at);
    RecordingSink s;
    Ipv4Rib r = Ipv4Rib::make_with_sink(s);
    nl_signal_rib({{A::Add, a}, {A::Add, d}}, r);
    nl_reread_begin(r, ListRouteDump::per_route(dump));
    // `at` parts read, then the notifications fed (with the next part).
    for (std::size_t i = 0; i < at; ++i) nl_intake_slice(r);
    nl_intake_rib(told, r);
    nl_intake_all(r);
    EXPECT_EQ(kernel_routes(r), kernel);
    EXPECT_EQ(nl_reread_take_end(r), true);
  }
}

// What a re-read says of a prefix is passed over once a notification of
// it, read after the dump, was fed: the notification is as new or newer,
// the dump may be older. Both ways: a route the dump lacks that a later
// notification added stays, a route the dump lists that a later
// notification deleted stays deleted.
TEST_F(RibTest, AReReadDoesNotOvertakeTheNotificationsAfterIt) {
  using P = netlink::NlProtocol;
  using A = nl::NlModifyAction;
  const auto old_a = kroute(254, P::Boot, "10.3.0.0/24", {knh(2, "10.0.0.2")});
  const auto new_b = kroute(254, P::Boot, "10.4.0.0/24", {knh(2, "10.0.0.2")});
  nl_signal_rib({{A::Add, old_a}}, rib);
  nl_reread_begin(rib, ListRouteDump::whole({{A::Add, old_a}}));
  // Read after the dump was asked for, fed before its records.
  nl_intake_rib({{A::Del, old_a}, {A::Add, new_b}}, rib);
  nl_intake_all(rib);
  EXPECT_EQ(kernel_routes(rib), std::vector<std::string>{"S 10.4.0.0/24"});
}

// A mark where the kernel dropped the routes through a link takes out the
// kernel routes through it, at its place among the route records: a
// route through the link added after the mark stays. The routes through
// other links stay, and so do the routes of ours with a next hop
// elsewhere.
TEST_F(RibTest, AFlushMarkTakesOutTheRoutesThroughTheLinkAtItsPlace) {
  using P = netlink::NlProtocol;
  using A = nl::NlModifyAction;
  const auto conn2 = kroute(254, P::Kernel, "10.0.0.0/24", {knh(2)});
  const auto conn3 = kroute(254, P::Kernel, "10.1.0.0/24", {knh(3)});
  const auto via2 = kroute(254, P::Boot, "10.2.0.0/24", {knh(2, "10.0.0.2")});
  const auto via3 = kroute(254, P::Boot, "10.3.0.0/24", {knh(3, "10.1.0.2")});
  const auto later2 = kroute(254, P::Boot, "10.4.0.0/24", {knh(2, "10.0.0.3")});
  // With only its connected route through it, a link's subnets are all
  // there is to look at; with a route through a gateway too, the table.
  struct Case {
    const char* what;
    nl::NlRouteList before;
    std::vector<std::string> after;
  } cases[] = {
      {"only the connected route", {{A::Add, conn2}, {A::Add, conn3}, {A::Add, via3}},
       {"S 10.3.0.0/24", "S 10.4.0.0/24", "C 10.1.0.0/24"}},
      {"a route through a gateway too", {{A::Add, conn2}, {A::Add, conn3}, {A::Add, via2}, {A::Add, via3}},
       {"S 10.3.0.0/24", "S 10.4.0.0/24", "C 10.1.0.0/24"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingSink s;
    Ipv4Rib r = Ipv4Rib::make_with_sink(s);
    nl_signal_rib(c.before, r);
    std::vector<KernelIntakeMark> marks{{0, KernelFlushedVia{IntfId(2), {net("10.0.0.0/24")}}}};
    nl_intake_rib({{A::Add, later2}}, r, std::move(marks));
    EXPECT_FALSE(r.kernel_intake_pending());
    std::sort(c.after.begin(), c.after.end());
    EXPECT_EQ(kernel_routes(r), c.after);
  }
}

// A mark among the route records of one read acts where it came: on the
// routes before it, not on those after it.
TEST_F(RibTest, AMarkAmongRouteRecordsActsWhereItCame) {
  using P = netlink::NlProtocol;
  using A = nl::NlModifyAction;
  const auto a = kroute(254, P::Boot, "10.5.0.0/24", {knh(2, "192.0.2.1")});
  const auto b = kroute(254, P::Boot, "10.6.0.0/24", {knh(2, "192.0.2.1")});
  struct Case {
    std::size_t routes_before;
    std::vector<std::string> after;
  } cases[] = {
      {0, {"S 10.5.0.0/24", "S 10.6.0.0/24"}},
      {1, {"S 10.6.0.0/24"}},
      {2, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.routes_before);
    RecordingSink s;
    Ipv4Rib r = Ipv4Rib::make_with_sink(s);
    nl_intake_rib({{A::Add, a}, {A::Add, b}}, r, {{c.routes_before, KernelFlushedVia{IntfId(2), {}}}});
    nl_intake_all(r);
    EXPECT_EQ(kernel_routes(r), c.after);
  }
}

// A mark where a preferred source went takes out the kernel routes with
// that source, and no other.
TEST_F(RibTest, ASourceMarkTakesOutTheRoutesWithThatSource) {
  using P = netlink::NlProtocol;
  using A = nl::NlModifyAction;
  auto with_src = [](nl::NlRoute r, const char* src) {
    r.prefsrc = addr(src);
    return r;
  };
  nl_signal_rib({{A::Add, with_src(kroute(254, P::Boot, "10.5.0.0/24", {knh(2, "10.0.0.2")}), "192.0.2.1")},
                 {A::Add, with_src(kroute(254, P::Boot, "10.6.0.0/24", {knh(2, "10.0.0.2")}), "192.0.2.9")},
                 {A::Add, kroute(254, P::Boot, "10.7.0.0/24", {knh(2, "10.0.0.2")})}},
                rib);
  // A route that took the place of one with the source, without it, stays.
  nl_signal_rib({{A::Add, kroute(254, P::Boot, "10.6.0.0/24", {knh(2, "10.0.0.2")})}}, rib);
  nl_intake_rib({}, rib, {{0, KernelFlushedSource{addr("192.0.2.1")}}, {0, KernelFlushedSource{addr("192.0.2.9")}}});
  EXPECT_EQ(kernel_routes(rib), (std::vector<std::string>{"S 10.6.0.0/24", "S 10.7.0.0/24"}));
}

// --------------------------------------- an address that goes, as the kernel tells it

// Reads of the notification socket replayed as the loop takes them: the
// marks of what the kernel dropped without a word, judged against the
// interface table, then the links, the addresses, and the routes with the
// marks among them. The link is "r0" (index 2).
class KernelToldTest : public RibTest {
 protected:
  using A = nl::NlModifyAction;
  using P = netlink::NlProtocol;
  // One record of a read: a link, an address or a route.
  using Rec = std::variant<nl::NlIntfList::value_type, nl::NlIntfAddrList::value_type, nl::NlRouteList::value_type>;

  void read(const std::vector<Rec>& recs) {
    nl::NlRecvLists l;
    for (std::size_t seq = 0; seq < recs.size(); ++seq) {
      if (const auto* i = std::get_if<0>(&recs[seq])) {
        l.intfs.push_back(*i);
        l.intf_seq.push_back(seq);
      } else if (const auto* a = std::get_if<1>(&recs[seq])) {
        l.addrs.push_back(*a);
        l.addr_seq.push_back(seq);
      } else {
        l.routes.push_back(std::get<2>(recs[seq]));
      }
    }
    std::vector<KernelIntakeMark> marks = kernel_flush_marks(l, sys->rw.os_intf_db);
    nl_signal_intfs(l.intfs, *sys, epoll, nullptr);
    nl_signal_intfs_addrs(l.addrs, *sys, nullptr);
    nl_intake_rib(std::move(l.routes), rib, std::move(marks));
    nl_intake_all(rib);
  }

  static Rec link(bool up) {
    nl::NlIntf i;
    i.ni_name = "r0";
    i.ni_index = IntfId(2);
    i.ni_ifi_type = nl::NlIntfType::NlIntfEther;
    // BROADCAST,MULTICAST, and UP,LOWER_UP when up
    i.ni_ifi_flags = netlink::NetDevFlags(up ? 0x11003 : 0x1002);
    i.ni_ifi_mtu = packet::ospf::Mtu(1500);
    return Rec(std::in_place_index<0>, A::Add, i);
  }
  static Rec address(A action, const char* prefix, bool secondary = false) {
    nl::NlIntfAddr a;
    a.nia_index = IntfId(2);
    a.nia_prefix = *base::IpNet::parse(prefix);
    a.nia_flags = netlink::IfaFlags(secondary ? 0x81 : 0x80);  // PERMANENT, SECONDARY
    a.nia_scope = netlink::NlScope::universe();
    return Rec(std::in_place_index<1>, action, a);
  }
  // A route through r0, in the main table unless `table` says otherwise.
  static Rec route(A action, const char* prefix, const char* src, P proto = P::Kernel, const char* gw = nullptr,
                   std::uint32_t table = 254) {
    nl::NlRoute r = kroute(table, proto, prefix, {knh(2, gw)});
    r.scope = gw != nullptr ? netlink::NlScope::universe() : netlink::NlScope::link();
    if (src != nullptr) r.prefsrc = addr(src);
    return Rec(std::in_place_index<2>, action, std::move(r));
  }
  // The routes the kernel makes for a primary address, in the order it
  // tells of them: its local route and the subnet's broadcast one (local
  // table), its prefix route.
  static std::vector<Rec> made_for(A action, const char* local, const char* bcast, const char* subnet) {
    Rec loc = route(action, local, local, P::Kernel, nullptr, 255);
    Rec pfx = route(action, subnet, local);
    Rec brd = route(action, bcast, local, P::Kernel, nullptr, 255);
    if (action == A::Add) return {loc, pfx, brd};
    return {pfx, brd, loc};
  }
  static std::vector<Rec> cat(std::vector<std::vector<Rec>> parts) {
    std::vector<Rec> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  }

  std::unique_ptr<System> sys = testutil::make_system();
  Epoll epoll = std::move(*Epoll::make());
};

// What the kernel (Linux 6.18, `ip monitor`) tells when an address of an
// up link goes: the address first; then the deletion of the routes it made
// for it (the prefix route of a primary address, the local table's), and,
// since Linux 6.7, of the routes with the address as preferred source,
// which older kernels drop without a word; then nothing of the routes
// through the link that its last address takes along, nor of any route
// of a link set down. Each route leaves the RIB once, without an error,
// wherever the kernel told of it or not, and whatever OSPF has for the
// prefix takes its place; the address added back brings its routes back.
TEST_F(KernelToldTest, AnAddressThatGoesTakesItsRoutesOutOnce) {
  const Rec del_1 = address(A::Del, "10.0.0.1/24");
  const auto routes_of_1 = made_for(A::Del, "10.0.0.1/32", "10.0.0.255/32", "10.0.0.0/24");
  const Rec src_route_gone = route(A::Del, "10.20.0.0/24", "10.0.0.1", P::Boot, "10.0.0.2");
  using V = std::vector<std::string>;
  struct Case {
    const char* what;
    std::vector<const char*> addrs;  // r0's, before
    std::vector<Rec> told;
    V after;
    // And then, told as the kernel does it: the deleted address back, or
    // the link up again.
    std::vector<Rec> back;
  } cases[] = {
      {"a primary address beside another subnet's",
       {"10.0.0.1/24", "10.0.1.1/24"},
       cat({{del_1}, routes_of_1, {src_route_gone}}),
       {"C 10.0.1.0/24", "S 10.21.0.0/24"},
       cat({{address(A::Add, "10.0.0.1/24")}, made_for(A::Add, "10.0.0.1/32", "10.0.0.255/32", "10.0.0.0/24")})},
      {"the older kernel: the route with the source dropped without a word",
       {"10.0.0.1/24", "10.0.1.1/24"},
       cat({{del_1}, routes_of_1}),
       {"C 10.0.1.0/24", "S 10.21.0.0/24"},
       cat({{address(A::Add, "10.0.0.1/24")}, made_for(A::Add, "10.0.0.1/32", "10.0.0.255/32", "10.0.0.0/24")})},
      {"the link's last address",
       {"10.0.0.1/24"},
       cat({{del_1}, routes_of_1, {src_route_gone}}),
       {},
       cat({{address(A::Add, "10.0.0.1/24")}, made_for(A::Add, "10.0.0.1/32", "10.0.0.255/32", "10.0.0.0/24")})},
      {"a primary address with a secondary one, not promoted",
       {"10.0.0.1/24", "10.0.0.9/24", "10.0.1.1/24"},
       cat({{address(A::Del, "10.0.0.9/24", true), route(A::Del, "10.0.0.9/32", "10.0.0.1", P::Kernel, nullptr, 255),
             del_1},
            routes_of_1,
            {src_route_gone}}),
       {"C 10.0.1.0/24", "S 10.21.0.0/24"},
       cat({{address(A::Add, "10.0.0.1/24")}, made_for(A::Add, "10.0.0.1/32", "10.0.0.255/32", "10.0.0.0/24")})},
      {"a primary address whose secondary is promoted",
       {"10.0.0.1/24", "10.0.0.9/24", "10.0.1.1/24"},
       cat({{route(A::Del, "10.0.0.9/32", "10.0.0.1", P::Kernel, nullptr, 255), del_1},
            routes_of_1,
            {src_route_gone, address(A::Add, "10.0.0.9/24")},
            made_for(A::Add, "10.0.0.9/32", "10.0.0.255/32", "10.0.0.0/24")}),
       {"C 10.0.0.0/24", "C 10.0.1.0/24", "S 10.21.0.0/24"},
       {}},
      {"a secondary address",
       {"10.0.0.1/24", "10.0.0.9/24"},
       {address(A::Del, "10.0.0.9/24", true), route(A::Del, "10.0.0.9/32", "10.0.0.1", P::Kernel, nullptr, 255)},
       {"C 10.0.0.0/24", "S 10.20.0.0/24", "S 10.21.0.0/24"},
       {}},
      {"the link set down",
       {"10.0.0.1/24", "10.0.1.1/24"},
       {link(false)},
       {},
       cat({{link(true)},
            {route(A::Add, "10.0.0.0/24", "10.0.0.1"),
             route(A::Add, "10.0.0.255/32", "10.0.0.1", P::Kernel, nullptr, 255),
             route(A::Add, "10.0.1.0/24", "10.0.1.1"),
             route(A::Add, "10.0.1.255/32", "10.0.1.1", P::Kernel, nullptr, 255)}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sink.writes.clear();
    rib = Ipv4Rib::make_with_sink(sink);
    sys = testutil::make_system();
    // r0 with its addresses and routes, as a dump lists them; OSPF's
    // route to the first subnet (an attached network), waiting behind the
    // connected one.
    std::vector<Rec> start{link(true)};
    for (const char* a : c.addrs) start.push_back(address(A::Add, a, std::string_view(a) == "10.0.0.9/24"));
    for (const char* a : c.addrs) {
      if (std::string_view(a) == "10.0.0.1/24") start.push_back(route(A::Add, "10.0.0.0/24", "10.0.0.1"));
      if (std::string_view(a) == "10.0.1.1/24") start.push_back(route(A::Add, "10.0.1.0/24", "10.0.1.1"));
    }
    start.push_back(route(A::Add, "10.20.0.0/24", "10.0.0.1", P::Boot, "10.0.0.2"));
    start.push_back(route(A::Add, "10.21.0.0/24", nullptr, P::Boot, "10.0.0.2"));
    read(start);
    rx(OSPF, {add("10.0.0.0/24", {dev(2)})});
    tx();
    ASSERT_EQ(rib.get_best(net("10.0.0.0/24"))->origin, CONN);

    base::log::Capture errors("error");
    read(c.told);
    std::vector<std::string> after = c.after;
    std::sort(after.begin(), after.end());
    EXPECT_EQ(kernel_routes(rib), after);
    // Each route that went is withdrawn once; where the connected route
    // went, OSPF's is sent.
    const Strings sent = tx();
    const bool conn_gone = std::find(after.begin(), after.end(), "C 10.0.0.0/24") == after.end();
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "Kernel(Connected) Del 10.0.0.0/24"), conn_gone ? 1 : 0)
        << testing::PrintToString(sent);
    EXPECT_EQ(rib.get_best(net("10.0.0.0/24"))->origin, conn_gone ? OSPF : CONN);
    EXPECT_TRUE(errors.records().empty()) << errors.text();

    if (c.back.empty()) continue;
    read(c.back);
    tx();
    EXPECT_EQ(rib.get_best(net("10.0.0.0/24"))->origin, CONN);
    EXPECT_TRUE(errors.records().empty()) << errors.text();
    // A deletion told of now is news again: the connected route goes.
    read({route(A::Del, "10.0.0.0/24", "10.0.0.1")});
    EXPECT_EQ(rib.get_best(net("10.0.0.0/24"))->origin, OSPF);
    EXPECT_TRUE(errors.records().empty()) << errors.text();
  }
}

// A mark whose walk covers a table larger than a slice takes several
// passes, and nothing queued behind it is fed before it is done; so does
// the comparison at the end of a re-read.
TEST_F(RibTest, MarksOverALargeTableTakeSeveralPassesAndHoldWhatComesAfter) {
  using P = netlink::NlProtocol;
  using A = nl::NlModifyAction;
  const std::size_t n = 2 * KERNEL_INTAKE_PER_SLICE;
  const nl::NlRouteList routes = boot_dump(n);
  nl_signal_rib(routes, rib);
  const auto after = kroute(254, P::Boot, "172.16.0.0/24", {knh(2, "192.0.2.1")});
  for (bool reread : {false, true}) {
    SCOPED_TRACE(reread ? "re-read" : "link down");
    if (reread) {
      nl_signal_rib(routes, rib);
      nl_reread_begin(rib, ListRouteDump::whole({}));
      nl_intake_rib({{A::Add, after}}, rib);
    } else {
      nl_intake_rib({{A::Add, after}}, rib, {{0, KernelFlushedVia{IntfId(2), {}}}});
    }
    // The last call above fed a slice.
    std::size_t slices = 1;
    EXPECT_EQ(rib.get_best(after.ip_net.v4()->trunc()), nullptr);
    while (nl_intake_slice(rib)) {
      ++slices;
      ASSERT_LT(slices, 100u);
      EXPECT_EQ(rib.get_best(after.ip_net.v4()->trunc()), nullptr);
    }
    EXPECT_GE(slices + 1, 3u);
    EXPECT_EQ(kernel_routes(rib), std::vector<std::string>{"S 172.16.0.0/24"});
    nl_signal_rib({{A::Del, after}}, rib);
    tx();
  }
}

// A large dump is fed a slice per pass, and a notification read meanwhile
// waits behind it: the deletion of a route the dump listed is not
// overtaken by the dump's older addition.
TEST_F(RibTest, KernelRoutesAreFedInSlicesInArrivalOrder) {
  using P = netlink::NlProtocol;
  const std::size_t n = KERNEL_INTAKE_PER_SLICE + KERNEL_INTAKE_PER_SLICE / 2;
  nl::NlRouteList dump = boot_dump(n);
  const std::string last = nth_24(n - 1);
  nl_intake_rib(std::move(dump), rib);
  EXPECT_EQ(rib.rib.len(), KERNEL_INTAKE_PER_SLICE);
  EXPECT_TRUE(rib.kernel_intake_pending());
  nl_intake_rib({{nl::NlModifyAction::Del, kroute(254, P::Boot, last.c_str(), {knh(2, "192.0.2.1")})}}, rib);
  EXPECT_FALSE(nl_intake_slice(rib));
  EXPECT_FALSE(rib.kernel_intake_pending());
  EXPECT_EQ(rib.rib.len(), n);  // the last one's entry waits for the transmit pass
  EXPECT_EQ(rib.get_best(net(last.c_str())), nullptr);
  EXPECT_NE(rib.get_best(net("10.0.0.0/24")), nullptr);
}

// A large list's connected routes are fed ahead of it: the gateway of the
// routes through it resolves with the first of them, and no transmit pass
// sends the whole table again when the list (a dump, in prefix order)
// names the gateway's network last.
TEST_F(RibTest, ALargeListsConnectedRoutesAreFedFirst) {
  using P = netlink::NlProtocol;
  const std::size_t n = KERNEL_INTAKE_PER_SLICE + KERNEL_INTAKE_PER_SLICE / 2;
  nl::NlRouteList dump = boot_dump(n);
  dump.emplace_back(nl::NlModifyAction::Add, kroute(254, P::Kernel, "192.0.2.0/24", {knh(2)}));
  nl_intake_rib(std::move(dump), rib);
  EXPECT_NE(rib.get_best(net("192.0.2.0/24")), nullptr);
  std::size_t most = rib.tx_signals().size();
  while (nl_intake_slice(rib)) most = std::max(most, rib.tx_signals().size());
  most = std::max(most, rib.tx_signals().size());
  EXPECT_LE(most, KERNEL_INTAKE_PER_SLICE + 1);
  EXPECT_EQ(kernel_routes(rib).size(), n + 1);
}

// ------------------------------------------------- an earlier run's routes

// A route of ours (protocol 73, metric 20) in the main table.
nl::NlRoute ours(const char* prefix, std::vector<nl::NlNh> nhs) {
  nl::NlRoute r = kroute(254, netlink::NlProtocol::Quarn, prefix, std::move(nhs));
  r.metric = nl::NL_ROUTE_METRIC;
  return r;
}

// The routes an earlier run left stay as they are while routing settles,
// each prefix written at most once: A's leftover is the final route (no
// write, even though the first routes differ), B's is replaced once
// settled, C's gateway is on no connected network and D's interface is
// down (both replaced at once), F had none (installed at once), E is not
// wanted (deleted by the sweep, from a dump read whole only). A leftover
// counts as installed only while it is the RIB's route.
TEST_F(RibTest, LeftoversOfAnEarlierRunAreHeldUntilRoutingHasSettled) {
  auto os = os_intf::OsIntfDb::make();
  for (std::uint32_t id : {2u, 4u}) {
    nl::NlIntf n;
    n.ni_name = "eth" + std::to_string(id);
    n.ni_index = IntfId(id);
    n.ni_ifi_flags = netlink::iff_up | netlink::iff_lower_up;
    os.insert(IntfId(id), os_intf::OsIntf::make(n, os_intf::OsIntfType::Broadcast));
  }
  os.get(IntfId(4))->rw.state = os_intf::OsIntfState::Down;
  rib.kernel().watch_intfs(os);
  const auto up = [&](const nl::NlRoute& r) { return std::make_pair(nl::NlModifyAction::Add, r); };
  const nl::NlRouteList found{
      up(kroute(254, netlink::NlProtocol::Kernel, "10.0.0.0/24", {knh(2)})),
      up(kroute(254, netlink::NlProtocol::Kernel, "10.4.0.0/24", {knh(4)})),
      up(ours("10.1.0.0/24", {knh(2, "10.0.0.2"), knh(2, "10.0.0.3")})),  // A
      up(ours("10.2.0.0/24", {knh(2, "10.0.0.2")})),                       // B
      up(ours("10.3.0.0/24", {knh(2, "10.9.9.9")})),                       // C
      up(ours("10.4.1.0/24", {knh(4, "10.4.0.2")})),                       // D
      up(ours("10.5.0.0/24", {knh(2, "10.0.0.2")})),                       // E
  };
  nl_signal_rib(found, rib);
  tx();
  EXPECT_EQ(rib.kernel().leftover_count(), 5u);
  const auto installed = [&](const char* p) { return rib.kernel_installed(net(p)); };

  // The first adjacency's routes, all through one neighbour.
  rx(OSPF, {add("10.1.0.0/24", {gw(2, "10.0.0.2")}), add("10.2.0.0/24", {gw(2, "10.0.0.3")}),
            add("10.3.0.0/24", {gw(2, "10.0.0.3")}), add("10.4.1.0/24", {gw(2, "10.0.0.3")}),
            add("10.6.0.0/24", {gw(2, "10.0.0.3")})});
  tx();
  EXPECT_EQ(std::set<std::string>(sink.writes.begin(), sink.writes.end()),
            (std::set<std::string>{"add 10.3.0.0/24 [Ipv4Nh { intf_id: IntfId(2), ipv4_addr: Some(10.0.0.3) }]",
                                   "add 10.4.1.0/24 [Ipv4Nh { intf_id: IntfId(2), ipv4_addr: Some(10.0.0.3) }]",
                                   "add 10.6.0.0/24 [Ipv4Nh { intf_id: IntfId(2), ipv4_addr: Some(10.0.0.3) }]"}));
  EXPECT_EQ(sink.writes.size(), 3u);
  EXPECT_FALSE(installed("10.1.0.0/24"));
  EXPECT_FALSE(installed("10.2.0.0/24"));
  EXPECT_TRUE(installed("10.3.0.0/24"));
  EXPECT_TRUE(installed("10.6.0.0/24"));

  // The final ones: A's equal-cost pair is what the kernel holds.
  sink.writes.clear();
  rx(OSPF, {add("10.1.0.0/24", {gw(2, "10.0.0.3"), gw(2, "10.0.0.2")})});
  tx();
  EXPECT_TRUE(sink.writes.empty());
  EXPECT_TRUE(installed("10.1.0.0/24"));

  rib.kernel().settle(rib.rib);
  tx();
  EXPECT_EQ(sink.writes, (Strings{"add 10.2.0.0/24 [Ipv4Nh { intf_id: IntfId(2), ipv4_addr: Some(10.0.0.3) }]"}));
  EXPECT_TRUE(installed("10.1.0.0/24"));
  EXPECT_TRUE(installed("10.2.0.0/24"));
  EXPECT_EQ(rib.kernel().leftover_count(), 1u);

  sink.writes.clear();
  nl::NlRouteList now{found[0], found[1], up(ours("10.1.0.0/24", {knh(2, "10.0.0.2"), knh(2, "10.0.0.3")})),
                      up(ours("10.5.0.0/24", {knh(2, "10.0.0.2")}))};
  for (const char* p : {"10.2.0.0/24", "10.3.0.0/24", "10.4.1.0/24", "10.6.0.0/24"}) {
    now.push_back(up(ours(p, {knh(2, "10.0.0.3")})));
  }
  EXPECT_FALSE(nl_sweep_own_routes(rib, *ListRouteDump::per_route(now, Step::Cut)));
  tx();
  EXPECT_TRUE(sink.writes.empty());
  // Read in parts, the first try cut short and read again.
  std::vector<ListRouteDump::Part> parts{{{now[3]}, Step::Again}};
  for (const auto& route : now) parts.push_back({{route}, Step::More});
  parts.back().second = Step::Whole;
  ListRouteDump again(std::move(parts));
  ASSERT_TRUE(nl_sweep_own_routes(rib, again));
  tx();
  EXPECT_EQ(sink.writes, (Strings{"del 10.5.0.0/24"}));
  EXPECT_EQ(rib.kernel().leftover_count(), 0u);
  EXPECT_TRUE(installed("10.1.0.0/24"));
}

// A held leftover that goes, deleted from outside or missing from a fresh
// dump, leaves its prefix to the RIB's route at once.
TEST_F(RibTest, AHeldLeftoverThatGoesIsReplacedAtOnce) {
  nl_signal_rib({{nl::NlModifyAction::Add, kroute(254, netlink::NlProtocol::Kernel, "10.0.0.0/24", {knh(2)})},
                 {nl::NlModifyAction::Add, ours("10.1.0.0/24", {knh(2, "10.0.0.2")})},
                 {nl::NlModifyAction::Add, ours("10.2.0.0/24", {knh(2, "10.0.0.2")})}},
                rib);
  rx(OSPF, {add("10.1.0.0/24", {gw(2, "10.0.0.3")}), add("10.2.0.0/24", {gw(2, "10.0.0.3")})});
  tx();
  ASSERT_TRUE(sink.writes.empty());

  nl_signal_rib({{nl::NlModifyAction::Del, ours("10.1.0.0/24", {knh(2, "10.0.0.2")})}}, rib);
  tx();
  EXPECT_EQ(sink.writes, (Strings{"add 10.1.0.0/24 [Ipv4Nh { intf_id: IntfId(2), ipv4_addr: Some(10.0.0.3) }]"}));
  sink.writes.clear();
  nl_reread_begin(rib, ListRouteDump::whole(
                           {{nl::NlModifyAction::Add, ours("10.1.0.0/24", {knh(2, "10.0.0.3")})},
                            {nl::NlModifyAction::Add, kroute(254, netlink::NlProtocol::Kernel, "10.0.0.0/24", {knh(2)})}}));
  nl_intake_all(rib);
  tx();
  EXPECT_EQ(sink.writes, (Strings{"add 10.2.0.0/24 [Ipv4Nh { intf_id: IntfId(2), ipv4_addr: Some(10.0.0.3) }]"}));
  EXPECT_EQ(rib.kernel().leftover_count(), 0u);
}

// With no route of an earlier run in the first dump or since, the sweep
// reads no dump: it would find none to delete. A route of protocol 73 told
// of afterwards is then no leftover to hold but a stray, deleted at once.
TEST_F(RibTest, TheSweepWithNoLeftoverReadsNoDump) {
  nl_signal_rib({{nl::NlModifyAction::Add, kroute(254, netlink::NlProtocol::Kernel, "10.0.0.0/24", {knh(2)})}}, rib);
  tx();
  const nl::NlRouteList stray{{nl::NlModifyAction::Add, ours("10.5.0.0/24", {knh(2, "10.0.0.2")})}};
  int reads = 0;
  ListRouteDump dump({{stray, Step::Whole}}, &reads);
  ASSERT_TRUE(nl_sweep_own_routes(rib, dump));
  EXPECT_EQ(reads, 0);
  EXPECT_TRUE(rib.kernel().swept());
  nl_signal_rib(stray, rib);
  tx();
  EXPECT_EQ(sink.writes, (Strings{"del any 10.5.0.0/24"}));
  EXPECT_EQ(rib.kernel().leftover_count(), 0u);
}

// ------------------------------------------------ kernel sync: whose route, when again

// Neither an exclusive create refused with EEXIST nor a notification of
// another owner's route over ours says whose route the kernel holds at our
// metric now (a write of ours may have followed that notification's
// change): a take-over (a delete of protocol 73, then the create again)
// asks the kernel. A route of ours gives way to the RIB's; another owner's
// refuses the create again, and ours waits until that route goes.
TEST_F(RibTest, ExistingRouteAtOurMetricIsTakenOverOnlyWhenItIsOurs) {
  using P = netlink::NlProtocol;
  struct Case {
    const char* name;
    // Installed first, then another owner's route over it is notified.
    bool notified;
    // The first create, the delete of protocol 73, the create again.
    std::deque<int> answers;
    bool installed;
  };
  const Case cases[] = {
      {"a create finds a route of ours the daemon did not know of", false, {EEXIST, 0, 0}, true},
      {"a create finds another owner's route", false, {EEXIST, ESRCH, EEXIST}, false},
      {"another owner's route over ours, which a write of ours replaced since", true, {0, 0, 0}, true},
      {"another owner's route over ours, still there", true, {0, ESRCH, EEXIST}, false},
  };
  const std::string add_p = "add 10.1.0.0/24 [Ipv4Nh { intf_id: IntfId(2), ipv4_addr: Some(10.0.0.2) }]";
  auto theirs = kroute(254, P::Static, "10.1.0.0/24", {knh(2, "10.0.0.7")});
  theirs.metric = nl::NL_ROUTE_METRIC;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSink sink;
    sink.answers = c.answers;
    Ipv4Rib r = Ipv4Rib::make_with_sink(sink);
    // The loop's next passes write what the answers queued.
    const auto passes = [&r] {
      r.tx_signals();
      while (r.kernel_writes_pending()) r.tx_signals();
    };
    base::log::Capture cap("info");
    r.rx_signals(OSPF, OSPF.default_ad(), {add("10.1.0.0/24", {gw(2, "10.0.0.2")})});
    passes();
    if (c.notified) {
      ASSERT_TRUE(r.kernel_installed(net("10.1.0.0/24")));
      theirs.replace = true;
      nl_signal_rib({{nl::NlModifyAction::Add, theirs}}, r);
      theirs.replace = false;
      passes();
    }
    EXPECT_EQ(sink.writes, (std::vector<std::string>{add_p, "del any 10.1.0.0/24", add_p}));
    EXPECT_EQ(r.kernel_installed(net("10.1.0.0/24")), c.installed);
    EXPECT_EQ(cap.contains("Kernel holds another owner's route at our metric for 1 of our routes"), !c.installed)
        << cap.text();
    // Nothing more is written until something changes.
    passes();
    EXPECT_EQ(sink.writes.size(), 3u);
    if (c.installed) continue;
    // The other owner's route goes: ours is created.
    nl_signal_rib({{nl::NlModifyAction::Del, theirs}}, r);
    passes();
    EXPECT_EQ(sink.writes.size(), 4u);
    EXPECT_EQ(sink.writes.back(), add_p);
    EXPECT_TRUE(r.kernel_installed(net("10.1.0.0/24")));
  }
}

// A refused write is tried again on a timer, without any interface or
// address event: after 1 s, then after twice the last wait up to 60 s; once
// nothing is refused, the next refusal waits 1 s again.
TEST_F(RibTest, RefusedWritesAreTriedAgainOnATimerThatDoubles) {
  struct RefusingSink : RecordingSink {
    int answer() override { return refuse ? ENOMEM : 0; }
    bool refuse = true;
  } refusing;
  testutil::StepClock clock;
  Ipv4Rib r = Ipv4Rib::make_with_sink(refusing, clock.clock());
  base::log::Capture cap("warn");
  r.rx_signals(OSPF, OSPF.default_ad(), {add("10.1.0.0/24", {gw(2, "10.0.0.2")})});
  r.tx_signals();
  ASSERT_EQ(refusing.writes.size(), 1u);
  EXPECT_FALSE(r.kernel_installed(net("10.1.0.0/24")));
  EXPECT_TRUE(cap.contains("Kernel refused 1 route writes: Cannot allocate memory (the first: add 10.1.0.0/24"))
      << cap.text();
  const std::chrono::milliseconds waits[] = {std::chrono::seconds(1),  std::chrono::seconds(2),
                                             std::chrono::seconds(4),  std::chrono::seconds(8),
                                             std::chrono::seconds(16), std::chrono::seconds(32),
                                             std::chrono::seconds(60), std::chrono::seconds(60)};
  for (const auto wait : waits) {
    SCOPED_TRACE(wait.count());
    const std::size_t before = refusing.writes.size();
    ASSERT_EQ(r.next_deadline(), clock() + wait);
    EXPECT_FALSE(r.kernel_writes_pending());
    clock.advance(wait - std::chrono::milliseconds(1));
    r.tx_signals();
    EXPECT_EQ(refusing.writes.size(), before);
    clock.advance(std::chrono::milliseconds(1));
    r.tx_signals();
    EXPECT_EQ(refusing.writes.size(), before + 1);
  }
  // The kernel takes it at the next try; no timer is left.
  refusing.refuse = false;
  clock.advance(std::chrono::seconds(60));
  r.tx_signals();
  EXPECT_TRUE(r.kernel_installed(net("10.1.0.0/24")));
  EXPECT_EQ(r.next_deadline(), std::nullopt);
  // A later refusal starts again from the first wait.
  refusing.refuse = true;
  r.rx_signals(OSPF, OSPF.default_ad(), {add("10.2.0.0/24", {gw(2, "10.0.0.2")})});
  r.tx_signals();
  EXPECT_FALSE(r.kernel_installed(net("10.2.0.0/24")));
  EXPECT_EQ(r.next_deadline(), clock() + std::chrono::seconds(1));
}

// A writer of protocol 73 at our metric through another device, told by
// the netlink port id `writer` as the kernel's notifications tell it.
nl::NlRoute their_route(const char* prefix, std::uint32_t writer) {
  auto theirs = kroute(254, netlink::NlProtocol::from_kernel(73), prefix, {knh(2, "10.0.0.66")});
  theirs.metric = nl::NL_ROUTE_METRIC;
  theirs.replace = true;
  theirs.writer = writer;
  return theirs;
}

// Another writer of protocol 73 that answers each repair of ours within
// 0.1 s: the first change is put right at once, each answer after a wait
// that starts at 100 ms and doubles up to 60 s, with a warning that names
// the writer's netlink port id; while a repair is put off the route is not
// installed, and changes meanwhile, even more than a second after our last
// write, do not bring it forward. Once the writer has gone quiet, the next
// change, an operator's, is put right at once, and an answer to that
// repair waits from the first wait again.
TEST_F(RibTest, AnotherWriterOfOurProtocolIsAnsweredWithABackoff) {
  testutil::StepClock clock;
  RecordingSink sink;
  Ipv4Rib r = Ipv4Rib::make_with_sink(sink, clock.clock());
  const auto P9 = net("10.9.0.0/24");
  r.rx_signals(OSPF, OSPF.default_ad(), {add("10.9.0.0/24", {gw(2, "10.0.0.2")})});
  r.tx_signals();
  const std::size_t installed_writes = sink.writes.size();
  ASSERT_TRUE(r.kernel_installed(P9));
  const auto rewrite = [&](nl::NlModifyAction action = nl::NlModifyAction::Add) {
    nl_signal_rib({{action, their_route("10.9.0.0/24", 4242)}}, r);
    r.tx_signals();
  };
  const auto answer = std::chrono::milliseconds(90);

  base::log::Capture cap("warn");
  rewrite();
  EXPECT_EQ(sink.writes.size(), installed_writes + 1);  // at once
  EXPECT_TRUE(r.kernel_installed(P9));
  EXPECT_TRUE(cap.records().empty()) << cap.text();
  std::chrono::milliseconds wait = KERNEL_WRITER_BACKOFF_FIRST;
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(wait.count());
    const std::size_t before = sink.writes.size();
    clock.advance(answer);
    rewrite();
    rewrite();  // changes while the repair waits add nothing
    EXPECT_EQ(sink.writes.size(), before);
    EXPECT_FALSE(r.kernel_installed(P9));
    // The loop wakes by then at the latest.
    ASSERT_TRUE(r.next_deadline().has_value());
    ASSERT_LE(*r.next_deadline(), clock() + wait);
    if (wait > 2 * KERNEL_WRITER_ANSWER) {
      // Long after our last write, but the writer's route stands unrepaired:
      // still the fight.
      clock.advance(wait / 2);
      rewrite(nl::NlModifyAction::Del);
      EXPECT_EQ(sink.writes.size(), before);
      clock.advance(wait - wait / 2 - std::chrono::milliseconds(1));
    } else {
      clock.advance(wait - std::chrono::milliseconds(1));
    }
    r.tx_signals();
    EXPECT_EQ(sink.writes.size(), before);
    clock.advance(std::chrono::milliseconds(1));
    r.tx_signals();
    ASSERT_EQ(sink.writes.size(), before + 1);
    EXPECT_EQ(sink.writes.back(), "add 10.9.0.0/24 [Ipv4Nh { intf_id: IntfId(2), ipv4_addr: Some(10.0.0.2) }]");
    EXPECT_TRUE(r.kernel_installed(P9));
    wait = std::min(wait * 2, KERNEL_WRITER_BACKOFF_MAX);
  }
  EXPECT_EQ(wait, KERNEL_WRITER_BACKOFF_MAX);
  ASSERT_FALSE(cap.records().empty());
  const std::string& warning = cap.records().front().message;
  EXPECT_TRUE(warning.starts_with("Another writer of protocol 73 keeps changing routes at our metric (netlink port id "
                                  "4242; the last: 10.9.0.0/24 rewritten [NlNh"))
      << warning;
  EXPECT_NE(warning.find("10.0.0.66"), std::string::npos) << warning;
  EXPECT_NE(warning.find(", 90ms after our write): 1 repairs of ours put off"), std::string::npos) << warning;
  // At most a line a second, however many repairs are put off.
  EXPECT_LE(cap.records().size(), 12u);

  // The writer has gone quiet since our last write: an operator's change
  // is put right at once, and so is the next one after as long; one that
  // answers our repair waits from the first wait.
  for (const auto action : {nl::NlModifyAction::Del, nl::NlModifyAction::Add}) {
    clock.advance(KERNEL_WRITER_ANSWER + std::chrono::milliseconds(1));
    r.tx_signals();
    const std::size_t before = sink.writes.size();
    rewrite(action);
    EXPECT_EQ(sink.writes.size(), before + 1);
    EXPECT_TRUE(r.kernel_installed(P9));
  }
  const std::size_t before = sink.writes.size();
  clock.advance(answer);
  rewrite(nl::NlModifyAction::Del);
  EXPECT_EQ(sink.writes.size(), before);
  EXPECT_EQ(r.next_deadline(), clock() + KERNEL_WRITER_BACKOFF_FIRST);
}

// An operator's changes to routes of ours, each long after our last write
// to the prefix and each by a new `ip` process: flushes of several and
// rewrites through another device, by turns. Every one is put right at
// once, however many come, none is taken for a fight or warned about,
// and nothing is kept of them once KERNEL_WRITER_ANSWER has passed. Where
// the line falls: a change within KERNEL_WRITER_ANSWER of our write (the
// bound included) answers it and waits, one a millisecond later does not.
TEST_F(RibTest, AnOperatorsChangesArePutRightAtOnceEveryTime) {
  testutil::StepClock clock;
  RecordingSink sink;
  Ipv4Rib r = Ipv4Rib::make_with_sink(sink, clock.clock());
  const std::vector<const char*> prefixes = {"10.9.0.0/24", "10.9.1.0/24", "10.9.2.0/24"};
  for (const char* p : prefixes) r.rx_signals(OSPF, OSPF.default_ad(), {add(p, {gw(2, "10.0.0.2")})});
  r.tx_signals();
  std::uint32_t port = 5000;
  const auto change = [&](const char* p, nl::NlModifyAction action) {
    nl_signal_rib({{action, their_route(p, port)}}, r);
  };

  base::log::Capture cap("warn");
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    clock.advance(std::chrono::seconds(2));
    ++port;
    const std::size_t before = sink.writes.size();
    for (const char* p : prefixes) change(p, round % 2 == 0 ? nl::NlModifyAction::Del : nl::NlModifyAction::Add);
    r.tx_signals();
    EXPECT_EQ(sink.writes.size(), before + prefixes.size());
    for (const char* p : prefixes) EXPECT_TRUE(r.kernel_installed(net(p))) << p;
  }
  EXPECT_TRUE(cap.records().empty()) << cap.text();
  clock.advance(KERNEL_WRITER_ANSWER);
  r.tx_signals();
  EXPECT_EQ(r.next_deadline(), std::nullopt);

  struct Case {
    std::chrono::milliseconds after_write;
    bool at_once;
  };
  for (const auto& [after_write, at_once] :
       {Case{std::chrono::milliseconds(0), false}, Case{KERNEL_WRITER_ANSWER, false},
        Case{KERNEL_WRITER_ANSWER + std::chrono::milliseconds(1), true}}) {
    SCOPED_TRACE(after_write.count());
    clock.advance(std::chrono::seconds(2));
    r.tx_signals();  // a repair put off in the case before is written by now
    clock.advance(std::chrono::seconds(2));
    ++port;
    change(prefixes[0], nl::NlModifyAction::Del);
    r.tx_signals();
    const std::size_t before = sink.writes.size();
    clock.advance(after_write);
    ++port;
    change(prefixes[0], nl::NlModifyAction::Add);
    r.tx_signals();
    EXPECT_EQ(sink.writes.size(), before + (at_once ? 1 : 0));
    EXPECT_EQ(r.kernel_installed(net(prefixes[0])), at_once);
    // An operator's change before it let no wait grow.
    if (!at_once) {
      EXPECT_EQ(r.next_deadline(), clock() + KERNEL_WRITER_BACKOFF_FIRST);
    }
  }
}

// ------------------------------------------------------------ redistribution

// The instance's own trace lines show what it received: its own origin
// ignored, a foreign origin applied with the setting configured for it, an
// origin without a setting only looked up.
TEST(Redist, HandsSignalsToTheInstanceWhenThereIsOne) {
  const std::vector<RedistSignal> sigs = {{OSPF, SignalFromRib::del(net("10.1.0.0/24"))},
                                          {CONN, SignalFromRib::del(net("10.2.0.0/24"))},
                                          {STAT, SignalFromRib::del(net("10.3.0.0/24"))}};
  constexpr std::string_view INST_TARGET = "quarnrtd::ospf::ospf_inst";
  ospf::OspfInst inst;
  config::OspfRedist conn_setting;
  conn_setting.origin = CONN;
  inst.ro.redistribute = {conn_setting};
  for (ospf::OspfInst* i : {static_cast<ospf::OspfInst*>(nullptr), &inst}) {
    SCOPED_TRACE(i == nullptr ? "no instance" : "instance");
    base::log::Capture cap("trace");
    redist::redist(sigs, i);
    EXPECT_TRUE(cap.contains("START: processing 3 signal"));
    EXPECT_TRUE(cap.contains("START: Start processing [RedistSignal { origin: Ospfv2, signal: Del(10.1.0.0/24) }"));
    EXPECT_TRUE(cap.contains("END: processing 3 signal"));
    std::vector<std::string> inst_lines;
    for (const auto& rec : cap.records()) {
      if (rec.target.starts_with("quarnrtd::ospf")) inst_lines.push_back(rec.message);
    }
    if (i == nullptr) {
      EXPECT_TRUE(inst_lines.empty()) << cap.text();
      continue;
    }
    auto has = [&](const std::string& needle) {
      return std::any_of(inst_lines.begin(), inst_lines.end(),
                         [&](const std::string& l) { return l.find(needle) != std::string::npos; });
    };
    // The instance's lines, and the network route table's where the
    // connected route became our own external path.
    for (const auto& rec : cap.records()) {
      if (rec.target.starts_with("quarnrtd::ospf")) {
        EXPECT_TRUE(rec.target == INST_TARGET || rec.target == "quarnrtd::ospf::route::network") << rec.target;
      }
    }
    EXPECT_TRUE(has("Redist: Ignore signal with own origin " + base::to_debug(sigs[0]))) << cap.text();
    EXPECT_TRUE(has("Redist: signal " + base::to_debug(sigs[1]) + " to ")) << cap.text();
    // The static route was looked up against the connected setting only.
    EXPECT_TRUE(has("Redist: config " + base::to_debug(conn_setting) + " signal " + base::to_debug(sigs[2])))
        << cap.text();
    EXPECT_FALSE(has("Redist: signal " + base::to_debug(sigs[2]))) << cap.text();
    EXPECT_FALSE(has("Redist: signal " + base::to_debug(sigs[0]))) << cap.text();
  }
}

}  // namespace
}  // namespace quarnrtd::rib
