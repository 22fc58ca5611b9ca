/*
 * Pins the byte layout, checks and text forms of the BGP message code by comparing whole results
 * with fixed bytes or debug strings. Read tests wrap raw bytes in a buffer, decode them and turn
 * either the record or the error into one string, so a single table covers good and bad input.
 * Write tests encode into a 4096-byte buffer, with one deliberate 18-byte exception, and compare
 * the returned count and the payload. A few tests feed written bytes back through the reader,
 * taking the header first and then the body from the same buffer, because the body readers start
 * just after the header.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "packet/src/bgp.h"
#include "tests/test_util.h"

namespace bgp = packet::bgp;
using bgp::BgpErrCode;
using bgp::BgpMsgType;
using bgp::BgpNotify;
using bgp::HdrMsgErrSubcode;
using bgp::OpenMsgErrSubcode;
using bgp::UpdateMsgErrSubcode;
using bufrw::BufRw;
using Bytes = std::vector<std::uint8_t>;

namespace {

using testutil::cat;
using testutil::payload;
using testutil::read_buf;

// Parentheses matter here: they make sixteen copies of 0xFF, where braces would make a vector of
// the two elements 16 and 0xFF.
Bytes marker() { return Bytes(16, 0xFF); }

// Builds a 19-byte header whose length field says whatever the caller asks, with no check against
// the bytes that follow; the tests rely on that to claim impossible lengths. The length goes out
// high byte first: 5000 is 0x1388, so the bytes are 0x13 and 0x88.
Bytes hdr_bytes(std::uint16_t len, std::uint8_t type) {
  Bytes b = marker();
  b.push_back(static_cast<std::uint8_t>(len >> 8));
  b.push_back(static_cast<std::uint8_t>(len));
  b.push_back(type);
  return b;
}

}  // namespace

// ------------------------------------------------------------ header

struct HdrCase {
  const char* name;
  Bytes bytes;
  // One string serves both outcomes. "Notify(...)" marks a header that was read but breaks a
  // protocol rule, while "IoError(...)" means the bytes ran out first.
  std::string expect;  // debug form of the header or of the error
};

// The order of checks decides which error is reported when several apply: marker, then type, then
// length. The length check comes last because its lower bound depends on the type: 29 for OPEN, 23
// for UPDATE, 21 for NOTIFICATION. A KEEPALIVE must be exactly 19, so 20 is refused, and 4096 is
// the upper limit, tried from both sides with an UPDATE.
TEST(BgpHdr, ChecksInOrder) {
  // Marker, type and length are all wrong in this header, so the expected ConnNotSync can only
  // appear if the marker is judged before the other two.
  Bytes bad_marker = hdr_bytes(5000, 0);
  bad_marker[7] = 0xFE;
  const std::vector<HdrCase> cases = {
      {"marker first, whatever length and type", bad_marker, "Notify(ConnNotSync)"},
      {"type 0 before length", hdr_bytes(5000, 0), "Notify(BadMsgType(0))"},
      {"type 5 before length", hdr_bytes(5000, 5), "Notify(BadMsgType(5))"},
      {"length 18", hdr_bytes(18, 4), "Notify(BadMsgLen(18))"},
      {"length 4097", hdr_bytes(4097, 2), "Notify(BadMsgLen(4097))"},
      {"open 28", hdr_bytes(28, 1), "Notify(BadMsgLen(28))"},
      {"update 22", hdr_bytes(22, 2), "Notify(BadMsgLen(22))"},
      {"notify 20", hdr_bytes(20, 3), "Notify(BadMsgLen(20))"},
      {"keepalive 20", hdr_bytes(20, 4), "Notify(BadMsgLen(20))"},
      {"open 29", hdr_bytes(29, 1), "Hdr { packet_len: 29, msg_type: Open }"},
      {"update 23", hdr_bytes(23, 2), "Hdr { packet_len: 23, msg_type: Update }"},
      {"notify 21", hdr_bytes(21, 3), "Hdr { packet_len: 21, msg_type: Notify }"},
      {"keepalive 19", hdr_bytes(19, 4), "Hdr { packet_len: 19, msg_type: Keepalive }"},
      {"update 4096", hdr_bytes(4096, 2), "Hdr { packet_len: 4096, msg_type: Update }"},
      {"short marker", Bytes(15, 0xFF), "IoError(\"failed to fill whole buffer\")"},
      {"short length", cat(marker(), {0x00}), "IoError(\"failed to fill whole buffer\")"},
      {"no type", cat(marker(), {0x00, 0x13}), "IoError(\"failed to fill whole buffer\")"},
  };
  for (const auto& c : cases) {
    BufRw buf = read_buf(c.bytes);
    auto r = bgp::Hdr::read_be(buf);
    std::string got = r ? base::to_debug(r.value()) : base::to_debug(r.error());
    EXPECT_EQ(got, c.expect) << c.name;
    // The cursor must stop right after the header, 16 + 2 + 1 = 19 bytes in, since a body reader
    // carries on from there. Nothing is asserted about the cursor after a failed read.
    if (r) {
      EXPECT_EQ(buf.position(), 19u) << c.name;
    }
  }
}

// A peek runs on a complete, valid header and must still leave the position at 0, so that the same
// bytes can be read again as a message.
TEST(BgpHdr, PeekLeavesCursor) {
  BufRw buf = read_buf(hdr_bytes(19, 4));
  auto r = bgp::Hdr::read_peek_be(buf, true);
  ASSERT_TRUE(r);
  EXPECT_EQ(buf.position(), 0u);
}

TEST(BgpHdr, LengthFieldSanityAlone) {
  // The result has the opposite sense to the readers' results: it holds an error when the length
  // is wrong and is empty when the length is fine, hence EXPECT_FALSE for the good case.
  EXPECT_FALSE(bgp::Hdr::length_field_sanity(19, BgpMsgType::Keepalive));
  auto e = bgp::Hdr::length_field_sanity(30, BgpMsgType::Keepalive);
  ASSERT_TRUE(e);
  EXPECT_EQ(*e->subcode(), HdrMsgErrSubcode::bad_msg_len(30));
}

TEST(BgpHdr, KeepaliveWrite) {
  BufRw buf = BufRw::new_write(4096);
  auto n = bgp::keepalive_hdr().write_be(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 19);
  EXPECT_EQ(payload(buf), hdr_bytes(19, 4));
}

TEST(BgpHdr, WriteWithoutRoomFails) {
  // The header needs 19 bytes, so 18 is the largest buffer that must fail. The shortage surfaces
  // as a seek error, not as end of data, and the payload length stays 0, so a failed write leaves
  // no partial header to be sent.
  BufRw buf = BufRw::new_write(18);
  auto n = bgp::keepalive_hdr().write_be(buf);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().text, "invalid seek to a negative or overflowing position");
  EXPECT_EQ(buf.payload_len(), 0);
}

// ------------------------------------------------------------ OPEN

TEST(BgpOpen, WriteIsByteExact) {
  // The optional parameter fields are left at their defaults. The expected bytes end in a zero
  // parameter length, and the comparison after reading back also covers these untouched fields.
  bgp::BgpMsgOpen open;
  open.as_id = bgp::BgpAsId2(65000);
  open.hold_time = 240;
  open.bgp_id = bgp::BgpId(base::Ipv4Addr(10, 0, 0, 1));
  BufRw buf = BufRw::new_write(4096);
  auto n = open.write_be_with_hdr(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 29);
  Bytes expect = cat(marker(), {0x00, 0x1D, 0x01, 0x04, 0xFD, 0xE8, 0x00, 0xF0, 0x0A, 0x00, 0x00, 0x01, 0x00});
  EXPECT_EQ(payload(buf), expect);

  // And it reads back to the same record.
  BufRw rx = read_buf(expect);
  // The header has to be taken first: the OPEN reader expects the cursor on the version byte and
  // does not skip a header itself.
  auto hdr = bgp::Hdr::read_be(rx);
  ASSERT_TRUE(hdr);
  EXPECT_EQ(*hdr, (bgp::Hdr{29, BgpMsgType::Open}));
  auto back = bgp::BgpMsgOpen::read_be(rx);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, open);
  EXPECT_EQ(base::to_debug(*back),
            "BgpMsgOpen { as_id: BgpAsId2(65000), hold_time: 240, bgp_id: BgpId(10.0.0.1), opt_param_len: 0, "
            "opt_params: [] }");
  EXPECT_EQ(fmt::format("{}", open.bgp_id), "BgpId(10.0.0.1)");
}

// Bodies start at the version byte, without a header. The one-byte "version 5" body gives a
// version error and not a short read, so the version is judged before the rest is fetched. In the
// same way a parameter length of 6 is refused although no parameter bytes follow. The "short" body
// has 8 of the 10 bytes and breaks off inside the identifier.
TEST(BgpOpen, ReadCases) {
  struct Case {
    const char* name;
    Bytes body;
    std::string expect;
  };
  const std::vector<Case> cases = {
      // The answer names the version this speaker supports, not the peer's.
      {"version 3", {0x03, 0xFD, 0xE8, 0x00, 0xF0, 10, 0, 0, 1, 0}, "Notify(UnsupportedVersion(4))"},
      {"version 5", {0x05}, "Notify(UnsupportedVersion(4))"},
      {"opt params 6", {0x04, 0xFD, 0xE8, 0x00, 0xF0, 10, 0, 0, 1, 6}, "Notify(UnsupportedOptParam)"},
      {"hold time 1 accepted", {0x04, 0x00, 0x01, 0x00, 0x01, 10, 0, 0, 1, 0},
       "BgpMsgOpen { as_id: BgpAsId2(1), hold_time: 1, bgp_id: BgpId(10.0.0.1), opt_param_len: 0, opt_params: [] }"},
      {"id 0.0.0.0 accepted", {0x04, 0x00, 0x01, 0x00, 0xF0, 0, 0, 0, 0, 0},
       "BgpMsgOpen { as_id: BgpAsId2(1), hold_time: 240, bgp_id: BgpId(0.0.0.0), opt_param_len: 0, opt_params: [] }"},
      {"short", {0x04, 0x00, 0x01, 0x00, 0xF0, 0, 0, 0}, "IoError(\"failed to fill whole buffer\")"},
      {"empty", {}, "IoError(\"failed to fill whole buffer\")"},
  };
  for (const auto& c : cases) {
    BufRw buf = read_buf(c.body);
    auto r = bgp::BgpMsgOpen::read_be(buf);
    std::string got = r ? base::to_debug(r.value()) : base::to_debug(r.error());
    EXPECT_EQ(got, c.expect) << c.name;
  }
}

// ------------------------------------------------------------ NOTIFICATION read

struct NotifyCase {
  const char* name;
  Bytes body;         // code, subcode, data
  std::string expect; // debug form, or "ERR " + error text
};

// The error code selects the rule for the data, whose size is the payload length minus the two
// code bytes. For {1, 2, 0x13, 0x88} that leaves 2 bytes, which subcode 2 requires, and they
// decode to 5000; a third data byte makes the message unreadable. UPDATE errors keep only the
// subcode, so {3, 3, 2} reads as Origin whatever its data byte says.
TEST(BgpNotifyRead, EverySubcodeAndDataRule) {
  const std::vector<NotifyCase> cases = {
      // Message header errors: data length must match the subcode.
      {"hdr unspecified", {1, 0}, "BgpNotify { error_code: HdrMsgErr, error_subcode: HdrMsgErr(Unspecified) }"},
      {"hdr conn not sync", {1, 1}, "BgpNotify { error_code: HdrMsgErr, error_subcode: HdrMsgErr(ConnNotSync) }"},
      {"hdr bad len 5000", {1, 2, 0x13, 0x88},
       "BgpNotify { error_code: HdrMsgErr, error_subcode: HdrMsgErr(BadMsgLen(5000)) }"},
      {"hdr bad len 3 data bytes", {1, 2, 0x13, 0x88, 0}, "ERR BGP notify HdrMsgErr, Subcode 2 data len 3 should be 2"},
      {"hdr bad type 9", {1, 3, 9}, "BgpNotify { error_code: HdrMsgErr, error_subcode: HdrMsgErr(BadMsgType(9)) }"},
      {"hdr bad type no data", {1, 3}, "ERR BGP notify HdrMsgErr, Subcode 3 data len 0 should be 1"},
      {"hdr conn not sync with data", {1, 1, 7}, "ERR BGP notify HdrMsgErr, Subcode 1 data len 1 should be 0"},
      {"hdr unknown 4", {1, 4}, "ERR Unknown BGPv4 Msg Header Error Sub Code 4"},
      // OPEN errors.
      {"open unspecified", {2, 0}, "BgpNotify { error_code: OpenMsgErr, error_subcode: OpenMsgErr(Unspecified) }"},
      {"open version", {2, 1, 0, 4},
       "BgpNotify { error_code: OpenMsgErr, error_subcode: OpenMsgErr(UnsupportedVersion(4)) }"},
      {"open version 1 byte", {2, 1, 4}, "ERR BGP notify OpenMsgErr, Subcode 1 data len 1 should be 2"},
      {"open bad peer as", {2, 2}, "BgpNotify { error_code: OpenMsgErr, error_subcode: OpenMsgErr(BadPeerAs) }"},
      {"open bad bgp id", {2, 3}, "BgpNotify { error_code: OpenMsgErr, error_subcode: OpenMsgErr(BadBgpId) }"},
      {"open opt param", {2, 4},
       "BgpNotify { error_code: OpenMsgErr, error_subcode: OpenMsgErr(UnsupportedOptParam) }"},
      {"open 5 unknown", {2, 5}, "ERR Unknown BGPv4 Open Msg Error Sub Code 5"},
      {"open hold time", {2, 6},
       "BgpNotify { error_code: OpenMsgErr, error_subcode: OpenMsgErr(UnacceptableHoldTime) }"},
      {"open hold time with data", {2, 6, 1}, "ERR BGP notify OpenMsgErr, Subcode 6 data len 1 should be 0"},
      {"open 8 unknown", {2, 8}, "ERR Unknown BGPv4 Open Msg Error Sub Code 8"},
      // UPDATE errors: data neither read nor checked; placeholders.
      {"update unspecified", {3, 0}, "BgpNotify { error_code: UpdateMsgErr, error_subcode: UpdateMsgErr(Unspecified) }"},
      {"update malformed list", {3, 1, 9, 9},
       "BgpNotify { error_code: UpdateMsgErr, error_subcode: UpdateMsgErr(MalformedAttrList) }"},
      {"update missing", {3, 3, 2},
       "BgpNotify { error_code: UpdateMsgErr, error_subcode: UpdateMsgErr(MissingWellKnownAttr(Origin)) }"},
      {"update next hop", {3, 8, 1, 2, 3},
       "BgpNotify { error_code: UpdateMsgErr, error_subcode: UpdateMsgErr(InvalidNextHopAttr(BgpPathAttrTlv { "
       "attr_type_code: Origin, attr_type_len: Normal(1), attr_type_value: Origin(Incomplete) })) }"},
      {"update 7 unknown", {3, 7}, "ERR Unknown BGPv4 Update Msg Error Sub Code 7"},
      {"update 11", {3, 11}, "BgpNotify { error_code: UpdateMsgErr, error_subcode: UpdateMsgErr(MalformedAsPath) }"},
      {"update 12 unknown", {3, 12}, "ERR Unknown BGPv4 Update Msg Error Sub Code 12"},
      // Hold timer: subcode 0, no data.
      {"hold timer", {4, 0}, "BgpNotify { error_code: HoldTimerExpire, error_subcode: Unspecified }"},
      {"hold timer data", {4, 0, 1}, "ERR BGP notify HoldTimerExpire, Subcode 0 data len should be 0"},
      {"hold timer 1", {4, 1}, "ERR BGP notify HoldTimerExpire, Subcode 1 should be 0"},
      // Cease: subcodes 0 to 8 (see CeaseSubcodesZeroToEight); 9 and above
      // are not defined.
      {"cease 0", {6, 0}, "BgpNotify { error_code: Cease, error_subcode: Unspecified }"},
      {"cease 2", {6, 2}, "BgpNotify { error_code: Cease, error_subcode: Cease(AdministrativeShutdown) }"},
      {"cease 9", {6, 9}, "ERR BGP notify Cease, Subcode 9 is not defined"},
      {"cease 255", {6, 255}, "ERR BGP notify Cease, Subcode 255 is not defined"},
      // FSM errors.
      {"fsm 0", {5, 0}, "BgpNotify { error_code: FsmError, error_subcode: FsmError(Unspecified) }"},
      {"fsm 1", {5, 1}, "BgpNotify { error_code: FsmError, error_subcode: FsmError(RecvUnexpectedMsgInOpenSent) }"},
      {"fsm 2", {5, 2},
       "BgpNotify { error_code: FsmError, error_subcode: FsmError(RecvUnexpectedMsgInOpenConfirm) }"},
      {"fsm 3", {5, 3},
       "BgpNotify { error_code: FsmError, error_subcode: FsmError(RecvUnexpectedMsgInEstablished) }"},
      {"fsm data", {5, 1, 0}, "ERR BGP notify FsmError, data len should be 0"},
      {"fsm 4", {5, 4}, "ERR Unknown BGPv4 FSM Error Code 4"},
      // Error codes.
      {"code 7", {7, 0}, "ERR Unknown BGPv4 Error Code 7"},
      {"code 0", {0, 0}, "ERR Unknown BGPv4 Error Code 0"},
      // Short payloads: invalid data, never a wrapped data length.
      {"payload 0", {}, "ERR BGP notify payload len 0 should be at least 2"},
      {"payload 1", {1}, "ERR BGP notify payload len 1 should be at least 2"},
  };
  for (const auto& c : cases) {
    BufRw buf = read_buf(c.body);
    // The reader is told the payload length because the buffer alone does not say where the
    // message ends. Here the length always equals the bytes supplied, so the failures in this
    // table come from the content; the tests further down make the two disagree.
    auto r = BgpNotify::read_be(buf, static_cast<std::uint16_t>(c.body.size()));
    std::string got = r ? base::to_debug(r.value()) : "ERR " + r.error().text;
    EXPECT_EQ(got, c.expect) << c.name;
    if (!r) {
      // A malformed NOTIFICATION is reported as InvalidData, which keeps it apart from bytes that
      // are simply missing, reported as end of data.
      EXPECT_EQ(r.error().kind, base::ErrorKind::InvalidData) << c.name;
    }
  }
}

// Every Cease subcode a peer may send, with no data or with data (the
// prefix limit of subcode 1, the shutdown message peers put after 2 and
// 4): each is read, and so is its data, which is skipped. Subcode 0 names
// no reason.
TEST(BgpNotifyRead, CeaseSubcodesZeroToEight) {
  const std::vector<std::pair<std::uint8_t, std::string>> names = {
      {0, "Unspecified"},
      {1, "Cease(MaxPrefixesReached)"}, {2, "Cease(AdministrativeShutdown)"},   {3, "Cease(PeerDeconfigured)"},
      {4, "Cease(AdministrativeReset)"}, {5, "Cease(ConnectionRejected)"},      {6, "Cease(OtherConfigurationChange)"},
      {7, "Cease(ConnectionCollisionResolution)"},                              {8, "Cease(OutOfResources)"},
  };
  for (const auto& [sub, name] : names) {
    // Each subcode is tried with no data, with 7 bytes and with 5 bytes, where the leading 4
    // counts the letters after it. The decoded text has to be the same in all three cases, so data
    // cannot influence the reason.
    for (const Bytes& data : {Bytes{}, Bytes{0, 1, 1, 0, 0, 0, 100}, Bytes{4, 'b', 'y', 'e', '!'}}) {
      SCOPED_TRACE(::testing::Message() << name << " with " << data.size() << " data bytes");
      const Bytes body = cat(Bytes{6, sub}, data);
      BufRw buf = read_buf(body);
      auto r = BgpNotify::read_be(buf, static_cast<std::uint16_t>(body.size()));
      ASSERT_TRUE(r) << r.error().text;
      EXPECT_EQ(base::to_debug(*r), "BgpNotify { error_code: Cease, error_subcode: " + name + " }");
      EXPECT_EQ(r->error_subcode.to_wire(), sub);
      // A zero payload length shows that the data was consumed along with the two code bytes,
      // leaving nothing behind for the next read from the buffer.
      EXPECT_EQ(buf.payload_len(), 0u);
    }
  }
}

// A payload length of 4 promises two data bytes, which satisfies the rule for subcode 2, but the
// buffer holds only one. The length check therefore passes and the read itself fails, giving end
// of data instead of InvalidData.
TEST(BgpNotifyRead, PayloadLongerThanBytesIsEndOfData) {
  BufRw buf = read_buf({1, 2, 0x13});
  auto r = BgpNotify::read_be(buf, 4);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), base::Error::eof());
}

// ------------------------------------------------------------ capabilities

TEST(BgpCapabilities, ReadCases) {
  struct Case {
    const char* name;
    Bytes body;
    // Kept apart from the size of the body so that a case can place the end of the message before
    // the end of the buffer.
    std::uint16_t payload_len;
    std::string expect;
  };
  // Capabilities are read until the data length is used up. In "two", 10 - 2 = 8 bytes are spent
  // as 6 + 2 and end exactly at 0. In "overrun", 8 - 2 = 6 bytes lose 2 to the first TLV, and the
  // second needs 5 of the remaining 4; its value can still be read from the buffer, so only the
  // running count catches it. In "value past buffer" the bytes run out first, so the result is a
  // plain read error.
  const std::vector<Case> cases = {
      {"none", {2, 7}, 2, "BgpNotify { error_code: OpenMsgErr, error_subcode: OpenMsgErr(UnsupportedCapability([])) }"},
      {"two", {2, 7, 65, 4, 0, 0, 0xFD, 0xE8, 2, 0}, 10,
       "BgpNotify { error_code: OpenMsgErr, error_subcode: OpenMsgErr(UnsupportedCapability([BgpCapTlv { "
       "cap_tlv_type: Unsupported(65), cap_tlv_len: 4, cap_tlv_value: [0, 0, 253, 232] }, BgpCapTlv { "
       "cap_tlv_type: Unsupported(2), cap_tlv_len: 0, cap_tlv_value: [] }])) }"},
      // The last TLV claims 3 value bytes; only 2 belong to the data.
      {"overrun", {2, 7, 1, 0, 5, 3, 9, 9, 9}, 8,
       "ERR BGPv4 Read Capabilities Negative Length: last BgpCapTlv { cap_tlv_type: Unsupported(5), "
       "cap_tlv_len: 3, cap_tlv_value: [9, 9, 9] }, previous [BgpCapTlv { cap_tlv_type: Unsupported(1), "
       "cap_tlv_len: 0, cap_tlv_value: [] }]"},
      {"value past buffer", {2, 7, 1, 5, 9}, 5, "ERR failed to fill whole buffer"},
  };
  for (const auto& c : cases) {
    BufRw buf = read_buf(c.body);
    auto r = BgpNotify::read_be(buf, c.payload_len);
    std::string got = r ? base::to_debug(r.value()) : "ERR " + r.error().text;
    EXPECT_EQ(got, c.expect) << c.name;
  }
}

// The list {a, b} appears on the wire as b, then a. The reader returns TLVs in wire order, so a
// list of two or more comes back reversed after a round trip.
TEST(BgpCapabilities, WriteListBackToFront) {
  bgp::BgpCapTlv a{{1}, 1, {0xAA}};
  bgp::BgpCapTlv b{{2}, 2, {0xBB, 0xCC}};
  BgpNotify n{BgpErrCode::OpenMsgErr, OpenMsgErrSubcode::unsupported_capability({a, b})};
  BufRw buf = BufRw::new_write(4096);
  auto len = n.write_be_with_hdr(buf);
  ASSERT_TRUE(len);
  // Header 19, error code and subcode 2, then 3 bytes for a (type, length, one value byte) and 4
  // for b: 28 in all, the same number that the header's length field must carry.
  EXPECT_EQ(*len, 19 + 2 + 3 + 4);
  EXPECT_EQ(payload(buf), cat(hdr_bytes(28, 3), {2, 7, 2, 2, 0xBB, 0xCC, 1, 1, 0xAA}));
}

// ------------------------------------------------------------ NOTIFICATION write

TEST(BgpNotifyWrite, Cases) {
  struct Case {
    const char* name;
    BgpNotify notify;
    Bytes body;  // after the header
  };
  using UK = UpdateMsgErrSubcode::Kind;
  // Serves the case whose data is a whole attribute. It goes out as type 3, length 4 and the four
  // address bytes, directly after the error code and subcode.
  bgp::BgpPathAttrTlv next_hop{bgp::AttrTypeCode::NextHop, bgp::AttrTypeLen::normal(4),
                               bgp::AttrTypeValue::make_next_hop(base::Ipv4Addr(192, 0, 2, 1))};
  const std::vector<Case> cases = {
      {"bad msg type 9", {BgpErrCode::HdrMsgErr, HdrMsgErrSubcode::bad_msg_type(9)}, {1, 3, 9}},
      {"bad msg len", {BgpErrCode::HdrMsgErr, HdrMsgErrSubcode::bad_msg_len(5000)}, {1, 2, 0x13, 0x88}},
      {"conn not sync", {BgpErrCode::HdrMsgErr, HdrMsgErrSubcode::conn_not_sync()}, {1, 1}},
      {"unsupported version", {BgpErrCode::OpenMsgErr, OpenMsgErrSubcode::unsupported_version(4)}, {2, 1, 0, 4}},
      {"hold time", {BgpErrCode::OpenMsgErr, OpenMsgErrSubcode::make(OpenMsgErrSubcode::Kind::UnacceptableHoldTime)},
       {2, 6}},
      {"missing attr", {BgpErrCode::UpdateMsgErr, UpdateMsgErrSubcode::missing_well_known_attr(bgp::AttrTypeCode::NextHop)},
       {3, 3, 3}},
      {"invalid next hop", {BgpErrCode::UpdateMsgErr, UpdateMsgErrSubcode::with_attr(UK::InvalidNextHopAttr, next_hop)},
       {3, 8, 3, 4, 192, 0, 2, 1}},
      {"malformed as path", {BgpErrCode::UpdateMsgErr, UpdateMsgErrSubcode::make(UK::MalformedAsPath)}, {3, 11}},
      {"hold timer", {BgpErrCode::HoldTimerExpire, bgp::BgpErrSubcode::unspecified()}, {4, 0}},
      {"fsm", {BgpErrCode::FsmError, bgp::FsmErrSubcode::RecvUnexpectedMsgInEstablished}, {5, 3}},
      {"cease", {BgpErrCode::Cease, bgp::BgpErrSubcode::unspecified()}, {6, 0}},
      {"cease 8", {BgpErrCode::Cease, bgp::CeaseSubcode::OutOfResources}, {6, 8}},
  };
  for (const auto& c : cases) {
    BufRw buf = BufRw::new_write(4096);
    auto len = c.notify.write_be_with_hdr(buf);
    ASSERT_TRUE(len) << c.name;
    EXPECT_EQ(*len, 19 + c.body.size()) << c.name;
    // The header is rebuilt from the expected body, so the length field is checked too. For "bad
    // msg len" the body has 4 bytes and the field must say 23.
    EXPECT_EQ(payload(buf), cat(hdr_bytes(static_cast<std::uint16_t>(19 + c.body.size()), 3), c.body)) << c.name;
  }
}

TEST(BgpNotifyWrite, RoundTripOfReadableKinds) {
  // Only kinds that the reader restores in full belong here. UPDATE errors are left out because
  // their data is written but not read back, and the capability list has a single entry because a
  // longer one would return in reverse order.
  const std::vector<BgpNotify> notes = {
      {BgpErrCode::HdrMsgErr, HdrMsgErrSubcode::bad_msg_len(5000)},
      {BgpErrCode::OpenMsgErr, OpenMsgErrSubcode::unsupported_version(4)},
      {BgpErrCode::OpenMsgErr, OpenMsgErrSubcode::unsupported_capability({{{64}, 2, {0, 120}}})},
      {BgpErrCode::FsmError, bgp::FsmErrSubcode::RecvUnexpectedMsgInOpenSent},
      {BgpErrCode::Cease, bgp::CeaseSubcode::AdministrativeReset},
      {BgpErrCode::Cease, bgp::BgpErrSubcode::unspecified()},
  };
  for (const auto& n : notes) {
    BufRw buf = BufRw::new_write(4096);
    ASSERT_TRUE(n.write_be_with_hdr(buf));
    BufRw rx = read_buf(payload(buf));
    auto hdr = bgp::Hdr::read_be(rx);
    ASSERT_TRUE(hdr);
    // Once the header has been read, the remaining payload length is exactly the NOTIFICATION's
    // body. For the version error the message has 23 bytes, and 23 - 19 = 4 is passed on.
    auto back = BgpNotify::read_be(rx, rx.payload_len());
    ASSERT_TRUE(back) << back.error().text;
    EXPECT_EQ(*back, n);
  }
}

// ------------------------------------------------------------ path attributes

TEST(BgpPathAttr, WriteCases) {
  using bgp::AttrTypeCode;
  using bgp::AttrTypeLen;
  using bgp::AttrTypeValue;
  struct Case {
    const char* name;
    bgp::BgpPathAttrTlv tlv;
    Bytes bytes;
  };
  // Encodes as segment type 2, a count of 2, then two bytes per AS number: 02 02 00 01 02 03.
  // Those 6 bytes are the length that the "as path" case has to store in its attribute.
  bgp::AsPathSegment seg{bgp::SegmentType::AsSequence, {bgp::BgpAsId2(1), bgp::BgpAsId2(0x0203)}};
  // Each encoding starts at the type code, with no flags byte before it. The length takes one byte
  // in the normal form and two in the extended one, as "med extended" shows with 00 04. Whoever
  // builds an attribute must keep the stored length in step with the value, since writing does not
  // correct it.
  const std::vector<Case> cases = {
      {"atomic aggregate", {AttrTypeCode::AtomicAggregate, AttrTypeLen::normal(0), AttrTypeValue::make_atomic_aggregate()},
       {0x06, 0x00}},
      {"origin egp", {AttrTypeCode::Origin, AttrTypeLen::normal(1), AttrTypeValue::make_origin(bgp::OriginValue::Egp)},
       {0x01, 0x01, 0x01}},
      {"as path", {AttrTypeCode::AsPath, AttrTypeLen::normal(6), AttrTypeValue::make_as_path(seg)},
       {0x02, 0x06, 0x02, 0x02, 0x00, 0x01, 0x02, 0x03}},
      {"med extended", {AttrTypeCode::MultiExitDisc, AttrTypeLen::extended_len(4), AttrTypeValue::make_multi_exit_disc(7)},
       {0x04, 0x00, 0x04, 0, 0, 0, 7}},
      {"local pref", {AttrTypeCode::LocalPref, AttrTypeLen::normal(4), AttrTypeValue::make_local_pref(100)},
       {0x05, 0x04, 0, 0, 0, 100}},
      {"aggregator", {AttrTypeCode::Aggregator, AttrTypeLen::normal(6),
                      AttrTypeValue::make_aggregator({bgp::BgpAsId2(65001), base::Ipv4Addr(10, 1, 2, 3)})},
       {0x07, 0x06, 0xFD, 0xE9, 10, 1, 2, 3}},
      // The stored length is written as it stands.
      {"length not recomputed", {AttrTypeCode::NextHop, AttrTypeLen::normal(9),
                                 AttrTypeValue::make_next_hop(base::Ipv4Addr(1, 2, 3, 4))},
       {0x03, 0x09, 1, 2, 3, 4}},
  };
  for (const auto& c : cases) {
    BufRw buf = BufRw::new_write(4096);
    auto n = c.tlv.write_be(buf);
    ASSERT_TRUE(n) << c.name;
    // The count covers the bytes really written, not the stored length: the attribute that claims
    // 9 still returns 2 + 4 = 6.
    EXPECT_EQ(*n, c.bytes.size()) << c.name;
    EXPECT_EQ(payload(buf), c.bytes) << c.name;
  }
}

// The number of AS numbers is written in a single byte, so 255 is the most a segment can hold. At
// that size the segment takes 2 + 255 * 2 = 512 bytes.
TEST(BgpPathAttr, AsPathLimit) {
  bgp::AsPathSegment seg{bgp::SegmentType::AsSet, {}};
  for (int i = 0; i < 255; ++i) seg.segment_value.push_back(bgp::BgpAsId2(static_cast<std::uint16_t>(i)));
  BufRw buf = BufRw::new_write(4096);
  auto n = seg.write_be(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 512);
  EXPECT_EQ(buf.get_payload()[0], 1);
  EXPECT_EQ(buf.get_payload()[1], 255);

  // One more entry makes 256, which would wrap to 0 in the count byte. The write has to fail with
  // the true number in its message instead of producing a segment that claims to be empty.
  seg.segment_value.push_back(bgp::BgpAsId2(1));
  BufRw buf2 = BufRw::new_write(4096);
  auto bad = seg.write_be(buf2);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, "BGPv4 AS Path too many segments 256");
  EXPECT_EQ(bad.error().kind, base::ErrorKind::InvalidData);
}

TEST(BgpPathAttr, NotificationCopyIsDeep) {
  bgp::AsPathSegment seg{bgp::SegmentType::AsSequence, {bgp::BgpAsId2(1)}};
  bgp::BgpPathAttrTlv tlv{bgp::AttrTypeCode::AsPath, bgp::AttrTypeLen::normal(4),
                          bgp::AttrTypeValue::make_as_path(seg)};
  BgpNotify a{BgpErrCode::UpdateMsgErr, UpdateMsgErrSubcode::with_attr(UpdateMsgErrSubcode::Kind::AttrLenErr, tlv)};
  BgpNotify b = a;
  // Changes the attribute through the copy only. If the two notifications shared the segment list,
  // the original would now hold two entries instead of one.
  std::get<UpdateMsgErrSubcode>(b.error_subcode.v).attr.attr_type_value.as_path.segment_value.push_back(
      bgp::BgpAsId2(2));
  EXPECT_EQ(std::get<UpdateMsgErrSubcode>(a.error_subcode.v).attr.attr_type_value.as_path.segment_value.size(), 1u);
}

// ------------------------------------------------------------ conversions and text forms

TEST(BgpText, Forms) {
  EXPECT_EQ(bgp::BgpAsId2(65000).to_string(), "BgpAsId2(65000)");
  EXPECT_EQ(fmt::format("{}", bgp::Hdr{29, BgpMsgType::Open}), "Hdr { packet_len: 29, msg_type: Open }");
  EXPECT_EQ(fmt::format("{}", HdrMsgErrSubcode::bad_msg_len(5000)), "BadMsgLen(5000)");
  EXPECT_TRUE(bgp::BgpId(base::Ipv4Addr(10, 0, 0, 1)) < bgp::BgpId(base::Ipv4Addr(10, 0, 0, 2)));
  // Identifiers compare as numbers with the first octet most significant. The pair above would
  // also pass with the octets compared in reverse; this one would not, because 255 in the last
  // place would then outweigh 0.
  EXPECT_TRUE(bgp::BgpId(base::Ipv4Addr(9, 255, 255, 255)) < bgp::BgpId(base::Ipv4Addr(10, 0, 0, 0)));
}

TEST(BgpConversions, WireValues) {
  // Error codes 1 to 6 must convert to a value and back without loss. 0 lies just below the range
  // and is refused with an error naming the number.
  for (std::uint8_t v = 1; v <= 6; ++v) {
    auto c = bgp::bgp_err_code_from_wire(v);
    ASSERT_TRUE(c);
    EXPECT_EQ(bgp::to_wire(*c), v);
  }
  EXPECT_EQ(bgp::bgp_err_code_from_wire(0).error().text, "Unknown BGPv4 Error Code 0");
  EXPECT_EQ(bgp::to_wire(BgpMsgType::Keepalive), 4);
  EXPECT_EQ(bgp::to_wire(bgp::SegmentType::AsSet), 1);
  EXPECT_EQ(bgp::to_wire(bgp::SegmentType::AsSequence), 2);
  EXPECT_EQ(bgp::BgpErrSubcode::unspecified().to_wire(), 0);
  EXPECT_EQ(bgp::BgpErrSubcode(OpenMsgErrSubcode::make(OpenMsgErrSubcode::Kind::UnacceptableHoldTime)).to_wire(), 6);
  EXPECT_EQ(bgp::BgpErrSubcode(UpdateMsgErrSubcode::make(UpdateMsgErrSubcode::Kind::InvalidNextHopAttr)).to_wire(), 8);
  EXPECT_EQ(bgp::fsm_err_subcode_from_wire(3).value(), bgp::FsmErrSubcode::RecvUnexpectedMsgInEstablished);
  // A subcode number alone selects the variant but brings no data with it, so the length inside is
  // 0 and not one taken from a message.
  EXPECT_EQ(HdrMsgErrSubcode::variant_invalid_data(2).value(), HdrMsgErrSubcode::bad_msg_len(0));
}

TEST(BgpText, Json) {
  // The ordered variant keeps keys in the order they were inserted, which makes the dumped text
  // predictable. An AS number becomes a bare JSON number and an identifier a dotted string,
  // without the type names that the debug forms carry.
  nlohmann::ordered_json j;
  j["as"] = bgp::BgpAsId2(65000);
  j["id"] = bgp::BgpId(base::Ipv4Addr(10, 0, 0, 1));
  EXPECT_EQ(j.dump(), R"({"as":65000,"id":"10.0.0.1"})");
}
