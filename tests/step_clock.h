// A monotonic clock that tests move by hand. Copies of it share one
// instant, so the clock handed to the code under test and the one the test
// advances are the same; it starts at 1000 s unless told otherwise, and
// only ever moves when the test says so.
#pragma once

#include <chrono>
#include <memory>

#include "src/core/timer.h"

namespace testutil {

struct StepClock {
  std::shared_ptr<quarnrtd::MonoInstant> now;

  explicit StepClock(quarnrtd::MonoInstant start = quarnrtd::MonoInstant{} + std::chrono::seconds(1000))
      : now(std::make_shared<quarnrtd::MonoInstant>(start)) {}

  // The clock to hand to the code under test.
  quarnrtd::MonoClock clock() const {
    auto n = now;
    return [n] { return *n; };
  }
  void advance(std::chrono::nanoseconds d) const { *now += d; }
  quarnrtd::MonoInstant operator()() const { return *now; }
};

}  // namespace testutil
