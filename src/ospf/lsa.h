// The in-memory form of one OSPFv2 LSA: its 20-byte header and its decoded
// body, the codec between that form and the wire, and the questions the
// database, flooding and SPF ask of an LSA (its prefix, its metric, whether
// it links back to its SPF parent).
//
// An LSA is immutable once made and always shared through
// std::shared_ptr<Lsa> (the LSDB, retransmission lists and flood queues hold
// the same record); only its header's age cell changes in place. A received
// LSA keeps the bytes its body arrived in and is flooded on from exactly
// those bytes behind its header, which keeps every field whole (all option
// bits, the checksum as received), so that only the age differs from what
// arrived and bits that the model does not keep never break its checksum;
// an LSA this router originates has no received bytes and is encoded from
// the model. A received LSA is one allocation: the shared record and,
// right behind it, its body's bytes, a node of the node pool when the
// body is short (as every AS-external LSA's is), so a record must be
// released on the thread that read it. Readers work inside the LSA's own
// length: whatever a body holds, the cursor ends on the next LSA, and the
// buffer's end mark is restored.
#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/src/debug.h"
#include "base/src/ip.h"
#include "base/src/node_pool.h"
#include "base/src/result.h"
#include "bufrw/src/bufrw.h"
#include "packet/src/ospf.h"
#include "packet/src/ospfv2.h"

namespace quarnrtd::ospf {

class OspfInst;
class Lsa;

// ---------------------------------------------------------------- bodies

struct LsaBodyRouter {
  packet::ospf::RouterHdr router_lsa_h;
  // Always router_lsa_h.link_count entries, in wire order.
  std::vector<packet::ospf::RouterLink> router_lsa_links;

  void debug_fmt(std::string& out) const;
  bool operator==(const LsaBodyRouter&) const = default;
};

struct LsaBodyNetwork {
  packet::ospf::Network network_lsa;

  void debug_fmt(std::string& out) const;
  bool operator==(const LsaBodyNetwork&) const = default;
};

struct LsaBodySummary {
  packet::ospf::SummaryLsa summary_lsa;

  void debug_fmt(std::string& out) const;
  bool operator==(const LsaBodySummary&) const = default;
};

struct LsaBodyAsExternal {
  packet::ospf::AsExternalLsa external_lsa;

  void debug_fmt(std::string& out) const;
  bool operator==(const LsaBodyAsExternal&) const = default;
};

// One of the five bodies. Both summary LS types (3 and 4) are read and
// built as NetworkSummary, since their bodies are alike and only the
// header's type tells them apart; AsbrSummary exists for completeness but
// nothing produces it.
class LsaBody {
 public:
  enum class Kind : std::uint8_t { Router, Network, NetworkSummary, AsbrSummary, AsExternal };

  static LsaBody router(LsaBodyRouter b) { return LsaBody(std::in_place_index<0>, std::move(b)); }
  static LsaBody network(LsaBodyNetwork b) { return LsaBody(std::in_place_index<1>, std::move(b)); }
  static LsaBody network_summary(LsaBodySummary b) { return LsaBody(std::in_place_index<2>, std::move(b)); }
  static LsaBody asbr_summary(LsaBodySummary b) { return LsaBody(std::in_place_index<3>, std::move(b)); }
  static LsaBody as_external(LsaBodyAsExternal b) { return LsaBody(std::in_place_index<4>, std::move(b)); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  // The body of that kind, or null.
  const LsaBodyRouter* as_router() const { return std::get_if<0>(&v_); }
  const LsaBodyNetwork* as_network() const { return std::get_if<1>(&v_); }
  // Either summary kind.
  const LsaBodySummary* as_summary() const {
    if (auto* s = std::get_if<2>(&v_)) return s;
    return std::get_if<3>(&v_);
  }
  const LsaBodyAsExternal* as_external() const { return std::get_if<4>(&v_); }

  // The variant's name, then the record: Router(LsaBodyRouter { .. }).
  void debug_fmt(std::string& out) const;
  // Same kind and every field equal (lists element by element, in order).
  bool operator==(const LsaBody&) const = default;

 private:
  template <std::size_t I, class B>
  LsaBody(std::in_place_index_t<I> i, B&& b) : v_(i, std::forward<B>(b)) {}
  std::variant<LsaBodyRouter, LsaBodyNetwork, LsaBodySummary, LsaBodySummary, LsaBodyAsExternal> v_;
};

std::string_view name(LsaBody::Kind k);

// ---------------------------------------------------------------- DestType

// What a route leads to; the route tables key their entries by it.
struct DestType {
  enum class Kind : std::uint8_t { Network, Router };
  Kind kind = Kind::Network;
  // Meaningful for Router only.
  packet::ospf::RouterClass router_class;

  static DestType network() { return DestType{Kind::Network, {}}; }
  static DestType router(packet::ospf::RouterClass c) { return DestType{Kind::Router, c}; }

  // "Network" or "Router(ABR | ASBR)".
  void debug_fmt(std::string& out) const;
  bool operator==(const DestType&) const = default;
};

// ---------------------------------------------------------------- Lsa

class Lsa {
 public:
  // Use new_from_buf or make; public only for std::allocate_shared. The
  // LSA has no received bytes until new_from_buf gives it those it keeps
  // in its own block.
  Lsa(packet::ospfv2::LsaHdr hdr, LsaBody body);
  Lsa(const Lsa&) = delete;
  Lsa& operator=(const Lsa&) = delete;
  // Traces "Dropping <text form>".
  ~Lsa();

  // Reads one whole LSA at the cursor. A header error (short buffer, bad
  // length, wrong checksum) is returned as it is with the cursor back on
  // the LSA's first byte: no later LSA boundary is known then and the
  // caller drops the rest of the packet. Once the header is read the body
  // is parsed inside exactly lsa_len - 20 bytes and the cursor ends at the
  // LSA's end whether or not the body is accepted, so the next LSA can
  // still be read. So an error that moved the cursor rejects this LSA
  // alone; one that did not ends the packet. The end mark is left as it
  // was.
  static base::Result<std::shared_ptr<Lsa>> new_from_buf(bufrw::BufRw& buf);
  // An LSA of this router: no received bytes, encoded from the model.
  // hdr.lsa_len must cover the body's encoded length.
  static std::shared_ptr<Lsa> make(packet::ospfv2::LsaHdr hdr, LsaBody body);

  // Prepends the body's wire form. A metric above 24 bits is invalid data
  // and nothing is written; too little room before the cursor is the
  // buffer's seek error (nothing written).
  static base::Status lsa_body_to_buf(const LsaBody& body, bufrw::BufRw& buf);
  // Prepends the whole LSA for sending, its age on the wire one more than
  // the current age and at most MaxAge; the stored age does not change. A
  // received LSA is written from its received bytes with only the age
  // patched; an own LSA from the model (stored checksum as it is, an absent
  // one computed).
  base::Status lsa_to_buf_inc_age(bufrw::BufRw& buf) const;
  // Sets the age to MaxAge, which takes the LSA out of the routing domain.
  void flush() const;

  // The LSA is ours: its advertising router is this router (defined in
  // flood.cc, beside its caller).
  bool self_originated(const OspfInst& ospf_inst) const;

  // The destination prefix: a router-LSA's advertising router /32; for a
  // network-LSA its LS id with the mask's length, masked when `route`;
  // for summary and AS-external LSAs the masked LS id in both forms. A mask
  // that is not contiguous gives none (logged as an error).
  std::optional<base::Ipv4Net> network_private(bool route) const;
  std::optional<base::Ipv4Net> network_route() const { return network_private(true); }
  std::optional<base::Ipv4Net> network_addr() const { return network_private(false); }
  // The metric of a network-summary or AS-external LSA.
  std::optional<packet::ospf::Metric> metric() const;
  // Network for a network-LSA; Router with ABR (B flag) and ASBR (E flag)
  // for a router-LSA; none for the others.
  std::optional<DestType> dest_type() const;
  std::optional<std::pair<DestType, base::Ipv4Net>> route_info() const;
  // Router- and network-LSAs are the SPF tree's vertices.
  bool used_in_spf() const;
  // For SPF: this LSA (candidate W) links back to `parent` (V).
  bool link_back(const Lsa& parent) const;
  // This network-LSA's network is a transit link of `router`.
  bool lsa_router_network_transit(const LsaBodyRouter& router) const;

  // The bytes the body arrived in (the hdr.lsa_len - 20 behind the
  // header); empty for an own LSA. The LSA as received is its header
  // written with the age it arrived with, then these.
  std::span<const std::uint8_t> rx_body_bytes() const {
    return rx_body_ ? std::span<const std::uint8_t>(rx_body_, hdr.lsa_len - packet::ospfv2::LSA_HDR_LEN)
                    : std::span<const std::uint8_t>();
  }
  bool is_received() const { return rx_body_ != nullptr; }

  // Lsa { type: Router, id: LinkStateId(..), source: RouterId(..), seq: 0x80000001, age: 1 }
  std::string to_string() const;
  void debug_fmt(std::string& out) const;

  // By the header's cmp.
  std::weak_ordering operator<=>(const Lsa& o) const { return hdr.cmp(o.hdr); }
  bool operator==(const Lsa& o) const { return std::is_eq(hdr.cmp(o.hdr)); }

  const packet::ospfv2::LsaHdr hdr;
  const LsaBody body;

 private:
  // Null for an own LSA; else the body's hdr.lsa_len - 20 bytes, in the
  // record's own block behind the shared control block (set once, by
  // new_from_buf, before the LSA is handed out). A database holds one
  // record per LSA: a second allocation would cost its header and its
  // rounding on every one, and a copy of the header the 20 bytes that
  // `hdr` already holds.
  const std::uint8_t* rx_body_ = nullptr;
};

// A router link lies on `target`: a Transit link whose interface address is
// inside it, or a Stub link whose network and mask are exactly it.
bool link_on_net(const packet::ospf::RouterLink& link, const base::Ipv4Net& target);

// ---------------------------------------------------------------- sets

// LSAs by key, one instance each.
struct LsaHash {
  using Map = std::unordered_map<packet::ospfv2::LsaHdrKey, std::shared_ptr<Lsa>, std::hash<packet::ospfv2::LsaHdrKey>,
                                 std::equal_to<packet::ospfv2::LsaHdrKey>,
                                 base::NodePoolAlloc<std::pair<const packet::ospfv2::LsaHdrKey, std::shared_ptr<Lsa>>>>;
  Map db;

  bool is_empty() const { return db.empty(); }
  std::size_t len() const { return db.size(); }
  // Stores `lsa` unless an instance held under its key is at least as
  // recent; true when stored.
  bool amend_if_newer(std::shared_ptr<Lsa> lsa);
  // Some LSA of the set, or null when empty.
  std::shared_ptr<Lsa> get_any() const;
  void clear() { db.clear(); }
  // LsaHash { db: {key: Lsa { .. }, ..} }, keys in listing order.
  void debug_fmt(std::string& out) const;
};

struct CountByLsaType {
  std::uint64_t router = 0;
  std::uint64_t network = 0;
  std::uint64_t network_summary = 0;
  std::uint64_t asbr_summary = 0;
  std::uint64_t as_external = 0;

  std::uint64_t& operator[](packet::ospfv2::LsaType t);
  std::uint64_t operator[](packet::ospfv2::LsaType t) const;
  void debug_fmt(std::string& out) const;
  bool operator==(const CountByLsaType&) const = default;
};

// The headers of `lsas`, in the same order: the brief form of an LSA list.
std::vector<const packet::ospfv2::LsaHdr*> lsas_to_brief(const std::vector<std::shared_ptr<Lsa>>& lsas);

}  // namespace quarnrtd::ospf

QUARNRTD_METHOD_FORMATTER(quarnrtd::ospf::Lsa, to_string)
QUARNRTD_DEBUG_FORMATTER(quarnrtd::ospf::LsaBody)
QUARNRTD_DEBUG_FORMATTER(quarnrtd::ospf::DestType)
QUARNRTD_DEBUG_FORMATTER(quarnrtd::ospf::LsaHash)
QUARNRTD_DEBUG_FORMATTER(quarnrtd::ospf::CountByLsaType)
