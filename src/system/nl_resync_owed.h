// A re-sync with the kernel that is still owed: after a dump came back cut
// short, when the next one is due and how long to wait after each failure
// (doubling up to a bound), and the rate limit on reports of lost
// notifications. Part of the process record (src/system/system.h); the
// re-sync itself is the wiring's (src/daemon/nl_resync.h).
#pragma once

#include <chrono>
#include <optional>

#include "base/src/log_limit.h"
#include "src/core/timer.h"
#include "src/os/nl.h"

namespace quarnrtd {

// The wait before the first retry of a re-sync whose dump was cut short;
// it doubles with each further failure, up to the second bound, so that a
// dump the kernel keeps cutting is neither a busy loop nor a flood of
// warnings.
inline constexpr std::chrono::milliseconds NL_RESYNC_RETRY_FIRST{1000};
inline constexpr std::chrono::milliseconds NL_RESYNC_RETRY_MAX{32000};

// A re-sync from a fresh dump that is still owed. The loop runs it once
// `due` has come; none while the daemon's view is in line with the kernel.
struct NlResyncOwed {
  std::optional<MonoInstant> due;
  // The wait after the last failure; zero after a success.
  std::chrono::milliseconds retry{0};

  // A re-sync is needed (a dump outside the re-sync came back cut short):
  // owed after the first wait, or when already owed, at its time. It never
  // puts off one already owed, nor lengthens the wait.
  void owe(MonoInstant now);
  // The re-sync's own dump was cut short: owed again after a wait twice
  // the last.
  void retry_later(MonoInstant now);
  // A complete dump was applied: nothing is owed.
  void settled();
  // A dump was read: one that waited out its lost end holds the owed
  // re-sync back until the next pass, so that a pass waits at most once.
  void note_dump(const nl::NlRecvLists& dump) { waited_this_pass = waited_this_pass || dump.timed_out; }
  void new_pass() { waited_this_pass = false; }
  bool is_due(MonoInstant now) const { return due && *due <= now && !waited_this_pass; }

  bool waited_this_pass = false;
  // Losses of notifications are reported at most once a second, with a
  // count.
  base::log::LogLimiter loss_log;
};

}  // namespace quarnrtd
