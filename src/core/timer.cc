/*
 * Timers live in heap slots held by a vector, with side indexes that map ids to slots, order armed
 * timers by the latest instant they may wait for, and record the positions of deleted ones.
 * Starting, stopping and resetting go through one trigger setter, which keeps the armed index in
 * step with each timer. A poll gathers the due slots, runs their callbacks in set order, then
 * re-arms or marks each as deleted. Deleted slots stay in the vector until a separate clean call,
 * which frees one at a time.
 */
#include "src/core/timer.h"

#include <algorithm>
#include <limits>

#include "base/src/fatal.h"
#include "base/src/log.h"

namespace quarnrtd {

static constexpr std::string_view LOG_TARGET = "quarnrtd::timer";

// ---------------------------------------------------------------- clock

MonoInstant mono_now() { return std::chrono::steady_clock::now(); }

void debug_fmt_instant(std::string& out, MonoInstant t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::int64_t sec = ns / 1000000000;
  std::int64_t nsec = ns % 1000000000;
  // Division truncates toward zero, so an instant before the epoch needs a borrow to keep tv_nsec
  // in 0 to 999999999: -1 ns becomes tv_sec -1, tv_nsec 999999999.
  if (nsec < 0) {
    nsec += 1000000000;
    sec -= 1;
  }
  fmt::format_to(std::back_inserter(out), "Instant {{ tv_sec: {}, tv_nsec: {} }}", sec, nsec);
}

std::string instant_debug(MonoInstant t) {
  std::string s;
  debug_fmt_instant(s, t);
  return s;
}

namespace {

// `integer` followed by the significant digits of `frac` (a fraction whose
// first digit has weight `divisor`), trailing zeros dropped.
void fmt_decimal(std::string& out, std::uint64_t integer, std::uint64_t frac, std::uint64_t divisor) {
  fmt::format_to(std::back_inserter(out), "{}", integer);
  if (frac == 0) return;
  out.push_back('.');
  // Stopping at a zero remainder drops trailing zeros but keeps leading ones. For 1.05 s, frac is
  // 50000000 and divisor 100000000: the loop writes 0, then 5, and ends.
  while (frac > 0 && divisor > 0) {
    out.push_back(static_cast<char>('0' + frac / divisor));
    frac %= divisor;
    divisor /= 10;
  }
}

}  // namespace

void debug_fmt_duration(std::string& out, std::chrono::nanoseconds d) {
  std::int64_t c = d.count();
  std::uint64_t ns;
  if (c < 0) {
    out.push_back('-');
    // Negating the smallest 64-bit value would overflow, so one is added before the negation and
    // again afterwards in unsigned arithmetic: -5 gives 4, then 5.
    ns = static_cast<std::uint64_t>(-(c + 1)) + 1;
  } else {
    ns = static_cast<std::uint64_t>(c);
  }
  std::uint64_t secs = ns / 1000000000;
  std::uint64_t nanos = ns % 1000000000;
  // The largest unit with a nonzero whole part is chosen, and the divisor passed is the weight of
  // the first digit after the point. 1500000 ns takes the next branch as 1 with remainder 500000
  // and divisor 100000, giving 1.5ms.
  if (secs > 0) {
    fmt_decimal(out, secs, nanos, 100000000);
    out.push_back('s');
  } else if (nanos >= 1000000) {
    fmt_decimal(out, nanos / 1000000, nanos % 1000000, 100000);
    out.append("ms");
  } else if (nanos >= 1000) {
    fmt_decimal(out, nanos / 1000, nanos % 1000, 100);
    out.append("\u00b5s");
  } else {
    fmt::format_to(std::back_inserter(out), "{}ns", nanos);
  }
}

std::string duration_debug(std::chrono::nanoseconds d) {
  std::string s;
  debug_fmt_duration(s, d);
  return s;
}

// ---------------------------------------------------------------- values

void TimerId::debug_fmt(std::string& out) const { fmt::format_to(std::back_inserter(out), "TimerId({})", value); }

std::string_view to_string(TimerType t) {
  switch (t) {
    case TimerType::OneShot: return "OneShot";
    case TimerType::Recurring: return "Recurring";
    case TimerType::ManualRecurring: return "ManualRecurring";
  }
  return "?";
}

void debug_fmt(std::string& out, TimerType t) { out.append(to_string(t)); }

void TimerExpireEvent::debug_fmt(std::string& out) const {
  std::visit(
      [&](const auto& e) {
        using E = std::remove_cvref_t<decltype(e)>;
        if constexpr (std::is_same_v<E, LsaUnsuppress>) {
          base::DebugTuple(out, "LsaUnsuppress").field(e.key).finish();
        }
      },
      v);
}

// ---------------------------------------------------------------- Timer

Timer Timer::make(TimerId id, std::string desc, std::chrono::nanoseconds duration, TimerType timer_type,
                  TimerCallback cb) {
  Timer t;
  t.id = id;
  t.desc = std::move(desc);
  t.duration = duration;
  t.cb = std::move(cb);
  t.timer_type = timer_type;
  return t;
}

std::string Timer::display() const {
  std::string s;
  id.debug_fmt(s);
  s.push_back(' ');
  base::quoted_fmt(s, desc);
  s.push_back(' ');
  debug_fmt_duration(s, duration);
  s.push_back(' ');
  s.append(to_string(timer_type));
  s.append(" }");
  return s;
}

void Timer::debug_fmt(std::string& out) const {
  out.append("Timer { id ");
  id.debug_fmt(out);
  out.append(" desc '");
  out.append(desc);
  out.append("' ");
  debug_fmt_duration(out, duration);
  out.push_back(' ');
  if (trigger) {
    out.append("Some(");
    debug_fmt_instant(out, *trigger);
    out.push_back(')');
  } else {
    out.append("None");
  }
  out.push_back(' ');
  out.append(to_string(timer_type));
  out.append(deleted ? " true }" : " false }");
}

// ---------------------------------------------------------------- Timers

Timers::Timers(std::string desc, TimerId first_id, MonoClock clock)
    : desc_(std::move(desc)), next_id_(first_id), clock_(clock ? std::move(clock) : MonoClock(mono_now)) {
  // Set in the body because last_manage_ is declared before clock_; in the initialiser list it
  // would call a clock that is not yet constructed.
  last_manage_ = now();
}

Timers Timers::new_with_id(std::string desc, TimerId first_id, MonoClock clock) {
  return Timers(std::move(desc), first_id, std::move(clock));
}

Timers Timers::new_private(std::string desc, std::optional<TimerId> init_timer_id, MonoClock clock) {
  return Timers(std::move(desc), init_timer_id.value_or(TimerId(0)), std::move(clock));
}

// Each slot is a separate heap object, so the raw pointers in by_id_ stay valid when the vector
// changes hands.
Timers::Timers(Timers&&) noexcept = default;
Timers& Timers::operator=(Timers&&) noexcept = default;
Timers::~Timers() = default;

Timers::Slot* Timers::find(TimerId id) const {
  auto it = by_id_.find(id.value);
  return it == by_id_.end() ? nullptr : it->second;
}

const Timer* Timers::get(TimerId id) const {
  Slot* s = find(id);
  return s ? &s->timer : nullptr;
}

void Timers::check_not_managing(std::string_view op) const {
  if (managing_) {
    base::fatal(fmt::format("Timer set {}: {} while its timers are being managed", display(), op));
  }
}

void Timers::check_not_running_cb(const Slot& s, std::string_view op) const {
  // Only the timer whose callback runs is refused. Changes to other timers are allowed because
  // manage tests each due timer again just before expiring it.
  if (cb_running_ && *cb_running_ == s.timer.id.value) {
    base::fatal(fmt::format("Timer set {}: {} of {} from its own callback", display(), op, s.timer.display()));
  }
}

MonoInstant Timers::add_checked(MonoInstant at, std::chrono::nanoseconds d) const {
  using Rep = MonoInstant::duration::rep;
  Rep base_count = at.time_since_epoch().count();
  Rep add = std::chrono::duration_cast<MonoInstant::duration>(d).count();
  Rep sum = 0;
  // A trigger that wrapped round would lie far in the past and come due at once, so overflow is
  // fatal instead.
  if (__builtin_add_overflow(base_count, add, &sum)) {
    base::fatal(fmt::format("Timer set {}: trigger overflows the clock ({} + {})", display(), instant_debug(at),
                            duration_debug(d)));
  }
  return MonoInstant(MonoInstant::duration(sum));
}

void Timers::set_trigger(Slot& s, std::optional<MonoInstant> t) {
  Timer& tm = s.timer;
  // A deleted timer has no entry in armed_. Storing the trigger alone keeps a later start or reset
  // from making it expire again.
  if (tm.deleted) {
    tm.trigger = t;
    return;
  }
  // Indexed by the latest instant it may wait for.
  const std::optional<MonoInstant> latest = t ? std::optional(add_checked(*t, tm.slack)) : std::nullopt;
  if (tm.trigger && t) {
    // Re-arming moves the index node instead of allocating a new one.
    auto node = armed_.extract({add_checked(*tm.trigger, tm.slack), tm.id.value});
    node.value().first = *latest;
    armed_.insert(std::move(node));
  } else if (tm.trigger) {
    // The old key is rebuilt from the stored trigger and slack, so neither may change while the
    // timer is indexed except through this method.
    armed_.erase({add_checked(*tm.trigger, tm.slack), tm.id.value});
  } else if (t) {
    armed_.insert({*latest, tm.id.value});
  }
  // Assigned last, since the branches above still need the previous trigger to find the old entry.
  tm.trigger = t;
}

void Timers::mark_deleted(Slot& s) {
  Timer& tm = s.timer;
  // A second deletion does nothing, so each deleted slot has a single entry in deleted_pos_.
  if (tm.deleted) return;
  // The entry is erased here directly, because set_trigger with no value would also clear the
  // trigger.
  if (tm.trigger) armed_.erase({add_checked(*tm.trigger, tm.slack), tm.id.value});
  tm.deleted = true;
  deleted_pos_.insert(s.pos);
}

void Timers::timer_start(Slot& s) {
  if (s.timer.is_running()) {
    QERROR("{} Start request ignored: already running", s.timer.display());
    return;
  }
  MonoInstant t = add_checked(now(), s.timer.duration);
  QDEBUG("Start {}", s.timer.display());
  set_trigger(s, t);
}

void Timers::timer_reset(Slot& s) {
  MonoInstant t = add_checked(now(), s.timer.duration);
  QTRACE("Reset {} new trigger {}", s.timer.display(), instant_debug(t));
  set_trigger(s, t);
}

TimerId Timers::add(std::string desc, std::chrono::nanoseconds duration, TimerType timer_type, TimerCallback cb) {
  check_not_managing("add");
  TimerId id = next_id_;
  // The largest id is never handed out: the id after it would wrap to 0 and could repeat one
  // already used.
  if (next_id_.value == std::numeric_limits<std::uint64_t>::max()) {
    base::fatal(fmt::format("Timer set {}: timer ids exhausted", display()));
  }
  next_id_ = TimerId(next_id_.value + 1);

  auto slot = std::make_unique<Slot>();
  slot->timer = Timer::make(id, std::move(desc), duration, timer_type, std::move(cb));
  // The index the slot gets from the push below; manage sorts by it and clean relies on it.
  slot->pos = q_.size();
  QDEBUG("Add {}", slot->timer.display());
  // Arming needs only the slot itself, so it can precede registration. By the next poll the id
  // must be in by_id_, where manage looks up armed entries.
  if (timer_type != TimerType::ManualRecurring) timer_start(*slot);
  by_id_.emplace(id.value, slot.get());
  q_.push_back(std::move(slot));
  return id;
}

void Timers::start(TimerId id) {
  Slot* s = find(id);
  if (s == nullptr) return;
  check_not_running_cb(*s, "start");
  timer_start(*s);
}

void Timers::stop(TimerId id) {
  Slot* s = find(id);
  if (s == nullptr) return;
  check_not_running_cb(*s, "stop");
  if (s->timer.is_running()) {
    QDEBUG("Stop {}", s->timer.display());
    set_trigger(*s, std::nullopt);
  } else {
    QERROR("{} Stop request ignored: not running", s->timer.display());
  }
}

void Timers::reset(TimerId id) {
  Slot* s = find(id);
  if (s == nullptr) return;
  check_not_running_cb(*s, "reset");
  timer_reset(*s);
}

void Timers::reset_at(TimerId id, MonoInstant at) {
  Slot* s = find(id);
  if (s == nullptr) return;
  check_not_running_cb(*s, "reset");
  // The due test is strict, so a trigger equal to now comes due once the clock has moved on, or
  // immediately if the timer has slack.
  const MonoInstant t = std::max(at, now());
  QTRACE("Reset {} new trigger {}", s->timer.display(), instant_debug(t));
  set_trigger(*s, t);
}

void Timers::del(TimerId id) {
  Slot* s = find(id);
  if (s == nullptr) return;
  check_not_running_cb(*s, "del");
  QDEBUG("Del {}", s->timer.display());
  mark_deleted(*s);
}

void Timers::set_slack(TimerId id, std::chrono::nanoseconds slack) {
  Slot* s = find(id);
  if (s == nullptr) return;
  check_not_running_cb(*s, "set slack");
  // Negative slack counts as none. max_slack_ only grows, even when a timer's slack is reduced
  // later; a value larger than needed merely makes manage look at more entries.
  slack = std::max(slack, std::chrono::nanoseconds(0));
  max_slack_ = std::max(max_slack_, slack);
  // Indexed again under its new latest instant.
  const std::optional<MonoInstant> trigger = s->timer.trigger;
  // Slack is part of the index key, so the timer is disarmed under the old slack and armed again
  // under the new one. Changing it in place would leave an entry that can no longer be found.
  set_trigger(*s, std::nullopt);
  s->timer.slack = slack;
  set_trigger(*s, trigger);
}

std::optional<MonoInstant> Timers::next_trigger() const {
  if (armed_.empty()) return std::nullopt;
  return armed_.begin()->first;
}

void Timers::check_clock_interval(MonoInstant now_at) {
  // How late the most overdue timer is served. The time since the last
  // poll says nothing by itself: a loop with no timer due sleeps.
  auto late = armed_.empty() ? MonoInstant::duration(0) : now_at - armed_.begin()->first;
  // Lateness counts from trigger plus slack. With a trigger at 10 s and slack of 2 s, a poll at
  // 12.5 s is half a second late and silent, while one at 13 s logs the error. It is negative when
  // nothing is overdue.
  if (late >= std::chrono::seconds(1)) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(late).count();
    QERROR("{} has not been managed for {}s (>= 1 second), is system clock unstable ? Is host CPU bound ?", display(),
           secs);
  }
  last_manage_ = now_at;
}

std::vector<TimerExpireEvent> Timers::manage() {
  check_not_managing("manage");
  managing_ = true;
  // Also when a breach of the access rules unwinds (tests make base::fatal
  // throw), the set must be usable afterwards.
  struct Guard {
    Timers& t;
    ~Guard() {
      t.managing_ = false;
      t.cb_running_.reset();
    }
  } guard{*this};

  const MonoInstant now_at = now();
  QTRACE("Manage {} last {} now {}", display(), instant_debug(last_manage_), instant_debug(now_at));
  // Checked before any callback runs, because expiry re-arms or removes the overdue entries it
  // measures.
  check_clock_interval(now_at);

  // Due timers, in the set's order. Positions cannot change during the
  // pass because nothing may clean the set while it is managed. A timer
  // indexed up to twice the largest slack past now may have entered its
  // window already.
  std::vector<Slot*> due;
  // A timer is due when now > trigger - slack, which is the same as trigger + slack < now + 2 *
  // slack. With slack 3 s and trigger 20 s the key is 23 s; at 18 s the scan reaches 24 s and
  // finds it, at 17 s it reaches 23 s and does not.
  const MonoInstant look_until = add_checked(now_at, 2 * max_slack_);
  for (auto it = armed_.begin(); it != armed_.end() && it->first < look_until; ++it) {
    Slot* s = by_id_.at(it->second);
    // The scan is bounded by the largest slack in the set, so a timer with less may be in range
    // too early; its own slack decides.
    if (now_at > *s->timer.trigger - s->timer.slack) due.push_back(s);
  }
  // The index yields timers by latest instant, but callbacks and their events follow the set's
  // order.
  std::sort(due.begin(), due.end(), [](const Slot* a, const Slot* b) { return a->pos < b->pos; });

  std::vector<TimerExpireEvent> events;
  for (Slot* s : due) {
    Timer& t = s->timer;
    // An earlier callback may have stopped, reset or deleted this timer.
    if (t.deleted || !t.trigger || !(now_at > *t.trigger - t.slack)) continue;
    QTRACE("Expire {} now {} > trigger {}", t.display(), instant_debug(now_at), instant_debug(*t.trigger));
    cb_running_ = t.id.value;
    // A timer without a callback yields no event but is still re-armed or marked deleted below.
    std::optional<TimerExpireEvent> ev = t.cb ? t.cb() : std::nullopt;
    cb_running_.reset();
    if (ev) events.push_back(std::move(*ev));
    // The callback could not alter its own timer, so re-arming here undoes no request of its own.
    // A 10 s recurring timer due at 100 s but polled at 135 s expires once and is next due about
    // 145 s.
    if (t.timer_type == TimerType::OneShot) {
      mark_deleted(*s);  // the trigger stays set
    } else {
      timer_reset(*s);  // from a fresh reading: no catch-up expiries
    }
  }
  return events;
}

void Timers::clean() {
  check_not_managing("clean");
  if (deleted_pos_.empty()) return;
  // The set is ordered, so its last element is the highest deleted position. One call removes one
  // timer; several deletions need several calls.
  auto last_deleted = std::prev(deleted_pos_.end());
  std::size_t p = *last_deleted;
  deleted_pos_.erase(last_deleted);

  std::unique_ptr<Slot> gone = std::move(q_[p]);
  by_id_.erase(gone->timer.id.value);
  // The timer taken from the end is never a deleted one: that would have
  // been the deleted timer nearest the end.
  if (p + 1 != q_.size()) {
    // Filling the gap from the end avoids shifting the rest but changes the order: removing B from
    // A, B, C, D leaves A, D, C. The moved slot's pos must follow, or later sorting and deletion
    // would use a stale index.
    q_[p] = std::move(q_.back());
    q_[p]->pos = p;
  }
  q_.pop_back();
  // `gone` and its callback are destroyed here, after the set is whole again.
}

std::string Timers::display() const { return fmt::format("{} Timer, Active Count {}", base::q(desc_), pending_count()); }

void Timers::debug_fmt(std::string& out) const {
  out.append("Timers { desc: ");
  base::quoted_fmt(out, desc_);
  out.append(", q: [");
  for (std::size_t i = 0; i < q_.size(); ++i) {
    if (i != 0) out.append(", ");
    q_[i]->timer.debug_fmt(out);
  }
  out.append("], next_id: ");
  next_id_.debug_fmt(out);
  out.append(", last_manage: ");
  debug_fmt_instant(out, last_manage_);
  out.append(" }");
}

}  // namespace quarnrtd
