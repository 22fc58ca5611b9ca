// The RIB views: the overview, the best routes by origin and the best
// route of one prefix.
#include "src/view/view_rib.h"

#include <string>
#include <vector>

#include "base/src/debug.h"
#include "base/src/log.h"
#include "src/view/op_cmd.h"
#include "src/view/view_out.h"

namespace quarnrtd {

static constexpr std::string_view LOG_TARGET = "quarnrtd::op_cmd";

namespace rib {

// Braces, names and separators are written by hand, so member order and blanks must stay in step
// with `to_json` of `Ipv4SnapshotEntry`; otherwise a listing in parts would differ from the one
// `json_list` gives.
void write_route_json(std::string& out, const base::Ipv4Net& prefix, const Ipv4RibEntryProto& best, bool installed,
                      bool pretty, std::string_view indent) {
  // What follows a member: the separator, then in the pretty form a
  // newline and the blanks of the member's own depth.
  const auto next = [&](char sep, int depth) {
    // Zero stands for no separator, as used right after an opening bracket and before a closing
    // one.
    if (sep != 0) out.push_back(sep);
    if (!pretty) return;
    out.push_back('\n');
    // Inside a pretty array `indent` is two blanks, so a member at depth 1 starts after 2 + 2 * 1
    // = 4 blanks.
    out.append(indent);
    out.append(static_cast<std::size_t>(2 * depth), ' ');
  };
  const std::string_view colon = pretty ? ": " : ":";
  out.push_back('{');
  next(0, 1);
  out.append("\"ip_net\"").append(colon).append("\"").append(prefix.to_string()).append("\"");
  next(',', 1);
  out.append("\"origin\"").append(colon).append("\"").append(best.origin.variant_name()).append("\"");
  next(',', 1);
  out.append("\"next_hops\"").append(colon).push_back('[');
  bool first = true;
  for (const Ipv4Nh& nh : best.ipv4_nhs) {
    next(first ? 0 : ',', 2);
    first = false;
    out.push_back('{');
    next(0, 3);
    out.append("\"intf_id\"").append(colon).append(std::to_string(nh.intf_id.value()));
    next(',', 3);
    out.append("\"ip_addr\"").append(colon);
    if (nh.ipv4_addr) {
      out.append("\"").append(nh.ipv4_addr->to_string()).append("\"");
    } else {
      out.append("null");
    }
    next(0, 2);
    out.push_back('}');
  }
  // A route without next hops keeps its brackets together as `[]`, the way the library prints an
  // empty array even in pretty form.
  if (!first) next(0, 1);
  out.push_back(']');
  next(',', 1);
  out.append("\"installed\"").append(colon).append(installed ? "true" : "false");
  next(0, 0);
  out.push_back('}');
}

}  // namespace rib

base::Result<std::string> RibRequest::gen_json_string(Flags flags, const rib::Ipv4Rib& ipv4_rib) const {
  QTRACE("gen_json_string {}", base::dbg(*this));
  if (const auto* routes = std::get_if<Routes>(&v)) return request_routes(flags, ipv4_rib, *routes);
  return request_overview(flags, ipv4_rib);
}

base::Result<std::string> RibRequest::request_overview(Flags flags, const rib::Ipv4Rib& ipv4_rib) {
  if (flags.contains(Flags::DETAIL)) return json_fn(ipv4_rib.overview(), flags);
  return json_fn(ipv4_rib.overview_brief(), flags);
}

namespace {

// The origins a route request selects, as the table's filter.
std::vector<rib::RouteOrigin> origin_filter(RequestOrigin origin) {
  // Stays empty when neither origin bit is set.
  std::vector<rib::RouteOrigin> filter;
  if (origin.contains(RequestOrigin::KERNEL)) {
    filter.push_back(rib::RouteOrigin::kernel_static());
    filter.push_back(rib::RouteOrigin::kernel_connected());
  }
  if (origin.contains(RequestOrigin::OSPFV2)) filter.push_back(rib::RouteOrigin::ospfv2());
  return filter;
}

}  // namespace

// Only a listing of routes is cut into parts. The overview and a single prefix are small, so their
// text is built at once and an error can still be returned in place of the answer.
base::Result<ViewAnswer> RibRequest::gen_answer(Flags flags, const rib::Ipv4Rib& ipv4_rib) const {
  const auto* routes = std::get_if<Routes>(&v);
  if (routes == nullptr || routes->prefix) {
    auto text = gen_json_string(flags, ipv4_rib);
    if (!text) return std::move(text).error();
    return ViewAnswer(std::move(*text));
  }
  QTRACE("gen_json_string {}", base::dbg(*this));
  // The closures below run after this call has returned, so they hold a pointer to the table,
  // which must outlive the answer.
  const rib::Ipv4Rib* rib = &ipv4_rib;
  // Just the prefixes are collected; the route behind each is looked up when its part is written.
  return json_list_parts_sliced<base::Ipv4Net>(
      flags,
      [rib, filter = origin_filter(routes->origin), walk = rib::Ipv4RibDb::SnapshotWalk{}](
          std::vector<base::Ipv4Net>& prefixes) mutable {
        // `walk` lives in the closure and carries the position from one slice to the next, which
        // is why the lambda is mutable.
        return rib->rib.snapshot_prefixes_slice(filter, walk, SNAPSHOT_SLICE_BUCKETS, prefixes);
      },
      [](const base::Ipv4Net& a, const base::Ipv4Net& b) { return a < b; },
      [rib, filter = origin_filter(routes->origin)](const base::Ipv4Net& prefix, JsonListWriter& writer,
                                                     std::string& out) {
        const rib::Ipv4RibEntryProto* best = rib->rib.snapshot_best(prefix, filter);
        // The route may have gone since its prefix was collected. Returning before `begin_record`
        // matters: it would already have put a comma or newline in front of a record that never
        // comes.
        if (best == nullptr) return;
        const std::string_view indent = writer.begin_record(out);
        rib::write_route_json(out, prefix, *best, rib->best_installed(prefix, *best), writer.pretty(), indent);
      });
}

base::Result<std::string> RibRequest::request_routes(Flags flags, const rib::Ipv4Rib& ipv4_rib, const Routes& routes) {
  if (routes.prefix) {
    // One prefix is answered with a bare object, not an array. No best route, or one whose origin
    // was not asked for, gives an empty text rather than an error.
    const rib::Ipv4RibEntryProto* best = ipv4_rib.get_best(*routes.prefix);
    if (best == nullptr) return std::string();
    // Whatever is not OSPFv2 counts as kernel, so a request for OSPFV2 alone gets nothing when the
    // best route is a kernel one.
    const RequestOrigin needed = best->origin.is_ospfv2() ? RequestOrigin::OSPFV2 : RequestOrigin::KERNEL;
    if (!routes.origin.contains(needed)) return std::string();
    // `Ipv4BestRoute` only refers to the entry, which is fine as `json_fn` has produced the text
    // before the temporary ends.
    return json_fn(rib::Ipv4BestRoute{*best, ipv4_rib.best_installed(*routes.prefix, *best)}, flags);
  }
  std::vector<rib::Ipv4SnapshotEntry> list = ipv4_rib.snapshot(origin_filter(routes.origin));
  return json_list(list, flags, [](const rib::Ipv4SnapshotEntry& a, const rib::Ipv4SnapshotEntry& b) {
    return a.cmp(b) < 0;
  });
}

}  // namespace quarnrtd
