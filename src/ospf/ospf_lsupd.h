// LS Updates (RFC 2328 sections 13 and 13.3), both directions: a received
// LS Update's LSAs go one by one to the flooding procedure (flood.cc),
// which installs, floods and acknowledges them; the direct
// acknowledgements owed for the packet then leave together (ospf_lsack.cc),
// and our copies owed for older instances go back in one LS Update.
// Sending packs a queue of LSAs (an interface's flood queue, a neighbour's
// retransmission list, the answer to an LS Request) into as few LS Updates
// as the MTU allows. Only the flood queue goes to the interface's flooding
// address; what is for one neighbour (a retransmission, an answer to its
// request, our copy sent back) goes to its address, but on a
// point-to-point link.
//
// LSAs are written straight into pooled buffers of the interface's OSPF
// MTU, back to front, so a packet lists them in the reverse of the order
// written. An LS Update takes LSAs in queue order until the next one does
// not fit, then the next packet starts. An LSA that cannot fit even an
// empty packet of the MTU goes alone in an LS Update of its own size, one
// IP datagram that the kernel fragments (up to 65,535 bytes; a larger one
// is logged and skipped), so one large LSA never holds back the others.
//
// The receive and send entry points are members of OspfNeigh and OspfIntf
// (under "LS Update" in their headers); this header holds the sizes.
#pragma once

#include <cstddef>

#include "packet/src/ipv4.h"
#include "packet/src/ospfv2.h"

namespace quarnrtd::ospf {

// The largest IPv4 datagram. An LS Update longer than the interface MTU
// (one LSA that alone does not fit) goes out as one such datagram, which
// the kernel fragments: the socket never sets DF.
inline constexpr std::size_t IP_DATAGRAM_MAX = 65535;
// What goes in front of the LSAs of an LS Update: IPv4 header, OSPF
// header and the LSA count.
inline constexpr std::size_t LS_UPDATE_HEAD = packet::ipv4::IPV4_HDR_LEN + packet::ospfv2::OSPF_HDR_LEN + 4;
// The largest LSA one LS Update can carry. Own LSAs may grow up to it.
inline constexpr std::size_t LS_UPDATE_LSA_MAX = IP_DATAGRAM_MAX - LS_UPDATE_HEAD;

}  // namespace quarnrtd::ospf
