// The daemon's route-netlink client: the three netlink sockets ("Netlink
// Get" for the dumps, "Netlink Read" for the kernel's
// notifications, "Netlink Write" for the RIB's route requests), the
// requests they send, and the parser that turns what the kernel sends back
// into link, address and route records.
//
// Everything read from the kernel is walked with the netlink library's
// checked walkers: a length that does not fit what was received is logged
// and the rest of that datagram is dropped; nothing is ever read outside it.
//
// Files: nl.cc the records and the raw socket, nl_sock.cc the sockets and
// the requests they send, nl_dump.cc the dumps (whole, or a part at a
// time), nl_recv.cc the receive and parse, nl_error.h the error texts,
// nl_attr.h the attribute numbers they share.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/src/debug.h"
#include "base/src/ip.h"
#include "base/src/result.h"
#include "base/src/small_vec.h"
#include "bufrw/src/bufrw.h"
#include "netlink/src/netlink.h"
#include "netlink/src/route.h"
#include "packet/src/ospf.h"
#include "src/os/nl_error.h"
#include "src/os/route_types.h"

namespace quarnrtd::nl {

using packet::ospf::IntfId;
using packet::ospf::Mtu;

// Receive buffer of every netlink socket.
inline constexpr std::size_t NL_BUF_LEN = 0x34000;
// Request buffer of every netlink socket: it holds one message at a time
// (a batch copies each out as it is written), a route with its next hops
// at most, far below this. Every socket's buffers are filled with zeroes
// when it opens, so their size is resident memory.
inline constexpr std::size_t NL_TX_BUF_LEN = 0x8000;
// RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE.
inline constexpr std::uint32_t NL_GROUPS = 0x51;
// Kernel receive buffer asked for on every netlink socket, so that a burst
// of thousands of acknowledgements or notifications fits (the kernel
// doubles the value it is given).
inline constexpr int NL_SOCK_RCVBUF = 8 * 1024 * 1024;
// Routing protocol number of the daemon's own routes.
inline constexpr std::uint8_t NL_PROTOCOL_QUARN = 73;
// Metric (RTA_PRIORITY) of every route the daemon writes and deletes. With
// its own metric an OSPF route sits beside an operator's or another
// daemon's route of the same prefix (the kernel prefers the lower metric)
// instead of replacing or deleting it.
inline constexpr std::uint32_t NL_ROUTE_METRIC = 20;
// Routing table the daemon writes to (main).
inline constexpr std::uint32_t NL_TABLE_MAIN = 254;
// Family of the dump requests (AF_PACKET: every family).
inline constexpr std::uint8_t NL_DUMP_FAMILY = 17;
// Family of the dumps of addresses where only IPv4 matters (AF_INET):
// another family's addresses are neither sent by the kernel nor read.
// Route dumps ask for every family (see nl_route_dump_read).
inline constexpr std::uint8_t NL_DUMP_FAMILY_IPV4 = 2;
// How long a dump waits for its next datagram before giving up. The kernel
// queues the next part of a dump while the previous one is being read, so
// this bound is only reached when the end of a dump was lost.
inline constexpr int NL_DUMP_NEXT_WAIT_MS = 2000;
// Tries of a dump, each over a fresh socket, before its caller is handed
// the last one cut short.
inline constexpr int NL_DUMP_ATTEMPTS = 3;
// Bounds of one batch of notifications, so that one readiness report
// cannot hold the loop; what is left is read on the next pass.
inline constexpr std::size_t NL_NOTIFY_BATCH_DATAGRAMS = 1024;
inline constexpr std::size_t NL_NOTIFY_BATCH_BYTES = 1024 * 1024;
// Bound of the drain after a loss; a queue refilled faster than it is read
// is dumped over anyway and the next loss is reported again.
inline constexpr std::size_t NL_NOTIFY_DRAIN_MAX = 1 << 20;
// A batch of route requests is sent once it holds this many bytes (about
// 250 routes): one datagram, which the kernel handles as a whole before
// send returns. Each route takes the kernel's global routing lock, which
// other processes' route changes hold too (a peer flushing thousands of
// routes): the loop waits for it route after route, so a datagram is kept
// small enough that the writes' time limit is looked at often.
inline constexpr std::size_t NL_BATCH_BYTES = 16 * 1024;

// NLM_F_* flags the daemon passes.
inline constexpr std::uint16_t NLM_F_REQUEST = 0x1;
inline constexpr std::uint16_t NLM_F_ACK = 0x4;
// Set by the kernel on a dump's message when its table changed while it
// was being dumped: entries may be missing.
inline constexpr std::uint16_t NLM_F_DUMP_INTR = 0x10;
inline constexpr std::uint16_t NLM_F_REPLACE = 0x100;
inline constexpr std::uint16_t NLM_F_ROOT = 0x100;
inline constexpr std::uint16_t NLM_F_MATCH = 0x200;
// In a request that creates: fail with EEXIST when the route is there.
inline constexpr std::uint16_t NLM_F_EXCL = 0x200;
inline constexpr std::uint16_t NLM_F_CREATE = 0x400;

// A raw socket descriptor with thin system-call wrappers. It does not close
// itself; its owner does.
class SockRaw {
 public:
  SockRaw() = default;
  explicit SockRaw(int fd) : fd_(fd) {}

  static base::Result<SockRaw> make(int domain, int sock_type, int proto);
  base::Status bind(const sockaddr* addr, socklen_t addrlen) const;
  base::Result<std::size_t> send(const std::uint8_t* buf, std::size_t len, int flags) const;
  // recvmsg(2); a datagram that did not fit (MSG_TRUNC in the returned
  // flags) is the error "Socket {fd} recv_msg truncated".
  base::Result<std::size_t> recv_msg(msghdr* msg_h, int flags) const;
  // close(2); the descriptor is -1 afterwards whether or not it succeeded.
  base::Status close();

  int fd() const { return fd_; }
  // SockRaw { fd: 3 }
  void debug_fmt(std::string& out) const;

 private:
  int fd_ = -1;
};

enum class NlModifyAction : std::uint8_t { Add = 0, Del = 1 };
std::string_view to_string(NlModifyAction a);
inline void debug_fmt(std::string& out, NlModifyAction a) { out.append(to_string(a)); }

// The device type of a link, from its ARPHRD number.
enum class NlIntfType : std::uint8_t { NlIntfEther, NlIntfTunnel, NlIntfLoopback, NlIntfNoHdr, NlIntfUnknown };
NlIntfType nl_intf_type_from(std::uint16_t ifi_type);
std::string_view to_string(NlIntfType t);
inline void debug_fmt(std::string& out, NlIntfType t) { out.append(to_string(t)); }

// A link.
struct NlIntf {
  // The kernel's bytes up to the first zero byte; not necessarily UTF-8.
  std::string ni_name;
  IntfId ni_index;
  NlIntfType ni_ifi_type = NlIntfType::NlIntfUnknown;
  netlink::NetDevFlags ni_ifi_flags;
  Mtu ni_ifi_mtu;

  void debug_fmt(std::string& out) const;
  bool operator==(const NlIntf&) const = default;
};

// An interface address: the interface's own address with its prefix length.
struct NlIntfAddr {
  IntfId nia_index;
  base::IpNet nia_prefix;
  netlink::IfaFlags nia_flags;
  netlink::NlScope nia_scope;

  // The numerically highest IPv4 address outside 127.0.0.0/8, the earlier
  // one on a tie; IPv6 addresses are skipped.
  static std::optional<base::Ipv4Addr> get_highest_ipv4(const std::vector<NlIntfAddr>& nl_intf_addrs);

  void debug_fmt(std::string& out) const;
  bool operator==(const NlIntfAddr&) const = default;
};

// One next hop of a kernel route.
struct NlNh {
  IntfId index;
  std::optional<base::IpAddr> ip;

  void debug_fmt(std::string& out) const;
  bool operator==(const NlNh&) const = default;
};

// The next hops of a kernel route: nearly always one, kept inline, so
// that a dump of a million routes costs no allocation per route.
using NlNhs = base::SmallVec<NlNh, 1>;

// A kernel route.
struct NlRoute {
  netlink::NlTable table_id;
  netlink::NlScope scope;
  netlink::NlProtocol src_protocol = netlink::NlProtocol::Unspec;
  base::IpNet ip_net;
  NlNhs nhs;
  // The route's metric (RTA_PRIORITY; 0 when absent).
  std::uint32_t metric = 0;
  // A notification of a route that replaced the one of the same prefix,
  // type of service and metric (the request carried NLM_F_REPLACE).
  bool replace = false;
  // Read from the notification socket: the port id of the netlink socket
  // whose request made the change (0 when the kernel made it on its own).
  // None in the answer to a dump.
  std::optional<std::uint32_t> writer = std::nullopt;
  // The preferred source address (RTA_PREFSRC) of an IPv4 route; the
  // kernel drops the route once that address is nowhere local any more.
  std::optional<base::Ipv4Addr> prefsrc = std::nullopt;

  // In the kernel's local table (255).
  bool is_link_local() const;
  // An IPv4 prefix inside 127.0.0.0/8.
  bool is_ipv4_local() const;
  // Neither of the two.
  bool rib_interested() const;
  // Connected when some next hop has no gateway; Static for a route via
  // gateways whose protocol is Boot or Dhcp; otherwise none.
  std::optional<RouteOriginKernel> to_kernel_origin() const;

  // "NlRoute Table Main Scope Universe Source Boot 10.2.0.0/24 [...]"
  std::string to_string() const;
  void debug_fmt(std::string& out) const;
  bool operator==(const NlRoute&) const = default;
};

using NlIntfList = std::vector<std::pair<NlModifyAction, NlIntf>>;
using NlIntfAddrList = std::vector<std::pair<NlModifyAction, NlIntfAddr>>;
using NlRouteList = std::vector<std::pair<NlModifyAction, NlRoute>>;
// Takes the routes of one datagram of a dump as it is read; what it leaves
// in the list is dropped.
using NlRoutePart = std::function<void(NlRouteList&)>;

// How far a dump read a part at a time has come.
enum class NlDumpStep : std::uint8_t {
  // More is to come.
  More,
  // It was cut short and is asked for again from its start: what was read
  // of it holds for what it listed, never for what it left out.
  Again,
  // It ended, read whole.
  Whole,
  // It ended cut short on its last try.
  Cut,
};

// What one receive call produced, in arrival order.
struct NlRecvLists {
  NlIntfList intfs;
  NlIntfAddrList addrs;
  NlRouteList routes;
  // The kernel reported ENOBUFS: messages for this socket were dropped, so
  // the caller's view may be stale and has to be rebuilt from a dump.
  bool overflow = false;
  // A dump read whole: ended by the kernel's NLMSG_DONE without an error,
  // with nothing lost, unreadable, interrupted or timed out before it.
  // Only then is what it does not list gone from the kernel; a dump that
  // is not complete may be applied for what it lists, never for what it
  // leaves out. `cut` says why a dump is not complete.
  bool complete = false;
  std::string cut;
  // The dump ended by waiting out its next part: the kernel lost its end.
  bool timed_out = false;
  // Where each record of `intfs` (of `addrs`) came among all the records
  // of one read, counted from 0 over links, addresses and routes alike:
  // what a link or address change did to the routes depends on which
  // route records came before it and which after.
  std::vector<std::size_t> intf_seq;
  std::vector<std::size_t> addr_seq;

  // Marks the dump as not read whole; the first reason given is kept.
  void cut_short(std::string_view reason);
  // Appends the records of a later read, after these, and takes over its
  // verdict: a loss, a lost end or a cut in it is one of the whole.
  void append(NlRecvLists later);
};

// The bytes up to the first zero byte (or all of them), kept as they are.
std::string vec_ascii_to_string_utf8(std::span<const std::uint8_t> bytes);

class NlSock {
 public:
  // Opens the descriptor and makes the two buffers; nothing on failure
  // (logged). Does not bind.
  static std::optional<NlSock> new_private(std::string desc, std::optional<std::uint32_t> nl_seq, std::uint32_t pid,
                                           std::vector<std::uint32_t> nl_seqs_pending);
  // A socket that sends requests: random first sequence number, the
  // process id as port id.
  static std::optional<NlSock> make(std::string desc);
  // A socket that only listens: no sequence number, port id 0.
  static std::optional<NlSock> new_from_kernel(std::string desc);
  // Over a descriptor opened elsewhere, which the socket then owns. Tests
  // give it one end of a socket pair to see a request's exact bytes, or no
  // descriptor at all (-1) to parse datagrams they hand to rx_datagram.
  static NlSock from_sock_raw(SockRaw raw, std::string desc, std::optional<std::uint32_t> nl_seq, std::uint32_t pid,
                              std::vector<std::uint32_t> nl_seqs_pending = {});

  NlSock(NlSock&& o) noexcept;
  NlSock& operator=(NlSock&& o) noexcept;
  NlSock(const NlSock&) = delete;
  NlSock& operator=(const NlSock&) = delete;
  // Closes a descriptor still open.
  ~NlSock();

  // Binds to groups 0x51 with port id 0; the error text is the short
  // description of the OS error's kind ("permission denied").
  base::Status bind();
  int as_raw_fd() const { return nl_sock_raw_.fd(); }

  // Sends the request whose body is in the request buffer; returns the
  // bytes sent, 0 on any failure. The request's sequence number stays
  // pending until its answer is read.
  // A dump request (a Get) asks for the routes or addresses of
  // `dump_family` alone.
  std::int64_t send(netlink::NlMsgType nlmsg_type, netlink::NlMsgAction nlmsg_action, std::uint16_t nlmsg_flags,
                    std::uint8_t dump_family = NL_DUMP_FAMILY);
  // Writes the body common to route add and delete for `prefix`.
  base::Status nl_route_cmn(const base::Ipv4Net& prefix);
  // RTM_NEWROUTE (replace or create) in the main table with protocol 73 and
  // metric 20. A route without next hops is written as a blackhole route.
  void nl_route_add(const Ipv4Route& route);
  // RTM_DELROUTE of `prefix` in the main table with protocol 73 and metric
  // 20.
  void nl_route_del(const base::Ipv4Net& prefix);
  // The same for a route that nl_route_add wrote as a blackhole: the kernel
  // deletes a route only when the request's route type matches it.
  void nl_route_del_blackhole(const base::Ipv4Net& prefix);

  // The three start-up dumps, each in its list of the result, with
  // whether it was read whole.
  NlRecvLists nl_intfs_get();
  NlRecvLists nl_intfs_addr_get();
  NlRecvLists nl_routes_get();
  // A dump read by the caller a datagram at a time, never waiting long:
  // `dump_start` sends the request of `nlmsg_type` for `family` (false
  // when it could not be sent, logged), each `dump_next` reads at most one
  // datagram into `out`, waiting for it `wait_ms` at most. `dump_next`
  // returns More while the dump goes on (also when nothing came in time:
  // `*got` is false then), and Whole or Cut once it ended, with the
  // verdict in `out`; the caller says why a dump was cut.
  bool dump_start(netlink::NlMsgType nlmsg_type, std::uint8_t family);
  NlDumpStep dump_next(NlRecvLists& out, int wait_ms, bool* got = nullptr);

  // Batched route requests: each call writes the request the single form
  // above would send, without asking for an acknowledgement, and appends
  // it to the socket's batch instead of sending it. Returns its sequence
  // number, pending until the batch is sent; nothing when the request
  // could not be written (logged). An add with `replace` replaces the route
  // of the prefix at our metric, whoever wrote it, or creates it; without,
  // it only creates (NLM_F_EXCL) and the kernel refuses it with EEXIST
  // when a route of the prefix is there at our metric.
  std::optional<std::uint32_t> batch_route_add(const Ipv4Route& route, bool replace);
  std::optional<std::uint32_t> batch_route_del(const base::Ipv4Net& prefix, bool blackhole);
  // A delete of whatever route of protocol 73 holds the prefix at our
  // metric in the main table, whatever its type and scope (a blackhole, a
  // route without gateway of scope link): for routes of our protocol that
  // someone else wrote.
  std::optional<std::uint32_t> batch_route_del_any(const base::Ipv4Net& prefix);
  std::size_t batch_bytes() const { return batch_.size(); }
  // Sends the batch as one datagram, empties it, and reads the answers.
  // The kernel handles every request of it before send returns and
  // answers only those it refuses (see take_ack_errors); the others are
  // done, and none of the batch is pending afterwards. When the send
  // fails, nothing of the batch reached the kernel and the error is
  // returned.
  base::Status batch_send();
  // The requests the kernel refused since the last call: sequence number
  // and errno, in the order their answers were read.
  std::vector<std::pair<std::uint32_t, int>> take_ack_errors();

  // Binds a socket that sends requests to no group, under a port id the
  // kernel picks, and returns that id: the kernel's notifications of the
  // changes this socket asks for carry it.
  base::Result<std::uint32_t> bind_port_id();
  // On a notification socket: drops the route notifications caused by the
  // requests of the socket with port id `port_id` (the RIB's write socket):
  // the echoes of the daemon's own writes, which at hundreds of thousands
  // of routes would fill the socket's queue. Notifications of anyone
  // else's changes, to our routes too, still arrive. A socket filter drops
  // them in the kernel; the parser skips them too, so they stay out also
  // when the filter could not be installed (the error is returned).
  base::Status drop_route_echoes_of(std::uint32_t port_id);

  // Reads and parses: a socket with sequence numbers reads until the
  // answer to its request is complete (a dump's DONE, an acknowledgement);
  // the notification socket reads one datagram. A dump that ends any other
  // way (a read error or ENOBUFS, no next part in time, the kernel's error)
  // or that lost a datagram on the way is returned as far as it was read,
  // not `complete`, with one warning.
  NlRecvLists recv_msg();
  // The notification socket's read for one readiness report: every
  // datagram already queued, never waiting, up to NL_NOTIFY_BATCH_DATAGRAMS
  // datagrams or NL_NOTIFY_BATCH_BYTES bytes, parsed into one batch in
  // arrival order. When the kernel reports lost notifications (ENOBUFS) the
  // batch is worthless: the queue is drained and discarded (so the kernel
  // reports the next loss again, and nothing older than the caller's fresh
  // dump is replayed after it) and the result is empty with `overflow` set.
  NlRecvLists recv_notifications();
  // Reads the acknowledgements waiting on the write socket: the first
  // datagram as epoll reported it, then every further one already queued,
  // never waiting. Records are dropped. When the kernel had to drop
  // acknowledgements (ENOBUFS), the pending sequence numbers are cleared
  // after the queue is drained, with one log line.
  void nl_rx_netlink_ack();
  // The same without waiting for the first datagram: reads whatever
  // acknowledgements are queued. A burst of route requests calls it as it
  // goes (the kernel answers a route request before send returns), so
  // that the answers never pile up beyond the receive buffer.
  void nl_drain_acks();

  // Parses `bytes` as one received datagram, as recv_msg does after a
  // read; `more` tells whether the answer still continues. For tests,
  // benchmarks and fuzzing; bytes beyond the receive buffer are cut.
  NlRecvLists rx_datagram(std::span<const std::uint8_t> bytes, bool* more = nullptr);

  void close();

  void clear_nl_seqs_pending(std::uint32_t nlmsg_seq);
  bool origin_is_userspace() const { return nl_seq_.has_value(); }

  const std::string& desc() const { return desc_; }
  std::optional<std::uint32_t> nl_seq() const { return nl_seq_; }
  void set_nl_seq(std::optional<std::uint32_t> s) { nl_seq_ = s; }
  const std::vector<std::uint32_t>& nl_seqs_pending() const { return nl_seqs_pending_; }
  void set_nl_seqs_pending(std::vector<std::uint32_t> pending) { nl_seqs_pending_ = std::move(pending); }
  std::uint32_t pid() const { return pid_; }
  // The request buffer, for writing a body before `send`.
  bufrw::BufRw& nl_buf_tx() { return nl_buf_tx_; }
  const bufrw::BufRw& nl_buf_rx() const { return nl_buf_rx_; }

  // NlSock { "Netlink Get" sock SockRaw { fd: 3 }, pid: 7, seq: Some(9),
  // buf_rx: BufRw { ... } }
  std::string display() const;
  void debug_fmt(std::string& out) const;

 private:
  void rx_acks(bool wait_first);
  enum class ReadMode { Blocking, NextOfDump, DontWait };
  enum class DatagramEnd { Walked, Dropped };
  struct Recv {
    enum class Kind { Bytes, Error, WouldBlock, Overflow } kind;
    std::size_t n = 0;
    std::string text;
  };

  NlSock(SockRaw raw, std::optional<std::uint32_t> nl_seq, std::uint32_t pid, std::vector<std::uint32_t> pending,
         std::string desc);

  // Sends a dump request of `nlmsg_type` and reads its answer; a request
  // that could not be sent is a dump cut short.
  // With `part`, each datagram's routes go to it once walked instead of
  // into the result.
  NlRecvLists dump(netlink::NlMsgType nlmsg_type, std::uint8_t family = NL_DUMP_FAMILY);
  NlRecvLists recv_msg_parts(const NlRoutePart* part);
  base::Status nl_route_cmn_typed(const base::Ipv4Net& prefix, std::uint8_t rtm_type,
                                  netlink::NlScope scope = netlink::NlScope::universe());
  void nl_route_del_typed(const base::Ipv4Net& prefix, std::uint8_t rtm_type);
  // Puts the request header in front of the body in the request buffer;
  // false (logged, buffer reset) when it does not fit.
  bool write_hdr(netlink::NlMsgType nlmsg_type, netlink::NlMsgAction nlmsg_action, std::uint16_t nlmsg_flags,
                 std::uint32_t seq, bool ack = true);
  // The body of a route add or delete in the request buffer; false (logged,
  // buffer reset) when it could not be written.
  bool write_route_add(const Ipv4Route& route);
  bool write_route_del(const base::Ipv4Net& prefix, std::uint8_t rtm_type,
                       netlink::NlScope scope = netlink::NlScope::universe());
  // Completes the request in the request buffer with the next sequence
  // number and moves it to the batch; the number becomes pending.
  std::optional<std::uint32_t> batch_request(netlink::NlMsgType nlmsg_type, netlink::NlMsgAction nlmsg_action,
                                             std::uint16_t nlmsg_flags);
  Recv recv_msg_from_sock(ReadMode mode);
  // Walks the messages of the datagram in the receive buffer.
  DatagramEnd walk_datagram(std::size_t n, NlRecvLists& out, bool& more);
  base::Result<std::optional<NlIntf>> recv_msg_link(NlModifyAction log_action);
  base::Result<std::optional<NlIntfAddr>> recv_msg_addr(NlModifyAction log_action);
  base::Result<std::optional<NlRoute>> recv_msg_route(NlModifyAction log_action, const netlink::NlMsgHdr& hdr);
  // The request the answer is for is copied to `request`.
  base::Status recv_msg_error(netlink::NlMsgHdr& request);

  SockRaw nl_sock_raw_;
  std::optional<std::uint32_t> nl_seq_;
  std::vector<std::uint32_t> nl_seqs_pending_;
  bufrw::BufRw nl_buf_tx_;
  bufrw::BufRw nl_buf_rx_;
  // Requests written but not sent yet, and their sequence numbers.
  std::vector<std::uint8_t> batch_;
  std::vector<std::uint32_t> batch_seqs_;
  std::vector<std::pair<std::uint32_t, int>> ack_errors_;
  // Route notifications carrying this port id are skipped.
  std::optional<std::uint32_t> route_echoes_of_;
  std::uint32_t pid_ = 0;
  std::string desc_;
};

// A dump of links, addresses and routes, each over fresh "Netlink Get"
// sockets; the process ends when a socket cannot be opened. Each part cut
// short is asked for again at once, up to NL_DUMP_ATTEMPTS tries in all;
// its last try is kept, and the dump is `complete` when every part is.
NlRecvLists nl_get();
// The same for routes alone.
NlRecvLists nl_get_routes();
// The same for links alone.
NlRecvLists nl_get_links();
// The same for IPv4 addresses alone.
NlRecvLists nl_get_action_addrs();

// A route dump read a bounded part at a time, so that a table of a million
// routes is read across many loop passes, never held whole and never
// holding the loop. A dump cut short is asked for again over a fresh
// socket, up to NL_DUMP_ATTEMPTS tries in all.
class NlRouteDumpRead {
 public:
  virtual ~NlRouteDumpRead() = default;
  // Appends the records of the next datagrams to `out`, until `budget`
  // routes or more were read or the dump ended (a datagram is read whole).
  virtual NlDumpStep read(std::size_t budget, NlRouteList& out) = 0;
  // Why the last try was cut short; empty after a whole one.
  virtual const std::string& cut() const = 0;
};
// The kernel's routes, of every table and family (the caller keeps the
// IPv4 ones), over fresh "Netlink Get" sockets (the first opened at the
// first read). A try whose next datagram
// does not come within NL_DUMP_NEXT_WAIT_MS, waited out a few milliseconds
// a read, lost its end: it is not tried again.
std::unique_ptr<NlRouteDumpRead> nl_route_dump_read();

}  // namespace quarnrtd::nl

QUARNRTD_METHOD_FORMATTER(quarnrtd::nl::NlSock, display)
QUARNRTD_METHOD_FORMATTER(quarnrtd::nl::NlRoute, to_string)
template <>
struct fmt::formatter<quarnrtd::nl::NlModifyAction> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(quarnrtd::nl::NlModifyAction a, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(quarnrtd::nl::to_string(a), ctx);
  }
};
