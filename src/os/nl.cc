#include "src/os/nl.h"

#include <linux/filter.h>
#include <linux/netlink.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <random>

#include "base/src/fatal.h"
#include "base/src/log.h"
#include "netlink/src/walk.h"
#include "packet/src/ipv4.h"
#include "packet/src/ipv6.h"
#include "src/core/constant.h"

namespace quarnrtd::nl {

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

namespace {

// Attribute types read or written here.
constexpr std::uint16_t IFLA_IFNAME_TYPE = 3;
constexpr std::uint16_t IFLA_MTU_TYPE = 4;
constexpr std::uint16_t IFA_ADDRESS_TYPE = 1;
constexpr std::uint16_t IFA_LOCAL_TYPE = 2;
constexpr std::uint16_t RTA_DST_TYPE = 1;
constexpr std::uint16_t RTA_OIF_TYPE = 4;
constexpr std::uint16_t RTA_GATEWAY_TYPE = 5;
constexpr std::uint16_t RTA_MULTIPATH_TYPE = 9;
constexpr std::uint16_t RTA_PRIORITY_TYPE = 6;
constexpr std::uint16_t RTA_TABLE_TYPE = 15;

constexpr std::uint8_t RTN_UNICAST = 1;
constexpr std::uint8_t RTN_BLACKHOLE = 6;

std::mt19937& thread_rng() {
  thread_local std::mt19937 rng{std::random_device{}()};
  return rng;
}

// "V4(10.0.0.1)" / "V6(fe80::1)": an address of either family.
void ip_addr_debug(std::string& out, const base::IpAddr& a) {
  if (const auto* v4 = std::get_if<base::Ipv4Addr>(&a)) {
    base::DebugTuple(out, "V4").field(*v4).finish();
  } else {
    base::DebugTuple(out, "V6").field(std::get<base::Ipv6Addr>(a)).finish();
  }
}

template <class T>
std::string pairs_debug(const std::vector<std::pair<NlModifyAction, T>>& list) {
  std::string out = "[";
  bool first = true;
  for (const auto& [action, rec] : list) {
    if (!first) out.append(", ");
    first = false;
    out.push_back('(');
    out.append(to_string(action));
    out.append(", ");
    base::debug_append(out, rec);
    out.push_back(')');
  }
  out.push_back(']');
  return out;
}

// An address of `family` in the current attribute's value, which must be
// exactly 4 (IPv4) or 16 (IPv6) bytes; nothing for any other size.
std::optional<base::IpAddr> read_ip_addr_exact(bufrw::BufRw& buf, NlAf family) {
  const std::uint64_t len = buf.remaining();
  if (family == NlAf::ipv4() && len == 4) {
    auto a = packet::ipv4::read_ipv4addr(buf);
    if (a) return base::IpAddr(*a);
  } else if (family == NlAf::ipv6() && len == 16) {
    auto a = packet::ipv6::read_ipv6addr_be(buf);
    if (a) return base::IpAddr(*a);
  }
  return std::nullopt;
}

// A 32-bit host-order value filling the current attribute's value exactly.
std::optional<std::uint32_t> read_u32_exact(bufrw::BufRw& buf) {
  if (buf.remaining() != 4) return std::nullopt;
  auto v = buf.read_u32_ne();
  if (!v) return std::nullopt;
  return *v;
}

// The prefix of `addr` with the already checked length `len`.
base::IpNet ip_net_of(const base::IpAddr& addr, std::uint8_t len) {
  if (const auto* v4 = std::get_if<base::Ipv4Addr>(&addr)) return *base::Ipv4Net::make(*v4, len);
  return *base::Ipv6Net::make(std::get<base::Ipv6Addr>(addr), len);
}

void skip_rest(bufrw::BufRw& buf) { (void)buf.bytes_skip(buf.remaining()); }

}  // namespace

// ---------------------------------------------------------------- errors

namespace {
struct ErrnoKind {
  int errnum;
  std::string_view name;
  std::string_view text;
};
constexpr ErrnoKind ERRNO_KINDS[] = {
    {ENOENT, "NotFound", "entity not found"},
    {EPERM, "PermissionDenied", "permission denied"},
    {EACCES, "PermissionDenied", "permission denied"},
    {ECONNREFUSED, "ConnectionRefused", "connection refused"},
    {ECONNRESET, "ConnectionReset", "connection reset"},
    {EHOSTUNREACH, "HostUnreachable", "host unreachable"},
    {ENETUNREACH, "NetworkUnreachable", "network unreachable"},
    {ECONNABORTED, "ConnectionAborted", "connection aborted"},
    {ENOTCONN, "NotConnected", "not connected"},
    {EADDRINUSE, "AddrInUse", "address in use"},
    {EADDRNOTAVAIL, "AddrNotAvailable", "address not available"},
    {ENETDOWN, "NetworkDown", "network down"},
    {EPIPE, "BrokenPipe", "broken pipe"},
    {EEXIST, "AlreadyExists", "entity already exists"},
    {EAGAIN, "WouldBlock", "operation would block"},
    {ENOTDIR, "NotADirectory", "not a directory"},
    {EISDIR, "IsADirectory", "is a directory"},
    {ENOTEMPTY, "DirectoryNotEmpty", "directory not empty"},
    {EROFS, "ReadOnlyFilesystem", "read-only filesystem or storage medium"},
    {ELOOP, "FilesystemLoop", "filesystem loop or indirection limit (e.g. symlink loop)"},
    {ESTALE, "StaleNetworkFileHandle", "stale network file handle"},
    {EINVAL, "InvalidInput", "invalid input parameter"},
    {ETIMEDOUT, "TimedOut", "timed out"},
    {ENOSPC, "StorageFull", "no storage space"},
    {ESPIPE, "NotSeekable", "seek on unseekable file"},
    {EDQUOT, "FilesystemQuotaExceeded", "filesystem quota exceeded"},
    {EFBIG, "FileTooLarge", "file too large"},
    {EBUSY, "ResourceBusy", "resource busy"},
    {ETXTBSY, "ExecutableFileBusy", "executable file busy"},
    {EDEADLK, "Deadlock", "deadlock"},
    {EXDEV, "CrossesDevices", "cross-device link or rename"},
    {EMLINK, "TooManyLinks", "too many links"},
    {ENAMETOOLONG, "InvalidFilename", "invalid filename"},
    {E2BIG, "ArgumentListTooLong", "argument list too long"},
    {EINTR, "Interrupted", "operation interrupted"},
    {ENOSYS, "Unsupported", "unsupported"},
    {ENOMEM, "OutOfMemory", "out of memory"},
};
const ErrnoKind* errno_kind(int errnum) {
  for (const auto& k : ERRNO_KINDS) {
    if (k.errnum == errnum) return &k;
  }
  return nullptr;
}
}  // namespace

std::string_view os_error_kind_name(int errnum) {
  const auto* k = errno_kind(errnum);
  return k ? k->name : "Uncategorized";
}

std::string_view os_error_kind_text(int errnum) {
  const auto* k = errno_kind(errnum);
  return k ? k->text : "uncategorized error";
}

std::string error_debug(const Error& e) {
  std::string out;
  switch (e.kind) {
    case base::ErrorKind::Os:
      base::DebugStruct(out, "Os")
          .field("code", e.os_errno)
          .field_raw("kind", os_error_kind_name(e.os_errno))
          .field("message", std::string_view(std::strerror(e.os_errno)))
          .finish();
      break;
    case base::ErrorKind::UnexpectedEof:
      base::DebugStruct(out, "Error").field_raw("kind", "UnexpectedEof").field("message", e.text).finish();
      break;
    case base::ErrorKind::InvalidInput:
      base::DebugStruct(out, "Custom").field_raw("kind", "InvalidInput").field("error", e.text).finish();
      break;
    case base::ErrorKind::InvalidData:
      base::DebugStruct(out, "Custom").field_raw("kind", "InvalidData").field("error", e.text).finish();
      break;
    case base::ErrorKind::Other:
      base::DebugStruct(out, "Custom").field_raw("kind", "Other").field("error", e.text).finish();
      break;
  }
  return out;
}

// ---------------------------------------------------------------- SockRaw

Result<SockRaw> SockRaw::make(int domain, int sock_type, int proto) {
  const int fd = ::socket(domain, sock_type, proto);
  if (fd < 0) return Error::last_os();
  return SockRaw(fd);
}

Status SockRaw::bind(const sockaddr* addr, socklen_t addrlen) const {
  if (::bind(fd_, addr, addrlen) < 0) return Error::last_os();
  return {};
}

Result<std::size_t> SockRaw::send(const std::uint8_t* buf, std::size_t len, int flags) const {
  const ssize_t n = ::send(fd_, buf, len, flags);
  if (n < 0) return Error::last_os();
  return static_cast<std::size_t>(n);
}

Result<std::size_t> SockRaw::recv_msg(msghdr* msg_h, int flags) const {
  const ssize_t n = ::recvmsg(fd_, msg_h, flags);
  if (n < 0) return Error::last_os();
  if ((msg_h->msg_flags & MSG_TRUNC) != 0) return Error::other(fmt::format("Socket {} recv_msg truncated", fd_));
  return static_cast<std::size_t>(n);
}

Status SockRaw::close() {
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) < 0) return Error::last_os();
  return {};
}

void SockRaw::debug_fmt(std::string& out) const { base::DebugStruct(out, "SockRaw").field("fd", fd_).finish(); }

// ---------------------------------------------------------------- records

std::string_view to_string(NlModifyAction a) { return a == NlModifyAction::Add ? "Add" : "Del"; }

NlIntfType nl_intf_type_from(std::uint16_t ifi_type) {
  switch (ifi_type) {
    case 1: return NlIntfType::NlIntfEther;
    case 768: return NlIntfType::NlIntfTunnel;
    case 772: return NlIntfType::NlIntfLoopback;
    case 65534: return NlIntfType::NlIntfNoHdr;
    default: return NlIntfType::NlIntfUnknown;
  }
}

std::string_view to_string(NlIntfType t) {
  switch (t) {
    case NlIntfType::NlIntfEther: return "NlIntfEther";
    case NlIntfType::NlIntfTunnel: return "NlIntfTunnel";
    case NlIntfType::NlIntfLoopback: return "NlIntfLoopback";
    case NlIntfType::NlIntfNoHdr: return "NlIntfNoHdr";
    case NlIntfType::NlIntfUnknown: break;
  }
  return "NlIntfUnknown";
}

void NlIntf::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "NlIntf")
      .field("ni_name", ni_name)
      .field("ni_index", ni_index)
      .field("ni_ifi_type", ni_ifi_type)
      .field("ni_ifi_flags", ni_ifi_flags)
      .field("ni_ifi_mtu", ni_ifi_mtu)
      .finish();
}

void NlIntfAddr::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "NlIntfAddr")
      .field("nia_index", nia_index)
      .field("nia_prefix", nia_prefix)
      .field("nia_flags", nia_flags)
      .field("nia_scope", nia_scope)
      .finish();
}

std::optional<base::Ipv4Addr> NlIntfAddr::get_highest_ipv4(const std::vector<NlIntfAddr>& nl_intf_addrs) {
  std::optional<base::Ipv4Addr> best;
  for (const auto& a : nl_intf_addrs) {
    const auto* v4 = a.nia_prefix.v4();
    if (v4 == nullptr) continue;
    const base::Ipv4Addr addr = v4->addr();
    if (addr.octets()[0] == 127) continue;
    if (!best || addr > *best) best = addr;
  }
  QTRACE("Highest IPv4 Address found is {}", base::dbg(best));
  return best;
}

void NlNh::debug_fmt(std::string& out) const {
  std::string ip_text;
  if (ip) {
    ip_text = "Some(";
    ip_addr_debug(ip_text, *ip);
    ip_text.push_back(')');
  } else {
    ip_text = "None";
  }
  base::DebugStruct(out, "NlNh").field("index", index).field_raw("ip", ip_text).finish();
}

bool NlRoute::is_link_local() const { return table_id == NlTable::local(); }

bool NlRoute::is_ipv4_local() const {
  const auto* v4 = ip_net.v4();
  if (v4 == nullptr) return false;
  const base::Ipv4Net& local = constant::ipv4::IPV4_LOCAL_NET;
  return v4->addr() >= local.network() && v4->broadcast() <= local.broadcast();
}

bool NlRoute::rib_interested() const { return !is_link_local() && !is_ipv4_local(); }

std::optional<rib::RouteOriginKernel> NlRoute::to_kernel_origin() const {
  bool connected = false;
  bool remote = false;
  for (const auto& nh : nhs) {
    if (nh.ip) {
      remote = true;
    } else {
      connected = true;
    }
  }
  if (connected && remote) QWARN("NlRoute has Next Hops that are connected and remote, treated as connected {}", *this);
  if (connected) return rib::RouteOriginKernel::Connected;
  if (src_protocol == NlProtocol::Boot || src_protocol == NlProtocol::Dhcp) return rib::RouteOriginKernel::Static;
  return std::nullopt;
}

std::string NlRoute::to_string() const {
  return fmt::format("NlRoute Table {} Scope {} Source {} {} {}", base::dbg(table_id), base::dbg(scope),
                     base::dbg(src_protocol), ip_net, base::dbg(nhs));
}

void NlRoute::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "NlRoute")
      .field("table_id", table_id)
      .field("scope", scope)
      .field("src_protocol", src_protocol)
      .field("ip_net", ip_net)
      .field("nhs", nhs)
      .finish();
}

std::string vec_ascii_to_string_utf8(std::span<const std::uint8_t> bytes) {
  const auto end = std::find(bytes.begin(), bytes.end(), std::uint8_t{0});
  return std::string(bytes.begin(), end);
}

// ---------------------------------------------------------------- NlSock

NlSock::NlSock(SockRaw raw, std::optional<std::uint32_t> nl_seq, std::uint32_t pid, std::vector<std::uint32_t> pending,
               std::string desc)
    : nl_sock_raw_(raw),
      nl_seq_(nl_seq),
      nl_seqs_pending_(std::move(pending)),
      nl_buf_tx_(bufrw::BufRw::new_write(NL_BUF_LEN)),
      nl_buf_rx_(bufrw::BufRw::new_read(NL_BUF_LEN)),
      pid_(pid),
      desc_(std::move(desc)) {}

NlSock::NlSock(NlSock&& o) noexcept
    : nl_sock_raw_(o.nl_sock_raw_),
      nl_seq_(o.nl_seq_),
      nl_seqs_pending_(std::move(o.nl_seqs_pending_)),
      nl_buf_tx_(std::move(o.nl_buf_tx_)),
      nl_buf_rx_(std::move(o.nl_buf_rx_)),
      batch_(std::move(o.batch_)),
      batch_seqs_(std::move(o.batch_seqs_)),
      ack_errors_(std::move(o.ack_errors_)),
      pid_(o.pid_),
      desc_(std::move(o.desc_)) {
  o.nl_sock_raw_ = SockRaw();
}

NlSock& NlSock::operator=(NlSock&& o) noexcept {
  if (this != &o) {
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
  if (::setsockopt(raw->fd(), SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof(rcvbuf)) < 0 &&
      ::setsockopt(raw->fd(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf)) < 0) {
    QWARN("Socket Netlink, failed to set receive buffer size '{}'", Error::last_os());
  }
  NlSock s(*raw, nl_seq, pid, std::move(nl_seqs_pending), std::move(desc));
  QDEBUG("New {}", s.display());
  return s;
}

NlSock NlSock::from_sock_raw(SockRaw raw, std::string desc, std::optional<std::uint32_t> nl_seq, std::uint32_t pid,
                             std::vector<std::uint32_t> nl_seqs_pending) {
  return NlSock(raw, nl_seq, pid, std::move(nl_seqs_pending), std::move(desc));
}

std::optional<NlSock> NlSock::make(std::string desc) {
  const std::uint32_t seq = static_cast<std::uint32_t>(thread_rng()());
  return new_private(std::move(desc), seq, static_cast<std::uint32_t>(::getpid()), {});
}

std::optional<NlSock> NlSock::new_from_kernel(std::string desc) {
  return new_private(std::move(desc), std::nullopt, 0, {});
}

Status NlSock::bind() {
  const auto addr = netlink::SockaddrNl::make(0, NL_GROUPS);
  auto st = nl_sock_raw_.bind(reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  if (!st) return Error::other(std::string(os_error_kind_text(st.error().os_errno)));
  return {};
}

void NlSock::close() {
  if (nl_sock_raw_.fd() < 0) return;
  auto st = nl_sock_raw_.close();
  if (!st) QERROR("Socket Netlink, failed to close socket '{}'", st.error());
}

void NlSock::clear_nl_seqs_pending(std::uint32_t nlmsg_seq) {
  if (!origin_is_userspace()) return;
  // Numbers are unique and answered mostly in order: the first match is
  // the one, usually at the front.
  const auto it = std::find(nl_seqs_pending_.begin(), nl_seqs_pending_.end(), nlmsg_seq);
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
  const std::uint64_t body_len = nl_buf_tx_.pos_end() - nl_buf_tx_.position();
  NlMsgHdr hdr;
  hdr.nlmsg_len = static_cast<std::uint32_t>(body_len + netlink::NLMSG_HDR_LEN);
  hdr.nlmsg_type = nlmsg_type;
  hdr.nlmsg_action = nlmsg_action;
  hdr.nlmsg_flags = static_cast<std::uint16_t>(nlmsg_flags | NLM_F_REQUEST | (ack ? NLM_F_ACK : 0));
  hdr.nlmsg_seq = seq;
  hdr.nlmsg_pid = nlmsg_action == NlMsgAction::Get ? 0 : pid_;
  auto w = hdr.write(nl_buf_tx_);
  if (!w) {
    QERROR("Send failed to write {}: {}", base::dbg(hdr), base::q(w.error().text));
    nl_buf_tx_.reset();
    return false;
  }
  return true;
}

std::int64_t NlSock::send(NlMsgType nlmsg_type, NlMsgAction nlmsg_action, std::uint16_t nlmsg_flags) {
  if (!nl_seq_) {
    QERROR("send requires a sequence number {}", base::dbg(*this));
    return 0;
  }
  const std::uint32_t seq = *nl_seq_;
  nl_seqs_pending_.push_back(seq);
  if (nl_seqs_pending_.size() > 100) {
    QWARN("Kernel has yet to Ack {} Netlink signals, oldest one is {}", nl_seqs_pending_.size(),
          nl_seqs_pending_.front());
  }
  nl_seq_ = seq + 1;  // wraps from 0xFFFFFFFF to 0
  QTRACE("Send {} pending {}", seq, base::dbg(nl_seqs_pending_));

  if (nlmsg_action == NlMsgAction::Get) {
    const netlink::RtGenMsg gen{NL_DUMP_FAMILY};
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

Status NlSock::nl_route_cmn_typed(const base::Ipv4Net& prefix, std::uint8_t rtm_type) {
  // The metric goes with deletions too: the kernel then removes only our
  // route, never another protocol's route of the same prefix.
  QTRY(nl_buf_tx_.prepend_u32_ne(NL_ROUTE_METRIC));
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
  rtm.rtm_scope = netlink::NlScope::universe();
  rtm.rtm_type = rtm_type;
  rtm.rtm_flags = netlink::route_flags_empty;
  QTRY(rtm.write(nl_buf_tx_));
  return {};
}

namespace {
// Writes the next-hop attributes of a route, last part first.
Status write_route_nhs(bufrw::BufRw& buf, const std::vector<rib::Ipv4Nh>& nhs) {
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
  if (nhs.size() >= 2) {
    std::size_t total = 0;
    for (const auto& nh : nhs) {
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
    if (total + netlink::NLA_HDR_LEN > 0xFFFF) {
      return Error::invalid_input(fmt::format("RTA_MULTIPATH of {} next hops does not fit its 16-bit length", nhs.size()));
    }
    QTRY((NlAttrHdr{static_cast<std::uint16_t>(total + netlink::NLA_HDR_LEN), RTA_MULTIPATH_TYPE}.write(buf)));
  }
  return {};
}
}  // namespace

bool NlSock::write_route_add(const rib::Ipv4Route& route) {
  // Without a next hop the kernel refuses a unicast route; the prefix is
  // then meant to discard its traffic.
  const std::uint8_t rtm_type = route.ipv4_nhs.empty() ? RTN_BLACKHOLE : RTN_UNICAST;
  Status st = write_route_nhs(nl_buf_tx_, route.ipv4_nhs);
  if (st) st = nl_route_cmn_typed(route.ipv4_net, rtm_type);
  if (!st) {
    QERROR("Send failed to write {}: {}", route, base::q(st.error().text));
    nl_buf_tx_.reset();
    return false;
  }
  return true;
}

bool NlSock::write_route_del(const base::Ipv4Net& prefix, std::uint8_t rtm_type) {
  Status st = nl_route_cmn_typed(prefix, rtm_type);
  if (!st) {
    QERROR("Send failed to write {}: {}", prefix, base::q(st.error().text));
    nl_buf_tx_.reset();
    return false;
  }
  return true;
}

void NlSock::nl_route_add(const rib::Ipv4Route& route) {
  if (write_route_add(route)) send(NlMsgType::Route, NlMsgAction::New, NLM_F_REPLACE | NLM_F_CREATE);
}

void NlSock::nl_route_del(const base::Ipv4Net& prefix) { nl_route_del_typed(prefix, RTN_UNICAST); }

void NlSock::nl_route_del_blackhole(const base::Ipv4Net& prefix) { nl_route_del_typed(prefix, RTN_BLACKHOLE); }

void NlSock::nl_route_del_typed(const base::Ipv4Net& prefix, std::uint8_t rtm_type) {
  if (write_route_del(prefix, rtm_type)) send(NlMsgType::Route, NlMsgAction::Del, 0);
}

// ---------------------------------------------------------------- batches

std::optional<std::uint32_t> NlSock::batch_route_add(const rib::Ipv4Route& route) {
  if (!write_route_add(route)) return std::nullopt;
  return batch_request(NlMsgType::Route, NlMsgAction::New, NLM_F_REPLACE | NLM_F_CREATE);
}

std::optional<std::uint32_t> NlSock::batch_route_del(const base::Ipv4Net& prefix, bool blackhole) {
  if (!write_route_del(prefix, blackhole ? RTN_BLACKHOLE : RTN_UNICAST)) return std::nullopt;
  return batch_request(NlMsgType::Route, NlMsgAction::Del, 0);
}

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

Status NlSock::batch_send() {
  if (batch_.empty()) return {};
  auto sent = nl_sock_raw_.send(batch_.data(), batch_.size(), 0);
  const std::uint32_t first = batch_seqs_.front();
  const std::size_t count = batch_seqs_.size();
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
  out.swap(ack_errors_);
  return out;
}

Status NlSock::drop_own_route_notifications() {
  // Classic BPF over the first message of a datagram (a notification is
  // always alone in its datagram): a route message (type 24 or 25, read
  // in the byte order the kernel wrote it) whose rtm_protocol (byte 5 of
  // the rtmsg after the 16-byte header) is ours is dropped.
  const auto host16 = [](std::uint16_t v) {
    const std::uint8_t* b = reinterpret_cast<const std::uint8_t*>(&v);
    return static_cast<std::uint32_t>((b[0] << 8) | b[1]);
  };
  const sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 4),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, host16(24), 1, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, host16(25), 0, 3),
      BPF_STMT(BPF_LD | BPF_B | BPF_ABS, netlink::NLMSG_HDR_LEN + 5),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, NL_PROTOCOL_QUARN, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, 0),
      BPF_STMT(BPF_RET | BPF_K, 0xFFFFFFFF),
  };
  const sock_fprog prog{static_cast<unsigned short>(std::size(code)), const_cast<sock_filter*>(code)};
  if (::setsockopt(nl_sock_raw_.fd(), SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof(prog)) < 0) {
    return Error::last_os();
  }
  return {};
}

// ---------------------------------------------------------------- dumps

NlIntfList NlSock::nl_intfs_get() {
  NlIntfList list;
  if (send(NlMsgType::Link, NlMsgAction::Get, NLM_F_ROOT | NLM_F_MATCH) >= 1) list = recv_msg().intfs;
  QDEBUG("{}", pairs_debug(list));
  return list;
}

NlIntfAddrList NlSock::nl_intfs_addr_get() {
  if (send(NlMsgType::Addr, NlMsgAction::Get, NLM_F_ROOT | NLM_F_MATCH) < 1) return {};
  return recv_msg().addrs;
}

NlRouteList NlSock::nl_routes_get() {
  NlRouteList list;
  if (send(NlMsgType::Route, NlMsgAction::Get, NLM_F_ROOT | NLM_F_MATCH) >= 1) list = recv_msg().routes;
  QDEBUG("{}", pairs_debug(list));
  return list;
}

NlRecvLists nl_get() {
  auto sock = NlSock::make("Netlink Get");
  if (!sock) base::fatal("Failed to open Netlink Get socket");
  NlRecvLists out;
  out.intfs = sock->nl_intfs_get();
  out.addrs = sock->nl_intfs_addr_get();
  out.routes = sock->nl_routes_get();
  sock->close();
  return out;
}

NlRouteList nl_get_routes() {
  auto sock = NlSock::make("Netlink Get");
  if (!sock) base::fatal("Failed to open Netlink Get socket");
  NlRouteList routes = sock->nl_routes_get();
  sock->close();
  return routes;
}

NlIntfAddrList nl_get_action_addrs() { return nl_get().addrs; }

// ---------------------------------------------------------------- receive

NlSock::Recv NlSock::recv_msg_from_sock(ReadMode mode) {
  nl_buf_rx_.reset();
  if (mode == ReadMode::NextOfDump) {
    pollfd pfd{nl_sock_raw_.fd(), POLLIN, 0};
    int r;
    do {
      r = ::poll(&pfd, 1, NL_DUMP_NEXT_WAIT_MS);
    } while (r < 0 && errno == EINTR);
    if (r == 0) {
      return Recv{Recv::Kind::Error, 0,
                  fmt::format("{} no further datagram within {} ms", display(), NL_DUMP_NEXT_WAIT_MS)};
    }
  }
  const auto raw = nl_buf_rx_.get_payload_raw();
  iovec iov{raw.data(), raw.size()};
  sockaddr_nl src{};
  msghdr mh{};
  mh.msg_name = &src;
  mh.msg_namelen = sizeof(src);
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  const int flags = mode == ReadMode::DontWait ? MSG_DONTWAIT : 0;
  Result<std::size_t> r = Error::other("");
  do {
    mh.msg_flags = 0;
    r = nl_sock_raw_.recv_msg(&mh, flags);
  } while (!r && r.error().kind == base::ErrorKind::Os && r.error().os_errno == EINTR);
  if (!r) {
    const Error& e = r.error();
    if (e.kind == base::ErrorKind::Os && (e.os_errno == EAGAIN || e.os_errno == EWOULDBLOCK)) {
      return Recv{Recv::Kind::WouldBlock, 0, e.text};
    }
    if (e.kind == base::ErrorKind::Os && e.os_errno == ENOBUFS) return Recv{Recv::Kind::Overflow, 0, e.text};
    return Recv{Recv::Kind::Error, 0, e.text};
  }
  const std::size_t n = *r;
  if (n == 0) return Recv{Recv::Kind::Error, 0, fmt::format("{} Read zero bytes", display())};
  if (src.nl_pid != 0) {
    QDEBUG("Socket Netlink recv_msg ignored (from pid {} not from Kernel)", src.nl_pid);
    return Recv{Recv::Kind::Bytes, 0, {}};
  }
  nl_buf_rx_.set_pos_end(n);
  QTRACE("{} Rx {} Bytes", base::q(desc_), n);
  return Recv{Recv::Kind::Bytes, n, {}};
}

NlRecvLists NlSock::recv_msg() {
  NlRecvLists out;
  bool more = true;
  bool first = true;
  while (more) {
    // A dump's next part is queued by the kernel while the previous one is
    // read; waiting for it is bounded so a lost end cannot hang the caller.
    const ReadMode mode = (!first && origin_is_userspace()) ? ReadMode::NextOfDump : ReadMode::Blocking;
    first = false;
    Recv r = recv_msg_from_sock(mode);
    switch (r.kind) {
      case Recv::Kind::Bytes: break;
      case Recv::Kind::Overflow:
        out.overflow = true;
        QERROR("Recv msg {}", base::q(r.text));
        return out;
      case Recv::Kind::WouldBlock:
      case Recv::Kind::Error:
        QERROR("Recv msg {}", base::q(r.text));
        return out;
    }
    if (r.n == 0) {
      QERROR("Failed to read any bytes on {}", display());
      return out;
    }
    const DatagramEnd end = walk_datagram(r.n, out, more);
    if (!origin_is_userspace()) more = false;
    if (end == DatagramEnd::Walked) nl_buf_rx_.warn_if_not_empty(desc_ + " Rx");
  }
  return out;
}

NlRecvLists NlSock::recv_notifications() {
  NlRecvLists out;
  std::size_t datagrams = 0;
  std::size_t bytes = 0;
  while (datagrams < NL_NOTIFY_BATCH_DATAGRAMS && bytes < NL_NOTIFY_BATCH_BYTES) {
    Recv r = recv_msg_from_sock(ReadMode::DontWait);
    if (r.kind == Recv::Kind::WouldBlock) break;
    if (r.kind == Recv::Kind::Overflow) {
      QERROR("Recv msg {}", base::q(r.text));
      // The kernel keeps dropping silently until its queue has been
      // emptied once; what is queued is older than the dump that follows.
      std::size_t drained = 0;
      while (drained < NL_NOTIFY_DRAIN_MAX) {
        Recv d = recv_msg_from_sock(ReadMode::DontWait);
        if (d.kind == Recv::Kind::WouldBlock || d.kind == Recv::Kind::Error) break;
        ++drained;
      }
      QDEBUG("{} drained {} queued datagrams after the loss", base::q(desc_), drained);
      NlRecvLists lost;
      lost.overflow = true;
      return lost;
    }
    if (r.kind == Recv::Kind::Error) {
      QERROR("Recv msg {}", base::q(r.text));
      break;
    }
    ++datagrams;
    if (r.n == 0) continue;  // not from the kernel
    bytes += r.n;
    bool more = false;
    if (walk_datagram(r.n, out, more) == DatagramEnd::Walked) nl_buf_rx_.warn_if_not_empty(desc_ + " Rx");
  }
  QTRACE("{} read {} datagrams, {} bytes", base::q(desc_), datagrams, bytes);
  return out;
}

void NlSock::nl_rx_netlink_ack() { rx_acks(true); }

void NlSock::nl_drain_acks() { rx_acks(false); }

void NlSock::rx_acks(bool wait_first) {
  NlRecvLists sink;
  bool lost = false;
  bool first = wait_first;
  for (;;) {
    Recv r = recv_msg_from_sock(first ? ReadMode::Blocking : ReadMode::DontWait);
    first = false;
    if (r.kind == Recv::Kind::WouldBlock) break;
    if (r.kind == Recv::Kind::Overflow) {
      lost = true;
      continue;
    }
    if (r.kind == Recv::Kind::Error) {
      QERROR("Recv msg {}", base::q(r.text));
      break;
    }
    if (r.n == 0) {
      QERROR("Failed to read any bytes on {}", display());
      continue;
    }
    bool more = true;
    if (walk_datagram(r.n, sink, more) == DatagramEnd::Walked) nl_buf_rx_.warn_if_not_empty(desc_ + " Rx");
  }
  if (lost) {
    // Every answer still queued has been read, so what is pending now was
    // dropped by the kernel and will never be answered.
    QERROR("{} receive buffer overflowed, {} acknowledgements lost, pending sequence numbers cleared", display(),
           nl_seqs_pending_.size());
    nl_seqs_pending_.clear();
  }
}

NlRecvLists NlSock::rx_datagram(std::span<const std::uint8_t> bytes, bool* more) {
  NlRecvLists out;
  nl_buf_rx_.reset();
  const std::size_t n = std::min(bytes.size(), nl_buf_rx_.len());
  std::copy_n(bytes.begin(), n, nl_buf_rx_.raw_mut().begin());
  nl_buf_rx_.set_pos_end(n);
  bool m = true;
  if (n > 0 && walk_datagram(n, out, m) == DatagramEnd::Walked) nl_buf_rx_.warn_if_not_empty(desc_ + " Rx");
  if (!origin_is_userspace()) m = false;
  if (more != nullptr) *more = m;
  return out;
}

NlSock::DatagramEnd NlSock::walk_datagram(std::size_t n, NlRecvLists& out, bool& more) {
  netlink::NlMsgWalk walk(nl_buf_rx_);
  std::int64_t bytes_left = static_cast<std::int64_t>(n);
  while (bytes_left > 0) {
    QTRACE("{} Bytes remaining to be processed", bytes_left);
    auto next = walk.next();
    if (!next) {
      QERROR("Rx Netlink Header failed on {}: {}", display(), error_debug(next.error()));
      break;
    }
    if (!*next) break;
    const NlMsgHdr hdr = **next;
    QTRACE("netlink hdr contents {}", base::dbg(hdr));
    const std::int64_t padded = (static_cast<std::int64_t>(hdr.nlmsg_len) + 3) & ~std::int64_t{3};
    bytes_left -= std::min(padded, bytes_left);

    if (origin_is_userspace()) {
      QTRACE("Recv msg rx {} pending {}", hdr.nlmsg_seq, base::dbg(nl_seqs_pending_));
      if (std::find(nl_seqs_pending_.begin(), nl_seqs_pending_.end(), hdr.nlmsg_seq) == nl_seqs_pending_.end()) {
        QERROR("netlink hdr ignored (wrong seq number, got {}, exp one of {})", hdr.nlmsg_seq,
               base::dbg(nl_seqs_pending_));
        skip_rest(nl_buf_rx_);
        break;
      }
    }

    bool stop = false;
    switch (hdr.nlmsg_type) {
      case NlMsgType::Noop:
        QDEBUG("Rx status {} {}", base::dbg(hdr.nlmsg_type), base::dbg(hdr));
        stop = true;
        break;
      case NlMsgType::Error: {
        QTRACE("Rx status {} {}", base::dbg(hdr.nlmsg_type), base::dbg(hdr));
        NlMsgHdr request;
        auto st = recv_msg_error(request);
        // An error echoes the request's body after its header; nothing in
        // it is needed.
        skip_rest(nl_buf_rx_);
        if (!st) {
          // The kernel flushes the routes of a link that goes down or loses
          // its address without a word: deleting one of ours afterwards
          // finds nothing, which is what was wanted.
          if (st.error().kind == base::ErrorKind::Os && st.error().os_errno == ESRCH &&
              request.nlmsg_type == NlMsgType::Route && request.nlmsg_action == NlMsgAction::Del) {
            QDEBUG("Netlink Rx: route to delete already gone (seq {})", request.nlmsg_seq);
          } else {
            QERROR("Netlink Rx: {}", error_debug(st.error()));
          }
        }
        clear_nl_seqs_pending(hdr.nlmsg_seq);

        if (!st && origin_is_userspace()) ack_errors_.emplace_back(hdr.nlmsg_seq, st.error().os_errno);
        more = false;
        stop = true;
        break;
      }
      case NlMsgType::Done:
        QTRACE("Rx status {} {}", base::dbg(hdr.nlmsg_type), base::dbg(hdr));
        clear_nl_seqs_pending(hdr.nlmsg_seq);
        skip_rest(nl_buf_rx_);
        more = false;
        stop = true;
        break;
      case NlMsgType::Overrun:
        QERROR("Rx status {} {}", base::dbg(hdr.nlmsg_type), base::dbg(hdr));
        more = false;
        stop = true;
        break;
      case NlMsgType::Link:
      case NlMsgType::Addr:
      case NlMsgType::Route: {
        NlModifyAction action;
        if (hdr.nlmsg_action == NlMsgAction::New) {
          action = NlModifyAction::Add;
        } else if (hdr.nlmsg_action == NlMsgAction::Del) {
          action = NlModifyAction::Del;
        } else {
          QERROR("{} {}", base::dbg(hdr.nlmsg_action),
                 base::q(fmt::format("Unexpected {}", base::dbg(hdr.nlmsg_action))));
          skip_rest(nl_buf_rx_);
          stop = true;
          break;
        }
        Status parsed;
        if (hdr.nlmsg_type == NlMsgType::Link) {
          auto r = recv_msg_link(action);
          if (!r) {
            parsed = std::move(r).error();
          } else if (*r) {
            out.intfs.emplace_back(action, std::move(**r));
          }
        } else if (hdr.nlmsg_type == NlMsgType::Addr) {
          auto r = recv_msg_addr(action);
          if (!r) {
            parsed = std::move(r).error();
          } else if (*r) {
            out.addrs.emplace_back(action, std::move(**r));
          }
        } else {
          auto r = recv_msg_route(action);
          if (!r) {
            parsed = std::move(r).error();
          } else if (*r) {
            out.routes.emplace_back(action, std::move(**r));
          }
        }
        if (!parsed) {
          // A length that does not fit: nothing after it can be trusted.
          QERROR("Rx {} message on {} unreadable, rest of datagram dropped: {}", base::dbg(hdr.nlmsg_type), display(),
                 error_debug(parsed.error()));
          if (bytes_left == 0) bytes_left = -1;
          stop = true;
          break;
        }
        const std::uint64_t msg_left = nl_buf_rx_.remaining();
        if (msg_left != 0) {
          QERROR("Parse netlink msg bytes left {}", msg_left);
          stop = true;
        }
        break;
      }
      case NlMsgType::Unsupported:
        QERROR("Message ignored, unsupported type {} ({})", base::dbg(hdr.nlmsg_type), base::dbg(hdr.nlmsg_type));
        stop = true;
        break;
    }
    if (stop) break;
  }
  if (bytes_left != 0) {
    if (bytes_left > 0) QERROR("Parse netlink rcvmsg bytes left {}", bytes_left);
    return DatagramEnd::Dropped;
  }
  return DatagramEnd::Walked;
}

Status NlSock::recv_msg_error(NlMsgHdr& request) {
  QTRY_ASSIGN(netlink::NlMsgErr err, netlink::NlMsgErr::read(nl_buf_rx_));
  request = err.nl_msg_hdr_in_err;
  if (err.error_code == 0) return {};
  // The kernel sends the negated errno.
  const int errnum = err.error_code == INT_MIN ? INT_MAX : -err.error_code;
  return Error::os(errnum);
}

Result<std::optional<NlIntf>> NlSock::recv_msg_link(NlModifyAction log_action) {
  bufrw::BufRw& buf = nl_buf_rx_;
  QTRY_ASSIGN(netlink::NlIfInfoMsg ifi, netlink::NlIfInfoMsg::read(buf));
  QTRACE("Rx {}", base::dbg(ifi));
  if (ifi.ifi_family != NlAf::unspec()) {
    QDEBUG("Rx Ignoring Link Info that is not sourced from driver (ifi_family {})", base::dbg(ifi.ifi_family));
    skip_rest(buf);
    return std::optional<NlIntf>();
  }
  std::optional<std::string> name;
  std::optional<std::uint32_t> mtu;
  netlink::NlAttrWalk attrs(buf);
  for (;;) {
    QTRY_ASSIGN(std::optional<NlAttrHdr> attr, attrs.next());
    if (!attr) break;
    if (attr->nla_type == IFLA_IFNAME_TYPE) {
      const auto value = buf.get_payload();
      QTRACE("Rx IFLA_IFNAME {}", base::dbg(std::vector<std::uint8_t>(value.begin(), value.end())));
      name = vec_ascii_to_string_utf8(value);
    } else if (attr->nla_type == IFLA_MTU_TYPE && buf.remaining() == 4) {
      mtu = read_u32_exact(buf);
      QTRACE("IFLA_MTU {}", base::dbg(mtu));
    } else {
      QTRACE("Link attribute ignored (type {})", attr->nla_type);
    }
  }
  if (!name) {
    QERROR("Missing IFLA_IFNAME attribute after {}", base::dbg(ifi));
    return std::optional<NlIntf>();
  }
  if (!mtu) {
    QERROR("Missing IFLA_MTU attribute after {}", base::dbg(ifi));
    return std::optional<NlIntf>();
  }
  NlIntf intf{std::move(*name), IntfId(static_cast<std::uint32_t>(ifi.ifi_index)), nl_intf_type_from(ifi.ifi_type),
              ifi.ifi_flags, Mtu(*mtu)};
  QDEBUG("{} {}", base::dbg(log_action), base::dbg(intf));
  return std::optional<NlIntf>(std::move(intf));
}

Result<std::optional<NlIntfAddr>> NlSock::recv_msg_addr(NlModifyAction log_action) {
  bufrw::BufRw& buf = nl_buf_rx_;
  QTRY_ASSIGN(netlink::NlIfAddrMsg ifa, netlink::NlIfAddrMsg::read(buf));
  QTRACE("Rx {}", base::dbg(ifa));
  std::optional<std::string> insane;
  if (ifa.ifa_family == NlAf::ipv4()) {
    if (ifa.ifa_prefixlen > 32) {
      insane = fmt::format("Rx Addr with AF {} invalid prefix length {} > 32", base::dbg(ifa.ifa_family),
                           ifa.ifa_prefixlen);
    }
  } else if (ifa.ifa_family == NlAf::ipv6()) {
    if (ifa.ifa_prefixlen > 128) {
      insane = fmt::format("Rx Addr with AF {} invalid prefix length {} > 128", base::dbg(ifa.ifa_family),
                           ifa.ifa_prefixlen);
    }
  } else {
    insane = fmt::format("Rx Addr with invalid AF {}", base::dbg(ifa.ifa_family));
  }
  if (insane) {
    QERROR("{}", *insane);
    skip_rest(buf);
    return std::optional<NlIntfAddr>();
  }
  // On a point-to-point interface IFA_ADDRESS is the peer's address and
  // IFA_LOCAL the interface's own; elsewhere the two are the same.
  std::optional<base::IpAddr> address;
  std::optional<base::IpAddr> local;
  netlink::NlAttrWalk attrs(buf);
  for (;;) {
    QTRY_ASSIGN(std::optional<NlAttrHdr> attr, attrs.next());
    if (!attr) break;
    std::optional<base::IpAddr> a;
    if (attr->nla_type == IFA_ADDRESS_TYPE || attr->nla_type == IFA_LOCAL_TYPE) a = read_ip_addr_exact(buf, ifa.ifa_family);
    if (a && attr->nla_type == IFA_ADDRESS_TYPE) {
      address = a;
      QTRACE("Rx IFA_ADDRESS {}", base::dbg(ip_net_of(*a, ifa.ifa_prefixlen)));
    } else if (a && attr->nla_type == IFA_LOCAL_TYPE) {
      local = a;
      QTRACE("Rx IFA_LOCAL {}", base::dbg(ip_net_of(*a, ifa.ifa_prefixlen)));
    } else {
      QTRACE("Addr attribute ignored (type {})", attr->nla_type);
    }
  }
  const std::optional<base::IpAddr>& own = local ? local : address;
  if (!own) {
    QERROR("Missing IFA_ADDRESS attribute after {}", base::dbg(ifa));
    return std::optional<NlIntfAddr>();
  }
  NlIntfAddr rec{IntfId(ifa.ifa_index), ip_net_of(*own, ifa.ifa_prefixlen), ifa.ifa_flags, ifa.ifa_scope};
  QDEBUG("{} {}", base::dbg(log_action), base::dbg(rec));
  return std::optional<NlIntfAddr>(std::move(rec));
}

Result<std::optional<NlRoute>> NlSock::recv_msg_route(NlModifyAction log_action) {
  bufrw::BufRw& buf = nl_buf_rx_;
  auto rtm_r = netlink::NlRtMsg::read(buf);
  if (!rtm_r) {
    QERROR("{}", rtm_r.error().text);
    skip_rest(buf);
    return std::optional<NlRoute>();
  }
  const netlink::NlRtMsg rtm = *rtm_r;
  QTRACE("Rx {}", base::dbg(rtm));
  std::optional<std::string> insane;
  const std::uint8_t max_len = rtm.rtm_family == NlAf::ipv4() ? 32 : 128;
  if (rtm.rtm_family != NlAf::ipv4() && rtm.rtm_family != NlAf::ipv6()) {
    insane = fmt::format("Rx Route with invalid AF {}", base::dbg(rtm.rtm_family));
  } else if (rtm.rtm_src_len > max_len) {
    insane = fmt::format("Rx Route with AF {} invalid src len {}", base::dbg(rtm.rtm_family), rtm.rtm_src_len);
  } else if (rtm.rtm_dst_len > max_len) {
    insane = fmt::format("Rx Route with AF {} invalid dst len {}", base::dbg(rtm.rtm_family), rtm.rtm_dst_len);
  }
  if (insane) {
    QERROR("{}", *insane);
    skip_rest(buf);
    return std::optional<NlRoute>();
  }

  std::optional<base::IpNet> dst;
  std::optional<IntfId> oif;
  std::optional<base::IpAddr> gateway;
  std::optional<NlTable> rta_table;
  std::vector<NlNh> multipath;
  netlink::NlAttrWalk attrs(buf);
  for (;;) {
    QTRY_ASSIGN(std::optional<NlAttrHdr> attr, attrs.next());
    if (!attr) break;
    bool read = false;
    switch (attr->nla_type) {
      case RTA_DST_TYPE:
        if (auto a = read_ip_addr_exact(buf, rtm.rtm_family)) {
          dst = ip_net_of(*a, rtm.rtm_dst_len);
          QTRACE("RTA_DST {}", base::dbg(*dst));
          read = true;
        }
        break;
      case RTA_OIF_TYPE:
        if (auto v = read_u32_exact(buf)) {
          oif = IntfId(*v);
          QTRACE("RTA_OIF {}", base::dbg(*oif));
          read = true;
        }
        break;
      case RTA_GATEWAY_TYPE:
        if (auto a = read_ip_addr_exact(buf, rtm.rtm_family)) {
          gateway = a;
          if (base::log::enabled(base::log::Level::Trace, LOG_TARGET)) {
            std::string text;
            ip_addr_debug(text, *a);
            QTRACE("RTA_GATEWAY {}", text);
          }
          read = true;
        }
        break;
      case RTA_MULTIPATH_TYPE: {
        multipath.clear();
        netlink::NlRtNhWalk hops(buf);
        for (;;) {
          QTRY_ASSIGN(std::optional<netlink::NlRtNh> hop, hops.next());
          if (!hop) break;
          NlNh nh{IntfId(static_cast<std::uint32_t>(hop->rtnh_ifindex)), std::nullopt};
          // Only the gateway of a next hop is read; its other attributes
          // are passed over by their lengths.
          netlink::NlAttrWalk hop_attrs(buf);
          for (;;) {
            QTRY_ASSIGN(std::optional<NlAttrHdr> hop_attr, hop_attrs.next());
            if (!hop_attr) break;
            if (hop_attr->nla_type == RTA_GATEWAY_TYPE && !nh.ip) nh.ip = read_ip_addr_exact(buf, rtm.rtm_family);
          }
          multipath.push_back(nh);
        }
        QTRACE("RTA_MULTIPATH {}", base::dbg(multipath));
        read = true;
        break;
      }
      case RTA_TABLE_TYPE:
        if (buf.remaining() == 4) {
          auto t = NlTable::read_u32(buf);
          if (t) {
            rta_table = *t;
            QTRACE("RTA_TABLE u32 {}", base::dbg(*rta_table));
            read = true;
          }
        }
        break;
      default: break;
    }
    if (!read) QTRACE("Route attribute ignored (type {})", attr->nla_type);
  }

  if (!dst) {
    if (rtm.rtm_dst_len != 0) {
      QERROR("Missing RTA_DST attribute after {}", base::dbg(rtm));
      return std::optional<NlRoute>();
    }
    dst = rtm.rtm_family == NlAf::ipv4() ? constant::ip::IP_DEFAULT_ROUTE_V4 : constant::ip::IP_DEFAULT_ROUTE_V6;
  }
  std::vector<NlNh> nhs;
  if (oif) {
    nhs.push_back(NlNh{*oif, gateway});
  } else {
    nhs = std::move(multipath);
  }
  NlTable table = rtm.rtm_table;
  if (rta_table) {
    if (*rta_table != table) {
      QDEBUG("Route table overwrite RTM table {} RTA table {}, using RTA table", base::dbg(table),
             base::dbg(*rta_table));
    }
    table = *rta_table;
  }
  NlRoute route{table, rtm.rtm_scope, rtm.rtm_protocol, *dst, std::move(nhs)};
  // Our own routes are handed on too: the RIB never adopts them, but the
  // start-up clears those an earlier run left behind.
  if (route.src_protocol == NlProtocol::Quarn) {
    QTRACE("{} (ours) {}", base::dbg(log_action), base::dbg(route));
    return std::optional<NlRoute>(std::move(route));
  }
  QDEBUG("{} {}", base::dbg(log_action), route);
  return std::optional<NlRoute>(std::move(route));
}

}  // namespace quarnrtd::nl
