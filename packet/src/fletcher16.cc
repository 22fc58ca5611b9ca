/*
 * Sums a byte range in place with two running totals modulo 255, from which the check bytes are
 * derived or verified.
 */
#include "packet/src/fletcher16.h"

#include "bufrw/src/bufrw.h"

namespace packet::fletcher16 {

base::Status Ctx::update(bufrw::BufRw& buf, std::uint16_t len) {
  if (buf.remaining() < len) return base::Error::eof();
  const std::uint8_t* p = buf.raw().data() + buf.position();
  std::int32_t a = c0;
  std::int32_t b = c1;
  std::size_t left = len;
  while (left > 0) {
    const std::size_t n = left < BLOCK_LEN ? left : BLOCK_LEN;
    for (std::size_t i = 0; i < n; ++i) {
      a += p[i];
      b += a;
    }
    // Keeps both sums in 0..254 between blocks, the starting range BLOCK_LEN relies on.
    a %= 255;
    b %= 255;
    p += n;
    left -= n;
  }
  c0 = a;
  c1 = b;
  return {};
}

base::Result<std::uint16_t> checksum_gen(bufrw::BufRw& buf, std::uint16_t payload_len,
                                         std::uint16_t checksum_offset) {
  const std::uint64_t start = buf.position();
  QTRY(buf.seek(checksum_offset));
  auto check = buf.read_u16_be();
  // Rewound before the result is tested, because update() sums from the cursor.
  buf.set_position(start);
  if (!check.ok()) return std::move(check).error();
  // The writer zeroes the check bytes before generating; anything else
  // would give a wrong checksum.
  if (*check != 0) return base::Error::invalid_input("Fletcher checksum bytes are not zero before generation");
  Ctx ctx;
  QTRY(ctx.update(buf, payload_len));
  // Bytes 1, 0, 0 with offset 1 give c0 1 and c1 3, hence x 253 and y 1; summing 1, 253, 1 then
  // yields 0 for both.
  return ctx.finalise(payload_len, checksum_offset);
}

bool checksum_verify(bufrw::BufRw& buf, std::uint16_t payload_len) {
  Ctx ctx;
  if (!ctx.update(buf, payload_len).ok()) return false;
  return ctx.compute() == 0;
}

}  // namespace packet::fletcher16
