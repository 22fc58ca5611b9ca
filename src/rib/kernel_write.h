// The RIB's writes to the kernel: route adds and deletes wait in one queue
// in the order the transmit pass decided them, and leave it in bounded
// slices, one per main-loop pass, so that a burst of a hundred thousand
// routes never holds the loop. Within a slice many requests share one
// datagram; the kernel handles them all before the send returns and
// answers only those it refuses, so the answers are read right after each
// datagram and every refusal is matched to the route it refused. The order of what reaches the kernel
// is the queue's order, whatever the slicing.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "base/src/ip.h"
#include "src/os/nl.h"
#include "src/rib/types.h"

namespace quarnrtd::rib {

// Writes of one slice: at most this many routes, and no new datagram once
// this much time has gone.
inline constexpr std::size_t KERNEL_WRITES_PER_SLICE = 5000;
inline constexpr std::chrono::milliseconds KERNEL_WRITE_TIME_PER_SLICE{20};

// Where the slices go in place of the netlink write socket: a recorder in
// tests, nothing in benchmarks of the table alone.
class KernelRouteSink {
 public:
  virtual ~KernelRouteSink() = default;
  virtual void route_add(const Ipv4Route& route) = 0;
  // `blackhole`: the route was written without next hop.
  virtual void route_del(const base::Ipv4Net& prefix, bool blackhole) = 0;
};

// One queued write. A deletion carries the prefix alone (no next hops).
struct KernelWrite {
  enum class Kind : std::uint8_t { Add, Del, DelBlackhole };
  Kind kind = Kind::Add;
  Ipv4Route route;

  // "add 10.1.0.0/24 [...]", "del 10.1.0.0/24", "del blackhole 10.1.0.0/24"
  std::string text() const;
};

class KernelWriteQueue {
 public:
  // `sink` (may be null) takes the writes in place of the socket.
  explicit KernelWriteQueue(KernelRouteSink* sink = nullptr) : sink_(sink) {}

  void push(KernelWrite w) { queue_.push_back(std::move(w)); }
  bool pending() const { return !queue_.empty(); }
  std::size_t len() const { return queue_.size(); }

  // Writes the next slice from the front of the queue, batched, and reads
  // the answers of every datagram sent; returns how many writes left the
  // queue.
  std::size_t write_slice(nl::NlSock& sock);
  // Reads the acknowledgements waiting on the socket (the loop calls it
  // when the socket is readable) and reports refusals.
  void read_acks(nl::NlSock& sock, bool wait_first);

 private:
  // Sends the batch, reads its answers and reports each refusal with its
  // route.
  void flush(nl::NlSock& sock);
  void report_refusals(nl::NlSock& sock);

  std::deque<KernelWrite> queue_;
  // The writes of the datagram being built and answered, by sequence
  // number.
  std::vector<std::pair<std::uint32_t, KernelWrite>> in_flight_;
  KernelRouteSink* sink_;
};

}  // namespace quarnrtd::rib
