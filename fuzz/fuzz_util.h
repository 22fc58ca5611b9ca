// Helpers shared by the fuzz targets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "bufrw/src/bufrw.h"

namespace fuzzutil {

// A received datagram: the input as the payload of a Read buffer, followed
// by 64 bytes of spare storage past the end mark, filled with 0xA5, that
// readers must never look at.
inline bufrw::BufRw rx(const std::uint8_t* data, std::size_t size) {
  bufrw::BufRw b = bufrw::BufRw::new_read(size + 64);
  auto raw = b.raw_mut();
  for (std::size_t i = 0; i < size; ++i) raw[i] = data[i];
  for (std::size_t i = size; i < raw.size(); ++i) raw[i] = 0xA5;
  b.set_payload_raw(size);
  return b;
}

// A broken property is a crash the fuzzer reports.
inline void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace fuzzutil
