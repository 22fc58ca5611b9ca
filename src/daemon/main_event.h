// The one entry through which the core hands interface changes and OSPF
// packets to the OS-interface and OSPF code, and the drain of what the
// protocol instances queue for the core. There is no queue: a
// `MainEvent` is built and handled at once, and `main_event` has run to
// completion when it returns.
#pragma once

#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "base/src/debug.h"
#include "base/src/ip.h"
#include "bufrw/src/bufrw.h"
#include "packet/src/ospf.h"
#include "src/core/epoll.h"
#include "src/os/nl.h"
#include "src/os/os_intf.h"
#include "src/system/system.h"

namespace quarnrtd::ospf {
class OspfInst;
}

namespace quarnrtd {

// Every field but the packet buffer of Ospfv2PacketTx refers to an object
// the caller owns and that outlives the call. A null OSPF instance means
// OSPF does not run.
struct MainEvent {
  struct OsIntfAddOrUpdate {
    System& system;
    Epoll& epoll;
    const nl::NlIntf& nl_intf;
    ospf::OspfInst* ospf_inst;
  };
  struct OsIntfDel {
    System& system;
    Epoll& epoll;
    const nl::NlIntf& nl_intf;
    ospf::OspfInst* ospf_inst;
  };
  struct OsIntfIpPrefixAdd {
    System& system;
    packet::ospf::IntfId intf_id;
    base::IpNet prefix;
    ospf::OspfInst* ospf_inst;
  };
  struct OsIntfIpPrefixDel {
    System& system;
    packet::ospf::IntfId intf_id;
    base::IpNet prefix;
    ospf::OspfInst* ospf_inst;
  };
  // One datagram read from the interface's OSPF socket; the buffer holds
  // at least one byte.
  struct Ospfv2PacketRx {
    os_intf::OsIntf& os_intf;
    ospf::OspfInst& ospf_inst;
    bufrw::BufRw& buf;
  };
  // One queued packet to send; the event owns the buffer.
  struct Ospfv2PacketTx {
    os_intf::OsIntf& os_intf;
    base::Ipv4Addr src;
    base::Ipv4Addr dst;
    bufrw::BufRw buf;
  };

  std::variant<OsIntfAddOrUpdate, OsIntfDel, OsIntfIpPrefixAdd, OsIntfIpPrefixDel, Ospfv2PacketRx, Ospfv2PacketTx> v;

  MainEvent(OsIntfAddOrUpdate e) : v(std::in_place_type<OsIntfAddOrUpdate>, e) {}  // NOLINT: implicit on purpose
  MainEvent(OsIntfDel e) : v(std::in_place_type<OsIntfDel>, e) {}                  // NOLINT
  MainEvent(OsIntfIpPrefixAdd e) : v(std::in_place_type<OsIntfIpPrefixAdd>, e) {}  // NOLINT
  MainEvent(OsIntfIpPrefixDel e) : v(std::in_place_type<OsIntfIpPrefixDel>, e) {}  // NOLINT
  MainEvent(Ospfv2PacketRx e) : v(std::in_place_type<Ospfv2PacketRx>, e) {}        // NOLINT
  MainEvent(Ospfv2PacketTx e) : v(std::in_place_type<Ospfv2PacketTx>, std::move(e)) {}  // NOLINT

  // "OS Intf Add/Update eth1 [IntfId(3)]", "Rx Pak ...", ...
  std::string text() const;
};

// Handles the event; failures are logged or counted, never returned.
void main_event(MainEvent event);

// One main event per link record, in list order: OsIntfDel for a deletion,
// OsIntfAddOrUpdate otherwise.
void nl_signal_intfs(const nl::NlIntfList& nl_intfs, System& system, Epoll& epoll, ospf::OspfInst* ospf_inst);
// One main event per address record, in list order.
void nl_signal_intfs_addrs(const nl::NlIntfAddrList& nl_intfs_addrs, System& system, ospf::OspfInst* ospf_inst);

// Carries out the internal events the protocol instances queued in
// `system`, oldest first, until the queue is empty: packets to send go out
// as main events, multicast and epoll changes are made. Failures are
// logged; none stops the drain.
void handle_internal_events(System& system, Epoll& epoll);

}  // namespace quarnrtd

QUARNRTD_METHOD_FORMATTER(quarnrtd::MainEvent, text)
