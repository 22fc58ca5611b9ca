// Shortest-path-first calculation of one area (see spf.h for the order of
// things and what a run leaves behind).
#include "src/ospf/spf.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "base/src/log.h"
#include "src/ospf/ls_db.h"
#include "src/ospf/lsa.h"
#include "src/ospf/ospf_area.h"
#include "src/ospf/ospf_intf.h"
#include "src/ospf/route/network.h"
#include "src/ospf/route/path.h"
#include "src/ospf/route/router.h"

namespace quarnrtd::ospf::spf {

static constexpr std::string_view LOG_TARGET = "quarnrtd::ospf::spf";

// A warning of a run at `lvl`, limited per kind in the area: every LSA a
// neighbour sends can start another run.
#define SPF_LOG(lvl, kind, fmt_text, ...)                                                              \
  do {                                                                                                 \
    if (::base::log::enabled((lvl), LOG_TARGET)) {                                                     \
      std::uint64_t held_ = 0;                                                                         \
      if (area_.spf_log[static_cast<std::size_t>(kind)].allow(now_, held_)) {                          \
        QLOG_AT((lvl), LOG_TARGET, fmt_text "{}", __VA_ARGS__, ::base::log::suppressed_suffix(held_)); \
      }                                                                                                \
    }                                                                                                  \
  } while (0)

using base::Ipv4Addr;
using base::Ipv4Net;
using packet::ospf::AreaId;
using packet::ospf::LinkStateId;
using packet::ospf::RouterClass;
using packet::ospf::RouterLink;
using packet::ospf::router_lsa::LinkType;
using packet::ospf::router_lsa::RouterHdrOpts;
using packet::ospfv2::LsaHdrKey;
using route::IntraAreaType;
namespace iat = route::intra_area_type;

// ---------------------------------------------------------------- keys

void Vertex::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "Vertex").field("metric", metric()).field("network", (rank & 1) == 0).finish();
}

std::optional<CurrentBestKey> CurrentBestKey::new_from_lsa(const Lsa& lsa) {
  if (lsa.body.as_router() != nullptr) {
    return CurrentBestKey{LsaType::Router, *Ipv4Net::make(lsa.hdr.lsa_id.addr(), 32)};
  }
  if (lsa.body.as_network() != nullptr) {
    if (auto n = lsa.network_route()) return CurrentBestKey{LsaType::Network, *n};
  }
  return std::nullopt;
}

void CurrentBestKey::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "CurrentBestKey").field("vertex_type", vertex_type).field("vertex_id", vertex_id).finish();
}

void CurrentBestInfo::debug_fmt(std::string& out) const {
  base::DebugStruct s(out, "CurrentBestInfo");
  s.field("metric", metric);
  if (lsa != nullptr) {
    s.field_raw("lsa", lsa->to_string());
  } else {
    s.field_raw("lsa", "None");
  }
  s.field("nhs", nhs).finish();
}

void CurrentBest::debug_fmt(std::string& out) const {
  std::string ps = "[";
  for (std::size_t i = 0; i < parents.size(); ++i) ps.append(i == 0 ? "(Parent)" : ", (Parent)");
  ps.push_back(']');
  base::DebugStruct(out, "CurrentBest")
      .field("vertex_type", vertex_type)
      .field("info", info)
      .field_raw("parents", ps)
      .finish();
}

// ---------------------------------------------------------------- CurrentBestDb

CurrentBestDb::~CurrentBestDb() {
  for (const Block& b : blocks_) {
    std::destroy_n(b.recs, b.used);
    ::operator delete(b.recs);
  }
}

void CurrentBestDb::reserve(std::size_t vertices, std::size_t indexed) {
  index_.reserve(indexed, [](const Slot& e) { return e.key; });
  const std::size_t room = blocks_.empty() ? 0 : blocks_.back().room - blocks_.back().used;
  if (vertices > count_ + room) add_block(vertices - count_);
}

void CurrentBestDb::add_block(std::size_t room) {
  static_assert(alignof(CurrentBest) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
  auto* recs = static_cast<CurrentBest*>(::operator new(room * sizeof(CurrentBest)));
  blocks_.push_back(Block{recs, 0, room});
}

CurrentBest& CurrentBestDb::add(std::uint64_t key, bool indexed) {
  if (blocks_.empty() || blocks_.back().used == blocks_.back().room) {
    add_block(blocks_.empty() ? 64 : blocks_.back().room * 2);
  }
  Block& b = blocks_.back();
  // Default-initialised: the members' own initialisers, not a zeroing of
  // the whole record first (a string instruction slow to start).
  CurrentBest* rec = ::new (static_cast<void*>(b.recs + b.used)) CurrentBest;
  ++b.used;
  ++count_;
  if (indexed) index_.insert(key, Slot{key, rec}, [](const Slot& e) { return e.key; });
  return *rec;
}

CurrentBest* CurrentBestDb::insert_root(const CurrentBestKey& key, const Lsa* lsa) {
  CurrentBest* rec = find(key);
  if (rec == nullptr) rec = &add(key.packed());
  rec->info.metric = Metric(0);
  rec->info.lsa = lsa;
  return rec;
}

CurrentBest* CurrentBestDb::entry_cell(CurrentBest*& slot, LsaType vertex_type, Metric metric, const Lsa* lsa,
                                       const CurrentBest* parent) {
  if (slot == nullptr) {
    QDEBUG("New current best {} {}", vertex_type, metric);
    CurrentBest& rec = add(0, false);
    rec.vertex_type = vertex_type;
    rec.info.metric = metric;
    rec.info.lsa = lsa;
    rec.parents.push_back(parent);
    slot = &rec;
    return &rec;
  }
  return update(*slot, metric, lsa, parent);
}

CurrentBest* CurrentBestDb::entry_found(CurrentBest* found, const CurrentBestKey& key, Metric metric, const Lsa* lsa,
                                        const CurrentBest* parent) {
  QTRACE("Current Best Db entry called with {}", key);
  if (found == nullptr) {
    QDEBUG("New current best {}", metric);
    CurrentBest& rec = add(key.packed());
    rec.vertex_type = key.vertex_type;
    rec.info.metric = metric;
    rec.info.lsa = lsa;
    rec.parents.push_back(parent);
    return &rec;
  }
  return update(*found, metric, lsa, parent);
}

CurrentBest* CurrentBestDb::update(CurrentBest& rec, Metric metric, const Lsa* lsa, const CurrentBest* parent) {
  if (metric > rec.info.metric) return nullptr;
  const bool push = metric < rec.info.metric;
  // The same parent again: an LSA that lists one link many times. Each
  // copy would cost a next-hop calculation and add nothing.
  if (!push && !rec.parents.empty() && rec.parents.back() == parent) return nullptr;
  if (push) {
    // A shorter way in: the paths found so far are no longer best.
    rec.parents.clear();
    rec.info.nhs.clear();
  }
  QDEBUG("Update current best {} -> {} {}", rec.info.metric, metric, base::dbg(rec.info.nhs));
  rec.info.metric = metric;
  rec.info.lsa = lsa;
  rec.parents.push_back(parent);
  return push ? &rec : nullptr;
}

// ---------------------------------------------------------------- the run

namespace {

// W's metric plus a link's cost, held at the largest metric rather than
// wrapping round in a (pathologically) long area.
Metric add_cost(Metric m, packet::ospf::Cost c) {
  const std::uint64_t v = std::uint64_t(m.value()) + c.value();
  return Metric(static_cast<std::uint32_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::uint32_t>::max())));
}

inline void add_nh(NextHops& nhs, const rib::Ipv4Nh& nh) {
  if (std::find(nhs.begin(), nhs.end(), nh) == nhs.end()) nhs.push_back(nh);
}

Ipv4Net host_net(Ipv4Addr a) { return *Ipv4Net::make(a, 32); }

// The name of a router's Router-LSA.
LsaHdrKey router_lsa_key(Ipv4Addr id) { return LsaHdrKey{LsaType::Router, LinkStateId(id), RouterId(id)}; }

// A network as transit links name it, by its DR's interface address: the
// database is asked once per run which Network-LSA speaks for it.
struct NetworkVertex {
  // Null when none does.
  const Lsa* lsa = nullptr;
  // The table key, taken from the LSA when the first edge that links
  // back reaches it; none for a mask that is not contiguous.
  bool keyed = false;
  std::optional<CurrentBestKey> best_key;
};

class SpfRun {
 public:
  SpfRun(RouterId root_id, OspfArea& area, route::router::RouterDb& router_routes,
         route::network::Ipv4RouteDb& ipv4_routes)
      : root_id_(root_id),
        area_(area),
        area_id_(area.area_id()),
        ls_db_(area.solo.ls_db),
        graph_(ls_db_.spf_graph()),
        now_(ls_db_.now()),
        router_routes_(router_routes),
        ipv4_routes_(ipv4_routes) {}

  base::Status run();

 private:
  const LsDbItem* live_item(const LsaHdrKey& key) const;
  base::Status explore(CurrentBest& w);
  // The router of number `n` reached from `parent`.
  void router_edge(SpfGraph::Num n, Metric next_metric, const CurrentBest& parent);
  void network_edge(const RouterLink& link, Metric next_metric, const CurrentBest& parent);
  // The DR's router id as our interface on the network of `dr_ip` knows
  // it from Hellos, when that interface knows its DR at `dr_ip`.
  std::optional<RouterId> hello_dr(Ipv4Addr dr_ip) const;
  void stub_link(const Lsa& lsa, const RouterLink& link, Metric metric, const CurrentBest& w, bool is_root);
  bool links_back(const Lsa& w_lsa, const CurrentBest& parent) const;
  void calc_nhs(CurrentBest& w);
  bool parent_is_root_attached(const CurrentBest& net) const;
  bool nhs_connected(CurrentBest& w);
  bool nhs_connected_net(CurrentBest& w, const CurrentBest& net);
  bool nhs_transit(CurrentBest& w, const CurrentBest& parent);
  void add_vertex_route(const CurrentBest& w, IntraAreaType sourced_by,
                        const std::optional<std::pair<DestType, Ipv4Net>>& route_info);
  void route_add(const Ipv4Net& prefix, const NextHops& nhs, Metric metric, const DestType& dest_type,
                 IntraAreaType sourced_by);

  const RouterId root_id_;
  OspfArea& area_;
  const AreaId area_id_;
  const LsDb& ls_db_;
  const SpfGraph& graph_;
  // Every age is judged at this instant: one view of the database.
  const MonoInstant now_;
  route::router::RouterDb& router_routes_;
  route::network::Ipv4RouteDb& ipv4_routes_;
  CurrentBestDb best_;
  // The record of each router by its graph number, null until reached.
  std::vector<CurrentBest*> cells_;
  CandHeap cand_heap_;
  // Network-LSAs by their DR's interface address.
  std::unordered_map<Ipv4Addr, NetworkVertex> networks_;
  // The DRs our elected interfaces know, by address (one per LAN of ours).
  std::vector<std::pair<Ipv4Addr, RouterId>> hello_drs_;
  CurrentBest* root_ = nullptr;
};

const LsDbItem* SpfRun::live_item(const LsaHdrKey& key) const {
  const LsDbItem* item = ls_db_.item_get_raw(key);
  return item != nullptr && item->alive(now_) ? item : nullptr;
}

base::Status SpfRun::run() {
  QDEBUG("SPF START: root {} {}", root_id_, area_);
  const LsaHdrKey root_key{LsaType::Router, LinkStateId(root_id_.addr()), root_id_};
  const LsDbItem* root_item = live_item(root_key);
  if (root_item == nullptr) {
    SPF_LOG(::base::log::Level::Warn, SpfLogKind::RootMissing, "spf missing root lsa item {}", base::dbg(root_key));
    return {};
  }

  // Every Router- and Network-LSA may become a vertex; sizing the tables
  // up front keeps regrowth out of the loop.
  const auto& count = ls_db_.db_count();
  const std::size_t vertices = count.router + count.network + 1;
  best_.reserve(vertices, count.network + 1);
  cells_.assign(graph_.num_bound(), nullptr);
  networks_.reserve(count.network);
  // Nearly every router brings a stub network of its own.
  ipv4_routes_.reserve_intra_area(area_id_, vertices);

  // Which Network-LSA speaks for a LAN of ours is the DR's word, as the
  // Hellos tell it, before anything the database holds.
  for (const auto& intf : area_.child.ospf_intfs) {
    const OspfIntfState st = intf->rw.state;
    if (st != OspfIntfState::DrOther && st != OspfIntfState::Backup && st != OspfIntfState::Dr) continue;
    if (intf->rw.dr_ip && intf->rw.dr_id) hello_drs_.emplace_back(*intf->rw.dr_ip, *intf->rw.dr_id);
  }

  const Ipv4Net root_net = host_net(root_id_.addr());
  root_ = best_.insert_root({LsaType::Router, root_net}, root_item->lsa.get());
  // The root's LSA is stored under its router's name, which the graph
  // numbers.
  root_->num = graph_.find(root_id_.addr().to_u32());
  root_->item = root_item;
  cells_[root_->num] = root_;
  cand_heap_.push(Vertex::make(Metric(0), LsaType::Router, root_));

  while (!cand_heap_.empty()) {
    const Vertex v = cand_heap_.top();
    cand_heap_.pop();
    // Records stay where they are until the run ends, so the pointer stays
    // valid while the loop adds more.
    CurrentBest& w = *v.rec;
    // Pushed before a shorter way was found: already done at that metric.
    if (v.metric() > w.info.metric) continue;
    // The vertices likely next: their LSAs and items, and the next one's
    // links in the graph, are asked for now, so that they are at hand
    // when they come off the list.
    for (const Vertex& next : cand_heap_.near_top()) {
      __builtin_prefetch(next.rec->info.lsa);
      if (next.rec->item != nullptr) __builtin_prefetch(next.rec->item);
    }
    if (!cand_heap_.empty() && cand_heap_.top().rec->vertex_type == LsaType::Router) {
      graph_.prefetch_node(cand_heap_.top().rec->num);
    }
    // A router whose LSA is at MaxAge is no vertex; it was taken on the
    // list without reading its item, which costs the wait for memory
    // once per router instead of once per link. Its record leads nowhere:
    // nothing is reached through a router that is not explored.
    if (w.item != nullptr && !w.item->alive(now_)) {
      QDEBUG("Missing or max age lsa item {}", base::dbg(router_lsa_key(w.info.lsa->hdr.lsa_router_id.addr())));
      continue;
    }
    QDEBUG("Spf Vertex Result: For {}", *w.info.lsa);
    calc_nhs(w);
    QTRACE("Exploring graph edges {}", *w.info.lsa);
    if (auto st = explore(w); !st.ok()) return st;
  }

  router_routes_.mark_spf_as_run(area_id_);
  ipv4_routes_.mark_spf_as_run(area_id_);
  QDEBUG("SPF END: root {} {}", root_id_, area_);
  return {};
}

base::Status SpfRun::explore(CurrentBest& w) {
  const Lsa& lsa = *w.info.lsa;
  const Metric w_metric = w.info.metric;
  if (w.vertex_type == LsaType::Router) {
    // Everything but a transit link is read from the graph, not from the
    // LSA's body.
    const bool is_root = &w == root_;
    const SpfGraph::Node& node = graph_.node(w.num);
    using EdgeKind = SpfGraph::Edge::Kind;
    // The routers this one leads to are followed one after the other
    // below; what each step reads is asked for for all of them first, so
    // that the waits for memory overlap instead of following one another:
    // their graph records (their links, to see that they lead back here)
    // and, for those reached already, their run records.
    for (const SpfGraph::Edge& e : node.edges) {
      if (e.kind != EdgeKind::P2P) continue;
      graph_.prefetch_node(e.to);
      if (const CurrentBest* rec = cells_[e.to]) {
        // Both lines it may lie across: its metric and its parents.
        __builtin_prefetch(rec);
        __builtin_prefetch(reinterpret_cast<const char*>(rec) + sizeof(CurrentBest) - 1);
      }
    }
    // The stub networks first, while those come: their routes are added
    // in the order of the links either way, and the other links only put
    // vertices on the candidate list.
    for (const SpfGraph::Stub& st : node.stubs) {
      const RouterLink link{Ipv4Addr(st.addr), Ipv4Addr(st.mask), LinkType::Stub, 0, packet::ospf::Cost(st.cost)};
      stub_link(lsa, link, add_cost(w_metric, link.metric_cost), w, is_root);
    }
    for (const SpfGraph::Edge& e : node.edges) {
      const Metric next_metric = add_cost(w_metric, packet::ospf::Cost(e.cost));
      switch (e.kind) {
        case EdgeKind::P2P:
          router_edge(e.to, next_metric, w);
          break;
        case EdgeKind::Transit:
          network_edge(lsa.body.as_router()->router_lsa_links[e.to], next_metric, w);
          break;
        case EdgeKind::Virtual:
          QDEBUG("{} virtual link {} not supported, skipped", lsa, graph_.node(e.to).id);
          break;
      }
    }
    return {};
  }
  if (const auto* network = lsa.body.as_network()) {
    // Leaving a network for one of its routers costs nothing.
    for (const RouterId& rid : network->network_lsa.routers) {
      const SpfGraph::Num n = graph_.find(rid.addr().to_u32());
      if (n == SpfGraph::NONE) {
        QDEBUG("Missing or max age lsa item {}", base::dbg(router_lsa_key(rid.addr())));
        continue;
      }
      router_edge(n, w_metric, w);
    }
    return {};
  }
  std::string text = fmt::format("Main loop Unexpected LSA Body Type {}", base::dbg(lsa.body));
  SPF_LOG(::base::log::Level::Error, SpfLogKind::BadLsa, "{}", text);
  return base::Error::other(std::move(text));
}

bool SpfRun::links_back(const Lsa& w_lsa, const CurrentBest& parent) const {
  if (w_lsa.link_back(*parent.info.lsa)) return true;
  QDEBUG("{} ignore, no link back to parent {}", w_lsa, *parent.info.lsa);
  return false;
}

void SpfRun::router_edge(SpfGraph::Num n, Metric next_metric, const CurrentBest& parent) {
  CurrentBest*& cell = cells_[n];
  const SpfGraph::Node& node = graph_.node(n);
  // A router reached already has its LSA in its record.
  const Lsa* w_lsa = nullptr;
  if (cell != nullptr) {
    // Reached by a shorter way already: this edge gains nothing, whatever
    // the LSA says. Most edges of a meshed area lead back to such routers.
    if (cell->info.metric < next_metric) return;
    w_lsa = cell->info.lsa;
  } else {
    // Whether its LSA is alive is asked when it comes off the list.
    if (node.item == nullptr) {
      QDEBUG("Missing lsa item {}", base::dbg(router_lsa_key(Ipv4Addr(node.id))));
      return;
    }
    w_lsa = node.lsa;
  }
  // From a router, the graph says whether W links back; from a network,
  // W's LSA.
  const bool back = parent.vertex_type == LsaType::Router ? node.links_to(parent.num) : w_lsa->link_back(*parent.info.lsa);
  if (!back) {
    QDEBUG("{} ignore, no link back to parent {}", *w_lsa, *parent.info.lsa);
    return;
  }
  CurrentBest* pushed = best_.entry_cell(cell, LsaType::Router, next_metric, w_lsa, &parent);
  if (pushed == nullptr) return;
  pushed->num = n;
  pushed->item = node.item;
  // Read when the router comes off the list, a wave of the area later:
  // asked for now, they wait in the cache meanwhile.
  __builtin_prefetch(node.item);
  // What tells whether it is alive may run into the next line.
  __builtin_prefetch(&node.item->requested);
  __builtin_prefetch(node.lsa);
  const Vertex v = Vertex::make(next_metric, LsaType::Router, pushed);
  QDEBUG("New vertex added to candidate heap {}", v);
  cand_heap_.push(v);
}

void SpfRun::stub_link(const Lsa& lsa, const RouterLink& link, Metric metric, const CurrentBest& w, bool is_root) {
  const auto len = Ipv4Net::mask_to_len(link.link_data);
  if (!len) {
    SPF_LOG(::base::log::Level::Error, SpfLogKind::BadLsa, "{} stub link {} mask is not contiguous, skipped", lsa,
            link);
    return;
  }
  // Route keys never carry host bits.
  const Ipv4Net prefix = Ipv4Net::make(link.link_id, *len)->trunc();
  if (!is_root) {
    route_add(prefix, w.info.nhs, metric, DestType::network(), iat::REMOTE_STUB_NETWORK);
    return;
  }
  const auto intf = area_.intf_get_by_network(prefix);
  if (!intf) {
    // Our Router-LSA can lag behind the interface list; the rest of the
    // area is still worth its routes.
    SPF_LOG(::base::log::Level::Warn, SpfLogKind::NoIntf, "Connected Stub, missing nh intf {}", base::dbg(prefix));
    return;
  }
  const NextHops nhs{rib::Ipv4Nh{intf->ro.intf_id, std::nullopt}};
  route_add(prefix, nhs, metric, DestType::network(), iat::CONNECTED_STUB_NETWORK);
}

void SpfRun::network_edge(const RouterLink& link, Metric next_metric, const CurrentBest& parent) {
  const Ipv4Addr dr_ip = link.link_id;
  auto [it, fresh] = networks_.try_emplace(dr_ip);
  NetworkVertex& n = it->second;
  if (fresh) {
    if (const LsDbItem* item = ls_db_.network_item_speaking(dr_ip, now_, hello_dr(dr_ip))) n.lsa = item->lsa.get();
  }
  if (n.lsa == nullptr) {
    QDEBUG("No live Network-LSA speaks for DR address {} {}", dr_ip, link);
    return;
  }
  if (!links_back(*n.lsa, parent)) return;
  // A Network-LSA without a usable mask never links back, so this holds
  // for every LSA that got here.
  if (!n.keyed) {
    n.best_key = CurrentBestKey::new_from_lsa(*n.lsa);
    n.keyed = true;
  }
  if (!n.best_key) return;
  CurrentBest* rec = best_.entry(*n.best_key, next_metric, n.lsa, &parent);
  if (rec == nullptr) return;
  const Vertex v = Vertex::make(next_metric, LsaType::Network, rec);
  QDEBUG("New vertex added to candidate heap {}", v);
  cand_heap_.push(v);
}

std::optional<RouterId> SpfRun::hello_dr(Ipv4Addr dr_ip) const {
  for (const auto& [ip, id] : hello_drs_) {
    if (ip == dr_ip) return id;
  }
  return std::nullopt;
}

void SpfRun::calc_nhs(CurrentBest& w) {
  if (&w == root_) {
    QDEBUG("nh calc (is us, ignore) destination (W) {} metric {}", *w.info.lsa, w.info.metric);
    return;
  }
  const bool w_router = w.vertex_type == LsaType::Router;
  // Only networks and border or boundary routers are destinations of
  // their own; any other router only passes its next hops on. Asked once
  // per vertex, not once per parent, of the graph: an ordinary router's
  // LSA is not read.
  const bool dest = !w_router || graph_.node(w.num).opts.intersects(RouterHdrOpts::B | RouterHdrOpts::E);
  const auto route_info = dest ? w.info.lsa->route_info() : std::nullopt;
  for (const CurrentBest* p : w.parents) {
    if (p == root_) {
      const IntraAreaType t = w_router ? iat::CONNECTED_ROUTER_VIA_P2P : iat::CONNECTED_NETWORK;
      if (nhs_connected(w) && dest) add_vertex_route(w, t, route_info);
    } else if (p->vertex_type == LsaType::Network && parent_is_root_attached(*p)) {
      if (nhs_connected_net(w, *p) && dest) add_vertex_route(w, iat::CONNECTED_ROUTER_VIA_NETWORK, route_info);
    } else {
      const IntraAreaType t = w_router ? iat::TRANSIT_ROUTER : iat::TRANSIT_NETWORK;
      if (nhs_transit(w, *p) && dest) add_vertex_route(w, t, route_info);
    }
  }
}

bool SpfRun::parent_is_root_attached(const CurrentBest& net) const {
  for (const CurrentBest* pp : net.parents) {
    if (pp == root_) return true;
  }
  return false;
}

bool SpfRun::nhs_connected(CurrentBest& w) {
  const Lsa& lsa = *w.info.lsa;
  const bool router = lsa.body.as_router() != nullptr;
  if (!router && lsa.body.as_network() == nullptr) {
    SPF_LOG(::base::log::Level::Error, SpfLogKind::BadLsa, "Transit: Invalid LSA type {}", lsa);
    return false;
  }
  const IntraAreaType t = router ? iat::CONNECTED_ROUTER_VIA_P2P : iat::CONNECTED_NETWORK;
  QDEBUG("NH Calc ({}) destination (W) [{},{}] metric {}", t, lsa.hdr.lsa_type, lsa.hdr.lsa_id, w.info.metric);

  if (!router) {
    const auto intf = area_.intf_get_by_contains_ip(lsa.hdr.lsa_id.addr());
    if (!intf) {
      SPF_LOG(::base::log::Level::Warn, SpfLogKind::NoIntf, "Area {} failed to find {} interface to network {}",
              area_id_, t, w.info);
      return false;
    }
    add_nh(w.info.nhs, rib::Ipv4Nh{intf->ro.intf_id, std::nullopt});
    return true;
  }

  // Our point-to-point links carry the interface index as link data, so
  // the link itself names its interface, whatever the order of the links
  // and of the area's interface list. Only the links that cost what W is
  // away were used; each of them is a next hop (parallel links of equal
  // cost share the load).
  const Ipv4Addr w_id = lsa.hdr.lsa_router_id.addr();
  const auto* root_router = root_->info.lsa->body.as_router();
  bool any_link = false;
  bool added = false;
  for (const RouterLink& link : root_router->router_lsa_links) {
    if (link.link_type != LinkType::P2P || link.link_id != w_id) continue;
    if (Metric(link.metric_cost.value()) != w.info.metric) continue;
    any_link = true;
    bool found = false;
    for (const auto& intf : area_.child.ospf_intfs) {
      if (intf->ro.intf_id.to_ipv4addr() != link.link_data) continue;
      add_nh(w.info.nhs, rib::Ipv4Nh{intf->ro.intf_id, std::nullopt});
      found = added = true;
      break;
    }
    if (!found)
      SPF_LOG(::base::log::Level::Warn, SpfLogKind::NoIntf, "Area {} failed to find {} interface to router {}",
              area_id_, t, w.info);
  }
  if (!any_link) {
    SPF_LOG(::base::log::Level::Error, SpfLogKind::NextHop, "nhs {} root router missing lsa link position for {}", t,
            lsa.hdr.lsa_router_id);
    return false;
  }
  return added;
}

bool SpfRun::nhs_connected_net(CurrentBest& w, const CurrentBest& net) {
  const IntraAreaType t = iat::CONNECTED_ROUTER_VIA_NETWORK;
  const Lsa& lsa = *w.info.lsa;
  const auto* router = lsa.body.as_router();
  if (router == nullptr) {
    SPF_LOG(::base::log::Level::Error, SpfLogKind::NextHop, "nh calc {} exp dest W to be of a Router {}", t, w.info);
    return false;
  }
  QDEBUG("nh calc ({}) destination (W) [{},{}] metric {}", t, lsa.hdr.lsa_type, lsa.hdr.lsa_id, w.info.metric);
  const auto network = net.info.lsa->network_route();
  if (!network) {
    SPF_LOG(::base::log::Level::Error, SpfLogKind::NextHop, "{} Failed to find network from lsa {}", t, *net.info.lsa);
    return false;
  }
  // W's own address on the shared network is the gateway.
  std::optional<Ipv4Addr> gateway;
  for (const RouterLink& link : router->router_lsa_links) {
    if (!link_on_net(link, *network)) continue;
    if (link.link_type == LinkType::Transit) {
      gateway = link.link_data;
      break;
    }
    SPF_LOG(::base::log::Level::Warn, SpfLogKind::NextHop,
            "{} destination (W) [{},{}] ignoring non transit link {} to {}", t, lsa.hdr.lsa_type, lsa.hdr.lsa_id, link,
            *network);
  }
  if (!gateway) {
    SPF_LOG(::base::log::Level::Error, SpfLogKind::NoIntf, "{} destination (W) [{},{}] has no intf on {}", t,
            lsa.hdr.lsa_type, lsa.hdr.lsa_id, *network);
    return false;
  }
  const auto intf = area_.intf_get_by_network(*network);
  if (!intf) {
    SPF_LOG(::base::log::Level::Warn, SpfLogKind::NoIntf, "nhs {}, failed to find local interface on {}", t,
            base::dbg(*network));
    return false;
  }
  add_nh(w.info.nhs, rib::Ipv4Nh{intf->ro.intf_id, gateway});
  return true;
}

bool SpfRun::nhs_transit(CurrentBest& w, const CurrentBest& parent) {
  const Lsa& lsa = *w.info.lsa;
  // A record's type is its LSA's (a router's from the graph, a network's
  // from its Network-LSA), so the LSA itself is not read here.
  const IntraAreaType t = w.vertex_type == LsaType::Router ? iat::TRANSIT_ROUTER : iat::TRANSIT_NETWORK;
  QDEBUG("nh calc ({}) destination (W) [{},{}] metric {} {}", t, lsa.hdr.lsa_type, lsa.hdr.lsa_id, w.info.metric,
         base::dbg(parent.info.nhs));
  if (w.info.nhs.empty()) {
    // The first parent's next hops, each once already.
    w.info.nhs = parent.info.nhs;
  } else {
    for (const auto& nh : parent.info.nhs) add_nh(w.info.nhs, nh);
  }
  return true;
}

void SpfRun::add_vertex_route(const CurrentBest& w, IntraAreaType sourced_by,
                              const std::optional<std::pair<DestType, Ipv4Net>>& route_info) {
  if (!route_info) {
    SPF_LOG(::base::log::Level::Error, SpfLogKind::BadLsa, "route calc ({}) cant derive route_info for LSA {}",
            sourced_by, *w.info.lsa);
    return;
  }
  route_add(route_info->second, w.info.nhs, w.info.metric, route_info->first, sourced_by);
}

void SpfRun::route_add(const Ipv4Net& prefix, const NextHops& nhs, Metric metric,
                       const DestType& dest_type, IntraAreaType sourced_by) {
  const bool router = dest_type.kind == DestType::Kind::Router;
  // Only border and boundary routers are destinations of their own.
  if (router && !dest_type.router_class.intersects(RouterClass::ABR | RouterClass::ASBR)) return;
  if (nhs.empty()) {
    SPF_LOG(::base::log::Level::Warn, SpfLogKind::NextHop, "Route Add {} ({}:{}) ignore metric {} dest has no next hop",
            prefix, dest_type, sourced_by, metric);
    return;
  }
  QDEBUG("Route Add {} ({}:{}) metric {} {}", prefix, dest_type, sourced_by, metric, base::dbg(nhs));
  // The network table keeps a path's hops as the run found them (two
  // inline): no allocation for the route of a stub.
  route::IntraPathCmn cmn{metric, nhs, area_id_};
  if (router) {
    router_routes_.spf_add(RouterId(prefix.addr()), dest_type.router_class,
                           route::router::Ipv4RouterPath{area_id_, std::nullopt, route::Ipv4PathCmn(cmn)});
  } else {
    ipv4_routes_.spf_add(prefix, route::PathType::intra_area(area_id_, sourced_by), std::move(cmn));
  }
}

}  // namespace

base::Status spf(RouterId root_router_id, OspfArea& ospf_area, route::router::RouterDb& router_routes,
                 route::network::Ipv4RouteDb& ipv4_routes) {
  SpfRun run(root_router_id, ospf_area, router_routes, ipv4_routes);
  return run.run();
}

}  // namespace quarnrtd::ospf::spf
