#include "src/daemon/restart_sweep.h"

#include <algorithm>
#include <utility>

#include "base/src/log.h"
#include "src/config/config.h"
#include "src/ospf/ospf_inst.h"
#include "src/rib/kernel_sync.h"
#include "src/rib/nl_signal.h"
#include "src/rib/rib.h"

namespace quarnrtd {

static constexpr std::string_view LOG_TARGET = "quarnrtd";

RestartSweep::SweepFn RestartSweep::kernel_sweep() {
  return [](rib::Ipv4Rib& ipv4_rib) { return rib::nl_sweep_own_routes(ipv4_rib, *nl::nl_route_dump_read()); };
}

RestartSweep::RestartSweep(MonoInstant started, std::optional<std::chrono::seconds> largest_dead, SweepFn sweep)
    : hold_until_(started + largest_dead.value_or(std::chrono::seconds(0))),
      grace_until_(started + std::min<std::chrono::seconds>(2 * largest_dead.value_or(std::chrono::seconds(0)),
                                                            RESTART_GRACE_MAX)),
      grace_max_(started + RESTART_GRACE_MAX),
      sweep_(std::move(sweep)) {}

std::optional<std::chrono::seconds> RestartSweep::largest_dead_interval(const config::Config& config) {
  if (!config.ospf_v2) return std::nullopt;
  std::optional<std::chrono::seconds> largest;
  for (const auto& area : config.ospf_v2->areas) {
    for (const auto& intf : area.intfs) largest = std::max(largest.value_or(intf.dead_interval), intf.dead_interval);
  }
  return largest.value_or(std::chrono::seconds(0));
}

bool RestartSweep::gateways_settled(const rib::Ipv4Rib& ipv4_rib, const ospf::OspfInst& ospf_inst) {
  const std::vector<rib::Ipv4Nh>& gateways = ipv4_rib.kernel().held_gateways();
  const auto waiting = std::find_if(gateways.begin(), gateways.end(), [&](const rib::Ipv4Nh& nh) {
    return !ospf_inst.gateway_settled(nh.intf_id, *nh.ipv4_addr);
  });
  if (waiting == gateways.end()) return true;
  if (!gateway_told_) {
    gateway_told_ = true;
    QINFO("The routes an earlier run left are held for the neighbour at {} (interface index {}), a gateway of "
          "theirs not yet up: until it is, or until the grace time ends",
          *waiting->ipv4_addr, waiting->intf_id.value());
  }
  return false;
}

bool RestartSweep::due(MonoInstant now, const rib::Ipv4Rib& ipv4_rib, const ospf::OspfInst* ospf_inst) {
  if (ospf_inst == nullptr || now >= grace_max_) return true;
  if (now >= grace_until_ && !ospf_inst->adjacencies_forming() && !ospf_inst->has_pending_work()) return true;
  const bool settled =
      now >= hold_until_ && ospf_inst->adjacencies_settled() && gateways_settled(ipv4_rib, *ospf_inst);
  // Settled over two passes, the later one with no route work left: the
  // route epoch after the last adjacency has run and handed its routes on.
  const bool was = settled_;
  settled_ = settled;
  return was && settled && !ospf_inst->has_pending_work();
}

void RestartSweep::pass(MonoInstant now, rib::Ipv4Rib& ipv4_rib, const ospf::OspfInst* ospf_inst) {
  if (done_) return;
  if (!released_) {
    if (!due(now, ipv4_rib, ospf_inst)) return;
    // The held routes need no dump: the kernel's notifications tell what
    // it holds of them.
    released_ = true;
    ipv4_rib.kernel().settle(ipv4_rib.rib);
  }
  if (retry_at_ && now < *retry_at_) return;
  // The sweep compares a dump with the RIB, which must first have taken in
  // everything the kernel told before it. A backlog (the start-up dump of
  // a large table, a burst of notifications) is fed a slice per pass: the
  // sweep waits for it rather than feed it whole in this one pass, which
  // would hold the loop for as long as the whole backlog takes.
  if (ipv4_rib.kernel_intake_pending()) return;
  if (!sweep_(ipv4_rib)) {
    // Said once: the kernel may cut dump after dump for as long as
    // something changes or holds its tables.
    if (++cut_dumps_ == 1) {
      QINFO("Route dump incomplete: the routes an earlier run left that are not wanted are deleted from the first "
            "one read whole, asked for every {}",
            duration_debug(RESTART_SWEEP_RETRY));
    } else {
      QDEBUG("Route dump incomplete ({} so far), the routes an earlier run left are swept from a later one",
             cut_dumps_);
    }
    retry_at_ = now + RESTART_SWEEP_RETRY;
    return;
  }
  done_ = true;
}

std::optional<MonoInstant> RestartSweep::next_deadline(MonoInstant now) const {
  if (done_) return std::nullopt;
  if (retry_at_) return retry_at_;
  if (settled_) return now;
  if (now < hold_until_) return hold_until_;
  if (now < grace_until_) return grace_until_;
  if (now < grace_max_) return grace_max_;
  return std::nullopt;
}

}  // namespace quarnrtd
