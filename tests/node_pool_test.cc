// The node pool: nodes cut from slabs, freed nodes handed out again
// before any fresh one, and tables built on it that keep every entry a
// plain table keeps.
#include "base/src/node_pool.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace {

using base::NODE_SLAB_BYTES;
using base::NodePool;

TEST(NodePool, NodesAreDistinctAlignedAndFreedOnesComeBackFirst) {
  NodePool pool(88, 8);
  const std::size_t n = 3 * pool.per_slab() + 5;
  std::vector<void*> nodes;
  std::set<void*> seen;
  for (std::size_t i = 0; i < n; ++i) {
    void* p = pool.take();
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 8, 0u);
    EXPECT_TRUE(seen.insert(p).second);
    nodes.push_back(p);
  }
  EXPECT_EQ(pool.slabs(), 4u);
  // No two nodes overlap.
  std::uintptr_t last_end = 0;
  for (void* p : seen) {
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    EXPECT_GE(at, last_end);
    last_end = at + 88;
  }
  pool.give(nodes[7]);
  pool.give(nodes[2]);
  EXPECT_EQ(pool.take(), nodes[2]);
  EXPECT_EQ(pool.take(), nodes[7]);
  for (void* p : nodes) pool.give(p);
  EXPECT_EQ(pool.slabs(), 4u);
}

TEST(NodePool, EmptiedSlabsServeTheNextNodes) {
  struct Case {
    const char* name;
    std::size_t slabs_filled;
    // Nodes taken again after everything was given back.
    std::size_t taken_again;
    std::size_t slabs_after;
  };
  NodePool probe(72, 8);
  const std::size_t per = probe.per_slab();
  const Case cases[] = {
      {"one slab, emptied", 1, 0, 1},
      {"five slabs, emptied", 5, 0, 5},
      {"five emptied, then as many again: no new slab", 5, 5 * per, 5},
      {"five emptied, then one more than they hold", 5, 5 * per + 1, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NodePool pool(72, 8);
    std::vector<void*> nodes;
    for (std::size_t i = 0; i < c.slabs_filled * per; ++i) nodes.push_back(pool.take());
    EXPECT_EQ(pool.slabs(), c.slabs_filled);
    EXPECT_EQ(pool.used_bytes(), c.slabs_filled * per * 72);
    for (void* p : nodes) pool.give(p);
    // The slabs stay; the bytes in use are those of the nodes held.
    EXPECT_EQ(pool.used_bytes(), 0u);
    nodes.clear();
    for (std::size_t i = 0; i < c.taken_again; ++i) nodes.push_back(pool.take());
    EXPECT_EQ(pool.slabs(), c.slabs_after);
    EXPECT_EQ(pool.used_bytes(), c.taken_again * 72);
    // The sum over every pool of the process sees this one's nodes.
    const std::size_t all = base::node_pool_used_bytes();
    void* extra = pool.take();
    EXPECT_EQ(base::node_pool_used_bytes(), all + 72);
    pool.give(extra);
    for (void* p : nodes) pool.give(p);
  }
}

#if defined(__SANITIZE_ADDRESS__)
TEST(NodePool, FreeNodesArePoisoned) {
  NodePool pool(88, 8);
  void* a = pool.take();
  void* b = pool.take();
  EXPECT_FALSE(__asan_address_is_poisoned(a));
  pool.give(a);
  EXPECT_TRUE(__asan_address_is_poisoned(a));
  EXPECT_TRUE(__asan_address_is_poisoned(static_cast<char*>(a) + 87));
  // Not yet cut: poisoned too.
  EXPECT_TRUE(__asan_address_is_poisoned(static_cast<char*>(b) + 88));
  EXPECT_EQ(pool.take(), a);
  EXPECT_FALSE(__asan_address_is_poisoned(static_cast<char*>(a) + 87));
  pool.give(a);
  pool.give(b);
}
#endif

// A table on the pool against a plain one, through growth, erasure of most
// entries, refills and a clear.
TEST(NodePoolAlloc, TableKeepsWhatAPlainTableKeeps) {
  using Pooled = std::unordered_map<std::uint32_t, std::uint64_t, std::hash<std::uint32_t>, std::equal_to<std::uint32_t>,
                                    base::NodePoolAlloc<std::pair<const std::uint32_t, std::uint64_t>>>;
  Pooled t;
  std::map<std::uint32_t, std::uint64_t> want;
  auto same = [&] {
    ASSERT_EQ(t.size(), want.size());
    for (const auto& [k, v] : want) {
      auto it = t.find(k);
      ASSERT_NE(it, t.end()) << k;
      EXPECT_EQ(it->second, v);
    }
  };
  for (std::uint32_t i = 0; i < 20000; ++i) {
    t.emplace(i * 7, i);
    want.emplace(i * 7, i);
  }
  same();
  for (std::uint32_t i = 0; i < 20000; ++i) {
    if (i % 5 == 0) continue;
    t.erase(i * 7);
    want.erase(i * 7);
  }
  same();
  for (std::uint32_t i = 0; i < 5000; ++i) {
    t[i * 7 + 1] = i;
    want[i * 7 + 1] = i;
  }
  same();
  Pooled moved = std::move(t);
  t = std::move(moved);
  same();
  t.clear();
  want.clear();
  same();
}

}  // namespace
