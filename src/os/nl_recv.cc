// Receiving from the kernel: one datagram read with its bounds (blocking,
// the next part of a dump, or a batch of notifications), walked message by
// message with the checked walkers, and parsed into link, address and route
// records; acknowledgements clear the pending sequence numbers.
#include "src/os/nl.h"

#include <linux/netlink.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>

#include "base/src/log.h"
#include "netlink/src/walk.h"
#include "packet/src/ipv4.h"
#include "packet/src/ipv6.h"
#include "src/core/constant.h"
#include "src/os/nl_attr.h"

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

using namespace attr;

namespace {

// An address of `family` in the current attribute's value, which must be
// exactly 4 (IPv4) or 16 (IPv6) bytes; nothing for any other size.
std::optional<base::IpAddr> read_ip_addr_exact(bufrw::BufRw& buf, NlAf family) {
  // The attribute walker has narrowed the buffer to one value, so what remains is that value's
  // length. Family and length must agree: a 16-byte value in an IPv4 message gives nothing, and
  // the callers then treat the attribute as ignored.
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
  // A value of another size is refused before anything is consumed, so a wider number is not
  // mistaken for its first four bytes.
  if (buf.remaining() != 4) return std::nullopt;
  auto v = buf.read_u32_ne();
  if (!v) return std::nullopt;
  return *v;
}

// The prefix of `addr` with the already checked length `len`.
base::IpNet ip_net_of(const base::IpAddr& addr, std::uint8_t len) {
  // The result of make is dereferenced without a test, so the length must already be at most 32
  // for IPv4 or 128 for IPv6. The address and route parsers reject longer ones before they reach
  // their attributes.
  if (const auto* v4 = std::get_if<base::Ipv4Addr>(&addr)) return *base::Ipv4Net::make(*v4, len);
  return *base::Ipv6Net::make(std::get<base::Ipv6Addr>(addr), len);
}

// Consumes what is left of the current message, so that the leftover check after a parser finds
// nothing and the walk can go on to the next message.
void skip_rest(bufrw::BufRw& buf) { (void)buf.bytes_skip(buf.remaining()); }

}  // namespace

// ---------------------------------------------------------------- receive

NlSock::Recv NlSock::recv_msg_from_sock(ReadMode mode) {
  // Each read starts from an empty buffer; whatever the previous datagram left unparsed is gone
  // from here on.
  nl_buf_rx_.reset();
  if (mode == ReadMode::NextOfDump) {
    pollfd pfd{nl_sock_raw_.fd(), POLLIN, 0};
    int r;
    do {
      // A signal restarts the poll with the full wait, so the bound applies to each uninterrupted
      // wait.
      r = ::poll(&pfd, 1, NL_DUMP_NEXT_WAIT_MS);
    } while (r < 0 && errno == EINTR);
    // Nothing within the wait: the dump's end was lost. Told apart from a
    // failed read, so that the dump is not asked for again at once.
    if (r == 0) {
      // Shares the WouldBlock kind with an empty non-blocking read. recv_msg_parts tells the two
      // apart by the mode it asked for, and sets timed_out for this one.
      return Recv{Recv::Kind::WouldBlock, 0,
                  fmt::format("{} no further datagram within {} ms", display(), NL_DUMP_NEXT_WAIT_MS)};
    }
  }
  const auto raw = nl_buf_rx_.get_payload_raw();
  iovec iov{raw.data(), raw.size()};
  // Filled in by recvmsg with the sender's address; port id 0 there is the kernel.
  sockaddr_nl src{};
  msghdr mh{};
  mh.msg_name = &src;
  mh.msg_namelen = sizeof(src);
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  // NextOfDump needs no flag, as the poll above has already waited for data.
  const int flags = mode == ReadMode::DontWait ? MSG_DONTWAIT : 0;
  // A placeholder: the loop body runs at least once and overwrites it.
  Result<std::size_t> r = Error::other("");
  do {
    mh.msg_flags = 0;
    r = nl_sock_raw_.recv_msg(&mh, flags);
  } while (!r && r.error().kind == base::ErrorKind::Os && r.error().os_errno == EINTR);
  if (!r) {
    const Error& e = r.error();
    // Three failures are kept apart because callers act differently on them. WouldBlock means the
    // queue is empty, Overflow (ENOBUFS) means the kernel has dropped messages and the reader's
    // picture has a gap, and Error is everything else.
    if (e.kind == base::ErrorKind::Os && (e.os_errno == EAGAIN || e.os_errno == EWOULDBLOCK)) {
      return Recv{Recv::Kind::WouldBlock, 0, e.text};
    }
    if (e.kind == base::ErrorKind::Os && e.os_errno == ENOBUFS) return Recv{Recv::Kind::Overflow, 0, e.text};
    return Recv{Recv::Kind::Error, 0, e.text};
  }
  const std::size_t n = *r;
  // An empty read is turned into an Error here, which leaves Bytes with a length of 0 free to mean
  // one thing to the callers: a datagram that did not come from the kernel.
  if (n == 0) return Recv{Recv::Kind::Error, 0, fmt::format("{} Read zero bytes", display())};
  if (src.nl_pid != 0) {
    QDEBUG("Socket Netlink recv_msg ignored (from pid {} not from Kernel)", src.nl_pid);
    return Recv{Recv::Kind::Bytes, 0, {}};
  }
  // Limits parsing to the n bytes just received, so the walkers cannot run on into old contents of
  // the buffer.
  nl_buf_rx_.set_pos_end(n);
  QTRACE("{} Rx {} Bytes", base::q(desc_), n);
  return Recv{Recv::Kind::Bytes, n, {}};
}

// The first reason is kept, since later ones are often its consequences. The Done case of
// walk_datagram sets complete only while cut is empty, so a dump marked here stays incomplete even
// if it ends normally afterwards.
void NlRecvLists::cut_short(std::string_view reason) {
  complete = false;
  if (cut.empty()) cut = reason;
}

// Collects the whole answer in one list, without handing routes on part by part.
NlRecvLists NlSock::recv_msg() { return recv_msg_parts(nullptr); }

// Reads datagrams until walk_datagram clears `more` (end of dump, error or overrun) or a read
// fails. On a socket that listens for notifications it takes one datagram. With `part` set, routes
// are handed over after each datagram and the returned list holds none, which keeps memory to one
// datagram's routes at a time.
NlRecvLists NlSock::recv_msg_parts(const NlRoutePart* part) {
  NlRecvLists out;
  bool more = true;
  bool first = true;
  while (more) {
    // A dump's next part is queued by the kernel while the previous one is
    // read; waiting for it is bounded so a lost end cannot hang the caller.
    const ReadMode mode = (!first && origin_is_userspace()) ? ReadMode::NextOfDump : ReadMode::Blocking;
    // Cleared before the read, so even if the first datagram comes from another process and is
    // skipped, the next wait is a bounded one.
    first = false;
    Recv r = recv_msg_from_sock(mode);
    if (r.kind != Recv::Kind::Bytes) {
      if (r.kind == Recv::Kind::Overflow) out.overflow = true;
      // A lost end is recorded in timed_out, which keeps dump_tried from asking again at once. It
      // is not logged as a read error, because the warning after the loop reports it.
      if (r.kind == Recv::Kind::WouldBlock && mode == ReadMode::NextOfDump) {
        out.timed_out = true;
      } else {
        QERROR("Recv msg {}", base::q(r.text));
      }
      out.cut_short(r.kind == Recv::Kind::Overflow ? "the kernel dropped messages (ENOBUFS)" : r.text);
      break;
    }
    if (r.n == 0) {
      // Not from the kernel: any local process may send to this socket. A
      // dump skips it (the wait for its next part still bounds the read),
      // so that such a sender cannot keep every dump incomplete.
      if (origin_is_userspace()) continue;
      QERROR("Failed to read any bytes on {}", display());
      break;
    }
    const DatagramEnd end = walk_datagram(r.n, out, more);
    if (part != nullptr) {
      (*part)(out.routes);
      // Leaves the list empty whether or not the callback moved the records out of it.
      out.routes.clear();
    }
    // Notifications have no closing message to wait for, so a second blocking read could hang.
    if (!origin_is_userspace()) more = false;
    // An unreadable datagram marks the dump as cut but does not end the loop; the remaining parts
    // are still read up to the end message.
    if (end == DatagramEnd::Walked) {
      nl_buf_rx_.warn_if_not_empty(desc_ + " Rx");
    } else {
      // What the dropped rest of it held is missing from the dump.
      out.cut_short("a datagram of it was unreadable");
    }
  }
  if (origin_is_userspace() && !out.complete) {
    QWARN("{} dump incomplete, nothing it leaves out is taken as gone: {}", base::q(desc_), out.cut);
  }
  return out;
}

// Takes what is queued without waiting, up to two limits that keep one call from holding the loop.
// The byte limit is tested before each read, so a batch can exceed it by part of one datagram.
NlRecvLists NlSock::recv_notifications() {
  NlRecvLists out;
  std::size_t datagrams = 0;
  std::size_t bytes = 0;
  while (datagrams < NL_NOTIFY_BATCH_DATAGRAMS && bytes < NL_NOTIFY_BATCH_BYTES) {
    Recv r = recv_msg_from_sock(ReadMode::DontWait);
    if (r.kind == Recv::Kind::WouldBlock) break;
    if (r.kind == Recv::Kind::Overflow) {
      // The caller reports the loss, as often as its rate limit allows.
      QDEBUG("Recv msg {}", base::q(r.text));
      // The kernel keeps dropping silently until its queue has been
      // emptied once; what is queued is older than the dump that follows.
      std::size_t drained = 0;
      // A further Overflow counts as one drained entry and the loop goes on. The cap stops a
      // steady stream of new messages from keeping the loop here.
      while (drained < NL_NOTIFY_DRAIN_MAX) {
        Recv d = recv_msg_from_sock(ReadMode::DontWait);
        if (d.kind == Recv::Kind::WouldBlock || d.kind == Recv::Kind::Error) break;
        ++drained;
      }
      QDEBUG("{} drained {} queued datagrams after the loss", base::q(desc_), drained);
      // A fresh list is returned instead of `out`: the records already parsed in this batch are
      // dropped as well, since the caller has to read the tables again anyway.
      NlRecvLists lost;
      lost.overflow = true;
      return lost;
    }
    // Ends the batch, but the records read before the error are still returned.
    if (r.kind == Recv::Kind::Error) {
      QERROR("Recv msg {}", base::q(r.text));
      break;
    }
    // Counted before the sender is looked at, so datagrams from other processes use up the batch
    // too and cannot prolong it.
    ++datagrams;
    if (r.n == 0) continue;  // not from the kernel
    bytes += r.n;
    bool more = false;
    if (walk_datagram(r.n, out, more) == DatagramEnd::Walked) nl_buf_rx_.warn_if_not_empty(desc_ + " Rx");
  }
  QTRACE("{} read {} datagrams, {} bytes", base::q(desc_), datagrams, bytes);
  return out;
}

// Blocks until one datagram or error arrives, then takes whatever else is already queued.
void NlSock::nl_rx_netlink_ack() { rx_acks(true); }

// Takes the answers already queued and returns at once if there are none.
void NlSock::nl_drain_acks() { rx_acks(false); }

// Works through side effects of walk_datagram: each answer removes its sequence number from
// nl_seqs_pending_, and a refusal is added to ack_errors_. Records that end up in `sink` are
// thrown away.
void NlSock::rx_acks(bool wait_first) {
  NlRecvLists sink;
  bool lost = false;
  bool first = wait_first;
  for (;;) {
    Recv r = recv_msg_from_sock(first ? ReadMode::Blocking : ReadMode::DontWait);
    first = false;
    if (r.kind == Recv::Kind::WouldBlock) break;
    // The loss is only noted here and reading goes on, without blocking. Answers that did arrive
    // must first clear their own numbers and deliver their errors; what is still pending after
    // that is what was lost.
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
    // Not looked at after the walk: an acknowledgement sets it to false, yet answers to other
    // requests may still be queued. The loop ends on an empty queue or an error.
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

// Runs given bytes through the same walk as a received datagram, without a socket read or a check
// of the sender. `more` may be null; otherwise it tells whether a dump would expect another
// datagram.
NlRecvLists NlSock::rx_datagram(std::span<const std::uint8_t> bytes, bool* more) {
  NlRecvLists out;
  nl_buf_rx_.reset();
  // Input longer than the receive buffer is cut to its size, so the message at the cut may then be
  // unreadable.
  const std::size_t n = std::min(bytes.size(), nl_buf_rx_.len());
  std::copy_n(bytes.begin(), n, nl_buf_rx_.raw_mut().begin());
  nl_buf_rx_.set_pos_end(n);
  bool m = true;
  if (n > 0 && walk_datagram(n, out, m) == DatagramEnd::Walked) nl_buf_rx_.warn_if_not_empty(desc_ + " Rx");
  if (!origin_is_userspace()) m = false;
  if (more != nullptr) *more = m;
  return out;
}

// Walks the messages of one datagram and sorts their records into `out`. bytes_left counts down
// beside the walker, and the result is Walked when it ends at exactly 0. Leaving the loop early
// with bytes to go gives Dropped, which a dump takes as missing data. `more` is only ever set to
// false, by a message that ends the exchange.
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
    // Messages start on 4-byte boundaries, so a length of 29 takes up 32 bytes. The sum is done in
    // 64 bits, where a length near the 32-bit maximum cannot wrap round to a small number.
    const std::int64_t padded = (static_cast<std::int64_t>(hdr.nlmsg_len) + 3) & ~std::int64_t{3};
    // The last message may come without its padding: with 29 bytes left and a padded size of 32
    // the count becomes 0, not -3.
    bytes_left -= std::min(padded, bytes_left);

    if (origin_is_userspace()) {
      QTRACE("Recv msg rx {} pending {}", hdr.nlmsg_seq, base::dbg(nl_seqs_pending_));
      // Answers must belong to a request still pending, which keeps a late answer to an earlier
      // request out of this one. The message's bytes are already counted, so a stray message at
      // the end of a datagram still gives Walked.
      if (std::find(nl_seqs_pending_.begin(), nl_seqs_pending_.end(), hdr.nlmsg_seq) == nl_seqs_pending_.end()) {
        QERROR("netlink hdr ignored (wrong seq number, got {}, exp one of {})", hdr.nlmsg_seq,
               base::dbg(nl_seqs_pending_));
        skip_rest(nl_buf_rx_);
        break;
      }
      // Checked before the type, so the flag also counts when it arrives on the Done message
      // itself. Reading goes on, to take the rest of the dump off the socket.
      if ((hdr.nlmsg_flags & NLM_F_DUMP_INTR) != 0) {
        out.cut_short("the kernel's table changed while it was dumped (NLM_F_DUMP_INTR)");
      }
    }

    // A break inside the switch leaves just the switch; this flag carries the decision to end the
    // walk to the test below it.
    bool stop = false;
    switch (hdr.nlmsg_type) {
      case NlMsgType::Noop:
        QDEBUG("Rx status {} {}", base::dbg(hdr.nlmsg_type), base::dbg(hdr));
        stop = true;
        break;
      // The same message type carries refusals and acknowledgements; an error code of 0 is an
      // acknowledgement and makes `st` a success.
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
            // Only the log text differs for this case: on a requesting socket the ESRCH is still
            // passed on through ack_errors_.
            QDEBUG("Netlink Rx: route to delete already gone (seq {})", request.nlmsg_seq);
          } else if (origin_is_userspace()) {
            // Handed to the request's sender below, which reports it with
            // what it asked for: a burst of refusals is one line there.
            QDEBUG("Netlink Rx: {} (seq {})", error_debug(st.error()), request.nlmsg_seq);
          } else {
            QERROR("Netlink Rx: {}", error_debug(st.error()));
          }
        }
        // Done for refusals too, as a refused request has been answered and must not be waited
        // for.
        clear_nl_seqs_pending(hdr.nlmsg_seq);

        // Keyed by sequence number, so the sender can match each errno to the request it belongs
        // to.
        if (!st && origin_is_userspace()) ack_errors_.emplace_back(hdr.nlmsg_seq, st.error().os_errno);
        // An answer of this kind ends a dump before its DONE.
        out.cut_short(st ? "the kernel answered with an acknowledgement"
                         : fmt::format("the kernel answered with {}", error_debug(st.error())));
        more = false;
        stop = true;
        break;
      }
      case NlMsgType::Done: {
        QTRACE("Rx status {} {}", base::dbg(hdr.nlmsg_type), base::dbg(hdr));
        clear_nl_seqs_pending(hdr.nlmsg_seq);
        // The DONE carries the dump's own result: a negated errno when the
        // kernel gave up on it part way.
        std::int32_t done_errno = 0;
        if (nl_buf_rx_.remaining() >= 4) {
          if (auto v = nl_buf_rx_.read_u32_ne()) done_errno = static_cast<std::int32_t>(*v);
        }
        skip_rest(nl_buf_rx_);
        // For example, a route too large for a datagram ends the dump with -90, reported as errno
        // 90 (EMSGSIZE). A Done too short to hold a result counts as 0.
        if (done_errno < 0) {
          // INT_MIN has no positive counterpart in an int, and negating it would be undefined, so
          // the largest errno value stands in.
          const int errnum = done_errno == INT_MIN ? INT_MAX : -done_errno;
          out.cut_short(fmt::format("the kernel ended the dump with {}", error_debug(Error::os(errnum))));
        } else if (out.cut.empty()) {
          out.complete = true;
        }
        more = false;
        stop = true;
        break;
      }
      case NlMsgType::Overrun:
        QERROR("Rx status {} {}", base::dbg(hdr.nlmsg_type), base::dbg(hdr));
        out.cut_short("the kernel reported an overrun");
        more = false;
        stop = true;
        break;
      case NlMsgType::Link:
      case NlMsgType::Addr:
      case NlMsgType::Route: {
        // The sender's port id in the header identifies the echo. The break leaves `stop` false,
        // so the messages after it are still read.
        if (hdr.nlmsg_type == NlMsgType::Route && route_echoes_of_ && hdr.nlmsg_pid == *route_echoes_of_) {
          // The echo of one of our own writes: nothing new.
          skip_rest(nl_buf_rx_);
          break;
        }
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
        // Starts as success. The parsers have three outcomes: a record, an empty optional for a
        // message that was read but is not wanted, and an error for one whose lengths do not fit.
        // Just the last ends up here.
        Status parsed;
        // The record's place in arrival order across all three lists: after 2 links, 1 address and
        // 3 routes the next gets 6. Routes store no number; theirs are the ones missing from
        // intf_seq and addr_seq. NlRecvLists::append shifts by the same total, so the two must
        // stay in step.
        const std::size_t seq = out.intfs.size() + out.addrs.size() + out.routes.size();
        if (hdr.nlmsg_type == NlMsgType::Link) {
          auto r = recv_msg_link(action);
          if (!r) {
            parsed = std::move(r).error();
          } else if (*r) {
            out.intfs.emplace_back(action, std::move(**r));
            out.intf_seq.push_back(seq);
          }
        } else if (hdr.nlmsg_type == NlMsgType::Addr) {
          auto r = recv_msg_addr(action);
          if (!r) {
            parsed = std::move(r).error();
          } else if (*r) {
            out.addrs.emplace_back(action, std::move(**r));
            out.addr_seq.push_back(seq);
          }
        } else {
          auto r = recv_msg_route(action, hdr);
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
          // When the unreadable message is the last one, nothing is left to count and the datagram
          // would pass as Walked. The -1 forces Dropped, and the test for a positive count below
          // keeps it from being logged a second time.
          if (bytes_left == 0) bytes_left = -1;
          stop = true;
          break;
        }
        // The parser should have used up its message. Leftover bytes end the walk, though the
        // record already stored is kept.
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

// The request's header is copied out before the code is examined, so the caller can see what was
// refused, such as a route delete. A code of -3 becomes errno 3 (ESRCH).
Status NlSock::recv_msg_error(NlMsgHdr& request) {
  QTRY_ASSIGN(netlink::NlMsgErr err, netlink::NlMsgErr::read(nl_buf_rx_));
  request = err.nl_msg_hdr_in_err;
  if (err.error_code == 0) return {};
  // The kernel sends the negated errno.
  const int errnum = err.error_code == INT_MIN ? INT_MAX : -err.error_code;
  return Error::os(errnum);
}

// Builds a link record, for which both name and MTU are required. A message lacking either is
// logged and gives no record, whatever the action, while an attribute with a bad length returns an
// error and ends the datagram.
Result<std::optional<NlIntf>> NlSock::recv_msg_link(NlModifyAction log_action) {
  bufrw::BufRw& buf = nl_buf_rx_;
  QTRY_ASSIGN(netlink::NlIfInfoMsg ifi, netlink::NlIfInfoMsg::read(buf));
  QTRACE("Rx {}", base::dbg(ifi));
  // Link messages with a family set, such as those about bridge ports, describe the link from that
  // family's side and would otherwise pass for a second report of the interface itself.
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

// Builds an address record from the interface's own address and the prefix length in the fixed
// header. The header is checked first, because ip_net_of relies on a valid length.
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
    // Empty again for each attribute, so a value of the wrong size counts as ignored and does not
    // reuse the previous address.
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
  // Chosen after the loop, so the order in which the two attributes arrive does not matter.
  const std::optional<base::IpAddr>& own = local ? local : address;
  if (!own) {
    QERROR("Missing IFA_ADDRESS attribute after {}", base::dbg(ifa));
    return std::optional<NlIntfAddr>();
  }
  NlIntfAddr rec{IntfId(ifa.ifa_index), ip_net_of(*own, ifa.ifa_prefixlen), ifa.ifa_flags, ifa.ifa_scope};
  QDEBUG("{} {}", base::dbg(log_action), base::dbg(rec));
  return std::optional<NlIntfAddr>(std::move(rec));
}

// Builds a route record from the fixed header and the attributes, which may come in any order;
// they are gathered first and combined after the loop.
Result<std::optional<NlRoute>> NlSock::recv_msg_route(NlModifyAction log_action, const NlMsgHdr& hdr) {
  bufrw::BufRw& buf = nl_buf_rx_;
  auto rtm_r = netlink::NlRtMsg::read(buf);
  // Unlike in the link and address parsers, an unreadable fixed header gives no record rather than
  // an error: the message is skipped and the walk continues with the next one.
  if (!rtm_r) {
    QERROR("{}", rtm_r.error().text);
    skip_rest(buf);
    return std::optional<NlRoute>();
  }
  const netlink::NlRtMsg rtm = *rtm_r;
  QTRACE("Rx {}", base::dbg(rtm));
  std::optional<std::string> insane;
  // Any family other than IPv4 gets 128 here; the first test below rejects those that are not IPv6
  // before the limit is used.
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
  std::uint32_t metric = 0;
  std::optional<base::Ipv4Addr> prefsrc;
  std::vector<NlNh> multipath;
  netlink::NlAttrWalk attrs(buf);
  for (;;) {
    QTRY_ASSIGN(std::optional<NlAttrHdr> attr, attrs.next());
    if (!attr) break;
    // Serves the trace line at the end of the loop body; what is stored does not depend on it.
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
        // A repeated attribute replaces the earlier list instead of adding to it.
        multipath.clear();
        netlink::NlRtNhWalk hops(buf);
        // Three walks are nested over the same buffer: route attributes, next hops, and each hop's
        // own attributes. The inner one has to run to its end before hops.next() is asked for the
        // following hop.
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
            // The first gateway of the right size is kept. A hop without one stays in the list
            // with an empty address, as for a directly attached destination.
            if (hop_attr->nla_type == RTA_GATEWAY_TYPE && !nh.ip) nh.ip = read_ip_addr_exact(buf, rtm.rtm_family);
          }
          multipath.push_back(nh);
        }
        QTRACE("RTA_MULTIPATH {}", base::dbg(multipath));
        read = true;
        break;
      }
      case RTA_PRIORITY_TYPE:
        if (auto v = read_u32_exact(buf)) {
          metric = *v;
          QTRACE("RTA_PRIORITY {}", metric);
          read = true;
        }
        break;
      case RTA_PREFSRC_TYPE:
        if (auto a = read_ip_addr_exact(buf, rtm.rtm_family)) {
          // An IPv6 preferred source counts as read but is not stored, since the record's field
          // holds IPv4 alone.
          if (const auto* v4 = std::get_if<base::Ipv4Addr>(&*a)) prefsrc = *v4;
          read = true;
        }
        break;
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
    // The kernel leaves out the destination of a default route, so a length of 0 is filled in
    // below. A length such as 16 without a usable address names no known prefix, and the message
    // is dropped.
    if (rtm.rtm_dst_len != 0) {
      QERROR("Missing RTA_DST attribute after {}", base::dbg(rtm));
      return std::optional<NlRoute>();
    }
    dst = rtm.rtm_family == NlAf::ipv4() ? constant::ip::IP_DEFAULT_ROUTE_V4 : constant::ip::IP_DEFAULT_ROUTE_V6;
  }
  NlNhs nhs;
  // An interface on the route itself wins over a multipath list. With neither, as for a blackhole
  // route, the next hops are empty, and a gateway without an interface is not kept.
  if (oif) {
    nhs.push_back(NlNh{*oif, gateway});
  } else {
    nhs = NlNhs(std::move(multipath));
  }
  NlTable table = rtm.rtm_table;
  // The header's table field has 8 bits, so for a table such as 1000 the attribute alone holds the
  // real number and takes precedence.
  if (rta_table) {
    if (*rta_table != table) {
      QDEBUG("Route table overwrite RTM table {} RTA table {}, using RTA table", base::dbg(table),
             base::dbg(*rta_table));
    }
    table = *rta_table;
  }
  NlRoute route{table, rtm.rtm_scope, rtm.rtm_protocol, *dst, std::move(nhs)};
  route.metric = metric;
  route.prefsrc = prefsrc;
  // Set for a notification that an existing route was exchanged, as opposed to a further route
  // being added. A delete does not carry it, whatever its flags.
  route.replace = log_action == NlModifyAction::Add && (hdr.nlmsg_flags & NLM_F_REPLACE) != 0;
  // In a notification the port id names the socket that made the change. In a dump it is the
  // requester's own and says nothing about the route, so the field is left alone.
  if (!origin_is_userspace()) route.writer = hdr.nlmsg_pid;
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
