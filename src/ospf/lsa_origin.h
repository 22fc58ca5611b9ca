// Origination of this router's own LSAs: what to build (`BuildLsa`) and the
// entry point that builds, installs and floods it.
//
// The interface state machine asks for the area's Router-LSA after every
// state change and for an interface's Network-LSA when it becomes DR; the
// request names the area (and interface) by shared handle, so the builder
// reads their state as it is when it runs.
#pragma once

#include <memory>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "base/src/debug.h"

namespace quarnrtd::ospf {

class OspfArea;
class OspfInst;
class OspfIntf;

// Which own LSA to build.
struct BuildLsa {
  // This router's Router-LSA for the area.
  struct Router {
    std::shared_ptr<OspfArea> area;
  };
  // The Network-LSA of a broadcast interface on which this router is DR.
  struct Network {
    std::shared_ptr<OspfArea> area;
    std::shared_ptr<OspfIntf> intf;
  };
  std::variant<Router, Network> v;

  static BuildLsa router(std::shared_ptr<OspfArea> area) { return BuildLsa{Router{std::move(area)}}; }
  static BuildLsa network(std::shared_ptr<OspfArea> area, std::shared_ptr<OspfIntf> intf) {
    return BuildLsa{Network{std::move(area), std::move(intf)}};
  }

  // Router(AreaId(0.0.0.0)) or Network(AreaId(0.0.0.0), IntfId(3) 10.0.0.1/24)
  void debug_fmt(std::string& out) const;
};

// Builds the requested LSA and hands it to the database and flooding.
void originate_lsa(OspfInst& ospf_inst, const BuildLsa& build);

}  // namespace quarnrtd::ospf

QUARNRTD_DEBUG_FORMATTER(quarnrtd::ospf::BuildLsa)
