/*
 * Reads a configuration file within a size limit, words the errors for it and gives typed access
 * to the parsed TOML. The reader hands out text only once its type, size and encoding are checked.
 * The field helpers fetch nodes through one lookup function, which can note each node it finds in
 * a set held per thread. Comparing that set with the document afterwards shows which keys nobody
 * asked for. Failure texts end with a line and column, and the excerpt function parses that ending
 * again to choose what to quote, so the two wordings must change together.
 */
#include "src/config/toml_decode.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "base/src/debug.h"
#include "base/src/ip.h"

namespace quarnrtd::toml_decode {

using base::Error;
using base::Result;

// Common errors get fixed wording; the rest use the system's own text.
std::string os_error_text(int err) {
  switch (err) {
    case ENOENT: return "entity not found";
    case EACCES:
    case EPERM: return "permission denied";
    case EISDIR: return "is a directory";
    default: return std::strerror(err);
  }
}

// Decodes each sequence to its code point and checks the range, as the bit patterns alone would
// admit invalid forms. For C3 A9 the lead byte gives 3, and (3 << 6) | 0x29 gives 0xE9, which is
// accepted.
bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t n;
    char32_t cp;
    // Starting at C2 rules out C0 and C1, which could only encode ASCII characters in two bytes.
    if (b >= 0xC2 && b <= 0xDF) { n = 2; cp = b & 0x1F; }
    else if ((b & 0xF0) == 0xE0) { n = 3; cp = b & 0x0F; }
    else if (b >= 0xF0 && b <= 0xF4) { n = 4; cp = b & 0x07; }
    else return false;
    // Catches a sequence cut off by the end of the text before the loop below reads past it.
    if (s.size() - i < n) return false;
    for (std::size_t k = 1; k < n; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    // Refuses characters encoded in more bytes than they need. E0 80 80, for example, decodes to
    // 0, which is below 0x800.
    if ((n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000)) return false;
    // F4 is a valid lead byte, but F4 90 80 80 gives 0x110000, past the last code point.
    // Surrogates are refused as well.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

namespace {

// What a file that is not a regular one is, for the failure text.
std::string_view file_type_name(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "of another type";
}

// The message is built before the reason is moved into the result; the other way round it would be
// formatted from an emptied string.
FileFailure file_failure(FileFailure::Kind kind, std::string_view verb, std::string_view path, std::string reason) {
  std::string message = fmt::format("couldn't {} {}: {}", verb, path, reason);
  return FileFailure{kind, std::move(reason), std::move(message)};
}

std::optional<FileFailure> not_regular(std::string_view path, const struct stat& st) {
  if (S_ISREG(st.st_mode)) return std::nullopt;
  return file_failure(FileFailure::Kind::Unreadable, "read", path,
                      fmt::format("not a regular file ({})", file_type_name(st.st_mode)));
}

std::optional<FileFailure> too_large(std::string_view path, std::size_t max_bytes) {
  return file_failure(FileFailure::Kind::Refused, "read", path,
                      fmt::format("larger than {} bytes, the most a configuration file may hold", max_bytes));
}

// Closes the descriptor on every way out of the reader.
struct FdCloser {
  int fd;
  // Each descriptor needs exactly one closer, since a copy would close the same number a second
  // time.
  ~FdCloser() { ::close(fd); }
};

}  // namespace

// Returns nothing on success. The output is cleared first and filled only at the very end, so
// after a failure it is empty and holds no partial content.
std::optional<FileFailure> read_config_file(std::string_view path_name, std::string& text, std::size_t max_bytes) {
  text.clear();
  const std::string path(path_name);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Saved at once, because the lstat below may overwrite errno.
    const int err = errno;
    struct stat lst {};
    // Unlike stat, lstat does not follow a final symbolic link. If it fails too, the name itself
    // is missing and the kind is Absent; if it succeeds, a link exists whose target cannot be
    // reached, which is Unreadable.
    if ((err == ENOENT || err == ENOTDIR) && ::lstat(path.c_str(), &lst) != 0) {
      return file_failure(FileFailure::Kind::Absent, "open", path, os_error_text(err));
    }
    // The name is there: a symbolic link to nothing, or a path that
    // cannot be followed.
    return file_failure(FileFailure::Kind::Unreadable, "open", path,
                        err == ENOENT ? std::string("a symbolic link to nothing") : os_error_text(err));
  }
  if (auto f = not_regular(path, st)) return f;
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return too_large(path, max_bytes);

  // Without blocking: should the path have become a FIFO since the stat,
  // the open must not wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return file_failure(FileFailure::Kind::Unreadable, "open", path, os_error_text(errno));
  FdCloser closer{fd};
  // Repeats the type check on the opened file, because the path may have come to name something
  // else since the first stat.
  if (::fstat(fd, &st) != 0) return file_failure(FileFailure::Kind::Unreadable, "read", path, os_error_text(errno));
  if (auto f = not_regular(path, st)) return f;

  // The size read at the stat is only a hint: the file may grow or shrink
  // while it is read, so the bound holds on what the reads return.
  std::string out;
  out.reserve(std::min<std::size_t>(static_cast<std::size_t>(st.st_size), max_bytes) + 1);
  char buf[8192];
  while (out.size() <= max_bytes) {
    // Asks for at most one byte beyond the limit, which is enough to tell a file of exactly
    // max_bytes from a larger one. The loop condition keeps this at 1 or more, so a read of 0 can
    // only mean the end of the file.
    const std::size_t want = std::min(sizeof buf, max_bytes + 1 - out.size());
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return file_failure(FileFailure::Kind::Unreadable, "read", path, os_error_text(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  if (out.size() > max_bytes) return too_large(path, max_bytes);
  if (!is_valid_utf8(out)) {
    return file_failure(FileFailure::Kind::Refused, "read", path, "stream did not contain valid UTF-8");
  }
  text = std::move(out);
  return std::nullopt;
}

// ------------------------------------------------------------ excerpts

namespace {

// The line and column of a failure text's trailing " at line L column C".
std::optional<std::pair<std::size_t, std::size_t>> failure_position(std::string_view failure) {
  constexpr std::string_view AT_LINE = " at line ";
  constexpr std::string_view COLUMN = " column ";
  // Searches from the end, so a quoted value that happens to contain the same words earlier in the
  // message is not taken for the position.
  const std::size_t at = failure.rfind(AT_LINE);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = failure.substr(at + AT_LINE.size());
  std::size_t line = 0;
  std::size_t column = 0;
  auto r = std::from_chars(rest.data(), rest.data() + rest.size(), line);
  // Lines count from 1, so 0 cannot name one.
  if (r.ec != std::errc() || line == 0) return std::nullopt;
  rest = rest.substr(static_cast<std::size_t>(r.ptr - rest.data()));
  if (!rest.starts_with(COLUMN)) return std::nullopt;
  rest.remove_prefix(COLUMN.size());
  r = std::from_chars(rest.data(), rest.data() + rest.size(), column);
  if (r.ec != std::errc() || r.ptr != rest.data() + rest.size()) return std::nullopt;
  return std::pair(line, column);
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

// Text that fits the limit is quoted whole. Otherwise the excerpt is a window into the line the
// failure names. The limit applies to the raw bytes, before quoting and the added dots.
std::string failure_excerpt(std::string_view text, std::string_view failure, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return base::quoted(text);
  // The line named, without its line end; the text's start when none is.
  std::size_t line_begin = 0;
  std::size_t line_end = text.size();
  std::size_t focus = 0;
  if (auto pos = failure_position(failure)) {
    std::size_t line = 1;
    // Walks line by line to the named one and stops early if the text has fewer lines.
    while (line < pos->first && line_begin < text.size()) {
      const std::size_t nl = text.find('\n', line_begin);
      if (nl == std::string_view::npos) break;
      line_begin = nl + 1;
      ++line;
    }
    if (line == pos->first) {
      // On the last line find returns npos, the largest value, so min falls back to the end of the
      // text.
      line_end = std::min(text.find('\n', line_begin), text.size());
      // Columns count characters, as the TOML reader counts them.
      focus = line_begin;
      for (std::size_t c = 1; c < pos->second && focus < line_end; ++c) {
        ++focus;
        while (focus < line_end && is_continuation(text[focus])) ++focus;
      }
    } else {
      // The named line does not exist, so the excerpt falls back to the start of the text.
      line_begin = 0;
    }
  }
  // A window of at most `max_bytes` around the focus, within the line, on
  // character boundaries.
  std::size_t begin = line_begin;
  // Centres the window on the focus. With a limit of 100 and a focus 500 bytes into a long line,
  // it covers bytes 450 to 550 of that line.
  if (focus > begin + max_bytes / 2) begin = focus - max_bytes / 2;
  std::size_t end = std::min(line_end, begin + max_bytes);
  // When the line ends before the window is full, the start moves back to use the remaining room,
  // but not beyond the start of the line. The comparison with max_bytes keeps the unsigned
  // subtraction from wrapping.
  if (end - begin < max_bytes) begin = std::max(line_begin, end > max_bytes ? end - max_bytes : 0);
  while (begin < end && is_continuation(text[begin])) ++begin;
  while (end > begin && end < text.size() && is_continuation(text[end])) --end;
  std::string out;
  if (begin > 0) out += "...";
  base::quoted_fmt(out, text.substr(begin, end - begin));
  if (end < text.size()) out += "...";
  return out;
}

// A begin line of 0 means the node has no known position, and nothing is added to the message.
std::string position(const toml::source_region& src) {
  if (src.begin.line == 0) return {};
  return fmt::format(" at line {} column {}", src.begin.line, src.begin.column);
}

std::string where(std::string_view path, const toml::node& n) {
  std::string s;
  if (!path.empty()) s = fmt::format(" for key `{}`", path);
  s += position(n.source());
  return s;
}

// At the root the parent path is empty and the key stands alone, so no path begins with a dot.
std::string child_path(std::string_view parent, std::string_view key) {
  if (parent.empty()) return std::string(key);
  return fmt::format("{}.{}", parent, key);
}

std::string unexpected(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::string: {
      // A value may be as long as the file: only its start is quoted.
      std::string_view v = n.as_string()->get();
      if (v.size() <= MAX_QUOTED_VALUE_BYTES) return "string " + base::quoted(v);
      // The byte at the cut is the first one left out. While it is a continuation byte the cut
      // moves back, so no character is split.
      std::size_t cut = MAX_QUOTED_VALUE_BYTES;
      while (cut > 0 && (static_cast<unsigned char>(v[cut]) & 0xC0) == 0x80) --cut;
      return "string " + base::quoted(v.substr(0, cut)) + "...";
    }
    case toml::node_type::integer: return fmt::format("integer `{}`", n.as_integer()->get());
    case toml::node_type::floating_point: {
      // Always shown as a float ("10.0", not "10").
      std::string f = fmt::format("{}", n.as_floating_point()->get());
      // The letters in the set cover exponents as well as inf and nan, which must not get ".0"
      // appended.
      if (f.find_first_of(".eEna") == std::string::npos) f += ".0";
      return fmt::format("floating point `{}`", f);
    }
    case toml::node_type::boolean: return fmt::format("boolean `{}`", n.as_boolean()->get());
    case toml::node_type::table: return "map";
    case toml::node_type::array: return "sequence";
    case toml::node_type::date: return "date";
    case toml::node_type::time: return "time";
    case toml::node_type::date_time: return "datetime";
    default: return "unknown value";
  }
}

Error invalid_type(const toml::node& n, std::string_view expected, std::string_view path) {
  return Error::invalid_data(fmt::format("invalid type: {}, expected {}{}", unexpected(n), expected, where(path, n)));
}

Error invalid_value(const toml::node& n, std::string_view expected, std::string_view path) {
  return Error::invalid_data(fmt::format("invalid value: {}, expected {}{}", unexpected(n), expected, where(path, n)));
}

// Refuses only text that parses as the unspecified address. Text that does not parse passes, so
// the caller must still check the syntax itself.
base::Status refuse_unspecified_addr(const toml::node& n, std::string_view text, std::string_view expected,
                                     std::string_view path) {
  const auto addr = base::Ipv4Addr::parse(text);
  if (addr && addr->is_unspecified()) return invalid_value(n, expected, path);
  return {};
}

// An absent key has no node of its own, so the message gives the path and position of the table
// that should hold it.
Error missing_field(std::string_view key, const toml::table& parent, std::string_view parent_path) {
  return Error::invalid_data(fmt::format("missing field `{}`{}", key, where(parent_path, parent)));
}

Result<std::string> decode_string(const toml::node& n, std::string_view path) {
  if (!n.is_string()) return invalid_type(n, "a string", path);
  return std::string(n.as_string()->get());
}

namespace {
// The nodes handed out by `lookup` during the decoding under way.
thread_local std::unordered_set<const toml::node*>* lookup_seen = nullptr;

// Visits the document recursively, entering only nodes that were looked up. Tables inside a list
// share the path of the list without an index, and the position in the text tells them apart.
void collect_unknown(const toml::table& t, std::string_view path, const std::unordered_set<const toml::node*>& seen,
                     std::vector<std::pair<toml::source_position, std::string>>& out) {
  for (auto&& [key, node] : t) {
    const std::string p = child_path(path, key.str());
    // An unknown table is reported once as a whole. Its keys are not listed, as nothing below it
    // was looked up either.
    if (seen.count(&node) == 0) {
      out.emplace_back(node.source().begin,
                       fmt::format("{} `{}`{}", node.is_table() ? "table" : "key", p, position(node.source())));
      continue;
    }
    if (const toml::table* sub = node.as_table()) {
      collect_unknown(*sub, p, seen, out);
    } else if (const toml::array* list = node.as_array()) {
      for (const toml::node& e : *list) {
        if (const toml::table* sub = e.as_table()) collect_unknown(*sub, p, seen, out);
      }
    }
  }
}
}  // namespace

// Decoders should fetch keys through this function, because a key read directly from the table is
// not recorded and would be reported as unknown. Without an active record it is a plain lookup.
const toml::node* lookup(const toml::table& t, std::string_view key) {
  const toml::node* n = t.get(key);
  if (n != nullptr && lookup_seen != nullptr) lookup_seen->insert(n);
  return n;
}

// Directs lookups on this thread into the given set, which must outlive this object. The earlier
// target is kept so that records can nest.
LookupRecord::LookupRecord(std::unordered_set<const toml::node*>& seen) : previous_(lookup_seen) {
  lookup_seen = &seen;
}

// Restores the earlier target, so nested records must end in the reverse order of their creation.
LookupRecord::~LookupRecord() { lookup_seen = previous_; }

// The set must come from decoding this same document while it is still alive, because nodes are
// compared by address.
std::vector<std::string> unknown_keys(const toml::table& root, const std::unordered_set<const toml::node*>& seen) {
  std::vector<std::pair<toml::source_position, std::string>> found;
  collect_unknown(root, "", seen, found);
  // Tables are walked in key order, so sorting by position brings the reports into the order of
  // the file.
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    return std::pair(a.first.line, a.first.column) < std::pair(b.first.line, b.first.column);
  });
  std::vector<std::string> out;
  out.reserve(found.size());
  for (auto& [pos, text] : found) out.push_back(std::move(text));
  return out;
}

Result<const toml::node*> required(const toml::table& t, std::string_view key, std::string_view path) {
  const toml::node* n = lookup(t, key);
  if (!n) return missing_field(key, t, path);
  return n;
}

Result<std::string> req_string(const toml::table& t, std::string_view key, std::string_view path) {
  QTRY_ASSIGN(const toml::node* n, required(t, key, path));
  return decode_string(*n, child_path(path, key));
}

// An absent key is a success with an empty value, but a key of the wrong type is still a failure
// and is not treated as absent.
Result<std::optional<std::string>> opt_string(const toml::table& t, std::string_view key, std::string_view path) {
  const toml::node* n = lookup(t, key);
  if (!n) return std::optional<std::string>();
  QTRY_ASSIGN(std::string s, decode_string(*n, child_path(path, key)));
  return std::optional<std::string>(std::move(s));
}

// The returned pointer refers to the node passed in and is valid only as long as the document. The
// type name serves only the error text.
Result<const toml::table*> as_record(const toml::node& n, std::string_view type_name, std::string_view path) {
  if (!n.is_table()) return invalid_type(n, fmt::format("struct {}", type_name), path);
  return n.as_table();
}

}  // namespace quarnrtd::toml_decode
