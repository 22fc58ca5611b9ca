// LS Acknowledgments (RFC 2328 sections 13.5 and 13.7), both directions:
// the choice, for an LSA received in an LS Update, between a delayed
// acknowledgement, a direct one and none (`OspfArea::tx_ls_ack`, called
// by the flooding step in flood.cc); a received acknowledgement taking
// LSAs off the neighbour's retransmission list; the direct
// acknowledgements owed for one received LS Update, which the neighbour
// holds until the end of that packet's walk (ospf_lsupd.cc) and which then
// leave together; and the delayed acknowledgements an interface holds
// until its timer, which runs while the interface has an adjacency.
//
// Both leave in as few packets as the MTU allows: an acknowledgement is
// the LSA's 20-byte header, whatever the length of the LSA itself, so a
// packet of MTU 1500 carries 72 of them.
//
// These lines keep the log targets they had before the acknowledgement
// had a file of its own: ospf_area for the choice, ospf_lsupd for the
// rest.
#include <optional>
#include <utility>
#include <vector>

#include "base/src/log.h"
#include "packet/src/ipv4.h"
#include "src/core/constant.h"
#include "src/ospf/ospf_area.h"
#include "src/ospf/ospf_inst.h"
#include "src/ospf/ospf_intf.h"
#include "src/ospf/ospf_neigh.h"
#include "src/ospf/ospf_tx.h"

namespace quarnrtd::ospf {

static constexpr std::string_view LOG_TARGET = "quarnrtd::ospf::ospf_lsupd";

namespace {

constexpr std::string_view AREA_TARGET = "quarnrtd::ospf::ospf_area";

using base::log::Level;
using packet::ipv4::IPV4_HDR_LEN;
using packet::ospf::LsaAgeCmp;
using packet::ospf::PacketType;
using packet::ospfv2::LSA_HDR_LEN;
using packet::ospfv2::LsaHdr;
using packet::ospfv2::OSPF_HDR_LEN;

// Room kept in an LS Acknowledgment buffer: IPv4 and OSPF headers.
constexpr std::size_t LS_ACK_HEAD = IPV4_HDR_LEN + OSPF_HDR_LEN;

}  // namespace

#define AREA_LOG(lvl, ...) QLOG_AT(lvl, AREA_TARGET, __VA_ARGS__)

// ---------------------------------------------------------------- the acknowledgement of a received LSA

// Nothing is sent from here: a direct acknowledgement waits for the end of
// its LS Update (ospf_lsupd.cc), a delayed one for the interface's timer.
void OspfArea::tx_ls_ack(OspfInst& /*ospf_inst*/, OspfIntf& ospf_intf, OspfNeigh& rx_neigh, FloodAction action,
                         const std::shared_ptr<Lsa>& rx_lsa) {
  const bool from_dr = ospf_intf.rw.dr_ip && *ospf_intf.rw.dr_ip == rx_neigh.ro.ip;
  const bool backup = ospf_intf.rw.state == OspfIntfState::Backup;
  switch (action) {
    case FloodAction::FloodMoreRecent:
    case FloodAction::FloodMoreRecentSameContents:
      if (backup && !from_dr) return;
      AREA_LOG(Level::Trace, "{} tx_ls_ack delayed table 2nd Row intf {}", *this, ospf_intf);
      ospf_intf.tx_ls_ack_delayed(*this, rx_lsa);
      return;
    case FloodAction::DiscardDuplicateImpliedAck:
      // Only a Backup answers the DR's implied acknowledgement: the DR
      // must not retransmit to it (RFC 2328 13.5); anyone else stays
      // silent.
      if (!backup || !from_dr) return;
      AREA_LOG(Level::Trace, "{} tx_ls_ack delayed table 3rd row intf {}", *this, ospf_intf);
      ospf_intf.tx_ls_ack_delayed(*this, rx_lsa);
      return;
    case FloodAction::DiscardDuplicate:
    case FloodAction::DiscardNewMaxAgeTxAck:
      AREA_LOG(Level::Trace, "{} tx_ls_ack table directed 4th/5th row intf {}", *this, ospf_intf);
      rx_neigh.ls_ack_direct_owe(rx_lsa);
      return;
    default: return;
  }
}

// ---------------------------------------------------------------- receive

IntfPakStat OspfNeigh::rx_ls_ack(OspfArea& ospf_area, OspfIntf& ospf_intf, bufrw::BufRw& pak_rx) {
  const MonoInstant now = ospf_area.solo.ls_db.now();
  if (rw.state < NeighState::Exchange) {
    QRX_WARN(ospf_intf.rx_log, RxLogKind::LsAck, now, "{} Rx {} state {} < {}, ignore", *this,
             base::dbg(PacketType::LsAck), rw.state, NeighState::Exchange);
    return IntfPakStat::dropped();
  }
  std::size_t removed = 0;
  IntfPakStat result = IntfPakStat::accepted();
  while (pak_rx.remaining() > 0) {
    const std::uint64_t left = pak_rx.remaining();
    // A bad tail drops the packet, but what its good headers acknowledged
    // is done, timer included.
    if (left < LSA_HDR_LEN) {
      QRX_WARN(ospf_intf.rx_log, RxLogKind::LsAck, now, "{} Rx {} truncated LSA header, exp min {}, got {}", *this,
               base::dbg(PacketType::LsAck), LSA_HDR_LEN, left);
      result = IntfPakStat::dropped();
      break;
    }
    auto hdr = LsaHdr::read_be_ignore_checksum(pak_rx);
    if (!hdr) {
      QRX_ERROR(ospf_intf.rx_log, RxLogKind::LsAck, now, "{} Rx {} io read fail {}", *this,
                base::dbg(PacketType::LsAck), hdr.error().text);
      result = IntfPakStat::dropped();
      break;
    }
    if (rw.ls_retrans.is_empty()) {
      QDEBUG("{} Rx {}, LS Retransmission list is empty {}", *this, base::dbg(PacketType::LsAck), *hdr);
      continue;
    }
    auto it = rw.ls_retrans.list.db.find(hdr->key());
    if (it == rw.ls_retrans.list.db.end()) {
      QDEBUG("{} Rx {}, not on LS Retransmission list Rx {}", *this, base::dbg(PacketType::LsAck), *hdr);
      continue;
    }
    const LsaHdr& listed = it->second.lsa->hdr;
    switch (hdr->lsa_age_cmp(listed)) {
      case LsaAgeCmp::Same:
        QDEBUG("{} Rx {} OK {}", *this, base::dbg(PacketType::LsAck), *hdr);
        rw.ls_retrans.list.db.erase(it);
        removed += 1;
        break;
      case LsaAgeCmp::Older:
        QTRACE("{} Rx {} same key older instance rx {} < exp {}", *this, base::dbg(PacketType::LsAck), *hdr, listed);
        break;
      case LsaAgeCmp::Younger:
        QRX_WARN(ospf_intf.rx_log, RxLogKind::LsAck, now, "{} Rx {} same key newer instance rx {} > exp {}", *this,
                 base::dbg(PacketType::LsAck), *hdr, listed);
        break;
    }
  }
  if (removed > 0) {
    if (rw.ls_retrans.is_empty()) {
      rw.ls_retrans.timer_stop(ospf_area);
    } else {
      ls_retrans_rxmt_timer_reset(ospf_area);
    }
  }
  return result;
}

// ---------------------------------------------------------------- send

void OspfNeigh::ls_ack_direct_owe(const std::shared_ptr<Lsa>& lsa) { rw.tx_ack_direct.push_back(lsa); }

void OspfNeigh::tx_ls_ack_direct(OspfInst& ospf_inst, OspfIntf& ospf_intf) {
  if (rw.tx_ack_direct.empty()) return;
  const base::Ipv4Addr dst = ospf_intf.tx_ip_dst_ipv4(PacketType::LsAck, false, ro.ip);
  auto packets = ospf_intf.ls_ack_pack(rw.tx_ack_direct, dst);
  rw.tx_ack_direct.clear();
  if (!packets) {
    rw.stats.add_tx(PacketType::LsAck, IntfPakStat::dropped());
    return;
  }
  for (auto& b : *packets) {
    rw.stats.add_tx(PacketType::LsAck, ospf_intf.tx_ospf(ospf_inst, PacketType::LsAck, std::move(b), dst, false));
  }
}

std::optional<std::vector<bufrw::BufRw>> OspfIntf::ls_ack_pack(const std::vector<std::shared_ptr<Lsa>>& lsas,
                                                                 base::Ipv4Addr dst) {
  std::vector<bufrw::BufRw> packets;
  bufrw::BufRw buf = take_write_buf(*this);
  bool any = false;
  for (const auto& lsa : lsas) {
    // Each packet takes at least one header, whatever the MTU.
    if (LSA_HDR_LEN + LS_ACK_HEAD > room(buf) && any) {
      packets.push_back(std::move(buf));
      buf = take_write_buf(*this);
      any = false;
    }
    if (auto r = lsa->hdr.write_be(buf, std::nullopt); !r) {
      rw_stats.stats.tx_drop.ls_ack += 1;
      QERROR("Tx LS Ack {} -> {} io write fail {}", *this, base::dbg(dst), r.error().text);
      return std::nullopt;
    }
    any = true;
  }
  if (any) packets.push_back(std::move(buf));
  return packets;
}

void OspfIntf::tx_ls_ack_delayed(OspfArea& ospf_area, const std::shared_ptr<Lsa>& lsa) {
  // Only the first one held can find the timer stopped.
  const bool first = rw.tx_ack.lsas.is_empty();
  if (rw.tx_ack.lsas.amend_if_newer(lsa)) QDEBUG("Put LSA on Tx LS Ack queue {} out of {}", *lsa, *this);
  if (first) tx_ack_delay_arm(ospf_area);
}

void OspfIntf::tx_ack_delay_arm(OspfArea& ospf_area) const {
  // The delay counts from the first acknowledgement held, not from a tick.
  const auto& t = rw.tx_ack.delay_timer;
  if (t && !rw.tx_ack.lsas.is_empty() && !ospf_area.timer_running(*t)) ospf_area.timer_start(*t);
}

void OspfIntf::tx_ls_ack_timer_task(OspfInst& ospf_inst, OspfArea& ospf_area) {
  // Everything held leaves now: the timer waits for the next one held.
  const auto& t = rw.tx_ack.delay_timer;
  if (t && ospf_area.timer_running(*t)) ospf_area.timer_stop(*t);
  if (rw.tx_ack.lsas.is_empty()) return;
  if (base::log::enabled(base::log::Level::Debug, LOG_TARGET)) {
    QDEBUG("Tx {} timer task for {} LSA's, sample LSA {}, {}", base::dbg(PacketType::LsAck), rw.tx_ack.lsas.len(),
           *rw.tx_ack.lsas.get_any(), *this);
  }
  const IntfPakStat r = tx_ls_ack(ospf_inst, std::nullopt);
  if (r.drop > 0) QERROR("Tx {} timer task, failed to send Tx Ack's {}", base::dbg(PacketType::LsAck), base::dbg(*this));
  // Whatever a failed write left held goes with the next expiry.
  tx_ack_delay_arm(ospf_area);
}

IntfPakStat OspfIntf::tx_ls_ack(OspfInst& ospf_inst, std::optional<base::Ipv4Addr> ip_dst) {
  const base::Ipv4Addr dst = tx_ip_dst_ipv4(PacketType::LsAck, false, ip_dst);
  std::vector<std::shared_ptr<Lsa>> held;
  held.reserve(rw.tx_ack.lsas.len());
  for (const auto& [key, lsa] : rw.tx_ack.lsas.db) held.push_back(lsa);
  auto packets = ls_ack_pack(held, dst);
  // Kept for the next expiry when they could not be written.
  if (!packets) return IntfPakStat::dropped();
  rw.tx_ack.lsas.clear();
  IntfPakStat result;
  for (auto& b : *packets) result += tx_ospf(ospf_inst, PacketType::LsAck, std::move(b), dst, false);
  return result;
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
      ospf_area.timer_add(fmt::format("OspfIntf Tx Ack Delay {}", base::dbg(ro.intf_id)),
                          constant::ospf_const::intf::TX_LS_ACK_DELAY, TimerType::ManualRecurring,
                          [weak] { return tx_lsa_ack_timer_cb(weak); });
  // Acknowledgements held from before the timer was replaced still leave.
  tx_ack_delay_arm(ospf_area);
}

std::optional<TimerExpireEvent> OspfIntf::tx_lsa_ack_timer_cb(const std::weak_ptr<OspfIntf>& weak) {
  auto intf = weak.lock();
  if (!intf) {
    QDEBUG("OspfIntf Tx LS Ack timer, missing OspfIntf");
    return std::nullopt;
  }
  QTRACE("OspfIntf Tx LS Ack timer cb {}", *intf);
  // Also with nothing held: the task stops the timer.
  intf->rw.pending_tasks.insert(INTF_TASK_TX_LSA_ACK);
  return std::nullopt;
}

}  // namespace quarnrtd::ospf
