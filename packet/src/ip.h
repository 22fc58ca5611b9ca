// The IP address family a netlink message reports for an address or route.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace packet::ip {

enum class Version : std::uint8_t { V4, V6 };

constexpr std::string_view name(Version v) { return v == Version::V4 ? "V4" : "V6"; }
inline void debug_fmt(std::string& out, Version v) { out.append(name(v)); }

}  // namespace packet::ip

template <>
struct fmt::formatter<packet::ip::Version> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(packet::ip::Version v, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(packet::ip::name(v), ctx);
  }
};
