// The OS-interface table's hooks into OSPF: the interface events handed to
// the OSPF instance, and a received IPv4 datagram checked and handed to
// OSPF's receive. They are members of the OS interface, defined on this
// side so that the OS layer never includes the OSPF code; they log under
// the OS interface's target, as the rest of the table does. A refused
// datagram is counted as dropped and logged a line a second per kind.
#include "base/src/log.h"
#include "base/src/log_limit.h"
#include "packet/src/ipv4.h"
#include "src/config/config.h"
#include "src/os/os_intf.h"
#include "src/ospf/ospf_inst.h"

namespace quarnrtd::os_intf {

static constexpr std::string_view LOG_TARGET = "quarnrtd::os_intf";

void OsIntf::handle_proto_events(const config::Config& config, const OsIntfEvents& events,
                                 ospf::OspfInst* ospf_inst) const {
  if (!rw.ospf || ospf_inst == nullptr) return;
  auto m = config.ospf_intf_conf_match(ro.name);
  if (!m) return;
  const AreaId area_id = m->area_id;
  const config::OspfIntf& conf_intf = *m->intf;
  for (const auto& ev : events) {
    switch (ev.kind) {
      case OsIntfEvent::Kind::Added:
        if (ro.intf_type == OsIntfType::PointToPoint) ospf_inst->os_intf_add_update(*this, area_id, conf_intf);
        break;
      case OsIntfEvent::Kind::Deleted: ospf_inst->os_intf_del(*this, area_id); break;
      case OsIntfEvent::Kind::DownToUp:
      case OsIntfEvent::Kind::UpToDown: ospf_inst->os_intf_state(ro.intf_id, rw.state, area_id); break;
      case OsIntfEvent::Kind::IpPrefixAdded: ospf_inst->os_intf_prefix_add(ev.prefix, *this, area_id, conf_intf); break;
      case OsIntfEvent::Kind::IpPrefixDeleted: {
        // The next address of the subnet, in the order the kernel reported
        // them, takes the place of the one gone (OSPF keeps one interface
        // per subnet and ignores an address whose subnet has one): the
        // OSPF interface moves to it.
        const base::IpNet* next = nullptr;
        if (const auto* gone = ev.prefix.v4()) {
          for (const auto& p : rw.ip_prefixes) {
            const auto* v4 = p.v4();
            if (v4 != nullptr && v4->trunc() == gone->trunc()) {
              next = &p;
              break;
            }
          }
        }
        if (next != nullptr) {
          ospf_inst->os_intf_prefix_move(ev.prefix, *next, *this, area_id, conf_intf);
        } else {
          ospf_inst->os_intf_prefix_del(ev.prefix, *this, area_id);
        }
        break;
      }
      case OsIntfEvent::Kind::MtuChange: ospf_inst->os_intf_mtu_change(ro.intf_id, rw.mtu, area_id); break;
    }
  }
}

// A refused datagram's line at `lvl`, limited per kind on this interface.
#define RX_FAIL_LOG(lvl, kind, fmt_text, ...)                                                      \
  do {                                                                                             \
    std::uint64_t held_ = 0;                                                                       \
    if (stats.rx_fail_allow((kind), held_)) {                                                      \
      QLOG_AT((lvl), LOG_TARGET, fmt_text "{}", __VA_ARGS__, base::log::suppressed_suffix(held_)); \
    }                                                                                              \
  } while (0)

IntfPakStat OsIntf::packet_rx_ipv4(ospf::OspfInst& ospf_inst, bufrw::BufRw& buf) {
  using base::log::Level;
  if (rw.state != OsIntfState::Up) {
    // What was queued when the link went down: counted as dropped.
    RX_FAIL_LOG(Level::Warn, RxFailKind::Down, "Ignoring rx pak, Down {}", base::dbg(*this));
    return IntfPakStat::dropped();
  }
  const std::uint64_t bytes_read = buf.remaining();
  auto hdr = packet::ipv4::Ipv4Hdr::read_be(buf);
  if (!hdr) {
    RX_FAIL_LOG(Level::Error, RxFailKind::IpHdr, "{}", hdr.error().text);
    return IntfPakStat::dropped();
  }
  // The total length must describe the datagram that was actually read.
  if (hdr->total_len < packet::ipv4::IPV4_HDR_LEN || hdr->total_len > bytes_read) {
    RX_FAIL_LOG(Level::Error, RxFailKind::IpLen, "Rx IP Packet {}->{} total length {} outside {}..={} bytes read on {}",
                hdr->src, hdr->dst, hdr->total_len, packet::ipv4::IPV4_HDR_LEN, bytes_read, *this);
    return IntfPakStat::dropped();
  }
  QTRACE("Rx IP Packet {}->{} {} bytes on {}", hdr->src, hdr->dst, buf.payload_len(), *this);
  if (hdr->proto != socket::IPPROTO_OSPFV2) {
    RX_FAIL_LOG(Level::Error, RxFailKind::IpProto, "Rx IP protocol {} should be {}(OSPF)", hdr->proto,
                socket::IPPROTO_OSPFV2);
    return IntfPakStat::dropped();
  }
  if (!rw.ospf || rw.ospf->instances.empty()) {
    RX_FAIL_LOG(Level::Error, RxFailKind::NoOspf, "Rx OSPF packet, but OSPF not enabled on {}", base::dbg(*this));
    return IntfPakStat::dropped();
  }
  return ospf_inst.rx_ospf(ro.intf_id, ro.intf_type, rw.ospf->instances.front().area_id, *hdr, buf, ro.name);
}

#undef RX_FAIL_LOG

}  // namespace quarnrtd::os_intf
