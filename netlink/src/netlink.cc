/*
 * Converts netlink message and attribute headers between structs and host-byte-order bytes, and
 * renders them as debug text. The kernel's single 16-bit message type is split into a kind and an
 * action by table lookup on reading, and put together again by arithmetic on writing. Reads move
 * forward through the buffer, while writes prepend, so a message is built back to front with its
 * payload first and its header last.
 */
#include "netlink/src/netlink.h"

#include <array>
#include <cstring>

namespace netlink {

std::string_view to_string(NlMsgType t) {
  switch (t) {
    case NlMsgType::Noop: return "Noop";
    case NlMsgType::Error: return "Error";
    case NlMsgType::Done: return "Done";
    case NlMsgType::Overrun: return "Overrun";
    case NlMsgType::Link: return "Link";
    case NlMsgType::Addr: return "Addr";
    case NlMsgType::Route: return "Route";
    case NlMsgType::Unsupported: return "Unsupported";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "Unsupported";
}

std::string_view to_string(NlMsgAction a) {
  switch (a) {
    case NlMsgAction::New: return "New";
    case NlMsgAction::Del: return "Del";
    case NlMsgAction::Get: return "Get";
    case NlMsgAction::Unsupported: return "Unsupported";
  }
  return "Unsupported";
}

void debug_fmt(std::string& out, NlMsgType t) { out.append(to_string(t)); }
void debug_fmt(std::string& out, NlMsgAction a) { out.append(to_string(a)); }

namespace {

using T = NlMsgType;
using A = NlMsgAction;
constexpr T TU = T::Unsupported;
constexpr A AU = A::Unsupported;

// Indexed by kernel type - 1, for kernel types 1 to 26.
constexpr std::array<T, 26> TYPE_TABLE{
    T::Noop, T::Error, T::Done, T::Overrun, TU, TU, TU, TU, TU, TU, TU, TU, TU, TU, TU,  // 1..15
    T::Link, T::Link, T::Link, TU,                                                         // 16..19
    T::Addr, T::Addr, T::Addr, TU,                                                         // 20..23
    T::Route, T::Route, T::Route,                                                          // 24..26
};
// Must stay in step with TYPE_TABLE, since one index reads both: kernel type 17 gives index 16,
// hence Link and Del.
constexpr std::array<A, 26> ACTION_TABLE{
    AU, AU, AU, AU, AU, AU, AU, AU, AU, AU, AU, AU, AU, AU, AU,  // 1..15
    A::New, A::Del, A::Get, AU,                                   // 16..19
    A::New, A::Del, A::Get, AU,                                   // 20..23
    A::New, A::Del, A::Get,                                       // 24..26
};

}  // namespace

std::pair<NlMsgType, NlMsgAction> nl_msg_type_action(std::uint16_t kernel_type) {
  // Unsigned 16-bit arithmetic: type 0 wraps to 0xFFFF and is out of range.
  const std::uint16_t index = static_cast<std::uint16_t>(kernel_type - 1);
  // One bound serves both tables because each has 26 entries. Type 26 gives index 25, the last;
  // type 27 falls through to the unsupported pair.
  if (index < TYPE_TABLE.size()) return {TYPE_TABLE[index], ACTION_TABLE[index]};
  return {TU, AU};
}

// Reverses the table lookup for link, address and route messages only. Noop, Error, Done and
// Overrun can be read but yield an error here, as does an unsupported action.
Result<std::uint16_t> nl_msg_type_action_16(NlMsgType t, NlMsgAction a) {
  std::uint16_t base = 0;
  switch (t) {
    case NlMsgType::Link: base = 16; break;
    case NlMsgType::Addr: base = 20; break;
    case NlMsgType::Route: base = 24; break;
    default: break;
  }
  // Zero is the real offset of New, so "no action" needs a different marker. Route with Get gives
  // 24 + 2 = 26.
  std::uint16_t offset = 0xFFFF;
  switch (a) {
    case NlMsgAction::New: offset = 0; break;
    case NlMsgAction::Del: offset = 1; break;
    case NlMsgAction::Get: offset = 2; break;
    default: break;
  }
  if (base == 0 || offset == 0xFFFF) {
    return Error::invalid_data(fmt::format("Failed to generate nlmsg_type_u16 from {} + {}", to_string(t), to_string(a)));
  }
  return static_cast<std::uint16_t>(base + offset);
}

Result<NlMsgHdr> NlMsgHdr::read_peek(BufRw& buf, bool peek) {
  const std::uint64_t start = buf.position();
  // The lambda confines the early returns of QTRY_ASSIGN, so a failed field read still reaches the
  // position reset below.
  auto read = [&buf]() -> Result<NlMsgHdr> {
    NlMsgHdr h;
    QTRY_ASSIGN(h.nlmsg_len, buf.read_u32_ne());
    QTRY_ASSIGN(std::uint16_t kernel_type, buf.read_u16_ne());
    // An unknown type does not fail the read, but its number is not kept, so such a header cannot
    // be written back.
    std::tie(h.nlmsg_type, h.nlmsg_action) = nl_msg_type_action(kernel_type);
    QTRY_ASSIGN(h.nlmsg_flags, buf.read_u16_ne());
    QTRY_ASSIGN(h.nlmsg_seq, buf.read_u32_ne());
    QTRY_ASSIGN(h.nlmsg_pid, buf.read_u32_ne());
    return h;
  };
  auto r = read();
  // A failed read rewinds as a peek does, leaving the caller at the header's start.
  if (!r || peek) buf.set_position(start);
  return r;
}

Result<std::uint16_t> NlMsgHdr::write(BufRw& buf) const {
  // Converted before the buffer is touched, so an unsupported pair fails with nothing prepended.
  QTRY_ASSIGN(std::uint16_t kernel_type, nl_msg_type_action_16(nlmsg_type, nlmsg_action));
  std::array<std::uint8_t, NLMSG_HDR_LEN> b{};
  // The length goes out as stored; the caller must set it beforehand.
  std::memcpy(b.data() + 0, &nlmsg_len, 4);
  std::memcpy(b.data() + 4, &kernel_type, 2);
  std::memcpy(b.data() + 6, &nlmsg_flags, 2);
  std::memcpy(b.data() + 8, &nlmsg_seq, 4);
  std::memcpy(b.data() + 12, &nlmsg_pid, 4);
  QTRY(buf.prepend_bytes(b));
  return NLMSG_HDR_LEN;
}

void NlMsgHdr::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "NlMsgHdr")
      .field("nlmsg_len", nlmsg_len)
      .field("nlmsg_type", nlmsg_type)
      .field("nlmsg_action", nlmsg_action)
      .field("nlmsg_flags", nlmsg_flags)
      .field("nlmsg_seq", nlmsg_seq)
      .field("nlmsg_pid", nlmsg_pid)
      .finish();
}

Result<NlMsgErr> NlMsgErr::read(BufRw& buf) {
  NlMsgErr e;
  QTRY_ASSIGN(std::uint32_t code, buf.read_u32_ne());
  // Reinterprets the unsigned bits as signed: 0xFFFFFFFE becomes -2.
  e.error_code = static_cast<std::int32_t>(code);
  QTRY_ASSIGN(e.nl_msg_hdr_in_err, NlMsgHdr::read(buf));
  return e;
}

void NlMsgErr::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "NlMsgErr")
      .field("error_code", error_code)
      .field("nl_msg_hdr_in_err", nl_msg_hdr_in_err)
      .finish();
}

Result<std::uint16_t> RtGenMsg::write(BufRw& buf) const {
  QTRY(buf.prepend_u8(rt_gen_family));
  return std::uint16_t{1};
}

void RtGenMsg::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "RtGenMsg").field("rt_gen_family", rt_gen_family).finish();
}

Result<NlAttrHdr> NlAttrHdr::read(BufRw& buf) {
  NlAttrHdr h;
  // Checked up front so that a short buffer consumes nothing; otherwise nla_len could be taken
  // before nla_type failed.
  if (buf.remaining() < NLA_HDR_LEN) return Error::eof();
  QTRY_ASSIGN(h.nla_len, buf.read_u16_ne());
  QTRY_ASSIGN(h.nla_type, buf.read_u16_ne());
  return h;
}

// Prepends only the header, so the attribute's value must already be in the buffer. nla_len is
// neither computed nor adjusted, and no padding is added.
Result<std::uint16_t> NlAttrHdr::write(BufRw& buf) const {
  std::array<std::uint8_t, NLA_HDR_LEN> b{};
  std::memcpy(b.data() + 0, &nla_len, 2);
  std::memcpy(b.data() + 2, &nla_type, 2);
  QTRY(buf.prepend_bytes(b));
  return NLA_HDR_LEN;
}

void NlAttrHdr::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "NlAttrHdr").field("nla_len", nla_len).field("nla_type", nla_type).finish();
}

void SockaddrNl::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "sockaddr_nl")
      .field("nl_family", nl_family)
      .field("nl_pad", nl_pad)
      .field("nl_pid", nl_pid)
      .field("nl_groups", nl_groups)
      .finish();
}

}  // namespace netlink
