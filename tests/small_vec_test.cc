// The inline small vector: one element stays inside, more spill to the
// heap and come back through copies and moves intact, and inserting at the
// front, erasing and comparing behave as std::vector does (the sanitizers
// catch a lost or doubly freed element).
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/src/debug.h"
#include "base/src/small_vec.h"

namespace base {
namespace {

// Strings long enough to own heap memory, so a lost element leaks.
std::string s(int i) { return std::string(40, char('a' + i)); }

TEST(SmallVecTest, MirrorsVectorThroughSpillCopyMoveInsertErase) {
  using V = SmallVec<std::string, 1>;
  V v;
  std::vector<std::string> want;
  EXPECT_TRUE(v.empty());
  v.push_back(s(0));
  want.push_back(s(0));
  EXPECT_EQ(v.capacity(), 1u);
  EXPECT_EQ(v, want);
  for (int i = 1; i < 5; ++i) {
    v.insert(v.begin(), s(i));
    want.insert(want.begin(), s(i));
    ASSERT_EQ(v, want);
  }
  EXPECT_GT(v.capacity(), 1u);
  v.erase(v.begin() + 2);
  want.erase(want.begin() + 2);
  EXPECT_EQ(v, want);

  V copy(v);
  V moved(std::move(v));
  EXPECT_EQ(copy, want);
  EXPECT_EQ(moved, want);
  EXPECT_TRUE(v.empty());  // NOLINT(bugprone-use-after-move): a moved-from list is empty

  // Back down to one element; a move of an inline list moves the element.
  while (moved.size() > 1) moved.erase(moved.begin());
  V one{s(7)};
  V taken(std::move(one));
  EXPECT_EQ(taken, std::vector<std::string>{s(7)});
  taken = moved;
  EXPECT_EQ(taken, std::vector<std::string>{want.back()});
  taken = V(std::vector<std::string>{s(1), s(2)});
  EXPECT_EQ(taken.to_vector(), (std::vector<std::string>{s(1), s(2)}));
  EXPECT_EQ(to_debug(SmallVec<int, 1>{1, 2}), "[1, 2]");
}

// Elements smaller than the heap room's address: the inline bytes still
// hold that address and the capacity once the list spills, through
// growth, copies and moves.
TEST(SmallVecTest, SmallElementsSpillAndComeBack) {
  using V = SmallVec<std::uint8_t, 2>;
  V v{1, 2};
  EXPECT_EQ(v.capacity(), 2u);
  std::vector<std::uint8_t> want{1, 2};
  for (std::uint8_t i = 3; i < 40; ++i) {
    v.push_back(i);
    want.push_back(i);
  }
  EXPECT_EQ(v, want);
  EXPECT_GE(v.capacity(), want.size());
  V copy(v);
  V moved(std::move(v));
  EXPECT_EQ(copy, want);
  EXPECT_EQ(moved, want);
  moved.clear();
  moved.push_back(9);
  EXPECT_EQ(moved, std::vector<std::uint8_t>{9});
  copy = moved;
  EXPECT_EQ(copy, std::vector<std::uint8_t>{9});
}

// An element of the list itself, appended when the list is full: it is
// read before the list moves to its larger room (under ASan a read after
// the move would be a use after free).
TEST(SmallVecTest, AppendsOneOfItsOwnElementsWhenFull) {
  using V = SmallVec<std::string, 1>;
  const std::string a(40, 'a');  // past the short-string buffer: on the heap
  V v{a};
  v.push_back(v[0]);
  v.push_back(v[1]);
  v.emplace_back(v.back());
  EXPECT_EQ(v, (std::vector<std::string>{a, a, a, a}));
}

// Ordering and range erasure agree with std::vector's, inline and spilled;
// a const list may be default-initialised as a const vector may.
TEST(SmallVecTest, OrdersAndErasesRangesAsVector) {
  using V = SmallVec<int, 1>;
  const std::vector<std::vector<int>> lists = {{}, {1}, {2}, {1, 2}, {1, 3}, {1, 2, 3}, {0, 9, 9}};
  for (const auto& a : lists) {
    for (const auto& b : lists) {
      EXPECT_EQ(V(a) <=> V(b), a <=> b) << to_debug(a) << " " << to_debug(b);
    }
  }
  struct Case {
    std::vector<int> list;
    std::size_t first, last;
  };
  for (const Case& c : {Case{{1}, 0, 1}, Case{{1, 2, 3, 4}, 1, 3}, Case{{1, 2, 3}, 0, 3}, Case{{1, 2}, 1, 1}}) {
    V v(c.list);
    std::vector<int> want = c.list;
    const auto at = v.erase(v.begin() + c.first, v.begin() + c.last);
    want.erase(want.begin() + c.first, want.begin() + c.last);
    EXPECT_EQ(v, want) << to_debug(c.list);
    EXPECT_EQ(at - v.begin(), static_cast<std::ptrdiff_t>(c.first));
  }
  const V none;
  EXPECT_TRUE(none.empty());
}

// A list copied into one that keeps another number inline holds the same
// elements, inline or on the heap on either side.
TEST(SmallVecTest, CopiesAcrossInlineRooms) {
  for (int n = 0; n < 4; ++n) {
    std::vector<std::string> want;
    for (int i = 0; i < n; ++i) want.push_back(s(i));
    const SmallVec<std::string, 1> one(want);
    const SmallVec<std::string, 2> two(one);
    EXPECT_EQ(two, want) << n;
    EXPECT_EQ(two.capacity(), n <= 2 ? 2u : std::size_t(n)) << n;
    const SmallVec<std::string, 1> back(two);
    EXPECT_EQ(back, want) << n;
  }
}

// Plain elements that fit inline are copied as the inline room, also from
// a list whose room is on the heap (it spilled and came back down); a copy
// into a list on the heap keeps its room. Packed (4-byte) and pointer-sized
// elements.
template <class T>
void copies_plain_elements() {
  using V = SmallVec<T, 2>;
  for (std::size_t n = 0; n <= 4; ++n) {
    std::vector<T> want;
    for (std::size_t i = 0; i < n; ++i) want.push_back(T(i + 1));
    V inline_src(want);
    V spilled{T(9), T(9), T(9), T(9), T(9)};
    spilled.clear();
    for (const T& x : want) spilled.push_back(x);
    for (const V* src : {&inline_src, &spilled}) {
      const V copy(*src);
      EXPECT_EQ(copy, want) << n;
      EXPECT_EQ(copy.capacity(), n <= 2 ? 2u : n) << n;
      V assigned{T(7)};
      assigned = *src;
      EXPECT_EQ(assigned, want) << n;
      V big{T(7), T(7), T(7), T(7), T(7), T(7)};
      const std::size_t room = big.capacity();
      big = *src;
      EXPECT_EQ(big, want) << n;
      EXPECT_EQ(big.capacity(), room) << n;
      big.push_back(T(8));
      EXPECT_EQ(big.back(), T(8));
    }
  }
}

TEST(SmallVecTest, CopiesPlainElementsAsTheInlineRoom) {
  copies_plain_elements<std::uint32_t>();
  copies_plain_elements<std::uint64_t>();
}

}  // namespace
}  // namespace base
