/*
 * Builds interface objects from netlink records, turns the differences between a stored and a
 * fresh object into event lists, and looks after each interface's raw OSPF socket, group
 * memberships and send counters. A record enters through `new_from_nl`, which derives type and
 * state from the link flags; `gen_update_events` can then compare such an object with a stored
 * one. `handle_local_events` reacts to Added and Deleted by filling or emptying `rw.ospf`, and the
 * multicast and send methods all hinge on that field. Group joins therefore have to follow the
 * opening of the socket, and closing it forgets who asked. `OsIntfDb` holds the shared handles and
 * lends out plain pointers.
 */
#include "src/os/os_intf.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

#include "base/src/fatal.h"
#include "base/src/log.h"
#include "src/core/epoll.h"
#include "src/os/nl.h"

namespace quarnrtd::os_intf {

static constexpr std::string_view LOG_TARGET = "quarnrtd::os_intf";

std::string_view to_string(OsIntfType t) {
  switch (t) {
    case OsIntfType::PointToPoint: return "PointToPoint";
    case OsIntfType::Broadcast: return "Broadcast";
    case OsIntfType::Loopback: return "Loopback";
  }
  // Reached only by a value outside the enumerators, which a cast can produce.
  return "PointToPoint";
}

std::string_view to_string(OsIntfState s) { return s == OsIntfState::Up ? "Up" : "Down"; }

void OsIntfEvent::debug_fmt(std::string& out) const {
  switch (kind) {
    case Kind::Added: out.append("Added"); return;
    case Kind::Deleted: out.append("Deleted"); return;
    case Kind::DownToUp: out.append("DownToUp"); return;
    case Kind::UpToDown: out.append("UpToDown"); return;
    case Kind::IpPrefixAdded: base::DebugTuple(out, "IpPrefixAdded").field(prefix).finish(); return;
    case Kind::IpPrefixDeleted: base::DebugTuple(out, "IpPrefixDeleted").field(prefix).finish(); return;
    case Kind::MtuChange: out.append("MtuChange"); return;
  }
}

void OspfInstance::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "OspfInstance").field("instance_id", instance_id).field("area_id", area_id).finish();
}

void OsIntfProtoOspf::debug_fmt(std::string& out) const {
  // The group records `all_spf` and `all_d` are left out, so a debug dump does not tell whether a
  // group is wanted or joined.
  base::DebugStruct(out, "OsIntfProtoOspf").field("sock_ospfv2", sock_ospfv2).field("instances", instances).finish();
}

void OsIntfRo::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "OsIntfRo").field("name", name).field("intf_id", intf_id).field("intf_type", intf_type).finish();
}

void OsIntfRw::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "OsIntfRw")
      .field("state", state)
      .field("mtu", mtu)
      .field("ip_prefixes", ip_prefixes)
      .field("ospf", ospf)
      .finish();
}

void OsIntfStats::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "OsIntfStats").field("tx_stats", tx_stats).field("rx_stats", rx_stats).finish();
}

void OsIntfBrief::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "OsIntfBrief")
      .field("name", name)
      .field("id", id)
      .field("ip_prefixes", ip_prefixes)
      .field("state", state)
      .finish();
}

// ---------------------------------------------------------------- OsIntf

base::Result<OsIntfType> OsIntf::type_from_flags(netlink::NetDevFlags flags) {
  // The order decides when several flags are set: a link flagged both broadcast and loopback
  // becomes Broadcast.
  if (flags.contains(netlink::iff_broadcast)) return OsIntfType::Broadcast;
  if (flags.contains(netlink::iff_pointopoint)) return OsIntfType::PointToPoint;
  if (flags.contains(netlink::iff_loopback)) return OsIntfType::Loopback;
  return base::Error::invalid_data(fmt::format("OsIntfType cannot be derived from {}", base::dbg(flags)));
}

OsIntfState OsIntf::state_from_flags(netlink::NetDevFlags flags) {
  // Both flags are needed: a port that is enabled but has no carrier has `iff_up` without
  // `iff_lower_up` and counts as Down.
  return flags.contains(netlink::iff_up | netlink::iff_lower_up) ? OsIntfState::Up : OsIntfState::Down;
}

base::Result<std::shared_ptr<OsIntf>> OsIntf::new_from_nl(const nl::NlIntf& nl_intf) {
  auto t = type_from_flags(nl_intf.ni_ifi_flags);
  if (!t) return std::move(t).error();
  return make(nl_intf, *t);
}

std::shared_ptr<OsIntf> OsIntf::make(const nl::NlIntf& nl_intf, OsIntfType intf_type) {
  // The constructor is private, so `std::make_shared` could not call it; a plain `new` inside this
  // member can.
  std::shared_ptr<OsIntf> i(new OsIntf());
  i->ro.name = nl_intf.ni_name;
  i->ro.intf_id = nl_intf.ni_index;
  i->ro.intf_type = intf_type;
  i->rw.state = state_from_flags(nl_intf.ni_ifi_flags);
  i->rw.mtu = nl_intf.ni_ifi_mtu;
  QDEBUG("New {}", *i);
  return i;
}

// The members are destroyed after this body, so the line can still print them; an OSPF socket
// still held is closed after it.
OsIntf::~OsIntf() { QTRACE("Dropping {}", *this); }

OsIntfEvents OsIntf::gen_add_events() const {
  OsIntfEvents events;
  auto ev = OsIntfEvent::added();
  QINFO("Add {} event {}", *this, ev);
  events.push_back(ev);
  // An interface first seen up needs its DownToUp here: its stored state is already Up, so a later
  // `gen_update_events` would find no change to report.
  if (rw.state == OsIntfState::Up) {
    ev = OsIntfEvent::down_to_up();
    QINFO("Add {} event {}", *this, ev);
    events.push_back(ev);
  }
  return events;
}

// Only differences give events, and each is stored as it is reported. Stored Down with MTU 1500
// against fresh Up with MTU 9000 returns DownToUp, then MtuChange; a second call with the same
// record returns an empty list. Prefixes are not compared; they change through `update_ip_prefix`.
OsIntfEvents OsIntf::gen_update_events(const OsIntf& fresh) {
  OsIntfEvents events;
  if (rw.state == OsIntfState::Down && fresh.rw.state == OsIntfState::Up) {
    // Stored before the log line, which prints this object and so shows the new state.
    rw.state = OsIntfState::Up;
    auto ev = OsIntfEvent::down_to_up();
    QINFO("Update {} event {}", *this, ev);
    events.push_back(ev);
  } else if (rw.state == OsIntfState::Up && fresh.rw.state == OsIntfState::Down) {
    rw.state = OsIntfState::Down;
    auto ev = OsIntfEvent::up_to_down();
    QWARN("Update {} event {}", *this, ev);
    events.push_back(ev);
  }
  if (rw.mtu != fresh.rw.mtu) {
    rw.mtu = fresh.rw.mtu;
    auto ev = OsIntfEvent::mtu_change();
    QWARN("Update {} event {}", *this, ev);
    events.push_back(ev);
  }
  return events;
}

// The state is not looked at: an interface deleted while up gives no UpToDown, so a handler of
// Deleted has to cover that case itself.
OsIntfEvents OsIntf::gen_del_events() const {
  auto ev = OsIntfEvent::deleted();
  QWARN("Del {} event {}", *this, ev);
  return {ev};
}

OsIntfEvents OsIntf::update_ip_prefix(const base::IpNet& prefix, bool add) {
  auto& prefixes = rw.ip_prefixes;
  auto it = std::find(prefixes.begin(), prefixes.end(), prefix);
  if (add) {
    if (it != prefixes.end()) return {};
    prefixes.push_back(prefix);
    auto ev = OsIntfEvent::ip_prefix_added(prefix);
    QDEBUG("Update {} event {}", *this, ev);
    return {ev};
  }
  if (it == prefixes.end()) {
    // Routine after lost notifications: a re-sync took the address out
    // already, or it came and went unseen. The list is not shown: an
    // interface may hold thousands of addresses.
    QDEBUG("Attempt to remove unknown prefix {} from {} prefixes of {}", base::dbg(prefix), prefixes.size(),
           base::q(ro.name));
    return {};
  }
  // `prefix` is read again after the erase, so a caller must not pass a reference to an element of
  // this same list.
  prefixes.erase(it);
  auto ev = OsIntfEvent::ip_prefix_deleted(prefix);
  QDEBUG("Update {} event {}", *this, ev);
  return {ev};
}

// Only Added and Deleted touch the socket. A link that goes down and up again keeps its socket,
// and with it the group counts.
void OsIntf::handle_local_events(Epoll& epoll, std::optional<AreaId> ospf_area, const OsIntfEvents& events) {
  if (!ospf_area) return;
  for (const auto& ev : events) {
    switch (ev.kind) {
      case OsIntfEvent::Kind::Added: ospf_intf_enable(epoll, *ospf_area, ro.name); break;
      case OsIntfEvent::Kind::Deleted: ospf_intf_disable(epoll); break;
      default: break;
    }
  }
}

void OsIntf::ospf_intf_enable(Epoll& epoll, AreaId area_id, std::string_view intf_name) {
  std::vector<OspfInstance> instances{OspfInstance{0, area_id}};
  auto sock = socket::new_sock_ospfv2(intf_name);
  if (!sock) {
    QERROR("Socket OSPFv2 {}: {}", intf_name, base::q(sock.error().text));
    // The same cause on every interface: said once, in words an operator
    // can act on.
    static bool privilege_told = false;
    // The line above is written for each interface that fails; only the hint below is limited to
    // once per process, as the static flag is shared by all interfaces.
    const int err = sock.error().os_errno;
    if ((err == EPERM || err == EACCES) && !privilege_told) {
      privilege_told = true;
      QERROR("OSPF needs the capability CAP_NET_RAW to open its raw sockets, which this process lacks (run quarnrtd "
             "as root): OSPF runs on no interface");
    }
    return;
  }
  // Epoll hands back nothing but this one 64-bit value, so the kind of socket and the interface
  // index are packed into it together.
  const EpollUserData tag{EpollUserDataType::IpRawOspf, ro.intf_id.value()};
  if (auto r = epoll.fd_add(sock->fd(), tag.to_u64()); !r) {
    base::fatal(fmt::format("EPOLL, failed to add OSPFv2 fd '{}'", nl::error_debug(r.error())));
  }
  QDEBUG("{} EPOLL fd add with user data {} {} -> as u64 {:x}", *this, epoll, tag, tag.to_u64());
  QDEBUG("{} Enabled OSPFv2 {}", *this, area_id);
  // The descriptor was registered while the socket was still a local, so the registration relies
  // on the move keeping the same descriptor. The new record starts with both groups at `want` 0
  // and not joined.
  rw.ospf = OsIntfProtoOspf{std::move(*sock), std::move(instances)};
}

void OsIntf::ospf_intf_disable(Epoll& epoll) {
  if (rw.ospf) {
    // Has to come before the reset below, which closes the socket: afterwards there would be no
    // valid descriptor to deregister.
    if (auto r = epoll.fd_del(rw.ospf->sock_ospfv2.fd()); !r) {
      base::fatal(fmt::format("EPOLL, failed to del OSPFv2 fd '{}'", nl::error_debug(r.error())));
    }
    QDEBUG("EPOLL fd del with user data {} {}", epoll, ro.intf_id);
  } else {
    QERROR("Disable OSPF on interface without OSPF enabled {}", base::dbg(*this));
  }
  QDEBUG("{} Disabled OSPFv2", *this);
  rw.ospf.reset();
}

namespace {

// Null means either that there is no socket or that the group is not one of the two tracked here;
// `join_multicast_v4` tests `rw.ospf` again to tell them apart. The pointer leads into the
// optional and dies with its reset.
OsIntfGroup* group_of(std::optional<OsIntfProtoOspf>& ospf, base::Ipv4Addr group) {
  if (!ospf) return nullptr;
  if (group == socket::ALL_SPF_ROUTERS) return &ospf->all_spf;
  if (group == socket::ALL_D_ROUTERS) return &ospf->all_d;
  return nullptr;
}

// A failure the kernel reports while a link goes down or an address or
// interface goes away: routine, the netlink notification of the change
// follows, and OSPF reacts to that.
bool link_gone_error(const base::Error& e) {
  // `os_errno` is consulted only for errors of the operating system kind.
  if (e.kind != base::ErrorKind::Os) return false;
  switch (e.os_errno) {
    case ENETUNREACH:
    case ENETDOWN:
    case EHOSTUNREACH:
    case ENODEV:
    case ENXIO:
    case EADDRNOTAVAIL: return true;
    default: return false;
  }
}

// A failed join or leave of `group`: debug for a link going away, else a
// warning held back while it repeats.
void group_fail_log(OsIntfGroup& g, std::string_view what, base::Ipv4Addr group, const OsIntf& intf,
                    const base::Error& e) {
  // Returns before the limiter is asked, so routine failures neither use up its allowance nor add
  // to the count of held back warnings.
  if (link_gone_error(e)) {
    QDEBUG("Failed to {} multicast group {} on {} '{}'", what, group, base::q(intf.ro.name), nl::error_debug(e));
    return;
  }
  std::uint64_t held = 0;
  if (!g.fail_log.allow(std::chrono::steady_clock::now(), held)) return;
  QWARN("Failed to {} multicast group {} on {} '{}'{}", what, group, base::q(intf.ro.name), nl::error_debug(e),
        base::log::suppressed_suffix(held));
}

// One try of the kernel for a group wanted and not joined.
void try_join(OsIntf& intf, OsIntfGroup& g, base::Ipv4Addr group, bool retry) {
  if (auto r = intf.rw.ospf->sock_ospfv2.join_multicast_v4(group, intf.ro.intf_id); !r) {
    group_fail_log(g, "join", group, intf, r.error());
    return;
  }
  g.joined = true;
  if (retry) {
    QINFO("Joined multicast group {} on {} on a retry", group, base::q(intf.ro.name));
  } else {
    QDEBUG("Joined multicast group {} on {}", group, base::q(intf.ro.name));
  }
}

}  // namespace

void OsIntf::join_multicast_v4(base::Ipv4Addr group) {
  OsIntfGroup* g = group_of(rw.ospf, group);
  if (g == nullptr) {
    if (rw.ospf) QERROR("Join of multicast group {} not kept on {}", group, *this);
    return;
  }
  // Counted before the kernel is asked, so a failed join is still remembered as wanted. With two
  // askers the first takes `want` to 1 and joins, the second takes it to 2 without a kernel call;
  // had the first try failed, the second asker would try again at once.
  ++g->want;
  if (!g->joined) try_join(*this, *g, group, false);
}

void OsIntf::leave_multicast_v4(base::Ipv4Addr group) {
  OsIntfGroup* g = group_of(rw.ospf, group);
  // The test for zero also protects the decrement below: `want` is unsigned, and 0 minus 1 would
  // wrap to 4294967295 and keep the group wanted.
  if (g == nullptr || g->want == 0) {
    QDEBUG("Leave of multicast group {} on {}, not joined", group, base::q(ro.name));
    return;
  }
  // With two askers the first leave goes from 2 to 1 and stops here; the second reaches 0 and goes
  // on to the kernel.
  if (--g->want > 0) return;
  if (!g->joined) {
    QDEBUG("Leave of multicast group {} on {}, the kernel never accepted it", group, base::q(ro.name));
    return;
  }
  // Not a member any more even when the kernel refuses: a membership it
  // kept makes a later join find the group joined already.
  g->joined = false;
  if (auto r = rw.ospf->sock_ospfv2.leave_multicast_v4(group, ro.intf_id); !r) {
    group_fail_log(*g, "leave", group, *this, r.error());
    return;
  }
  QDEBUG("Left multicast group {} on {}", group, base::q(ro.name));
}

void OsIntf::retry_multicast_v4() {
  if (!rw.ospf) return;
  // The pairs hold pointers to the stored records, so a successful try sets `joined` in `rw.ospf`
  // and not in a copy.
  for (auto [g, group] : {std::pair{&rw.ospf->all_spf, socket::ALL_SPF_ROUTERS},
                          std::pair{&rw.ospf->all_d, socket::ALL_D_ROUTERS}}) {
    if (g->want > 0 && !g->joined) try_join(*this, *g, group, true);
  }
}

bool OsIntf::multicast_v4_joined(base::Ipv4Addr group) const {
  // `group_of` takes a non-const optional, which this const method cannot give it, so the choice
  // of group is repeated here. A group tracked by `group_of` has to be added in both places.
  if (!rw.ospf) return false;
  if (group == socket::ALL_SPF_ROUTERS) return rw.ospf->all_spf.joined;
  if (group == socket::ALL_D_ROUTERS) return rw.ospf->all_d.joined;
  return false;
}

IntfPakStat OsIntf::tx_ospfv2(base::Ipv4Addr src, base::Ipv4Addr dst, bufrw::BufRw buf) {
  QTRACE("Tx IP Packet {}->{} {} bytes on {}", src, dst, buf.payload_len(), *this);
  IntfPakStat stat;
  if (!rw.ospf) {
    // Full debug form, unlike the short `{}` form of the other lines, because it includes the
    // missing `ospf` field.
    QERROR("Tx Intf failed, missing Ospf Intf information {}", base::dbg(*this));
    stat = IntfPakStat::dropped();
  } else if (auto n = rw.ospf->sock_ospfv2.send_to_v4(
                 buf.get_payload(), dst, src.is_unspecified() ? std::nullopt : std::optional(src), ro.intf_id);
             !n) {
    std::uint64_t held = 0;
    // Tested ahead of the limiter, so sends lost to a vanishing link do not consume the line that
    // a real failure would need.
    if (link_gone_error(n.error())) {
      // A send that races a link going down: counted, not worth more.
      QDEBUG("Tx Intf {} send_to failed '{}'", *this, nl::error_debug(n.error()));
    } else if (stats.tx_fail_log.allow(std::chrono::steady_clock::now(), held)) {
      QERROR("Tx Intf {} send_to failed '{}'{}", *this, nl::error_debug(n.error()), base::log::suppressed_suffix(held));
    }
    stat = IntfPakStat::dropped();
  } else {
    // `n` was declared in the condition above and stays in scope here, where it holds the number
    // of bytes sent.
    QTRACE("Tx Intf {} send_to tx {} bytes", *this, *n);
    stat = IntfPakStat::accepted();
  }
  // The one place where a send is counted. Each branch sets `stat` exactly once, so a missing
  // socket and a failed send both add one drop.
  stats.tx_stats += stat;
  return stat;
}

// Filled by position, so the values must follow the field order of `OsIntfBrief`. The prefixes are
// copied, and later changes to the interface do not show in the result.
OsIntfBrief OsIntf::brief() const { return OsIntfBrief{ro.name, ro.intf_id, rw.ip_prefixes, rw.state}; }

// This is the text that `{}` gives for an interface in the log lines, by way of the formatter
// registered in the header.
std::string OsIntf::to_string() const {
  return fmt::format("{}[{}] {} {} {} {}", base::q(ro.name), ro.intf_id, ro.intf_type, rw.mtu, rw.state,
                     base::dbg(rw.ip_prefixes));
}

void OsIntf::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "OsIntf").field("ro", ro).field("rw", rw).field("stats", stats).finish();
}

// ---------------------------------------------------------------- OsIntfDb

OsIntf* OsIntfDb::get(IntfId intf_id) const {
  // The pointer is only lent: it stays valid while the table or another shared handle keeps the
  // interface.
  auto it = db.find(intf_id);
  return it == db.end() ? nullptr : it->second.get();
}

// The handle must not be null: `remove` and `snapshot_with_filter` dereference stored entries
// without a test.
void OsIntfDb::insert(IntfId intf_id, std::shared_ptr<OsIntf> os_intf) { db[intf_id] = std::move(os_intf); }

std::shared_ptr<OsIntf> OsIntfDb::remove(IntfId intf_id) {
  auto it = db.find(intf_id);
  if (it == db.end()) return nullptr;
  // Moved out before the erase destroys the entry. The returned handle then keeps the interface,
  // with any open socket, alive for the handlers of its deletion.
  std::shared_ptr<OsIntf> i = std::move(it->second);
  db.erase(it);
  QDEBUG("Del {}", *i);
  return i;
}

// The map is unordered, so the order is arbitrary and may change after an insert; a caller that
// needs order by index has to sort, for instance with `order_by_id`. The pointers are lent, as in
// `get`.
std::vector<const OsIntf*> OsIntfDb::snapshot() const {
  std::vector<const OsIntf*> out;
  out.reserve(db.size());
  for (const auto& [id, i] : db) out.push_back(i.get());
  return out;
}

std::vector<const OsIntf*> OsIntfDb::snapshot_with_filter(const std::vector<std::string>& names) const {
  if (names.empty()) return snapshot();
  std::vector<const OsIntf*> out;
  for (const auto& [id, i] : db) {
    // A name that matches no interface is passed over silently, so the result can be empty
    // although `names` is not.
    if (std::find(names.begin(), names.end(), i->ro.name) != names.end()) out.push_back(i.get());
  }
  return out;
}

// Keeps the order of the input and copies the fields, so the result may outlive the interfaces.
// The pointers must not be null.
std::vector<OsIntfBrief> system_intfs_to_brief(const std::vector<const OsIntf*>& os_intfs) {
  std::vector<OsIntfBrief> out;
  out.reserve(os_intfs.size());
  for (const auto* i : os_intfs) out.push_back(i->brief());
  return out;
}

}  // namespace quarnrtd::os_intf
