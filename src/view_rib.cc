// The RIB views: the overview, the best routes by origin and the best
// route of one prefix.
#include "src/view_rib.h"

#include <vector>

#include "base/src/debug.h"
#include "base/src/log.h"
#include "src/op_cmd.h"
#include "src/view_out.h"

namespace quarnrtd {

// Turns a RIB request into a JSON string, reading the RIB through a const reference. The variant
// `v` picks the path: `Routes` goes to `request_routes`, anything else falls through to
// `request_overview`.
static constexpr std::string_view LOG_TARGET = "quarnrtd::op_cmd";

base::Result<std::string> RibRequest::gen_json_string(Flags flags, const rib::Ipv4Rib& ipv4_rib) const {
  QTRACE("gen_json_string {}", base::dbg(*this));
  if (const auto* routes = std::get_if<Routes>(&v)) return request_routes(flags, ipv4_rib, *routes);
  return request_overview(flags, ipv4_rib);
}

base::Result<std::string> RibRequest::request_overview(Flags flags, const rib::Ipv4Rib& ipv4_rib) {
  if (flags.contains(Flags::DETAIL)) return json_fn(ipv4_rib.overview(), flags);
  return json_fn(ipv4_rib.overview_brief(), flags);
}

base::Result<std::string> RibRequest::request_routes(Flags flags, const rib::Ipv4Rib& ipv4_rib, const Routes& routes) {
  if (routes.prefix) {
    const rib::Ipv4RibEntryProto* best = ipv4_rib.get_best(*routes.prefix);
    // A prefix without a best route gives a successful empty string, not an error; the origin
    // mismatch below ends the same way.
    if (best == nullptr) return std::string();
    // Whatever is not OSPFv2 counts as KERNEL. Only this best route is tested: if it is OSPFv2 and
    // just KERNEL was asked for, no other route is tried.
    const RequestOrigin needed = best->origin.is_ospfv2() ? RequestOrigin::OSPFV2 : RequestOrigin::KERNEL;
    if (!routes.origin.contains(needed)) return std::string();
    return json_fn(*best, flags);
  }
  // KERNEL widens to two RIB origins, so asking for KERNEL and OSPFV2 passes three entries.
  std::vector<rib::RouteOrigin> filter;
  if (routes.origin.contains(RequestOrigin::KERNEL)) {
    filter.push_back(rib::RouteOrigin::kernel_static());
    filter.push_back(rib::RouteOrigin::kernel_connected());
  }
  if (routes.origin.contains(RequestOrigin::OSPFV2)) filter.push_back(rib::RouteOrigin::ospfv2());
  std::vector<rib::Ipv4SnapshotEntry> list = ipv4_rib.snapshot(filter);
  return json_list(list, flags, [](const rib::Ipv4SnapshotEntry& a, const rib::Ipv4SnapshotEntry& b) {
    // Strictly less, so equal entries compare false, as an ordering predicate must.
    return a.cmp(b) < 0;
  });
}

}  // namespace quarnrtd
