/*
 * Converts addresses and prefixes between text, wire bytes and their stored form, and masks and
 * matches IPv6 prefixes. Address text goes through inet_pton; prefix text is first cut at the
 * slash by split_prefix, which checks the length before the address half reaches the address
 * parser. The parsers answer nullopt on bad input and keep host bits, so masking is a separate
 * step. IpNet tries or picks a family and passes the work on to it.
 */
#include "base/src/ip.h"

#include <arpa/inet.h>

#include <charconv>

namespace base {

std::optional<Ipv4Addr> Ipv4Addr::parse(std::string_view text) {
  // An embedded NUL would end the C string early and let trailing bytes pass.
  if (text.size() > 15 || text.find('\0') != std::string_view::npos) return std::nullopt;
  char buf[16];
  text.copy(buf, text.size());
  buf[text.size()] = 0;
  in_addr a{};
  if (inet_pton(AF_INET, buf, &a) != 1) return std::nullopt;
  return Ipv4Addr(ntohl(a.s_addr));
}

std::uint32_t Ipv4Addr::to_network() const { return htonl(v_); }
Ipv4Addr Ipv4Addr::from_network(std::uint32_t n) { return Ipv4Addr(ntohl(n)); }

std::string Ipv4Addr::to_string() const {
  return fmt::format("{}.{}.{}.{}", v_ >> 24, (v_ >> 16) & 0xff, (v_ >> 8) & 0xff, v_ & 0xff);
}
void Ipv4Addr::debug_fmt(std::string& out) const { out.append(to_string()); }

std::optional<Ipv6Addr> Ipv6Addr::parse(std::string_view text) {
  if (text.size() > INET6_ADDRSTRLEN || text.find('\0') != std::string_view::npos) return std::nullopt;
  char buf[INET6_ADDRSTRLEN + 1];
  text.copy(buf, text.size());
  buf[text.size()] = 0;
  std::array<std::uint8_t, 16> o{};
  if (inet_pton(AF_INET6, buf, o.data()) != 1) return std::nullopt;
  return Ipv6Addr(o);
}

std::array<std::uint16_t, 8> Ipv6Addr::segments() const {
  std::array<std::uint16_t, 8> s{};
  // Joined high byte first, so octets 0x20 and 0x01 give 0x2001 whatever the host's byte order.
  for (int i = 0; i < 8; ++i) s[i] = std::uint16_t((o_[2 * i] << 8) | o_[2 * i + 1]);
  return s;
}

Ipv6Addr Ipv6Addr::from_segments(const std::array<std::uint16_t, 8>& s) {
  std::array<std::uint8_t, 16> o{};
  for (int i = 0; i < 8; ++i) {
    o[2 * i] = std::uint8_t(s[i] >> 8);
    o[2 * i + 1] = std::uint8_t(s[i]);
  }
  return Ipv6Addr(o);
}

std::string Ipv6Addr::to_string() const {
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, o_.data(), buf, sizeof buf);
  return buf;
}
void Ipv6Addr::debug_fmt(std::string& out) const { out.append(to_string()); }

namespace {
// Splits "addr/len"; the length must be plain decimal digits within `max`.
bool split_prefix(std::string_view text, std::string_view& addr, std::uint8_t& len, unsigned max) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  addr = text.substr(0, slash);
  auto l = text.substr(slash + 1);
  // Three digits keep the value at 999 or less, so from_chars cannot overflow; leading zeros pass,
  // and "/08" reads as 8.
  if (l.empty() || l.size() > 3) return false;
  for (char c : l)
    if (c < '0' || c > '9') return false;
  unsigned v = 0;
  std::from_chars(l.data(), l.data() + l.size(), v);
  if (v > max) return false;
  len = std::uint8_t(v);
  return true;
}
}  // namespace

std::optional<Ipv4Net> Ipv4Net::parse(std::string_view text) {
  std::string_view a;
  std::uint8_t len = 0;
  if (!split_prefix(text, a, len, 32)) return std::nullopt;
  auto addr = Ipv4Addr::parse(a);
  if (!addr) return std::nullopt;
  return Ipv4Net(*addr, len);
}


std::string Ipv4Net::to_string() const { return fmt::format("{}/{}", addr_.to_string(), len_); }
void Ipv4Net::debug_fmt(std::string& out) const { out.append(to_string()); }

std::optional<Ipv6Net> Ipv6Net::make(Ipv6Addr addr, std::uint8_t len) {
  if (len > 128) return std::nullopt;
  Ipv6Net n;
  n.addr_ = addr;
  n.len_ = len;
  return n;
}

std::optional<Ipv6Net> Ipv6Net::parse(std::string_view text) {
  std::string_view a;
  std::uint8_t len = 0;
  if (!split_prefix(text, a, len, 128)) return std::nullopt;
  auto addr = Ipv6Addr::parse(a);
  if (!addr) return std::nullopt;
  return make(*addr, len);
}

Ipv6Net Ipv6Net::trunc() const {
  auto o = addr_.octets();
  for (int i = 0; i < 16; ++i) {
    // Prefix bits left for octet i. With length 20, octets 0 and 1 have at least 8 and stay, octet
    // 2 has 4 and is masked with 0xF0, and the rest have none and become 0.
    int bits = int(len_) - 8 * i;
    if (bits >= 8) continue;
    o[i] = bits <= 0 ? 0 : std::uint8_t(o[i] & (0xFF << (8 - bits)));
  }
  return *make(Ipv6Addr(o), len_);
}

bool Ipv6Net::contains(const Ipv6Addr& a) const {
  // Both sides are masked, so host bits in the stored address do not matter. The result of make
  // can be dereferenced because len_ never exceeds 128.
  auto other = make(a, len_)->trunc();
  return other.addr_ == trunc().addr_;
}

std::string Ipv6Net::to_string() const { return fmt::format("{}/{}", addr_.to_string(), len_); }
void Ipv6Net::debug_fmt(std::string& out) const { out.append(to_string()); }

std::optional<IpNet> IpNet::parse(std::string_view text) {
  if (auto v4 = Ipv4Net::parse(text)) return IpNet(*v4);
  if (auto v6 = Ipv6Net::parse(text)) return IpNet(*v6);
  return std::nullopt;
}

std::uint8_t IpNet::prefix_len() const {
  return is_v4() ? v4()->prefix_len() : v6()->prefix_len();
}
std::string IpNet::to_string() const { return is_v4() ? v4()->to_string() : v6()->to_string(); }
void IpNet::debug_fmt(std::string& out) const { out.append(to_string()); }

}  // namespace base
