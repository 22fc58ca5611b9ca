// One configured OSPF area: its pending-work flags, its summary ranges and
// the timer set that its interfaces and neighbours share.
//
// An area holds no reference to its instance; an operation that needs the
// instance takes it as a parameter.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/src/bitset.h"
#include "base/src/debug.h"
#include "base/src/ip.h"
#include "base/src/result.h"
#include "packet/src/ospf.h"
#include "packet/src/ospfv2.h"
#include "src/timer.h"

namespace quarnrtd::ospf {

class OspfInst;

struct AreaEventFlagsTag {
  static constexpr std::array<base::BitName, 3> names{{{0x01, "SPF"}, {0x02, "FLOOD"}, {0x04, "DISCARD_ROUTE"}}};
  static constexpr std::string_view empty = "(empty)";
};
// Work an area has pending for the next pass of its tasks.
using AreaEventFlags = base::NamedBits<AreaEventFlagsTag>;
inline constexpr AreaEventFlags AREA_EVENT_SPF{0x01};
inline constexpr AreaEventFlags AREA_EVENT_FLOOD{0x02};
inline constexpr AreaEventFlags AREA_EVENT_DISCARD_ROUTE{0x04};

struct RangeFlagsTag {
  static constexpr std::array<base::BitName, 2> names{{{0x01, "DISCARD_ROUTE_ADD"}, {0x02, "DISCARD_ROUTE_DEL"}}};
  static constexpr std::string_view empty = "EMPTY";
};
// Pending discard-route work of one summary range.
using RangeFlags = base::NamedBits<RangeFlagsTag>;
inline constexpr RangeFlags RANGE_FLAGS_EMPTY{0x00};
inline constexpr RangeFlags RANGE_DISCARD_ROUTE_ADD{0x01};
inline constexpr RangeFlags RANGE_DISCARD_ROUTE_DEL{0x02};

enum class RangeStatus : std::uint8_t { Advertise };
inline void debug_fmt(std::string& out, RangeStatus) { out.append("Advertise"); }

// One configured area range.
struct SummaryRange {
  packet::ospf::AreaId associated_area;
  base::Ipv4Net range;
  packet::ospf::Metric metric;
  // Networks inside the range with an intra-area route in this area, in
  // the order they appeared.
  std::vector<base::Ipv4Net> active_subnets;
  RangeFlags flags;
  RangeStatus status = RangeStatus::Advertise;

  void debug_fmt(std::string& out) const;
};

enum class SummaryRangeChange : std::uint8_t { New };

struct OspfAreaRo {
  packet::ospf::AreaId area_id;
  // Always the E-bit alone: areas are neither stub nor NSSA.
  packet::ospfv2::Opts area_opts;

  void debug_fmt(std::string& out) const;
};

struct OspfAreaRw {
  AreaEventFlags event_flags;
  std::vector<SummaryRange> summary_ranges;

  // Appends a range, unless it overlaps an existing range of the same
  // metric: "Ignoring summary range add {:?}, overlaps with existing {:?}".
  base::Result<SummaryRangeChange> summary_range_add(packet::ospf::AreaId associated_area, base::Ipv4Net range,
                                                     packet::ospf::Metric metric);

  void debug_fmt(std::string& out) const;
};

struct OspfAreaSolo {
  Timers timers;

  void debug_fmt(std::string& out) const;
};

class OspfArea {
 public:
  // The area with no interfaces, no ranges, no flags, and its timer set
  // named by the area id, whose ids start at the area id shifted left by
  // 32 so that the ids of different areas never collide.
  static std::shared_ptr<OspfArea> make(packet::ospf::AreaId area_id, MonoClock clock = {});

  OspfArea(const OspfArea&) = delete;
  OspfArea& operator=(const OspfArea&) = delete;
  ~OspfArea();  // TRACE "Dropping {}"

  packet::ospf::AreaId area_id() const { return ro.area_id; }

  // This area's shared handle among the instance's areas, found by area id.
  std::shared_ptr<OspfArea> get_self_rc(const OspfInst& ospf_inst) const;

  // ORs `flags` into the pending work, with a debug line naming `msg`.
  void event_flags_insert(AreaEventFlags flags, std::string_view msg);

  // The area's timer set, shared by its interfaces and neighbours.
  TimerId timer_add(std::string desc, std::chrono::nanoseconds duration, TimerType timer_type, TimerCallback cb);
  void timer_start(TimerId id);
  void timer_stop(TimerId id);
  void timer_reset(TimerId id);
  void timer_del(TimerId id);

  // The area's share of one main-loop pass: polls its timer set and hands
  // the events of expired timers on.
  void loop_tasks(OspfInst& ospf_inst);
  void run_timer_events(const std::vector<TimerExpireEvent>& timer_events);

  // AreaId(0.0.0.1)
  std::string to_string() const;
  void debug_fmt(std::string& out) const;

  OspfAreaRo ro;
  OspfAreaRw rw;
  OspfAreaSolo solo;

 private:
  OspfArea(packet::ospf::AreaId area_id, MonoClock clock);
};

}  // namespace quarnrtd::ospf

QUARNRTD_METHOD_FORMATTER(quarnrtd::ospf::OspfArea, to_string)
