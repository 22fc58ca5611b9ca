// Origination of this router's LSAs that follow the network route table:
// our summary-LSA of an intra-area or inter-area best path, our
// AS-external-LSA of a redistributed route, and the summaries of area
// ranges. The epoch (network_epoch.cc) decides and notes one `OwnLsaMove`
// per prefix; once its loop is over, `apply_own_lsa_moves` carries them
// out in the order they were noted, so that the LSAs are originated and
// flushed, and queued for flooding, in the order the prefixes were
// evaluated. Within one prefix: the left range's flush, the raised range's
// summary, then the prefix's own LSA.
//
// The Link State ID of our LSA for a prefix is the one our LSDB gives it
// (`own_summary_id`, `own_external_id`); the epoch names it as the LSDB
// stands before its moves, and each move names it again when applied,
// after the moves before it, so that two prefixes sharing a network
// address that appear in one epoch get different ids.
#pragma once

#include <vector>

#include "base/src/ip.h"
#include "packet/src/ospf.h"
#include "src/ospf/route/network.h"

namespace quarnrtd::ospf {
class OspfInst;
}

namespace quarnrtd::ospf::route::network {

// The Link State ID of our summary of `prefix`: the one the first area it
// goes into gives it, so that a prefix sharing its network address with
// another of ours (10.0.0.0/8 and 10.0.0.0/16) gets its own id. Origination
// and flush find each area's id themselves; this one names the LSA in the
// best path, which decides whether it changed.
packet::ospf::LinkStateId own_summary_id(const OspfInst& ospf_inst, const base::Ipv4Net& prefix,
                                         const PathType& path_type, Metric metric, AreaId nhs_area);
// The Link State ID of our AS-external-LSA of `prefix`.
packet::ospf::LinkStateId own_external_id(const OspfInst& ospf_inst, const base::Ipv4Net& prefix);

// Carries out the epoch's moves in order: our LSA for each prefix goes
// from `old_lsa` to `new_lsa` (a new instance where the LSA stays, same
// key or a summary still wanted in an area; a flush only where it goes),
// and the best path in `ipv4_routes` takes the id the LSA got.
void apply_own_lsa_moves(OspfInst& ospf_inst, Ipv4RouteDb& ipv4_routes, std::vector<OwnLsaMove>& moves);

}  // namespace quarnrtd::ospf::route::network
