#include "src/ospf/abr.h"

#include <algorithm>

#include "base/src/log.h"
#include "src/ospf/ls_db.h"
#include "src/ospf/lsa.h"
#include "src/ospf/lsa_origin.h"
#include "src/ospf/ospf_area.h"
#include "src/ospf/ospf_inst.h"
#include "src/ospf/route/network.h"
#include "src/ospf/route/router.h"

namespace quarnrtd::ospf::abr {

static constexpr std::string_view LOG_TARGET = "quarnrtd::ospf::abr";

using base::Ipv4Net;
using packet::ospf::AreaId;
using packet::ospf::LinkStateId;
using packet::ospf::Metric;
using packet::ospf::RouterId;
using packet::ospfv2::LsaHdrKey;
using packet::ospfv2::LsaType;
using packet::ospfv2::MAX_AGE;
using route::PathType;

namespace {

using Areas = std::vector<std::shared_ptr<OspfArea>>;

Ipv4Net host_net(RouterId id) { return *Ipv4Net::make(id.addr(), 32); }

// Our live summary of `ipv4_net` in the area, if we hold one.
std::optional<LsaHdrKey> own_summary_key(const OspfInst& ospf_inst, const OspfArea& area, const Ipv4Net& ipv4_net,
                                         LsaType lsa_type) {
  const RouterId me = ospf_inst.rw.my_router.id;
  std::optional<LinkStateId> id;
  if (lsa_type == LsaType::AsbrSummary) {
    id = LinkStateId(ipv4_net.addr());
  } else {
    id = own_lsa_id_for_prefix(area.solo.ls_db, me, lsa_type, ipv4_net);
  }
  if (!id) return std::nullopt;
  const LsaHdrKey key{lsa_type, *id, me};
  const LsDbItem* item = area.solo.ls_db.item_get_raw(key);
  // Already at MaxAge: flushed once, nothing more to do.
  if (item == nullptr || !item->originate || item->lsa->hdr.lsa_age_get() == MAX_AGE) return std::nullopt;
  return key;
}

void flush_in(OspfInst& ospf_inst, const Ipv4Net& ipv4_net, LsaType lsa_type, const Areas& areas) {
  for (const auto& area : areas) {
    if (auto key = own_summary_key(ospf_inst, *area, ipv4_net, lsa_type)) {
      QDEBUG("Route flush {} {} {}", base::dbg(area->area_id()), base::dbg(lsa_type), ipv4_net);
      area->flush_lsa_using_key(ospf_inst, *key);
    }
  }
}

Areas all_but(const OspfInst& ospf_inst, AreaId skip) {
  Areas out;
  for (const auto& area : ospf_inst.child.ospf_areas) {
    if (area->area_id() != skip) out.push_back(area);
  }
  return out;
}

}  // namespace

Areas summary_target_areas(const OspfInst& ospf_inst, const PathType& path_type, Metric path_metric,
                           AreaId path_ipv4_nhs_area_id) {
  Areas out;
  // Unreachable destinations are not advertised, external routes never
  // summarised.
  if (path_metric >= route::LS_INFINITY) return out;
  const auto path_area = path_type.associated_area();
  if (!path_area) return out;
  for (const auto& area : ospf_inst.child.ospf_areas) {
    if (area->area_id() == *path_area || area->area_id() == path_ipv4_nhs_area_id) continue;
    out.push_back(area);
  }
  return out;
}

Areas summary_target_areas(const OspfInst& ospf_inst, LsaType lsa_type, const PathType& path_type,
                           Metric path_metric, AreaId path_ipv4_nhs_area_id) {
  // Inter-area routes to networks are passed on only from the backbone
  // (RFC 2328 section 12.4.3): one learned in another area goes back
  // nowhere. (An ASBR-summary always names its path InterArea, whatever
  // reached the router.)
  if (lsa_type == LsaType::NetworkSummary && path_type.kind == PathType::Kind::InterArea &&
      path_type.area != AreaId::from_u32(0)) {
    return {};
  }
  return summary_target_areas(ospf_inst, path_type, path_metric, path_ipv4_nhs_area_id);
}

void originate_summary_lsa(OspfInst& ospf_inst, const Ipv4Net& ipv4_net, LsaType lsa_type, const PathType& path_type,
                           Metric path_metric, AreaId path_ipv4_nhs_area_id) {
  for (const auto& area : summary_target_areas(ospf_inst, lsa_type, path_type, path_metric, path_ipv4_nhs_area_id)) {
    QDEBUG("Route originate {} {} {} {}", base::dbg(area->area_id()), base::dbg(lsa_type), ipv4_net,
           base::dbg(path_metric));
    if (lsa_type == LsaType::NetworkSummary) {
      originate_lsa(ospf_inst, BuildLsa::network_summary(area, ipv4_net, path_metric));
    } else if (lsa_type == LsaType::AsbrSummary) {
      originate_lsa(ospf_inst, BuildLsa::asbr_summary(area, RouterId(ipv4_net.addr()), path_metric));
    } else {
      QERROR("Cannot originate Summary LSA for {} ({})", base::dbg(lsa_type), ipv4_net);
      return;
    }
  }
}

void originate_network_summary_lsa(OspfInst& ospf_inst, const Ipv4Net& ipv4_net, const PathType& path_type,
                                   Metric path_metric, AreaId path_ipv4_nhs_area_id) {
  originate_summary_lsa(ospf_inst, ipv4_net, LsaType::NetworkSummary, path_type, path_metric, path_ipv4_nhs_area_id);
}

void originate_asbr_summary_lsa(OspfInst& ospf_inst, RouterId asbr_router_id, AreaId associated_area,
                                Metric path_metric, AreaId path_ipv4_nhs_area_id) {
  originate_summary_lsa(ospf_inst, host_net(asbr_router_id), LsaType::AsbrSummary,
                        PathType::inter_area(asbr_router_id, associated_area), path_metric, path_ipv4_nhs_area_id);
}

void flush_network_summary_lsa(OspfInst& ospf_inst, const Ipv4Net& ipv4_net, AreaId associated_area) {
  flush_in(ospf_inst, ipv4_net, LsaType::NetworkSummary, all_but(ospf_inst, associated_area));
}

void flush_asbr_summary_lsa(OspfInst& ospf_inst, RouterId asbr_router_id, AreaId associated_area) {
  flush_in(ospf_inst, host_net(asbr_router_id), LsaType::AsbrSummary, all_but(ospf_inst, associated_area));
}

void flush_network_summary_lsa_in(OspfInst& ospf_inst, const Ipv4Net& ipv4_net, const Areas& areas) {
  flush_in(ospf_inst, ipv4_net, LsaType::NetworkSummary, areas);
}

void flush_asbr_summary_lsa_in(OspfInst& ospf_inst, RouterId asbr_router_id, const Areas& areas) {
  flush_in(ospf_inst, host_net(asbr_router_id), LsaType::AsbrSummary, areas);
}

void move_summary_lsa(OspfInst& ospf_inst, const Ipv4Net& ipv4_net, LsaType lsa_type, const PathType& old_path_type,
                      Metric old_metric, AreaId old_nhs_area_id, const PathType& new_path_type, Metric new_metric,
                      AreaId new_nhs_area_id) {
  const Areas before = summary_target_areas(ospf_inst, lsa_type, old_path_type, old_metric, old_nhs_area_id);
  const Areas after = summary_target_areas(ospf_inst, lsa_type, new_path_type, new_metric, new_nhs_area_id);
  Areas gone;
  for (const auto& area : before) {
    if (std::find(after.begin(), after.end(), area) == after.end()) gone.push_back(area);
  }
  // The new instances first: an area that stays targeted keeps the route
  // throughout.
  originate_summary_lsa(ospf_inst, ipv4_net, lsa_type, new_path_type, new_metric, new_nhs_area_id);
  flush_in(ospf_inst, ipv4_net, lsa_type, gone);
}

// ---------------------------------------------------------------- inter-area calculation

namespace {

constexpr AreaId BACKBONE = AreaId::from_u32(0);

bool has_network_summary_path(const route::network::Ipv4RouteDb& ipv4_routes, const Ipv4Net& prefix, RouterId abr_id,
                              AreaId area_id) {
  const route::network::Ipv4PathEntry* entry = ipv4_routes.get_route_entry(prefix);
  if (entry == nullptr || !entry->inter_area) return false;
  const route::network::InterAreaPath* path = entry->inter_area->find(abr_id);
  return path != nullptr && path->associated_area == area_id;
}

bool has_router_summary_path(const route::router::RouterDb& router_routes, RouterId asbr_id, RouterId abr_id,
                             AreaId area_id) {
  auto it = router_routes.db.find(asbr_id);
  return it != router_routes.db.end() && it->second.inter_area &&
         it->second.inter_area->find_associated_area_index(area_id, abr_id).has_value();
}

base::Status calc_inter_area_routes(RouterId my_router_id, AreaId lsa_area_id, const Lsa& lsa,
                                    route::router::RouterDb& router_routes, route::network::Ipv4RouteDb& ipv4_routes) {
  QDEBUG("Calculate incremental Inter-Area route for {}", lsa);
  const LsaType lsa_type = lsa.hdr.lsa_type;
  // Both summary types are decoded into the same body; the header's type
  // tells them apart.
  const auto* summary = lsa.body.as_summary();
  if ((lsa_type != LsaType::NetworkSummary && lsa_type != LsaType::AsbrSummary) || summary == nullptr) {
    return {};
  }
  const Metric lsa_metric = summary->summary_lsa.metric;
  const RouterId abr_id = lsa.hdr.lsa_router_id;
  if (abr_id == my_router_id) {
    QERROR("Incremental Summary Update but ABR is us {}", my_router_id);
    return {};
  }
  // Only a network summary names a network; an ASBR-summary's mask means
  // nothing (peers send 0 or anything), so its prefix is not checked.
  std::optional<Ipv4Net> prefix = lsa.network_route();
  if (lsa_type == LsaType::AsbrSummary) {
    prefix = Ipv4Net::make(lsa.hdr.lsa_id.addr(), 32);
  } else if (!prefix) {
    std::string text = fmt::format("Cannot derive route from LSA {}", base::dbg(lsa));
    QERROR("{}", text);
    return base::Error::other(std::move(text));
  }
  // The ASBR an ASBR-summary leads to; the prefix serves only log lines.
  const RouterId asbr_id(lsa.hdr.lsa_id.addr());

  // A flushed instance, or one that declares the destination unreachable,
  // replaces whatever path the ABR's earlier instance gave: keeping it would
  // leave a route the ABR no longer offers until the ABR itself goes away.
  // Only a path that is there is withdrawn: such instances also arrive for
  // destinations we never had a path to (an ABR that was never reachable,
  // a first instance at LSInfinity), and the tables treat deleting a
  // missing path as an error.
  auto withdraw = [&] {
    if (lsa_type == LsaType::NetworkSummary) {
      if (has_network_summary_path(ipv4_routes, *prefix, abr_id, lsa_area_id)) {
        QDEBUG("Calculated InterArea Network Route Del {}", *prefix);
        ipv4_routes.summary_del(*prefix, PathType::inter_area(abr_id, lsa_area_id));
      }
    } else if (has_router_summary_path(router_routes, asbr_id, abr_id, lsa_area_id)) {
      QDEBUG("Calculated InterArea Router Route Del ASBR {} ABR {}", asbr_id, abr_id);
      router_routes.summary_del(asbr_id, lsa_area_id, abr_id);
    }
  };
  if (lsa.hdr.lsa_age_get() >= MAX_AGE || lsa_metric >= route::LS_INFINITY) {
    withdraw();
    return {};
  }

  const route::router::Ipv4RouterPath* abr_path = router_routes.get_abr(abr_id, lsa_area_id);
  if (abr_path == nullptr) {
    // The ABR is not reachable in the summary's area: a path it gave
    // before leads nowhere now and goes. Nothing is kept aside: the ABR's
    // summaries are queued again once it becomes reachable in this area.
    QDEBUG("Calculate InterArea Route {}, Missing Route to ABR {} in {}", *prefix, abr_id, lsa_area_id);
    withdraw();
    return {};
  }
  route::Ipv4PathCmn path{Metric(abr_path->cmn.metric.value() + lsa_metric.value()), abr_path->cmn.ipv4_nhs,
                          abr_path->cmn.ipv4_nhs_area_id};
  if (lsa_type == LsaType::NetworkSummary) {
    const PathType path_type = PathType::inter_area(abr_id, lsa_area_id);
    QDEBUG("Calculated InterArea Network Route Add {} -> {} {}", *prefix, path_type, path);
    ipv4_routes.summary_add(*prefix, path_type, std::move(path));
  } else {
    route::router::Ipv4RouterPath router_path{lsa_area_id, abr_id, std::move(path)};
    QDEBUG("Calculated InterArea Router Route Add {} -> {}", asbr_id, router_path);
    router_routes.summary_add(asbr_id, std::move(router_path));
  }
  return {};
}

}  // namespace

route::router::RouterEpochChanges router_epoch(OspfInst& ospf_inst) {
  auto& router_routes = ospf_inst.solo.router_routes;
  auto& ipv4_routes = ospf_inst.solo.ipv4_routes;
  route::router::RouterEpochChanges changes = router_routes.update_epoch(ospf_inst);
  if (changes.abr_unreachable.empty() && changes.abr_area_lost.empty()) {
    if (!changes.asbr_unreachable.empty()) ipv4_routes.asbr_del(changes.asbr_unreachable);
    return changes;
  }
  if (!changes.abr_unreachable.empty()) {
    ipv4_routes.abr_del(changes.abr_unreachable);
    router_routes.abr_del(std::nullopt, changes.abr_unreachable);
  }
  for (const auto& loss : changes.abr_area_lost) {
    const std::vector<RouterId> ids{loss.abr};
    ipv4_routes.abr_del(ids, loss.area);
    router_routes.abr_del(loss.area, ids);
  }
  // The ASBRs those ABRs led to settle now: a second epoch, which changes
  // no ABR (their intra-area paths stay as they are).
  changes.append(router_routes.update_epoch(ospf_inst));
  if (!changes.asbr_unreachable.empty()) ipv4_routes.asbr_del(changes.asbr_unreachable);
  return changes;
}

base::Status summary_incremental_update(const MyRouter& my_router, AreaId lsa_area_id,
                                        const std::shared_ptr<Lsa>& summary_lsa,
                                        route::router::RouterDb& router_routes,
                                        route::network::Ipv4RouteDb& ipv4_routes) {
  if (my_router.router_class.contains(packet::ospf::RouterClass::ABR) && lsa_area_id != BACKBONE) return {};
  return calc_inter_area_routes(my_router.id, lsa_area_id, *summary_lsa, router_routes, ipv4_routes);
}

}  // namespace quarnrtd::ospf::abr
