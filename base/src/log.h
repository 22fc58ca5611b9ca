// Leveled logging to standard error.
//
// Each source file names its target once:
//     static constexpr std::string_view LOG_TARGET = "quarnrtd::ospf::ospf_area";
// and logs with QERROR / QWARN / QINFO / QDEBUG / QTRACE, which take fmt
// arguments. The filter is tested before anything is formatted, so a
// disabled trace line costs one comparison on a hot path.
//
// Environment: QUARNRTD_LOG (filter), QUARNRTD_LOG_STYLE (auto|always|never).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace base::log {

enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

inline constexpr const char* FILTER_ENV = "QUARNRTD_LOG";
inline constexpr const char* STYLE_ENV = "QUARNRTD_LOG_STYLE";

// The most verbose level any directive allows; records above it are off
// whatever their target.
extern Level g_max_level;

bool enabled_slow(Level level, std::string_view target);

inline bool enabled(Level level, std::string_view target) {
  if (level > g_max_level) return false;
  return enabled_slow(level, target);
}

// Writes one record (already known to pass the level and target filter);
// applies the message regex, formats the line and writes it in one piece.
void write(Level level, std::string_view target, std::string_view message);

// Builds the logger from the two environment variables and installs it.
// Warnings about a bad filter go straight to standard error.
void init_logger();

// The log-level text shown by the System view: the filter variable's raw
// value when set (also when empty), else "error".
std::string log_level_text();

// Installs a logger from explicit settings (what init_logger does after
// reading the environment). `filter` absent means the variable is unset.
enum class Style { Auto, Always, Never };
void configure(std::optional<std::string_view> filter, Style style);

// One written record, as a capture sink sees it.
struct Record {
  Level level;
  std::string target;
  std::string message;
};

// While alive, records that pass the filter are kept here instead of being
// written to standard error, and the filter is `filter` (default: every
// level of every target). Restores the previous logger when destroyed.
class Capture {
 public:
  explicit Capture(std::string_view filter = "trace");
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  const std::vector<Record>& records() const;
  // The formatted lines, exactly as they would reach standard error
  // (plain style), each ending in a line end.
  std::string text() const;
  // True when some record's message contains `needle`.
  bool contains(std::string_view needle) const;
  // Records whose message contains `needle`.
  std::size_t count(std::string_view needle) const;
  void clear();
};

// The plain line for a record: "[LEVEL target] message\n", continuation
// lines indented by four blanks.
std::string format_line(Level level, std::string_view target, std::string_view message, bool colour);

}  // namespace base::log

#define QLOG_AT(lvl, target, ...)                                                  \
  do {                                                                             \
    if (::base::log::enabled((lvl), (target)))                                     \
      ::base::log::write((lvl), (target), ::fmt::format(__VA_ARGS__));             \
  } while (0)

#define QERROR(...) QLOG_AT(::base::log::Level::Error, LOG_TARGET, __VA_ARGS__)
#define QWARN(...) QLOG_AT(::base::log::Level::Warn, LOG_TARGET, __VA_ARGS__)
#define QINFO(...) QLOG_AT(::base::log::Level::Info, LOG_TARGET, __VA_ARGS__)
#define QDEBUG(...) QLOG_AT(::base::log::Level::Debug, LOG_TARGET, __VA_ARGS__)
#define QTRACE(...) QLOG_AT(::base::log::Level::Trace, LOG_TARGET, __VA_ARGS__)
