// Ageing of the link-state databases (RFC 2328 section 14), run from the
// per-pass tasks of every area and of the instance: the database's walk
// lists what has fallen due, a bounded slice per pass, and the owner acts
// on it. A dead LSA is removed (reaped) only when no neighbour still has
// it to acknowledge and no neighbour is in Exchange or Loading, whose
// database summary may name it; until then it is looked at again every
// LSDB_LSA_REAP_RETRY, behind the LSAs due before that. An LSA that died
// of age here is first flooded at MaxAge, so that no neighbour keeps a
// copy we no longer hold. Own LSAs older than LSRefreshTime get their next
// instance. An own LSA whose sequence number
// ran out (ours, or a copy of ours someone sent at 0x7FFFFFFF) was flooded
// at MaxAge; as soon as every neighbour has acknowledged that flush, it is
// reaped and starts again at the initial sequence number, which neighbours
// that still hold the flushed copy get on each retransmission until they
// let that copy go.
#include <algorithm>

#include "base/src/log.h"
#include "base/src/log_limit.h"
#include "src/core/constant.h"
#include "src/ospf/abr.h"
#include "src/ospf/lsa_origin.h"
#include "src/ospf/ospf_area.h"
#include "src/ospf/ospf_inst.h"
#include "src/ospf/ospf_intf.h"

namespace quarnrtd::ospf {

namespace {

constexpr std::string_view AREA_TARGET = "quarnrtd::ospf::ospf_area";
constexpr std::string_view INST_TARGET = "quarnrtd::ospf::ospf_inst";

using base::log::Level;
using constant::ospf_const::ls_db::LSDB_LSA_REAP_RETRY;
using packet::ospf::RouterId;
using packet::ospfv2::LsaHdrKey;
using packet::ospfv2::LsaType;

// What one reap did, for its closing lines.
struct ReapCount {
  std::size_t reaped = 0;
  std::size_t on_retrans = 0;
  std::vector<LsaHdrKey> wrapped;
};

// Removes what may go, last LSA first, as the area and the instance both
// do; `on_retrans` finds a neighbour that still has to acknowledge it.
// What may not go yet (all of it while `hold_all`: a neighbour is in
// Exchange or Loading) is looked at again after LSDB_LSA_REAP_RETRY.
// `log` takes a level and a maker of the line's text, called only when
// the level is logged: a flush reaps whole tables.
template <typename OnRetrans, typename Log>
ReapCount reap_from(LsDb& ls_db, const std::vector<std::shared_ptr<Lsa>>& max_age, bool hold_all,
                    OnRetrans on_retrans, Log log) {
  ReapCount c;
  for (auto it = max_age.rbegin(); it != max_age.rend(); ++it) {
    const Lsa& lsa = **it;
    const LsaHdrKey key = lsa.hdr.key();
    if (hold_all) {
      ls_db.item_reap_later(key, LSDB_LSA_REAP_RETRY);
      continue;
    }
    if (auto neigh = on_retrans(lsa)) {
      c.on_retrans += 1;
      log(Level::Trace, [&] { return fmt::format("Can't reap LSA is on {} Retransmission List, {}", base::dbg(*neigh), lsa); });
      ls_db.item_reap_later(key, LSDB_LSA_REAP_RETRY);
      continue;
    }
    if (auto item = ls_db.item_remove(key)) {
      log(Level::Debug, [&] { return fmt::format("Reaped {} from LsDb", item->to_string(ls_db.now())); });
      c.reaped += 1;
      if (item->originate && item->originate->flood_suppress.flags.contains(FLOOD_SUPPRESS_SEQ_WRAP)) {
        c.wrapped.push_back(key);
      }
    } else {
      log(Level::Error, [&] { return fmt::format("Could not remove {} from LsDb, not found", base::dbg(key)); });
    }
  }
  return c;
}

// The own LSAs whose sequence number ran out and whose flush every
// neighbour has acknowledged, reaped from `ls_db`, as the area and the
// instance both do; `reoriginate` then starts each again at the initial
// sequence number. Nothing is reaped while a neighbour is in Exchange or
// Loading (`exchange_loading`).
template <typename OnRetrans, typename Log, typename Reoriginate>
void finish_seq_wraps(LsDb& ls_db, bool exchange_loading, OnRetrans on_retrans, Log log, Reoriginate reoriginate) {
  if (exchange_loading) return;
  // Copied: each completion takes its key out of the list.
  const std::vector<LsaHdrKey> keys = ls_db.seq_wraps();
  for (const auto& key : keys) {
    const LsDbItem* item = ls_db.item_get_raw(key);
    if (item == nullptr || on_retrans(*item->lsa)) continue;
    if (auto gone = ls_db.item_remove(key)) {
      log(Level::Debug,
          [&] { return fmt::format("Sequence wrap acknowledged, reaped {} from LsDb", gone->to_string(ls_db.now())); });
    }
    reoriginate(key);
  }
}

}  // namespace

#define AREA_LOG(lvl, ...) QLOG_AT(lvl, AREA_TARGET, __VA_ARGS__)
#define INST_LOG(lvl, ...) QLOG_AT(lvl, INST_TARGET, __VA_ARGS__)

// ---------------------------------------------------------------- area

void OspfArea::walk_lsdb(OspfInst& ospf_inst) {
  LsDbWalk w = solo.ls_db.walk();
  if (w.spf) {
    event_flags_insert(AREA_EVENT_SPF, fmt::format("{} walk ls db Max Age causes {} to be set", *this, AREA_EVENT_SPF));
  }
  for (const auto& lsa : w.aged_out) {
    floodq_origin(lsa);
    // A summary that died of age here withdraws its route as a received
    // MaxAge copy would.
    if (lsa->hdr.lsa_router_id != ospf_inst.rw.my_router.id) queue_incremental(ospf_inst, lsa);
  }
  if (!w.max_age.empty()) reap_max_age_lsas(ospf_inst, w.max_age);
  if (!w.refresh.empty()) refresh_lsas(ospf_inst, w.refresh);
  if (!solo.ls_db.seq_wraps().empty()) seq_wrap_finish(ospf_inst);
}

void OspfArea::seq_wrap_finish(OspfInst& ospf_inst) {
  finish_seq_wraps(
      solo.ls_db, any_neigh_in_state_exchange_or_loading(),
      [&](const Lsa& lsa) { return first_neigh_with_lsa_on_retrans_list(lsa); },
      [&](Level lvl, const auto& text) { AREA_LOG(lvl, "{} {}", *this, text()); },
      [&](const LsaHdrKey& key) { seq_wrap_reoriginate(ospf_inst, key); });
}

void OspfArea::reap_max_age_lsas(OspfInst& ospf_inst, const std::vector<std::shared_ptr<Lsa>>& max_age) {
  AREA_LOG(Level::Debug, "{} Start LSA Reap {} Max Age LSA's", *this, max_age.size());
  const ReapCount c = reap_from(
      solo.ls_db, max_age, any_neigh_in_state_exchange_or_loading(),
      [&](const Lsa& lsa) { return first_neigh_with_lsa_on_retrans_list(lsa); },
      [&](Level lvl, const auto& text) { AREA_LOG(lvl, "{} {}", *this, text()); });
  if (std::uint64_t held = 0;
      c.reaped < max_age.size() && solo.ls_db.reap_held_log.allow(std::chrono::steady_clock::now(), held)) {
    AREA_LOG(Level::Warn, "{} {} LSA's could not be reaped (Exchange {}, Loading {}, LSA's on Retrans {}){}", *this,
             max_age.size() - c.reaped, rw.neigh_state_count.exchange, rw.neigh_state_count.loading, c.on_retrans,
             base::log::suppressed_suffix(held));
  }
  AREA_LOG(Level::Debug, "{} End LSA Reap {}/{} Max Age LSA's", *this, c.reaped, max_age.size());
  for (const auto& key : c.wrapped) seq_wrap_reoriginate(ospf_inst, key);
}

void OspfArea::refresh_lsas(OspfInst& ospf_inst, const std::vector<std::shared_ptr<Lsa>>& lsas) {
  for (const auto& old : lsas) {
    auto r = refresh(*old);
    if (!r) {
      AREA_LOG(Level::Error, "{} LSA refresh fail {} '{}'", *this, base::dbg(*old), r.error().text);
      continue;
    }
    AREA_LOG(Level::Debug, "{} LSA refresh {}", *this, **r);
    store_and_floodq_origin(ospf_inst, std::move(*r), CreatedBy::TxOriginRefreshTimer);
  }
}

std::optional<RouterId> OspfArea::first_neigh_with_lsa_on_retrans_list(const Lsa& lsa) const {
  for (const auto& intf : child.ospf_intfs) {
    if (auto rid = intf->first_neigh_with_lsa_on_retrans_list(lsa)) return rid;
  }
  return std::nullopt;
}

void OspfArea::seq_wrap_reoriginate(OspfInst& ospf_inst, const LsaHdrKey& key) {
  auto self = get_self_rc(ospf_inst);
  if (!self) return;
  switch (key.lsa_type) {
    case LsaType::Router:
      AREA_LOG(Level::Debug, "{} Sequence wrap done, originate {}", *this, base::dbg(key));
      originate_lsa(ospf_inst, BuildLsa::router(self));
      return;
    case LsaType::Network: {
      // Only while we are still the network's DR: otherwise the LSA is
      // not ours to issue any more.
      auto intf = intf_get_by_ip(key.lsa_id.addr());
      if (intf && intf->rw.state == OspfIntfState::Dr) {
        AREA_LOG(Level::Debug, "{} Sequence wrap done, originate {}", *this, base::dbg(key));
        originate_lsa(ospf_inst, BuildLsa::network(self, std::move(intf)));
      }
      return;
    }
    case LsaType::AsbrSummary: {
      // From the router table: the ASBR's best path, while it is one.
      const RouterId asbr(key.lsa_id.addr());
      const auto& routers = ospf_inst.solo.router_routes.db;
      auto it = routers.find(asbr);
      if (it != routers.end() && it->second.current_best_path &&
          it->second.current_class.contains(packet::ospf::RouterClass::ASBR)) {
        AREA_LOG(Level::Debug, "{} Sequence wrap done, originate {}", *this, base::dbg(key));
        const auto& best = *it->second.current_best_path;
        abr::originate_asbr_summary_lsa(ospf_inst, asbr, best.associated_area, best.cmn.metric,
                                        best.associated_area);
      }
      return;
    }
    default:
      // A network summary comes from its route in the network table.
      if (ospf_inst.solo.ipv4_routes.reoriginate_own_lsa(ospf_inst, key)) {
        AREA_LOG(Level::Debug, "{} Sequence wrap done, originate {}", *this, base::dbg(key));
      }
      return;
  }
}

// ---------------------------------------------------------------- instance

void OspfInst::walk_lsdb() {
  LsDbWalk w = solo.as_ls_db.walk();
  for (const auto& lsa : w.aged_out) {
    for (const auto& area : child.ospf_areas) area->floodq_origin(lsa);
    if (lsa->hdr.lsa_router_id != rw.my_router.id) rw.incr_as_lsas.push_back(lsa);
  }
  if (!w.max_age.empty()) reap_max_age_lsas(w.max_age);
  if (!w.refresh.empty()) refresh_lsas(w.refresh);
  if (!solo.as_ls_db.seq_wraps().empty()) seq_wrap_finish();
}

void OspfInst::seq_wrap_finish() {
  finish_seq_wraps(
      solo.as_ls_db, any_neigh_in_state_exchange_or_loading(),
      [&](const Lsa& lsa) { return first_neigh_with_lsa_on_retrans_list(lsa); },
      [&](Level lvl, const auto& text) { INST_LOG(lvl, "{} {}", *this, text()); },
      [&](const LsaHdrKey& key) { seq_wrap_reoriginate(key); });
}

void OspfInst::reap_max_age_lsas(const std::vector<std::shared_ptr<Lsa>>& max_age) {
  INST_LOG(Level::Debug, "{} Start LSA Reap {} Max Age LSA's", *this, max_age.size());
  const bool exchange_loading = any_neigh_in_state_exchange_or_loading();
  const ReapCount c = reap_from(
      solo.as_ls_db, max_age, exchange_loading,
      [&](const Lsa& lsa) { return first_neigh_with_lsa_on_retrans_list(lsa); },
      [&](Level lvl, const auto& text) { INST_LOG(lvl, "{} {}", *this, text()); });
  if (std::uint64_t held = 0;
      c.reaped < max_age.size() && solo.as_ls_db.reap_held_log.allow(std::chrono::steady_clock::now(), held)) {
    INST_LOG(Level::Warn, "{} {} LSA's could not be reaped (Neigh in Exchange or Loading {}, LSA's on Retrans {}){}",
             *this, max_age.size() - c.reaped, exchange_loading, c.on_retrans, base::log::suppressed_suffix(held));
  }
  INST_LOG(Level::Debug, "{} End LSA Reap {}/{} Max Age LSA's", *this, c.reaped, max_age.size());
  for (const auto& key : c.wrapped) seq_wrap_reoriginate(key);
}

void OspfInst::refresh_lsas(const std::vector<std::shared_ptr<Lsa>>& lsas) {
  for (const auto& old : lsas) {
    auto r = refresh(*old);
    if (!r) {
      INST_LOG(Level::Error, "{} LSA refresh fail {} '{}'", *this, base::dbg(*old), r.error().text);
      continue;
    }
    INST_LOG(Level::Debug, "{} LSA refresh {}", *this, **r);
    store_and_floodq_origin(std::move(*r), CreatedBy::TxOriginRefreshTimer);
  }
}

std::optional<RouterId> OspfInst::first_neigh_with_lsa_on_retrans_list(const Lsa& lsa) const {
  for (const auto& area : child.ospf_areas) {
    if (auto rid = area->first_neigh_with_lsa_on_retrans_list(lsa)) return rid;
  }
  return std::nullopt;
}

void OspfInst::seq_wrap_reoriginate(const LsaHdrKey& key) {
  // An AS-external LSA comes from our redistributed route.
  if (solo.ipv4_routes.reoriginate_own_lsa(*this, key)) {
    INST_LOG(Level::Debug, "{} Sequence wrap done, originate {}", *this, base::dbg(key));
  }
}

}  // namespace quarnrtd::ospf
