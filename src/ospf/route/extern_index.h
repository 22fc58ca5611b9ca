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
  // for none).
  void note(const Key& key, base::Ipv4Addr fwd_addr);
  void forget(const Key& key);

  // The keys advertised by any of `asbrs`, each once.
  std::vector<Key> by_asbr(std::span<const packet::ospf::RouterId> asbrs) const;
  // The keys whose forwarding address lies in any of `nets`, each once.
  std::vector<Key> by_forwarding_address(std::span<const base::Ipv4Net> nets) const;

  std::size_t size() const { return noted_.size(); }

 private:
  // What the index holds of one noted key; a free slot has pos FREE.
  struct Noted {
    Key key;
    std::uint32_t fwd = 0;     // forwarding address, host order (0 none)
    std::uint32_t pos = FREE;  // position in its router's list in by_asbr_
    bool free() const { return pos == FREE; }
  };
  static constexpr std::uint32_t FREE = UINT32_MAX;

  static std::uint64_t noted_hash(const Noted& n);
  // The entry of `key`, or null.
  Noted* find(const Key& key);

  // Advertising router -> its keys, unordered; a list, so that a
  // router's keys are read from one place.
  std::unordered_map<packet::ospf::RouterId, std::vector<Key>> by_asbr_;
  // Forwarding address (host order) -> keys; ordered, so that the
  // addresses inside a network are one range.
  std::map<std::uint32_t, std::unordered_set<Key>> by_fwd_;
  // Every noted key. Its position lets `forget` take it out of its
  // router's list at once: a flush of a whole table forgets every key.
  // Only looked up, never walked.
  base::ProbeTable<Noted> noted_;
};

}  // namespace quarnrtd::ospf::route
