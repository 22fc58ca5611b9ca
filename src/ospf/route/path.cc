#include "src/ospf/route/path.h"

namespace quarnrtd::ospf::route {

void PathType::debug_fmt(std::string& out) const {
  switch (kind) {
    case Kind::IntraArea: base::DebugTuple(out, "IntraArea").field(area).field(intra_type).finish(); return;
    case Kind::InterArea: base::DebugTuple(out, "InterArea").field(router_id).field(area).finish(); return;
    case Kind::ExternType1: base::DebugTuple(out, "ExternType1").field(router_id).finish(); return;
    case Kind::ExternType2: base::DebugTuple(out, "ExternType2").field(router_id).finish(); return;
  }
}

void Ipv4PathCmn::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "Ipv4PathCmn")
      .field("metric", metric)
      .field("ipv4_nhs", ipv4_nhs)
      .field("ipv4_nhs_area_id", ipv4_nhs_area_id)
      .finish();
}

void merge_nhs(rib::Ipv4Nhs& nhs, const rib::Ipv4Nhs& more) {
  for (const auto& nh : more) {
    if (std::find(nhs.begin(), nhs.end(), nh) == nhs.end()) nhs.push_back(nh);
  }
  sort_nhs(nhs);
}

}  // namespace quarnrtd::ospf::route
