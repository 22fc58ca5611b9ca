/*
 * Renders the daemon's identity as text and as a snapshot, keeps the list of configured OSPF
 * interfaces that the host lacks, and carries out the work queued on the internal event queue.
 * `note_missing_ospf_intfs` fills `rw.ospf_intfs_missing` and `note_intf_appeared` takes names out
 * of it, so the first has to run before the second is of use. `handle_internal_events` looks
 * interface ids up in `rw.os_intf_db` at the moment an event is handled, because an interface can
 * vanish between queueing and handling.
 */
#include "src/system.h"

#include <type_traits>
#include <variant>

#include "base/src/debug.h"
#include "base/src/log.h"
#include "src/main_event.h"

namespace quarnrtd {

static constexpr std::string_view LOG_TARGET = "quarnrtd";

std::string_view to_string(CompileMode m) { return m == CompileMode::Release ? "Release" : "Debug"; }

void SystemOverview::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "SystemOverview")
      .field("software", software)
      .field("version", version)
      .field("pid", pid)
      .field("compile_mode", compile_mode)
      .field("log_level", log_level)
      .field("uptime", uptime)
      .finish();
}

SystemOverview System::overview() const {
  // The steady clock keeps the uptime from jumping when the wall clock is set.
  auto up = std::chrono::steady_clock::now() - started_at;
  return SystemOverview{SYSTEM_SOFTWARE, version, pid, compile_mode, log_level,
                        Uptime::from(std::chrono::duration_cast<std::chrono::nanoseconds>(up))};
}

std::string System::to_string() const {
  return fmt::format("System {}, PID {}, Compile Mode {} Log Level {}", base::dbg(version), pid, compile_mode,
                     base::q(log_level));
}

void System::note_missing_ospf_intfs() {
  std::vector<std::string> names;
  for (const os_intf::OsIntf* i : rw.os_intf_db.snapshot_with_filter({})) names.push_back(i->ro.name);
  // Rebuilt from nothing, so a second call does not leave names listed twice.
  rw.ospf_intfs_missing.clear();
  for (auto& [name, area] : config.ospf_intfs_unmatched(names)) {
    QWARN("OSPF interface {} of area {} is configured, but no interface of this host {}: OSPF starts there when "
          "one appears",
          base::q(name), area.addr().to_string(), name.starts_with('^') ? "matches it" : "has that name");
    // The move empties `name`, so it has to come after the warning that prints it.
    rw.ospf_intfs_missing.push_back(std::move(name));
  }
}

void System::note_intf_appeared(std::string_view os_intf_name) {
  auto& missing = rw.ospf_intfs_missing;
  // The scan goes on after a match: one interface can satisfy several entries, such as its exact
  // name and a '^' pattern.
  for (auto it = missing.begin(); it != missing.end();) {
    if (!config::intf_name_match(os_intf_name, *it)) {
      ++it;
      continue;
    }
    QINFO("OSPF interface {} configured has appeared: {}", base::q(*it), base::q(os_intf_name));
    // `erase` returns the element after the removed one, so the iterator is not advanced again
    // here.
    it = missing.erase(it);
  }
}

void System::handle_internal_events(Epoll& epoll) {
  if (!recv_from_proto) return;
  // Carrying out an event never queues another, so this ends with the
  // queue empty.
  while (auto ev = recv_from_proto->pop_front()) {
    // The branch is chosen at compile time from the event's type, and the event is visited by
    // non-const reference so that its buffer can be moved out.
    std::visit(
        [&](auto& e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, InternalEvent::Ospfv2TxPak>) {
            if (auto* os_intf = rw.os_intf_db.get(e.intf_id)) {
              main_event(MainEvent(MainEvent::Ospfv2PacketTx{*os_intf, e.src, e.dst, std::move(e.buf)}));
            } else {
              // The buffer goes back to its pool with the event.
              QERROR("Tx pak on unknown interface {}", e.intf_id);
            }
          } else if constexpr (std::is_same_v<E, InternalEvent::JoinMulticastV4>) {
            if (auto* os_intf = rw.os_intf_db.get(e.intf_id)) {
              os_intf->join_multicast_v4(e.group);
            } else {
              // The interface went away after OSPF asked: nothing to join.
              QDEBUG("Join IPv4 Multicast on unknown interface {}", e.intf_id);
            }
          } else if constexpr (std::is_same_v<E, InternalEvent::LeaveMulticastV4>) {
            if (auto* os_intf = rw.os_intf_db.get(e.intf_id)) {
              os_intf->leave_multicast_v4(e.group);
            } else {
              // The interface went away, and its socket with every
              // membership: nothing left to leave.
              QDEBUG("Leave IPv4 Multicast on unknown interface {}", e.intf_id);
            }
          } else if constexpr (std::is_same_v<E, InternalEvent::RetryMulticastV4>) {
            // An interface that is gone is passed over without a log line: there is no membership
            // left to retry.
            if (auto* os_intf = rw.os_intf_db.get(e.intf_id)) os_intf->retry_multicast_v4();
          } else if constexpr (std::is_same_v<E, InternalEvent::EpollWatch>) {
            // A mask of 0 keeps the fd registered but stops asking for input; epoll reports errors
            // and hang-ups whatever the mask says.
            if (auto r = epoll.fd_mod(e.fd, e.watch ? std::uint32_t{EPOLLIN} : std::uint32_t{0}, e.tag.to_u64()); !r) {
              QERROR("EPOLL, failed to change {} {} {} '{}'", epoll, e.fd, e.tag, nl::error_debug(r.error()));
            }
          } else {
            // The last branch takes whatever is left, so a new event type without a branch of its
            // own stops the build here instead of being handled as an addition.
            static_assert(std::is_same_v<E, InternalEvent::EpollAdd>);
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
