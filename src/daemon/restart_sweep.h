// When the routes an earlier run left in the kernel are settled. A stopped
// daemon leaves its routes of protocol 73 in place so that forwarding goes
// on while it restarts; the new run keeps each as it is until routing has
// settled (src/rib/kernel_sync.h: only one whose next hop can no longer
// carry traffic is replaced before). Once it has, the hold ends (each is
// then kept where it is the RIB's route, replaced where the RIB has
// another), and the sweep deletes those the RIB does not want. Routing has
// settled
// - when at least the largest dead interval has passed since the start (a
//   neighbour that is there has been heard by then), no interface waits to
//   elect its DR, no neighbour is on its way to Full (none in Init, heard
//   but not yet two-way, as whether it is to be adjacent is known only
//   then; none in ExStart, Exchange or Loading), and every Full adjacency
//   is in the link-state database both ways (a neighbour's LSA naming us
//   comes a little after Full, and no route goes through it before), and
//   every gateway of the held routes that an OSPF interface of ours covers
//   (one that is up) has its neighbour there, Full or at 2-Way where it is
//   not to be adjacent, linked both ways (OspfInst::gateway_settled): a
//   neighbour slow to come back (stalled, or heard only after a dead
//   interval) would otherwise leave routes computed without its paths, an
//   equal-cost pair with one next hop to be written again later, or a
//   prefix reached only through it deleted. The gateways are the held
//   routes' few distinct ones, which the kernel sync notes as it reads
//   them (rib::KernelSync::held_gateways): no walk over the routes;
// - and it stayed so over a later pass in which OSPF had no route work
//   left, so that the routes the adjacencies bring have reached the RIB.
// If that never happens, the hold ends after a grace time of twice the
// largest dead interval, or later while a database exchange is under way
// (a neighbour in ExStart, Exchange or Loading) or OSPF has route work
// left: ending it then would delete the routes of every prefix not yet
// learned again, a forwarding gap on a loaded router with a large
// database. It ends 60 s after the start whatever the state. Without OSPF, it ends at once. The
// sweep follows in the same pass, or in the first pass after it in which
// the RIB has taken in all the kernel told it (a large backlog goes in a
// slice per pass); it works only from a route dump read whole, and a cut
// one is read again a second later.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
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

// The longest hold, whatever the state of the adjacencies.
inline constexpr std::chrono::seconds RESTART_GRACE_MAX{60};
// The wait before a dump that came back cut is read again.
inline constexpr std::chrono::seconds RESTART_SWEEP_RETRY{1};

class RestartSweep {
 public:
  // Reads a route dump and sweeps from it; false, and nothing done, when
  // the dump was not read whole.
  using SweepFn = std::function<bool(rib::Ipv4Rib&)>;
  // The sweep from a fresh dump of the kernel's routes
  // (rib::nl_sweep_own_routes over nl::nl_route_dump_read).
  static SweepFn kernel_sweep();

  // The sweep of a run started at `started`, whose largest configured dead
  // interval is `largest_dead` (none without OSPF), done by `sweep`.
  RestartSweep(MonoInstant started, std::optional<std::chrono::seconds> largest_dead,
               SweepFn sweep = kernel_sweep());
  // The largest dead interval of the configuration's OSPF interfaces.
  static std::optional<std::chrono::seconds> largest_dead_interval(const config::Config& config);

  // Once per loop pass, after the route work: sweeps when it is time.
  void pass(MonoInstant now, rib::Ipv4Rib& ipv4_rib, const ospf::OspfInst* ospf_inst);
  bool done() const { return done_; }
  // When the loop must look again even if nothing else wakes it: the end
  // of the wait after a cut dump, at once for the second pass of a settled
  // state, else the end of the hold, of the grace time or of the longest
  // hold.
  std::optional<MonoInstant> next_deadline(MonoInstant now) const;

 private:
  // Called every pass, so that a settled state is judged over passes that
  // follow one another.
  bool due(MonoInstant now, const rib::Ipv4Rib& ipv4_rib, const ospf::OspfInst* ospf_inst);
  // Every gateway of the held routes has its neighbour (see above); says
  // once in the log when the hold is kept for one.
  bool gateways_settled(const rib::Ipv4Rib& ipv4_rib, const ospf::OspfInst& ospf_inst);

  MonoInstant hold_until_;
  MonoInstant grace_until_;
  MonoInstant grace_max_;
  SweepFn sweep_;
  std::optional<MonoInstant> retry_at_;
  // Settled in the last pass.
  bool settled_ = false;
  // Routing settled (or the grace time ran out): the hold has ended.
  bool released_ = false;
  // Dumps that came back cut.
  std::uint64_t cut_dumps_ = 0;
  // The hold was said to wait for a gateway's neighbour.
  bool gateway_told_ = false;
  bool done_ = false;
};

}  // namespace quarnrtd
