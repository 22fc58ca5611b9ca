// Sending OSPF packets out of an interface. Every sender builds its body in
// a pooled buffer of the interface's OSPF MTU (`take_write_buf`) and hands
// it to `OspfIntf::tx_ospf`, which prepends the header with its checksum,
// picks the source address (the interface's own: its prefix address on a
// broadcast network, the OS interface's address on a point-to-point one)
// and queues the packet to the main loop; the OSPF code never touches a
// socket. The destination rule (`tx_ip_dst_ipv4`) and the Hello
// (`tx_hello`) live beside it in ospf_tx.cc. An interface that is Down
// sends nothing. In steady state no send allocates: buffers come back to
// their pool once the main loop has sent them.
#pragma once

#include <cstddef>

#include "bufrw/src/bufrw.h"

namespace quarnrtd::ospf {

class OspfIntf;

// The largest IPv4 datagram. An LS Update longer than the interface MTU
// (one LSA that alone does not fit) goes out as one such datagram, which
// the kernel fragments: the socket never sets DF.
inline constexpr std::size_t IP_DATAGRAM_MAX = 65535;
// The largest LSA one LS Update can carry: IPv4 header, OSPF header and
// the LSA count go in front of it. Own LSAs may grow up to it.
inline constexpr std::size_t LS_UPDATE_LSA_MAX = IP_DATAGRAM_MAX - 20 - 24 - 4;

// A write buffer of the interface's OSPF MTU from the OSPF buffer pool,
// cursor at its end, ready for a body to be prepended.
bufrw::BufRw take_write_buf(const OspfIntf& ospf_intf);

}  // namespace quarnrtd::ospf
