// The netlink re-sync policy: when a batch of kernel notifications may
// hide routes the kernel removed without a word, and how the daemon's view
// of interfaces, addresses and kernel routes is brought back in line with a
// fresh dump after notifications were lost. Both are decisions on what the
// kernel told; the changes themselves go through the same main events and
// RIB paths that notifications take.
#pragma once

#include "src/core/epoll.h"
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

// True when a batch of notifications may hide routes the kernel removed
// silently: a stored link going from up to down, a link deleted, or an
// IPv4 address deleted. `db` is the interface table before the batch.
bool kernel_routes_may_be_gone(const nl::NlRecvLists& lists, const os_intf::OsIntfDb& db);
// After the kernel dropped notifications: brings the interface table, the
// addresses and the kernel routes in line with `dump` (a fresh nl_get),
// through the same main events and RIB paths notifications take; whatever
// the dump no longer holds is deleted.
void nl_resync(const nl::NlRecvLists& dump, System& system, Epoll& epoll, rib::Ipv4Rib& ipv4_rib,
               ospf::OspfInst* ospf_inst);

}  // namespace quarnrtd
