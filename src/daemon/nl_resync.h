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
