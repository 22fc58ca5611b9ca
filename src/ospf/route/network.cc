// The network route table itself: its paths' text forms, the path sets'
// deletions, the amendments, the lookups, the dirty list, the reverse
// indexes and the counters. The epoch that chooses the best paths is in
// network_epoch.cc, the origination of our LSAs it decides on in
// network_origin.cc.
//
// Every amendment raises EPOCH_PENDING first (also one that changes
// nothing), then stamps the entry and puts it on the dirty list, then
// changes the paths and, last, the reverse indexes, so that the indexes
// always name exactly the prefixes that hold a path via each router or of
// each area. Amendments never choose a best path; the epoch does.

#include "src/ospf/route/network.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "base/src/log.h"

namespace quarnrtd::ospf::route::network {

static constexpr std::string_view LOG_TARGET = "quarnrtd::ospf::route::network";

namespace {

// A path without next hops becomes a discard route. The flags are worked out first, because the
// path is moved into the result afterwards.
InterAreaPath make_inter_area_path(const PathType& pt, Ipv4PathCmn path) {
  const InterAreaFlags flags = path.ipv4_nhs.empty() ? inter_area_flags::DISCARD_ROUTE : inter_area_flags::EMPTY;
  return InterAreaPath{pt.router_id, pt.area, flags, std::move(path)};
}

// What one entry adds to (or takes from) the counters: `kind` 1..4 names
// the counter of its most preferred kind (0 none), `originate` the number
// of its external sets carrying our own route.
void adjust_counts(CountByPathType& c, std::uint8_t kind, std::uint8_t originate, bool add) {
  // Indexed by kind, with a null in place 0 that the test below never follows. The counters are
  // unsigned, so a subtraction has to mirror an earlier addition with the same kind and originate,
  // or they wrap around.
  std::uint64_t* by_kind[] = {nullptr, &c.intra_area, &c.inter_area, &c.extern_type_1, &c.extern_type_2};
  if (kind != 0 && kind < 5) *by_kind[kind] = add ? *by_kind[kind] + 1 : *by_kind[kind] - 1;
  c.extern_originate = add ? c.extern_originate + originate : c.extern_originate - originate;
}

}  // namespace

// ---------------------------------------------------------------- text forms

void CountByPathType::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "CountByPathType")
      .field("intra_area", intra_area)
      .field("inter_area", inter_area)
      .field("extern_type_1", extern_type_1)
      .field("extern_type_2", extern_type_2)
      .field("extern_originate", extern_originate)
      .finish();
}

void IntraAreaPath::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "IntraAreaPath")
      .field("area_id", area_id)
      .field("route_type", route_type)
      .field("implicit_del", implicit_del)
      .field("cmn", cmn)
      .finish();
}

void InterAreaPath::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "InterAreaPath")
      .field("abr_router_id", abr_router_id)
      .field("associated_area", associated_area)
      .field("flags", flags)
      .field("cmn", cmn)
      .finish();
}

void InterAreaPaths::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "InterAreaPaths").field("paths", paths).field("explicit_del", explicit_del).finish();
}

void OptMetric::debug_fmt(std::string& out) const {
  // The value is held in a local so that its address stays good during the call; a null pointer
  // stands for no metric.
  const std::optional<Metric> m = get();
  base::debug_some_or_none(out, m ? &*m : nullptr);
}

void ExternalPath::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "ExternalPath")
      .field("asbr_router_id", asbr_router_id)
      .field("cmn", cmn)
      .field("fwd_distance", fwd_distance)
      .finish();
}

void ExternalPaths::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "ExternalPaths")
      .field("paths", paths)
      .field("explicit_del", explicit_del)
      .field("track_lsa_originated", track_lsa_originated)
      .finish();
}

void NetworkRouteLsa::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "NetworkRouteLsa")
      .field("lsa_key", lsa_key)
      .field("metric", metric)
      .field("path_type", path_type)
      .field("ipv4_nhs_area_id", ipv4_nhs_area_id)
      .finish();
}

void Ipv4NetworkPath::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "Ipv4NetworkPath")
      .field("rib_suppress", rib_suppress)
      .field("metric", metric)
      .field("ipv4_nhs", ipv4_nhs)
      .field("lsa_originated", lsa_originated)
      .finish();
}

void Ipv4PathEntry::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "Ipv4PathEntry")
      .field("epoch", epoch)
      .field("intra_area", intra_area)
      .field("intra_area_chosen", intra_area_chosen())
      .field("inter_area", inter_area)
      .field("extern_type_1", extern_type_1)
      .field("extern_type_2", extern_type_2)
      .field("current_best_path", current_best_path)
      .finish();
}

// The snapshot entry holds pointers into the table, so it can be printed only while the route it
// names is still there unchanged.
void Ipv4PathSnapshotEntry::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "Ipv4PathSnapshotEntry").field("ipv4_net", *ipv4_net).field("ipv4_path", *ipv4_path).finish();
}

// ---------------------------------------------------------------- path sets

std::vector<RouterId> InterAreaPaths::delete_multi(const base::Ipv4Net& prefix, std::span<const RouterId> ids,
                                                   std::optional<AreaId> area) {
  // Returns the routers whose path was really erased, so that the caller unlinks just those from
  // the reverse index. Each ID removes at most one path, and an unknown ID is passed over.
  std::vector<RouterId> removed;
  for (const RouterId id : ids) {
    auto it = std::find_if(paths.begin(), paths.end(), [&](const InterAreaPath& p) {
      // Without an area the router alone decides; with one, a path by the same router learned in
      // another area stays.
      return p.abr_router_id == id && (!area || p.associated_area == *area);
    });
    if (it == paths.end()) continue;
    QDEBUG("Inter-Area Network Route Delete {} {}", prefix, *it);
    removed.push_back(id);
    paths.erase(it);
  }
  // The emptied set stays in the entry, marked, rather than being reset here. The mark is also set
  // if the set was already empty before the call.
  if (paths.empty()) explicit_del = true;
  return removed;
}

// The pointer goes into the vector, so it must not be kept across a change of the paths.
const InterAreaPath* InterAreaPaths::find(RouterId abr) const {
  for (const auto& p : paths) {
    if (p.abr_router_id == abr) return &p;
  }
  return nullptr;
}

// Works like the inter-area deletion, but has no area filter: an external path is known by its
// ASBR alone.
std::vector<RouterId> ExternalPaths::delete_multi(const base::Ipv4Net& prefix, std::span<const RouterId> ids) {
  std::vector<RouterId> removed;
  for (const RouterId id : ids) {
    auto it = std::find_if(paths.begin(), paths.end(), [&](const ExternalPath& p) { return p.asbr_router_id == id; });
    if (it == paths.end()) continue;
    QDEBUG("External Route Delete {} {}", prefix, *it);
    removed.push_back(id);
    paths.erase(it);
  }
  if (paths.empty()) explicit_del = true;
  return removed;
}

const ExternalPath* ExternalPaths::find(RouterId asbr) const {
  for (const auto& p : paths) {
    if (p.asbr_router_id == asbr) return &p;
  }
  return nullptr;
}

// ---------------------------------------------------------------- amendment

void Ipv4RouteDb::item_amend(const base::Ipv4Net& given, const PathType& path_type,
                             std::optional<Ipv4PathCmn> path, std::optional<Metric> fwd_distance) {
  // A path given means add or update; none means delete. The delete below uses a plain lookup, so
  // that it never creates an entry for an unknown prefix.
  if (path) {
    amend_path(given, path_type, std::move(*path), fwd_distance);
    return;
  }
  status.insert(ipv4_route_db_status::EPOCH_PENDING);
  // One entry per network, whatever host bits a producer left in.
  const base::Ipv4Net prefix = given.trunc();
  auto it = db.find(prefix);
  if (it == db.end()) {
    QERROR("Route Delete: No route found {} {}", prefix, path_type);
    return;
  }
  Ipv4PathEntry& entry = it->second;
  // The stamp and the dirty mark are set before it is known whether a path goes, so a delete that
  // finds no matching path still puts the entry on the dirty list.
  entry.epoch = epoch;
  mark_dirty(it->first, entry);
  amend_delete(prefix, entry, path_type);
}

void Ipv4RouteDb::amend_path(const base::Ipv4Net& given, const PathType& path_type, Ipv4PathCmn&& path,
                             OptMetric fwd_distance) {
  // Intra-area paths have their own merge rules and index, and carry no forwarding distance, so
  // they leave here. Below this point the kind is inter-area or external, which the two-way choice
  // of index relies on.
  if (path_type.kind == PathType::Kind::IntraArea) {
    amend_intra(given, path_type, IntraPathCmn(path));
    return;
  }
  status.insert(ipv4_route_db_status::EPOCH_PENDING);
  const base::Ipv4Net prefix = given.trunc();
  // One lookup for both cases: a new entry is built in the slot the
  // lookup made.
  auto [it, vacant] = db.try_emplace(prefix);
  if (vacant) {
    // Also stamps the epoch, so the vacant branch needs no stamp of its own.
    fill_new_entry(prefix, it->second, path_type, std::move(path), fwd_distance);
    QDEBUG("Route Entry Vacant: Route insert {} -> {}", prefix, it->second);
    mark_dirty(it->first, it->second);
    if (path_type.kind == PathType::Kind::InterArea) {
      link_abr(path_type.router_id, prefix);
    } else {
      // Type 1 and type 2 paths share one ASBR index; unlink_asbr accounts for that when a link is
      // to go.
      link_asbr(path_type.router_id, prefix);
    }
    return;
  }
  Ipv4PathEntry& entry = it->second;
  entry.epoch = epoch;
  mark_dirty(it->first, entry);
  amend_with_path(prefix, entry, path_type, std::move(path), fwd_distance);
}

// Takes one SPF result for one area. A vacant entry gets the path directly; an existing one is
// handed to amend_intra_with_path, which compares costs within the area.
void Ipv4RouteDb::amend_intra(const base::Ipv4Net& given, const PathType& path_type, IntraPathCmn&& path) {
  status.insert(ipv4_route_db_status::EPOCH_PENDING);
  const base::Ipv4Net prefix = given.trunc();
  // The path also goes into its area's index: the index's slot is asked
  // for now, so that its cache miss overlaps the table's own.
  PrefixSet* area_set = area_set_of(path_type.area);
  // Looking up the set may have created it. It does not stay empty: either this call inserts the
  // prefix, or the entry already has a path of this area and is linked.
  area_set->prefetch(prefix);
  auto [it, vacant] = db.try_emplace(prefix);
  Ipv4PathEntry& entry = it->second;
  entry.epoch = epoch;
  if (vacant) {
    // Hops are sorted before they are stored, here and wherever amend_intra_with_path stores a
    // fresh list.
    sort_nhs(path.ipv4_nhs);
    // Built in its place: the hops are copied once, not moved through a
    // temporary.
    entry.intra_area.emplace_back(path_type.area, path_type.intra_type, false, std::move(path));
    QDEBUG("Route New {} {} -> {}", prefix, path_type, entry.intra_area.front());
    QDEBUG("{} New path entry {} -> {}", path_type, prefix, entry);
    QDEBUG("Route Entry Vacant: Route insert {} -> {}", prefix, entry);
    mark_dirty(it->first, entry);
    // The pointer from area_set_of is still good, because nothing since then has taken an area out
    // of the index.
    area_set->insert(prefix);
    return;
  }
  mark_dirty(it->first, entry);
  amend_intra_with_path(prefix, entry, path_type, std::move(path));
}

// Only builds the path set and stamps the entry; the dirty mark and the reverse index are left to
// amend_path. The slot must be freshly made, as the set is assigned without looking at what was
// there.
void Ipv4RouteDb::fill_new_entry(const base::Ipv4Net& prefix, Ipv4PathEntry& entry, const PathType& path_type,
                                 Ipv4PathCmn&& path, OptMetric fwd_distance) {
  entry.epoch = epoch;
  switch (path_type.kind) {
    case PathType::Kind::IntraArea:
      // amend_intra's.
      return;
    case PathType::Kind::InterArea: {
      entry.inter_area = InterAreaPaths{{make_inter_area_path(path_type, std::move(path))}, false};
      QDEBUG("{} Route New Path {} -> {}", path_type, prefix, *entry.inter_area);
      break;
    }
    case PathType::Kind::ExternType1:
    case PathType::Kind::ExternType2: {
      auto& set = path_type.kind == PathType::Kind::ExternType1 ? entry.extern_type_1 : entry.extern_type_2;
      // The two flags are explicit_del and track_lsa_originated: a new set is neither deleted nor
      // tied to an LSA of ours.
      set = ExternalPaths{{ExternalPath{path_type.router_id, std::move(path), fwd_distance}}, false, false};
      QDEBUG("{} Route New Path {} -> {}", path_type, prefix, *set);
      break;
    }
  }
  QDEBUG("{} New path entry {} -> {}", path_type, prefix, entry);
}

// Decides between adding, replacing, merging and ignoring. With a stored metric of 20 that is
// still current, a new 20 joins its hops to the stored ones, a new 10 replaces them and a new 30
// changes nothing.
void Ipv4RouteDb::amend_intra_with_path(const base::Ipv4Net& prefix, Ipv4PathEntry& entry, const PathType& path_type,
                                        IntraPathCmn&& path) {
  // One path per area: another area's SPF never touches this one's.
  auto pos = std::lower_bound(entry.intra_area.begin(), entry.intra_area.end(), path_type.area,
                              [](const IntraAreaPath& p, AreaId a) { return p.area_id < a; });
  // The paths are sorted by area, and the insert keeps them so: with areas 0 and 2 stored, the
  // search for area 1 stops at area 2 and the new path goes in front of it. Without that order
  // lower_bound could miss an existing path and add a second one.
  if (pos == entry.intra_area.end() || pos->area_id != path_type.area) {
    sort_nhs(path.ipv4_nhs);
    // The insert may move the vector's storage, so `pos` is taken anew from its result before it
    // is logged.
    pos = entry.intra_area.insert(pos, IntraAreaPath{path_type.area, path_type.intra_type, false, std::move(path)});
    QDEBUG("Route New {} {} -> {}", prefix, path_type, *pos);
    link_area(path_type.area, prefix);
    return;
  }
  IntraAreaPath& cur = *pos;
  if (cur.implicit_del) {
    // The epoch has used the stored path; this is SPF's fresh result for
    // the area, which replaces it whatever its cost.
    QDEBUG("Route Amend (Vacant) {}: {} {}", prefix, path_type.intra_type, base::dbg(path.ipv4_nhs));
    // Cleared so that a second result of equal cost from the same SPF run is merged with this one
    // instead of replacing it.
    cur.implicit_del = false;
    cur.route_type = path_type.intra_type;
    sort_nhs(path.ipv4_nhs);
    // The whole common part is taken over, the next-hop area included, unlike in the cheaper-path
    // case below.
    cur.cmn = std::move(path);
  } else if (path.metric == cur.cmn.metric) {
    QDEBUG("Route Amend (ECMP) {}: current {} {} merge {} {}", prefix, cur.route_type, base::dbg(cur.cmn.ipv4_nhs),
           path_type.intra_type, base::dbg(path.ipv4_nhs));
    // Equal cost joins the route types as well as the hops, so the stored path shows both origins.
    cur.route_type.insert(path_type.intra_type);
    merge_nhs(cur.cmn.ipv4_nhs, path.ipv4_nhs);
  } else if (cur.cmn.metric > path.metric) {
    QDEBUG("Route Amend (Replace) {}: existing metric {} > new metric {}, remove {} replace with {}", prefix,
           cur.cmn.metric, path.metric, base::dbg(cur.cmn.ipv4_nhs), base::dbg(path.ipv4_nhs));
    // The next-hop area stays that of the stored path.
    cur.route_type = path_type.intra_type;
    cur.cmn.metric = path.metric;
    sort_nhs(path.ipv4_nhs);
    cur.cmn.ipv4_nhs = std::move(path.ipv4_nhs);
  } else {
    // The entry has still been stamped and marked dirty by amend_intra, so the epoch looks at it
    // although its paths are the same.
    QDEBUG("Route Amend (Ignore): {} metric increased from {} -> {}: nhs {}", prefix, cur.cmn.metric, path.metric,
           base::dbg(path.ipv4_nhs));
  }
}

// Adds or updates one inter-area or external path of an existing entry. A router is linked to the
// prefix only when its path is new; an update finds the link already there.
void Ipv4RouteDb::amend_with_path(const base::Ipv4Net& prefix, Ipv4PathEntry& entry, const PathType& path_type,
                                  Ipv4PathCmn path, OptMetric fwd_distance) {
  switch (path_type.kind) {
    case PathType::Kind::IntraArea:
      // amend_intra's.
      return;
    case PathType::Kind::InterArea: {
      // No set yet: the new one starts with this path alone, and the link is made here because the
      // common code below is skipped.
      if (!entry.inter_area) {
        entry.inter_area = InterAreaPaths{{make_inter_area_path(path_type, std::move(path))}, false};
        QDEBUG("{} Route New Path {} -> {}", path_type, prefix, *entry.inter_area);
        link_abr(path_type.router_id, prefix);
        return;
      }
      // The set may be present but empty, left by an earlier delete; the search then finds nothing
      // and the path is added as new.
      InterAreaPaths& set = *entry.inter_area;
      InterAreaPath fresh = make_inter_area_path(path_type, std::move(path));
      // One path per border router: the area is not part of the match.
      auto it = std::find_if(set.paths.begin(), set.paths.end(),
                             [&](const InterAreaPath& p) { return p.abr_router_id == fresh.abr_router_id; });
      if (it != set.paths.end()) {
        QDEBUG("{} Update {} {} -> {}", path_type, prefix, *it, fresh);
        *it = std::move(fresh);
      } else {
        QDEBUG("{} Add {} {}", path_type, prefix, fresh);
        set.paths.push_back(std::move(fresh));
        link_abr(path_type.router_id, prefix);
      }
      // A set emptied by a delete and filled again before it was dropped must lose its deletion
      // mark, or it would look deleted while holding a path.
      set.explicit_del = false;
      return;
    }
    case PathType::Kind::ExternType1:
    case PathType::Kind::ExternType2: {
      auto& opt = path_type.kind == PathType::Kind::ExternType1 ? entry.extern_type_1 : entry.extern_type_2;
      if (!opt) {
        opt = ExternalPaths{{ExternalPath{path_type.router_id, std::move(path), fwd_distance}}, false, false};
        QDEBUG("{} Route New Path {} -> {}", path_type, prefix, *opt);
        // The router may already be linked through a path of the other external type; the index is
        // a set, so linking twice does no harm.
        link_asbr(path_type.router_id, prefix);
        return;
      }
      ExternalPaths& set = *opt;
      ExternalPath fresh{path_type.router_id, std::move(path), fwd_distance};
      auto it = std::find_if(set.paths.begin(), set.paths.end(),
                             [&](const ExternalPath& p) { return p.asbr_router_id == fresh.asbr_router_id; });
      if (it != set.paths.end()) {
        QDEBUG("{} Update {} {} -> {}", path_type, prefix, *it, fresh);
        *it = std::move(fresh);
      } else {
        QDEBUG("{} Add {} {}", path_type, prefix, fresh);
        set.paths.push_back(std::move(fresh));
        link_asbr(path_type.router_id, prefix);
      }
      // As for inter-area sets, the fresh path cancels an earlier deletion mark.
      // track_lsa_originated is left as it was.
      set.explicit_del = false;
      // Sorted after an update as well as after an addition, since new values can change a path's
      // place. Inter-area paths, in contrast, keep the order in which they were added.
      std::sort(set.paths.begin(), set.paths.end());
      return;
    }
  }
}

// Removes one router's path from the set of the given kind. The entry itself stays in the table
// even if that was its last path; erase_entry is the way out.
void Ipv4RouteDb::amend_delete(const base::Ipv4Net& prefix, Ipv4PathEntry& entry, const PathType& path_type) {
  QDEBUG("Route Amend: Delete {} {}", prefix, entry);
  const RouterId id = path_type.router_id;
  switch (path_type.kind) {
    case PathType::Kind::IntraArea:
      // Intra-area paths go only when their area's SPF stops confirming
      // them (the epoch's implicit deletion).
      QERROR("{} Explicit Delete signalled {}", path_type, prefix);
      return;
    case PathType::Kind::InterArea: {
      if (!entry.inter_area) {
        QERROR("{} Route Amend Delete {} missing InterArea entry", path_type, prefix);
        return;
      }
      // A single ID is passed as a span of one, so the loop runs at most once. It does not run if
      // the router had no path here, and the index is then left alone. No area is given, so the
      // router decides alone.
      for (const RouterId r : entry.inter_area->delete_multi(prefix, std::span<const RouterId>(&id, 1))) {
        unlink_abr(r, prefix);
      }
      return;
    }
    case PathType::Kind::ExternType1:
    case PathType::Kind::ExternType2: {
      const bool type_1 = path_type.kind == PathType::Kind::ExternType1;
      auto& opt = type_1 ? entry.extern_type_1 : entry.extern_type_2;
      if (!opt) {
        QERROR("{} Route Amend Delete {}{}", path_type, prefix,
               type_1 ? " missing External Type 1 entry" : " missing External Type 2 entry");
        return;
      }
      // The entry is passed on after the deletion, so that unlink_asbr sees what is left and keeps
      // the link if the other external type still has a path by this router.
      for (const RouterId r : opt->delete_multi(prefix, std::span<const RouterId>(&id, 1))) {
        unlink_asbr(r, prefix, entry);
      }
      return;
    }
  }
}

void Ipv4RouteDb::spf_add(const base::Ipv4Net& prefix, const PathType& path_type, IntraPathCmn&& path) {
  amend_intra(prefix, path_type, std::move(path));
}

// A summary has no forwarding address, so no forwarding distance goes with it.
void Ipv4RouteDb::summary_add(const base::Ipv4Net& prefix, const PathType& path_type, Ipv4PathCmn path) {
  amend_path(prefix, path_type, std::move(path), std::nullopt);
}

void Ipv4RouteDb::summary_del(const base::Ipv4Net& prefix, const PathType& path_type) {
  item_amend(prefix, path_type, std::nullopt);
}

// The discard route is stored as an inter-area path with ourselves as the border router. Its empty
// hop list is what makes make_inter_area_path set DISCARD_ROUTE. As a prefix holds one path per
// border router, a second discard route for the same range replaces the first, whatever its area.
void Ipv4RouteDb::summary_discard_add(RouterId my_router_id, AreaId area, const base::Ipv4Net& range,
                                      Metric metric) {
  QDEBUG("Add Discard Route {} {}", range, metric);
  amend_path(range, PathType::inter_area(my_router_id, area), Ipv4PathCmn{metric, {}, NO_NHS_AREA}, std::nullopt);
}

// Needs the same router ID as the add, because the delete matches on it alone; the area appears
// only in the logged path type.
void Ipv4RouteDb::summary_discard_del(RouterId my_router_id, AreaId area, const base::Ipv4Net& range) {
  QDEBUG("Del Discard Route {}", range);
  summary_del(range, PathType::inter_area(my_router_id, area));
}

// The forwarding distance is kept beside the path's own metric rather than added to it.
void Ipv4RouteDb::as_external_add(const base::Ipv4Net& prefix, const PathType& path_type, Ipv4PathCmn path,
                                  std::optional<Metric> fwd_distance) {
  QDEBUG("AS External Add {} -> {}", prefix, path_type);
  amend_path(prefix, path_type, std::move(path), fwd_distance);
}

void Ipv4RouteDb::as_external_del(const base::Ipv4Net& prefix, const PathType& path_type) {
  QDEBUG("AS External Del {} -> {}", prefix, path_type);
  item_amend(prefix, path_type, std::nullopt);
}

void Ipv4RouteDb::external_redist(const PathType& path_type, std::optional<Metric> metric,
                                  const rib::SignalFromRib& signal) {
  // A signal with a route is an addition or update; one without is a withdrawal, of which only the
  // prefix is read.
  if (const rib::Ipv4Route* route = signal.route()) {
    if (!metric) {
      // The redistribution setting always supplies a metric; a route
      // without one cannot be advertised, so it is not stored either.
      QERROR("External Route AddOrUpdate {}: no metric given, ignored", route->ipv4_net);
      return;
    }
    // The hops are copied, as the signal is only lent to this call. They come from the RIB and not
    // from an OSPF area, hence NO_NHS_AREA.
    amend_path(route->ipv4_net, path_type, Ipv4PathCmn{*metric, rib::Ipv4Nhs(route->ipv4_nhs), NO_NHS_AREA},
               std::nullopt);
    return;
  }
  QDEBUG("External Route Del {}: ignore metric", signal.prefix());
  // The path type must have the same kind and router ID as at the addition, since these two select
  // the set and the path to remove.
  item_amend(signal.prefix(), path_type, std::nullopt);
}

// Removes the inter-area paths of several border routers in one pass, optionally only those
// learned in one area. Unlike asbr_del it does all its work at once.
void Ipv4RouteDb::abr_del(const std::vector<RouterId>& ids, std::optional<AreaId> area) {
  QDEBUG("ABR Network Route Delete Signalled for {} {}", base::dbg(ids), base::dbg(area));
  status.insert(ipv4_route_db_status::EPOCH_PENDING);
  // The index names every prefix with a path via the routers; a link goes
  // with its path, so a path learned in another area keeps its own.
  std::vector<base::Ipv4Net> prefixes;
  // The prefixes are copied out because unlink_abr below changes these index sets and erases the
  // emptied ones, which would break a walk over them.
  for (const RouterId id : ids) {
    auto it = abr_index_.find(id);
    if (it != abr_index_.end()) prefixes.insert(prefixes.end(), it->second.begin(), it->second.end());
  }
  // One router's set has no duplicates. With several routers the same prefix can come from more
  // than one set, and delete_multi handles all the IDs in a single visit.
  if (ids.size() > 1) {
    std::sort(prefixes.begin(), prefixes.end());
    prefixes.erase(std::unique(prefixes.begin(), prefixes.end()), prefixes.end());
  }
  for (const auto& prefix : prefixes) {
    auto it = db.find(prefix);
    if (it == db.end() || !it->second.inter_area) continue;
    Ipv4PathEntry& entry = it->second;
    const std::vector<RouterId> removed = entry.inter_area->delete_multi(prefix, ids, area);
    // The index knows no areas, so a router's path may belong to another area than the one given.
    // Such an entry is neither stamped nor marked dirty.
    if (removed.empty()) continue;
    entry.epoch = epoch;
    mark_dirty(it->first, entry);
    for (const RouterId r : removed) unlink_abr(r, prefix);
  }
}

// Only queues the work; the paths stay in the table until asbr_del_slice reaches them.
void Ipv4RouteDb::asbr_del(const std::vector<RouterId>& ids) {
  QDEBUG("ASBR Network Route Delete Signalled for {}", base::dbg(ids));
  status.insert(ipv4_route_db_status::EPOCH_PENDING);
  // Only the prefixes are copied now (8 bytes each); their paths go a
  // slice at a time. The index stays as it is: it names the paths left.
  for (const RouterId id : ids) {
    // A router lost again while its earlier list is still being worked off starts over with a
    // fresh one. Nothing is missed, because the index still names the prefixes whose paths remain.
    std::erase_if(asbr_losses_, [&](const AsbrLoss& loss) { return loss.asbr == id; });
    auto it = asbr_index_.find(id);
    if (it == asbr_index_.end()) continue;
    asbr_losses_.push_back(AsbrLoss{id, std::vector<base::Ipv4Net>(it->second.begin(), it->second.end()), 0});
  }
}

// Works the queue from the front and returns how many prefixes it visited. With lists of 5 and 3
// prefixes and a budget of 6, the first call visits 5 and 1 and returns 6; the next visits the
// remaining 2 and returns 2. A budget of 0 does nothing.
std::size_t Ipv4RouteDb::asbr_del_slice(std::size_t budget) {
  std::size_t taken = 0;
  while (!asbr_losses_.empty() && taken < budget) {
    AsbrLoss& loss = asbr_losses_.front();
    const std::span<const RouterId> ids(&loss.asbr, 1);
    // The position is kept in the loss itself, so the next call goes on where this one stopped. A
    // prefix that turns out to have nothing to remove still counts against the budget, which
    // bounds the lookups too.
    for (; loss.next < loss.prefixes.size() && taken < budget; ++loss.next, ++taken) {
      const base::Ipv4Net& prefix = loss.prefixes[loss.next];
      auto it = db.find(prefix);
      if (it == db.end()) continue;
      Ipv4PathEntry& entry = it->second;
      std::vector<RouterId> removed;
      // The router can be the ASBR of a type 1 and a type 2 path of the same prefix, so both sets
      // are tried.
      if (entry.extern_type_1) removed = entry.extern_type_1->delete_multi(prefix, ids);
      if (entry.extern_type_2) {
        auto more = entry.extern_type_2->delete_multi(prefix, ids);
        removed.insert(removed.end(), more.begin(), more.end());
      }
      if (removed.empty()) continue;
      // Raised again for each change, as an epoch may have run since asbr_del raised it.
      status.insert(ipv4_route_db_status::EPOCH_PENDING);
      entry.epoch = epoch;
      mark_dirty(it->first, entry);
      // Called after both deletions, or the path left in one set would keep the link. Once is
      // enough even if both types lost a path.
      unlink_asbr(loss.asbr, prefix, entry);
    }
    // A finished list leaves the queue, and `loss` must not be used after that; the outer loop
    // takes the new front.
    if (loss.next == loss.prefixes.size()) asbr_losses_.erase(asbr_losses_.begin());
  }
  return taken;
}

// ---------------------------------------------------------------- lookups

const Ipv4PathEntry* Ipv4RouteDb::get_route_entry(const base::Ipv4Net& prefix) const {
  // The prefix is looked up as given, without the trunc() that amendments apply, so the caller
  // passes it with its host bits cleared.
  auto it = db.find(prefix);
  return it == db.end() ? nullptr : &it->second;
}

const Ipv4NetworkPath* Ipv4RouteDb::get_route_exact(const base::Ipv4Net& prefix) const {
  const Ipv4PathEntry* entry = get_route_entry(prefix);
  // Null has two meanings here: the prefix is unknown, or it has an entry for which no best path
  // is set.
  if (!entry || !entry->current_best_path) return nullptr;
  return &*entry->current_best_path;
}

// Copies no routes: the pointers go into the table, so the snapshot must be used up before the
// next amendment, epoch or erase. Entries without a best path are left out.
std::vector<Ipv4PathSnapshotEntry> Ipv4RouteDb::snapshot() const {
  std::vector<Ipv4PathSnapshotEntry> out;
  for (const auto& [prefix, entry] : db) {
    if (entry.current_best_path) out.push_back(Ipv4PathSnapshotEntry{&prefix, &*entry.current_best_path});
  }
  return out;
}

// ---------------------------------------------------------------- dirty list

void Ipv4RouteDb::mark_dirty(const base::Ipv4Net& prefix, Ipv4PathEntry& entry) {
  // The flag in the entry saves a search of the list, so a prefix amended many times between two
  // epochs is listed once.
  if (entry.dirty) return;
  entry.dirty = true;
  dirty_.push_back(prefix);
}

std::vector<base::Ipv4Net> Ipv4RouteDb::take_dirty() {
  std::vector<base::Ipv4Net> out;
  out.reserve(dirty_.size());
  for (const auto& prefix : dirty_) {
    auto it = db.find(prefix);
    // Entries erased behind the table's back are gone; the flag guards
    // against a prefix listed twice after such an erase and a re-insert.
    if (it == db.end() || !it->second.dirty) continue;
    // Clearing the flag lets a later amendment list the prefix again; without this, mark_dirty
    // would ignore it from now on.
    it->second.dirty = false;
    out.push_back(prefix);
  }
  dirty_.clear();
  return out;
}

// ---------------------------------------------------------------- indexes

void Ipv4RouteDb::reserve_intra_area(AreaId area, std::size_t prefixes) {
  db.reserve(prefixes);
  dirty_.reserve(dirty_.size() + prefixes);
  // One hint is remembered at a time, so a call for another area replaces it.
  reserve_area_ = area;
  reserve_prefixes_ = prefixes;
  // An index set exists only while it names a prefix: one made now could
  // stay empty, so a missing set takes the hint when it is created.
  if (auto it = area_index_.find(area); it != area_index_.end()) it->second.reserve(prefixes);
}

PrefixSet* Ipv4RouteDb::area_set_of(AreaId area) {
  // A whole SPF run usually asks for the same area again and again, so the last set is remembered
  // and the map is searched only when the area changes.
  if (area_set_.set != nullptr && area_set_.area == area) return area_set_.set;
  auto [it, created] = area_index_.try_emplace(area);
  if (created && area == reserve_area_) it->second.reserve(reserve_prefixes_);
  // The map's nodes stay put: the set is found again without a look-up
  // until its area leaves the index.
  area_set_.area = area;
  area_set_.set = &it->second;
  return area_set_.set;
}

void Ipv4RouteDb::link_area(AreaId area, const base::Ipv4Net& prefix) { area_set_of(area)->insert(prefix); }

void Ipv4RouteDb::unlink_area(AreaId area, const base::Ipv4Net& prefix) {
  auto it = area_index_.find(area);
  if (it == area_index_.end()) return;
  // The emptied set is erased below, so that an area is in the index only while some prefix has a
  // path in it.
  it->second.erase(prefix);
  if (!it->second.empty()) return;
  // The remembered pointer must go before the set does; otherwise area_set_of would hand out freed
  // memory for this area.
  if (area_set_.set == &it->second) area_set_.set = nullptr;
  area_index_.erase(it);
}

// Creates the router's set at its first prefix; unlink_abr erases it again with its last one.
void Ipv4RouteDb::link_abr(RouterId abr, const base::Ipv4Net& prefix) { abr_index_[abr].insert(prefix); }

void Ipv4RouteDb::link_asbr(RouterId asbr, const base::Ipv4Net& prefix) { asbr_index_[asbr].insert(prefix); }

// Does not check whether a path is left, so it is to be called once the router's path is gone or
// about to go. A prefix holds at most one inter-area path per router, so no second path can need
// the link.
void Ipv4RouteDb::unlink_abr(RouterId abr, const base::Ipv4Net& prefix) {
  auto it = abr_index_.find(abr);
  if (it == abr_index_.end()) return;
  it->second.erase(prefix);
  if (it->second.empty()) abr_index_.erase(it);
}

void Ipv4RouteDb::unlink_asbr(RouterId asbr, const base::Ipv4Net& prefix, const Ipv4PathEntry& entry) {
  // A router may be the ASBR of both a type 1 and a type 2 path of the
  // same prefix; the link stays until both are gone.
  if (entry.extern_type_1 && entry.extern_type_1->find(asbr)) return;
  if (entry.extern_type_2 && entry.extern_type_2->find(asbr)) return;
  auto it = asbr_index_.find(asbr);
  if (it == asbr_index_.end()) return;
  it->second.erase(prefix);
  if (it->second.empty()) asbr_index_.erase(it);
}

// Takes an entry that is about to be erased out of the indexes and counters. It does not change
// the entry, so calling it twice would take the counts off twice.
void Ipv4RouteDb::index_forget(const base::Ipv4Net& prefix, const Ipv4PathEntry& entry) {
  // unlink_asbr cannot serve here: the entry still holds its paths, so it would find them and keep
  // the link. This helper erases without asking.
  auto forget = [&](RouterIndex& index, RouterId id) {
    auto it = index.find(id);
    if (it == index.end()) return;
    it->second.erase(prefix);
    if (it->second.empty()) index.erase(it);
  };
  // The entry leaves the counters with its last contribution.
  adjust_counts(db_count, entry.counted_kind, entry.counted_originate, false);
  for (const auto& p : entry.intra_area) unlink_area(p.area_id, prefix);
  if (entry.inter_area) {
    for (const auto& p : entry.inter_area->paths) forget(abr_index_, p.abr_router_id);
  }
  // A router in both sets is forgotten twice; the second time finds nothing to erase.
  for (const auto* set : {&entry.extern_type_1, &entry.extern_type_2}) {
    if (!*set) continue;
    for (const auto& p : (*set)->paths) forget(asbr_index_, p.asbr_router_id);
  }
}

void Ipv4RouteDb::drop_intra_area(const base::Ipv4Net& prefix, Ipv4PathEntry& entry) {
  // The areas to unlink are read from the paths, so this comes before the clear.
  for (const auto& p : entry.intra_area) unlink_area(p.area_id, prefix);
  entry.intra_area.clear();
}

void Ipv4RouteDb::drop_inter_area(const base::Ipv4Net& prefix, Ipv4PathEntry& entry) {
  if (!entry.inter_area) return;
  // Unlinked while the set still exists, since the router IDs are read from it. A set without
  // paths is simply reset.
  for (const auto& p : entry.inter_area->paths) unlink_abr(p.abr_router_id, prefix);
  entry.inter_area.reset();
}

void Ipv4RouteDb::drop_external(const base::Ipv4Net& prefix, Ipv4PathEntry& entry, bool type_2) {
  auto& opt = type_2 ? entry.extern_type_2 : entry.extern_type_1;
  if (!opt) return;
  // The set is moved out and the entry's copy reset before the unlinking. Otherwise unlink_asbr
  // would still find these paths in the entry and keep their links; now only a path of the other
  // type can hold one.
  ExternalPaths gone = std::move(*opt);
  opt.reset();
  for (const auto& p : gone.paths) unlink_asbr(p.asbr_router_id, prefix, entry);
}

// Returns the iterator after the erased entry, so that a walk over the table can go on from it.
// The indexes come first because they are cleared from the entry's own paths.
Ipv4RouteDb::Db::iterator Ipv4RouteDb::erase_entry(Db::iterator it) {
  index_forget(it->first, it->second);
  // The prefix is searched for from the front of the list, which costs time in proportion to its
  // length, but only for entries that are dirty.
  if (it->second.dirty) {
    auto d = std::find(dirty_.begin(), dirty_.end(), it->first);
    if (d != dirty_.end()) dirty_.erase(d);
  }
  return db.erase(it);
}



// Takes off exactly what count_in last added, as remembered in the entry. Zeroing the two fields
// makes a second call, or a following index_forget, subtract nothing.
void Ipv4RouteDb::count_out(Ipv4PathEntry& entry) {
  adjust_counts(db_count, entry.counted_kind, entry.counted_originate, false);
  entry.counted_kind = 0;
  entry.counted_originate = 0;
}

// To be called after count_out, once the entry's sets are settled: it overwrites the remembered
// contribution, and an old one not taken off first would stay in the totals for good.
void Ipv4RouteDb::count_in(Ipv4PathEntry& entry) {
  // An entry counts once, under its most preferred kind. With an intra-area path and a type 2 set
  // that carries our own route, it adds 1 to intra_area and 1 to extern_originate, and nothing to
  // extern_type_2.
  entry.counted_kind = !entry.intra_area.empty() ? 1
                       : entry.inter_area    ? 2
                       : entry.extern_type_1 ? 3
                       : entry.extern_type_2 ? 4
                                             : 0;
  // Each external set that exists and tracks an LSA of ours adds one, so the sum is 0, 1 or 2.
  entry.counted_originate = static_cast<std::uint8_t>((entry.extern_type_1 && entry.extern_type_1->track_lsa_originated) +
                                                      (entry.extern_type_2 && entry.extern_type_2->track_lsa_originated));
  adjust_counts(db_count, entry.counted_kind, entry.counted_originate, true);
}

}  // namespace quarnrtd::ospf::route::network
