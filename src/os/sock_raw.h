// The raw OSPFv2 socket of an OS interface: IPv4, protocol 89, bound to the
// interface's device, multicast TTL 1. The kernel builds the IPv4 header of
// what is sent; the sender names the outgoing interface and, when it has
// one, the source address (IP_PKTINFO), since peers drop OSPF packets whose
// source is not the sending interface's own address; the source may be
// an address the interface has just lost (IP_TRANSPARENT). What is received
// arrives with its IPv4 header. The socket stays blocking: it is read only
// after epoll has reported it readable.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/src/ip.h"
#include "base/src/result.h"
#include "packet/src/ospf.h"
#include "src/core/fd.h"

namespace quarnrtd::os_intf::socket {

inline constexpr int IPPROTO_OSPFV2 = 89;
// AllSPFRouters and AllDRouters: joined and left on OSPF's request.
inline constexpr base::Ipv4Addr ALL_SPF_ROUTERS{224, 0, 0, 5};
inline constexpr base::Ipv4Addr ALL_D_ROUTERS{224, 0, 0, 6};

// One datagram as received: its length and the sender's address.
struct RecvFrom {
  std::size_t len = 0;
  base::Ipv4Addr src;
};

// An owned raw IPv4 socket; closed when dropped. Move-only.
class RawSocket {
 public:
  RawSocket() = default;
  // socket(2) with close-on-exec.
  static base::Result<RawSocket> make(int domain, int sock_type, int proto);

  int fd() const { return fd_.get(); }
  bool is_open() const { return fd_.valid(); }

  base::Status bind_device(std::string_view intf_name) const;
  base::Status set_multicast_ttl_v4(int ttl) const;
  base::Status bind_v4(base::Ipv4Addr addr, std::uint16_t port) const;
  // IP_ADD_MEMBERSHIP / IP_DROP_MEMBERSHIP with {group, 0.0.0.0, index}.
  // A join that finds the group joined already (EADDRINUSE) succeeds.
  base::Status join_multicast_v4(base::Ipv4Addr group, packet::ospf::IntfId intf_id) const;
  base::Status leave_multicast_v4(base::Ipv4Addr group, packet::ospf::IntfId intf_id) const;
  // One sendmsg(2) to {AF_INET, dst, port 0} with MSG_NOSIGNAL and an
  // IP_PKTINFO record: ipi_ifindex `intf_id`, ipi_spec_dst `src` when given
  // (otherwise the kernel picks the source). The bytes sent.
  base::Result<std::size_t> send_to_v4(std::span<const std::uint8_t> payload, base::Ipv4Addr dst,
                                       std::optional<base::Ipv4Addr> src, packet::ospf::IntfId intf_id) const;
  // One recvmsg(2) into `into`. A datagram that did not fit (MSG_TRUNC) is
  // the invalid-data error "Socket {fd} recv_msg truncated" and must be
  // dropped: the kernel has already discarded its tail. Every other failure
  // is an OS error and consumed no datagram. `flags` go to recvmsg
  // (MSG_DONTWAIT: an empty socket is the OS error EAGAIN).
  base::Result<RecvFrom> recv_from(std::span<std::uint8_t> into, int flags = 0) const;

  // RawSocket { fd: 5 }
  void debug_fmt(std::string& out) const;

 private:
  explicit RawSocket(Fd fd) : fd_(std::move(fd)) {}
  Fd fd_;
};

// Opens the OSPFv2 socket of `intf_name`: SO_BINDTODEVICE, IP_MULTICAST_TTL
// 1, IP_TRANSPARENT (a refusal is only a warning), bound to 0.0.0.0 port 0. The error text names the step that failed;
// the half-made socket is closed.
base::Result<RawSocket> new_sock_ospfv2(std::string_view intf_name);

}  // namespace quarnrtd::os_intf::socket
