// The BGP instance: the root of the BGP speaker, which exists only when
// "/etc/quarnrtd/bgpv4.toml" can be read. It owns the configured
// neighbours (fixed after creation, in configuration order), the typed
// configuration, the listening socket on port 179 and a handle to the
// internal event queue, through which new connections reach the main loop
// for their epoll registration.
//
// Every BGP entry point of the daemon goes through it: the main loop hands
// it the three BGP epoll tags (`TcpBgpListen` to accept, `TcpBgpConnect`
// and `TcpBgpConnected` to read a neighbour's outgoing or incoming
// connection), and calls `poll` once per pass so that outgoing connects
// in progress finish, deferred redials start and connections that never
// had the peer's OPEN are closed; the views read it
// between loop events. Creation starts every neighbour, outgoing before
// incoming, one neighbour after the other.
//
// A neighbour is found by its address with a linear scan, the first entry
// winning when the configuration lists an address twice. An accepted
// connection is attached to its neighbour before its registration is
// queued, and queued before the first read; a connection from an address
// that is no neighbour's is closed at once, and said so in a warning
// written at most once per RX_WARN_INTERVAL for all such addresses
// together (with the count of those held back), as is a failed accept:
// any host can repeat either without end. An accept that fails for want
// of descriptors or memory leaves the listener unwatched for LISTEN_PAUSE.
// Accepted sockets get the TCP options of every BGP connection
// (bgp_sock.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/src/debug.h"
#include "base/src/ip.h"
#include "src/bgp/bgp_conf.h"
#include "src/bgp/bgp_neigh.h"
#include "src/core/fd.h"
#include "src/core/internal_event.h"
#include "src/core/timer.h"

namespace quarnrtd::bgp {

// The overview record the BGP overview view shows.
struct BgpInstOverview {
  BgpId local_id;
  BgpAsId2 local_as_id;
  std::uint64_t neigh_count = 0;

  // BgpInstOverview { local_id: BgpId(192.0.2.1), local_as_id: BgpAsId2(100), neigh_count: 2 }
  void debug_fmt(std::string& out) const;
  bool operator==(const BgpInstOverview&) const = default;
};

// Where the instance listens and dials. The daemon uses the defaults;
// tests move both onto loopback ports of their own and step the clock.
struct BgpInstOpts {
  base::Ipv4Addr listen_addr{0, 0, 0, 0};
  std::uint16_t listen_port = BGP_PORT;
  std::uint16_t peer_port = BGP_PORT;
  MonoClock clock = mono_now;
};

// How long the listener is not watched after an accept failed for want
// of descriptors or memory.
inline constexpr std::chrono::milliseconds LISTEN_PAUSE{100};

class BgpInst {
 public:
  std::vector<BgpNeigh> neighs;
  BgpConf bgp_conf;
  InternalEventQueueRef send_to_system;
  Fd listen_sock;

  // BGP is off (nothing) without the file, or after one warning when it is
  // there but cannot be read; any other fault in it ends the process (see
  // bgp_conf.h).
  static std::optional<BgpInst> new_from_file(std::string_view path, InternalEventQueueRef recv_from_proto);
  // Builds the neighbours (hold time 240 s each), the listening socket and
  // the instance, logs "Created ...", then starts every neighbour. Never
  // returns when the listening socket cannot be made.
  static BgpInst make(BgpConf bgp_conf, InternalEventQueueRef recv_from_proto, BgpInstOpts opts = {});
  // A TCP listener on `addr`:`port` (address reuse on, backlog 64,
  // close-on-exec, non-blocking). Never returns on failure (101).
  static Fd create_bgp_listen_sock(base::Ipv4Addr addr = base::Ipv4Addr(0, 0, 0, 0),
                                   std::uint16_t port = BGP_PORT);

  BgpInst(BgpInst&&) noexcept = default;
  BgpInst& operator=(BgpInst&&) noexcept = default;
  BgpInst(const BgpInst&) = delete;
  BgpInst& operator=(const BgpInst&) = delete;

  // For each neighbour in order: start Outgoing, then Incoming.
  void start_all_neighs();
  // Accepts one connection on the listening socket and attaches it to its
  // neighbour's incoming connection; called when epoll reports the
  // listener readable.
  void recv_incoming_connect();
  void recv_on_outgoing(base::Ipv4Addr peer_ipv4_addr);
  void recv_on_incoming(base::Ipv4Addr peer_ipv4_addr);
  // One read on the connection of that type of the neighbour with that
  // address; "Recv <type> from Unknown neigh <addr>" when there is none.
  // A later entry of a repeated address is read as well, so that no
  // connection ever stays readable and unread.
  void recv(BgpNeighConnType conn_type, base::Ipv4Addr peer_ipv4_addr);
  // Once per loop pass: every neighbour's `poll`, and the listener
  // watched again once an accept pause has ended. Never waits.
  void poll();
  // The earliest `next_poll` of the neighbours, or the end of an accept
  // pause: no pass is needed for BGP's sake before it. None when nothing
  // waits.
  std::optional<MonoInstant> next_poll() const;

  // The first neighbour with the address, or null.
  BgpNeigh* get_neigh_ipv4(base::Ipv4Addr ipv4_addr);
  const BgpNeigh* get_neigh_ipv4(base::Ipv4Addr ipv4_addr) const;
  BgpInstOverview overview() const;
  // Every neighbour, in configuration order.
  std::vector<const BgpNeigh*> snapshot_neighs() const;

  // What every neighbour operation takes from the instance.
  BgpNeighCtx neigh_ctx() const;
  // The port the listener is bound to (the configured one, or the one the
  // kernel chose for port 0).
  std::uint16_t listen_port() const;

  // BgpInst { neighs: [...], bgp_conf: BgpConf { .. }, send_to_system: [..], listen_sock: Fd { fd: 5 } }
  void debug_fmt(std::string& out) const;

 private:
  BgpInst(BgpConf conf, InternalEventQueueRef queue, Fd sock, BgpInstOpts opts);

  // Not part of the record: the instance's view of time and the peers'
  // port, handed to the neighbours in their context.
  MonoClock clock_;
  std::uint16_t peer_port_ = BGP_PORT;
  // The limits of the lines about connections that reach no neighbour.
  base::log::LogLimiter unknown_log_{RX_WARN_INTERVAL};
  base::log::LogLimiter accept_log_{RX_WARN_INTERVAL};
  // The listener is watched for nothing until then: an accept failed for
  // want of descriptors or memory, and the connection is still queued.
  std::optional<MonoInstant> listen_resume_;
  void pause_accepts();
};

}  // namespace quarnrtd::bgp

QUARNRTD_DEBUG_FORMATTER(quarnrtd::bgp::BgpInstOverview)
QUARNRTD_DEBUG_FORMATTER(quarnrtd::bgp::BgpInst)
