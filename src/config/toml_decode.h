// Decoding helpers shared by the configuration loaders (OSPF and BGP).
//
// A loader reads its file with `read_config_file`, which takes only a
// regular file of at most MAX_CONFIG_FILE_BYTES and never reads more than
// one byte past that, so that a special file, a FIFO or a file that grows
// can neither hang nor exhaust the start-up; it parses it with
// `parse_and_decode` (which first refuses a text nested too deep for the
// TOML library, see src/config/toml_depth.h), and walks the parsed document
// by hand with the `req_*` / `opt_*` / `decode_list` helpers, so every
// kind, integer range, required key and list-versus-table rule is checked
// explicitly. Unknown keys are not decoded, but every key a decoder looks
// up goes through `lookup`, so once the decoding is over the keys it never
// looked at are known and named to the loader (`parse_and_decode`), which
// warns about each. The helpers only build failure texts (naming
// what was found, what was expected, the dotted key path and the position)
// and the bounded excerpt of the text a failure is shown with
// (`failure_excerpt`); logging them and ending the process stay with each
// loader, under its own log target and wording.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "base/src/result.h"
#include "src/config/toml_depth.h"

namespace quarnrtd::toml_decode {

// ------------------------------------------------------------ file text

// A short description of an OS error for the open and read messages.
std::string os_error_text(int err);

// Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool is_valid_utf8(std::string_view s);

// The most bytes a configuration file may hold. A real file holds a few
// KB (some tens for thousands of interfaces); the bound keeps what a
// mistaken path can make the start-up read, and quote, small.
inline constexpr std::size_t MAX_CONFIG_FILE_BYTES = 1024 * 1024;

// Why a configuration file gave no text.
struct FileFailure {
  enum class Kind {
    // Nothing by that name (a symbolic link to nothing is something).
    Absent,
    // There, but it cannot be read: stat, open or a read failed, or it is
    // no regular file (a directory, a FIFO, a device).
    Unreadable,
    // Read, but refused: larger than MAX_CONFIG_FILE_BYTES, or not UTF-8.
    Refused,
  };
  Kind kind;
  // The short description: "entity not found", "permission denied", "not a
  // regular file (a directory)", ...
  std::string reason;
  // "couldn't open <path>: <reason>" (the path could not be opened) or
  // "couldn't read <path>: <reason>" (every other failure).
  std::string message;
};

// Reads the file at `path` into `text`: a symbolic link is followed, and
// what it leads to must be a regular file of at most `max_bytes`. The type
// is checked before the file is opened (opening a device can have effects
// of its own) and again on the open descriptor, opened without blocking, in
// case the path changed in between; at most `max_bytes` + 1 bytes are read.
// Nothing on success; else the failure, with `text` left empty.
std::optional<FileFailure> read_config_file(std::string_view path, std::string& text,
                                            std::size_t max_bytes = MAX_CONFIG_FILE_BYTES);

// ------------------------------------------------------------ excerpts

// The most bytes of the file's text a decode failure quotes.
inline constexpr std::size_t MAX_EXCERPT_BYTES = 512;

// What a decode failure shows of the text it failed on, in quoted form: the
// whole text when it holds at most `max_bytes`; otherwise the line the
// failure text names (its trailing " at line L column C"), or the text's
// start when it names none, cut to at most `max_bytes` around the column.
// "..." stands outside the quotes wherever the text goes on.
std::string failure_excerpt(std::string_view text, std::string_view failure,
                            std::size_t max_bytes = MAX_EXCERPT_BYTES);

// ------------------------------------------------------------ failure texts

// " at line L column C", or nothing for a node without a source position.
std::string position(const toml::source_region& src);
// " for key `a.b`" (when the path is not empty) and the node's position.
std::string where(std::string_view path, const toml::node& n);
std::string child_path(std::string_view parent, std::string_view key);
// What was found, in the words of the failure texts; a string longer than
// MAX_QUOTED_VALUE_BYTES is quoted up to there, followed by "...".
inline constexpr std::size_t MAX_QUOTED_VALUE_BYTES = 128;
std::string unexpected(const toml::node& n);

base::Error invalid_type(const toml::node& n, std::string_view expected, std::string_view path);
// "invalid value: <what was found>, expected <expected>" and where.
base::Error invalid_value(const toml::node& n, std::string_view expected, std::string_view path);
base::Error missing_field(std::string_view key, const toml::table& parent, std::string_view parent_path);

// ------------------------------------------------------------ values

base::Result<std::string> decode_string(const toml::node& n, std::string_view path);

template <class U>
constexpr std::string_view uint_name() {
  if constexpr (sizeof(U) == 1) return "u8";
  else if constexpr (sizeof(U) == 2) return "u16";
  else return "u32";
}

template <class U>
base::Result<U> decode_uint(const toml::node& n, std::string_view path) {
  if (!n.is_integer()) return invalid_type(n, uint_name<U>(), path);
  std::int64_t v = n.as_integer()->get();
  if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<U>::max()) {
    return invalid_value(n, uint_name<U>(), path);
  }
  return static_cast<U>(v);
}

// Refuses the address 0.0.0.0 in `text`, the string at `n`, where an
// address must name a router or a neighbour; `expected` says what may
// stand there ("a router id other than 0.0.0.0"). A text that is no
// address at all passes: the loader's own address parsing reports it.
base::Status refuse_unspecified_addr(const toml::node& n, std::string_view text, std::string_view expected,
                                     std::string_view path);

// An optional key: its node, or null. The node counts as read by the
// decoding under way (`parse_and_decode`).
const toml::node* lookup(const toml::table& t, std::string_view key);

// A required key: its node, or the missing-field failure.
base::Result<const toml::node*> required(const toml::table& t, std::string_view key, std::string_view path);

base::Result<std::string> req_string(const toml::table& t, std::string_view key, std::string_view path);
base::Result<std::optional<std::string>> opt_string(const toml::table& t, std::string_view key,
                                                    std::string_view path);

template <class U>
base::Result<U> req_uint(const toml::table& t, std::string_view key, std::string_view path) {
  QTRY_ASSIGN(const toml::node* n, required(t, key, path));
  return decode_uint<U>(*n, child_path(path, key));
}

template <class U>
base::Result<std::optional<U>> opt_uint(const toml::table& t, std::string_view key, std::string_view path) {
  const toml::node* n = lookup(t, key);
  if (!n) return std::optional<U>();
  QTRY_ASSIGN(U v, decode_uint<U>(*n, child_path(path, key)));
  return std::optional<U>(v);
}

// ------------------------------------------------------------ records

// A record must be a table (a section, an inline table or dotted keys).
base::Result<const toml::table*> as_record(const toml::node& n, std::string_view type_name, std::string_view path);

// A list of records must be an array (of tables, or an inline array of
// inline tables); a single table is refused. Elements keep file order.
template <class T, class F>
base::Result<std::vector<T>> decode_list(const toml::node& n, std::string_view type_name, std::string_view path,
                                         F decode_elem) {
  if (!n.is_array()) return invalid_type(n, "a sequence", path);
  std::vector<T> out;
  for (const toml::node& e : *n.as_array()) {
    QTRY_ASSIGN(const toml::table* t, as_record(e, type_name, path));
    QTRY_ASSIGN(T v, decode_elem(*t, path));
    out.push_back(std::move(v));
  }
  return out;
}

// ------------------------------------------------------------ whole text

// Records the nodes `lookup` hands out while it lives (one decoding on
// this thread at a time).
class LookupRecord {
 public:
  explicit LookupRecord(std::unordered_set<const toml::node*>& seen);
  ~LookupRecord();
  LookupRecord(const LookupRecord&) = delete;
  LookupRecord& operator=(const LookupRecord&) = delete;

 private:
  std::unordered_set<const toml::node*>* previous_;
};

// The tables and keys of `root`, at any depth, that are not in `seen` (the
// inside of one that is not is not named again), in file order: "table
// `a.b`" or "key `a.c`", then the position.
std::vector<std::string> unknown_keys(const toml::table& root, const std::unordered_set<const toml::node*>& seen);

// Checks the nesting of `toml_str` (`nesting_failure`), parses it and
// decodes its root table with `decode_root` into `out`. Returns the failure
// text (the nesting check's or the TOML reader's description and position,
// or the decoder's text) and leaves `out` untouched on failure. On success
// `unknown` (when given) receives what the decoder never looked up
// (`unknown_keys`).
template <class T>
std::optional<std::string> parse_and_decode(std::string_view toml_str,
                                            const std::function<base::Result<T>(const toml::table&)>& decode_root,
                                            T& out, std::vector<std::string>* unknown = nullptr) {
  // Before the reader: it would run out of stack on a text nested too deep.
  if (auto deep = nesting_failure(toml_str)) return deep;
  try {
    toml::table root = toml::parse(toml_str);
    std::unordered_set<const toml::node*> seen;
    base::Result<T> r = base::Error::other("not decoded");
    {
      LookupRecord record(seen);
      r = decode_root(root);
    }
    if (!r) return r.error().text;
    out = std::move(*r);
    if (unknown != nullptr) *unknown = unknown_keys(root, seen);
    return std::nullopt;
  } catch (const toml::parse_error& e) {
    return fmt::format("{}{}", e.description(), position(e.source()));
  }
}

}  // namespace quarnrtd::toml_decode
