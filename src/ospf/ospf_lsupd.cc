// LS Request, LS Update and LS Acknowledgment receive, and LS Update and
// LS Acknowledgment sending.
#include "base/src/log.h"
#include "src/constant.h"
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

// Stands for packing LSAs into LS Updates addressed to the neighbour; only
// traces until LS Update sending exists. A retransmission must send the
// whole queue, in as many packets as it takes.
void OspfNeigh::tx_ls_update(OspfInst& ospf_inst, OspfIntf& ospf_intf, std::deque<std::shared_ptr<Lsa>>& payload,
                             bool retrans) {
  QTRACE("{} {} tx_ls_update to {}: {} LSAs, retrans {}", ospf_inst, ospf_intf, *this, payload.size(), retrans);
}

// ---------------------------------------------------------------- delayed acknowledgements

void OspfIntf::tx_ack_delay_timer_add(OspfArea& ospf_area) {
  auto self = get_self_rc();
  if (!self) {
    QERROR("Tx LS Ack timer set, failed to get self {}", *this);
    return;
  }
  // A timer left behind would fire on for nothing.
  if (rw.tx_ack.delay_timer) ospf_area.timer_del(*rw.tx_ack.delay_timer);
  std::weak_ptr<OspfIntf> weak = self;
  rw.tx_ack.delay_timer =
      ospf_area.timer_add(fmt::format("OspfIntf Tx Ack Delay {}", base::dbg(ro.intf_id)), constant::ospf_const::intf::TX_LS_ACK_DELAY,
                          TimerType::Recurring, [weak] { return tx_lsa_ack_timer_cb(weak); });
}

std::optional<TimerExpireEvent> OspfIntf::tx_lsa_ack_timer_cb(const std::weak_ptr<OspfIntf>& weak) {
  auto intf = weak.lock();
  if (!intf) {
    QDEBUG("OspfIntf Tx LS Ack timer, missing OspfIntf");
    return std::nullopt;
  }
  QTRACE("OspfIntf Tx LS Ack timer cb {}", *intf);
  if (!intf->rw.tx_ack.lsas.is_empty()) intf->rw.pending_tasks.insert(INTF_TASK_TX_LSA_ACK);
  return std::nullopt;
}

}  // namespace quarnrtd::ospf
