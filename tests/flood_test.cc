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
// with our contents or flushed); the flood step that sends each
// interface's queue; flushes; the count of wrapping LSAs on retransmission
// lists; and the release of an LSA held back by MinLSInterval.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/src/log.h"
#include "bufrw/src/bufrw.h"
#include "packet/src/ospf.h"
#include "packet/src/ospfv2.h"
#include "src/config.h"
#include "src/internal_event.h"
#include "src/os_intf.h"
#include "src/ospf/ls_db.h"
#include "src/ospf/lsa.h"
#include "src/ospf/lsa_origin.h"
#include "src/ospf/ospf_area.h"
#include "src/ospf/ospf_inst.h"
#include "src/ospf/ospf_intf.h"
#include "src/ospf/ospf_neigh.h"
#include "tests/lsa_vectors.h"
#include "tests/lsa_bytes.h"
#include "tests/ospf_fixture.h"
#include "tests/test_util.h"

namespace quarnrtd {
namespace {

using namespace std::chrono_literals;
using base::Ipv4Addr;
using ospf::AREA_EVENT_FLOOD;
using ospf::AREA_EVENT_SPF;
using ospf::BuildLsa;
using ospf::CreatedBy;
using ospf::Lsa;
using ospf::LsaBody;
using ospf::NeighEvent;
using ospf::NeighState;
using ospf::OspfArea;
using ospf::OspfIntf;
using ospf::OspfIntfEvent;
using ospf::OspfIntfState;
using ospf::OspfNeigh;
using os_intf::OsIntfType;
using packet::ospf::AreaId;
using packet::ospf::LsaSeqNum;
using packet::ospf::Metric;
using packet::ospf::PacketType;
using packet::ospf::RouterId;
using packet::ospfv2::Hdr;
using packet::ospfv2::HdrAuType;
using packet::ospfv2::LSA_HDR_LEN;
using packet::ospfv2::LSA_SEQ_MAX;
using packet::ospfv2::LsaHdr;
using packet::ospfv2::LsaHdrKey;
using packet::ospfv2::LsaType;
using packet::ospfv2::MAX_AGE;
using packet::ospfv2::OSPF_HDR_LEN;
using packet::ospfv2::Opts;
using testutil::age_of;
using testutil::be32;
using testutil::body_of;
using testutil::Bytes;
using testutil::cat;
using testutil::hex;
using testutil::ip;
using testutil::key_of;
using testutil::lsa_bytes;
using testutil::lsid;
using testutil::parse;
using testutil::rid;
using testutil::seq_of;
using testutil::with_age;

const RouterId US = rid("10.0.0.1");
const Ipv4Addr OUR_IP = ip("10.0.0.1");
const RouterId A_ID = rid("10.255.1.2");
const Ipv4Addr A_IP = ip("10.0.0.2");
const RouterId B_ID = rid("10.255.1.3");
const Ipv4Addr B_IP = ip("10.0.0.3");
const RouterId P_ID = rid("10.255.1.9");
const Ipv4Addr P_IP = ip("192.0.2.10");
const RouterId C_ID = rid("10.255.1.5");
const Ipv4Addr C_IP = ip("10.1.0.5");
const Ipv4Addr ALL_SPF = ip("224.0.0.5");
const Ipv4Addr ALL_DR = ip("224.0.0.6");
const AreaId AREA0 = AreaId::from_u32(0);
const AreaId AREA1 = AreaId::from_u32(1);

// Interface ids: the area-0 LAN, the point-to-point link, the area-1 LAN.
constexpr std::uint32_t LAN = 3;
constexpr std::uint32_t PTP = 4;
constexpr std::uint32_t LAN1 = 5;

// ---------------------------------------------------------------- bytes

// The captured LSA `lsa` numbered `seq` instead, checksum recomputed.
Bytes reissue(const Bytes& lsa, std::uint32_t seq) {
  const auto l = parse(lsa);
  return lsa_bytes(l->hdr.lsa_type, l->hdr.lsa_id.addr().to_string(), l->hdr.lsa_router_id.addr().to_string(), seq,
                   body_of(lsa), age_of(lsa), l->hdr.lsa_opts);
}

// A Router-LSA of 10.9.9.9 with `links` stub links: 24 + 12 * links bytes.
Bytes router_lsa_with_links(std::uint16_t links) {
  Bytes body = {0, 0, static_cast<std::uint8_t>(links >> 8), static_cast<std::uint8_t>(links)};
  for (std::uint16_t k = 0; k < links; ++k) {
    body = cat(body, cat(be32(0x0A640000u + (std::uint32_t(k) << 8)), hex("ffffff00 03 00 000a")));
  }
  return lsa_bytes(LsaType::Router, "10.9.9.9", "10.9.9.9", 0x80000001, body);
}

// An own summary-LSA (type 3) of 10.50.0.0/16, as the origination code
// would make it: no received bytes, checksum set.
std::shared_ptr<Lsa> own_summary(std::int32_t seq, std::uint32_t metric = 10) {
  LsaBody body = LsaBody::network_summary({packet::ospf::SummaryLsa{ip("255.255.0.0"), Metric(metric)}});
  LsaHdr h = LsaHdr::make(Opts::E, LsaType::NetworkSummary, lsid("10.50.0.0"), US, LsaSeqNum(seq), std::nullopt,
                          packet::ospfv2::SUMMARY_LSA_LEN);
  EXPECT_TRUE(ospf::lsa_update_checksum(h, body));
  return Lsa::make(std::move(h), std::move(body));
}
// The same for an own AS-external LSA of 172.30.0.0/16.
std::shared_ptr<Lsa> own_external(std::int32_t seq, std::uint32_t metric = 20) {
  LsaBody body = LsaBody::as_external({packet::ospf::AsExternalLsa{
      ip("255.255.0.0"), packet::ospf::AsExtMetricOpts::E_TYPE_2, Metric(metric), ip("0.0.0.0"), 0}});
  LsaHdr h = LsaHdr::make(Opts::E, LsaType::AsExternal, lsid("172.30.0.0"), US, LsaSeqNum(seq), std::nullopt,
                          packet::ospfv2::EXTERNAL_LSA_LEN);
  EXPECT_TRUE(ospf::lsa_update_checksum(h, body));
  return Lsa::make(std::move(h), std::move(body));
}

// One packet we sent, as the wire has it.
struct Sent {
  std::uint32_t intf;
  Ipv4Addr dst;
  Hdr hdr;
  // LS Update: each LSA's bytes in packet order; LS Ack: each header's.
  std::vector<Bytes> items;
};

enum class Ack { None, Delayed, Direct };

struct Net {
  // Ours on the area-0 LAN: DR with B (if any) as BDR, DROther with A as
  // DR and B as BDR, Backup with B as DR.
  OspfIntfState role = OspfIntfState::Dr;
  bool with_b = true;
  bool with_ptp = true;
  bool with_area1 = false;
};

struct Fixture : testutil::ErrorCheck, testutil::OspfFixture {
  std::shared_ptr<OspfArea> area1;
  std::shared_ptr<OspfIntf> lan, ptp, lan1;
  std::shared_ptr<OspfNeigh> a, b, p, c;

  explicit Fixture(Net s = {}) {
    lan = add_on_new(LAN, OsIntfType::Broadcast, "10.0.0.1/24");
    lan->fsm(inst, *area, OspfIntfEvent::IntfUp);
    switch (s.role) {
      case OspfIntfState::Dr:
        set_dr(*lan, US, OUR_IP);
        if (s.with_b) set_bdr(*lan, B_ID, B_IP);
        break;
      case OspfIntfState::DrOther:
        set_dr(*lan, A_ID, A_IP);
        if (s.with_b) set_bdr(*lan, B_ID, B_IP);
        break;
      case OspfIntfState::Backup:
        set_dr(*lan, B_ID, B_IP);
        set_bdr(*lan, US, OUR_IP);
        break;
      default: ADD_FAILURE() << "no such role";
    }
    lan->new_state(inst, *area, s.role);
    a = full(*area, lan, A_ID, A_IP);
    if (s.with_b) b = full(*area, lan, B_ID, B_IP);
    if (s.with_ptp) {
      ptp = add_on_new(PTP, OsIntfType::PointToPoint, std::nullopt);
      ptp->fsm(inst, *area, OspfIntfEvent::IntfUp);
      p = full(*area, ptp, P_ID, P_IP);
    }
    if (s.with_area1) {
      area1 = OspfArea::make(AREA1, clk.clock());
      inst.child.ospf_areas.push_back(area1);
      auto os = testutil::make_os_intf(LAN1, OsIntfType::Broadcast, "10.1.0.1/24");
      config::OspfIntf conf;
      conf.name = os->ro.name;
      lan1 = OspfIntf::make(*os, area1, conf, *base::IpNet::parse("10.1.0.1/24"));
      area1->child.ospf_intfs.push_back(lan1);
      lan1->fsm(inst, *area1, OspfIntfEvent::IntfUp);
      set_dr(*lan1, US, ip("10.1.0.1"));
      lan1->new_state(inst, *area1, OspfIntfState::Dr);
      c = full(*area1, lan1, C_ID, C_IP);
    }
    // What the arrivals set off (originations, their MinLSInterval
    // releases, retransmissions) runs its course; then a quiet start.
    run(6000ms);
    quiet();
  }

  static void set_dr(OspfIntf& i, RouterId id, Ipv4Addr addr) {
    i.rw.dr_id = id;
    i.rw.dr_ip = addr;
  }
  static void set_bdr(OspfIntf& i, RouterId id, Ipv4Addr addr) {
    i.rw.bdr_id = id;
    i.rw.bdr_ip = addr;
  }

  // A neighbour taken through Exchange to Full by the state machine, so
  // that the adjacency has its timers.
  std::shared_ptr<OspfNeigh> full(OspfArea& ar, const std::shared_ptr<OspfIntf>& i, RouterId id, Ipv4Addr addr) {
    auto n = OspfNeigh::make(i, {}, addr, id, ar);
    ar.rw.neigh_state_count[NeighState::Down] -= 1;
    ar.rw.neigh_state_count[NeighState::ExStart] += 1;
    n->rw.state = NeighState::ExStart;
    i->child.ospf_neighs.push_back(n);
    n->new_state(inst, ar, *i, NeighState::Exchange);
    n->fsm(inst, ar, *i, NeighEvent::ExchangeDone);
    EXPECT_EQ(n->rw.state, NeighState::Full);
    return n;
  }

  std::vector<std::shared_ptr<OspfArea>> areas() const { return inst.child.ospf_areas; }
  void pass() { (void)inst.loop_tasks(); }
  void run(std::chrono::milliseconds d) {
    for (auto t = 0ms; t < d; t += 500ms) {
      clk.advance(500ms);
      pass();
    }
  }
  // Empty flood queues, retransmission lists, delayed acknowledgements,
  // area flags and the event queue.
  void quiet() {
    for (const auto& ar : areas()) {
      for (const auto& i : ar->child.ospf_intfs) {
        i->rw.floodq_tx_lsas.clear();
        i->rw.tx_ack.lsas.clear();
        for (const auto& n : i->child.ospf_neighs) {
          std::vector<LsaHdrKey> keys;
          for (const auto& [k, l] : n->rw.ls_retrans.list.db) keys.push_back(k);
          for (const auto& k : keys) n->ls_retrans_remove_lsa(*ar, k);
        }
      }
      ar->rw.event_flags.remove(AREA_EVENT_FLOOD);
      ar->rw.event_flags.remove(AREA_EVENT_SPF);
    }
    drain();
  }

  // An LS Update holding `lsas` from `from`.
  IntfPakStat rx(const std::shared_ptr<OspfNeigh>& from, const std::vector<Bytes>& lsas) {
    Bytes body = be32(static_cast<std::uint32_t>(lsas.size()));
    for (const auto& l : lsas) body = cat(body, l);
    auto i = from->ro.ospf_intf.lock();
    auto ar = i->ro.ospf_area.lock();
    bufrw::BufRw w = bufrw::BufRw::new_write(body.size() + 64);
    EXPECT_TRUE(w.prepend_bytes(std::span<const std::uint8_t>(body)).ok());
    const Hdr hdr{PacketType::LsUpdate, static_cast<std::uint16_t>(body.size() + OSPF_HDR_LEN), from->ro.router_id,
                  i->ro.area_id, HdrAuType::AuNone, 0};
    EXPECT_TRUE(hdr.write_be(w).ok());
    auto buf = testutil::read_buf(testutil::payload(w));
    return i->rx_ospf(inst, *ar, i, buf, from->ro.ip);
  }

  // The LS Updates and LS Acks queued since the last drain.
  std::vector<Sent> sent(PacketType type) {
    std::vector<Sent> out;
    drain([&](const InternalEvent::Ospfv2TxPak& tx) {
      auto rd = testutil::read_buf(testutil::payload(tx.buf));
      auto h = Hdr::read_be(rd);
      ASSERT_TRUE(h.ok()) << h.error().text;
      if (h->packet_type != type) return;
      Sent s{static_cast<std::uint32_t>(tx.intf_id.value()), tx.dst, *h, {}};
      if (type == PacketType::LsUpdate) {
        auto count = packet::ospf::LsUpdateHdr::read_be(rd);
        ASSERT_TRUE(count.ok());
        for (std::uint32_t k = 0; k < count->lsa_count; ++k) {
          // Checksums verified: an own LSA goes out encoded from its model.
          auto l = Lsa::new_from_buf(rd);
          ASSERT_TRUE(l.ok()) << l.error().text;
          s.items.emplace_back((*l)->rx_bytes().begin(), (*l)->rx_bytes().end());
        }
        EXPECT_EQ(rd.remaining(), 0u);
      } else {
        while (rd.remaining() >= LSA_HDR_LEN) {
          const auto pl = rd.get_payload();
          s.items.emplace_back(pl.begin(), pl.begin() + LSA_HDR_LEN);
          ASSERT_TRUE(rd.bytes_skip(LSA_HDR_LEN).ok());
        }
        EXPECT_EQ(rd.remaining(), 0u);
      }
      out.push_back(std::move(s));
    });
    return out;
  }
  // The LS Updates of one pass, by interface id.
  std::map<std::uint32_t, std::vector<Sent>> updates_by_intf() {
    std::map<std::uint32_t, std::vector<Sent>> out;
    for (auto& s : sent(PacketType::LsUpdate)) out[s.intf].push_back(std::move(s));
    return out;
  }

  std::shared_ptr<Lsa> install(const Bytes& bytes) {
    auto l = parse(bytes);
    const auto r = l->hdr.lsa_type == LsaType::AsExternal ? inst.lsa_store(l, nullptr, CreatedBy::RxNotOrigin)
                                                          : area->lsa_store(l, nullptr, CreatedBy::RxNotOrigin);
    EXPECT_EQ(r.flood_lsa, l);
    return l;
  }
  const ospf::LsDbItem* stored(const LsaHdrKey& key, const OspfArea* ar = nullptr) const {
    if (key.lsa_type == LsaType::AsExternal) return inst.solo.as_ls_db.item_get_raw(key);
    return (ar != nullptr ? ar : area.get())->solo.ls_db.item_get_raw(key);
  }
  static bool queued(const std::shared_ptr<OspfIntf>& i, const LsaHdrKey& key) {
    return std::any_of(i->rw.floodq_tx_lsas.begin(), i->rw.floodq_tx_lsas.end(),
                       [&](const auto& l) { return l->hdr.key() == key; });
  }
  static std::shared_ptr<Lsa> listed(const std::shared_ptr<OspfNeigh>& n, const LsaHdrKey& key) {
    auto it = n->rw.ls_retrans.list.db.find(key);
    return it == n->rw.ls_retrans.list.db.end() ? nullptr : it->second;
  }
  // The delayed acknowledgement held for `key`, or null.
  static std::shared_ptr<Lsa> held_ack(const std::shared_ptr<OspfIntf>& i, const LsaHdrKey& key) {
    auto it = i->rw.tx_ack.lsas.db.find(key);
    return it == i->rw.tx_ack.lsas.db.end() ? nullptr : it->second;
  }
  const LsaHdr& own_router_lsa() const {
    return area->solo.ls_db.item_get_raw(LsaHdrKey{LsaType::Router, lsid("10.0.0.1"), US})->lsa->hdr;
  }
};

Bytes head(const Bytes& lsa) { return Bytes(lsa.begin(), lsa.begin() + LSA_HDR_LEN); }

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
    EXPECT_EQ(Bytes(item->lsa->rx_bytes().begin(), item->lsa->rx_bytes().end()), r);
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
// acknowledged, delayed, only when the sender is the DR.
TEST(FloodDuplicate, ImpliedAcknowledgement) {
  const struct {
    const char* name;
    OspfIntfState role;
    bool ack;
  } cases[] = {
      {"the sender is the DR", OspfIntfState::DrOther, true},
      {"the sender is a DROther", OspfIntfState::Dr, false},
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
    EXPECT_EQ(f.rx(f.a, {e}), IntfPakStat::accepted());
    EXPECT_EQ(f.listed(f.a, key), nullptr);
    EXPECT_EQ(f.listed(f.b, key), l);
    EXPECT_EQ(f.listed(f.p, key), l);
    EXPECT_EQ(f.stored(key)->lsa, l);
    EXPECT_EQ(f.held_ack(f.lan, key) != nullptr, c.ack);
    EXPECT_TRUE(f.lan->rw.floodq_tx_lsas.empty());
    EXPECT_TRUE(f.sent(PacketType::LsAck).empty());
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

// An LSA that cannot fit any LS Update at the MTU is skipped, loudly; the
// others still go. 1464 bytes is 12 too many at 1500; 1452 fills a packet
// of its own exactly.
TEST(FloodStep, OversizedLsaSkipped) {
  Fixture f;
  f.expected_errors.push_back("does not fit an MTU of 1500, skipped");
  const Bytes e1 = hex(kFrrExternalLsaType2);
  const Bytes e2 = hex(kBirdExternalLsaType2);
  const Bytes big = router_lsa_with_links(120);
  const Bytes fits = router_lsa_with_links(119);
  ASSERT_EQ(big.size(), 1464u);
  ASSERT_EQ(fits.size(), 1452u);
  for (const auto& l : {e1, big, e2, fits}) f.lan->rw.floodq_tx_lsas.push_back(parse(l));
  const auto stats = f.lan->rw_stats.stats;
  f.area->event_flags_insert(AREA_EVENT_FLOOD, "test");
  f.pass();
  auto u = f.updates_by_intf();
  ASSERT_EQ(u[LAN].size(), 2u);
  EXPECT_EQ(u[LAN][0].items, (std::vector<Bytes>{with_age(e2, age_of(e2) + 1), with_age(e1, age_of(e1) + 1)}));
  EXPECT_EQ(u[LAN][1].items, std::vector<Bytes>{with_age(fits, 2)});
  EXPECT_EQ(u[LAN][1].hdr.packet_len, 1500 - 20);
  EXPECT_EQ(f.lan->rw_stats.stats.tx_drop.ls_update, stats.tx_drop.ls_update + 1);
  EXPECT_EQ(f.lan->rw_stats.stats.tx_ok.ls_update, stats.tx_ok.ls_update + 2);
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
    EXPECT_EQ(u.count(LAN1), 0u);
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

}  // namespace
}  // namespace quarnrtd
