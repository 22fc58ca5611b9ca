// The IPv4 header in front of every received raw OSPF datagram, and the
// readers and writers of IPv4 addresses in wire order.
#pragma once

#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "base/src/debug.h"
#include "base/src/ip.h"
#include "base/src/result.h"

namespace bufrw {
class BufRw;
}

namespace packet::ipv4 {

inline constexpr std::uint16_t IPV4_HDR_LEN = 20;

// The fields of a received IPv4 header; version and header checksum are
// verified on reading and not kept.
struct Ipv4Hdr {
  std::uint8_t header_len = 0;  // in 32-bit words
  std::uint8_t dscp = 0;
  std::uint8_t ecn = 0;
  std::uint16_t total_len = 0;
  std::uint16_t id = 0;
  std::uint8_t flags = 0;
  std::uint16_t frag_offset = 0;
  std::uint8_t ttl = 0;
  std::uint8_t proto = 0;
  base::Ipv4Addr src;
  base::Ipv4Addr dst;

  // Reads the 20-byte header at the cursor and leaves the cursor on the
  // first payload byte. Version other than 4, options (header length other
  // than 5 words) or a wrong checksum: an invalid-data error; a short
  // header: the end-of-data error. The checksum field in the buffer is
  // zeroed on the way (the checksum is verified over the header with it
  // zero).
  static base::Result<Ipv4Hdr> read_be(bufrw::BufRw& buf);

  void debug_fmt(std::string& out) const;
  bool operator==(const Ipv4Hdr&) const = default;
};

// The address in the next 4 bytes (a.b.c.d from bytes a, b, c, d); the
// cursor advances by 4, or by `peek` is moved back again.
base::Result<base::Ipv4Addr> read_peek_ipv4addr(bufrw::BufRw& buf, bool peek);
inline base::Result<base::Ipv4Addr> read_ipv4addr(bufrw::BufRw& buf) { return read_peek_ipv4addr(buf, false); }
// Prepends the address's 4 bytes in wire order; returns 4, or the seek
// error (nothing written) when fewer than 4 bytes lie before the cursor.
base::Result<std::size_t> write_ipv4addr(bufrw::BufRw& buf, base::Ipv4Addr addr);

}  // namespace packet::ipv4

template <>
struct fmt::formatter<packet::ipv4::Ipv4Hdr> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const packet::ipv4::Ipv4Hdr& h, Ctx& ctx) const {
    std::string s;
    h.debug_fmt(s);
    return fmt::formatter<std::string_view>::format(s, ctx);
  }
};
