// OSPF neighbours as the receive path makes and drives them: packets built
// with the packet codec go through `OspfIntf::rx_ospf`, and the test looks
// at what follows: the header and Hello checks and their drop counters,
// neighbour creation and its cap, the neighbour state machine (Init,
// TwoWay, ExStart, back to Init, Down), the inactivity timer in the area's
// timer set, the area's per-state counts, removal by the task walk or with
// the interface, the DR/BDR claims that reach the interface state machine,
// the neighbour list of our own Hellos, and the limit over the lines that
// an interface's neighbours set off.
#include <algorithm>
#include <chrono>
#include <cstdint>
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
#include "packet/src/ospfv2.h"
#include "src/config/config.h"
#include "src/core/internal_event.h"
#include "src/os/os_intf.h"
#include "src/ospf/lsa_origin.h"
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
using ospf::NeighState;
using ospf::NeighStateCount;
using ospf::OspfIntf;
using ospf::OspfIntfEvent;
using ospf::OspfIntfState;
using ospf::OspfNeigh;
using os_intf::OsIntf;
using os_intf::OsIntfType;
using packet::ospf::AreaId;
using packet::ospf::IntfId;
using packet::ospf::PacketType;
using packet::ospf::RouterId;
using packet::ospfv2::DdFlags;
using packet::ospfv2::Hdr;
using packet::ospfv2::HdrAuType;
using packet::ospfv2::Hello;
using packet::ospfv2::Opts;
using testutil::Bytes;
using testutil::ip;
using testutil::rid;

const RouterId US = rid("10.0.0.1");

// One received OSPF packet before it is written: the header fields a test
// varies and, for a Hello, its body.
struct Pak {
  RouterId from;
  Hello hello;
  AreaId area = AreaId::from_u32(0);
  HdrAuType au = HdrAuType::AuNone;
};

Bytes hello_bytes(const Pak& p) {
  bufrw::BufRw buf = bufrw::BufRw::new_write(1500);
  auto n = p.hello.write_be(buf);
  EXPECT_TRUE(n.ok());
  const Hdr hdr{PacketType::Hello, static_cast<std::uint16_t>(*n + packet::ospfv2::OSPF_HDR_LEN), p.from, p.area,
                p.au, 0};
  EXPECT_TRUE(hdr.write_be(buf).ok());
  return testutil::payload(buf);
}

// A packet of another type with a small body of that type; the receive
// path does not read past the header for these yet.
Bytes other_bytes(PacketType t, RouterId from) {
  bufrw::BufRw buf = bufrw::BufRw::new_write(1500);
  switch (t) {
    case PacketType::DbDesc: {
      const packet::ospfv2::DdHdr dd{packet::ospf::OspfMtu(1500), Opts::E, DdFlags::I | DdFlags::M | DdFlags::MS,
                                     packet::ospf::DdSeqNum(7)};
      EXPECT_TRUE(dd.write_be(buf).ok());
      break;
    }
    case PacketType::LsReq: EXPECT_TRUE(packet::ospfv2::LsReq{}.write_be(buf).ok()); break;
    case PacketType::LsUpdate: EXPECT_TRUE(buf.prepend_u32_be(0).ok()); break;  // no LSA
    case PacketType::LsAck: EXPECT_TRUE(buf.prepend_zeros(20).ok()); break;     // one LSA header
    case PacketType::Hello: ADD_FAILURE() << "use hello_bytes"; break;
  }
  const Hdr hdr{t, static_cast<std::uint16_t>(buf.payload_len() + packet::ospfv2::OSPF_HDR_LEN), from,
                AreaId::from_u32(0), HdrAuType::AuNone, 0};
  EXPECT_TRUE(hdr.write_be(buf).ok());
  return testutil::payload(buf);
}

// The OSPF header and Hello of a queued packet.
std::pair<Hdr, Hello> read_hello(const bufrw::BufRw& sent) {
  auto rd = testutil::read_buf(testutil::payload(sent));
  auto hdr = Hdr::read_be(rd);
  EXPECT_TRUE(hdr.ok()) << hdr.error().text;
  if (!hdr) return {};
  auto hello = Hello::read_be(rd, hdr->packet_len);
  EXPECT_TRUE(hello.ok()) << hello.error().text;
  if (!hello) return {*hdr, {}};
  return {*hdr, *hello};
}

// One instance (router id 10.0.0.1, `US`) with area 0, whose interfaces the
// test adds and drives by hand.
struct Fixture : testutil::ErrorCheck, testutil::OspfFixture {
  // The OS interfaces of the added interfaces, by id.
  std::map<std::uint32_t, std::shared_ptr<OsIntf>> os;

  // The interface of `prefix` (none: point-to-point, unnumbered) on a new
  // OS interface, placed in the area's list as the area's hooks do.
  std::shared_ptr<OspfIntf> add(std::uint32_t id, OsIntfType type, std::optional<const char*> prefix,
                                std::uint8_t priority = 1, std::uint32_t mtu = 1500) {
    auto o = testutil::make_os_intf(id, type, prefix.value_or(testutil::UNNUMBERED_OS_PREFIX), mtu);
    os[id] = o;
    config::OspfIntf conf;
    conf.priority = priority;
    return add_on(*o, prefix, conf);
  }
  // Added and brought up (Wait, DrOther or Ptp); the first Hello is
  // dropped from the queue.
  std::shared_ptr<OspfIntf> up(std::uint32_t id, OsIntfType type, std::optional<const char*> prefix,
                               std::uint8_t priority = 1, std::uint32_t mtu = 1500) {
    auto i = add(id, type, prefix, priority, mtu);
    i->fsm(inst, *area, OspfIntfEvent::IntfUp);
    drain();
    return i;
  }

  // A Hello as this interface's own would be, listing no one.
  static Hello hello_for(const OspfIntf& i) {
    Hello h;
    if (auto p = i.ipv4_prefix(); p && i.check_hello_mask()) h.net_mask = p->mask();
    h.hello_interval = 10;
    h.options = Opts::E;
    h.priority = 1;
    h.dead_interval = 40;
    return h;
  }

  IntfPakStat rx(const std::shared_ptr<OspfIntf>& i, const Bytes& bytes, Ipv4Addr src) {
    auto buf = testutil::read_buf(bytes);
    return i->rx_ospf(inst, *area, i, buf, src);
  }
  IntfPakStat rx_hello(const std::shared_ptr<OspfIntf>& i, RouterId from, Ipv4Addr src, const Hello& h) {
    return rx(i, hello_bytes(Pak{from, h}), src);
  }
  // A Hello from `from` at `src` that lists us (or not).
  IntfPakStat hello(const std::shared_ptr<OspfIntf>& i, RouterId from, Ipv4Addr src, bool lists_us) {
    Hello h = hello_for(*i);
    if (lists_us) h.neighs = {US};
    return rx_hello(i, from, src, h);
  }

  std::shared_ptr<OspfNeigh> neigh(const OspfIntf& i, Ipv4Addr src, RouterId id) const {
    return i.rx_neigh_get(src, id);
  }

  // Timers of the set whose description starts with `prefix` and that are
  // not deleted.
  std::size_t live_timers(std::string_view prefix) const {
    std::size_t n = 0;
    const auto& ts = area->solo.timers;
    for (std::size_t k = 0; k < ts.len(); ++k) {
      if (ts.at(k).desc.starts_with(prefix) && !ts.at(k).deleted) ++n;
    }
    return n;
  }
  // The timer exists and is not deleted.
  bool live(std::optional<TimerId> id) const {
    if (!id) return false;
    const Timer* t = area->solo.timers.get(*id);
    return t != nullptr && !t->deleted;
  }

  NeighStateCount& counts() { return area->rw.neigh_state_count; }

  void pass() { area->loop_tasks(inst); }
  // `seconds` of main loop, a pass each half second (a timer set that
  // goes a whole second unpolled reports the clock as unstable).
  void run(int seconds) {
    for (int k = 0; k < 2 * seconds; ++k) {
      clk.advance(500ms);
      pass();
    }
  }

  // The queued events as text; sent Hellos also as their packets.
  std::vector<std::pair<Hdr, Hello>> hellos;
  std::vector<std::string> drain() {
    return OspfFixture::drain([this](const InternalEvent::Ospfv2TxPak& tx) {
      const auto payload = testutil::payload(tx.buf);
      if (payload.size() > 1 && payload[1] == 1) hellos.push_back(read_hello(tx.buf));
    });
  }
};

NeighStateCount only(NeighState s, std::uint16_t n) {
  NeighStateCount c;
  c[s] = n;
  return c;
}

std::optional<Level> level_of(const base::log::Capture& cap, std::string_view needle) {
  for (const auto& r : cap.records()) {
    if (r.message.find(needle) != std::string::npos) return r.level;
  }
  return std::nullopt;
}

const RouterId A_ID = rid("10.255.0.2");
const Ipv4Addr A_IP = ip("10.0.0.2");

// ---------------------------------------------------------------- checks

struct SanityCase {
  const char* name;
  bool ptp;
  void (*change)(Pak&);
  // Part of the reason in the drop line; none when the Hello passes.
  const char* reason;
};

TEST(OspfNeighRx, HeaderAndHelloChecks) {
  const SanityCase cases[] = {
      {"as sent", false, +[](Pak&) {}, nullptr},
      {"our router id", false, +[](Pak& p) { p.from = US; }, "Duplicate RouterId(10.0.0.1) on subnet"},
      {"router id 0.0.0.0", false, +[](Pak& p) { p.from = rid("0.0.0.0"); }, "Missing Router ID"},
      {"area 0.0.0.1", false, +[](Pak& p) { p.area = AreaId::from_u32(1); }, "Area mismatch"},
      {"simple password", false, +[](Pak& p) { p.au = HdrAuType::AuSimple; }, "Authentication"},
      {"cryptographic", false, +[](Pak& p) { p.au = HdrAuType::AuCrypto; }, "Authentication"},
      {"hello 11", false, +[](Pak& p) { p.hello.hello_interval = 11; }, "Hello interval mismatch"},
      {"hello 9", false, +[](Pak& p) { p.hello.hello_interval = 9; }, "Hello interval mismatch"},
      {"dead 41", false, +[](Pak& p) { p.hello.dead_interval = 41; }, "Dead interval mismatch"},
      {"dead 39", false, +[](Pak& p) { p.hello.dead_interval = 39; }, "Dead interval mismatch"},
      {"mask /16 on broadcast", false, +[](Pak& p) { p.hello.net_mask = ip("255.255.0.0"); }, "mask mismatch"},
      {"mask 0 on broadcast", false, +[](Pak& p) { p.hello.net_mask = ip("0.0.0.0"); }, "mask mismatch"},
      {"mask /16 on point-to-point", true, +[](Pak& p) { p.hello.net_mask = ip("255.255.0.0"); }, nullptr},
      {"mask /30 on point-to-point", true, +[](Pak& p) { p.hello.net_mask = ip("255.255.255.252"); }, nullptr},
      {"options E|L", false, +[](Pak& p) { p.hello.options = Opts::E | Opts::L; }, nullptr},
      {"options E|DC", false, +[](Pak& p) { p.hello.options = Opts::E | Opts::DC; }, nullptr},
      {"options E|MC", false, +[](Pak& p) { p.hello.options = Opts::E | Opts::MC; }, nullptr},
      {"options E and unnamed 0x41", false, +[](Pak& p) { p.hello.options = Opts(std::uint8_t{0x43}); }, nullptr},
      {"options without E", false, +[](Pak& p) { p.hello.options = Opts::L; }, "Options mismatch"},
      {"options E|NP", false, +[](Pak& p) { p.hello.options = Opts::E | Opts::NP; }, "Options mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto i = c.ptp ? f.up(4, OsIntfType::PointToPoint, std::nullopt) : f.up(3, OsIntfType::Broadcast, "10.0.0.1/24");
    const Ipv4Addr src = c.ptp ? ip("192.0.2.10") : A_IP;
    Pak p{A_ID, Fixture::hello_for(*i)};
    c.change(p);
    auto& cap = f.log;
    cap.clear();
    const IntfPakStat r = f.rx(i, hello_bytes(p), src);
    const auto& st = i->rw_stats.stats;
    if (c.reason == nullptr) {
      EXPECT_EQ(r, IntfPakStat::accepted());
      EXPECT_EQ(st.rx_ok.hello, 1u);
      EXPECT_EQ(st.rx_drop, OspfPakCount{});
      ASSERT_EQ(i->child.ospf_neighs.size(), 1u);
      EXPECT_EQ(i->child.ospf_neighs[0]->rw.state, NeighState::Init);
      EXPECT_EQ(f.counts(), only(NeighState::Init, 1));
      EXPECT_FALSE(cap.contains("sanity failed")) << cap.text();
    } else {
      EXPECT_EQ(r, IntfPakStat::dropped());
      OspfPakCount want;
      want.hello = 1;
      EXPECT_EQ(st.rx_drop, want);
      EXPECT_EQ(st.rx_ok, OspfPakCount{});
      EXPECT_TRUE(i->child.ospf_neighs.empty());
      EXPECT_EQ(f.counts(), NeighStateCount{});
      EXPECT_EQ(f.live_timers("InactiveTimer"), 0u);
      EXPECT_EQ(level_of(cap, "Rx OSPF Header sanity failed: "), Level::Warn) << cap.text();
      EXPECT_TRUE(cap.contains(c.reason)) << cap.text();
    }
  }
}

// The checks come before the look-up: a known neighbour's bad Hello counts
// on the interface alone and neither changes the neighbour nor restarts its
// inactivity timer.
TEST(OspfNeighRx, BadHelloFromKnownNeighbourLeavesItAlone) {
  Fixture f;
  auto i = f.up(3, OsIntfType::Broadcast, "10.0.0.1/24");
  f.hello(i, A_ID, A_IP, true);
  auto n = f.neigh(*i, A_IP, A_ID);
  ASSERT_TRUE(n);
  ASSERT_EQ(n->rw.state, NeighState::TwoWay);
  const Timer* t = f.area->solo.timers.get(*n->rw.inactivity_timer);
  const auto trigger = t->trigger;

  f.clk.advance(5s);
  Hello h = Fixture::hello_for(*i);
  h.neighs = {US};
  h.hello_interval = 5;
  EXPECT_EQ(f.rx_hello(i, A_ID, A_IP, h), IntfPakStat::dropped());
  EXPECT_EQ(i->rw_stats.stats.rx_drop.hello, 1u);
  EXPECT_EQ(n->rw.stats.rx_drop.hello, 0u);
  EXPECT_EQ(n->rw.stats.rx_ok.hello, 1u);
  EXPECT_EQ(n->rw.state, NeighState::TwoWay);
  EXPECT_EQ(f.area->solo.timers.get(*n->rw.inactivity_timer)->trigger, trigger);
}

// What the wire may hold that the codec refuses: a header whose checksum
// fails, and a Hello shorter than its fixed part. Dropped, no neighbour.
TEST(OspfNeighRx, MalformedPacketsAreDropped) {
  Fixture f;
  auto i = f.up(3, OsIntfType::Broadcast, "10.0.0.1/24");
  Bytes good = hello_bytes(Pak{A_ID, Fixture::hello_for(*i)});

  Bytes bad_sum = good;
  bad_sum[12] ^= 0xFF;  // the checksum
  // A header that is sound by itself but gives the Hello 16 bytes, 4 fewer
  // than its fixed part.
  bufrw::BufRw w = bufrw::BufRw::new_write(1500);
  ASSERT_TRUE(w.prepend_bytes(std::span<const std::uint8_t>(good.data() + 24, 16)).ok());
  const Hdr short_hdr{PacketType::Hello, 40, A_ID, AreaId::from_u32(0), HdrAuType::AuNone, 0};
  ASSERT_TRUE(short_hdr.write_be(w).ok());
  const Bytes short_body = testutil::payload(w);

  auto& cap = f.log;
  cap.clear();
  EXPECT_EQ(f.rx(i, bad_sum, A_IP), IntfPakStat::dropped());
  EXPECT_TRUE(cap.contains("Rx OSPF Header")) << cap.text();
  EXPECT_EQ(f.rx(i, short_body, A_IP), IntfPakStat::dropped());
  EXPECT_EQ(level_of(cap, "Rx OSPF Header sanity failed: \"Rx Pak Hello ignore"), Level::Warn) << cap.text();
  EXPECT_EQ(i->rw_stats.stats.rx_drop.hello, 1u);
  EXPECT_TRUE(i->child.ospf_neighs.empty());
  EXPECT_EQ(f.counts(), NeighStateCount{});

  // The intact packet still makes the neighbour.
  EXPECT_EQ(f.rx(i, good, A_IP), IntfPakStat::accepted());
  EXPECT_EQ(i->child.ospf_neighs.size(), 1u);
}

// ---------------------------------------------------------------- creation

TEST(OspfNeighRx, HelloFromNewSourceMakesInitNeighbour) {
  Fixture f;
  auto i = f.up(3, OsIntfType::Broadcast, "10.0.0.1/24");
  Hello h = Fixture::hello_for(*i);
  h.priority = 7;
  h.options = Opts::E | Opts::L;
  h.dr_ip = ip("10.0.0.9");
  h.bdr_ip = ip("10.0.0.8");
  EXPECT_EQ(f.rx_hello(i, A_ID, A_IP, h), IntfPakStat::accepted());

  ASSERT_EQ(i->child.ospf_neighs.size(), 1u);
  auto n = i->child.ospf_neighs[0];
  EXPECT_EQ(n->to_string(), "RouterId(10.255.0.2) V4(10.0.0.2)");
  EXPECT_EQ(n->ro.ospf_intf.lock(), i);
  EXPECT_EQ(n->rw.state, NeighState::Init);
  EXPECT_EQ(n->ro.options, Opts::E | Opts::L);
  EXPECT_EQ(n->rw.priority, 7);
  EXPECT_EQ(n->rw.dr, ip("10.0.0.9"));
  EXPECT_EQ(n->rw.bdr, ip("10.0.0.8"));
  EXPECT_EQ(n->rw.stats.rx_ok.hello, 1u);
  EXPECT_EQ(i->rw_stats.stats.rx_ok.hello, 1u);
  EXPECT_EQ(f.counts(), only(NeighState::Init, 1));

  // One inactivity timer of the dead interval, running.
  EXPECT_EQ(f.live_timers("InactiveTimer"), 1u);
  ASSERT_TRUE(f.live(n->rw.inactivity_timer));
  const Timer* t = f.area->solo.timers.get(*n->rw.inactivity_timer);
  EXPECT_EQ(t->desc, "InactiveTimer RouterId(10.255.0.2) V4(10.0.0.2)");
  EXPECT_EQ(t->duration, 40s);
  EXPECT_EQ(t->timer_type, TimerType::OneShot);
  EXPECT_TRUE(t->is_running());
  // Neither a DD timer nor pending work.
  EXPECT_FALSE(n->rw.dd.local.rxmt_timer);
  EXPECT_TRUE(n->rw.pending_tasks.is_empty());

  // Its second Hello finds it rather than making another.
  f.hello(i, A_ID, A_IP, false);
  EXPECT_EQ(i->child.ospf_neighs.size(), 1u);
  EXPECT_EQ(n->rw.stats.rx_ok.hello, 2u);
  EXPECT_EQ(f.live_timers("InactiveTimer"), 1u);
}

TEST(OspfNeighRx, OnlyAHelloMakesANeighbour) {
  for (PacketType t : {PacketType::DbDesc, PacketType::LsReq, PacketType::LsUpdate, PacketType::LsAck}) {
    SCOPED_TRACE(base::to_debug(t));
    Fixture f;
    auto i = f.up(3, OsIntfType::Broadcast, "10.0.0.1/24");
    auto& cap = f.log;
    cap.clear();
    EXPECT_EQ(f.rx(i, other_bytes(t, A_ID), A_IP), IntfPakStat::dropped());
    OspfPakStats want;
    want.tx_ok.hello = 1;  // the Hello of IntfUp
    want.rx_drop[t] = 1;
    EXPECT_EQ(i->rw_stats.stats, want);
    EXPECT_TRUE(i->child.ospf_neighs.empty());
    EXPECT_EQ(f.counts(), NeighStateCount{});
    EXPECT_EQ(f.live_timers("InactiveTimer"), 0u);
    EXPECT_EQ(level_of(cap, "Rx OSPF neigh new failed"), Level::Warn) << cap.text();
  }
}

// ---------------------------------------------------------------- two-way

TEST(OspfNeighRx, TwoWayOnBroadcastInWaitGoesNoFurther) {
  Fixture f;
  auto i = f.up(3, OsIntfType::Broadcast, "10.0.0.1/24");
  ASSERT_EQ(i->rw.state, OspfIntfState::Wait);
  f.hello(i, A_ID, A_IP, false);
  auto n = f.neigh(*i, A_IP, A_ID);
  ASSERT_TRUE(n);
  const auto seq = n->rw.dd.local.seq_tx;

  f.hello(i, A_ID, A_IP, true);
  EXPECT_EQ(n->rw.state, NeighState::TwoWay);
  EXPECT_EQ(f.counts(), only(NeighState::TwoWay, 1));
  // No adjacency is formed before the election.
  EXPECT_EQ(i->rw.state, OspfIntfState::Wait);
  EXPECT_FALSE(n->rw.dd.local.rxmt_timer);
  EXPECT_EQ(n->rw.dd.local.flags, DdFlags::MS);
  EXPECT_EQ(n->rw.dd.local.seq_tx, seq);
  EXPECT_EQ(f.live_timers("InactiveTimer"), 1u);

  // Further Hellos keep it there.
  f.hello(i, A_ID, A_IP, true);
  EXPECT_EQ(n->rw.state, NeighState::TwoWay);
  EXPECT_EQ(n->rw.stats.rx_ok.hello, 3u);
}

TEST(OspfNeighRx, TwoWayOnPointToPointStartsTheExchange) {
  Fixture f;
  auto i = f.up(4, OsIntfType::PointToPoint, std::nullopt);
  ASSERT_EQ(i->rw.state, OspfIntfState::Ptp);
  const Ipv4Addr peer = ip("192.0.2.10");
  f.hello(i, A_ID, peer, false);
  auto n = f.neigh(*i, ip("0.0.0.0"), A_ID);  // keyed by router id
  ASSERT_TRUE(n);
  ASSERT_EQ(n->rw.state, NeighState::Init);
  packet::ospf::DdSeqNum seq = n->rw.dd.local.seq_tx;
  seq.inc();

  f.hello(i, A_ID, peer, true);
  EXPECT_EQ(n->rw.state, NeighState::ExStart);
  EXPECT_EQ(f.counts(), only(NeighState::ExStart, 1));
  EXPECT_EQ(n->rw.dd.local.flags.bits(), 0x07);
  EXPECT_EQ(n->rw.dd.local.seq_tx, seq);
  EXPECT_TRUE(f.live(n->rw.dd.local.rxmt_timer));
  EXPECT_EQ(f.live_timers("InactiveTimer"), 1u);

  // A further Hello neither restarts ExStart nor adds a DD timer.
  const auto dd_timer = n->rw.dd.local.rxmt_timer;
  f.hello(i, A_ID, peer, true);
  EXPECT_EQ(n->rw.state, NeighState::ExStart);
  EXPECT_EQ(n->rw.dd.local.seq_tx, seq);
  EXPECT_EQ(n->rw.dd.local.rxmt_timer, dd_timer);
  EXPECT_EQ(f.live_timers("DD_RXMT"), 1u);
}

TEST(OspfNeighRx, OneWayReturnsToInitKeepingItsTimer) {
  Fixture f;
  auto i = f.up(3, OsIntfType::Broadcast, "10.0.0.1/24");
  f.hello(i, A_ID, A_IP, true);
  auto n = f.neigh(*i, A_IP, A_ID);
  ASSERT_TRUE(n);
  ASSERT_EQ(n->rw.state, NeighState::TwoWay);
  const auto timer = n->rw.inactivity_timer;
  ASSERT_TRUE(f.live(timer));

  EXPECT_EQ(f.hello(i, A_ID, A_IP, false), IntfPakStat::accepted());
  EXPECT_EQ(n->rw.state, NeighState::Init);
  EXPECT_EQ(f.counts(), only(NeighState::Init, 1));
  EXPECT_EQ(n->rw.inactivity_timer, timer);
  EXPECT_TRUE(f.live(timer));
  EXPECT_EQ(f.live_timers("InactiveTimer"), 1u);
  EXPECT_TRUE(n->rw.pending_tasks.is_empty());

  // And back to TwoWay with the same timer.
  f.hello(i, A_ID, A_IP, true);
  EXPECT_EQ(n->rw.state, NeighState::TwoWay);
  EXPECT_EQ(n->rw.inactivity_timer, timer);
  EXPECT_EQ(f.live_timers("InactiveTimer"), 1u);
}

// ---------------------------------------------------------------- identity

TEST(OspfNeighRx, NewRouterIdAtSameAddressReplacesNeighbourOnBroadcast) {
  Fixture f;
  auto i = f.up(3, OsIntfType::Broadcast, "10.0.0.1/24");
  f.hello(i, A_ID, A_IP, true);
  auto old = f.neigh(*i, A_IP, A_ID);
  ASSERT_TRUE(old);
  const auto old_timer = old->rw.inactivity_timer;
  std::weak_ptr<OspfNeigh> weak = old;
  old.reset();

  const RouterId new_id = rid("10.255.0.99");
  auto& cap = f.log;
  cap.clear();
  EXPECT_EQ(f.hello(i, new_id, A_IP, true), IntfPakStat::dropped());
  auto n = weak.lock();
  ASSERT_TRUE(n);
  EXPECT_EQ(n->rw.state, NeighState::Down);
  EXPECT_TRUE(n->rw.pending_tasks.contains(ospf::NEIGH_TASK_DOWN_DEL));
  EXPECT_EQ(n->ro.router_id, A_ID);
  EXPECT_EQ(n->rw.stats.rx_drop.hello, 1u);
  EXPECT_EQ(i->rw_stats.stats.rx_drop.hello, 1u);
  EXPECT_EQ(f.counts(), only(NeighState::Down, 1));
  EXPECT_EQ(level_of(cap, "RouterId(10.255.0.2) V4(10.0.0.2) says router id changed"), Level::Warn);

  // Until the walk removes it, it takes every Hello from its address and
  // nothing revives it.
  EXPECT_EQ(f.hello(i, new_id, A_IP, true), IntfPakStat::dropped());
  f.hello(i, A_ID, A_IP, true);
  EXPECT_EQ(n->rw.state, NeighState::Down);
  EXPECT_EQ(i->child.ospf_neighs.size(), 1u);
  n.reset();

  f.pass();
  EXPECT_TRUE(i->child.ospf_neighs.empty());
  EXPECT_TRUE(weak.expired());
  EXPECT_FALSE(f.live(old_timer));
  EXPECT_EQ(f.live_timers("InactiveTimer"), 0u);
  EXPECT_EQ(f.counts(), NeighStateCount{});

  // The next Hello makes a fresh neighbour under the new id.
  EXPECT_EQ(f.hello(i, new_id, A_IP, false), IntfPakStat::accepted());
  auto fresh = f.neigh(*i, A_IP, new_id);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->ro.router_id, new_id);
  EXPECT_EQ(fresh->rw.state, NeighState::Init);
  EXPECT_EQ(fresh->rw.stats.rx_ok.hello, 1u);
  EXPECT_EQ(fresh->rw.stats.rx_drop.hello, 0u);
  EXPECT_TRUE(f.live(fresh->rw.inactivity_timer));
  EXPECT_NE(fresh->rw.inactivity_timer, old_timer);
  EXPECT_EQ(f.counts(), only(NeighState::Init, 1));
}

TEST(OspfNeighRx, NewAddressForSameRouterIdKillsNeighbourOnPointToPoint) {
  Fixture f;
  auto i = f.up(4, OsIntfType::PointToPoint, std::nullopt);
  f.hello(i, A_ID, ip("192.0.2.10"), true);
  ASSERT_EQ(i->child.ospf_neighs.size(), 1u);
  auto n = i->child.ospf_neighs[0];
  ASSERT_EQ(n->rw.state, NeighState::ExStart);
  const auto inactivity = n->rw.inactivity_timer;
  const auto dd = n->rw.dd.local.rxmt_timer;

  EXPECT_EQ(f.hello(i, A_ID, ip("192.0.2.11"), true), IntfPakStat::dropped());
  EXPECT_EQ(n->rw.state, NeighState::Down);
  EXPECT_EQ(f.counts(), only(NeighState::Down, 1));
  EXPECT_EQ(n->rw.stats.rx_drop.hello, 1u);
  // Leaving ExStart stops the DD retransmission at once.
  EXPECT_FALSE(f.live(dd));

  f.pass();
  EXPECT_TRUE(i->child.ospf_neighs.empty());
  EXPECT_FALSE(f.live(inactivity));
  EXPECT_EQ(f.counts(), NeighStateCount{});

  f.hello(i, A_ID, ip("192.0.2.11"), false);
  ASSERT_EQ(i->child.ospf_neighs.size(), 1u);
  EXPECT_EQ(i->child.ospf_neighs[0]->ro.ip, ip("192.0.2.11"));
  EXPECT_EQ(f.counts(), only(NeighState::Init, 1));
}

// ---------------------------------------------------------------- removal

TEST(OspfNeighRx, InactivityRemovesNeighbourInOnePass) {
  Fixture f;
  auto i = f.up(3, OsIntfType::Broadcast, "10.0.0.1/24");
  f.hello(i, A_ID, A_IP, true);
  std::weak_ptr<OspfNeigh> weak = f.neigh(*i, A_IP, A_ID);
  const auto timer = weak.lock()->rw.inactivity_timer;

  // Each Hello restarts the dead interval: 30 s, a Hello, then exactly
  // 40 s more leave it in place. (The Wait timer has run the election
  // meanwhile: it is in ExStart.)
  f.run(30);
  f.hello(i, A_ID, A_IP, true);
  f.run(40);
  ASSERT_FALSE(weak.expired());
  EXPECT_TRUE(ospf::is_bidirectional(weak.lock()->rw.state));
  EXPECT_TRUE(f.live(timer));
  const auto dd_timer = weak.lock()->rw.dd.local.rxmt_timer;
  EXPECT_TRUE(dd_timer);  // ExStart's

  // One second beyond it, the pass that sees the timer expire removes it.
  auto& cap = f.log;
  cap.clear();
  f.run(1);
  EXPECT_TRUE(weak.expired());
  EXPECT_TRUE(i->child.ospf_neighs.empty());
  EXPECT_FALSE(f.live(timer));
  EXPECT_FALSE(f.live(dd_timer));
  EXPECT_EQ(f.live_timers("InactiveTimer"), 0u);
  EXPECT_EQ(f.counts(), NeighStateCount{});
  EXPECT_EQ(level_of(cap, "Neigh has gone inactive RouterId(10.255.0.2) V4(10.0.0.2)"), Level::Warn);
}

// A point-to-point link names its neighbour in the Router-LSA: once the
// neighbour has gone, the Router-LSA is originated again without it.
TEST(OspfNeighRx, RemovedPointToPointNeighbourLeavesTheRouterLsa) {
  Fixture f;
  auto i = f.up(4, OsIntfType::PointToPoint, std::nullopt);
  f.hello(i, A_ID, ip("192.0.2.2"), true);
  ASSERT_EQ(i->child.ospf_neighs.size(), 1u);
  const packet::ospfv2::LsaHdrKey key{packet::ospfv2::LsaType::Router, packet::ospf::LinkStateId(US.addr()), US};
  auto links = [&] {
    const auto* item = f.area->solo.ls_db.item_get_raw(key);
    return item ? item->lsa->body.as_router()->router_lsa_links.size() : 99u;
  };
  // Reaching Full originates it with the link; stand in for that.
  f.run(6);  // past MinLSInterval
  ospf::originate_lsa(f.inst, ospf::BuildLsa::router(f.area));
  EXPECT_EQ(links(), 1u);

  f.run(45);  // the dead interval runs out; the pass removes it
  EXPECT_TRUE(i->child.ospf_neighs.empty());
  f.run(6);
  EXPECT_EQ(links(), 0u);
}

// Three neighbours in different states on one broadcast interface.
std::vector<std::weak_ptr<OspfNeigh>> three_neighbours(Fixture& f, const std::shared_ptr<OspfIntf>& i) {
  f.hello(i, rid("10.255.0.2"), ip("10.0.0.2"), true);
  f.hello(i, rid("10.255.0.3"), ip("10.0.0.3"), false);
  f.hello(i, rid("10.255.0.4"), ip("10.0.0.4"), true);
  std::vector<std::weak_ptr<OspfNeigh>> out;
  for (const auto& n : i->child.ospf_neighs) out.push_back(n);
  return out;
}

TEST(OspfNeighRx, IntfDownKillsEveryNeighbour) {
  const struct {
    const char* name;
    void (*down)(Fixture&, OspfIntf&);
  } ways[] = {
      {"state machine", +[](Fixture& f, OspfIntf& i) { i.fsm(f.inst, *f.area, OspfIntfEvent::IntfDown); }},
      {"OS hook", +[](Fixture& f, OspfIntf&) {
         f.inst.os_intf_state(IntfId(3), os_intf::OsIntfState::Down, AreaId::from_u32(0));
       }},
  };
  for (const auto& w : ways) {
    SCOPED_TRACE(w.name);
    Fixture f;
    auto i = f.up(3, OsIntfType::Broadcast, "10.0.0.1/24");
    auto neighs = three_neighbours(f, i);
    ASSERT_EQ(neighs.size(), 3u);
    NeighStateCount before;
    before.two_way = 2;
    before.init = 1;
    ASSERT_EQ(f.counts(), before);
    std::vector<std::optional<TimerId>> timers;
    for (const auto& n : neighs) timers.push_back(n.lock()->rw.inactivity_timer);

    w.down(f, *i);
    EXPECT_EQ(i->rw.state, OspfIntfState::Down);
    for (const auto& n : neighs) {
      ASSERT_FALSE(n.expired());
      EXPECT_EQ(n.lock()->rw.state, NeighState::Down);
    }
    EXPECT_EQ(f.counts(), only(NeighState::Down, 3));

    f.pass();
    EXPECT_TRUE(i->child.ospf_neighs.empty());
    for (const auto& n : neighs) EXPECT_TRUE(n.expired());
    for (const auto& t : timers) EXPECT_FALSE(f.live(t));
    EXPECT_EQ(f.counts(), NeighStateCount{});
  }
}

TEST(OspfNeighRx, RemovingTheInterfaceRemovesItsNeighbours) {
  Fixture f;
  auto i = f.up(3, OsIntfType::Broadcast, "10.0.0.1/24");
  auto other = f.up(5, OsIntfType::Broadcast, "10.0.5.1/24");
  auto neighs = three_neighbours(f, i);
  f.hello(other, rid("10.255.5.2"), ip("10.0.5.2"), false);
  std::vector<std::optional<TimerId>> timers;
  for (const auto& n : neighs) timers.push_back(n.lock()->rw.inactivity_timer);

  EXPECT_TRUE(f.area->os_intf_prefix_del(f.inst, *f.os.at(3), *base::IpNet::parse("10.0.0.1/24")));
  EXPECT_EQ(f.area->child.ospf_intfs, (std::vector<std::shared_ptr<OspfIntf>>{other}));
  EXPECT_TRUE(i->child.ospf_neighs.empty());
  for (const auto& n : neighs) EXPECT_TRUE(n.expired());
  for (const auto& t : timers) EXPECT_FALSE(f.live(t));
  // The other interface's neighbour is all that the area still counts.
  EXPECT_EQ(f.counts(), only(NeighState::Init, 1));
  EXPECT_EQ(f.live_timers("InactiveTimer"), 1u);
  std::weak_ptr<OspfIntf> weak = i;
  i.reset();
  EXPECT_TRUE(weak.expired());
}

// ---------------------------------------------------------------- cap

TEST(OspfNeighRx, NeighboursCappedAtWhatOneHelloCanList) {
  Fixture f;
  auto i = f.up(3, OsIntfType::Broadcast, "10.0.0.1/24", 1, 100);
  ASSERT_EQ(i->neigh_max(), 9u);  // (100 - 20 - 24 - 20) / 4
  for (int k = 2; k <= 10; ++k) {
    const std::string n = std::to_string(k);
    EXPECT_EQ(f.hello(i, rid("10.255.0." + n), ip("10.0.0." + n), false), IntfPakStat::accepted());
  }
  ASSERT_EQ(i->child.ospf_neighs.size(), 9u);

  auto& cap = f.log;
  cap.clear();
  EXPECT_EQ(f.hello(i, rid("10.255.0.11"), ip("10.0.0.11"), false), IntfPakStat::dropped());
  EXPECT_EQ(i->child.ospf_neighs.size(), 9u);
  EXPECT_EQ(i->rw_stats.stats.rx_drop.hello, 1u);
  EXPECT_EQ(f.counts(), only(NeighState::Init, 9));
  EXPECT_EQ(f.live_timers("InactiveTimer"), 9u);
  EXPECT_EQ(level_of(cap, "Rx OSPF neigh new failed"), Level::Warn) << cap.text();

  // Known neighbours still get through.
  EXPECT_EQ(f.hello(i, rid("10.255.0.5"), ip("10.0.0.5"), true), IntfPakStat::accepted());
  EXPECT_EQ(f.neigh(*i, ip("10.0.0.5"), rid("10.255.0.5"))->rw.state, NeighState::TwoWay);
  EXPECT_EQ(i->rw_stats.stats.rx_ok.hello, 10u);
  EXPECT_EQ(i->rw_stats.stats.rx_drop.hello, 1u);

  // And our Hello, listing all nine, fits the interface.
  f.drain();
  f.hellos.clear();
  i->tx_hello(f.inst);
  f.drain();
  ASSERT_EQ(f.hellos.size(), 1u);
  EXPECT_EQ(f.hellos[0].second.neighs.size(), 9u);
  EXPECT_EQ(f.hellos[0].first.packet_len, 24 + 20 + 9 * 4);
  EXPECT_EQ(i->rw_stats.stats.tx_drop.hello, 0u);

  // A place freed by a removal takes a new source again.
  f.hello(i, rid("10.255.0.77"), ip("10.0.0.2"), false);  // 10.0.0.2 changed its id
  f.pass();
  EXPECT_EQ(i->child.ospf_neighs.size(), 8u);
  EXPECT_EQ(f.hello(i, rid("10.255.0.11"), ip("10.0.0.11"), false), IntfPakStat::accepted());
  EXPECT_EQ(i->child.ospf_neighs.size(), 9u);
}

// ---------------------------------------------------------------- log volume

// A minute of 10,000 Hellos from 10,000 sources and 10,000 packets with a
// bad header, at the level the daemon runs at in the field (info): each
// kind of receive warning writes one line a second on the interface, the
// next one carrying the number held back, so the whole minute writes well
// under 100 KB.
TEST(OspfRxLog, HelloFloodAndBadHeadersWriteLittle) {
  Fixture f;
  auto i = f.up(3, OsIntfType::Broadcast, "10.0.0.1/16");
  base::log::Capture cap("info");
  Bytes bad = hello_bytes(Pak{A_ID, Fixture::hello_for(*i)});
  bad[0] = 3;  // OSPF version 3
  // As the main loop hands a packet over: a dropped one's buffer is
  // emptied after the call.
  auto rx = [&](const Bytes& bytes, Ipv4Addr src) {
    auto buf = testutil::read_buf(bytes);
    if (i->rx_ospf(f.inst, *f.area, i, buf, src).drop != 0) buf.reset();
  };
  Hello listing_none = Fixture::hello_for(*i);
  std::size_t refused_lines = 0;
  for (std::uint32_t k = 0; k < 10000; ++k) {
    const std::uint32_t host = 2 + k;
    const Ipv4Addr src(10, 0, static_cast<std::uint8_t>(host >> 8), static_cast<std::uint8_t>(host));
    const RouterId id(Ipv4Addr(10, 255, static_cast<std::uint8_t>(host >> 8), static_cast<std::uint8_t>(host)));
    rx(hello_bytes(Pak{id, listing_none}), src);
    rx(bad, src);
    f.clk.advance(6ms);
    if (k % 16 == 0) f.pass();
  }
  for (const auto& r : cap.records()) {
    if (r.message.find("Rx OSPF neigh new failed") != std::string::npos) refused_lines += 1;
  }
  const std::string text = cap.text();
  EXPECT_LT(text.size(), 100u * 1024u) << text.substr(0, 3000);
  // About one line a second of each kind, the later ones with their count.
  EXPECT_LE(refused_lines, 61u);
  EXPECT_GE(refused_lines, 40u);
  EXPECT_LE(cap.count("Rx OSPF Header"), 62u);
  EXPECT_TRUE(cap.contains("similar lines suppressed)"));
  EXPECT_EQ(i->child.ospf_neighs.size(), i->neigh_max());
}

// ---------------------------------------------------------------- neighbour log limit

// The interface's limit over its neighbours' lines: its first BURST lines
// at once, then one a second; the part of a second waited counts, a quiet
// spell gives the whole burst back and no more; debug lines pass; the
// next line written carries what was counted as held back.
TEST(NeighLogLimit, BurstThenOneLineASecondCarryingTheCount) {
  using ospf::NeighLogLimit;
  NeighLogLimit lim;
  MonoInstant t = MonoInstant{} + 1000s;
  std::uint64_t held = 99;
  auto allowed = [&](Level lvl = Level::Warn) { return lim.allow(lvl, t, held); };
  for (std::uint32_t k = 0; k < NeighLogLimit::BURST; ++k) {
    ASSERT_TRUE(allowed()) << k;
    EXPECT_EQ(held, 0u);
  }
  for (int k = 0; k < 5; ++k) {
    EXPECT_FALSE(allowed(Level::Info));
    lim.hold();
  }
  EXPECT_TRUE(allowed(Level::Debug));
  EXPECT_EQ(held, 0u);
  t += 999ms;
  EXPECT_FALSE(allowed());
  t += 1ms;
  EXPECT_TRUE(allowed());
  EXPECT_EQ(held, 5u);
  t += 1500ms;
  EXPECT_TRUE(allowed());
  EXPECT_FALSE(allowed());
  t += 500ms;  // two seconds since the last refill
  EXPECT_TRUE(allowed());
  EXPECT_FALSE(allowed());

  t += 600s;
  for (std::uint32_t k = 0; k < NeighLogLimit::BURST; ++k) ASSERT_TRUE(allowed()) << k;
  EXPECT_FALSE(allowed());
}

// One host on the LAN speaking from 100 addresses of the subnet, each under
// a router id of its own, by turns listing us and not, 200 Hellos a second
// for a minute, with us as DR; then it falls silent. Each source is a
// neighbour going 2-Way and on to ExStart, and back to Init, every second;
// silent, each dies after the dead interval, its stalled Database
// Description warned of meanwhile. Also with sources that claim DR at
// priority 255, which moves us between Dr and Backup as they come and go.
// At info, all of it, the deaths included, writes well under 100 KB: the
// interface's neighbour lines are about one a second after the first
// ones, the later carrying the count held back, and the log ends with our
// interface's state. The state machines run as they would unlimited.
TEST(OspfNeighLog, ManySourcesOfOneHostWriteLittle) {
  const struct {
    const char* name;
    std::uint8_t priority;
    bool claims_dr;
  } cases[] = {{"priority 0", 0, false}, {"claiming DR at priority 255", 255, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto i = f.up(3, OsIntfType::Broadcast, "10.0.0.1/24");
    f.run(41);  // the Wait timer: we are DR, alone
    ASSERT_EQ(i->rw.state, OspfIntfState::Dr);
    f.drain();
    base::log::Capture cap("info");
    auto tail = [&cap] {
      const std::string text = cap.text();
      return text.substr(text.size() - std::min<std::size_t>(text.size(), 3000));
    };
    const std::uint32_t sources = 100;
    for (std::uint32_t k = 0; k < 200 * 60; ++k) {
      const std::uint32_t host = 100 + k % sources;
      const Ipv4Addr src(10, 0, 0, static_cast<std::uint8_t>(host));
      Hello h = Fixture::hello_for(*i);
      h.priority = c.priority;
      if (c.claims_dr) h.dr_ip = src;
      // The last round lists us: the sources die from ExStart.
      if ((k / sources) % 2 == 1) h.neighs = {US};
      EXPECT_EQ(f.rx_hello(i, RouterId(Ipv4Addr(10, 255, 1, static_cast<std::uint8_t>(host))), src, h),
                IntfPakStat::accepted());
      f.clk.advance(5ms);
      if (k % 10 == 9) {
        f.pass();
        f.drain();
      }
    }
    ASSERT_EQ(i->child.ospf_neighs.size(), sources);
    EXPECT_EQ(f.counts(), only(NeighState::ExStart, sources));
    EXPECT_EQ(i->rw.state, c.claims_dr ? OspfIntfState::Backup : OspfIntfState::Dr);
    const std::size_t attack_lines = cap.count("neigh state change");

    // Silent, each dies after the dead interval.
    f.run(41);
    f.drain();
    EXPECT_TRUE(i->child.ospf_neighs.empty());
    EXPECT_EQ(f.counts(), NeighStateCount{});
    EXPECT_EQ(f.live_timers("InactiveTimer"), 0u);
    EXPECT_EQ(f.live_timers("OspfNeigh State Log"), 0u);
    ASSERT_EQ(i->rw.state, OspfIntfState::Dr);
    f.run(11);  // a Hello: the line owed for our own state

    EXPECT_LT(cap.text().size(), 100u * 1024u) << tail();
    // The first ones at once, then about one a second for the minute.
    EXPECT_GE(attack_lines, ospf::NeighLogLimit::BURST);
    EXPECT_LE(attack_lines, ospf::NeighLogLimit::BURST + 61) << tail();
    EXPECT_TRUE(cap.contains("similar lines suppressed)"));
    EXPECT_TRUE(cap.contains("Neigh has gone inactive")) << tail();
    EXPECT_TRUE(cap.contains("stalled at sequence number")) << tail();
    std::string last_intf_line;
    for (const auto& r : cap.records()) {
      if (r.message.starts_with("IntfId(3) 10.0.0.1/24 state change")) last_intf_line = r.message;
    }
    if (c.claims_dr) {
      EXPECT_NE(last_intf_line.find(" -> Dr"), std::string::npos) << last_intf_line;
    } else {
      EXPECT_EQ(last_intf_line, "");
    }
  }
}

// A burst of changes on one interface: its first BURST lines at once, the
// rest held back, each owed by its neighbour and written as the allowance
// comes back, so that the log ends with the state each one is in. Another
// interface, quiet, writes its neighbour's change at once.
TEST(OspfNeighLog, HeldChangesAreOwedAndOtherInterfacesStayFree) {
  Fixture f;
  auto busy = f.up(3, OsIntfType::Broadcast, "10.0.0.1/24");
  auto quiet = f.up(4, OsIntfType::Broadcast, "10.1.0.1/24");
  f.run(41);
  ASSERT_EQ(busy->rw.state, OspfIntfState::Dr);
  ASSERT_EQ(quiet->rw.state, OspfIntfState::Dr);
  const std::uint32_t n = ospf::NeighLogLimit::BURST + 8;
  auto src = [](std::uint32_t k) { return Ipv4Addr(10, 0, 0, static_cast<std::uint8_t>(100 + k)); };
  auto id = [](std::uint32_t k) { return RouterId(Ipv4Addr(10, 255, 1, static_cast<std::uint8_t>(100 + k))); };
  for (std::uint32_t k = 0; k < n; ++k) f.hello(busy, id(k), src(k), true);
  f.hello(quiet, A_ID, ip("10.1.0.2"), true);
  ASSERT_EQ(f.counts(), only(NeighState::ExStart, n + 1));
  f.run(2);  // past each neighbour's own limit
  f.drain();

  // All at the same moment, the busy interface's first.
  base::log::Capture cap("info");
  for (std::uint32_t k = 0; k < n; ++k) f.hello(busy, id(k), src(k), false);
  EXPECT_EQ(cap.count("ExStart -> Init"), ospf::NeighLogLimit::BURST);
  f.hello(quiet, A_ID, ip("10.1.0.2"), false);
  EXPECT_TRUE(cap.contains("RouterId(10.255.0.2) V4(10.1.0.2) neigh state change ExStart -> Init")) << cap.text();

  // One a second, each owed line as its neighbour's timer comes round.
  f.run(12);
  for (std::uint32_t k = 0; k < n; ++k) {
    EXPECT_EQ(f.neigh(*busy, src(k), id(k))->rw.state, NeighState::Init);
    const std::string line =
        fmt::format("{} V4({}) neigh state change ExStart -> Init", base::dbg(id(k)), src(k).to_string());
    EXPECT_EQ(cap.count(line), 1u) << line << "\n" << cap.text();
  }
  EXPECT_EQ(cap.count("ExStart -> Init (1 similar lines suppressed)"), 8u) << cap.text();
}

// ---------------------------------------------------------------- other types

// LS Request, Update and Ack are not taken yet: dropped, and counted on
// both the neighbour and the interface.
TEST(OspfNeighRx, FloodingPacketsFromKnownNeighbourAreDroppedAndCounted) {
  for (PacketType t : {PacketType::LsReq, PacketType::LsUpdate, PacketType::LsAck}) {
    SCOPED_TRACE(base::to_debug(t));
    Fixture f;
    auto i = f.up(4, OsIntfType::PointToPoint, std::nullopt);
    f.hello(i, A_ID, ip("192.0.2.10"), true);
    ASSERT_EQ(i->child.ospf_neighs.size(), 1u);
    auto n = i->child.ospf_neighs[0];
    ASSERT_EQ(n->rw.state, NeighState::ExStart);

    EXPECT_EQ(f.rx(i, other_bytes(t, A_ID), ip("192.0.2.10")), IntfPakStat::dropped());
    OspfPakCount drop;
    drop[t] = 1;
    OspfPakCount ok;
    ok.hello = 1;
    EXPECT_EQ(n->rw.stats.rx_drop, drop);
    EXPECT_EQ(n->rw.stats.rx_ok, ok);
    EXPECT_EQ(i->rw_stats.stats.rx_drop, drop);
    EXPECT_EQ(i->rw_stats.stats.rx_ok, ok);
    EXPECT_EQ(n->rw.state, NeighState::ExStart);
    EXPECT_EQ(f.counts(), only(NeighState::ExStart, 1));
  }
}

// ---------------------------------------------------------------- DR and BDR claims

struct WaitClaimCase {
  const char* name;
  const char* dr;
  const char* bdr;
  bool lists_us;
  bool ends_wait;
};

// In Wait, a neighbour that says it is DR with no BDR or with us as BDR
// (what it remembers of our previous run), or that it is BDR, ends the
// wait at once; any other combination leaves the Wait timer to decide.
TEST(OspfNeighClaims, BackupSeenEndsWait) {
  const WaitClaimCase cases[] = {
      {"DR self, no BDR", "10.0.0.2", "0.0.0.0", true, true},
      {"DR self, BDR us", "10.0.0.2", "10.0.0.1", true, true},
      {"DR self, BDR other", "10.0.0.2", "10.0.0.3", true, false},
      {"DR other, BDR us", "10.0.0.3", "10.0.0.1", true, false},
      {"BDR self, no DR", "0.0.0.0", "10.0.0.2", true, true},
      {"BDR self, DR other", "10.0.0.3", "10.0.0.2", true, true},
      {"DR other, no BDR", "10.0.0.3", "0.0.0.0", true, false},
      {"neither", "0.0.0.0", "0.0.0.0", true, false},
      {"DR self, no BDR, one-way", "10.0.0.2", "0.0.0.0", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto i = f.up(3, OsIntfType::Broadcast, "10.0.0.1/24");
    ASSERT_EQ(i->rw.state, OspfIntfState::Wait);
    const auto wait = i->rw.wait_timer;
    Hello h = Fixture::hello_for(*i);
    h.dr_ip = ip(c.dr);
    h.bdr_ip = ip(c.bdr);
    if (c.lists_us) h.neighs = {US};
    EXPECT_EQ(f.rx_hello(i, A_ID, A_IP, h), IntfPakStat::accepted());
    if (c.ends_wait) {
      EXPECT_NE(i->rw.state, OspfIntfState::Wait);
      EXPECT_FALSE(f.live(wait));
      EXPECT_TRUE(i->rw.dr_id || i->rw.bdr_id);
    } else {
      EXPECT_EQ(i->rw.state, OspfIntfState::Wait);
      EXPECT_TRUE(f.live(wait));
      EXPECT_FALSE(i->rw.dr_id || i->rw.bdr_id);
    }
  }
}

// The whole of one such election: the neighbour is DR, we become BDR, join
// AllDRouters and form the adjacency with the DR. The same when the DR
// still names us BDR from our previous run: its adjacency with us starts
// on its first Hello, not a Wait timer later.
TEST(OspfNeighClaims, DrClaimInWaitMakesUsBackup) {
  for (const char* bdr : {"0.0.0.0", "10.0.0.1"}) {
    SCOPED_TRACE(bdr);
    Fixture f;
    auto i = f.up(3, OsIntfType::Broadcast, "10.0.0.1/24");
    Hello h = Fixture::hello_for(*i);
    h.dr_ip = A_IP;
    h.bdr_ip = ip(bdr);
    h.neighs = {US};
    f.rx_hello(i, A_ID, A_IP, h);

    EXPECT_EQ(i->rw.state, OspfIntfState::Backup);
    EXPECT_EQ(i->rw.dr_id, A_ID);
    EXPECT_EQ(i->rw.dr_ip, A_IP);
    EXPECT_EQ(i->rw.bdr_id, US);
    EXPECT_EQ(i->rw.bdr_ip, ip("10.0.0.1"));
    // As BDR we join AllDRouters and open the exchange with the DR.
    EXPECT_EQ(f.drain(), (std::vector<std::string>{"JoinMulticastV4(IntfId(3), 224.0.0.6)",
                                                   "Ospfv2TxPak 10.0.0.1 -> 10.0.0.2"}));
    auto n = f.neigh(*i, A_IP, A_ID);
    EXPECT_EQ(n->rw.state, NeighState::ExStart);
    EXPECT_EQ(f.counts(), only(NeighState::ExStart, 1));
  }
}

// We are DrOther under DR 10.0.0.2 (1.1.1.2) and BDR 10.0.0.3 (1.1.1.3);
// our router id 10.0.0.1 is above both, at the same priority.
struct DrOtherLan {
  Fixture f;
  std::shared_ptr<OspfIntf> i;
  const RouterId a = rid("1.1.1.2");
  const RouterId b = rid("1.1.1.3");

  Hello from_b() const {
    Hello h = Fixture::hello_for(*i);
    h.dr_ip = ip("10.0.0.2");
    h.bdr_ip = ip("10.0.0.3");
    h.neighs = {US};
    return h;
  }

  DrOtherLan() {
    i = f.up(3, OsIntfType::Broadcast, "10.0.0.1/24");
    f.rx_hello(i, a, ip("10.0.0.2"), from_b());
    f.rx_hello(i, b, ip("10.0.0.3"), from_b());
  }
};

TEST(OspfNeighClaims, NeighChangeInDrOther) {
  const struct {
    const char* name;
    void (*change)(Hello&);
  } cases[] = {
      {"BDR stops claiming", +[](Hello& h) { h.bdr_ip = ip("0.0.0.0"); }},
      {"BDR's priority drops to 0", +[](Hello& h) { h.priority = 0; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DrOtherLan lan;
    auto& f = lan.f;
    auto& i = lan.i;
    ASSERT_EQ(i->rw.state, OspfIntfState::DrOther);
    ASSERT_EQ(i->rw.dr_id, lan.a);
    ASSERT_EQ(i->rw.bdr_id, lan.b);
    f.drain();

    // The same Hello again changes nothing.
    f.rx_hello(i, lan.b, ip("10.0.0.3"), lan.from_b());
    EXPECT_EQ(i->rw.state, OspfIntfState::DrOther);

    Hello h = lan.from_b();
    c.change(h);
    EXPECT_EQ(f.rx_hello(i, lan.b, ip("10.0.0.3"), h), IntfPakStat::accepted());
    // The election ran again: we are the new BDR.
    EXPECT_EQ(i->rw.state, OspfIntfState::Backup);
    EXPECT_EQ(i->rw.dr_id, lan.a);
    EXPECT_EQ(i->rw.bdr_id, US);
    EXPECT_EQ(f.drain(), (std::vector<std::string>{"JoinMulticastV4(IntfId(3), 224.0.0.6)"}));
  }
}

// ---------------------------------------------------------------- our Hellos

TEST(OspfNeighRx, OurHellosListNeighboursInListOrder) {
  Fixture f;
  auto i = f.up(3, OsIntfType::Broadcast, "10.0.0.1/24");
  // Discovered out of router-id and address order.
  f.hello(i, rid("10.255.0.9"), ip("10.0.0.5"), false);
  f.hello(i, rid("10.255.0.3"), ip("10.0.0.9"), true);
  f.hello(i, rid("10.255.0.7"), ip("10.0.0.2"), false);
  f.drain();
  f.hellos.clear();

  // The Hello timer's own Hello.
  f.run(11);
  f.drain();
  ASSERT_EQ(f.hellos.size(), 1u);
  EXPECT_EQ(f.hellos[0].first.router_id, US);
  EXPECT_EQ(f.hellos[0].second.neighs,
            (std::vector<RouterId>{rid("10.255.0.9"), rid("10.255.0.3"), rid("10.255.0.7")}));

  // The middle one changes its id: once it is removed the others keep
  // their order, and the new one comes last.
  f.hello(i, rid("10.255.0.1"), ip("10.0.0.9"), false);
  f.pass();
  f.hello(i, rid("10.255.0.1"), ip("10.0.0.9"), false);
  f.drain();
  f.hellos.clear();
  f.run(11);
  f.drain();
  ASSERT_EQ(f.hellos.size(), 1u);
  EXPECT_EQ(f.hellos[0].second.neighs,
            (std::vector<RouterId>{rid("10.255.0.9"), rid("10.255.0.7"), rid("10.255.0.1")}));
}

}  // namespace
}  // namespace quarnrtd
