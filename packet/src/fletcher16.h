// The Fletcher checksum of LSAs (RFC 2328 section 12.1.7, ISO 8473 annex C),
// computed over bytes in place in a buffer.
#pragma once

#include <cstdint>

#include "base/src/result.h"

namespace bufrw {
class BufRw;
}

namespace packet::fletcher16 {

// Bytes summed between two reductions modulo 255: the most that keeps c1
// within a signed 32-bit sum.
inline constexpr std::uint16_t BLOCK_LEN = 4102;

struct Ctx {
  std::int32_t c0 = 0;
  std::int32_t c1 = 0;

  // Adds the `len` bytes at the cursor to the sums; the cursor ends where
  // it started. Fewer than `len` bytes before the end mark: the end-of-data
  // error, sums and cursor unchanged.
  base::Status update(bufrw::BufRw& buf, std::uint16_t len);
  // 0 when the covered bytes, check bytes included, are consistent.
  constexpr std::uint16_t compute() const { return static_cast<std::uint16_t>((c0 << 8) | c1); }
  // The two check bytes (first one high) for a range of `len` bytes whose
  // check bytes sit at offset `pos` of the range.
  constexpr std::uint16_t finalise(std::uint16_t len, std::uint16_t pos) const {
    std::int32_t x = ((std::int32_t(len) - std::int32_t(pos) - 1) * c0 - c1) % 255;
    if (x <= 0) x += 255;
    std::int32_t y = 510 - c0 - x;
    if (y > 255) y -= 255;
    return static_cast<std::uint16_t>((x << 8) | y);
  }
};

// The check value for the `payload_len` bytes at the cursor whose (zeroed)
// check bytes sit at `checksum_offset`; the cursor ends at the range's first
// byte. The caller writes the result big-endian over the check bytes.
base::Result<std::uint16_t> checksum_gen(bufrw::BufRw& buf, std::uint16_t payload_len,
                                         std::uint16_t checksum_offset);

// True when the `payload_len` bytes at the cursor verify; a range that runs
// past the end mark does not. The cursor ends where it started.
bool checksum_verify(bufrw::BufRw& buf, std::uint16_t payload_len);

}  // namespace packet::fletcher16
