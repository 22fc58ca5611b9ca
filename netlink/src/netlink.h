// Route-netlink framing: the 16-byte message header with the split of its
// 16-bit type into (type, action), the kernel's error message, the dump
// request body, the attribute header and the socket address.
//
// Everything is in the host's byte order, as the kernel defines it; only
// attribute values that are IP addresses keep network byte order. Readers
// move the cursor past what they read; writers prepend, so a message is
// built attribute values first, then attribute headers, then the body
// header, then the netlink header.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/src/debug.h"
#include "base/src/result.h"
#include "bufrw/src/bufrw.h"

namespace netlink {

using base::Error;
using base::Result;
using base::Status;
using bufrw::BufRw;

inline constexpr std::uint16_t NLMSG_HDR_LEN = 16;
inline constexpr std::uint16_t NLA_HDR_LEN = 4;
inline constexpr std::uint16_t NL_ALIGN = 4;

enum class NlMsgType : std::uint8_t { Noop, Error, Done, Overrun, Link, Addr, Route, Unsupported };
enum class NlMsgAction : std::uint8_t { New, Del, Get, Unsupported };
std::string_view to_string(NlMsgType t);
std::string_view to_string(NlMsgAction a);
void debug_fmt(std::string& out, NlMsgType t);
void debug_fmt(std::string& out, NlMsgAction a);

// The kernel's 16-bit type as (type, action); every value the kernel types
// of this library do not name, 0 included, is (Unsupported, Unsupported).
std::pair<NlMsgType, NlMsgAction> nl_msg_type_action(std::uint16_t kernel_type);
// Link, Addr, Route (base 16, 20, 24) with New, Del, Get (0, 1, 2); any
// other pair fails with "Failed to generate nlmsg_type_u16 from {t} + {a}".
Result<std::uint16_t> nl_msg_type_action_16(NlMsgType t, NlMsgAction a);

// nlmsghdr.
struct NlMsgHdr {
  std::uint32_t nlmsg_len = 0;
  NlMsgType nlmsg_type = NlMsgType::Unsupported;
  NlMsgAction nlmsg_action = NlMsgAction::Unsupported;
  std::uint16_t nlmsg_flags = 0;
  std::uint32_t nlmsg_seq = 0;
  std::uint32_t nlmsg_pid = 0;

  static Result<NlMsgHdr> read(BufRw& buf) { return read_peek(buf, false); }
  static Result<NlMsgHdr> read_peek(BufRw& buf, bool peek);
  // Prepends 16 bytes; an unrepresentable (type, action) fails before
  // anything is written. Returns 16.
  Result<std::uint16_t> write(BufRw& buf) const;
  void debug_fmt(std::string& out) const;
  bool operator==(const NlMsgHdr&) const = default;
};

// The body of an NLMSG_ERROR message: 0 for an acknowledgement, otherwise
// the negated errno, and the header of the request it answers.
struct NlMsgErr {
  std::int32_t error_code = 0;
  NlMsgHdr nl_msg_hdr_in_err;

  static Result<NlMsgErr> read(BufRw& buf);
  void debug_fmt(std::string& out) const;
  bool operator==(const NlMsgErr&) const = default;
};

// rtgenmsg: the body of a dump request, one byte, not padded.
struct RtGenMsg {
  std::uint8_t rt_gen_family = 0;
  Result<std::uint16_t> write(BufRw& buf) const;
  void debug_fmt(std::string& out) const;
  bool operator==(const RtGenMsg&) const = default;
};

// rtattr / nlattr header. nla_len is header plus value, without padding.
struct NlAttrHdr {
  std::uint16_t nla_len = 0;
  std::uint16_t nla_type = 0;

  static Result<NlAttrHdr> read(BufRw& buf);
  // Takes nla_len as given (the caller passes value length + 4); returns 4.
  Result<std::uint16_t> write(BufRw& buf) const;
  void debug_fmt(std::string& out) const;
  bool operator==(const NlAttrHdr&) const = default;
};

// The kernel's 12-byte struct sockaddr_nl, used to bind netlink sockets;
// layout-compatible with it so it can be handed to bind() as it stands.
struct SockaddrNl {
  std::uint16_t nl_family = 16;  // AF_NETLINK
  std::uint16_t nl_pad = 0;
  std::uint32_t nl_pid = 0;
  std::uint32_t nl_groups = 0;

  static SockaddrNl make(std::uint32_t pid, std::uint32_t groups) { return SockaddrNl{16, 0, pid, groups}; }
  void debug_fmt(std::string& out) const;
  bool operator==(const SockaddrNl&) const = default;
};
static_assert(sizeof(SockaddrNl) == 12);

// A set of named kernel flag bits. The text form names the named flags it
// holds, in declared order, joined by " | "; a flag named with value 0 is
// shown only when the whole set is empty; a set that shows no name is
// "(empty)".
struct FlagName {
  std::uint32_t bit;
  std::string_view name;
};

template <class Tag, class Bits>
class NlFlags {
 public:
  using bits_type = Bits;
  constexpr NlFlags() = default;
  constexpr explicit NlFlags(Bits b) : bits_(b) {}
  // Keeps only the named bits, as every reader of kernel values does.
  static constexpr NlFlags from_bits_truncate(Bits b) { return NlFlags(static_cast<Bits>(b & Tag::mask)); }
  static constexpr NlFlags from_bits_retain(Bits b) { return NlFlags(b); }

  constexpr Bits bits() const { return bits_; }
  constexpr bool is_empty() const { return bits_ == 0; }
  constexpr bool contains(NlFlags o) const { return (bits_ & o.bits_) == o.bits_; }
  constexpr bool intersects(NlFlags o) const { return (bits_ & o.bits_) != 0; }
  constexpr NlFlags intersection(NlFlags o) const { return NlFlags(static_cast<Bits>(bits_ & o.bits_)); }
  constexpr void insert(NlFlags o) { bits_ = static_cast<Bits>(bits_ | o.bits_); }
  constexpr void remove(NlFlags o) { bits_ = static_cast<Bits>(bits_ & ~o.bits_); }
  constexpr NlFlags operator|(NlFlags o) const { return NlFlags(static_cast<Bits>(bits_ | o.bits_)); }
  constexpr NlFlags operator&(NlFlags o) const { return intersection(o); }
  constexpr bool operator==(const NlFlags&) const = default;

  std::string text() const {
    std::string out;
    for (const FlagName& n : Tag::names) {
      const bool shown = n.bit == 0 ? bits_ == 0 : (bits_ & n.bit) == n.bit;
      if (!shown) continue;
      if (!out.empty()) out.append(" | ");
      out.append(n.name);
    }
    return out.empty() ? std::string("(empty)") : out;
  }
  void debug_fmt(std::string& out) const { out.append(text()); }

 private:
  Bits bits_ = 0;
};

}  // namespace netlink

template <class Tag, class Bits>
struct fmt::formatter<netlink::NlFlags<Tag, Bits>> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const netlink::NlFlags<Tag, Bits>& b, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(b.text(), ctx);
  }
};

// Log lines show these records in their debug form.
#define NETLINK_DEBUG_FORMATTER(T)                                                 \
  template <>                                                                      \
  struct fmt::formatter<T> : fmt::formatter<std::string_view> {                    \
    template <class Ctx>                                                           \
    auto format(const T& v, Ctx& ctx) const {                                      \
      return fmt::formatter<std::string_view>::format(base::to_debug(v), ctx);     \
    }                                                                              \
  };

NETLINK_DEBUG_FORMATTER(netlink::NlMsgType)
NETLINK_DEBUG_FORMATTER(netlink::NlMsgAction)
NETLINK_DEBUG_FORMATTER(netlink::NlMsgHdr)
NETLINK_DEBUG_FORMATTER(netlink::NlMsgErr)
NETLINK_DEBUG_FORMATTER(netlink::RtGenMsg)
NETLINK_DEBUG_FORMATTER(netlink::NlAttrHdr)
NETLINK_DEBUG_FORMATTER(netlink::SockaddrNl)
