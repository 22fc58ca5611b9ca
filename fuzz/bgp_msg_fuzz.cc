// Header, OPEN and NOTIFICATION readers on arbitrary bytes; whatever they
// accept must write back without error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "packet/src/bgp.h"

namespace bgp = packet::bgp;

namespace {

// One buffer reused across runs, as the speaker reuses pooled buffers: the
// bytes past the end mark are stale and must never be read.
bufrw::BufRw& read_buf(const std::uint8_t* data, std::size_t size) {
  static bufrw::BufRw buf = bufrw::BufRw::new_read(4096);
  buf.reset();
  if (size > buf.len()) size = buf.len();
  if (size) std::memcpy(buf.raw_mut().data(), data, size);
  buf.set_payload_raw(size);
  return buf;
}

bufrw::BufRw& write_buf() {
  static bufrw::BufRw buf = bufrw::BufRw::new_write(8192);
  buf.reset();
  return buf;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A whole message as the speaker receives it.
  {
    bufrw::BufRw& buf = read_buf(data, size);
    auto hdr = bgp::Hdr::read_be(buf);
    if (hdr) {
      if (hdr->msg_type == bgp::BgpMsgType::Open) {
        (void)bgp::BgpMsgOpen::read_be(buf);
      } else if (hdr->msg_type == bgp::BgpMsgType::Notify) {
        auto n = bgp::BgpNotify::read_be(buf, buf.payload_len());
        if (n) {
          bufrw::BufRw& out = write_buf();
          if (!n->write_be_with_hdr(out)) std::abort();
          (void)base::to_debug(*n);
        }
      }
    } else {
      (void)base::to_debug(hdr.error());
    }
  }
  // The OPEN body alone: an accepted body writes back byte for byte.
  {
    bufrw::BufRw& buf = read_buf(data, size);
    auto open = bgp::BgpMsgOpen::read_be(buf);
    if (open) {
      bufrw::BufRw& out = write_buf();
      auto n = open->write_be(out);
      if (!n || *n != 10 || std::memcmp(out.get_payload().data(), data, 10) != 0) std::abort();
    }
  }
  // A NOTIFICATION body with a claimed payload length from the first two
  // bytes, which need not match the bytes present.
  if (size >= 2) {
    const auto payload_len = static_cast<std::uint16_t>((data[0] << 8) | data[1]);
    bufrw::BufRw& buf = read_buf(data + 2, size - 2);
    auto n = bgp::BgpNotify::read_be(buf, payload_len);
    if (n) (void)base::to_debug(*n);
  }
  return 0;
}
