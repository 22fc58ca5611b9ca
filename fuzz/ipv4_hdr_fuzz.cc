// Any bytes as a received datagram: the IPv4 header reader must return a
// header or an error, never crash or read past the end mark.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "bufrw/src/bufrw.h"
#include "packet/src/ipv4.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 65535) return 0;
  // The last byte, when present, places the end mark up to 7 bytes before
  // the end of the vector, so that a read past the mark would find bytes
  // there.
  std::size_t end = size;
  if (size > 0) {
    const std::size_t cut = data[size - 1] % 8;
    end = cut < size ? size - cut : size;
  }
  bufrw::BufRw buf = bufrw::BufRw::new_read(size);
  auto raw = buf.get_payload_raw();
  for (std::size_t i = 0; i < size; ++i) raw[i] = data[i];
  buf.set_payload_raw(end);

  auto r = packet::ipv4::Ipv4Hdr::read_be(buf);
  if (r.ok()) {
    // The whole header lay within the end mark.
    if (end < 20 || buf.position() != 20) std::abort();
    std::string s;
    r->debug_fmt(s);
  } else if (buf.position() > end) {
    std::abort();
  }
  return 0;
}
