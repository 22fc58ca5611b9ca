// Origination of this router's own LSAs (see lsa_origin.h).
#include "src/ospf/lsa_origin.h"

#include "base/src/log.h"
#include "src/ospf/ospf_area.h"
#include "src/ospf/ospf_inst.h"
#include "src/ospf/ospf_intf.h"

namespace quarnrtd::ospf {

static constexpr std::string_view LOG_TARGET = "quarnrtd::ospf::lsa_origin";

void BuildLsa::debug_fmt(std::string& out) const {
  auto area_text = [](const std::shared_ptr<OspfArea>& a) { return a ? a->to_string() : std::string("None"); };
  if (const auto* r = std::get_if<Router>(&v)) {
    out.append(fmt::format("Router({})", area_text(r->area)));
  } else if (const auto* n = std::get_if<Network>(&v)) {
    out.append(fmt::format("Network({}, {})", area_text(n->area), n->intf ? n->intf->to_string() : "None"));
  }
}

// Stands for building the LSA body, installing it in the database and
// flooding it; only traces the request until origination exists.
void originate_lsa(OspfInst& ospf_inst, const BuildLsa& build) {
  QTRACE("{} originate_lsa {}", ospf_inst, build);
}

}  // namespace quarnrtd::ospf
