// A BGP neighbour's connections, state-machine steps, sending and receiving
// (see bgp_neigh.h).
#include "src/bgp/bgp_neigh.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/src/log.h"
#include "src/core/epoll.h"
#include "src/core/local.h"

namespace quarnrtd::bgp {

static constexpr std::string_view LOG_TARGET = "quarnrtd::bgp::bgp_neigh";

// A line about what went wrong with a dial of the outgoing connection, at
// `lvl` when the neighbour's dial limit allows one (ending with the count
// it held back), else at debug level: every attempt of every neighbour
// may fail, again and again, and each still shows when debugging.
#define QBGP_DIAL(lvl, ctx, fmt_text, ...)                                                                       \
  do {                                                                                                           \
    std::uint64_t qbgp_held_ = 0;                                                                                \
    if (::base::log::enabled((lvl), LOG_TARGET) && rx_warn.dial.allow((ctx).clock(), qbgp_held_)) {              \
      ::base::log::write((lvl), LOG_TARGET,                                                                      \
                         ::fmt::format(fmt_text "{}", __VA_ARGS__, ::base::log::suppressed_suffix(qbgp_held_))); \
    } else {                                                                                                     \
      QDEBUG(fmt_text, __VA_ARGS__);                                                                             \
    }                                                                                                            \
  } while (0)

using base::Error;
using base::log::Level;
using bufrw::BufRw;
using packet::bgp::BgpErrCode;
using packet::bgp::BgpMsgOpen;
using packet::bgp::BgpMsgType;
using packet::bgp::BgpNotify;
using packet::bgp::Hdr;

namespace {

sockaddr_in sockaddr_v4(base::Ipv4Addr addr, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = addr.to_network();
  return sa;
}

std::string payload_text(const BufRw& buf) {
  std::string out;
  base::debug_list(out, buf.get_payload());
  return out;
}

// The subcode of a state-machine error NOTIFICATION names the state that
// did not allow the message.
packet::bgp::FsmErrSubcode fsm_err_subcode(FsmState state) {
  using packet::bgp::FsmErrSubcode;
  switch (state) {
    case FsmState::OpenSent: return FsmErrSubcode::RecvUnexpectedMsgInOpenSent;
    case FsmState::OpenConfirm: return FsmErrSubcode::RecvUnexpectedMsgInOpenConfirm;
    case FsmState::Established: return FsmErrSubcode::RecvUnexpectedMsgInEstablished;
    default: return FsmErrSubcode::Unspecified;
  }
}

}  // namespace

std::string_view to_string(BgpNeighConnType t) {
  return t == BgpNeighConnType::Outgoing ? "Outgoing" : "Incoming";
}

// ---------------------------------------------------------------- records

bool BgpNeighConn::add_socket(Fd new_sock, MonoInstant now) {
  if (sock) return false;  // `new_sock` closes as it goes out of scope
  QDEBUG("{} New Socket {}", conn_type, base::dbg(new_sock));
  sock = std::move(new_sock);
  attached_at = now;
  last_rx = now;
  return true;
}

void BgpNeighConn::close_socket(InternalEventQueue& queue) {
  if (dial.connecting) {
    // Never queued for epoll: it is only polled until the connect ends.
    QDEBUG("{} Abandon connect in progress {}", conn_type, base::dbg(*dial.connecting));
    dial.connecting.reset();
  }
  rx_stream.clear();
  attached_at.reset();
  last_rx.reset();
  if (!sock) return;
  QDEBUG("{} Close Socket {}", conn_type, base::dbg(sock));
  queue.remove_epoll_add(sock->get());
  // Closing the only descriptor of the socket also takes it out of the
  // epoll set.
  sock.reset();
}

void BgpNeighConn::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "BgpNeighConn")
      .field("conn_type", conn_type)
      .field("attrs", attrs)
      .field_raw("hold_time", duration_debug(hold_time))
      .field("sock", sock)
      .finish();
}

void BgpNeighRw::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "BgpNeighRw")
      .field("bgp_id", bgp_id)
      .field("outgoing", outgoing)
      .field("incoming", incoming)
      .finish();
}

BgpNeigh BgpNeigh::make(base::Ipv4Addr ipv4_addr, BgpAsId2 as_id, std::uint16_t hold_time) {
  BgpNeigh n;
  n.ipv4_addr = ipv4_addr;
  n.as_id = as_id;
  n.rw.outgoing.conn_type = BgpNeighConnType::Outgoing;
  n.rw.outgoing.hold_time = std::chrono::seconds(hold_time);
  n.rw.incoming.conn_type = BgpNeighConnType::Incoming;
  n.rw.incoming.hold_time = std::chrono::seconds(hold_time);
  QDEBUG("New {}", base::dbg(n));
  return n;
}

std::string BgpNeigh::text() const {
  return fmt::format("{}/{} {}", ipv4_addr, base::dbg(rw.bgp_id), as_id);
}

void BgpNeigh::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "BgpNeigh").field("ipv4_addr", ipv4_addr).field("as_id", as_id).field("rw", rw).finish();
}

std::strong_ordering BgpNeigh::cmp(const BgpNeigh& other) const {
  // An absent identifier sorts first; identifiers and addresses compare as
  // their 32-bit values, which is dotted-decimal order.
  if (auto c = rw.bgp_id <=> other.rw.bgp_id; c != 0) return c;
  return ipv4_addr <=> other.ipv4_addr;
}

// ---------------------------------------------------------------- state machine

void BgpNeigh::start(const BgpNeighCtx& ctx, BgpNeighConnType conn_type) {
  fsm(ctx, conn_type, FsmEvent::AdminManualStart);
}

void BgpNeigh::fsm(const BgpNeighCtx& ctx, BgpNeighConnType conn_type, FsmEvent event) {
  const FsmState state = get_state(conn_type);
  QDEBUG("{} {} state:{} event:{}", text(), conn_type, state, event);
  const FsmAction action = fsm_action(state, event);
  switch (action.kind) {
    case FsmAction::Kind::Nothing: return;
    case FsmAction::Kind::Goto: new_state(ctx, conn_type, action.next); return;
    case FsmAction::Kind::SendOpenGoto:
      // The move happens whether or not the OPEN could be written or sent.
      send_open(ctx, conn_type, own_open(ctx.bgp_conf));
      new_state(ctx, conn_type, action.next);
      return;
    case FsmAction::Kind::SendKeepalive: send_keepalive(ctx, conn_type); return;
    case FsmAction::Kind::SendFsmErrorGoto:
      fsm_note(ctx, action, conn_type, state, event);
      send_notify(ctx, conn_type, BgpNotify{BgpErrCode::FsmError, fsm_err_subcode(state)});
      new_state(ctx, conn_type, action.next);
      return;
    case FsmAction::Kind::Note: fsm_note(ctx, action, conn_type, state, event); return;
  }
}

void BgpNeigh::fsm_note(const BgpNeighCtx& ctx, const FsmAction& action, BgpNeighConnType conn_type,
                        FsmState state, FsmEvent event) {
  // Most events come from the peer (its messages, its connections), which
  // sends them as often as it likes: the note about one is not written for
  // each.
  base::log::LogLimiter& limit = rx_warn.fsm_note[static_cast<std::size_t>(event)];
  const MonoInstant now = ctx.clock();
  switch (action.note) {
    case FsmNote::Ignore:
      QBGP_LIMITED(action.level, limit, now, "{} {} Ignoring {} when state is {}", text(), conn_type, event, state);
      break;
    case FsmNote::Ignore2:
      QBGP_LIMITED(action.level, limit, now, "{} Ignoring {} {} when state is {}", text(), conn_type, event, state);
      break;
    case FsmNote::Unhandled:
      QBGP_LIMITED(action.level, limit, now, "{} {} Unhandled {} when state is {}", text(), conn_type, event, state);
      break;
    case FsmNote::Second: QBGP_LIMITED(action.level, limit, now, "{}", "TODO: Tracking 2nd connection not impl"); break;
    case FsmNote::Unexpected:
      QBGP_LIMITED(action.level, limit, now, "{} {} Unexpected {} when state is {}: FSM error", text(), conn_type,
                   event, state);
      break;
    case FsmNote::UpdateNotImpl:
      QBGP_LIMITED(action.level, limit, now, "{} Recv {} Update not impl yet", text(), conn_type);
      break;
  }
}

void BgpNeigh::new_state(const BgpNeighCtx& ctx, BgpNeighConnType conn_type, FsmState state) {
  const FsmState old = get_state(conn_type);
  if (old == state) return;
  // A peer can bring a session up and break it without end: the lines
  // that say so are limited, each direction on its own.
  const auto index = static_cast<std::size_t>(conn_type);
  if (state == FsmState::Established) {
    QBGP_LIMITED(Level::Info, rx_warn.up[index], ctx.clock(), "{} {} BGP neigh state change {} -> {}", text(),
                 conn_type, old, state);
  } else if (old == FsmState::Established) {
    QBGP_LIMITED(Level::Warn, rx_warn.down[index], ctx.clock(), "{} {} BGP neigh state change {} -> {}", text(),
                 conn_type, old, state);
  } else {
    QDEBUG("{} {} BGP neigh state change {} -> {}", text(), conn_type, old, state);
  }
  set_state(conn_type, state);

  switch (state) {
    case FsmState::Idle:
      // Straight on to Connect: an outgoing connection dials again (no
      // sooner than REDIAL_DELAY after its last attempt, and an attempt
      // that ended short of Established makes the wait grow), an incoming
      // one waits for the next accepted connection.
      if (conn_type == BgpNeighConnType::Outgoing && old != FsmState::Established) retry_after_failure();
      close_socket(ctx, conn_type);
      fsm(ctx, conn_type, FsmEvent::AdminManualStart);
      break;
    case FsmState::Connect:
      if (conn_type == BgpNeighConnType::Outgoing) initiate_outgoing(ctx);
      break;
    case FsmState::Active: close_socket(ctx, conn_type); break;
    case FsmState::OpenSent: break;
    case FsmState::OpenConfirm: send_keepalive(ctx, conn_type); break;
    case FsmState::Established:
      QDEBUG("Bingo established");
      // The peer is back: the next failure waits the shortest time again.
      rw.outgoing.dial.delay = REDIAL_DELAY;
      break;
  }
}

// ---------------------------------------------------------------- sockets

void BgpNeigh::initiate_outgoing(const BgpNeighCtx& ctx) {
  BgpNeighConn& out = rw.outgoing;
  if (out.sock || out.dial.connecting) {
    QDEBUG("{} Initiate Outgoing: the connection already has a socket", text());
    return;
  }
  const MonoInstant now = ctx.clock();
  if (out.dial.next_attempt && now < *out.dial.next_attempt) {
    // A peer that keeps failing the session must not make us redial in a
    // tight loop; the loop's poll starts the attempt once the delay is over.
    out.dial.deferred = true;
    QDEBUG("{} Initiate Outgoing deferred: the next attempt is due in {}", text(),
           duration_debug(*out.dial.next_attempt - now));
    return;
  }
  out.dial.deferred = false;
  out.dial.last_attempt = now;
  out.dial.next_attempt = now + REDIAL_DELAY;

  Fd sock(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!sock.valid()) {
    QBGP_DIAL(Level::Error, ctx, "{} Initiate Outgoing failed to create socket: {}", text(), Error::last_os());
    retry_after_failure();
    return;
  }
  // Before the connect, so that the handshake already carries them.
  if (auto r = set_bgp_sock_opts(sock.get()); !r) {
    QBGP_DIAL(Level::Error, ctx, "{} Initiate Outgoing failed to set socket options: {}", text(), r.error());
  }
  const sockaddr_in sa = sockaddr_v4(ipv4_addr, ctx.peer_port);
  if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) {
    finish_connect(ctx, std::move(sock), 0);
    return;
  }
  const int err = errno;
  // Interrupted or not, a non-blocking connect goes on in the kernel.
  if (err == EINPROGRESS || err == EINTR) {
    QDEBUG("{} Initiate Outgoing connect to {}:{} in progress on {}", text(), ipv4_addr, ctx.peer_port,
           base::dbg(sock));
    out.dial.connecting = std::move(sock);
    return;
  }
  finish_connect(ctx, std::move(sock), err);
}

void BgpNeigh::poll_outgoing(const BgpNeighCtx& ctx) {
  BgpDial& dial = rw.outgoing.dial;
  if (dial.connecting) {
    pollfd p{dial.connecting->get(), POLLOUT, 0};
    const int n = ::poll(&p, 1, 0);
    if (n < 0) {
      if (errno != EINTR) QERROR("{} Outgoing connect poll failed: {}", text(), Error::last_os());
      return;
    }
    if (n == 0) return;  // still connecting
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(dial.connecting->get(), SOL_SOCKET, SO_ERROR, &err, &len) < 0) err = errno;
    Fd sock = std::move(*dial.connecting);
    dial.connecting.reset();
    finish_connect(ctx, std::move(sock), err);
    return;
  }
  if (dial.deferred && (!dial.next_attempt || ctx.clock() >= *dial.next_attempt)) {
    dial.deferred = false;
    // Only a connection still waiting to dial dials.
    if (get_state(BgpNeighConnType::Outgoing) == FsmState::Connect && !rw.outgoing.sock) initiate_outgoing(ctx);
  }
}

void BgpNeigh::finish_connect(const BgpNeighCtx& ctx, Fd sock, int err) {
  if (err != 0) {
    QBGP_DIAL(Level::Warn, ctx, "{} Initiate Outgoing failed to TCP connect to {}:{}: {}", text(), ipv4_addr,
              ctx.peer_port, Error::os(err));
    // `sock` closes here; it was never queued for epoll. The connection
    // stays in Connect without a socket until the retry.
    retry_after_failure();
    return;
  }
  const std::int32_t fd = sock.get();
  if (add_socket(ctx, BgpNeighConnType::Outgoing, std::move(sock))) {
    // No event: the connection stays in Connect until the peer's first data.
    ctx.send_to_system.push_back(
        InternalEvent::EpollAdd{fd, EpollUserData{EpollUserDataType::TcpBgpConnect, ipv4_addr.to_u32()}});
  }
}

void BgpNeigh::retry_after_failure() {
  BgpDial& dial = rw.outgoing.dial;
  if (!dial.last_attempt) return;  // nothing was tried yet
  dial.next_attempt = *dial.last_attempt + dial.delay;
  dial.deferred = true;
  QDEBUG("{} Initiate Outgoing next attempt {} after the last one", text(), duration_debug(dial.delay));
  dial.delay = std::min(dial.delay * 2, REDIAL_DELAY_MAX);
}

void BgpNeigh::poll(const BgpNeighCtx& ctx) {
  poll_outgoing(ctx);
  expire_open_wait(ctx, BgpNeighConnType::Outgoing);
  expire_open_wait(ctx, BgpNeighConnType::Incoming);
}

std::optional<MonoInstant> BgpNeigh::next_poll(MonoInstant now) const {
  std::optional<MonoInstant> at;
  const BgpDial& dial = rw.outgoing.dial;
  if (dial.connecting) at = now + CONNECT_POLL_INTERVAL;
  if (dial.deferred) at = earliest(at, dial.next_attempt.value_or(now));
  for (const BgpNeighConn* c : {&rw.outgoing, &rw.incoming}) {
    const FsmState state = c->attrs.get_state();
    if (!c->sock || !c->attached_at || state == FsmState::OpenConfirm || state == FsmState::Established) continue;
    at = earliest(at, *c->attached_at + OPEN_WAIT);
  }
  return at;
}

void BgpNeigh::expire_open_wait(const BgpNeighCtx& ctx, BgpNeighConnType conn_type) {
  const BgpNeighConn& c = conn(conn_type);
  const FsmState state = c.attrs.get_state();
  if (!c.sock || !c.attached_at || state == FsmState::OpenConfirm || state == FsmState::Established) return;
  if (ctx.clock() - *c.attached_at < OPEN_WAIT) return;
  QWARN("{} {} closing {}: no OPEN from the peer within {}", text(), conn_type, base::dbg(*c.sock),
        duration_debug(OPEN_WAIT));
  restart(ctx, conn_type);
}

void BgpNeigh::restart(const BgpNeighCtx& ctx, BgpNeighConnType conn_type) {
  close_socket(ctx, conn_type);
  new_state(ctx, conn_type, FsmState::Idle);
}

bool BgpNeigh::add_socket(const BgpNeighCtx& ctx, BgpNeighConnType conn_type, Fd new_sock) {
  BgpNeighConn& c = conn(conn_type);
  if (c.sock) {
    QBGP_WARN(rx_warn.extra, ctx.clock(), "{} New sock {}, but we already have sock {}", conn_type, base::dbg(new_sock),
              base::dbg(*c.sock));
  }
  return c.add_socket(std::move(new_sock), ctx.clock());
}

bool BgpNeigh::add_incoming(const BgpNeighCtx& ctx, Fd new_sock) {
  const BgpNeighConn& held = rw.incoming;
  if (held.sock && held.last_rx && ctx.clock() - *held.last_rx > DEAD_PEER_DETECTION) {
    // The peer is connecting again while the connection we hold has heard
    // nothing from it for longer than a dead peer's connection lives: the
    // held one is taken for dead.
    QWARN("{} Incoming {} has received nothing for {}: replaced by the new connection {}", text(),
          base::dbg(*held.sock), duration_debug(ctx.clock() - *held.last_rx), base::dbg(new_sock));
    restart(ctx, BgpNeighConnType::Incoming);
  }
  return add_socket(ctx, BgpNeighConnType::Incoming, std::move(new_sock));
}

void BgpNeigh::close_socket(const BgpNeighCtx& ctx, BgpNeighConnType conn_type) {
  conn(conn_type).close_socket(ctx.send_to_system);
}

// ---------------------------------------------------------------- sending

BgpMsgOpen BgpNeigh::own_open(const BgpConf& bgp_conf) {
  BgpMsgOpen open;
  open.as_id = bgp_conf.local_as_id;
  open.hold_time = BGP_HOLD_TIME;
  open.bgp_id = bgp_conf.local_id;
  open.opt_param_len = 0;
  return open;
}

void BgpNeigh::send_open(const BgpNeighCtx& ctx, BgpNeighConnType conn_type, const BgpMsgOpen& bgp_open) {
  BufRw buf = local::bgp_buf_pool_take_write();
  if (auto r = bgp_open.write_be_with_hdr(buf); !r) {
    QERROR("{} Send Failed write to buffer {}: {}", text(), bgp_open, r.error());
    return;
  }
  sock_send(ctx, conn_type, buf, BgpMsgType::Open);
}

void BgpNeigh::send_keepalive(const BgpNeighCtx& ctx, BgpNeighConnType conn_type) {
  BufRw buf = local::bgp_buf_pool_take_write();
  if (auto r = packet::bgp::keepalive_hdr().write_be(buf); !r) {
    QERROR("{} {} Send Failed write to buffer {}: {}", text(), conn_type, BgpMsgType::Keepalive, r.error());
    return;
  }
  sock_send(ctx, conn_type, buf, BgpMsgType::Keepalive);
}

void BgpNeigh::send_notify(const BgpNeighCtx& ctx, BgpNeighConnType conn_type, const BgpNotify& bgp_notify) {
  BufRw buf = local::bgp_buf_pool_take_write();
  if (auto r = bgp_notify.write_be_with_hdr(buf); !r) {
    QERROR("{} {} Send Failed write to buffer {}: {}", text(), conn_type, bgp_notify, r.error());
    return;
  }
  sock_send(ctx, conn_type, buf, BgpMsgType::Notify);
}

void BgpNeigh::sock_send(const BgpNeighCtx& ctx, BgpNeighConnType conn_type, const BufRw& tx_pak, BgpMsgType msg_type) {
  const BgpNeighConn& c = conn(conn_type);
  if (!c.sock) {
    QBGP_ERROR(rx_warn.send, ctx.clock(), "{} {} Socket Send '{}' Failed: No socket", text(), conn_type, msg_type);
    return;
  }
  sock_send_internal(ctx, *c.sock, conn_type, tx_pak, msg_type);
}

void BgpNeigh::sock_send_internal(const BgpNeighCtx& ctx, const Fd& sock, BgpNeighConnType conn_type,
                                  const BufRw& tx_pak, BgpMsgType msg_type) {
  const auto payload = tx_pak.get_payload();
  // MSG_DONTWAIT: a peer that stops reading must not stop the loop.
  const ssize_t n = ::send(sock.get(), payload.data(), payload.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n < 0) {
    // A peer that resets its connections makes every one of them fail a
    // send.
    const Error err = Error::last_os();
    QBGP_ERROR(rx_warn.send, ctx.clock(), "{} {} Socket Send Failed {}: {}", text(), conn_type, msg_type, err);
    return;
  }
  QDEBUG("{} {} Socket Send {} {} bytes", text(), conn_type, msg_type, n);
}

// ---------------------------------------------------------------- receiving

void BgpNeigh::recv_initial_incoming(const BgpNeighCtx& ctx) {
  fsm(ctx, BgpNeighConnType::Incoming, FsmEvent::TcpConnectionConfirmed);
  recv(ctx, BgpNeighConnType::Incoming);
}

void BgpNeigh::recv(const BgpNeighCtx& ctx, BgpNeighConnType conn_type) {
  BufRw rx_pak = local::bgp_buf_pool_take_read();
  SockRead got;
  {
    const BgpNeighConn& c = conn(conn_type);
    if (!c.sock) {
      QERROR("{} Recv {} but missing {} sock", text(), conn_type, conn_type);
      return;
    }
    got = recv_sock(ctx, *c.sock, rx_pak, conn_type);
  }
  switch (got.kind) {
    case SockRead::Kind::Data:
      conn(conn_type).last_rx = ctx.clock();
      recv_stream(ctx, conn_type, rx_pak);
      break;
    case SockRead::Kind::NoData: break;
    case SockRead::Kind::Closed:
    case SockRead::Kind::Failed: connection_fails(ctx, conn_type); break;
  }
}

void BgpNeigh::recv_stream(const BgpNeighCtx& ctx, BgpNeighConnType conn_type, BufRw& rx_pak) {
  // Whatever the peer sent, its first data acknowledges our connection,
  // also when it is not yet a whole message.
  if (conn_type == BgpNeighConnType::Outgoing && get_state(conn_type) == FsmState::Connect) {
    fsm(ctx, conn_type, FsmEvent::TcpCrAcked);
  }
  {
    std::vector<std::uint8_t>& stream = conn(conn_type).rx_stream;
    const auto raw = rx_pak.raw();
    stream.insert(stream.end(), raw.begin() + static_cast<std::ptrdiff_t>(rx_pak.position()),
                  raw.begin() + static_cast<std::ptrdiff_t>(rx_pak.pos_end()));
  }
  // The read is taken whole: it goes back to the pool with nothing unread.
  rx_pak.set_position(rx_pak.pos_end());
  // Each whole message in turn: a peer may send its OPEN and KEEPALIVE in
  // one segment, and nothing more after them.
  for (;;) {
    std::vector<std::uint8_t>& stream = conn(conn_type).rx_stream;
    if (stream.size() < packet::bgp::HDR_LEN) return;
    const std::size_t len = (std::size_t{stream[16]} << 8) | stream[17];
    // A length the header check refuses cannot frame the stream: what was
    // read goes to that check as it is.
    const bool framed = len >= packet::bgp::HDR_LEN && len <= packet::bgp::MSG_LEN_MAX;
    if (framed && stream.size() < len) return;  // the rest comes with a later read
    BufRw msg = local::bgp_buf_pool_take_read();
    msg.reset();
    auto room = msg.get_payload_raw();
    const std::size_t take = std::min(framed ? len : stream.size(), room.size());
    std::copy_n(stream.begin(), take, room.begin());
    msg.set_pos_end(msg.position() + take);
    stream.erase(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(take));
    // A bad header leaves the stream without framing (nothing after it is
    // trusted: a peer must not earn a NOTIFICATION per garbage record),
    // and a message that ended the connection ends the stream with it.
    const bool framed_ok = recv_pak(ctx, conn_type, msg);
    drop_unread(ctx, conn_type, msg);
    if (!framed_ok || !conn(conn_type).sock) {
      conn(conn_type).rx_stream.clear();
      return;
    }
  }
}

SockRead BgpNeigh::recv_sock(const BgpNeighCtx& ctx, const Fd& sock, BufRw& rx_pak, BgpNeighConnType conn_type) {
  rx_pak.reset();
  auto room = rx_pak.get_payload_raw();
  const ssize_t n = ::recv(sock.get(), room.data(), room.size(), MSG_DONTWAIT);
  if (n > 0) {
    QDEBUG("{} Recv {} {} bytes", text(), conn_type, n);
    rx_pak.set_pos_end(rx_pak.position() + static_cast<std::uint64_t>(n));
    QTRACE("packet payload {}", payload_text(rx_pak));
    return {SockRead::Kind::Data, static_cast<std::size_t>(n)};
  }
  // The peer closes or breaks its connections as often as it likes.
  if (n == 0) {
    QBGP_WARN(rx_warn.conn, ctx.clock(), "{} Recv {} 0 bytes from BGPv4 connected socket {}", text(), conn_type,
              base::dbg(sock));
    return {SockRead::Kind::Closed, 0};
  }
  const int err = errno;
  if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) {
    // Nothing yet (the read after an accept is not prompted by epoll).
    QDEBUG("{} Recv {} no data yet on {}", text(), conn_type, base::dbg(sock));
    return {SockRead::Kind::NoData, 0};
  }
  QBGP_ERROR(rx_warn.conn, ctx.clock(), "{} Recv {} failed {}: {}", text(), conn_type, base::dbg(sock), Error::os(err));
  return {SockRead::Kind::Failed, 0};
}

void BgpNeigh::connection_fails(const BgpNeighCtx& ctx, BgpNeighConnType conn_type) {
  const FsmState before = get_state(conn_type);
  // The dead socket is closed first, whatever the state, so that it is
  // never read again (a closed peer leaves it readable for ever); closed
  // after the event it would take with it the dial that a restart from
  // OpenConfirm or Established has just begun.
  close_socket(ctx, conn_type);
  fsm(ctx, conn_type, FsmEvent::TcpConnectionFails);
  // A connection left without its socket starts over (Idle goes on to
  // Connect): Active would ignore the next accepted connection, and an
  // outgoing connection in Connect would never dial again. An incoming
  // connection in Connect is already waiting for the next one, and one
  // that reached Connect through Idle (from OpenConfirm or Established)
  // has already started over (once: its failure counts once towards the
  // dial delay).
  const FsmState state = get_state(conn_type);
  if (state == FsmState::Active ||
      (conn_type == BgpNeighConnType::Outgoing && state == FsmState::Connect && before == FsmState::Connect)) {
    new_state(ctx, conn_type, FsmState::Idle);
  }
}

bool BgpNeigh::recv_pak(const BgpNeighCtx& ctx, BgpNeighConnType conn_type, BufRw& rx_pak) {
  auto hdr = Hdr::read_be(rx_pak);
  if (!hdr) {
    QBGP_WARN(rx_warn.hdr, ctx.clock(), "{} Recv {}, failed to read BGP Header: {}", text(), conn_type, hdr.error());
    if (const auto* sub = hdr.error().subcode()) {
      // In every state the answer ends the connection: nothing after a
      // bad header can be framed.
      send_notify(ctx, conn_type, BgpNotify{BgpErrCode::HdrMsgErr, *sub});
      fsm(ctx, conn_type, FsmEvent::RxMsgBgpHdrErr);
    }
    return false;
  }
  QTRACE("{} Recv {} {}", text(), conn_type, *hdr);

  switch (hdr->msg_type) {
    case BgpMsgType::Open: recv_open(ctx, conn_type, rx_pak); break;
    case BgpMsgType::Notify: recv_notify(ctx, conn_type, rx_pak); break;
    case BgpMsgType::Keepalive: recv_keepalive(ctx, conn_type); break;
    case BgpMsgType::Update:
      // Its body is not read: skipped whole, it is not left unread. The
      // state decides what the message itself means.
      rx_pak.set_position(rx_pak.pos_end());
      fsm(ctx, conn_type, FsmEvent::RxMsgUpdateMsg);
      break;
  }
  return true;
}

void BgpNeigh::drop_unread(const BgpNeighCtx& ctx, BgpNeighConnType conn_type, BufRw& msg) {
  const auto rest = msg.get_payload();
  if (rest.empty()) return;
  std::uint64_t held = 0;
  // The dump is made only for a line that is written.
  if (base::log::enabled(Level::Warn, LOG_TARGET) && rx_warn.unread.allow(ctx.clock(), held)) {
    const std::size_t shown = std::min(rest.size(), UNREAD_SHOWN);
    std::string bytes;
    base::debug_list(bytes, rest.first(shown));
    QWARN("{} Recv {} left {} bytes of a message unread, the first {}: {}{}", text(), conn_type, rest.size(), shown,
          bytes, base::log::suppressed_suffix(held));
  }
  msg.set_position(msg.pos_end());
}

void BgpNeigh::recv_open(const BgpNeighCtx& ctx, BgpNeighConnType conn_type, BufRw& rx_pak) {
  auto open = BgpMsgOpen::read_be(rx_pak);
  if (!open) {
    QBGP_WARN(rx_warn.open, ctx.clock(), "{} Recv {}, failed to read BGP Open Msg: {}", text(), conn_type,
              open.error());
    if (const auto* sub = open.error().subcode()) {
      send_notify(ctx, conn_type, BgpNotify{BgpErrCode::OpenMsgErr, *sub});
    }
    fsm(ctx, conn_type, FsmEvent::RxMsgBgpOpenErr);
    return;
  }
  QDEBUG("{} Recv {} {}", text(), conn_type, *open);

  if (open->as_id != as_id) {
    QBGP_WARN(rx_warn.open, ctx.clock(), "FIXME: Neigh AS mismatch, expected {}, got {}", as_id, open->as_id);
    send_notify(ctx, conn_type,
                BgpNotify{BgpErrCode::OpenMsgErr,
                          packet::bgp::OpenMsgErrSubcode::make(packet::bgp::OpenMsgErrSubcode::Kind::BadPeerAs)});
    fsm(ctx, conn_type, FsmEvent::RxMsgBgpOpenErr);
    return;
  }

  if (rw.bgp_id != open->bgp_id) {
    // A change of identifier is worth a warning; the first one is not.
    if (rw.bgp_id) {
      QBGP_WARN(rx_warn.open, ctx.clock(), "{} Recv {} updating BgpId: {} -> {}", text(), conn_type,
                base::dbg(rw.bgp_id), open->bgp_id);
    } else {
      QDEBUG("{} Recv {} updating BgpId: {} -> {}", text(), conn_type, base::dbg(rw.bgp_id), open->bgp_id);
    }
    rw.bgp_id = open->bgp_id;
  }
  fsm(ctx, conn_type, FsmEvent::RxMsgBgpOpen);
}

void BgpNeigh::recv_notify(const BgpNeighCtx& ctx, BgpNeighConnType conn_type, BufRw& rx_pak) {
  // Never answered: a NOTIFICATION about a NOTIFICATION helps nobody.
  // Readable or not, it ends a session in OpenConfirm or Established.
  auto notify = BgpNotify::read_be(rx_pak, rx_pak.payload_len());
  if (!notify) {
    QBGP_WARN(rx_warn.notify, ctx.clock(), "{} Recv {} failed to read BGP Notify Msg: {}", text(), conn_type,
              notify.error());
    fsm(ctx, conn_type, FsmEvent::RxMsgNotifMsg);
    return;
  }
  QBGP_WARN(rx_warn.notify, ctx.clock(), "{} Recv {}", text(), *notify);
  const auto* open_sub = std::get_if<packet::bgp::OpenMsgErrSubcode>(&notify->error_subcode.v);
  const bool version_err = notify->error_code == BgpErrCode::OpenMsgErr && open_sub != nullptr &&
                           open_sub->kind == packet::bgp::OpenMsgErrSubcode::Kind::UnsupportedVersion;
  fsm(ctx, conn_type, version_err ? FsmEvent::RxMsgNotifMsgVerErr : FsmEvent::RxMsgNotifMsg);
}

void BgpNeigh::recv_keepalive(const BgpNeighCtx& ctx, BgpNeighConnType conn_type) {
  fsm(ctx, conn_type, FsmEvent::RxMsgKeepAliveMsg);
}

}  // namespace quarnrtd::bgp
