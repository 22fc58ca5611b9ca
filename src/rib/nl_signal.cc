#include "src/rib/nl_signal.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <vector>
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

namespace {

// A route dump reduced to what a reconciliation needs: the prefixes of the
// kernel routes the RIB takes, by kind, and the kernel sync's view, a few
// bytes a route. Noted against the RIB as it is (see KernelDumpView).
class DumpDigest {
 public:
  void note(const Ipv4Rib& ipv4_rib, const nl::NlRouteList& routes) {
    for (const auto& [action, route] : routes) {
      kernel_.note(ipv4_rib.rib, action, route);
      if (action != nl::NlModifyAction::Add) continue;
      auto ks = kernel_route_signal(action, route);
      if (!ks) continue;
      (ks->kind == RouteOriginKernel::Connected ? connected_ : statics_).push_back(ks->signal.prefix());
    }
  }
  void finish() {
    for (auto* v : {&connected_, &statics_}) {
      std::sort(v->begin(), v->end());
      v->erase(std::unique(v->begin(), v->end()), v->end());
    }
    kernel_.finish();
  }
  void clear() {
    connected_.clear();
    statics_.clear();
    kernel_.clear();
  }
  // Room for the routes of ours of a dump, about one per route of the RIB.
  void reserve_ours(std::size_t n) { kernel_.reserve(n); }
  bool present(RouteOriginKernel kind, const base::Ipv4Net& prefix) const {
    const auto& v = kind == RouteOriginKernel::Connected ? connected_ : statics_;
    return std::binary_search(v.begin(), v.end(), prefix);
  }
  const KernelDumpView& kernel() const { return kernel_; }

 private:
  std::vector<base::Ipv4Net> connected_;
  std::vector<base::Ipv4Net> statics_;
  KernelDumpView kernel_;
};

// Reads a fresh route dump into `digest`, a datagram at a time.
nl::NlRecvLists read_dump(const Ipv4Rib& ipv4_rib, DumpDigest& digest) {
  digest.reserve_ours(ipv4_rib.rib.len());
  nl::NlRecvLists verdict = nl::nl_walk_routes([&](nl::NlRouteList& part) { digest.note(ipv4_rib, part); },
                                               [&] { digest.clear(); });
  digest.finish();
  return verdict;
}

void reconcile(const DumpDigest& digest, Ipv4Rib& ipv4_rib) {
  // Collected first: the deletions change the table being walked.
  std::vector<SignalToRib> connected;
  std::vector<SignalToRib> statics;
  for (const auto& [prefix, entry] : ipv4_rib.rib.db) {
    for (const Ipv4RibEntryProto& p : entry.protos) {
      const auto kind = p.origin.kernel_kind();
      if (!kind) continue;
      if (digest.present(*kind, prefix)) continue;
      QDEBUG("Kernel route gone from the kernel, deleting it from the RIB {} {}", prefix, base::dbg(p.origin));
      (*kind == RouteOriginKernel::Connected ? connected : statics).push_back(SignalToRib::del(prefix));
    }
  }
  apply(std::move(connected), std::move(statics), ipv4_rib);
  ipv4_rib.kernel().reconcile(ipv4_rib.rib, digest.kernel());
}

}  // namespace

void nl_reconcile_rib(const nl::NlRecvLists& dump, Ipv4Rib& ipv4_rib) {
  if (!dump.complete) {
    QDEBUG("Route dump incomplete, no kernel route is taken as gone from the kernel");
    return;
  }
  nl_intake_all(ipv4_rib);
  DumpDigest digest;
  digest.note(ipv4_rib, dump.routes);
  digest.finish();
  reconcile(digest, ipv4_rib);
}

nl::NlRecvLists nl_reconcile_rib(Ipv4Rib& ipv4_rib) {
  nl_intake_all(ipv4_rib);
  DumpDigest digest;
  nl::NlRecvLists verdict = read_dump(ipv4_rib, digest);
  if (!verdict.complete) {
    QDEBUG("Route dump incomplete, no kernel route is taken as gone from the kernel");
    return verdict;
  }
  reconcile(digest, ipv4_rib);
  return verdict;
}

bool nl_sweep_own_routes(const nl::NlRecvLists& dump, Ipv4Rib& ipv4_rib) {
  if (!dump.complete) return false;
  nl_intake_all(ipv4_rib);
  DumpDigest digest;
  digest.note(ipv4_rib, dump.routes);
  digest.finish();
  ipv4_rib.kernel().sweep(ipv4_rib.rib, digest.kernel());
  return true;
}

bool nl_sweep_own_routes(Ipv4Rib& ipv4_rib) {
  nl_intake_all(ipv4_rib);
  DumpDigest digest;
  if (!read_dump(ipv4_rib, digest).complete) return false;
  ipv4_rib.kernel().sweep(ipv4_rib.rib, digest.kernel());
  return true;
}

}  // namespace quarnrtd::rib
