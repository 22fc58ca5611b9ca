// Rate limit of one kind of log line, for lines that outside input can
// repeat at will (a refused connection, a bad packet): at most one line per
// interval is written, and the next line written carries the number held
// back since the last one, so that a flood costs one line a second while
// its size stays visible. `CountedLog` reports a count of events instead.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace base::log {

class LogLimiter {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  static constexpr std::chrono::milliseconds DEFAULT_INTERVAL{1000};

  LogLimiter() = default;
  explicit LogLimiter(std::chrono::nanoseconds interval) : interval_(interval) {}

  // True when a line may be written now; `suppressed` then holds how many
  // were held back since the last one, and the count starts again.
  bool allow(Instant now, std::uint64_t& suppressed) {
    if (last_ && now - *last_ < interval_) {
      ++held_;
      return false;
    }
    suppressed = held_;
    held_ = 0;
    last_ = now;
    return true;
  }

 private:
  std::chrono::nanoseconds interval_ = DEFAULT_INTERVAL;
  std::optional<Instant> last_;
  std::uint64_t held_ = 0;
};

// A rate limit that counts events rather than lines: each event adds to a
// count (a slice of refused writes may add many at once), and at most one
// line per interval reports the total since the last line.
class CountedLog {
 public:
  using Instant = LogLimiter::Instant;
  CountedLog() = default;
  explicit CountedLog(std::chrono::nanoseconds interval) : limiter_(interval) {}
  // Adds `n` events. When a line may be written now, returns the events
  // since the last line, and the count starts again; otherwise nothing.
  std::optional<std::uint64_t> add(Instant now, std::uint64_t n = 1) {
    count_ += n;
    std::uint64_t held = 0;
    if (!limiter_.allow(now, held)) return std::nullopt;
    return std::exchange(count_, 0);
  }

 private:
  LogLimiter limiter_;
  std::uint64_t count_ = 0;
};

// " (N similar lines suppressed)" when lines were held back.
inline std::string suppressed_suffix(std::uint64_t n) {
  return n == 0 ? std::string() : fmt::format(" ({} similar lines suppressed)", n);
}

}  // namespace base::log
