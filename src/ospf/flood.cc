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

FloodActionLsa OspfArea::lsa_store(std::shared_ptr<Lsa> lsa, const OspfNeigh* neigh, CreatedBy created_by) {
  return solo.ls_db.item_amend(std::move(lsa), neigh, created_by, any_neigh_in_state_exchange_or_loading());
}

FloodActionLsa OspfInst::lsa_store(std::shared_ptr<Lsa> lsa, const OspfNeigh* neigh, CreatedBy created_by) {
  return solo.as_ls_db.item_amend(std::move(lsa), neigh, created_by, any_neigh_in_state_exchange_or_loading());
}

// Stores only: queueing the installed LSA for flooding comes with the
// flooding procedure.
void OspfArea::store_and_floodq_origin(OspfInst& ospf_inst, std::shared_ptr<Lsa> lsa, CreatedBy created_by) {
  const FloodActionLsa r = lsa_store(std::move(lsa), nullptr, created_by);
  QTRACE("{} {} store origin {}", ospf_inst, *this, r);
}

// Stores only, as the area's.
void OspfInst::store_and_floodq_origin(std::shared_ptr<Lsa> lsa, CreatedBy created_by) {
  const FloodActionLsa r = lsa_store(std::move(lsa), nullptr, created_by);
  QTRACE("{} store origin {}", *this, r);
}

}  // namespace quarnrtd::ospf
