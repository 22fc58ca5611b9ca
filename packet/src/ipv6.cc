/*
 * Builds an IPv6 address group by group, passing the first failed read's error to the caller.
 */
#include "packet/src/ipv6.h"

#include "bufrw/src/bufrw.h"

namespace packet::ipv6 {

base::Result<base::Ipv6Addr> read_ipv6addr_be(bufrw::BufRw& buf) {
  std::array<std::uint16_t, 8> seg{};
  for (auto& s : seg) {
    QTRY_ASSIGN(s, buf.read_u16_be());
  }
  return base::Ipv6Addr::from_segments(seg);
}

}  // namespace packet::ipv6
