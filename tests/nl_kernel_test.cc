// The netlink client against the real kernel, inside a network namespace
// the test creates and removes. Needs root; skipped otherwise.
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/src/log.h"
#include "src/os/nl.h"
#include "src/rib/types.h"
#include "tests/test_util.h"

namespace {

using quarnrtd::nl::IntfId;
using quarnrtd::nl::NlModifyAction;
using quarnrtd::nl::NlRecvLists;
using quarnrtd::nl::NlSock;
using quarnrtd::rib::Ipv4Nh;
using quarnrtd::rib::Ipv4Route;
using testutil::output;

// Drives the netlink client against live kernel tables and checks results from both sides: through
// the client's own records and pending lists, and through what the ip command prints. Suite setup
// makes one namespace with a veth pair, vk0 and vk1, and moves the process into it, so sockets and
// commands started later see the same interfaces. The globals carry the skip reason, the home
// namespace and vk0's index from setup to the tests and teardown. The tests share one routing
// table, so a test that adds routes of protocol 73 removes them before its normal end; others
// count that protocol's routes or expect none.
std::string g_ns;
// Descriptor of the namespace the process started in, -1 while none is held. Teardown needs it to
// get back out.
int g_home_ns = -1;
// Empty means setup succeeded; otherwise the reason that SetUp gives as it skips each test.
std::string g_skip;
// Looked up only after entering the namespace, since interface indexes belong to a namespace.
IntfId g_vk0;

bool run(const std::string& cmd) { return testutil::quiet(cmd) == 0; }

// Counts newlines, so empty output gives 0 and an unterminated last line is not counted. It equals
// the number of routes only where each has a single next hop, because ip prints the hops of a
// multipath route on lines of their own.
std::size_t count_lines(const std::string& s) { return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n')); }

// A timeout (0) and a failed poll (-1) both give false. A pending socket error also makes poll
// return 1 though only POLLIN is asked for, and the overflow tests rely on that to notice ENOBUFS.
bool readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) == 1;
}

// Dereferences the parse result unchecked, so pass only well-formed literals; the same holds for
// net4.
base::Ipv4Addr v4(const char* s) { return *base::Ipv4Addr::parse(s); }
base::Ipv4Net net4(const char* s) { return *base::Ipv4Net::parse(s); }

// Reads acknowledgements until nothing is pending, each wait bounded.
void drain_acks(NlSock& s) {
  // Bounds the whole loop, not just one wait: if an acknowledgement never comes, the function
  // returns after about 20 seconds with the list still filled, and the caller's check on
  // nl_seqs_pending fails.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!s.nl_seqs_pending().empty() && std::chrono::steady_clock::now() < deadline) {
    if (readable(s.as_raw_fd(), 1000)) s.nl_rx_netlink_ack();
  }
}

class NlKernel : public ::testing::Test {
 protected:
  // Runs once before the first test. Failures are recorded in g_skip, not asserted, so a machine
  // without root or iproute2 reports skipped tests and not broken ones.
  static void SetUpTestSuite() {
    if (::geteuid() != 0) {
      g_skip = "needs root to create a network namespace";
      return;
    }
    if (!run("command -v ip")) {
      g_skip = "needs iproute2 (ip)";
      return;
    }
    // The process id keeps two runs at the same time from choosing one name.
    g_ns = "nlc-kt-" + std::to_string(::getpid());
    if (!run("ip netns add " + g_ns)) {
      g_skip = "cannot create a network namespace (ip netns add failed)";
      return;
    }
    // Must be opened before setns: afterwards the same path would name the test namespace and the
    // way back would be lost.
    g_home_ns = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    const int fd = ::open(("/var/run/netns/" + g_ns).c_str(), O_RDONLY | O_CLOEXEC);
    // CLONE_NEWNET makes the kernel refuse a descriptor that is not a network namespace.
    if (g_home_ns < 0 || fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      g_skip = "cannot enter the test network namespace";
      // Only the test namespace's descriptor is closed here; g_home_ns, if open, is left to
      // teardown.
      if (fd >= 0) ::close(fd);
      return;
    }
    ::close(fd);
    // From here on this process and every command it runs live in the
    // namespace.
    const bool ok = run("ip link set lo up") && run("ip link add vk0 type veth peer name vk1") &&
                    run("ip link set vk0 up") && run("ip link set vk1 up") &&
                    run("ip addr add 10.20.0.1/24 dev vk0") && run("ip addr add 2001:db8:20::1/64 dev vk0 nodad");
    // The chain stops at its first failing command. In it, nodad skips duplicate address
    // detection, without which the IPv6 address would stay tentative for a while after it is
    // added.
    if (!ok) g_skip = "cannot set up interfaces in the test namespace";
    g_vk0 = IntfId(::if_nametoindex("vk0"));
  }

  // Runs also when setup gave up early, so each step first checks that there is something to undo.
  // The process leaves the namespace before its name is deleted, as a namespace lives on while a
  // process is in it.
  static void TearDownTestSuite() {
    if (g_home_ns >= 0) {
      (void)::setns(g_home_ns, CLONE_NEWNET);
      ::close(g_home_ns);
      // Marks the descriptor as gone, so a repeated run of the suite in this process cannot close
      // a number that has since been reused.
      g_home_ns = -1;
    }
    if (!g_ns.empty()) run("ip netns del " + g_ns);
  }

  void SetUp() override {
    // A skip raised in SetUp keeps the test body from running, so no test touches the host's own
    // routing table after a failed setup.
    if (!g_skip.empty()) GTEST_SKIP() << g_skip;
  }
};

TEST_F(NlKernel, GetReturnsLinksAddressesAndRoutes) {
  NlRecvLists l = quarnrtd::nl::nl_get();
  EXPECT_TRUE(l.complete) << l.cut;
  std::vector<std::string> names;
  for (const auto& [a, intf] : l.intfs) {
    // A dump describes what exists, so links come as Add, the same action a notification of a new
    // link carries.
    EXPECT_EQ(a, NlModifyAction::Add);
    names.push_back(intf.ni_name);
  }
  EXPECT_NE(std::find(names.begin(), names.end(), "lo"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "vk0"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "vk1"), names.end());

  bool have_v4 = false, have_v6 = false;
  for (const auto& [a, addr] : l.addrs) {
    if (addr.nia_prefix == base::IpNet(net4("10.20.0.1/24")) && addr.nia_index == g_vk0) have_v4 = true;
    if (addr.nia_prefix == *base::IpNet::parse("2001:db8:20::1/64") && addr.nia_index == g_vk0) have_v6 = true;
  }
  EXPECT_TRUE(have_v4);
  EXPECT_TRUE(have_v6);

  bool v6_route = false, connected = false;
  for (const auto& [a, r] : l.routes) {
    if (r.ip_net == *base::IpNet::parse("2001:db8:20::/64")) v6_route = true;
    // Setup never added this route; the kernel derived it from vk0's address. The size is tested
    // before the first hop is read, so a route without next hops is passed over.
    if (r.ip_net == base::IpNet(net4("10.20.0.0/24")) && r.nhs.size() == 1 && r.nhs[0].index == g_vk0) connected = true;
  }
  EXPECT_TRUE(v6_route);
  EXPECT_TRUE(connected);

  std::vector<quarnrtd::nl::NlIntfAddr> addrs;
  NlRecvLists only_addrs = quarnrtd::nl::nl_get_action_addrs();
  EXPECT_TRUE(only_addrs.complete) << only_addrs.cut;
  EXPECT_TRUE(only_addrs.intfs.empty());
  for (const auto& [a, addr] : only_addrs.addrs) addrs.push_back(addr);
  EXPECT_EQ(quarnrtd::nl::NlIntfAddr::get_highest_ipv4(addrs), v4("10.20.0.1"));
}

TEST_F(NlKernel, RouteAddAndDeleteAreAcknowledged) {
  auto s = NlSock::make("Netlink Write");
  ASSERT_TRUE(s);
  base::log::Capture cap("error");

  // Three shapes of route follow: one next hop, two next hops, and an empty hop list, which is
  // installed as a blackhole.
  s->nl_route_add(Ipv4Route{net4("10.30.0.0/24"), {Ipv4Nh{g_vk0, v4("10.20.0.2")}}});
  s->nl_route_add(Ipv4Route{net4("10.31.0.0/24"), {Ipv4Nh{g_vk0, v4("10.20.0.2")}, Ipv4Nh{g_vk0, v4("10.20.0.3")}}});
  s->nl_route_add(Ipv4Route{net4("10.32.0.0/24"), {}});
  // Sending does not wait for answers: the three numbers stay pending until drain_acks reads the
  // acknowledgements.
  EXPECT_EQ(s->nl_seqs_pending().size(), 3u);
  drain_acks(*s);
  EXPECT_TRUE(s->nl_seqs_pending().empty());
  EXPECT_EQ(cap.text(), "");

  const std::string shown = output("ip route show proto 73");
  EXPECT_NE(shown.find("10.30.0.0/24 via 10.20.0.2 dev vk0"), std::string::npos) << shown;
  EXPECT_NE(shown.find("10.31.0.0/24"), std::string::npos) << shown;
  EXPECT_NE(shown.find("nexthop via 10.20.0.2 dev vk0"), std::string::npos) << shown;
  EXPECT_NE(shown.find("nexthop via 10.20.0.3 dev vk0"), std::string::npos) << shown;
  EXPECT_NE(shown.find("blackhole 10.32.0.0/24"), std::string::npos) << shown;

  s->nl_route_del(net4("10.30.0.0/24"));
  s->nl_route_del(net4("10.31.0.0/24"));
  // The blackhole is another route type than the two before it and is removed by its own call.
  s->nl_route_del_blackhole(net4("10.32.0.0/24"));
  drain_acks(*s);
  EXPECT_TRUE(s->nl_seqs_pending().empty());
  EXPECT_EQ(cap.text(), "");
  EXPECT_EQ(output("ip route show proto 73"), "");
}

// Our routes carry metric 20: an operator's route of the same prefix stays
// beside ours, and our deletion never takes it away.
TEST_F(NlKernel, OwnRoutesNeverReplaceOrDeleteAnotherProtocolsRoute) {
  // Without a metric the route sits at 0, so the kernel can hold it beside one at metric 20 for
  // the same prefix.
  ASSERT_TRUE(run("ip route add 10.34.0.0/24 via 10.20.0.3 proto static"));
  auto s = NlSock::make("Netlink Write");
  ASSERT_TRUE(s);
  base::log::Capture cap("error");
  s->nl_route_add(Ipv4Route{net4("10.34.0.0/24"), {Ipv4Nh{g_vk0, v4("10.20.0.2")}}});
  drain_acks(*s);
  EXPECT_EQ(cap.text(), "");
  const std::string both = output("ip route show 10.34.0.0/24");
  EXPECT_NE(both.find("10.34.0.0/24 via 10.20.0.3 dev vk0 proto static"), std::string::npos) << both;
  EXPECT_NE(both.find("10.34.0.0/24 via 10.20.0.2 dev vk0 proto 73 metric 20"), std::string::npos) << both;

  // The delete names only the prefix, which two routes now hold, so the client itself has to
  // narrow the request to its own route.
  s->nl_route_del(net4("10.34.0.0/24"));
  drain_acks(*s);
  EXPECT_EQ(cap.text(), "");
  EXPECT_EQ(output("ip route show 10.34.0.0/24 proto 73"), "");
  EXPECT_NE(output("ip route show 10.34.0.0/24 proto static").find("via 10.20.0.3"), std::string::npos);
  EXPECT_TRUE(run("ip route del 10.34.0.0/24 via 10.20.0.3 proto static"));
}

// A refusal is handed to the request's sender, which reports it with the
// route it refused; the socket itself only traces it.
TEST_F(NlKernel, RefusedRouteIsHandedToItsSenderAndCleared) {
  auto s = NlSock::make("Netlink Write");
  ASSERT_TRUE(s);
  // Captures down to debug, because the refusal is expected in the log, but only at a level less
  // severe than a warning.
  base::log::Capture cap("debug");
  // The gateway lies on no connected network.
  s->nl_route_add(Ipv4Route{net4("10.33.0.0/24"), {Ipv4Nh{g_vk0, v4("192.0.2.9")}}});
  drain_acks(*s);
  EXPECT_TRUE(s->nl_seqs_pending().empty());
  EXPECT_EQ(cap.count("Netlink Rx: Os { code: 101, kind: NetworkUnreachable"), 1u) << cap.text();
  // Levels grow with verbosity, so greater than Warn means less severe than Warn.
  for (const auto& r : cap.records()) EXPECT_GT(r.level, base::log::Level::Warn) << r.message;
  const auto refused = s->take_ack_errors();
  ASSERT_EQ(refused.size(), 1u);
  // Each entry pairs a sequence number with a positive errno value; ENETUNREACH is the 101 seen in
  // the log text above.
  EXPECT_EQ(refused[0].second, ENETUNREACH);
  EXPECT_EQ(output("ip route show proto 73"), "");
}

TEST_F(NlKernel, BurstOfRouteAddsIsFullyAcknowledged) {
  // All requests go out before the first acknowledgement is read, so the answers to 5000 of them
  // pile up on the socket and none may be lost.
  auto s = NlSock::make("Netlink Write");
  ASSERT_TRUE(s);
  base::log::Capture cap("error");
  constexpr int N = 5000;
  for (int i = 0; i < N; ++i) {
    const base::Ipv4Addr a(10, static_cast<std::uint8_t>(64 + i / 256), static_cast<std::uint8_t>(i % 256), 0);
    s->nl_route_add(Ipv4Route{*base::Ipv4Net::make(a, 24), {Ipv4Nh{g_vk0, v4("10.20.0.2")}}});
  }
  EXPECT_EQ(s->nl_seqs_pending().size(), static_cast<std::size_t>(N));
  drain_acks(*s);
  EXPECT_TRUE(s->nl_seqs_pending().empty());
  EXPECT_EQ(cap.text(), "");
  EXPECT_EQ(count_lines(output("ip route show proto 73")), static_cast<std::size_t>(N));
  run("ip route flush proto 73");
}

// A batch is one datagram: every request in it is answered by the time the
// send returns, each refusal under its own sequence number.
TEST_F(NlKernel, BatchIsAnsweredRequestByRequest) {
  auto s = NlSock::make("Netlink Write");
  ASSERT_TRUE(s);
  base::log::Capture cap("error");
  // The batch calls only queue a request and return its sequence number. The last argument chooses
  // between creating only (false) and replacing what is there (true).
  const auto a = s->batch_route_add(Ipv4Route{net4("10.35.0.0/24"), {Ipv4Nh{g_vk0, v4("10.20.0.2")}}}, false);
  // The gateway lies on no connected network.
  const auto b = s->batch_route_add(Ipv4Route{net4("10.36.0.0/24"), {Ipv4Nh{g_vk0, v4("192.0.2.9")}}}, false);
  // Replacing also works where nothing holds the prefix yet: this blackhole is simply created.
  const auto c = s->batch_route_add(Ipv4Route{net4("10.37.0.0/24"), {}}, true);
  const auto d = s->batch_route_del(net4("10.38.0.0/24"), false);  // not there
  ASSERT_TRUE(a && b && c && d);
  EXPECT_EQ(*b, *a + 1);
  // Queued requests count as pending before they are sent.
  EXPECT_EQ(s->nl_seqs_pending().size(), 4u);
  EXPECT_EQ(output("ip route show proto 73"), "");  // nothing sent yet
  ASSERT_TRUE(s->batch_send());
  // Sending empties the buffer, which lets the same socket build the second batch below.
  EXPECT_EQ(s->batch_bytes(), 0u);
  s->nl_drain_acks();
  EXPECT_TRUE(s->nl_seqs_pending().empty());
  const auto refused = s->take_ack_errors();
  ASSERT_EQ(refused.size(), 2u) << cap.text();
  // Refusals come in request order. The first and third requests succeeded and leave no entry, so
  // a failure in the middle did not stop the ones after it.
  EXPECT_EQ(refused[0], std::make_pair(*b, ENETUNREACH));
  EXPECT_EQ(refused[1], std::make_pair(*d, ESRCH));
  // Taking the errors also removes them, so a later batch does not see old ones.
  EXPECT_TRUE(s->take_ack_errors().empty());
  const std::string shown = output("ip route show proto 73");
  EXPECT_NE(shown.find("10.35.0.0/24 via 10.20.0.2 dev vk0"), std::string::npos) << shown;
  EXPECT_NE(shown.find("blackhole 10.37.0.0/24"), std::string::npos) << shown;
  EXPECT_EQ(count_lines(shown), 2u) << shown;

  // An add that only creates is refused where a route holds the prefix at
  // our metric, whoever wrote it; one that replaces takes its place.
  ASSERT_TRUE(run("ip route add 10.41.0.0/24 via 10.20.0.2 proto static metric 20"));
  // Collides with the socket's own route from the first batch, while the next request collides
  // with the static one; both get EEXIST. The third turns the blackhole into a route with a
  // gateway.
  const auto e = s->batch_route_add(Ipv4Route{net4("10.35.0.0/24"), {Ipv4Nh{g_vk0, v4("10.20.0.3")}}}, false);
  const auto f = s->batch_route_add(Ipv4Route{net4("10.41.0.0/24"), {Ipv4Nh{g_vk0, v4("10.20.0.3")}}}, false);
  const auto g = s->batch_route_add(Ipv4Route{net4("10.37.0.0/24"), {Ipv4Nh{g_vk0, v4("10.20.0.3")}}}, true);
  ASSERT_TRUE(e && f && g);
  ASSERT_TRUE(s->batch_send());
  const auto refused2 = s->take_ack_errors();
  ASSERT_EQ(refused2.size(), 2u) << cap.text();
  EXPECT_EQ(refused2[0], std::make_pair(*e, EEXIST));
  EXPECT_EQ(refused2[1], std::make_pair(*f, EEXIST));
  EXPECT_NE(output("ip route show 10.41.0.0/24").find("proto static"), std::string::npos);
  EXPECT_NE(output("ip route show proto 73").find("10.37.0.0/24 via 10.20.0.3 dev vk0"), std::string::npos);
  run("ip route del 10.41.0.0/24 proto static metric 20");
  run("ip route flush proto 73");
}

// A delete of whatever route of protocol 73 holds a prefix at our metric
// takes it whatever its type and scope, and nothing else: not another
// protocol's route at our metric, not one of protocol 73 at another metric.
TEST_F(NlKernel, DeleteOfAnyRouteOfOurProtocolTakesNothingElse) {
  auto s = NlSock::make("Netlink Write");
  ASSERT_TRUE(s);
  base::log::Capture cap("error");
  ASSERT_TRUE(run("ip route add 10.43.0.0/24 via 10.20.0.2 proto 73 metric 20"));
  ASSERT_TRUE(run("ip route add blackhole 10.44.0.0/24 proto 73 metric 20"));
  ASSERT_TRUE(run("ip route add 10.45.0.0/24 dev vk0 proto 73 metric 20"));  // scope link
  ASSERT_TRUE(run("ip route add 10.46.0.0/24 via 10.20.0.2 proto static metric 20"));
  ASSERT_TRUE(run("ip route add 10.47.0.0/24 via 10.20.0.2 proto 73 metric 30"));
  std::vector<std::uint32_t> seqs;
  for (const char* p : {"10.43.0.0/24", "10.44.0.0/24", "10.45.0.0/24", "10.46.0.0/24", "10.47.0.0/24"}) {
    const auto seq = s->batch_route_del_any(net4(p));
    ASSERT_TRUE(seq);
    seqs.push_back(*seq);
  }
  ASSERT_TRUE(s->batch_send());
  const auto refused = s->take_ack_errors();
  // The first three deletes succeed. 10.46 has the metric but another protocol and 10.47 the
  // protocol but metric 30, so the kernel finds no match and answers ESRCH.
  EXPECT_EQ(refused, (std::vector<std::pair<std::uint32_t, int>>{{seqs[3], ESRCH}, {seqs[4], ESRCH}}));
  const std::string left = output("ip route show proto 73");
  EXPECT_EQ(count_lines(left), 1u) << left;
  // When ip filters by protocol it leaves that field out of its lines, so the text runs straight
  // from the device to the metric.
  EXPECT_NE(left.find("10.47.0.0/24 via 10.20.0.2 dev vk0 metric 30"), std::string::npos) << left;
  EXPECT_NE(output("ip route show 10.46.0.0/24").find("proto static metric 20"), std::string::npos);
  EXPECT_EQ(cap.text(), "");
  run("ip route del 10.46.0.0/24 proto static metric 20");
  run("ip route flush proto 73");
}

// The kernel drops messages for a socket whose buffer is full (ENOBUFS):
// a dump read past that is cut short, however much of it is queued.
TEST_F(NlKernel, DumpDuringWhichMessagesWereDroppedIsIncomplete) {
  auto s = NlSock::make("Netlink Get");
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->bind());  // it hears notifications as well
  const int tiny = 1;      // the kernel's minimum
  ASSERT_EQ(::setsockopt(s->as_raw_fd(), SOL_SOCKET, SO_RCVBUF, &tiny, sizeof(tiny)), 0);
  ASSERT_GE(s->send(netlink::NlMsgType::Route, netlink::NlMsgAction::Get,
                    quarnrtd::nl::NLM_F_ROOT | quarnrtd::nl::NLM_F_MATCH),
            1);
  // The dump's first part already fills the buffer: the notification of
  // this route is dropped.
  ASSERT_TRUE(run("ip route add 10.39.0.0/24 via 10.20.0.2"));
  base::log::Capture cap("warn");
  NlRecvLists l = s->recv_msg();
  // Two separate facts: overflow says messages were lost, complete says the dump was read to its
  // end.
  EXPECT_TRUE(l.overflow);
  EXPECT_FALSE(l.complete);
  EXPECT_EQ(l.cut, "the kernel dropped messages (ENOBUFS)");
  EXPECT_EQ(cap.count("dump incomplete"), 1u) << cap.text();
  run("ip route del 10.39.0.0/24");
}

// Any local process may send to a dump's socket: its datagram is skipped,
// and the dump is still read whole.
TEST_F(NlKernel, DatagramFromAnotherProcessDoesNotCutADump) {
  auto s = NlSock::make("Netlink Get");
  ASSERT_TRUE(s);
  // struct sockaddr_nl, without the kernel header whose macros clash with
  // the daemon's constants.
  struct NlAddr {
    sa_family_t family;
    unsigned short pad;
    std::uint32_t pid;
    std::uint32_t groups;
  };
  // The port id that getsockname returns is the address the foreign datagram below is sent to.
  NlAddr own{};
  socklen_t len = sizeof(own);
  ASSERT_EQ(::getsockname(s->as_raw_fd(), reinterpret_cast<sockaddr*>(&own), &len), 0);
  const int other = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, 0 /* NETLINK_ROUTE */);
  ASSERT_GE(other, 0);
  NlAddr to{};
  to.family = AF_NETLINK;
  to.pid = own.pid;
  const std::uint8_t junk[20] = {20, 0, 0, 0, 3, 0};  // a DONE, but not the kernel's
  ASSERT_EQ(::sendto(other, junk, sizeof(junk), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)),
            static_cast<ssize_t>(sizeof(junk)));
  ::close(other);
  // The dump is requested only after the foreign datagram is queued, so that one is read first. A
  // reader that believed it would end with no routes at all.
  ASSERT_GE(s->send(netlink::NlMsgType::Route, netlink::NlMsgAction::Get,
                    quarnrtd::nl::NLM_F_ROOT | quarnrtd::nl::NLM_F_MATCH),
            1);
  NlRecvLists l = s->recv_msg();
  EXPECT_TRUE(l.complete) << l.cut;
  EXPECT_FALSE(l.routes.empty());
}

// With the filter, the notification socket hears every route change but
// the echoes of the write socket's own: also changes of our protocol's
// routes by anyone else, with their metric, and whether a route replaced
// another.
TEST_F(NlKernel, EchoesOfOwnWritesAreFilteredOut) {
  auto r = NlSock::new_from_kernel("Netlink Read");
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->bind());
  auto w = NlSock::make("Netlink Write");
  ASSERT_TRUE(w);
  const auto port = w->bind_port_id();
  ASSERT_TRUE(port);
  // Installed before the first write, since a filter does not remove messages that are already
  // queued.
  ASSERT_TRUE(r->drop_route_echoes_of(*port));
  w->nl_route_add(Ipv4Route{net4("10.39.0.0/24"), {Ipv4Nh{g_vk0, v4("10.20.0.2")}}});
  w->nl_route_add(Ipv4Route{net4("10.42.0.0/24"), {Ipv4Nh{g_vk0, v4("10.20.0.2")}}});
  w->nl_route_del(net4("10.42.0.0/24"));
  drain_acks(*w);
  // These three changes come from ip, which uses sockets of its own, so all of them must be heard,
  // even the delete of a route that w wrote.
  ASSERT_TRUE(run("ip route add 10.40.0.0/24 via 10.20.0.2"));
  ASSERT_TRUE(run("ip route del 10.39.0.0/24 proto 73 metric 20"));
  ASSERT_TRUE(run("ip route replace 10.40.0.0/24 via 10.20.0.3 proto static"));
  std::vector<std::string> heard;
  // Half a second of silence counts as the end of the stream.
  while (readable(r->as_raw_fd(), 500)) {
    for (const auto& [action, route] : r->recv_notifications().routes) {
      heard.push_back(fmt::format("{} {} {} metric {}{}", action, route.ip_net, base::dbg(route.src_protocol),
                                  route.metric, route.replace ? " replace" : ""));
    }
  }
  // The replace arrives as one Add with its flag set, with no Del for the old route. Nothing is
  // heard of w's two adds and one delete.
  EXPECT_EQ(heard, (std::vector<std::string>{"Add 10.40.0.0/24 Boot metric 0", "Del 10.39.0.0/24 Quarn metric 20",
                                             "Add 10.40.0.0/24 Static metric 0 replace"}));
  run("ip route del 10.40.0.0/24");
  run("ip route flush proto 73");
}

TEST_F(NlKernel, LostAcknowledgementsClearThePendingList) {
  auto s = NlSock::make("Netlink Write");
  ASSERT_TRUE(s);
  // Shrink the receive buffer so the kernel has to drop acknowledgements.
  const int small = 1;
  // SO_RCVBUFFORCE needs CAP_NET_ADMIN and ignores the system's upper limit; a value this small is
  // raised to the kernel's minimum.
  ASSERT_EQ(::setsockopt(s->as_raw_fd(), SOL_SOCKET, SO_RCVBUFFORCE, &small, sizeof(small)), 0);
  base::log::Capture cap("error");
  for (int i = 0; i < 200; ++i) {
    const base::Ipv4Addr a(10, 90, static_cast<std::uint8_t>(i), 0);
    s->nl_route_add(Ipv4Route{*base::Ipv4Net::make(a, 24), {Ipv4Nh{g_vk0, v4("10.20.0.2")}}});
  }
  ASSERT_TRUE(readable(s->as_raw_fd(), 2000));
  s->nl_rx_netlink_ack();
  // One read clears all 200 numbers: after a loss it cannot be known which answers are missing,
  // and waiting for them would never end.
  EXPECT_TRUE(s->nl_seqs_pending().empty());
  EXPECT_EQ(cap.count("acknowledgements lost, pending sequence numbers cleared"), 1u) << cap.text();
  run("ip route flush proto 73");
}

TEST_F(NlKernel, NotificationsArriveAsParsedRecords) {
  auto s = NlSock::new_from_kernel("Netlink Read");
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->bind());
  ASSERT_TRUE(run("ip link add ifbt0 type ifb") && run("ip link set ifbt0 up") &&
              run("ip addr add 10.50.0.1/24 dev ifbt0") && run("ip route add 10.51.0.0/24 via 10.50.0.2") &&
              run("ip addr del 10.50.0.1/24 dev ifbt0") && run("ip link del ifbt0"));

  bool link_add = false, link_del = false, addr_add = false, addr_del = false, route_add = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Events may be spread over several reads, so flags collect them until all five are seen or ten
  // seconds pass.
  while (!(link_add && link_del && addr_add && addr_del && route_add) && std::chrono::steady_clock::now() < deadline) {
    if (!readable(s->as_raw_fd(), 1000)) continue;
    NlRecvLists l = s->recv_notifications();
    EXPECT_FALSE(l.overflow);
    for (const auto& [a, intf] : l.intfs) {
      // Links can be reported more than once as their state changes; setting a flag again does no
      // harm.
      if (intf.ni_name != "ifbt0") continue;
      (a == NlModifyAction::Add ? link_add : link_del) = true;
    }
    for (const auto& [a, addr] : l.addrs) {
      if (addr.nia_prefix != base::IpNet(net4("10.50.0.1/24"))) continue;
      (a == NlModifyAction::Add ? addr_add : addr_del) = true;
    }
    for (const auto& [a, r] : l.routes) {
      if (a == NlModifyAction::Add && r.ip_net == base::IpNet(net4("10.51.0.0/24")) && r.nhs.size() == 1 &&
          r.nhs[0].ip == base::IpAddr(v4("10.50.0.2"))) {
        route_add = true;
      }
    }
  }
  EXPECT_TRUE(link_add);
  EXPECT_TRUE(addr_add);
  EXPECT_TRUE(route_add);
  EXPECT_TRUE(addr_del);
  EXPECT_TRUE(link_del);
}

// One readiness report reads every queued notification as one batch, in
// the order the kernel sent them.
TEST_F(NlKernel, QueuedNotificationsAreReadAsOneOrderedBatch) {
  auto s = NlSock::new_from_kernel("Netlink Read");
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->bind());
  auto host = [](int i) { return "10.93." + std::to_string(i / 256) + "." + std::to_string(i % 256) + "/32"; };
  std::string batch;
  for (int i = 0; i < 300; ++i) batch += "route add " + host(i) + " dev vk0\n";
  for (int i = 0; i < 300; i += 2) batch += "route del " + host(i) + " dev vk0\n";
  ASSERT_TRUE(run("printf '" + batch + "' | ip -batch -"));
  ASSERT_TRUE(readable(s->as_raw_fd(), 1000));
  NlRecvLists l = s->recv_notifications();
  EXPECT_FALSE(l.overflow);
  // 300 adds and the deletes of the 150 even hosts, all from a single read.
  ASSERT_EQ(l.routes.size(), 450u);
  for (int i = 0; i < 300; ++i) {
    EXPECT_EQ(l.routes[i].first, NlModifyAction::Add);
    EXPECT_EQ(l.routes[i].second.ip_net, base::IpNet(net4(host(i).c_str())));
  }
  for (int i = 0; i < 150; ++i) {
    EXPECT_EQ(l.routes[300 + i].first, NlModifyAction::Del);
    EXPECT_EQ(l.routes[300 + i].second.ip_net, base::IpNet(net4(host(2 * i).c_str())));
  }
  EXPECT_FALSE(readable(s->as_raw_fd(), 0));
  run("ip route flush 10.93.0.0/16");
}

// After a loss the queue is emptied and nothing of it is handed on: the
// caller re-reads the kernel, and the next change is heard again.
TEST_F(NlKernel, NotificationOverflowDrainsTheQueue) {
  auto s = NlSock::new_from_kernel("Netlink Read");
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->bind());
  const int small = 1;
  ASSERT_EQ(::setsockopt(s->as_raw_fd(), SOL_SOCKET, SO_RCVBUFFORCE, &small, sizeof(small)), 0);
  std::string batch;
  for (int i = 0; i < 300; ++i) batch += "route add 10.91." + std::to_string(i % 256) + "." + std::to_string(i / 256) + "/32 dev vk0\n";
  ASSERT_TRUE(run("printf '" + batch + "' | ip -batch -"));
  bool overflow = false;
  // Some reads may succeed before the one that reports the loss, so the loop goes on until then,
  // bounded in count and in waiting time.
  for (int i = 0; i < 1000 && !overflow && readable(s->as_raw_fd(), 1000); ++i) {
    base::log::Capture cap("off");
    NlRecvLists l = s->recv_notifications();
    overflow = l.overflow;
    if (overflow) {
      EXPECT_TRUE(l.intfs.empty() && l.addrs.empty() && l.routes.empty());
    }
  }
  ASSERT_TRUE(overflow);
  EXPECT_FALSE(readable(s->as_raw_fd(), 0));

  ASSERT_TRUE(run("ip route add 10.92.0.0/24 dev vk0"));
  ASSERT_TRUE(readable(s->as_raw_fd(), 1000));
  NlRecvLists l = s->recv_notifications();
  EXPECT_FALSE(l.overflow);
  // Exactly one record: nothing of the burst before the loss may turn up in a later read.
  ASSERT_EQ(l.routes.size(), 1u);
  EXPECT_EQ(l.routes[0].second.ip_net, base::IpNet(net4("10.92.0.0/24")));
  run("ip route flush 10.91.0.0/16");
  run("ip route del 10.92.0.0/24 dev vk0");
}

}  // namespace
