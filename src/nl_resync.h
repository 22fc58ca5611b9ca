// The netlink re-sync policy, above the OS layer (it drives the main
// events and the RIB): when a batch of kernel notifications may
// hide routes the kernel removed without a word, how the daemon's view of
// interfaces, addresses and kernel routes is brought back in line with a
// fresh dump after notifications were lost, and when a re-sync is still
// owed because its dump could not be read whole. These are decisions on
// what the kernel told; the changes themselves go through the same main
// events and RIB paths that notifications take.
#pragma once

#include <chrono>
#include <optional>

#include "src/core/epoll.h"
#include "src/core/timer.h"
#include "src/os/nl.h"
#include "src/os/os_intf.h"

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
};

// True when a batch of notifications may hide routes the kernel removed
// silently: a stored link going from up to down, a link deleted, or an
// IPv4 address deleted. `db` is the interface table before the batch.
bool kernel_routes_may_be_gone(const nl::NlRecvLists& lists, const os_intf::OsIntfDb& db);
// True when a batch of notifications may bring back what a route the
// kernel refused lacked: a link that is up, or an IPv4 address added.
bool kernel_routes_may_be_back(const nl::NlRecvLists& lists);
// After the kernel dropped notifications: brings the interface table, the
// addresses and the kernel routes in line with `dump` (a fresh nl_get),
// through the same main events and RIB paths notifications take; whatever
// a complete dump no longer holds is deleted. A dump that is not complete
// only adds and updates what it lists, and leaves the re-sync owed in
// `system`.
void nl_resync(const nl::NlRecvLists& dump, System& system, Epoll& epoll, rib::Ipv4Rib& ipv4_rib,
               ospf::OspfInst* ospf_inst);

}  // namespace quarnrtd
