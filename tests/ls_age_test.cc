// Ageing of the link-state databases as the per-pass tasks drive it, on
// the flooding test router (tests/flood_fixture.h) with a clock the test
// steps: own LSAs refreshed every 30 minutes and flooded; MaxAge LSAs
// reaped only once every neighbour has acknowledged them and no exchange
// is in progress (area by area, the AS database over all areas); an LSA
// that dies of age flooded once at MaxAge first; an own LSA taken through
// the sequence-number wrap (flushed at 0x7FFFFFFF, reaped as soon as every
// neighbour acknowledged it, back at 0x80000001), ours or a copy of ours a
// neighbour sent.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/flood_fixture.h"

namespace quarnrtd {
namespace {

using namespace floodtest;
using base::log::Capture;

const LsaHdrKey OUR_ROUTER{LsaType::Router, lsid("10.0.0.1"), US};
const LsaHdrKey OUR_NETWORK{LsaType::Network, lsid("10.0.0.1"), US};
constexpr std::int32_t SEQ_INITIAL = -0x7FFFFFFF;  // 0x80000001

// The timer sets report the half-hour leaps of the test's clock.
constexpr const char* JUMP = "has not been managed for";

std::int32_t seq(const ospf::LsDbItem* item) { return item->lsa->hdr.lsa_seq.value(); }

// Every neighbour of the area acknowledges `key`.
void ack_all(const OspfArea& ar, const LsaHdrKey& key) {
  for (const auto& i : ar.child.ospf_intfs) {
    for (const auto& n : i->child.ospf_neighs) n->ls_retrans_remove_lsa(const_cast<OspfArea&>(ar), key);
  }
}

// The LSAs of our LS Updates on `intf` since the last drain, as (key,
// sequence number, age).
struct Carried {
  LsaHdrKey key;
  std::uint32_t seq;
  std::uint16_t age;
  bool operator==(const Carried&) const = default;
};
std::vector<Carried> carried(std::map<std::uint32_t, std::vector<Sent>>& u, std::uint32_t intf) {
  std::vector<Carried> out;
  for (const auto& s : u[intf]) {
    for (const auto& l : s.items) out.push_back({key_of(l), seq_of(l), age_of(l)});
  }
  return out;
}

// ================================================================ refresh

// Our Router-LSA, Network-LSA and AS-external LSA get their next instance
// once their age exceeds 30 minutes, not before, and every neighbour gets
// it; then again 30 minutes later.
TEST(AgeingRefresh, OwnLsasEveryThirtyMinutes) {
  Fixture f;
  f.expected_errors.push_back(JUMP);
  ospf::originate_lsa(f.inst, BuildLsa::as_external(testutil::net("172.30.0.0/16"), ospf::ExternMetricType::Type2,
                                                    Metric(20)));
  const LsaHdrKey ext{LsaType::AsExternal, lsid("172.30.0.0"), US};
  f.run(6000ms);
  f.quiet();
  const std::vector<LsaHdrKey> keys{OUR_ROUTER, OUR_NETWORK, ext};
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::int32_t> before;
    MonoInstant first_install = MonoInstant::max();
    MonoInstant last_install{};
    for (const auto& k : keys) {
      ASSERT_NE(f.stored(k), nullptr);
      before.push_back(seq(f.stored(k)));
      first_install = std::min(first_install, f.stored(k)->install_instant);
      last_install = std::max(last_install, f.stored(k)->install_instant);
    }
    // 30 minutes after the first install, and half the batch second:
    // nothing is refreshed yet.
    f.clk.advance(first_install + 1800s + 500ms - f.clk());
    f.pass();
    for (std::size_t k = 0; k < keys.size(); ++k) EXPECT_EQ(seq(f.stored(keys[k])), before[k]);
    f.quiet();
    f.clk.advance(last_install + 1801s - f.clk());
    Capture cap;
    f.pass();
    auto u = f.updates_by_intf();
    for (std::size_t k = 0; k < keys.size(); ++k) {
      SCOPED_TRACE(k);
      const auto* item = f.stored(keys[k]);
      EXPECT_EQ(seq(item), before[k] + 1);
      EXPECT_EQ(item->originate->created_by, CreatedBy::TxOriginRefreshTimer);
      EXPECT_EQ(item->lsa->hdr.lsa_age_get(), 0);
      const Carried want{keys[k], static_cast<std::uint32_t>(before[k] + 1), 1};
      for (std::uint32_t i : {LAN, PTP}) {
        const auto got = carried(u, i);
        EXPECT_NE(std::find(got.begin(), got.end(), want), got.end()) << i;
      }
    }
    EXPECT_TRUE(cap.contains("AreaId(0.0.0.0) LSA refresh Lsa {"));
    EXPECT_TRUE(cap.contains(f.inst.to_string() + " LSA refresh Lsa {"));
    for (const auto& n : {f.a, f.b, f.p}) EXPECT_EQ(n->rw.state, NeighState::Full);
  }
}

// ================================================================ reap

// A flushed own LSA stays until the last neighbour has acknowledged it;
// the walk comes back every 5 s (plus the batch second) until then.
TEST(AgeingReap, FlushedLsaWaitsForEveryAcknowledgement) {
  Fixture f;
  ospf::originate_lsa(f.inst, BuildLsa::as_external(testutil::net("172.30.0.0/16"), ospf::ExternMetricType::Type2,
                                                    Metric(20)));
  const LsaHdrKey key{LsaType::AsExternal, lsid("172.30.0.0"), US};
  f.run(6000ms);
  f.quiet();
  f.inst.flush_origin({key, std::nullopt});
  ack_all(*f.area, key);
  f.a->ls_retrans_remove_lsa(*f.area, key);  // nothing happens for a second ack
  // P has not acknowledged yet.
  const auto lsa = f.stored(key)->lsa;
  ASSERT_TRUE(f.listed(f.p, key) == nullptr);
  f.p->ls_retrans_add(*f.area, lsa);
  {
    Capture cap;
    f.run(1500ms);
    EXPECT_NE(f.stored(key), nullptr);
    EXPECT_TRUE(cap.contains(f.inst.to_string() + " Start LSA Reap 1 Max Age LSA's"));
    EXPECT_TRUE(cap.contains(" Can't reap LSA is on RouterId(10.255.1.9) Retransmission List, Lsa {"));
    EXPECT_TRUE(cap.contains(f.inst.to_string() +
                             " 1 LSA's could not be reaped (Neigh in Exchange or Loading false, LSA's on Retrans 1)"));
    EXPECT_TRUE(cap.contains(f.inst.to_string() + " End LSA Reap 0/1 Max Age LSA's"));
    ASSERT_TRUE(f.inst.solo.as_ls_db.next_walk().has_value());
    EXPECT_EQ(f.inst.solo.as_ls_db.next_walk()->lsa_key, key);
  }
  f.run(6000ms);
  EXPECT_NE(f.stored(key), nullptr);
  f.p->ls_retrans_remove_lsa(*f.area, key);
  Capture cap;
  f.run(6500ms);
  EXPECT_EQ(f.stored(key), nullptr);
  EXPECT_TRUE(cap.contains(f.inst.to_string() + " Reaped LsDbItem {"));
  EXPECT_TRUE(cap.contains(f.inst.to_string() + " End LSA Reap 1/1 Max Age LSA's"));
}

// A Router-LSA of another router that dies of age here is flooded once
// at MaxAge to every neighbour (SPF asked for), and reaped when all have
// acknowledged it.
TEST(AgeingReap, LsaThatDiesOfAgeIsFloodedOnceThenReaped) {
  Fixture f;
  const Bytes rl = lsa_bytes(LsaType::Router, "10.9.9.9", "10.9.9.9", 0x80000004,
                             cat(hex("0000 0001"), hex("0a090900 ffffff00 03 00 000a")), 3590);
  const LsaHdrKey key = key_of(rl);
  f.rx(f.a, {rl});
  f.quiet();
  f.run(9000ms);
  EXPECT_NE(f.stored(key)->lsa->hdr.lsa_age_get(), MAX_AGE);
  f.quiet();
  Capture cap;
  f.run(2000ms);
  const auto* item = f.stored(key);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->lsa->hdr.lsa_age_get(), MAX_AGE);
  for (const auto& n : {f.a, f.b, f.p}) EXPECT_EQ(f.listed(n, key), item->lsa);
  EXPECT_TRUE(cap.contains("AreaId(0.0.0.0) walk ls db Max Age causes SPF to be set"));
  auto u = f.updates_by_intf();
  for (std::uint32_t i : {LAN, PTP}) {
    const auto got = carried(u, i);
    EXPECT_EQ(std::count(got.begin(), got.end(), Carried{key, 0x80000004, MAX_AGE}), 1) << i;
  }
  // Retransmitted while unacknowledged, but never flooded afresh.
  ack_all(*f.area, key);
  f.run(6500ms);
  EXPECT_EQ(f.stored(key), nullptr);
  EXPECT_TRUE(cap.contains("AreaId(0.0.0.0) Reaped LsDbItem {"));
  EXPECT_TRUE(cap.contains("AreaId(0.0.0.0) End LSA Reap 1/1 Max Age LSA's"));
}

// A neighbour in Exchange or Loading holds back the reap of its area's
// LSAs; for AS-external LSAs, a neighbour of any area does.
TEST(AgeingReap, HeldBackWhileAnExchangeRuns) {
  struct Case {
    const char* name;
    bool area1;  // the neighbour in the exchange is in area 1
    NeighState state;
    bool summary_reaped, external_reaped;
  };
  const Case cases[] = {
      {"area 0 in Exchange", false, NeighState::Exchange, false, false},
      {"area 0 in Loading", false, NeighState::Loading, false, false},
      {"area 1 in Exchange", true, NeighState::Exchange, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Net s;
    s.with_area1 = true;
    Fixture f(s);
    const auto prefix = testutil::net("10.40.0.0/16");
    ospf::originate_lsa(f.inst, BuildLsa::network_summary(f.area, prefix, Metric(5)));
    ospf::originate_lsa(f.inst, BuildLsa::as_external(testutil::net("172.30.0.0/16"), ospf::ExternMetricType::Type2,
                                                      Metric(20)));
    const LsaHdrKey sum{LsaType::NetworkSummary, lsid("10.40.0.0"), US};
    const LsaHdrKey ext{LsaType::AsExternal, lsid("172.30.0.0"), US};
    f.run(6000ms);
    f.quiet();
    f.area->flush_lsa_using_key(f.inst, sum);
    f.inst.flush_origin({ext, std::nullopt});
    f.quiet();  // every neighbour has acknowledged both
    auto& count = (c.area1 ? f.area1 : f.area)->rw.neigh_state_count;
    count[NeighState::Full] -= 1;
    count[c.state] += 1;
    Capture cap;
    f.run(1500ms);
    EXPECT_EQ(f.stored(sum) == nullptr, c.summary_reaped);
    EXPECT_EQ(f.stored(ext) == nullptr, c.external_reaped);
    if (!c.summary_reaped) {
      EXPECT_TRUE(cap.contains(c.state == NeighState::Exchange
                                   ? "AreaId(0.0.0.0) 1 LSA's could not be reaped (Exchange 1, Loading 0, LSA's on "
                                     "Retrans 0)"
                                   : "AreaId(0.0.0.0) 1 LSA's could not be reaped (Exchange 0, Loading 1, LSA's on "
                                     "Retrans 0)"));
    }
    EXPECT_TRUE(cap.contains(f.inst.to_string() +
                             " 1 LSA's could not be reaped (Neigh in Exchange or Loading true, LSA's on Retrans 0)"));
    // The exchange ends: the next walk, within 6 s, reaps the rest.
    count[c.state] -= 1;
    count[NeighState::Full] += 1;
    f.run(6500ms);
    EXPECT_EQ(f.stored(sum), nullptr);
    EXPECT_EQ(f.stored(ext), nullptr);
  }
}

// ================================================================ sequence wrap

// Our Router-LSA one below 0x7FFFFFFF: its refresh is the last instance,
// flooded at MaxAge; once every neighbour has acknowledged it, it is
// reaped and our Router-LSA starts again at 0x80000001 with our current
// links, flooded to everyone.
TEST(AgeingWrap, OwnRouterLsaFlushedReapedAndBackAtTheInitialNumber) {
  Fixture f;
  f.expected_errors.push_back(JUMP);
  auto near_max = ospf::build_origin_lsa_above(f.inst, BuildLsa::router(f.area), LsaSeqNum(LSA_SEQ_MAX - 2));
  ASSERT_NE(near_max, nullptr);
  const auto body = near_max->body;
  f.area->store_and_floodq_origin(f.inst, near_max, CreatedBy::TxOriginRefreshReclaim);
  EXPECT_EQ(seq(f.stored(OUR_ROUTER)), LSA_SEQ_MAX - 1);
  f.quiet();

  f.clk.advance(1801s);
  f.pass();
  const auto* item = f.stored(OUR_ROUTER);
  EXPECT_EQ(seq(item), LSA_SEQ_MAX);
  EXPECT_TRUE(item->lsa->hdr.lsa_seq_is_wrapping());
  for (const auto& n : {f.a, f.b, f.p}) EXPECT_EQ(f.listed(n, OUR_ROUTER), item->lsa);
  {
    auto u = f.updates_by_intf();
    const auto got = carried(u, LAN);
    EXPECT_NE(std::find(got.begin(), got.end(), Carried{OUR_ROUTER, 0x7FFFFFFF, MAX_AGE}), got.end());
  }
  // Unacknowledged: it stays, and nothing new is originated meanwhile;
  // the walk leaves it to the wrap, without a warning.
  {
    Capture waiting;
    f.run(7000ms);
    EXPECT_EQ(seq(f.stored(OUR_ROUTER)), LSA_SEQ_MAX);
    EXPECT_FALSE(waiting.contains("could not be reaped"));
  }
  f.quiet();

  // Acknowledged by all: reaped and back at the initial number in the
  // next pass.
  ack_all(*f.area, OUR_ROUTER);
  Capture cap;
  f.pass();
  item = f.stored(OUR_ROUTER);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(seq(item), SEQ_INITIAL);
  EXPECT_EQ(item->lsa->hdr.lsa_age_get(), 0);
  EXPECT_EQ(item->lsa->body, body);
  EXPECT_FALSE(item->originate->flood_suppress.flags.contains(ospf::FLOOD_SUPPRESS_SEQ_WRAP));
  EXPECT_TRUE(cap.contains("AreaId(0.0.0.0) Sequence wrap acknowledged, reaped LsDbItem {"));
  EXPECT_TRUE(f.area->solo.ls_db.seq_wraps().empty());
  for (const auto& n : {f.a, f.b, f.p}) EXPECT_EQ(f.listed(n, OUR_ROUTER), item->lsa);
  auto u = f.updates_by_intf();
  for (std::uint32_t i : {LAN, PTP}) {
    const auto got = carried(u, i);
    EXPECT_NE(std::find(got.begin(), got.end(), Carried{OUR_ROUTER, 0x80000001, 1}), got.end()) << i;
  }
}

// A neighbour sends a copy of our Router-LSA at 0x7FFFFFFF (anyone can):
// the copy is flushed to every neighbour at once; once the last one has
// acknowledged it our Router-LSA is back at 0x80000001 in the same pass,
// and goes out again on each retransmission until it is acknowledged
// (a router that still holds the flushed copy drops it unacknowledged).
// No stale-LSA or could-not-be-reaped line is logged meanwhile.
TEST(AgeingWrap, ReceivedCopyAtMaxFlushedThenBackAtTheInitialNumber) {
  Fixture f;
  const auto body = f.stored(OUR_ROUTER)->lsa->body;
  Capture cap;
  f.clk.advance(3s);
  const Bytes forged = lsa_bytes(LsaType::Router, "10.0.0.1", "10.0.0.1", 0x7FFFFFFF, hex("00000000"), 1);
  f.rx(f.a, {forged});
  const auto* item = f.stored(OUR_ROUTER);
  ASSERT_NE(item, nullptr);
  EXPECT_TRUE(item->lsa->hdr.lsa_seq_is_wrapping());
  f.pass();
  for (const auto& n : {f.a, f.b, f.p}) EXPECT_EQ(f.listed(n, OUR_ROUTER), item->lsa) << n->to_string();
  {
    auto u = f.updates_by_intf();
    for (std::uint32_t i : {LAN, PTP}) {
      const auto got = carried(u, i);
      EXPECT_NE(std::find(got.begin(), got.end(), Carried{OUR_ROUTER, 0x7FFFFFFF, MAX_AGE}), got.end()) << i;
    }
  }
  // Two of three have acknowledged: still waiting.
  for (const auto& n : {f.a, f.b}) n->ls_retrans_remove_lsa(*f.area, OUR_ROUTER);
  f.run(2000ms);
  EXPECT_EQ(seq(f.stored(OUR_ROUTER)), LSA_SEQ_MAX);
  f.p->ls_retrans_remove_lsa(*f.area, OUR_ROUTER);
  f.pass();
  item = f.stored(OUR_ROUTER);
  EXPECT_EQ(seq(item), SEQ_INITIAL);
  EXPECT_EQ(item->lsa->body, body);
  for (const auto& n : {f.a, f.b, f.p}) EXPECT_EQ(f.listed(n, OUR_ROUTER), item->lsa) << n->to_string();
  f.drain();
  // Unacknowledged, it is retransmitted every 5 s to each neighbour.
  f.run(5500ms);
  auto again = f.updates_by_intf();
  for (std::uint32_t i : {LAN, PTP}) {
    const auto got = carried(again, i);
    EXPECT_TRUE(std::any_of(got.begin(), got.end(), [](const Carried& c) {
      return c.key == OUR_ROUTER && c.seq == 0x80000001;
    })) << i;
  }
  EXPECT_FALSE(cap.contains("could not be reaped"));
  EXPECT_FALSE(cap.contains("Stale LSA"));
}

// Our AS-external LSA runs out of sequence numbers the same way and comes
// back at 0x80000001 from the redistributed route that issues it.
TEST(AgeingWrap, OwnExternalLsaBackFromItsRoute) {
  Fixture f;
  f.expected_errors.push_back(JUMP);
  const base::Ipv4Net prefix = testutil::net("172.30.0.0/16");
  const LsaHdrKey key{LsaType::AsExternal, lsid("172.30.0.0"), US};
  auto& routes = f.inst.solo.ipv4_routes;
  routes.external_redist(ospf::route::PathType::extern_type_2(US), Metric(20),
                         rib::SignalFromRib::add_or_update(rib::Ipv4Route{prefix, {}}));
  f.pass();
  ASSERT_NE(f.stored(key), nullptr);
  const auto body = f.stored(key)->lsa->body;

  auto near_max = ospf::build_origin_lsa_above(
      f.inst, BuildLsa::as_external(prefix, ospf::ExternMetricType::Type2, Metric(20)), LsaSeqNum(LSA_SEQ_MAX - 2));
  ASSERT_NE(near_max, nullptr);
  f.inst.store_and_floodq_origin(near_max, CreatedBy::TxOriginRefreshReclaim);
  f.quiet();
  f.clk.advance(1801s);
  f.pass();
  EXPECT_EQ(seq(f.stored(key)), LSA_SEQ_MAX);
  ack_all(*f.area, key);
  f.pass();
  const auto* item = f.stored(key);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(seq(item), SEQ_INITIAL);
  EXPECT_EQ(item->lsa->body, body);
  // Gone with its route, it stays gone.
  routes.external_redist(ospf::route::PathType::extern_type_2(US), std::nullopt, rib::SignalFromRib::del(prefix));
  f.pass();
  EXPECT_FALSE(routes.reoriginate_own_lsa(f.inst, key));
}

}  // namespace
}  // namespace quarnrtd
