// The boxed optional and the thin vector: one pointer wide, with the value
// semantics of std::optional and std::vector (deep copies, comparison by
// value, the same diagnostic forms), and an emptied thin vector gives its
// room back (the sanitizers catch a lost or doubly freed element).
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/src/boxed.h"
#include "base/src/debug.h"
#include "base/src/node_pool.h"
#include "base/src/thin_vec.h"

namespace base {
namespace {

// Strings long enough to own heap memory, so a lost element leaks.
std::string s(int i) { return std::string(40, char('a' + i)); }

TEST(BoxedTest, BehavesAsAnOptional) {
  static_assert(sizeof(Boxed<std::string>) == sizeof(void*));
  const std::vector<std::optional<std::string>> values = {std::nullopt, s(0), s(1)};
  for (const auto& a : values) {
    const Boxed<std::string> box = a ? Boxed<std::string>(*a) : Boxed<std::string>(std::nullopt);
    EXPECT_EQ(box.has_value(), a.has_value());
    EXPECT_EQ(to_debug(box), to_debug(a));
    EXPECT_EQ(box == std::nullopt, !a);
    for (const auto& b : values) {
      const Boxed<std::string> other = b ? Boxed<std::string>(*b) : Boxed<std::string>();
      EXPECT_EQ(box == other, a == b) << to_debug(a) << " " << to_debug(b);
    }
  }
  Boxed<std::string> x = s(2);
  Boxed<std::string> copy = x;
  copy->push_back('!');
  EXPECT_EQ(*x, s(2)) << "a copy owns its own value";
  Boxed<std::string> moved = std::move(x);
  EXPECT_FALSE(x);  // NOLINT(bugprone-use-after-move): a moved-from box is empty
  EXPECT_EQ(*moved, s(2));
  moved = std::nullopt;
  EXPECT_FALSE(moved.has_value());
  moved.emplace(3, 'z');
  EXPECT_EQ(*moved, "zzz");
  moved.reset();
  EXPECT_EQ(moved, Boxed<std::string>());
}

TEST(ThinVecTest, MirrorsVectorAndReleasesWhenEmptied) {
  static_assert(sizeof(ThinVec<std::string>) == sizeof(void*));
  using V = ThinVec<std::string>;
  V v;
  std::vector<std::string> want;
  EXPECT_TRUE(v.empty());
  EXPECT_EQ(v.begin(), v.end());
  EXPECT_EQ(v.erase(v.begin(), v.end()), v.end()) << "an empty range of an empty list";
  for (int i = 0; i < 4; ++i) {
    v.insert(v.begin() + (i % 2 == 0 ? 0 : v.size()), s(i));
    want.insert(want.begin() + (i % 2 == 0 ? 0 : want.size()), s(i));
  }
  ASSERT_TRUE(std::equal(v.begin(), v.end(), want.begin(), want.end()));
  EXPECT_EQ(v.front(), want.front());
  EXPECT_EQ(v[2], want[2]);
  V copy = v;
  v.erase(v.begin() + 1);
  want.erase(want.begin() + 1);
  EXPECT_TRUE(std::equal(v.begin(), v.end(), want.begin(), want.end()));
  EXPECT_EQ(copy.size(), 4u) << "a copy owns its own list";
  EXPECT_FALSE(copy == v);
  EXPECT_EQ(erase_if(v, [&](const std::string& x) { return x == s(1); }), 1u);
  EXPECT_EQ(v.size(), 2u);
  EXPECT_EQ(erase_if(v, [](const std::string&) { return true; }), 2u);
  EXPECT_TRUE(v.empty());
  EXPECT_EQ(v.data(), nullptr) << "an emptied list gives its room back";
  EXPECT_EQ(v, V());
  EXPECT_EQ(to_debug(ThinVec<int>{1, 2}), "[1, 2]");
  EXPECT_EQ(to_debug(ThinVec<int>{}), "[]");
  V moved = std::move(copy);
  EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move): a moved-from list is empty
  moved.erase(moved.begin(), moved.end());
  EXPECT_EQ(moved.data(), nullptr);
  moved.push_back(s(5));
  moved.clear();
  EXPECT_TRUE(moved.empty());
}

// A list of one element takes its block from the pool, and gives it back
// when it grows past one or is emptied; a larger block is malloc's.
TEST(ThinVecTest, OneElementBlocksComeFromThePool) {
  using V = ThinVec<std::string>;
  const std::size_t before = node_pool_used_bytes();
  std::vector<V> lists(100);
  for (auto& v : lists) v.push_back(s(1));
  const std::size_t one = (node_pool_used_bytes() - before) / lists.size();
  EXPECT_GE(one, sizeof(std::string) + 8) << "the element and the size and capacity in front of it";
  EXPECT_LE(one, sizeof(std::string) + 16);
  for (auto& v : lists) v.push_back(s(2));
  EXPECT_EQ(node_pool_used_bytes(), before) << "a list of two is on malloc's heap";
  V copy = lists[0];
  copy.erase(copy.begin());
  lists.clear();
  EXPECT_EQ(node_pool_used_bytes(), before) << "a copy of two keeps room for two";
  V one_copy = V{s(3)};
  EXPECT_EQ(node_pool_used_bytes(), before + one);
  one_copy.clear();
  EXPECT_EQ(node_pool_used_bytes(), before);
}

}  // namespace
}  // namespace base
