/*
 * The queue is a vector with a read index: pushes append at the back, pops move an event out and
 * advance the index, and the storage is cleared once the index reaches the end. Slots before the
 * index hold moved-from events, so walks over the queue start at the index.
 */
#include "src/core/internal_event.h"

#include <algorithm>

namespace quarnrtd {

std::string InternalEvent::text() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::remove_cvref_t<decltype(e)>;
        if constexpr (std::is_same_v<E, Ospfv2TxPak>) {
          return fmt::format("Ospfv2TxPak({}, {}, {}, {})", e.intf_id, e.src, e.dst, e.buf);
        } else if constexpr (std::is_same_v<E, JoinMulticastV4>) {
          return fmt::format("JoinMulticastV4({}, {})", e.intf_id, e.group);
        } else if constexpr (std::is_same_v<E, LeaveMulticastV4>) {
          return fmt::format("LeaveMulticastV4({}, {})", e.intf_id, e.group);
        } else if constexpr (std::is_same_v<E, RetryMulticastV4>) {
          return fmt::format("RetryMulticastV4({})", e.intf_id);
        } else if constexpr (std::is_same_v<E, EpollAdd>) {
          // The final branch takes whatever alternative is left, so a new one added without its
          // own branch compiles only if it also has fd, tag and watch.
          return fmt::format("EpollAdd({}, {})", e.fd, e.tag);
        } else {
          return fmt::format("EpollWatch({}, {}, {})", e.fd, e.tag, e.watch);
        }
      },
      v);
}

void InternalEventQueue::push_back(InternalEvent ev) { q_.push_back(std::move(ev)); }

std::optional<InternalEvent> InternalEventQueue::pop_front() {
  if (empty()) return std::nullopt;
  std::optional<InternalEvent> ev(std::move(q_[head_]));
  // The emptied slot stays in the vector for now: after one pop from three events head_ is 1 and
  // size() is 2.
  ++head_;
  if (head_ == q_.size()) {
    // Emptied: the storage stays for the next pass.
    q_.clear();
    head_ = 0;
  }
  return ev;
}

std::size_t InternalEventQueue::remove_epoll_add(std::int32_t fd) {
  // Starting at head_ matters: a moved-from EpollAdd still holds its descriptor number and would
  // be matched and counted.
  auto first = q_.begin() + static_cast<std::ptrdiff_t>(head_);
  auto kept_end = std::remove_if(first, q_.end(), [fd](const InternalEvent& ev) {
    const auto* add = std::get_if<InternalEvent::EpollAdd>(&ev.v);
    return add != nullptr && add->fd == fd;
  });
  const auto removed = static_cast<std::size_t>(q_.end() - kept_end);
  q_.erase(kept_end, q_.end());
  if (head_ == q_.size()) {
    q_.clear();
    head_ = 0;
  }
  return removed;
}

void InternalEventQueue::debug_fmt(std::string& out) const {
  out.push_back('[');
  for (std::size_t i = head_; i < q_.size(); ++i) {
    if (i != head_) out.append(", ");
    out.append(q_[i].text());
  }
  out.push_back(']');
}

}  // namespace quarnrtd
