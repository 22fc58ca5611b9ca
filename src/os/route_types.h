// The route values the OS layer reads from and writes to the kernel and
// hands up unchanged: the kind of a kernel route the RIB takes (static or
// connected), and an IPv4 route with its next hops. The RIB names them as
// its own (rib::RouteOriginKernel, rib::Ipv4Nh, rib::Ipv4Route); they live
// here so that the netlink client, below the RIB, can read and write them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/src/debug.h"
#include "base/src/ip.h"
#include "base/src/wire_hash.h"
#include "packet/src/ospf.h"

namespace quarnrtd::nl {

enum class RouteOriginKernel : std::uint8_t { Static = 0, Connected = 1 };
std::string_view name(RouteOriginKernel k);
inline void debug_fmt(std::string& out, RouteOriginKernel k) { out.append(name(k)); }

// One next hop of an IPv4 route: the outgoing interface and, for a route
// through a router, its address. Ordered by interface, then by address (no
// address before any address).
struct Ipv4Nh {
  packet::ospf::IntfId intf_id;
  std::optional<base::Ipv4Addr> ipv4_addr;

  // Ipv4Nh { intf_id: IntfId(2), ipv4_addr: Some(10.0.0.1) }
  void debug_fmt(std::string& out) const;
  auto operator<=>(const Ipv4Nh&) const = default;
};

// An IPv4 route: a prefix and its next hops.
struct Ipv4Route {
  base::Ipv4Net ipv4_net;
  std::vector<Ipv4Nh> ipv4_nhs;

  // "10.1.0.0/24 [Ipv4Nh { ... }]"
  std::string to_string() const;
  // Ipv4Route { ipv4_net: 10.1.0.0/24, ipv4_nhs: [...] }
  void debug_fmt(std::string& out) const;
  bool operator==(const Ipv4Route&) const = default;
};

}  // namespace quarnrtd::nl

// A next hop's address is chosen by the router that originated the LSA
// the route comes from: hashed with the process's seed.
template <>
struct std::hash<quarnrtd::nl::Ipv4Nh> {
  std::size_t operator()(const quarnrtd::nl::Ipv4Nh& nh) const noexcept {
    return base::wire_seed().hash32(nh.intf_id.value(), nh.ipv4_addr ? nh.ipv4_addr->to_u32() : 0,
                                    nh.ipv4_addr ? 1 : 0);
  }
};

template <>
struct fmt::formatter<quarnrtd::nl::RouteOriginKernel> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(quarnrtd::nl::RouteOriginKernel k, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(quarnrtd::nl::name(k), ctx);
  }
};
QUARNRTD_METHOD_FORMATTER(quarnrtd::nl::Ipv4Route, to_string)
