// The prefixes waiting for a kernel write, and the order they leave in.
// The kernel's routing trie pays for the order of our writes: a run of
// neighbouring prefixes, added or deleted one after another, fills or
// empties one part of the trie at a time, and the trie reshapes that part
// and updates its nodes' bookkeeping at every write (deleting 131,072
// /26s in prefix order costs the kernel several times what the same
// deletes cost spread over the table; bench/kernel_order_bench.cc). The
// RIB hands over its changes in the order OSPF learnt them, which for a
// peer's redistributed routes is close to prefix order. The spread covers
// only what is queued: the kernel sync holds a growing withdrawal so that
// the queue holds all of it (src/rib/kernel_sync.h).
//
// So the queue is a sweep over the prefixes ordered by their address with
// its bits reversed: neighbours in the trie leave it far apart. Each pop
// takes the next prefix at or after the sweep's position and wraps to the
// start at the end, so a prefix queued behind the position waits one
// sweep at most and none waits for ever. A prefix is queued once, however
// often it is pushed. Every operation costs O(log n); nothing walks the
// queue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>

#include "base/src/ip.h"

namespace quarnrtd::rib {

class KernelWriteQueue {
 public:
  // Queues the prefix unless it is queued; true when it was not.
  bool push(const base::Ipv4Net& prefix) { return keys_.insert(key_of(prefix)).second; }
  // Takes the next prefix of the sweep.
  std::optional<base::Ipv4Net> pop() {
    if (keys_.empty()) return std::nullopt;
    auto it = keys_.lower_bound(next_);
    if (it == keys_.end()) it = keys_.begin();
    const std::uint64_t key = *it;
    keys_.erase(it);
    next_ = key + 1;
    return prefix_of(key);
  }
  // Queues the prefix and moves the sweep back to it, so that it is the
  // next one taken: the prefixes of a run of pops without a wrap, pushed
  // back last first, leave again in the order they left.
  void push_front(const base::Ipv4Net& prefix) {
    const std::uint64_t key = key_of(prefix);
    keys_.insert(key);
    next_ = key;
  }
  bool contains(const base::Ipv4Net& prefix) const { return keys_.contains(key_of(prefix)); }
  bool empty() const { return keys_.empty(); }
  std::size_t size() const { return keys_.size(); }

 private:
  static std::uint32_t reverse(std::uint32_t v) {
    v = ((v >> 1) & 0x55555555u) | ((v & 0x55555555u) << 1);
    v = ((v >> 2) & 0x33333333u) | ((v & 0x33333333u) << 2);
    v = ((v >> 4) & 0x0f0f0f0fu) | ((v & 0x0f0f0f0fu) << 4);
    v = ((v >> 8) & 0x00ff00ffu) | ((v & 0x00ff00ffu) << 8);
    return (v >> 16) | (v << 16);
  }
  // The address with its bits reversed, then the length: one key per
  // prefix as stored (host bits included), and back.
  static std::uint64_t key_of(const base::Ipv4Net& p) {
    return (std::uint64_t{reverse(p.addr().to_u32())} << 8) | p.prefix_len();
  }
  static base::Ipv4Net prefix_of(std::uint64_t key) {
    return *base::Ipv4Net::make(base::Ipv4Addr(reverse(static_cast<std::uint32_t>(key >> 8))),
                                static_cast<std::uint8_t>(key & 0xff));
  }

  std::set<std::uint64_t> keys_;
  // Where the sweep goes on: the key after the last one taken.
  std::uint64_t next_ = 0;
};

}  // namespace quarnrtd::rib
