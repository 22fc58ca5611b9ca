// When the routes an earlier run left in the kernel go. A stopped daemon
// leaves its routes of protocol 73 in place so that forwarding goes on
// while it restarts; the new run keeps them, replaces each in place when
// it installs its own route for that prefix (src/rib/kernel_sync.h), and
// deletes the rest here, once routing has settled:
// - at least the largest dead interval has passed since the start (a
//   neighbour that is there has been heard by then), no interface waits to
//   elect its DR, and no neighbour is on its way to Full;
// - and it stayed so over a later pass in which OSPF had no route work
//   left, so that the routes the adjacencies bring have reached the RIB.
// If that never happens, they go after a grace time of twice the largest
// dead interval (at most 60 s). The sweep works only from a route dump
// read whole; a cut one is read again a second later. Without OSPF, they
// go at once.
#pragma once

#include <chrono>
#include <optional>

#include "src/core/timer.h"

namespace quarnrtd::config {
struct Config;
}  // namespace quarnrtd::config
namespace quarnrtd::ospf {
class OspfInst;
}  // namespace quarnrtd::ospf
namespace quarnrtd::rib {
class Ipv4Rib;
}  // namespace quarnrtd::rib

namespace quarnrtd {

inline constexpr std::chrono::seconds RESTART_GRACE_MAX{60};
// The wait before a dump that came back cut is read again.
inline constexpr std::chrono::seconds RESTART_SWEEP_RETRY{1};

class RestartSweep {
 public:
  // The sweep of a run started at `started`, whose largest configured dead
  // interval is `largest_dead` (none without OSPF).
  RestartSweep(MonoInstant started, std::optional<std::chrono::seconds> largest_dead);
  // The largest dead interval of the configuration's OSPF interfaces.
  static std::optional<std::chrono::seconds> largest_dead_interval(const config::Config& config);

  // Once per loop pass, after the route work: sweeps when it is time.
  void pass(MonoInstant now, rib::Ipv4Rib& ipv4_rib, const ospf::OspfInst* ospf_inst);
  bool done() const { return done_; }
  // When the loop must look again even if nothing else wakes it: the end
  // of the hold, of the grace time, or of the wait after a cut dump.
  std::optional<MonoInstant> next_deadline(MonoInstant now) const;

 private:
  bool due(MonoInstant now, const ospf::OspfInst* ospf_inst);

  MonoInstant hold_until_;
  MonoInstant grace_until_;
  std::optional<MonoInstant> retry_at_;
  bool settled_ = false;
  bool done_ = false;
};

}  // namespace quarnrtd
