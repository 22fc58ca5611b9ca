// The daemon's table of the host's network interfaces, fed only by route
// netlink, and the events its changes produce.
//
// Each interface event goes first to the local handler, which opens or
// closes the interface's raw OSPF socket when the configuration names the
// interface, and then to the OSPF instance's hooks; a deletion goes the
// other way round, so OSPF sees it while the socket still exists.
//
// Multicast membership belongs to the OS interface, not to the OSPF
// interfaces (one per subnet) on it: each OSPF interface asks for a group
// while it wants it (224.0.0.5 while up, 224.0.0.6 while DR or Backup),
// the interface counts the askers and asks the kernel when the count
// leaves zero and gives the membership back when it returns to zero. A
// group counts as joined only once the kernel accepted it: a join that
// failed is tried again each time an OSPF interface's Hello timer asks
// (`retry_multicast_v4`), until it succeeds or nobody wants the group.
//
// The table knows nothing of the configuration: the caller looks up which
// interfaces get an OSPF socket, and in which area, and hands that over.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "base/src/debug.h"
#include "base/src/ip.h"
#include "base/src/log_limit.h"
#include "base/src/result.h"
#include "bufrw/src/bufrw.h"
#include "netlink/src/route.h"
#include "packet/src/ospf.h"
#include "src/os/intf_stats.h"
#include "src/os/sock_raw.h"

namespace quarnrtd {
class Epoll;
}
namespace quarnrtd::config {
struct Config;
}
namespace quarnrtd::nl {
struct NlIntf;
}
namespace quarnrtd::ospf {
class OspfInst;
}

namespace quarnrtd::os_intf {

using packet::ospf::AreaId;
using packet::ospf::IntfId;
using packet::ospf::Mtu;

// The largest datagram an IPv4 socket can deliver. A larger interface MTU
// (loopback reports 65536) is capped to it for receive buffers and for the
// MTU OSPF announces.
inline constexpr std::uint32_t MTU_MAX = 65535;
inline constexpr std::uint16_t mtu_capped(Mtu mtu) {
  return static_cast<std::uint16_t>(mtu.value() > MTU_MAX ? MTU_MAX : mtu.value());
}

enum class OsIntfType : std::uint8_t { PointToPoint = 0, Broadcast = 1, Loopback = 2 };
std::string_view to_string(OsIntfType t);
inline void debug_fmt(std::string& out, OsIntfType t) { out.append(to_string(t)); }

// Up when the link is both administratively up and has its carrier.
enum class OsIntfState : std::uint8_t { Down = 0, Up = 1 };
std::string_view to_string(OsIntfState s);
inline void debug_fmt(std::string& out, OsIntfState s) { out.append(to_string(s)); }

struct OsIntfEvent {
  enum class Kind : std::uint8_t { Added, Deleted, DownToUp, UpToDown, IpPrefixAdded, IpPrefixDeleted, MtuChange };
  Kind kind = Kind::Added;
  // The prefix of IpPrefixAdded / IpPrefixDeleted.
  base::IpNet prefix;

  static OsIntfEvent added() { return {Kind::Added, {}}; }
  static OsIntfEvent deleted() { return {Kind::Deleted, {}}; }
  static OsIntfEvent down_to_up() { return {Kind::DownToUp, {}}; }
  static OsIntfEvent up_to_down() { return {Kind::UpToDown, {}}; }
  static OsIntfEvent ip_prefix_added(base::IpNet p) { return {Kind::IpPrefixAdded, p}; }
  static OsIntfEvent ip_prefix_deleted(base::IpNet p) { return {Kind::IpPrefixDeleted, p}; }
  static OsIntfEvent mtu_change() { return {Kind::MtuChange, {}}; }

  // Added, IpPrefixAdded(10.0.0.1/24), ...
  void debug_fmt(std::string& out) const;
  bool operator==(const OsIntfEvent&) const = default;
};
using OsIntfEvents = std::vector<OsIntfEvent>;

// The OSPF instance an interface belongs to; the list holds exactly one.
struct OspfInstance {
  std::uint8_t instance_id = 0;
  AreaId area_id;

  void debug_fmt(std::string& out) const;
  bool operator==(const OspfInstance&) const = default;
};

// One multicast group of the OSPF socket.
struct OsIntfGroup {
  // How many OSPF interfaces on this interface want the group.
  std::uint32_t want = 0;
  // The kernel accepted the socket's membership. Wanted but not joined:
  // the join failed and waits for its next try.
  bool joined = false;
  // The warnings of failed joins and leaves: the first one shows, repeats
  // (a retry each hello interval, a DR role that comes and goes) are held
  // back and counted.
  base::log::LogLimiter fail_log{std::chrono::seconds(60)};
};

// Present exactly while the interface has its OSPF socket; dropping it
// closes the socket and ends every group membership.
struct OsIntfProtoOspf {
  socket::RawSocket sock_ospfv2;
  std::vector<OspfInstance> instances;
  // AllSPFRouters and AllDRouters.
  OsIntfGroup all_spf{};
  OsIntfGroup all_d{};

  void debug_fmt(std::string& out) const;
};

struct OsIntfRo {
  std::string name;
  IntfId intf_id;
  OsIntfType intf_type = OsIntfType::Broadcast;

  void debug_fmt(std::string& out) const;
};

struct OsIntfRw {
  OsIntfState state = OsIntfState::Down;
  // As the kernel reports it.
  Mtu mtu;
  // In the order added; no duplicates.
  std::vector<base::IpNet> ip_prefixes;
  std::optional<OsIntfProtoOspf> ospf;

  void debug_fmt(std::string& out) const;
};

// The kinds of received datagram refused before OSPF reads them, each
// with its own log limit: anyone on the link can send them at any rate.
enum class RxFailKind : std::uint8_t {
  Down = 0,     // read from the socket of an interface that is down
  IpHdr = 1,    // an IPv4 header that cannot be read (options included)
  IpLen = 2,    // a total length that does not match what was read
  IpProto = 3,  // not OSPF
  NoOspf = 4,   // OSPF not enabled on the interface
  Socket = 5,   // the socket read failed or gave a datagram cut short
  Empty = 6,    // an empty datagram
};
inline constexpr std::size_t RX_FAIL_KIND_COUNT = 7;

struct OsIntfStats {
  IntfPakStat tx_stats;
  // Received datagrams; those refused count as dropped.
  IntfPakStat rx_stats;
  // Failed sends that are not a link or address going away: a burst of
  // them (one flood) costs one line a second.
  base::log::LogLimiter tx_fail_log;
  // The lines of refused received datagrams, a line a second per kind.
  std::array<base::log::LogLimiter, RX_FAIL_KIND_COUNT> rx_fail_log;

  // True when a line of `kind` may be written now; `suppressed` then holds
  // how many were held back since the last one.
  bool rx_fail_allow(RxFailKind kind, std::uint64_t& suppressed) {
    return rx_fail_log[static_cast<std::size_t>(kind)].allow(std::chrono::steady_clock::now(), suppressed);
  }

  void debug_fmt(std::string& out) const;
};

// View record: copies of an interface's fields. Orders field by field.
struct OsIntfBrief {
  std::string name;
  IntfId id;
  std::vector<base::IpNet> ip_prefixes;
  OsIntfState state = OsIntfState::Down;

  void debug_fmt(std::string& out) const;
  auto operator<=>(const OsIntfBrief&) const = default;
  bool operator==(const OsIntfBrief&) const = default;
};

// One OS interface. Always held through a shared handle, so that a removed
// interface lives on until every handler of its deletion has run.
class OsIntf {
 public:
  OsIntfRo ro;
  OsIntfRw rw;
  OsIntfStats stats;

  // The type from the link flags, first match wins: broadcast, then
  // point-to-point, then loopback; otherwise an invalid-data error
  // "OsIntfType cannot be derived from {flags}".
  static base::Result<OsIntfType> type_from_flags(netlink::NetDevFlags flags);
  static OsIntfState state_from_flags(netlink::NetDevFlags flags);

  // A new interface from a link record, or the type-derivation error.
  static base::Result<std::shared_ptr<OsIntf>> new_from_nl(const nl::NlIntf& nl_intf);
  // Name, index, state and MTU from the record; no prefixes, no OSPF part,
  // zero counters. DEBUG "New {}".
  static std::shared_ptr<OsIntf> make(const nl::NlIntf& nl_intf, OsIntfType intf_type);

  OsIntf(const OsIntf&) = delete;
  OsIntf& operator=(const OsIntf&) = delete;
  ~OsIntf();  // TRACE "Dropping {}"

  // Added, then DownToUp when the interface is up.
  OsIntfEvents gen_add_events() const;
  // Copies the fresh state and MTU into this (stored) interface and
  // returns the events of the change: the state change first, then
  // MtuChange. Name and type never change.
  OsIntfEvents gen_update_events(const OsIntf& fresh);
  // Deleted.
  OsIntfEvents gen_del_events() const;
  OsIntfEvents update_ip_prefix(const base::IpNet& prefix, bool add);
  OsIntfEvents add_ip_prefix(const base::IpNet& prefix) { return update_ip_prefix(prefix, true); }
  OsIntfEvents del_ip_prefix(const base::IpNet& prefix) { return update_ip_prefix(prefix, false); }

  // For an interface the configuration names: Added opens the OSPF socket,
  // Deleted closes it; nothing else happens here. `ospf_area` is the area
  // of the configured OSPF interface this interface matches, nothing when
  // none does; the caller looks it up.
  void handle_local_events(Epoll& epoll, std::optional<AreaId> ospf_area, const OsIntfEvents& events);
  // Hands the events to the OSPF hooks, when the interface has its OSPF
  // socket, an OSPF instance runs and the configuration names the
  // interface. Defined with the OSPF code (src/ospf/os_intf_hooks.cc).
  void handle_proto_events(const config::Config& config, const OsIntfEvents& events,
                           ospf::OspfInst* ospf_inst) const;

  // Opens, registers and records the OSPF socket. A socket that cannot be
  // opened leaves the interface without OSPF; a failed epoll registration
  // ends the process.
  void ospf_intf_enable(Epoll& epoll, AreaId area_id, std::string_view intf_name);
  // Deregisters and closes it; a failed deregistration ends the process.
  void ospf_intf_disable(Epoll& epoll);
  bool ospf_intf_enabled() const { return rw.ospf.has_value(); }

  // One OSPF interface more (join) or less (leave) wants `group` on this
  // interface. A join asks the kernel while the group is not joined yet;
  // the last leave gives a joined group back (one whose join never
  // succeeded has nothing to give back). Nothing without an OSPF socket; a
  // leave with nobody counted (one asked for before the socket was opened
  // again) is ignored. A failed join or leave is a warning (held back when
  // it repeats; a link or address going away only a debug line): the
  // group stays wanted and not joined.
  void join_multicast_v4(base::Ipv4Addr group);
  void leave_multicast_v4(base::Ipv4Addr group);
  // Asks the kernel again for every group wanted but not joined; nothing
  // when there is none. An OSPF interface's Hello timer asks for it each
  // hello interval.
  void retry_multicast_v4();
  // Whether the kernel accepted the OSPF socket's membership of `group`.
  bool multicast_v4_joined(base::Ipv4Addr group) const;

  // Checks one received IPv4 datagram (the buffer's payload) and hands its
  // OSPF payload to the instance. {1, 0} accepted, {0, 1} dropped; the
  // caller counts it. A refused datagram is logged a line a second per
  // kind (`RxFailKind`). Defined with the OSPF code, as the hooks are.
  IntfPakStat packet_rx_ipv4(ospf::OspfInst& ospf_inst, bufrw::BufRw& buf);
  // Sends the buffer's payload to `dst` out of this interface with source
  // `src` (0.0.0.0: the kernel picks it) and counts the result in
  // `tx_stats`. The buffer goes back to its pool.
  IntfPakStat tx_ospfv2(base::Ipv4Addr src, base::Ipv4Addr dst, bufrw::BufRw buf);

  // Length of the buffer a datagram of this interface is received into:
  // the largest IPv4 datagram, since a reassembled LS Update may be longer
  // than the MTU.
  std::uint16_t rx_buf_len() const { return static_cast<std::uint16_t>(MTU_MAX); }

  OsIntfBrief brief() const;

  // "eth1"[IntfId(3)] Broadcast Mtu(1500) Up [10.0.0.1/24]
  std::string to_string() const;
  void debug_fmt(std::string& out) const;

  // Records order by interface index alone.
  static bool order_by_id(const OsIntf* a, const OsIntf* b) { return a->ro.intf_id < b->ro.intf_id; }

 private:
  OsIntf() = default;
};

// The interface table, keyed by interface index.
class OsIntfDb {
 public:
  static OsIntfDb make() { return OsIntfDb(); }

  // The interface, or null.
  OsIntf* get(IntfId intf_id) const;
  // Stores it, replacing (and dropping) any record under that index.
  void insert(IntfId intf_id, std::shared_ptr<OsIntf> os_intf);
  // Takes the interface out (DEBUG "Del {}"); null when absent.
  std::shared_ptr<OsIntf> remove(IntfId intf_id);
  // Every interface, in table order.
  std::vector<const OsIntf*> snapshot() const;
  // The interfaces whose name equals one of `names` byte for byte; every
  // interface when `names` is empty.
  std::vector<const OsIntf*> snapshot_with_filter(const std::vector<std::string>& names) const;

  std::size_t len() const { return db.size(); }
  bool is_empty() const { return db.empty(); }

  std::unordered_map<IntfId, std::shared_ptr<OsIntf>> db;
};

std::vector<OsIntfBrief> system_intfs_to_brief(const std::vector<const OsIntf*>& os_intfs);

template <class J>
void to_json(J& j, OsIntfType t) {
  j = std::string(to_string(t));
}
template <class J>
void to_json(J& j, OsIntfState s) {
  j = std::string(to_string(s));
}
namespace detail {
template <class J>
J prefixes_json(const std::vector<base::IpNet>& prefixes) {
  J arr = J::array();
  for (const auto& p : prefixes) arr.push_back(p.to_string());
  return arr;
}
}  // namespace detail
// The interface at one level; the OSPF socket part is not shown.
template <class J>
void to_json(J& j, const OsIntf& i) {
  j = J::object();
  j["name"] = i.ro.name;
  j["intf_id"] = i.ro.intf_id;
  j["intf_type"] = i.ro.intf_type;
  j["state"] = i.rw.state;
  j["mtu"] = i.rw.mtu;
  j["ip_prefixes"] = detail::prefixes_json<J>(i.rw.ip_prefixes);
  j["tx_stats"] = i.stats.tx_stats;
  j["rx_stats"] = i.stats.rx_stats;
}
template <class J>
void to_json(J& j, const OsIntfBrief& b) {
  j = J::object();
  j["name"] = b.name;
  j["id"] = b.id;
  j["ip_prefixes"] = detail::prefixes_json<J>(b.ip_prefixes);
  j["state"] = b.state;
}

}  // namespace quarnrtd::os_intf

QUARNRTD_DEBUG_FORMATTER(quarnrtd::os_intf::OsIntfType)
QUARNRTD_DEBUG_FORMATTER(quarnrtd::os_intf::OsIntfState)
QUARNRTD_DEBUG_FORMATTER(quarnrtd::os_intf::OsIntfEvent)

QUARNRTD_METHOD_FORMATTER(quarnrtd::os_intf::OsIntf, to_string)
