/*
 * Splits a duration into days and smaller units by repeated remainder, and prints them as a debug
 * struct.
 */
#include "src/core/uptime.h"

#include "base/src/debug.h"

namespace quarnrtd {

Uptime Uptime::from(std::chrono::nanoseconds d) {
  auto s = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
  Uptime u;
  u.days = s / 86400;
  // 90061 s is 1 day with 3661 s left: 1 hour, 1 minute, 1 second.
  std::uint64_t r = s % 86400;
  u.hours = static_cast<std::uint8_t>(r / 3600);
  r %= 3600;
  u.mins = static_cast<std::uint8_t>(r / 60);
  u.secs = static_cast<std::uint8_t>(r % 60);
  return u;
}

void Uptime::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "Uptime").field("days", days).field("hours", hours).field("mins", mins).field("secs", secs).finish();
}

}  // namespace quarnrtd
