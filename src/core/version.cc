/*
 * Turns text into a Version and back. Parsing trims white space, cuts the build part off at the
 * first '+', then the pre-release at the first '-' of what is left, and reads three numbers from
 * the rest. A failure at any step gives nullopt, never a partly filled Version. Printing joins the
 * parts in the same order.
 */
#include "src/core/version.h"

#include <fmt/format.h>

#include "base/src/debug.h"

namespace quarnrtd {

namespace {

// Empty text does not count as digits, so parse_num refuses the missing number in "1..2".
bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// A numeric component: digits, no leading zero, fits 64 bits.
std::optional<std::uint64_t> parse_num(std::string_view s) {
  if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    std::uint64_t d = std::uint64_t(c - '0');
    // Tested before multiplying, since unsigned arithmetic would wrap silently: after
    // 1844674407370955161 a digit 5 still fits, a 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Dot-separated identifiers of [0-9A-Za-z-]; numeric ones in pre-release
// position must not have leading zeros.
std::optional<std::vector<VersionIdent>> parse_idents(std::string_view s, bool pre) {
  std::vector<VersionIdent> out;
  std::size_t start = 0;
  while (true) {
    auto dot = s.find('.', start);
    auto part = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // A doubled dot, a trailing dot or nothing at all after the '+' or '-' ends up here.
    if (part.empty()) return std::nullopt;
    for (char c : part) {
      bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!ok) return std::nullopt;
    }
    // A numeric identifier with a leading zero is text in build metadata
    // and an error in a pre-release.
    std::optional<std::uint64_t> n = is_digits(part) ? parse_num(part) : std::nullopt;
    // Digits too large for 64 bits also leave n empty: an error in a pre-release, kept as text in
    // build metadata.
    if (is_digits(part) && !n && pre) return std::nullopt;
    VersionIdent& id = out.emplace_back();
    if (n) id.v.emplace<std::uint64_t>(*n);
    else id.v.emplace<std::string>(part);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

}  // namespace

std::optional<Version> Version::parse(std::string_view text) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && ws(text.front())) text.remove_prefix(1);
  while (!text.empty() && ws(text.back())) text.remove_suffix(1);

  Version v;
  // The build part goes first because it may hold dashes itself: "1.0.0+a-b" has no pre-release.
  auto plus = text.find('+');
  std::string_view core_pre = text.substr(0, plus);
  if (plus != std::string_view::npos) {
    auto b = parse_idents(text.substr(plus + 1), false);
    if (!b) return std::nullopt;
    v.build = std::move(*b);
  }
  auto dash = core_pre.find('-');
  std::string_view core = core_pre.substr(0, dash);
  if (dash != std::string_view::npos) {
    auto p = parse_idents(core_pre.substr(dash + 1), true);
    if (!p) return std::nullopt;
    v.pre = std::move(*p);
  }
  std::uint64_t* fields[3] = {&v.major, &v.minor, &v.patch};
  std::size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    auto dot = core.find('.', start);
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    auto n = parse_num(core.substr(start, i < 2 ? dot - start : std::string_view::npos));
    if (!n) return std::nullopt;
    *fields[i] = *n;
    start = dot + 1;
  }
  return v;
}

namespace {
// Parsed numbers print digit for digit, as text with a leading zero was never stored as a number.
void append_idents(std::string& out, const std::vector<VersionIdent>& ids) {
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) out.push_back('.');
    if (auto* n = std::get_if<std::uint64_t>(&ids[i].v)) out.append(std::to_string(*n));
    else out.append(std::get<std::string>(ids[i].v));
  }
}
}  // namespace

std::string Version::to_string() const {
  std::string out = fmt::format("{}.{}.{}", major, minor, patch);
  if (!pre.empty()) {
    out.push_back('-');
    append_idents(out, pre);
  }
  if (!build.empty()) {
    out.push_back('+');
    append_idents(out, build);
  }
  return out;
}

void VersionIdent::debug_fmt(std::string& out) const {
  if (auto* n = std::get_if<std::uint64_t>(&v)) base::DebugTuple(out, "Numeric").field(*n).finish();
  else base::DebugTuple(out, "AlphaNumeric").field(std::get<std::string>(v)).finish();
}

void Version::debug_fmt(std::string& out) const {
  // Written by hand so empty lists still show as [].
  base::DebugStruct(out, "Version")
      .field("major", major)
      .field("minor", minor)
      .field("patch", patch)
      .field("pre", pre)
      .field("build", build)
      .finish();
}

}  // namespace quarnrtd
