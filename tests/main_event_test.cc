// main_event and the internal-event drain, driven with synthetic netlink
// records. Tests that need a raw OSPF socket bind it to the loopback device
// and are skipped without CAP_NET_RAW.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "base/src/log.h"
#include "src/config/config.h"
#include "src/core/epoll.h"
#include "src/core/internal_event.h"
#include "src/core/local.h"
#include "src/daemon/lib.h"
#include "src/daemon/main_event.h"
#include "src/daemon/nl_resync.h"
#include "src/os/nl.h"
#include "src/os/os_intf.h"
#include "src/ospf/ospf_inst.h"
#include "src/ospf/ospf_intf.h"
#include "src/system/system.h"
#include "tests/test_util.h"

namespace {

using namespace quarnrtd;
using base::IpNet;
using base::Ipv4Addr;
using os_intf::OsIntf;
using os_intf::OsIntfEvent;
using os_intf::OsIntfState;
using os_intf::OsIntfType;
using packet::ospf::AreaId;
using packet::ospf::IntfId;
using packet::ospf::Mtu;

// Two bits matter for the state: an interface counts as Up when 0x1 and 0x10000 are both set.
// UP_BCAST is 0x10003 and gives Up; DOWN_BCAST is 0x3 and gives Down although IFF_UP is set.
constexpr std::uint32_t UP_BCAST = 0x1 | 0x2 | 0x10000;    // IFF_UP | IFF_BROADCAST | IFF_LOWER_UP
constexpr std::uint32_t DOWN_BCAST = 0x1 | 0x2;            // administratively up, no carrier
constexpr std::uint32_t UP_P2P = 0x1 | 0x10 | 0x10000;     // IFF_UP | IFF_POINTOPOINT | IFF_LOWER_UP
constexpr std::uint32_t LOOPBACK_UP = 0x1 | 0x8 | 0x10000;  // IFF_UP | IFF_LOOPBACK | IFF_LOWER_UP

// The record says Ethernet whatever the flags are, so a loopback or point-to-point interface in
// these tests gets its type from the flags alone.
nl::NlIntf nl_intf(std::string name, std::uint32_t index, std::uint32_t flags, std::uint32_t mtu = 1500) {
  nl::NlIntf i;
  i.ni_name = std::move(name);
  i.ni_index = IntfId(index);
  i.ni_ifi_type = nl::NlIntfType::NlIntfEther;
  i.ni_ifi_flags = netlink::NetDevFlags(flags);
  i.ni_ifi_mtu = Mtu(mtu);
  return i;
}

IpNet net(std::string_view text) { return *IpNet::parse(text); }

// OSPF on "lo" and on a name no device has, both in the backbone.
config::Config ospf_config() {
  // "lo" exists on the host, so a raw socket can be bound to it; "nosuchdev0" makes that bind
  // fail. A link with another name, such as "eth1", is not configured and therefore gets no OSPF
  // socket.
  config::OspfArea area;
  area.area_id = AreaId::from_u32(0);
  for (const char* name : {"lo", "nosuchdev0"}) {
    config::OspfIntf i;
    i.name = name;
    area.intfs.push_back(i);
  }
  config::OspfV2 o;
  o.areas.push_back(area);
  config::Config c;
  c.ospf_v2 = o;
  return c;
}

// Probes by opening the kind of socket OSPF needs, protocol 89, and closing it at once. A failure
// for whatever reason reads as "no raw sockets", so the tests skip instead of failing.
bool have_raw_sockets() {
  int fd = ::socket(AF_INET, SOCK_RAW, 89);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// GTEST_SKIP returns from the function it stands in, so this has to be used directly in the test
// body, ahead of the steps that open a socket.
#define REQUIRE_RAW_SOCKETS() \
  if (!have_raw_sockets()) GTEST_SKIP() << "needs CAP_NET_RAW for raw OSPF sockets"

// Position of the first record containing `needle`, or -1.
long pos_of(const base::log::Capture& cap, std::string_view needle) {
  // The result is signed so that -1 can mean absent. Since -1 is smaller than each real position,
  // an order check also needs the earlier position tested for >= 0.
  const auto& r = cap.records();
  for (std::size_t i = 0; i < r.size(); ++i)
    if (r[i].message.find(needle) != std::string::npos) return static_cast<long>(i);
  return -1;
}

// A received datagram: a 20-byte IPv4 header (valid checksum unless
// spoiled) with `payload` behind it, optionally with IP options.
std::vector<std::uint8_t> ipv4_datagram(std::uint8_t proto, std::size_t payload, bool with_options = false,
                                        int total_len_delta = 0) {
  // The header length field counts 32-bit words: 20 bytes give a first byte of 0x45, and 24 bytes
  // with options give 0x46.
  const std::size_t hlen = with_options ? 24 : 20;
  std::vector<std::uint8_t> d(hlen + payload, 0);
  d[0] = static_cast<std::uint8_t>(0x40 | (hlen / 4));
  // The delta changes what the length field claims, not the number of bytes. With a 24-byte
  // payload the datagram has 44 bytes; a delta of 1 claims 45 and -30 claims 14. The sum is done
  // in int so that a negative delta works.
  const auto total = static_cast<std::uint16_t>(static_cast<int>(d.size()) + total_len_delta);
  d[2] = static_cast<std::uint8_t>(total >> 8);
  d[3] = static_cast<std::uint8_t>(total);
  d[8] = 1;  // TTL
  d[9] = proto;
  const std::array<std::uint8_t, 8> addrs{10, 0, 0, 2, 224, 0, 0, 5};
  std::copy(addrs.begin(), addrs.end(), d.begin() + 12);
  if (with_options) d[20] = 1, d[21] = 1, d[22] = 1, d[23] = 0;  // NOP NOP NOP EOL
  // The checksum is computed last, while bytes 10 and 11 are still zero, so it also covers a
  // falsified length, and such a datagram is refused for its length and not its checksum. For
  // protocol 89 and 24 payload bytes without options the words add up to 0x1308C, the carry folds
  // to 0x308D, and the complement 0xCF72 is stored.
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < hlen; i += 2) sum += (std::uint32_t(d[i]) << 8) | d[i + 1];
  while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
  const auto ck = static_cast<std::uint16_t>(~sum);
  d[10] = static_cast<std::uint8_t>(ck >> 8);
  d[11] = static_cast<std::uint8_t>(ck);
  return d;
}

// Stands in for a read from the socket: the bytes go into a pool buffer first, then the payload
// length is set to their number. The input must fit in the 1500 bytes asked for here.
bufrw::BufRw read_buf(const std::vector<std::uint8_t>& bytes) {
  auto b = local::ospf_buf_pool_take_read(1500);
  std::copy(bytes.begin(), bytes.end(), b.get_payload_raw().begin());
  b.set_payload_raw(bytes.size());
  return b;
}

// Gives each test its own System and Epoll, and wraps the link and prefix events so that a test
// reads as a list of kernel notices. The instance passed along may be null, which stands for OSPF
// not running; the local part of the event is handled all the same.
class MainEventTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sys = testutil::make_system({.compile_mode = COMPILE_MODE, .pid = 1, .config = ospf_config()});
    auto e = Epoll::make();
    // A failed ASSERT here ends SetUp and keeps the test body from running, so the dereference
    // below and the tests can rely on a working epoll.
    ASSERT_TRUE(e.ok());
    epoll = std::make_unique<Epoll>(std::move(*e));
  }
  void add(const nl::NlIntf& i, ospf::OspfInst* inst) {
    main_event(MainEvent::OsIntfAddOrUpdate{*sys, *epoll, i, inst});
  }
  void del(const nl::NlIntf& i, ospf::OspfInst* inst) { main_event(MainEvent::OsIntfDel{*sys, *epoll, i, inst}); }
  // The interface is given by index and not looked up here, so a test can also send a prefix for
  // an index that has no interface.
  void prefix(std::uint32_t index, std::string_view p, bool is_add, ospf::OspfInst* inst) {
    if (is_add)
      main_event(MainEvent::OsIntfIpPrefixAdd{*sys, IntfId(index), net(p), inst});
    else
      main_event(MainEvent::OsIntfIpPrefixDel{*sys, IntfId(index), net(p), inst});
  }
  // Null when the index is unknown. An update keeps the stored object, so the pointer survives
  // further calls of add for that index, but not a del.
  OsIntf* get(std::uint32_t index) { return sys->rw.os_intf_db.get(IntfId(index)); }

  std::unique_ptr<System> sys;
  std::unique_ptr<Epoll> epoll;
  // Default-made, without the areas of ospf_config(). Tests that look at OSPF interfaces make
  // their own instance with OspfInst::make, and that local one hides this member.
  ospf::OspfInst inst;
};

// ---------------------------------------------------------------- silent route flushes

// Where in a batch the kernel dropped routes without a word: at a link
// record without IFF_UP or a link deleted (the routes through it), at an
// interface's last IPv4 address deleted (the same), and at an address no
// interface holds any more (the routes with it as preferred source). A
// carrier lost, an MTU change of an up link or an address added drop
// nothing.
TEST_F(MainEventTest, FlushMarksSayWhereTheKernelDroppedRoutes) {
  add(nl_intf("up0", 5, UP_BCAST), nullptr);
  add(nl_intf("down0", 6, 0x2), nullptr);  // administratively down
  prefix(5, "10.0.0.1/24", true, nullptr);
  prefix(5, "10.5.0.1/16", true, nullptr);
  // The same address on both interfaces, on purpose: deleting it from one leaves the other holding
  // it, so routes with it as preferred source stay.
  prefix(6, "10.5.0.1/16", true, nullptr);
  using A = nl::NlModifyAction;
  // A batch of link, address and route records ("r" for a route), in this
  // order.
  struct Rec {
    // `kind` is 'l' for a link, 'a' for an address; anything else is taken as a route. `flags` is
    // read for links and `addr` for addresses, so the other kinds pass 0 and nullptr there.
    char kind;
    A action;
    std::uint32_t index;
    std::uint32_t flags;
    const char* addr;
  };
  auto batch = [](std::vector<Rec> recs) {
    // Links, addresses and routes land in separate lists, which loses their order, so each link
    // and address keeps its place in the batch. Routes use up a number without storing it. The
    // routes ahead of a record are its number less the links and addresses before it: for down,
    // route, up, route, down the last link has number 4 with two links before it, hence 2 routes.
    nl::NlRecvLists l;
    for (std::size_t seq = 0; seq < recs.size(); ++seq) {
      const Rec& r = recs[seq];
      if (r.kind == 'l') {
        l.intfs.emplace_back(r.action, nl_intf(r.index == 5 ? "up0" : "down0", r.index, r.flags));
        l.intf_seq.push_back(seq);
      } else if (r.kind == 'a') {
        nl::NlIntfAddr ad;
        ad.nia_index = IntfId(r.index);
        ad.nia_prefix = net(r.addr);
        l.addrs.emplace_back(r.action, ad);
        l.addr_seq.push_back(seq);
      } else {
        // An empty route will do, because the marks depend on how many routes came before and not
        // on what they hold.
        l.routes.emplace_back(r.action, nl::NlRoute{});
      }
    }
    return l;
  };
  // Turns marks into strings so that a mismatch prints readably. A mark holds one of two kinds:
  // routes flushed through an interface, with its subnets, or routes flushed by preferred source
  // address.
  auto text = [](const std::vector<rib::KernelIntakeMark>& marks) {
    std::vector<std::string> out;
    for (const auto& m : marks) {
      if (const auto* via = std::get_if<rib::KernelFlushedVia>(&m.what)) {
        out.push_back(fmt::format("via {} {} after {}", via->intf.value(), base::dbg(via->subnets), m.routes_before));
      } else {
        const auto& src = std::get<rib::KernelFlushedSource>(m.what);
        out.push_back(fmt::format("source {} after {}", src.addr, m.routes_before));
      }
    }
    return out;
  };
  const Rec route{'r', A::Add, 0, 0, nullptr};
  using V = std::vector<std::string>;
  struct Case {
    const char* what;
    std::vector<Rec> recs;
    V marks;
  } cases[] = {
      {"nothing", {}, {}},
      {"link set down", {{'l', A::Add, 5, 0x2, nullptr}}, {"via 5 [10.0.0.0/24, 10.5.0.0/16] after 0"}},
      {"carrier lost", {{'l', A::Add, 5, DOWN_BCAST, nullptr}}, {}},
      {"MTU change of an up link", {{'l', A::Add, 5, UP_BCAST, nullptr}}, {}},
      {"a record of a link down already", {{'l', A::Add, 6, 0x2, nullptr}}, {"via 6 [10.5.0.0/16] after 0"}},
      {"link deleted", {route, {'l', A::Del, 6, 0x2, nullptr}, route}, {"via 6 [10.5.0.0/16] after 1"}},
      {"down, a route, up, a route, down",
       {{'l', A::Add, 5, 0x2, nullptr}, route, {'l', A::Add, 5, UP_BCAST, nullptr}, route,
        {'l', A::Add, 5, 0x2, nullptr}},
       {"via 5 [10.0.0.0/24, 10.5.0.0/16] after 0", "via 5 [10.0.0.0/24, 10.5.0.0/16] after 2"}},
      {"address added", {{'a', A::Add, 5, 0, "10.7.0.1/24"}}, {}},
      {"address deleted, another left", {route, {'a', A::Del, 5, 0, "10.0.0.1/24"}}, {"source 10.0.0.1 after 1"}},
      {"address another interface still holds", {{'a', A::Del, 5, 0, "10.5.0.1/16"}}, {}},
      {"last address deleted",
       {{'a', A::Del, 6, 0, "10.5.0.1/16"}},
       {"via 6 [10.5.0.0/16] after 0"}},
      {"both addresses deleted, the second the last",
       {{'a', A::Del, 5, 0, "10.0.0.1/24"}, route, {'a', A::Del, 5, 0, "10.5.0.1/16"}},
       {"source 10.0.0.1 after 0", "via 5 [10.5.0.0/16] after 1"}},
      {"IPv6 address deleted", {{'a', A::Del, 5, 0, "2001:db8::1/64"}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(text(kernel_flush_marks(batch(c.recs), sys->rw.os_intf_db)), c.marks);
  }
}

// ---------------------------------------------------------------- text forms

TEST_F(MainEventTest, TextForms) {
  auto i = nl_intf("eth1", 3, UP_BCAST);
  // text() describes the event without running it, so these four need no interface 3 in the
  // database.
  EXPECT_EQ(MainEvent(MainEvent::OsIntfAddOrUpdate{*sys, *epoll, i, nullptr}).text(),
            "OS Intf Add/Update eth1 [IntfId(3)]");
  EXPECT_EQ(MainEvent(MainEvent::OsIntfDel{*sys, *epoll, i, nullptr}).text(), "OS Intf Del eth1 [IntfId(3)]");
  EXPECT_EQ(MainEvent(MainEvent::OsIntfIpPrefixAdd{*sys, IntfId(3), net("10.0.0.1/24"), nullptr}).text(),
            "OspfIntf Prefix Add 10.0.0.1/24 [IntfId(3)]");
  EXPECT_EQ(MainEvent(MainEvent::OsIntfIpPrefixDel{*sys, IntfId(3), net("10.0.0.1/24"), nullptr}).text(),
            "OspfIntf Prefix Del 10.0.0.1/24 [IntfId(3)]");

  // The packet events hold a reference to a stored interface, so from here on one has to exist.
  add(i, nullptr);
  prefix(3, "10.0.0.1/24", true, nullptr);
  OsIntf& o = *get(3);
  EXPECT_EQ(o.to_string(), "\"eth1\"[IntfId(3)] Broadcast Mtu(1500) Up [10.0.0.1/24]");
  auto buf = bufrw::BufRw::new_read(10);
  EXPECT_EQ(MainEvent(MainEvent::Ospfv2PacketRx{o, inst, buf}).text(),
            "Rx Pak \"eth1\"[IntfId(3)] Broadcast Mtu(1500) Up [10.0.0.1/24]");
  EXPECT_EQ(MainEvent(MainEvent::Ospfv2PacketTx{o, Ipv4Addr(10, 0, 0, 1), Ipv4Addr(224, 0, 0, 5),
                                                bufrw::BufRw::new_write(10)})
                .text(),
            "Tx Pak \"eth1\"[IntfId(3)] Broadcast Mtu(1500) Up [10.0.0.1/24] 10.0.0.1 -> 224.0.0.5");
  EXPECT_EQ(base::to_debug(OsIntfEvent::ip_prefix_deleted(net("10.0.0.1/24"))), "IpPrefixDeleted(10.0.0.1/24)");
  // The brief form leaves out the type and the MTU.
  EXPECT_EQ(base::to_debug(o.brief()),
            "OsIntfBrief { name: \"eth1\", id: IntfId(3), ip_prefixes: [10.0.0.1/24], state: Up }");
}

// ---------------------------------------------------------------- link add / update

TEST_F(MainEventTest, TypeAndStateFromFlags) {
  struct Case {
    // No type means that deriving one from the flags must fail.
    std::uint32_t flags;
    std::optional<OsIntfType> type;
    OsIntfState state;
  };
  // Type and state are derived independently. 0x10002 is Broadcast but Down, because 0x1 is not
  // set; 0x10001 is Up but has no type, because none of 0x2, 0x8 and 0x10 is set.
  const Case cases[] = {
      {UP_BCAST, OsIntfType::Broadcast, OsIntfState::Up},
      {UP_BCAST | 0x10, OsIntfType::Broadcast, OsIntfState::Up},  // broadcast wins over point-to-point
      {UP_P2P, OsIntfType::PointToPoint, OsIntfState::Up},
      {LOOPBACK_UP, OsIntfType::Loopback, OsIntfState::Up},
      {DOWN_BCAST, OsIntfType::Broadcast, OsIntfState::Down},
      {0x2 | 0x10000, OsIntfType::Broadcast, OsIntfState::Down},  // carrier but administratively down
      {0x1 | 0x10000, std::nullopt, OsIntfState::Up},
  };
  for (const auto& c : cases) {
    auto t = OsIntf::type_from_flags(netlink::NetDevFlags(c.flags));
    EXPECT_EQ(t.ok(), c.type.has_value()) << std::hex << c.flags;
    // The check above does not end the test, so both sides are tested again before they are
    // dereferenced.
    if (t.ok() && c.type) {
      EXPECT_EQ(*t, *c.type) << std::hex << c.flags;
    }
    EXPECT_EQ(OsIntf::state_from_flags(netlink::NetDevFlags(c.flags)), c.state) << std::hex << c.flags;
  }
}

TEST_F(MainEventTest, LinkWithoutTypeIsIgnored) {
  base::log::Capture cap;
  // 0x10001 carries none of the bits that give a type. The link is logged and not stored, and the
  // valid instance passed in makes no difference.
  add(nl_intf("odd0", 5, 0x1 | 0x10000), &inst);
  EXPECT_TRUE(sys->rw.os_intf_db.is_empty());
  EXPECT_TRUE(cap.contains("OsIntfType cannot be derived from IFF_UP | IFF_LOWER_UP for NlIntf { ni_name: \"odd0\""));
}

TEST_F(MainEventTest, AddUpYieldsAddedThenDownToUp) {
  base::log::Capture cap;
  add(nl_intf("eth1", 3, UP_BCAST), &inst);
  ASSERT_NE(get(3), nullptr);
  // The prefix list is empty at this point because addresses come as events of their own after the
  // link.
  long added = pos_of(cap, "Add \"eth1\"[IntfId(3)] Broadcast Mtu(1500) Up [] event Added");
  long up = pos_of(cap, "event DownToUp");
  EXPECT_GE(added, 0);
  EXPECT_GT(up, added);
  EXPECT_FALSE(get(3)->ospf_intf_enabled());  // not configured

  cap.clear();
  // Without carrier there is no DownToUp at the time of adding; it follows when a later update
  // brings the carrier, as the next test shows.
  add(nl_intf("eth2", 4, DOWN_BCAST), &inst);
  EXPECT_TRUE(cap.contains("event Added"));
  EXPECT_FALSE(cap.contains("DownToUp"));
}

TEST_F(MainEventTest, UpdateKeepsStoredRecordAndOrdersEvents) {
  add(nl_intf("eth1", 3, UP_BCAST, 1500), &inst);
  OsIntf* stored = get(3);
  ASSERT_NE(stored, nullptr);
  // Arbitrary counts that a freshly made interface would not have. If the update replaced the
  // record instead of changing it, they would be lost.
  stored->stats.rx_stats = {5, 2};

  base::log::Capture cap;
  // Down and a new MTU at once; a changed name is not applied.
  add(nl_intf("renamed", 3, DOWN_BCAST, 9000), &inst);
  EXPECT_EQ(get(3), stored);
  EXPECT_EQ(sys->rw.os_intf_db.len(), 1u);
  EXPECT_EQ(stored->ro.name, "eth1");
  EXPECT_EQ(stored->rw.state, OsIntfState::Down);
  EXPECT_EQ(stored->rw.mtu, Mtu(9000));
  EXPECT_EQ(stored->stats.rx_stats, (IntfPakStat{5, 2}));
  // This line shows the new state together with the old MTU of 1500. The state is thus changed and
  // reported first, and the MTU is changed after that.
  long down = pos_of(cap, "Update \"eth1\"[IntfId(3)] Broadcast Mtu(1500) Down [] event UpToDown");
  long mtu = pos_of(cap, "event MtuChange");
  EXPECT_GE(down, 0);
  EXPECT_GT(mtu, down);
  // The interface built from the new record is discarded once the update is done, and the name
  // "renamed" goes with it.
  EXPECT_TRUE(cap.contains("Dropping \"renamed\"[IntfId(3)]"));

  // The same link again: no events.
  cap.clear();
  add(nl_intf("eth1", 3, DOWN_BCAST, 9000), &inst);
  // The text between the interface and the event name is common to the Add, Update and Del lines,
  // so this catches an event of whatever kind.
  EXPECT_FALSE(cap.contains("] event "));

  cap.clear();
  add(nl_intf("eth1", 3, UP_BCAST, 9000), &inst);
  EXPECT_TRUE(cap.contains("Update \"eth1\"[IntfId(3)] Broadcast Mtu(9000) Up [] event DownToUp"));
  EXPECT_FALSE(cap.contains("MtuChange"));
}

// ---------------------------------------------------------------- OSPF socket and hooks

TEST_F(MainEventTest, ConfiguredInterfaceGetsSocketBeforeOspfHooks) {
  REQUIRE_RAW_SOCKETS();
  // This instance has the area with "lo" in it, which the OSPF hooks need. It also has a queue of
  // its own that is not drained here, so the requests it makes can be read from it below.
  auto inst = ospf::OspfInst::make(packet::ospf::RouterId(Ipv4Addr(10, 0, 0, 1)), *ospf_config().ospf_v2,
                                   InternalEventQueue::make());
  base::log::Capture cap;
  // A point-to-point interface named like the loopback device: Added
  // reaches OSPF, and only after the socket exists.
  add(nl_intf("lo", 1, UP_P2P, 65536), &inst);
  OsIntf* lo = get(1);
  ASSERT_NE(lo, nullptr);
  ASSERT_TRUE(lo->ospf_intf_enabled());
  ASSERT_EQ(lo->rw.ospf->instances.size(), 1u);
  EXPECT_EQ(lo->rw.ospf->instances[0], (os_intf::OspfInstance{0, AreaId::from_u32(0)}));
  // Registered with epoll: a second registration of the same fd is refused.
  const int fd = lo->rw.ospf->sock_ospfv2.fd();
  auto again = epoll->fd_add(fd, 0);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().os_errno, EEXIST);
  EXPECT_TRUE(cap.contains("EPOLL fd add with user data Epoll { ep_fd: "));
  // The 64-bit epoll tag has the data type in its upper half and the value in its lower half: type
  // 4 and interface 1 give 0x400000001.
  EXPECT_TRUE(cap.contains("EpollUserData { data_type: IpRawOspf, data_value: 1 } -> as u64 400000001"));

  // The OSPF interface of a point-to-point link is made at Added and
  // brought up at once, after the socket exists.
  long created = pos_of(cap, "OSPFv2 Socket Created \"lo\" 0.0.0.0:0");
  long hook_add = pos_of(cap, "AreaId(0.0.0.0) Add IntfId(1) Unnumbered");
  long up = pos_of(cap, "OspfIntf IntfId(1) Unnumbered state Down event IntfUp");
  EXPECT_GE(created, 0);
  EXPECT_GT(hook_add, created);
  EXPECT_GT(up, hook_add);
  // Up, the OSPF interface asks its OS interface for AllSPFRouters.
  std::vector<std::string> asked;
  // Picks the join and leave requests out of the queue, so that other requests OSPF makes on
  // coming up do not disturb the comparison.
  for (std::size_t i = 0; i < inst.send_to_system->size(); ++i) {
    const std::string t = inst.send_to_system->at(i).text();
    if (t.starts_with("JoinMulticastV4") || t.starts_with("LeaveMulticastV4")) asked.push_back(t);
  }
  EXPECT_EQ(asked, std::vector<std::string>{"JoinMulticastV4(IntfId(1), 224.0.0.5)"});
  // Held until the end of the test, so that its interface list can be checked again after the link
  // is deleted.
  auto area = inst.ospf_area_get_rc(AreaId::from_u32(0));
  ASSERT_EQ(area->child.ospf_intfs.size(), 1u);
  EXPECT_EQ(area->child.ospf_intfs[0]->rw.state, ospf::OspfIntfState::Ptp);

  // Prefix and MTU events reach their hooks; a point-to-point OSPF
  // interface takes no prefix.
  cap.clear();
  prefix(1, "10.9.9.9/32", true, &inst);
  add(nl_intf("lo", 1, UP_P2P, 1500), &inst);
  EXPECT_TRUE(cap.contains("FIXME: add numbered P2P link lsa 10.9.9.9/32"));
  // The link was added with an MTU of 65536, one more than the 16-bit MTU of OSPF can hold, so the
  // old value reads 65535.
  EXPECT_TRUE(cap.contains("AreaId(0.0.0.0) OspfMtu on IntfId(1) updated OspfMtu(65535) -> OspfMtu(1500)"))
      << cap.text();
  prefix(1, "10.9.9.9/32", false, &inst);
  EXPECT_TRUE(cap.contains("FIXME del numbered P2P link lsa 10.9.9.9/32"));
  EXPECT_EQ(area->child.ospf_intfs.size(), 1u);

  // Deletion: OSPF first, while the socket still exists; then the local
  // handler closes it.
  cap.clear();
  // This destroys the interface that `lo` points to; after it only the saved descriptor number may
  // be used.
  del(nl_intf("lo", 1, UP_P2P), &inst);
  EXPECT_EQ(get(1), nullptr);
  EXPECT_TRUE(area->child.ospf_intfs.empty());
  long hook_del = pos_of(cap, "AreaId(0.0.0.0) OsIntf Del Signal, Del IntfId(1) Unnumbered");
  // Taking the descriptor out of epoll has to come before closing it, because epoll_ctl refuses a
  // closed descriptor.
  long epoll_del = pos_of(cap, "EPOLL fd del with user data");
  long disabled = pos_of(cap, "Disabled OSPFv2");
  long dropped = pos_of(cap, "Dropping \"lo\"[IntfId(1)]");
  EXPECT_GE(hook_del, 0);
  EXPECT_GT(epoll_del, hook_del);
  EXPECT_GT(disabled, epoll_del);
  EXPECT_GT(dropped, disabled);
  // This holds as long as nothing opened a descriptor since the deletion: the kernel hands out the
  // lowest free number and could reuse this one.
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);  // closed
}

TEST_F(MainEventTest, BroadcastAddedCallsNoHookAndNoInstanceMeansNoHooks) {
  REQUIRE_RAW_SOCKETS();
  base::log::Capture cap;
  // The fixture's instance has no areas, yet the socket is opened: that is decided by the
  // configuration in the System.
  add(nl_intf("lo", 1, DOWN_BCAST), &inst);
  ASSERT_TRUE(get(1)->ospf_intf_enabled());  // socket opened while down
  EXPECT_FALSE(cap.contains("os_intf_add_update"));
  EXPECT_FALSE(cap.contains("Joined multicast group"));  // membership waits for an OSPF interface that is up

  cap.clear();
  // With a null instance the event stops after the local part, where the prefix is still recorded.
  prefix(1, "10.9.9.9/32", true, nullptr);  // OSPF does not run
  EXPECT_FALSE(cap.contains("os_intf_prefix_add"));
  del(nl_intf("lo", 1, DOWN_BCAST), nullptr);
  EXPECT_FALSE(cap.contains("os_intf_del"));
  EXPECT_TRUE(cap.contains("Disabled OSPFv2"));  // the local handler still closes the socket
}

TEST_F(MainEventTest, SocketFailureLeavesInterfaceWithoutOspf) {
  REQUIRE_RAW_SOCKETS();
  base::log::Capture cap;
  // The bind goes by device name and fails with error 19, no such device. The interface is still
  // stored, just without OSPF.
  add(nl_intf("nosuchdev0", 77, UP_BCAST), &inst);
  ASSERT_NE(get(77), nullptr);
  EXPECT_FALSE(get(77)->ospf_intf_enabled());
  EXPECT_TRUE(cap.contains("Socket OSPFv2 nosuchdev0: \"Failed to bind to device \\\"nosuchdev0\\\" \\'Os { code: 19, "
                           "kind: Uncategorized, message: \\\"No such device\\\" }\\'\""))
      << cap.text();
  // The link is up, so a DownToUp event takes place here as well, but without a socket it must not
  // be passed on to OSPF.
  EXPECT_FALSE(cap.contains("os_intf_state"));
  // Deleting it disables nothing that was never enabled.
  cap.clear();
  del(nl_intf("nosuchdev0", 77, UP_BCAST), &inst);
  EXPECT_TRUE(cap.contains("Disable OSPF on interface without OSPF enabled OsIntf { ro: OsIntfRo { name: \"nosuchdev0\""));
}

// ---------------------------------------------------------------- deletion and prefixes

TEST_F(MainEventTest, DeleteUnknownAndTwice) {
  base::log::Capture cap;
  del(nl_intf("eth7", 7, UP_BCAST), &inst);
  EXPECT_TRUE(cap.contains("OsIntf Del, missing entry IntfId(7)"));

  add(nl_intf("eth7", 7, UP_BCAST), &inst);
  // Clears the message of the first deletion, so that the same text found below must come from the
  // last one.
  cap.clear();
  del(nl_intf("eth7", 7, UP_BCAST), &inst);
  EXPECT_TRUE(cap.contains("Del \"eth7\"[IntfId(7)] Broadcast Mtu(1500) Up [] event Deleted"));
  EXPECT_TRUE(sys->rw.os_intf_db.is_empty());
  del(nl_intf("eth7", 7, UP_BCAST), &inst);
  EXPECT_TRUE(cap.contains("OsIntf Del, missing entry IntfId(7)"));
}

TEST_F(MainEventTest, PrefixAddDelete) {
  add(nl_intf("eth1", 3, UP_BCAST), &inst);
  OsIntf& o = *get(3);
  base::log::Capture cap;
  // Sent twice because the kernel may report an address again. The second one leaves the list as
  // it is and raises no event, hence the count of 1 below.
  prefix(3, "10.0.0.1/24", true, &inst);
  prefix(3, "10.0.0.1/24", true, &inst);  // again: no second event
  prefix(3, "10.1.0.1/16", true, &inst);
  EXPECT_EQ(cap.count("event IpPrefixAdded(10.0.0.1/24)"), 1u);
  EXPECT_EQ(o.rw.ip_prefixes, (std::vector<IpNet>{net("10.0.0.1/24"), net("10.1.0.1/16")}));

  // Same address, other length: a different prefix.
  prefix(3, "10.0.0.1/25", false, &inst);
  // Prefixes are compared by address and length together, so the /25 does not remove the stored
  // /24 and both entries remain.
  EXPECT_TRUE(cap.contains("Attempt to remove unknown prefix 10.0.0.1/25 from 2 prefixes of \"eth1\""));
  // A smaller level is more severe, so greater than Warn means neither a warning nor an error. The
  // loop covers the records since the first prefix, the repeated add included.
  for (const auto& r : cap.records()) EXPECT_GT(r.level, base::log::Level::Warn) << r.message;
  prefix(3, "10.0.0.1/24", false, &inst);
  EXPECT_TRUE(cap.contains("event IpPrefixDeleted(10.0.0.1/24)"));
  EXPECT_EQ(o.rw.ip_prefixes, (std::vector<IpNet>{net("10.1.0.1/16")}));

  cap.clear();
  prefix(9, "10.0.0.1/24", true, &inst);
  prefix(9, "10.0.0.1/24", false, &inst);
  EXPECT_TRUE(cap.contains("Ignore OsIntfIpPrefixAdd event 10.0.0.1/24 (No Osintf IntfId(9))"));
  EXPECT_TRUE(cap.contains("Ignore OsIntfIpPrefixDel event 10.0.0.1/24 (No OsIntf IntfId(9))"));
}

TEST_F(MainEventTest, Ipv6PrefixIgnored) {
  add(nl_intf("eth1", 3, UP_BCAST), &inst);
  base::log::Capture cap;
  prefix(3, "2001:db8::1/64", true, &inst);
  prefix(3, "2001:db8::1/64", false, &inst);
  EXPECT_TRUE(get(3)->rw.ip_prefixes.empty());
  ASSERT_EQ(cap.records().size(), 2u) << cap.text();
  // Just the trace line of each event is logged: an IPv6 prefix is passed over without an
  // interface event and without a complaint.
  EXPECT_EQ(cap.records()[0].message, "Main event OspfIntf Prefix Add 2001:db8::1/64 [IntfId(3)]");
  EXPECT_EQ(cap.records()[1].message, "Main event OspfIntf Prefix Del 2001:db8::1/64 [IntfId(3)]");
}

TEST_F(MainEventTest, SnapshotsAndBriefs) {
  add(nl_intf("eth1", 3, UP_BCAST), nullptr);
  add(nl_intf("eth10", 4, DOWN_BCAST), nullptr);
  add(nl_intf("lo", 1, LOOPBACK_UP), nullptr);
  EXPECT_EQ(sys->rw.os_intf_db.snapshot().size(), 3u);
  EXPECT_EQ(sys->rw.os_intf_db.snapshot_with_filter({}).size(), 3u);
  // Names must match in full: "eth1" does not select "eth10", and "eth" selects nothing, which
  // leaves two of the three interfaces. The empty filter above selects all of them.
  auto some = sys->rw.os_intf_db.snapshot_with_filter({"eth1", "lo", "eth"});
  // Sorted here so that the checks do not depend on the order of the snapshot: lo has index 1 and
  // eth1 has 3.
  std::sort(some.begin(), some.end(), OsIntf::order_by_id);
  auto briefs = os_intf::system_intfs_to_brief(some);
  ASSERT_EQ(briefs.size(), 2u);
  EXPECT_EQ(briefs[0].name, "lo");
  EXPECT_EQ(briefs[1].name, "eth1");
  EXPECT_LT(briefs[1], briefs[0]);  // briefs order by name first
}

// ---------------------------------------------------------------- receive

TEST_F(MainEventTest, ReceiveChecks) {
  REQUIRE_RAW_SOCKETS();
  auto inst = ospf::OspfInst::make(packet::ospf::RouterId(Ipv4Addr(10, 0, 0, 1)), *ospf_config().ospf_v2,
                                   InternalEventQueue::make());
  add(nl_intf("lo", 1, UP_BCAST), &inst);
  add(nl_intf("eth1", 3, UP_BCAST), &inst);  // no OSPF socket
  OsIntf& lo = *get(1);
  OsIntf& eth1 = *get(3);
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    OsIntf* intf;
    const char* log;
  };
  auto bad_ck = ipv4_datagram(89, 24);
  // Spoiled after the header is complete, so the checksum is the one thing wrong with this
  // datagram.
  bad_ck[10] ^= 0xFF;
  auto short_hdr = ipv4_datagram(89, 0);
  // 12 bytes are fewer than the 20 of a minimal header, so parsing runs out of bytes before a
  // field can be judged.
  short_hdr.resize(12);
  // Each bad datagram differs from the valid one in a single respect, so the expected log line
  // shows which check refused it. The valid one passes the IP checks and is dropped later, inside
  // OSPF.
  const Case cases[] = {
      // lo has no address, so its area has no OSPF interface for it.
      {"valid reaches OSPF", ipv4_datagram(89, 24), &lo,
       "AreaId(0.0.0.0) Rx ignore IPv4 packet lo(IntfId(1)) src 10.0.0.2 dest IP 224.0.0.5: \"Missing OspfIntf\""},
      {"options", ipv4_datagram(89, 24, true), &lo, "IPv4 header length 6 words != 5 (options not supported)"},
      {"bad checksum", bad_ck, &lo, "checksum"},
      {"short header", short_hdr, &lo, "failed to fill whole buffer"},
      {"other protocol", ipv4_datagram(6, 24), &lo, "Rx IP protocol 6 should be 89(OSPF)"},
      {"total length beyond bytes read", ipv4_datagram(89, 24, false, 1), &lo, "total length 45 outside 20..=44"},
      {"total length below 20", ipv4_datagram(89, 24, false, -30), &lo, "total length 14 outside"},
      {"no OSPF socket", ipv4_datagram(89, 24), &eth1, "Rx OSPF packet, but OSPF not enabled on OsIntf {"},
  };
  for (const auto& c : cases) {
    // Each case is the first of its kind: a repeat within the second is
    // held back (below).
    c.intf->stats.rx_fail_log = {};
    base::log::Capture cap;
    // A copy, since most cases share lo and its counters keep growing from case to case.
    const auto before = c.intf->stats.rx_stats;
    auto buf = read_buf(c.bytes);
    main_event(MainEvent::Ospfv2PacketRx{*c.intf, inst, buf});
    // Every case is dropped: it moves the drop counter and leaves the
    // buffer empty.
    EXPECT_EQ(c.intf->stats.rx_stats, (IntfPakStat{before.ok, before.drop + 1})) << c.what;
    EXPECT_EQ(buf.payload_len(), 0) << c.what;
    EXPECT_TRUE(cap.contains(c.log)) << c.what << "\n" << cap.text();
    // Made a string_view so that the text is compared and not the two pointers.
    if (std::string_view(c.what) != "valid reaches OSPF") {
      EXPECT_FALSE(cap.contains("rx_ospf")) << c.what;
    }
  }

  {
    // Anyone on the link can repeat a refused datagram at will: a repeat
    // within the second is dropped and counted, not logged.
    lo.stats.rx_fail_log = {};
    base::log::Capture cap;
    const auto before = lo.stats.rx_stats;
    for (int i = 0; i < 3; ++i) {
      // A fresh buffer for each round, because handling a refused packet leaves the buffer empty.
      auto buf = read_buf(ipv4_datagram(89, 24, true));
      main_event(MainEvent::Ospfv2PacketRx{lo, inst, buf});
    }
    EXPECT_EQ(lo.stats.rx_stats, (IntfPakStat{before.ok, before.drop + 3}));
    // One line for three drops; this relies on all three passes falling within the same second.
    EXPECT_EQ(cap.count("options not supported"), 1u) << cap.text();
  }

  // A down interface drops without looking at the packet.
  add(nl_intf("lo", 1, DOWN_BCAST), &inst);
  base::log::Capture cap;
  auto buf = read_buf(ipv4_datagram(89, 24));
  // The update above changed the stored record in place, so `lo` is still valid and now refers to
  // a Down interface.
  main_event(MainEvent::Ospfv2PacketRx{lo, inst, buf});
  EXPECT_TRUE(cap.contains("Ignoring rx pak, Down OsIntf { ro: OsIntfRo { name: \"lo\""));
  EXPECT_FALSE(cap.contains("rx_ospf"));
}

// ---------------------------------------------------------------- the drain

class DrainTest : public MainEventTest {
 protected:
  // The queue that handle_internal_events empties. The tests put requests in directly, in the
  // place of the protocols.
  InternalEventQueue& q() { return *sys->recv_from_proto; }
  // Takes the buffer from the pool so that its return can be counted. Bytes are put in front of
  // one another, so a 40-byte payload begins with 39 and ends with 0.
  bufrw::BufRw tx_buf(std::size_t payload) {
    auto b = local::ospf_buf_pool_take_write(1500);
    for (std::size_t i = 0; i < payload; ++i) (void)b.prepend_u8(static_cast<std::uint8_t>(i));
    return b;
  }
};

TEST_F(DrainTest, EmptyQueueReturns) {
  base::log::Capture cap;
  // An empty queue must make this return at once, without waiting and without a log line.
  handle_internal_events(*sys, *epoll);
  EXPECT_TRUE(cap.records().empty());
}

TEST_F(DrainTest, SendCountsAndReturnsBufferToPool) {
  REQUIRE_RAW_SOCKETS();
  add(nl_intf("lo", 1, UP_BCAST, 65536), &inst);
  add(nl_intf("eth1", 3, UP_BCAST), &inst);
  // The same size that tx_buf asks for, so this is the pool its buffers come from. Loans are
  // compared with the number at the start, as other buffers may be out already.
  auto pool = local::ospf_buf_pool().get_or_create_buf_pool(1500);
  const auto loans = pool->on_loan();

  base::log::Capture cap;
  q().push_back(InternalEvent::Ospfv2TxPak{IntfId(1), Ipv4Addr(127, 0, 0, 1), Ipv4Addr(127, 0, 0, 1), tx_buf(40)});
  q().push_back(InternalEvent::Ospfv2TxPak{IntfId(3), Ipv4Addr(10, 0, 0, 1), Ipv4Addr(224, 0, 0, 5), tx_buf(40)});
  q().push_back(InternalEvent::Ospfv2TxPak{IntfId(42), Ipv4Addr(10, 0, 0, 1), Ipv4Addr(224, 0, 0, 5), tx_buf(40)});
  // A queued packet owns its buffer, so three are on loan until the drain.
  EXPECT_EQ(pool->on_loan(), loans + 3);
  handle_internal_events(*sys, *epoll);
  EXPECT_TRUE(q().empty());
  // All three buffers are back, also those of the packets that could not be sent; one kept on a
  // failure path would show up here.
  EXPECT_EQ(pool->on_loan(), loans);

  // The packet on lo counts as sent and the one on eth1, which has no socket, as dropped. The one
  // for interface 42 has no counters to go to and leaves just a log line.
  EXPECT_EQ(get(1)->stats.tx_stats, (IntfPakStat{1, 0}));
  EXPECT_TRUE(cap.contains("send_to tx 40 bytes"));
  EXPECT_EQ(get(3)->stats.tx_stats, (IntfPakStat{0, 1}));
  EXPECT_TRUE(cap.contains("Tx Intf failed, missing Ospf Intf information OsIntf { ro: OsIntfRo { name: \"eth1\""));
  EXPECT_TRUE(cap.contains("Tx pak on unknown interface IntfId(42)"));
  // In queue order.
  EXPECT_LT(pos_of(cap, "Tx Pak \"lo\""), pos_of(cap, "Tx Pak \"eth1\""));
  EXPECT_LT(pos_of(cap, "Tx Pak \"eth1\""), pos_of(cap, "Tx pak on unknown interface"));

  // A send is attempted also while the carrier is down.
  add(nl_intf("lo", 1, DOWN_BCAST, 65536), &inst);
  q().push_back(InternalEvent::Ospfv2TxPak{IntfId(1), Ipv4Addr(127, 0, 0, 1), Ipv4Addr(127, 0, 0, 1), tx_buf(40)});
  handle_internal_events(*sys, *epoll);
  // The count goes from 1 to 2 with no drop: sending does not look at the interface state, unlike
  // receiving.
  EXPECT_EQ(get(1)->stats.tx_stats, (IntfPakStat{2, 0}));
}

TEST_F(DrainTest, JoinLeave) {
  REQUIRE_RAW_SOCKETS();
  // The index must be the real one here, since the kernel is asked to join on it; Linux gives lo
  // index 1. The link is down, which does not hold back a join.
  add(nl_intf("lo", 1, DOWN_BCAST), &inst);
  add(nl_intf("eth1", 3, UP_BCAST), &inst);
  const Ipv4Addr dr(224, 0, 0, 6);
  base::log::Capture cap;
  // Two OSPF interfaces of lo want AllDRouters: the kernel is asked once,
  // and left only when the second gives it back.
  q().push_back(InternalEvent::JoinMulticastV4{IntfId(1), dr});
  q().push_back(InternalEvent::JoinMulticastV4{IntfId(1), dr});
  q().push_back(InternalEvent::LeaveMulticastV4{IntfId(1), dr});
  handle_internal_events(*sys, *epoll);
  // The number of users of the group goes 1, 2, 1. The kernel is asked at the step from 0 to 1 and
  // would be asked to leave at the step to 0, which is not reached yet.
  EXPECT_EQ(cap.count("Joined multicast group 224.0.0.6"), 1u) << cap.text();
  EXPECT_EQ(cap.count("Left multicast group"), 0u) << cap.text();
  EXPECT_TRUE(get(1)->multicast_v4_joined(dr));
  // The kernel already has it (another socket's join, a replay): no error.
  ASSERT_TRUE(get(1)->rw.ospf->sock_ospfv2.join_multicast_v4(dr, IntfId(1)).ok());

  // This takes the number of users from 1 to 0, so the kernel membership is given up; the second
  // leave finds no user and does not reach the kernel.
  q().push_back(InternalEvent::LeaveMulticastV4{IntfId(1), dr});
  q().push_back(InternalEvent::LeaveMulticastV4{IntfId(1), dr});  // nobody counted: ignored
  q().push_back(InternalEvent::LeaveMulticastV4{IntfId(3), dr});  // no socket: nothing at all
  q().push_back(InternalEvent::JoinMulticastV4{IntfId(9), dr});
  q().push_back(InternalEvent::LeaveMulticastV4{IntfId(9), dr});  // the interface went away
  handle_internal_events(*sys, *epoll);
  EXPECT_TRUE(q().empty());
  EXPECT_EQ(cap.count("Left multicast group 224.0.0.6"), 1u) << cap.text();
  EXPECT_FALSE(get(1)->multicast_v4_joined(dr));
  EXPECT_TRUE(cap.contains("Leave of multicast group 224.0.0.6 on \"lo\", not joined"));
  EXPECT_TRUE(cap.contains("Join IPv4 Multicast on unknown interface IntfId(9)"));
  EXPECT_TRUE(cap.contains("Leave IPv4 Multicast on unknown interface IntfId(9)"));
  // All routine: an interface that went away after OSPF asked (it
  // happens whenever one is deleted while up) is worth no more than debug.
  std::vector<std::string> loud;
  for (const auto& r : cap.records()) {
    // At or below Warn means a warning or worse. The capture started before the first join, so
    // both drains are covered.
    if (r.level <= base::log::Level::Warn) loud.push_back(r.message);
  }
  EXPECT_TRUE(loud.empty()) << cap.text();
}

TEST_F(DrainTest, EpollAdd) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  const EpollUserData tag{EpollUserDataType::TcpBgpConnected, Ipv4Addr(10, 0, 0, 1).to_u32()};
  base::log::Capture cap;
  q().push_back(InternalEvent::EpollAdd{p[0], tag});
  // Relies on no descriptor with a number this high being open, so that epoll refuses it with
  // error 9, bad descriptor.
  q().push_back(InternalEvent::EpollAdd{p[1] + 100, tag});  // not an open descriptor
  q().push_back(InternalEvent::EpollAdd{p[0], tag});        // already registered
  // A refused descriptor does not end the drain: the third request is still tried after the second
  // fails, and fails with error 17, already exists.
  handle_internal_events(*sys, *epoll);
  EXPECT_TRUE(q().empty());
  EXPECT_TRUE(cap.contains(fmt::format("EPOLL fd add with user data Epoll {{ ep_fd: {} }} {} EpollUserData {{ "
                                       "data_type: TcpBgpConnected, data_value: 167772161 }} -> as u64 0x70a000001",
                                       epoll->ep_fd(), p[0])))
      << cap.text();
  EXPECT_TRUE(cap.contains(fmt::format("EPOLL, failed to add Epoll {{ ep_fd: {} }} {} EpollUserData", epoll->ep_fd(),
                                       p[1] + 100)));
  EXPECT_TRUE(cap.contains("'Os { code: 9,")) << cap.text();
  EXPECT_TRUE(cap.contains("code: 17"));
  ::close(p[0]);
  ::close(p[1]);
}

}  // namespace
