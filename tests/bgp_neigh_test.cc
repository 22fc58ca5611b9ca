// A BGP neighbour's connections against a peer played by the test: socket
// pairs for the accepted (incoming) connection, loopback TCP for the
// outgoing connect. Every wait on a socket is bounded.
#include "src/bgp/bgp_neigh.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/core/local.h"
#include "tests/bgp_peer.h"
#include "tests/step_clock.h"

namespace quarnrtd::bgp {
namespace {

using base::Ipv4Addr;
using namespace ::testutil::bgp_peer;  // NOLINT(google-build-using-namespace)
using CT = BgpNeighConnType;
using S = FsmState;

// ---------------------------------------------------------------- messages

Bytes open_msg(std::uint8_t version, std::uint16_t as, std::uint16_t hold, std::array<std::uint8_t, 4> id,
               std::uint8_t opt_len = 0, std::uint16_t len_field = 29) {
  Bytes b = hdr(len_field, 1);
  b.insert(b.end(), {version, std::uint8_t(as >> 8), std::uint8_t(as), std::uint8_t(hold >> 8), std::uint8_t(hold),
                     id[0], id[1], id[2], id[3], opt_len});
  for (std::uint8_t i = 0; i < opt_len; ++i) b.push_back(0);
  return b;
}

const Bytes KEEPALIVE = hdr(19, 4);
// The peer: AS 200, identifier 10.0.0.2.
const Bytes PEER_OPEN = open_msg(4, 200, 90, {10, 0, 0, 2});
// Ours: version 4, AS 100, hold time 240, identifier 10.0.0.1, no parameters.
const Bytes OUR_OPEN = cat(hdr(29, 1), {4, 0x00, 0x64, 0x00, 0xF0, 10, 0, 0, 1, 0});

Bytes notification(std::uint8_t code, std::uint8_t sub, const Bytes& data = {}) {
  return cat(cat(hdr(static_cast<std::uint16_t>(21 + data.size()), 3), {code, sub}), data);
}

// ---------------------------------------------------------------- sockets

struct SockPair {
  Fd ours;
  Fd peer;
};

SockPair unix_pair() {
  int sv[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  return {Fd(sv[0]), Fd(sv[1])};
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sa;
}

// A TCP socket on 127.0.0.1 with a port of the kernel's choice; listening
// when `backlog` is given.
Fd tcp_bound(std::optional<int> backlog) {
  Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa = loopback(0);
  EXPECT_EQ(::bind(s.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  if (backlog) {
    EXPECT_EQ(::listen(s.get(), *backlog), 0);
  }
  return s;
}

std::uint16_t port_of(const Fd& s) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  EXPECT_EQ(::getsockname(s.get(), reinterpret_cast<sockaddr*>(&sa), &len), 0);
  return ntohs(sa.sin_port);
}

Fd accept_one(const Fd& listener) {
  EXPECT_TRUE(wait_readable(listener.get()));
  return Fd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
}

// What is waiting on the socket now, without waiting: our sends are done
// by the time the call that made them returns.
Bytes read_now(const Fd& s) {
  Bytes out(8192);
  const ssize_t k = ::recv(s.get(), out.data(), out.size(), MSG_DONTWAIT);
  out.resize(k > 0 ? static_cast<std::size_t>(k) : 0);
  return out;
}


// ---------------------------------------------------------------- fixture

class BgpNeighTest : public ::testing::Test {
 protected:
  BgpConf conf{BgpId(Ipv4Addr(10, 0, 0, 1)), BgpAsId2(100), {}};
  InternalEventQueue queue;
  testutil::StepClock step;
  MonoClock clock = step.clock();
  std::uint16_t peer_port = BGP_PORT;
  BgpNeigh neigh = BgpNeigh::make(Ipv4Addr(127, 0, 0, 1), BgpAsId2(200), BGP_HOLD_TIME);

  BgpNeighCtx ctx() { return BgpNeighCtx{conf, queue, clock, peer_port}; }

  // An accepted connection, as the instance hands it over: the incoming
  // connection sends its OPEN and reads nothing yet.
  Fd accept_incoming() {
    neigh.start(ctx(), CT::Incoming);
    SockPair p = unix_pair();
    EXPECT_TRUE(neigh.add_socket(ctx(), CT::Incoming, std::move(p.ours)));
    neigh.recv_initial_incoming(ctx());
    EXPECT_EQ(read_now(p.peer), OUR_OPEN);
    EXPECT_EQ(neigh.get_state(CT::Incoming), S::OpenSent);
    return std::move(p.peer);
  }

  // The peer sends `b` and the connection reads it once.
  void deliver(const Fd& peer, const Bytes& b, CT ct = CT::Incoming) {
    send_all(peer, b);
    neigh.recv(ctx(), ct);
  }

  // Polls the outgoing connect until it has ended, at most WAIT_MS.
  void finish_connect() {
    for (int i = 0; i < WAIT_MS / 10 && neigh.rw.outgoing.dial.connecting; ++i) {
      neigh.poll_outgoing(ctx());
      if (neigh.rw.outgoing.dial.connecting) ::poll(nullptr, 0, 10);
    }
    ASSERT_FALSE(neigh.rw.outgoing.dial.connecting.has_value()) << "connect did not end";
  }

  // The outgoing connection started, dialled to `listener` and accepted
  // there as `peer`.
  void outgoing_dialled(const Fd& listener, Fd& peer) {
    peer_port = port_of(listener);
    neigh.start(ctx(), CT::Outgoing);
    finish_connect();
    ASSERT_TRUE(neigh.rw.outgoing.sock.has_value());
    peer = accept_one(listener);
  }
  // `peer` sends `b` on the outgoing connection, which reads it.
  void peer_sends(const Fd& peer, const Bytes& b) {
    send_all(peer, b);
    ASSERT_TRUE(wait_readable(neigh.rw.outgoing.sock->get()));
    neigh.recv(ctx(), CT::Outgoing);
  }
  // The outgoing connection dialled and brought to Established by the
  // peer's OPEN and KEEPALIVE; the caller asserts the state.
  void outgoing_established(const Fd& listener, Fd& peer) {
    ASSERT_NO_FATAL_FAILURE(outgoing_dialled(listener, peer));
    peer_sends(peer, cat(PEER_OPEN, KEEPALIVE));
  }
  std::vector<InternalEvent::EpollAdd> queued_adds() const {
    std::vector<InternalEvent::EpollAdd> out;
    for (std::size_t i = 0; i < queue.size(); ++i) {
      if (auto* a = std::get_if<InternalEvent::EpollAdd>(&queue.at(i).v)) out.push_back(*a);
    }
    return out;
  }
};

// ---------------------------------------------------------------- records

TEST_F(BgpNeighTest, NewNeighbourTextAndRecordForm) {
  base::log::Capture cap("quarnrtd::bgp::bgp_neigh=debug");
  BgpNeigh n = BgpNeigh::make(Ipv4Addr(192, 0, 2, 2), BgpAsId2(200), 240);
  const std::string conn_tail =
      "attrs: SessionAttrs { state: Idle, connect_retry_timer: None, hold_timer: None, keepalive_timer: None }, "
      "hold_time: 240s, sock: None }";
  EXPECT_EQ(cap.text(),
            "[DEBUG quarnrtd::bgp::bgp_neigh] New BgpNeigh { ipv4_addr: 192.0.2.2, as_id: BgpAsId2(200), "
            "rw: BgpNeighRw { bgp_id: None, outgoing: BgpNeighConn { conn_type: Outgoing, " +
                conn_tail + ", incoming: BgpNeighConn { conn_type: Incoming, " + conn_tail + " } }\n");
  EXPECT_EQ(n.text(), "192.0.2.2/None BgpAsId2(200)");
  n.rw.bgp_id = BgpId(Ipv4Addr(10, 0, 0, 2));
  EXPECT_EQ(n.text(), "192.0.2.2/Some(BgpId(10.0.0.2)) BgpAsId2(200)");
}

TEST_F(BgpNeighTest, OrderPutsUnknownIdentifiersFirstThenByIdentifier) {
  std::vector<BgpNeigh> v;
  auto add = [&v](Ipv4Addr a, std::optional<Ipv4Addr> id) {
    v.push_back(BgpNeigh::make(a, BgpAsId2(1), 240));
    if (id) v.back().rw.bgp_id = BgpId(*id);
  };
  add(Ipv4Addr(10, 0, 0, 9), Ipv4Addr(1, 1, 1, 1));
  add(Ipv4Addr(10, 0, 0, 200), std::nullopt);
  add(Ipv4Addr(10, 0, 0, 1), Ipv4Addr(200, 0, 0, 1));  // above 127: unsigned order
  add(Ipv4Addr(10, 0, 0, 30), std::nullopt);
  add(Ipv4Addr(10, 0, 0, 2), Ipv4Addr(1, 1, 1, 1));
  std::sort(v.begin(), v.end(), [](const BgpNeigh& a, const BgpNeigh& b) { return a.cmp(b) < 0; });
  std::vector<std::string> texts;
  for (const auto& n : v) texts.push_back(n.text());
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "10.0.0.30/None BgpAsId2(1)",
                       "10.0.0.200/None BgpAsId2(1)",
                       "10.0.0.2/Some(BgpId(1.1.1.1)) BgpAsId2(1)",
                       "10.0.0.9/Some(BgpId(1.1.1.1)) BgpAsId2(1)",
                       "10.0.0.1/Some(BgpId(200.0.0.1)) BgpAsId2(1)",
                   }));
  EXPECT_EQ(v[0].cmp(v[0]), std::strong_ordering::equal);
}

// ---------------------------------------------------------------- sending

TEST_F(BgpNeighTest, MessagesOnTheWireAreByteExact) {
  SockPair p = unix_pair();
  ASSERT_TRUE(neigh.add_socket(ctx(), CT::Outgoing, std::move(p.ours)));

  neigh.send_open(ctx(), CT::Outgoing, BgpNeigh::own_open(conf));
  EXPECT_EQ(read_now(p.peer), OUR_OPEN);

  neigh.send_keepalive(ctx(), CT::Outgoing);
  EXPECT_EQ(read_now(p.peer), KEEPALIVE);

  neigh.send_notify(
      ctx(), CT::Outgoing,
      packet::bgp::BgpNotify{packet::bgp::BgpErrCode::HdrMsgErr, packet::bgp::HdrMsgErrSubcode::bad_msg_len(20)});
  EXPECT_EQ(read_now(p.peer), notification(1, 2, {0x00, 0x14}));

  // The buffers went back to the pool.
  EXPECT_EQ(local::bgp_buf_pool().get_or_create_buf_pool(local::BGP_BUF_LEN)->on_loan(), 0);
}

TEST_F(BgpNeighTest, SendWithoutSocketOrToAClosedPeerIsLoggedOnly) {
  base::log::Capture cap("quarnrtd::bgp::bgp_neigh=debug");
  neigh.send_keepalive(ctx(), CT::Incoming);
  EXPECT_TRUE(cap.contains("127.0.0.1/None BgpAsId2(200) Incoming Socket Send 'Keepalive' Failed: No socket"));

  SockPair p = unix_pair();
  ASSERT_TRUE(neigh.add_socket(ctx(), CT::Incoming, std::move(p.ours)));
  p.peer.reset();
  step.advance(RX_WARN_INTERVAL);             // failed sends share their limit
  neigh.send_keepalive(ctx(), CT::Incoming);  // EPIPE, and no SIGPIPE
  EXPECT_TRUE(cap.contains("Incoming Socket Send Failed Keepalive: Broken pipe (os error 32)"));
}

TEST_F(BgpNeighTest, SecondSocketIsRefusedAndClosed) {
  base::log::Capture cap("quarnrtd::bgp::bgp_neigh=debug");
  SockPair first = unix_pair();
  SockPair second = unix_pair();
  const int held = first.ours.get();
  const int extra = second.ours.get();
  ASSERT_TRUE(neigh.add_socket(ctx(), CT::Incoming, std::move(first.ours)));
  EXPECT_FALSE(neigh.add_socket(ctx(), CT::Incoming, std::move(second.ours)));
  EXPECT_TRUE(cap.contains(fmt::format("Incoming New sock Fd {{ fd: {} }}, but we already have sock Fd {{ fd: {} }}",
                                       extra, held)));
  EXPECT_EQ(neigh.rw.incoming.sock->get(), held);
  EXPECT_TRUE(sees_eof(second.peer));
}

// ---------------------------------------------------------------- sessions

TEST_F(BgpNeighTest, IncomingSessionReachesEstablished) {
  base::log::Capture cap("quarnrtd::bgp::bgp_neigh=debug");
  Fd peer = accept_incoming();
  // Nothing was waiting: the read after the accept returned at once.
  EXPECT_TRUE(cap.contains("Recv Incoming no data yet"));

  deliver(peer, PEER_OPEN);
  EXPECT_EQ(neigh.get_state(CT::Incoming), S::OpenConfirm);
  EXPECT_EQ(neigh.rw.bgp_id, BgpId(Ipv4Addr(10, 0, 0, 2)));
  EXPECT_EQ(read_now(peer), KEEPALIVE);
  EXPECT_TRUE(cap.contains("127.0.0.1/None BgpAsId2(200) Recv Incoming updating BgpId: None -> BgpId(10.0.0.2)"));

  // The same OPEN again changes nothing and sends nothing.
  deliver(peer, PEER_OPEN);
  EXPECT_EQ(neigh.get_state(CT::Incoming), S::OpenConfirm);
  EXPECT_TRUE(read_now(peer).empty());

  cap.clear();
  deliver(peer, KEEPALIVE);
  EXPECT_EQ(neigh.get_state(CT::Incoming), S::Established);
  ASSERT_EQ(cap.count("BGP neigh state change OpenConfirm -> Established"), 1u);
  for (const auto& r : cap.records()) {
    if (r.message.find("state change") != std::string::npos) {
      EXPECT_EQ(r.level, base::log::Level::Info);
      EXPECT_EQ(r.message,
                "127.0.0.1/Some(BgpId(10.0.0.2)) BgpAsId2(200) Incoming BGP neigh state change OpenConfirm -> "
                "Established");
    }
  }
  EXPECT_TRUE(cap.contains("Bingo established"));

  // An UPDATE is only logged, a repeated OPEN and a KEEPALIVE ignored: the
  // session stays.
  deliver(peer, cat(hdr(23, 2), {0, 0, 0, 0}));
  EXPECT_TRUE(cap.contains("Recv Incoming Update not impl yet"));
  deliver(peer, cat(PEER_OPEN, KEEPALIVE));
  EXPECT_TRUE(cap.contains("Ignoring Incoming RxMsgBgpOpen when state is Established"));
  EXPECT_EQ(neigh.get_state(CT::Incoming), S::Established);
  EXPECT_TRUE(read_now(peer).empty());
  EXPECT_EQ(neigh.get_state(CT::Outgoing), S::Idle);  // the other connection is untouched
}

// The stream is taken message by message whatever the reads: an OPEN and
// a KEEPALIVE in one read are both handled, and a message split over
// reads waits for its last byte.
TEST_F(BgpNeighTest, MessagesAreTakenFromTheStreamWhateverTheReads) {
  {
    Fd peer = accept_incoming();
    deliver(peer, cat(PEER_OPEN, KEEPALIVE));
    EXPECT_EQ(neigh.get_state(CT::Incoming), S::Established);
    EXPECT_EQ(read_now(peer), KEEPALIVE);
  }
  neigh = BgpNeigh::make(Ipv4Addr(127, 0, 0, 1), BgpAsId2(200), BGP_HOLD_TIME);
  Fd peer = accept_incoming();
  const Bytes both = cat(PEER_OPEN, KEEPALIVE);
  // The OPEN cut after its header, then the rest of it with half the
  // KEEPALIVE, then the KEEPALIVE's last byte.
  deliver(peer, Bytes(both.begin(), both.begin() + 19));
  EXPECT_EQ(neigh.get_state(CT::Incoming), S::OpenSent);
  deliver(peer, Bytes(both.begin() + 19, both.end() - 1));
  EXPECT_EQ(neigh.get_state(CT::Incoming), S::OpenConfirm);
  EXPECT_EQ(read_now(peer), KEEPALIVE);
  deliver(peer, Bytes(both.end() - 1, both.end()));
  EXPECT_EQ(neigh.get_state(CT::Incoming), S::Established);
  EXPECT_TRUE(neigh.rw.incoming.rx_stream.empty());
}

// Each malformed or refused message in OpenSent: the NOTIFICATION sent in
// answer (none: empty) and where the connection ends.
struct BadMsgCase {
  std::string name;
  Bytes rx;
  Bytes reply;
  S after;
};

TEST_F(BgpNeighTest, MalformedMessagesGetTheirNotification) {
  const Bytes bad_marker = [] {
    Bytes b = KEEPALIVE;
    b[7] = 0xFE;
    return b;
  }();
  const std::vector<BadMsgCase> cases = {
      {"marker", bad_marker, notification(1, 1), S::Connect},
      {"keepalive length 20", cat(hdr(20, 4), {0}), notification(1, 2, {0x00, 0x14}), S::Connect},
      {"length 18", hdr(18, 4), notification(1, 2, {0x00, 0x12}), S::Connect},
      {"length 4097", open_msg(4, 200, 90, {10, 0, 0, 2}, 0, 4097), notification(1, 2, {0x10, 0x01}), S::Connect},
      {"open length 28", open_msg(4, 200, 90, {10, 0, 0, 2}, 0, 28), notification(1, 2, {0x00, 0x1C}),
       S::Connect},
      {"notification length 20", cat(hdr(20, 3), {6}), notification(1, 2, {0x00, 0x14}), S::Connect},
      {"type 5", hdr(19, 5), notification(1, 3, {0x05}), S::Connect},
      {"type 0", hdr(19, 0), notification(1, 3, {0x00}), S::Connect},
      {"version 3", open_msg(3, 200, 90, {10, 0, 0, 2}), notification(2, 1, {0x00, 0x04}), S::Connect},
      {"peer AS 300", open_msg(4, 300, 90, {10, 0, 0, 2}), notification(2, 2), S::Connect},
      {"optional parameters", open_msg(4, 200, 90, {10, 0, 0, 2}, 2, 31), notification(2, 4), S::Connect},
      // Accepted as they are: the hold time and the identifier are not
      // judged.
      {"hold time 1", open_msg(4, 200, 1, {10, 0, 0, 2}), KEEPALIVE, S::OpenConfirm},
      {"identifier 0.0.0.0", open_msg(4, 200, 90, {0, 0, 0, 0}), KEEPALIVE, S::OpenConfirm},
      {"identifier equal to ours", open_msg(4, 200, 90, {10, 0, 0, 1}), KEEPALIVE, S::OpenConfirm},
      // Short reads: neither answered nor an event.
      {"10 bytes", Bytes(10, 0xFF), {}, S::OpenSent},
      {"17 bytes of a good header", Bytes(17, 0xFF), {}, S::OpenSent},
      {"15 bytes of a bad marker", Bytes(15, 0x00), {}, S::OpenSent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    neigh = BgpNeigh::make(Ipv4Addr(127, 0, 0, 1), BgpAsId2(200), BGP_HOLD_TIME);
    Fd peer = accept_incoming();
    deliver(peer, c.rx);
    EXPECT_EQ(read_now(peer), c.reply);
    EXPECT_EQ(neigh.get_state(CT::Incoming), c.after);
    // A restarted connection has let its socket go and waits for the next.
    EXPECT_EQ(neigh.rw.incoming.sock.has_value(), c.after != S::Connect);
    if (c.after == S::Connect) {
      EXPECT_TRUE(sees_eof(peer));
    }
    // A refused OPEN teaches nothing.
    if (c.after != S::OpenConfirm) {
      EXPECT_FALSE(neigh.rw.bgp_id.has_value());
    }
  }
}

TEST_F(BgpNeighTest, AsMismatchIsLoggedWithBothNumbers) {
  base::log::Capture cap("quarnrtd::bgp::bgp_neigh=warn");
  Fd peer = accept_incoming();
  deliver(peer, open_msg(4, 300, 90, {10, 0, 0, 2}));
  EXPECT_TRUE(cap.contains("FIXME: Neigh AS mismatch, expected BgpAsId2(200), got BgpAsId2(300)"));
}

// What ends a session in Established: a bad header (the stream has lost
// its framing: one NOTIFICATION, and nothing after the header is read as
// further messages, each of which would earn a NOTIFICATION of its own),
// a refused OPEN (answered), a NOTIFICATION (never answered), readable or
// not. The connection is closed and starts over, and takes the peer's next
// connection to Established.
TEST_F(BgpNeighTest, ErrorsInEstablishedEndTheConnection) {
  Bytes garbage(19, 0);
  garbage[17] = 19;
  garbage[18] = 4;
  Bytes bad_marker = KEEPALIVE;
  bad_marker[3] = 0x7F;
  const std::vector<BadMsgCase> cases = {
      {"bad marker", bad_marker, notification(1, 1), S::Connect},
      {"garbage", cat(garbage, cat(garbage, garbage)), notification(1, 1), S::Connect},
      {"length 18, messages behind it", cat(hdr(18, 4), cat(KEEPALIVE, KEEPALIVE)), notification(1, 2, {0x00, 0x12}),
       S::Connect},
      {"length 4097", cat(hdr(4097, 2), Bytes(100, 0)), notification(1, 2, {0x10, 0x01}), S::Connect},
      {"type 9", hdr(19, 9), notification(1, 3, {0x09}), S::Connect},
      {"OPEN version 3", open_msg(3, 200, 90, {10, 0, 0, 2}), notification(2, 1, {0x00, 0x04}), S::Connect},
      {"OPEN from AS 300", open_msg(4, 300, 90, {10, 0, 0, 2}), notification(2, 2), S::Connect},
      {"NOTIFICATION Cease, administrative shutdown", notification(6, 2), {}, S::Connect},
      {"NOTIFICATION Cease, administrative reset with a message",
       notification(6, 4, {3, 'b', 'y', 'e'}),
       {},
       S::Connect},
      {"NOTIFICATION version error", notification(2, 1, {0x00, 0x04}), {}, S::Connect},
      {"NOTIFICATION Cease without a reason", notification(6, 0), {}, S::Connect},
      {"unreadable NOTIFICATION", notification(6, 9), {}, S::Connect},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    neigh = BgpNeigh::make(Ipv4Addr(127, 0, 0, 1), BgpAsId2(200), BGP_HOLD_TIME);
    Fd peer = accept_incoming();
    deliver(peer, cat(PEER_OPEN, KEEPALIVE));
    ASSERT_EQ(read_now(peer), KEEPALIVE);
    ASSERT_EQ(neigh.get_state(CT::Incoming), S::Established);

    base::log::Capture cap("quarnrtd::bgp::bgp_neigh=debug");
    deliver(peer, c.rx);
    EXPECT_EQ(read_now(peer), c.reply);
    EXPECT_TRUE(sees_eof(peer));
    EXPECT_TRUE(cap.contains("Incoming BGP neigh state change Established -> Idle")) << cap.text();
    EXPECT_EQ(neigh.get_state(CT::Incoming), c.after);
    EXPECT_FALSE(neigh.rw.incoming.sock.has_value());
    EXPECT_TRUE(neigh.rw.incoming.rx_stream.empty());

    Fd peer2 = accept_incoming();
    deliver(peer2, cat(PEER_OPEN, KEEPALIVE));
    EXPECT_EQ(neigh.get_state(CT::Incoming), S::Established);
  }
}

// The outgoing connection that a bad header ended dials again as after any
// session that failed: at once when its last attempt is a second old.
TEST_F(BgpNeighTest, BadHeaderInEstablishedRedialsTheOutgoingConnection) {
  Fd listener = tcp_bound(8);
  Fd peer;
  ASSERT_NO_FATAL_FAILURE(outgoing_established(listener, peer));
  ASSERT_EQ(neigh.get_state(CT::Outgoing), S::Established);
  const int fd = neigh.rw.outgoing.sock->get();
  ASSERT_EQ(read_n(peer, OUR_OPEN.size() + KEEPALIVE.size()), cat(OUR_OPEN, KEEPALIVE));

  step.advance(std::chrono::seconds(1));
  send_all(peer, hdr(19, 9));
  ASSERT_TRUE(wait_readable(fd));
  neigh.recv(ctx(), CT::Outgoing);
  EXPECT_EQ(read_n(peer, 22), notification(1, 3, {9}));
  EXPECT_TRUE(sees_eof(peer));
  EXPECT_EQ(neigh.get_state(CT::Outgoing), S::Connect);
  finish_connect();
  ASSERT_TRUE(neigh.rw.outgoing.sock.has_value());
  Fd peer2 = accept_one(listener);
  send_all(peer2, cat(PEER_OPEN, KEEPALIVE));
  ASSERT_TRUE(wait_readable(neigh.rw.outgoing.sock->get()));
  neigh.recv(ctx(), CT::Outgoing);
  EXPECT_EQ(neigh.get_state(CT::Outgoing), S::Established);
}

// Before Established, a NOTIFICATION ends the connection unanswered, and
// a message the state does not allow (anything but an OPEN or a
// NOTIFICATION in OpenSent, an UPDATE in OpenConfirm) is answered with a
// NOTIFICATION of a state-machine error whose subcode names the state;
// either way the connection closes at once, without reading what follows,
// and starts over: the peer's next connection reaches Established.
TEST_F(BgpNeighTest, MessagesBeforeEstablishedThatEndTheConnection) {
  struct Case {
    std::string name;
    bool open_first;  // the peer's OPEN comes first: OpenConfirm
    Bytes rx;
    Bytes reply;
    std::string line;
  };
  const Bytes update = cat(hdr(23, 2), {0, 0, 0, 0});
  const std::vector<Case> cases = {
      {"OpenSent, NOTIFICATION Cease", false, notification(6, 5), Bytes{},
       "Recv BgpNotify { error_code: Cease, error_subcode: Cease(ConnectionRejected) }"},
      {"OpenSent, NOTIFICATION Cease without a reason", false, notification(6, 0), Bytes{},
       "Recv BgpNotify { error_code: Cease, error_subcode: Unspecified }"},
      {"OpenSent, NOTIFICATION version error", false, notification(2, 1, {0x00, 0x04}), Bytes{},
       "Recv BgpNotify { error_code: OpenMsgErr, error_subcode: OpenMsgErr(UnsupportedVersion(4)) }"},
      // Header error, subcode 1, with a data byte it may not carry.
      {"OpenSent, unreadable NOTIFICATION", false, notification(1, 1, {0x07}), Bytes{},
       "Recv Incoming failed to read BGP Notify Msg: "},
      {"OpenSent, KEEPALIVE", false, KEEPALIVE, notification(5, 1),
       "Incoming Unexpected RxMsgKeepAliveMsg when state is OpenSent: FSM error"},
      {"OpenSent, UPDATE", false, update, notification(5, 1),
       "Incoming Unexpected RxMsgUpdateMsg when state is OpenSent: FSM error"},
      {"OpenSent, KEEPALIVE, then the OPEN", false, cat(KEEPALIVE, PEER_OPEN), notification(5, 1),
       "Incoming Unexpected RxMsgKeepAliveMsg when state is OpenSent: FSM error"},
      {"OpenConfirm, UPDATE", true, update, notification(5, 2),
       "Incoming Unexpected RxMsgUpdateMsg when state is OpenConfirm: FSM error"},
      {"OpenConfirm, NOTIFICATION Cease", true, notification(6, 2), Bytes{},
       "Recv BgpNotify { error_code: Cease, error_subcode: Cease(AdministrativeShutdown) }"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    neigh = BgpNeigh::make(Ipv4Addr(127, 0, 0, 1), BgpAsId2(200), BGP_HOLD_TIME);
    Fd peer = accept_incoming();
    if (c.open_first) {
      deliver(peer, PEER_OPEN);
      ASSERT_EQ(read_now(peer), KEEPALIVE);
      ASSERT_EQ(neigh.get_state(CT::Incoming), S::OpenConfirm);
    }
    base::log::Capture cap("quarnrtd::bgp::bgp_neigh=warn");
    deliver(peer, c.rx);
    EXPECT_EQ(read_now(peer), c.reply);
    EXPECT_TRUE(sees_eof(peer));
    EXPECT_EQ(cap.count(c.line), 1u) << cap.text();
    EXPECT_EQ(neigh.get_state(CT::Incoming), S::Connect);
    EXPECT_FALSE(neigh.rw.incoming.sock.has_value());
    EXPECT_TRUE(neigh.rw.incoming.rx_stream.empty());
    // The OPEN behind the refused KEEPALIVE was not read.
    EXPECT_EQ(neigh.rw.bgp_id.has_value(), c.open_first);

    Fd peer2 = accept_incoming();
    deliver(peer2, cat(PEER_OPEN, KEEPALIVE));
    EXPECT_EQ(neigh.get_state(CT::Incoming), S::Established);
  }
}

// The outgoing connection whose peer answers our OPEN with a NOTIFICATION,
// or with a KEEPALIVE before its own OPEN, is closed at once and dialled
// again as after any attempt that ended short of Established: a second
// after the last attempt, and the next wait grows.
TEST_F(BgpNeighTest, OutgoingConnectionEndedInOpenSentIsDialledAgain) {
  struct Case {
    const char* name;
    Bytes rx;
    Bytes reply;
  } cases[] = {{"NOTIFICATION", notification(6, 5), OUR_OPEN},
               {"KEEPALIVE", KEEPALIVE, cat(OUR_OPEN, notification(5, 1))}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    neigh = BgpNeigh::make(Ipv4Addr(127, 0, 0, 1), BgpAsId2(200), BGP_HOLD_TIME);
    step.advance(std::chrono::seconds(1));
    Fd listener = tcp_bound(8);
    Fd peer;
    ASSERT_NO_FATAL_FAILURE(outgoing_dialled(listener, peer));

    // The peer's message is the first data: our OPEN goes out, then the
    // message ends the connection.
    step.advance(std::chrono::milliseconds(300));
    peer_sends(peer, c.rx);
    EXPECT_EQ(read_n(peer, c.reply.size()), c.reply);
    EXPECT_TRUE(sees_eof(peer));
    EXPECT_EQ(neigh.get_state(CT::Outgoing), S::Connect);
    EXPECT_FALSE(neigh.rw.outgoing.sock.has_value() || neigh.rw.outgoing.dial.connecting.has_value());

    step.advance(std::chrono::milliseconds(699));
    neigh.poll_outgoing(ctx());
    EXPECT_FALSE(neigh.rw.outgoing.sock.has_value() || neigh.rw.outgoing.dial.connecting.has_value());
    step.advance(std::chrono::milliseconds(1));
    neigh.poll_outgoing(ctx());
    finish_connect();
    ASSERT_TRUE(neigh.rw.outgoing.sock.has_value());
    EXPECT_EQ(neigh.rw.outgoing.dial.delay, std::chrono::seconds(2));
    Fd peer2 = accept_one(listener);
    send_all(peer2, cat(PEER_OPEN, KEEPALIVE));
    ASSERT_TRUE(wait_readable(neigh.rw.outgoing.sock->get()));
    neigh.recv(ctx(), CT::Outgoing);
    EXPECT_EQ(neigh.get_state(CT::Outgoing), S::Established);
  }
}

// ---------------------------------------------------------------- a dead connection

TEST_F(BgpNeighTest, PeerCloseInOpenSentReturnsTheIncomingConnectionToConnect) {
  base::log::Capture cap("quarnrtd::bgp::bgp_neigh=debug");
  Fd peer = accept_incoming();
  const int fd = neigh.rw.incoming.sock->get();
  // As the instance does after attaching an accepted socket.
  queue.push_back(InternalEvent::EpollAdd{fd, EpollUserData{EpollUserDataType::TcpBgpConnected, 0x7f000001}});

  peer.reset();
  neigh.recv(ctx(), CT::Incoming);
  EXPECT_TRUE(cap.contains("Recv Incoming 0 bytes from BGPv4 connected socket Fd { fd: "));
  EXPECT_TRUE(cap.contains("Incoming BGP neigh state change OpenSent -> Active"));
  EXPECT_TRUE(cap.contains("Incoming BGP neigh state change Active -> Idle"));
  EXPECT_EQ(neigh.get_state(CT::Incoming), S::Connect);
  EXPECT_FALSE(neigh.rw.incoming.sock.has_value());
  // Its registration, still queued, went with it.
  EXPECT_TRUE(queued_adds().empty());

  // Ready for the next accepted connection.
  Fd peer2 = accept_incoming();
  deliver(peer2, PEER_OPEN);
  EXPECT_EQ(neigh.get_state(CT::Incoming), S::OpenConfirm);
}

// A session whose peer went away is not shown as Established: the
// connection starts over and takes the peer's next connection.
TEST_F(BgpNeighTest, PeerCloseInEstablishedStartsTheConnectionOver) {
  Fd peer = accept_incoming();
  deliver(peer, PEER_OPEN);
  deliver(peer, KEEPALIVE);
  ASSERT_EQ(neigh.get_state(CT::Incoming), S::Established);
  peer.reset();
  base::log::Capture cap("quarnrtd::bgp::bgp_neigh=debug");
  neigh.recv(ctx(), CT::Incoming);
  EXPECT_FALSE(cap.contains("Ignoring Incoming TcpConnectionFails")) << cap.text();
  EXPECT_TRUE(cap.contains("Incoming BGP neigh state change Established -> Idle"));
  EXPECT_EQ(neigh.get_state(CT::Incoming), S::Connect);
  EXPECT_FALSE(neigh.rw.incoming.sock.has_value());
  // A later readiness report finds no socket to read.
  cap.clear();
  neigh.recv(ctx(), CT::Incoming);
  EXPECT_TRUE(cap.contains("Recv Incoming but missing Incoming sock"));

  Fd peer2 = accept_incoming();
  deliver(peer2, PEER_OPEN);
  deliver(peer2, KEEPALIVE);
  EXPECT_EQ(neigh.get_state(CT::Incoming), S::Established);
}

// The outgoing connection dials again (after the redial delay) when the
// peer closes it, whether before saying anything, in OpenSent or in
// Established; failures short of Established make the delay grow.
TEST_F(BgpNeighTest, PeerCloseRedialsTheOutgoingConnection) {
  for (const int said : {0, 1, 2}) {
    SCOPED_TRACE(said);
    neigh = BgpNeigh::make(Ipv4Addr(127, 0, 0, 1), BgpAsId2(200), BGP_HOLD_TIME);
    step.advance(std::chrono::seconds(1));
    Fd listener = tcp_bound(8);
    peer_port = port_of(listener);
    neigh.start(ctx(), CT::Outgoing);
    finish_connect();
    ASSERT_TRUE(neigh.rw.outgoing.sock.has_value());
    int fd = neigh.rw.outgoing.sock->get();
    Fd peer = accept_one(listener);
    if (said >= 1) {
      send_all(peer, PEER_OPEN);
      ASSERT_TRUE(wait_readable(fd));
      neigh.recv(ctx(), CT::Outgoing);
    }
    if (said >= 2) {
      send_all(peer, KEEPALIVE);
      ASSERT_TRUE(wait_readable(fd));
      neigh.recv(ctx(), CT::Outgoing);
      ASSERT_EQ(neigh.get_state(CT::Outgoing), S::Established);
    }
    peer.reset();
    ASSERT_TRUE(wait_readable(fd));
    neigh.recv(ctx(), CT::Outgoing);
    EXPECT_EQ(neigh.get_state(CT::Outgoing), S::Connect);
    EXPECT_FALSE(neigh.rw.outgoing.sock.has_value());
    step.advance(std::chrono::seconds(1));
    neigh.poll_outgoing(ctx());
    finish_connect();
    ASSERT_TRUE(neigh.rw.outgoing.sock.has_value());
    Fd peer2 = accept_one(listener);
    EXPECT_TRUE(peer2.valid());

    // The redialled peer closes before saying anything: a second failure
    // in a row waits 2 s; after a session that was Established it is the
    // first one and waits 1 s.
    const auto wait = std::chrono::seconds(said == 2 ? 1 : 2);
    fd = neigh.rw.outgoing.sock->get();
    peer2.reset();
    ASSERT_TRUE(wait_readable(fd));
    neigh.recv(ctx(), CT::Outgoing);
    ASSERT_FALSE(neigh.rw.outgoing.sock.has_value());
    step.advance(wait - std::chrono::milliseconds(1));
    neigh.poll_outgoing(ctx());
    EXPECT_FALSE(neigh.rw.outgoing.dial.connecting.has_value() || neigh.rw.outgoing.sock.has_value());
    step.advance(std::chrono::milliseconds(1));
    neigh.poll_outgoing(ctx());
    finish_connect();
    EXPECT_TRUE(neigh.rw.outgoing.sock.has_value());
  }
}

// A session that fails a second or more after the last attempt is dialled
// again at once, and that attempt is not lost to the closing of the dead
// socket.
TEST_F(BgpNeighTest, PeerCloseInEstablishedDialsAgainAtOnce) {
  Fd listener = tcp_bound(8);
  Fd peer;
  ASSERT_NO_FATAL_FAILURE(outgoing_established(listener, peer));
  ASSERT_EQ(neigh.get_state(CT::Outgoing), S::Established);
  const int fd = neigh.rw.outgoing.sock->get();

  step.advance(std::chrono::seconds(5));
  peer.reset();
  ASSERT_TRUE(wait_readable(fd));
  neigh.recv(ctx(), CT::Outgoing);
  EXPECT_EQ(neigh.get_state(CT::Outgoing), S::Connect);
  EXPECT_TRUE(neigh.rw.outgoing.dial.connecting.has_value() || neigh.rw.outgoing.sock.has_value());
  finish_connect();
  ASSERT_TRUE(neigh.rw.outgoing.sock.has_value());
  EXPECT_TRUE(accept_one(listener).valid());
}

TEST_F(BgpNeighTest, ReadErrorInOpenConfirmRestartsTheConnection) {
  // A reset needs TCP: the peer closes with a zero linger time.
  Fd listener = tcp_bound(8);
  Fd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa = loopback(port_of(listener));
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  Fd peer = accept_one(listener);

  neigh.start(ctx(), CT::Incoming);
  ASSERT_TRUE(neigh.add_socket(ctx(), CT::Incoming, std::move(client)));
  neigh.recv_initial_incoming(ctx());
  ASSERT_EQ(read_n(peer, OUR_OPEN.size()), OUR_OPEN);
  send_all(peer, PEER_OPEN);
  ASSERT_TRUE(wait_readable(neigh.rw.incoming.sock->get()));
  neigh.recv(ctx(), CT::Incoming);
  ASSERT_EQ(neigh.get_state(CT::Incoming), S::OpenConfirm);

  linger lg{1, 0};
  ASSERT_EQ(::setsockopt(peer.get(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg), 0);
  peer.reset();
  ASSERT_TRUE(wait_readable(neigh.rw.incoming.sock->get()));
  base::log::Capture cap("quarnrtd::bgp::bgp_neigh=debug");
  neigh.recv(ctx(), CT::Incoming);
  EXPECT_TRUE(cap.contains("Recv Incoming failed Fd { fd: "));
  EXPECT_TRUE(cap.contains("Connection reset by peer (os error 104)"));
  EXPECT_TRUE(cap.contains("Incoming BGP neigh state change OpenConfirm -> Idle"));
  EXPECT_EQ(neigh.get_state(CT::Incoming), S::Connect);
  EXPECT_FALSE(neigh.rw.incoming.sock.has_value());
}

// ---------------------------------------------------------------- outgoing connect

// A refused connect is tried again after 1 s, then 2, 4, ... up to 60 s
// between attempts; a session that reaches Established starts the delays
// over.
TEST_F(BgpNeighTest, RefusedConnectIsRetriedWithADoublingDelay) {
  // Bound but not listening: the port is ours and refuses connections.
  Fd closed = tcp_bound(std::nullopt);
  peer_port = port_of(closed);
  base::log::Capture cap("quarnrtd::bgp::bgp_neigh=debug");
  neigh.start(ctx(), CT::Outgoing);
  EXPECT_EQ(neigh.get_state(CT::Outgoing), S::Connect);
  finish_connect();
  const std::string refused = fmt::format(
      "Initiate Outgoing failed to TCP connect to 127.0.0.1:{}: Connection refused (os error 111)", peer_port);
  EXPECT_TRUE(cap.contains("127.0.0.1/None BgpAsId2(200) " + refused)) << cap.text();
  EXPECT_EQ(cap.count(refused), 1u);
  EXPECT_EQ(neigh.get_state(CT::Outgoing), S::Connect);
  EXPECT_FALSE(neigh.rw.outgoing.sock.has_value());
  EXPECT_TRUE(queue.empty());

  // Each wait: nothing a millisecond before it ends, an attempt when it
  // has; the attempt is refused again.
  std::size_t attempts = 1;
  for (const int wait_s : {1, 2, 4, 8, 16, 32, 60, 60}) {
    SCOPED_TRACE(wait_s);
    step.advance(std::chrono::seconds(wait_s) - std::chrono::milliseconds(1));
    neigh.poll_outgoing(ctx());
    EXPECT_FALSE(neigh.rw.outgoing.dial.connecting.has_value());
    EXPECT_EQ(cap.count(refused), attempts);
    step.advance(std::chrono::milliseconds(1));
    neigh.poll_outgoing(ctx());
    finish_connect();
    EXPECT_EQ(cap.count(refused), ++attempts) << cap.text();
  }

  // The peer listens now: the next attempt (60 s later) gets a session.
  Fd listener = tcp_bound(8);
  peer_port = port_of(listener);
  step.advance(std::chrono::seconds(60));
  neigh.poll_outgoing(ctx());
  finish_connect();
  ASSERT_TRUE(neigh.rw.outgoing.sock.has_value());
  Fd peer = accept_one(listener);
  send_all(peer, PEER_OPEN);
  ASSERT_TRUE(wait_readable(neigh.rw.outgoing.sock->get()));
  neigh.recv(ctx(), CT::Outgoing);
  send_all(peer, KEEPALIVE);
  ASSERT_TRUE(wait_readable(neigh.rw.outgoing.sock->get()));
  neigh.recv(ctx(), CT::Outgoing);
  ASSERT_EQ(neigh.get_state(CT::Outgoing), S::Established);

  // It fails, and the peer refuses again: the redial comes 1 s after the
  // last attempt, as after any failed session, then the waits are 1 s and
  // 2 s again.
  listener.reset();
  peer_port = port_of(closed);
  peer.reset();
  ASSERT_TRUE(wait_readable(neigh.rw.outgoing.sock->get()));
  neigh.recv(ctx(), CT::Outgoing);
  ASSERT_EQ(neigh.get_state(CT::Outgoing), S::Connect);
  for (const int wait_s : {1, 1, 2}) {
    step.advance(std::chrono::seconds(wait_s) - std::chrono::milliseconds(1));
    neigh.poll_outgoing(ctx());
    EXPECT_FALSE(neigh.rw.outgoing.dial.connecting.has_value());
    step.advance(std::chrono::milliseconds(1));
    neigh.poll_outgoing(ctx());
    finish_connect();
    EXPECT_EQ(cap.count(refused), ++attempts) << wait_s;
  }
}

// A neighbour whose dials keep failing gets a warning at most once per
// DIAL_WARN_INTERVAL, the next one saying how many were held back; each
// attempt still shows at debug level. Each neighbour has its own limit.
TEST_F(BgpNeighTest, FailedDialsAreWarnedAboutOncePerIntervalPerNeighbour) {
  Fd closed = tcp_bound(std::nullopt);
  peer_port = port_of(closed);
  // Another neighbour on the loopback network, refused at the same port.
  BgpNeigh other = BgpNeigh::make(Ipv4Addr(127, 0, 0, 2), BgpAsId2(200), BGP_HOLD_TIME);
  base::log::Capture cap("quarnrtd::bgp::bgp_neigh=debug");
  auto warned = [&cap](const std::string& peer) {
    std::vector<std::string> out;
    for (const auto& r : cap.records()) {
      if (r.level == base::log::Level::Warn &&
          r.message.find("Initiate Outgoing failed to TCP connect to " + peer) != std::string::npos) {
        out.push_back(r.message);
      }
    }
    return out;
  };
  const std::string refused = "Initiate Outgoing failed to TCP connect to 127.0.0.1:";

  const MonoInstant t0 = clock();
  neigh.start(ctx(), CT::Outgoing);
  finish_connect();
  other.start(ctx(), CT::Outgoing);
  ASSERT_EQ(warned("127.0.0.1").size(), 1u) << cap.text();
  // The other neighbour's first failure is its own first line.
  for (int i = 0; i < 50 && other.rw.outgoing.dial.connecting; ++i) {
    other.poll_outgoing(ctx());
    ::poll(nullptr, 0, 10);
  }
  EXPECT_EQ(warned("127.0.0.2").size(), 1u) << cap.text();

  // Every attempt until the interval has passed: no further warning.
  std::size_t attempts = 1;
  while (warned("127.0.0.1").size() == 1) {
    ASSERT_LT(attempts, 30u) << cap.text();
    const MonoInstant next = neigh.rw.outgoing.dial.next_attempt.value();
    ASSERT_LT(next - t0, DIAL_WARN_INTERVAL + REDIAL_DELAY_MAX) << cap.text();
    step.advance(next - clock());
    neigh.poll_outgoing(ctx());
    finish_connect();
    ++attempts;
    EXPECT_EQ(cap.count(refused), attempts);  // at debug level, all of them
  }
  EXPECT_GE(clock() - t0, DIAL_WARN_INTERVAL);
  const auto lines = warned("127.0.0.1");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find(fmt::format(" ({} similar lines suppressed)", attempts - 2)), std::string::npos) << lines[1];
}

TEST_F(BgpNeighTest, OutgoingSessionSpeaksAfterThePeer) {
  Fd listener = tcp_bound(8);
  peer_port = port_of(listener);
  neigh.start(ctx(), CT::Outgoing);
  finish_connect();
  ASSERT_TRUE(neigh.rw.outgoing.sock.has_value());
  EXPECT_EQ(neigh.get_state(CT::Outgoing), S::Connect);
  const auto adds = queued_adds();
  ASSERT_EQ(adds.size(), 1u);
  EXPECT_EQ(adds[0].fd, neigh.rw.outgoing.sock->get());
  EXPECT_EQ(adds[0].tag, (EpollUserData{EpollUserDataType::TcpBgpConnect, 0x7f000001}));

  Fd peer = accept_one(listener);
  // Nothing is said before the peer speaks.
  EXPECT_TRUE(read_now(peer).empty());
  send_all(peer, PEER_OPEN);
  ASSERT_TRUE(wait_readable(neigh.rw.outgoing.sock->get()));
  neigh.recv(ctx(), CT::Outgoing);
  EXPECT_EQ(read_n(peer, OUR_OPEN.size() + KEEPALIVE.size()), cat(OUR_OPEN, KEEPALIVE));
  EXPECT_EQ(neigh.get_state(CT::Outgoing), S::OpenConfirm);

  send_all(peer, KEEPALIVE);
  ASSERT_TRUE(wait_readable(neigh.rw.outgoing.sock->get()));
  neigh.recv(ctx(), CT::Outgoing);
  EXPECT_EQ(neigh.get_state(CT::Outgoing), S::Established);
}

TEST_F(BgpNeighTest, OutgoingFirstDataAcknowledgesWhateverItIs) {
  Fd listener = tcp_bound(8);
  peer_port = port_of(listener);
  neigh.start(ctx(), CT::Outgoing);
  finish_connect();
  Fd peer = accept_one(listener);
  send_all(peer, Bytes(5, 0xFF));
  ASSERT_TRUE(wait_readable(neigh.rw.outgoing.sock->get()));
  neigh.recv(ctx(), CT::Outgoing);
  // The OPEN went out; the short read itself is neither answered nor an
  // event.
  EXPECT_EQ(read_n(peer, OUR_OPEN.size()), OUR_OPEN);
  EXPECT_EQ(neigh.get_state(CT::Outgoing), S::OpenSent);
}

TEST_F(BgpNeighTest, OutgoingConnectToASilentPeerReturnsAtOnce) {
  // A listener whose accept queue is full drops further SYNs: the connect
  // neither succeeds nor fails until the kernel gives up.
  Fd listener = tcp_bound(0);
  peer_port = port_of(listener);
  Fd filler(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa = loopback(peer_port);
  ASSERT_EQ(::connect(filler.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);

  neigh.start(ctx(), CT::Outgoing);
  ASSERT_EQ(neigh.get_state(CT::Outgoing), S::Connect);
  ASSERT_TRUE(neigh.rw.outgoing.dial.connecting.has_value());
  for (int i = 0; i < 5; ++i) neigh.poll_outgoing(ctx());
  EXPECT_TRUE(neigh.rw.outgoing.dial.connecting.has_value());
  EXPECT_FALSE(neigh.rw.outgoing.sock.has_value());
  EXPECT_TRUE(queue.empty());

  // Stopping the connection abandons the attempt; the restart that follows
  // waits for the redial delay.
  base::log::Capture cap("quarnrtd::bgp::bgp_neigh=debug");
  neigh.fsm(ctx(), CT::Outgoing, FsmEvent::AdminManualStop);
  EXPECT_TRUE(cap.contains("Outgoing Abandon connect in progress"));
  EXPECT_EQ(neigh.get_state(CT::Outgoing), S::Connect);
  EXPECT_FALSE(neigh.rw.outgoing.dial.connecting.has_value());
  EXPECT_TRUE(neigh.rw.outgoing.dial.deferred);
}

TEST_F(BgpNeighTest, RedialWaitsOneSecondAfterThePreviousAttempt) {
  Fd listener = tcp_bound(8);
  Fd peer;
  ASSERT_NO_FATAL_FAILURE(outgoing_dialled(listener, peer));

  // The peer's garbage: NOTIFICATION, Idle, Connect, and no new attempt yet.
  step.advance(std::chrono::milliseconds(300));
  peer_sends(peer, hdr(19, 9));
  EXPECT_EQ(read_n(peer, OUR_OPEN.size() + 22), cat(OUR_OPEN, notification(1, 3, {9})));
  EXPECT_TRUE(sees_eof(peer));
  EXPECT_EQ(neigh.get_state(CT::Outgoing), S::Connect);
  EXPECT_FALSE(neigh.rw.outgoing.sock.has_value());
  EXPECT_FALSE(neigh.rw.outgoing.dial.connecting.has_value());
  // The first socket's registration was never drained; it is gone with it.
  EXPECT_TRUE(queued_adds().empty());

  step.advance(std::chrono::milliseconds(699));
  neigh.poll_outgoing(ctx());
  EXPECT_FALSE(neigh.rw.outgoing.dial.connecting.has_value());
  EXPECT_FALSE(neigh.rw.outgoing.sock.has_value());

  step.advance(std::chrono::milliseconds(1));
  neigh.poll_outgoing(ctx());
  finish_connect();
  ASSERT_TRUE(neigh.rw.outgoing.sock.has_value());
  const auto adds = queued_adds();
  ASSERT_EQ(adds.size(), 1u);
  EXPECT_EQ(adds[0].fd, neigh.rw.outgoing.sock->get());
  Fd peer2 = accept_one(listener);
  EXPECT_TRUE(peer2.valid());
}

// ---------------------------------------------------------------- limits

// A connection that has not had the peer's OPEN 30 s after it was
// attached is closed and starts over, whatever arrived before; one that
// has had it stays.
TEST_F(BgpNeighTest, ConnectionWithoutTheOpenIsClosedAfterThirtySeconds) {
  const Bytes half_open(PEER_OPEN.begin(), PEER_OPEN.begin() + 10);
  struct Case {
    const char* name;
    Bytes sent;
    bool closed;
  } cases[] = {{"nothing", {}, true}, {"half an OPEN", half_open, true}, {"the OPEN", PEER_OPEN, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    neigh = BgpNeigh::make(Ipv4Addr(127, 0, 0, 1), BgpAsId2(200), BGP_HOLD_TIME);
    Fd peer = accept_incoming();
    step.advance(std::chrono::seconds(20));
    if (!c.sent.empty()) deliver(peer, c.sent);
    step.advance(std::chrono::seconds(10) - std::chrono::milliseconds(1));
    base::log::Capture cap;
    neigh.poll(ctx());
    ASSERT_TRUE(neigh.rw.incoming.sock.has_value());
    step.advance(std::chrono::milliseconds(1));
    neigh.poll(ctx());
    EXPECT_EQ(neigh.rw.incoming.sock.has_value(), !c.closed);
    if (c.closed) {
      EXPECT_EQ(neigh.get_state(CT::Incoming), S::Connect);
      EXPECT_TRUE(sees_eof(peer));
      EXPECT_EQ(cap.count("Incoming closing Fd { fd: "), 1u) << cap.text();
      EXPECT_TRUE(cap.contains("no OPEN from the peer within 30s")) << cap.text();
    } else {
      EXPECT_EQ(neigh.get_state(CT::Incoming), S::OpenConfirm);
      EXPECT_TRUE(cap.records().empty()) << cap.text();
    }
  }

  // A dialled peer that accepts and never speaks: closed, and dialled again.
  Fd listener = tcp_bound(8);
  peer_port = port_of(listener);
  neigh = BgpNeigh::make(Ipv4Addr(127, 0, 0, 1), BgpAsId2(200), BGP_HOLD_TIME);
  neigh.start(ctx(), CT::Outgoing);
  finish_connect();
  Fd silent = accept_one(listener);
  step.advance(OPEN_WAIT);
  neigh.poll(ctx());
  EXPECT_TRUE(sees_eof(silent));
  finish_connect();
  EXPECT_TRUE(neigh.rw.outgoing.sock.has_value());
  EXPECT_TRUE(accept_one(listener).valid());
}

// What a peer can send without end is not written for each message: the
// warnings about UPDATEs and KEEPALIVEs that are not acted on, and the dump
// of a message's unread bytes (at most 64 of them shown), come at most once
// a minute per neighbour; no read buffer goes back to its pool unread.
TEST_F(BgpNeighTest, WarningsAboutReceivedMessagesAtMostOncePerMinute) {
  const Bytes update = cat(hdr(23, 2), {0, 0, 0, 0});
  Fd peer = accept_incoming();
  deliver(peer, PEER_OPEN);
  deliver(peer, KEEPALIVE);
  ASSERT_EQ(neigh.get_state(CT::Incoming), S::Established);

  const std::string ka_note = "Ignoring Incoming RxMsgKeepAliveMsg when state is Established";
  const std::string update_note = "Recv Incoming Update not impl yet";
  base::log::Capture cap("info");
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    for (int i = 0; i < 200; ++i) {
      Bytes burst;
      for (int k = 0; k < 10; ++k) burst = cat(burst, k % 2 ? KEEPALIVE : update);
      deliver(peer, burst);
      step.advance(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(cap.count(ka_note), static_cast<std::size_t>(round));
    EXPECT_EQ(cap.count(update_note), static_cast<std::size_t>(round));
    EXPECT_FALSE(cap.contains("Read buffer")) << cap.text();
    EXPECT_EQ(cap.records().size(), static_cast<std::size_t>(2 * round)) << cap.text();
    step.advance(std::chrono::seconds(40));  // a minute since the first line
  }
  EXPECT_EQ(neigh.get_state(CT::Incoming), S::Established);

  // Garbage ends the session: its unread bytes are dumped, the first 64 of
  // them; more garbage within the minute, on the next session, is not
  // dumped again.
  cap.clear();
  ASSERT_EQ(read_now(peer), KEEPALIVE);  // from the way up
  deliver(peer, Bytes(200, 0));
  EXPECT_EQ(read_now(peer), notification(1, 1));
  EXPECT_TRUE(sees_eof(peer));
  Fd peer2 = accept_incoming();
  deliver(peer2, cat(PEER_OPEN, KEEPALIVE));
  ASSERT_EQ(neigh.get_state(CT::Incoming), S::Established);
  ASSERT_EQ(read_now(peer2), KEEPALIVE);
  deliver(peer2, Bytes(200, 0));
  EXPECT_EQ(read_now(peer2), notification(1, 1));
  EXPECT_TRUE(sees_eof(peer2));
  std::size_t dumps = 0;
  for (const auto& r : cap.records()) {
    const auto at = r.message.find("bytes of a message unread, the first 64: [");
    if (at == std::string::npos) continue;
    ++dumps;
    EXPECT_EQ(std::count(r.message.begin() + static_cast<std::ptrdiff_t>(r.message.find('[', at)), r.message.end(),
                         ','),
              63)
        << r.message;
  }
  EXPECT_EQ(dumps, 1u) << cap.text();
  EXPECT_FALSE(cap.contains("Read buffer")) << cap.text();
}

// What a peer can repeat at will, each kind a hundred times in one moment
// on a fresh neighbour: every line once; the first after the interval says
// how many were held back. A session's way up and down is limited too (a
// peer may bring it up and break it without end), per direction.
TEST_F(BgpNeighTest, LinesAPeerCanRepeatAreLimitedPerNeighbour) {
  auto session = [this] {
    Fd p = accept_incoming();
    deliver(p, cat(PEER_OPEN, KEEPALIVE));
    EXPECT_EQ(neigh.get_state(CT::Incoming), S::Established);
    return p;
  };
  std::optional<Fd> held;
  struct Kind {
    const char* name;
    std::function<void()> once;
    std::vector<std::string> lines;
  };
  const std::string up = "Incoming BGP neigh state change OpenConfirm -> Established";
  const std::string down = "Incoming BGP neigh state change Established -> Idle";
  const std::vector<Kind> kinds = {
      {"bad header in Established",
       [&] { deliver(session(), hdr(19, 9)); },
       {"Recv Incoming, failed to read BGP Header: Notify(BadMsgType(9))", up, down}},
      {"NOTIFICATION in Established",
       [&] { deliver(session(), notification(6, 2)); },
       {"Recv BgpNotify { error_code: Cease, error_subcode: Cease(AdministrativeShutdown) }", up, down}},
      {"unreadable NOTIFICATION in OpenSent",
       [&] { deliver(accept_incoming(), notification(6, 9)); },
       {"Recv Incoming failed to read BGP Notify Msg: BGP notify Cease, Subcode 9 is not defined"}},
      {"KEEPALIVE in OpenSent",
       [&] { deliver(accept_incoming(), KEEPALIVE); },
       {"Incoming Unexpected RxMsgKeepAliveMsg when state is OpenSent: FSM error"}},
      {"the peer's close in OpenSent",
       [&] {
         Fd p = accept_incoming();
         p.reset();
         neigh.recv(ctx(), CT::Incoming);
       },
       {"Recv Incoming 0 bytes from BGPv4 connected socket"}},
      {"OPEN refused",
       [&] {
         deliver(accept_incoming(), open_msg(4, 300, 90, {10, 0, 0, 2}));
       },
       {"FIXME: Neigh AS mismatch, expected BgpAsId2(200), got BgpAsId2(300)"}},
      {"connection beside a held one",
       [&] {
         if (!held) held = accept_incoming();
         SockPair p = unix_pair();
         EXPECT_FALSE(neigh.add_incoming(ctx(), std::move(p.ours)));
       },
       {"Incoming New sock Fd { fd: "}},
  };
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.name);
    neigh = BgpNeigh::make(Ipv4Addr(127, 0, 0, 1), BgpAsId2(200), BGP_HOLD_TIME);
    held.reset();
    base::log::Capture cap("info");
    for (int i = 0; i < 100; ++i) k.once();
    for (const std::string& line : k.lines) EXPECT_EQ(cap.count(line), 1u) << line << "\n" << cap.text();
    EXPECT_EQ(cap.records().size(), k.lines.size()) << cap.text();

    cap.clear();
    step.advance(RX_WARN_INTERVAL);
    k.once();
    for (const std::string& line : k.lines) EXPECT_EQ(cap.count(line), 1u) << line << "\n" << cap.text();
    EXPECT_EQ(cap.count(" (99 similar lines suppressed)"), k.lines.size()) << cap.text();
    EXPECT_EQ(cap.records().size(), k.lines.size()) << cap.text();
  }
}

}  // namespace
}  // namespace quarnrtd::bgp
