/*
 * Decodes and encodes the OSPFv2 packet header, the Hello, Database Description and LS Request
 * bodies and the LSA header, and compares, orders and hashes LSA headers. On receipt
 * Hdr::read_peek_be runs first: it checks the packet and cuts the buffer's end down to the packet
 * length, which the Hello and LSA readers then use as their limit. Sending runs backwards: a body
 * is prepended before its header, since both the packet checksum and the LSA checksum are computed
 * over bytes already lying behind the header. Readers stop at the first bad field and return an
 * error that names the offending value.
 */
#include "packet/src/ospfv2.h"

#include <cstdlib>

#include "base/src/fatal.h"
#include "base/src/log.h"
#include "bufrw/src/bufrw.h"
#include "packet/src/fletcher16.h"
#include "packet/src/ipv4.h"
#include "packet/src/utils.h"

namespace packet::ospfv2 {

static constexpr std::string_view LOG_TARGET = "packet::ospfv2";

using base::Error;
using base::Result;

namespace {

// Stores in network byte order whatever the host's order is: 0x1234 becomes 0x12, 0x34. The store
// helpers check no bounds, so the caller must provide the room.
void store_u16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

void store_u32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// High word first, so the eight bytes come out in network order as a whole.
void store_u64(std::uint8_t* p, std::uint64_t v) {
  store_u32(p, static_cast<std::uint32_t>(v >> 32));
  store_u32(p + 4, static_cast<std::uint32_t>(v));
}

Result<RouterId> read_router_id(bufrw::BufRw& buf) {
  QTRY_ASSIGN(std::uint32_t v, buf.read_u32_be());
  return RouterId(base::Ipv4Addr(v));
}

// Narrowing the count to 16 bits loses nothing here: the callers pass fixed-size headers of a few
// dozen bytes at most.
Result<std::uint16_t> prepend(bufrw::BufRw& buf, std::span<const std::uint8_t> bytes) {
  QTRY_ASSIGN(std::size_t n, buf.prepend_bytes(bytes));
  return static_cast<std::uint16_t>(n);
}

}  // namespace

// ---------------------------------------------------------------- LsaType

Result<LsaType> lsa_type_from_u32(std::uint32_t v) {
  // The wire numbers types from 1 and the enumeration from 0, so wire type 1 becomes enumerator
  // value 0 and 5 becomes 4. The range test must come first: for 0 the subtraction would wrap, and
  // a value above 5 would match no enumerator.
  if (v < 1 || v > 5) return Error::invalid_data(fmt::format("Unknown LSA Type {}", v));
  return static_cast<LsaType>(v - 1);
}

// Widens to 32 bits, because an LSA header carries the type in one byte while an LS Request
// carries it in four.
Result<LsaType> lsa_type_from_u8(std::uint8_t v) { return lsa_type_from_u32(v); }

std::string_view name(LsaType t) {
  switch (t) {
    case LsaType::Router:
      return "Router";
    case LsaType::Network:
      return "Network";
    case LsaType::NetworkSummary:
      return "NetworkSummary";
    case LsaType::AsbrSummary:
      return "AsbrSummary";
    case LsaType::AsExternal:
      return "AsExternal";
  }
  // Reached only by a value that matches no enumerator. With no default label above, a compiler
  // can warn when a new type is added without a name.
  return "Unknown";
}

void LsaHdrKey::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "LsaHdrKey")
      .field("lsa_type", lsa_type)
      .field("lsa_id", lsa_id)
      .field("lsa_router_id", lsa_router_id)
      .finish();
}

// ---------------------------------------------------------------- OSPF header

Result<HdrAuType> hdr_au_type_from_u16(std::uint16_t v) {
  // Wire values and enumerators coincide here (0 to 2), so the cast needs no offset, unlike the
  // LSA type.
  if (v > 2) return Error::invalid_data(fmt::format("Unknown Ospf Auth Header Type {}", v));
  return static_cast<HdrAuType>(v);
}

std::string_view name(HdrAuType t) {
  switch (t) {
    case HdrAuType::AuNone:
      return "AuNone";
    case HdrAuType::AuSimple:
      return "AuSimple";
    case HdrAuType::AuCrypto:
      return "AuCrypto";
  }
  return "Unknown";
}

// Reads the header at the cursor and verifies the checksum of the whole packet, so the body must
// already be in the buffer. It writes to the buffer as well: the checksum field is zeroed on the
// way.
Result<Hdr> Hdr::read_peek_be(bufrw::BufRw& buf, bool peek) {
  const std::uint64_t start = buf.position();
  Hdr h;

  QTRY_ASSIGN(std::uint8_t version_byte, buf.read_u8());
  QTRY_ASSIGN(Version version, ospf::version_from_u8(version_byte));
  // version_from_u8 also accepts 3, so that version has to be refused separately.
  if (version != Version::V2) return Error::invalid_data(fmt::format("OSPF Version {} != 2", base::dbg(version)));

  QTRY_ASSIGN(std::uint8_t type_byte, buf.read_u8());
  QTRY_ASSIGN(h.packet_type, ospf::packet_type_from_u8(type_byte));

  QTRY_ASSIGN(h.packet_len, buf.read_u16_be());
  // The length decides how far the checksum and the body walks reach: it
  // must cover the header and stay within what was received.
  if (h.packet_len < OSPF_HDR_LEN) {
    return Error::invalid_data(fmt::format("OSPF packet length {} < header length {}", h.packet_len, OSPF_HDR_LEN));
  }
  // Bytes from the start of this header to the end of the received data. The comparison keeps the
  // unsigned subtraction from wrapping to a huge length when the end does not lie beyond the
  // start.
  const std::uint64_t received = buf.pos_end() > start ? buf.pos_end() - start : 0;
  if (h.packet_len > received) {
    return Error::invalid_data(
        fmt::format("OSPF packet length {} > received length {}", h.packet_len, received));
  }

  QTRY_ASSIGN(h.router_id, read_router_id(buf));
  QTRY_ASSIGN(std::uint32_t area, buf.read_u32_be());
  h.area_id = AreaId(base::Ipv4Addr(area));

  // The sender computed the checksum with this field as zero, so the received value is kept aside
  // and the two bytes are overwritten before the sum is taken. The field stays zero in the buffer
  // afterwards.
  QTRY_ASSIGN(std::uint16_t rx_checksum, buf.read_u16_be());
  QTRY(buf.seek(-2));
  QTRY(buf.write_u16_be(0));

  QTRY_ASSIGN(std::uint16_t au_type, buf.read_u16_be());
  QTRY_ASSIGN(h.au_type, hdr_au_type_from_u16(au_type));
  QTRY_ASSIGN(h.au_data, buf.read_u64_be());

  // The checksum starts at the first header byte, so the cursor goes back there from the end of
  // the header.
  buf.set_position(start);
  QTRY_ASSIGN(std::uint16_t computed, utils::checksum(buf, h.packet_len));
  if (computed != rx_checksum) {
    return Error::invalid_data(fmt::format("Checksum error, expected {}, rx {}", computed, rx_checksum));
  }

  // Bytes received after the packet's own length are cut off here, so that body readers bounded by
  // the buffer's end cannot take them for content. With 60 bytes received and a packet length of
  // 48, the last 12 become unreachable.
  buf.set_pos_end(start + h.packet_len);
  if (!peek) buf.set_position(start + OSPF_HDR_LEN);
  return h;
}

// Prepends the header and fills in its checksum. The body must already follow the cursor, and
// packet_len must already count header plus body: it is written as it stands and also sets how far
// the checksum reaches.
Result<std::uint16_t> Hdr::write_be(bufrw::BufRw& buf) const {
  std::array<std::uint8_t, OSPF_HDR_LEN> b{};
  b[0] = ospf::version_to_u8(Version::V2);
  b[1] = ospf::packet_type_to_u8(packet_type);
  store_u16(&b[2], packet_len);
  store_u32(&b[4], router_id.addr().to_u32());
  store_u32(&b[8], area_id.addr().to_u32());
  // b[12..14]: checksum, zero while it is computed
  store_u16(&b[14], hdr_au_type_to_u16(au_type));
  store_u64(&b[16], au_data);
  QTRY(prepend(buf, b));

  // After the prepend the cursor is on the first header byte. The checksum is patched in at offset
  // 12, then the cursor returns to the start so that a further prepend lands in front of the
  // packet.
  const std::uint64_t start = buf.position();
  QTRY_ASSIGN(std::uint16_t checksum, utils::checksum(buf, packet_len));
  buf.set_position(start + 12);
  QTRY(buf.write_u16_be(checksum));
  buf.set_position(start);
  return OSPF_HDR_LEN;
}

void Hdr::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "Hdr")
      .field("packet_type", packet_type)
      .field("packet_len", packet_len)
      .field("router_id", router_id)
      .field("area_id", area_id)
      .field("au_type", au_type)
      .field("au_data", au_data)
      .finish();
}

// ---------------------------------------------------------------- Hello

Result<HelloRx> HelloRx::read_peek_be(bufrw::BufRw& buf, std::uint16_t packet_len, bool peek) {
  // The cursor must be just past the OSPF header, while packet_len is the length from that header
  // and so includes it. The neighbour list is not copied: the result holds a view into the buffer
  // and is valid only as long as those bytes are.
  const std::uint64_t start = buf.position();
  HelloRx rx;
  Hello& h = rx.hello;
  QTRY_ASSIGN(h.net_mask, ipv4::read_ipv4addr(buf));
  QTRY_ASSIGN(h.hello_interval, buf.read_u16_be());
  QTRY_ASSIGN(std::uint8_t opts, buf.read_u8());
  h.options = Opts::from_bits_truncate(opts);
  QTRY_ASSIGN(h.priority, buf.read_u8());
  QTRY_ASSIGN(h.dead_interval, buf.read_u32_be());
  QTRY_ASSIGN(h.dr_ip, ipv4::read_ipv4addr(buf));
  QTRY_ASSIGN(h.bdr_ip, ipv4::read_ipv4addr(buf));

  // Must precede the subtraction below, which would otherwise give a meaningless neighbour length
  // for a short packet.
  if (packet_len < HELLO_PACKET_MIN_LEN) {
    return Error::invalid_data(
        fmt::format("Hello packet length {} < minimum length {}", packet_len, HELLO_PACKET_MIN_LEN));
  }
  // What exceeds the minimum is the neighbour list, four bytes per router id: 8 extra bytes mean
  // two neighbours, 0 an empty list, and 6 is refused.
  const std::uint16_t neigh_bytes = packet_len - HELLO_PACKET_MIN_LEN;
  if (neigh_bytes % 4 != 0) {
    return Error::invalid_data(fmt::format("Neighs bytes {} is not a multiple of 4", neigh_bytes));
  }
  // The count comes from the wire: the list must have been received.
  if (neigh_bytes > buf.remaining()) return Error::eof();
  rx.neigh_bytes = buf.raw().subspan(buf.position(), neigh_bytes);
  buf.set_position(peek ? start : buf.position() + neigh_bytes);
  return rx;
}

// Decodes entry i from the received bytes on each call. The index is not checked, so i must be
// below neigh_count(). The casts come before the shifts because a byte promoted to int could
// overflow when shifted by 24.
RouterId HelloRx::neigh(std::size_t i) const {
  const std::uint8_t* p = &neigh_bytes[4 * i];
  return RouterId(base::Ipv4Addr(static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
                                 static_cast<std::uint32_t>(p[2]) << 8 | p[3]));
}

// Scans the received bytes directly, so looking for one router id needs no allocated list. An
// empty list gives false.
bool HelloRx::lists(RouterId id) const {
  for (std::size_t i = 0; i < neigh_count(); ++i) {
    if (neigh(i) == id) return true;
  }
  return false;
}

// Same checks as HelloRx, but the ids are copied into the Hello's own vector, so the result does
// not depend on the buffer.
Result<Hello> Hello::read_peek_be(bufrw::BufRw& buf, std::uint16_t packet_len, bool peek) {
  QTRY_ASSIGN(HelloRx rx, HelloRx::read_peek_be(buf, packet_len, peek));
  // Moves out only the fixed part; the view of the neighbour bytes in rx stays usable for the loop
  // below.
  Hello h = std::move(rx.hello);
  h.neighs.reserve(rx.neigh_count());
  for (std::size_t i = 0; i < rx.neigh_count(); ++i) h.neighs.push_back(rx.neigh(i));
  return h;
}

namespace {
// A Hello's own list as a source.
class OwnNeighs final : public HelloNeighSource {
 public:
  // Keeps a reference, not a copy: the vector must outlive this object. In Hello::write_be the
  // temporary lasts until the call returns, which is long enough.
  explicit OwnNeighs(const std::vector<RouterId>& v) : v_(v) {}
  std::size_t size() const override { return v_.size(); }
  RouterId at(std::size_t i) const override { return v_[i]; }

 private:
  const std::vector<RouterId>& v_;
};
}  // namespace

Result<std::uint16_t> Hello::write_be(bufrw::BufRw& buf) const { return write_be_from(buf, OwnNeighs(neighs)); }

// Hellos go out on every interface each Hello interval, so the body is
// written straight into the buffer with no staging copy: the room is
// checked first (all or nothing, like every other prepend), then the
// neighbours are prepended last to first and the fixed part in front.
Result<std::uint16_t> Hello::write_be_from(bufrw::BufRw& buf, const HelloNeighSource& neighs_from) const {
  // The source is asked for its size once, and that number drives both the room check and the
  // loop, so it must not change during the call. Three neighbours need 20 + 4 * 3 = 32 bytes in
  // front of the cursor.
  const std::size_t count = neighs_from.size();
  const std::size_t size = HELLO_FIXED_LEN + 4 * count;
  if (buf.position() < size) return Error::bad_seek();
  if (buf.position() > buf.len()) return Error::eof();
  // Testing before decrementing lets the unsigned index stop after 0: a count of 3 visits 2, 1, 0,
  // and a count of 0 visits nothing. Prepending in that order leaves the ids in source order on
  // the wire.
  for (std::size_t i = count; i-- > 0;) QTRY(buf.prepend_u32_be(neighs_from.at(i).addr().to_u32()));
  std::array<std::uint8_t, HELLO_FIXED_LEN> b{};
  store_u32(&b[0], net_mask.to_u32());
  store_u16(&b[4], hello_interval);
  b[6] = options.bits();
  b[7] = priority;
  store_u32(&b[8], dead_interval);
  store_u32(&b[12], dr_ip.to_u32());
  store_u32(&b[16], bdr_ip.to_u32());
  QTRY(prepend(buf, b));
  return static_cast<std::uint16_t>(size);
}

void Hello::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "Hello")
      .field("net_mask", net_mask)
      .field("hello_interval", hello_interval)
      .field("options", options)
      .field("priority", priority)
      .field("dead_interval", dead_interval)
      .field("dr_ip", dr_ip)
      .field("bdr_ip", bdr_ip)
      .field("neighs", neighs)
      .finish();
}

// ---------------------------------------------------------------- DD

namespace {
Error dd_flags_invalid(std::uint8_t flags) {
  return Error::invalid_data(fmt::format("DD Flags Invalid (5 msb non zero) {}", flags));
}
}  // namespace

// Reads only the fixed header; LSA headers that follow it are left in the buffer for the caller.
Result<DdHdr> DdHdr::read_peek_be(bufrw::BufRw& buf, bool peek) {
  DdHdr d;
  QTRY_ASSIGN(std::uint16_t mtu, buf.read_u16_be());
  d.intf_mtu = OspfMtu(mtu);
  QTRY_ASSIGN(std::uint8_t opts, buf.read_u8());
  d.options = Opts::from_bits_truncate(opts);
  QTRY_ASSIGN(std::uint8_t flags, buf.read_u8());
  // A plain comparison can replace a mask test because the named flags are the lowest bits: any
  // higher bit makes the value larger than all of them together.
  if (flags > DdFlags::NAMED_BITS) return dd_flags_invalid(flags);
  d.flags = DdFlags::from_bits_truncate(flags);
  QTRY_ASSIGN(std::uint32_t seq, buf.read_u32_be());
  d.dd_seq = DdSeqNum(seq);
  // Peeking steps back over exactly the bytes read above.
  if (peek) QTRY(buf.seek(-DD_HDR_LEN));
  return d;
}

Result<std::uint16_t> DdHdr::write_be(bufrw::BufRw& buf) const {
  // Applies the reader's rule before anything is written, so flags that a receiver using this code
  // would refuse leave the buffer untouched.
  if (flags.bits() > DdFlags::NAMED_BITS) return dd_flags_invalid(flags.bits());
  std::array<std::uint8_t, DD_HDR_LEN> b{};
  store_u16(&b[0], intf_mtu.value());
  b[2] = options.bits();
  b[3] = flags.bits();
  store_u32(&b[4], dd_seq.value());
  return prepend(buf, b);
}

void DdHdr::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "DdHdr")
      .field("intf_mtu", intf_mtu)
      .field("options", options)
      .field("flags", flags)
      .field("dd_seq", dd_seq)
      .finish();
}

// ---------------------------------------------------------------- LS Request

Result<LsReq> LsReq::read_peek_be(bufrw::BufRw& buf, bool peek) {
  // Reads a single request entry; a body with several entries takes one call for each. An unknown
  // LSA type fails the read with the cursor already past the type field.
  LsReq r;
  QTRY_ASSIGN(std::uint32_t ls_type, buf.read_u32_be());
  QTRY_ASSIGN(r.ls_type, lsa_type_from_u32(ls_type));
  QTRY_ASSIGN(std::uint32_t id, buf.read_u32_be());
  r.ls_id = LinkStateId(base::Ipv4Addr(id));
  QTRY_ASSIGN(r.ls_ad_rid, read_router_id(buf));
  if (peek) QTRY(buf.seek(-LS_REQ_LEN));
  return r;
}

Result<std::uint16_t> LsReq::write_be(bufrw::BufRw& buf) const {
  std::array<std::uint8_t, LS_REQ_LEN> b{};
  store_u32(&b[0], lsa_type_to_u32(ls_type));
  store_u32(&b[4], ls_id.addr().to_u32());
  store_u32(&b[8], ls_ad_rid.addr().to_u32());
  return prepend(buf, b);
}

void LsReq::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "LsReq")
      .field("ls_type", ls_type)
      .field("ls_id", ls_id)
      .field("ls_ad_rid", ls_ad_rid)
      .finish();
}

// ---------------------------------------------------------------- LSA header

LsaHdr LsaHdr::make(Opts lsa_opts, LsaType lsa_type, LinkStateId lsa_id, RouterId lsa_router_id, LsaSeqNum lsa_seq,
                    std::optional<std::uint16_t> lsa_checksum, std::uint16_t payload_len) {
  // A freshly made header has age 0 and a length that includes the header itself: a 24-byte
  // payload gives 44. The payload must not exceed 65515 bytes, or the sum no longer fits the
  // 16-bit field. Passing no checksum makes the writer compute one.
  return make_plain(0, lsa_opts, lsa_type, lsa_id, lsa_router_id, lsa_seq, lsa_checksum,
                    static_cast<std::uint16_t>(payload_len + LSA_HDR_LEN));
}

// Takes the values as given, with no limit on the age and no check of the length, which here must
// already include the header.
LsaHdr LsaHdr::make_plain(std::uint16_t lsa_age, Opts lsa_opts, LsaType lsa_type, LinkStateId lsa_id,
                          RouterId lsa_router_id, LsaSeqNum lsa_seq, std::optional<std::uint16_t> lsa_checksum,
                          std::uint16_t lsa_len) {
  LsaHdr h;
  h.lsa_age = lsa_age;
  h.lsa_opts = lsa_opts;
  h.lsa_type = lsa_type;
  h.lsa_id = lsa_id;
  h.lsa_router_id = lsa_router_id;
  h.lsa_seq = lsa_seq;
  h.lsa_checksum = lsa_checksum;
  h.lsa_len = lsa_len;
  return h;
}

// Parses the fields first and validates afterwards, so that error texts can name the LSA. With
// ignore_checksum set, the length is only required to cover the header and is not compared with
// the received bytes, so a header can be read without its body.
Result<LsaHdr> LsaHdr::read_peek_be(bufrw::BufRw& buf, bool peek, bool ignore_checksum) {
  const std::uint64_t start = buf.position();
  LsaHdr h;
  QTRY_ASSIGN(std::uint16_t age, buf.read_u16_be());
  // An age beyond MaxAge means nothing more than MaxAge; the age is outside
  // the checksum, so this changes nothing that a checksum covers.
  h.lsa_age = age > MAX_AGE ? MAX_AGE : age;
  QTRY_ASSIGN(std::uint8_t opts, buf.read_u8());
  // The options byte lies inside the checksummed range, so unnamed bits are kept: dropping them
  // would make a rewritten header disagree with its stored checksum. The Hello and DD readers
  // truncate instead.
  h.lsa_opts = Opts::from_bits_retain(opts);
  QTRY_ASSIGN(std::uint8_t lsa_type, buf.read_u8());
  QTRY_ASSIGN(h.lsa_type, lsa_type_from_u8(lsa_type));
  QTRY_ASSIGN(std::uint32_t id, buf.read_u32_be());
  h.lsa_id = LinkStateId(base::Ipv4Addr(id));
  QTRY_ASSIGN(h.lsa_router_id, read_router_id(buf));
  QTRY_ASSIGN(std::int32_t seq, buf.read_i32_be());
  h.lsa_seq = LsaSeqNum(seq);
  QTRY_ASSIGN(std::uint16_t checksum, buf.read_u16_be());
  h.lsa_checksum = checksum;
  QTRY_ASSIGN(h.lsa_len, buf.read_u16_be());
  buf.set_position(start);

  // Built on demand, so a valid LSA costs no formatting.
  auto head = [&] {
    return fmt::format("LSA Hdr {} {} {} Seq {} Len {}", name(h.lsa_type), base::dbg(h.lsa_router_id),
                       base::dbg(h.lsa_id), h.lsa_seq.hex(), h.lsa_len);
  };

  if (ignore_checksum) {
    if (h.lsa_len < LSA_HDR_LEN) {
      return Error::invalid_data(fmt::format("{} < header length {}", head(), LSA_HDR_LEN));
    }
  } else {
    // Skips the age, which changes while an LSA is flooded and is therefore left out of the
    // checksum.
    QTRY(buf.seek(LSA_CHECKSUM_RANGE_OFFSET));
    // A length shorter than the header, or one that runs past the bytes
    // received, cannot be a valid LSA: it fails like a wrong checksum.
    const std::uint64_t avail = buf.pos_end() > start ? buf.pos_end() - start : 0;
    const bool sane = h.lsa_len >= LSA_HDR_LEN && h.lsa_len <= avail;
    // The length test short-circuits the verification: with a length of 10, say, or one beyond the
    // buffer's end, the checksum code is never run over bytes that do not belong to the LSA.
    if (!sane || !fletcher16::checksum_verify(buf, h.lsa_len - LSA_CHECKSUM_RANGE_OFFSET)) {
      // Not logged here: the receiver logs the returned text under its
      // rate limit, since a neighbour can send such LSAs at will.
      std::string text = fmt::format("{} Fletcher16 incorrect checksum {}", head(), checksum);
      // The level is tested first because formatting the dump is costly and a neighbour can
      // trigger this path repeatedly.
      if (base::log::enabled(base::log::Level::Trace, LOG_TARGET)) {
        const auto ident =
            fmt::format("{} {} {}", name(h.lsa_type), base::dbg(h.lsa_router_id), base::dbg(h.lsa_id));
        QTRACE("### LSA Dump START {} (excluding Age field) ###", ident);
        QTRACE("{}", base::dbg(buf));
        QTRACE("### LSA Dump END {}", ident);
      }
      return Error::invalid_data(std::move(text));
    }
    // Undoes the skip over the age, so that peeking ends at the header's first byte and the
    // advance below counts from there.
    buf.set_position(start);
  }
  if (!peek) buf.set_position(start + LSA_HDR_LEN);
  return h;
}

// Prepends the header in front of a body already in the buffer. A refresh writes a new instance:
// age 0, next sequence number, new checksum. Otherwise the stored values go out, with the age
// taken from the caller if given. The method is const, so a refreshed sequence number and checksum
// exist only in the written bytes and this object keeps the old ones.
Result<std::uint16_t> LsaHdr::write_be_private(bufrw::BufRw& buf, std::optional<std::uint16_t> lsa_age_opt,
                                               bool refresh) const {
  // Checked up front so that a write without room fails before any warning is logged.
  if (buf.position() < LSA_HDR_LEN) return Error::bad_seek();

  std::uint16_t age = 0;
  if (!refresh) {
    age = lsa_age_opt ? *lsa_age_opt : lsa_age_get();
    // Only a warning: the age is still written as it is.
    if (age > MAX_AGE) {
      QWARN("{} Lsa Age {} > {} (caller provided {})", to_string(), age, MAX_AGE, base::dbg(lsa_age_opt));
    }
  }

  LsaSeqNum seq = lsa_seq;
  if (refresh) {
    // The maximum is handled apart because adding one to the largest signed 32-bit value would
    // overflow. The numbering restarts at the initial value.
    if (lsa_seq.value() == LSA_SEQ_MAX) {
      seq = LsaSeqNum(LSA_SEQ_INITIAL);
      QWARN("LSA {} sequence number wrapped {} -> {}", to_string(), base::dbg(lsa_seq), base::dbg(seq));
    } else {
      seq = LsaSeqNum(lsa_seq.value() + 1);
    }
  }

  // A refresh changes the sequence number, which the checksum covers, so a stored checksum no
  // longer fits. Without a refresh a stored one stays valid whatever age is written, because the
  // age is not covered.
  const bool compute = refresh || !lsa_checksum.has_value();
  const std::uint16_t checksum = compute ? 0 : *lsa_checksum;

  std::array<std::uint8_t, LSA_HDR_LEN> b{};
  store_u16(&b[0], age);
  b[2] = lsa_opts.bits();
  b[3] = lsa_type_to_u8(lsa_type);
  store_u32(&b[4], lsa_id.addr().to_u32());
  store_u32(&b[8], lsa_router_id.addr().to_u32());
  store_u32(&b[12], seq.bits());
  store_u16(&b[16], checksum);
  store_u16(&b[18], lsa_len);
  QTRY(prepend(buf, b));

  if (compute) {
    // Works on the bytes just prepended together with the body behind them, so lsa_len must match
    // what is in the buffer. The two offsets add up to 16, the checksum's place in the header: 2
    // for the skipped age plus 14 within the covered range.
    const std::uint64_t start = buf.position();
    QTRY_ASSIGN(std::uint16_t value, checksum_calc(buf));
    buf.set_position(start + LSA_CHECKSUM_RANGE_OFFSET + LSA_CHECKSUM_POS);
    QTRY(buf.write_u16_be(value));
    buf.set_position(start);
  }
  return LSA_HDR_LEN;
}

// Expects the cursor on the first byte of the written LSA header. lsa_len must be at least the
// skipped offset, or the narrowed difference wraps to a large length.
Result<std::uint16_t> LsaHdr::checksum_calc(bufrw::BufRw& buf) const {
  const std::uint64_t start = buf.position();
  QTRY(buf.seek(LSA_CHECKSUM_RANGE_OFFSET));
  auto r = fletcher16::checksum_gen(buf, static_cast<std::uint16_t>(lsa_len - LSA_CHECKSUM_RANGE_OFFSET),
                                    LSA_CHECKSUM_POS);
  // The cursor is put back before the result is returned, so a failed generation does not leave it
  // displaced.
  buf.set_position(start);
  return r;
}

// Tells which instance of the same LSA is more recent, in the order the OSPF standard sets:
// sequence number, then checksum, then age. Comparing two different LSAs is a programming error
// and goes to base::fatal.
LsaAgeCmp LsaHdr::lsa_age_cmp(const LsaHdr& other) const {
  if (key() != other.key()) {
    base::fatal(fmt::format("lsa_age_cmp of two different LSAs: {} and {}", base::dbg(key()), base::dbg(other.key())));
  }
  if (lsa_seq != other.lsa_seq) return lsa_seq > other.lsa_seq ? LsaAgeCmp::Younger : LsaAgeCmp::Older;
  // An absent checksum sorts below every present one.
  if (lsa_checksum != other.lsa_checksum) {
    return lsa_checksum > other.lsa_checksum ? LsaAgeCmp::Younger : LsaAgeCmp::Older;
  }
  // Each age is fetched once, so the tests below all judge the same two values.
  const std::uint16_t a = lsa_age_get();
  const std::uint16_t b = other.lsa_age_get();
  if (a == b) return LsaAgeCmp::Same;
  // An instance at MaxAge counts as the more recent one, so that a flush prevails over a live copy
  // with the same sequence number and checksum.
  if (a == MAX_AGE) return LsaAgeCmp::Younger;
  if (b == MAX_AGE) return LsaAgeCmp::Older;
  const int diff = std::abs(int(a) - int(b));
  // A small difference is put down to differing paths and clocks and gives Same. With the
  // standard's limit of 900 seconds, ages 100 and 1100 give Younger, while 100 and 500 give Same.
  if (diff > MAX_AGE_DIFF) return a < b ? LsaAgeCmp::Younger : LsaAgeCmp::Older;
  return LsaAgeCmp::Same;
}

// A field-by-field order for sorting, not a judgement of recency: it accepts headers of different
// LSAs, allows no tolerance on the age and has no special case for MaxAge. The first differing
// field decides.
std::weak_ordering LsaHdr::cmp(const LsaHdr& o) const {
  if (auto c = key() <=> o.key(); c != 0) return c;
  if (auto c = lsa_seq <=> o.lsa_seq; c != 0) return c;
  if (auto c = lsa_checksum <=> o.lsa_checksum; c != 0) return c;
  if (auto c = lsa_age <=> o.lsa_age; c != 0) return c;
  if (auto c = lsa_opts <=> o.lsa_opts; c != 0) return c;
  return lsa_len <=> o.lsa_len;
}

std::string LsaHdr::to_string() const {
  return fmt::format("LSA HDR v2 Type:{} Id:{} Src:{} Seq:{} Age:{}", name(lsa_type), base::dbg(lsa_id),
                     base::dbg(lsa_router_id), lsa_seq.hex(), lsa_age_get());
}

void LsaHdr::debug_fmt(std::string& out) const {
  // Prints the age from lsa_age_get(), as to_string and the writer do, not the raw field that cmp
  // compares.
  base::DebugStruct(out, "LsaHdr")
      .field("lsa_age", lsa_age_get())
      .field("lsa_opts", lsa_opts)
      .field("lsa_type", lsa_type)
      .field("lsa_id", lsa_id)
      .field("lsa_router_id", lsa_router_id)
      .field("lsa_seq", lsa_seq)
      .field("lsa_checksum", lsa_checksum)
      .field("lsa_len", lsa_len)
      .finish();
}

}  // namespace packet::ospfv2

// Starts from the key's hash and folds in the remaining header fields one after another.
std::size_t std::hash<packet::ospfv2::LsaHdr>::operator()(const packet::ospfv2::LsaHdr& h) const noexcept {
  std::size_t v = std::hash<packet::ospfv2::LsaHdrKey>{}(h.key());
  auto mix = [&v](std::uint64_t x) {
    // The shifted copies of v make each step depend on the earlier ones, so swapping two fields'
    // values generally changes the result.
    v ^= static_cast<std::size_t>((x + 0x9E3779B97F4A7C15ull) * 0xBF58476D1CE4E5B9ull) + (v << 6) + (v >> 2);
  };
  mix(h.lsa_seq.bits());
  // The extra bit above the 16 checksum bits separates a present checksum of 0, mixed in as
  // 0x10000, from an absent one, mixed in as 0.
  mix(h.lsa_checksum ? 0x10000u | *h.lsa_checksum : 0u);
  mix(h.lsa_age_get());
  mix(std::hash<packet::ospfv2::Opts>{}(h.lsa_opts));
  mix(h.lsa_len);
  return v;
}
