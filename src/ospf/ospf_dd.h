// The database description exchange with one neighbour (RFC 2328 sections
// 10.6 and 10.8): the exchange state each neighbour keeps, the receive and
// send of Database Description packets, the master's retransmission and
// the slave's hold of its last packet.
//
// Master and slave are decided once per ExStart; from then on this router
// is master exactly while MS is set in its local flags. A packet refused
// or out of step is logged under the interface's receive limit (rx_log.h):
// a neighbour can send them as fast as it likes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/src/debug.h"
#include "packet/src/ospf.h"
#include "packet/src/ospfv2.h"
#include "src/core/timer.h"

namespace quarnrtd::ospf {

class Lsa;

// What this router sends.
struct OspfNeighDdLocal {
  // Random at creation, one more on every entry to ExStart; as master the
  // number of the outstanding packet; a slave copies the master's.
  packet::ospf::DdSeqNum seq_tx;
  std::optional<TimerId> rxmt_timer;
  packet::ospfv2::DdFlags flags = packet::ospfv2::DdFlags::MS;

  void debug_fmt(std::string& out) const;
};

// What the neighbour last sent in sequence.
struct OspfNeighDdRemote {
  packet::ospfv2::DdFlags flags;
  packet::ospfv2::Opts options;
  std::optional<packet::ospf::DdSeqNum> seq_rx;

  void debug_fmt(std::string& out) const;
};

struct OspfNeighDd {
  OspfNeighDdLocal local;
  OspfNeighDdRemote remote;
  // The master's initial packet, heard while we were still in 2-Way (our
  // interface not yet sure of its DR, say): taken up as soon as we enter
  // ExStart, rather than waiting the master's retransmission interval for
  // it again. Any other state change drops it.
  std::optional<packet::ospfv2::DdHdr> held_initial;

  void debug_fmt(std::string& out) const;
};

// The database summary list and the packet last described from it.
struct DbSummary {
  // LSAs still to be described, consumed from the end.
  std::vector<std::shared_ptr<Lsa>> db;
  // The LSAs of the outstanding (master) or last (slave) packet.
  std::vector<std::shared_ptr<Lsa>> tx_next;
  std::optional<TimerId> tx_last_timer;
  bool tx_last_too_late = false;

  void debug_fmt(std::string& out) const;
};

// What the checks of an exchange packet found: a duplicate (handled
// already), a packet to take in sequence, or the error that makes it a
// sequence mismatch.
struct DdExchangeCheck {
  enum class Kind : std::uint8_t { Duplicate, InSeq, Error };
  Kind kind = Kind::InSeq;
  std::string error;

  static DdExchangeCheck duplicate() { return {Kind::Duplicate, {}}; }
  static DdExchangeCheck in_seq() { return {Kind::InSeq, {}}; }
  static DdExchangeCheck err(std::string text) { return {Kind::Error, std::move(text)}; }
};

}  // namespace quarnrtd::ospf

QUARNRTD_DEBUG_FORMATTER(quarnrtd::ospf::OspfNeighDdLocal)
QUARNRTD_DEBUG_FORMATTER(quarnrtd::ospf::OspfNeighDdRemote)
QUARNRTD_DEBUG_FORMATTER(quarnrtd::ospf::OspfNeighDd)
QUARNRTD_DEBUG_FORMATTER(quarnrtd::ospf::DbSummary)
