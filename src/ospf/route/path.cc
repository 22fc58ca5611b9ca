/*
 * Renders a path kind as text, printing just the fields that kind uses: an external path shows its
 * AS boundary router and no area, an intra-area path no router.
 */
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

}  // namespace quarnrtd::ospf::route
