/*
 * Converts OSPF protocol values: raw wire codes and area text become typed values or an
 * invalid-data error, and typed values become text. The single-value wrappers share two helpers
 * that append name(value) to the caller's string, while structs with named fields go through
 * base::DebugStruct. Buffer access is limited to the interface id and the link state update count;
 * both are written backward in front of the cursor, and the count is also read forward from it.
 */
#include "packet/src/ospf.h"

#include "bufrw/src/bufrw.h"

namespace packet::ospf {

namespace {
// The 64-bit parameter takes signed and unsigned 32-bit values alike without changing them.
void debug_num(std::string& out, std::string_view name, std::int64_t v) {
  fmt::format_to(std::back_inserter(out), "{}({})", name, v);
}
void debug_addr(std::string& out, std::string_view name, base::Ipv4Addr a) {
  fmt::format_to(std::back_inserter(out), "{}({})", name, a.to_string());
}

// Unsigned 32-bit decimal: an optional '+', then one or more digits, no
// overflow.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after each digit keeps v small enough that the next multiplication cannot overflow
    // 64 bits. 4294967295 passes, while 4294967296 fails on its last digit.
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}
}  // namespace

// Host byte order, unlike LsUpdateHdr::write_be, so the bytes depend on the machine.
base::Result<std::size_t> IntfId::write_native(bufrw::BufRw& buf) const { return buf.prepend_u32_ne(v_); }

void IntfId::debug_fmt(std::string& out) const { debug_num(out, "IntfId", v_); }
void Mtu::debug_fmt(std::string& out) const { debug_num(out, "Mtu", v_); }
void OspfMtu::debug_fmt(std::string& out) const { debug_num(out, "OspfMtu", v_); }
void Metric::debug_fmt(std::string& out) const { debug_num(out, "Metric", v_); }
void Cost::debug_fmt(std::string& out) const { debug_num(out, "Cost", v_); }
void DdSeqNum::debug_fmt(std::string& out) const { debug_num(out, "DdSeqNum", v_); }
void LsaSeqNum::debug_fmt(std::string& out) const { debug_num(out, "LsaSeqNum", v_); }

// The # flag adds the 0x prefix; digits are not padded, so 1 prints as 0x1.
std::string LsaSeqNum::hex() const { return fmt::format("{:#x}", bits()); }

void RouterId::debug_fmt(std::string& out) const { debug_addr(out, "RouterId", a_); }
void LinkStateId::debug_fmt(std::string& out) const { debug_addr(out, "LinkStateId", a_); }
void AreaId::debug_fmt(std::string& out) const { debug_addr(out, "AreaId", a_); }

base::Result<AreaId> AreaId::from_str(std::string_view text) {
  // A single dot commits the text to the address form, with no fallback to a number; "10" takes
  // the integer path, and empty text fails there.
  if (text.find('.') != std::string_view::npos) {
    auto a = base::Ipv4Addr::parse(text);
    if (!a) return base::Error::invalid_data(fmt::format("{} is not a valid dotted decimal format", text));
    return AreaId(*a);
  }
  auto n = parse_u32(text);
  if (!n) return base::Error::invalid_data(fmt::format("{} is not a valid u32 integer", text));
  return AreaId::from_u32(*n);
}

base::Result<Version> version_from_u8(std::uint8_t v) {
  switch (v) {
    case 2:
      return Version::V2;
    case 3:
      return Version::V3;
    default:
      return base::Error::invalid_data(fmt::format("Unknown Ospf Version {}", v));
  }
}

std::string_view name(Version v) { return v == Version::V2 ? "V2" : "V3"; }

base::Result<PacketType> packet_type_from_u8(std::uint8_t v) {
  if (v < 1 || v > 5) return base::Error::invalid_data(fmt::format("Unknown Ospf Packet Type {}", v));
  // Wire codes start at 1 and the enumerators must count from 0 in the same order, so code 4
  // becomes value 3. The range check above also keeps 0 from reaching the subtraction.
  return static_cast<PacketType>(v - 1);
}

std::string_view name(PacketType t) {
  switch (t) {
    case PacketType::Hello:
      return "Hello";
    case PacketType::DbDesc:
      return "DbDesc";
    case PacketType::LsReq:
      return "LsReq";
    case PacketType::LsUpdate:
      return "LsUpdate";
    case PacketType::LsAck:
      return "LsAck";
  }
  return "?";
}

std::string_view name(LsaAgeCmp c) {
  switch (c) {
    case LsaAgeCmp::Younger:
      return "Younger";
    case LsaAgeCmp::Older:
      return "Older";
    case LsaAgeCmp::Same:
      return "Same";
  }
  return "?";
}

namespace router_lsa {

base::Result<LinkType> link_type_from_u8(std::uint8_t v) {
  // Zero must be refused here, because the cast below subtracts 1 and relies on the enumerators
  // following the wire order.
  if (v < 1 || v > 4) return base::Error::invalid_data("Unknown OSPF Router LSA link type");
  return static_cast<LinkType>(v - 1);
}

std::string_view name(LinkType t) {
  switch (t) {
    case LinkType::P2P:
      return "P2P";
    case LinkType::Transit:
      return "Transit";
    case LinkType::Stub:
      return "Stub";
    case LinkType::Virtual:
      return "Virtual";
  }
  return "?";
}

}  // namespace router_lsa

base::Result<LsUpdateHdr> LsUpdateHdr::read_peek_be(bufrw::BufRw& buf, bool peek) {
  QTRY_ASSIGN(std::uint32_t count, buf.read_u32_be());
  // Undoes the 4 bytes just read; a failed read has already returned, so the cursor is moved back
  // only after success.
  if (peek) QTRY(buf.seek(-4));
  return LsUpdateHdr{count};
}

base::Result<std::uint16_t> LsUpdateHdr::write_be(bufrw::BufRw& buf) const {
  // Prepending puts the count in front of what is already written, so the LSAs must go in first.
  QTRY_ASSIGN(std::size_t n, buf.prepend_u32_be(lsa_count));
  return static_cast<std::uint16_t>(n);
}

void LsUpdateHdr::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "LsUpdateHdr").field("lsa_count", lsa_count).finish();
}

void RouterHdr::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "RouterHdr").field("options", options).field("link_count", link_count).finish();
}

void RouterLink::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "RouterLink")
      .field("link_id", link_id)
      .field("link_data", link_data)
      .field("link_type", link_type)
      .field("tos_count", tos_count)
      .field("metric_cost", metric_cost)
      .finish();
}

void Network::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "Network").field("net_mask", net_mask).field("routers", routers).finish();
}

void SummaryLsa::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "SummaryLsa").field("net_mask", net_mask).field("metric", metric).finish();
}

void AsExternalLsa::debug_fmt(std::string& out) const {
  // Labels are literals, so a new or renamed field appears in the output only if this chain is
  // edited too.
  base::DebugStruct(out, "AsExternalLsa")
      .field("net_mask", net_mask)
      .field("metric_opts", metric_opts)
      .field("metric", metric)
      .field("fwd_addr", fwd_addr)
      .field("route_tag", route_tag)
      .finish();
}

}  // namespace packet::ospf
