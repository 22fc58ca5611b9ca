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
  // order), and the earliest node after them (null when none). Costs what
  // it finds, not the size of the heap.
  std::pair<std::vector<Node*>, Node*> due(MonoInstant now) const {
    std::vector<Node*> out;
    Node* next = nullptr;
    if (heap_.empty()) return {out, next};
    // Due nodes form a subtree at the root; the earliest of the rest is
    // one of its children that is not due.
    std::vector<std::uint32_t> stack{0};
    while (!stack.empty()) {
      const std::uint32_t i = stack.back();
      stack.pop_back();
      Node* n = heap_[i];
      if (n->attend_at > now) {
        if (next == nullptr || before(n, next)) next = n;
        continue;
      }
      out.push_back(n);
      for (std::size_t c = 2 * std::size_t(i) + 1; c <= 2 * std::size_t(i) + 2 && c < heap_.size(); ++c) {
        stack.push_back(static_cast<std::uint32_t>(c));
      }
    }
    std::sort(out.begin(), out.end(), before);
    return {out, next};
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
