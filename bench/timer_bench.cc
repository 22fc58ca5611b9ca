// Cost of one poll of a timer set as the number of idle timers grows: each
// pass expires and re-arms 100 timers while the rest wait.
#include <benchmark/benchmark.h>

#include <memory>

#include "src/core/timer.h"

namespace {

using namespace std::chrono_literals;
using quarnrtd::MonoInstant;
using quarnrtd::TimerExpireEvent;
using quarnrtd::Timers;
using quarnrtd::TimerType;

constexpr int EXPIRING = 100;

void BM_ManageIdleTimers(benchmark::State& state) {
  auto clock = std::make_shared<MonoInstant>(MonoInstant(1000s));
  Timers set = Timers::new_with_id("V2", quarnrtd::TimerId(0), [clock] { return *clock; });
  const auto idle = state.range(0);
  for (std::int64_t i = 0; i < idle; ++i) {
    set.add("idle", 3600s, TimerType::Recurring, [] { return std::optional<TimerExpireEvent>(); });
  }
  auto fired = std::make_shared<std::int64_t>(0);
  for (int i = 0; i < EXPIRING; ++i) {
    set.add("busy", 500ms, TimerType::Recurring, [fired]() -> std::optional<TimerExpireEvent> {
      ++*fired;
      return std::nullopt;
    });
  }
  for (auto _ : state) {
    // Every busy timer is due, no idle one is; under a second per pass so
    // the stalled-clock error stays quiet.
    *clock += 500ms + 1ns;
    auto evs = set.manage();
    benchmark::DoNotOptimize(evs);
  }
  if (*fired != static_cast<std::int64_t>(state.iterations()) * EXPIRING) state.SkipWithError("wrong expiry count");
  state.counters["idle"] = static_cast<double>(idle);
  state.SetItemsProcessed(state.iterations() * EXPIRING);
}
BENCHMARK(BM_ManageIdleTimers)->Arg(0)->Arg(1000)->Arg(10000)->Arg(100000);

// Polls that find nothing due, the common case of an idle loop pass.
void BM_ManageNothingDue(benchmark::State& state) {
  auto clock = std::make_shared<MonoInstant>(MonoInstant(1000s));
  Timers set = Timers::new_with_id("V2", quarnrtd::TimerId(0), [clock] { return *clock; });
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    set.add("idle", 3600s, TimerType::Recurring, {});
  }
  for (auto _ : state) {
    *clock += 1us;
    auto evs = set.manage();
    benchmark::DoNotOptimize(evs);
  }
}
BENCHMARK(BM_ManageNothingDue)->Arg(10)->Arg(10000);

}  // namespace
