#include "src/daemon/lib.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/src/debug.h"
#include "base/src/fatal.h"
#include "base/src/log.h"
#include "src/bgp/bgp_inst.h"
#include "src/core/local.h"
#include "src/core/version.h"
#include "src/daemon/main_event.h"
#include "src/daemon/nl_resync.h"
#include "src/daemon/redist.h"
#include "src/rib/nl_signal.h"
#include "src/view/op_cmd.h"
#include "src/view/rest_api.h"

namespace quarnrtd {

static constexpr std::string_view LOG_TARGET = "quarnrtd";

namespace {

// The short description of an OS error ("address in use"), or the error's
// own text when it is not an OS error.
std::string short_desc(const base::Error& e) {
  if (e.kind == base::ErrorKind::Os && e.os_errno != 0) return std::string(nl::os_error_kind_text(e.os_errno));
  return e.text;
}

// Registers `fd` under `tag`; a failure ends the process with
// `fail_prefix` followed by the OS error and a closing quote.
void epoll_add_or_die(Epoll& epoll, int fd, EpollUserData tag, std::string_view fail_prefix) {
  const std::uint64_t user_data = tag.to_u64();
  if (auto r = epoll.fd_add(fd, user_data); !r) base::fatal(fmt::format("{}{}'", fail_prefix, r.error().text));
  QDEBUG("EPOLL fd add with user data {} {} -> as u64 {:#x}", epoll, tag, user_data);
}

// A sleep that a signal does not cut short.
void sleep_full(std::chrono::nanoseconds d) {
  const auto until = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < until) std::this_thread::sleep_until(until);
}

// The listener's descriptor moves into the System's own holder.
Fd take_listener(OpSocket sock) { return Fd(sock.release()); }

// The BGP listener, for input readiness under TcpBgpListen 0; a failure
// ends the process.
void epoll_add_bgp_listen_socket(Epoll& epoll, const Fd& socket) {
  const EpollUserData tag{EpollUserDataType::TcpBgpListen, 0};
  epoll_add_or_die(epoll, socket.get(), tag, fmt::format("EPOLL, failed to add {} '", tag));
}

}  // namespace

// ---------------------------------------------------------------- start-up steps

std::string log_level_text_checked() {
  if (const char* raw = std::getenv(base::log::FILTER_ENV); raw != nullptr && !op_io::is_utf8(raw)) {
    base::fatal(fmt::format("Failed to read environment variable {}: the value is not valid unicode",
                            base::log::FILTER_ENV));
  }
  return base::log::log_level_text();
}

void check_op_cmd_sock_path(const std::string& sock_path) {
  if (auto r = check_op_cmd_path(sock_path); !r) {
    base::fatal(fmt::format("Failed to create Operation IPC socket {} {}", base::q(sock_path),
                            base::q(short_desc(r.error()))));
  }
}

Fd create_op_cmd_sock(Epoll& epoll, const std::string& sock_path) {
  auto sock = make_op_cmd_listener(sock_path);
  if (!sock) {
    base::fatal(fmt::format("Failed to create Operation IPC socket {} {}", base::q(sock_path),
                            base::q(short_desc(sock.error()))));
  }
  Fd fd = take_listener(std::move(sock).value());
  epoll_add_or_die(epoll, fd.get(), EpollUserData{EpollUserDataType::IpcStream, 0},
                   "EPOLL, failed to add Operation IPC socket '");
  return fd;
}

Fd create_rest_api_sock(Epoll& epoll) {
  auto sock = make_rest_api_listener(base::Ipv4Addr(0, 0, 0, 0), REST_API_PORT);
  if (!sock) base::fatal(fmt::format("Failed to create REST API socket {}", base::q(short_desc(sock.error()))));
  Fd fd = take_listener(std::move(sock).value());
  epoll_add_or_die(epoll, fd.get(), EpollUserData{EpollUserDataType::RestApi, 0},
                   "EPOLL, failed to add REST API socket '");
  return fd;
}

nl::NlSock create_netlink_read_sock(Epoll& epoll, std::uint32_t write_port_id) {
  auto sock = nl::NlSock::new_from_kernel("Netlink Read");
  // The netlink code has logged why.
  if (!sock) base::fatal("Failed to open Netlink Read socket");
  if (auto r = sock->bind(); !r) {
    base::fatal(fmt::format("Failed to Bind Netlink Read Socket {}: {}", *sock, base::q(r.error().text)));
  }
  QDEBUG("{} bound OK", *sock);
  // Without it every route the RIB writes would come back here, and a
  // large burst would overflow the queue; changes of our routes by anyone
  // else still arrive.
  if (auto r = sock->drop_route_echoes_of(write_port_id); !r) {
    QWARN("Netlink Read socket reads the notifications of its own routes: {}", base::q(r.error().text));
  }
  epoll_add_or_die(epoll, sock->as_raw_fd(), EpollUserData{EpollUserDataType::NetlinkRead, 0},
                   "EPOLL, failed to add Netlink Read socket '");
  return std::move(*sock);
}

std::optional<base::Ipv4Addr> get_highest_ipv4_addr() {
  nl::NlRecvLists dump = nl::nl_get_action_addrs();
  // Only a whole dump shows which address is the highest.
  if (!dump.complete) return std::nullopt;
  std::vector<nl::NlIntfAddr> added;
  for (auto& [action, addr] : dump.addrs) {
    if (action == nl::NlModifyAction::Add) added.push_back(std::move(addr));
  }
  return nl::NlIntfAddr::get_highest_ipv4(added);
}

packet::ospf::RouterId settle_router_id(const config::OspfV2& ospf_config) {
  if (ospf_config.router_id) return *ospf_config.router_id;
  std::int32_t tries = 0;
  for (;;) {
    if (auto addr = get_highest_ipv4_addr()) {
      const packet::ospf::RouterId router_id(*addr);
      QINFO("OSPFv2 derived {} from IPv4 Address", router_id);
      return router_id;
    }
    ++tries;
    QDEBUG("OSPFv2 waiting #{} for Ipv4 Addr to use as Router Id", tries);
    sleep_full(ROUTER_ID_WAIT);
  }
}

ospf::OspfInst new_ospf_inst(const config::OspfV2& ospf_config, InternalEventQueueRef recv_from_proto) {
  const auto router_id = settle_router_id(ospf_config);
  return ospf::OspfInst::make(router_id, ospf_config, std::move(recv_from_proto));
}

void lib_main_real() { lib_main(); }

void lib_main() {
  // Logger, identity, the start line.
  base::log::init_logger();
  const auto started_at = std::chrono::steady_clock::now();
  const CompileMode compile_mode = COMPILE_MODE;
  const auto pid = static_cast<std::uint32_t>(::getpid());
  const std::string log_level = log_level_text_checked();
  QINFO("START: PID={}, Compile Mode={}, Log Level={}", pid, compile_mode, base::q(log_level));

  // Epoll and the three sockets the loop listens on.
  auto epoll_r = Epoll::make();
  if (!epoll_r) base::fatal(fmt::format("EPOLL, failed to create selector '{}'", epoll_r.error().text));
  Epoll epoll = std::move(epoll_r).value();
  // Nothing at the command socket path changes while a process answers
  // there, and HTTP is bound before the path is taken over: a daemon
  // started beside a running one stops without touching it.
  const std::string op_cmd_path(OP_CMD_SOCK_PATH);
  check_op_cmd_sock_path(op_cmd_path);
  Fd rest_api_sock = create_rest_api_sock(epoll);
  Fd op_cmd_sock = create_op_cmd_sock(epoll, op_cmd_path);

  // The RIB and its kernel write socket, whose port id the notification
  // socket needs to know the echoes of our own writes.
  rib::Ipv4Rib ipv4_rib = rib::Ipv4Rib::make();
  epoll_add_or_die(epoll, ipv4_rib.nl_write_sock.as_raw_fd(), EpollUserData{EpollUserDataType::NetlinkWrite, 0},
                   "EPOLL, failed to add Netlink Write socket '");
  nl::NlSock nl_read_sock = create_netlink_read_sock(epoll, ipv4_rib.write_port_id);

  // The kernel's state as it is before anything is configured; it is
  // replayed only once everything that reacts to it exists.
  nl::NlRecvLists first_dump = nl::nl_get();

  // The configuration, and the queue the protocols hand their events to.
  config::Config config = config::Config::make(config::OSPF_CONFIG_PATH);
  QDEBUG("Config from file is: {}", config.to_pretty());
  InternalEventQueueRef recv_from_proto = InternalEventQueue::make();

  // OSPF, when configured.
  std::optional<ospf::OspfInst> ospf_inst;
  if (config.ospf_v2) ospf_inst.emplace(new_ospf_inst(*config.ospf_v2, recv_from_proto));

  // BGP is off without its file. Peers that connect before the loop
  // runs wait in the listener's backlog; the outgoing connections started
  // here are registered at the loop's first drain.
  std::optional<bgp::BgpInst> bgp_holder = bgp::BgpInst::new_from_file(BGP_CONFIG_PATH, recv_from_proto);
  bgp::BgpInst* bgp_inst = nullptr;
  if (bgp_holder) {
    bgp_inst = &*bgp_holder;
    epoll_add_bgp_listen_socket(epoll, bgp_inst->listen_sock);
  }

  // What an earlier run installed stays in the kernel, so that forwarding
  // goes on: the first dump's routes of ours stay as they are until routing
  // has settled, then are kept or replaced, and those not wanted are swept.
  RestartSweep restart_sweep(mono_now(), RestartSweep::largest_dead_interval(config));

  // What the views show of the daemon itself.
  auto version = Version::parse(PACKAGE_VERSION);
  if (!version) {
    base::fatal(fmt::format("Package version failed to parse {}: not a semantic version", base::q(PACKAGE_VERSION)));
  }
  System system{
      .version = std::move(*version),
      .compile_mode = compile_mode,
      .log_level = log_level,
      .pid = pid,
      .started_at = started_at,
      .op_cmd_sock = std::move(op_cmd_sock),
      .rest_api_sock = std::move(rest_api_sock),
      .config = std::move(config),
      .rw = SystemRw{std::move(nl_read_sock), os_intf::OsIntfDb::make()},
      .recv_from_proto = recv_from_proto,
  };
  QDEBUG("{}", system);
  // Whether an earlier run's route can still carry traffic asks the
  // interface table.
  ipv4_rib.kernel().watch_intfs(system.rw.os_intf_db);
  // A first dump read only in part is replayed as far as it goes; the loop
  // re-syncs from a whole one later.
  if (!first_dump.complete) system.rw.nl_resync_owed.owe(mono_now());

  // Links, then addresses, then routes, exactly as notifications.
  ospf::OspfInst* ospf_ptr = ospf_inst ? &*ospf_inst : nullptr;
  nl_signal_intfs(first_dump.intfs, system, epoll, ospf_ptr);
  system.note_missing_ospf_intfs();
  nl_signal_intfs_addrs(first_dump.addrs, system, ospf_ptr);
  // Routes in slices: hundreds of thousands of them are fed a slice per
  // loop pass, so that the first timers are served on time.
  rib::nl_intake_rib(std::move(first_dump.routes), ipv4_rib);
  first_dump = {};

  // The view servers' connection tables, then the loop.
  op_conn::ViewServers view_servers(epoll, system.op_cmd_sock.get(), op_cmd::conn_settings(),
                                    system.rest_api_sock.get(), rest_api::conn_settings());
  LoopCtx ctx{epoll, system, ipv4_rib, ospf_ptr, bgp_inst, &view_servers};
  ctx.restart_sweep = &restart_sweep;
  event_loop(ctx);
}

// ---------------------------------------------------------------- the loop

void event_loop(LoopCtx& ctx) {
  std::vector<Event> events;
  events.reserve(EPOLL_EVENTS_MAX);
  QDEBUG("START: Main Event Loop");
  for (;;) event_loop_pass(ctx, events);
}

void event_loop_pass(LoopCtx& ctx, std::vector<Event>& events) {
  handle_external_events(ctx, events);
  if (ctx.view_servers != nullptr) {
    // The next parts of answers in flight, in turn, within the pass's
    // answer time; then the connections past their time limits.
    ctx.view_servers->produce();
    ctx.view_servers->sweep();
  }
  // A re-sync whose route re-read ended in the last pass is over: settled,
  // or owed again.
  nl_resync_progress(ctx.system, ctx.ipv4_rib);
  // After the dispatch, which may just have started a re-sync on a loss;
  // never while one is under way, nor in a pass that already waited out a
  // dump's lost end.
  if (ctx.system.rw.nl_resync_owed.is_due(mono_now())) {
    QINFO("Re-synchronising with the kernel from a fresh dump, owed since the last one was incomplete or "
          "notifications were lost while one was under way");
    nl_resync(ctx.system, ctx.epoll, ctx.ipv4_rib, ctx.ospf_inst);
  }
  ctx.system.rw.nl_resync_owed.new_pass();
  loop_tasks(ctx.ipv4_rib, ctx.ospf_inst);
  if (ctx.restart_sweep != nullptr) ctx.restart_sweep->pass(mono_now(), ctx.ipv4_rib, ctx.ospf_inst);
  // Before the drain, so that a connect finished here is registered in
  // this same pass.
  if (ctx.bgp_inst != nullptr) ctx.bgp_inst->poll();
  handle_internal_events(ctx.system, ctx.epoll);
}

std::optional<std::chrono::milliseconds> pass_wait_until(std::optional<MonoInstant> deadline, MonoInstant now) {
  if (!deadline) return std::nullopt;
  if (*deadline <= now) return std::chrono::milliseconds(0);
  return std::chrono::ceil<std::chrono::milliseconds>(*deadline - now);
}

std::optional<std::chrono::milliseconds> pass_wait(const LoopCtx& ctx) {
  // Work a pass left for the next one goes on at once; only an idle loop
  // waits for input.
  const MonoInstant now = mono_now();
  const bool work_left = !ctx.started || ctx.ipv4_rib.changed() || ctx.ipv4_rib.kernel_writes_pending() ||
                         ctx.ipv4_rib.kernel_intake_pending() ||
                         (ctx.view_servers != nullptr && ctx.view_servers->producing()) ||
                         (ctx.ospf_inst != nullptr && ctx.ospf_inst->has_pending_work());
  if (work_left) return std::chrono::milliseconds(0);
  // Nothing polls on a tick: the loop sleeps until the first thing that
  // waits on the clock falls due.
  std::optional<MonoInstant> deadline;
  if (ctx.ospf_inst != nullptr) deadline = ctx.ospf_inst->next_deadline();
  if (ctx.bgp_inst != nullptr) deadline = earliest(deadline, ctx.bgp_inst->next_poll());
  if (ctx.view_servers != nullptr) deadline = earliest(deadline, ctx.view_servers->next_timeout());
  deadline = earliest(deadline, ctx.system.rw.nl_resync_owed.due);
  deadline = earliest(deadline, ctx.ipv4_rib.next_deadline());
  if (ctx.restart_sweep != nullptr) deadline = earliest(deadline, ctx.restart_sweep->next_deadline(now));
  return pass_wait_until(deadline, now);
}

void handle_external_events(LoopCtx& ctx, std::vector<Event>& events) {
  const auto wait = pass_wait(ctx);
  ctx.started = true;
  if (auto r = ctx.epoll.wait(events, wait); !r) {
    QERROR("epoll wait failed '{}'", nl::error_debug(r.error()));
    events.clear();
    sleep_full(EPOLL_WAIT_TIMEOUT);
    return;
  }
  // Last reported first; each event leaves the buffer before it is handled.
  while (!events.empty()) {
    const Event event = events.back();
    events.pop_back();
    dispatch_event(ctx, event);
  }
}

void dispatch_event(LoopCtx& ctx, const Event& event) {
  QDEBUG("Epoll event {}", event);
  auto tag = EpollUserData::try_from_u64(event.data());
  if (!tag) {
    QERROR("Epoll event {}, {}", event, nl::error_debug(tag.error()));
    return;
  }
  // The event bits are never looked at: an error or hang-up is handled as
  // readable, and the handler's read reports it.
  switch (tag->data_type) {
    case EpollUserDataType::IpcStream:
      if (ctx.view_servers == nullptr) {
        QERROR("View servers not running, but Rx on {}", *tag);
        break;
      }
      rx_op_cmd(ctx.view_servers->op_cmd, tag->data_value,
                ViewCtx{&ctx.system, &ctx.ipv4_rib, ctx.ospf_inst, ctx.bgp_inst});
      break;
    case EpollUserDataType::NetlinkRead:
      event_loop_rx_netlink_read(ctx.system, ctx.epoll, ctx.ipv4_rib, ctx.ospf_inst);
      break;
    case EpollUserDataType::NetlinkWrite:
      event_loop_rx_netlink_write(ctx.ipv4_rib);
      break;
    case EpollUserDataType::IpRawOspf:
      event_loop_rx_ospf_pak(packet::ospf::IntfId(tag->data_value), ctx.system.rw.os_intf_db, ctx.ospf_inst);
      break;
    // Without an instance no BGP socket is ever registered: a guard.
    case EpollUserDataType::TcpBgpConnect:
      if (ctx.bgp_inst == nullptr) {
        QERROR("BGP not configured, but Recv BGP outgoing data on {}", *tag);
        break;
      }
      ctx.bgp_inst->recv_on_outgoing(base::Ipv4Addr(tag->data_value));
      break;
    case EpollUserDataType::TcpBgpListen:
      if (ctx.bgp_inst == nullptr) {
        QERROR("BGP not configured, but Rx BGP listen data on {}", *tag);
        break;
      }
      ctx.bgp_inst->recv_incoming_connect();
      break;
    case EpollUserDataType::TcpBgpConnected:
      if (ctx.bgp_inst == nullptr) {
        QERROR("BGP not configured, but Recv BGP incoming data on {}", *tag);
        break;
      }
      ctx.bgp_inst->recv_on_incoming(base::Ipv4Addr(tag->data_value));
      break;
    case EpollUserDataType::RestApi:
      if (ctx.view_servers == nullptr) {
        QERROR("View servers not running, but Rx on {}", *tag);
        break;
      }
      rx_rest_api(ctx.view_servers->rest_api, tag->data_value,
                  ViewCtx{&ctx.system, &ctx.ipv4_rib, ctx.ospf_inst, ctx.bgp_inst});
      break;
  }
}

void event_loop_rx_ospf_pak(packet::ospf::IntfId intf_id, os_intf::OsIntfDb& os_intf_db,
                            ospf::OspfInst* ospf_inst) {
  os_intf::OsIntf* os_intf = os_intf_db.get(intf_id);
  if (os_intf == nullptr) {
    QERROR("Rx pak on unknown interface {}", intf_id);
    return;
  }
  for (int n = 0; n < OSPF_RX_PER_PASS; ++n) {
    // Both cases leave the datagram unread: the socket's index may name an
    // interface whose OSPF socket was closed earlier in this pass.
    if (ospf_inst == nullptr || !os_intf->rw.ospf) return;

    bufrw::BufRw buf = local::ospf_buf_pool_take_read(os_intf->rx_buf_len());
    // An empty socket ends the reading; it never waits.
    auto rx = os_intf->rw.ospf->sock_ospfv2.recv_from(buf.get_payload_raw(), MSG_DONTWAIT);
    if (!rx) {
      const auto& e = rx.error();
      if (e.kind == base::ErrorKind::Os && (e.os_errno == EAGAIN || e.os_errno == EWOULDBLOCK)) return;
      // A datagram cut short is one anyone on the link can send at will.
      if (std::uint64_t held = 0; os_intf->stats.rx_fail_allow(os_intf::RxFailKind::Socket, held)) {
        QERROR("Rx from OSPFv2 socket {} failed: {}{}", *os_intf, nl::error_debug(e),
               base::log::suppressed_suffix(held));
      }
      // A datagram cut short was taken off the socket and is lost: a drop.
      if (e.kind != base::ErrorKind::Os) {
        os_intf->stats.rx_stats.drop += 1;
        continue;
      }
      return;
    }
    if (rx->len == 0) {
      if (std::uint64_t held = 0; os_intf->stats.rx_fail_allow(os_intf::RxFailKind::Empty, held)) {
        QWARN("Rx 0 bytes from OSPFv2 socket {} {}{}", rx->src, *os_intf, base::log::suppressed_suffix(held));
      }
      continue;
    }
    QTRACE("Rx {} bytes from OSPFv2 socket {} {}", rx->len, rx->src, *os_intf);
    buf.set_payload_raw(rx->len);
    main_event(MainEvent::Ospfv2PacketRx{*os_intf, *ospf_inst, buf});
  }
}

void event_loop_rx_netlink_read(System& system, Epoll& epoll, rib::Ipv4Rib& ipv4_rib, ospf::OspfInst* ospf_inst) {
  nl::NlRecvLists lists = system.rw.nl_read_sock.recv_notifications();
  if (lists.overflow) {
    // Other processes' changes can fill the queue as often as they like.
    std::uint64_t held = 0;
    if (system.rw.nl_resync_owed.loss_log.allow(std::chrono::steady_clock::now(), held)) {
      QWARN("Netlink Read socket overflowed, notifications were lost; re-synchronising from a fresh dump{}",
            base::log::suppressed_suffix(held));
    }
    nl_resync_lost(system, epoll, ipv4_rib, ospf_inst);
    return;
  }
  // Judged against the interface table as it was before this batch.
  std::vector<rib::KernelIntakeMark> marks = kernel_flush_marks(lists, system.rw.os_intf_db);
  // Interfaces before addresses before routes, whatever their order on the
  // socket; where the kernel dropped routes without a word among the
  // routes is marked by `marks`.
  nl_signal_intfs(lists.intfs, system, epoll, ospf_inst);
  nl_signal_intfs_addrs(lists.addrs, system, ospf_inst);
  rib::nl_intake_rib(std::move(lists.routes), ipv4_rib, std::move(marks));
  // A link or an address that came may be what a refused route lacked.
  if (kernel_routes_may_be_back(lists)) ipv4_rib.kernel().retry_refused();
}

void event_loop_rx_netlink_write(rib::Ipv4Rib& ipv4_rib) { ipv4_rib.kernel_acks(); }

void loop_tasks(rib::Ipv4Rib& ipv4_rib, ospf::OspfInst* ospf_inst) {
  rib::nl_intake_slice(ipv4_rib);
  if (ospf_inst != nullptr) {
    // Handed over on every pass, also when empty.
    ipv4_rib.rx_signals(rib::RouteOrigin::ospfv2(), rib::RouteOrigin::OSPFV2_ADMIN_DIST, ospf_inst->loop_tasks());
  }
  const std::vector<rib::RedistSignal> signals = ipv4_rib.tx_signals();
  rib::redist::redist(signals, ospf_inst);
}

}  // namespace quarnrtd
