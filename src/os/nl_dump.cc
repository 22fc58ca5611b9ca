// The dumps: links, addresses and routes read from the kernel over a
// short-lived "Netlink Get" socket, whole or (a route table) a bounded part
// per loop pass. A dump cut short is asked for again a few times; the
// caller gets the last try with whether it was whole, and removes nothing
// on account of one that was not.
#include "src/os/nl.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <iterator>

#include "base/src/fatal.h"
#include "base/src/log.h"

namespace quarnrtd::nl {

static constexpr std::string_view LOG_TARGET = "quarnrtd::nl";

using netlink::NlMsgAction;
using netlink::NlMsgType;

namespace {

template <class T>
std::string pairs_debug(const std::vector<std::pair<NlModifyAction, T>>& list) {
  std::string out = "[";
  bool first = true;
  for (const auto& [action, rec] : list) {
    if (!first) out.append(", ");
    first = false;
    out.push_back('(');
    out.append(to_string(action));
    out.append(", ");
    base::debug_append(out, rec);
    out.push_back(')');
  }
  out.push_back(']');
  return out;
}

}  // namespace

void NlRecvLists::append(NlRecvLists later) {
  const std::size_t before = intfs.size() + addrs.size() + routes.size();
  for (std::size_t seq : later.intf_seq) intf_seq.push_back(before + seq);
  for (std::size_t seq : later.addr_seq) addr_seq.push_back(before + seq);
  intfs.insert(intfs.end(), std::make_move_iterator(later.intfs.begin()), std::make_move_iterator(later.intfs.end()));
  addrs.insert(addrs.end(), std::make_move_iterator(later.addrs.begin()), std::make_move_iterator(later.addrs.end()));
  // The start-up dump's routes come last, into an empty list: taken over
  // whole, not moved record by record into a second list of their size.
  if (routes.empty()) {
    routes = std::move(later.routes);
  } else {
    routes.insert(routes.end(), std::make_move_iterator(later.routes.begin()),
                  std::make_move_iterator(later.routes.end()));
  }
  overflow = overflow || later.overflow;
  timed_out = timed_out || later.timed_out;
  if (!later.complete) cut_short(later.cut);
}

// ---------------------------------------------------------------- dumps

NlRecvLists NlSock::nl_intfs_get() {
  NlRecvLists lists = dump(NlMsgType::Link);
  QDEBUG("{}", pairs_debug(lists.intfs));
  return lists;
}

NlRecvLists NlSock::nl_intfs_addr_get() { return dump(NlMsgType::Addr); }

namespace {

NlRecvLists ipv4_addrs_get(NlSock& sock) {
  // The notifications tell only of IPv4 addresses, and only they matter.
  if (sock.dump_start(NlMsgType::Addr, NL_DUMP_FAMILY_IPV4)) return sock.recv_msg();
  NlRecvLists none;
  none.cut = "the request could not be sent";
  return none;
}

}  // namespace

NlRecvLists NlSock::nl_routes_get() {
  NlRecvLists lists = dump(NlMsgType::Route);
  QDEBUG("{}", pairs_debug(lists.routes));
  return lists;
}

NlRecvLists NlSock::dump(NlMsgType nlmsg_type, std::uint8_t family) {
  if (dump_start(nlmsg_type, family)) return recv_msg_parts(nullptr);
  NlRecvLists none;
  none.cut = "the request could not be sent";
  return none;
}

bool NlSock::dump_start(NlMsgType nlmsg_type, std::uint8_t family) {
  // The send has logged why when it fails.
  return send(nlmsg_type, NlMsgAction::Get, NLM_F_ROOT | NLM_F_MATCH, family) >= 1;
}

NlDumpStep NlSock::dump_next(NlRecvLists& out, int wait_ms, bool* got) {
  if (got != nullptr) *got = false;
  pollfd pfd{nl_sock_raw_.fd(), POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&pfd, 1, wait_ms);
  } while (ready < 0 && errno == EINTR);
  if (ready == 0) return NlDumpStep::More;
  const Recv r = recv_msg_from_sock(ReadMode::DontWait);
  if (r.kind == Recv::Kind::WouldBlock) return NlDumpStep::More;
  if (got != nullptr) *got = true;
  bool more = true;
  if (r.kind != Recv::Kind::Bytes) {
    if (r.kind == Recv::Kind::Overflow) out.overflow = true;
    QERROR("Recv msg {}", base::q(r.text));
    out.cut_short(r.kind == Recv::Kind::Overflow ? "the kernel dropped messages (ENOBUFS)" : r.text);
    more = false;
  } else if (r.n > 0) {
    // A datagram of zero bytes is not from the kernel: any local process
    // may send to this socket, and is skipped.
    if (walk_datagram(r.n, out, more) == DatagramEnd::Walked) {
      nl_buf_rx_.warn_if_not_empty(desc_ + " Rx");
    } else {
      // What the dropped rest of it held is missing from the dump.
      out.cut_short("a datagram of it was unreadable");
    }
  }
  if (more) return NlDumpStep::More;
  return out.complete ? NlDumpStep::Whole : NlDumpStep::Cut;
}

namespace {

// Runs `read` over a fresh socket until it returns a complete dump, at
// most NL_DUMP_ATTEMPTS times: a dump cut by a change of the table or a
// passing shortage of memory is usually whole when asked for again. A
// fresh socket keeps what is still queued from a cut dump out of the next.
// A try that ended by waiting out the next part is not repeated: the loop
// waits on it, and a kernel that lost a dump's end once gains nothing from
// being asked at once again.
template <class Read>
NlRecvLists dump_tried(Read read) {
  NlRecvLists lists;
  for (int attempt = 1; attempt <= NL_DUMP_ATTEMPTS; ++attempt) {
    auto sock = NlSock::make("Netlink Get");
    if (!sock) base::fatal("Failed to open Netlink Get socket");
    lists = read(*sock);
    sock->close();
    if (lists.complete || lists.timed_out) break;
    QDEBUG("Netlink dump try {} of {} incomplete", attempt, NL_DUMP_ATTEMPTS);
  }
  return lists;
}

}  // namespace

NlRecvLists nl_get() {
  // Each part has its own tries, over sockets of its own: one the kernel
  // keeps cutting (a table that changes while it is dumped) does not keep
  // the others from being read, and the first reason a part was cut is the
  // one reported. A part whose end was lost stops the read: the loop waits
  // for at most one lost end per re-read, and the caller reads again later.
  NlRecvLists out;
  out.complete = true;
  for (auto part : {&NlSock::nl_intfs_get, &NlSock::nl_intfs_addr_get, &NlSock::nl_routes_get}) {
    if (out.timed_out) {
      out.cut_short("a part was not read after an earlier part lost its end");
      break;
    }
    out.append(dump_tried([part](NlSock& sock) { return (sock.*part)(); }));
  }
  return out;
}

NlRecvLists nl_get_routes() {
  return dump_tried([](NlSock& sock) { return sock.nl_routes_get(); });
}

NlRecvLists nl_get_links() {
  return dump_tried([](NlSock& sock) { return sock.nl_intfs_get(); });
}

NlRecvLists nl_get_action_addrs() { return dump_tried(ipv4_addrs_get); }

// ---------------------------------------------------------------- a part at a time

namespace {

// The longest a read waits for a datagram that is not there yet. The
// kernel makes a dump's next part while the last one is read, so one is
// nearly always there at once; only a dump whose end was lost waits, a
// little per pass, until NL_DUMP_NEXT_WAIT_MS have gone by in all.
constexpr int NEXT_WAIT_PER_READ_MS = 5;

class KernelRouteDumpRead final : public NlRouteDumpRead {
 public:
  NlDumpStep read(std::size_t budget, NlRouteList& out) override {
    if (!sock_ && !open()) return tried();
    std::size_t routes = 0;
    while (routes < budget) {
      NlRecvLists part;
      bool got = false;
      const NlDumpStep step = sock_->dump_next(part, NEXT_WAIT_PER_READ_MS, &got);
      routes += part.routes.size();
      out.insert(out.end(), std::make_move_iterator(part.routes.begin()), std::make_move_iterator(part.routes.end()));
      if (!part.cut.empty()) verdict_.cut_short(part.cut);
      verdict_.overflow = verdict_.overflow || part.overflow;
      if (step == NlDumpStep::Whole) {
        verdict_.complete = verdict_.cut.empty();
        close();
        return verdict_.complete ? NlDumpStep::Whole : tried();
      }
      if (step == NlDumpStep::Cut) return tried();
      if (got) {
        waited_ms_ = 0;
        continue;
      }
      waited_ms_ += NEXT_WAIT_PER_READ_MS;
      if (waited_ms_ >= NL_DUMP_NEXT_WAIT_MS) {
        verdict_.timed_out = true;
        verdict_.cut_short(fmt::format("no further datagram within {} ms", NL_DUMP_NEXT_WAIT_MS));
        return tried();
      }
      // Nothing yet: the rest of the pass is the loop's.
      break;
    }
    return NlDumpStep::More;
  }

  const std::string& cut() const override { return verdict_.cut; }

 private:
  // A fresh socket and the request; false (the try cut short) when it
  // could not be sent.
  bool open() {
    ++attempt_;
    verdict_ = {};
    waited_ms_ = 0;
    sock_ = NlSock::make("Netlink Get");
    if (!sock_) base::fatal("Failed to open Netlink Get socket");
    // Every family, though only IPv4 routes matter: asked for AF_INET
    // alone, a dump that meets a route too large for a datagram ends
    // cleanly having listed nothing (seen on Linux 6.18), where the dump of
    // every family reports EMSGSIZE.
    if (sock_->dump_start(NlMsgType::Route, NL_DUMP_FAMILY)) return true;
    verdict_.cut_short("the request could not be sent");
    return false;
  }
  void close() {
    if (sock_) sock_->close();
    sock_.reset();
  }
  // The try ended cut short: asked for again, unless it was the last one
  // or it lost its end (a kernel that lost a dump's end once gains nothing
  // from being asked at once again).
  NlDumpStep tried() {
    close();
    verdict_.complete = false;
    QWARN("Route dump incomplete (try {} of {}), nothing it leaves out is taken as gone: {}", attempt_,
          NL_DUMP_ATTEMPTS, verdict_.cut);
    if (attempt_ < NL_DUMP_ATTEMPTS && !verdict_.timed_out) {
      QDEBUG("Netlink dump try {} of {} incomplete", attempt_, NL_DUMP_ATTEMPTS);
      return NlDumpStep::Again;
    }
    return NlDumpStep::Cut;
  }

  std::optional<NlSock> sock_;
  int attempt_ = 0;
  int waited_ms_ = 0;
  NlRecvLists verdict_;
};

}  // namespace

std::unique_ptr<NlRouteDumpRead> nl_route_dump_read() { return std::make_unique<KernelRouteDumpRead>(); }

}  // namespace quarnrtd::nl
