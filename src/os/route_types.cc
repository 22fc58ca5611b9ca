/*
 * Turns route values into text; a route's one-line form embeds its next hops' debug form, so a
 * change to that shows in both.
 */
#include "src/os/route_types.h"

namespace quarnrtd::nl {

// Every value but Static yields "Connected", so a new enumerator needs its own case.
std::string_view name(RouteOriginKernel k) { return k == RouteOriginKernel::Static ? "Static" : "Connected"; }

void Ipv4Nh::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "Ipv4Nh").field("intf_id", intf_id).field("ipv4_addr", ipv4_addr).finish();
}

std::string Ipv4Route::to_string() const { return ipv4_net.to_string() + " " + base::to_debug(ipv4_nhs); }

void Ipv4Route::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "Ipv4Route").field("ipv4_net", ipv4_net).field("ipv4_nhs", ipv4_nhs).finish();
}

}  // namespace quarnrtd::nl
