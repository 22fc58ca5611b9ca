/*
 * Applies interface, address and OSPF packet events to the stored interface records, and drains
 * what the protocols queued. The netlink signal functions and the drain wrap their input in a
 * `MainEvent`; `main_event` picks one handler by the variant's type and runs it to its end. The
 * interface handlers find the record by index in `system.rw.os_intf_db`, let it work out what
 * changed, and pass the resulting events on to the local side (socket, epoll) and the protocol
 * side (OSPF). An interface has to be in the table before its addresses arrive, since an address
 * for an unknown index is dropped.
 */
#include "src/daemon/main_event.h"

#include <memory>
#include <type_traits>
#include <variant>

#include "base/src/debug.h"
#include "base/src/log.h"
#include "src/ospf/ospf_inst.h"

namespace quarnrtd {

static constexpr std::string_view LOG_TARGET = "quarnrtd";

std::string MainEvent::text() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, OsIntfAddOrUpdate>) {
          return fmt::format("OS Intf Add/Update {} [{}]", e.nl_intf.ni_name, e.nl_intf.ni_index);
        } else if constexpr (std::is_same_v<E, OsIntfDel>) {
          return fmt::format("OS Intf Del {} [{}]", e.nl_intf.ni_name, e.nl_intf.ni_index);
        } else if constexpr (std::is_same_v<E, OsIntfIpPrefixAdd>) {
          return fmt::format("OspfIntf Prefix Add {} [{}]", e.prefix, e.intf_id);
        } else if constexpr (std::is_same_v<E, OsIntfIpPrefixDel>) {
          return fmt::format("OspfIntf Prefix Del {} [{}]", e.prefix, e.intf_id);
        } else if constexpr (std::is_same_v<E, Ospfv2PacketRx>) {
          return fmt::format("Rx Pak {}", e.os_intf);
        } else {
          // Only `Ospfv2PacketTx` is left for this branch. A new alternative needs a branch of its
          // own here and in `main_event`, or it is treated as a packet to send.
          return fmt::format("Tx Pak {} {} -> {}", e.os_intf, e.src, e.dst);
        }
      },
      v);
}

namespace {

void os_intf_add_or_update(MainEvent::OsIntfAddOrUpdate& e) {
  auto fresh = os_intf::OsIntf::new_from_nl(e.nl_intf);
  if (!fresh) {
    // Nothing has been touched yet, so a link record that cannot be turned into an interface
    // leaves the table and OSPF as they were.
    QERROR("{} for {}", fresh.error().text, base::dbg(e.nl_intf));
    return;
  }
  auto& db = e.system.rw.os_intf_db;
  const auto intf_id = e.nl_intf.ni_index;
  os_intf::OsIntfEvents events;
  if (auto* stored = db.get(intf_id)) {
    // The stored record keeps its socket and counters; the fresh copy only
    // carries the new state and MTU and is dropped at the end.
    events = stored->gen_update_events(**fresh);
  } else {
    events = (*fresh)->gen_add_events();
    db.insert(intf_id, *fresh);
    // Reached only for an index that was not in the table; an update of a stored interface never
    // reports it as appeared.
    if (!e.system.rw.ospf_intfs_missing.empty()) e.system.note_intf_appeared(e.nl_intf.ni_name);
  }
  // Looked up again so that both branches end on the record the table holds, whether it was stored
  // before or inserted just now.
  if (auto* stored = db.get(intf_id)) {
    // Local first: the OSPF socket exists before OSPF sees Added.
    stored->handle_local_events(e.epoll, e.system.config.ospf_intf_area(stored->ro.name), events);
    stored->handle_proto_events(e.system.config, events, e.ospf_inst);
  }
}

void os_intf_del(MainEvent::OsIntfDel& e) {
  // Held here until both handlers have run, although already out of the
  // table.
  std::shared_ptr<os_intf::OsIntf> removed = e.system.rw.os_intf_db.remove(e.nl_intf.ni_index);
  // A second deletion of the same index ends here, before any event is generated.
  if (!removed) {
    QERROR("OsIntf Del, missing entry {}", e.nl_intf.ni_index);
    return;
  }
  auto events = removed->gen_del_events();
  // OSPF hears of the deletion while the socket still exists.
  removed->handle_proto_events(e.system.config, events, e.ospf_inst);
  // The reverse of the order used on adding, because this step may take away the socket that OSPF
  // could still need while it handles the deletion.
  removed->handle_local_events(e.epoll, e.system.config.ospf_intf_area(removed->ro.name), events);
}

// Serves both prefix events, which have the same fields. `add` is not checked against `E`, so the
// caller must pass the value that fits the type.
template <class E>
void os_intf_prefix(E& e, bool add) {
  auto* os_intf = e.system.rw.os_intf_db.get(e.intf_id);
  if (os_intf == nullptr) {
    if (add) {
      QDEBUG("Ignore OsIntfIpPrefixAdd event {} (No Osintf {})", base::dbg(e.prefix), e.intf_id);
    } else {
      QDEBUG("Ignore OsIntfIpPrefixDel event {} (No OsIntf {})", base::dbg(e.prefix), e.intf_id);
    }
    return;
  }
  // Other families stop here: fe80::1/64 on a known interface changes neither its prefixes nor
  // OSPF.
  if (!e.prefix.is_v4()) return;
  auto events = add ? os_intf->add_ip_prefix(e.prefix) : os_intf->del_ip_prefix(e.prefix);
  os_intf->handle_proto_events(e.system.config, events, e.ospf_inst);
}

void ospfv2_packet_rx(MainEvent::Ospfv2PacketRx& e) {
  QTRACE("Rx Intf Packet {} bytes on {}", e.buf.payload_len(), e.os_intf);
  IntfPakStat stat = e.os_intf.packet_rx_ipv4(e.ospf_inst, e.buf);
  auto& rx = e.os_intf.stats.rx_stats;
  rx.ok += stat.ok;
  // `e.buf` refers to the caller's buffer, so the reset acts on that object. With ok 1 and drop 0
  // the buffer is left as the receive path left it; with drop 1 it is reset here.
  if (stat.drop != 0) {
    rx.drop += stat.drop;
    e.buf.reset();
  }
}

}  // namespace

// Taken by value and visited as non-const, so that the packet buffer of a send event can be moved
// out of it.
void main_event(MainEvent event) {
  QDEBUG("Main event {}", event);
  std::visit(
      [](auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, MainEvent::OsIntfAddOrUpdate>) {
          os_intf_add_or_update(e);
        } else if constexpr (std::is_same_v<E, MainEvent::OsIntfDel>) {
          os_intf_del(e);
        } else if constexpr (std::is_same_v<E, MainEvent::OsIntfIpPrefixAdd>) {
          os_intf_prefix(e, true);
        } else if constexpr (std::is_same_v<E, MainEvent::OsIntfIpPrefixDel>) {
          os_intf_prefix(e, false);
        } else if constexpr (std::is_same_v<E, MainEvent::Ospfv2PacketRx>) {
          ospfv2_packet_rx(e);
        } else {
          // tx_ospfv2 counts the packet itself and releases the buffer.
          (void)e.os_intf.tx_ospfv2(e.src, e.dst, std::move(e.buf));
        }
      },
      event.v);
}

// List order decides the outcome. A Del followed by an Add of index 3 removes the record and
// builds a new one, as for an interface never seen; the reverse order leaves no interface 3.
void nl_signal_intfs(const nl::NlIntfList& nl_intfs, System& system, Epoll& epoll, ospf::OspfInst* ospf_inst) {
  for (const auto& [action, nl_intf] : nl_intfs) {
    if (action == nl::NlModifyAction::Del) {
      main_event(MainEvent::OsIntfDel{system, epoll, nl_intf, ospf_inst});
    } else {
      main_event(MainEvent::OsIntfAddOrUpdate{system, epoll, nl_intf, ospf_inst});
    }
  }
}

// Needs no epoll, since an address change is passed to the protocol side only. Links of the same
// batch must be signalled first, as `nl_resync_apply` does, or addresses on a new link are
// ignored.
void nl_signal_intfs_addrs(const nl::NlIntfAddrList& nl_intfs_addrs, System& system, ospf::OspfInst* ospf_inst) {
  for (const auto& [action, addr] : nl_intfs_addrs) {
    if (action == nl::NlModifyAction::Del) {
      main_event(MainEvent::OsIntfIpPrefixDel{system, addr.nia_index, addr.nia_prefix, ospf_inst});
    } else {
      main_event(MainEvent::OsIntfIpPrefixAdd{system, addr.nia_index, addr.nia_prefix, ospf_inst});
    }
  }
}

void handle_internal_events(System& system, Epoll& epoll) {
  if (!system.recv_from_proto) return;
  // Carrying out an event never queues another, so this ends with the
  // queue empty.
  while (auto ev = system.recv_from_proto->pop_front()) {
    // The event has already left the queue, and no branch puts it back after a failure.
    std::visit(
        [&](auto& e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, InternalEvent::Ospfv2TxPak>) {
            // Queued events name the interface by index and are resolved only now, as it may have
            // been deleted since the event was queued.
            if (auto* os_intf = system.rw.os_intf_db.get(e.intf_id)) {
              main_event(MainEvent(MainEvent::Ospfv2PacketTx{*os_intf, e.src, e.dst, std::move(e.buf)}));
            } else {
              // The buffer goes back to its pool with the event.
              QERROR("Tx pak on unknown interface {}", e.intf_id);
            }
          } else if constexpr (std::is_same_v<E, InternalEvent::JoinMulticastV4>) {
            if (auto* os_intf = system.rw.os_intf_db.get(e.intf_id)) {
              os_intf->join_multicast_v4(e.group);
            } else {
              // The interface went away after OSPF asked: nothing to join.
              QDEBUG("Join IPv4 Multicast on unknown interface {}", e.intf_id);
            }
          } else if constexpr (std::is_same_v<E, InternalEvent::LeaveMulticastV4>) {
            if (auto* os_intf = system.rw.os_intf_db.get(e.intf_id)) {
              os_intf->leave_multicast_v4(e.group);
            } else {
              // The interface went away, and its socket with every
              // membership: nothing left to leave.
              QDEBUG("Leave IPv4 Multicast on unknown interface {}", e.intf_id);
            }
          } else if constexpr (std::is_same_v<E, InternalEvent::RetryMulticastV4>) {
            // An interface that is gone has no memberships left to retry, so this is skipped
            // without a log line.
            if (auto* os_intf = system.rw.os_intf_db.get(e.intf_id)) os_intf->retry_multicast_v4();
          } else if constexpr (std::is_same_v<E, InternalEvent::EpollWatch>) {
            // Turning the watch off keeps the descriptor registered with an empty mask; epoll
            // still reports errors and hang-ups on it. The tag is passed again because a
            // modification replaces the user data along with the mask.
            if (auto r = epoll.fd_mod(e.fd, e.watch ? std::uint32_t{EPOLLIN} : std::uint32_t{0}, e.tag.to_u64()); !r) {
              QERROR("EPOLL, failed to change {} {} {} '{}'", epoll, e.fd, e.tag, nl::error_debug(r.error()));
            }
          } else {
            // Stops the build when a new internal event type has no branch here.
            static_assert(std::is_same_v<E, InternalEvent::EpollAdd>);
            // epoll hands this number back with each ready event, and the loop dispatches by the
            // tag it encodes.
            const std::uint64_t user_data = e.tag.to_u64();
            if (auto r = epoll.fd_add_raw(e.fd, user_data); r) {
              QDEBUG("EPOLL fd add with user data {} {} {} -> as u64 {:#x}", epoll, e.fd, e.tag, user_data);
            } else {
              QERROR("EPOLL, failed to add {} {} {} '{}'", epoll, e.fd, e.tag, nl::error_debug(r.error()));
            }
          }
        },
        ev->v);
  }
}

}  // namespace quarnrtd
