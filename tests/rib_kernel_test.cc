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

#include <algorithm>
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
#include "src/daemon/lib.h"
#include "src/daemon/main_event.h"
#include "src/daemon/nl_resync.h"
#include "src/daemon/redist.h"
#include "src/daemon/restart_sweep.h"
#include "src/os/nl.h"
#include "src/rib/nl_signal.h"
#include "src/rib/rib.h"
#include "src/system/system.h"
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

// What the main loop does with the RIB, step by step, through the
// daemon's own read of the notification socket (the system record holds
// it, as in the daemon).
class Driver {
 public:
  Driver() : rib_(Ipv4Rib::make()), sys_(testutil::make_system()), ep_(std::move(*Epoll::make())) {
    auto read = nl::NlSock::new_from_kernel("Netlink Read");
    EXPECT_TRUE(read.has_value());
    EXPECT_TRUE(read->bind().ok());
    EXPECT_TRUE(read->drop_route_echoes_of(rib_.write_port_id).ok());
    sys_->rw.nl_read_sock = std::move(*read);
    nl::NlRecvLists first = nl::nl_get();
    nl_signal_intfs(first.intfs, *sys_, ep_, nullptr);
    nl_signal_intfs_addrs(first.addrs, *sys_, nullptr);
    nl_intake_rib(std::move(first.routes), rib_);
    nl_intake_all(rib_);
    tx();
  }

  // Kernel notifications waiting now, then the transmit pass.
  void pump(int wait_ms = 100) {
    while (readable(read_fd(), wait_ms)) {
      event_loop_rx_netlink_read(*sys_, ep_, rib_, nullptr);
      nl_intake_all(rib_);
      wait_ms = 0;
    }
    tx();
  }

  void ospf(std::vector<SignalToRib> sigs) {
    rib_.rx_signals(RouteOrigin::ospfv2(), RouteOrigin::OSPFV2_ADMIN_DIST,
                    std::vector<SignalToRib>(sigs.begin(), sigs.end()));
    tx();
  }

  // A re-read of the kernel, as after lost notifications: fresh dumps of
  // the links and addresses, then the routes, fed in full.
  void reread() {
    nl_resync(*sys_, ep_, rib_, nullptr);
    nl_intake_all(rib_);
    tx();
  }
  // Notifications waiting now are read and lost, as an overflow loses them.
  void lose_notifications() {
    while (readable(read_fd(), 100)) (void)sys_->rw.nl_read_sock.recv_msg();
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
  int read_fd() const { return sys_->rw.nl_read_sock.as_raw_fd(); }

 private:
  void tx() {
    redist::redist(rib_.tx_signals(), nullptr);
    // The loop's next passes write the rest of the queued writes, once it
    // has slept out the hold of a burst.
    for (;;) {
      if (!rib_.kernel_writes_pending()) {
        const std::optional<MonoInstant> due = rib_.next_deadline();
        if (!rib_.kernel().queued() || !due) break;
        std::this_thread::sleep_until(*due);
      }
      rib_.tx_signals();
    }
    while (readable(rib_.nl_write_sock.as_raw_fd(), 50)) rib_.kernel_acks();
  }

  Ipv4Rib rib_;
  std::unique_ptr<System> sys_;
  Epoll ep_;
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
// leaves them in place, so that forwarding goes on): the RIB never adopts
// them, a route of ours for the same prefix replaces one in place once
// routing has settled, and the sweep deletes the others from the main
// table, blackholes included. Other tables and other protocols are not ours
// to touch.
TEST_F(RibKernelTest, RoutesOfAnEarlierRunAreReplacedInPlaceThenSwept) {
  base::log::Capture errors("warn");
  run("ip route add 10.7.0.0/24 via 10.0.0.2 proto 73 metric 20");
  run("ip route add blackhole 10.7.1.0/24 proto 73 metric 20");
  run("ip route add 10.7.2.0/24 via 10.0.0.2 proto 73 metric 20 table 100");
  run("ip route add 10.7.3.0/24 via 10.0.0.2 proto static");
  run("ip route add 10.7.4.0/24 via 10.0.0.2 proto 73 metric 20");
  const nl::NlRouteList dump = nl::nl_get().routes;
  Ipv4Rib& rib = driver_->rib();
  nl_signal_rib(dump, rib);
  EXPECT_EQ(rib.get_best(net("10.7.0.0/24")), nullptr);
  EXPECT_EQ(rib.get_best(net("10.7.1.0/24")), nullptr);
  EXPECT_EQ(rib.kernel().leftover_count(), 3u);

  // Ours for 10.7.4.0/24 takes the old one's place once routing has
  // settled: no moment without it.
  driver_->ospf({add("10.7.4.0/24", {via("10.0.0.3")})});
  std::string routes = proto73();
  EXPECT_TRUE(has(routes, "10.7.4.0/24 via 10.0.0.2 dev r0")) << routes;
  EXPECT_FALSE(rib.kernel_installed(net("10.7.4.0/24")));
  rib.kernel().settle(rib.rib);
  driver_->pump();
  routes = proto73();
  EXPECT_TRUE(has(routes, "10.7.4.0/24 via 10.0.0.3 dev r0")) << routes;
  EXPECT_FALSE(has(routes, "10.7.4.0/24 via 10.0.0.2")) << routes;
  EXPECT_TRUE(has(routes, "10.7.0.0/24 via 10.0.0.2")) << routes;
  EXPECT_TRUE(rib.kernel_installed(net("10.7.4.0/24")));

  // A dump not read whole sweeps nothing; the next one, whole, does.
  RestartSweep cut(mono_now(), std::nullopt, [](Ipv4Rib& r) {
    return nl_sweep_own_routes(r, *testutil::ListRouteDump::whole({}, nl::NlDumpStep::Cut));
  });
  cut.pass(mono_now(), rib, nullptr);
  EXPECT_FALSE(cut.done());
  EXPECT_TRUE(has(proto73(), "10.7.0.0/24"));
  RestartSweep sweep(mono_now(), std::nullopt);
  sweep.pass(mono_now(), rib, nullptr);
  ASSERT_TRUE(sweep.done());
  driver_->pump();
  routes = proto73();
  EXPECT_EQ(routes.find("10.7.0.0/24"), std::string::npos) << routes;
  EXPECT_EQ(routes.find("10.7.1.0/24"), std::string::npos) << routes;
  EXPECT_TRUE(has(routes, "10.7.4.0/24 via 10.0.0.3 dev r0")) << routes;
  EXPECT_TRUE(has(sh("ip -o -4 route show table 100"), "10.7.2.0/24 via 10.0.0.2"));
  EXPECT_TRUE(has(sh("ip -o -4 route show proto static"), "10.7.3.0/24 via 10.0.0.2"));
  EXPECT_EQ(rib.get_best(net("10.7.0.0/24")), nullptr);
  EXPECT_TRUE(errors.records().empty()) << errors.text();
}

// Our routes deleted from outside come back: one by one as their
// deletions are heard, and all of them from a fresh dump after the
// notifications were lost.
TEST_F(RibKernelTest, RoutesDeletedFromOutsideAreInstalledAgain) {
  driver_->ospf({add("10.9.0.0/24", {via("10.0.0.2")}), add("10.8.0.0/24", {via("10.0.0.3")}),
                 add("10.6.0.0/16", {})});
  ASSERT_TRUE(has(proto73(), "10.9.0.0/24 via 10.0.0.2 dev r0"));

  run("ip route del 10.9.0.0/24 proto 73");
  ASSERT_TRUE(driver_->wait_for([&] { return has(proto73(), "10.9.0.0/24 via 10.0.0.2 dev r0"); })) << proto73();

  run("ip route flush proto 73");
  driver_->lose_notifications();
  EXPECT_TRUE(driver_->rib().kernel_installed(net("10.8.0.0/24")));  // it has not heard yet
  driver_->reread();
  const std::string routes = proto73();
  EXPECT_TRUE(has(routes, "10.9.0.0/24 via 10.0.0.2 dev r0")) << routes;
  EXPECT_TRUE(has(routes, "10.8.0.0/24 via 10.0.0.3 dev r0")) << routes;
  EXPECT_TRUE(has(routes, "blackhole 10.6.0.0/16")) << routes;

  // A route of ours whose next hops someone changed is put right too.
  run("ip route replace 10.8.0.0/24 via 10.0.0.4 proto 73 metric 20");
  ASSERT_TRUE(driver_->wait_for([&] { return has(proto73(), "10.8.0.0/24 via 10.0.0.3 dev r0"); })) << proto73();
}

// A dump read a datagram at a time (so that a large table is never held
// whole) sees every route of every datagram: a few thousand routes span
// many datagrams, and all of them, flushed unheard, come back; none is
// written twice where the kernel still holds it.
TEST_F(RibKernelTest, AStreamedDumpSeesEveryDatagram) {
  constexpr int N = 3000;
  const auto prefix = [](int i) { return fmt::format("10.{}.{}.0/24", 100 + i / 256, i % 256); };
  std::vector<SignalToRib> sigs;
  for (int i = 0; i < N; ++i) sigs.push_back(add(prefix(i).c_str(), {via("10.0.0.2")}));
  driver_->ospf(sigs);
  const auto count73 = [&] {
    const std::string r = proto73();
    return static_cast<int>(std::count(r.begin(), r.end(), '\n'));
  };
  ASSERT_TRUE(driver_->wait_for([&] { return count73() == N; })) << count73();

  // Half go unheard; the other half stays as it is.
  std::string dels;
  for (int i = 0; i < N; i += 2) dels += fmt::format("route del {} proto 73\n", prefix(i));
  run("printf '" + dels + "' | ip -batch -");
  driver_->lose_notifications();
  ASSERT_EQ(count73(), N / 2);
  driver_->reread();
  EXPECT_TRUE(driver_->wait_for([&] { return count73() == N; })) << count73();
  for (int i = 0; i < N; ++i) ASSERT_TRUE(driver_->rib().kernel_installed(net(prefix(i).c_str()))) << prefix(i);
}

// Another owner's route at our metric is never replaced nor deleted: ours
// waits, shown as not installed, and is installed once that route goes;
// one that takes the place of ours is left alone the same way.
TEST_F(RibKernelTest, AnotherOwnersRouteAtOurMetricIsLeftAlone) {
  base::log::Capture errors("warn");
  run("ip route add 10.9.0.0/24 via 10.0.0.5 proto static metric 20");
  run("ip route add 10.8.0.0/24 via 10.0.0.5 proto bird metric 30");
  driver_->ospf({add("10.9.0.0/24", {via("10.0.0.2")}), add("10.8.0.0/24", {via("10.0.0.2")})});
  EXPECT_TRUE(has(sh("ip -o -4 route show 10.9.0.0/24"), "via 10.0.0.5 dev r0 proto static metric 20"));
  EXPECT_FALSE(has(proto73(), "10.9.0.0/24")) << proto73();
  EXPECT_FALSE(driver_->rib().kernel_installed(net("10.9.0.0/24")));
  // At another metric both stay.
  EXPECT_TRUE(has(proto73(), "10.8.0.0/24 via 10.0.0.2")) << proto73();
  EXPECT_TRUE(has(sh("ip -o -4 route show 10.8.0.0/24"), "proto bird metric 30"));

  // Withdrawn and announced again: theirs stays untouched throughout.
  driver_->ospf({SignalToRib::del(net("10.9.0.0/24"))});
  driver_->ospf({add("10.9.0.0/24", {via("10.0.0.3")})});
  EXPECT_TRUE(has(sh("ip -o -4 route show 10.9.0.0/24"), "via 10.0.0.5 dev r0 proto static metric 20"));

  run("ip route del 10.9.0.0/24 proto static metric 20");
  ASSERT_TRUE(driver_->wait_for([&] { return has(proto73(), "10.9.0.0/24 via 10.0.0.3 dev r0"); })) << proto73();
  EXPECT_TRUE(driver_->rib().kernel_installed(net("10.9.0.0/24")));

  // Someone replaces ours with a route of their own at our metric.
  run("ip route replace 10.9.0.0/24 via 10.0.0.6 proto static metric 20");
  ASSERT_TRUE(driver_->wait_for([&] { return !driver_->rib().kernel_installed(net("10.9.0.0/24")); }));
  EXPECT_TRUE(has(sh("ip -o -4 route show 10.9.0.0/24"), "via 10.0.0.6 dev r0 proto static metric 20"));
  run("ip route del 10.9.0.0/24 proto static metric 20");
  ASSERT_TRUE(driver_->wait_for([&] { return has(proto73(), "10.9.0.0/24 via 10.0.0.3 dev r0"); })) << proto73();
  EXPECT_EQ(errors.count("WARN"), 0u) << errors.text();
}

// Routes of our protocol at our metric that someone else wrote are ours:
// deleted where OSPF wants none, whatever their type, and replaced by ours
// where it wants one, also when the exclusive create finds one whose
// notification has not been read yet (EEXIST) and when they were written
// while notifications were lost. A route of our protocol at another metric
// is not ours to touch.
TEST_F(RibKernelTest, RoutesOfOurProtocolWeDidNotWriteAreReplacedOrDeleted) {
  base::log::Capture warnings("warn");
  ASSERT_TRUE(RestartSweep::kernel_sweep()(driver_->rib()));
  run("ip route add 10.52.0.0/24 dev r0 proto 73 metric 20");
  run("ip route add blackhole 10.53.0.0/24 proto 73 metric 20");
  run("ip route add 10.54.0.0/24 via 10.0.0.5 proto 73 metric 30");
  ASSERT_TRUE(driver_->wait_for([&] { return !has(proto73(), "10.52.0.0/24") && !has(proto73(), "10.53.0.0/24"); }))
      << proto73();
  EXPECT_TRUE(has(proto73(), "10.54.0.0/24 via 10.0.0.5 dev r0 metric 30")) << proto73();

  run("ip route add 10.51.0.0/24 via 10.0.0.5 proto 73 metric 20");
  driver_->ospf({add("10.51.0.0/24", {via("10.0.0.2")})});
  EXPECT_TRUE(has(proto73(), "10.51.0.0/24 via 10.0.0.2 dev r0")) << proto73();
  EXPECT_FALSE(has(proto73(), "10.51.0.0/24 via 10.0.0.5")) << proto73();
  EXPECT_TRUE(driver_->rib().kernel_installed(net("10.51.0.0/24")));
  driver_->pump();  // its notification, read late
  EXPECT_TRUE(has(proto73(), "10.51.0.0/24 via 10.0.0.2 dev r0")) << proto73();

  run("ip route add 10.55.0.0/24 via 10.0.0.5 proto 73 metric 20");
  run("ip route replace 10.51.0.0/24 via 10.0.0.5 proto 73 metric 20");
  driver_->lose_notifications();
  driver_->reread();
  const std::string routes = proto73();
  EXPECT_FALSE(has(routes, "10.55.0.0/24")) << routes;
  EXPECT_TRUE(has(routes, "10.51.0.0/24 via 10.0.0.2 dev r0")) << routes;
  EXPECT_TRUE(driver_->rib().kernel_installed(net("10.51.0.0/24")));
  EXPECT_TRUE(warnings.records().empty()) << warnings.text();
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

// One refused route among many: the others are installed, the refusal is
// reported with the route it refused, and the refused route is tried again
// when an address comes that it lacked.
TEST_F(RibKernelTest, RefusedRouteIsReportedAndTriedAgainWhenAnAddressComes) {
  base::log::Capture warnings("warn");
  driver_->ospf({add("10.41.0.0/24", {via("10.0.0.2")}), add("10.42.0.0/24", {via("192.0.2.9")}),
                 add("10.43.0.0/24", {via("10.0.0.3")})});
  const std::string routes = proto73();
  EXPECT_TRUE(has(routes, "10.41.0.0/24 via 10.0.0.2")) << routes;
  EXPECT_TRUE(has(routes, "10.43.0.0/24 via 10.0.0.3")) << routes;
  EXPECT_FALSE(has(routes, "10.42.0.0/24")) << routes;
  EXPECT_FALSE(driver_->rib().kernel_installed(net("10.42.0.0/24")));
  EXPECT_TRUE(driver_->rib().kernel_installed(net("10.41.0.0/24")));
  EXPECT_EQ(warnings.count("Kernel refused 1 route writes: Network is unreachable (the first: add 10.42.0.0/24"), 1u)
      << warnings.text();

  run("ip addr add 192.0.2.1/24 dev r0");
  ASSERT_TRUE(driver_->wait_for([&] { return has(proto73(), "10.42.0.0/24 via 192.0.2.9 dev r0"); })) << proto73();
  EXPECT_TRUE(driver_->rib().kernel_installed(net("10.42.0.0/24")));
}

// Many refusals at once (a link down in the middle of a large install)
// write one line, with their count.
TEST_F(RibKernelTest, RefusalsAreCountedNotLoggedOneByOne) {
  base::log::Capture warnings("error,quarnrtd::rib=warn");
  run("ip link set r0 down");
  driver_->pump();
  std::vector<SignalToRib> sigs;
  for (int i = 0; i < 3000; ++i) {
    const std::string p = "20." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".0/24";
    sigs.push_back(add(p.c_str(), {via("10.0.0.2")}));
  }
  const auto started = std::chrono::steady_clock::now();
  driver_->ospf(std::move(sigs));
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(proto73(), "");
  // The first slice's refusals in one line with their count; the next
  // slices' within the second are held for the next line, so a slow
  // machine that takes longer over the slices may write one line more per
  // second it took.
  const std::size_t most = 1 + static_cast<std::size_t>(std::chrono::duration_cast<std::chrono::seconds>(took).count());
  ASSERT_GE(warnings.records().size(), 1u);
  ASSERT_LE(warnings.records().size(), most) << warnings.text().substr(0, 2000);
  const std::string& line = warnings.records().front().message;
  std::size_t count = 0;
  ASSERT_EQ(std::sscanf(line.c_str(), "Kernel refused %zu route writes", &count), 1) << line;
  EXPECT_GT(count, 0u);
  EXPECT_LE(count, 3000u);
  EXPECT_TRUE(has(line, "route writes: Network is unreachable (the first: add 20.0.0.0/24")) << line;

  run("ip link set r0 up");
  ASSERT_TRUE(driver_->wait_for([&] { return std::stoi(sh("ip -4 route show proto 73 | wc -l")) == 3000; }));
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

// The kernel drops the routes through a link without notifications when
// the link is set down or loses its last IPv4 address: the daemon takes
// them out on hearing of the link or the address alone, and writes ours
// again once the link can carry them. An address deleted beside another
// one of the link drops nothing but itself, and nothing more leaves the
// RIB.
TEST_F(RibKernelTest, RoutesTheKernelDropsSilentlyLeaveTheRib) {
  struct Case {
    const char* what;
    bool second_addr;
    const char* drop;
    const char* restore;
    bool dropped;
  } cases[] = {
      {"link set down", false, "ip link set r0 down", "ip link set r0 up", true},
      {"its last address deleted", false, "ip addr del 10.0.0.1/24 dev r0", "ip addr add 10.0.0.1/24 dev r0", true},
      {"another address deleted", true, "ip addr del 10.0.1.1/24 dev r0", "ip addr add 10.0.1.1/24 dev r0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.second_addr) run("ip addr add 10.0.1.1/24 dev r0");
    driver_->ospf({add("10.9.0.0/24", {via("10.0.0.2")})});
    run("ip route add 10.20.0.0/24 via 10.0.0.2");
    ASSERT_TRUE(driver_->wait_for([&] { return driver_->rib().get_best(net("10.20.0.0/24")) != nullptr; }));
    ASSERT_TRUE(has(proto73(), "10.9.0.0/24 via 10.0.0.2 dev r0")) << proto73();

    run(c.drop);
    driver_->pump();
    EXPECT_EQ(has(sh("ip -o -4 route show 10.20.0.0/24"), "via"), !c.dropped);
    EXPECT_EQ(driver_->rib().get_best(net("10.20.0.0/24")) != nullptr, !c.dropped);
    EXPECT_EQ(has(proto73(), "10.9.0.0/24"), !c.dropped) << proto73();
    EXPECT_EQ(driver_->rib().kernel_installed(net("10.9.0.0/24")), !c.dropped);

    run(c.restore);
    ASSERT_TRUE(driver_->wait_for([&] { return has(proto73(), "10.9.0.0/24 via 10.0.0.2 dev r0"); })) << proto73();
    EXPECT_TRUE(driver_->rib().kernel_installed(net("10.9.0.0/24")));
    run("ip route flush 10.20.0.0/24");
    if (c.second_addr) run("ip addr del 10.0.1.1/24 dev r0");
    driver_->ospf({SignalToRib::del(net("10.9.0.0/24"))});
    driver_->pump();
  }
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

// Notifications lost while a re-sync is under way, or just after it
// ended, start no second one at once: one more is owed, run by the first
// pass after the spacing, which takes in what changed unheard meanwhile.
// Routes of another protocol in the kernel (a BGP daemon's) are left to
// their owner and stay out of the RIB throughout.
TEST_F(RibKernelTest, LossesDuringAReSyncOweOneMoreAfterIt) {
  run("ip route add blackhole 10.30.0.0/24 proto 186");
  run("ip route add 10.31.0.0/24 via 10.0.0.2 proto 186");
  auto sys = testutil::make_system();
  auto ep = Epoll::make();
  ASSERT_TRUE(ep.ok());
  Ipv4Rib& rib = driver_->rib();
  LoopCtx ctx{*ep, *sys, rib, nullptr, nullptr, nullptr};
  std::vector<Event> events;
  events.reserve(EPOLL_EVENTS_MAX);
  // A pass that does not sleep: the test's record has nothing to wait on.
  const auto pass = [&] {
    ctx.started = false;
    event_loop_pass(ctx, events);
  };
  NlResyncOwed& owed = sys->rw.nl_resync_owed;

  run("ip route add 10.20.0.0/24 via 10.0.0.2");  // never heard
  nl_resync_lost(*sys, *ep, rib, nullptr);
  EXPECT_TRUE(owed.running);
  EXPECT_NE(sys->rw.os_intf_db.get(IntfId(r0_)), nullptr);  // links and addresses at once
  nl_resync_lost(*sys, *ep, rib, nullptr);
  nl_resync_lost(*sys, *ep, rib, nullptr);
  for (int i = 0; i < 5 && (owed.running || rib.kernel_intake_pending()); ++i) pass();
  EXPECT_FALSE(owed.running);
  EXPECT_FALSE(rib.kernel_intake_pending());
  EXPECT_NE(rib.get_best(net("10.20.0.0/24")), nullptr);
  ASSERT_TRUE(owed.due.has_value());  // one, not started while the first ran
  EXPECT_GT(*owed.due, mono_now());

  // Lost again just after: still that one.
  run("ip route del 10.20.0.0/24");  // never heard
  const MonoInstant due = *owed.due;
  nl_resync_lost(*sys, *ep, rib, nullptr);
  EXPECT_FALSE(owed.running);
  EXPECT_EQ(owed.due, due);
  pass();
  EXPECT_NE(rib.get_best(net("10.20.0.0/24")), nullptr);

  owed.due = mono_now();  // the spacing is up
  for (int i = 0; i < 5 && (owed.due || owed.running); ++i) pass();
  EXPECT_FALSE(owed.due.has_value());
  EXPECT_FALSE(owed.running);
  EXPECT_EQ(rib.get_best(net("10.20.0.0/24")), nullptr);
  EXPECT_EQ(rib.rib.get(net("10.30.0.0/24")), nullptr);
  EXPECT_EQ(rib.rib.get(net("10.31.0.0/24")), nullptr);
  EXPECT_TRUE(connected("10.0.0.0/24"));
}

// A re-sync whose route dump was cut short on every try takes nothing out
// and is owed again after a wait, with a warning; the next, read whole,
// settles it.
TEST_F(RibKernelTest, ACutReSyncRemovesNothingAndIsOwedAgain) {
  run("ip route add 10.20.0.0/24 via 10.0.0.2");
  ASSERT_TRUE(driver_->wait_for([&] { return driver_->rib().get_best(net("10.20.0.0/24")) != nullptr; }));
  run("ip route del 10.20.0.0/24");  // never heard
  auto sys = testutil::make_system();
  auto ep = Epoll::make();
  ASSERT_TRUE(ep.ok());
  Ipv4Rib& rib = driver_->rib();
  base::log::Capture warnings("warn");
  nl_resync(*sys, *ep, rib, nullptr, testutil::ListRouteDump::whole({}, nl::NlDumpStep::Cut));
  nl_intake_all(rib);
  nl_resync_progress(*sys, rib);
  EXPECT_NE(rib.get_best(net("10.20.0.0/24")), nullptr);
  NlResyncOwed& owed = sys->rw.nl_resync_owed;
  ASSERT_TRUE(owed.due.has_value());
  EXPECT_FALSE(owed.is_due(mono_now()));
  EXPECT_EQ(warnings.count("Re-synchronisation with the kernel incomplete, retried in"), 1u) << warnings.text();

  nl_resync(*sys, *ep, rib, nullptr);
  nl_intake_all(rib);
  nl_resync_progress(*sys, rib);
  EXPECT_EQ(rib.get_best(net("10.20.0.0/24")), nullptr);
  EXPECT_FALSE(owed.due.has_value());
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

// A deletion of our route that the daemon reads only after a re-read
// (the dump already lacks the route) is older than the re-read: it must
// not undo the repair the re-read makes, and the next deletion from
// outside is repaired too. Were the old deletion taken as news after the
// repair, the kernel sync would take our own route for another owner's
// and never put it back.
TEST_F(RibKernelTest, ANotificationOlderThanAReReadDoesNotUndoItsRepair) {
  driver_->ospf({add("10.9.0.0/24", {via("10.0.0.2")})});
  ASSERT_TRUE(has(proto73(), "10.9.0.0/24 via 10.0.0.2 dev r0"));
  run("ip route del 10.9.0.0/24 proto 73");
  driver_->reread();
  ASSERT_TRUE(has(proto73(), "10.9.0.0/24 via 10.0.0.2 dev r0")) << proto73();
  driver_->pump();
  EXPECT_TRUE(driver_->rib().kernel_installed(net("10.9.0.0/24")));
  run("ip route del 10.9.0.0/24 proto 73");
  EXPECT_TRUE(driver_->wait_for([&] { return has(proto73(), "10.9.0.0/24 via 10.0.0.2 dev r0"); })) << proto73();
  EXPECT_TRUE(driver_->rib().kernel_installed(net("10.9.0.0/24")));
}

}  // namespace
}  // namespace quarnrtd::rib
