// The BGP configuration: the file "/etc/quarnrtd/bgpv4.toml", read once at
// start-up and kept by the BGP instance for the life of the process.
//
// Two layers, like the OSPF configuration. `bgp::primitive` mirrors the file
// (addresses still texts, `local_ip` absent when not written, no defaults);
// decoding it checks only TOML kinds, the 16-bit AS ranges, required keys
// and a neighbour address of 0.0.0.0, and a file that cannot be decoded
// (nested too deep included) ends the process with status 255 after two
// error records. `bgp::BgpConf` is the typed model with parsed
// addresses; a bad address ends the process with status 101, the first bad
// one in file order being reported. No file is not an error: BGP is simply
// off, and nothing is logged. A file that is there but cannot be read (it
// cannot be opened, a read fails, or it is no regular file) leaves BGP off
// too, with one warning giving the reason; one that is read but refused
// (larger than 1 MiB, not UTF-8) ends the process with status 101, as the
// other errors of its text do.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/debug.h"
#include "base/src/ip.h"
#include "packet/src/bgp.h"

namespace quarnrtd::bgp {

namespace primitive {

// One `[[as.neighbor]]` table as written.
struct BgpConfNeigh {
  std::string ip;
  std::optional<std::string> local_ip;

  void debug_fmt(std::string& out) const;
  bool operator==(const BgpConfNeigh&) const = default;
};

// One `[[as]]` table as written.
struct BgpConfAs {
  std::uint16_t as_id = 0;
  std::vector<BgpConfNeigh> neighbor;

  void debug_fmt(std::string& out) const;
  bool operator==(const BgpConfAs&) const = default;
};

// The whole file. `bgp_as` is read from the key `as`.
struct BgpConf {
  std::string local_id;
  std::uint16_t local_as_id = 0;
  std::vector<BgpConfAs> bgp_as;

  // Nothing (and no log record) when there is no file at `path_name`;
  // nothing after one warning when it is there but cannot be read. A file
  // larger than 1 MiB or not UTF-8 is fatal (101): "couldn't read <path>:
  // <reason>"; one that cannot be decoded ends the process with 255.
  static std::optional<BgpConf> make(std::string_view path_name);

  // Decodes a TOML text into the file model. Never returns on failure: logs
  // "TOML error parsing conf source ..." and "Failed to parse this TOML
  // string ..." and ends the process with status 255. `log_path_name` is
  // used only in the first record.
  static BgpConf conf_toml_to_conf(std::string_view toml_str, std::string_view log_path_name);

  void debug_fmt(std::string& out) const;
  bool operator==(const BgpConf&) const = default;
};

}  // namespace primitive

// A configured neighbour. `local_ipv4_addr` is checked and kept but not used
// to bind the session.
struct BgpConfNeigh {
  base::Ipv4Addr ipv4_addr;
  std::optional<base::Ipv4Addr> local_ipv4_addr;

  void debug_fmt(std::string& out) const;
  bool operator==(const BgpConfNeigh&) const = default;
};

// The neighbours of one neighbouring AS, in file order.
struct BgpConfAs {
  packet::bgp::BgpAsId2 as_id;
  std::vector<BgpConfNeigh> neighs;

  void debug_fmt(std::string& out) const;
  bool operator==(const BgpConfAs&) const = default;
};

// The typed configuration. `local_id` and `local_as_id` go into every OPEN
// this speaker sends; `bgp_ass` keeps the file order of ASes and of the
// neighbours within each, repeats included.
struct BgpConf {
  packet::bgp::BgpId local_id;
  packet::bgp::BgpAsId2 local_as_id;
  std::vector<BgpConfAs> bgp_ass;

  // The loader: nothing when there is no file or it cannot be read (BGP
  // off), else the typed model. Every other failure ends the process.
  static std::optional<BgpConf> make(std::string_view conf_file);
  // Parses the addresses: `local_id`, then each neighbour's `ip` and
  // `local_ip` in file order. Never returns on a bad address (101).
  static BgpConf new_from_primitive(const primitive::BgpConf& p);

  void debug_fmt(std::string& out) const;
  bool operator==(const BgpConf&) const = default;
};

}  // namespace quarnrtd::bgp

QUARNRTD_DEBUG_FORMATTER(quarnrtd::bgp::BgpConfNeigh)
QUARNRTD_DEBUG_FORMATTER(quarnrtd::bgp::BgpConfAs)
QUARNRTD_DEBUG_FORMATTER(quarnrtd::bgp::BgpConf)
