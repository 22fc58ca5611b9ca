#include "src/system/nl_resync_owed.h"

#include <algorithm>

namespace quarnrtd {

void NlResyncOwed::retry_later(MonoInstant now) {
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

}  // namespace quarnrtd
