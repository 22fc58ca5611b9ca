// Sending OSPF packets out of an interface: the exact bytes of a Hello, the
// destination rule, the choice of source address, the per-type counters,
// the silence of a Down interface, a Hello send that allocates nothing once
// warm, and (as root, in two network namespaces) a packet that leaves the
// raw socket with the source address it was given.
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/src/log.h"
#include "src/config/config.h"
#include "src/core/internal_event.h"
#include "src/core/local.h"
#include "src/os/nl.h"
#include "src/os/os_intf.h"
#include "src/os/sock_raw.h"
#include "src/ospf/ospf_area.h"
#include "src/ospf/ospf_inst.h"
#include "src/ospf/ospf_intf.h"
#include "src/ospf/ospf_tx.h"
#include "tests/test_util.h"

// ---------------------------------------------------------------- allocation counter

// Every operator new of this test binary goes through here; while
// `g_count_allocs` is on, each allocation is counted and its size kept (in a
// fixed array, so the counting itself allocates nothing).
namespace {
std::atomic<bool> g_count_allocs{false};
std::atomic<std::size_t> g_alloc_count{0};
constexpr std::size_t MAX_SIZES = 4096;
std::size_t g_alloc_sizes[MAX_SIZES];

void* counted_alloc(std::size_t n) {
  if (g_count_allocs.load(std::memory_order_relaxed)) {
    const std::size_t i = g_alloc_count.fetch_add(1, std::memory_order_relaxed);
    if (i < MAX_SIZES) g_alloc_sizes[i] = n;
  }
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return counted_alloc(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace quarnrtd::ospf {
namespace {

using base::Ipv4Addr;
using packet::ospf::AreaId;
using packet::ospf::IntfId;
using packet::ospf::Mtu;
using packet::ospf::OspfMtu;
using packet::ospf::PacketType;
using packet::ospf::RouterId;
using testutil::Bytes;
using testutil::hex;

constexpr Ipv4Addr ALL_SPF{224, 0, 0, 5};
constexpr Ipv4Addr ALL_DR{224, 0, 0, 6};

// One instance (router id 192.0.2.1, its own event queue) and one area
// 0.0.0.1; interfaces are built on demand, their state set by hand so that
// the send path is tested apart from the state machine.
class OspfTxTest : public ::testing::Test {
 protected:
  OspfTxTest() {
    inst.send_to_system = queue;
    inst.rw.my_router.id = RouterId(Ipv4Addr(192, 0, 2, 1));
    area = OspfArea::make(AreaId::from_u32(1));
  }

  // An interface of OS interface "eth1" (index 3, MTU 1500) holding
  // `os_prefixes`; a broadcast one for `prefix`, a point-to-point one
  // (no prefix) when `ptp`.
  std::shared_ptr<OspfIntf> intf(std::optional<const char*> prefix, bool ptp = false,
                                 std::vector<const char*> os_prefixes = {}, OspfIntfState state = OspfIntfState::Wait) {
    nl::NlIntf nl_intf;
    nl_intf.ni_name = "eth1";
    nl_intf.ni_index = IntfId(3);
    nl_intf.ni_ifi_mtu = Mtu(1500);
    auto os = os_intf::OsIntf::make(
        nl_intf, ptp ? os_intf::OsIntfType::PointToPoint : os_intf::OsIntfType::Broadcast);
    for (const char* p : os_prefixes) os->rw.ip_prefixes.push_back(*base::IpNet::parse(p));
    config::OspfIntf conf;
    conf.name = "eth1";
    std::optional<base::IpNet> net;
    if (prefix) net = *base::IpNet::parse(*prefix);
    auto i = OspfIntf::make(*os, area, conf, net);
    i->rw.state = state;
    area->child.ospf_intfs.push_back(i);
    return i;
  }

  // The oldest queued packet, taken off the queue.
  InternalEvent::Ospfv2TxPak pop_pak() {
    auto ev = queue->pop_front();
    EXPECT_TRUE(ev.has_value());
    auto* pak = ev ? std::get_if<InternalEvent::Ospfv2TxPak>(&ev->v) : nullptr;
    EXPECT_NE(pak, nullptr);
    if (pak == nullptr) return {};
    return std::move(*pak);
  }

  // A pooled buffer of the interface holding `n` body bytes.
  static bufrw::BufRw body(const OspfIntf& i, std::size_t n) {
    auto buf = take_write_buf(i);
    EXPECT_TRUE(buf.prepend_zeros(n).ok());
    return buf;
  }

  InternalEventQueueRef queue = InternalEventQueue::make();
  OspfInst inst;
  std::shared_ptr<OspfArea> area;
};

// RFC 2328 A.3.1 and A.3.2, byte by byte: header (version 2, type 1,
// length 44, router id, area id, checksum, AuType 0, 8 zero bytes), then
// mask, HelloInterval 10, options E, priority 1, RouterDeadInterval 40,
// DR, BDR and no neighbour. The checksums were computed by hand over the
// packet with its checksum field zero.
TEST_F(OspfTxTest, HelloOnBroadcastHasExactBytes) {
  struct Case {
    std::optional<Ipv4Addr> dr, bdr;
    Bytes expected;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt,
       hex("02 01 002c c0000201 00000001 3a9c 0000 0000000000000000"
           "ffffff00 000a 02 01 00000028 00000000 00000000")},
      {Ipv4Addr(10, 0, 0, 2), Ipv4Addr(10, 0, 0, 1),
       hex("02 01 002c c0000201 00000001 2699 0000 0000000000000000"
           "ffffff00 000a 02 01 00000028 0a000002 0a000001")},
  };
  for (const auto& c : cases) {
    auto i = intf("10.0.0.1/24");
    i->rw.dr_ip = c.dr;
    i->rw.bdr_ip = c.bdr;
    i->tx_hello(inst);
    ASSERT_EQ(queue->size(), 1u);
    auto pak = pop_pak();
    EXPECT_EQ(pak.intf_id, IntfId(3));
    EXPECT_EQ(pak.src, Ipv4Addr(10, 0, 0, 1));
    EXPECT_EQ(pak.dst, ALL_SPF);
    EXPECT_EQ(testutil::payload(pak.buf), c.expected);
    // Built in a pooled buffer of the interface's OSPF MTU.
    EXPECT_TRUE(pak.buf.is_pooled());
    EXPECT_EQ(pak.buf.len(), 1500u);
    EXPECT_EQ(i->rw_stats.stats.tx_ok.hello, 1u);
    // The packet reads back through the receive codec.
    auto rd = testutil::read_buf(c.expected);
    auto hdr = packet::ospfv2::Hdr::read_be(rd);
    ASSERT_TRUE(hdr.ok()) << hdr.error().text;
  }
}

// A point-to-point interface: mask, DR and BDR zero, and the source is the
// OS interface's own address, not the instance's lowest one.
TEST_F(OspfTxTest, HelloOnPointToPointUsesOsAddressAndZeroMask) {
  inst.rw.lowest_ipv4 = Ipv4Addr(10, 0, 0, 9);
  area = OspfArea::make(AreaId::from_u32(0));
  auto i = intf(std::nullopt, true, {"192.0.2.77/32"}, OspfIntfState::Ptp);
  i->rw.ospf_mtu = OspfMtu(1400);
  // hello 5 s, dead 20 s, priority 0
  i->ro.hello_interval = std::chrono::seconds(5);
  i->ro.dead_interval = std::chrono::seconds(20);
  i->ro.priority = 0;
  i->tx_hello(inst);
  ASSERT_EQ(queue->size(), 1u);
  auto pak = pop_pak();
  EXPECT_EQ(pak.src, Ipv4Addr(192, 0, 2, 77));
  EXPECT_EQ(pak.dst, ALL_SPF);
  EXPECT_EQ(pak.buf.len(), 1400u);
  EXPECT_EQ(testutil::payload(pak.buf), hex("02 01 002c c0000201 00000000 39b8 0000 0000000000000000"
                                            "00000000 0005 02 00 00000014 00000000 00000000"));
}

// Hellos refused before anything is queued; each counts one Hello drop.
TEST_F(OspfTxTest, HelloRefusals) {
  struct Case {
    const char* what;
    std::optional<const char*> prefix;
    bool ptp;
    std::optional<Ipv4Addr> dr, bdr;
    std::uint16_t ospf_mtu;
    const char* log;  // expected error line, "" for none
  };
  const Case cases[] = {
      {"ourself as DR and BDR", "10.0.0.1/24", false, Ipv4Addr(10, 0, 0, 1), Ipv4Addr(10, 0, 0, 1), 1500,
       "Tx Hello, advertising ourself 10.0.0.1 as DR and BDR"},
      {"broadcast without prefix", std::nullopt, false, {}, {}, 1500, "Tx Hello, missing prefix OspfIntf"},
      {"DR on point-to-point", std::nullopt, true, Ipv4Addr(10, 0, 0, 2), {}, 1500,
       "Tx Hello, DR set on OsIntfType that does not hold elections"},
      {"BDR on point-to-point", std::nullopt, true, {}, Ipv4Addr(10, 0, 0, 2), 1500,
       "Tx Hello, BDR set on OsIntfType that does not hold elections"},
      {"body does not fit", "10.0.0.1/24", false, {}, {}, 16, "Tx Hello 'invalid seek to a negative or overflowing position' Hello {"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    base::log::Capture cap("error");
    area = OspfArea::make(AreaId::from_u32(1));
    auto i = intf(c.prefix, c.ptp, {"10.0.0.1/24"});
    i->rw.dr_ip = c.dr;
    i->rw.bdr_ip = c.bdr;
    i->rw.ospf_mtu = OspfMtu(c.ospf_mtu);
    i->tx_hello(inst);
    EXPECT_TRUE(queue->empty());
    EXPECT_EQ(i->rw_stats.stats.tx_drop.hello, 1u);
    EXPECT_EQ(i->rw_stats.stats.tx_ok.hello, 0u);
    EXPECT_TRUE(cap.contains(c.log)) << cap.text();
  }
}

// The destination rule, first matching row wins; rows that pick 224.0.0.6
// for lack of an address log an error.
TEST_F(OspfTxTest, Destinations) {
  const Ipv4Addr nbr(10, 0, 0, 2);
  struct Case {
    bool ptp;
    OspfIntfState state;
    PacketType type;
    bool retrans;
    std::optional<Ipv4Addr> given;
    Ipv4Addr expected;
    const char* error;  // "" when none
  };
  using S = OspfIntfState;
  using T = PacketType;
  const Case cases[] = {
      // Point-to-point: everything to AllSPFRouters, a given address too.
      {true, S::Ptp, T::LsAck, false, {}, ALL_SPF, ""},
      {true, S::Ptp, T::DbDesc, false, nbr, ALL_SPF, ""},
      {true, S::Ptp, T::LsUpdate, true, nbr, ALL_SPF, ""},
      // Exchange packets go to the neighbour.
      {false, S::DrOther, T::DbDesc, false, nbr, nbr, ""},
      {false, S::Dr, T::LsReq, true, nbr, nbr, ""},
      {false, S::DrOther, T::DbDesc, false, {}, ALL_DR, "IP Dst selection, DbDesc retransmission, but Dst not provided"},
      {false, S::Wait, T::Hello, false, nbr, ALL_SPF, ""},
      // Retransmitted updates to the neighbour.
      {false, S::DrOther, T::LsUpdate, true, nbr, nbr, ""},
      {false, S::Dr, T::LsUpdate, true, {}, ALL_DR, "IP Dst selection, LsUpdate retransmission, but Dst not provided"},
      // Flooding and acks by state; a given address is ignored.
      {false, S::DrOther, T::LsAck, false, {}, ALL_DR, ""},
      {false, S::DrOther, T::LsUpdate, false, nbr, ALL_DR, ""},
      {false, S::Backup, T::LsAck, false, {}, ALL_SPF, ""},
      {false, S::Dr, T::LsUpdate, false, nbr, ALL_SPF, ""},
      {false, S::Wait, T::LsAck, false, {}, ALL_DR, "IP Dst selection unexpected state Wait"},
      {false, S::Down, T::LsUpdate, false, {}, ALL_DR, "IP Dst selection unexpected state Down"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} {} retrans {}", c.ptp ? "Ptp" : "Bcast", base::dbg(c.state),
                             base::dbg(c.type), c.retrans));
    base::log::Capture cap("error");
    auto i = c.ptp ? intf(std::nullopt, true) : intf("10.0.0.1/24");
    i->rw.state = c.state;
    EXPECT_EQ(i->tx_ip_dst_ipv4(c.type, c.retrans, c.given), c.expected);
    if (*c.error == '\0') {
      EXPECT_TRUE(cap.records().empty()) << cap.text();
    } else {
      EXPECT_TRUE(cap.contains(c.error)) << cap.text();
    }
  }
}

// The source: the prefix address on a broadcast interface, the OS
// interface's address on a point-to-point one; with none the packet still
// goes (0.0.0.0 lets the kernel pick) and the lack is logged, at warn for
// Hello and DD, at error for the others.
TEST_F(OspfTxTest, SourceAddressChoice) {
  {
    // The OS interface's first address is not the one of this OspfIntf.
    auto i = intf("10.0.1.1/24", false, {"10.0.0.1/24", "10.0.1.1/24"}, OspfIntfState::Dr);
    EXPECT_EQ(i->tx_ospf(inst, PacketType::LsAck, body(*i, 4), ALL_SPF), IntfPakStat::accepted());
    EXPECT_EQ(pop_pak().src, Ipv4Addr(10, 0, 1, 1));
  }
  {
    auto i = intf(std::nullopt, true, {}, OspfIntfState::Ptp);
    ASSERT_FALSE(i->rw.os_ipv4_local.has_value());
    base::log::Capture cap("warn");
    EXPECT_EQ(i->tx_ospf(inst, PacketType::Hello, body(*i, 20), ALL_SPF), IntfPakStat::accepted());
    EXPECT_EQ(i->tx_ospf(inst, PacketType::LsUpdate, body(*i, 4), ALL_SPF), IntfPakStat::accepted());
    EXPECT_EQ(pop_pak().src, Ipv4Addr::unspecified());
    EXPECT_EQ(pop_pak().src, Ipv4Addr::unspecified());
    ASSERT_EQ(cap.records().size(), 2u) << cap.text();
    EXPECT_EQ(cap.records()[0].level, base::log::Level::Warn);
    EXPECT_EQ(cap.records()[0].message, "Tx Hello, IP Src missing IntfId(3) Unnumbered, the kernel picks it");
    EXPECT_EQ(cap.records()[1].level, base::log::Level::Error);
    EXPECT_EQ(i->rw_stats.stats.tx_ok.hello, 1u);
    EXPECT_EQ(i->rw_stats.stats.tx_ok.ls_update, 1u);
  }
}

// Failures inside tx_ospf count one drop of the packet's type and queue
// nothing; a Down interface sends nothing at all, Hello included.
TEST_F(OspfTxTest, FailuresAndDownCountDropsPerType) {
  auto i = intf("10.0.0.1/24", false, {}, OspfIntfState::DrOther);
  {
    base::log::Capture cap("error");
    EXPECT_EQ(i->tx_ospf(inst, PacketType::LsUpdate, take_write_buf(*i), ALL_DR), IntfPakStat::dropped());
    EXPECT_TRUE(cap.contains("Tx IntfId(3) 10.0.0.1/24 LsUpdate -> 224.0.0.6 missing Payload")) << cap.text();
  }
  {
    // A body that leaves no room for the 24-byte header.
    base::log::Capture cap("error");
    EXPECT_EQ(i->tx_ospf(inst, PacketType::LsReq, body(*i, 1490), Ipv4Addr(10, 0, 0, 2)), IntfPakStat::dropped());
    EXPECT_TRUE(cap.contains("Tx LsReq OspfIntf")) << cap.text();
    EXPECT_TRUE(cap.contains("failed to append OSPF Hdr \"Tx LsReq, ")) << cap.text();
  }
  EXPECT_EQ(i->tx_ospf(inst, PacketType::DbDesc, body(*i, 8), Ipv4Addr(10, 0, 0, 2)), IntfPakStat::accepted());
  EXPECT_EQ(i->tx_ospf(inst, PacketType::LsAck, body(*i, 20), ALL_DR), IntfPakStat::accepted());
  i->tx_hello(inst);

  i->rw.state = OspfIntfState::Down;
  i->tx_hello(inst);
  EXPECT_EQ(i->tx_ospf(inst, PacketType::LsAck, body(*i, 20), ALL_DR), IntfPakStat::dropped());
  EXPECT_EQ(queue->size(), 3u);

  OspfPakStats expected;
  expected.tx_ok.db_desc = 1;
  expected.tx_ok.ls_ack = 1;
  expected.tx_ok.hello = 1;
  expected.tx_drop.ls_update = 1;
  expected.tx_drop.ls_req = 1;
  expected.tx_drop.hello = 1;
  expected.tx_drop.ls_ack = 1;
  EXPECT_EQ(i->rw_stats.stats, expected);
  // Every dropped buffer went back to its pool.
  EXPECT_EQ(local::ospf_buf_pool().get_or_create_buf_pool(1500)->on_loan(), 3);
}

// The counters' own forms: debug form by field name, JSON under the same
// names in declaration order, indexing by packet type.
TEST(OspfPakStatsTest, FormsAndIndexing) {
  OspfPakStats s;
  s.add_tx(PacketType::Hello, IntfPakStat::accepted());
  s.add_tx(PacketType::LsAck, IntfPakStat::dropped());
  s.add_rx(PacketType::DbDesc, IntfPakStat::accepted());
  s.add_rx(PacketType::LsReq, IntfPakStat::dropped());
  s.rx_ok[PacketType::LsUpdate] += 5;
  EXPECT_EQ(s.rx_ok.ls_update, 5u);
  EXPECT_EQ(std::as_const(s).tx_drop[PacketType::LsAck], 1u);
  EXPECT_EQ(fmt::format("{}", s.tx_ok), "OspfPakCount { hello: 1, db_desc: 0, ls_req: 0, ls_update: 0, ls_ack: 0 }");
  EXPECT_EQ(fmt::format("{}", s),
            "OspfPakStats { tx_ok: OspfPakCount { hello: 1, db_desc: 0, ls_req: 0, ls_update: 0, ls_ack: 0 }, "
            "rx_ok: OspfPakCount { hello: 0, db_desc: 1, ls_req: 0, ls_update: 5, ls_ack: 0 }, "
            "tx_drop: OspfPakCount { hello: 0, db_desc: 0, ls_req: 0, ls_update: 0, ls_ack: 1 }, "
            "rx_drop: OspfPakCount { hello: 0, db_desc: 0, ls_req: 1, ls_update: 0, ls_ack: 0 } }");
  nlohmann::ordered_json j = s;
  EXPECT_EQ(j.dump(),
            R"({"tx_ok":{"hello":1,"db_desc":0,"ls_req":0,"ls_update":0,"ls_ack":0},)"
            R"("rx_ok":{"hello":0,"db_desc":1,"ls_req":0,"ls_update":5,"ls_ack":0},)"
            R"("tx_drop":{"hello":0,"db_desc":0,"ls_req":0,"ls_update":0,"ls_ack":1},)"
            R"("rx_drop":{"hello":0,"db_desc":0,"ls_req":1,"ls_update":0,"ls_ack":0}})");
  OspfPakRetrans r;
  r.ls_update = 2;
  EXPECT_EQ(fmt::format("{}", r), "OspfPakRetrans { db_desc: 0, ls_req: 0, ls_update: 2 }");
  nlohmann::ordered_json jr = r;
  EXPECT_EQ(jr.dump(), R"({"db_desc":0,"ls_req":0,"ls_update":2})");
}

// The Hello writer is all or nothing: a body that does not fit leaves the
// buffer as it was.
TEST(HelloWriteTest, DoesNotFitLeavesBufferUntouched) {
  packet::ospfv2::Hello h;
  h.neighs = {RouterId(Ipv4Addr(1, 1, 1, 1)), RouterId(Ipv4Addr(2, 2, 2, 2)), RouterId(Ipv4Addr(3, 3, 3, 3))};
  auto buf = bufrw::BufRw::new_write(31);
  EXPECT_FALSE(h.write_be(buf).ok());
  EXPECT_EQ(buf.position(), 31u);
  EXPECT_EQ(testutil::payload(buf), Bytes{});
  auto big = bufrw::BufRw::new_write(32);
  ASSERT_TRUE(h.write_be(big).ok());
  EXPECT_EQ(testutil::payload(big), hex("00000000 0000 00 00 00000000 00000000 00000000 01010101 02020202 03030303"));
}

// Once the pool holds a buffer, sending a Hello and handing it to the main
// loop allocates nothing, however many neighbours it lists (they are
// written from the neighbour records straight into the buffer), and
// reading a received one allocates nothing either (its list is read in
// place). The event queue is a std::deque that takes a block for every few
// events whoever pushes them; those blocks are the queue's own storage and
// are left out of the count.
TEST_F(OspfTxTest, SteadyStateHelloAllocatesNothing) {
  base::log::Capture quiet_log("off");
  for (std::size_t neighs : {0u, 64u}) {
    SCOPED_TRACE(neighs);
    area->child.ospf_intfs.clear();
    auto i = intf("10.0.0.1/24");
    for (std::uint32_t k = 0; k < neighs; ++k) {
      i->child.ospf_neighs.push_back(OspfNeigh::make(i, {}, Ipv4Addr(10, 0, 0, 2 + k),
                                                     RouterId(Ipv4Addr(10, 255, 0, 2 + k)), *area));
    }
    bufrw::BufRw last;
    for (int k = 0; k < 3; ++k) {  // warm the pool
      i->tx_hello(inst);
      last = std::move(pop_pak().buf);
    }
    auto rd = testutil::read_buf(testutil::payload(last));
    auto hdr = packet::ospfv2::Hdr::read_be(rd);
    ASSERT_TRUE(hdr.ok());
#if defined(__GLIBCXX__)
    const std::size_t deque_block = std::__deque_buf_size(sizeof(InternalEvent)) * sizeof(InternalEvent);
#else
    const std::size_t deque_block = 0;
#endif
    constexpr int ROUNDS = 200;
    std::size_t listed = 0;
    g_alloc_count = 0;
    g_count_allocs = true;
    for (int k = 0; k < ROUNDS; ++k) {
      i->tx_hello(inst);
      // What the main loop does: take the event and let the buffer go back.
      (void)queue->pop_front();
      auto rx = packet::ospfv2::HelloRx::peek_be(rd, hdr->packet_len);
      if (rx) listed += rx->neigh_count();
    }
    g_count_allocs = false;
    EXPECT_EQ(listed, ROUNDS * neighs);
    const std::size_t n = g_alloc_count.load();
    ASSERT_LE(n, MAX_SIZES);
    std::vector<std::size_t> others;
    for (std::size_t k = 0; k < n; ++k)
      if (g_alloc_sizes[k] != deque_block) others.push_back(g_alloc_sizes[k]);
    EXPECT_TRUE(others.empty()) << "allocation sizes: " << base::to_debug(others);
    EXPECT_EQ(i->rw_stats.stats.tx_ok.hello, 3u + ROUNDS);
    for (const auto& n : i->child.ospf_neighs) n->timers_del(*area);
  }
}

// ---------------------------------------------------------------- real socket

// Two namespaces joined by a veth pair; side A has two addresses on its
// end. A packet queued through OsIntf::tx_ospfv2 must leave with the
// source it names (the secondary address, which the kernel would not pick
// by itself), and with 0.0.0.0 the kernel's choice. Needs root.
class OspfTxNsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to create network namespaces";
    if (testutil::quiet("ip -V") != 0) GTEST_SKIP() << "needs iproute2 (ip)";
    const auto pid = std::to_string(::getpid());
    ns_a = "otx-a-" + pid;
    ns_b = "otx-b-" + pid;
    dev_a = "ta" + pid;
    dev_b = "tb" + pid;
    ASSERT_EQ(testutil::quiet("ip netns add " + ns_a), 0);
    made_ns = true;
    ASSERT_EQ(testutil::quiet("ip netns add " + ns_b), 0);
    for (const auto& ns : {ns_a, ns_b}) {
      ASSERT_EQ(testutil::quiet("ip netns exec " + ns +
                                " sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.default.rp_filter=0 "
                                "net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1"),
                0);
    }
    ASSERT_EQ(testutil::quiet("ip link add " + dev_a + " netns " + ns_a + " type veth peer name " + dev_b +
                              " netns " + ns_b),
              0);
    ASSERT_EQ(testutil::quiet("ip -n " + ns_a + " addr add 10.98.0.1/24 dev " + dev_a), 0);
    ASSERT_EQ(testutil::quiet("ip -n " + ns_a + " addr add 10.98.0.7/24 dev " + dev_a), 0);
    ASSERT_EQ(testutil::quiet("ip -n " + ns_b + " addr add 10.98.0.2/24 dev " + dev_b), 0);
    ASSERT_EQ(testutil::quiet("ip -n " + ns_a + " link set " + dev_a + " up"), 0);
    ASSERT_EQ(testutil::quiet("ip -n " + ns_b + " link set " + dev_b + " up"), 0);
    // The kernel brings a veth pair's carrier up a moment after both ends
    // are set up; a datagram sent before is dropped without an error.
    for (const auto& [ns, dev] : {std::pair{ns_a, dev_a}, std::pair{ns_b, dev_b}}) {
      const std::string carrier_up = "ip -n " + ns + " link show dev " + dev + " | grep -q LOWER_UP";
      bool up = false;
      for (int i = 0; i < 100 && !up; ++i) {
        up = testutil::quiet(carrier_up) == 0;
        if (!up) ::usleep(50'000);
      }
      ASSERT_TRUE(up) << dev << " has no carrier";
    }

    orig_ns = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    const int fd_a = ::open(("/var/run/netns/" + ns_a).c_str(), O_RDONLY | O_CLOEXEC);
    const int fd_b = ::open(("/var/run/netns/" + ns_b).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(orig_ns, 0);
    ASSERT_GE(fd_a, 0);
    ASSERT_GE(fd_b, 0);
    // The peer's capture socket, joined to AllSPFRouters on its end.
    ASSERT_EQ(::setns(fd_b, CLONE_NEWNET), 0);
    entered = true;
    peer = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, 89);
    ip_mreqn m{};
    m.imr_multiaddr.s_addr = ALL_SPF.to_network();
    m.imr_ifindex = static_cast<int>(::if_nametoindex(dev_b.c_str()));
    const int joined = ::setsockopt(peer, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof(m));
    ASSERT_EQ(::setns(fd_a, CLONE_NEWNET), 0);
    ::close(fd_a);
    ::close(fd_b);
    ASSERT_GE(peer, 0);
    ASSERT_EQ(joined, 0);

    nl::NlIntf nl_intf;
    nl_intf.ni_name = dev_a;
    nl_intf.ni_index = IntfId(::if_nametoindex(dev_a.c_str()));
    nl_intf.ni_ifi_mtu = Mtu(1500);
    ASSERT_NE(nl_intf.ni_index.value(), 0u);
    os = os_intf::OsIntf::make(nl_intf, os_intf::OsIntfType::Broadcast);
    auto sock = os_intf::socket::new_sock_ospfv2(dev_a);
    ASSERT_TRUE(sock.ok()) << sock.error().text;
    os->rw.ospf = os_intf::OsIntfProtoOspf{std::move(*sock), {}};
  }

  void TearDown() override {
    os.reset();
    if (peer >= 0) ::close(peer);
    if (entered) ::setns(orig_ns, CLONE_NEWNET);
    if (orig_ns >= 0) ::close(orig_ns);
    if (made_ns) {
      testutil::quiet("ip netns del " + ns_a);
      testutil::quiet("ip netns del " + ns_b);
    }
  }

  // The IPv4 source of the next OSPF datagram the peer receives (5 s at
  // most), or nothing.
  std::optional<Ipv4Addr> peer_receive_src() const {
    pollfd p{peer, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return std::nullopt;
    std::uint8_t d[2048];
    const ssize_t n = ::recv(peer, d, sizeof(d), 0);
    if (n < 20) return std::nullopt;
    return Ipv4Addr(d[12], d[13], d[14], d[15]);
  }

  std::string ns_a, ns_b, dev_a, dev_b;
  bool made_ns = false, entered = false;
  int orig_ns = -1, peer = -1;
  std::shared_ptr<os_intf::OsIntf> os;
};

TEST_F(OspfTxNsTest, PacketLeavesWithTheGivenSource) {
  auto packet = [] {
    auto b = local::ospf_buf_pool_take_write(1500);
    EXPECT_TRUE(b.prepend_zeros(44).ok());
    return b;
  };
  EXPECT_EQ(os->tx_ospfv2(Ipv4Addr(10, 98, 0, 7), ALL_SPF, packet()), IntfPakStat::accepted());
  EXPECT_EQ(peer_receive_src(), Ipv4Addr(10, 98, 0, 7));
  EXPECT_EQ(os->tx_ospfv2(Ipv4Addr::unspecified(), ALL_SPF, packet()), IntfPakStat::accepted());
  EXPECT_EQ(peer_receive_src(), Ipv4Addr(10, 98, 0, 1));
  EXPECT_EQ(os->stats.tx_stats, (IntfPakStat{2, 0}));
}

// Bursts of thousands of LS Updates each way (a database exchange, a mass
// withdrawal) must fit in the socket's buffers: the kernel reports twice
// the size set.
TEST_F(OspfTxNsTest, SocketBuffersHoldBursts) {
  const int fd = os->rw.ospf->sock_ospfv2.fd();
  for (int opt : {SO_SNDBUF, SO_RCVBUF}) {
    int bytes = 0;
    socklen_t len = sizeof(bytes);
    ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, opt, &bytes, &len), 0);
    EXPECT_GE(bytes, 8 * 1024 * 1024) << opt;
  }
}

}  // namespace
}  // namespace quarnrtd::ospf
