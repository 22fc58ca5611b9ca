/*
 * Keeps each prefix's routes ordered just enough that the best one sits at position 0, so reading
 * the best takes no search. Adding a route compares it with the front and then looks for its own
 * earlier version; deleting one searches for a new best only when the front went. Both hand the
 * replaced or removed route's next hops back to the caller. Lookups, the longest-prefix match and
 * the snapshots read that front element, so an entry left without routes yields none.
 */
#include "src/rib/rib_entry.h"

#include <algorithm>

#include "base/src/log.h"

namespace quarnrtd::rib {

static constexpr std::string_view LOG_TARGET = "quarnrtd::rib";

std::string_view name(RouteCmp c) {
  switch (c) {
    case RouteCmp::Better: return "Better";
    case RouteCmp::Worse: return "Worse";
    case RouteCmp::Same: return "Same";
  }
  return "Same";
}

void EntryStatus::debug_fmt(std::string& out) const {
  switch (kind_) {
    case Kind::AddOrUpdate: out.append("AddOrUpdate"); break;
    // The origin counts for Del alone; the other kinds hold Ospfv2 as filler.
    case Kind::Del: base::DebugTuple(out, "Del").field(origin_).finish(); break;
    case Kind::NoChange: out.append("NoChange"); break;
  }
}

RouteCmp Ipv4RibEntryProto::entry_cmp(const Ipv4RibEntryProto& other) const {
  if (admin_dist < other.admin_dist) return RouteCmp::Better;
  if (admin_dist > other.admin_dist) return RouteCmp::Worse;
  // At equal distances the origins' defaults decide: with both at 110, Kernel(Static) beats
  // Ospfv2, as 1 < 110. The three defaults differ, so Same means equal distance and the very same
  // origin, which makes that pair a key within an entry.
  const AdminDist a = origin.default_ad();
  const AdminDist b = other.origin.default_ad();
  if (a < b) return RouteCmp::Better;
  if (a > b) return RouteCmp::Worse;
  return RouteCmp::Same;
}

void Ipv4RibEntryProto::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "Ipv4RibEntryProto")
      .field("admin_dist", admin_dist)
      .field("origin", origin)
      .field("origin_epoch", origin_epoch)
      .field("ipv4_nhs", ipv4_nhs)
      .finish();
}

Ipv4Nhs Ipv4RibEntry::add_or_update_proto(Ipv4RibEntryProto proto, bool was_deleted, const base::Ipv4Net& prefix) {
  Ipv4Nhs released;
  if (protos.empty()) {
    // An entry whose last route went earlier in this pass (a primary
    // address deleted and its route coming back with the next one): it
    // waits for the transmit pass, and takes the route as its only one.
    QDEBUG("Route Entry Occupied: {} No current best entry found {}", base::dbg(prefix), base::dbg(*this));
    QDEBUG("Route Entry Occupied: Add {} as only item {}", base::dbg(prefix), base::dbg(proto));
    protos.push_back(std::move(proto));
  } else if (proto.entry_cmp(protos.front()) == RouteCmp::Better) {
    QDEBUG("Route Entry Occupied: Add {} new current best {}", base::dbg(prefix), base::dbg(proto));
    // The front is the best, so nothing in the entry can compare Same with a route that beats it,
    // and no older version needs looking for.
    protos.insert(protos.begin(), std::move(proto));
  } else if (auto i = find_proto_index(proto)) {
    QDEBUG("Route Entry Occupied: Update {} {} -> {}", base::dbg(prefix), base::dbg(protos[*i]), base::dbg(proto));
    // The old next hops must leave before the assignment overwrites them. The position stays
    // right, since the new route ranks exactly as the old one did.
    released = std::move(protos[*i].ipv4_nhs);
    protos[*i] = std::move(proto);
  } else {
    QDEBUG("Route Entry Occupied: Add {} to end {}", base::dbg(prefix), base::dbg(proto));
    protos.push_back(std::move(proto));
  }
  // A route deleted and added back within one pass (a connected route
  // that returns with its address) is routine.
  if (was_deleted) QDEBUG("Route Entry Occupied: Undeleting {}", base::dbg(prefix));
  return released;
}

Ipv4RibEntry::DelResult Ipv4RibEntry::del_proto(AdminDist admin_dist, RouteOrigin origin,
                                                const base::Ipv4Net& prefix) {
  // Epoch and next hops stay blank because the comparison ignores them.
  const Ipv4RibEntryProto sought{admin_dist, origin, Epoch{}, {}};
  const auto i = find_proto_index(sought);
  if (!i) {
    QERROR("{}", fmt::format("Route Entry Occupied {}: Del no proto found {}", base::dbg(prefix), base::dbg(sought)));
    // The entry is untouched, and empty stays false even if it held no routes before: the flag
    // reports only a deletion that emptied it.
    return DelResult{false, {}, false};
  }
  QDEBUG("Route Entry Occupied: Del {}", base::dbg(sought));
  DelResult res;
  res.nhs = std::move(protos[*i].ipv4_nhs);
  protos.erase(protos.begin() + static_cast<std::ptrdiff_t>(*i));
  if (protos.empty()) {
    res.empty = true;
    return res;
  }
  if (*i == 0) {
    // The erase moved an unranked route to the front. From distances 0, 110, 1, deleting the first
    // leaves 110, 1; the search gives index 1 and the swap yields 1, 110.
    if (auto best = find_best_index(); best && *best != 0) std::swap(protos[0], protos[*best]);
    QDEBUG("Route Entry Occupied {}: Del Best, found New Best {}", base::dbg(prefix), base::dbg(protos[0]));
    res.best_changed = true;
  }
  return res;
}

std::optional<std::size_t> Ipv4RibEntry::find_best_index() const {
  if (protos.empty()) return std::nullopt;
  std::size_t best = 0;
  for (std::size_t i = 1; i < protos.size(); ++i) {
    if (protos[i].entry_cmp(protos[best]) == RouteCmp::Better) best = i;
  }
  return best;
}

std::optional<std::size_t> Ipv4RibEntry::find_proto_index(const Ipv4RibEntryProto& proto) const {
  for (std::size_t i = 0; i < protos.size(); ++i) {
    if (protos[i].entry_cmp(proto) == RouteCmp::Same) return i;
  }
  return std::nullopt;
}

void Ipv4RibEntry::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "Ipv4RibEntry")
      .field("protos", protos)
      .field("status", status)
      .field("tx_origin", tx_origin)
      .finish();
}

void Ipv4SnapshotEntry::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "Ipv4SnapshotEntry").field("ipv4_net", ipv4_net).field("entry", entry).finish();
}

const Ipv4RibEntry* Ipv4RibDb::get(const base::Ipv4Net& prefix) const {
  auto it = db.find(prefix);
  return it == db.end() ? nullptr : &it->second;
}

Ipv4RibEntry* Ipv4RibDb::get_mut(const base::Ipv4Net& prefix) {
  auto it = db.find(prefix);
  return it == db.end() ? nullptr : &it->second;
}

const Ipv4RibEntryProto* Ipv4RibDb::get_best(const base::Ipv4Net& prefix) const {
  const Ipv4RibEntry* e = get(prefix);
  return e == nullptr ? nullptr : e->best();
}

const Ipv4RibEntryProto* Ipv4RibDb::lpm(base::Ipv4Addr addr) const {
  for (int len = 32; len >= 0; --len) {
    const auto l = static_cast<std::uint8_t>(len);
    const auto key = base::Ipv4Net::make(base::Ipv4Addr(addr.to_u32() & base::ipv4_mask(l)), l);
    if (const Ipv4RibEntry* e = get(*key)) return e->best();
  }
  return nullptr;
}

namespace {
// The entry's best proto when its origin passes `filter` (any origin
// passes an empty one).
const Ipv4RibEntryProto* filtered_best(const Ipv4RibEntry& entry, const std::vector<RouteOrigin>& filter) {
  const Ipv4RibEntryProto* best = entry.best();
  if (best == nullptr) return nullptr;
  // Origins must match exactly: a filter of Kernel(Static) alone rejects Kernel(Connected).
  if (!filter.empty() && std::find(filter.begin(), filter.end(), best->origin) == filter.end()) return nullptr;
  return best;
}
}  // namespace

std::vector<Ipv4SnapshotEntry> Ipv4RibDb::snapshot(const std::vector<RouteOrigin>& filter) const {
  std::vector<Ipv4SnapshotEntry> out;
  // Bucket by bucket, the order a snapshot taken in slices has.
  for (std::size_t b = 0; b < db.bucket_count(); ++b) {
    for (auto it = db.begin(b); it != db.end(b); ++it) {
      if (const Ipv4RibEntryProto* best = filtered_best(it->second, filter)) {
        out.push_back(Ipv4SnapshotEntry{it->first, *best});
      }
    }
  }
  return out;
}

bool Ipv4RibDb::snapshot_prefixes_slice(const std::vector<RouteOrigin>& filter, SnapshotWalk& walk,
                                        std::size_t max_buckets, std::vector<base::Ipv4Net>& out) const {
  if (walk.buckets != db.bucket_count()) {
    // A recorded count of 0 marks a walk not yet begun, which goes on to its first slice in this
    // same call. Otherwise the prefixes gathered so far follow the old bucket layout, and keeping
    // them would list some twice.
    const bool started = walk.buckets != 0;
    walk = SnapshotWalk{0, db.bucket_count()};
    if (started) {
      out.clear();
      return true;
    }
  }
  // Capping the step at what is left keeps the end inside the table: with 1000 buckets and slices
  // of 400, calls stop at 400, 800 and 1000, and the third returns false.
  const std::size_t end = walk.bucket + std::min(max_buckets, walk.buckets - walk.bucket);
  for (; walk.bucket < end; ++walk.bucket) {
    for (auto it = db.begin(walk.bucket); it != db.end(walk.bucket); ++it) {
      if (filtered_best(it->second, filter) != nullptr) out.push_back(it->first);
    }
  }
  return walk.bucket < walk.buckets;
}

const Ipv4RibEntryProto* Ipv4RibDb::snapshot_best(const base::Ipv4Net& prefix,
                                                  const std::vector<RouteOrigin>& filter) const {
  const Ipv4RibEntry* entry = get(prefix);
  // Gives nullptr too when the best route has since passed to an origin outside the filter.
  return entry == nullptr ? nullptr : filtered_best(*entry, filter);
}

}  // namespace quarnrtd::rib
