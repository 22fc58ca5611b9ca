// The database description exchange as the receive path drives it: packets
// built with the packet codec go through `OspfIntf::rx_ospf`, and the
// Database Description packets we send are read back from the event queue.
// Covered: the master/slave negotiation in ExStart, the MTU check, packet
// sizes and the end of the exchange on both sides, duplicates, every
// sequence-number mismatch (in Exchange, Loading and Full), the LSA headers
// of a received packet and the request list they fill, the slave's hold of
// its last packet, the DD retransmission timer, the database summary list
// (its order, current ages, MaxAge LSAs) and where the packets go.
//
// The neighbour sits on a point-to-point interface unless a test says
// otherwise; our router id is 10.0.0.1, `HI` is above it (we are slave),
// `LO` below it (we are master).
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
#include "tests/ospf_fixture.h"
#include "tests/test_util.h"

namespace quarnrtd {
namespace {

using namespace std::chrono_literals;
using base::Ipv4Addr;
using base::log::Level;
using ospf::CreatedBy;
using ospf::Lsa;
using ospf::LsaBody;
using ospf::NeighEvent;
using ospf::NeighState;
using ospf::OspfIntf;
using ospf::OspfIntfEvent;
using ospf::OspfNeigh;
using os_intf::OsIntfType;
using packet::ospf::AreaId;
using packet::ospf::AsExternalLsa;
using packet::ospf::AsExtMetricOpts;
using packet::ospf::DdSeqNum;
using packet::ospf::LsaSeqNum;
using packet::ospf::Metric;
using packet::ospf::OspfMtu;
using packet::ospf::PacketType;
using packet::ospf::RouterId;
using packet::ospfv2::DdFlags;
using packet::ospfv2::DdHdr;
using packet::ospfv2::Hdr;
using packet::ospfv2::HdrAuType;
using packet::ospfv2::Hello;
using packet::ospfv2::LsaHdr;
using packet::ospfv2::LsaHdrKey;
using packet::ospfv2::LsaType;
using packet::ospfv2::LsReq;
using packet::ospfv2::Opts;
using testutil::Bytes;
using testutil::ip;
using testutil::lsid;
using testutil::rid;

const RouterId US = rid("10.0.0.1");
const RouterId HI = rid("10.255.0.2");  // above us: master
const RouterId LO = rid("9.0.0.2");     // below us: slave
// The neighbour's address and ours on the point-to-point link.
const Ipv4Addr PEER = ip("192.0.2.10");
const Ipv4Addr OUR_PTP = ip("192.0.2.9");  // testutil::UNNUMBERED_OS_PREFIX
const Ipv4Addr ALL_SPF = ip("224.0.0.5");

const DdFlags NONE = DdFlags::EMPTY;
const DdFlags IMMS = DdFlags::I | DdFlags::M | DdFlags::MS;

constexpr std::int32_t SEQ1 = -0x7FFFFFFF;  // 0x80000001
// LSA headers per packet at an OSPF MTU of 1500: (1500 - 20 - 24 - 8) / 20.
constexpr std::size_t PER_PACKET = 72;

DdHdr dd_hdr(DdFlags flags, std::uint32_t seq, std::uint16_t mtu = 1500, Opts opts = Opts::E) {
  return DdHdr{OspfMtu(mtu), opts, flags, DdSeqNum(seq)};
}

// A bare LSA header as a neighbour describes it.
LsaHdr hdr_of(LsaType type, std::string_view id, std::string_view adv, std::int32_t seq, std::uint16_t age = 1,
              std::uint16_t checksum = 0x1234) {
  return LsaHdr::make_plain(age, Opts::E, type, lsid(id), rid(adv), LsaSeqNum(seq), checksum, 36);
}

// An AS-external LSA of `adv`, header as hdr_of would describe it.
std::shared_ptr<Lsa> ext(std::string_view id, std::string_view adv, std::int32_t seq, std::uint16_t age = 0) {
  LsaBody body = LsaBody::as_external(
      {AsExternalLsa{ip("255.255.255.0"), AsExtMetricOpts::E_TYPE_2, Metric(10), ip("0.0.0.0"), 0}});
  return Lsa::make(hdr_of(LsaType::AsExternal, id, adv, seq, age), std::move(body));
}

// The 20 bytes of `h` as written on the wire.
Bytes lsa_hdr_bytes(const LsaHdr& h) {
  bufrw::BufRw buf = bufrw::BufRw::new_write(64);
  EXPECT_TRUE(h.write_be(buf, std::nullopt).ok());
  return testutil::payload(buf);
}

// A Database Description packet from `from`: `d`, the headers, then `tail`
// (raw bytes, for what the codec would refuse to write).
Bytes dd_bytes(RouterId from, const DdHdr& d, const std::vector<LsaHdr>& lsas = {}, const Bytes& tail = {}) {
  bufrw::BufRw buf = bufrw::BufRw::new_write(4000);
  if (!tail.empty()) {
    EXPECT_TRUE(buf.prepend_bytes(std::span<const std::uint8_t>(tail)).ok());
  }
  for (auto it = lsas.rbegin(); it != lsas.rend(); ++it) EXPECT_TRUE(it->write_be(buf, std::nullopt).ok());
  EXPECT_TRUE(d.write_be(buf).ok());
  const Hdr hdr{PacketType::DbDesc, static_cast<std::uint16_t>(buf.payload_len() + packet::ospfv2::OSPF_HDR_LEN),
                from, AreaId::from_u32(0), HdrAuType::AuNone, 0};
  EXPECT_TRUE(hdr.write_be(buf).ok());
  return testutil::payload(buf);
}

std::vector<LsaHdrKey> keys(const std::vector<LsaHdr>& hdrs) {
  std::vector<LsaHdrKey> out;
  for (const auto& h : hdrs) out.push_back(h.key());
  return out;
}
std::vector<LsaHdrKey> keys(const std::vector<std::shared_ptr<Lsa>>& lsas) {
  std::vector<LsaHdrKey> out;
  for (const auto& l : lsas) out.push_back(l->hdr.key());
  return out;
}

// One Database Description packet we sent, as the wire has it.
struct SentDd {
  Ipv4Addr src;
  Ipv4Addr dst;
  Hdr hdr;
  DdHdr dd;
  std::vector<LsaHdr> lsas;
};

struct Fixture : testutil::ErrorCheck, testutil::OspfFixture {
  std::shared_ptr<OspfIntf> intf;
  std::shared_ptr<OspfNeigh> n;
  RouterId n_id;
  Ipv4Addr n_ip;
  // Sent packets other than DDs: LS Requests as their entries.
  std::vector<std::vector<LsReq>> ls_reqs;

  // A point-to-point interface, up; its first Hello is dropped.
  Fixture() {
    intf = add_on_new(4, OsIntfType::PointToPoint, std::nullopt);
    intf->fsm(inst, *area, OspfIntfEvent::IntfUp);
    drain();
  }

  Hello hello_for() const {
    Hello h;
    if (auto p = intf->ipv4_prefix(); p && intf->check_hello_mask()) h.net_mask = p->mask();
    h.hello_interval = 10;
    h.options = Opts::E;
    h.priority = 1;
    h.dead_interval = 40;
    h.neighs = {US};
    return h;
  }
  IntfPakStat rx(const Bytes& bytes, Ipv4Addr src) {
    auto buf = testutil::read_buf(bytes);
    return intf->rx_ospf(inst, *area, intf, buf, src);
  }
  // A Hello from `from` at `src` that lists us; the neighbour becomes `n`.
  IntfPakStat hello(RouterId from, Ipv4Addr src, const Hello& h) {
    bufrw::BufRw buf = bufrw::BufRw::new_write(1500);
    auto len = h.write_be(buf);
    EXPECT_TRUE(len.ok());
    const Hdr hdr{PacketType::Hello, static_cast<std::uint16_t>(*len + packet::ospfv2::OSPF_HDR_LEN), from,
                  AreaId::from_u32(0), HdrAuType::AuNone, 0};
    EXPECT_TRUE(hdr.write_be(buf).ok());
    const IntfPakStat r = rx(testutil::payload(buf), src);
    n = intf->rx_neigh_get(src, from);
    n_id = from;
    n_ip = src;
    return r;
  }
  IntfPakStat hello(RouterId from, Ipv4Addr src = PEER) { return hello(from, src, hello_for()); }
  // A DD from the neighbour.
  IntfPakStat dd(const DdHdr& d, const std::vector<LsaHdr>& lsas = {}, const Bytes& tail = {}) {
    return rx(dd_bytes(n_id, d, lsas, tail), n_ip);
  }

  // The DDs sent since the last call, oldest first; the queue is emptied.
  std::vector<SentDd> sent() {
    std::vector<SentDd> out;
    drain([&](const InternalEvent::Ospfv2TxPak& tx) {
      auto rd = testutil::read_buf(testutil::payload(tx.buf));
      auto hdr = Hdr::read_be(rd);
      ASSERT_TRUE(hdr.ok()) << hdr.error().text;
      if (hdr->packet_type == PacketType::LsReq) {
        std::vector<LsReq> reqs;
        while (rd.remaining() > 0) {
          auto r = LsReq::read_be(rd);
          ASSERT_TRUE(r.ok()) << r.error().text;
          reqs.push_back(*r);
        }
        ls_reqs.push_back(reqs);
      }
      if (hdr->packet_type != PacketType::DbDesc) return;
      auto d = DdHdr::read_be(rd);
      ASSERT_TRUE(d.ok()) << d.error().text;
      SentDd s{tx.src, tx.dst, *hdr, *d, {}};
      while (rd.remaining() > 0) {
        auto h = LsaHdr::read_be_ignore_checksum(rd);
        ASSERT_TRUE(h.ok()) << h.error().text;
        s.lsas.push_back(*h);
      }
      out.push_back(std::move(s));
    });
    return out;
  }
  // Exactly one DD was sent since the last call: that one.
  SentDd one() {
    auto s = sent();
    EXPECT_EQ(s.size(), 1u);
    return s.empty() ? SentDd{} : s[0];
  }

  void pass() { area->loop_tasks(inst); }
  // `seconds` of main loop, a pass each half second; the neighbour's
  // Hellos keep coming every 10 s, so that it stays alive.
  void run(int seconds) {
    for (int k = 1; k <= 2 * seconds; ++k) {
      clk.advance(500ms);
      if (n && k % 20 == 0) hello(n_id, n_ip);
      pass();
    }
  }

  // Our Router-LSA as the area's database holds it.
  const LsaHdr& own_router() const {
    const auto* item = area->solo.ls_db.item_get_raw(LsaHdrKey{LsaType::Router, lsid("10.0.0.1"), US});
    EXPECT_NE(item, nullptr);
    return item->lsa->hdr;
  }
  // `count` AS-external LSAs of 2.2.2.2 in the instance's database.
  std::vector<std::shared_ptr<Lsa>> add_externals(int count, std::uint16_t age = 0) {
    std::vector<std::shared_ptr<Lsa>> out;
    for (int k = 0; k < count; ++k) {
      auto l = ext(fmt::format("172.{}.{}.0", 16 + k / 256, k % 256), "2.2.2.2", SEQ1, age);
      EXPECT_EQ(inst.lsa_store(l, nullptr, CreatedBy::RxNotOrigin).flood_lsa, l);
      out.push_back(l);
    }
    return out;
  }

  // The neighbour `from` in ExStart; returns the empty I|M|MS we sent.
  SentDd exstart(RouterId from) {
    hello(from);
    EXPECT_TRUE(n);
    if (n) {
      EXPECT_EQ(n->rw.state, NeighState::ExStart);
    }
    return one();
  }
  // We are slave of HI in Exchange after its initial packet `seq`; returns
  // our answer.
  SentDd slave_exchange(std::uint32_t seq) {
    exstart(HI);
    EXPECT_EQ(dd(dd_hdr(IMMS, seq)), IntfPakStat::accepted());
    EXPECT_EQ(n->rw.state, NeighState::Exchange);
    return one();
  }
  // We are master of LO in Exchange after its empty answer; returns our
  // first Exchange packet.
  SentDd master_exchange(DdFlags answer = NONE, const std::vector<LsaHdr>& lsas = {}) {
    exstart(LO);
    EXPECT_EQ(dd(dd_hdr(answer, n->rw.dd.local.seq_tx.value()), lsas), IntfPakStat::accepted());
    EXPECT_EQ(n->rw.state, NeighState::Exchange);
    return one();
  }

  // The timer exists and is not deleted.
  bool live(std::optional<TimerId> id) const {
    if (!id) return false;
    const Timer* t = area->solo.timers.get(*id);
    return t != nullptr && !t->deleted;
  }
  bool running(std::optional<TimerId> id) const { return live(id) && area->solo.timers.get(*id)->is_running(); }
  // Undeleted timers of the set whose description names `neigh`.
  std::size_t neigh_timers(const std::string& neigh) const {
    std::size_t count = 0;
    const auto& ts = area->solo.timers;
    for (std::size_t k = 0; k < ts.len(); ++k) {
      if (ts.at(k).desc.find(neigh) != std::string::npos && !ts.at(k).deleted) ++count;
    }
    return count;
  }
  std::optional<Level> level_of(std::string_view needle) const {
    for (const auto& r : log.records()) {
      if (r.message.find(needle) != std::string::npos) return r.level;
    }
    return std::nullopt;
  }
};

// ---------------------------------------------------------------- negotiation

// The master's empty initial packet makes us slave: we take its number and
// answer at once, already describing our database.
TEST(OspfDdNegotiation, HigherRouterIdMakesUsSlave) {
  const struct {
    const char* name;
    int externals;
    DdFlags flags;
    std::size_t described;
  } cases[] = {
      {"whole summary fits the answer", 0, NONE, 1},
      {"summary larger than one packet", 100, DdFlags::M, PER_PACKET},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.add_externals(c.externals);
    const SentDd first = f.exstart(HI);
    EXPECT_EQ(first.dd.flags, IMMS);
    EXPECT_TRUE(first.lsas.empty());
    const auto dd_timer = f.n->rw.dd.local.rxmt_timer;
    ASSERT_TRUE(f.live(dd_timer));

    f.log.clear();
    EXPECT_EQ(f.dd(dd_hdr(IMMS, 0x1000)), IntfPakStat::accepted());
    EXPECT_EQ(f.n->rw.state, NeighState::Exchange);
    EXPECT_EQ(f.n->rw.dd.local.seq_tx, DdSeqNum(0x1000));
    EXPECT_EQ(f.n->rw.dd.remote.seq_rx, DdSeqNum(0x1000));
    EXPECT_FALSE(f.n->dd_local_is_master());
    EXPECT_EQ(f.level_of("we become slave to RouterId(10.255.0.2)"), Level::Debug) << f.log.text();
    EXPECT_EQ(f.n->rw.stats.rx_ok.db_desc, 1u);

    const SentDd answer = f.one();
    EXPECT_EQ(answer.dd.dd_seq, DdSeqNum(0x1000));
    EXPECT_EQ(answer.dd.flags, c.flags);
    EXPECT_EQ(answer.dd.intf_mtu, OspfMtu(1500));
    EXPECT_EQ(answer.dd.options, Opts::E);
    EXPECT_EQ(answer.hdr.router_id, US);
    EXPECT_EQ(answer.lsas.size(), c.described);
    EXPECT_EQ(std::size_t{answer.hdr.packet_len}, 24 + 8 + 20 * c.described);
    if (c.externals == 0) {
      ASSERT_EQ(answer.lsas.size(), 1u);
      EXPECT_EQ(answer.lsas[0].key(), f.own_router().key());
      EXPECT_EQ(answer.lsas[0].lsa_seq, f.own_router().lsa_seq);
    }
    // The slave keeps the DD retransmission timer it had; only the
    // master uses it.
    EXPECT_EQ(f.n->rw.dd.local.rxmt_timer, dd_timer);
  }
}

// Packets that fit neither rule change nothing; only one without I is
// worth a warning.
TEST(OspfDdNegotiation, PacketsFittingNeitherRuleAreDropped) {
  const LsaHdr some = hdr_of(LsaType::Router, "10.255.0.2", "10.255.0.2", SEQ1);
  const struct {
    const char* name;
    RouterId from;
    DdFlags flags;
    bool our_seq;  // else 0x1000
    bool body;
    Level level;
  } cases[] = {
      {"initial from a lower id", LO, IMMS, false, false, Level::Debug},
      {"initial with a body", HI, IMMS, false, true, Level::Debug},
      {"I alone from a higher id", HI, DdFlags::I, false, false, Level::Debug},
      {"answer from a higher id", HI, NONE, true, false, Level::Warn},
      {"answer from a lower id with another number", LO, NONE, false, false, Level::Warn},
      {"answer from a lower id with MS", LO, DdFlags::MS, true, false, Level::Warn},
      {"M alone from a lower id with another number", LO, DdFlags::M, false, true, Level::Warn},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.exstart(c.from);
    const DdSeqNum seq = f.n->rw.dd.local.seq_tx;
    const DdFlags flags = f.n->rw.dd.local.flags;
    f.log.clear();
    const std::uint32_t num = c.our_seq ? seq.value() : (seq.value() == 0x1000 ? 0x2000 : 0x1000);
    EXPECT_EQ(f.dd(dd_hdr(c.flags, num), c.body ? std::vector<LsaHdr>{some} : std::vector<LsaHdr>{}),
              IntfPakStat::dropped());
    EXPECT_EQ(f.level_of("state ExStart, ignore packet"), c.level) << f.log.text();
    EXPECT_EQ(f.n->rw.state, NeighState::ExStart);
    EXPECT_EQ(f.n->rw.dd.local.seq_tx, seq);
    EXPECT_EQ(f.n->rw.dd.local.flags, flags);
    EXPECT_EQ(f.n->rw.dd.remote.seq_rx, std::nullopt);
    EXPECT_TRUE(f.n->rw.ls_req.is_empty());
    EXPECT_EQ(f.n->rw.stats.rx_drop.db_desc, 1u);
    EXPECT_TRUE(f.sent().empty());
  }
}

// The receive path never lets our own router id through (the header check
// drops it first), so the negotiation is asked directly: with equal ids
// neither side is higher, and neither rule applies.
TEST(OspfDdNegotiation, EqualRouterIdsFitNeitherRule) {
  Fixture f;
  EXPECT_EQ(f.rx(dd_bytes(US, dd_hdr(IMMS, 7)), PEER), IntfPakStat::dropped());
  EXPECT_TRUE(f.log.contains("Duplicate RouterId(10.0.0.1) on subnet"));

  auto n = f.add_neigh(f.intf, "10.0.0.1", "192.0.2.10", NeighState::ExStart);
  n->rw.dd.local.flags = IMMS;
  const DdSeqNum seq = n->rw.dd.local.seq_tx;
  for (const DdHdr& d : {dd_hdr(IMMS, 7), dd_hdr(NONE, seq.value())}) {
    SCOPED_TRACE(base::to_debug(d));
    bufrw::BufRw w = bufrw::BufRw::new_write(64);
    ASSERT_TRUE(d.write_be(w).ok());
    auto buf = testutil::read_buf(testutil::payload(w));
    EXPECT_EQ(n->rx_dd(f.inst, *f.area, *f.intf, buf), IntfPakStat::dropped());
    EXPECT_EQ(n->rw.state, NeighState::ExStart);
    EXPECT_EQ(n->rw.dd.local.seq_tx, seq);
    EXPECT_EQ(n->rw.dd.local.flags, IMMS);
  }
  EXPECT_EQ(f.log.count("state ExStart, ignore packet"), 2u);
  EXPECT_TRUE(f.sent().empty());
}

// The slave's answer carrying our number makes us master; the first
// Exchange packet carries the next number, and the slave's empty answer to
// it ends the exchange.
TEST(OspfDdNegotiation, SlavesAnswerMakesUsMaster) {
  Fixture f;
  const SentDd first = f.exstart(LO);
  const DdSeqNum x = f.n->rw.dd.local.seq_tx;
  EXPECT_EQ(first.dd.dd_seq, x);
  EXPECT_EQ(first.dd.flags, IMMS);
  EXPECT_TRUE(first.lsas.empty());
  const auto dd_timer = f.n->rw.dd.local.rxmt_timer;

  f.log.clear();
  EXPECT_EQ(f.dd(dd_hdr(NONE, x.value())), IntfPakStat::accepted());
  EXPECT_EQ(f.n->rw.state, NeighState::Exchange);
  EXPECT_TRUE(f.n->dd_local_is_master());
  EXPECT_EQ(f.level_of("become master of RouterId(9.0.0.2)"), Level::Debug) << f.log.text();
  DdSeqNum next = x;
  next.inc();
  EXPECT_EQ(f.n->rw.dd.local.seq_tx, next);
  EXPECT_EQ(f.n->rw.dd.local.rxmt_timer, dd_timer);
  EXPECT_TRUE(f.running(dd_timer));

  const SentDd p1 = f.one();
  EXPECT_EQ(p1.dd.dd_seq, next);
  EXPECT_EQ(p1.dd.flags, DdFlags::MS);  // everything fits: M clear
  ASSERT_EQ(p1.lsas.size(), 1u);
  EXPECT_EQ(p1.lsas[0].key(), f.own_router().key());

  EXPECT_EQ(f.dd(dd_hdr(NONE, next.value())), IntfPakStat::accepted());
  EXPECT_EQ(f.n->rw.state, NeighState::Full);
  EXPECT_FALSE(f.live(dd_timer));
  EXPECT_TRUE(f.sent().empty());
  EXPECT_EQ(f.area->rw.neigh_state_count.full, 1u);
}

// ---------------------------------------------------------------- MTU

TEST(OspfDdMtu, LargerInterfaceMtuIsRefused) {
  const struct {
    std::uint16_t mtu;
    bool taken;
  } cases[] = {{1500, true}, {576, true}, {1501, false}, {0xFFFF, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mtu);
    Fixture f;
    f.exstart(HI);
    const DdSeqNum seq = f.n->rw.dd.local.seq_tx;
    f.log.clear();
    const IntfPakStat r = f.dd(dd_hdr(IMMS, 0x1000, c.mtu));
    if (c.taken) {
      EXPECT_EQ(r, IntfPakStat::accepted());
      EXPECT_EQ(f.n->rw.state, NeighState::Exchange);
      EXPECT_EQ(f.sent().size(), 1u);
      EXPECT_FALSE(f.log.contains("invalid MTU"));
    } else {
      EXPECT_EQ(r, IntfPakStat::dropped());
      EXPECT_EQ(f.level_of(fmt::format("Rx DbDesc RouterId(10.255.0.2) invalid MTU OspfMtu({}) > 1500", c.mtu)),
                Level::Warn)
          << f.log.text();
      EXPECT_EQ(f.n->rw.state, NeighState::ExStart);
      EXPECT_EQ(f.n->rw.dd.local.seq_tx, seq);
      EXPECT_EQ(f.n->rw.dd.remote.seq_rx, std::nullopt);
      EXPECT_EQ(f.n->rw.stats.rx_drop.db_desc, 1u);
      EXPECT_TRUE(f.sent().empty());
    }
  }
}

// ---------------------------------------------------------------- sizes and the end of the exchange

// 150 LSAs go out as 72, 72 and 6 headers, in the order of the summary
// list, each at most one MTU; the slave's empty answer to the third ends
// it.
TEST(OspfDdExchange, MasterDescribesItsSummaryInFullPackets) {
  Fixture f;
  f.add_externals(149);  // with our Router-LSA: 150
  const SentDd p1 = f.master_exchange();
  const DdSeqNum x = p1.dd.dd_seq;
  // What remains of the summary after the first packet, and what it took.
  const std::vector<LsaHdrKey> rest = keys(f.n->rw.db_summary.db);

  std::vector<SentDd> packets{p1};
  for (int k = 0; k < 5 && f.n->rw.state == NeighState::Exchange; ++k) {
    EXPECT_EQ(f.dd(dd_hdr(NONE, f.n->rw.dd.local.seq_tx.value())), IntfPakStat::accepted());
    for (auto& s : f.sent()) packets.push_back(std::move(s));
  }
  EXPECT_EQ(f.n->rw.state, NeighState::Full);
  ASSERT_EQ(packets.size(), 3u);
  const std::size_t sizes[] = {PER_PACKET, PER_PACKET, 6};
  const DdFlags flags[] = {DdFlags::MS | DdFlags::M, DdFlags::MS | DdFlags::M, DdFlags::MS};
  std::set<LsaHdrKey> described;
  for (std::size_t k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(packets[k].lsas.size(), sizes[k]);
    EXPECT_EQ(packets[k].dd.flags, flags[k]);
    EXPECT_EQ(packets[k].dd.dd_seq.value(), static_cast<std::uint32_t>(x.value() + k));
    EXPECT_LE(packets[k].hdr.packet_len + 20u, 1500u);
    for (const auto& h : packets[k].lsas) described.insert(h.key());
  }
  EXPECT_EQ(described.size(), 150u);
  EXPECT_TRUE(described.contains(f.own_router().key()));
  // Each packet lists its headers in summary order: the first took the
  // last 72 entries, the second the 72 before them.
  const std::vector<LsaHdrKey> second = keys(packets[1].lsas);
  ASSERT_EQ(rest.size(), 78u);
  EXPECT_EQ(second, std::vector<LsaHdrKey>(rest.end() - PER_PACKET, rest.end()));
  EXPECT_EQ(keys(packets[2].lsas), std::vector<LsaHdrKey>(rest.begin(), rest.begin() + 6));
}

// A slave that still has more keeps the master polling with empty packets
// after the master's own summary is empty.
TEST(OspfDdExchange, MasterPollsWhileSlaveHasMore) {
  Fixture f;
  const SentDd p1 = f.master_exchange(DdFlags::M);
  EXPECT_EQ(p1.dd.flags, DdFlags::MS);
  EXPECT_EQ(p1.lsas.size(), 1u);

  EXPECT_EQ(f.dd(dd_hdr(DdFlags::M, f.n->rw.dd.local.seq_tx.value())), IntfPakStat::accepted());
  EXPECT_EQ(f.n->rw.state, NeighState::Exchange);
  const SentDd p2 = f.one();
  EXPECT_EQ(p2.dd.flags, DdFlags::MS);
  EXPECT_TRUE(p2.lsas.empty());
  EXPECT_EQ(p2.dd.dd_seq.value(), p1.dd.dd_seq.value() + 1);

  EXPECT_EQ(f.dd(dd_hdr(NONE, f.n->rw.dd.local.seq_tx.value())), IntfPakStat::accepted());
  EXPECT_EQ(f.n->rw.state, NeighState::Full);
  EXPECT_TRUE(f.sent().empty());
}

// The slave ends when it answers a master packet with M clear and has
// nothing more to describe; a master packet with M keeps it going.
TEST(OspfDdExchange, SlaveEndsOnMastersLastPacket) {
  Fixture f;
  const SentDd a0 = f.slave_exchange(0x1000);
  EXPECT_EQ(a0.dd.flags, NONE);

  EXPECT_EQ(f.dd(dd_hdr(DdFlags::MS | DdFlags::M, 0x1001)), IntfPakStat::accepted());
  EXPECT_EQ(f.n->rw.state, NeighState::Exchange);
  const SentDd a1 = f.one();
  EXPECT_EQ(a1.dd.dd_seq, DdSeqNum(0x1001));
  EXPECT_EQ(a1.dd.flags, NONE);
  EXPECT_TRUE(a1.lsas.empty());

  EXPECT_EQ(f.dd(dd_hdr(DdFlags::MS, 0x1002)), IntfPakStat::accepted());
  EXPECT_EQ(f.n->rw.state, NeighState::Full);
  const SentDd a2 = f.one();
  EXPECT_EQ(a2.dd.dd_seq, DdSeqNum(0x1002));
  EXPECT_EQ(a2.dd.flags, NONE);
  EXPECT_TRUE(a2.lsas.empty());
  // Nothing described in the last answer: nothing to hold.
  EXPECT_EQ(f.n->rw.db_summary.tx_last_timer, std::nullopt);
  EXPECT_FALSE(f.live(f.n->rw.dd.local.rxmt_timer));
}

// When the slave's answer to the master's last packet (M clear) is the one
// that drains its summary, that answer goes out with M clear and the
// master, seeing it, ends the exchange: the slave must end too, right after
// answering, and not wait in Exchange for a packet that never comes.
TEST(OspfDdExchange, SlaveEndsWhenItsLastAnswerDrainsTheSummary) {
  Fixture f;
  f.add_externals(79);  // 80 with our Router-LSA: 72, then 8
  const SentDd a0 = f.slave_exchange(0x1000);
  EXPECT_EQ(a0.dd.flags, DdFlags::M);
  EXPECT_EQ(a0.lsas.size(), PER_PACKET);

  EXPECT_EQ(f.dd(dd_hdr(DdFlags::MS, 0x1001)), IntfPakStat::accepted());
  const SentDd a1 = f.one();
  EXPECT_EQ(a1.dd.flags, NONE);
  EXPECT_EQ(a1.lsas.size(), 8u);
  EXPECT_EQ(f.n->rw.state, NeighState::Full);
  EXPECT_TRUE(f.live(f.n->rw.db_summary.tx_last_timer));
}

// ---------------------------------------------------------------- duplicates

TEST(OspfDdExchange, DuplicateIgnoredByMasterAnsweredBySlave) {
  {
    SCOPED_TRACE("master");
    Fixture f;
    f.add_externals(100);
    const SentDd p1 = f.master_exchange();
    const DdSeqNum seq = f.n->rw.dd.local.seq_tx;
    f.log.clear();
    // The slave's answer that made us master, again.
    EXPECT_EQ(f.dd(dd_hdr(NONE, seq.value() - 1)), IntfPakStat::dropped());
    EXPECT_EQ(f.n->rw.state, NeighState::Exchange);
    EXPECT_EQ(f.n->rw.dd.local.seq_tx, seq);
    EXPECT_EQ(f.n->rw.tx_retrans.db_desc, 0u);
    EXPECT_TRUE(f.sent().empty());
    EXPECT_EQ(f.level_of("Duplicate packet from RouterId(9.0.0.2) we are Master Exchange state, ignored"),
              Level::Warn)
        << f.log.text();
    // The exchange goes on where it was.
    EXPECT_EQ(f.dd(dd_hdr(NONE, seq.value())), IntfPakStat::accepted());
    const SentDd p2 = f.one();
    EXPECT_EQ(p2.dd.dd_seq.value(), p1.dd.dd_seq.value() + 1);
    EXPECT_EQ(p2.lsas.size(), 101 - PER_PACKET);
  }
  {
    SCOPED_TRACE("slave");
    Fixture f;
    f.add_externals(100);
    const SentDd a0 = f.slave_exchange(0x1000);
    ASSERT_EQ(a0.lsas.size(), PER_PACKET);
    f.log.clear();
    EXPECT_EQ(f.dd(dd_hdr(IMMS, 0x1000)), IntfPakStat::dropped());
    EXPECT_EQ(f.n->rw.state, NeighState::Exchange);
    const SentDd again = f.one();
    EXPECT_EQ(again.dd, a0.dd);
    EXPECT_EQ(keys(again.lsas), keys(a0.lsas));
    EXPECT_EQ(f.n->rw.tx_retrans.db_desc, 1u);
    EXPECT_EQ(f.level_of("Duplicate packet from RouterId(10.255.0.2) we are Slave Exchange state, retransmit"),
              Level::Warn)
        << f.log.text();
    // The master's next packet gets the rest.
    EXPECT_EQ(f.dd(dd_hdr(DdFlags::MS | DdFlags::M, 0x1001)), IntfPakStat::accepted());
    const SentDd a1 = f.one();
    EXPECT_EQ(a1.lsas.size(), 101 - PER_PACKET);
    EXPECT_EQ(a1.dd.flags, NONE);
  }
}

// ---------------------------------------------------------------- sequence mismatch

struct MismatchCase {
  const char* name;
  bool master;
  // The offending packet, given the number the next packet should carry.
  DdHdr (*pak)(std::uint32_t next);
};

TEST(OspfDdMismatch, InExchangeBackToExStart) {
  const MismatchCase cases[] = {
      {"slave: I set", false, +[](std::uint32_t s) { return dd_hdr(IMMS, s); }},
      {"slave: options changed", false,
       +[](std::uint32_t s) { return dd_hdr(DdFlags::MS, s, 1500, Opts::E | Opts::MC); }},
      {"slave: MS clear like ours", false, +[](std::uint32_t s) { return dd_hdr(DdFlags::M, s); }},
      {"slave: one ahead", false, +[](std::uint32_t s) { return dd_hdr(DdFlags::MS, s + 1); }},
      {"slave: one behind", false, +[](std::uint32_t s) { return dd_hdr(DdFlags::MS, s - 1); }},
      {"master: I set", true, +[](std::uint32_t s) { return dd_hdr(DdFlags::I, s); }},
      {"master: options changed", true, +[](std::uint32_t s) { return dd_hdr(NONE, s, 1500, Opts::E | Opts::MC); }},
      {"master: MS set like ours", true, +[](std::uint32_t s) { return dd_hdr(DdFlags::MS, s); }},
      {"master: one ahead", true, +[](std::uint32_t s) { return dd_hdr(NONE, s + 1); }},
      {"master: one behind", true, +[](std::uint32_t s) { return dd_hdr(DdFlags::M, s - 1); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.add_externals(100);  // a summary that outlasts one packet on either side
    std::uint32_t next;
    if (c.master) {
      f.master_exchange(NONE, {hdr_of(LsaType::Router, "9.0.0.2", "9.0.0.2", SEQ1)});
      next = f.n->rw.dd.local.seq_tx.value();
      ASSERT_EQ(f.n->rw.ls_req.len(), 1u);
    } else {
      f.slave_exchange(0x1000);
      next = 0x1001;
    }
    const DdSeqNum seq_before = f.n->rw.dd.local.seq_tx;
    const auto dd_timer = f.n->rw.dd.local.rxmt_timer;
    f.log.clear();

    EXPECT_EQ(f.dd(c.pak(next)), IntfPakStat::dropped());
    EXPECT_EQ(f.n->rw.state, NeighState::ExStart);
    EXPECT_EQ(f.level_of("Neigh event SeqNumberMismatch"), Level::Warn) << f.log.text();
    EXPECT_EQ(f.level_of("in state Exchange"), Level::Warn) << f.log.text();
    DdSeqNum want = seq_before;
    want.inc();
    EXPECT_EQ(f.n->rw.dd.local.seq_tx, want);
    EXPECT_EQ(f.n->rw.dd.local.flags, IMMS);
    EXPECT_EQ(f.n->rw.dd.local.rxmt_timer, dd_timer);
    EXPECT_TRUE(f.running(dd_timer));
    EXPECT_TRUE(f.n->rw.ls_req.is_empty());
    EXPECT_EQ(f.n->rw.stats.rx_drop.db_desc, 1u);
    EXPECT_EQ(f.area->rw.neigh_state_count.ex_start, 1u);
    EXPECT_EQ(f.area->rw.neigh_state_count.exchange, 0u);
    EXPECT_EQ(f.intf->rw.adj_count, 0u);
    const SentDd s = f.one();
    EXPECT_EQ(s.dd.flags, IMMS);
    EXPECT_EQ(s.dd.dd_seq, want);
    EXPECT_TRUE(s.lsas.empty());
  }
}

// After the exchange only the master's last packet may come again: a
// slave answers it again, a master ignores it; anything else starts over.
TEST(OspfDdMismatch, AfterTheExchange) {
  {
    SCOPED_TRACE("slave, duplicate");
    Fixture f;
    f.slave_exchange(0x1000);
    ASSERT_EQ(f.dd(dd_hdr(DdFlags::MS, 0x1001)), IntfPakStat::accepted());
    ASSERT_EQ(f.n->rw.state, NeighState::Full);
    const SentDd last = f.one();
    f.log.clear();
    EXPECT_EQ(f.dd(dd_hdr(DdFlags::MS, 0x1001)), IntfPakStat::dropped());
    EXPECT_EQ(f.n->rw.state, NeighState::Full);
    const SentDd again = f.one();
    EXPECT_EQ(again.dd, last.dd);
    EXPECT_TRUE(again.lsas.empty());
    EXPECT_EQ(f.n->rw.tx_retrans.db_desc, 1u);
    EXPECT_TRUE(f.log.contains("Duplicate, retransmit"));
  }
  {
    SCOPED_TRACE("master, duplicate");
    Fixture f;
    const SentDd p1 = f.master_exchange();
    ASSERT_EQ(f.dd(dd_hdr(NONE, p1.dd.dd_seq.value())), IntfPakStat::accepted());
    ASSERT_EQ(f.n->rw.state, NeighState::Full);
    f.log.clear();
    EXPECT_EQ(f.dd(dd_hdr(NONE, p1.dd.dd_seq.value())), IntfPakStat::dropped());
    EXPECT_EQ(f.n->rw.state, NeighState::Full);
    EXPECT_TRUE(f.sent().empty());
    EXPECT_EQ(f.level_of("Duplicate, ignore"), Level::Warn) << f.log.text();
  }
  const struct {
    const char* name;
    bool master;
    bool loading;
  } restarts[] = {{"slave, Full", false, false},
                  {"slave, Loading", false, true},
                  {"master, Full", true, false},
                  {"master, Loading", true, true}};
  for (const auto& c : restarts) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // The neighbour describes an LSA we lack when Loading is wanted.
    const std::vector<LsaHdr> lacking{hdr_of(LsaType::AsExternal, "172.30.0.0", "2.2.2.2", SEQ1)};
    const std::vector<LsaHdr> body = c.loading ? lacking : std::vector<LsaHdr>{};
    DdHdr last;
    if (c.master) {
      const SentDd p1 = f.master_exchange(NONE, body);
      last = dd_hdr(NONE, p1.dd.dd_seq.value());
    } else {
      f.slave_exchange(0x1000);
      last = dd_hdr(DdFlags::MS, 0x1001);
    }
    ASSERT_EQ(f.dd(last, c.master ? std::vector<LsaHdr>{} : body), IntfPakStat::accepted());
    ASSERT_EQ(f.n->rw.state, c.loading ? NeighState::Loading : NeighState::Full);
    f.sent();
    const auto ls_req_timer = f.n->rw.ls_req.rxmt_timer;
    const DdSeqNum seq = f.n->rw.dd.local.seq_tx;
    f.log.clear();
    DdHdr next = last;
    next.dd_seq.inc();
    EXPECT_EQ(f.dd(next), IntfPakStat::dropped());
    EXPECT_EQ(f.n->rw.state, NeighState::ExStart);
    EXPECT_EQ(f.level_of("packet is not a duplicate"), Level::Warn) << f.log.text();
    DdSeqNum want = seq;
    want.inc();
    const SentDd s = f.one();
    EXPECT_EQ(s.dd.flags, IMMS);
    EXPECT_EQ(s.dd.dd_seq, want);
    // ExStart retransmits again, the request list and its timer are gone.
    EXPECT_TRUE(f.running(f.n->rw.dd.local.rxmt_timer));
    EXPECT_TRUE(f.n->rw.ls_req.is_empty());
    EXPECT_FALSE(f.live(ls_req_timer));
    EXPECT_EQ(f.n->rw.ls_req.rxmt_timer, std::nullopt);
  }
}

// ---------------------------------------------------------------- the body

// Each described header is checked against our database: absent or newer
// goes on the request list, same or older does not. AS-external LSAs are
// looked up in the instance's database, the others in the area's.
TEST(OspfDdBody, NewerOrUnknownHeadersAreRequested) {
  Fixture f;
  const auto stored = std::vector<std::shared_ptr<Lsa>>{ext("172.16.1.0", "2.2.2.2", SEQ1 + 1, 1),
                                                        ext("172.16.2.0", "2.2.2.2", SEQ1 + 1, 1),
                                                        ext("172.16.3.0", "2.2.2.2", SEQ1 + 1, 1)};
  for (const auto& l : stored) ASSERT_EQ(f.inst.lsa_store(l, nullptr, CreatedBy::RxNotOrigin).flood_lsa, l);
  const LsaHdr absent_router = hdr_of(LsaType::Router, "9.0.0.2", "9.0.0.2", SEQ1);
  const LsaHdr absent_ext = hdr_of(LsaType::AsExternal, "172.16.9.0", "2.2.2.2", SEQ1);
  const LsaHdr same = hdr_of(LsaType::AsExternal, "172.16.1.0", "2.2.2.2", SEQ1 + 1, 2);
  const LsaHdr older = hdr_of(LsaType::AsExternal, "172.16.2.0", "2.2.2.2", SEQ1);
  const LsaHdr newer = hdr_of(LsaType::AsExternal, "172.16.3.0", "2.2.2.2", SEQ1 + 2);
  // Our own Router-LSA as we hold it.
  const LsaHdr ours = f.own_router();

  const SentDd p1 = f.master_exchange(NONE, {absent_router, same, older, ours, newer, absent_ext});
  std::vector<LsaHdrKey> requested;
  for (const auto& item : f.n->rw.ls_req) requested.push_back(item.lsa_hdr.key());
  EXPECT_EQ(requested, (std::vector<LsaHdrKey>{absent_router.key(), newer.key(), absent_ext.key()}));
  EXPECT_EQ(p1.lsas.size(), 4u);  // our Router-LSA and the three externals
  // The first LS Request goes out during the exchange (RFC 2328 10.9).
  ASSERT_EQ(f.ls_reqs.size(), 1u);

  // The exchange ends with that request outstanding: Loading, nothing
  // asked twice, the request's timer running.
  EXPECT_EQ(f.dd(dd_hdr(NONE, f.n->rw.dd.local.seq_tx.value())), IntfPakStat::accepted());
  EXPECT_EQ(f.n->rw.state, NeighState::Loading);
  EXPECT_TRUE(f.sent().empty());
  ASSERT_EQ(f.ls_reqs.size(), 1u);
  std::multiset<LsaHdrKey> asked;
  for (const auto& r : f.ls_reqs[0]) asked.insert(r.key());
  EXPECT_EQ(asked, (std::multiset<LsaHdrKey>(requested.begin(), requested.end())));
  EXPECT_TRUE(f.running(f.n->rw.ls_req.rxmt_timer));
  EXPECT_EQ(f.n->rw.stats.tx_ok.ls_req, 1u);
}

TEST(OspfDdBody, UnreadableHeadersMeanSequenceMismatch) {
  const LsaHdr unknown = hdr_of(LsaType::Router, "9.0.0.2", "9.0.0.2", SEQ1);
  Bytes type9 = lsa_hdr_bytes(hdr_of(LsaType::AsExternal, "172.16.9.0", "2.2.2.2", SEQ1));
  type9[3] = 9;
  const struct {
    const char* name;
    Bytes tail;
    const char* line;
    bool error;
  } cases[] = {
      // 30 bytes: one header and 10 bytes of the next.
      {"truncated", Bytes(10, 0), "Rx DbDesc truncated LSA header, exp min 20, got 10", false},
      // An LS type outside 1 to 5 is logged as an error.
      {"LS type 9", type9, "io read fail Unknown LSA Type 9", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    if (c.error) f.expected_errors.push_back("io read fail");
    f.exstart(LO);
    const DdSeqNum x = f.n->rw.dd.local.seq_tx;
    f.log.clear();
    EXPECT_EQ(f.dd(dd_hdr(NONE, x.value()), {unknown}, c.tail), IntfPakStat::dropped());
    EXPECT_TRUE(f.log.contains(c.line)) << f.log.text();
    // The first header was taken before the rest failed; leaving Exchange
    // then emptied the list again.
    EXPECT_EQ(f.log.count("Body push on to request queue"), 1u);
    EXPECT_EQ(f.level_of("Neigh event SeqNumberMismatch"), Level::Warn);
    EXPECT_EQ(f.n->rw.state, NeighState::ExStart);
    EXPECT_TRUE(f.n->rw.ls_req.is_empty());
    EXPECT_EQ(f.n->rw.stats.rx_drop.db_desc, 1u);
    EXPECT_EQ(f.n->rw.stats.rx_ok.db_desc, 0u);
    const SentDd s = f.one();
    EXPECT_EQ(s.dd.flags, IMMS);
    EXPECT_TRUE(s.lsas.empty());
  }
}

// ---------------------------------------------------------------- the slave's last packet

// The slave at the end of an exchange whose final answer described LSAs:
// 80 LSAs go out as 72 and 8, so the answer to the master's last packet
// carries 8.
struct HeldLast : Fixture {
  SentDd last;
  DdHdr masters_last = dd_hdr(DdFlags::MS, 0x1001);

  HeldLast() {
    add_externals(79);
    slave_exchange(0x1000);
    EXPECT_EQ(dd(masters_last), IntfPakStat::accepted());
    last = one();
  }
};

TEST(OspfDdLast, SlaveHoldsItsLastAnswerForTheDeadInterval) {
  HeldLast f;
  ASSERT_EQ(f.last.lsas.size(), 8u);
  ASSERT_EQ(f.n->rw.state, NeighState::Full);
  const auto timer = f.n->rw.db_summary.tx_last_timer;
  ASSERT_TRUE(f.running(timer));
  EXPECT_EQ(f.area->solo.timers.get(*timer)->duration, 40s);

  // Within the dead interval, the master's repeat gets the same answer.
  f.run(30);
  f.sent();
  EXPECT_EQ(f.dd(f.masters_last), IntfPakStat::dropped());
  SentDd again = f.one();
  EXPECT_EQ(again.dd, f.last.dd);
  EXPECT_EQ(keys(again.lsas), keys(f.last.lsas));
  EXPECT_FALSE(f.n->rw.db_summary.tx_last_too_late);

  // Past it, the answer is empty.
  f.run(11);
  EXPECT_FALSE(f.live(timer));
  EXPECT_TRUE(f.n->rw.db_summary.tx_last_too_late);
  EXPECT_TRUE(f.n->rw.db_summary.tx_next.empty());
  f.sent();
  EXPECT_EQ(f.dd(f.masters_last), IntfPakStat::dropped());
  again = f.one();
  EXPECT_EQ(again.dd, f.last.dd);
  EXPECT_TRUE(again.lsas.empty());
  EXPECT_EQ(f.n->rw.state, NeighState::Full);
  EXPECT_EQ(f.n->rw.tx_retrans.db_desc, 2u);
}

TEST(OspfDdLast, HoldEndsWithTheAdjacency) {
  {
    SCOPED_TRACE("sequence mismatch");
    HeldLast f;
    const auto timer = f.n->rw.db_summary.tx_last_timer;
    ASSERT_TRUE(f.live(timer));
    DdHdr next = f.masters_last;
    next.dd_seq.inc();
    EXPECT_EQ(f.dd(next), IntfPakStat::dropped());
    EXPECT_EQ(f.n->rw.state, NeighState::ExStart);
    EXPECT_FALSE(f.live(timer));
    EXPECT_EQ(f.n->rw.db_summary.tx_last_timer, std::nullopt);
    // What the neighbour keeps in ExStart: its inactivity and DD
    // retransmission timers, and, as it entered ExStart once already
    // within this second, the one that ends the second its state-change
    // line was held back for.
    EXPECT_EQ(f.neigh_timers(f.n->to_string()), 3u);
    EXPECT_TRUE(f.n->rw.state_log_timer.has_value());
  }
  {
    SCOPED_TRACE("neighbour removed");
    HeldLast f;
    const auto timer = f.n->rw.db_summary.tx_last_timer;
    ASSERT_TRUE(f.live(timer));
    const std::string name = f.n->to_string();
    std::weak_ptr<OspfNeigh> weak = f.n;
    f.n->fsm(f.inst, *f.area, *f.intf, NeighEvent::KillNbr);
    f.n.reset();
    f.pass();
    EXPECT_TRUE(weak.expired());
    EXPECT_TRUE(f.intf->child.ospf_neighs.empty());
    EXPECT_FALSE(f.live(timer));
    EXPECT_EQ(f.neigh_timers(name), 0u);
  }
}

// ---------------------------------------------------------------- DD retransmission

TEST(OspfDdRxmt, TimerResendsTheOutstandingPacket) {
  {
    SCOPED_TRACE("ExStart");
    Fixture f;
    const SentDd first = f.exstart(HI);
    f.log.clear();
    f.run(6);
    const SentDd again = f.one();
    EXPECT_EQ(again.dd, first.dd);
    EXPECT_TRUE(again.lsas.empty());
    EXPECT_EQ(f.n->rw.tx_retrans.db_desc, 1u);
    EXPECT_EQ(f.level_of("stalled at sequence number"), Level::Warn) << f.log.text();
  }
  {
    SCOPED_TRACE("master in Exchange");
    Fixture f;
    f.add_externals(3);
    const SentDd p1 = f.master_exchange();
    f.log.clear();
    f.run(6);
    const SentDd again = f.one();
    EXPECT_EQ(again.dd, p1.dd);
    EXPECT_EQ(keys(again.lsas), keys(p1.lsas));
    EXPECT_EQ(again.lsas.size(), 4u);
    EXPECT_EQ(f.n->rw.tx_retrans.db_desc, 1u);
    EXPECT_EQ(f.level_of("stalled at sequence number"), Level::Warn) << f.log.text();
    // The answer still finds the exchange where it was.
    EXPECT_EQ(f.dd(dd_hdr(NONE, p1.dd.dd_seq.value())), IntfPakStat::accepted());
    EXPECT_EQ(f.n->rw.state, NeighState::Full);
  }
  {
    SCOPED_TRACE("slave in Exchange");
    Fixture f;
    f.add_externals(100);
    f.slave_exchange(0x1000);
    f.log.clear();
    f.run(12);
    EXPECT_TRUE(f.sent().empty());
    EXPECT_EQ(f.n->rw.tx_retrans.db_desc, 0u);
    EXPECT_FALSE(f.log.contains("stalled"));
    EXPECT_EQ(f.n->rw.state, NeighState::Exchange);
  }
}

// ---------------------------------------------------------------- the summary list

// The area's LSAs come first, then the AS's; each header carries the age
// the LSA has now, not the one it was installed with.
TEST(OspfDdSummary, AreaThenAsWithCurrentAges) {
  Fixture f;
  const auto other_router = Lsa::make(
      LsaHdr::make_plain(5, Opts::E, LsaType::Router, lsid("2.2.2.2"), rid("2.2.2.2"), LsaSeqNum(SEQ1), 0x1, 24),
      LsaBody::router({}));
  ASSERT_EQ(f.area->lsa_store(other_router, nullptr, CreatedBy::RxNotOrigin).flood_lsa, other_router);
  f.add_externals(3, 5);
  f.run(100);

  const SentDd a0 = f.slave_exchange(0x1000);
  ASSERT_EQ(a0.lsas.size(), 5u);
  EXPECT_EQ(a0.lsas[0].lsa_type, LsaType::Router);
  EXPECT_EQ(a0.lsas[1].lsa_type, LsaType::Router);
  std::set<LsaHdrKey> routers{a0.lsas[0].key(), a0.lsas[1].key()};
  EXPECT_EQ(routers, (std::set<LsaHdrKey>{f.own_router().key(), other_router->hdr.key()}));
  for (std::size_t k = 0; k < a0.lsas.size(); ++k) {
    SCOPED_TRACE(k);
    if (k >= 2) {
      EXPECT_EQ(a0.lsas[k].lsa_type, LsaType::AsExternal);
    }
    const bool ours = a0.lsas[k].key() == f.own_router().key();
    // Ours was originated at age 0 when the interface came up.
    EXPECT_EQ(a0.lsas[k].lsa_age, ours ? 100 : 105);
  }
}

// A MaxAge LSA is not described: it goes onto the retransmission list,
// whose timer starts.
TEST(OspfDdSummary, MaxAgeLsasGoToTheRetransmissionList) {
  Fixture f;
  const auto live = f.add_externals(2);
  const auto dying = ext("172.31.0.0", "2.2.2.2", SEQ1, 3595);
  ASSERT_EQ(f.inst.lsa_store(dying, nullptr, CreatedBy::RxNotOrigin).flood_lsa, dying);
  f.run(6);

  const SentDd a0 = f.slave_exchange(0x1000);
  std::set<LsaHdrKey> described;
  for (const auto& h : a0.lsas) described.insert(h.key());
  EXPECT_EQ(described, (std::set<LsaHdrKey>{f.own_router().key(), live[0]->hdr.key(), live[1]->hdr.key()}));
  EXPECT_EQ(f.n->rw.ls_retrans.len(), 1u);
  EXPECT_TRUE(f.n->lsa_is_on_retrans_list(*dying));
  EXPECT_EQ(dying->hdr.lsa_age_get(), 3600);
  EXPECT_TRUE(f.running(f.n->rw.ls_retrans.rxmt_timer));
}

// An exchange abandoned half-way leaves nothing behind: falling back to
// ExStart empties the summary, and the next Exchange describes a fresh
// snapshot of the whole database, without complaint.
TEST(OspfDdSummary, ReenteringExchangeStartsAfresh) {
  Fixture f;
  f.add_externals(149);
  f.master_exchange();
  ASSERT_EQ(f.n->rw.db_summary.db.size(), 150 - PER_PACKET);
  ASSERT_EQ(f.dd(dd_hdr(DdFlags::I, f.n->rw.dd.local.seq_tx.value())), IntfPakStat::dropped());
  ASSERT_EQ(f.n->rw.state, NeighState::ExStart);
  EXPECT_TRUE(f.n->rw.db_summary.db.empty());
  EXPECT_TRUE(f.n->rw.db_summary.tx_next.empty());
  f.sent();

  f.log.clear();
  EXPECT_EQ(f.dd(dd_hdr(NONE, f.n->rw.dd.local.seq_tx.value())), IntfPakStat::accepted());
  EXPECT_EQ(f.n->rw.state, NeighState::Exchange);
  EXPECT_FALSE(f.log.contains("DB Summary is not empty")) << f.log.text();
  std::set<LsaHdrKey> described;
  int packets = 0;
  for (auto s = f.sent(); !s.empty() && packets < 5; s = f.sent()) {
    for (const auto& p : s) {
      ++packets;
      for (const auto& h : p.lsas) EXPECT_TRUE(described.insert(h.key()).second);
    }
    if (f.n->rw.state != NeighState::Exchange) break;
    f.dd(dd_hdr(NONE, f.n->rw.dd.local.seq_tx.value()));
  }
  EXPECT_EQ(packets, 3);
  EXPECT_EQ(described.size(), 150u);
  EXPECT_EQ(f.n->rw.state, NeighState::Full);
}

// ---------------------------------------------------------------- where packets go

TEST(OspfDdDst, PointToPointToAllSpfRoutersBroadcastToTheNeighbour) {
  {
    SCOPED_TRACE("point-to-point");
    Fixture f;
    const SentDd first = f.exstart(HI);
    EXPECT_EQ(first.dst, ALL_SPF);
    EXPECT_EQ(first.src, OUR_PTP);
    f.dd(dd_hdr(IMMS, 0x1000));
    EXPECT_EQ(f.one().dst, ALL_SPF);
  }
  {
    SCOPED_TRACE("broadcast");
    Fixture f;
    f.intf = f.add_on_new(3, OsIntfType::Broadcast, "10.0.0.1/24");
    f.intf->fsm(f.inst, *f.area, OspfIntfEvent::IntfUp);
    f.drain();
    // The neighbour claims DR: we become BDR and open the exchange.
    Hello h = f.hello_for();
    h.dr_ip = ip("10.0.0.2");
    f.hello(HI, ip("10.0.0.2"), h);
    ASSERT_TRUE(f.n);
    ASSERT_EQ(f.n->rw.state, NeighState::ExStart);
    const SentDd first = f.one();
    EXPECT_EQ(first.dst, ip("10.0.0.2"));
    EXPECT_EQ(first.src, ip("10.0.0.1"));
    EXPECT_EQ(f.dd(dd_hdr(IMMS, 0x1000)), IntfPakStat::accepted());
    const SentDd answer = f.one();
    EXPECT_EQ(answer.dst, ip("10.0.0.2"));
    EXPECT_EQ(answer.dd.dd_seq, DdSeqNum(0x1000));
  }
}

}  // namespace
}  // namespace quarnrtd
