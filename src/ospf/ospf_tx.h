// Sending OSPF packets out of an interface. Every sender builds its body in
// a pooled buffer of the interface's OSPF MTU (`take_write_buf`) and hands
// it to `OspfIntf::tx_ospf`, which prepends the header with its checksum,
// picks the source address (the interface's own: its prefix address on a
// broadcast network, the OS interface's address on a point-to-point one)
// and queues the packet to the main loop; the OSPF code never touches a
// socket. The destination rule (`tx_ip_dst_ipv4`) lives beside it in
// ospf_tx.cc; each packet type builds its body in its own file
// (ospf_hello.cc, ospf_dd.cc, ospf_lsreq.cc, ospf_lsupd.cc,
// ospf_lsack.cc). An interface that is Down sends nothing. In steady state no send allocates: buffers come back to
// their pool once the main loop has sent them.
#pragma once

#include <cstddef>

#include "bufrw/src/bufrw.h"

namespace quarnrtd::ospf {

class OspfIntf;

// A write buffer of the interface's OSPF MTU from the OSPF buffer pool,
// cursor at its end, ready for a body to be prepended.
bufrw::BufRw take_write_buf(const OspfIntf& ospf_intf);

// A write buffer is filled from its end: what is still free lies before
// the cursor.
inline std::size_t room(const bufrw::BufRw& buf) { return buf.position(); }

}  // namespace quarnrtd::ospf
