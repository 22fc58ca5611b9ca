// LS Request, LS Update and LS Acknowledgment receive, and LS Update and
// LS Acknowledgment sending.
#include "base/src/log.h"
#include "src/ospf/ospf_area.h"
#include "src/ospf/ospf_inst.h"
#include "src/ospf/ospf_intf.h"
#include "src/ospf/ospf_neigh.h"

namespace quarnrtd::ospf {

static constexpr std::string_view LOG_TARGET = "quarnrtd::ospf::ospf_lsupd";

// Stands for answering an LS Request: counted as dropped until flooding
// exists.
IntfPakStat OspfNeigh::rx_ls_req(OspfInst& ospf_inst, OspfArea& ospf_area, OspfIntf& ospf_intf, bufrw::BufRw& pak) {
  QTRACE("{} {} {} Rx LsReq from {} ({} bytes) dropped: no flooding yet", ospf_inst, ospf_area, ospf_intf, *this,
         pak.payload_len());
  return IntfPakStat::dropped();
}

// Stands for taking the LSAs of an LS Update: counted as dropped until
// flooding exists.
IntfPakStat OspfNeigh::rx_ls_update(OspfInst& ospf_inst, OspfArea& ospf_area, OspfIntf& ospf_intf,
                                    bufrw::BufRw& pak_rx) {
  QTRACE("{} {} {} Rx LsUpdate from {} ({} bytes) dropped: no flooding yet", ospf_inst, ospf_area, ospf_intf, *this,
         pak_rx.payload_len());
  return IntfPakStat::dropped();
}

// Stands for taking acknowledged LSAs off the retransmission list: counted
// as dropped until flooding exists.
IntfPakStat OspfNeigh::rx_ls_ack(OspfArea& ospf_area, bufrw::BufRw& pak_rx) {
  QTRACE("{} Rx LsAck from {} ({} bytes) dropped: no flooding yet", ospf_area, *this, pak_rx.payload_len());
  return IntfPakStat::dropped();
}

}  // namespace quarnrtd::ospf
