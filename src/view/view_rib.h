// JSON forms of the records the RIB views show. A route is written with
// its best origin only: the prefix as "ip_net", the origin as "Kernel" (both
// kernel kinds) or "Ospfv2", its next hops as "next_hops", each with
// "intf_id" and "ip_addr" (null without a gateway), and whether the kernel
// holds it as "installed" (an OSPF route the kernel refused, whose prefix
// another owner's route holds at our metric, or whose prefix still holds an
// earlier run's route with other next hops, is not installed).
#pragma once

#include <string>
#include <string_view>

#include "src/rib/rib.h"
#include "src/rib/rib_entry.h"
#include "src/rib/route_origin.h"
#include "src/rib/types.h"

// A next hop's JSON form sits in the namespace of its type, where the JSON
// library looks for it.
namespace quarnrtd::nl {

template <class J>
void to_json(J& j, const Ipv4Nh& nh) {
  j = J::object();
  j["intf_id"] = nh.intf_id;
  if (nh.ipv4_addr) {
    j["ip_addr"] = nh.ipv4_addr->to_string();
  } else {
    j["ip_addr"] = nullptr;
  }
}

}  // namespace quarnrtd::nl

namespace quarnrtd::rib {

template <class J>
void to_json(J& j, Epoch e) {
  j = e.value();
}

template <class J>
void to_json(J& j, RouteOrigin o) {
  j = std::string(o.variant_name());
}


namespace detail {
// "origin" and "next_hops" of a best route, appended to `j`.
template <class J>
void put_best(J& j, const Ipv4RibEntryProto& p) {
  j["origin"] = p.origin;
  J nhs = J::array();
  for (const auto& nh : p.ipv4_nhs) nhs.push_back(nh);
  j["next_hops"] = std::move(nhs);
}
}  // namespace detail

// Only the origin and the next hops: the distance and the epoch are
// internal to route selection.
template <class J>
void to_json(J& j, const Ipv4RibEntryProto& p) {
  j = J::object();
  detail::put_best(j, p);
}

template <class J>
void to_json(J& j, const Ipv4SnapshotEntry& e) {
  j = J::object();
  j["ip_net"] = e.ipv4_net.to_string();
  detail::put_best(j, e.entry);
  j["installed"] = e.installed;
}

// The answer for a single prefix: its best route without "ip_net".
struct Ipv4BestRoute {
  const Ipv4RibEntryProto& best;
  bool installed = true;
};

template <class J>
void to_json(J& j, const Ipv4BestRoute& r) {
  j = J::object();
  detail::put_best(j, r.best);
  j["installed"] = r.installed;
}

// The text `to_json` of a snapshot entry of `prefix` and `best` gives when
// written by the JSON library: compact, or pretty with `indent` after each
// newline. Written straight into `out`, without building the value first:
// a listing of hundreds of thousands of routes is written many times
// faster so. Every field is a number or a text with nothing to escape.
void write_route_json(std::string& out, const base::Ipv4Net& prefix, const Ipv4RibEntryProto& best, bool installed,
                      bool pretty, std::string_view indent);

template <class J>
void to_json(J& j, const Ipv4RibOverview& o) {
  j = J::object();
  j["epoch"] = o.epoch;
  j["route_count"] = o.route_count;
}

template <class J>
void to_json(J& j, const Ipv4RibOverviewBrief& o) {
  j = J::object();
  j["route_count"] = o.route_count;
}

}  // namespace quarnrtd::rib
