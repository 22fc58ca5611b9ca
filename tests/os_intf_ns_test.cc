// The raw OSPF socket of a configured interface against the real kernel:
// two network namespaces joined by a veth pair, created and removed by each
// test. The test thread itself enters the first namespace, where the code
// under test runs; the peer's sockets are opened inside the second one.
// Needs root; skipped otherwise.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/src/log.h"
#include "src/config/config.h"
#include "src/core/epoll.h"
#include "src/core/internal_event.h"
#include "src/core/local.h"
#include "src/daemon/lib.h"
#include "src/daemon/main_event.h"
#include "src/os/nl.h"
#include "src/os/os_intf.h"
#include "src/ospf/ospf_inst.h"
#include "src/system/system.h"
#include "tests/test_util.h"

namespace {

using namespace quarnrtd;
using base::Ipv4Addr;
using os_intf::OsIntf;
using os_intf::OsIntfState;
using packet::ospf::AreaId;
using packet::ospf::IntfId;
using testutil::output;
using testutil::quiet;

// Waits up to 5 s for `done`, checking every 20 ms.
bool wait_for(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

// The IPv4 groups /proc/net/igmp lists for `dev` (hex, as the kernel
// prints them: 224.0.0.5 is 050000E0).
std::string igmp_groups(const std::string& ns, const std::string& dev) {
  std::istringstream in(output("ip netns exec " + ns + " cat /proc/net/igmp"));
  std::string line, groups;
  bool in_dev = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] >= '0' && line[0] <= '9') {
      std::istringstream l(line);
      std::string idx, name;
      l >> idx >> name;
      in_dev = name == dev;
    } else if (in_dev) {
      groups += line + "\n";
    }
  }
  return groups;
}

std::size_t count_of(const std::string& hay, const std::string& needle) {
  std::size_t n = 0;
  for (auto p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

class OsIntfNsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to create network namespaces";
    if (quiet("ip -V") != 0) GTEST_SKIP() << "needs iproute2 (ip)";
    const auto pid = std::to_string(::getpid());
    ns_a = "osif-a-" + pid;
    ns_b = "osif-b-" + pid;
    dev_a = "oa" + pid;
    dev_b = "ob" + pid;
    ASSERT_EQ(quiet("ip netns add " + ns_a), 0);
    made_ns = true;
    ASSERT_EQ(quiet("ip netns add " + ns_b), 0);
    for (const auto& ns : {ns_a, ns_b}) {
      ASSERT_EQ(quiet("ip netns exec " + ns +
                   " sysctl -qw net.ipv4.ip_forward=1 net.ipv4.conf.all.rp_filter=0 "
                   "net.ipv4.conf.default.rp_filter=0 net.ipv6.conf.all.disable_ipv6=1 "
                   "net.ipv6.conf.default.disable_ipv6=1"),
                0);
    }
    ASSERT_EQ(quiet("ip link add " + dev_a + " netns " + ns_a + " type veth peer name " + dev_b + " netns " + ns_b), 0);
    ASSERT_EQ(quiet("ip -n " + ns_a + " addr add 10.99.0.1/24 dev " + dev_a), 0);
    ASSERT_EQ(quiet("ip -n " + ns_b + " addr add 10.99.0.2/24 dev " + dev_b), 0);
    // Our end is up, the peer's end still down: no carrier yet.
    ASSERT_EQ(quiet("ip -n " + ns_a + " link set " + dev_a + " up"), 0);

    orig_ns = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    fd_a = ::open(("/var/run/netns/" + ns_a).c_str(), O_RDONLY | O_CLOEXEC);
    fd_b = ::open(("/var/run/netns/" + ns_b).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(orig_ns, 0);
    ASSERT_GE(fd_a, 0);
    ASSERT_GE(fd_b, 0);
    ASSERT_EQ(::setns(fd_a, CLONE_NEWNET), 0);
    entered = true;
    index_a = IntfId(::if_nametoindex(dev_a.c_str()));
    ASSERT_NE(index_a.value(), 0u);

    config::OspfIntf ci;
    ci.name = dev_a;
    config::OspfArea area;
    area.area_id = AreaId::from_u32(0);
    area.intfs.push_back(ci);
    config::OspfV2 o;
    o.areas.push_back(area);
    config::Config conf;
    conf.ospf_v2 = o;
    inst = ospf::OspfInst::make(packet::ospf::RouterId(Ipv4Addr(10, 99, 0, 1)), o, InternalEventQueue::make());
    sys = std::make_unique<System>(System{
        .version = *Version::parse(PACKAGE_VERSION),
        .compile_mode = COMPILE_MODE,
        .log_level = "error",
        .pid = static_cast<std::uint32_t>(::getpid()),
        .started_at = std::chrono::steady_clock::now(),
        .op_cmd_sock = Fd(),
        .rest_api_sock = Fd(),
        .config = std::move(conf),
        .rw = SystemRw{nl::NlSock::from_sock_raw(nl::SockRaw(-1), "Netlink Read", std::nullopt, 0),
                       os_intf::OsIntfDb::make()},
        .recv_from_proto = InternalEventQueue::make(),
    });
    auto e = Epoll::make();
    ASSERT_TRUE(e.ok());
    epoll = std::make_unique<Epoll>(std::move(*e));
    replay();
    ASSERT_NE(os(), nullptr);
  }

  void TearDown() override {
    sys.reset();
    epoll.reset();
    for (int fd : peer_fds) ::close(fd);
    if (entered) ::setns(orig_ns, CLONE_NEWNET);
    for (int fd : {orig_ns, fd_a, fd_b})
      if (fd >= 0) ::close(fd);
    if (made_ns) {
      quiet("ip netns del " + ns_a);
      quiet("ip netns del " + ns_b);
    }
  }

  // One dump of the namespace's links and addresses, replayed the way the
  // daemon replays every netlink batch.
  void replay() {
    auto lists = nl::nl_get();
    for (const auto& [action, i] : lists.intfs)
      if (i.ni_index == index_a) last_nl_a = i;
    nl_signal_intfs(lists.intfs, *sys, *epoll, &inst);
    nl_signal_intfs_addrs(lists.addrs, *sys, &inst);
    // The group requests of the OSPF interfaces go to the OS interface as
    // the main loop's drain hands them over; the packets OSPF queued are
    // not sent.
    while (auto ev = inst.send_to_system->pop_front()) {
      OsIntf* o = os();
      if (o == nullptr) continue;
      if (const auto* j = std::get_if<InternalEvent::JoinMulticastV4>(&ev->v)) o->join_multicast_v4(j->group);
      if (const auto* l = std::get_if<InternalEvent::LeaveMulticastV4>(&ev->v)) o->leave_multicast_v4(l->group);
    }
  }
  // What the Hello timer of an OSPF interface on it asks for, carried out
  // as the main loop's drain does.
  void retry_joins() {
    sys->recv_from_proto->push_back(InternalEvent::RetryMulticastV4{index_a});
    handle_internal_events(*sys, *epoll);
  }
  // The kernel's limit of group memberships per socket in our namespace:
  // at 0 every join fails (ENOBUFS), at 1 only a socket's first.
  void max_memberships(int n) {
    ASSERT_EQ(quiet("ip netns exec " + ns_a + " sysctl -qw net.ipv4.igmp_max_memberships=" + std::to_string(n)), 0);
  }
  bool kernel_joined(const std::string& hex_group) {
    return igmp_groups(ns_a, dev_a).find(hex_group) != std::string::npos;
  }
  // The records of `cap` at warning level or above.
  static std::vector<std::string> loud(const base::log::Capture& cap) {
    std::vector<std::string> out;
    for (const auto& r : cap.records()) {
      if (r.level <= base::log::Level::Warn) out.push_back(r.message);
    }
    return out;
  }
  bool replay_until(OsIntfState state) {
    return wait_for([&] {
      replay();
      return os() != nullptr && os()->rw.state == state;
    });
  }

  OsIntf* os() { return sys->rw.os_intf_db.get(index_a); }

  // A raw protocol-89 socket in the peer namespace, sending out of its
  // end of the veth.
  int peer_socket() {
    EXPECT_EQ(::setns(fd_b, CLONE_NEWNET), 0);
    int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, 89);
    const unsigned idx = ::if_nametoindex(dev_b.c_str());
    EXPECT_EQ(::setns(fd_a, CLONE_NEWNET), 0);
    EXPECT_GE(fd, 0);
    EXPECT_NE(idx, 0u);
    peer_fds.push_back(fd);
    ip_mreqn m{};
    m.imr_ifindex = static_cast<int>(idx);
    EXPECT_EQ(::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &m, sizeof(m)), 0);
    const int off = 0;
    EXPECT_EQ(::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &off, sizeof(off)), 0);
    return fd;
  }
  static void send_all_spf(int fd, std::size_t payload_len) {
    std::vector<std::uint8_t> payload(payload_len, 0xAB);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = Ipv4Addr(224, 0, 0, 5).to_network();
    ASSERT_EQ(::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)),
              static_cast<ssize_t>(payload.size()));
  }

  // Waits (bounded) for our OSPF socket to become readable through the
  // epoll instance, then receives one datagram and hands it to main_event.
  void receive_one() {
    std::vector<Event> events;
    events.reserve(8);
    const EpollUserData tag{EpollUserDataType::IpRawOspf, index_a.value()};
    ASSERT_TRUE(epoll->wait(events, std::chrono::seconds(5)).ok());
    ASSERT_EQ(events.size(), 1u);
    ASSERT_EQ(events[0].data(), tag.to_u64());
    OsIntf& o = *os();
    auto buf = local::ospf_buf_pool_take_read(o.rx_buf_len());
    auto r = o.rw.ospf->sock_ospfv2.recv_from(buf.get_payload_raw());
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(r->src, Ipv4Addr(10, 99, 0, 2));
    buf.set_payload_raw(r->len);
    main_event(MainEvent::Ospfv2PacketRx{o, inst, buf});
  }

  std::string ns_a, ns_b, dev_a, dev_b;
  bool made_ns = false, entered = false;
  int orig_ns = -1, fd_a = -1, fd_b = -1;
  std::vector<int> peer_fds;
  IntfId index_a;
  std::optional<nl::NlIntf> last_nl_a;
  std::unique_ptr<System> sys;
  std::unique_ptr<Epoll> epoll;
  ospf::OspfInst inst;
};

TEST_F(OsIntfNsTest, SocketPerDeviceAndMembershipFollowsCarrier) {
  OsIntf& o = *os();
  EXPECT_EQ(o.ro.name, dev_a);
  EXPECT_EQ(o.rw.state, OsIntfState::Down);
  ASSERT_TRUE(o.ospf_intf_enabled());

  // One raw protocol-89 socket in the namespace, bound to our device.
  const std::string ss = output("ip netns exec " + ns_a + " ss -w -a -n");
  EXPECT_EQ(count_of(ss, ":89 "), 1u) << ss;
  char dev[IFNAMSIZ] = {};
  socklen_t len = sizeof(dev);
  ASSERT_EQ(::getsockopt(o.rw.ospf->sock_ospfv2.fd(), SOL_SOCKET, SO_BINDTODEVICE, dev, &len), 0);
  EXPECT_EQ(std::string(dev), dev_a);
  int ttl = 0;
  len = sizeof(ttl);
  ASSERT_EQ(::getsockopt(o.rw.ospf->sock_ospfv2.fd(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, &len), 0);
  EXPECT_EQ(ttl, 1);
  // Our own multicasts do not come back to us.
  int loop = 1;
  len = sizeof(loop);
  ASSERT_EQ(::getsockopt(o.rw.ospf->sock_ospfv2.fd(), IPPROTO_IP, IP_MULTICAST_LOOP, &loop, &len), 0);
  EXPECT_EQ(loop, 0);
  // Replaying the same dump again opens no second socket.
  replay();
  EXPECT_EQ(count_of(output("ip netns exec " + ns_a + " ss -w -a -n"), ":89 "), 1u);

  // No carrier, so no OSPF interface up: not a member of AllSPFRouters.
  EXPECT_EQ(igmp_groups(ns_a, dev_a).find("050000E0"), std::string::npos) << igmp_groups(ns_a, dev_a);

  // The peer end comes up: our carrier comes up, the OSPF interface with
  // it, and we join.
  ASSERT_EQ(quiet("ip -n " + ns_b + " link set " + dev_b + " up"), 0);
  ASSERT_TRUE(replay_until(OsIntfState::Up));
  EXPECT_NE(igmp_groups(ns_a, dev_a).find("050000E0"), std::string::npos) << igmp_groups(ns_a, dev_a);

  // The peer end goes down: we leave.
  base::log::Capture cap;
  ASSERT_EQ(quiet("ip -n " + ns_b + " link set " + dev_b + " down"), 0);
  ASSERT_TRUE(replay_until(OsIntfState::Down));
  EXPECT_TRUE(cap.contains("Left multicast group 224.0.0.5"));
  EXPECT_EQ(igmp_groups(ns_a, dev_a).find("050000E0"), std::string::npos) << igmp_groups(ns_a, dev_a);
  EXPECT_TRUE(os()->ospf_intf_enabled());  // carrier changes leave the socket open

  // Deleting the interface closes its socket.
  ASSERT_TRUE(last_nl_a.has_value());
  main_event(MainEvent::OsIntfDel{*sys, *epoll, *last_nl_a, &inst});
  EXPECT_EQ(os(), nullptr);
  EXPECT_EQ(count_of(output("ip netns exec " + ns_a + " ss -w -a -n"), ":89 "), 0u);
}

TEST_F(OsIntfNsTest, ReceiveCountsAndDropsIpOptions) {
  ASSERT_EQ(quiet("ip -n " + ns_b + " link set " + dev_b + " up"), 0);
  ASSERT_TRUE(replay_until(OsIntfState::Up));
  const int peer = peer_socket();

  {
    base::log::Capture cap;
    send_all_spf(peer, 44);
    receive_one();
    // The datagram passed the IPv4 checks and reached the OSPF interface
    // of its subnet, whose header check drops the garbage.
    EXPECT_TRUE(cap.contains("Rx IP Packet 10.99.0.2->224.0.0.5 44 bytes on")) << cap.text();
    EXPECT_TRUE(cap.contains("Rx OSPF Header")) << cap.text();
    EXPECT_EQ(os()->stats.rx_stats, (IntfPakStat{0, 1}));
  }
  {
    // Four bytes of IP options (NOP NOP NOP EOL): never handed to OSPF.
    const std::array<std::uint8_t, 4> opts{1, 1, 1, 0};
    ASSERT_EQ(::setsockopt(peer, IPPROTO_IP, IP_OPTIONS, opts.data(), opts.size()), 0);
    base::log::Capture cap;
    send_all_spf(peer, 44);
    receive_one();
    EXPECT_TRUE(cap.contains("IPv4 header length 6 words != 5 (options not supported)")) << cap.text();
    EXPECT_FALSE(cap.contains("Rx OSPF Header")) << cap.text();
    EXPECT_FALSE(cap.contains("Rx IP Packet")) << cap.text();
    EXPECT_EQ(os()->stats.rx_stats, (IntfPakStat{0, 2}));
  }
}

// An LS Update may be longer than the MTU (one large LSA), sent as one
// datagram in fragments: the reassembled datagram is received whole and
// handed to OSPF (whose header check drops this garbage).
TEST_F(OsIntfNsTest, DatagramLargerThanMtuIsReceivedWhole) {
  ASSERT_EQ(quiet("ip -n " + ns_b + " link set " + dev_b + " up"), 0);
  ASSERT_TRUE(replay_until(OsIntfState::Up));
  const int peer = peer_socket();
  // Sent in fragments and reassembled by our kernel into one datagram
  // longer than the interface MTU.
  send_all_spf(peer, 3000);
  std::vector<Event> events;
  events.reserve(8);
  ASSERT_TRUE(epoll->wait(events, std::chrono::seconds(5)).ok());
  ASSERT_EQ(events.size(), 1u);
  OsIntf& o = *os();
  base::log::Capture cap;
  event_loop_rx_ospf_pak(index_a, sys->rw.os_intf_db, &inst);
  EXPECT_FALSE(cap.contains("recv_msg truncated")) << cap.text();
  EXPECT_TRUE(cap.contains("Rx IP Packet 10.99.0.2->224.0.0.5 3000 bytes on")) << cap.text();
  EXPECT_TRUE(cap.contains("Rx OSPF Header")) << cap.text();
  EXPECT_EQ(o.stats.rx_stats, (IntfPakStat{0, 1}));
}

TEST_F(OsIntfNsTest, QueuedPacketLeavesWithTtl1) {
  ASSERT_EQ(quiet("ip -n " + ns_b + " link set " + dev_b + " up"), 0);
  ASSERT_TRUE(replay_until(OsIntfState::Up));
  const int peer = peer_socket();
  ip_mreqn m{};
  m.imr_multiaddr.s_addr = Ipv4Addr(224, 0, 0, 5).to_network();
  m.imr_ifindex = 0;
  {
    // The peer joins AllSPFRouters on its end.
    ASSERT_EQ(::setns(fd_b, CLONE_NEWNET), 0);
    m.imr_ifindex = static_cast<int>(::if_nametoindex(dev_b.c_str()));
    ASSERT_EQ(::setns(fd_a, CLONE_NEWNET), 0);
    ASSERT_EQ(::setsockopt(peer, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof(m)), 0);
  }

  auto buf = local::ospf_buf_pool_take_write(os()->rx_buf_len());
  for (std::uint8_t i = 0; i < 32; ++i) ASSERT_TRUE(buf.prepend_u8(i).ok());
  sys->recv_from_proto->push_back(
      InternalEvent::Ospfv2TxPak{index_a, Ipv4Addr(10, 99, 0, 1), Ipv4Addr(224, 0, 0, 5), std::move(buf)});
  handle_internal_events(*sys, *epoll);
  EXPECT_EQ(os()->stats.tx_stats, (IntfPakStat{1, 0}));

  pollfd p{peer, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  std::array<std::uint8_t, 2048> d{};
  const ssize_t n = ::recv(peer, d.data(), d.size(), 0);
  ASSERT_EQ(n, 20 + 32);
  EXPECT_EQ(d[0], 0x45);
  EXPECT_EQ(d[8], 1) << "TTL";
  EXPECT_EQ(d[9], 89);
  EXPECT_EQ(Ipv4Addr(d[12], d[13], d[14], d[15]), Ipv4Addr(10, 99, 0, 1));
  EXPECT_EQ(Ipv4Addr(d[16], d[17], d[18], d[19]), Ipv4Addr(224, 0, 0, 5));
  for (std::size_t i = 0; i < 32; ++i) EXPECT_EQ(d[20 + i], 31 - i) << i;
}

// A join the kernel refuses leaves the group wanted but not joined: it is
// tried again on each retry until the kernel accepts it, warned about once
// while it keeps failing. A leave of a group whose join never succeeded
// asks the kernel for nothing.
TEST_F(OsIntfNsTest, RefusedJoinIsTriedAgainUntilTheKernelAcceptsIt) {
  const Ipv4Addr all_spf(224, 0, 0, 5);
  max_memberships(0);
  {
    base::log::Capture cap;
    ASSERT_EQ(quiet("ip -n " + ns_b + " link set " + dev_b + " up"), 0);
    ASSERT_TRUE(replay_until(OsIntfState::Up));
    EXPECT_EQ(os()->rw.ospf->all_spf.want, 1u);
    EXPECT_FALSE(os()->multicast_v4_joined(all_spf));
    EXPECT_FALSE(kernel_joined("050000E0"));
    retry_joins();
    retry_joins();
    EXPECT_FALSE(os()->multicast_v4_joined(all_spf));
    const auto warnings = loud(cap);
    ASSERT_EQ(warnings.size(), 1u) << cap.text();
    EXPECT_TRUE(warnings[0].starts_with("Failed to join multicast group 224.0.0.5 on \"" + dev_a + "\" "))
        << warnings[0];
    EXPECT_TRUE(warnings[0].find("No buffer space available") != std::string::npos) << warnings[0];
  }
  {
    // The kernel has room again: the next retry joins, and a retry with
    // nothing left to join asks for nothing.
    base::log::Capture cap;
    max_memberships(20);
    retry_joins();
    EXPECT_TRUE(os()->multicast_v4_joined(all_spf));
    EXPECT_TRUE(kernel_joined("050000E0")) << igmp_groups(ns_a, dev_a);
    EXPECT_TRUE(cap.contains("Joined multicast group 224.0.0.5 on \"" + dev_a + "\" on a retry")) << cap.text();
    retry_joins();
    EXPECT_EQ(cap.count("Joined multicast group"), 1u) << cap.text();
    EXPECT_TRUE(loud(cap).empty()) << cap.text();
  }
  {
    // Refused again after a carrier flap, then given back while never
    // joined: the kernel is not asked, nothing is worth a warning.
    ASSERT_EQ(quiet("ip -n " + ns_b + " link set " + dev_b + " down"), 0);
    ASSERT_TRUE(replay_until(OsIntfState::Down));
    EXPECT_FALSE(kernel_joined("050000E0"));
    max_memberships(0);
    base::log::Capture cap;
    ASSERT_EQ(quiet("ip -n " + ns_b + " link set " + dev_b + " up"), 0);
    ASSERT_TRUE(replay_until(OsIntfState::Up));
    EXPECT_FALSE(os()->multicast_v4_joined(all_spf));
    ASSERT_EQ(quiet("ip -n " + ns_b + " link set " + dev_b + " down"), 0);
    ASSERT_TRUE(replay_until(OsIntfState::Down));
    EXPECT_EQ(os()->rw.ospf->all_spf.want, 0u);
    EXPECT_TRUE(cap.contains("Leave of multicast group 224.0.0.5 on \"" + dev_a + "\", the kernel never accepted it"))
        << cap.text();
    EXPECT_FALSE(cap.contains("Failed to leave")) << cap.text();
    EXPECT_FALSE(cap.contains("Left multicast group")) << cap.text();
    // Not wanted: a retry asks for nothing, even with room.
    max_memberships(20);
    retry_joins();
    EXPECT_FALSE(os()->multicast_v4_joined(all_spf));
    EXPECT_FALSE(kernel_joined("050000E0"));
  }
}

// A packet sent while the link is going down, before its netlink
// notification is read, fails with "Network is unreachable": counted as a
// drop, and only a debug line.
TEST_F(OsIntfNsTest, SendRacingALinkGoingDownIsRoutine) {
  ASSERT_EQ(quiet("ip -n " + ns_b + " link set " + dev_b + " up"), 0);
  ASSERT_TRUE(replay_until(OsIntfState::Up));
  ASSERT_EQ(quiet("ip -n " + ns_a + " link set " + dev_a + " down"), 0);
  ASSERT_EQ(os()->rw.state, OsIntfState::Up);  // not read yet
  base::log::Capture cap;
  auto buf = local::ospf_buf_pool_take_write(os()->rx_buf_len());
  for (std::uint8_t i = 0; i < 32; ++i) ASSERT_TRUE(buf.prepend_u8(i).ok());
  sys->recv_from_proto->push_back(
      InternalEvent::Ospfv2TxPak{index_a, Ipv4Addr(10, 99, 0, 1), Ipv4Addr(224, 0, 0, 5), std::move(buf)});
  handle_internal_events(*sys, *epoll);
  EXPECT_EQ(os()->stats.tx_stats, (IntfPakStat{0, 1}));
  EXPECT_TRUE(cap.contains("send_to failed")) << cap.text();
  EXPECT_TRUE(cap.contains("Network is unreachable")) << cap.text();
  EXPECT_TRUE(loud(cap).empty()) << cap.text();
}

}  // namespace
