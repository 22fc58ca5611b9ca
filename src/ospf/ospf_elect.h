// The DR and BDR election of a broadcast interface (RFC 2328 section 9.4):
// it decides among DrOther, Backup and Dr and moves the interface there
// through its state machine's `new_state`.
#pragma once

namespace quarnrtd::ospf {

class OspfArea;
class OspfInst;
class OspfIntf;

// Runs the election on `ospf_intf` of `ospf_area`.
void elect_dr_bdr(OspfInst& ospf_inst, OspfArea& ospf_area, OspfIntf& ospf_intf);

}  // namespace quarnrtd::ospf
