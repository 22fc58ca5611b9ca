#include "src/ospf/abr.h"

#include <algorithm>

#include "base/src/log.h"
#include "src/ospf/ls_db.h"
#include "src/ospf/lsa_origin.h"
#include "src/ospf/ospf_area.h"
#include "src/ospf/ospf_inst.h"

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

}  // namespace quarnrtd::ospf::abr
