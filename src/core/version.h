// Semantic versions (MAJOR.MINOR.PATCH[-pre][+build]), parsed strictly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quarnrtd {

// A pre-release or build identifier: a number or alphanumeric text.
struct VersionIdent {
  std::variant<std::uint64_t, std::string> v;
  bool operator==(const VersionIdent&) const = default;
  void debug_fmt(std::string& out) const;
};

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<VersionIdent> pre;
  std::vector<VersionIdent> build;

  // White space around the text is ignored; numeric identifiers have no
  // leading zeros. nullopt when the text is not a semantic version.
  static std::optional<Version> parse(std::string_view text);
  // "20.0.5", "1.0.0-alpha.1+b7"
  std::string to_string() const;
  // Version { major: 20, minor: 0, patch: 5, pre: [], build: [] }
  void debug_fmt(std::string& out) const;
  bool operator==(const Version&) const = default;
};

// The package version compiled into the daemon.
inline constexpr std::string_view PACKAGE_VERSION = "20.0.5";

}  // namespace quarnrtd
