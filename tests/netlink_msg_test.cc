/*
 * Checks the netlink codec and its walkers against messages assembled by hand. Small helpers build
 * the expected bytes without using the codec, so an error in the codec cannot cancel itself out.
 * Writers put data in front of what the buffer already holds, which is why composed messages are
 * written last part first, while readers advance from the front. The walkers share one buffer with
 * the body readers: each step of a walk sets what the next read can see, so a body has to be read
 * before the walk moves on. Malformed lengths must end in an error text rather than in a read
 * outside the container.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "netlink/src/netlink.h"
#include "netlink/src/route.h"
#include "netlink/src/walk.h"
#include "packet/src/ipv4.h"
#include "packet/src/ospf.h"
#include "tests/test_util.h"

using namespace netlink;  // NOLINT
using bufrw::BufRw;
using Bytes = std::vector<std::uint8_t>;

namespace {

using testutil::cat;
using testutil::payload;
using testutil::read_buf;

// Host-order encodings (the kernel's), built independently of the codec.
void put16(Bytes& b, std::uint16_t v) {
  // Copying the object's own bytes gives host order on whatever machine runs the test.
  std::uint8_t t[2];
  std::memcpy(t, &v, 2);
  b.insert(b.end(), t, t + 2);
}
void put32(Bytes& b, std::uint32_t v) {
  std::uint8_t t[4];
  std::memcpy(t, &v, 4);
  b.insert(b.end(), t, t + 4);
}
// The length is taken as given and not computed, which lets the walker tests declare lengths that
// do not match the data.
Bytes nlhdr(std::uint32_t len, std::uint16_t type, std::uint16_t flags = 0, std::uint32_t seq = 0,
            std::uint32_t pid = 0) {
  Bytes b;
  put32(b, len);
  put16(b, type);
  put16(b, flags);
  put32(b, seq);
  put32(b, pid);
  return b;
}
// Builds one attribute. The length field counts the 4-byte header and the value but not the
// padding: a 1-byte value gives length 5 and, when padded, 8 bytes in all. With pad false the
// bytes end right after the value.
Bytes attr(std::uint16_t type, const Bytes& value, bool pad = true) {
  Bytes b;
  put16(b, static_cast<std::uint16_t>(4 + value.size()));
  put16(b, type);
  b.insert(b.end(), value.begin(), value.end());
  if (pad)
    while (b.size() % 4) b.push_back(0);
  return b;
}
// Next-hop header of 8 bytes with flags and hops zero. The len argument should cover the nested
// attributes that the caller appends, but it is not checked here.
Bytes rtnh(std::uint16_t len, std::int32_t ifindex) {
  Bytes b;
  put16(b, len);
  b.push_back(0);
  b.push_back(0);
  put32(b, static_cast<std::uint32_t>(ifindex));
  return b;
}

}  // namespace

// ------------------------------------------------------------ type split

TEST(NlType, SplitTable) {
  using T = NlMsgType;
  using A = NlMsgAction;
  struct Case {
    std::uint16_t kernel;
    T t;
    A a;
  };
  // From 16 on, each kind of object owns four numbers: New, Del and Get, then a fourth that the
  // codec does not support. So 24, 25 and 26 are Route with the three actions, while 19, 23 and 27
  // map to Unsupported. The control types 1 to 4 keep their type but have no action.
  const std::vector<Case> cases = {
      {1, T::Noop, A::Unsupported},     {2, T::Error, A::Unsupported},  {3, T::Done, A::Unsupported},
      {4, T::Overrun, A::Unsupported},  {5, T::Unsupported, A::Unsupported},
      {15, T::Unsupported, A::Unsupported},
      {16, T::Link, A::New},            {17, T::Link, A::Del},          {18, T::Link, A::Get},
      {19, T::Unsupported, A::Unsupported},
      {20, T::Addr, A::New},            {21, T::Addr, A::Del},          {22, T::Addr, A::Get},
      {23, T::Unsupported, A::Unsupported},
      {24, T::Route, A::New},           {25, T::Route, A::Del},         {26, T::Route, A::Get},
      {0, T::Unsupported, A::Unsupported},
      {27, T::Unsupported, A::Unsupported},
      {0xFFFF, T::Unsupported, A::Unsupported},
  };
  for (const auto& c : cases) {
    auto [t, a] = nl_msg_type_action(c.kernel);
    EXPECT_EQ(t, c.t) << c.kernel;
    EXPECT_EQ(a, c.a) << c.kernel;
    // Only these three types have a way back to a kernel number; the others fail, as
    // InverseFailures shows.
    if (t == T::Link || t == T::Addr || t == T::Route) {
      EXPECT_EQ(nl_msg_type_action_16(t, a).value(), c.kernel);
    }
  }
}

TEST(NlType, InverseFailures) {
  EXPECT_EQ(nl_msg_type_action_16(NlMsgType::Route, NlMsgAction::New).value(), 24);
  EXPECT_EQ(nl_msg_type_action_16(NlMsgType::Link, NlMsgAction::Get).value(), 18);
  // A control type cannot be turned back into a number, even with the very action that the split
  // gave it.
  auto e1 = nl_msg_type_action_16(NlMsgType::Error, NlMsgAction::Unsupported);
  ASSERT_FALSE(e1);
  EXPECT_EQ(e1.error().text, "Failed to generate nlmsg_type_u16 from Error + Unsupported");
  EXPECT_EQ(e1.error().kind, base::ErrorKind::InvalidData);
  auto e2 = nl_msg_type_action_16(NlMsgType::Route, NlMsgAction::Unsupported);
  ASSERT_FALSE(e2);
  EXPECT_EQ(e2.error().text, "Failed to generate nlmsg_type_u16 from Route + Unsupported");
}

// ------------------------------------------------------------ header and error

TEST(NlHdr, WriteReadByteExact) {
  NlMsgHdr h{36, NlMsgType::Route, NlMsgAction::New, 1280, 7, 0};
  BufRw buf = BufRw::new_write(64);
  // The write returns the number of bytes it added, and type 24 in the expected bytes is the
  // joined form of Route and New.
  ASSERT_EQ(h.write(buf).value(), 16);
  EXPECT_EQ(payload(buf), nlhdr(36, 24, 1280, 7, 0));
  EXPECT_EQ(fmt::format("{}", h),
            "NlMsgHdr { nlmsg_len: 36, nlmsg_type: Route, nlmsg_action: New, nlmsg_flags: 1280, nlmsg_seq: 7, "
            "nlmsg_pid: 0 }");
  BufRw rx = read_buf(payload(buf));
  EXPECT_EQ(NlMsgHdr::read(rx).value(), h);
  EXPECT_EQ(rx.position(), 16u);
}

// A type with no kernel number must fail before any byte is placed, so the caller's buffer is left
// as it was.
TEST(NlHdr, UnrepresentableTypeWritesNothing) {
  NlMsgHdr h{16, NlMsgType::Done, NlMsgAction::Unsupported, 0, 0, 0};
  BufRw buf = BufRw::new_write(64);
  auto r = h.write(buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "Failed to generate nlmsg_type_u16 from Done + Unsupported");
  EXPECT_EQ(buf.payload_len(), 0);
}

TEST(NlHdr, ErrorMessage) {
  Bytes body;
  // The kernel reports errors as negative errno values; -17 is EEXIST. The header of the refused
  // request follows, so the whole body is 4 + 16 = 20 bytes.
  put32(body, static_cast<std::uint32_t>(-17));
  body = cat(body, nlhdr(52, 24, 0x605, 9, 0));
  BufRw rx = read_buf(body);
  auto e = NlMsgErr::read(rx);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->error_code, -17);
  EXPECT_EQ(e->nl_msg_hdr_in_err, (NlMsgHdr{52, NlMsgType::Route, NlMsgAction::New, 0x605, 9, 0}));
}

TEST(NlHdr, DumpRequestFamily17) {
  BufRw buf = BufRw::new_write(64);
  // This 17 is the address family and takes one byte. The 17 in the header below is the message
  // length, 16 + 1, with no padding counted.
  ASSERT_EQ(RtGenMsg{17}.write(buf).value(), 1);
  NlMsgHdr h{17, NlMsgType::Link, NlMsgAction::Get, 0x301, 1, 0};
  ASSERT_TRUE(h.write(buf));
  EXPECT_EQ(payload(buf), cat(nlhdr(17, 18, 0x301, 1, 0), {17}));
}

TEST(NlHdr, SockaddrLayout) {
  // The arguments are the port id and the group mask; 0x51 is 81 in the debug text, and family 16
  // is AF_NETLINK.
  SockaddrNl sa = SockaddrNl::make(0, 0x51);
  EXPECT_EQ(base::to_debug(sa), "sockaddr_nl { nl_family: 16, nl_pad: 0, nl_pid: 0, nl_groups: 81 }");
}

// ------------------------------------------------------------ enums

TEST(NlEnums, KernelValues) {
  // Values without a name are kept as Other with their number instead of being rejected, in all
  // three enums.
  EXPECT_EQ(base::to_debug(NlTable::from_kernel(254)), "Main");
  EXPECT_EQ(base::to_debug(NlTable::from_kernel(0)), "Unspec");
  EXPECT_EQ(base::to_debug(NlTable::from_kernel(100)), "Other(100)");
  EXPECT_EQ(base::to_debug(NlTable::from_kernel(252)), "Compat");
  EXPECT_EQ(base::to_debug(NlTable::from_kernel(253)), "Default");
  EXPECT_EQ(base::to_debug(NlTable::from_kernel(255)), "Local");
  EXPECT_EQ(base::to_debug(NlScope::from_kernel(200)), "Site");
  EXPECT_EQ(base::to_debug(NlScope::from_kernel(253)), "Link");
  EXPECT_EQ(base::to_debug(NlScope::from_kernel(254)), "Host");
  EXPECT_EQ(base::to_debug(NlScope::from_kernel(255)), "Nowhere");
  EXPECT_EQ(base::to_debug(NlScope::from_kernel(0)), "Universe");
  EXPECT_EQ(base::to_debug(NlScope::from_kernel(42)), "Other(42)");
  EXPECT_EQ(base::to_debug(NlAf::from_kernel(10)), "Ipv6");
  EXPECT_EQ(base::to_debug(NlAf::from_kernel(2)), "Ipv4");
  EXPECT_EQ(base::to_debug(NlAf::from_kernel(0)), "Unspec");
  EXPECT_EQ(base::to_debug(NlAf::from_kernel(7)), "Other(7)");
}

TEST(NlEnums, TableAttribute) {
  Bytes v;
  // 0x1FE is 510, and its low byte is 254, the number of the main table. A reader that cut the
  // attribute down to one byte would take this table for main.
  put32(v, 0x1FE);
  BufRw rx = read_buf(v);
  auto t = NlTable::read_u32(rx);
  ASSERT_TRUE(t);
  EXPECT_EQ(base::to_debug(*t), "Other(510)");
  EXPECT_NE(*t, NlTable::main());

  BufRw buf = BufRw::new_write(16);
  ASSERT_EQ(NlTable::main().write_u32(buf).value(), 4u);
  Bytes main;
  put32(main, 254);
  EXPECT_EQ(payload(buf), main);

  // Three bytes cannot hold the 32-bit table number, so the read reports end of data.
  BufRw short_buf = read_buf({1, 2, 3});
  EXPECT_EQ(NlTable::read_u32(short_buf).error(), base::Error::eof());
}

TEST(NlEnums, Protocols) {
  const std::vector<std::pair<std::uint8_t, std::string>> named = {
      {0, "Unspec"},  {1, "Redirect"}, {2, "Kernel"},    {3, "Boot"}, {4, "Static"}, {8, "GateD"},
      {9, "Ra"},      {11, "Zebra"},   {12, "Bird"},     {13, "DnRouteD"}, {14, "Xorp"}, {15, "Ntk"},
      {16, "Dhcp"},   {17, "MRouteD"}, {42, "Babel"},    {73, "Quarn"},
  };
  for (const auto& [v, name] : named) {
    const NlProtocol p = NlProtocol::from_kernel(v);
    EXPECT_EQ(base::to_debug(p), name);
    EXPECT_EQ(p.name(), name);
    EXPECT_EQ(p.to_kernel(), v);
  }
  EXPECT_EQ(NlProtocol::Quarn, NlProtocol::from_kernel(73));
  // Numbers nobody named are kept, so a route of another daemon stays
  // readable and writes back unchanged.
  for (int v : {5, 6, 7, 10, 18, 41, 43, 72, 74, 186, 255}) {
    const NlProtocol p = NlProtocol::from_kernel(static_cast<std::uint8_t>(v));
    EXPECT_EQ(base::to_debug(p), fmt::format("Other({})", v));
    // An unnamed protocol has an empty name, and its number appears only in the debug text.
    EXPECT_EQ(p.name(), "");
    EXPECT_EQ(p.to_kernel(), v);
  }
}

// ------------------------------------------------------------ flag sets

TEST(NlFlagSets, TextForms) {
  EXPECT_EQ((iff_up | iff_broadcast | iff_running | iff_lower_up).text(),
            "IFF_UP | IFF_BROADCAST | IFF_RUNNING | IFF_LOWER_UP");
  EXPECT_EQ(NetDevFlags().text(), "(empty)");
  // Two names share bit 0x01, so a single bit prints both of them.
  EXPECT_EQ(IfaFlags::from_bits_truncate(0x01).text(), "IFA_F_SECONDARY | IFA_F_TEMPORARY");
  EXPECT_EQ(IfaFlags::from_bits_truncate(0x80).text(), "IFA_F_PERMANENT");
  // Each flag type has its own text for the empty set: this name here, "EMPTY" for route flags and
  // "(empty)" for device and next-hop flags.
  EXPECT_EQ(IfaFlags().text(), "IFA_F_MANAGETEMPADDR");
  EXPECT_EQ(RouteFlags().text(), "EMPTY");
  EXPECT_EQ((rtm_f_notify | rtm_f_fib_match).text(), "RTM_F_NOTIFY | RTM_F_FIB_MATCH");
  // from_bits_truncate drops bits that have no name, and none of the low eight has one for next
  // hops, so 0xFF becomes the empty set.
  EXPECT_EQ(RtNhFlags::from_bits_truncate(0xFF).text(), "(empty)");
  EXPECT_TRUE((iff_up | iff_loopback).contains(iff_loopback));
  EXPECT_EQ((iff_up | iff_loopback).intersection(iff_loopback | iff_running), iff_loopback);
  EXPECT_EQ(fmt::format("{}", iff_up | iff_pointopoint), "IFF_UP | IFF_POINTOPOINT");
}

// ------------------------------------------------------------ bodies

TEST(NlBodies, IfInfoMsg) {
  Bytes b{2, 0xEE};  // family, pad (skipped)
  put16(b, 1);       // ARPHRD_ETHER
  put32(b, 3);
  // The last bit, 0x20000, has no name in the codec and is dropped on reading; the other four come
  // out as the flags expected below.
  put32(b, 0x1 | 0x2 | 0x40 | 0x10000 | 0x20000);
  put32(b, 0xFFFFFFFF);
  BufRw rx = read_buf(b);
  auto m = NlIfInfoMsg::read(rx);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->ifi_flags, iff_up | iff_broadcast | iff_running | iff_lower_up);
  EXPECT_EQ(base::to_debug(*m),
            "NlIfInfoMsg { ifi_family: Ipv4, ifi_type: 1, ifi_index: 3, ifi_flags: IFF_UP | IFF_BROADCAST | "
            "IFF_RUNNING | IFF_LOWER_UP, ifi_change: 4294967295 }");
  EXPECT_EQ(rx.position(), 16u);
}

TEST(NlBodies, IfAddrMsg) {
  // 0x81 is 0x80 plus 0x01, which gives three names in the text because 0x01 carries two. Scope
  // 253 is Link.
  Bytes b{2, 24, 0x81, 253};
  put32(b, 7);
  BufRw rx = read_buf(b);
  auto m = NlIfAddrMsg::read(rx);
  ASSERT_TRUE(m);
  EXPECT_EQ(base::to_debug(*m),
            "NlIfAddrMsg { ifa_family: Ipv4, ifa_prefixlen: 24, ifa_flags: IFA_F_SECONDARY | IFA_F_TEMPORARY | "
            "IFA_F_PERMANENT, ifa_scope: Link, ifa_index: 7 }");
}

TEST(NlBodies, RtMsgReadWrite) {
  Bytes b{2, 24, 0, 0, 254, 73, 253, 1};
  // Of 0x10100 only 0x100, the notify flag, survives the read. Writing the message back therefore
  // gives 0x100, not the original value.
  put32(b, 0x10100);
  BufRw rx = read_buf(b);
  auto m = NlRtMsg::read(rx);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->rtm_flags, rtm_f_notify);
  EXPECT_EQ(base::to_debug(*m),
            "NlRtMsg { rtm_family: Ipv4, rtm_dst_len: 24, rtm_src_len: 0, rtm_tos: 0, rtm_table: Main, "
            "rtm_protocol: Quarn, rtm_scope: Link, rtm_type: 1, rtm_flags: RTM_F_NOTIFY }");

  BufRw buf = BufRw::new_write(64);
  ASSERT_EQ(m->write(buf).value(), 12);
  Bytes expect{2, 24, 0, 0, 254, 73, 253, 1};
  put32(expect, 0x100);
  EXPECT_EQ(payload(buf), expect);

  for (std::uint8_t other : {std::uint8_t{186}, std::uint8_t{10}}) {
    Bytes bb = b;
    // Byte 5 of rtmsg is the protocol. Numbers without a name must come through reading and
    // writing unchanged.
    bb[5] = other;
    BufRw rb = read_buf(bb);
    auto r = NlRtMsg::read(rb);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->rtm_protocol.to_kernel(), other);
    BufRw wb = BufRw::new_write(64);
    ASSERT_TRUE(r->write(wb));
    EXPECT_EQ(payload(wb)[5], other);
  }
}

TEST(NlBodies, RtMsgTableAbove255GoesOutAsCompat) {
  NlRtMsg m;
  // The table field in rtmsg is a single byte, at offset 4, and 510 does not fit. Compat (252)
  // goes there instead, and the full number needs the 32-bit table attribute.
  m.rtm_table = NlTable::from_kernel(510);
  BufRw buf = BufRw::new_write(64);
  ASSERT_TRUE(m.write(buf));
  EXPECT_EQ(buf.get_payload()[4], 252);
}

TEST(NlBodies, RtNh) {
  // Length 16 announces the 8-byte header plus 8 bytes of nested attributes; the write itself adds
  // just the header.
  NlRtNh nh{16, RtNhFlags(), 0, 3};
  BufRw buf = BufRw::new_write(64);
  ASSERT_EQ(nh.write(buf).value(), 8);
  EXPECT_EQ(payload(buf), rtnh(16, 3));
  EXPECT_EQ(payload(buf), (Bytes{0x10, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00}));
  BufRw rx = read_buf(payload(buf));
  EXPECT_EQ(NlRtNh::read(rx).value(), nh);
  EXPECT_EQ(base::to_debug(nh), "NlRtNh { rtnh_len: 16, rtnh_flags: (empty), rtnh_hops: 0, rtnh_ifindex: 3 }");
}

// Each buffer is one byte shorter than the fixed size of its structure, for example 15 bytes for
// the 16-byte message header and 19 for the 20-byte error body. A reader has to report end of data
// and not return a partly filled value.
TEST(NlBodies, TruncatedReadersFailWithEndOfData) {
  const base::Error eof = base::Error::eof();
  {
    BufRw rx = read_buf(Bytes(15, 0));
    EXPECT_EQ(NlMsgHdr::read(rx).error(), eof);
  }
  {
    BufRw rx = read_buf(Bytes(19, 0));
    EXPECT_EQ(NlMsgErr::read(rx).error(), eof);
  }
  {
    BufRw rx = read_buf(Bytes(3, 0));
    EXPECT_EQ(NlAttrHdr::read(rx).error(), eof);
  }
  {
    BufRw rx = read_buf(Bytes(15, 0));
    EXPECT_EQ(NlIfInfoMsg::read(rx).error(), eof);
  }
  {
    BufRw rx = read_buf(Bytes(7, 0));
    EXPECT_EQ(NlIfAddrMsg::read(rx).error(), eof);
  }
  {
    BufRw rx = read_buf(Bytes(11, 0));
    EXPECT_EQ(NlRtMsg::read(rx).error(), eof);
  }
  {
    BufRw rx = read_buf(Bytes(7, 0));
    EXPECT_EQ(NlRtNh::read(rx).error(), eof);
  }
}

TEST(NlBodies, WriteWithoutRoomFails) {
  // An rtmsg needs 12 bytes. Writing moves the start of the payload backwards, so with room for 11
  // the move would pass the beginning of the buffer, hence the text about a seek.
  BufRw buf = BufRw::new_write(11);
  auto r = NlRtMsg().write(buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "invalid seek to a negative or overflowing position");
}

// A route message composed the way the routing table writes it: attribute
// values first, then their headers, then rtmsg, then the netlink header.
TEST(NlCompose, RouteMessageByteExact) {
  BufRw buf = BufRw::new_write(256);
  ASSERT_TRUE(NlTable::main().write_u32(buf));
  ASSERT_TRUE((NlAttrHdr{8, 15}.write(buf)));  // RTA_TABLE
  ASSERT_TRUE(packet::ospf::IntfId(1).write_native(buf));
  ASSERT_TRUE((NlAttrHdr{8, 4}.write(buf)));  // RTA_OIF
  ASSERT_TRUE(packet::ipv4::write_ipv4addr(buf, base::Ipv4Addr(10, 9, 9, 0)));
  ASSERT_TRUE((NlAttrHdr{8, 1}.write(buf)));  // RTA_DST
  NlRtMsg rt;
  rt.rtm_family = NlAf::ipv4();
  rt.rtm_dst_len = 24;
  rt.rtm_table = NlTable::main();
  rt.rtm_protocol = NlProtocol::Quarn;
  rt.rtm_scope = NlScope::link();
  rt.rtm_type = 1;
  ASSERT_TRUE(rt.write(buf));
  // By now the buffer holds 12 bytes of rtmsg and three attributes of 8, so the total is 36 + 16 =
  // 52.
  const auto len = static_cast<std::uint32_t>(buf.payload_len() + 16);
  ASSERT_TRUE((NlMsgHdr{len, NlMsgType::Route, NlMsgAction::New, 0x605, 1, 0}.write(buf)));

  Bytes table;
  put32(table, 254);
  Bytes oif;
  put32(oif, 1);
  Bytes expect = cat(nlhdr(52, 24, 0x605, 1, 0), {2, 24, 0, 0, 254, 73, 253, 1, 0, 0, 0, 0});
  // In the finished message the attributes stand in the reverse of the order they were written:
  // destination, interface, table.
  expect = cat(expect, attr(1, {10, 9, 9, 0}));
  expect = cat(expect, attr(4, oif));
  expect = cat(expect, attr(15, table));
  EXPECT_EQ(payload(buf), expect);
}

// ------------------------------------------------------------ walkers

namespace {

// Walks a datagram of route messages completely; returns a trace of what
// was seen, or "ERR <text>" appended where the walk stopped.
std::string walk_trace(const Bytes& datagram) {
  BufRw buf = read_buf(datagram);
  // The walk works on buf itself, and the body and attribute readers below use the same buffer.
  // After each next() they see the current message only.
  NlMsgWalk msgs(buf);
  std::string out;
  // Bounds the outer loop, so a message walk that stopped advancing would yield "LOOP" rather than
  // hang the test.
  for (int guard = 0; guard < 1000; ++guard) {
    auto m = msgs.next();
    // An error at message level ends the trace, because without a valid length the start of the
    // next message is unknown.
    if (!m) return out + "ERR " + m.error().text;
    if (!*m) return out + "END";
    out += fmt::format("msg {} ", (*m)->nlmsg_len);
    if ((*m)->nlmsg_type != NlMsgType::Route) continue;
    auto rt = NlRtMsg::read(buf);
    if (!rt) {
      out += "bad rtmsg; ";
      continue;
    }
    // The attribute walk starts where the buffer stands, so it is created after rtmsg has been
    // read.
    NlAttrWalk attrs(buf);
    for (;;) {
      auto a = attrs.next();
      if (!a) {
        // A bad attribute ends this message only. The outer walk still knows where the message
        // stops and goes on with the next one.
        out += "ERR " + a.error().text + "; ";
        break;
      }
      if (!*a) break;
      out += fmt::format("attr {}/{} ", (*a)->nla_type, (*a)->nla_len);
      if ((*a)->nla_type == 9) {  // RTA_MULTIPATH
        auto hops = nl_multipath_gateways(buf, rt->rtm_family);
        if (!hops) {
          out += "ERR " + hops.error().text + " ";
          continue;
        }
        for (const auto& h : *hops) {
          // A next hop without a gateway prints "-". std::get throws for an address that is not
          // IPv4, so the traces use IPv4 routes.
          out += fmt::format("hop {} gw {} ", h.rtnh.rtnh_ifindex,
                             h.gateway ? base::to_debug(std::get<base::Ipv4Addr>(*h.gateway)) : "-");
        }
      }
    }
  }
  return out + "LOOP";
}

Bytes rtmsg_v4() { return Bytes{2, 24, 0, 0, 254, 73, 0, 1, 0, 0, 0, 0}; }

// Wraps attributes in a route message with a correct length: 16 + 12 + the attribute bytes, so one
// 8-byte attribute gives 36. Attributes that are malformed or unpadded go in as they are.
Bytes route_msg(const Bytes& attrs) {
  Bytes body = cat(rtmsg_v4(), attrs);
  return cat(nlhdr(static_cast<std::uint32_t>(16 + body.size()), 24), body);
}

}  // namespace

TEST(NlWalk, Cases) {
  Bytes oif;
  put32(oif, 2);
  Bytes gw1 = attr(5, {10, 0, 0, 1});
  Bytes gw2 = attr(5, {10, 0, 0, 2});
  Bytes extra = attr(6, Bytes{0, 0, 0, 0});  // RTA_PRIORITY inside a next hop: passed over
  // Three next hops of 24, 16 and 8 bytes make 48. With its own header the multipath attribute is
  // 52 long, and the message 16 + 12 + 52 = 80, as the "multipath" case expects.
  Bytes mp = cat(cat(rtnh(8 + 8 + 8, 3), cat(extra, gw1)), cat(rtnh(8 + 8, 4), gw2));
  mp = cat(mp, rtnh(8, 5));  // a next hop without a gateway
  Bytes done = nlhdr(20, 3);
  put32(done, 0);

  struct Case {
    const char* name;
    Bytes datagram;
    std::string expect;
  };
  // Three headers without a value: lengths 0 and 3 are below the 4-byte header, and 40 exceeds
  // what the message holds. Accepting length 0 would keep the walk on the same spot.
  Bytes zero_attr;
  put16(zero_attr, 0);
  put16(zero_attr, 1);
  Bytes short_attr;
  put16(short_attr, 3);
  put16(short_attr, 1);
  Bytes long_attr;
  put16(long_attr, 40);
  put16(long_attr, 1);

  // The expected traces fix where each error is caught and what is still read afterwards. In
  // "gateway attribute past next hop" the next hop claims 12 bytes, so 4 remain after its header
  // and the 8-byte gateway attribute must be refused, although the datagram does hold its bytes.
  // In "short gateway value" the lengths agree (8 + 6 = 14), but two bytes are too few for an
  // address. In "unpadded last attribute" the missing padding at the end is accepted.
  const std::vector<Case> cases = {
      {"two messages and done", cat(cat(route_msg(attr(1, {10, 9, 9, 0})), route_msg(attr(4, oif))), done),
       "msg 36 attr 1/8 msg 36 attr 4/8 msg 20 END"},
      {"unpadded last attribute", route_msg(attr(3, {7}, false)), "msg 33 attr 3/5 END"},
      {"multipath", route_msg(attr(9, mp)),
       "msg 80 attr 9/52 hop 3 gw 10.0.0.1 hop 4 gw 10.0.0.2 hop 5 gw - END"},
      {"empty datagram", {}, "END"},
      {"nlmsg_len 0", nlhdr(0, 24), "ERR Netlink nlmsg_len 0 is below the header length 16"},
      {"nlmsg_len 15", nlhdr(15, 24), "ERR Netlink nlmsg_len 15 is below the header length 16"},
      {"nlmsg_len past datagram", cat(nlhdr(100, 3), {0, 0, 0, 0}),
       "ERR Netlink nlmsg_len 100 runs past the datagram (20 bytes left)"},
      {"second message past datagram", cat(done, nlhdr(40, 3)),
       "msg 20 ERR Netlink nlmsg_len 40 runs past the datagram (16 bytes left)"},
      {"truncated header at the tail", cat(done, Bytes(8, 0)), "msg 20 ERR failed to fill whole buffer"},
      {"nla_len 0", route_msg(zero_attr), "msg 32 ERR Netlink nla_len 0 is below the header length 4; END"},
      {"nla_len 3", route_msg(short_attr), "msg 32 ERR Netlink nla_len 3 is below the header length 4; END"},
      {"nla_len past message", cat(route_msg(long_attr), done),
       "msg 32 ERR Netlink nla_len 40 runs past its container (4 bytes left); msg 20 END"},
      {"truncated attribute header", route_msg({1, 0}), "msg 30 ERR failed to fill whole buffer; END"},
      {"rtnh_len 0", route_msg(attr(9, rtnh(0, 3))),
       "msg 40 attr 9/12 ERR Netlink rtnh_len 0 is below the header length 8 END"},
      {"rtnh_len 7", route_msg(attr(9, rtnh(7, 3))),
       "msg 40 attr 9/12 ERR Netlink rtnh_len 7 is below the header length 8 END"},
      {"rtnh_len past attribute", route_msg(attr(9, rtnh(30, 3))),
       "msg 40 attr 9/12 ERR Netlink rtnh_len 30 runs past its attribute (8 bytes left) END"},
      {"gateway attribute past next hop", route_msg(attr(9, cat(rtnh(12, 3), attr(5, {10, 0, 0, 1})))),
       "msg 48 attr 9/20 ERR Netlink nla_len 8 runs past its container (4 bytes left) END"},
      {"short gateway value", route_msg(attr(9, cat(rtnh(14, 3), attr(5, {10, 0})))),
       "msg 48 attr 9/20 ERR failed to fill whole buffer END"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(walk_trace(c.datagram), c.expect) << c.name;
  }
}

TEST(NlWalk, NestedWalkLeavesOuterIntact) {
  Bytes mp = cat(rtnh(16, 3), attr(5, {10, 0, 0, 1}));
  // The multipath attribute comes first, so a position lost in the nested walk would show up when
  // the destination attribute is read.
  Bytes msg = route_msg(cat(attr(9, mp), attr(1, {10, 9, 9, 0})));
  BufRw buf = read_buf(msg);
  NlMsgWalk msgs(buf);
  auto m = msgs.next();
  ASSERT_TRUE(m && *m);
  ASSERT_TRUE(NlRtMsg::read(buf));
  NlAttrWalk attrs(buf);
  auto a1 = attrs.next();
  ASSERT_TRUE(a1 && *a1);
  EXPECT_EQ((*a1)->nla_type, 9);
  // The inner walk narrows the buffer further; the outer walk still finds
  // the next attribute afterwards.
  auto hops = nl_multipath_gateways(buf, NlAf::ipv4());
  ASSERT_TRUE(hops);
  ASSERT_EQ(hops->size(), 1u);
  auto a2 = attrs.next();
  ASSERT_TRUE(a2 && *a2);
  EXPECT_EQ((*a2)->nla_type, 1);
  // The attribute walk has narrowed the buffer to this value, exactly the four bytes of the
  // address.
  EXPECT_EQ(packet::ipv4::read_ipv4addr(buf).value(), base::Ipv4Addr(10, 9, 9, 0));
  // The value is all a reader can see.
  EXPECT_EQ(packet::ipv4::read_ipv4addr(buf).error(), base::Error::eof());
  // The end of a walk is a successful result holding nothing, distinct from an error.
  auto a3 = attrs.next();
  ASSERT_TRUE(a3);
  EXPECT_FALSE(*a3);
  // The message walk too must find its end after both inner walks have moved and narrowed the
  // shared buffer.
  auto m2 = msgs.next();
  ASSERT_TRUE(m2);
  EXPECT_FALSE(*m2);
}
