// IPv4 and IPv6 addresses and prefixes.
//
// An IPv4 address is a host-order 32-bit number, so addresses sort
// numerically; it is written dotted. A prefix keeps the address it was made
// with (host bits included) unless a caller masks it with `trunc()`.
// Parsing is strict: inet_pton forms only, never inet_aton's shorthands.
#pragma once

#include <array>
#include <bit>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "base/src/debug.h"
#include "base/src/wire_hash.h"

namespace base {

class Ipv4Addr {
 public:
  constexpr Ipv4Addr() = default;
  constexpr explicit Ipv4Addr(std::uint32_t host_order) : v_(host_order) {}
  constexpr Ipv4Addr(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d)
      : v_((std::uint32_t(a) << 24) | (std::uint32_t(b) << 16) | (std::uint32_t(c) << 8) | d) {}
  static constexpr Ipv4Addr unspecified() { return Ipv4Addr(0); }
  // From the four bytes in wire order.
  static constexpr Ipv4Addr from_octets(const std::array<std::uint8_t, 4>& o) {
    return Ipv4Addr(o[0], o[1], o[2], o[3]);
  }
  // Strict dotted quad (inet_pton).
  static std::optional<Ipv4Addr> parse(std::string_view text);

  constexpr std::uint32_t to_u32() const { return v_; }
  constexpr std::array<std::uint8_t, 4> octets() const {
    return {std::uint8_t(v_ >> 24), std::uint8_t(v_ >> 16), std::uint8_t(v_ >> 8), std::uint8_t(v_)};
  }
  // Network-order value, as in a struct in_addr.
  std::uint32_t to_network() const;
  static Ipv4Addr from_network(std::uint32_t n);

  constexpr bool is_unspecified() const { return v_ == 0; }
  constexpr bool is_loopback() const { return (v_ >> 24) == 127; }
  constexpr bool is_multicast() const { return (v_ >> 28) == 0xE; }

  std::string to_string() const;
  void debug_fmt(std::string& out) const;

  constexpr auto operator<=>(const Ipv4Addr&) const = default;

 private:
  std::uint32_t v_ = 0;
};

class Ipv6Addr {
 public:
  constexpr Ipv6Addr() = default;
  constexpr explicit Ipv6Addr(const std::array<std::uint8_t, 16>& o) : o_(o) {}
  static std::optional<Ipv6Addr> parse(std::string_view text);
  constexpr const std::array<std::uint8_t, 16>& octets() const { return o_; }
  // The eight 16-bit groups.
  std::array<std::uint16_t, 8> segments() const;
  static Ipv6Addr from_segments(const std::array<std::uint16_t, 8>& s);
  std::string to_string() const;
  void debug_fmt(std::string& out) const;
  constexpr auto operator<=>(const Ipv6Addr&) const = default;

 private:
  std::array<std::uint8_t, 16> o_{};
};

// Mask of a prefix length (0..32) as a host-order number.
constexpr std::uint32_t ipv4_mask(std::uint8_t len) {
  return len == 0 ? 0u : (len >= 32 ? 0xFFFFFFFFu : ~((1u << (32 - len)) - 1));
}

class Ipv4Net {
 public:
  constexpr Ipv4Net() = default;
  // Fails (nullopt) for a length above 32.
  static constexpr std::optional<Ipv4Net> make(Ipv4Addr addr, std::uint8_t len) {
    if (len > 32) return std::nullopt;
    return Ipv4Net(addr, len);
  }
  // Strict a.b.c.d/len; the host bits are kept.
  static std::optional<Ipv4Net> parse(std::string_view text);
  // The prefix length of a contiguous mask, or nullopt.
  static constexpr std::optional<std::uint8_t> mask_to_len(Ipv4Addr mask) {
    const std::uint32_t m = mask.to_u32();
    const auto len = static_cast<std::uint8_t>(std::countl_one(m));
    if (ipv4_mask(len) != m) return std::nullopt;
    return len;
  }

  constexpr Ipv4Addr addr() const { return addr_; }
  constexpr std::uint8_t prefix_len() const { return len_; }
  constexpr Ipv4Addr mask() const { return Ipv4Addr(ipv4_mask(len_)); }
  constexpr Ipv4Addr network() const { return Ipv4Addr(addr_.to_u32() & ipv4_mask(len_)); }
  constexpr Ipv4Addr broadcast() const { return Ipv4Addr(addr_.to_u32() | ~ipv4_mask(len_)); }
  // The same prefix with the host bits cleared.
  constexpr Ipv4Net trunc() const { return Ipv4Net(network(), len_); }
  constexpr bool contains(Ipv4Addr a) const {
    return (a.to_u32() & ipv4_mask(len_)) == (addr_.to_u32() & ipv4_mask(len_));
  }
  // True when every address of `other` lies inside this prefix.
  constexpr bool contains(const Ipv4Net& other) const {
    return other.len_ >= len_ && contains(other.addr_);
  }

  std::string to_string() const;
  void debug_fmt(std::string& out) const;
  constexpr auto operator<=>(const Ipv4Net&) const = default;

 private:
  constexpr Ipv4Net(Ipv4Addr a, std::uint8_t l) : addr_(a), len_(l) {}
  Ipv4Addr addr_;
  std::uint8_t len_ = 0;
};

class Ipv6Net {
 public:
  constexpr Ipv6Net() = default;
  static std::optional<Ipv6Net> make(Ipv6Addr addr, std::uint8_t len);
  static std::optional<Ipv6Net> parse(std::string_view text);
  const Ipv6Addr& addr() const { return addr_; }
  std::uint8_t prefix_len() const { return len_; }
  Ipv6Net trunc() const;
  bool contains(const Ipv6Addr& a) const;
  std::string to_string() const;
  void debug_fmt(std::string& out) const;
  auto operator<=>(const Ipv6Net&) const = default;

 private:
  Ipv6Addr addr_;
  std::uint8_t len_ = 0;
};

// A prefix of either family.
class IpNet {
 public:
  IpNet() = default;
  IpNet(Ipv4Net n) : v_(n) {}  // NOLINT: implicit on purpose
  IpNet(Ipv6Net n) : v_(n) {}  // NOLINT
  static std::optional<IpNet> parse(std::string_view text);
  bool is_v4() const { return v_.index() == 0; }
  bool is_v6() const { return v_.index() == 1; }
  const Ipv4Net* v4() const { return std::get_if<Ipv4Net>(&v_); }
  const Ipv6Net* v6() const { return std::get_if<Ipv6Net>(&v_); }
  std::uint8_t prefix_len() const;
  std::string to_string() const;
  void debug_fmt(std::string& out) const;
  auto operator<=>(const IpNet&) const = default;

 private:
  std::variant<Ipv4Net, Ipv6Net> v_;
};

// An address of either family.
using IpAddr = std::variant<Ipv4Addr, Ipv6Addr>;

}  // namespace base

// Addresses as keys come from the wire (a DR's address in a Network-LSA):
// hashed with the process's seed.
template <>
struct std::hash<base::Ipv4Addr> {
  std::size_t operator()(const base::Ipv4Addr& a) const noexcept { return base::wire_seed().hash32(a.to_u32()); }
};
// Prefixes key the route tables of a million routes, where the seeded
// hash cost four times the time of this one (the RIB benchmark); small
// maps of prefixes from the wire take base::wire_seed() themselves.
template <>
struct std::hash<base::Ipv4Net> {
  std::size_t operator()(const base::Ipv4Net& n) const noexcept {
    return std::hash<std::uint64_t>{}((std::uint64_t(n.addr().to_u32()) << 8) | n.prefix_len());
  }
};

QUARNRTD_METHOD_FORMATTER(base::Ipv4Addr, to_string)
QUARNRTD_METHOD_FORMATTER(base::Ipv6Addr, to_string)
QUARNRTD_METHOD_FORMATTER(base::Ipv4Net, to_string)
QUARNRTD_METHOD_FORMATTER(base::Ipv6Net, to_string)
QUARNRTD_METHOD_FORMATTER(base::IpNet, to_string)
