// The DR and BDR election (see ospf_elect.h).
#include "src/ospf/ospf_elect.h"

#include <utility>

#include "base/src/log.h"
#include "src/ospf/lsa_origin.h"
#include "src/ospf/ospf_area.h"
#include "src/ospf/ospf_inst.h"

namespace quarnrtd::ospf {

static constexpr std::string_view LOG_TARGET = "quarnrtd::ospf::ospf_elect";

using packet::ospf::RouterId;

namespace {

std::optional<RouterId> id_at(const std::vector<OspfNeighElect>& cands, std::optional<std::size_t> pos) {
  if (!pos) return std::nullopt;
  return cands[*pos].router_id;
}

}  // namespace

// ---------------------------------------------------------------- candidates

void OspfNeighElect::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "OspfNeighElect")
      .field("router_id", router_id)
      .field("state", state)
      .field("priority", priority)
      .field("dr_claim", dr_claim)
      .field("bdr_claim", bdr_claim)
      .finish();
}

OspfNeighElect OspfNeighElect::make(const OspfNeigh& neigh) {
  const auto id = neigh.net_id();
  return OspfNeighElect{neigh.ro.router_id, neigh.rw.state, neigh.rw.priority, id && neigh.rw.dr == *id,
                        id && neigh.rw.bdr == *id};
}

bool OspfNeighElect::compare(const OspfNeighElect& other, OspfIntfState dr_role) const {
  if (dr_role == OspfIntfState::Backup && bdr_claim != other.bdr_claim) return bdr_claim;
  if (priority != other.priority) return priority > other.priority;
  return router_id > other.router_id;
}

std::optional<std::size_t> election(OspfIntfState dr_role, const std::vector<OspfNeighElect>& cands) {
  if (dr_role != OspfIntfState::Backup && dr_role != OspfIntfState::Dr) {
    QERROR("compare: {} should not be part of election process", dr_role);
    return std::nullopt;
  }
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < cands.size(); ++i) {
    // The BDR is chosen among those that do not claim DR, the DR among
    // those that do.
    const bool eligible = dr_role == OspfIntfState::Backup ? !cands[i].dr_claim : cands[i].dr_claim;
    if (!eligible) continue;
    if (!best || cands[i].compare(cands[*best], dr_role)) best = i;
  }
  if (!best) {
    QTRACE("{} election: found candidate None", dr_role);
    return std::nullopt;
  }
  QTRACE("{} election: found candidate {}", dr_role, base::dbg(cands[*best].router_id));
  return best;
}

ElectResult elect_dr_bdr_core(RouterId my_router_id, std::optional<RouterId> dr_old_id,
                              std::optional<RouterId> bdr_old_id, std::vector<OspfNeighElect> cands) {
  QDEBUG("elect: Round 1 Start: {}", base::dbg(cands));
  auto bdr = election(OspfIntfState::Backup, cands);
  if (!bdr) QTRACE("elect: Round 1, failed to find BDR");
  auto dr = election(OspfIntfState::Dr, cands);
  // With neither, there is no candidate at all: the interface's election
  // warns, within its limit.
  if (!dr && bdr) {
    dr = bdr;
    QDEBUG("No candidates claim to be DR, BDR {} also becomes DR", base::dbg(cands[*bdr].router_id));
  }
  std::optional<RouterId> dr_id = id_at(cands, dr);
  std::optional<RouterId> bdr_id = id_at(cands, bdr);
  QDEBUG("elect: Round 1 End: Elected DR {} Elected BDR {}", base::dbg(dr_id), base::dbg(bdr_id));

  // RFC 2328 9.4 step 4: when this router's own role changed, elect again
  // with its own declarations set to the first round's result, so that it
  // does not stay BDR after becoming DR.
  bool rerun = false;
  if (dr_id == my_router_id && dr_old_id != my_router_id) {
    QTRACE("Us DR start, rerun election");
    rerun = true;
  }
  if (dr_old_id == my_router_id && dr_id != my_router_id) {
    QTRACE("Us DR stop, rerun election");
    rerun = true;
  }
  if (bdr_id == my_router_id && bdr_old_id != my_router_id) {
    QTRACE("Us BDR start, rerun election");
    rerun = true;
  }
  if (bdr_old_id == my_router_id && bdr_id != my_router_id) {
    QTRACE("Us BDR stop, rerun election");
    rerun = true;
  }
  if (rerun) {
    for (auto& c : cands) {
      if (c.router_id != my_router_id) continue;
      c.dr_claim = dr_id == my_router_id;
      c.bdr_claim = bdr_id == my_router_id;
    }
    QDEBUG("elect: Round 2 Start: {}", base::dbg(cands));
    bdr = election(OspfIntfState::Backup, cands);
    if (!bdr) QDEBUG("elect: Round 2, failed to find BDR");
    dr = election(OspfIntfState::Dr, cands);
    if (!dr) {
      dr = bdr;
      if (bdr) QDEBUG("No candidates claim to be DR, BDR also becomes DR {}", base::dbg(cands[*bdr]));
    }
    dr_id = id_at(cands, dr);
    bdr_id = id_at(cands, bdr);
  }

  if (dr_id && dr_id == bdr_id) {
    if (*dr_id == my_router_id) {
      QERROR("Invalid election result {} DR == BDR == us", base::dbg(my_router_id));
      dr_id.reset();
    } else {
      QDEBUG("Elected same router as DR and BDR {}", base::dbg(*dr_id));
    }
  }
  QDEBUG("DR Election End: DR {} BDR {}", base::dbg(dr_id), base::dbg(bdr_id));
  return {dr_id, bdr_id};
}

ElectResult elect_dr_bdr(std::optional<RouterId> dr_old_id, std::optional<RouterId> bdr_old_id,
                         const OspfNeighElect& us, const std::vector<std::shared_ptr<OspfNeigh>>& neighs) {
  std::vector<OspfNeighElect> cands;
  cands.reserve(neighs.size() + 1);
  for (const auto& n : neighs) {
    if (is_bidirectional(n->rw.state) && n->rw.priority != 0) cands.push_back(OspfNeighElect::make(*n));
  }
  if (us.priority != 0) cands.push_back(us);
  return elect_dr_bdr_core(us.router_id, dr_old_id, bdr_old_id, std::move(cands));
}

// ---------------------------------------------------------------- interface

void OspfIntf::elect_dr_bdr(OspfInst& ospf_inst, OspfArea& ospf_area) {
  const RouterId my_id = ospf_inst.rw.my_router.id;
  const bool claim_dr = rw.dr_id == my_id;
  const bool claim_bdr = rw.bdr_id == my_id;
  if (claim_dr && claim_bdr) {
    QERROR("We claim to already be DR + BDR, election cancelled {}", base::dbg(*this));
    return;
  }
  const auto dr_old = rw.dr_id;
  const auto bdr_old = rw.bdr_id;
  const OspfNeighElect us{my_id, NeighState::TwoWay, ro.priority, claim_dr, claim_bdr};
  const auto [dr, bdr] = ospf::elect_dr_bdr(dr_old, bdr_old, us, child.ospf_neighs);
  // Each neighbour reaching or leaving 2-Way elects again.
  if (!dr && !bdr) {
    QNEIGH_LOG(base::log::Level::Warn, neigh_log, ospf_area.solo.ls_db.now(), "elect: Missing BDR to take on DR role");
  }

  rw.dr_id = dr;
  rw.bdr_id = bdr;
  rw.dr_ip = id_to_ip(my_id, dr);
  rw.bdr_ip = id_to_ip(my_id, bdr);

  const OspfIntfState state =
      dr == my_id ? OspfIntfState::Dr : (bdr == my_id ? OspfIntfState::Backup : OspfIntfState::DrOther);
  new_state(ospf_inst, ospf_area, state);

  if (dr != dr_old || bdr != bdr_old) {
    // The neighbours' state machines may call back into this interface:
    // walk over the handles as they are now.
    const std::vector<std::shared_ptr<OspfNeigh>> neighs = child.ospf_neighs;
    for (const auto& n : neighs) {
      if (is_bidirectional(n->rw.state)) n->fsm(ospf_inst, ospf_area, *this, NeighEvent::AdjOkQuery);
    }
  }
  if (dr != dr_old) {
    QDEBUG("{} DR change {} -> {}", *this, base::dbg(dr_old), base::dbg(dr));
    if (auto area = ospf_area.get_self_rc(ospf_inst)) originate_lsa(ospf_inst, BuildLsa::router(std::move(area)));
  }
}

std::optional<base::Ipv4Addr> OspfIntf::id_to_ip(RouterId my_router_id, std::optional<RouterId> id) const {
  if (!id) return std::nullopt;
  if (*id == my_router_id) {
    if (auto p = ipv4_prefix()) return p->addr();
    return std::nullopt;
  }
  for (const auto& n : child.ospf_neighs) {
    if (n->ro.router_id == *id) return n->ro.ip;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- claims

std::optional<base::Ipv4Addr> OspfNeigh::net_id() const {
  auto intf = ro.ospf_intf.lock();
  if (!intf) {
    QERROR("{} missing OspfIntf [net_id]", base::dbg(*this));
    return std::nullopt;
  }
  if (intf->net_uses_ip_as_key()) return ro.ip;
  return ro.router_id.addr();
}

std::optional<OspfIntfEvent> OspfNeigh::neigh_claims_dr_bdr(const OspfIntf& ospf_intf,
                                                            const packet::ospfv2::Hello& ospf_hello, bool is_dr,
                                                            base::Ipv4Addr old) const {
  const std::string_view role = is_dr ? "Dr" : "Backup";
  switch (ospf_intf.rw.state) {
    case OspfIntfState::Wait: {
      // A DR that names us its BDR remembers our previous run: we
      // restarted within its dead interval, and it sent this Hello before
      // it read our first one (which lists nobody), or never read that.
      // The one router that could claim that BDR is us, waiting: the
      // roles are as well known as with no BDR at all, and the Wait timer
      // would only hold our adjacency with the DR, and every route
      // through it, for its whole length.
      const auto mine = ospf_intf.ipv4_prefix();
      const bool bdr_none_or_us =
          ospf_hello.bdr_ip.is_unspecified() || (mine && ospf_hello.bdr_ip == mine->addr());
      const bool seen = is_dr ? (ospf_hello.dr_ip == ro.ip && bdr_none_or_us) : ospf_hello.bdr_ip == ro.ip;
      if (!seen) return std::nullopt;
      QDEBUG("{} role {} causes {}", *this, role, OspfIntfEvent::BackupSeen);
      return OspfIntfEvent::BackupSeen;
    }
    case OspfIntfState::DrOther:
    case OspfIntfState::Backup:
    case OspfIntfState::Dr: {
      const base::Ipv4Addr now = is_dr ? rw.dr : rw.bdr;
      if (now == old) return std::nullopt;
      if (now != ro.ip && old != ro.ip) return std::nullopt;
      QDEBUG("{} claims it {} being {}, Neigh IP {} old {} {} new {} {}", *this,
             now == ro.ip ? "started" : "stopped", role, base::dbg(ro.ip), role, base::dbg(old), role,
             base::dbg(now));
      return OspfIntfEvent::NeighChange;
    }
    default: return std::nullopt;
  }
}

}  // namespace quarnrtd::ospf
