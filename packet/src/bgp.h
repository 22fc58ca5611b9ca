// BGP-4 messages (RFC 4271, RFC 5492 capabilities, RFC 6608 FSM subcodes,
// RFC 4486 Cease subcodes):
// the 19-byte header, OPEN, KEEPALIVE (the header alone) and NOTIFICATION
// with every error code and subcode this speaker knows. UPDATE messages are
// recognised by their header only; the path-attribute records exist only as
// the data of UPDATE-error NOTIFICATIONs.
//
// Readers take a read buffer with the cursor on the first byte to read and
// move the cursor past what they consume. Writers prepend: a message is
// built body first, header last, and runs from the cursor to the end mark.
// Every multi-byte field is big-endian.
//
// The header and OPEN readers keep "the bytes could not be read" (IoError)
// apart from "answer with this NOTIFICATION subcode" (Notify), so the
// speaker can tell a short read from a peer fault.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/src/debug.h"
#include "base/src/ip.h"
#include "base/src/result.h"
#include "bufrw/src/bufrw.h"

namespace packet::bgp {

using base::Error;
using base::Result;
using base::Status;
using bufrw::BufRw;

// Length of the common header; the OPEN this speaker sends is 29 bytes.
inline constexpr std::uint16_t HDR_LEN = 19;
inline constexpr std::uint16_t OPEN_BODY_LEN = 10;
inline constexpr std::uint16_t OPEN_MSG_LEN = HDR_LEN + OPEN_BODY_LEN;
inline constexpr std::uint16_t MSG_LEN_MIN = 19;
inline constexpr std::uint16_t MSG_LEN_MAX = 4096;
inline constexpr std::uint8_t BGP_VERSION = 4;

// ---------------------------------------------------------------- values

// A two-byte AS number. Text form BgpAsId2(65000); JSON a plain number.
struct BgpAsId2 {
  std::uint16_t value = 0;
  constexpr BgpAsId2() = default;
  constexpr explicit BgpAsId2(std::uint16_t v) : value(v) {}
  std::string to_string() const;
  void debug_fmt(std::string& out) const { out.append(to_string()); }
  constexpr auto operator<=>(const BgpAsId2&) const = default;
};

// A BGP identifier. Ordered by its 32-bit address value. Text form
// BgpId(10.0.0.1); JSON the dotted address.
struct BgpId {
  base::Ipv4Addr addr;
  constexpr BgpId() = default;
  constexpr explicit BgpId(base::Ipv4Addr a) : addr(a) {}
  std::string to_string() const;
  void debug_fmt(std::string& out) const { out.append(to_string()); }
  constexpr auto operator<=>(const BgpId&) const = default;
};

// JSON: the AS number as a plain number, the identifier as its dotted
// address (found by nlohmann's to_json lookup).
template <class J>
void to_json(J& j, BgpAsId2 v) {
  j = v.value;
}
template <class J>
void to_json(J& j, BgpId v) {
  j = v.addr.to_string();
}

// Wire value = position + 1.
enum class BgpMsgType : std::uint8_t { Open, Update, Notify, Keepalive };
std::string_view to_string(BgpMsgType t);
void debug_fmt(std::string& out, BgpMsgType t);
constexpr std::uint8_t to_wire(BgpMsgType t) { return static_cast<std::uint8_t>(t) + 1; }
std::optional<BgpMsgType> bgp_msg_type_from_wire(std::uint8_t v);

// Wire value = position + 1.
enum class BgpErrCode : std::uint8_t { HdrMsgErr, OpenMsgErr, UpdateMsgErr, HoldTimerExpire, FsmError, Cease };
std::string_view to_string(BgpErrCode c);
void debug_fmt(std::string& out, BgpErrCode c);
constexpr std::uint8_t to_wire(BgpErrCode c) { return static_cast<std::uint8_t>(c) + 1; }
// 1 to 6, else invalid data "Unknown BGPv4 Error Code {v}".
Result<BgpErrCode> bgp_err_code_from_wire(std::uint8_t v);

// ------------------------------------------------------- path attributes

// Wire value = position + 1.
enum class AttrTypeCode : std::uint8_t { Origin, AsPath, NextHop, MultiExitDisc, LocalPref, AtomicAggregate, Aggregator };
std::string_view to_string(AttrTypeCode c);
void debug_fmt(std::string& out, AttrTypeCode c);
constexpr std::uint8_t to_wire(AttrTypeCode c) { return static_cast<std::uint8_t>(c) + 1; }

// Wire value = position.
enum class OriginValue : std::uint8_t { Igp, Egp, Incomplete };
std::string_view to_string(OriginValue v);
void debug_fmt(std::string& out, OriginValue v);
Result<std::uint16_t> write_be(BufRw& buf, OriginValue v);

enum class SegmentType : std::uint8_t { AsSet = 1, AsSequence = 2 };
std::string_view to_string(SegmentType t);
void debug_fmt(std::string& out, SegmentType t);
constexpr std::uint8_t to_wire(SegmentType t) { return static_cast<std::uint8_t>(t); }

// The attribute length as stored, in a one-byte (Normal) or two-byte
// (Extended) length field.
struct AttrTypeLen {
  bool extended = false;
  std::uint16_t len = 0;
  static AttrTypeLen normal(std::uint8_t l) { return {false, l}; }
  static AttrTypeLen extended_len(std::uint16_t l) { return {true, l}; }
  Result<std::uint16_t> write_be(BufRw& buf) const;
  void debug_fmt(std::string& out) const;
  bool operator==(const AttrTypeLen&) const = default;
};

// One AS path segment; an AS path value holds exactly one.
struct AsPathSegment {
  SegmentType segment_type = SegmentType::AsSequence;
  std::deque<BgpAsId2> segment_value;
  // Segment type, AS count, each AS in queue order. More than 255 AS
  // numbers fail with "BGPv4 AS Path too many segments {count}".
  Result<std::uint16_t> write_be(BufRw& buf) const;
  void debug_fmt(std::string& out) const;
  bool operator==(const AsPathSegment&) const = default;
};

struct AggregatorValue {
  BgpAsId2 bgp_as_id2;
  base::Ipv4Addr ipv4_addr;
  Result<std::uint16_t> write_be(BufRw& buf) const;
  void debug_fmt(std::string& out) const;
  bool operator==(const AggregatorValue&) const = default;
};

// Origin(OriginValue) | AsPath(AsPathSegment) | NextHop(addr) |
// MultiExitDisc(u32) | LocalPref(u32) | AtomicAggregate | Aggregator(...).
struct AttrTypeValue {
  enum class Kind : std::uint8_t { Origin, AsPath, NextHop, MultiExitDisc, LocalPref, AtomicAggregate, Aggregator };
  Kind kind = Kind::AtomicAggregate;
  OriginValue origin = OriginValue::Igp;  // Origin
  AsPathSegment as_path;                  // AsPath
  base::Ipv4Addr next_hop;                // NextHop
  std::uint32_t number = 0;               // MultiExitDisc, LocalPref
  AggregatorValue aggregator;             // Aggregator

  static AttrTypeValue make_origin(OriginValue v);
  static AttrTypeValue make_as_path(AsPathSegment s);
  static AttrTypeValue make_next_hop(base::Ipv4Addr a);
  static AttrTypeValue make_multi_exit_disc(std::uint32_t v);
  static AttrTypeValue make_local_pref(std::uint32_t v);
  static AttrTypeValue make_atomic_aggregate();
  static AttrTypeValue make_aggregator(AggregatorValue v);

  Result<std::uint16_t> write_be(BufRw& buf) const;
  void debug_fmt(std::string& out) const;
  bool operator==(const AttrTypeValue&) const = default;
};

// A path attribute as written into NOTIFICATION data: type code, the stored
// length (never recomputed from the value), the value. No flags byte.
struct BgpPathAttrTlv {
  AttrTypeCode attr_type_code = AttrTypeCode::Origin;
  AttrTypeLen attr_type_len;
  AttrTypeValue attr_type_value;
  // The ORIGIN Incomplete attribute that stands in for data not parsed.
  static BgpPathAttrTlv placeholder();
  Result<std::uint16_t> write_be(BufRw& buf) const;
  void debug_fmt(std::string& out) const;
  bool operator==(const BgpPathAttrTlv&) const = default;
};

// ------------------------------------------------------------ capabilities

// One kind, Unsupported(code), keeping the code as received.
struct BgpCapTlvType {
  std::uint8_t code = 0;
  void debug_fmt(std::string& out) const;
  bool operator==(const BgpCapTlvType&) const = default;
};

struct BgpCapTlv {
  BgpCapTlvType cap_tlv_type;
  std::uint8_t cap_tlv_len = 0;
  std::vector<std::uint8_t> cap_tlv_value;

  // Code, length, then that many value bytes.
  static Result<BgpCapTlv> read_be(BufRw& buf);
  // TLVs over `data_len` bytes; a TLV running past them fails with
  // "BGPv4 Read Capabilities Negative Length: last {tlv}, previous {list}".
  static Result<std::vector<BgpCapTlv>> read_capabilities(BufRw& buf, std::uint16_t data_len);
  // Code, the stored length, the value bytes.
  Result<std::uint16_t> write_be(BufRw& buf) const;
  void debug_fmt(std::string& out) const;
  bool operator==(const BgpCapTlv&) const = default;
};

// OPEN optional parameter; carried in the record, never on the wire.
enum class BgpOptTlvType : std::uint8_t { Capabilities };
void debug_fmt(std::string& out, BgpOptTlvType t);

struct BgpOptTlvValue {  // Capabilities(list)
  std::vector<BgpCapTlv> capabilities;
  void debug_fmt(std::string& out) const;
  bool operator==(const BgpOptTlvValue&) const = default;
};

struct BgpOptTlv {
  BgpOptTlvType opt_tlv_type = BgpOptTlvType::Capabilities;
  std::uint8_t opt_tlv_len = 0;
  BgpOptTlvValue opt_tlv_value;
  void debug_fmt(std::string& out) const;
  bool operator==(const BgpOptTlv&) const = default;
};

// ---------------------------------------------------------------- subcodes

struct HdrMsgErrSubcode {
  enum class Kind : std::uint8_t { Unspecified = 0, ConnNotSync = 1, BadMsgLen = 2, BadMsgType = 3 };
  Kind kind = Kind::Unspecified;
  std::uint16_t bad_len = 0;   // BadMsgLen
  std::uint8_t bad_type = 0;   // BadMsgType

  static HdrMsgErrSubcode unspecified() { return {Kind::Unspecified, 0, 0}; }
  static HdrMsgErrSubcode conn_not_sync() { return {Kind::ConnNotSync, 0, 0}; }
  static HdrMsgErrSubcode bad_msg_len(std::uint16_t l) { return {Kind::BadMsgLen, l, 0}; }
  static HdrMsgErrSubcode bad_msg_type(std::uint8_t t) { return {Kind::BadMsgType, 0, t}; }

  std::uint8_t to_wire() const { return static_cast<std::uint8_t>(kind); }
  // Bytes of data the subcode carries.
  std::uint16_t data_len() const;
  // Wire subcode to its variant (data as placeholder), or invalid data
  // "Unknown BGPv4 Msg Header Error Sub Code {v}".
  static Result<HdrMsgErrSubcode> variant_invalid_data(std::uint8_t v);
  // Subcode byte and its data, which must be exactly `data_len` bytes.
  static Result<HdrMsgErrSubcode> read_be(BufRw& buf, std::uint16_t data_len);
  // Data, then subcode.
  Result<std::uint16_t> write_be(BufRw& buf) const;
  void debug_fmt(std::string& out) const;
  bool operator==(const HdrMsgErrSubcode&) const = default;
};

struct OpenMsgErrSubcode {
  // No variant for the deprecated wire value 5.
  enum class Kind : std::uint8_t {
    Unspecified = 0,
    UnsupportedVersion = 1,
    BadPeerAs = 2,
    BadBgpId = 3,
    UnsupportedOptParam = 4,
    UnacceptableHoldTime = 6,
    UnsupportedCapability = 7,
  };
  Kind kind = Kind::Unspecified;
  std::uint16_t version = 0;             // UnsupportedVersion
  std::vector<BgpCapTlv> capabilities;   // UnsupportedCapability

  static OpenMsgErrSubcode make(Kind k) { return {k, 0, {}}; }
  static OpenMsgErrSubcode unsupported_version(std::uint16_t v) { return {Kind::UnsupportedVersion, v, {}}; }
  static OpenMsgErrSubcode unsupported_capability(std::vector<BgpCapTlv> caps) {
    return {Kind::UnsupportedCapability, 0, std::move(caps)};
  }

  std::uint8_t to_wire() const { return static_cast<std::uint8_t>(kind); }
  // "Unknown BGPv4 Open Msg Error Sub Code {v}" for unknown values.
  static Result<OpenMsgErrSubcode> variant_invalid_data(std::uint8_t v);
  static Result<OpenMsgErrSubcode> read_be(BufRw& buf, std::uint16_t data_len);
  Result<std::uint16_t> write_be(BufRw& buf) const;
  void debug_fmt(std::string& out) const;
  bool operator==(const OpenMsgErrSubcode&) const = default;
};

struct UpdateMsgErrSubcode {
  // No variant for the deprecated wire value 7.
  enum class Kind : std::uint8_t {
    Unspecified = 0,
    MalformedAttrList = 1,
    UnrecognizedWellKnownAttr = 2,
    MissingWellKnownAttr = 3,
    AttrFlagsErr = 4,
    AttrLenErr = 5,
    InvalidOriginAttr = 6,
    InvalidNextHopAttr = 8,
    OptAttrErr = 9,
    InvalidNetworkField = 10,
    MalformedAsPath = 11,
  };
  Kind kind = Kind::Unspecified;
  BgpPathAttrTlv attr;                            // the attribute-carrying kinds
  AttrTypeCode missing = AttrTypeCode::Origin;    // MissingWellKnownAttr

  static UpdateMsgErrSubcode make(Kind k) { return {k, BgpPathAttrTlv::placeholder(), AttrTypeCode::Origin}; }
  static UpdateMsgErrSubcode with_attr(Kind k, BgpPathAttrTlv a) { return {k, std::move(a), AttrTypeCode::Origin}; }
  static UpdateMsgErrSubcode missing_well_known_attr(AttrTypeCode c) {
    return {Kind::MissingWellKnownAttr, BgpPathAttrTlv::placeholder(), c};
  }
  // True for the kinds whose data is one path-attribute TLV.
  bool carries_attr() const;

  std::uint8_t to_wire() const { return static_cast<std::uint8_t>(kind); }
  // "Unknown BGPv4 Update Msg Error Sub Code {v}" for unknown values.
  static Result<UpdateMsgErrSubcode> variant_invalid_data(std::uint8_t v);
  // Reads the subcode byte only; the data is neither read nor checked.
  static Result<UpdateMsgErrSubcode> read_be(BufRw& buf, std::uint16_t data_len);
  Result<std::uint16_t> write_be(BufRw& buf) const;
  void debug_fmt(std::string& out) const;
  bool operator==(const UpdateMsgErrSubcode&) const = default;
};

enum class FsmErrSubcode : std::uint8_t {
  Unspecified = 0,
  RecvUnexpectedMsgInOpenSent = 1,
  RecvUnexpectedMsgInOpenConfirm = 2,
  RecvUnexpectedMsgInEstablished = 3,
};
std::string_view to_string(FsmErrSubcode s);
void debug_fmt(std::string& out, FsmErrSubcode s);
constexpr std::uint8_t to_wire(FsmErrSubcode s) { return static_cast<std::uint8_t>(s); }
// 0 to 3, else invalid data "Unknown BGPv4 FSM Error Code {v}".
Result<FsmErrSubcode> fsm_err_subcode_from_wire(std::uint8_t v);
Result<FsmErrSubcode> fsm_err_subcode_read_be(BufRw& buf);
Result<std::uint16_t> write_be(BufRw& buf, FsmErrSubcode s);

// Why a peer ends a session (RFC 4486); values above 8 are not defined.
// Subcode 0 is a Cease that gives no reason, read as Unspecified (see
// BgpErrSubcode). Peers may put data after any of them (a prefix limit
// after 1, a shutdown message after 2 and 4).
enum class CeaseSubcode : std::uint8_t {
  MaxPrefixesReached = 1,
  AdministrativeShutdown = 2,
  PeerDeconfigured = 3,
  AdministrativeReset = 4,
  ConnectionRejected = 5,
  OtherConfigurationChange = 6,
  ConnectionCollisionResolution = 7,
  OutOfResources = 8,
};
std::string_view to_string(CeaseSubcode s);
void debug_fmt(std::string& out, CeaseSubcode s);
constexpr std::uint8_t to_wire(CeaseSubcode s) { return static_cast<std::uint8_t>(s); }
// 1 to 8, else invalid data "BGP notify Cease, Subcode {v} is not defined".
Result<CeaseSubcode> cease_subcode_from_wire(std::uint8_t v);

// The subcode of an error kind: Unspecified (written as 0) or one of the
// kinds with their subcode. HoldTimerExpire carries Unspecified; so does a
// Cease with subcode 0, built or received, and any other Cease carries its
// CeaseSubcode.
struct BgpErrSubcode {
  struct Unspecified {
    bool operator==(const Unspecified&) const = default;
  };
  std::variant<Unspecified, HdrMsgErrSubcode, OpenMsgErrSubcode, UpdateMsgErrSubcode, FsmErrSubcode, CeaseSubcode> v;

  BgpErrSubcode() = default;
  BgpErrSubcode(HdrMsgErrSubcode s) : v(std::move(s)) {}     // NOLINT: implicit on purpose
  BgpErrSubcode(OpenMsgErrSubcode s) : v(std::move(s)) {}    // NOLINT
  BgpErrSubcode(UpdateMsgErrSubcode s) : v(std::move(s)) {}  // NOLINT
  BgpErrSubcode(FsmErrSubcode s) : v(s) {}                   // NOLINT
  BgpErrSubcode(CeaseSubcode s) : v(s) {}                    // NOLINT
  static BgpErrSubcode unspecified() { return {}; }

  bool is_unspecified() const { return v.index() == 0; }
  std::uint8_t to_wire() const;
  Result<std::uint16_t> write_be(BufRw& buf) const;
  void debug_fmt(std::string& out) const;
  bool operator==(const BgpErrSubcode&) const = default;
};

// ------------------------------------------------------- reader outcomes

// IoError: the bytes could not be read. Notify: answer with a NOTIFICATION
// carrying this subcode.
template <class Sub>
struct NotifyError {
  std::variant<Error, Sub> v;

  static NotifyError io(Error e) { return NotifyError{std::variant<Error, Sub>(std::in_place_index<0>, std::move(e))}; }
  static NotifyError notify(Sub s) { return NotifyError{std::variant<Error, Sub>(std::in_place_index<1>, std::move(s))}; }
  bool is_io() const { return v.index() == 0; }
  bool is_notify() const { return v.index() == 1; }
  const Error* io_error() const { return std::get_if<0>(&v); }
  const Sub* subcode() const { return std::get_if<1>(&v); }

  // IoError("failed to fill whole buffer") or Notify(ConnNotSync).
  void debug_fmt(std::string& out) const {
    if (const Error* e = io_error()) {
      base::DebugTuple(out, "IoError").field(e->text).finish();
    } else {
      base::DebugTuple(out, "Notify").field(std::get<1>(v)).finish();
    }
  }
  bool operator==(const NotifyError&) const = default;
};
using HdrNotifyError = NotifyError<HdrMsgErrSubcode>;
using OpenNotifyError = NotifyError<OpenMsgErrSubcode>;

// A value or a NotifyError; the same access pattern as base::Result.
template <class T, class Sub>
class [[nodiscard]] NotifyResult {
 public:
  NotifyResult(T v) : v_(std::in_place_index<0>, std::move(v)) {}                 // NOLINT
  NotifyResult(NotifyError<Sub> e) : v_(std::in_place_index<1>, std::move(e)) {}   // NOLINT
  NotifyResult(Error e) : v_(std::in_place_index<1>, NotifyError<Sub>::io(std::move(e))) {}  // NOLINT
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const T* operator->() const { return &value(); }
  const T& operator*() const& { return value(); }
  const NotifyError<Sub>& error() const& { return std::get<1>(v_); }
  NotifyError<Sub>&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, NotifyError<Sub>> v_;
};

// ---------------------------------------------------------------- messages

// The header; the marker is checked and written but not stored.
struct Hdr {
  std::uint16_t packet_len = HDR_LEN;
  BgpMsgType msg_type = BgpMsgType::Keepalive;

  // Checks in this order: marker (ConnNotSync), type (BadMsgType, whatever
  // the length), length (BadMsgLen). A short read is IoError. The length
  // is not compared with the bytes received.
  static NotifyResult<Hdr, HdrMsgErrSubcode> read_be(BufRw& buf) { return read_peek_be(buf, false); }
  // With `peek` the cursor is put back where it was.
  static NotifyResult<Hdr, HdrMsgErrSubcode> read_peek_be(BufRw& buf, bool peek);
  // 19 to 4096, then the per-type minimum (KEEPALIVE exactly 19).
  static std::optional<HdrNotifyError> length_field_sanity(std::uint16_t length, BgpMsgType msg_type);
  // 16 x 0xFF, length, type; returns 19.
  Result<std::uint16_t> write_be(BufRw& buf) const;
  void debug_fmt(std::string& out) const;
  bool operator==(const Hdr&) const = default;
};

struct BgpMsgOpen {
  BgpAsId2 as_id;
  std::uint16_t hold_time = 0;
  BgpId bgp_id;
  std::uint8_t opt_param_len = 0;
  std::vector<BgpOptTlv> opt_params;  // never on the wire; always empty

  // The 10-byte body after the header. A version other than 4 is
  // Notify(UnsupportedVersion(4)): the data names the version this speaker
  // supports. A non-zero parameter length is Notify(UnsupportedOptParam).
  // Hold time, identifier and AS number are not checked here.
  static NotifyResult<BgpMsgOpen, OpenMsgErrSubcode> read_be(BufRw& buf);
  // Version 4, AS, hold time, identifier, opt_param_len; returns 10.
  Result<std::uint16_t> write_be(BufRw& buf) const;
  // The body, then a header of type Open and length 29; returns 29.
  Result<std::uint16_t> write_be_with_hdr(BufRw& buf) const;
  void debug_fmt(std::string& out) const;
  bool operator==(const BgpMsgOpen&) const = default;
};

struct BgpNotify {
  BgpErrCode error_code = BgpErrCode::Cease;
  BgpErrSubcode error_subcode;

  // A NOTIFICATION body; `payload_len` is the number of received bytes
  // after the header. Fewer than 2 is invalid data. The data after a Cease
  // subcode (0 included) is skipped.
  static Result<BgpNotify> read_be(BufRw& buf, std::uint16_t payload_len);
  // Data, subcode, error code; returns their byte count.
  Result<std::uint16_t> write_be(BufRw& buf) const;
  // That, then a header of type Notify with length 19 + body.
  Result<std::uint16_t> write_be_with_hdr(BufRw& buf) const;
  void debug_fmt(std::string& out) const;
  bool operator==(const BgpNotify&) const = default;
};

// A KEEPALIVE: the header alone.
inline Hdr keepalive_hdr() { return Hdr{HDR_LEN, BgpMsgType::Keepalive}; }

}  // namespace packet::bgp

// Log lines show these records in their debug form.
#define PACKET_BGP_DEBUG_FORMATTER(T)                                \
  template <>                                                       \
  struct fmt::formatter<T> : fmt::formatter<std::string_view> {     \
    template <class Ctx>                                            \
    auto format(const T& v, Ctx& ctx) const {                       \
      return fmt::formatter<std::string_view>::format(base::to_debug(v), ctx); \
    }                                                               \
  };

PACKET_BGP_DEBUG_FORMATTER(packet::bgp::BgpAsId2)
PACKET_BGP_DEBUG_FORMATTER(packet::bgp::BgpId)
PACKET_BGP_DEBUG_FORMATTER(packet::bgp::BgpMsgType)
PACKET_BGP_DEBUG_FORMATTER(packet::bgp::BgpErrCode)
PACKET_BGP_DEBUG_FORMATTER(packet::bgp::Hdr)
PACKET_BGP_DEBUG_FORMATTER(packet::bgp::BgpMsgOpen)
PACKET_BGP_DEBUG_FORMATTER(packet::bgp::BgpNotify)
PACKET_BGP_DEBUG_FORMATTER(packet::bgp::BgpErrSubcode)
PACKET_BGP_DEBUG_FORMATTER(packet::bgp::HdrMsgErrSubcode)
PACKET_BGP_DEBUG_FORMATTER(packet::bgp::OpenMsgErrSubcode)
PACKET_BGP_DEBUG_FORMATTER(packet::bgp::UpdateMsgErrSubcode)
PACKET_BGP_DEBUG_FORMATTER(packet::bgp::FsmErrSubcode)
PACKET_BGP_DEBUG_FORMATTER(packet::bgp::CeaseSubcode)
PACKET_BGP_DEBUG_FORMATTER(packet::bgp::HdrNotifyError)
PACKET_BGP_DEBUG_FORMATTER(packet::bgp::OpenNotifyError)
PACKET_BGP_DEBUG_FORMATTER(packet::bgp::BgpCapTlv)
PACKET_BGP_DEBUG_FORMATTER(packet::bgp::BgpPathAttrTlv)
