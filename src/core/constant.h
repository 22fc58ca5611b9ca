// Fixed time values of the OSPF machinery and a few fixed IP prefixes.
// None of them is configurable; the derived ones are written in terms of
// the values they follow, so changing a base value carries over.
#pragma once

#include <chrono>
#include <cstddef>

#include "base/src/ip.h"

namespace quarnrtd::constant {

// Zero delay: reschedules a database walk at once.
inline constexpr std::chrono::seconds DURATION_0{0};

namespace ospf_const {

// MinLSInterval (RFC 2328): least time between two originations of one LSA.
inline constexpr std::chrono::seconds MIN_LS_INTERVAL_DURATION{5};
// MinLSArrival (RFC 2328): least time between two accepted instances of one
// LSA from flooding.
inline constexpr std::chrono::seconds MIN_LS_ARRIVAL_DURATION{1};

namespace intf {
// A neighbour's DD, LS request and LS retransmission timers.
inline constexpr std::chrono::seconds RXMT_INTERVAL{5};
// The interface's delayed-acknowledgement timer.
inline constexpr std::chrono::seconds TX_LS_ACK_DELAY{1};
// The slack of the Hello timer, as a fraction of the Hello interval (1/20:
// 50 ms at 1 s): our Hello goes out in a pass that runs anyway, for a
// neighbour's Hello, when one comes that close to our interval's end,
// instead of in a wake-up of its own, and then keeps that neighbour's pace.
// The slack covers the neighbour's drift, a pass of ours held up by a busy
// host and some of the spread of a neighbour that jitters its Hellos; no
// dead interval notices a Hello that much early or late. With nothing to
// share a pass with, each Hello waits out its slack: the Hellos of an
// interface without neighbours are a twentieth of the interval further
// apart than configured.
inline constexpr int HELLO_SLACK_DIVISOR = 20;
}  // namespace intf

namespace ls_db {
// MaxAge (RFC 2328): the age at which an LSA is dead.
inline constexpr std::chrono::seconds MAX_AGE_DURATION{3600};
// LSRefreshTime (RFC 2328): the age at which a self-originated LSA is
// refreshed.
inline constexpr std::chrono::seconds LS_REFRESH_TIME_DURATION{1800};
// Retry interval for removing MaxAge LSAs that had to be held back.
inline constexpr std::chrono::seconds LSDB_LSA_REAP_RETRY = MIN_LS_INTERVAL_DURATION;
// A walk is due once its earliest entry has been due this long, so entries
// falling due close together are handled in one walk.
inline constexpr std::chrono::seconds WALK_BATCH_DELAY{1};
// The most items one walk lists: a flush of a whole table falls due in
// one batch, and is taken a slice per loop pass.
inline constexpr std::size_t WALK_SLICE = 4096;
// An LSA held longer than this is reported as stale by the walk.
inline constexpr std::chrono::seconds AGE_ERR_DURATION = MAX_AGE_DURATION + 30 * LSDB_LSA_REAP_RETRY;
// How long the last sequence number of a reaped own LSA is kept, so that
// a new instance continues it: neighbours may hold the flushed copy at
// MaxAge well after we let it go (FRR about a minute).
inline constexpr std::chrono::seconds OWN_SEQ_MEMORY_DURATION{300};
}  // namespace ls_db

}  // namespace ospf_const

// The prefixes below are built at start-up (dynamic initialisation in
// declaration order); nothing reads them from another static initialiser.
namespace ipv4 {
// The IPv4 default route, 0.0.0.0/0.
inline const base::Ipv4Net IPV4_DEFAULT_ROUTE = *base::Ipv4Net::make(base::Ipv4Addr(0, 0, 0, 0), 0);
// The loopback net; kernel routes inside it are not handed to the RIB.
inline const base::Ipv4Net IPV4_LOCAL_NET = *base::Ipv4Net::make(base::Ipv4Addr(127, 0, 0, 0), 8);
}  // namespace ipv4

namespace ipv6 {
// The IPv6 default route, ::/0.
inline const base::Ipv6Net IPV6_DEFAULT_ROUTE = *base::Ipv6Net::make(base::Ipv6Addr(), 0);
}  // namespace ipv6

namespace ip {
// Destination of a kernel route message without RTA_DST, per family.
inline const base::IpNet IP_DEFAULT_ROUTE_V4 = base::IpNet(ipv4::IPV4_DEFAULT_ROUTE);
inline const base::IpNet IP_DEFAULT_ROUTE_V6 = base::IpNet(ipv6::IPV6_DEFAULT_ROUTE);
}  // namespace ip

}  // namespace quarnrtd::constant
