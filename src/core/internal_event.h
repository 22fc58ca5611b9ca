// Requests from the protocols to the main loop.
//
// The OSPF code never touches a socket: it queues every packet it sends and
// every AllSPFRouters and AllDRouters join or leave (and, each hello
// interval, the retry of a join that failed) as an `InternalEvent`;
// the BGP code queues the epoll registration of its connections. There is
// one queue, shared by `System` (as `recv_from_proto`) and the OSPF and BGP
// instances (as their `send_to_system`). Producers append at the back; only
// the main loop's drain takes events, from the front.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/src/debug.h"
#include "base/src/ip.h"
#include "bufrw/src/bufrw.h"
#include "packet/src/ospf.h"
#include "src/core/epoll.h"

namespace quarnrtd {

// Move-only: `Ospfv2TxPak` owns its packet buffer, which goes back to its
// pool when the event is carried out or dropped.
struct InternalEvent {
  // Send the packet on the interface.
  struct Ospfv2TxPak {
    packet::ospf::IntfId intf_id;
    base::Ipv4Addr src;
    base::Ipv4Addr dst;
    bufrw::BufRw buf;
  };
  // One OSPF interface more wants the group on the OS interface (the
  // interface counts them and joins on the first).
  struct JoinMulticastV4 {
    packet::ospf::IntfId intf_id;
    base::Ipv4Addr group;
  };
  // One OSPF interface less wants it (left with the last).
  struct LeaveMulticastV4 {
    packet::ospf::IntfId intf_id;
    base::Ipv4Addr group;
  };
  // An OSPF interface's Hello timer fired: the OS interface asks the
  // kernel again for the groups wanted whose join failed.
  struct RetryMulticastV4 {
    packet::ospf::IntfId intf_id;
  };
  // Register the descriptor with epoll under the tag. The descriptor stays
  // owned by the BGP code that opened it.
  struct EpollAdd {
    std::int32_t fd;
    EpollUserData tag;
  };
  // Watch the registered descriptor for input again (`watch`), or for
  // nothing for now: a listener that cannot accept for want of
  // descriptors is left alone for a while instead of reported ready on
  // every pass.
  struct EpollWatch {
    std::int32_t fd;
    EpollUserData tag;
    bool watch;
  };

  std::variant<Ospfv2TxPak, JoinMulticastV4, LeaveMulticastV4, RetryMulticastV4, EpollAdd, EpollWatch> v;

  InternalEvent(Ospfv2TxPak e) : v(std::move(e)) {}       // NOLINT: implicit on purpose
  InternalEvent(JoinMulticastV4 e) : v(std::move(e)) {}   // NOLINT
  InternalEvent(LeaveMulticastV4 e) : v(std::move(e)) {}  // NOLINT
  InternalEvent(RetryMulticastV4 e) : v(std::move(e)) {}  // NOLINT
  InternalEvent(EpollAdd e) : v(std::move(e)) {}          // NOLINT
  InternalEvent(EpollWatch e) : v(std::move(e)) {}        // NOLINT
  InternalEvent(InternalEvent&&) noexcept = default;
  InternalEvent& operator=(InternalEvent&&) noexcept = default;
  InternalEvent(const InternalEvent&) = delete;
  InternalEvent& operator=(const InternalEvent&) = delete;

  // The variant name and its fields in parentheses, e.g.
  // JoinMulticastV4(IntfId(2), 224.0.0.6).
  std::string text() const;
  void debug_fmt(std::string& out) const { out.append(text()); }
};

// The FIFO of internal events.
class InternalEventQueue {
 public:
  // A new, empty queue behind a shared handle.
  static std::shared_ptr<InternalEventQueue> make() { return std::make_shared<InternalEventQueue>(); }

  void push_back(InternalEvent ev);
  // The oldest event, or nothing when the queue is empty.
  std::optional<InternalEvent> pop_front();
  // Drops every queued `EpollAdd` of the descriptor, keeping the order of
  // the rest; returns how many were dropped. Called when the descriptor is
  // closed, so that a number the kernel hands out again is never
  // registered under the closed socket's tag.
  std::size_t remove_epoll_add(std::int32_t fd);

  bool empty() const { return head_ == q_.size(); }
  std::size_t size() const { return q_.size() - head_; }
  const InternalEvent& at(std::size_t i) const { return q_.at(head_ + i); }

  // The events in their text form, oldest first: [a, b].
  void debug_fmt(std::string& out) const;

 private:
  // The events from position head_ on. The loop empties the queue every
  // pass; the storage is then reused, so queueing a packet allocates
  // nothing once the queue has grown to the busiest pass's size.
  std::vector<InternalEvent> q_;
  std::size_t head_ = 0;
};

// The handle that `System` and the protocol instances hold.
using InternalEventQueueRef = std::shared_ptr<InternalEventQueue>;

}  // namespace quarnrtd

QUARNRTD_METHOD_FORMATTER(quarnrtd::InternalEvent, text)
