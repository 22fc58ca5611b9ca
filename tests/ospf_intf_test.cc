// The OSPF interface: construction, identity and order, the state machine
// with its entry and exit actions (observed through the events queued to
// the main loop, the area's timer set and the trace lines of the LSA,
// flush and election steps it calls), the task runner's order, and that
// timers never keep a removed interface alive.
#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/src/log.h"
#include "src/config/config.h"
#include "src/core/internal_event.h"
#include "src/os/os_intf.h"
#include "src/ospf/ls_db.h"
#include "src/ospf/lsa_origin.h"
#include "src/ospf/ospf_area.h"
#include "src/ospf/ospf_inst.h"
#include "src/ospf/ospf_intf.h"
#include "tests/ospf_fixture.h"

namespace quarnrtd {
namespace {

using namespace std::chrono_literals;
using base::log::Level;
using ospf::OspfIntf;
using ospf::OspfIntfEvent;
using ospf::OspfIntfState;
using ospf::OspfIntfType;
using os_intf::OsIntfType;
using packet::ospf::AreaId;
using packet::ospf::Mtu;
using packet::ospf::RouterId;

// One instance (router id 10.0.0.1) with area 0, whose interfaces the test
// adds and drives by hand.
struct Fixture : testutil::OspfFixture {
  // The interface of `prefix` (none: unnumbered) on a new OS interface,
  // placed in the area's list as the area's hooks do.
  std::shared_ptr<OspfIntf> add(std::uint32_t id, OsIntfType type, std::optional<const char*> prefix,
                                std::uint8_t priority = 1, std::uint32_t mtu = 1500) {
    config::OspfIntf conf;
    conf.priority = priority;
    return add_on_new(id, type, prefix, conf, mtu);
  }

  // Only the timer poll of the area's pass: its callbacks set task bits,
  // which the test then runs (or looks at) itself.
  void poll_timers() { (void)area->solo.timers.manage(); }

  void fsm(OspfIntf& i, OspfIntfEvent e) { i.fsm(inst, *area, e); }
  void new_state(OspfIntf& i, OspfIntfState s) { i.new_state(inst, *area, s); }

  // Timers of the set with this description that are not deleted.
  std::size_t live_timers(const std::string& desc) const {
    std::size_t n = 0;
    const auto& ts = area->solo.timers;
    for (std::size_t i = 0; i < ts.len(); ++i) {
      if (ts.at(i).desc == desc && !ts.at(i).deleted) ++n;
    }
    return n;
  }
  const Timer* timer(std::optional<TimerId> id) const { return id ? area->solo.timers.get(*id) : nullptr; }
};

// Position of the first record containing `needle`, or npos.
std::size_t pos(const base::log::Capture& cap, std::string_view needle) {
  const auto& r = cap.records();
  for (std::size_t i = 0; i < r.size(); ++i) {
    if (r[i].message.find(needle) != std::string::npos) return i;
  }
  return std::string::npos;
}

std::optional<Level> level_of(const base::log::Capture& cap, std::string_view needle) {
  const std::size_t i = pos(cap, needle);
  if (i == std::string::npos) return std::nullopt;
  return cap.records()[i].level;
}

constexpr std::string_view ROUTER_LSA = "originate_lsa Router(AreaId(0.0.0.0))";
constexpr std::string_view ELECT = "DR Election End";
constexpr std::string_view FLUSH_NET =
    "Flush, prematurely age Lsa { type: Network, id: LinkStateId(10.0.0.1), source: RouterId(10.0.0.1)";

TEST(OspfIntfTest, BuiltFromOsInterfaceAndConfiguration) {
  Fixture f;
  base::log::Capture cap;
  auto b = f.add(3, OsIntfType::Broadcast, "10.0.0.1/24");
  auto p = f.add(4, OsIntfType::PointToPoint, std::nullopt);
  auto lo = f.add(5, OsIntfType::Loopback, "10.9.9.9/32");

  EXPECT_EQ(b->to_string(), "IntfId(3) 10.0.0.1/24");
  EXPECT_EQ(p->to_string(), "IntfId(4) Unnumbered");
  EXPECT_TRUE(cap.contains("Add IntfId(3) 10.0.0.1/24"));
  EXPECT_EQ(b->ro.intf_type, OspfIntfType::Bcast);
  EXPECT_EQ(lo->ro.intf_type, OspfIntfType::Bcast);
  EXPECT_EQ(p->ro.intf_type, OspfIntfType::Ptp);
  EXPECT_EQ(b->ro.area_id, AreaId::from_u32(0));
  EXPECT_EQ(b->ro.options.bits(), 0x02);
  EXPECT_EQ(b->ro.hello_interval, 10s);
  EXPECT_EQ(b->ro.dead_interval, 40s);
  EXPECT_EQ(b->rw.state, OspfIntfState::Down);
  EXPECT_EQ(b->rw.ospf_mtu.value(), 1500);
  EXPECT_FALSE(b->rw.hello_timer || b->rw.wait_timer || b->rw.dr_id || b->rw.bdr_ip);
  EXPECT_TRUE(b->rw_stats.stats == OspfPakStats{});
  // The point-to-point interface keeps the OS interface's address as its
  // packets' source.
  EXPECT_EQ(p->rw.os_ipv4_local, base::Ipv4Addr(192, 0, 2, 9));
  EXPECT_TRUE(b->net_uses_ip_as_key());
  EXPECT_FALSE(p->net_uses_ip_as_key());
  EXPECT_EQ(f.area->solo.timers.len(), 0u);

  EXPECT_EQ(b->get_self_rc(), b);
  const auto brief = b->brief();
  EXPECT_EQ(brief.name, "eth3");
  EXPECT_EQ(brief.ip, b->ro.ip_prefix);
  EXPECT_EQ(brief.state, OspfIntfState::Down);

  EXPECT_EQ(ospf::OspfIntfTasks().text(), "(empty)");
  EXPECT_EQ((ospf::INTF_TASK_WAIT_TIMER_EXPIRE | ospf::INTF_TASK_TX_LSA_ACK).text(),
            "WAIT_TIMER_EXPIRE | TX_LSA_ACK");
  const std::string dbg = base::to_debug(*b);
  for (const char* part : {"OspfIntf { ro: OspfIntfRo {", "rw: OspfIntfRw {", "rw_stats: OspfIntfStats {",
                           "child: OspfIntfChild {", "hello_interval: 10s"}) {
    EXPECT_NE(dbg.find(part), std::string::npos) << part << " in " << dbg;
  }
}

TEST(OspfIntfTest, MtuAboveIpv4DatagramIsCapped) {
  base::log::Capture cap;
  EXPECT_EQ(OspfIntf::ospf_intf_convert_mtu(Mtu(65535)).value(), 65535);
  EXPECT_FALSE(cap.contains("Failed to derive OspfMtu"));
  EXPECT_EQ(OspfIntf::ospf_intf_convert_mtu(Mtu(65536)).value(), 65535);
  EXPECT_EQ(level_of(cap, "Failed to derive OspfMtu from Mtu(65536), setting to OspfMtu(65535)"), Level::Warn);

  Fixture f;
  EXPECT_EQ(f.add(3, OsIntfType::Loopback, "127.0.0.1/8", 1, 65536)->rw.ospf_mtu.value(), 65535);
}

TEST(OspfIntfTest, IdentityAndOrder) {
  Fixture f;
  auto none = f.add(3, OsIntfType::Broadcast, std::nullopt);
  auto a24 = f.add(3, OsIntfType::Broadcast, "10.0.0.1/24");
  auto a25 = f.add(3, OsIntfType::Broadcast, "10.0.0.1/25");
  auto b8 = f.add(3, OsIntfType::Broadcast, "10.0.0.2/8");
  auto high = f.add(3, OsIntfType::Broadcast, "200.0.0.1/24");  // above 2^31: unsigned order
  auto v6 = f.add(3, OsIntfType::Broadcast, "2001:db8::1/64");
  auto other = f.add(2, OsIntfType::Broadcast, "192.168.0.1/24");

  std::vector<std::shared_ptr<OspfIntf>> v{v6, b8, high, a25, other, none, a24};
  std::sort(v.begin(), v.end(), [](const auto& x, const auto& y) { return *x < *y; });
  std::vector<std::string> got;
  for (const auto& i : v) got.push_back(i->to_string());
  EXPECT_EQ(got, (std::vector<std::string>{"IntfId(2) 192.168.0.1/24", "IntfId(3) Unnumbered", "IntfId(3) 10.0.0.1/24",
                                           "IntfId(3) 10.0.0.1/25", "IntfId(3) 10.0.0.2/8", "IntfId(3) 200.0.0.1/24",
                                           "IntfId(3) 2001:db8::1/64"}));

  auto again = f.add(3, OsIntfType::Broadcast, "10.0.0.1/24");
  EXPECT_TRUE(*again == *a24);
  EXPECT_FALSE(*a24 == *a25);
  EXPECT_TRUE(std::is_eq(a24->cmp(*again)));
  // get_self_rc finds the first equal interface in the area's list.
  EXPECT_EQ(again->get_self_rc(), a24);
}

struct IntfUpCase {
  const char* name;
  OsIntfType os_type;
  std::optional<const char*> prefix;
  std::uint8_t priority;
  OspfIntfState state;
  Level state_line_level;
  bool wait_timer;
  const char* hello_src;
};

TEST(OspfIntfTest, IntfUpByTypeAndPriority) {
  const IntfUpCase cases[] = {
      {"bcast prio 1", OsIntfType::Broadcast, "10.0.0.1/24", 1, OspfIntfState::Wait, Level::Debug, true, "10.0.0.1"},
      {"bcast prio 0", OsIntfType::Broadcast, "10.0.0.1/24", 0, OspfIntfState::DrOther, Level::Info, false,
       "10.0.0.1"},
      {"ptp", OsIntfType::PointToPoint, std::nullopt, 1, OspfIntfState::Ptp, Level::Info, false, "192.0.2.9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto i = f.add(3, c.os_type, c.prefix, c.priority);
    base::log::Capture cap;
    f.fsm(*i, OspfIntfEvent::IntfUp);

    EXPECT_EQ(i->rw.state, c.state);
    const std::string line = fmt::format("{} state change Down -> {}", *i, c.state);
    EXPECT_EQ(level_of(cap, line), c.state_line_level);
    EXPECT_TRUE(cap.contains(fmt::format("OspfIntf {} state Down event IntfUp", *i)));

    const Timer* hello = f.timer(i->rw.hello_timer);
    ASSERT_NE(hello, nullptr);
    EXPECT_EQ(hello->desc, "OspfIntf Hello Tx IntfId(3)");
    EXPECT_EQ(hello->timer_type, TimerType::Recurring);
    EXPECT_EQ(hello->duration, 10s);
    // A Hello may ride on a pass that runs anyway within 1/20 of the interval.
    EXPECT_EQ(hello->slack, 500ms);
    EXPECT_TRUE(hello->is_running());
    const Timer* wait = f.timer(i->rw.wait_timer);
    ASSERT_EQ(wait != nullptr, c.wait_timer);
    if (wait) {
      EXPECT_EQ(wait->desc, "OspfIntf Wait IntfId(3)");
      EXPECT_EQ(wait->timer_type, TimerType::OneShot);
      EXPECT_EQ(wait->duration, 40s);
    }
    // No election before the Wait timer or a NeighChange; the Router-LSA is
    // originated after the state change; one Hello leaves at once, from the
    // interface's own address. Up, it asks for AllSPFRouters; no
    // AllDRouters membership in these states.
    EXPECT_FALSE(cap.contains(ELECT));
    EXPECT_LT(pos(cap, line), pos(cap, ROUTER_LSA));
    EXPECT_EQ(f.drain(), (std::vector<std::string>{"JoinMulticastV4(IntfId(3), 224.0.0.5)",
                                                   fmt::format("Ospfv2TxPak {} -> 224.0.0.5", c.hello_src)}));
    EXPECT_EQ(i->rw_stats.stats.tx_ok.hello, 1u);

    // IntfUp again, in an operational state or Wait: the event line only.
    cap.clear();
    const auto hello_id = i->rw.hello_timer;
    f.fsm(*i, OspfIntfEvent::IntfUp);
    EXPECT_EQ(cap.records().size(), 1u) << cap.text();
    EXPECT_EQ(i->rw.hello_timer, hello_id);
    EXPECT_TRUE(f.drain().empty());
  }
}

TEST(OspfIntfTest, EventsIgnoredOutsideTheirStates) {
  Fixture f;
  auto i = f.add(3, OsIntfType::Broadcast, "10.0.0.1/24");
  f.fsm(*i, OspfIntfEvent::IntfUp);
  ASSERT_EQ(i->rw.state, OspfIntfState::Wait);
  f.drain();

  base::log::Capture cap;
  f.fsm(*i, OspfIntfEvent::NeighChange);  // in Wait: nothing
  f.fsm(*i, OspfIntfEvent::Looped);
  f.fsm(*i, OspfIntfEvent::UnLooped);
  EXPECT_FALSE(cap.contains(ELECT));
  EXPECT_EQ(cap.records().size(), 3u) << cap.text();
  f.fsm(*i, OspfIntfEvent::WaitTimerExpire);  // in Wait: the election
  EXPECT_EQ(cap.count(ELECT), 1u);

  f.new_state(*i, OspfIntfState::DrOther);
  cap.clear();
  f.fsm(*i, OspfIntfEvent::WaitTimerExpire);  // outside Wait: nothing
  EXPECT_FALSE(cap.contains(ELECT));
  f.fsm(*i, OspfIntfEvent::NeighChange);  // in DrOther: the election
  EXPECT_EQ(cap.count(ELECT), 1u);
  // Alone on the network, the router elects itself DR.
  EXPECT_EQ(i->rw.state, OspfIntfState::Dr);
}

TEST(OspfIntfTest, BackupSeenEndsWaitAtOnce) {
  Fixture f;
  auto i = f.add(3, OsIntfType::Broadcast, "10.0.0.1/24");
  f.fsm(*i, OspfIntfEvent::IntfUp);
  const auto wait_id = i->rw.wait_timer;
  ASSERT_TRUE(wait_id);

  base::log::Capture cap;
  f.fsm(*i, OspfIntfEvent::BackupSeen);
  EXPECT_TRUE(f.timer(wait_id)->deleted);
  EXPECT_EQ(cap.count(ELECT), 1u);
  EXPECT_EQ(f.live_timers("OspfIntf Wait IntfId(3)"), 0u);

  // Whatever the election chose, the interface is put in DrOther; a later BackupSeen
  // deletes the already deleted timer again and elects nothing.
  f.new_state(*i, OspfIntfState::DrOther);
  f.area->solo.timers.clean();
  cap.clear();
  f.fsm(*i, OspfIntfEvent::BackupSeen);
  EXPECT_FALSE(cap.contains(ELECT));
  EXPECT_EQ(i->rw.state, OspfIntfState::DrOther);
  EXPECT_EQ(f.live_timers("OspfIntf Hello Tx IntfId(3)"), 1u);
}

TEST(OspfIntfTest, NewStateToTheSameStateDoesNothing) {
  Fixture f;
  auto i = f.add(3, OsIntfType::Broadcast, "10.0.0.1/24");
  f.new_state(*i, OspfIntfState::Dr);
  f.drain();
  base::log::Capture cap;
  f.new_state(*i, OspfIntfState::Dr);
  EXPECT_TRUE(cap.records().empty()) << cap.text();
  EXPECT_TRUE(f.drain().empty());
}

TEST(OspfIntfTest, DrEntryAndExitActions) {
  Fixture f;
  auto i = f.add(3, OsIntfType::Broadcast, "10.0.0.1/24");
  f.add_neigh(i, "10.0.0.2", "10.0.0.2", ospf::NeighState::Full);
  f.new_state(*i, OspfIntfState::DrOther);
  EXPECT_EQ(f.drain(), (std::vector<std::string>{"JoinMulticastV4(IntfId(3), 224.0.0.5)"}));

  // DrOther -> Dr: AllDRouters joined, Network-LSA, then Router-LSA.
  base::log::Capture cap;
  f.new_state(*i, OspfIntfState::Dr);
  EXPECT_TRUE(i->is_dr());
  EXPECT_EQ(f.drain(), (std::vector<std::string>{"JoinMulticastV4(IntfId(3), 224.0.0.6)"}));
  const auto start = pos(cap, "IntfId(3) 10.0.0.1/24 Start operating as DR");
  const auto net = pos(cap, "originate_lsa Network(AreaId(0.0.0.0), IntfId(3) 10.0.0.1/24)");
  const auto router = pos(cap, ROUTER_LSA);
  ASSERT_NE(net, std::string::npos);
  EXPECT_LT(start, net);
  EXPECT_LT(net, router);
  EXPECT_EQ(level_of(cap, "state change DrOther -> Dr"), Level::Info);

  // Dr -> Backup: membership kept, Network-LSA flushed, BDR, Router-LSA.
  cap.clear();
  f.new_state(*i, OspfIntfState::Backup);
  EXPECT_TRUE(f.drain().empty());
  const auto flush = pos(cap, FLUSH_NET);
  const auto bdr = pos(cap, "Start operating as BDR");
  ASSERT_NE(flush, std::string::npos);
  EXPECT_LT(pos(cap, "Stop operating as DR"), flush);
  EXPECT_LT(flush, bdr);
  EXPECT_LT(bdr, pos(cap, ROUTER_LSA));
  EXPECT_FALSE(cap.contains("originate_lsa Network"));

  // Backup -> DrOther: AllDRouters left, nothing flushed.
  cap.clear();
  f.new_state(*i, OspfIntfState::DrOther);
  EXPECT_EQ(f.drain(), (std::vector<std::string>{"LeaveMulticastV4(IntfId(3), 224.0.0.6)"}));
  EXPECT_TRUE(cap.contains("Stop operating as BDR"));
  EXPECT_FALSE(cap.contains("flush_lsa_using_key"));
}

// RFC 2328 12.4.2: the DR originates the network's LSA only while fully
// adjacent to at least one router there, and flushes it once that ends.
TEST(OspfIntfTest, NetworkLsaOnlyWhileFullyAdjacent) {
  Fixture f;
  auto i = f.add(3, OsIntfType::Broadcast, "10.0.0.1/24");
  const packet::ospfv2::LsaHdrKey key{packet::ospfv2::LsaType::Network,
                                      packet::ospf::LinkStateId(base::Ipv4Addr(10, 0, 0, 1)),
                                      RouterId(base::Ipv4Addr(10, 0, 0, 1))};
  const auto& db = f.area->solo.ls_db;
  auto live = [&] {
    const auto* item = db.item_get_raw(key);
    return item != nullptr && item->lsa && item->alive(db.now());
  };
  // DR alone on a stub network: nothing to describe.
  f.new_state(*i, OspfIntfState::Dr);
  EXPECT_FALSE(i->network_lsa_wanted());
  EXPECT_EQ(db.item_get_raw(key), nullptr);

  auto n = f.add_neigh(i, "10.0.0.2", "10.0.0.2", ospf::NeighState::Loading);
  ospf::originate_lsa(f.inst, ospf::BuildLsa::network(f.area, i));
  EXPECT_EQ(db.item_get_raw(key), nullptr);  // not fully adjacent yet
  n->rw.state = ospf::NeighState::Full;
  ospf::originate_lsa(f.inst, ospf::BuildLsa::network(f.area, i));
  EXPECT_TRUE(live());

  // The adjacency goes: the next request flushes it, once.
  n->rw.state = ospf::NeighState::ExStart;
  base::log::Capture cap;
  ospf::originate_lsa(f.inst, ospf::BuildLsa::network(f.area, i));
  ospf::originate_lsa(f.inst, ospf::BuildLsa::network(f.area, i));
  EXPECT_FALSE(live());
  EXPECT_EQ(cap.count("Network-LSA no longer wanted, flushing"), 1u) << cap.text();
  // Leaving Dr has nothing more to flush, and says nothing about it.
  f.new_state(*i, OspfIntfState::Backup);
  EXPECT_FALSE(cap.contains("Ignore Flush, missing item"));
}

// One OSPF interface per subnet of an OS interface: the first address the
// kernel reports; when it goes, the next address of the subnet takes its
// place. Other subnets have their own.
// A configuration with OSPF on "eth7" alone, in area 0, and that OS
// interface's OSPF socket state, as the daemon sets them up.
config::Config eth7_in_area0(os_intf::OsIntf& os, std::uint8_t priority) {
  config::OspfIntf ci;
  ci.name = "eth7";
  ci.priority = priority;
  config::OspfArea ca;
  ca.area_id = AreaId::from_u32(0);
  ca.intfs.push_back(ci);
  config::Config conf;
  conf.ospf_v2 = config::OspfV2{};
  conf.ospf_v2->areas.push_back(ca);
  os.rw.ospf = os_intf::OsIntfProtoOspf{os_intf::socket::RawSocket(), {os_intf::OspfInstance{0, AreaId::from_u32(0)}}};
  return conf;
}

TEST(OspfIntfTest, OneInterfacePerSubnet) {
  Fixture f;
  auto os = testutil::make_os_intf(7, OsIntfType::Broadcast, "10.0.100.1/24");
  const config::Config conf = eth7_in_area0(*os, 1);
  auto prefixes = [&] {
    std::vector<std::string> out;
    for (const auto& i : f.area->child.ospf_intfs) out.push_back(i->ro.ip_prefix->to_string());
    return out;
  };

  os->rw.ip_prefixes.clear();
  for (const char* p : {"10.0.100.1/24", "10.0.100.9/24", "10.0.101.1/24", "10.0.100.5/24"}) {
    os->handle_proto_events(conf, os->add_ip_prefix(*base::IpNet::parse(p)), &f.inst);
  }
  EXPECT_EQ(prefixes(), (std::vector<std::string>{"10.0.100.1/24", "10.0.101.1/24"}));

  // A further address of the subnet goes: nothing changes, quietly.
  base::log::Capture loud("warn");
  os->handle_proto_events(conf, os->del_ip_prefix(*base::IpNet::parse("10.0.100.5/24")), &f.inst);
  EXPECT_EQ(prefixes(), (std::vector<std::string>{"10.0.100.1/24", "10.0.101.1/24"}));
  // The subnet's own goes: the next one of the subnet takes over.
  os->handle_proto_events(conf, os->del_ip_prefix(*base::IpNet::parse("10.0.100.1/24")), &f.inst);
  EXPECT_EQ(prefixes(), (std::vector<std::string>{"10.0.101.1/24", "10.0.100.9/24"}));
  os->handle_proto_events(conf, os->del_ip_prefix(*base::IpNet::parse("10.0.100.9/24")), &f.inst);
  EXPECT_EQ(prefixes(), (std::vector<std::string>{"10.0.101.1/24"}));
  EXPECT_TRUE(loud.records().empty()) << loud.text();
}

// The DR's address goes and another of its subnet takes over: the old
// interface's flush of its Network-LSA leaves from the old address first,
// then the new interface's Hello (DR kept, both neighbours listed) and its
// Database Descriptions, then a Hello of the old address that lists
// nobody. The Router-LSA waits for the adjacencies the move starts again:
// once they are Full, one instance with the transit link to the new
// address goes out at once, with the Network-LSA that lists them all;
// adjacencies that do not form hold it MinLSInterval at most.
TEST(OspfIntfTest, DrMovesToTheNextAddressOfItsSubnet) {
  for (const bool form : {true, false}) {
    SCOPED_TRACE(form ? "adjacencies formed" : "adjacencies stuck");
    Fixture f;
    auto os = testutil::make_os_intf(7, OsIntfType::Broadcast, "10.0.100.1/24");
    os->rw.state = os_intf::OsIntfState::Up;
    const config::Config conf = eth7_in_area0(*os, 10);
    os->rw.ip_prefixes.clear();
    for (const char* p : {"10.0.100.1/24", "10.0.100.9/24"}) {
      os->handle_proto_events(conf, os->add_ip_prefix(*base::IpNet::parse(p)), &f.inst);
    }
    ASSERT_EQ(f.area->child.ospf_intfs.size(), 1u);
    auto old = f.area->child.ospf_intfs[0];
    // DR, with the BDR (priority 5) and a third router Full.
    packet::ospfv2::Hello bdr_hello;
    bdr_hello.priority = 5;
    bdr_hello.dr_ip = base::Ipv4Addr(10, 0, 100, 1);
    bdr_hello.bdr_ip = base::Ipv4Addr(10, 0, 100, 2);
    f.add_neigh(old, "10.255.0.2", "10.0.100.2", ospf::NeighState::Full, bdr_hello);
    packet::ospfv2::Hello other_hello = bdr_hello;
    other_hello.priority = 1;
    f.add_neigh(old, "10.255.0.3", "10.0.100.3", ospf::NeighState::Full, other_hello);
    old->rw.dr_id = RouterId(base::Ipv4Addr(10, 0, 0, 1));
    old->rw.bdr_id = RouterId(base::Ipv4Addr(10, 255, 0, 2));
    f.new_state(*old, OspfIntfState::Dr);
    old->rw.dr_ip = base::Ipv4Addr(10, 0, 100, 1);
    old->rw.bdr_ip = base::Ipv4Addr(10, 0, 100, 2);
    ospf::originate_lsa(f.inst, ospf::BuildLsa::network(f.area, old));
    const packet::ospfv2::LsaHdrKey old_net{packet::ospfv2::LsaType::Network,
                                            packet::ospf::LinkStateId(base::Ipv4Addr(10, 0, 100, 1)),
                                            RouterId(base::Ipv4Addr(10, 0, 0, 1))};
    const auto& db = f.area->solo.ls_db;
    ASSERT_NE(db.item_get_raw(old_net), nullptr);
    ASSERT_TRUE(db.item_get_raw(old_net)->alive(db.now()));
    // A LAN that has run for a while: our LSAs, and the instances held back
    // at the start once released, are older than MinLSInterval.
    for (int k = 0; k < 2; ++k) {
      f.clk.advance(6s);
      f.area->loop_tasks(f.inst);
    }
    f.drain();

    base::log::Capture cap;
    os->handle_proto_events(conf, os->del_ip_prefix(*base::IpNet::parse("10.0.100.1/24")), &f.inst);
    // (type, source, destination, neighbours listed by a Hello) of what went out.
    std::vector<std::string> sent;
    f.drain([&](const InternalEvent::Ospfv2TxPak& tx) {
      const auto payload = tx.buf.get_payload();
      ASSERT_GE(payload.size(), 24u);
      const unsigned type = payload[1];
      std::string line = fmt::format("{} {} -> {}", type, tx.src, tx.dst);
      if (type == 1) {
        ASSERT_GE(payload.size(), 44u);
        line += fmt::format(" prio {} dr {}.{}.{}.{} neighbours {}", payload[31], payload[36], payload[37],
                            payload[38], payload[39], (payload.size() - 44) / 4);
      }
      sent.push_back(line);
    });
    EXPECT_EQ(sent, (std::vector<std::string>{
                        "4 10.0.100.1 -> 224.0.0.5",
                        "1 10.0.100.9 -> 224.0.0.5 prio 10 dr 10.0.100.9 neighbours 2",
                        "2 10.0.100.9 -> 10.0.100.2",
                        "2 10.0.100.9 -> 10.0.100.3",
                        "1 10.0.100.1 -> 224.0.0.5 prio 0 dr 0.0.0.0 neighbours 0",
                    }))
        << cap.text();
    ASSERT_EQ(f.area->child.ospf_intfs.size(), 1u);
    const auto& moved = f.area->child.ospf_intfs[0];
    EXPECT_EQ(moved->ro.ip_prefix, base::IpNet::parse("10.0.100.9/24"));
    EXPECT_EQ(moved->rw.state, OspfIntfState::Dr);
    EXPECT_EQ(moved->rw.bdr_ip, base::Ipv4Addr(10, 0, 100, 2));
    EXPECT_EQ(moved->neigh_count(ospf::NeighState::ExStart), 2u);
    EXPECT_FALSE(db.item_get_raw(old_net)->alive(db.now()));
    const packet::ospfv2::LsaHdrKey router{packet::ospfv2::LsaType::Router,
                                           packet::ospf::LinkStateId(base::Ipv4Addr(10, 0, 0, 1)),
                                           RouterId(base::Ipv4Addr(10, 0, 0, 1))};
    const auto before = db.item_get_raw(router)->lsa;
    f.area->loop_tasks(f.inst);
    EXPECT_EQ(db.item_get_raw(router)->lsa, before) << cap.text();

    if (form) {
      for (const auto& n : std::vector(moved->child.ospf_neighs)) {
        n->new_state(f.inst, *f.area, *moved, ospf::NeighState::Full);
      }
    } else {
      f.clk.advance(5s);
    }
    f.area->loop_tasks(f.inst);
    f.area->flood(f.inst);
    const auto after = db.item_get_raw(router);
    ASSERT_NE(after->lsa, before);
    EXPECT_EQ(after->lsa->hdr.lsa_seq.value(), before->hdr.lsa_seq.value() + 1);
    EXPECT_FALSE(after->suppressed()) << cap.text();
    const auto* links = after->lsa->body.as_router();
    ASSERT_NE(links, nullptr);
    ASSERT_EQ(links->router_lsa_links.size(), 1u);
    EXPECT_EQ(links->router_lsa_links[0].link_type,
              form ? packet::ospf::router_lsa::LinkType::Transit : packet::ospf::router_lsa::LinkType::Stub);
    EXPECT_EQ(cap.count("LsDb occupied with New Lsa { type: Router"), 1u) << cap.text();
    if (form) {
      const packet::ospfv2::LsaHdrKey new_net{packet::ospfv2::LsaType::Network,
                                              packet::ospf::LinkStateId(base::Ipv4Addr(10, 0, 100, 9)),
                                              RouterId(base::Ipv4Addr(10, 0, 0, 1))};
      ASSERT_NE(db.item_get_raw(new_net), nullptr);
      EXPECT_EQ(db.item_get_raw(new_net)->lsa->body.as_network()->network_lsa.routers.size(), 3u);
    }
  }
}

TEST(OspfIntfTest, DrOnPointToPointIsReportedNotActedOn) {
  Fixture f;
  auto i = f.add(4, OsIntfType::PointToPoint, std::nullopt);
  base::log::Capture cap;
  f.new_state(*i, OspfIntfState::Dr);
  f.new_state(*i, OspfIntfState::Ptp);
  EXPECT_EQ(f.drain(), (std::vector<std::string>{"JoinMulticastV4(IntfId(4), 224.0.0.5)"}));
  EXPECT_EQ(level_of(cap, "IntfId(4) Unnumbered (B)DR start on \"eth4\""), Level::Error);
  EXPECT_EQ(level_of(cap, "IntfId(4) Unnumbered (B)DR stop on \"eth4\""), Level::Error);
  EXPECT_EQ(level_of(cap, "Flush Network-LSA on interface with no address"), Level::Error);
  EXPECT_FALSE(cap.contains("flush_lsa_using_key"));
}

TEST(OspfIntfTest, IntfDownFromDrSilencesTheInterface) {
  Fixture f;
  auto i = f.add(3, OsIntfType::Broadcast, "10.0.0.1/24");
  f.add_neigh(i, "10.0.0.2", "10.0.0.2", ospf::NeighState::Full);
  f.fsm(*i, OspfIntfEvent::IntfUp);
  f.new_state(*i, OspfIntfState::Dr);
  i->rw.floodq_tx_lsas.push_back(f.area->solo.ls_db.item_get_raw(
      packet::ospfv2::LsaHdrKey{packet::ospfv2::LsaType::Router, packet::ospf::LinkStateId(base::Ipv4Addr(10, 0, 0, 1)),
                                RouterId(base::Ipv4Addr(10, 0, 0, 1))})->lsa);
  i->rw.dr_id = RouterId(base::Ipv4Addr(10, 0, 0, 1));
  i->rw.dr_ip = base::Ipv4Addr(10, 0, 0, 1);
  i->rw.bdr_id = RouterId(base::Ipv4Addr(10, 0, 0, 2));
  i->rw.bdr_ip = base::Ipv4Addr(10, 0, 0, 2);
  i->rw.tx_ack.delay_timer = f.area->timer_add("ack", 1s, TimerType::OneShot, [] { return std::nullopt; });
  const auto hello_id = i->rw.hello_timer;
  const auto wait_id = i->rw.wait_timer;
  const auto ack_id = i->rw.tx_ack.delay_timer;
  f.drain();

  base::log::Capture cap;
  f.fsm(*i, OspfIntfEvent::IntfDown);
  EXPECT_EQ(i->rw.state, OspfIntfState::Down);
  EXPECT_EQ(level_of(cap, "IntfId(3) 10.0.0.1/24 state change Dr -> Down"), Level::Warn);
  EXPECT_EQ(f.drain(), (std::vector<std::string>{"LeaveMulticastV4(IntfId(3), 224.0.0.6)",
                                                 "LeaveMulticastV4(IntfId(3), 224.0.0.5)"}));
  EXPECT_LT(pos(cap, FLUSH_NET), pos(cap, ROUTER_LSA));
  // What was queued for flooding has nobody to go to: dropped, quietly.
  EXPECT_TRUE(i->rw.floodq_tx_lsas.empty());
  EXPECT_EQ(level_of(cap, "queued LSAs dropped"), Level::Debug);
  // RFC 2328 InterfaceDown: timers stopped, DR, BDR and the delayed
  // acknowledgements forgotten.
  EXPECT_FALSE(i->rw.hello_timer || i->rw.wait_timer || i->rw.tx_ack.delay_timer);
  for (auto id : {hello_id, wait_id, ack_id}) EXPECT_TRUE(f.timer(id)->deleted);
  EXPECT_FALSE(i->rw.dr_id || i->rw.dr_ip || i->rw.bdr_id || i->rw.bdr_ip);

  // No Hello goes out any more.
  f.clk.advance(60s);
  f.poll_timers();
  EXPECT_TRUE(i->rw.pending_tasks.is_empty());
  EXPECT_FALSE(i->walk_children(f.inst, *f.area));
  EXPECT_TRUE(f.drain().empty());

  // IntfDown on a Down interface changes nothing more.
  cap.clear();
  f.fsm(*i, OspfIntfEvent::IntfDown);
  EXPECT_FALSE(cap.contains("state change"));
  EXPECT_FALSE(cap.contains("originate_lsa"));
}

TEST(OspfIntfTest, LinkFlapLeavesOneHelloTimer) {
  Fixture f;
  auto i = f.add(3, OsIntfType::Broadcast, "10.0.0.1/24");
  f.fsm(*i, OspfIntfEvent::IntfUp);
  f.fsm(*i, OspfIntfEvent::IntfDown);
  f.fsm(*i, OspfIntfEvent::IntfUp);
  EXPECT_EQ(i->rw.state, OspfIntfState::Wait);
  EXPECT_EQ(f.live_timers("OspfIntf Hello Tx IntfId(3)"), 1u);
  EXPECT_EQ(f.live_timers("OspfIntf Wait IntfId(3)"), 1u);
  // AllSPFRouters follows: asked for, given back, asked for again.
  EXPECT_EQ(f.drain(),
            (std::vector<std::string>{"JoinMulticastV4(IntfId(3), 224.0.0.5)", "Ospfv2TxPak 10.0.0.1 -> 224.0.0.5",
                                      "LeaveMulticastV4(IntfId(3), 224.0.0.5)", "JoinMulticastV4(IntfId(3), 224.0.0.5)",
                                      "Ospfv2TxPak 10.0.0.1 -> 224.0.0.5"}));

  // And it fires once per interval.
  base::log::Capture quiet;  // the clock jump is reported
  f.clk.advance(11s);
  f.poll_timers();
  EXPECT_EQ(i->rw.pending_tasks, ospf::INTF_TASK_TX_HELLO);
}

TEST(OspfIntfTest, WalkRunsWaitBeforeHello) {
  Fixture f;
  auto i = f.add(3, OsIntfType::Broadcast, "10.0.0.1/24");
  f.fsm(*i, OspfIntfEvent::IntfUp);
  f.drain();

  base::log::Capture cap;
  EXPECT_FALSE(i->walk_children(f.inst, *f.area));
  EXPECT_FALSE(cap.contains(ELECT));

  // Both timers fire in one pass (the Wait timer at 40 s, the Hello timer
  // each 10 s): the election runs before the Hello is built.
  f.clk.advance(41s);
  f.poll_timers();
  EXPECT_EQ(i->rw.pending_tasks, ospf::INTF_TASK_WAIT_TIMER_EXPIRE | ospf::INTF_TASK_TX_HELLO);
  cap.clear();
  EXPECT_TRUE(i->walk_children(f.inst, *f.area));
  EXPECT_TRUE(i->rw.pending_tasks.is_empty());
  const auto elect = pos(cap, ELECT);
  const auto hello = pos(cap, "Tx Hello Pak");
  ASSERT_NE(elect, std::string::npos);
  ASSERT_NE(hello, std::string::npos);
  EXPECT_LT(elect, hello);
  // The lone router became DR: it joins AllDRouters, then says so in the
  // Hello. Before the Hello, the timer asks the OS interface to try again
  // any join the kernel refused.
  const auto events = f.drain();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_NE(events[0].find("224.0.0.6"), std::string::npos) << events[0];
  EXPECT_EQ(events[1], "RetryMulticastV4(IntfId(3))");
  EXPECT_EQ(events[2], "Ospfv2TxPak 10.0.0.1 -> 224.0.0.5");
  EXPECT_FALSE(cap.contains("Pending tasks not handled"));

  // The acknowledgement bit is taken too (its sender comes later).
  i->rw.pending_tasks.insert(ospf::INTF_TASK_TX_LSA_ACK);
  EXPECT_TRUE(i->walk_children(f.inst, *f.area));
  EXPECT_TRUE(i->rw.pending_tasks.is_empty());
  EXPECT_FALSE(i->walk_children(f.inst, *f.area));
}

TEST(OspfIntfTest, TimersDoNotKeepARemovedInterfaceAlive) {
  Fixture f;
  auto i = f.add(3, OsIntfType::Broadcast, "10.0.0.1/24");
  f.fsm(*i, OspfIntfEvent::IntfUp);
  std::weak_ptr<OspfIntf> weak = i;

  // Removed from the area without its timers deleted: freed all the same,
  // and its timers find nothing to mark.
  f.area->child.ospf_intfs.clear();
  i.reset();
  EXPECT_TRUE(weak.expired());
  base::log::Capture cap;
  f.clk.advance(41s);
  f.poll_timers();
  EXPECT_TRUE(cap.contains("OspfIntf hello tx timer cb, missing OspfIntf"));
  EXPECT_TRUE(cap.contains("OspfIntf wait timer, missing OspfIntf"));

  // Removed with its timers deleted, as the area's hooks do.
  auto j = f.add(4, OsIntfType::Broadcast, "10.0.1.1/24");
  f.fsm(*j, OspfIntfEvent::IntfUp);
  const auto j_hello = j->rw.hello_timer;
  j->timers_del(*f.area);
  EXPECT_TRUE(f.timer(j_hello)->deleted);
  f.area->child.ospf_intfs.clear();
  weak = j;
  j.reset();
  EXPECT_TRUE(weak.expired());
}

TEST(OspfIntfTest, TimerNeedsTheInterfaceInItsArea) {
  Fixture f;
  auto i = f.add(3, OsIntfType::Broadcast, "10.0.0.1/24");
  f.area->child.ospf_intfs.clear();
  base::log::Capture cap;
  i->tx_hello_timer_add(*f.area);
  i->wait_timer_add(*f.area);
  EXPECT_FALSE(i->rw.hello_timer || i->rw.wait_timer);
  EXPECT_EQ(level_of(cap, "Tx Hello timer set, failed to get self IntfId(3) 10.0.0.1/24"), Level::Error);
  EXPECT_EQ(level_of(cap, "Wait timer set, failed to get self IntfId(3) 10.0.0.1/24"), Level::Error);
  EXPECT_EQ(level_of(cap, "Failed to find myself OspfIntf {"), Level::Error);
}

}  // namespace
}  // namespace quarnrtd
