// A re-sync with the kernel that is under way or still owed: when the
// next one is due (after a dump came back cut short, or after
// notifications were lost while one was under way or had just ended), how
// long to wait after each failure (doubling up to a bound), and the rate
// limit on reports of lost notifications. Re-syncs are spaced: one starts
// at least NL_RESYNC_RETRY_FIRST after the last one ended, so that a
// writer that keeps overflowing the notification socket does not keep the
// daemon re-reading a large table back to back. Part of the process record
// (src/system/system.h); the re-sync itself is the wiring's
// (src/daemon/nl_resync.h).
#pragma once

#include <chrono>
#include <optional>

#include "base/src/log_limit.h"
#include "src/core/timer.h"
#include "src/os/nl.h"

namespace quarnrtd {

// The wait before the first retry of a re-sync whose dump was cut short,
// and the least time between two re-syncs; it doubles with each further
// failure, up to the second bound, so that a dump the kernel keeps cutting
// is neither a busy loop nor a flood of warnings.
inline constexpr std::chrono::milliseconds NL_RESYNC_RETRY_FIRST{1000};
inline constexpr std::chrono::milliseconds NL_RESYNC_RETRY_MAX{32000};

// A re-sync from a fresh dump that is under way or still owed. The loop
// runs an owed one once `due` has come and none is under way; none is
// owed while the daemon's view is in line with the kernel.
struct NlResyncOwed {
  std::optional<MonoInstant> due;
  // The wait after the last failure; zero after a success.
  std::chrono::milliseconds retry{0};
  // A re-sync has started and its route re-read has not ended.
  bool running = false;
  // Its links or addresses were not read whole: it ends incomplete.
  bool parts_cut = false;
  // When the last re-sync ended.
  std::optional<MonoInstant> ended;

  // Notifications were lost: true when a re-sync is to start now (none is
  // under way, and the last ended NL_RESYNC_RETRY_FIRST ago or more);
  // otherwise one is owed, once the one under way has ended or that time
  // since the last is up, whichever is later.
  bool lost(MonoInstant now);
  // A re-sync is needed (a dump outside the re-sync came back cut short):
  // owed after the first wait, or when already owed, at its time. It never
  // puts off one already owed, nor lengthens the wait.
  void owe(MonoInstant now);
  // The re-sync's own dump was cut short: owed again after a wait twice
  // the last.
  void retry_later(MonoInstant now);
  // A complete dump was applied: nothing is owed.
  void settled();
  // A re-sync started; `parts_whole`: its links and addresses were read
  // whole. What was owed is what it does.
  void started(bool parts_whole);
  // The re-sync under way ended at `now`, its routes read whole or not:
  // settled, or owed again after a wait (after a failure, twice the last;
  // after notifications lost meanwhile, the spacing).
  void finished(MonoInstant now, bool routes_whole);
  // A dump was read: one that waited out its lost end holds the owed
  // re-sync back until the next pass, so that a pass waits at most once.
  void note_dump(const nl::NlRecvLists& dump) { waited_this_pass = waited_this_pass || dump.timed_out; }
  void new_pass() { waited_this_pass = false; }
  bool is_due(MonoInstant now) const { return !running && due && *due <= now && !waited_this_pass; }

  bool waited_this_pass = false;
  // Losses of notifications are reported at most once a second, with a
  // count.
  base::log::LogLimiter loss_log;
};

}  // namespace quarnrtd
