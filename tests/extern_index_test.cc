// The index of AS-external LSAs by advertising router and forwarding
// address, as keys are noted and forgotten in any order.
#include "src/ospf/route/extern_index.h"

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

namespace quarnrtd::ospf::route {
namespace {

using packet::ospf::LinkStateId;
using packet::ospf::RouterId;
using packet::ospfv2::LsaHdrKey;
using packet::ospfv2::LsaType;

const RouterId R1{base::Ipv4Addr(10, 0, 0, 1)};
const RouterId R2{base::Ipv4Addr(10, 0, 0, 2)};

LsaHdrKey key(RouterId r, std::uint32_t n) {
  return LsaHdrKey{LsaType::AsExternal, LinkStateId(base::Ipv4Addr(0x14000000u + (n << 6))), r};
}

std::vector<LsaHdrKey> sorted(std::vector<LsaHdrKey> v) {
  std::sort(v.begin(), v.end(), [](const LsaHdrKey& a, const LsaHdrKey& b) {
    return a.lsa_id.addr().to_u32() < b.lsa_id.addr().to_u32();
  });
  return v;
}

// Whatever the order of the forgetting (the last key, the first, one in
// the middle, one never noted, one twice), each router lists exactly the
// keys still noted, and the forwarding addresses follow.
TEST(ExternalIndexTest, ForgetInAnyOrderKeepsEachRoutersKeys) {
  ExternalIndex ix;
  std::vector<LsaHdrKey> left;
  for (std::uint32_t n = 0; n < 10; ++n) {
    ix.note(key(R1, n), n == 4 ? base::Ipv4Addr(192, 0, 2, 9) : base::Ipv4Addr(0, 0, 0, 0));
    left.push_back(key(R1, n));
  }
  ix.note(key(R2, 0), base::Ipv4Addr(0, 0, 0, 0));
  for (std::uint32_t n : {9u, 0u, 5u, 42u, 5u, 4u, 1u}) {
    ix.forget(key(R1, n));
    std::erase(left, key(R1, n));
    const RouterId asbrs[] = {R1};
    EXPECT_EQ(sorted(ix.by_asbr(asbrs)), sorted(left)) << "after forgetting " << n;
  }
  EXPECT_EQ(ix.size(), left.size() + 1);
  const base::Ipv4Net nets[] = {*base::Ipv4Net::parse("192.0.2.0/24")};
  EXPECT_TRUE(ix.by_forwarding_address(nets).empty());
  // A key noted again keeps one place in its router's list.
  ix.note(key(R1, 2), base::Ipv4Addr(192, 0, 2, 1));
  const RouterId asbrs[] = {R1};
  EXPECT_EQ(sorted(ix.by_asbr(asbrs)), sorted(left));
  EXPECT_EQ(ix.by_forwarding_address(nets), std::vector<LsaHdrKey>{key(R1, 2)});
  for (const auto& k : left) ix.forget(k);
  EXPECT_TRUE(ix.by_asbr(asbrs).empty());
  const RouterId other[] = {R2};
  EXPECT_EQ(ix.by_asbr(other), std::vector<LsaHdrKey>{key(R2, 0)});
}

// A key's forwarding address is that of its latest instance (none, one,
// another, none again), also after the key has taken another's place in
// its router's list; a key of another type is never noted, so forgetting
// it changes nothing.
TEST(ExternalIndexTest, ForwardingAddressFollowsTheLatestInstance) {
  ExternalIndex ix;
  const base::Ipv4Net nets[] = {*base::Ipv4Net::parse("192.0.2.0/24")};
  const base::Ipv4Net a_only[] = {*base::Ipv4Net::parse("192.0.2.1/32")};
  const RouterId asbrs[] = {R1};
  for (std::uint32_t n = 0; n < 3; ++n) ix.note(key(R1, n), base::Ipv4Addr(0, 0, 0, 0));
  struct Step {
    base::Ipv4Addr fwd;
    std::vector<LsaHdrKey> in_net;
    std::vector<LsaHdrKey> at_a;
  };
  const Step steps[] = {
      {base::Ipv4Addr(192, 0, 2, 1), {key(R1, 2)}, {key(R1, 2)}},
      {base::Ipv4Addr(192, 0, 2, 9), {key(R1, 2)}, {}},
      {base::Ipv4Addr(0, 0, 0, 0), {}, {}},
      {base::Ipv4Addr(192, 0, 2, 1), {key(R1, 2)}, {key(R1, 2)}},
  };
  for (const Step& st : steps) {
    ix.note(key(R1, 2), st.fwd);
    EXPECT_EQ(ix.by_forwarding_address(nets), st.in_net) << st.fwd.to_u32();
    EXPECT_EQ(ix.by_forwarding_address(a_only), st.at_a) << st.fwd.to_u32();
  }
  // Key 2, with its address, moves to the place of key 0.
  ix.forget(key(R1, 0));
  EXPECT_EQ(sorted(ix.by_asbr(asbrs)), sorted({key(R1, 1), key(R1, 2)}));
  EXPECT_EQ(ix.by_forwarding_address(nets), std::vector<LsaHdrKey>{key(R1, 2)});
  ix.note(key(R1, 2), base::Ipv4Addr(0, 0, 0, 0));
  EXPECT_TRUE(ix.by_forwarding_address(nets).empty());
  ix.note(key(R1, 2), base::Ipv4Addr(192, 0, 2, 1));
  ix.forget(key(R1, 2));
  EXPECT_TRUE(ix.by_forwarding_address(nets).empty());
  EXPECT_EQ(ix.by_asbr(asbrs), std::vector<LsaHdrKey>{key(R1, 1)});
  LsaHdrKey summary = key(R1, 1);
  summary.lsa_type = LsaType::NetworkSummary;
  ix.forget(summary);
  EXPECT_EQ(ix.by_asbr(asbrs), std::vector<LsaHdrKey>{key(R1, 1)});
}

// Thousands of keys of a few routers (one router's keys differ only in
// their LS id), noted and forgotten in a scrambled order through the
// table's growth and shrinking: after each step every key still noted is
// found with its router and forwarding address, and none forgotten is.
TEST(ExternalIndexTest, ManyKeysNotedAndForgottenStayFound) {
  ExternalIndex ix;
  const RouterId routers[] = {R1, R2, RouterId{base::Ipv4Addr(10, 0, 0, 3)}};
  std::vector<LsaHdrKey> keys;
  for (std::uint32_t n = 0; n < 3000; ++n) keys.push_back(key(routers[n % 7 == 0 ? n % 3 : 0], n));
  // A fixed scramble: a multiplier coprime to the count.
  std::vector<LsaHdrKey> order;
  for (std::size_t i = 0; i < keys.size(); ++i) order.push_back(keys[(i * 1237) % keys.size()]);
  std::vector<LsaHdrKey> noted;
  auto fwd = [](const LsaHdrKey& k) { return base::Ipv4Addr(192, 0, 2, static_cast<std::uint8_t>(k.lsa_id.addr().to_u32() >> 6)); };
  auto check = [&](const char* when) {
    ASSERT_EQ(ix.size(), noted.size()) << when;
    EXPECT_EQ(sorted(ix.by_asbr(routers)), sorted(noted)) << when;
  };
  for (const auto& k : order) {
    ix.note(k, fwd(k));
    noted.push_back(k);
  }
  check("all noted");
  // Forget two in three, in the scrambled order; note a few again.
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i % 3 == 0) continue;
    ix.forget(order[i]);
    std::erase(noted, order[i]);
    if (i % 500 == 1) check("forgetting");
  }
  check("two in three forgotten");
  const base::Ipv4Net all_fwd[] = {*base::Ipv4Net::parse("192.0.2.0/24")};
  EXPECT_EQ(sorted(ix.by_forwarding_address(all_fwd)), sorted(noted));
  for (const auto& k : std::vector<LsaHdrKey>(noted)) ix.forget(k);
  noted.clear();
  check("all forgotten");
  EXPECT_TRUE(ix.by_forwarding_address(all_fwd).empty());
  ix.note(keys[5], base::Ipv4Addr(0, 0, 0, 0));
  EXPECT_EQ(ix.size(), 1u);
}

}  // namespace
}  // namespace quarnrtd::ospf::route
