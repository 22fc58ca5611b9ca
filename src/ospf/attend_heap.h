// The LSDB's index of items by attend time: a binary min-heap of pointers
// to the items themselves, ordered by (attend time, insertion sequence),
// so equal times keep their insertion order. Each item carries its
// sequence and its slot in the heap, so the index costs one pointer per
// item and no allocation of its own, and an item leaves it in O(log N)
// without a search. Attend times mostly grow with the clock, so an insert
// usually stays at the bottom.
//
// A node type provides `MonoInstant attend_at`, `std::uint64_t attend_seq`
// and `std::uint32_t attend_slot`; the heap sets the last two. A node must
// not move in memory while it is in the heap (the LSDB's items live in the
// nodes of an unordered_map).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "src/core/timer.h"

namespace quarnrtd::ospf {

template <class Node>
class AttendHeap {
 public:
  bool empty() const { return heap_.empty(); }
  std::size_t size() const { return heap_.size(); }
  // The earliest node, null when empty.
  Node* front() const { return heap_.empty() ? nullptr : heap_.front(); }

  // Adds `n` by its attend_at, behind every node of the same time.
  void insert(Node& n) {
    n.attend_seq = next_seq_++;
    n.attend_slot = static_cast<std::uint32_t>(heap_.size());
    heap_.push_back(&n);
    sift_up(n.attend_slot);
  }
  // Takes out `n`, which must be in the heap.
  void erase(Node& n) {
    const std::uint32_t slot = n.attend_slot;
    Node* last = heap_.back();
    heap_.pop_back();
    if (last == &n) return;
    place(slot, last);
    sift_down(slot);
    sift_up(last->attend_slot);
  }

  // The nodes with attend_at <= `now`, earliest first (ties in insertion
  // order), at most `limit` of them, and the earliest node not listed
  // (null when none): when the limit cut the list short, that node is due
  // too. Costs what it lists (times its logarithm), not the size of the
  // heap: the earliest node not listed yet is always the root or a child
  // of a listed node, so the walk keeps only those candidates.
  std::pair<std::vector<Node*>, Node*> due(MonoInstant now, std::size_t limit = SIZE_MAX) const {
    std::vector<Node*> out;
    if (heap_.empty()) return {out, nullptr};
    auto later = [this](std::uint32_t a, std::uint32_t b) { return before(heap_[b], heap_[a]); };
    std::vector<std::uint32_t> candidates{0};
    while (!candidates.empty()) {
      Node* n = heap_[candidates.front()];
      if (n->attend_at > now || out.size() >= limit) return {out, n};
      const std::uint32_t i = candidates.front();
      std::pop_heap(candidates.begin(), candidates.end(), later);
      candidates.pop_back();
      out.push_back(n);
      for (std::size_t c = 2 * std::size_t(i) + 1; c <= 2 * std::size_t(i) + 2 && c < heap_.size(); ++c) {
        candidates.push_back(static_cast<std::uint32_t>(c));
        std::push_heap(candidates.begin(), candidates.end(), later);
      }
    }
    return {out, nullptr};
  }

 private:
  static bool before(const Node* a, const Node* b) {
    if (a->attend_at != b->attend_at) return a->attend_at < b->attend_at;
    return a->attend_seq < b->attend_seq;
  }
  void place(std::uint32_t slot, Node* n) {
    heap_[slot] = n;
    n->attend_slot = slot;
  }
  void sift_up(std::uint32_t slot) {
    Node* n = heap_[slot];
    while (slot > 0) {
      const std::uint32_t parent = (slot - 1) / 2;
      if (!before(n, heap_[parent])) break;
      place(slot, heap_[parent]);
      slot = parent;
    }
    place(slot, n);
  }
  void sift_down(std::uint32_t slot) {
    Node* n = heap_[slot];
    const std::size_t len = heap_.size();
    while (true) {
      std::size_t c = 2 * std::size_t(slot) + 1;
      if (c >= len) break;
      if (c + 1 < len && before(heap_[c + 1], heap_[c])) ++c;
      if (!before(heap_[c], n)) break;
      place(slot, heap_[c]);
      slot = static_cast<std::uint32_t>(c);
    }
    place(slot, n);
  }

  std::vector<Node*> heap_;
  std::uint64_t next_seq_ = 0;
};

}  // namespace quarnrtd::ospf
