// The flooding procedure as received LS Updates and our own originations
// drive it, on a router with a broadcast LAN (10.0.0.1/24, neighbours A
// 10.255.1.2 at 10.0.0.2 and B 10.255.1.3 at 10.0.0.3), a point-to-point
// link (neighbour P 10.255.1.9 at 192.0.2.10) and, where a test asks, a LAN
// 10.1.0.1/24 in area 0.0.0.1 (neighbour C 10.255.1.5 at 10.1.0.5), every
// neighbour Full. Covered: where a more recent LSA is queued and whether it
// is acknowledged, by our role on the receiving network (RFC 2328 sections
// 13.3 and 13.5); duplicates (implied and direct acknowledgements); a newer
// instance with the same contents; an older instance answered with ours;
// AS-external LSAs across areas; our own LSAs received back (reclaimed
// with our contents or flushed, once per MinLSInterval); the flood step
// that sends each interface's queue; flushes; the count of wrapping LSAs
// on retransmission lists; and the release of an LSA held back by MinLSInterval, which
// counts from an answer to an LS Request too, and whose held instance is
// not sent back for a stale copy; and the retransmission of a flooded
// burst, an interval after the burst and not with an older LSA.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/flood_fixture.h"

namespace quarnrtd {
namespace {

using namespace floodtest;

// ================================================================ more recent LSAs

// A more recent Router-LSA: installed, SPF and FLOOD raised, on every
// other neighbour's retransmission list; queued on the receiving network
// only where we flood for it, and acknowledged only where we do not.
TEST(FloodMoreRecent, ByOurRoleOnTheReceivingNetwork) {
  const struct {
    const char* name;
    OspfIntfState role;
    bool with_b;
    bool from_b;
    bool lan_queued;
    Ack ack;
  } cases[] = {
      {"DR, from a DROther, a second Full neighbour", OspfIntfState::Dr, true, false, true, Ack::None},
      {"DR, the sender is the only neighbour", OspfIntfState::Dr, false, false, false, Ack::Delayed},
      {"DROther, from the DR", OspfIntfState::DrOther, true, false, false, Ack::Delayed},
      {"Backup, from a DROther", OspfIntfState::Backup, true, false, false, Ack::None},
      {"Backup, from the DR", OspfIntfState::Backup, true, true, false, Ack::Delayed},
  };
  const Bytes r = hex(kFrrRouterLsaInternal);
  const LsaHdrKey key = key_of(r);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f({c.role, c.with_b});
    const auto& sender = c.from_b ? f.b : f.a;
    const auto& other = c.from_b ? f.a : f.b;
    EXPECT_EQ(f.rx(sender, {r}), IntfPakStat::accepted());

    const auto* item = f.stored(key);
    ASSERT_NE(item, nullptr);
    // The body's bytes are kept as they came; the header, as its fields.
    EXPECT_EQ(Bytes(item->lsa->rx_body_bytes().begin(), item->lsa->rx_body_bytes().end()),
              Bytes(r.begin() + LSA_HDR_LEN, r.end()));
    EXPECT_TRUE(f.area->rw.event_flags.contains(AREA_EVENT_SPF));
    EXPECT_TRUE(f.area->rw.event_flags.contains(AREA_EVENT_FLOOD));
    EXPECT_EQ(f.lan->rw.floodq_tx_lsas.size(), c.lan_queued ? 1u : 0u);
    EXPECT_EQ(f.ptp->rw.floodq_tx_lsas, std::deque<std::shared_ptr<Lsa>>{item->lsa});
    EXPECT_EQ(f.listed(sender, key), nullptr);
    if (other) {
      EXPECT_EQ(f.listed(other, key), item->lsa);
    }
    EXPECT_EQ(f.listed(f.p, key), item->lsa);
    EXPECT_EQ(f.held_ack(f.lan, key) != nullptr, c.ack == Ack::Delayed);
    EXPECT_TRUE(f.sent(PacketType::LsAck).empty());

    // The flood step sends the queues: the LAN's only where it was queued.
    f.pass();
    auto u = f.updates_by_intf();
    EXPECT_EQ(u.count(LAN), c.lan_queued ? 1u : 0u);
    ASSERT_EQ(u[PTP].size(), 1u);
    EXPECT_EQ(u[PTP][0].dst, ALL_SPF);
    EXPECT_EQ(u[PTP][0].items, std::vector<Bytes>{with_age(r, age_of(r) + 1)});
    if (c.lan_queued) {
      EXPECT_EQ(u[LAN][0].dst, ALL_SPF);
      EXPECT_EQ(u[LAN][0].items, std::vector<Bytes>{with_age(r, age_of(r) + 1)});
    }
  }
}

// A newer instance whose contents did not change is flooded like any
// other, but the route calculation has nothing new to see.
TEST(FloodMoreRecent, SameContentsNoSpf) {
  const Bytes r = hex(kFrrRouterLsaInternal);
  for (bool same : {true, false}) {
    SCOPED_TRACE(same ? "same contents" : "other contents");
    Fixture f;
    f.install(r);
    f.run(2000ms);
    f.drain();
    Bytes newer = reissue(r, seq_of(r) + 1);
    if (!same) {
      Bytes body = body_of(r);
      body.back() ^= 0x01;  // the stub link's metric
      newer = lsa_bytes(LsaType::Router, "10.255.0.3", "10.255.0.3", seq_of(r) + 1, body, age_of(r));
    }
    EXPECT_EQ(f.rx(f.a, {newer}), IntfPakStat::accepted());
    EXPECT_EQ(f.stored(key_of(r))->lsa->hdr.lsa_seq.bits(), seq_of(r) + 1);
    EXPECT_EQ(f.area->rw.event_flags.contains(AREA_EVENT_SPF), !same);
    EXPECT_TRUE(f.area->rw.event_flags.contains(AREA_EVENT_FLOOD));
    EXPECT_TRUE(f.queued(f.lan, key_of(r)));
    EXPECT_TRUE(f.queued(f.ptp, key_of(r)));
    EXPECT_NE(f.listed(f.b, key_of(r)), nullptr);
  }
}

// A DR's Network-LSA flushed and then originated again with the same
// routers in it (its adjacencies went and came back): the bodies are equal
// throughout, yet each step changes what the route calculation sees. Held
// without a new SPF, the routes through the network stay gone for good.
TEST(FloodMoreRecent, FlushAndReturnWithTheSameBodyRunSpf) {
  const Bytes r = hex(kFrrNetworkLsa);
  Fixture f;
  f.install(r);
  f.run(2000ms);
  f.quiet();
  const std::vector<std::pair<const char*, Bytes>> steps = {{"flushed", with_age(r, 3600)},
                                                            {"originated again", reissue(r, seq_of(r) + 1)}};
  for (const auto& [what, lsa] : steps) {
    SCOPED_TRACE(what);
    // Past MinLSArrival, without a pass: the flushed copy is still held
    // when its successor comes.
    f.clk.advance(2000ms);
    EXPECT_EQ(f.rx(f.a, {lsa}), IntfPakStat::accepted());
    ASSERT_NE(f.stored(key_of(r)), nullptr);
    EXPECT_EQ(f.stored(key_of(r))->lsa->hdr.lsa_seq.bits(), seq_of(lsa));
    EXPECT_TRUE(f.area->rw.event_flags.contains(AREA_EVENT_SPF));
    f.quiet();
  }
}

// An AS-external LSA received in one area is stored once, in the AS
// database, and flooded in every area.
TEST(FloodMoreRecent, AsExternalIntoEveryArea) {
  Net s;
  s.with_area1 = true;
  Fixture f(s);
  const Bytes e = hex(kBirdExternalLsaType2);
  const LsaHdrKey key = key_of(e);
  EXPECT_EQ(f.rx(f.a, {e}), IntfPakStat::accepted());
  ASSERT_NE(f.stored(key), nullptr);
  EXPECT_EQ(f.inst.solo.as_ls_db.len(), 1u);
  EXPECT_EQ(f.area->solo.ls_db.item_get_raw(key), nullptr);
  EXPECT_EQ(f.area1->solo.ls_db.item_get_raw(key), nullptr);
  for (const auto& ar : f.areas()) {
    EXPECT_TRUE(ar->rw.event_flags.contains(AREA_EVENT_FLOOD));
    EXPECT_FALSE(ar->rw.event_flags.contains(AREA_EVENT_SPF));
  }
  EXPECT_EQ(f.listed(f.a, key), nullptr);
  for (const auto& n : {f.b, f.p, f.c}) EXPECT_EQ(f.listed(n, key), f.stored(key)->lsa);

  f.pass();
  auto u = f.updates_by_intf();
  for (std::uint32_t i : {LAN, PTP, LAN1}) {
    SCOPED_TRACE(i);
    ASSERT_EQ(u[i].size(), 1u);
    EXPECT_EQ(u[i][0].dst, ALL_SPF);
    EXPECT_EQ(u[i][0].items, std::vector<Bytes>{with_age(e, age_of(e) + 1)});
  }
  EXPECT_EQ(f.inst.solo.as_ls_db.len(), 1u);
}

// ================================================================ duplicates

// The sender's copy on its retransmission list is its acknowledgement of
// ours (RFC 2328 section 13 step 7a): taken off that list only. It is
// acknowledged, delayed, only by a Backup and only when the sender is the
// DR (section 13.5).
TEST(FloodDuplicate, ImpliedAcknowledgement) {
  const struct {
    const char* name;
    OspfIntfState role;
    bool from_b;
    bool ack;
  } cases[] = {
      {"DROther, from the DR", OspfIntfState::DrOther, false, false},
      {"DR, from a DROther", OspfIntfState::Dr, false, false},
      {"Backup, from a DROther", OspfIntfState::Backup, false, false},
      {"Backup, from the DR", OspfIntfState::Backup, true, true},
  };
  const Bytes e = hex(kFrrExternalLsaType2);
  const LsaHdrKey key = key_of(e);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f({c.role});
    auto l = f.install(e);
    for (const auto& n : {f.a, f.b, f.p}) EXPECT_TRUE(n->ls_retrans_add(*f.area, l));
    f.run(2000ms);
    f.drain();
    const auto& sender = c.from_b ? f.b : f.a;
    const auto& other = c.from_b ? f.a : f.b;
    EXPECT_EQ(f.rx(sender, {e}), IntfPakStat::accepted());
    EXPECT_EQ(f.listed(sender, key), nullptr);
    EXPECT_EQ(f.listed(other, key), l);
    EXPECT_EQ(f.listed(f.p, key), l);
    EXPECT_EQ(f.stored(key)->lsa, l);
    EXPECT_EQ(f.held_ack(f.lan, key) != nullptr, c.ack);
    EXPECT_TRUE(f.lan->rw.floodq_tx_lsas.empty());
    EXPECT_TRUE(f.sent(PacketType::LsAck).empty());
  }
}

// Our own LSA comes back from the DR 300 ms after we flooded it, well
// inside MinLSArrival: that is the DR's acknowledgement. As DROther the
// DR's list lets go of it and nothing is retransmitted to the DR; as
// Backup the same, and a delayed acknowledgement tells the DR so.
TEST(FloodDuplicate, DrReFloodRightAfterOurInstallIsTheImpliedAck) {
  for (const auto role : {OspfIntfState::DrOther, OspfIntfState::Backup}) {
    SCOPED_TRACE(base::to_debug(role));
    Fixture f({role});
    const auto& dr = role == OspfIntfState::DrOther ? f.a : f.b;
    const Ipv4Addr dr_ip = role == OspfIntfState::DrOther ? A_IP : B_IP;
    auto own = own_external(-0x7FFFFFF0);
    const LsaHdrKey key = own->hdr.key();
    f.inst.store_and_floodq_origin(own, CreatedBy::TxOriginNew);
    f.pass();
    const auto first = f.updates_by_intf();
    ASSERT_EQ(first.count(LAN), 1u);
    const Bytes sent = first.at(LAN)[0].items.at(0);
    EXPECT_EQ(f.listed(dr, key), own);

    f.clk.advance(300ms);
    EXPECT_EQ(f.rx(dr, {sent}), IntfPakStat::accepted());
    EXPECT_EQ(f.listed(dr, key), nullptr);
    EXPECT_EQ(f.held_ack(f.lan, key) != nullptr, role == OspfIntfState::Backup);
    EXPECT_TRUE(f.lan->rw.floodq_tx_lsas.empty());

    // Six seconds of passes: whatever else goes out, nothing to the DR.
    for (int k = 0; k < 12; ++k) {
      f.clk.advance(500ms);
      f.pass();
      for (const auto& s : f.sent(PacketType::LsUpdate)) EXPECT_NE(s.dst, dr_ip) << k;
    }
    EXPECT_EQ(dr->rw.tx_retrans.ls_update, 0u);
  }
}

// A duplicate nobody waits for is acknowledged at once, directly.
//
// A direct acknowledgement goes to the interface's flooding address like
// every acknowledgement (224.0.0.5 here, as DR), which every neighbour on
// the network listens to.
TEST(FloodDuplicate, DirectAcknowledgement) {
  const Bytes e = hex(kFrrExternalLsaType2);
  for (bool on_ptp : {false, true}) {
    SCOPED_TRACE(on_ptp ? "point-to-point" : "broadcast");
    Fixture f;
    f.install(e);
    f.run(2000ms);
    f.drain();
    const auto& sender = on_ptp ? f.p : f.a;
    EXPECT_EQ(f.rx(sender, {e}), IntfPakStat::accepted());
    const auto acks = f.sent(PacketType::LsAck);
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].intf, on_ptp ? PTP : LAN);
    EXPECT_EQ(acks[0].dst, ALL_SPF);
    EXPECT_EQ(acks[0].items, std::vector<Bytes>{head(e)});
    EXPECT_TRUE(f.lan->rw.tx_ack.lsas.is_empty());
    EXPECT_TRUE(f.ptp->rw.tx_ack.lsas.is_empty());
    EXPECT_EQ(sender->rw.stats.tx_ok.ls_ack, 1u);
  }
}

// ================================================================ older instances

// The sender holds an older instance than ours: ours goes back to it
// alone (on a LAN to its own address), with its current age, and nothing
// is acknowledged.
TEST(FloodOlder, OursSentBackToTheSender) {
  const Bytes r = hex(kFrrRouterLsaInternal);
  for (bool on_ptp : {false, true}) {
    SCOPED_TRACE(on_ptp ? "point-to-point" : "broadcast");
    Fixture f;
    auto ours = f.install(r);
    f.run(2000ms);
    f.drain();
    const auto& sender = on_ptp ? f.p : f.a;
    EXPECT_EQ(f.rx(sender, {reissue(r, seq_of(r) - 1)}), IntfPakStat::accepted());
    const auto s = f.sent(PacketType::LsUpdate);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].intf, on_ptp ? PTP : LAN);
    EXPECT_EQ(s[0].dst, on_ptp ? ALL_SPF : A_IP);
    EXPECT_EQ(s[0].items, std::vector<Bytes>{with_age(r, age_of(r) + 2 + 1)});
    EXPECT_EQ(f.stored(key_of(r))->lsa, ours);
    EXPECT_TRUE(f.lan->rw.tx_ack.lsas.is_empty());
    EXPECT_TRUE(f.ptp->rw.tx_ack.lsas.is_empty());
    EXPECT_TRUE(f.lan->rw.floodq_tx_lsas.empty());
    EXPECT_FALSE(f.area->rw.event_flags.contains(AREA_EVENT_FLOOD));
  }
}

// Three older instances in one LS Update draw our three copies back in one
// LS Update to the sender; the same packet again at once draws nothing
// (each copy goes back at most once per MinLSArrival), and nothing of it
// is acknowledged.
TEST(FloodOlder, OneLsUpdateBackPerPacketOncePerMinLsArrival) {
  Fixture f;
  const std::vector<Bytes> ours = {hex(kFrrSummaryLsa), hex(kBirdSummaryLsa), hex(kFrrExternalLsaType2)};
  std::vector<Bytes> older;
  for (const auto& l : ours) {
    f.install(reissue(l, seq_of(l) + 1));
    older.push_back(l);
  }
  f.run(2000ms);
  f.drain();
  EXPECT_EQ(f.rx(f.a, older), IntfPakStat::accepted());
  auto s = f.sent(PacketType::LsUpdate);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].dst, A_IP);
  ASSERT_EQ(s[0].items.size(), 3u);
  for (const auto& item : s[0].items) EXPECT_EQ(seq_of(item), f.stored(key_of(item))->lsa->hdr.lsa_seq.bits());
  EXPECT_TRUE(f.sent(PacketType::LsAck).empty());

  EXPECT_EQ(f.rx(f.a, older), IntfPakStat::accepted());
  EXPECT_TRUE(f.sent(PacketType::LsUpdate).empty());
  f.clk.advance(1000ms);
  EXPECT_EQ(f.rx(f.a, {older[0]}), IntfPakStat::accepted());
  s = f.sent(PacketType::LsUpdate);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].items.size(), 1u);
  EXPECT_TRUE(f.lan->rw.tx_ack.lsas.is_empty());
}

// ================================================================ our own LSAs received

// A copy of our Router-LSA numbered above ours: our current contents go
// out numbered one above it, to every neighbour, the sender too.
TEST(FloodOwn, RouterLsaReclaimedAboveTheReceivedNumber) {
  Fixture f;
  const LsaHdrKey key{LsaType::Router, lsid("10.0.0.1"), US};
  const auto* before = f.stored(key);
  ASSERT_NE(before, nullptr);
  const auto old = before->lsa;
  const std::uint32_t rx_seq = old->hdr.lsa_seq.bits() + 5;
  // Left by an earlier run: other contents (a single stub link).
  const Bytes rx = lsa_bytes(LsaType::Router, "10.0.0.1", "10.0.0.1", rx_seq,
                             hex("00 00 0001 0a630000 ffff0000 03 00 0001"), 300);
  EXPECT_EQ(f.rx(f.a, {rx}), IntfPakStat::accepted());

  const auto* item = f.stored(key);
  ASSERT_NE(item, nullptr);
  const auto now = item->lsa;
  EXPECT_EQ(now->hdr.lsa_seq.bits(), rx_seq + 1);
  EXPECT_EQ(now->hdr.lsa_age_get(), 0);
  EXPECT_EQ(now->body, old->body);
  EXPECT_FALSE(now->is_received());
  ASSERT_TRUE(item->originate);
  EXPECT_EQ(item->originate->created_by, CreatedBy::TxOriginRefreshReclaim);
  for (const auto& n : {f.a, f.b, f.p}) EXPECT_EQ(f.listed(n, key), now);
  EXPECT_TRUE(f.queued(f.lan, key));
  EXPECT_TRUE(f.queued(f.ptp, key));
  // The received instance itself is acknowledged.
  const auto ack = f.held_ack(f.lan, key);
  ASSERT_NE(ack, nullptr);
  EXPECT_EQ(ack->hdr.lsa_seq.bits(), rx_seq);

  f.pass();
  auto u = f.updates_by_intf();
  ASSERT_EQ(u[LAN].size(), 1u);
  ASSERT_EQ(u[LAN][0].items.size(), 1u);
  const auto out = parse(u[LAN][0].items[0]);
  EXPECT_EQ(out->hdr.lsa_seq.bits(), rx_seq + 1);
  EXPECT_EQ(out->hdr.lsa_age_get(), 1);
  EXPECT_EQ(out->body, old->body);
  EXPECT_EQ(u[PTP].size(), 1u);
}

// A copy of our Router-LSA numbered above ours arrives while MinLSInterval
// holds our latest instance back: the reclaim goes out in the same pass,
// and the held instance never follows it.
TEST(FloodOwn, ReclaimWhileMinLsIntervalHoldsIsFloodedInTheSamePass) {
  Fixture f;
  const LsaHdrKey key{LsaType::Router, lsid("10.0.0.1"), US};
  auto next = [&] {
    auto r = ospf::refresh(*f.stored(key)->lsa);
    EXPECT_TRUE(r.ok());
    f.area->store_and_floodq_origin(f.inst, *r, CreatedBy::TxOriginNew);
  };
  next();  // the fixture's last origination is more than 5 s old: flooded
  f.pass();
  f.quiet();
  f.run(1000ms);
  next();  // held back
  ASSERT_TRUE(f.stored(key)->suppressed());
  f.pass();
  EXPECT_TRUE(f.updates_by_intf().empty());

  f.run(1500ms);
  f.drain();
  const std::uint32_t rx_seq = f.stored(key)->lsa->hdr.lsa_seq.bits() + 5;
  const Bytes rx = lsa_bytes(LsaType::Router, "10.0.0.1", "10.0.0.1", rx_seq,
                             hex("00 00 0001 0a630000 ffff0000 03 00 0001"), 300);
  EXPECT_EQ(f.rx(f.a, {rx}), IntfPakStat::accepted());
  EXPECT_FALSE(f.stored(key)->suppressed());
  f.pass();
  auto u = f.updates_by_intf();
  ASSERT_EQ(u[LAN].size(), 1u);
  ASSERT_EQ(u[LAN][0].items.size(), 1u);
  EXPECT_EQ(seq_of(u[LAN][0].items[0]), rx_seq + 1);
  EXPECT_EQ(u[PTP].size(), 1u);
  f.quiet();
  // The held instance's release time passes: nothing more of it.
  f.run(5000ms);
  for (const auto& s : f.sent(PacketType::LsUpdate)) {
    for (const auto& item : s.items) EXPECT_NE(key_of(item), key);
  }
}

// A router with our router id keeps answering our answers: the first
// newer copy is answered at once; the copies after it within MinLSInterval
// are acknowledged and held, each replacing the last, and one answer goes
// out when that interval ends, numbered above the last copy (our Router-
// LSA), or, for an LSA no longer ours, as the flush of that copy.
TEST(FloodOwn, NewerCopiesAnsweredOncePerMinLsInterval) {
  const Bytes other_links = hex("00 00 0001 0a630000 ffff0000 03 00 0001");
  const struct {
    const char* name;
    LsaType type;
    const char* id;
    Bytes body;
    bool ours;  // reclaimed with our contents, else flushed
  } cases[] = {
      {"Router-LSA", LsaType::Router, "10.0.0.1", other_links, true},
      {"summary no longer ours", LsaType::NetworkSummary, "10.9.0.0", hex("ffff0000 0000000a"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    const LsaHdrKey key{c.type, lsid(c.id), US};
    const auto* stored = f.stored(key);
    const std::uint32_t base = stored != nullptr ? stored->lsa->hdr.lsa_seq.bits() : 0x80000002u;
    auto copy = [&](std::uint32_t above) { return lsa_bytes(c.type, c.id, "10.0.0.1", base + above, c.body, 7); };
    // (sequence number, at MaxAge) of each instance of `key` sent on the LAN.
    auto sent = [&] {
      std::vector<std::pair<std::uint32_t, bool>> out;
      for (const auto& s : f.sent(PacketType::LsUpdate)) {
        for (const auto& item : s.items) {
          if (s.intf == LAN && key_of(item) == key) out.emplace_back(seq_of(item), age_of(item) == MAX_AGE);
        }
      }
      return out;
    };
    using Sent = std::vector<std::pair<std::uint32_t, bool>>;
    auto answer_to = [&](std::uint32_t above) {
      return Sent{{base + above + (c.ours ? 1 : 0), !c.ours}};
    };

    EXPECT_EQ(f.rx(f.a, {copy(5)}), IntfPakStat::accepted());
    f.pass();
    EXPECT_EQ(sent(), answer_to(5));
    const MonoInstant first = f.clk();

    for (std::uint32_t above : {10u, 20u}) {
      f.run(1000ms);
      EXPECT_EQ(f.rx(f.a, {copy(above)}), IntfPakStat::accepted());
      const auto ack = f.held_ack(f.lan, key);
      ASSERT_NE(ack, nullptr);
      EXPECT_EQ(ack->hdr.lsa_seq.bits(), base + above);
      f.pass();
      EXPECT_TRUE(sent().empty()) << above;
      EXPECT_TRUE(f.stored(key)->suppressed());
    }
    Sent released;
    while (released.empty() && f.clk() - first < 10s) {
      f.clk.advance(100ms);
      f.pass();
      released = sent();
    }
    EXPECT_EQ(f.clk() - first, 5s);
    EXPECT_EQ(released, answer_to(20));
    for (const auto& n : {f.a, f.b, f.p}) EXPECT_EQ(f.listed(n, key), f.stored(key)->lsa);
  }
}

// A Network-LSA for our interface address under another router id was
// left by an earlier run of ours: it is flushed as the network knows it.
TEST(FloodOwn, ForeignNetworkLsaOnOurAddressFlushed) {
  Fixture f;
  const Bytes rx =
      lsa_bytes(LsaType::Network, "10.0.0.1", "9.9.9.9", 0x80000004, hex("ffffff00 09090909 0aff0102"), 50);
  const LsaHdrKey key = key_of(rx);
  const LsaHdrKey ours{LsaType::Network, lsid("10.0.0.1"), US};
  const auto our_network = f.stored(ours)->lsa;
  EXPECT_EQ(f.rx(f.a, {rx}), IntfPakStat::accepted());

  const auto* item = f.stored(key);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->lsa->hdr.lsa_age_get(), MAX_AGE);
  EXPECT_EQ(item->lsa->hdr.lsa_seq.bits(), 0x80000004u);
  for (const auto& n : {f.a, f.b, f.p}) EXPECT_EQ(f.listed(n, key), item->lsa);
  EXPECT_EQ(f.stored(ours)->lsa, our_network);

  f.pass();
  auto u = f.updates_by_intf();
  ASSERT_EQ(u[LAN].size(), 1u);
  EXPECT_EQ(u[LAN][0].items, std::vector<Bytes>{with_age(rx, MAX_AGE)});
  ASSERT_EQ(u[PTP].size(), 1u);
  EXPECT_EQ(u[PTP][0].items, std::vector<Bytes>{with_age(rx, MAX_AGE)});
}

// Summary and AS-external LSAs of ours that arrive are left from an
// earlier run (nothing here originates them yet): flushed.
TEST(FloodOwn, SummaryAndExternalFromAnEarlierRunFlushed) {
  const struct {
    const char* name;
    Bytes lsa;
  } cases[] = {
      {"summary", lsa_bytes(LsaType::NetworkSummary, "10.9.0.0", "10.0.0.1", 0x80000002, hex("ffff0000 0000000a"), 7)},
      {"AS-external", lsa_bytes(LsaType::AsExternal, "172.20.0.0", "10.0.0.1", 0x80000002,
                                hex("ffff0000 80000014 00000000 00000000"), 7)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    const LsaHdrKey key = key_of(c.lsa);
    EXPECT_EQ(f.rx(f.a, {c.lsa}), IntfPakStat::accepted());
    const auto* item = f.stored(key);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->lsa->hdr.lsa_age_get(), MAX_AGE);
    for (const auto& n : {f.a, f.b, f.p}) EXPECT_EQ(f.listed(n, key), item->lsa);
    f.pass();
    auto u = f.updates_by_intf();
    ASSERT_EQ(u[LAN].size(), 1u);
    EXPECT_EQ(u[LAN][0].items, std::vector<Bytes>{with_age(c.lsa, MAX_AGE)});
  }
}

// ================================================================ the flood step

// Each interface's queue goes out as LS Updates to its flooding address,
// the queue last first, and is emptied.
TEST(FloodStep, QueuesToTheFloodingAddress) {
  const struct {
    OspfIntfState role;
    Ipv4Addr dst;
  } cases[] = {{OspfIntfState::Dr, ALL_SPF}, {OspfIntfState::DrOther, ALL_DR}, {OspfIntfState::Backup, ALL_SPF}};
  const Bytes e1 = hex(kFrrExternalLsaType2);
  const Bytes e2 = hex(kBirdExternalLsaType1);
  for (const auto& c : cases) {
    SCOPED_TRACE(base::to_debug(c.role));
    Fixture f({c.role});
    for (const auto& i : {f.lan, f.ptp}) {
      i->rw.floodq_tx_lsas.push_back(parse(e1));
      i->rw.floodq_tx_lsas.push_back(parse(e2));
    }
    f.area->event_flags_insert(AREA_EVENT_FLOOD, "test");
    f.pass();
    auto u = f.updates_by_intf();
    const std::vector<Bytes> want = {with_age(e2, age_of(e2) + 1), with_age(e1, age_of(e1) + 1)};
    ASSERT_EQ(u[LAN].size(), 1u);
    EXPECT_EQ(u[LAN][0].dst, c.dst);
    EXPECT_EQ(u[LAN][0].items, want);
    ASSERT_EQ(u[PTP].size(), 1u);
    EXPECT_EQ(u[PTP][0].dst, ALL_SPF);
    EXPECT_EQ(u[PTP][0].items, want);
    EXPECT_TRUE(f.lan->rw.floodq_tx_lsas.empty());
    EXPECT_TRUE(f.ptp->rw.floodq_tx_lsas.empty());
    EXPECT_FALSE(f.area->rw.event_flags.contains(AREA_EVENT_FLOOD));
  }
}

// An LSA that cannot fit an LS Update at the MTU goes alone in one IP
// datagram above the MTU (the kernel fragments it), and the others still
// pack to the MTU: 1464 bytes is 12 too many at 1500; 1452 fills a packet
// of its own exactly. One that no IP datagram can carry is skipped,
// loudly.
TEST(FloodStep, LsaAboveTheMtuGoesAloneInOneDatagram) {
  Fixture f;
  f.expected_errors.push_back("does not fit an IP datagram, skipped");
  const Bytes e1 = hex(kFrrExternalLsaType2);
  const Bytes e2 = hex(kBirdExternalLsaType2);
  const Bytes big = router_lsa_with_links(120);
  const Bytes fits = router_lsa_with_links(119);
  const Bytes huge = router_lsa_with_links(5456);
  ASSERT_EQ(big.size(), 1464u);
  ASSERT_EQ(fits.size(), 1452u);
  ASSERT_EQ(huge.size(), 65496u);
  for (const auto& l : {e1, big, huge, e2, fits}) f.lan->rw.floodq_tx_lsas.push_back(parse(l));
  const auto stats = f.lan->rw_stats.stats;
  f.area->event_flags_insert(AREA_EVENT_FLOOD, "test");
  f.pass();
  auto u = f.updates_by_intf();
  ASSERT_EQ(u[LAN].size(), 3u);
  EXPECT_EQ(u[LAN][0].items, std::vector<Bytes>{with_age(big, 2)});
  EXPECT_EQ(u[LAN][0].hdr.packet_len, 24 + 4 + 1464);
  EXPECT_EQ(u[LAN][1].items, (std::vector<Bytes>{with_age(e2, age_of(e2) + 1), with_age(e1, age_of(e1) + 1)}));
  EXPECT_EQ(u[LAN][2].items, std::vector<Bytes>{with_age(fits, 2)});
  EXPECT_EQ(u[LAN][2].hdr.packet_len, 1500 - 20);
  EXPECT_EQ(f.lan->rw_stats.stats.tx_drop.ls_update, stats.tx_drop.ls_update + 1);
  EXPECT_EQ(f.lan->rw_stats.stats.tx_ok.ls_update, stats.tx_ok.ls_update + 3);
  EXPECT_TRUE(f.lan->rw.floodq_tx_lsas.empty());
}

// ================================================================ flushes

// Flushing an own LSA floods its MaxAge instance: an area's LSA in that
// area, an AS-external LSA in every area, and an area LSA in every area
// but the one skipped.
TEST(FloodFlush, MaxAgeInstanceFlooded) {
  Net s;
  s.with_area1 = true;
  {
    SCOPED_TRACE("our Network-LSA");
    Fixture f(s);
    const LsaHdrKey key{LsaType::Network, lsid("10.0.0.1"), US};
    const auto lsa = f.stored(key)->lsa;
    f.area->flush_lsa_using_key(f.inst, key);
    EXPECT_EQ(lsa->hdr.lsa_age_get(), MAX_AGE);
    EXPECT_EQ(f.stored(key)->lsa, lsa);
    for (const auto& n : {f.a, f.b, f.p}) EXPECT_EQ(f.listed(n, key), lsa);
    EXPECT_EQ(f.listed(f.c, key), nullptr);
    EXPECT_TRUE(f.lan1->rw.floodq_tx_lsas.empty());
    f.pass();
    auto u = f.updates_by_intf();
    ASSERT_EQ(u[LAN].size(), 1u);
    ASSERT_EQ(u[LAN][0].items.size(), 1u);
    EXPECT_EQ(age_of(u[LAN][0].items[0]), MAX_AGE);
    EXPECT_EQ(parse(u[LAN][0].items[0])->hdr.key(), key);
    // Area 1 hears nothing of it (only our summaries of area 0's
    // networks).
    for (const auto& sent : u[LAN1]) {
      for (const auto& item : sent.items) EXPECT_NE(parse(item)->hdr.key(), key);
    }
  }
  {
    SCOPED_TRACE("our AS-external LSA");
    Fixture f(s);
    ospf::originate_lsa(f.inst, BuildLsa::as_external(testutil::net("172.30.0.0/16"), ospf::ExternMetricType::Type2,
                                                      Metric(20)));
    const LsaHdrKey key{LsaType::AsExternal, lsid("172.30.0.0"), US};
    ASSERT_NE(f.stored(key), nullptr);
    f.quiet();
    f.inst.flush_origin({key, std::nullopt});
    const auto lsa = f.stored(key)->lsa;
    EXPECT_EQ(lsa->hdr.lsa_age_get(), MAX_AGE);
    for (const auto& n : {f.a, f.b, f.p, f.c}) EXPECT_EQ(f.listed(n, key), lsa);
    f.pass();
    auto u = f.updates_by_intf();
    for (std::uint32_t i : {LAN, PTP, LAN1}) {
      SCOPED_TRACE(i);
      ASSERT_EQ(u[i].size(), 1u);
      EXPECT_EQ(age_of(u[i][0].items.at(0)), MAX_AGE);
    }
  }
  {
    SCOPED_TRACE("our summary, area 0 skipped");
    Fixture f(s);
    const auto prefix = testutil::net("10.40.0.0/16");
    for (const auto& ar : f.areas()) ospf::originate_lsa(f.inst, BuildLsa::network_summary(ar, prefix, Metric(5)));
    const LsaHdrKey key{LsaType::NetworkSummary, lsid("10.40.0.0"), US};
    ASSERT_NE(f.stored(key, f.area.get()), nullptr);
    ASSERT_NE(f.stored(key, f.area1.get()), nullptr);
    f.quiet();
    f.inst.flush_origin({key, AREA0});
    EXPECT_NE(f.stored(key, f.area.get())->lsa->hdr.lsa_age_get(), MAX_AGE);
    EXPECT_EQ(f.stored(key, f.area1.get())->lsa->hdr.lsa_age_get(), MAX_AGE);
    EXPECT_EQ(f.listed(f.c, key), f.stored(key, f.area1.get())->lsa);
    EXPECT_EQ(f.listed(f.a, key), nullptr);
    EXPECT_TRUE(f.lan->rw.floodq_tx_lsas.empty());
    EXPECT_TRUE(f.queued(f.lan1, key));
  }
}

// ================================================================ sequence number wrap

// The last instance of an own LSA (0x7FFFFFFF) goes out at MaxAge; the
// area counts the retransmission lists it was put on.
TEST(FloodWrap, RetransmissionListCount) {
  Net s;
  s.with_ptp = false;
  Fixture f(s);
  auto first = own_summary(LSA_SEQ_MAX - 1);
  f.area->store_and_floodq_origin(f.inst, first, CreatedBy::TxOriginNew);
  f.quiet();
  f.run(6000ms);
  auto last = own_summary(LSA_SEQ_MAX, 11);
  const LsaHdrKey key = last->hdr.key();
  f.area->store_and_floodq_origin(f.inst, last, CreatedBy::TxOriginRefreshTimer);
  EXPECT_EQ(last->hdr.lsa_age_get(), MAX_AGE);
  EXPECT_TRUE(last->hdr.lsa_seq_is_wrapping());
  EXPECT_EQ(f.listed(f.a, key), last);
  EXPECT_EQ(f.listed(f.b, key), last);
  EXPECT_EQ(f.area->rw.lsa_retrans_list_count.count(key), 2u);
  EXPECT_TRUE(f.queued(f.lan, key));
}

// ================================================================ MinLSInterval

// An own LSA held back by MinLSInterval goes out in the pass that
// releases it, not a pass later.
TEST(FloodMinLsInterval, ReleasedAndFloodedInOnePass) {
  for (bool as_scope : {false, true}) {
    SCOPED_TRACE(as_scope ? "AS-external" : "summary");
    Fixture f;
    auto store = [&](const std::shared_ptr<Lsa>& l) {
      if (as_scope) {
        f.inst.store_and_floodq_origin(l, CreatedBy::TxOriginNew);
      } else {
        f.area->store_and_floodq_origin(f.inst, l, CreatedBy::TxOriginNew);
      }
    };
    const std::int32_t seq = -0x7FFFFFF0;
    auto first = as_scope ? own_external(seq) : own_summary(seq);
    const LsaHdrKey key = first->hdr.key();
    store(first);
    EXPECT_TRUE(f.queued(f.lan, key));
    f.quiet();
    f.run(1000ms);

    auto second = as_scope ? own_external(seq + 1, 30) : own_summary(seq + 1, 30);
    store(second);
    const auto* item = f.stored(key);
    ASSERT_EQ(item->lsa, second);
    EXPECT_TRUE(item->suppressed());
    EXPECT_FALSE(f.queued(f.lan, key));
    EXPECT_FALSE(f.area->rw.event_flags.contains(AREA_EVENT_FLOOD));
    const MonoInstant held = f.clk();

    bool released = false;
    for (int k = 0; k < 12 && !released; ++k) {
      f.clk.advance(500ms);
      f.pass();
      released = !f.stored(key)->suppressed();
      auto u = f.updates_by_intf();
      if (!released) {
        EXPECT_TRUE(u.empty()) << k;
        continue;
      }
      EXPECT_EQ(f.clk() - held, 5s);
      for (std::uint32_t i : {LAN, PTP}) {
        SCOPED_TRACE(i);
        ASSERT_EQ(u[i].size(), 1u);
        ASSERT_EQ(u[i][0].items.size(), 1u);
        const auto out = parse(u[i][0].items[0]);
        EXPECT_EQ(out->hdr.lsa_seq, second->hdr.lsa_seq);
        EXPECT_EQ(out->body, second->body);
      }
      for (const auto& n : {f.a, f.b, f.p}) EXPECT_EQ(f.listed(n, key), second);
    }
    EXPECT_TRUE(released);
  }
}

// Stores a new own summary in the area, as origination does.
void store_own(Fixture& f, const std::shared_ptr<Lsa>& l) {
  f.area->store_and_floodq_origin(f.inst, l, CreatedBy::TxOriginNew);
}

// Our first instance of a summary, flooded in one pass: the bytes that
// went out on the LAN.
Bytes flood_first_own(Fixture& f, std::int32_t seq) {
  store_own(f, own_summary(seq));
  f.pass();
  const auto first = f.updates_by_intf();
  EXPECT_EQ(first.count(LAN), 1u);
  return first.count(LAN) == 1 ? first.at(LAN)[0].items.at(0) : Bytes{};
}

// MinLSInterval counts from when the neighbours got our current instance.
// The DR gets it in the database exchange (its LS Request) some time after
// we made it, or when MinLSInterval releases it, and a new instance
// follows 300 ms later (the adjacency's own change, or our first external
// route). FRR and BIRD drop an instance that close to the copy they
// installed (MinLSArrival, which they hold for requested copies too), so
// the new one waits MinLSInterval from then: whether the answered instance
// was out long since (made 6 s before) or itself still held back (made
// just after the one before, 4 s before), or the release was just now.
TEST(FloodMinLsInterval, CountsFromWhenTheNeighboursGotTheInstance) {
  enum class Got { AnswerOut, AnswerHeld, Release };
  for (const Got got : {Got::AnswerOut, Got::AnswerHeld, Got::Release}) {
    SCOPED_TRACE(static_cast<int>(got));
    Fixture f({OspfIntfState::DrOther});
    auto store = [&](const std::shared_ptr<Lsa>& l) { store_own(f, l); };
    const std::int32_t seq = -0x7FFFFFF0;
    const Bytes sent_first = flood_first_own(f, seq);
    ASSERT_FALSE(sent_first.empty());
    const Bytes req = head(sent_first);
    const LsaHdrKey key = key_of(sent_first);
    f.quiet();
    if (got == Got::AnswerOut) {
      f.run(6000ms);
    } else {
      f.clk.advance(100ms);
      store(own_summary(seq + 1, 30));
      ASSERT_TRUE(f.stored(key)->suppressed());
      f.run(3900ms);
    }
    f.drain();

    if (got == Got::Release) {
      while (f.stored(key)->suppressed()) {
        f.clk.advance(100ms);
        f.pass();
      }
      EXPECT_EQ(f.updates_by_intf().count(LAN), 1u);
    } else {
      EXPECT_EQ(f.rx_ls_req(f.a, {req}), IntfPakStat::accepted());
      const auto answer = f.sent(PacketType::LsUpdate);
      ASSERT_EQ(answer.size(), 1u);
      EXPECT_EQ(seq_of(answer[0].items.at(0)), f.stored(key)->lsa->hdr.lsa_seq.bits());
    }
    const MonoInstant sent = f.clk();

    f.clk.advance(300ms);
    store(own_summary(seq + 2, 40));
    EXPECT_TRUE(f.stored(key)->suppressed());
    EXPECT_FALSE(f.queued(f.lan, key));
    bool released = false;
    for (int k = 0; k < 24 && !released; ++k) {
      f.clk.advance(500ms);
      f.pass();
      released = !f.updates_by_intf().empty();
      if (released) {
        EXPECT_GE(f.clk() - sent, 5s);
      }
    }
    EXPECT_TRUE(released);
    EXPECT_EQ(f.listed(f.a, key), f.stored(key)->lsa);
  }
}

// The DR's re-flood of our last instance arrives after we made a new one
// that MinLSInterval still holds back: the held one is not sent back to
// the DR (it would reach it inside its MinLSArrival and be dropped), nor
// is anything acknowledged. It goes out once, when released, and nothing
// goes to the DR by unicast.
TEST(FloodMinLsInterval, HeldInstanceNotSentBackForTheDrsReFlood) {
  Fixture f({OspfIntfState::DrOther});
  auto store = [&](const std::shared_ptr<Lsa>& l) { store_own(f, l); };
  const std::int32_t seq = -0x7FFFFFF0;
  const Bytes sent = flood_first_own(f, seq);
  ASSERT_FALSE(sent.empty());
  const LsaHdrKey key = key_of(sent);

  f.clk.advance(200ms);
  auto held = own_summary(seq + 1, 30);
  store(held);
  ASSERT_TRUE(f.stored(key)->suppressed());
  f.clk.advance(100ms);
  EXPECT_EQ(f.rx(f.a, {sent}), IntfPakStat::accepted());
  EXPECT_TRUE(f.sent(PacketType::LsUpdate).empty());
  EXPECT_TRUE(f.sent(PacketType::LsAck).empty());
  EXPECT_TRUE(f.lan->rw.tx_ack.lsas.is_empty());

  int floods = 0;
  for (int k = 0; k < 16; ++k) {
    f.clk.advance(500ms);
    f.pass();
    for (const auto& s : f.sent(PacketType::LsUpdate)) {
      EXPECT_NE(s.dst, A_IP) << k;
      if (s.intf == LAN) floods += 1;
    }
  }
  EXPECT_EQ(floods, 1);
  EXPECT_EQ(f.a->rw.tx_retrans.ls_update, 0u);
}

// ================================================================ retransmission

// Our AS-external LSA of 172.31.<k>.0/24, as the origination code would
// make it.
std::shared_ptr<Lsa> own_external_of(std::uint32_t k) {
  LsaBody body = LsaBody::as_external({packet::ospf::AsExternalLsa{
      ip("255.255.255.0"), packet::ospf::AsExtMetricOpts::E_TYPE_2, Metric(20), ip("0.0.0.0"), 0}});
  LsaHdr h = LsaHdr::make(Opts::E, LsaType::AsExternal, lsid(fmt::format("172.31.{}.0", k)), US, LsaSeqNum(-0x7FFFFFFF),
                          std::nullopt, packet::ospfv2::EXTERNAL_LSA_LEN);
  EXPECT_TRUE(ospf::lsa_update_checksum(h, body));
  return Lsa::make(std::move(h), std::move(body));
}

// A burst flooded while an older LSA waits on the neighbours' lists goes
// again only an interval after the burst was flooded, not when the older
// one's time comes: by then the DR has acknowledged the burst, and gets
// none of it again. As Backup (B the DR): our X at 0 s, a burst of ten
// at 4.5 s, B's acknowledgement of the burst at 6 s, passes every half
// second up to 12 s; retransmissions go to each neighbour's own address.
TEST(FloodRetransmit, BurstWaitsItsOwnIntervalNotTheOlderLsas) {
  Fixture f({OspfIntfState::Backup});
  auto flood = [&](const std::vector<std::shared_ptr<Lsa>>& lsas) {
    for (const auto& l : lsas) f.inst.store_and_floodq_origin(l, CreatedBy::TxOriginNew);
    f.pass();
    std::vector<Bytes> sent;
    for (const auto& s : f.sent(PacketType::LsUpdate)) {
      if (s.intf == LAN) sent.insert(sent.end(), s.items.begin(), s.items.end());
    }
    EXPECT_EQ(sent.size(), lsas.size());
    return sent;
  };
  const auto x = own_external_of(0);
  flood({x});
  f.run(4500ms);
  std::vector<std::shared_ptr<Lsa>> burst;
  for (std::uint32_t k = 1; k <= 10; ++k) burst.push_back(own_external_of(k));
  const std::vector<Bytes> burst_sent = flood(burst);

  // By pass (ms from X's flood) and neighbour address: how many of X and
  // of the burst were sent again on the LAN.
  using Counts = std::map<int, std::map<std::string, std::pair<int, int>>>;
  Counts got;
  for (int at = 5000; at <= 12000; at += 500) {
    f.clk.advance(500ms);
    f.pass();
    for (const auto& s : f.sent(PacketType::LsUpdate)) {
      if (s.intf != LAN) continue;
      for (const auto& item : s.items) {
        auto& [xs, bursts] = got[at][s.dst.to_string()];
        (key_of(item) == x->hdr.key() ? xs : bursts) += 1;
      }
    }
    if (at == 6000) {
      Bytes acks;
      for (const auto& l : burst_sent) acks = cat(acks, head(l));
      EXPECT_EQ(f.rx_packet(f.b, PacketType::LsAck, acks), IntfPakStat::accepted());
    }
  }
  const std::string a = A_IP.to_string(), b = B_IP.to_string();
  EXPECT_EQ(got, (Counts{
                     {5500, {{a, {1, 0}}, {b, {1, 0}}}},
                     {10000, {{a, {0, 10}}}},
                     {11000, {{a, {1, 0}}, {b, {1, 0}}}},
                 }));
  for (const auto& l : burst) EXPECT_EQ(f.listed(f.b, l->hdr.key()), nullptr);
  EXPECT_EQ(f.listed(f.b, x->hdr.key()), x);
}

}  // namespace
}  // namespace quarnrtd
