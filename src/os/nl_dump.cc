// The start-up dumps: links, addresses and routes read in full from the
// kernel over a short-lived "Netlink Get" socket.
#include "src/os/nl.h"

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

// ---------------------------------------------------------------- dumps

NlIntfList NlSock::nl_intfs_get() {
  NlIntfList list;
  if (send(NlMsgType::Link, NlMsgAction::Get, NLM_F_ROOT | NLM_F_MATCH) >= 1) list = recv_msg().intfs;
  QDEBUG("{}", pairs_debug(list));
  return list;
}

NlIntfAddrList NlSock::nl_intfs_addr_get() {
  if (send(NlMsgType::Addr, NlMsgAction::Get, NLM_F_ROOT | NLM_F_MATCH) < 1) return {};
  return recv_msg().addrs;
}

NlRouteList NlSock::nl_routes_get() {
  NlRouteList list;
  if (send(NlMsgType::Route, NlMsgAction::Get, NLM_F_ROOT | NLM_F_MATCH) >= 1) list = recv_msg().routes;
  QDEBUG("{}", pairs_debug(list));
  return list;
}

NlRecvLists nl_get() {
  auto sock = NlSock::make("Netlink Get");
  if (!sock) base::fatal("Failed to open Netlink Get socket");
  NlRecvLists out;
  out.intfs = sock->nl_intfs_get();
  out.addrs = sock->nl_intfs_addr_get();
  out.routes = sock->nl_routes_get();
  sock->close();
  return out;
}

NlRouteList nl_get_routes() {
  auto sock = NlSock::make("Netlink Get");
  if (!sock) base::fatal("Failed to open Netlink Get socket");
  NlRouteList routes = sock->nl_routes_get();
  sock->close();
  return routes;
}

NlIntfAddrList nl_get_action_addrs() { return nl_get().addrs; }

}  // namespace quarnrtd::nl
