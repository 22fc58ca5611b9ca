/*
 * Converts route-netlink bodies between their wire bytes and typed records, and gives those
 * records and their enumerations a text form. Body readers check the whole fixed length first,
 * then take the fields in wire order and wrap the raw numbers, so an unnamed kernel value survives
 * while unnamed flag bits are dropped. Body writers lay the bytes out in a local array and prepend
 * it in one call, once the attributes that follow it on the wire are in place. Link and address
 * bodies are only read here; route and next-hop bodies go both ways.
 */
#include "netlink/src/route.h"

#include <cstring>

namespace netlink {

// Family 2 prints Ipv4, while 7 has no name and prints Other(7). The switch has no default, so a
// Kind added later prints nothing until it gets a case.
void NlAf::debug_fmt(std::string& out) const {
  switch (kind()) {
    case Kind::Unspec: out.append("Unspec"); break;
    case Kind::Ipv4: out.append("Ipv4"); break;
    case Kind::Ipv6: out.append("Ipv6"); break;
    case Kind::Other: base::DebugTuple(out, "Other").field(v_).finish(); break;
  }
}

// Both this and the rtmsg byte end up as the plain number, so 254 from either source equals
// NlTable::main().
Result<NlTable> NlTable::read_u32(BufRw& buf) {
  QTRY_ASSIGN(std::uint32_t v, buf.read_u32_ne());
  return NlTable(v);
}

// The id goes out in full: 1000 stays 1000 here, where to_kernel_u8() gives 252. The returned 4 is
// the value length that the caller needs for nla_len.
Result<std::uint32_t> NlTable::write_u32(BufRw& buf) const {
  QTRY(buf.prepend_u32_ne(v_));
  return std::uint32_t{4};
}

void NlTable::debug_fmt(std::string& out) const {
  switch (kind()) {
    case Kind::Unspec: out.append("Unspec"); break;
    case Kind::Compat: out.append("Compat"); break;
    case Kind::Default: out.append("Default"); break;
    case Kind::Main: out.append("Main"); break;
    case Kind::Local: out.append("Local"); break;
    // Ids 1 to 251 and those above 255 end here, so table 1000 prints Other(1000).
    case Kind::Other: base::DebugTuple(out, "Other").field(v_).finish(); break;
  }
}

void NlScope::debug_fmt(std::string& out) const {
  switch (kind()) {
    case Kind::Universe: out.append("Universe"); break;
    case Kind::Site: out.append("Site"); break;
    case Kind::Link: out.append("Link"); break;
    case Kind::Host: out.append("Host"); break;
    case Kind::Nowhere: out.append("Nowhere"); break;
    case Kind::Other: base::DebugTuple(out, "Other").field(v_).finish(); break;
  }
}

namespace {

struct ProtocolName {
  std::uint8_t kernel;
  std::string_view name;
};

// The numbers have gaps, so entries are found by value, not by position. No name may be empty,
// because debug_fmt takes an empty name for an unknown number.
constexpr std::array<ProtocolName, 16> PROTOCOL_NAMES{{
    {0, "Unspec"}, {1, "Redirect"}, {2, "Kernel"}, {3, "Boot"}, {4, "Static"}, {8, "GateD"},
    {9, "Ra"},     {11, "Zebra"},   {12, "Bird"},  {13, "DnRouteD"}, {14, "Xorp"}, {15, "Ntk"},
    {16, "Dhcp"},  {17, "MRouteD"}, {42, "Babel"}, {73, "Quarn"},
}};

}  // namespace

// A number such as 186 matches no entry and gives an empty view. The views point at string
// literals, so they stay valid after the call.
std::string_view NlProtocol::name() const {
  for (const auto& e : PROTOCOL_NAMES) {
    if (e.kernel == v_) return e.name;
  }
  return {};
}

void NlProtocol::debug_fmt(std::string& out) const {
  const std::string_view n = name();
  if (n.empty()) {
    base::DebugTuple(out, "Other").field(v_).finish();
  } else {
    out.append(n);
  }
}

// ------------------------------------------------------------ bodies

Result<NlIfInfoMsg> NlIfInfoMsg::read(BufRw& buf) {
  // Checked before the first read, so a short body fails with the cursor unmoved. The reads below
  // add up to 1 + 1 + 2 + 4 + 4 + 4 = 16 bytes.
  if (buf.remaining() < IFINFOMSG_LEN) return Error::eof();
  NlIfInfoMsg m;
  QTRY_ASSIGN(std::uint8_t family, buf.read_u8());
  m.ifi_family = NlAf::from_kernel(family);
  // The padding byte after the family; without this skip the later fields would be read one byte
  // early.
  QTRY(buf.bytes_skip(1));
  QTRY_ASSIGN(m.ifi_type, buf.read_u16_ne());
  QTRY_ASSIGN(std::uint32_t index, buf.read_u32_ne());
  m.ifi_index = static_cast<std::int32_t>(index);
  QTRY_ASSIGN(std::uint32_t flags, buf.read_u32_ne());
  // Bits above 0x1FFFF are lost here: 0x50043 becomes 0x10043.
  m.ifi_flags = NetDevFlags::from_bits_truncate(flags);
  QTRY_ASSIGN(m.ifi_change, buf.read_u32_ne());
  return m;
}

void NlIfInfoMsg::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "NlIfInfoMsg")
      .field("ifi_family", ifi_family)
      .field("ifi_type", ifi_type)
      .field("ifi_index", ifi_index)
      .field("ifi_flags", ifi_flags)
      .field("ifi_change", ifi_change)
      .finish();
}

Result<NlIfAddrMsg> NlIfAddrMsg::read(BufRw& buf) {
  if (buf.remaining() < IFADDRMSG_LEN) return Error::eof();
  NlIfAddrMsg m;
  QTRY_ASSIGN(std::uint8_t family, buf.read_u8());
  m.ifa_family = NlAf::from_kernel(family);
  QTRY_ASSIGN(m.ifa_prefixlen, buf.read_u8());
  QTRY_ASSIGN(std::uint8_t flags, buf.read_u8());
  // The mask 0xFF keeps all eight bits. Bit 0x01 has two names, so it prints as both.
  m.ifa_flags = IfaFlags::from_bits_truncate(flags);
  QTRY_ASSIGN(std::uint8_t scope, buf.read_u8());
  m.ifa_scope = NlScope::from_kernel(scope);
  QTRY_ASSIGN(m.ifa_index, buf.read_u32_ne());
  return m;
}

void NlIfAddrMsg::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "NlIfAddrMsg")
      .field("ifa_family", ifa_family)
      .field("ifa_prefixlen", ifa_prefixlen)
      .field("ifa_flags", ifa_flags)
      .field("ifa_scope", ifa_scope)
      .field("ifa_index", ifa_index)
      .finish();
}

Result<NlRtMsg> NlRtMsg::read(BufRw& buf) {
  if (buf.remaining() < RTMSG_LEN) return Error::eof();
  NlRtMsg m;
  QTRY_ASSIGN(std::uint8_t family, buf.read_u8());
  m.rtm_family = NlAf::from_kernel(family);
  QTRY_ASSIGN(m.rtm_dst_len, buf.read_u8());
  QTRY_ASSIGN(m.rtm_src_len, buf.read_u8());
  QTRY_ASSIGN(m.rtm_tos, buf.read_u8());
  QTRY_ASSIGN(std::uint8_t table, buf.read_u8());
  // A 252 here may stand for an id above 255; the full id is then in the table attribute, read
  // with NlTable::read_u32.
  m.rtm_table = NlTable::from_kernel(table);
  QTRY_ASSIGN(std::uint8_t protocol, buf.read_u8());
  m.rtm_protocol = NlProtocol::from_kernel(protocol);
  QTRY_ASSIGN(std::uint8_t scope, buf.read_u8());
  m.rtm_scope = NlScope::from_kernel(scope);
  QTRY_ASSIGN(m.rtm_type, buf.read_u8());
  QTRY_ASSIGN(std::uint32_t flags, buf.read_u32_ne());
  m.rtm_flags = RouteFlags::from_bits_truncate(flags);
  return m;
}

Result<std::uint16_t> NlRtMsg::write(BufRw& buf) const {
  std::array<std::uint8_t, RTMSG_LEN> b{};
  b[0] = rtm_family.to_kernel();
  b[1] = rtm_dst_len;
  b[2] = rtm_src_len;
  b[3] = rtm_tos;
  // Table 1000 goes out as 252 and would read back as Compat, so the caller must also write a
  // table attribute for such an id.
  b[4] = rtm_table.to_kernel_u8();
  b[5] = rtm_protocol.to_kernel();
  b[6] = rtm_scope.to_kernel();
  b[7] = rtm_type;
  const std::uint32_t flags = rtm_flags.bits();
  // Copying the bytes keeps host order and asks no alignment of the array. Offset 8 follows the
  // eight one-byte fields.
  std::memcpy(b.data() + 8, &flags, 4);
  QTRY(buf.prepend_bytes(b));
  return RTMSG_LEN;
}

void NlRtMsg::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "NlRtMsg")
      .field("rtm_family", rtm_family)
      .field("rtm_dst_len", rtm_dst_len)
      .field("rtm_src_len", rtm_src_len)
      .field("rtm_tos", rtm_tos)
      .field("rtm_table", rtm_table)
      .field("rtm_protocol", rtm_protocol)
      .field("rtm_scope", rtm_scope)
      .field("rtm_type", rtm_type)
      .field("rtm_flags", rtm_flags)
      .finish();
}

Result<NlRtNh> NlRtNh::read(BufRw& buf) {
  if (buf.remaining() < RTNH_LEN) return Error::eof();
  NlRtNh nh;
  QTRY_ASSIGN(nh.rtnh_len, buf.read_u16_ne());
  QTRY_ASSIGN(std::uint8_t flags, buf.read_u8());
  // The mask of this set is 0, so the result is empty whatever the byte holds.
  nh.rtnh_flags = RtNhFlags::from_bits_truncate(flags);
  QTRY_ASSIGN(nh.rtnh_hops, buf.read_u8());
  QTRY_ASSIGN(std::uint32_t index, buf.read_u32_ne());
  nh.rtnh_ifindex = static_cast<std::int32_t>(index);
  return nh;
}

Result<std::uint16_t> NlRtNh::write(BufRw& buf) const {
  std::array<std::uint8_t, RTNH_LEN> b{};
  // The length goes out as held. The caller must have counted these 8 bytes plus the hop's
  // attributes, for example 8 + 8 = 16 with one IPv4 gateway.
  std::memcpy(b.data() + 0, &rtnh_len, 2);
  b[2] = rtnh_flags.bits();
  b[3] = rtnh_hops;
  std::memcpy(b.data() + 4, &rtnh_ifindex, 4);
  QTRY(buf.prepend_bytes(b));
  return RTNH_LEN;
}

void NlRtNh::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "NlRtNh")
      .field("rtnh_len", rtnh_len)
      .field("rtnh_flags", rtnh_flags)
      .field("rtnh_hops", rtnh_hops)
      .field("rtnh_ifindex", rtnh_ifindex)
      .finish();
}

}  // namespace netlink
