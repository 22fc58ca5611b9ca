// The Router-LSAs of one database as SPF walks them: every router that a
// stored Router-LSA names (its own, or the far end of one of its
// point-to-point or virtual links) has a dense number, and the record of
// that number holds the router's item and LSA, if it has one, its B and
// E bits, its stub links, and its other links, each list in wire order,
// each link to a router naming it by number. A run so reaches a
// neighbour's record, and sees whether that neighbour links back, without
// a hash lookup per edge, keeps its own state per router in an array
// indexed by number, and reads an ordinary router's LSA body not at all.
//
// The database keeps the graph in step with every install, new instance
// and removal of a Router-LSA whose Link State ID is its router's (the
// only ones SPF asks for): a new instance's links are numbered before the
// old instance's are let go, so a router both name keeps its number. A
// number lives while a stored LSA names its router (a count of the names);
// a freed number is given again to the next new router. Numbers never
// move while the database does not change, which is all a run needs.
// Router ids come from the wire: the index from id to number is a
// base::ProbeTable, which leaves its fixed mix for a seeded one when ids
// crowd a probe run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/src/probe_table.h"
#include "base/src/small_vec.h"
#include "packet/src/ospf.h"

namespace quarnrtd::ospf {

struct LsDbItem;
class Lsa;

class SpfGraph {
 public:
  using Num = std::uint32_t;
  static constexpr Num NONE = ~Num{0};

  // A link of a Router-LSA that is not a stub, in the LSA's order.
  struct Edge {
    enum class Kind : std::uint8_t { P2P, Transit, Virtual };
    // P2P, Virtual: the number of the router it leads to. Transit: the
    // link's index in the LSA's links (the network is found from its
    // data there).
    std::uint32_t to = 0;
    std::uint16_t cost = 0;
    Kind kind = Kind::P2P;
  };
  // A stub link: its network, mask and cost as the LSA lists them.
  struct Stub {
    std::uint32_t addr = 0;
    std::uint32_t mask = 0;
    std::uint16_t cost = 0;
  };
  // A router's record.
  struct Node {
    std::uint32_t id = 0;
    // Stored LSAs that name the router: one for its own, one per link.
    std::uint32_t names = 0;
    // Its Router-LSA, both null when none is stored.
    const LsDbItem* item = nullptr;
    const Lsa* lsa = nullptr;
    // The B and E bits of its LSA.
    packet::ospf::router_lsa::RouterHdrOpts opts;
    // Nearly every router has one stub (its loopback), kept inline.
    base::SmallVec<Stub, 1> stubs;
    // Grids and rings have two to four such links, kept inline.
    base::SmallVec<Edge, 4> edges;

    // A point-to-point or virtual link of this router leads to router
    // number `to` (the check that a neighbour links back).
    bool links_to(Num to) const {
      for (const Edge& e : edges) {
        if (e.to == to && e.kind != Edge::Kind::Transit) return true;
      }
      return false;
    }
  };

  // `item` now holds the Router-LSA of router `id` (a new item or a new
  // instance in it).
  void router_set(std::uint32_t id, const LsDbItem& item);
  // The Router-LSA of router `id` is no longer stored.
  void router_clear(std::uint32_t id);

  // The number of router `id`, or NONE when no stored LSA names it.
  Num find(std::uint32_t id) const {
    const Slot* s = index_.find(id, [id](const Slot& e) { return e.id == id; });
    return s != nullptr ? s->num : NONE;
  }
  // Asks for the index slot of router `id` to be brought into the cache.
  void prefetch(std::uint32_t id) const { index_.prefetch(id); }
  const Node& node(Num n) const { return nodes_[n]; }
  // Asks for the record of number `n` to be brought into the cache: both
  // lines of memory it may lie across.
  void prefetch_node(Num n) const {
    const char* p = reinterpret_cast<const char*>(&nodes_[n]);
    __builtin_prefetch(p);
    __builtin_prefetch(p + sizeof(Node) - 1);
  }
  // Numbers given so far: every number is below it.
  std::size_t num_bound() const { return nodes_.size(); }
  // Routers named (for measuring what the graph costs).
  std::size_t len() const { return index_.size(); }
  bool seeded() const { return index_.seeded(); }

 private:
  struct Slot {
    std::uint32_t id = 0;
    Num num = NONE;
    bool free() const { return num == NONE; }
  };
  // The number of router `id`, given now when it has none; one more name.
  Num acquire(std::uint32_t id);
  // One name fewer: the last one frees the number.
  void release(Num n);
  static std::uint64_t hash_of(const Slot& s) { return s.id; }

  std::vector<Node> nodes_;
  std::vector<Num> free_;
  // The router id is the hash: distinct ids, distinct hashes.
  base::ProbeTable<Slot, 70> index_;
};

}  // namespace quarnrtd::ospf
