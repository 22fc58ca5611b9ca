// The netlink sockets: opening and binding, the requests they send one
// at a time or in batches, and the bookkeeping of the sequence numbers
// still waiting for the kernel's answer.
#include "src/os/nl.h"

#include <linux/filter.h>
#include <linux/netlink.h>

#include <algorithm>
#include <random>

#include "base/src/fatal.h"
#include "base/src/log.h"
#include "packet/src/ipv4.h"
#include "src/os/nl_attr.h"

namespace quarnrtd::nl {

// Turns route changes and dump requests into rtnetlink messages and tracks them by sequence
// number. A message is built back to front in nl_buf_tx_: attributes, then the route header, then
// the netlink header, whose length comes from what is already there. It then either goes to the
// socket at once through send(), or is copied into batch_ until batch_send() hands the whole batch
// over in one call. Both paths draw on one counter, and batch_send() relies on consecutive
// numbers, so no send() belongs between queuing a batch and sending it.
static constexpr std::string_view LOG_TARGET = "quarnrtd::nl";

using base::Error;
using base::Result;
using base::Status;
using netlink::NlAf;
using netlink::NlAttrHdr;
using netlink::NlMsgAction;
using netlink::NlMsgHdr;
using netlink::NlMsgType;
using netlink::NlProtocol;
using netlink::NlTable;

using namespace attr;

namespace {

// Seeded once per thread, on first use, so callers on different threads share no generator state
// and need no lock.
std::mt19937& thread_rng() {
  thread_local std::mt19937 rng{std::random_device{}()};
  return rng;
}

}  // namespace

// ---------------------------------------------------------------- NlSock

NlSock::NlSock(SockRaw raw, std::optional<std::uint32_t> nl_seq, std::uint32_t pid, std::vector<std::uint32_t> pending,
               std::string desc)
    : nl_sock_raw_(raw),
      nl_seq_(nl_seq),
      nl_seqs_pending_(std::move(pending)),
      nl_buf_tx_(bufrw::BufRw::new_write(NL_TX_BUF_LEN)),
      nl_buf_rx_(bufrw::BufRw::new_read(NL_BUF_LEN)),
      pid_(pid),
      desc_(std::move(desc)) {}

// The descriptor is copied as a plain handle, so the source must give it up in the body; otherwise
// both destructors would close the same descriptor.
NlSock::NlSock(NlSock&& o) noexcept
    : nl_sock_raw_(o.nl_sock_raw_),
      nl_seq_(o.nl_seq_),
      nl_seqs_pending_(std::move(o.nl_seqs_pending_)),
      nl_buf_tx_(std::move(o.nl_buf_tx_)),
      nl_buf_rx_(std::move(o.nl_buf_rx_)),
      batch_(std::move(o.batch_)),
      batch_seqs_(std::move(o.batch_seqs_)),
      ack_errors_(std::move(o.ack_errors_)),
      route_echoes_of_(o.route_echoes_of_),
      pid_(o.pid_),
      desc_(std::move(o.desc_)) {
  o.nl_sock_raw_ = SockRaw();
}

NlSock& NlSock::operator=(NlSock&& o) noexcept {
  if (this != &o) {
    // The descriptor held so far is closed before it is overwritten, or it would leak. The
    // self-assignment test above keeps this from closing the very descriptor that is being kept.
    if (nl_sock_raw_.fd() >= 0) (void)nl_sock_raw_.close();
    nl_sock_raw_ = o.nl_sock_raw_;
    o.nl_sock_raw_ = SockRaw();
    nl_seq_ = o.nl_seq_;
    nl_seqs_pending_ = std::move(o.nl_seqs_pending_);
    nl_buf_tx_ = std::move(o.nl_buf_tx_);
    nl_buf_rx_ = std::move(o.nl_buf_rx_);
    batch_ = std::move(o.batch_);
    batch_seqs_ = std::move(o.batch_seqs_);
    ack_errors_ = std::move(o.ack_errors_);
    route_echoes_of_ = o.route_echoes_of_;
    pid_ = o.pid_;
    desc_ = std::move(o.desc_);
  }
  return *this;
}

NlSock::~NlSock() {
  if (nl_sock_raw_.fd() >= 0) (void)nl_sock_raw_.close();
  // What was left unread has been reported after its datagram already.
  nl_buf_rx_.reset();
}

// Only a failure to create the socket yields nullopt; a refused buffer size is logged and the
// socket is still returned. The socket is not bound here: that is left to bind() or
// bind_port_id().
std::optional<NlSock> NlSock::new_private(std::string desc, std::optional<std::uint32_t> nl_seq, std::uint32_t pid,
                                          std::vector<std::uint32_t> nl_seqs_pending) {
  auto raw = SockRaw::make(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
  if (!raw) {
    QERROR("Socket Netlink, failed to create socket '{}'", raw.error());
    return std::nullopt;
  }
  // A large receive buffer keeps bursts of acknowledgements and
  // notifications from being dropped; beyond the system limit only a
  // privileged process can go (SO_RCVBUFFORCE).
  const int rcvbuf = NL_SOCK_RCVBUF;
  // SO_RCVBUF is tried only after SO_RCVBUFFORCE has failed, and the warning appears only when
  // both fail, with the error of the second.
  if (::setsockopt(raw->fd(), SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof(rcvbuf)) < 0 &&
      ::setsockopt(raw->fd(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf)) < 0) {
    QWARN("Socket Netlink, failed to set receive buffer size '{}'", Error::last_os());
  }
  NlSock s(*raw, nl_seq, pid, std::move(nl_seqs_pending), std::move(desc));
  QDEBUG("New {}", s.display());
  return s;
}

// Makes no system call, but the new object takes over the descriptor: its destructor closes it, so
// the caller must not.
NlSock NlSock::from_sock_raw(SockRaw raw, std::string desc, std::optional<std::uint32_t> nl_seq, std::uint32_t pid,
                             std::vector<std::uint32_t> nl_seqs_pending) {
  return NlSock(raw, nl_seq, pid, std::move(nl_seqs_pending), std::move(desc));
}

// Numbering starts at a random value, and the process id is what write_hdr() later puts into
// requests other than Get.
std::optional<NlSock> NlSock::make(std::string desc) {
  const std::uint32_t seq = static_cast<std::uint32_t>(thread_rng()());
  return new_private(std::move(desc), seq, static_cast<std::uint32_t>(::getpid()), {});
}

// Without a sequence number this socket cannot make requests: send() and batch_request() both log
// an error and refuse.
std::optional<NlSock> NlSock::new_from_kernel(std::string desc) {
  return new_private(std::move(desc), std::nullopt, 0, {});
}

// Port id 0 lets the kernel choose one; NL_GROUPS subscribes the socket to notifications. The OS
// error is passed on as text only, so callers cannot test its number.
Status NlSock::bind() {
  const auto addr = netlink::SockaddrNl::make(0, NL_GROUPS);
  auto st = nl_sock_raw_.bind(reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  if (!st) return Error::other(std::string(os_error_kind_text(st.error().os_errno)));
  return {};
}

void NlSock::close() {
  // A negative descriptor, as left behind by a move, makes this a no-op instead of a logged error.
  if (nl_sock_raw_.fd() < 0) return;
  auto st = nl_sock_raw_.close();
  if (!st) QERROR("Socket Netlink, failed to close socket '{}'", st.error());
}

void NlSock::clear_nl_seqs_pending(std::uint32_t nlmsg_seq) {
  if (!origin_is_userspace()) return;
  // Numbers are unique and answered mostly in order: the first match is
  // the one, usually at the front.
  const auto it = std::find(nl_seqs_pending_.begin(), nl_seqs_pending_.end(), nlmsg_seq);
  // A number that is not pending is ignored, so a late or unrelated answer changes nothing.
  if (it != nl_seqs_pending_.end()) nl_seqs_pending_.erase(it);
}

std::string NlSock::display() const {
  return fmt::format("NlSock {{ {} sock {}, pid: {}, seq: {}, buf_rx: {} }}", base::q(desc_), base::dbg(nl_sock_raw_),
                     pid_, base::dbg(nl_seq_), nl_buf_rx_.display());
}

void NlSock::debug_fmt(std::string& out) const {
  // The buffers show their display form: their bytes would fill a page.
  base::DebugStruct(out, "NlSock")
      .field("nl_sock_raw", nl_sock_raw_)
      .field("nl_seq", nl_seq_)
      .field("nl_seqs_pending", nl_seqs_pending_)
      .field_raw("nl_buf_tx", nl_buf_tx_.display())
      .field_raw("nl_buf_rx", nl_buf_rx_.display())
      .field("pid", pid_)
      .field("desc", desc_)
      .finish();
}

// ---------------------------------------------------------------- send

bool NlSock::write_hdr(NlMsgType nlmsg_type, NlMsgAction nlmsg_action, std::uint16_t nlmsg_flags, std::uint32_t seq,
                       bool ack) {
  // The body is already in the buffer, so its size is simply what lies between the two positions.
  // A route deletion has 12 bytes of route header and three 8-byte attributes, 36 in all, which
  // gives an nlmsg_len of 52 with the 16-byte header.
  const std::uint64_t body_len = nl_buf_tx_.pos_end() - nl_buf_tx_.position();
  NlMsgHdr hdr;
  hdr.nlmsg_len = static_cast<std::uint32_t>(body_len + netlink::NLMSG_HDR_LEN);
  hdr.nlmsg_type = nlmsg_type;
  hdr.nlmsg_action = nlmsg_action;
  hdr.nlmsg_flags = static_cast<std::uint16_t>(nlmsg_flags | NLM_F_REQUEST | (ack ? NLM_F_ACK : 0));
  hdr.nlmsg_seq = seq;
  // Get requests go out with port id 0; additions and deletions carry pid_.
  hdr.nlmsg_pid = nlmsg_action == NlMsgAction::Get ? 0 : pid_;
  auto w = hdr.write(nl_buf_tx_);
  if (!w) {
    QERROR("Send failed to write {}: {}", base::dbg(hdr), base::q(w.error().text));
    // The half-built message is discarded, because the next request would otherwise be put in
    // front of its remains.
    nl_buf_tx_.reset();
    return false;
  }
  return true;
}

// For New and Del the caller must have written the body into nl_buf_tx_ beforehand; for Get the
// short body is written here. Returns the bytes sent, or 0 on failure. The kernel's verdict is not
// part of the result, as it arrives later as an answer to the sequence number.
std::int64_t NlSock::send(NlMsgType nlmsg_type, NlMsgAction nlmsg_action, std::uint16_t nlmsg_flags,
                          std::uint8_t dump_family) {
  if (!nl_seq_) {
    QERROR("send requires a sequence number {}", base::dbg(*this));
    return 0;
  }
  const std::uint32_t seq = *nl_seq_;
  nl_seqs_pending_.push_back(seq);
  // Only a warning, from the 101st unanswered request on; nothing is held back.
  if (nl_seqs_pending_.size() > 100) {
    QWARN("Kernel has yet to Ack {} Netlink signals, oldest one is {}", nl_seqs_pending_.size(),
          nl_seqs_pending_.front());
  }
  nl_seq_ = seq + 1;  // wraps from 0xFFFFFFFF to 0
  QTRACE("Send {} pending {}", seq, base::dbg(nl_seqs_pending_));

  // A dump request needs no more than the address family whose entries are wanted.
  if (nlmsg_action == NlMsgAction::Get) {
    const netlink::RtGenMsg gen{dump_family};
    auto w = gen.write(nl_buf_tx_);
    if (!w) {
      QERROR("Send failed to write {}: {}", base::dbg(gen), base::q(w.error().text));
      nl_buf_tx_.reset();
      return 0;
    }
  }
  if (!write_hdr(nlmsg_type, nlmsg_action, nlmsg_flags, seq)) return 0;

  const auto raw = nl_buf_tx_.raw();
  const std::uint64_t start = nl_buf_tx_.position();
  auto sent = nl_sock_raw_.send(raw.data() + start, nl_buf_tx_.pos_end() - start, 0);
  std::int64_t n = 0;
  if (!sent) {
    QERROR("Socket Netlink, send error '{}'", sent.error());
  } else {
    n = static_cast<std::int64_t>(*sent);
    QDEBUG("{} Tx {} Bytes", base::q(desc_), n);
  }
  nl_buf_tx_.reset();
  return n;
}

Status NlSock::nl_route_cmn(const base::Ipv4Net& prefix) { return nl_route_cmn_typed(prefix, RTN_UNICAST); }

// Every write goes in front of the previous one, so on the wire the order is route header, table,
// destination, metric, and then any next hops written before this call. On failure the buffer
// keeps a partial message, which the caller has to reset.
Status NlSock::nl_route_cmn_typed(const base::Ipv4Net& prefix, std::uint8_t rtm_type, netlink::NlScope scope) {
  // The metric goes with deletions too: the kernel then removes only our
  // route, never another protocol's route of the same prefix.
  QTRY(nl_buf_tx_.prepend_u32_ne(NL_ROUTE_METRIC));
  // An attribute length counts its own 4-byte header, hence 8 for a 4-byte value.
  QTRY((NlAttrHdr{8, RTA_PRIORITY_TYPE}.write(nl_buf_tx_)));
  QTRY(packet::ipv4::write_ipv4addr(nl_buf_tx_, prefix.addr()));
  QTRY((NlAttrHdr{8, RTA_DST_TYPE}.write(nl_buf_tx_)));
  QTRY(NlTable::main().write_u32(nl_buf_tx_));
  QTRY((NlAttrHdr{8, RTA_TABLE_TYPE}.write(nl_buf_tx_)));
  netlink::NlRtMsg rtm;
  rtm.rtm_family = NlAf::ipv4();
  rtm.rtm_dst_len = prefix.prefix_len();
  rtm.rtm_src_len = 0;
  rtm.rtm_tos = 0;
  rtm.rtm_table = NlTable::main();
  rtm.rtm_protocol = NlProtocol::Quarn;
  rtm.rtm_scope = scope;
  rtm.rtm_type = rtm_type;
  rtm.rtm_flags = netlink::route_flags_empty;
  QTRY(rtm.write(nl_buf_tx_));
  return {};
}

namespace {
// Writes the next-hop attributes of a route, last part first.
Status write_route_nhs(bufrw::BufRw& buf, const std::vector<Ipv4Nh>& nhs) {
  // A single next hop uses plain attributes: the outgoing interface, plus a gateway only if there
  // is an address. Without one the destination is reached directly on the link. An empty list
  // falls through both cases and writes nothing.
  if (nhs.size() == 1) {
    const auto& nh = nhs.front();
    if (nh.ipv4_addr) {
      QTRY(packet::ipv4::write_ipv4addr(buf, *nh.ipv4_addr));
      QTRY((NlAttrHdr{8, RTA_GATEWAY_TYPE}.write(buf)));
    }
    QTRY(nh.intf_id.write_native(buf));
    QTRY((NlAttrHdr{8, RTA_OIF_TYPE}.write(buf)));
    return {};
  }
  // Several next hops become entries nested in one RTA_MULTIPATH. Since entries are prepended,
  // they appear on the wire in reverse list order.
  if (nhs.size() >= 2) {
    std::size_t total = 0;
    for (const auto& nh : nhs) {
      // The entry length covers the 8-byte next-hop header and the nested gateway, so 16 with a
      // gateway and 8 without. Two next hops with gateways add up to 32, and the enclosing
      // attribute gets length 36.
      std::uint16_t rtnh_len = netlink::RTNH_LEN;
      if (nh.ipv4_addr) {
        QTRY(packet::ipv4::write_ipv4addr(buf, *nh.ipv4_addr));
        QTRY((NlAttrHdr{8, RTA_GATEWAY_TYPE}.write(buf)));
        rtnh_len = static_cast<std::uint16_t>(rtnh_len + 8);
      }
      netlink::NlRtNh rtnh;
      rtnh.rtnh_len = rtnh_len;
      rtnh.rtnh_ifindex = static_cast<std::int32_t>(nh.intf_id.value());
      QTRY(rtnh.write(buf));
      total += rtnh_len;
    }
    // Checked before the cast below, which would silently cut the length to 16 bits. With 16-byte
    // entries, 4095 next hops give 65524 and fit, while 4096 give 65540 and are refused.
    if (total + netlink::NLA_HDR_LEN > 0xFFFF) {
      return Error::invalid_input(fmt::format("RTA_MULTIPATH of {} next hops does not fit its 16-bit length", nhs.size()));
    }
    QTRY((NlAttrHdr{static_cast<std::uint16_t>(total + netlink::NLA_HDR_LEN), RTA_MULTIPATH_TYPE}.write(buf)));
  }
  return {};
}
}  // namespace

bool NlSock::write_route_add(const Ipv4Route& route) {
  // Without a next hop the kernel refuses a unicast route; the prefix is
  // then meant to discard its traffic.
  const std::uint8_t rtm_type = route.ipv4_nhs.empty() ? RTN_BLACKHOLE : RTN_UNICAST;
  // The next hops go first because they end the message; nl_route_cmn_typed() then puts the rest
  // in front of them.
  Status st = write_route_nhs(nl_buf_tx_, route.ipv4_nhs);
  if (st) st = nl_route_cmn_typed(route.ipv4_net, rtm_type);
  if (!st) {
    QERROR("Send failed to write {}: {}", route, base::q(st.error().text));
    nl_buf_tx_.reset();
    return false;
  }
  return true;
}

// No next hops are named, so the kernel picks the route by table, prefix, metric, protocol, type
// and scope. Returns false with the buffer emptied when the message could not be built.
bool NlSock::write_route_del(const base::Ipv4Net& prefix, std::uint8_t rtm_type, netlink::NlScope scope) {
  Status st = nl_route_cmn_typed(prefix, rtm_type, scope);
  if (!st) {
    QERROR("Send failed to write {}: {}", prefix, base::q(st.error().text));
    nl_buf_tx_.reset();
    return false;
  }
  return true;
}

void NlSock::nl_route_add(const Ipv4Route& route) {
  // The two flags together make this an upsert: a missing route is created and an existing one is
  // replaced.
  if (write_route_add(route)) send(NlMsgType::Route, NlMsgAction::New, NLM_F_REPLACE | NLM_F_CREATE);
}

void NlSock::nl_route_del(const base::Ipv4Net& prefix) { nl_route_del_typed(prefix, RTN_UNICAST); }

// Needed for routes added without next hops, since write_route_add() installs those as blackholes
// and a unicast deletion would not match them.
void NlSock::nl_route_del_blackhole(const base::Ipv4Net& prefix) { nl_route_del_typed(prefix, RTN_BLACKHOLE); }

void NlSock::nl_route_del_typed(const base::Ipv4Net& prefix, std::uint8_t rtm_type) {
  if (write_route_del(prefix, rtm_type)) send(NlMsgType::Route, NlMsgAction::Del, 0);
}

// ---------------------------------------------------------------- batches

std::optional<std::uint32_t> NlSock::batch_route_add(const Ipv4Route& route, bool replace) {
  if (!write_route_add(route)) return std::nullopt;
  // With replace false, NLM_F_EXCL makes the kernel refuse the request if the route already
  // exists, so the caller learns of it instead of overwriting it.
  return batch_request(NlMsgType::Route, NlMsgAction::New, NLM_F_CREATE | (replace ? NLM_F_REPLACE : NLM_F_EXCL));
}

std::optional<std::uint32_t> NlSock::batch_route_del(const base::Ipv4Net& prefix, bool blackhole) {
  if (!write_route_del(prefix, blackhole ? RTN_BLACKHOLE : RTN_UNICAST)) return std::nullopt;
  return batch_request(NlMsgType::Route, NlMsgAction::Del, 0);
}

// For callers that do not know whether the route was installed as unicast or blackhole. Metric and
// protocol still narrow the match.
std::optional<std::uint32_t> NlSock::batch_route_del_any(const base::Ipv4Net& prefix) {
  // The kernel matches a delete's type and scope only when it names them.
  if (!write_route_del(prefix, RTN_UNSPEC, netlink::NlScope::nowhere())) return std::nullopt;
  return batch_request(NlMsgType::Route, NlMsgAction::Del, 0);
}

// Moves the message waiting in nl_buf_tx_ to the end of batch_; nothing reaches the kernel before
// batch_send(). The returned number lets the caller match a later refusal from take_ack_errors()
// to its request.
std::optional<std::uint32_t> NlSock::batch_request(NlMsgType nlmsg_type, NlMsgAction nlmsg_action,
                                                   std::uint16_t nlmsg_flags) {
  if (!nl_seq_) {
    QERROR("send requires a sequence number {}", base::dbg(*this));
    nl_buf_tx_.reset();
    return std::nullopt;
  }
  const std::uint32_t seq = *nl_seq_;
  // No acknowledgement is asked for: the kernel answers only a refusal.
  if (!write_hdr(nlmsg_type, nlmsg_action, nlmsg_flags, seq, false)) return std::nullopt;
  // Advanced only once the header is written, so a request that failed to build uses up no number
  // and leaves no gap in the batch.
  nl_seq_ = seq + 1;  // wraps from 0xFFFFFFFF to 0
  const auto raw = nl_buf_tx_.raw();
  batch_.insert(batch_.end(), raw.begin() + static_cast<std::ptrdiff_t>(nl_buf_tx_.position()),
                raw.begin() + static_cast<std::ptrdiff_t>(nl_buf_tx_.pos_end()));
  // Every message starts on a 4-byte boundary.
  batch_.resize((batch_.size() + 3) & ~std::size_t{3}, 0);
  nl_buf_tx_.reset();
  batch_seqs_.push_back(seq);
  nl_seqs_pending_.push_back(seq);
  return seq;
}

// An empty batch counts as success. A returned error means the send itself failed; refusals of
// single requests are not reported here but through take_ack_errors().
Status NlSock::batch_send() {
  if (batch_.empty()) return {};
  auto sent = nl_sock_raw_.send(batch_.data(), batch_.size(), 0);
  // Read before the lists are cleared, as the removal below needs both values. Its unsigned
  // subtraction also works across the wrap: with first 0xFFFFFFFE and count 3, number 0 gives 2
  // and is removed, while the older 0xFFFFFFFD gives 0xFFFFFFFF and stays.
  const std::uint32_t first = batch_seqs_.front();
  const std::size_t count = batch_seqs_.size();
  // Cleared whether or not the send worked, so a failed batch is not sent again with the next one;
  // retrying is up to the caller.
  batch_.clear();
  batch_seqs_.clear();
  if (sent) {
    QDEBUG("{} Tx {} Bytes, {} requests", base::q(desc_), *sent, count);
    // Every refusal is queued by now; the requests not refused succeeded
    // and are never answered.
    rx_acks(false);
  }
  // Either way none of the batch will be answered any more (its numbers
  // are consecutive, from `first`).
  std::erase_if(nl_seqs_pending_, [&](std::uint32_t s) { return s - first < count; });
  if (!sent) {
    QERROR("Socket Netlink, send error '{}' ({} requests not sent)", sent.error(), count);
    return std::move(sent).error();
  }
  return {};
}

std::vector<std::pair<std::uint32_t, int>> NlSock::take_ack_errors() {
  std::vector<std::pair<std::uint32_t, int>> out;
  // Swapping empties the member, so each refusal is handed out once.
  out.swap(ack_errors_);
  return out;
}

// Binds without joining any notification group and returns the port id the kernel chose. The
// kernel stamps this id on route notifications caused by this socket's requests, which makes it
// the value for drop_route_echoes_of() on a listening socket.
Result<std::uint32_t> NlSock::bind_port_id() {
  const auto addr = netlink::SockaddrNl::make(0, 0);
  if (auto st = nl_sock_raw_.bind(reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)); !st) {
    return std::move(st).error();
  }
  sockaddr_nl bound{};
  socklen_t len = sizeof(bound);
  if (::getsockname(nl_sock_raw_.fd(), reinterpret_cast<sockaddr*>(&bound), &len) < 0) return Error::last_os();
  return bound.nl_pid;
}

Status NlSock::drop_route_echoes_of(std::uint32_t port_id) {
  route_echoes_of_ = port_id;
  // Classic BPF over the first message of a datagram (a notification is
  // always alone in its datagram): a route message (type 24 or 25) whose
  // nlmsg_pid is `port_id` is dropped. The loads read in network byte
  // order, the kernel wrote the header in host order.
  const auto host16 = [](std::uint16_t v) {
    const std::uint8_t* b = reinterpret_cast<const std::uint8_t*>(&v);
    return static_cast<std::uint32_t>((b[0] << 8) | b[1]);
  };
  const auto host32 = [](std::uint32_t v) {
    const std::uint8_t* b = reinterpret_cast<const std::uint8_t*>(&v);
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
  };
  // Offset 4 is nlmsg_type and offset 12 is nlmsg_pid. Type 24 skips the second test, 25 falls
  // through to the port id check, and other types jump 3 ahead to the last statement. The return
  // value is the number of bytes to keep: 0 drops the datagram, 0xFFFFFFFF keeps it whole. Jumps
  // are relative, so adding a statement means recounting them.
  const sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 4),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, host16(24), 1, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, host16(25), 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, 12),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, host32(port_id), 0, 1),
      BPF_STMT(BPF_RET | BPF_K, 0),
      BPF_STMT(BPF_RET | BPF_K, 0xFFFFFFFF),
  };
  // The kernel copies the program during setsockopt, so a local array is enough. The cast is there
  // because sock_fprog takes a non-const pointer.
  const sock_fprog prog{static_cast<unsigned short>(std::size(code)), const_cast<sock_filter*>(code)};
  // A socket holds one such filter, so a further call with another port id replaces the earlier
  // one.
  if (::setsockopt(nl_sock_raw_.fd(), SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof(prog)) < 0) {
    return Error::last_os();
  }
  return {};
}

}  // namespace quarnrtd::nl
