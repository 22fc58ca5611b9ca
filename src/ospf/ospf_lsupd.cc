// LS Updates, both directions (see ospf_lsupd.h).
#include "src/ospf/ospf_lsupd.h"

#include <deque>
#include <memory>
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
using packet::ospf::LsUpdateHdr;
using packet::ospf::PacketType;
using packet::ospfv2::LSA_HDR_LEN;
using packet::ospfv2::OSPF_HDR_LEN;

// ---------------------------------------------------------------- receive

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

  // The direct acknowledgements and our copies owed for older instances
  // in this packet, each sent together whatever stops the walk below.
  std::deque<std::shared_ptr<Lsa>> send_back;
  const IntfPakStat result = rx_ls_update_lsas(ospf_inst, ospf_area, ospf_intf, pak_rx, count->lsa_count, send_back);
  tx_ls_ack_direct(ospf_inst, ospf_intf);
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

// ---------------------------------------------------------------- LS Update

void OspfNeigh::tx_ls_update(OspfInst& ospf_inst, OspfIntf& ospf_intf, std::deque<std::shared_ptr<Lsa>>& payload,
                             bool retrans, bool unicast) {
  if (retrans) rw.tx_retrans.ls_update += 1;
  // A retransmission, an answer to the neighbour's request and our copy
  // sent back for an older one are for this neighbour alone: they go to
  // its address, except on a point-to-point link, which always uses
  // AllSPFRouters. (An answer multicast by the DR would reach every router
  // on the LAN, each of which would then owe it acknowledgements.)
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

}  // namespace quarnrtd::ospf
