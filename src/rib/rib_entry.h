// The RIB's prefix table: per prefix, one route per (administrative
// distance, origin), the best first, and what the transmit pass still has
// to send for the prefix.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/src/debug.h"
#include "base/src/ip.h"
#include "base/src/prefix_table.h"
#include "base/src/small_vec.h"
#include "src/rib/route_origin.h"
#include "src/rib/types.h"

namespace quarnrtd::rib {

enum class RouteCmp : std::uint8_t { Better = 0, Worse = 1, Same = 2 };
std::string_view name(RouteCmp c);
inline void debug_fmt(std::string& out, RouteCmp c) { out.append(name(c)); }

// What the transmit pass has to send for an entry.
class EntryStatus {
 public:
  enum class Kind : std::uint8_t { AddOrUpdate, Del, NoChange };

  static constexpr EntryStatus add_or_update() { return EntryStatus(Kind::AddOrUpdate, RouteOrigin::ospfv2()); }
  // The entry's last route went; `origin` is the origin whose deletion
  // emptied it.
  static constexpr EntryStatus del(RouteOrigin origin) { return EntryStatus(Kind::Del, origin); }
  static constexpr EntryStatus no_change() { return EntryStatus(Kind::NoChange, RouteOrigin::ospfv2()); }

  constexpr Kind kind() const { return kind_; }
  constexpr bool is_add_or_update() const { return kind_ == Kind::AddOrUpdate; }
  constexpr bool is_del() const { return kind_ == Kind::Del; }
  constexpr bool is_no_change() const { return kind_ == Kind::NoChange; }
  // The origin of a Del.
  constexpr std::optional<RouteOrigin> del_origin() const {
    if (kind_ != Kind::Del) return std::nullopt;
    return origin_;
  }

  // AddOrUpdate, Del(Ospfv2), NoChange
  void debug_fmt(std::string& out) const;
  constexpr bool operator==(const EntryStatus& o) const {
    return kind_ == o.kind_ && (kind_ != Kind::Del || origin_ == o.origin_);
  }

 private:
  constexpr EntryStatus(Kind k, RouteOrigin o) : kind_(k), origin_(o) {}
  Kind kind_;
  RouteOrigin origin_;
};

// One origin's route for a prefix.
struct Ipv4RibEntryProto {
  AdminDist admin_dist = 0;
  RouteOrigin origin = RouteOrigin::ospfv2();
  // The receive epoch of the origin's batch that brought the route.
  Epoch origin_epoch;
  Ipv4Nhs ipv4_nhs;

  // Lower distance first; on equal distance the origins' default
  // distances decide; `Same` for the same distance and origin kind. Next
  // hops play no part.
  RouteCmp entry_cmp(const Ipv4RibEntryProto& other) const;

  void debug_fmt(std::string& out) const;
  bool operator==(const Ipv4RibEntryProto&) const = default;
};

struct Ipv4RibEntry {
  // The best at position 0; the others in no particular order. A prefix
  // nearly always has a single origin's route, kept inline.
  base::SmallVec<Ipv4RibEntryProto, 1> protos;
  EntryStatus status = EntryStatus::no_change();
  // The origin whose route the transmit pass last sent as AddOrUpdate and
  // has not withdrawn since; when the best comes to be another origin's,
  // that origin's route is withdrawn first.
  std::optional<RouteOrigin> tx_origin;
  // The kernel holds a route of ours for the prefix (src/rib/kernel_sync.h).
  bool in_kernel = false;

  // Inserts `proto`, or replaces the proto of the same distance and origin
  // in place. Returns the next hops of a replaced proto (to be released by
  // the caller). `was_deleted` only affects logging.
  Ipv4Nhs add_or_update_proto(Ipv4RibEntryProto proto, bool was_deleted, const base::Ipv4Net& prefix);
  // Removes the proto of this distance and origin. Returns (entry now
  // empty, next hops of the removed proto, the best was removed and
  // another took its place).
  struct DelResult {
    bool empty = false;
    Ipv4Nhs nhs;
    bool best_changed = false;
  };
  DelResult del_proto(AdminDist admin_dist, RouteOrigin origin, const base::Ipv4Net& prefix);
  // Position of the best proto: the first among equally good ones.
  std::optional<std::size_t> find_best_index() const;
  // Position of the proto that compares Same with `proto`.
  std::optional<std::size_t> find_proto_index(const Ipv4RibEntryProto& proto) const;
  const Ipv4RibEntryProto* best() const { return protos.empty() ? nullptr : &protos.front(); }

  void debug_fmt(std::string& out) const;
};
// One per prefix in the table: kept small, with its one route and next hop
// inline.
static_assert(sizeof(Ipv4RibEntry) <= 56);

// What the views list: a prefix and its best route.
struct Ipv4SnapshotEntry {
  base::Ipv4Net ipv4_net;
  Ipv4RibEntryProto entry;
  // The kernel holds the route: always for a kernel route, for an OSPF
  // route once the kernel took it (filled in by the RIB).
  bool installed = true;

  // By prefix: address as a number, then length.
  std::strong_ordering cmp(const Ipv4SnapshotEntry& o) const { return ipv4_net <=> o.ipv4_net; }
  void debug_fmt(std::string& out) const;
};

class Ipv4RibDb {
 public:
  // Entries in place, found through a flat index whose probe runs prefixes
  // chosen by a neighbour cannot make long (base/src/prefix_table.h). An
  // entry never moves while it is in the table.
  using Map = base::PrefixTable<Ipv4RibEntry>;

  // The entry stored under exactly this prefix (address bits and length).
  const Ipv4RibEntry* get(const base::Ipv4Net& prefix) const;
  Ipv4RibEntry* get_mut(const base::Ipv4Net& prefix);
  // The entry's proto at position 0; none without entry or for an entry
  // left empty by a deletion.
  const Ipv4RibEntryProto* get_best(const base::Ipv4Net& prefix) const;
  // The best proto of the longest prefix that holds `addr` and has an
  // entry; the search stops at the first entry found, even an empty one.
  const Ipv4RibEntryProto* lpm(base::Ipv4Addr addr) const;
  // Every entry with a best proto whose origin is in `filter` (every one
  // when `filter` is empty), in table order (bucket by bucket: the order
  // of the slots the entries lie in).
  std::vector<Ipv4SnapshotEntry> snapshot(const std::vector<RouteOrigin>& filter) const;
  // Where a snapshot of prefixes taken in slices has got to: the next
  // bucket of the table to walk, and the table's bucket count when the walk
  // began.
  struct SnapshotWalk {
    std::size_t bucket = 0;
    std::size_t buckets = 0;
  };
  // The prefixes of those entries alone, a slice at a time, for a listing
  // that reads each route later through `snapshot_best`: the prefixes of
  // the next `max_buckets` buckets of the table, appended to `out`; true while
  // buckets are left. Routes that come and go between two slices may or
  // may not be listed, every other one is listed once: a route stays in
  // its bucket until the table changes its bucket count, and then the walk
  // starts over: that call only empties `out`.
  bool snapshot_prefixes_slice(const std::vector<RouteOrigin>& filter, SnapshotWalk& walk, std::size_t max_buckets,
                               std::vector<base::Ipv4Net>& out) const;
  // The best proto of the prefix's entry when `snapshot` would list it.
  const Ipv4RibEntryProto* snapshot_best(const base::Ipv4Net& prefix, const std::vector<RouteOrigin>& filter) const;

  std::size_t len() const { return db.size(); }

  Map db;
};

}  // namespace quarnrtd::rib

template <>
struct fmt::formatter<quarnrtd::rib::EntryStatus> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const quarnrtd::rib::EntryStatus& s, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(base::to_debug(s), ctx);
  }
};
