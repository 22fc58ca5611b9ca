// The BGP instance over loopback TCP: the test plays the peers, dialling
// the instance's listener from 127.0.0.x source addresses and accepting
// its outgoing connects on a port of its own. The loop tests run real
// passes of the main loop (each waits at most 100 ms on epoll) under a
// wall-clock bound.
#include "src/bgp/bgp_inst.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/src/fatal.h"
#include "base/src/log.h"
#include "src/daemon/lib.h"
#include "tests/bgp_peer.h"
#include "tests/step_clock.h"
#include "tests/test_util.h"

namespace quarnrtd::bgp {
namespace {

using base::Ipv4Addr;
using namespace ::testutil::bgp_peer;  // NOLINT(google-build-using-namespace)
using CT = BgpNeighConnType;
using S = FsmState;

const Ipv4Addr PEER_A(127, 0, 0, 2);
const Ipv4Addr PEER_B(127, 0, 0, 3);
const Ipv4Addr PEER_C(127, 0, 0, 4);
const Ipv4Addr STRANGER(127, 0, 0, 9);

// ---------------------------------------------------------------- messages

Bytes open_msg(std::uint16_t as, std::array<std::uint8_t, 4> id) {
  return cat(hdr(29, 1), {4, std::uint8_t(as >> 8), std::uint8_t(as), 0, 90, id[0], id[1], id[2], id[3], 0});
}

const Bytes KEEPALIVE = hdr(19, 4);
// Ours: version 4, AS 100, hold time 240, identifier 10.0.0.1, no parameters.
const Bytes OUR_OPEN = cat(hdr(29, 1), {4, 0x00, 0x64, 0x00, 0xF0, 10, 0, 0, 1, 0});

// ---------------------------------------------------------------- sockets

sockaddr_in sockaddr_of(Ipv4Addr a, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = a.to_network();
  return sa;
}

std::uint16_t port_of(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  return ntohs(sa.sin_port);
}

// A listener on `addr` with a port of the kernel's choice, no address reuse.
Fd listener_on(Ipv4Addr addr, std::uint16_t port = 0) {
  Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in sa = sockaddr_of(addr, port);
  EXPECT_EQ(::bind(s.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa), 0);
  EXPECT_EQ(::listen(s.get(), 8), 0);
  return s;
}

// A connection from `src` (any port) to 127.0.0.1:`port`; loopback
// completes it in the kernel, accepted or not.
Fd dial_from(Ipv4Addr src, std::uint16_t port) {
  Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in local = sockaddr_of(src, 0);
  EXPECT_EQ(::bind(s.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local), 0);
  const sockaddr_in to = sockaddr_of(Ipv4Addr(127, 0, 0, 1), port);
  EXPECT_EQ(::connect(s.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
  return s;
}

// Bytes waiting unread on one of our sockets.
int unread(const Fd& s) {
  int n = -1;
  EXPECT_EQ(::ioctl(s.get(), FIONREAD, &n), 0);
  return n;
}

// Keepalive on (30 s idle, 10 s apart, 3 probes) and a 60 s user timeout.
void expect_bgp_sock_opts(const Fd& s) {
  const std::pair<int, int> opts[] = {{SOL_SOCKET, SO_KEEPALIVE}, {IPPROTO_TCP, TCP_KEEPIDLE},
                                      {IPPROTO_TCP, TCP_KEEPINTVL}, {IPPROTO_TCP, TCP_KEEPCNT},
                                      {IPPROTO_TCP, TCP_USER_TIMEOUT}};
  std::vector<int> got;
  for (const auto& [level, name] : opts) {
    int v = -1;
    socklen_t len = sizeof v;
    EXPECT_EQ(::getsockopt(s.get(), level, name, &v, &len), 0);
    got.push_back(v);
  }
  EXPECT_EQ(got, (std::vector<int>{1, 30, 10, 3, 60000}));
}

// ---------------------------------------------------------------- fixture

struct ExitCalled {
  int status;
};

using AsBlock = std::pair<std::uint16_t, std::vector<Ipv4Addr>>;

BgpConf conf_of(const std::vector<AsBlock>& ass) {
  BgpConf c{BgpId(Ipv4Addr(10, 0, 0, 1)), BgpAsId2(100), {}};
  for (const auto& [as, addrs] : ass) {
    BgpConfAs block{BgpAsId2(as), {}};
    for (Ipv4Addr a : addrs) block.neighs.push_back(BgpConfNeigh{a, std::nullopt});
    c.bgp_ass.push_back(std::move(block));
  }
  return c;
}

class BgpInstTest : public ::testing::Test {
 protected:
  void TearDown() override { base::set_exit_hook({}); }

  // The instance listens on 127.0.0.1 (a port of the kernel's choice) and
  // dials its peers at `peer_port`: the test's peer listener, which
  // accepts for every 127.0.0.x address.
  std::unique_ptr<BgpInst> make(const std::vector<AsBlock>& ass) {
    return std::make_unique<BgpInst>(
        BgpInst::make(conf_of(ass), queue, BgpInstOpts{Ipv4Addr(127, 0, 0, 1), 0, peer_port, step.clock()}));
  }

  std::vector<InternalEvent::EpollAdd> queued_adds() const {
    std::vector<InternalEvent::EpollAdd> out;
    for (std::size_t i = 0; i < queue->size(); ++i) {
      if (const auto* a = std::get_if<InternalEvent::EpollAdd>(&queue->at(i).v)) out.push_back(*a);
    }
    return out;
  }

  std::size_t queued_with(EpollUserDataType t) const {
    std::size_t n = 0;
    for (const auto& a : queued_adds()) n += a.tag.data_type == t ? 1 : 0;
    return n;
  }

  testutil::StepClock step;
  InternalEventQueueRef queue = InternalEventQueue::make();
  Fd peer_listener = listener_on(Ipv4Addr(0, 0, 0, 0));
  std::uint16_t peer_port = port_of(peer_listener.get());
};

// ---------------------------------------------------------------- creation

TEST_F(BgpInstTest, CreationKeepsConfigurationOrderAndStartsOutgoingBeforeIncoming) {
  base::log::Capture cap("quarnrtd::bgp=debug");
  auto inst = make({{300, {PEER_B}}, {200, {PEER_A, PEER_C}}});

  std::vector<std::string> texts;
  for (const auto* n : inst->snapshot_neighs()) texts.push_back(n->text());
  EXPECT_EQ(texts, (std::vector<std::string>{"127.0.0.3/None BgpAsId2(300)", "127.0.0.2/None BgpAsId2(200)",
                                             "127.0.0.4/None BgpAsId2(200)"}));
  EXPECT_EQ(inst->overview(), (BgpInstOverview{BgpId(Ipv4Addr(10, 0, 0, 1)), BgpAsId2(100), 3}));
  for (const auto& n : inst->neighs) {
    EXPECT_EQ(n.rw.outgoing.hold_time, std::chrono::seconds(240));
    EXPECT_EQ(n.get_state(CT::Outgoing), S::Connect);
    EXPECT_EQ(n.get_state(CT::Incoming), S::Connect);
    EXPECT_FALSE(n.rw.incoming.sock.has_value());
  }

  // Created (with the whole record) before any neighbour starts; each
  // neighbour's outgoing start, then its incoming one, then the next.
  std::vector<std::string> order;
  for (const auto& r : cap.records()) {
    if (r.message.starts_with("Created BgpInst { neighs: [BgpNeigh { ipv4_addr: 127.0.0.3")) order.push_back("created");
    const std::string& m = r.message;
    if (m.ends_with("BGP neigh state change Idle -> Connect")) {
      order.push_back(m.substr(0, m.find('/')) + (m.find(" Outgoing ") != std::string::npos ? " Out" : " In"));
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"created", "127.0.0.3 Out", "127.0.0.3 In", "127.0.0.2 Out",
                                             "127.0.0.2 In", "127.0.0.4 Out", "127.0.0.4 In"}));
  EXPECT_TRUE(cap.contains(fmt::format("BGPv4 Listen Socket Created 127.0.0.1:{}", inst->listen_port())))
      << cap.text();

  // The listener: address reuse on, never blocking, closed on exec.
  int reuse = 0;
  socklen_t len = sizeof reuse;
  ASSERT_EQ(::getsockopt(inst->listen_sock.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, &len), 0);
  EXPECT_NE(reuse, 0);
  EXPECT_NE(::fcntl(inst->listen_sock.get(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(inst->listen_sock.get(), F_GETFD) & FD_CLOEXEC, 0);
}

TEST_F(BgpInstTest, NoNeighboursStillListensAndRefusesEveryone) {
  base::log::Capture cap;
  auto inst = make({{200, {}}});
  EXPECT_EQ(inst->overview().neigh_count, 0u);
  Fd client = dial_from(PEER_A, inst->listen_port());
  inst->recv_incoming_connect();
  EXPECT_TRUE(sees_eof(client));
  EXPECT_TRUE(cap.contains("Unknown neigh 127.0.0.2: connection closed")) << cap.text();
}

TEST_F(BgpInstTest, ListenPortInUseEndsTheProcess) {
  Fd blocker = listener_on(Ipv4Addr(127, 0, 0, 1));
  const std::uint16_t port = port_of(blocker.get());
  base::set_exit_hook([](int status) { throw ExitCalled{status}; });
  ::testing::internal::CaptureStderr();
  int status = -1;
  try {
    BgpInst::make(conf_of({}), queue, BgpInstOpts{Ipv4Addr(127, 0, 0, 1), port, peer_port, step.clock()});
  } catch (const ExitCalled& e) {
    status = e.status;
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            fmt::format("BGPv4 Listen Socket: Failed to bind to address 127.0.0.1:{} "
                        "'Address already in use (os error 98)'\n",
                        port));
  EXPECT_EQ(status, base::EXIT_FATAL);
}

// ---------------------------------------------------------------- accepting

// Attached, queued under TcpBgpConnected, then greeted with our OPEN; what
// the peer sent before the accept is handled at once, and a peer that sent
// nothing does not hold the thread.
TEST_F(BgpInstTest, AcceptAttachesQueuesAndGreetsFromAnySourcePort) {
  for (const bool peer_spoke_first : {false, true}) {
    SCOPED_TRACE(peer_spoke_first);
    queue = InternalEventQueue::make();
    base::log::Capture cap;
    auto inst = make({{200, {PEER_A}}, {300, {PEER_B}}});
    Fd client = dial_from(PEER_B, inst->listen_port());
    if (peer_spoke_first) send_all(client, open_msg(300, {10, 0, 0, 3}));

    inst->recv_incoming_connect();

    const BgpNeigh& b = inst->neighs[1];
    ASSERT_TRUE(b.rw.incoming.sock.has_value());
    EXPECT_FALSE(inst->neighs[0].rw.incoming.sock.has_value());
    const auto adds = queued_adds();
    ASSERT_FALSE(adds.empty());
    EXPECT_EQ(adds.back().fd, b.rw.incoming.sock->get());
    EXPECT_EQ(adds.back().tag, (EpollUserData{EpollUserDataType::TcpBgpConnected, PEER_B.to_u32()}));
    EXPECT_EQ(queued_with(EpollUserDataType::TcpBgpConnected), 1u);
    EXPECT_TRUE(cap.contains(fmt::format("got socket Fd {{ fd: {} }} and sock addr 127.0.0.3:{}",
                                         b.rw.incoming.sock->get(), port_of(client.get()))))
        << cap.text();
    if (peer_spoke_first) {
      EXPECT_EQ(read_n(client, 48), cat(OUR_OPEN, KEEPALIVE));
      EXPECT_EQ(b.get_state(CT::Incoming), S::OpenConfirm);
      EXPECT_EQ(b.rw.bgp_id, BgpId(Ipv4Addr(10, 0, 0, 3)));
    } else {
      EXPECT_EQ(read_n(client, 29), OUR_OPEN);
      EXPECT_EQ(b.get_state(CT::Incoming), S::OpenSent);
    }
  }
}

TEST_F(BgpInstTest, UnknownPeerIsClosedAndTheListenerGoesOn) {
  base::log::Capture cap;
  auto inst = make({{200, {PEER_A}}});
  Fd stranger = dial_from(STRANGER, inst->listen_port());
  inst->recv_incoming_connect();
  EXPECT_TRUE(sees_eof(stranger));
  EXPECT_EQ(cap.count("Unknown neigh 127.0.0.9: connection closed"), 1u) << cap.text();
  EXPECT_EQ(queued_with(EpollUserDataType::TcpBgpConnected), 0u);
  EXPECT_FALSE(inst->neighs[0].rw.incoming.sock.has_value());

  Fd friendly = dial_from(PEER_A, inst->listen_port());
  inst->recv_incoming_connect();
  EXPECT_EQ(read_n(friendly, 29), OUR_OPEN);
  EXPECT_EQ(queued_with(EpollUserDataType::TcpBgpConnected), 1u);
}

// Anyone can connect without end, from as many addresses as it has: one
// line for all unknown sources per interval, the next one with the count
// of those held back; every connection is closed all the same.
TEST_F(BgpInstTest, UnknownPeersAreLoggedOncePerIntervalWhateverTheirNumber) {
  base::log::Capture cap("info");
  auto inst = make({{200, {PEER_A}}});
  for (int i = 0; i < 1000; ++i) {
    Fd stranger = dial_from(Ipv4Addr(127, 0, 1, static_cast<std::uint8_t>(1 + i % 200)), inst->listen_port());
    inst->recv_incoming_connect();
    ASSERT_TRUE(sees_eof(stranger)) << i;
  }
  EXPECT_EQ(cap.records().size(), 1u) << cap.text();
  EXPECT_TRUE(cap.contains("Unknown neigh 127.0.1.1: connection closed")) << cap.text();

  cap.clear();
  step.advance(RX_WARN_INTERVAL - std::chrono::milliseconds(1));
  Fd late = dial_from(STRANGER, inst->listen_port());
  inst->recv_incoming_connect();
  EXPECT_TRUE(sees_eof(late));
  EXPECT_TRUE(cap.records().empty()) << cap.text();
  step.advance(std::chrono::milliseconds(1));
  Fd later = dial_from(STRANGER, inst->listen_port());
  inst->recv_incoming_connect();
  EXPECT_TRUE(sees_eof(later));
  EXPECT_EQ(cap.text(),
            "[WARN  quarnrtd::bgp::bgp_inst] Unknown neigh 127.0.0.9: connection closed (1000 similar lines "
            "suppressed)\n");
}

TEST_F(BgpInstTest, SecondConnectionIsClosedAndNeverQueuedTheHeldOneStays) {
  base::log::Capture cap;
  auto inst = make({{200, {PEER_A}}});
  Fd first = dial_from(PEER_A, inst->listen_port());
  inst->recv_incoming_connect();
  ASSERT_EQ(read_n(first, 29), OUR_OPEN);
  const int held = inst->neighs[0].rw.incoming.sock->get();

  Fd second = dial_from(PEER_A, inst->listen_port());
  inst->recv_incoming_connect();
  EXPECT_TRUE(sees_eof(second));
  EXPECT_EQ(inst->neighs[0].rw.incoming.sock->get(), held);
  EXPECT_EQ(inst->neighs[0].get_state(CT::Incoming), S::OpenSent);
  EXPECT_EQ(queued_with(EpollUserDataType::TcpBgpConnected), 1u);
  EXPECT_TRUE(cap.contains("but we already have sock")) << cap.text();

  // The held connection still works.
  send_all(first, open_msg(200, {10, 0, 0, 2}));
  inst->recv_on_incoming(PEER_A);
  EXPECT_EQ(inst->neighs[0].get_state(CT::Incoming), S::OpenConfirm);
}

// A held incoming connection that has received nothing for longer than a
// dead peer's connection lives gives way to the peer's new connection; one
// that heard from the peer within that time keeps winning.
TEST_F(BgpInstTest, NewConnectionReplacesAHeldOneSilentForLongerThanDeadPeerDetection) {
  base::log::Capture cap;
  auto inst = make({{200, {PEER_A}}});
  const BgpNeigh& n = inst->neighs[0];
  Fd first = dial_from(PEER_A, inst->listen_port());
  inst->recv_incoming_connect();
  ASSERT_EQ(read_n(first, 29), OUR_OPEN);
  expect_bgp_sock_opts(*n.rw.incoming.sock);

  // Half an OPEN after 30 s: silent for exactly the detection time after it.
  step.advance(std::chrono::seconds(30));
  send_all(first, Bytes(OUR_OPEN.begin(), OUR_OPEN.begin() + 10));
  inst->recv_on_incoming(PEER_A);
  step.advance(DEAD_PEER_DETECTION);
  Fd second = dial_from(PEER_A, inst->listen_port());
  inst->recv_incoming_connect();
  EXPECT_TRUE(sees_eof(second));
  EXPECT_TRUE(cap.contains("but we already have sock")) << cap.text();
  EXPECT_FALSE(cap.contains("has received nothing for")) << cap.text();

  step.advance(std::chrono::milliseconds(1));
  Fd third = dial_from(PEER_A, inst->listen_port());
  inst->recv_incoming_connect();
  EXPECT_TRUE(sees_eof(first));
  EXPECT_EQ(read_n(third, 29), OUR_OPEN);
  ASSERT_TRUE(n.rw.incoming.sock.has_value());
  sockaddr_in held{};
  socklen_t len = sizeof held;
  ASSERT_EQ(::getpeername(n.rw.incoming.sock->get(), reinterpret_cast<sockaddr*>(&held), &len), 0);
  EXPECT_EQ(ntohs(held.sin_port), port_of(third.get()));
  EXPECT_EQ(n.get_state(CT::Incoming), S::OpenSent);
  EXPECT_TRUE(cap.contains("has received nothing for 60.001s: replaced by the new connection")) << cap.text();
  // The replaced socket's registration went with it.
  ASSERT_EQ(queued_with(EpollUserDataType::TcpBgpConnected), 1u);
  EXPECT_EQ(queued_adds().back().fd, n.rw.incoming.sock->get());

  send_all(third, open_msg(200, {10, 0, 0, 2}));
  inst->recv_on_incoming(PEER_A);
  EXPECT_EQ(n.get_state(CT::Incoming), S::OpenConfirm);
}

TEST_F(BgpInstTest, DataForAnAddressThatIsNoNeighboursIsOnlyLogged) {
  base::log::Capture cap;
  auto inst = make({{200, {PEER_A}}});
  inst->recv_on_outgoing(STRANGER);
  inst->recv_on_incoming(STRANGER);
  EXPECT_TRUE(cap.contains("Recv Outgoing from Unknown neigh 127.0.0.9")) << cap.text();
  EXPECT_TRUE(cap.contains("Recv Incoming from Unknown neigh 127.0.0.9")) << cap.text();
  EXPECT_EQ(inst->neighs[0].get_state(CT::Incoming), S::Connect);
}

// ---------------------------------------------------------------- the loop

class NullSink : public rib::KernelRouteSink {
 public:
  void route_add(const rib::Ipv4Route&) override {}
  void route_del(const base::Ipv4Net&, bool) override {}
};

// Real passes of the main loop with the instance in it: the listener
// registered as start-up does, everything else through the queue.
class BgpLoopTest : public BgpInstTest {
 protected:
  void start(const std::vector<AsBlock>& ass) {
    auto e = Epoll::make();
    ASSERT_TRUE(e.ok());
    epoll = std::make_unique<Epoll>(std::move(*e));
    sys = testutil::make_system();
    sys->recv_from_proto = queue;
    rib = std::make_unique<rib::Ipv4Rib>(rib::Ipv4Rib::make_with_sink(sink));
    inst = make(ass);
    ASSERT_TRUE(epoll->fd_add(inst->listen_sock.get(), EpollUserData{EpollUserDataType::TcpBgpListen, 0}.to_u64()));
    ctx = std::make_unique<LoopCtx>(LoopCtx{*epoll, *sys, *rib, nullptr, inst.get(), nullptr});
    events.reserve(EPOLL_EVENTS_MAX);
  }

  // Passes until `done`, for at most 5 s of wall time.
  bool run_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      event_loop_pass(*ctx, events);
    }
    return true;
  }

  Fd accept_peer() {
    if (!run_until([&] { return wait_readable(peer_listener.get(), 0); })) return Fd();
    return Fd(::accept4(peer_listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  }

  NullSink sink;
  std::unique_ptr<Epoll> epoll;
  std::unique_ptr<System> sys;
  std::unique_ptr<rib::Ipv4Rib> rib;
  std::unique_ptr<BgpInst> inst;
  std::unique_ptr<LoopCtx> ctx;
  std::vector<Event> events;
};

// Both connections of one neighbour through the loop's dispatch: the
// outgoing connect finished by the pass's poll and read under
// TcpBgpConnect, the incoming one accepted under TcpBgpListen and read
// under TcpBgpConnected.
TEST_F(BgpLoopTest, BothConnectionsReachEstablishedThroughTheLoop) {
  base::log::Capture cap;
  start({{200, {PEER_A}}});
  BgpNeigh& n = inst->neighs[0];

  Fd out_peer = accept_peer();
  ASSERT_TRUE(out_peer.valid());
  ASSERT_TRUE(run_until([&] { return n.rw.outgoing.sock.has_value() && queue->empty(); }));
  send_all(out_peer, open_msg(200, {10, 0, 0, 2}));
  ASSERT_TRUE(run_until([&] { return n.get_state(CT::Outgoing) == S::OpenConfirm; }));
  EXPECT_EQ(read_n(out_peer, 48), cat(OUR_OPEN, KEEPALIVE));
  send_all(out_peer, KEEPALIVE);
  ASSERT_TRUE(run_until([&] { return n.get_state(CT::Outgoing) == S::Established; }));

  Fd in_peer = dial_from(PEER_A, inst->listen_port());
  ASSERT_TRUE(run_until([&] { return n.get_state(CT::Incoming) == S::OpenSent; }));
  EXPECT_EQ(read_n(in_peer, 29), OUR_OPEN);
  send_all(in_peer, open_msg(200, {10, 0, 0, 2}));
  ASSERT_TRUE(run_until([&] { return n.get_state(CT::Incoming) == S::OpenConfirm; }));
  EXPECT_EQ(read_n(in_peer, 19), KEEPALIVE);
  send_all(in_peer, KEEPALIVE);
  ASSERT_TRUE(run_until([&] { return n.get_state(CT::Incoming) == S::Established; }));

  EXPECT_EQ(n.rw.bgp_id, BgpId(Ipv4Addr(10, 0, 0, 2)));
  // Both sockets, dialled and accepted, find a dead peer on their own.
  expect_bgp_sock_opts(*n.rw.outgoing.sock);
  expect_bgp_sock_opts(*n.rw.incoming.sock);
  for (const auto& r : cap.records()) EXPECT_NE(r.level, base::log::Level::Error) << r.message;
}

// A repeated address: the first entry owns accepted connections and the
// lookups, both entries dial, and data on either outgoing connection is
// read, so none stays readable for ever under its shared tag.
TEST_F(BgpLoopTest, RepeatedAddressFirstEntryOwnsItAndNoConnectionStaysUnread) {
  start({{200, {PEER_A}}, {200, {PEER_A}}});
  EXPECT_EQ(inst->overview().neigh_count, 2u);
  EXPECT_EQ(inst->snapshot_neighs().size(), 2u);
  EXPECT_EQ(inst->get_neigh_ipv4(PEER_A), &inst->neighs[0]);

  Fd p1 = accept_peer();
  Fd p2 = accept_peer();
  ASSERT_TRUE(p1.valid() && p2.valid());
  ASSERT_TRUE(run_until([&] { return inst->neighs[0].rw.outgoing.sock && inst->neighs[1].rw.outgoing.sock; }));
  send_all(p1, open_msg(200, {10, 0, 0, 2}));
  send_all(p2, open_msg(200, {10, 0, 0, 2}));
  ASSERT_TRUE(run_until([&] {
    return inst->neighs[0].get_state(CT::Outgoing) == S::OpenConfirm &&
           inst->neighs[1].get_state(CT::Outgoing) == S::OpenConfirm;
  }));
  for (const auto& n : inst->neighs) EXPECT_EQ(unread(*n.rw.outgoing.sock), 0);

  Fd in_peer = dial_from(PEER_A, inst->listen_port());
  ASSERT_TRUE(run_until([&] { return inst->neighs[0].rw.incoming.sock.has_value(); }));
  EXPECT_FALSE(inst->neighs[1].rw.incoming.sock.has_value());
}

}  // namespace
}  // namespace quarnrtd::bgp
