// Kernel routes into the RIB: the routes of every netlink batch, the
// reconciliation with a fresh route dump after the kernel dropped routes
// without telling (a link set down, an address deleted), and the start-up
// clean-up of the routes an earlier run of ours left in the kernel. Routes
// of our own protocol (73) are never taken into the RIB.
#pragma once

#include "src/os/nl.h"
#include "src/rib/rib.h"

namespace quarnrtd::rib {

// Feeds the kernel routes of a netlink batch to the RIB, in record order:
// connected routes with distance 0, static ones (via a gateway, protocol
// boot or dhcp) with 1. Only IPv4 routes of the main table outside
// 127.0.0.0/8 with exactly one next hop are taken.
void nl_signal_rib(const nl::NlRouteList& nl_routes, Ipv4Rib& ipv4_rib);

// Given a fresh dump of the kernel's routes, deletes from the RIB every
// kernel route (prefix and kind) that the dump no longer holds. A dump
// that is not complete proves nothing gone: it deletes nothing.
void nl_reconcile_rib(const nl::NlRecvLists& dump, Ipv4Rib& ipv4_rib);

// Deletes from the kernel, over the RIB's write socket, every route of
// protocol 73 in the main table that the dump holds: routes an earlier run
// left behind (a stopped daemon leaves its routes in place). Run once, on
// the first dump, before OSPF installs anything. Returns how many.
std::size_t nl_flush_own_routes(const nl::NlRouteList& nl_routes_dump, Ipv4Rib& ipv4_rib);

}  // namespace quarnrtd::rib
