// What the kernel holds of our routes, kept equal to what the RIB wants it
// to hold. The RIB's transmit pass says which prefixes changed; each goes
// into one queue (once, however often it changed) and, when its turn
// comes (in the order that costs the kernel least, not the order of the
// changes: src/rib/kernel_write_queue.h), is compared with what the kernel
// holds of ours for it: the OSPF
// route the RIB sends is added (replacing ours in place, or created
// exclusively where the kernel holds none of ours, so that a route of
// another owner at our metric is never replaced), a route of ours the RIB
// no longer sends is deleted. Writes leave the queue a bounded slice per
// main-loop pass, many to a datagram (src/rib/kernel_write.h).
//
// A withdrawal (KERNEL_BURST_MIN prefixes or more queued while as many
// routes of ours wait to be deleted) is held while it grows: no write
// leaves while a pass brought prefixes within the last KERNEL_BURST_QUIET,
// for KERNEL_BURST_HOLD_MAX at most from the first hold until the queue
// is next empty (then a slice leaves every pass, whatever comes). The
// queue's order spreads writes only over what is queued, and the RIB
// hands a peer's withdrawal over a few thousand prefixes a pass in
// ascending order: deleted as they come, the low end of each of the
// kernel's trie nodes goes first, and the kernel then scans the emptied
// slots for the node's first entry at every later delete in it
// (bench/kernel_order_bench.cc: slicebitrev against bitrev). Adds and
// replacements cost the kernel no such scan and carry traffic, so a burst
// of them, and any smaller change, is written at once.
//
// Protocol 73 at our metric is ours: once the sweep below is done, a route
// of it that the RIB does not account for (written by anyone else, or left
// by a race) is replaced by ours where the RIB wants the prefix and deleted
// (whatever its type) where it does not, when a notification or a route
// dump read whole shows it.
//
// What goes wrong underneath is repaired, not only logged:
// - a datagram that fails to send (ENOBUFS, ENOMEM) is kept and sent again
//   after a backoff that doubles from KERNEL_RETRY_FIRST to
//   KERNEL_RETRY_MAX;
// - a write the kernel refuses (a next hop whose link is down, a gateway a
//   policy rule forbids, ENOMEM) is tried again when an interface or an
//   address comes back, and on a timer that waits
//   KERNEL_REFUSED_RETRY_FIRST, doubling up to KERNEL_REFUSED_RETRY_MAX
//   while refusals last, and starts again from the first wait once none is
//   left;
// - an exclusive create refused with EEXIST is written again as a delete of
//   whatever route of protocol 73 holds the prefix followed by the create:
//   only when that create is refused too is the route there another
//   owner's, and ours then waits until a route of that prefix goes;
// - a route of ours that someone else deletes or rewrites is seen in the
//   kernel's notifications, and in a fresh route dump after notifications
//   were lost, and is put right at once; when another owner's route took
//   its place, the kernel is asked as above whether it holds ours or
//   theirs (a write of ours may have followed that change). One the kernel
//   drops with a link that goes down is told by `kernel_lost` and written
//   again.
//   A change that comes more than KERNEL_WRITER_ANSWER after our last
//   write to the prefix (an operator's `ip route`, a flush) is put right
//   at once, every time, and ends any contest of the prefix. One that a
//   notification shows within KERNEL_WRITER_ANSWER of our last write
//   answers that write: another writer of protocol 73 is fighting us, and
//   each such answer is put right after a wait that starts at
//   KERNEL_WRITER_BACKOFF_FIRST and doubles with each answer up to
//   KERNEL_WRITER_BACKOFF_MAX, so that the two do not rewrite each other's
//   routes without end; a warning names the writer (the port id of its
//   netlink socket).
// Until the kernel holds a route, and while its repair is put off, the RIB
// views show it as not installed. Refusals, failed sends and put-off
// repairs are logged at most once a second per kind, with a count.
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
// needs a route dump read whole (none is read when no leftover was seen).
// A held leftover counts as installed only where it is the RIB's route,
// next hop for next hop.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <queue>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/src/ip.h"
#include "base/src/log_limit.h"
#include "base/src/prefix_table.h"
#include "src/core/timer.h"
#include "src/os/nl.h"
#include "src/rib/kernel_write.h"
#include "src/rib/kernel_write_queue.h"
#include "src/rib/rib_entry.h"

namespace quarnrtd::os_intf {
class OsIntfDb;
}  // namespace quarnrtd::os_intf

namespace quarnrtd::rib {

inline constexpr std::chrono::milliseconds KERNEL_RETRY_FIRST{100};
inline constexpr std::chrono::milliseconds KERNEL_RETRY_MAX{5000};
inline constexpr std::chrono::milliseconds KERNEL_REFUSED_RETRY_FIRST{1000};
inline constexpr std::chrono::milliseconds KERNEL_REFUSED_RETRY_MAX{60000};
inline constexpr std::chrono::milliseconds KERNEL_WRITER_BACKOFF_FIRST{100};
inline constexpr std::chrono::milliseconds KERNEL_WRITER_BACKOFF_MAX{60000};
// A change from outside this soon after our last write to its prefix
// answers that write; a later one is an operator's. A writer that fights
// answers within moments, a person or a script run by hand not within a
// second.
inline constexpr std::chrono::milliseconds KERNEL_WRITER_ANSWER{1000};
inline constexpr std::size_t KERNEL_BURST_MIN = 1024;
inline constexpr std::chrono::milliseconds KERNEL_BURST_QUIET{50};
inline constexpr std::chrono::milliseconds KERNEL_BURST_HOLD_MAX{2000};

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
  // `clock` (the system's when empty) times the retries and backoffs.
  explicit KernelSync(KernelRouteSink* sink = nullptr, MonoClock clock = {});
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
  // not an echo of our own writes: a route of protocol 73 changed by
  // someone else, another owner's route that took the place of ours or left
  // a prefix ours waits for, or a leftover of an earlier run.
  void kernel_route(Ipv4RibDb& db, nl::NlModifyAction action, const nl::NlRoute& route);
  // Refused writes are tried again: an interface came up or an address was
  // added (the refusal timer and a reconciliation call it too).
  void retry_refused();
  // A fresh route dump read whole (a dump not read whole must not come
  // here: it proves nothing gone): every route of ours the kernel should
  // hold and does not (or holds with other next hops) is written again;
  // routes of protocol 73 the dump shows are taken as held, and after the
  // sweep those the RIB does not want are deleted; refused and waiting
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
  // protocol 73 the table does not account for that the dump lacks are
  // forgotten (a leftover the RIB wants is then installed at once),
  // waiting ones whose prefix the dump shows free and refused ones are
  // tried again.
  void reconcile_unaccounted(Ipv4RibDb& db, const KernelDumpView& dump);
  // While `written` is set, the prefix of every write the kernel took or
  // refused goes into it: what a dump read before the write says of that
  // prefix is out of date. Null stops it.
  void watch_writes(base::PrefixSet* written) { written_ = written; }
  // Routing has settled: leftovers are held no longer; each the RIB wants
  // is kept or replaced in its turn (see above). Once; logged with what is
  // to become of them.
  void settle(Ipv4RibDb& db);
  bool settled() const { return settled_; }
  // From a route dump read whole: settles (if that was not done), then
  // reconciles, then has every leftover route of an earlier run that the
  // RIB does not want deleted in its turn; from then on, a route of
  // protocol 73 the RIB does not account for is a stray (see above).
  void sweep(Ipv4RibDb& db, const KernelDumpView& dump);
  // The sweep without a dump, when no leftover was seen: the first dump
  // and the notifications since showed no route of protocol 73 this run
  // did not write, so a dump would have none to delete (one that a cut
  // first dump hid is read by the re-read that cut made owed, and put
  // right there as a stray is). False, and nothing done, while there are
  // leftovers.
  bool sweep_if_none_left(Ipv4RibDb& db);
  bool swept() const { return swept_; }

  // ---- state
  // Prefixes waiting for their turn; none while a failed send backs off
  // or a burst is held.
  bool pending() const {
    const MonoInstant now = clock_();
    return !queue_.empty() && !backing_off(now) && !(held() && now < burst_end());
  }
  bool queued() const { return !queue_.empty(); }
  // When the next try after a failed send, the end of a held burst, the
  // next retry of refused writes or the next put-off repair falls due.
  std::optional<MonoInstant> next_deadline() const;
  // The kernel holds the prefix's OSPF route as the RIB last sent it (a
  // leftover only where its next hops are the RIB's), and no repair of it
  // is put off.
  bool installed(const base::Ipv4Net& prefix, const Ipv4RibEntry& entry) const;
  std::size_t leftover_count() const { return leftover_.size(); }
  // The distinct next hops through a gateway of the leftovers, sorted:
  // what the caller's judgement of "settled" asks after, a handful
  // however many routes are held. Noted as each leftover is read; one that
  // goes before the settle leaves its gateway here (at worst the hold then
  // waits for it until its grace time). Empty once settled.
  const std::vector<Ipv4Nh>& held_gateways() const { return held_gateways_; }

 private:
  // The write that brings the kernel in line with the RIB for `prefix`,
  // or none; forgets the refusals of a route no longer wanted. An add with
  // `take_over` goes right after a DelAny of its prefix.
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
  // kernel_route on the route reduced to what decides; `notified` is the
  // route as a notification told it, null for a record of a dump.
  void kernel_route_seen(Ipv4RibDb& db, nl::NlModifyAction action, const KernelDumpView::Seen& route,
                         const nl::NlRoute* notified);
  // Notes (or brings up to date) the leftover the kernel holds for the
  // prefix of `route`, given the route the RIB wants there, if any; `nhs`
  // are the route's next hops where the whole record was read.
  void note_leftover(const KernelDumpView::Seen& route, const nl::NlNhs* nhs,
                     const Ipv4RibEntryProto* want);
  // Every next hop of the leftover is known, on an interface that is up
  // and, through a gateway, on a connected network of that interface.
  bool leftover_usable(const Ipv4RibDb& db, const Leftover& left) const;
  bool backing_off(MonoInstant now) const { return retry_at_ && now < *retry_at_; }
  // Whether the burst in the queue is held at `now` (see above); notes
  // whether prefixes came since the last call, and starts the hold.
  bool holding(MonoInstant now);
  bool held() const { return burst_start_ && withdrawing(); }
  // A withdrawal's worth of prefixes is queued (see above).
  bool withdrawing() const { return queue_.size() >= KERNEL_BURST_MIN && gone_.size() >= KERNEL_BURST_MIN; }
  // When the hold of the burst ends, unless more prefixes come.
  MonoInstant burst_end() const {
    return std::min(last_arrival_ + KERNEL_BURST_QUIET, *burst_start_ + KERNEL_BURST_HOLD_MAX);
  }
  // The kernel holds a route of ours for the prefix that no entry of the
  // table accounts for.
  bool held_unaccounted(const base::Ipv4Net& prefix) const {
    return gone_.contains(prefix) || leftover_.contains(prefix) || strays_.contains(prefix);
  }
  // A change from outside to a route of protocol 73 at our metric, which
  // `prefix`'s next write puts right: queued at once, or, where the change
  // answers our last write within KERNEL_WRITER_ANSWER, after the wait of
  // the prefix's contest with the writer a notification names. `notified`
  // is the route as the notification told it (null from a dump), `what`
  // the change ("deleted", "rewritten", "added").
  void put_right(const base::Ipv4Net& prefix, const nl::NlRoute* notified, std::string_view what);
  // The kernel took a write of ours to `prefix`: a contest of the prefix
  // notes when, to tell an answer from an operator's change.
  void note_written(const base::Ipv4Net& prefix);
  // Runs what fell due by `now`: the retry of refused writes and the
  // put-off repairs, a bounded number of these.
  void run_timers(MonoInstant now);
  // After a slice's verdicts: the refusal timer is armed while refusals
  // are left, and starts again from the first wait once none is.
  void arm_refused_retry(MonoInstant now);
  // One line per kind of refusal of the slice, as the rate limit allows.
  void log_refusals();

  KernelWriteQueue queue_;
  // Prefixes queued since the last slice, the last pass that brought
  // some while a burst is held, and when the burst was first held (none
  // until then, and again once the queue is empty).
  std::size_t arrived_ = 0;
  MonoInstant last_arrival_{};
  std::optional<MonoInstant> burst_start_;
  // Routes of ours whose entry left the table while the kernel held them.
  base::PrefixSet gone_;
  // Routes of protocol 73 at our metric found in the kernel that this run
  // did not write (an earlier run's), until the sweep has had each decided.
  base::PrefixTable<Leftover> leftover_;
  std::vector<Ipv4Nh> held_gateways_;
  const os_intf::OsIntfDb* intfs_ = nullptr;
  // Prefixes whose route of ours the kernel holds as a blackhole: a delete
  // names the route type.
  base::PrefixSet blackholes_;
  // Writes the kernel refused, tried again when a link or address comes
  // and on the refusal timer.
  base::PrefixSet refused_;
  // Adds refused because another owner's route holds the prefix at our
  // metric, tried again when a route of the prefix goes.
  base::PrefixSet waiting_;
  // Routes of protocol 73 at our metric that someone else wrote where the
  // RIB wants none (over a route of ours, or after the sweep): deleted
  // (DelAny), or replaced by ours should the RIB come to want the prefix.
  base::PrefixSet strays_;
  // Prefixes where the kernel may hold a route of protocol 73 we do not
  // know of (an exclusive create was refused with EEXIST, or a notification
  // of another owner's route over ours may be older than our last write):
  // ours goes in by a take-over, or a DelAny clears the prefix.
  base::PrefixSet unsure_;
  bool settled_ = false;
  bool swept_ = false;
  base::PrefixSet* written_ = nullptr;

  MonoClock clock_;
  KernelWriteBatch batch_;
  std::optional<MonoInstant> retry_at_;
  std::chrono::milliseconds retry_{0};
  // The timer of refused writes: when they are tried again, and the wait
  // after that (zero while none is refused).
  std::optional<MonoInstant> refused_retry_at_;
  std::chrono::milliseconds refused_retry_{0};

  // A prefix that someone else changed lately: when, when the kernel last
  // took a write of ours to it, the wait before the repair of the next
  // answer, and the repair put off until `due`. Only prefixes changed from
  // outside have one, and only while it tells something: once no repair
  // is put off or queued and KERNEL_WRITER_ANSWER has passed since the
  // last change and our last write, any next change is an operator's and
  // starts afresh, so the contest is forgotten.
  struct Contest {
    MonoInstant last_change;
    std::optional<MonoInstant> last_write;
    std::chrono::milliseconds wait{0};
    std::optional<MonoInstant> due;
    // The time of the contest's live entry in contest_checks_.
    std::optional<MonoInstant> check_at;

    // When it has nothing more to tell, unless a repair is put off.
    MonoInstant ends() const { return std::max(last_change, last_write.value_or(last_change)) + KERNEL_WRITER_ANSWER; }
  };
  base::PrefixTable<Contest> contests_;
  // When to look at a contest again (a repair due, or its end), earliest
  // first; an entry whose time is not its contest's check_at is stale.
  using ContestCheck = std::pair<MonoInstant, base::Ipv4Net>;
  std::priority_queue<ContestCheck, std::vector<ContestCheck>, std::greater<>> contest_checks_;

  // One log line per kind a second, with the count since the last one.
  std::map<int, base::log::CountedLog> refused_log_;
  // The line naming the missing privilege is written once.
  bool privilege_told_ = false;
  // The slice's refusals by errno: the first write's text and the count.
  std::map<int, std::pair<std::string, std::size_t>> slice_refusals_;
  base::log::CountedLog send_log_;
  base::log::CountedLog writer_log_;
};

}  // namespace quarnrtd::rib
