/*
 * Pins constants that other code derives or relies on: protocol durations, the IPv4 loopback
 * network and the two default routes. A changed input to a derived duration shows up here as a
 * changed result.
 */
#include <gtest/gtest.h>

#include "src/core/constant.h"

namespace c = quarnrtd::constant;

namespace {

TEST(ConstantTest, DerivedDurations) {
  EXPECT_EQ(c::ospf_const::ls_db::AGE_ERR_DURATION, std::chrono::seconds(3750));
  EXPECT_EQ(c::ospf_const::ls_db::LSDB_LSA_REAP_RETRY, std::chrono::seconds(5));
  EXPECT_EQ(c::DURATION_0, std::chrono::seconds(0));
}

TEST(ConstantTest, Prefixes) {
  const auto& local = c::ipv4::IPV4_LOCAL_NET;
  EXPECT_TRUE(local.contains(base::Ipv4Addr(127, 255, 255, 255)));
  EXPECT_FALSE(local.contains(base::Ipv4Addr(128, 0, 0, 0)));
  EXPECT_EQ(local.to_string(), "127.0.0.0/8");

  ASSERT_TRUE(c::ip::IP_DEFAULT_ROUTE_V4.is_v4());
  EXPECT_EQ(c::ip::IP_DEFAULT_ROUTE_V4.prefix_len(), 0);
  EXPECT_TRUE(c::ip::IP_DEFAULT_ROUTE_V4.v4()->addr().is_unspecified());
  ASSERT_TRUE(c::ip::IP_DEFAULT_ROUTE_V6.is_v6());
  EXPECT_EQ(c::ip::IP_DEFAULT_ROUTE_V6.prefix_len(), 0);
  EXPECT_EQ(c::ip::IP_DEFAULT_ROUTE_V6.v6()->addr(), base::Ipv6Addr());
}

}  // namespace
