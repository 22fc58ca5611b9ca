// The DR and BDR election (see ospf_elect.h).
#include "src/ospf/ospf_elect.h"

#include "base/src/log.h"
#include "src/ospf/ospf_area.h"
#include "src/ospf/ospf_inst.h"
#include "src/ospf/ospf_intf.h"

namespace quarnrtd::ospf {

static constexpr std::string_view LOG_TARGET = "quarnrtd::ospf::ospf_elect";

// Stands for the election over the interface's neighbours; only traces the
// call until neighbours exist.
void elect_dr_bdr(OspfInst& ospf_inst, OspfArea& ospf_area, OspfIntf& ospf_intf) {
  QTRACE("{} {} elect_dr_bdr {}", ospf_inst, ospf_area, ospf_intf);
}

}  // namespace quarnrtd::ospf
