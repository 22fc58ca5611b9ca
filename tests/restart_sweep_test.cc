// When the routes an earlier run left are released and swept: RestartSweep
// on a clock the test moves, over an OSPF instance whose interfaces and
// neighbours the test sets in each state, with the route dump's verdict
// played by the test in place of the kernel's.
#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "src/daemon/restart_sweep.h"
#include "src/ospf/lsa.h"
#include "src/rib/nl_signal.h"
#include "src/rib/rib.h"
#include "tests/ospf_fixture.h"

namespace {

using namespace std::chrono_literals;
using quarnrtd::MonoInstant;
using quarnrtd::RestartSweep;
using quarnrtd::ospf::CreatedBy;
using quarnrtd::ospf::Lsa;
using quarnrtd::ospf::LsaBody;
using quarnrtd::ospf::NeighState;
using quarnrtd::ospf::OspfIntfState;
using quarnrtd::ospf::OspfIntfType;
using quarnrtd::os_intf::OsIntfType;
using packet::ospf::Cost;
using packet::ospf::LsaSeqNum;
using packet::ospf::RouterLink;
using packet::ospf::router_lsa::LinkType;
using packet::ospfv2::LsaHdr;
using packet::ospfv2::LsaType;
using packet::ospfv2::Opts;
using testutil::ip;
using testutil::lsid;
using testutil::rid;

// The fixture's instance runs as 10.0.0.1; its neighbour is 10.0.0.2.
constexpr const char* US = "10.0.0.1";
constexpr const char* THEM = "10.0.0.2";

RouterLink p2p(const char* nbr) { return RouterLink{ip(nbr), ip("0.0.0.3"), LinkType::P2P, 0, Cost(10)}; }
RouterLink transit(const char* dr_ip, const char* my_ip) {
  return RouterLink{ip(dr_ip), ip(my_ip), LinkType::Transit, 0, Cost(10)};
}

std::shared_ptr<Lsa> router_lsa(const char* id, std::vector<RouterLink> links, std::int32_t seq = -0x7FFFFFFF) {
  quarnrtd::ospf::LsaBodyRouter body;
  body.router_lsa_h.link_count = static_cast<std::uint16_t>(links.size());
  body.router_lsa_links = std::move(links);
  const auto len = static_cast<std::uint16_t>(24 + 12 * body.router_lsa_links.size());
  return Lsa::make(LsaHdr::make_plain(1, Opts::E, LsaType::Router, lsid(id), rid(id), LsaSeqNum(seq),
                                      std::nullopt, len),
                   LsaBody::router(std::move(body)));
}

std::shared_ptr<Lsa> network_lsa(const char* dr_ip, const char* dr_id, std::vector<const char*> routers) {
  quarnrtd::ospf::LsaBodyNetwork body;
  body.network_lsa.net_mask = ip("255.255.255.0");
  for (const char* r : routers) body.network_lsa.routers.push_back(rid(r));
  const auto len = static_cast<std::uint16_t>(24 + 4 * body.network_lsa.routers.size());
  return Lsa::make(LsaHdr::make_plain(1, Opts::E, LsaType::Network, lsid(dr_ip), rid(dr_id), LsaSeqNum(-0x7FFFFFFF),
                                      std::nullopt, len),
                   LsaBody::network(std::move(body)));
}

class NoKernel : public quarnrtd::rib::KernelRouteSink {
 public:
  void route_add(const quarnrtd::rib::Ipv4Route&) override {}
  void route_del(const base::Ipv4Net&, bool) override {}
};

constexpr std::chrono::seconds DEAD{4};

struct SweepFixture : testutil::OspfFixture {
  NoKernel sink;
  quarnrtd::rib::Ipv4Rib rib = quarnrtd::rib::Ipv4Rib::make_with_sink(sink);
  // The verdicts of the dumps read, in turn (whole when none is left), and
  // the instants they were read at.
  std::deque<bool> verdicts;
  std::vector<MonoInstant> reads;
  MonoInstant started = clk();
  RestartSweep sweep{started, DEAD, [this](quarnrtd::rib::Ipv4Rib&) {
                       reads.push_back(clk());
                       if (verdicts.empty()) return true;
                       const bool whole = verdicts.front();
                       verdicts.pop_front();
                       return whole;
                     }};

  // Installs LSAs as received; ours (advertised by US) as originated.
  void install(const std::vector<std::shared_ptr<Lsa>>& lsas) {
    for (const auto& l : lsas) {
      const bool own = l->hdr.lsa_router_id == rid(US);
      area->solo.ls_db.item_amend(l, nullptr, own ? CreatedBy::TxOriginNew : CreatedBy::RxNotOrigin, false);
    }
  }
  // An interface on which we are DR of 10.0.1.0/24, with a Full
  // neighbour THEM at 10.0.1.2.
  std::shared_ptr<quarnrtd::ospf::OspfIntf> lan_with_full_neighbour() {
    auto intf = add_on_new(2, OsIntfType::Broadcast, "10.0.1.1/24");
    intf->rw.state = OspfIntfState::Dr;
    intf->rw.dr_id = rid(US);
    intf->rw.dr_ip = ip("10.0.1.1");
    add_neigh(intf, THEM, "10.0.1.2", NeighState::Full);
    return intf;
  }

  // One loop pass at `at` after the start.
  void pass_at(std::chrono::milliseconds at) {
    *clk.now = started + at;
    sweep.pass(clk(), rib, &inst);
  }
  // The instant `at` after the start, for comparisons.
  MonoInstant t(std::chrono::milliseconds at) const { return started + at; }
};

TEST(RestartSweep, HoldsForTheDeadIntervalThenSweepsOnceSettledOverTwoPasses) {
  SweepFixture f;
  f.lan_with_full_neighbour();
  f.install({router_lsa(US, {transit("10.0.1.1", "10.0.1.1")}), router_lsa(THEM, {transit("10.0.1.1", "10.0.1.2")}),
             network_lsa("10.0.1.1", US, {US, THEM})});

  f.pass_at(0ms);
  f.pass_at(3999ms);
  EXPECT_TRUE(f.reads.empty());
  EXPECT_FALSE(f.rib.kernel().settled());
  EXPECT_EQ(f.sweep.next_deadline(f.clk()), f.t(4000ms));

  // The first settled pass only notes it, and asks for the next at once.
  f.pass_at(4000ms);
  EXPECT_TRUE(f.reads.empty());
  EXPECT_EQ(f.sweep.next_deadline(f.clk()), f.clk());
  f.pass_at(4001ms);
  EXPECT_EQ(f.reads, std::vector<MonoInstant>{f.t(4001ms)});
  EXPECT_TRUE(f.rib.kernel().settled());
  EXPECT_TRUE(f.sweep.done());
  EXPECT_EQ(f.sweep.next_deadline(f.clk()), std::nullopt);
  f.pass_at(5000ms);
  EXPECT_EQ(f.reads.size(), 1u);
}

// A neighbour on its way to Full, an interface waiting to elect its DR,
// or a Full adjacency whose LSAs do not yet link both ways holds the sweep
// back until the grace time, twice the dead interval; a database exchange
// under way holds it on until the longest hold, 60 s; settled ones do not
// hold it.
TEST(RestartSweep, UnsettledAdjacenciesHoldItUntilTheGraceTime) {
  struct Case {
    const char* what;
    OspfIntfState intf_state;
    std::optional<NeighState> neigh;
    std::vector<std::shared_ptr<Lsa>> lsas;
    bool holds;
    std::chrono::milliseconds until = 8000ms;
  };
  const auto mine = router_lsa(US, {transit("10.0.1.1", "10.0.1.1")});
  const auto theirs = router_lsa(THEM, {transit("10.0.1.1", "10.0.1.2")});
  const auto net = network_lsa("10.0.1.1", US, {US, THEM});
  const std::vector<Case> cases{
      {"neighbour in Init", OspfIntfState::Dr, NeighState::Init, {}, true},
      {"neighbour in ExStart", OspfIntfState::Dr, NeighState::ExStart, {}, true, 60000ms},
      {"neighbour in Exchange", OspfIntfState::Dr, NeighState::Exchange, {}, true, 60000ms},
      {"neighbour in Loading", OspfIntfState::Dr, NeighState::Loading, {}, true, 60000ms},
      {"interface waiting", OspfIntfState::Wait, std::nullopt, {}, true},
      {"neighbour in 2-Way", OspfIntfState::DrOther, NeighState::TwoWay, {}, false},
      {"Full, in the databases both ways", OspfIntfState::Dr, NeighState::Full, {mine, theirs, net}, false},
      {"Full, its Router-LSA not yet on the network", OspfIntfState::Dr, NeighState::Full,
       {mine, router_lsa(THEM, {}), net}, true},
      {"Full, our Network-LSA not yet listing it", OspfIntfState::Dr, NeighState::Full,
       {mine, theirs, network_lsa("10.0.1.1", US, {US})}, true},
      {"Full, no Router-LSA of its own yet", OspfIntfState::Dr, NeighState::Full, {mine, net}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SweepFixture f;
    auto intf = f.add_on_new(2, OsIntfType::Broadcast, "10.0.1.1/24");
    intf->rw.state = c.intf_state;
    intf->rw.dr_id = rid(US);
    intf->rw.dr_ip = ip("10.0.1.1");
    if (c.neigh) f.add_neigh(intf, THEM, "10.0.1.2", *c.neigh);
    f.install(c.lsas);
    for (auto at = 4000ms; at < c.until; at += 500ms) f.pass_at(at);
    EXPECT_EQ(f.reads.empty(), c.holds);
    EXPECT_EQ(f.rib.kernel().settled(), !c.holds);
    if (!c.holds) continue;
    EXPECT_EQ(f.sweep.next_deadline(f.clk()), f.t(c.until));
    f.pass_at(c.until);
    EXPECT_EQ(f.reads, std::vector<MonoInstant>{f.t(c.until)});
    EXPECT_TRUE(f.sweep.done());
  }
}

// On a point-to-point link the two Router-LSAs name each other.
TEST(RestartSweep, APointToPointAdjacencyIsSettledOnceBothRouterLsasNameEachOther) {
  SweepFixture f;
  auto intf = f.add_on_new(2, OsIntfType::PointToPoint, std::nullopt);
  ASSERT_EQ(intf->ro.intf_type, OspfIntfType::Ptp);
  intf->rw.state = OspfIntfState::Ptp;
  f.add_neigh(intf, THEM, "10.0.2.2", NeighState::Full);
  f.install({router_lsa(US, {p2p(THEM)}), router_lsa(THEM, {})});
  for (auto at = 4000ms; at < 6000ms; at += 500ms) f.pass_at(at);
  EXPECT_TRUE(f.reads.empty());
  f.install({router_lsa(THEM, {p2p(US)}, -0x7FFFFFFE)});
  f.pass_at(6000ms);
  f.pass_at(6001ms);
  EXPECT_EQ(f.reads.size(), 1u);
}

// Route work left at the grace time (a large database still being taken
// in) holds the sweep past it, until the work is done.
TEST(RestartSweep, RouteWorkLeftAtTheGraceTimeHoldsItUntilDone) {
  SweepFixture f;
  auto intf = f.add_on_new(2, OsIntfType::Broadcast, "10.0.1.1/24");
  intf->rw.state = OspfIntfState::Wait;
  f.area->rw.adjacency_lsas_due = true;
  for (auto at = 4000ms; at <= 12000ms; at += 500ms) f.pass_at(at);
  EXPECT_TRUE(f.reads.empty());
  EXPECT_EQ(f.sweep.next_deadline(f.clk()), f.t(60000ms));
  f.area->rw.adjacency_lsas_due = false;
  f.pass_at(12500ms);
  EXPECT_EQ(f.reads, std::vector<MonoInstant>{f.t(12500ms)});
}

TEST(RestartSweep, RouteWorkLeftForTheNextPassHoldsIt) {
  SweepFixture f;
  f.area->rw.adjacency_lsas_due = true;
  ASSERT_TRUE(f.inst.has_pending_work());
  f.pass_at(4000ms);
  f.pass_at(4100ms);
  f.pass_at(4200ms);
  EXPECT_TRUE(f.reads.empty());
  f.area->rw.adjacency_lsas_due = false;
  f.pass_at(4300ms);
  EXPECT_EQ(f.reads.size(), 1u);
}

TEST(RestartSweep, TheGraceTimeIsAtMostSixtySeconds) {
  SweepFixture f;
  RestartSweep sweep(f.started, std::chrono::seconds(40), [&](quarnrtd::rib::Ipv4Rib&) {
    f.reads.push_back(f.clk());
    return true;
  });
  auto intf = f.add_on_new(2, OsIntfType::Broadcast, "10.0.1.1/24");
  intf->rw.state = OspfIntfState::Wait;
  *f.clk.now = f.t(59999ms);
  sweep.pass(f.clk(), f.rib, &f.inst);
  EXPECT_EQ(sweep.next_deadline(f.clk()), f.t(60000ms));
  *f.clk.now = f.t(60000ms);
  sweep.pass(f.clk(), f.rib, &f.inst);
  EXPECT_EQ(f.reads, std::vector<MonoInstant>{f.t(60000ms)});
}

// A dump that came back cut is read again a second later, and not before;
// the held routes are released at once all the same: they need no dump.
TEST(RestartSweep, ACutDumpIsReadAgainASecondLater) {
  SweepFixture f;
  f.verdicts = {false, false};
  f.pass_at(4000ms);
  f.pass_at(4000ms);
  EXPECT_EQ(f.reads, std::vector<MonoInstant>{f.t(4000ms)});
  EXPECT_TRUE(f.rib.kernel().settled());
  EXPECT_FALSE(f.sweep.done());
  EXPECT_EQ(f.sweep.next_deadline(f.clk()), f.t(5000ms));

  f.pass_at(4999ms);
  EXPECT_EQ(f.reads.size(), 1u);
  f.pass_at(5000ms);
  f.pass_at(5500ms);
  f.pass_at(6000ms);
  EXPECT_EQ(f.reads, (std::vector<MonoInstant>{f.t(4000ms), f.t(5000ms), f.t(6000ms)}));
  EXPECT_TRUE(f.sweep.done());
  EXPECT_EQ(f.sweep.next_deadline(f.clk()), std::nullopt);
}

// What the kernel told and the RIB has yet to take in (a large start-up
// dump, a burst of notifications) is fed a slice per pass; the sweep waits
// for the backlog instead of feeding it whole in its own pass. The held
// routes are released on time all the same.
TEST(RestartSweep, ABacklogOfKernelRecordsIsTakenInBeforeTheSweep) {
  SweepFixture f;
  // One record more than a slice takes.
  quarnrtd::nl::NlRouteList routes;
  for (std::uint32_t i = 0; i <= quarnrtd::rib::KERNEL_INTAKE_PER_SLICE; ++i) {
    quarnrtd::nl::NlRoute r;
    r.table_id = netlink::NlTable::main();
    r.scope = netlink::NlScope::universe();
    r.src_protocol = netlink::NlProtocol::Static;
    r.ip_net = base::IpNet(*base::Ipv4Net::make(base::Ipv4Addr(0x0A000000 + i), 32));
    routes.emplace_back(quarnrtd::nl::NlModifyAction::Add, std::move(r));
  }
  quarnrtd::rib::nl_intake_rib(std::move(routes), f.rib);
  ASSERT_TRUE(f.rib.kernel_intake_pending());
  f.pass_at(4000ms);
  f.pass_at(4100ms);
  EXPECT_TRUE(f.rib.kernel().settled());
  EXPECT_TRUE(f.reads.empty());
  EXPECT_TRUE(f.rib.kernel_intake_pending());

  quarnrtd::rib::nl_intake_slice(f.rib);
  ASSERT_FALSE(f.rib.kernel_intake_pending());
  f.pass_at(4200ms);
  EXPECT_EQ(f.reads, std::vector<MonoInstant>{f.t(4200ms)});
  EXPECT_TRUE(f.sweep.done());
}

TEST(RestartSweep, WithoutOspfItSweepsAtOnce) {
  SweepFixture f;
  RestartSweep sweep(f.started, std::nullopt, [&](quarnrtd::rib::Ipv4Rib&) {
    f.reads.push_back(f.clk());
    return true;
  });
  sweep.pass(f.clk(), f.rib, nullptr);
  EXPECT_EQ(f.reads, std::vector<MonoInstant>{f.started});
  EXPECT_TRUE(sweep.done());
}

}  // namespace
