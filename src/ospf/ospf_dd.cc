// The database description exchange (see ospf_dd.h).
#include "src/ospf/ospf_dd.h"

#include "base/src/log.h"
#include "src/ospf/lsa.h"
#include "src/ospf/ospf_area.h"
#include "src/ospf/ospf_inst.h"
#include "src/ospf/ospf_intf.h"
#include "src/ospf/ospf_neigh.h"

namespace quarnrtd::ospf {

static constexpr std::string_view LOG_TARGET = "quarnrtd::ospf::ospf_dd";

void OspfNeighDdLocal::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "OspfNeighDdLocal")
      .field("seq_tx", seq_tx)
      .field("rxmt_timer", rxmt_timer)
      .field("flags", flags)
      .finish();
}

void OspfNeighDdRemote::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "OspfNeighDdRemote")
      .field("flags", flags)
      .field("options", options)
      .field("seq_rx", seq_rx)
      .finish();
}

void OspfNeighDd::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "OspfNeighDd").field("local", local).field("remote", remote).finish();
}

void DbSummary::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "DbSummary")
      .field("db", db)
      .field("tx_next", tx_next)
      .field("tx_last_timer", tx_last_timer)
      .field("tx_last_too_late", tx_last_too_late)
      .finish();
}

// Stands for the handling of a received Database Description: counted as
// dropped until the exchange exists.
IntfPakStat OspfNeigh::rx_dd(OspfInst& ospf_inst, OspfArea& ospf_area, OspfIntf& ospf_intf, bufrw::BufRw& rx_pak) {
  QTRACE("{} {} {} Rx DbDesc from {} ({} bytes) dropped: no database exchange yet", ospf_inst, ospf_area, ospf_intf,
         *this, rx_pak.payload_len());
  return IntfPakStat::dropped();
}

// Stands for building and sending one Database Description packet.
void OspfNeigh::tx_dd_internal(OspfInst& ospf_inst, OspfIntf& ospf_intf, bool master_retrans, bool slave_retrans) {
  QTRACE("{} {} tx_dd_internal to {} flags {} seq {} master_retrans {} slave_retrans {}", ospf_inst, ospf_intf,
         *this, rw.dd.local.flags, base::dbg(rw.dd.local.seq_tx), master_retrans, slave_retrans);
}

// Stands for the master's DD retransmission.
void OspfNeigh::dd_rxmt_timer_task(OspfInst& ospf_inst, OspfIntf& ospf_intf) {
  QTRACE("{} {} dd_rxmt_timer_task {}", ospf_inst, ospf_intf, *this);
}

// Stands for filling the database summary list on entry to Exchange.
void OspfNeigh::db_summary_prepare(OspfInst& ospf_inst, OspfArea& ospf_area, OspfIntf& ospf_intf) {
  QTRACE("{} {} {} db_summary_prepare {}", ospf_inst, ospf_area, ospf_intf, *this);
}

}  // namespace quarnrtd::ospf
