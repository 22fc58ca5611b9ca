/*
 * Steps through length-prefixed netlink records in a shared buffer: messages, attributes and
 * multipath next hops. A walker remembers its range when it is made, and next() narrows the buffer
 * to one record, so a nested walker made after that call sees only that record's contents. The
 * following next() restores the range and jumps to the next record, however much the caller has
 * read.
 */
#include "netlink/src/walk.h"

#include <algorithm>

#include "packet/src/ipv4.h"
#include "packet/src/ipv6.h"
#include "packet/src/utils.h"

namespace netlink {

namespace {

// rtattr type of a next hop's gateway address.
constexpr std::uint16_t RTA_GATEWAY_TYPE = 5;

// Where the record after one of `len` bytes at `start` begins, at most `end`.
std::uint64_t step(std::uint64_t start, std::uint32_t len, std::uint64_t end) {
  // The outer modulo turns a padding of 4 into 0: length 13 steps by 16, and so does 16. The
  // 64-bit sum keeps a huge length from wrapping.
  const std::uint64_t padded = std::uint64_t{len} + ((NL_ALIGN - len % NL_ALIGN) % NL_ALIGN);
  // The last record may lack its padding; the clamp then makes the walk end normally.
  return std::min(end, start + padded);
}

}  // namespace

NlMsgWalk::NlMsgWalk(BufRw& buf) : buf_(buf), next_(buf.position()), end_(buf.pos_end()) {}

Result<std::optional<NlMsgHdr>> NlMsgWalk::next() {
  if (done_) return std::optional<NlMsgHdr>();
  // The end is widened before the move because next_ can lie past the previous record's narrowed
  // end, for example 16 against 13.
  buf_.set_pos_end(end_);
  buf_.set_position(next_);
  if (next_ >= end_) {
    done_ = true;
    return std::optional<NlMsgHdr>();
  }
  const std::uint64_t start = next_;
  const std::uint64_t avail = end_ - start;
  auto hdr = NlMsgHdr::read(buf_);
  if (!hdr) {
    // Later calls report a plain end, so an error is returned once and the caller must act on it
    // then.
    done_ = true;
    return std::move(hdr).error();
  }
  const std::uint32_t len = hdr->nlmsg_len;
  // A length of 0 would leave next_ at start and repeat this message for ever.
  if (len < NLMSG_HDR_LEN) {
    done_ = true;
    return Error::invalid_data(fmt::format("Netlink nlmsg_len {} is below the header length 16", len));
  }
  if (len > avail) {
    done_ = true;
    return Error::invalid_data(
        fmt::format("Netlink nlmsg_len {} runs past the datagram ({} bytes left)", len, avail));
  }
  next_ = step(start, len, end_);
  // Padding stays outside the end: length 20 leaves the caller 4 body bytes.
  buf_.set_pos_end(start + len);
  return std::optional<NlMsgHdr>(*hdr);
}

NlAttrWalk::NlAttrWalk(BufRw& buf) : buf_(buf), next_(buf.position()), end_(buf.pos_end()) {}

Result<std::optional<NlAttrHdr>> NlAttrWalk::next() {
  if (done_) return std::optional<NlAttrHdr>();
  buf_.set_pos_end(end_);
  buf_.set_position(next_);
  if (next_ >= end_) {
    done_ = true;
    return std::optional<NlAttrHdr>();
  }
  const std::uint64_t start = next_;
  const std::uint64_t avail = end_ - start;
  auto hdr = NlAttrHdr::read(buf_);
  if (!hdr) {
    done_ = true;
    return std::move(hdr).error();
  }
  const std::uint16_t len = hdr->nla_len;
  // A length of exactly 4 is valid and leaves an empty value.
  if (len < NLA_HDR_LEN) {
    done_ = true;
    return Error::invalid_data(fmt::format("Netlink nla_len {} is below the header length 4", len));
  }
  // Keeps an attribute of one next hop from reaching into the hop after it.
  if (len > avail) {
    done_ = true;
    return Error::invalid_data(fmt::format("Netlink nla_len {} runs past its container ({} bytes left)", len, avail));
  }
  next_ = std::min(end_, start + len + packet::utils::align_padding_get(NL_ALIGN, len));
  buf_.set_pos_end(start + len);
  return std::optional<NlAttrHdr>(*hdr);
}

NlRtNhWalk::NlRtNhWalk(BufRw& buf) : buf_(buf), next_(buf.position()), end_(buf.pos_end()) {}

Result<std::optional<NlRtNh>> NlRtNhWalk::next() {
  if (done_) return std::optional<NlRtNh>();
  buf_.set_pos_end(end_);
  buf_.set_position(next_);
  if (next_ >= end_) {
    done_ = true;
    return std::optional<NlRtNh>();
  }
  const std::uint64_t start = next_;
  const std::uint64_t avail = end_ - start;
  auto nh = NlRtNh::read(buf_);
  if (!nh) {
    done_ = true;
    return std::move(nh).error();
  }
  const std::uint16_t len = nh->rtnh_len;
  if (len < RTNH_LEN) {
    done_ = true;
    return Error::invalid_data(fmt::format("Netlink rtnh_len {} is below the header length 8", len));
  }
  if (len > avail) {
    done_ = true;
    return Error::invalid_data(
        fmt::format("Netlink rtnh_len {} runs past its attribute ({} bytes left)", len, avail));
  }
  next_ = step(start, len, end_);
  buf_.set_pos_end(start + len);
  return std::optional<NlRtNh>(*nh);
}

Result<std::vector<NlRtNhGateway>> nl_multipath_gateways(BufRw& buf, NlAf family) {
  std::vector<NlRtNhGateway> hops;
  NlRtNhWalk nh_walk(buf);
  for (;;) {
    // An error from either walk returns at once and drops the hops gathered so far.
    QTRY_ASSIGN(std::optional<NlRtNh> nh, nh_walk.next());
    if (!nh) break;
    NlRtNhGateway hop{*nh, std::nullopt};
    // Must be made after nh_walk.next(), which has left the cursor behind the 8-byte header and
    // the end at this hop's last byte.
    NlAttrWalk attr_walk(buf);
    for (;;) {
      QTRY_ASSIGN(std::optional<NlAttrHdr> attr, attr_walk.next());
      if (!attr) break;
      if (attr->nla_type != RTA_GATEWAY_TYPE) continue;
      // Families other than IPv6 are read as IPv4. If the attribute repeats, the last gateway
      // wins.
      if (family == NlAf::ipv6()) {
        QTRY_ASSIGN(base::Ipv6Addr gw, packet::ipv6::read_ipv6addr_be(buf));
        hop.gateway = base::IpAddr(gw);
      } else {
        QTRY_ASSIGN(base::Ipv4Addr gw, packet::ipv4::read_ipv4addr(buf));
        hop.gateway = base::IpAddr(gw);
      }
    }
    // A hop without a gateway attribute is kept, with its gateway unset.
    hops.push_back(hop);
  }
  return hops;
}

}  // namespace netlink
