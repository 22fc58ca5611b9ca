// The Hello protocol (RFC 2328 sections 9.5 and 10.5), both directions:
// a received Hello, once ospf_rx.cc has checked it against the
// interface's parameters and found or created its neighbour, updates the
// neighbour's view of DR and BDR and drives the neighbour and interface
// state machines; the Hello timer of the interface (ospf_intf.cc) has
// `tx_hello` build and send ours, listing every neighbour.
//
// Each direction logs under the target it has always had: receive under
// ospf_rx, send under ospf_tx.
#include <cstdint>
#include <optional>
#include <utility>

#include "base/src/log.h"
#include "src/ospf/ospf_area.h"
#include "src/ospf/ospf_elect.h"
#include "src/ospf/ospf_inst.h"
#include "src/ospf/ospf_intf.h"
#include "src/ospf/ospf_neigh.h"
#include "src/ospf/ospf_tx.h"

namespace quarnrtd::ospf {

using packet::ospf::PacketType;
using packet::ospf::RouterId;
using packet::ospfv2::Hello;
using packet::ospfv2::HelloRx;

// ---------------------------------------------------------------- receive

IntfPakStat OspfNeigh::rx_hello(OspfInst& ospf_inst, OspfArea& ospf_area, OspfIntf& ospf_intf, RouterId rx_router_id,
                                const HelloRx& hello_rx, base::Ipv4Addr ip_src) {
  constexpr std::string_view LOG_TARGET = "quarnrtd::ospf::ospf_rx";
  const Hello& ospf_hello = hello_rx.hello;
  QTRACE("Rx {} {} {} listing {} neighbours", base::dbg(PacketType::Hello), *this, base::dbg(ospf_hello),
         hello_rx.neigh_count());

  if (ospf_intf.net_uses_ip_as_key()) {
    if (rx_router_id != ro.router_id) {
      // Anyone on the link can send Hellos from one address under ever
      // new router ids.
      QRX_WARN(ospf_intf.rx_log, RxLogKind::Hello, ospf_area.solo.ls_db.now(), "{} says router id changed {}->{}",
               *this, base::dbg(ro.router_id), base::dbg(rx_router_id));
      fsm(ospf_inst, ospf_area, ospf_intf, NeighEvent::KillNbr);
      return IntfPakStat::dropped();
    }
  } else if (ip_src != ro.ip) {
    QDEBUG("{} says router IP changed {}->{}", *this, base::dbg(ro.ip), base::dbg(ip_src));
    fsm(ospf_inst, ospf_area, ospf_intf, NeighEvent::KillNbr);
    return IntfPakStat::dropped();
  }

  const base::Ipv4Addr dr_old = rw.dr;
  const base::Ipv4Addr bdr_old = rw.bdr;
  if (ospf_hello.dr_ip != rw.dr) {
    QDEBUG("{} says DR changed {}->{}", *this, base::dbg(rw.dr), base::dbg(ospf_hello.dr_ip));
    rw.dr = ospf_hello.dr_ip;
  }
  if (ospf_hello.bdr_ip != rw.bdr) {
    QDEBUG("{} says BDR changed {}->{}", *this, base::dbg(rw.bdr), base::dbg(ospf_hello.bdr_ip));
    rw.bdr = ospf_hello.bdr_ip;
  }

  fsm(ospf_inst, ospf_area, ospf_intf, NeighEvent::HelloRx);

  const RouterId my_router_id = ospf_inst.rw.my_router.id;
  if (!hello_rx.lists(my_router_id)) {
    fsm(ospf_inst, ospf_area, ospf_intf, NeighEvent::OneWayRx);
    return IntfPakStat::accepted();
  }
  fsm(ospf_inst, ospf_area, ospf_intf, NeighEvent::TwoWayRx);

  if (ospf_hello.priority != rw.priority) {
    QDEBUG("{} Priority changed {}->{}", *this, rw.priority, ospf_hello.priority);
    rw.priority = ospf_hello.priority;
    ospf_intf.fsm(ospf_inst, ospf_area, OspfIntfEvent::NeighChange);
  }

  if (auto ev = neigh_claims_dr(ospf_intf, ospf_hello, dr_old)) {
    ospf_intf.fsm(ospf_inst, ospf_area, *ev);
    return IntfPakStat::accepted();
  }
  if (auto ev = neigh_claims_bdr(ospf_intf, ospf_hello, bdr_old)) ospf_intf.fsm(ospf_inst, ospf_area, *ev);
  return IntfPakStat::accepted();
}

// ---------------------------------------------------------------- send

void OspfIntf::tx_hello(OspfInst& ospf_inst, bool farewell) {
  constexpr std::string_view LOG_TARGET = "quarnrtd::ospf::ospf_tx";
  if (rw.state == OspfIntfState::Down) {
    QTRACE("Tx Hello {}, interface Down, not sent", *this);
    rw_stats.stats.tx_drop.hello += 1;
    return;
  }

  packet::ospfv2::Hello hello;
  switch (ro.intf_type) {
    case OspfIntfType::Bcast:
    case OspfIntfType::Nbma:
    case OspfIntfType::Ptmp: {
      const auto prefix = ipv4_prefix();
      if (!prefix) {
        rw_stats.stats.tx_drop.hello += 1;
        QERROR("Tx Hello, missing prefix {}", base::dbg(*this));
        return;
      }
      hello.net_mask = prefix->mask();
      hello.dr_ip = farewell ? base::Ipv4Addr::unspecified() : rw.dr_ip.value_or(base::Ipv4Addr::unspecified());
      hello.bdr_ip = farewell ? base::Ipv4Addr::unspecified() : rw.bdr_ip.value_or(base::Ipv4Addr::unspecified());
      if (hello.dr_ip == prefix->addr() && hello.bdr_ip == prefix->addr()) {
        rw_stats.stats.tx_drop.hello += 1;
        QERROR("Tx Hello, advertising ourself {} as DR and BDR", base::dbg(prefix->addr()));
        return;
      }
      break;
    }
    case OspfIntfType::Ptp:
    case OspfIntfType::Vlink:
      // RFC 2328 A.3.2: no mask and no election on these networks.
      if (rw.dr_ip) {
        rw_stats.stats.tx_drop.hello += 1;
        QERROR("Tx Hello, DR set on OsIntfType that does not hold elections {}", base::dbg(*this));
        return;
      }
      if (rw.bdr_ip) {
        rw_stats.stats.tx_drop.hello += 1;
        QERROR("Tx Hello, BDR set on OsIntfType that does not hold elections {}", base::dbg(*this));
        return;
      }
      break;
  }
  hello.hello_interval = static_cast<std::uint16_t>(ro.hello_interval.count());
  hello.options = ro.options;
  hello.priority = farewell ? 0 : ro.priority;
  hello.dead_interval = static_cast<std::uint32_t>(ro.dead_interval.count());
  // The neighbour list goes from our records straight into the pooled
  // buffer: a Hello allocates nothing, however many neighbours it lists.
  class Neighs final : public packet::ospfv2::HelloNeighSource {
   public:
    Neighs(const OspfIntf& intf, bool none) : intf_(intf), none_(none) {}
    std::size_t size() const override { return none_ ? 0 : intf_.child.ospf_neighs.size(); }
    packet::ospf::RouterId at(std::size_t i) const override { return intf_.child.ospf_neighs[i]->ro.router_id; }

   private:
    const OspfIntf& intf_;
    bool none_;
  };

  bufrw::BufRw buf = take_write_buf(*this);
  if (auto r = hello.write_be_from(buf, Neighs(*this, farewell)); !r) {
    rw_stats.stats.tx_drop.hello += 1;
    QERROR("Tx Hello '{}' {} on {}", r.error().text, base::dbg(hello), base::dbg(*this));
    return;
  }
  (void)tx_ospf(ospf_inst, PacketType::Hello, std::move(buf), tx_ip_dst_ipv4(PacketType::Hello, false, std::nullopt),
                false);
}

}  // namespace quarnrtd::ospf
