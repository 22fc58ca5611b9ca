// The hashes of keys from the wire: keys a neighbour crafts to share one
// slot under the fixed functions anyone can compute (their inverses are
// public) spread out under the process's seed, in a base::ProbeTable (its
// probe runs; a table moves to a seeded mix when they crowd its fixed
// one, and keys one after the other leave it there), in the
// LSDB's std::unordered_map of LSA keys and in the maps keyed by router
// ids or addresses (their buckets), and in the prefix-keyed tables of the
// RIB and the kernel sync (their probe runs); keys in arithmetic
// progression spread under every seed; and each draw of a seed is its own.
#include <array>
#include <cstdint>
#include <random>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "base/src/prefix_table.h"
#include "base/src/probe_table.h"
#include "base/src/wire_hash.h"
#include "packet/src/ospf.h"
#include "packet/src/ospfv2.h"
#include "src/os/route_types.h"
#include "src/rib/rib_entry.h"
#include "base/src/prefix_table.h"

namespace {

using base::Ipv4Addr;
using base::WireSeed;
using packet::ospf::LinkStateId;
using packet::ospf::RouterId;
using packet::ospfv2::LsaHdrKey;
using packet::ospfv2::LsaType;

// The multiplier of the fixed mixes, and its inverse modulo 2^64: what
// anyone crafting keys knows.
constexpr std::uint64_t GOLDEN = 0x9E3779B97F4A7C15ull;
constexpr std::uint64_t inverse(std::uint64_t a) {
  std::uint64_t x = a;  // Newton's iteration: 5 steps give 64 bits
  for (int i = 0; i < 5; ++i) x *= 2 - a * x;
  return x;
}
constexpr std::uint64_t GOLDEN_INV = inverse(GOLDEN);
static_assert(GOLDEN * GOLDEN_INV == 1);

constexpr std::size_t N = 1000;

struct Entry {
  std::uint64_t hash = 0;
  bool free() const { return hash == 0; }
};

// The mean number of entries a lookup of each of `hashes` walks, once
// they are all in `t` (room made for them first).
double mean_probes(base::ProbeTable<Entry>& t, const std::vector<std::uint64_t>& hashes) {
  const auto hash_of = [](const Entry& e) { return e.hash; };
  t.reserve(hashes.size(), hash_of);
  for (auto h : hashes) t.insert(h, Entry{h}, hash_of);
  std::size_t probes = 0;
  for (auto h : hashes) {
    const Entry* e = t.find(h, [&](const Entry& x) {
      ++probes;
      return x.hash == h;
    });
    EXPECT_NE(e, nullptr);
  }
  return double(probes) / double(hashes.size());
}

// The hash whose product under the fixed mix (fold the high half onto the
// low one, times GOLDEN) is `product`: its home is the product's top bits.
std::uint64_t fixed_preimage(std::uint64_t product) {
  const std::uint64_t folded = product * GOLDEN_INV;
  return (folded & 0xFFFFFFFF00000000ull) | ((folded ^ (folded >> 32)) & 0xFFFFFFFFull);
}

// Under the fixed mix: hashes that all have slot 0 for home, in any table
// up to 2^50 slots; hashes whose homes are slots 1 to N of a table of 2^11
// slots (room for N), one run with no entry away from its home; router
// ids one after the other; and prefixes that share a home.
TEST(WireHash, CraftedProbeRunsMoveATableToASeededMix) {
  std::vector<std::uint64_t> one_home;
  std::vector<std::uint64_t> packed_run;
  std::vector<std::uint64_t> in_a_row;
  std::vector<std::uint64_t> prefixes;
  for (std::uint64_t i = 1; i <= N; ++i) {
    one_home.push_back(fixed_preimage(i));
    packed_run.push_back(fixed_preimage(i << (64 - 11)));
    in_a_row.push_back(0x0A000000 + i);
  }
  // /24s (as the route tables hash them) whose home is slot 0 of 2^11.
  for (std::uint32_t net = 1; prefixes.size() < N; ++net) {
    const std::uint64_t h = base::prefix_hash32(net << 8, 24);
    if (base::FIXED_SLOT_MIX.slot(h, 11) == 0) prefixes.push_back(h);
  }
  // A table on multipliers 1 and GOLDEN for good: the fixed mix.
  const WireSeed fixed = WireSeed::from({1, GOLDEN, 0, 0, 0, 0, 1});
  base::ProbeTable<Entry> on_fixed(fixed);
  EXPECT_GT(mean_probes(on_fixed, one_home), N / 4.0);

  const struct {
    const char* name;
    const std::vector<std::uint64_t>& hashes;
    bool seeded;
  } cases[] = {{"one home", one_home, true}, {"packed run", packed_run, true}, {"in a row", in_a_row, false},
               {"prefixes", prefixes, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::ProbeTable<Entry> t;
    EXPECT_LT(mean_probes(t, c.hashes), 3.0);
    EXPECT_EQ(t.seeded(), c.seeded);
  }
}

// The bucket count of a std::unordered_map with room for N keys.
std::size_t buckets_for_n() {
  std::unordered_map<std::uint32_t, int> m;
  m.reserve(N);
  return m.bucket_count();
}

// The mean number of keys a lookup of each of `keys` (distinct) walks in
// its bucket, once they are all in `map` (empty) with room for N keys.
template <class Map, class Key>
double mean_walk(Map map, const std::vector<Key>& keys) {
  map.reserve(N);
  EXPECT_EQ(map.bucket_count(), buckets_for_n());
  for (const auto& k : keys) map.emplace(k, 0);
  EXPECT_EQ(map.size(), keys.size());
  std::size_t walked = 0;
  for (std::size_t b = 0; b < map.bucket_count(); ++b) walked += map.bucket_size(b) * map.bucket_size(b);
  return double(walked) / double(keys.size());
}

// The LSA key hash before it took the seed.
struct FixedKeyHash {
  std::size_t operator()(const LsaHdrKey& k) const {
    std::uint64_t v = (std::uint64_t(k.lsa_id.addr().to_u32()) << 32) | k.lsa_router_id.addr().to_u32();
    v ^= std::uint64_t(static_cast<std::uint8_t>(k.lsa_type)) << 56;
    v *= GOLDEN;
    return static_cast<std::size_t>(v ^ (v >> 29));
  }
};

// AS-external keys whose fixed hash is a multiple of the bucket count: one
// bucket of the LSDB's map would hold them all.
TEST(WireHash, CraftedLsaKeysSpreadOverTheBuckets) {
  const std::size_t buckets = buckets_for_n();
  std::vector<LsaHdrKey> keys;
  for (std::uint64_t i = 1; i <= N; ++i) {
    const std::uint64_t out = i * buckets;
    std::uint64_t v = out ^ (out >> 29) ^ (out >> 58);  // undoes v ^ (v >> 29)
    v *= GOLDEN_INV;
    v ^= std::uint64_t(static_cast<std::uint8_t>(LsaType::AsExternal)) << 56;
    keys.push_back(LsaHdrKey{LsaType::AsExternal, LinkStateId(Ipv4Addr(static_cast<std::uint32_t>(v >> 32))),
                             RouterId(Ipv4Addr(static_cast<std::uint32_t>(v)))});
  }
  EXPECT_EQ(mean_walk(std::unordered_map<LsaHdrKey, int, FixedKeyHash>(), keys), double(N));
  EXPECT_LT(mean_walk(std::unordered_map<LsaHdrKey, int>(), keys), 4.0);
}

// The hash router ids and addresses had before they took the seed.
struct IdentityHash {
  std::size_t operator()(RouterId id) const { return id.addr().to_u32(); }
  std::size_t operator()(Ipv4Addr a) const { return a.to_u32(); }
};

// Router ids (the route table of routers, the ASBRs of AS-external LSAs),
// DR addresses (Network-LSAs), Link State IDs, area ids and next hops
// chosen by an LSA's originator that are multiples of the bucket count.
TEST(WireHash, CraftedIdsSpreadOverTheBuckets) {
  const std::size_t buckets = buckets_for_n();
  std::vector<RouterId> ids;
  std::vector<Ipv4Addr> addrs;
  std::vector<LinkStateId> ls_ids;
  std::vector<packet::ospf::AreaId> areas;
  std::vector<quarnrtd::nl::Ipv4Nh> nhs;
  for (std::size_t i = 1; i <= N; ++i) {
    addrs.push_back(Ipv4Addr(static_cast<std::uint32_t>(i * buckets)));
    ids.push_back(RouterId(addrs.back()));
    ls_ids.push_back(LinkStateId(addrs.back()));
    areas.push_back(packet::ospf::AreaId(addrs.back()));
    nhs.push_back(quarnrtd::nl::Ipv4Nh{packet::ospf::IntfId(2), addrs.back()});
  }
  EXPECT_EQ(mean_walk(std::unordered_map<RouterId, int, IdentityHash>(), ids), double(N));
  EXPECT_LT(mean_walk(std::unordered_map<RouterId, int>(), ids), 4.0);
  EXPECT_LT(mean_walk(std::unordered_map<Ipv4Addr, int>(), addrs), 4.0);
  EXPECT_LT(mean_walk(std::unordered_map<LinkStateId, int>(), ls_ids), 4.0);
  EXPECT_LT(mean_walk(std::unordered_map<packet::ospf::AreaId, int>(), areas), 4.0);
  EXPECT_LT(mean_walk(std::unordered_map<quarnrtd::nl::Ipv4Nh, int>(), nhs), 4.0);
}

// Prefixes for the RIB's table and the kernel sync's sets, the keys a
// neighbour picks in its AS-external LSAs: ones whose old hash (address
// and length, side by side) is a multiple of the bucket count, all in one
// bucket of a std::unordered_map; ones whose home is slot 0 of the fixed
// mix (both crowd it, and the tables move to a seeded one); and /24s one
// after the other (which stay on it). Every lookup stays short.
TEST(WireHash, CraftedPrefixesKeepRouteTableLookupsShort) {
  const std::size_t buckets = buckets_for_n();
  std::vector<base::Ipv4Net> one_bucket;
  for (std::uint64_t v = buckets; one_bucket.size() < N; v += buckets) {
    if ((v & 0xFF) <= 32) {
      one_bucket.push_back(
          *base::Ipv4Net::make(Ipv4Addr(static_cast<std::uint32_t>(v >> 8)), static_cast<std::uint8_t>(v & 0xFF)));
    }
  }
  EXPECT_EQ(mean_walk(std::unordered_map<base::Ipv4Net, int>(), one_bucket), double(N));
  std::vector<base::Ipv4Net> one_home;
  std::vector<base::Ipv4Net> in_a_row;
  for (std::uint32_t net = 1; one_home.size() < N; ++net) {
    if (base::FIXED_SLOT_MIX.slot(base::prefix_hash32(net << 8, 24), 11) == 0) {
      one_home.push_back(*base::Ipv4Net::make(Ipv4Addr(net << 8), 24));
    }
  }
  for (std::uint32_t i = 0; i < N; ++i) in_a_row.push_back(*base::Ipv4Net::make(Ipv4Addr(0x0A000000 + (i << 8)), 24));

  const struct {
    const char* name;
    const std::vector<base::Ipv4Net>& prefixes;
    bool seeded;
  } cases[] = {{"one bucket", one_bucket, true}, {"one home", one_home, true}, {"in a row", in_a_row, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    quarnrtd::rib::Ipv4RibDb::Map rib;
    base::PrefixSet set;
    for (const auto& p : c.prefixes) {
      rib.try_emplace(p);
      set.insert(p);
    }
    ASSERT_EQ(rib.size(), N);
    ASSERT_EQ(set.size(), N);
    std::size_t rib_probes = 0;
    std::size_t set_probes = 0;
    for (const auto& p : c.prefixes) {
      ASSERT_LT(rib.probes(p), base::CROWDED_RUN);
      ASSERT_LT(set.probes(p), base::CROWDED_RUN);
      rib_probes += rib.probes(p);
      set_probes += set.probes(p);
    }
    EXPECT_LT(double(rib_probes) / N, 3.0);
    EXPECT_LT(double(set_probes) / N, 3.0);
    EXPECT_EQ(rib.seeded(), c.seeded);
    EXPECT_EQ(set.seeded(), c.seeded);
  }
}

// `hash32` under a given seed.
struct SeedHash {
  const WireSeed* seed;
  std::size_t operator()(std::uint32_t k) const { return seed->hash32(k); }
};

// Addresses one after the other, or a fixed step apart: products alone
// gather them under some seeds; the fold spreads them under each of a
// hundred, over buckets and over probe runs.
TEST(WireHash, KeysInProgressionSpreadUnderEverySeed) {
  std::mt19937_64 random(52);
  for (std::size_t step : {std::size_t(1), std::size_t(256), buckets_for_n()}) {
    std::vector<std::uint32_t> keys;
    for (std::size_t i = 1; i <= N; ++i) keys.push_back(static_cast<std::uint32_t>(0x0A000000 + i * step));
    const std::vector<std::uint64_t> hashes(keys.begin(), keys.end());
    for (int n = 0; n < 100; ++n) {
      std::array<std::uint64_t, 7> words{};
      for (auto& w : words) w = random();
      const WireSeed seed = WireSeed::from(words);
      ASSERT_LT(mean_walk(std::unordered_map<std::uint32_t, int, SeedHash>(0, SeedHash{&seed}), keys), 4.0)
          << "step " << step << ", seed " << n;
      base::ProbeTable<Entry> t(seed);
      ASSERT_LT(mean_probes(t, hashes), 3.0) << "step " << step << ", seed " << n;
    }
  }
}

TEST(WireHash, EachDrawIsItsOwn) {
  const WireSeed a = WireSeed::draw();
  const WireSeed b = WireSeed::draw();
  EXPECT_NE(a.words, b.words);
  EXPECT_NE(a.slot_mix.mul, b.slot_mix.mul);
  for (const auto& seed : {a, b, base::wire_seed()}) {
    for (std::uint64_t m : seed.slot_mix.mul) EXPECT_EQ(m & 1, 1u);
  }
}

}  // namespace
