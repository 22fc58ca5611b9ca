// The index of the AS-external LSAs by ASBR and forwarding address (see
// extern_index.h).
#include "src/ospf/route/extern_index.h"

#include <algorithm>
#include <bit>

namespace quarnrtd::ospf::route {

void ExternalIndex::note(const Key& key, base::Ipv4Addr fwd_addr) {
  const std::uint32_t fwd = fwd_addr.to_u32();
  bool fresh = false;
  Noted& noted = take(key, fresh);
  if (!fresh) {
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
    noted.fwd = fwd;
    noted.pos = static_cast<std::uint32_t>(keys.size());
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
  erase(*noted);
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
  by_asbr(asbrs, out);
  return out;
}

void ExternalIndex::by_asbr(std::span<const packet::ospf::RouterId> asbrs, std::vector<Key>& out) const {
  // The routers' lists first, each router once (one listed twice is
  // taken once), so that the keys are copied with one reservation.
  std::vector<const std::vector<Key>*> lists;
  std::vector<packet::ospf::RouterId> seen;
  std::size_t total = 0;
  for (const auto id : asbrs) {
    if (std::find(seen.begin(), seen.end(), id) != seen.end()) continue;
    seen.push_back(id);
    auto it = by_asbr_.find(id);
    if (it == by_asbr_.end()) continue;
    lists.push_back(&it->second);
    total += it->second.size();
  }
  out.reserve(out.size() + total);
  for (const auto* keys : lists) out.insert(out.end(), keys->begin(), keys->end());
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

std::size_t ExternalIndex::home(const Key& key) const {
  // The key's hash leaves its low bits to the advertising router alone,
  // the same for all of one ASBR's keys: the slot comes from the top bits
  // of a multiplicative mix instead.
  std::uint64_t h = std::hash<Key>{}(key);
  h ^= h >> 32;
  h *= 0x9E3779B97F4A7C15ull;
  return static_cast<std::size_t>(h >> (64 - std::countr_zero(noted_.size())));
}

ExternalIndex::Noted* ExternalIndex::find(const Key& key) {
  if (noted_count_ == 0) return nullptr;
  for (std::size_t i = home(key);; i = (i + 1) & (noted_.size() - 1)) {
    Noted& s = noted_[i];
    if (s.pos == FREE) return nullptr;
    if (s.key == key) return &s;
  }
}

ExternalIndex::Noted& ExternalIndex::take(const Key& key, bool& fresh) {
  if (Noted* s = find(key)) {
    fresh = false;
    return *s;
  }
  if ((noted_count_ + 1) * 5 > noted_.size() * 4) resize(noted_.empty() ? 16 : noted_.size() * 2);
  std::size_t i = home(key);
  while (noted_[i].pos != FREE) i = (i + 1) & (noted_.size() - 1);
  noted_[i] = Noted{key, 0, 0};
  ++noted_count_;
  fresh = true;
  return noted_[i];
}

void ExternalIndex::erase(Noted& slot) {
  const std::size_t mask = noted_.size() - 1;
  std::size_t hole = static_cast<std::size_t>(&slot - noted_.data());
  // A later slot of the same probe run moves into the hole unless its
  // home lies after the hole (cyclically), where a lookup would no
  // longer pass the hole to reach it.
  for (std::size_t j = (hole + 1) & mask; noted_[j].pos != FREE; j = (j + 1) & mask) {
    const std::size_t h = home(noted_[j].key);
    const bool stays = hole <= j ? (hole < h && h <= j) : (hole < h || h <= j);
    if (stays) continue;
    noted_[hole] = noted_[j];
    hole = j;
  }
  noted_[hole].pos = FREE;
  --noted_count_;
  // A flushed table gives its room back.
  if (noted_.size() > 16 && noted_count_ * 8 < noted_.size()) resize(noted_.size() / 2);
}

void ExternalIndex::resize(std::size_t room) {
  std::vector<Noted> old(room);
  old.swap(noted_);
  for (const Noted& s : old) {
    if (s.pos == FREE) continue;
    std::size_t i = home(s.key);
    while (noted_[i].pos != FREE) i = (i + 1) & (noted_.size() - 1);
    noted_[i] = s;
  }
}

}  // namespace quarnrtd::ospf::route
