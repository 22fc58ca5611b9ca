#include "src/rib/types.h"

namespace quarnrtd::rib {

void Epoch::debug_fmt(std::string& out) const { base::DebugTuple(out, "Epoch").field(v_).finish(); }

void Ipv4Nh::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "Ipv4Nh").field("intf_id", intf_id).field("ipv4_addr", ipv4_addr).finish();
}

std::string Ipv4Route::to_string() const { return ipv4_net.to_string() + " " + base::to_debug(ipv4_nhs); }

void Ipv4Route::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "Ipv4Route").field("ipv4_net", ipv4_net).field("ipv4_nhs", ipv4_nhs).finish();
}

void RedistSignal::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "RedistSignal").field("origin", origin).field("signal", signal).finish();
}

}  // namespace quarnrtd::rib
