// The link-state database on a clock the test steps: every row of the
// install verdict table (with a real neighbour's request and retransmission
// lists), MinLSInterval suppression and its release through the FIFO (also
// through the area's pass), reclaim and the duplicate-router-id warning,
// the sequence wrap, the stored age against the real one, the next-walk
// schedule, the Network-LSA that speaks for a network (and the verdicts
// that say when it moves), flush, removal, snapshots and counters.
#include <chrono>
#include <cstdint>
#include <deque>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/src/debug.h"
#include "base/src/log.h"
#include "src/config/config.h"
#include "src/core/constant.h"
#include "src/core/internal_event.h"
#include "src/os/os_intf.h"
#include "src/ospf/ls_db.h"
#include "src/ospf/lsa.h"
#include "src/ospf/ospf_area.h"
#include "src/ospf/ospf_inst.h"
#include "src/ospf/ospf_intf.h"
#include "src/ospf/ospf_neigh.h"
#include "tests/ospf_fixture.h"

namespace quarnrtd {
namespace {

using namespace std::chrono_literals;
using base::log::Capture;
using ospf::CreatedBy;
using ospf::FloodAction;
using ospf::FloodActionLsa;
using ospf::Lsa;
using ospf::LsaBody;
using ospf::LsDb;
using ospf::LsDbItem;
using ospf::LsDbScope;
using packet::ospf::AreaId;
using packet::ospf::AsExternalLsa;
using packet::ospf::AsExtMetricOpts;
using packet::ospf::LsaSeqNum;
using packet::ospf::Metric;
using packet::ospf::router_lsa::LinkType;
using packet::ospfv2::LsaHdr;
using packet::ospfv2::LsaHdrKey;
using packet::ospfv2::LsaType;
using packet::ospfv2::Opts;
using testutil::ip;
using testutil::lsid;
using testutil::rid;

constexpr std::int32_t SEQ1 = -0x7FFFFFFF;  // 0x80000001
constexpr std::int32_t SEQ_MAX = 0x7FFFFFFF;

// An AS-external LSA; `metric` varies the contents.
std::shared_ptr<Lsa> ext(std::string_view id, std::string_view adv, std::int32_t seq, std::uint16_t age = 0,
                         std::uint32_t metric = 10) {
  LsaBody body = LsaBody::as_external(
      {AsExternalLsa{ip("255.255.255.0"), AsExtMetricOpts::E_TYPE_2, Metric(metric), ip("0.0.0.0"), 0}});
  return Lsa::make(LsaHdr::make_plain(age, Opts::E, LsaType::AsExternal, lsid(id), rid(adv), LsaSeqNum(seq), 0x1234,
                                      20 + 16),
                   std::move(body));
}

// A Network-LSA of the DR at `dr_ip`, advertised by `adv`.
std::shared_ptr<Lsa> net_lsa(std::string_view dr_ip, std::string_view adv, std::int32_t seq = SEQ1,
                             std::uint16_t age = 0) {
  LsaBody body = LsaBody::network({packet::ospf::Network{ip("255.255.255.0"), {rid(adv), rid("9.9.9.9")}}});
  return Lsa::make(LsaHdr::make_plain(age, Opts::E, LsaType::Network, lsid(dr_ip), rid(adv), LsaSeqNum(seq), 0x1234,
                                      20 + 4 + 8),
                   std::move(body));
}

LsaHdrKey key_of(const std::shared_ptr<Lsa>& l) { return l->hdr.key(); }

// An instance (router id 10.0.0.1) with area 0, one interface and one
// neighbour (2.2.2.2) whose request and retransmission lists the verdicts
// read; the standalone database under test shares the clock.
struct Fixture : testutil::OspfFixture {
  std::shared_ptr<os_intf::OsIntf> os = testutil::make_os_intf(1, os_intf::OsIntfType::Broadcast, "192.0.2.1/24");
  std::shared_ptr<ospf::OspfIntf> intf = add_on(*os, "192.0.2.1/24");
  std::shared_ptr<ospf::OspfNeigh> neigh =
      ospf::OspfNeigh::make(intf, packet::ospfv2::Hello{}, ip("192.0.2.2"), rid("2.2.2.2"), *area);
  LsDb db{LsDbScope::as(), clk.clock()};

  FloodActionLsa amend(const std::shared_ptr<Lsa>& l, CreatedBy by, bool exch = false,
                       const ospf::OspfNeigh* n = nullptr) {
    return db.item_amend(l, n, by, exch);
  }
};

// ---------------------------------------------------------------- verdicts

enum class NeighSetup { None, Plain, Retrans, Request, RequestReceived };
enum class Ret { None, Offered, Stored };

struct VerdictCase {
  const char* name;
  // The stored instance, if any: who installed it, its sequence and age.
  std::optional<CreatedBy> stored_by;
  std::int32_t stored_seq;
  std::uint16_t stored_age;
  // Time between that install and the offer.
  std::chrono::milliseconds after;
  CreatedBy by;
  std::int32_t seq;
  std::uint16_t age;
  std::uint32_t metric;  // 10 = the stored contents
  bool exch;
  NeighSetup neigh;
  FloodAction want;
  Ret ret;
};

TEST(LsDbVerdict, EveryRowOfTheTable) {
  const std::optional<CreatedBy> none;
  const auto RXN = CreatedBy::RxNotOrigin;
  const auto RXO = CreatedBy::RxOrigin;
  const auto NEW = CreatedBy::TxOriginNew;
  const auto TMR = CreatedBy::TxOriginRefreshTimer;
  const VerdictCase cases[] = {
      {"vacant MaxAge, no exchange", none, 0, 0, 0ms, RXN, SEQ1, 3600, 10, false, NeighSetup::Plain,
       FloodAction::DiscardNewMaxAgeTxAck, Ret::None},
      {"vacant MaxAge of ours, no exchange", none, 0, 0, 0ms, RXO, SEQ1, 3600, 10, false, NeighSetup::Plain,
       FloodAction::DiscardNewMaxAgeTxAck, Ret::None},
      {"vacant MaxAge during exchange", none, 0, 0, 0ms, RXN, SEQ1, 3600, 10, true, NeighSetup::Plain,
       FloodAction::FloodMoreRecent, Ret::Offered},
      {"vacant, ours received", none, 0, 0, 0ms, RXO, SEQ1, 5, 10, false, NeighSetup::Plain,
       FloodAction::FloodOriginReclaim, Ret::None},
      {"vacant, foreign received", none, 0, 0, 0ms, RXN, SEQ1, 5, 10, false, NeighSetup::Plain,
       FloodAction::FloodMoreRecent, Ret::Offered},
      {"vacant, own new", none, 0, 0, 0ms, NEW, SEQ1, 0, 10, false, NeighSetup::None, FloodAction::FloodMoreRecent,
       Ret::Offered},
      {"newer within MinLSArrival", RXN, SEQ1, 1, 500ms, RXN, SEQ1 + 1, 1, 11, false, NeighSetup::Plain,
       FloodAction::DiscardMinLsArrival, Ret::None},
      // MinLSArrival holds back only a more recent instance: a duplicate
      // right after the install is still an implied acknowledgement, and
      // an older one is answered as any other.
      {"duplicate within MinLSArrival", RXN, SEQ1, 1, 300ms, RXN, SEQ1, 1, 10, false, NeighSetup::Retrans,
       FloodAction::DiscardDuplicateImpliedAck, Ret::None},
      {"older within MinLSArrival, requested", RXN, SEQ1 + 1, 1, 999ms, RXN, SEQ1, 1, 10, false,
       NeighSetup::Request, FloodAction::ErrNeighRequestOlder, Ret::None},
      {"older within MinLSArrival", RXN, SEQ1 + 1, 1, 300ms, RXN, SEQ1, 1, 10, false, NeighSetup::Plain,
       FloodAction::UnicastNeigh, Ret::Stored},
      // A copy of ours that is older gets ours back; the same one is a
      // duplicate like any other.
      {"ours, older received", NEW, SEQ1 + 1, 0, 2s, RXO, SEQ1, 1, 10, false, NeighSetup::Plain,
       FloodAction::UnicastNeigh, Ret::Stored},
      {"ours, same received", NEW, SEQ1, 0, 2s, RXO, SEQ1, 2, 10, false, NeighSetup::Plain,
       FloodAction::DiscardDuplicate, Ret::None},
      {"ours, newer received", NEW, SEQ1, 0, 2s, RXO, SEQ1 + 1, 1, 10, false, NeighSetup::Plain,
       FloodAction::FloodOriginReclaim, Ret::None},
      // Ours was made here, not flooded to us: MinLSArrival does not
      // hold back a newer copy of it (one a neighbour kept from our
      // previous run, say), which is answered at once.
      {"ours, newer received within MinLSArrival", NEW, SEQ1, 0, 300ms, RXO, SEQ1 + 1, 1, 10, false,
       NeighSetup::Plain, FloodAction::FloodOriginReclaim, Ret::None},
      {"duplicate on sender's retransmission list", RXN, SEQ1, 1, 2s, RXN, SEQ1, 3, 10, false, NeighSetup::Retrans,
       FloodAction::DiscardDuplicateImpliedAck, Ret::None},
      {"duplicate, sender not retransmitting", RXN, SEQ1, 1, 2s, RXN, SEQ1, 3, 10, false, NeighSetup::Plain,
       FloodAction::DiscardDuplicate, Ret::None},
      {"duplicate, no neighbour", RXN, SEQ1, 1, 2s, RXN, SEQ1, 3, 10, false, NeighSetup::None,
       FloodAction::DiscardDuplicate, Ret::None},
      {"older, requested from sender", RXN, SEQ1 + 1, 1, 2s, RXN, SEQ1, 1, 10, false, NeighSetup::Request,
       FloodAction::ErrNeighRequestOlder, Ret::None},
      {"older, request already satisfied", RXN, SEQ1 + 1, 1, 2s, RXN, SEQ1, 1, 10, false,
       NeighSetup::RequestReceived, FloodAction::UnicastNeigh, Ret::Stored},
      {"older than a wrapped MaxAge copy", RXN, SEQ_MAX, 3600, 2s, RXN, SEQ1, 1, 10, true, NeighSetup::Plain,
       FloodAction::DiscardLsaSeqWrap, Ret::None},
      {"older, otherwise", RXN, SEQ1 + 1, 1, 2s, RXN, SEQ1, 1, 10, false, NeighSetup::Plain,
       FloodAction::UnicastNeigh, Ret::Stored},
      {"newer, other contents", RXN, SEQ1, 1, 2s, RXN, SEQ1 + 1, 1, 11, false, NeighSetup::Plain,
       FloodAction::FloodMoreRecent, Ret::Offered},
      {"newer, same contents", RXN, SEQ1, 1, 2s, RXN, SEQ1 + 1, 1, 10, false, NeighSetup::Plain,
       FloodAction::FloodMoreRecentSameContents, Ret::Offered},
      // An instance at MaxAge where a live one was, or a live one where
      // one at MaxAge was, has other contents whatever its body: the
      // route calculation must look again (a DR's Network-LSA flushed
      // and originated again with the same routers in it).
      {"newer by MaxAge", RXN, SEQ1, 1, 2s, RXN, SEQ1, 3600, 10, false, NeighSetup::Plain,
       FloodAction::FloodMoreRecent, Ret::Offered},
      {"newer after a MaxAge copy, same body", RXN, SEQ1, 3600, 2s, RXN, SEQ1 + 1, 1, 10, false,
       NeighSetup::Plain, FloodAction::FloodMoreRecent, Ret::Offered},
      {"newer MaxAge after a MaxAge copy", RXN, SEQ1, 3600, 2s, RXN, SEQ1 + 1, 3600, 10, false,
       NeighSetup::Plain, FloodAction::FloodMoreRecentSameContents, Ret::Offered},
      {"own refresh, same contents", NEW, SEQ1, 0, 1800s, TMR, SEQ1 + 1, 0, 10, false, NeighSetup::None,
       FloodAction::FloodMoreRecentSameContents, Ret::Offered},
      {"own new, other contents", NEW, SEQ1, 0, 10s, NEW, SEQ1 + 1, 0, 20, false, NeighSetup::None,
       FloodAction::FloodMoreRecent, Ret::Offered},
      {"own older instance still replaces", NEW, SEQ1 + 5, 0, 10s, NEW, SEQ1, 0, 10, false, NeighSetup::None,
       FloodAction::FloodMoreRecentSameContents, Ret::Offered},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    const char* adv = c.by == CreatedBy::RxNotOrigin ? "2.2.2.2" : "10.0.0.1";
    std::shared_ptr<Lsa> stored;
    if (c.stored_by) {
      stored = ext("172.16.0.0", adv, c.stored_seq, c.stored_age);
      ASSERT_EQ(f.amend(stored, *c.stored_by, true).action, FloodAction::FloodMoreRecent);
    }
    f.clk.advance(c.after);
    auto offered = ext("172.16.0.0", adv, c.seq, c.age, c.metric);
    auto& rw = f.neigh->rw;
    if (c.neigh == NeighSetup::Retrans) rw.ls_retrans.list.db.emplace(key_of(offered), offered);
    if (c.neigh == NeighSetup::Request || c.neigh == NeighSetup::RequestReceived) {
      rw.ls_req.push_back(offered->hdr);
      std::prev(rw.ls_req.end())->tx_req = true;
      if (c.neigh == NeighSetup::RequestReceived) rw.ls_req.mark_received(std::prev(rw.ls_req.end()));
    }
    const ospf::OspfNeigh* n = c.neigh == NeighSetup::None ? nullptr : f.neigh.get();
    const auto r = f.amend(offered, c.by, c.exch, n);
    EXPECT_EQ(r.action, c.want) << base::to_debug(r.action);
    switch (c.ret) {
      case Ret::None: EXPECT_EQ(r.flood_lsa, nullptr); break;
      case Ret::Offered: EXPECT_EQ(r.flood_lsa, offered); break;
      case Ret::Stored: EXPECT_EQ(r.flood_lsa, stored); break;
    }
    // The database holds the offered instance exactly when it was installed.
    const LsDbItem* item = f.db.item_get_raw(key_of(offered));
    if (ospf::implies_lsdb_install(c.want)) {
      ASSERT_NE(item, nullptr);
      EXPECT_EQ(item->lsa, offered);
      EXPECT_EQ(item->install_instant, f.clk());
    } else if (stored) {
      ASSERT_NE(item, nullptr);
      EXPECT_EQ(item->lsa, stored);
    } else {
      EXPECT_EQ(item, nullptr);
      EXPECT_EQ(f.db.len(), 0u);
    }
    rw.ls_req.clear();
    rw.ls_retrans.list.clear();
  }
}

TEST(LsDbVerdict, DuplicateAfterMinLsArrivalAndItsStoredAgeWrittenBack) {
  Fixture f;
  auto stored = ext("172.16.0.0", "2.2.2.2", SEQ1, 10);
  f.amend(stored, CreatedBy::RxNotOrigin);
  f.clk.advance(500ms);
  auto dup = ext("172.16.0.0", "2.2.2.2", SEQ1, 10);
  EXPECT_EQ(f.amend(dup, CreatedBy::RxNotOrigin, false, f.neigh.get()).action, FloodAction::DiscardDuplicate);
  f.clk.advance(1500ms);
  EXPECT_EQ(f.amend(dup, CreatedBy::RxNotOrigin, false, f.neigh.get()).action, FloodAction::DiscardDuplicate);
  // Every install-and-compare on an occupied key first brings the stored
  // age up to date.
  EXPECT_EQ(stored->hdr.lsa_age_get(), 12);
  f.neigh->rw.ls_retrans.list.db.emplace(key_of(dup), stored);
  EXPECT_EQ(f.amend(dup, CreatedBy::RxNotOrigin, false, f.neigh.get()).action,
            FloodAction::DiscardDuplicateImpliedAck);
}

TEST(LsDbVerdict, OlderGetsTheStoredCopyWithItsCurrentAge) {
  Fixture f;
  auto stored = ext("172.16.0.0", "2.2.2.2", SEQ1 + 1, 100);
  f.amend(stored, CreatedBy::RxNotOrigin);
  f.clk.advance(30s);
  Capture cap;
  auto r = f.amend(ext("172.16.0.0", "2.2.2.2", SEQ1, 1), CreatedBy::RxNotOrigin, false, f.neigh.get());
  ASSERT_EQ(r.action, FloodAction::UnicastNeigh);
  EXPECT_EQ(r.flood_lsa->hdr.lsa_age_get(), 130);
  EXPECT_TRUE(cap.contains("LsDb ignore amend, Current Lsa { type: AsExternal"));
}

TEST(LsDbVerdict, OurCopyGoesBackOncePerMinLsArrival) {
  Fixture f;
  auto stored = ext("172.16.0.0", "2.2.2.2", SEQ1 + 2, 1);
  f.amend(stored, CreatedBy::RxNotOrigin);
  f.clk.advance(2s);
  auto older = ext("172.16.0.0", "2.2.2.2", SEQ1, 1);
  auto offer = [&] { return f.amend(older, CreatedBy::RxNotOrigin, false, f.neigh.get()); };
  auto r = offer();
  ASSERT_EQ(r.action, FloodAction::UnicastNeigh);
  EXPECT_EQ(r.flood_lsa, stored);
  // Repeated within MinLSArrival: the same verdict, nothing to send (and
  // nothing to acknowledge).
  f.clk.advance(999ms);
  r = offer();
  EXPECT_EQ(r.action, FloodAction::UnicastNeigh);
  EXPECT_EQ(r.flood_lsa, nullptr);
  f.clk.advance(1ms);
  EXPECT_EQ(offer().flood_lsa, stored);
  // A new instance starts with a clean record.
  f.clk.advance(2s);
  auto newer = ext("172.16.0.0", "2.2.2.2", SEQ1 + 3, 1, 11);
  ASSERT_EQ(f.amend(newer, CreatedBy::RxNotOrigin).action, FloodAction::FloodMoreRecent);
  EXPECT_EQ(offer().flood_lsa, newer);
}

// A neighbour's next instance right after the copy we requested from it
// in the database exchange, or right after a copy at MaxAge (a flushed
// LSA coming back), is taken at once: MinLSArrival follows live copies
// that came by flooding only. The instance so taken came by flooding: the
// one after it is held back again.
TEST(LsDbVerdict, MinLsArrivalFollowsLiveFloodedCopiesOnly) {
  struct Case {
    const char* name;
    // The live instance stored 2 s before the copy, if any.
    bool live_before;
    bool requested;
    std::uint16_t age;
    bool exch;
    FloodAction want;
  };
  const Case cases[] = {
      {"flooded live copy", false, false, 1, false, FloodAction::DiscardMinLsArrival},
      {"requested live copy", false, true, 1, true, FloodAction::FloodMoreRecent},
      {"flooded flush of the stored instance", true, false, 3600, false, FloodAction::FloodMoreRecent},
      {"flooded MaxAge copy during an exchange", false, false, 3600, true, FloodAction::FloodMoreRecent},
      {"requested MaxAge copy", false, true, 3600, true, FloodAction::FloodMoreRecent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    if (c.live_before) {
      ASSERT_EQ(f.amend(ext("172.16.0.0", "2.2.2.2", SEQ1, 1), CreatedBy::RxNotOrigin).action,
                FloodAction::FloodMoreRecent);
      f.clk.advance(2s);
    }
    auto copy = ext("172.16.0.0", "2.2.2.2", SEQ1 + 1, c.age);
    if (c.requested) f.neigh->rw.ls_req.push_back(copy->hdr);
    ASSERT_EQ(f.amend(copy, CreatedBy::RxNotOrigin, c.exch, f.neigh.get()).action, FloodAction::FloodMoreRecent);
    f.neigh->rw.ls_req.clear();
    f.clk.advance(300ms);
    auto next = ext("172.16.0.0", "2.2.2.2", SEQ1 + 2, 1, 11);
    EXPECT_EQ(f.amend(next, CreatedBy::RxNotOrigin, false, f.neigh.get()).action, c.want);
    if (c.want == FloodAction::DiscardMinLsArrival) continue;
    EXPECT_EQ(f.db.item_get_raw(key_of(next))->lsa, next);
    f.clk.advance(300ms);
    EXPECT_EQ(f.amend(ext("172.16.0.0", "2.2.2.2", SEQ1 + 3, 1, 12), CreatedBy::RxNotOrigin, false, f.neigh.get())
                  .action,
              FloodAction::DiscardMinLsArrival);
  }
}

TEST(LsDbVerdict, RequestedOlderNamesTheNeighbour) {
  Fixture f;
  f.amend(ext("172.16.0.0", "2.2.2.2", SEQ1 + 1, 1), CreatedBy::RxNotOrigin);
  f.clk.advance(2s);
  auto older = ext("172.16.0.0", "2.2.2.2", SEQ1, 1);
  f.neigh->rw.ls_req.push_back(older->hdr);
  Capture cap;
  EXPECT_EQ(f.amend(older, CreatedBy::RxNotOrigin, false, f.neigh.get()).action, FloodAction::ErrNeighRequestOlder);
  EXPECT_EQ(cap.count("LsDb ignore amend, requested an older LSA from neigh " + f.neigh->to_string() + " Current "),
            1u);
  f.neigh->rw.ls_req.clear();
}

// ---------------------------------------------------------------- MinLSInterval

TEST(LsDbMinLsInterval, SuppressStoreAndReleaseTheLatest) {
  Fixture f;
  const MonoInstant t0 = f.clk();
  auto a = ext("172.16.0.0", "10.0.0.1", SEQ1);
  EXPECT_EQ(f.amend(a, CreatedBy::TxOriginNew).flood_lsa, a);
  const auto key = key_of(a);

  f.clk.advance(2s);
  auto b = ext("172.16.0.0", "10.0.0.1", SEQ1 + 1, 0, 20);
  Capture cap;
  auto r = f.amend(b, CreatedBy::TxOriginNew);
  EXPECT_EQ(r.action, FloodAction::FloodMoreRecent);
  EXPECT_EQ(r.flood_lsa, nullptr);
  EXPECT_EQ(f.db.item_get_raw(key)->lsa, b);
  EXPECT_TRUE(f.db.item_get_raw(key)->suppressed());
  EXPECT_EQ(cap.count("Suppress (MIN_LS_INTERVAL) Lsa"), 1u);
  const auto& fs = f.db.item_get_raw(key)->originate->flood_suppress;
  EXPECT_EQ(base::to_debug(fs.flags), "MIN_LS_INTERVAL");
  EXPECT_EQ(fs.min_ls_interval_until, t0 + 7s);
  EXPECT_EQ(f.db.op().suppressed_lsa_count, 1u);

  // A third instance inside the window is stored, still held, and does
  // not restart the interval.
  f.clk.advance(2s);
  auto c = ext("172.16.0.0", "10.0.0.1", SEQ1 + 2, 0, 30);
  r = f.amend(c, CreatedBy::TxOriginNew);
  EXPECT_EQ(r.flood_lsa, nullptr);
  EXPECT_EQ(f.db.min_ls_fifo_len(), 1u);
  EXPECT_EQ(fs.min_ls_interval_until, t0 + 7s);
  EXPECT_EQ(f.db.op().suppressed_lsa_count, 1u);

  f.clk.advance(2999ms);
  EXPECT_TRUE(f.db.min_ls_interval_expired().empty());
  f.clk.advance(1ms);  // 5 s after the first suppression
  const auto due = f.db.min_ls_interval_expired();
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0], key);
  EXPECT_EQ(f.db.min_ls_fifo_len(), 0u);
  auto released = f.db.item_unsuppress(key, ospf::FLOOD_SUPPRESS_MIN_LS_INTERVAL);
  EXPECT_EQ(released, c);
  EXPECT_EQ(c->hdr.lsa_age_get(), 3);  // brought up to date before it goes out
  EXPECT_FALSE(f.db.item_get_raw(key)->suppressed());
  EXPECT_EQ(fs.min_ls_interval_until, std::nullopt);
  EXPECT_EQ(f.db.op().suppressed_lsa_count, 0u);
  EXPECT_TRUE(f.db.min_ls_interval_expired().empty());

  // Received instances are never subject to it: no flags, no FIFO entry.
  auto rx = ext("172.17.0.0", "2.2.2.2", SEQ1);
  f.amend(rx, CreatedBy::RxNotOrigin);
  f.clk.advance(2s);
  EXPECT_NE(f.amend(ext("172.17.0.0", "2.2.2.2", SEQ1 + 1), CreatedBy::RxNotOrigin).flood_lsa, nullptr);
  EXPECT_EQ(f.db.min_ls_fifo_len(), 0u);
}

TEST(LsDbMinLsInterval, StaleFifoEntryNeverReleasesALaterSuppression) {
  Fixture f;
  const MonoInstant t0 = f.clk();
  auto a = ext("172.16.0.0", "10.0.0.1", SEQ1);
  const auto key = key_of(a);
  f.amend(a, CreatedBy::TxOriginNew);
  f.clk.advance(2s);
  f.amend(ext("172.16.0.0", "10.0.0.1", SEQ1 + 1), CreatedBy::TxOriginNew);  // until t0+7
  f.clk.advance(1s);
  ASSERT_TRUE(f.db.item_remove(key).has_value());
  f.amend(ext("172.16.0.0", "10.0.0.1", SEQ1 + 2), CreatedBy::TxOriginNew);
  f.clk.advance(2s);
  f.amend(ext("172.16.0.0", "10.0.0.1", SEQ1 + 3), CreatedBy::TxOriginNew);  // until t0+10
  EXPECT_EQ(f.db.min_ls_fifo_len(), 2u);

  *f.clk.now = t0 + 7s;
  EXPECT_TRUE(f.db.min_ls_interval_expired().empty());
  EXPECT_TRUE(f.db.item_get_raw(key)->suppressed());
  *f.clk.now = t0 + 10s;
  EXPECT_EQ(f.db.min_ls_interval_expired(), std::vector<LsaHdrKey>{key});
}

TEST(LsDbMinLsInterval, TheAreaPassReleasesIt) {
  Fixture f;
  auto& db = f.area->solo.ls_db;
  auto summary = [](std::int32_t seq, std::uint32_t metric) {
    return Lsa::make(LsaHdr::make_plain(0, Opts::E, LsaType::NetworkSummary, lsid("172.16.0.0"), rid("10.0.0.1"),
                                        LsaSeqNum(seq), 0x1, 20 + 8),
                     LsaBody::network_summary({packet::ospf::SummaryLsa{ip("255.255.0.0"), Metric(metric)}}));
  };
  // The area's passes, every half second (a timer set left alone for a
  // second complains).
  auto passes = [&](int k) {
    for (int i = 0; i < k; ++i) {
      f.clk.advance(500ms);
      f.area->loop_tasks(f.inst);
    }
  };
  auto a = summary(SEQ1, 1);
  auto b = summary(SEQ1 + 1, 2);
  EXPECT_EQ(f.area->lsa_store(a, nullptr, CreatedBy::TxOriginNew).flood_lsa, a);
  passes(2);
  EXPECT_EQ(f.area->lsa_store(b, nullptr, CreatedBy::TxOriginNew).flood_lsa, nullptr);
  passes(9);  // 4.5 s after the suppression
  EXPECT_TRUE(db.item_get_raw(key_of(b))->suppressed());
  passes(1);  // 5 s
  EXPECT_FALSE(db.item_get_raw(key_of(b))->suppressed());
  EXPECT_EQ(db.op().suppressed_lsa_count, 0u);
}

// Reclaims at least MinLSInterval apart: each goes out at once, whatever
// holds our own instance back.
TEST(LsDbMinLsInterval, ReclaimGoesOutAtOnceAndADuplicateRouterIdIsReported) {
  Fixture f;
  auto a = ext("172.16.0.0", "10.0.0.1", SEQ1);
  const auto key = key_of(a);
  f.amend(a, CreatedBy::TxOriginNew);
  f.clk.advance(1s);
  auto reclaim = ext("172.16.0.0", "10.0.0.1", SEQ1 + 5);
  auto r = f.amend(reclaim, CreatedBy::TxOriginRefreshReclaim);
  EXPECT_EQ(r.flood_lsa, reclaim);
  const auto& o = *f.db.item_get_raw(key)->originate;
  EXPECT_EQ(o.reclaim_count, 1u);
  EXPECT_EQ(o.created_by, CreatedBy::TxOriginRefreshReclaim);
  EXPECT_TRUE(o.flood_suppress.flags.is_empty());
  EXPECT_EQ(f.db.min_ls_fifo_len(), 0u);

  // A reclaim while MinLSInterval holds a later instance back: the
  // reclaim goes out now, the suppression and its FIFO entry are spent.
  f.clk.advance(5s);
  f.amend(ext("172.16.0.0", "10.0.0.1", SEQ1 + 6, 0, 20), CreatedBy::TxOriginNew);
  f.clk.advance(1s);
  EXPECT_EQ(f.amend(ext("172.16.0.0", "10.0.0.1", SEQ1 + 7, 0, 30), CreatedBy::TxOriginNew).flood_lsa, nullptr);
  EXPECT_EQ(f.db.op().suppressed_lsa_count, 1u);
  auto reclaim2 = ext("172.16.0.0", "10.0.0.1", SEQ1 + 9, 0, 30);
  EXPECT_EQ(f.amend(reclaim2, CreatedBy::TxOriginRefreshReclaim).flood_lsa, reclaim2);
  EXPECT_TRUE(o.flood_suppress.flags.is_empty());
  EXPECT_EQ(f.db.op().suppressed_lsa_count, 0u);
  f.clk.advance(5s);
  EXPECT_TRUE(f.db.min_ls_interval_expired().empty());
  EXPECT_EQ(o.reclaim_count, 2u);
  reclaim = reclaim2;

  // Someone else keeps issuing newer LSAs with our identity.
  f.clk.advance(2s);
  Capture cap;
  auto theirs = ext("172.16.0.0", "10.0.0.1", SEQ1 + 10);
  r = f.amend(theirs, CreatedBy::RxOrigin, false, f.neigh.get());
  EXPECT_EQ(r.action, FloodAction::FloodOriginReclaim);
  EXPECT_EQ(r.flood_lsa, nullptr);
  EXPECT_EQ(f.db.item_get_raw(key)->lsa, reclaim);
  EXPECT_EQ(cap.count("Duplicate Router Id RouterId(10.0.0.1) detected, Rx newer LSA with us as origin, but we have "
                      "already reclaimed Lsa { hdr: "),
            1u);

  // A second reclaim counts on; a reclaim creating the item starts at 1.
  f.amend(ext("172.16.0.0", "10.0.0.1", SEQ1 + 11), CreatedBy::TxOriginRefreshReclaim);
  EXPECT_EQ(f.db.item_get_raw(key)->originate->reclaim_count, 3u);
  auto fresh = ext("172.16.1.0", "10.0.0.1", SEQ1 + 3);
  f.amend(fresh, CreatedBy::TxOriginRefreshReclaim);
  EXPECT_EQ(f.db.item_get_raw(key_of(fresh))->originate->reclaim_count, 1u);

  // Without a previous reclaim there is no warning.
  auto plain = ext("172.16.2.0", "10.0.0.1", SEQ1);
  f.amend(plain, CreatedBy::TxOriginNew);
  f.clk.advance(2s);
  cap.clear();
  EXPECT_EQ(f.amend(ext("172.16.2.0", "10.0.0.1", SEQ1 + 1), CreatedBy::RxOrigin).action,
            FloodAction::FloodOriginReclaim);
  EXPECT_FALSE(cap.contains("Duplicate Router Id"));
}

// A flush in answer to a copy of an LSA no longer ours is reaped once
// acknowledged. A newer copy within MinLSInterval of that answer finds no
// item, yet its answer is held to the end of that interval all the same,
// and the walk leaves the held flush alone until it has gone out.
TEST(LsDbMinLsInterval, AnswerTimeOutlivesTheReap) {
  Fixture f;
  auto first = ext("172.16.0.0", "10.0.0.1", SEQ1 + 5, packet::ospfv2::MAX_AGE);
  const auto key = key_of(first);
  EXPECT_EQ(f.amend(first, CreatedBy::TxOriginRefreshReclaim).flood_lsa, first);
  f.clk.advance(1s);
  ASSERT_TRUE(f.db.item_remove(key));
  f.clk.advance(1s);
  auto second = ext("172.16.0.0", "10.0.0.1", SEQ1 + 9, packet::ospfv2::MAX_AGE);
  EXPECT_EQ(f.amend(second, CreatedBy::TxOriginRefreshReclaim).flood_lsa, nullptr);
  EXPECT_TRUE(f.db.item_get_raw(key)->suppressed());
  f.clk.advance(2900ms);
  EXPECT_TRUE(f.db.walk().max_age.empty());
  EXPECT_TRUE(f.db.min_ls_interval_expired().empty());
  f.clk.advance(100ms);
  EXPECT_EQ(f.db.min_ls_interval_expired(), std::vector<LsaHdrKey>{key});
  EXPECT_EQ(f.db.item_unsuppress(key, ospf::FLOOD_SUPPRESS_MIN_LS_INTERVAL), second);
}

// A burst of changes, one every 40 ms for 12 s, as an address burst makes
// them: the first goes out at once, the rest replace the held instance
// under its number, and each release is the next number: one new instance
// per MinLSInterval on the wire, and the numbers count just those.
TEST(LsDbMinLsInterval, BurstIsOneInstancePerInterval) {
  Fixture f;
  f.clk.advance(10s);
  auto first = ext("172.16.0.0", "10.0.0.1", SEQ1);
  const auto key = key_of(first);
  ASSERT_EQ(f.amend(first, CreatedBy::TxOriginNew).flood_lsa, first);
  f.clk.advance(10s);
  std::vector<std::pair<MonoInstant, std::int32_t>> out;
  const MonoInstant t0 = f.clk();
  for (int k = 0; k < 300; ++k) {
    const auto seq = f.db.own_seq_next(key);
    ASSERT_TRUE(seq.has_value());
    auto l = ext("172.16.0.0", "10.0.0.1", seq->value(), 0, 100 + k);
    if (auto r = f.amend(l, CreatedBy::TxOriginNew); r.flood_lsa) out.emplace_back(f.clk(), seq->value());
    f.clk.advance(40ms);
    for (const auto& due : f.db.min_ls_interval_expired()) {
      if (auto rel = f.db.item_unsuppress(due, ospf::FLOOD_SUPPRESS_MIN_LS_INTERVAL)) {
        out.emplace_back(f.clk(), rel->hdr.lsa_seq.value());
      }
    }
  }
  // 12 s of changes: at once, then at 5 s and 10 s.
  ASSERT_EQ(out.size(), 3u);
  for (std::size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(out[i].second, SEQ1 + 1 + static_cast<std::int32_t>(i));
    if (i > 0) { EXPECT_GE(out[i].first - out[i - 1].first, 5s); }
  }
  EXPECT_LT(out.back().first - t0, 11s);
  // The last change is held under the next number, released in its turn.
  EXPECT_EQ(f.db.item_get_raw(key)->lsa->hdr.lsa_seq, LsaSeqNum(SEQ1 + 4));
  EXPECT_TRUE(f.db.item_get_raw(key)->suppressed());
}

// ---------------------------------------------------------------- sequence wrap

TEST(LsDbSeqWrap, LastInstanceGoesOutAtMaxAgeEvenWhileSuppressed) {
  Fixture f;
  auto a = ext("172.16.0.0", "10.0.0.1", SEQ_MAX - 1, 0);
  const auto key = key_of(a);
  f.amend(a, CreatedBy::TxOriginNew);
  f.clk.advance(2s);
  auto last = ext("172.16.0.0", "10.0.0.1", SEQ_MAX, 0);
  Capture cap;
  auto r = f.amend(last, CreatedBy::TxOriginRefreshTimer);
  EXPECT_EQ(r.flood_lsa, last);
  EXPECT_EQ(last->hdr.lsa_age_get(), 3600);
  const LsDbItem& item = *f.db.item_get_raw(key);
  EXPECT_EQ(item.duration_at_arrival, 3600s);
  // The wrap completes on acknowledgement; the walk looks at it only if
  // it is still here an hour on.
  EXPECT_EQ(item.attend_at, f.clk() + 3600s);
  EXPECT_EQ(item.install_instant, f.clk());
  EXPECT_EQ(base::to_debug(item.originate->flood_suppress.flags), "MIN_LS_INTERVAL | SEQ_WRAP");
  EXPECT_TRUE(cap.contains("Suppress (SeqWrap) Lsa"));
  EXPECT_EQ(f.db.seq_wraps(), std::vector<LsaHdrKey>{key});
  EXPECT_EQ(f.db.own_seq_next(key), std::nullopt);
  EXPECT_FALSE(item.alive(f.clk()));
  EXPECT_EQ(f.db.op().suppressed_lsa_count, 1u);

  // Releasing MinLSInterval hands nothing out: SEQ_WRAP stays for the life
  // of the item, and later instances are stored but not flooded.
  f.clk.advance(5s);
  EXPECT_EQ(f.db.item_unsuppress(key, ospf::FLOOD_SUPPRESS_MIN_LS_INTERVAL), nullptr);
  EXPECT_EQ(base::to_debug(item.originate->flood_suppress.flags), "SEQ_WRAP");
  f.clk.advance(10s);
  auto next = ext("172.16.0.0", "10.0.0.1", SEQ1, 0);
  r = f.amend(next, CreatedBy::TxOriginNew);
  EXPECT_EQ(r.flood_lsa, nullptr);
  EXPECT_EQ(f.db.item_get_raw(key)->lsa, next);
  EXPECT_EQ(next->hdr.lsa_age_get(), 0);

  // Removing the item (the reap) ends the wrap; the next instance
  // continues from the one reaped.
  ASSERT_TRUE(f.db.item_remove(key).has_value());
  EXPECT_TRUE(f.db.seq_wraps().empty());
  EXPECT_EQ(f.db.own_seq_next(key), LsaSeqNum(SEQ1 + 1));
  EXPECT_EQ(f.amend(ext("172.16.0.0", "10.0.0.1", SEQ1), CreatedBy::TxOriginNew).action, FloodAction::FloodMoreRecent);
  EXPECT_FALSE(f.db.item_get_raw(key)->suppressed());
}

// ---------------------------------------------------------------- own sequence numbers

// Where the next own instance's number comes from, at realistic times: the
// stored instance (alive or flushed), the one reaped within 5 minutes
// (neighbours may still hold it at MaxAge), a held instance nobody has
// seen, or the start.
TEST(LsDbOwnSeq, NextInstanceContinuesTheSequence) {
  const std::int32_t S = SEQ1 + 6;
  enum class Then { Nothing, Flush, Reap, Held, HeldAnswered, HeldListed };
  struct Case {
    const char* name;
    std::int32_t seq;
    Then then;
    std::chrono::milliseconds after;
    std::optional<std::int32_t> want;
  };
  const Case cases[] = {
      {"alive", S, Then::Nothing, 10s, S + 1},
      {"flushed, still stored", S, Then::Flush, 10s, S + 1},
      {"reaped 10 s ago", S, Then::Reap, 10s, S + 1},
      {"reaped 299 s ago", S, Then::Reap, 299s, S + 1},
      {"reaped 300 s ago", S, Then::Reap, 300s, SEQ1},
      {"reaped at the last number", SEQ_MAX, Then::Reap, 10s, SEQ1},
      {"stored at the last number (wrap in progress)", SEQ_MAX, Then::Nothing, 10s, std::nullopt},
      {"held, unseen", S, Then::Held, 1s, S + 1},
      {"held, answered to an LS Request", S, Then::HeldAnswered, 1s, S + 2},
      {"held, listed in a database summary", S, Then::HeldListed, 1s, S + 2},
      {"never stored", 0, Then::Nothing, 0s, SEQ1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    const auto key = key_of(ext("172.16.0.0", "10.0.0.1", SEQ1));
    if (c.seq != 0) f.amend(ext("172.16.0.0", "10.0.0.1", c.seq), CreatedBy::TxOriginNew);
    f.clk.advance(2s);
    switch (c.then) {
      case Then::Nothing: break;
      case Then::Flush: ASSERT_NE(f.db.item_flush(key), nullptr); break;
      case Then::Reap:
        ASSERT_NE(f.db.item_flush(key), nullptr);
        ASSERT_TRUE(f.db.item_remove(key).has_value());
        EXPECT_EQ(f.db.reaped_seq_len(), 1u);
        break;
      case Then::Held:
      case Then::HeldAnswered:
      case Then::HeldListed: {
        // A change 2 s after the last instance is held by MinLSInterval.
        ASSERT_EQ(f.amend(ext("172.16.0.0", "10.0.0.1", S + 1, 0, 20), CreatedBy::TxOriginNew).flood_lsa, nullptr);
        if (c.then == Then::HeldAnswered) { ASSERT_NE(f.db.item_answer_get(key), nullptr); }
        if (c.then == Then::HeldListed) {
          std::vector<std::shared_ptr<Lsa>> alive, dead;
          f.db.lsa_snapshot_dead_or_alive(alive, dead);
        }
        break;
      }
    }
    f.clk.advance(c.after);
    const auto got = f.db.own_seq_next(key);
    EXPECT_EQ(got, c.want ? std::optional<LsaSeqNum>(LsaSeqNum(*c.want)) : std::nullopt);
  }
}

// A new instance right after the flush of the last one (a network whose
// only neighbour comes back) goes out at once: a flushed instance is no
// instance to space the next from. Installed again, the reaped number is
// forgotten, and memories expire in time.
TEST(LsDbOwnSeq, AfterAFlushTheNextInstanceGoesAtOnce) {
  Fixture f;
  auto a = net_lsa("192.0.2.1", "10.0.0.1", SEQ1 + 1);
  const auto key = key_of(a);
  f.amend(a, CreatedBy::TxOriginNew);
  f.clk.advance(3s);
  ASSERT_NE(f.db.item_flush(key), nullptr);
  f.clk.advance(1s);
  auto b = net_lsa("192.0.2.1", "10.0.0.1", f.db.own_seq_next(key)->value());
  EXPECT_EQ(b->hdr.lsa_seq, LsaSeqNum(SEQ1 + 2));
  EXPECT_EQ(f.amend(b, CreatedBy::TxOriginNew).flood_lsa, b);
  EXPECT_FALSE(f.db.item_get_raw(key)->suppressed());

  // Flushed and reaped; back 10 s later, above the reaped number.
  f.clk.advance(10s);
  ASSERT_NE(f.db.item_flush(key), nullptr);
  ASSERT_TRUE(f.db.item_remove(key).has_value());
  f.clk.advance(10s);
  auto c = net_lsa("192.0.2.1", "10.0.0.1", f.db.own_seq_next(key)->value());
  EXPECT_EQ(c->hdr.lsa_seq, LsaSeqNum(SEQ1 + 3));
  EXPECT_EQ(f.amend(c, CreatedBy::TxOriginNew).flood_lsa, c);
  EXPECT_EQ(f.db.reaped_seq_len(), 0u);

  // Another own LSA reaped: remembered for 5 minutes, dropped by the
  // first walk after that.
  auto d = ext("172.16.0.0", "10.0.0.1", SEQ1 + 9);
  f.amend(d, CreatedBy::TxOriginNew);
  ASSERT_NE(f.db.item_flush(key_of(d)), nullptr);
  ASSERT_TRUE(f.db.item_remove(key_of(d)).has_value());
  EXPECT_EQ(f.db.reaped_seq_len(), 1u);
  f.clk.advance(301s);
  (void)f.db.walk();
  EXPECT_EQ(f.db.reaped_seq_len(), 0u);
  EXPECT_EQ(f.db.own_seq_next(key_of(d)), LsaSeqNum(SEQ1));
}

// ---------------------------------------------------------------- ages

TEST(LsDbAge, RawReadsAgainstWriteBack) {
  Fixture f;
  auto a = ext("172.16.0.0", "2.2.2.2", SEQ1, 10);
  const auto key = key_of(a);
  f.amend(a, CreatedBy::RxNotOrigin);
  f.clk.advance(100500ms);
  EXPECT_EQ(f.db.item_get_raw(key)->lsa->hdr.lsa_age_get(), 10);
  EXPECT_EQ(f.db.item_get_live_raw(key)->lsa->hdr.lsa_age_get(), 10);
  EXPECT_EQ(f.db.item_get_raw(key)->lsa_age_real(f.clk()), 110);
  Capture cap;
  EXPECT_EQ(f.db.item_update_age_get(key)->lsa->hdr.lsa_age_get(), 110);
  EXPECT_EQ(a->hdr.lsa_age_get(), 110);  // every holder of the LSA sees it
  EXPECT_TRUE(cap.contains("Updating Lsa { type: AsExternal, id: LinkStateId(172.16.0.0), source: "
                           "RouterId(2.2.2.2), seq: 0x80000001, age: 10 } age to match real age 10 -> 110"));
  EXPECT_EQ(f.db.item_update_age_get(LsaHdrKey{}), nullptr);

  // The written age stops at MaxAge; a stored MaxAge is never rewritten.
  f.clk.advance(4000s);
  EXPECT_EQ(f.db.item_update_age_get(key)->lsa->hdr.lsa_age_get(), 3600);
  EXPECT_EQ(f.db.item_get_raw(key)->lsa_age_real(f.clk()), 4110);
  f.clk.advance(70000s);
  EXPECT_EQ(f.db.item_get_raw(key)->lsa_age_real(f.clk()), 65535);
  EXPECT_EQ(f.db.item_update_age_get(key)->lsa->hdr.lsa_age_get(), 3600);
}

TEST(LsDbAge, ReceivedOldLsaDiesByItsRealAge) {
  Fixture f;
  auto a = ext("172.16.0.0", "2.2.2.2", SEQ1, 3000);
  const auto key = key_of(a);
  const MonoInstant t0 = f.clk();
  f.amend(a, CreatedBy::RxNotOrigin);
  EXPECT_EQ(f.db.item_get_raw(key)->attend_at, t0 + 600s);
  f.clk.advance(599s);
  EXPECT_NE(f.db.item_get_live_raw(key), nullptr);
  f.clk.advance(1s);
  EXPECT_EQ(f.db.item_get_live_raw(key), nullptr);
  EXPECT_NE(f.db.item_get_raw(key), nullptr);
  EXPECT_EQ(a->hdr.lsa_age_get(), 3000);

  // An own LSA is looked at for refresh, a foreign one at MaxAge.
  EXPECT_EQ(LsDbItem::attend_instant(t0, 100s, CreatedBy::RxOrigin), t0 + 1700s);
  EXPECT_EQ(LsDbItem::attend_instant(t0, 100s, CreatedBy::RxNotOrigin), t0 + 3500s);
  EXPECT_EQ(LsDbItem::attend_instant(t0, 2000s, CreatedBy::TxOriginNew), t0);
}

// ---------------------------------------------------------------- next walk

// A neighbour's flush of more than a slice: each walk lists WALK_SLICE of
// the dead LSAs in attend order and leaves the next walk due at once, and
// one the owner could not reap yet goes behind the rest, so the slice
// after it lists the others.
TEST(LsDbWalk, AFlushIsWalkedASlicePerPass) {
  using constant::ospf_const::ls_db::WALK_SLICE;
  Fixture f;
  const std::uint32_t n = WALK_SLICE + 10;
  auto key_n = [](std::uint32_t i) {
    return LsaHdrKey{LsaType::AsExternal, packet::ospf::LinkStateId(base::Ipv4Addr(0x14000000 + (i << 8))), rid("2.2.2.2")};
  };
  auto flushed = [&](std::uint32_t i, std::int32_t seq, std::uint16_t age) {
    LsaBody body = LsaBody::as_external(
        {AsExternalLsa{ip("255.255.255.0"), AsExtMetricOpts::E_TYPE_2, Metric(10), ip("0.0.0.0"), 0}});
    return Lsa::make(LsaHdr::make_plain(age, Opts::E, LsaType::AsExternal, key_n(i).lsa_id, rid("2.2.2.2"),
                                        LsaSeqNum(seq), 0x1234, 20 + 16),
                     std::move(body));
  };
  for (std::uint32_t i = 0; i < n; ++i) f.amend(flushed(i, SEQ1, 0), CreatedBy::RxNotOrigin);
  f.clk.advance(10s);
  for (std::uint32_t i = 0; i < n; ++i) {
    ASSERT_EQ(f.amend(flushed(i, SEQ1 + 1, packet::ospfv2::MAX_AGE), CreatedBy::RxNotOrigin).action, FloodAction::FloodMoreRecent);
  }
  f.clk.advance(2s);
  ASSERT_TRUE(f.db.walk_requried());

  ospf::LsDbWalk w = f.db.walk();
  ASSERT_EQ(w.max_age.size(), WALK_SLICE);
  EXPECT_EQ(key_of(w.max_age.front()), key_n(0));
  EXPECT_EQ(key_of(w.max_age.back()), key_n(WALK_SLICE - 1));
  EXPECT_TRUE(f.db.walk_requried());
  ASSERT_TRUE(f.db.next_deadline().has_value());
  EXPECT_LE(*f.db.next_deadline(), f.clk());

  // The first is held (a neighbour has yet to acknowledge it), the rest
  // of the slice reaped.
  f.db.item_reap_later(key_n(0), 5s);
  for (std::size_t i = 1; i < w.max_age.size(); ++i) ASSERT_TRUE(f.db.item_remove(key_of(w.max_age[i])).has_value());
  w = f.db.walk();
  ASSERT_EQ(w.max_age.size(), 10u);
  EXPECT_EQ(key_of(w.max_age.front()), key_n(WALK_SLICE));
  for (const auto& l : w.max_age) ASSERT_TRUE(f.db.item_remove(key_of(l)).has_value());
  EXPECT_FALSE(f.db.walk_requried());
  EXPECT_EQ(f.db.next_walk()->lsa_key, key_n(0));
  EXPECT_EQ(f.db.next_walk()->instant, f.clk() + 5s);

  // Its time come, the held one is listed again.
  f.clk.advance(6s);
  w = f.db.walk();
  ASSERT_EQ(w.max_age.size(), 1u);
  EXPECT_EQ(key_of(w.max_age.front()), key_n(0));
}

TEST(LsDbNextWalk, FollowsTheEarliestAttendTime) {
  Fixture f;
  const MonoInstant t0 = f.clk();
  EXPECT_EQ(f.db.next_walk(), std::nullopt);
  auto far = ext("172.16.0.0", "2.2.2.2", SEQ1, 0);         // t0 + 3600
  auto own = ext("172.16.1.0", "10.0.0.1", SEQ1, 0);        // t0 + 1800
  auto near = ext("172.16.2.0", "2.2.2.2", SEQ1, 3000);     // t0 + 600
  f.amend(far, CreatedBy::RxNotOrigin);
  EXPECT_EQ(f.db.next_walk()->instant, t0 + 3600s);
  Capture cap;
  f.amend(own, CreatedBy::TxOriginNew);
  EXPECT_EQ(f.db.next_walk()->lsa_key, key_of(own));
  EXPECT_TRUE(cap.contains("Next walk (LsDb { scope AS, entries 2 } LsDb) to run in 1800s, source LsaHdrKey {"));
  EXPECT_TRUE(cap.contains("RouterId(10.0.0.1) } (us)"));
  f.amend(near, CreatedBy::RxNotOrigin);
  EXPECT_EQ(f.db.next_walk()->lsa_key, key_of(near));
  EXPECT_EQ(f.db.next_walk()->instant, t0 + 600s);

  // Replacing the LSA that set it recomputes from the index.
  f.clk.advance(10s);
  f.amend(ext("172.16.2.0", "2.2.2.2", SEQ1 + 1, 0), CreatedBy::RxNotOrigin);
  EXPECT_EQ(f.db.next_walk()->lsa_key, key_of(own));
  EXPECT_EQ(f.db.next_walk()->instant, t0 + 1800s);

  // A later install of another key leaves it alone.
  f.amend(ext("172.16.3.0", "2.2.2.2", SEQ1, 0), CreatedBy::RxNotOrigin);
  EXPECT_EQ(f.db.next_walk()->lsa_key, key_of(own));

  // Removing it does too.
  cap.clear();
  ASSERT_TRUE(f.db.item_remove(key_of(own)).has_value());
  EXPECT_TRUE(cap.contains("Aged out item is also current next_walk LsDbItem { Age 10 Lsa { type: AsExternal"));
  EXPECT_EQ(f.db.next_walk()->lsa_key, key_of(far));
  EXPECT_EQ(f.db.next_walk()->instant, t0 + 3600s);

  // A reschedule only ever brings it forward.
  f.db.reschedule_next_walk(5s, key_of(near));
  EXPECT_EQ(f.db.next_walk()->instant, f.clk() + 5s);
  EXPECT_EQ(f.db.next_walk()->lsa_key, key_of(near));
  f.db.reschedule_next_walk(60s, key_of(far));
  EXPECT_EQ(f.db.next_walk()->instant, f.clk() + 5s);
  // ... and recomputing goes back to the index.
  f.db.update_next_walk();
  EXPECT_EQ(f.db.next_walk()->instant, t0 + 3600s);

  for (auto k : {key_of(far), key_of(near), ext("172.16.3.0", "2.2.2.2", SEQ1)->hdr.key()}) f.db.item_remove(k);
  EXPECT_EQ(f.db.len(), 0u);
  EXPECT_EQ(f.db.next_walk(), std::nullopt);
  f.db.reschedule_next_walk(5s, key_of(far));
  EXPECT_EQ(f.db.next_walk()->instant, f.clk() + 5s);
}

// ---------------------------------------------------------------- the Network-LSA that speaks for a network

// A LAN whose DR D (10.255.0.3) has the address 10.0.2.3, with A
// (10.255.0.2) and B (10.255.0.4) on it; R1 (10.255.0.1) is the router id
// D had before, F (10.99.99.99) a made-up router.
constexpr std::string_view LAN_DR = "10.0.2.3";

// The Router-LSA of `id` at `age`: a transit link to the LAN's DR address
// from the address `my_ip` on it, or (`transit` false) the LAN as a stub.
std::shared_ptr<Lsa> on_lan(std::string_view id, bool transit = true, std::uint16_t age = 0,
                            std::string_view my_ip = "10.0.2.99") {
  ospf::LsaBodyRouter body;
  body.router_lsa_links = {
      transit ? packet::ospf::RouterLink{ip(LAN_DR), ip(my_ip), LinkType::Transit, 0, packet::ospf::Cost(10)}
              : packet::ospf::RouterLink{ip("10.0.2.0"), ip("255.255.255.0"), LinkType::Stub, 0,
                                         packet::ospf::Cost(10)}};
  body.router_lsa_h.link_count = 1;
  return Lsa::make(LsaHdr::make_plain(age, Opts::E, LsaType::Router, lsid(id), rid(id), LsaSeqNum(SEQ1), 0x1234, 36),
                   LsaBody::router(std::move(body)));
}

// A Network-LSA of the LAN (LS id its DR address) advertised by `adv`,
// listing `routers`.
std::shared_ptr<Lsa> lan_net(std::string_view adv, std::vector<std::string_view> routers, std::uint16_t age = 0,
                             std::int32_t seq = SEQ1) {
  packet::ospf::Network n{ip("255.255.255.0"), {}};
  for (auto r : routers) n.routers.push_back(rid(r));
  const auto len = static_cast<std::uint16_t>(24 + 4 * n.routers.size());
  return Lsa::make(
      LsaHdr::make_plain(age, Opts::E, LsaType::Network, lsid(LAN_DR), rid(adv), LsaSeqNum(seq), 0x1234, len),
      LsaBody::network({std::move(n)}));
}

constexpr std::string_view D = "10.255.0.3", A = "10.255.0.2", B = "10.255.0.4", R1 = "10.255.0.1", F = "10.99.99.99";
// Routers a neighbour made up (TheDrsOwnSpeaks).
constexpr std::string_view X = "10.77.0.1", Y = "10.77.0.2";

// The advertising router of the Network-LSA that speaks for the LAN, or
// "none"; `hello_dr` the DR our interface on the LAN knows, if any.
std::string speaking(const LsDb& db, MonoInstant now, std::optional<std::string_view> hello_dr = std::nullopt) {
  const LsDbItem* item =
      db.network_item_speaking(ip(LAN_DR), now, hello_dr ? std::optional(rid(*hello_dr)) : std::nullopt);
  return item == nullptr ? "none" : fmt::format("{}", item->lsa->hdr.lsa_router_id.addr());
}

// Installed in the order given (MaxAge ones too, as in a database
// exchange), the LSAs leave one Network-LSA speaking for the LAN, whichever
// came last.
TEST(LsDbNetworkSpeaker, OneAmongTheNetworkLsasOfTheAddress) {
  struct Case {
    const char* name;
    std::vector<std::shared_ptr<Lsa>> lsas;
    std::string_view speaks;
  };
  const std::vector<Case> cases = {
      {"the DR's alone", {on_lan(D), on_lan(A), lan_net(D, {D, A})}, D},
      {"a made-up router's, listing only itself, after the DR's",
       {on_lan(D), on_lan(A), lan_net(D, {D, A}), lan_net(F, {F})},
       D},
      {"a made-up router's alone", {on_lan(D), on_lan(A), lan_net(F, {F})}, "none"},
      {"a made-up router's whose Router-LSA links back too, listing only itself, originated later",
       {on_lan(D), on_lan(A), on_lan(F), lan_net(D, {D, A}, 600), lan_net(F, {F})},
       D},
      {"the advertising router has the LAN as a stub", {on_lan(D, false), on_lan(A), lan_net(D, {D, A})}, "none"},
      {"the advertising router's Router-LSA is dead", {on_lan(D, true, 3600), on_lan(A), lan_net(D, {D, A})}, "none"},
      {"none of the listed routers links back", {on_lan(D), on_lan(A, false), lan_net(D, {A})}, "none"},
      {"the advertising router unlisted, a listed one links back", {on_lan(D), on_lan(A), lan_net(D, {A})}, D},
      {"the old router id's, left to age, after the new one's",
       {on_lan(R1), on_lan(D), on_lan(A), lan_net(D, {D, A}, 10), lan_net(R1, {R1, A}, 900)},
       D},
      {"the new router id's after the old one's",
       {on_lan(R1), on_lan(D), on_lan(A), lan_net(R1, {R1, A}, 900), lan_net(D, {D, A}, 10)},
       D},
      {"the new router id's dead",
       {on_lan(R1), on_lan(D), on_lan(A), lan_net(R1, {R1, A}, 900), lan_net(D, {D, A}, 3600)},
       R1},
      {"more of its listed routers link back, originated earlier",
       {on_lan(R1), on_lan(D), on_lan(A), on_lan(B), lan_net(R1, {R1, A, B}, 900), lan_net(D, {D, A}, 10)},
       R1},
      {"equal but for the advertising router, the lower last",
       {on_lan(R1), on_lan(D), on_lan(A), lan_net(D, {D, A}, 10), lan_net(R1, {R1, A}, 10)},
       D},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    LsDb db{LsDbScope::area(AreaId::from_u32(0)), f.clk.clock()};
    for (const auto& l : c.lsas) {
      ASSERT_EQ(db.item_amend(l, nullptr, CreatedBy::RxNotOrigin, true).action, FloodAction::FloodMoreRecent);
    }
    EXPECT_EQ(speaking(db, f.clk()), c.speaks);
  }
}

// The DR's Network-LSA speaks, however many routers another lists that
// link back. The DR's own transit link carries its address on the LAN as
// Link Data (`as_dr`), every other router's its own address there: X and
// Y (10.77.0.1, .2) are routers a neighbour made up, whose Router-LSAs
// link to the LAN, with a Network-LSA of X under the DR's address that
// lists A and the two (three that link back against the DR's two). On a
// LAN of ours, our interface knows the DR from its Hellos (`hello`), and
// that decides even against a forger that also claims the DR's Link Data;
// on a LAN we only hear of, such a forger is told apart only by the
// tie-breaks.
TEST(LsDbNetworkSpeaker, TheDrsOwnSpeaks) {
  const auto as_dr = [](std::string_view id, std::uint16_t age = 0) { return on_lan(id, true, age, LAN_DR); };
  const auto member = [](std::string_view id, std::string_view my_ip) { return on_lan(id, true, 0, my_ip); };
  const auto forged = [] { return lan_net(X, {A, X, Y}); };
  const auto genuine = [] { return lan_net(D, {D, A}, 10); };
  struct Case {
    const char* name;
    std::vector<std::shared_ptr<Lsa>> lsas;
    std::optional<std::string_view> hello;
    std::string_view speaks;
  };
  const std::vector<Case> cases = {
      {"made-up pair, forged after the DR's",
       {as_dr(D), member(A, "10.0.2.2"), member(X, "10.0.2.77"), member(Y, "10.0.2.78"), genuine(), forged()},
       std::nullopt,
       D},
      {"made-up pair, forged before the DR's",
       {as_dr(D), member(A, "10.0.2.2"), member(X, "10.0.2.77"), member(Y, "10.0.2.78"), forged(), genuine()},
       std::nullopt,
       D},
      {"the forger claims the DR's Link Data, a LAN we only hear of",
       {as_dr(D), member(A, "10.0.2.2"), as_dr(X), member(Y, "10.0.2.78"), genuine(), forged()},
       std::nullopt,
       X},
      {"the forger claims the DR's Link Data, our LAN",
       {as_dr(D), member(A, "10.0.2.2"), as_dr(X), member(Y, "10.0.2.78"), genuine(), forged()},
       D,
       D},
      {"our Hellos name a DR without a Network-LSA: the rest decide",
       {as_dr(D), member(A, "10.0.2.2"), member(X, "10.0.2.77"), member(Y, "10.0.2.78"), genuine(), forged()},
       B,
       D},
      // D, once R1, left R1's LSAs to age: both Router-LSAs claim the
      // DR's Link Data, and R1's Network-LSA lists more that link back.
      {"the old router id's, a LAN we only hear of",
       {as_dr(R1, 900), as_dr(D), member(A, "10.0.2.2"), member(B, "10.0.2.4"), lan_net(R1, {R1, A, B}, 900),
        genuine()},
       std::nullopt,
       R1},
      {"the old router id's, our LAN",
       {as_dr(R1, 900), as_dr(D), member(A, "10.0.2.2"), member(B, "10.0.2.4"), lan_net(R1, {R1, A, B}, 900),
        genuine()},
       D,
       D},
      // A was DR before D and is not any more: its stale LSA lists more.
      {"a former DR's, its Router-LSA now a member's",
       {as_dr(D), member(A, "10.0.2.2"), member(B, "10.0.2.4"), lan_net(A, {A, B, D}, 300), genuine()},
       std::nullopt,
       D},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    LsDb db{LsDbScope::area(AreaId::from_u32(0)), f.clk.clock()};
    for (const auto& l : c.lsas) {
      ASSERT_EQ(db.item_amend(l, nullptr, CreatedBy::RxNotOrigin, true).action, FloodAction::FloodMoreRecent);
    }
    EXPECT_EQ(speaking(db, f.clk(), c.hello), c.speaks);
  }
}

// The verdict of a new instance of one of the LAN's Network-LSAs says that
// the routes must be calculated again when the contents change or the LSA
// that speaks for the LAN moves: an identical refresh changes nothing,
// unless it makes one that may speak the latest originated.
TEST(LsDbNetworkSpeaker, TheVerdictSaysWhenTheChoiceMoves) {
  const auto old = [] { return lan_net(R1, {R1, A}, 900); };
  const auto made_up = [] { return lan_net(F, {F}, 0); };
  struct Case {
    const char* name;
    // Stored before the DR's own (10 s old): none, the one of D's old
    // router id (900 s old), or a made-up router's.
    std::shared_ptr<Lsa> other;
    std::shared_ptr<Lsa> offer;
    FloodAction want;
    std::string_view speaks;
  };
  const std::vector<Case> cases = {
      {"identical refresh of the only one", nullptr, lan_net(D, {D, A}, 0, SEQ1 + 1),
       FloodAction::FloodMoreRecentSameContents, D},
      {"new instance of the only one, other routers", nullptr, lan_net(D, {D}, 0, SEQ1 + 1),
       FloodAction::FloodMoreRecent, D},
      {"identical refresh of the one that speaks", old(), lan_net(D, {D, A}, 0, SEQ1 + 1),
       FloodAction::FloodMoreRecentSameContents, D},
      {"identical refresh of the other, now originated last", old(), lan_net(R1, {R1, A}, 0, SEQ1 + 1),
       FloodAction::FloodMoreRecent, R1},
      {"identical refresh of the other, still originated first", old(), lan_net(R1, {R1, A}, 800, SEQ1 + 1),
       FloodAction::FloodMoreRecentSameContents, D},
      {"identical refresh of a made-up one, which never speaks", made_up(), lan_net(F, {F}, 0, SEQ1 + 1),
       FloodAction::FloodMoreRecentSameContents, D},
      {"flush of the one that speaks", old(), lan_net(D, {D, A}, 3600, SEQ1 + 1), FloodAction::FloodMoreRecent, R1},
      {"flush of the other", old(), lan_net(R1, {R1, A}, 3600, SEQ1 + 1), FloodAction::FloodMoreRecent, D},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    LsDb db{LsDbScope::area(AreaId::from_u32(0)), f.clk.clock()};
    for (const auto& l : {on_lan(R1), on_lan(D), on_lan(A)}) db.item_amend(l, nullptr, CreatedBy::RxNotOrigin, false);
    if (c.other) db.item_amend(c.other, nullptr, CreatedBy::RxNotOrigin, false);
    db.item_amend(lan_net(D, {D, A}, 10), nullptr, CreatedBy::RxNotOrigin, false);
    ASSERT_EQ(speaking(db, f.clk()), D);
    // Past MinLSArrival.
    f.clk.advance(2s);
    EXPECT_EQ(db.item_amend(c.offer, nullptr, CreatedBy::RxNotOrigin, false).action, c.want);
    EXPECT_EQ(speaking(db, f.clk()), c.speaks);
  }
}

// Only a dead LSA is ever removed, and it spoke for nothing: removals,
// whatever their order among three LSAs of one address and whichever was
// installed last, leave the choice as it was.
TEST(LsDbNetworkSpeaker, RemovalLeavesTheChoiceAsItWas) {
  Fixture f;
  LsDb db{LsDbScope::area(AreaId::from_u32(0)), f.clk.clock()};
  for (const auto& l :
       {on_lan(R1), on_lan(D), on_lan(A), lan_net(D, {D, A}, 10), lan_net(R1, {R1, A}, 900), lan_net(F, {F})}) {
    db.item_amend(l, nullptr, CreatedBy::RxNotOrigin, false);
  }
  ASSERT_EQ(speaking(db, f.clk()), D);
  struct Step {
    std::shared_ptr<Lsa> flushed;
    std::string_view speaks;
  };
  const std::vector<Step> steps = {{lan_net(R1, {R1, A}, 3600, SEQ1 + 1), D},
                                   {lan_net(F, {F}, 3600, SEQ1 + 1), D},
                                   {lan_net(D, {D, A}, 3600, SEQ1 + 1), "none"}};
  for (const Step& step : steps) {
    SCOPED_TRACE(fmt::format("{}", step.flushed->hdr.lsa_router_id.addr()));
    f.clk.advance(2s);
    EXPECT_EQ(db.item_amend(step.flushed, nullptr, CreatedBy::RxNotOrigin, false).action, FloodAction::FloodMoreRecent);
    EXPECT_EQ(speaking(db, f.clk()), step.speaks);
    ASSERT_TRUE(db.item_remove(key_of(step.flushed)).has_value());
    EXPECT_EQ(speaking(db, f.clk()), step.speaks);
  }
  EXPECT_EQ(db.db_count().network, 0u);
}

// ---------------------------------------------------------------- flush, remove, snapshots

TEST(LsDbFlushRemove, FlushAgesInPlaceAndSchedulesAWalkNow) {
  Fixture f;
  auto own = ext("172.16.0.0", "10.0.0.1", SEQ1, 0);
  const auto key = key_of(own);
  f.amend(own, CreatedBy::TxOriginNew);
  const MonoInstant installed = f.clk();
  f.clk.advance(30s);
  Capture cap;
  auto flushed = f.db.item_flush(key);
  EXPECT_EQ(flushed, own);
  EXPECT_EQ(own->hdr.lsa_age_get(), 3600);
  EXPECT_EQ(f.db.next_walk()->instant, f.clk());
  EXPECT_EQ(f.db.next_walk()->lsa_key, key);
  EXPECT_EQ(f.db.item_get_raw(key)->install_instant, installed);
  EXPECT_EQ(f.db.item_get_live_raw(key), nullptr);
  EXPECT_TRUE(cap.contains("LsDb { scope AS, entries 1 } Flush, prematurely age Lsa {"));

  EXPECT_EQ(f.db.item_flush(LsaHdrKey{}), nullptr);
  EXPECT_TRUE(cap.contains("LsDb { scope AS, entries 1 } Ignore Flush, missing item LsaHdrKey {"));
  EXPECT_EQ(f.db.item_remove(LsaHdrKey{}), std::nullopt);
  EXPECT_TRUE(cap.contains("Tried to remove a non-existent item LsaHdrKey {"));

  auto removed = f.db.item_remove(key);
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(removed->lsa, own);
  EXPECT_EQ(f.db.len(), 0u);
  EXPECT_EQ(f.db.next_walk(), std::nullopt);
}

// ---------------------------------------------------------------- Router-LSAs by router

// A Router-LSA named `id`, advertised by `adv`.
std::shared_ptr<Lsa> rtr_lsa(std::uint32_t id, std::uint32_t adv, std::int32_t seq = SEQ1) {
  return Lsa::make(LsaHdr::make_plain(0, Opts::E, LsaType::Router, packet::ospf::LinkStateId(base::Ipv4Addr(id)),
                                      packet::ospf::RouterId(base::Ipv4Addr(adv)), LsaSeqNum(seq), 0x1234, 24),
                   LsaBody::router({}));
}

// The flat index SPF reads agrees with the map at every step: many
// routers (the index grows, and removals shift slots back across its
// end), new instances stored in an item, removals and installs again;
// a Router-LSA named by another router's id, or an LSA of another type
// with the router's numbers, is never found by router.
TEST(LsDbRouterIndex, AgreesWithTheMapThroughInstallsNewInstancesAndRemovals) {
  Fixture f;
  LsDb db{LsDbScope::area(AreaId::from_u32(0)), f.clk.clock()};
  constexpr std::uint32_t BASE = 0x0A000001;
  constexpr std::uint32_t N = 300;
  auto check = [&](const char* step) {
    for (std::uint32_t i = 0; i < N + 20; ++i) {
      const std::uint32_t id = BASE + i;
      const LsDbItem* want = db.item_get_raw(rtr_lsa(id, id)->hdr.key());
      const LsDb::RouterItem got = db.router_item_get_raw(packet::ospf::RouterId(base::Ipv4Addr(id)));
      ASSERT_EQ(got.item, want) << step << " router " << i;
      ASSERT_EQ(got.lsa, want == nullptr ? nullptr : want->lsa.get()) << step << " router " << i;
    }
  };
  check("empty");
  for (std::uint32_t i = 0; i < N; ++i) {
    db.item_amend(rtr_lsa(BASE + i, BASE + i), nullptr, CreatedBy::RxNotOrigin, false);
  }
  // Named by one router, advertised by another; an LSA of another type.
  db.item_amend(rtr_lsa(BASE + N + 1, BASE + 1), nullptr, CreatedBy::RxNotOrigin, false);
  db.item_amend(net_lsa("10.0.1.46", "10.0.1.46"), nullptr, CreatedBy::RxNotOrigin, false);
  check("installed");
  EXPECT_EQ(db.router_item_get_raw(packet::ospf::RouterId(base::Ipv4Addr(BASE + N + 1))).item, nullptr);

  f.clk.advance(10s);
  for (std::uint32_t i = 0; i < N; i += 7) {
    db.item_amend(rtr_lsa(BASE + i, BASE + i, SEQ1 + 1), nullptr, CreatedBy::RxNotOrigin, false);
  }
  EXPECT_EQ(db.router_item_get_raw(packet::ospf::RouterId(base::Ipv4Addr(BASE + 7))).lsa->hdr.lsa_seq,
            LsaSeqNum(SEQ1 + 1));
  check("new instances");
  auto remove = [&](std::uint32_t id, std::uint32_t adv) { return db.item_remove(rtr_lsa(id, adv)->hdr.key()); };
  for (std::uint32_t i = 0; i < N; i += 3) ASSERT_TRUE(remove(BASE + i, BASE + i).has_value());
  ASSERT_TRUE(remove(BASE + N + 1, BASE + 1).has_value());
  check("removed");
  for (std::uint32_t i = 0; i < N; i += 6) {
    db.item_amend(rtr_lsa(BASE + i, BASE + i, SEQ1 + 2), nullptr, CreatedBy::RxNotOrigin, false);
  }
  check("installed again");
  for (std::uint32_t i = 0; i < N; ++i) {
    if (i % 6 == 0 || i % 3 != 0) {
      ASSERT_TRUE(remove(BASE + i, BASE + i).has_value());
    }
  }
  check("all removed");
}

// A Router-LSA of router `id` with `links` (kind, far end or address).
std::shared_ptr<Lsa> rtr_lsa_links(std::uint32_t id, std::int32_t seq,
                                   const std::vector<std::pair<LinkType, std::uint32_t>>& links) {
  ospf::LsaBodyRouter body;
  for (const auto& [kind, to] : links) {
    body.router_lsa_links.push_back(packet::ospf::RouterLink{base::Ipv4Addr(to), base::Ipv4Addr(0xFFFFFFFFu), kind, 0,
                                                             packet::ospf::Cost(static_cast<std::uint16_t>(to % 7 + 1))});
  }
  body.router_lsa_h.link_count = static_cast<std::uint16_t>(links.size());
  const auto len = static_cast<std::uint16_t>(24 + 12 * links.size());
  return Lsa::make(LsaHdr::make_plain(0, Opts::E, LsaType::Router, packet::ospf::LinkStateId(base::Ipv4Addr(id)),
                                      packet::ospf::RouterId(base::Ipv4Addr(id)), LsaSeqNum(seq), 0x1234, len),
                   LsaBody::router(std::move(body)));
}

// The numbered graph SPF walks agrees with the stored Router-LSAs after
// every step of a random run of installs, new instances with other
// links, and removals: each router an LSA names (its own, a
// point-to-point or virtual far end) has one number, and no other
// router has one (numbers are given back); a router's record holds its
// item and LSA and its links but stubs, in order, each far end by
// number; one link that names its own router, or a router twice, counts
// as often as it is listed.
TEST(LsDbSpfGraph, AgreesWithTheStoredLsasThroughInstallsNewInstancesAndRemovals) {
  Fixture f;
  LsDb db{LsDbScope::area(AreaId::from_u32(0)), f.clk.clock()};
  const ospf::SpfGraph& g = db.spf_graph();
  constexpr std::uint32_t BASE = 0x0A000000;
  constexpr std::uint32_t ROUTERS = 60;
  std::mt19937 rng(7);
  auto pick = [&](std::uint32_t lo, std::uint32_t hi) { return std::uniform_int_distribution<std::uint32_t>(lo, hi)(rng); };
  std::vector<std::int32_t> seq(ROUTERS, SEQ1);
  auto check = [&](int step) {
    std::map<std::uint32_t, std::uint32_t> names;
    for (const auto& [key, item] : db.items()) {
      if (key.lsa_type != LsaType::Router) continue;
      const std::uint32_t id = key.lsa_router_id.addr().to_u32();
      ++names[id];
      const ospf::SpfGraph::Num n = g.find(id);
      ASSERT_NE(n, ospf::SpfGraph::NONE) << "step " << step;
      const auto& node = g.node(n);
      ASSERT_EQ(node.item, &item) << "step " << step;
      ASSERT_EQ(node.lsa, item.lsa.get()) << "step " << step;
      const auto& links = item.lsa->body.as_router()->router_lsa_links;
      std::size_t e = 0;
      for (std::size_t i = 0; i < links.size(); ++i) {
        if (links[i].link_type == LinkType::Stub) continue;
        ASSERT_LT(e, node.edges.size()) << "step " << step;
        const auto& edge = node.edges[e++];
        ASSERT_EQ(edge.cost, links[i].metric_cost.value()) << "step " << step;
        if (links[i].link_type == LinkType::Transit) {
          ASSERT_EQ(edge.to, i) << "step " << step;
          continue;
        }
        ASSERT_EQ(g.node(edge.to).id, links[i].link_id.to_u32()) << "step " << step;
        ++names[links[i].link_id.to_u32()];
      }
      ASSERT_EQ(e, node.edges.size()) << "step " << step;
    }
    ASSERT_EQ(g.len(), names.size()) << "step " << step;
    for (const auto& [id, count] : names) {
      const ospf::SpfGraph::Num n = g.find(id);
      ASSERT_NE(n, ospf::SpfGraph::NONE) << "step " << step;
      ASSERT_EQ(g.node(n).names, count) << "step " << step;
      if (db.router_item_get_raw(packet::ospf::RouterId(base::Ipv4Addr(id))).item == nullptr) {
        ASSERT_TRUE(g.node(n).edges.empty()) << "step " << step;
      }
    }
  };
  for (int step = 0; step < 600; ++step) {
    const std::uint32_t r = pick(0, ROUTERS - 1);
    const std::uint32_t id = BASE + r;
    // Past MinLSArrival: every new instance is taken.
    f.clk.advance(1s);
    if (pick(0, 3) == 0) {
      const auto key = rtr_lsa_links(id, 0, {})->hdr.key();
      if (db.item_get_raw(key) != nullptr) {
        ASSERT_TRUE(db.item_remove(key).has_value());
      }
    } else {
      std::vector<std::pair<LinkType, std::uint32_t>> links;
      const std::uint32_t count = pick(0, 6);
      for (std::uint32_t k = 0; k < count; ++k) {
        static constexpr LinkType KINDS[] = {LinkType::P2P, LinkType::P2P, LinkType::Transit, LinkType::Stub,
                                             LinkType::Virtual};
        // Far ends beyond the routers that ever send an LSA, and now and
        // then the router itself.
        links.emplace_back(KINDS[pick(0, 4)], pick(0, 9) == 0 ? id : BASE + pick(0, ROUTERS + 20));
      }
      db.item_amend(rtr_lsa_links(id, ++seq[r], links), nullptr, CreatedBy::RxNotOrigin, false);
    }
    check(step);
    if (::testing::Test::HasFatalFailure()) return;
  }
  for (std::uint32_t r = 0; r < ROUTERS; ++r) {
    const auto key = rtr_lsa_links(BASE + r, 0, {})->hdr.key();
    if (db.item_get_raw(key) != nullptr) {
      ASSERT_TRUE(db.item_remove(key).has_value());
    }
  }
  check(-1);
  EXPECT_EQ(g.len(), 0u);
}

// Router ids come from the wire: far ends a neighbour lists that all
// share a home slot move the graph's index to a seeded mix; ids one
// after the other keep the fixed one. Every id is found either way.
TEST(LsDbSpfGraph, CraftedRouterIdsMoveTheIndexToASeededMix) {
  std::vector<std::uint32_t> crafted;
  std::vector<std::uint32_t> in_a_row;
  for (std::uint32_t id = 1; crafted.size() < 100; ++id) {
    if (base::FIXED_SLOT_MIX.slot(id, 12) == 0) crafted.push_back(id);
  }
  for (std::uint32_t id = 0x0A000001; in_a_row.size() < 1000; ++id) in_a_row.push_back(id);
  for (const auto& [ids, seeded] : {std::pair{crafted, true}, std::pair{in_a_row, false}}) {
    Fixture f;
    LsDb db{LsDbScope::area(AreaId::from_u32(0)), f.clk.clock()};
    std::vector<std::pair<LinkType, std::uint32_t>> links;
    for (std::uint32_t id : ids) links.emplace_back(LinkType::P2P, id);
    db.item_amend(rtr_lsa_links(0xC0000201, SEQ1, links), nullptr, CreatedBy::RxNotOrigin, false);
    EXPECT_EQ(db.spf_graph().seeded(), seeded);
    for (std::uint32_t id : ids) EXPECT_NE(db.spf_graph().find(id), ospf::SpfGraph::NONE);
  }
}

// ---------------------------------------------------------------- ageing walk

TEST(LsDbWalk, EmptyDatabaseNeverWalks) {
  Fixture f;
  Capture cap;
  f.clk.advance(7200s);
  EXPECT_FALSE(f.db.walk_requried());
  const auto w = f.db.walk();
  EXPECT_TRUE(w.max_age.empty() && w.refresh.empty() && w.aged_out.empty());
  EXPECT_FALSE(w.spf);
  EXPECT_EQ(cap.text(), "");
}

// Received LSAs die by their real age, one batch second after the first
// falls due: listed as MaxAge, their headers now at MaxAge (they are
// flooded once before they are reaped), SPF asked for by the
// Network-LSA. What is not due stays untouched and is the next walk.
TEST(LsDbWalk, ReceivedLsasDieByAgeInOneBatch) {
  Fixture f;
  auto near_net = net_lsa("192.0.2.9", "9.9.9.9", SEQ1, 3000);
  auto near_ext = ext("172.16.0.0", "9.9.9.9", SEQ1, 3000);
  auto young = ext("172.17.0.0", "9.9.9.9", SEQ1, 0);
  f.amend(near_net, CreatedBy::RxNotOrigin);
  f.clk.advance(500ms);  // due within the same second as the first
  f.amend(near_ext, CreatedBy::RxNotOrigin);
  f.amend(young, CreatedBy::RxNotOrigin);
  const MonoInstant t0 = f.clk() - 500ms;

  f.clk.advance(600s);
  EXPECT_FALSE(f.db.walk_requried());  // due, but the batch second has not passed
  EXPECT_TRUE(f.db.walk().max_age.empty());
  f.clk.advance(500ms);
  ASSERT_TRUE(f.db.walk_requried());
  Capture cap;
  const auto w = f.db.walk();
  EXPECT_EQ(w.max_age, (std::vector<std::shared_ptr<Lsa>>{near_net, near_ext}));
  EXPECT_EQ(w.aged_out, w.max_age);
  EXPECT_TRUE(w.refresh.empty());
  EXPECT_TRUE(w.spf);
  EXPECT_EQ(near_net->hdr.lsa_age_get(), 3600);
  EXPECT_EQ(near_ext->hdr.lsa_age_get(), 3600);
  EXPECT_EQ(young->hdr.lsa_age_get(), 0);
  EXPECT_EQ(f.db.len(), 3u);  // the walk lists, the owner reaps
  EXPECT_TRUE(cap.contains("Walking LsDb { scope AS, entries 3 }"));
  EXPECT_TRUE(cap.contains("Walk Complete LsDb { scope AS, entries 3 }, found 0 refresh LSA's and 2 max age LSA's"));
  ASSERT_TRUE(f.db.next_walk().has_value());
  EXPECT_EQ(f.db.next_walk()->lsa_key, key_of(young));
  EXPECT_EQ(f.db.next_walk()->instant, t0 + 500ms + 3600s);
  EXPECT_FALSE(f.db.walk_requried());

  // Listed again by a later walk while it is not reaped, but flooded
  // (aged out) only once; an AS-external death asks for no SPF.
  auto ext_only = ext("172.18.0.0", "9.9.9.9", SEQ1, 3599);
  f.amend(ext_only, CreatedBy::RxNotOrigin);
  f.clk.advance(2s);
  const auto again = f.db.walk();
  EXPECT_EQ(again.max_age.size(), 3u);
  EXPECT_EQ(again.aged_out, (std::vector<std::shared_ptr<Lsa>>{ext_only}));
  EXPECT_TRUE(again.spf);  // the Network-LSA is still there, dead
}

// An own LSA is refreshed once its real age exceeds 30 minutes; a
// flushed one is dead at once and is no LSA to flood again.
TEST(LsDbWalk, OwnLsaRefreshAndFlush) {
  Fixture f;
  auto own = ext("172.16.0.0", "10.0.0.1", SEQ1, 0);
  auto flushed = ext("172.19.0.0", "10.0.0.1", SEQ1, 0);
  f.amend(own, CreatedBy::TxOriginNew);
  f.amend(flushed, CreatedBy::TxOriginNew);
  f.clk.advance(1800s);
  EXPECT_FALSE(f.db.walk_requried());
  f.clk.advance(1s);
  auto w = f.db.walk();
  EXPECT_EQ(w.refresh, (std::vector<std::shared_ptr<Lsa>>{own, flushed}));
  EXPECT_TRUE(w.max_age.empty());

  f.db.item_flush(key_of(flushed));
  EXPECT_FALSE(f.db.walk_requried());
  f.clk.advance(1s);
  w = f.db.walk();
  EXPECT_EQ(w.max_age, (std::vector<std::shared_ptr<Lsa>>{flushed}));
  EXPECT_TRUE(w.aged_out.empty());
  EXPECT_EQ(w.refresh, (std::vector<std::shared_ptr<Lsa>>{own}));  // not refreshed by the owner yet
}

TEST(LsDbWalk, DueWalkWithNothingToDoAndStaleLsa) {
  Fixture f;
  auto live = ext("172.16.0.0", "9.9.9.9", SEQ1, 0);
  f.amend(live, CreatedBy::RxNotOrigin);
  const MonoInstant dies = f.clk() + 3600s;
  f.db.reschedule_next_walk(0s, key_of(live));
  f.clk.advance(1s);
  {
    Capture cap;
    const auto w = f.db.walk();
    EXPECT_TRUE(w.max_age.empty() && w.refresh.empty());
    EXPECT_TRUE(cap.contains("LsDb { scope AS, entries 1 } walk scheduled, but no work found pending"));
    EXPECT_EQ(f.db.next_walk()->instant, dies);
  }
  // Received at MaxAge while an exchange runs (so it is kept), and never
  // reaped: after 3750 s of age every walk reports it.
  auto dead = ext("172.17.0.0", "9.9.9.9", SEQ1, 3600);
  f.amend(dead, CreatedBy::RxNotOrigin, true);
  f.clk.advance(2s);
  {
    Capture cap;
    EXPECT_EQ(f.db.walk().max_age.size(), 1u);
    EXPECT_FALSE(cap.contains("Stale LSA"));
  }
  f.clk.advance(150s);
  f.db.reschedule_next_walk(0s, key_of(dead));
  f.clk.advance(1s);
  Capture cap;
  EXPECT_EQ(f.db.walk().max_age.size(), 1u);
  EXPECT_TRUE(cap.contains("Stale LSA in LsDb, duration 3753s Lsa { hdr: LsaHdr { lsa_age: 3600")) << cap.text();
}

TEST(LsDbSnapshots, AgesAndFilters) {
  Fixture f;
  LsDb db(LsDbScope::area(AreaId::from_u32(1)), f.clk.clock());
  auto young = ext("172.16.0.0", "2.2.2.2", SEQ1, 5);
  auto old = ext("172.16.1.0", "3.3.3.3", SEQ1, 3500);
  auto net = net_lsa("192.0.2.1", "2.2.2.2");
  for (const auto& l : {young, old, net}) db.item_amend(l, nullptr, CreatedBy::RxNotOrigin, false);
  f.clk.advance(200s);

  std::deque<std::shared_ptr<Lsa>> q{net};
  db.lsa_snapshot_with_filter({rid("2.2.2.2")}, {LsaType::AsExternal}, q, false);
  EXPECT_EQ(q, (std::deque<std::shared_ptr<Lsa>>{net, young}));
  EXPECT_EQ(young->hdr.lsa_age_get(), 5);  // raw

  // The database summary sends these headers as they are: ages current.
  std::vector<std::shared_ptr<Lsa>> alive, dead;
  db.lsa_snapshot_dead_or_alive(alive, dead);
  EXPECT_EQ(alive.size(), 2u);
  EXPECT_EQ(dead, std::vector<std::shared_ptr<Lsa>>{old});
  EXPECT_EQ(old->hdr.lsa_age_get(), 3600);
  EXPECT_EQ(young->hdr.lsa_age_get(), 205);

  db.lsa_snapshot_with_filter({rid("2.2.2.2"), rid("3.3.3.3")}, {LsaType::AsExternal, LsaType::Network}, q, true);
  EXPECT_EQ(q.size(), 5u);
  EXPECT_EQ(young->hdr.lsa_age_get(), 205);

  std::vector<std::shared_ptr<Lsa>> all{net};
  db.lsa_snapshot(all, false);
  EXPECT_EQ(all.size(), 4u);
  f.clk.advance(10s);
  db.lsa_snapshot(all, true);
  EXPECT_EQ(all.size(), 7u);
  EXPECT_EQ(young->hdr.lsa_age_get(), 215);
  EXPECT_EQ(net->hdr.lsa_age_get(), 210);
}

// ---------------------------------------------------------------- counters and text forms

TEST(LsDbCounters, CountsByTypeAndOrigin) {
  Fixture f;
  auto own = ext("172.16.0.0", "10.0.0.1", SEQ1);
  auto own_back = ext("172.16.1.0", "10.0.0.1", SEQ1);
  auto foreign = ext("172.16.2.0", "2.2.2.2", SEQ1);
  auto net = net_lsa("192.0.2.1", "2.2.2.2");
  f.amend(own, CreatedBy::TxOriginNew);
  f.amend(own_back, CreatedBy::TxOriginNew);
  f.amend(foreign, CreatedBy::RxNotOrigin);
  f.amend(net, CreatedBy::RxNotOrigin);
  ospf::CountByLsaType want;
  want.as_external = 3;
  want.network = 1;
  EXPECT_EQ(f.db.db_count(), want);
  ospf::CountByLsaType want_own;
  want_own.as_external = 2;
  EXPECT_EQ(f.db.db_count_originate(), want_own);

  // Replacing changes no count; the origin of an item stays what created it.
  f.clk.advance(10s);
  f.amend(ext("172.16.0.0", "10.0.0.1", SEQ1 + 1), CreatedBy::TxOriginRefreshTimer);
  EXPECT_EQ(f.db.db_count(), want);
  EXPECT_EQ(f.db.db_count_originate(), want_own);

  f.db.item_remove(key_of(own));
  f.db.item_remove(key_of(net));
  want.as_external = 2;
  want.network = 0;
  want_own.as_external = 1;
  EXPECT_EQ(f.db.db_count(), want);
  EXPECT_EQ(f.db.db_count_originate(), want_own);
  EXPECT_EQ(f.db.len(), 2u);
}

TEST(LsDbText, Forms) {
  Fixture f;
  LsDb area_db(LsDbScope::area(AreaId::from_u32(1)), f.clk.clock());
  EXPECT_EQ(area_db.to_string(), "LsDb { scope Area(AreaId(0.0.0.1)), entries 0 }");
  EXPECT_EQ(fmt::format("{}", f.db), "LsDb { scope AS, entries 0 }");
  auto a = ext("172.16.0.0", "10.0.0.1", SEQ1, 7);
  f.amend(a, CreatedBy::TxOriginNew);
  f.clk.advance(3s);
  EXPECT_EQ(f.db.item_get_raw(key_of(a))->to_string(f.clk()),
            "LsDbItem { Age 10 Lsa { type: AsExternal, id: LinkStateId(172.16.0.0), source: RouterId(10.0.0.1), "
            "seq: 0x80000001, age: 7 } originate true }");
  EXPECT_EQ(base::to_debug(f.db.item_get_raw(key_of(a))->originate->flood_suppress),
            "FloodSuppress { flags: (empty), min_ls_interval_until: None }");
  EXPECT_EQ(base::to_debug(f.db.op()), "LsDbOp { suppressed_lsa_count: 0 }");
  EXPECT_EQ(base::to_debug(FloodAction::DiscardLsaSeqWrap), "DiscardLsaSeqWrap");
  EXPECT_EQ(base::to_debug(CreatedBy::TxOriginRefreshSeqWrap), "TxOriginRefreshSeqWrap");
  const std::string dump = base::to_debug(f.db);
  EXPECT_EQ(dump.rfind("LsDb { scope: AS, db: {LsaHdrKey {", 0), 0u) << dump;
  EXPECT_NE(dump.find("originate: Some(LsDbItemOrigin { created_by: TxOriginNew"), std::string::npos) << dump;
}

TEST(LsDbUnsuppress, MissingOrForeignItemIsLoggedAndIgnored) {
  Fixture f;
  Capture cap;
  EXPECT_EQ(f.db.item_unsuppress(LsaHdrKey{}, ospf::FLOOD_SUPPRESS_MIN_LS_INTERVAL), nullptr);
  EXPECT_TRUE(cap.contains("LSA item unsuppress, no entry in LsDb for LsaHdrKey {"));
  auto foreign = ext("172.16.2.0", "2.2.2.2", SEQ1);
  f.amend(foreign, CreatedBy::RxNotOrigin);
  EXPECT_EQ(f.db.item_unsuppress(key_of(foreign), ospf::FLOOD_SUPPRESS_MIN_LS_INTERVAL), nullptr);
  EXPECT_TRUE(cap.contains("Unsuppress (MIN_LS_INTERVAL) on LSA we did not originate Lsa {"));
  EXPECT_EQ(f.db.op().suppressed_lsa_count, 0u);
}

}  // namespace
}  // namespace quarnrtd
