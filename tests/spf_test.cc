// The SPF calculation of one area over hand-built link-state databases:
// LANs with us as DR and as DROther, LANs whose DR address more than one
// Network-LSA carries, point-to-point links (next hops found
// from the link's interface index whatever the order of the interface
// list), equal-cost multipath, candidates that do not link back, a vertex
// whose first distance is improved later, a stub of ours without an
// interface, the router table's classes from the B and E bits, and an
// area without our Router-LSA. Each case reads back the intra-area paths
// both tables hold before any epoch.
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/src/ip.h"
#include "base/src/log.h"
#include "base/src/probe_table.h"
#include "packet/src/ospf.h"
#include "packet/src/ospfv2.h"
#include "src/os/os_intf.h"
#include "src/ospf/ls_db.h"
#include "src/ospf/lsa.h"
#include "src/ospf/ospf_area.h"
#include "src/ospf/ospf_intf.h"
#include "src/ospf/route/network.h"
#include "src/ospf/route/path.h"
#include "src/ospf/route/router.h"
#include "src/ospf/spf.h"
#include "tests/ospf_fixture.h"

namespace quarnrtd {
namespace {

using ospf::CreatedBy;
using ospf::Lsa;
using ospf::LsaBody;
using ospf::LsaBodyNetwork;
using ospf::LsaBodyRouter;
using ospf::route::IntraAreaType;
using ospf::route::Ipv4PathCmn;
using ospf::route::network::Ipv4RouteDb;
using ospf::route::router::RouterDb;
using os_intf::OsIntfType;
using packet::ospf::AreaId;
using packet::ospf::Cost;
using packet::ospf::IntfId;
using packet::ospf::LsaSeqNum;
using packet::ospf::Metric;
using packet::ospf::RouterClass;
using packet::ospf::RouterId;
using packet::ospf::RouterLink;
using packet::ospf::router_lsa::LinkType;
using packet::ospf::router_lsa::RouterHdrOpts;
using packet::ospfv2::LsaHdr;
using packet::ospfv2::LsaType;
using packet::ospfv2::Opts;
using testutil::ip;
using testutil::lsid;
using testutil::net;
using testutil::rid;
namespace iat = ospf::route::intra_area_type;

const AreaId AREA0 = AreaId::from_u32(0);
// The fixture's instance runs as 10.0.0.1.
const char* const US = "10.0.0.1";

// ---------------------------------------------------------------- LSAs

RouterLink p2p(const char* nbr, std::uint32_t link_data, std::uint16_t cost) {
  return RouterLink{ip(nbr), base::Ipv4Addr(link_data), LinkType::P2P, 0, Cost(cost)};
}
RouterLink transit(const char* dr_ip, const char* my_ip, std::uint16_t cost) {
  return RouterLink{ip(dr_ip), ip(my_ip), LinkType::Transit, 0, Cost(cost)};
}
RouterLink stub(const char* addr, const char* mask, std::uint16_t cost) {
  return RouterLink{ip(addr), ip(mask), LinkType::Stub, 0, Cost(cost)};
}

std::shared_ptr<Lsa> router_lsa(const char* id, std::vector<RouterLink> links, RouterHdrOpts flags = {}) {
  LsaBodyRouter body;
  body.router_lsa_h.options = flags;
  body.router_lsa_h.link_count = static_cast<std::uint16_t>(links.size());
  body.router_lsa_links = std::move(links);
  const auto len = static_cast<std::uint16_t>(24 + 12 * body.router_lsa_links.size());
  return Lsa::make(LsaHdr::make_plain(1, Opts::E, LsaType::Router, lsid(id), rid(id), LsaSeqNum(-0x7FFFFFFF),
                                      std::nullopt, len),
                   LsaBody::router(std::move(body)));
}

std::shared_ptr<Lsa> network_lsa(const char* dr_ip, const char* dr_id, const char* mask,
                                 std::initializer_list<const char*> routers, std::uint16_t age = 1) {
  LsaBodyNetwork body;
  body.network_lsa.net_mask = ip(mask);
  for (const char* r : routers) body.network_lsa.routers.push_back(rid(r));
  const auto len = static_cast<std::uint16_t>(24 + 4 * body.network_lsa.routers.size());
  return Lsa::make(LsaHdr::make_plain(age, Opts::E, LsaType::Network, lsid(dr_ip), rid(dr_id), LsaSeqNum(-0x7FFFFFFF),
                                      std::nullopt, len),
                   LsaBody::network(std::move(body)));
}

rib::Ipv4Nh nh(std::uint32_t intf, std::optional<const char*> gw = std::nullopt) {
  return rib::Ipv4Nh{IntfId(intf), gw ? std::optional(ip(*gw)) : std::nullopt};
}

// ---------------------------------------------------------------- fixture

struct SpfTest : testutil::ErrorCheck, testutil::OspfFixture, ::testing::Test {
  Ipv4RouteDb ipv4_routes = Ipv4RouteDb::make();
  RouterDb router_routes = RouterDb::make(rid(US));

  // Installs LSAs as received from a neighbour; ours (advertised by US)
  // as newly originated.
  void install(const std::vector<std::shared_ptr<Lsa>>& lsas) {
    for (const auto& l : lsas) {
      const bool own = l->hdr.lsa_router_id == rid(US);
      area->solo.ls_db.item_amend(l, nullptr, own ? CreatedBy::TxOriginNew : CreatedBy::RxNotOrigin, false);
    }
  }
  std::shared_ptr<ospf::OspfIntf> intf(std::uint32_t id, std::optional<const char*> prefix) {
    return add_on_new(id, prefix ? OsIntfType::Broadcast : OsIntfType::PointToPoint, prefix);
  }

  void run_spf() {
    const auto st = ospf::spf::spf(rid(US), *area, router_routes, ipv4_routes);
    ASSERT_TRUE(st.ok()) << st.error().text;
    EXPECT_EQ(router_routes.spf_has_run, std::vector<AreaId>{AREA0});
    EXPECT_EQ(ipv4_routes.spf_has_run, std::vector<AreaId>{AREA0});
  }

  // The intra-area path of a prefix, as "metric type [next hops]" so that
  // a mismatch shows every part at once; "none" without one.
  std::string net_path(const char* prefix) const {
    const auto* e = ipv4_routes.get_route_entry(net(prefix));
    if (e == nullptr || e->intra_area.empty()) return "none";
    EXPECT_EQ(e->intra_area.size(), 1u);
    const auto& p = e->intra_area.front();
    EXPECT_EQ(p.area_id, AREA0);
    EXPECT_EQ(p.cmn.ipv4_nhs_area_id, AREA0);
    return fmt::format("{} {} {}", p.cmn.metric.value(), p.route_type, base::dbg(p.cmn.ipv4_nhs));
  }
  std::string nhs(std::initializer_list<rib::Ipv4Nh> hops) const {
    return base::to_debug(std::vector<rib::Ipv4Nh>(hops));
  }
  std::string path(std::uint32_t metric, IntraAreaType t, std::initializer_list<rib::Ipv4Nh> hops) const {
    return fmt::format("{} {} {}", metric, t, nhs(hops));
  }
  // The router table's intra-area path of area 0, as "metric class [next
  // hops]"; "none" without one.
  std::string router_path(const char* id) const {
    auto it = router_routes.db.find(rid(id));
    if (it == router_routes.db.end()) return "none";
    const auto* p = it->second.intra_area_path(AREA0);
    if (p == nullptr) return "none";
    EXPECT_EQ(p->path.associated_area, AREA0);
    EXPECT_EQ(p->path.abr_router_id, std::nullopt);
    EXPECT_EQ(p->path.cmn.ipv4_nhs_area_id, AREA0);
    return fmt::format("{} {} {}", p->path.cmn.metric.value(), p->router_class, base::dbg(p->path.cmn.ipv4_nhs));
  }
  std::string rpath(std::uint32_t metric, RouterClass c, std::initializer_list<rib::Ipv4Nh> hops) const {
    return fmt::format("{} {} {}", metric, c, nhs(hops));
  }
};

const RouterHdrOpts B = RouterHdrOpts::B;
const RouterHdrOpts E = RouterHdrOpts::E;

// ---------------------------------------------------------------- LAN

// LAN 10.0.0.0/24 on interface 3: us at .1, A (10.255.1.2, an ABR) at .2,
// B (10.255.1.3, an ASBR) at .3, C (10.255.1.4, neither) at .4, the DR
// at `dr_ip`. A and C each have a stub network; our own stub 172.16.0.0/24
// sits on interface 5.
struct LanCase {
  const char* name;
  const char* dr_ip;
  const char* dr_id;
};

struct SpfLanTest : SpfTest, ::testing::WithParamInterface<LanCase> {};

TEST_P(SpfLanTest, RoutesAcrossTheLan) {
  const LanCase& c = GetParam();
  intf(3, "10.0.0.1/24");
  intf(5, "172.16.0.1/24");
  install({
      router_lsa(US, {transit(c.dr_ip, "10.0.0.1", 10), stub("172.16.0.0", "255.255.255.0", 4)}),
      network_lsa(c.dr_ip, c.dr_id, "255.255.255.0", {US, "10.255.1.2", "10.255.1.3", "10.255.1.4"}),
      router_lsa("10.255.1.2", {transit(c.dr_ip, "10.0.0.2", 1), stub("192.168.2.0", "255.255.255.0", 5)}, B),
      router_lsa("10.255.1.3", {transit(c.dr_ip, "10.0.0.3", 1)}, E),
      // Host bits in a stub's id never reach the table's key.
      router_lsa("10.255.1.4", {transit(c.dr_ip, "10.0.0.4", 1), stub("192.168.4.77", "255.255.255.0", 2)}),
  });
  run_spf();

  EXPECT_EQ(net_path("10.0.0.0/24"), path(10, iat::CONNECTED_NETWORK, {nh(3)}));
  EXPECT_EQ(net_path("172.16.0.0/24"), path(4, iat::CONNECTED_STUB_NETWORK, {nh(5)}));
  EXPECT_EQ(net_path("192.168.2.0/24"), path(15, iat::REMOTE_STUB_NETWORK, {nh(3, "10.0.0.2")}));
  EXPECT_EQ(net_path("192.168.4.0/24"), path(12, iat::REMOTE_STUB_NETWORK, {nh(3, "10.0.0.4")}));
  EXPECT_EQ(net_path("192.168.4.77/24"), "none");
  EXPECT_EQ(router_path("10.255.1.2"), rpath(10, RouterClass::ABR, {nh(3, "10.0.0.2")}));
  EXPECT_EQ(router_path("10.255.1.3"), rpath(10, RouterClass::ASBR, {nh(3, "10.0.0.3")}));
  // Neither border nor boundary router: reached, but no destination.
  EXPECT_EQ(router_path("10.255.1.4"), "none");
  EXPECT_EQ(router_routes.db.size(), 2u);
  EXPECT_EQ(ipv4_routes.db.size(), 4u);
}

INSTANTIATE_TEST_SUITE_P(Roles, SpfLanTest,
                         ::testing::Values(LanCase{"UsDr", "10.0.0.1", US},
                                           LanCase{"UsDrOther", "10.0.0.2", "10.255.1.2"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- one network, several Network-LSAs

// Our LAN 10.0.0.0/24 on interface 3, DR A (10.255.1.2) at .2, as our
// interface knows from its Hellos; A's far LAN 10.0.2.0/24, DR D
// (10.255.1.3, an ASBR with the stub 192.168.3.0/24) at .3. More
// Network-LSAs under either DR address, installed after the DRs' own,
// leave every route as it was: one of a made-up router (10.99.99.99)
// listing only itself; the one D left to age under the router id it had
// before (10.255.1.1, whose Router-LSA still links to the far LAN); and
// one of two made-up routers X and Y (10.77.0.1, .2) whose Router-LSAs
// link to the LAN, listing them and a router of the LAN, so that more of
// its routers link back than of the DR's: X's transit link carries X's
// own address as Link Data, or on our LAN, the DR's.
struct ExtraNetworkCase {
  const char* name;
  std::vector<std::shared_ptr<Lsa>> extra;
  friend void PrintTo(const ExtraNetworkCase& c, std::ostream* os) { *os << c.name; }
};

struct SpfExtraNetworkTest : SpfTest, ::testing::WithParamInterface<ExtraNetworkCase> {};

TEST_P(SpfExtraNetworkTest, RoutesThroughBothLansStay) {
  const auto lan = intf(3, "10.0.0.1/24");
  lan->rw.state = ospf::OspfIntfState::DrOther;
  lan->rw.dr_id = rid("10.255.1.2");
  lan->rw.dr_ip = ip("10.0.0.2");
  install({
      router_lsa(US, {transit("10.0.0.2", "10.0.0.1", 10)}),
      network_lsa("10.0.0.2", "10.255.1.2", "255.255.255.0", {"10.255.1.2", US}, 20),
      router_lsa("10.255.1.2", {transit("10.0.0.2", "10.0.0.2", 10), transit("10.0.2.3", "10.0.2.2", 5)}),
      network_lsa("10.0.2.3", "10.255.1.3", "255.255.255.0", {"10.255.1.3", "10.255.1.2"}, 20),
      router_lsa("10.255.1.3", {transit("10.0.2.3", "10.0.2.3", 5), stub("192.168.3.0", "255.255.255.0", 1)}, E),
  });
  install(GetParam().extra);
  run_spf();

  EXPECT_EQ(net_path("10.0.0.0/24"), path(10, iat::CONNECTED_NETWORK, {nh(3)}));
  EXPECT_EQ(net_path("10.0.2.0/24"), path(15, iat::TRANSIT_NETWORK, {nh(3, "10.0.0.2")}));
  EXPECT_EQ(net_path("192.168.3.0/24"), path(16, iat::REMOTE_STUB_NETWORK, {nh(3, "10.0.0.2")}));
  EXPECT_EQ(router_path("10.255.1.3"), rpath(15, RouterClass::ASBR, {nh(3, "10.0.0.2")}));
  EXPECT_EQ(ipv4_routes.db.size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(
    Lans, SpfExtraNetworkTest,
    ::testing::Values(
        ExtraNetworkCase{"None", {}},
        ExtraNetworkCase{"MadeUpOnTheFarLan",
                         {network_lsa("10.0.2.3", "10.99.99.99", "255.255.255.0", {"10.99.99.99"})}},
        ExtraNetworkCase{"MadeUpOnOurLan", {network_lsa("10.0.0.2", "10.99.99.99", "255.255.255.0", {"10.99.99.99"})}},
        ExtraNetworkCase{"OldRouterIdOfTheFarDr",
                         {router_lsa("10.255.1.1", {transit("10.0.2.3", "10.0.2.3", 5)}),
                          network_lsa("10.0.2.3", "10.255.1.1", "255.255.255.0", {"10.255.1.1", "10.255.1.2"}, 900)}},
        ExtraNetworkCase{"MadeUpPairOnTheFarLan",
                         {router_lsa("10.77.0.1", {transit("10.0.2.3", "10.0.2.77", 5)}),
                          router_lsa("10.77.0.2", {transit("10.0.2.3", "10.0.2.78", 5)}),
                          network_lsa("10.0.2.3", "10.77.0.1", "255.255.255.0",
                                      {"10.255.1.2", "10.77.0.1", "10.77.0.2"})}},
        ExtraNetworkCase{"MadeUpPairOnOurLan",
                         {router_lsa("10.77.0.1", {transit("10.0.0.2", "10.0.0.77", 10)}),
                          router_lsa("10.77.0.2", {transit("10.0.0.2", "10.0.0.78", 10)}),
                          network_lsa("10.0.0.2", "10.77.0.1", "255.255.255.0", {US, "10.77.0.1", "10.77.0.2"})}},
        ExtraNetworkCase{"MadeUpPairClaimingOurDrsLinkData",
                         {router_lsa("10.77.0.1", {transit("10.0.0.2", "10.0.0.2", 10)}),
                          router_lsa("10.77.0.2", {transit("10.0.0.2", "10.0.0.78", 10)}),
                          network_lsa("10.0.0.2", "10.77.0.1", "255.255.255.0", {US, "10.77.0.1", "10.77.0.2"})}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- point-to-point

// The point-to-point link to P runs over interface 4, which stands second
// in the area's list behind a LAN interface that our Router-LSA does not
// describe (it is down): the link's own interface index decides the next
// hop, not its position.
TEST_F(SpfTest, PointToPointNextHopFollowsTheLinksInterfaceIndex) {
  intf(9, "10.77.0.1/24");
  intf(4, std::nullopt);
  install({
      router_lsa(US, {p2p("10.255.1.9", 4, 10)}),
      router_lsa("10.255.1.9",
                 {p2p(US, 7, 10), stub("10.9.1.1", "255.255.0.0", 1), p2p("10.255.1.10", 8, 5)}, B | E),
      router_lsa("10.255.1.10", {p2p("10.255.1.9", 2, 5), stub("10.10.0.0", "255.255.255.0", 3)}, E),
  });
  run_spf();

  EXPECT_EQ(router_path("10.255.1.9"), rpath(10, RouterClass::ABR | RouterClass::ASBR, {nh(4)}));
  EXPECT_EQ(router_path("10.255.1.10"), rpath(15, RouterClass::ASBR, {nh(4)}));
  EXPECT_EQ(net_path("10.9.0.0/16"), path(11, iat::REMOTE_STUB_NETWORK, {nh(4)}));
  EXPECT_EQ(net_path("10.10.0.0/24"), path(18, iat::REMOTE_STUB_NETWORK, {nh(4)}));
  EXPECT_EQ(ipv4_routes.db.size(), 2u);
}

// Two point-to-point links to the same neighbour: the one that costs less
// carries the traffic, even when it comes second in our Router-LSA; two of
// equal cost share it.
TEST_F(SpfTest, ParallelPointToPointLinksUseTheCheapest) {
  intf(4, std::nullopt);
  intf(6, std::nullopt);
  intf(8, std::nullopt);
  install({
      router_lsa(US, {p2p("10.255.1.9", 4, 20), p2p("10.255.1.9", 6, 10), p2p("10.255.1.9", 8, 10)}),
      router_lsa("10.255.1.9", {p2p(US, 1, 20), p2p(US, 2, 10), p2p(US, 3, 10), stub("10.9.0.0", "255.255.0.0", 1)},
                 B),
  });
  run_spf();
  EXPECT_EQ(router_path("10.255.1.9"), rpath(10, RouterClass::ABR, {nh(6), nh(8)}));
  EXPECT_EQ(net_path("10.9.0.0/16"), path(11, iat::REMOTE_STUB_NETWORK, {nh(6), nh(8)}));
}

// ---------------------------------------------------------------- ECMP

// R1 (interface 4) and R2 (interface 6) both lead to D at 20, and both to
// the LAN 10.60.0.0/24 whose DR is R1: one path each with both next hops.
TEST_F(SpfTest, EqualCostPathsGiveBothNextHops) {
  intf(4, std::nullopt);
  intf(6, std::nullopt);
  install({
      router_lsa(US, {p2p("10.255.1.11", 4, 10), p2p("10.255.1.12", 6, 10)}),
      router_lsa("10.255.1.11", {p2p(US, 1, 10), p2p("10.255.1.20", 1, 10), transit("10.60.0.11", "10.60.0.11", 7)}),
      router_lsa("10.255.1.12", {p2p(US, 1, 10), p2p("10.255.1.20", 2, 10), transit("10.60.0.11", "10.60.0.12", 7)}),
      network_lsa("10.60.0.11", "10.255.1.11", "255.255.255.0", {"10.255.1.11", "10.255.1.12"}),
      router_lsa("10.255.1.20",
                 {p2p("10.255.1.11", 1, 10), p2p("10.255.1.12", 2, 10), stub("10.50.0.0", "255.255.255.0", 1)}, B),
  });
  run_spf();

  EXPECT_EQ(router_path("10.255.1.20"), rpath(20, RouterClass::ABR, {nh(4), nh(6)}));
  EXPECT_EQ(net_path("10.50.0.0/24"), path(21, iat::REMOTE_STUB_NETWORK, {nh(4), nh(6)}));
  EXPECT_EQ(net_path("10.60.0.0/24"), path(17, iat::TRANSIT_NETWORK, {nh(4), nh(6)}));
}

// ---------------------------------------------------------------- link back

// X is named by our point-to-point link but does not name us back; Y is
// listed in our LAN's Network-LSA but has no transit link on the LAN; A
// claims a transit link to 10.1.0.0/24 with an address outside it. None of
// those edges is used: X and 10.1.0.0/24 are unreached, Y is reached the
// long way, through A.
TEST_F(SpfTest, CandidatesThatDoNotLinkBackAreNotUsed) {
  intf(3, "10.0.0.1/24");
  intf(4, std::nullopt);
  install({
      router_lsa(US, {transit("10.0.0.1", "10.0.0.1", 10), p2p("10.255.1.30", 4, 1)}),
      network_lsa("10.0.0.1", US, "255.255.255.0", {US, "10.255.1.2", "10.255.1.40"}),
      router_lsa("10.255.1.30", {p2p("10.255.1.2", 1, 1), stub("10.30.0.0", "255.255.255.0", 1)}, B),
      router_lsa("10.255.1.2",
                 {transit("10.0.0.1", "10.0.0.2", 1), p2p("10.255.1.40", 5, 5), transit("10.1.0.5", "10.2.0.2", 1)}),
      network_lsa("10.1.0.5", "10.255.1.5", "255.255.255.0", {"10.255.1.5", "10.255.1.2"}),
      router_lsa("10.255.1.5", {transit("10.1.0.5", "10.1.0.5", 1)}),
      router_lsa("10.255.1.40", {p2p("10.255.1.2", 6, 5), stub("10.40.0.0", "255.255.255.0", 1)}, B),
  });
  run_spf();

  EXPECT_EQ(router_path("10.255.1.30"), "none");
  EXPECT_EQ(net_path("10.30.0.0/24"), "none");
  EXPECT_EQ(net_path("10.1.0.0/24"), "none");
  EXPECT_EQ(router_path("10.255.1.40"), rpath(15, RouterClass::ABR, {nh(3, "10.0.0.2")}));
  EXPECT_EQ(net_path("10.40.0.0/24"), path(16, iat::REMOTE_STUB_NETWORK, {nh(3, "10.0.0.2")}));
  EXPECT_TRUE(log.contains("ignore, no link back to parent"));
}

// ---------------------------------------------------------------- relaxation

// T is first found through R1 at 5 + 15 = 20, then through R2 at 8 + 2 =
// 10: it takes 10 and only R2's next hop, and the entry at 20 is skipped.
TEST_F(SpfTest, ShorterPathFoundLaterReplacesParentsAndNextHops) {
  intf(4, std::nullopt);
  intf(6, std::nullopt);
  install({
      router_lsa(US, {p2p("10.255.1.11", 4, 5), p2p("10.255.1.12", 6, 8)}),
      router_lsa("10.255.1.11", {p2p(US, 1, 5), p2p("10.255.1.20", 1, 15)}),
      router_lsa("10.255.1.12", {p2p(US, 1, 8), p2p("10.255.1.20", 2, 2)}),
      router_lsa("10.255.1.20",
                 {p2p("10.255.1.11", 1, 15), p2p("10.255.1.12", 2, 2), stub("10.50.0.0", "255.255.255.0", 1)}, B),
  });
  run_spf();

  EXPECT_TRUE(log.contains("Update current best Metric(20) -> Metric(10)")) << log.text();
  EXPECT_EQ(router_path("10.255.1.20"), rpath(10, RouterClass::ABR, {nh(6)}));
  EXPECT_EQ(net_path("10.50.0.0/24"), path(11, iat::REMOTE_STUB_NETWORK, {nh(6)}));
  // T's routes were added once, at 10: the stale entry at 20 never got
  // as far as its next hops.
  EXPECT_EQ(log.count("Route Add 10.50.0.0/24"), 1u);
}

// ---------------------------------------------------------------- own stub

// Our Router-LSA still describes 172.20.0.0/24 though no interface of the
// area has it any more: that stub is skipped with a warning, the rest of
// the area gets its routes and the run completes.
TEST_F(SpfTest, OwnStubWithoutInterfaceIsSkipped) {
  intf(4, std::nullopt);
  install({
      router_lsa(US, {stub("172.20.0.0", "255.255.255.0", 1), p2p("10.255.1.9", 4, 10)}),
      router_lsa("10.255.1.9", {p2p(US, 7, 10), stub("10.9.0.0", "255.255.0.0", 1)}),
  });
  run_spf();

  EXPECT_EQ(net_path("172.20.0.0/24"), "none");
  EXPECT_EQ(net_path("10.9.0.0/16"), path(11, iat::REMOTE_STUB_NETWORK, {nh(4)}));
  ASSERT_EQ(log.count("Connected Stub, missing nh intf 172.20.0.0/24"), 1u);
  for (const auto& r : log.records()) {
    if (r.message.find("Connected Stub") != std::string::npos) {
      EXPECT_EQ(r.level, base::log::Level::Warn);
    }
  }
}

// ---------------------------------------------------------------- classes

struct ClassCase {
  const char* name;
  RouterHdrOpts flags;
  std::optional<RouterClass> expect;
};

struct SpfClassTest : SpfTest, ::testing::WithParamInterface<ClassCase> {};

TEST_P(SpfClassTest, RouterTableClassFromBAndEBits) {
  const ClassCase& c = GetParam();
  intf(4, std::nullopt);
  install({
      router_lsa(US, {p2p("10.255.1.9", 4, 10)}),
      router_lsa("10.255.1.9", {p2p(US, 7, 10)}, c.flags),
  });
  run_spf();
  EXPECT_EQ(router_path("10.255.1.9"), c.expect ? rpath(10, *c.expect, {nh(4)}) : "none");
}

INSTANTIATE_TEST_SUITE_P(
    Bits, SpfClassTest,
    ::testing::Values(ClassCase{"None", RouterHdrOpts{}, std::nullopt}, ClassCase{"B", B, RouterClass::ABR},
                      ClassCase{"E", E, RouterClass::ASBR},
                      ClassCase{"BE", B | E, RouterClass::ABR | RouterClass::ASBR},
                      // V (virtual link endpoint) says nothing about the class.
                      ClassCase{"V", RouterHdrOpts::V, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- no root

// Without our Router-LSA there is nothing to root the tree at: no path, no
// mark (the area's earlier paths stay), one warning.
TEST_F(SpfTest, MissingRootLsaChangesNothing) {
  intf(4, std::nullopt);
  install({router_lsa("10.255.1.9", {p2p(US, 7, 10), stub("10.9.0.0", "255.255.0.0", 1)}, B)});
  const auto st = ospf::spf::spf(rid(US), *area, router_routes, ipv4_routes);
  ASSERT_TRUE(st.ok());
  EXPECT_TRUE(ipv4_routes.db.empty());
  EXPECT_TRUE(router_routes.db.empty());
  EXPECT_TRUE(ipv4_routes.spf_has_run.empty());
  EXPECT_TRUE(router_routes.spf_has_run.empty());
  EXPECT_EQ(log.count("spf missing root lsa item"), 1u);
}

// ---------------------------------------------------------------- heap order

TEST(SpfVertex, LowerMetricThenNetworkComesFirst) {
  using ospf::spf::CandHeap;
  using ospf::spf::CurrentBest;
  using ospf::spf::Vertex;
  CurrentBest r3, n1, r2, n2, r0;
  CandHeap heap;
  heap.push(Vertex::make(Metric(10), LsaType::Router, &r3));
  heap.push(Vertex::make(Metric(10), LsaType::Network, &n1));
  heap.push(Vertex::make(Metric(5), LsaType::Router, &r2));
  heap.push(Vertex::make(Metric(20), LsaType::Network, &n2));
  // The largest metric a run can reach (it holds there) stays last.
  heap.push(Vertex::make(Metric(0xFFFFFFFF), LsaType::Router, &r0));
  std::vector<const CurrentBest*> order;
  while (!heap.empty()) {
    order.push_back(heap.top().rec);
    heap.pop();
  }
  EXPECT_EQ(order, (std::vector<const CurrentBest*>{&r2, &n1, &r3, &n2, &r0}));
  EXPECT_EQ(Vertex::make(Metric(0xFFFFFFFF), LsaType::Router, &r0).metric(), Metric(0xFFFFFFFF));
}

// Pushes and pops interleaved, with many equal ranks, over heaps deep
// enough for full and partial rows of four: every pop gives the lowest rank
// left.
TEST(SpfVertex, HeapPopsInRankOrderUnderChurn) {
  using ospf::spf::CandHeap;
  using ospf::spf::Vertex;
  std::mt19937 rng(11);
  for (const std::uint32_t spread : {3u, 50u, 100000u}) {
    CandHeap heap;
    std::multiset<std::uint64_t> left;
    std::uint32_t floor = 0;
    for (int step = 0; step < 5000; ++step) {
      if (heap.empty() || rng() % 3 != 0) {
        // Never below what came off last, as in a run.
        const Vertex v = Vertex::make(Metric(floor + rng() % spread), rng() % 2 ? LsaType::Router : LsaType::Network,
                                      nullptr);
        heap.push(v);
        left.insert(v.rank);
      } else {
        ASSERT_EQ(heap.top().rank, *left.begin()) << spread << " " << step;
        floor = heap.top().metric().value();
        left.erase(left.begin());
        heap.pop();
      }
      ASSERT_EQ(heap.size(), left.size());
    }
  }
}

// An LSA that lists one link many times offers the same parent again and
// again: it is kept once (each copy would cost a next-hop calculation);
// another parent at the same distance is kept beside it.
TEST(SpfVertex, RepeatedParentIsKeptOnce) {
  ospf::spf::CurrentBestDb db;
  const ospf::spf::CurrentBestKey key{LsaType::Router, net("10.0.0.9/32")};
  const ospf::spf::CurrentBest p1;
  const ospf::spf::CurrentBest p2;
  EXPECT_TRUE(db.entry(key, Metric(10), nullptr, &p1));
  for (int i = 0; i < 1000; ++i) EXPECT_FALSE(db.entry(key, Metric(10), nullptr, &p1));
  EXPECT_FALSE(db.entry(key, Metric(10), nullptr, &p2));
  EXPECT_EQ(db.find(key)->parents.size(), 2u);
  // A shorter way in still replaces them.
  EXPECT_TRUE(db.entry(key, Metric(5), nullptr, &p1));
  EXPECT_EQ(db.find(key)->parents.size(), 1u);
}

// Router ids a neighbour crafts so that the fixed mix gives them all one
// home slot (in any index up to 2^12 slots) move the index to a seeded
// mix; ids one after the other leave it on the fixed one. Every id is
// found either way.
TEST(SpfVertex, CraftedIdsMoveTheIndexToASeededMix) {
  using ospf::spf::CurrentBestKey;
  const auto router = [](std::uint32_t id) {
    return CurrentBestKey{LsaType::Router, *base::Ipv4Net::make(base::Ipv4Addr(id), 32)};
  };
  std::vector<CurrentBestKey> crafted;
  std::vector<CurrentBestKey> in_a_row;
  for (std::uint32_t id = 1; crafted.size() < 100; ++id) {
    if (base::FIXED_SLOT_MIX.slot(router(id).packed(), 12) == 0) crafted.push_back(router(id));
  }
  for (std::uint32_t id = 0x0A000001; in_a_row.size() < 1000; ++id) in_a_row.push_back(router(id));
  for (const auto& [keys, seeded] : {std::pair{crafted, true}, std::pair{in_a_row, false}}) {
    ospf::spf::CurrentBestDb db;
    const ospf::spf::CurrentBest parent;
    for (const auto& key : keys) EXPECT_TRUE(db.entry(key, Metric(10), nullptr, &parent));
    EXPECT_EQ(db.seeded(), seeded);
    for (const auto& key : keys) EXPECT_NE(db.find(key), nullptr);
  }
}

}  // namespace
}  // namespace quarnrtd
