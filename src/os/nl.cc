// The netlink client's records (links, addresses, routes, next hops):
// their diagnostic forms and the questions asked of them; and the raw
// socket wrapper its sockets are built on.
#include "src/os/nl.h"

#include <unistd.h>

#include <algorithm>

#include "base/src/log.h"
#include "src/core/constant.h"
#include "src/os/nl_attr.h"

namespace quarnrtd::nl {

static constexpr std::string_view LOG_TARGET = "quarnrtd::nl";

using base::Error;
using base::Result;
using base::Status;
using netlink::NlProtocol;
using netlink::NlTable;
using attr::ip_addr_debug;

// "V4(10.0.0.1)" / "V6(fe80::1)": an address of either family.
void attr::ip_addr_debug(std::string& out, const base::IpAddr& a) {
  if (const auto* v4 = std::get_if<base::Ipv4Addr>(&a)) {
    base::DebugTuple(out, "V4").field(*v4).finish();
  } else {
    // The variant holds either a v4 or a v6 address, so once get_if has returned null the std::get
    // here cannot throw.
    base::DebugTuple(out, "V6").field(std::get<base::Ipv6Addr>(a)).finish();
  }
}

// ---------------------------------------------------------------- SockRaw

Result<SockRaw> SockRaw::make(int domain, int sock_type, int proto) {
  const int fd = ::socket(domain, sock_type, proto);
  // errno is read straight after the failed call, before another library call can overwrite it;
  // the other wrappers keep the same order.
  if (fd < 0) return Error::last_os();
  return SockRaw(fd);
}

Status SockRaw::bind(const sockaddr* addr, socklen_t addrlen) const {
  if (::bind(fd_, addr, addrlen) < 0) return Error::last_os();
  return {};
}

Result<std::size_t> SockRaw::send(const std::uint8_t* buf, std::size_t len, int flags) const {
  const ssize_t n = ::send(fd_, buf, len, flags);
  if (n < 0) return Error::last_os();
  return static_cast<std::size_t>(n);
}

Result<std::size_t> SockRaw::recv_msg(msghdr* msg_h, int flags) const {
  const ssize_t n = ::recvmsg(fd_, msg_h, flags);
  if (n < 0) return Error::last_os();
  // recvmsg fills in msg_flags, so they mean something only once the call has succeeded. Unless
  // the caller peeked, the datagram has already left the queue and its cut-off tail cannot be read
  // again.
  if ((msg_h->msg_flags & MSG_TRUNC) != 0) return Error::other(fmt::format("Socket {} recv_msg truncated", fd_));
  return static_cast<std::size_t>(n);
}

Status SockRaw::close() {
  const int fd = fd_;
  // Forgotten before the system call, because Linux may release the number even when close reports
  // an error, and a retry could then close a descriptor opened since under the same number. A
  // second call passes -1 and returns the bad-descriptor error.
  fd_ = -1;
  if (::close(fd) < 0) return Error::last_os();
  return {};
}

void SockRaw::debug_fmt(std::string& out) const { base::DebugStruct(out, "SockRaw").field("fd", fd_).finish(); }

// ---------------------------------------------------------------- records

std::string_view to_string(NlModifyAction a) { return a == NlModifyAction::Add ? "Add" : "Del"; }

NlIntfType nl_intf_type_from(std::uint16_t ifi_type) {
  switch (ifi_type) {
    case 1: return NlIntfType::NlIntfEther;
    case 768: return NlIntfType::NlIntfTunnel;
    case 772: return NlIntfType::NlIntfLoopback;
    case 65534: return NlIntfType::NlIntfNoHdr;
    default: return NlIntfType::NlIntfUnknown;
  }
}

std::string_view to_string(NlIntfType t) {
  switch (t) {
    case NlIntfType::NlIntfEther: return "NlIntfEther";
    case NlIntfType::NlIntfTunnel: return "NlIntfTunnel";
    case NlIntfType::NlIntfLoopback: return "NlIntfLoopback";
    case NlIntfType::NlIntfNoHdr: return "NlIntfNoHdr";
    case NlIntfType::NlIntfUnknown: break;
  }
  // Reached by NlIntfUnknown and by a value outside the enumerators, so the function returns a
  // text for either.
  return "NlIntfUnknown";
}

void NlIntf::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "NlIntf")
      .field("ni_name", ni_name)
      .field("ni_index", ni_index)
      .field("ni_ifi_type", ni_ifi_type)
      .field("ni_ifi_flags", ni_ifi_flags)
      .field("ni_ifi_mtu", ni_ifi_mtu)
      .finish();
}

void NlIntfAddr::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "NlIntfAddr")
      .field("nia_index", nia_index)
      .field("nia_prefix", nia_prefix)
      .field("nia_flags", nia_flags)
      .field("nia_scope", nia_scope)
      .finish();
}

std::optional<base::Ipv4Addr> NlIntfAddr::get_highest_ipv4(const std::vector<NlIntfAddr>& nl_intf_addrs) {
  std::optional<base::Ipv4Addr> best;
  for (const auto& a : nl_intf_addrs) {
    const auto* v4 = a.nia_prefix.v4();
    if (v4 == nullptr) continue;
    const base::Ipv4Addr addr = v4->addr();
    if (addr.octets()[0] == 127) continue;
    if (!best || addr > *best) best = addr;
  }
  QTRACE("Highest IPv4 Address found is {}", base::dbg(best));
  return best;
}

void NlNh::debug_fmt(std::string& out) const {
  std::string ip_text;
  if (ip) {
    ip_text = "Some(";
    ip_addr_debug(ip_text, *ip);
    ip_text.push_back(')');
  } else {
    ip_text = "None";
  }
  base::DebugStruct(out, "NlNh").field("index", index).field_raw("ip", ip_text).finish();
}

bool NlRoute::is_link_local() const { return table_id == NlTable::local(); }

bool NlRoute::is_ipv4_local() const {
  const auto* v4 = ip_net.v4();
  if (v4 == nullptr) return false;
  const base::Ipv4Net& local = constant::ipv4::IPV4_LOCAL_NET;
  return v4->addr() >= local.network() && v4->broadcast() <= local.broadcast();
}

// An IPv6 route outside the local table passes too, since is_ipv4_local is false for it; a caller
// that wants IPv4 alone has to check the family itself.
bool NlRoute::rib_interested() const { return !is_link_local() && !is_ipv4_local(); }

std::optional<RouteOriginKernel> NlRoute::to_kernel_origin() const {
  bool connected = false;
  bool remote = false;
  // The loop runs to the end even after a hop without a gateway, because the warning below needs
  // both flags.
  for (const auto& nh : nhs) {
    if (nh.ip) {
      remote = true;
    } else {
      connected = true;
    }
  }
  if (connected && remote) QWARN("NlRoute has Next Hops that are connected and remote, treated as connected {}", *this);
  // Tested before the protocol, so a Boot route with a gateway-less hop is Connected, not Static.
  // A route with no next hops sets neither flag and is judged by its protocol alone.
  if (connected) return RouteOriginKernel::Connected;
  if (src_protocol == NlProtocol::Boot || src_protocol == NlProtocol::Dhcp) return RouteOriginKernel::Static;
  return std::nullopt;
}

std::string NlRoute::to_string() const {
  return fmt::format("NlRoute Table {} Scope {} Source {} {} {}", base::dbg(table_id), base::dbg(scope),
                     base::dbg(src_protocol), ip_net, base::dbg(nhs));
}

// `writer` is not printed although operator== compares it, so two unequal routes can show the same
// text.
void NlRoute::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "NlRoute")
      .field("table_id", table_id)
      .field("scope", scope)
      .field("src_protocol", src_protocol)
      .field("ip_net", ip_net)
      .field("nhs", nhs)
      .field("metric", metric)
      .field("replace", replace)
      .field("prefsrc", prefsrc)
      .finish();
}

// "eth0" followed by zero padding gives "eth0"; without a zero byte the whole span is copied, and
// an empty span or a leading zero gives an empty string.
std::string vec_ascii_to_string_utf8(std::span<const std::uint8_t> bytes) {
  const auto end = std::find(bytes.begin(), bytes.end(), std::uint8_t{0});
  return std::string(bytes.begin(), end);
}

}  // namespace quarnrtd::nl
