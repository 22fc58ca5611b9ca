// The routing values that the protocols, the RIB, kernel programming and
// redistribution hand to each other: next hops, routes, the signals that
// carry route changes, and the epoch counter that dates them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/src/debug.h"
#include "base/src/ip.h"
#include "base/src/small_vec.h"
#include "packet/src/ospf.h"
#include "src/rib/route_origin.h"

namespace quarnrtd::rib {

using packet::ospf::IntfId;

// A counter that moves on by one per batch; starts at 0.
class Epoch {
 public:
  constexpr Epoch() = default;
  constexpr explicit Epoch(std::uint64_t v) : v_(v) {}
  constexpr std::uint64_t value() const { return v_; }
  // Moves the counter on by one and returns the new value.
  constexpr Epoch next_epoch() {
    ++v_;
    return *this;
  }
  // "Epoch(3)"
  void debug_fmt(std::string& out) const;
  constexpr auto operator<=>(const Epoch&) const = default;

 private:
  std::uint64_t v_ = 0;
};

// One next hop of an IPv4 route. It and the route below are written to the
// kernel as they are, so the netlink client defines them.
using nl::Ipv4Nh;

// A route's next hops: nearly always one, kept inline.
using Ipv4Nhs = base::SmallVec<Ipv4Nh, 1>;

// An IPv4 route: a prefix and its next hops.
using nl::Ipv4Route;

// A route change: a route added or replaced, or a prefix withdrawn. The tag
// keeps the direction apart (towards the RIB, or out of it) while the two
// carry the same shapes.
template <class Tag>
class BasicRouteSignal {
 public:
  static BasicRouteSignal add_or_update(Ipv4Route route) { return BasicRouteSignal(std::move(route)); }
  static BasicRouteSignal del(base::Ipv4Net prefix) { return BasicRouteSignal(prefix); }

  bool is_add_or_update() const { return v_.index() == 0; }
  bool is_del() const { return v_.index() == 1; }
  // The route of an AddOrUpdate, else nullptr.
  const Ipv4Route* route() const { return std::get_if<Ipv4Route>(&v_); }
  Ipv4Route* route() { return std::get_if<Ipv4Route>(&v_); }
  // The prefix the signal is about, for both kinds.
  base::Ipv4Net prefix() const { return is_del() ? std::get<base::Ipv4Net>(v_) : std::get<Ipv4Route>(v_).ipv4_net; }

  // "AddOrUpdate 10.1.0.0/24 [...]" or "Del 10.1.0.0/24"
  std::string to_string() const {
    if (const auto* r = route()) return "AddOrUpdate " + r->to_string();
    return "Del " + prefix().to_string();
  }
  // AddOrUpdate(Ipv4Route { ... }) or Del(10.1.0.0/24)
  void debug_fmt(std::string& out) const {
    if (const auto* r = route()) {
      base::DebugTuple(out, "AddOrUpdate").field(*r).finish();
    } else {
      base::DebugTuple(out, "Del").field(prefix()).finish();
    }
  }
  bool operator==(const BasicRouteSignal&) const = default;

 private:
  explicit BasicRouteSignal(Ipv4Route r) : v_(std::in_place_index<0>, std::move(r)) {}
  explicit BasicRouteSignal(base::Ipv4Net n) : v_(std::in_place_index<1>, n) {}
  std::variant<Ipv4Route, base::Ipv4Net> v_;
};

struct ToRibTag {};
struct FromRibTag {};
// From a protocol (the kernel or OSPF) to the RIB.
using SignalToRib = BasicRouteSignal<ToRibTag>;
// From the RIB to kernel programming and redistribution: one change of a
// prefix's best route.
using SignalFromRib = BasicRouteSignal<FromRibTag>;

// A change of a prefix's best route with the origin whose route it carries.
struct RedistSignal {
  RouteOrigin origin;
  SignalFromRib signal;

  // RedistSignal { origin: Ospfv2, signal: AddOrUpdate(...) }
  void debug_fmt(std::string& out) const;
  bool operator==(const RedistSignal&) const = default;
};

}  // namespace quarnrtd::rib

template <class Tag>
struct fmt::formatter<quarnrtd::rib::BasicRouteSignal<Tag>> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const quarnrtd::rib::BasicRouteSignal<Tag>& s, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(s.to_string(), ctx);
  }
};
