// The dumps: links, addresses and routes read from the kernel over a
// short-lived "Netlink Get" socket. A dump cut short is asked for again a
// few times; the caller gets the last try with whether it was whole, and
// removes nothing on account of one that was not.
#include "src/os/nl.h"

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
  routes.insert(routes.end(), std::make_move_iterator(later.routes.begin()),
                std::make_move_iterator(later.routes.end()));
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

NlRecvLists NlSock::nl_routes_get() {
  NlRecvLists lists = dump(NlMsgType::Route);
  QDEBUG("{}", pairs_debug(lists.routes));
  return lists;
}

NlRecvLists NlSock::nl_routes_walk(const NlRoutePart& part) { return dump(NlMsgType::Route, &part); }

NlRecvLists NlSock::dump(NlMsgType nlmsg_type, const NlRoutePart* part) {
  if (send(nlmsg_type, NlMsgAction::Get, NLM_F_ROOT | NLM_F_MATCH) >= 1) return recv_msg_parts(part);
  // The send has logged why.
  NlRecvLists none;
  none.cut = "the request could not be sent";
  return none;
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

NlRecvLists nl_walk_routes(const NlRoutePart& part, const std::function<void()>& restart) {
  return dump_tried([&](NlSock& sock) {
    restart();
    return sock.nl_routes_walk(part);
  });
}

NlRecvLists nl_get_action_addrs() {
  return dump_tried([](NlSock& sock) { return sock.nl_intfs_addr_get(); });
}

}  // namespace quarnrtd::nl
