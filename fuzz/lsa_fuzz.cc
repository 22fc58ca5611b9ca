// The LSA reader as LS Update reading drives it: LSAs read one after
// another from one buffer until it is exhausted or a header fails. Each
// accepted LSA must be re-sent as its received bytes with only the age
// moved on, its model's encoding must read back to the same body, and the
// questions SPF and the route tables ask must answer without fault. A
// rejected body must leave the cursor on the next LSA and the end mark as
// it was. Each input is read twice: as it is, and with the checksums of its
// LSA chain made right, so that mutated bodies get past the checksum.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "base/src/log.h"
#include "bufrw/src/bufrw.h"
#include "fuzz/fuzz_util.h"
#include "packet/src/fletcher16.h"
#include "packet/src/ospfv2.h"
#include "src/ospf/lsa.h"

using namespace packet::ospfv2;
using namespace quarnrtd::ospf;
using bufrw::BufRw;
using fuzzutil::check;
using fuzzutil::rx;

namespace {

bool has_tos(const LsaBody& body) {
  const auto* r = body.as_router();
  return r && std::any_of(r->router_lsa_links.begin(), r->router_lsa_links.end(),
                          [](const auto& l) { return l.tos_count != 0; });
}

// `rx_bytes`: the lsa_len bytes the LSA was read from.
void check_written(const Lsa& lsa, const std::uint8_t* rx_bytes) {
  const auto body_bytes = lsa.rx_body_bytes();
  check(body_bytes.size() + LSA_HDR_LEN == lsa.hdr.lsa_len);
  check(std::memcmp(body_bytes.data(), rx_bytes + LSA_HDR_LEN, body_bytes.size()) == 0);
  BufRw out = BufRw::new_write(lsa.hdr.lsa_len);
  check(lsa.lsa_to_buf_inc_age(out).ok());
  check(out.position() == 0);
  const std::uint16_t age = lsa.hdr.lsa_age_get();
  const std::uint16_t wire = age >= MAX_AGE ? MAX_AGE : age + 1;
  const auto p = out.get_payload();
  check(p.size() == lsa.hdr.lsa_len);
  check(((p[0] << 8) | p[1]) == wire);
  check(std::memcmp(p.data() + 2, rx_bytes + 2, p.size() - 2) == 0);
  check(lsa.hdr.lsa_age_get() == age);

  // Too little room: refused, nothing written.
  BufRw small = BufRw::new_write(lsa.hdr.lsa_len - 1);
  check(!lsa.lsa_to_buf_inc_age(small).ok() && small.position() == small.len());

  // The model's own encoding reads back as the same body (a router link
  // claiming TOS entries is written without them, so it cannot).
  BufRw body = BufRw::new_write(0xFFFF);
  check(Lsa::lsa_body_to_buf(lsa.body, body).ok());
  const std::size_t body_len = body.remaining();
  if (has_tos(lsa.body) || body_len + LSA_HDR_LEN > 0xFFFF) return;
  auto own = Lsa::make(LsaHdr::make(lsa.hdr.lsa_opts, lsa.hdr.lsa_type, lsa.hdr.lsa_id, lsa.hdr.lsa_router_id,
                                    lsa.hdr.lsa_seq, std::nullopt, static_cast<std::uint16_t>(body_len)),
                       lsa.body);
  BufRw own_out = BufRw::new_write(body_len + LSA_HDR_LEN);
  check(own->lsa_to_buf_inc_age(own_out).ok());
  own_out.set_type(bufrw::BufRwType::Read);
  auto back = Lsa::new_from_buf(own_out);
  check(back.ok() && (*back)->body == lsa.body && (*back)->hdr.key() == lsa.hdr.key());
}

void ask(const Lsa& lsa, const Lsa* prev) {
  auto route = lsa.network_route();
  auto addr = lsa.network_addr();
  check(route.has_value() == addr.has_value());
  if (route) check(route->addr() == route->network());
  auto info = lsa.route_info();
  check(info.has_value() == (lsa.dest_type().has_value() && route.has_value()));
  check(lsa.used_in_spf() == (lsa.body.as_router() || lsa.body.as_network()));
  (void)lsa.metric();
  (void)lsa.to_string();
  (void)base::to_debug(lsa);
  if (prev) {
    (void)lsa.link_back(*prev);
    (void)prev->link_back(lsa);
  }
}

// Reads LSAs until the buffer is exhausted or a header fails.
void walk(BufRw& buf) {
  const std::uint64_t size = buf.pos_end();
  const std::uint8_t* data = buf.raw().data();
  std::shared_ptr<Lsa> prev;
  LsaHash hash;
  while (buf.remaining() > 0) {
    const std::uint64_t start = buf.position();
    auto r = Lsa::new_from_buf(buf);
    check(buf.pos_end() == size);
    if (!r.ok()) {
      const std::uint64_t after = buf.position();
      if (after == start) break;  // the header failed: the rest is dropped
      // A rejected body: the header was good and the cursor is past it.
      buf.set_position(start);
      auto h = LsaHdr::read_be(buf);
      check(h.ok() && after == start + h->lsa_len);
      buf.set_position(after);
      continue;
    }
    const Lsa& lsa = **r;
    check(buf.position() == start + lsa.hdr.lsa_len && buf.position() <= size);
    check_written(lsa, data + start);
    ask(lsa, prev.get());
    hash.amend_if_newer(*r);
    prev = *r;
  }
  check(hash.len() <= size / LSA_HDR_LEN);
}

// Gives every LSA of the chain that its length fields describe a valid
// checksum, so that mutations reach the body readers instead of stopping
// at the checksum.
void fix_checksums(BufRw& buf) {
  auto raw = buf.raw_mut();
  const std::uint64_t size = buf.pos_end();
  std::uint64_t pos = 0;
  while (pos + LSA_HDR_LEN <= size) {
    const std::uint16_t len = static_cast<std::uint16_t>((raw[pos + 18] << 8) | raw[pos + 19]);
    if (len < LSA_HDR_LEN || pos + len > size) break;
    raw[pos + 16] = raw[pos + 17] = 0;
    buf.set_position(pos + LSA_CHECKSUM_RANGE_OFFSET);
    auto c = packet::fletcher16::checksum_gen(buf, len - LSA_CHECKSUM_RANGE_OFFSET, LSA_CHECKSUM_POS);
    check(c.ok());
    raw[pos + 16] = static_cast<std::uint8_t>(*c >> 8);
    raw[pos + 17] = static_cast<std::uint8_t>(*c);
    pos += len;
  }
  buf.set_position(0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 0xFFFF) return 0;
  // Every log line is formatted (its arguments exercised) and then dropped.
  static base::log::Capture cap("trace");
  cap.clear();

  // As received, then with the checksums made right.
  BufRw buf = rx(data, size);
  walk(buf);
  BufRw fixed = rx(data, size);
  fix_checksums(fixed);
  walk(fixed);
  return 0;
}
