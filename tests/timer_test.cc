/*
 * Drives a timer set with a hand-stepped clock and checks what expires, when, in which order and
 * with which log text. Each test adds timers, steps the clock and calls manage(), which runs the
 * callbacks of due timers and returns the events they produce. Results are read from shared
 * counters, from those events, from the set's own accessors or from captured log records. The
 * clock's instant is shared between the test, the set and some callbacks, so time stands still
 * unless one of them steps it. Deleting a timer just marks it; clean() takes it out of the set.
 */
#include "src/core/timer.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/src/fatal.h"
#include "base/src/log.h"

namespace quarnrtd {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// A monotonic clock that only moves when the test says so.
struct SteppedClock {
  // Copies of the clock share this one instant, so a copy captured by a callback moves the time
  // that the set reads. The start at 1000 s is what the log and debug texts print as tv_sec: 1000.
  std::shared_ptr<MonoInstant> t = std::make_shared<MonoInstant>(MonoInstant(1000s));
  // The closure holds its own share of the instant, so it stays valid even if it outlives the
  // SteppedClock it came from.
  MonoClock fn() const {
    auto p = t;
    return [p] { return *p; };
  }
  // It is const because it changes the shared instant and not the member, which lets a non-mutable
  // lambda step its captured copy.
  void step(nanoseconds d) const { *t += d; }
  MonoInstant now() const { return *t; }
};

// The number travels as the link state id, with the other fields value-initialised; key_n() reads
// it back from the event.
packet::ospfv2::LsaHdrKey key(std::uint32_t n) {
  packet::ospfv2::LsaHdrKey k{};
  k.lsa_id = packet::ospf::LinkStateId(base::Ipv4Addr(n));
  return k;
}

// An event of another kind makes std::get throw, so the test fails instead of reading a wrong key.
std::uint32_t key_n(const TimerExpireEvent& e) {
  return std::get<TimerExpireEvent::LsaUnsuppress>(e.v).key.lsa_id.addr().to_u32();
}

// Gives the same numbered event at every expiry, so the order in which manage() returns events can
// be read from the numbers.
TimerCallback event_cb(std::uint32_t n) {
  return [n]() -> std::optional<TimerExpireEvent> { return TimerExpireEvent::LsaUnsuppress{key(n)}; };
}

// The closure owns a share of the counter, which the destruction test below relies on. Returning
// nullopt means an expiry shows in the count but adds no event.
TimerCallback counting_cb(std::shared_ptr<int> count) {
  return [count]() -> std::optional<TimerExpireEvent> {
    ++*count;
    return std::nullopt;
  };
}

// Thrown in place of ending the process, carrying the exit status to the test.
struct FatalExit {
  int status;
};

// While it lives, a fatal exit unwinds to the test as a FatalExit exception. The destructor puts
// back an empty hook, so later tests don't inherit the throwing one.
class FatalHook {
 public:
  FatalHook() {
    base::set_exit_hook([](int s) { throw FatalExit{s}; });
  }
  ~FatalHook() { base::set_exit_hook({}); }
};

class TimerTest : public ::testing::Test {
 protected:
  // Must be declared before `set`, whose initialiser calls clk.fn(); members are initialised in
  // declaration order.
  SteppedClock clk;
  Timers set = Timers::new_with_id("V2", TimerId(0), clk.fn());
};

// Expiry needs the clock to be strictly past the trigger: armed at 1000 s for 1005 s, the timer
// stays quiet at 1005 s and runs one nanosecond later.
TEST_F(TimerTest, TriggerEqualToNowDoesNotExpire) {
  auto n = std::make_shared<int>(0);
  TimerId id = set.add("t", 5s, TimerType::OneShot, counting_cb(n));
  EXPECT_EQ(set.get(id)->trigger, clk.now() + 5s);
  clk.step(5s);
  EXPECT_TRUE(set.manage().empty());
  EXPECT_EQ(*n, 0);
  clk.step(1ns);
  set.manage();
  EXPECT_EQ(*n, 1);
}

TEST_F(TimerTest, OneShotExpiresOnceAndStaysDeletedButArmed) {
  auto n = std::make_shared<int>(0);
  TimerId id = set.add("once", 1s, TimerType::OneShot, counting_cb(n));
  EXPECT_EQ(set.pending_count(), 1u);
  clk.step(2s);
  set.manage();
  clk.step(2s);
  set.manage();
  EXPECT_EQ(*n, 1);

  // An expired one-shot can still be looked up, as nothing has called clean(). The pointer is used
  // below without a clean() in between, which could move timers to other places.
  const Timer* t = set.get(id);
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(t->deleted);
  EXPECT_TRUE(t->trigger.has_value());
  EXPECT_EQ(set.pending_count(), 0u);

  base::log::Capture cap;
  set.start(id);
  // The trigger left over from the expiry makes the timer count as running, so start is refused
  // until stop clears it.
  EXPECT_TRUE(cap.contains(t->display() + " Start request ignored: already running"));
  set.stop(id);
  EXPECT_TRUE(cap.contains("Stop " + t->display()));
  EXPECT_FALSE(t->trigger.has_value());
  // Still marked deleted: running again never makes it expire.
  set.start(id);
  clk.step(5s);
  set.manage();
  EXPECT_EQ(*n, 1);
  // The start after the stop did arm it again, but a deleted timer is left out of the count even
  // when armed.
  EXPECT_EQ(set.pending_count(), 0u);
}

TEST_F(TimerTest, RecurringRearmsFromAFreshReadingAfterTheCallback) {
  auto n = std::make_shared<int>(0);
  // This copy shares its instant with `clk`, so stepping it inside the callback also moves the
  // set's clock.
  SteppedClock c = clk;
  // The callback takes 3 s of clock time; the next period starts after it.
  TimerId id = set.add("rec", 10s, TimerType::Recurring, [n, c]() -> std::optional<TimerExpireEvent> {
    ++*n;
    c.step(3s);
    return std::nullopt;
  });
  // A very late pass expires it once, no catch-up.
  clk.step(35s);
  set.manage();
  EXPECT_EQ(*n, 1);
  // The pass begins at 1035 s and the callback moves the clock to 1038 s, so the next trigger is
  // 1048 s, not 1045 s from the start of the pass nor 1020 s from the old trigger.
  EXPECT_EQ(set.get(id)->trigger, clk.now() + 10s);
  EXPECT_FALSE(set.get(id)->deleted);
  clk.step(10s);
  set.manage();
  EXPECT_EQ(*n, 1);
  clk.step(1ns);
  set.manage();
  EXPECT_EQ(*n, 2);
}

TEST_F(TimerTest, ManualRecurringRunsOnlyOnceStarted) {
  auto n = std::make_shared<int>(0);
  TimerId id = set.add("manual", 1s, TimerType::ManualRecurring, counting_cb(n));
  EXPECT_FALSE(set.get(id)->trigger.has_value());
  EXPECT_EQ(set.pending_count(), 0u);
  for (int i = 0; i < 3; ++i) {
    clk.step(900ms);
    set.manage();
  }
  EXPECT_EQ(*n, 0);

  set.start(id);
  EXPECT_EQ(set.pending_count(), 1u);
  for (int i = 0; i < 3; ++i) {
    // Each pass re-arms the timer from its own reading, so a step of one period plus 1 ns gives
    // exactly one expiry per round.
    clk.step(1s + 1ns);
    set.manage();
  }
  EXPECT_EQ(*n, 3);

  base::log::Capture cap;
  set.stop(id);
  // The first stop cleared the trigger, so this one changes nothing and logs that it was ignored.
  set.stop(id);
  EXPECT_TRUE(cap.contains(set.get(id)->display() + " Stop request ignored: not running"));
  clk.step(5s);
  set.manage();
  EXPECT_EQ(*n, 3);
}

TEST_F(TimerTest, ResetArmsStoppedTimersButNotDeletedOnes) {
  auto n = std::make_shared<int>(0);
  TimerId a = set.add("a", 2s, TimerType::Recurring, counting_cb(n));
  TimerId b = set.add("b", 2s, TimerType::Recurring, counting_cb(n));
  set.stop(a);
  clk.step(1s);
  set.reset(a);
  // Stopped at 1000 s and reset at 1001 s, the timer is due at 1003 s; reset takes the full
  // duration from now and needs no start.
  EXPECT_EQ(set.get(a)->trigger, clk.now() + 2s);
  set.del(b);
  set.reset(b);
  EXPECT_EQ(set.get(b)->trigger, clk.now() + 2s);
  EXPECT_TRUE(set.get(b)->deleted);
  EXPECT_EQ(set.pending_count(), 1u);
  // At 1004 s both triggers of 1003 s have passed, so it is the deleted mark alone that keeps `b`
  // from running.
  clk.step(3s);
  set.manage();
  EXPECT_EQ(*n, 1);  // only `a`
}

// Armed for an instant rather than its duration from now, running or
// not; an instant already past counts as now, so the next poll serves it
// without reading as a stall. A recurring timer then goes on from its
// duration.
TEST_F(TimerTest, ResetAtArmsForTheInstantAndNoEarlierThanNow) {
  auto n = std::make_shared<int>(0);
  TimerId id = set.add("manual", 5s, TimerType::ManualRecurring, counting_cb(n));
  // The timer was never started, so this call also sets it running.
  set.reset_at(id, clk.now() + 2s);
  EXPECT_EQ(set.get(id)->trigger, clk.now() + 2s);
  set.reset_at(id, clk.now() + 1s);  // running: moved earlier
  EXPECT_EQ(set.get(id)->trigger, clk.now() + 1s);
  EXPECT_EQ(set.next_trigger(), clk.now() + 1s);

  base::log::Capture cap;
  clk.step(1s);
  set.reset_at(id, clk.now() - 3s);
  // The clock is at 1001 s and the instant asked for is 998 s. Had that been kept, the next pass
  // would be 3 s late and would log the stall that the last check rules out.
  EXPECT_EQ(set.get(id)->trigger, clk.now());
  set.manage();
  EXPECT_EQ(*n, 0);
  clk.step(1ns);
  set.manage();
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(set.get(id)->trigger, clk.now() + 5s);
  EXPECT_FALSE(cap.contains("has not been managed"));
}

TEST_F(TimerTest, UnknownIdsAreIgnoredSilently) {
  set.add("a", 1s, TimerType::OneShot, {});
  // Opened after the add, which writes log records of its own, so that any record found comes from
  // the calls with the unknown id.
  base::log::Capture cap;
  set.start(TimerId(99));
  set.stop(TimerId(99));
  set.reset(TimerId(99));
  set.del(TimerId(99));
  EXPECT_TRUE(cap.records().empty()) << cap.text();
  EXPECT_EQ(set.pending_count(), 1u);
}

TEST_F(TimerTest, CleanRemovesTheLastDeletedAndSwapsInTheLastTimer) {
  std::vector<TimerId> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(set.add(fmt::format("t{}", i), 1s, TimerType::Recurring, {}));
  set.del(ids[1]);
  set.del(ids[3]);

  // One call removes at most one timer, the last one marked deleted, and fills the gap with the
  // timer at the end: t0 t1 t2 t3 t4 becomes t0 t1 t2 t4, and the next call makes it t0 t4 t2.
  // Places therefore change, and a timer must be found again by its id.
  set.clean();
  ASSERT_EQ(set.len(), 4u);
  EXPECT_EQ(set.get(ids[3]), nullptr);
  EXPECT_EQ(set.at(3).id, ids[4]);  // t4 took t3's place
  EXPECT_NE(set.get(ids[1]), nullptr);

  set.clean();
  ASSERT_EQ(set.len(), 3u);
  EXPECT_EQ(set.get(ids[1]), nullptr);
  EXPECT_EQ(set.at(0).id, ids[0]);
  EXPECT_EQ(set.at(1).id, ids[4]);
  EXPECT_EQ(set.at(2).id, ids[2]);

  set.clean();  // nothing left to remove
  EXPECT_EQ(set.len(), 3u);

  // A removed id is never handed out again.
  EXPECT_EQ(set.add("t5", 1s, TimerType::OneShot, {}), TimerId(5));
  // The set is back to three timers, yet the next id is 6: ids come from a running counter, not
  // from the set's length.
  set.del(TimerId(5));
  set.clean();
  EXPECT_EQ(set.add("t6", 1s, TimerType::OneShot, {}), TimerId(6));
}

TEST_F(TimerTest, CleanDestroysTheCallbackAndWhatItHolds) {
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  // The test gives up its own share here, so the callback holds the last one and the weak pointer
  // shows when the callback is destroyed.
  TimerId id = set.add("t", 1s, TimerType::OneShot, counting_cb(std::move(held)));
  set.del(id);
  EXPECT_FALSE(watch.expired());
  set.clean();
  EXPECT_TRUE(watch.expired());
}

TEST_F(TimerTest, EventsComeInSetOrderNotTriggerOrder) {
  set.add("late", 3s, TimerType::OneShot, event_cb(1));
  set.add("none", 1s, TimerType::Recurring, [] { return std::optional<TimerExpireEvent>(); });
  set.add("early", 1s, TimerType::Recurring, event_cb(2));
  set.add("idle", 1h, TimerType::Recurring, event_cb(9));
  set.add("mid", 2s, TimerType::Recurring, event_cb(3));
  clk.step(5s);
  auto evs = set.manage();
  // At 1005 s four timers are due, but "none" returns no event and "idle" is an hour away. "late"
  // comes first because it was added first, although its trigger is the latest of the due ones.
  ASSERT_EQ(evs.size(), 3u);
  EXPECT_EQ(key_n(evs[0]), 1u);
  EXPECT_EQ(key_n(evs[1]), 2u);
  EXPECT_EQ(key_n(evs[2]), 3u);
  EXPECT_EQ(fmt::format("{}", evs[0]).rfind("LsaUnsuppress(LsaHdrKey {", 0), 0u);

  // After a clean the moved timer answers from its new place.
  set.clean();  // removes "late" (expired one-shot); "mid" moves to the front
  // The order is now mid, none, early, idle. The recurring timers were re-armed at 1005 s, so all
  // but "idle" are due again at 1010 s.
  clk.step(5s);
  evs = set.manage();
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(key_n(evs[0]), 3u);
  EXPECT_EQ(key_n(evs[1]), 2u);
}

TEST_F(TimerTest, CallbackMayStopAnotherDueTimer) {
  auto n = std::make_shared<int>(0);
  TimerId second{};
  Timers* s = &set;
  // The id is captured by reference because the second timer doesn't exist yet; it is filled in
  // below, before any pass runs the callback.
  set.add("first", 1s, TimerType::Recurring, [s, &second]() -> std::optional<TimerExpireEvent> {
    s->stop(second);
    return std::nullopt;
  });
  second = set.add("second", 1s, TimerType::Recurring, counting_cb(n));
  clk.step(2s);
  set.manage();
  // Both timers were due at the start of the pass, so each one's trigger is looked at when its
  // turn comes, not collected beforehand.
  EXPECT_EQ(*n, 0);
  EXPECT_FALSE(set.get(second)->trigger.has_value());
}

TEST_F(TimerTest, ChangesFromACallbackThatBreakTheRulesAreFatal) {
  FatalHook hook;
  Timers* s = &set;
  struct Case {
    const char* name;
    // The act gets the set and the id of the timer whose callback is running: a callback may stop
    // another timer, as above, but not change itself, nor add, clean or manage.
    std::function<void(Timers&, TimerId self)> act;
  };
  const Case cases[] = {
      {"add", [](Timers& t, TimerId) { t.add("x", 1s, TimerType::OneShot, {}); }},
      {"clean", [](Timers& t, TimerId) { t.clean(); }},
      {"manage", [](Timers& t, TimerId) { t.manage(); }},
      {"start", [](Timers& t, TimerId self) { t.start(self); }},
      {"stop", [](Timers& t, TimerId self) { t.stop(self); }},
      {"reset", [](Timers& t, TimerId self) { t.reset(self); }},
      {"del", [](Timers& t, TimerId self) { t.del(self); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The callback has to be built before add() returns the id, so it reads the id through this
    // shared slot, filled in before the first pass.
    auto self = std::make_shared<TimerId>();
    auto act = c.act;
    *self = set.add(c.name, 1s, TimerType::Recurring, [s, self, act]() -> std::optional<TimerExpireEvent> {
      act(*s, *self);
      return std::nullopt;
    });
    // Taken after the add, so an equal length later shows that the refused call neither added nor
    // removed a timer.
    const std::size_t len = set.len();
    clk.step(2s);
    try {
      set.manage();
      ADD_FAILURE() << "no fatal error";
    } catch (const FatalExit& e) {
      EXPECT_EQ(e.status, base::EXIT_FATAL);
    }
    EXPECT_EQ(set.len(), len);
    // The set is still usable afterwards.
    set.del(*self);
    // Without the removal, this timer would come due again in the next round and raise its fatal
    // error under the wrong case name.
    set.clean();
    EXPECT_EQ(set.len(), len - 1);
    // A nested manage is fatal, so this also shows that the set no longer takes itself to be
    // inside a pass after the exception.
    EXPECT_TRUE(set.manage().empty());
  }
}

// The stall reported is how late the most overdue timer is served; a
// poller that sleeps while nothing is due is not late, however long.
TEST(TimerClock, LateTimerIsReportedOnceWithWholeSeconds) {
  SteppedClock clk;
  Timers set = Timers::new_with_id("V2", TimerId(0), clk.fn());
  base::log::Capture cap;
  clk.step(30s);
  set.manage();
  EXPECT_FALSE(cap.contains("has not been managed"));

  set.add("once", 10s, TimerType::OneShot, {});
  clk.step(9s + 500ms);
  set.manage();
  EXPECT_FALSE(cap.contains("has not been managed"));
  // The trigger is 1040 s and the clock now reads 1042.999 s: 2.999 s late, given as 2s because
  // the fraction is cut off, not rounded. The count in the text is 1, as it is taken before the
  // expiry marks the one-shot deleted.
  clk.step(3s + 499ms);
  set.manage();
  const std::string err = "\"V2\" Timer, Active Count 1 has not been managed for 2s (>= 1 second), "
                          "is system clock unstable ? Is host CPU bound ?";
  EXPECT_EQ(cap.count(err), 1u);
  for (const auto& r : cap.records()) {
    if (r.message != err) continue;
    EXPECT_EQ(r.level, base::log::Level::Error);
    EXPECT_EQ(r.target, "quarnrtd::timer");
  }
  EXPECT_EQ(set.last_manage(), clk.now());

  cap.clear();
  set.add("every", 1s, TimerType::Recurring, {});
  // Due at 1043.999 s and served at 1044.998 s, it is 999 ms late, just under the limit. Re-armed
  // for 1045.998 s and served 2 s after this pass, it is exactly 1 s late, which is reported.
  clk.step(1s + 999ms);
  set.manage();
  EXPECT_FALSE(cap.contains("has not been managed"));
  clk.step(2s);
  set.manage();
  EXPECT_TRUE(cap.contains("has not been managed for 1s"));
}

// The earliest trigger of the running, undeleted timers: what a poller
// may sleep until.
TEST(TimerClock, NextTriggerIsTheEarliestRunningTimer) {
  SteppedClock clk;
  Timers set = Timers::new_with_id("V2", TimerId(0), clk.fn());
  EXPECT_EQ(set.next_trigger(), std::nullopt);
  const MonoInstant t0 = clk.now();
  const TimerId slow = set.add("slow", 10s, TimerType::Recurring, {});
  const TimerId fast = set.add("fast", 3s, TimerType::OneShot, {});
  const TimerId manual = set.add("manual", 1s, TimerType::ManualRecurring, {});
  EXPECT_EQ(set.next_trigger(), t0 + 3s);
  set.stop(fast);
  EXPECT_EQ(set.next_trigger(), t0 + 10s);
  clk.step(2s);
  set.start(manual);
  // This is the manual timer, started at 1002 s for 1 s. The stopped "fast" had the same instant
  // but no longer counts.
  EXPECT_EQ(set.next_trigger(), t0 + 3s);
  set.del(manual);
  EXPECT_EQ(set.next_trigger(), t0 + 10s);
  clk.step(9s);
  set.manage();
  // The pass at 1011 s re-arms "slow" for 1021 s.
  EXPECT_EQ(set.next_trigger(), t0 + 21s);
  set.del(slow);
  EXPECT_EQ(set.next_trigger(), std::nullopt);
}

// A timer with slack expires in any poll from its trigger less the slack
// on, while the poller is asked to wake for it only at its trigger plus the
// slack; a recurring one served early is re-armed from that poll. Timers
// without slack in the same set still wait for their trigger.
TEST(TimerClock, SlackLetsATimerShareAPollNearItsTrigger) {
  SteppedClock clk;
  Timers set = Timers::new_with_id("V2", TimerId(0), clk.fn());
  base::log::Capture cap;
  auto hello = std::make_shared<int>(0);
  auto exact = std::make_shared<int>(0);
  const MonoInstant t0 = clk.now();
  const TimerId id = set.add("hello", 1s, TimerType::Recurring, counting_cb(hello));
  set.set_slack(id, 10ms);
  EXPECT_EQ(set.get(id)->trigger, t0 + 1s);
  EXPECT_EQ(set.next_trigger(), t0 + 1s + 10ms);
  set.add("exact", 995ms, TimerType::OneShot, counting_cb(exact));
  EXPECT_EQ(set.next_trigger(), t0 + 995ms);

  // The window opens 10 ms before the trigger, not earlier.
  clk.step(990ms);
  set.manage();
  // The clock stands exactly at the trigger less the slack, and the strict comparison holds here
  // too, so the expiry comes with the next millisecond.
  EXPECT_EQ(*hello, 0);
  clk.step(1ms);
  set.manage();
  EXPECT_EQ(*hello, 1);
  EXPECT_EQ(set.get(id)->trigger, clk.now() + 1s);
  // The timer without slack, due 4 ms later, waits for its own trigger.
  EXPECT_EQ(*exact, 0);
  EXPECT_EQ(set.next_trigger(), t0 + 995ms);
  clk.step(4ms);
  set.manage();
  EXPECT_EQ(*exact, 0);
  clk.step(1ns);
  set.manage();
  EXPECT_EQ(*exact, 1);
  // Served at 991 ms, the timer is next due at 1.991 s, and the poller is asked to wake 10 ms
  // after that.
  EXPECT_EQ(set.next_trigger(), t0 + 991ms + 1s + 10ms);

  // A poller that sleeps until then serves it late, which is no stall;
  // re-armed from that poll.
  clk.step(*set.next_trigger() - clk.now());
  set.manage();
  EXPECT_EQ(*hello, 2);
  EXPECT_EQ(set.get(id)->trigger, clk.now() + 1s);
  EXPECT_FALSE(cap.contains("has not been managed"));

  // A running timer given other slack keeps its trigger and is indexed
  // under its new latest instant.
  set.set_slack(id, 0ns);
  EXPECT_EQ(set.get(id)->trigger, clk.now() + 1s);
  EXPECT_EQ(set.next_trigger(), clk.now() + 1s);
  // This is 1 ms before the trigger. The old slack of 10 ms would have let the timer expire here;
  // with none it has to wait.
  clk.step(999ms);
  set.manage();
  EXPECT_EQ(*hello, 2);
}

TEST(TimerText, Forms) {
  SteppedClock clk;
  // Starting at 2^32 shows that ids are not cut to 32 bits.
  Timers set = Timers::new_with_id("AreaId(0.0.0.1)", TimerId(1ull << 32), clk.fn());
  base::log::Capture cap;
  TimerId id = set.add("Hello \"eth0\"", 10s, TimerType::Recurring, {});
  EXPECT_EQ(id, TimerId(4294967296));
  const Timer& t = *set.get(id);
  EXPECT_EQ(fmt::format("{}", t), "TimerId(4294967296) \"Hello \\\"eth0\\\"\" 10s Recurring }");
  EXPECT_TRUE(cap.contains("Add TimerId(4294967296) \"Hello \\\"eth0\\\"\" 10s Recurring }"));
  EXPECT_TRUE(cap.contains("Start TimerId(4294967296)"));
  EXPECT_EQ(fmt::format("{}", set), "\"AreaId(0.0.0.1)\" Timer, Active Count 1");
  EXPECT_EQ(base::to_debug(t), "Timer { id TimerId(4294967296) desc 'Hello \"eth0\"' 10s Some(Instant { tv_sec: 1010, "
                               "tv_nsec: 0 }) Recurring false }");
  EXPECT_EQ(base::to_debug(set),
            "Timers { desc: \"AreaId(0.0.0.1)\", q: [" + base::to_debug(t) +
                "], next_id: TimerId(4294967297), last_manage: Instant { tv_sec: 1000, tv_nsec: 0 } }");
  EXPECT_EQ(base::to_debug(std::optional<TimerId>(TimerId(7))), "Some(TimerId(7))");
  EXPECT_EQ(fmt::format("{}", TimerType::ManualRecurring), "ManualRecurring");

  cap.clear();
  clk.step(10s + 1ns);
  set.manage();
  // No pass has run yet, so the last instant is the one at which the set was made.
  EXPECT_TRUE(cap.contains("Manage \"AreaId(0.0.0.1)\" Timer, Active Count 1 last Instant { tv_sec: 1000, tv_nsec: 0 } "
                           "now Instant { tv_sec: 1010, tv_nsec: 1 }"));
  EXPECT_TRUE(cap.contains("Expire " + t.display() +
                           " now Instant { tv_sec: 1010, tv_nsec: 1 } > trigger Instant { tv_sec: 1010, tv_nsec: 0 }"));
  // Re-arming after the expiry is logged as a reset, counted from this pass: 1010 s and 1 ns plus
  // 10 s.
  EXPECT_TRUE(cap.contains("Reset " + t.display() + " new trigger Instant { tv_sec: 1020, tv_nsec: 1 }"));
  set.del(id);
  EXPECT_TRUE(cap.contains("Del " + t.display()));
}

TEST(TimerText, DurationDebugForm) {
  struct Case {
    nanoseconds d;
    const char* text;
  };
  // The unit is the largest that leaves a whole part of at least one, and trailing zeros of the
  // fraction are dropped: 2250 ns gives 2.25 in microseconds. Seconds are the largest unit, so an
  // hour stays 3600s.
  const Case cases[] = {
      {0ns, "0ns"},       {7ns, "7ns"},        {2250ns, "2.25\u00b5s"}, {100ms, "100ms"},
      {1500us, "1.5ms"},  {1s, "1s"},          {10s, "10s"},           {1500ms, "1.5s"},
      {1s + 1ns, "1.000000001s"}, {3600s, "3600s"},
  };
  for (const auto& c : cases) EXPECT_EQ(duration_debug(c.d), c.text);
}

TEST(TimerIds, NewPrivateStartsAtTheGivenIdOrZero) {
  SteppedClock clk;
  Timers a = Timers::new_private("a", std::nullopt, clk.fn());
  Timers b = Timers::new_private("b", TimerId(42), clk.fn());
  EXPECT_EQ(a.add("x", 1s, TimerType::OneShot, {}), TimerId(0));
  EXPECT_EQ(b.add("x", 1s, TimerType::OneShot, {}), TimerId(42));
  // The starting id went to the first timer, so the counter now stands one past it.
  EXPECT_EQ(b.next_id(), TimerId(43));
}

TEST(TimerIds, DefaultClockIsTheSystemMonotonicClock) {
  auto before = mono_now();
  Timers set = Timers::new_with_id("V2", TimerId(0));
  // A new set takes its creation time as the last pass, so the value must lie between the two
  // readings around it; a monotonic clock never goes back.
  EXPECT_GE(set.last_manage(), before);
  EXPECT_LE(set.last_manage(), mono_now());
}

}  // namespace
}  // namespace quarnrtd
