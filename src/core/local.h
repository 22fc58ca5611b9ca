// Per-thread buffer pool registries: one for OSPF, one for BGP. Each is
// created empty on its thread's first use and lives until the thread ends;
// the daemon's single thread keeps both for the life of the process.
#pragma once

#include <cstdint>
#include <string_view>

#include "bufrw/src/bufrw.h"

namespace quarnrtd::local {

inline constexpr std::string_view OSPF_BUF_POOL_NAME = "OSPF Protocol";
inline constexpr std::string_view BGP_BUF_POOL_NAME = "BGPv4 Protocol";
// Every BGP message is sent and received in a buffer of this length.
inline constexpr std::uint64_t BGP_BUF_LEN = 4096;

// The registries themselves (this thread's), for callers and tests that
// need to look at their pools.
bufrw::BufRwPoolDb& ospf_buf_pool();
bufrw::BufRwPoolDb& bgp_buf_pool();

bufrw::BufRw ospf_buf_pool_take_write(std::uint64_t buf_len);
bufrw::BufRw ospf_buf_pool_take_read(std::uint64_t buf_len);
bufrw::BufRw bgp_buf_pool_take_write();
bufrw::BufRw bgp_buf_pool_take_read();

}  // namespace quarnrtd::local
