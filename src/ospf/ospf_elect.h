// The DR and BDR election of a broadcast interface (RFC 2328 section 9.4)
// and the decision, per received Hello, whether a neighbour's DR or BDR
// claim is an event for the interface.
//
// The election reads the neighbours' last declarations and this router's
// own (its current DR and BDR), stores the result in the interface and
// moves the interface to DrOther, Backup or Dr through `new_state`. When
// this router's own role changes in the first round, the second round
// recomputes with only this router's declarations updated to that result,
// so the outcome agrees with every other router that follows the RFC.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/src/debug.h"
#include "packet/src/ospf.h"
#include "src/ospf/ospf_intf.h"
#include "src/ospf/ospf_neigh.h"

namespace quarnrtd::ospf {

// One candidate of an election.
struct OspfNeighElect {
  packet::ospf::RouterId router_id;
  // TwoWay for this router itself.
  NeighState state = NeighState::TwoWay;
  std::uint8_t priority = 0;
  bool dr_claim = false;
  bool bdr_claim = false;

  // A neighbour's candidate: it claims DR (BDR) when the DR (BDR) field
  // of its last Hello is its own network identity.
  static OspfNeighElect make(const OspfNeigh& neigh);
  // Whether this candidate beats `other` for `dr_role` (Backup: the BDR;
  // Dr: the DR).
  bool compare(const OspfNeighElect& other, OspfIntfState dr_role) const;

  void debug_fmt(std::string& out) const;
  bool operator==(const OspfNeighElect&) const = default;
};

using ElectResult = std::pair<std::optional<packet::ospf::RouterId>, std::optional<packet::ospf::RouterId>>;

// The candidates (neighbours at TwoWay or above with a priority, then
// `us` if our priority is not 0) and the election over them; returns the
// DR and the BDR.
ElectResult elect_dr_bdr(std::optional<packet::ospf::RouterId> dr_old_id,
                         std::optional<packet::ospf::RouterId> bdr_old_id, const OspfNeighElect& us,
                         const std::vector<std::shared_ptr<OspfNeigh>>& neighs);
// The two rounds over `cands`, in which this router is the candidate with
// `my_router_id` (if any).
ElectResult elect_dr_bdr_core(packet::ospf::RouterId my_router_id, std::optional<packet::ospf::RouterId> dr_old_id,
                              std::optional<packet::ospf::RouterId> bdr_old_id, std::vector<OspfNeighElect> cands);
// The position of the best eligible candidate for `dr_role` (Backup or
// Dr), none when none is eligible.
std::optional<std::size_t> election(OspfIntfState dr_role, const std::vector<OspfNeighElect>& cands);

}  // namespace quarnrtd::ospf

QUARNRTD_DEBUG_FORMATTER(quarnrtd::ospf::OspfNeighElect)
