/*
 * Renders an origin as text, with the kernel kind in brackets; the string form wraps the appending
 * one.
 */
#include "src/rib/route_origin.h"

namespace quarnrtd::rib {

void RouteOrigin::debug_fmt(std::string& out) const {
  if (auto k = kernel_kind()) {
    out.append("Kernel(");
    out.append(name(*k));
    out.push_back(')');
  } else {
    out.append("Ospfv2");
  }
}

std::string RouteOrigin::to_debug() const {
  std::string out;
  debug_fmt(out);
  return out;
}

}  // namespace quarnrtd::rib
