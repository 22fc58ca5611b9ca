// Route-netlink message bodies (ifinfomsg, ifaddrmsg, rtmsg, rtnexthop),
// the routing table id attribute value, and the enumerations and flag sets
// of those bodies with their kernel values and text forms.
//
// An enumeration that keeps unnamed kernel values (NlAf, NlTable, NlScope)
// holds the kernel value itself; its text form is the variant name, or
// Other(value).
//
// The flag constants are spelled in lower case (iff_up for IFF_UP): the
// kernel headers define several of the upper-case names as macros.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "netlink/src/netlink.h"

namespace netlink {

// ------------------------------------------------------------ enumerations

class NlAf {
 public:
  enum class Kind : std::uint8_t { Unspec, Ipv4, Ipv6, Other };
  constexpr NlAf() = default;
  static constexpr NlAf from_kernel(std::uint8_t v) { return NlAf(v); }
  static constexpr NlAf unspec() { return NlAf(0); }
  static constexpr NlAf ipv4() { return NlAf(2); }
  static constexpr NlAf ipv6() { return NlAf(10); }
  constexpr std::uint8_t to_kernel() const { return v_; }
  constexpr Kind kind() const {
    return v_ == 0 ? Kind::Unspec : v_ == 2 ? Kind::Ipv4 : v_ == 10 ? Kind::Ipv6 : Kind::Other;
  }
  void debug_fmt(std::string& out) const;
  constexpr bool operator==(const NlAf&) const = default;

 private:
  constexpr explicit NlAf(std::uint8_t v) : v_(v) {}
  std::uint8_t v_ = 0;
};

// A routing table id: 8 bits in an rtmsg, 32 bits in a table attribute.
class NlTable {
 public:
  enum class Kind : std::uint8_t { Unspec, Compat, Default, Main, Local, Other };
  constexpr NlTable() = default;
  static constexpr NlTable from_kernel(std::uint32_t v) { return NlTable(v); }
  static constexpr NlTable unspec() { return NlTable(0); }
  static constexpr NlTable compat() { return NlTable(252); }
  static constexpr NlTable default_table() { return NlTable(253); }
  static constexpr NlTable main() { return NlTable(254); }
  static constexpr NlTable local() { return NlTable(255); }
  constexpr std::uint32_t to_kernel() const { return v_; }
  // The rtmsg byte: a table id above 255 cannot be carried there and goes
  // out as Compat (252), the kernel's own convention, with the full id in
  // the table attribute.
  constexpr std::uint8_t to_kernel_u8() const { return v_ > 255 ? 252 : static_cast<std::uint8_t>(v_); }
  constexpr Kind kind() const {
    switch (v_) {
      case 0: return Kind::Unspec;
      case 252: return Kind::Compat;
      case 253: return Kind::Default;
      case 254: return Kind::Main;
      case 255: return Kind::Local;
      default: return Kind::Other;
    }
  }
  // A table attribute value: 4 bytes, host order.
  static Result<NlTable> read_u32(BufRw& buf);
  // Prepends the 4-byte value; returns 4.
  Result<std::uint32_t> write_u32(BufRw& buf) const;
  void debug_fmt(std::string& out) const;
  constexpr bool operator==(const NlTable&) const = default;

 private:
  constexpr explicit NlTable(std::uint32_t v) : v_(v) {}
  std::uint32_t v_ = 0;
};

class NlScope {
 public:
  enum class Kind : std::uint8_t { Universe, Site, Link, Host, Nowhere, Other };
  constexpr NlScope() = default;
  static constexpr NlScope from_kernel(std::uint8_t v) { return NlScope(v); }
  static constexpr NlScope universe() { return NlScope(0); }
  static constexpr NlScope site() { return NlScope(200); }
  static constexpr NlScope link() { return NlScope(253); }
  static constexpr NlScope host() { return NlScope(254); }
  static constexpr NlScope nowhere() { return NlScope(255); }
  constexpr std::uint8_t to_kernel() const { return v_; }
  constexpr Kind kind() const {
    switch (v_) {
      case 0: return Kind::Universe;
      case 200: return Kind::Site;
      case 253: return Kind::Link;
      case 254: return Kind::Host;
      case 255: return Kind::Nowhere;
      default: return Kind::Other;
    }
  }
  void debug_fmt(std::string& out) const;
  constexpr bool operator==(const NlScope&) const = default;

 private:
  constexpr explicit NlScope(std::uint8_t v) : v_(v) {}
  std::uint8_t v_ = 0;
};

// The origin of a route: the kernel's protocol number, kept as it is. The
// named ones are those the kernel and the common routing suites use; any
// other number (FRR writes 186 to 196, for instance) is just another
// daemon's route and shows as Other(n).
class NlProtocol {
 public:
  constexpr NlProtocol() = default;
  static constexpr NlProtocol from_kernel(std::uint8_t v) { return NlProtocol(v); }
  constexpr std::uint8_t to_kernel() const { return v_; }
  // The name of a known number, empty for any other.
  std::string_view name() const;
  void debug_fmt(std::string& out) const;
  constexpr bool operator==(const NlProtocol&) const = default;

  static const NlProtocol Unspec, Redirect, Kernel, Boot, Static, GateD, Ra, Zebra, Bird, DnRouteD, Xorp, Ntk, Dhcp,
      MRouteD, Babel, Quarn;

 private:
  constexpr explicit NlProtocol(std::uint8_t v) : v_(v) {}
  std::uint8_t v_ = 0;
};

inline constexpr NlProtocol NlProtocol::Unspec = NlProtocol::from_kernel(0);
inline constexpr NlProtocol NlProtocol::Redirect = NlProtocol::from_kernel(1);
inline constexpr NlProtocol NlProtocol::Kernel = NlProtocol::from_kernel(2);
inline constexpr NlProtocol NlProtocol::Boot = NlProtocol::from_kernel(3);
inline constexpr NlProtocol NlProtocol::Static = NlProtocol::from_kernel(4);
inline constexpr NlProtocol NlProtocol::GateD = NlProtocol::from_kernel(8);
inline constexpr NlProtocol NlProtocol::Ra = NlProtocol::from_kernel(9);
inline constexpr NlProtocol NlProtocol::Zebra = NlProtocol::from_kernel(11);
inline constexpr NlProtocol NlProtocol::Bird = NlProtocol::from_kernel(12);
inline constexpr NlProtocol NlProtocol::DnRouteD = NlProtocol::from_kernel(13);
inline constexpr NlProtocol NlProtocol::Xorp = NlProtocol::from_kernel(14);
inline constexpr NlProtocol NlProtocol::Ntk = NlProtocol::from_kernel(15);
inline constexpr NlProtocol NlProtocol::Dhcp = NlProtocol::from_kernel(16);
inline constexpr NlProtocol NlProtocol::MRouteD = NlProtocol::from_kernel(17);
inline constexpr NlProtocol NlProtocol::Babel = NlProtocol::from_kernel(42);
inline constexpr NlProtocol NlProtocol::Quarn = NlProtocol::from_kernel(73);

// ------------------------------------------------------------ flag sets

struct NetDevFlagsTag {
  static constexpr std::uint32_t mask = 0x1FFFF;
  static constexpr std::array<FlagName, 17> names{{
      {0x1, "IFF_UP"},          {0x2, "IFF_BROADCAST"}, {0x4, "IFF_DEBUG"},       {0x8, "IFF_LOOPBACK"},
      {0x10, "IFF_POINTOPOINT"}, {0x20, "IFF_NOTRAILERS"}, {0x40, "IFF_RUNNING"},  {0x80, "IFF_NOARP"},
      {0x100, "IFF_PROMISC"},   {0x200, "IFF_ALLMULTI"}, {0x400, "IFF_MASTER"},    {0x800, "IFF_SLAVE"},
      {0x1000, "IFF_MULTICAST"}, {0x2000, "IFF_PORTSEL"}, {0x4000, "IFF_AUTOMEDIA"}, {0x8000, "IFF_DYNAMIC"},
      {0x10000, "IFF_LOWER_UP"},
  }};
};
using NetDevFlags = NlFlags<NetDevFlagsTag, std::uint32_t>;
inline constexpr NetDevFlags iff_up{0x1};
inline constexpr NetDevFlags iff_broadcast{0x2};
inline constexpr NetDevFlags iff_debug{0x4};
inline constexpr NetDevFlags iff_loopback{0x8};
inline constexpr NetDevFlags iff_pointopoint{0x10};
inline constexpr NetDevFlags iff_notrailers{0x20};
inline constexpr NetDevFlags iff_running{0x40};
inline constexpr NetDevFlags iff_noarp{0x80};
inline constexpr NetDevFlags iff_promisc{0x100};
inline constexpr NetDevFlags iff_allmulti{0x200};
inline constexpr NetDevFlags iff_master{0x400};
inline constexpr NetDevFlags iff_slave{0x800};
inline constexpr NetDevFlags iff_multicast{0x1000};
inline constexpr NetDevFlags iff_portsel{0x2000};
inline constexpr NetDevFlags iff_automedia{0x4000};
inline constexpr NetDevFlags iff_dynamic{0x8000};
inline constexpr NetDevFlags iff_lower_up{0x10000};

struct IfaFlagsTag {
  static constexpr std::uint32_t mask = 0xFF;
  // IFA_F_TEMPORARY is the same bit as IFA_F_SECONDARY; the kernel's
  // IFA_F_MANAGETEMPADDR (0x100) does not fit the 8-bit field.
  static constexpr std::array<FlagName, 10> names{{
      {0x01, "IFA_F_SECONDARY"},
      {0x01, "IFA_F_TEMPORARY"},
      {0x02, "IFA_F_NODAD"},
      {0x04, "IFA_F_OPTIMISTIC"},
      {0x08, "IFA_F_DADFAILED"},
      {0x10, "IFA_F_HOMEADDRESS"},
      {0x20, "IFA_F_DEPRECATED"},
      {0x40, "IFA_F_TENTATIVE"},
      {0x80, "IFA_F_PERMANENT"},
      {0x00, "IFA_F_MANAGETEMPADDR"},
  }};
};
using IfaFlags = NlFlags<IfaFlagsTag, std::uint8_t>;
inline constexpr IfaFlags ifa_f_secondary{0x01};
inline constexpr IfaFlags ifa_f_temporary{0x01};
inline constexpr IfaFlags ifa_f_nodad{0x02};
inline constexpr IfaFlags ifa_f_optimistic{0x04};
inline constexpr IfaFlags ifa_f_dadfailed{0x08};
inline constexpr IfaFlags ifa_f_homeaddress{0x10};
inline constexpr IfaFlags ifa_f_deprecated{0x20};
inline constexpr IfaFlags ifa_f_tentative{0x40};
inline constexpr IfaFlags ifa_f_permanent{0x80};
inline constexpr IfaFlags ifa_f_managetempaddr{0x00};

struct RouteFlagsTag {
  static constexpr std::uint32_t mask = 0x3F00;
  static constexpr std::array<FlagName, 7> names{{
      {0x0, "EMPTY"},
      {0x100, "RTM_F_NOTIFY"},
      {0x200, "RTM_F_CLONED"},
      {0x400, "RTM_F_EQUALIZE"},
      {0x800, "RTM_F_PREFIX"},
      {0x1000, "RTM_F_LOOKUP_TABLE"},
      {0x2000, "RTM_F_FIB_MATCH"},
  }};
};
using RouteFlags = NlFlags<RouteFlagsTag, std::uint32_t>;
inline constexpr RouteFlags route_flags_empty{0x0};
inline constexpr RouteFlags rtm_f_notify{0x100};
inline constexpr RouteFlags rtm_f_cloned{0x200};
inline constexpr RouteFlags rtm_f_equalize{0x400};
inline constexpr RouteFlags rtm_f_prefix{0x800};
inline constexpr RouteFlags rtm_f_lookup_table{0x1000};
inline constexpr RouteFlags rtm_f_fib_match{0x2000};

// rtnexthop flags: an 8-bit set with no named members.
struct RtNhFlagsTag {
  static constexpr std::uint32_t mask = 0x00;
  static constexpr std::array<FlagName, 0> names{};
};
using RtNhFlags = NlFlags<RtNhFlagsTag, std::uint8_t>;

// ------------------------------------------------------------ bodies

// ifinfomsg (16 bytes); flags keep the named bits (mask 0x1FFFF).
struct NlIfInfoMsg {
  NlAf ifi_family;
  std::uint16_t ifi_type = 0;
  std::int32_t ifi_index = 0;
  NetDevFlags ifi_flags;
  std::uint32_t ifi_change = 0;

  static Result<NlIfInfoMsg> read(BufRw& buf);
  void debug_fmt(std::string& out) const;
  bool operator==(const NlIfInfoMsg&) const = default;
};

// ifaddrmsg (8 bytes).
struct NlIfAddrMsg {
  NlAf ifa_family;
  std::uint8_t ifa_prefixlen = 0;
  IfaFlags ifa_flags;
  NlScope ifa_scope;
  std::uint32_t ifa_index = 0;

  static Result<NlIfAddrMsg> read(BufRw& buf);
  void debug_fmt(std::string& out) const;
  bool operator==(const NlIfAddrMsg&) const = default;
};

// rtmsg (12 bytes); flags keep the named bits (mask 0x3F00).
struct NlRtMsg {
  NlAf rtm_family;
  std::uint8_t rtm_dst_len = 0;
  std::uint8_t rtm_src_len = 0;
  std::uint8_t rtm_tos = 0;
  NlTable rtm_table;
  NlProtocol rtm_protocol = NlProtocol::Unspec;
  NlScope rtm_scope;
  std::uint8_t rtm_type = 0;
  RouteFlags rtm_flags;

  // An unnamed protocol byte fails with "Unknown Protocol Id {v}".
  static Result<NlRtMsg> read(BufRw& buf);
  // Prepends the 12 bytes; returns 12.
  Result<std::uint16_t> write(BufRw& buf) const;
  void debug_fmt(std::string& out) const;
  bool operator==(const NlRtMsg&) const = default;
};

// rtnexthop (8 bytes); rtnh_len covers this header and its attributes.
struct NlRtNh {
  std::uint16_t rtnh_len = 0;
  RtNhFlags rtnh_flags;
  std::uint8_t rtnh_hops = 0;
  std::int32_t rtnh_ifindex = 0;

  static Result<NlRtNh> read(BufRw& buf);
  // Prepends the 8 bytes; returns 8.
  Result<std::uint16_t> write(BufRw& buf) const;
  void debug_fmt(std::string& out) const;
  bool operator==(const NlRtNh&) const = default;
};

inline constexpr std::uint16_t IFINFOMSG_LEN = 16;
inline constexpr std::uint16_t IFADDRMSG_LEN = 8;
inline constexpr std::uint16_t RTMSG_LEN = 12;
inline constexpr std::uint16_t RTNH_LEN = 8;

}  // namespace netlink

NETLINK_DEBUG_FORMATTER(netlink::NlAf)
NETLINK_DEBUG_FORMATTER(netlink::NlTable)
NETLINK_DEBUG_FORMATTER(netlink::NlScope)
NETLINK_DEBUG_FORMATTER(netlink::NlProtocol)
NETLINK_DEBUG_FORMATTER(netlink::NlIfInfoMsg)
NETLINK_DEBUG_FORMATTER(netlink::NlIfAddrMsg)
NETLINK_DEBUG_FORMATTER(netlink::NlRtMsg)
NETLINK_DEBUG_FORMATTER(netlink::NlRtNh)
