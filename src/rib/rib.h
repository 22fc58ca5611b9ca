// The IPv4 routing information base: takes route batches of the kernel and
// of OSPF, keeps per prefix the best route by administrative distance,
// tracks the gateways in use, and once per main-loop pass turns what
// changed into signals, queues the kernel writes of the OSPF routes among
// them (written a bounded slice per pass, src/rib/kernel_write.h) and
// hands them to redistribution.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/src/bitset.h"
#include "base/src/debug.h"
#include "base/src/ip.h"
#include "src/os/nl.h"
#include "src/core/timer.h"
#include "src/rib/kernel_intake.h"
#include "src/rib/kernel_sync.h"
#include "src/rib/kernel_write.h"
#include "src/rib/rib_entry.h"
#include "src/rib/route_origin.h"
#include "src/rib/types.h"

namespace quarnrtd::rib {

struct Ipv4RibStatusTag {
  static constexpr std::array<base::BitName, 1> names{{{0x01, "CHANGED"}}};
  static constexpr std::string_view empty = "EMPTY";
};
// Bit 0x01: the table changed since the last transmit pass.
using Ipv4RibStatus = base::NamedBits<Ipv4RibStatusTag>;
inline constexpr Ipv4RibStatus IPV4_RIB_CHANGED{0x01};

struct NhFlagsTag {
  static constexpr std::array<base::BitName, 1> names{{{0x01, "RESOLVED"}}};
  static constexpr std::string_view empty = "EMPTY";
};
// RESOLVED: at the last resolution the gateway lay inside a connected
// kernel route.
using NhFlags = base::NamedBits<NhFlagsTag>;
inline constexpr NhFlags NH_FLAGS_EMPTY{0x00};
inline constexpr NhFlags NH_FLAGS_RESOLVED{0x01};

struct Ipv4NhTrackEntry {
  NhFlags flags;
  // The number of routes in the table that use the next hop.
  std::uint32_t ref_count = 0;

  void debug_fmt(std::string& out) const;
  bool operator==(const Ipv4NhTrackEntry&) const = default;
};

// Receive epochs; both kernel kinds share one counter.
struct EpochByOrigin {
  Epoch kernel;
  Epoch ospfv2;

  Epoch& get(RouteOrigin origin) { return origin.is_ospfv2() ? ospfv2 : kernel; }
  Epoch get(RouteOrigin origin) const { return origin.is_ospfv2() ? ospfv2 : kernel; }
  void debug_fmt(std::string& out) const;
};

struct TxEpoch {
  Epoch epoch;
  void debug_fmt(std::string& out) const;
};

// What the RIB views show.
struct Ipv4RibOverview {
  Epoch epoch;
  std::size_t route_count = 0;
  void debug_fmt(std::string& out) const;
};
struct Ipv4RibOverviewBrief {
  std::size_t route_count = 0;
  void debug_fmt(std::string& out) const;
};

class Ipv4Rib {
 public:
  // The empty RIB with its own "Netlink Write" socket; the process ends
  // when the socket cannot be opened.
  static Ipv4Rib make();
  // The same, but the slices of kernel writes go to `sink` (which must
  // outlive the RIB) and never to the kernel; `clock` (the system's when
  // empty) times the kernel sync's retries and backoffs.
  static Ipv4Rib make_with_sink(KernelRouteSink& sink, MonoClock clock = {});

  Ipv4Rib(Ipv4Rib&&) noexcept = default;
  Ipv4Rib& operator=(Ipv4Rib&&) noexcept = default;

  // Applies a batch of one origin and one administrative distance, signal
  // after signal; an empty batch changes nothing.
  void rx_signals(RouteOrigin origin, AdminDist admin_dist, std::vector<SignalToRib> signals);
  void rx_signal(RouteOrigin origin, Epoch origin_epoch, AdminDist admin_dist, SignalToRib signal);
  // Moves the origin's receive epoch on; returns the new value.
  Epoch next_rx_epoch(RouteOrigin origin);

  void nh_track_add(std::span<const Ipv4Nh> nhs);
  void nh_track_del(std::span<const Ipv4Nh> nhs);

  const Ipv4RibEntryProto* get_best(const base::Ipv4Net& prefix) const { return rib.get_best(prefix); }
  std::vector<Ipv4SnapshotEntry> snapshot(const std::vector<RouteOrigin>& filter) const;
  Ipv4RibOverview overview() const { return Ipv4RibOverview{tx_epoch.epoch, rib.len()}; }
  Ipv4RibOverviewBrief overview_brief() const { return Ipv4RibOverviewBrief{rib.len()}; }
  bool changed() const { return status.contains(IPV4_RIB_CHANGED); }

  // The transmit pass: when the table changed since the last pass, one or
  // two signals per changed prefix (a withdrawal of the origin last sent
  // when the best is now another origin's, then the new best) and per
  // prefix whose gateway just became reachable or unreachable; writes the
  // OSPF ones to the kernel and returns them all. Empty, at once, when
  // nothing changed. It visits only the entries that changed, unless a
  // gateway moved. Every call, changed or not, then writes the next slice
  // of the queued kernel writes.
  std::vector<RedistSignal> tx_signals();
  // Re-resolves every tracked gateway through connected kernel routes and
  // drops next hops no route uses; returns (newly resolved, newly
  // unresolved).
  std::pair<std::vector<Ipv4Nh>, std::vector<Ipv4Nh>> nh_track_route_resolve();
  // Queues the prefixes of the Ospfv2 signals, in their order, behind
  // those still queued, for the kernel to be brought in line with them.
  void redist_to_kernel(const std::vector<RedistSignal>& signals);
  // Writes the next slice of queued kernel writes; how many prefixes left
  // the queue.
  std::size_t kernel_write_slice() { return kernel_.write_slice(rib, nl_write_sock); }
  // Kernel writes still queued and not backing off after a failed send:
  // the loop then runs its next pass at once.
  bool kernel_writes_pending() const { return kernel_.pending(); }
  // When the kernel sync next has work that waits on the clock: writes
  // held back by a failed send, the retry of refused writes, a put-off
  // repair (src/rib/kernel_sync.h).
  std::optional<MonoInstant> next_deadline() const { return kernel_.next_deadline(); }
  // Reads whatever waits on the write socket: the kernel answers our
  // batched writes before their send returns, so nothing is expected.
  void kernel_acks();
  // The kernel holds the route of the prefix that the RIB sends it. False
  // for a prefix without an OSPF route, which the RIB does not install.
  bool kernel_installed(const base::Ipv4Net& prefix) const;
  // The kernel holds `best`, the prefix's best route: a kernel route always,
  // an OSPF route once the kernel took it.
  bool best_installed(const base::Ipv4Net& prefix, const Ipv4RibEntryProto& best) const {
    return best.origin.is_kernel() || kernel_installed(prefix);
  }
  // The kernel's side of our routes (src/rib/kernel_sync.h).
  KernelSync& kernel() { return kernel_; }
  const KernelSync& kernel() const { return kernel_; }
  // Kernel routes or marks waiting to be fed to the RIB
  // (src/rib/nl_signal.h).
  bool kernel_intake_pending() const { return kernel_intake.pending(); }
  Epoch next_tx_epoch();

  void debug_fmt(std::string& out) const;

  Ipv4RibStatus status;
  Ipv4RibDb rib;
  EpochByOrigin rx_epoch;
  TxEpoch tx_epoch;
  std::unordered_map<Ipv4Nh, Ipv4NhTrackEntry> nh_track;
  nl::NlSock nl_write_sock;
  // The write socket's port id, which the kernel's notifications of our
  // own writes carry.
  std::uint32_t write_port_id = 0;
  // What the kernel told, not yet fed to the table, in arrival order
  // (src/rib/kernel_intake.h).
  KernelIntake kernel_intake;

 private:
  Ipv4Rib(nl::NlSock sock, KernelRouteSink* sink, MonoClock clock = {});

  // Sets an entry's status and notes the prefix for the transmit pass.
  void set_status(const base::Ipv4Net& prefix, Ipv4RibEntry& entry, EntryStatus st);

  // Prefixes whose entry left NoChange since the last transmit pass, each
  // once, in the order they did.
  std::vector<base::Ipv4Net> dirty_;
  KernelSync kernel_;
};

}  // namespace quarnrtd::rib
