// The route-netlink attribute numbers and record helpers shared by the
// netlink client's files (nl.cc, nl_sock.cc, nl_recv.cc); internal to
// src/os, included by nothing outside the netlink client.
#pragma once

#include <cstdint>
#include <string>

#include "base/src/ip.h"

namespace quarnrtd::nl::attr {

// Attribute types read or written here.
constexpr std::uint16_t IFLA_IFNAME_TYPE = 3;
constexpr std::uint16_t IFLA_MTU_TYPE = 4;
constexpr std::uint16_t IFA_ADDRESS_TYPE = 1;
constexpr std::uint16_t IFA_LOCAL_TYPE = 2;
constexpr std::uint16_t RTA_DST_TYPE = 1;
constexpr std::uint16_t RTA_OIF_TYPE = 4;
constexpr std::uint16_t RTA_GATEWAY_TYPE = 5;
constexpr std::uint16_t RTA_MULTIPATH_TYPE = 9;
constexpr std::uint16_t RTA_PRIORITY_TYPE = 6;
constexpr std::uint16_t RTA_PREFSRC_TYPE = 7;
constexpr std::uint16_t RTA_TABLE_TYPE = 15;

// A delete of type RTN_UNSPEC matches a route of any type.
constexpr std::uint8_t RTN_UNSPEC = 0;
constexpr std::uint8_t RTN_UNICAST = 1;
constexpr std::uint8_t RTN_BLACKHOLE = 6;

// "V4(10.0.0.1)" / "V6(fe80::1)": an address of either family.
void ip_addr_debug(std::string& out, const base::IpAddr& a);

}  // namespace quarnrtd::nl::attr
