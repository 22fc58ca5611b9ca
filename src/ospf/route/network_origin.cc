// Origination of our LSAs that follow the network route table, and the
// application of the epoch's moves (see network_origin.h).
#include "src/ospf/route/network_origin.h"

#include <utility>

#include <fmt/format.h>

#include "base/src/log.h"
#include "src/ospf/abr.h"
#include "src/ospf/ls_db.h"
#include "src/ospf/lsa_origin.h"
#include "src/ospf/ospf_area.h"
#include "src/ospf/ospf_inst.h"

namespace quarnrtd::ospf::route::network {

static constexpr std::string_view LOG_TARGET = "quarnrtd::ospf::route::network";

using packet::ospf::LinkStateId;
using packet::ospfv2::LsaHdrKey;
using packet::ospfv2::LsaType;

LinkStateId own_summary_id(const OspfInst& ospf_inst, const base::Ipv4Net& prefix, const PathType& path_type,
                           Metric metric, AreaId nhs_area) {
  const auto targets = abr::summary_target_areas(ospf_inst, LsaType::NetworkSummary, path_type, metric, nhs_area);
  const OspfArea* area = nullptr;
  if (!targets.empty()) {
    area = targets.front().get();
  } else if (!ospf_inst.child.ospf_areas.empty()) {
    // Advertised nowhere now; the id is the one it would get.
    area = ospf_inst.child.ospf_areas.front().get();
  }
  if (area != nullptr) {
    if (auto id = own_lsa_id_for_prefix(area->solo.ls_db, ospf_inst.rw.my_router.id, LsaType::NetworkSummary,
                                        prefix)) {
      return *id;
    }
  }
  // No area at all, or no free id (logged): nothing can be advertised.
  return LinkStateId(prefix.network());
}

LinkStateId own_external_id(const OspfInst& ospf_inst, const base::Ipv4Net& prefix) {
  if (auto id = own_lsa_id_for_prefix(ospf_inst.solo.as_ls_db, ospf_inst.rw.my_router.id, LsaType::AsExternal,
                                      prefix)) {
    return *id;
  }
  return LinkStateId(prefix.network());
}

namespace {

// Takes our LSA `old` for the prefix out of the routing domain.
void flush_own_lsa(OspfInst& ospf_inst, const base::Ipv4Net& prefix, const NetworkRouteLsa& old, rib::Epoch epoch) {
  QDEBUG("{} {} old best route removed, Flush old lsa {}", base::dbg(epoch), prefix, old);
  switch (old.lsa_key.lsa_type) {
    case LsaType::NetworkSummary:
      // Never summarised into the path's own area; every other area's
      // stored key is looked up there.
      abr::flush_network_summary_lsa(ospf_inst, prefix, old.path_type.associated_area().value_or(NO_NHS_AREA));
      return;
    case LsaType::AsExternal:
      ospf_inst.flush_origin(FlushLsa{
          LsaHdrKey{LsaType::AsExternal, own_external_id(ospf_inst, prefix), ospf_inst.rw.my_router.id},
          std::nullopt});
      return;
    default:
      QERROR("{} {} {} should not flush an LSA", base::dbg(epoch), prefix, base::dbg(old.lsa_key.lsa_type));
      return;
  }
}

// Originates our LSA `lsa` for the prefix (a new instance replaces a
// stored one of the same key in place).
void originate_own_lsa(OspfInst& ospf_inst, const base::Ipv4Net& prefix, const NetworkRouteLsa& lsa,
                       rib::Epoch epoch) {
  QDEBUG("{} {} Route Originate New best path {}", base::dbg(epoch), prefix, lsa);
  switch (lsa.lsa_key.lsa_type) {
    case LsaType::NetworkSummary:
      abr::originate_summary_lsa(ospf_inst, prefix, LsaType::NetworkSummary, lsa.path_type, lsa.metric,
                                 lsa.ipv4_nhs_area_id);
      return;
    case LsaType::AsExternal: {
      ExternMetricType metric_type;
      if (lsa.path_type.kind == PathType::Kind::ExternType1) {
        metric_type = ExternMetricType::Type1;
      } else if (lsa.path_type.kind == PathType::Kind::ExternType2) {
        metric_type = ExternMetricType::Type2;
      } else {
        QERROR("{} {} invalid path type: {} -> {}", base::dbg(epoch), prefix, base::dbg(lsa.lsa_key.lsa_type),
               lsa.path_type);
        return;
      }
      originate_lsa(ospf_inst, BuildLsa::as_external(prefix, metric_type, lsa.metric));
      return;
    }
    default:
      QERROR("{} {} {} should not originate an LSA", base::dbg(epoch), prefix, base::dbg(lsa.lsa_key.lsa_type));
      return;
  }
}

// Our LSA for the prefix from `old` to `now` (either may be null).
void originate_and_flush_lsas(OspfInst& ospf_inst, const base::Ipv4Net& prefix, const NetworkRouteLsa* old,
                              const NetworkRouteLsa* now, rib::Epoch epoch) {
  if (old == nullptr && now == nullptr) return;
  if (old != nullptr && now != nullptr && *old == *now) return;

  if (old != nullptr && now != nullptr && old->lsa_key.lsa_type == now->lsa_key.lsa_type) {
    // The LSA stays, with new contents: a flush first would leave the
    // domain without the route until the new instance arrives.
    if (old->lsa_key.lsa_type == LsaType::NetworkSummary) {
      // The target areas may differ: new instances where it still goes,
      // flushes only where it no longer does.
      QDEBUG("{} {} best route changed, Move old lsa {}", base::dbg(epoch), prefix, *old);
      QDEBUG("{} {} Route Originate New best path {}", base::dbg(epoch), prefix, *now);
      abr::move_summary_lsa(ospf_inst, prefix, LsaType::NetworkSummary, old->path_type, old->metric,
                            old->ipv4_nhs_area_id, now->path_type, now->metric, now->ipv4_nhs_area_id);
      return;
    }
    if (old->lsa_key.lsa_type == LsaType::AsExternal && old->lsa_key == now->lsa_key) {
      QDEBUG("{} {} best route changed, Replace old lsa {}", base::dbg(epoch), prefix, *old);
      originate_own_lsa(ospf_inst, prefix, *now, epoch);
      return;
    }
  }
  if (old != nullptr) flush_own_lsa(ospf_inst, prefix, *old, epoch);
  if (now != nullptr) originate_own_lsa(ospf_inst, prefix, *now, epoch);
}

}  // namespace

bool Ipv4RouteDb::reoriginate_own_lsa(OspfInst& ospf_inst, const packet::ospfv2::LsaHdrKey& key) const {
  for (const auto& [prefix, entry] : db) {
    const auto& best = entry.current_best_path;
    if (best && best->lsa_originated && best->lsa_originated->lsa_key == key) {
      originate_own_lsa(ospf_inst, prefix, *best->lsa_originated, epoch);
      return true;
    }
  }
  return false;
}

void apply_own_lsa_moves(OspfInst& ospf_inst, Ipv4RouteDb& ipv4_routes, std::vector<OwnLsaMove>& moves) {
  for (OwnLsaMove& move : moves) {
    if (move.range_flush) abr::flush_network_summary_lsa(ospf_inst, move.range_flush->range, move.range_flush->area);
    if (const auto& r = move.range_origin) {
      abr::originate_summary_lsa(ospf_inst, r->range, LsaType::NetworkSummary, r->path_type, r->metric,
                                 r->ipv4_nhs_area_id);
    }
    if (move.new_lsa) {
      // Named as the LSDB stands now, after the moves before this one.
      NetworkRouteLsa& lsa = *move.new_lsa;
      lsa.lsa_key.lsa_id = lsa.lsa_key.lsa_type == LsaType::AsExternal
                               ? own_external_id(ospf_inst, move.prefix)
                               : own_summary_id(ospf_inst, move.prefix, lsa.path_type, lsa.metric,
                                                lsa.ipv4_nhs_area_id);
      auto it = ipv4_routes.db.find(move.prefix);
      if (it != ipv4_routes.db.end() && it->second.current_best_path &&
          it->second.current_best_path->lsa_originated) {
        it->second.current_best_path->lsa_originated->lsa_key = lsa.lsa_key;
      }
    }
    originate_and_flush_lsas(ospf_inst, move.prefix, move.old_lsa ? &*move.old_lsa : nullptr,
                             move.new_lsa ? &*move.new_lsa : nullptr, move.epoch);
  }
}

}  // namespace quarnrtd::ospf::route::network
