// Kernel routes into the RIB: the routes of every netlink batch, and the
// reconciliation with a fresh route dump after the kernel dropped routes
// without telling (a link set down, an address deleted).
#pragma once

#include "src/nl.h"
#include "src/rib/rib.h"

namespace quarnrtd::rib {

// Feeds the kernel routes of a netlink batch to the RIB, in record order:
// connected routes with distance 0, static ones (via a gateway, protocol
// boot or dhcp) with 1. Only IPv4 routes of the main table outside
// 127.0.0.0/8 with exactly one next hop are taken.
void nl_signal_rib(const nl::NlRouteList& nl_routes, Ipv4Rib& ipv4_rib);

// Given a fresh dump of the kernel's routes, deletes from the RIB every
// kernel route (prefix and kind) that the dump no longer holds.
void nl_reconcile_rib(const nl::NlRouteList& nl_routes_dump, Ipv4Rib& ipv4_rib);

}  // namespace quarnrtd::rib
