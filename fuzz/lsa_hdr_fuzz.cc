// The LSA header reader in its three forms. A header read without
// verification writes back to the same bytes (its age clamped to MaxAge);
// a verified LSA refreshed into a new buffer verifies again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "bufrw/src/bufrw.h"
#include "fuzz/fuzz_util.h"
#include "packet/src/ospfv2.h"

using namespace packet::ospfv2;
using bufrw::BufRw;
using fuzzutil::check;
using fuzzutil::rx;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 0xFFFF) return 0;

  BufRw plain = rx(data, size);
  auto bare = LsaHdr::read_be_ignore_checksum(plain);
  if (bare.ok()) {
    check(plain.position() == LSA_HDR_LEN && bare->lsa_len >= LSA_HDR_LEN && bare->lsa_age_get() <= MAX_AGE);
    BufRw out = BufRw::new_write(LSA_HDR_LEN);
    check(bare->write_be(out, std::nullopt).ok());
    auto p = out.get_payload();
    check(p.size() == LSA_HDR_LEN);
    const bool clamped = ((data[0] << 8) | data[1]) > MAX_AGE;
    check(std::memcmp(p.data() + (clamped ? 2 : 0), data + (clamped ? 2 : 0), clamped ? 18 : 20) == 0);
  }

  BufRw peek = rx(data, size);
  auto peeked = LsaHdr::peek_be(peek);
  BufRw read = rx(data, size);
  auto verified = LsaHdr::read_be(read);
  check(peeked.ok() == verified.ok());
  if (!verified.ok()) return 0;
  check(peek.position() == 0 && read.position() == LSA_HDR_LEN && *peeked == *verified);
  check(bare.ok() && *bare == *verified);
  check(verified->lsa_len <= size);

  // Refresh: the body copied into a fresh buffer, the next instance in
  // front of it; it must verify with age 0 and the next sequence number.
  BufRw out = BufRw::new_write(verified->lsa_len);
  check(out.prepend_bytes(std::span<const std::uint8_t>(data + LSA_HDR_LEN, verified->lsa_len - LSA_HDR_LEN)).ok());
  check(verified->write_be_refresh(out).ok());
  auto next = LsaHdr::peek_be(out);
  check(next.ok() && next->lsa_age_get() == 0 && next->key() == verified->key());
  check(verified->lsa_age_cmp(*next) == (verified->lsa_seq.value() == LSA_SEQ_MAX ? LsaAgeCmp::Younger : LsaAgeCmp::Older));
  return 0;
}
