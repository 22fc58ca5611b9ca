#include "packet/src/utils.h"

#include <endian.h>

#include <cstring>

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
  // Eight bytes at a time: the four big-endian words of each load are summed
  // in two 32-bit lanes, which stays fast without auto-vectorisation (the
  // daemon is built with -O2). No lane can overflow: at most 8191 loads of
  // two 16-bit words each, and the whole sum of 32767 words fits 32 bits.
  std::uint64_t lanes = 0;
  std::size_t i = 0;
  for (; i + 8 <= even; i += 8) {
    std::uint64_t v;
    std::memcpy(&v, p + i, sizeof v);
    v = be64toh(v);
    lanes += (v & 0x0000FFFF0000FFFFull) + ((v >> 16) & 0x0000FFFF0000FFFFull);
  }
  std::uint32_t sum = static_cast<std::uint32_t>(lanes) + static_cast<std::uint32_t>(lanes >> 32);
  for (; i < even; i += 2) sum += (std::uint32_t{p[i]} << 8) | p[i + 1];
  if (packet_len & 1) sum += std::uint32_t{p[even]} << 8;
  return sum;
}

base::Result<std::uint16_t> checksum(bufrw::BufRw& buf, std::uint16_t packet_len) {
  QTRY_ASSIGN(std::uint32_t sum, checksum_sum(buf, packet_len));
  return checksum_fold_invert(sum);
}

}  // namespace packet::utils
