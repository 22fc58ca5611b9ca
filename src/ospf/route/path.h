// What the OSPF network and router route tables have in common: the data
// every path carries (cost, next hops, the area of the next hops), the
// kind of a network path, and how SPF reached an intra-area destination.
// Next-hop lists are kept sorted (interface, then gateway, no gateway
// first), so that two lists compare element by element.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/src/bitset.h"
#include "base/src/debug.h"
#include "base/src/small_vec.h"
#include "packet/src/ospf.h"
#include "src/rib/types.h"

namespace quarnrtd::ospf::route {

// The next-hop area of discard routes and of this router's redistributed
// routes, which have no next hop in any area.
inline constexpr packet::ospf::AreaId NO_NHS_AREA = packet::ospf::AreaId::from_u32(0xFFFFFFFF);
// LSInfinity: an unreachable destination.
inline constexpr packet::ospf::Metric LS_INFINITY{0xFFFFFF};

// The next hops of an intra-area path (see IntraPathCmn).
using IntraNhs = base::SmallVec<rib::Ipv4Nh, 2>;

struct IntraAreaTypeTag {
  static constexpr std::array<base::BitName, 8> names{{{0x01, "CONNECTED_NETWORK"},
                                                       {0x02, "CONNECTED_ROUTER_VIA_P2P"},
                                                       {0x04, "CONNECTED_ROUTER_VIA_NETWORK"},
                                                       {0x08, "TRANSIT_NETWORK"},
                                                       {0x10, "TRANSIT_ROUTER"},
                                                       {0x20, "CONNECTED_STUB_NETWORK"},
                                                       {0x40, "REMOTE_STUB_NETWORK"},
                                                       {0x80, "SUMMARY_RANGE_NETWORK"}}};
  static constexpr std::string_view empty = "EMPTY";
};
// How SPF reached an intra-area destination.
using IntraAreaType = base::NamedBits<IntraAreaTypeTag>;
namespace intra_area_type {
inline constexpr IntraAreaType EMPTY{0x00};
inline constexpr IntraAreaType CONNECTED_NETWORK{0x01};
inline constexpr IntraAreaType CONNECTED_ROUTER_VIA_P2P{0x02};
inline constexpr IntraAreaType CONNECTED_ROUTER_VIA_NETWORK{0x04};
inline constexpr IntraAreaType TRANSIT_NETWORK{0x08};
inline constexpr IntraAreaType TRANSIT_ROUTER{0x10};
inline constexpr IntraAreaType CONNECTED_STUB_NETWORK{0x20};
inline constexpr IntraAreaType REMOTE_STUB_NETWORK{0x40};
inline constexpr IntraAreaType SUMMARY_RANGE_NETWORK{0x80};
}  // namespace intra_area_type

// The kind of a path of the network route table, with what identifies it.
struct PathType {
  enum class Kind : std::uint8_t { IntraArea = 0, InterArea = 1, ExternType1 = 2, ExternType2 = 3 };
  Kind kind = Kind::IntraArea;
  // IntraArea and InterArea.
  packet::ospf::AreaId area;
  // IntraArea.
  IntraAreaType intra_type;
  // InterArea: the area border router; the external kinds: the AS
  // boundary router.
  packet::ospf::RouterId router_id;

  static PathType intra_area(packet::ospf::AreaId a, IntraAreaType t) { return {Kind::IntraArea, a, t, {}}; }
  static PathType inter_area(packet::ospf::RouterId abr, packet::ospf::AreaId a) {
    return {Kind::InterArea, a, {}, abr};
  }
  static PathType extern_type_1(packet::ospf::RouterId asbr) { return {Kind::ExternType1, {}, {}, asbr}; }
  static PathType extern_type_2(packet::ospf::RouterId asbr) { return {Kind::ExternType2, {}, {}, asbr}; }

  bool is_external() const { return kind == Kind::ExternType1 || kind == Kind::ExternType2; }
  // The area of an intra-area or inter-area path; none for the external
  // kinds.
  std::optional<packet::ospf::AreaId> associated_area() const {
    if (is_external()) return std::nullopt;
    return area;
  }
  // IntraArea(AreaId(0.0.0.1), CONNECTED_NETWORK), InterArea(RouterId(10.0.0.2),
  // AreaId(0.0.0.0)), ExternType1(RouterId(10.0.0.3)), ExternType2(...)
  void debug_fmt(std::string& out) const;
  bool operator==(const PathType&) const = default;
};

// The path data of every path in the two route tables, the next hops held
// in `Nhs`.
template <class Nhs>
struct BasicPathCmn {
  packet::ospf::Metric metric;
  // Sorted; empty for a discard route.
  Nhs ipv4_nhs;
  packet::ospf::AreaId ipv4_nhs_area_id;

  BasicPathCmn() = default;
  BasicPathCmn(packet::ospf::Metric m, Nhs nhs, packet::ospf::AreaId nhs_area)
      : metric(m), ipv4_nhs(std::move(nhs)), ipv4_nhs_area_id(nhs_area) {}
  // The same path with its hops held the other way; implicit only into
  // the intra-area form, where it never allocates for one or two hops.
  template <class O>
    requires(!std::is_same_v<O, Nhs>)
  explicit(!std::is_same_v<Nhs, IntraNhs>) BasicPathCmn(const BasicPathCmn<O>& o)
      : metric(o.metric), ipv4_nhs(o.ipv4_nhs), ipv4_nhs_area_id(o.ipv4_nhs_area_id) {}

  // Metric, then next hops element by element (a list that is a prefix of
  // the other first), then the next-hop area.
  auto operator<=>(const BasicPathCmn&) const = default;
  bool operator==(const BasicPathCmn&) const = default;
  // Ipv4PathCmn { metric: Metric(10), ipv4_nhs: [...], ipv4_nhs_area_id: AreaId(0.0.0.0) }
  void debug_fmt(std::string& out) const {
    base::DebugStruct(out, "Ipv4PathCmn")
        .field("metric", metric)
        .field("ipv4_nhs", ipv4_nhs)
        .field("ipv4_nhs_area_id", ipv4_nhs_area_id)
        .finish();
  }
};
// Nearly always one hop, kept inline: the tables of external paths hold
// one in every entry.
using Ipv4PathCmn = BasicPathCmn<rib::Ipv4Nhs>;
// An intra-area path: SPF reaches most of a meshed area over two
// equal-cost ways, and these paths are few (one per prefix of the areas),
// so two hops are kept inline.
using IntraPathCmn = BasicPathCmn<IntraNhs>;

// Most lists hold one or two hops (one compare) or come sorted already (one
// pass of comparisons).
template <class Nhs>
void sort_nhs(Nhs& nhs) {
  if (nhs.size() < 2) return;
  if (nhs.size() == 2) {
    if (nhs[1] < nhs[0]) std::swap(nhs[0], nhs[1]);
    return;
  }
  if (!std::is_sorted(nhs.begin(), nhs.end())) std::sort(nhs.begin(), nhs.end());
}
// Appends every hop of `more` that `nhs` lacks, then sorts.
template <class Nhs>
void merge_nhs(Nhs& nhs, const Nhs& more) {
  for (const auto& nh : more) {
    if (std::find(nhs.begin(), nhs.end(), nh) == nhs.end()) nhs.push_back(nh);
  }
  sort_nhs(nhs);
}

}  // namespace quarnrtd::ospf::route

QUARNRTD_DEBUG_FORMATTER(quarnrtd::ospf::route::PathType)
QUARNRTD_DEBUG_FORMATTER(quarnrtd::ospf::route::Ipv4PathCmn)
QUARNRTD_DEBUG_FORMATTER(quarnrtd::ospf::route::IntraPathCmn)
