// The RIB against a real kernel: every test runs in a fresh network
// namespace of its own (the test process enters it and returns to its own
// at the end), with a driver that does what the main loop does: feed the
// kernel's route notifications to the RIB, hand it OSPF routes, run the
// transmit pass and read the kernel's acknowledgements.
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/src/log.h"
#include "src/lib.h"
#include "src/os/nl.h"
#include "src/redist.h"
#include "src/rib/nl_signal.h"
#include "src/rib/rib.h"
#include "tests/test_util.h"

namespace quarnrtd::rib {
namespace {

base::Ipv4Net net(const char* s) { return *base::Ipv4Net::parse(s); }

// Standard output and standard error of `cmd`.
std::string sh(const std::string& cmd) { return testutil::output(cmd + " 2>&1"); }

void run(const std::string& cmd) {
  const int rc = testutil::quiet(cmd);
  ASSERT_EQ(rc, 0) << cmd << "\n" << sh(cmd);
}

bool readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeout_ms) > 0 && (p.revents & POLLIN) != 0;
}

// What the main loop does with the RIB, step by step.
class Driver {
 public:
  Driver() : rib_(Ipv4Rib::make()), read_(*nl::NlSock::new_from_kernel("Netlink Read")) {
    EXPECT_TRUE(read_.bind().ok());
    EXPECT_TRUE(read_.drop_own_route_notifications().ok());
    nl_signal_rib(nl::nl_get().routes, rib_);
    tx();
  }

  // Kernel notifications waiting now, then the transmit pass.
  void pump(int wait_ms = 100) {
    while (readable(read_.as_raw_fd(), wait_ms)) {
      nl::NlRecvLists lists = read_.recv_msg();
      nl_signal_rib(lists.routes, rib_);
      wait_ms = 0;
    }
    tx();
  }

  void ospf(std::vector<SignalToRib> sigs) {
    rib_.rx_signals(RouteOrigin::ospfv2(), RouteOrigin::OSPFV2_ADMIN_DIST,
                    std::vector<SignalToRib>(sigs.begin(), sigs.end()));
    tx();
  }

  // After the kernel dropped routes without a word.
  void reconcile() {
    nl_reconcile_rib(nl::nl_get(), rib_);
    tx();
  }

  // Pumps until `cond` holds, for at most 5 s.
  bool wait_for(const std::function<bool()>& cond) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < end) {
      pump();
      if (cond()) return true;
    }
    return cond();
  }

  Ipv4Rib& rib() { return rib_; }
  int read_fd() const { return read_.as_raw_fd(); }

 private:
  void tx() {
    redist::redist(rib_.tx_signals(), nullptr);
    // The loop's next passes write the rest of the queued writes.
    while (rib_.kernel_writes_pending()) rib_.tx_signals();
    while (readable(rib_.nl_write_sock.as_raw_fd(), 50)) rib_.kernel_acks();
  }

  Ipv4Rib rib_;
  nl::NlSock read_;
};

class RibKernelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "SKIPPED: needs root to create a network namespace";
    if (sh("ip -V").find("iproute2") == std::string::npos) GTEST_SKIP() << "SKIPPED: the ip command is missing";
    home_ns_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(home_ns_, 0);
    if (::unshare(CLONE_NEWNET) != 0) {
      ::close(home_ns_);
      home_ns_ = -1;
      GTEST_SKIP() << "SKIPPED: cannot create a network namespace: " << std::strerror(errno);
    }
    run("ip link set lo up");
    run("ip link add r0 type veth peer name r1");
    run("ip link set r0 up");
    run("ip link set r1 up");
    run("ip addr add 10.0.0.1/24 dev r0");
    r0_ = if_nametoindex("r0");
    ASSERT_NE(r0_, 0u);
    driver_ = std::make_unique<Driver>();
    ASSERT_TRUE(driver_->wait_for([&] { return connected("10.0.0.0/24"); }));
  }

  void TearDown() override {
    driver_.reset();
    if (home_ns_ >= 0) {
      // The namespace goes with its last socket and process.
      EXPECT_EQ(::setns(home_ns_, CLONE_NEWNET), 0);
      ::close(home_ns_);
    }
  }

  bool connected(const char* p) const {
    const Ipv4RibEntryProto* b = driver_->rib().get_best(net(p));
    return b != nullptr && b->origin == RouteOrigin::kernel_connected();
  }
  static std::string proto73() { return sh("ip -o -4 route show proto 73"); }
  static bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
  Ipv4Nh via(const char* gw) const { return Ipv4Nh{IntfId(r0_), base::Ipv4Addr::parse(gw)}; }
  SignalToRib add(const char* p, std::vector<Ipv4Nh> nhs) const {
    return SignalToRib::add_or_update(Ipv4Route{net(p), std::move(nhs)});
  }

  int home_ns_ = -1;
  unsigned r0_ = 0;
  std::unique_ptr<Driver> driver_;
};

TEST_F(RibKernelTest, OspfRoutesAppearAndDisappear) {
  base::log::Capture errors("error");
  driver_->ospf({add("10.9.0.0/24", {via("10.0.0.2")}), add("10.8.0.0/24", {via("10.0.0.3")})});
  std::string routes = proto73();
  EXPECT_TRUE(has(routes, "10.9.0.0/24 via 10.0.0.2 dev r0")) << routes;
  EXPECT_TRUE(has(routes, "10.8.0.0/24 via 10.0.0.3 dev r0")) << routes;

  // A changed next hop replaces the route.
  driver_->ospf({add("10.9.0.0/24", {via("10.0.0.4")})});
  routes = proto73();
  EXPECT_TRUE(has(routes, "10.9.0.0/24 via 10.0.0.4 dev r0")) << routes;
  EXPECT_FALSE(has(routes, "10.0.0.2")) << routes;

  driver_->ospf({SignalToRib::del(net("10.9.0.0/24"))});
  routes = proto73();
  EXPECT_FALSE(has(routes, "10.9.0.0/24")) << routes;
  EXPECT_TRUE(has(routes, "10.8.0.0/24")) << routes;
  // Our own routes never come back into the RIB as kernel routes.
  driver_->pump();
  EXPECT_EQ(driver_->rib().get_best(net("10.8.0.0/24"))->origin, RouteOrigin::ospfv2());
  EXPECT_TRUE(errors.records().empty()) << errors.text();
}

// A restart finds the routes the last run left behind (a stopped daemon
// leaves them in place): the RIB never adopts them, and the start-up
// deletes them from the main table, blackholes included. Other tables and
// other protocols are not ours to touch.
TEST_F(RibKernelTest, RoutesOfAnEarlierRunAreDeletedAtStartUp) {
  base::log::Capture errors("warn");
  run("ip route add 10.7.0.0/24 via 10.0.0.2 proto 73 metric 20");
  run("ip route add blackhole 10.7.1.0/24 proto 73 metric 20");
  run("ip route add 10.7.2.0/24 via 10.0.0.2 proto 73 metric 20 table 100");
  run("ip route add 10.7.3.0/24 via 10.0.0.2 proto static");
  const nl::NlRouteList dump = nl::nl_get().routes;
  Ipv4Rib& rib = driver_->rib();
  nl_signal_rib(dump, rib);
  EXPECT_EQ(rib.get_best(net("10.7.0.0/24")), nullptr);
  EXPECT_EQ(rib.get_best(net("10.7.1.0/24")), nullptr);

  EXPECT_EQ(nl_flush_own_routes(dump, rib), 2u);
  while (readable(rib.nl_write_sock.as_raw_fd(), 100)) rib.nl_write_sock.nl_rx_netlink_ack();
  EXPECT_TRUE(rib.nl_write_sock.nl_seqs_pending().empty());
  EXPECT_EQ(proto73(), "");
  EXPECT_TRUE(has(sh("ip -o -4 route show table 100"), "10.7.2.0/24 via 10.0.0.2"));
  EXPECT_TRUE(has(sh("ip -o -4 route show proto static"), "10.7.3.0/24 via 10.0.0.2"));
  // The notifications of the deletions change nothing in the RIB.
  driver_->pump();
  EXPECT_EQ(rib.get_best(net("10.7.0.0/24")), nullptr);
  EXPECT_TRUE(errors.records().empty()) << errors.text();
}

// A burst far beyond the acknowledgements the socket can hold: every
// route is installed and no acknowledgement is left waiting or lost.
TEST_F(RibKernelTest, LargeBurstKeepsUpWithItsAcknowledgements) {
  base::log::Capture warnings("warn");
  constexpr int N = 30000;
  std::vector<SignalToRib> sigs;
  for (int i = 0; i < N; ++i) {
    const std::string p = "20." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".0/24";
    sigs.push_back(add(p.c_str(), {via("10.0.0.2")}));
  }
  driver_->ospf(std::move(sigs));
  EXPECT_LT(driver_->rib().nl_write_sock.nl_seqs_pending().size(), 100u);
  const std::string count = sh("ip -4 route show proto 73 | wc -l");
  EXPECT_EQ(std::stoi(count), N);
  // None of the burst comes back as notifications to fill the read queue.
  EXPECT_FALSE(readable(driver_->read_fd(), 0));
  EXPECT_TRUE(warnings.records().empty()) << warnings.text().substr(0, 2000);
}

// One refused route among many: the others are installed, and the refusal
// is reported with the route it refused.
TEST_F(RibKernelTest, RefusalIsReportedWithItsRoute) {
  base::log::Capture errors("error");
  driver_->ospf({add("10.41.0.0/24", {via("10.0.0.2")}), add("10.42.0.0/24", {via("192.0.2.9")}),
                 add("10.43.0.0/24", {via("10.0.0.3")})});
  const std::string routes = proto73();
  EXPECT_TRUE(has(routes, "10.41.0.0/24 via 10.0.0.2")) << routes;
  EXPECT_TRUE(has(routes, "10.43.0.0/24 via 10.0.0.3")) << routes;
  EXPECT_FALSE(has(routes, "10.42.0.0/24")) << routes;
  EXPECT_EQ(errors.count("Kernel route write refused: add 10.42.0.0/24"), 1u) << errors.text();
}

TEST_F(RibKernelTest, DiscardRouteIsABlackhole) {
  base::log::Capture errors("error");
  driver_->ospf({add("10.7.0.0/16", {})});
  EXPECT_TRUE(has(proto73(), "blackhole 10.7.0.0/16")) << proto73();
  driver_->ospf({SignalToRib::del(net("10.7.0.0/16"))});
  EXPECT_FALSE(has(proto73(), "10.7.0.0/16")) << proto73();
  EXPECT_TRUE(errors.records().empty()) << errors.text();
}

TEST_F(RibKernelTest, AddressDeletedAndReAddedRemovesAndRestoresTheRoute) {
  driver_->ospf({add("10.9.0.0/24", {via("10.0.0.2")})});
  ASSERT_TRUE(has(proto73(), "10.9.0.0/24 via 10.0.0.2 dev r0"));

  run("ip addr del 10.0.0.1/24 dev r0");
  ASSERT_TRUE(driver_->wait_for([&] { return !connected("10.0.0.0/24"); }));
  EXPECT_FALSE(has(proto73(), "10.9.0.0/24")) << proto73();
  // The route waits in the RIB for its gateway.
  ASSERT_NE(driver_->rib().get_best(net("10.9.0.0/24")), nullptr);

  run("ip addr add 10.0.0.1/24 dev r0");
  ASSERT_TRUE(driver_->wait_for([&] { return has(proto73(), "10.9.0.0/24 via 10.0.0.2 dev r0"); })) << proto73();
}

TEST_F(RibKernelTest, LinkDownIsReconciledFromADump) {
  driver_->ospf({add("10.9.0.0/24", {via("10.0.0.2")})});
  run("ip route add 10.20.0.0/24 via 10.0.0.2");
  ASSERT_TRUE(driver_->wait_for([&] { return driver_->rib().get_best(net("10.20.0.0/24")) != nullptr; }));

  // The kernel drops the link's routes without notifications.
  run("ip link set r0 down");
  driver_->pump();
  driver_->reconcile();
  EXPECT_FALSE(connected("10.0.0.0/24"));
  EXPECT_EQ(driver_->rib().get_best(net("10.20.0.0/24")), nullptr);
  ASSERT_NE(driver_->rib().get_best(net("10.9.0.0/24")), nullptr);
  EXPECT_FALSE(has(proto73(), "10.9.0.0/24")) << proto73();

  run("ip link set r0 up");
  ASSERT_TRUE(driver_->wait_for([&] { return has(proto73(), "10.9.0.0/24 via 10.0.0.2 dev r0"); })) << proto73();
}

// A re-sync owed since a dump came back incomplete is run by the first
// pass after it falls due, from a fresh dump: the interfaces come in, the
// route the kernel lost meanwhile leaves the RIB, and nothing is owed any
// more.
TEST_F(RibKernelTest, OwedResyncRunsInALaterPass) {
  run("ip route add 10.20.0.0/24 via 10.0.0.2");
  ASSERT_TRUE(driver_->wait_for([&] { return driver_->rib().get_best(net("10.20.0.0/24")) != nullptr; }));
  run("ip route del 10.20.0.0/24");  // its notification is never read

  auto sys = testutil::make_system();
  auto ep = Epoll::make();
  ASSERT_TRUE(ep.ok());
  LoopCtx ctx{*ep, *sys, driver_->rib(), nullptr, nullptr, nullptr};
  std::vector<Event> events;
  events.reserve(EPOLL_EVENTS_MAX);
  sys->rw.nl_resync_owed.retry_later(mono_now() + std::chrono::hours(1));
  event_loop_pass(ctx, events);
  EXPECT_EQ(sys->rw.os_intf_db.get(IntfId(r0_)), nullptr);  // not due yet
  ASSERT_NE(driver_->rib().get_best(net("10.20.0.0/24")), nullptr);

  sys->rw.nl_resync_owed.due = mono_now();
  event_loop_pass(ctx, events);
  EXPECT_NE(sys->rw.os_intf_db.get(IntfId(r0_)), nullptr);
  EXPECT_EQ(driver_->rib().get_best(net("10.20.0.0/24")), nullptr);
  EXPECT_TRUE(connected("10.0.0.0/24"));
  EXPECT_FALSE(sys->rw.nl_resync_owed.due.has_value());
}

TEST_F(RibKernelTest, ConnectedRouteIsNeverShadowed) {
  base::log::Capture errors("error");
  // The OSPF route of a connected prefix stays out of the kernel.
  driver_->ospf({add("10.0.0.0/24", {via("10.0.0.9")})});
  EXPECT_EQ(proto73(), "");
  EXPECT_TRUE(has(sh("ip -o -4 route show 10.0.0.0/24"), "proto kernel"));

  // An installed OSPF route leaves when the prefix becomes connected, and
  // comes back when it stops being so.
  driver_->ospf({add("10.5.0.0/24", {via("10.0.0.2")})});
  ASSERT_TRUE(has(proto73(), "10.5.0.0/24"));
  run("ip addr add 10.5.0.1/24 dev r0");
  ASSERT_TRUE(driver_->wait_for([&] { return connected("10.5.0.0/24"); }));
  EXPECT_EQ(proto73(), "");
  const std::string table = sh("ip -o -4 route show 10.5.0.0/24");
  EXPECT_TRUE(has(table, "10.5.0.0/24 dev r0 proto kernel")) << table;
  EXPECT_TRUE(errors.records().empty()) << errors.text();

  run("ip addr del 10.5.0.1/24 dev r0");
  ASSERT_TRUE(driver_->wait_for([&] { return has(proto73(), "10.5.0.0/24 via 10.0.0.2 dev r0"); })) << proto73();
}

TEST_F(RibKernelTest, KernelRoutesReachTheRib) {
  run("ip route add 10.20.0.0/24 via 10.0.0.2");
  run("ip route add 10.21.0.0/24 dev r0");
  run("ip route add 10.22.0.0/24 via 10.0.0.2 table 100");
  run("ip route add 10.23.0.0/24 via 10.0.0.2 proto static");
  run("ip route add 10.24.0.0/24 via 10.0.0.2 proto dhcp");
  ASSERT_TRUE(driver_->wait_for([&] { return driver_->rib().get_best(net("10.24.0.0/24")) != nullptr; }));
  Ipv4Rib& rib = driver_->rib();
  ASSERT_NE(rib.get_best(net("10.20.0.0/24")), nullptr);
  EXPECT_EQ(rib.get_best(net("10.20.0.0/24"))->origin, RouteOrigin::kernel_static());
  EXPECT_EQ(rib.get_best(net("10.20.0.0/24"))->admin_dist, 1);
  EXPECT_EQ(rib.get_best(net("10.20.0.0/24"))->ipv4_nhs, std::vector<Ipv4Nh>{via("10.0.0.2")});
  ASSERT_NE(rib.get_best(net("10.21.0.0/24")), nullptr);
  EXPECT_EQ(rib.get_best(net("10.21.0.0/24"))->origin, RouteOrigin::kernel_connected());
  EXPECT_EQ(rib.get_best(net("10.21.0.0/24"))->admin_dist, 0);
  EXPECT_EQ(rib.rib.get(net("10.22.0.0/24")), nullptr);
  EXPECT_EQ(rib.rib.get(net("10.23.0.0/24")), nullptr);
  EXPECT_EQ(rib.get_best(net("10.24.0.0/24"))->origin, RouteOrigin::kernel_static());

  run("ip route del 10.20.0.0/24");
  run("ip route del 10.21.0.0/24");
  ASSERT_TRUE(driver_->wait_for([&] {
    return rib.rib.get(net("10.20.0.0/24")) == nullptr && rib.rib.get(net("10.21.0.0/24")) == nullptr;
  }));
  EXPECT_NE(rib.get_best(net("10.24.0.0/24")), nullptr);
}

}  // namespace
}  // namespace quarnrtd::rib
