// The network route table's amendments, lookups, index upkeep and epoch.
//
// Every amendment raises EPOCH_PENDING first (also one that changes
// nothing), then stamps the entry and puts it on the dirty list, then
// changes the paths and, last, the reverse indexes, so that the indexes
// always name exactly the prefixes that hold a path via each router or of
// each area. Amendments never choose a best path; the epoch does.
//
// The epoch evaluates a prefix's sets in kind order (intra-area first: the
// inter-area step needs to know whether an intra-area best path exists),
// then moves our LSA for the prefix and only then decides the RIB signal,
// so that the signal and the current best path always change together.

#include "src/ospf/route/network.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "base/src/log.h"
#include "src/ospf/abr.h"
#include "src/ospf/ls_db.h"
#include "src/ospf/lsa_origin.h"
#include "src/ospf/ospf_area.h"
#include "src/ospf/ospf_inst.h"

namespace quarnrtd::ospf::route::network {

static constexpr std::string_view LOG_TARGET = "quarnrtd::ospf::route::network";

namespace {

InterAreaPath make_inter_area_path(const PathType& pt, Ipv4PathCmn path) {
  const InterAreaFlags flags = path.ipv4_nhs.empty() ? inter_area_flags::DISCARD_ROUTE : inter_area_flags::EMPTY;
  return InterAreaPath{pt.router_id, pt.area, flags, std::move(path)};
}

// What one entry adds to (or takes from) the counters: `kind` 1..4 names
// the counter of its most preferred kind (0 none), `originate` the number
// of its external sets carrying our own route.
void adjust_counts(CountByPathType& c, std::uint8_t kind, std::uint8_t originate, bool add) {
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
      .field("intra_area_chosen", intra_area_chosen)
      .field("inter_area", inter_area)
      .field("extern_type_1", extern_type_1)
      .field("extern_type_2", extern_type_2)
      .field("current_best_path", current_best_path)
      .finish();
}

void Ipv4PathSnapshotEntry::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "Ipv4PathSnapshotEntry").field("ipv4_net", *ipv4_net).field("ipv4_path", *ipv4_path).finish();
}

// ---------------------------------------------------------------- path sets

std::vector<RouterId> InterAreaPaths::delete_multi(const base::Ipv4Net& prefix, std::span<const RouterId> ids,
                                                   std::optional<AreaId> area) {
  std::vector<RouterId> removed;
  for (const RouterId id : ids) {
    auto it = std::find_if(paths.begin(), paths.end(), [&](const InterAreaPath& p) {
      return p.abr_router_id == id && (!area || p.associated_area == *area);
    });
    if (it == paths.end()) continue;
    QDEBUG("Inter-Area Network Route Delete {} {}", prefix, *it);
    removed.push_back(id);
    paths.erase(it);
  }
  if (paths.empty()) explicit_del = true;
  return removed;
}

const InterAreaPath* InterAreaPaths::find(RouterId abr) const {
  for (const auto& p : paths) {
    if (p.abr_router_id == abr) return &p;
  }
  return nullptr;
}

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
  status.insert(ipv4_route_db_status::EPOCH_PENDING);
  // One entry per network, whatever host bits a producer left in.
  const base::Ipv4Net prefix = given.trunc();
  auto it = db.find(prefix);
  if (it == db.end()) {
    if (!path) {
      QERROR("Route Delete: No route found {} {}", prefix, path_type);
      return;
    }
    Ipv4PathEntry entry = new_entry(prefix, path_type, std::move(*path), fwd_distance);
    QDEBUG("Route Entry Vacant: Route insert {} -> {}", prefix, entry);
    it = db.emplace(prefix, std::move(entry)).first;
    mark_dirty(it->first, it->second);
    switch (path_type.kind) {
      case PathType::Kind::IntraArea: link_area(path_type.area, prefix); break;
      case PathType::Kind::InterArea: link_abr(path_type.router_id, prefix); break;
      case PathType::Kind::ExternType1:
      case PathType::Kind::ExternType2: link_asbr(path_type.router_id, prefix); break;
    }
    return;
  }
  Ipv4PathEntry& entry = it->second;
  entry.epoch = epoch;
  mark_dirty(it->first, entry);
  if (path) {
    amend_with_path(prefix, entry, path_type, std::move(*path), fwd_distance);
  } else {
    amend_delete(prefix, entry, path_type);
  }
}

Ipv4PathEntry Ipv4RouteDb::new_entry(const base::Ipv4Net& prefix, const PathType& path_type, Ipv4PathCmn path,
                                     std::optional<Metric> fwd_distance) {
  Ipv4PathEntry entry;
  entry.epoch = epoch;
  switch (path_type.kind) {
    case PathType::Kind::IntraArea: {
      sort_nhs(path.ipv4_nhs);
      entry.intra_area.push_back(IntraAreaPath{path_type.area, path_type.intra_type, false, std::move(path)});
      QDEBUG("Route New {} {} -> {}", prefix, path_type, entry.intra_area.front());
      break;
    }
    case PathType::Kind::InterArea: {
      entry.inter_area = InterAreaPaths{{make_inter_area_path(path_type, std::move(path))}, false};
      QDEBUG("{} Route New Path {} -> {}", path_type, prefix, *entry.inter_area);
      break;
    }
    case PathType::Kind::ExternType1:
    case PathType::Kind::ExternType2: {
      auto& set = path_type.kind == PathType::Kind::ExternType1 ? entry.extern_type_1 : entry.extern_type_2;
      set = ExternalPaths{{ExternalPath{path_type.router_id, std::move(path), fwd_distance}}, false, false};
      QDEBUG("{} Route New Path {} -> {}", path_type, prefix, *set);
      break;
    }
  }
  QDEBUG("{} New path entry {} -> {}", path_type, prefix, entry);
  return entry;
}

void Ipv4RouteDb::amend_with_path(const base::Ipv4Net& prefix, Ipv4PathEntry& entry, const PathType& path_type,
                                  Ipv4PathCmn path, std::optional<Metric> fwd_distance) {
  switch (path_type.kind) {
    case PathType::Kind::IntraArea: {
      // One path per area: another area's SPF never touches this one's.
      auto pos = std::lower_bound(entry.intra_area.begin(), entry.intra_area.end(), path_type.area,
                                  [](const IntraAreaPath& p, AreaId a) { return p.area_id < a; });
      if (pos == entry.intra_area.end() || pos->area_id != path_type.area) {
        sort_nhs(path.ipv4_nhs);
        pos = entry.intra_area.insert(pos, IntraAreaPath{path_type.area, path_type.intra_type, false, std::move(path)});
        QDEBUG("Route New {} {} -> {}", prefix, path_type, *pos);
        link_area(path_type.area, prefix);
        return;
      }
      IntraAreaPath& cur = *pos;
      if (cur.implicit_del) {
        // The epoch has used the stored path; this is SPF's fresh result
        // for the area, which replaces it whatever its cost.
        QDEBUG("Route Amend (Vacant) {}: {} {}", prefix, path_type.intra_type, base::dbg(path.ipv4_nhs));
        cur.implicit_del = false;
        cur.route_type = path_type.intra_type;
        sort_nhs(path.ipv4_nhs);
        cur.cmn = std::move(path);
      } else if (path.metric == cur.cmn.metric) {
        QDEBUG("Route Amend (ECMP) {}: current {} {} merge {} {}", prefix, cur.route_type,
               base::dbg(cur.cmn.ipv4_nhs), path_type.intra_type, base::dbg(path.ipv4_nhs));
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
        QDEBUG("Route Amend (Ignore): {} metric increased from {} -> {}: nhs {}", prefix, cur.cmn.metric,
               path.metric, base::dbg(path.ipv4_nhs));
      }
      return;
    }
    case PathType::Kind::InterArea: {
      if (!entry.inter_area) {
        entry.inter_area = InterAreaPaths{{make_inter_area_path(path_type, std::move(path))}, false};
        QDEBUG("{} Route New Path {} -> {}", path_type, prefix, *entry.inter_area);
        link_abr(path_type.router_id, prefix);
        return;
      }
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
      set.explicit_del = false;
      return;
    }
    case PathType::Kind::ExternType1:
    case PathType::Kind::ExternType2: {
      auto& opt = path_type.kind == PathType::Kind::ExternType1 ? entry.extern_type_1 : entry.extern_type_2;
      if (!opt) {
        opt = ExternalPaths{{ExternalPath{path_type.router_id, std::move(path), fwd_distance}}, false, false};
        QDEBUG("{} Route New Path {} -> {}", path_type, prefix, *opt);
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
      set.explicit_del = false;
      std::sort(set.paths.begin(), set.paths.end());
      return;
    }
  }
}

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
      for (const RouterId r : opt->delete_multi(prefix, std::span<const RouterId>(&id, 1))) {
        unlink_asbr(r, prefix, entry);
      }
      return;
    }
  }
}

void Ipv4RouteDb::spf_add(const base::Ipv4Net& prefix, const PathType& path_type, Ipv4PathCmn path) {
  item_amend(prefix, path_type, std::move(path));
}

void Ipv4RouteDb::summary_add(const base::Ipv4Net& prefix, const PathType& path_type, Ipv4PathCmn path) {
  item_amend(prefix, path_type, std::move(path));
}

void Ipv4RouteDb::summary_del(const base::Ipv4Net& prefix, const PathType& path_type) {
  item_amend(prefix, path_type, std::nullopt);
}

void Ipv4RouteDb::summary_discard_add(RouterId my_router_id, AreaId area, const base::Ipv4Net& range,
                                      Metric metric) {
  QDEBUG("Add Discard Route {} {}", range, metric);
  item_amend(range, PathType::inter_area(my_router_id, area), Ipv4PathCmn{metric, {}, NO_NHS_AREA});
}

void Ipv4RouteDb::summary_discard_del(RouterId my_router_id, AreaId area, const base::Ipv4Net& range) {
  QDEBUG("Del Discard Route {}", range);
  summary_del(range, PathType::inter_area(my_router_id, area));
}

void Ipv4RouteDb::as_external_add(const base::Ipv4Net& prefix, const PathType& path_type, Ipv4PathCmn path,
                                  std::optional<Metric> fwd_distance) {
  QDEBUG("AS External Add {} -> {}", prefix, path_type);
  item_amend(prefix, path_type, std::move(path), fwd_distance);
}

void Ipv4RouteDb::as_external_del(const base::Ipv4Net& prefix, const PathType& path_type) {
  QDEBUG("AS External Del {} -> {}", prefix, path_type);
  item_amend(prefix, path_type, std::nullopt);
}

void Ipv4RouteDb::external_redist(const PathType& path_type, std::optional<Metric> metric,
                                  const rib::SignalFromRib& signal) {
  if (const rib::Ipv4Route* route = signal.route()) {
    if (!metric) {
      // The redistribution setting always supplies a metric; a route
      // without one cannot be advertised, so it is not stored either.
      QERROR("External Route AddOrUpdate {}: no metric given, ignored", route->ipv4_net);
      return;
    }
    item_amend(route->ipv4_net, path_type, Ipv4PathCmn{*metric, route->ipv4_nhs, NO_NHS_AREA});
    return;
  }
  QDEBUG("External Route Del {}: ignore metric", signal.prefix());
  item_amend(signal.prefix(), path_type, std::nullopt);
}

void Ipv4RouteDb::abr_del(const std::vector<RouterId>& ids, std::optional<AreaId> area) {
  QDEBUG("ABR Network Route Delete Signalled for {} {}", base::dbg(ids), base::dbg(area));
  status.insert(ipv4_route_db_status::EPOCH_PENDING);
  // The index names every prefix with a path via the routers; a link goes
  // with its path, so a path learned in another area keeps its own.
  std::vector<base::Ipv4Net> prefixes;
  for (const RouterId id : ids) {
    auto it = abr_index_.find(id);
    if (it != abr_index_.end()) prefixes.insert(prefixes.end(), it->second.begin(), it->second.end());
  }
  if (ids.size() > 1) {
    std::sort(prefixes.begin(), prefixes.end());
    prefixes.erase(std::unique(prefixes.begin(), prefixes.end()), prefixes.end());
  }
  for (const auto& prefix : prefixes) {
    auto it = db.find(prefix);
    if (it == db.end() || !it->second.inter_area) continue;
    Ipv4PathEntry& entry = it->second;
    const std::vector<RouterId> removed = entry.inter_area->delete_multi(prefix, ids, area);
    if (removed.empty()) continue;
    entry.epoch = epoch;
    mark_dirty(it->first, entry);
    for (const RouterId r : removed) unlink_abr(r, prefix);
  }
}

void Ipv4RouteDb::asbr_del(const std::vector<RouterId>& ids) {
  QDEBUG("ASBR Network Route Delete Signalled for {}", base::dbg(ids));
  status.insert(ipv4_route_db_status::EPOCH_PENDING);
  for (const auto& prefix : take_indexed(asbr_index_, ids)) {
    auto it = db.find(prefix);
    if (it == db.end()) continue;
    Ipv4PathEntry& entry = it->second;
    entry.epoch = epoch;
    mark_dirty(it->first, entry);
    std::vector<RouterId> removed;
    if (entry.extern_type_1) removed = entry.extern_type_1->delete_multi(prefix, ids);
    if (entry.extern_type_2) {
      auto more = entry.extern_type_2->delete_multi(prefix, ids);
      removed.insert(removed.end(), more.begin(), more.end());
    }
    for (const RouterId r : removed) unlink_asbr(r, prefix, entry);
  }
}

// ---------------------------------------------------------------- lookups

const Ipv4PathEntry* Ipv4RouteDb::get_route_entry(const base::Ipv4Net& prefix) const {
  auto it = db.find(prefix);
  return it == db.end() ? nullptr : &it->second;
}

const Ipv4NetworkPath* Ipv4RouteDb::get_route_exact(const base::Ipv4Net& prefix) const {
  const Ipv4PathEntry* entry = get_route_entry(prefix);
  if (!entry || !entry->current_best_path) return nullptr;
  return &*entry->current_best_path;
}

std::vector<Ipv4PathSnapshotEntry> Ipv4RouteDb::snapshot() const {
  std::vector<Ipv4PathSnapshotEntry> out;
  for (const auto& [prefix, entry] : db) {
    if (entry.current_best_path) out.push_back(Ipv4PathSnapshotEntry{&prefix, &*entry.current_best_path});
  }
  return out;
}

// ---------------------------------------------------------------- dirty list

void Ipv4RouteDb::mark_dirty(const base::Ipv4Net& prefix, Ipv4PathEntry& entry) {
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
    it->second.dirty = false;
    out.push_back(prefix);
  }
  dirty_.clear();
  return out;
}

// ---------------------------------------------------------------- indexes

void Ipv4RouteDb::link_area(AreaId area, const base::Ipv4Net& prefix) { area_index_[area].insert(prefix); }

void Ipv4RouteDb::unlink_area(AreaId area, const base::Ipv4Net& prefix) {
  auto it = area_index_.find(area);
  if (it == area_index_.end()) return;
  it->second.erase(prefix);
  if (it->second.empty()) area_index_.erase(it);
}

void Ipv4RouteDb::link_abr(RouterId abr, const base::Ipv4Net& prefix) { abr_index_[abr].insert(prefix); }

void Ipv4RouteDb::link_asbr(RouterId asbr, const base::Ipv4Net& prefix) { asbr_index_[asbr].insert(prefix); }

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

std::vector<base::Ipv4Net> Ipv4RouteDb::take_indexed(RouterIndex& index, std::span<const RouterId> ids) {
  std::vector<base::Ipv4Net> out;
  for (const RouterId id : ids) {
    auto it = index.find(id);
    if (it == index.end()) continue;
    out.insert(out.end(), it->second.begin(), it->second.end());
    index.erase(it);
  }
  if (ids.size() > 1) {
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
  }
  return out;
}

void Ipv4RouteDb::index_forget(const base::Ipv4Net& prefix, const Ipv4PathEntry& entry) {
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
  for (const auto* set : {&entry.extern_type_1, &entry.extern_type_2}) {
    if (!*set) continue;
    for (const auto& p : (*set)->paths) forget(asbr_index_, p.asbr_router_id);
  }
}

void Ipv4RouteDb::drop_intra_area(const base::Ipv4Net& prefix, Ipv4PathEntry& entry) {
  for (const auto& p : entry.intra_area) unlink_area(p.area_id, prefix);
  entry.intra_area.clear();
}

void Ipv4RouteDb::drop_inter_area(const base::Ipv4Net& prefix, Ipv4PathEntry& entry) {
  if (!entry.inter_area) return;
  for (const auto& p : entry.inter_area->paths) unlink_abr(p.abr_router_id, prefix);
  entry.inter_area.reset();
}

void Ipv4RouteDb::drop_external(const base::Ipv4Net& prefix, Ipv4PathEntry& entry, bool type_2) {
  auto& opt = type_2 ? entry.extern_type_2 : entry.extern_type_1;
  if (!opt) return;
  ExternalPaths gone = std::move(*opt);
  opt.reset();
  for (const auto& p : gone.paths) unlink_asbr(p.asbr_router_id, prefix, entry);
}

Ipv4RouteDb::Db::iterator Ipv4RouteDb::erase_entry(Db::iterator it) {
  index_forget(it->first, it->second);
  if (it->second.dirty) {
    auto d = std::find(dirty_.begin(), dirty_.end(), it->first);
    if (d != dirty_.end()) dirty_.erase(d);
  }
  return db.erase(it);
}


// ---------------------------------------------------------------- epoch

namespace {

using packet::ospf::LinkStateId;
using packet::ospfv2::LsaHdrKey;
using packet::ospfv2::LsaType;

// Route types of a network this router is attached to: the kernel has the
// route already, the RIB must not get it from OSPF.
constexpr IntraAreaType CONNECTED_TYPES = intra_area_type::CONNECTED_NETWORK |
                                          intra_area_type::CONNECTED_ROUTER_VIA_P2P |
                                          intra_area_type::CONNECTED_ROUTER_VIA_NETWORK |
                                          intra_area_type::CONNECTED_STUB_NETWORK;

// The Link State ID of our summary of `prefix`: the one the first area it
// goes into gives it, so that a prefix sharing its network address with
// another of ours (10.0.0.0/8 and 10.0.0.0/16) gets its own id. Origination
// and flush find each area's id themselves; this one names the LSA in the
// best path, which decides whether it changed.
LinkStateId own_summary_id(const OspfInst& ospf_inst, const base::Ipv4Net& prefix, const PathType& path_type,
                           Metric metric, AreaId nhs_area) {
  const auto targets = abr::summary_target_areas(ospf_inst, LsaType::NetworkSummary, path_type, metric, nhs_area);
  const OspfArea* area = nullptr;
  if (!targets.empty()) {
    area = targets.front().get();
  } else if (!ospf_inst.child.ospf_areas.empty()) {
    // Advertised nowhere now; the id is the one it would get.
    area = ospf_inst.child.ospf_areas.front().get();
  }
  if (area != nullptr) {
    if (auto id = own_lsa_id_for_prefix(area->solo.ls_db, ospf_inst.rw.my_router.id, LsaType::NetworkSummary,
                                        prefix)) {
      return *id;
    }
  }
  // No area at all, or no free id (logged): nothing can be advertised.
  return LinkStateId(prefix.network());
}

LinkStateId own_external_id(const OspfInst& ospf_inst, const base::Ipv4Net& prefix) {
  if (auto id = own_lsa_id_for_prefix(ospf_inst.solo.as_ls_db, ospf_inst.rw.my_router.id, LsaType::AsExternal,
                                      prefix)) {
    return *id;
  }
  return LinkStateId(prefix.network());
}

void sort_unique_nhs(std::vector<rib::Ipv4Nh>& nhs) {
  sort_nhs(nhs);
  nhs.erase(std::unique(nhs.begin(), nhs.end()), nhs.end());
}

// Takes our LSA `old` for the prefix out of the routing domain.
void flush_own_lsa(OspfInst& ospf_inst, const base::Ipv4Net& prefix, const NetworkRouteLsa& old, rib::Epoch epoch) {
  QDEBUG("{} {} old best route removed, Flush old lsa {}", base::dbg(epoch), prefix, old);
  switch (old.lsa_key.lsa_type) {
    case LsaType::NetworkSummary:
      // Never summarised into the path's own area; every other area's
      // stored key is looked up there.
      abr::flush_network_summary_lsa(ospf_inst, prefix, old.path_type.associated_area().value_or(NO_NHS_AREA));
      return;
    case LsaType::AsExternal:
      ospf_inst.flush_origin(FlushLsa{
          LsaHdrKey{LsaType::AsExternal, own_external_id(ospf_inst, prefix), ospf_inst.rw.my_router.id},
          std::nullopt});
      return;
    default:
      QERROR("{} {} {} should not flush an LSA", base::dbg(epoch), prefix, base::dbg(old.lsa_key.lsa_type));
      return;
  }
}

// Originates our LSA `lsa` for the prefix (a new instance replaces a
// stored one of the same key in place).
void originate_own_lsa(OspfInst& ospf_inst, const base::Ipv4Net& prefix, const NetworkRouteLsa& lsa,
                       rib::Epoch epoch) {
  QDEBUG("{} {} Route Originate New best path {}", base::dbg(epoch), prefix, lsa);
  switch (lsa.lsa_key.lsa_type) {
    case LsaType::NetworkSummary:
      abr::originate_summary_lsa(ospf_inst, prefix, LsaType::NetworkSummary, lsa.path_type, lsa.metric,
                                 lsa.ipv4_nhs_area_id);
      return;
    case LsaType::AsExternal: {
      ExternMetricType metric_type;
      if (lsa.path_type.kind == PathType::Kind::ExternType1) {
        metric_type = ExternMetricType::Type1;
      } else if (lsa.path_type.kind == PathType::Kind::ExternType2) {
        metric_type = ExternMetricType::Type2;
      } else {
        QERROR("{} {} invalid path type: {} -> {}", base::dbg(epoch), prefix, base::dbg(lsa.lsa_key.lsa_type),
               lsa.path_type);
        return;
      }
      originate_lsa(ospf_inst, BuildLsa::as_external(prefix, metric_type, lsa.metric));
      return;
    }
    default:
      QERROR("{} {} {} should not originate an LSA", base::dbg(epoch), prefix, base::dbg(lsa.lsa_key.lsa_type));
      return;
  }
}

}  // namespace

bool Ipv4RouteDb::reoriginate_own_lsa(OspfInst& ospf_inst, const packet::ospfv2::LsaHdrKey& key) const {
  for (const auto& [prefix, entry] : db) {
    const auto& best = entry.current_best_path;
    if (best && best->lsa_originated && best->lsa_originated->lsa_key == key) {
      originate_own_lsa(ospf_inst, prefix, *best->lsa_originated, epoch);
      return true;
    }
  }
  return false;
}

bool IntraAreaPath::epoch_goes(const OspfInst& ospf_inst, const base::Ipv4Net& prefix,
                               std::span<const AreaId> spf_has_run) {
  if (!ospf_inst.ospf_area_get_rc(area_id)) {
    QERROR("Epoch Route {}, failed to find OSPF Area for {}", prefix, *this);
    return true;
  }
  if (implicit_del && std::find(spf_has_run.begin(), spf_has_run.end(), area_id) != spf_has_run.end()) {
    // The area's SPF ran and did not reach the prefix again.
    QDEBUG("Epoch Intra-Area Route Delete {} {} {}", prefix, area_id, base::dbg(cmn.ipv4_nhs));
    return true;
  }
  // The area's next SPF run must confirm the path.
  implicit_del = true;
  return false;
}

bool IntraAreaPath::better_than(const IntraAreaPath& other) const {
  if (cmn.metric != other.cmn.metric) return cmn.metric < other.cmn.metric;
  return area_id > other.area_id;
}

Ipv4NetworkPath IntraAreaPath::epoch_best(OspfInst& ospf_inst, const base::Ipv4Net& prefix) const {
  QDEBUG("Epoch Route Latest {} {}", prefix, *this);
  Ipv4NetworkPath best;
  best.rib_suppress = route_type.intersects(CONNECTED_TYPES);
  best.metric = cmn.metric;
  best.ipv4_nhs = cmn.ipv4_nhs;
  sort_nhs(best.ipv4_nhs);
  const std::shared_ptr<OspfArea> area = ospf_inst.ospf_area_get_rc(area_id);
  const SummaryRangeMatch range = area ? area->summary_range_add_find_match(prefix) : SummaryRangeMatch::none();
  switch (range.kind) {
    case SummaryRangeMatch::Kind::None: {
      const PathType path_type = PathType::intra_area(area_id, route_type);
      const RouterId me = ospf_inst.rw.my_router.id;
      best.lsa_originated = NetworkRouteLsa{
          LsaHdrKey{LsaType::NetworkSummary, own_summary_id(ospf_inst, prefix, path_type, cmn.metric, area_id), me},
          cmn.metric, path_type, area_id};
      break;
    }
    case SummaryRangeMatch::Kind::MaintainLsa: break;
    case SummaryRangeMatch::Kind::UpdateLsa:
      // The range's first network: the range is advertised instead of it.
      abr::originate_summary_lsa(ospf_inst, range.range, LsaType::NetworkSummary,
                                 PathType::intra_area(area_id, intra_area_type::SUMMARY_RANGE_NETWORK), range.metric,
                                 cmn.ipv4_nhs_area_id);
      break;
  }
  return best;
}

std::vector<const InterAreaPath*> InterAreaPaths::best_paths(bool include_discard) const {
  std::vector<const InterAreaPath*> out;
  for (const auto& p : paths) {
    if (!include_discard && p.flags.contains(inter_area_flags::DISCARD_ROUTE)) continue;
    if (out.empty() || p.cmn.metric < out.front()->cmn.metric) {
      out.assign(1, &p);
    } else if (p.cmn.metric == out.front()->cmn.metric) {
      out.push_back(&p);
    }
  }
  return out;
}

std::optional<Ipv4NetworkPath> InterAreaPaths::epoch(OspfInst& ospf_inst, const base::Ipv4Net& prefix,
                                                     bool intra_is_best) const {
  if (explicit_del) {
    QDEBUG("Epoch Inter-Area Route Delete {} {}", prefix, base::dbg(paths));
    return std::nullopt;
  }
  QDEBUG("Epoch Route Add or Update {} {}", prefix, *this);
  const bool own_range = std::any_of(paths.begin(), paths.end(), [](const InterAreaPath& p) {
    return p.flags.contains(inter_area_flags::DISCARD_ROUTE);
  });
  std::vector<const InterAreaPath*> best;
  if (own_range) {
    // Our range is active: another border router's summary of it would
    // route the range away from its own area, and pass it back into it.
    for (const auto& p : paths) {
      if (p.flags.contains(inter_area_flags::DISCARD_ROUTE)) best.push_back(&p);
    }
  } else {
    best = best_paths_not_discard();
  }
  if (best.empty()) {
    QERROR("Failed to find any best path {}", *this);
    return std::nullopt;
  }
  Ipv4NetworkPath out;
  out.metric = best.front()->cmn.metric;
  for (const InterAreaPath* p : best) out.ipv4_nhs.insert(out.ipv4_nhs.end(), p->cmn.ipv4_nhs.begin(), p->cmn.ipv4_nhs.end());
  sort_unique_nhs(out.ipv4_nhs);
  if (!intra_is_best && !own_range) {
    // A discard route is ours already (the range's summary); only a path
    // learned from another border router is passed on.
    {
      const InterAreaPath& first = *best.front();
      const RouterId me = ospf_inst.rw.my_router.id;
      const PathType path_type = PathType::inter_area(me, first.associated_area);
      const AreaId nhs_area = first.cmn.ipv4_nhs_area_id;
      out.lsa_originated = NetworkRouteLsa{
          LsaHdrKey{LsaType::NetworkSummary, own_summary_id(ospf_inst, prefix, path_type, out.metric, nhs_area), me},
          out.metric, path_type, nhs_area};
    }
  }
  return out;
}

std::optional<Ipv4NetworkPath> ExternalPaths::epoch(OspfInst& ospf_inst, const base::Ipv4Net& prefix,
                                                    ExternMetricType metric_type) {
  if (explicit_del) {
    QDEBUG("Epoch External Route Delete {} {}", prefix, base::dbg(paths));
    return std::nullopt;
  }
  const RouterId me = ospf_inst.rw.my_router.id;
  const ExternalPath* own = find(me);
  QDEBUG("Epoch External Route Add or Update {} {}", prefix, *this);
  if (paths.empty()) {
    QERROR("Failed to find best metric {}", *this);
    return std::nullopt;
  }
  Metric lowest = paths.front().cmn.metric;
  for (const auto& p : paths) lowest = std::min(lowest, p.cmn.metric);
  // Type 2 paths of equal metric are not equal: the nearest forwarding
  // address, or ASBR where the LSA names none, wins (we are at distance 0,
  // an ASBR without a best path is farthest). Type 1 metrics already
  // include the distance.
  auto asbr_distance = [&](const ExternalPath& p) -> std::uint64_t {
    if (p.asbr_router_id == me) return 0;
    if (p.fwd_distance) return p.fwd_distance->value();
    const auto* to_asbr = ospf_inst.solo.router_routes.get_asbr(p.asbr_router_id);
    return to_asbr != nullptr ? to_asbr->cmn.metric.value() : UINT64_MAX;
  };
  std::uint64_t nearest = 0;
  if (metric_type == ExternMetricType::Type2) {
    nearest = UINT64_MAX;
    for (const auto& p : paths) {
      if (p.cmn.metric == lowest) nearest = std::min(nearest, asbr_distance(p));
    }
  }
  auto chosen = [&](const ExternalPath& p) {
    return p.cmn.metric == lowest && (metric_type != ExternMetricType::Type2 || asbr_distance(p) == nearest);
  };

  track_lsa_originated = own != nullptr;
  Ipv4NetworkPath out;
  // Our own redistributed route came from the RIB; it never goes back.
  out.rib_suppress = own != nullptr;
  out.metric = lowest;
  for (const auto& p : paths) {
    if (chosen(p)) out.ipv4_nhs.insert(out.ipv4_nhs.end(), p.cmn.ipv4_nhs.begin(), p.cmn.ipv4_nhs.end());
  }
  sort_unique_nhs(out.ipv4_nhs);
  if (own != nullptr) {
    // We advertise our own route at our own cost, not another ASBR's.
    const PathType path_type =
        metric_type == ExternMetricType::Type1 ? PathType::extern_type_1(me) : PathType::extern_type_2(me);
    out.lsa_originated = NetworkRouteLsa{LsaHdrKey{LsaType::AsExternal, own_external_id(ospf_inst, prefix), me},
                                         own->cmn.metric, path_type, NO_NHS_AREA};
  }
  return out;
}

Ipv4NetworkPath::RibDecision Ipv4NetworkPath::suppress_rib_signal(const std::optional<Ipv4NetworkPath>& current,
                                                                  const std::optional<Ipv4NetworkPath>& latest,
                                                                  const base::Ipv4Net& prefix) {
  if (latest && latest->rib_suppress) {
    if (current && current->rib_suppress) {
      QTRACE("Epoch {}, Existing route remains Suppressed, RIB update suppress {}", prefix, *latest);
      return {true, false};
    }
    if (current) {
      QTRACE("Epoch {}, path change Not Suppressed -> Suppressed, RIB update delete existing {}, suppress {}", prefix,
             *current, *latest);
      return {true, true};
    }
    QTRACE("Epoch {}, RIB update suppress, New route is Suppressed {}", prefix, *latest);
    return {true, false};
  }
  if (latest) {
    if (current && current->rib_suppress) {
      QTRACE("Epoch {}, path change Suppressed -> Not Suppressed, do not suppress RIB update", prefix);
      return {false, false};
    }
    if (current && current->ipv4_nhs == latest->ipv4_nhs) {
      QTRACE("Epoch {} RIB update suppress, identical nhs current {} vs next {}", prefix, *current, *latest);
      return {true, false};
    }
    return {false, false};
  }
  if (current && current->rib_suppress) {
    QTRACE("Epoch {}, RIB Del suppress, Old route was suppressed {}", prefix, *current);
    return {true, false};
  }
  if (!current) QTRACE("Epoch {}, No new or old route, entry will be removed", prefix);
  return {false, false};
}

IntraAreaPath* Ipv4PathEntry::intra_area_path(AreaId area) {
  for (auto& p : intra_area) {
    if (p.area_id == area) return &p;
  }
  return nullptr;
}

const IntraAreaPath* Ipv4PathEntry::intra_area_path(AreaId area) const {
  return const_cast<Ipv4PathEntry*>(this)->intra_area_path(area);
}

const IntraAreaPath* Ipv4PathEntry::intra_area_best() const {
  return intra_area_chosen ? intra_area_path(*intra_area_chosen) : nullptr;
}

std::optional<rib::SignalToRib> Ipv4PathEntry::run_epoch(const base::Ipv4Net& prefix, OspfInst& ospf_inst,
                                                        std::span<const AreaId> spf_has_run) {
  // Every kind is evaluated, also below the best one: a withdrawn set goes
  // and our own external route keeps its flag whatever wins.
  std::optional<Ipv4NetworkPath> intra_best;
  std::optional<Ipv4NetworkPath> inter_best;
  std::optional<Ipv4NetworkPath> type_1_best;
  std::optional<Ipv4NetworkPath> type_2_best;
  if (!intra_area.empty() || intra_area_chosen) {
    std::erase_if(intra_area, [&](IntraAreaPath& p) { return p.epoch_goes(ospf_inst, prefix, spf_has_run); });
    const IntraAreaPath* chosen = nullptr;
    for (const auto& p : intra_area) {
      if (chosen == nullptr || p.better_than(*chosen)) chosen = &p;
    }
    const std::optional<AreaId> chosen_area = chosen ? std::optional<AreaId>(chosen->area_id) : std::nullopt;
    if (intra_area_chosen && intra_area_chosen != chosen_area) {
      // The prefix leaves the ranges of the area it was chosen in: that
      // area's range summary goes with its last network.
      if (const auto area = ospf_inst.ospf_area_get_rc(*intra_area_chosen)) {
        const SummaryRangeMatch range = area->summary_range_del_find_match(prefix);
        if (range.kind == SummaryRangeMatch::Kind::UpdateLsa) {
          abr::flush_network_summary_lsa(ospf_inst, range.range, *intra_area_chosen);
        }
      }
    }
    intra_area_chosen = chosen_area;
    if (chosen != nullptr) intra_best = chosen->epoch_best(ospf_inst, prefix);
  }
  if (inter_area) {
    inter_best = inter_area->epoch(ospf_inst, prefix, intra_best.has_value());
    if (!inter_best) inter_area.reset();
  }
  if (extern_type_1) {
    type_1_best = extern_type_1->epoch(ospf_inst, prefix, ExternMetricType::Type1);
    if (!type_1_best) extern_type_1.reset();
  }
  if (extern_type_2) {
    type_2_best = extern_type_2->epoch(ospf_inst, prefix, ExternMetricType::Type2);
    if (!type_2_best) extern_type_2.reset();
  }

  // Strictly by kind: metrics of different kinds are never compared.
  std::optional<Ipv4NetworkPath> latest = intra_best   ? std::move(intra_best)
                                          : inter_best ? std::move(inter_best)
                                          : type_1_best ? std::move(type_1_best)
                                                        : std::move(type_2_best);
  QDEBUG("Epoch Route {} derived new best path {}", prefix, base::dbg(latest));

  originate_and_flush_lsas(ospf_inst, prefix, latest);

  const Ipv4NetworkPath::RibDecision decision = Ipv4NetworkPath::suppress_rib_signal(current_best_path, latest, prefix);
  QDEBUG("{} {} update path {} -> {}", base::dbg(epoch), prefix, base::dbg(current_best_path), base::dbg(latest));
  current_best_path = std::move(latest);

  std::optional<rib::SignalToRib> signal;
  if (decision.send_del) {
    QTRACE("{} {} Sending explicit Del RIB signal {}", base::dbg(epoch), prefix, base::dbg(current_best_path));
    signal = rib::SignalToRib::del(prefix);
  } else if (decision.suppress) {
    QTRACE("{} {} suppress RIB signal {}", base::dbg(epoch), prefix, base::dbg(current_best_path));
  } else if (!current_best_path) {
    signal = rib::SignalToRib::del(prefix);
  } else {
    signal = rib::SignalToRib::add_or_update(rib::Ipv4Route{prefix, current_best_path->ipv4_nhs});
  }
  if (signal) QDEBUG("{} {} generate '{}'", base::dbg(epoch), prefix, *signal);
  return signal;
}

void Ipv4PathEntry::originate_and_flush_lsas(OspfInst& ospf_inst, const base::Ipv4Net& prefix,
                                             const std::optional<Ipv4NetworkPath>& latest) const {
  QDEBUG("{} {} Route Originate / Flush Old best path {}", base::dbg(epoch), prefix, base::dbg(current_best_path));
  const NetworkRouteLsa* old =
      current_best_path && current_best_path->lsa_originated ? &*current_best_path->lsa_originated : nullptr;
  const NetworkRouteLsa* now = latest && latest->lsa_originated ? &*latest->lsa_originated : nullptr;
  if (old == nullptr && now == nullptr) return;
  if (old != nullptr && now != nullptr && *old == *now) return;

  if (old != nullptr && now != nullptr && old->lsa_key.lsa_type == now->lsa_key.lsa_type) {
    // The LSA stays, with new contents: a flush first would leave the
    // domain without the route until the new instance arrives.
    if (old->lsa_key.lsa_type == LsaType::NetworkSummary) {
      // The target areas may differ: new instances where it still goes,
      // flushes only where it no longer does.
      QDEBUG("{} {} best route changed, Move old lsa {}", base::dbg(epoch), prefix, *old);
      QDEBUG("{} {} Route Originate New best path {}", base::dbg(epoch), prefix, *now);
      abr::move_summary_lsa(ospf_inst, prefix, LsaType::NetworkSummary, old->path_type, old->metric,
                            old->ipv4_nhs_area_id, now->path_type, now->metric, now->ipv4_nhs_area_id);
      return;
    }
    if (old->lsa_key.lsa_type == LsaType::AsExternal && old->lsa_key == now->lsa_key) {
      QDEBUG("{} {} best route changed, Replace old lsa {}", base::dbg(epoch), prefix, *old);
      originate_own_lsa(ospf_inst, prefix, *now, epoch);
      return;
    }
  }
  if (old != nullptr) flush_own_lsa(ospf_inst, prefix, *old, epoch);
  if (now != nullptr) originate_own_lsa(ospf_inst, prefix, *now, epoch);
}

std::vector<rib::SignalToRib> Ipv4RouteDb::update_epoch(OspfInst& ospf_inst) {
  std::vector<rib::SignalToRib> out;
  if (!status.contains(ipv4_route_db_status::EPOCH_PENDING) && spf_has_run.empty()) return out;
  QDEBUG("{} Ending", base::dbg(epoch));

  std::vector<AreaId> ran = spf_has_run;
  std::sort(ran.begin(), ran.end());
  ran.erase(std::unique(ran.begin(), ran.end()), ran.end());

  // The amended prefixes, then the intra-area prefixes of the areas that
  // ran SPF (each once). No other entry can have changed since its last
  // evaluation, so the rest of the table is not walked.
  std::vector<base::Ipv4Net> visit = take_dirty();
  if (!ran.empty()) {
    std::unordered_set<base::Ipv4Net> listed(visit.begin(), visit.end());
    for (const AreaId a : ran) {
      auto it = area_index_.find(a);
      if (it == area_index_.end()) continue;
      for (const auto& prefix : it->second) {
        if (listed.insert(prefix).second) visit.push_back(prefix);
      }
    }
  }

  internal_changed_.clear();
  for (const auto& prefix : visit) {
    auto it = db.find(prefix);
    if (it == db.end()) continue;
    Ipv4PathEntry& entry = it->second;
    std::vector<AreaId> intra_before;
    for (const auto& p : entry.intra_area) intra_before.push_back(p.area_id);
    // Only internal routes are compared: external ones never lead to a
    // forwarding address, and copying their paths would cost at scale.
    const bool internal_before = !entry.intra_area.empty() || entry.inter_area;
    std::optional<Ipv4NetworkPath> best_before;
    if (internal_before) best_before = entry.current_best_path;
    count_out(entry);
    std::optional<rib::SignalToRib> signal = entry.run_epoch(it->first, ospf_inst, ran);
    if ((internal_before || !entry.intra_area.empty() || entry.inter_area) &&
        (!internal_before || best_before != entry.current_best_path)) {
      internal_changed_.push_back(it->first);
    }
    // Sets other than the intra-area path go only when they hold no path
    // (emptied by deletions, which unlinked them already).
    for (const AreaId a : intra_before) {
      if (entry.intra_area_path(a) == nullptr) unlink_area(a, it->first);
    }
    if (signal) out.push_back(std::move(*signal));
    if (entry.has_active_path()) {
      count_in(entry);
    } else {
      erase_entry(it);
    }
  }

  status.remove(ipv4_route_db_status::EPOCH_PENDING);
  spf_has_run.clear();
  epoch.next_epoch();
  QDEBUG("{} Starting", base::dbg(epoch));
  return out;
}

void Ipv4RouteDb::count_out(Ipv4PathEntry& entry) {
  adjust_counts(db_count, entry.counted_kind, entry.counted_originate, false);
  entry.counted_kind = 0;
  entry.counted_originate = 0;
}

void Ipv4RouteDb::count_in(Ipv4PathEntry& entry) {
  entry.counted_kind = !entry.intra_area.empty() ? 1
                       : entry.inter_area    ? 2
                       : entry.extern_type_1 ? 3
                       : entry.extern_type_2 ? 4
                                             : 0;
  entry.counted_originate = static_cast<std::uint8_t>((entry.extern_type_1 && entry.extern_type_1->track_lsa_originated) +
                                                      (entry.extern_type_2 && entry.extern_type_2->track_lsa_originated));
  adjust_counts(db_count, entry.counted_kind, entry.counted_originate, true);
}

}  // namespace quarnrtd::ospf::route::network
