#include "src/ospf/ospf_area.h"

#include <iterator>
#include <utility>

#include "base/src/log.h"
#include "src/ospf/lsa.h"
#include "src/ospf/ospf_inst.h"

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
      .field("event_flags", event_flags)
      .field("incr_area_lsas", incr_area_lsas)
      .field("summary_ranges", summary_ranges)
      .finish();
}

void OspfAreaSolo::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "OspfAreaSolo").field("timers", timers).finish();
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
      solo{Timers::new_with_id(base::to_debug(area_id), TimerId(std::uint64_t{area_id.addr().to_u32()} << 32),
                               std::move(clock))} {}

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

TimerId OspfArea::timer_add(std::string desc, std::chrono::nanoseconds duration, TimerType timer_type,
                            TimerCallback cb) {
  return solo.timers.add(std::move(desc), duration, timer_type, std::move(cb));
}

void OspfArea::timer_start(TimerId id) { solo.timers.start(id); }
void OspfArea::timer_stop(TimerId id) { solo.timers.stop(id); }
void OspfArea::timer_reset(TimerId id) { solo.timers.reset(id); }
void OspfArea::timer_del(TimerId id) { solo.timers.del(id); }

void OspfArea::loop_tasks(OspfInst& ospf_inst) {
  (void)ospf_inst;
  QTRACE("{} Loop tasks Start", *this);
  // Timer callbacks only mark work on their objects; the events they hand
  // back concern this area's link-state database.
  auto events = solo.timers.manage();
  solo.timers.clean();
  run_timer_events(events);
  QTRACE("{} Loop tasks End", *this);
}

void OspfArea::run_timer_events(const std::vector<TimerExpireEvent>& timer_events) {
  for (const auto& ev : timer_events) {
    // TODO(lsdb): release the MinLSInterval suppression of the keyed LSA
    // and flood what that hands back, once the area has its database.
    QTRACE("{} timer event {} has no database to act on", *this, base::dbg(ev));
  }
}

std::string OspfArea::to_string() const { return base::to_debug(ro.area_id); }

void OspfArea::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "OspfArea").field("ro", ro).field("rw", rw).field("solo", solo).finish();
}

}  // namespace quarnrtd::ospf
