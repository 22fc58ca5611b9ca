// The index of the AS-external LSAs by ASBR and forwarding address (see
// extern_index.h).
#include "src/ospf/route/extern_index.h"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <utility>

#include "base/src/fatal.h"

namespace quarnrtd::ospf::route {

namespace {

using packet::ospf::LinkStateId;
using packet::ospf::RouterId;
using packet::ospfv2::LsaType;

// The ProbeTable mixes it with the process's seed.
std::uint64_t key_hash(const packet::ospfv2::LsaHdrKey& key) { return key.word(); }

// Rebuilds a full key from the two parts the index stores. The type can be a constant because note
// accepts no other.
packet::ospfv2::LsaHdrKey external_key(LinkStateId id, RouterId router) {
  return packet::ospfv2::LsaHdrKey{LsaType::AsExternal, id, router};
}

// The keys of one router's list of Link State IDs, built as they are read,
// so that a range of them is inserted as one block (no room checked or
// zeroed key by key).
struct KeysOf {
  using iterator_category = std::random_access_iterator_tag;
  using value_type = packet::ospfv2::LsaHdrKey;
  using difference_type = std::ptrdiff_t;
  using pointer = const value_type*;
  using reference = value_type;

  // Points into a list owned by by_asbr_, so an iterator is good only while that list is not
  // changed.
  const LinkStateId* id;
  RouterId router;

  // The key is a temporary, returned by value, which is why reference is the value type itself.
  value_type operator*() const { return external_key(*id, router); }
  KeysOf& operator++() {
    ++id;
    return *this;
  }
  KeysOf operator++(int) {
    KeysOf old = *this;
    ++id;
    return old;
  }
  KeysOf& operator--() {
    --id;
    return *this;
  }
  KeysOf& operator+=(difference_type n) {
    id += n;
    return *this;
  }
  KeysOf operator+(difference_type n) const { return KeysOf{id + n, router}; }
  value_type operator[](difference_type n) const { return external_key(id[n], router); }
  // The distance gives the size of the block to insert. Both ends must come from the same router's
  // list, since the router is not compared.
  difference_type operator-(const KeysOf& o) const { return id - o.id; }
  bool operator==(const KeysOf& o) const { return id == o.id; }
  auto operator<=>(const KeysOf& o) const { return id <=> o.id; }
};

}  // namespace

// Must equal key_hash of the key the entry was made from, or find would look for the entry under
// another hash.
std::uint64_t ExternalIndex::noted_hash(const Noted& n) {
  return key_hash(external_key(LinkStateId(base::Ipv4Addr(n.lsa_id)), RouterId(base::Ipv4Addr(n.router))));
}

void ExternalIndex::note(const Key& key, base::Ipv4Addr fwd_addr) {
  if (key.lsa_type != LsaType::AsExternal) base::fatal("ExternalIndex::note: not an AS-external key");
  const std::uint32_t fwd = fwd_addr.to_u32();
  Noted* found = find(key);
  if (found != nullptr) {
    std::uint32_t had = 0;
    if (found->pos & HAS_FWD) {
      const auto it = fwd_of_.find(key);
      if (it != fwd_of_.end()) had = it->second;
    }
    // With no earlier address `had` is 0, so going from none to none also ends here.
    if (had == fwd) return;
    drop_fwd(key);
    found->pos &= ~HAS_FWD;
  } else {
    auto& ids = by_asbr_[key.lsa_router_id];
    if (ids.size() >= HAS_FWD) base::fatal("ExternalIndex::note: too many keys of one router");
    // The position is the list's size before the push_back below, which is the index the new ID
    // then gets.
    found = &noted_.insert(key_hash(key),
                           Noted{key.lsa_id.addr().to_u32(), key.lsa_router_id.addr().to_u32(),
                                 static_cast<std::uint32_t>(ids.size())},
                           noted_hash);
    ids.push_back(key.lsa_id);
  }
  if (fwd != 0) {
    found->pos |= HAS_FWD;
    fwd_of_[key] = fwd;
    by_fwd_[fwd].insert(key);
  }
}

// Leaves HAS_FWD alone: note clears the bit itself and forget erases the whole entry.
void ExternalIndex::drop_fwd(const Key& key) {
  const auto had = fwd_of_.find(key);
  if (had == fwd_of_.end()) return;
  auto f = by_fwd_.find(had->second);
  if (f != by_fwd_.end()) {
    f->second.erase(key);
    if (f->second.empty()) by_fwd_.erase(f);
  }
  fwd_of_.erase(had);
}

void ExternalIndex::forget(const Key& key) {
  if (key.lsa_type != LsaType::AsExternal) return;
  Noted* noted = find(key);
  if (noted == nullptr) return;
  if (noted->pos & HAS_FWD) drop_fwd(key);
  // Read before the erase, which gives up the slot `noted` points to.
  const std::uint32_t pos = noted->at();
  noted_.erase(noted, noted_hash);
  auto a = by_asbr_.find(key.lsa_router_id);
  if (a == by_asbr_.end()) return;
  auto& ids = a->second;
  // The last key takes the place of the forgotten one.
  if (pos < ids.size() && ids[pos] == key.lsa_id) {
    // Forgetting A in [A, B, C] writes C to position 0, sets C's stored position to 0 with its
    // HAS_FWD bit kept, and leaves [C, B].
    if (pos + 1 != ids.size()) {
      ids[pos] = ids.back();
      Noted* moved = find(external_key(ids[pos], key.lsa_router_id));
      moved->pos = (moved->pos & HAS_FWD) | pos;
    }
    ids.pop_back();
  }
  if (ids.empty()) by_asbr_.erase(a);
}

std::vector<ExternalIndex::Key> ExternalIndex::by_asbr(std::span<const packet::ospf::RouterId> asbrs) const {
  std::vector<Key> out;
  by_asbr(asbrs, out);
  return out;
}

void ExternalIndex::by_asbr(std::span<const packet::ospf::RouterId> asbrs, std::vector<Key>& out) const {
  // The routers' lists first, each router once (one listed twice is
  // taken once), so that the keys are copied with one reservation.
  std::vector<std::pair<packet::ospf::RouterId, const std::vector<LinkStateId>*>> lists;
  std::vector<packet::ospf::RouterId> seen;
  std::size_t total = 0;
  for (const auto id : asbrs) {
    if (std::find(seen.begin(), seen.end(), id) != seen.end()) continue;
    seen.push_back(id);
    auto it = by_asbr_.find(id);
    if (it == by_asbr_.end()) continue;
    lists.emplace_back(id, &it->second);
    total += it->second.size();
  }
  out.reserve(out.size() + total);
  for (const auto& [router, ids] : lists) {
    out.insert(out.end(), KeysOf{ids->data(), router}, KeysOf{ids->data() + ids->size(), router});
  }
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
  // The type is not compared, as the table holds AS-external keys only; note and forget both check
  // it before they ask.
  const std::uint32_t id = key.lsa_id.addr().to_u32();
  const std::uint32_t router = key.lsa_router_id.addr().to_u32();
  return noted_.find(key_hash(key), [&](const Noted& n) { return n.lsa_id == id && n.router == router; });
}

}  // namespace quarnrtd::ospf::route
