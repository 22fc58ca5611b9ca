// AS-external path calculation and the own ASBR role (see asbr.h).
#include "src/ospf/asbr.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/src/log.h"
#include "packet/src/ospf.h"
#include "packet/src/ospfv2.h"
#include "src/ospf/lsa.h"
#include "src/ospf/lsa_origin.h"
#include "src/ospf/ospf_area.h"
#include "src/ospf/ospf_inst.h"

namespace quarnrtd::ospf::asbr {

static constexpr std::string_view LOG_TARGET = "quarnrtd::ospf::asbr";

namespace {

using packet::ospf::AreaId;
using packet::ospf::Metric;
using packet::ospf::RouterClass;
using packet::ospf::RouterId;
using route::Ipv4PathCmn;
using route::PathType;

bool has_path_via(const route::network::Ipv4RouteDb& route_db, const base::Ipv4Net& prefix, const PathType& path_type) {
  const route::network::Ipv4PathEntry* entry = route_db.get_route_entry(prefix);
  if (entry == nullptr) return false;
  const auto& set = path_type.kind == PathType::Kind::ExternType1 ? entry->extern_type_1 : entry->extern_type_2;
  return set && set->find(path_type.router_id) != nullptr;
}

// The router's path for the prefix becomes `path` of `path_type` (none:
// no path). A path of the other type from the same router goes, so that
// one LSA never leaves two paths behind.
void set_external_path(route::network::Ipv4RouteDb& route_db, const base::Ipv4Net& prefix,
                       const PathType& path_type, std::optional<Ipv4PathCmn> path,
                       std::optional<Metric> fwd_distance = std::nullopt) {
  const PathType other = path_type.kind == PathType::Kind::ExternType1 ? PathType::extern_type_2(path_type.router_id)
                                                                       : PathType::extern_type_1(path_type.router_id);
  if (has_path_via(route_db, prefix, other)) route_db.as_external_del(prefix, other);
  if (path) {
    route_db.as_external_add(prefix, path_type, std::move(*path), fwd_distance);
  } else if (has_path_via(route_db, prefix, path_type)) {
    route_db.as_external_del(prefix, path_type);
  }
}

// Decides the one path the LSA gives its prefix and writes it.
void calc_external_routes(RouterId my_router_id, const Lsa& lsa, const route::router::RouterDb& router_routes,
                          route::network::Ipv4RouteDb& route_db) {
  QDEBUG("Calculate AS External route for {}", lsa);
  const std::optional<Metric> metric = lsa.metric();
  if (!metric) return;
  const RouterId asbr_id = lsa.hdr.lsa_router_id;
  if (asbr_id == my_router_id) {
    // Our own routes enter the table from the RIB, never from our LSAs.
    QERROR("Incremental AS External Update but ASBR is us {}", my_router_id);
    return;
  }
  const std::optional<base::Ipv4Net> prefix = lsa.network_route();
  if (!prefix) {
    QERROR("Cannot derive route from LSA {}", lsa);
    return;
  }
  const LsaBodyAsExternal* body = lsa.body.as_external();
  if (body == nullptr) return;
  const packet::ospf::AsExternalLsa& ext = body->external_lsa;
  const bool type_2 = ext.metric_opts.contains(packet::ospf::AsExtMetricOpts::E_TYPE_2);
  const PathType path_type = type_2 ? PathType::extern_type_2(asbr_id) : PathType::extern_type_1(asbr_id);

  if (lsa.hdr.lsa_age_get() == packet::ospfv2::MAX_AGE) {
    QDEBUG("Withdraw AS External route, MaxAge {}", lsa);
    set_external_path(route_db, *prefix, path_type, std::nullopt);
    return;
  }
  if (*metric == route::LS_INFINITY) {
    QTRACE("Ignore AS External route, infinite metric for {}", lsa);
    set_external_path(route_db, *prefix, path_type, std::nullopt);
    return;
  }
  const route::router::Ipv4RouterPath* asbr_path = router_routes.get_asbr(asbr_id);
  if (asbr_path == nullptr) {
    // Calculated again once the router epoch gives the ASBR a best path.
    QDEBUG("Ignore AS External route, no route to ASBR {} for {}", asbr_id, lsa);
    set_external_path(route_db, *prefix, path_type, std::nullopt);
    return;
  }

  // Where the traffic goes: to the ASBR, or to the forwarding address by
  // the route we have to it.
  Ipv4PathCmn via;
  std::optional<Metric> fwd_distance;
  if (ext.fwd_addr.to_u32() != 0) {
    std::optional<Ipv4PathCmn> fwd = forwarding_address_path(route_db, ext.fwd_addr);
    if (!fwd) {
      QDEBUG("Ignore AS External route, no route to forwarding address {} for {}", ext.fwd_addr, lsa);
      set_external_path(route_db, *prefix, path_type, std::nullopt);
      return;
    }
    via = std::move(*fwd);
    fwd_distance = via.metric;
  } else {
    via = Ipv4PathCmn{asbr_path->cmn.metric, asbr_path->cmn.ipv4_nhs, asbr_path->associated_area};
  }
  // A type 2 cost is the external metric alone; the distance to the ASBR
  // only breaks ties, which the network epoch does.
  const Metric cost = type_2 ? *metric : Metric(via.metric.value() + metric->value());
  set_external_path(route_db, *prefix, path_type, Ipv4PathCmn{cost, std::move(via.ipv4_nhs), via.ipv4_nhs_area_id},
                    fwd_distance);
}

// Our Router-LSA of every area, in area order, after a class change.
void reoriginate_router_lsas(OspfInst& ospf_inst) {
  // Origination may not change the area list, but a copy keeps the walk
  // safe whatever it does.
  const std::vector<std::shared_ptr<OspfArea>> areas = ospf_inst.child.ospf_areas;
  for (const auto& area : areas) originate_lsa(ospf_inst, BuildLsa::router(area));
}

}  // namespace

void as_external_incremental_update(const MyRouter& my_router, const std::shared_ptr<Lsa>& as_external_lsa,
                                    const route::router::RouterDb& router_routes,
                                    route::network::Ipv4RouteDb& route_db) {
  calc_external_routes(my_router.id, *as_external_lsa, router_routes, route_db);
}

std::optional<Ipv4PathCmn> forwarding_address_path(const route::network::Ipv4RouteDb& route_db,
                                                   base::Ipv4Addr fwd_addr) {
  for (int len = 32; len >= 0; --len) {
    const base::Ipv4Net prefix = base::Ipv4Net::make(fwd_addr, static_cast<std::uint8_t>(len))->trunc();
    const route::network::Ipv4PathEntry* entry = route_db.get_route_entry(prefix);
    if (entry == nullptr || !entry->current_best_path) continue;
    // The longest match decides (RFC 2328 16.4(3)): only an OSPF-internal
    // route leads to a forwarding address; when it is an external or a
    // discard route, the LSA is not used, whatever a shorter route says.
    const route::network::Ipv4NetworkPath& best = *entry->current_best_path;
    const route::network::IntraAreaPath* intra = entry->intra_area_best();
    if ((intra == nullptr && !entry->inter_area) || best.ipv4_nhs.empty()) return std::nullopt;
    AreaId nhs_area = route::NO_NHS_AREA;
    if (intra != nullptr) {
      nhs_area = intra->cmn.ipv4_nhs_area_id;
    } else if (const auto inter = entry->inter_area->best_paths_not_discard(); !inter.empty()) {
      nhs_area = inter.front()->cmn.ipv4_nhs_area_id;
    }
    Ipv4PathCmn out{best.metric, best.ipv4_nhs, nhs_area};
    // On a directly attached network the forwarding address is the
    // gateway itself.
    for (auto& nh : out.ipv4_nhs) {
      if (!nh.ipv4_addr) nh.ipv4_addr = fwd_addr;
    }
    route::sort_nhs(out.ipv4_nhs);
    return out;
  }
  return std::nullopt;
}

void my_asbr_start(OspfInst& ospf_inst) {
  ospf_inst.rw.my_router.router_class.remove(RouterClass::IR);
  ospf_inst.rw.my_router.router_class.insert(RouterClass::ASBR);
  QINFO("{} ASBR start", ospf_inst);
  reoriginate_router_lsas(ospf_inst);
}

void my_asbr_stop(OspfInst& ospf_inst) {
  RouterClass& c = ospf_inst.rw.my_router.router_class;
  c.remove(RouterClass::ASBR);
  if (!c.contains(RouterClass::ABR)) c.insert(RouterClass::IR);
  QINFO("{} ASBR stop", ospf_inst);
  reoriginate_router_lsas(ospf_inst);
}

}  // namespace quarnrtd::ospf::asbr
