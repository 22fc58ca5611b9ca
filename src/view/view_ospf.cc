// The OSPF views: the overview, the two route tables, the link-state
// databases, and the area, interface and neighbour views. They run on the
// loop thread between two passes, so the instance cannot change while an
// answer is built; only a database listing writes (the LSAs' ages).
#include "src/view/view_ospf.h"

#include <algorithm>
#include <compare>
#include <string>
#include <tuple>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "base/src/debug.h"
#include "base/src/log.h"
#include "src/view/view_out.h"

namespace quarnrtd {

// Answers an OSPF request as text. `gen_json_string` dispatches on the request's variant and
// builds the answer whole, while `gen_answer` sends the long listings to part producers and wraps
// the text of the rest. The whole-list views first collect handles, pointers or copies, then pass
// them on with an order for sorting. The part producers collect keys a slice at a time and look
// each key up again when its record is written, so a record may change or vanish in between. Area
// requests make one walk over areas, interfaces and neighbours, and group what they find.
static constexpr std::string_view LOG_TARGET = "quarnrtd::op_cmd";

using packet::ospf::AreaId;
using packet::ospf::RouterId;

// ---------------------------------------------------------------- JSON-lines bodies of the groups

namespace {

// Appends `value`'s document and a newline; false (with the error in
// `err`) when the writer fails.
template <class T>
bool append_doc(std::string& out, const T& value, Flags flags, base::Error& err) {
  // The document is complete before `out` is touched, so a failure adds nothing for this value.
  auto doc = json_fn(value, flags);
  if (!doc) {
    err = std::move(doc).error();
    return false;
  }
  out.append(*doc);
  out.push_back('\n');
  return true;
}

// An empty list gives an empty text, not an error. The first record that fails ends the loop, and
// the lines gathered before it are dropped with `out`.
template <class List>
base::Result<std::string> records_jsonl(const List& list, Flags flags) {
  std::string out;
  base::Error err;
  for (const auto& r : list) {
    // Decided at compile time by the element type: shared handles of the detailed groups can be
    // dereferenced and are written through the pointer, while brief copies are written as they
    // are.
    if constexpr (requires { *r; }) {
      if (!append_doc(out, *r, flags, err)) return err;
    } else {
      if (!append_doc(out, r, flags, err)) return err;
    }
  }
  return out;
}

// A neighbour line does not name its interface; it belongs to the nearest header line above it.
// Two interfaces with two and one neighbours give five lines: header, two neighbours, header, one
// neighbour.
template <class IntfGroups>
base::Result<std::string> neigh_groups_jsonl(const IntfGroups& groups, Flags flags) {
  std::string out;
  base::Error err;
  for (const auto& g : groups) {
    if (!append_doc(out, JsonlOspfIntf{g.ospf_intf}, flags, err)) return err;
    auto body = records_jsonl(g.ospf_neighs, flags);
    if (!body) return std::move(body).error();
    // The body's lines already end in newlines, so the next header can follow without a separator.
    out.append(*body);
  }
  return out;
}

}  // namespace

// The group holds live handles, so the records show the interfaces as they are during this call,
// not as they were when collected.
base::Result<std::string> OspfIntfByOspfArea::to_jsonl(Flags op_cmd_flags) const {
  return records_jsonl(ospf_intfs, op_cmd_flags);
}
base::Result<std::string> OspfIntfBriefByOspfArea::to_jsonl(Flags op_cmd_flags) const {
  return records_jsonl(ospf_intfs, op_cmd_flags);
}
base::Result<std::string> OspfNeighByOspfIntfByOspfArea::to_jsonl(Flags op_cmd_flags) const {
  return neigh_groups_jsonl(ospf_intfs, op_cmd_flags);
}
base::Result<std::string> OspfNeighBriefByOspfIntfByOspfArea::to_jsonl(Flags op_cmd_flags) const {
  return neigh_groups_jsonl(ospf_intfs, op_cmd_flags);
}

// ---------------------------------------------------------------- entry

base::Result<std::string> OspfV2Request::gen_json_string(Flags flags, const ospf::OspfInst& ospf_inst) const {
  QTRACE("gen_json_string {}", base::dbg(*this));
  // The final branch takes whatever alternative is left and reads its `router_id`. A new
  // alternative without that member stops the build here, but one that has it would be answered as
  // a router-route request until it gets a branch of its own.
  return std::visit(
      [&](const auto& r) -> base::Result<std::string> {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, Overview>) {
          return ospf_view::request_overview(flags, ospf_inst);
        } else if constexpr (std::is_same_v<R, AsLsDb>) {
          return ospf_view::request_as_ls_db(flags, ospf_inst);
        } else if constexpr (std::is_same_v<R, LsDb>) {
          return ospf_view::request_area_ls_db(flags, ospf_inst, r.area_id);
        } else if constexpr (std::is_same_v<R, Area>) {
          return r.req.request(flags, ospf_inst);
        } else if constexpr (std::is_same_v<R, NetworkRoutes>) {
          return ospf_view::request_network_routes(flags, ospf_inst, r.prefix);
        } else {
          return ospf_view::request_router_routes(flags, ospf_inst, r.router_id);
        }
      },
      v);
}

base::Result<ViewAnswer> OspfV2Request::gen_answer(Flags flags, const ospf::OspfInst& ospf_inst) const {
  return gen_answer(flags, ospf_inst, PartSizes{});
}

// Three requests are answered in parts: the AS database, an area's database, and the network
// routes without a prefix. The others, a single prefix included, are built whole by
// `gen_json_string`.
base::Result<ViewAnswer> OspfV2Request::gen_answer(Flags flags, const ospf::OspfInst& ospf_inst,
                                                   const PartSizes& sizes) const {
  if (std::holds_alternative<AsLsDb>(v)) {
    // Traced here because this path bypasses `gen_json_string`, which writes the same line for
    // requests answered whole.
    QTRACE("gen_json_string {}", base::dbg(*this));
    // With a null owner nothing in the answer holds this database, so the instance must outlive
    // the answer.
    return ospf_view::ls_db_parts(flags, ospf_inst.solo.as_ls_db, nullptr, sizes);
  }
  if (const auto* r = std::get_if<NetworkRoutes>(&v); r != nullptr && !r->prefix) {
    QTRACE("gen_json_string {}", base::dbg(*this));
    return ospf_view::network_routes_parts(flags, ospf_inst.solo.ipv4_routes, sizes);
  }
  if (const auto* r = std::get_if<LsDb>(&v)) {
    QTRACE("gen_json_string {}", base::dbg(*this));
    auto area = ospf_inst.ospf_area_get_rc(r->area_id);
    // An unknown area fails here, before any part exists, with the same error text as
    // `request_area_ls_db`.
    if (!area) {
      return base::Error::invalid_data(fmt::format("Request LsDb but no Area found for {}", base::dbg(r->area_id)));
    }
    return ospf_view::ls_db_parts(flags, area->solo.ls_db, area, sizes);
  }
  auto text = gen_json_string(flags, ospf_inst);
  if (!text) return std::move(text).error();
  return ViewAnswer(std::move(*text));
}

// ---------------------------------------------------------------- overview and routes

namespace ospf_view {

base::Result<std::string> request_overview(Flags flags, const ospf::OspfInst& ospf_inst) {
  return json_fn(ospf_inst.overview(), flags);
}

base::Result<std::string> request_network_routes(Flags flags, const ospf::OspfInst& ospf_inst,
                                                 const std::optional<base::Ipv4Net>& prefix) {
  const auto& table = ospf_inst.solo.ipv4_routes;
  if (prefix) {
    const auto* path = table.get_route_exact(*prefix);
    if (path == nullptr) return std::string();
    // A bare path is written with its metric and next hops but no "ip_net"; that member appears
    // only in the list form.
    return json_fn(*path, flags);
  }
  auto list = table.snapshot();
  using Entry = ospf::route::network::Ipv4PathSnapshotEntry;
  // The entries hold pointers to their prefixes, so the pointees are compared; comparing the
  // pointers would sort by memory address.
  return json_list(list, flags, [](const Entry& a, const Entry& b) { return *a.ipv4_net < *b.ipv4_net; });
}

ViewAnswer network_routes_parts(Flags flags, const ospf::route::network::Ipv4RouteDb& table,
                                const PartSizes& sizes) {
  using Entry = ospf::route::network::Ipv4PathSnapshotEntry;
  // The callbacks capture this plain pointer, which keeps nothing alive: the table must outlive
  // the returned answer.
  const auto* t = &table;
  // The walk's position is stored inside the collecting lambda and carries over from one call to
  // the next, which is why that lambda is mutable.
  return json_list_parts_sliced<base::Ipv4Net>(
      flags,
      [t, slice_buckets = sizes.slice_buckets, walk = BucketWalk{}](std::vector<base::Ipv4Net>& prefixes) mutable {
        // The prefixes `snapshot` would list: those with a best path.
        return collect_buckets(t->db, walk, slice_buckets, prefixes, [](const auto& e, auto& out) {
          // The prefix is copied and the path is left behind, so a table change between two parts
          // cannot leave a dangling pointer in the collected keys.
          if (e.second.current_best_path) out.push_back(e.first);
        });
      },
      [](const base::Ipv4Net& a, const base::Ipv4Net& b) { return a < b; },
      [t](const base::Ipv4Net& prefix, JsonListWriter& writer, std::string& out) {
        // Looked up afresh, since the route may have been replaced or removed after its prefix was
        // collected.
        const auto* path = t->get_route_exact(prefix);
        if (path == nullptr) return;
        // The entry only points at the prefix and the path. Converting it to a document at once
        // means neither pointer is used after this call.
        writer.add(nlohmann::ordered_json(Entry{&prefix, path}), out);
      },
      sizes.records);
}

base::Result<std::string> request_router_routes(Flags flags, const ospf::OspfInst& ospf_inst,
                                                const std::optional<RouterId>& router_id) {
  const auto& table = ospf_inst.solo.router_routes;
  using Entry = ospf::route::router::Ipv4RouterPathSnapshotEntry;
  if (router_id) {
    const auto best = table.get_current_best(*router_id);
    if (!best) return std::string();
    // Unlike a single prefix, a single router is shown in the list's element form, with its
    // "router_id".
    return json_fn(Entry{*router_id, &best->path}, flags);
  }
  auto list = table.snapshot();
  return json_list(list, flags, [](const Entry& a, const Entry& b) { return a.router_id < b.router_id; });
}

// ---------------------------------------------------------------- link-state databases

namespace {

// One list element of a database view: a whole LSA or its header.
struct LsaRef {
  // Does not own the LSA. The caller's vector of handles, or the database item while a part is
  // written, has to keep it alive.
  const ospf::Lsa* lsa;
};
struct LsaHdrRef {
  const packet::ospfv2::LsaHdr* hdr;
};

// Assigning the LSA itself makes the JSON library use that type's own conversion, so the wrapper
// adds no extra level to the output.
template <class J>
void to_json(J& j, const LsaRef& r) {
  j = *r.lsa;
}
template <class J>
void to_json(J& j, const LsaHdrRef& r) {
  j = *r.hdr;
}

}  // namespace

// The returned handles share ownership, so the LSAs stay valid for the caller even if the database
// drops them.
std::vector<std::shared_ptr<ospf::Lsa>> gen_ls_db(const ospf::LsDb& ls_db) {
  std::vector<std::shared_ptr<ospf::Lsa>> out;
  ls_db.lsa_snapshot(out, true);
  return out;
}

base::Result<std::string> request_ls_db_common(Flags flags, std::vector<std::shared_ptr<ospf::Lsa>>& lsas) {
  if (flags.contains(Flags::DETAIL)) {
    std::vector<LsaRef> list;
    list.reserve(lsas.size());
    for (const auto& l : lsas) list.push_back(LsaRef{l.get()});
    // Both forms sort by header, so under SORT the DETAIL flag changes what is written for an LSA
    // but not its place.
    return json_list(list, flags, [](const LsaRef& a, const LsaRef& b) { return a.lsa->hdr.cmp(b.lsa->hdr) < 0; });
  }
  std::vector<LsaHdrRef> list;
  list.reserve(lsas.size());
  for (const auto* h : ospf::lsas_to_brief(lsas)) list.push_back(LsaHdrRef{h});
  return json_list(list, flags, [](const LsaHdrRef& a, const LsaHdrRef& b) { return a.hdr->cmp(*b.hdr) < 0; });
}

ViewAnswer ls_db_parts(Flags flags, const ospf::LsDb& ls_db, std::shared_ptr<const void> owner,
                       const PartSizes& sizes) {
  using packet::ospfv2::LsaHdrKey;
  const ospf::LsDb* db = &ls_db;
  // `owner` is moved into the collecting lambda and not read there; merely holding it keeps an
  // area's database from being freed. The `db` pointer in the writing lambda depends on it too.
  return json_list_parts_sliced<LsaHdrKey>(
      flags,
      [db, owner = std::move(owner), slice_buckets = sizes.slice_buckets,
       walk = BucketWalk{}](std::vector<LsaHdrKey>& keys) mutable {
        return collect_buckets(db->items(), walk, slice_buckets, keys,
                               [](const auto& e, auto& out) { out.push_back(e.first); });
      },
      // Keys are unique in a database, so their order is the headers'
      // (`LsaHdr::cmp` compares the keys first).
      [](const LsaHdrKey& a, const LsaHdrKey& b) { return a < b; },
      [db, detail = flags.contains(Flags::DETAIL)](const LsaHdrKey& key, JsonListWriter& writer, std::string& out) {
        const ospf::LsDbItem* item = db->item_get_raw(key);
        if (item == nullptr) return;
        // Has to come before the conversion below: both forms write the header, which is where the
        // age is stored.
        item->lsa_age_update_to_real_or_maxage(db->now());
        nlohmann::ordered_json j;
        if (detail) {
          j = LsaRef{item->lsa.get()};
        } else {
          j = LsaHdrRef{&item->lsa->hdr};
        }
        writer.add(j, out);
      },
      sizes.records);
}

base::Result<std::string> request_as_ls_db(Flags flags, const ospf::OspfInst& ospf_inst) {
  // Kept in a named variable because `request_ls_db_common` takes the vector by non-const
  // reference.
  auto lsas = gen_ls_db(ospf_inst.solo.as_ls_db);
  return request_ls_db_common(flags, lsas);
}

base::Result<std::string> request_area_ls_db(Flags flags, const ospf::OspfInst& ospf_inst, AreaId area_id) {
  // This handle lives until the function returns, so the area and its database last for the whole
  // listing.
  const auto area = ospf_inst.ospf_area_get_rc(area_id);
  if (!area) return base::Error::invalid_data(fmt::format("Request LsDb but no Area found for {}", base::dbg(area_id)));
  auto lsas = gen_ls_db(area->solo.ls_db);
  return request_ls_db_common(flags, lsas);
}

}  // namespace ospf_view

// ---------------------------------------------------------------- areas, interfaces, neighbours

namespace {

// An element of the area list.
struct AreaRef {
  std::shared_ptr<ospf::OspfArea> area;
};

template <class J>
void to_json(J& j, const AreaRef& r) {
  j = J::object();
  j["area_id"] = r.area->area_id();
}

// Element orders of the sorted top level. Area ids are unique in an
// instance, so in practice the area id alone decides; the lists break a
// tie all the same, element by element, a shorter list first.
template <class T, class Cmp>
std::strong_ordering list_cmp(const std::vector<T>& a, const std::vector<T>& b, Cmp cmp) {
  // Length matters only when one list is the beginning of the other: [1, 2] sorts before [1, 2,
  // 3], but [1, 3] sorts after it, because 3 against 2 decides first.
  return std::lexicographical_compare_three_way(a.begin(), a.end(), b.begin(), b.end(), cmp);
}

// Dereferences both handles, so neither may be null.
std::strong_ordering intf_cmp(const std::shared_ptr<ospf::OspfIntf>& a, const std::shared_ptr<ospf::OspfIntf>& b) {
  return a->cmp(*b);
}
std::strong_ordering intf_brief_cmp(const ospf::OspfIntfBrief& a, const ospf::OspfIntfBrief& b) {
  // The tuples hold references, so nothing is copied. Fields count from left to right: `state`
  // matters only when name, id and address are all equal. An unset optional sorts before a set
  // one.
  return std::tie(a.name, a.id, a.ip, a.state, a.dr_id, a.dr_ip, a.bdr_id, a.bdr_ip) <=>
         std::tie(b.name, b.id, b.ip, b.state, b.dr_id, b.dr_ip, b.bdr_id, b.bdr_ip);
}
std::strong_ordering neigh_cmp(const std::shared_ptr<ospf::OspfNeigh>& a, const std::shared_ptr<ospf::OspfNeigh>& b) {
  return a->cmp(*b);
}
std::strong_ordering neigh_brief_cmp(const ospf::OspfNeighBrief& a, const ospf::OspfNeighBrief& b) {
  return std::tie(a.id, a.ip, a.state, a.dr, a.bdr) <=> std::tie(b.id, b.ip, b.state, b.dr, b.bdr);
}
std::strong_ordering neigh_group_cmp(const OspfNeighByOspfIntf& a, const OspfNeighByOspfIntf& b) {
  // The interface name decides; the neighbour lists are compared only when both names are equal.
  if (auto c = a.ospf_intf <=> b.ospf_intf; c != 0) return c;
  return list_cmp(a.ospf_neighs, b.ospf_neighs, neigh_cmp);
}
std::strong_ordering neigh_brief_group_cmp(const OspfNeighBriefByOspfIntf& a, const OspfNeighBriefByOspfIntf& b) {
  if (auto c = a.ospf_intf <=> b.ospf_intf; c != 0) return c;
  return list_cmp(a.ospf_neighs, b.ospf_neighs, neigh_brief_cmp);
}

// There is one overload for each group type, and `groups_answer` picks by its template argument.
// Equal groups must give false both ways round, since `std::sort` requires a strict order.
bool group_less(const OspfIntfByOspfArea& a, const OspfIntfByOspfArea& b) {
  if (auto c = a.ospf_area_id <=> b.ospf_area_id; c != 0) return c < 0;
  return list_cmp(a.ospf_intfs, b.ospf_intfs, intf_cmp) < 0;
}
bool group_less(const OspfIntfBriefByOspfArea& a, const OspfIntfBriefByOspfArea& b) {
  if (auto c = a.ospf_area_id <=> b.ospf_area_id; c != 0) return c < 0;
  return list_cmp(a.ospf_intfs, b.ospf_intfs, intf_brief_cmp) < 0;
}
bool group_less(const OspfNeighByOspfIntfByOspfArea& a, const OspfNeighByOspfIntfByOspfArea& b) {
  if (auto c = a.ospf_area_id <=> b.ospf_area_id; c != 0) return c < 0;
  return list_cmp(a.ospf_intfs, b.ospf_intfs, neigh_group_cmp) < 0;
}
bool group_less(const OspfNeighBriefByOspfIntfByOspfArea& a, const OspfNeighBriefByOspfIntfByOspfArea& b) {
  if (auto c = a.ospf_area_id <=> b.ospf_area_id; c != 0) return c < 0;
  return list_cmp(a.ospf_intfs, b.ospf_intfs, neigh_brief_group_cmp) < 0;
}

// A group list's answer. JSON lines: per group its {"ospf_area_id": ..}
// header, then the group's own lines; no newline after the last.
template <class G>
base::Result<std::string> groups_answer(std::vector<G>& groups, Flags flags) {
  const auto less = [](const G& a, const G& b) { return group_less(a, b); };
  if (!flags.contains(Flags::JSON_LINES)) return json_fn_sort(groups, flags, less);
  // This path does not go through `json_fn_sort`, so it sorts for itself. Only the groups move;
  // the records inside a group keep the order in which they were collected.
  if (flags.contains(Flags::SORT)) std::sort(groups.begin(), groups.end(), less);
  std::string out;
  base::Error err;
  for (const auto& g : groups) {
    if (!append_doc(out, JsonlOspfAreaId{g.ospf_area_id}, flags, err)) return err;
    auto body = g.to_jsonl(flags);
    if (!body) return std::move(body).error();
    out.append(*body);
  }
  // Each line was ended with a newline, so removing one character leaves the newlines as
  // separators. The test is needed because `pop_back` on an empty string, the result when there
  // are no groups, is undefined.
  if (!out.empty()) out.pop_back();
  return out;
}

}  // namespace

// One walk fills at most one of the five lists, since `detail` and the two info flags stay fixed
// throughout. Each filter narrows its own level, and an unset one lets everything through. A
// filter that matches nothing is not an error: an unknown area id or interface name just leaves
// the lists empty.
base::Result<std::string> OspfV2RequestArea::request(Flags flags, const ospf::OspfInst& ospf_inst) const {
  const bool detail = flags.contains(Flags::DETAIL);
  std::vector<AreaRef> areas;
  std::vector<OspfIntfByOspfArea> intf_groups;
  std::vector<OspfIntfBriefByOspfArea> intf_brief_groups;
  std::vector<OspfNeighByOspfIntfByOspfArea> neigh_groups;
  std::vector<OspfNeighBriefByOspfIntfByOspfArea> neigh_brief_groups;

  for (const auto& area : ospf_inst.child.ospf_areas) {
    if (area_id && area->area_id() != *area_id) continue;
    // The area itself is the record here, so `intf_name` and `neigh_id` have no effect on this
    // form.
    if (!intf_info_req) {
      areas.push_back(AreaRef{area});
      continue;
    }
    std::vector<std::shared_ptr<ospf::OspfIntf>> intfs;
    std::vector<ospf::OspfIntfBrief> intfs_brief;
    std::vector<OspfNeighByOspfIntf> neighs_by_intf;
    std::vector<OspfNeighBriefByOspfIntf> neighs_brief_by_intf;
    for (const auto& intf : area->child.ospf_intfs) {
      if (intf_name && intf->ro.intf_name != *intf_name) continue;
      if (!neigh_info_req) {
        if (detail) {
          intfs.push_back(intf);
        } else {
          // The brief record is built now, during the walk, whereas the detailed branch stores a
          // handle that is read when the text is written.
          intfs_brief.push_back(intf->brief());
        }
        // The interface is the record, so its neighbours are not visited and `neigh_id` is
        // ignored.
        continue;
      }
      std::vector<std::shared_ptr<ospf::OspfNeigh>> neighs;
      std::vector<ospf::OspfNeighBrief> neighs_brief;
      for (const auto& neigh : intf->child.ospf_neighs) {
        if (neigh_id && neigh->ro.router_id != *neigh_id) continue;
        if (detail) {
          neighs.push_back(neigh);
        } else {
          neighs_brief.push_back(neigh->brief());
        }
      }
      // An interface without a matching neighbour gets no group. With three interfaces and a
      // `neigh_id` found on one of them, the answer holds a single interface group. Moving the
      // vector out is fine because the next interface starts with a new one.
      if (!neighs.empty()) neighs_by_intf.push_back(OspfNeighByOspfIntf{intf->ro.intf_name, std::move(neighs)});
      if (!neighs_brief.empty()) {
        neighs_brief_by_intf.push_back(OspfNeighBriefByOspfIntf{intf->ro.intf_name, std::move(neighs_brief)});
      }
    }
    const AreaId id = area->area_id();
    // The same rule one level up: an area with nothing left after filtering is omitted rather than
    // shown with an empty list.
    if (!intfs.empty()) intf_groups.push_back(OspfIntfByOspfArea{id, std::move(intfs)});
    if (!intfs_brief.empty()) intf_brief_groups.push_back(OspfIntfBriefByOspfArea{id, std::move(intfs_brief)});
    if (!neighs_by_intf.empty()) neigh_groups.push_back(OspfNeighByOspfIntfByOspfArea{id, std::move(neighs_by_intf)});
    if (!neighs_brief_by_intf.empty()) {
      neigh_brief_groups.push_back(OspfNeighBriefByOspfIntfByOspfArea{id, std::move(neighs_brief_by_intf)});
    }
  }

  // Neighbours asked for without interfaces: the empty neighbour view.
  if (neigh_info_req) return detail ? groups_answer(neigh_groups, flags) : groups_answer(neigh_brief_groups, flags);
  // Must stay after the neighbour test. A neighbour request that collected anything also has
  // `intf_info_req` set, and its interface groups are empty, so the reverse order would lose its
  // records.
  if (intf_info_req) return detail ? groups_answer(intf_groups, flags) : groups_answer(intf_brief_groups, flags);
  // Areas are flat records without nested lists, so they need no group headers and use the plain
  // list writer.
  return json_list(areas, flags, [](const AreaRef& a, const AreaRef& b) { return a.area->area_id() < b.area->area_id(); });
}

}  // namespace quarnrtd
