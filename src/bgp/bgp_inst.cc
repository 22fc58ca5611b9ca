// The BGP instance: creation, the listening socket, accepting and the
// dispatch of reads to the neighbours (see bgp_inst.h).
#include "src/bgp/bgp_inst.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <utility>

#include "base/src/fatal.h"
#include "base/src/log.h"
#include "src/bgp/bgp_sock.h"

namespace quarnrtd::bgp {

static constexpr std::string_view LOG_TARGET = "quarnrtd::bgp::bgp_inst";

using base::Error;
using base::Ipv4Addr;

namespace {

// "0.0.0.0:179": an IPv4 socket address as the log shows it.
std::string sock_addr_text(Ipv4Addr addr, std::uint16_t port) { return fmt::format("{}:{}", addr, port); }

std::string sock_addr_text(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    const auto& sa = reinterpret_cast<const sockaddr_in&>(ss);
    return sock_addr_text(Ipv4Addr::from_network(sa.sin_addr.s_addr), ntohs(sa.sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto& sa = reinterpret_cast<const sockaddr_in6&>(ss);
    char buf[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, &sa.sin6_addr, buf, sizeof buf);
    return fmt::format("[{}]:{}", buf, ntohs(sa.sin6_port));
  }
  return fmt::format("(address family {})", ss.ss_family);
}

}  // namespace

// ---------------------------------------------------------------- records

void BgpInstOverview::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "BgpInstOverview")
      .field("local_id", local_id)
      .field("local_as_id", local_as_id)
      .field("neigh_count", neigh_count)
      .finish();
}

void BgpInst::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "BgpInst")
      .field("neighs", neighs)
      .field("bgp_conf", bgp_conf)
      .field("send_to_system", send_to_system)
      .field("listen_sock", listen_sock)
      .finish();
}

// ---------------------------------------------------------------- creation

std::optional<BgpInst> BgpInst::new_from_file(std::string_view path, InternalEventQueueRef recv_from_proto) {
  std::optional<BgpConf> conf = BgpConf::make(path);
  if (!conf) return std::nullopt;
  return make(std::move(*conf), std::move(recv_from_proto));
}

BgpInst::BgpInst(BgpConf conf, InternalEventQueueRef queue, Fd sock, BgpInstOpts opts)
    : bgp_conf(std::move(conf)),
      send_to_system(std::move(queue)),
      listen_sock(std::move(sock)),
      clock_(std::move(opts.clock)),
      peer_port_(opts.peer_port) {}

BgpInst BgpInst::make(BgpConf bgp_conf, InternalEventQueueRef recv_from_proto, BgpInstOpts opts) {
  std::vector<BgpNeigh> neighs;
  for (const BgpConfAs& as : bgp_conf.bgp_ass) {
    // The neighbour's local address is not used to bind its session.
    for (const BgpConfNeigh& n : as.neighs) neighs.push_back(BgpNeigh::make(n.ipv4_addr, as.as_id, BGP_HOLD_TIME));
  }
  Fd sock = create_bgp_listen_sock(opts.listen_addr, opts.listen_port);
  BgpInst inst(std::move(bgp_conf), std::move(recv_from_proto), std::move(sock), std::move(opts));
  inst.neighs = std::move(neighs);
  QDEBUG("Created {}", base::dbg(inst));
  inst.start_all_neighs();
  return inst;
}

Fd BgpInst::create_bgp_listen_sock(Ipv4Addr addr, std::uint16_t port) {
  const std::string addr_text = sock_addr_text(addr, port);
  // Non-blocking: a connection that is gone again between the readiness
  // report and the accept must not hold the loop.
  Fd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!sock.valid()) base::fatal(fmt::format("Failed to create BGPv4 listen socket '{}'", Error::last_os().text));
  // A restarted daemon binds again while its old connections linger in
  // TIME_WAIT.
  const int on = 1;
  if (::setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    base::fatal(fmt::format("Failed to create BGPv4 listen socket '{}'", Error::last_os().text));
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = addr.to_network();
  if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    base::fatal(fmt::format("BGPv4 Listen Socket: Failed to bind to address {} '{}'", addr_text,
                            Error::last_os().text));
  }
  if (::listen(sock.get(), 64) != 0) {
    base::fatal(fmt::format("BGPv4 Listen Socket: Failed to listen {} '{}'", addr_text, Error::last_os().text));
  }
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  // The kernel's choice when the port asked for was 0.
  const bool named = ::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&bound), &len) == 0;
  QDEBUG("BGPv4 Listen Socket Created {}", named ? sock_addr_text(bound) : addr_text);
  return sock;
}

void BgpInst::start_all_neighs() {
  const BgpNeighCtx ctx = neigh_ctx();
  for (BgpNeigh& n : neighs) {
    n.start(ctx, BgpNeighConnType::Outgoing);
    n.start(ctx, BgpNeighConnType::Incoming);
  }
}

BgpNeighCtx BgpInst::neigh_ctx() const { return BgpNeighCtx{bgp_conf, *send_to_system, clock_, peer_port_}; }

std::uint16_t BgpInst::listen_port() const {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(listen_sock.get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
  return ntohs(sa.sin_port);
}

// ---------------------------------------------------------------- accepting

void BgpInst::recv_incoming_connect() {
  sockaddr_storage ss{};
  socklen_t len;
  int fd;
  do {
    len = sizeof ss;
    // Non-blocking like every BGP socket: reads and sends never wait.
    fd = ::accept4(listen_sock.get(), reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      // The peer gave up before we got to it.
      QDEBUG("BGPv4 listen socket {}: no connection waiting", base::dbg(listen_sock));
      return;
    }
    // A connection reset before we took it fails here: anyone can repeat it.
    QBGP_ERROR(accept_log_, clock_(), "BGPv4 listen socket, incoming accept failed on {}: {}", base::dbg(listen_sock),
               Error::os(err));
    if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) pause_accepts();
    return;
  }
  Fd sock(fd);
  QDEBUG("got socket {} and sock addr {}", base::dbg(sock), sock_addr_text(ss));
  if (ss.ss_family != AF_INET) {
    QERROR("Sock Addr IP is not v4 {}", sock_addr_text(ss));
    return;  // `sock` closes here
  }
  const Ipv4Addr peer = Ipv4Addr::from_network(reinterpret_cast<const sockaddr_in&>(ss).sin_addr.s_addr);
  BgpNeigh* neigh = get_neigh_ipv4(peer);
  if (neigh == nullptr) {
    // Any host can connect as often as it likes, from as many addresses as
    // it has: one limit for them all.
    QBGP_WARN(unknown_log_, clock_(), "Unknown neigh {}: connection closed", peer);
    return;  // `sock` closes here
  }
  if (auto r = set_bgp_sock_opts(fd); !r) {
    QERROR("BGPv4 socket {} from {}: failed to set socket options: {}", base::dbg(sock), peer, r.error());
  }
  if (!neigh->add_incoming(neigh_ctx(), std::move(sock))) {
    // The neighbour has closed the new socket: a closed descriptor is never
    // queued. The held connection still hears of the attempt.
    neigh->recv_initial_incoming(neigh_ctx());
    return;
  }
  send_to_system->push_back(
      InternalEvent::EpollAdd{fd, EpollUserData{EpollUserDataType::TcpBgpConnected, peer.to_u32()}});
  neigh->recv_initial_incoming(neigh_ctx());
}

// ---------------------------------------------------------------- reading

void BgpInst::recv_on_outgoing(Ipv4Addr peer_ipv4_addr) { recv(BgpNeighConnType::Outgoing, peer_ipv4_addr); }

void BgpInst::recv_on_incoming(Ipv4Addr peer_ipv4_addr) { recv(BgpNeighConnType::Incoming, peer_ipv4_addr); }

void BgpInst::recv(BgpNeighConnType conn_type, Ipv4Addr peer_ipv4_addr) {
  BgpNeigh* first = get_neigh_ipv4(peer_ipv4_addr);
  if (first == nullptr) {
    QERROR("Recv {} from Unknown neigh {}", conn_type, peer_ipv4_addr);
    return;
  }
  const BgpNeighCtx ctx = neigh_ctx();
  // The tag names only the address, so with a repeated address it cannot
  // tell which entry's socket is ready: every entry holding a socket of
  // that type is read (never waiting), the first as the owner of the
  // address. Without any socket the first reports the missing one.
  bool read_any = false;
  for (BgpNeigh& n : neighs) {
    if (n.ipv4_addr != peer_ipv4_addr || !n.conn(conn_type).sock) continue;
    n.recv(ctx, conn_type);
    read_any = true;
  }
  if (!read_any) first->recv(ctx, conn_type);
}

void BgpInst::pause_accepts() {
  // The connection stays queued, so the listener would be reported ready
  // again at once: every pass would spin on the same failure.
  listen_resume_ = clock_() + LISTEN_PAUSE;
  send_to_system->push_back(
      InternalEvent::EpollWatch{listen_sock.get(), EpollUserData{EpollUserDataType::TcpBgpListen, 0}, false});
}

void BgpInst::poll() {
  if (listen_resume_ && clock_() >= *listen_resume_) {
    listen_resume_.reset();
    send_to_system->push_back(
        InternalEvent::EpollWatch{listen_sock.get(), EpollUserData{EpollUserDataType::TcpBgpListen, 0}, true});
  }
  const BgpNeighCtx ctx = neigh_ctx();
  for (BgpNeigh& n : neighs) n.poll(ctx);
}

std::optional<MonoInstant> BgpInst::next_poll() const {
  const MonoInstant now = clock_();
  std::optional<MonoInstant> at = listen_resume_;
  for (const BgpNeigh& n : neighs) at = earliest(at, n.next_poll(now));
  return at;
}

// ---------------------------------------------------------------- lookups

BgpNeigh* BgpInst::get_neigh_ipv4(Ipv4Addr ipv4_addr) {
  for (BgpNeigh& n : neighs) {
    if (n.ipv4_addr == ipv4_addr) return &n;
  }
  return nullptr;
}

const BgpNeigh* BgpInst::get_neigh_ipv4(Ipv4Addr ipv4_addr) const {
  for (const BgpNeigh& n : neighs) {
    if (n.ipv4_addr == ipv4_addr) return &n;
  }
  return nullptr;
}

BgpInstOverview BgpInst::overview() const {
  return BgpInstOverview{bgp_conf.local_id, bgp_conf.local_as_id, static_cast<std::uint64_t>(neighs.size())};
}

std::vector<const BgpNeigh*> BgpInst::snapshot_neighs() const {
  std::vector<const BgpNeigh*> out;
  out.reserve(neighs.size());
  for (const BgpNeigh& n : neighs) out.push_back(&n);
  return out;
}

}  // namespace quarnrtd::bgp
