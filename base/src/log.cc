/*
 * Decides which log records pass and writes them to standard error or keeps them for a capture. A
 * filter text becomes a Logger: prefix directives, an optional message regex and the highest level
 * its directives allow. Loggers sit on a stack whose last entry decides, so the process logger is
 * silent while a capture exists. A change to the stack must be followed by activate, which copies
 * the top logger's highest level to g_max_level. enabled_slow answers per target through a small
 * cache; write applies only the regex, so the level has to be checked before calling it.
 */
#include "base/src/log.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

// g++ 12 reports false "may be used uninitialized" warnings from inside
// libstdc++'s regex compiler when it is optimised.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <regex>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace base::log {

// Before any logger is configured the filter counts as absent: errors only.
Level g_max_level = Level::Error;

namespace {

struct Directive {
  std::string prefix;  // empty: every target
  Level level;
};

// Per-target decision cache. Keyed by the target's address for the slot and
// checked against a copy of its text, so a target that is not a literal
// (a temporary whose storage is reused) can never hit a stale entry.
constexpr std::size_t CACHE_SLOTS = 32;
// Longer targets skip the cache, and the limit keeps a cached length within the one-byte size
// field.
constexpr std::size_t CACHE_TEXT = 62;
struct CacheEntry {
  const char* data = nullptr;
  std::uint8_t size = 0;
  Level level = Level::Off;  // most verbose level allowed for the target
  char text[CACHE_TEXT];
};

struct Logger {
  // Sorted by prefix length, shortest first; searched from the back so the
  // longest matching prefix wins (and, among equals, the latest given).
  std::vector<Directive> directives;
  std::optional<std::regex> regex;
  bool colour = false;
  Level max_level = Level::Error;
  // Set for a capture: records are kept here instead of written.
  const Capture* owner = nullptr;
  std::vector<Record> records;
  std::array<CacheEntry, CACHE_SLOTS> cache{};
};

void warn_stderr(const std::string& text) {
  std::string line = text;
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

std::optional<Level> parse_level(std::string_view s) {
  static constexpr std::array<std::string_view, 6> names{"off", "error", "warn", "info", "debug", "trace"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Lengths are compared first, so a longer word that begins with a level name, such as
    // "warning", is not taken for that level. The index in the table becomes the Level value.
    if (s.size() == names[i].size() && ::strncasecmp(s.data(), names[i].data(), s.size()) == 0)
      return static_cast<Level>(i);
  }
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// Yields one part more than there are separators, so an empty text gives one empty part and
// callers may read the first part without a check.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto pos = s.find(sep);
    parts.push_back(s.substr(0, pos));
    if (pos == std::string_view::npos) break;
    s.remove_prefix(pos + 1);
  }
  return parts;
}

void add_directive(std::vector<Directive>& dirs, std::string prefix, Level level) {
  // A later directive for the same prefix replaces the earlier one.
  for (auto& d : dirs) {
    if (d.prefix == prefix) {
      d.level = level;
      return;
    }
  }
  dirs.push_back({std::move(prefix), level});
}

// Turns a filter into a logger. With "info,net=debug/hello" the directives are "" at info and
// "net" at debug, the highest level is debug, and only messages containing "hello" pass. A bad
// directive is warned about and dropped while the others still count, but a second slash discards
// the whole filter.
std::unique_ptr<Logger> build_logger(std::optional<std::string_view> filter, bool colour) {
  auto lg = std::make_unique<Logger>();
  lg->colour = colour;
  std::vector<Directive> dirs;
  if (filter) {
    auto value = *filter;
    auto parts = split(value, '/');
    if (parts.size() > 2) {
      warn_stderr(fmt::format("warning: invalid logging spec '{}', ignoring it (too many '/'s)", value));
    } else {
      for (auto raw : split(parts[0], ',')) {
        auto d = trim(raw);
        if (d.empty()) continue;
        auto eq = split(d, '=');
        if (eq.size() == 1) {
          if (auto lvl = parse_level(eq[0])) {
            add_directive(dirs, "", *lvl);
          } else {
            // A word that is no level name is a target prefix, and everything under it is let
            // through.
            add_directive(dirs, std::string(eq[0]), Level::Trace);
          }
        } else if (eq.size() == 2) {
          auto lvl_text = trim(eq[1]);
          if (auto lvl = parse_level(lvl_text)) {
            add_directive(dirs, std::string(eq[0]), *lvl);
          } else {
            warn_stderr(fmt::format("warning: invalid logging spec '{}', ignoring it", lvl_text));
          }
        } else {
          warn_stderr(fmt::format("warning: invalid logging spec '{}', ignoring it", d));
        }
      }
      if (parts.size() == 2) {
        // std::regex throws on a bad pattern; catching it leaves the regex unset, so the
        // directives apply without a message filter.
        try {
          lg->regex.emplace(std::string(parts[1]), std::regex::ECMAScript);
        } catch (const std::regex_error& e) {
          warn_stderr(fmt::format("warning: invalid regex filter - {}", e.what()));
        }
      }
    }
  }
  if (dirs.empty()) dirs.push_back({"", Level::Error});
  std::stable_sort(dirs.begin(), dirs.end(),
                   [](const Directive& a, const Directive& b) { return a.prefix.size() < b.prefix.size(); });
  // Lowered from the Error default first, so that a filter of "off" gives Off instead of staying
  // at Error.
  lg->max_level = Level::Off;
  for (const auto& d : dirs) lg->max_level = std::max(lg->max_level, d.level);
  lg->directives = std::move(dirs);
  return lg;
}

bool colour_for(Style style) {
  switch (style) {
    case Style::Always: return true;
    case Style::Never: return false;
    case Style::Auto: break;
  }
  if (!::isatty(STDERR_FILENO)) return false;
  const char* term = std::getenv("TERM");
  return term != nullptr && std::string_view(term) != "dumb";
}

// stack[0] is the process logger; captures push on top of it.
std::vector<std::unique_ptr<Logger>>& stack() {
  // Never destroyed, so a record logged from a static destructor at exit
  // still finds a logger.
  static auto* s = [] {
    auto* v = new std::vector<std::unique_ptr<Logger>>;
    v->push_back(build_logger(std::nullopt, colour_for(Style::Auto)));
    return v;
  }();
  return *s;
}

Logger& current() { return *stack().back(); }

void activate() { g_max_level = current().max_level; }

Logger* find_capture(const Capture* owner) {
  for (auto& lg : stack())
    if (lg->owner == owner) return lg.get();
  return nullptr;
}

// The prefix is compared as plain text: with "" at info and "net" at debug, "net::rx" gets debug
// and "disk" gets info. Without an empty prefix, a target that matches nothing is off.
Level target_level(const Logger& lg, std::string_view target) {
  for (auto it = lg.directives.rbegin(); it != lg.directives.rend(); ++it) {
    if (target.starts_with(it->prefix)) return it->level;
  }
  return Level::Off;
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    case Level::Off: break;
  }
  return "OFF";
}

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Error: return "\x1b[1;31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[37m";
    case Level::Trace: return "\x1b[90m";
    case Level::Off: break;
  }
  return "";
}

constexpr std::string_view SUBTLE = "\x1b[90m";
constexpr std::string_view RESET = "\x1b[0m";

// A write may take only part of the text, so the loop goes on with what is left; an interrupted
// call is repeated.
void write_all(int fd, const std::string& s) {
  const char* p = s.data();
  std::size_t left = s.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing standard error
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

// Different targets can share a slot; the newcomer then overwrites the entry, which costs another
// search of the directives but does not mix up their levels. The cache belongs to the logger, so a
// new configuration or capture starts with a fresh one.
bool enabled_slow(Level level, std::string_view target) {
  Logger& lg = current();
  if (target.size() > CACHE_TEXT) return level <= target_level(lg, target);
  auto key = reinterpret_cast<std::uintptr_t>(target.data());
  auto& e = lg.cache[((key >> 3) ^ (key >> 11) ^ target.size()) % CACHE_SLOTS];
  if (e.data != target.data() || e.size != target.size() ||
      std::memcmp(e.text, target.data(), target.size()) != 0) {
    e.data = target.data();
    e.size = static_cast<std::uint8_t>(target.size());
    if (!target.empty()) std::memcpy(e.text, target.data(), target.size());
    e.level = target_level(lg, target);
  }
  return level <= e.level;
}

std::string format_line(Level level, std::string_view target, std::string_view message, bool colour) {
  std::string out;
  out.reserve(target.size() + message.size() + 16 + (colour ? 24 : 0));
  if (colour) {
    out.append(SUBTLE).append("[").append(RESET);
    out.append(level_colour(level));
  } else {
    out.push_back('[');
  }
  auto name = level_name(level);
  out.append(name);
  // Pads the name to five columns, so WARN and INFO get one extra space and the targets line up.
  out.append(name.size() < 5 ? 5 - name.size() : 0, ' ');
  if (colour) out.append(RESET);
  out.push_back(' ');
  out.append(target);
  if (colour) {
    out.append(SUBTLE).append("]").append(RESET);
  } else {
    out.push_back(']');
  }
  out.push_back(' ');
  for (char c : message) {
    out.push_back(c);
    // Continuation lines are indented by four spaces, which sets them apart from the start of a
    // new record.
    if (c == '\n') out.append("    ");
  }
  out.push_back('\n');
  return out;
}

void write(Level level, std::string_view target, std::string_view message) {
  Logger& lg = current();
  if (lg.regex && !std::regex_search(message.begin(), message.end(), *lg.regex)) return;
  if (lg.owner != nullptr) {
    lg.records.push_back({level, std::string(target), std::string(message)});
    return;
  }
  write_all(STDERR_FILENO, format_line(level, target, message, lg.colour));
}

void configure(std::optional<std::string_view> filter, Style style) {
  auto lg = build_logger(filter, colour_for(style));
  // Replaces only the process logger, so an active capture stays on top and goes on deciding until
  // it is destroyed.
  stack().front() = std::move(lg);
  activate();
}

void init_logger() {
  const char* filter = std::getenv(FILTER_ENV);
  const char* style_env = std::getenv(STYLE_ENV);
  Style style = Style::Auto;
  if (style_env != nullptr) {
    std::string_view s(style_env);
    if (s == "always") style = Style::Always;
    else if (s == "never") style = Style::Never;
  }
  configure(filter ? std::optional<std::string_view>(filter) : std::nullopt, style);
}

// Gives the environment text as it stands, not the parsed filter, so rejected parts still show and
// a filter passed straight to configure does not.
std::string log_level_text() {
  const char* filter = std::getenv(FILTER_ENV);
  return filter ? std::string(filter) : std::string("error");
}

Capture::Capture(std::string_view filter) {
  auto lg = build_logger(filter, false);
  lg->owner = this;
  stack().push_back(std::move(lg));
  activate();
}

Capture::~Capture() {
  auto& s = stack();
  // Starts after the process logger, which must stay at the bottom. Captures may end in any order,
  // so this one is looked up by owner instead of popping the last entry.
  for (auto it = s.begin() + 1; it != s.end(); ++it) {
    if ((*it)->owner == this) {
      s.erase(it);
      break;
    }
  }
  activate();
}

// The reference points into a Logger with its own heap allocation, so further captures do not move
// it. It lasts until this capture is destroyed and shows records added later.
const std::vector<Record>& Capture::records() const { return find_capture(this)->records; }

std::string Capture::text() const {
  std::string out;
  for (const auto& r : records()) out.append(format_line(r.level, r.target, r.message, false));
  return out;
}

bool Capture::contains(std::string_view needle) const { return count(needle) > 0; }

// Counts records, not occurrences: a message holding the text twice adds one, and an empty text
// matches every record.
std::size_t Capture::count(std::string_view needle) const {
  std::size_t n = 0;
  for (const auto& r : records())
    if (r.message.find(needle) != std::string::npos) ++n;
  return n;
}

void Capture::clear() { find_capture(this)->records.clear(); }

}  // namespace base::log
