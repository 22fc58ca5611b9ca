// The index of the AS-external LSAs by ASBR and forwarding address (see
// extern_index.h).
#include "src/ospf/route/extern_index.h"

#include <algorithm>

namespace quarnrtd::ospf::route {

void ExternalIndex::note(const Key& key, base::Ipv4Addr fwd_addr) {
  const std::uint32_t fwd = fwd_addr.to_u32();
  auto [it, fresh] = fwd_of_.try_emplace(key, Noted{fwd, 0});
  if (!fresh) {
    if (it->second.fwd == fwd) return;
    if (it->second.fwd != 0) {
      auto f = by_fwd_.find(it->second.fwd);
      if (f != by_fwd_.end()) {
        f->second.erase(key);
        if (f->second.empty()) by_fwd_.erase(f);
      }
    }
    it->second.fwd = fwd;
  } else {
    auto& keys = by_asbr_[key.lsa_router_id];
    it->second.pos = static_cast<std::uint32_t>(keys.size());
    keys.push_back(key);
  }
  if (fwd != 0) by_fwd_[fwd].insert(key);
}

void ExternalIndex::forget(const Key& key) {
  auto it = fwd_of_.find(key);
  if (it == fwd_of_.end()) return;
  if (it->second.fwd != 0) {
    auto f = by_fwd_.find(it->second.fwd);
    if (f != by_fwd_.end()) {
      f->second.erase(key);
      if (f->second.empty()) by_fwd_.erase(f);
    }
  }
  const std::uint32_t pos = it->second.pos;
  fwd_of_.erase(it);
  auto a = by_asbr_.find(key.lsa_router_id);
  if (a == by_asbr_.end()) return;
  auto& keys = a->second;
  // The last key takes the place of the forgotten one.
  if (pos < keys.size() && keys[pos] == key) {
    if (pos + 1 != keys.size()) {
      keys[pos] = keys.back();
      fwd_of_.at(keys[pos]).pos = pos;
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

}  // namespace quarnrtd::ospf::route
