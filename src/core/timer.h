// Polled software timers.
//
// An owner adds timers to its `Timers` set and polls the set once per
// main-loop pass with `manage`, which runs the callback of every timer whose
// trigger has passed and hands back the events those callbacks returned.
// No threads, signals or timer descriptors are involved; resolution is one
// loop pass.
//
// A timer may be given slack: it then expires in any poll from its trigger
// less the slack on, and the set asks its poller to wake for it only at
// its trigger plus the slack. A poll that runs anyway for other work
// within that window (a packet came) serves it too, instead of a wake-up
// of its own a moment before or after; a recurring timer so served is
// re-armed from there, so that it keeps falling into the same passes as
// the work it met for as long as that work keeps its pace.
//
// The set keeps its timers in insertion order (`clean` swaps the last one
// into a removed timer's place), which is the order of the events `manage`
// returns. Alongside, an index ordered by trigger holds the running,
// undeleted timers, so a pass costs O(expired * log n) however many timers
// sit idle, and `pending_count` is O(1).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/src/debug.h"
#include "packet/src/ospfv2.h"

namespace quarnrtd {

// ---------------------------------------------------------------- clock

// An instant of the system's monotonic clock.
using MonoInstant = std::chrono::steady_clock::time_point;
// Where a timer set reads the time; tests install a stepped clock.
using MonoClock = std::function<MonoInstant()>;

// The system's monotonic clock (the default source).
MonoInstant mono_now();

// The earlier of two optional instants; none only when both are none.
inline std::optional<MonoInstant> earliest(std::optional<MonoInstant> a, std::optional<MonoInstant> b) {
  if (!a) return b;
  if (!b) return a;
  return *a < *b ? a : b;
}

// Debug form of an instant: Instant { tv_sec: 12, tv_nsec: 345 }.
void debug_fmt_instant(std::string& out, MonoInstant t);
std::string instant_debug(MonoInstant t);
// Debug form of a duration: 10s, 1.5s, 100ms, 2.25µs, 7ns, 0ns.
void debug_fmt_duration(std::string& out, std::chrono::nanoseconds d);
std::string duration_debug(std::chrono::nanoseconds d);

// ---------------------------------------------------------------- values

struct TimerId {
  std::uint64_t value = 0;

  constexpr TimerId() = default;
  constexpr explicit TimerId(std::uint64_t v) : value(v) {}
  // TimerId(7)
  void debug_fmt(std::string& out) const;
  constexpr auto operator<=>(const TimerId&) const = default;
};

enum class TimerType : std::uint8_t {
  OneShot = 0,          // marked deleted after it expires
  Recurring = 1,        // re-armed after it expires
  ManualRecurring = 2,  // not started by `add`; re-armed after it expires
};
std::string_view to_string(TimerType t);
void debug_fmt(std::string& out, TimerType t);

// What a timer callback hands back to its poller.
struct TimerExpireEvent {
  // The MinLSInterval of the keyed LSA has passed.
  struct LsaUnsuppress {
    packet::ospfv2::LsaHdrKey key;
  };
  std::variant<LsaUnsuppress> v;

  TimerExpireEvent(LsaUnsuppress e) : v(std::move(e)) {}  // NOLINT: implicit on purpose
  // LsaUnsuppress(LsaHdrKey { ... })
  void debug_fmt(std::string& out) const;
};

using TimerCallback = std::function<std::optional<TimerExpireEvent>()>;

// ---------------------------------------------------------------- Timer

// One timer. Read through `Timers::get`; only its set changes it.
struct Timer {
  TimerId id;
  std::string desc;
  std::chrono::nanoseconds duration{0};
  // Set exactly when the timer runs.
  std::optional<MonoInstant> trigger;
  // How far before or after `trigger` it may expire (see the top).
  std::chrono::nanoseconds slack{0};
  TimerCallback cb;
  TimerType timer_type = TimerType::OneShot;
  bool deleted = false;

  // Not running, not deleted.
  static Timer make(TimerId id, std::string desc, std::chrono::nanoseconds duration, TimerType timer_type,
                    TimerCallback cb);

  bool is_running() const { return trigger.has_value(); }
  // Display form used in log lines: TimerId(3) "hello" 10s Recurring }
  std::string display() const;
  // Record form used in dumps:
  // Timer { id TimerId(3) desc 'hello' 10s None Recurring false }
  void debug_fmt(std::string& out) const;
};

// ---------------------------------------------------------------- Timers

// One set of timers.
//
// Access rules: while `manage` runs a callback, adding to the set, cleaning
// it, polling it again, and starting, stopping, resetting or deleting the
// timer whose callback runs are fatal internal errors (base::fatal); a
// callback may start, stop, reset or delete other timers of its set.
class Timers {
 public:
  // An empty set whose first timer gets `first_id`; `last_manage` is now.
  static Timers new_with_id(std::string desc, TimerId first_id, MonoClock clock = {});
  // The same, with the first id 0 when none is given.
  static Timers new_private(std::string desc, std::optional<TimerId> init_timer_id, MonoClock clock = {});

  Timers(Timers&&) noexcept;
  Timers& operator=(Timers&&) noexcept;
  Timers(const Timers&) = delete;
  Timers& operator=(const Timers&) = delete;
  ~Timers();

  // Adds a timer with the next id (ids are never reused) and, unless it is
  // ManualRecurring, starts it.
  TimerId add(std::string desc, std::chrono::nanoseconds duration, TimerType timer_type, TimerCallback cb);
  // Arms a stopped timer (trigger = now + duration); an unknown id is
  // ignored silently, a running timer is left as it is (error logged).
  void start(TimerId id);
  // Disarms a running timer.
  void stop(TimerId id);
  // Re-arms from now, running or not.
  void reset(TimerId id);
  // Re-arms to expire at `at` rather than a duration from now, running or
  // not; an instant already past counts as now, so that the timer expires
  // at the next poll without reading as a stalled poller.
  void reset_at(TimerId id, MonoInstant at);
  // Marks the timer deleted: it never expires again; `clean` removes it.
  void del(TimerId id);
  // Lets the timer expire up to `slack` before or after its trigger (see
  // the top); a running timer keeps its trigger.
  void set_slack(TimerId id, std::chrono::nanoseconds slack);
  // Runs the callbacks of the running, undeleted timers whose trigger,
  // less their slack, lies strictly before now, in the set's order;
  // returns their events in that order. A poll that comes a second or
  // more after the earliest `next_trigger` logs an error: the poller
  // stalled. A poller that sleeps until `next_trigger` while nothing is
  // due is not late.
  std::vector<TimerExpireEvent> manage();
  // Removes the deleted timer nearest the end of the set, if any.
  void clean();
  // Timers that are running and not deleted.
  std::size_t pending_count() const { return armed_.size(); }
  // The earliest trigger plus slack of those timers: `manage` has nothing
  // that must run before it, so a poller may sleep until then. None when
  // none runs.
  std::optional<MonoInstant> next_trigger() const;

  const std::string& desc() const { return desc_; }
  TimerId next_id() const { return next_id_; }
  MonoInstant last_manage() const { return last_manage_; }
  // Timers held, deleted ones included.
  std::size_t len() const { return q_.size(); }
  // The timer with `id`, or null.
  const Timer* get(TimerId id) const;
  // The timer at position `i` of the set's order.
  const Timer& at(std::size_t i) const { return q_.at(i)->timer; }

  // Display form: "V2" Timer, Active Count 3
  std::string display() const;
  // Timers { desc: "V2", q: [...], next_id: TimerId(0), last_manage: Instant { ... } }
  void debug_fmt(std::string& out) const;

 private:
  struct Slot {
    Timer timer;
    std::size_t pos = 0;  // index in q_
  };
  using ArmedKey = std::pair<MonoInstant, std::uint64_t>;

  Timers(std::string desc, TimerId first_id, MonoClock clock);

  MonoInstant now() const { return clock_(); }
  Slot* find(TimerId id) const;
  // Refuses (fatally) a change that the running callback may not make.
  void check_not_running_cb(const Slot& s, std::string_view op) const;
  void check_not_managing(std::string_view op) const;
  MonoInstant add_checked(MonoInstant now, std::chrono::nanoseconds d) const;
  void set_trigger(Slot& s, std::optional<MonoInstant> t);
  void mark_deleted(Slot& s);
  void timer_start(Slot& s);
  void timer_reset(Slot& s);
  void check_clock_interval(MonoInstant now);

  std::string desc_;
  std::vector<std::unique_ptr<Slot>> q_;
  TimerId next_id_;
  MonoInstant last_manage_;
  MonoClock clock_;

  std::unordered_map<std::uint64_t, Slot*> by_id_;
  // Running, undeleted timers by (trigger + slack, id).
  std::set<ArmedKey> armed_;
  // The largest slack any timer of the set was given: how far past now
  // `manage` looks among the armed timers.
  std::chrono::nanoseconds max_slack_{0};
  // Positions in q_ of deleted timers.
  std::set<std::size_t> deleted_pos_;

  bool managing_ = false;
  std::optional<std::uint64_t> cb_running_;  // id of the timer whose callback runs
};

}  // namespace quarnrtd

template <>
struct std::hash<quarnrtd::TimerId> {
  std::size_t operator()(const quarnrtd::TimerId& v) const noexcept { return std::hash<std::uint64_t>{}(v.value); }
};


QUARNRTD_DEBUG_FORMATTER(quarnrtd::TimerId)
QUARNRTD_DEBUG_FORMATTER(quarnrtd::TimerType)
QUARNRTD_DEBUG_FORMATTER(quarnrtd::TimerExpireEvent)

QUARNRTD_METHOD_FORMATTER(quarnrtd::Timer, display)
QUARNRTD_METHOD_FORMATTER(quarnrtd::Timers, display)
