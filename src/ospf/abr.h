// This router's summary LSAs as an area border router: into which areas
// the summary of a destination goes, and its origination and flush. The
// route tables' epochs call these whenever a best path comes up, changes
// or goes away; building, numbering, installing and flooding the LSA is
// the origination code's, so nothing here keeps state.
//
// A destination reached in area A with next hops in area N is summarised
// into every area but A and N; an unreachable one (LSInfinity), an
// external route and an inter-area route to a network learned outside the
// backbone into none. When a best path moves, its summary is
// originated into the new set of areas and flushed only from the areas
// that left the set: a flush followed by an origination of the same key
// would leave the area without the route in between.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "base/src/ip.h"
#include "base/src/result.h"
#include "packet/src/ospf.h"
#include "packet/src/ospfv2.h"
#include "src/ospf/route/path.h"

namespace quarnrtd::ospf {
class Lsa;
class OspfArea;
class OspfInst;
struct MyRouter;
namespace route::network {
class Ipv4RouteDb;
}
namespace route::router {
class RouterDb;
struct RouterEpochChanges;
}
}  // namespace quarnrtd::ospf

namespace quarnrtd::ospf::abr {

// The areas, in the instance's order, that carry our summary of a
// destination with this path: every area but the path's area and the
// next hops' area; none for an external path or a metric of LSInfinity or
// more.
std::vector<std::shared_ptr<OspfArea>> summary_target_areas(const OspfInst& ospf_inst, const route::PathType& path_type,
                                                            packet::ospf::Metric path_metric,
                                                            packet::ospf::AreaId path_ipv4_nhs_area_id);
// The same for an LSA of `lsa_type`, with what origination adds: an
// inter-area route to a network learned outside the backbone goes nowhere.
std::vector<std::shared_ptr<OspfArea>> summary_target_areas(const OspfInst& ospf_inst,
                                                            packet::ospfv2::LsaType lsa_type,
                                                            const route::PathType& path_type,
                                                            packet::ospf::Metric path_metric,
                                                            packet::ospf::AreaId path_ipv4_nhs_area_id);

// Originates our summary of `ipv4_net` (NetworkSummary) or of the ASBR
// `ipv4_net`/32 (AsbrSummary) into every target area.
void originate_summary_lsa(OspfInst& ospf_inst, const base::Ipv4Net& ipv4_net, packet::ospfv2::LsaType lsa_type,
                           const route::PathType& path_type, packet::ospf::Metric path_metric,
                           packet::ospf::AreaId path_ipv4_nhs_area_id);
void originate_network_summary_lsa(OspfInst& ospf_inst, const base::Ipv4Net& ipv4_net,
                                   const route::PathType& path_type, packet::ospf::Metric path_metric,
                                   packet::ospf::AreaId path_ipv4_nhs_area_id);
// The path type is InterArea(asbr, associated_area).
void originate_asbr_summary_lsa(OspfInst& ospf_inst, packet::ospf::RouterId asbr_router_id,
                                packet::ospf::AreaId associated_area, packet::ospf::Metric path_metric,
                                packet::ospf::AreaId path_ipv4_nhs_area_id);

// Flushes our summary of the destination from every area but
// `associated_area` (where the destination's path lies, so we never
// summarised it there). The key of a network summary is the one our
// stored LSA of that prefix has in each area (RFC 2328 appendix E), never
// the bare network address; areas without such an LSA are left alone.
void flush_network_summary_lsa(OspfInst& ospf_inst, const base::Ipv4Net& ipv4_net,
                               packet::ospf::AreaId associated_area);
void flush_asbr_summary_lsa(OspfInst& ospf_inst, packet::ospf::RouterId asbr_router_id,
                            packet::ospf::AreaId associated_area);
// Flushes our summary from the listed areas only (those that are no
// longer targeted after a best path moved).
void flush_network_summary_lsa_in(OspfInst& ospf_inst, const base::Ipv4Net& ipv4_net,
                                  const std::vector<std::shared_ptr<OspfArea>>& areas);
void flush_asbr_summary_lsa_in(OspfInst& ospf_inst, packet::ospf::RouterId asbr_router_id,
                               const std::vector<std::shared_ptr<OspfArea>>& areas);

// A best path that changed: the summary goes into the new target areas
// (a new instance where its contents changed) and is flushed only from
// the old target areas that are not new targets. `old_*` describe the
// previous best path, `new_*` the current one.
void move_summary_lsa(OspfInst& ospf_inst, const base::Ipv4Net& ipv4_net, packet::ospfv2::LsaType lsa_type,
                      const route::PathType& old_path_type, packet::ospf::Metric old_metric,
                      packet::ospf::AreaId old_nhs_area_id, const route::PathType& new_path_type,
                      packet::ospf::Metric new_metric, packet::ospf::AreaId new_nhs_area_id);

// The router table's epoch, and the withdrawal of what the border routers
// it lost gave: an ABR no longer reachable loses its paths of every area,
// one that lost its path in an area the paths of that area, in both
// tables; a second epoch then settles the ASBRs those paths led to, so
// that nothing learned through a lost ABR survives the pass. The
// external paths via ASBRs now unreachable go too. Returns both epochs'
// changes.
route::router::RouterEpochChanges router_epoch(OspfInst& ospf_inst);

// The inter-area calculation for one queued NetworkSummary or AsbrSummary
// LSA of area `lsa_area_id`: a path via the advertising ABR, at the ABR's
// path metric in that area plus the LSA's metric, into the network table
// (NetworkSummary) or the router table (AsbrSummary, destination the ASBR
// named by the link state ID). An instance at MaxAge or with metric
// LSInfinity, or one from an ABR we have no path to in that area,
// withdraws that ABR's path instead. An ABR takes inter-area
// routes only from backbone summaries (RFC 2328 16.2), so it ignores the
// summaries of its other areas. Our own summaries and other LSA types
// change nothing; summaries of an ABR without a path take effect once the
// ABR's summaries are queued again when its path changes. The only error is a summary whose prefix cannot be
// derived.
base::Status summary_incremental_update(const MyRouter& my_router, packet::ospf::AreaId lsa_area_id,
                                        const std::shared_ptr<Lsa>& summary_lsa,
                                        route::router::RouterDb& router_routes,
                                        route::network::Ipv4RouteDb& ipv4_routes);

}  // namespace quarnrtd::ospf::abr
