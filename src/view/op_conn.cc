#include "src/view/op_conn.h"

#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <tuple>
#include <utility>
#include <vector>

#include "base/src/log.h"

namespace quarnrtd {

static constexpr std::string_view LOG_TARGET = "quarnrtd::op_conn";

// ---------------------------------------------------------------- sockets

OpSocket& OpSocket::operator=(OpSocket&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

void OpSocket::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void OpSocket::debug_fmt(std::string& out) const { base::DebugStruct(out, "OpSocket").field("fd", fd_).finish(); }

namespace op_io {

base::Error io_error(int errnum) {
  std::string_view text;
  switch (errnum) {
    case EAGAIN: text = "operation would block"; break;
    case EPIPE: text = "broken pipe"; break;
    case ECONNRESET: text = "connection reset"; break;
    case ECONNABORTED: text = "connection aborted"; break;
    case ECONNREFUSED: text = "connection refused"; break;
    case ENOTCONN: text = "not connected"; break;
    case EINTR: text = "operation interrupted"; break;
    case ENOENT: text = "entity not found"; break;
    case EACCES:
    case EPERM: text = "permission denied"; break;
    case EADDRINUSE: text = "address in use"; break;
    case EADDRNOTAVAIL: text = "address not available"; break;
    case EEXIST: text = "entity already exists"; break;
    case EINVAL: text = "invalid input parameter"; break;
    case ETIMEDOUT: text = "timed out"; break;
    case ENOMEM: text = "out of memory"; break;
    case EHOSTUNREACH: text = "host unreachable"; break;
    case ENETUNREACH: text = "network unreachable"; break;
    case ENETDOWN: text = "network down"; break;
    case EMFILE:
    case ENFILE: text = "too many open files"; break;
    default: text = "uncategorized error"; break;
  }
  return base::Error{base::ErrorKind::Os, std::string(text), errnum};
}

base::Result<std::optional<OpSocket>> accept_one(int listener_fd) {
  const int fd = ::accept4(listener_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd >= 0) return std::optional<OpSocket>(OpSocket(fd));
  const int err = errno;
  if (err == EAGAIN || err == EWOULDBLOCK) return std::optional<OpSocket>();
  return io_error(err);
}

bool is_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p != end) {
    const unsigned c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int len;
    unsigned lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (end - p < len) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (int i = 2; i < len; ++i) {
      if (p[i] < 0x80 || p[i] > 0xBF) return false;
    }
    p += len;
  }
  return true;
}

bool accept_failure_is_transient(const base::Error& e) {
  return e.os_errno == ECONNABORTED || e.os_errno == EINTR || e.os_errno == EPROTO;
}

bool accept_failure_is_exhaustion(const base::Error& e) {
  return e.os_errno == EMFILE || e.os_errno == ENFILE || e.os_errno == ENOBUFS || e.os_errno == ENOMEM;
}

std::uint64_t peer_source(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) {
    const auto& sin = reinterpret_cast<const sockaddr_in&>(ss);
    return (std::uint64_t{1} << 32) | ntohl(sin.sin_addr.s_addr);
  }
  if (ss.ss_family == AF_UNIX) {
    ucred cred{};
    socklen_t clen = sizeof(cred);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &clen) != 0) return 0;
    return (std::uint64_t{2} << 32) | cred.uid;
  }
  return 0;
}

bool request_waiting(int fd) {
  char byte;
  return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

}  // namespace op_io

namespace op_conn {

namespace {

using base::log::suppressed_suffix;

// Frees a released answer's memory now, and gives a large one's pages back
// to the OS: glibc otherwise keeps the freed heap, and the daemon's size
// stays at the peak of its largest answer.
void release_text(std::string& s) {
  const bool large = s.capacity() > TRIM_ABOVE;
  std::string().swap(s);
  if (large) ::malloc_trim(0);
}

// Unread request bytes make the kernel reset a connection on close, which
// can cut off the end of an answer the client has not read yet; the few
// bytes a client may have sent after its request are read and dropped.
void drain(int fd) {
  std::array<char, 4096> buf;
  for (int i = 0; i < 16; ++i) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0 && !(n < 0 && errno == EINTR)) return;
  }
}

}  // namespace

bool AnswerBudget::take(std::uint64_t source, std::size_t n) {
  // Parts of answers on their way may have taken the total past the cap.
  if (n > cap_ - std::min(used_, cap_)) return false;
  const std::size_t mine = used_by(source);
  if (n > source_cap() - std::min(mine, source_cap())) return false;
  force(source, n);
  return true;
}

void AnswerBudget::force(std::uint64_t source, std::size_t n) {
  if (n == 0) return;
  used_ += n;
  by_source_[source] += n;
}

void AnswerBudget::give(std::uint64_t source, std::size_t n) {
  used_ -= std::min(n, used_);
  auto it = by_source_.find(source);
  if (it == by_source_.end()) return;
  it->second -= std::min(n, it->second);
  if (it->second == 0) by_source_.erase(it);
}

std::size_t AnswerBudget::used_by(std::uint64_t source) const {
  auto it = by_source_.find(source);
  return it == by_source_.end() ? 0 : it->second;
}

ConnTable::ConnTable(Epoll& epoll, int listener_fd, Settings settings, AnswerBudget& budget)
    : epoll_(epoll), listener_fd_(listener_fd), settings_(std::move(settings)), budget_(budget) {}

ConnTable::~ConnTable() {
  std::vector<std::uint32_t> ids;
  for (const auto& [id, c] : conns_) ids.push_back(id);
  for (auto id : ids) close(id);
}

std::uint32_t ConnTable::next_id() {
  do {
    ++last_id_;
  } while (last_id_ == 0 || conns_.count(last_id_) != 0);
  return last_id_;
}

std::uint64_t ConnTable::user_data(std::uint32_t id) const { return EpollUserData{settings_.tag, id}.to_u64(); }

void ConnTable::on_ready(std::uint32_t id, const Protocol& protocol) {
  if (id == 0) {
    accept_waiting(protocol);
    return;
  }
  auto it = conns_.find(id);
  if (it == conns_.end()) {
    QTRACE("{} readiness of closed connection {}", settings_.who, id);
    return;
  }
  Conn& c = it->second;
  if (c.writing && !c.started) {
    // Nothing is watched while an answer waits for its first part: only a
    // hang-up or an error is reported.
    int err = 0;
    socklen_t len = sizeof(err);
    if (::getsockopt(c.sock.fd(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err == 0) err = ECONNRESET;
    fail(id, op_io::io_error(err));
  } else if (c.writing) {
    write(id, c);
  } else if (budget_.pass_spent()) {
    c.deferred = true;
  } else {
    c.deferred = false;
    read(id, c, protocol);
  }
}

void ConnTable::accept_waiting(const Protocol& protocol) {
  for (std::size_t i = 0; i < ACCEPTS_PER_READY; ++i) {
    auto conn = op_io::accept_one(listener_fd_);
    if (!conn) {
      std::uint64_t held = 0;
      if (accept_log_.allow(now(), held)) {
        QLOG_AT(base::log::Level::Error, settings_.log_target, "{} Stream Connection failed {}{}", settings_.who,
                base::q(conn.error().text), suppressed_suffix(held));
      }
      if (op_io::accept_failure_is_transient(conn.error())) continue;
      // The connection is still queued: wait for descriptors or memory
      // to be freed instead of trying again on every pass.
      if (op_io::accept_failure_is_exhaustion(conn.error())) pause_accepts();
      return;
    }
    if (!conn->has_value()) return;
    OpSocket sock = std::move(**conn);
    const std::uint64_t source = op_io::peer_source(sock.fd());
    const auto same = per_source_.find(source);
    const std::size_t held = same == per_source_.end() ? 0 : same->second;
    // Room made among the source's own connections also leaves one free
    // in a full table.
    if (held >= settings_.max_conns_per_source && !make_room(source, held, op_io::request_waiting(sock.fd()))) {
      refuse(std::move(sock), held);
      continue;
    }
    if (conns_.size() >= settings_.max_conns && !make_room()) {
      refuse(std::move(sock));
      continue;
    }
    // Without a bound the kernel lets the buffer grow to megabytes as the
    // client keeps pace, and a client that then stops reading would have
    // all of it produced for it; a failure leaves the kernel's own size.
    const int sndbuf = static_cast<int>(SEND_BUF);
    if (::setsockopt(sock.fd(), SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof(sndbuf)) != 0) {
      QLOG_AT(base::log::Level::Debug, settings_.log_target, "{} send buffer of {} left as it is: {}", settings_.who,
              base::dbg(sock), op_io::io_error(errno).text);
    }
    const std::uint32_t id = next_id();
    if (auto r = epoll_.fd_add_events(sock.fd(), EPOLLIN, user_data(id)); !r) {
      QLOG_AT(base::log::Level::Error, settings_.log_target, "{} Stream Connection failed {}", settings_.who,
              base::q(r.error().text));
      continue;
    }
    QLOG_AT(base::log::Level::Trace, settings_.log_target, "{} {} accepted as connection {}", settings_.who,
            base::dbg(sock), id);
    const Instant t = now();
    Conn& c = conns_[id];
    c.sock = std::move(sock);
    c.source = source;
    ++per_source_[source];
    c.accepted_at = t;
    c.last_progress = t;
    // The request is often there already; if it is and must wait, epoll
    // reports it again.
    if (!budget_.pass_spent()) read(id, c, protocol);
  }
}

void ConnTable::pause_accepts() {
  accept_resume_ = now() + ACCEPT_PAUSE;
  // Watched for nothing, the listener stays registered. A table serving
  // one call (serve_waiting) never registered it: nothing to change.
  if (auto r = epoll_.fd_mod(listener_fd_, 0, user_data(0)); !r) {
    QLOG_AT(base::log::Level::Debug, settings_.log_target, "{} listener not paused: {}", settings_.who,
            base::q(r.error().text));
  }
}

bool ConnTable::make_room(std::optional<std::uint64_t> source, std::size_t held, bool newcomer_ready) {
  // One scan for the candidate idle longest: no whole request yet, no
  // readiness left unread by a spent pass, old enough. Ties go to the
  // oldest, then the first accepted, so the choice does not depend on the
  // map's order. A newcomer of the source with its request already there
  // may take the place of one of the source's connections that has sent
  // nothing at all, however young: otherwise a crowd of silent
  // connections, re-opened as they are closed, holds the share against
  // the source's own clients.
  const Instant t = now();
  const Conn* pick = nullptr;
  std::uint32_t pick_id = 0;
  for (const auto& [id, c] : conns_) {
    if (c.writing || c.deferred) continue;
    if (source && c.source != *source) continue;
    const bool silent = newcomer_ready && source && c.rx.empty();
    if (!silent && t - c.accepted_at < MIN_AGE_TO_EVICT) continue;
    if (pick != nullptr &&
        std::tie(c.last_progress, c.accepted_at, id) >= std::tie(pick->last_progress, pick->accepted_at, pick_id)) {
      continue;
    }
    // Bytes that have arrived but are not read yet are a request on its
    // way, not idleness; an end of stream is a client already gone. Only
    // a connection that would win is asked, so a scan asks few.
    if (op_io::request_waiting(c.sock.fd())) continue;
    pick = &c;
    pick_id = id;
  }
  if (pick == nullptr) return false;
  std::uint64_t suppressed = 0;
  if (room_log_.allow(t, suppressed)) {
    const auto idle_ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - pick->last_progress).count();
    if (source) {
      QLOG_AT(base::log::Level::Warn, settings_.log_target,
              "{} Stream closed connection {}, idle for {} ms without a whole request, to make room for its "
              "source: it holds {} of {} connections open{}",
              settings_.who, pick_id, idle_ms, held, conns_.size(), suppressed_suffix(suppressed));
    } else {
      QLOG_AT(base::log::Level::Warn, settings_.log_target,
              "{} Stream closed connection {}, idle for {} ms without a whole request, to make room: {} "
              "connections open{}",
              settings_.who, pick_id, idle_ms, conns_.size(), suppressed_suffix(suppressed));
    }
  }
  close(pick_id);
  return true;
}

void ConnTable::refuse(OpSocket sock, std::size_t held) {
  std::uint64_t suppressed = 0;
  if (refuse_log_.allow(now(), suppressed)) {
    if (held != 0) {
      QLOG_AT(base::log::Level::Warn, settings_.log_target,
              "{} Stream refused a connection: its source holds {} of {} connections open{}", settings_.who, held,
              conns_.size(), suppressed_suffix(suppressed));
    } else {
      QLOG_AT(base::log::Level::Warn, settings_.log_target, "{} Stream refused a connection: {} connections open{}",
              settings_.who, conns_.size(), suppressed_suffix(suppressed));
    }
  }
  sock.close();
}

bool ConnTable::read(std::uint32_t id, Conn& c, const Protocol& protocol) {
  std::array<char, op_io::RX_BUF_LEN + 1> buf;
  bool got = false;
  bool eof = false;
  for (;;) {
    // One byte more than may come, so that a request too long is seen.
    const std::size_t room = op_io::RX_BUF_LEN + 1 - c.rx.size();
    const ssize_t n = ::recv(c.sock.fd(), buf.data(), room, 0);
    if (n > 0) {
      QLOG_AT(base::log::Level::Trace, settings_.log_target, "{} read {} bytes", settings_.who, n);
      c.rx.append(buf.data(), static_cast<std::size_t>(n));
      c.last_progress = now();
      got = true;
      if (c.rx.size() > op_io::RX_BUF_LEN) return refuse_too_long(id, c);
      continue;
    }
    if (n == 0) {
      QLOG_AT(base::log::Level::Trace, settings_.log_target, "{} read 0 bytes", settings_.who);
      eof = true;
      break;
    }
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) break;
    if (c.rx.empty()) {
      // Gone before a request: a client that only probes the socket.
      QLOG_AT(base::log::Level::Debug, settings_.log_target, "{} Stream closed before sending a request ({})",
              settings_.who, op_io::io_error(err).text);
      close(id);
      return false;
    }
    fail(id, op_io::io_error(err));
    return false;
  }
  if (c.rx.empty()) {
    if (!eof) return true;
    QLOG_AT(base::log::Level::Debug, settings_.log_target, "{} Stream closed before sending a request",
            settings_.who);
    close(id);
    return false;
  }
  if (!got && !eof) return true;
  const bool last = eof || c.rx.size() >= op_io::RX_BUF_LEN;
  const auto started = std::chrono::steady_clock::now();
  Outcome out = protocol(c.rx, last);
  budget_.spend(std::chrono::steady_clock::now() - started);
  switch (out.kind) {
    case Outcome::Kind::NeedMore:
      if (!last) return true;
      if (c.rx.size() >= op_io::RX_BUF_LEN) return refuse_too_long(id, c);
      fail(id, base::Error::invalid_data(fmt::format("{} request incomplete", settings_.who)));
      return false;
    case Outcome::Kind::Fail:
      fail(id, out.error);
      return false;
    case Outcome::Kind::Answer:
      return start_answer(id, c, std::move(out.reply));
  }
  return true;
}

bool ConnTable::refuse_too_long(std::uint32_t id, Conn& c) {
  const base::Error e = base::Error::invalid_data(
      fmt::format("{} request longer than one read of {} bytes", settings_.who, op_io::RX_BUF_LEN));
  const std::string_view reply = settings_.too_long_reply ? settings_.too_long_reply(c.rx) : std::string_view();
  if (reply.empty()) {
    fail(id, e);
    return false;
  }
  log_failure(e);
  return send_fixed(id, c, reply);
}

std::string ConnTable::over_budget(std::size_t n) const {
  if (n > budget_.cap() - std::min(budget_.used(), budget_.cap())) {
    return fmt::format("pending answers would pass {} bytes", budget_.cap());
  }
  return fmt::format("pending answers of its source would pass {} bytes", budget_.source_cap());
}

bool ConnTable::start_answer(std::uint32_t id, Conn& c, Reply reply) {
  const std::size_t n = reply.size() + (reply.held ? reply.held() : 0);
  if (n == 0 && !reply.rest) {
    QLOG_AT(base::log::Level::Trace, settings_.log_target, "{} Stream answer is empty", settings_.who);
    close(id);
    return false;
  }
  std::string().swap(c.rx);
  c.writing = true;
  if (!budget_.take(c.source, n)) {
    release_text(reply.body);
    const std::string why = over_budget(n);
    refuse_unavailable(
        id, c, base::Error::other(fmt::format("{} answer of {} bytes refused: {}", settings_.who, n, why)));
    return false;
  }
  c.budget = n;
  c.tx = std::move(reply);
  c.tx_done = 0;
  if (c.tx.rest) {
    // Held back until a part holds text, unwatched meanwhile.
    c.queued = true;
    producing_.push_back(id);
    return watch(id, c, 0);
  }
  c.started = true;
  return write(id, c);
}

void ConnTable::refuse_unavailable(std::uint32_t id, Conn& c, const base::Error& e) {
  if (c.started || settings_.unavailable_reply.empty()) {
    fail(id, e);
    return;
  }
  log_failure(e);
  send_fixed(id, c, settings_.unavailable_reply);
}

bool ConnTable::send_fixed(std::uint32_t id, Conn& c, std::string_view text) {
  // A text with static lifetime: nothing to count.
  budget_.give(c.source, c.budget);
  c.budget = 0;
  release_text(c.tx.body);
  c.tx = Reply{text, {}};
  c.tx_done = 0;
  c.writing = true;
  c.started = true;
  std::string().swap(c.rx);
  return write(id, c);
}

bool ConnTable::watch(std::uint32_t id, Conn& c, std::uint32_t events) {
  if (c.events == events) return true;
  if (auto r = epoll_.fd_mod(c.sock.fd(), events, user_data(id)); !r) {
    fail(id, r.error());
    return false;
  }
  c.events = events;
  return true;
}

bool ConnTable::write(std::uint32_t id, Conn& c) {
  for (;;) {
    const std::size_t head = c.tx.head.size();
    const std::string_view part = c.tx_done < head ? c.tx.head.substr(c.tx_done)
                                                   : std::string_view(c.tx.body).substr(c.tx_done - head);
    if (part.empty()) {
      if (!c.tx.rest) break;
      // Written so far; the next part waits for its turn, the socket
      // unwatched meanwhile: it would report room on every pass with
      // nothing to send.
      if (!c.queued) {
        c.queued = true;
        producing_.push_back(id);
      }
      return watch(id, c, 0);
    }
    const ssize_t n = ::send(c.sock.fd(), part.data(), part.size(), MSG_NOSIGNAL);
    if (n > 0) {
      c.tx_done += static_cast<std::size_t>(n);
      // A client that reads a byte at a time would otherwise hold its
      // answer, and its share of the budget, for as long as it likes: the
      // idle timeout is reset by PACE_BYTES taken, or the last byte.
      c.paced += static_cast<std::size_t>(n);
      if (c.paced >= PACE_BYTES || static_cast<std::size_t>(n) == part.size()) {
        c.paced = 0;
        c.last_progress = now();
      }
      continue;
    }
    if (n == 0) {
      fail(id, base::Error::other("failed to write whole buffer"));
      return false;
    }
    const int err = errno;
    if (err == EINTR) continue;
    // The rest goes out as the socket takes it; no more reading meanwhile.
    if (err == EAGAIN || err == EWOULDBLOCK) return watch(id, c, EPOLLOUT);
    fail(id, op_io::io_error(err));
    return false;
  }
  QLOG_AT(base::log::Level::Trace, settings_.log_target, "{} Stream answered {} bytes", settings_.who, c.tx_done);
  drain(c.sock.fd());
  close(id);
  return false;
}

void ConnTable::fail(std::uint32_t id, const base::Error& e) {
  log_failure(e);
  close(id);
}

void ConnTable::log_failure(const base::Error& e) {
  std::uint64_t held = 0;
  if (fail_log_.allow(now(), held)) {
    QLOG_AT(base::log::Level::Error, settings_.log_target, "{} Stream exchange failed {}{}", settings_.who,
            base::q(e.text), suppressed_suffix(held));
  }
}

void ConnTable::close(std::uint32_t id) {
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  Conn& c = it->second;
  if (auto r = epoll_.fd_del(c.sock.fd()); !r) {
    QERROR("{} connection {} left epoll with an error {}", settings_.who, id, base::q(r.error().text));
  }
  budget_.give(c.source, c.budget);
  release_text(c.tx.body);
  if (auto s = per_source_.find(c.source); s != per_source_.end() && --s->second == 0) per_source_.erase(s);
  conns_.erase(it);
}

bool ConnTable::produce_one() {
  while (!producing_.empty()) {
    const std::uint32_t id = producing_.front();
    producing_.pop_front();
    auto it = conns_.find(id);
    if (it == conns_.end()) continue;
    Conn& c = it->second;
    c.queued = false;
    if (!c.tx.rest) continue;
    const auto started = std::chrono::steady_clock::now();
    if (!c.started) {
      produce_first(id, c);
    } else {
      // The part written so far is all gone: its text makes room for the
      // next one.
      budget_.give(c.source, c.budget);
      c.budget = 0;
      c.tx.head = {};
      c.tx.body.clear();
      c.tx_done = 0;
      if (!c.tx.rest(c.tx.body)) {
        // Done: what the producer held goes with it.
        c.tx.rest = nullptr;
        c.tx.held = nullptr;
      }
      // Counted even past the cap: this answer is on its way, and a cut
      // would leave the client a text it cannot tell from a whole one.
      c.budget = c.tx.body.size() + (c.tx.held ? c.tx.held() : 0);
      budget_.force(c.source, c.budget);
      write(id, c);
    }
    budget_.spend(std::chrono::steady_clock::now() - started);
    return true;
  }
  return false;
}

void ConnTable::produce_first(std::uint32_t id, Conn& c) {
  budget_.give(c.source, c.budget);
  c.budget = 0;
  // Nothing is sent yet: the part joins what is held back.
  std::string part;
  if (!c.tx.rest(part)) {
    c.tx.rest = nullptr;
    c.tx.held = nullptr;
  }
  c.tx.body.append(part);
  const std::size_t held = c.tx.held ? c.tx.held() : 0;
  const std::size_t n = c.tx.size() + held;
  if (!budget_.take(c.source, n)) {
    const std::string why = over_budget(n);
    refuse_unavailable(id, c,
                       base::Error::other(held == 0 ? fmt::format("{} answer of {} bytes refused: {}",
                                                                  settings_.who, n, why)
                                                    : fmt::format("{} answer holding a snapshot of {} bytes "
                                                                  "refused: {}",
                                                                  settings_.who, held, why)));
    return;
  }
  c.budget = n;
  if (part.empty() && c.tx.rest) {
    c.queued = true;
    producing_.push_back(id);
    return;
  }
  c.started = true;
  write(id, c);
}

void ConnTable::sweep() {
  const Instant t = now();
  if (accept_resume_ && t >= *accept_resume_) {
    accept_resume_.reset();
    // Level-triggered: connections still queued are reported at once.
    if (auto r = epoll_.fd_mod(listener_fd_, EPOLLIN, user_data(0)); !r) {
      QLOG_AT(base::log::Level::Debug, settings_.log_target, "{} listener not resumed: {}", settings_.who,
              base::q(r.error().text));
    }
  }
  std::vector<std::pair<std::uint32_t, std::string_view>> expired;
  for (auto& [id, c] : conns_) {
    if (c.queued) {
      // Waiting for its turn: the delay is ours.
      c.last_progress = t;
      continue;
    }
    if (c.deferred) {
      c.deferred = false;
      continue;
    }
    if (!c.writing && t - c.accepted_at >= settings_.request_timeout) {
      expired.emplace_back(id, "request timed out");
    } else if (t - c.last_progress >= settings_.idle_timeout) {
      expired.emplace_back(id, "timed out");
    }
  }
  for (const auto& [id, text] : expired) fail(id, base::Error{base::ErrorKind::Os, std::string(text), ETIMEDOUT});
}

std::optional<Instant> ConnTable::next_timeout() const {
  std::optional<Instant> at = accept_resume_;
  for (const auto& [id, c] : conns_) {
    if (!c.writing) at = earliest(at, c.accepted_at + settings_.request_timeout);
    at = earliest(at, c.last_progress + settings_.idle_timeout);
  }
  return at;
}

// ---------------------------------------------------------------- one-off serving

void serve_waiting(int listener_fd, Settings settings, const Protocol& protocol) {
  auto ep = Epoll::make();
  if (!ep) {
    QERROR("{} cannot serve: {}", settings.who, base::q(ep.error().text));
    return;
  }
  AnswerBudget budget;
  ConnTable table(*ep, listener_fd, std::move(settings), budget);
  table.on_ready(0, protocol);
  std::vector<Event> events;
  events.reserve(64);
  while (!table.empty()) {
    const auto wait = table.producing() ? std::chrono::milliseconds(0) : std::chrono::milliseconds(50);
    if (auto r = ep->wait(events, wait); !r) events.clear();
    for (const Event& e : events) {
      if (auto tag = EpollUserData::try_from_u64(e.data()); tag.ok()) table.on_ready(tag->data_value, protocol);
    }
    while (!budget.pass_spent() && table.produce_one()) {
    }
    table.sweep();
    budget.new_pass();
  }
}

Settings server_settings(std::string who, std::string_view log_target, EpollUserDataType tag, Clock clock) {
  Settings s;
  s.who = std::move(who);
  s.log_target = log_target;
  s.tag = tag;
  s.clock = std::move(clock);
  return s;
}

// ---------------------------------------------------------------- the daemon's two servers

ViewServers::ViewServers(Epoll& epoll, int op_cmd_listener_fd, Settings op_cmd_settings, int rest_api_listener_fd,
                         Settings rest_api_settings)
    : op_cmd(epoll, op_cmd_listener_fd, std::move(op_cmd_settings), budget),
      rest_api(epoll, rest_api_listener_fd, std::move(rest_api_settings), budget) {}

void ViewServers::produce() {
  ConnTable& first = op_cmd_first_ ? op_cmd : rest_api;
  ConnTable& second = op_cmd_first_ ? rest_api : op_cmd;
  // Which table opens the round changes every pass, so neither waits
  // behind the other's answers.
  op_cmd_first_ = !op_cmd_first_;
  while (!budget.pass_spent()) {
    const bool a = first.produce_one();
    const bool b = !budget.pass_spent() && second.produce_one();
    if (!a && !b) break;
  }
}

}  // namespace op_conn

}  // namespace quarnrtd
