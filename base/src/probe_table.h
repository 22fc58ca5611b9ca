// An open-addressed hash table of small plain entries, for the indexes
// that grow with a database (hundreds of thousands of LSA keys): an entry
// costs its slot, with no node of its own and no bucket.
//
// Linear probing in a power of two of slots, at most MaxFill percent full
// (4/5 by default: the fuller, the fewer bytes an entry costs and the
// longer the probe runs that lookups and erases walk). The home
// slot comes from the top bits of a multiplicative mix of the key's hash,
// so a hash whose low bits vary little still spreads. An erase shifts back
// the entries probed past the hole (no tombstones: a lookup never walks
// dead entries), and a table mostly emptied gives its room back.
//
// Keys come from the wire, and a table first mixes their hashes with a
// fixed mix, the golden ratio's, which lays keys in arithmetic progression
// (router ids or prefixes one after the other) about evenly apart, in
// short probe runs: cheaper for them than any seeded mix, whose runs are
// those of random slots. Anyone can compute it, though, so a neighbour
// could choose keys that gather in one run: an insert or a rehash that
// would make a run of CROWDED_RUN slots moves the table, for good, to a
// mix the process's seed draws (base/src/wire_hash.h), and rehashes it.
// On the fixed mix no run reaches CROWDED_RUN slots, so no lookup walks
// further; on the seeded one nobody outside knows which keys share a run.
// Hashes should then be the keys themselves, or functions of them that
// few keys share: keys with one hash share a run under any mix.
//
// The table does not know keys: a caller passes the hash of the key it
// looks for and a predicate that tells an entry of that key, and, to the
// calls that move entries (insert, erase), a function giving an entry's
// hash. So an entry may be a bare position whose key lies elsewhere.
// Several entries may share a key (insert never looks); `visit` sees them
// all. A default-constructed Entry is a free slot, and `free()` on an
// entry says whether it is one.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "base/src/wire_hash.h"

namespace base {

// Fold the high half onto the low half, times 2^64 / phi.
inline constexpr SlotMix FIXED_SLOT_MIX{{1, 0x9E3779B97F4A7C15ull}};
// A probe run this long moves a table off FIXED_SLOT_MIX.
inline constexpr std::size_t CROWDED_RUN = 32;

// The length of the run that an entry in free slot `i` of `slots` (a
// power of two of them, one free at least) would make, counted up to
// CROWDED_RUN.
template <class Slot>
std::size_t run_through(std::span<const Slot> slots, std::size_t i) {
  const std::size_t mask = slots.size() - 1;
  std::size_t run = 1;
  for (std::size_t j = (i - 1) & mask; run < CROWDED_RUN && !slots[j].free(); j = (j - 1) & mask) ++run;
  for (std::size_t j = (i + 1) & mask; run < CROWDED_RUN && !slots[j].free(); j = (j + 1) & mask) ++run;
  return run;
}

// Whether a run of `slots` (a power of two of them) holds CROWDED_RUN
// slots or more.
template <class Slot>
bool crowded(std::span<const Slot> slots) {
  std::size_t run = 0;
  // Twice round, so that a run across the end is counted whole.
  for (std::size_t n = 0; n < 2 * slots.size(); ++n) {
    run = slots[n & (slots.size() - 1)].free() ? 0 : run + 1;
    if (run >= CROWDED_RUN) return true;
  }
  return false;
}

template <class Entry, unsigned MaxFill = 80>
class ProbeTable {
  static_assert(MaxFill > 0 && MaxFill < 100);

 public:
  ProbeTable() = default;
  // A table on `seed`'s mix from the start (tests).
  explicit ProbeTable(const WireSeed& seed) : mix_(seed.slot_mix), seeded_(true) {}

  // Whether the table has moved to a seeded mix.
  bool seeded() const { return seeded_; }

  std::size_t size() const { return count_; }
  // Slots held (for measuring what the table costs).
  std::size_t capacity() const { return slots_.size(); }
  // Every slot, free ones included, in slot order: for a walk over all
  // entries (valid until the next insert or erase).
  std::span<const Entry> slots() const { return slots_; }

  // The next insert grows the table (and moves every entry).
  bool full() const { return (count_ + 1) * 100 > slots_.size() * MaxFill; }

  // Empties the table and gives its room back.
  void clear() {
    slots_.clear();
    slots_.shrink_to_fit();
    count_ = 0;
  }

  // The first entry of the probe run of `hash` for which `match` holds,
  // or null.
  template <class Match>
  Entry* find(std::uint64_t hash, Match&& match) {
    Entry* found = nullptr;
    visit(hash, match, [&](Entry& e) {
      found = &e;
      return false;
    });
    return found;
  }
  template <class Match>
  const Entry* find(std::uint64_t hash, Match&& match) const {
    const Entry* found = nullptr;
    visit(hash, match, [&](const Entry& e) {
      found = &e;
      return false;
    });
    return found;
  }

  // Calls `f(entry)` for the entries of the probe run of `hash` for which
  // `match` holds, until it returns false. `f` must not insert or erase.
  template <class Match, class F>
  void visit(std::uint64_t hash, Match&& match, F&& f) {
    if (count_ == 0) return;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = home(hash); !slots_[i].free(); i = (i + 1) & mask) {
      if (match(slots_[i]) && !f(slots_[i])) return;
    }
  }
  template <class Match, class F>
  void visit(std::uint64_t hash, Match&& match, F&& f) const {
    if (count_ == 0) return;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = home(hash); !slots_[i].free(); i = (i + 1) & mask) {
      if (match(slots_[i]) && !f(slots_[i])) return;
    }
  }

  // Asks for the home slot of `hash` to be brought into the cache, so that
  // a lookup soon after does not wait for it.
  void prefetch(std::uint64_t hash) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[home(hash)]);
  }

  // Stores `entry` (not free) in the probe run of `hash`; returns where
  // it lies, valid until the next insert or erase.
  template <class HashOf>
  Entry& insert(std::uint64_t hash, const Entry& entry, HashOf&& hash_of) {
    if (full()) resize(slots_.empty() ? MIN_SLOTS : slots_.size() * 2, hash_of);
    std::size_t i = free_slot(hash);
    if (!seeded_ && run_through<Entry>(slots_, i) >= CROWDED_RUN) {
      reseed(hash_of);
      i = free_slot(hash);
    }
    slots_[i] = entry;
    ++count_;
    return slots_[i];
  }

  // Frees the slot of `entry` (a pointer find or visit gave).
  template <class HashOf>
  void erase(Entry* entry, HashOf&& hash_of) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t hole = static_cast<std::size_t>(entry - slots_.data());
    // A later entry of the same probe run moves into the hole unless its
    // home lies after the hole (cyclically), where a lookup would no
    // longer pass the hole to reach it.
    for (std::size_t j = (hole + 1) & mask; !slots_[j].free(); j = (j + 1) & mask) {
      const std::size_t h = home(hash_of(slots_[j]));
      const bool stays = hole <= j ? (hole < h && h <= j) : (hole < h || h <= j);
      if (stays) continue;
      slots_[hole] = slots_[j];
      hole = j;
    }
    slots_[hole] = Entry{};
    --count_;
    if (slots_.size() > MIN_SLOTS && count_ * 8 < slots_.size()) resize(slots_.size() / 2, hash_of);
  }

  // Room for `n` entries without growing.
  template <class HashOf>
  void reserve(std::size_t n, HashOf&& hash_of) {
    std::size_t room = slots_.empty() ? MIN_SLOTS : slots_.size();
    while (n * 100 > room * MaxFill) room *= 2;
    if (room != slots_.size()) resize(room, hash_of);
  }

 private:
  static constexpr std::size_t MIN_SLOTS = 16;

  std::size_t home(std::uint64_t hash) const {
    const auto bits = static_cast<unsigned>(std::countr_zero(slots_.size()));
    return static_cast<std::size_t>(seeded_ ? mix_.slot(hash, bits) : FIXED_SLOT_MIX.slot(hash, bits));
  }

  // The first free slot of the probe run of `hash`.
  std::size_t free_slot(std::uint64_t hash) const {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = home(hash);
    while (!slots_[i].free()) i = (i + 1) & mask;
    return i;
  }

  template <class HashOf>
  void reseed(HashOf& hash_of) {
    mix_ = wire_seed().slot_mix;
    seeded_ = true;
    resize(slots_.size(), hash_of);
  }

  template <class HashOf>
  void resize(std::size_t room, HashOf& hash_of) {
    std::vector<Entry> old(room);
    old.swap(slots_);
    const std::size_t mask = slots_.size() - 1;
    for (const Entry& e : old) {
      if (e.free()) continue;
      std::size_t i = home(hash_of(e));
      while (!slots_[i].free()) i = (i + 1) & mask;
      slots_[i] = e;
    }
    // An empty table has no run to look for (a reserve before the first
    // insert would otherwise walk every slot of the new room).
    if (!seeded_ && count_ != 0 && crowded<Entry>(slots_)) reseed(hash_of);
  }

  // The seeded mix, once `seeded_`.
  SlotMix mix_;
  bool seeded_ = false;
  std::vector<Entry> slots_;
  std::size_t count_ = 0;
};

}  // namespace base
