// An OSPF packet as received: the header, then the body readers its type
// selects, walking the body as the receive path does. What reads cleanly
// is written back and must read the same again. Each input runs twice: as
// given, and with its Internet checksum made right, so that mutations get
// past the checksum to the bodies; a header whose fields are all valid and
// whose checksum is right must then read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "bufrw/src/bufrw.h"
#include "fuzz/fuzz_util.h"
#include "packet/src/ospfv2.h"

using namespace packet::ospfv2;
using bufrw::BufRw;

namespace {

using fuzzutil::check;
using fuzzutil::rx;

void hello(BufRw& buf, const Hdr& h) {
  auto p = Hello::peek_be(buf, h.packet_len);
  auto r = Hello::read_be(buf, h.packet_len);
  check(p.ok() == r.ok());
  if (!r.ok()) return;
  check(*p == *r);
  BufRw out = BufRw::new_write(h.packet_len);
  check(r->write_be(out).ok());
  BufRw in = rx(out.get_payload().data(), out.payload_len());
  auto again = Hello::read_be(in, static_cast<std::uint16_t>(out.payload_len() + OSPF_HDR_LEN));
  check(again.ok() && *again == *r);
}

void lsa_hdrs(BufRw& buf) {
  while (buf.payload_len() >= LSA_HDR_LEN) {
    auto l = LsaHdr::read_be_ignore_checksum(buf);
    if (!l.ok()) return;
  }
}

void dd(BufRw& buf) {
  auto d = DdHdr::read_be(buf);
  if (!d.ok()) return;
  BufRw out = BufRw::new_write(16);
  check(d->write_be(out).ok());
  BufRw in = rx(out.get_payload().data(), out.payload_len());
  auto again = DdHdr::read_be(in);
  check(again.ok() && *again == *d);
  lsa_hdrs(buf);
}

void ls_req(BufRw& buf) {
  while (buf.payload_len() >= LS_REQ_LEN) {
    auto r = LsReq::read_be(buf);
    if (!r.ok()) return;
    BufRw out = BufRw::new_write(16);
    check(r->write_be(out).ok());
    BufRw in = rx(out.get_payload().data(), out.payload_len());
    auto again = LsReq::read_be(in);
    check(again.ok() && *again == *r);
  }
}

void ls_update(BufRw& buf) {
  auto u = packet::ospf::LsUpdateHdr::read_be(buf);
  if (!u.ok()) return;
  for (std::uint32_t i = 0; i < u->lsa_count; ++i) {
    auto l = LsaHdr::read_be(buf);
    if (!l.ok()) return;
    if (!buf.bytes_skip(l->lsa_len - LSA_HDR_LEN).ok()) return;
  }
}

void run(const std::uint8_t* data, std::size_t size, bool must_read) {
  BufRw buf = rx(data, size);
  auto h = Hdr::read_be(buf);
  check(h.ok() || !must_read);
  if (!h.ok()) return;
  check(buf.pos_end() == h->packet_len && buf.position() == OSPF_HDR_LEN);
  switch (h->packet_type) {
    case PacketType::Hello:
      hello(buf, *h);
      break;
    case PacketType::DbDesc:
      dd(buf);
      break;
    case PacketType::LsReq:
      ls_req(buf);
      break;
    case PacketType::LsUpdate:
      ls_update(buf);
      break;
    case PacketType::LsAck:
      lsa_hdrs(buf);
      break;
  }
  check(buf.position() <= buf.pos_end());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 0xFFFF) return 0;
  run(data, size, false);
  if (size < OSPF_HDR_LEN) return 0;

  std::vector<std::uint8_t> fixed(data, data + size);
  const std::size_t plen = (fixed[2] << 8) | fixed[3];
  const std::size_t n = plen < size ? plen : size;
  fixed[12] = fixed[13] = 0;
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum += (i % 2 == 0) ? fixed[i] << 8 : fixed[i];
  while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
  const std::uint16_t ck = static_cast<std::uint16_t>(~sum);
  fixed[12] = static_cast<std::uint8_t>(ck >> 8);
  fixed[13] = static_cast<std::uint8_t>(ck);
  const bool valid = fixed[0] == 2 && fixed[1] >= 1 && fixed[1] <= 5 && plen >= OSPF_HDR_LEN && plen <= size &&
                     ((fixed[14] << 8) | fixed[15]) <= 2;
  run(fixed.data(), size, valid);
  return 0;
}
