// The flooding procedure: sending LSAs out of the area's interfaces, and
// flushing this router's own LSAs by flooding them at MaxAge.
#include "base/src/log.h"
#include "src/ospf/ospf_area.h"
#include "src/ospf/ospf_inst.h"

namespace quarnrtd::ospf {

static constexpr std::string_view LOG_TARGET = "quarnrtd::ospf::flood";

// Stands for the MaxAge flush of the keyed LSA from the area's database;
// only traces the request until the database and flooding exist.
void OspfArea::flush_lsa_using_key(OspfInst& ospf_inst, const packet::ospfv2::LsaHdrKey& key) {
  QTRACE("{} {} flush_lsa_using_key {}", ospf_inst, *this, base::dbg(key));
}

}  // namespace quarnrtd::ospf
