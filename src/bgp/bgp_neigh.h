// A configured BGP neighbour: its two TCP connections, their state
// machines, the messages sent on them and the receiving of the peer's
// messages.
//
// Each neighbour has an outgoing connection, which this speaker dials to
// the peer's port 179, and an incoming one, to which the instance attaches
// a connection the peer opened. Each runs its own copy of the state machine
// (bgp_fsm.h); nothing coordinates the two, so both may reach Established.
// A connection owns its socket: it alone opens, reads, writes and closes
// it. Closing a socket also drops any registration of it still waiting in
// the internal event queue, so a descriptor number the kernel reuses is
// never registered under the closed socket's tag; only the registration of
// a new socket goes to the main loop, as `InternalEvent::EpollAdd`.
//
// The thread never waits here. The outgoing connect is non-blocking: the
// attempt returns at once and `poll_outgoing`, run once per loop pass,
// finishes it when the socket becomes writable (SO_ERROR decides success or
// failure); a success attaches the socket and queues its registration under
// `TcpBgpConnect`. Consecutive attempts are at least `REDIAL_DELAY` apart:
// an attempt asked for sooner waits for `poll_outgoing`. One that fails
// (refused, unreachable, timed out) or whose connection ends short of
// Established is followed by the next after the dial delay, which starts
// at `REDIAL_DELAY` and doubles with each such failure up to
// `REDIAL_DELAY_MAX`; it starts over when a connection of the neighbour
// reaches Established. Reads never wait for data.
//
// Every socket carries TCP keepalive (bgp_sock.h), so a peer that vanished
// without closing fails its connection within DEAD_PEER_DETECTION. Two
// limits keep a connection from holding a neighbour for ever: one that has
// not had the peer's OPEN within `OPEN_WAIT` of being attached is closed
// (the loop's `poll` checks), and a new connection from the neighbour
// replaces a held incoming one that has received nothing for longer than
// DEAD_PEER_DETECTION; otherwise the held one stays and the new one is
// closed.
//
// Lines that a peer can repeat at will are limited per neighbour and kind
// (BgpNeighRxWarn), each written with the count of those held back since
// the last one: what it sends that is refused or not acted on (a bad
// header, a refused OPEN, an UPDATE, an ignored event, bytes of a message
// left unread), its connections that end or are refused beside a held one,
// at most once per `RX_WARN_INTERVAL`; what says why and when a session
// ends or comes up (a received NOTIFICATION, the change to or from
// Established), at most once per `SESSION_LOG_INTERVAL`; a dial that
// failed, which a peer that refuses repeats with every attempt and every
// neighbour of an unreachable network at once, at most once per
// `DIAL_WARN_INTERVAL`, the others at debug level. A dump of unread bytes
// shows at most the first `UNREAD_SHOWN` of them.
//
// Order within one received message: the header, then the body, then the
// NOTIFICATION that answers a malformed one, then the state-machine event
// (whose NOTIFICATION answers a message the state does not allow).
// A message that ends the connection ends its stream too: nothing after it
// is read. In every state that is a bad header (the stream has lost its
// framing) and a refused OPEN; in OpenSent, OpenConfirm and Established a
// received NOTIFICATION too, and before Established a message the state
// does not allow (a KEEPALIVE in OpenSent, an UPDATE): the connection is
// closed and starts over as a failed one does (Idle, then Connect). A read
// of 0 bytes or a read error closes the socket, then raises
// `TcpConnectionFails`; a connection that this leaves in Active, or an
// outgoing one left in Connect without a dial, is restarted (Idle, then
// Connect) to dial again or wait for the next accepted connection.
#pragma once

#include <array>
#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/src/debug.h"
#include "base/src/ip.h"
#include "base/src/log.h"
#include "base/src/log_limit.h"
#include "bufrw/src/bufrw.h"
#include "packet/src/bgp.h"
#include "src/bgp/bgp_conf.h"
#include "src/bgp/bgp_fsm.h"
#include "src/bgp/bgp_sock.h"
#include "src/core/fd.h"
#include "src/core/internal_event.h"
#include "src/core/timer.h"

namespace quarnrtd::bgp {

using packet::bgp::BgpAsId2;
using packet::bgp::BgpId;

inline constexpr std::uint16_t BGP_PORT = 179;
// The hold time every connection keeps and every OPEN carries, seconds.
inline constexpr std::uint16_t BGP_HOLD_TIME = 240;
// The least time between two outgoing connection attempts of a neighbour,
// and the first wait after a failed connect.
inline constexpr std::chrono::seconds REDIAL_DELAY{1};
// The longest wait between attempts, reached by doubling after failures.
inline constexpr std::chrono::seconds REDIAL_DELAY_MAX{60};
// How long an attached connection may wait for the peer's OPEN.
inline constexpr std::chrono::seconds OPEN_WAIT{30};
// How often a connect in progress is looked at (it is not registered
// with epoll until it has succeeded).
inline constexpr std::chrono::milliseconds CONNECT_POLL_INTERVAL{100};
// The least time between two warnings of one kind about received messages.
inline constexpr std::chrono::seconds RX_WARN_INTERVAL{60};
// The least time between two warnings about a neighbour's failed dials:
// well above the longest dial delay, so that a neighbour that stays out of
// reach costs a line per interval rather than one per attempt.
inline constexpr std::chrono::minutes DIAL_WARN_INTERVAL{10};
// The least time between two lines of one kind about a session's end or
// start: short, so that each of an ordinary life is seen.
inline constexpr std::chrono::seconds SESSION_LOG_INTERVAL{1};
// Bytes of an unread remainder shown in its warning.
inline constexpr std::size_t UNREAD_SHOWN = 64;

enum class BgpNeighConnType : std::uint8_t { Outgoing = 0, Incoming = 1 };
std::string_view to_string(BgpNeighConnType t);
inline void debug_fmt(std::string& out, BgpNeighConnType t) { out.append(to_string(t)); }

// What a neighbour takes from the BGP instance: the configuration for the
// OPEN, the queue for epoll registrations and the clock that spaces the
// outgoing attempts. `peer_port` is the peers' port: 179, except in tests
// whose peers listen elsewhere.
struct BgpNeighCtx {
  const BgpConf& bgp_conf;
  InternalEventQueue& send_to_system;
  const MonoClock& clock;
  std::uint16_t peer_port = BGP_PORT;
};

// The state of the outgoing connection's dialling; not part of the record
// form, which shows only what the session has.
struct BgpDial {
  // A non-blocking connect still in progress; the socket becomes the
  // connection's only once it has succeeded.
  std::optional<Fd> connecting;
  // When the last attempt started.
  std::optional<MonoInstant> last_attempt;
  // No attempt starts before this instant: REDIAL_DELAY after the last
  // one, or `delay` after it when it failed.
  std::optional<MonoInstant> next_attempt;
  // The spacing after the next failed attempt: REDIAL_DELAY, doubled by
  // each failure up to REDIAL_DELAY_MAX.
  std::chrono::seconds delay = REDIAL_DELAY;
  // An attempt is wanted but waits for `next_attempt`.
  bool deferred = false;
};

// The neighbour's limits on the lines its peer can repeat at will, one per
// kind, so that a flood of one kind hides no other; not part of the record
// form.
struct BgpNeighRxWarn {
  using Limiter = base::log::LogLimiter;
  Limiter unread{RX_WARN_INTERVAL};  // bytes of a message left unread
  Limiter hdr{RX_WARN_INTERVAL};     // a header refused with a NOTIFICATION
  Limiter open{RX_WARN_INTERVAL};    // an OPEN refused, or a changed identifier
  Limiter conn{RX_WARN_INTERVAL};    // a connection the peer closed or broke
  Limiter send{RX_WARN_INTERVAL};    // a send that failed
  Limiter extra{RX_WARN_INTERVAL};   // a connection refused beside a held one
  // A dial that failed (refused, unreachable, no socket to be had).
  Limiter dial{DIAL_WARN_INTERVAL};
  // The state machine's notes of events it does not act on or refuses
  // (an UPDATE among them), per event.
  std::array<Limiter, FSM_EVENT_COUNT> fsm_note = limiters<FSM_EVENT_COUNT>(RX_WARN_INTERVAL);
  Limiter notify{SESSION_LOG_INTERVAL};  // a NOTIFICATION received, readable or not
  // A connection's change to or from Established, per connection type.
  std::array<Limiter, 2> up = limiters<2>(SESSION_LOG_INTERVAL);
  std::array<Limiter, 2> down = limiters<2>(SESSION_LOG_INTERVAL);

  template <std::size_t N>
  static std::array<Limiter, N> limiters(std::chrono::nanoseconds interval) {
    std::array<Limiter, N> out;
    out.fill(Limiter(interval));
    return out;
  }
};

// A line at `lvl` under the file's LOG_TARGET when `limiter` allows one at
// `now`, ending with the count of lines it held back; the format's
// arguments follow. Nothing is formatted or counted while the level is off.
#define QBGP_LIMITED(lvl, limiter, now, fmt_text, ...)                                                             \
  do {                                                                                                             \
    if (::base::log::enabled((lvl), LOG_TARGET)) {                                                                 \
      std::uint64_t qbgp_held_ = 0;                                                                                \
      if ((limiter).allow((now), qbgp_held_)) {                                                                    \
        ::base::log::write((lvl), LOG_TARGET,                                                                      \
                           ::fmt::format(fmt_text "{}", __VA_ARGS__, ::base::log::suppressed_suffix(qbgp_held_))); \
      }                                                                                                            \
    }                                                                                                              \
  } while (0)
#define QBGP_WARN(limiter, now, ...) QBGP_LIMITED(::base::log::Level::Warn, limiter, now, __VA_ARGS__)
#define QBGP_ERROR(limiter, now, ...) QBGP_LIMITED(::base::log::Level::Error, limiter, now, __VA_ARGS__)

// One of a neighbour's two connections.
struct BgpNeighConn {
  BgpNeighConnType conn_type = BgpNeighConnType::Outgoing;
  SessionAttrs attrs;
  std::chrono::seconds hold_time{BGP_HOLD_TIME};
  std::optional<Fd> sock;
  // When `sock` was attached, and when it last gave us bytes (the attach
  // counts); neither is part of the record form.
  std::optional<MonoInstant> attached_at;
  std::optional<MonoInstant> last_rx;
  BgpDial dial;  // the outgoing connection only
  // Bytes of the stream read but not yet taken as whole messages: a
  // message may arrive over several reads, and one read may carry several.
  std::vector<std::uint8_t> rx_stream;

  // Stores the socket, attached at `now`, and returns true; a connection
  // that already holds one keeps it, closes `new_sock` and returns false.
  bool add_socket(Fd new_sock, MonoInstant now);
  // Closes the held socket (if any) and an unfinished connect, dropping
  // their queued epoll registrations from `queue`.
  void close_socket(InternalEventQueue& queue);

  // BgpNeighConn { conn_type: Outgoing, attrs: SessionAttrs { ... }, hold_time: 240s, sock: None }
  void debug_fmt(std::string& out) const;
};

// The neighbour's changing part.
struct BgpNeighRw {
  // From the last good OPEN on either connection.
  std::optional<BgpId> bgp_id;
  BgpNeighConn outgoing;
  BgpNeighConn incoming;

  void debug_fmt(std::string& out) const;
};

// What one read from a socket gave.
struct SockRead {
  enum class Kind : std::uint8_t {
    Data,    // `count` bytes, now the buffer's payload
    NoData,  // nothing to read yet; the socket is fine
    Closed,  // the peer closed the connection (0 bytes)
    Failed,  // the read failed
  };
  Kind kind = Kind::NoData;
  std::size_t count = 0;
};

class BgpNeigh {
 public:
  base::Ipv4Addr ipv4_addr;
  BgpAsId2 as_id;
  BgpNeighRw rw;
  BgpNeighRxWarn rx_warn;

  // Both connections Idle, no identifier, no socket. Logs "New " and the
  // record form.
  static BgpNeigh make(base::Ipv4Addr ipv4_addr, BgpAsId2 as_id, std::uint16_t hold_time);

  BgpNeigh(BgpNeigh&&) noexcept = default;
  BgpNeigh& operator=(BgpNeigh&&) noexcept = default;
  BgpNeigh(const BgpNeigh&) = delete;
  BgpNeigh& operator=(const BgpNeigh&) = delete;

  // "192.0.2.2/None BgpAsId2(200)": the prefix of every log line about the
  // neighbour.
  std::string text() const;
  // BgpNeigh { ipv4_addr: ..., as_id: ..., rw: BgpNeighRw { ... } }
  void debug_fmt(std::string& out) const;

  BgpNeighConn& conn(BgpNeighConnType t) { return t == BgpNeighConnType::Outgoing ? rw.outgoing : rw.incoming; }
  const BgpNeighConn& conn(BgpNeighConnType t) const {
    return t == BgpNeighConnType::Outgoing ? rw.outgoing : rw.incoming;
  }

  // ------------------------------------------------ state machine

  // AdminManualStart on the connection.
  void start(const BgpNeighCtx& ctx, BgpNeighConnType conn_type);
  // One step of the connection's machine.
  void fsm(const BgpNeighCtx& ctx, BgpNeighConnType conn_type, FsmEvent event);
  // The state change and the new state's entry action; nothing at all when
  // the state does not change.
  void new_state(const BgpNeighCtx& ctx, BgpNeighConnType conn_type, FsmState state);
  FsmState get_state(BgpNeighConnType conn_type) const { return conn(conn_type).attrs.get_state(); }
  void set_state(BgpNeighConnType conn_type, FsmState state) { conn(conn_type).attrs.set_state(state); }

  // ------------------------------------------------ sockets

  // Starts a non-blocking connect to the peer, or defers it until the
  // dial delay since the previous attempt has passed.
  void initiate_outgoing(const BgpNeighCtx& ctx);
  // Once per loop pass: `poll_outgoing`, then `expire_open_wait` on both
  // connections. Never waits.
  void poll(const BgpNeighCtx& ctx);
  // When `poll` next has something to do, at the latest: a connect in
  // progress is looked at every CONNECT_POLL_INTERVAL, a deferred dial at
  // its attempt time, a connection still without the peer's OPEN at the
  // end of OPEN_WAIT. None when nothing waits.
  std::optional<MonoInstant> next_poll(MonoInstant now) const;
  // Finishes a connect in progress that has completed, or starts a
  // deferred attempt whose time has come.
  void poll_outgoing(const BgpNeighCtx& ctx);
  // Closes the connection, and starts it over, when it holds a socket
  // attached OPEN_WAIT ago or more and has not had the peer's OPEN.
  void expire_open_wait(const BgpNeighCtx& ctx, BgpNeighConnType conn_type);
  // See BgpNeighConn::add_socket; attached at the context's clock. A
  // refusal is logged (a warning, limited: the peer may connect again and
  // again while one is held).
  bool add_socket(const BgpNeighCtx& ctx, BgpNeighConnType conn_type, Fd new_sock);
  // An accepted connection from the peer: a held incoming socket that has
  // received nothing for longer than DEAD_PEER_DETECTION is closed (the
  // connection starts over) to make room; then as `add_socket`.
  bool add_incoming(const BgpNeighCtx& ctx, Fd new_sock);
  void close_socket(const BgpNeighCtx& ctx, BgpNeighConnType conn_type);

  // Less, equal or greater: learned identifiers first (absent before
  // present, then in address order), then the neighbour addresses.
  std::strong_ordering cmp(const BgpNeigh& other) const;

  // ------------------------------------------------ sending

  // The OPEN this speaker sends: version 4, local AS, hold time 240, local
  // identifier, no optional parameters.
  static packet::bgp::BgpMsgOpen own_open(const BgpConf& bgp_conf);
  void send_open(const BgpNeighCtx& ctx, BgpNeighConnType conn_type, const packet::bgp::BgpMsgOpen& bgp_open);
  void send_keepalive(const BgpNeighCtx& ctx, BgpNeighConnType conn_type);
  void send_notify(const BgpNeighCtx& ctx, BgpNeighConnType conn_type, const packet::bgp::BgpNotify& bgp_notify);
  // Sends the buffer's payload on the connection's socket, or logs that
  // there is none.
  void sock_send(const BgpNeighCtx& ctx, BgpNeighConnType conn_type, const bufrw::BufRw& tx_pak,
                 packet::bgp::BgpMsgType msg_type);
  // One send call, never waiting; a short or failed send is logged
  // (limited: a peer's reset connections fail their sends), not retried.
  void sock_send_internal(const BgpNeighCtx& ctx, const Fd& sock, BgpNeighConnType conn_type,
                          const bufrw::BufRw& tx_pak, packet::bgp::BgpMsgType msg_type);

  // ------------------------------------------------ receiving

  // One read on the connection; every whole message it completes is handled.
  void recv(const BgpNeighCtx& ctx, BgpNeighConnType conn_type);
  // Right after the instance attached an accepted socket:
  // TcpConnectionConfirmed (which sends the OPEN), then one read that finds
  // whatever the peer has already sent.
  void recv_initial_incoming(const BgpNeighCtx& ctx);
  // One read into the whole buffer, never waiting; logs what it got (an
  // end or a failure limited: a peer may close or break its connections
  // as often as it likes).
  SockRead recv_sock(const BgpNeighCtx& ctx, const Fd& sock, bufrw::BufRw& rx_pak, BgpNeighConnType conn_type);
  // Appends a read to the connection's stream and handles each whole
  // message in it, in order; a partial one waits for the next read.
  void recv_stream(const BgpNeighCtx& ctx, BgpNeighConnType conn_type, bufrw::BufRw& rx_pak);
  // One whole message; false when its header is bad.
  bool recv_pak(const BgpNeighCtx& ctx, BgpNeighConnType conn_type, bufrw::BufRw& rx_pak);
  void recv_open(const BgpNeighCtx& ctx, BgpNeighConnType conn_type, bufrw::BufRw& rx_pak);
  void recv_notify(const BgpNeighCtx& ctx, BgpNeighConnType conn_type, bufrw::BufRw& rx_pak);
  void recv_keepalive(const BgpNeighCtx& ctx, BgpNeighConnType conn_type);

 private:
  BgpNeigh() = default;
  void fsm_note(const BgpNeighCtx& ctx, const FsmAction& action, BgpNeighConnType conn_type, FsmState state,
                FsmEvent event);
  // Logs (within its limit) and skips what the message handlers left
  // unread in `msg`, so that the buffer goes back to its pool empty.
  void drop_unread(const BgpNeighCtx& ctx, BgpNeighConnType conn_type, bufrw::BufRw& msg);
  // The end of a connect in progress: `err` 0 attaches the socket.
  void finish_connect(const BgpNeighCtx& ctx, Fd sock, int err);
  // After an attempt that failed or ended short of Established: the next
  // one is due the dial delay after it, and the delay doubles (up to
  // REDIAL_DELAY_MAX).
  void retry_after_failure();
  // Closes the connection's socket and starts it over from Idle.
  void restart(const BgpNeighCtx& ctx, BgpNeighConnType conn_type);
  // The peer closed the connection or the read failed.
  void connection_fails(const BgpNeighCtx& ctx, BgpNeighConnType conn_type);
};

}  // namespace quarnrtd::bgp

QUARNRTD_DEBUG_FORMATTER(quarnrtd::bgp::BgpNeighConnType)
QUARNRTD_DEBUG_FORMATTER(quarnrtd::bgp::BgpNeighConn)
QUARNRTD_DEBUG_FORMATTER(quarnrtd::bgp::BgpNeigh)
