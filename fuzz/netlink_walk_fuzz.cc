// The checked walks over a received netlink datagram: messages, their
// bodies, attributes and multipath next hops. Every step must move
// forward, so the number of steps is bounded by the datagram's size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "netlink/src/netlink.h"
#include "netlink/src/route.h"
#include "netlink/src/walk.h"
#include "packet/src/ipv4.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Reused across runs like a socket's receive buffer: bytes past the end
  // mark are stale and must never be read.
  static bufrw::BufRw buf = bufrw::BufRw::new_read(8192);
  buf.reset();
  if (size > buf.len()) size = buf.len();
  if (size) std::memcpy(buf.raw_mut().data(), data, size);
  buf.set_payload_raw(size);

  const std::size_t max_steps = size / 4 + 2;
  std::size_t steps = 0;
  auto count = [&] {
    if (++steps > max_steps) std::abort();  // a walk that does not advance
  };

  netlink::NlMsgWalk msgs(buf);
  for (;;) {
    count();
    auto m = msgs.next();
    if (!m || !*m) break;
    if (buf.pos_end() > size) std::abort();
    netlink::NlAf family = netlink::NlAf::ipv4();
    switch ((*m)->nlmsg_type) {
      case netlink::NlMsgType::Error: (void)netlink::NlMsgErr::read(buf); continue;
      case netlink::NlMsgType::Link:
        if (!netlink::NlIfInfoMsg::read(buf)) continue;
        break;
      case netlink::NlMsgType::Addr:
        if (!netlink::NlIfAddrMsg::read(buf)) continue;
        break;
      case netlink::NlMsgType::Route: {
        auto rt = netlink::NlRtMsg::read(buf);
        if (!rt) continue;
        family = rt->rtm_family;
        break;
      }
      default: continue;
    }
    netlink::NlAttrWalk attrs(buf);
    for (;;) {
      count();
      auto a = attrs.next();
      if (!a || !*a) break;
      if (buf.pos_end() > size) std::abort();
      switch ((*a)->nla_type) {
        case 9: {  // multipath next hops
          auto hops = netlink::nl_multipath_gateways(buf, family);
          if (hops && hops->size() > max_steps) std::abort();
          break;
        }
        case 15: (void)netlink::NlTable::read_u32(buf); break;
        default: (void)packet::ipv4::read_ipv4addr(buf); break;
      }
    }
  }
  return 0;
}
