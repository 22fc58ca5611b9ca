// The index of the AS-external LSAs by ASBR and forwarding address (see
// extern_index.h).
#include "src/ospf/route/extern_index.h"

#include <algorithm>

namespace quarnrtd::ospf::route {

namespace {

std::uint64_t key_hash(const packet::ospfv2::LsaHdrKey& key) { return std::hash<packet::ospfv2::LsaHdrKey>{}(key); }

}  // namespace

std::uint64_t ExternalIndex::noted_hash(const Noted& n) { return key_hash(n.key); }

void ExternalIndex::note(const Key& key, base::Ipv4Addr fwd_addr) {
  const std::uint32_t fwd = fwd_addr.to_u32();
  Noted* found = find(key);
  if (found != nullptr) {
    Noted& noted = *found;
    if (noted.fwd == fwd) return;
    if (noted.fwd != 0) {
      auto f = by_fwd_.find(noted.fwd);
      if (f != by_fwd_.end()) {
        f->second.erase(key);
        if (f->second.empty()) by_fwd_.erase(f);
      }
    }
    noted.fwd = fwd;
  } else {
    auto& keys = by_asbr_[key.lsa_router_id];
    noted_.insert(key_hash(key), Noted{key, fwd, static_cast<std::uint32_t>(keys.size())}, noted_hash);
    keys.push_back(key);
  }
  if (fwd != 0) by_fwd_[fwd].insert(key);
}

void ExternalIndex::forget(const Key& key) {
  Noted* noted = find(key);
  if (noted == nullptr) return;
  if (noted->fwd != 0) {
    auto f = by_fwd_.find(noted->fwd);
    if (f != by_fwd_.end()) {
      f->second.erase(key);
      if (f->second.empty()) by_fwd_.erase(f);
    }
  }
  const std::uint32_t pos = noted->pos;
  noted_.erase(noted, noted_hash);
  auto a = by_asbr_.find(key.lsa_router_id);
  if (a == by_asbr_.end()) return;
  auto& keys = a->second;
  // The last key takes the place of the forgotten one.
  if (pos < keys.size() && keys[pos] == key) {
    if (pos + 1 != keys.size()) {
      keys[pos] = keys.back();
      find(keys[pos])->pos = pos;
    }
    keys.pop_back();
  }
  if (keys.empty()) by_asbr_.erase(a);
}

std::vector<ExternalIndex::Key> ExternalIndex::by_asbr(std::span<const packet::ospf::RouterId> asbrs) const {
  std::vector<Key> out;
  std::vector<packet::ospf::RouterId> seen;
  for (const auto id : asbrs) {
    // A router listed twice is taken once.
    if (std::find(seen.begin(), seen.end(), id) != seen.end()) continue;
    seen.push_back(id);
    auto it = by_asbr_.find(id);
    if (it != by_asbr_.end()) out.insert(out.end(), it->second.begin(), it->second.end());
  }
  return out;
}

std::vector<ExternalIndex::Key> ExternalIndex::by_forwarding_address(std::span<const base::Ipv4Net> nets) const {
  std::vector<Key> out;
  std::unordered_set<Key> seen;
  for (const auto& net : nets) {
    const std::uint32_t first = net.network().to_u32();
    const std::uint32_t last = net.broadcast().to_u32();
    for (auto it = by_fwd_.lower_bound(first); it != by_fwd_.end() && it->first <= last; ++it) {
      for (const auto& key : it->second) {
        if (seen.insert(key).second) out.push_back(key);
      }
    }
  }
  return out;
}

// ---------------------------------------------------------------- the table of noted keys

ExternalIndex::Noted* ExternalIndex::find(const Key& key) {
  return noted_.find(key_hash(key), [&](const Noted& n) { return n.key == key; });
}

}  // namespace quarnrtd::ospf::route
