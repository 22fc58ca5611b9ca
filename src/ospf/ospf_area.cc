#include "src/ospf/ospf_area.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "base/src/log.h"
#include "src/config/config.h"
#include "src/core/constant.h"
#include "src/os/os_intf.h"
#include "src/os/sock_raw.h"
#include "src/ospf/abr.h"
#include "src/ospf/lsa.h"
#include "src/ospf/lsa_origin.h"
#include "src/ospf/ospf_inst.h"
#include "src/ospf/ospf_intf.h"
#include "src/ospf/route/network.h"
#include "src/ospf/route/router.h"
#include "src/ospf/spf.h"

namespace quarnrtd::ospf {

static constexpr std::string_view LOG_TARGET = "quarnrtd::ospf::ospf_area";

ActiveSubnets::ActiveSubnets(std::initializer_list<base::Ipv4Net> nets) {
  for (const auto& n : nets) insert(n);
}

ActiveSubnets& ActiveSubnets::operator=(const ActiveSubnets& o) {
  if (this == &o) return *this;
  order_.clear();
  index_.clear();
  for (const auto& n : o.order_) insert(n);
  return *this;
}

bool ActiveSubnets::insert(const base::Ipv4Net& net) {
  if (index_.contains(net)) return false;
  order_.push_back(net);
  index_.emplace(net, std::prev(order_.end()));
  return true;
}

bool ActiveSubnets::erase(const base::Ipv4Net& net) {
  auto it = index_.find(net);
  if (it == index_.end()) return false;
  order_.erase(it->second);
  index_.erase(it);
  return true;
}

void ActiveSubnets::debug_fmt(std::string& out) const { base::debug_list(out, order_); }

void SummaryRange::add_active(const base::Ipv4Net& network) { active_subnets.insert(network); }

bool SummaryRange::del_active(const base::Ipv4Net& network) {
  if (active_subnets.erase(network)) return true;
  QERROR("Summary Range Del Active {} missing in range {}", base::dbg(network), base::dbg(range));
  return false;
}

bool SummaryRange::covers(const base::Ipv4Net& network) const {
  return network.prefix_len() >= range.prefix_len() && range.contains(network.addr());
}

void SummaryRangeMatch::debug_fmt(std::string& out) const {
  switch (kind) {
    case Kind::UpdateLsa: base::DebugTuple(out, "UpdateLsa").field(range).field(metric).finish(); break;
    case Kind::MaintainLsa: out.append("MaintainLsa"); break;
    case Kind::None: out.append("None"); break;
  }
}

void SummaryRange::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "SummaryRange")
      .field("associated_area", associated_area)
      .field("range", range)
      .field("metric", metric)
      .field("active_subnets", active_subnets)
      .field("flags", flags)
      .field("status", status)
      .finish();
}

void OspfAreaRo::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "OspfAreaRo").field("area_id", area_id).field("area_opts", area_opts).finish();
}

void OspfAreaRw::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "OspfAreaRw")
      .field("neigh_state_count", neigh_state_count)
      .field("event_flags", event_flags)
      .field("incr_area_lsas", incr_area_lsas)
      .field("summary_ranges", summary_ranges)
      .finish();
}

void OspfAreaChild::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "OspfAreaChild").field("ospf_intfs", ospf_intfs).finish();
}

void OspfAreaSolo::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "OspfAreaSolo").field("timers", timers).field("ls_db", ls_db).finish();
}

namespace {

// Either prefix holds the other's network address, each tested with its
// own length.
bool ranges_overlap(const base::Ipv4Net& a, const base::Ipv4Net& b) {
  return a.contains(b.network()) || b.contains(a.network());
}

}  // namespace

base::Result<SummaryRangeChange> OspfAreaRw::summary_range_add(packet::ospf::AreaId associated_area,
                                                               base::Ipv4Net range, packet::ospf::Metric metric) {
  for (const auto& existing : summary_ranges) {
    // A range of another metric may overlap: only an identical
    // advertisement would be ambiguous.
    if (ranges_overlap(existing.range, range) && existing.metric == metric) {
      return base::Error::other(fmt::format("Ignoring summary range add {}, overlaps with existing {}",
                                            base::dbg(range), base::dbg(existing.range)));
    }
  }
  summary_ranges.push_back(SummaryRange{associated_area, range, metric, {}, RANGE_FLAGS_EMPTY, RangeStatus::Advertise});
  return SummaryRangeChange::New;
}

SummaryRange* OspfAreaRw::summary_range_get(const base::Ipv4Net& network) {
  for (auto& r : summary_ranges) {
    if (r.covers(network)) return &r;
  }
  return nullptr;
}

OspfArea::OspfArea(packet::ospf::AreaId area_id, MonoClock clock)
    : ro{area_id, packet::ospfv2::Opts(std::uint8_t{0x02})},
      rw{},
      solo{Timers::new_with_id(base::to_debug(area_id), TimerId(std::uint64_t{area_id.addr().to_u32()} << 32), clock),
           LsDb(LsDbScope::area(area_id), clock)} {}

std::shared_ptr<OspfArea> OspfArea::make(packet::ospf::AreaId area_id, MonoClock clock) {
  std::shared_ptr<OspfArea> area(new OspfArea(area_id, std::move(clock)));
  QDEBUG("New {}", *area);
  return area;
}

OspfArea::~OspfArea() { QTRACE("Dropping {}", *this); }

std::shared_ptr<OspfArea> OspfArea::get_self_rc(const OspfInst& ospf_inst) const {
  if (auto area = ospf_inst.ospf_area_get_rc(ro.area_id)) return area;
  QERROR("{} Failed to find myself {} on {}", *this, base::dbg(*this), base::dbg(ospf_inst));
  return nullptr;
}

void OspfArea::event_flags_insert(AreaEventFlags flags, std::string_view msg) {
  const AreaEventFlags old = rw.event_flags;
  rw.event_flags.insert(flags);
  QDEBUG("{} Insert {} alongside {} '{}'", ro.area_id, flags, old, msg);
}

SummaryRangeMatch OspfArea::summary_range_add_find_match(const base::Ipv4Net& network) {
  SummaryRange* range = rw.summary_range_get(network);
  if (range == nullptr) return SummaryRangeMatch::none();
  const bool was_inactive = range->active_subnets.empty();
  range->add_active(network);
  if (!was_inactive) return SummaryRangeMatch::maintain_lsa();
  range->flags.insert(RANGE_DISCARD_ROUTE_ADD);
  const SummaryRangeMatch answer = SummaryRangeMatch::update_lsa(range->range, range->metric);
  event_flags_insert(AREA_EVENT_DISCARD_ROUTE, fmt::format("Area Summary Range Add {}", base::dbg(network)));
  return answer;
}

SummaryRangeMatch OspfArea::summary_range_del_find_match(const base::Ipv4Net& network) {
  SummaryRange* range = rw.summary_range_get(network);
  if (range == nullptr) return SummaryRangeMatch::none();
  if (!range->del_active(network) || !range->active_subnets.empty()) return SummaryRangeMatch::maintain_lsa();
  range->flags.insert(RANGE_DISCARD_ROUTE_DEL);
  const SummaryRangeMatch answer = SummaryRangeMatch::update_lsa(range->range, range->metric);
  event_flags_insert(AREA_EVENT_DISCARD_ROUTE, fmt::format("Area Summary Range Del {}", base::dbg(network)));
  return answer;
}

void OspfAreaRw::update_discard_routes(const MyRouter& my_router, route::network::Ipv4RouteDb& ipv4_routes) {
  for (SummaryRange& r : summary_ranges) {
    const bool add = r.flags.contains(RANGE_DISCARD_ROUTE_ADD);
    const bool del = r.flags.contains(RANGE_DISCARD_ROUTE_DEL);
    r.flags = RANGE_FLAGS_EMPTY;
    // With both pending, adding first keeps the table's view of the
    // route consistent (a removal of a route it never had is an error);
    // the removal then follows only when the range has no network left.
    if (add) ipv4_routes.summary_discard_add(my_router.id, r.associated_area, r.range, r.metric);
    if (del && (!add || r.active_subnets.empty())) {
      ipv4_routes.summary_discard_del(my_router.id, r.associated_area, r.range);
    }
  }
}

TimerId OspfArea::timer_add(std::string desc, std::chrono::nanoseconds duration, TimerType timer_type,
                            TimerCallback cb) {
  return solo.timers.add(std::move(desc), duration, timer_type, std::move(cb));
}

void OspfArea::timer_start(TimerId id) { solo.timers.start(id); }
void OspfArea::timer_stop(TimerId id) { solo.timers.stop(id); }
bool OspfArea::timer_running(TimerId id) const {
  const Timer* t = solo.timers.get(id);
  return t != nullptr && t->is_running();
}
void OspfArea::timer_reset(TimerId id) { solo.timers.reset(id); }
void OspfArea::timer_reset_at(TimerId id, MonoInstant at) { solo.timers.reset_at(id, at); }
void OspfArea::timer_set_slack(TimerId id, std::chrono::nanoseconds slack) { solo.timers.set_slack(id, slack); }
void OspfArea::timer_del(TimerId id) { solo.timers.del(id); }

// ---------------------------------------------------------------- OS interface hooks

namespace {

bool is_p2p(const os_intf::OsIntf& os_intf) { return os_intf.ro.intf_type == os_intf::OsIntfType::PointToPoint; }

// The OS interface's own IPv4 address: a point-to-point interface's
// packets leave from it.
std::optional<base::Ipv4Addr> os_ipv4_local(const os_intf::OsIntf& os_intf) {
  for (const auto& p : os_intf.rw.ip_prefixes) {
    if (const base::Ipv4Net* v4 = p.v4()) return v4->addr();
  }
  return std::nullopt;
}

// The address of an interface's IPv4 prefix, when it has one.
std::optional<base::Ipv4Net> v4_prefix(const OspfIntf& intf) { return intf.ipv4_prefix(); }

// Two IPv4 prefixes of one subnet: the same network and length.
bool same_subnet(const base::IpNet& a, const base::IpNet& b) {
  const base::Ipv4Net* x = a.v4();
  const base::Ipv4Net* y = b.v4();
  return x != nullptr && y != nullptr && x->trunc() == y->trunc();
}

}  // namespace

std::size_t OspfArea::os_intf_add(const os_intf::OsIntf& os_intf, const std::shared_ptr<OspfArea>& self,
                                  const config::OspfIntf& conf_intf, std::optional<base::IpNet> prefix) {
  auto intf = OspfIntf::make(os_intf, self, conf_intf, std::move(prefix));
  intf->rw.os_ipv4_local = os_ipv4_local(os_intf);
  QDEBUG("{} Add {}", *this, *intf);
  child.ospf_intfs.push_back(std::move(intf));
  return child.ospf_intfs.size() - 1;
}

void OspfArea::os_intf_add_update(OspfInst& ospf_inst, const os_intf::OsIntf& os_intf,
                                  const config::OspfIntf& conf_intf) {
  auto self = get_self_rc(ospf_inst);
  if (!self) return;
  std::vector<std::size_t> positions = intf_get_indexs(os_intf.ro.intf_id);
  if (positions.empty()) {
    if (!is_p2p(os_intf)) return;
    positions.push_back(os_intf_add(os_intf, self, conf_intf, std::nullopt));
  }
  os_intf_signal_state(ospf_inst, os_intf.rw.state, positions);
}

std::shared_ptr<OspfIntf> OspfArea::intf_remove(OspfInst& ospf_inst, std::size_t pos) {
  std::shared_ptr<OspfIntf> intf = child.ospf_intfs[pos];
  // A removed interface goes down first, as RFC 2328 wants: a DR flushes
  // its Network-LSA, and nothing more is sent on it.
  if (intf->rw.state != OspfIntfState::Down) intf->fsm(ospf_inst, *this, OspfIntfEvent::IntfDown);
  // Its neighbours go with it, timers and state counts included.
  const std::vector<std::shared_ptr<OspfNeigh>> neighs = intf->child.ospf_neighs;
  for (const auto& n : neighs) n->fsm(ospf_inst, *this, *intf, NeighEvent::KillNbr);
  intf->neighs_remove_marked(ospf_inst, *this);
  // The state machine may have changed the list: find the interface again.
  auto it = std::find(child.ospf_intfs.begin(), child.ospf_intfs.end(), intf);
  if (it != child.ospf_intfs.end()) child.ospf_intfs.erase(it);
  intf->timers_del(*this);
  if (auto self = get_self_rc(ospf_inst)) originate_lsa(ospf_inst, BuildLsa::router(self));
  return intf;
}

std::vector<base::IpNet> OspfArea::os_intf_del(OspfInst& ospf_inst, const os_intf::OsIntf& os_intf) {
  std::vector<base::IpNet> prefixes;
  std::vector<std::size_t> positions = intf_get_indexs(os_intf.ro.intf_id);
  // Highest first, so the positions still to go stay valid.
  for (auto it = positions.rbegin(); it != positions.rend(); ++it) {
    if (*it >= child.ospf_intfs.size()) continue;
    auto removed = intf_remove(ospf_inst, *it);
    QDEBUG("{} OsIntf Del Signal, Del {}", *this, *removed);
    if (removed->ro.ip_prefix) prefixes.push_back(*removed->ro.ip_prefix);
  }
  return prefixes;
}

bool OspfArea::os_intf_prefix_add(OspfInst& ospf_inst, const os_intf::OsIntf& os_intf,
                                  const config::OspfIntf& conf_intf, const base::IpNet& prefix) {
  if (is_p2p(os_intf)) {
    QDEBUG("FIXME: add numbered P2P link lsa {} {}", base::dbg(prefix), base::dbg(os_intf));
    // Its packets leave from the OS interface's own address.
    for (std::size_t pos : intf_get_indexs(os_intf.ro.intf_id)) {
      child.ospf_intfs[pos]->rw.os_ipv4_local = os_ipv4_local(os_intf);
    }
    return false;
  }
  auto self = get_self_rc(ospf_inst);
  if (!self) return false;
  bool created = false;
  std::optional<std::size_t> pos = intf_get_prefix_index(os_intf.ro.intf_id, prefix);
  if (!pos) {
    // One OSPF interface per subnet of an OS interface: a second one would
    // hear the first one's Hellos as a stranger with our router id.
    for (const auto& intf : child.ospf_intfs) {
      if (intf->ro.intf_id == os_intf.ro.intf_id && intf->ro.ip_prefix && same_subnet(*intf->ro.ip_prefix, prefix)) {
        QDEBUG("{} OsIntf Prefix Add {}, its subnet has {} already", *this, base::dbg(prefix), *intf);
        return false;
      }
    }
    pos = os_intf_add(os_intf, self, conf_intf, prefix);
    created = true;
  }
  os_intf_signal_state(ospf_inst, os_intf.rw.state, {*pos});
  return created;
}

bool OspfArea::os_intf_prefix_del(OspfInst& ospf_inst, const os_intf::OsIntf& os_intf, const base::IpNet& prefix) {
  if (is_p2p(os_intf)) {
    QDEBUG("FIXME del numbered P2P link lsa {} {}", base::dbg(prefix), base::dbg(os_intf));
    for (std::size_t pos : intf_get_indexs(os_intf.ro.intf_id)) {
      child.ospf_intfs[pos]->rw.os_ipv4_local = os_ipv4_local(os_intf);
    }
    return false;
  }
  std::optional<std::size_t> pos = intf_get_prefix_index(os_intf.ro.intf_id, prefix);
  if (!pos) {
    // A further address of a subnet that has its interface, or one
    // outside the configuration's reach.
    QDEBUG("{} OsIntf Prefix Del, no OspfIntf {}", base::dbg(*this), base::dbg(prefix));
    return false;
  }
  auto removed = intf_remove(ospf_inst, *pos);
  QDEBUG("{} OsIntf Prefix Del Signal, Del {}", *this, *removed);
  return true;
}

std::pair<bool, bool> OspfArea::os_intf_prefix_move(OspfInst& ospf_inst, const os_intf::OsIntf& os_intf,
                                                    const config::OspfIntf& conf_intf, const base::IpNet& gone,
                                                    const base::IpNet& next) {
  const std::optional<std::size_t> pos = is_p2p(os_intf) ? std::nullopt : intf_get_prefix_index(os_intf.ro.intf_id, gone);
  auto self = get_self_rc(ospf_inst);
  if (!pos || !self) {
    // Nothing to move: what a deletion and an addition do.
    const bool removed = os_intf_prefix_del(ospf_inst, os_intf, gone);
    return {removed, os_intf_prefix_add(ospf_inst, os_intf, conf_intf, next)};
  }
  const std::shared_ptr<OspfIntf> old = child.ospf_intfs[*pos];
  QDEBUG("{} OsIntf Prefix Move {} -> {}", *this, *old, base::dbg(next));
  router_lsa_hold();
  old->farewell_flood(ospf_inst, *this);
  const std::size_t new_pos = os_intf_add(os_intf, self, conf_intf, next);
  const std::shared_ptr<OspfIntf> moved = child.ospf_intfs[new_pos];
  if (os_intf.rw.state == os_intf::OsIntfState::Up && old->rw.state > OspfIntfState::Wait &&
      old->ro.intf_type == OspfIntfType::Bcast) {
    moved->take_over(ospf_inst, *this, *old);
  } else {
    os_intf_signal_state(ospf_inst, os_intf.rw.state, {new_pos});
  }
  old->farewell_hello(ospf_inst);
  // The old interface goes as a deleted one does; the new one is behind
  // it in the list, so its position is found again.
  auto it = std::find(child.ospf_intfs.begin(), child.ospf_intfs.end(), old);
  if (it != child.ospf_intfs.end()) {
    (void)intf_remove(ospf_inst, static_cast<std::size_t>(it - child.ospf_intfs.begin()));
  }
  if (adjacencies_forming()) {
    rw.router_lsa_held_until = solo.ls_db.now() + constant::ospf_const::MIN_LS_INTERVAL_DURATION;
  } else {
    router_lsa_release(ospf_inst);
  }
  return {true, true};
}

void OspfArea::router_lsa_settle(OspfInst& ospf_inst) {
  if (!rw.router_lsa_held_until) return;
  if (adjacencies_forming() && solo.ls_db.now() < *rw.router_lsa_held_until) return;
  router_lsa_release(ospf_inst);
}

void OspfArea::adjacency_changed(OspfIntf& intf) {
  rw.adjacency_lsas_due = true;
  intf.rw.network_lsa_due = true;
}

void OspfArea::originate_adjacency_lsas(OspfInst& ospf_inst) {
  // A move's hold covers the Network-LSAs too: the adjacencies it starts
  // again come up over a few passes, and the first instance would hold
  // back the one with all of them.
  if (rw.router_lsa_held_until) return;
  if (!std::exchange(rw.adjacency_lsas_due, false)) return;
  auto self = get_self_rc(ospf_inst);
  if (!self) return;
  originate_lsa(ospf_inst, BuildLsa::router(self));
  for (const auto& intf : child.ospf_intfs) {
    // An interface no longer DR flushed its Network-LSA when it stopped
    // being DR; one still DR without a Full neighbour flushes it here.
    if (std::exchange(intf->rw.network_lsa_due, false) && intf->is_dr()) {
      originate_lsa(ospf_inst, BuildLsa::network(self, intf));
    }
  }
}

void OspfArea::router_lsa_hold() {
  // A hold still running from an earlier move keeps what it owes.
  if (!rw.router_lsa_held) rw.router_lsa_owed = false;
  rw.router_lsa_held = true;
}

void OspfArea::router_lsa_release(OspfInst& ospf_inst) {
  rw.router_lsa_held = false;
  rw.router_lsa_held_until.reset();
  if (!std::exchange(rw.router_lsa_owed, false)) return;
  if (auto self = get_self_rc(ospf_inst)) originate_lsa(ospf_inst, BuildLsa::router(std::move(self)));
}

void OspfArea::os_intf_mtu_change(packet::ospf::IntfId intf_id, packet::ospf::Mtu mtu) {
  const std::vector<std::size_t> positions = intf_get_indexs(intf_id);
  if (positions.empty()) {
    QERROR("{} Failed to find {}, cannot update MTU to {}", *this, base::dbg(intf_id), base::dbg(mtu));
    return;
  }
  // Every prefix of the OS interface shares its MTU.
  const packet::ospf::OspfMtu ospf_mtu = OspfIntf::ospf_intf_convert_mtu(mtu);
  for (std::size_t pos : positions) {
    OspfIntf& intf = *child.ospf_intfs[pos];
    QDEBUG("{} OspfMtu on {} updated {} -> {}", *this, base::dbg(intf_id), base::dbg(intf.rw.ospf_mtu),
           base::dbg(ospf_mtu));
    intf.rw.ospf_mtu = ospf_mtu;
  }
}

void OspfArea::os_intf_state(OspfInst& ospf_inst, packet::ospf::IntfId intf_id, os_intf::OsIntfState state) {
  os_intf_signal_state(ospf_inst, state, intf_get_indexs(intf_id));
}

void OspfArea::os_intf_signal_state(OspfInst& ospf_inst, os_intf::OsIntfState state,
                                    const std::vector<std::size_t>& positions) {
  // The handles are taken first: the state machine must not see the list
  // change under it, nor this walk under the state machine.
  std::vector<std::shared_ptr<OspfIntf>> intfs;
  for (std::size_t pos : positions) {
    if (pos < child.ospf_intfs.size()) intfs.push_back(child.ospf_intfs[pos]);
  }
  for (const auto& intf : intfs) {
    const bool down = intf->rw.state == OspfIntfState::Down;
    if (state == os_intf::OsIntfState::Up && down) {
      intf->fsm(ospf_inst, *this, OspfIntfEvent::IntfUp);
    } else if (state == os_intf::OsIntfState::Down && !down) {
      intf->fsm(ospf_inst, *this, OspfIntfEvent::IntfDown);
    }
  }
}

// ---------------------------------------------------------------- look-ups

std::vector<std::size_t> OspfArea::intf_get_indexs(packet::ospf::IntfId intf_id) const {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < child.ospf_intfs.size(); ++i) {
    if (child.ospf_intfs[i]->ro.intf_id == intf_id) out.push_back(i);
  }
  return out;
}

std::optional<std::size_t> OspfArea::intf_get_prefix_index(packet::ospf::IntfId intf_id,
                                                           const base::IpNet& prefix) const {
  for (std::size_t i = 0; i < child.ospf_intfs.size(); ++i) {
    const OspfIntf& intf = *child.ospf_intfs[i];
    if (intf.ro.intf_id == intf_id && intf.ro.ip_prefix == prefix) return i;
  }
  return std::nullopt;
}

std::shared_ptr<OspfIntf> OspfArea::intf_get_prefix(packet::ospf::IntfId intf_id,
                                                    const std::optional<base::IpNet>& prefix) const {
  for (const auto& intf : child.ospf_intfs) {
    if (intf->ro.intf_id == intf_id && intf->ro.ip_prefix == prefix) return intf;
  }
  return nullptr;
}

std::shared_ptr<OspfIntf> OspfArea::intf_get_by_ip(base::Ipv4Addr addr) const {
  for (const auto& intf : child.ospf_intfs) {
    if (auto p = v4_prefix(*intf); p && p->addr() == addr) return intf;
  }
  return nullptr;
}

std::shared_ptr<OspfIntf> OspfArea::intf_get_by_network(const base::Ipv4Net& net) const {
  const base::Ipv4Addr want = net.network();
  for (const auto& intf : child.ospf_intfs) {
    if (auto p = v4_prefix(*intf); p && p->network() == want) return intf;
  }
  return nullptr;
}

std::shared_ptr<OspfIntf> OspfArea::intf_get_by_contains_ip(base::Ipv4Addr addr) const {
  for (const auto& intf : child.ospf_intfs) {
    if (auto p = v4_prefix(*intf); p && p->contains(addr)) return intf;
  }
  return nullptr;
}

std::shared_ptr<OspfIntf> OspfArea::intf_get_by_lsa_pos(std::size_t pos) const {
  if (pos < child.ospf_intfs.size()) return child.ospf_intfs[pos];
  QERROR("{} No interface at position {} {}", *this, pos, base::dbg(*this));
  return nullptr;
}

// ---------------------------------------------------------------- receive

IntfPakStat OspfArea::rx_ospf(OspfInst& ospf_inst, packet::ospf::IntfId intf_id, os_intf::OsIntfType intf_type,
                              const packet::ipv4::Ipv4Hdr& ipv4_hdr, bufrw::BufRw& rx_pak,
                              std::string_view intf_name) {
  const base::Ipv4Addr dst = ipv4_hdr.dst;
  if (dst.is_multicast() && dst != os_intf::socket::ALL_SPF_ROUTERS && dst != os_intf::socket::ALL_D_ROUTERS) {
    QRX_WARN(rx_log[intf_id], RxLogKind::Group, solo.ls_db.now(),
             "Rx IPv4 multicast packet {} {}({}) src {} dest IP {} ignore (Multicast Group)", *this, intf_name,
             base::dbg(intf_id), base::dbg(ipv4_hdr.src), base::dbg(dst));
    return IntfPakStat::dropped();
  }
  auto found = rx_intf_get(intf_id, intf_type, ipv4_hdr);
  if (!found) {
    // Routine after an address is deleted: the neighbours there keep
    // sending until their dead interval ends.
    QDEBUG("{} Rx ignore IPv4 packet {}({}) src {} dest IP {}: {}", *this, intf_name, base::dbg(intf_id),
           base::dbg(ipv4_hdr.src), base::dbg(dst), base::q(found.error().text));
    return IntfPakStat::dropped();
  }
  auto& [intf, own] = *found;
  if (own) {
    // Our own multicast, looped back: received, not dropped.
    QDEBUG("{} Rx ignore IPv4 packet {}({}) src {} dest IP {}: Self Originated", *this, intf_name, base::dbg(intf_id),
           base::dbg(ipv4_hdr.src), base::dbg(dst));
    rx_pak.reset();
    return IntfPakStat::accepted();
  }
  return intf->rx_ospf(ospf_inst, *this, intf, rx_pak, ipv4_hdr.src);
}

base::Result<std::pair<std::shared_ptr<OspfIntf>, bool>> OspfArea::rx_intf_get(
    packet::ospf::IntfId intf_id, os_intf::OsIntfType intf_type, const packet::ipv4::Ipv4Hdr& ipv4_hdr) const {
  for (const auto& intf : child.ospf_intfs) {
    if (intf->ro.intf_id != intf_id) continue;
    // A point-to-point link has one interface and no subnet to match; our
    // own multicast comes back from the link's own address.
    if (intf_type == os_intf::OsIntfType::PointToPoint) {
      return std::pair{intf, intf->rw.os_ipv4_local == ipv4_hdr.src};
    }
    const std::optional<base::Ipv4Net> p = v4_prefix(*intf);
    if (!p) {
      QERROR("{} Found {} with no IP Prefix {}", *this, base::dbg(intf_type), base::dbg(*intf));
      continue;
    }
    if (!p->contains(ipv4_hdr.src)) continue;
    if (ipv4_hdr.src == p->addr()) return std::pair{intf, true};
    if (ipv4_hdr.dst.is_multicast() || ipv4_hdr.dst == p->addr()) return std::pair{intf, false};
  }
  return base::Error::other("Missing OspfIntf");
}

// ---------------------------------------------------------------- per-pass tasks

void OspfArea::loop_tasks(OspfInst& ospf_inst) {
  QTRACE("{} Loop tasks Start", *this);
  // Every step of this pass works with the router id and class as they
  // are now.
  const MyRouter my_router = ospf_inst.rw.my_router;
  // Timer callbacks only mark work on their objects; the events they hand
  // back concern this area's link-state database.
  auto events = solo.timers.manage();
  solo.timers.clean();
  // Own LSAs whose MinLSInterval has run out are released like the
  // expiry of a timer.
  for (const auto& key : solo.ls_db.min_ls_interval_expired()) events.emplace_back(TimerExpireEvent::LsaUnsuppress{key});
  run_timer_events(events);
  walk_children_while(ospf_inst);
  router_lsa_settle(ospf_inst);
  originate_adjacency_lsas(ospf_inst);
  walk_lsdb(ospf_inst);
  auto& router_routes = ospf_inst.solo.router_routes;
  auto& ipv4_routes = ospf_inst.solo.ipv4_routes;
  if (rw.event_flags.contains(AREA_EVENT_SPF)) {
    rw.event_flags.remove(AREA_EVENT_SPF);
    if (auto r = spf::spf(my_router.id, *this, router_routes, ipv4_routes); !r) {
      QERROR("{} SPF failed {}", *this, r.error().text);
    }
  }
  summary_incremental_first_sweep(ospf_inst);
  const route::router::RouterEpochChanges changes = abr::router_epoch(ospf_inst);
  summary_incremental_requeue_and_sweep(ospf_inst, changes);
  if (rw.event_flags.contains(AREA_EVENT_DISCARD_ROUTE)) {
    rw.event_flags.remove(AREA_EVENT_DISCARD_ROUTE);
    rw.update_discard_routes(my_router, ipv4_routes);
  }
  QTRACE("{} Loop tasks End", *this);
}

void OspfArea::summary_incremental_first_sweep(OspfInst& ospf_inst) {
  // ASBR-summaries go before the router epoch so that the paths they give
  // take part in it; the rest wait for the second sweep, after the epoch
  // has settled which ABRs are reachable.
  using packet::ospfv2::LsaType;
  const MyRouter my_router = ospf_inst.rw.my_router;
  auto& router_routes = ospf_inst.solo.router_routes;
  auto& ipv4_routes = ospf_inst.solo.ipv4_routes;
  std::vector<std::size_t> done;
  for (std::size_t i = 0; i < rw.incr_area_lsas.size(); ++i) {
    const std::shared_ptr<Lsa>& lsa = rw.incr_area_lsas[i];
    if (lsa->hdr.lsa_type != LsaType::AsbrSummary) continue;
    if (auto r = abr::summary_incremental_update(my_router, area_id(), lsa, router_routes, ipv4_routes); r) {
      done.push_back(i);
    } else {
      // Left queued: the second sweep gives it another try.
      QERROR("{} could not process area router summary incremental update {} '{}'", *this, *lsa, r.error().text);
    }
  }
  // Highest position first, so the positions still to erase stay valid
  // and the rest of the queue keeps its order.
  for (auto it = done.rbegin(); it != done.rend(); ++it) {
    rw.incr_area_lsas.erase(rw.incr_area_lsas.begin() + static_cast<std::ptrdiff_t>(*it));
  }
}

void OspfArea::summary_incremental_requeue_and_sweep(OspfInst& ospf_inst,
                                                     const route::router::RouterEpochChanges& changes) {
  using packet::ospfv2::LsaType;
  const MyRouter my_router = ospf_inst.rw.my_router;
  // Summaries of an ABR that was missing or whose path changed were
  // either skipped or computed over the old path: take them all again.
  if (!changes.abr_updated.empty()) {
    solo.ls_db.lsa_snapshot_with_filter(changes.abr_updated, {LsaType::NetworkSummary, LsaType::AsbrSummary},
                                        rw.incr_area_lsas, true);
  }
  // Likewise the external LSAs of a changed ASBR; the instance's pass of
  // this same loop computes them.
  if (!changes.asbr_updated.empty()) ospf_inst.requeue_externals_of(changes.asbr_updated);
  auto& router_routes = ospf_inst.solo.router_routes;
  auto& ipv4_routes = ospf_inst.solo.ipv4_routes;
  // Every LSA leaves the queue here, whatever its result.
  while (!rw.incr_area_lsas.empty()) {
    const std::shared_ptr<Lsa> lsa = std::move(rw.incr_area_lsas.front());
    rw.incr_area_lsas.pop_front();
    const LsaType lsa_type = lsa->hdr.lsa_type;
    if (lsa_type != LsaType::NetworkSummary && lsa_type != LsaType::AsbrSummary) {
      QERROR("{} cannot be handled incrementally at Area level {}", base::dbg(lsa_type), base::dbg(lsa->hdr));
      continue;
    }
    if (auto r = abr::summary_incremental_update(my_router, area_id(), lsa, router_routes, ipv4_routes); !r) {
      QERROR("{} could not process area summary incremental update {} '{}'", *this, *lsa, r.error().text);
    }
  }
}

void OspfArea::walk_children_while(OspfInst& ospf_inst) {
  for (int count = 1;; ++count) {
    if (count > WALK_CHILDREN_MAX) {
      QERROR("{} Walk children repeated > max expected {} times, giving up", *this, WALK_CHILDREN_MAX);
      return;
    }
    if (!walk_children(ospf_inst, count, WALK_CHILDREN_MAX)) return;
  }
}

bool OspfArea::walk_children(OspfInst& ospf_inst, int walk_count, int walk_count_max) {
  // The pass of an idle daemon finds no task bit set: it neither copies
  // the handles nor visits each interface's walk.
  if (std::none_of(child.ospf_intfs.begin(), child.ospf_intfs.end(),
                   [](const std::shared_ptr<OspfIntf>& intf) { return intf->has_tasks(); })) {
    return false;
  }
  QTRACE("{} Walk children Start #{}/{}max flags '{}'", *this, walk_count, walk_count_max, rw.event_flags);
  // A task may add or remove interfaces: walk over the handles as they are
  // now, and never stop early.
  walk_scratch_.assign(child.ospf_intfs.begin(), child.ospf_intfs.end());
  bool work = false;
  for (const auto& intf : walk_scratch_) work = intf->walk_children(ospf_inst, *this) || work;
  walk_scratch_.clear();
  QTRACE("{} Walk children End #{}/{}max flags '{}' work was done {}", *this, walk_count, walk_count_max,
         rw.event_flags, work);
  return work;
}

void OspfArea::flood(OspfInst& ospf_inst) {
  if (rw.event_flags.contains(AREA_EVENT_FLOOD)) {
    rw.event_flags.remove(AREA_EVENT_FLOOD);
    floodq_tx_lsas(ospf_inst);
  }
  if (!rw.event_flags.is_empty()) {
    QWARN("{} carrying work over to next iteration of loop tasks {}", *this, rw.event_flags);
  }
}

void OspfArea::run_timer_events(const std::vector<TimerExpireEvent>& timer_events) {
  for (const auto& ev : timer_events) {
    const auto& key = std::get<TimerExpireEvent::LsaUnsuppress>(ev.v).key;
    if (auto lsa = solo.ls_db.item_unsuppress(key, FLOOD_SUPPRESS_MIN_LS_INTERVAL)) {
      QDEBUG("LSA unsuppress {} {}", FLOOD_SUPPRESS_MIN_LS_INTERVAL, *lsa);
      (void)flood_lsa(lsa, FloodAction::FloodMoreRecent, nullptr);
    }
  }
}

bool OspfArea::has_pending_work() const {
  if (!rw.event_flags.is_empty() || !rw.incr_area_lsas.empty()) return true;
  // What a move's hold keeps back waits for packets or its deadline.
  if (rw.adjacency_lsas_due && !rw.router_lsa_held_until) return true;
  return std::any_of(child.ospf_intfs.begin(), child.ospf_intfs.end(),
                     [](const std::shared_ptr<OspfIntf>& intf) { return intf->has_tasks(); });
}

std::optional<MonoInstant> OspfArea::next_deadline() const {
  return earliest(earliest(solo.timers.next_trigger(), solo.ls_db.next_deadline()), rw.router_lsa_held_until);
}

bool OspfArea::adjacencies_forming() const {
  return rw.neigh_state_count.ex_start != 0 || any_neigh_in_state_exchange_or_loading();
}

bool OspfArea::adjacencies_in_lsdb(packet::ospf::RouterId self) const {
  for (const auto& intf : child.ospf_intfs) {
    for (const auto& neigh : intf->child.ospf_neighs) {
      if (neigh->rw.state == NeighState::Full && !neigh_in_lsdb(*intf, *neigh, self)) return false;
    }
  }
  return true;
}

bool OspfArea::neigh_in_lsdb(const OspfIntf& intf, const OspfNeigh& neigh, packet::ospf::RouterId self) const {
  const MonoInstant now = solo.ls_db.now();
  // The neighbour's own LSAs count once installed since this adjacency
  // began to form: an instance from before may be its view of an earlier
  // adjacency with us (ours before a restart, say), which it replaces
  // once it notices, after routes through it would seem settled.
  const auto fresh = [&](const LsDbItem& item) { return item.install_instant >= neigh.rw.forming_since; };
  const auto router_item = [&](packet::ospf::RouterId id) -> LsDb::RouterItem {
    const LsDb::RouterItem r = solo.ls_db.router_item_get_raw(id);
    return r.item != nullptr && r.item->alive(now) ? r : LsDb::RouterItem{};
  };
  const Lsa* mine = router_item(self).lsa;
  const LsDb::RouterItem their_item = router_item(neigh.ro.router_id);
  const Lsa* theirs = their_item.lsa;
  if (mine == nullptr || theirs == nullptr || !fresh(*their_item.item)) return false;
  if (intf.ro.intf_type != OspfIntfType::Bcast) return theirs->link_back(*mine) && mine->link_back(*theirs);
  if (!intf.rw.dr_id || !intf.rw.dr_ip) return false;
  const LsDbItem* item = solo.ls_db.item_get_live_raw(
      {packet::ospfv2::LsaType::Network, packet::ospf::LinkStateId(*intf.rw.dr_ip), *intf.rw.dr_id});
  const Lsa* net = item != nullptr ? item->lsa.get() : nullptr;
  const LsaBodyNetwork* body = net != nullptr ? net->body.as_network() : nullptr;
  if (body == nullptr || (*intf.rw.dr_id != self && !fresh(*item))) return false;
  const auto& listed = body->network_lsa.routers;
  const auto lists = [&](packet::ospf::RouterId id) {
    return std::find(listed.begin(), listed.end(), id) != listed.end();
  };
  return lists(self) && lists(neigh.ro.router_id) && net->link_back(*mine) && theirs->link_back(*net);
}

bool OspfArea::any_neigh_in_state_exchange_or_loading() const {
  return rw.neigh_state_count.exchange != 0 || rw.neigh_state_count.loading != 0;
}

std::string OspfArea::to_string() const { return base::to_debug(ro.area_id); }

void OspfArea::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "OspfArea").field("ro", ro).field("rw", rw).field("solo", solo).finish();
}

}  // namespace quarnrtd::ospf
