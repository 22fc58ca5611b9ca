// The daemon's start-up and its main loop.
//
// `lib_main` builds everything the daemon owns, in one fixed order on the
// single thread, replays the kernel's interfaces, addresses and routes
// through the paths later notifications take, and runs the loop forever.
// Each pass waits on epoll until the earliest deadline of a timer, an
// LSDB walk, a BGP neighbour, a view connection or an owed kernel re-sync
// (not at all while work is left for later passes, such as kernel routes
// still to be fed to the RIB a slice at a time), handles every ready
// descriptor by its tag, re-syncs with the kernel when a re-sync owed
// since a dump came back incomplete is due, writes the next parts of view
// answers in flight, closes view connections past their time limits, runs the OSPF and RIB
// tasks, lets the BGP neighbours finish their connects and
// redials, and carries out the internal events the protocols queued.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/src/ip.h"
#include "packet/src/ospf.h"
#include "src/config/config.h"
#include "src/core/epoll.h"
#include "src/core/fd.h"
#include "src/core/internal_event.h"
#include "src/daemon/restart_sweep.h"
#include "src/os/nl.h"
#include "src/os/os_intf.h"
#include "src/ospf/ospf_inst.h"
#include "src/rib/rib.h"
#include "src/system/system.h"
#include "src/view/op_conn.h"

namespace quarnrtd::bgp {
class BgpInst;
}

namespace quarnrtd {

inline constexpr std::string_view OP_CMD_SOCK_PATH = "/tmp/quarnrtd.sock";
inline constexpr std::uint16_t REST_API_PORT = 8000;
inline constexpr std::string_view BGP_CONFIG_PATH = "/etc/quarnrtd/bgpv4.toml";
// The pause after a failed epoll wait.
inline constexpr std::chrono::milliseconds EPOLL_WAIT_TIMEOUT{100};
// Room of the ready-event buffer, reserved once.
inline constexpr std::size_t EPOLL_EVENTS_MAX = 100;
// Datagrams read from one OSPF socket per readiness report.
inline constexpr int OSPF_RX_PER_PASS = 64;
// Pause between two tries of the router-id wait.
inline constexpr std::chrono::seconds ROUTER_ID_WAIT{1};

// Everything one pass of the loop works on.
struct LoopCtx {
  Epoll& epoll;
  System& system;
  rib::Ipv4Rib& ipv4_rib;
  ospf::OspfInst* ospf_inst;  // null: OSPF does not run
  bgp::BgpInst* bgp_inst;     // null: BGP does not run
  // The command socket and HTTP connections; null only in tests that
  // dispatch no view events.
  op_conn::ViewServers* view_servers;
  // Set by the first wait: the first pass never waits, so that whatever
  // the start-up left (own LSAs, routes of the first dump) is done at once.
  bool started = false;
  // The sweep of the routes an earlier run left; null in tests.
  RestartSweep* restart_sweep = nullptr;
};

// The process entry: start-up, then the loop. Never returns.
[[noreturn]] void lib_main_real();
[[noreturn]] void lib_main();

// ---------------------------------------------------------------- start-up steps

// Fatal (101) when the log filter variable is set but is not UTF-8 text;
// otherwise the log-level text the System view shows.
std::string log_level_text_checked();
// The process ends, with nothing bound or replaced, when a process
// accepts connections at the command socket path (a daemon running
// already).
void check_op_cmd_sock_path(const std::string& sock_path);
// The command-socket and HTTP listeners, registered with epoll; the
// process ends when one cannot be created or registered.
Fd create_op_cmd_sock(Epoll& epoll, const std::string& sock_path);
Fd create_rest_api_sock(Epoll& epoll);
// The notification socket, bound to the link, address and route groups;
// the kernel's notifications of the writes of the socket with port id
// `write_port_id` (the RIB's) are dropped.
nl::NlSock create_netlink_read_sock(Epoll& epoll, std::uint32_t write_port_id);
// One try of the router-id wait: the highest IPv4 address of a fresh dump
// (additions only), loopback and IPv6 addresses skipped.
std::optional<base::Ipv4Addr> get_highest_ipv4_addr();
// The configured router id, or the first address the wait finds, trying
// once a second without limit.
packet::ospf::RouterId settle_router_id(const config::OspfV2& ospf_config);
ospf::OspfInst new_ospf_inst(const config::OspfV2& ospf_config, InternalEventQueueRef recv_from_proto);

// ---------------------------------------------------------------- the loop

[[noreturn]] void event_loop(LoopCtx& ctx);
// One pass: wait, dispatch, an owed re-sync that is due, loop tasks,
// internal-event drain. `events` is the loop's buffer, reserved by the
// caller.
void event_loop_pass(LoopCtx& ctx, std::vector<Event>& events);
// How long a pass waits for readiness: not at all while work is left for
// later passes (RIB changes not yet signalled, queued kernel writes,
// answers being produced, OSPF work carried over); else until the earliest deadline of a timer, link-state
// database, BGP neighbour, view connection, owed kernel re-sync, kernel
// write retry or restart sweep (`pass_wait_until`); without any, until
// input comes.
std::optional<std::chrono::milliseconds> pass_wait(const LoopCtx& ctx);
// The wait from `now` until `deadline`, in whole milliseconds rounded up
// so that the pass after it finds the deadline passed: 0 once it has.
std::optional<std::chrono::milliseconds> pass_wait_until(std::optional<MonoInstant> deadline, MonoInstant now);
// Steps 1 and 2 of a pass: the wait and the dispatch of what it reported.
void handle_external_events(LoopCtx& ctx, std::vector<Event>& events);
// Handles one ready event by its tag.
void dispatch_event(LoopCtx& ctx, const Event& event);
// Reads the datagrams waiting on the interface's OSPF socket, until it is
// empty or OSPF_RX_PER_PASS were read, and hands each to OSPF in order: a
// Hello waits behind a backlog for at most one pass.
void event_loop_rx_ospf_pak(packet::ospf::IntfId intf_id, os_intf::OsIntfDb& os_intf_db,
                            ospf::OspfInst* ospf_inst);
void event_loop_rx_netlink_read(System& system, Epoll& epoll, rib::Ipv4Rib& ipv4_rib, ospf::OspfInst* ospf_inst);
void event_loop_rx_netlink_write(rib::Ipv4Rib& ipv4_rib);
// Step 3 of a pass: a slice of the kernel routes waiting for the RIB, OSPF
// tasks, the RIB's transmit pass, redistribution (the sweep of an earlier
// run's routes follows it).
void loop_tasks(rib::Ipv4Rib& ipv4_rib, ospf::OspfInst* ospf_inst);

}  // namespace quarnrtd
