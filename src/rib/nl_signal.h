// Kernel routes into the RIB: the routes of every netlink batch, the
// reconciliation with a fresh route dump after the kernel dropped routes
// without telling (a link set down, an address deleted) or notifications
// were lost, and the sweep of the routes an earlier run of ours left in the
// kernel. Routes of our own protocol (73) are never taken into the RIB as
// routes: they tell the kernel sync what the kernel holds of ours.
#pragma once

#include "src/os/nl.h"
#include "src/rib/rib.h"

namespace quarnrtd::rib {

// Feeds the kernel routes of a netlink batch to the RIB, in record order:
// connected routes with distance 0, static ones (via a gateway, protocol
// boot or dhcp) with 1. Only IPv4 routes of the main table outside
// 127.0.0.0/8 with exactly one next hop are taken. Every route of the main
// table is shown to the kernel sync too: ours changed from outside, and
// other owners' routes where ours waits or that took the place of ours.
void nl_signal_rib(const nl::NlRouteList& nl_routes, Ipv4Rib& ipv4_rib);

// Kernel routes fed to the RIB a slice per loop pass: a dump of hundreds
// of thousands of routes never holds the loop, and what arrives meanwhile
// waits behind it, so that nothing older overtakes it.
inline constexpr std::size_t KERNEL_INTAKE_PER_SLICE = 20000;
// Queues `routes` behind those still waiting and feeds the next slice.
void nl_intake_rib(nl::NlRouteList routes, Ipv4Rib& ipv4_rib);
// Feeds the next slice of the queued routes; true while routes are left.
bool nl_intake_slice(Ipv4Rib& ipv4_rib);
// Feeds every queued route: before a fresh dump, which is newer than any
// of them, is compared with the RIB.
void nl_intake_all(Ipv4Rib& ipv4_rib);

// Given a fresh dump of the kernel's routes, deletes from the RIB every
// kernel route (prefix and kind) that the dump no longer holds, and has the
// kernel sync write again the routes of ours the kernel lost. A dump that
// is not complete proves nothing gone: it changes nothing.
void nl_reconcile_rib(const nl::NlRecvLists& dump, Ipv4Rib& ipv4_rib);
// The same from a fresh route dump, read a datagram at a time and held
// only as the few bytes a route that the comparison needs, never whole;
// returns the dump's verdict (complete or why not), without its routes.
nl::NlRecvLists nl_reconcile_rib(Ipv4Rib& ipv4_rib);

// From a route dump read whole, deletes from the kernel the routes of
// protocol 73 an earlier run left behind that the RIB does not want (a
// stopped daemon leaves its routes in place, so that forwarding goes on
// while it restarts). False, and nothing done, for a dump not read whole.
bool nl_sweep_own_routes(const nl::NlRecvLists& dump, Ipv4Rib& ipv4_rib);
// The same from a fresh route dump, read as nl_reconcile_rib(ipv4_rib)
// reads it.
bool nl_sweep_own_routes(Ipv4Rib& ipv4_rib);

}  // namespace quarnrtd::rib
