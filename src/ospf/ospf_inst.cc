#include "src/ospf/ospf_inst.h"

#include <algorithm>
#include <iterator>
#include <optional>

#include "base/src/debug.h"
#include "base/src/log.h"
#include "src/config/config.h"
#include "src/ospf/asbr.h"
#include "src/ospf/lsa.h"
#include "src/ospf/ospf_intf.h"

namespace quarnrtd::ospf {

static constexpr std::string_view LOG_TARGET = "quarnrtd::ospf::ospf_inst";

void MyRouter::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "MyRouter").field("id", id).field("class", router_class).finish();
}

void OspfInstRo::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "OspfInstRo").field("version", version).field("redistribute", redistribute).finish();
}

void AsKeyQueue::pop_front() {
  if (++head_ == keys_.size()) clear();
}

void AsKeyQueue::clear() {
  // The room of a whole table's requeue (a few megabytes) is not kept.
  static constexpr std::size_t KEEP_ROOM = 1 << 16;
  if (keys_.capacity() > KEEP_ROOM) {
    std::vector<Key>().swap(keys_);
  } else {
    keys_.clear();
  }
  head_ = 0;
}

void AsKeyQueue::compact() {
  if (head_ == 0 || head_ * 2 < keys_.size()) return;
  keys_.erase(keys_.begin(), keys_.begin() + static_cast<std::ptrdiff_t>(head_));
  head_ = 0;
}

void AsKeyQueue::debug_fmt(std::string& out) const {
  const std::vector<Key> live(keys_.begin() + static_cast<std::ptrdiff_t>(head_), keys_.end());
  base::debug_append(out, live);
}

void OspfInstRw::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "OspfInstRw")
      .field("my_router", my_router)
      .field("lowest_ipv4", lowest_ipv4)
      .field("incr_as_lsas", incr_as_lsas)
      .field("incr_as_keys", incr_as_keys)
      .finish();
}

void OspfInstChild::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "OspfInstChild").field("ospf_areas", ospf_areas).finish();
}

void OspfInstSolo::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "OspfInstSolo").field("timers", timers).field("as_ls_db", as_ls_db).finish();
}

void OspfInstOverview::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "OspfInstOverview")
      .field("router_id", router_id)
      .field("class", router_class)
      .field("redistribute", redistribute)
      .finish();
}

OspfInst OspfInst::make(packet::ospf::RouterId router_id, const config::OspfV2& ospf_config,
                        InternalEventQueueRef send_to_system, MonoClock clock) {
  OspfInst inst;
  inst.ro.version = packet::ospf::Version::V2;
  inst.ro.redistribute = ospf_config.redistribute;
  inst.rw.my_router = MyRouter{router_id, ospf_config.router_class};
  inst.solo.timers = Timers::new_with_id(base::to_debug(inst.ro.version), TimerId(0), clock);
  inst.solo.as_ls_db = LsDb(LsDbScope::as(), clock);
  inst.solo.router_routes = route::router::RouterDb::make(router_id);
  inst.send_to_system = std::move(send_to_system);
  QDEBUG("New {}", inst);
  for (const auto& conf_area : ospf_config.areas) {
    auto area = OspfArea::make(conf_area.area_id, clock);
    if (conf_area.summary) {
      auto r = area->rw.summary_range_add(conf_area.area_id, conf_area.summary->range, conf_area.summary->metric);
      if (!r) QERROR("{}", r.error().text);
    }
    inst.child.ospf_areas.push_back(std::move(area));
  }
  return inst;
}

OspfInst::~OspfInst() { QTRACE("Dropping {}", *this); }

std::shared_ptr<OspfArea> OspfInst::ospf_area_get_rc(packet::ospf::AreaId area_id) const {
  for (const auto& area : child.ospf_areas) {
    if (area->area_id() == area_id) return area;
  }
  return nullptr;
}

OspfInstOverview OspfInst::overview() const {
  return OspfInstOverview{rw.my_router.id, rw.my_router.router_class.to_string(), ro.redistribute};
}

std::vector<rib::SignalToRib> OspfInst::loop_tasks() {
  QTRACE("Loop tasks Start {}", *this);
  // Every area finishes its share before the instance polls its own set.
  for (const auto& area : child.ospf_areas) area->loop_tasks(*this);
  auto events = solo.timers.manage();
  solo.timers.clean();
  for (const auto& key : solo.as_ls_db.min_ls_interval_expired()) {
    events.emplace_back(TimerExpireEvent::LsaUnsuppress{key});
  }
  run_timer_events(events);
  // The walk first: the AS-external LSAs it finds dead of age are queued,
  // and withdraw their routes in this same pass.
  walk_lsdb();
  // A bounded slice of the AS queue, so a whole table's worth of
  // externals (an ASBR coming into reach, a flush) spreads over passes
  // with timers and sockets served between them; each slice's route
  // changes leave in this pass, in queue order.
  // The slice's time runs from its first LSA: an empty queue, the pass of
  // an idle daemon, does not read the clock.
  std::size_t budget = AS_EXTERNAL_SLICE;
  // The paths via ASBRs the router epochs lost go first, from the same
  // budget: each is a route change for this pass's epoch and the RIB, as
  // each LSA of the queue is. The queue gets a budget only once no loss
  // is left, so a path it computes via a router that came back is never
  // dropped by that router's earlier loss.
  budget -= solo.ipv4_routes.asbr_del_slice(budget);
  std::optional<std::chrono::steady_clock::time_point> deadline;
  auto as_slice = [&] {
    if (rw.incr_as_lsas.empty() && rw.incr_as_keys.empty()) return;
    if (!deadline) deadline = std::chrono::steady_clock::now() + AS_EXTERNAL_SLICE_TIME;
    as_external_incremental(budget, *deadline);
  };
  as_slice();
  // The network epoch: best paths, our summary and AS-external LSAs, and
  // the route changes for the RIB.
  const std::uint64_t extern_before = solo.ipv4_routes.db_count.extern_originate;
  std::vector<rib::SignalToRib> signals = solo.ipv4_routes.update_epoch(*this);
  // An external routed via a forwarding address follows our route to that
  // address, which this epoch may just have made, moved or removed: such
  // externals are computed again and settled by a second, small epoch.
  if (requeue_forwarded_externals()) {
    as_slice();
    std::vector<rib::SignalToRib> more = solo.ipv4_routes.update_epoch(*this);
    signals.insert(signals.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  }
  const std::uint64_t extern_after = solo.ipv4_routes.db_count.extern_originate;
  if (!signals.empty()) {
    QTRACE("{} update of route table generated these RIB signals {}", *this, base::dbg(signals));
  }
  asbr_role(extern_before, extern_after);
  // The flood step, last, so that it sends whatever the steps before it
  // queued.
  for (const auto& area : child.ospf_areas) area->flood(*this);
  QTRACE("Loop tasks End {}", *this);
  return signals;
}

bool OspfInst::has_pending_work() const {
  if (!rw.incr_as_lsas.empty() || !rw.incr_as_keys.empty()) return true;
  if (solo.ipv4_routes.asbr_del_pending()) return true;
  if (solo.ipv4_routes.status.contains(route::network::ipv4_route_db_status::EPOCH_PENDING)) return true;
  return std::any_of(child.ospf_areas.begin(), child.ospf_areas.end(),
                     [](const auto& area) { return area->has_pending_work(); });
}

std::optional<MonoInstant> OspfInst::next_deadline() const {
  std::optional<MonoInstant> at = earliest(solo.timers.next_trigger(), solo.as_ls_db.next_deadline());
  for (const auto& area : child.ospf_areas) at = earliest(at, area->next_deadline());
  return at;
}

void OspfInst::as_external_incremental(std::size_t& budget, std::chrono::steady_clock::time_point deadline) {
  // The clock is read once per this many LSAs.
  static constexpr std::size_t CLOCK_EVERY = 256;
  // The calculation touches neither the queues nor our id.
  const MyRouter my_router = rw.my_router;
  std::size_t done = 0;
  while ((!rw.incr_as_lsas.empty() || !rw.incr_as_keys.empty()) && budget > 0) {
    if (++done % CLOCK_EVERY == 0 && std::chrono::steady_clock::now() >= deadline) break;
    budget -= 1;
    std::shared_ptr<Lsa> lsa;
    if (!rw.incr_as_lsas.empty()) {
      lsa = std::move(rw.incr_as_lsas.front());
      rw.incr_as_lsas.pop_front();
    } else {
      // A requeued key: its current instance, if it is still there.
      const packet::ospfv2::LsaHdrKey key = rw.incr_as_keys.front();
      rw.incr_as_keys.pop_front();
      const LsDbItem* item = solo.as_ls_db.item_update_age_get(key);
      if (item == nullptr) continue;
      lsa = item->lsa;
    }
    if (lsa->hdr.lsa_type != packet::ospfv2::LsaType::AsExternal) {
      QERROR("{} cannot be handled incrementally at AS level {}", base::dbg(lsa->hdr.lsa_type), base::dbg(lsa->hdr));
      continue;
    }
    // The index follows what the calculation has seen: a flushed
    // instance leaves it, any other is found again when its ASBR or the
    // route to its forwarding address changes.
    if (lsa->hdr.lsa_router_id != my_router.id) {
      const packet::ospfv2::LsaHdrKey key = lsa->hdr.key();
      const LsaBodyAsExternal* body = lsa->body.as_external();
      if (lsa->hdr.lsa_age_get() == packet::ospfv2::MAX_AGE || body == nullptr) {
        solo.external_index.forget(key);
      } else {
        solo.external_index.note(key, body->external_lsa.fwd_addr);
      }
    }
    asbr::as_external_incremental_update(my_router, lsa, solo.router_routes, solo.ipv4_routes);
  }
}

namespace {

// Queues the keys for the calculation, which looks each up when it takes
// it. True when it queued any.
bool requeue_externals(OspfInst& inst, const std::vector<packet::ospfv2::LsaHdrKey>& keys) {
  return inst.rw.incr_as_keys.append_with(
      [&](std::vector<packet::ospfv2::LsaHdrKey>& to) { to.insert(to.end(), keys.begin(), keys.end()); });
}

}  // namespace

bool OspfInst::requeue_forwarded_externals() {
  const std::vector<base::Ipv4Net>& changed = solo.ipv4_routes.internal_changed();
  if (changed.empty()) return false;
  return requeue_externals(*this, solo.external_index.by_forwarding_address(changed));
}

bool OspfInst::requeue_externals_of(const std::vector<packet::ospf::RouterId>& asbrs) {
  return rw.incr_as_keys.append_with(
      [&](std::vector<packet::ospfv2::LsaHdrKey>& to) { solo.external_index.by_asbr(asbrs, to); });
}

void OspfInst::asbr_role(std::uint64_t extern_before, std::uint64_t extern_after) {
  if (extern_before == 0 && extern_after != 0) {
    asbr::my_asbr_start(*this);
  } else if (extern_before != 0 && extern_after == 0) {
    asbr::my_asbr_stop(*this);
  }
}

void OspfInst::run_timer_events(const std::vector<TimerExpireEvent>& timer_events) {
  for (const auto& ev : timer_events) {
    const auto& key = std::get<TimerExpireEvent::LsaUnsuppress>(ev.v).key;
    if (auto lsa = solo.as_ls_db.item_unsuppress(key, FLOOD_SUPPRESS_MIN_LS_INTERVAL)) {
      QDEBUG("LSA unsuppress {} {}", FLOOD_SUPPRESS_MIN_LS_INTERVAL, *lsa);
      flood_lsa_unsuppress(lsa);
    }
  }
}

bool OspfInst::any_neigh_in_state_exchange_or_loading() const {
  for (const auto& area : child.ospf_areas) {
    if (area->any_neigh_in_state_exchange_or_loading()) return true;
  }
  return false;
}

bool OspfInst::adjacencies_forming() const {
  for (const auto& area : child.ospf_areas) {
    if (area->adjacencies_forming()) return true;
  }
  return false;
}

bool OspfInst::adjacencies_settled() const {
  for (const auto& area : child.ospf_areas) {
    const NeighStateCount& n = area->rw.neigh_state_count;
    if (n.init != 0 || n.ex_start != 0 || n.exchange != 0 || n.loading != 0) return false;
    for (const auto& intf : area->child.ospf_intfs) {
      if (intf->rw.state == OspfIntfState::Wait) return false;
    }
    if (!area->adjacencies_in_lsdb(rw.my_router.id)) return false;
  }
  return true;
}

bool OspfInst::gateway_settled(packet::ospf::IntfId intf_id, base::Ipv4Addr gateway) const {
  for (const auto& area : child.ospf_areas) {
    for (const auto& intf : area->child.ospf_intfs) {
      if (intf->ro.intf_id != intf_id) continue;
      const base::Ipv4Net* subnet = intf->ro.ip_prefix ? intf->ro.ip_prefix->v4() : nullptr;
      if (subnet != nullptr && !subnet->contains(gateway)) continue;
      switch (intf->rw.state) {
        case OspfIntfState::Down:
        case OspfIntfState::Loop: return true;
        case OspfIntfState::Wait: return false;
        default: break;
      }
      for (const auto& neigh : intf->child.ospf_neighs) {
        if (neigh->ro.ip != gateway) continue;
        const NeighState s = neigh->rw.state;
        const bool as_far = s == NeighState::Full || (s == NeighState::TwoWay && !neigh->neigh_adj_eligible(*intf));
        if (as_far && area->neigh_in_lsdb(*intf, *neigh, rw.my_router.id)) return true;
      }
      return false;
    }
  }
  return true;
}

void OspfInst::redist(const std::vector<rib::RedistSignal>& signals) {
  for (const auto& signal : signals) {
    if (signal.origin.is_ospfv2()) {
      QTRACE("Redist: Ignore signal with own origin {}", base::dbg(signal));
      continue;
    }
    // Only the first setting of an origin counts; later ones with the same
    // origin are never used.
    for (const auto& setting : ro.redistribute) {
      QTRACE("Redist: config {} signal {}", base::dbg(setting), base::dbg(signal));
      if (setting.origin == signal.origin) {
        redist_apply_settings(signal, setting.path_type_e1, setting.metric);
        break;
      }
    }
  }
}

void OspfInst::redist_apply_settings(const rib::RedistSignal& redist_signal, bool path_type_e1,
                                     packet::ospf::Metric metric) {
  QTRACE("Redist: signal {} to {}", base::dbg(redist_signal), *this);
  const packet::ospf::RouterId me = rw.my_router.id;
  const route::PathType path_type =
      path_type_e1 ? route::PathType::extern_type_1(me) : route::PathType::extern_type_2(me);
  // Only the table changes here: the epoch of this pass originates or
  // flushes the AS-external LSA and takes or drops the ASBR role.
  solo.ipv4_routes.external_redist(path_type, metric, redist_signal.signal);
}

std::string OspfInst::to_string() const {
  return fmt::format("OspfInst {{ {}, {} }}", base::dbg(ro.version), base::dbg(rw.my_router));
}

void OspfInst::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "OspfInst")
      .field("ro", ro)
      .field("rw", rw)
      .field("child", child)
      .field("solo", solo)
      .finish();
}

// ---------------------------------------------------------------- OS interface hooks

void OspfInst::os_intf_add_update(const os_intf::OsIntf& os_intf, packet::ospf::AreaId area_id,
                                  const config::OspfIntf& conf_intf) {
  auto area = ospf_area_get_rc(area_id);
  if (!area) {
    QERROR("OsIntf Add/Update: Missing OspfArea for {}", base::dbg(*this));
    return;
  }
  area->os_intf_add_update(*this, os_intf, conf_intf);
}

void OspfInst::os_intf_del(const os_intf::OsIntf& os_intf, packet::ospf::AreaId area_id) {
  auto area = ospf_area_get_rc(area_id);
  if (!area) {
    QERROR("OsIntf Del: Missing OspfArea for {}", base::dbg(*this));
    return;
  }
  for (const auto& prefix : area->os_intf_del(*this, os_intf)) track_lowest_ip_del(prefix);
}

void OspfInst::os_intf_prefix_add(const base::IpNet& prefix, const os_intf::OsIntf& os_intf,
                                  packet::ospf::AreaId area_id, const config::OspfIntf& conf_intf) {
  auto area = ospf_area_get_rc(area_id);
  if (!area) {
    QERROR("OspfIntf Prefix Add {}: Missing OspfArea for {}", base::dbg(prefix), base::dbg(*this));
    return;
  }
  if (area->os_intf_prefix_add(*this, os_intf, conf_intf, prefix)) track_lowest_ip_add(prefix);
}

void OspfInst::os_intf_prefix_del(const base::IpNet& prefix, const os_intf::OsIntf& os_intf,
                                  packet::ospf::AreaId area_id) {
  auto area = ospf_area_get_rc(area_id);
  if (!area) {
    QERROR("OspfIntf Prefix Del {}: Missing OspfArea for {}", base::dbg(prefix), base::dbg(*this));
    return;
  }
  if (area->os_intf_prefix_del(*this, os_intf, prefix)) track_lowest_ip_del(prefix);
}

void OspfInst::os_intf_prefix_move(const base::IpNet& gone, const base::IpNet& next, const os_intf::OsIntf& os_intf,
                                   packet::ospf::AreaId area_id, const config::OspfIntf& conf_intf) {
  auto area = ospf_area_get_rc(area_id);
  if (!area) {
    QERROR("OspfIntf Prefix Move {} -> {}: Missing OspfArea for {}", base::dbg(gone), base::dbg(next),
           base::dbg(*this));
    return;
  }
  const auto [removed, created] = area->os_intf_prefix_move(*this, os_intf, conf_intf, gone, next);
  if (removed) track_lowest_ip_del(gone);
  if (created) track_lowest_ip_add(next);
}

void OspfInst::os_intf_mtu_change(packet::ospf::IntfId intf_id, packet::ospf::Mtu mtu, packet::ospf::AreaId area_id) {
  auto area = ospf_area_get_rc(area_id);
  if (!area) {
    QERROR("OspfIntf MTU Change {}: Missing OspfArea for {}", base::dbg(intf_id), base::dbg(area_id));
    return;
  }
  area->os_intf_mtu_change(intf_id, mtu);
}

void OspfInst::os_intf_state(packet::ospf::IntfId intf_id, os_intf::OsIntfState state, packet::ospf::AreaId area_id) {
  auto area = ospf_area_get_rc(area_id);
  if (!area) {
    QERROR("OsIntf State: Missing OspfArea for {}", base::dbg(*this));
    return;
  }
  area->os_intf_state(*this, intf_id, state);
}

// ---------------------------------------------------------------- look-ups

std::shared_ptr<OspfIntf> OspfInst::intf_get_by_ip(base::Ipv4Addr addr) const {
  for (const auto& area : child.ospf_areas) {
    if (auto intf = area->intf_get_by_ip(addr)) return intf;
  }
  return nullptr;
}

std::optional<base::Ipv4Addr> OspfInst::walk_to_find_lowest_ipv4() const {
  std::optional<base::Ipv4Addr> lowest;
  for (const auto& area : child.ospf_areas) {
    for (const auto& intf : area->child.ospf_intfs) {
      const auto p = intf->ipv4_prefix();
      if (p && (!lowest || p->addr() < *lowest)) lowest = p->addr();
    }
  }
  return lowest;
}

void OspfInst::track_lowest_ip_add(const base::IpNet& prefix) {
  const base::Ipv4Net* v4 = prefix.v4();
  if (v4 == nullptr) return;
  if (!rw.lowest_ipv4 || v4->addr() < *rw.lowest_ipv4) rw.lowest_ipv4 = v4->addr();
}

void OspfInst::track_lowest_ip_del(const base::IpNet& prefix) {
  const base::Ipv4Net* v4 = prefix.v4();
  if (v4 == nullptr) return;
  if (!rw.lowest_ipv4) {
    QERROR("No lowest ipv4 found to Del {}", base::dbg(*this));
    return;
  }
  if (v4->addr() != *rw.lowest_ipv4) return;
  rw.lowest_ipv4 = walk_to_find_lowest_ipv4();
}

// ---------------------------------------------------------------- receive

IntfPakStat OspfInst::rx_ospf(packet::ospf::IntfId intf_id, os_intf::OsIntfType intf_type,
                              packet::ospf::AreaId area_id, const packet::ipv4::Ipv4Hdr& ipv4_hdr,
                              bufrw::BufRw& rx_pak, std::string_view intf_name) {
  auto area = ospf_area_get_rc(area_id);
  if (!area) {
    QERROR("{} Rx: Missing OspfArea for {} {}", *this, base::dbg(area_id), base::dbg(ipv4_hdr));
    return IntfPakStat::dropped();
  }
  return area->rx_ospf(*this, intf_id, intf_type, ipv4_hdr, rx_pak, intf_name);
}

}  // namespace quarnrtd::ospf
