// The order kernel writes leave their queue in: spread over the table
// whatever order the prefixes came in, each prefix once, none left behind
// by the sweep, and a datagram that failed to send written again first.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <vector>

#include "src/rib/kernel_write_queue.h"

namespace quarnrtd::rib {
namespace {

// The i-th /26 from 20.0.0.0 up.
base::Ipv4Net p26(std::uint32_t i) { return *base::Ipv4Net::make(base::Ipv4Addr((20u << 24) + (i << 6)), 26); }
std::uint32_t index_of(const base::Ipv4Net& p) { return (p.addr().to_u32() - (20u << 24)) >> 6; }

std::vector<std::uint32_t> drain(KernelWriteQueue& q) {
  std::vector<std::uint32_t> out;
  while (auto p = q.pop()) out.push_back(index_of(*p));
  return out;
}

// Neighbouring prefixes queued in prefix order, as a peer's withdrawal
// brings them, or in reverse: the first half of the writes takes half of
// every aligned block of the range, never two neighbours in a row, so the
// kernel's trie empties evenly instead of one part after another.
TEST(KernelWriteQueue, WritesAreSpreadOverTheTable) {
  constexpr std::uint32_t N = 1024;
  for (const bool reverse : {false, true}) {
    KernelWriteQueue q;
    for (std::uint32_t i = 0; i < N; ++i) q.push(p26(reverse ? N - 1 - i : i));
    const std::vector<std::uint32_t> order = drain(q);
    ASSERT_EQ(order.size(), N);
    EXPECT_EQ(std::set<std::uint32_t>(order.begin(), order.end()).size(), N);
    std::vector<int> per_block(N / 64, 0);
    for (std::size_t k = 0; k < N / 2; ++k) {
      ++per_block[order[k] / 64];
      if (k > 0) {
        EXPECT_GT(order[k] > order[k - 1] ? order[k] - order[k - 1] : order[k - 1] - order[k], 1u);
      }
    }
    for (const int taken : per_block) EXPECT_EQ(taken, 32);
  }
}

// Pushed twice: queued once. Same address, other length, or host bits:
// other prefixes, each given back as it was queued.
TEST(KernelWriteQueue, EachPrefixOnceAsQueued) {
  KernelWriteQueue q;
  const std::vector<base::Ipv4Net> in = {*base::Ipv4Net::parse("10.0.0.0/8"), *base::Ipv4Net::parse("10.0.0.0/24"),
                                         *base::Ipv4Net::parse("10.0.0.1/24"), *base::Ipv4Net::parse("0.0.0.0/0"),
                                         *base::Ipv4Net::parse("255.255.255.255/32")};
  for (const auto& p : in) EXPECT_TRUE(q.push(p));
  for (const auto& p : in) EXPECT_FALSE(q.push(p));
  EXPECT_EQ(q.size(), in.size());
  std::set<std::pair<std::uint32_t, int>> out;
  while (auto p = q.pop()) out.emplace(p->addr().to_u32(), p->prefix_len());
  std::set<std::pair<std::uint32_t, int>> want;
  for (const auto& p : in) want.emplace(p.addr().to_u32(), p.prefix_len());
  EXPECT_EQ(out, want);
  EXPECT_TRUE(q.empty());
}

// A prefix queued behind the sweep while others keep coming ahead of it
// is taken once the sweep wraps: it waits one sweep, not for ever.
TEST(KernelWriteQueue, APrefixBehindTheSweepIsTakenAtTheWrap) {
  KernelWriteQueue q;
  for (std::uint32_t i = 0; i < 64; ++i) q.push(p26(i));
  // The sweep's first half passes the even indexes; one of those comes back.
  std::vector<std::uint32_t> first;
  for (int k = 0; k < 32; ++k) first.push_back(index_of(*q.pop()));
  const std::uint32_t behind = first[5];
  q.push(p26(behind));
  std::vector<std::uint32_t> rest = drain(q);
  ASSERT_EQ(rest.size(), 33u);
  EXPECT_EQ(rest.back(), behind);
}

// The writes of a datagram that failed to send, pushed back in reverse
// as the sync does, leave again first and in their order.
TEST(KernelWriteQueue, WritesPushedBackLeaveFirstInTheirOrder) {
  KernelWriteQueue q;
  for (std::uint32_t i = 0; i < 256; ++i) q.push(p26(i));
  for (int k = 0; k < 10; ++k) q.pop();
  std::vector<base::Ipv4Net> sent;
  for (int k = 0; k < 20; ++k) sent.push_back(*q.pop());
  for (auto it = sent.rbegin(); it != sent.rend(); ++it) q.push_front(*it);
  for (const auto& p : sent) EXPECT_EQ(index_of(*q.pop()), index_of(p));
  EXPECT_EQ(q.size(), 256u - 30u);
}

}  // namespace
}  // namespace quarnrtd::rib
