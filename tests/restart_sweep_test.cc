// When the routes an earlier run left are released and swept: RestartSweep
// on a clock the test moves, over an OSPF instance whose interfaces and
// neighbours the test sets in each state, with the routes held (and so
// their gateways) read from a kernel record list the test makes, and the
// route dump's verdict played by the test in place of the kernel's.
#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/src/log.h"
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

  // A route of an earlier run (protocol 73 at our metric) for `prefix`
  // through each (OS interface, gateway) of `nhs`, read as the start-up
  // dump is.
  void leftover(const char* prefix, std::vector<std::pair<std::uint32_t, const char*>> nhs) {
    quarnrtd::nl::NlRoute r;
    r.table_id = netlink::NlTable::main();
    r.scope = netlink::NlScope::universe();
    r.src_protocol = netlink::NlProtocol::Quarn;
    r.metric = quarnrtd::nl::NL_ROUTE_METRIC;
    r.ip_net = *base::IpNet::parse(prefix);
    for (const auto& [intf, gw] : nhs) r.nhs.push_back({packet::ospf::IntfId(intf), ip(gw)});
    quarnrtd::nl::NlRouteList routes;
    routes.emplace_back(quarnrtd::nl::NlModifyAction::Add, std::move(r));
    quarnrtd::rib::nl_intake_rib(std::move(routes), rib);
    quarnrtd::rib::nl_intake_all(rib);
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

// The hold waits for a neighbour at each gateway of the routes it holds
// that an OSPF interface of ours covers, once it is up: Full, or at 2-Way
// where it is not to be adjacent, and linked both ways in the database.
// Until then it ends at the grace time. The rest of the routing is settled
// in every case: a Full neighbour THEM (10.0.0.2) at 10.0.1.2 on the LAN
// of eth2, where we are DR. Each case adds the held routes' gateways and
// what it says of them.
TEST(RestartSweep, EachGatewayOfTheHeldRoutesHoldsItUntilItsNeighbourIsUp) {
  struct Case {
    const char* what;
    std::function<void(SweepFixture&)> setup;
    bool holds;
  };
  // The LAN of the fixture, and the LSAs that link us and THEM over it.
  const auto lan = [](SweepFixture& f) {
    f.lan_with_full_neighbour();
    f.install({router_lsa(US, {transit("10.0.1.1", "10.0.1.1")}), router_lsa(THEM, {transit("10.0.1.1", "10.0.1.2")}),
               network_lsa("10.0.1.1", US, {US, THEM})});
  };
  // eth3 of 10.0.2.0/24, where we are DR, alone unless a case adds its
  // neighbour.
  const auto second_lan = [](SweepFixture& f, OspfIntfState state = OspfIntfState::Dr) {
    auto intf = f.add_on_new(3, OsIntfType::Broadcast, "10.0.2.1/24");
    intf->rw.state = state;
    intf->rw.dr_id = rid(US);
    intf->rw.dr_ip = ip("10.0.2.1");
    return intf;
  };
  // eth4, a LAN where 10.0.0.3 (at 10.0.4.3) is DR and we and THEM (at
  // 10.0.4.2) are DROthers; its Network-LSA lists `listed`.
  const auto drother_lan = [&](SweepFixture& f, std::vector<const char*> listed) {
    auto intf = f.add_on_new(4, OsIntfType::Broadcast, "10.0.4.1/24");
    intf->rw.state = OspfIntfState::DrOther;
    intf->rw.dr_id = rid("10.0.0.3");
    intf->rw.dr_ip = ip("10.0.4.3");
    f.add_neigh(intf, "10.0.0.3", "10.0.4.3", NeighState::Full);
    f.add_neigh(intf, THEM, "10.0.4.2", NeighState::TwoWay);
    f.install({router_lsa(US, {transit("10.0.4.3", "10.0.4.1")}),
               router_lsa("10.0.0.3", {transit("10.0.4.3", "10.0.4.3")}),
               router_lsa(THEM, {transit("10.0.4.3", "10.0.4.2")}), network_lsa("10.0.4.3", "10.0.0.3", listed)});
  };
  const auto ptp = [](SweepFixture& f, std::optional<NeighState> neigh) {
    auto intf = f.add_on_new(5, OsIntfType::PointToPoint, std::nullopt);
    intf->rw.state = OspfIntfState::Ptp;
    if (neigh) f.add_neigh(intf, THEM, "10.0.5.2", *neigh);
    f.install({router_lsa(US, {p2p(THEM)}), router_lsa(THEM, {p2p(US)})});
  };
  const std::vector<Case> cases{
      {"the gateway's neighbour Full and linked both ways",
       [&](SweepFixture& f) {
         lan(f);
         f.leftover("10.9.0.0/24", {{2, "10.0.1.2"}});
       },
       false},
      {"the gateway's neighbour not heard",
       [&](SweepFixture& f) {
         lan(f);
         second_lan(f);
         f.leftover("10.9.0.0/24", {{2, "10.0.1.2"}, {3, "10.0.2.2"}});
       },
       true},
      {"the gateway's neighbour heard at another address",
       [&](SweepFixture& f) {
         lan(f);
         f.leftover("10.9.0.0/24", {{2, "10.0.1.9"}});
       },
       true},
      {"a DROther at 2-Way beside us, listed by the DR",
       [&](SweepFixture& f) {
         drother_lan(f, {"10.0.0.3", US, THEM});
         f.leftover("10.9.0.0/24", {{4, "10.0.4.2"}});
       },
       false},
      {"a DROther at 2-Way beside us, not yet listed by the DR",
       [&](SweepFixture& f) {
         drother_lan(f, {"10.0.0.3", US});
         f.leftover("10.9.0.0/24", {{4, "10.0.4.2"}});
       },
       true},
      {"a point-to-point neighbour Full and linked both ways",
       [&](SweepFixture& f) {
         ptp(f, NeighState::Full);
         f.leftover("10.9.0.0/24", {{5, "10.0.5.2"}});
       },
       false},
      {"a point-to-point link whose neighbour is not heard",
       [&](SweepFixture& f) {
         ptp(f, std::nullopt);
         f.leftover("10.9.0.0/24", {{5, "10.0.5.2"}});
       },
       true},
      {"the gateway on an interface without OSPF",
       [&](SweepFixture& f) {
         lan(f);
         f.leftover("10.9.0.0/24", {{7, "192.168.7.2"}});
       },
       false},
      {"the gateway outside the subnet of its interface's OSPF interface",
       [&](SweepFixture& f) {
         lan(f);
         f.leftover("10.9.0.0/24", {{2, "10.0.9.2"}});
       },
       false},
      {"the gateway's OSPF interface down",
       [&](SweepFixture& f) {
         lan(f);
         second_lan(f, OspfIntfState::Down);
         f.leftover("10.9.0.0/24", {{3, "10.0.2.2"}});
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SweepFixture f;
    c.setup(f);
    f.pass_at(4000ms);
    f.pass_at(4001ms);
    EXPECT_EQ(f.rib.kernel().settled(), !c.holds);
    if (!c.holds) continue;
    for (auto at = 4500ms; at < 8000ms; at += 500ms) f.pass_at(at);
    EXPECT_FALSE(f.rib.kernel().settled());
    EXPECT_EQ(f.sweep.next_deadline(f.clk()), f.t(8000ms));
    f.pass_at(8000ms);
    EXPECT_TRUE(f.rib.kernel().settled());
    EXPECT_EQ(f.reads, std::vector<MonoInstant>{f.t(8000ms)});
  }
}

// A neighbour stalled across our restart, heard only after a dead
// interval: the hold, kept for it (and said so once), ends as soon as it
// is Full and linked both ways, before the grace time. The gateways are
// the held routes' distinct ones, however many routes go through each.
TEST(RestartSweep, TheHoldForAGatewayEndsOnceItsNeighbourIsFull) {
  base::log::Capture log("info");
  SweepFixture f;
  f.lan_with_full_neighbour();
  auto slow = f.add_on_new(3, OsIntfType::Broadcast, "10.0.2.1/24");
  slow->rw.state = OspfIntfState::Dr;
  slow->rw.dr_id = rid(US);
  slow->rw.dr_ip = ip("10.0.2.1");
  const auto mine = router_lsa(US, {transit("10.0.1.1", "10.0.1.1")});
  f.install({mine, router_lsa(THEM, {transit("10.0.1.1", "10.0.1.2")}), network_lsa("10.0.1.1", US, {US, THEM})});
  for (const char* p : {"10.9.0.0/24", "10.9.1.0/24", "10.9.2.0/24"}) f.leftover(p, {{2, "10.0.1.2"}, {3, "10.0.2.2"}});
  f.leftover("10.9.3.0/24", {{3, "10.0.2.2"}});
  EXPECT_EQ(f.rib.kernel().held_gateways().size(), 2u);

  for (auto at = 4000ms; at <= 6000ms; at += 250ms) f.pass_at(at);
  EXPECT_FALSE(f.rib.kernel().settled());
  EXPECT_EQ(log.count("held for the neighbour at 10.0.2.2"), 1u);

  // Heard: on its way to Full, then Full before its side of the link is in
  // the database, then linked both ways.
  auto n = f.add_neigh(slow, "10.0.0.4", "10.0.2.2", NeighState::Init);
  f.pass_at(6100ms);
  f.pass_at(6200ms);
  EXPECT_FALSE(f.rib.kernel().settled());
  f.area->rw.neigh_state_count[NeighState::Init] -= 1;
  f.area->rw.neigh_state_count[NeighState::Full] += 1;
  n->rw.state = NeighState::Full;
  f.pass_at(6300ms);
  f.pass_at(6400ms);
  EXPECT_FALSE(f.rib.kernel().settled());
  f.install({router_lsa(US, {transit("10.0.1.1", "10.0.1.1"), transit("10.0.2.1", "10.0.2.1")}, -0x7FFFFFFE),
             router_lsa("10.0.0.4", {transit("10.0.2.1", "10.0.2.2")}),
             network_lsa("10.0.2.1", US, {US, "10.0.0.4"})});
  f.pass_at(6500ms);
  f.pass_at(6501ms);
  EXPECT_TRUE(f.rib.kernel().settled());
  EXPECT_EQ(f.reads, std::vector<MonoInstant>{f.t(6501ms)});
  EXPECT_TRUE(f.rib.kernel().held_gateways().empty());
  EXPECT_EQ(log.count("held for the neighbour"), 1u);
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

// After our restart a neighbour's Router-LSA that links back to us, found
// before its adjacency began to form (through another neighbour), is its
// view of our previous run: it replaces it once it notices, and routes
// through it settle on its instance of the new adjacency.
TEST(RestartSweep, ANeighboursLsaFromBeforeItsAdjacencyFormedDoesNotSettleIt) {
  SweepFixture f;
  auto intf = f.add_on_new(2, OsIntfType::PointToPoint, std::nullopt);
  intf->rw.state = OspfIntfState::Ptp;
  f.install({router_lsa(US, {p2p(THEM)}), router_lsa(THEM, {p2p(US)})});
  *f.clk.now = f.t(1000ms);
  f.add_neigh(intf, THEM, "10.0.2.2", NeighState::Full)->rw.forming_since = f.t(1000ms);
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
