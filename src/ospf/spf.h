// The shortest-path-first calculation of one area: Dijkstra over the
// area's Router- and Network-LSAs, rooted at our own Router-LSA, with
// equal-cost multipath next hops. Its results are intra-area paths: to
// every transit network and to the stub networks of every reached router
// (network route table), and to every reached area border or AS boundary
// router (router route table).
//
// A run recomputes the whole area from scratch and only adds paths; it
// never deletes one. When it completes it marks the area as run in the
// router table first and the network table second, and the tables' epochs
// then drop the area's paths that the run did not add again. A run that
// stops early (no Router-LSA of ours, an LSA of a kind SPF cannot use)
// leaves no mark, so the area's earlier paths stay.
//
// Everything declared here lives for one run only. The current-best
// records are shared and mutable; a child names its parents only by weak
// reference, so the table holds the only strong references and frees the
// whole tree when the run ends. The candidate list is a binary heap
// without decrease-key: an improved vertex is pushed again and the older
// entry is skipped when it comes out.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <queue>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/src/debug.h"
#include "base/src/ip.h"
#include "base/src/result.h"
#include "packet/src/ospf.h"
#include "packet/src/ospfv2.h"
#include "src/rib/types.h"

namespace quarnrtd::ospf {
class Lsa;
class OspfArea;
namespace route::network {
class Ipv4RouteDb;
}
namespace route::router {
class RouterDb;
}
}  // namespace quarnrtd::ospf

namespace quarnrtd::ospf::spf {

using packet::ospf::Metric;
using packet::ospf::RouterId;
using packet::ospfv2::LsaType;

// A candidate's identity on the candidate list. A router is its router id
// /32; a network is its Network-LSA's link state id (the DR's interface
// address, host bits kept) with the network's prefix length.
struct VertexKey {
  LsaType vertex_type = LsaType::Router;
  base::Ipv4Net vertex_id;

  // The LSA's vertex key; none for an LSA that is no vertex or a
  // Network-LSA whose mask is not contiguous.
  static std::optional<VertexKey> new_from_lsa(const Lsa& lsa);

  // VertexKey { vertex_type: Router, vertex_id: 10.0.0.1/32 }
  void debug_fmt(std::string& out) const;
  bool operator==(const VertexKey&) const = default;
};

// One entry of the candidate list.
struct Vertex {
  VertexKey key;
  // Distance from the root.
  Metric metric;

  // Greater comes off the list first: the lower metric, then, at equal
  // metric, a network before a router. Equal metric and type are equal.
  static std::weak_ordering cmp(const Vertex& a, const Vertex& b);

  // Vertex { key: VertexKey { .. }, metric: Metric(10) }
  void debug_fmt(std::string& out) const;
};

// Orders the heap so that std::priority_queue yields the greatest Vertex.
struct VertexLess {
  bool operator()(const Vertex& a, const Vertex& b) const { return Vertex::cmp(a, b) < 0; }
};
using CandHeap = std::priority_queue<Vertex, std::vector<Vertex>, VertexLess>;

// A vertex's identity in the current-best table: a router's id /32, a
// network's address (link state id under its mask) with the mask's
// length.
struct CurrentBestKey {
  LsaType vertex_type = LsaType::Router;
  base::Ipv4Net vertex_id;

  static CurrentBestKey new_from_vertex_key(const VertexKey& key);
  // None for an LSA that is no vertex or a Network-LSA whose mask is not
  // contiguous.
  static std::optional<CurrentBestKey> new_from_lsa(const Lsa& lsa);

  // CurrentBestKey { vertex_type: Network, vertex_id: 10.0.0.0/24 }
  void debug_fmt(std::string& out) const;
  bool operator==(const CurrentBestKey&) const = default;
};

}  // namespace quarnrtd::ospf::spf

template <>
struct std::hash<quarnrtd::ospf::spf::CurrentBestKey> {
  std::size_t operator()(const quarnrtd::ospf::spf::CurrentBestKey& k) const noexcept {
    std::uint64_t v = (std::uint64_t(k.vertex_id.addr().to_u32()) << 8) | k.vertex_id.prefix_len();
    v ^= std::uint64_t(static_cast<std::uint8_t>(k.vertex_type)) << 56;
    v *= 0x9E3779B97F4A7C15ull;
    return static_cast<std::size_t>(v ^ (v >> 29));
  }
};

namespace quarnrtd::ospf::spf {

// What the run knows of a vertex so far.
struct CurrentBestInfo {
  // The best distance found.
  Metric metric;
  std::shared_ptr<Lsa> lsa;
  // Next hops, each once, in the order found.
  std::vector<rib::Ipv4Nh> nhs;

  // CurrentBestInfo { metric: Metric(10), lsa: Lsa { .. }, nhs: [..] }
  void debug_fmt(std::string& out) const;
};

struct CurrentBest {
  CurrentBestInfo info;
  // Every parent through which `info.metric` is reached, in the order
  // found; a parent met twice is listed twice.
  std::vector<std::weak_ptr<CurrentBest>> parents;

  // CurrentBest { info: .., parents: [(weak), ..] }
  void debug_fmt(std::string& out) const;
};

// The current-best table of one run.
class CurrentBestDb {
 public:
  using Db = std::unordered_map<CurrentBestKey, std::shared_ptr<CurrentBest>>;

  // Room for `vertices` records without rehashing.
  void reserve(std::size_t vertices) { db.reserve(vertices); }

  // Offers `metric` via `parent` for the vertex of `key` (LSA `lsa`):
  // a new vertex is recorded; a lower metric replaces the parents and next
  // hops; an equal one adds the parent, unless it is the parent added
  // last (a link listed again); a higher one changes nothing. True when
  // the vertex must (again) go on the candidate list.
  bool entry(const CurrentBestKey& key, Metric metric, const std::shared_ptr<Lsa>& lsa,
             const std::shared_ptr<CurrentBest>& parent);

  // The record of `key`, or null.
  const std::shared_ptr<CurrentBest>* find(const CurrentBestKey& key) const;

  Db db;
};

// The intra-area routes of `ospf_area`, rooted at `root_router_id` (our
// router id), added to the two tables. An error names the LSA or vertex
// that stopped the run; the caller logs it.
base::Status spf(RouterId root_router_id, OspfArea& ospf_area, route::router::RouterDb& router_routes,
                 route::network::Ipv4RouteDb& ipv4_routes);

}  // namespace quarnrtd::ospf::spf

QUARNRTD_DEBUG_FORMATTER(quarnrtd::ospf::spf::VertexKey)
QUARNRTD_DEBUG_FORMATTER(quarnrtd::ospf::spf::Vertex)
QUARNRTD_DEBUG_FORMATTER(quarnrtd::ospf::spf::CurrentBestKey)
QUARNRTD_DEBUG_FORMATTER(quarnrtd::ospf::spf::CurrentBestInfo)
QUARNRTD_DEBUG_FORMATTER(quarnrtd::ospf::spf::CurrentBest)
