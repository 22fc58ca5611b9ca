// Hands the RIB's transmit signals to OSPF redistribution. It sits in the
// wiring with the loop, since it knows both the RIB and the protocols.
#pragma once

#include <vector>

#include "src/ospf/ospf_inst.h"
#include "src/rib/types.h"

namespace quarnrtd::rib::redist {

// Hands `signals` to the OSPF instance, when there is one (`ospf_inst`
// not null); an empty list returns at once.
void redist(const std::vector<RedistSignal>& signals, ospf::OspfInst* ospf_inst);

}  // namespace quarnrtd::rib::redist
