// The flooding procedure (see flood.h).
#include "src/ospf/flood.h"

#include <algorithm>

#include "base/src/log.h"
#include "src/ospf/abr.h"
#include "src/ospf/lsa_origin.h"
#include "src/ospf/ospf_area.h"
#include "src/ospf/ospf_inst.h"
#include "src/ospf/ospf_intf.h"
#include "src/ospf/ospf_neigh.h"
#include "src/ospf/rx_log.h"

namespace quarnrtd::ospf {

namespace {

constexpr std::string_view AREA_TARGET = "quarnrtd::ospf::ospf_area";
constexpr std::string_view INST_TARGET = "quarnrtd::ospf::ospf_inst";

using base::log::Level;
using packet::ospf::AreaId;
using packet::ospfv2::LsaHdrKey;
using packet::ospfv2::LsaType;

// Every LS type but AS-external is flooded within one area.
bool is_area_scope(LsaType t) { return t != LsaType::AsExternal; }

// The metric of an area range of exactly `net` that has networks, when
// its summary goes into `into` (every area but the range's own): we
// advertise it in place of its networks.
std::optional<packet::ospf::Metric> active_range_metric(const OspfInst& ospf_inst, const base::Ipv4Net& net,
                                                        AreaId into) {
  for (const auto& area : ospf_inst.child.ospf_areas) {
    if (area->area_id() == into) continue;
    for (const auto& r : area->rw.summary_ranges) {
      if (r.range == net && !r.active_subnets.empty()) return r.metric;
    }
  }
  return std::nullopt;
}

// What our best path to the LSA's network originates, when it is an LSA
// of this kind that goes into `into`; null otherwise (the prefix's best
// path now originates another kind of LSA, or none into that area).
const route::network::NetworkRouteLsa* own_origin(const OspfInst& ospf_inst, const Lsa& lsa, AreaId into) {
  const auto net = lsa.network_route();
  if (!net) return nullptr;
  const auto* best = ospf_inst.solo.ipv4_routes.get_route_exact(*net);
  if (best == nullptr || !best->lsa_originated || best->lsa_originated->lsa_key.lsa_type != lsa.hdr.lsa_type) {
    return nullptr;
  }
  const auto& origin = *best->lsa_originated;
  if (lsa.hdr.lsa_type == LsaType::NetworkSummary) {
    const auto targets =
        abr::summary_target_areas(ospf_inst, LsaType::NetworkSummary, origin.path_type, origin.metric,
                                  origin.ipv4_nhs_area_id);
    if (std::none_of(targets.begin(), targets.end(), [&](const auto& a) { return a->area_id() == into; })) {
      return nullptr;
    }
  }
  return &origin;
}

}  // namespace

#define AREA_LOG(lvl, ...) QLOG_AT(lvl, AREA_TARGET, __VA_ARGS__)
#define INST_LOG(lvl, ...) QLOG_AT(lvl, INST_TARGET, __VA_ARGS__)

// ---------------------------------------------------------------- wrap counts

void OspfAreaRwLsaCount::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "OspfAreaRwLsaCount").field("lsa", lsa).field("lsa_count", lsa_count).finish();
}

void OspfAreaRwLsaCountDb::inc_count(const std::shared_ptr<Lsa>& lsa) {
  const LsaHdrKey key = lsa->hdr.key();
  for (auto& e : entries) {
    if (e.lsa->hdr.key() == key) {
      e.lsa_count += 1;
      return;
    }
  }
  entries.push_back({lsa, 1});
}

std::uint64_t OspfAreaRwLsaCountDb::count(const LsaHdrKey& key) const {
  for (const auto& e : entries) {
    if (e.lsa->hdr.key() == key) return e.lsa_count;
  }
  return 0;
}

void OspfAreaRwLsaCountDb::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "OspfAreaRwLsaCountDb").field("entries", entries).finish();
}

void FlushLsa::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "FlushLsa").field("lsa_key", lsa_key).field("skip_area", skip_area).finish();
}

// ---------------------------------------------------------------- install

FloodActionLsa OspfArea::lsa_store(std::shared_ptr<Lsa> lsa, const OspfNeigh* neigh, CreatedBy created_by) {
  const std::string text = base::log::enabled(Level::Debug, AREA_TARGET) ? lsa->to_string() : std::string();
  FloodActionLsa r = solo.ls_db.item_amend(std::move(lsa), neigh, created_by, any_neigh_in_state_exchange_or_loading());
  AREA_LOG(Level::Debug, "{} {} Store + Flood Result {}", *this, text, r);
  return r;
}

FloodActionLsa OspfInst::lsa_store(std::shared_ptr<Lsa> lsa, const OspfNeigh* neigh, CreatedBy created_by) {
  const std::string text = base::log::enabled(Level::Debug, INST_TARGET) ? lsa->to_string() : std::string();
  FloodActionLsa r =
      solo.as_ls_db.item_amend(std::move(lsa), neigh, created_by, any_neigh_in_state_exchange_or_loading());
  INST_LOG(Level::Debug, "{} {} Store + Flood Result {}", *this, text, r);
  return r;
}

// ---------------------------------------------------------------- verdicts

bool OspfArea::lsa_to_floodq(const LsaHdrKey& key, OspfNeigh* rx_neigh, const FloodActionLsa& fal) {
  const FloodAction action = fal.action;
  if (action == FloodAction::DiscardDuplicateImpliedAck) {
    // The sender's own copy acknowledges ours to it, and to no one else
    // (RFC 2328 section 13 step 7a).
    if (rx_neigh != nullptr) rx_neigh->ls_retrans_remove_lsa(*this, key);
  } else if (implies_ls_retrans_remove_lsa(action)) {
    ls_retrans_remove_lsa(key);
  }

  // An own LSA held back by MinLSInterval is in the database all the
  // same: the routes follow it in this pass, the neighbours on its release.
  if (!fal.flood_lsa && implies_spf_required(action) &&
      (key.lsa_type == LsaType::Router || key.lsa_type == LsaType::Network)) {
    event_flags_insert(AREA_EVENT_SPF, fmt::format("{} held back {} causes {} to be set", base::dbg(key), action,
                                                   AREA_EVENT_SPF));
  }
  bool ack_needed = false;
  if (implies_flood(action) && fal.flood_lsa) {
    ack_needed = flood_lsa(fal.flood_lsa, action, rx_neigh);
  } else if (action == FloodAction::ErrNeighRequestOlder) {
    ack_needed = false;
  } else {
    ack_needed = rx_neigh != nullptr;
  }
  if (rx_neigh != nullptr && !ack_needed) {
    AREA_LOG(Level::Debug, "{} does not require LS Ack for {}", *rx_neigh, base::dbg(key));
  }
  return ack_needed;
}

void OspfArea::lsa_to_floodq_origin(const LsaHdrKey& key, const FloodActionLsa& fal) {
  (void)lsa_to_floodq(key, nullptr, fal);
}

bool OspfInst::lsa_to_floodq(const LsaHdrKey& key, AreaId rx_area_id, OspfNeigh* rx_neigh,
                             const FloodActionLsa& fal) {
  INST_LOG(Level::Trace, "{} LSA to Flood Queue {}", *this, base::dbg(key));
  bool result = false;
  for (const auto& area : child.ospf_areas) {
    const bool rx_area = area->area_id() == rx_area_id;
    const bool r = area->lsa_to_floodq(key, rx_area ? rx_neigh : nullptr, fal);
    if (rx_area) result = r;
  }
  return result;
}

void OspfArea::ls_retrans_remove_lsa(const LsaHdrKey& key) {
  for (const auto& intf : child.ospf_intfs) {
    for (const auto& neigh : intf->child.ospf_neighs) neigh->ls_retrans_remove_lsa(*this, key);
  }
}

// ---------------------------------------------------------------- flooding one LSA

bool OspfArea::flood_lsa(const std::shared_ptr<Lsa>& lsa, FloodAction action, OspfNeigh* rx_neigh) {
  if (implies_spf_required(action) &&
      (lsa->hdr.lsa_type == LsaType::Router || lsa->hdr.lsa_type == LsaType::Network)) {
    event_flags_insert(AREA_EVENT_SPF, fmt::format("{} {} causes {} to be set", *lsa, action, AREA_EVENT_SPF));
  }
  const auto [queued, ack_needed] = maintain_flood_queues(lsa, rx_neigh);
  if (queued) event_flags_insert(AREA_EVENT_FLOOD, "Flood LSA");
  return ack_needed;
}

std::pair<bool, bool> OspfArea::maintain_flood_queues(const std::shared_ptr<Lsa>& lsa, OspfNeigh* rx_neigh) {
  AREA_LOG(Level::Trace, "{} Area Flood Queues Maintain {}", *this, *lsa);
  bool ack_needed = true;
  bool queued = false;
  if (child.ospf_intfs.empty()) {
    AREA_LOG(Level::Trace, "{} Flood Tx, area has no OspfIntfs", *this);
    return {false, true};
  }
  std::shared_ptr<OspfIntf> rx_intf;
  if (rx_neigh != nullptr) rx_intf = rx_neigh->ro.ospf_intf.lock();

  for (const auto& intf : child.ospf_intfs) {
    AREA_LOG(Level::Debug, "{} {} OspfIntf Flood Queues Maintain {}", *this, *intf, *lsa);
    bool any_send = false;
    for (const auto& neigh : intf->child.ospf_neighs) {
      const auto [answered, send] = neigh->maintain_request_retrans_lists(lsa, rx_neigh, *this);
      AREA_LOG(Level::Trace, "{} {} {} OspfNeigh Flood Queue {}: added to LS Retrans {}, removed from LS Request {}",
               *this, *intf, *neigh, *lsa, send, answered);
      if (answered) neigh->rw.pending_tasks.insert(NEIGH_TASK_LS_REQ_RM);
      if (send && rx_neigh == nullptr && lsa->hdr.lsa_seq_is_wrapping()) rw.lsa_retrans_list_count.inc_count(lsa);
      any_send = any_send || send;
    }
    if (!any_send) {
      AREA_LOG(Level::Debug, "{} {} OspfIntf Flood Queues Maintain: No neigh requires flood of {}", *this, *intf,
               *lsa);
      continue;
    }
    if (rx_neigh != nullptr) {
      if (!rx_intf) {
        AREA_LOG(Level::Error, "{} Flood Queue LSA, OspfNeigh missing OspfIntf {} {}", *this, base::dbg(*lsa),
                 *rx_neigh);
        continue;
      }
      if (*rx_intf == *intf) {
        // On the network it came from, the DR floods it to the others
        // (RFC 2328 section 13.3 steps 3 and 4).
        if (intf->rw.dr_ip == rx_neigh->ro.ip || intf->rw.bdr_ip == rx_neigh->ro.ip) continue;
        if (intf->rw.state == OspfIntfState::Backup) continue;
        // Flooded back out where it came in: that is its acknowledgement.
        ack_needed = false;
      }
    }
    AREA_LOG(Level::Debug, "{} Add LSA to OspfIntf Flood Queue {} out of {}", *this, *lsa, *intf);
    intf->rw.floodq_tx_lsas.push_back(lsa);
    queued = true;
  }
  return {queued, ack_needed};
}

// ---------------------------------------------------------------- own LSAs

void OspfArea::store_and_floodq_origin(OspfInst& ospf_inst, std::shared_ptr<Lsa> lsa, CreatedBy created_by) {
  (void)ospf_inst;
  const LsaHdrKey key = lsa->hdr.key();
  const FloodActionLsa fal = lsa_store(std::move(lsa), nullptr, created_by);
  lsa_to_floodq_origin(key, fal);
}

void OspfInst::store_and_floodq_origin(std::shared_ptr<Lsa> lsa, CreatedBy created_by) {
  INST_LOG(Level::Trace, "{} LSA Store and Flood Queue Origin {}", *this, *lsa);
  const LsaHdrKey key = lsa->hdr.key();
  const FloodActionLsa fal = lsa_store(std::move(lsa), nullptr, created_by);
  for (const auto& area : child.ospf_areas) area->lsa_to_floodq_origin(key, fal);
}

void OspfArea::floodq_origin(const std::shared_ptr<Lsa>& lsa) {
  ls_retrans_remove_lsa(lsa->hdr.key());
  (void)flood_lsa(lsa, FloodAction::FloodMoreRecent, nullptr);
}

void OspfArea::flush_lsa_using_key(OspfInst& ospf_inst, const LsaHdrKey& key) {
  (void)ospf_inst;
  if (auto lsa = solo.ls_db.item_flush(key)) floodq_origin(lsa);
}

void OspfInst::flush_origin(const FlushLsa& flush) {
  INST_LOG(Level::Trace, "{} LSA Flush Origin {}", *this, base::dbg(flush));
  if (is_area_scope(flush.lsa_key.lsa_type)) {
    for (const auto& area : child.ospf_areas) {
      if (flush.skip_area && area->area_id() == *flush.skip_area) continue;
      area->flush_lsa_using_key(*this, flush.lsa_key);
    }
    return;
  }
  if (auto lsa = solo.as_ls_db.item_flush(flush.lsa_key)) {
    for (const auto& area : child.ospf_areas) area->floodq_origin(lsa);
  }
}

void OspfInst::flood_lsa_unsuppress(const std::shared_ptr<Lsa>& lsa) {
  for (const auto& area : child.ospf_areas) (void)area->flood_lsa(lsa, FloodAction::FloodMoreRecent, nullptr);
}

// Defined beside its one caller, the receive path's store, since it asks
// the instance (its router id and interface addresses) about the LSA; it
// logs under the LSA's target.
bool Lsa::self_originated(const OspfInst& ospf_inst) const {
  static constexpr std::string_view LOG_TARGET = "quarnrtd::ospf::lsa";
  const packet::ospf::RouterId my_id = ospf_inst.rw.my_router.id;
  if (hdr.lsa_router_id == my_id) {
    QDEBUG("Self Originated LSA (Advertised router id == my router id {}) {}", base::dbg(my_id), to_string());
    return true;
  }
  // A network-LSA for a network where one of our interfaces was DR, left
  // behind by an earlier run under another router id.
  if (hdr.lsa_type == LsaType::Network && ospf_inst.intf_get_by_ip(hdr.lsa_id.addr()) != nullptr) {
    QRX_WARN(ospf_inst.rw.rx_log, RxLogKind::LsUpdate, mono_now(),
             "Self Originated LSA (Network with link id == local ip {}), LSA {} != my {} {}", base::dbg(hdr.lsa_id),
             base::dbg(hdr.lsa_router_id), base::dbg(my_id), to_string());
    return true;
  }
  return false;
}

bool OspfInst::self_originated_lsa_still_valid(const Lsa& lsa, AreaId area_id) const {
  switch (lsa.hdr.lsa_type) {
    case LsaType::Router: return true;
    case LsaType::Network: {
      // A Network-LSA that is ours only by its Link State ID (left by an
      // earlier run under another router id) is never ours to renew.
      if (lsa.hdr.lsa_router_id != rw.my_router.id) return false;
      auto area = ospf_area_get_rc(area_id);
      if (!area) return false;
      auto net = lsa.network_route();
      if (!net) return false;
      auto intf = area->intf_get_by_network(*net);
      return intf && intf->network_lsa_wanted();
    }
    case LsaType::NetworkSummary:
    case LsaType::AsExternal: {
      // Ours while a best path of ours still originates it (into this
      // area), or an active range stands for it.
      if (own_origin(*this, lsa, area_id) != nullptr) return true;
      const auto net = lsa.network_route();
      return net && lsa.hdr.lsa_type == LsaType::NetworkSummary && active_range_metric(*this, *net, area_id);
    }
    case LsaType::AsbrSummary:
      return solo.router_routes.get_asbr(packet::ospf::RouterId(lsa.hdr.lsa_id.addr())) != nullptr;
  }
  return false;
}

// ---------------------------------------------------------------- received LSAs

namespace {

// The build request of our current instance of a received own LSA: our
// current contents (for summaries and AS-external LSAs, from the best path
// that originates them).
std::optional<BuildLsa> reclaim_build(const OspfInst& ospf_inst, const std::shared_ptr<OspfArea>& area,
                                      const Lsa& lsa) {
  switch (lsa.hdr.lsa_type) {
    case LsaType::Router: return BuildLsa::router(area);
    case LsaType::Network: {
      auto net = lsa.network_route();
      if (!net) return std::nullopt;
      auto intf = area->intf_get_by_network(*net);
      if (!intf) return std::nullopt;
      return BuildLsa::network(area, std::move(intf));
    }
    case LsaType::NetworkSummary:
    case LsaType::AsExternal: {
      auto net = lsa.network_route();
      if (!net) return std::nullopt;
      const auto* found = own_origin(ospf_inst, lsa, area->area_id());
      if (found == nullptr) {
        auto metric = active_range_metric(ospf_inst, *net, area->area_id());
        if (lsa.hdr.lsa_type == LsaType::NetworkSummary && metric) return BuildLsa::network_summary(area, *net, *metric);
        return std::nullopt;
      }
      const auto& origin = *found;
      if (lsa.hdr.lsa_type == LsaType::NetworkSummary) return BuildLsa::network_summary(area, *net, origin.metric);
      const auto type = origin.path_type.kind == route::PathType::Kind::ExternType1 ? ExternMetricType::Type1
                                                                                    : ExternMetricType::Type2;
      return BuildLsa::as_external(*net, type, origin.metric);
    }
    case LsaType::AsbrSummary: {
      const packet::ospf::RouterId asbr(lsa.hdr.lsa_id.addr());
      const auto* path = ospf_inst.solo.router_routes.get_asbr(asbr);
      if (path == nullptr) return std::nullopt;
      return BuildLsa::asbr_summary(area, asbr, path->cmn.metric);
    }
  }
  return std::nullopt;
}

}  // namespace

bool OspfArea::store_and_floodq_neigh(OspfInst& ospf_inst, std::shared_ptr<Lsa> rx_lsa, OspfIntf& ospf_intf,
                                      OspfNeigh& rx_neigh, std::deque<std::shared_ptr<Lsa>>& send_back) {
  const CreatedBy created_by = rx_lsa->self_originated(ospf_inst) ? CreatedBy::RxOrigin : CreatedBy::RxNotOrigin;
  const LsaHdrKey key = rx_lsa->hdr.key();
  const bool as_scope = !is_area_scope(key.lsa_type);
  auto store = [&](std::shared_ptr<Lsa> lsa, const OspfNeigh* neigh, CreatedBy by) {
    return as_scope ? ospf_inst.lsa_store(std::move(lsa), neigh, by) : lsa_store(std::move(lsa), neigh, by);
  };
  auto to_floodq = [&](OspfNeigh* neigh, const FloodActionLsa& f) {
    return as_scope ? ospf_inst.lsa_to_floodq(key, area_id(), neigh, f) : lsa_to_floodq(key, neigh, f);
  };

  FloodActionLsa fal = store(rx_lsa, &rx_neigh, created_by);
  if (fal.action == FloodAction::ErrNeighRequestOlder) {
    rx_neigh.fsm(ospf_inst, *this, ospf_intf, NeighEvent::BadLsReq);
    return false;
  }
  bool ack_needed = to_floodq(&rx_neigh, fal);

  if (fal.flood_lsa && fal.action == FloodAction::UnicastNeigh) {
    // The neighbour holds an older instance than ours: it gets ours back,
    // with the others this packet earns, in one LS Update.
    send_back.push_back(fal.flood_lsa);
  }
  if (fal.flood_lsa && implies_lsdb_install(fal.action)) {
    // Inter-area and external routes follow each installed summary and
    // AS-external LSA in this same pass.
    queue_incremental(ospf_inst, fal.flood_lsa);
  }

  if (created_by == CreatedBy::RxOrigin && fal.action != FloodAction::ErrNeighRequestOlder) {
    // A copy of ours from the exchange answers our request, whatever
    // happens to it next: the other entries go on being requested.
    (void)rx_neigh.ls_req_answered_own(*rx_lsa);
  }
  if (fal.action == FloodAction::FloodOriginReclaim) {
    std::shared_ptr<Lsa> own;
    if (ospf_inst.self_originated_lsa_still_valid(*rx_lsa, area_id())) {
      // Our current contents, numbered above the instance the network
      // holds, so that it replaces it everywhere (RFC 2328 section 13.4).
      auto self = get_self_rc(ospf_inst);
      auto build = self ? reclaim_build(ospf_inst, self, *rx_lsa) : std::nullopt;
      if (build) own = build_origin_lsa_above(ospf_inst, *build, rx_lsa->hdr.lsa_seq);
      if (own) {
        AREA_LOG(Level::Debug, "{} Refresh and Reclaim {}", base::dbg(area_id()), *own);
      } else {
        // A neighbour can send such copies (a forged sequence number at
        // its end) as often as it likes.
        QRX_LOG_AT(Level::Error, AREA_TARGET, ospf_intf.rx_log, RxLogKind::OwnLsa, solo.ls_db.now(),
                   "{} LSA Refresh fail {} '{}'", *this, base::dbg(*rx_lsa), "no current instance to reclaim with");
      }
    }
    if (!own) {
      // Not ours any more (or its sequence number is spent): flushed at
      // MaxAge as the network knows it.
      AREA_LOG(Level::Debug, "{} Flush {}", base::dbg(area_id()), *rx_lsa);
      rx_lsa->flush();
      own = rx_lsa;
    }
    // Flooded as our own: the sender gets it too. Within MinLSInterval of
    // our last answer for this LSA the database holds it to that
    // interval's end (the copy is acknowledged all the same), so that a
    // router with our router id gets one answer per interval.
    fal = store(own, nullptr, CreatedBy::TxOriginRefreshReclaim);
    (void)to_floodq(nullptr, fal);
    ack_needed = true;
  }

  if (ack_needed) tx_ls_ack(ospf_inst, ospf_intf, rx_neigh, fal.action, rx_lsa);
  return true;
}

void OspfArea::queue_incremental(OspfInst& ospf_inst, const std::shared_ptr<Lsa>& lsa) {
  switch (lsa->hdr.lsa_type) {
    case LsaType::NetworkSummary:
    case LsaType::AsbrSummary:
      AREA_LOG(Level::Trace, "{} Add LSA to incremental Area update queue {}", *this, base::dbg(*lsa));
      rw.incr_area_lsas.push_back(lsa);
      return;
    case LsaType::AsExternal:
      AREA_LOG(Level::Trace, "{} Add LSA to incremental AS update queue {}", *this, base::dbg(*lsa));
      ospf_inst.rw.incr_as_lsas.push_back(lsa);
      return;
    default: return;
  }
}

// ---------------------------------------------------------------- the flood step

void OspfArea::floodq_tx_lsas(OspfInst& ospf_inst) {
  AREA_LOG(Level::Debug, "Flood LSA's {}", *this);
  for (const auto& intf : child.ospf_intfs) {
    if (intf->rw.floodq_tx_lsas.empty()) continue;
    const base::Ipv4Addr dst = intf->tx_ip_dst_ipv4(packet::ospf::PacketType::LsUpdate, false, std::nullopt);
    (void)intf->tx_ls_update_lsas(ospf_inst, dst, intf->rw.floodq_tx_lsas, false);
    intf->rw.floodq_tx_lsas.clear();
  }
}

}  // namespace quarnrtd::ospf
