// The netlink re-sync policy, above the OS layer (it drives the main
// events and the RIB): where, in a batch of kernel notifications, the
// kernel dropped routes without a word (a link set down or deleted, an
// interface's last IPv4 address deleted, a preferred source no interface
// holds any more), so that the RIB takes those out at that point of the
// stream of route records; how the daemon's view of interfaces, addresses
// and kernel routes is brought back in line with a fresh dump after
// notifications were lost; and when a re-sync is still owed because its
// dump could not be read whole. These are decisions on what the kernel
// told; the changes themselves go through the same main events and RIB
// paths that notifications take.
#pragma once

#include <chrono>
#include <optional>
#include <vector>

#include "base/src/log_limit.h"
#include "src/core/epoll.h"
#include "src/core/timer.h"
#include "src/os/nl.h"
#include "src/os/os_intf.h"
#include "src/rib/kernel_intake.h"

namespace quarnrtd {
struct System;
}  // namespace quarnrtd
namespace quarnrtd::ospf {
class OspfInst;
}  // namespace quarnrtd::ospf
namespace quarnrtd::rib {
class Ipv4Rib;
}  // namespace quarnrtd::rib

namespace quarnrtd {

// The wait before the first retry of a re-sync whose dump was cut short;
// it doubles with each further failure, up to the second bound, so that a
// dump the kernel keeps cutting is neither a busy loop nor a flood of
// warnings.
inline constexpr std::chrono::milliseconds NL_RESYNC_RETRY_FIRST{1000};
inline constexpr std::chrono::milliseconds NL_RESYNC_RETRY_MAX{32000};

// A re-sync from a fresh dump that is still owed. The loop runs it once
// `due` has come; none while the daemon's view is in line with the kernel.
struct NlResyncOwed {
  std::optional<MonoInstant> due;
  // The wait after the last failure; zero after a success.
  std::chrono::milliseconds retry{0};

  // A re-sync is needed (a dump outside the re-sync came back cut short):
  // owed after the first wait, or when already owed, at its time. It never
  // puts off one already owed, nor lengthens the wait.
  void owe(MonoInstant now);
  // The re-sync's own dump was cut short: owed again after a wait twice
  // the last.
  void retry_later(MonoInstant now);
  // A complete dump was applied: nothing is owed.
  void settled();
  // A dump was read: one that waited out its lost end holds the owed
  // re-sync back until the next pass, so that a pass waits at most once.
  void note_dump(const nl::NlRecvLists& dump) { waited_this_pass = waited_this_pass || dump.timed_out; }
  void new_pass() { waited_this_pass = false; }
  bool is_due(MonoInstant now) const { return due && *due <= now && !waited_this_pass; }

  bool waited_this_pass = false;
  // Losses of notifications are reported at most once a second, with a
  // count.
  base::log::LogLimiter loss_log;
};

// Where, in a batch of notifications (or the records read after a dump),
// the kernel dropped routes without telling: a link record without IFF_UP
// or a link deleted (every route through it), an IPv4 address deleted
// that was its interface's last (the same) or that no interface holds any
// more (every route with it as preferred source). Judged by following the
// batch's link and address records in their order from `db`, the
// interface table before the batch.
std::vector<rib::KernelIntakeMark> kernel_flush_marks(const nl::NlRecvLists& lists, const os_intf::OsIntfDb& db);
// True when a batch of notifications may bring back what a route the
// kernel refused lacked: a link that is up, or an IPv4 address added.
bool kernel_routes_may_be_back(const nl::NlRecvLists& lists);
// After the kernel dropped notifications, or when a re-sync is owed: reads
// a fresh dump (nl_get), then every notification queued since, and hands
// both to `nl_resync_apply`. Notifications lost again while they were
// read owe another re-sync.
void nl_resync(System& system, Epoll& epoll, rib::Ipv4Rib& ipv4_rib, ospf::OspfInst* ospf_inst);
// Brings the interface table, the addresses and the kernel routes in line
// with `dump` and the notifications read after it (`later`), through the
// same main events and RIB paths notifications take: the interfaces and
// addresses at once (those a complete dump no longer holds are deleted),
// then the later ones; the routes as a re-read queued behind what the RIB
// still has to take in (rib::nl_reread_queue). A dump that is not complete
// only adds and updates what it lists, and leaves the re-sync owed in
// `system`.
void nl_resync_apply(nl::NlRecvLists dump, nl::NlRecvLists later, System& system, Epoll& epoll,
                     rib::Ipv4Rib& ipv4_rib, ospf::OspfInst* ospf_inst);

}  // namespace quarnrtd
