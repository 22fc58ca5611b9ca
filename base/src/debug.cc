#include "base/src/debug.h"

namespace base {

namespace {

// Decodes one UTF-8 sequence at s[i]; returns the code point and its length,
// or length 0 for an invalid sequence.
std::pair<char32_t, std::size_t> decode_utf8(std::string_view s, std::size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {b, 1};
  std::size_t n;
  char32_t cp;
  if ((b & 0xE0) == 0xC0) { n = 2; cp = b & 0x1F; }
  else if ((b & 0xF0) == 0xE0) { n = 3; cp = b & 0x0F; }
  else if ((b & 0xF8) == 0xF0) { n = 4; cp = b & 0x07; }
  else return {0, 0};
  if (i + n > s.size()) return {0, 0};
  for (std::size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (c & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are invalid.
  static constexpr char32_t min_for_len[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < min_for_len[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
  return {cp, n};
}

// Characters that are written as \u{..}: control characters, the
// non-printable format and separator characters, and combining marks, which
// would otherwise attach to the quote before them.
bool needs_unicode_escape(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  if (c == 0xAD) return true;                                  // soft hyphen
  if (c >= 0x300 && c <= 0x36F) return true;                   // combining diacritics
  if (c >= 0x483 && c <= 0x489) return true;
  if (c >= 0x591 && c <= 0x5BD) return true;
  if (c >= 0x610 && c <= 0x61A) return true;
  if (c >= 0x64B && c <= 0x65F) return true;
  if (c >= 0x1AB0 && c <= 0x1AFF) return true;
  if (c >= 0x1DC0 && c <= 0x1DFF) return true;
  if (c >= 0x200B && c <= 0x200F) return true;                 // zero-width, direction marks
  if (c >= 0x2028 && c <= 0x202E) return true;                 // separators, embeddings
  if (c >= 0x2060 && c <= 0x206F) return true;
  if (c >= 0x20D0 && c <= 0x20FF) return true;                 // combining marks for symbols
  if (c >= 0xFE00 && c <= 0xFE0F) return true;                 // variation selectors
  if (c >= 0xFE20 && c <= 0xFE2F) return true;
  if (c == 0xFEFF) return true;
  if (c >= 0xFFF9 && c <= 0xFFFB) return true;
  if (c >= 0xE0000 && c <= 0xE0FFF) return true;               // tags, variation selectors
  if ((c & 0xFFFE) == 0xFFFE) return true;                     // non-characters
  if (c >= 0xE000 && c <= 0xF8FF) return true;                 // private use
  return false;
}

}  // namespace

void quoted_fmt(std::string& out, std::string_view text) {
  out.push_back('"');
  for (std::size_t i = 0; i < text.size();) {
    auto [cp, n] = decode_utf8(text, i);
    if (n == 0) {
      out.append("\\u{fffd}");
      ++i;
      continue;
    }
    switch (cp) {
      case '\t': out.append("\\t"); break;
      case '\r': out.append("\\r"); break;
      case '\n': out.append("\\n"); break;
      case '\\': out.append("\\\\"); break;
      case '\'': out.append("\\'"); break;
      case '"': out.append("\\\""); break;
      default:
        if (needs_unicode_escape(cp)) {
          fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        } else {
          out.append(text.substr(i, n));
        }
    }
    i += n;
  }
  out.push_back('"');
}

std::string quoted(std::string_view text) {
  std::string out;
  quoted_fmt(out, text);
  return out;
}

}  // namespace base
