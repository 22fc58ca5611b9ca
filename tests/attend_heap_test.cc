// The LSDB's attend-time heap against the ordered multimap it replaced:
// the same order (attend time, then insertion order for equal times), the
// same head after every insert and erase, and the same split into due
// items (all, or the first of them up to a limit) and the first one not
// listed.
#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "src/ospf/attend_heap.h"

namespace quarnrtd::ospf {
namespace {

struct Node {
  int id = 0;
  MonoInstant attend_at;
  std::uint64_t attend_seq = 0;
  std::uint32_t attend_slot = 0;
};

MonoInstant at(int s) { return MonoInstant{} + std::chrono::seconds(s); }

// A model: the multimap with inserts at the end of the equal range.
struct Model {
  std::multimap<MonoInstant, int> m;
  std::map<int, std::multimap<MonoInstant, int>::iterator> pos;

  void insert(const Node& n) { pos[n.id] = m.emplace(n.attend_at, n.id); }
  void erase(const Node& n) {
    m.erase(pos[n.id]);
    pos.erase(n.id);
  }
};

std::vector<int> ids(const std::vector<Node*>& v) {
  std::vector<int> out;
  for (const Node* n : v) out.push_back(n->id);
  return out;
}

TEST(AttendHeapTest, EqualTimesKeepInsertionOrderAndDueSplitsAtNow) {
  std::list<Node> nodes;
  AttendHeap<Node> heap;
  // id: attend second
  const std::vector<std::pair<int, int>> rows{{1, 5}, {2, 3}, {3, 5}, {4, 3}, {5, 9}, {6, 5}, {7, 1}};
  for (auto [id, s] : rows) heap.insert(nodes.emplace_back(Node{id, at(s)}));
  ASSERT_EQ(heap.front()->id, 7);
  auto [due, next] = heap.due(at(5));
  EXPECT_EQ(ids(due), (std::vector<int>{7, 2, 4, 1, 3, 6}));
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->id, 5);
  // Re-attended at the same time, an item goes behind the others.
  Node& n2 = *std::next(nodes.begin());
  heap.erase(n2);
  heap.insert(n2);
  EXPECT_EQ(ids(heap.due(at(3)).first), (std::vector<int>{7, 4, 2}));
  auto [none, first] = heap.due(at(0));
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(first->id, 7);
}

// A limit lists the earliest due nodes in the same order, and the first
// node left out is the next, due itself when the limit cut the list.
TEST(AttendHeapTest, DueStopsAtTheLimitWithTheNextDueNode) {
  std::list<Node> nodes;
  AttendHeap<Node> heap;
  const std::vector<std::pair<int, int>> rows{{1, 5}, {2, 3}, {3, 5}, {4, 3}, {5, 9}, {6, 5}, {7, 1}};
  for (auto [id, s] : rows) heap.insert(nodes.emplace_back(Node{id, at(s)}));
  struct Case {
    std::size_t limit;
    std::vector<int> listed;
    int next;
  };
  for (const Case& c : {Case{0, {}, 7}, Case{1, {7}, 2}, Case{4, {7, 2, 4, 1}, 3}, Case{6, {7, 2, 4, 1, 3, 6}, 5},
                        Case{100, {7, 2, 4, 1, 3, 6}, 5}}) {
    auto [due, next] = heap.due(at(5), c.limit);
    EXPECT_EQ(ids(due), c.listed) << c.limit;
    ASSERT_NE(next, nullptr) << c.limit;
    EXPECT_EQ(next->id, c.next) << c.limit;
  }
  EXPECT_EQ(heap.due(at(9), 7).second, nullptr);
}

TEST(AttendHeapTest, MatchesTheOrderedMapUnderRandomInsertAndErase) {
  std::mt19937 rng(38);
  std::vector<Node> nodes(400);
  std::vector<bool> in(nodes.size(), false);
  AttendHeap<Node> heap;
  Model model;
  for (int step = 0; step < 20000; ++step) {
    const std::size_t i = rng() % nodes.size();
    Node& n = nodes[i];
    n.id = static_cast<int>(i);
    if (in[i]) {
      heap.erase(n);
      model.erase(n);
      in[i] = false;
    } else {
      // Few distinct times, so ties are common.
      n.attend_at = at(static_cast<int>(rng() % 50));
      heap.insert(n);
      model.insert(n);
      in[i] = true;
    }
    ASSERT_EQ(heap.size(), model.m.size());
    if (model.m.empty()) {
      ASSERT_EQ(heap.front(), nullptr);
      continue;
    }
    ASSERT_EQ(heap.front()->id, model.m.begin()->second) << "step " << step;
    if (step % 97 == 0) {
      const MonoInstant now = at(static_cast<int>(rng() % 52));
      // Every other look with a limit, which may cut the due nodes short.
      const std::size_t limit = step % 2 == 0 ? SIZE_MAX : rng() % 40;
      auto [due, next] = heap.due(now, limit);
      std::vector<int> want;
      auto it = model.m.begin();
      for (; it != model.m.end() && it->first <= now && want.size() < limit; ++it) want.push_back(it->second);
      ASSERT_EQ(ids(due), want) << "step " << step;
      ASSERT_EQ(next == nullptr, it == model.m.end());
      if (next != nullptr) {
        ASSERT_EQ(next->id, it->second);
      }
    }
  }
}

}  // namespace
}  // namespace quarnrtd::ospf
