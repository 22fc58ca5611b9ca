// The link-state request list and the link-state retransmission list of a
// neighbour (RFC 2328 section 10), their retransmission timers, and LS
// Requests both ways (section 10.7): sending ours from the request list,
// and answering a received one with the requested LSAs in LS Updates to
// the requester's address (packed by ospf_lsupd.cc), or BadLSReq when we
// lack one, in which case nothing of the request is sent. The next LS
// Request goes out once every entry asked for has been answered; a copy
// of one of our own LSAs answers its entry whatever the database makes of
// it, so the exchange never waits while our newer instance is settled.
//
// Both timers live in the area's timer set and only set a task bit on the
// neighbour; the neighbour's task runner does the sending. The request
// timer runs every interval while requests are out; the retransmission
// timer is armed for the earliest listed LSA to fall due.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/src/debug.h"
#include "base/src/log_limit.h"
#include "base/src/node_pool.h"
#include "base/src/probe_table.h"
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
//
// A list can hold every LSA of the neighbour's database, so it is flat:
// the items lie in one deque, and the index is an open-addressed table of
// their positions (base::ProbeTable), with no node per item. A removed
// item leaves a hole that iteration skips and its index entry goes at
// once; holes at the front go at once (answers mostly come in list
// order), the others when they outnumber the items left.
class LsReqList {
  struct Slot {
    LsReqItem item;
    // Removed: a hole, skipped by iteration and lookups.
    bool gone = false;
  };

  template <bool Const>
  class Iter {
   public:
    using Owner = std::conditional_t<Const, const LsReqList, LsReqList>;
    using iterator_category = std::bidirectional_iterator_tag;
    using value_type = LsReqItem;
    using difference_type = std::ptrdiff_t;
    using pointer = std::conditional_t<Const, const LsReqItem*, LsReqItem*>;
    using reference = std::conditional_t<Const, const LsReqItem&, LsReqItem&>;

    Iter() = default;
    Iter(Owner* owner, std::size_t at) : owner_(owner), at_(at) {}
    reference operator*() const { return owner_->slots_[at_].item; }
    pointer operator->() const { return &owner_->slots_[at_].item; }
    Iter& operator++() {
      do ++at_;
      while (at_ < owner_->slots_.size() && owner_->slots_[at_].gone);
      return *this;
    }
    Iter operator++(int) {
      Iter t = *this;
      ++*this;
      return t;
    }
    Iter& operator--() {
      do --at_;
      while (owner_->slots_[at_].gone);
      return *this;
    }
    Iter operator--(int) {
      Iter t = *this;
      --*this;
      return t;
    }
    bool operator==(const Iter& o) const { return at_ == o.at_; }

   private:
    friend class LsReqList;
    Owner* owner_ = nullptr;
    std::size_t at_ = 0;
  };

 public:
  using iterator = Iter<false>;
  using const_iterator = Iter<true>;

  std::optional<TimerId> rxmt_timer;

  bool is_empty() const { return len_ == 0; }
  std::size_t len() const { return len_; }
  // The front item is never a hole.
  const LsReqItem& front() const { return slots_.front().item; }
  const LsReqItem& back() const { return *std::prev(end()); }
  // In list order, holes skipped. Valid until the next push_back,
  // remove_received or clear.
  iterator begin() { return {this, 0}; }
  iterator end() { return {this, slots_.size()}; }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, slots_.size()}; }
  // Appends an item for `hdr` with both flags false; the list is not
  // searched for the key first.
  void push_back(const packet::ospfv2::LsaHdr& hdr);
  // Empties the list; the timer id stays.
  void clear();
  // True when the first item not yet received was never requested.
  bool request_next() const;
  // Calls `f(iterator)` for the items of `key`, answered or not, in list
  // order, until it returns false.
  template <class F>
  void visit_items_of(const packet::ospfv2::LsaHdrKey& key, F&& f) {
    visit_of(*this, key, f);
  }
  // How many items of `key` the list holds, answered or not.
  std::size_t count_of(const packet::ospfv2::LsaHdrKey& key) const;
  // An item of `key` is still waiting for its LSA.
  bool has_pending(const packet::ospfv2::LsaHdrKey& key) const;
  // Sets rx_lsa on the item; false when it was set already.
  bool mark_received(iterator it);
  // Removes every item marked received, keeping the order of the others;
  // returns how many went.
  std::size_t remove_received();

  void debug_fmt(std::string& out) const;

 private:
  // An index entry is the position of an item relative to index_base_,
  // plus one (0 is a free slot). Every entry names an item in the list:
  // an item's entry goes when the item does.
  struct IndexEntry {
    std::uint32_t at = 0;
    bool free() const { return at == 0; }
  };
  static std::uint64_t key_hash(const packet::ospfv2::LsaHdrKey& key);
  // The hash of the key of the item an entry names.
  std::uint64_t entry_hash(const IndexEntry& e) const;
  template <class Self, class F>
  static void visit_of(Self& self, const packet::ospfv2::LsaHdrKey& key, F& f) {
    using It = std::conditional_t<std::is_const_v<Self>, const_iterator, iterator>;
    std::optional<std::size_t> at;
    self.index_.visit(
        key_hash(key),
        [&](const IndexEntry& e) {
          at = self.slot_of(e.at);
          return at && self.slots_[*at].item.lsa_hdr.key() == key;
        },
        [&](const IndexEntry&) { return f(It(&self, *at)); });
  }
  std::optional<std::size_t> slot_of(std::uint32_t entry) const {
    const std::uint64_t abs = index_base_ + entry - 1;
    if (abs < base_ || abs - base_ >= slots_.size()) return std::nullopt;
    const auto at = static_cast<std::size_t>(abs - base_);
    if (slots_[at].gone) return std::nullopt;
    return at;
  }
  void index_insert(std::size_t at);
  // Takes the entry of the item at `at` out of the index.
  void index_erase(std::size_t at);
  // A fresh index of the items left, positions counted from base_.
  void index_rebuild();
  // The holes out of the deque, the index rebuilt.
  void compact();

  std::deque<Slot> slots_;
  // The absolute position of slots_[0]: grows as the front goes, so no
  // position is ever given twice.
  std::uint64_t base_ = 0;
  std::size_t len_ = 0;
  std::size_t holes_ = 0;
  // At most half full: an entry is 4 bytes, and the answers of an
  // exchange erase one entry each.
  base::ProbeTable<IndexEntry, 50> index_;
  std::uint64_t index_base_ = 0;
  // Absolute positions of the items marked received.
  std::vector<std::uint64_t> received_;
};

// One LSA on a retransmission list: the instance, and when it was last
// sent to the neighbour, in `LsRetransList` ticks.
struct LsRetransItem {
  std::shared_ptr<Lsa> lsa;
  std::uint32_t sent = 0;

  LsRetransItem() = default;
  explicit LsRetransItem(std::shared_ptr<Lsa> l, std::uint32_t at = 0) : lsa(std::move(l)), sent(at) {}
  void debug_fmt(std::string& out) const;
};

// The LSAs sent to a neighbour that it has yet to acknowledge. Each goes
// out again once it has waited RXMT_INTERVAL since it was last sent to
// this neighbour (flooded, or retransmitted), and so on every interval
// until it is acknowledged or removed: an LSA flooded a moment ago waits
// its whole interval, whatever else the list holds.
//
// `list.db` holds each LSA by key with the tick of its last send. The
// sends are also queued in the order they were made, so the ones due are
// at the front and a timer expiry reads only those, however long the list:
// the keys in one deque, their ticks as runs (a flood sends many in the
// same tick). Taking an LSA off the list only erases it from `db`; its
// queued send goes stale, as does one superseded by a later send of its
// key (a retransmission, a newer instance), and is dropped when it reaches
// the front: a queued send counts only while `db` holds its tick for its
// key. The tick makes a node of `db` 8 bytes larger (48 in its pool), and
// a send costs 12 bytes of queue.
//
// A tick is a millisecond of the monotonic clock, modulo 2^32: a send is
// rounded up, the present down, so that nothing is due before it has
// waited the whole interval. Ticks are compared by their difference, which
// holds for sends less than 24 days apart; a queued send never waits
// longer than its interval and the time the timer takes to come round.
class LsRetransList {
 public:
  using Map = std::unordered_map<packet::ospfv2::LsaHdrKey, LsRetransItem, std::hash<packet::ospfv2::LsaHdrKey>,
                                 std::equal_to<packet::ospfv2::LsaHdrKey>,
                                 base::NodePoolAlloc<std::pair<const packet::ospfv2::LsaHdrKey, LsRetransItem>>>;
  // By key; whoever takes an LSA off may erase it here directly.
  struct Listed {
    Map db;
    void clear() { db.clear(); }
  };

  Listed list;
  std::optional<TimerId> rxmt_timer;

  bool is_empty() const { return list.db.empty(); }
  std::size_t len() const { return list.db.size(); }
  // Empties the list; the timer id stays.
  void clear();
  // Some LSA of the list, or null when empty.
  std::shared_ptr<Lsa> get_any() const;
  // Lists `lsa` as sent at `now`, unless the instance listed under its key
  // is at least as recent; true when listed. A newer instance replacing an
  // older one is being sent now: its wait starts again.
  bool add(std::shared_ptr<Lsa> lsa, MonoInstant now);
  // Takes `key` off the list; true when it was listed.
  bool erase(const packet::ospfv2::LsaHdrKey& key);
  // The LSAs that have waited RXMT_INTERVAL at `now`, in the order they
  // were last sent; each counts as sent again at `now`.
  std::deque<std::shared_ptr<Lsa>> take_due(MonoInstant now);
  // When the earliest send on the list falls due (an instant already past
  // when it is overdue); none when nothing listed waits.
  std::optional<MonoInstant> next_due(MonoInstant now);
  // Sends queued, stale ones included.
  std::size_t queued() const { return keys_.size(); }
  // Stops the timer; the id stays, so a later start or reset finds it.
  void timer_stop(OspfArea& ospf_area) const;
  // Whether a warning about retransmitting to this neighbour may be
  // written at `now` (one per interval); `held` then counts those held
  // back since.
  bool warn_allowed(MonoInstant now, std::uint64_t& held) { return warn_log_.allow(now, held); }

  void debug_fmt(std::string& out) const;

 private:
  // Sends made in one tick.
  struct Run {
    std::uint32_t tick = 0;
    std::uint32_t count = 0;
  };
  void push(const packet::ospfv2::LsaHdrKey& key, std::uint32_t tick);
  void pop_front();
  // Drops the stale sends at the front; the item of the front send, or
  // null when none is queued.
  LsRetransItem* front_live();

  std::deque<packet::ospfv2::LsaHdrKey> keys_;
  std::deque<Run> runs_;
  // A neighbour that never acknowledges makes a warning every interval.
  base::log::LogLimiter warn_log_{RXMT_INTERVAL};
};

}  // namespace quarnrtd::ospf

QUARNRTD_DEBUG_FORMATTER(quarnrtd::ospf::LsReqItem)
QUARNRTD_DEBUG_FORMATTER(quarnrtd::ospf::LsReqList)
QUARNRTD_DEBUG_FORMATTER(quarnrtd::ospf::LsRetransItem)
QUARNRTD_DEBUG_FORMATTER(quarnrtd::ospf::LsRetransList)
