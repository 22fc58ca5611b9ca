#include "src/rib/nl_signal.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <vector>
#include <unordered_set>
#include <utility>

#include "base/src/log.h"

namespace quarnrtd::rib {

static constexpr std::string_view LOG_TARGET = "quarnrtd::rib";

namespace {

struct KernelSignal {
  RouteOriginKernel kind;
  SignalToRib signal;
};

// The RIB signal of one kernel route, or nothing for a route the RIB does
// not take.
std::optional<KernelSignal> kernel_route_signal(nl::NlModifyAction action, const nl::NlRoute& route) {
  // The RIB keys routes by prefix alone and writes to the main table, so
  // the routes of other tables (policy routing, local) stay out.
  // Ours are never adopted as routes: what the RIB wrote it knows already.
  if (route.src_protocol == netlink::NlProtocol::Quarn) return std::nullopt;
  if (route.table_id != netlink::NlTable::main() || route.is_ipv4_local()) {
    QTRACE("Ignoring netlink route to RIB {}", base::dbg(route));
    return std::nullopt;
  }
  const base::Ipv4Net* prefix = route.ip_net.v4();
  if (prefix == nullptr) return std::nullopt;
  if (route.nhs.size() >= 2) {
    QERROR("{}", fmt::format("ECMP from Kernel to RIB not implemented yet {}", route));
    return std::nullopt;
  }
  if (route.nhs.empty()) return std::nullopt;
  const nl::NlNh& nl_nh = route.nhs.front();
  Ipv4Nh nh{nl_nh.index, std::nullopt};
  if (nl_nh.ip) {
    const auto* gw = std::get_if<base::Ipv4Addr>(&*nl_nh.ip);
    if (gw == nullptr) {
      const base::Error e = base::Error::invalid_data(
          fmt::format("gateway {} of an IPv4 route is not an IPv4 address", std::get<base::Ipv6Addr>(*nl_nh.ip)));
      QERROR("Not impl yet {}", nl::error_debug(e));
      return std::nullopt;
    }
    nh.ipv4_addr = *gw;
  }
  const auto kind = route.to_kernel_origin();
  if (!kind) {
    // Another routing daemon's route, an operator's `proto static` one, or
    // a protocol number nobody named: none of them is the RIB's business.
    QDEBUG("Ignoring netlink route to RIB of protocol {} {}", base::dbg(route.src_protocol), base::dbg(*prefix));
    return std::nullopt;
  }
  if (action == nl::NlModifyAction::Del) return KernelSignal{*kind, SignalToRib::del(*prefix)};
  return KernelSignal{*kind, SignalToRib::add_or_update(Ipv4Route{*prefix, {nh}})};
}

void apply(std::vector<SignalToRib> connected, std::vector<SignalToRib> statics, Ipv4Rib& ipv4_rib) {
  const RouteOrigin conn = RouteOrigin::kernel_connected();
  const RouteOrigin stat = RouteOrigin::kernel_static();
  ipv4_rib.rx_signals(conn, conn.default_ad(), std::move(connected));
  ipv4_rib.rx_signals(stat, stat.default_ad(), std::move(statics));
}

}  // namespace

void nl_signal_rib(const nl::NlRouteList& nl_routes, Ipv4Rib& ipv4_rib) {
  std::vector<SignalToRib> connected;
  std::vector<SignalToRib> statics;
  for (const auto& [action, route] : nl_routes) {
    if (route.table_id == netlink::NlTable::main()) ipv4_rib.kernel().kernel_route(ipv4_rib.rib, action, route);
    auto ks = kernel_route_signal(action, route);
    if (!ks) continue;
    (ks->kind == RouteOriginKernel::Connected ? connected : statics).push_back(std::move(ks->signal));
  }
  apply(std::move(connected), std::move(statics), ipv4_rib);
}

void nl_intake_rib(nl::NlRouteList routes, Ipv4Rib& ipv4_rib) {
  for (auto& r : routes) ipv4_rib.kernel_intake.push_back(std::move(r));
  nl_intake_slice(ipv4_rib);
}

bool nl_intake_slice(Ipv4Rib& ipv4_rib) {
  auto& intake = ipv4_rib.kernel_intake;
  if (intake.empty()) return false;
  const std::size_t n = std::min(intake.size(), KERNEL_INTAKE_PER_SLICE);
  nl::NlRouteList slice(std::make_move_iterator(intake.begin()),
                        std::make_move_iterator(intake.begin() + static_cast<std::ptrdiff_t>(n)));
  intake.erase(intake.begin(), intake.begin() + static_cast<std::ptrdiff_t>(n));
  nl_signal_rib(slice, ipv4_rib);
  if (!intake.empty()) QDEBUG("Kernel routes fed to the RIB: {}, {} waiting", n, intake.size());
  return !intake.empty();
}

void nl_intake_all(Ipv4Rib& ipv4_rib) {
  while (nl_intake_slice(ipv4_rib)) {
  }
}

void nl_reconcile_rib(const nl::NlRecvLists& dump, Ipv4Rib& ipv4_rib) {
  if (!dump.complete) {
    QDEBUG("Route dump incomplete, no kernel route is taken as gone from the kernel");
    return;
  }
  nl_intake_all(ipv4_rib);
  std::unordered_set<base::Ipv4Net> present_connected;
  std::unordered_set<base::Ipv4Net> present_static;
  for (const auto& [action, route] : dump.routes) {
    if (action != nl::NlModifyAction::Add) continue;
    auto ks = kernel_route_signal(action, route);
    if (!ks) continue;
    (ks->kind == RouteOriginKernel::Connected ? present_connected : present_static).insert(ks->signal.prefix());
  }
  // Collected first: the deletions change the table being walked.
  std::vector<SignalToRib> connected;
  std::vector<SignalToRib> statics;
  for (const auto& [prefix, entry] : ipv4_rib.rib.db) {
    for (const Ipv4RibEntryProto& p : entry.protos) {
      const auto kind = p.origin.kernel_kind();
      if (!kind) continue;
      const bool is_conn = *kind == RouteOriginKernel::Connected;
      if ((is_conn ? present_connected : present_static).contains(prefix)) continue;
      QDEBUG("Kernel route gone from the kernel, deleting it from the RIB {} {}", prefix, base::dbg(p.origin));
      (is_conn ? connected : statics).push_back(SignalToRib::del(prefix));
    }
  }
  apply(std::move(connected), std::move(statics), ipv4_rib);
  ipv4_rib.kernel().reconcile(ipv4_rib.rib, dump);
}

bool nl_sweep_own_routes(const nl::NlRecvLists& dump, Ipv4Rib& ipv4_rib) {
  if (!dump.complete) return false;
  nl_intake_all(ipv4_rib);
  return ipv4_rib.kernel().sweep(ipv4_rib.rib, dump);
}

}  // namespace quarnrtd::rib
