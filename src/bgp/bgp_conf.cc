#include "src/bgp/bgp_conf.h"

#include <utility>

#include "base/src/fatal.h"
#include "base/src/log.h"
#include "base/src/result.h"
#include "src/config/toml_decode.h"

namespace quarnrtd::bgp {

static constexpr std::string_view LOG_TARGET = "quarnrtd::bgp::bgp_conf";

using packet::bgp::BgpAsId2;
using packet::bgp::BgpId;

// ============================================================ file model

namespace primitive {

static constexpr std::string_view LOG_TARGET = "quarnrtd::bgp::bgp_conf::primitive";

void BgpConfNeigh::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "BgpConfNeigh").field("ip", ip).field("local_ip", local_ip).finish();
}

void BgpConfAs::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "BgpConfAs").field("as_id", as_id).field("neighbor", neighbor).finish();
}

void BgpConf::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "BgpConf")
      .field("local_id", local_id)
      .field("local_as_id", local_as_id)
      .field("bgp_as", bgp_as)
      .finish();
}

namespace {

using base::Result;
using toml_decode::decode_list;
using toml_decode::opt_string;
using toml_decode::req_string;
using toml_decode::req_uint;
using toml_decode::required;

// Keys are read in declaration order, so the first missing one reported is
// the first in that order. Keys not named here are never looked at.

Result<BgpConfNeigh> decode_neigh(const toml::table& t, std::string_view path) {
  BgpConfNeigh n;
  QTRY_ASSIGN(n.ip, req_string(t, "ip", path));
  // 0.0.0.0 can be neither dialled nor matched to an incoming connection.
  QTRY(toml_decode::refuse_unspecified_addr(*t.get("ip"), n.ip, "a neighbor address other than 0.0.0.0",
                                            toml_decode::child_path(path, "ip")));
  QTRY_ASSIGN(n.local_ip, opt_string(t, "local_ip", path));
  return n;
}

Result<BgpConfAs> decode_as(const toml::table& t, std::string_view path) {
  BgpConfAs a;
  QTRY_ASSIGN(a.as_id, req_uint<std::uint16_t>(t, "as_id", path));
  QTRY_ASSIGN(const toml::node* nn, required(t, "neighbor", path));
  QTRY_ASSIGN(a.neighbor,
              decode_list<BgpConfNeigh>(*nn, "BgpConfNeigh", toml_decode::child_path(path, "neighbor"), decode_neigh));
  return a;
}

Result<BgpConf> decode_conf(const toml::table& root) {
  BgpConf c;
  QTRY_ASSIGN(c.local_id, req_string(root, "local_id", ""));
  QTRY_ASSIGN(c.local_as_id, req_uint<std::uint16_t>(root, "local_as_id", ""));
  // The file says `as`; the field is `bgp_as` because `as` reads badly in code.
  QTRY_ASSIGN(const toml::node* an, required(root, "as", ""));
  QTRY_ASSIGN(c.bgp_as, decode_list<BgpConfAs>(*an, "BgpConfAs", "as", decode_as));
  return c;
}

}  // namespace

BgpConf BgpConf::conf_toml_to_conf(std::string_view toml_str, std::string_view log_path_name) {
  BgpConf conf;
  std::vector<std::string> unknown;
  std::optional<std::string> failure =
      toml_decode::parse_and_decode<BgpConf>(toml_str, decode_conf, conf, &unknown);
  if (failure) {
    QERROR("TOML error parsing conf source {}: {}", base::q(log_path_name), *failure);
    QERROR("Failed to parse this TOML string\n {}", toml_decode::failure_excerpt(toml_str, *failure));
    base::process_exit(base::EXIT_DECODE);
  }
  for (const std::string& u : unknown) QWARN("Conf source {}: unknown {}, ignored", base::q(log_path_name), u);
  return conf;
}

std::optional<BgpConf> BgpConf::make(std::string_view path_name) {
  using Kind = toml_decode::FileFailure::Kind;
  std::string text;
  if (auto failure = toml_decode::read_config_file(path_name, text)) {
    switch (failure->kind) {
      // No file means BGP is not configured: no record.
      case Kind::Absent: return std::nullopt;
      // One there that cannot be read is most likely a mistake: BGP stays
      // off, as without a file, but not in silence.
      case Kind::Unreadable:
        QWARN("BGP configuration {} exists but cannot be read: {}; BGP is off", base::q(path_name),
              failure->reason);
        return std::nullopt;
      // What was read is wrong, like any other error in the file's text.
      case Kind::Refused: base::fatal(failure->message);
    }
  }
  return conf_toml_to_conf(text, path_name);
}

}  // namespace primitive

// ============================================================ typed model

namespace {

// The address parser's error as the fatal messages show it.
constexpr std::string_view ADDR_PARSE_ERROR = "invalid IPv4 address syntax";

base::Ipv4Addr parse_addr_or_fatal(std::string_view what, const std::string& text) {
  auto a = base::Ipv4Addr::parse(text);
  if (!a) base::fatal(fmt::format("Failed to parse {} Ipv4 Address {}: {}", what, base::q(text), ADDR_PARSE_ERROR));
  return *a;
}

}  // namespace

void BgpConfNeigh::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "BgpConfNeigh")
      .field("ipv4_addr", ipv4_addr)
      .field("local_ipv4_addr", local_ipv4_addr)
      .finish();
}

void BgpConfAs::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "BgpConfAs").field("as_id", as_id).field("neighs", neighs).finish();
}

void BgpConf::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "BgpConf")
      .field("local_id", local_id)
      .field("local_as_id", local_as_id)
      .field("bgp_ass", bgp_ass)
      .finish();
}

BgpConf BgpConf::new_from_primitive(const primitive::BgpConf& p) {
  BgpConf c;
  c.local_id = BgpId(parse_addr_or_fatal("local_id", p.local_id));
  c.local_as_id = BgpAsId2(p.local_as_id);
  c.bgp_ass.reserve(p.bgp_as.size());
  for (const auto& pa : p.bgp_as) {
    BgpConfAs a;
    a.as_id = BgpAsId2(pa.as_id);
    a.neighs.reserve(pa.neighbor.size());
    for (const auto& pn : pa.neighbor) {
      BgpConfNeigh n;
      n.ipv4_addr = parse_addr_or_fatal("neighbor", pn.ip);
      if (pn.local_ip) n.local_ipv4_addr = parse_addr_or_fatal("neighbor Local", *pn.local_ip);
      a.neighs.push_back(n);
    }
    c.bgp_ass.push_back(std::move(a));
  }
  QDEBUG("New {}", base::dbg(c));
  return c;
}

std::optional<BgpConf> BgpConf::make(std::string_view conf_file) {
  // The file model and the text are dropped when this returns; only the
  // typed model lives on.
  auto p = primitive::BgpConf::make(conf_file);
  if (!p) return std::nullopt;
  return new_from_primitive(*p);
}

}  // namespace quarnrtd::bgp
