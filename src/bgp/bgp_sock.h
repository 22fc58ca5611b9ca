// The TCP options every BGP connection carries, dialled or accepted, and
// the dead-peer detection time they give.
//
// BGP sessions here may run without hold timer (peers with hold time 0),
// so TCP itself has to find a peer that vanished without closing (power
// loss, a crash, a cut link): keepalive probes start after
// TCP_KEEPALIVE_IDLE without a received segment, go out every
// TCP_KEEPALIVE_INTERVAL, and after TCP_KEEPALIVE_PROBES unanswered ones
// the kernel fails the connection; TCP_USER_TIMEOUT bounds data that stays
// unacknowledged by the same time. Either way a read then reports the
// failure and the connection starts over. Nothing here touches a state
// machine.
#pragma once

#include <chrono>

#include "base/src/result.h"

namespace quarnrtd::bgp {

inline constexpr std::chrono::seconds TCP_KEEPALIVE_IDLE{30};
inline constexpr std::chrono::seconds TCP_KEEPALIVE_INTERVAL{10};
inline constexpr int TCP_KEEPALIVE_PROBES = 3;
// How long a connection to a dead peer lives on: the silence before the
// first probe plus the probes' spacing.
inline constexpr std::chrono::seconds DEAD_PEER_DETECTION =
    TCP_KEEPALIVE_IDLE + TCP_KEEPALIVE_INTERVAL * TCP_KEEPALIVE_PROBES;

// Turns keepalive on with the values above and sets TCP_USER_TIMEOUT to
// DEAD_PEER_DETECTION on the TCP socket `fd`. The first option the kernel
// refuses is returned as an OS error.
base::Status set_bgp_sock_opts(int fd);

}  // namespace quarnrtd::bgp
