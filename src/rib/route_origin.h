// The source of a RIB route: a kernel route (static or connected) or an
// OSPFv2 route. One byte: Kernel(Static) 0, Kernel(Connected) 1, Ospfv2 2.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include "base/src/debug.h"
#include "src/os/route_types.h"

namespace quarnrtd::rib {

// Administrative distance; lower is preferred.
using AdminDist = std::uint8_t;

// The kind of a kernel route; the netlink client names it when it reads
// routes.
using nl::RouteOriginKernel;

class RouteOrigin {
 public:
  // The distance the main loop gives OSPF routes.
  static constexpr AdminDist OSPFV2_ADMIN_DIST = 110;

  static constexpr RouteOrigin kernel(RouteOriginKernel k) { return RouteOrigin(static_cast<std::uint8_t>(k)); }
  static constexpr RouteOrigin kernel_static() { return kernel(RouteOriginKernel::Static); }
  static constexpr RouteOrigin kernel_connected() { return kernel(RouteOriginKernel::Connected); }
  static constexpr RouteOrigin ospfv2() { return RouteOrigin(OSPFV2); }

  // The byte value: 0 and 1 for the kernel kinds, 2 for Ospfv2.
  constexpr std::uint8_t to_u8() const { return v_; }
  constexpr bool is_kernel() const { return v_ != OSPFV2; }
  constexpr bool is_ospfv2() const { return v_ == OSPFV2; }
  // The kernel kind, or nothing for Ospfv2.
  constexpr std::optional<RouteOriginKernel> kernel_kind() const {
    if (is_ospfv2()) return std::nullopt;
    return static_cast<RouteOriginKernel>(v_);
  }
  // True only for Kernel(Connected).
  constexpr bool is_connected() const { return v_ == static_cast<std::uint8_t>(RouteOriginKernel::Connected); }
  // Connected 0, Static 1, Ospfv2 110.
  constexpr AdminDist default_ad() const {
    switch (v_) {
      case static_cast<std::uint8_t>(RouteOriginKernel::Connected): return 0;
      case static_cast<std::uint8_t>(RouteOriginKernel::Static): return 1;
      default: return OSPFV2_ADMIN_DIST;
    }
  }
  // The variant's name without its data: "Kernel" or "Ospfv2" (the JSON
  // form where a record flattens its origin).
  std::string_view variant_name() const { return is_ospfv2() ? "Ospfv2" : "Kernel"; }

  // "Ospfv2", "Kernel(Static)" or "Kernel(Connected)".
  void debug_fmt(std::string& out) const;
  std::string to_debug() const;

  constexpr bool operator==(const RouteOrigin&) const = default;

 private:
  static constexpr std::uint8_t OSPFV2 = 2;
  constexpr explicit RouteOrigin(std::uint8_t v) : v_(v) {}
  std::uint8_t v_;
};

}  // namespace quarnrtd::rib

template <>
struct std::hash<quarnrtd::rib::RouteOrigin> {
  std::size_t operator()(const quarnrtd::rib::RouteOrigin& o) const noexcept {
    return std::hash<std::uint8_t>{}(o.to_u8());
  }
};

// Log lines show an origin in its diagnostic form.
QUARNRTD_METHOD_FORMATTER(quarnrtd::rib::RouteOrigin, to_debug)
