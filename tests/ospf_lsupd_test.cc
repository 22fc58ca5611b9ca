// LS Request, LS Update and LS Acknowledgment packets as the receive path
// drives them: packets built with the packet codec go through
// `OspfIntf::rx_ospf`, and what we send is read back from the event queue
// with the codec. Covered: an LS Update read LSA by LSA (a rejected LSA
// dropped alone, a broken length ending the packet, ages above MaxAge, a
// count that disagrees with the LSAs present, the neighbour states that
// may send one, an LSA still requested that we already hold ending the
// exchange, the packet counted as a drop when any LSA was rejected);
// an LS Request answered from both databases in as many LS Updates as the
// MTU needs, with wire ages one above the stored ones, to the flooding
// address, and the requests that are refused (an unknown LSA, a bad length,
// a neighbour not yet exchanging); an LS Acknowledgment checked header by
// header against the retransmission list and its timer; the delayed
// acknowledgements of an interface and the timer that sends them.
//
// Our router id is 10.0.0.1 on the LAN 10.0.0.1/24; neighbour A is
// 10.255.1.2 at 10.0.0.2, B is 10.255.1.3 at 10.0.0.3. Captured LSAs come
// from tests/lsa_vectors.h. Every error record a test meets must be one it
// expects.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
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
#include "src/config/config.h"
#include "src/core/internal_event.h"
#include "src/os/os_intf.h"
#include "src/ospf/ls_db.h"
#include "src/ospf/lsa.h"
#include "src/ospf/ospf_area.h"
#include "src/ospf/ospf_inst.h"
#include "src/ospf/ospf_intf.h"
#include "src/ospf/ospf_neigh.h"
#include "tests/lsa_bytes.h"
#include "tests/lsa_vectors.h"
#include "tests/ospf_fixture.h"
#include "tests/test_util.h"

namespace quarnrtd {
namespace {

using namespace std::chrono_literals;
using base::Ipv4Addr;
using ospf::CreatedBy;
using ospf::Lsa;
using ospf::LsaBody;
using ospf::NeighEvent;
using ospf::NeighState;
using ospf::OspfIntf;
using ospf::OspfIntfEvent;
using ospf::OspfIntfState;
using ospf::OspfNeigh;
using os_intf::OsIntfType;
using packet::ospf::AreaId;
using packet::ospf::AsExternalLsa;
using packet::ospf::AsExtMetricOpts;
using packet::ospf::LsaSeqNum;
using packet::ospf::Metric;
using packet::ospf::PacketType;
using packet::ospf::RouterId;
using packet::ospfv2::Hdr;
using packet::ospfv2::HdrAuType;
using packet::ospfv2::LSA_HDR_LEN;
using packet::ospfv2::LsaHdr;
using packet::ospfv2::LsaHdrKey;
using packet::ospfv2::LsaType;
using packet::ospfv2::LsReq;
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
const Ipv4Addr ALL_SPF = ip("224.0.0.5");
const Ipv4Addr ALL_DR = ip("224.0.0.6");

// ---------------------------------------------------------------- bytes

// The key written in an LSA's header, whatever the rest of it holds.
LsaHdrKey key_raw(const Bytes& lsa) {
  auto word = [&](std::size_t at) {
    return Ipv4Addr(static_cast<std::uint32_t>(lsa[at] << 24 | lsa[at + 1] << 16 | lsa[at + 2] << 8 | lsa[at + 3]));
  };
  return LsaHdrKey{*packet::ospfv2::lsa_type_from_u8(lsa[3]), packet::ospf::LinkStateId(word(4)), RouterId(word(8))};
}

// An AS-external LSA of 2.2.2.2 numbered `n` (36 bytes).
Bytes ext_n(std::uint32_t n, std::uint32_t seq = 0x80000001, std::uint16_t age = 1) {
  return lsa_bytes(LsaType::AsExternal, fmt::format("172.{}.{}.0", 16 + n / 256, n % 256), "2.2.2.2", seq,
                   hex("ffffff00 80000014 00000000 00000000"), age);
}

// An OSPF packet of `type` from `from` in area 0 around `body`.
Bytes ospf_packet(PacketType type, RouterId from, const Bytes& body) {
  bufrw::BufRw buf = bufrw::BufRw::new_write(body.size() + 64);
  if (!body.empty()) {
    EXPECT_TRUE(buf.prepend_bytes(std::span<const std::uint8_t>(body)).ok());
  }
  const Hdr hdr{type, static_cast<std::uint16_t>(body.size() + OSPF_HDR_LEN), from, AreaId::from_u32(0),
                HdrAuType::AuNone, 0};
  EXPECT_TRUE(hdr.write_be(buf).ok());
  return testutil::payload(buf);
}

// An LS Update body: the count, then the LSAs as given.
Bytes update_body(std::uint32_t count, const std::vector<Bytes>& lsas) {
  Bytes out = be32(count);
  for (const auto& l : lsas) out = cat(out, l);
  return out;
}

Bytes request_body(const std::vector<LsaHdrKey>& keys) {
  bufrw::BufRw buf = bufrw::BufRw::new_write(12 * keys.size() + 1);
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
    EXPECT_TRUE((LsReq{it->lsa_type, it->lsa_id, it->lsa_router_id}.write_be(buf)).ok());
  }
  return testutil::payload(buf);
}

// The 20 bytes of `h` with age `age`.
Bytes hdr_bytes(const LsaHdr& h, std::optional<std::uint16_t> age = std::nullopt) {
  bufrw::BufRw buf = bufrw::BufRw::new_write(LSA_HDR_LEN);
  EXPECT_TRUE(h.write_be(buf, age).ok());
  return testutil::payload(buf);
}

// One packet we sent, as the wire has it.
struct Sent {
  packet::ospf::IntfId intf_id;
  Ipv4Addr src;
  Ipv4Addr dst;
  Hdr hdr;
  // LS Update: each LSA's bytes in packet order; LS Ack: each header's.
  std::vector<Bytes> items;
};

struct Fixture : testutil::ErrorCheck, testutil::OspfFixture {
  std::shared_ptr<OspfIntf> lan;
  std::shared_ptr<OspfNeigh> a;
  std::shared_ptr<OspfNeigh> b;

  void pass() { (void)inst.loop_tasks(); }
  // A (10.0.0.2) taken from Exchange to Loading with `requested` on its
  // request list; the queue drained.
  void loading_a(const Bytes& requested) {
    a = neigh(lan, A_ID, A_IP, NeighState::Exchange);
    a->rw.ls_req.push_back(parse(requested)->hdr);
    a->fsm(inst, *area, *lan, NeighEvent::ExchangeDone);
    drain();
  }
  // `d` of main loop, a pass each half second.
  void run(std::chrono::milliseconds d) {
    for (auto t = 0ms; t < d; t += 500ms) {
      clk.advance(500ms);
      pass();
    }
  }

  // The LAN up, then in `role`: as DR with B (if any) as BDR, as DROther
  // with A as DR and B as BDR, as Backup with B as DR.
  void up_lan(OspfIntfState role, std::uint32_t mtu = 1500) {
    lan = add_on_new(3, OsIntfType::Broadcast, "10.0.0.1/24", {}, mtu);
    lan->fsm(inst, *area, OspfIntfEvent::IntfUp);
    auto set = [&](auto& id, auto& addr, RouterId r, Ipv4Addr i) {
      id = r;
      addr = i;
    };
    switch (role) {
      case OspfIntfState::Dr: set(lan->rw.dr_id, lan->rw.dr_ip, US, OUR_IP); break;
      case OspfIntfState::DrOther:
        set(lan->rw.dr_id, lan->rw.dr_ip, A_ID, A_IP);
        set(lan->rw.bdr_id, lan->rw.bdr_ip, B_ID, B_IP);
        break;
      case OspfIntfState::Backup:
        set(lan->rw.dr_id, lan->rw.dr_ip, B_ID, B_IP);
        set(lan->rw.bdr_id, lan->rw.bdr_ip, US, OUR_IP);
        break;
      default: break;
    }
    lan->new_state(inst, *area, role);
  }

  // A neighbour of `i` in `state`; from Exchange on through the state
  // machine's own transitions, so that the adjacency has its timers.
  std::shared_ptr<OspfNeigh> neigh(const std::shared_ptr<OspfIntf>& i, RouterId id, Ipv4Addr addr, NeighState state) {
    auto n = add_neigh(i, id.addr().to_string(), addr.to_string(), std::min(state, NeighState::ExStart));
    if (state <= NeighState::ExStart) return n;
    n->new_state(inst, *area, *i, NeighState::Exchange);
    if (state == NeighState::Loading) n->rw.ls_req.push_back(parse(ext_n(999))->hdr);
    if (state >= NeighState::Loading) n->fsm(inst, *area, *i, NeighEvent::ExchangeDone);
    EXPECT_EQ(n->rw.state, state);
    return n;
  }

  // LAN in `role`, A (and B) Full, everything their arrival set off sent
  // or dropped: a quiet start.
  void setup(OspfIntfState role = OspfIntfState::Dr, bool with_b = false) {
    up_lan(role);
    a = neigh(lan, A_ID, A_IP, NeighState::Full);
    if (with_b) b = neigh(lan, B_ID, B_IP, NeighState::Full);
    run(6000ms);
    quiet();
  }
  void quiet() {
    for (const auto& i : area->child.ospf_intfs) {
      i->rw.floodq_tx_lsas.clear();
      i->rw.tx_ack.lsas.clear();
      for (const auto& n : i->child.ospf_neighs) {
        std::vector<LsaHdrKey> keys;
        for (const auto& [k, l] : n->rw.ls_retrans.list.db) keys.push_back(k);
        for (const auto& k : keys) n->ls_retrans_remove_lsa(*area, k);
        // What the arrival sent (retransmissions included) is not counted
        // against the test.
        n->rw.stats = {};
        n->rw.tx_retrans = {};
      }
    }
    area->rw.event_flags.remove(ospf::AREA_EVENT_FLOOD);
    area->rw.event_flags.remove(ospf::AREA_EVENT_SPF);
    drain();
  }

  IntfPakStat rx(const std::shared_ptr<OspfNeigh>& from, PacketType type, const Bytes& body) {
    auto buf = testutil::read_buf(ospf_packet(type, from->ro.router_id, body));
    auto i = from->ro.ospf_intf.lock();
    return i->rx_ospf(inst, *area, i, buf, from->ro.ip);
  }

  // The packets of `type` queued since the last drain; others dropped.
  std::vector<Sent> sent(PacketType type) {
    std::vector<Sent> out;
    drain([&](const InternalEvent::Ospfv2TxPak& tx) {
      auto rd = testutil::read_buf(testutil::payload(tx.buf));
      auto h = Hdr::read_be(rd);
      ASSERT_TRUE(h.ok()) << h.error().text;
      if (h->packet_type != type) return;
      Sent s{tx.intf_id, tx.src, tx.dst, *h, {}};
      if (type == PacketType::LsUpdate) {
        auto c = packet::ospf::LsUpdateHdr::read_be(rd);
        ASSERT_TRUE(c.ok());
        for (std::uint32_t k = 0; k < c->lsa_count; ++k) {
          const std::uint64_t start = rd.position();
          auto l = Lsa::new_from_buf(rd);
          ASSERT_TRUE(l.ok()) << l.error().text;
          const auto raw = rd.raw().subspan(start, rd.position() - start);
          s.items.emplace_back(raw.begin(), raw.end());
        }
        EXPECT_EQ(rd.remaining(), 0u);
      } else if (type == PacketType::LsAck) {
        while (rd.remaining() > 0) {
          const auto p = rd.get_payload();
          ASSERT_GE(p.size(), LSA_HDR_LEN);
          s.items.emplace_back(p.begin(), p.begin() + LSA_HDR_LEN);
          ASSERT_TRUE(rd.bytes_skip(LSA_HDR_LEN).ok());
        }
      }
      out.push_back(std::move(s));
    });
    return out;
  }

  // The stored instance of `key` in the database of its scope, or null.
  const ospf::LsDbItem* stored(const LsaHdrKey& key) const {
    return key.lsa_type == LsaType::AsExternal ? inst.solo.as_ls_db.item_get_raw(key)
                                               : area->solo.ls_db.item_get_raw(key);
  }
  // Installs a captured LSA as if it had been flooded to us.
  std::shared_ptr<Lsa> install(const Bytes& bytes) {
    auto l = parse(bytes);
    const auto r = l->hdr.lsa_type == LsaType::AsExternal ? inst.lsa_store(l, nullptr, CreatedBy::RxNotOrigin)
                                                          : area->lsa_store(l, nullptr, CreatedBy::RxNotOrigin);
    EXPECT_EQ(r.flood_lsa, l);
    return l;
  }

  const Timer* timer(std::optional<TimerId> id) const { return id ? area->solo.timers.get(*id) : nullptr; }
  bool running(std::optional<TimerId> id) const {
    const Timer* t = timer(id);
    return t != nullptr && !t->deleted && t->is_running();
  }
};

// ================================================================ LS Update receive

// Captured LSAs of three different keys, all AS-external (36 bytes each).
const Bytes E1 = hex(kFrrExternalLsaType2);
const Bytes E2 = hex(kBirdExternalLsaType2);
const Bytes E3 = hex(kFrrExternalLsaType1);

// One LSA of an LS Update is read after the other: a body the codec
// refuses, or a checksum that fails on a usable length, costs that LSA
// alone; a length that cannot be trusted ends the packet, keeping what
// came before it. Any refusal makes the packet a drop.
TEST(OspfLsUpdateRx, LsaByLsa) {
  // A Router-LSA announcing two links but carrying one, checksum valid.
  const Bytes bad_links = lsa_bytes(LsaType::Router, "10.255.0.7", "10.255.0.7", 0x80000001,
                                    hex("00 00 0002 0a000001 0a000002 02 00 000a"));
  Bytes bad_sum = E2;
  bad_sum[30] ^= 0x01;  // the metric: covered by the checksum only
  Bytes short_len = E2;
  short_len[18] = 0;
  short_len[19] = 19;
  const Bytes truncated(E3.begin(), E3.end() - 4);
  const Bytes fragment(E3.begin(), E3.begin() + 12);

  const struct {
    const char* name;
    std::uint32_t count;
    std::vector<Bytes> lsas;
    std::vector<Bytes> installed;
    std::vector<Bytes> absent;
    bool accepted;
  } cases[] = {
      {"three good", 3, {E1, E2, E3}, {E1, E2, E3}, {}, true},
      {"link count disagrees with the length", 3, {E1, bad_links, E3}, {E1, E3}, {bad_links}, false},
      {"bad checksum", 3, {E1, bad_sum, E3}, {E1, E3}, {E2}, false},
      {"bad checksum, then a fragment of a header", 3, {E1, bad_sum, fragment}, {E1}, {E2, E3}, false},
      {"length below 20 ends the packet", 3, {E1, short_len, E3}, {E1}, {E2, E3}, false},
      {"length past the end", 3, {E1, E2, truncated}, {E1, E2}, {E3}, false},
      {"count above the LSAs present", 3, {E1, E2}, {E1, E2}, {}, false},
      {"count below the LSAs present: the rest is not read", 2, {E1, E2, E3}, {E1, E2}, {E3}, true},
      {"no LSA", 0, {}, {}, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.setup();
    EXPECT_EQ(f.rx(f.a, PacketType::LsUpdate, update_body(c.count, c.lsas)),
              c.accepted ? IntfPakStat::accepted() : IntfPakStat::dropped());
    for (const auto& l : c.installed) {
      const auto* item = f.stored(key_of(l));
      ASSERT_NE(item, nullptr);
      EXPECT_EQ(Bytes(item->lsa->rx_body_bytes().begin(), item->lsa->rx_body_bytes().end()),
                Bytes(l.begin() + LSA_HDR_LEN, l.end()));
    }
    for (const auto& l : c.absent) EXPECT_EQ(f.stored(key_raw(l)), nullptr);
    EXPECT_EQ(f.inst.solo.as_ls_db.len() + f.area->solo.ls_db.len(),
              c.installed.size() + 2);  // our Router- and Network-LSA
    // Counted once, on the neighbour and on the interface.
    EXPECT_EQ(f.a->rw.stats.rx_ok.ls_update, c.accepted ? 1u : 0u);
    EXPECT_EQ(f.a->rw.stats.rx_drop.ls_update, c.accepted ? 0u : 1u);
    EXPECT_EQ(f.lan->rw_stats.stats.rx_drop.ls_update, c.accepted ? 0u : 1u);
    // Each installed LSA waits for its delayed acknowledgement.
    EXPECT_EQ(f.lan->rw.tx_ack.lsas.len(), c.installed.size());
  }
}

TEST(OspfLsUpdateRx, TooShortForTheCount) {
  Fixture f;
  f.setup();
  EXPECT_EQ(f.rx(f.a, PacketType::LsUpdate, hex("0000")), IntfPakStat::dropped());
  EXPECT_EQ(f.a->rw.stats.rx_drop.ls_update, 1u);
}

// An age field above MaxAge is MaxAge: a new LSA at MaxAge that nobody
// needs is only acknowledged, directly, and a copy of a stored LSA that
// only differs by it is the newer one.
TEST(OspfLsUpdateRx, AgeAboveMaxAgeIsMaxAge) {
  {
    SCOPED_TRACE("no stored copy");
    Fixture f;
    f.setup();
    EXPECT_EQ(f.rx(f.a, PacketType::LsUpdate, update_body(1, {with_age(E1, 0x8000)})), IntfPakStat::accepted());
    EXPECT_EQ(f.stored(key_of(E1)), nullptr);
    const auto acks = f.sent(PacketType::LsAck);
    ASSERT_EQ(acks.size(), 1u);
    ASSERT_EQ(acks[0].items.size(), 1u);
    const Bytes max_age = with_age(E1, MAX_AGE);
    EXPECT_EQ(acks[0].items[0], Bytes(max_age.begin(), max_age.begin() + LSA_HDR_LEN));
  }
  {
    SCOPED_TRACE("stored copy");
    Fixture f;
    f.setup();
    f.install(E1);
    f.run(2000ms);
    EXPECT_EQ(f.rx(f.a, PacketType::LsUpdate, update_body(1, {with_age(E1, 0xFFFF)})), IntfPakStat::accepted());
    const auto* item = f.stored(key_of(E1));
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->lsa->hdr.lsa_age_get(), MAX_AGE);
    EXPECT_FALSE(item->alive(f.clk()));
  }
}

// Only a neighbour at least in Exchange may send LS Updates.
TEST(OspfLsUpdateRx, NeighbourState) {
  const struct {
    NeighState state;
    bool taken;
  } cases[] = {
      {NeighState::TwoWay, false}, {NeighState::ExStart, false}, {NeighState::Exchange, true},
      {NeighState::Loading, true}, {NeighState::Full, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::to_debug(c.state));
    Fixture f;
    f.up_lan(OspfIntfState::Dr);
    f.a = f.neigh(f.lan, A_ID, A_IP, c.state);
    f.drain();
    EXPECT_EQ(f.rx(f.a, PacketType::LsUpdate, update_body(2, {E1, E2})),
              c.taken ? IntfPakStat::accepted() : IntfPakStat::dropped());
    EXPECT_EQ(f.stored(key_of(E1)) != nullptr, c.taken);
    EXPECT_EQ(f.stored(key_of(E2)) != nullptr, c.taken);
    EXPECT_EQ(f.a->rw.stats.rx_drop.ls_update, c.taken ? 0u : 1u);
    EXPECT_EQ(f.a->rw.state, c.state);
  }
}

// An LSA we hold that the sender still lists as requested, the same
// instance or an older one, means the exchange went wrong: BadLSReq, and
// the rest of the packet is not for the new exchange.
TEST(OspfLsUpdateRx, RequestedLsaWeHoldIsBadLsReq) {
  for (bool older : {false, true}) {
    SCOPED_TRACE(older ? "older instance" : "same instance");
    Fixture f;
    f.up_lan(OspfIntfState::Dr);
    f.install(older ? lsa_bytes(LsaType::AsExternal, "172.16.5.0", "10.255.0.5", 0x80000002,
                                Bytes(E2.begin() + 20, E2.end()), age_of(E2))
                    : E2);
    f.run(2000ms);
    f.loading_a(E2);
    ASSERT_EQ(f.a->rw.state, NeighState::Loading);
    EXPECT_EQ(f.rx(f.a, PacketType::LsUpdate, update_body(3, {E1, E2, E3})), IntfPakStat::dropped());
    EXPECT_EQ(f.a->rw.state, NeighState::ExStart);
    EXPECT_NE(f.stored(key_of(E1)), nullptr);
    EXPECT_EQ(f.stored(key_of(E3)), nullptr);
    EXPECT_TRUE(f.a->rw.ls_req.is_empty());
    EXPECT_EQ(f.a->rw.stats.rx_drop.ls_update, 1u);
  }
}

// The answer to our request and, right behind it in the same packet, the
// neighbour's next instance: both are taken (MinLSArrival does not follow
// a requested copy), the answered request is not answered twice, and the
// exchange ends.
TEST(OspfLsUpdateRx, RequestedAnswerThenItsNextInstance) {
  Fixture f;
  f.up_lan(OspfIntfState::Dr);
  f.run(2000ms);
  f.loading_a(E2);
  ASSERT_EQ(f.a->rw.state, NeighState::Loading);
  const Bytes next = lsa_bytes(LsaType::AsExternal, "172.16.5.0", "10.255.0.5", 0x80000002,
                               Bytes(E2.begin() + 20, E2.end()), age_of(E2));
  ASSERT_EQ(key_of(next), key_of(E2));
  EXPECT_EQ(f.rx(f.a, PacketType::LsUpdate, update_body(2, {E2, next})), IntfPakStat::accepted());
  EXPECT_EQ(f.stored(key_of(E2))->lsa->hdr.lsa_seq.bits(), 0x80000002u);
  f.pass();
  EXPECT_TRUE(f.a->rw.ls_req.is_empty());
  EXPECT_EQ(f.a->rw.state, NeighState::Full);
}

// The direct acknowledgements one LS Update earns (duplicates of LSAs we
// hold, a MaxAge LSA nobody holds) leave together as soon as the packet
// is read, in as few LS Acks as the MTU allows: 72 headers at 1500. What
// came before an LSA that ends the walk (a requested one we hold:
// BadLSReq) is acknowledged all the same.
TEST(OspfDirectAck, OneUpdatesAcksLeaveTogether) {
  const struct {
    const char* name;
    std::uint32_t duplicates;
    bool max_age_unknown;
    bool bad_ls_req_last;
    std::vector<std::size_t> per_packet;
  } cases[] = {
      {"one duplicate", 1, false, false, {1}},
      {"72 duplicates", 72, false, false, {72}},
      {"100 duplicates", 100, false, false, {72, 28}},
      {"duplicates and a MaxAge LSA nobody holds", 3, true, false, {4}},
      {"duplicates, then BadLSReq", 3, false, true, {3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    std::vector<Bytes> lsas;
    if (c.bad_ls_req_last) {
      f.up_lan(OspfIntfState::Dr);
      f.install(E2);
    } else {
      f.setup();
    }
    for (std::uint32_t n = 0; n < c.duplicates; ++n) {
      lsas.push_back(ext_n(n));
      f.install(lsas.back());
    }
    f.run(2000ms);
    if (c.bad_ls_req_last) f.loading_a(E2);
    f.drain();
    std::set<Bytes> want;
    for (const auto& l : lsas) want.insert(Bytes(l.begin(), l.begin() + LSA_HDR_LEN));
    if (c.max_age_unknown) {
      const Bytes gone = with_age(E1, MAX_AGE);
      lsas.push_back(gone);
      want.insert(Bytes(gone.begin(), gone.begin() + LSA_HDR_LEN));
    }
    if (c.bad_ls_req_last) lsas.push_back(E2);

    const auto r = f.rx(f.a, PacketType::LsUpdate, update_body(static_cast<std::uint32_t>(lsas.size()), lsas));
    EXPECT_EQ(r, c.bad_ls_req_last ? IntfPakStat::dropped() : IntfPakStat::accepted());
    const auto acks = f.sent(PacketType::LsAck);
    std::vector<std::size_t> per_packet;
    std::set<Bytes> got;
    for (const auto& a : acks) {
      per_packet.push_back(a.items.size());
      got.insert(a.items.begin(), a.items.end());
      EXPECT_EQ(a.dst, ALL_SPF);  // as every acknowledgement of the DR
    }
    EXPECT_EQ(per_packet, c.per_packet);
    EXPECT_EQ(got, want);
    EXPECT_EQ(f.a->rw.stats.tx_ok.ls_ack, c.per_packet.size());
    EXPECT_TRUE(f.a->rw.tx_ack_direct.empty());
    EXPECT_TRUE(f.lan->rw.tx_ack.lsas.is_empty());
    // Nothing more comes of them.
    f.run(2000ms);
    EXPECT_TRUE(f.sent(PacketType::LsAck).empty());
  }
}

// ================================================================ LS Request receive

// Answered from both databases, in one LS Update listing the LSAs last
// first, byte for byte as stored with the age one above the current age;
// the stored LSAs keep their current age.
TEST(OspfLsReqRx, AnsweredWithCurrentAgesPlusOne) {
  Fixture f;
  f.setup();
  const Bytes r = hex(kFrrRouterLsaAbr);
  const Bytes e2 = with_age(E2, 100);
  auto lr = f.install(r);
  auto l1 = f.install(E1);
  auto l2 = f.install(e2);
  f.run(10000ms);
  f.drain();

  const std::vector<LsaHdrKey> keys = {key_of(r), key_of(E1), key_of(e2)};
  EXPECT_EQ(f.rx(f.a, PacketType::LsReq, request_body(keys)), IntfPakStat::accepted());
  const auto s = f.sent(PacketType::LsUpdate);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].dst, A_IP);  // for the requester alone, though we are DR
  EXPECT_EQ(s[0].src, OUR_IP);
  EXPECT_EQ(s[0].hdr.packet_len, OSPF_HDR_LEN + 4 + r.size() + E1.size() + e2.size());
  const std::uint16_t r_age = age_of(r) + 10;
  const std::uint16_t e1_age = age_of(E1) + 10;
  EXPECT_EQ(s[0].items,
            (std::vector<Bytes>{with_age(e2, 111), with_age(E1, e1_age + 1), with_age(r, r_age + 1)}));
  EXPECT_EQ(lr->hdr.lsa_age_get(), r_age);
  EXPECT_EQ(l1->hdr.lsa_age_get(), e1_age);
  EXPECT_EQ(l2->hdr.lsa_age_get(), 110);
  // AS-external LSAs live in the AS database only.
  EXPECT_EQ(f.area->solo.ls_db.item_get_raw(key_of(E1)), nullptr);
  EXPECT_EQ(f.a->rw.stats.tx_ok.ls_update, 1u);
  EXPECT_EQ(f.a->rw.tx_retrans.ls_update, 0u);
  EXPECT_EQ(f.a->rw.state, NeighState::Full);
}

// At an MTU of 1500 an LS Update carries (1500 - 20 - 24 - 4) / 36 = 40
// AS-external LSAs; one more takes a second packet.
TEST(OspfLsReqRx, AsManyPacketsAsTheMtuNeeds) {
  for (std::uint32_t count : {40u, 41u}) {
    SCOPED_TRACE(count);
    Fixture f;
    f.setup();
    std::vector<LsaHdrKey> keys;
    std::vector<Bytes> lsas;
    for (std::uint32_t n = 0; n < count; ++n) {
      lsas.push_back(ext_n(n));
      f.install(lsas.back());
      keys.push_back(key_of(lsas.back()));
    }
    EXPECT_EQ(f.rx(f.a, PacketType::LsReq, request_body(keys)), IntfPakStat::accepted());
    const auto s = f.sent(PacketType::LsUpdate);
    ASSERT_EQ(s.size(), count == 40 ? 1u : 2u);
    std::vector<Bytes> first;
    for (std::uint32_t n = 40; n-- > 0;) first.push_back(with_age(lsas[n], 2));
    EXPECT_EQ(s[0].items, first);
    EXPECT_EQ(s[0].hdr.packet_len, OSPF_HDR_LEN + 4 + 40 * 36);
    EXPECT_EQ(s[0].dst, A_IP);
    if (count == 41) {
      EXPECT_EQ(s[1].items, std::vector<Bytes>{with_age(lsas[40], 2)});
      EXPECT_EQ(s[1].dst, A_IP);
    }
    EXPECT_EQ(f.a->rw.stats.tx_ok.ls_update, s.size());
  }
}

// A request listing the same LSA many times (120 times here, between two
// others) is answered with each LSA once.
TEST(OspfLsReqRx, RepeatedEntryAnsweredOnce) {
  Fixture f;
  f.setup();
  f.install(E1);
  f.install(E2);
  std::vector<LsaHdrKey> keys = {key_of(E2)};
  for (int k = 0; k < 120; ++k) keys.push_back(key_of(E1));
  keys.push_back(key_of(E2));
  EXPECT_EQ(f.rx(f.a, PacketType::LsReq, request_body(keys)), IntfPakStat::accepted());
  const auto s = f.sent(PacketType::LsUpdate);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].items, (std::vector<Bytes>{with_age(E1, age_of(E1) + 1), with_age(E2, age_of(E2) + 1)}));
}

// The answer is for the requester alone: it goes to its address, whatever
// our role on the LAN (sent to a group, every router there would get the
// requested part of the database), but on a point-to-point link, where
// everything goes to AllSPFRouters.
TEST(OspfLsReqRx, Destination) {
  const struct {
    const char* name;
    std::optional<OspfIntfState> role;  // none: point-to-point
    Ipv4Addr src;
    Ipv4Addr dst;
  } cases[] = {
      {"DROther", OspfIntfState::DrOther, OUR_IP, A_IP},
      {"DR", OspfIntfState::Dr, OUR_IP, A_IP},
      {"Backup", OspfIntfState::Backup, OUR_IP, A_IP},
      {"point-to-point", std::nullopt, ip("192.0.2.9"), ALL_SPF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    if (c.role) {
      f.up_lan(*c.role);
      f.a = f.neigh(f.lan, A_ID, A_IP, NeighState::Full);
    } else {
      f.lan = f.add_on_new(4, OsIntfType::PointToPoint, std::nullopt);
      f.lan->fsm(f.inst, *f.area, OspfIntfEvent::IntfUp);
      f.a = f.neigh(f.lan, A_ID, ip("192.0.2.10"), NeighState::Full);
    }
    f.install(E1);
    f.drain();
    EXPECT_EQ(f.rx(f.a, PacketType::LsReq, request_body({key_of(E1)})), IntfPakStat::accepted());
    const auto s = f.sent(PacketType::LsUpdate);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].src, c.src);
    EXPECT_EQ(s[0].dst, c.dst);
    EXPECT_EQ(s[0].items, std::vector<Bytes>{with_age(E1, age_of(E1) + 1)});
  }
}

// One unknown LSA spoils the whole request: BadLSReq, and nothing of it
// is answered.
TEST(OspfLsReqRx, UnknownLsaIsBadLsReq) {
  for (bool unknown_first : {false, true}) {
    SCOPED_TRACE(unknown_first);
    Fixture f;
    f.setup();
    f.install(E1);
    std::vector<LsaHdrKey> keys = {key_of(E1), key_of(E2)};
    if (unknown_first) std::reverse(keys.begin(), keys.end());
    EXPECT_EQ(f.rx(f.a, PacketType::LsReq, request_body(keys)), IntfPakStat::dropped());
    EXPECT_EQ(f.a->rw.state, NeighState::ExStart);
    EXPECT_TRUE(f.sent(PacketType::LsUpdate).empty());
    EXPECT_EQ(f.a->rw.stats.tx_ok.ls_update, 0u);
    EXPECT_EQ(f.a->rw.stats.rx_drop.ls_req, 1u);
  }
}

// A request that ends in BadLSReq answers nothing, so nothing of it
// counts as sent to the requester, the LSAs looked up before the missing
// one included: 300 ms later B offers an older copy of one of them and
// gets ours back at once; our Network-LSA, requested the same way, gets
// its next instance (the requester is no longer adjacent) in that same
// pass, not MinLSInterval after the request.
TEST(OspfLsReqRx, BadLsReqMarksNothingSent) {
  const Bytes newer = lsa_bytes(LsaType::AsExternal, "172.16.4.0", "10.255.0.4", 0x80000002,
                                Bytes(E1.begin() + 20, E1.end()), 5);
  ASSERT_EQ(key_of(newer), key_of(E1));
  const LsaHdrKey net{LsaType::Network, lsid("10.0.0.1"), US};
  for (bool own : {false, true}) {
    SCOPED_TRACE(own ? "our Network-LSA" : "an LSA of another router");
    Fixture f;
    f.setup(OspfIntfState::Dr, true);
    f.install(newer);
    f.run(10000ms);
    f.drain();
    const auto* held = f.stored(net);
    ASSERT_NE(held, nullptr);
    const std::uint32_t net_seq = held->lsa->hdr.lsa_seq.bits();

    EXPECT_EQ(f.rx(f.a, PacketType::LsReq, request_body({own ? net : key_of(E1), key_of(E2)})),
              IntfPakStat::dropped());
    EXPECT_EQ(f.a->rw.state, NeighState::ExStart);
    EXPECT_TRUE(f.sent(PacketType::LsUpdate).empty());
    if (own) {
      f.pass();
      const auto s = f.sent(PacketType::LsUpdate);
      ASSERT_EQ(s.size(), 1u);
      EXPECT_EQ(s[0].dst, ALL_SPF);
      ASSERT_EQ(s[0].items.size(), 1u);
      EXPECT_EQ(key_of(s[0].items[0]), net);
      EXPECT_EQ(seq_of(s[0].items[0]), net_seq + 1);
    } else {
      f.clk.advance(300ms);
      EXPECT_EQ(f.rx(f.b, PacketType::LsUpdate, update_body(1, {E1})), IntfPakStat::accepted());
      const auto s = f.sent(PacketType::LsUpdate);
      ASSERT_EQ(s.size(), 1u);
      EXPECT_EQ(s[0].dst, B_IP);
      EXPECT_EQ(s[0].items, std::vector<Bytes>{with_age(newer, age_of(newer) + 11)});
    }
  }
}

// A body that is not a whole number of entries, or that comes from a
// neighbour not yet exchanging, is dropped untouched.
TEST(OspfLsReqRx, Refused) {
  const Bytes one = request_body({key_of(E1)});
  const struct {
    const char* name;
    NeighState state;
    Bytes body;
  } cases[] = {
      {"empty", NeighState::Full, {}},
      {"11 bytes", NeighState::Full, Bytes(one.begin(), one.end() - 1)},
      {"13 bytes", NeighState::Full, cat(one, {0})},
      {"25 bytes", NeighState::Full, cat(cat(one, one), {0})},
      {"TwoWay", NeighState::TwoWay, one},
      {"ExStart", NeighState::ExStart, one},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.up_lan(OspfIntfState::Dr);
    f.a = f.neigh(f.lan, A_ID, A_IP, c.state);
    f.install(E1);
    f.drain();
    EXPECT_EQ(f.rx(f.a, PacketType::LsReq, c.body), IntfPakStat::dropped());
    EXPECT_TRUE(f.drain().empty());
    EXPECT_EQ(f.a->rw.state, c.state);
    EXPECT_EQ(f.a->rw.stats.rx_drop.ls_req, 1u);
    EXPECT_EQ(f.lan->rw_stats.stats.rx_drop.ls_req, 1u);
  }
}

// ================================================================ LS Ack receive

struct AckFixture : Fixture {
  std::shared_ptr<Lsa> l1, l2, l3;
  MonoInstant started;

  // E1, E2 and E3 on A's retransmission list, 2 s ago.
  AckFixture() {
    setup();
    l1 = parse(E1);
    l2 = parse(E2);
    l3 = parse(E3);
    for (const auto& l : {l1, l2, l3}) EXPECT_TRUE(a->ls_retrans_add(*area, l));
    started = clk();
    run(2000ms);
    drain();
  }
  IntfPakStat ack(const std::vector<Bytes>& hdrs, const Bytes& tail = {}) {
    Bytes body;
    for (const auto& h : hdrs) body = cat(body, h);
    return rx(a, PacketType::LsAck, cat(body, tail));
  }
  std::optional<MonoInstant> trigger() const { return timer(a->rw.ls_retrans.rxmt_timer)->trigger; }
};

// Only the instance on the list is acknowledged by an ack: a header that
// counts as the same instance (ages less than 15 minutes apart) takes it
// off, an older or newer one leaves it.
TEST(OspfLsAckRx, SameInstanceOnly) {
  const LsaHdr h = parse(E1)->hdr;
  auto variant = [&](std::int32_t seq_delta, std::uint16_t age, int checksum_delta = 0) {
    LsaHdr v = h;
    v.lsa_seq = LsaSeqNum(h.lsa_seq.value() + seq_delta);
    v.lsa_checksum = static_cast<std::uint16_t>(*h.lsa_checksum + checksum_delta);
    return hdr_bytes(v, age);
  };
  const struct {
    const char* name;
    Bytes hdr;
    bool removed;
  } cases[] = {
      {"same", variant(0, h.lsa_age_get()), true},
      {"same, older by 10 s", variant(0, h.lsa_age_get() + 10), true},
      {"older sequence number", variant(-1, h.lsa_age_get()), false},
      {"newer sequence number", variant(1, h.lsa_age_get()), false},
      {"larger checksum", variant(0, h.lsa_age_get(), 1), false},
      {"MaxAge", variant(0, MAX_AGE), false},
      {"another LSA", hdr_bytes(parse(ext_n(7))->hdr), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AckFixture f;
    const auto before = f.trigger();
    EXPECT_EQ(f.ack({c.hdr}), IntfPakStat::accepted());
    EXPECT_EQ(f.a->lsa_is_on_retrans_list(*f.l1), !c.removed);
    EXPECT_EQ(f.a->rw.ls_retrans.len(), c.removed ? 2u : 3u);
    // The others were sent when it was: their wait goes on as it was.
    EXPECT_EQ(f.trigger(), before);
    EXPECT_TRUE(f.running(f.a->rw.ls_retrans.rxmt_timer));
    EXPECT_EQ(f.a->rw.stats.rx_ok.ls_ack, 1u);
  }
}

// An acknowledgement does not put off the retransmission of the others:
// they went when it did, and go again an interval after that.
TEST(OspfLsAckRx, OthersKeepTheirTimeThenTimerStops) {
  AckFixture f;
  const auto id = f.a->rw.ls_retrans.rxmt_timer;
  ASSERT_EQ(f.trigger(), f.started + 5s);
  EXPECT_EQ(f.ack({hdr_bytes(f.l2->hdr)}), IntfPakStat::accepted());
  EXPECT_EQ(f.trigger(), f.started + 5s);
  f.run(1000ms);
  EXPECT_EQ(f.ack({hdr_bytes(f.l1->hdr), hdr_bytes(f.l3->hdr)}), IntfPakStat::accepted());
  EXPECT_TRUE(f.a->rw.ls_retrans.is_empty());
  EXPECT_FALSE(f.running(id));  // stopped, kept for the next start
  EXPECT_EQ(f.a->rw.ls_retrans.rxmt_timer, id);
  f.run(6000ms);
  EXPECT_TRUE(f.sent(PacketType::LsUpdate).empty());
}

TEST(OspfLsAckRx, EmptyAck) {
  AckFixture f;
  const auto before = f.trigger();
  EXPECT_EQ(f.ack({}), IntfPakStat::accepted());
  EXPECT_EQ(f.a->rw.ls_retrans.len(), 3u);
  EXPECT_EQ(f.trigger(), before);
}

// A bad tail makes the packet a drop, but what its whole headers
// acknowledged is done, the timer included: 50 bytes (two headers and 10
// over) leave one LSA listed and the timer running for it; 70 bytes (all
// three and 10 over) empty the list and stop it.
TEST(OspfLsAckRx, TruncatedTailAfterWholeHeaders) {
  for (bool all : {false, true}) {
    SCOPED_TRACE(all ? "all three" : "two of three");
    AckFixture f;
    std::vector<Bytes> hdrs = {hdr_bytes(f.l1->hdr), hdr_bytes(f.l2->hdr)};
    if (all) hdrs.push_back(hdr_bytes(f.l3->hdr));
    EXPECT_EQ(f.ack(hdrs, Bytes(10, 0)), IntfPakStat::dropped());
    EXPECT_EQ(f.a->rw.ls_retrans.len(), all ? 0u : 1u);
    EXPECT_EQ(f.a->lsa_is_on_retrans_list(*f.l3), !all);
    EXPECT_EQ(f.running(f.a->rw.ls_retrans.rxmt_timer), !all);
    if (!all) {
      EXPECT_EQ(f.trigger(), f.started + 5s);
    }
    EXPECT_EQ(f.a->rw.stats.rx_drop.ls_ack, 1u);
    EXPECT_EQ(f.lan->rw_stats.stats.rx_drop.ls_ack, 1u);
  }
}

TEST(OspfLsAckRx, NotBeforeExchange) {
  Fixture f;
  f.up_lan(OspfIntfState::Dr);
  f.a = f.neigh(f.lan, A_ID, A_IP, NeighState::ExStart);
  auto l = parse(E1);
  f.a->rw.ls_retrans.add(l, f.clk());  // left over; no timer
  EXPECT_EQ(f.rx(f.a, PacketType::LsAck, hdr_bytes(l->hdr)), IntfPakStat::dropped());
  EXPECT_EQ(f.a->rw.ls_retrans.len(), 1u);
  f.a->rw.ls_retrans.clear();
}

// ================================================================ delayed acknowledgements

// Two instances of one LSA within a second are acknowledged once, with
// the newer header, by the 1 s timer, to the flooding address.
TEST(OspfDelayedAck, NewerInstanceReplacesAndTheTimerSends) {
  const struct {
    OspfIntfState role;
    Ipv4Addr dst;
  } cases[] = {{OspfIntfState::DrOther, ALL_DR}, {OspfIntfState::Dr, ALL_SPF}, {OspfIntfState::Backup, ALL_SPF}};
  for (const auto& c : cases) {
    SCOPED_TRACE(base::to_debug(c.role));
    Fixture f;
    f.setup(c.role);
    const Bytes older = E1;
    const Bytes newer = lsa_bytes(LsaType::AsExternal, "172.16.4.0", "10.255.0.4", 0x80000002,
                                  Bytes(E1.begin() + 20, E1.end()), 5);
    f.lan->tx_ls_ack_delayed(*f.area, parse(older));
    f.clk.advance(300ms);
    f.lan->tx_ls_ack_delayed(*f.area, parse(newer));
    f.lan->tx_ls_ack_delayed(*f.area, parse(older));  // an older one never replaces
    EXPECT_EQ(f.lan->rw.tx_ack.lsas.len(), 1u);
    f.clk.advance(200ms);
    f.pass();
    f.run(1000ms);
    const auto s = f.sent(PacketType::LsAck);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].src, OUR_IP);
    EXPECT_EQ(s[0].dst, c.dst);
    EXPECT_EQ(s[0].items, std::vector<Bytes>{Bytes(newer.begin(), newer.begin() + LSA_HDR_LEN)});
    EXPECT_TRUE(f.lan->rw.tx_ack.lsas.is_empty());
    // Sent once.
    f.run(2000ms);
    EXPECT_TRUE(f.sent(PacketType::LsAck).empty());
  }
}

// A received LSA the DR floods to the others waits for the timer.
TEST(OspfDelayedAck, ReceivedFromTheDr) {
  Fixture f;
  f.setup(OspfIntfState::DrOther);
  EXPECT_EQ(f.rx(f.a, PacketType::LsUpdate, update_body(1, {E1})), IntfPakStat::accepted());
  EXPECT_TRUE(f.sent(PacketType::LsAck).empty());
  f.run(1500ms);
  const auto s = f.sent(PacketType::LsAck);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].dst, ALL_DR);
  EXPECT_EQ(s[0].items, std::vector<Bytes>{Bytes(E1.begin(), E1.begin() + LSA_HDR_LEN)});
}

// The delay runs only while acknowledgements are held, counted from the
// first: an idle interface has no timer to wake the loop.
TEST(OspfDelayedAck, TimerRunsOnlyWhileAcksAreHeld) {
  Fixture f;
  f.setup();
  ASSERT_TRUE(f.lan->rw.tx_ack.delay_timer.has_value());
  EXPECT_FALSE(f.running(f.lan->rw.tx_ack.delay_timer));
  f.run(3000ms);
  EXPECT_TRUE(f.sent(PacketType::LsAck).empty());
  EXPECT_FALSE(f.lan->rw.pending_tasks.contains(ospf::INTF_TASK_TX_LSA_ACK));

  f.lan->tx_ls_ack_delayed(*f.area, parse(E1));
  EXPECT_TRUE(f.running(f.lan->rw.tx_ack.delay_timer));
  f.run(500ms);
  EXPECT_TRUE(f.sent(PacketType::LsAck).empty());
  f.run(1000ms);
  EXPECT_EQ(f.sent(PacketType::LsAck).size(), 1u);
  EXPECT_FALSE(f.running(f.lan->rw.tx_ack.delay_timer));
  EXPECT_EQ(f.lan->rw_stats.stats.tx_drop.ls_ack, 0u);
}

// An LS Ack carries 20-byte headers: at an MTU of 1500 that is
// (1500 - 20 - 24) / 20 = 72 of them, whatever the length of the LSAs
// they stand for: 80 acknowledgements of LSAs of 1000 bytes each, held
// within one second, leave in two packets when the timer runs out.
TEST(OspfDelayedAck, PackedByHeaderLength) {
  Fixture f;
  f.setup();
  const LsaBody body = LsaBody::as_external(
      {AsExternalLsa{ip("255.255.255.0"), AsExtMetricOpts::E_TYPE_2, Metric(10), ip("0.0.0.0"), 0}});
  for (std::uint32_t n = 0; n < 80; ++n) {
    // Only the header goes into an ack: its stated length is never checked
    // against the body.
    f.lan->tx_ls_ack_delayed(*f.area, Lsa::make(
        LsaHdr::make_plain(1, Opts::E, LsaType::Router, lsid(fmt::format("10.9.0.{}", n)),
                           rid(fmt::format("10.9.0.{}", n)), LsaSeqNum::from_bits(0x80000001), 0x1234, 1000),
        body));
    if (n % 10 == 9) f.clk.advance(100ms);
  }
  f.pass();
  EXPECT_TRUE(f.sent(PacketType::LsAck).empty());  // the delay counts from the first
  f.run(1000ms);
  const auto s = f.sent(PacketType::LsAck);
  std::vector<std::size_t> per_packet;
  for (const auto& p : s) {
    per_packet.push_back(p.items.size());
    EXPECT_LE(p.hdr.packet_len + 20u, 1500u);
  }
  std::sort(per_packet.rbegin(), per_packet.rend());
  EXPECT_EQ(per_packet, (std::vector<std::size_t>{72, 8}));
}

}  // namespace
}  // namespace quarnrtd
