// The OSPF interface object, its state machine and the interface half of
// the task runner (see ospf_intf.h).
#include "src/ospf/ospf_intf.h"

#include <utility>

#include "base/src/log.h"
#include "src/config/config.h"
#include "src/core/constant.h"
#include "src/core/internal_event.h"
#include "src/os/os_intf.h"
#include "src/ospf/lsa_origin.h"
#include "src/ospf/ospf_area.h"
#include "src/ospf/ospf_inst.h"

namespace quarnrtd::ospf {

// The two state-change loggers pick their level at run time, so they pass this target by hand. The
// enabled() check and the QLOG_AT line must use the same one.
static constexpr std::string_view LOG_TARGET = "quarnrtd::ospf::ospf_intf";

namespace {

// AllDRouters, joined while this router is DR or BDR on a broadcast network.
constexpr base::Ipv4Addr ALL_D_ROUTERS(224, 0, 0, 6);

// A move between Backup and Dr keeps this true, so new_state sees neither a start nor a stop and
// the AllDRouters membership is left alone.
bool is_dr_or_bdr(OspfIntfState s) { return s == OspfIntfState::Backup || s == OspfIntfState::Dr; }

}  // namespace

// ---------------------------------------------------------------- names

std::string_view name(OspfIntfType t) {
  // There is no default case, so a compiler that checks enum switches can point out a type added
  // without a name. The return below catches values outside the enum.
  switch (t) {
    case OspfIntfType::Ptp: return "Ptp";
    case OspfIntfType::Bcast: return "Bcast";
    case OspfIntfType::Nbma: return "Nbma";
    case OspfIntfType::Ptmp: return "Ptmp";
    case OspfIntfType::Vlink: return "Vlink";
  }
  return "Unknown";
}

std::string_view name(OspfIntfState s) {
  switch (s) {
    case OspfIntfState::Down: return "Down";
    case OspfIntfState::Loop: return "Loop";
    case OspfIntfState::Wait: return "Wait";
    case OspfIntfState::Ptp: return "Ptp";
    case OspfIntfState::DrOther: return "DrOther";
    case OspfIntfState::Backup: return "Backup";
    case OspfIntfState::Dr: return "Dr";
  }
  return "Unknown";
}

std::string_view name(OspfIntfEvent e) {
  switch (e) {
    case OspfIntfEvent::IntfUp: return "IntfUp";
    case OspfIntfEvent::WaitTimerExpire: return "WaitTimerExpire";
    case OspfIntfEvent::BackupSeen: return "BackupSeen";
    case OspfIntfEvent::NeighChange: return "NeighChange";
    case OspfIntfEvent::Looped: return "Looped";
    case OspfIntfEvent::UnLooped: return "UnLooped";
    case OspfIntfEvent::IntfDown: return "IntfDown";
  }
  return "Unknown";
}

// ---------------------------------------------------------------- debug forms

void TxAck::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "TxAck").field("delay_timer", delay_timer).field("lsas", lsas).finish();
}

void OspfIntfRo::debug_fmt(std::string& out) const {
  // The area lists its interfaces, so the pointer back to it is weak and may already have expired;
  // it then prints as Weak(None).
  auto area = ospf_area.lock();
  base::DebugStruct(out, "OspfIntfRo")
      .field("intf_name", base::quoted(intf_name))
      .field("intf_id", intf_id)
      .field("ip_prefix", ip_prefix)
      .field_raw("ospf_area", area ? fmt::format("Weak({})", area->to_string()) : std::string("Weak(None)"))
      .field("area_id", area_id)
      .field("intf_type", intf_type)
      .field("cost", cost)
      .field("priority", priority)
      .field_raw("hello_interval", duration_debug(hello_interval))
      .field_raw("dead_interval", duration_debug(dead_interval))
      .field("options", options)
      .finish();
}

void OspfIntfRw::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "OspfIntfRw")
      .field("state", state)
      .field("dr_id", dr_id)
      .field("dr_ip", dr_ip)
      .field("bdr_id", bdr_id)
      .field("bdr_ip", bdr_ip)
      .field("ospf_mtu", ospf_mtu)
      .field("wait_timer", wait_timer)
      .field("hello_timer", hello_timer)
      .field("tx_ack", tx_ack)
      .field("adj_count", adj_count)
      .field("floodq_tx_lsas", floodq_tx_lsas)
      .field("pending_tasks", pending_tasks)
      .field("os_ipv4_local", os_ipv4_local)
      .finish();
}

void OspfIntfStats::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "OspfIntfStats").field("stats", stats).finish();
}

void OspfIntfChild::debug_fmt(std::string& out) const {
  // The neighbour record is not known here; its count tells as much as a
  // dump of the interface needs.
  base::DebugStruct(out, "OspfIntfChild").field_raw("ospf_neighs", fmt::format("[{} neighbours]", ospf_neighs.size()));
  // finish() is not called on this struct, so the closing brace is added by hand.
  out.append(" }");
}

void OspfIntfBrief::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "OspfIntfBrief")
      .field("name", base::quoted(name))
      .field("id", id)
      .field("ip", ip)
      .field("state", state)
      .field("dr_id", dr_id)
      .field("dr_ip", dr_ip)
      .field("bdr_id", bdr_id)
      .field("bdr_ip", bdr_ip)
      .finish();
}

std::string OspfIntf::to_string() const {
  std::string out = base::to_debug(ro.intf_id);
  out.push_back(' ');
  out.append(ro.ip_prefix ? ro.ip_prefix->to_string() : std::string("Unnumbered"));
  return out;
}

void OspfIntf::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "OspfIntf")
      .field("ro", ro)
      .field("rw", rw)
      .field("rw_stats", rw_stats)
      .field("child", child)
      .finish();
}

// ---------------------------------------------------------------- object

std::shared_ptr<OspfIntf> OspfIntf::make(const os_intf::OsIntf& os_intf, const std::shared_ptr<OspfArea>& ospf_area,
                                         const config::OspfIntf& intf_config, std::optional<base::IpNet> ip_prefix) {
  // The object is not put into the area's list here. Until the caller adds it there, get_self_rc
  // cannot find it, and the timers and dr_start, which depend on that lookup, do nothing but log.
  std::shared_ptr<OspfIntf> intf(new OspfIntf());
  OspfIntfRo& ro = intf->ro;
  ro.intf_name = os_intf.ro.name;
  ro.intf_id = os_intf.ro.intf_id;
  ro.ip_prefix = std::move(ip_prefix);
  ro.ospf_area = ospf_area;
  if (ospf_area) ro.area_id = ospf_area->ro.area_id;
  // Every OS type other than PointToPoint, loopback included, becomes Bcast and so takes part in
  // elections unless its priority is 0.
  ro.intf_type =
      os_intf.ro.intf_type == os_intf::OsIntfType::PointToPoint ? OspfIntfType::Ptp : OspfIntfType::Bcast;
  ro.cost = intf_config.cost;
  ro.priority = intf_config.priority;
  ro.hello_interval = intf_config.hello_interval;
  ro.dead_interval = intf_config.dead_interval;
  ro.options = packet::ospfv2::Opts(std::uint8_t{0x02});

  intf->rw.ospf_mtu = ospf_intf_convert_mtu(os_intf.rw.mtu);
  // The first IPv4 address in the system's order, which need not be the one in ro.ip_prefix. With
  // no IPv4 address the field keeps its initial value.
  for (const auto& p : os_intf.rw.ip_prefixes) {
    if (const auto* v4 = p.v4()) {
      intf->rw.os_ipv4_local = v4->addr();
      break;
    }
  }
  QDEBUG("Add {}", *intf);
  return intf;
}

packet::ospf::OspfMtu OspfIntf::ospf_intf_convert_mtu(packet::ospf::Mtu os_intf_mtu) {
  // Callers always get a usable value: an MTU that try_from refuses is capped and logged instead
  // of being reported as an error.
  if (auto m = packet::ospf::OspfMtu::try_from(os_intf_mtu)) return *m;
  // Loopback reports 65536; no IPv4 datagram is larger than 65535.
  const packet::ospf::OspfMtu capped(os_intf::mtu_capped(os_intf_mtu));
  QWARN("Failed to derive OspfMtu from {}, setting to {}", base::dbg(os_intf_mtu), base::dbg(capped));
  return capped;
}

// No timer is deleted here. The Hello and Wait callbacks hold only weak pointers, so one that
// fires after this finds no interface and returns; use timers_del to stop them properly.
OspfIntf::~OspfIntf() { QTRACE("Dropping {}", *this); }

std::strong_ordering OspfIntf::cmp(const OspfIntf& o) const {
  // Identity is the interface id plus the prefix, nothing else. Two objects on one link with
  // different addresses are therefore distinct, and changes to state, cost or DR never affect the
  // order.
  if (auto c = ro.intf_id <=> o.ro.intf_id; c != 0) return c;
  // No prefix first; IPv4 before IPv6; then address, then length.
  const bool a = ro.ip_prefix.has_value();
  const bool b = o.ro.ip_prefix.has_value();
  // false sorts before true, so a missing prefix comes first, and two missing ones are equal. Past
  // this line both prefixes can be dereferenced.
  if (!a || !b) return a <=> b;
  if (*ro.ip_prefix < *o.ro.ip_prefix) return std::strong_ordering::less;
  if (*o.ro.ip_prefix < *ro.ip_prefix) return std::strong_ordering::greater;
  return std::strong_ordering::equal;
}

std::shared_ptr<OspfIntf> OspfIntf::get_self_rc() const {
  // Timers and LSA requests need an owning pointer, which this finds by searching the area's list
  // for an interface equal to this one. The result is null when the area is gone or the interface
  // is not listed, so callers must check it.
  auto area = ro.ospf_area.lock();
  if (!area) {
    QERROR("Failed to find myself {}, no parent", base::dbg(*this));
    return nullptr;
  }
  for (const auto& intf : area->child.ospf_intfs) {
    if (intf && *intf == *this) return intf;
  }
  QERROR("Failed to find myself {} in {}", base::dbg(*this), base::dbg(*area));
  return nullptr;
}

bool OspfIntf::network_lsa_wanted() const {
  // Both conditions matter: a DR whose neighbours are all below Full has no transit network to
  // describe. One Full neighbour is enough.
  if (!is_dr()) return false;
  for (const auto& n : child.ospf_neighs) {
    if (n->rw.state == NeighState::Full) return true;
  }
  return false;
}

bool OspfIntf::net_uses_ip_as_key() const {
  // OSPFv2 identifies neighbours by source address on broadcast, NBMA and point-to-multipoint
  // networks, and by Router ID on point-to-point and virtual links. This switch gives that split.
  switch (ro.intf_type) {
    case OspfIntfType::Bcast:
    case OspfIntfType::Nbma:
    case OspfIntfType::Ptmp: return true;
    case OspfIntfType::Ptp:
    case OspfIntfType::Vlink: return false;
  }
  return false;
}

std::optional<base::Ipv4Net> OspfIntf::ipv4_prefix() const {
  // An unnumbered interface and one with an IPv6 prefix both give nullopt; dr_stop treats either
  // as having no address.
  if (ro.ip_prefix) {
    if (const auto* v4 = ro.ip_prefix->v4()) return *v4;
  }
  return std::nullopt;
}

OspfIntfBrief OspfIntf::brief() const {
  return OspfIntfBrief{ro.intf_name, ro.intf_id, ro.ip_prefix, rw.state, rw.dr_id, rw.dr_ip, rw.bdr_id, rw.bdr_ip};
}

// ---------------------------------------------------------------- timers

void OspfIntf::tx_hello_timer_add(OspfArea& ospf_area) {
  // The interface must already be in its area's list, or no timer is set and no periodic Hello
  // goes out.
  auto self = get_self_rc();
  if (!self) {
    QERROR("Tx Hello timer set, failed to get self {}", *this);
    return;
  }
  // A second call replaces the timer. Without the deletion the old recurring timer would go on
  // firing beside the new one, with its id lost.
  if (rw.hello_timer) ospf_area.timer_del(*rw.hello_timer);
  // A shared pointer in the callback would keep the interface alive for as long as the recurring
  // timer exists.
  std::weak_ptr<OspfIntf> weak = self;
  rw.hello_timer = ospf_area.timer_add(fmt::format("OspfIntf Hello Tx {}", base::dbg(ro.intf_id)), ro.hello_interval,
                                       TimerType::Recurring, [weak] { return tx_hello_timer_cb(weak); });
  // Converted to nanoseconds before the division, so the integer result is not rounded to whole
  // units of the interval's own type.
  ospf_area.timer_set_slack(
      *rw.hello_timer, std::chrono::nanoseconds(ro.hello_interval) / constant::ospf_const::intf::HELLO_SLACK_DIVISOR);
}

void OspfIntf::wait_timer_add(OspfArea& ospf_area) {
  auto self = get_self_rc();
  if (!self) {
    QERROR("Wait timer set, failed to get self {}", *this);
    return;
  }
  // The id stays in rw.wait_timer after the one-shot timer has fired, so this may name a timer
  // that is already gone, which timer_del accepts.
  if (rw.wait_timer) ospf_area.timer_del(*rw.wait_timer);
  std::weak_ptr<OspfIntf> weak = self;
  // The wait lasts one dead interval: with 40 seconds configured, the election comes 40 seconds
  // after the interface starts, unless BackupSeen brings it forward.
  rw.wait_timer = ospf_area.timer_add(fmt::format("OspfIntf Wait {}", base::dbg(ro.intf_id)), ro.dead_interval,
                                      TimerType::OneShot, [weak] { return wait_timer_cb(weak); });
}

void OspfIntf::timers_del(OspfArea& ospf_area) {
  QDEBUG("timers del {}", *this);
  // Pointers to the optionals, so that the reset reaches the fields themselves and no stale id is
  // left behind. The delayed acknowledgement timer goes along with the two set above.
  for (auto* id : {&rw.hello_timer, &rw.wait_timer, &rw.tx_ack.delay_timer}) {
    if (*id) ospf_area.timer_del(**id);
    id->reset();
  }
}

std::optional<TimerExpireEvent> OspfIntf::tx_hello_timer_cb(const std::weak_ptr<OspfIntf>& weak) {
  auto intf = weak.lock();
  if (!intf) {
    QDEBUG("OspfIntf hello tx timer cb, missing OspfIntf");
    return std::nullopt;
  }
  QTRACE("OspfIntf hello tx timer cb {}", *intf);
  // The callback has neither the instance nor the area, so it only marks the work and
  // walk_children does it later. Two expiries before the next run leave one mark and so send one
  // Hello.
  intf->rw.pending_tasks.insert(INTF_TASK_TX_HELLO);
  return std::nullopt;
}

std::optional<TimerExpireEvent> OspfIntf::wait_timer_cb(const std::weak_ptr<OspfIntf>& weak) {
  auto intf = weak.lock();
  if (!intf) {
    QDEBUG("OspfIntf wait timer, missing OspfIntf");
    return std::nullopt;
  }
  QTRACE("OspfIntf wait timer cb {}", *intf);
  intf->rw.pending_tasks.insert(INTF_TASK_WAIT_TIMER_EXPIRE);
  return std::nullopt;
}

void OspfIntf::tx_hello_timer_task(OspfInst& ospf_inst) {
  // The timer runs while the interface is up and so wants AllSPFRouters:
  // a join the kernel refused is tried again once an interval.
  if (ospf_inst.send_to_system) ospf_inst.send_to_system->push_back(InternalEvent::RetryMulticastV4{ro.intf_id});
  tx_hello(ospf_inst);
}

void OspfIntf::wait_timer_task(OspfInst& ospf_inst, OspfArea& ospf_area) {
  // If BackupSeen has already ended the wait, the state is no longer Wait and fsm ignores this
  // event.
  fsm(ospf_inst, ospf_area, OspfIntfEvent::WaitTimerExpire);
}

// ---------------------------------------------------------------- task runner

bool OspfIntf::walk_children(OspfInst& ospf_inst, OspfArea& ospf_area) {
  QTRACE("walk children {} OspfIntf {}", rw.pending_tasks, *this);
  // Taken before the tasks clear their bits, since the return value tells whether this pass found
  // work, not whether any is left.
  const bool had_work = !rw.pending_tasks.is_empty();

  // The Wait timer's election runs before the Hello goes, so the Hello
  // carries the new DR and BDR. Each bit is cleared before its task, and
  // re-read after the previous task, which may have changed the set.
  if (rw.pending_tasks.contains(INTF_TASK_WAIT_TIMER_EXPIRE)) {
    rw.pending_tasks.remove(INTF_TASK_WAIT_TIMER_EXPIRE);
    wait_timer_task(ospf_inst, ospf_area);
  }
  if (rw.pending_tasks.contains(INTF_TASK_TX_HELLO)) {
    rw.pending_tasks.remove(INTF_TASK_TX_HELLO);
    tx_hello_timer_task(ospf_inst);
    // State changes that the rate limit withheld get another chance here, so once per Hello
    // interval at most.
    state_log_owed(ospf_area);
  }
  if (rw.pending_tasks.contains(INTF_TASK_TX_LSA_ACK)) {
    rw.pending_tasks.remove(INTF_TASK_TX_LSA_ACK);
    tx_ls_ack_timer_task(ospf_inst, ospf_area);
  }

  // Neighbours, in list order. The list only grows at its end while tasks
  // run (nothing but a received Hello adds to it), and nothing removes
  // from it before the removal below, so positions stay valid.
  bool remove = false;
  bool neigh_work = false;
  for (std::size_t i = 0; i < child.ospf_neighs.size(); ++i) {
    // A copy of the pointer, not a reference: a task that appends a neighbour may reallocate the
    // vector, which would leave a reference dangling.
    std::shared_ptr<OspfNeigh> neigh = child.ospf_neighs[i];
    if (neigh->rw.pending_tasks.is_empty()) continue;
    neigh_work = true;
    QTRACE("walk children {} OspfNeigh {}", neigh->rw.pending_tasks, *neigh);
    // The call stands left of the ||. The other way round, once one neighbour asked for removal,
    // the tasks of those after it would be skipped.
    remove = neigh->walk_children(ospf_inst, ospf_area, *this) || remove;
  }
  if (remove) neighs_remove_marked(ospf_inst, ospf_area);

  // A neighbour's task can set an interface bit after the interface's own part has run. Such a bit
  // stays set, so has_tasks still reports it.
  if (!rw.pending_tasks.is_empty()) QERROR("Pending tasks not handled {} on {}", rw.pending_tasks, *this);
  return had_work || neigh_work;
}

bool OspfIntf::has_tasks() const {
  // Tests the same sets that walk_children acts on; a new kind of pending work must be added to
  // both.
  if (!rw.pending_tasks.is_empty()) return true;
  for (const auto& neigh : child.ospf_neighs) {
    if (!neigh->rw.pending_tasks.is_empty()) return true;
  }
  return false;
}

void OspfIntf::neighs_remove_marked(OspfInst& ospf_inst, OspfArea& ospf_area) {
  std::vector<std::shared_ptr<OspfNeigh>> removed;
  // Backwards, so that an erase shifts only entries already visited. With entries 1 and 3 of four
  // marked, 3 goes first and 1 is still at its index.
  for (std::size_t i = child.ospf_neighs.size(); i-- > 0;) {
    if (!child.ospf_neighs[i]->rw.pending_tasks.contains(NEIGH_TASK_DOWN_DEL)) continue;
    removed.push_back(std::move(child.ospf_neighs[i]));
    child.ospf_neighs.erase(child.ospf_neighs.begin() + static_cast<std::ptrdiff_t>(i));
    QDEBUG("{} Removed from {}", *removed.back(), *this);
  }
  // The list is already in its final form here, and the removed vector keeps the neighbours alive
  // while their timers and counts are settled.
  for (const auto& neigh : removed) {
    neigh->timers_del(ospf_area);
    // A neighbour counts in its state until it is gone.
    auto& count = ospf_area.rw.neigh_state_count[neigh->rw.state];
    // The count must not go below zero; a mismatch is logged and the zero kept.
    if (count == 0) {
      QERROR("Reached negative neigh state count {} in area {} {}", neigh->rw.state, base::dbg(ospf_area),
             base::dbg(*neigh));
    } else {
      count -= 1;
    }
  }
  // On a point-to-point link the Router-LSA names the neighbour itself, so it has to be built
  // again once the neighbour is off the list. One request covers all those removed.
  if (!removed.empty() && ro.intf_type == OspfIntfType::Ptp) {
    if (auto area = ospf_area.get_self_rc(ospf_inst)) originate_lsa(ospf_inst, BuildLsa::router(std::move(area)));
  }
}

std::uint32_t OspfIntf::neigh_count(NeighState state) const {
  std::uint32_t n = 0;
  for (const auto& neigh : child.ospf_neighs) n += neigh->rw.state == state ? 1 : 0;
  return n;
}

std::optional<NeighState> OspfIntf::neigh_state(packet::ospf::RouterId router_id, base::Ipv4Addr ip) const {
  // nullopt means that no such neighbour is known, which differs from a known one in state Down.
  if (auto neigh = rx_neigh_get(ip, router_id)) return neigh->rw.state;
  return std::nullopt;
}

// ---------------------------------------------------------------- moving to another address

void OspfIntf::take_over(OspfInst& ospf_inst, OspfArea& ospf_area, const OspfIntf& old) {
  // Called on the interface at the new address, which must already be in its area's list. The
  // order is the old DR and BDR, the neighbours, the Hello timer, the election, a Hello, and only
  // then the adjacencies.
  auto self = get_self_rc();
  if (!self) return;  // get_self_rc logged why
  QDEBUG("{} takes over from {} as {} with {} neighbours", *this, old, old.rw.state, old.child.ospf_neighs.size());
  // Our claims go with us: the election below starts from old's DR and
  // BDR, ours now at this address.
  rw.dr_id = old.rw.dr_id;
  rw.bdr_id = old.rw.bdr_id;
  for (const auto& n : old.child.ospf_neighs) {
    // Neighbours that had not yet seen us gain nothing from a copy and are left to be found by
    // their own Hellos. The limit on neighbours holds here as well.
    if (!is_bidirectional(n->rw.state) || child.ospf_neighs.size() >= neigh_max()) continue;
    // Rebuilds a Hello from what the old record knew, so the copy starts with the options,
    // priority and DR claims the neighbour last announced.
    packet::ospfv2::Hello last;
    last.options = n->ro.options;
    last.priority = n->rw.priority;
    last.dr_ip = n->rw.dr;
    last.bdr_ip = n->rw.bdr;
    auto copy = OspfNeigh::make(self, last, n->ro.ip, n->ro.router_id, ospf_area);
    // Listed before its state machine runs, so that code which walks the interface's neighbours
    // during these events finds it.
    child.ospf_neighs.push_back(copy);
    copy->fsm(ospf_inst, ospf_area, *this, NeighEvent::HelloRx);
    // Two-way contact existed at the old address, so the state is set directly instead of waiting
    // for a Hello that lists us.
    copy->new_state(ospf_inst, ospf_area, *this, NeighState::TwoWay);
  }
  tx_hello_timer_add(ospf_area);
  // From Down straight to the role the election gives: its entry actions
  // (groups, the Network-LSA once someone is Full) are those of any
  // election.
  elect_dr_bdr(ospf_inst, ospf_area);
  tx_hello(ospf_inst);
  // After the Hello, so that the neighbours know the new address when its
  // first Database Description arrives.
  const std::vector<std::shared_ptr<OspfNeigh>> neighs = child.ospf_neighs;
  // Walks a copy of the list, and skips a neighbour that has already left TwoWay by the time its
  // turn comes.
  for (const auto& n : neighs) {
    if (n->rw.state == NeighState::TwoWay) n->fsm(ospf_inst, ospf_area, *this, NeighEvent::AdjOkQuery);
  }
}

void OspfIntf::farewell_flood(OspfInst& ospf_inst, OspfArea& ospf_area) {
  // Flushed before the queue is looked at, so that whatever the flush queues on this interface
  // still goes out below. Call this before IntfDown, which empties the queue and leaves a state in
  // which nothing is sent.
  flush_network_lsa(ospf_inst, ospf_area, *this);
  if (rw.state == OspfIntfState::Down || rw.floodq_tx_lsas.empty()) return;
  QDEBUG("{} farewell, {} LSAs flooded from the old address", *this, rw.floodq_tx_lsas.size());
  const base::Ipv4Addr dst = tx_ip_dst_ipv4(packet::ospf::PacketType::LsUpdate, false, std::nullopt);
  (void)tx_ls_update_lsas(ospf_inst, dst, rw.floodq_tx_lsas, false);
  // Emptied whatever the outcome of the send: there is no second try from the old address.
  rw.floodq_tx_lsas.clear();
}

void OspfIntf::farewell_hello(OspfInst& ospf_inst) {
  // Has to run before IntfDown as well, since a Down interface returns here without sending.
  if (rw.state == OspfIntfState::Down || child.ospf_neighs.empty()) return;
  tx_hello(ospf_inst, true);
}

// ---------------------------------------------------------------- state machine

void OspfIntf::fsm(OspfInst& ospf_inst, OspfArea& ospf_area, OspfIntfEvent event) {
  QDEBUG("OspfIntf {} state {} event {}", *this, rw.state, event);
  switch (event) {
    case OspfIntfEvent::IntfUp:
      // A repeated IntfUp is ignored, so it neither restarts the timers nor forces a new election.
      if (rw.state != OspfIntfState::Down && rw.state != OspfIntfState::Loop) return;
      tx_hello_timer_add(ospf_area);
      // Only broadcast and NBMA networks elect a DR; the other types go straight to Ptp and need
      // no Wait timer.
      if (ro.intf_type != OspfIntfType::Bcast && ro.intf_type != OspfIntfType::Nbma) {
        new_state(ospf_inst, ospf_area, OspfIntfState::Ptp);
      } else if (ro.priority == 0) {
        // A router with priority 0 cannot become DR or BDR, so it has no reason to wait before
        // taking its role.
        new_state(ospf_inst, ospf_area, OspfIntfState::DrOther);
      } else {
        new_state(ospf_inst, ospf_area, OspfIntfState::Wait);
        wait_timer_add(ospf_area);
      }
      // Sent at once, so that neighbours need not wait a whole interval for the timer's first
      // Hello.
      tx_hello(ospf_inst);
      return;
    case OspfIntfEvent::WaitTimerExpire:
      // The expiry may have been queued before BackupSeen held the election; the state check keeps
      // it from running twice.
      if (rw.state == OspfIntfState::Wait) elect_dr_bdr(ospf_inst, ospf_area);
      return;
    case OspfIntfEvent::BackupSeen:
      // Deleting a timer that is already gone changes nothing, so the id
      // may stay.
      if (rw.wait_timer) ospf_area.timer_del(*rw.wait_timer);
      if (rw.state == OspfIntfState::Wait) elect_dr_bdr(ospf_inst, ospf_area);
      return;
    case OspfIntfEvent::NeighChange:
      // During Wait a neighbour change is ignored, because the election that ends the wait looks
      // at the neighbours anyway.
      if (rw.state == OspfIntfState::DrOther || is_dr_or_bdr(rw.state)) elect_dr_bdr(ospf_inst, ospf_area);
      return;
    case OspfIntfEvent::IntfDown: {
      // Clears the DR and BDR before new_state asks for the Router-LSA, so that it finds no roles
      // left over from the link.
      reset_on_down(ospf_area);
      new_state(ospf_inst, ospf_area, OspfIntfState::Down);
      // Killed once the interface is Down, so that their NeighChange
      // starts no election on an interface that is going away.
      const std::vector<std::shared_ptr<OspfNeigh>> neighs = child.ospf_neighs;
      for (const auto& n : neighs) n->fsm(ospf_inst, ospf_area, *this, NeighEvent::KillNbr);
      // What was queued for flooding here has nobody left to go to.
      if (!rw.floodq_tx_lsas.empty()) {
        QDEBUG("{} Down, {} queued LSAs dropped", *this, rw.floodq_tx_lsas.size());
        rw.floodq_tx_lsas.clear();
      }
      return;
    }
    case OspfIntfEvent::Looped:
    case OspfIntfEvent::UnLooped: return;
  }
}

namespace {

base::log::Level state_change_level(OspfIntfState old, OspfIntfState new_state) {
  using base::log::Level;
  // Relies on the order of the enum. In the order name() lists the states, Wait to Dr is Info, Dr
  // to Down is Warn and Down to Wait is Debug. A state inserted around Wait changes these levels.
  return new_state > OspfIntfState::Wait ? Level::Info : old > OspfIntfState::Wait ? Level::Warn : Level::Debug;
}

}  // namespace

void OspfIntf::state_log_change(OspfArea& ospf_area, OspfIntfState old, OspfIntfState new_state) {
  const base::log::Level level = state_change_level(old, new_state);
  // Checked before the limiter, so that lines nobody would see use up none of its allowance.
  if (!base::log::enabled(level, LOG_TARGET)) return;
  std::uint64_t held = 0;
  // Coming up and going down are the operator's and the link's doing; the
  // changes between are the election's, which anyone on the link can set
  // off as often as it likes.
  if (old != OspfIntfState::Down && new_state != OspfIntfState::Down &&
      !neigh_log.allow(level, ospf_area.solo.ls_db.now(), held)) {
    neigh_log.hold();
    // Only the first withheld change sets this. If DrOther to Backup and Backup to Dr are both
    // withheld, it stays DrOther, and state_log_owed later reports DrOther to Dr in one line.
    if (!state_log_shown) state_log_shown = old;
    return;
  }
  state_log_shown.reset();
  QLOG_AT(level, LOG_TARGET, "{} state change {} -> {}{}", *this, old, new_state, base::log::suppressed_suffix(held));
}

void OspfIntf::state_log_owed(OspfArea& ospf_area) {
  if (!state_log_shown) return;
  const OspfIntfState from = *state_log_shown;
  // Compares against the current state, so any steps in between are folded into a single line or,
  // after a full circle, into none.
  if (from == rw.state) {
    // Back where the log last showed it: nothing owed but the count, which
    // the next line carries.
    state_log_shown.reset();
    return;
  }
  const base::log::Level level = state_change_level(from, rw.state);
  std::uint64_t held = 0;
  // On refusal the debt stays for the next Hello. hold() is not called again, since the change was
  // counted when it was first withheld. A disabled level skips the limiter and just clears the
  // debt.
  if (base::log::enabled(level, LOG_TARGET) && !neigh_log.allow(level, ospf_area.solo.ls_db.now(), held)) return;
  state_log_shown.reset();
  QLOG_AT(level, LOG_TARGET, "{} state change {} -> {}{}", *this, from, rw.state, base::log::suppressed_suffix(held));
}

void OspfIntf::reset_on_down(OspfArea& ospf_area) {
  // A Down interface sends nothing: no Hello, no delayed acknowledgement.
  timers_del(ospf_area);
  rw.dr_id.reset();
  rw.dr_ip.reset();
  rw.bdr_id.reset();
  rw.bdr_ip.reset();
  // Their delay timer was deleted above, so nothing would send these; left in place they would
  // still be there when the interface comes up again.
  rw.tx_ack.lsas.db.clear();
}

void OspfIntf::new_state(OspfInst& ospf_inst, OspfArea& ospf_area, OspfIntfState new_state) {
  const OspfIntfState old = rw.state;
  // Entering the current state again must do nothing, or the groups would be requested and the
  // LSAs originated a second time.
  if (new_state == old) return;

  state_log_change(ospf_area, old, new_state);
  // Set before the steps below, so that whatever they call sees the new role, for instance through
  // is_dr().
  rw.state = new_state;

  // AllSPFRouters is held in every state but Down, whatever the role. Going from Dr to Down gives
  // up AllDRouters first, then AllSPFRouters, and then flushes the Network-LSA.
  if (old == OspfIntfState::Down) group_request(ospf_inst, os_intf::socket::ALL_SPF_ROUTERS, true);
  if (!is_dr_or_bdr(old) && is_dr_or_bdr(new_state)) dr_or_bdr_start(ospf_inst);
  if (is_dr_or_bdr(old) && !is_dr_or_bdr(new_state)) dr_or_bdr_stop(ospf_inst);
  if (new_state == OspfIntfState::Down) group_request(ospf_inst, os_intf::socket::ALL_SPF_ROUTERS, false);
  if (old == OspfIntfState::Backup) QDEBUG("{} Stop operating as BDR", *this);
  if (old == OspfIntfState::Dr) dr_stop(ospf_inst, ospf_area);
  if (new_state == OspfIntfState::Backup) QDEBUG("{} Start operating as BDR", *this);
  if (new_state == OspfIntfState::Dr) dr_start(ospf_inst);

  // The Router-LSA describes the interface as it is after the change.
  auto area = ro.ospf_area.lock();
  if (!area) {
    QERROR("Failed to find myself {}, no parent", base::dbg(*this));
    return;
  }
  originate_lsa(ospf_inst, BuildLsa::router(std::move(area)));
}

void OspfIntf::group_request(OspfInst& ospf_inst, base::Ipv4Addr group, bool join) {
  // Joining and leaving are only queued here. The request carries the interface id and the group
  // but no address, so two objects on one system interface make identical requests.
  if (!ospf_inst.send_to_system) {
    QERROR("{} no queue to the system for {}MulticastV4 {}", *this, join ? "Join" : "Leave", group);
    return;
  }
  if (join) {
    ospf_inst.send_to_system->push_back(InternalEvent::JoinMulticastV4{ro.intf_id, group});
  } else {
    ospf_inst.send_to_system->push_back(InternalEvent::LeaveMulticastV4{ro.intf_id, group});
  }
}

void OspfIntf::dr_or_bdr_start(OspfInst& ospf_inst) {
  switch (ro.intf_type) {
    case OspfIntfType::Bcast: group_request(ospf_inst, ALL_D_ROUTERS, true); return;
    // A point-to-point interface never enters an election through fsm, so arriving here means that
    // the state was set wrongly; no group is joined.
    case OspfIntfType::Ptp: QERROR("{} (B)DR start on {}", *this, base::q(ro.intf_name)); return;
    case OspfIntfType::Nbma:
    case OspfIntfType::Ptmp:
    case OspfIntfType::Vlink: QDEBUG("TODO: dr_or_bdr_start {}", ro.intf_type); return;
  }
}

void OspfIntf::dr_or_bdr_stop(OspfInst& ospf_inst) {
  switch (ro.intf_type) {
    case OspfIntfType::Bcast: group_request(ospf_inst, ALL_D_ROUTERS, false); return;
    case OspfIntfType::Ptp: QERROR("{} (B)DR stop on {}", *this, base::q(ro.intf_name)); return;
    case OspfIntfType::Nbma:
    case OspfIntfType::Ptmp:
    case OspfIntfType::Vlink: QDEBUG("TODO: dr_or_bdr_stop {}", ro.intf_type); return;
  }
}

void OspfIntf::dr_start(OspfInst& ospf_inst) {
  QDEBUG("{} Start operating as DR", *this);
  auto area = ro.ospf_area.lock();
  auto self = get_self_rc();
  // The request takes ownership of both pointers, so without either one the Network-LSA is not
  // asked for, although the state is already Dr.
  if (!area || !self) return;  // get_self_rc logged why
  originate_lsa(ospf_inst, BuildLsa::network(std::move(area), std::move(self)));
}

void OspfIntf::dr_stop(OspfInst& ospf_inst, OspfArea& ospf_area) {
  QDEBUG("{} Stop operating as DR", *this);
  // A Network-LSA is identified by the DR's IPv4 address on the network, so without one there is
  // no LSA to name in a flush.
  if (!ipv4_prefix()) {
    QERROR("Flush Network-LSA on interface with no address {}", base::dbg(*this));
    return;
  }
  flush_network_lsa(ospf_inst, ospf_area, *this);
}

}  // namespace quarnrtd::ospf
