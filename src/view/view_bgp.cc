// The BGP views: the instance overview and the neighbour list (see
// view_bgp.h).
#include "src/view/view_bgp.h"

#include <vector>

#include "base/src/debug.h"
#include "base/src/log.h"
#include "src/view/view_out.h"

namespace quarnrtd::view_bgp {

// Answers a BGP request with JSON text. The request's variant selects the neighbour list, narrowed
// to one address when it carries one; anything else gets the instance overview. The list refers to
// the instance's own records, so it has to be turned into text while those records still stand.
static constexpr std::string_view LOG_TARGET = "quarnrtd::op_cmd";

namespace {

// A neighbour in a list: the instance's own record, not a copy.
struct NeighRef {
  const bgp::BgpNeigh* neigh;
};

template <class J>
void to_json(J& j, const NeighRef& r) {
  bgp::to_json(j, *r.neigh);
}

// The sign of `cmp` becomes a strict order: equal neighbours give 0, so neither is less than the
// other.
bool neigh_less(const NeighRef& a, const NeighRef& b) { return a.neigh->cmp(*b.neigh) < 0; }

}  // namespace

base::Result<std::string> request_neighs(Flags flags, const bgp::BgpInst& bgp_inst,
                                         std::optional<base::Ipv4Addr> neigh_ipv4) {
  std::vector<NeighRef> list;
  if (neigh_ipv4) {
    if (const bgp::BgpNeigh* n = bgp_inst.get_neigh_ipv4(*neigh_ipv4)) list.push_back(NeighRef{n});
  } else {
    for (const bgp::BgpNeigh* n : bgp_inst.snapshot_neighs()) list.push_back(NeighRef{n});
  }
  if (!flags.contains(Flags::DETAIL)) {
    return base::Error::invalid_data(fmt::format("TODO: impl bgp request neighs brief for {}", base::dbg(bgp_inst)));
  }
  return json_list(list, flags, neigh_less);
}

}  // namespace quarnrtd::view_bgp

namespace quarnrtd {

base::Result<std::string> BgpRequest::gen_json_string(Flags flags, const bgp::BgpInst& bgp_inst) const {
  // The constant belongs to the nested namespace; this local one makes it visible here under its
  // unqualified name.
  static constexpr std::string_view LOG_TARGET = view_bgp::LOG_TARGET;
  QTRACE("gen_json_string {}", base::dbg(*this));
  if (const auto* neighs = std::get_if<BgpRequest::Neighs>(&v)) {
    return view_bgp::request_neighs(flags, bgp_inst, neighs->addr);
  }
  return json_fn(bgp_inst.overview(), flags);
}

}  // namespace quarnrtd
