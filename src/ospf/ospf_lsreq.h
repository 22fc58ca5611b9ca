// The link-state request list and the link-state retransmission list of a
// neighbour (RFC 2328 section 10), their retransmission timers, and LS
// Requests both ways (section 10.7): sending ours from the request list,
// and answering a received one with the requested LSAs in LS Updates
// (packed by ospf_lsupd.cc), or BadLSReq when we lack one.
//
// Both timers live in the area's timer set and only set a task bit on the
// neighbour; the neighbour's task runner does the sending.
#pragma once

#include <chrono>
#include <list>
#include <optional>
#include <string>
#include <utility>
#include <unordered_map>
#include <vector>

#include "base/src/debug.h"
#include "packet/src/ospfv2.h"
#include "src/core/timer.h"
#include "src/ospf/lsa.h"

namespace quarnrtd::ospf {

class OspfArea;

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

// The requests in the order appended (front first), with a key index so
// that checking a flooded LSA against the list costs O(1) whatever its
// length. Items answered by a flooded LSA are marked (rx_lsa) and stay in
// place until the LS_REQ_RM task removes them all at once; the list keeps
// those marked items apart, so the removal costs what was answered, not a
// walk of the whole list.
struct LsReqList {
  using Items = std::list<LsReqItem>;

  Items list;
  std::optional<TimerId> rxmt_timer;

  bool is_empty() const { return list.empty(); }
  std::size_t len() const { return list.size(); }
  const LsReqItem& front() const { return list.front(); }
  // Appends an item for `hdr` with both flags false; the list is not
  // searched for the key first.
  void push_back(const packet::ospfv2::LsaHdr& hdr);
  // Empties the list; the timer id stays.
  void clear();
  // True when the first item not yet received was never requested.
  bool request_next() const;
  // The items of `key`, answered or not.
  auto items_of(const packet::ospfv2::LsaHdrKey& key) const { return index_.equal_range(key); }
  // An item of `key` is still waiting for its LSA.
  bool has_pending(const packet::ospfv2::LsaHdrKey& key) const;
  // Sets rx_lsa on the item; false when it was set already.
  bool mark_received(Items::iterator it);
  // Removes every item marked received, keeping the order of the others;
  // returns how many went.
  std::size_t remove_received();

  void debug_fmt(std::string& out) const;

 private:
  std::unordered_multimap<packet::ospfv2::LsaHdrKey, Items::iterator> index_;
  std::vector<Items::iterator> received_;
};

struct LsRetransList {
  LsaHash list;
  std::optional<TimerId> rxmt_timer;

  bool is_empty() const { return list.is_empty(); }
  std::size_t len() const { return list.len(); }
  // Empties the set; the timer id stays.
  void clear() { list.clear(); }
  std::shared_ptr<Lsa> get_any() const { return list.get_any(); }
  bool amend_if_newer(std::shared_ptr<Lsa> lsa) { return list.amend_if_newer(std::move(lsa)); }
  // Stops the timer; the id stays, so a later start or reset finds it.
  void timer_stop(OspfArea& ospf_area) const;

  void debug_fmt(std::string& out) const;
};

}  // namespace quarnrtd::ospf

QUARNRTD_DEBUG_FORMATTER(quarnrtd::ospf::LsReqItem)
QUARNRTD_DEBUG_FORMATTER(quarnrtd::ospf::LsReqList)
QUARNRTD_DEBUG_FORMATTER(quarnrtd::ospf::LsRetransList)
