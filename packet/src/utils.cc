#include "packet/src/utils.h"

#include "bufrw/src/bufrw.h"

namespace packet::utils {

base::Result<std::uint32_t> checksum_sum(bufrw::BufRw& buf, std::uint16_t packet_len) {
  const std::uint64_t avail = buf.remaining();
  if (avail < packet_len) {
    // Only whole words are consumed before the data runs out.
    const std::uint64_t words = (avail < packet_len ? avail : packet_len) & ~std::uint64_t{1};
    buf.set_position(buf.position() + words);
    return base::Error::eof();
  }
  const std::uint8_t* p = buf.raw().data() + buf.position();
  const std::size_t even = packet_len & ~std::size_t{1};
  // High and low bytes summed apart: the loop vectorises, and 32767 words
  // of 0xFF cannot overflow either accumulator.
  std::uint32_t hi = 0;
  std::uint32_t lo = 0;
  for (std::size_t i = 0; i < even; i += 2) {
    hi += p[i];
    lo += p[i + 1];
  }
  if (packet_len & 1) hi += p[even];
  return (hi << 8) + lo;
}

base::Result<std::uint16_t> checksum(bufrw::BufRw& buf, std::uint16_t packet_len) {
  QTRY_ASSIGN(std::uint32_t sum, checksum_sum(buf, packet_len));
  return checksum_fold_invert(sum);
}

}  // namespace packet::utils
