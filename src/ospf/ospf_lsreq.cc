// Link-state request and retransmission lists, the neighbour's
// retransmission timers and LS Request sending (see ospf_lsreq.h).
#include "src/ospf/ospf_lsreq.h"

#include "base/src/log.h"
#include "src/ospf/ospf_area.h"
#include "src/ospf/ospf_inst.h"
#include "src/ospf/ospf_intf.h"
#include "src/ospf/ospf_neigh.h"

namespace quarnrtd::ospf {

static constexpr std::string_view LOG_TARGET = "quarnrtd::ospf::ospf_lsreq";

void LsReqItem::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "LsReqItem").field("lsa_hdr", lsa_hdr).field("tx_req", tx_req).field("rx_lsa", rx_lsa).finish();
}

void LsReqList::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "LsReqList").field("list", list).field("rxmt_timer", rxmt_timer).finish();
}

void LsRetransList::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "LsRetransList").field("list", list).field("rxmt_timer", rxmt_timer).finish();
}

std::optional<TimerId> OspfNeigh::rxmt_timer_add(OspfArea& ospf_area, NeighTasks neigh_task, TimerType timer_type) {
  auto self = get_self_rc();
  if (!self) return std::nullopt;
  std::weak_ptr<OspfNeigh> weak = self;
  return ospf_area.timer_add(fmt::format("{} {}", neigh_task, *this), RXMT_INTERVAL, timer_type,
                             [weak, neigh_task]() -> std::optional<TimerExpireEvent> {
                               auto neigh = weak.lock();
                               if (!neigh) {
                                 QDEBUG("OspfNeigh retrans timer {}, missing OspfNeigh", neigh_task);
                                 return std::nullopt;
                               }
                               neigh->rw.pending_tasks.insert(neigh_task);
                               return std::nullopt;
                             });
}

void OspfNeigh::dd_rxmt_timer_add(OspfArea& ospf_area) {
  if (rw.dd.local.rxmt_timer) {
    QERROR("{} DbDesc Rxmt Timer Add, but already running on {}, ignoring Add", *this,
           base::dbg(rw.dd.local.rxmt_timer));
    return;
  }
  rw.dd.local.rxmt_timer = rxmt_timer_add(ospf_area, NEIGH_TASK_DD_RXMT, TimerType::Recurring);
}

void OspfNeigh::dd_rxmt_timer_cancel(OspfArea& ospf_area) {
  if (rw.dd.local.rxmt_timer) ospf_area.timer_del(*rw.dd.local.rxmt_timer);
  rw.dd.local.rxmt_timer.reset();
}

void OspfNeigh::ls_req_rxmt_timer_add(OspfArea& ospf_area) {
  if (rw.ls_req.rxmt_timer) {
    QERROR("{} LS Request Rxmt Timer Add, but already running on {}, ignoring Add", *this,
           base::dbg(rw.ls_req.rxmt_timer));
    return;
  }
  rw.ls_req.rxmt_timer = rxmt_timer_add(ospf_area, NEIGH_TASK_LS_REQ_RXMT, TimerType::Recurring);
}

void OspfNeigh::ls_req_rxmt_timer_cancel(OspfArea& ospf_area) {
  if (rw.ls_req.rxmt_timer) ospf_area.timer_del(*rw.ls_req.rxmt_timer);
  rw.ls_req.rxmt_timer.reset();
}

void OspfNeigh::ls_retrans_rxmt_timer_add(OspfArea& ospf_area) {
  if (rw.ls_retrans.rxmt_timer) {
    QERROR("{} LS Retransmission Rxmt Timer Add, but already running on {}, ignoring Add", *this,
           base::dbg(rw.ls_retrans.rxmt_timer));
    return;
  }
  rw.ls_retrans.rxmt_timer = rxmt_timer_add(ospf_area, NEIGH_TASK_LS_RETRANS_RXMT, TimerType::ManualRecurring);
}

void OspfNeigh::ls_retrans_rxmt_timer_del(OspfArea& ospf_area) {
  if (rw.ls_retrans.rxmt_timer) ospf_area.timer_del(*rw.ls_retrans.rxmt_timer);
  rw.ls_retrans.rxmt_timer.reset();
}

// Stands for building and sending an LS Request for the first entries of
// the request list.
void OspfNeigh::tx_ls_req(OspfInst& ospf_inst, OspfArea& ospf_area, OspfIntf& ospf_intf, bool retrans) {
  QTRACE("{} {} {} tx_ls_req retrans {} {}", ospf_inst, ospf_area, ospf_intf, retrans, *this);
}

bool OspfNeigh::lsa_is_on_retrans_list(const Lsa& lsa) const { return rw.ls_retrans.list.db.contains(lsa.hdr.key()); }

bool OspfNeigh::lsa_is_on_request_list(const Lsa& lsa) const {
  const auto key = lsa.hdr.key();
  for (const auto& item : rw.ls_req.list) {
    if (!item.rx_lsa && item.lsa_hdr.key() == key) return true;
  }
  return false;
}

}  // namespace quarnrtd::ospf
