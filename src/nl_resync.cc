#include "src/nl_resync.h"

#include <algorithm>
#include <set>
#include <unordered_map>
#include <utility>

#include "base/src/log.h"
#include "src/main_event.h"
#include "src/rib/nl_signal.h"
#include "src/system.h"

namespace quarnrtd {

static constexpr std::string_view LOG_TARGET = "quarnrtd::nl";

bool kernel_routes_may_be_gone(const nl::NlRecvLists& lists, const os_intf::OsIntfDb& db) {
  // The kernel flushes the routes of a link that goes administratively down
  // or away, and of an IPv4 address that is deleted, without telling
  // anyone. Any other change of a link (an MTU, an alias, a link that was
  // down already) leaves its routes alone. Several notifications of one
  // link in the batch are followed one after the other.
  std::unordered_map<packet::ospf::IntfId, os_intf::OsIntfState> state;
  for (const auto& [action, intf] : lists.intfs) {
    if (action == nl::NlModifyAction::Del) return true;
    auto [it, fresh] = state.try_emplace(intf.ni_index, os_intf::OsIntfState::Down);
    if (fresh) {
      if (const os_intf::OsIntf* stored = db.get(intf.ni_index)) it->second = stored->rw.state;
    }
    const os_intf::OsIntfState now = os_intf::OsIntf::state_from_flags(intf.ni_ifi_flags);
    if (it->second == os_intf::OsIntfState::Up && now == os_intf::OsIntfState::Down) return true;
    it->second = now;
  }
  for (const auto& [action, addr] : lists.addrs) {
    if (action == nl::NlModifyAction::Del && addr.nia_prefix.is_v4()) return true;
  }
  return false;
}

bool kernel_routes_may_be_back(const nl::NlRecvLists& lists) {
  for (const auto& [action, intf] : lists.intfs) {
    if (action == nl::NlModifyAction::Add &&
        os_intf::OsIntf::state_from_flags(intf.ni_ifi_flags) == os_intf::OsIntfState::Up) {
      return true;
    }
  }
  for (const auto& [action, addr] : lists.addrs) {
    if (action == nl::NlModifyAction::Add && addr.nia_prefix.is_v4()) return true;
  }
  return false;
}

void NlResyncOwed::retry_later(MonoInstant now) {
  retry = retry.count() == 0 ? NL_RESYNC_RETRY_FIRST : std::min(retry * 2, NL_RESYNC_RETRY_MAX);
  due = now + retry;
}

void NlResyncOwed::owe(MonoInstant now) {
  if (due) return;
  if (retry.count() == 0) retry = NL_RESYNC_RETRY_FIRST;
  due = now + retry;
}

void NlResyncOwed::settled() {
  due.reset();
  retry = std::chrono::milliseconds(0);
}

void nl_resync(const nl::NlRecvLists& dump, System& system, Epoll& epoll, rib::Ipv4Rib& ipv4_rib,
               ospf::OspfInst* ospf_inst) {
  auto& db = system.rw.os_intf_db;
  system.rw.nl_resync_owed.note_dump(dump);

  // Interfaces the kernel no longer has: deleted as if their deletion had
  // been heard. Collected first, since a deletion changes the table.
  nl::NlIntfList gone_intfs;
  if (dump.complete) {
    std::set<packet::ospf::IntfId> dumped_intfs;
    for (const auto& [action, intf] : dump.intfs) {
      if (action == nl::NlModifyAction::Add) dumped_intfs.insert(intf.ni_index);
    }
    for (const auto& [id, os_intf] : db.db) {
      if (dumped_intfs.count(id) == 0) {
        nl::NlIntf intf;
        intf.ni_name = os_intf->ro.name;
        intf.ni_index = id;
        gone_intfs.emplace_back(nl::NlModifyAction::Del, std::move(intf));
      }
    }
  }
  nl_signal_intfs(gone_intfs, system, epoll, ospf_inst);
  // The rest are added or updated; an unchanged link yields no event.
  nl_signal_intfs(dump.intfs, system, epoll, ospf_inst);

  // Addresses the dump no longer holds are deleted; adding a known address
  // again changes nothing.
  nl::NlIntfAddrList gone_addrs;
  if (dump.complete) {
    std::set<std::pair<packet::ospf::IntfId, base::IpNet>> dumped_addrs;
    for (const auto& [action, addr] : dump.addrs) {
      if (action == nl::NlModifyAction::Add) dumped_addrs.emplace(addr.nia_index, addr.nia_prefix);
    }
    for (const auto& [id, os_intf] : db.db) {
      for (const auto& prefix : os_intf->rw.ip_prefixes) {
        if (dumped_addrs.count({id, prefix}) == 0) {
          nl::NlIntfAddr addr;
          addr.nia_index = id;
          addr.nia_prefix = prefix;
          gone_addrs.emplace_back(nl::NlModifyAction::Del, std::move(addr));
        }
      }
    }
  }
  nl_signal_intfs_addrs(gone_addrs, system, ospf_inst);
  nl_signal_intfs_addrs(dump.addrs, system, ospf_inst);

  // What still waits to be fed is older than the dump: it goes first.
  rib::nl_intake_all(ipv4_rib);
  rib::nl_signal_rib(dump.routes, ipv4_rib);
  rib::nl_reconcile_rib(dump, ipv4_rib);

  if (dump.complete) {
    system.rw.nl_resync_owed.settled();
  } else {
    system.rw.nl_resync_owed.retry_later(mono_now());
    QWARN("Re-synchronisation with the kernel incomplete, retried in {}",
          duration_debug(system.rw.nl_resync_owed.retry));
  }
}

}  // namespace quarnrtd
