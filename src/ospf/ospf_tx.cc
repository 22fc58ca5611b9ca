#include "src/ospf/ospf_tx.h"

#include <cstdint>
#include <optional>
#include <utility>

#include "base/src/log.h"
#include "src/core/internal_event.h"
#include "src/core/local.h"
#include "src/os/sock_raw.h"
#include "src/ospf/ospf_inst.h"
#include "src/ospf/ospf_intf.h"

namespace quarnrtd::ospf {

static constexpr std::string_view LOG_TARGET = "quarnrtd::ospf::ospf_tx";

using packet::ospf::PacketType;
using os_intf::socket::ALL_D_ROUTERS;
using os_intf::socket::ALL_SPF_ROUTERS;

namespace {

// Prepends the 24-byte header (version 2, null authentication) in front of
// the body at the cursor and fills in its checksum; the cursor ends on the
// header's first byte. The error text names the packet type.
base::Status tx_append_ospf_hdr(PacketType packet_type, packet::ospf::RouterId router_id,
                                packet::ospf::AreaId area_id, bufrw::BufRw& buf) {
  // The caller has checked that the body is not empty (pos_end > position).
  const std::uint64_t packet_len = buf.pos_end() - buf.position() + packet::ospfv2::OSPF_HDR_LEN;
  if (packet_len > 0xFFFF) {
    return base::Error::invalid_input(
        fmt::format("Tx {}, packet length {} above 65535", base::dbg(packet_type), packet_len));
  }
  const packet::ospfv2::Hdr hdr{packet_type, static_cast<std::uint16_t>(packet_len), router_id, area_id,
                                packet::ospfv2::HdrAuType::AuNone, 0};
  if (auto r = hdr.write_be(buf); !r) {
    return base::Error::invalid_input(fmt::format("Tx {}, {}", base::dbg(packet_type), r.error().text));
  }
  return {};
}

}  // namespace

bufrw::BufRw take_write_buf(const OspfIntf& ospf_intf) {
  return local::ospf_buf_pool_take_write(ospf_intf.rw.ospf_mtu.value());
}

IntfPakStat OspfIntf::tx_ospf(OspfInst& ospf_inst, PacketType packet_type, bufrw::BufRw buf, base::Ipv4Addr dst,
                              bool retrans) {
  auto drop = [&] {
    rw_stats.stats.tx_drop[packet_type] += 1;
    return IntfPakStat::dropped();
  };

  // RFC 2328 InterfaceDown: a Down interface is silent.
  if (rw.state == OspfIntfState::Down) {
    QTRACE("Tx {} {} -> {}, interface Down, not sent", *this, base::dbg(packet_type), base::dbg(dst));
    return drop();
  }
  if (buf.payload_len() == 0) {
    QERROR("Tx {} {} -> {} missing Payload", *this, base::dbg(packet_type), base::dbg(dst));
    return drop();
  }

  if (auto r = tx_append_ospf_hdr(packet_type, ospf_inst.rw.my_router.id, ro.area_id, buf); !r) {
    QERROR("Tx {} {} -> {}, failed to append OSPF Hdr {}", base::dbg(packet_type), base::dbg(*this),
           base::dbg(dst), base::q(r.error().text));
    return drop();
  }

  // Peers drop packets whose source is not the sending interface's own
  // address, so each interface sends from its own: a point-to-point
  // interface has no prefix and uses the OS interface's address.
  std::optional<base::Ipv4Addr> src;
  if (ro.intf_type == OspfIntfType::Ptp) {
    src = rw.os_ipv4_local;
  } else if (auto p = ipv4_prefix()) {
    src = p->addr();
  }
  if (!src) {
    // Not a reason to drop: the kernel then picks the interface's primary
    // address, which is usually the right one.
    if (packet_type == PacketType::Hello || packet_type == PacketType::DbDesc) {
      QWARN("Tx {}, IP Src missing {}, the kernel picks it", base::dbg(packet_type), *this);
    } else {
      QERROR("Tx {}, IP Src missing {}, the kernel picks it", base::dbg(packet_type), *this);
    }
  }
  const base::Ipv4Addr ip_src = src.value_or(base::Ipv4Addr::unspecified());

  if (!ospf_inst.send_to_system) {
    QERROR("Tx {} {} -> {}, no queue to the system", *this, base::dbg(packet_type), base::dbg(dst));
    return drop();
  }
  QDEBUG("Tx {} Pak [Retrans '{}'] {}->{}", base::dbg(packet_type), retrans, base::dbg(ip_src),
         base::dbg(dst));
  ospf_inst.send_to_system->push_back(InternalEvent::Ospfv2TxPak{ro.intf_id, ip_src, dst, std::move(buf)});
  rw_stats.stats.tx_ok[packet_type] += 1;
  return IntfPakStat::accepted();
}

// RFC 2328 sections 13.3 and 13.5: on a broadcast network the DR and BDR
// flood to AllSPFRouters, the others to AllDRouters; retransmissions and
// the database exchange go to the neighbour itself. A point-to-point link
// always uses AllSPFRouters.
base::Ipv4Addr OspfIntf::tx_ip_dst_ipv4(PacketType packet_type, bool retrans,
                                        std::optional<base::Ipv4Addr> ip_dst) const {
  if (ro.intf_type == OspfIntfType::Ptp) return ALL_SPF_ROUTERS;
  switch (packet_type) {
    case PacketType::DbDesc:
    case PacketType::LsReq:
      if (ip_dst) return *ip_dst;
      QERROR("IP Dst selection, {} retransmission, but Dst not provided {}", base::dbg(packet_type),
             base::dbg(*this));
      return ALL_D_ROUTERS;
    case PacketType::Hello:
      return ALL_SPF_ROUTERS;
    case PacketType::LsUpdate:
      if (retrans) {
        if (ip_dst) return *ip_dst;
        QERROR("IP Dst selection, LsUpdate retransmission, but Dst not provided {}", base::dbg(*this));
        return ALL_D_ROUTERS;
      }
      break;
    case PacketType::LsAck:
      break;
  }
  switch (rw.state) {
    case OspfIntfState::DrOther:
      return ALL_D_ROUTERS;
    case OspfIntfState::Backup:
    case OspfIntfState::Dr:
      return ALL_SPF_ROUTERS;
    default:
      QERROR("IP Dst selection unexpected state {} {}", base::dbg(rw.state), base::dbg(*this));
      return ALL_D_ROUTERS;
  }
}

}  // namespace quarnrtd::ospf
