// The AS-external LSAs the AS-external calculation has taken, indexed by
// what makes their path change: the advertising router (its path as an
// ASBR) and the forwarding address (our internal route to it). A change
// of an ASBR or of an internal route then finds its externals through the
// index, whatever the size of the AS database.
//
// The index is kept by the calculation itself: every instance it takes off
// the AS queue is noted (replacing what an earlier instance of the same
// key noted), a MaxAge instance is forgotten. It holds keys only; whoever
// requeues looks each key up in the AS database, where an LSA gone
// meanwhile is simply not found.
//
// Only AS-external keys are noted, so the type is not stored: a router's
// list holds Link State IDs (4 bytes a key), a noted key takes 12 bytes,
// and the forwarding address, which few LSAs carry, is kept apart.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/src/ip.h"
#include "base/src/probe_table.h"
#include "packet/src/ospf.h"
#include "packet/src/ospfv2.h"

namespace quarnrtd::ospf::route {

class ExternalIndex {
 public:
  using Key = packet::ospfv2::LsaHdrKey;

  // The instance of `key` just taken, with its forwarding address (0.0.0.0
  // for none). `key` must be an AS-external-LSA's.
  void note(const Key& key, base::Ipv4Addr fwd_addr);
  // A key never noted (of any type) is ignored.
  void forget(const Key& key);

  // The keys advertised by any of `asbrs`, each once.
  std::vector<Key> by_asbr(std::span<const packet::ospf::RouterId> asbrs) const;
  // The same, appended to `out` (whose room an earlier call may have left).
  void by_asbr(std::span<const packet::ospf::RouterId> asbrs, std::vector<Key>& out) const;
  // The keys whose forwarding address lies in any of `nets`, each once.
  std::vector<Key> by_forwarding_address(std::span<const base::Ipv4Net> nets) const;

  std::size_t size() const { return noted_.size(); }

 private:
  // What the index holds of one noted key; a free slot has pos FREE.
  struct Noted {
    std::uint32_t lsa_id = 0;  // host order
    std::uint32_t router = 0;  // host order
    // Position in its router's list in by_asbr_, and HAS_FWD when the key
    // has a forwarding address (in fwd_of_).
    std::uint32_t pos = FREE;
    bool free() const { return pos == FREE; }
    std::uint32_t at() const { return pos & ~HAS_FWD; }
  };
  static constexpr std::uint32_t FREE = UINT32_MAX;
  static constexpr std::uint32_t HAS_FWD = std::uint32_t(1) << 31;

  static std::uint64_t noted_hash(const Noted& n);
  // The entry of `key`, or null.
  Noted* find(const Key& key);
  // Takes `key` out of by_fwd_ and fwd_of_.
  void drop_fwd(const Key& key);

  // Advertising router -> the Link State IDs of its keys, unordered; a
  // list, so that a router's keys are read from one place.
  std::unordered_map<packet::ospf::RouterId, std::vector<packet::ospf::LinkStateId>> by_asbr_;
  // Forwarding address (host order) -> keys; ordered, so that the
  // addresses inside a network are one range.
  std::map<std::uint32_t, std::unordered_set<Key>> by_fwd_;
  // The forwarding address (host order) of each key that has one.
  std::unordered_map<Key, std::uint32_t> fwd_of_;
  // Every noted key. Its position lets `forget` take it out of its
  // router's list at once: a flush of a whole table forgets every key.
  // Only looked up, never walked.
  base::ProbeTable<Noted> noted_;
};

}  // namespace quarnrtd::ospf::route
