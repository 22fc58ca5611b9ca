#include "src/ospf/ospf_area.h"

#include <utility>

#include "base/src/log.h"
#include "src/ospf/ospf_inst.h"

namespace quarnrtd::ospf {

static constexpr std::string_view LOG_TARGET = "quarnrtd::ospf::ospf_area";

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
