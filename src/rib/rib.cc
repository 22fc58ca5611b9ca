#include "src/rib/rib.h"

#include <algorithm>

#include "base/src/fatal.h"
#include "base/src/log.h"

namespace quarnrtd::rib {

static constexpr std::string_view LOG_TARGET = "quarnrtd::rib";

void Ipv4NhTrackEntry::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "Ipv4NhTrackEntry").field("flags", flags).field("ref_count", ref_count).finish();
}

void EpochByOrigin::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "EpochByOrigin").field("kernel", kernel).field("ospfv2", ospfv2).finish();
}

void TxEpoch::debug_fmt(std::string& out) const { base::DebugStruct(out, "TxEpoch").field("epoch", epoch).finish(); }

void Ipv4RibOverview::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "Ipv4RibOverview").field("epoch", epoch).field("route_count", route_count).finish();
}

void Ipv4RibOverviewBrief::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "Ipv4RibOverviewBrief").field("route_count", route_count).finish();
}

Ipv4Rib::Ipv4Rib(nl::NlSock sock, KernelRouteSink* sink, MonoClock clock)
    : nl_write_sock(std::move(sock)), kernel_(sink, std::move(clock)) {}

namespace {

// The write socket, bound so that its port id is known: the kernel's
// notifications of our own writes carry it.
std::pair<nl::NlSock, std::uint32_t> write_sock() {
  auto sock = nl::NlSock::make("Netlink Write");
  if (!sock) base::fatal("Failed to open Netlink Write socket");
  auto port_id = sock->bind_port_id();
  if (!port_id) base::fatal(fmt::format("Failed to bind Netlink Write socket {}", base::q(port_id.error().text)));
  return {std::move(*sock), *port_id};
}

}  // namespace

Ipv4Rib Ipv4Rib::make() {
  auto [sock, port_id] = write_sock();
  Ipv4Rib r(std::move(sock), nullptr);
  r.write_port_id = port_id;
  return r;
}

Ipv4Rib Ipv4Rib::make_with_sink(KernelRouteSink& sink, MonoClock clock) {
  auto [sock, port_id] = write_sock();
  Ipv4Rib r(std::move(sock), &sink, std::move(clock));
  r.write_port_id = port_id;
  return r;
}

// ------------------------------------------------------------------ receive

void Ipv4Rib::rx_signals(RouteOrigin origin, AdminDist admin_dist, std::vector<SignalToRib> signals) {
  if (signals.empty()) return;
  status.insert(IPV4_RIB_CHANGED);
  const Epoch epoch = rx_epoch.get(origin);
  QDEBUG("Rx {} Signals {} admin dist {} {}", signals.size(), base::dbg(origin), base::dbg(admin_dist),
         base::dbg(epoch));
  for (SignalToRib& signal : signals) rx_signal(origin, epoch, admin_dist, std::move(signal));
  next_rx_epoch(origin);
}

Epoch Ipv4Rib::next_rx_epoch(RouteOrigin origin) {
  const Epoch e = rx_epoch.get(origin).next_epoch();
  QDEBUG("Rx Signals {} moved to next Rx {}", base::dbg(origin), base::dbg(e));
  return e;
}

void Ipv4Rib::rx_signal(RouteOrigin origin, Epoch origin_epoch, AdminDist admin_dist, SignalToRib signal) {
  QDEBUG("Rx Signal {}", signal);
  if (Ipv4Route* route = signal.route()) {
    nh_track_add(route->ipv4_nhs);
    const base::Ipv4Net prefix = route->ipv4_net;
    Ipv4RibEntryProto proto{admin_dist, origin, origin_epoch, Ipv4Nhs(std::move(route->ipv4_nhs))};
    auto [it, inserted] = rib.db.try_emplace(prefix);
    Ipv4RibEntry& entry = it->second;
    if (inserted) {
      entry.protos.push_back(std::move(proto));
      set_status(prefix, entry, EntryStatus::add_or_update());
      QDEBUG("Route Entry Vacant: Route Protocol insert {} {}", base::dbg(prefix), base::dbg(entry));
      return;
    }
    const bool was_deleted = entry.status.is_del();
    Ipv4Nhs released = entry.add_or_update_proto(std::move(proto), was_deleted, prefix);
    set_status(prefix, entry, EntryStatus::add_or_update());
    if (!released.empty()) nh_track_del(released);
    return;
  }

  const base::Ipv4Net prefix = signal.prefix();
  Ipv4RibEntry* entry = rib.get_mut(prefix);
  if (entry == nullptr) {
    // After notifications were lost, the kernel may report the deletion of
    // a route whose addition was lost with them, or that the re-read has
    // found gone already: routine. Any other origin deletes only what it
    // added.
    if (origin.kernel_kind()) {
      QDEBUG("{}", fmt::format("Attempt to Del missing entry {}", prefix));
    } else {
      QERROR("{}", fmt::format("Attempt to Del missing entry {}", prefix));
    }
    return;
  }
  Ipv4RibEntry::DelResult res = entry->del_proto(admin_dist, origin, prefix);
  if (res.empty) {
    set_status(prefix, *entry, EntryStatus::del(origin));
    QDEBUG("Route Entry Delete: Last origin gone, mark deleted {}", prefix);
  } else if (res.best_changed) {
    // Another origin's route is now the best; it has to be sent.
    set_status(prefix, *entry, EntryStatus::add_or_update());
  }
  nh_track_del(res.nhs);
}

void Ipv4Rib::set_status(const base::Ipv4Net& prefix, Ipv4RibEntry& entry, EntryStatus st) {
  // An entry joins the list once, when it first leaves NoChange; the
  // transmit pass sets it back and empties the list.
  if (entry.status.is_no_change()) dirty_.push_back(prefix);
  entry.status = st;
}

void Ipv4Rib::nh_track_add(std::span<const Ipv4Nh> nhs) {
  for (const Ipv4Nh& nh : nhs) {
    auto [it, inserted] = nh_track.try_emplace(nh, Ipv4NhTrackEntry{NH_FLAGS_EMPTY, 0});
    ++it->second.ref_count;
  }
}

void Ipv4Rib::nh_track_del(std::span<const Ipv4Nh> nhs) {
  for (const Ipv4Nh& nh : nhs) {
    auto it = nh_track.find(nh);
    if (it == nh_track.end()) {
      QERROR("{}", fmt::format("Attempt to Del missing Nh track entry {}", base::dbg(nh)));
      continue;
    }
    Ipv4NhTrackEntry& e = it->second;
    if (e.ref_count == 0) {
      QERROR("Nh track, NH already at zero refcount {} => {}", base::dbg(nh), base::dbg(e));
      continue;
    }
    --e.ref_count;
    // The entry stays until the transmit pass, which tells whether a
    // resolved gateway went with it.
    if (e.ref_count == 0) QDEBUG("Nh track, NH has reached zero refcount {} => {}", base::dbg(nh), base::dbg(e));
  }
}

// ----------------------------------------------------------------- transmit

std::pair<std::vector<Ipv4Nh>, std::vector<Ipv4Nh>> Ipv4Rib::nh_track_route_resolve() {
  std::vector<Ipv4Nh> resolved;
  std::vector<Ipv4Nh> unresolved;
  for (auto& [nh, e] : nh_track) {
    if (!nh.ipv4_addr) continue;
    const bool was = e.flags.contains(NH_FLAGS_RESOLVED);
    if (was && e.ref_count == 0) {
      unresolved.push_back(nh);
      continue;
    }
    const Ipv4RibEntryProto* best = rib.lpm(*nh.ipv4_addr);
    const bool now = best != nullptr && best->origin.is_connected();
    if (now == was) continue;
    e.flags.set(NH_FLAGS_RESOLVED, now);
    (now ? resolved : unresolved).push_back(nh);
  }
  std::erase_if(nh_track, [](const auto& kv) { return kv.second.ref_count == 0; });
  QDEBUG("NH track newly resolved {}", base::dbg(resolved));
  QDEBUG("NH track newly unresolved {}", base::dbg(unresolved));
  return {std::move(resolved), std::move(unresolved)};
}

std::vector<RedistSignal> Ipv4Rib::tx_signals() {
  if (!changed()) {
    kernel_write_slice();
    return {};
  }
  status.remove(IPV4_RIB_CHANGED);
  QDEBUG("Tx Signals epoch {} Ending", base::dbg(tx_epoch.epoch));

  auto [resolved, unresolved] = nh_track_route_resolve();
  const std::unordered_set<Ipv4Nh> resolved_set(resolved.begin(), resolved.end());
  const std::unordered_set<Ipv4Nh> unresolved_set(unresolved.begin(), unresolved.end());

  std::vector<RedistSignal> signals;

  // Sends the best route; the route of another origin sent before is
  // withdrawn first, so neither the kernel nor redistribution keeps it.
  auto send_best = [&signals](const base::Ipv4Net& prefix, Ipv4RibEntry& entry, const Ipv4RibEntryProto& best) {
    if (entry.tx_origin && *entry.tx_origin != best.origin) {
      signals.push_back(RedistSignal{*entry.tx_origin, SignalFromRib::del(prefix)});
    }
    signals.push_back(
        RedistSignal{best.origin, SignalFromRib::add_or_update(Ipv4Route{prefix, best.ipv4_nhs.to_vector()})});
    entry.tx_origin = best.origin;
  };
  auto send_del = [&signals](const base::Ipv4Net& prefix, Ipv4RibEntry& entry) {
    // Nothing was sent, or it was withdrawn already: nothing to withdraw.
    if (!entry.tx_origin) return;
    signals.push_back(RedistSignal{*entry.tx_origin, SignalFromRib::del(prefix)});
    entry.tx_origin.reset();
  };

  // A gateway that came or went changes what an unchanged entry sends, and
  // any entry may use it: only then is the whole table looked at.
  if (!resolved_set.empty() || !unresolved_set.empty()) {
    for (auto& [prefix, entry] : rib.db) {
      const Ipv4RibEntryProto* best = entry.best();
      if (!entry.status.is_no_change() || best == nullptr) continue;
      for (const Ipv4Nh& nh : best->ipv4_nhs) {
        if (resolved_set.contains(nh)) {
          send_best(prefix, entry, *best);
          break;
        }
        if (unresolved_set.contains(nh)) {
          send_del(prefix, entry);
          break;
        }
      }
    }
  }

  // Otherwise only what changed since the last pass, in the order it first
  // changed: the cost of a pass follows the changes, not the table.
  std::vector<base::Ipv4Net> changed_prefixes;
  changed_prefixes.swap(dirty_);
  for (const base::Ipv4Net& prefix : changed_prefixes) {
    auto it = rib.db.find(prefix);
    if (it == rib.db.end()) continue;
    Ipv4RibEntry& entry = it->second;
    switch (entry.status.kind()) {
      case EntryStatus::Kind::AddOrUpdate:
        if (const Ipv4RibEntryProto* best = entry.best()) send_best(prefix, entry, *best);
        entry.status = EntryStatus::no_change();
        break;
      case EntryStatus::Kind::Del:
        send_del(prefix, entry);
        kernel_.entry_erased(prefix, entry);
        rib.db.erase(it);
        break;
      case EntryStatus::Kind::NoChange:
        break;
    }
  }

  QDEBUG("Tx Signals {}, generated {} signals from the RIB", base::dbg(tx_epoch.epoch), signals.size());
  next_tx_epoch();
  QDEBUG("Tx Signals moved to next Tx {}", base::dbg(tx_epoch.epoch));
  redist_to_kernel(signals);
  kernel_write_slice();
  return signals;
}

void Ipv4Rib::redist_to_kernel(const std::vector<RedistSignal>& signals) {
  if (signals.empty()) return;
  QTRACE("Tx Signals redistributing to Kernel {}", base::dbg(signals));
  for (const RedistSignal& s : signals) {
    if (s.origin.is_ospfv2()) kernel_.enqueue(s.signal.prefix());
  }
}

void Ipv4Rib::kernel_acks() {
  nl_write_sock.nl_rx_netlink_ack();
  for (const auto& [seq, errnum] : nl_write_sock.take_ack_errors()) {
    QDEBUG("Kernel answered request {} of no pending write: errno {}", seq, errnum);
  }
}

std::vector<Ipv4SnapshotEntry> Ipv4Rib::snapshot(const std::vector<RouteOrigin>& filter) const {
  std::vector<Ipv4SnapshotEntry> list = rib.snapshot(filter);
  for (Ipv4SnapshotEntry& e : list) e.installed = best_installed(e.ipv4_net, e.entry);
  return list;
}

bool Ipv4Rib::kernel_installed(const base::Ipv4Net& prefix) const {
  const Ipv4RibEntry* e = rib.get(prefix);
  return e != nullptr && kernel_.installed(prefix, *e);
}

Epoch Ipv4Rib::next_tx_epoch() {
  const Epoch e = tx_epoch.epoch.next_epoch();
  QDEBUG("Tx Signals moved to next Tx {}", base::dbg(e));
  return e;
}

void Ipv4Rib::debug_fmt(std::string& out) const {
  // The table itself would fill pages; its size stands for it.
  base::DebugStruct(out, "Ipv4Rib")
      .field("status", status)
      .field("route_count", rib.len())
      .field("rx_epoch", rx_epoch)
      .field("tx_epoch", tx_epoch)
      .field("nh_track_count", nh_track.size())
      .field_raw("nl_write_sock", nl_write_sock.display())
      .finish();
}

}  // namespace quarnrtd::rib
