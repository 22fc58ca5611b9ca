// The RIB's writes to the kernel, as datagrams: route adds and deletes are
// gathered into one datagram of many requests; the kernel handles them all
// before the send returns and answers only those it refuses, so the
// answers are read right after each datagram and every refusal is matched
// to the write it refused. What to write, and when, is the kernel sync's
// business (src/rib/kernel_sync.h); this file only carries the writes and
// brings back the kernel's verdict on each, or that the datagram could not
// be sent at all (then none of its writes reached the kernel).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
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

// One write. A deletion carries the prefix alone (no next hops): Del and
// DelBlackhole delete the route of ours as we wrote it, DelAny whatever
// route of protocol 73 holds the prefix at our metric.
struct KernelWrite {
  enum class Kind : std::uint8_t { Add, Del, DelBlackhole, DelAny };
  Kind kind = Kind::Add;
  // An add that replaces the route of ours the kernel holds for the prefix;
  // otherwise an add only creates, and is refused where any route holds
  // the prefix at our metric.
  bool replace = false;
  Ipv4Route route;
  // An add that creates right after a DelAny of its prefix in the same
  // datagram: a refusal with EEXIST then proves that the route holding the
  // prefix at our metric is not of our protocol.
  bool take_over = false;

  bool is_add() const { return kind == Kind::Add; }
  // "add 10.1.0.0/24 [...]", "del 10.1.0.0/24", "del blackhole 10.1.0.0/24",
  // "del any 10.1.0.0/24"
  std::string text() const;
};

// Where the writes go in place of the netlink write socket: a recorder in
// tests, nothing in benchmarks of the table alone. The kernel's side of the
// exchange can be played too: a refusal of the write just recorded, or a
// datagram that fails to send.
class KernelRouteSink {
 public:
  virtual ~KernelRouteSink() = default;
  virtual void route_add(const Ipv4Route& route) = 0;
  // `blackhole`: the route was written without next hop.
  virtual void route_del(const base::Ipv4Net& prefix, bool blackhole) = 0;
  // A DelAny; a sink that does not tell the kinds of delete apart takes it
  // as a plain delete.
  virtual void route_del_any(const base::Ipv4Net& prefix) { route_del(prefix, false); }
  // The kernel's answer to the write recorded last: 0 when it is done,
  // else the errno of its refusal.
  virtual int answer() { return 0; }
  // The errno with which sending the datagram of the writes recorded since
  // the last send fails, 0 when it is sent. A failed datagram's writes are
  // recorded again when they are retried.
  virtual int send_error() { return 0; }
};

// The writes of one datagram and their sending.
class KernelWriteBatch {
 public:
  // `sink` (may be null) takes the writes in place of the socket.
  explicit KernelWriteBatch(KernelRouteSink* sink = nullptr) : sink_(sink) {}

  // Appends a write to the datagram being built.
  void push(nl::NlSock& sock, KernelWrite w);
  bool empty() const { return writes_.empty(); }
  // The datagram is as large as one should be.
  bool full(const nl::NlSock& sock) const;

  // The verdicts of a sent datagram: each write with 0 when the kernel did
  // it, else the errno of its refusal, in the order they were pushed.
  using Verdicts = std::vector<std::pair<KernelWrite, int>>;
  // Sends the datagram and reads the kernel's answers. A datagram that
  // could not be sent returns its errno, and its writes are handed back
  // in `unsent`, in order: nothing of it reached the kernel.
  struct Sent {
    Verdicts verdicts;
    int send_errno = 0;
    std::vector<KernelWrite> unsent;
  };
  Sent send(nl::NlSock& sock);

 private:
  // The writes of the datagram, each with the sequence number of its
  // request (none when the request could not be written).
  std::vector<std::pair<KernelWrite, std::optional<std::uint32_t>>> writes_;
  std::vector<int> sink_answers_;
  KernelRouteSink* sink_;
};

}  // namespace quarnrtd::rib
