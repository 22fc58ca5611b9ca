#include "src/daemon/nl_resync.h"

#include <algorithm>
#include <set>
#include <unordered_map>
#include <utility>

#include "base/src/log.h"
#include "src/daemon/main_event.h"
#include "src/rib/nl_signal.h"
#include "src/system/system.h"

namespace quarnrtd {

static constexpr std::string_view LOG_TARGET = "quarnrtd::nl";

namespace {

// The IPv4 addresses of every interface, as a batch's address records
// change them one after the other.
class LocalAddrs {
 public:
  explicit LocalAddrs(const os_intf::OsIntfDb& db) {
    for (const auto& [id, intf] : db.db) {
      for (const base::IpNet& p : intf->rw.ip_prefixes) {
        if (const base::Ipv4Net* v4 = p.v4()) of_[id].push_back(*v4);
      }
    }
  }
  std::vector<base::Ipv4Net>& of(packet::ospf::IntfId id) { return of_[id]; }
  // Some interface holds the address.
  bool local(const base::Ipv4Addr& a) const {
    for (const auto& [id, addrs] : of_) {
      for (const base::Ipv4Net& n : addrs) {
        if (n.addr() == a) return true;
      }
    }
    return false;
  }
  // The subnets of an interface's addresses.
  std::vector<base::Ipv4Net> subnets(packet::ospf::IntfId id) {
    std::vector<base::Ipv4Net> out;
    for (const base::Ipv4Net& n : of(id)) out.push_back(n.trunc());
    return out;
  }

 private:
  std::unordered_map<packet::ospf::IntfId, std::vector<base::Ipv4Net>> of_;
};

}  // namespace

std::vector<rib::KernelIntakeMark> kernel_flush_marks(const nl::NlRecvLists& lists, const os_intf::OsIntfDb& db) {
  // The kernel flushes the routes through a link that goes
  // administratively down or away, through one that loses its last IPv4
  // address, and those whose preferred source is an address no interface
  // holds any more, and tells nobody. A link that is down already has no
  // routes through it (the kernel refuses them), so every link record
  // without IFF_UP is a point where none is left; a carrier that goes
  // leaves the routes in place. Where an address went, the kernel may yet
  // tell of some of the routes with it as source (the RIB knows which:
  // src/rib/kernel_intake.h), so a mark there names the address.
  std::vector<rib::KernelIntakeMark> marks;
  LocalAddrs addrs(db);
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < lists.intfs.size() || j < lists.addrs.size()) {
    const bool link = j == lists.addrs.size() ||
                      (i < lists.intfs.size() && i < lists.intf_seq.size() && j < lists.addr_seq.size() &&
                       lists.intf_seq[i] < lists.addr_seq[j]);
    const std::size_t seq = link ? (i < lists.intf_seq.size() ? lists.intf_seq[i] : 0)
                                 : (j < lists.addr_seq.size() ? lists.addr_seq[j] : 0);
    const std::size_t routes_before = seq >= i + j ? seq - i - j : 0;
    if (link) {
      const auto& [action, intf] = lists.intfs[i++];
      if (action == nl::NlModifyAction::Del || !intf.ni_ifi_flags.contains(netlink::iff_up)) {
        marks.push_back({routes_before, rib::KernelFlushedVia{intf.ni_index, addrs.subnets(intf.ni_index)}});
      }
      continue;
    }
    const auto& [action, addr] = lists.addrs[j++];
    const base::Ipv4Net* v4 = addr.nia_prefix.v4();
    if (v4 == nullptr) continue;
    std::vector<base::Ipv4Net>& held = addrs.of(addr.nia_index);
    if (action == nl::NlModifyAction::Add) {
      if (std::find(held.begin(), held.end(), *v4) == held.end()) held.push_back(*v4);
      continue;
    }
    std::vector<base::Ipv4Net> subnets = addrs.subnets(addr.nia_index);
    std::erase(held, *v4);
    if (held.empty()) {
      marks.push_back({routes_before, rib::KernelFlushedVia{addr.nia_index, std::move(subnets), v4->addr()}});
    }
    if (!addrs.local(v4->addr())) marks.push_back({routes_before, rib::KernelFlushedSource{v4->addr()}});
  }
  return marks;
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

void nl_resync_lost(System& system, Epoll& epoll, rib::Ipv4Rib& ipv4_rib, ospf::OspfInst* ospf_inst) {
  if (system.rw.nl_resync_owed.lost(mono_now())) {
    nl_resync(system, epoll, ipv4_rib, ospf_inst);
    return;
  }
  QDEBUG("A re-synchronisation with the kernel is under way or has just ended; another is owed");
}

void nl_resync(System& system, Epoll& epoll, rib::Ipv4Rib& ipv4_rib, ospf::OspfInst* ospf_inst,
               std::unique_ptr<nl::NlRouteDumpRead> routes) {
  // Links and addresses are few: read whole at once. What the kernel tells
  // after them is read as usual and applied after them.
  nl::NlRecvLists dump = nl::nl_get_links();
  system.rw.nl_resync_owed.note_dump(dump);
  if (!dump.timed_out) {
    nl::NlRecvLists addrs = nl::nl_get_action_addrs();
    system.rw.nl_resync_owed.note_dump(addrs);
    dump.append(std::move(addrs));
  } else {
    dump.cut_short("the addresses were not read after the links lost their end");
  }
  nl_resync_apply(dump, system, epoll, ospf_inst);
  system.rw.nl_resync_owed.started(dump.complete);
  // The routes, a slice per pass, behind what the RIB still has to take
  // in.
  rib::nl_reread_begin(ipv4_rib, std::move(routes));
}

void nl_resync_progress(System& system, rib::Ipv4Rib& ipv4_rib) {
  NlResyncOwed& owed = system.rw.nl_resync_owed;
  const std::optional<bool> routes_whole = rib::nl_reread_take_end(ipv4_rib);
  if (!routes_whole || !owed.running) return;
  owed.finished(mono_now(), *routes_whole);
  if (owed.retry.count() != 0 && owed.due) {
    QWARN("Re-synchronisation with the kernel incomplete, retried in {}", duration_debug(owed.retry));
  } else if (owed.due) {
    QDEBUG("Re-synchronisation with the kernel done; another is owed, as notifications were lost meanwhile");
  }
}

void nl_resync_apply(const nl::NlRecvLists& dump, System& system, Epoll& epoll, ospf::OspfInst* ospf_inst) {
  auto& db = system.rw.os_intf_db;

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

  // IPv4 addresses the dump no longer holds are deleted; adding a known
  // address again changes nothing.
  nl::NlIntfAddrList gone_addrs;
  if (dump.complete) {
    std::set<std::pair<packet::ospf::IntfId, base::IpNet>> dumped_addrs;
    for (const auto& [action, addr] : dump.addrs) {
      if (action == nl::NlModifyAction::Add) dumped_addrs.emplace(addr.nia_index, addr.nia_prefix);
    }
    for (const auto& [id, os_intf] : db.db) {
      for (const auto& prefix : os_intf->rw.ip_prefixes) {
        if (prefix.is_v4() && dumped_addrs.count({id, prefix}) == 0) {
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
}

}  // namespace quarnrtd
