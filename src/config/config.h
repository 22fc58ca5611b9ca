// The OSPF configuration: the file "/etc/quarnrtd/ospfv2.toml", read once at
// start-up.
//
// Two layers. `config::primitive` mirrors the file exactly (texts stay
// texts, absent keys stay empty, no defaults); decoding it checks only TOML
// kinds, integer ranges, required keys, list-versus-table shapes and the
// values no router can run with (router id 0.0.0.0, a dead interval not
// above the hello interval), each failure naming its key, line and column,
// and a file that cannot be decoded (nested too deep included) ends the
// process with status 255 after two error records, the second quoting a
// bounded excerpt of the text. Only a regular file of at most 1 MiB is read
// (src/config/toml_decode.h); any other, or one that cannot be read, ends
// the process with status 101. `config::Config` is the runtime model built
// from it: texts parsed, defaults filled in, values checked, the router
// class derived; any problem there ends the process with status 101 and
// its message.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/ip.h"
#include "packet/src/ospf.h"
#include "src/rib/route_origin.h"

namespace quarnrtd::config {

// The fixed path of the OSPF configuration file.
inline constexpr std::string_view OSPF_CONFIG_PATH = "/etc/quarnrtd/ospfv2.toml";

namespace primitive {

// One redistribution setting as written in the file.
struct OspfRedist {
  std::string origin;
  std::uint32_t metric = 0;
  std::uint8_t metric_type = 0;

  void debug_fmt(std::string& out) const;
  bool operator==(const OspfRedist&) const = default;
};

struct OspfSummary {
  std::string range;
  std::uint32_t metric = 0;

  void debug_fmt(std::string& out) const;
  bool operator==(const OspfSummary&) const = default;
};

struct OspfIntf {
  std::string name;
  std::optional<std::uint16_t> cost;
  std::optional<std::uint8_t> priority;
  std::optional<std::uint16_t> hello_interval;
  std::optional<std::uint32_t> dead_interval;

  void debug_fmt(std::string& out) const;
  bool operator==(const OspfIntf&) const = default;
};

struct OspfArea {
  std::string area_id;
  std::optional<OspfSummary> summary;
  std::vector<OspfIntf> intf;

  void debug_fmt(std::string& out) const;
  bool operator==(const OspfArea&) const = default;
};

struct OspfV2 {
  std::optional<std::string> router_id;
  std::optional<std::vector<OspfRedist>> redistribute;
  std::vector<OspfArea> area;

  void debug_fmt(std::string& out) const;
  bool operator==(const OspfV2&) const = default;
};

// The whole file.
struct Config {
  std::optional<OspfV2> ospf_v2;

  // Reads the file at `path_name` and decodes it. A file that is absent,
  // cannot be read, is not a regular file, is larger than 1 MiB or is not
  // UTF-8 text is fatal (101): "couldn't open <path>: <reason>" or
  // "couldn't read <path>: <reason>"; one that cannot be decoded ends the
  // process with 255.
  static Config make(std::string_view path_name);

  void debug_fmt(std::string& out) const;
  bool operator==(const Config&) const = default;
};

// Decodes a TOML text into the file model. Never returns on failure: logs
// "TOML error parsing config source ..." and "Failed to parse this TOML
// string ..." (with `toml_decode::failure_excerpt` of the text) and ends
// the process with status 255. `log_path_name` is used only in the first
// record.
Config config_toml_to_config(std::string_view toml_str, std::string_view log_path_name);

}  // namespace primitive

// One redistribution setting: which kernel routes go into OSPF as external
// routes, of which type and with which metric.
struct OspfRedist {
  rib::RouteOrigin origin = rib::RouteOrigin::kernel_static();
  bool path_type_e1 = false;  // true: external type 1, false: type 2
  packet::ospf::Metric metric;

  static OspfRedist make(const primitive::OspfRedist& p);
  void debug_fmt(std::string& out) const;
  bool operator==(const OspfRedist&) const = default;
};

// The JSON form shows only the origin's variant: {"origin": "Kernel"}.
template <class J>
void to_json(J& j, const OspfRedist& r) {
  j = J::object();
  j["origin"] = std::string(r.origin.variant_name());
}

struct OspfSummary {
  base::Ipv4Net range;
  packet::ospf::Metric metric;

  void debug_fmt(std::string& out) const;
  bool operator==(const OspfSummary&) const = default;
};

// A configured OSPF interface: an OS interface name, or "^prefix" for every
// OS interface whose name begins with prefix.
struct OspfIntf {
  std::string name;
  packet::ospf::Cost cost{10};
  std::uint8_t priority = 1;
  std::chrono::seconds hello_interval{10};
  std::chrono::seconds dead_interval{40};

  static OspfIntf make(const primitive::OspfIntf& p);
  void debug_fmt(std::string& out) const;
  bool operator==(const OspfIntf&) const = default;
};

struct OspfArea {
  packet::ospf::AreaId area_id;
  std::optional<OspfSummary> summary;
  std::vector<OspfIntf> intfs;

  static OspfArea make(const primitive::OspfArea& p);
  void debug_fmt(std::string& out) const;
  bool operator==(const OspfArea&) const = default;
};

struct OspfV2 {
  std::optional<packet::ospf::RouterId> router_id;
  packet::ospf::RouterClass router_class;
  std::vector<OspfRedist> redistribute;
  std::vector<OspfArea> areas;

  // Nothing without an OSPF section; otherwise the converted section, or the
  // process ends (101) on the first problem met.
  static std::optional<OspfV2> make(const std::optional<primitive::OspfV2>& p);
  // False (after one warning) for an empty area list, a repeated area id or
  // an interface name given twice anywhere in the file.
  bool sanity_check() const;
  void debug_fmt(std::string& out) const;
  bool operator==(const OspfV2&) const = default;
};

// The winner of interface-name matching: its area and configured interface
// (never null; it points into the Config that answered).
struct OspfIntfMatch {
  packet::ospf::AreaId area_id;
  const OspfIntf* intf = nullptr;
};

struct Config {
  std::optional<OspfV2> ospf_v2;

  // The loader: reads, decodes, converts and checks `conf_file`. Returns
  // only on success; every failure ends the process.
  static Config make(std::string_view conf_file);
  static Config new_from_primitive(const primitive::Config& p);
  // IR when every area id equals the first (also for no area); ABR when the
  // backbone and some other area are both present.
  static packet::ospf::RouterClass get_router_class(const std::vector<OspfArea>& areas);

  // The configured interface whose name best matches `os_intf_name`
  // (longest match; on a tie the first in configuration order), with its
  // area id; nothing when OSPF is not configured or nothing matches.
  std::optional<OspfIntfMatch> ospf_intf_conf_match(std::string_view os_intf_name) const;
  // The area of that match alone: what the OS interface table needs to
  // open an interface's OSPF socket.
  std::optional<packet::ospf::AreaId> ospf_intf_area(std::string_view os_intf_name) const;
  // The configured interfaces (exact names and "^" prefixes, in file
  // order, with their area) that none of `os_intf_names` matches.
  std::vector<std::pair<std::string, packet::ospf::AreaId>> ospf_intfs_unmatched(
      const std::vector<std::string>& os_intf_names) const;

  void debug_fmt(std::string& out) const;
  // The diagnostic form, one field or element per line, indented by four
  // blanks per level.
  std::string to_pretty() const;
  bool operator==(const Config&) const = default;
};

// The match length of one configured name against an OS interface name:
// the whole name for an exact match, the text after the caret for "^prefix",
// nothing otherwise (also for a name with two or more carets).
std::optional<std::size_t> intf_name_match(std::string_view os_intf_name, std::string_view config_intf_name);

// Reformats a compact diagnostic form ("A { b: [1, 2] }") into the pretty
// multi-line one: every opening brace, bracket or parenthesis ends its line,
// each field or element stands on its own line, four blanks deeper, with a
// trailing comma; texts in quotes are left as they are.
std::string pretty_debug(std::string_view compact);

}  // namespace quarnrtd::config
