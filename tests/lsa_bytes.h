// Whole LSAs as bytes on the wire, for the tests that feed LS Updates to
// the receive path and read back what we send: built around a body with a
// real checksum, their fields read or patched in place, parsed back with
// the codec.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include <gtest/gtest.h>

#include "bufrw/src/bufrw.h"
#include "packet/src/ospfv2.h"
#include "src/ospf/lsa.h"
#include "tests/ospf_fixture.h"
#include "tests/test_util.h"

namespace testutil {

inline Bytes be32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v)};
}

// The age, sequence number and body of an LSA's bytes.
inline std::uint16_t age_of(const Bytes& lsa) { return static_cast<std::uint16_t>(lsa[0] << 8 | lsa[1]); }
inline std::uint32_t seq_of(const Bytes& lsa) {
  return static_cast<std::uint32_t>(lsa[12] << 24 | lsa[13] << 16 | lsa[14] << 8 | lsa[15]);
}
inline Bytes body_of(const Bytes& lsa) { return Bytes(lsa.begin() + packet::ospfv2::LSA_HDR_LEN, lsa.end()); }

// The LSA with its age field (outside the checksum) set to `age`.
inline Bytes with_age(Bytes lsa, std::uint16_t age) {
  lsa[0] = static_cast<std::uint8_t>(age >> 8);
  lsa[1] = static_cast<std::uint8_t>(age);
  return lsa;
}

// A whole LSA around `body`, its checksum computed.
inline Bytes lsa_bytes(packet::ospfv2::LsaType type, std::string_view id, std::string_view adv, std::uint32_t seq,
                       const Bytes& body, std::uint16_t age = 1,
                       packet::ospfv2::Opts opts = packet::ospfv2::Opts::E) {
  const packet::ospfv2::LsaHdr h =
      packet::ospfv2::LsaHdr::make(opts, type, lsid(id), rid(adv), packet::ospf::LsaSeqNum::from_bits(seq),
                                   std::nullopt, static_cast<std::uint16_t>(body.size()));
  bufrw::BufRw b = bufrw::BufRw::new_write(packet::ospfv2::LSA_HDR_LEN + body.size());
  EXPECT_TRUE(b.prepend_bytes(std::span<const std::uint8_t>(body)).ok());
  EXPECT_TRUE(h.write_be(b, age).ok());
  return payload(b);
}

// The LSA the codec reads from `bytes`.
inline std::shared_ptr<quarnrtd::ospf::Lsa> parse(const Bytes& bytes) {
  auto rd = read_buf(bytes);
  auto r = quarnrtd::ospf::Lsa::new_from_buf(rd);
  EXPECT_TRUE(r.ok()) << r.error().text;
  return r.ok() ? *r : nullptr;
}

inline packet::ospfv2::LsaHdrKey key_of(const Bytes& lsa) { return parse(lsa)->hdr.key(); }

}  // namespace testutil
