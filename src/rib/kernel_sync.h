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
//   dump after notifications were lost, and is put back (or, when another
//   owner now holds the prefix, waits as above); one the kernel drops with
//   a link that goes down is told by `kernel_lost` and written again.
// Until the kernel holds a route, the RIB views show it as not installed.
// Refusals and failed sends are logged at most once a second per kind,
// with a count.
//
// Restart without a gap: the routes of protocol 73 an earlier run left in
// the kernel ("leftovers") are kept, and replaced in place when the RIB
// installs a route of the same prefix; `sweep` deletes those still left
// once routing has settled (the caller decides when), from a route dump
// read whole.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/src/ip.h"
#include "base/src/log_limit.h"
#include "src/core/timer.h"
#include "src/os/nl.h"
#include "src/rib/kernel_write.h"
#include "src/rib/rib_entry.h"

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
  // ones are tried again. The same as `kernel_lost` for every entry whose
  // route of ours the dump lacks, `kernel_route` for each of ours it
  // holds, then `reconcile_unaccounted`: a caller that compares the table
  // with a dump in slices calls those itself.
  void reconcile(Ipv4RibDb& db, const KernelDumpView& dump);
  // The kernel no longer holds the prefix's route of ours (it flushed it
  // without a word, or a dump read whole lacks it): written again when
  // the RIB still wants it. A prefix whose write is queued already is
  // left as it is: that write replaces the route or creates it.
  void kernel_lost(Ipv4RibDb& db, const base::Ipv4Net& prefix);
  // The part of `reconcile` that is not per entry of the table: routes of
  // ours the table does not account for that the dump lacks are
  // forgotten, waiting ones whose prefix the dump shows free and refused
  // ones are tried again.
  void reconcile_unaccounted(const KernelDumpView& dump);
  // While `written` is set, the prefix of every write the kernel took or
  // refused goes into it: what a dump read before the write says of that
  // prefix is out of date. Null stops it.
  void watch_writes(std::unordered_set<base::Ipv4Net>* written) { written_ = written; }
  // From a route dump read whole: reconciles, then deletes every leftover
  // route of an earlier run that the RIB does not want; from then on, a
  // route of protocol 73 the daemon does not want is left alone.
  void sweep(Ipv4RibDb& db, const KernelDumpView& dump);
  bool swept() const { return swept_; }

  // ---- state
  // Prefixes waiting for their turn; none while a failed send backs off.
  bool pending(MonoInstant now) const { return !queue_.empty() && !backing_off(now); }
  bool queued() const { return !queue_.empty(); }
  // When the next try after a failed send falls due.
  std::optional<MonoInstant> next_deadline() const;
  // The kernel holds the prefix's OSPF route as the RIB last sent it.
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
  // kernel_route on the route reduced to what decides.
  void kernel_route_seen(Ipv4RibDb& db, nl::NlModifyAction action, const KernelDumpView::Seen& route);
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
  // did not write (an earlier run's), until the sweep.
  std::unordered_set<base::Ipv4Net> leftover_;
  // Prefixes whose route of ours the kernel holds as a blackhole: a delete
  // names the route type.
  std::unordered_set<base::Ipv4Net> blackholes_;
  // Adds the kernel refused, tried again when a link or address comes.
  std::unordered_set<base::Ipv4Net> refused_;
  // Adds refused because another owner's route holds the prefix at our
  // metric, tried again when a route of the prefix goes.
  std::unordered_set<base::Ipv4Net> waiting_;
  bool swept_ = false;
  std::unordered_set<base::Ipv4Net>* written_ = nullptr;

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
