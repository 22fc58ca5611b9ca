// The router route table: this router's paths to the other area border
// routers (ABRs) and AS boundary routers (ASBRs). The inter-area
// calculation asks it for the path to an ABR in an area, the AS-external
// calculation for the path to an ASBR.
//
// Paths come from two producers and are kept apart: SPF of an area adds one
// intra-area path per (router, area) together with the class that area's
// Router-LSA gives the router; the inter-area calculation adds and deletes
// inter-area paths learned from ASBR-summary LSAs. Amendments only mark the
// table; the epoch then drops intra-area paths that their area's SPF did
// not confirm, chooses each router's best path and class, originates,
// moves or flushes our ASBR-summaries and reports which ABRs and ASBRs came,
// changed or went. Lookups see only what the last epoch chose, so a
// calculation in progress never sees half of an SPF run.
//
// A router's class is never frozen: it is the union of the classes of its
// intra-area paths, plus ASBR while ASBR-summaries advertise it, so a
// router that drops its B or E bit stops being an ABR or ASBR at the next
// epoch even while it stays reachable.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/src/bitset.h"
#include "base/src/debug.h"
#include "base/src/log_limit.h"
#include "packet/src/ospf.h"
#include "src/ospf/route/path.h"
#include "src/rib/types.h"

namespace quarnrtd::ospf {
class OspfInst;
}

namespace quarnrtd::ospf::route::router {

using packet::ospf::AreaId;
using packet::ospf::Metric;
using packet::ospf::RouterClass;
using packet::ospf::RouterId;

struct RouterDbStatusTag {
  static constexpr std::array<base::BitName, 1> names{{{0x01, "EPOCH_PENDING"}}};
  static constexpr std::string_view empty = "EMPTY";
};
using RouterDbStatus = base::NamedBits<RouterDbStatusTag>;
namespace router_db_status {
inline constexpr RouterDbStatus EMPTY{0x00};
// An amendment happened since the last epoch.
inline constexpr RouterDbStatus EPOCH_PENDING{0x01};
}  // namespace router_db_status

// How one path ranks against another.
enum class PathCmp : std::uint8_t { Better = 0, Worse = 1, Same = 2 };
std::string_view name(PathCmp c);
inline void debug_fmt(std::string& out, PathCmp c) { out.append(name(c)); }

// A path to a router.
struct Ipv4RouterPath {
  // The area whose SPF found the path, or the area of the ASBR-summary.
  AreaId associated_area;
  // The advertising ABR of an inter-area path; none for an intra-area
  // path and for an inter-area best path merged from equal paths.
  std::optional<RouterId> abr_router_id;
  Ipv4PathCmn cmn;

  // Lower metric is Better; on equal metric the numerically higher area is
  // Better; equal areas are the Same. Next hops and ABR are not compared.
  PathCmp path_cmp(const Ipv4RouterPath& other) const;
  // Metric, area and next hops equal (ABR and next-hop area ignored).
  bool same(const Ipv4RouterPath& other) const;

  // Ipv4RouterPath { associated_area: AreaId(0.0.0.1), abr_router_id: None, cmn: Ipv4PathCmn { .. } }
  void debug_fmt(std::string& out) const;
  bool operator==(const Ipv4RouterPath&) const = default;
};

// The kind of path an amendment carries, with the class of the router it
// leads to (inter-area paths always lead to an ASBR).
struct Ipv4RouterPathType {
  enum class Kind : std::uint8_t { IntraArea, InterArea };
  Kind kind = Kind::IntraArea;
  RouterClass router_class;

  static Ipv4RouterPathType intra_area(RouterClass c) { return {Kind::IntraArea, c}; }
  static Ipv4RouterPathType inter_area(RouterClass c) { return {Kind::InterArea, c}; }
  // IntraArea(ABR | ASBR), InterArea(ASBR)
  void debug_fmt(std::string& out) const;
  bool operator==(const Ipv4RouterPathType&) const = default;
};

// The path SPF of one area found, with the class that area's Router-LSA
// gives the router.
struct IntraAreaPath {
  Ipv4RouterPath path;
  RouterClass router_class;
  // Cleared by every SPF amendment, set by the epoch once the path's area
  // has run SPF: still set at the next run's epoch means that run no
  // longer reached the router.
  bool implicit_del = false;

  static IntraAreaPath make(const Ipv4RouterPath& path, RouterClass router_class, RouterId log_router_id);
  // A new SPF result for the same area.
  void amend(const Ipv4RouterPath& new_path, RouterClass new_class, RouterId log_router_id);
  // The path if it survives this epoch (its area did not run, or the run
  // confirmed it); marks it for the next run of its area.
  std::optional<Ipv4RouterPath> epoch(const std::vector<AreaId>& spf_has_run);

  // IntraAreaPath { path: .., class: ABR, implicit_del: false }
  void debug_fmt(std::string& out) const;
};

// The paths learned from ASBR-summary LSAs: at most one per (area, ABR),
// in the order they were added.
struct InterAreaPaths {
  std::vector<Ipv4RouterPath> paths;
  // A deletion left the list empty.
  bool explicit_del = false;

  static InterAreaPaths make(const Ipv4RouterPath& path, RouterId log_router_id);
  void amend(const Ipv4RouterPath& new_path, RouterId log_router_id);
  void del(const Ipv4RouterPath& path, RouterId log_router_id);
  // Drops the paths via these ABRs learned in `associated_area` (none:
  // in every area). A router without such a path is skipped.
  void delete_multi(std::optional<AreaId> associated_area, const std::vector<RouterId>& abr_router_ids,
                    RouterId log_router_id);
  std::optional<std::size_t> find_associated_area_index(AreaId associated_area, RouterId abr_router_id) const;
  // The best of the paths; equal paths of one area via several ABRs are
  // merged (no ABR, union of next hops).
  std::optional<Ipv4RouterPath> create_best_path() const;
  std::optional<Ipv4RouterPath> epoch(RouterId log_router_id) const;

  // InterAreaPaths { paths: [..], explicit_del: false }
  void debug_fmt(std::string& out) const;
};

// Everything known about one router.
struct RouterEntry {
  // Derived from the paths held now (see the file comment).
  RouterClass router_class;
  // One per area, ordered by area id.
  std::vector<IntraAreaPath> intra_area;
  std::optional<InterAreaPaths> inter_area;
  // What the last epoch chose: the best path, the class, and the
  // intra-area path of each area (ordered by area id). Lookups read these.
  std::optional<Ipv4RouterPath> current_best_path;
  RouterClass current_class;
  std::vector<Ipv4RouterPath> current_intra_area;

  static RouterEntry make(const Ipv4RouterPathType& path_type, const Ipv4RouterPath& path, RouterId log_router_id);
  void amend_entry(const Ipv4RouterPathType& path_type, const Ipv4RouterPath& path, RouterId log_router_id);
  void delete_entry(const Ipv4RouterPathType& path_type, const Ipv4RouterPath& path, RouterId log_router_id);
  void amend_entry_private(const Ipv4RouterPathType& path_type, const Ipv4RouterPath& path, bool del,
                           RouterId log_router_id);
  void abr_del(std::optional<AreaId> associated_area, const std::vector<RouterId>& abr_ids, RouterId log_router_id);
  // Drops unconfirmed intra-area paths and emptied inter-area sets,
  // recomputes the class and returns the new best path. The current
  // fields are left to the caller.
  std::optional<Ipv4RouterPath> epoch(const std::vector<AreaId>& spf_has_run, RouterId log_router_id);
  // The intra-area path of `area`, if any.
  const IntraAreaPath* intra_area_path(AreaId area) const;
  // Union of the intra-area paths' classes, plus ASBR while an inter-area
  // path is held.
  RouterClass derived_class() const;
  bool has_paths() const { return !intra_area.empty() || inter_area.has_value(); }

  // RouterEntry { class, intra_area, inter_area, current_best_path, current_class, current_intra_area }
  void debug_fmt(std::string& out) const;
};

// One row of the router-routes view.
struct Ipv4RouterPathSnapshotEntry {
  RouterId router_id;
  // The entry's current best path; valid until the table next changes.
  const Ipv4RouterPath* ipv4_router_path = nullptr;

  void debug_fmt(std::string& out) const;
};

// An ABR that lost its path in one area.
struct AbrAreaLoss {
  AreaId area;
  RouterId abr;
  // AbrAreaLoss { area: AreaId(0.0.0.0), abr: RouterId(10.0.0.2) }
  void debug_fmt(std::string& out) const;
  bool operator==(const AbrAreaLoss&) const = default;
};

// The ABRs and ASBRs that an epoch found changed, each list in table order.
struct RouterEpochChanges {
  // Became ABR-reachable, or the best path or the path of some area
  // changed.
  std::vector<RouterId> abr_updated;
  // No longer reachable, or no longer an ABR.
  std::vector<RouterId> abr_unreachable;
  std::vector<RouterId> asbr_updated;
  std::vector<RouterId> asbr_unreachable;
  // ABRs still reachable (so also in `abr_updated`) that lost their path
  // in an area: the ABR no longer leads anywhere from there.
  std::vector<AbrAreaLoss> abr_area_lost;

  bool empty() const {
    return abr_updated.empty() && abr_unreachable.empty() && asbr_updated.empty() && asbr_unreachable.empty() &&
           abr_area_lost.empty();
  }
  // Appends the lists of a later epoch of the same pass.
  void append(RouterEpochChanges&& later);
  void debug_fmt(std::string& out) const;
};

// A router's current class and best path.
struct RouterBest {
  RouterClass router_class;
  const Ipv4RouterPath& path;
};

class RouterDb {
 public:
  static RouterDb make(RouterId my_router_id);

  // SPF of `area_id` has run (called after its spf_add calls).
  void mark_spf_as_run(AreaId area_id);
  // A router SPF reached, with the class its Router-LSA in the path's area
  // gives it; the path's area and next-hop area are that area.
  void spf_add(RouterId router_id, RouterClass router_class, Ipv4RouterPath path);
  // A path to an ASBR learned from an ASBR-summary (ABR id required).
  void summary_add(RouterId asbr_router_id, Ipv4RouterPath path);
  void summary_del(RouterId asbr_router_id, AreaId associated_area, RouterId abr_router_id);
  void item_amend(RouterId router_id, const Ipv4RouterPathType& path_type, Ipv4RouterPath path);
  void item_delete(RouterId router_id, const Ipv4RouterPathType& path_type, Ipv4RouterPath path);

  // Runs when something changed or an SPF ran; otherwise returns four
  // empty lists at once. Originates, moves and flushes our ASBR-summaries
  // as ASBR best paths come, change and go.
  RouterEpochChanges update_epoch(OspfInst& ospf_inst);
  // Drops the inter-area paths of `associated_area` (none: of every area)
  // via these ABRs.
  void abr_del(std::optional<AreaId> associated_area, const std::vector<RouterId>& abr_ids);

  std::optional<RouterBest> get_current_best(RouterId router_id) const;
  // The current intra-area path of `associated_area` to `router_id` while
  // it is an ABR; null otherwise.
  const Ipv4RouterPath* get_abr(RouterId router_id, AreaId associated_area) const;
  // The current best path to `router_id` while it is an ASBR; null
  // otherwise.
  const Ipv4RouterPath* get_asbr(RouterId router_id) const;
  // Every router with a current best path, in table order.
  std::vector<Ipv4RouterPathSnapshotEntry> snapshot() const;

  // RouterDb { my_router_id, status, spf_has_run, epoch, db } (db ordered
  // by router id).
  void debug_fmt(std::string& out) const;

  RouterId my_router_id;
  RouterDbStatus status;
  // Areas whose SPF ran since the last epoch, in run order.
  std::vector<AreaId> spf_has_run;
  rib::Epoch epoch;
  std::unordered_map<RouterId, RouterEntry> db;

 private:
  // The lines of ASBRs that become reachable and unreachable, a line a
  // second each: a neighbour that starts its adjacency over again and
  // again takes the ASBRs behind it away and back each time.
  std::array<base::log::LogLimiter, 2> asbr_reach_log_;

  void item_amend_private(RouterId router_id, const Ipv4RouterPathType& path_type, Ipv4RouterPath path, bool del);
};

}  // namespace quarnrtd::ospf::route::router

QUARNRTD_DEBUG_FORMATTER(quarnrtd::ospf::route::router::PathCmp)
QUARNRTD_DEBUG_FORMATTER(quarnrtd::ospf::route::router::Ipv4RouterPath)
QUARNRTD_DEBUG_FORMATTER(quarnrtd::ospf::route::router::Ipv4RouterPathType)
QUARNRTD_DEBUG_FORMATTER(quarnrtd::ospf::route::router::IntraAreaPath)
QUARNRTD_DEBUG_FORMATTER(quarnrtd::ospf::route::router::InterAreaPaths)
QUARNRTD_DEBUG_FORMATTER(quarnrtd::ospf::route::router::RouterEntry)
QUARNRTD_DEBUG_FORMATTER(quarnrtd::ospf::route::router::Ipv4RouterPathSnapshotEntry)
QUARNRTD_DEBUG_FORMATTER(quarnrtd::ospf::route::router::AbrAreaLoss)
QUARNRTD_DEBUG_FORMATTER(quarnrtd::ospf::route::router::RouterEpochChanges)
QUARNRTD_DEBUG_FORMATTER(quarnrtd::ospf::route::router::RouterDb)
