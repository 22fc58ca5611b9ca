// The connections of the two view servers, served without ever blocking
// the loop.
//
// Each listener has one `ConnTable`. A connection moves one way only:
// accepted, then reading (its request bytes accumulate until the protocol
// calls them complete or failed), then writing (its pending answer goes out
// as the socket takes it), then closed; a failure at any point closes it
// with nothing more sent, but for a request longer than the table reads,
// which gets the protocol's refusal first (HTTP's 413 or 431), written
// like an answer. All of this happens as the descriptor becomes ready, so
// a slow or silent client only ever holds its own slot.
//
// The table enforces the limits both protocols share: at most 1028 request
// bytes, a request complete within 1 s of the accept, no connection left 5 s
// without a byte read, or without 64 KB (or the end of a part) written (a
// wait for its turn to produce does not count), at most 64 open
// connections, of which at most 32 from one source (a peer address over
// TCP, a user id over a Unix socket), and pending answers of both tables
// together, with the snapshots the answers in flight hold, within 256 MB,
// of which at most a quarter for one source. A new connection to a full
// table takes the place of the one idle longest without a whole request,
// if that one is at least a second old, so that idle connections cannot
// keep a client with a request out for long; otherwise it is refused. A
// new connection of a source that holds its share does the same among that
// source's own connections only: its idle ones stand against its next one
// on the terms they stand against anyone's in a full table. A connection
// whose answer is being written (a slow reader) is never closed for a
// newcomer, and still holds only its source's share.
//
// An answer is never cut for want of budget once its first byte is out:
// a long answer is held back until its first part is made (for a listing,
// until its snapshot is taken), and only then is its head written; from
// there on its parts are counted even past the cap (each part is small,
// and no new answer starts until the budget is back under it). An answer
// that cannot be had gets the protocol's refusal instead (HTTP's 503), or
// a close without a byte.
//
// Failed exchanges, connections closed to make room and refused
// connections are logged at most once a second per listener; the next line
// that is written says how many were held back. A listener whose accept
// fails for want of descriptors or memory is not watched for 100 ms. The
// protocols (command socket, HTTP) own only the request's completeness and
// the answer's text.
//
// The shared socket helpers (`OpSocket`, `op_io::`) live here too.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/src/debug.h"
#include "base/src/log.h"
#include "base/src/log_limit.h"
#include "base/src/result.h"
#include "src/core/epoll.h"
#include "src/core/timer.h"

namespace quarnrtd {

// ---------------------------------------------------------------- sockets

// An open socket descriptor of a server: move-only, closed on destruction.
class OpSocket {
 public:
  OpSocket() = default;
  explicit OpSocket(int fd) : fd_(fd) {}
  OpSocket(OpSocket&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  OpSocket& operator=(OpSocket&& o) noexcept;
  OpSocket(const OpSocket&) = delete;
  OpSocket& operator=(const OpSocket&) = delete;
  ~OpSocket() { close(); }

  int fd() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  // Gives up ownership without closing; the socket holds -1 afterwards.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void close();

  // OpSocket { fd: 5 }
  void debug_fmt(std::string& out) const;

 private:
  int fd_ = -1;
};

namespace op_io {

// The most request bytes a connection may send; one more fails the
// exchange.
inline constexpr std::size_t RX_BUF_LEN = 1028;

// An OS error described by the short text of its kind ("operation would
// block", "broken pipe", "connection reset", ...).
base::Error io_error(int errnum);

// Accepts one connection, non-blocking and close-on-exec. An empty result
// with no error means no connection is waiting.
base::Result<std::optional<OpSocket>> accept_one(int listener_fd);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_utf8(std::string_view text);

// True for an accept failure that consumed a pending connection, so that
// trying the next one cannot loop on the same failure.
bool accept_failure_is_transient(const base::Error& e);
// True for an accept failure for want of descriptors or memory, which
// leaves the connection queued.
bool accept_failure_is_exhaustion(const base::Error& e);

// Who is at the other end of a connected socket, as one key: the peer's
// IPv4 address over TCP, the peer's user id over a Unix socket (the kinds
// never share a key), 0 when neither can be read.
std::uint64_t peer_source(int fd);

// True when bytes the peer sent wait to be read (not at an end of stream).
bool request_waiting(int fd);

}  // namespace op_io

namespace op_conn {

// ---------------------------------------------------------------- limits

using Instant = std::chrono::steady_clock::time_point;
// Where a table reads the time; tests install a clock they move by hand.
using Clock = std::function<Instant()>;

inline constexpr std::size_t MAX_CONNS = 64;
// Connections of one table from one source: the rest of the table stays
// for everyone else.
inline constexpr std::size_t MAX_CONNS_PER_SOURCE = MAX_CONNS / 2;
// A connection to a full table is never closed to make room before this
// age: a client that sends its request a little late is not pushed out by
// a flood of new connections.
inline constexpr std::chrono::milliseconds MIN_AGE_TO_EVICT{1000};
// From the accept to a complete request.
inline constexpr std::chrono::milliseconds REQUEST_TIMEOUT{1000};
// Without a byte read or written, in any state.
inline constexpr std::chrono::milliseconds IDLE_TIMEOUT{5000};
// Pending answers of every connection of both listeners together.
inline constexpr std::size_t ANSWER_CAP = std::size_t{256} << 20;
// One source's pending answers may take this share of the cap (1/N).
inline constexpr std::size_t ANSWER_CAP_SOURCE_DIVISOR = 4;
// Releasing an answer above this size hands freed memory back to the OS.
inline constexpr std::size_t TRIM_ABOVE = std::size_t{1} << 20;
// One failure line (and one refused-connection line) per listener per
// this interval.
inline constexpr std::chrono::milliseconds LOG_INTERVAL{1000};
// The send buffer asked for on an accepted connection (the kernel doubles
// it): room for a few parts of a long answer, so that what is produced
// ahead of a client that stops reading stays small.
inline constexpr std::size_t SEND_BUF = std::size_t{128} << 10;
// Connections accepted on one readiness report of a listener; the rest
// wait for the next pass (the listener stays readable).
inline constexpr std::size_t ACCEPTS_PER_READY = 256;
// A writing connection must take this many bytes (or the end of the part
// it is sent) within IDLE_TIMEOUT, or it is closed: the slowest client
// served reads about 13 KB a second.
inline constexpr std::size_t PACE_BYTES = std::size_t{64} << 10;
// How long a listener is not watched after an accept failed for want of
// descriptors or memory: the connection stays queued, so the listener
// would be reported ready again at once, and every pass would spin on
// the same failure until a descriptor is freed.
inline constexpr std::chrono::milliseconds ACCEPT_PAUSE{100};

// Time one loop pass may spend producing answers. A long listing is
// produced a part at a time, the answers in flight taking turns, until the
// time is spent; the connections that become ready meanwhile are left
// unread (epoll reports them again) until the next pass. So the loop
// reads netlink and runs timers between two parts however many clients
// ask at once, and a new request is read, and a short answer written, in
// the pass it arrives or the next.
inline constexpr std::chrono::milliseconds ANSWER_TIME_PER_PASS{20};

// What all the tables that share it may still take: the bytes of pending
// answers, as a whole and by source, and the time of this pass left for
// producing answers.
class AnswerBudget {
 public:
  explicit AnswerBudget(std::size_t cap = ANSWER_CAP) : cap_(cap) {}
  // Reserves `n` bytes for `source`; false (nothing reserved) when that
  // would pass the cap, or the source's share of it.
  bool take(std::uint64_t source, std::size_t n);
  // Reserves `n` bytes for `source` whatever the cap: the next part of an
  // answer already on its way.
  void force(std::uint64_t source, std::size_t n);
  void give(std::uint64_t source, std::size_t n);
  std::size_t used() const { return used_; }
  std::size_t used_by(std::uint64_t source) const;
  std::size_t cap() const { return cap_; }
  std::size_t source_cap() const { return cap_ / ANSWER_CAP_SOURCE_DIVISOR; }

  void spend(std::chrono::nanoseconds t) { spent_ += t; }
  bool pass_spent() const { return spent_ >= ANSWER_TIME_PER_PASS; }
  // Called once per loop pass.
  void new_pass() { spent_ = {}; }

 private:
  std::size_t cap_;
  std::size_t used_ = 0;
  std::unordered_map<std::uint64_t, std::size_t> by_source_;
  std::chrono::nanoseconds spent_{};
};

// ---------------------------------------------------------------- protocols

// Appends the next part of a long answer to `out` (an empty text);
// returns true while more is to come. Each call does a bounded amount of
// work, so the table can take turns between the answers in flight.
using Producer = std::function<bool(std::string& out)>;
// The bytes a producer's state holds between two parts (a listing's
// snapshot).
using Holding = std::function<std::size_t()>;

// An answer to send: a fixed head (a text with static lifetime, such as
// an HTTP status line), then the body, then what `rest` produces, part by
// part. Empty and without `rest`: nothing is sent. What `held` reports
// counts in the budget beside the pending text until `rest` is done.
struct Reply {
  std::string_view head;
  std::string body;
  Producer rest{};
  Holding held{};
  std::size_t size() const { return head.size() + body.size(); }
};

// What a protocol makes of the request bytes received so far.
struct Outcome {
  enum class Kind : std::uint8_t { NeedMore, Answer, Fail };
  Kind kind = Kind::NeedMore;
  Reply reply;        // Answer
  base::Error error;  // Fail

  static Outcome need_more() { return {}; }
  static Outcome answer(Reply r) { return {Kind::Answer, std::move(r), {}}; }
  static Outcome fail(base::Error e) { return {Kind::Fail, {}, std::move(e)}; }
};

// Called with every request byte received so far (never empty) each time
// more arrive. `last` is true when no more can come: the client closed its
// side, or the bytes fill the whole RX_BUF_LEN; the protocol must then
// answer or fail, or, when the bytes fill RX_BUF_LEN, may still ask for
// more: the request is then too long. More than RX_BUF_LEN bytes are too
// long whatever they hold, and never reach the protocol.
using Protocol = std::function<Outcome(std::string_view request, bool last)>;

// What a protocol sends before closing a connection whose request is too
// long, given the bytes received (at most RX_BUF_LEN + 1): a fixed text,
// such as an HTTP error status, or nothing.
using TooLongReply = std::function<std::string_view(std::string_view request)>;

// ---------------------------------------------------------------- table

struct Settings {
  // Starts the table's log lines: "Rx Op Cmd", "Rx REST API".
  std::string who;
  std::string_view log_target;
  // The tag of the listener's registrations; connections carry their id
  // as its value, the listener 0.
  EpollUserDataType tag = EpollUserDataType::IpcStream;
  std::size_t max_conns = MAX_CONNS;
  std::size_t max_conns_per_source = MAX_CONNS_PER_SOURCE;
  std::chrono::milliseconds request_timeout = REQUEST_TIMEOUT;
  std::chrono::milliseconds idle_timeout = IDLE_TIMEOUT;
  Clock clock;  // empty: the steady clock
  // Empty: a request too long is closed with nothing sent.
  TooLongReply too_long_reply;
  // Sent whole instead of an answer that cannot be had within the budget
  // (a fixed text, such as HTTP's 503); empty: closed with nothing sent.
  std::string_view unavailable_reply;
};

// Rate limit of one kind of log line: at most one per LOG_INTERVAL.
using LogLimiter = base::log::LogLimiter;
static_assert(LogLimiter::DEFAULT_INTERVAL == LOG_INTERVAL);

// The connections of one listener. The listener itself (registered by
// the caller with the table's tag and value 0) is not owned. Connections
// are registered with `epoll` as they are accepted and removed before they
// are closed; the table closes whatever is left when destroyed.
class ConnTable {
 public:
  ConnTable(Epoll& epoll, int listener_fd, Settings settings, AnswerBudget& budget);
  ~ConnTable();
  ConnTable(const ConnTable&) = delete;
  ConnTable& operator=(const ConnTable&) = delete;

  // A readiness report: `id` 0 is the listener (every waiting connection
  // is accepted, up to ACCEPTS_PER_READY), any other a connection (it
  // reads or writes as its state says; a reading one waits for the next
  // pass once this pass's answer time is spent). An id no longer open is
  // ignored.
  void on_ready(std::uint32_t id, const Protocol& protocol);
  // Closes the connections past a timeout; each is a failed exchange.
  // Watches the listener again once an accept pause has ended.
  void sweep();
  // When `sweep` next finds a connection past a timeout or the end of an
  // accept pause, at the earliest; none without either.
  std::optional<Instant> next_timeout() const;
  // The listener is not watched until this time (an accept pause).
  std::optional<Instant> accept_paused_until() const { return accept_resume_; }
  // The turn of the first answer waiting for its next part: produces the
  // part and writes what the socket takes. False when none is waiting.
  bool produce_one();
  // Some answer waits for its next part.
  bool producing() const { return !producing_.empty(); }

  std::size_t size() const { return conns_.size(); }
  bool empty() const { return conns_.empty(); }
  const Settings& settings() const { return settings_; }
  Instant now() const { return settings_.clock ? settings_.clock() : std::chrono::steady_clock::now(); }

 private:
  struct Conn {
    OpSocket sock;
    std::string rx;
    std::uint64_t source = 0;
    bool writing = false;
    // Some of the answer may have gone out: from here on it is never cut
    // for want of budget. Before, a long answer's parts are made, and
    // kept, until one holds text.
    bool started = false;
    Reply tx;
    std::size_t tx_done = 0;
    // Bytes written since `last_progress` was last moved by a write.
    std::size_t paced = 0;
    std::size_t budget = 0;  // reserved in the shared budget
    Instant accepted_at;
    Instant last_progress;
    // A readiness report was left for a later pass: the delay is ours, so
    // this pass's sweep does not count it against the client.
    bool deferred = false;
    // Waiting in `producing_` for the turn of its next part.
    bool queued = false;
    // What epoll watches for: input while reading, room while part of an
    // answer waits for it, nothing while the next part waits for its turn.
    std::uint32_t events = EPOLLIN;
  };

  void accept_waiting(const Protocol& protocol);
  // Stops watching the listener for ACCEPT_PAUSE; `sweep` resumes it.
  void pause_accepts();
  // Closes the connection idle longest without a whole request, at least
  // MIN_AGE_TO_EVICT old, for a new one: among all, or among those of
  // `source` when given (`held` of them open), where one that has sent no
  // byte may be of any age when the new one's request is already there
  // (`newcomer_ready`); false when there is none.
  bool make_room(std::optional<std::uint64_t> source = std::nullopt, std::size_t held = 0,
                 bool newcomer_ready = false);
  // `held` connections of the new one's source are open already when not 0.
  void refuse(OpSocket sock, std::size_t held = 0);
  // Each returns false when the connection was closed.
  bool read(std::uint32_t id, Conn& c, const Protocol& protocol);
  // A failed exchange: the protocol's refusal, if it has one, is written
  // as an answer before the close.
  bool refuse_too_long(std::uint32_t id, Conn& c);
  bool start_answer(std::uint32_t id, Conn& c, Reply reply);
  // The next part of an answer held back until one holds text.
  void produce_first(std::uint32_t id, Conn& c);
  // An answer that cannot be had: the protocol's refusal, or the close.
  void refuse_unavailable(std::uint32_t id, Conn& c, const base::Error& e);
  // A fixed text sent whole as the answer, outside the budget.
  bool send_fixed(std::uint32_t id, Conn& c, std::string_view text);
  // Which limit an answer of `n` more bytes would pass, as a text.
  std::string over_budget(std::size_t n) const;
  bool write(std::uint32_t id, Conn& c);
  // Watches the connection for `events` (it fails the exchange when epoll
  // refuses).
  bool watch(std::uint32_t id, Conn& c, std::uint32_t events);
  void fail(std::uint32_t id, const base::Error& e);
  // The rate-limited line of a failed exchange.
  void log_failure(const base::Error& e);
  void close(std::uint32_t id);
  std::uint32_t next_id();
  std::uint64_t user_data(std::uint32_t id) const;

  Epoll& epoll_;
  int listener_fd_;
  Settings settings_;
  AnswerBudget& budget_;
  std::unordered_map<std::uint32_t, Conn> conns_;
  // Open connections by source.
  std::unordered_map<std::uint64_t, std::size_t> per_source_;
  // Connections whose pending answer is all written and whose next part is
  // still to produce, in the order of their turns.
  std::deque<std::uint32_t> producing_;
  std::uint32_t last_id_ = 0;
  std::optional<Instant> accept_resume_;
  LogLimiter fail_log_;
  LogLimiter room_log_;
  LogLimiter refuse_log_;
  LogLimiter accept_log_;
};

// Accepts every connection waiting on `listener_fd` and serves them on a
// private epoll instance and table until each has ended (answered, failed
// or timed out), so within the timeouts. For tests and tools that serve a
// few known clients in one call; the daemon's loop never waits like this.
void serve_waiting(int listener_fd, Settings settings, const Protocol& protocol);

// ---------------------------------------------------------------- wiring a server

// The wiring both view servers (command socket, HTTP) share: a server is
// its settings and its protocol's request step, `step(request, last, ctx,
// answer)`, bound here to the views' context and answer function of one
// readiness report. A server's file then holds only its protocol.

// The table settings of a server: the start of its log lines ("Rx Op
// Cmd"), its log target and the tag of its registrations.
Settings server_settings(std::string who, std::string_view log_target, EpollUserDataType tag, Clock clock);

// A readiness report of `table`'s `id` (0 the listener), served by `step`.
template <class Step, class Ctx, class Answer>
void serve_ready(ConnTable& table, std::uint32_t id, const Step& step, const Ctx& ctx, const Answer& answer) {
  QLOG_AT(base::log::Level::Trace, table.settings().log_target, "{} connection {}", table.settings().who, id);
  table.on_ready(id, [&](std::string_view request, bool last) { return step(request, last, ctx, answer); });
}

// Every connection waiting on the listener, served to its end by `step`
// (`serve_waiting`); the listener's descriptor record `listener` is logged
// first at `level`.
template <class Listener, class Step, class Ctx, class Answer>
void serve_listener(int listener_fd, const Listener& listener, Settings settings, base::log::Level level,
                    const Step& step, const Ctx& ctx, const Answer& answer) {
  QLOG_AT(level, settings.log_target, "{} {}", settings.who, base::dbg(listener));
  serve_waiting(listener_fd, std::move(settings),
                [&](std::string_view request, bool last) { return step(request, last, ctx, answer); });
}

// ---------------------------------------------------------------- the daemon's two servers

// The daemon's view servers: one table per listener and the budget they
// share. Built once by start-up; does not move. Each listener's settings
// come from its protocol (`op_cmd::conn_settings`,
// `rest_api::conn_settings`).
struct ViewServers {
  ViewServers(Epoll& epoll, int op_cmd_listener_fd, Settings op_cmd_settings, int rest_api_listener_fd,
              Settings rest_api_settings);
  ViewServers(const ViewServers&) = delete;
  ViewServers& operator=(const ViewServers&) = delete;

  AnswerBudget budget;
  ConnTable op_cmd;
  ConnTable rest_api;

  // The timeouts of both tables; a new pass of answer time.
  void sweep() {
    op_cmd.sweep();
    rest_api.sweep();
    budget.new_pass();
  }
  // The next parts of the answers in flight, one per turn, the two tables
  // alternating, until the pass's answer time is spent or none waits.
  void produce();
  bool producing() const { return op_cmd.producing() || rest_api.producing(); }
  std::optional<Instant> next_timeout() const { return earliest(op_cmd.next_timeout(), rest_api.next_timeout()); }

 private:
  bool op_cmd_first_ = true;
};

}  // namespace op_conn

}  // namespace quarnrtd
