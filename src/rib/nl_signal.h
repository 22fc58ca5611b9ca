// Kernel routes into the RIB: the routes of every netlink batch, fed in
// the order the kernel told them together with the marks of what it
// dropped without telling (src/rib/kernel_intake.h): the routes through a
// link set down, those whose preferred source went away; the re-read of
// the whole table after notifications were lost, its dump read and
// compared with the RIB a slice per loop pass; and the sweep of the routes
// an earlier run of ours left in the kernel. Routes of our own protocol (73) are never taken into
// the RIB as routes: they tell the kernel sync what the kernel holds of
// ours.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "src/os/nl.h"
#include "src/rib/kernel_intake.h"
#include "src/rib/rib.h"

namespace quarnrtd::rib {

// Feeds the kernel routes of a netlink batch to the RIB, in record order:
// connected routes with distance 0, static ones (via a gateway, protocol
// boot or dhcp) with 1. Only IPv4 routes of the main table outside
// 127.0.0.0/8 with exactly one next hop are taken. Every route of the main
// table is shown to the kernel sync too: ours changed from outside, and
// other owners' routes where ours waits or that took the place of ours.
void nl_signal_rib(const nl::NlRouteList& nl_routes, Ipv4Rib& ipv4_rib);

// What the intake does in one loop pass at most: routes fed, or entries
// of the table looked at by a mark. A dump of hundreds of thousands of
// routes never holds the loop, and what arrives meanwhile waits behind
// it, so that nothing older overtakes it.
inline constexpr std::size_t KERNEL_INTAKE_PER_SLICE = 20000;
// Queues `routes`, with the `marks` among them (by where they came), behind
// what is still waiting, and feeds the next slice.
void nl_intake_rib(nl::NlRouteList routes, Ipv4Rib& ipv4_rib, std::vector<KernelIntakeMark> marks = {});
// Feeds the next slice of what is queued; true while anything is left.
bool nl_intake_slice(Ipv4Rib& ipv4_rib);
// Feeds everything queued and carries out every mark: before a fresh dump,
// which is newer than any of them, is compared with the RIB.
void nl_intake_all(Ipv4Rib& ipv4_rib);

// The routes of a re-read's dump read in one loop pass at most (whole
// datagrams, so a few hundred more): a dump of a million routes is read
// over a few hundred passes, each of a few milliseconds.
inline constexpr std::size_t KERNEL_REREAD_PER_SLICE = 8192;
// Queues a re-read of the kernel's routes from `dump` behind what is
// waiting. Once every record and mark before it has been fed, `dump` is
// asked for and read a slice per pass, each record fed as it is read (the
// queue goes on meanwhile); once it has been read whole, the comparison
// takes out of the RIB the kernel routes it lacks and has the kernel sync
// write again the routes of ours it lacks. From the request on until that
// comparison ends, what the re-read says of a prefix is passed over once a
// notification of the prefix was fed or a write of ours reached the kernel
// for it: those are newer. A re-read not read whole only adds and updates
// what it listed. A second re-read waits until the first has ended.
void nl_reread_begin(Ipv4Rib& ipv4_rib, std::unique_ptr<nl::NlRouteDumpRead> dump);
// How the last re-read ended, once: read whole and compared (true) or cut
// short (false); nothing while none has ended since the last call.
std::optional<bool> nl_reread_take_end(Ipv4Rib& ipv4_rib);

// From `dump` read whole (in one go), deletes from the kernel the routes of
// protocol 73 an earlier run left behind that the RIB does not want (a
// stopped daemon leaves its routes in place, so that forwarding goes on
// while it restarts). The dump is held only as the few bytes a route that
// the comparison needs. False, and nothing done, for a dump not read
// whole. With no such route seen in the first dump or since, `dump` is not
// read: it would have nothing to delete.
bool nl_sweep_own_routes(Ipv4Rib& ipv4_rib, nl::NlRouteDumpRead& dump);

}  // namespace quarnrtd::rib
