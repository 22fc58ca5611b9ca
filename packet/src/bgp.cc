/*
 * Converts BGP header, OPEN and NOTIFICATION records to and from their wire bytes and renders them
 * as debug text. Reading a NOTIFICATION starts in `BgpNotify::read_be`, which turns the payload
 * length into a data length and hands the rest to the reader for that error code. Writing runs the
 * other way: the innermost value is prepended first, then the subcode, the error code and the
 * header, and each step returns its byte count so the next one can add to it. The header therefore
 * has to be written last, when the body size is known. The functions share no state except the
 * buffer and its cursor.
 */
#include "packet/src/bgp.h"

#include <array>

namespace packet::bgp {

namespace {

// Each writer returns the bytes it prepended; these narrow the counts of
// the buffer primitives, which never exceed a buffer of 64 KiB.
Result<std::uint16_t> narrow(Result<std::size_t> r) {
  // An error passes through as it is; just a successful count is converted to 16 bits.
  if (!r) return std::move(r).error();
  return static_cast<std::uint16_t>(*r);
}

}  // namespace

// ---------------------------------------------------------------- values

std::string BgpAsId2::to_string() const { return fmt::format("BgpAsId2({})", value); }

std::string BgpId::to_string() const { return fmt::format("BgpId({})", addr.to_string()); }

// The switch has no default, so a compiler with enum-switch warnings enabled can point here when
// an enumerator is added. The other `to_string` functions built on a switch follow the same
// pattern.
std::string_view to_string(BgpMsgType t) {
  switch (t) {
    case BgpMsgType::Open: return "Open";
    case BgpMsgType::Update: return "Update";
    case BgpMsgType::Notify: return "Notify";
    case BgpMsgType::Keepalive: return "Keepalive";
  }
  // Reached only if the value is none of the enumerators, which a cast from a raw byte could
  // produce. It gives the function a result on that path too.
  return "Keepalive";
}
void debug_fmt(std::string& out, BgpMsgType t) { out.append(to_string(t)); }

std::optional<BgpMsgType> bgp_msg_type_from_wire(std::uint8_t v) {
  // The range check must come before the cast, because wire values start at 1 and enumerators at
  // 0. Wire 3 becomes 2, which is Notify; wire 0 would wrap below the first enumerator. The caller
  // gets no value instead of an error, so `Hdr::read_peek_be` can build its own BadMsgType reply.
  if (v < 1 || v > 4) return std::nullopt;
  return static_cast<BgpMsgType>(v - 1);
}

// These names also appear inside the error texts built by `data_len_mismatch` and
// `BgpNotify::read_be`, so renaming one changes those messages as well as the debug output.
std::string_view to_string(BgpErrCode c) {
  switch (c) {
    case BgpErrCode::HdrMsgErr: return "HdrMsgErr";
    case BgpErrCode::OpenMsgErr: return "OpenMsgErr";
    case BgpErrCode::UpdateMsgErr: return "UpdateMsgErr";
    case BgpErrCode::HoldTimerExpire: return "HoldTimerExpire";
    case BgpErrCode::FsmError: return "FsmError";
    case BgpErrCode::Cease: return "Cease";
  }
  return "Cease";
}
void debug_fmt(std::string& out, BgpErrCode c) { out.append(to_string(c)); }

Result<BgpErrCode> bgp_err_code_from_wire(std::uint8_t v) {
  if (v < 1 || v > 6) return Error::invalid_data(fmt::format("Unknown BGPv4 Error Code {}", v));
  // Codes count from 1 on the wire and from 0 in the enum: 6 becomes 5, which is Cease.
  return static_cast<BgpErrCode>(v - 1);
}

// ------------------------------------------------------- path attributes

std::string_view to_string(AttrTypeCode c) {
  switch (c) {
    case AttrTypeCode::Origin: return "Origin";
    case AttrTypeCode::AsPath: return "AsPath";
    case AttrTypeCode::NextHop: return "NextHop";
    case AttrTypeCode::MultiExitDisc: return "MultiExitDisc";
    case AttrTypeCode::LocalPref: return "LocalPref";
    case AttrTypeCode::AtomicAggregate: return "AtomicAggregate";
    case AttrTypeCode::Aggregator: return "Aggregator";
  }
  return "Origin";
}
void debug_fmt(std::string& out, AttrTypeCode c) { out.append(to_string(c)); }

std::string_view to_string(OriginValue v) {
  switch (v) {
    case OriginValue::Igp: return "Igp";
    case OriginValue::Egp: return "Egp";
    case OriginValue::Incomplete: return "Incomplete";
  }
  return "Igp";
}
void debug_fmt(std::string& out, OriginValue v) { out.append(to_string(v)); }

Result<std::uint16_t> write_be(BufRw& buf, OriginValue v) {
  // The enumerator's position is the wire value, so Incomplete goes out as 2 without the offset of
  // 1 that the type codes need.
  return narrow(buf.prepend_u8(static_cast<std::uint8_t>(v)));
}

std::string_view to_string(SegmentType t) {
  // There are two enumerators, so whatever is not AsSet is shown as AsSequence.
  return t == SegmentType::AsSet ? "AsSet" : "AsSequence";
}
void debug_fmt(std::string& out, SegmentType t) { out.append(to_string(t)); }

Result<std::uint16_t> AttrTypeLen::write_be(BufRw& buf) const {
  // The flag picks the field width, not the size of `len`: an extended length of 10 still takes
  // two bytes, 00 0A. In the one-byte form just the low 8 bits go out, which is the whole value
  // when the record comes from `normal()`, as that takes an 8-bit argument.
  if (extended) return narrow(buf.prepend_u16_be(len));
  return narrow(buf.prepend_u8(static_cast<std::uint8_t>(len)));
}

void AttrTypeLen::debug_fmt(std::string& out) const {
  if (extended) {
    base::DebugTuple(out, "Extended").field(len).finish();
  } else {
    // Narrowed the same way as in `write_be`, so the text shows the length byte that would be
    // written.
    base::DebugTuple(out, "Normal").field(static_cast<std::uint8_t>(len)).finish();
  }
}

Result<std::uint16_t> AsPathSegment::write_be(BufRw& buf) const {
  std::size_t count = segment_value.size();
  // The count has to fit its one-byte field. Checking before the first prepend means an oversized
  // path leaves the buffer untouched.
  if (count > 255) return Error::invalid_data(fmt::format("BGPv4 AS Path too many segments {}", count));
  // Prepending from the back keeps the queue order on the wire.
  for (auto it = segment_value.rbegin(); it != segment_value.rend(); ++it) {
    QTRY(buf.prepend_u16_be(it->value));
  }
  QTRY(buf.prepend_u8(static_cast<std::uint8_t>(count)));
  QTRY(buf.prepend_u8(to_wire(segment_type)));
  // One byte of type, one of count and two per AS number: three AS numbers give 8, and the limit
  // of 255 gives 512. An empty segment is allowed and takes 2 bytes.
  return static_cast<std::uint16_t>(2 + 2 * count);
}

void AsPathSegment::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "AsPathSegment")
      .field("segment_type", segment_type)
      .field("segment_value", segment_value)
      .finish();
}

Result<std::uint16_t> AggregatorValue::write_be(BufRw& buf) const {
  // The address goes in first so that the AS number, prepended after it, stands before it on the
  // wire.
  QTRY(buf.prepend_u32_be(ipv4_addr.to_u32()));
  QTRY(buf.prepend_u16_be(bgp_as_id2.value));
  return std::uint16_t{6};
}

void AggregatorValue::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "AggregatorValue").field("bgp_as_id2", bgp_as_id2).field("ipv4_addr", ipv4_addr).finish();
}

// Each `make_` function sets the kind and the field that belongs to it and leaves the rest at
// their defaults. The defaulted `operator==` compares all fields, including those the kind does
// not use, so a stray value in an unused field would make two equal attributes compare as
// different.
AttrTypeValue AttrTypeValue::make_origin(OriginValue v) {
  AttrTypeValue r;
  r.kind = Kind::Origin;
  r.origin = v;
  return r;
}
AttrTypeValue AttrTypeValue::make_as_path(AsPathSegment s) {
  AttrTypeValue r;
  r.kind = Kind::AsPath;
  r.as_path = std::move(s);
  return r;
}
AttrTypeValue AttrTypeValue::make_next_hop(base::Ipv4Addr a) {
  AttrTypeValue r;
  r.kind = Kind::NextHop;
  r.next_hop = a;
  return r;
}
AttrTypeValue AttrTypeValue::make_multi_exit_disc(std::uint32_t v) {
  AttrTypeValue r;
  r.kind = Kind::MultiExitDisc;
  // `number` is shared with LocalPref, so the value alone does not say which attribute it is;
  // `kind` does.
  r.number = v;
  return r;
}
AttrTypeValue AttrTypeValue::make_local_pref(std::uint32_t v) {
  AttrTypeValue r;
  r.kind = Kind::LocalPref;
  r.number = v;
  return r;
}
AttrTypeValue AttrTypeValue::make_atomic_aggregate() {
  AttrTypeValue r;
  r.kind = Kind::AtomicAggregate;
  return r;
}
AttrTypeValue AttrTypeValue::make_aggregator(AggregatorValue v) {
  AttrTypeValue r;
  r.kind = Kind::Aggregator;
  r.aggregator = v;
  return r;
}

Result<std::uint16_t> AttrTypeValue::write_be(BufRw& buf) const {
  switch (kind) {
    // The `bgp::` prefix is needed because inside this member function a plain `write_be` finds
    // the member and hides the free function for OriginValue.
    case Kind::Origin: return bgp::write_be(buf, origin);
    case Kind::AsPath: return as_path.write_be(buf);
    case Kind::NextHop: return narrow(buf.prepend_u32_be(next_hop.to_u32()));
    case Kind::MultiExitDisc:
    case Kind::LocalPref: return narrow(buf.prepend_u32_be(number));
    // This attribute has no value bytes, so its TLV consists of the type code and the length field
    // alone.
    case Kind::AtomicAggregate: return std::uint16_t{0};
    case Kind::Aggregator: return aggregator.write_be(buf);
  }
  return std::uint16_t{0};
}

void AttrTypeValue::debug_fmt(std::string& out) const {
  switch (kind) {
    case Kind::Origin: base::DebugTuple(out, "Origin").field(origin).finish(); break;
    case Kind::AsPath: base::DebugTuple(out, "AsPath").field(as_path).finish(); break;
    case Kind::NextHop: base::DebugTuple(out, "NextHop").field(next_hop).finish(); break;
    case Kind::MultiExitDisc: base::DebugTuple(out, "MultiExitDisc").field(number).finish(); break;
    case Kind::LocalPref: base::DebugTuple(out, "LocalPref").field(number).finish(); break;
    case Kind::AtomicAggregate: out.append("AtomicAggregate"); break;
    case Kind::Aggregator: base::DebugTuple(out, "Aggregator").field(aggregator).finish(); break;
  }
}

BgpPathAttrTlv BgpPathAttrTlv::placeholder() {
  // The stored length of 1 matches the single byte an ORIGIN value takes, so the record writes as
  // 01 01 02: type Origin, length 1, value Incomplete.
  return BgpPathAttrTlv{AttrTypeCode::Origin, AttrTypeLen::normal(1),
                        AttrTypeValue::make_origin(OriginValue::Incomplete)};
}

Result<std::uint16_t> BgpPathAttrTlv::write_be(BufRw& buf) const {
  // Value, length and type code are prepended in reverse of their wire order. The value's real
  // byte count feeds the return value only; the length field comes from the stored
  // `attr_type_len`, so whoever builds the record must keep the two in agreement.
  QTRY_ASSIGN(std::uint16_t value_len, attr_type_value.write_be(buf));
  QTRY_ASSIGN(std::uint16_t len_len, attr_type_len.write_be(buf));
  QTRY(buf.prepend_u8(to_wire(attr_type_code)));
  return static_cast<std::uint16_t>(value_len + len_len + 1);
}

void BgpPathAttrTlv::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "BgpPathAttrTlv")
      .field("attr_type_code", attr_type_code)
      .field("attr_type_len", attr_type_len)
      .field("attr_type_value", attr_type_value)
      .finish();
}

// ------------------------------------------------------------ capabilities

void BgpCapTlvType::debug_fmt(std::string& out) const { base::DebugTuple(out, "Unsupported").field(code).finish(); }

Result<BgpCapTlv> BgpCapTlv::read_be(BufRw& buf) {
  BgpCapTlv tlv;
  QTRY_ASSIGN(tlv.cap_tlv_type.code, buf.read_u8());
  QTRY_ASSIGN(tlv.cap_tlv_len, buf.read_u8());
  // Uses the length byte just read, so the value holds exactly `cap_tlv_len` bytes, from 0 to 255,
  // and a record read here is consistent with its own length field.
  QTRY_ASSIGN(tlv.cap_tlv_value, buf.bytes_read(tlv.cap_tlv_len));
  return tlv;
}

Result<std::vector<BgpCapTlv>> BgpCapTlv::read_capabilities(BufRw& buf, std::uint16_t data_len) {
  std::vector<BgpCapTlv> caps;
  // Signed and wider than `data_len`, so that an overrun shows as a negative number and does not
  // wrap round to a large one that would keep the loop going.
  std::int32_t remaining = data_len;
  // A `data_len` of 0 skips the loop and gives an empty list. Each pass takes at least 2 off
  // `remaining`, so the loop ends even when the capabilities have no value bytes.
  while (remaining > 0) {
    QTRY_ASSIGN(BgpCapTlv tlv, read_be(buf));
    // The 2 stands for the code and length bytes. With `data_len` 6, a TLV of length 2 leaves 2
    // and a following one of length 0 leaves 0, which ends the list. With `data_len` 3, the same
    // first TLV gives -1 and fails. The check comes after the read, so the cursor has by then
    // moved past the TLV that did not fit.
    remaining -= static_cast<std::int32_t>(tlv.cap_tlv_len) + 2;
    if (remaining < 0) {
      return Error::invalid_data(fmt::format("BGPv4 Read Capabilities Negative Length: last {}, previous {}",
                                             base::to_debug(tlv), base::to_debug(caps)));
    }
    caps.push_back(std::move(tlv));
  }
  return caps;
}

Result<std::uint16_t> BgpCapTlv::write_be(BufRw& buf) const {
  QTRY(buf.prepend_bytes(cap_tlv_value));
  QTRY(buf.prepend_u8(cap_tlv_len));
  QTRY(buf.prepend_u8(cap_tlv_type.code));
  // Counts the value bytes really prepended, while the length byte above is the stored one. A
  // capability built by hand needs `cap_tlv_len` equal to the size of `cap_tlv_value` for the
  // result to parse again.
  return static_cast<std::uint16_t>(cap_tlv_value.size() + 2);
}

void BgpCapTlv::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "BgpCapTlv")
      .field("cap_tlv_type", cap_tlv_type)
      .field("cap_tlv_len", cap_tlv_len)
      .field("cap_tlv_value", cap_tlv_value)
      .finish();
}

void debug_fmt(std::string& out, BgpOptTlvType) { out.append("Capabilities"); }

void BgpOptTlvValue::debug_fmt(std::string& out) const {
  base::DebugTuple(out, "Capabilities").field(capabilities).finish();
}

void BgpOptTlv::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "BgpOptTlv")
      .field("opt_tlv_type", opt_tlv_type)
      .field("opt_tlv_len", opt_tlv_len)
      .field("opt_tlv_value", opt_tlv_value)
      .finish();
}

// ---------------------------------------------------------------- subcodes

namespace {

// Shared by the header and OPEN subcode readers. It takes the raw subcode byte so the text shows
// what was received, for example "BGP notify HdrMsgErr, Subcode 2 data len 1 should be 2".
Error data_len_mismatch(BgpErrCode code, std::uint8_t subcode, std::uint16_t got, std::uint16_t expected) {
  return Error::invalid_data(fmt::format("BGP notify {}, Subcode {} data len {} should be {}", to_string(code),
                                         subcode, got, expected));
}

}  // namespace

// `read_be` compares the received length with this, and `write_be` prepends the same number of
// bytes. A new kind with data has to be added in all three places.
std::uint16_t HdrMsgErrSubcode::data_len() const {
  switch (kind) {
    case Kind::BadMsgLen: return 2;
    case Kind::BadMsgType: return 1;
    default: return 0;
  }
}

Result<HdrMsgErrSubcode> HdrMsgErrSubcode::variant_invalid_data(std::uint8_t v) {
  switch (v) {
    case 0: return unspecified();
    case 1: return conn_not_sync();
    case 2: return bad_msg_len(0);
    case 3: return bad_msg_type(0);
    default: return Error::invalid_data(fmt::format("Unknown BGPv4 Msg Header Error Sub Code {}", v));
  }
}

Result<HdrMsgErrSubcode> HdrMsgErrSubcode::read_be(BufRw& buf, std::uint16_t data_len) {
  QTRY_ASSIGN(std::uint8_t wire, buf.read_u8());
  QTRY_ASSIGN(HdrMsgErrSubcode sub, variant_invalid_data(wire));
  // `data_len` does not include the subcode byte read above. Comparing it before touching the data
  // means that a wrong length is reported as a mismatch and no data bytes are consumed: a
  // BadMsgLen needs a payload of 4, that is code, subcode and 2 bytes of data.
  if (data_len != sub.data_len()) return data_len_mismatch(BgpErrCode::HdrMsgErr, wire, data_len, sub.data_len());
  if (sub.kind == Kind::BadMsgLen) {
    QTRY_ASSIGN(sub.bad_len, buf.read_u16_be());
  } else if (sub.kind == Kind::BadMsgType) {
    QTRY_ASSIGN(sub.bad_type, buf.read_u8());
  }
  return sub;
}

Result<std::uint16_t> HdrMsgErrSubcode::write_be(BufRw& buf) const {
  // `n` counts the data bytes; the subcode, prepended after them so that it comes first on the
  // wire, adds the final 1.
  std::uint16_t n = 0;
  if (kind == Kind::BadMsgLen) {
    QTRY(buf.prepend_u16_be(bad_len));
    n = 2;
  } else if (kind == Kind::BadMsgType) {
    QTRY(buf.prepend_u8(bad_type));
    n = 1;
  }
  QTRY(buf.prepend_u8(to_wire()));
  return static_cast<std::uint16_t>(n + 1);
}

void HdrMsgErrSubcode::debug_fmt(std::string& out) const {
  switch (kind) {
    case Kind::Unspecified: out.append("Unspecified"); break;
    case Kind::ConnNotSync: out.append("ConnNotSync"); break;
    case Kind::BadMsgLen: base::DebugTuple(out, "BadMsgLen").field(bad_len).finish(); break;
    case Kind::BadMsgType: base::DebugTuple(out, "BadMsgType").field(bad_type).finish(); break;
  }
}

Result<OpenMsgErrSubcode> OpenMsgErrSubcode::variant_invalid_data(std::uint8_t v) {
  switch (v) {
    case 0: return make(Kind::Unspecified);
    case 1: return unsupported_version(0);
    case 2: return make(Kind::BadPeerAs);
    case 3: return make(Kind::BadBgpId);
    case 4: return make(Kind::UnsupportedOptParam);
    // Kind values equal wire values, but 5 has no kind, so it falls to the default and is refused
    // like a number above 7.
    case 6: return make(Kind::UnacceptableHoldTime);
    case 7: return unsupported_capability({});
    default: return Error::invalid_data(fmt::format("Unknown BGPv4 Open Msg Error Sub Code {}", v));
  }
}

Result<OpenMsgErrSubcode> OpenMsgErrSubcode::read_be(BufRw& buf, std::uint16_t data_len) {
  QTRY_ASSIGN(std::uint8_t wire, buf.read_u8());
  QTRY_ASSIGN(OpenMsgErrSubcode sub, variant_invalid_data(wire));
  switch (sub.kind) {
    case Kind::UnsupportedCapability: {
      // This is the one OPEN subcode with data of variable length, so there is no fixed size to
      // compare; `read_capabilities` checks that the TLVs fill `data_len` exactly. No data at all
      // is accepted and gives an empty list.
      QTRY_ASSIGN(sub.capabilities, BgpCapTlv::read_capabilities(buf, data_len));
      break;
    }
    case Kind::UnsupportedVersion: {
      if (data_len != 2) return data_len_mismatch(BgpErrCode::OpenMsgErr, wire, data_len, 2);
      QTRY_ASSIGN(sub.version, buf.read_u16_be());
      break;
    }
    // The remaining kinds carry no data, so a single extra byte is an error.
    default:
      if (data_len != 0) return data_len_mismatch(BgpErrCode::OpenMsgErr, wire, data_len, 0);
      break;
  }
  return sub;
}

Result<std::uint16_t> OpenMsgErrSubcode::write_be(BufRw& buf) const {
  std::uint16_t n = 0;
  if (kind == Kind::UnsupportedVersion) {
    QTRY(buf.prepend_u16_be(version));
    n = 2;
  } else if (kind == Kind::UnsupportedCapability) {
    // Each TLV is prepended in list order, so the last comes first on the wire.
    for (const auto& cap : capabilities) {
      QTRY_ASSIGN(std::uint16_t k, cap.write_be(buf));
      // Adds each capability's own count, since their sizes differ: values of 0 and 4 bytes add 2
      // and 6, and the subcode brings the total to 9.
      n = static_cast<std::uint16_t>(n + k);
    }
  }
  QTRY(buf.prepend_u8(to_wire()));
  return static_cast<std::uint16_t>(n + 1);
}

void OpenMsgErrSubcode::debug_fmt(std::string& out) const {
  switch (kind) {
    case Kind::Unspecified: out.append("Unspecified"); break;
    case Kind::UnsupportedVersion: base::DebugTuple(out, "UnsupportedVersion").field(version).finish(); break;
    case Kind::BadPeerAs: out.append("BadPeerAs"); break;
    case Kind::BadBgpId: out.append("BadBgpId"); break;
    case Kind::UnsupportedOptParam: out.append("UnsupportedOptParam"); break;
    case Kind::UnacceptableHoldTime: out.append("UnacceptableHoldTime"); break;
    case Kind::UnsupportedCapability:
      base::DebugTuple(out, "UnsupportedCapability").field(capabilities).finish();
      break;
  }
}

// Decides in `write_be` whether `attr` goes on the wire. `debug_fmt` names the same kinds one by
// one, so a new kind with an attribute needs an entry in both.
bool UpdateMsgErrSubcode::carries_attr() const {
  switch (kind) {
    case Kind::UnrecognizedWellKnownAttr:
    case Kind::AttrFlagsErr:
    case Kind::AttrLenErr:
    case Kind::InvalidOriginAttr:
    case Kind::InvalidNextHopAttr:
    case Kind::OptAttrErr: return true;
    default: return false;
  }
}

Result<UpdateMsgErrSubcode> UpdateMsgErrSubcode::variant_invalid_data(std::uint8_t v) {
  switch (v) {
    // The accepted values are listed singly because the range has a gap at 7. Each of them equals
    // its Kind's number, which is what makes the direct cast below valid.
    case 0: case 1: case 2: case 3: case 4: case 5: case 6: case 8: case 9: case 10: case 11:
      return make(static_cast<Kind>(v));
    default: return Error::invalid_data(fmt::format("Unknown BGPv4 Update Msg Error Sub Code {}", v));
  }
}

Result<UpdateMsgErrSubcode> UpdateMsgErrSubcode::read_be(BufRw& buf, std::uint16_t /*data_len*/) {
  QTRY_ASSIGN(std::uint8_t wire, buf.read_u8());
  // The returned record holds the placeholder attribute and Origin as the missing code, whatever
  // the peer sent, and the cursor stays on the first data byte. Writing such a record out again
  // does not reproduce the received data.
  return variant_invalid_data(wire);
}

Result<std::uint16_t> UpdateMsgErrSubcode::write_be(BufRw& buf) const {
  std::uint16_t n = 0;
  if (kind == Kind::MissingWellKnownAttr) {
    // `missing` is an AttrTypeCode, whose wire value is its position plus 1. The `bgp::` prefix
    // reaches that free function past the member `to_wire`, which takes no argument and gives the
    // subcode.
    QTRY(buf.prepend_u8(bgp::to_wire(missing)));
    n = 1;
  } else if (carries_attr()) {
    QTRY_ASSIGN(n, attr.write_be(buf));
  }
  QTRY(buf.prepend_u8(to_wire()));
  return static_cast<std::uint16_t>(n + 1);
}

void UpdateMsgErrSubcode::debug_fmt(std::string& out) const {
  switch (kind) {
    case Kind::Unspecified: out.append("Unspecified"); return;
    case Kind::MalformedAttrList: out.append("MalformedAttrList"); return;
    case Kind::MissingWellKnownAttr: base::DebugTuple(out, "MissingWellKnownAttr").field(missing).finish(); return;
    case Kind::InvalidNetworkField: out.append("InvalidNetworkField"); return;
    case Kind::MalformedAsPath: out.append("MalformedAsPath"); return;
    case Kind::UnrecognizedWellKnownAttr: base::DebugTuple(out, "UnrecognizedWellKnownAttr").field(attr).finish(); return;
    case Kind::AttrFlagsErr: base::DebugTuple(out, "AttrFlagsErr").field(attr).finish(); return;
    case Kind::AttrLenErr: base::DebugTuple(out, "AttrLenErr").field(attr).finish(); return;
    case Kind::InvalidOriginAttr: base::DebugTuple(out, "InvalidOriginAttr").field(attr).finish(); return;
    case Kind::InvalidNextHopAttr: base::DebugTuple(out, "InvalidNextHopAttr").field(attr).finish(); return;
    case Kind::OptAttrErr: base::DebugTuple(out, "OptAttrErr").field(attr).finish(); return;
  }
}

std::string_view to_string(FsmErrSubcode s) {
  switch (s) {
    case FsmErrSubcode::Unspecified: return "Unspecified";
    case FsmErrSubcode::RecvUnexpectedMsgInOpenSent: return "RecvUnexpectedMsgInOpenSent";
    case FsmErrSubcode::RecvUnexpectedMsgInOpenConfirm: return "RecvUnexpectedMsgInOpenConfirm";
    case FsmErrSubcode::RecvUnexpectedMsgInEstablished: return "RecvUnexpectedMsgInEstablished";
  }
  return "Unspecified";
}
void debug_fmt(std::string& out, FsmErrSubcode s) { out.append(to_string(s)); }

Result<FsmErrSubcode> fsm_err_subcode_from_wire(std::uint8_t v) {
  // Only the upper bound needs a test, as the byte is unsigned and 0 is a valid subcode here.
  if (v > 3) return Error::invalid_data(fmt::format("Unknown BGPv4 FSM Error Code {}", v));
  return static_cast<FsmErrSubcode>(v);
}

Result<FsmErrSubcode> fsm_err_subcode_read_be(BufRw& buf) {
  QTRY_ASSIGN(std::uint8_t wire, buf.read_u8());
  return fsm_err_subcode_from_wire(wire);
}

Result<std::uint16_t> write_be(BufRw& buf, FsmErrSubcode s) { return narrow(buf.prepend_u8(to_wire(s))); }

std::string_view to_string(CeaseSubcode s) {
  switch (s) {
    case CeaseSubcode::MaxPrefixesReached: return "MaxPrefixesReached";
    case CeaseSubcode::AdministrativeShutdown: return "AdministrativeShutdown";
    case CeaseSubcode::PeerDeconfigured: return "PeerDeconfigured";
    case CeaseSubcode::AdministrativeReset: return "AdministrativeReset";
    case CeaseSubcode::ConnectionRejected: return "ConnectionRejected";
    case CeaseSubcode::OtherConfigurationChange: return "OtherConfigurationChange";
    case CeaseSubcode::ConnectionCollisionResolution: return "ConnectionCollisionResolution";
    case CeaseSubcode::OutOfResources: return "OutOfResources";
  }
  return "OutOfResources";
}

void debug_fmt(std::string& out, CeaseSubcode s) { out.append(to_string(s)); }

Result<CeaseSubcode> cease_subcode_from_wire(std::uint8_t v) {
  // The bounds are the first and last enumerators, and the values between them have no gaps. An
  // enumerator added after OutOfResources needs the upper bound moved. 0 is refused, so
  // `BgpNotify::read_be` handles it before calling this.
  if (v < to_wire(CeaseSubcode::MaxPrefixesReached) || v > to_wire(CeaseSubcode::OutOfResources)) {
    return Error::invalid_data(fmt::format("BGP notify Cease, Subcode {} is not defined", v));
  }
  return static_cast<CeaseSubcode>(v);
}

std::uint8_t BgpErrSubcode::to_wire() const {
  // One overload for each alternative of the variant; `std::visit` does not compile if one is
  // missing, so a new alternative cannot be forgotten here or in `write_be`.
  struct Wire {
    std::uint8_t operator()(const Unspecified&) const { return 0; }
    std::uint8_t operator()(const HdrMsgErrSubcode& s) const { return s.to_wire(); }
    std::uint8_t operator()(const OpenMsgErrSubcode& s) const { return s.to_wire(); }
    std::uint8_t operator()(const UpdateMsgErrSubcode& s) const { return s.to_wire(); }
    std::uint8_t operator()(FsmErrSubcode s) const { return bgp::to_wire(s); }
    std::uint8_t operator()(CeaseSubcode s) const { return bgp::to_wire(s); }
  };
  return std::visit(Wire{}, v);
}

// Every alternative ends by prepending its subcode byte, even Unspecified, which writes a 0. The
// count returned is thus at least 1, and `BgpNotify::write_be` relies on the subcode being in
// place when it puts the error code in front.
Result<std::uint16_t> BgpErrSubcode::write_be(BufRw& buf) const {
  struct Write {
    BufRw& buf;
    Result<std::uint16_t> operator()(const Unspecified&) const { return narrow(buf.prepend_u8(0)); }
    Result<std::uint16_t> operator()(const HdrMsgErrSubcode& s) const { return s.write_be(buf); }
    Result<std::uint16_t> operator()(const OpenMsgErrSubcode& s) const { return s.write_be(buf); }
    Result<std::uint16_t> operator()(const UpdateMsgErrSubcode& s) const { return s.write_be(buf); }
    Result<std::uint16_t> operator()(FsmErrSubcode s) const { return bgp::write_be(buf, s); }
    Result<std::uint16_t> operator()(CeaseSubcode s) const { return narrow(buf.prepend_u8(bgp::to_wire(s))); }
  };
  return std::visit(Write{buf}, v);
}

void BgpErrSubcode::debug_fmt(std::string& out) const {
  // The case numbers follow the order of the alternatives in `v`. Reordering them would still
  // compile, but would print the wrong names.
  switch (v.index()) {
    case 0: out.append("Unspecified"); break;
    case 1: base::DebugTuple(out, "HdrMsgErr").field(std::get<1>(v)).finish(); break;
    case 2: base::DebugTuple(out, "OpenMsgErr").field(std::get<2>(v)).finish(); break;
    case 3: base::DebugTuple(out, "UpdateMsgErr").field(std::get<3>(v)).finish(); break;
    case 4: base::DebugTuple(out, "FsmError").field(std::get<4>(v)).finish(); break;
    case 5: base::DebugTuple(out, "Cease").field(std::get<5>(v)).finish(); break;
  }
}

// ---------------------------------------------------------------- messages

NotifyResult<Hdr, HdrMsgErrSubcode> Hdr::read_peek_be(BufRw& buf, bool peek) {
  // Remembered before the first read, so that a peek can return here however far the read got.
  const std::uint64_t start = buf.position();
  // The reading sits in a lambda so that its early returns leave only the lambda. The cursor can
  // then be restored below on failure as well as on success.
  auto read = [&buf]() -> NotifyResult<Hdr, HdrMsgErrSubcode> {
    std::array<std::uint8_t, 16> marker{};
    QTRY(buf.read_into(marker));
    for (std::uint8_t b : marker) {
      // The marker is read as a whole before it is checked, so without `peek` a bad one leaves the
      // cursor 16 bytes on, before the length field.
      if (b != 0xFF) return HdrNotifyError::notify(HdrMsgErrSubcode::conn_not_sync());
    }
    QTRY_ASSIGN(std::uint16_t length, buf.read_u16_be());
    QTRY_ASSIGN(std::uint8_t type_wire, buf.read_u8());
    std::optional<BgpMsgType> msg_type = bgp_msg_type_from_wire(type_wire);
    // The type has to be settled before the length, because the length check below depends on
    // which message it is. The offending byte goes back as the subcode's data.
    if (!msg_type) return HdrNotifyError::notify(HdrMsgErrSubcode::bad_msg_type(type_wire));
    if (auto err = length_field_sanity(length, *msg_type)) return std::move(*err);
    return Hdr{length, *msg_type};
  };
  auto r = read();
  // Applies to every outcome, a short read included, so the caller can read the same header again.
  if (peek) buf.set_position(start);
  return r;
}

std::optional<HdrNotifyError> Hdr::length_field_sanity(std::uint16_t length, BgpMsgType msg_type) {
  // Each rejection carries the length as received, which becomes the two data bytes of the
  // BadMsgLen subcode.
  auto bad = [length] { return HdrNotifyError::notify(HdrMsgErrSubcode::bad_msg_len(length)); };
  // Both limits are themselves allowed: 19 and 4096 pass, 18 and 4097 do not. The cases below can
  // only tighten this for their type.
  if (length < MSG_LEN_MIN || length > MSG_LEN_MAX) return bad();
  switch (msg_type) {
    case BgpMsgType::Open:
      // A minimum, not an exact size: a length of 35 passes here, and it is `BgpMsgOpen::read_be`
      // that answers when optional parameters are announced.
      if (length < OPEN_MSG_LEN) return bad();
      break;
    case BgpMsgType::Update:
      if (length < 23) return bad();
      break;
    case BgpMsgType::Notify:
      // The header's 19 bytes plus the error code and subcode, the same two bytes
      // `BgpNotify::read_be` insists on.
      if (length < 21) return bad();
      break;
    case BgpMsgType::Keepalive:
      if (length != HDR_LEN) return bad();
      break;
  }
  return std::nullopt;
}

Result<std::uint16_t> Hdr::write_be(BufRw& buf) const {
  std::array<std::uint8_t, HDR_LEN> bytes{};
  for (std::size_t i = 0; i < 16; ++i) bytes[i] = 0xFF;
  // High byte first, so a length of 29 goes out as 00 1D. The stored `packet_len` is written
  // without a check against the buffer, so the caller must have counted the body already.
  bytes[16] = static_cast<std::uint8_t>(packet_len >> 8);
  bytes[17] = static_cast<std::uint8_t>(packet_len);
  bytes[18] = to_wire(msg_type);
  return narrow(buf.prepend_bytes(bytes));
}

void Hdr::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "Hdr").field("packet_len", packet_len).field("msg_type", msg_type).finish();
}

NotifyResult<BgpMsgOpen, OpenMsgErrSubcode> BgpMsgOpen::read_be(BufRw& buf) {
  QTRY_ASSIGN(std::uint8_t version, buf.read_u8());
  // Checked before the other fields are read, since their layout is known for version 4 only. On a
  // mismatch the remaining 9 bytes of the body stay unread.
  if (version != BGP_VERSION) {
    return OpenNotifyError::notify(OpenMsgErrSubcode::unsupported_version(BGP_VERSION));
  }
  BgpMsgOpen open;
  QTRY_ASSIGN(open.as_id.value, buf.read_u16_be());
  QTRY_ASSIGN(open.hold_time, buf.read_u16_be());
  QTRY_ASSIGN(std::uint32_t id, buf.read_u32_be());
  open.bgp_id = BgpId(base::Ipv4Addr(id));
  QTRY_ASSIGN(open.opt_param_len, buf.read_u8());
  // Parameters are not parsed, so a length other than 0 ends the read with the cursor on their
  // first byte.
  if (open.opt_param_len != 0) {
    return OpenNotifyError::notify(OpenMsgErrSubcode::make(OpenMsgErrSubcode::Kind::UnsupportedOptParam));
  }
  return open;
}

Result<std::uint16_t> BgpMsgOpen::write_be(BufRw& buf) const {
  std::array<std::uint8_t, OPEN_BODY_LEN> bytes{};
  auto id = bgp_id.addr.octets();
  // The record has no version field, so the constant is written. The body is then 1 + 2 + 2 + 4 +
  // 1 = 10 bytes, with each 16-bit field high byte first: AS 65000 becomes FD E8.
  bytes[0] = BGP_VERSION;
  bytes[1] = static_cast<std::uint8_t>(as_id.value >> 8);
  bytes[2] = static_cast<std::uint8_t>(as_id.value);
  bytes[3] = static_cast<std::uint8_t>(hold_time >> 8);
  bytes[4] = static_cast<std::uint8_t>(hold_time);
  for (std::size_t i = 0; i < 4; ++i) bytes[5 + i] = id[i];
  bytes[9] = opt_param_len;
  return narrow(buf.prepend_bytes(bytes));
}

Result<std::uint16_t> BgpMsgOpen::write_be_with_hdr(BufRw& buf) const {
  QTRY(write_be(buf));
  // The second pair of parentheses keeps the comma inside the braces from splitting the macro's
  // argument in two. The total can be a constant because the body has a fixed size of 10.
  QTRY((Hdr{OPEN_MSG_LEN, BgpMsgType::Open}.write_be(buf)));
  return OPEN_MSG_LEN;
}

void BgpMsgOpen::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "BgpMsgOpen")
      .field("as_id", as_id)
      .field("hold_time", hold_time)
      .field("bgp_id", bgp_id)
      .field("opt_param_len", opt_param_len)
      .field("opt_params", opt_params)
      .finish();
}

Result<BgpNotify> BgpNotify::read_be(BufRw& buf, std::uint16_t payload_len) {
  // Code and subcode are mandatory; a shorter payload has no data length.
  if (payload_len < 2) {
    return Error::invalid_data(fmt::format("BGP notify payload len {} should be at least 2", payload_len));
  }
  // What is left after the code and subcode; the check above keeps this from wrapping. Each
  // subcode reader gets this number and reads the subcode byte itself.
  const std::uint16_t data_len = static_cast<std::uint16_t>(payload_len - 2);
  QTRY_ASSIGN(std::uint8_t code_wire, buf.read_u8());
  QTRY_ASSIGN(BgpErrCode code, bgp_err_code_from_wire(code_wire));
  switch (code) {
    case BgpErrCode::HdrMsgErr: {
      QTRY_ASSIGN(HdrMsgErrSubcode sub, HdrMsgErrSubcode::read_be(buf, data_len));
      return BgpNotify{code, sub};
    }
    case BgpErrCode::OpenMsgErr: {
      QTRY_ASSIGN(OpenMsgErrSubcode sub, OpenMsgErrSubcode::read_be(buf, data_len));
      return BgpNotify{code, std::move(sub)};
    }
    case BgpErrCode::UpdateMsgErr: {
      QTRY_ASSIGN(UpdateMsgErrSubcode sub, UpdateMsgErrSubcode::read_be(buf, data_len));
      return BgpNotify{code, std::move(sub)};
    }
    case BgpErrCode::Cease: {
      QTRY_ASSIGN(std::uint8_t wire, buf.read_u8());
      // 0 is a Cease all the same, one that names no reason.
      BgpErrSubcode sub = BgpErrSubcode::unspecified();
      // Tested first because `cease_subcode_from_wire` rejects 0. `sub` already holds Unspecified
      // for that case, and another unknown value still fails.
      if (wire != 0) {
        QTRY_ASSIGN(CeaseSubcode known, cease_subcode_from_wire(wire));
        sub = known;
      }
      // Whatever follows (a limit, a shutdown message) only explains the
      // subcode; it is taken whole so that nothing stays unread.
      QTRY(buf.bytes_skip(data_len));
      return BgpNotify{code, std::move(sub)};
    }
    case BgpErrCode::HoldTimerExpire: {
      QTRY_ASSIGN(std::uint8_t sub, buf.read_u8());
      // Code 4 has no subcodes of its own, so both the byte and the data length have to be 0. The
      // subcode is judged first, so it is the one reported when both are wrong.
      if (sub != 0) {
        return Error::invalid_data(fmt::format("BGP notify {}, Subcode {} should be 0", to_string(code), sub));
      }
      if (data_len != 0) {
        return Error::invalid_data(
            fmt::format("BGP notify {}, Subcode {} data len should be 0", to_string(code), sub));
      }
      return BgpNotify{code, BgpErrSubcode::unspecified()};
    }
    case BgpErrCode::FsmError: {
      // The length is checked before the subcode is read, so a message with extra data fails on
      // its length even if its subcode is unknown as well.
      if (payload_len != 2) {
        return Error::invalid_data(fmt::format("BGP notify {}, data len should be 0", to_string(code)));
      }
      QTRY_ASSIGN(FsmErrSubcode sub, fsm_err_subcode_read_be(buf));
      return BgpNotify{code, sub};
    }
  }
  // `bgp_err_code_from_wire` yields only the six codes handled above, each of which returns, so
  // this serves as the required result after a switch without a default.
  return Error::invalid_data(fmt::format("Unknown BGPv4 Error Code {}", code_wire));
}

Result<std::uint16_t> BgpNotify::write_be(BufRw& buf) const {
  QTRY_ASSIGN(std::uint16_t n, error_subcode.write_be(buf));
  QTRY(buf.prepend_u8(to_wire(error_code)));
  // Adds the error code to the subcode and its data: a Cease gives 2, a BadMsgLen with its two
  // data bytes gives 4.
  return static_cast<std::uint16_t>(n + 1);
}

Result<std::uint16_t> BgpNotify::write_be_with_hdr(BufRw& buf) const {
  QTRY_ASSIGN(std::uint16_t body, write_be(buf));
  // The body is written first because its size goes into the header: a Cease of 2 bytes gives 21,
  // the smallest length that `length_field_sanity` accepts for this type.
  const auto total = static_cast<std::uint16_t>(HDR_LEN + body);
  QTRY((Hdr{total, BgpMsgType::Notify}.write_be(buf)));
  return total;
}

void BgpNotify::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "BgpNotify").field("error_code", error_code).field("error_subcode", error_subcode).finish();
}

}  // namespace packet::bgp
