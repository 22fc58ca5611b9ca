// Internet checksum (RFC 1071) over bytes in place in a buffer, and the
// padding helper of attribute-aligned formats.
#pragma once

#include <cstdint>

#include "base/src/result.h"

namespace bufrw {
class BufRw;
}

namespace packet::utils {

// The 32-bit sum of the `packet_len` bytes at the cursor, taken as
// big-endian 16-bit words; a last odd byte counts as the high byte of a
// word. The cursor ends where it started. When the payload ends first, the
// result is the end-of-data error and the cursor is left after the last
// whole word that was present.
base::Result<std::uint32_t> checksum_sum(bufrw::BufRw& buf, std::uint16_t packet_len);

// Folds the carries of `sum` into 16 bits and inverts them.
constexpr std::uint16_t checksum_fold_invert(std::uint32_t sum) {
  while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// The Internet checksum of the `packet_len` bytes at the cursor; the cursor
// ends where it started.
base::Result<std::uint16_t> checksum(bufrw::BufRw& buf, std::uint16_t packet_len);

// The bytes that pad `len` up to a multiple of `align`.
constexpr std::uint16_t align_padding_get(std::uint8_t align, std::uint16_t len) {
  const std::uint16_t rem = len % align;
  return rem == 0 ? 0 : static_cast<std::uint16_t>(align - rem);
}

}  // namespace packet::utils
