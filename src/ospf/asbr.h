// AS-external routes and this router's own AS boundary router role.
//
// Each AS-external LSA taken off the instance's queue decides the one
// external path its advertising router gives its prefix: a type 1 or type
// 2 path (by the LSA's E bit) through that router, or none. The path is
// written into the network route table, replacing whatever path of either
// type that router gave the prefix before, so that an E-bit flip moves the
// path to the other set and an unreachable router, an infinite metric or a
// MaxAge instance withdraws it. Nothing is chosen here: the network epoch
// picks the best among the paths of all routers.
//
// The ASBR role follows our own redistributed routes: it starts when the
// network epoch first counts one of them and stops when it counts none;
// each change re-originates our Router-LSA (E bit) in every area.
#pragma once

#include <memory>
#include <optional>

#include "base/src/ip.h"
#include "src/ospf/route/network.h"
#include "src/ospf/route/path.h"
#include "src/ospf/route/router.h"

namespace quarnrtd::ospf {
class Lsa;
class OspfInst;
struct MyRouter;
}  // namespace quarnrtd::ospf

namespace quarnrtd::ospf::asbr {

// One AS-external LSA's path, written into `route_db`. Our own LSAs and
// LSAs of other types never make a path (logged); the router table is
// only read.
void as_external_incremental_update(const MyRouter& my_router, const std::shared_ptr<Lsa>& as_external_lsa,
                                    const route::router::RouterDb& router_routes,
                                    route::network::Ipv4RouteDb& route_db);

// The path through which traffic for a non-zero forwarding address goes:
// the longest-match entry of the table with a best path, which must be an
// intra-area or inter-area path with next hops; its cost, its next hops (a
// directly attached network's hop gets the forwarding address as gateway)
// and its next-hop area. None when the longest match is anything else
// (external, discard) or there is no match.
std::optional<route::Ipv4PathCmn> forwarding_address_path(const route::network::Ipv4RouteDb& route_db,
                                                          base::Ipv4Addr fwd_addr);

// The class gains ASBR and loses IR; every area's Router-LSA is
// originated again.
void my_asbr_start(OspfInst& ospf_inst);
// The class loses ASBR and gains IR unless it is an ABR; every area's
// Router-LSA is originated again.
void my_asbr_stop(OspfInst& ospf_inst);

}  // namespace quarnrtd::ospf::asbr
