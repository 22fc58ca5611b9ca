// The flat prefix-keyed containers of the route tables (base/src/prefix_table.h)
// against the standard ones they stand in for: the same contents under
// random inserts and erases, entries that never move while they stay,
// freed slots and chunks given back, and walks in slices that see every
// entry that stays exactly once.
#include "base/src/prefix_table.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "src/view/view_out.h"

namespace {

using base::PrefixSet;
using base::PrefixTable;
using Table = PrefixTable<std::string>;

base::Ipv4Net net(std::uint32_t addr, std::uint8_t len) { return *base::Ipv4Net::make(base::Ipv4Addr(addr), len); }

// Keys from a small space, so that inserts meet present keys and erases
// meet both; 0.0.0.0/0 is one of them.
base::Ipv4Net random_key(std::mt19937& rnd) {
  const std::uint32_t i = rnd() % 3000;
  return i == 0 ? net(0, 0) : net(0x0A000000u + (i << 8), static_cast<std::uint8_t>(16 + i % 17));
}

std::map<base::Ipv4Net, std::string> contents(const Table& t) {
  std::map<base::Ipv4Net, std::string> out;
  for (const auto& [k, v] : t) EXPECT_TRUE(out.emplace(k, v).second) << "a key iterated twice";
  return out;
}

TEST(RoutePrefixTable, MatchesAnOrderedMapAndEntriesNeverMove) {
  std::mt19937 rnd(7);
  Table t;
  std::map<base::Ipv4Net, std::string> want;
  // Where each entry was first seen: it must stay there while present.
  std::map<base::Ipv4Net, const std::string*> at;
  for (int step = 0; step < 40000; ++step) {
    const base::Ipv4Net k = random_key(rnd);
    switch (rnd() % 5) {
      case 0: case 1: {
        const std::string v = std::to_string(step);
        auto [it, made] = t.try_emplace(k, v);
        EXPECT_EQ(made, want.emplace(k, v).second);
        if (made) at[k] = &it->second;
        break;
      }
      case 2: t[k] += "x"; want[k] += "x"; if (!at.count(k)) at[k] = &t.at(k); break;
      case 3: EXPECT_EQ(t.erase(k), want.erase(k)); at.erase(k); break;
      default: {
        // Erasing through an iterator hands back the next entry in order.
        auto it = t.find(k);
        if (it == t.end()) break;
        auto after = it;
        ++after;
        EXPECT_EQ(t.erase(it), after);
        want.erase(k);
        at.erase(k);
      }
    }
    ASSERT_EQ(t.size(), want.size());
    if (step % 997 == 0) {
      EXPECT_EQ(contents(t), want);
      for (const auto& [key, p] : at) EXPECT_EQ(&t.at(key), p) << "an entry moved";
    }
  }
  EXPECT_EQ(contents(t), want);
  for (const auto& [k, v] : want) {
    EXPECT_TRUE(t.contains(k));
    EXPECT_EQ(t.find(k)->second, v);
  }
  // Copies compare equal whatever their slot order.
  Table copy = t;
  EXPECT_EQ(copy, t);
  copy.begin()->second += "!";
  EXPECT_NE(copy, t);
}

// A table only ever added to iterates in insertion order; an emptied one
// gives its chunks back, and freed slots are taken again before new room.
TEST(RoutePrefixTable, SlotsAreReusedAndRoomGivenBack) {
  Table t;
  std::vector<base::Ipv4Net> keys;
  for (std::uint32_t i = 0; i < 5 * Table::CHUNK; ++i) keys.push_back(net(0xAC100000u + i * 7919u, 32));
  for (const auto& k : keys) t[k] = "v";
  std::vector<base::Ipv4Net> order;
  for (const auto& [k, v] : t) order.push_back(k);
  EXPECT_EQ(order, keys);

  const std::size_t full = t.footprint();
  t.erase(keys[3]);
  t[net(0x01020300u, 24)] = "new";
  EXPECT_EQ(t.begin()->first, keys[0]);
  EXPECT_EQ(std::next(t.begin(), 3)->first, net(0x01020300u, 24)) << "the freed slot is taken again";
  EXPECT_EQ(t.footprint(), full);

  for (auto it = t.begin(); it != t.end();) it = t.erase(it);
  EXPECT_TRUE(t.empty());
  EXPECT_EQ(t.begin(), t.end());
  EXPECT_LT(t.footprint(), full / 3) << "the emptied chunks stay allocated";
  t.clear();
  EXPECT_EQ(t.bucket_count(), 0u);
}

// The views walk the table in slices of buckets, entries coming and going
// between slices: every entry present throughout is taken exactly once.
TEST(RoutePrefixTable, SlicedWalkTakesEveryStayingEntryOnce) {
  std::mt19937 rnd(11);
  Table t;
  for (std::uint32_t i = 0; i < 3000; ++i) t[net(0x0A000000u + (i << 8), 24)] = "";
  std::set<base::Ipv4Net> staying;
  for (const auto& [k, v] : t) staying.insert(k);

  quarnrtd::BucketWalk walk;
  std::vector<base::Ipv4Net> taken;
  std::size_t restarts = 0;
  const std::size_t buckets_before = t.bucket_count();
  for (bool more = true; more;) {
    const std::size_t had = taken.size();
    more = quarnrtd::collect_buckets(t, walk, 100, taken, [](const auto& e, auto& out) { out.push_back(e.first); });
    if (more && taken.empty() && had != 0) ++restarts;
    // Between slices: some entries go, more come (enough to grow the
    // directory once).
    for (int i = 0; i < 20; ++i) {
      auto it = std::next(t.begin(), static_cast<long>(rnd() % t.size()));
      staying.erase(it->first);
      t.erase(it);
    }
    for (int i = 0; i < 60; ++i) t[net(0x30000000u + static_cast<std::uint32_t>(rnd() % 1000000) * 256u, 24)] = "";
  }
  EXPECT_NE(t.bucket_count(), buckets_before) << "the directory should have grown during the walk";
  EXPECT_GE(restarts, 1u);
  std::multiset<base::Ipv4Net> seen(taken.begin(), taken.end());
  for (const auto& k : staying) EXPECT_EQ(seen.count(k), 1u) << base::to_debug(k);
}

TEST(RoutePrefixSet, MatchesAnOrderedSet) {
  std::mt19937 rnd(3);
  PrefixSet s;
  std::set<base::Ipv4Net> want;
  for (int step = 0; step < 30000; ++step) {
    const base::Ipv4Net k = random_key(rnd);
    if (rnd() % 3 != 0) {
      EXPECT_EQ(s.insert(k), want.insert(k).second);
    } else {
      EXPECT_EQ(s.erase(k), want.erase(k));
    }
    ASSERT_EQ(s.size(), want.size());
    if (step % 1009 == 0) {
      EXPECT_EQ(std::set<base::Ipv4Net>(s.begin(), s.end()), want);
      EXPECT_EQ(s.count(net(0, 0)), want.count(net(0, 0))) << "the default route is a member like any other";
    }
  }
  EXPECT_EQ(std::set<base::Ipv4Net>(s.begin(), s.end()), want);
  // Host bits and length are part of the key.
  PrefixSet one{net(0x0A010005u, 24)};
  EXPECT_EQ(one.count(net(0x0A010000u, 24)), 0u);
  EXPECT_EQ(one.count(net(0x0A010005u, 25)), 0u);
  EXPECT_EQ(one, (std::unordered_set<base::Ipv4Net>{net(0x0A010005u, 24)}));
  EXPECT_FALSE(one == (std::unordered_set<base::Ipv4Net>{net(0x0A010005u, 25)}));
}

}  // namespace
