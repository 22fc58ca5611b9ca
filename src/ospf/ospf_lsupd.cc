// LS Request, LS Update and LS Acknowledgment: receiving them from a
// neighbour (RFC 2328 sections 10.7, 13 and 13.7) and sending LS Updates
// and LS Acknowledgments (sections 13.3, 13.5 and 13.6).
//
// LSAs and headers are written straight into pooled buffers of the
// interface's OSPF MTU, back to front, so a packet lists them in the
// reverse of the order written. An LS Update takes LSAs in queue order
// until the next one does not fit, then the next packet starts. An LSA
// that cannot fit even an empty packet of the MTU goes alone in an LS
// Update of its own size, one IP datagram that the kernel fragments (up to
// 65,535 bytes; a larger one is logged and skipped), so one large LSA
// never holds back the others.
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/src/log.h"
#include "packet/src/ipv4.h"
#include "src/core/constant.h"
#include "src/core/local.h"
#include "src/ospf/ospf_area.h"
#include "src/ospf/ospf_inst.h"
#include "src/ospf/ospf_intf.h"
#include "src/ospf/ospf_neigh.h"
#include "src/ospf/ospf_tx.h"

namespace quarnrtd::ospf {

static constexpr std::string_view LOG_TARGET = "quarnrtd::ospf::ospf_lsupd";

using packet::ipv4::IPV4_HDR_LEN;
using packet::ospf::LsaAgeCmp;
using packet::ospf::LsUpdateHdr;
using packet::ospf::PacketType;
using packet::ospfv2::LS_REQ_LEN;
using packet::ospfv2::LSA_HDR_LEN;
using packet::ospfv2::LsaHdr;
using packet::ospfv2::LsaHdrKey;
using packet::ospfv2::LsaType;
using packet::ospfv2::LsReq;
using packet::ospfv2::OSPF_HDR_LEN;

namespace {

// Room kept in an LS Update buffer for what goes in front of the LSAs:
// IPv4 header, OSPF header and the LSA count.
constexpr std::size_t LS_UPDATE_HEAD = IPV4_HDR_LEN + OSPF_HDR_LEN + 4;
// Room kept in an LS Acknowledgment buffer: IPv4 and OSPF headers.
constexpr std::size_t LS_ACK_HEAD = IPV4_HDR_LEN + OSPF_HDR_LEN;

// A write buffer is filled from its end: what is still free lies before
// the cursor.
std::size_t room(const bufrw::BufRw& buf) { return buf.position(); }

}  // namespace

// ---------------------------------------------------------------- receive

IntfPakStat OspfNeigh::rx_ls_req(OspfInst& ospf_inst, OspfArea& ospf_area, OspfIntf& ospf_intf, bufrw::BufRw& pak) {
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

  std::deque<std::shared_ptr<Lsa>> reply;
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
    const LsDbItem* item = db.item_answer_get(key);
    if (item == nullptr) {
      QRX_WARN(ospf_intf.rx_log, RxLogKind::LsReq, now, "Rx {} {} has requested LSA we do not have {}",
               base::dbg(PacketType::LsReq), *this, base::dbg(key));
      fsm(ospf_inst, ospf_area, ospf_intf, NeighEvent::BadLsReq);
      return IntfPakStat::dropped();
    }
    reply.push_back(item->lsa);
  }
  tx_ls_update(ospf_inst, ospf_intf, reply, false);
  return IntfPakStat::accepted();
}

IntfPakStat OspfNeigh::rx_ls_update(OspfInst& ospf_inst, OspfArea& ospf_area, OspfIntf& ospf_intf,
                                    bufrw::BufRw& pak_rx) {
  const MonoInstant now = ospf_area.solo.ls_db.now();
  auto count = LsUpdateHdr::read_be(pak_rx);
  if (!count) {
    QRX_WARN(ospf_intf.rx_log, RxLogKind::LsUpdate, now, "Rx {} {} io read fail {}", base::dbg(PacketType::LsUpdate),
             *this, count.error().text);
    return IntfPakStat::dropped();
  }
  QDEBUG("Rx {} with {} LSA's {}", base::dbg(PacketType::LsUpdate), count->lsa_count, *this);
  if (rw.state < NeighState::Exchange) {
    QRX_WARN(ospf_intf.rx_log, RxLogKind::LsUpdate, now, "Rx {} {} state {} < {}, ignore {}",
             base::dbg(PacketType::LsUpdate), *this, rw.state, NeighState::Exchange, base::dbg(*count));
    return IntfPakStat::dropped();
  }

  // Our copies owed for older instances in this packet, sent together
  // whatever stops the walk below.
  std::deque<std::shared_ptr<Lsa>> send_back;
  const IntfPakStat result = rx_ls_update_lsas(ospf_inst, ospf_area, ospf_intf, pak_rx, count->lsa_count, send_back);
  if (!send_back.empty()) tx_ls_update(ospf_inst, ospf_intf, send_back, false, true);
  return result;
}

IntfPakStat OspfNeigh::rx_ls_update_lsas(OspfInst& ospf_inst, OspfArea& ospf_area, OspfIntf& ospf_intf,
                                         bufrw::BufRw& pak_rx, std::uint32_t lsa_count,
                                         std::deque<std::shared_ptr<Lsa>>& send_back) {
  const MonoInstant now = ospf_area.solo.ls_db.now();
  bool all_taken = true;
  for (std::uint32_t k = 0; k < lsa_count; ++k) {
    if (pak_rx.remaining() == 0) {
      QRX_WARN(ospf_intf.rx_log, RxLogKind::LsUpdate, now, "Rx {} {} announced {} LSA's, the packet holds {}",
               base::dbg(PacketType::LsUpdate), *this, lsa_count, k);
      return IntfPakStat::dropped();
    }
    const std::uint64_t start = pak_rx.position();
    auto lsa = Lsa::new_from_buf(pak_rx);
    if (!lsa) {
      QRX_WARN(ospf_intf.rx_log, RxLogKind::LsUpdate, now, "Rx {} {} LSA payload io read fail {}",
               base::dbg(PacketType::LsUpdate), *this, lsa.error().text);
      all_taken = false;
      if (pak_rx.position() != start) continue;  // a rejected body: the next LSA follows
      // A header error leaves the cursor on the LSA: go on behind it only
      // when its own length is usable (a checksum failure), else nothing
      // later in the packet can be found.
      const std::uint64_t end = pak_rx.pos_end();
      if (end - start < LSA_HDR_LEN) return IntfPakStat::dropped();
      const auto bytes = pak_rx.raw();
      const std::uint16_t lsa_len = static_cast<std::uint16_t>((bytes[start + 18] << 8) | bytes[start + 19]);
      if (lsa_len < LSA_HDR_LEN || lsa_len > end - start) return IntfPakStat::dropped();
      pak_rx.set_position(start + lsa_len);
      continue;
    }
    if (!ospf_area.store_and_floodq_neigh(ospf_inst, std::move(*lsa), ospf_intf, *this, send_back)) {
      // BadLSReq: the exchange starts again, the rest of the packet is
      // not for this adjacency.
      return IntfPakStat::dropped();
    }
  }
  return all_taken ? IntfPakStat::accepted() : IntfPakStat::dropped();
}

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
    const LsaHdr& listed = it->second->hdr;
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

// ---------------------------------------------------------------- LS Update

void OspfNeigh::tx_ls_update(OspfInst& ospf_inst, OspfIntf& ospf_intf, std::deque<std::shared_ptr<Lsa>>& payload,
                             bool retrans, bool unicast) {
  if (retrans) rw.tx_retrans.ls_update += 1;
  // An answer to a request goes to the flooding address, a retransmission
  // (or our copy sent back for an older one) to the neighbour itself; a
  // point-to-point link always uses AllSPFRouters.
  const base::Ipv4Addr dst = unicast && ospf_intf.ro.intf_type != OspfIntfType::Ptp
                                 ? ro.ip
                                 : ospf_intf.tx_ip_dst_ipv4(PacketType::LsUpdate, retrans, ro.ip);
  rw.stats.add_tx(PacketType::LsUpdate, ospf_intf.tx_ls_update_lsas(ospf_inst, dst, payload, retrans));
}

IntfPakStat OspfIntf::tx_ls_update_lsas(OspfInst& ospf_inst, base::Ipv4Addr dst,
                                        const std::deque<std::shared_ptr<Lsa>>& payload, bool retrans) {
  const std::size_t mtu = rw.ospf_mtu.value();
  std::vector<std::pair<bufrw::BufRw, std::uint32_t>> packets;
  bufrw::BufRw buf = take_write_buf(*this);
  std::uint32_t count = 0;
  IntfPakStat result;

  for (const auto& lsa : payload) {
    const std::size_t len = lsa->hdr.lsa_len;
    if (len + LS_UPDATE_HEAD > mtu) {
      // Alone in a datagram above the MTU; the others keep packing.
      if (len > LS_UPDATE_LSA_MAX) {
        rw_stats.stats.tx_drop.ls_update += 1;
        QERROR("{} Tx {} {} of {} bytes does not fit an IP datagram, skipped", *this, base::dbg(PacketType::LsUpdate),
               *lsa, len);
        result += IntfPakStat::dropped();
        continue;
      }
      bufrw::BufRw big = local::ospf_buf_pool_take_write(IP_DATAGRAM_MAX);
      if (auto r = lsa->lsa_to_buf_inc_age(big); !r) {
        rw_stats.stats.tx_drop.ls_update += 1;
        QERROR("{} Tx {} failed: '{}'", *this, base::dbg(PacketType::LsUpdate), r.error().text);
        result += IntfPakStat::dropped();
        continue;
      }
      QTRACE("Tx {} {} LSA of {} bytes above the MTU of {} {}", base::dbg(PacketType::LsUpdate), *lsa, len, mtu, *this);
      packets.emplace_back(std::move(big), 1);
      continue;
    }
    if (len + LS_UPDATE_HEAD > room(buf)) {
      QTRACE("Tx {} {} LSA's in payload {}", base::dbg(PacketType::LsUpdate), count, *this);
      packets.emplace_back(std::move(buf), count);
      buf = take_write_buf(*this);
      count = 0;
    }
    if (auto r = lsa->lsa_to_buf_inc_age(buf); !r) {
      rw_stats.stats.tx_drop.ls_update += 1;
      QERROR("{} Tx {} failed: '{}'", *this, base::dbg(PacketType::LsUpdate), r.error().text);
      result += IntfPakStat::dropped();
      continue;
    }
    count += 1;
  }
  if (count > 0) {
    QTRACE("Tx {} {} LSA's in payload {}", base::dbg(PacketType::LsUpdate), count, *this);
    packets.emplace_back(std::move(buf), count);
  }
  for (auto& [b, n] : packets) result += tx_ls_update(ospf_inst, std::move(b), n, retrans, dst);
  return result;
}

IntfPakStat OspfIntf::tx_ls_update(OspfInst& ospf_inst, bufrw::BufRw tx_pak, std::uint32_t lsa_count, bool retrans,
                                   base::Ipv4Addr dst) {
  if (auto r = LsUpdateHdr{lsa_count}.write_be(tx_pak); !r) {
    rw_stats.stats.tx_drop.ls_update += 1;
    QERROR("Tx {} {} -> {} {} payload LSA's, io write fail {}\n{}", base::dbg(PacketType::LsUpdate), *this,
           base::dbg(dst), lsa_count, r.error().text, base::dbg(*this));
    return IntfPakStat::dropped();
  }
  QTRACE("Tx {} {} -> {} {} payload LSA's", base::dbg(PacketType::LsUpdate), *this, base::dbg(dst), lsa_count);
  return tx_ospf(ospf_inst, PacketType::LsUpdate, std::move(tx_pak), dst, retrans);
}

// ---------------------------------------------------------------- LS Acknowledgment

void OspfNeigh::tx_ls_ack(OspfInst& ospf_inst, OspfIntf& ospf_intf, const std::shared_ptr<Lsa>& lsa) {
  const base::Ipv4Addr dst = ospf_intf.tx_ip_dst_ipv4(PacketType::LsAck, false, ro.ip);
  rw.stats.add_tx(PacketType::LsAck, ospf_intf.tx_ls_ack_single(ospf_inst, *lsa, dst));
}

IntfPakStat OspfIntf::tx_ls_ack_single(OspfInst& ospf_inst, const Lsa& lsa, base::Ipv4Addr dst) {
  bufrw::BufRw buf = take_write_buf(*this);
  if (auto r = lsa.hdr.write_be(buf, std::nullopt); !r) {
    rw_stats.stats.tx_drop.ls_ack += 1;
    QERROR("Tx LS Ack Single {} -> {} io write fail {}\n{}", *this, base::dbg(dst), r.error().text, base::dbg(*this));
    return IntfPakStat::dropped();
  }
  return tx_ospf(ospf_inst, PacketType::LsAck, std::move(buf), dst, false);
}

void OspfIntf::tx_ls_ack_delayed(const std::shared_ptr<Lsa>& lsa) {
  if (rw.tx_ack.lsas.amend_if_newer(lsa)) QDEBUG("Put LSA on Tx LS Ack queue {} out of {}", *lsa, *this);
}

void OspfIntf::tx_ls_ack_timer_task(OspfInst& ospf_inst) {
  if (rw.tx_ack.lsas.is_empty()) return;
  if (base::log::enabled(base::log::Level::Debug, LOG_TARGET)) {
    QDEBUG("Tx {} timer task for {} LSA's, sample LSA {}, {}", base::dbg(PacketType::LsAck), rw.tx_ack.lsas.len(),
           *rw.tx_ack.lsas.get_any(), *this);
  }
  const IntfPakStat r = tx_ls_ack(ospf_inst, std::nullopt);
  if (r.drop > 0) QERROR("Tx {} timer task, failed to send Tx Ack's {}", base::dbg(PacketType::LsAck), base::dbg(*this));
}

IntfPakStat OspfIntf::tx_ls_ack(OspfInst& ospf_inst, std::optional<base::Ipv4Addr> ip_dst) {
  const base::Ipv4Addr dst = tx_ip_dst_ipv4(PacketType::LsAck, false, ip_dst);
  std::vector<bufrw::BufRw> packets;
  bufrw::BufRw buf = take_write_buf(*this);
  bool any = false;
  for (const auto& [key, lsa] : rw.tx_ack.lsas.db) {
    if (static_cast<std::size_t>(lsa->hdr.lsa_len) + LS_ACK_HEAD > room(buf) && any) {
      packets.push_back(std::move(buf));
      buf = take_write_buf(*this);
      any = false;
    }
    if (auto r = lsa->hdr.write_be(buf, std::nullopt); !r) {
      rw_stats.stats.tx_drop.ls_ack += 1;
      QERROR("Tx LS Ack {} -> {} io write fail {}", *this, base::dbg(dst), r.error().text);
      return IntfPakStat::dropped();
    }
    any = true;
  }
  if (any) packets.push_back(std::move(buf));
  rw.tx_ack.lsas.clear();
  IntfPakStat result;
  for (auto& b : packets) result += tx_ospf(ospf_inst, PacketType::LsAck, std::move(b), dst, false);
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
                          constant::ospf_const::intf::TX_LS_ACK_DELAY, TimerType::Recurring,
                          [weak] { return tx_lsa_ack_timer_cb(weak); });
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
