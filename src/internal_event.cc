/*
 * Renders events as text and hands them out from the front of the queue; the queue's debug form
 * reads them in place through text() and removes none.
 */
#include "src/internal_event.h"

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
        } else {
          // Takes whatever the branches above leave: a new alternative without its own branch
          // lands here and compiles only if it has `fd` and `tag`.
          return fmt::format("EpollAdd({}, {})", e.fd, e.tag);
        }
      },
      v);
}

std::optional<InternalEvent> InternalEventQueue::pop_front() {
  if (q_.empty()) return std::nullopt;
  // Moved out first, since q_.pop_front() destroys the element.
  std::optional<InternalEvent> ev(std::move(q_.front()));
  q_.pop_front();
  return ev;
}

void InternalEventQueue::debug_fmt(std::string& out) const {
  out.push_back('[');
  for (std::size_t i = 0; i < q_.size(); ++i) {
    // Two events give "[a, b]", an empty queue "[]".
    if (i != 0) out.append(", ");
    out.append(q_[i].text());
  }
  out.push_back(']');
}

}  // namespace quarnrtd
