/*
 * Parses JSON text into a `JVal` tree by recursive descent. `document` calls `value`, which picks
 * a reader from the first character, and `array` and `object` call `value` again for what they
 * hold, one level deeper. The methods share one cursor that only moves forward, and where the text
 * runs out they fail through `fail_eof`, which tells an unfinished text from a wrong one. A
 * failure leaves the output partly filled, so it is to be used only after true.
 */
#include "src/view/json_reader.h"

namespace quarnrtd {

namespace {

// Objects and arrays, skipped ones included, nest at most this deep.
constexpr int MAX_DEPTH = 127;

// Holds bare pointers into the caller's text, which must stay alive and unchanged until `document`
// returns.
class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  // The whole text as one value, with only JSON whitespace around it.
  bool document(JVal& out) {
    skip_ws();
    if (!value(out, 0)) return false;
    skip_ws();
    // Leftover text, as in `1 2`, fails without the end-of-text mark: more input could not repair
    // it.
    return p_ == end_;
  }
  bool hit_eof() const { return eof_; }

 private:
  bool fail_eof() {
    eof_ = true;
    return false;
  }
  void skip_ws() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  // `nul` at the end of the text counts as unfinished, `nux` as wrong. What follows the word is
  // not looked at: in `nullx` the caller trips over the x.
  bool literal(std::string_view word) {
    for (char c : word) {
      if (p_ == end_) return fail_eof();
      if (*p_ != c) return false;
      ++p_;
    }
    return true;
  }

  bool value(JVal& out, int depth) {
    if (p_ == end_) return fail_eof();
    switch (*p_) {
      case 'n':
        out.kind = JVal::Kind::Null;
        return literal("null");
      case 't':
        out.kind = JVal::Kind::Bool;
        out.b = true;
        return literal("true");
      case 'f':
        out.kind = JVal::Kind::Bool;
        out.b = false;
        return literal("false");
      case '"':
        out.kind = JVal::Kind::Str;
        return string(out);
      case '[':
        // `document` starts at depth 0, so the outermost array or object is at depth 1. The 127th
        // level is still read and the 128th refused, which bounds the recursion.
        return array(out, depth + 1);
      case '{':
        return object(out, depth + 1);
      default:
        if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) return number(out);
        return false;
    }
  }

  // Takes one digit or more; none at all is a failure, so `1.` and `1e` do not pass.
  bool digits() {
    if (p_ == end_) return fail_eof();
    if (*p_ < '0' || *p_ > '9') return false;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return true;
  }

  bool number(JVal& out) {
    const char* start = p_;
    out.kind = JVal::Kind::Num;
    if (*p_ == '-') ++p_;
    if (p_ == end_) return fail_eof();
    // A leading zero stands alone: for `012` the number ends after the 0, and the caller then
    // refuses the 1.
    if (*p_ == '0') {
      ++p_;
    } else if (!digits()) {
      return false;
    }
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (!digits()) return false;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!digits()) return false;
    }
    // The text is kept unconverted, so no range or precision is lost and the decoder can still
    // tell `1` from `1.0`.
    out.s.assign(start, p_);
    return true;
  }

  // Reads exactly four hex digits, the highest first: `00e9` takes `v` through 0, 0, 14 and 233.
  bool hex4(std::uint32_t& v) {
    v = 0;
    for (int i = 0; i < 4; ++i) {
      if (p_ == end_) return fail_eof();
      const char c = *p_++;
      std::uint32_t d;
      if (c >= '0' && c <= '9') {
        d = static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        d = static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        d = static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        return false;
      }
      v = (v << 4) | d;
    }
    return true;
  }

  // Writes one code point as one to four bytes: 0xE9 becomes 0xC3 0xA9. Surrogates must not be
  // passed in; `string` filters them out first.
  static void put_utf8(std::string& s, std::uint32_t cp) {
    if (cp < 0x80) {
      s.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      s.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      s.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      s.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // At the opening quote.
  bool string(JVal& out) {
    ++p_;
    out.s.clear();
    for (;;) {
      if (p_ == end_) return fail_eof();
      // Unsigned, so that bytes from 0x80 up are not negative and taken for control characters
      // below. Whether they form valid UTF-8 is not checked here.
      const auto c = static_cast<unsigned char>(*p_++);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c != '\\') {
        out.s.push_back(static_cast<char>(c));
        continue;
      }
      // Set for the harmless escapes too, since `prefix_value` refuses a string that was written
      // with one.
      out.escaped = true;
      if (p_ == end_) return fail_eof();
      const char e = *p_++;
      switch (e) {
        case '"': out.s.push_back('"'); break;
        case '\\': out.s.push_back('\\'); break;
        case '/': out.s.push_back('/'); break;
        case 'b': out.s.push_back('\b'); break;
        case 'f': out.s.push_back('\f'); break;
        case 'n': out.s.push_back('\n'); break;
        case 'r': out.s.push_back('\r'); break;
        case 't': out.s.push_back('\t'); break;
        case 'u': {
          std::uint32_t cp;
          if (!hex4(cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            // A high surrogate pairs with an immediately following low one.
            if (end_ - p_ >= 2 && p_[0] == '\\' && p_[1] == 'u') {
              p_ += 2;
              std::uint32_t lo;
              if (!hex4(lo)) return false;
              if (lo >= 0xDC00 && lo <= 0xDFFF) {
                put_utf8(out.s, 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00));
              } else {
                // Both units are used up and add nothing to the text. Reading goes on, and the
                // flag leaves the verdict to whoever uses the string.
                out.bad_surrogate = true;
              }
            } else {
              out.bad_surrogate = true;
            }
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            out.bad_surrogate = true;
          } else {
            put_utf8(out.s, cp);
          }
          break;
        }
        default:
          return false;
      }
    }
  }

  bool array(JVal& out, int depth) {
    if (depth > MAX_DEPTH) return false;
    out.kind = JVal::Kind::Arr;
    ++p_;
    skip_ws();
    if (p_ == end_) return fail_eof();
    if (*p_ == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      // The element is added first and filled in place. The reference stays valid, because nested
      // values grow their own vectors and not this one.
      out.items.emplace_back();
      if (!value(out.items.back(), depth)) return false;
      skip_ws();
      if (p_ == end_) return fail_eof();
      if (*p_ == ']') {
        ++p_;
        return true;
      }
      if (*p_ != ',') return false;
      ++p_;
      // After a comma a value has to follow, so `[1,]` fails when `value` meets the bracket.
      skip_ws();
    }
  }

  bool object(JVal& out, int depth) {
    if (depth > MAX_DEPTH) return false;
    out.kind = JVal::Kind::Obj;
    ++p_;
    skip_ws();
    if (p_ == end_) return fail_eof();
    if (*p_ == '}') {
      ++p_;
      return true;
    }
    for (;;) {
      if (p_ == end_) return fail_eof();
      if (*p_ != '"') return false;
      JVal key;
      if (!string(key)) return false;
      // `keys` holds plain strings with no flags, so a broken name has to fail here or go
      // unnoticed.
      if (key.bad_surrogate) return false;
      skip_ws();
      if (p_ == end_) return fail_eof();
      if (*p_ != ':') return false;
      ++p_;
      skip_ws();
      // `keys` and `items` grow together: the name at an index belongs to the value at the same
      // index, which the typed decoders rely on.
      out.keys.push_back(std::move(key.s));
      out.items.emplace_back();
      if (!value(out.items.back(), depth)) return false;
      skip_ws();
      if (p_ == end_) return fail_eof();
      if (*p_ == '}') {
        ++p_;
        return true;
      }
      if (*p_ != ',') return false;
      ++p_;
      skip_ws();
    }
  }

  const char* p_;
  const char* end_;
  bool eof_ = false;
};

}  // namespace

bool read_json_document(std::string_view text, JVal& out, bool& eof) {
  JsonReader reader(text);
  const bool ok = reader.document(out);
  eof = reader.hit_eof();
  return ok;
}

}  // namespace quarnrtd
