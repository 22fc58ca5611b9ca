#include "src/config/toml_decode.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/src/debug.h"
#include "base/src/fatal.h"
#include "base/src/ip.h"

namespace quarnrtd::toml_decode {

using base::Error;
using base::Result;

std::string os_error_text(int err) {
  switch (err) {
    case ENOENT: return "entity not found";
    case EACCES:
    case EPERM: return "permission denied";
    case EISDIR: return "is a directory";
    default: return std::strerror(err);
  }
}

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
    if (b >= 0xC2 && b <= 0xDF) { n = 2; cp = b & 0x1F; }
    else if ((b & 0xF0) == 0xE0) { n = 3; cp = b & 0x0F; }
    else if (b >= 0xF0 && b <= 0xF4) { n = 4; cp = b & 0x07; }
    else return false;
    if (s.size() - i < n) return false;
    for (std::size_t k = 1; k < n; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    if ((n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000)) return false;
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

std::string read_text_or_fatal(int fd, std::string_view path) {
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      base::fatal(fmt::format("couldn't read {}: {}", path, os_error_text(err)));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!is_valid_utf8(text)) base::fatal(fmt::format("couldn't read {}: stream did not contain valid UTF-8", path));
  return text;
}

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

std::string child_path(std::string_view parent, std::string_view key) {
  if (parent.empty()) return std::string(key);
  return fmt::format("{}.{}", parent, key);
}

std::string unexpected(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::string: return "string " + base::quoted(n.as_string()->get());
    case toml::node_type::integer: return fmt::format("integer `{}`", n.as_integer()->get());
    case toml::node_type::floating_point: {
      // Always shown as a float ("10.0", not "10").
      std::string f = fmt::format("{}", n.as_floating_point()->get());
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

base::Status refuse_unspecified_addr(const toml::node& n, std::string_view text, std::string_view expected,
                                     std::string_view path) {
  const auto addr = base::Ipv4Addr::parse(text);
  if (addr && addr->is_unspecified()) return invalid_value(n, expected, path);
  return {};
}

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

void collect_unknown(const toml::table& t, std::string_view path, const std::unordered_set<const toml::node*>& seen,
                     std::vector<std::pair<toml::source_position, std::string>>& out) {
  for (auto&& [key, node] : t) {
    const std::string p = child_path(path, key.str());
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

const toml::node* lookup(const toml::table& t, std::string_view key) {
  const toml::node* n = t.get(key);
  if (n != nullptr && lookup_seen != nullptr) lookup_seen->insert(n);
  return n;
}

LookupRecord::LookupRecord(std::unordered_set<const toml::node*>& seen) : previous_(lookup_seen) {
  lookup_seen = &seen;
}

LookupRecord::~LookupRecord() { lookup_seen = previous_; }

std::vector<std::string> unknown_keys(const toml::table& root, const std::unordered_set<const toml::node*>& seen) {
  std::vector<std::pair<toml::source_position, std::string>> found;
  collect_unknown(root, "", seen, found);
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

Result<std::optional<std::string>> opt_string(const toml::table& t, std::string_view key, std::string_view path) {
  const toml::node* n = lookup(t, key);
  if (!n) return std::optional<std::string>();
  QTRY_ASSIGN(std::string s, decode_string(*n, child_path(path, key)));
  return std::optional<std::string>(std::move(s));
}

Result<const toml::table*> as_record(const toml::node& n, std::string_view type_name, std::string_view path) {
  if (!n.is_table()) return invalid_type(n, fmt::format("struct {}", type_name), path);
  return n.as_table();
}

}  // namespace quarnrtd::toml_decode
