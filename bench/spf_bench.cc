// The cost of one full SPF run of an area, with the area a square grid of
// N x N routers joined by point-to-point links of cost 1, each router with
// a loopback /32 stub, rooted at a corner (this router, with one
// point-to-point interface per neighbour and one for its loopback). Every
// router off the two edges through the root is reached over two
// equal-cost paths, so most vertices have two parents and two next hops;
// one router in a hundred is an ABR, so the router table is written too.
//
// BM_Spf/grid/NxN/fresh_tables: both route tables empty before each run
// (the daemon's first run), so every stub network is a new entry.
// BM_Spf/grid/NxN/warm_tables: the tables hold the previous run's paths
// (every later run): each path is amended in place.
//
// Reports the time per run and per vertex; logging is off.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/src/log.h"
#include "packet/src/ospf.h"
#include "packet/src/ospfv2.h"
#include "src/config/config.h"
#include "src/os/nl.h"
#include "src/os/os_intf.h"
#include "src/ospf/ls_db.h"
#include "src/ospf/lsa.h"
#include "src/ospf/ospf_area.h"
#include "src/ospf/ospf_intf.h"
#include "src/ospf/route/network.h"
#include "src/ospf/route/router.h"
#include "src/ospf/spf.h"

namespace {

using namespace std::chrono_literals;
using namespace quarnrtd;
using ospf::CreatedBy;
using ospf::Lsa;
using ospf::LsaBody;
using ospf::LsaBodyRouter;
using packet::ospf::AreaId;
using packet::ospf::Cost;
using packet::ospf::IntfId;
using packet::ospf::LinkStateId;
using packet::ospf::LsaSeqNum;
using packet::ospf::RouterId;
using packet::ospf::RouterLink;
using packet::ospf::router_lsa::LinkType;
using packet::ospf::router_lsa::RouterHdrOpts;
using packet::ospfv2::LsaHdr;
using packet::ospfv2::LsaType;
using packet::ospfv2::Opts;

const AreaId AREA0 = AreaId::from_u32(0);

// Router (i, j) of the grid: 10.0.0.1 upwards; its loopback 172.16.0.1
// upwards.
RouterId grid_rid(std::uint32_t n, std::uint32_t i, std::uint32_t j) {
  return RouterId(base::Ipv4Addr(0x0A000001u + i * n + j));
}
base::Ipv4Addr loopback(std::uint32_t n, std::uint32_t i, std::uint32_t j) {
  return base::Ipv4Addr(0xAC100001u + i * n + j);
}

std::shared_ptr<os_intf::OsIntf> os_intf(std::uint32_t id, os_intf::OsIntfType type, const std::string& prefix) {
  nl::NlIntf nl;
  nl.ni_name = "eth" + std::to_string(id);
  nl.ni_index = IntfId(id);
  nl.ni_ifi_mtu = packet::ospf::Mtu(1500);
  auto os = os_intf::OsIntf::make(nl, type);
  os->rw.ip_prefixes.push_back(*base::IpNet::parse(prefix));
  return os;
}

// The area of an n x n grid rooted at router (0, 0).
struct Grid {
  std::uint32_t n;
  RouterId root;
  std::shared_ptr<MonoInstant> now = std::make_shared<MonoInstant>(MonoInstant{} + 1000s);
  std::shared_ptr<ospf::OspfArea> area;

  explicit Grid(std::uint32_t size) : n(size), root(grid_rid(size, 0, 0)) {
    auto clk = now;
    area = ospf::OspfArea::make(AREA0, [clk] { return *clk; });

    // The root's interfaces: 1 towards (0, 1), 2 towards (1, 0), 3 its
    // loopback.
    config::OspfIntf conf;
    conf.name = "eth1";
    area->child.ospf_intfs.push_back(
        ospf::OspfIntf::make(*os_intf(1, os_intf::OsIntfType::PointToPoint, "192.0.2.1/32"), area, conf, {}));
    conf.name = "eth2";
    area->child.ospf_intfs.push_back(
        ospf::OspfIntf::make(*os_intf(2, os_intf::OsIntfType::PointToPoint, "192.0.2.2/32"), area, conf, {}));
    const std::string lo = loopback(n, 0, 0).to_string() + "/32";
    conf.name = "eth3";
    area->child.ospf_intfs.push_back(ospf::OspfIntf::make(*os_intf(3, os_intf::OsIntfType::Broadcast, lo), area,
                                                          conf, *base::IpNet::parse(lo)));

    for (std::uint32_t i = 0; i < n; ++i) {
      for (std::uint32_t j = 0; j < n; ++j) {
        LsaBodyRouter body;
        auto link = [&](std::uint32_t ni, std::uint32_t nj, std::uint32_t data) {
          body.router_lsa_links.push_back(
              RouterLink{grid_rid(n, ni, nj).addr(), base::Ipv4Addr(data), LinkType::P2P, 0, Cost(1)});
        };
        // Link data: the interface index (the root's are 1 and 2).
        if (j + 1 < n) link(i, j + 1, 1);
        if (i + 1 < n) link(i + 1, j, 2);
        if (j > 0) link(i, j - 1, 4);
        if (i > 0) link(i - 1, j, 5);
        body.router_lsa_links.push_back(
            RouterLink{loopback(n, i, j), base::Ipv4Addr(0xFFFFFFFFu), LinkType::Stub, 0, Cost(1)});
        if (i % 10 == 9 && j % 10 == 9) body.router_lsa_h.options = RouterHdrOpts::B;
        body.router_lsa_h.link_count = static_cast<std::uint16_t>(body.router_lsa_links.size());
        const auto len = static_cast<std::uint16_t>(24 + 12 * body.router_lsa_links.size());
        const RouterId id = grid_rid(n, i, j);
        auto lsa = Lsa::make(LsaHdr::make_plain(1, Opts::E, LsaType::Router, LinkStateId(id.addr()), id,
                                                LsaSeqNum(-0x7FFFFFFF), std::nullopt, len),
                             LsaBody::router(std::move(body)));
        area->solo.ls_db.item_amend(std::move(lsa), nullptr,
                                    id == root ? CreatedBy::TxOriginNew : CreatedBy::RxNotOrigin, false);
      }
    }
  }

  // The far corner's loopback: 2 (n - 1) hops of 1 plus its stub's 1,
  // over both of the root's point-to-point interfaces.
  bool check(const ospf::route::network::Ipv4RouteDb& routes) const {
    if (routes.db.size() != std::size_t(n) * n) return false;
    const auto* e = routes.get_route_entry(*base::Ipv4Net::make(loopback(n, n - 1, n - 1), 32));
    return e != nullptr && e->intra_area.size() == 1 && e->intra_area.front().cmn.metric.value() == 2 * (n - 1) + 1 &&
           e->intra_area.front().cmn.ipv4_nhs.size() == 2;
  }
};

void BM_SpfGrid(benchmark::State& state, std::uint32_t n, bool warm) {
  base::log::configure("off", base::log::Style::Never);
  Grid grid(n);
  auto ipv4_routes = std::make_unique<ospf::route::network::Ipv4RouteDb>();
  auto router_routes = std::make_unique<ospf::route::router::RouterDb>(ospf::route::router::RouterDb::make(grid.root));
  bool ok = true;
  for (auto _ : state) {
    if (!warm) {
      state.PauseTiming();
      ipv4_routes = std::make_unique<ospf::route::network::Ipv4RouteDb>();
      router_routes = std::make_unique<ospf::route::router::RouterDb>(ospf::route::router::RouterDb::make(grid.root));
      state.ResumeTiming();
    }
    auto st = ospf::spf::spf(grid.root, *grid.area, *router_routes, *ipv4_routes);
    ok = ok && st.ok();
    // The epoch would take the marks; keep them from piling up.
    ipv4_routes->spf_has_run.clear();
    router_routes->spf_has_run.clear();
  }
  if (!ok || !grid.check(*ipv4_routes)) state.SkipWithError("SPF did not reach the whole grid");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * n * n);
  state.counters["routes"] = double(ipv4_routes->db.size());
  state.counters["abr_routes"] = double(router_routes->db.size());
}

const bool registered = [] {
  for (std::uint32_t n : {10u, 30u, 100u}) {
    for (bool warm : {false, true}) {
      benchmark::RegisterBenchmark(fmt::format("BM_Spf/grid/{}x{}/{}", n, n, warm ? "warm_tables" : "fresh_tables").c_str(),
                                   [n, warm](benchmark::State& s) { BM_SpfGrid(s, n, warm); })
          ->Unit(benchmark::kMillisecond);
    }
  }
  return true;
}();

}  // namespace
