// Flat containers keyed by IPv4 prefix, for the tables that grow with the
// routes (the RIB, the kernel sync's sets, the OSPF network route table and
// its reverse indexes): a map from prefix to entry and a set of prefixes.
// Each offers the part of std::unordered_map's (or std::unordered_set's)
// interface those tables, their views and their tests use, without a heap
// node per element. Prefixes come from the wire: both find their keys
// through a ProbeTable, whose probe runs a neighbour choosing the
// prefixes cannot make long.
//
// PrefixTable: entries live in slots of fixed-size chunks, found through
// an open-addressed index (ProbeTable) of 8-byte records, each a
// slot's position and its key's 32-bit hash, so that neither a lookup that
// misses nor a growth of the index reads a slot. An entry never moves while
// it is in the table: inserting never invalidates a reference or an
// iterator to another entry, erasing only those to the erased one. A freed
// slot is taken again by the next insert (the lowest free one); chunks at
// the end that are left empty go back to the heap, one spare kept.
//
// Iteration goes by slot position, which for a table only ever added to is
// the order of first insertion. For walks in slices (the views) each slot
// is a "bucket" of at most one entry: an entry keeps its bucket for as long
// as it stays in the table, and `bucket_count()`, the room of the chunk
// directory, changes only when the directory doubles (or the table is
// cleared), so that a walk started over on a changed count restarts at
// most a logarithmic number of times while the table grows.
//
// PrefixSet: the prefixes themselves in a ProbeTable, 8 bytes a
// slot; iteration in slot order (a hash order), and any insert or erase
// invalidates its iterators.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/src/fatal.h"
#include "base/src/ip.h"
#include "base/src/probe_table.h"

namespace base {

// A prefix's address with a marker bit for its length: the first host bit
// (none for a /32). Injective on prefixes without host bits but for a /32
// and the shorter prefix whose marker makes its address, and whatever the
// host bits, at most one prefix of each length shares a value: so that no
// set of prefixes from the wire can share one hash, and a ProbeTable they
// crowd spreads them again once it moves to a seeded mix.
inline std::uint32_t prefix_hash32(std::uint32_t addr, std::uint8_t len) {
  return len < 32 ? addr ^ (std::uint32_t{1} << (31 - len)) : addr;
}
inline std::uint32_t prefix_hash32(const Ipv4Net& n) { return prefix_hash32(n.addr().to_u32(), n.prefix_len()); }

template <class V>
class PrefixTable {
 public:
  using key_type = Ipv4Net;
  using mapped_type = V;
  // A key and its entry, named as std::pair names them. The key must not
  // be changed through a reference to it.
  struct value_type {
    Ipv4Net first;
    V second;

    // The entry default-initialised: its members' own initialisers, not a
    // zeroing of the whole slot first.
    explicit value_type(const Ipv4Net& k) : first(k) {}
    template <class A0, class... A>
    value_type(const Ipv4Net& k, A0&& a0, A&&... a)
        : first(k), second(std::forward<A0>(a0), std::forward<A>(a)...) {}
  };
  using size_type = std::size_t;

  // Slots per chunk.
  static constexpr std::uint32_t CHUNK = 256;

  template <bool Const>
  class Iter {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = PrefixTable::value_type;
    using difference_type = std::ptrdiff_t;
    using pointer = std::conditional_t<Const, const value_type*, value_type*>;
    using reference = std::conditional_t<Const, const value_type&, value_type&>;
    using Table = std::conditional_t<Const, const PrefixTable, PrefixTable>;

    Iter() = default;
    Iter(Table* t, std::uint32_t pos) : t_(t), pos_(pos) {}
    // A const iterator from a plain one.
    template <bool C = Const, class = std::enable_if_t<C>>
    Iter(const Iter<false>& o) : t_(o.t_), pos_(o.pos_) {}  // NOLINT: converts as the standard iterators do

    reference operator*() const { return *t_->slot(pos_); }
    pointer operator->() const { return t_->slot(pos_); }
    Iter& operator++() {
      pos_ = t_->next_live(pos_ + 1);
      return *this;
    }
    Iter operator++(int) {
      Iter old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const Iter& a, const Iter& b) { return a.pos_ == b.pos_; }

   private:
    friend class PrefixTable;
    template <bool>
    friend class Iter;
    Table* t_ = nullptr;
    std::uint32_t pos_ = NPOS;
  };
  using iterator = Iter<false>;
  using const_iterator = Iter<true>;
  // A bucket holds the entry of one slot, or nothing.
  using const_local_iterator = const value_type*;

  PrefixTable() = default;
  PrefixTable(const PrefixTable& o) { *this = o; }
  PrefixTable(PrefixTable&& o) noexcept { swap(o); }
  PrefixTable& operator=(const PrefixTable& o) {
    if (this == &o) return *this;
    clear();
    reserve(o.size());
    for (const auto& [k, v] : o) try_emplace(k, v);
    return *this;
  }
  PrefixTable& operator=(PrefixTable&& o) noexcept {
    if (this != &o) {
      clear();
      swap(o);
    }
    return *this;
  }
  ~PrefixTable() { clear(); }

  void swap(PrefixTable& o) noexcept {
    std::swap(chunks_, o.chunks_);
    std::swap(index_, o.index_);
    std::swap(size_, o.size_);
    std::swap(first_free_, o.first_free_);
    std::swap(room_, o.room_);
  }

  size_type size() const { return size_; }
  bool empty() const { return size_ == 0; }

  iterator begin() { return iterator(this, next_live(0)); }
  iterator end() { return iterator(this, NPOS); }
  const_iterator begin() const { return const_iterator(this, next_live(0)); }
  const_iterator end() const { return const_iterator(this, NPOS); }

  iterator find(const Ipv4Net& key) { return iterator(this, find_pos(key)); }
  const_iterator find(const Ipv4Net& key) const { return const_iterator(this, find_pos(key)); }
  size_type count(const Ipv4Net& key) const { return find_pos(key) != NPOS ? 1 : 0; }
  bool contains(const Ipv4Net& key) const { return find_pos(key) != NPOS; }

  V& at(const Ipv4Net& key) { return const_cast<V&>(std::as_const(*this).at(key)); }
  const V& at(const Ipv4Net& key) const {
    const std::uint32_t pos = find_pos(key);
    if (pos == NPOS) fatal("PrefixTable::at: no entry for the prefix");
    return slot(pos)->second;
  }
  V& operator[](const Ipv4Net& key) { return try_emplace(key).first->second; }

  // The entry of `key`, built from `args` when there is none; true when it
  // was built.
  template <class... Args>
  std::pair<iterator, bool> try_emplace(const Ipv4Net& key, Args&&... args) {
    const std::uint32_t h = hash32(key);
    if (const Rec* r = index_.find(h, match(key, h))) return {iterator(this, r->pos1 - 1), false};
    const std::uint32_t pos = take_slot();
    Chunk& c = *chunks_[pos / CHUNK];
    ::new (c.at(pos % CHUNK)) value_type(key, std::forward<Args>(args)...);
    c.set_live(pos % CHUNK);
    ++size_;
    index_.insert(h, Rec{pos + 1, h}, rec_hash);
    return {iterator(this, pos), true};
  }

  // Removes the entry; returns the iterator after it.
  iterator erase(const_iterator it) {
    const std::uint32_t pos = it.pos_;
    const std::uint32_t next = next_live(pos + 1);
    const std::uint32_t h = hash32(slot(pos)->first);
    Rec* r = index_.find(h, [pos](const Rec& e) { return e.pos1 == pos + 1; });
    if (r == nullptr) fatal("PrefixTable::erase: the entry is not indexed");
    index_.erase(r, rec_hash);
    free_slot(pos);
    return iterator(this, next);
  }
  iterator erase(iterator it) { return erase(const_iterator(it)); }
  size_type erase(const Ipv4Net& key) {
    const std::uint32_t pos = find_pos(key);
    if (pos == NPOS) return 0;
    erase(const_iterator(this, pos));
    return 1;
  }

  // Removes every entry and gives the room back.
  void clear() {
    chunks_.clear();
    chunks_.shrink_to_fit();
    index_.clear();
    size_ = 0;
    first_free_ = 0;
    room_ = 0;
  }

  // Room for `n` entries without growing the index or the chunk directory.
  void reserve(size_type n) {
    index_.reserve(n, rec_hash);
    grow_room((n + CHUNK - 1) / CHUNK);
  }

  // The same keys with equal entries, whatever the order (as
  // std::unordered_map compares).
  bool operator==(const PrefixTable& o) const {
    if (size_ != o.size_) return false;
    for (const auto& [k, v] : *this) {
      const auto it = o.find(k);
      if (it == o.end() || !(it->second == v)) return false;
    }
    return true;
  }

  // The index records a lookup of `key` reads, up to the one of `key` or
  // the end of its probe run (for measuring what crafted keys cost).
  size_type probes(const Ipv4Net& key) const {
    size_type n = 0;
    const std::uint32_t h = hash32(key);
    const auto is_key = match(key, h);
    index_.find(h, [&](const Rec& r) {
      ++n;
      return is_key(r);
    });
    return n;
  }
  // Whether the index has moved to a seeded mix (base/src/probe_table.h).
  bool seeded() const { return index_.seeded(); }

  // ---- buckets, for walks in slices (see the file comment).
  size_type bucket_count() const { return room_ * CHUNK; }
  const_local_iterator begin(size_type b) const { return live(b) ? slot(static_cast<std::uint32_t>(b)) : nullptr; }
  const_local_iterator end(size_type b) const { return live(b) ? slot(static_cast<std::uint32_t>(b)) + 1 : nullptr; }

  // Bytes the table holds besides what the entries own themselves: slots,
  // chunk directory and index (for measuring what a route costs).
  size_type footprint() const {
    return chunks_.size() * sizeof(Chunk) + chunks_.capacity() * sizeof(chunks_[0]) +
           index_.capacity() * sizeof(Rec);
  }

 private:
  static constexpr std::uint32_t NPOS = 0xFFFFFFFF;
  static constexpr std::uint32_t WORDS = CHUNK / 64;

  // An index record: the slot's position plus one (0: a free record) and
  // the hash of the slot's key.
  struct Rec {
    std::uint32_t pos1 = 0;
    std::uint32_t hash = 0;
    bool free() const { return pos1 == 0; }
  };
  static std::uint64_t rec_hash(const Rec& r) { return r.hash; }

  static std::uint32_t hash32(const Ipv4Net& n) { return prefix_hash32(n); }
  auto match(const Ipv4Net& key, std::uint32_t h) const {
    return [this, &key, h](const Rec& r) { return r.hash == h && slot(r.pos1 - 1)->first == key; };
  }

  struct Chunk {
    std::array<std::uint64_t, WORDS> live{};
    std::uint32_t count = 0;
    // Left uninitialised: a slot holds an object only while it is live.
    alignas(value_type) std::byte raw[CHUNK * sizeof(value_type)];

    Chunk() {}  // NOLINT: not `= default`, which would zero the slots first
    Chunk(const Chunk&) = delete;
    Chunk& operator=(const Chunk&) = delete;
    ~Chunk() { destroy_all(); }

    value_type* at(std::uint32_t i) { return std::launder(reinterpret_cast<value_type*>(raw) + i); }
    const value_type* at(std::uint32_t i) const {
      return std::launder(reinterpret_cast<const value_type*>(raw) + i);
    }
    bool is_live(std::uint32_t i) const { return (live[i / 64] >> (i % 64)) & 1; }
    void set_live(std::uint32_t i) {
      live[i / 64] |= std::uint64_t(1) << (i % 64);
      ++count;
    }
    void destroy(std::uint32_t i) {
      at(i)->~value_type();
      live[i / 64] &= ~(std::uint64_t(1) << (i % 64));
      --count;
    }
    void destroy_all() {
      for (std::uint32_t w = 0; w < WORDS; ++w) {
        for (std::uint64_t bits = live[w]; bits != 0; bits &= bits - 1) at(w * 64 + std::countr_zero(bits))->~value_type();
        live[w] = 0;
      }
      count = 0;
    }
    // The lowest free slot (the chunk is not full).
    std::uint32_t first_free() const {
      for (std::uint32_t w = 0;; ++w) {
        if (~live[w] != 0) return w * 64 + std::countr_zero(~live[w]);
      }
    }
  };

  value_type* slot(std::uint32_t pos) { return chunks_[pos / CHUNK]->at(pos % CHUNK); }
  const value_type* slot(std::uint32_t pos) const { return chunks_[pos / CHUNK]->at(pos % CHUNK); }
  bool live(size_type pos) const { return pos / CHUNK < chunks_.size() && chunks_[pos / CHUNK]->is_live(pos % CHUNK); }

  std::uint32_t find_pos(const Ipv4Net& key) const {
    const std::uint32_t h = hash32(key);
    const Rec* r = index_.find(h, match(key, h));
    return r != nullptr ? r->pos1 - 1 : NPOS;
  }

  // The first live position at or after `pos`, or NPOS.
  std::uint32_t next_live(std::uint32_t pos) const {
    for (std::uint32_t c = pos / CHUNK; c < chunks_.size(); ++c) {
      const Chunk& ch = *chunks_[c];
      std::uint32_t i = c == pos / CHUNK ? pos % CHUNK : 0;
      if (ch.count == 0) continue;
      for (std::uint32_t w = i / 64; w < WORDS; ++w) {
        std::uint64_t bits = ch.live[w];
        if (w == i / 64) bits &= ~std::uint64_t(0) << (i % 64);
        if (bits != 0) return c * CHUNK + w * 64 + std::countr_zero(bits);
      }
    }
    return NPOS;
  }

  void grow_room(std::size_t chunks) {
    if (chunks <= room_) return;
    std::size_t room = room_ == 0 ? 1 : room_;
    while (room < chunks) room *= 2;
    chunks_.reserve(room);
    room_ = room;
  }

  std::uint32_t take_slot() {
    while (first_free_ < chunks_.size() && chunks_[first_free_]->count == CHUNK) ++first_free_;
    if (first_free_ == chunks_.size()) {
      if (chunks_.size() >= NPOS / CHUNK) fatal("PrefixTable: too many entries");
      grow_room(chunks_.size() + 1);
      chunks_.push_back(std::unique_ptr<Chunk>(new Chunk));
    }
    return first_free_ * CHUNK + chunks_[first_free_]->first_free();
  }

  void free_slot(std::uint32_t pos) {
    const std::uint32_t c = pos / CHUNK;
    chunks_[c]->destroy(pos % CHUNK);
    --size_;
    if (c < first_free_) first_free_ = c;
    // Empty chunks at the end go, but one: a table that shrinks and grows
    // across a chunk's edge does not allocate a chunk each time.
    while (chunks_.size() >= 2 && chunks_.back()->count == 0 && chunks_[chunks_.size() - 2]->count == 0) {
      chunks_.pop_back();
    }
    if (first_free_ > chunks_.size()) first_free_ = static_cast<std::uint32_t>(chunks_.size());
  }

  std::vector<std::unique_ptr<Chunk>> chunks_;
  ProbeTable<Rec> index_;
  std::size_t size_ = 0;
  // No chunk below this one has a free slot.
  std::uint32_t first_free_ = 0;
  // Chunks the directory holds room for: a power of two, or 0.
  std::size_t room_ = 0;
};

class PrefixSet {
  // A prefix, packed: address, length and whether the slot is used.
  struct Slot {
    std::uint32_t addr = 0;
    std::uint8_t len = 0;
    bool used = false;
    bool free() const { return !used; }
    Ipv4Net net() const { return *Ipv4Net::make(Ipv4Addr(addr), len); }
    bool is(const Ipv4Net& n) const { return addr == n.addr().to_u32() && len == n.prefix_len(); }
  };
  static std::uint64_t slot_hash(const Slot& s) { return prefix_hash32(s.addr, s.len); }

 public:
  using key_type = Ipv4Net;
  using value_type = Ipv4Net;
  using size_type = std::size_t;

  // Yields the prefixes by value.
  class const_iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = Ipv4Net;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = Ipv4Net;

    const_iterator() = default;
    const_iterator(const Slot* p, const Slot* end) : p_(p), end_(end) { skip(); }
    Ipv4Net operator*() const { return p_->net(); }
    const_iterator& operator++() {
      ++p_;
      skip();
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.p_ == b.p_; }

   private:
    void skip() {
      while (p_ != end_ && p_->free()) ++p_;
    }
    const Slot* p_ = nullptr;
    const Slot* end_ = nullptr;
  };
  using iterator = const_iterator;

  PrefixSet() = default;
  PrefixSet(std::initializer_list<Ipv4Net> init) {
    for (const auto& n : init) insert(n);
  }

  size_type size() const { return t_.size(); }
  bool empty() const { return t_.size() == 0; }
  const_iterator begin() const {
    const auto s = t_.slots();
    return const_iterator(s.data(), s.data() + s.size());
  }
  const_iterator end() const {
    const auto s = t_.slots();
    return const_iterator(s.data() + s.size(), s.data() + s.size());
  }

  size_type count(const Ipv4Net& n) const { return contains(n) ? 1 : 0; }
  bool contains(const Ipv4Net& n) const {
    return t_.find(prefix_hash32(n), [&n](const Slot& s) { return s.is(n); }) != nullptr;
  }
  // True when the prefix was not in the set.
  bool insert(const Ipv4Net& n) {
    const std::uint32_t h = prefix_hash32(n);
    if (t_.find(h, [&n](const Slot& s) { return s.is(n); }) != nullptr) return false;
    t_.insert(h, Slot{n.addr().to_u32(), n.prefix_len(), true}, slot_hash);
    return true;
  }
  size_type erase(const Ipv4Net& n) {
    Slot* s = t_.find(prefix_hash32(n), [&n](const Slot& e) { return e.is(n); });
    if (s == nullptr) return 0;
    t_.erase(s, slot_hash);
    return 1;
  }
  void reserve(size_type n) { t_.reserve(n, slot_hash); }
  void clear() { t_.clear(); }
  // Erases the prefixes for which `pred` holds (as std::erase_if does);
  // returns how many. They are picked first, then erased.
  template <class Pred>
  friend size_type erase_if(PrefixSet& s, Pred pred) {
    std::vector<Ipv4Net> doomed;
    for (const Ipv4Net n : s) {
      if (pred(n)) doomed.push_back(n);
    }
    for (const Ipv4Net& n : doomed) s.erase(n);
    return doomed.size();
  }
  // Brings the slot where `n` would lie into the cache ahead of a lookup.
  void prefetch(const Ipv4Net& n) const { t_.prefetch(prefix_hash32(n)); }
  // Bytes the slots take.
  size_type footprint() const { return t_.capacity() * sizeof(Slot); }
  // The slots a lookup of `n` reads, up to the one of `n` or the end of
  // its probe run, and whether the table has moved to a seeded mix.
  size_type probes(const Ipv4Net& n) const {
    size_type count = 0;
    t_.find(prefix_hash32(n), [&](const Slot& s) {
      ++count;
      return s.is(n);
    });
    return count;
  }
  bool seeded() const { return t_.seeded(); }

  // The same prefixes as `o`, any set that counts its elements.
  template <class Set>
  bool same_as(const Set& o) const {
    if (o.size() != size()) return false;
    for (const auto& n : o) {
      if (!contains(n)) return false;
    }
    return true;
  }
  bool operator==(const PrefixSet& o) const { return same_as(o); }
  template <class Set>
    requires(!std::is_same_v<Set, PrefixSet>)
  friend bool operator==(const PrefixSet& a, const Set& b) {
    return a.same_as(b);
  }

 private:
  ProbeTable<Slot> t_;
};

}  // namespace base
