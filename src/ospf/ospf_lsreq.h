// The link-state request list and the link-state retransmission list of a
// neighbour (RFC 2328 section 10), their retransmission timers, and the
// sending of LS Requests.
//
// Both timers live in the area's timer set and only set a task bit on the
// neighbour; the neighbour's task runner does the sending.
#pragma once

#include <chrono>
#include <deque>
#include <optional>
#include <string>

#include "base/src/debug.h"
#include "packet/src/ospfv2.h"
#include "src/ospf/lsa.h"
#include "src/timer.h"

namespace quarnrtd::ospf {

// The interval of every retransmission timer of a neighbour.
inline constexpr std::chrono::seconds RXMT_INTERVAL{5};

// One requested LSA.
struct LsReqItem {
  packet::ospfv2::LsaHdr lsa_hdr;
  // Put into a sent LS Request.
  bool tx_req = false;
  // An instance at least as recent has arrived; waits to be removed.
  bool rx_lsa = false;

  void debug_fmt(std::string& out) const;
};

struct LsReqList {
  // In the order appended; front first.
  std::deque<LsReqItem> list;
  std::optional<TimerId> rxmt_timer;

  bool is_empty() const { return list.empty(); }
  std::size_t len() const { return list.size(); }
  // Empties the list; the timer id stays.
  void clear() { list.clear(); }

  void debug_fmt(std::string& out) const;
};

struct LsRetransList {
  LsaHash list;
  std::optional<TimerId> rxmt_timer;

  bool is_empty() const { return list.is_empty(); }
  std::size_t len() const { return list.len(); }
  // Empties the set; the timer id stays.
  void clear() { list.clear(); }
  std::shared_ptr<Lsa> get_any() const { return list.get_any(); }

  void debug_fmt(std::string& out) const;
};

}  // namespace quarnrtd::ospf

QUARNRTD_DEBUG_FORMATTER(quarnrtd::ospf::LsReqItem)
QUARNRTD_DEBUG_FORMATTER(quarnrtd::ospf::LsReqList)
QUARNRTD_DEBUG_FORMATTER(quarnrtd::ospf::LsRetransList)
