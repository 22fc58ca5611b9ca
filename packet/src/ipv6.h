// Reader of IPv6 addresses in wire order.
#pragma once

#include "base/src/ip.h"
#include "base/src/result.h"

namespace bufrw {
class BufRw;
}

namespace packet::ipv6 {

// The address in the next 16 bytes, as eight big-endian 16-bit groups; the
// cursor advances by 16. A short address is the end-of-data error.
base::Result<base::Ipv6Addr> read_ipv6addr_be(bufrw::BufRw& buf);

}  // namespace packet::ipv6
