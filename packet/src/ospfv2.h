// OSPFv2 wire formats: the 24-byte packet header, the bodies of the five
// packet types and the 20-byte LSA header (RFC 2328 appendix A).
//
// Readers take a buffer whose cursor stands on the first byte to read and
// move the cursor past what they consume (`peek` forms move it back).
// Writers build packets back to front: each prepends its record in front of
// the cursor, leaves the cursor on the record's first byte and returns the
// number of bytes written. A packet is built body first, header last.
//
// JSON forms are to_json templates found by argument-dependent lookup (as in
// ospf.h), so this header needs no JSON include.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/src/bitset.h"
#include "base/src/debug.h"
#include "base/src/ip.h"
#include "base/src/result.h"
#include "base/src/wire_hash.h"
#include "packet/src/ospf.h"

namespace bufrw {
class BufRw;
}

namespace packet::ospfv2 {

using ospf::AreaId;
using ospf::DdSeqNum;
using ospf::LinkStateId;
using ospf::LsaAgeCmp;
using ospf::LsaSeqNum;
using ospf::LsUpdateHdr;
using ospf::OspfMtu;
using ospf::PacketType;
using ospf::RouterId;
using ospf::Version;

// ---------------------------------------------------------------- constants

inline constexpr std::uint16_t OSPF_HDR_LEN = 24;
inline constexpr std::uint16_t HELLO_FIXED_LEN = 20;
// The smallest packet length that holds a header and a Hello without
// neighbours.
inline constexpr std::uint16_t HELLO_PACKET_MIN_LEN = OSPF_HDR_LEN + HELLO_FIXED_LEN;
inline constexpr std::uint16_t DD_HDR_LEN = 8;
inline constexpr std::uint16_t LS_REQ_LEN = 12;
inline constexpr std::uint16_t LS_UPDATE_HDR_LEN = 4;
inline constexpr std::uint16_t LSA_HDR_LEN = 20;
// LSA bodies on the wire: a router-LSA's flags and link count, each link,
// each TOS entry of a link; a network-LSA's mask and each attached router;
// the whole body of a summary and of an AS-external LSA (one TOS 0 metric).
inline constexpr std::uint16_t ROUTER_LSA_HEAD_LEN = 4;
inline constexpr std::uint16_t ROUTER_LSA_LINK_LEN = 12;
inline constexpr std::uint16_t ROUTER_LSA_TOS_LEN = 4;
inline constexpr std::uint16_t NETWORK_LSA_MASK_LEN = 4;
inline constexpr std::uint16_t NETWORK_LSA_ROUTER_LEN = 4;
inline constexpr std::uint16_t SUMMARY_LSA_LEN = 8;
inline constexpr std::uint16_t EXTERNAL_LSA_LEN = 16;
// The LS checksum covers the LSA from its third byte (after the age); its
// check bytes sit at this offset of that range (bytes 16-17 of the LSA).
inline constexpr std::uint16_t LSA_CHECKSUM_RANGE_OFFSET = 2;
inline constexpr std::uint16_t LSA_CHECKSUM_POS = 14;

inline constexpr std::uint16_t MAX_AGE = 3600;
inline constexpr std::uint16_t MAX_AGE_DIFF = 900;
inline constexpr std::int32_t LSA_SEQ_MAX = 0x7FFFFFFF;
// The number a refresh continues with after LSA_SEQ_MAX (the initial one).
inline constexpr std::int32_t LSA_SEQ_INITIAL = -0x7FFFFFFF;  // 0x80000001

// ---------------------------------------------------------------- LsaType

enum class LsaType : std::uint8_t { Router, Network, NetworkSummary, AsbrSummary, AsExternal };

// Wire value: position + 1 (Router 1 .. AsExternal 5); one byte in LSA
// headers, 32 bits in LS Request entries.
constexpr std::uint8_t lsa_type_to_u8(LsaType t) { return static_cast<std::uint8_t>(t) + 1; }
constexpr std::uint32_t lsa_type_to_u32(LsaType t) { return lsa_type_to_u8(t); }
// 1 to 5 give the type; anything else "Unknown LSA Type {}".
base::Result<LsaType> lsa_type_from_u8(std::uint8_t v);
base::Result<LsaType> lsa_type_from_u32(std::uint32_t v);
// "Router", "Network", "NetworkSummary", "AsbrSummary", "AsExternal".
std::string_view name(LsaType t);
inline void debug_fmt(std::string& out, LsaType t) { out.append(name(t)); }

// ---------------------------------------------------------------- LsaHdrKey

// The identity of an LSA: it keys every LSA map, retransmission list and
// timer event. Equality and hashing use exactly these three fields. The
// order is the listing order of LSA headers (type, advertising router, link
// state id), so a map keyed by it iterates as the LSDB is listed.
struct LsaHdrKey {
  LsaType lsa_type = LsaType::Router;
  LinkStateId lsa_id;
  RouterId lsa_router_id;

  bool operator==(const LsaHdrKey&) const = default;
  std::strong_ordering operator<=>(const LsaHdrKey& o) const {
    if (auto c = lsa_type <=> o.lsa_type; c != 0) return c;
    if (auto c = lsa_router_id <=> o.lsa_router_id; c != 0) return c;
    return lsa_id <=> o.lsa_id;
  }
  // The key in one word, the type over the top byte of the Link State ID
  // (keys of different types may share a word, one of each type at most):
  // the hash for tables that mix it with the process's seed themselves
  // (base::ProbeTable).
  std::uint64_t word() const {
    return ((std::uint64_t(lsa_id.addr().to_u32()) << 32) | lsa_router_id.addr().to_u32()) ^
           (std::uint64_t(static_cast<std::uint8_t>(lsa_type)) << 56);
  }
  // LsaHdrKey { lsa_type: Router, lsa_id: LinkStateId(..), lsa_router_id: RouterId(..) }
  void debug_fmt(std::string& out) const;
};

// ---------------------------------------------------------------- bit sets

struct OptsTag {
  static constexpr std::array<base::BitName, 5> names{
      {{0x02, "E"}, {0x04, "MC"}, {0x08, "NP"}, {0x10, "L"}, {0x20, "DC"}}};
  static constexpr std::string_view empty = "EMPTY";
};
// The options byte of Hello and Database Description packets and of LSA
// headers. Hello and DD readers keep only the named bits. An LSA header
// keeps the byte exactly as received, since the stored checksum covers it
// and the LSA is flooded on unchanged; the unnamed bits are masked wherever
// bits are tested or shown (text, debug and JSON forms) and compared: two
// sets that show the same bits are equal, and hash alike, whatever unnamed
// bits their raw bytes carry. `bits()` stays the raw byte for writing.
class Opts : public base::NamedBits<OptsTag> {
 public:
  using Base = base::NamedBits<OptsTag>;
  static constexpr std::uint8_t NAMED_BITS = 0x3E;
  constexpr Opts() = default;
  constexpr explicit Opts(std::uint8_t b) : Base(b) {}
  constexpr Opts(Base b) : Base(b) {}  // NOLINT: results of | and &
  static constexpr Opts from_bits_truncate(std::uint8_t b) { return Opts(static_cast<std::uint8_t>(b & NAMED_BITS)); }
  static constexpr Opts from_bits_retain(std::uint8_t b) { return Opts(b); }
  // The named bits alone.
  constexpr Opts named() const { return from_bits_truncate(bits()); }
  constexpr bool is_empty() const { return named().bits() == 0; }
  // Set operations keep the type, so that their results compare as options.
  constexpr Opts operator|(Opts o) const { return Opts(static_cast<std::uint8_t>(bits() | o.bits())); }
  constexpr Opts operator&(Opts o) const { return Opts(static_cast<std::uint8_t>(bits() & o.bits())); }
  constexpr bool operator==(const Opts& o) const { return named().bits() == o.named().bits(); }
  // By the named bits, as equality.
  constexpr std::strong_ordering operator<=>(const Opts& o) const { return named().bits() <=> o.named().bits(); }
  static const Opts EMPTY;
  static const Opts E;
  static const Opts MC;
  static const Opts NP;
  static const Opts L;
  static const Opts DC;
};
inline constexpr Opts Opts::EMPTY{std::uint8_t{0x00}};
inline constexpr Opts Opts::E{std::uint8_t{0x02}};
inline constexpr Opts Opts::MC{std::uint8_t{0x04}};
inline constexpr Opts Opts::NP{std::uint8_t{0x08}};
inline constexpr Opts Opts::L{std::uint8_t{0x10}};
inline constexpr Opts Opts::DC{std::uint8_t{0x20}};

struct DdFlagsTag {
  static constexpr std::array<base::BitName, 3> names{{{0x01, "MS"}, {0x02, "M"}, {0x04, "I"}}};
  static constexpr std::string_view empty = "EMPTY";
};
// The flags byte of a Database Description packet.
class DdFlags : public base::NamedBits<DdFlagsTag> {
 public:
  using Base = base::NamedBits<DdFlagsTag>;
  static constexpr std::uint8_t NAMED_BITS = 0x07;
  constexpr DdFlags() = default;
  constexpr explicit DdFlags(std::uint8_t b) : Base(b) {}
  constexpr DdFlags(Base b) : Base(b) {}  // NOLINT: results of | and &
  // Keeps the low three bits.
  static constexpr DdFlags from_bits_truncate(std::uint8_t b) {
    return DdFlags(static_cast<std::uint8_t>(b & NAMED_BITS));
  }
  static constexpr DdFlags from_bits_retain(std::uint8_t b) { return DdFlags(b); }
  static const DdFlags EMPTY;
  static const DdFlags MS;
  static const DdFlags M;
  static const DdFlags I;
};
inline constexpr DdFlags DdFlags::EMPTY{std::uint8_t{0x00}};
inline constexpr DdFlags DdFlags::MS{std::uint8_t{0x01}};
inline constexpr DdFlags DdFlags::M{std::uint8_t{0x02}};
inline constexpr DdFlags DdFlags::I{std::uint8_t{0x04}};

// ---------------------------------------------------------------- OSPF header

enum class HdrAuType : std::uint16_t { AuNone = 0, AuSimple = 1, AuCrypto = 2 };
// 0, 1, 2; anything else "Unknown Ospf Auth Header Type {}".
base::Result<HdrAuType> hdr_au_type_from_u16(std::uint16_t v);
constexpr std::uint16_t hdr_au_type_to_u16(HdrAuType t) { return static_cast<std::uint16_t>(t); }
std::string_view name(HdrAuType t);
inline void debug_fmt(std::string& out, HdrAuType t) { out.append(name(t)); }

// The 24-byte OSPF packet header. The checksum is not stored: the reader
// verifies it and the writer computes it.
struct Hdr {
  PacketType packet_type = PacketType::Hello;
  std::uint16_t packet_len = 0;  // whole packet, header included
  RouterId router_id;
  AreaId area_id;
  HdrAuType au_type = HdrAuType::AuNone;
  std::uint64_t au_data = 0;  // the 8 authentication bytes, big-endian

  // Reads, checks and checksums the header at the cursor. The checksum
  // field in the buffer is overwritten with zero on the way. A packet
  // length below 24 or beyond the bytes received (up to the end mark) is
  // invalid data. On success the end mark is set to the packet's end, so
  // that the body walks ignore bytes trailing the packet, and the cursor
  // stands on the first body byte (`peek`: on the header's first byte).
  static base::Result<Hdr> read_peek_be(bufrw::BufRw& buf, bool peek);
  static base::Result<Hdr> read_be(bufrw::BufRw& buf) { return read_peek_be(buf, false); }
  // Prepends the header in front of a body already in the buffer and fills
  // in the checksum over packet_len bytes (the caller sets packet_len to
  // the body length + 24). Returns 24.
  base::Result<std::uint16_t> write_be(bufrw::BufRw& buf) const;

  void debug_fmt(std::string& out) const;
  bool operator==(const Hdr&) const = default;
};

// ---------------------------------------------------------------- Hello

// Where a Hello's neighbour list is written from: the sender's own
// records, read one router id at a time, so that nothing is staged.
class HelloNeighSource {
 public:
  virtual std::size_t size() const = 0;
  // The i-th neighbour in packet order.
  virtual RouterId at(std::size_t i) const = 0;

 protected:
  ~HelloNeighSource() = default;
};

struct Hello {
  base::Ipv4Addr net_mask;
  std::uint16_t hello_interval = 0;  // seconds
  Opts options;
  std::uint8_t priority = 0;
  std::uint32_t dead_interval = 0;  // seconds
  base::Ipv4Addr dr_ip;
  base::Ipv4Addr bdr_ip;
  std::vector<RouterId> neighs;  // in packet order

  // Reads a Hello body; packet_len is the header's packet length, which
  // gives the neighbour count (packet_len - 44) / 4. With `peek` the cursor
  // ends on the body's first byte, otherwise after the last neighbour.
  static base::Result<Hello> read_peek_be(bufrw::BufRw& buf, std::uint16_t packet_len, bool peek);
  static base::Result<Hello> read_be(bufrw::BufRw& buf, std::uint16_t packet_len) {
    return read_peek_be(buf, packet_len, false);
  }
  static base::Result<Hello> peek_be(bufrw::BufRw& buf, std::uint16_t packet_len) {
    return read_peek_be(buf, packet_len, true);
  }
  // Prepends the body: 20 + 4 x neighbours bytes.
  base::Result<std::uint16_t> write_be(bufrw::BufRw& buf) const;
  // Prepends the body with the fixed part of this Hello and the neighbour
  // list of `neighs_from` (this Hello's own `neighs` is not used), written
  // straight into the buffer.
  base::Result<std::uint16_t> write_be_from(bufrw::BufRw& buf, const HelloNeighSource& neighs_from) const;

  void debug_fmt(std::string& out) const;
  bool operator==(const Hello&) const = default;
};

// A received Hello read in place: the fixed part is copied into `hello`
// (its `neighs` left empty), the neighbour list stays in the packet buffer
// and is read from there, so reading one allocates nothing. Valid while
// that buffer is.
struct HelloRx {
  Hello hello;
  std::span<const std::uint8_t> neigh_bytes;

  std::size_t neigh_count() const { return neigh_bytes.size() / 4; }
  RouterId neigh(std::size_t i) const;
  bool lists(RouterId id) const;

  // As Hello::read_peek_be.
  static base::Result<HelloRx> read_peek_be(bufrw::BufRw& buf, std::uint16_t packet_len, bool peek);
  static base::Result<HelloRx> read_be(bufrw::BufRw& buf, std::uint16_t packet_len) {
    return read_peek_be(buf, packet_len, false);
  }
  static base::Result<HelloRx> peek_be(bufrw::BufRw& buf, std::uint16_t packet_len) {
    return read_peek_be(buf, packet_len, true);
  }
};

// ---------------------------------------------------------------- DD

// The 8-byte head of a Database Description body; LSA headers follow it.
struct DdHdr {
  OspfMtu intf_mtu;
  Opts options;
  DdFlags flags;
  DdSeqNum dd_seq;

  // A flags byte above 7 is "DD Flags Invalid (5 msb non zero) {}".
  static base::Result<DdHdr> read_peek_be(bufrw::BufRw& buf, bool peek);
  static base::Result<DdHdr> read_be(bufrw::BufRw& buf) { return read_peek_be(buf, false); }
  // Fails with the same error (nothing written) when the stored flags
  // value is above 7. Returns 8.
  base::Result<std::uint16_t> write_be(bufrw::BufRw& buf) const;

  void debug_fmt(std::string& out) const;
  bool operator==(const DdHdr&) const = default;
};

// ---------------------------------------------------------------- LS Request

// One 12-byte LS Request entry.
struct LsReq {
  LsaType ls_type = LsaType::Router;
  LinkStateId ls_id;
  RouterId ls_ad_rid;

  // An LS type outside 1 to 5 is "Unknown LSA Type {}".
  static base::Result<LsReq> read_peek_be(bufrw::BufRw& buf, bool peek);
  static base::Result<LsReq> read_be(bufrw::BufRw& buf) { return read_peek_be(buf, false); }
  // Returns 12.
  base::Result<std::uint16_t> write_be(bufrw::BufRw& buf) const;

  LsaHdrKey key() const { return LsaHdrKey{ls_type, ls_id, ls_ad_rid}; }
  void debug_fmt(std::string& out) const;
  bool operator==(const LsReq&) const = default;
};

// ---------------------------------------------------------------- LSA header

// The 20-byte LSA header.
struct LsaHdr {
  // Seconds. The one field changed in place even through a shared,
  // otherwise read-only LSA (the LSDB, retransmission lists and flood
  // queues share one record): use lsa_age_get / lsa_age_set.
  mutable std::uint16_t lsa_age = 0;
  Opts lsa_opts;  // as received: all eight bits (see Opts)
  LsaType lsa_type = LsaType::Router;
  LinkStateId lsa_id;
  RouterId lsa_router_id;  // the advertising router
  LsaSeqNum lsa_seq;
  // Absent in a header built locally whose checksum is still to be
  // computed; present, as received, in every header read from a buffer.
  std::optional<std::uint16_t> lsa_checksum;
  std::uint16_t lsa_len = 0;  // whole LSA, header included

  // Age 0 and lsa_len = payload_len + 20 (payload_len: the body length).
  static LsaHdr make(Opts lsa_opts, LsaType lsa_type, LinkStateId lsa_id, RouterId lsa_router_id,
                     LsaSeqNum lsa_seq, std::optional<std::uint16_t> lsa_checksum, std::uint16_t payload_len);
  // Every field as given, no check.
  static LsaHdr make_plain(std::uint16_t lsa_age, Opts lsa_opts, LsaType lsa_type, LinkStateId lsa_id,
                           RouterId lsa_router_id, LsaSeqNum lsa_seq, std::optional<std::uint16_t> lsa_checksum,
                           std::uint16_t lsa_len);

  LsaHdrKey key() const { return LsaHdrKey{lsa_type, lsa_id, lsa_router_id}; }
  std::uint16_t lsa_age_get() const { return lsa_age; }
  void lsa_age_set(std::uint16_t new_age) const { lsa_age = new_age; }
  // The instance carrying the largest sequence number has aged out.
  bool lsa_seq_is_wrapping() const { return lsa_seq.value() == LSA_SEQ_MAX && lsa_age == MAX_AGE; }

  // Reads the header at the cursor. A received age above MaxAge reads as
  // MaxAge. A length field below 20 is invalid data in every form. Unless
  // `ignore_checksum`, the Fletcher checksum of the whole LSA (lsa_len bytes
  // from the header on, up to the end mark) is verified; a failure returns
  // its text unlogged (the caller logs it, under its own rate limit) and
  // leaves the cursor 2 bytes into the header. On success the
  // cursor ends after the header, or on its first byte with `peek`.
  static base::Result<LsaHdr> read_peek_be(bufrw::BufRw& buf, bool peek, bool ignore_checksum);
  // At the start of a whole LSA; the cursor ends on the body.
  static base::Result<LsaHdr> read_be(bufrw::BufRw& buf) { return read_peek_be(buf, false, false); }
  static base::Result<LsaHdr> peek_be(bufrw::BufRw& buf) { return read_peek_be(buf, true, false); }
  // Bare headers of Database Description and LS Ack packets.
  static base::Result<LsaHdr> read_be_ignore_checksum(bufrw::BufRw& buf) { return read_peek_be(buf, false, true); }

  // Prepends the header in front of the body already in the buffer (from
  // the cursor on, lsa_len covering it). `lsa_age_opt` replaces the stored
  // age on the wire; `refresh` writes the next instance instead: age 0,
  // sequence number + 1 (LSA_SEQ_MAX wraps to LSA_SEQ_INITIAL) and a fresh
  // checksum. Without refresh a stored checksum is written unchanged and
  // an absent one is computed. The stored header never changes. Returns 20.
  base::Result<std::uint16_t> write_be_private(bufrw::BufRw& buf, std::optional<std::uint16_t> lsa_age_opt,
                                               bool refresh) const;
  base::Result<std::uint16_t> write_be(bufrw::BufRw& buf, std::optional<std::uint16_t> lsa_age) const {
    return write_be_private(buf, lsa_age, false);
  }
  base::Result<std::uint16_t> write_be_refresh(bufrw::BufRw& buf) const {
    return write_be_private(buf, std::nullopt, true);
  }
  // The Fletcher check value of the lsa_len-byte LSA at the cursor, whose
  // checksum field is zero; the cursor ends where it started.
  base::Result<std::uint16_t> checksum_calc(bufrw::BufRw& buf) const;

  // Younger when this is the more recent instance of the same LSA, Older
  // when `other` is, Same when they count as one instance (RFC 2328
  // 13.1). Both must have the same key: a mismatch is a fatal internal
  // error.
  LsaAgeCmp lsa_age_cmp(const LsaHdr& other) const;

  // Listing order: LS type, then advertising router, then link state id;
  // instances of one LSA then by sequence number, checksum (absent first),
  // age, options (shown bits) and length. Equality is exactly "neither
  // orders first", and the hash covers the same fields, so ordered and
  // hashed sets of headers keep every distinct instance apart. The age is
  // part of that identity: a header held as a set element must not be aged
  // in place (lsa_age_set) while it is there.
  std::weak_ordering cmp(const LsaHdr& o) const;
  std::weak_ordering operator<=>(const LsaHdr& o) const { return cmp(o); }
  bool operator==(const LsaHdr& o) const { return std::is_eq(cmp(o)); }

  // "LSA HDR v2 Type:Router Id:LinkStateId(..) Src:RouterId(..) Seq:0x80000001 Age:0"
  std::string to_string() const;
  void debug_fmt(std::string& out) const;
};

// ---------------------------------------------------------------- JSON

template <class J>
void to_json(J& j, LsaType t) {
  j = std::string(name(t));
}
template <class J>
void to_json(J& j, const Opts& o) {
  j = J::object();
  j["bits"] = o.named().bits();
}
template <class J>
void to_json(J& j, const LsaHdr& h) {
  j = J::object();
  j["lsa_age"] = h.lsa_age_get();
  J opts;
  to_json(opts, h.lsa_opts);
  j["lsa_opts"] = std::move(opts);
  j["lsa_type"] = std::string(name(h.lsa_type));
  j["lsa_id"] = h.lsa_id.addr().to_string();
  j["lsa_router_id"] = h.lsa_router_id.addr().to_string();
  j["lsa_seq"] = h.lsa_seq.hex();
  j["lsa_checksum"] = h.lsa_checksum ? fmt::format("{:#x}", *h.lsa_checksum) : std::string("none");
  j["lsa_len"] = h.lsa_len;
}

}  // namespace packet::ospfv2

// ---------------------------------------------------------------- fmt

// Text forms: the name for enumerations, "E | MC" for bit sets, the
// diagnostic form for records; LsaHdr has a text form of its own.

QUARNRTD_DEBUG_FORMATTER(packet::ospfv2::LsaType)
QUARNRTD_DEBUG_FORMATTER(packet::ospfv2::LsaHdrKey)
QUARNRTD_DEBUG_FORMATTER(packet::ospfv2::Opts)
QUARNRTD_DEBUG_FORMATTER(packet::ospfv2::DdFlags)
QUARNRTD_DEBUG_FORMATTER(packet::ospfv2::HdrAuType)
QUARNRTD_DEBUG_FORMATTER(packet::ospfv2::Hdr)
QUARNRTD_DEBUG_FORMATTER(packet::ospfv2::Hello)
QUARNRTD_DEBUG_FORMATTER(packet::ospfv2::DdHdr)
QUARNRTD_DEBUG_FORMATTER(packet::ospfv2::LsReq)

QUARNRTD_METHOD_FORMATTER(packet::ospfv2::LsaHdr, to_string)

// ---------------------------------------------------------------- hashing

// Keys come from the wire: hashed with the process's seed.
template <>
struct std::hash<packet::ospfv2::LsaHdrKey> {
  std::size_t operator()(const packet::ospfv2::LsaHdrKey& k) const noexcept {
    return base::wire_seed().hash32(k.lsa_id.addr().to_u32(), k.lsa_router_id.addr().to_u32(),
                                    static_cast<std::uint8_t>(k.lsa_type));
  }
};
// The shown bits only, as Opts equality.
template <>
struct std::hash<packet::ospfv2::Opts> {
  std::size_t operator()(const packet::ospfv2::Opts& o) const noexcept {
    return std::hash<std::uint8_t>{}(o.named().bits());
  }
};
// Every field that LsaHdr::cmp compares, and no other.
template <>
struct std::hash<packet::ospfv2::LsaHdr> {
  std::size_t operator()(const packet::ospfv2::LsaHdr& h) const noexcept;
};
