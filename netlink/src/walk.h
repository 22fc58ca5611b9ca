// Checked walks over what the kernel sends: the messages of a datagram, the
// attributes of a message (or of a nested attribute), and the next hops of
// a multipath attribute.
//
// Each walker covers a range of one buffer, remembered as absolute offsets.
// `next()` reads the next record's header and narrows the buffer to that
// record's contents (cursor on its first byte, end mark at its end), so the
// ordinary readers of this library run on it and cannot read past it. The
// walker re-establishes its own range on every call, so a walk nested
// inside the contents of another leaves the outer one intact.
//
// A length below its header size or reaching past the enclosing range ends
// the walk with an error; every step moves forward by at least the header
// size, so no walk can loop or leave the buffer.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/src/ip.h"
#include "netlink/src/netlink.h"
#include "netlink/src/route.h"

namespace netlink {

// The messages of one received datagram: the buffer's [cursor, end mark).
class NlMsgWalk {
 public:
  explicit NlMsgWalk(BufRw& buf);
  // The next message's header, with the buffer narrowed to its body (the
  // bytes after the 16-byte header up to nlmsg_len). None after the last
  // message. An nlmsg_len below 16 or past the datagram is an error that
  // ends the walk.
  Result<std::optional<NlMsgHdr>> next();

 private:
  BufRw& buf_;
  std::uint64_t next_;
  std::uint64_t end_;
  bool done_ = false;
};

// The attributes in the buffer's [cursor, end mark): after a body header,
// or inside a nested attribute's value.
class NlAttrWalk {
 public:
  explicit NlAttrWalk(BufRw& buf);
  // The next attribute's header, with the buffer narrowed to its value
  // (nla_len - 4 bytes; the padding after it is skipped by the next call).
  // None after the last. An nla_len below 4 or past the enclosing range is
  // an error that ends the walk.
  Result<std::optional<NlAttrHdr>> next();

 private:
  BufRw& buf_;
  std::uint64_t next_;
  std::uint64_t end_;
  bool done_ = false;
};

// The next hops of an RTA_MULTIPATH value: the buffer's [cursor, end mark).
class NlRtNhWalk {
 public:
  explicit NlRtNhWalk(BufRw& buf);
  // The next rtnexthop, with the buffer narrowed to its attributes (the
  // bytes after its 8-byte header up to rtnh_len). None after the last. An
  // rtnh_len below 8 or past the attribute is an error that ends the walk.
  Result<std::optional<NlRtNh>> next();

 private:
  BufRw& buf_;
  std::uint64_t next_;
  std::uint64_t end_;
  bool done_ = false;
};

// One next hop of a multipath route: its header and its RTA_GATEWAY, if
// it has one. Other attributes of the next hop are passed over.
struct NlRtNhGateway {
  NlRtNh rtnh;
  std::optional<base::IpAddr> gateway;
  bool operator==(const NlRtNhGateway&) const = default;
};

// Walks an RTA_MULTIPATH value (the buffer's [cursor, end mark)) next hop
// by next hop and attribute by attribute. The gateway is 4 bytes for an
// Ipv4 route and 16 for an Ipv6 route (`family`, the rtmsg family); a
// gateway value shorter than that is the end-of-data error.
Result<std::vector<NlRtNhGateway>> nl_multipath_gateways(BufRw& buf, NlAf family);

}  // namespace netlink
