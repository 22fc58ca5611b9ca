/*
 * Schedules kernel re-syncs over `due`, `retry`, `running` and `ended`: `started` clears what was
 * owed, a loss during the run sets `due` again, and `finished` turns the outcome into the next
 * wait.
 */
#include "src/system/nl_resync_owed.h"

#include <algorithm>

namespace quarnrtd {

void NlResyncOwed::retry_later(MonoInstant now) {
  // Repeated failures wait 1000, 2000, 4000 ms and so on up to 32000, until `settled` zeroes
  // `retry`.
  retry = retry.count() == 0 ? NL_RESYNC_RETRY_FIRST : std::min(retry * 2, NL_RESYNC_RETRY_MAX);
  due = now + retry;
}

void NlResyncOwed::owe(MonoInstant now) {
  if (due) return;
  if (retry.count() == 0) retry = NL_RESYNC_RETRY_FIRST;
  due = now + retry;
}

void NlResyncOwed::settled() {
  due.reset();
  retry = std::chrono::milliseconds(0);
}

bool NlResyncOwed::lost(MonoInstant now) {
  if (!running && (!ended || now >= *ended + NL_RESYNC_RETRY_FIRST)) return true;
  // Under way: `finished` puts it at the spacing after the end.
  const MonoInstant at = running ? now : *ended + NL_RESYNC_RETRY_FIRST;
  due = due ? std::min(*due, at) : at;
  return false;
}

void NlResyncOwed::started(bool parts_whole) {
  running = true;
  parts_cut = !parts_whole;
  due.reset();
}

void NlResyncOwed::finished(MonoInstant now, bool routes_whole) {
  running = false;
  ended = now;
  if (parts_cut || !routes_whole) {
    retry_later(now);
    return;
  }
  // Read before `settled` clears it: a `due` set during the run means another re-sync was asked
  // for meanwhile.
  const bool owed = due.has_value();
  settled();
  if (owed) due = now + NL_RESYNC_RETRY_FIRST;
}

}  // namespace quarnrtd
