// OSPF packet receive: the checks of a packet that reached its interface
// and the handling of each packet type.
#include "base/src/log.h"
#include "src/ospf/ospf_area.h"
#include "src/ospf/ospf_inst.h"
#include "src/ospf/ospf_intf.h"

namespace quarnrtd::ospf {

static constexpr std::string_view LOG_TARGET = "quarnrtd::ospf::ospf_rx";

// Stands for packet validation and Hello handling until neighbours exist:
// every packet that reaches an interface is counted as dropped.
IntfPakStat OspfIntf::rx_ospf(OspfInst& ospf_inst, OspfArea& ospf_area, const std::shared_ptr<OspfIntf>& self,
                              bufrw::BufRw& rx_pak, base::Ipv4Addr src) {
  (void)ospf_inst;
  (void)self;
  QTRACE("{} {} Rx {} bytes from {} dropped: no packet handling yet", ospf_area, *this, rx_pak.payload_len(),
         base::dbg(src));
  return IntfPakStat::dropped();
}

}  // namespace quarnrtd::ospf
