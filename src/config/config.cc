/*
 * Turns a TOML file into checked OSPF settings in two passes, then answers questions about
 * interface names from the result. The decode functions call each other from root to section to
 * area to interface and hand back a result that carries the first failure. The make functions take
 * the decoded structs, parse texts, fill in defaults and end the process on a bad value. Each pass
 * relies on the one before it: the comparison of dead and hello intervals happens only while
 * decoding, and the uniqueness checks run only once all areas are converted. The matching
 * functions at the end read the finished model and change nothing.
 */
#include "src/config/config.h"

#include <algorithm>
#include <set>
#include <tuple>
#include <utility>

#include "base/src/debug.h"
#include "base/src/fatal.h"
#include "base/src/log.h"
#include "base/src/result.h"
#include "src/config/toml_decode.h"

namespace quarnrtd::config {

static constexpr std::string_view LOG_TARGET = "quarnrtd::config";

using packet::ospf::AreaId;
using packet::ospf::Cost;
using packet::ospf::Metric;
using packet::ospf::RouterClass;
using packet::ospf::RouterId;

namespace {

// The largest metric an external route can carry (24 bits on the wire).
constexpr std::uint32_t MAX_EXTERNAL_METRIC = 0xFF'FFFF;
// Used in two places that must agree when the key is absent: the dead interval check in
// decode_intf and the conversion in OspfIntf::make.
constexpr std::uint16_t DEFAULT_HELLO_INTERVAL = 10;
constexpr std::uint16_t DEFAULT_COST = 10;
constexpr std::uint8_t DEFAULT_PRIORITY = 1;
// Multiplies the hello interval when no dead interval is given, so a hello of 10 gives 40 seconds.
// It has to stay above 1, because a derived dead interval is not compared with the hello interval
// anywhere. The largest product, 4 * 65535 = 262140, fits in 32 bits.
constexpr std::uint32_t DEAD_INTERVAL_FACTOR = 4;

constexpr std::string_view ADDR_PARSE_ERROR = "invalid IP address syntax";
constexpr std::string_view PREFIX_PARSE_ERROR = "invalid IPv4 prefix syntax";

void seconds_fmt(std::string& out, std::chrono::seconds s) { fmt::format_to(std::back_inserter(out), "{}s", s.count()); }

}  // namespace

// ============================================================ file model

namespace primitive {

static constexpr std::string_view LOG_TARGET = "quarnrtd::config::primitive";

void OspfRedist::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "OspfRedist").field("origin", origin).field("metric", metric).field("metric_type", metric_type).finish();
}

void OspfSummary::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "OspfSummary").field("range", range).field("metric", metric).finish();
}

void OspfIntf::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "OspfIntf")
      .field("name", name)
      .field("cost", cost)
      .field("priority", priority)
      .field("hello_interval", hello_interval)
      .field("dead_interval", dead_interval)
      .finish();
}

void OspfArea::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "OspfArea").field("area_id", area_id).field("summary", summary).field("intf", intf).finish();
}

void OspfV2::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "OspfV2")
      .field("router_id", router_id)
      .field("redistribute", redistribute)
      .field("area", area)
      .finish();
}

void Config::debug_fmt(std::string& out) const { base::DebugStruct(out, "Config").field("ospf_v2", ospf_v2).finish(); }

namespace {

using base::Result;

// Decoding walks the parsed document by hand with the shared helpers, so
// every kind, range, required key and list-versus-table rule is checked
// explicitly. Unknown keys are never looked at.
using toml_decode::as_record;
using toml_decode::child_path;
using toml_decode::decode_list;
using toml_decode::opt_string;
using toml_decode::opt_uint;
using toml_decode::req_string;
using toml_decode::req_uint;
using toml_decode::required;

// All three keys are required. Only kinds and integer widths are settled here, so an origin of any
// spelling or a metric type of 7 gets through and is refused later by OspfRedist::make.
Result<OspfRedist> decode_redist(const toml::table& t, std::string_view path) {
  OspfRedist r;
  QTRY_ASSIGN(r.origin, req_string(t, "origin", path));
  QTRY_ASSIGN(r.metric, req_uint<std::uint32_t>(t, "metric", path));
  QTRY_ASSIGN(r.metric_type, req_uint<std::uint8_t>(t, "metric_type", path));
  return r;
}

// The range stays text at this stage; OspfArea::make parses it as a prefix.
Result<OspfSummary> decode_summary(const toml::table& t, std::string_view path) {
  OspfSummary s;
  QTRY_ASSIGN(s.range, req_string(t, "range", path));
  QTRY_ASSIGN(s.metric, req_uint<std::uint32_t>(t, "metric", path));
  return s;
}

// Absent optional keys stay empty rather than taking defaults, so the file model still shows what
// was written. Defaults are applied in OspfIntf::make.
Result<OspfIntf> decode_intf(const toml::table& t, std::string_view path) {
  OspfIntf i;
  QTRY_ASSIGN(i.name, req_string(t, "name", path));
  QTRY_ASSIGN(i.cost, opt_uint<std::uint16_t>(t, "cost", path));
  QTRY_ASSIGN(i.priority, opt_uint<std::uint8_t>(t, "priority", path));
  QTRY_ASSIGN(i.hello_interval, opt_uint<std::uint16_t>(t, "hello_interval", path));
  QTRY_ASSIGN(i.dead_interval, opt_uint<std::uint32_t>(t, "dead_interval", path));
  // A neighbour is dropped after a dead interval without its Hello: one at
  // or below the hello interval drops every adjacency between two Hellos.
  // The default (four hello intervals) is always above.
  if (i.dead_interval) {
    // The default stands in for an absent hello interval, so a lone dead_interval of 10 is refused
    // (10 <= 10) while 11 passes.
    const std::uint16_t hello = i.hello_interval.value_or(DEFAULT_HELLO_INTERVAL);
    if (*i.dead_interval <= hello) {
      // Dereferencing the lookup is fine here, since dead_interval holds a value only if the key
      // exists in this table. The node supplies the value and position for the message.
      return toml_decode::invalid_value(*t.get("dead_interval"),
                                        fmt::format("a dead interval above the hello interval ({})", hello),
                                        child_path(path, "dead_interval"));
    }
  }
  return i;
}

// The summary table may be left out, but the intf key may not. The area id is kept as text and
// parsed in OspfArea::make.
Result<OspfArea> decode_area(const toml::table& t, std::string_view path) {
  OspfArea a;
  QTRY_ASSIGN(a.area_id, req_string(t, "area_id", path));
  if (const toml::node* n = toml_decode::lookup(t, "summary")) {
    std::string p = child_path(path, "summary");
    // The kind is checked before the fields are read, so a summary written as a plain string is
    // reported as a wrong type and not as a missing range.
    QTRY_ASSIGN(const toml::table* st, as_record(*n, "OspfSummary", p));
    QTRY_ASSIGN(a.summary, decode_summary(*st, p));
  }
  QTRY_ASSIGN(const toml::node* in, required(t, "intf", path));
  QTRY_ASSIGN(a.intf, decode_list<OspfIntf>(*in, "OspfIntf", child_path(path, "intf"), decode_intf));
  return a;
}

// Leaving out redistribute keeps the optional empty, while leaving out area is a failure. Paths
// grow from the one passed in, so an error inside an area is reported under a key such as
// ospf_v2.area.
Result<OspfV2> decode_ospf(const toml::table& t, std::string_view path) {
  OspfV2 o;
  QTRY_ASSIGN(o.router_id, opt_string(t, "router_id", path));
  // 0.0.0.0 is the unspecified address: it names no router.
  if (o.router_id) {
    // Text that is no address at all passes this check and is refused by OspfV2::make when it
    // parses the router id.
    QTRY(toml_decode::refuse_unspecified_addr(*t.get("router_id"), *o.router_id, "a router id other than 0.0.0.0",
                                              child_path(path, "router_id")));
  }
  if (const toml::node* n = toml_decode::lookup(t, "redistribute")) {
    QTRY_ASSIGN(o.redistribute,
                decode_list<OspfRedist>(*n, "OspfRedist", child_path(path, "redistribute"), decode_redist));
  }
  QTRY_ASSIGN(const toml::node* an, required(t, "area", path));
  QTRY_ASSIGN(o.area, decode_list<OspfArea>(*an, "OspfArea", child_path(path, "area"), decode_area));
  return o;
}

// A document without the ospf_v2 table decodes successfully to an empty model, which the lookups
// later treat as OSPF not being configured.
Result<Config> decode_config(const toml::table& root) {
  Config c;
  if (const toml::node* n = toml_decode::lookup(root, "ospf_v2")) {
    QTRY_ASSIGN(const toml::table* t, as_record(*n, "OspfV2", "ospf_v2"));
    QTRY_ASSIGN(c.ospf_v2, decode_ospf(*t, "ospf_v2"));
  }
  return c;
}

}  // namespace

// Unknown keys do not fail the decoding. They are collected on the side and reported only after it
// has succeeded, so a failing file yields the two error records without these warnings.
Config config_toml_to_config(std::string_view toml_str, std::string_view log_path_name) {
  Config config;
  std::vector<std::string> unknown;
  std::optional<std::string> failure =
      toml_decode::parse_and_decode<Config>(toml_str, decode_config, config, &unknown);
  if (failure) {
    QERROR("TOML error parsing config source {}: {}", base::q(log_path_name), *failure);
    QERROR("Failed to parse this TOML string\n {}", toml_decode::failure_excerpt(toml_str, *failure));
    base::process_exit(base::EXIT_DECODE);
  }
  for (const std::string& u : unknown) QWARN("Config source {}: unknown {}, ignored", base::q(log_path_name), u);
  return config;
}

// The text is passed on together with the path, so log records about its contents can name the
// file they came from.
Config Config::make(std::string_view path_name) {
  std::string text;
  if (auto failure = toml_decode::read_config_file(path_name, text)) base::fatal(failure->message);
  return config_toml_to_config(text, path_name);
}

}  // namespace primitive

// ============================================================ runtime model

void OspfRedist::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "OspfRedist")
      .field("origin", origin)
      .field("path_type_e1", path_type_e1)
      .field("metric", metric)
      .finish();
}

void OspfSummary::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "OspfSummary").field("range", range).field("metric", metric).finish();
}

void OspfIntf::debug_fmt(std::string& out) const {
  // The intervals are turned into text with their unit first, so that 40 seconds reads as 40s in
  // the output.
  std::string hello, dead;
  seconds_fmt(hello, hello_interval);
  seconds_fmt(dead, dead_interval);
  base::DebugStruct(out, "OspfIntf")
      .field("name", name)
      .field("cost", cost)
      .field("priority", priority)
      .field_raw("hello_interval", hello)
      .field_raw("dead_interval", dead)
      .finish();
}

void OspfArea::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "OspfArea").field("area_id", area_id).field("summary", summary).field("intfs", intfs).finish();
}

void OspfV2::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "OspfV2")
      .field("router_id", router_id)
      .field("router_class", router_class)
      .field("redistribute", redistribute)
      .field("areas", areas)
      .finish();
}

void Config::debug_fmt(std::string& out) const { base::DebugStruct(out, "Config").field("ospf_v2", ospf_v2).finish(); }

// Works on the compact debug text, so a field added to a debug_fmt shows up here without further
// work.
std::string Config::to_pretty() const { return pretty_debug(base::to_debug(*this)); }

// Converts one interface and replaces each absent key by its default. The zero checks belong here
// because the decoder accepts 0 for both the hello interval and the cost.
OspfIntf OspfIntf::make(const primitive::OspfIntf& p) {
  OspfIntf i;
  std::uint16_t hello = p.hello_interval.value_or(DEFAULT_HELLO_INTERVAL);
  // The decoder's comparison does not cover this case: a hello interval of 0 with a dead interval
  // of 1 passes there, since 1 is above 0.
  if (hello == 0) base::fatal(fmt::format("Config: {} OSPF interface hello interval must be > 0", base::q(p.name)));
  // Above the hello interval: a dead interval written in the file is
  // checked when it is decoded.
  std::uint32_t dead = p.dead_interval ? *p.dead_interval : DEAD_INTERVAL_FACTOR * hello;
  // Only a written 0 can trigger the check below, because an absent cost becomes 10.
  std::uint16_t cost = p.cost.value_or(DEFAULT_COST);
  if (cost == 0) base::fatal(fmt::format("Config: {} OSPF interface cost must be > 0", base::q(p.name)));
  i.hello_interval = std::chrono::seconds(hello);
  i.dead_interval = std::chrono::seconds(dead);
  i.cost = Cost(cost);
  i.priority = p.priority.value_or(DEFAULT_PRIORITY);
  i.name = p.name;
  return i;
}

// Converts the area id, the optional summary and then the interfaces in file order. That order is
// kept because it decides ties in ospf_intf_conf_match.
OspfArea OspfArea::make(const primitive::OspfArea& p) {
  OspfArea a;
  auto id = base::Ipv4Addr::parse(p.area_id);
  if (!id) base::fatal(fmt::format("Could not parse area, area id {}, '{}'", p.area_id, ADDR_PARSE_ERROR));
  a.area_id = AreaId(*id);
  if (p.summary) {
    // A range that does not parse ends the process, so the dereference further down is reached
    // only with a valid prefix.
    auto range = base::Ipv4Net::parse(p.summary->range);
    if (!range) {
      base::fatal(fmt::format("Could not parse summary range {}, '{}'", p.summary->range, PREFIX_PARSE_ERROR));
    }
    a.summary = OspfSummary{*range, Metric(p.summary->metric)};
  }
  a.intfs.reserve(p.intf.size());
  for (const auto& pi : p.intf) a.intfs.push_back(OspfIntf::make(pi));
  return a;
}

// Origins are compared as exact, case-sensitive texts, and only the two spellings below are known.
// Any other value ends the process, so the default origin of the struct never stands in for a
// misspelt one.
OspfRedist OspfRedist::make(const primitive::OspfRedist& p) {
  OspfRedist r;
  if (p.origin == "kernel-static") {
    r.origin = rib::RouteOrigin::kernel_static();
  } else if (p.origin == "kernel-connected") {
    r.origin = rib::RouteOrigin::kernel_connected();
  } else {
    base::fatal(fmt::format("Unknown redistribute origin {}", base::q(p.origin)));
  }
  // The decoder lets through any value that fits in 8 bits, so 0 and 3 to 255 have to be caught by
  // the default branch.
  switch (p.metric_type) {
    case 1: r.path_type_e1 = true; break;
    case 2: r.path_type_e1 = false; break;
    default: base::fatal(fmt::format("Unknown External metric type {}", p.metric_type));
  }
  // The limit itself is allowed: 16777215 passes and 16777216 is refused, though both fit the
  // 32-bit field of the file model.
  if (p.metric > MAX_EXTERNAL_METRIC) {
    base::fatal(fmt::format("Metric too large {} > {}", Metric(p.metric), Metric(MAX_EXTERNAL_METRIC)));
  }
  r.metric = Metric(p.metric);
  return r;
}

// Areas are converted first, then the router id, then the redistribution settings. As each problem
// ends the process, a file with several mistakes reports only the first one in this order.
std::optional<OspfV2> OspfV2::make(const std::optional<primitive::OspfV2>& p) {
  if (!p) return std::nullopt;
  OspfV2 o;
  o.areas.reserve(p->area.size());
  for (const auto& pa : p->area) o.areas.push_back(OspfArea::make(pa));
  if (p->router_id) {
    // An absent router id leaves the optional empty, and no value is derived for it here.
    auto rid = base::Ipv4Addr::parse(*p->router_id);
    if (!rid) {
      base::fatal(fmt::format("Could not parse router id, router_id {}, '{}'", *p->router_id, ADDR_PARSE_ERROR));
    }
    o.router_id = RouterId(*rid);
  }
  // Must follow the loop that fills the areas. On an empty list the result would be IR whatever
  // the file says.
  o.router_class = Config::get_router_class(o.areas);
  if (p->redistribute) {
    o.redistribute.reserve(p->redistribute->size());
    for (const auto& pr : *p->redistribute) o.redistribute.push_back(OspfRedist::make(pr));
  }
  // Runs last, so the fatal message can show the file model beside the fully converted one.
  if (!o.sanity_check()) {
    base::fatal(fmt::format("OSPF Sanity check failed {} -> {}", base::dbg(*p), base::dbg(o)));
  }
  return o;
}

// Compares converted area ids rather than their texts. The const reference to the areas also keeps
// the name views gathered below valid for the whole check.
bool OspfV2::sanity_check() const {
  if (areas.empty()) {
    QWARN("Sanity Check: Areas is empty {}", base::dbg(*this));
    return false;
  }
  std::set<AreaId> area_ids;
  // Declared outside the loop over areas, so a name listed in two different areas is a duplicate
  // too. Names are compared as written: "eth0" and "^eth0" do not clash here, even though both
  // match the interface eth0.
  std::set<std::string_view> names;
  for (const auto& a : areas) {
    if (!area_ids.insert(a.area_id).second) {
      QWARN("Sanity Check: Duplicate entry for {} in {}", base::dbg(a.area_id), base::dbg(*this));
      return false;
    }
    for (const auto& i : a.intfs) {
      if (!names.insert(i.name).second) {
        QWARN("Sanity Check: Duplicate entry for {} in {}", base::q(i.name), base::dbg(*this));
        return false;
      }
    }
  }
  return true;
}

// Works from three flags gathered in one pass. Area 0 alone gives IR, areas 0 and 1 give ABR, and
// areas 1 and 2 give neither. An empty list skips the loop, so front() is not called on it and the
// initial all_same yields IR.
RouterClass Config::get_router_class(const std::vector<OspfArea>& areas) {
  RouterClass rc = RouterClass::EMPTY;
  const AreaId backbone = AreaId::from_u32(0);
  bool all_same = true;
  bool has_backbone = false;
  bool has_other = false;
  for (const auto& a : areas) {
    if (a.area_id != areas.front().area_id) all_same = false;
    if (a.area_id == backbone) has_backbone = true;
    else has_other = true;
  }
  if (all_same) rc.insert(RouterClass::IR);
  if (has_backbone && has_other) rc.insert(RouterClass::ABR);
  return rc;
}

Config Config::new_from_primitive(const primitive::Config& p) {
  Config c;
  c.ospf_v2 = OspfV2::make(p.ospf_v2);
  QDEBUG("New {}", base::dbg(c));
  return c;
}

Config Config::make(std::string_view conf_file) {
  // The file model is dropped when this returns; only the runtime model
  // lives on.
  return new_from_primitive(primitive::Config::make(conf_file));
}

// ============================================================ name matching

std::optional<std::size_t> intf_name_match(std::string_view os_intf_name, std::string_view config_intf_name) {
  // The number of carets picks the kind of match: none means the whole name must be equal, one
  // means a prefix, and more match nothing.
  auto carets = std::count(config_intf_name.begin(), config_intf_name.end(), '^');
  if (carets == 0) {
    if (os_intf_name == config_intf_name) return config_intf_name.size();
    return std::nullopt;
  }
  if (carets == 1) {
    // Text before the caret plays no part: only what follows it is a prefix.
    std::string_view prefix = config_intf_name.substr(config_intf_name.find('^') + 1);
    QTRACE("Starts with match {} against {}", base::q(os_intf_name), base::q(prefix));
    // Taking the substring of a shorter OS name just yields the whole name, so no length check is
    // needed. "^eth" against "eth0" returns 3. A lone "^" has an empty prefix and matches every
    // name with length 0, which makes it the weakest candidate.
    if (os_intf_name.substr(0, prefix.size()) == prefix) return prefix.size();
    return std::nullopt;
  }
  // This is logged on each comparison, because such a name is not refused when the configuration
  // is loaded.
  QWARN("{} has multiple '^' chars", base::q(config_intf_name));
  return std::nullopt;
}

namespace {

// The best match so far, as the trace record shows it.
struct BestMatch {
  std::size_t len;
  AreaId area_id;
  // Points into the configuration being searched. It must not be null, since debug_fmt
  // dereferences it.
  const OspfIntf* intf;
  void debug_fmt(std::string& out) const { base::DebugTuple(out, "").field(len).field(area_id).field(*intf).finish(); }
};

}  // namespace

// Scans every configured interface instead of stopping at the first hit, because a longer match
// may come later. The returned pointer refers to an element of this object's area lists, so it is
// valid only while this Config lives and those lists stay unchanged.
std::optional<OspfIntfMatch> Config::ospf_intf_conf_match(std::string_view os_intf_name) const {
  std::optional<BestMatch> best;
  if (!ospf_v2) {
    QDEBUG("Attempt to find OspfIntf {}, but OSPF is not configured", base::q(os_intf_name));
  } else {
    for (const auto& area : ospf_v2->areas) {
      for (const auto& intf : area.intfs) {
        auto len = intf_name_match(os_intf_name, intf.name);
        if (!len) continue;
        // Being strictly longer is required to replace the current best, so the earlier entry wins
        // a tie. For eth0, "^eth" scores 3 and "eth0" scores 4, so the exact name wins in either
        // order. "eth0" and "^eth0" both score 4, which keeps the first and logs the warning.
        if (!best || *len > best->len) {
          best = BestMatch{*len, area.area_id, &intf};
        } else if (*len == best->len) {
          QWARN("{} matches > 1 config interface {}, {}", base::q(os_intf_name), base::dbg(*best->intf),
                base::dbg(intf));
        }
      }
    }
  }
  QTRACE("OspfIntf get using {}, best match is {}", base::q(os_intf_name), base::dbg(best));
  if (!best) return std::nullopt;
  return OspfIntfMatch{best->area_id, best->intf};
}

// Copies the area id out, so the result does not depend on the lifetime of this Config.
std::optional<AreaId> Config::ospf_intf_area(std::string_view os_intf_name) const {
  auto m = ospf_intf_conf_match(os_intf_name);
  if (!m) return std::nullopt;
  return m->area_id;
}

// An entry counts as matched as soon as any OS name fits it, even if the lookup would prefer
// another entry. With "^eth" and "eth0" configured and only eth0 present, neither is reported.
std::vector<std::pair<std::string, AreaId>> Config::ospf_intfs_unmatched(
    const std::vector<std::string>& os_intf_names) const {
  std::vector<std::pair<std::string, AreaId>> out;
  if (!ospf_v2) return out;
  for (const auto& area : ospf_v2->areas) {
    for (const auto& intf : area.intfs) {
      const bool found = std::any_of(os_intf_names.begin(), os_intf_names.end(), [&](const std::string& os) {
        return intf_name_match(os, intf.name).has_value();
      });
      if (!found) out.emplace_back(intf.name, area.area_id);
    }
  }
  return out;
}

// ============================================================ pretty form

std::string pretty_debug(std::string_view s) {
  std::string out;
  out.reserve(s.size() * 2);
  // Nesting level of the current position. It goes up with each opening mark and down with each
  // closing one, and sets the indentation of the next line.
  int depth = 0;
  auto newline = [&](int d) {
    out.push_back('\n');
    // A negative depth, possible when closing marks outnumber opening ones, counts as 0.
    // Converting it to size_t directly would ask for an enormous number of blanks.
    out.append(static_cast<std::size_t>(d > 0 ? d : 0) * 4, ' ');
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    char next = i + 1 < s.size() ? s[i + 1] : '\0';
    if (c == '"') {
      // A quoted text is copied as it stands, escapes included.
      out.push_back(c);
      for (++i; i < s.size(); ++i) {
        out.push_back(s[i]);
        // An escaped character is copied together with its backslash, so an escaped quote does not
        // end the text. Brackets and commas inside quotes therefore cause no line breaks.
        if (s[i] == '\\' && i + 1 < s.size()) out.push_back(s[++i]);
        else if (s[i] == '"') break;
      }
    } else if ((c == '[' && next == ']') || (c == '(' && next == ')')) {
      // Empty lists and tuples stay on one line. Without this case "[]" would be spread over lines
      // with a stray comma inside.
      out.push_back(c);
      out.push_back(next);
      ++i;
    } else if (c == '{' || c == '[' || c == '(') {
      out.push_back(c);
      ++depth;
      newline(depth);
      // Skips the blank after the brace, which would otherwise add a fifth blank to the
      // indentation.
      if (c == '{' && next == ' ') ++i;
    } else if (c == ' ' && next == '}') {
      // The last field has no comma in the compact form, so one is added here. "A { b: 1 }"
      // becomes "A {", then "b: 1," indented by four blanks, then "}".
      out.push_back(',');
      --depth;
      newline(depth);
      out.push_back('}');
      ++i;
    } else if (c == ']' || c == ')') {
      out.push_back(',');
      --depth;
      newline(depth);
      out.push_back(c);
    } else if (c == ',' && next == ' ') {
      out.push_back(',');
      newline(depth);
      // Steps over the blank after the comma, as the line break takes its place.
      ++i;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace quarnrtd::config
