/*
 * Carries route writes to the kernel, or to a sink standing in for it, and pairs each with its
 * outcome. push() hands over a write at once and remembers it in writes_; send() closes the
 * datagram, gives each write a provisional result and then overlays the refusals by sequence
 * number. The request bytes build up in the socket, not here, so push(), full() and send() need
 * the same one. send() leaves the batch empty on success and failure alike.
 */
#include "src/rib/kernel_write.h"

#include <cerrno>

#include <fmt/format.h>

#include "base/src/debug.h"
#include "base/src/log.h"

namespace quarnrtd::rib {

static constexpr std::string_view LOG_TARGET = "quarnrtd::rib";

std::string KernelWrite::text() const {
  switch (kind) {
    case Kind::Add: return fmt::format("add {} {}", route.ipv4_net, base::dbg(route.ipv4_nhs));
    case Kind::Del: return fmt::format("del {}", route.ipv4_net);
    case Kind::DelAny: return fmt::format("del any {}", route.ipv4_net);
    case Kind::DelBlackhole: break;
  }
  return fmt::format("del blackhole {}", route.ipv4_net);
}

void KernelWriteBatch::push(nl::NlSock& sock, KernelWrite w) {
  if (sink_ != nullptr) {
    if (w.is_add()) {
      sink_->route_add(w.route);
    } else if (w.kind == KernelWrite::Kind::DelAny) {
      sink_->route_del_any(w.route.ipv4_net);
    } else {
      sink_->route_del(w.route.ipv4_net, w.kind == KernelWrite::Kind::DelBlackhole);
    }
    // Asked before the next write is recorded, as answer() speaks of the last one; this keeps
    // sink_answers_[i] the answer to writes_[i].
    sink_answers_.push_back(sink_->answer());
    writes_.emplace_back(std::move(w), std::nullopt);
    return;
  }
  std::optional<std::uint32_t> seq;
  switch (w.kind) {
    case KernelWrite::Kind::Add: seq = sock.batch_route_add(w.route, w.replace); break;
    case KernelWrite::Kind::Del: seq = sock.batch_route_del(w.route.ipv4_net, false); break;
    case KernelWrite::Kind::DelBlackhole: seq = sock.batch_route_del(w.route.ipv4_net, true); break;
    case KernelWrite::Kind::DelAny: seq = sock.batch_route_del_any(w.route.ipv4_net); break;
  }
  // Kept even without a number, so that the write still gets its verdict in its place.
  writes_.emplace_back(std::move(w), seq);
}

bool KernelWriteBatch::full(const nl::NlSock& sock) const {
  // A sink takes a slice as one datagram.
  return sink_ == nullptr && sock.batch_bytes() >= nl::NL_BATCH_BYTES;
}

KernelWriteBatch::Sent KernelWriteBatch::send(nl::NlSock& sock) {
  Sent out;
  if (writes_.empty()) return out;
  std::vector<std::pair<std::uint32_t, int>> refused;
  if (sink_ != nullptr) {
    out.send_errno = sink_->send_error();
  } else if (auto st = sock.batch_send(); !st) {
    // An error that carries no errno becomes EIO, because only a nonzero send_errno hands the
    // writes back below.
    out.send_errno = st.error().kind == base::ErrorKind::Os ? st.error().os_errno : EIO;
  } else {
    refused = sock.take_ack_errors();
  }
  if (out.send_errno != 0) {
    out.unsent.reserve(writes_.size());
    for (auto& [w, seq] : writes_) out.unsent.push_back(std::move(w));
    writes_.clear();
    sink_answers_.clear();
    return out;
  }
  out.verdicts.reserve(writes_.size());
  for (std::size_t i = 0; i < writes_.size(); ++i) {
    auto& [w, seq] = writes_[i];
    int errnum = 0;
    if (sink_ != nullptr) {
      errnum = sink_answers_[i];
    } else if (!seq) {
      // The request could not even be written (logged): as good as refused.
      errnum = EINVAL;
    }
    // Moves only the write out: its sequence number stays in writes_ for the matching below, at
    // the same index as its verdict.
    out.verdicts.emplace_back(std::move(w), errnum);
  }
  // Sequence numbers of a datagram are consecutive, so a refused write is
  // found by its distance from the first one that was written.
  std::optional<std::uint32_t> first;
  std::size_t first_index = 0;
  for (std::size_t i = 0; i < writes_.size() && !first; ++i) {
    if (writes_[i].second) {
      first = writes_[i].second;
      first_index = i;
    }
  }
  // With numbers 10, none, 11, 12, a refusal of 12 starts at index 0 + 2, finds 11 there and
  // matches at index 3.
  for (const auto& [seq, errnum] : refused) {
    bool matched = false;
    if (first) {
      // Requests that could not be written took no number, so the ones
      // after them sit further along than their distance says: search on.
      for (std::size_t i = first_index + (seq - *first); i < writes_.size(); ++i) {
        if (writes_[i].second == seq) {
          out.verdicts[i].second = errnum;
          matched = true;
          break;
        }
        // Numbers rise along the datagram, so a larger distance ends the search; unsigned
        // distances from the first keep that order even when the numbers wrap past zero.
        if (writes_[i].second && *writes_[i].second - *first > seq - *first) break;
      }
    }
    if (!matched) QDEBUG("Kernel refused request {} of no write of this datagram: errno {}", seq, errnum);
  }
  writes_.clear();
  sink_answers_.clear();
  return out;
}

}  // namespace quarnrtd::rib
