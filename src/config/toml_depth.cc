#include "src/config/toml_depth.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

namespace quarnrtd::toml_decode {

namespace {

// " at line L column C" of the byte at `at`: lines and columns from 1,
// columns in characters (the text is UTF-8, checked before).
std::string position_of(std::string_view s, std::size_t at) {
  std::size_t line = 1;
  std::size_t column = 1;
  for (std::size_t i = 0; i < at && i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b == '\n') {
      ++line;
      column = 1;
    } else if ((b & 0xC0) != 0x80) {
      ++column;
    }
  }
  return fmt::format(" at line {} column {}", line, column);
}

// Where the string that opens at `i` (a quote) ends: the index past its
// closing quotes, or the line end of a one-line string left open (the
// library refuses that one when it gets there). Quotes and brackets inside
// a string are text, not structure.
std::size_t skip_string(std::string_view s, std::size_t i) {
  const char quote = s[i];
  const bool basic = quote == '"';
  const std::string_view triple = basic ? R"(""")" : "'''";
  const bool multi = s.substr(i, 3) == triple;
  std::size_t j = i + (multi ? 3 : 1);
  while (j < s.size()) {
    const char c = s[j];
    if (basic && c == '\\') {
      j += 2;
      continue;
    }
    if (!multi && c == '\n') return j;
    if (c == quote) {
      if (!multi) return j + 1;
      if (s.substr(j, 3) == triple) {
        j += 3;
        // A multi-line string may end with one or two quotes of its own
        // right before the closing three.
        for (int k = 0; k < 2 && j < s.size() && s[j] == quote; ++k) ++j;
        return j;
      }
    }
    ++j;
  }
  return s.size();
}

}  // namespace

std::optional<std::string> nesting_failure(std::string_view s, std::size_t max_depth) {
  // Levels of the current table header ("[a.b]" two, "[[a.b]]" three: the
  // array and its table).
  std::size_t header = 0;
  // The levels each open array or inline table adds (the parts of the key
  // it is the value of, and itself), and their sum.
  std::vector<std::size_t> opened;
  std::size_t open = 0;
  // The parts of the key whose value is being read.
  std::size_t key = 0;
  // Dots since the last '=', ',', bracket or line end: those of a key on
  // its way, or the one of a number.
  std::size_t dots = 0;
  bool in_header = false;
  // Nothing but blanks since the line began: a '[' there opens a header.
  bool line_start = true;

  auto too_deep = [&](std::size_t at) {
    return fmt::format("keys and values nest deeper than {} levels{}", max_depth, position_of(s, at));
  };

  std::size_t i = s.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == ' ' || c == '\t' || c == '\r') {
      ++i;
      continue;
    }
    if (c == '\n') {
      key = 0;
      dots = 0;
      in_header = false;
      line_start = true;
      ++i;
      continue;
    }
    const bool first_on_line = line_start;
    line_start = false;
    if (c == '"' || c == '\'') {
      i = skip_string(s, i);
      continue;
    }
    if (c == '#') {
      i = std::min(s.find('\n', i), s.size());
      continue;
    }
    if (in_header) {
      if (c == '.' && ++header > max_depth) return too_deep(i);
      if (c == ']') {
        in_header = false;
        if (i + 1 < s.size() && s[i + 1] == ']') ++i;
      }
      ++i;
      continue;
    }
    switch (c) {
      case '[':
        if (first_on_line && open == 0) {
          in_header = true;
          header = 1;
          if (i + 1 < s.size() && s[i + 1] == '[') {
            header = 2;
            ++i;
          }
          break;
        }
        [[fallthrough]];
      case '{': {
        const std::size_t levels = key + 1;
        opened.push_back(levels);
        open += levels;
        key = 0;
        dots = 0;
        if (header + open > max_depth) return too_deep(i);
        break;
      }
      case ']':
      case '}':
        if (!opened.empty()) {
          open -= opened.back();
          opened.pop_back();
        }
        key = 0;
        dots = 0;
        break;
      case ',':
        key = 0;
        dots = 0;
        break;
      case '=':
        key = dots + 1;
        dots = 0;
        if (header + open + key > max_depth) return too_deep(i);
        break;
      case '.':
        ++dots;
        if (header + open + key + dots + 1 > max_depth) return too_deep(i);
        break;
      default:
        break;
    }
    ++i;
  }
  return std::nullopt;
}

}  // namespace quarnrtd::toml_decode
