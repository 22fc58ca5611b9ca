// The numbered router graph SPF walks (see spf_graph.h for what keeps it in
// step and how long a number lives).
#include "src/ospf/spf_graph.h"

#include <utility>

#include "src/ospf/ls_db.h"
#include "src/ospf/lsa.h"

namespace quarnrtd::ospf {

using packet::ospf::RouterLink;
using packet::ospf::router_lsa::LinkType;

SpfGraph::Num SpfGraph::acquire(std::uint32_t id) {
  Num n = find(id);
  if (n == NONE) {
    if (!free_.empty()) {
      n = free_.back();
      free_.pop_back();
    } else {
      n = static_cast<Num>(nodes_.size());
      nodes_.emplace_back();
    }
    nodes_[n].id = id;
    index_.insert(id, Slot{id, n}, [](const Slot& s) { return hash_of(s); });
  }
  ++nodes_[n].names;
  return n;
}

void SpfGraph::release(Num n) {
  Node& node = nodes_[n];
  if (--node.names != 0) return;
  const std::uint32_t id = node.id;
  Slot* s = index_.find(id, [id](const Slot& e) { return e.id == id; });
  if (s != nullptr) index_.erase(s, [](const Slot& e) { return hash_of(e); });
  node = Node{};
  free_.push_back(n);
}

void SpfGraph::router_set(std::uint32_t id, const LsDbItem& item) {
  const Num n = acquire(id);
  // The new instance's links first: a router both instances name keeps
  // its number and its record.
  base::SmallVec<Edge, 4> edges;
  base::SmallVec<Stub, 1> stubs;
  packet::ospf::router_lsa::RouterHdrOpts opts;
  if (const auto* body = item.lsa->body.as_router()) {
    opts = body->router_lsa_h.options;
    const auto& links = body->router_lsa_links;
    for (std::size_t i = 0; i < links.size(); ++i) {
      const RouterLink& l = links[i];
      switch (l.link_type) {
        case LinkType::P2P:
          edges.push_back(Edge{acquire(l.link_id.to_u32()), l.metric_cost.value(), Edge::Kind::P2P});
          break;
        case LinkType::Virtual:
          edges.push_back(Edge{acquire(l.link_id.to_u32()), l.metric_cost.value(), Edge::Kind::Virtual});
          break;
        case LinkType::Transit:
          edges.push_back(Edge{static_cast<std::uint32_t>(i), l.metric_cost.value(), Edge::Kind::Transit});
          break;
        case LinkType::Stub:
          stubs.push_back(Stub{l.link_id.to_u32(), l.link_data.to_u32(), l.metric_cost.value()});
          break;
      }
    }
  }
  // acquire may have grown nodes_: the record is taken only now.
  Node& node = nodes_[n];
  std::swap(node.edges, edges);
  std::swap(node.stubs, stubs);
  node.opts = opts;
  if (node.item != nullptr) {
    // A new instance: the name its item held stays with the new one.
    --node.names;
  }
  node.item = &item;
  node.lsa = item.lsa.get();
  for (const Edge& e : edges) {
    if (e.kind != Edge::Kind::Transit) release(e.to);
  }
}

void SpfGraph::router_clear(std::uint32_t id) {
  const Num n = find(id);
  if (n == NONE || nodes_[n].item == nullptr) return;
  base::SmallVec<Edge, 4> edges;
  std::swap(nodes_[n].edges, edges);
  nodes_[n].stubs.clear();
  nodes_[n].opts = {};
  nodes_[n].item = nullptr;
  nodes_[n].lsa = nullptr;
  for (const Edge& e : edges) {
    if (e.kind != Edge::Kind::Transit) release(e.to);
  }
  release(n);
}

}  // namespace quarnrtd::ospf
