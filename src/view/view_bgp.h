// The BGP views: the overview of the instance (its identifier, its AS and
// how many neighbours it has) and the neighbours, each with the state of
// its two connections. They read the instance and never change it.
//
// JSON forms. The overview is {"local_id", "local_as_id", "neigh_count"};
// a neighbour is {"ipv4_addr", "as_id", "bgp_id" (null until the peer's
// OPEN arrived), "outgoing", "incoming"}, the fields of its changing part
// standing beside the fixed ones; a connection is {"conn_type", "state"}
// (its timers, hold time and socket are not written). The neighbour view
// has no brief form: without DETAIL it fails, sending nothing.
#pragma once

#include <optional>
#include <string>

#include "base/src/ip.h"
#include "base/src/result.h"
#include "src/bgp/bgp_inst.h"
#include "src/bgp/bgp_neigh.h"
#include "src/view/op_cmd.h"

namespace quarnrtd::bgp {

template <class J>
void to_json(J& j, const BgpInstOverview& o) {
  j = J::object();
  j["local_id"] = o.local_id;
  j["local_as_id"] = o.local_as_id;
  j["neigh_count"] = o.neigh_count;
}

template <class J>
void to_json(J& j, const BgpNeighConn& c) {
  j = J::object();
  j["conn_type"] = std::string(to_string(c.conn_type));
  j["state"] = std::string(to_string(c.attrs.get_state()));
}

template <class J>
void to_json(J& j, const BgpNeigh& n) {
  j = J::object();
  j["ipv4_addr"] = n.ipv4_addr.to_string();
  j["as_id"] = n.as_id;
  if (n.rw.bgp_id) {
    j["bgp_id"] = *n.rw.bgp_id;
  } else {
    j["bgp_id"] = nullptr;
  }
  j["outgoing"] = n.rw.outgoing;
  j["incoming"] = n.rw.incoming;
}

}  // namespace quarnrtd::bgp

namespace quarnrtd::view_bgp {

// A BGP request is answered by `BgpRequest::gen_json_string`, defined in
// view_bgp.cc with the views it chooses between.

// The neighbour with `neigh_ipv4` (none when no configured neighbour has
// it: "[]" or an empty JSON-lines text), or every neighbour in
// configuration order, sorted by `BgpNeigh::cmp` under SORT. Without
// DETAIL it fails with "TODO: impl bgp request neighs brief for " and the
// instance's record form.
base::Result<std::string> request_neighs(Flags flags, const bgp::BgpInst& bgp_inst,
                                         std::optional<base::Ipv4Addr> neigh_ipv4);

}  // namespace quarnrtd::view_bgp
