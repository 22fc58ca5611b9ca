/*
 * Writes epochs and redistribution signals in diagnostic form, appending to the caller's string
 * through the debug builders.
 */
#include "src/rib/types.h"

namespace quarnrtd::rib {

void Epoch::debug_fmt(std::string& out) const { base::DebugTuple(out, "Epoch").field(v_).finish(); }

void RedistSignal::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "RedistSignal").field("origin", origin).field("signal", signal).finish();
}

}  // namespace quarnrtd::rib
