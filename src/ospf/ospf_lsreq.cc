// Link-state request and retransmission lists, the neighbour's
// retransmission timers and LS Requests both ways (see ospf_lsreq.h).
#include "src/ospf/ospf_lsreq.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <iterator>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/src/log.h"
#include "packet/src/ipv4.h"
#include "src/ospf/ospf_area.h"
#include "src/ospf/ospf_inst.h"
#include "src/ospf/ospf_intf.h"
#include "src/ospf/ospf_neigh.h"
#include "src/ospf/ospf_tx.h"

namespace quarnrtd::ospf {

static constexpr std::string_view LOG_TARGET = "quarnrtd::ospf::ospf_lsreq";

using packet::ipv4::IPV4_HDR_LEN;
using packet::ospf::LsaAgeCmp;
using packet::ospf::PacketType;
using packet::ospf::RouterId;
using packet::ospfv2::LsaHdr;
using packet::ospfv2::LsaHdrKey;
using packet::ospfv2::LsaType;
using packet::ospfv2::LsReq;
using packet::ospfv2::OSPF_HDR_LEN;
using packet::ospfv2::LS_REQ_LEN;

void LsReqItem::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "LsReqItem").field("lsa_hdr", lsa_hdr).field("tx_req", tx_req).field("rx_lsa", rx_lsa).finish();
}

void LsReqList::debug_fmt(std::string& out) const {
  const std::vector<LsReqItem> list(begin(), end());
  base::DebugStruct(out, "LsReqList").field("list", list).field("rxmt_timer", rxmt_timer).finish();
}

void LsRetransItem::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "LsRetransItem").field("lsa", lsa).field("sent", sent).finish();
}

void LsRetransList::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "LsRetransList")
      .field_raw("list", base::debug_sorted_map(list.db))
      .field("queued", keys_.size())
      .field("rxmt_timer", rxmt_timer)
      .finish();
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

void OspfNeigh::ls_req_rxmt_timer_reset(OspfArea& ospf_area) {
  if (rw.ls_req.rxmt_timer) {
    ospf_area.timer_reset(*rw.ls_req.rxmt_timer);
    return;
  }
  // Requests sent during Exchange have no request timer.
  const std::string msg = fmt::format("{} timer reset, missing timer id {}", *this, NEIGH_TASK_LS_REQ_RXMT);
  if (rw.state == NeighState::Loading) {
    QERROR("{}", msg);
  } else {
    QTRACE("{}", msg);
  }
}

void OspfNeigh::ls_retrans_rxmt_timer_reset(OspfArea& ospf_area) {
  if (!rw.ls_retrans.rxmt_timer) {
    QERROR("{} timer reset, missing timer id {}", *this, NEIGH_TASK_LS_RETRANS_RXMT);
    return;
  }
  const TimerId id = *rw.ls_retrans.rxmt_timer;
  if (const auto due = rw.ls_retrans.next_due(ospf_area.solo.ls_db.now())) {
    ospf_area.timer_reset_at(id, *due);
  } else if (ospf_area.timer_running(id)) {
    ospf_area.timer_stop(id);
  }
}

// ---------------------------------------------------------------- LS Request

IntfPakStat OspfNeigh::rx_ls_req(OspfInst& ospf_inst, OspfArea& ospf_area, OspfIntf& ospf_intf, bufrw::BufRw& pak) {
  constexpr std::string_view LOG_TARGET = "quarnrtd::ospf::ospf_lsupd";
  const MonoInstant now = ospf_area.solo.ls_db.now();
  if (rw.state < NeighState::Exchange) {
    QRX_WARN(ospf_intf.rx_log, RxLogKind::LsReq, now, "Rx {} {} ignored, invalid neigh state {}",
             base::dbg(PacketType::LsReq), *this, rw.state);
    return IntfPakStat::dropped();
  }
  QDEBUG("Rx {} {}", base::dbg(PacketType::LsReq), *this);
  const std::size_t len = pak.remaining();
  if (len < LS_REQ_LEN) {
    QRX_WARN(ospf_intf.rx_log, RxLogKind::LsReq, now, "Rx {} {} ignored, payload too small {} < {}",
             base::dbg(PacketType::LsReq), *this, len, LS_REQ_LEN);
    return IntfPakStat::dropped();
  }
  if (len % LS_REQ_LEN != 0) {
    QRX_WARN(ospf_intf.rx_log, RxLogKind::LsReq, now, "Rx {} {} ignored, payload {} % {} != 0",
             base::dbg(PacketType::LsReq), *this, len, LS_REQ_LEN);
    return IntfPakStat::dropped();
  }

  // Every requested LSA is looked up before any is answered: a request
  // that ends in BadLSReq sends nothing, so nothing of it counts as sent
  // (which would hold back sending the LSA back, or our next instance).
  std::vector<std::pair<LsDb*, LsaHdrKey>> wanted;
  // An LSA listed several times is sent once.
  std::unordered_set<LsaHdrKey> listed;
  for (std::size_t k = 0; k < len / LS_REQ_LEN; ++k) {
    auto req = LsReq::read_be(pak);
    if (!req) {
      QRX_ERROR(ospf_intf.rx_log, RxLogKind::LsReq, now, "Rx {} {} failed to read '{}'", base::dbg(PacketType::LsReq),
                *this, req.error().text);
      return IntfPakStat::dropped();
    }
    const LsaHdrKey key = req->key();
    if (!listed.insert(key).second) continue;
    QTRACE("Rx {} {} requests LSA {}", base::dbg(PacketType::LsReq), *this, base::dbg(key));
    LsDb& db = key.lsa_type == LsaType::AsExternal ? ospf_inst.solo.as_ls_db : ospf_area.solo.ls_db;
    if (db.item_get_raw(key) == nullptr) {
      QRX_WARN(ospf_intf.rx_log, RxLogKind::LsReq, now, "Rx {} {} has requested LSA we do not have {}",
               base::dbg(PacketType::LsReq), *this, base::dbg(key));
      fsm(ospf_inst, ospf_area, ospf_intf, NeighEvent::BadLsReq);
      return IntfPakStat::dropped();
    }
    wanted.emplace_back(&db, key);
  }
  std::deque<std::shared_ptr<Lsa>> reply;
  for (const auto& [db, key] : wanted) reply.push_back(db->item_answer_get(key)->lsa);
  // For the requester alone (to its address): the rest of the network
  // holds these instances already.
  tx_ls_update(ospf_inst, ospf_intf, reply, false, true);
  return IntfPakStat::accepted();
}

void OspfNeigh::tx_ls_req(OspfInst& ospf_inst, OspfArea& ospf_area, OspfIntf& ospf_intf, bool retrans) {
  if (retrans) rw.tx_retrans.ls_req += 1;

  bufrw::BufRw buf = take_write_buf(ospf_intf);
  const std::size_t mtu = ospf_intf.rw.ospf_mtu.value();
  const std::size_t head = IPV4_HDR_LEN + OSPF_HDR_LEN;
  const std::size_t limit = mtu > head ? mtu - head : 0;

  // Every item visited counts against the limit, taken or not, so a
  // retransmission covers the same span of the list as the request.
  std::vector<const LsReqItem*> taken;
  std::size_t bytes = 0;
  for (LsReqItem& item : rw.ls_req) {
    bytes += LS_REQ_LEN;
    if (bytes > limit) break;
    if (item.rx_lsa) continue;
    if (!retrans) {
      item.tx_req = true;
      taken.push_back(&item);
    } else if (item.tx_req) {
      // A retransmission repeats what was asked and adds nothing new.
      taken.push_back(&item);
    }
  }
  for (const LsReqItem* item : taken) {
    const packet::ospfv2::LsReq req{item->lsa_hdr.lsa_type, item->lsa_hdr.lsa_id, item->lsa_hdr.lsa_router_id};
    if (auto r = req.write_be(buf); !r) {
      rw.stats.tx_drop.ls_req += 1;
      QERROR("Tx {} {} Retransmission Body Max Bytes {}: entry {} io write fail {}", base::dbg(PacketType::LsReq),
             *this, limit, base::dbg(req), r.error().text);
      return;
    }
  }
  QDEBUG("Tx {} {} Body Added {} LSA Keys", base::dbg(PacketType::LsReq), *this, taken.size());

  ls_req_rxmt_timer_reset(ospf_area);
  rw.stats.add_tx(PacketType::LsReq, ospf_intf.tx_ls_req(ospf_inst, std::move(buf), retrans, ro.ip));
}

IntfPakStat OspfIntf::tx_ls_req(OspfInst& ospf_inst, bufrw::BufRw tx_pak, bool retrans, base::Ipv4Addr ip_dst) {
  const base::Ipv4Addr dst = tx_ip_dst_ipv4(PacketType::LsReq, retrans, ip_dst);
  return tx_ospf(ospf_inst, PacketType::LsReq, std::move(tx_pak), dst, retrans);
}

void OspfNeigh::ls_req_rxmt_timer_task(OspfInst& ospf_inst, OspfArea& ospf_area, OspfIntf& ospf_intf) {
  if (rw.ls_req.is_empty()) return;
  const LsReqItem& first = rw.ls_req.front();
  const std::string msg = fmt::format("{} Tx {} {} stalled, LS Request List has {} items, first item {}", *this,
                                      base::dbg(PacketType::LsReq), rw.state, rw.ls_req.len(), first);
  const RouterId adv = first.lsa_hdr.lsa_router_id;
  if (adv == ospf_inst.rw.my_router.id || adv == ro.router_id) {
    QDEBUG("{}", msg);
  } else {
    // One a neighbour, and as many as the sources one host on the link
    // speaks from: they share the interface's limit.
    QNEIGH_LOG(base::log::Level::Warn, ospf_intf.neigh_log, ospf_area.solo.ls_db.now(), "{}", msg);
  }
  tx_ls_req(ospf_inst, ospf_area, ospf_intf, true);
}

void OspfNeigh::walk_children_ls_req_rm(OspfInst& ospf_inst, OspfArea& ospf_area, OspfIntf& ospf_intf) {
  if (rw.ls_req.is_empty()) {
    QWARN("{} LS Request List is already empty {}", *this, base::dbg(rw.ls_req));
    return;
  }
  rw.ls_req.remove_received();
  QDEBUG("{} LS Request List, removed Rx items, {} items left pending", *this, rw.ls_req.len());
  if (rw.ls_req.is_empty()) {
    fsm(ospf_inst, ospf_area, ospf_intf, NeighEvent::LoadingDone);
  } else if (rw.ls_req.request_next()) {
    tx_ls_req(ospf_inst, ospf_area, ospf_intf, false);
  }
}

// ---------------------------------------------------------------- flooding step

std::pair<bool, bool> OspfNeigh::maintain_request_retrans_lists(const std::shared_ptr<Lsa>& flood_lsa,
                                                                const OspfNeigh* rx_ospf_neigh, OspfArea& ospf_area) {
  if (rw.state < NeighState::Exchange) return {false, false};

  bool answered = false;
  if (rw.state == NeighState::Exchange || rw.state == NeighState::Loading) {
    bool same = false;
    bool matched = false;
    bool older = false;
    rw.ls_req.visit_items_of(flood_lsa->hdr.key(), [&](LsReqList::iterator it) {
      LsReqItem& item = *it;
      // Answered earlier in this pass (a newer instance may follow its
      // answer at once); it leaves the list when the pass ends.
      if (item.rx_lsa) return true;
      const LsaAgeCmp cmp = flood_lsa->hdr.lsa_age_cmp(item.lsa_hdr);
      if (cmp == LsaAgeCmp::Older) {
        QDEBUG("Flood lsa is older than neigh {} LS Request List lsa {} < {}", *this, *flood_lsa, item.lsa_hdr);
        older = true;
        return false;
      }
      if (cmp == LsaAgeCmp::Same) {
        QTRACE("Flood LSA is same as neigh {} LS Request List lsa {} == {}", *this, *flood_lsa, item.lsa_hdr);
        same = true;
      }
      if (matched) QERROR("{} LS Request List Duplicate item {}", *this, base::dbg(item));
      matched = true;
      if (!rw.ls_req.mark_received(it)) QERROR("{} LS Request list rx_lsa already set {}", *this, base::dbg(item));
      QTRACE("Flood LSA is newer or same as entry on {} LS Request List, cancel the request, Rx {}, Requested {}",
             *this, *flood_lsa, item.lsa_hdr);
      answered = true;
      return true;
    });
    if (older) return {answered, false};
    if (same) return {answered, false};
  }

  if (rx_ospf_neigh && rx_ospf_neigh->ro.router_id == ro.router_id) return {answered, false};

  if (ls_retrans_add(ospf_area, flood_lsa)) QTRACE("{} Add/Update LS Retrans Item for {}", *this, *flood_lsa);
  return {answered, true};
}

bool OspfNeigh::ls_req_answered_own(const Lsa& lsa) {
  if (rw.state != NeighState::Exchange && rw.state != NeighState::Loading) return false;
  bool marked = false;
  rw.ls_req.visit_items_of(lsa.hdr.key(), [&](LsReqList::iterator it) {
    if (it->rx_lsa || lsa.hdr.lsa_age_cmp(it->lsa_hdr) == LsaAgeCmp::Older) return true;
    marked = rw.ls_req.mark_received(it) || marked;
    return true;
  });
  if (marked) {
    QDEBUG("{} answered our request for our own {}", *this, lsa);
    rw.pending_tasks.insert(NEIGH_TASK_LS_REQ_RM);
  }
  return marked;
}

// ---------------------------------------------------------------- retransmission list

bool OspfNeigh::ls_retrans_add(OspfArea& ospf_area, std::shared_ptr<Lsa> lsa) {
  const bool first = rw.ls_retrans.is_empty();
  // Flooded now (the flood step of this pass sends it), so its wait starts
  // now.
  if (!rw.ls_retrans.add(std::move(lsa), ospf_area.solo.ls_db.now())) return false;
  if (!rw.ls_retrans.rxmt_timer) {
    if (first) QERROR("{} Failed to start LS Retrans Timer: Missing timer", *this);
    return true;
  }
  // A running timer waits for an earlier send than this one.
  if (!ospf_area.timer_running(*rw.ls_retrans.rxmt_timer)) ls_retrans_rxmt_timer_reset(ospf_area);
  return true;
}

void OspfNeigh::ls_retrans_remove_lsa(OspfArea& ospf_area, const LsaHdrKey& lsa_key) {
  // The timer may come for a send that is gone: its task finds nothing due
  // and waits for the next.
  if (rw.ls_retrans.erase(lsa_key) && rw.ls_retrans.is_empty()) rw.ls_retrans.timer_stop(ospf_area);
}

void OspfNeigh::ls_retrans_rxmt_timer_task(OspfInst& ospf_inst, OspfArea& ospf_area, OspfIntf& ospf_intf) {
  if (rw.ls_retrans.is_empty()) return;
  const MonoInstant now = ospf_area.solo.ls_db.now();
  // Only what has waited its interval; entries leave the list only when
  // acknowledged or removed.
  std::deque<std::shared_ptr<Lsa>> due = rw.ls_retrans.take_due(now);
  // The expiry re-armed the timer a whole interval on: it waits for the
  // next send to fall due instead.
  ls_retrans_rxmt_timer_reset(ospf_area);
  if (due.empty()) return;
  const Lsa& first = *due.front();
  std::uint64_t held = 0;
  if (first.hdr.lsa_router_id == ospf_inst.rw.my_router.id) {
    QDEBUG("Retransmitting {}, {} LSA's to {}, first lsa {}", base::dbg(PacketType::LsUpdate), due.size(), *this,
           first);
  } else if (rw.ls_retrans.warn_allowed(now, held)) {
    // Limited per neighbour, and over the interface's neighbours; held back
    // there, the line's count goes to the interface's.
    std::uint64_t intf_held = 0;
    if (ospf_intf.neigh_log.allow(base::log::Level::Warn, now, intf_held)) {
      QWARN("Retransmitting {}, {} LSA's to {}, first lsa {}{}", base::dbg(PacketType::LsUpdate), due.size(), *this,
            first, base::log::suppressed_suffix(held + intf_held));
    } else {
      ospf_intf.neigh_log.hold(held + 1);
    }
  } else {
    QDEBUG("Retransmitting {}, {} LSA's to {}, first lsa {}", base::dbg(PacketType::LsUpdate), due.size(), *this,
           first);
  }
  // In as many packets as it takes.
  tx_ls_update(ospf_inst, ospf_intf, due, true);
}

void LsRetransList::timer_stop(OspfArea& ospf_area) const {
  if (rxmt_timer) ospf_area.timer_stop(*rxmt_timer);
}

bool OspfNeigh::lsa_is_on_retrans_list(const Lsa& lsa) const { return rw.ls_retrans.list.db.contains(lsa.hdr.key()); }

bool OspfNeigh::lsa_is_on_request_list(const Lsa& lsa) const { return rw.ls_req.has_pending(lsa.hdr.key()); }

std::optional<RouterId> OspfIntf::first_neigh_with_lsa_on_retrans_list(const Lsa& lsa) const {
  for (const auto& neigh : child.ospf_neighs) {
    if (neigh->lsa_is_on_retrans_list(lsa)) return neigh->ro.router_id;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- LsRetransList

namespace {

constexpr auto RXMT_TICKS = static_cast<std::int32_t>(std::chrono::milliseconds(RXMT_INTERVAL).count());

// The tick of an instant, rounded down: the present.
std::uint32_t tick_down(MonoInstant t) {
  return static_cast<std::uint32_t>(std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count());
}
// Rounded up: a send.
std::uint32_t tick_up(MonoInstant t) {
  return static_cast<std::uint32_t>(std::chrono::ceil<std::chrono::milliseconds>(t.time_since_epoch()).count());
}
// How many ticks `now` lies after `tick` (negative: before).
std::int32_t ticks_since(std::uint32_t tick, std::uint32_t now) { return static_cast<std::int32_t>(now - tick); }

}  // namespace

void LsRetransList::clear() {
  list.db.clear();
  keys_.clear();
  runs_.clear();
}

std::shared_ptr<Lsa> LsRetransList::get_any() const { return list.db.empty() ? nullptr : list.db.begin()->second.lsa; }

bool LsRetransList::add(std::shared_ptr<Lsa> lsa, MonoInstant now) {
  // Everything queued was taken off the list since.
  if (list.db.empty()) {
    keys_.clear();
    runs_.clear();
  }
  const LsaHdrKey key = lsa->hdr.key();
  const std::uint32_t tick = tick_up(now);
  auto it = list.db.find(key);
  if (it == list.db.end()) {
    list.db.emplace(key, LsRetransItem(std::move(lsa), tick));
  } else {
    if (lsa->hdr.lsa_age_cmp(it->second.lsa->hdr) != LsaAgeCmp::Younger) return false;
    it->second = LsRetransItem(std::move(lsa), tick);
  }
  push(key, tick);
  return true;
}

bool LsRetransList::erase(const LsaHdrKey& key) {
  if (list.db.erase(key) == 0) return false;
  if (list.db.empty()) {
    keys_.clear();
    runs_.clear();
  }
  return true;
}

std::deque<std::shared_ptr<Lsa>> LsRetransList::take_due(MonoInstant now) {
  std::deque<std::shared_ptr<Lsa>> due;
  const std::uint32_t now_tick = tick_down(now);
  const std::uint32_t sent = tick_up(now);
  // Sent again now, each goes to the back of the queue, behind every send
  // still waiting; the loop stops there at the latest.
  for (LsRetransItem* item = front_live(); item != nullptr; item = front_live()) {
    if (ticks_since(item->sent, now_tick) < RXMT_TICKS) break;
    due.push_back(item->lsa);
    item->sent = sent;
    const LsaHdrKey key = keys_.front();
    pop_front();
    push(key, sent);
  }
  return due;
}

std::optional<MonoInstant> LsRetransList::next_due(MonoInstant now) {
  const LsRetransItem* item = front_live();
  if (item == nullptr) return std::nullopt;
  const std::int32_t wait = RXMT_TICKS - ticks_since(item->sent, tick_down(now));
  return MonoInstant(std::chrono::floor<std::chrono::milliseconds>(now) + std::chrono::milliseconds(wait));
}

void LsRetransList::push(const LsaHdrKey& key, std::uint32_t tick) {
  keys_.push_back(key);
  if (!runs_.empty() && runs_.back().tick == tick) {
    runs_.back().count += 1;
  } else {
    runs_.push_back(Run{tick, 1});
  }
}

void LsRetransList::pop_front() {
  keys_.pop_front();
  if (--runs_.front().count == 0) runs_.pop_front();
}

LsRetransItem* LsRetransList::front_live() {
  while (!keys_.empty()) {
    auto it = list.db.find(keys_.front());
    if (it != list.db.end() && it->second.sent == runs_.front().tick) return &it->second;
    pop_front();
  }
  return nullptr;
}

// ---------------------------------------------------------------- LsReqList

void LsReqList::push_back(const LsaHdr& hdr) {
  slots_.push_back(Slot{LsReqItem{hdr, false, false}, false});
  len_ += 1;
  index_insert(slots_.size() - 1);
}

void LsReqList::clear() {
  base_ += slots_.size();
  slots_.clear();
  len_ = 0;
  holes_ = 0;
  received_.clear();
  index_.clear();
  index_base_ = base_;
}

bool LsReqList::request_next() const {
  for (const LsReqItem& item : *this) {
    if (!item.rx_lsa) return !item.tx_req;
  }
  return false;
}

std::size_t LsReqList::count_of(const LsaHdrKey& key) const {
  std::size_t n = 0;
  auto f = [&](const_iterator) {
    n += 1;
    return true;
  };
  visit_of(*this, key, f);
  return n;
}

bool LsReqList::has_pending(const LsaHdrKey& key) const {
  bool pending = false;
  auto f = [&](const_iterator it) {
    pending = !it->rx_lsa;
    return !pending;
  };
  visit_of(*this, key, f);
  return pending;
}

bool LsReqList::mark_received(iterator it) {
  if (it->rx_lsa) return false;
  it->rx_lsa = true;
  received_.push_back(base_ + it.at_);
  return true;
}

std::size_t LsReqList::remove_received() {
  const std::size_t n = received_.size();
  // Emptied (the exchange is over): the list and its index go at once.
  if (n == len_) {
    clear();
    return n;
  }
  for (const std::uint64_t abs : received_) {
    index_erase(static_cast<std::size_t>(abs - base_));
    slots_[abs - base_].gone = true;
  }
  received_.clear();
  len_ -= n;
  holes_ += n;
  while (!slots_.empty() && slots_.front().gone) {
    slots_.pop_front();
    base_ += 1;
    holes_ -= 1;
  }
  if (holes_ > 64 && holes_ > len_) compact();
  return n;
}

// The ProbeTable mixes it with the process's seed.
std::uint64_t LsReqList::key_hash(const LsaHdrKey& key) { return key.word(); }

std::uint64_t LsReqList::entry_hash(const IndexEntry& e) const {
  // Every entry names an item in the list (see IndexEntry).
  return key_hash(slots_[*slot_of(e.at)].item.lsa_hdr.key());
}

void LsReqList::index_insert(std::size_t at) {
  const std::uint64_t rel = base_ + at - index_base_ + 1;
  // Growing is rebuilding from the list, read in order, rather than
  // moving entries whose keys lie scattered over the deque. Positions only
  // grow: they are counted from a later base once they would no longer
  // fit an entry.
  if (index_.full() || rel >= UINT32_MAX) {
    index_rebuild();
    return;
  }
  index_.insert(key_hash(slots_[at].item.lsa_hdr.key()), IndexEntry{static_cast<std::uint32_t>(rel)},
                [this](const IndexEntry& e) { return entry_hash(e); });
}

void LsReqList::index_erase(std::size_t at) {
  const auto rel = static_cast<std::uint32_t>(base_ + at - index_base_ + 1);
  const auto hash_of = [this](const IndexEntry& e) { return entry_hash(e); };
  IndexEntry* e = index_.find(key_hash(slots_[at].item.lsa_hdr.key()), [&](const IndexEntry& x) { return x.at == rel; });
  if (e != nullptr) index_.erase(e, hash_of);
}

void LsReqList::index_rebuild() {
  index_.clear();
  index_base_ = base_;
  const auto hash_of = [this](const IndexEntry& e) { return entry_hash(e); };
  // Room for as many again before the next rebuild.
  index_.reserve(2 * len_, hash_of);
  for (std::size_t at = 0; at < slots_.size(); ++at) {
    if (slots_[at].gone) continue;
    index_.insert(key_hash(slots_[at].item.lsa_hdr.key()), IndexEntry{static_cast<std::uint32_t>(at + 1)}, hash_of);
  }
}

void LsReqList::compact() {
  std::deque<Slot> kept;
  for (Slot& s : slots_) {
    if (!s.gone) kept.push_back(s);
  }
  // Fresh positions: no stale entry can name an item of the new deque.
  base_ += slots_.size();
  slots_ = std::move(kept);
  holes_ = 0;
  index_rebuild();
}

}  // namespace quarnrtd::ospf
