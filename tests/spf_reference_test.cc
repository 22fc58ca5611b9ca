// The SPF calculation against a reference: random areas (point-to-point
// links with parallel and one-way ones, LANs with routers that do not
// link back, LANs whose DR address a made-up router's Network-LSA
// carries too, stub networks shared by several routers, missing LSAs (a
// DR's among them) and LSAs that reach MaxAge, many equal costs) are calculated by the daemon and by a plain Dijkstra
// written here from the rules alone, and both route tables must hold
// exactly the reference's paths: metric, how each prefix was reached and
// the next hops, for every network and for every border or boundary
// router. The reference knows nothing of the daemon's tables, heap or
// records; it works on the LSAs as the test built them.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/src/log.h"
#include "packet/src/ospf.h"
#include "packet/src/ospfv2.h"
#include "src/os/os_intf.h"
#include "src/ospf/ls_db.h"
#include "src/ospf/lsa.h"
#include "src/ospf/ospf_area.h"
#include "src/ospf/route/network.h"
#include "src/ospf/route/path.h"
#include "src/ospf/route/router.h"
#include "src/ospf/spf.h"
#include "tests/ospf_fixture.h"

namespace quarnrtd {
namespace {

using base::Ipv4Addr;
using base::Ipv4Net;
using ospf::CreatedBy;
using ospf::Lsa;
using ospf::LsaBody;
using ospf::LsaBodyNetwork;
using ospf::LsaBodyRouter;
using ospf::route::IntraAreaType;
using ospf::route::network::Ipv4RouteDb;
using ospf::route::router::RouterDb;
using os_intf::OsIntfType;
using packet::ospf::AreaId;
using packet::ospf::Cost;
using packet::ospf::IntfId;
using packet::ospf::LinkStateId;
using packet::ospf::LsaSeqNum;
using packet::ospf::RouterClass;
using packet::ospf::RouterId;
using packet::ospf::RouterLink;
using packet::ospf::router_lsa::LinkType;
using packet::ospf::router_lsa::RouterHdrOpts;
using packet::ospfv2::LsaHdr;
using packet::ospfv2::LsaType;
using packet::ospfv2::Opts;
namespace iat = ospf::route::intra_area_type;

const AreaId AREA0 = AreaId::from_u32(0);
// The fixture's instance runs as 10.0.0.1: router 0 of every area.
const Ipv4Addr US(10, 0, 0, 1);

// ---------------------------------------------------------------- the area

// Router i (0 is us) is 10.255.0.i (us: 10.0.0.1); LAN k is
// 10.100.k.0/24, where router i has the address 10.100.k.(i + 1); stub s
// is 172.16.s.0/24. Our point-to-point links and LANs each have an
// interface of our own, index 1 upwards; our stubs have one each too.
struct Link {
  // Index of the router at the far end.
  int to = 0;
  std::uint16_t cost = 1;
  // The far end lists a link back.
  bool back = true;
};

struct Lan {
  // Members (router indexes), the DR first.
  std::vector<int> members;
  // Members that list no transit link to the LAN (they are still named
  // in the Network-LSA).
  std::set<int> silent;
  std::map<int, std::uint16_t> cost;
  bool has_lsa = true;
  // A made-up router (no Router-LSA) sends a Network-LSA under the DR's
  // address too, listing only itself: it speaks for nothing.
  bool made_up = false;
};

struct Area {
  int routers = 0;
  // Routers whose Router-LSA is missing.
  std::set<int> no_lsa;
  // Routers whose Router-LSA is stored but reaches MaxAge before the run.
  std::set<int> dead;
  std::map<int, RouterHdrOpts> flags;
  // Point-to-point links by the router that lists them.
  std::map<int, std::vector<Link>> p2p;
  std::vector<Lan> lans;
  // (stub, cost) by router.
  std::map<int, std::vector<std::pair<int, std::uint16_t>>> stubs;

  // A live Router-LSA of router i is stored.
  bool live(int i) const { return !no_lsa.contains(i) && !dead.contains(i); }

  static Ipv4Addr router_id(int i) { return i == 0 ? US : Ipv4Addr(0x0AFF0000u + std::uint32_t(i)); }
  static Ipv4Addr lan_addr(int k, int i) { return Ipv4Addr(0x0A640000u + (std::uint32_t(k) << 8) + std::uint32_t(i) + 1); }
  static Ipv4Net lan_net(int k) { return *Ipv4Net::make(Ipv4Addr(0x0A640000u + (std::uint32_t(k) << 8)), 24); }
  static Ipv4Net stub_net(int s) { return *Ipv4Net::make(Ipv4Addr(0xAC100000u + (std::uint32_t(s) << 8)), 24); }
};

Area random_area(std::mt19937& rng) {
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  auto chance = [&](int percent) { return pick(1, 100) <= percent; };
  Area a;
  a.routers = pick(2, 40);
  const int max_cost = pick(1, 4);
  for (int i = 1; i < a.routers; ++i) {
    if (chance(5)) a.no_lsa.insert(i);
    else if (chance(5)) a.dead.insert(i);
    RouterHdrOpts f;
    if (chance(30)) f.insert(RouterHdrOpts::B);
    if (chance(20)) f.insert(RouterHdrOpts::E);
    a.flags[i] = f;
  }
  // A chain keeps most of the area connected; random chords make the
  // equal-cost paths.
  const int links = a.routers - 1 + pick(0, 2 * a.routers);
  for (int n = 0; n < links; ++n) {
    const int x = n < a.routers - 1 ? n : pick(0, a.routers - 1);
    const int y = n < a.routers - 1 ? n + 1 : pick(0, a.routers - 1);
    if (x == y) continue;
    const auto c1 = static_cast<std::uint16_t>(pick(1, max_cost));
    const auto c2 = chance(70) ? c1 : static_cast<std::uint16_t>(pick(1, max_cost));
    const bool back = !chance(5);
    a.p2p[x].push_back({y, c1, back});
    if (back) a.p2p[y].push_back({x, c2, true});
  }
  const int lans = pick(0, 4);
  for (int k = 0; k < lans; ++k) {
    Lan lan;
    std::set<int> in;
    const int size = pick(2, 5);
    for (int m = 0; m < size; ++m) in.insert(pick(0, a.routers - 1));
    if (in.size() < 2) continue;
    lan.members.assign(in.begin(), in.end());
    std::shuffle(lan.members.begin(), lan.members.end(), rng);
    for (int m : lan.members) {
      lan.cost[m] = static_cast<std::uint16_t>(pick(1, max_cost));
      // Only the DR's own link is always there: a LAN whose DR is silent
      // has no Network-LSA that anyone would keep.
      if (m != lan.members.front() && m != 0 && chance(10)) lan.silent.insert(m);
    }
    lan.has_lsa = !chance(5);
    lan.made_up = chance(10);
    a.lans.push_back(std::move(lan));
  }
  const int stubs = pick(1, a.routers);
  for (int i = 0; i < a.routers; ++i) {
    const int n = pick(0, 2);
    for (int s = 0; s < n; ++s) {
      a.stubs[i].emplace_back(pick(0, stubs - 1), static_cast<std::uint16_t>(pick(1, max_cost)));
    }
  }
  return a;
}

// ---------------------------------------------------------------- LSAs

// Our interfaces: index by point-to-point link (in our list's order), by
// LAN and by stub.
struct OurIntfs {
  std::vector<std::uint32_t> p2p;
  std::map<int, std::uint32_t> lan;
  std::map<int, std::uint32_t> stub;
};

OurIntfs our_intfs(const Area& a) {
  OurIntfs o;
  std::uint32_t next = 1;
  if (auto it = a.p2p.find(0); it != a.p2p.end()) {
    for (std::size_t n = 0; n < it->second.size(); ++n) o.p2p.push_back(next++);
  }
  for (std::size_t k = 0; k < a.lans.size(); ++k) {
    const auto& m = a.lans[k].members;
    if (std::find(m.begin(), m.end(), 0) != m.end()) o.lan[int(k)] = next++;
  }
  if (auto it = a.stubs.find(0); it != a.stubs.end()) {
    for (const auto& [s, cost] : it->second) {
      if (!o.stub.contains(s)) o.stub[s] = next++;
    }
  }
  return o;
}

std::vector<std::shared_ptr<Lsa>> area_lsas(const Area& a, const OurIntfs& ours) {
  std::vector<std::shared_ptr<Lsa>> out;
  for (int i = 0; i < a.routers; ++i) {
    if (a.no_lsa.contains(i)) continue;
    LsaBodyRouter body;
    if (auto it = a.flags.find(i); it != a.flags.end()) body.router_lsa_h.options = it->second;
    auto& links = body.router_lsa_links;
    if (auto it = a.p2p.find(i); it != a.p2p.end()) {
      for (std::size_t n = 0; n < it->second.size(); ++n) {
        const Link& l = it->second[n];
        // Our link data is the interface index; any number for the others.
        const Ipv4Addr data(i == 0 ? ours.p2p[n] : std::uint32_t(n + 1));
        links.push_back(RouterLink{Area::router_id(l.to), data, LinkType::P2P, 0, Cost(l.cost)});
      }
    }
    for (std::size_t k = 0; k < a.lans.size(); ++k) {
      const Lan& lan = a.lans[k];
      if (std::find(lan.members.begin(), lan.members.end(), i) == lan.members.end() || lan.silent.contains(i)) continue;
      links.push_back(RouterLink{Area::lan_addr(int(k), lan.members.front()), Area::lan_addr(int(k), i),
                                 LinkType::Transit, 0, Cost(lan.cost.at(i))});
    }
    if (auto it = a.stubs.find(i); it != a.stubs.end()) {
      for (const auto& [s, cost] : it->second) {
        // Host bits in a stub's id never reach the table.
        const Ipv4Addr id(Area::stub_net(s).addr().to_u32() + std::uint32_t(i % 3));
        links.push_back(RouterLink{id, Ipv4Addr(0xFFFFFF00u), LinkType::Stub, 0, Cost(cost)});
      }
    }
    body.router_lsa_h.link_count = static_cast<std::uint16_t>(links.size());
    const auto len = static_cast<std::uint16_t>(24 + 12 * links.size());
    const RouterId id(Area::router_id(i));
    // A dead router's LSA is a second short of MaxAge; the run comes
    // later.
    const std::uint16_t age = a.dead.contains(i) ? 3599 : 1;
    out.push_back(Lsa::make(LsaHdr::make_plain(age, Opts::E, LsaType::Router, LinkStateId(id.addr()), id,
                                               LsaSeqNum(-0x7FFFFFFF), std::nullopt, len),
                            LsaBody::router(std::move(body))));
  }
  for (std::size_t k = 0; k < a.lans.size(); ++k) {
    const Lan& lan = a.lans[k];
    const LinkStateId dr_addr(Area::lan_addr(int(k), lan.members.front()));
    if (lan.has_lsa) {
      LsaBodyNetwork body;
      body.network_lsa.net_mask = Ipv4Addr(0xFFFFFF00u);
      for (int m : lan.members) body.network_lsa.routers.push_back(RouterId(Area::router_id(m)));
      const auto len = static_cast<std::uint16_t>(24 + 4 * body.network_lsa.routers.size());
      const RouterId dr(Area::router_id(lan.members.front()));
      out.push_back(Lsa::make(
          LsaHdr::make_plain(1, Opts::E, LsaType::Network, dr_addr, dr, LsaSeqNum(-0x7FFFFFFF), std::nullopt, len),
          LsaBody::network(std::move(body))));
    }
    // Installed after the DR's: the last to arrive.
    if (lan.made_up) {
      const RouterId made_up(Ipv4Addr(0x0A630000u + std::uint32_t(k)));
      LsaBodyNetwork body;
      body.network_lsa.net_mask = Ipv4Addr(0xFFFFFF00u);
      body.network_lsa.routers.push_back(made_up);
      out.push_back(Lsa::make(
          LsaHdr::make_plain(1, Opts::E, LsaType::Network, dr_addr, made_up, LsaSeqNum(-0x7FFFFFFF), std::nullopt, 28),
          LsaBody::network(std::move(body))));
    }
  }
  return out;
}

// ---------------------------------------------------------------- reference

// A path as the tables show it: "metric type [next hops]" (next hops
// sorted), or "metric class [next hops]" for a router.
using Paths = std::map<std::string, std::string>;

std::string hops_text(const std::set<rib::Ipv4Nh>& hops) {
  return base::to_debug(std::vector<rib::Ipv4Nh>(hops.begin(), hops.end()));
}

// Dijkstra over the area as built, from the rules alone: a vertex is a
// router with an LSA or a LAN with a Network-LSA whose DR has a Router-LSA
// (the DR's link back to the LAN); an edge counts only
// when its far end links back; leaving a LAN costs nothing. A vertex's
// next hops are the union over its parents (every neighbour through
// which it is reached at its distance): our own interface when the
// parent is us, the vertex's address on the LAN when the parent is one
// of our LANs, else the parent's next hops.
struct Reference {
  const Area& a;
  const OurIntfs& ours;
  Paths networks;
  Paths routers;

  // Vertex v < routers: router v; else LAN v - routers.
  int lan_vertex(int k) const { return a.routers + k; }
  bool is_lan(int v) const { return v >= a.routers; }
  bool on_lan(int router, int k) const {
    const Lan& lan = a.lans[k];
    return std::find(lan.members.begin(), lan.members.end(), router) != lan.members.end() &&
           !lan.silent.contains(router);
  }
  // A LAN is there when its DR's Network-LSA speaks for it: the DR has
  // a Router-LSA, whose link to the LAN is always there.
  bool exists(int v) const {
    if (!is_lan(v)) return a.live(v);
    const Lan& lan = a.lans[v - a.routers];
    return lan.has_lsa && a.live(lan.members.front());
  }

  struct Edge {
    int to;
    std::uint32_t cost;
    // Our point-to-point link's interface, when the edge is ours.
    std::optional<std::uint32_t> intf;
  };
  std::vector<Edge> edges(int v) const {
    std::vector<Edge> out;
    if (is_lan(v)) {
      const int k = v - a.routers;
      for (int m : a.lans[k].members) {
        if (exists(m) && on_lan(m, k)) out.push_back({m, 0, std::nullopt});
      }
      return out;
    }
    if (auto it = a.p2p.find(v); it != a.p2p.end()) {
      for (std::size_t n = 0; n < it->second.size(); ++n) {
        const Link& l = it->second[n];
        bool back = false;
        if (auto bt = a.p2p.find(l.to); bt != a.p2p.end()) {
          for (const Link& b : bt->second) back = back || b.to == v;
        }
        if (!exists(l.to) || !back) continue;
        out.push_back({l.to, l.cost, v == 0 ? std::optional(ours.p2p[n]) : std::nullopt});
      }
    }
    for (std::size_t k = 0; k < a.lans.size(); ++k) {
      if (on_lan(v, int(k)) && exists(lan_vertex(int(k)))) out.push_back({lan_vertex(int(k)), a.lans[k].cost.at(v), {}});
    }
    return out;
  }

  void run() {
    const int n = a.routers + int(a.lans.size());
    std::vector<std::optional<std::uint32_t>> dist(n);
    std::vector<bool> done(n, false);
    if (!exists(0)) return;
    dist[0] = 0;
    std::vector<int> order;
    while (true) {
      // The closest vertex not done; a LAN before a router at equal
      // distance (its routers are reached through it at no cost).
      int best = -1;
      for (int v = 0; v < n; ++v) {
        if (done[v] || !dist[v]) continue;
        if (best < 0 || *dist[v] < *dist[best] || (*dist[v] == *dist[best] && is_lan(v) && !is_lan(best))) best = v;
      }
      if (best < 0) break;
      done[best] = true;
      order.push_back(best);
      for (const Edge& e : edges(best)) {
        const std::uint32_t d = *dist[best] + e.cost;
        if (!dist[e.to] || d < *dist[e.to]) dist[e.to] = d;
      }
    }

    std::vector<std::set<rib::Ipv4Nh>> hops(n);
    std::vector<IntraAreaType> how(n);
    for (int v : order) {
      if (v == 0) continue;
      for (int p : order) {
        if (p == v) break;
        for (const Edge& e : edges(p)) {
          if (e.to != v || *dist[p] + e.cost != *dist[v]) continue;
          const bool lan_of_ours = is_lan(p) && on_lan(0, p - a.routers) && *dist[p] == a.lans[p - a.routers].cost.at(0);
          if (p == 0 && is_lan(v)) {
            hops[v].insert(rib::Ipv4Nh{IntfId(ours.lan.at(v - a.routers)), std::nullopt});
            how[v].insert(iat::CONNECTED_NETWORK);
          } else if (p == 0) {
            hops[v].insert(rib::Ipv4Nh{IntfId(*e.intf), std::nullopt});
            how[v].insert(iat::CONNECTED_ROUTER_VIA_P2P);
          } else if (lan_of_ours) {
            const int k = p - a.routers;
            hops[v].insert(rib::Ipv4Nh{IntfId(ours.lan.at(k)), Area::lan_addr(k, v)});
            how[v].insert(iat::CONNECTED_ROUTER_VIA_NETWORK);
          } else {
            hops[v].insert(hops[p].begin(), hops[p].end());
            how[v].insert(is_lan(v) ? iat::TRANSIT_NETWORK : iat::TRANSIT_ROUTER);
          }
        }
      }
    }

    // Every way to a prefix; the table keeps the cheapest, all of equal
    // cost merged.
    struct Way {
      std::uint32_t metric;
      IntraAreaType how;
      std::set<rib::Ipv4Nh> hops;
    };
    std::map<Ipv4Net, std::vector<Way>> ways;
    for (int v : order) {
      if (v == 0) continue;
      if (is_lan(v)) {
        ways[Area::lan_net(v - a.routers)].push_back({*dist[v], how[v], hops[v]});
        continue;
      }
      RouterClass c;
      const RouterHdrOpts f = a.flags.at(v);
      if (f.contains(RouterHdrOpts::B)) c.insert(RouterClass::ABR);
      if (f.contains(RouterHdrOpts::E)) c.insert(RouterClass::ASBR);
      if (!c.is_empty()) {
        routers[Area::router_id(v).to_string()] = fmt::format("{} {} {}", *dist[v], c, hops_text(hops[v]));
      }
    }
    for (int v : order) {
      if (is_lan(v)) continue;
      auto it = a.stubs.find(v);
      if (it == a.stubs.end()) continue;
      for (const auto& [s, cost] : it->second) {
        if (v == 0) {
          ways[Area::stub_net(s)].push_back(
              {cost, iat::CONNECTED_STUB_NETWORK, {rib::Ipv4Nh{IntfId(ours.stub.at(s)), std::nullopt}}});
        } else {
          ways[Area::stub_net(s)].push_back({*dist[v] + cost, iat::REMOTE_STUB_NETWORK, hops[v]});
        }
      }
    }
    for (const auto& [prefix, list] : ways) {
      std::uint32_t low = UINT32_MAX;
      for (const Way& w : list) low = std::min(low, w.metric);
      IntraAreaType t;
      std::set<rib::Ipv4Nh> h;
      for (const Way& w : list) {
        if (w.metric != low) continue;
        t.insert(w.how);
        h.insert(w.hops.begin(), w.hops.end());
      }
      networks[prefix.to_string()] = fmt::format("{} {} {}", low, t, hops_text(h));
    }
  }
};

// ---------------------------------------------------------------- the daemon

struct Daemon {
  testutil::OspfFixture f;
  Ipv4RouteDb ipv4_routes = Ipv4RouteDb::make();
  RouterDb router_routes = RouterDb::make(RouterId(US));
  Paths networks;
  Paths routers;

  Daemon(const Area& a, const OurIntfs& ours) {
    for (std::uint32_t id : ours.p2p) f.add_on_new(id, OsIntfType::PointToPoint, std::nullopt);
    for (const auto& [k, id] : ours.lan) {
      const std::string p = fmt::format("{}/24", Area::lan_addr(k, 0).to_string());
      f.add_on_new(id, OsIntfType::Broadcast, p.c_str());
    }
    for (const auto& [s, id] : ours.stub) {
      const std::string p = fmt::format("{}/24", Ipv4Addr(Area::stub_net(s).addr().to_u32() + 1).to_string());
      f.add_on_new(id, OsIntfType::Broadcast, p.c_str());
    }
    for (const auto& l : area_lsas(a, ours)) {
      const bool own = l->hdr.lsa_router_id == RouterId(US);
      f.area->solo.ls_db.item_amend(l, nullptr, own ? CreatedBy::TxOriginNew : CreatedBy::RxNotOrigin, false);
    }
    // The dead routers' LSAs reach MaxAge.
    f.clk.advance(std::chrono::seconds(2));
    const auto st = ospf::spf::spf(RouterId(US), *f.area, router_routes, ipv4_routes);
    EXPECT_TRUE(st.ok());
    for (const auto& [prefix, e] : ipv4_routes.db) {
      EXPECT_EQ(e.intra_area.size(), 1u) << prefix.to_string();
      if (e.intra_area.empty()) continue;
      const auto& p = e.intra_area.front();
      networks[prefix.to_string()] =
          fmt::format("{} {} {}", p.cmn.metric.value(), p.route_type, base::dbg(p.cmn.ipv4_nhs));
    }
    for (const auto& [id, e] : router_routes.db) {
      const auto* p = e.intra_area_path(AREA0);
      if (p == nullptr) continue;
      routers[id.addr().to_string()] =
          fmt::format("{} {} {}", p->path.cmn.metric.value(), p->router_class, base::dbg(p->path.cmn.ipv4_nhs));
    }
  }
};

TEST(SpfReference, RandomAreasMatchAPlainDijkstra) {
  base::log::configure("off", base::log::Style::Never);
  for (std::uint32_t seed = 1; seed <= 400; ++seed) {
    std::mt19937 rng(seed);
    const Area a = random_area(rng);
    const OurIntfs ours = our_intfs(a);
    Reference ref{a, ours, {}, {}};
    ref.run();
    Daemon run(a, ours);
    EXPECT_EQ(run.networks, ref.networks) << "seed " << seed;
    EXPECT_EQ(run.routers, ref.routers) << "seed " << seed;
    if (::testing::Test::HasFailure()) break;
  }
}

}  // namespace
}  // namespace quarnrtd
