#include "src/ospf/lsa.h"

#include <algorithm>
#include <cstddef>
#include <new>

#include "base/src/log.h"
#include "base/src/node_pool.h"

namespace quarnrtd::ospf {

static constexpr std::string_view LOG_TARGET = "quarnrtd::ospf::lsa";

using base::Error;
using base::Result;
using base::Status;
using packet::ospf::AsExternalLsa;
using packet::ospf::AsExtMetricOpts;
using packet::ospf::Cost;
using packet::ospf::Metric;
using packet::ospf::Network;
using packet::ospf::RouterHdr;
using packet::ospf::RouterId;
using packet::ospf::RouterLink;
using packet::ospf::SummaryLsa;
using packet::ospf::router_lsa::LinkType;
using packet::ospf::router_lsa::RouterHdrOpts;
using packet::ospfv2::LSA_HDR_LEN;
using packet::ospfv2::LsaHdr;
using packet::ospfv2::LsaType;
using packet::ospfv2::MAX_AGE;

namespace {

// Metrics are 24 bits on the wire; this is also LSInfinity.
constexpr std::uint32_t METRIC_MAX = 0xFFFFFF;
// The flag bits of a router-LSA that the model keeps (B, E, V).
constexpr std::uint8_t ROUTER_FLAGS_KEPT = 0x07;
constexpr std::size_t ROUTER_HEAD_LEN = packet::ospfv2::ROUTER_LSA_HEAD_LEN;
constexpr std::size_t ROUTER_LINK_LEN = packet::ospfv2::ROUTER_LSA_LINK_LEN;
constexpr std::size_t ROUTER_TOS_LEN = packet::ospfv2::ROUTER_LSA_TOS_LEN;
constexpr std::size_t NETWORK_MIN_LEN = packet::ospfv2::NETWORK_LSA_MASK_LEN;
constexpr std::size_t SUMMARY_LEN = packet::ospfv2::SUMMARY_LSA_LEN;
constexpr std::size_t EXTERNAL_LEN = packet::ospfv2::EXTERNAL_LSA_LEN;

base::Ipv4Addr addr(std::uint32_t v) { return base::Ipv4Addr(v); }

Error too_short(LsaType t, std::size_t len, std::size_t min) {
  return Error::invalid_data(
      fmt::format("{} LSA body of {} bytes is shorter than {}", packet::ospfv2::name(t), len, min));
}

// The body readers: the cursor is on the body's first byte and the end mark
// on the LSA's end.

Result<LsaBody> read_router(bufrw::BufRw& buf) {
  const std::size_t len = buf.remaining();
  if (len < ROUTER_HEAD_LEN) return too_short(LsaType::Router, len, ROUTER_HEAD_LEN);
  QTRY_ASSIGN(std::uint8_t flags, buf.read_u8());
  QTRY_ASSIGN(std::uint8_t zero, buf.read_u8());
  if (zero != 0) return Error::invalid_data(fmt::format("Byte after options {}, is non zero", zero));
  QTRY_ASSIGN(std::uint16_t link_count, buf.read_u16_be());

  LsaBodyRouter body;
  body.router_lsa_h = RouterHdr{RouterHdrOpts(static_cast<std::uint8_t>(flags & ROUTER_FLAGS_KEPT)), link_count};
  // Never reserve from the count: it comes from the wire.
  for (std::uint16_t i = 0; i < link_count; ++i) {
    if (buf.remaining() < ROUTER_LINK_LEN) {
      return Error::invalid_data(
          fmt::format("Router LSA link {} of {} runs past the LSA end ({} bytes left)", i + 1, link_count,
                      buf.remaining()));
    }
    RouterLink link;
    QTRY_ASSIGN(std::uint32_t link_id, buf.read_u32_be());
    QTRY_ASSIGN(std::uint32_t link_data, buf.read_u32_be());
    QTRY_ASSIGN(std::uint8_t link_type, buf.read_u8());
    QTRY_ASSIGN(link.link_type, packet::ospf::router_lsa::link_type_from_u8(link_type));
    QTRY_ASSIGN(link.tos_count, buf.read_u8());
    QTRY_ASSIGN(std::uint16_t metric, buf.read_u16_be());
    link.link_id = addr(link_id);
    link.link_data = addr(link_data);
    link.metric_cost = Cost(metric);
    const std::size_t tos_len = ROUTER_TOS_LEN * link.tos_count;
    if (buf.remaining() < tos_len) {
      return Error::invalid_data(fmt::format("Router LSA link {} of {}: {} TOS entries run past the LSA end",
                                             i + 1, link_count, link.tos_count));
    }
    // TOS metrics are not used: skipped, but kept in the received bytes.
    QTRY(buf.bytes_skip(tos_len));
    body.router_lsa_links.push_back(link);
  }
  if (buf.remaining() != 0) {
    return Error::invalid_data(
        fmt::format("Router LSA {} links leave {} bytes of the LSA unread", link_count, buf.remaining()));
  }
  return LsaBody::router(std::move(body));
}

Result<LsaBody> read_network(bufrw::BufRw& buf) {
  const std::size_t len = buf.remaining();
  if (len < NETWORK_MIN_LEN) return too_short(LsaType::Network, len, NETWORK_MIN_LEN);
  const std::size_t routers_len = len - NETWORK_MIN_LEN;
  if (routers_len % 4 != 0) {
    return Error::invalid_data(fmt::format("Routers bytes {} is not a multiple of 4", routers_len % 4));
  }
  LsaBodyNetwork body;
  QTRY_ASSIGN(std::uint32_t mask, buf.read_u32_be());
  body.network_lsa.net_mask = addr(mask);
  body.network_lsa.routers.reserve(routers_len / 4);  // bounded by the LSA length
  while (buf.remaining() >= 4) {
    QTRY_ASSIGN(std::uint32_t r, buf.read_u32_be());
    body.network_lsa.routers.push_back(RouterId(addr(r)));
  }
  return LsaBody::network(std::move(body));
}

Result<LsaBody> read_summary(bufrw::BufRw& buf, LsaType t) {
  const std::size_t len = buf.remaining();
  if (len < SUMMARY_LEN) return too_short(t, len, SUMMARY_LEN);
  QTRY_ASSIGN(std::uint32_t mask, buf.read_u32_be());
  QTRY_ASSIGN(std::uint32_t word, buf.read_u32_be());
  if (word > METRIC_MAX) return Error::invalid_data(fmt::format("Metric MSB is non zero {}", word));
  // TOS entries past the TOS 0 metric are not used.
  QTRY(buf.bytes_skip(buf.remaining()));
  return LsaBody::network_summary(LsaBodySummary{SummaryLsa{addr(mask), Metric(word)}});
}

Result<LsaBody> read_external(bufrw::BufRw& buf) {
  const std::size_t len = buf.remaining();
  if (len < EXTERNAL_LEN) return too_short(LsaType::AsExternal, len, EXTERNAL_LEN);
  AsExternalLsa e;
  QTRY_ASSIGN(std::uint32_t mask, buf.read_u32_be());
  QTRY_ASSIGN(std::uint32_t word, buf.read_u32_be());
  QTRY_ASSIGN(std::uint32_t fwd, buf.read_u32_be());
  QTRY_ASSIGN(e.route_tag, buf.read_u32_be());
  e.net_mask = addr(mask);
  e.metric_opts = AsExtMetricOpts(static_cast<std::uint8_t>((word >> 24) & AsExtMetricOpts::E_TYPE_2.bits()));
  e.metric = Metric(word & METRIC_MAX);
  e.fwd_addr = addr(fwd);
  QTRY(buf.bytes_skip(buf.remaining()));
  return LsaBody::as_external(LsaBodyAsExternal{e});
}

Result<LsaBody> read_body(bufrw::BufRw& buf, LsaType t) {
  switch (t) {
    case LsaType::Router:
      return read_router(buf);
    case LsaType::Network:
      return read_network(buf);
    case LsaType::NetworkSummary:
    case LsaType::AsbrSummary:
      return read_summary(buf, t);
    case LsaType::AsExternal:
      return read_external(buf);
  }
  return Error::invalid_data("Unknown LSA body");
}

// The body's wire length, or the error of a metric that does not fit its
// 24 bits; nothing is written.
Result<std::size_t> body_wire_len(const LsaBody& body) {
  if (const auto* r = body.as_router()) return ROUTER_HEAD_LEN + ROUTER_LINK_LEN * r->router_lsa_links.size();
  if (const auto* n = body.as_network()) return NETWORK_MIN_LEN + 4 * n->network_lsa.routers.size();
  if (const auto* s = body.as_summary()) {
    const Metric m = s->summary_lsa.metric;
    if (m.value() > METRIC_MAX) return Error::invalid_data(fmt::format("Metric MSB is non zero {}", base::dbg(m)));
    return SUMMARY_LEN;
  }
  if (const auto* e = body.as_external()) {
    const Metric m = e->external_lsa.metric;
    if (m.value() > METRIC_MAX) {
      return Error::invalid_data(
          fmt::format("Metric is too large {} > {}", base::dbg(m), base::dbg(Metric(METRIC_MAX))));
    }
    return EXTERNAL_LEN;
  }
  return std::size_t{0};
}

// Prepends the body, last field first, straight into the buffer; the caller
// has checked its length and the room for it.
Status prepend_body(const LsaBody& body, bufrw::BufRw& buf) {
  if (const auto* r = body.as_router()) {
    for (auto it = r->router_lsa_links.rbegin(); it != r->router_lsa_links.rend(); ++it) {
      QTRY(buf.prepend_u16_be(it->metric_cost.value()));
      QTRY(buf.prepend_u8(it->tos_count));
      QTRY(buf.prepend_u8(packet::ospf::router_lsa::link_type_to_u8(it->link_type)));
      QTRY(buf.prepend_u32_be(it->link_data.to_u32()));
      QTRY(buf.prepend_u32_be(it->link_id.to_u32()));
    }
    QTRY(buf.prepend_u16_be(r->router_lsa_h.link_count));
    QTRY(buf.prepend_u8(0));
    QTRY(buf.prepend_u8(r->router_lsa_h.options.bits()));
  } else if (const auto* n = body.as_network()) {
    const auto& routers = n->network_lsa.routers;
    for (auto it = routers.rbegin(); it != routers.rend(); ++it) QTRY(buf.prepend_u32_be(it->addr().to_u32()));
    QTRY(buf.prepend_u32_be(n->network_lsa.net_mask.to_u32()));
  } else if (const auto* s = body.as_summary()) {
    QTRY(buf.prepend_u32_be(s->summary_lsa.metric.value()));
    QTRY(buf.prepend_u32_be(s->summary_lsa.net_mask.to_u32()));
  } else if (const auto* e = body.as_external()) {
    const AsExternalLsa& x = e->external_lsa;
    QTRY(buf.prepend_u32_be(x.route_tag));
    QTRY(buf.prepend_u32_be(x.fwd_addr.to_u32()));
    QTRY(buf.prepend_u32_be((std::uint32_t(x.metric_opts.bits()) << 24) | x.metric.value()));
    QTRY(buf.prepend_u32_be(x.net_mask.to_u32()));
  }
  return {};
}

}  // namespace

// ---------------------------------------------------------------- bodies

void LsaBodyRouter::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "LsaBodyRouter")
      .field("router_lsa_h", router_lsa_h)
      .field("router_lsa_links", router_lsa_links)
      .finish();
}
void LsaBodyNetwork::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "LsaBodyNetwork").field("network_lsa", network_lsa).finish();
}
void LsaBodySummary::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "LsaBodySummary").field("summary_lsa", summary_lsa).finish();
}
void LsaBodyAsExternal::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "LsaBodyAsExternal").field("external_lsa", external_lsa).finish();
}

std::string_view name(LsaBody::Kind k) {
  switch (k) {
    case LsaBody::Kind::Router:
      return "Router";
    case LsaBody::Kind::Network:
      return "Network";
    case LsaBody::Kind::NetworkSummary:
      return "NetworkSummary";
    case LsaBody::Kind::AsbrSummary:
      return "AsbrSummary";
    case LsaBody::Kind::AsExternal:
      return "AsExternal";
  }
  return "?";
}

void LsaBody::debug_fmt(std::string& out) const {
  base::DebugTuple t(out, name(kind()));
  std::visit([&](const auto& b) { t.field(b); }, v_);
  t.finish();
}

void DestType::debug_fmt(std::string& out) const {
  if (kind == Kind::Network) {
    out.append("Network");
    return;
  }
  base::DebugTuple(out, "Router").field(router_class).finish();
}

// ---------------------------------------------------------------- Lsa

namespace {

// The room wanted behind the next block TailAlloc gives, and where it
// starts once given: set around one allocate_shared call, so that the
// allocator itself stays empty and the control block holds nothing for it.
struct TailRoom {
  std::size_t len = 0;
  std::uint8_t* at = nullptr;
};
thread_local TailRoom tail_room;

// The allocator of a received LSA's block: allocate_shared asks it for the
// control block that holds the record, and it adds tail_room.len bytes
// behind that.
template <class T>
struct TailAlloc {
  using value_type = T;

  TailAlloc() = default;
  template <class U>
  TailAlloc(const TailAlloc<U>&) {}

  T* allocate(std::size_t n) {
    const std::size_t head = n * sizeof(T);
    auto* p = static_cast<std::uint8_t*>(::operator new(head + tail_room.len));
    tail_room.at = p + head;
    return reinterpret_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t) noexcept { ::operator delete(p); }
  template <class U>
  bool operator==(const TailAlloc<U>&) const {
    return true;
  }
};

// The same for a body of at most `Tail` bytes, the block cut from the node
// pool of its size (base/src/node_pool.h): a database holds hundreds of
// thousands of AS-external LSAs whose bodies are 16 bytes, and malloc
// would add its header and rounding to every one and scatter them among
// the short-lived blocks of the receive path. The block's size is a type,
// so that giving it back needs nothing stored in it.
template <class T, std::size_t Tail>
struct PoolTailAlloc {
  using value_type = T;
  template <class U>
  struct rebind {
    using other = PoolTailAlloc<U, Tail>;
  };

  PoolTailAlloc() = default;
  template <class U>
  PoolTailAlloc(const PoolTailAlloc<U, Tail>&) {}

  static constexpr std::size_t ALIGN = alignof(std::max_align_t) < 8 ? alignof(std::max_align_t) : 8;
  static constexpr std::size_t BLOCK = (sizeof(T) + Tail + ALIGN - 1) / ALIGN * ALIGN;
  // Only the one block of the record comes from the pool.
  static constexpr bool pooled(std::size_t n) { return n == 1 && alignof(T) <= ALIGN; }

  T* allocate(std::size_t n) {
    if (!pooled(n)) return TailAlloc<T>().allocate(n);
    auto* p = static_cast<std::uint8_t*>(base::node_pool<BLOCK, ALIGN>().take());
    tail_room.at = p + sizeof(T);
    return reinterpret_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (!pooled(n)) return TailAlloc<T>().deallocate(p, n);
    base::node_pool<BLOCK, ALIGN>().give(p);
  }
  template <class U>
  bool operator==(const PoolTailAlloc<U, Tail>&) const {
    return true;
  }
};

// The record of a received LSA with `len` bytes of body behind it: from
// the pool of the smallest tail class that holds them (the bodies most
// LSAs of a large database have), else from malloc.
std::shared_ptr<Lsa> make_received(std::size_t len, LsaHdr&& hdr, LsaBody&& body) {
  tail_room = TailRoom{len, nullptr};
  if (len <= 8) return std::allocate_shared<Lsa>(PoolTailAlloc<Lsa, 8>(), std::move(hdr), std::move(body));
  if (len <= 16) return std::allocate_shared<Lsa>(PoolTailAlloc<Lsa, 16>(), std::move(hdr), std::move(body));
  if (len <= 24) return std::allocate_shared<Lsa>(PoolTailAlloc<Lsa, 24>(), std::move(hdr), std::move(body));
  if (len <= 32) return std::allocate_shared<Lsa>(PoolTailAlloc<Lsa, 32>(), std::move(hdr), std::move(body));
  return std::allocate_shared<Lsa>(TailAlloc<Lsa>(), std::move(hdr), std::move(body));
}

}  // namespace

Lsa::Lsa(LsaHdr h, LsaBody b) : hdr(std::move(h)), body(std::move(b)) {}

Lsa::~Lsa() { QTRACE("Dropping {}", to_string()); }

Result<std::shared_ptr<Lsa>> Lsa::new_from_buf(bufrw::BufRw& buf) {
  const std::uint64_t start = buf.position();
  const std::uint64_t old_end = buf.pos_end();
  // The header reader has verified that lsa_len bytes lie before the end
  // mark (the checksum covers them all).
  auto read = LsaHdr::read_be(buf);
  if (!read.ok()) {
    buf.set_position(start);
    return std::move(read).error();
  }
  LsaHdr hdr = std::move(*read);
  const std::uint64_t end = start + hdr.lsa_len;

  buf.set_pos_end(end);
  auto body = read_body(buf, hdr.lsa_type);
  buf.set_pos_end(old_end);
  buf.set_position(end);
  if (!body.ok()) return std::move(body).error();

  const auto raw = buf.raw().subspan(start + LSA_HDR_LEN, hdr.lsa_len - LSA_HDR_LEN);
  auto lsa = make_received(raw.size(), std::move(hdr), std::move(*body));
  std::uint8_t* const tail = std::exchange(tail_room, TailRoom{}).at;
  std::copy(raw.begin(), raw.end(), tail);
  lsa->rx_body_ = tail;
  QDEBUG("Create LSA from buf {}", base::dbg(*lsa));
  return lsa;
}

std::shared_ptr<Lsa> Lsa::make(LsaHdr hdr, LsaBody body) {
  return std::make_shared<Lsa>(std::move(hdr), std::move(body));
}

Status Lsa::lsa_body_to_buf(const LsaBody& body, bufrw::BufRw& buf) {
  QTRY_ASSIGN(std::size_t len, body_wire_len(body));
  // All or nothing: the room is checked before the first field.
  if (buf.position() < len) return Error::bad_seek();
  return prepend_body(body, buf);
}

Status Lsa::lsa_to_buf_inc_age(bufrw::BufRw& buf) const {
  const std::uint16_t age = hdr.lsa_age_get();
  const std::uint16_t wire_age = age >= MAX_AGE ? MAX_AGE : static_cast<std::uint16_t>(age + 1);

  if (is_received()) {
    // The header keeps every field as received, the checksum too, so this
    // writes the bytes received but for the age, which lies outside the
    // checksum.
    if (buf.position() < hdr.lsa_len) return Error::bad_seek();
    const std::uint64_t start = buf.position();
    QTRY(buf.prepend_bytes(rx_body_bytes()));
    auto w = hdr.write_be(buf, wire_age);
    if (!w.ok()) {
      buf.set_position(start);
      return std::move(w).error();
    }
    return {};
  }

  QTRY_ASSIGN(std::size_t len, body_wire_len(body));
  if (len + LSA_HDR_LEN != hdr.lsa_len) {
    // The checksum and every reader would take the wrong length.
    return Error::invalid_input(
        fmt::format("{} length {} does not match its body of {} bytes", to_string(), hdr.lsa_len, len));
  }
  if (buf.position() < hdr.lsa_len) return Error::bad_seek();
  const std::uint64_t start = buf.position();
  QTRY(prepend_body(body, buf));
  auto w = hdr.write_be(buf, wire_age);
  if (!w.ok()) {
    buf.set_position(start);
    return std::move(w).error();
  }
  return {};
}

void Lsa::flush() const { hdr.lsa_age_set(MAX_AGE); }

std::optional<base::Ipv4Net> Lsa::network_private(bool route) const {
  if (body.as_router() != nullptr) return base::Ipv4Net::make(hdr.lsa_router_id.addr(), 32);

  base::Ipv4Addr mask;
  bool mask_id = true;
  if (const auto* n = body.as_network()) {
    mask = n->network_lsa.net_mask;
    mask_id = route;
  } else if (const auto* s = body.as_summary()) {
    mask = s->summary_lsa.net_mask;
  } else if (const auto* e = body.as_external()) {
    mask = e->external_lsa.net_mask;
  } else {
    return std::nullopt;
  }
  const auto len = base::Ipv4Net::mask_to_len(mask);
  if (!len) {
    QERROR("invalid IP prefix length");
    return std::nullopt;
  }
  const std::uint32_t id = hdr.lsa_id.addr().to_u32();
  return base::Ipv4Net::make(addr(mask_id ? id & mask.to_u32() : id), *len);
}

std::optional<Metric> Lsa::metric() const {
  switch (body.kind()) {
    case LsaBody::Kind::NetworkSummary:
      return body.as_summary()->summary_lsa.metric;
    case LsaBody::Kind::AsExternal:
      return body.as_external()->external_lsa.metric;
    default:
      return std::nullopt;
  }
}

std::optional<DestType> Lsa::dest_type() const {
  if (body.as_network() != nullptr) return DestType::network();
  if (const auto* r = body.as_router()) {
    packet::ospf::RouterClass c;
    if (r->router_lsa_h.options.contains(RouterHdrOpts::B)) c.insert(packet::ospf::RouterClass::ABR);
    if (r->router_lsa_h.options.contains(RouterHdrOpts::E)) c.insert(packet::ospf::RouterClass::ASBR);
    return DestType::router(c);
  }
  return std::nullopt;
}

std::optional<std::pair<DestType, base::Ipv4Net>> Lsa::route_info() const {
  auto d = dest_type();
  if (!d) return std::nullopt;
  auto n = network_route();
  if (!n) return std::nullopt;
  return std::make_pair(*d, *n);
}

bool Lsa::used_in_spf() const { return hdr.lsa_type == LsaType::Router || hdr.lsa_type == LsaType::Network; }

bool Lsa::link_back(const Lsa& parent) const {
  const auto* w_router = body.as_router();
  const auto* v_router = parent.body.as_router();
  const bool w_network = body.as_network() != nullptr;
  const bool v_network = parent.body.as_network() != nullptr;
  if (w_router && v_router) {
    const base::Ipv4Addr v_id = parent.hdr.lsa_router_id.addr();
    // Only a point-to-point or virtual link leads back to a router; a stub
    // link whose network happens to equal the router id does not (RFC 2328
    // 16.1(b)).
    return std::any_of(w_router->router_lsa_links.begin(), w_router->router_lsa_links.end(), [&](const RouterLink& l) {
      return (l.link_type == LinkType::P2P || l.link_type == LinkType::Virtual) && l.link_id == v_id;
    });
  }
  if (w_router && v_network) return parent.lsa_router_network_transit(*w_router);
  if (w_network && v_router) return lsa_router_network_transit(*v_router);
  if (w_network && v_network) {
    QERROR("Network node {} parent is also of type network {}", to_string(), parent.to_string());
  }
  return false;
}

bool Lsa::lsa_router_network_transit(const LsaBodyRouter& router) const {
  for (const auto& link : router.router_lsa_links) {
    const auto net = network_route();
    if (!net) {
      QERROR("Failed to find network from lsa {}", to_string());
      continue;
    }
    if (!link_on_net(link, *net)) continue;
    if (link.link_type == LinkType::Transit) return true;
    QDEBUG("Ignoring {} on non transit link {}", base::dbg(*net), base::dbg(link));
  }
  return false;
}

bool link_on_net(const RouterLink& link, const base::Ipv4Net& target) {
  switch (link.link_type) {
    case LinkType::Transit:
      return target.contains(link.link_data);
    case LinkType::Stub: {
      const auto len = base::Ipv4Net::mask_to_len(link.link_data);
      if (!len) {
        QWARN("{} stub network and link_data is not a contiguous mask", base::dbg(link));
        return false;
      }
      return base::Ipv4Net::make(link.link_id, *len) == target;
    }
    case LinkType::P2P:
    case LinkType::Virtual:
      return false;
  }
  return false;
}

std::string Lsa::to_string() const {
  return fmt::format("Lsa {{ type: {}, id: {}, source: {}, seq: {}, age: {} }}", base::dbg(hdr.lsa_type),
                     base::dbg(hdr.lsa_id), base::dbg(hdr.lsa_router_id), hdr.lsa_seq.hex(), hdr.lsa_age_get());
}

void Lsa::debug_fmt(std::string& out) const {
  // rx_len: the length of the LSA as received, 0 for an own LSA.
  const std::size_t rx_len = is_received() ? std::size_t{hdr.lsa_len} : 0;
  base::DebugStruct(out, "Lsa").field("hdr", hdr).field("body", body).field("rx_len", rx_len).finish();
}

// ---------------------------------------------------------------- sets

bool LsaHash::amend_if_newer(std::shared_ptr<Lsa> lsa) {
  auto it = db.find(lsa->hdr.key());
  if (it != db.end() && lsa->hdr.lsa_age_cmp(it->second->hdr) != packet::ospf::LsaAgeCmp::Younger) return false;
  const auto key = lsa->hdr.key();
  db.insert_or_assign(key, std::move(lsa));
  return true;
}

std::shared_ptr<Lsa> LsaHash::get_any() const { return db.empty() ? nullptr : db.begin()->second; }

void LsaHash::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "LsaHash").field_raw("db", base::debug_sorted_map(db)).finish();
}

std::uint64_t& CountByLsaType::operator[](LsaType t) {
  switch (t) {
    case LsaType::Router:
      return router;
    case LsaType::Network:
      return network;
    case LsaType::NetworkSummary:
      return network_summary;
    case LsaType::AsbrSummary:
      return asbr_summary;
    case LsaType::AsExternal:
      return as_external;
  }
  return router;
}

std::uint64_t CountByLsaType::operator[](LsaType t) const { return const_cast<CountByLsaType&>(*this)[t]; }

void CountByLsaType::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "CountByLsaType")
      .field("router", router)
      .field("network", network)
      .field("network_summary", network_summary)
      .field("asbr_summary", asbr_summary)
      .field("as_external", as_external)
      .finish();
}

std::vector<const LsaHdr*> lsas_to_brief(const std::vector<std::shared_ptr<Lsa>>& lsas) {
  std::vector<const LsaHdr*> out;
  out.reserve(lsas.size());
  for (const auto& l : lsas) out.push_back(&l->hdr);
  return out;
}

}  // namespace quarnrtd::ospf
