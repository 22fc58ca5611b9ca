// One configured OSPF area: its pending-work flags, its summary ranges and
// the timer set that its interfaces and neighbours share.
//
// An area holds no reference to its instance; an operation that needs the
// instance takes it as a parameter.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/src/bitset.h"
#include "base/src/debug.h"
#include "base/src/ip.h"
#include "base/src/result.h"
#include "base/src/wire_hash.h"
#include "packet/src/ipv4.h"
#include "packet/src/ospf.h"
#include "packet/src/ospfv2.h"
#include "src/core/timer.h"
#include "src/os/intf_stats.h"
#include "src/ospf/flood.h"
#include "src/ospf/ls_db.h"
#include "src/ospf/ospf_neigh.h"
#include "src/ospf/rx_log.h"

namespace quarnrtd::config {
struct OspfIntf;
}
namespace quarnrtd::os_intf {
class OsIntf;
enum class OsIntfState : std::uint8_t;
enum class OsIntfType : std::uint8_t;
}
namespace quarnrtd::ospf::route::network {
class Ipv4RouteDb;
}  // namespace quarnrtd::ospf::route::network
namespace quarnrtd::ospf::route::router {
struct RouterEpochChanges;
}  // namespace quarnrtd::ospf::route::router

namespace quarnrtd::ospf {

class Lsa;
class OspfInst;
struct MyRouter;
class OspfIntf;

// Walks of the interface and neighbour tasks in one pass of an area.
inline constexpr int WALK_CHILDREN_MAX = 3;

struct AreaEventFlagsTag {
  static constexpr std::array<base::BitName, 3> names{{{0x01, "SPF"}, {0x02, "FLOOD"}, {0x04, "DISCARD_ROUTE"}}};
  static constexpr std::string_view empty = "(empty)";
};
// Work an area has pending for the next pass of its tasks.
using AreaEventFlags = base::NamedBits<AreaEventFlagsTag>;
inline constexpr AreaEventFlags AREA_EVENT_SPF{0x01};
inline constexpr AreaEventFlags AREA_EVENT_FLOOD{0x02};
inline constexpr AreaEventFlags AREA_EVENT_DISCARD_ROUTE{0x04};

struct RangeFlagsTag {
  static constexpr std::array<base::BitName, 2> names{{{0x01, "DISCARD_ROUTE_ADD"}, {0x02, "DISCARD_ROUTE_DEL"}}};
  static constexpr std::string_view empty = "EMPTY";
};
// Pending discard-route work of one summary range.
using RangeFlags = base::NamedBits<RangeFlagsTag>;
inline constexpr RangeFlags RANGE_FLAGS_EMPTY{0x00};
inline constexpr RangeFlags RANGE_DISCARD_ROUTE_ADD{0x01};
inline constexpr RangeFlags RANGE_DISCARD_ROUTE_DEL{0x02};

enum class RangeStatus : std::uint8_t { Advertise };
inline void debug_fmt(std::string& out, RangeStatus) { out.append("Advertise"); }

// Networks in the order they appeared, each once, with a hash index so
// that adding, finding and removing one cost the same for a range of
// thousands of networks as for one. Shown as a list.
class ActiveSubnets {
 public:
  ActiveSubnets() = default;
  ActiveSubnets(std::initializer_list<base::Ipv4Net> nets);
  ActiveSubnets(const ActiveSubnets& o) : ActiveSubnets() { *this = o; }
  ActiveSubnets& operator=(const ActiveSubnets& o);
  ActiveSubnets(ActiveSubnets&&) noexcept = default;
  ActiveSubnets& operator=(ActiveSubnets&&) noexcept = default;

  // False when the network (address and length) is already there.
  bool insert(const base::Ipv4Net& net);
  // False when it is not there.
  bool erase(const base::Ipv4Net& net);
  bool contains(const base::Ipv4Net& net) const { return index_.contains(net); }
  std::size_t size() const { return order_.size(); }
  bool empty() const { return order_.empty(); }
  auto begin() const { return order_.begin(); }
  auto end() const { return order_.end(); }

  void debug_fmt(std::string& out) const;
  bool operator==(const ActiveSubnets& o) const { return order_ == o.order_; }

 private:
  // The networks come from the wire: hashed with the process's seed.
  struct NetHash {
    std::size_t operator()(const base::Ipv4Net& n) const noexcept {
      return base::wire_seed().hash32(n.addr().to_u32(), n.prefix_len());
    }
  };
  std::list<base::Ipv4Net> order_;
  std::unordered_map<base::Ipv4Net, std::list<base::Ipv4Net>::iterator, NetHash> index_;
};

// One configured area range.
struct SummaryRange {
  packet::ospf::AreaId associated_area;
  base::Ipv4Net range;
  packet::ospf::Metric metric;
  // Networks inside the range with an intra-area route in this area, in
  // the order they appeared.
  ActiveSubnets active_subnets;
  RangeFlags flags;
  RangeStatus status = RangeStatus::Advertise;

  // Appends the network unless it is there already.
  void add_active(const base::Ipv4Net& network);
  // Removes the network; one that is not there is an error, logged
  // "Summary Range Del Active {:?} missing in range {:?}", and changes
  // nothing. False in that case.
  bool del_active(const base::Ipv4Net& network);
  // The range holds the network: its address lies inside the range and it
  // is at least as long, so a wider network that shares the range's
  // address is not hidden behind the range.
  bool covers(const base::Ipv4Net& network) const;

  void debug_fmt(std::string& out) const;
};

enum class SummaryRangeChange : std::uint8_t { New };

// What a range lookup answers for a network that gained or lost its
// intra-area route: the range's summary-LSA is to be originated again or
// flushed (UpdateLsa with the range and its metric), kept as it is
// (MaintainLsa), or no range holds the network (None).
struct SummaryRangeMatch {
  enum class Kind : std::uint8_t { UpdateLsa, MaintainLsa, None };
  Kind kind = Kind::None;
  base::Ipv4Net range;           // UpdateLsa
  packet::ospf::Metric metric;  // UpdateLsa

  static SummaryRangeMatch update_lsa(const base::Ipv4Net& range, packet::ospf::Metric metric) {
    return {Kind::UpdateLsa, range, metric};
  }
  static SummaryRangeMatch maintain_lsa() { return {Kind::MaintainLsa, {}, {}}; }
  static SummaryRangeMatch none() { return {}; }

  // UpdateLsa(10.1.0.0/16, Metric(100)) | MaintainLsa | None
  void debug_fmt(std::string& out) const;
  bool operator==(const SummaryRangeMatch& o) const {
    return kind == o.kind && (kind != Kind::UpdateLsa || (range == o.range && metric == o.metric));
  }
};

struct OspfAreaRo {
  packet::ospf::AreaId area_id;
  // Always the E-bit alone: areas are neither stub nor NSSA.
  packet::ospfv2::Opts area_opts;

  void debug_fmt(std::string& out) const;
};

struct OspfAreaRw {
  // The area's neighbours per state.
  NeighStateCount neigh_state_count;
  AreaEventFlags event_flags;
  // Network-Summary and ASBR-Summary LSAs waiting for the incremental
  // inter-area route calculation, oldest first.
  std::deque<std::shared_ptr<Lsa>> incr_area_lsas;
  std::vector<SummaryRange> summary_ranges;
  OspfAreaRwLsaCountDb lsa_retrans_list_count;
  // While set, a request for the area's Router-LSA is only noted in
  // `router_lsa_owed`; `router_lsa_release` originates it once. A change
  // made of several steps (an interface moving to another address)
  // announces its end state, not each step: every instance after the
  // first would wait out MinLSInterval.
  bool router_lsa_held = false;
  bool router_lsa_owed = false;
  // A move of a DR's interface to another address holds the Router-LSA
  // past its own end, until the adjacencies it starts again are formed or
  // dropped (none left in ExStart, Exchange or Loading), at the latest
  // until this instant, MinLSInterval on: until then our LAN link is
  // neither transit nor stub, and the instance that shows the link as it
  // is at the move would make the one with the transit link, a few
  // milliseconds later, wait out MinLSInterval. The Network-LSAs that
  // adjacency changes ask for wait with it: adjacencies that form over
  // two passes would otherwise leave the later ones out of the first
  // instance for MinLSInterval. Holding longer than MinLSInterval would
  // gain nothing. Checked once per pass (`router_lsa_settle`).
  std::optional<MonoInstant> router_lsa_held_until;
  // An adjacency reached or left Full in this pass: the Router-LSA, and
  // the Network-LSA of each interface marked `network_lsa_due`, are
  // originated once, after the pass's packets and neighbour tasks. The
  // adjacencies of a LAN come up together, within a millisecond of each
  // other once a DR takes over: one instance per adjacency would send the
  // first at once and hold the one with every router in it for
  // MinLSInterval, and a neighbour handed that held instance in its
  // database exchange right after the first would drop it (MinLSArrival)
  // and stay in Loading until it asked again.
  bool adjacency_lsas_due = false;

  // Appends a range, unless it overlaps an existing range of the same
  // metric: "Ignoring summary range add {:?}, overlaps with existing {:?}".
  base::Result<SummaryRangeChange> summary_range_add(packet::ospf::AreaId associated_area, base::Ipv4Net range,
                                                     packet::ospf::Metric metric);
  // The first range, in list order, that covers the network; null when
  // none does.
  SummaryRange* summary_range_get(const base::Ipv4Net& network);
  // Carries out every range's pending discard-route work in the network
  // route table: a range that gained its first network gets its discard
  // route, one that lost its last network loses it. Both pending at once
  // (the range went active and inactive, or the other way, since the last
  // call): the range's networks now decide, so no stale discard route is
  // left and none is missing.
  void update_discard_routes(const MyRouter& my_router, route::network::Ipv4RouteDb& ipv4_routes);

  void debug_fmt(std::string& out) const;
};

struct OspfAreaChild {
  // In the order created; a removal closes the gap, so positions behind it
  // move down by one.
  std::vector<std::shared_ptr<OspfIntf>> ospf_intfs;

  void debug_fmt(std::string& out) const;
};

struct OspfAreaSolo {
  Timers timers;
  // The area's link-state database.
  LsDb ls_db;

  void debug_fmt(std::string& out) const;
};

// The kinds of SPF warning, each limited on its own (`OspfArea::spf_log`).
enum class SpfLogKind : std::uint8_t {
  RootMissing = 0,  // no live Router-LSA of ours
  BadLsa = 1,       // an LSA whose contents SPF cannot use
  NoIntf = 2,       // no interface of ours towards a vertex
  NextHop = 3,      // no next hop for a vertex
};
inline constexpr std::size_t SPF_LOG_KIND_COUNT = 4;

class OspfArea {
 public:
  // The area with no interfaces, no ranges, no flags, and its timer set
  // named by the area id, whose ids start at the area id shifted left by
  // 32 so that the ids of different areas never collide.
  static std::shared_ptr<OspfArea> make(packet::ospf::AreaId area_id, MonoClock clock = {});

  OspfArea(const OspfArea&) = delete;
  OspfArea& operator=(const OspfArea&) = delete;
  ~OspfArea();  // TRACE "Dropping {}"

  packet::ospf::AreaId area_id() const { return ro.area_id; }

  // This area's shared handle among the instance's areas, found by area id.
  std::shared_ptr<OspfArea> get_self_rc(const OspfInst& ospf_inst) const;

  // ORs `flags` into the pending work, with a debug line naming `msg`.
  void event_flags_insert(AreaEventFlags flags, std::string_view msg);

  // An intra-area network of this area gained its route: it joins the
  // range that covers it. The range's first network marks its discard
  // route to be added (and the area's DISCARD_ROUTE work) and answers
  // UpdateLsa; a further or repeated network answers MaintainLsa; no
  // covering range, None.
  SummaryRangeMatch summary_range_add_find_match(const base::Ipv4Net& network);
  // The network lost its route: it leaves its range. Taking the range's
  // last network marks its discard route to be removed (and the area's
  // DISCARD_ROUTE work) and answers UpdateLsa, so that the range's
  // summary-LSA is flushed; a range that keeps networks, or a network that
  // was not active (an error line), answers MaintainLsa; no covering
  // range, None.
  SummaryRangeMatch summary_range_del_find_match(const base::Ipv4Net& network);

  // The area's timer set, shared by its interfaces and neighbours.
  TimerId timer_add(std::string desc, std::chrono::nanoseconds duration, TimerType timer_type, TimerCallback cb);
  void timer_start(TimerId id);
  void timer_stop(TimerId id);
  bool timer_running(TimerId id) const;
  void timer_reset(TimerId id);
  void timer_reset_at(TimerId id, MonoInstant at);
  void timer_set_slack(TimerId id, std::chrono::nanoseconds slack);
  void timer_del(TimerId id);

  // ---- OS interface hooks (the instance finds the area by id first).
  // A point-to-point OS interface gets its one OspfIntf, without prefix;
  // the OS interface's state is signalled to the area's interfaces of
  // that index.
  void os_intf_add_update(OspfInst& ospf_inst, const os_intf::OsIntf& os_intf, const config::OspfIntf& conf_intf);
  // Removes every OspfIntf of the OS interface; returns their prefixes.
  std::vector<base::IpNet> os_intf_del(OspfInst& ospf_inst, const os_intf::OsIntf& os_intf);
  // A broadcast or loopback OS interface gets one OspfIntf per IPv4
  // prefix; true when one was created.
  bool os_intf_prefix_add(OspfInst& ospf_inst, const os_intf::OsIntf& os_intf, const config::OspfIntf& conf_intf,
                          const base::IpNet& prefix);
  // True when the OspfIntf of the prefix was removed.
  bool os_intf_prefix_del(OspfInst& ospf_inst, const os_intf::OsIntf& os_intf, const base::IpNet& prefix);
  // The prefix `gone` was deleted and `next`, another address of its
  // subnet, takes its place: the OspfIntf moves to `next`. The neighbours
  // know a broadcast neighbour by its address, so for them the old
  // interface leaves and a new one comes; the move makes both as quick as
  // they allow. The old interface's last packets, from the old address
  // while the neighbours still know it: its flooding queue with the flush
  // of its Network-LSA, then (after the new interface's first Hello) a
  // Hello that lists nobody, so that they drop the old adjacency and
  // elect without it at once instead of at their dead interval. The new
  // interface takes over the neighbours and the DR/BDR role of an
  // operational old one and elects at once instead of waiting (see
  // OspfIntf::take_over). The Router-LSA is originated once, for the
  // state after the move. Returns whether an interface was removed and
  // whether one was created.
  std::pair<bool, bool> os_intf_prefix_move(OspfInst& ospf_inst, const os_intf::OsIntf& os_intf,
                                            const config::OspfIntf& conf_intf, const base::IpNet& gone,
                                            const base::IpNet& next);
  // Every OspfIntf of the OS interface takes the new MTU.
  void os_intf_mtu_change(packet::ospf::IntfId intf_id, packet::ospf::Mtu mtu);
  void os_intf_state(OspfInst& ospf_inst, packet::ospf::IntfId intf_id, os_intf::OsIntfState state);
  // Holds the Router-LSA (OspfAreaRw::router_lsa_held) / releases it,
  // originating it if it was asked for meanwhile.
  void router_lsa_hold();
  void router_lsa_release(OspfInst& ospf_inst);
  // Releases a hold that outlived its move (OspfAreaRw::router_lsa_held_until)
  // once the adjacencies are formed or its time is up.
  void router_lsa_settle(OspfInst& ospf_inst);
  // Notes that an adjacency of `intf` reached or left Full
  // (OspfAreaRw::adjacency_lsas_due).
  void adjacency_changed(OspfIntf& intf);
  // Originates what `adjacency_changed` noted in this pass.
  void originate_adjacency_lsas(OspfInst& ospf_inst);
  // Appends a new Down interface; returns its position.
  std::size_t os_intf_add(const os_intf::OsIntf& os_intf, const std::shared_ptr<OspfArea>& self,
                          const config::OspfIntf& conf_intf, std::optional<base::IpNet> prefix);
  // IntfUp on those of the positions that are Down when the OS interface
  // is up; IntfDown on those that are not Down when it is down.
  void os_intf_signal_state(OspfInst& ospf_inst, os_intf::OsIntfState state, const std::vector<std::size_t>& positions);

  // ---- Look-ups; each returns a new shared handle, a position or none.
  std::vector<std::size_t> intf_get_indexs(packet::ospf::IntfId intf_id) const;
  std::optional<std::size_t> intf_get_prefix_index(packet::ospf::IntfId intf_id, const base::IpNet& prefix) const;
  std::shared_ptr<OspfIntf> intf_get_prefix(packet::ospf::IntfId intf_id,
                                            const std::optional<base::IpNet>& prefix) const;
  // The interface whose own address is `addr`.
  std::shared_ptr<OspfIntf> intf_get_by_ip(base::Ipv4Addr addr) const;
  // The interface whose network (its address under its own length) is the
  // network of `net` (under `net`'s length); the lengths are not compared.
  std::shared_ptr<OspfIntf> intf_get_by_network(const base::Ipv4Net& net) const;
  // The interface whose subnet holds `addr`.
  std::shared_ptr<OspfIntf> intf_get_by_contains_ip(base::Ipv4Addr addr) const;
  // The interface at `pos`; none, with an error line, past the end.
  std::shared_ptr<OspfIntf> intf_get_by_lsa_pos(std::size_t pos) const;

  // ---- Receive: from the checked IPv4 packet to the OspfIntf it is for.
  IntfPakStat rx_ospf(OspfInst& ospf_inst, packet::ospf::IntfId intf_id, os_intf::OsIntfType intf_type,
                      const packet::ipv4::Ipv4Hdr& ipv4_hdr, bufrw::BufRw& rx_pak, std::string_view intf_name);
  // The interface a packet is for, and whether this router sent it; the
  // error "Missing OspfIntf" when none is.
  base::Result<std::pair<std::shared_ptr<OspfIntf>, bool>> rx_intf_get(packet::ospf::IntfId intf_id,
                                                                       os_intf::OsIntfType intf_type,
                                                                       const packet::ipv4::Ipv4Hdr& ipv4_hdr) const;

  // The area's share of one main-loop pass: polls its timer set, hands the
  // events of expired timers on, then runs the interface and neighbour
  // tasks.
  void loop_tasks(OspfInst& ospf_inst);
  void run_timer_events(const std::vector<TimerExpireEvent>& timer_events);
  // Walks the interfaces' tasks until a walk finds nothing, at most
  // WALK_CHILDREN_MAX walks per pass.
  void walk_children_while(OspfInst& ospf_inst);
  // One walk over every interface, in list order; true when any had work.
  bool walk_children(OspfInst& ospf_inst, int walk_count, int walk_count_max);
  // The instance's flood step for this area.
  void flood(OspfInst& ospf_inst);
  // Work a pass left for the next one (flags, queued summaries, tasks of
  // an interface or neighbour): the loop must not sleep before that pass.
  bool has_pending_work() const;
  // The earliest instant a timer of the area or its database falls due;
  // none when nothing waits on the clock.
  std::optional<MonoInstant> next_deadline() const;
  // The inter-area calculation's two sweeps over the queued summary LSAs,
  // around the router epoch. The first computes the ASBR-summaries alone,
  // so their paths count in the epoch; one that fails stays queued. The
  // second re-queues the summaries of the ABRs the epoch reports as come or
  // changed (and the AS-external LSAs of such ASBRs on the instance's
  // queue), then drains the area's queue completely.
  void summary_incremental_first_sweep(OspfInst& ospf_inst);
  void summary_incremental_requeue_and_sweep(OspfInst& ospf_inst, const route::router::RouterEpochChanges& changes);

  // ---- Flooding (flood.cc; see flood.h)
  // A received LSA of an LS Update: install, flood, acknowledge, reclaim.
  // Our copy owed to the sender of an older instance goes on `send_back`,
  // which the caller sends once for the whole packet. False when the
  // neighbour was sent back to ExStart (BadLSReq): the rest of the packet
  // is not to be processed.
  bool store_and_floodq_neigh(OspfInst& ospf_inst, std::shared_ptr<Lsa> rx_lsa, OspfIntf& ospf_intf,
                              OspfNeigh& rx_neigh, std::deque<std::shared_ptr<Lsa>>& send_back);
  // Installs an LSA of this router in the area's database and queues it
  // for flooding.
  void store_and_floodq_origin(OspfInst& ospf_inst, std::shared_ptr<Lsa> lsa, CreatedBy created_by);
  // Offers an LSA to the area's database; `neigh` is the neighbour a
  // received LSA came from.
  FloodActionLsa lsa_store(std::shared_ptr<Lsa> lsa, const OspfNeigh* neigh, CreatedBy created_by);
  // Acts on a verdict; true when the received LSA still needs an
  // acknowledgement.
  bool lsa_to_floodq(const packet::ospfv2::LsaHdrKey& key, OspfNeigh* rx_neigh, const FloodActionLsa& fal);
  void lsa_to_floodq_origin(const packet::ospfv2::LsaHdrKey& key, const FloodActionLsa& fal);
  // Takes the key off every retransmission list of the area.
  void ls_retrans_remove_lsa(const packet::ospfv2::LsaHdrKey& key);
  // Floods one LSA in this area; true when a received LSA still needs an
  // acknowledgement.
  bool flood_lsa(const std::shared_ptr<Lsa>& lsa, FloodAction action, OspfNeigh* rx_neigh);
  // The interfaces and neighbours that must get the LSA (RFC 2328 section
  // 13.3): (queued on some interface, acknowledgement still needed).
  std::pair<bool, bool> maintain_flood_queues(const std::shared_ptr<Lsa>& lsa, OspfNeigh* rx_neigh);
  // An installed summary LSA goes on this area's queue for the inter-area
  // calculation, an AS-external LSA on the instance's; others on none.
  void queue_incremental(OspfInst& ospf_inst, const std::shared_ptr<Lsa>& lsa);
  // The acknowledgement of a received LSA (RFC 2328 section 13.5), in
  // ospf_lsack.cc.
  void tx_ls_ack(OspfInst& ospf_inst, OspfIntf& ospf_intf, OspfNeigh& rx_neigh, FloodAction action,
                 const std::shared_ptr<Lsa>& rx_lsa);
  // Floods an own LSA at MaxAge (or any own instance) as the more recent
  // one, with no receiving neighbour.
  void floodq_origin(const std::shared_ptr<Lsa>& lsa);
  // Takes the keyed own LSA out of the routing domain.
  void flush_lsa_using_key(OspfInst& ospf_inst, const packet::ospfv2::LsaHdrKey& key);
  // Sends every interface's flood queue.
  void floodq_tx_lsas(OspfInst& ospf_inst);
  // Some neighbour of the area is in Exchange or Loading.
  bool any_neigh_in_state_exchange_or_loading() const;
  // Some neighbour of the area is in ExStart, Exchange or Loading.
  bool adjacencies_forming() const;
  // Every Full adjacency of the area is in its database both ways, as
  // SPF's two-way check wants it (`self` is our router id): on a
  // point-to-point link our Router-LSA and the neighbour's name each other;
  // on a broadcast network both name the DR's Network-LSA as a transit
  // network, and it lists both. A neighbour originates its side a little
  // after the adjacency (MinLSInterval at most); until it arrives, no
  // route goes through the neighbour. Its LSAs installed before the
  // adjacency began to form do not count: they may be its view of an
  // earlier adjacency with us.
  bool adjacencies_in_lsdb(packet::ospf::RouterId self) const;
  // The same for one neighbour of `intf`, whatever its state: on a
  // broadcast network a neighbour at 2-Way (not to be adjacent) is linked
  // through the DR's Network-LSA as a Full one is.
  bool neigh_in_lsdb(const OspfIntf& intf, const OspfNeigh& neigh, packet::ospf::RouterId self) const;

  // ---- Ageing (ls_age.cc)
  // The ageing walk of the area's database, once per pass: MaxAge LSAs
  // flooded (when they aged here) and reaped, own LSAs refreshed, wraps
  // completed.
  void walk_lsdb(OspfInst& ospf_inst);
  // Each own LSA flushed at MaxSequenceNumber that every neighbour has
  // acknowledged (and no neighbour is in Exchange or Loading) is reaped
  // and originated again at the initial sequence number, at once.
  void seq_wrap_finish(OspfInst& ospf_inst);
  // Removes the MaxAge LSAs that no neighbour still has to acknowledge,
  // unless some neighbour is in Exchange or Loading; the rest are tried
  // again by a walk 5 s later.
  void reap_max_age_lsas(OspfInst& ospf_inst, const std::vector<std::shared_ptr<Lsa>>& max_age);
  // The next instance of each own LSA, installed and queued for flooding.
  void refresh_lsas(OspfInst& ospf_inst, const std::vector<std::shared_ptr<Lsa>>& lsas);
  // The first neighbour, over the interfaces in order, whose
  // retransmission list holds the LSA's key.
  std::optional<packet::ospf::RouterId> first_neigh_with_lsa_on_retrans_list(const Lsa& lsa) const;
  // An own LSA whose sequence number ran out is gone from every database:
  // its next instance starts again at the initial sequence number.
  void seq_wrap_reoriginate(OspfInst& ospf_inst, const packet::ospfv2::LsaHdrKey& key);

  // AreaId(0.0.0.1)
  std::string to_string() const;
  void debug_fmt(std::string& out) const;

  OspfAreaRo ro;
  OspfAreaRw rw;
  OspfAreaChild child;
  OspfAreaSolo solo;
  // Receive warnings about packets no OSPF interface takes, one line a
  // second per OS interface and kind.
  std::unordered_map<packet::ospf::IntfId, RxLogLimits> rx_log;
  // SPF's warnings about what the LSAs say, one line a second per kind:
  // each LSA a neighbour sends can start another run (spf.cc).
  std::array<base::log::LogLimiter, SPF_LOG_KIND_COUNT> spf_log;

 private:
  OspfArea(packet::ospf::AreaId area_id, MonoClock clock);
  // Takes the interface at `pos` out of the list: IntfDown first (so a DR
  // flushes its Network-LSA), then its timers, then the Router-LSA is
  // originated without it.
  std::shared_ptr<OspfIntf> intf_remove(OspfInst& ospf_inst, std::size_t pos);
  // The handles one task walk goes over, kept between passes so that an
  // idle pass allocates nothing.
  std::vector<std::shared_ptr<OspfIntf>> walk_scratch_;
};

}  // namespace quarnrtd::ospf

QUARNRTD_METHOD_FORMATTER(quarnrtd::ospf::OspfArea, to_string)
