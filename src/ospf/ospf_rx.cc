// OSPF packet receive: the checks of a packet that reached its interface
// (RFC 2328 sections 8.2 and 10.5), the look-up or creation of the sending
// neighbour, and the dispatch on the packet type to the file of that type
// (ospf_hello.cc, ospf_dd.cc, ospf_lsreq.cc, ospf_lsupd.cc, ospf_lsack.cc).
//
// Every packet is counted once: a packet dropped before a neighbour is
// known counts on the interface alone; one that a neighbour's handler
// took or dropped counts on the neighbour and on the interface.
#include "base/src/log.h"
#include "packet/src/ipv4.h"
#include "src/ospf/ospf_area.h"
#include "src/ospf/ospf_elect.h"
#include "src/ospf/ospf_inst.h"
#include "src/ospf/ospf_intf.h"
#include "src/ospf/ospf_neigh.h"

namespace quarnrtd::ospf {

static constexpr std::string_view LOG_TARGET = "quarnrtd::ospf::ospf_rx";

using packet::ospf::PacketType;
using packet::ospf::RouterId;
using packet::ospfv2::Hdr;
using packet::ospfv2::Hello;
using packet::ospfv2::HelloRx;
using packet::ospfv2::Opts;

namespace {

// IPv4 and OSPF headers and the fixed part of a Hello, in front of its
// neighbour list.
constexpr std::size_t HELLO_IP_MIN_LEN = packet::ipv4::IPV4_HDR_LEN + packet::ospfv2::HELLO_PACKET_MIN_LEN;

// The option bits two neighbours must agree on (RFC 2328 section 10.5);
// the others (MC, L, DC) are a router's own business.
constexpr Opts HELLO_OPTS_MATCH = Opts::E | Opts::NP;

}  // namespace

bool OspfIntf::check_hello_mask() const {
  switch (ro.intf_type) {
    case OspfIntfType::Bcast:
    case OspfIntfType::Nbma:
    case OspfIntfType::Ptmp: return true;
    case OspfIntfType::Ptp:
    case OspfIntfType::Vlink: return false;
  }
  return true;
}

std::size_t OspfIntf::neigh_max() const {
  const std::size_t mtu = rw.ospf_mtu.value();
  return mtu > HELLO_IP_MIN_LEN ? (mtu - HELLO_IP_MIN_LEN) / 4 : 0;
}

std::shared_ptr<OspfNeigh> OspfIntf::rx_neigh_get(base::Ipv4Addr ip, RouterId id) const {
  const bool by_ip = net_uses_ip_as_key();
  for (const auto& n : child.ospf_neighs) {
    if (by_ip ? n->ro.ip == ip : n->ro.router_id == id) return n;
  }
  return nullptr;
}

IntfPakStat OspfIntf::rx_ospf(OspfInst& ospf_inst, OspfArea& ospf_area, const std::shared_ptr<OspfIntf>& self,
                              bufrw::BufRw& rx_pak, base::Ipv4Addr rx_ip_src) {
  const RouterId my_router_id = ospf_inst.rw.my_router.id;

  const MonoInstant now = ospf_area.solo.ls_db.now();
  auto hdr = Hdr::read_be(rx_pak);
  if (!hdr) {
    QRX_WARN(rx_log, RxLogKind::Hdr, now, "Rx OSPF Header {} on {}", hdr.error().text, *this);
    return IntfPakStat::dropped();
  }
  const PacketType packet_type = hdr->packet_type;
  QTRACE("Rx OSPF Packet {} on {}", base::dbg(*hdr), *this);

  if (auto sane = rx_ospf_hdr_sanity(my_router_id, *hdr, rx_pak, rx_ip_src); !sane) {
    QRX_WARN(rx_log, RxLogKind::HdrSanity, now, "Rx OSPF Header sanity failed: {} rx {} on {}",
             base::q(sane.error().text), base::dbg(*hdr), *this);
    rw_stats.stats.rx_drop[packet_type] += 1;
    return IntfPakStat::dropped();
  }

  std::shared_ptr<OspfNeigh> neigh = rx_neigh_get(rx_ip_src, hdr->router_id);
  if (!neigh) {
    auto created = neigh_new(self, *hdr, rx_pak, rx_ip_src, ospf_area);
    if (!created) {
      QRX_WARN(rx_log, RxLogKind::NeighNew, now, "Rx OSPF neigh new failed {} rx {} on {}",
               base::q(created.error().text), base::dbg(*hdr), *this);
      rw_stats.stats.rx_drop[packet_type] += 1;
      return IntfPakStat::dropped();
    }
    neigh = std::move(*created);
  }

  IntfPakStat result;
  switch (packet_type) {
    case PacketType::Hello: {
      auto hello = HelloRx::read_be(rx_pak, hdr->packet_len);
      if (!hello) {
        QRX_WARN(rx_log, RxLogKind::Hello, now, "Rx OSPF hello '{}' {} on {}", hello.error().text, base::dbg(*hdr),
                 *this);
        rw_stats.stats.rx_drop.hello += 1;
        return IntfPakStat::dropped();
      }
      result = neigh->rx_hello(ospf_inst, ospf_area, *this, hdr->router_id, *hello, rx_ip_src);
      break;
    }
    case PacketType::DbDesc: result = neigh->rx_dd(ospf_inst, ospf_area, *this, rx_pak); break;
    case PacketType::LsReq: result = neigh->rx_ls_req(ospf_inst, ospf_area, *this, rx_pak); break;
    case PacketType::LsUpdate: result = neigh->rx_ls_update(ospf_inst, ospf_area, *this, rx_pak); break;
    case PacketType::LsAck: result = neigh->rx_ls_ack(ospf_area, *this, rx_pak); break;
  }
  neigh->rw.stats.add_rx(packet_type, result);
  rw_stats.stats.add_rx(packet_type, result);
  return result;
}

base::Status OspfIntf::rx_ospf_hdr_sanity(RouterId my_router_id, const Hdr& ospf_h, bufrw::BufRw& rx_pak,
                                          base::Ipv4Addr rx_ip_src) const {
  auto fail = [](std::string text) { return base::Error::invalid_data(std::move(text)); };
  if (ospf_h.router_id == my_router_id) {
    return fail(fmt::format("Duplicate {} on subnet, Source {}", base::dbg(ospf_h.router_id), base::dbg(rx_ip_src)));
  }
  if (ospf_h.router_id.addr().is_unspecified()) {
    return fail(fmt::format("Missing Router ID, found {}", base::dbg(ospf_h.router_id)));
  }
  if (ospf_h.area_id != ro.area_id) {
    return fail(fmt::format("Area mismatch, exp {} got {} on {}", base::dbg(ro.area_id), base::dbg(ospf_h.area_id),
                            to_string()));
  }
  // Only null authentication is spoken: a packet that asks for another
  // cannot be authenticated, so it is not accepted.
  if (ospf_h.au_type != packet::ospfv2::HdrAuType::AuNone) {
    return fail(fmt::format("Authentication {} not supported, only {}", base::dbg(ospf_h.au_type),
                            base::dbg(packet::ospfv2::HdrAuType::AuNone)));
  }
  if (ospf_h.packet_type != PacketType::Hello) return {};

  auto rx = HelloRx::peek_be(rx_pak, ospf_h.packet_len);
  if (!rx) return fail(fmt::format("Rx Pak Hello ignore, {}", rx.error().text));
  const Hello* hello = &rx->hello;
  if (hello->hello_interval != ro.hello_interval.count()) {
    return fail(fmt::format("Rx Pak Hello ignore, Hello interval mismatch, expected {} got {} from {}",
                            duration_debug(ro.hello_interval), hello->hello_interval, base::dbg(ospf_h.router_id)));
  }
  if (hello->dead_interval != ro.dead_interval.count()) {
    return fail(fmt::format("Rx Pak Hello ignore, Dead interval mismatch, expected {} got {} from {}",
                            duration_debug(ro.dead_interval), hello->dead_interval, base::dbg(ospf_h.router_id)));
  }
  if (check_hello_mask()) {
    const auto prefix = ipv4_prefix();
    if (!prefix || prefix->mask() != hello->net_mask) {
      return fail(fmt::format("Rx Pak Hello ignore, mask mismatch, expected {} got {} from {}",
                              prefix ? base::to_debug(prefix->mask()) : std::string("None"), base::dbg(hello->net_mask),
                              base::dbg(ospf_h.router_id)));
    }
  }
  if ((hello->options & HELLO_OPTS_MATCH) != (ro.options & HELLO_OPTS_MATCH)) {
    return fail(fmt::format("Rx Pak Hello ignore, Options mismatch, expected [{}] got [{}] from {}",
                            base::dbg(ro.options), base::dbg(hello->options), base::dbg(ospf_h.router_id)));
  }
  return {};
}

base::Result<std::shared_ptr<OspfNeigh>> OspfIntf::neigh_new(const std::shared_ptr<OspfIntf>& self, const Hdr& ospf_h,
                                                             bufrw::BufRw& rx_pak, base::Ipv4Addr ip_src,
                                                             OspfArea& ospf_area) {
  if (ospf_h.packet_type != PacketType::Hello) {
    return base::Error::invalid_data(fmt::format("Rx OspfHdr with packet type {} from unknown neighbor {} src {}",
                                                 base::dbg(ospf_h.packet_type), base::dbg(ospf_h.router_id),
                                                 base::dbg(ip_src)));
  }
  auto hello = HelloRx::peek_be(rx_pak, ospf_h.packet_len);
  if (!hello) return base::Error::invalid_data(fmt::format("Rx Ospf Hello {}", hello.error().text));
  // Our own Hello lists every neighbour; beyond what one Hello can carry,
  // new sources are refused, so that a flood of spoofed Hellos can neither
  // grow the table without bound nor silence our Hellos.
  if (child.ospf_neighs.size() >= neigh_max()) {
    return base::Error::invalid_data(
        fmt::format("Rx Hello from {} src {}, interface already has {} neighbours, as many as one Hello can list",
                    base::dbg(ospf_h.router_id), base::dbg(ip_src), child.ospf_neighs.size()));
  }
  auto neigh = OspfNeigh::make(self, hello->hello, ip_src, ospf_h.router_id, ospf_area);
  child.ospf_neighs.push_back(neigh);
  return neigh;
}

}  // namespace quarnrtd::ospf
