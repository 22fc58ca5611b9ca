// The Network-LSAs of a database by Link State ID, and the choice of the
// one among them that speaks for its network (members of LsDb, declared in
// ls_db.h).
//
// A Link State ID names a DR's interface address, but anyone can send a
// Network-LSA under it: a DR whose router id changed leaves its old one to
// age beside the new one, and a neighbour can make up routers whose
// Router-LSAs link to the network and a Network-LSA that lists them. What
// a made-up router cannot claim cheaply is the DR's own place: only the
// DR's transit link to the network carries its own interface address, the
// Link State ID, as Link Data (every other router's carries its own), and
// on a network of ours our interface knows the DR from its Hellos. So the
// DR our Hellos name speaks first, then one whose Router-LSA says it is
// the DR, and only among equals does it count how many listed routers link
// back, which a forger can raise at will by inventing routers.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <tuple>

#include "src/ospf/ls_db.h"

namespace quarnrtd::ospf {

using packet::ospfv2::LsaHdrKey;
using packet::ospfv2::LsaType;

namespace {

// A Network-LSA's LS id is the DR's interface address.
base::Ipv4Addr dr_ip_of(const LsaHdrKey& key) { return key.lsa_id.addr(); }

// When an instance was originated, as far as this database can tell: the
// order of two of them never changes while neither is installed again.
MonoInstant originated_at(const LsDbItem& item) { return item.install_instant - item.duration_at_arrival; }

}  // namespace

void LsDb::network_index_add(const LsaHdrKey& key, const LsDbItem& item) {
  if (key.lsa_type != LsaType::Network) return;
  auto& items = network_index_[dr_ip_of(key)];
  network_pos_[&item] = static_cast<std::uint32_t>(items.size());
  items.push_back(&item);
}

void LsDb::network_index_remove(const LsaHdrKey& key, const LsDbItem& item) {
  if (key.lsa_type != LsaType::Network) return;
  auto pos = network_pos_.find(&item);
  auto it = network_index_.find(dr_ip_of(key));
  if (pos == network_pos_.end() || it == network_index_.end()) return;
  // The last takes the place of the one that goes: no order is kept.
  auto& items = it->second;
  const LsDbItem* last = items.back();
  items[pos->second] = last;
  network_pos_[last] = pos->second;
  network_pos_.erase(&item);
  items.pop_back();
  if (items.empty()) network_index_.erase(it);
}

bool LsDb::network_rivals(const LsaHdrKey& key) const {
  auto it = network_index_.find(dr_ip_of(key));
  return it != network_index_.end() && it->second.size() > 1;
}

LsDb::TransitTo LsDb::router_transit_to(packet::ospf::RouterId id, base::Ipv4Addr dr_ip, MonoInstant now) const {
  const RouterItem r = router_item_get_raw(id);
  if (r.item == nullptr || !r.item->alive(now)) return TransitTo::None;
  const auto* router = r.lsa->body.as_router();
  if (router == nullptr) return TransitTo::None;
  TransitTo out = TransitTo::None;
  for (const auto& l : router->router_lsa_links) {
    if (l.link_type != packet::ospf::router_lsa::LinkType::Transit || l.link_id != dr_ip) continue;
    if (l.link_data == dr_ip) return TransitTo::AsDr;
    out = TransitTo::Member;
  }
  return out;
}

std::size_t LsDb::network_linked_back(const LsDbItem& item, base::Ipv4Addr dr_ip, MonoInstant now) const {
  std::size_t n = 0;
  for (const auto& rid : item.lsa->body.as_network()->network_lsa.routers) {
    n += router_transit_to(rid, dr_ip, now) != TransitTo::None;
  }
  return n;
}

bool LsDb::network_may_speak(const LsDbItem& item, base::Ipv4Addr dr_ip, MonoInstant now) const {
  // A dead LSA speaks for nothing; the advertising router of one that
  // speaks is the network's DR, so its own Router-LSA says so, and at
  // least one of the routers it lists links back (the DR lists itself).
  const auto* network = item.lsa->body.as_network();
  if (network == nullptr || !item.alive(now)) return false;
  const packet::ospf::RouterId adv = item.lsa->hdr.lsa_router_id;
  if (router_transit_to(adv, dr_ip, now) == TransitTo::None) return false;
  const auto& listed = network->network_lsa.routers;
  return std::find(listed.begin(), listed.end(), adv) != listed.end() || network_linked_back(item, dr_ip, now) > 0;
}

const LsDbItem* LsDb::network_item_speaking(base::Ipv4Addr dr_ip, MonoInstant now,
                                            std::optional<packet::ospf::RouterId> hello_dr) const {
  auto it = network_index_.find(dr_ip);
  if (it == network_index_.end()) return nullptr;
  base::SmallVec<const LsDbItem*, 2> may;
  for (const LsDbItem* item : it->second) {
    if (network_may_speak(*item, dr_ip, now)) may.push_back(item);
  }
  if (may.size() <= 1) return may.empty() ? nullptr : may[0];
  // Rivals, nearly always a handful: each one's standing, greatest first
  // field by field, the last two only to make the choice one whatever the
  // order they came in.
  const auto standing = [&](const LsDbItem& item) {
    const packet::ospf::RouterId adv = item.lsa->hdr.lsa_router_id;
    return std::make_tuple(hello_dr == adv, router_transit_to(adv, dr_ip, now) == TransitTo::AsDr,
                           network_linked_back(item, dr_ip, now), originated_at(item), adv.addr().to_u32());
  };
  const LsDbItem* best = may[0];
  auto best_standing = standing(*best);
  for (std::size_t i = 1; i < may.size(); ++i) {
    auto s = standing(*may[i]);
    if (best_standing < s) {
      best = may[i];
      best_standing = s;
    }
  }
  return best;
}

}  // namespace quarnrtd::ospf
