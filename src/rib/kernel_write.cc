#include "src/rib/kernel_write.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/src/debug.h"
#include "base/src/log.h"

namespace quarnrtd::rib {

static constexpr std::string_view LOG_TARGET = "quarnrtd::rib";

std::string KernelWrite::text() const {
  switch (kind) {
    case Kind::Add: return fmt::format("add {} {}", route.ipv4_net, base::dbg(route.ipv4_nhs));
    case Kind::Del: return fmt::format("del {}", route.ipv4_net);
    case Kind::DelBlackhole: break;
  }
  return fmt::format("del blackhole {}", route.ipv4_net);
}

std::size_t KernelWriteQueue::write_slice(nl::NlSock& sock) {
  if (queue_.empty()) return 0;
  const auto started = std::chrono::steady_clock::now();
  std::size_t done = 0;
  while (!queue_.empty() && done < KERNEL_WRITES_PER_SLICE) {
    KernelWrite w = std::move(queue_.front());
    queue_.pop_front();
    ++done;
    if (sink_ != nullptr) {
      if (w.kind == KernelWrite::Kind::Add) {
        sink_->route_add(w.route);
      } else {
        sink_->route_del(w.route.ipv4_net, w.kind == KernelWrite::Kind::DelBlackhole);
      }
      continue;
    }
    const auto seq = w.kind == KernelWrite::Kind::Add
                         ? sock.batch_route_add(w.route)
                         : sock.batch_route_del(w.route.ipv4_net, w.kind == KernelWrite::Kind::DelBlackhole);
    if (seq) in_flight_.emplace_back(*seq, std::move(w));
    if (sock.batch_bytes() >= nl::NL_BATCH_BYTES) {
      flush(sock);
      if (std::chrono::steady_clock::now() - started >= KERNEL_WRITE_TIME_PER_SLICE) break;
    }
  }
  flush(sock);
  QDEBUG("Kernel writes: {} written, {} queued", done, queue_.size());
  return done;
}

void KernelWriteQueue::flush(nl::NlSock& sock) {
  if (sink_ != nullptr || sock.batch_bytes() == 0) return;
  if (auto st = sock.batch_send(); !st) {
    for (const auto& [seq, w] : in_flight_) QERROR("Kernel route write not sent: {}", w.text());
    in_flight_.clear();
    return;
  }
  // The kernel has answered the datagram already, refusals only.
  report_refusals(sock);
}

void KernelWriteQueue::read_acks(nl::NlSock& sock, bool wait_first) {
  if (wait_first) {
    sock.nl_rx_netlink_ack();
  } else {
    sock.nl_drain_acks();
  }
  report_refusals(sock);
}

void KernelWriteQueue::report_refusals(nl::NlSock& sock) {
  for (const auto& [seq, errnum] : sock.take_ack_errors()) {
    // Sequence numbers of a datagram are consecutive, so the refused write
    // is found by its distance from the first.
    const KernelWrite* w = nullptr;
    if (!in_flight_.empty()) {
      const std::size_t i = seq - in_flight_.front().first;
      if (i < in_flight_.size() && in_flight_[i].first == seq) w = &in_flight_[i].second;
    }
    if (w == nullptr) {
      QERROR("Kernel refused request {} of no queued route write: {}", seq, std::strerror(errnum));
    } else if (errnum == ESRCH && w->kind != KernelWrite::Kind::Add) {
      // The route was gone already: the kernel removes routes of a link
      // that went down without a word.
      QDEBUG("Kernel route write refused, route already gone: {}", w->text());
    } else {
      QERROR("Kernel route write refused: {}: {}", w->text(), std::strerror(errnum));
    }
  }
  in_flight_.clear();
}

}  // namespace quarnrtd::rib
