// The network route table's epoch: once per pass of the instance's loop,
// the prefixes amended since the last one, and the intra-area prefixes of
// the areas whose SPF ran, get their best path chosen again.
//
// The epoch evaluates a prefix's sets in kind order (intra-area first: the
// inter-area step needs to know whether an intra-area best path exists),
// then notes how our LSA for the prefix moves and only then decides the
// RIB signal, so that the signal and the current best path always change
// together. It chooses first and acts after: nothing is originated or
// flushed while the table is walked; the noted moves are applied once the
// walk is over, in the order the prefixes were evaluated
// (network_origin.cc), so our LSAs go out in that same order.

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/src/log.h"
#include "src/ospf/lsa_origin.h"
#include "src/ospf/ospf_area.h"
#include "src/ospf/ospf_inst.h"
#include "src/ospf/route/network.h"
#include "src/ospf/route/network_origin.h"

namespace quarnrtd::ospf::route::network {

static constexpr std::string_view LOG_TARGET = "quarnrtd::ospf::route::network";

namespace {

using packet::ospfv2::LsaHdrKey;
using packet::ospfv2::LsaType;


// Route types of a network this router is attached to: the kernel has the
// route already, the RIB must not get it from OSPF.
constexpr IntraAreaType CONNECTED_TYPES = intra_area_type::CONNECTED_NETWORK |
                                          intra_area_type::CONNECTED_ROUTER_VIA_P2P |
                                          intra_area_type::CONNECTED_ROUTER_VIA_NETWORK |
                                          intra_area_type::CONNECTED_STUB_NETWORK;

void sort_unique_nhs(rib::Ipv4Nhs& nhs) {
  sort_nhs(nhs);
  nhs.erase(std::unique(nhs.begin(), nhs.end()), nhs.end());
}

}  // namespace

bool IntraAreaPath::epoch_goes(const OspfInst& ospf_inst, const base::Ipv4Net& prefix,
                               std::span<const AreaId> spf_has_run) {
  if (!ospf_inst.ospf_area_get_rc(area_id)) {
    QERROR("Epoch Route {}, failed to find OSPF Area for {}", prefix, *this);
    return true;
  }
  if (implicit_del && std::find(spf_has_run.begin(), spf_has_run.end(), area_id) != spf_has_run.end()) {
    // The area's SPF ran and did not reach the prefix again.
    QDEBUG("Epoch Intra-Area Route Delete {} {} {}", prefix, area_id, base::dbg(cmn.ipv4_nhs));
    return true;
  }
  // The area's next SPF run must confirm the path.
  implicit_del = true;
  return false;
}

bool IntraAreaPath::better_than(const IntraAreaPath& other) const {
  if (cmn.metric != other.cmn.metric) return cmn.metric < other.cmn.metric;
  return area_id > other.area_id;
}

Ipv4NetworkPath IntraAreaPath::epoch_best(OspfInst& ospf_inst, const base::Ipv4Net& prefix, OwnLsaMove& move) const {
  QDEBUG("Epoch Route Latest {} {}", prefix, *this);
  Ipv4NetworkPath best;
  best.rib_suppress = route_type.intersects(CONNECTED_TYPES);
  best.metric = cmn.metric;
  best.ipv4_nhs = rib::Ipv4Nhs(cmn.ipv4_nhs);
  sort_nhs(best.ipv4_nhs);
  const std::shared_ptr<OspfArea> area = ospf_inst.ospf_area_get_rc(area_id);
  const SummaryRangeMatch range = area ? area->summary_range_add_find_match(prefix) : SummaryRangeMatch::none();
  switch (range.kind) {
    case SummaryRangeMatch::Kind::None: {
      const PathType path_type = PathType::intra_area(area_id, route_type);
      const RouterId me = ospf_inst.rw.my_router.id;
      best.lsa_originated = NetworkRouteLsa{
          LsaHdrKey{LsaType::NetworkSummary, own_summary_id(ospf_inst, prefix, path_type, cmn.metric, area_id), me},
          cmn.metric, path_type, area_id};
      break;
    }
    case SummaryRangeMatch::Kind::MaintainLsa: break;
    case SummaryRangeMatch::Kind::UpdateLsa:
      // The range's first network: the range is advertised instead of it.
      move.range_origin = OwnLsaMove::RangeOrigin{
          range.range, PathType::intra_area(area_id, intra_area_type::SUMMARY_RANGE_NETWORK), range.metric,
          cmn.ipv4_nhs_area_id};
      break;
  }
  return best;
}

std::vector<const InterAreaPath*> InterAreaPaths::best_paths(bool include_discard) const {
  std::vector<const InterAreaPath*> out;
  for (const auto& p : paths) {
    if (!include_discard && p.flags.contains(inter_area_flags::DISCARD_ROUTE)) continue;
    if (out.empty() || p.cmn.metric < out.front()->cmn.metric) {
      out.assign(1, &p);
    } else if (p.cmn.metric == out.front()->cmn.metric) {
      out.push_back(&p);
    }
  }
  return out;
}

std::optional<Ipv4NetworkPath> InterAreaPaths::epoch(OspfInst& ospf_inst, const base::Ipv4Net& prefix,
                                                     bool intra_is_best) const {
  if (explicit_del) {
    QDEBUG("Epoch Inter-Area Route Delete {} {}", prefix, base::dbg(paths));
    return std::nullopt;
  }
  QDEBUG("Epoch Route Add or Update {} {}", prefix, *this);
  const bool own_range = std::any_of(paths.begin(), paths.end(), [](const InterAreaPath& p) {
    return p.flags.contains(inter_area_flags::DISCARD_ROUTE);
  });
  std::vector<const InterAreaPath*> best;
  if (own_range) {
    // Our range is active: another border router's summary of it would
    // route the range away from its own area, and pass it back into it.
    for (const auto& p : paths) {
      if (p.flags.contains(inter_area_flags::DISCARD_ROUTE)) best.push_back(&p);
    }
  } else {
    best = best_paths_not_discard();
  }
  if (best.empty()) {
    QERROR("Failed to find any best path {}", *this);
    return std::nullopt;
  }
  Ipv4NetworkPath out;
  out.metric = best.front()->cmn.metric;
  for (const InterAreaPath* p : best) {
    for (const auto& nh : p->cmn.ipv4_nhs) out.ipv4_nhs.push_back(nh);
  }
  sort_unique_nhs(out.ipv4_nhs);
  if (!intra_is_best && !own_range) {
    // A discard route is ours already (the range's summary); only a path
    // learned from another border router is passed on.
    {
      const InterAreaPath& first = *best.front();
      const RouterId me = ospf_inst.rw.my_router.id;
      const PathType path_type = PathType::inter_area(me, first.associated_area);
      const AreaId nhs_area = first.cmn.ipv4_nhs_area_id;
      out.lsa_originated = NetworkRouteLsa{
          LsaHdrKey{LsaType::NetworkSummary, own_summary_id(ospf_inst, prefix, path_type, out.metric, nhs_area), me},
          out.metric, path_type, nhs_area};
    }
  }
  return out;
}

std::optional<Ipv4NetworkPath> ExternalPaths::epoch(OspfInst& ospf_inst, const base::Ipv4Net& prefix,
                                                    ExternMetricType metric_type) {
  if (explicit_del) {
    QDEBUG("Epoch External Route Delete {} {}", prefix, base::dbg(paths));
    return std::nullopt;
  }
  const RouterId me = ospf_inst.rw.my_router.id;
  const ExternalPath* own = find(me);
  QDEBUG("Epoch External Route Add or Update {} {}", prefix, *this);
  if (paths.empty()) {
    QERROR("Failed to find best metric {}", *this);
    return std::nullopt;
  }
  Metric lowest = paths.front().cmn.metric;
  for (const auto& p : paths) lowest = std::min(lowest, p.cmn.metric);
  // Type 2 paths of equal metric are not equal: the nearest forwarding
  // address, or ASBR where the LSA names none, wins (we are at distance 0,
  // an ASBR without a best path is farthest). Type 1 metrics already
  // include the distance.
  auto asbr_distance = [&](const ExternalPath& p) -> std::uint64_t {
    if (p.asbr_router_id == me) return 0;
    if (p.fwd_distance) return (*p.fwd_distance).value();
    const auto* to_asbr = ospf_inst.solo.router_routes.get_asbr(p.asbr_router_id);
    return to_asbr != nullptr ? to_asbr->cmn.metric.value() : UINT64_MAX;
  };
  std::uint64_t nearest = 0;
  if (metric_type == ExternMetricType::Type2) {
    nearest = UINT64_MAX;
    for (const auto& p : paths) {
      if (p.cmn.metric == lowest) nearest = std::min(nearest, asbr_distance(p));
    }
  }
  auto chosen = [&](const ExternalPath& p) {
    return p.cmn.metric == lowest && (metric_type != ExternMetricType::Type2 || asbr_distance(p) == nearest);
  };

  track_lsa_originated = own != nullptr;
  Ipv4NetworkPath out;
  // Our own redistributed route came from the RIB; it never goes back.
  out.rib_suppress = own != nullptr;
  out.metric = lowest;
  for (const auto& p : paths) {
    if (!chosen(p)) continue;
    for (const auto& nh : p.cmn.ipv4_nhs) out.ipv4_nhs.push_back(nh);
  }
  sort_unique_nhs(out.ipv4_nhs);
  if (own != nullptr) {
    // We advertise our own route at our own cost, not another ASBR's.
    const PathType path_type =
        metric_type == ExternMetricType::Type1 ? PathType::extern_type_1(me) : PathType::extern_type_2(me);
    out.lsa_originated = NetworkRouteLsa{LsaHdrKey{LsaType::AsExternal, own_external_id(ospf_inst, prefix), me},
                                         own->cmn.metric, path_type, NO_NHS_AREA};
  }
  return out;
}

Ipv4NetworkPath::RibDecision Ipv4NetworkPath::suppress_rib_signal(const std::optional<Ipv4NetworkPath>& current,
                                                                  const std::optional<Ipv4NetworkPath>& latest,
                                                                  const base::Ipv4Net& prefix) {
  if (latest && latest->rib_suppress) {
    if (current && current->rib_suppress) {
      QTRACE("Epoch {}, Existing route remains Suppressed, RIB update suppress {}", prefix, *latest);
      return {true, false};
    }
    if (current) {
      QTRACE("Epoch {}, path change Not Suppressed -> Suppressed, RIB update delete existing {}, suppress {}", prefix,
             *current, *latest);
      return {true, true};
    }
    QTRACE("Epoch {}, RIB update suppress, New route is Suppressed {}", prefix, *latest);
    return {true, false};
  }
  if (latest) {
    if (current && current->rib_suppress) {
      QTRACE("Epoch {}, path change Suppressed -> Not Suppressed, do not suppress RIB update", prefix);
      return {false, false};
    }
    if (current && current->ipv4_nhs == latest->ipv4_nhs) {
      QTRACE("Epoch {} RIB update suppress, identical nhs current {} vs next {}", prefix, *current, *latest);
      return {true, false};
    }
    return {false, false};
  }
  if (current && current->rib_suppress) {
    QTRACE("Epoch {}, RIB Del suppress, Old route was suppressed {}", prefix, *current);
    return {true, false};
  }
  if (!current) QTRACE("Epoch {}, No new or old route, entry will be removed", prefix);
  return {false, false};
}

IntraAreaPath* Ipv4PathEntry::intra_area_path(AreaId area) {
  for (auto& p : intra_area) {
    if (p.area_id == area) return &p;
  }
  return nullptr;
}

const IntraAreaPath* Ipv4PathEntry::intra_area_path(AreaId area) const {
  return const_cast<Ipv4PathEntry*>(this)->intra_area_path(area);
}

const IntraAreaPath* Ipv4PathEntry::intra_area_best() const {
  const std::optional<AreaId> chosen = intra_area_chosen();
  return chosen ? intra_area_path(*chosen) : nullptr;
}

std::optional<rib::SignalToRib> Ipv4PathEntry::run_epoch(const base::Ipv4Net& prefix, OspfInst& ospf_inst,
                                                        std::span<const AreaId> spf_has_run, OwnLsaMove& move) {
  // Every kind is evaluated, also below the best one: a withdrawn set goes
  // and our own external route keeps its flag whatever wins.
  std::optional<Ipv4NetworkPath> intra_best;
  std::optional<Ipv4NetworkPath> inter_best;
  std::optional<Ipv4NetworkPath> type_1_best;
  std::optional<Ipv4NetworkPath> type_2_best;
  const std::optional<AreaId> was_chosen = intra_area_chosen();
  if (!intra_area.empty() || was_chosen) {
    erase_if(intra_area, [&](IntraAreaPath& p) { return p.epoch_goes(ospf_inst, prefix, spf_has_run); });
    const IntraAreaPath* chosen = nullptr;
    for (const auto& p : intra_area) {
      if (chosen == nullptr || p.better_than(*chosen)) chosen = &p;
    }
    const std::optional<AreaId> chosen_area = chosen ? std::optional<AreaId>(chosen->area_id) : std::nullopt;
    if (was_chosen && was_chosen != chosen_area) {
      // The prefix leaves the ranges of the area it was chosen in: that
      // area's range summary goes with its last network.
      if (const auto area = ospf_inst.ospf_area_get_rc(*was_chosen)) {
        const SummaryRangeMatch range = area->summary_range_del_find_match(prefix);
        if (range.kind == SummaryRangeMatch::Kind::UpdateLsa) {
          move.range_flush = OwnLsaMove::RangeFlush{range.range, *was_chosen};
        }
      }
    }
    set_intra_area_chosen(chosen_area);
    if (chosen != nullptr) intra_best = chosen->epoch_best(ospf_inst, prefix, move);
  }
  if (inter_area) {
    inter_best = inter_area->epoch(ospf_inst, prefix, intra_best.has_value());
    if (!inter_best) inter_area.reset();
  }
  if (extern_type_1) {
    type_1_best = extern_type_1->epoch(ospf_inst, prefix, ExternMetricType::Type1);
    if (!type_1_best) extern_type_1.reset();
  }
  if (extern_type_2) {
    type_2_best = extern_type_2->epoch(ospf_inst, prefix, ExternMetricType::Type2);
    if (!type_2_best) extern_type_2.reset();
  }

  // Strictly by kind: metrics of different kinds are never compared.
  std::optional<Ipv4NetworkPath> latest = intra_best   ? std::move(intra_best)
                                          : inter_best ? std::move(inter_best)
                                          : type_1_best ? std::move(type_1_best)
                                                        : std::move(type_2_best);
  QDEBUG("Epoch Route {} derived new best path {}", prefix, base::dbg(latest));

  QDEBUG("{} {} Route Originate / Flush Old best path {}", base::dbg(epoch), prefix, base::dbg(current_best_path));
  move.epoch = epoch;
  if (current_best_path && current_best_path->lsa_originated) move.old_lsa = *current_best_path->lsa_originated;
  if (latest && latest->lsa_originated) move.new_lsa = *latest->lsa_originated;

  const Ipv4NetworkPath::RibDecision decision = Ipv4NetworkPath::suppress_rib_signal(current_best_path, latest, prefix);
  QDEBUG("{} {} update path {} -> {}", base::dbg(epoch), prefix, base::dbg(current_best_path), base::dbg(latest));
  current_best_path = std::move(latest);

  std::optional<rib::SignalToRib> signal;
  if (decision.send_del) {
    QTRACE("{} {} Sending explicit Del RIB signal {}", base::dbg(epoch), prefix, base::dbg(current_best_path));
    signal = rib::SignalToRib::del(prefix);
  } else if (decision.suppress) {
    QTRACE("{} {} suppress RIB signal {}", base::dbg(epoch), prefix, base::dbg(current_best_path));
  } else if (!current_best_path) {
    signal = rib::SignalToRib::del(prefix);
  } else {
    signal = rib::SignalToRib::add_or_update(rib::Ipv4Route{prefix, current_best_path->ipv4_nhs.to_vector()});
  }
  if (signal) QDEBUG("{} {} generate '{}'", base::dbg(epoch), prefix, *signal);
  return signal;
}

std::vector<rib::SignalToRib> Ipv4RouteDb::update_epoch(OspfInst& ospf_inst) {
  std::vector<rib::SignalToRib> out;
  // What the last epoch changed is this one's: an epoch with nothing to do
  // changed nothing, and the pass that asks after every epoch must not
  // find the older list (nor requeue its externals) again.
  internal_changed_.clear();
  if (!status.contains(ipv4_route_db_status::EPOCH_PENDING) && spf_has_run.empty()) return out;
  QDEBUG("{} Ending", base::dbg(epoch));

  std::vector<AreaId> ran = spf_has_run;
  std::sort(ran.begin(), ran.end());
  ran.erase(std::unique(ran.begin(), ran.end()), ran.end());

  // The amended prefixes, then the intra-area prefixes of the areas that
  // ran SPF (each once). No other entry can have changed since its last
  // evaluation, so the rest of the table is not walked.
  std::vector<base::Ipv4Net> visit = take_dirty();
  if (!ran.empty()) {
    PrefixSet listed;
    listed.reserve(visit.size());
    for (const auto& prefix : visit) listed.insert(prefix);
    for (const AreaId a : ran) {
      auto it = area_index_.find(a);
      if (it == area_index_.end()) continue;
      for (const auto& prefix : it->second) {
        if (listed.insert(prefix)) visit.push_back(prefix);
      }
    }
  }

  // An internal route's best path before the epoch, compared once the
  // moves have named our LSAs.
  struct InternalBefore {
    base::Ipv4Net prefix;
    bool internal_before = false;
    std::optional<Ipv4NetworkPath> best_before;
  };
  std::vector<InternalBefore> internal;
  std::vector<OwnLsaMove> moves;
  for (const auto& prefix : visit) {
    auto it = db.find(prefix);
    if (it == db.end()) continue;
    Ipv4PathEntry& entry = it->second;
    std::vector<AreaId> intra_before;
    for (const auto& p : entry.intra_area) intra_before.push_back(p.area_id);
    // Only internal routes are compared: external ones never lead to a
    // forwarding address, and copying their paths would cost at scale.
    const bool internal_before = !entry.intra_area.empty() || entry.inter_area;
    std::optional<Ipv4NetworkPath> best_before;
    if (internal_before) best_before = entry.current_best_path;
    count_out(entry);
    OwnLsaMove move;
    move.prefix = it->first;
    std::optional<rib::SignalToRib> signal = entry.run_epoch(it->first, ospf_inst, ran, move);
    if (!move.is_empty()) moves.push_back(std::move(move));
    if (internal_before || !entry.intra_area.empty() || entry.inter_area) {
      internal.push_back({it->first, internal_before, std::move(best_before)});
    }
    // Sets other than the intra-area path go only when they hold no path
    // (emptied by deletions, which unlinked them already).
    for (const AreaId a : intra_before) {
      if (entry.intra_area_path(a) == nullptr) unlink_area(a, it->first);
    }
    if (signal) out.push_back(std::move(*signal));
    if (entry.has_active_path()) {
      count_in(entry);
    } else {
      erase_entry(it);
    }
  }

  // Chosen; now our LSAs move, in the order chosen.
  apply_own_lsa_moves(ospf_inst, *this, moves);
  for (auto& i : internal) {
    const auto it = db.find(i.prefix);
    const Ipv4NetworkPath* now = it != db.end() && it->second.current_best_path ? &*it->second.current_best_path : nullptr;
    const bool same = i.best_before ? now != nullptr && *now == *i.best_before : now == nullptr;
    if (!i.internal_before || !same) internal_changed_.push_back(i.prefix);
  }

  status.remove(ipv4_route_db_status::EPOCH_PENDING);
  spf_has_run.clear();
  epoch.next_epoch();
  QDEBUG("{} Starting", base::dbg(epoch));
  return out;
}


}  // namespace quarnrtd::ospf::route::network
