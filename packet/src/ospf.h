// OSPF value types: identifiers, quantities and the small enumerations that
// the packet codecs, the configuration and every log line share.
//
// Each newtype has a text form `Name(value)` (fmt formatter and debug_fmt),
// a JSON form (to_json / from_json templates found by argument-dependent
// lookup, so this header needs no JSON include: they are instantiated only
// where nlohmann/json.hpp is already in scope) and, where the value is used
// as a key, a std::hash specialisation.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/src/bitset.h"
#include "base/src/debug.h"
#include "base/src/ip.h"
#include "base/src/result.h"
#include "base/src/wire_hash.h"

namespace bufrw {
class BufRw;
}

namespace packet::ospf {

namespace detail {
// Throws the JSON library's type error for `j`; used by the from_json
// templates below so that they stay dependent on the JSON type.
template <class J>
[[noreturn]] void json_type_error(const J& j, const std::string& text) {
  throw J::type_error::create(302, text, &j);
}
// A dotted IPv4 address held in a JSON string; numbers and bad texts throw.
template <class J>
base::Ipv4Addr json_ipv4addr(const J& j) {
  if (!j.is_string()) json_type_error(j, std::string("type must be string, but is ") + j.type_name());
  const auto& s = j.template get_ref<const typename J::string_t&>();
  auto a = base::Ipv4Addr::parse(s);
  if (!a) json_type_error(j, fmt::format("{} is not a valid dotted decimal format", s));
  return *a;
}
}  // namespace detail

// ---------------------------------------------------------------- numbers

// The kernel's interface index.
class IntfId {
 public:
  constexpr IntfId() = default;
  constexpr explicit IntfId(std::uint32_t v) : v_(v) {}
  constexpr std::uint32_t value() const { return v_; }
  // The address whose big-endian value is the index (3 gives 0.0.0.3); used
  // where OSPF carries an interface index in an address field.
  constexpr base::Ipv4Addr to_ipv4addr() const { return base::Ipv4Addr(v_); }
  // Prepends the index as 4 bytes in host byte order (netlink attributes);
  // returns 4, or the seek error when fewer than 4 bytes lie before the
  // cursor (nothing written).
  base::Result<std::size_t> write_native(bufrw::BufRw& buf) const;
  void debug_fmt(std::string& out) const;
  constexpr auto operator<=>(const IntfId&) const = default;

 private:
  std::uint32_t v_ = 0;
};

// An interface MTU in bytes, as the kernel reports it.
class Mtu {
 public:
  constexpr Mtu() = default;
  constexpr explicit Mtu(std::uint32_t v) : v_(v) {}
  constexpr std::uint32_t value() const { return v_; }
  void debug_fmt(std::string& out) const;
  constexpr auto operator<=>(const Mtu&) const = default;

 private:
  std::uint32_t v_ = 0;
};

// The Interface MTU field of Database Description packets.
class OspfMtu {
 public:
  constexpr OspfMtu() = default;
  constexpr explicit OspfMtu(std::uint16_t v) : v_(v) {}
  // The same value when the MTU fits 16 bits, else nothing (the caller
  // decides what to do).
  static constexpr std::optional<OspfMtu> try_from(Mtu m) {
    if (m.value() > 0xFFFF) return std::nullopt;
    return OspfMtu(static_cast<std::uint16_t>(m.value()));
  }
  constexpr std::uint16_t value() const { return v_; }
  void debug_fmt(std::string& out) const;
  constexpr auto operator<=>(const OspfMtu&) const = default;

 private:
  std::uint16_t v_ = 0;
};

// A route metric; 24 bits on the wire in Summary and AS-external LSAs.
class Metric {
 public:
  constexpr Metric() = default;
  constexpr explicit Metric(std::uint32_t v) : v_(v) {}
  constexpr std::uint32_t value() const { return v_; }
  void debug_fmt(std::string& out) const;
  constexpr auto operator<=>(const Metric&) const = default;

 private:
  std::uint32_t v_ = 0;
};

// An interface output cost (the metric of a router-LSA link).
class Cost {
 public:
  constexpr Cost() = default;
  constexpr explicit Cost(std::uint16_t v) : v_(v) {}
  constexpr std::uint16_t value() const { return v_; }
  void debug_fmt(std::string& out) const;
  constexpr auto operator<=>(const Cost&) const = default;

 private:
  std::uint16_t v_ = 0;
};

// Database Description sequence number.
class DdSeqNum {
 public:
  constexpr DdSeqNum() = default;
  constexpr explicit DdSeqNum(std::uint32_t v) : v_(v) {}
  constexpr std::uint32_t value() const { return v_; }
  // Adds one, wrapping from 4294967295 to 0.
  constexpr void inc() { v_ += 1; }
  void debug_fmt(std::string& out) const;
  constexpr auto operator<=>(const DdSeqNum&) const = default;

 private:
  std::uint32_t v_ = 0;
};

// LS sequence number: signed, ordered as signed (0x80000001 is the oldest).
class LsaSeqNum {
 public:
  constexpr LsaSeqNum() = default;
  constexpr explicit LsaSeqNum(std::int32_t v) : v_(v) {}
  // From the 32-bit two's complement pattern as read from the wire.
  static constexpr LsaSeqNum from_bits(std::uint32_t bits) { return LsaSeqNum(static_cast<std::int32_t>(bits)); }
  constexpr std::int32_t value() const { return v_; }
  constexpr std::uint32_t bits() const { return static_cast<std::uint32_t>(v_); }
  // "0x" and the lower-case hex digits of the bit pattern, no leading zeros.
  std::string hex() const;
  void debug_fmt(std::string& out) const;
  constexpr auto operator<=>(const LsaSeqNum&) const = default;

 private:
  std::int32_t v_ = 0;
};

// ---------------------------------------------------------------- addresses

class RouterId {
 public:
  constexpr RouterId() = default;
  constexpr explicit RouterId(base::Ipv4Addr a) : a_(a) {}
  constexpr base::Ipv4Addr addr() const { return a_; }
  void debug_fmt(std::string& out) const;
  constexpr auto operator<=>(const RouterId&) const = default;

 private:
  base::Ipv4Addr a_;
};

class LinkStateId {
 public:
  constexpr LinkStateId() = default;
  constexpr explicit LinkStateId(base::Ipv4Addr a) : a_(a) {}
  constexpr base::Ipv4Addr addr() const { return a_; }
  void debug_fmt(std::string& out) const;
  constexpr auto operator<=>(const LinkStateId&) const = default;

 private:
  base::Ipv4Addr a_;
};

class AreaId {
 public:
  constexpr AreaId() = default;
  constexpr explicit AreaId(base::Ipv4Addr a) : a_(a) {}
  // The address whose big-endian value is `n` (1 gives 0.0.0.1).
  static constexpr AreaId from_u32(std::uint32_t n) { return AreaId(base::Ipv4Addr(n)); }
  // A text holding a '.' must be a dotted IPv4 address ("{} is not a valid
  // dotted decimal format"); any other text an unsigned 32-bit decimal
  // number, optionally with a leading '+' ("{} is not a valid u32 integer").
  static base::Result<AreaId> from_str(std::string_view text);
  constexpr base::Ipv4Addr addr() const { return a_; }
  void debug_fmt(std::string& out) const;
  constexpr auto operator<=>(const AreaId&) const = default;

 private:
  base::Ipv4Addr a_;
};

// ---------------------------------------------------------------- enumerations

enum class Version : std::uint8_t { V2, V3 };
// 2 gives V2, 3 gives V3; anything else "Unknown Ospf Version {}".
base::Result<Version> version_from_u8(std::uint8_t v);
constexpr std::uint8_t version_to_u8(Version v) { return v == Version::V2 ? 2 : 3; }
std::string_view name(Version v);
inline void debug_fmt(std::string& out, Version v) { out.append(name(v)); }

enum class PacketType : std::uint8_t { Hello, DbDesc, LsReq, LsUpdate, LsAck };
// 1 to 5 in declaration order; anything else "Unknown Ospf Packet Type {}".
base::Result<PacketType> packet_type_from_u8(std::uint8_t v);
constexpr std::uint8_t packet_type_to_u8(PacketType t) { return static_cast<std::uint8_t>(t) + 1; }
std::string_view name(PacketType t);
inline void debug_fmt(std::string& out, PacketType t) { out.append(name(t)); }

// Which of two instances of one LSA is the more recent: `Younger` means the
// first one.
enum class LsaAgeCmp : std::uint8_t { Younger, Older, Same };
std::string_view name(LsaAgeCmp c);
inline void debug_fmt(std::string& out, LsaAgeCmp c) { out.append(name(c)); }

// ---------------------------------------------------------------- bit sets

struct RouterClassTag {
  static constexpr std::array<base::BitName, 3> names{{{0x01, "IR"}, {0x02, "ABR"}, {0x04, "ASBR"}}};
  static constexpr std::string_view empty = "EMPTY";
};
// The router's role: internal, area border, AS boundary router.
class RouterClass : public base::NamedBits<RouterClassTag> {
 public:
  using Base = base::NamedBits<RouterClassTag>;
  constexpr RouterClass() = default;
  constexpr explicit RouterClass(std::uint8_t b) : Base(b) {}
  constexpr RouterClass(Base b) : Base(b) {}  // NOLINT: results of | and &
  static const RouterClass EMPTY;
  static const RouterClass IR;
  static const RouterClass ABR;
  static const RouterClass ASBR;
  // The names of the set bits joined by "," ("IR,ABR"); "" when empty.
  std::string to_string() const { return join(","); }
};
inline constexpr RouterClass RouterClass::EMPTY{std::uint8_t{0x00}};
inline constexpr RouterClass RouterClass::IR{std::uint8_t{0x01}};
inline constexpr RouterClass RouterClass::ABR{std::uint8_t{0x02}};
inline constexpr RouterClass RouterClass::ASBR{std::uint8_t{0x04}};

namespace router_lsa {

enum class LinkType : std::uint8_t { P2P, Transit, Stub, Virtual };
// 1 to 4 in declaration order; anything else "Unknown OSPF Router LSA link type".
base::Result<LinkType> link_type_from_u8(std::uint8_t v);
constexpr std::uint8_t link_type_to_u8(LinkType t) { return static_cast<std::uint8_t>(t) + 1; }
std::string_view name(LinkType t);
inline void debug_fmt(std::string& out, LinkType t) { out.append(name(t)); }

struct RouterHdrOptsTag {
  static constexpr std::array<base::BitName, 3> names{{{0x01, "B"}, {0x02, "E"}, {0x04, "V"}}};
  static constexpr std::string_view empty = "EMPTY";
};
// The flags byte of a router-LSA body.
class RouterHdrOpts : public base::NamedBits<RouterHdrOptsTag> {
 public:
  using Base = base::NamedBits<RouterHdrOptsTag>;
  constexpr RouterHdrOpts() = default;
  constexpr explicit RouterHdrOpts(std::uint8_t b) : Base(b) {}
  constexpr RouterHdrOpts(Base b) : Base(b) {}  // NOLINT: results of | and &
  static const RouterHdrOpts EMPTY;
  static const RouterHdrOpts B;  // area border router
  static const RouterHdrOpts E;  // AS boundary router
  static const RouterHdrOpts V;  // virtual link endpoint
};
inline constexpr RouterHdrOpts RouterHdrOpts::EMPTY{std::uint8_t{0x00}};
inline constexpr RouterHdrOpts RouterHdrOpts::B{std::uint8_t{0x01}};
inline constexpr RouterHdrOpts RouterHdrOpts::E{std::uint8_t{0x02}};
inline constexpr RouterHdrOpts RouterHdrOpts::V{std::uint8_t{0x04}};

template <class J>
void to_json(J& j, LinkType t) {
  j = std::string(name(t));
}
template <class J>
void to_json(J& j, const RouterHdrOpts& o) {
  j = J::object();
  j["bits"] = o.bits();
}

}  // namespace router_lsa

// ---------------------------------------------------------------- records

// The LSA count that opens an LS Update body.
struct LsUpdateHdr {
  std::uint32_t lsa_count = 0;

  static base::Result<LsUpdateHdr> read_peek_be(bufrw::BufRw& buf, bool peek);
  static base::Result<LsUpdateHdr> read_be(bufrw::BufRw& buf) { return read_peek_be(buf, false); }
  // Prepends the count; returns 4.
  base::Result<std::uint16_t> write_be(bufrw::BufRw& buf) const;
  void debug_fmt(std::string& out) const;
  bool operator==(const LsUpdateHdr&) const = default;
};

// ---------------------------------------------------------------- LSA bodies

// The fixed parts of the four LSA bodies, as the LSA codec decodes them.
// They hold values only: the codec that reads and writes them checks the
// lengths and keeps the received bytes for re-flooding.

// The head of a router-LSA body: the V/E/B flags and the number of links.
struct RouterHdr {
  router_lsa::RouterHdrOpts options;
  std::uint16_t link_count = 0;

  // RouterHdr { options: B | E, link_count: 2 }
  void debug_fmt(std::string& out) const;
  bool operator==(const RouterHdr&) const = default;
};

// One router-LSA link (its TOS entries are not kept).
struct RouterLink {
  base::Ipv4Addr link_id;
  base::Ipv4Addr link_data;
  router_lsa::LinkType link_type = router_lsa::LinkType::P2P;
  std::uint8_t tos_count = 0;
  Cost metric_cost;

  void debug_fmt(std::string& out) const;
  bool operator==(const RouterLink&) const = default;
};

// A network-LSA body: the network's mask and its attached routers, in
// their wire order.
struct Network {
  base::Ipv4Addr net_mask;
  std::vector<RouterId> routers;

  void debug_fmt(std::string& out) const;
  bool operator==(const Network&) const = default;
};

// A summary-LSA body (both LS types 3 and 4): mask and the TOS 0 metric.
struct SummaryLsa {
  base::Ipv4Addr net_mask;
  Metric metric;

  void debug_fmt(std::string& out) const;
  bool operator==(const SummaryLsa&) const = default;
};

struct AsExtMetricOptsTag {
  static constexpr std::array<base::BitName, 1> names{{{0x80, "E_TYPE_2"}}};
  static constexpr std::string_view empty = "EMPTY";
};
// The byte in front of an AS-external metric; E_TYPE_2 marks a type 2
// (external-only) metric.
class AsExtMetricOpts : public base::NamedBits<AsExtMetricOptsTag> {
 public:
  using Base = base::NamedBits<AsExtMetricOptsTag>;
  constexpr AsExtMetricOpts() = default;
  constexpr explicit AsExtMetricOpts(std::uint8_t b) : Base(b) {}
  constexpr AsExtMetricOpts(Base b) : Base(b) {}  // NOLINT: results of | and &
  static const AsExtMetricOpts EMPTY;
  static const AsExtMetricOpts E_TYPE_2;
};
inline constexpr AsExtMetricOpts AsExtMetricOpts::EMPTY{std::uint8_t{0x00}};
inline constexpr AsExtMetricOpts AsExtMetricOpts::E_TYPE_2{std::uint8_t{0x80}};

// An AS-external-LSA body (TOS 0 only).
struct AsExternalLsa {
  base::Ipv4Addr net_mask;
  AsExtMetricOpts metric_opts;
  Metric metric;  // 24 bits on the wire
  base::Ipv4Addr fwd_addr;
  std::uint32_t route_tag = 0;

  void debug_fmt(std::string& out) const;
  bool operator==(const AsExternalLsa&) const = default;
};

// ---------------------------------------------------------------- JSON

template <class J>
void to_json(J& j, IntfId v) {
  j = v.value();
}
template <class J>
void to_json(J& j, Mtu v) {
  j = v.value();
}
template <class J>
void to_json(J& j, Metric v) {
  j = v.value();
}
template <class J>
void to_json(J& j, Cost v) {
  j = v.value();
}
template <class J>
void to_json(J& j, LsaSeqNum v) {
  j = v.hex();
}
template <class J>
void to_json(J& j, RouterId v) {
  j = v.addr().to_string();
}
template <class J>
void to_json(J& j, LinkStateId v) {
  j = v.addr().to_string();
}
template <class J>
void to_json(J& j, AreaId v) {
  j = v.addr().to_string();
}
// The identifiers are read only from a JSON string holding the dotted
// address; a number is refused.
template <class J>
void from_json(const J& j, RouterId& v) {
  v = RouterId(detail::json_ipv4addr(j));
}
template <class J>
void from_json(const J& j, LinkStateId& v) {
  v = LinkStateId(detail::json_ipv4addr(j));
}
template <class J>
void from_json(const J& j, AreaId& v) {
  v = AreaId(detail::json_ipv4addr(j));
}
template <class J>
void to_json(J& j, Version v) {
  j = std::string(name(v));
}
template <class J>
void to_json(J& j, PacketType v) {
  j = std::string(name(v));
}
template <class J>
void to_json(J& j, const RouterHdr& v) {
  j = J::object();
  J options;
  router_lsa::to_json(options, v.options);
  j["options"] = std::move(options);
  j["link_count"] = v.link_count;
}
template <class J>
void to_json(J& j, const RouterLink& v) {
  j = J::object();
  j["link_id"] = v.link_id.to_string();
  j["link_data"] = v.link_data.to_string();
  j["link_type"] = std::string(router_lsa::name(v.link_type));
  j["tos_count"] = v.tos_count;
  j["metric_cost"] = v.metric_cost.value();
}
template <class J>
void to_json(J& j, const Network& v) {
  j = J::object();
  j["net_mask"] = v.net_mask.to_string();
  J routers = J::array();
  for (const auto& r : v.routers) routers.push_back(r.addr().to_string());
  j["routers"] = std::move(routers);
}
template <class J>
void to_json(J& j, const SummaryLsa& v) {
  j = J::object();
  j["net_mask"] = v.net_mask.to_string();
  j["metric"] = v.metric.value();
}
template <class J>
void to_json(J& j, const AsExtMetricOpts& o) {
  j = J::object();
  j["bits"] = o.bits();
}
template <class J>
void to_json(J& j, const AsExternalLsa& v) {
  j = J::object();
  j["net_mask"] = v.net_mask.to_string();
  J metric_opts;
  to_json(metric_opts, v.metric_opts);
  j["metric_opts"] = std::move(metric_opts);
  j["metric"] = v.metric.value();
  j["fwd_addr"] = v.fwd_addr.to_string();
  j["route_tag"] = v.route_tag;
}
}  // namespace packet::ospf

// ---------------------------------------------------------------- fmt

// Every value type's text form is its diagnostic form.

QUARNRTD_DEBUG_FORMATTER(packet::ospf::IntfId)
QUARNRTD_DEBUG_FORMATTER(packet::ospf::Mtu)
QUARNRTD_DEBUG_FORMATTER(packet::ospf::OspfMtu)
QUARNRTD_DEBUG_FORMATTER(packet::ospf::Metric)
QUARNRTD_DEBUG_FORMATTER(packet::ospf::Cost)
QUARNRTD_DEBUG_FORMATTER(packet::ospf::DdSeqNum)
QUARNRTD_DEBUG_FORMATTER(packet::ospf::LsaSeqNum)
QUARNRTD_DEBUG_FORMATTER(packet::ospf::RouterId)
QUARNRTD_DEBUG_FORMATTER(packet::ospf::LinkStateId)
QUARNRTD_DEBUG_FORMATTER(packet::ospf::AreaId)
QUARNRTD_DEBUG_FORMATTER(packet::ospf::Version)
QUARNRTD_DEBUG_FORMATTER(packet::ospf::PacketType)
QUARNRTD_DEBUG_FORMATTER(packet::ospf::LsaAgeCmp)
QUARNRTD_DEBUG_FORMATTER(packet::ospf::RouterClass)
QUARNRTD_DEBUG_FORMATTER(packet::ospf::router_lsa::LinkType)
QUARNRTD_DEBUG_FORMATTER(packet::ospf::router_lsa::RouterHdrOpts)
QUARNRTD_DEBUG_FORMATTER(packet::ospf::LsUpdateHdr)
QUARNRTD_DEBUG_FORMATTER(packet::ospf::RouterHdr)
QUARNRTD_DEBUG_FORMATTER(packet::ospf::RouterLink)
QUARNRTD_DEBUG_FORMATTER(packet::ospf::Network)
QUARNRTD_DEBUG_FORMATTER(packet::ospf::SummaryLsa)
QUARNRTD_DEBUG_FORMATTER(packet::ospf::AsExtMetricOpts)
QUARNRTD_DEBUG_FORMATTER(packet::ospf::AsExternalLsa)

// ---------------------------------------------------------------- hashing

template <>
struct std::hash<packet::ospf::IntfId> {
  std::size_t operator()(const packet::ospf::IntfId& v) const noexcept { return std::hash<std::uint32_t>{}(v.value()); }
};
// Router ids come from the wire: hashed with the process's seed.
template <>
struct std::hash<packet::ospf::RouterId> {
  std::size_t operator()(const packet::ospf::RouterId& v) const noexcept {
    return base::wire_seed().hash32(v.addr().to_u32());
  }
};
// Link State IDs and area ids are chosen by whoever sends the packet (an
// area id read from a header keys a lookup before it is known to be ours):
// hashed with the process's seed too.
template <>
struct std::hash<packet::ospf::LinkStateId> {
  std::size_t operator()(const packet::ospf::LinkStateId& v) const noexcept {
    return base::wire_seed().hash32(v.addr().to_u32());
  }
};
template <>
struct std::hash<packet::ospf::AreaId> {
  std::size_t operator()(const packet::ospf::AreaId& v) const noexcept {
    return base::wire_seed().hash32(v.addr().to_u32());
  }
};
