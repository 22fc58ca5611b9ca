// The OSPF instance: owns its areas and its own timer set, and keeps the
// internal-event queue through which OSPF asks the main loop to send
// packets and to join or leave multicast groups.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/debug.h"
#include "base/src/ip.h"
#include "bufrw/src/bufrw.h"
#include "packet/src/ipv4.h"
#include "packet/src/ospf.h"
#include "packet/src/ospfv2.h"
#include "src/config/config.h"
#include "src/core/internal_event.h"
#include "src/core/timer.h"
#include "src/os/intf_stats.h"
#include "src/os/os_intf.h"
#include "src/ospf/ospf_area.h"
#include "src/ospf/rx_log.h"
#include "src/ospf/route/extern_index.h"
#include "src/ospf/route/network.h"
#include "src/ospf/route/router.h"
#include "src/rib/types.h"

namespace quarnrtd::ospf {
// AS-external LSAs calculated per main-loop pass, and the time that
// calculation may take, so that timers and sockets are served between
// slices of a large table. Each route of a slice costs the RIB a kernel
// write in the same pass, which bounds the slice more than the
// calculation does.
inline constexpr std::size_t AS_EXTERNAL_SLICE = 2000;
inline constexpr std::chrono::milliseconds AS_EXTERNAL_SLICE_TIME{20};
}  // namespace quarnrtd::ospf

namespace quarnrtd::config {
struct OspfIntf;
}

namespace quarnrtd::ospf {

// This router's id and role.
struct MyRouter {
  packet::ospf::RouterId id;
  // IR, ABR and ASBR bits; ASBR is added and removed at run time.
  packet::ospf::RouterClass router_class;

  // MyRouter { id: RouterId(10.0.0.1), class: IR }
  void debug_fmt(std::string& out) const;
};

struct OspfInstRo {
  packet::ospf::Version version = packet::ospf::Version::V2;
  // Copied from the configuration, in file order.
  std::vector<config::OspfRedist> redistribute;

  void debug_fmt(std::string& out) const;
};

// A queue of LSA keys, oldest first: a vector read from a moving head.
// A requeue appends to the room an earlier one left, so that once the
// queue has had its size it costs a copy of its keys and no allocation.
// The taken part is given back when the queue runs empty, or when it is
// half the storage as keys are appended; a large room goes with the
// queue's end.
class AsKeyQueue {
 public:
  using Key = packet::ospfv2::LsaHdrKey;

  bool empty() const { return head_ == keys_.size(); }
  std::size_t size() const { return keys_.size() - head_; }
  const Key& front() const { return keys_[head_]; }
  void pop_front();
  void clear();
  // Appends through `fill`, which is handed the storage and may only
  // append to it; true when it appended any.
  template <class Fill>
  bool append_with(Fill&& fill) {
    compact();
    const std::size_t before = keys_.size();
    fill(keys_);
    return keys_.size() != before;
  }
  void debug_fmt(std::string& out) const;

 private:
  void compact();

  std::vector<Key> keys_;
  std::size_t head_ = 0;
};

struct OspfInstRw {
  MyRouter my_router;
  // The lowest address of the OSPF interfaces, kept as their prefixes come
  // and go.
  std::optional<base::Ipv4Addr> lowest_ipv4;
  // AS-external LSAs waiting for the incremental AS-external route
  // calculation, oldest first.
  std::deque<std::shared_ptr<Lsa>> incr_as_lsas;
  // Keys of AS-external LSAs queued again for the calculation (their ASBR
  // or the route to their forwarding address changed), taken after
  // `incr_as_lsas`. Each is looked up in the AS database only when the
  // calculation takes it, so a requeue costs its keys alone, whatever the
  // size of the database, and the lookups fall into the calculation's
  // bounded slices. The instance found is the current one: an LSA gone
  // meanwhile is skipped, a newer one (queued on arrival as well) is
  // computed as it is now.
  AsKeyQueue incr_as_keys;
  // Warnings about received LSAs that a neighbour can repeat at will, from
  // questions asked of a const instance.
  mutable RxLogLimits rx_log;

  void debug_fmt(std::string& out) const;
};

struct OspfInstChild {
  // In configuration order.
  std::vector<std::shared_ptr<OspfArea>> ospf_areas;

  void debug_fmt(std::string& out) const;
};

struct OspfInstSolo {
  Timers timers = Timers::new_with_id("V2", TimerId(0));
  // The AS-external LSAs.
  LsDb as_ls_db{LsDbScope::as()};
  // The route tables: every prefix's paths and best path, and the paths
  // to area border and AS boundary routers.
  route::network::Ipv4RouteDb ipv4_routes = route::network::Ipv4RouteDb::make();
  route::router::RouterDb router_routes = route::router::RouterDb::make({});
  // The AS-external LSAs the calculation has taken, by ASBR and by
  // forwarding address.
  route::ExternalIndex external_index;

  void debug_fmt(std::string& out) const;
};

// What the OSPF overview view shows.
struct OspfInstOverview {
  packet::ospf::RouterId router_id;
  std::string router_class;
  std::vector<config::OspfRedist> redistribute;

  void debug_fmt(std::string& out) const;
};

class OspfInst {
 public:
  // An instance with router id 0.0.0.0, no area and no queue; tests use it
  // where only the interface hooks are exercised.
  OspfInst() = default;
  // The instance of `ospf_config` with the settled router id: its
  // redistribution list, its router class, one area per configured area
  // (with the area's summary range) and the timer sets. `send_to_system` is
  // the main loop's internal-event queue. Opens no socket and never fails.
  static OspfInst make(packet::ospf::RouterId router_id, const config::OspfV2& ospf_config,
                       InternalEventQueueRef send_to_system, MonoClock clock = {});

  OspfInst(OspfInst&&) noexcept = default;
  OspfInst& operator=(OspfInst&&) noexcept = default;
  OspfInst(const OspfInst&) = delete;
  OspfInst& operator=(const OspfInst&) = delete;
  ~OspfInst();

  // The first area with `area_id`, or null.
  std::shared_ptr<OspfArea> ospf_area_get_rc(packet::ospf::AreaId area_id) const;
  OspfInstOverview overview() const;

  // One main-loop pass: every area's tasks, then the instance's own.
  // Returns the route changes for the RIB (none until routes are computed).
  std::vector<rib::SignalToRib> loop_tasks();
  void run_timer_events(const std::vector<TimerExpireEvent>& timer_events);
  // Takes from the AS queue, oldest first, then from the requeued keys
  // (each looked up in the AS database, its age brought up to date),
  // until both are empty or `budget` is used up (each LSA or key costs
  // one; `deadline` passed ends it too): each AS-external LSA amends its
  // advertising router's external path in the network table; an LSA of
  // another type is logged and dropped. What is left waits for the next
  // pass, in its order.
  void as_external_incremental(std::size_t& budget, std::chrono::steady_clock::time_point deadline);
  // Work is queued that a pass left for the next one: the main loop does
  // not wait for input before that pass.
  // Besides the AS queue: paths of a lost ASBR still to drop, a network
  // epoch pending (a redistributed route came after this pass's epoch)
  // and any area's left-over work.
  bool has_pending_work() const;
  // The earliest instant a timer or database of the instance or of one of
  // its areas falls due: with no pending work, the loop has nothing to do
  // for the instance before it. None when nothing waits on the clock.
  std::optional<MonoInstant> next_deadline() const;
  // Queues again (by key, on `incr_as_keys`) the AS-external LSAs whose
  // forwarding address lies in a network whose internal route the last
  // network epoch changed; true when it queued any. Found through the
  // external index.
  bool requeue_forwarded_externals();
  // Queues again (by key) the AS-external LSAs advertised by these ASBRs
  // (their path changed, came or went), found through the external index;
  // true when it queued any.
  bool requeue_externals_of(const std::vector<packet::ospf::RouterId>& asbrs);
  // Takes (ASBR start) or drops (ASBR stop) the ASBR role as the count of
  // our own external paths leaves or returns to zero over a network epoch;
  // either edge re-originates every area's Router-LSA.
  void asbr_role(std::uint64_t extern_before, std::uint64_t extern_after);

  // Installs an AS-external LSA of this router in the AS database and
  // queues it for flooding (flood.cc).
  void store_and_floodq_origin(std::shared_ptr<Lsa> lsa, CreatedBy created_by);
  // Offers an AS-external LSA to the AS database.
  FloodActionLsa lsa_store(std::shared_ptr<Lsa> lsa, const OspfNeigh* neigh, CreatedBy created_by);
  // Acts on the verdict of an AS-external LSA in every area; the receiving
  // neighbour only in the area it was received in. The result is that
  // area's.
  bool lsa_to_floodq(const packet::ospfv2::LsaHdrKey& key, packet::ospf::AreaId rx_area_id, OspfNeigh* rx_neigh,
                     const FloodActionLsa& fal);
  // A received copy of one of our own LSAs is still ours to originate.
  bool self_originated_lsa_still_valid(const Lsa& lsa, packet::ospf::AreaId area_id) const;
  // Takes one of our LSAs out of the routing domain.
  void flush_origin(const FlushLsa& flush);
  // An own AS-external LSA released from MinLSInterval, flooded in every
  // area.
  void flood_lsa_unsuppress(const std::shared_ptr<Lsa>& lsa);
  // Some neighbour of any area is in Exchange or Loading.
  bool any_neigh_in_state_exchange_or_loading() const;
  // Some neighbour of any area is in ExStart, Exchange or Loading: a
  // database exchange is under way.
  bool adjacencies_forming() const;
  // No interface waits to elect its DR, no neighbour is on its way to Full
  // (Init, ExStart, Exchange, Loading), and every Full adjacency is in the
  // databases both ways (OspfArea::adjacencies_in_lsdb): what the
  // adjacencies bring is in the databases. A neighbour in Init counts, as
  // whether it is to be adjacent is known only once it is two-way.
  // Neighbours in 2-Way that are not to be adjacent, and those not heard
  // from yet, do not hold it back.
  bool adjacencies_settled() const;
  // The neighbour at `gateway` of OS interface `intf_id` has come as far
  // as it goes with us, so that the routes through it are computed: heard
  // (the source address of its Hellos is the gateway) on the OSPF
  // interface whose subnet holds the gateway (a point-to-point one holds
  // whatever its link reaches), Full, or at 2-Way where it is not to be
  // adjacent, and linked to us in the database both ways
  // (OspfArea::neigh_in_lsdb). Two DROthers of a LAN stay at 2-Way for
  // good, and our routes through the other go to its address all the
  // same, computed from its Router-LSA and the DR's Network-LSA; these
  // come over our adjacency with the DR only once the DR lists it, which
  // for a neighbour back from a stall is a while after it is two-way
  // with us. True as well where no OSPF interface covers the gateway, or
  // the one that does is down: no neighbour of ours speaks for it.
  bool gateway_settled(packet::ospf::IntfId intf_id, base::Ipv4Addr gateway) const;

  // ---- Ageing of the AS database (ls_age.cc), as the area's.
  void walk_lsdb();
  void reap_max_age_lsas(const std::vector<std::shared_ptr<Lsa>>& max_age);
  void refresh_lsas(const std::vector<std::shared_ptr<Lsa>>& lsas);
  // The first hit of the areas' search, areas in order.
  std::optional<packet::ospf::RouterId> first_neigh_with_lsa_on_retrans_list(const Lsa& lsa) const;
  void seq_wrap_reoriginate(const packet::ospfv2::LsaHdrKey& key);
  void seq_wrap_finish();

  // Takes the RIB's changes for redistribution into OSPF: each signal of a
  // foreign origin is applied with the first configured setting of its
  // origin; the rest are ignored.
  void redist(const std::vector<rib::RedistSignal>& signals);
  // Records (or removes) the signal's route as our own external path, type
  // 1 or 2 with `metric`; the network epoch does the rest.
  void redist_apply_settings(const rib::RedistSignal& redist_signal, bool path_type_e1, packet::ospf::Metric metric);

  // Hooks of the OS interface table, one per interface event, for an OS
  // interface that has its OSPF socket and that the configuration puts in
  // area `area_id` as `conf_intf`.
  void os_intf_add_update(const os_intf::OsIntf& os_intf, packet::ospf::AreaId area_id,
                          const config::OspfIntf& conf_intf);
  void os_intf_del(const os_intf::OsIntf& os_intf, packet::ospf::AreaId area_id);
  void os_intf_prefix_add(const base::IpNet& prefix, const os_intf::OsIntf& os_intf, packet::ospf::AreaId area_id,
                          const config::OspfIntf& conf_intf);
  void os_intf_prefix_del(const base::IpNet& prefix, const os_intf::OsIntf& os_intf, packet::ospf::AreaId area_id);
  // The prefix `gone` was deleted and `next`, of the same subnet, takes its
  // place (OspfArea::os_intf_prefix_move).
  void os_intf_prefix_move(const base::IpNet& gone, const base::IpNet& next, const os_intf::OsIntf& os_intf,
                           packet::ospf::AreaId area_id, const config::OspfIntf& conf_intf);
  void os_intf_mtu_change(packet::ospf::IntfId intf_id, packet::ospf::Mtu mtu, packet::ospf::AreaId area_id);
  void os_intf_state(packet::ospf::IntfId intf_id, os_intf::OsIntfState state, packet::ospf::AreaId area_id);

  // The first interface, in area order, whose own address is `addr`.
  std::shared_ptr<OspfIntf> intf_get_by_ip(base::Ipv4Addr addr) const;
  // The lowest address of every area's interfaces, none without any.
  std::optional<base::Ipv4Addr> walk_to_find_lowest_ipv4() const;
  void track_lowest_ip_add(const base::IpNet& prefix);
  void track_lowest_ip_del(const base::IpNet& prefix);

  // A received OSPF packet: `rx_pak`'s cursor is on the OSPF header behind
  // the checked IPv4 header. {1, 0} accepted, {0, 1} dropped.
  IntfPakStat rx_ospf(packet::ospf::IntfId intf_id, os_intf::OsIntfType intf_type, packet::ospf::AreaId area_id,
                      const packet::ipv4::Ipv4Hdr& ipv4_hdr, bufrw::BufRw& rx_pak, std::string_view intf_name);

  // OspfInst { V2, MyRouter { id: RouterId(10.0.0.1), class: IR } }
  std::string to_string() const;
  void debug_fmt(std::string& out) const;

  OspfInstRo ro;
  OspfInstRw rw;
  OspfInstChild child;
  OspfInstSolo solo;
  // The main loop's internal-event queue (the system's `recv_from_proto`).
  InternalEventQueueRef send_to_system;
};

}  // namespace quarnrtd::ospf

QUARNRTD_METHOD_FORMATTER(quarnrtd::ospf::OspfInst, to_string)
