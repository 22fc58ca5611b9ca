// The OSPF network route table: for every IPv4 prefix OSPF knows a route
// to, every path the route calculation has found, kept apart by kind
// (intra-area, inter-area, type 1 and type 2 external), and the best path
// chosen by the last epoch.
//
// SPF, the inter-area and AS-external calculations, redistribution and the
// router table's epoch only amend paths here (`item_amend` and its thin
// wrappers); nothing is decided at amendment time. An amendment stamps the
// entry with the table's epoch, puts its prefix on the dirty list once and
// raises EPOCH_PENDING. The epoch (`update_epoch`, once per pass of the
// instance's loop) then evaluates exactly the dirty prefixes plus the
// intra-area prefixes of areas whose SPF ran: per prefix it drops the
// paths that went, picks the best path strictly by kind (intra-area, then
// inter-area, then type 1, then type 2 external; equal-cost paths of the
// winning kind together; of the intra-area paths, one per area, the
// cheapest), keeps the area ranges' active networks (a prefix counts for
// the area whose path won only), notes how this router's summary or
// AS-external LSA for the prefix moves, and emits at most one RIB signal;
// after the loop it applies the noted moves of our LSAs, in the order the
// prefixes were evaluated. Route keys are masked networks.
//
// Three reverse indexes, area border router -> prefixes with an inter-area
// path via it, AS boundary router -> prefixes with a type 1 or type 2 path
// via it, and area -> prefixes with an intra-area path of that area, are
// kept in step with every path added, moved or removed, so that losing a
// router or running an area's SPF touches only those prefixes, not the
// whole table. An AS boundary router's externals can be the whole table:
// losing one drops its paths a slice per pass (`asbr_del_slice`), the
// index naming the paths still held until each goes. The counters (`db_count`) are kept the same way: each entry
// remembers what it added at its last evaluation. Whoever removes a path
// set or an entry outside this file goes through `drop_intra_area`,
// `drop_inter_area`, `drop_external` or `erase_entry` (or calls
// `index_forget` first) to keep them so.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/src/bitset.h"
#include "base/src/boxed.h"
#include "base/src/debug.h"
#include "base/src/ip.h"
#include "base/src/prefix_table.h"
#include "base/src/small_vec.h"
#include "base/src/thin_vec.h"
#include "packet/src/ospf.h"
#include "packet/src/ospfv2.h"
#include "src/ospf/route/path.h"
#include "src/rib/types.h"

namespace quarnrtd::ospf {
// The instance includes this table, so the epoch only names it here.
class OspfInst;
enum class ExternMetricType : std::uint8_t;
}  // namespace quarnrtd::ospf

namespace quarnrtd::ospf::route::network {

using packet::ospf::AreaId;
using packet::ospf::Metric;
using packet::ospf::RouterId;
using route::IntraAreaType;
using route::Ipv4PathCmn;
using route::IntraPathCmn;
using route::PathType;
using base::PrefixSet;
using base::PrefixTable;

struct Ipv4RouteDbStatusTag {
  static constexpr std::array<base::BitName, 1> names{{{0x01, "EPOCH_PENDING"}}};
  static constexpr std::string_view empty = "EMPTY";
};
// The table's state between epochs.
using Ipv4RouteDbStatus = base::NamedBits<Ipv4RouteDbStatusTag>;
namespace ipv4_route_db_status {
inline constexpr Ipv4RouteDbStatus EMPTY{0x00};
// An amendment happened since the last epoch.
inline constexpr Ipv4RouteDbStatus EPOCH_PENDING{0x01};
}  // namespace ipv4_route_db_status

struct InterAreaFlagsTag {
  static constexpr std::array<base::BitName, 1> names{{{0x01, "DISCARD_ROUTE"}}};
  static constexpr std::string_view empty = "EMPTY";
};
using InterAreaFlags = base::NamedBits<InterAreaFlagsTag>;
namespace inter_area_flags {
inline constexpr InterAreaFlags EMPTY{0x00};
// The path has no next hops: the discard route of an area range.
inline constexpr InterAreaFlags DISCARD_ROUTE{0x01};
}  // namespace inter_area_flags

// Entries by the most preferred kind of path they hold, and the external
// sets carrying this router's own redistributed routes (which decides the
// ASBR role). Recomputed by every epoch.
struct CountByPathType {
  std::uint64_t intra_area = 0;
  std::uint64_t inter_area = 0;
  std::uint64_t extern_type_1 = 0;
  std::uint64_t extern_type_2 = 0;
  std::uint64_t extern_originate = 0;

  void debug_fmt(std::string& out) const;
  bool operator==(const CountByPathType&) const = default;
};

// The LSA this router originates because of a prefix's best path.
struct NetworkRouteLsa {
  // The Link State ID is the one our LSDB gives the prefix (a prefix
  // sharing its network address with another of ours gets the host-bits
  // id), never simply the network address.
  packet::ospfv2::LsaHdrKey lsa_key;
  Metric metric;
  PathType path_type;
  AreaId ipv4_nhs_area_id;

  void debug_fmt(std::string& out) const;
  bool operator==(const NetworkRouteLsa&) const = default;
};

// A prefix's best path, as the epoch chose it.
struct Ipv4NetworkPath {
  // Not handed to the RIB (connected networks, own redistributed routes).
  bool rib_suppress = false;
  Metric metric;
  // Sorted.
  rib::Ipv4Nhs ipv4_nhs;
  // Only the few prefixes this router advertises carry one: boxed.
  base::Boxed<NetworkRouteLsa> lsa_originated;

  // What the RIB gets when the best path goes from `current` to `latest`.
  struct RibDecision {
    // No signal at all, unless `send_del`.
    bool suppress = false;
    // The RIB holds a route it must lose: Del although `latest` is
    // suppressed.
    bool send_del = false;
    bool operator==(const RibDecision&) const = default;
  };
  // Suppressed paths never reach the RIB; a path whose next hops did not
  // change is not sent again, whatever its metric did.
  static RibDecision suppress_rib_signal(const std::optional<Ipv4NetworkPath>& current,
                                         const std::optional<Ipv4NetworkPath>& latest, const base::Ipv4Net& prefix);

  void debug_fmt(std::string& out) const;
  bool operator==(const Ipv4NetworkPath&) const = default;
};

// What the epoch decided for our own LSAs because of one prefix, applied
// after the epoch's loop in the order the prefixes were evaluated (see
// network_origin.h): the summary of the range the prefix's last network
// left, the summary of the range its first network raised, and our LSA
// for the prefix itself from the old best path's to the new one's.
struct OwnLsaMove {
  // The range summary to flush from every area but `area`.
  struct RangeFlush {
    base::Ipv4Net range;
    AreaId area;
  };
  // The range summary to originate into its target areas.
  struct RangeOrigin {
    base::Ipv4Net range;
    PathType path_type;
    Metric metric;
    AreaId ipv4_nhs_area_id;
  };

  base::Ipv4Net prefix;
  // The entry's amendment stamp, named in the log lines.
  rib::Epoch epoch;
  std::optional<RangeFlush> range_flush;
  std::optional<RangeOrigin> range_origin;
  std::optional<NetworkRouteLsa> old_lsa;
  // Its Link State ID is named again when the move is applied, after the
  // moves before it, as our LSDB then gives it.
  std::optional<NetworkRouteLsa> new_lsa;

  // No LSA of ours concerned.
  bool is_empty() const { return !range_flush && !range_origin && !old_lsa && !new_lsa; }
};

// The path SPF of one area found to a prefix. A prefix holds one per area
// that reaches it; the epoch chooses among them.
struct IntraAreaPath {
  AreaId area_id;
  IntraAreaType route_type;
  // Set by the epoch once it has used the path, cleared by the next SPF
  // amendment: still set after the area's next SPF run means that run did
  // not reach the prefix any more.
  bool implicit_del = false;
  // Next hops sorted.
  IntraPathCmn cmn;

  IntraAreaPath() = default;
  // Takes the path data in place: its inline hops are copied once.
  IntraAreaPath(AreaId area, IntraAreaType type, bool implicit_del_, IntraPathCmn&& path)
      : area_id(area), route_type(type), implicit_del(implicit_del_), cmn(std::move(path)) {}

  // The epoch's first step: true when the path is to go (its area is
  // gone, or the area's SPF ran without confirming it); else the path is
  // marked for the next confirmation.
  bool epoch_goes(const OspfInst& ospf_inst, const base::Ipv4Net& prefix, std::span<const AreaId> spf_has_run);
  // Ranks two paths of one prefix: lower cost first, then the numerically
  // higher area (as RFC 2328 16.4.1 breaks ties between areas).
  bool better_than(const IntraAreaPath& other) const;
  // The best path of the chosen path; the prefix is (or stays) an active
  // network of the area's range, whose summary `move` originates on its
  // first network.
  Ipv4NetworkPath epoch_best(OspfInst& ospf_inst, const base::Ipv4Net& prefix, OwnLsaMove& move) const;

  void debug_fmt(std::string& out) const;
  bool operator==(const IntraAreaPath&) const = default;
};

// One path learned from a summary-LSA, or the discard route of a range.
struct InterAreaPath {
  // This router's own id for a discard route.
  RouterId abr_router_id;
  // The area of the summary-LSA, or of the range.
  AreaId associated_area;
  InterAreaFlags flags;
  Ipv4PathCmn cmn;

  void debug_fmt(std::string& out) const;
  bool operator==(const InterAreaPath&) const = default;
};

// The inter-area paths of a prefix: at most one per area border router, in
// the order they were first added.
struct InterAreaPaths {
  std::vector<InterAreaPath> paths;
  // Emptied by deletions; the next epoch removes the set.
  bool explicit_del = false;

  // Removes, for each id in turn, the path via that router (ids without a
  // path, or with a path of another area than `area` when given, are
  // skipped), logging each removal; sets `explicit_del` when no path is
  // left. Returns the ids whose path went, in removal order.
  std::vector<RouterId> delete_multi(const base::Ipv4Net& prefix, std::span<const RouterId> ids,
                                     std::optional<AreaId> area = std::nullopt);
  const InterAreaPath* find(RouterId abr) const;

  // The lowest-metric paths, in the set's order; discard routes only with
  // `include_discard`. (The epoch uses the discard route alone while there
  // is one: see `epoch`.)
  std::vector<const InterAreaPath*> best_paths(bool include_discard) const;
  std::vector<const InterAreaPath*> best_paths_any() const { return best_paths(true); }
  std::vector<const InterAreaPath*> best_paths_not_discard() const { return best_paths(false); }
  // The epoch step: none when the set is to go. `intra_is_best`: the
  // prefix has an intra-area best path this epoch, so no summary of ours
  // is due for the inter-area one. While the set holds our discard route
  // (the prefix is one of our ranges and the range is active), the other
  // border routers' summaries of it are ignored (RFC 2328 16.2 step 3).
  std::optional<Ipv4NetworkPath> epoch(OspfInst& ospf_inst, const base::Ipv4Net& prefix, bool intra_is_best) const;

  void debug_fmt(std::string& out) const;
  bool operator==(const InterAreaPaths&) const = default;
};

// An optional cost in 4 bytes, where std::optional<Metric> takes 8: the
// one value it cannot hold, 2^32 - 1, marks "none" (a cost that large,
// which no route to a forwarding address comes near, is kept as one
// less). Built, compared and shown as std::optional<Metric> is.
class OptMetric {
 public:
  constexpr OptMetric() = default;
  constexpr OptMetric(std::nullopt_t) {}  // NOLINT: converts as std::optional does
  constexpr OptMetric(Metric m) : v_(m.value() == NONE ? NONE - 1 : m.value()) {}  // NOLINT: as std::optional
  constexpr OptMetric(std::optional<Metric> m) : OptMetric(m ? OptMetric(*m) : OptMetric()) {}  // NOLINT: as above

  constexpr bool has_value() const { return v_ != NONE; }
  constexpr explicit operator bool() const { return has_value(); }
  // Only with a value.
  constexpr Metric operator*() const { return Metric(v_); }
  constexpr std::optional<Metric> get() const { return has_value() ? std::optional<Metric>(Metric(v_)) : std::nullopt; }

  constexpr bool operator==(const OptMetric&) const = default;
  // None first, then by cost.
  constexpr std::strong_ordering operator<=>(const OptMetric& o) const {
    if (has_value() != o.has_value()) return has_value() ? std::strong_ordering::greater : std::strong_ordering::less;
    return v_ <=> o.v_;
  }
  // Some(Metric(10)) or None.
  void debug_fmt(std::string& out) const;

 private:
  static constexpr std::uint32_t NONE = 0xFFFFFFFF;
  std::uint32_t v_ = NONE;
};

// One external path: via an AS boundary router, or this router's own
// redistributed route. 32 bytes, so that a set of one path fits a
// 48-byte heap block.
struct ExternalPath {
  RouterId asbr_router_id;
  Ipv4PathCmn cmn;
  // The cost of our route to the LSA's forwarding address, when it names
  // one: type 2 ties are then broken on it rather than on the distance to
  // the ASBR.
  OptMetric fwd_distance = std::nullopt;

  // Router id (numerically), then the path data.
  auto operator<=>(const ExternalPath&) const = default;
  bool operator==(const ExternalPath&) const = default;
  void debug_fmt(std::string& out) const;
};

// The type 1 (or the type 2) external paths of a prefix: at most one per
// AS boundary router, kept in ExternalPath order. Nearly always one, kept
// inline.
struct ExternalPaths {
  base::SmallVec<ExternalPath, 1> paths;
  // Emptied by deletions; the next epoch removes the set.
  bool explicit_del = false;
  // Set by the epoch while one path is this router's own, so that it
  // originates an AS-external-LSA for the prefix.
  bool track_lsa_originated = false;

  // As InterAreaPaths::delete_multi, by AS boundary router.
  std::vector<RouterId> delete_multi(const base::Ipv4Net& prefix, std::span<const RouterId> ids);
  const ExternalPath* find(RouterId asbr) const;

  // The epoch step: none when the set is to go. Sets
  // `track_lsa_originated` while one path is this router's own; the best
  // path then carries our AS-external-LSA, with our own path's metric.
  std::optional<Ipv4NetworkPath> epoch(OspfInst& ospf_inst, const base::Ipv4Net& prefix,
                                       ExternMetricType metric_type);

  void debug_fmt(std::string& out) const;
  bool operator==(const ExternalPaths&) const = default;
};
// A set of one path is a 48-byte heap block (the allocator's next step is
// 64), in every entry of a table of externals.
static_assert(sizeof(ExternalPaths) <= 40);

// Everything the table holds for one prefix. The entry exists while one of
// its four path sets does.
struct Ipv4PathEntry {
  // The table's epoch at the last amendment: equal to the table's epoch
  // means "evaluate at the next epoch".
  rib::Epoch epoch;
  // One per area whose SPF reached the prefix, ordered by area. One
  // pointer wide: a table of externals leaves it empty in every entry.
  base::ThinVec<IntraAreaPath> intra_area;
  // The other sets are boxed: an entry nearly always holds one kind of
  // path, and a table of externals would otherwise carry three empty sets
  // in every entry.
  base::Boxed<InterAreaPaths> inter_area;
  base::Boxed<ExternalPaths> extern_type_1;
  base::Boxed<ExternalPaths> extern_type_2;
  std::optional<Ipv4NetworkPath> current_best_path;
  // Bookkeeping of the table, not part of the entry's value (not shown,
  // not compared): the prefix is on the dirty list; what the entry added
  // to the table's counters at its last evaluation (0 none, 1 intra-area,
  // 2 inter-area, 3 type 1, 4 type 2; own external sets, 0 to 2). Bit
  // fields in one byte beside the chosen area, so that the entry and its
  // key make 96 bytes.
  bool dirty : 1 = false;
  std::uint8_t counted_kind : 3 = 0;
  std::uint8_t counted_originate : 2 = 0;

  // The area whose intra-area path the last epoch chose: the prefix counts
  // as an active network of that area's ranges only.
  std::optional<AreaId> intra_area_chosen() const {
    return has_chosen_ ? std::optional<AreaId>(chosen_area_) : std::nullopt;
  }
  void set_intra_area_chosen(std::optional<AreaId> area) {
    has_chosen_ = area.has_value();
    chosen_area_ = area.value_or(AreaId());
  }

  bool has_active_path() const { return !intra_area.empty() || inter_area || extern_type_1 || extern_type_2; }
  // The intra-area path of `area`, if any.
  IntraAreaPath* intra_area_path(AreaId area);
  const IntraAreaPath* intra_area_path(AreaId area) const;
  // The intra-area path the last epoch chose, if it is still held.
  const IntraAreaPath* intra_area_best() const;

  // The epoch of this entry (the field `epoch` is its amendment stamp):
  // drops the intra-area paths of `spf_has_run` areas that their run did
  // not confirm, chooses the best intra-area path (moving the prefix
  // between the areas' ranges when the choice moves), runs each other
  // set's step, dropping those that go, takes the first best path by
  // kind, and answers the RIB signal, if any. What our own LSAs must do
  // goes into `move` (its prefix set by the caller), nothing is
  // originated or flushed here.
  std::optional<rib::SignalToRib> run_epoch(const base::Ipv4Net& prefix, OspfInst& ospf_inst,
                                            std::span<const AreaId> spf_has_run, OwnLsaMove& move);

  void debug_fmt(std::string& out) const;
  bool operator==(const Ipv4PathEntry& o) const {
    return epoch == o.epoch && intra_area == o.intra_area && intra_area_chosen() == o.intra_area_chosen() &&
           inter_area == o.inter_area &&
           extern_type_1 == o.extern_type_1 && extern_type_2 == o.extern_type_2 &&
           current_best_path == o.current_best_path;
  }

 private:
  // intra_area_chosen(), without the 8 bytes of a std::optional.
  bool has_chosen_ : 1 = false;
  AreaId chosen_area_;
};
static_assert(sizeof(PrefixTable<Ipv4PathEntry>::value_type) <= 96);

// A row of the network-routes view: references into the table, valid until
// the table next changes. Rows order by prefix (address, then length).
struct Ipv4PathSnapshotEntry {
  const base::Ipv4Net* ipv4_net = nullptr;
  const Ipv4NetworkPath* ipv4_path = nullptr;

  std::strong_ordering operator<=>(const Ipv4PathSnapshotEntry& o) const { return *ipv4_net <=> *o.ipv4_net; }
  // Same prefix and equal best paths.
  bool operator==(const Ipv4PathSnapshotEntry& o) const {
    return *ipv4_net == *o.ipv4_net && *ipv4_path == *o.ipv4_path;
  }
  void debug_fmt(std::string& out) const;
};

// The network route table of one OSPF instance.
class Ipv4RouteDb {
 public:
  // Entries in place, found through a flat index (prefix_table.h).
  using Db = PrefixTable<Ipv4PathEntry>;
  // Router id -> the prefixes holding a path via that router.
  using RouterIndex = std::unordered_map<RouterId, PrefixSet>;
  // Area -> the prefixes holding an intra-area path of that area.
  using AreaIndex = std::unordered_map<AreaId, PrefixSet>;

  // Read and written by the epoch. Paths, sets and entries are removed only
  // through the methods below, which keep the indexes in step.
  Ipv4RouteDbStatus status;
  // Areas whose SPF ran since the last epoch, in run order, repeats kept.
  std::vector<AreaId> spf_has_run;
  // Key: the prefix exactly as given (address and length).
  Db db;
  CountByPathType db_count;
  rib::Epoch epoch;

  // An empty table.
  static Ipv4RouteDb make() { return Ipv4RouteDb(); }

  // With a path: adds or updates the path of that kind; without: deletes
  // it. Always raises EPOCH_PENDING. The prefix's host bits are cleared.
  // `fwd_distance` matters only for external paths (see ExternalPath).
  void item_amend(const base::Ipv4Net& prefix, const PathType& path_type, std::optional<Ipv4PathCmn> path,
                  std::optional<Metric> fwd_distance = std::nullopt);
  // An intra-area path (`path_type` of that kind) found by SPF.
  void spf_add(const base::Ipv4Net& prefix, const PathType& path_type, IntraPathCmn&& path);
  // A hint before an SPF run of `area` that may add about `prefixes`
  // intra-area paths: room for them in the table and in the area's index,
  // so that a first run does not regrow either prefix by prefix. Changes
  // no path.
  void reserve_intra_area(AreaId area, std::size_t prefixes);
  void mark_spf_as_run(AreaId area) { spf_has_run.push_back(area); }
  void summary_add(const base::Ipv4Net& prefix, const PathType& path_type, Ipv4PathCmn path);
  void summary_del(const base::Ipv4Net& prefix, const PathType& path_type);
  // The discard route of an area range: an inter-area path via this router
  // without next hops. Inter-area paths match by router id alone, so a
  // range prefix has one discard route whatever the area.
  void summary_discard_add(RouterId my_router_id, AreaId area, const base::Ipv4Net& range, Metric metric);
  void summary_discard_del(RouterId my_router_id, AreaId area, const base::Ipv4Net& range);
  void as_external_add(const base::Ipv4Net& prefix, const PathType& path_type, Ipv4PathCmn path,
                       std::optional<Metric> fwd_distance = std::nullopt);
  void as_external_del(const base::Ipv4Net& prefix, const PathType& path_type);
  // One redistributed RIB change as this router's own external path
  // (`path_type` names this router as ASBR). A deletion ignores `metric`;
  // an addition without one is logged and dropped.
  void external_redist(const PathType& path_type, std::optional<Metric> metric, const rib::SignalFromRib& signal);
  // Originates again our summary or AS-external LSA `key` from the route
  // that issues it (after its sequence number ran out and the old
  // instance was flushed); false when no route issues it any more. A scan
  // of the table: it happens once in 2^31 instances of an LSA.
  bool reoriginate_own_lsa(OspfInst& ospf_inst, const packet::ospfv2::LsaHdrKey& key) const;
  // Drops every inter-area path via the listed area border routers (only
  // those learned in `area`, when given); only the prefixes that held such
  // a path are stamped and made dirty.
  void abr_del(const std::vector<RouterId>& ids, std::optional<AreaId> area = std::nullopt);
  // Drops every type 1 and type 2 external path via the listed AS boundary
  // routers, in slices: the prefixes the index names for each router now
  // are noted (a router already being dropped starts over from its index),
  // and `asbr_del_slice` drops their paths a bounded number of prefixes
  // per call; as abr_del, only the prefixes that held such a path are
  // stamped and made dirty. Raises EPOCH_PENDING.
  void asbr_del(const std::vector<RouterId>& ids);
  // The next prefixes of the noted routers, oldest router first, at most
  // `budget` of them; each drops its paths via the router it was noted
  // for (a path that went meanwhile is simply not found). Returns how
  // many prefixes it took.
  std::size_t asbr_del_slice(std::size_t budget);
  // Prefixes noted by asbr_del still to be taken. Whoever adds a path via
  // a router that came back waits until none is left: a slice drops
  // whatever path via its router it finds.
  bool asbr_del_pending() const { return !asbr_losses_.empty(); }

  // The epoch: nothing when no amendment and no SPF run happened since the
  // last one. Else evaluates the dirty prefixes and the intra-area
  // prefixes of the areas whose SPF ran, removes the entries left without
  // paths and updates the counters; then moves our own LSAs as the
  // evaluations decided, in their order (network_origin.h), and moves the
  // epoch on. The RIB signals, at most one per evaluated prefix, in
  // evaluation order.
  std::vector<rib::SignalToRib> update_epoch(OspfInst& ospf_inst);

  // Exact-prefix lookups (no longest match).
  const Ipv4PathEntry* get_route_entry(const base::Ipv4Net& prefix) const;
  const Ipv4NetworkPath* get_route_exact(const base::Ipv4Net& prefix) const;
  // One row per entry with a best path, in the table's order (that of
  // first insertion, erased entries' slots reused: unsorted).
  std::vector<Ipv4PathSnapshotEntry> snapshot() const;

  // ---- dirty prefixes: amended since the dirty list was last taken.
  // Each prefix at most once, in the order first amended.
  const std::vector<base::Ipv4Net>& dirty() const { return dirty_; }
  // Hands the dirty prefixes over (each once, only those still in the
  // table) and starts an empty list. The epoch takes the list before it
  // erases entries.
  std::vector<base::Ipv4Net> take_dirty();

  // ---- removal for the epoch, keeping the indexes in step.
  // Forgets the index links of every path the entry holds and what it
  // counts for; call before erasing the entry by other means than
  // erase_entry.
  void index_forget(const base::Ipv4Net& prefix, const Ipv4PathEntry& entry);
  // Removes the entry's intra-area paths, its inter-area set, or its type 1
  // (`type_2` false) or type 2 external set.
  void drop_intra_area(const base::Ipv4Net& prefix, Ipv4PathEntry& entry);
  void drop_inter_area(const base::Ipv4Net& prefix, Ipv4PathEntry& entry);
  void drop_external(const base::Ipv4Net& prefix, Ipv4PathEntry& entry, bool type_2);
  // Removes the entry; returns the iterator after it. An entry still on
  // the dirty list leaves it (a linear search, which the epoch avoids by
  // taking the list first).
  Db::iterator erase_entry(Db::iterator it);

  // ---- the reverse indexes (read only).
  const RouterIndex& abr_index() const { return abr_index_; }
  const RouterIndex& asbr_index() const { return asbr_index_; }
  const AreaIndex& area_index() const { return area_index_; }
  // The networks whose intra- or inter-area best path the last epoch
  // changed (added, moved or removed), whether or not the RIB heard of it;
  // empty after an epoch that had nothing to do.
  const std::vector<base::Ipv4Net>& internal_changed() const { return internal_changed_; }

 private:
  void mark_dirty(const base::Ipv4Net& prefix, Ipv4PathEntry& entry);
  // An amendment with a path (item_amend's first case).
  void amend_path(const base::Ipv4Net& given, const PathType& path_type, Ipv4PathCmn&& path,
                  OptMetric fwd_distance);
  // The same for an intra-area path.
  void amend_intra(const base::Ipv4Net& given, const PathType& path_type, IntraPathCmn&& path);
  void amend_intra_with_path(const base::Ipv4Net& prefix, Ipv4PathEntry& entry, const PathType& path_type,
                             IntraPathCmn&& path);
  // Gives a new (empty) entry its first path (not an intra-area one).
  void fill_new_entry(const base::Ipv4Net& prefix, Ipv4PathEntry& entry, const PathType& path_type,
                      Ipv4PathCmn&& path, OptMetric fwd_distance);
  void amend_with_path(const base::Ipv4Net& prefix, Ipv4PathEntry& entry, const PathType& path_type,
                       Ipv4PathCmn path, OptMetric fwd_distance);
  void amend_delete(const base::Ipv4Net& prefix, Ipv4PathEntry& entry, const PathType& path_type);
  // The index set of `area`, made (with the reserve hint's room) when
  // missing.
  PrefixSet* area_set_of(AreaId area);
  void link_area(AreaId area, const base::Ipv4Net& prefix);
  void unlink_area(AreaId area, const base::Ipv4Net& prefix);
  void link_abr(RouterId abr, const base::Ipv4Net& prefix);
  void link_asbr(RouterId asbr, const base::Ipv4Net& prefix);
  void unlink_abr(RouterId abr, const base::Ipv4Net& prefix);
  // Unlinks unless the entry still holds a path via `asbr` in either
  // external set.
  void unlink_asbr(RouterId asbr, const base::Ipv4Net& prefix, const Ipv4PathEntry& entry);
  // Takes the entry's last contribution out of `db_count`, or puts its
  // present one in (and remembers it).
  void count_out(Ipv4PathEntry& entry);
  void count_in(Ipv4PathEntry& entry);

  std::vector<base::Ipv4Net> dirty_;
  // An AS boundary router asbr_del was given, and the prefixes that held
  // a path via it then; those before `next` are taken.
  struct AsbrLoss {
    RouterId asbr;
    std::vector<base::Ipv4Net> prefixes;
    std::size_t next = 0;
  };
  // In the order asbr_del noted them, one per router.
  std::vector<AsbrLoss> asbr_losses_;
  RouterIndex abr_index_;
  RouterIndex asbr_index_;
  AreaIndex area_index_;
  std::vector<base::Ipv4Net> internal_changed_;
  // The last reserve_intra_area hint: the room the area's index set gets
  // when its first prefix creates it.
  AreaId reserve_area_;
  std::size_t reserve_prefixes_ = 0;
  // The index set area_set_of gave last, while its area is indexed. A
  // copied or moved table starts without it (and so does the table moved
  // from): the pointer names a node of this table's index.
  struct AreaSetCache {
    AreaId area;
    PrefixSet* set = nullptr;
    AreaSetCache() = default;
    AreaSetCache(const AreaSetCache&) {}
    AreaSetCache(AreaSetCache&& o) noexcept { o.set = nullptr; }
    AreaSetCache& operator=(const AreaSetCache&) {
      set = nullptr;
      return *this;
    }
    AreaSetCache& operator=(AreaSetCache&& o) noexcept {
      set = nullptr;
      o.set = nullptr;
      return *this;
    }
  };
  AreaSetCache area_set_;
};

}  // namespace quarnrtd::ospf::route::network

QUARNRTD_DEBUG_FORMATTER(quarnrtd::ospf::route::network::CountByPathType)
QUARNRTD_DEBUG_FORMATTER(quarnrtd::ospf::route::network::IntraAreaPath)
QUARNRTD_DEBUG_FORMATTER(quarnrtd::ospf::route::network::InterAreaPath)
QUARNRTD_DEBUG_FORMATTER(quarnrtd::ospf::route::network::InterAreaPaths)
QUARNRTD_DEBUG_FORMATTER(quarnrtd::ospf::route::network::ExternalPath)
QUARNRTD_DEBUG_FORMATTER(quarnrtd::ospf::route::network::ExternalPaths)
QUARNRTD_DEBUG_FORMATTER(quarnrtd::ospf::route::network::NetworkRouteLsa)
QUARNRTD_DEBUG_FORMATTER(quarnrtd::ospf::route::network::Ipv4NetworkPath)
QUARNRTD_DEBUG_FORMATTER(quarnrtd::ospf::route::network::Ipv4PathEntry)
QUARNRTD_DEBUG_FORMATTER(quarnrtd::ospf::route::network::Ipv4PathSnapshotEntry)
