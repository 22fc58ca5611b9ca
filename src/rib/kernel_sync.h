// What the kernel holds of our routes, kept equal to what the RIB wants it
// to hold. The RIB's transmit pass says which prefixes changed; each goes
// into one queue (once, however often it changed) and, when its turn
// comes, is compared with what the kernel holds of ours for it: the OSPF
// route the RIB sends is added (replacing ours in place, or created
// exclusively where the kernel holds none of ours, so that a route of
// another owner at our metric is never replaced), a route of ours the RIB
// no longer sends is deleted. Writes leave the queue a bounded slice per
// main-loop pass, many to a datagram (src/rib/kernel_write.h).
//
// What goes wrong underneath is repaired, not only logged:
// - a datagram that fails to send (ENOBUFS, ENOMEM) is kept and sent again
//   after a backoff that doubles from KERNEL_RETRY_FIRST to
//   KERNEL_RETRY_MAX;
// - an add the kernel refuses (a next hop whose link is down) is tried
//   again when an interface or an address comes back;
// - an add refused because another owner's route holds the prefix at our
//   metric (EEXIST) waits until a route of that prefix goes;
// - a route of ours that someone else deletes, or replaces with a route of
//   their own, is seen in the kernel's notifications, and in a fresh route
//   dump after notifications were lost or a link went down, and is put
//   back (or, when another owner now holds the prefix, waits as above).
// Until the kernel holds a route, the RIB views show it as not installed.
// Refusals and failed sends are logged at most once a second per kind,
// with a count.
//
// Restart without a gap: the routes of protocol 73 an earlier run left in
// the kernel ("leftovers") stay as they are until routing has settled (the
// caller decides when and calls `settle`), even where the RIB already has
// a route for the prefix: the first adjacencies bring routes that are
// seldom the final ones, and writing them would send traffic on detours.
// Only a leftover whose next hop can no longer carry traffic (its
// interface is down, its gateway on no connected network of that
// interface) is replaced at once; a prefix without a leftover is installed
// at once. Once settled, each leftover the RIB wants is decided in its
// turn: kept without a write where it is the RIB's route, replaced where
// the RIB wants another. Those it does not want go with `sweep`, which
// needs a route dump read whole. A held leftover counts as installed only
// where it is the RIB's route, next hop for next hop.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/src/ip.h"
#include "base/src/log_limit.h"
#include "src/core/timer.h"
#include "src/os/nl.h"
#include "src/rib/kernel_write.h"
#include "src/rib/rib_entry.h"

namespace quarnrtd::os_intf {
class OsIntfDb;
}  // namespace quarnrtd::os_intf

namespace quarnrtd::rib {

inline constexpr std::chrono::milliseconds KERNEL_RETRY_FIRST{100};
inline constexpr std::chrono::milliseconds KERNEL_RETRY_MAX{5000};

// What the kernel sync needs of a route dump, a few bytes a route instead
// of the dump's records: the routes of ours at our metric and the prefixes
// another owner holds at our metric, in the main table. A reconciliation
// reads the dump a datagram at a time into it, so that a dump of hundreds
// of thousands of routes is never held whole. Whether a route of ours has
// the next hops the RIB wants is judged as it is noted: the view is used
// before the RIB's OSPF routes change.
class KernelDumpView {
 public:
  // One route of the main table reduced to what the sync decides on: 12
  // bytes, as a dump of all our routes holds one per route.
  struct Seen {
    base::Ipv4Net prefix;
    // Protocol 73.
    bool ours : 1 = false;
    bool at_our_metric : 1 = false;
    // It replaced the route of its prefix, type of service and metric.
    bool replace : 1 = false;
    // No next hop.
    bool blackhole : 1 = false;
    // The next hops of the OSPF route the RIB last sent for the prefix
    // (false when it sent none).
    bool wanted_nhs : 1 = false;
  };
  static_assert(sizeof(Seen) <= 12);
  static Seen seen(const Ipv4RibDb& db, const nl::NlRoute& route);

  // Notes one record of the dump; only additions of IPv4 routes of the
  // main table count.
  void note(const Ipv4RibDb& db, nl::NlModifyAction action, const nl::NlRoute& route);
  // Sorts what was noted, for the lookups; of several routes of ours of
  // one prefix the first noted counts.
  void finish();
  void clear();
  // Room for `n` routes of ours, asked for before a dump is read: about as
  // many as the RIB holds, so that the list is not grown by doubling (which
  // for a moment holds it twice and keeps up to half of it unused) while
  // every table is at its largest.
  void reserve(std::size_t n) { ours_.reserve(n); }

  // Routes of ours at our metric, by prefix.
  const std::vector<Seen>& ours() const { return ours_; }
  bool holds_ours(const base::Ipv4Net& prefix) const;
  // Another owner's route holds the prefix at our metric.
  bool holds_other(const base::Ipv4Net& prefix) const;

 private:
  std::vector<Seen> ours_;
  std::vector<base::Ipv4Net> others_;
};

class KernelSync {
 public:
  explicit KernelSync(KernelRouteSink* sink = nullptr) : batch_(sink) {}
  // The interface table (which must outlive the sync) whose states say
  // whether a leftover's next hop is up; without one, every interface
  // counts as up.
  void watch_intfs(const os_intf::OsIntfDb& intfs) { intfs_ = &intfs; }

  // ---- from the RIB
  // The prefix's OSPF route changed, came or went: it is compared with
  // the kernel when its turn comes.
  void enqueue(const base::Ipv4Net& prefix);
  // The entry leaves the table: a route of ours that the kernel holds for
  // it is deleted when the prefix's turn comes.
  void entry_erased(const base::Ipv4Net& prefix, const Ipv4RibEntry& entry);
  // Writes the next slice of the queue; returns how many prefixes left it.
  std::size_t write_slice(Ipv4RibDb& db, nl::NlSock& sock);

  // ---- from the kernel
  // One route notification (or record of a dump) of the main table that is
  // not an echo of our own writes: ours changed by someone else, another
  // owner's route that took the place of ours or left a prefix ours waits
  // for, or a leftover of an earlier run.
  void kernel_route(Ipv4RibDb& db, nl::NlModifyAction action, const nl::NlRoute& route);
  // An interface came up or an address was added: refused adds are tried
  // again.
  void retry_refused();
  // A fresh route dump read whole (a dump not read whole must not come
  // here: it proves nothing gone): every route of ours the kernel should
  // hold and does not (or holds with other next hops) is written again;
  // routes of ours the dump shows are taken as held; refused and waiting
  // ones are tried again.
  void reconcile(Ipv4RibDb& db, const KernelDumpView& dump);
  // Routing has settled: leftovers are held no longer; each the RIB wants
  // is kept or replaced in its turn (see above). Once; logged with what is
  // to become of them.
  void settle(Ipv4RibDb& db);
  bool settled() const { return settled_; }
  // From a route dump read whole: settles (if that was not done), then
  // reconciles, then has every leftover route of an earlier run that the
  // RIB does not want deleted in its turn; from then on, a route of
  // protocol 73 the daemon does not want is left alone.
  void sweep(Ipv4RibDb& db, const KernelDumpView& dump);
  bool swept() const { return swept_; }

  // ---- state
  // Prefixes waiting for their turn; none while a failed send backs off.
  bool pending(MonoInstant now) const { return !queue_.empty() && !backing_off(now); }
  bool queued() const { return !queue_.empty(); }
  // When the next try after a failed send falls due.
  std::optional<MonoInstant> next_deadline() const;
  // The kernel holds the prefix's OSPF route as the RIB last sent it (a
  // leftover only where its next hops are the RIB's).
  bool installed(const base::Ipv4Net& prefix, const Ipv4RibEntry& entry) const;
  std::size_t leftover_count() const { return leftover_.size(); }

 private:
  // The write that brings the kernel in line with the RIB for `prefix`,
  // or none; forgets the refusals of a route no longer wanted.
  std::optional<KernelWrite> decide(Ipv4RibDb& db, const base::Ipv4Net& prefix);
  // Sends the datagram built so far and applies the verdicts; false when
  // it could not be sent (its prefixes are queued again, in front).
  bool flush(Ipv4RibDb& db, nl::NlSock& sock);
  void apply(Ipv4RibDb& db, const KernelWrite& w, int errnum);
  // An earlier run's route, until the sweep.
  struct Leftover {
    // Its next hops, none for a blackhole; unknown (nullopt) when only a
    // reduced dump record told of it, or told of a change since.
    std::optional<Ipv4Nhs> nhs;
  };
  // kernel_route on the route reduced to what decides; `nhs` are the
  // route's next hops where the whole record was read.
  void kernel_route_seen(Ipv4RibDb& db, nl::NlModifyAction action, const KernelDumpView::Seen& route,
                         const std::vector<nl::NlNh>* nhs = nullptr);
  // Notes (or brings up to date) the leftover the kernel holds for the
  // prefix of `route`, given the route the RIB wants there, if any.
  void note_leftover(const KernelDumpView::Seen& route, const std::vector<nl::NlNh>* nhs,
                     const Ipv4RibEntryProto* want);
  // Every next hop of the leftover is known, on an interface that is up
  // and, through a gateway, on a connected network of that interface.
  bool leftover_usable(const Ipv4RibDb& db, const Leftover& left) const;
  bool backing_off(MonoInstant now) const { return retry_at_ && now < *retry_at_; }
  // The kernel holds a route of ours for the prefix that no entry of the
  // table accounts for.
  bool held_unaccounted(const base::Ipv4Net& prefix) const {
    return gone_.contains(prefix) || leftover_.contains(prefix);
  }
  // One line per kind of refusal of the slice, as the rate limit allows.
  void log_refusals();

  std::deque<base::Ipv4Net> queue_;
  std::unordered_set<base::Ipv4Net> queued_;
  // Routes of ours whose entry left the table while the kernel held them.
  std::unordered_set<base::Ipv4Net> gone_;
  // Routes of protocol 73 at our metric found in the kernel that this run
  // did not write (an earlier run's), until the sweep has had each decided.
  std::unordered_map<base::Ipv4Net, Leftover> leftover_;
  const os_intf::OsIntfDb* intfs_ = nullptr;
  // Prefixes whose route of ours the kernel holds as a blackhole: a delete
  // names the route type.
  std::unordered_set<base::Ipv4Net> blackholes_;
  // Adds the kernel refused, tried again when a link or address comes.
  std::unordered_set<base::Ipv4Net> refused_;
  // Adds refused because another owner's route holds the prefix at our
  // metric, tried again when a route of the prefix goes.
  std::unordered_set<base::Ipv4Net> waiting_;
  bool settled_ = false;
  bool swept_ = false;

  KernelWriteBatch batch_;
  std::optional<MonoInstant> retry_at_;
  std::chrono::milliseconds retry_{0};

  // One log line per kind a second, with the count since the last one.
  struct CountedLog {
    base::log::LogLimiter limiter;
    std::uint64_t count = 0;
  };
  std::map<int, CountedLog> refused_log_;
  // The slice's refusals by errno: the first write's text and the count.
  std::map<int, std::pair<std::string, std::size_t>> slice_refusals_;
  CountedLog send_log_;
};

}  // namespace quarnrtd::rib
