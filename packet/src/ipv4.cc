/*
 * Decodes the IPv4 header in one pass from the cursor, then rewinds over it to verify the checksum
 * and steps past it to the payload. The address helpers work in opposite directions: reading moves
 * forward through the buffer, while writing places bytes in front of the cursor. A failing step
 * returns at once, without rewinding.
 */
#include "packet/src/ipv4.h"

#include "bufrw/src/bufrw.h"
#include "packet/src/utils.h"

namespace packet::ipv4 {

base::Result<Ipv4Hdr> Ipv4Hdr::read_be(bufrw::BufRw& buf) {
  Ipv4Hdr h;
  QTRY_ASSIGN(std::uint8_t b0, buf.read_u8());
  const std::uint8_t version = b0 >> 4;
  h.header_len = b0 & 0x0F;
  if (version != 4) return base::Error::invalid_data(fmt::format("IPv4 header version {} != 4", version));
  // Accepting only 5 words fixes the header at 20 bytes, which the rewind and the checksum length
  // below depend on.
  if (h.header_len != 5) {
    return base::Error::invalid_data(fmt::format("IPv4 header length {} words != 5 (options not supported)", h.header_len));
  }
  QTRY_ASSIGN(std::uint8_t b1, buf.read_u8());
  h.dscp = b1 >> 2;
  h.ecn = b1 & 0x03;
  QTRY_ASSIGN(h.total_len, buf.read_u16_be());
  QTRY_ASSIGN(h.id, buf.read_u16_be());
  QTRY_ASSIGN(std::uint16_t frag, buf.read_u16_be());
  // The top 3 bits are flags and the low 13 the offset: 0x4000 gives flags 2 and offset 0.
  h.flags = static_cast<std::uint8_t>(frag >> 13);
  h.frag_offset = frag & 0x1FFF;
  QTRY_ASSIGN(h.ttl, buf.read_u8());
  QTRY_ASSIGN(h.proto, buf.read_u8());
  // Saved before the field is cleared; a second read of the same bytes would find 0 here.
  QTRY_ASSIGN(std::uint16_t rx_checksum, buf.read_u16_be());
  // The checksum is computed over the header with its own field zero.
  auto field = buf.raw_mut().data() + buf.position() - 2;
  field[0] = 0;
  field[1] = 0;
  QTRY_ASSIGN(h.src, read_ipv4addr(buf));
  QTRY_ASSIGN(h.dst, read_ipv4addr(buf));
  QTRY(buf.seek(-std::int64_t{IPV4_HDR_LEN}));
  QTRY_ASSIGN(std::uint16_t calc, utils::checksum(buf, IPV4_HDR_LEN));
  if (calc != rx_checksum) {
    return base::Error::invalid_data(
        fmt::format("IPv4 header checksum error, expected {:#06x}, rx {:#06x}", calc, rx_checksum));
  }
  QTRY(buf.seek(IPV4_HDR_LEN));
  return h;
}

void Ipv4Hdr::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "Ipv4Hdr")
      .field("header_len", header_len)
      .field("dscp", dscp)
      .field("ecn", ecn)
      .field("total_len", total_len)
      .field("id", id)
      .field("flags", flags)
      .field("frag_offset", frag_offset)
      .field("ttl", ttl)
      .field("proto", proto)
      .field("src", src)
      .field("dst", dst)
      .finish();
}

base::Result<base::Ipv4Addr> read_peek_ipv4addr(bufrw::BufRw& buf, bool peek) {
  const std::uint64_t start = buf.position();
  // Reads byte by byte so that a short address leaves the cursor after the
  // bytes that were present.
  std::array<std::uint8_t, 4> o{};
  for (auto& b : o) {
    QTRY_ASSIGN(b, buf.read_u8());
  }
  // Reached only with all 4 bytes read, so a short address is not rewound even when peeking.
  if (peek) buf.set_position(start);
  return base::Ipv4Addr::from_octets(o);
}

base::Result<std::size_t> write_ipv4addr(bufrw::BufRw& buf, base::Ipv4Addr addr) {
  const auto o = addr.octets();
  return buf.prepend_bytes(o);
}

}  // namespace packet::ipv4
