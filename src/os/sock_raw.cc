#include "src/os/sock_raw.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/src/debug.h"
#include "base/src/log.h"
#include "src/os/nl_error.h"

namespace quarnrtd::os_intf::socket {

static constexpr std::string_view LOG_TARGET = "quarnrtd::os_intf::socket";

namespace {

// The wildcard address the socket binds to, as log lines show it.
constexpr std::string_view BIND_ADDR_TEXT = "0.0.0.0:0";

sockaddr_in sockaddr_v4(base::Ipv4Addr addr, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = addr.to_network();
  return sa;
}

ip_mreqn mreqn(base::Ipv4Addr group, packet::ospf::IntfId intf_id) {
  ip_mreqn m{};
  m.imr_multiaddr.s_addr = group.to_network();
  m.imr_address.s_addr = INADDR_ANY;
  m.imr_ifindex = static_cast<int>(intf_id.value());
  return m;
}

base::Status setsockopt_checked(int fd, int level, int name, const void* val, socklen_t len) {
  if (::setsockopt(fd, level, name, val, len) < 0) return base::Error::last_os();
  return {};
}

}  // namespace

base::Result<RawSocket> RawSocket::make(int domain, int sock_type, int proto) {
  int fd = ::socket(domain, sock_type | SOCK_CLOEXEC, proto);
  if (fd < 0) return base::Error::last_os();
  return RawSocket(Fd(fd));
}

base::Status RawSocket::bind_device(std::string_view intf_name) const {
  return setsockopt_checked(fd(), SOL_SOCKET, SO_BINDTODEVICE, intf_name.data(), static_cast<socklen_t>(intf_name.size()));
}

base::Status RawSocket::set_multicast_ttl_v4(int ttl) const {
  return setsockopt_checked(fd(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl));
}

base::Status RawSocket::bind_v4(base::Ipv4Addr addr, std::uint16_t port) const {
  sockaddr_in sa = sockaddr_v4(addr, port);
  if (::bind(fd(), reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) < 0) return base::Error::last_os();
  return {};
}

base::Status RawSocket::join_multicast_v4(base::Ipv4Addr group, packet::ospf::IntfId intf_id) const {
  ip_mreqn m = mreqn(group, intf_id);
  auto r = setsockopt_checked(fd(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof(m));
  if (!r && r.error().kind == base::ErrorKind::Os && r.error().os_errno == EADDRINUSE) return {};
  return r;
}

base::Status RawSocket::leave_multicast_v4(base::Ipv4Addr group, packet::ospf::IntfId intf_id) const {
  ip_mreqn m = mreqn(group, intf_id);
  return setsockopt_checked(fd(), IPPROTO_IP, IP_DROP_MEMBERSHIP, &m, sizeof(m));
}

base::Result<std::size_t> RawSocket::send_to_v4(std::span<const std::uint8_t> payload, base::Ipv4Addr dst,
                                                std::optional<base::Ipv4Addr> src,
                                                packet::ospf::IntfId intf_id) const {
  sockaddr_in sa = sockaddr_v4(dst, 0);
  iovec iov{const_cast<std::uint8_t*>(payload.data()), payload.size()};
  // Control buffer on the stack, aligned for cmsghdr: a send costs no
  // allocation.
  alignas(cmsghdr) std::uint8_t control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
  msghdr msg{};
  msg.msg_name = &sa;
  msg.msg_namelen = sizeof(sa);
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
  cmsg->cmsg_level = IPPROTO_IP;
  cmsg->cmsg_type = IP_PKTINFO;
  cmsg->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
  in_pktinfo pi{};
  pi.ipi_ifindex = static_cast<int>(intf_id.value());
  pi.ipi_spec_dst.s_addr = src ? src->to_network() : INADDR_ANY;
  std::memcpy(CMSG_DATA(cmsg), &pi, sizeof(pi));
  ssize_t n = ::sendmsg(fd(), &msg, MSG_NOSIGNAL);
  if (n < 0) return base::Error::last_os();
  return static_cast<std::size_t>(n);
}

base::Result<RecvFrom> RawSocket::recv_from(std::span<std::uint8_t> into, int flags) const {
  sockaddr_in sa{};
  iovec iov{into.data(), into.size()};
  msghdr msg{};
  msg.msg_name = &sa;
  msg.msg_namelen = sizeof(sa);
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  ssize_t n = ::recvmsg(fd(), &msg, flags);
  if (n < 0) {
    const int errnum = errno;
    // An empty socket ends every read of the loop: the caller looks at the
    // code alone, so the C library's text is not formatted for it.
    if (errnum == EAGAIN || errnum == EWOULDBLOCK) return base::Error{base::ErrorKind::Os, "would block", errnum};
    return base::Error::os(errnum);
  }
  if (msg.msg_flags & MSG_TRUNC) return base::Error::invalid_data(fmt::format("Socket {} recv_msg truncated", fd()));
  RecvFrom r;
  r.len = static_cast<std::size_t>(n);
  if (msg.msg_namelen >= sizeof(sa) && sa.sin_family == AF_INET) r.src = base::Ipv4Addr::from_network(sa.sin_addr.s_addr);
  return r;
}

void RawSocket::debug_fmt(std::string& out) const { base::DebugStruct(out, "RawSocket").field("fd", fd()).finish(); }

namespace {
// Room for a few thousand LS Update packets, each way.
constexpr int OSPF_SNDBUF_BYTES = 8 * 1024 * 1024;
constexpr int OSPF_RCVBUF_BYTES = 8 * 1024 * 1024;

// Forces the buffer size (needs CAP_NET_ADMIN), else asks for it within
// the system's cap; a refusal leaves the default and is only a warning.
void set_buffer(int fd, int force_opt, int opt, int bytes, std::string_view what, std::string_view intf_name) {
  if (setsockopt_checked(fd, SOL_SOCKET, force_opt, &bytes, sizeof(bytes))) return;
  if (auto r = setsockopt_checked(fd, SOL_SOCKET, opt, &bytes, sizeof(bytes)); !r) {
    QWARN("Failed to set {} buffer of {} to {} bytes '{}'", what, base::q(intf_name), bytes, nl::error_debug(r.error()));
  }
}
}  // namespace

base::Result<RawSocket> new_sock_ospfv2(std::string_view intf_name) {
  auto sock = RawSocket::make(AF_INET, SOCK_RAW, IPPROTO_OSPFV2);
  if (!sock) {
    // The errno stays with the text: a refusal for want of privilege is
    // told apart by the caller.
    return base::Error{base::ErrorKind::Os, fmt::format("Failed to create OSPFv2 socket '{}'", sock.error().text),
                       sock.error().os_errno};
  }
  if (auto r = sock->bind_device(intf_name); !r) {
    return base::Error::other(
        fmt::format("Failed to bind to device {} '{}'", base::q(intf_name), nl::error_debug(r.error())));
  }
  if (auto r = sock->set_multicast_ttl_v4(1); !r) {
    return base::Error::other(fmt::format("Failed to set multicast group ttl {} '{}'", ALL_SPF_ROUTERS,
                                          nl::error_debug(r.error())));
  }
  // Our own multicasts would come back to this socket only to be thrown
  // away: each one an extra wake-up of the loop.
  const int loop = 0;
  if (auto r = setsockopt_checked(sock->fd(), IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof(loop)); !r) {
    return base::Error::other(
        fmt::format("Failed to turn off multicast loop on {} '{}'", base::q(intf_name), nl::error_debug(r.error())));
  }
  if (auto r = sock->bind_v4(base::Ipv4Addr::unspecified(), 0); !r) {
    return base::Error::other(
        fmt::format("Failed to bind to address {} '{}'", BIND_ADDR_TEXT, nl::error_debug(r.error())));
  }
  // One pass can flood thousands of LSAs in one burst of LS Updates, and
  // a neighbour can send us as many (a database exchange, a withdrawal of
  // thousands of routes, sent one LSA per packet): default buffers would
  // have the kernel drop most of them, and each drop costs a 5 s
  // retransmission.
  // An LS Update may be longer than the MTU (one large LSA): it leaves as
  // one datagram that the kernel fragments, which needs DF clear whatever
  // the system's path MTU discovery default is.
  const int pmtu = IP_PMTUDISC_DONT;
  if (auto r = setsockopt_checked(sock->fd(), IPPROTO_IP, IP_MTU_DISCOVER, &pmtu, sizeof(pmtu)); !r) {
    return base::Error::other(
        fmt::format("Failed to clear DF on {} '{}'", base::q(intf_name), nl::error_debug(r.error())));
  }
  // When an OSPF interface's address is deleted and another address of
  // its subnet takes over, the neighbours still know us by the old one:
  // the last packets of the old interface (the flush of its Network-LSA,
  // a Hello that lists nobody) must leave from that address, which the
  // kernel no longer counts as ours. Refused, those packets are lost and
  // the neighbours find out at their dead interval.
  const int transparent = 1;
  if (auto r = setsockopt_checked(sock->fd(), IPPROTO_IP, IP_TRANSPARENT, &transparent, sizeof(transparent)); !r) {
    QWARN("Failed to let {} send from an address just deleted '{}'", base::q(intf_name), nl::error_debug(r.error()));
  }
  set_buffer(sock->fd(), SO_SNDBUFFORCE, SO_SNDBUF, OSPF_SNDBUF_BYTES, "send", intf_name);
  set_buffer(sock->fd(), SO_RCVBUFFORCE, SO_RCVBUF, OSPF_RCVBUF_BYTES, "receive", intf_name);
  QDEBUG("OSPFv2 Socket Created {} {}", base::q(intf_name), BIND_ADDR_TEXT);
  return sock;
}

}  // namespace quarnrtd::os_intf::socket
