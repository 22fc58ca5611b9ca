/*
 * Passes a batch of RIB signals to the OSPF instance in one direct call between two log lines;
 * without an instance, a non-empty batch is logged and goes no further.
 */
#include "src/daemon/redist.h"

#include "base/src/log.h"

namespace quarnrtd::rib::redist {

static constexpr std::string_view LOG_TARGET = "quarnrtd::rib::redist";

void redist(const std::vector<RedistSignal>& signals, ospf::OspfInst* ospf_inst) {
  if (signals.empty()) return;
  QDEBUG("START: processing {} signal", signals.size());
  QTRACE("START: Start processing {}", base::dbg(signals));
  if (ospf_inst != nullptr) ospf_inst->redist(signals);
  QDEBUG("END: processing {} signal", signals.size());
}

}  // namespace quarnrtd::rib::redist
