// The netlink re-sync policy, above the OS layer (it drives the main
// events and the RIB): where, in a batch of kernel notifications, the
// kernel dropped routes without a word (a link set down or deleted, an
// interface's last IPv4 address deleted, a preferred source no interface
// holds any more), so that the RIB takes those out at that point of the
// stream of route records; how the daemon's view of interfaces, addresses
// and kernel routes is brought back in line with the kernel after
// notifications were lost: links and IPv4 addresses from a fresh dump at
// once (they are few), the routes re-read from a dump read a slice per
// loop pass beside everything else (src/rib/nl_signal.h); and when a
// re-sync is owed, because its dump could not be read whole or because
// notifications were lost again while one was under way or had just ended
// (src/system/nl_resync_owed.h). These are decisions on what the kernel
// told; the changes themselves go through the same main events and RIB
// paths that notifications take.
#pragma once

#include <chrono>
#include <memory>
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
// The kernel dropped notifications (the notification socket overflowed):
// a re-sync starts now, unless one is under way or ended less than
// NL_RESYNC_RETRY_FIRST ago; then one is owed, and starts when that time
// is up after the one under way has ended.
void nl_resync_lost(System& system, Epoll& epoll, rib::Ipv4Rib& ipv4_rib, ospf::OspfInst* ospf_inst);
// Starts a re-sync (after lost notifications, or when one is owed): reads
// the links and IPv4 addresses from fresh dumps and applies them
// (nl_resync_apply), then queues the re-read of the kernel's routes from
// `routes`, read a slice per pass (rib::nl_reread_begin). What the
// kernel tells from now on is read as usual and fed in its order.
void nl_resync(System& system, Epoll& epoll, rib::Ipv4Rib& ipv4_rib, ospf::OspfInst* ospf_inst,
               std::unique_ptr<nl::NlRouteDumpRead> routes = nl::nl_route_dump_read());
// Once per pass: the re-sync under way whose route re-read has ended is
// over, settled when everything was read whole, else owed again after a
// wait (said in a warning).
void nl_resync_progress(System& system, rib::Ipv4Rib& ipv4_rib);
// Brings the interface table and the addresses in line with `dump` (its
// links and IPv4 addresses), through the same main events notifications
// take: those a complete dump no longer holds are deleted (of the
// addresses, the IPv4 ones: other families are not dumped); a dump that
// is not complete only adds and updates what it lists.
void nl_resync_apply(const nl::NlRecvLists& dump, System& system, Epoll& epoll, ospf::OspfInst* ospf_inst);

}  // namespace quarnrtd
