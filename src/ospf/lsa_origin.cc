// Origination of this router's own LSAs (see lsa_origin.h).
#include "src/ospf/lsa_origin.h"

#include <utility>
#include <vector>

#include "base/src/log.h"
#include "src/core/local.h"
#include "src/ospf/ls_db.h"
#include "src/ospf/ospf_area.h"
#include "src/ospf/ospf_inst.h"
#include "src/ospf/ospf_intf.h"
#include "src/ospf/ospf_neigh.h"
#include "src/ospf/ospf_lsupd.h"

namespace quarnrtd::ospf {

static constexpr std::string_view LOG_TARGET = "quarnrtd::ospf::lsa_origin";

using base::Error;
using base::Ipv4Addr;
using base::Ipv4Net;
using packet::ospf::LinkStateId;
using packet::ospf::LsaSeqNum;
using packet::ospf::Metric;
using packet::ospf::RouterId;
using packet::ospf::RouterLink;
using packet::ospf::router_lsa::LinkType;
using packet::ospf::router_lsa::RouterHdrOpts;
using packet::ospfv2::LSA_HDR_LEN;
using packet::ospfv2::LSA_SEQ_MAX;
using packet::ospfv2::LsaHdr;
using packet::ospfv2::LsaHdrKey;
using packet::ospfv2::LsaType;
using packet::ospfv2::EXTERNAL_LSA_LEN;
using packet::ospfv2::NETWORK_LSA_MASK_LEN;
using packet::ospfv2::NETWORK_LSA_ROUTER_LEN;
using packet::ospfv2::ROUTER_LSA_HEAD_LEN;
using packet::ospfv2::ROUTER_LSA_LINK_LEN;
using packet::ospfv2::SUMMARY_LSA_LEN;
using packet::ospfv2::Opts;

// Every own LSA is encoded in one pooled buffer of this size: an own LSA
// may be as large as one LS Update can carry (a Router-LSA of some 5,400
// links); a larger body fails its write and is logged.
static constexpr std::uint64_t ORIGIN_BUF_LEN = LS_UPDATE_LSA_MAX;


std::string_view name(ExternMetricType t) {
  switch (t) {
    case ExternMetricType::Type1: return "Type1";
    case ExternMetricType::Type2: return "Type2";
  }
  return "?";
}

// ---------------------------------------------------------------- BuildLsa

LsaType BuildLsa::lsa_type() const {
  switch (v.index()) {
    case 0: return LsaType::Router;
    case 1: return LsaType::Network;
    case 2: return LsaType::NetworkSummary;
    case 3: return LsaType::AsbrSummary;
    default: return LsaType::AsExternal;
  }
}

const std::shared_ptr<OspfArea>* BuildLsa::area() const {
  return std::visit(
      [](const auto& b) -> const std::shared_ptr<OspfArea>* {
        if constexpr (requires { b.area; }) {
          return &b.area;
        } else {
          return nullptr;
        }
      },
      v);
}

void BuildLsa::debug_fmt(std::string& out) const {
  auto area_text = [](const std::shared_ptr<OspfArea>& a) { return a ? a->to_string() : std::string("None"); };
  if (const auto* r = std::get_if<Router>(&v)) {
    out.append(fmt::format("Router({})", area_text(r->area)));
  } else if (const auto* n = std::get_if<Network>(&v)) {
    out.append(fmt::format("Network({}, {})", area_text(n->area), n->intf ? n->intf->to_string() : "None"));
  } else if (const auto* s = std::get_if<NetworkSummary>(&v)) {
    out.append(fmt::format("NetworkSummary({}, {}, {})", area_text(s->area), base::dbg(s->prefix),
                           base::dbg(s->metric)));
  } else if (const auto* a = std::get_if<AsbrSummary>(&v)) {
    out.append(
        fmt::format("AsbrSummary({}, {}, {})", area_text(a->area), base::dbg(a->asbr), base::dbg(a->metric)));
  } else if (const auto* e = std::get_if<AsExternal>(&v)) {
    out.append(fmt::format("AsExternal({}, {}, {})", base::dbg(e->prefix), e->metric_type, base::dbg(e->metric)));
  }
}

// ---------------------------------------------------------------- origination

void originate_lsa(OspfInst& ospf_inst, const BuildLsa& build) {
  QTRACE("{} originate_lsa {}", ospf_inst, build);
  if (const auto* r = std::get_if<BuildLsa::Router>(&build.v); r && r->area && r->area->rw.router_lsa_held) {
    r->area->rw.router_lsa_owed = true;
    return;
  }
  if (const auto* n = std::get_if<BuildLsa::Network>(&build.v); n && n->area && n->intf) {
    // Asked for whenever the network's adjacencies change: once it is no
    // longer wanted, the instance the network holds goes.
    if (!n->intf->network_lsa_wanted()) {
      flush_network_lsa(ospf_inst, *n->area, *n->intf);
      return;
    }
  }
  std::shared_ptr<Lsa> lsa = build_origin_lsa(ospf_inst, build);
  if (!lsa) return;
  if (const auto* area = build.area()) {
    // build_origin_lsa yields nothing for a request without its area.
    (*area)->store_and_floodq_origin(ospf_inst, std::move(lsa), CreatedBy::TxOriginNew);
  } else {
    ospf_inst.store_and_floodq_origin(std::move(lsa), CreatedBy::TxOriginNew);
  }
}

void flush_network_lsa(OspfInst& ospf_inst, OspfArea& area, const OspfIntf& intf) {
  const auto prefix = intf.ipv4_prefix();
  if (!prefix) return;
  const LsaHdrKey key{LsaType::Network, LinkStateId(prefix->addr()), ospf_inst.rw.my_router.id};
  const LsDbItem* item = area.solo.ls_db.item_get_raw(key);
  if (item == nullptr || !item->lsa || !item->alive(area.solo.ls_db.now())) return;
  QDEBUG("{} Network-LSA no longer wanted, flushing {}", intf, base::dbg(key));
  area.flush_lsa_using_key(ospf_inst, key);
}

namespace {

// The database of the request's scope and the options its LSAs carry;
// false (logged) when the request names no area.
bool origin_scope(OspfInst& ospf_inst, const BuildLsa& build, const LsDb*& ls_db, Opts& opts) {
  ls_db = &ospf_inst.solo.as_ls_db;
  opts = Opts::E;
  if (const auto* area = build.area()) {
    if (!*area) {
      QERROR("Failed to build LSA '{}'", fmt::format("no area for {}", build));
      return false;
    }
    ls_db = &(*area)->solo.ls_db;
    opts = (*area)->ro.area_opts;
  }
  return true;
}

std::shared_ptr<Lsa> origin_lsa_make(Opts opts, LsaType lsa_type, LsaBodyBuilt built, RouterId my_id, LsaSeqNum seq) {
  LsaHdr hdr = LsaHdr::make(opts, lsa_type, built.lsa_id, my_id, seq, std::nullopt, built.body_len);
  if (!lsa_update_checksum(hdr, built.body)) return nullptr;
  return Lsa::make(std::move(hdr), std::move(built.body));
}

}  // namespace

std::shared_ptr<Lsa> build_origin_lsa(OspfInst& ospf_inst, const BuildLsa& build) {
  const LsaType lsa_type = build.lsa_type();
  const MyRouter& my_router = ospf_inst.rw.my_router;

  const LsDb* ls_db = nullptr;
  Opts opts;
  if (!origin_scope(ospf_inst, build, ls_db, opts)) return nullptr;

  auto built = build_lsa_body(build, my_router, *ls_db);
  if (!built) {
    QERROR("Failed to build LSA '{}'", built.error().text);
    return nullptr;
  }

  const LsaHdrKey key{lsa_type, built->lsa_id, my_router.id};
  const LsDbItem* item = ls_db->item_get_raw(key);
  // A stored instance at MaxAge (flushed, or waiting to be reaped) is on
  // its way out: a new instance must replace it even if equal.
  if (item != nullptr && item->lsa && item->alive(ls_db->now()) && item->lsa->body == built->body) {
    QDEBUG("Ignore LSA origination, existing has same content as new {}", base::dbg(key));
    return nullptr;
  }
  // The database numbers it: on from the stored or recently reaped
  // instance, which neighbours may still hold at MaxAge.
  const std::optional<LsaSeqNum> seq = ls_db->own_seq_next(key);
  if (!seq) {
    // The database flushed the last instance; once every neighbour has
    // acknowledged that, the wrap starts the sequence over.
    QDEBUG("LSA Sequence Number held at maximum, wrapping in progress {}", base::dbg(key));
    return nullptr;
  }
  if (seq->value() == LSA_SEQ_MAX) {
    QWARN("LSA Sequence Number has reached maximum {}, wrapping start {}", base::dbg(*seq), base::dbg(key));
  }
  return origin_lsa_make(opts, lsa_type, std::move(*built), my_router.id, *seq);
}

std::shared_ptr<Lsa> build_origin_lsa_above(OspfInst& ospf_inst, const BuildLsa& build, LsaSeqNum above) {
  if (above.value() == LSA_SEQ_MAX) return nullptr;
  const LsDb* ls_db = nullptr;
  Opts opts;
  if (!origin_scope(ospf_inst, build, ls_db, opts)) return nullptr;
  auto built = build_lsa_body(build, ospf_inst.rw.my_router, *ls_db);
  if (!built) {
    QERROR("Failed to build LSA '{}'", built.error().text);
    return nullptr;
  }
  return origin_lsa_make(opts, build.lsa_type(), std::move(*built), ospf_inst.rw.my_router.id,
                         LsaSeqNum(above.value() + 1));
}

base::Result<LsaBodyBuilt> build_lsa_body(const BuildLsa& build, const MyRouter& my_router, const LsDb& ls_db) {
  const auto* area = build.area();
  if (area != nullptr && !*area) return Error::other(fmt::format("no area for {}", build));

  if (const auto* r = std::get_if<BuildLsa::Router>(&build.v)) {
    return new_router_lsa_body(my_router, *r->area);
  }
  if (const auto* n = std::get_if<BuildLsa::Network>(&build.v)) {
    if (!n->intf) return Error::other(fmt::format("no interface for {}", build));
    return new_network_lsa_body(my_router.id, *n->intf);
  }
  if (const auto* s = std::get_if<BuildLsa::NetworkSummary>(&build.v)) {
    auto lsa_id = own_lsa_id_for_prefix(ls_db, my_router.id, LsaType::NetworkSummary, s->prefix);
    if (!lsa_id) return Error::other(fmt::format("no free Link State ID for {}", build));
    return new_summary_lsa_body(*lsa_id, s->prefix, s->metric);
  }
  if (const auto* a = std::get_if<BuildLsa::AsbrSummary>(&build.v)) {
    // A type 4 summary names a router, not a network: its mask is unused
    // and set to 0.0.0.0 (RFC 2328 12.4.3).
    const auto asbr = Ipv4Net::make(a->asbr.addr(), 0);
    return new_summary_lsa_body(LinkStateId(a->asbr.addr()), *asbr, a->metric);
  }
  const auto& e = std::get<BuildLsa::AsExternal>(build.v);
  auto lsa_id = own_lsa_id_for_prefix(ls_db, my_router.id, LsaType::AsExternal, e.prefix);
  if (!lsa_id) return Error::other(fmt::format("no free Link State ID for {}", build));
  return new_external_lsa_body(*lsa_id, e.prefix, e.metric_type, e.metric);
}

// ---------------------------------------------------------------- bodies

LsaBodyBuilt new_router_lsa_body(const MyRouter& my_router, const OspfArea& area) {
  LsaBodyRouter body;
  for (const auto& intf : area.child.ospf_intfs) {
    if (auto link = new_router_lsa_link(*intf)) body.router_lsa_links.push_back(*link);
  }
  // RouterClass ABR (0x2) and ASBR (0x4) map onto the B (0x1) and E (0x2)
  // flags; V is never set.
  body.router_lsa_h.options = RouterHdrOpts(static_cast<std::uint8_t>((my_router.router_class.bits() >> 1) & 0x03));
  body.router_lsa_h.link_count = static_cast<std::uint16_t>(body.router_lsa_links.size());
  const auto len = static_cast<std::uint16_t>(ROUTER_LSA_HEAD_LEN + ROUTER_LSA_LINK_LEN * body.router_lsa_links.size());
  return LsaBodyBuilt{LinkStateId(my_router.id.addr()), LsaBody::router(std::move(body)), len};
}

static std::optional<RouterLink> p2p_link(const OspfIntf& intf) {
  // A Down link carries nothing; its neighbour is on its way out.
  if (intf.rw.state == OspfIntfState::Down) return std::nullopt;
  const auto& neighs = intf.child.ospf_neighs;
  if (neighs.empty()) {
    QWARN("P2P link has no neigh on {}", intf);
    return std::nullopt;
  }
  if (neighs.size() > 1) {
    QERROR("found {} exp 1 neighbors on P2P link", neighs.size());
    return std::nullopt;
  }
  // Unnumbered: the interface index stands in for the address.
  return RouterLink{neighs.front()->ro.router_id.addr(), intf.ro.intf_id.to_ipv4addr(), LinkType::P2P, 0,
                    intf.ro.cost};
}

static std::optional<RouterLink> bcast_link(const OspfIntf& intf) {
  // Only operational interfaces are described.
  if (intf.rw.state == OspfIntfState::Down) return std::nullopt;
  const auto prefix = intf.ipv4_prefix();
  if (!prefix) {
    QERROR("lsa: Router-LSA broadcast link missing ip prefix {}", intf);
    return std::nullopt;
  }
  const RouterLink stub{prefix->network(), prefix->mask(), LinkType::Stub, 0, intf.ro.cost};
  // Waiting for the election, or no DR: nobody to be adjacent to yet.
  if (intf.rw.state == OspfIntfState::Wait || !intf.rw.dr_id) return stub;
  if (!intf.rw.dr_ip) {
    QERROR("No DR IP but we have DR ID {} {}", *intf.rw.dr_id, intf);
    return std::nullopt;
  }

  // A transit network needs a full adjacency with the DR, or, when we are
  // the DR, with at least one router.
  bool transit = false;
  for (const auto& n : intf.child.ospf_neighs) {
    if (n->rw.state != NeighState::Full) continue;
    if (intf.is_dr() || (n->ro.router_id == *intf.rw.dr_id && n->ro.ip == *intf.rw.dr_ip)) {
      transit = true;
      break;
    }
  }
  if (!transit) return stub;
  const std::optional<Ipv4Addr> dr_ip = intf.rw.dr_ip;
  if (!dr_ip) {
    QERROR("Transit network missing DR IP {}", intf);
    return std::nullopt;
  }
  return RouterLink{*dr_ip, prefix->addr(), LinkType::Transit, 0, intf.ro.cost};
}

std::optional<RouterLink> new_router_lsa_link(const OspfIntf& intf) {
  switch (intf.ro.intf_type) {
    case OspfIntfType::Ptp: return p2p_link(intf);
    case OspfIntfType::Bcast:
    case OspfIntfType::Nbma: return bcast_link(intf);
    case OspfIntfType::Ptmp:
    case OspfIntfType::Vlink: break;
  }
  QERROR("No Router-LSA link for interface type {} {}", intf.ro.intf_type, intf);
  return std::nullopt;
}

base::Result<LsaBodyBuilt> new_network_lsa_body(RouterId router_id, const OspfIntf& intf) {
  const auto prefix = intf.ipv4_prefix();
  if (!prefix) return Error::other(fmt::format("lsa: Network-LSA on interface with no address {}", intf));
  LsaBodyNetwork body;
  body.network_lsa.net_mask = prefix->mask();
  body.network_lsa.routers.push_back(router_id);
  for (const auto& n : intf.child.ospf_neighs) {
    if (n->rw.state == NeighState::Full) body.network_lsa.routers.push_back(n->ro.router_id);
  }
  const auto len =
      static_cast<std::uint16_t>(NETWORK_LSA_MASK_LEN + NETWORK_LSA_ROUTER_LEN * body.network_lsa.routers.size());
  return LsaBodyBuilt{LinkStateId(prefix->addr()), LsaBody::network(std::move(body)), len};
}

LsaBodyBuilt new_summary_lsa_body(LinkStateId lsa_id, const Ipv4Net& prefix, Metric metric) {
  LsaBodySummary body{packet::ospf::SummaryLsa{prefix.mask(), metric}};
  return LsaBodyBuilt{lsa_id, LsaBody::network_summary(body), SUMMARY_LSA_LEN};
}

LsaBodyBuilt new_external_lsa_body(LinkStateId lsa_id, const Ipv4Net& prefix, ExternMetricType metric_type,
                                   Metric metric) {
  LsaBodyAsExternal body;
  body.external_lsa.net_mask = prefix.mask();
  body.external_lsa.metric_opts = metric_type == ExternMetricType::Type2 ? packet::ospf::AsExtMetricOpts::E_TYPE_2
                                                                         : packet::ospf::AsExtMetricOpts::EMPTY;
  body.external_lsa.metric = metric;
  body.external_lsa.fwd_addr = Ipv4Addr();
  body.external_lsa.route_tag = 0;
  return LsaBodyBuilt{lsa_id, LsaBody::as_external(std::move(body)), EXTERNAL_LSA_LEN};
}

// ---------------------------------------------------------------- checksum

// Writes the body and checks that it fills exactly what the header's
// length promises, since the checksum covers lsa_len bytes.
static base::Status write_body_checked(const LsaHdr& hdr, const LsaBody& body, bufrw::BufRw& buf) {
  const std::uint64_t end = buf.position();
  QTRY(Lsa::lsa_body_to_buf(body, buf));
  const std::uint64_t written = end - buf.position();
  if (written + LSA_HDR_LEN != hdr.lsa_len) {
    return Error::invalid_input(
        fmt::format("{} length {} does not match its body of {} bytes", hdr, hdr.lsa_len, written));
  }
  return {};
}

bool lsa_update_checksum(LsaHdr& hdr, const LsaBody& body) {
  bufrw::BufRw buf = local::ospf_buf_pool_take_write(ORIGIN_BUF_LEN);
  if (auto w = write_body_checked(hdr, body, buf); !w) {
    QERROR("{}", w.error().text);
    return false;
  }
  // The debug text of the LSA being built, for the error lines.
  auto lsa_text = [&] { return fmt::format("Lsa {{ hdr: {}, body: {} }}", base::dbg(hdr), base::dbg(body)); };
  // No checksum in the header yet: the writer computes it.
  if (auto w = hdr.write_be(buf, std::nullopt); !w) {
    QERROR("Failed to update checksum, header write '{}' {}", w.error().text, lsa_text());
    return false;
  }
  auto r = LsaHdr::peek_be(buf);
  if (!r) {
    QERROR("Failed to update checksum, header read '{}' {}", r.error().text, lsa_text());
    return false;
  }
  hdr.lsa_checksum = r->lsa_checksum;
  return true;
}

// ---------------------------------------------------------------- refresh

base::Result<std::shared_ptr<Lsa>> refresh(const Lsa& lsa) {
  auto fail = [&](std::string_view fmt_text, const std::string& why) -> Error {
    std::string text = fmt::format(fmt::runtime(fmt_text), base::dbg(lsa), why);
    QERROR("{}", text);
    return Error::other(std::move(text));
  };
  if (lsa.hdr.lsa_seq.value() == LSA_SEQ_MAX) {
    // The header writer would wrap straight to 0x80000001 while other
    // routers still hold 0x7FFFFFFF; the wrap is the database's to finish.
    return fail("Failed to refresh {} '{}'", "LSA Sequence Number held at maximum, wrapping in progress");
  }
  bufrw::BufRw buf = local::ospf_buf_pool_take_write(ORIGIN_BUF_LEN);
  if (auto w = write_body_checked(lsa.hdr, lsa.body, buf); !w) {
    return fail("Failed to refresh {} '{}'", w.error().text);
  }
  if (auto w = lsa.hdr.write_be_refresh(buf); !w) return fail("Failed to refresh {} '{}'", w.error().text);
  auto r = Lsa::new_from_buf(buf);
  if (!r) return fail("Failed to create new refresh LSA for {} '{}'", r.error().text);
  return std::move(*r);
}

// ---------------------------------------------------------------- LS ids

// The mask an LSA describes its destination with, if its body has one.
static std::optional<Ipv4Addr> lsa_mask(const Lsa& lsa) {
  if (const auto* s = lsa.body.as_summary()) return s->summary_lsa.net_mask;
  if (const auto* e = lsa.body.as_external()) return e->external_lsa.net_mask;
  if (const auto* n = lsa.body.as_network()) return n->network_lsa.net_mask;
  return std::nullopt;
}

std::optional<LinkStateId> own_lsa_id_for_prefix(const LsDb& ls_db, RouterId me, LsaType lsa_type,
                                                 const Ipv4Net& prefix) {
  const LinkStateId net_id(prefix.network());
  const LinkStateId host_bits_id(prefix.broadcast());
  const LsDbItem* at_net = ls_db.item_get_raw(LsaHdrKey{lsa_type, net_id, me});
  const LsDbItem* at_host_bits = ls_db.item_get_raw(LsaHdrKey{lsa_type, host_bits_id, me});
  auto same_mask = [&](const LsDbItem* item) {
    return item != nullptr && item->lsa && lsa_mask(*item->lsa) == prefix.mask();
  };

  // An id already given to this prefix stays its id, whether that LSA is
  // alive or flushed, so that re-origination and flush find it.
  if (same_mask(at_net)) return net_id;
  if (same_mask(at_host_bits)) return host_bits_id;
  if (at_net == nullptr) return net_id;
  if (at_host_bits == nullptr) return host_bits_id;
  QERROR("No free Link State ID for {} {}: {} and {} are in use", lsa_type, base::dbg(prefix), base::dbg(net_id),
         base::dbg(host_bits_id));
  return std::nullopt;
}

}  // namespace quarnrtd::ospf
