// The OSPF views and the JSON forms of what they show: the instance
// overview, the network and router route tables, the link-state databases
// (whole LSAs or headers), and the areas with their interfaces and
// neighbours, grouped by area and, for neighbours, by interface.
//
// Every view only reads the instance, with one exception: listing a
// database brings each listed LSA's age up to its real age, written into
// the LSA's shared header, so the rest of the daemon sees that age too. A
// view builds its whole answer in memory, lists first and text after;
// full interface and neighbour records are written straight from the live
// objects, brief ones from copies made while collecting. The entry is
// `OspfV2Request::gen_json_string` (declared with the request in
// src/view/op_cmd.h); the functions below are its steps, public for tests
// and benchmarks. The servers answer the network route and database
// listings in parts instead (`OspfV2Request::gen_answer`), with the same
// text: no part walks a whole table, and each record is read when its part
// is written.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/src/result.h"
#include "packet/src/ospf.h"
#include "packet/src/ospfv2.h"
#include "src/config/config.h"
#include "src/os/intf_stats.h"
#include "src/ospf/ls_db.h"
#include "src/ospf/lsa.h"
#include "src/ospf/ospf_area.h"
#include "src/ospf/ospf_inst.h"
#include "src/ospf/ospf_intf.h"
#include "src/ospf/ospf_neigh.h"
#include "src/ospf/route/network.h"
#include "src/ospf/route/router.h"
#include "src/view/op_cmd.h"
#include "src/view/view_rib.h"

// ---------------------------------------------------------------- JSON forms

namespace quarnrtd::ospf {

namespace view_detail {
// An interval setting: {"secs": .., "nanos": ..}.
template <class J>
J duration(std::chrono::nanoseconds d) {
  J j = J::object();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  j["secs"] = static_cast<std::uint64_t>(secs.count());
  j["nanos"] = static_cast<std::uint32_t>((d - secs).count());
  return j;
}
template <class J, class T, class F>
J opt(const std::optional<T>& v, F&& f) {
  if (!v) return J(nullptr);
  return J(f(*v));
}
template <class J>
J opt_addr(const std::optional<base::Ipv4Addr>& a) {
  return opt<J>(a, [](base::Ipv4Addr x) { return x.to_string(); });
}
template <class J>
J opt_rid(const std::optional<packet::ospf::RouterId>& r) {
  return opt<J>(r, [](packet::ospf::RouterId x) { return x.addr().to_string(); });
}
template <class J>
J opt_net(const std::optional<base::IpNet>& n) {
  return opt<J>(n, [](const base::IpNet& x) { return x.to_string(); });
}
}  // namespace view_detail

// The router class as text ("IR,ASBR"), the redistribution settings by
// origin only.
template <class J>
void to_json(J& j, const OspfInstOverview& o) {
  j = J::object();
  j["router_id"] = o.router_id;
  j["class"] = o.router_class;
  J redist = J::array();
  for (const auto& r : o.redistribute) redist.push_back(r);
  j["redistribute"] = std::move(redist);
}

// {"Router": {...}}: one member named after the body's kind. Both summary
// LS types are held as the NetworkSummary kind, so that is the name a
// type 4 body shows; its header's "lsa_type" tells them apart.
template <class J>
void to_json(J& j, const LsaBody& b) {
  J v = J::object();
  if (const auto* r = b.as_router()) {
    v["router_lsa_h"] = r->router_lsa_h;
    J links = J::array();
    for (const auto& l : r->router_lsa_links) links.push_back(l);
    v["router_lsa_links"] = std::move(links);
  } else if (const auto* n = b.as_network()) {
    v["network_lsa"] = n->network_lsa;
  } else if (const auto* s = b.as_summary()) {
    v["summary_lsa"] = s->summary_lsa;
  } else if (const auto* e = b.as_external()) {
    v["external_lsa"] = e->external_lsa;
  }
  j = J::object();
  j[std::string(name(b.kind()))] = std::move(v);
}

template <class J>
void to_json(J& j, const Lsa& l) {
  j = J::object();
  j["hdr"] = l.hdr;
  j["body"] = l.body;
}

template <class J>
void to_json(J& j, const OspfIntfBrief& b) {
  j = J::object();
  j["name"] = b.name;
  j["id"] = b.id;
  j["ip"] = view_detail::opt_net<J>(b.ip);
  j["state"] = std::string(name(b.state));
  j["dr_id"] = view_detail::opt_rid<J>(b.dr_id);
  j["dr_ip"] = view_detail::opt_addr<J>(b.dr_ip);
  j["bdr_id"] = view_detail::opt_rid<J>(b.bdr_id);
  j["bdr_ip"] = view_detail::opt_addr<J>(b.bdr_ip);
}

// The full record; the packet counters are members of the interface
// object itself.
template <class J>
void to_json(J& j, const OspfIntf& i) {
  j = J::object();
  j["intf_name"] = i.ro.intf_name;
  j["intf_id"] = i.ro.intf_id;
  j["ip_prefix"] = view_detail::opt_net<J>(i.ro.ip_prefix);
  j["area_id"] = i.ro.area_id;
  j["intf_type"] = std::string(name(i.ro.intf_type));
  j["cost"] = i.ro.cost;
  j["priority"] = i.ro.priority;
  j["hello_interval"] = view_detail::duration<J>(i.ro.hello_interval);
  j["dead_interval"] = view_detail::duration<J>(i.ro.dead_interval);
  j["state"] = std::string(name(i.rw.state));
  j["dr_id"] = view_detail::opt_rid<J>(i.rw.dr_id);
  j["dr_ip"] = view_detail::opt_addr<J>(i.rw.dr_ip);
  j["bdr_id"] = view_detail::opt_rid<J>(i.rw.bdr_id);
  j["bdr_ip"] = view_detail::opt_addr<J>(i.rw.bdr_ip);
  j["adj_count"] = i.rw.adj_count;
  const OspfPakStats& s = i.rw_stats.stats;
  j["tx_ok"] = s.tx_ok;
  j["rx_ok"] = s.rx_ok;
  j["tx_drop"] = s.tx_drop;
  j["rx_drop"] = s.rx_drop;
}

template <class J>
void to_json(J& j, const OspfNeighBrief& b) {
  j = J::object();
  j["id"] = b.id;
  j["ip"] = b.ip.to_string();
  j["state"] = std::string(name(b.state));
  j["dr"] = b.dr.to_string();
  j["bdr"] = b.bdr.to_string();
}

// The full record; the packet counters are members of the neighbour
// object itself, the retransmission counts an object of their own.
template <class J>
void to_json(J& j, const OspfNeigh& n) {
  j = J::object();
  j["router_id"] = n.ro.router_id;
  j["ip"] = n.ro.ip.to_string();
  j["state"] = std::string(name(n.rw.state));
  j["dr"] = n.rw.dr.to_string();
  j["bdr"] = n.rw.bdr.to_string();
  j["priority"] = n.rw.priority;
  const OspfPakStats& s = n.rw.stats;
  j["tx_ok"] = s.tx_ok;
  j["rx_ok"] = s.rx_ok;
  j["tx_drop"] = s.tx_drop;
  j["rx_drop"] = s.rx_drop;
  j["tx_retrans"] = n.rw.tx_retrans;
}

}  // namespace quarnrtd::ospf

namespace quarnrtd::ospf::route::network {

namespace view_detail {
template <class J>
void put_path(J& j, const Ipv4NetworkPath& p) {
  j["metric"] = p.metric;
  J nhs = J::array();
  for (const auto& nh : p.ipv4_nhs) nhs.push_back(nh);
  j["next_hops"] = std::move(nhs);
}
}  // namespace view_detail

// Only the cost and the next hops: the RIB mark and the originated LSA
// are the epoch's business.
template <class J>
void to_json(J& j, const Ipv4NetworkPath& p) {
  j = J::object();
  view_detail::put_path(j, p);
}

template <class J>
void to_json(J& j, const Ipv4PathSnapshotEntry& e) {
  j = J::object();
  j["ip_net"] = e.ipv4_net->to_string();
  view_detail::put_path(j, *e.ipv4_path);
}

}  // namespace quarnrtd::ospf::route::network

namespace quarnrtd::ospf::route::router {

// The path's areas are not shown.
template <class J>
void to_json(J& j, const Ipv4RouterPathSnapshotEntry& e) {
  j = J::object();
  j["router_id"] = e.router_id;
  j["abr_router_id"] = ospf::view_detail::opt_rid<J>(e.ipv4_router_path->abr_router_id);
  j["metric"] = e.ipv4_router_path->cmn.metric;
  J nhs = J::array();
  for (const auto& nh : e.ipv4_router_path->cmn.ipv4_nhs) nhs.push_back(nh);
  j["next_hops"] = std::move(nhs);
}

}  // namespace quarnrtd::ospf::route::router

// ---------------------------------------------------------------- grouping records

namespace quarnrtd {

// The interfaces of one area: live handles (DETAIL) or brief copies.
struct OspfIntfByOspfArea {
  packet::ospf::AreaId ospf_area_id;
  std::vector<std::shared_ptr<ospf::OspfIntf>> ospf_intfs;

  // One document per interface, each followed by a newline.
  base::Result<std::string> to_jsonl(Flags op_cmd_flags) const;
};
struct OspfIntfBriefByOspfArea {
  packet::ospf::AreaId ospf_area_id;
  std::vector<ospf::OspfIntfBrief> ospf_intfs;

  base::Result<std::string> to_jsonl(Flags op_cmd_flags) const;
};

// The neighbours of one interface, named by a copy of its name.
struct OspfNeighByOspfIntf {
  std::string ospf_intf;
  std::vector<std::shared_ptr<ospf::OspfNeigh>> ospf_neighs;
};
struct OspfNeighBriefByOspfIntf {
  std::string ospf_intf;
  std::vector<ospf::OspfNeighBrief> ospf_neighs;
};

// The neighbour groups of one area.
struct OspfNeighByOspfIntfByOspfArea {
  packet::ospf::AreaId ospf_area_id;
  std::vector<OspfNeighByOspfIntf> ospf_intfs;

  // Per interface group its {"ospf_intf": ..} header, then one document
  // per neighbour, each followed by a newline.
  base::Result<std::string> to_jsonl(Flags op_cmd_flags) const;
};
struct OspfNeighBriefByOspfIntfByOspfArea {
  packet::ospf::AreaId ospf_area_id;
  std::vector<OspfNeighBriefByOspfIntf> ospf_intfs;

  base::Result<std::string> to_jsonl(Flags op_cmd_flags) const;
};

// The header documents of the JSON-lines form.
struct JsonlOspfAreaId {
  packet::ospf::AreaId ospf_area_id;
};
struct JsonlOspfIntf {
  const std::string& ospf_intf;
};

template <class J>
void to_json(J& j, const JsonlOspfAreaId& h) {
  j = J::object();
  j["ospf_area_id"] = h.ospf_area_id;
}
template <class J>
void to_json(J& j, const JsonlOspfIntf& h) {
  j = J::object();
  j["ospf_intf"] = h.ospf_intf;
}

namespace view_ospf_detail {
template <class J, class P>
J deref_array(const std::vector<std::shared_ptr<P>>& list) {
  J arr = J::array();
  for (const auto& p : list) arr.push_back(*p);
  return arr;
}
template <class J, class T>
J value_array(const std::vector<T>& list) {
  J arr = J::array();
  for (const auto& v : list) arr.push_back(v);
  return arr;
}
}  // namespace view_ospf_detail

template <class J>
void to_json(J& j, const OspfIntfByOspfArea& g) {
  j = J::object();
  j["ospf_area_id"] = g.ospf_area_id;
  j["ospf_intfs"] = view_ospf_detail::deref_array<J>(g.ospf_intfs);
}
template <class J>
void to_json(J& j, const OspfIntfBriefByOspfArea& g) {
  j = J::object();
  j["ospf_area_id"] = g.ospf_area_id;
  j["ospf_intfs"] = view_ospf_detail::value_array<J>(g.ospf_intfs);
}
template <class J>
void to_json(J& j, const OspfNeighByOspfIntf& g) {
  j = J::object();
  j["ospf_intf"] = g.ospf_intf;
  j["ospf_neighs"] = view_ospf_detail::deref_array<J>(g.ospf_neighs);
}
template <class J>
void to_json(J& j, const OspfNeighBriefByOspfIntf& g) {
  j = J::object();
  j["ospf_intf"] = g.ospf_intf;
  j["ospf_neighs"] = view_ospf_detail::value_array<J>(g.ospf_neighs);
}
template <class J>
void to_json(J& j, const OspfNeighByOspfIntfByOspfArea& g) {
  j = J::object();
  j["ospf_area_id"] = g.ospf_area_id;
  j["ospf_intfs"] = view_ospf_detail::value_array<J>(g.ospf_intfs);
}
template <class J>
void to_json(J& j, const OspfNeighBriefByOspfIntfByOspfArea& g) {
  j = J::object();
  j["ospf_area_id"] = g.ospf_area_id;
  j["ospf_intfs"] = view_ospf_detail::value_array<J>(g.ospf_intfs);
}

// ---------------------------------------------------------------- the views' steps

namespace ospf_view {

// The overview: router id, class text, redistribution origins.
base::Result<std::string> request_overview(Flags flags, const ospf::OspfInst& ospf_inst);
// The best path of one prefix (exact address and length; an empty text
// without one), or every prefix's best path.
base::Result<std::string> request_network_routes(Flags flags, const ospf::OspfInst& ospf_inst,
                                                 const std::optional<base::Ipv4Net>& prefix);
// The listing of every prefix's best path in parts cut by `sizes`, the
// prefixes taken a slice of the table per part, each path as it is when
// its part is produced (a prefix gone by then is left out).
ViewAnswer network_routes_parts(Flags flags, const ospf::route::network::Ipv4RouteDb& table,
                                const PartSizes& sizes);
// The best path to one router (an empty text without one), or to every
// router the table reaches.
base::Result<std::string> request_router_routes(Flags flags, const ospf::OspfInst& ospf_inst,
                                                const std::optional<packet::ospf::RouterId>& router_id);

// The AS-scope database.
base::Result<std::string> request_as_ls_db(Flags flags, const ospf::OspfInst& ospf_inst);
// One area's database; an area the instance lacks fails with "Request
// LsDb but no Area found for AreaId(a.b.c.d)".
base::Result<std::string> request_area_ls_db(Flags flags, const ospf::OspfInst& ospf_inst,
                                             packet::ospf::AreaId area_id);
// Every LSA of the database, MaxAge ones included, in the database's own
// order, each stored age first brought up to the real age (at most MaxAge).
std::vector<std::shared_ptr<ospf::Lsa>> gen_ls_db(const ospf::LsDb& ls_db);
// Whole LSAs with DETAIL, headers without; sorted by type, advertising
// router and LS id with SORT. May reorder `lsas`.
base::Result<std::string> request_ls_db_common(Flags flags, std::vector<std::shared_ptr<ospf::Lsa>>& lsas);
// The same text in parts cut by `sizes`: the keys taken a slice of the
// database per part, each LSA as it is when its part is produced, its age
// brought up to date then (an LSA gone by then is left out). `owner` keeps
// the database alive while the answer is in flight (its area; none for
// the instance's AS database).
ViewAnswer ls_db_parts(Flags flags, const ospf::LsDb& ls_db, std::shared_ptr<const void> owner,
                       const PartSizes& sizes);

}  // namespace ospf_view

}  // namespace quarnrtd
