// The strict JSON reader of the command socket's requests. It keeps what
// a generic parser would throw away and the request grammar needs: members
// given twice stay in order, a number keeps its own text, a string says
// whether it held escapes or an unpaired surrogate. Objects and arrays nest
// at most 127 deep; the reader never reads past the text it was given.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quarnrtd {

// A parsed JSON value as the request grammar needs it: duplicate members
// are kept in order, a number keeps its text, a string remembers whether
// it held escapes and whether it held an unpaired surrogate.
struct JVal {
  enum class Kind : std::uint8_t { Null, Bool, Num, Str, Arr, Obj };
  Kind kind = Kind::Null;
  bool b = false;
  bool escaped = false;
  bool bad_surrogate = false;
  std::string s;                  // string text, or a number's own text
  std::vector<std::string> keys;  // object member names
  std::vector<JVal> items;        // array elements, or object member values
};

// The whole text as one value, with only JSON whitespace around it. False
// when it is not one; `eof` then says whether the text ended where more
// was needed (the start of a request that may still be completed).
bool read_json_document(std::string_view text, JVal& out, bool& eof);

}  // namespace quarnrtd
