// The shortest-path-first calculation of one area: Dijkstra over the
// area's Router- and Network-LSAs, rooted at our own Router-LSA, with
// equal-cost multipath next hops. Its results are intra-area paths: to
// every transit network and to the stub networks of every reached router
// (network route table), and to every reached area border or AS boundary
// router (router route table).
//
// A run recomputes the whole area from scratch and only adds paths; it
// never deletes one. When it completes it marks the area as run in the
// router table first and the network table second, and the tables' epochs
// then drop the area's paths that the run did not add again. A run that
// stops early (no Router-LSA of ours, an LSA of a kind SPF cannot use)
// leaves no mark, so the area's earlier paths stay.
//
// Everything declared here lives for one run only. The current-best
// table owns every record of the run: records sit in blocks sized for the
// area, so that a vertex costs no allocation of its own. A router's
// record is reached by its number in the database's SPF graph
// (spf_graph.h) through an array of the run, a network's through a flat
// index (a base::ProbeTable). A child names its parents by plain pointer;
// the table outlives every such pointer and frees the whole tree when the
// run ends. A router's links are followed in the graph, which names each
// neighbour by number and says whether it links back; a neighbour not
// reached yet has its record in the graph, its item and its LSA asked for
// together with the other new neighbours of the vertex being explored, so
// that their waits for memory overlap. A network is the Network-LSA the
// database says speaks for its DR's address (told, for a LAN of ours, the
// DR our interface knows from its Hellos), whatever the number of
// Network-LSAs that carry the address, looked up once per run. Ages are
// judged at the instant the run starts; a router's when it comes off the
// candidate list (one whose LSA is dead is dropped there, before it
// leads anywhere). A router adds the routes of its stub networks before
// it offers its neighbours to the candidate list. The candidate list is
// a radix heap without decrease-key: an improved vertex is pushed again
// and the older entry is skipped when it comes out.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/src/debug.h"
#include "base/src/ip.h"
#include "base/src/probe_table.h"
#include "base/src/result.h"
#include "base/src/small_vec.h"
#include "packet/src/ospf.h"
#include "packet/src/ospfv2.h"
#include "src/ospf/route/path.h"
#include "src/rib/types.h"

namespace quarnrtd::ospf {
class Lsa;
struct LsDbItem;
class OspfArea;
namespace route::network {
class Ipv4RouteDb;
}
namespace route::router {
class RouterDb;
}
}  // namespace quarnrtd::ospf

namespace quarnrtd::ospf::spf {

using packet::ospf::Metric;
using packet::ospf::RouterId;
using packet::ospfv2::LsaType;

struct CurrentBest;

// One entry of the candidate list: 16 bytes, ordered by one compare.
struct Vertex {
  // The order on the list in one number: the distance from the root
  // above, then 0 for a network and 1 for a router. The lowest comes off
  // the list first: the lower metric, then, at equal metric, a network
  // before a router. Equal metric and type are equal.
  std::uint64_t rank = 0;
  // The vertex's record in the current-best table (the run's own entries
  // always carry it), so that taking a vertex off the list costs no
  // lookup.
  CurrentBest* rec = nullptr;

  static Vertex make(Metric metric, LsaType vertex_type, CurrentBest* rec) {
    return Vertex{(std::uint64_t{metric.value()} << 1) | (vertex_type == LsaType::Network ? 0u : 1u), rec};
  }
  // Distance from the root.
  Metric metric() const { return Metric(static_cast<std::uint32_t>(rank >> 1)); }

  // Vertex { metric: Metric(10), network: false }
  void debug_fmt(std::string& out) const;
};

// A min-heap of vertices by rank with four children to a node. A pop
// walks half as many levels as a binary heap's, and the four children it
// compares at a level lie side by side (64 bytes), so it waits for fewer
// lines of memory; a push compares one entry per level.
// Entries of equal rank come off in no particular order.
class RankHeap {
 public:
  bool empty() const { return v_.empty(); }
  std::size_t size() const { return v_.size(); }
  // The entry of the lowest rank; the list must not be empty.
  const Vertex& top() const { return v_.front(); }
  // The top and the entries that may come off right after it (its
  // children), at most NEAR of them.
  static constexpr std::size_t NEAR = 5;
  std::span<const Vertex> near_top() const { return {v_.data(), v_.size() < NEAR ? v_.size() : NEAR}; }
  void push(const Vertex& x) {
    v_.push_back(x);
    rise(v_.size() - 1, x);
  }
  // Takes the top entry off; the list must not be empty. The hole at the
  // top goes down to a leaf by the lower child at every level, and the
  // last entry goes into it from there, rising if it must: the entry that
  // took the last place is nearly always among the highest, so it rarely
  // rises, and no level asks the unpredictable question whether to stop.
  void pop() {
    const Vertex x = v_.back();
    v_.pop_back();
    const std::size_t n = v_.size();
    if (n == 0) return;
    Vertex* const a = v_.data();
    std::size_t i = 0;
    for (;;) {
      const std::size_t first = ARITY * i + 1;
      if (first >= n) break;
      std::size_t low;
      if (first + ARITY <= n) {
        // Four children: the lowest by a tournament of selects.
        const std::size_t l01 = a[first + 1].rank < a[first].rank ? first + 1 : first;
        const std::size_t l23 = a[first + 3].rank < a[first + 2].rank ? first + 3 : first + 2;
        low = a[l23].rank < a[l01].rank ? l23 : l01;
      } else {
        low = first;
        for (std::size_t c = first + 1; c < n; ++c) low = a[c].rank < a[low].rank ? c : low;
      }
      a[i] = a[low];
      i = low;
    }
    rise(i, x);
  }

 private:
  static constexpr std::size_t ARITY = 4;
  // Puts `x` into the hole at `i`, or above it while its parent ranks
  // higher.
  void rise(std::size_t i, const Vertex& x) {
    while (i > 0) {
      const std::size_t up = (i - 1) / ARITY;
      if (v_[up].rank <= x.rank) break;
      v_[i] = v_[up];
      i = up;
    }
    v_[i] = x;
  }
  std::vector<Vertex> v_;
};

// The candidate list. A run takes vertices off in the order of their
// ranks and nearly never offers one below the rank it took off last (only
// a network reached from a router over a link of cost 0 lies below, by
// one), so the list is a radix heap: bucket 0 holds the entries of the
// last rank taken off, and bucket b > 0 those whose rank first differs
// from it in bit b - 1, counted from the lowest. A push appends to its
// bucket; a pop takes the last entry of bucket 0, and only when bucket 0
// runs dry are the entries of the lowest bucket in use spread over the
// buckets below it, by the lowest rank among them; an entry moves down at
// most once per bit. An entry below the last rank goes to a RankHeap of
// its own, which comes off first. Entries of equal rank come off in no
// particular order.
class CandHeap {
 public:
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  // The entry of the lowest rank; the list must not be empty.
  const Vertex& top() const { return low_.empty() ? bucket_[0].back() : low_.top(); }
  // The top and the entries that may come off right after it, at most
  // NEAR of them, in no particular order.
  static constexpr std::size_t NEAR = RankHeap::NEAR;
  std::span<const Vertex> near_top() const {
    if (!low_.empty()) return low_.near_top();
    const std::vector<Vertex>& b = bucket_[0];
    const std::size_t k = b.size() < NEAR ? b.size() : NEAR;
    return {b.data() + (b.size() - k), k};
  }
  void push(const Vertex& x) {
    if (size_++ == 0) {
      last_ = x.rank;
      bucket_[0].push_back(x);
    } else if (x.rank < last_) {
      low_.push(x);
    } else {
      put(x);
    }
  }
  // Takes the top entry off; the list must not be empty.
  void pop() {
    if (!low_.empty()) {
      low_.pop();
    } else {
      bucket_[0].pop_back();
    }
    if (--size_ != 0 && low_.empty() && bucket_[0].empty()) refill();
  }

 private:
  static constexpr std::size_t BUCKETS = 65;
  void put(const Vertex& x) {
    if (x.rank == last_) {
      bucket_[0].push_back(x);
      return;
    }
    const auto b = static_cast<unsigned>(64 - std::countl_zero(x.rank ^ last_));
    bucket_[b].push_back(x);
    used_ |= std::uint64_t{1} << (b - 1);
  }
  // Bucket 0 and the low heap are empty, another bucket is not: its
  // lowest rank becomes the last, and its entries move below.
  void refill() {
    const auto b = static_cast<unsigned>(std::countr_zero(used_)) + 1;
    std::vector<Vertex>& from = bucket_[b];
    std::uint64_t low = from.front().rank;
    for (const Vertex& v : from) low = v.rank < low ? v.rank : low;
    last_ = low;
    used_ &= ~(std::uint64_t{1} << (b - 1));
    for (const Vertex& v : from) put(v);
    from.clear();
  }

  std::array<std::vector<Vertex>, BUCKETS> bucket_;
  // Bit b - 1 set: bucket b > 0 holds entries.
  std::uint64_t used_ = 0;
  // The rank of every entry in bucket 0, and no entry of another bucket
  // lies below it: the rank taken off last (but from the low heap), or
  // that of the first entry pushed into an empty list.
  std::uint64_t last_ = 0;
  std::size_t size_ = 0;
  RankHeap low_;
};

// A vertex's identity in the current-best table: a router's id /32, a
// network's address (link state id under its mask) with the mask's
// length.
struct CurrentBestKey {
  LsaType vertex_type = LsaType::Router;
  base::Ipv4Net vertex_id;

  // None for an LSA that is no vertex or a Network-LSA whose mask is not
  // contiguous.
  static std::optional<CurrentBestKey> new_from_lsa(const Lsa& lsa);

  // The key in one number, never 0: the address, its length and the type
  // side by side, with a bit above them that is always set.
  std::uint64_t packed() const {
    return (std::uint64_t{1} << 48) | (std::uint64_t(static_cast<std::uint8_t>(vertex_type)) << 40) |
           (std::uint64_t(vertex_id.prefix_len()) << 32) | vertex_id.addr().to_u32();
  }

  // CurrentBestKey { vertex_type: Network, vertex_id: 10.0.0.0/24 }
  void debug_fmt(std::string& out) const;
  bool operator==(const CurrentBestKey&) const = default;
};

// A vertex's next hops: nearly always one or two, kept inline, as the
// network table keeps an intra-area path's.
using NextHops = route::IntraNhs;

// What the run knows of a vertex so far.
struct CurrentBestInfo {
  // The best distance found.
  Metric metric;
  // The LSA of the last way in at that distance; the database holds it
  // for the whole run.
  const Lsa* lsa = nullptr;
  // Next hops, each once, in the order found.
  NextHops nhs;

  // CurrentBestInfo { metric: Metric(10), lsa: Lsa { .. }, nhs: [..] }
  void debug_fmt(std::string& out) const;
};

struct CurrentBest {
  // Router or Network, as its key says.
  LsaType vertex_type = LsaType::Router;
  // A router's number in the database's SPF graph (spf_graph.h); NONE for
  // a network.
  std::uint32_t num = ~std::uint32_t{0};
  // A router's item in the database (null for a network): whether its
  // LSA is alive is asked when the router comes off the candidate list.
  const LsDbItem* item = nullptr;
  CurrentBestInfo info;
  // Every parent through which `info.metric` is reached, in the order
  // found; a parent met twice is listed twice (unless one after the
  // other). Plain pointers: the table that owns the records outlives them.
  base::SmallVec<const CurrentBest*, 2> parents;

  // CurrentBest { vertex_type: Router, info: .., parents: [(Parent), ..] }
  void debug_fmt(std::string& out) const;
};

// The current-best table of one run. It owns every record: records sit
// in blocks that never move (a record found stays valid while the table
// lives, whatever is added after). A base::ProbeTable leads from the
// packed key to the record: a short probe of a small array per lookup,
// no allocation per record.
class CurrentBestDb {
 public:
  CurrentBestDb() = default;
  CurrentBestDb(const CurrentBestDb&) = delete;
  CurrentBestDb& operator=(const CurrentBestDb&) = delete;
  ~CurrentBestDb();

  // Room for `vertices` records, `indexed` of them in the index, without
  // growing.
  void reserve(std::size_t vertices, std::size_t indexed);

  // Records the root: distance 0, no parent.
  CurrentBest* insert_root(const CurrentBestKey& key, const Lsa* lsa);

  // Offers `metric` via `parent` for the vertex of `key` (LSA `lsa`):
  // a new vertex is recorded; a lower metric replaces the parents and next
  // hops; an equal one adds the parent, unless it is the parent added
  // last (a link listed again); a higher one changes nothing. The
  // vertex's record when it must (again) go on the candidate list, else
  // null.
  CurrentBest* entry(const CurrentBestKey& key, Metric metric, const Lsa* lsa, const CurrentBest* parent) {
    return entry_found(find(key), key, metric, lsa, parent);
  }
  // The same, for a caller that has just looked `key` up: `found` is
  // what find(key) gave.
  CurrentBest* entry_found(CurrentBest* found, const CurrentBestKey& key, Metric metric, const Lsa* lsa,
                           const CurrentBest* parent);
  // The same for a vertex the caller keeps its own cell for (a router,
  // by its number): `slot` is the record or null, and a new record goes
  // into it, not into the index, which find() searches.
  CurrentBest* entry_cell(CurrentBest*& slot, LsaType vertex_type, Metric metric, const Lsa* lsa,
                          const CurrentBest* parent);

  // The record of `key`, or null.
  CurrentBest* find(const CurrentBestKey& key) const {
    const std::uint64_t k = key.packed();
    const Slot* s = index_.find(k, [k](const Slot& e) { return e.key == k; });
    return s != nullptr ? s->rec : nullptr;
  }
  // Asks for the home slot of `key` to be brought into the cache, so that
  // a lookup soon after does not wait for it.
  void prefetch(const CurrentBestKey& key) const { index_.prefetch(key.packed()); }
  // Whether the index has moved to a seeded mix (keys crowded the fixed
  // one).
  bool seeded() const { return index_.seeded(); }

 private:
  struct Slot {
    // 0: free (a packed key never is).
    std::uint64_t key = 0;
    CurrentBest* rec = nullptr;
    bool free() const { return key == 0; }
  };
  struct Block {
    CurrentBest* recs = nullptr;
    std::size_t used = 0;
    std::size_t room = 0;
  };
  void add_block(std::size_t room);
  // Offers `metric` via `parent` to a recorded vertex, as entry does.
  static CurrentBest* update(CurrentBest& rec, Metric metric, const Lsa* lsa, const CurrentBest* parent);
  // A new record, in the index when `indexed`.
  CurrentBest& add(std::uint64_t key, bool indexed = true);

  std::vector<Block> blocks_;
  std::size_t count_ = 0;
  // The packed key is the hash: distinct keys, distinct hashes.
  base::ProbeTable<Slot, 70> index_;
};

// The intra-area routes of `ospf_area`, rooted at `root_router_id` (our
// router id), added to the two tables. An error names the LSA or vertex
// that stopped the run; the caller logs it.
base::Status spf(RouterId root_router_id, OspfArea& ospf_area, route::router::RouterDb& router_routes,
                 route::network::Ipv4RouteDb& ipv4_routes);

}  // namespace quarnrtd::ospf::spf

QUARNRTD_DEBUG_FORMATTER(quarnrtd::ospf::spf::Vertex)
QUARNRTD_DEBUG_FORMATTER(quarnrtd::ospf::spf::CurrentBestKey)
QUARNRTD_DEBUG_FORMATTER(quarnrtd::ospf::spf::CurrentBestInfo)
QUARNRTD_DEBUG_FORMATTER(quarnrtd::ospf::spf::CurrentBest)
