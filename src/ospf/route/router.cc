// The router route table: amendments, the epoch and the lookups. See
// router.h for what the table keeps and the order of things.
#include "src/ospf/route/router.h"

#include <algorithm>
#include <iterator>

#include "base/src/ip.h"
#include "base/src/log.h"
#include "packet/src/ospfv2.h"
#include "src/ospf/abr.h"
#include "src/ospf/ospf_inst.h"

namespace quarnrtd::ospf::route::router {

static constexpr std::string_view LOG_TARGET = "quarnrtd::ospf::route::router";

namespace {

// Area 0.0.0.0. `RouterEntry::epoch` ranks its intra-area path apart from those of the other
// areas.
constexpr AreaId BACKBONE = AreaId::from_u32(0);

// Tells whether SPF ran for `area` since the last epoch. A plain search is enough, and an area
// listed twice gives the same answer.
bool has_run(const std::vector<AreaId>& spf_has_run, AreaId area) {
  return std::find(spf_has_run.begin(), spf_has_run.end(), area) != spf_has_run.end();
}

// Two per-area path lists (both ordered by area) hold the same paths.
bool same_paths(const std::vector<Ipv4RouterPath>& a, const std::vector<Ipv4RouterPath>& b) {
  // The four-iterator form also compares lengths, so a path gained or lost in an area counts as a
  // difference. Pairing by position works because both lists are ordered by area.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const Ipv4RouterPath& x, const Ipv4RouterPath& y) { return x.same(y); });
}

base::Ipv4Net host_net(RouterId id) { return *base::Ipv4Net::make(id.addr(), 32); }

}  // namespace

// ---------------------------------------------------------------- paths

std::string_view name(PathCmp c) {
  switch (c) {
    case PathCmp::Better: return "Better";
    case PathCmp::Worse: return "Worse";
    case PathCmp::Same: return "Same";
  }
  return "Same";
}

PathCmp Ipv4RouterPath::path_cmp(const Ipv4RouterPath& other) const {
  if (cmn.metric < other.cmn.metric) return PathCmp::Better;
  if (cmn.metric > other.cmn.metric) return PathCmp::Worse;
  if (associated_area > other.associated_area) return PathCmp::Better;
  if (associated_area < other.associated_area) return PathCmp::Worse;
  return PathCmp::Same;
}

// Decides whether an epoch reports a change. The ABR id is left out, so a best path that moves to
// another ABR with the same cost, area and hops counts as unchanged. Hops are compared in order,
// hence the sort in `item_amend_private`.
bool Ipv4RouterPath::same(const Ipv4RouterPath& other) const {
  return cmn.metric == other.cmn.metric && associated_area == other.associated_area &&
         cmn.ipv4_nhs == other.cmn.ipv4_nhs;
}

void Ipv4RouterPath::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "Ipv4RouterPath")
      .field("associated_area", associated_area)
      .field("abr_router_id", abr_router_id)
      .field("cmn", cmn)
      .finish();
}

void Ipv4RouterPathType::debug_fmt(std::string& out) const {
  base::DebugTuple(out, kind == Kind::IntraArea ? "IntraArea" : "InterArea").field(router_class).finish();
}

// ---------------------------------------------------------------- intra-area

IntraAreaPath IntraAreaPath::make(const Ipv4RouterPath& path, RouterClass router_class, RouterId log_router_id) {
  // Starts unmarked, so the path survives the epoch that follows the SPF run which found it.
  IntraAreaPath p{path, router_class, false};
  QDEBUG("Add Router IntraArea Route {} -> {}", log_router_id, p);
  return p;
}

// Called when SPF finds the router again in this path's area; the caller has matched the area
// already, so only cost and hops are compared. Both ways out clear `implicit_del`: that is the
// confirmation which keeps the path through the next epoch.
void IntraAreaPath::amend(const Ipv4RouterPath& new_path, RouterClass new_class, RouterId log_router_id) {
  if (path.cmn.metric == new_path.cmn.metric && path.cmn.ipv4_nhs == new_path.cmn.ipv4_nhs) {
    // Confirmed as it is.
    if (router_class != new_class) {
      QDEBUG("Update Router IntraArea Route {} class {} -> {}", log_router_id, router_class, new_class);
      router_class = new_class;
    }
    implicit_del = false;
    return;
  }
  QDEBUG("Update Router IntraArea Route {} -> {} -> {}", log_router_id, path, new_path);
  path = new_path;
  router_class = new_class;
  implicit_del = false;
}

// Mark and sweep per area. After a run for its area a path is returned and marked; the next SPF
// run either clears the mark through `amend` or leaves it, and then that epoch returns nothing and
// the caller drops the path. Epochs without a run for the area neither drop the path nor touch the
// mark, so a path of area 1 outlives any number of runs in area 2.
std::optional<Ipv4RouterPath> IntraAreaPath::epoch(const std::vector<AreaId>& spf_has_run) {
  const bool run = has_run(spf_has_run, path.associated_area);
  std::optional<Ipv4RouterPath> out;
  // Tests the mark left by the previous run, so this has to come before the line that sets it
  // again; the other way round every path would vanish at its first run.
  if (!(implicit_del && run)) out = path;
  if (run) implicit_del = true;
  return out;
}

void IntraAreaPath::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "IntraAreaPath")
      .field("path", path)
      .field("class", router_class)
      .field("implicit_del", implicit_del)
      .finish();
}

// ---------------------------------------------------------------- inter-area

InterAreaPaths InterAreaPaths::make(const Ipv4RouterPath& path, RouterId log_router_id) {
  InterAreaPaths p{{path}, false};
  QDEBUG("Add Router InterArea Route {} -> {}", log_router_id, p);
  return p;
}

// Adds or replaces the path for one pair of area and ABR. Several ABRs may offer the same router
// in one area, and each keeps its own path here until `create_best_path` picks or merges.
void InterAreaPaths::amend(const Ipv4RouterPath& new_path, RouterId log_router_id) {
  if (!new_path.abr_router_id) {
    QERROR("{} Amend Inter-Area path must have ABR router id {}", log_router_id, new_path);
    return;
  }
  if (auto idx = find_associated_area_index(new_path.associated_area, *new_path.abr_router_id)) {
    Ipv4RouterPath& old = paths[*idx];
    // An unchanged path is left alone and logs nothing; a changed one is replaced in its slot,
    // keeping its position.
    if (old.cmn.metric != new_path.cmn.metric || old.cmn.ipv4_nhs != new_path.cmn.ipv4_nhs) {
      QDEBUG("Update Router InterArea Route {} -> {} -> {}", log_router_id, old, new_path);
      old = new_path;
    }
  } else {
    QDEBUG("Add Router InterArea Route {} -> {}", log_router_id, new_path);
    paths.push_back(new_path);
  }
  // A set emptied by deletions lives on once a path is back.
  explicit_del = false;
}

// Withdraws the path of one area and ABR; cost and hops of `path` are not looked at. The removal
// goes through `delete_multi` with a single id, so an emptied set is marked in one place.
void InterAreaPaths::del(const Ipv4RouterPath& path, RouterId log_router_id) {
  if (!path.abr_router_id) {
    QERROR("{} Delete Inter-Area path must have ABR router id {}", log_router_id, path);
    return;
  }
  if (!find_associated_area_index(path.associated_area, *path.abr_router_id)) {
    QERROR("Inter-Area Router Route Delete, missing route {} {}", log_router_id, path.associated_area);
    return;
  }
  delete_multi(path.associated_area, {*path.abr_router_id}, log_router_id);
}

// Removes the paths through any of the given ABRs, in one area or, without an area, in all of
// them. A path with no ABR id never matches.
void InterAreaPaths::delete_multi(std::optional<AreaId> associated_area, const std::vector<RouterId>& abr_router_ids,
                                  RouterId log_router_id) {
  std::erase_if(paths, [&](const Ipv4RouterPath& p) {
    const bool gone = (!associated_area || p.associated_area == *associated_area) && p.abr_router_id &&
                      std::find(abr_router_ids.begin(), abr_router_ids.end(), *p.abr_router_id) !=
                          abr_router_ids.end();
    if (gone) QDEBUG("Inter-Area Router Route Delete {} {}", log_router_id, p);
    return gone;
  });
  // The emptied set stays until the next epoch, which finds no best path in it and lets
  // `RouterEntry::epoch` drop it. A path added before then clears the mark again.
  if (paths.empty()) explicit_del = true;
}

// Area and ABR together are the key of a path in this set; the same ABR can have one path in each
// of several areas.
std::optional<std::size_t> InterAreaPaths::find_associated_area_index(AreaId associated_area,
                                                                      RouterId abr_router_id) const {
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (paths[i].associated_area == associated_area && paths[i].abr_router_id == abr_router_id) return i;
  }
  return std::nullopt;
}

// Folds the paths into one. With metric 20 via ABR A, 20 via ABR B in the same area and 30 via ABR
// C, the result has metric 20, the hops of A and B, and no ABR id, since no single ABR stands for
// it. The stored paths stay separate, so withdrawing A later leaves B's hops alone.
std::optional<Ipv4RouterPath> InterAreaPaths::create_best_path() const {
  if (paths.empty()) return std::nullopt;
  Ipv4RouterPath best = paths.front();
  for (std::size_t i = 1; i < paths.size(); ++i) {
    const Ipv4RouterPath& p = paths[i];
    switch (p.path_cmp(best)) {
      // Replaces the whole path, including hops merged from worse paths seen earlier.
      case PathCmp::Better: best = p; break;
      case PathCmp::Same:
        // Equal cost in one area via another ABR: one path over both.
        best.abr_router_id.reset();
        merge_nhs(best.cmn.ipv4_nhs, p.cmn.ipv4_nhs);
        break;
      case PathCmp::Worse: break;
    }
  }
  return best;
}

// Changes nothing in the set; the caller removes it when this returns no path.
std::optional<Ipv4RouterPath> InterAreaPaths::epoch(RouterId log_router_id) const {
  std::optional<Ipv4RouterPath> best;
  if (!explicit_del) best = create_best_path();
  QDEBUG("Epoch Inter-Area Router {} Route, best path {}", log_router_id, base::dbg(best));
  return best;
}

void InterAreaPaths::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "InterAreaPaths").field("paths", paths).field("explicit_del", explicit_del).finish();
}

// ---------------------------------------------------------------- entry

RouterEntry RouterEntry::make(const Ipv4RouterPathType& path_type, const Ipv4RouterPath& path,
                              RouterId log_router_id) {
  RouterEntry e;
  if (path_type.kind == Ipv4RouterPathType::Kind::IntraArea) {
    e.intra_area.push_back(IntraAreaPath::make(path, path_type.router_class, log_router_id));
  } else {
    // The class given for an inter-area path is not stored: `derived_class` adds ASBR whenever the
    // set holds a path.
    e.inter_area = InterAreaPaths::make(path, log_router_id);
  }
  e.router_class = e.derived_class();
  return e;
}

void RouterEntry::amend_entry(const Ipv4RouterPathType& path_type, const Ipv4RouterPath& path,
                              RouterId log_router_id) {
  amend_entry_private(path_type, path, false, log_router_id);
}

void RouterEntry::delete_entry(const Ipv4RouterPathType& path_type, const Ipv4RouterPath& path,
                               RouterId log_router_id) {
  amend_entry_private(path_type, path, true, log_router_id);
}

// Common way in for additions and deletions. Only the paths and the derived class change here;
// `current_best_path` and the other `current_*` fields keep the last epoch's state until
// `update_epoch` has compared the two.
void RouterEntry::amend_entry_private(const Ipv4RouterPathType& path_type, const Ipv4RouterPath& path, bool del,
                                      RouterId log_router_id) {
  if (path_type.kind == Ipv4RouterPathType::Kind::IntraArea) {
    if (del) {
      // SPF withdraws a path by not confirming it; nothing asks for this.
      QERROR("{} Delete Intra-Area path refused, SPF withdraws by not confirming {}", log_router_id, path);
      return;
    }
    auto it = std::lower_bound(intra_area.begin(), intra_area.end(), path.associated_area,
                               [](const IntraAreaPath& p, AreaId a) { return p.path.associated_area < a; });
    if (it != intra_area.end() && it->path.associated_area == path.associated_area) {
      it->amend(path, path_type.router_class, log_router_id);
    } else {
      intra_area.insert(it, IntraAreaPath::make(path, path_type.router_class, log_router_id));
    }
  } else if (!inter_area) {
    // No inter-area set, so there is nothing to withdraw.
    if (del) return;
    inter_area = InterAreaPaths::make(path, log_router_id);
  } else if (del) {
    inter_area->del(path, log_router_id);
  } else {
    inter_area->amend(path, log_router_id);
  }
  router_class = derived_class();
}

// The class is derived again because losing the last inter-area path can take the ASBR bit away,
// unless an intra-area path carries it too.
void RouterEntry::abr_del(std::optional<AreaId> associated_area, const std::vector<RouterId>& abr_ids,
                          RouterId log_router_id) {
  if (!inter_area) return;
  inter_area->delete_multi(associated_area, abr_ids, log_router_id);
  router_class = derived_class();
}

// Drops unconfirmed intra-area paths, picks the best path of what is left and brings the class up
// to date. It returns the new best path without storing it, so that `update_epoch` can still
// compare it with `current_best_path`.
std::optional<Ipv4RouterPath> RouterEntry::epoch(const std::vector<AreaId>& spf_has_run, RouterId log_router_id) {
  // The best intra-area path through a non-backbone area, and the
  // backbone's.
  std::optional<Ipv4RouterPath> non_backbone_intra;
  std::optional<Ipv4RouterPath> backbone_intra;
  if (!intra_area.empty()) {
    std::vector<IntraAreaPath> kept;
    // Surviving paths move to a new vector in the order they had, so the list stays ordered by
    // area.
    kept.reserve(intra_area.size());
    for (auto& p : intra_area) {
      auto r = p.epoch(spf_has_run);
      if (!r) continue;
      auto& slot = r->associated_area == BACKBONE ? backbone_intra : non_backbone_intra;
      // Areas differ within the non-backbone slot, so a tie in cost goes to the higher area id:
      // cost 10 through areas 1 and 3 leaves the one through 3. The backbone slot sees one path at
      // most.
      if (!slot || r->path_cmp(*slot) == PathCmp::Better) slot = *r;
      // `p` is moved from only after its path has been copied into `r`, and from there into the
      // slot.
      kept.push_back(std::move(p));
    }
    intra_area = std::move(kept);
    QTRACE("Epoch Intra-Area Router Route {} best paths {} {}", log_router_id, base::dbg(non_backbone_intra),
           base::dbg(backbone_intra));
  }
  std::optional<Ipv4RouterPath> latest_inter;
  if (inter_area) latest_inter = inter_area->epoch(log_router_id);

  std::optional<Ipv4RouterPath> best;
  const std::optional<Ipv4RouterPath>& latest_intra = backbone_intra;
  if (non_backbone_intra) {
    // Intra-area paths through non-backbone areas come first, whatever
    // the backbone and the summaries offer (RFC 2328 16.4.1).
    best = non_backbone_intra;
  } else if (latest_intra) {
    // Backbone: equal cost prefers the inter-area path.
    if (latest_inter && !(latest_intra->cmn.metric < latest_inter->cmn.metric)) {
      best = latest_inter;
    } else {
      best = latest_intra;
    }
  } else {
    best = latest_inter;
  }

  // Clears away a set emptied by deletions; it has to precede `derived_class` and the table's
  // `has_paths` sweep, which look at what the entry still holds.
  if (!latest_inter) inter_area.reset();
  router_class = derived_class();
  return best;
}

// The pointer goes into `intra_area`, so it is stale once a path is inserted or an epoch rebuilds
// the list. Null when the router has no path in that area.
const IntraAreaPath* RouterEntry::intra_area_path(AreaId area) const {
  for (const auto& p : intra_area) {
    if (p.path.associated_area == area) return &p;
  }
  return nullptr;
}

// The union of the classes SPF reported in each area, plus ASBR when a summary offers the router.
// A router that is an ABR in one area and an ASBR by summary has both bits. The set is checked for
// paths because deletions can leave it empty until the next epoch.
RouterClass RouterEntry::derived_class() const {
  RouterClass c = RouterClass::EMPTY;
  for (const auto& p : intra_area) c = c | p.router_class;
  if (inter_area && !inter_area->paths.empty()) c = c | RouterClass::ASBR;
  return c;
}

void RouterEntry::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "RouterEntry")
      .field("class", router_class)
      .field("intra_area", intra_area)
      .field("inter_area", inter_area)
      .field("current_best_path", current_best_path)
      .field("current_class", current_class)
      .field("current_intra_area", current_intra_area)
      .finish();
}

void Ipv4RouterPathSnapshotEntry::debug_fmt(std::string& out) const {
  base::DebugStruct s(out, "Ipv4RouterPathSnapshotEntry");
  s.field("router_id", router_id);
  // An entry without a path prints None in place of following the null pointer.
  if (ipv4_router_path != nullptr) {
    s.field("ipv4_router_path", *ipv4_router_path);
  } else {
    s.field_raw("ipv4_router_path", "None");
  }
  s.finish();
}

// Joins the lists of two epochs, the later one's entries last. Nothing is merged or removed: a
// router changed in both epochs is listed twice, and one updated and then lost is in both the
// updated and the unreachable list.
void RouterEpochChanges::append(RouterEpochChanges&& later) {
  auto add = [](auto& to, auto& from) { to.insert(to.end(), from.begin(), from.end()); };
  add(abr_updated, later.abr_updated);
  add(abr_unreachable, later.abr_unreachable);
  add(asbr_updated, later.asbr_updated);
  add(asbr_unreachable, later.asbr_unreachable);
  add(abr_area_lost, later.abr_area_lost);
}

void AbrAreaLoss::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "AbrAreaLoss").field("area", area).field("abr", abr).finish();
}

void RouterEpochChanges::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "RouterEpochChanges")
      .field("abr_updated", abr_updated)
      .field("abr_unreachable", abr_unreachable)
      .field("asbr_updated", asbr_updated)
      .field("asbr_unreachable", asbr_unreachable)
      .field("abr_area_lost", abr_area_lost)
      .finish();
}

// ---------------------------------------------------------------- table

RouterDb RouterDb::make(RouterId my_router_id) {
  RouterDb db;
  db.my_router_id = my_router_id;
  return db;
}

// Makes the next epoch drop the paths of this area that the run did not confirm. It should follow
// a complete run: marking an area whose `spf_add` calls are still outstanding would withdraw paths
// that are still good.
void RouterDb::mark_spf_as_run(AreaId area_id) { spf_has_run.push_back(area_id); }

void RouterDb::spf_add(RouterId router_id, RouterClass router_class, Ipv4RouterPath path) {
  const auto path_type = Ipv4RouterPathType::intra_area(router_class);
  QTRACE("SPF Add {} {} {}", router_id, path_type, path);
  item_amend(router_id, path_type, std::move(path));
}

void RouterDb::summary_add(RouterId asbr_router_id, Ipv4RouterPath path) {
  item_amend(asbr_router_id, Ipv4RouterPathType::inter_area(RouterClass::ASBR), std::move(path));
}

// Only the area and the ABR id pick the path to withdraw; the infinite metric and empty hops just
// fill the key.
void RouterDb::summary_del(RouterId asbr_router_id, AreaId associated_area, RouterId abr_router_id) {
  Ipv4RouterPath key{associated_area, abr_router_id, Ipv4PathCmn{LS_INFINITY, {}, NO_NHS_AREA}};
  item_delete(asbr_router_id, Ipv4RouterPathType::inter_area(RouterClass::ASBR), std::move(key));
}

void RouterDb::item_amend(RouterId router_id, const Ipv4RouterPathType& path_type, Ipv4RouterPath path) {
  item_amend_private(router_id, path_type, std::move(path), false);
}

void RouterDb::item_delete(RouterId router_id, const Ipv4RouterPathType& path_type, Ipv4RouterPath path) {
  item_amend_private(router_id, path_type, std::move(path), true);
}

// Every addition and single deletion passes through here. It changes the stored paths and flags an
// epoch as pending; lookups go on answering from the last epoch until `update_epoch` runs.
void RouterDb::item_amend_private(RouterId router_id, const Ipv4RouterPathType& path_type, Ipv4RouterPath path,
                                  bool del) {
  // The table holds no route to this router itself, whatever SPF or a summary says.
  if (router_id == my_router_id) return;
  status.insert(router_db_status::EPOCH_PENDING);
  // Sorted hops let later comparisons go element by element; without this the same hops in another
  // order would look like a change. A deletion never compares hops.
  if (!del) sort_nhs(path.cmn.ipv4_nhs);
  if (auto it = db.find(router_id); it != db.end()) {
    it->second.amend_entry_private(path_type, path, del, router_id);
    return;
  }
  if (del) {
    QERROR("Delete Router Route failed, missing {} -> {} {}", router_id, path_type, path);
    return;
  }
  // `RouterEntry::make` does not check the path, and `delete_multi` passes over a path without an
  // ABR id, so a new entry is not started from one.
  if (path_type.kind == Ipv4RouterPathType::Kind::InterArea && !path.abr_router_id) {
    QERROR("{} Amend Inter-Area path must have ABR router id {}", router_id, path);
    return;
  }
  RouterEntry entry = RouterEntry::make(path_type, path, router_id);
  QDEBUG("Add Router Route {} -> {}", router_id, entry);
  db.emplace(router_id, std::move(entry));
}

// Turns the amendments since the last epoch into new best paths, and reports and acts on the
// differences. Per router it computes the latest state, compares it with the `current_*` fields,
// adjusts our ASBR-summary-LSAs, then stores the latest as current. Entries without paths go after
// the loop.
RouterEpochChanges RouterDb::update_epoch(OspfInst& ospf_inst) {
  RouterEpochChanges out;
  // A completed SPF run alone is reason enough: it may have confirmed nothing, and unconfirmed
  // paths are withdrawn only here. When neither holds, the epoch number stays as it is.
  if (!status.contains(router_db_status::EPOCH_PENDING) && spf_has_run.empty()) return out;

  std::size_t abr_stable = 0;
  std::size_t asbr_stable = 0;
  for (auto& [router_id, entry] : db) {
    const RouterId id = router_id;
    std::optional<Ipv4RouterPath> latest = entry.epoch(spf_has_run, id);
    // A reference, not a copy: it shows the old best path only until `current_best_path` is
    // assigned at the end of the loop body.
    const std::optional<Ipv4RouterPath>& current = entry.current_best_path;
    QTRACE("Epoch Router Route {} current best path {}", id, base::dbg(current));
    QTRACE("Epoch Router Route {} latest best path {}", id, base::dbg(latest));

    // Without a best path the class counts as empty, so a router gained or lost shows up as a
    // class gained or lost in the ABR and ASBR comparisons below.
    const RouterClass current_class = current ? entry.current_class : RouterClass::EMPTY;
    const RouterClass latest_class = latest ? entry.router_class : RouterClass::EMPTY;
    std::vector<Ipv4RouterPath> latest_intra;
    latest_intra.reserve(entry.intra_area.size());
    for (const auto& p : entry.intra_area) latest_intra.push_back(p.path);

    const bool best_same = current && latest && latest->same(*current);
    if (current && latest) {
      if (!best_same) QTRACE("Epoch Router Route {} Update current best path {}", id, *latest);
    } else if (latest) {
      QTRACE("Epoch Router Route {} Add current best path {}", id, *latest);
    } else if (current) {
      QTRACE("Epoch Router Route {} Del current best path {}", id, *current);
    } else {
      QERROR("{} has no current or latest best path {}", id, entry);
    }

    // ABR: the inter-area routes through it depend on its path in each
    // area, not only on its best path.
    const bool was_abr = current_class.contains(RouterClass::ABR);
    const bool is_abr = latest_class.contains(RouterClass::ABR);
    if (was_abr && is_abr) {
      // An ABR whose best path stays can still have changed in another area. With a best path
      // through area 1 and a backbone path going from cost 5 to 7, it is reported as updated.
      if (best_same && same_paths(entry.current_intra_area, latest_intra)) {
        abr_stable += 1;
      } else {
        out.abr_updated.push_back(id);
        // Both lists are ordered by area.
        std::vector<Ipv4RouterPath> lost;
        // Compares by area alone: from areas 0 and 1 to area 1 only, the path of area 0 is lost,
        // while a mere change of cost in area 1 is not. An ABR that is gone altogether is listed
        // as unreachable and gets no entry here.
        std::set_difference(entry.current_intra_area.begin(), entry.current_intra_area.end(), latest_intra.begin(),
                            latest_intra.end(), std::back_inserter(lost),
                            [](const Ipv4RouterPath& a, const Ipv4RouterPath& b) {
                              return a.associated_area < b.associated_area;
                            });
        for (const auto& p : lost) out.abr_area_lost.push_back(AbrAreaLoss{p.associated_area, id});
      }
    } else if (is_abr) {
      out.abr_updated.push_back(id);
    } else if (was_abr) {
      out.abr_unreachable.push_back(id);
    }

    // ASBR: our ASBR-summary for it follows its best path.
    const bool was_asbr = current_class.contains(RouterClass::ASBR);
    const bool is_asbr = latest_class.contains(RouterClass::ASBR);
    if (was_asbr && is_asbr) {
      if (best_same) {
        asbr_stable += 1;
      } else {
        out.asbr_updated.push_back(id);
        if (latest->associated_area != current->associated_area) {
          QDEBUG("Epoch Router Route {} update best path via new area {} -> {}", id, current->associated_area,
                 latest->associated_area);
        }
        // New instances where the summary stays, flushes only where it
        // no longer goes: no area is left without it in between.
        abr::move_summary_lsa(ospf_inst, host_net(id), packet::ospfv2::LsaType::AsbrSummary,
                              PathType::inter_area(id, current->associated_area), current->cmn.metric,
                              current->associated_area, PathType::inter_area(id, latest->associated_area),
                              latest->cmn.metric, latest->associated_area);
      }
    } else if (is_asbr) {
      out.asbr_updated.push_back(id);
      // Gains and losses have a limiter each, so a burst of one does not silence the other. Only
      // the log line is limited; the LSA is originated regardless.
      if (std::uint64_t held = 0; asbr_reach_log_[0].allow(std::chrono::steady_clock::now(), held)) {
        QINFO("{} {} is now reachable{}", id, latest_class, base::log::suppressed_suffix(held));
      }
      abr::originate_asbr_summary_lsa(ospf_inst, id, latest->associated_area, latest->cmn.metric,
                                      latest->associated_area);
    } else if (was_asbr) {
      out.asbr_unreachable.push_back(id);
      if (std::uint64_t held = 0; asbr_reach_log_[1].allow(std::chrono::steady_clock::now(), held)) {
        QWARN("{} {} is now unreachable{}", id, current_class, base::log::suppressed_suffix(held));
      }
      // The flush names the area of the old best path, as there is no latest one that could be
      // relied on here.
      abr::flush_asbr_summary_lsa(ospf_inst, id, current->associated_area);
    }

    // Comes last in the loop body, since `current` refers to this field and the flush and move
    // above still need the old path.
    entry.current_best_path = std::move(latest);
    entry.current_class = latest_class;
    entry.current_intra_area = std::move(latest_intra);
  }
  QDEBUG("{} Ending: ABR's {}/{}/{}, ASBR's {}/{}/{} (stable/updated/unreachable)", base::dbg(epoch), abr_stable,
         out.abr_updated.size(), out.abr_unreachable.size(), asbr_stable, out.asbr_updated.size(),
         out.asbr_unreachable.size());

  // Erasing waits until the loop is over, as removing an entry while iterating would invalidate
  // the iteration. By now the loss of each such router has been reported.
  std::erase_if(db, [](const auto& kv) { return !kv.second.has_paths(); });

  status = router_db_status::EMPTY;
  // The next epoch must count only runs made after this one; an area left in the list would have
  // its marked paths dropped without a new run.
  spf_has_run.clear();
  epoch.next_epoch();
  QDEBUG("{} Starting", base::dbg(epoch));
  return out;
}

// Withdraws what the given ABRs advertised, for every destination; no area means all areas. Best
// paths and our own LSAs follow at the next `update_epoch`, for which the pending flag is set.
void RouterDb::abr_del(std::optional<AreaId> associated_area, const std::vector<RouterId>& abr_ids) {
  QDEBUG("ABR Router Route Delete Signalled for {} {}", base::dbg(associated_area), base::dbg(abr_ids));
  status.insert(router_db_status::EPOCH_PENDING);
  for (auto& [router_id, entry] : db) entry.abr_del(associated_area, abr_ids, router_id);
}

// Answers from the last epoch, so amendments still pending do not show. The result is a copy and
// stays valid when the table changes.
std::optional<RouterBest> RouterDb::get_current_best(RouterId router_id) const {
  auto it = db.find(router_id);
  if (it == db.end() || !it->second.current_best_path) return std::nullopt;
  return RouterBest{it->second.current_class, *it->second.current_best_path};
}

// The path to an ABR within one given area, which need not be its best path. Null if the router is
// unknown, was no ABR at the last epoch or has no path in that area. The pointer goes into the
// entry and must not be kept across an `update_epoch`.
const Ipv4RouterPath* RouterDb::get_abr(RouterId router_id, AreaId associated_area) const {
  auto it = db.find(router_id);
  if (it == db.end()) return nullptr;
  const RouterEntry& e = it->second;
  if (!e.current_best_path || !e.current_class.contains(RouterClass::ABR)) return nullptr;
  for (const auto& p : e.current_intra_area) {
    if (p.associated_area == associated_area) return &p;
  }
  return nullptr;
}

// Unlike `get_abr` this gives the best path, whichever area it runs through. The pointer likewise
// lasts no longer than the next epoch.
const Ipv4RouterPath* RouterDb::get_asbr(RouterId router_id) const {
  auto it = db.find(router_id);
  if (it == db.end()) return nullptr;
  const RouterEntry& e = it->second;
  if (!e.current_best_path || !e.current_class.contains(RouterClass::ASBR)) return nullptr;
  return &*e.current_best_path;
}

// The rows point at the best paths inside the table instead of copying them, so they have to be
// used before the next epoch. Routers without a best path are left out, among them those added
// since the last epoch.
std::vector<Ipv4RouterPathSnapshotEntry> RouterDb::snapshot() const {
  std::vector<Ipv4RouterPathSnapshotEntry> out;
  for (const auto& [router_id, entry] : db) {
    if (entry.current_best_path) out.push_back({router_id, &*entry.current_best_path});
  }
  return out;
}

void RouterDb::debug_fmt(std::string& out) const {
  // Sorts pointers to the rows by router id, so the text does not depend on the table's iteration
  // order and no entry is copied.
  std::vector<const std::pair<const RouterId, RouterEntry>*> rows;
  rows.reserve(db.size());
  for (const auto& kv : db) rows.push_back(&kv);
  std::sort(rows.begin(), rows.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  std::string db_text = "{";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) db_text.append(", ");
    base::debug_append(db_text, rows[i]->first);
    db_text.append(": ");
    base::debug_append(db_text, rows[i]->second);
  }
  db_text.push_back('}');
  base::DebugStruct(out, "RouterDb")
      .field("my_router_id", my_router_id)
      .field("status", status)
      .field("spf_has_run", spf_has_run)
      .field("epoch", epoch)
      .field_raw("db", db_text)
      .finish();
}

}  // namespace quarnrtd::ospf::route::router
