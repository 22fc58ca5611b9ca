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
// neighbour; the neighbour's task runner does the sending.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <iterator>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/src/debug.h"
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
