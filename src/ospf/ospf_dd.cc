// The database description exchange (see ospf_dd.h).
#include "src/ospf/ospf_dd.h"

#include <utility>

#include "base/src/log.h"
#include "packet/src/ipv4.h"
#include "src/ospf/lsa.h"
#include "src/ospf/ospf_area.h"
#include "src/ospf/ospf_inst.h"
#include "src/ospf/ospf_intf.h"
#include "src/ospf/ospf_neigh.h"
#include "src/ospf/ospf_tx.h"

namespace quarnrtd::ospf {

static constexpr std::string_view LOG_TARGET = "quarnrtd::ospf::ospf_dd";

using packet::ipv4::IPV4_HDR_LEN;
using packet::ospf::DdSeqNum;
using packet::ospf::LsaAgeCmp;
using packet::ospf::PacketType;
using packet::ospfv2::DD_HDR_LEN;
using packet::ospfv2::DdFlags;
using packet::ospfv2::DdHdr;
using packet::ospfv2::LSA_HDR_LEN;
using packet::ospfv2::LsaHdr;
using packet::ospfv2::LsaHdrKey;
using packet::ospfv2::LsaType;
using packet::ospfv2::OSPF_HDR_LEN;

void OspfNeighDdLocal::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "OspfNeighDdLocal")
      .field("seq_tx", seq_tx)
      .field("rxmt_timer", rxmt_timer)
      .field("flags", flags)
      .finish();
}

void OspfNeighDdRemote::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "OspfNeighDdRemote")
      .field("flags", flags)
      .field("options", options)
      .field("seq_rx", seq_rx)
      .finish();
}

void OspfNeighDd::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "OspfNeighDd")
      .field("local", local)
      .field("remote", remote)
      .field("held_initial", held_initial)
      .finish();
}

void DbSummary::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "DbSummary")
      .field("db", db)
      .field("tx_next", tx_next)
      .field("tx_last_timer", tx_last_timer)
      .field("tx_last_too_late", tx_last_too_late)
      .finish();
}

// ---------------------------------------------------------------- receive

IntfPakStat OspfNeigh::rx_dd(OspfInst& ospf_inst, OspfArea& ospf_area, OspfIntf& ospf_intf, bufrw::BufRw& rx_pak) {
  const MonoInstant now = ospf_area.solo.ls_db.now();
  auto dd_hdr = DdHdr::read_be(rx_pak);
  if (!dd_hdr) {
    QRX_WARN(ospf_intf.rx_log, RxLogKind::DbDesc, now, "Rx {} {} invalid DbDesc Header '{}'",
             base::dbg(PacketType::DbDesc), base::dbg(ro.router_id), dd_hdr.error().text);
    return IntfPakStat::dropped();
  }
  QTRACE("Rx {} {} {}", base::dbg(PacketType::DbDesc), base::dbg(ro.router_id), base::dbg(*dd_hdr));

  // A neighbour that sends larger packets than we can take in would lose
  // them later (RFC 2328 section 10.6); a smaller MTU is fine.
  if (dd_hdr->intf_mtu.value() > ospf_intf.rw.ospf_mtu.value()) {
    QRX_WARN(ospf_intf.rx_log, RxLogKind::DbDesc, now, "Rx {} {} invalid MTU {} > {} {}",
             base::dbg(PacketType::DbDesc), base::dbg(ro.router_id), base::dbg(dd_hdr->intf_mtu),
             ospf_intf.rw.ospf_mtu.value(), base::dbg(*dd_hdr));
    return IntfPakStat::dropped();
  }

  if (rw.state == NeighState::Init) fsm(ospf_inst, ospf_area, ospf_intf, NeighEvent::TwoWayRx);

  const NeighState state = rw.state;
  switch (state) {
    case NeighState::Down:
    case NeighState::Attempt:
      QRX_WARN(ospf_intf.rx_log, RxLogKind::DbDesc, now, "Rx {} {} in invalid neigh state {} {}",
               base::dbg(PacketType::DbDesc), base::dbg(ro.router_id), state, base::dbg(*dd_hdr));
      return IntfPakStat::dropped();
    case NeighState::Init:
      QERROR("Rx {} {} Init state should have been handled already {}", base::dbg(PacketType::DbDesc),
             base::dbg(ro.router_id), base::dbg(*dd_hdr));
      return IntfPakStat::dropped();
    case NeighState::TwoWay:
      if (dd_hdr->flags.contains(DdFlags::I | DdFlags::M | DdFlags::MS) && rx_pak.remaining() == 0 &&
          ro.router_id.addr().to_u32() > ospf_inst.rw.my_router.id.addr().to_u32()) {
        rw.dd.held_initial = *dd_hdr;
      }
      QRX_WARN(ospf_intf.rx_log, RxLogKind::DbDesc, now, "Rx {} {} Ignored, state is TwoWay, DR router changing ? is now {}, {}",
               base::dbg(PacketType::DbDesc), base::dbg(ro.router_id), base::dbg(rw.dr), base::dbg(*dd_hdr));
      return IntfPakStat::dropped();
    case NeighState::ExStart: return rx_dd_negotiate(ospf_inst, ospf_area, ospf_intf, *dd_hdr, rx_pak);
    case NeighState::Exchange: {
      DdExchangeCheck check = state_exchange(ospf_inst, ospf_intf, *dd_hdr);
      switch (check.kind) {
        case DdExchangeCheck::Kind::Duplicate: return IntfPakStat::dropped();
        case DdExchangeCheck::Kind::Error:
          QRX_WARN(ospf_intf.rx_log, RxLogKind::DbDesc, now, "Rx {} {} in state Exchange {}",
                   base::dbg(PacketType::DbDesc), base::dbg(ro.router_id), check.error);
          fsm(ospf_inst, ospf_area, ospf_intf, NeighEvent::SeqNumMismatch);
          return IntfPakStat::dropped();
        case DdExchangeCheck::Kind::InSeq: break;
      }
      return rx_dd_next_in_seq(ospf_inst, ospf_area, ospf_intf, *dd_hdr, rx_pak);
    }
    case NeighState::Loading:
    case NeighState::Full: return rx_dd_after_exchange(ospf_inst, ospf_area, ospf_intf, *dd_hdr);
  }
  return IntfPakStat::dropped();
}

// ExStart: who is master (RFC 2328 section 10.6). The higher router id is
// master; the slave learns it from the master's initial packet, the master
// from the slave's answer carrying its own sequence number.
IntfPakStat OspfNeigh::rx_dd_negotiate(OspfInst& ospf_inst, OspfArea& ospf_area, OspfIntf& ospf_intf,
                                       const DdHdr& dd_hdr, bufrw::BufRw& rx_pak) {
  const MonoInstant now = ospf_area.solo.ls_db.now();
  const std::uint32_t neigh_id = ro.router_id.addr().to_u32();
  const std::uint32_t my_id = ospf_inst.rw.my_router.id.addr().to_u32();
  const DdFlags initial = DdFlags::I | DdFlags::M | DdFlags::MS;
  if (dd_hdr.flags.contains(initial) && rx_pak.remaining() == 0 && neigh_id > my_id) {
    QDEBUG("Rx {} we become slave to {}, using neigh {}", base::dbg(PacketType::DbDesc), base::dbg(ro.router_id),
           base::dbg(dd_hdr.dd_seq));
    rw.dd.local.flags.remove(DdFlags::MS);
    rw.dd.local.seq_tx = dd_hdr.dd_seq;
  } else if (!dd_hdr.flags.intersects(DdFlags::I | DdFlags::MS) && dd_hdr.dd_seq == rw.dd.local.seq_tx &&
             neigh_id < my_id) {
    QDEBUG("Rx {} become master of {} using our {}", base::dbg(PacketType::DbDesc), base::dbg(ro.router_id),
           base::dbg(rw.dd.local.seq_tx));
  } else {
    // Both sides send their initial packet: the one of the router that is
    // to be slave is routine.
    if (dd_hdr.flags.contains(DdFlags::I)) {
      QDEBUG("Rx {} {} state ExStart, ignore packet {}", base::dbg(PacketType::DbDesc), *this, base::dbg(dd_hdr));
    } else {
      QRX_WARN(ospf_intf.rx_log, RxLogKind::DbDesc, now, "Rx {} {} state ExStart, ignore packet {}",
               base::dbg(PacketType::DbDesc), *this, base::dbg(dd_hdr));
    }
    return IntfPakStat::dropped();
  }

  rw.dd.remote.options = dd_hdr.options;
  fsm(ospf_inst, ospf_area, ospf_intf, NeighEvent::NegotiationDone);

  if (dd_local_is_master()) {
    DdExchangeCheck check = state_exchange(ospf_inst, ospf_intf, dd_hdr);
    if (check.kind == DdExchangeCheck::Kind::Error) {
      QRX_WARN(ospf_intf.rx_log, RxLogKind::DbDesc, now, "Rx {} {} in state ExStart {}",
               base::dbg(PacketType::DbDesc), base::dbg(ro.router_id), check.error);
      fsm(ospf_inst, ospf_area, ospf_intf, NeighEvent::SeqNumMismatch);
      return IntfPakStat::dropped();
    }
    if (check.kind == DdExchangeCheck::Kind::Duplicate) return IntfPakStat::dropped();
  }
  return rx_dd_next_in_seq(ospf_inst, ospf_area, ospf_intf, dd_hdr, rx_pak);
}

void OspfNeigh::dd_take_held(OspfInst& ospf_inst, OspfArea& ospf_area, OspfIntf& ospf_intf) {
  std::optional<DdHdr> held = std::exchange(rw.dd.held_initial, std::nullopt);
  if (!held || rw.state != NeighState::ExStart) return;
  QDEBUG("Rx {} {} held from 2-Way, taken up in ExStart {}", base::dbg(PacketType::DbDesc), base::dbg(ro.router_id),
         base::dbg(*held));
  bufrw::BufRw empty;
  (void)rx_dd_negotiate(ospf_inst, ospf_area, ospf_intf, *held, empty);
}

// Loading and Full: the exchange is over, only a repeat of the master's
// last packet is expected (the slave answers it again).
IntfPakStat OspfNeigh::rx_dd_after_exchange(OspfInst& ospf_inst, OspfArea& ospf_area, OspfIntf& ospf_intf,
                                            const DdHdr& dd_hdr) {
  const MonoInstant now = ospf_area.solo.ls_db.now();
  const NeighState state = rw.state;
  if (!dd_is_duplicate(dd_hdr)) {
    QRX_WARN(ospf_intf.rx_log, RxLogKind::DbDesc, now, "Rx {} {} in state {} packet is not a duplicate, ignore {}",
             base::dbg(PacketType::DbDesc), base::dbg(ro.router_id), state, base::dbg(dd_hdr));
    fsm(ospf_inst, ospf_area, ospf_intf, NeighEvent::SeqNumMismatch);
    return IntfPakStat::dropped();
  }
  if (auto sane = rx_dd_hdr_exchange_sanity(dd_hdr); !sane) {
    QRX_WARN(ospf_intf.rx_log, RxLogKind::DbDesc, now, "Rx {} {} in state {} {}", base::dbg(PacketType::DbDesc),
             base::dbg(ro.router_id), state, sane.error().text);
    fsm(ospf_inst, ospf_area, ospf_intf, NeighEvent::SeqNumMismatch);
    return IntfPakStat::dropped();
  }
  if (dd_local_is_master()) {
    QRX_WARN(ospf_intf.rx_log, RxLogKind::DbDesc, now, "Rx {} Master(us) {} Slave {} {} Duplicate, ignore {}",
             base::dbg(PacketType::DbDesc), base::dbg(ospf_inst.rw.my_router.id), base::dbg(ro.router_id), state,
             base::dbg(dd_hdr));
  } else {
    QRX_WARN(ospf_intf.rx_log, RxLogKind::DbDesc, now, "Rx {} Master {} Slave(us) {} {} Duplicate, retransmit {}",
             base::dbg(PacketType::DbDesc), base::dbg(ro.router_id), base::dbg(ospf_inst.rw.my_router.id), state,
             base::dbg(dd_hdr));
    tx_dd_retrans_slave(ospf_inst, ospf_intf);
  }
  return IntfPakStat::dropped();
}

bool OspfNeigh::dd_is_duplicate(const DdHdr& dd_hdr) const {
  const OspfNeighDdRemote& remote = rw.dd.remote;
  if (dd_hdr.flags == remote.flags && dd_hdr.options == remote.options && remote.seq_rx == dd_hdr.dd_seq) {
    QDEBUG("DbDesc is duplicate options {} flags {} {}", base::dbg(dd_hdr.options), base::dbg(dd_hdr.flags),
           base::dbg(dd_hdr.dd_seq));
    return true;
  }
  return false;
}

base::Status OspfNeigh::rx_dd_hdr_exchange_sanity(const DdHdr& dd_hdr) const {
  auto fail = [](std::string text) { return base::Error::invalid_data(std::move(text)); };
  if (dd_hdr.flags.contains(DdFlags::MS) == rw.dd.local.flags.contains(DdFlags::MS)) {
    return fail(fmt::format("Inconsistent MS bit Rx {} vs Local flags {}", base::dbg(dd_hdr),
                            base::dbg(rw.dd.local.flags)));
  }
  if (dd_hdr.flags.contains(DdFlags::I)) return fail(fmt::format("I bit set unexpectedly {}", base::dbg(dd_hdr)));
  if (dd_hdr.options != rw.dd.remote.options) {
    return fail(fmt::format("Changed options, exp {}, got {}", base::dbg(rw.dd.remote.options),
                            base::dbg(dd_hdr.options)));
  }
  return {};
}

DdExchangeCheck OspfNeigh::state_exchange(OspfInst& ospf_inst, OspfIntf& ospf_intf, const DdHdr& dd_hdr) {
  if (dd_is_duplicate(dd_hdr)) {
    const MonoInstant now = ospf_inst.solo.as_ls_db.now();
    if (dd_local_is_master()) {
      QRX_WARN(ospf_intf.rx_log, RxLogKind::DbDesc, now,
               "Rx {} Duplicate packet from {} we are Master Exchange state, ignored {}",
               base::dbg(PacketType::DbDesc), base::dbg(ro.router_id), base::dbg(dd_hdr));
    } else {
      QRX_WARN(ospf_intf.rx_log, RxLogKind::DbDesc, now,
               "Rx {} Duplicate packet from {} we are Slave Exchange state, retransmit {}",
               base::dbg(PacketType::DbDesc), base::dbg(ro.router_id), base::dbg(dd_hdr));
      tx_dd_retrans_slave(ospf_inst, ospf_intf);
    }
    return DdExchangeCheck::duplicate();
  }
  if (auto sane = rx_dd_hdr_exchange_sanity(dd_hdr); !sane) return DdExchangeCheck::err(sane.error().text);

  DdSeqNum expected;
  if (dd_local_is_master()) {
    expected = rw.dd.local.seq_tx;
  } else {
    if (!rw.dd.remote.seq_rx) return DdExchangeCheck::err("We are Slave but remote sequence number is unknown");
    expected = *rw.dd.remote.seq_rx;
    expected.inc();
  }
  if (dd_hdr.dd_seq != expected) {
    return DdExchangeCheck::err(
        fmt::format("Unexpected sequence number, exp {}, got {}", base::dbg(expected), base::dbg(dd_hdr.dd_seq)));
  }
  return DdExchangeCheck::in_seq();
}

IntfPakStat OspfNeigh::rx_dd_next_in_seq(OspfInst& ospf_inst, OspfArea& ospf_area, OspfIntf& ospf_intf,
                                         const DdHdr& dd_hdr, bufrw::BufRw& rx_pak) {
  const MonoInstant now = ospf_area.solo.ls_db.now();
  const bool master = dd_local_is_master();
  rw.dd.remote.flags = dd_hdr.flags;
  if (master) {
    rw.dd.local.seq_tx.inc();
    dd_rxmt_timer_reset(ospf_area);
  }
  rw.dd.remote.seq_rx = dd_hdr.dd_seq;
  // The LSAs of the answered (master) or previous (slave) packet are done
  // with.
  rw.db_summary.tx_next.clear();

  bool listed = false;
  while (rx_pak.remaining() > 0) {
    const std::uint64_t left = rx_pak.remaining();
    if (left < LSA_HDR_LEN) {
      QRX_WARN(ospf_intf.rx_log, RxLogKind::DbDesc, now, "Rx {} truncated LSA header, exp min {}, got {}",
               base::dbg(PacketType::DbDesc), LSA_HDR_LEN, left);
      fsm(ospf_inst, ospf_area, ospf_intf, NeighEvent::SeqNumMismatch);
      return IntfPakStat::dropped();
    }
    auto lsa_hdr = LsaHdr::read_be_ignore_checksum(rx_pak);
    if (!lsa_hdr) {
      QRX_ERROR(ospf_intf.rx_log, RxLogKind::DbDesc, now, "Rx {} {} io read fail {}", base::dbg(PacketType::DbDesc),
                *this, lsa_hdr.error().text);
      fsm(ospf_inst, ospf_area, ospf_intf, NeighEvent::SeqNumMismatch);
      return IntfPakStat::dropped();
    }
    const LsaHdrKey key = lsa_hdr->key();
    LsDb* db = &ospf_area.solo.ls_db;
    if (key.lsa_type == LsaType::AsExternal) {
      QTRACE("TODO: If neigh in stub area gen SeqNumMismatch");
      db = &ospf_inst.solo.as_ls_db;
    }
    const LsDbItem* item = db->item_update_age_get(key);
    if (!item || lsa_hdr->lsa_age_cmp(item->lsa->hdr) == LsaAgeCmp::Younger) {
      QTRACE("Rx {} {} Body push on to request queue {}", base::dbg(PacketType::DbDesc), *this, *lsa_hdr);
      rw.ls_req.push_back(*lsa_hdr);
      listed = true;
    }
  }
  // Requests start during the exchange (RFC 2328 10.9) whenever none is
  // outstanding; each answer sends the next one. Answered items still at
  // the front of the list wait for the removal task, which sends then.
  if (listed && !rw.pending_tasks.contains(NEIGH_TASK_LS_REQ_RM) && rw.ls_req.request_next()) {
    tx_ls_req(ospf_inst, ospf_area, ospf_intf, false);
  }

  auto more = [&] { return dd_hdr.flags.contains(DdFlags::M) || !rw.db_summary.db.empty(); };
  if (master) {
    if (more()) {
      tx_dd(ospf_inst, ospf_intf);
    } else {
      fsm(ospf_inst, ospf_area, ospf_intf, NeighEvent::ExchangeDone);
    }
    return IntfPakStat::accepted();
  }

  // The slave is done once its answer to a final master packet has used
  // up its own summary.
  tx_dd(ospf_inst, ospf_intf);
  if (more()) return IntfPakStat::accepted();
  // The master's last packet.
  if (rw.db_summary.tx_last_too_late) {
    QRX_WARN(ospf_intf.rx_log, RxLogKind::DbDesc, now, "Rx {} {} from Master too late", base::dbg(PacketType::DbDesc),
             *this);
    fsm(ospf_inst, ospf_area, ospf_intf, NeighEvent::SeqNumMismatch);
    return IntfPakStat::dropped();
  }
  // Keep the last answer for a master that did not hear it and repeats
  // its final packet.
  if (!rw.db_summary.tx_next.empty()) tx_last_timer_add(ospf_area, ospf_intf);
  fsm(ospf_inst, ospf_area, ospf_intf, NeighEvent::ExchangeDone);
  return IntfPakStat::accepted();
}

// ---------------------------------------------------------------- send

void OspfNeigh::tx_dd_internal(OspfInst& ospf_inst, OspfIntf& ospf_intf, bool master_retrans, bool slave_retrans) {
  const bool retrans = master_retrans || slave_retrans;
  if (retrans) rw.tx_retrans.db_desc += 1;

  const NeighState state = rw.state;
  switch (state) {
    case NeighState::ExStart:
    case NeighState::Exchange: break;
    case NeighState::Loading:
    case NeighState::Full:
      if (dd_local_is_master()) {
        rw.stats.tx_drop.db_desc += 1;
        QERROR("Tx {} {} Master(us) ignore {}", base::dbg(PacketType::DbDesc), base::dbg(ro.router_id), state);
        return;
      }
      if (!slave_retrans) {
        rw.stats.tx_drop.db_desc += 1;
        QERROR("Tx {} {} Slave(us) and not retransmit, ignore {}", base::dbg(PacketType::DbDesc),
               base::dbg(ro.router_id), state);
        return;
      }
      QDEBUG("Tx {} {} Slave(us) retransmit {}", base::dbg(PacketType::DbDesc), base::dbg(ro.router_id), state);
      break;
    default:
      rw.stats.tx_drop.db_desc += 1;
      QERROR("Tx {} {} in unexpected state {}", base::dbg(PacketType::DbDesc), base::dbg(ro.router_id), state);
      return;
  }

  bufrw::BufRw buf = take_write_buf(ospf_intf);
  if (state != NeighState::ExStart) {
    const std::size_t mtu = ospf_intf.rw.ospf_mtu.value();
    const std::size_t head = IPV4_HDR_LEN + OSPF_HDR_LEN + DD_HDR_LEN;
    (void)tx_dd_body(buf, mtu > head ? mtu - head : 0);
  }

  const bool master = dd_local_is_master();
  const DdHdr dd_hdr{ospf_intf.rw.ospf_mtu, ospf_intf.ro.options, rw.dd.local.flags,
                     master ? rw.dd.local.seq_tx : rw.dd.remote.seq_rx.value_or(DdSeqNum{})};
  if (auto r = dd_hdr.write_be(buf); !r) {
    rw.stats.tx_drop.db_desc += 1;
    QERROR("Tx {} {} Header write '{}' {}", base::dbg(PacketType::DbDesc), base::dbg(ro.router_id), r.error().text,
           base::dbg(dd_hdr));
    return;
  }
  QTRACE("Tx {} {} [Retrans '{}'] {}", base::dbg(PacketType::DbDesc), base::dbg(ro.router_id), retrans,
         base::dbg(dd_hdr));
  rw.stats.add_tx(PacketType::DbDesc, ospf_intf.tx_dd(ospf_inst, std::move(buf), retrans, ro.ip));
}

std::size_t OspfNeigh::tx_dd_body(bufrw::BufRw& buf, std::size_t room) {
  tx_dd_body_get_tx_next(room);
  std::size_t written = 0;
  // Each header goes in front of the one before, so the packet lists them
  // in reverse tx_next order: their order in the summary list.
  for (const auto& lsa : rw.db_summary.tx_next) {
    if (auto r = lsa->hdr.write_be(buf, std::nullopt); !r) {
      QERROR("Tx {} Body {} io write fail {}", base::dbg(PacketType::DbDesc), *this, r.error().text);
      break;
    }
    written += 1;
  }
  if (written > 0) {
    QDEBUG("Tx {} {} Body Added {} LSA Headers", base::dbg(PacketType::DbDesc), *this, written);
  } else {
    QDEBUG("Tx {} {} Empty Body, no more to send", base::dbg(PacketType::DbDesc), *this);
  }
  return written;
}

void OspfNeigh::tx_dd_body_get_tx_next(std::size_t room) {
  DbSummary& sum = rw.db_summary;
  // A retransmission describes the same LSAs again.
  if (!sum.tx_next.empty()) return;
  std::size_t used = 0;
  while (!sum.db.empty() && used + LSA_HDR_LEN <= room) {
    sum.tx_next.push_back(std::move(sum.db.back()));
    sum.db.pop_back();
    used += LSA_HDR_LEN;
  }
  if (sum.db.empty()) {
    rw.dd.local.flags.remove(DdFlags::M);
    QTRACE("{} Removed {} Flags now {}", *this, base::dbg(DdFlags::M), base::dbg(rw.dd.local.flags));
  }
}

// ---------------------------------------------------------------- timers

IntfPakStat OspfIntf::tx_dd(OspfInst& ospf_inst, bufrw::BufRw tx_pak, bool retrans, base::Ipv4Addr ip_dst) {
  const base::Ipv4Addr dst = tx_ip_dst_ipv4(PacketType::DbDesc, retrans, ip_dst);
  return tx_ospf(ospf_inst, PacketType::DbDesc, std::move(tx_pak), dst, retrans);
}

void OspfNeigh::dd_rxmt_timer_add(OspfArea& ospf_area) {
  constexpr std::string_view LOG_TARGET = "quarnrtd::ospf::ospf_lsreq";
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

void OspfNeigh::dd_rxmt_timer_task(OspfInst& ospf_inst, OspfArea& ospf_area, OspfIntf& ospf_intf) {
  const NeighState state = rw.state;
  // A slave only answers; the master repeats its outstanding packet. One
  // Hello from each of many sources leaves as many neighbours stalled in
  // ExStart: their lines share the interface's limit.
  if (state == NeighState::ExStart || (state == NeighState::Exchange && dd_local_is_master())) {
    QNEIGH_LOG(base::log::Level::Warn, ospf_intf.neigh_log, ospf_area.solo.ls_db.now(),
               "Tx {} {} stalled at sequence number {} Tx summary complete {} {} {}", base::dbg(PacketType::DbDesc),
               state, base::dbg(rw.dd.local.seq_tx), rw.db_summary.tx_next.empty(), *this, state);
    tx_dd_retrans_master(ospf_inst, ospf_intf);
  }
}

void OspfNeigh::dd_rxmt_timer_reset(OspfArea& ospf_area) {
  if (!rw.dd.local.rxmt_timer) {
    QERROR("{} timer reset, missing timer id {}", NEIGH_TASK_DD_RXMT, *this);
    return;
  }
  ospf_area.timer_reset(*rw.dd.local.rxmt_timer);
}

void OspfNeigh::tx_last_timer_add(OspfArea& ospf_area, const OspfIntf& ospf_intf) {
  if (rw.db_summary.tx_last_timer) {
    QDEBUG("Ignore setting of Tx DbDesc last timer, already running, {}", base::dbg(*this));
    return;
  }
  auto self = get_self_rc();
  if (!self) return;
  std::weak_ptr<OspfNeigh> weak = self;
  rw.db_summary.tx_last_timer =
      ospf_area.timer_add(fmt::format("OspfNeigh Tx DbDesc Last {}", *this), ospf_intf.ro.dead_interval,
                          TimerType::OneShot, [weak] { return tx_dd_last_timer_cb(weak); });
}

void OspfNeigh::tx_last_timer_del(OspfArea& ospf_area) {
  if (rw.db_summary.tx_last_timer) ospf_area.timer_del(*rw.db_summary.tx_last_timer);
  rw.db_summary.tx_last_timer.reset();
}

std::optional<TimerExpireEvent> OspfNeigh::tx_dd_last_timer_cb(const std::weak_ptr<OspfNeigh>& weak) {
  auto neigh = weak.lock();
  if (!neigh) {
    QDEBUG("OspfNeigh Tx DbDesc last timer, missing OspfNeigh");
    return std::nullopt;
  }
  neigh->rw.db_summary.tx_last_timer.reset();
  neigh->rw.pending_tasks.insert(NEIGH_TASK_TX_DD_LAST);
  return std::nullopt;
}

void OspfNeigh::tx_dd_last_timer_task() {
  QDEBUG("DbDesc free final Db Summary packet {}", *this);
  rw.db_summary.tx_next.clear();
  rw.db_summary.tx_last_too_late = true;
}

// ---------------------------------------------------------------- summary

void OspfNeigh::db_summary_prepare(OspfInst& ospf_inst, OspfArea& ospf_area, OspfIntf& ospf_intf) {
  DbSummary& sum = rw.db_summary;
  if (!sum.db.empty()) {
    QERROR("{} Entering {} and DB Summary is not empty: len {}", *this, NeighState::Exchange, sum.db.size());
    sum.db.clear();
  }
  if (sum.tx_last_too_late) {
    sum.tx_last_too_late = false;
  } else {
    sum.tx_next.clear();
  }
  rw.dd.local.flags.remove(DdFlags::I);

  std::vector<std::shared_ptr<Lsa>> dead;
  ospf_area.solo.ls_db.lsa_snapshot_dead_or_alive(sum.db, dead);
  ospf_inst.solo.as_ls_db.lsa_snapshot_dead_or_alive(sum.db, dead);
  // MaxAge LSAs are not described: they are flooded to the neighbour
  // instead, so that it drops its copy too (RFC 2328 section 10.3).
  for (const auto& lsa : dead) {
    if (ls_retrans_add(ospf_area, lsa)) QTRACE("{} Snapshot Dead Add/Update LS Retrans Item for {}", *this, *lsa);
  }
  QTRACE("{} {} summary of {} LSAs, {} dead", ospf_intf, *this, sum.db.size(), dead.size());
}

}  // namespace quarnrtd::ospf
