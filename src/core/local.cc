/*
 * Hands out OSPF buffers of a length the caller chooses and BGP buffers of one fixed length, each
 * protocol from its own registry.
 */
#include "src/core/local.h"

#include <string>

namespace quarnrtd::local {

bufrw::BufRwPoolDb& ospf_buf_pool() {
  // Constructed once per thread; the reference returned must not outlive that thread.
  thread_local bufrw::BufRwPoolDb db{std::string(OSPF_BUF_POOL_NAME)};
  return db;
}

bufrw::BufRwPoolDb& bgp_buf_pool() {
  thread_local bufrw::BufRwPoolDb db{std::string(BGP_BUF_POOL_NAME)};
  return db;
}

bufrw::BufRw ospf_buf_pool_take_write(std::uint64_t buf_len) { return ospf_buf_pool().take_write(buf_len); }

bufrw::BufRw ospf_buf_pool_take_read(std::uint64_t buf_len) { return ospf_buf_pool().take_read(buf_len); }

bufrw::BufRw bgp_buf_pool_take_write() { return bgp_buf_pool().take_write(BGP_BUF_LEN); }

bufrw::BufRw bgp_buf_pool_take_read() { return bgp_buf_pool().take_read(BGP_BUF_LEN); }

}  // namespace quarnrtd::local
