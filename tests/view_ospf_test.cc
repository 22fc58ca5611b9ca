// The OSPF views on a synthetic instance: five areas (three with
// interfaces, in an order that sorting changes), interfaces with and
// without an address, DR or neighbours, neighbours of every kind of
// interest, both route tables and LSAs of each kind in an area database
// and the AS database. Answers are compared as whole texts, so key names,
// key order and both written forms are pinned down; unsorted listings,
// whose order is the tables' own, are compared as sets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/src/log.h"
#include "src/view/op_cmd.h"
#include "src/view/rest_api.h"
#include "src/view/view_ospf.h"
#include "src/view/view_out.h"
#include "tests/ospf_fixture.h"
#include "tests/test_util.h"

namespace quarnrtd {
namespace {

using namespace std::chrono_literals;
using ospf::Lsa;
using ospf::LsaBody;
using ospf::NeighState;
using ospf::OspfArea;
using ospf::OspfIntf;
using ospf::OspfIntfState;
using ospf::OspfNeigh;
using os_intf::OsIntfType;
using packet::ospf::AreaId;
using packet::ospf::Cost;
using packet::ospf::LsaSeqNum;
using packet::ospf::Metric;
using packet::ospf::RouterClass;
using packet::ospf::RouterId;
using packet::ospfv2::LsaHdr;
using packet::ospfv2::LsaType;
using packet::ospfv2::Opts;
using testutil::ip;
using testutil::lsid;
using testutil::net;
using testutil::rid;

constexpr Flags NONE = Flags::EMPTY;
constexpr Flags LINES = Flags::JSON_LINES;
constexpr Flags PRETTY = Flags::JSON_PRETTY;
constexpr Flags SORT = Flags::SORT;
constexpr Flags DETAIL = Flags::DETAIL;

std::string cat(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i != 0) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}
std::string arr(const std::vector<std::string>& parts) { return "[" + cat(parts, ",") + "]"; }

// The documents of an answer (array elements, or JSON lines) as compact
// texts, sorted: for listings whose order is the table's own.
std::vector<std::string> as_set(const std::string& text, bool lines) {
  std::vector<std::string> out;
  if (lines) {
    std::size_t start = 0;
    while (start <= text.size() && !text.empty()) {
      const std::size_t end = text.find('\n', start);
      out.push_back(nlohmann::ordered_json::parse(text.substr(start, end - start)).dump());
      if (end == std::string::npos) break;
      start = end + 1;
    }
  } else {
    for (const auto& e : nlohmann::ordered_json::parse(text)) out.push_back(e.dump());
  }
  std::sort(out.begin(), out.end());
  return out;
}
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

constexpr const char* ZEROS = R"({"hello":0,"db_desc":0,"ls_req":0,"ls_update":0,"ls_ack":0})";

// ---------------------------------------------------------------- the instance

struct OspfViews : testutil::ErrorCheck, testutil::OspfFixture, ::testing::Test {
  static config::OspfV2 conf() {
    config::OspfV2 c;
    c.redistribute = {config::OspfRedist{rib::RouteOrigin::kernel_static(), false, Metric(20)},
                      config::OspfRedist{rib::RouteOrigin::kernel_connected(), true, Metric(5)}};
    return c;
  }

  OspfViews() : OspfFixture(conf()) {
    inst.rw.my_router.router_class = RouterClass::IR | RouterClass::ASBR;
    // The instance's order; sorted: 0.0.0.0, 0.0.0.2, 0.0.0.10,
    // 9.255.255.255, 10.0.0.0.
    for (const char* a : {"10.0.0.0", "0.0.0.10", "9.255.255.255", "0.0.0.2"}) {
      inst.child.ospf_areas.push_back(OspfArea::make(AreaId(ip(a)), clk.clock()));
    }
    build_intfs();
    build_routes();
    build_lsas();
  }

  std::shared_ptr<OspfArea> area_of(const char* id) const { return inst.ospf_area_get_rc(AreaId(ip(id))); }

  std::shared_ptr<OspfIntf> intf_in(const std::shared_ptr<OspfArea>& a, std::uint32_t id, OsIntfType type,
                                    std::optional<const char*> prefix, config::OspfIntf c = {}) {
    auto os = testutil::make_os_intf(id, type, prefix.value_or(testutil::UNNUMBERED_OS_PREFIX));
    c.name = os->ro.name;
    std::optional<base::IpNet> p;
    if (prefix) p = *base::IpNet::parse(*prefix);
    auto i = OspfIntf::make(*os, a, c, p);
    a->child.ospf_intfs.push_back(i);
    return i;
  }
  std::shared_ptr<OspfNeigh> neigh_on(const std::shared_ptr<OspfArea>& a, const std::shared_ptr<OspfIntf>& i,
                                      const char* id, const char* addr, NeighState state, const char* dr = "0.0.0.0",
                                      const char* bdr = "0.0.0.0") {
    auto n = OspfNeigh::make(i, {}, ip(addr), rid(id), *a);
    auto& count = a->rw.neigh_state_count;
    count[n->rw.state] -= 1;
    count[state] += 1;
    n->rw.state = state;
    n->rw.dr = ip(dr);
    n->rw.bdr = ip(bdr);
    n->rw.priority = 1;
    i->child.ospf_neighs.push_back(n);
    return n;
  }

  // Area 0: eth3 (a LAN where we are DR, neighbours 1.1.1.1 and 2.2.2.2),
  // eth4 (unnumbered point-to-point, neighbour 1.1.1.1 again), eth6 (no
  // neighbour). Area 10.0.0.0: eth7 with 4.4.4.4. Area 0.0.0.10: eth5 with
  // 3.3.3.3. Areas 9.255.255.255 and 0.0.0.2 have no interface.
  void build_intfs() {
    config::OspfIntf c;
    c.cost = Cost(15);
    c.priority = 2;
    c.hello_interval = 1s;
    c.dead_interval = 4s;
    eth3 = intf_in(area, 3, OsIntfType::Broadcast, "10.0.0.1/24", c);
    eth3->rw.state = OspfIntfState::Dr;
    eth3->rw.dr_id = rid("10.0.0.1");
    eth3->rw.dr_ip = ip("10.0.0.1");
    eth3->rw.bdr_id = rid("1.1.1.1");
    eth3->rw.bdr_ip = ip("10.0.0.2");
    eth3->rw.adj_count = 1;
    eth3->rw_stats.stats.tx_ok.hello = 5;
    eth3->rw_stats.stats.rx_drop.ls_ack = 1;
    n1 = neigh_on(area, eth3, "1.1.1.1", "10.0.0.2", NeighState::Full, "10.0.0.1", "10.0.0.2");
    n1->rw.stats.rx_ok.ls_update = 3;
    n1->rw.tx_retrans.ls_update = 2;
    neigh_on(area, eth3, "2.2.2.2", "10.0.0.3", NeighState::TwoWay, "10.0.0.1", "10.0.0.2");
    auto eth4 = intf_in(area, 4, OsIntfType::PointToPoint, std::nullopt);
    eth4->rw.state = OspfIntfState::Ptp;
    neigh_on(area, eth4, "1.1.1.1", "192.0.2.10", NeighState::Full);
    intf_in(area, 6, OsIntfType::Broadcast, "10.6.0.1/24");
    auto a10 = area_of("10.0.0.0");
    neigh_on(a10, intf_in(a10, 7, OsIntfType::Broadcast, "10.7.0.1/24"), "4.4.4.4", "10.7.0.4", NeighState::Init);
    auto a0010 = area_of("0.0.0.10");
    neigh_on(a0010, intf_in(a0010, 5, OsIntfType::Broadcast, "10.5.0.1/24"), "3.3.3.3", "10.5.0.3",
             NeighState::Full);
  }

  // Network routes 9.0.0.0/8, 10.1.0.0/16, 10.1.0.0/24 and 10.2.0.0/24
  // without a best path; router routes 10.0.0.5 (intra-area), 9.0.0.1
  // (through 10.0.0.5) and 8.8.8.8 without a best path.
  void build_routes() {
    auto& nw = inst.solo.ipv4_routes.db;
    auto best = [](std::uint32_t metric, std::vector<rib::Ipv4Nh> nhs) {
      ospf::route::network::Ipv4PathEntry e;
      ospf::route::network::Ipv4NetworkPath p;
      p.metric = Metric(metric);
      p.ipv4_nhs = rib::Ipv4Nhs(std::move(nhs));
      e.current_best_path = p;
      return e;
    };
    nw[net("10.1.0.0/24")] = best(10, {{packet::ospf::IntfId(3), std::nullopt}, {packet::ospf::IntfId(4), ip("10.0.0.9")}});
    nw[net("9.0.0.0/8")] = best(20, {{packet::ospf::IntfId(3), ip("10.0.0.3")}});
    nw[net("10.1.0.0/16")] = best(5, {{packet::ospf::IntfId(3), ip("10.0.0.2")}});
    nw[net("10.2.0.0/24")] = ospf::route::network::Ipv4PathEntry{};

    auto& rt = inst.solo.router_routes.db;
    auto path = [](std::optional<RouterId> abr, std::uint32_t metric) {
      ospf::route::router::Ipv4RouterPath p;
      p.associated_area = AreaId::from_u32(0);
      p.abr_router_id = abr;
      p.cmn.metric = Metric(metric);
      p.cmn.ipv4_nhs = {{packet::ospf::IntfId(3), ip("10.0.0.5")}};
      return p;
    };
    rt[rid("10.0.0.5")].current_best_path = path(std::nullopt, 10);
    rt[rid("10.0.0.5")].current_class = RouterClass::ABR;
    rt[rid("9.0.0.1")].current_best_path = path(rid("10.0.0.5"), 30);
    rt[rid("9.0.0.1")].current_class = RouterClass::ASBR;
    rt[rid("8.8.8.8")];
  }

  static std::shared_ptr<Lsa> make_lsa(LsaType type, const char* id, const char* adv, std::uint32_t seq,
                                       std::optional<std::uint16_t> checksum, std::uint16_t age, LsaBody body,
                                       std::uint16_t body_len) {
    const LsaHdr h = LsaHdr::make_plain(age, Opts::E, type, lsid(id), rid(adv), LsaSeqNum::from_bits(seq), checksum,
                                        static_cast<std::uint16_t>(20 + body_len));
    return Lsa::make(h, std::move(body));
  }
  void install(ospf::LsDb& db, const std::shared_ptr<Lsa>& lsa) {
    const auto fal = db.item_amend(lsa, nullptr, ospf::CreatedBy::RxNotOrigin, false);
    ASSERT_TRUE(ospf::implies_lsdb_install(fal.action)) << ospf::name(fal.action);
  }

  void build_lsas() {
    using packet::ospf::RouterLink;
    using packet::ospf::router_lsa::LinkType;
    ospf::LsaBodyRouter r1;
    r1.router_lsa_h.options = packet::ospf::router_lsa::RouterHdrOpts(0x03);
    r1.router_lsa_h.link_count = 2;
    r1.router_lsa_links = {RouterLink{ip("10.0.0.2"), ip("10.0.0.1"), LinkType::Transit, 0, Cost(10)},
                           RouterLink{ip("10.9.0.0"), ip("255.255.255.0"), LinkType::Stub, 0, Cost(1)}};
    router_10 = make_lsa(LsaType::Router, "10.0.0.2", "10.0.0.2", 0x80000001, 0x00ab, 5, LsaBody::router(r1), 28);
    router_9 = make_lsa(LsaType::Router, "9.0.0.1", "9.0.0.1", 0x7fffffff, 0x1234, 0, LsaBody::router({}), 4);
    ospf::LsaBodyNetwork n;
    n.network_lsa.net_mask = ip("255.255.255.0");
    n.network_lsa.routers = {rid("10.0.0.2"), rid("1.1.1.1"), rid("10.0.0.1")};
    auto network = make_lsa(LsaType::Network, "10.0.0.2", "10.0.0.2", 0x80000002, std::nullopt, 0,
                            LsaBody::network(n), 16);
    auto summary = make_lsa(LsaType::NetworkSummary, "10.20.0.0", "10.0.0.2", 1, 0x1, 0,
                            LsaBody::network_summary({{ip("255.255.0.0"), Metric(30)}}), 8);
    // Both summary types are held as the NetworkSummary body kind.
    auto asbr_summary = make_lsa(LsaType::AsbrSummary, "4.4.4.4", "10.0.0.2", 1, 0x2, 0,
                                 LsaBody::network_summary({{ip("0.0.0.0"), Metric(7)}}), 8);
    // Unsorted by design: the database's order is its own anyway.
    for (const auto& l : {asbr_summary, network, router_10, summary, router_9}) install(area->solo.ls_db, l);

    ospf::LsaBodyAsExternal e2;
    e2.external_lsa = {ip("255.255.0.0"), packet::ospf::AsExtMetricOpts::E_TYPE_2, Metric(20), ip("0.0.0.0"), 7};
    ospf::LsaBodyAsExternal e1;
    e1.external_lsa = {ip("255.255.0.0"), packet::ospf::AsExtMetricOpts::EMPTY, Metric(5), ip("10.0.0.9"),
                       4294967295u};
    install(inst.solo.as_ls_db, make_lsa(LsaType::AsExternal, "172.17.0.0", "4.4.4.4", 0x80000003, 0xbeef, 0,
                                         LsaBody::as_external(e1), 16));
    install(inst.solo.as_ls_db, make_lsa(LsaType::AsExternal, "172.16.0.0", "4.4.4.4", 0x80000001, 0x00ff, 0,
                                         LsaBody::as_external(e2), 16));
  }

  std::string answer(Flags flags, OspfV2Request req) {
    auto r = req.gen_json_string(flags, inst);
    EXPECT_TRUE(r.ok()) << r.error().text;
    return r.ok() ? *r : "<error>";
  }
  std::string area_view(Flags flags, OspfV2RequestArea req) {
    return answer(flags, OspfV2Request{OspfV2Request::Area{std::move(req)}});
  }
  static OspfV2RequestArea area_req(std::optional<const char*> area_id, bool intf, bool neigh,
                                    std::optional<const char*> intf_name = std::nullopt,
                                    std::optional<const char*> neigh_id = std::nullopt) {
    OspfV2RequestArea r;
    if (area_id) r.area_id = AreaId(ip(*area_id));
    r.intf_info_req = intf;
    r.neigh_info_req = neigh;
    if (intf_name) r.intf_name = *intf_name;
    if (neigh_id) r.neigh_id = rid(*neigh_id);
    return r;
  }

  std::shared_ptr<OspfIntf> eth3;
  std::shared_ptr<OspfNeigh> n1;
  std::shared_ptr<Lsa> router_10;
  std::shared_ptr<Lsa> router_9;
};

// ---------------------------------------------------------------- overview

TEST_F(OspfViews, Overview) {
  const std::string want =
      R"({"router_id":"10.0.0.1","class":"IR,ASBR","redistribute":[{"origin":"Kernel"},{"origin":"Kernel"}]})";
  // JSON lines, sorting and DETAIL change nothing in a single record.
  for (Flags f : {NONE, LINES, SORT, DETAIL, Flags::JSON_MACHINE, LINES | SORT | DETAIL}) {
    EXPECT_EQ(answer(f, OspfV2Request{OspfV2Request::Overview{}}), want) << f.text();
  }
  EXPECT_EQ(answer(PRETTY, OspfV2Request{OspfV2Request::Overview{}}),
            "{\n  \"router_id\": \"10.0.0.1\",\n  \"class\": \"IR,ASBR\",\n  \"redistribute\": [\n"
            "    {\n      \"origin\": \"Kernel\"\n    },\n    {\n      \"origin\": \"Kernel\"\n    }\n  ]\n}");

  inst.rw.my_router.router_class = RouterClass::EMPTY;
  inst.ro.redistribute.clear();
  EXPECT_EQ(answer(NONE, OspfV2Request{OspfV2Request::Overview{}}),
            R"({"router_id":"10.0.0.1","class":"","redistribute":[]})");
  inst.rw.my_router.router_class = RouterClass::IR | RouterClass::ABR | RouterClass::ASBR;
  EXPECT_EQ(answer(NONE, OspfV2Request{OspfV2Request::Overview{}}),
            R"({"router_id":"10.0.0.1","class":"IR,ABR,ASBR","redistribute":[]})");
}

// ---------------------------------------------------------------- route views

constexpr const char* NET_9 = R"({"ip_net":"9.0.0.0/8","metric":20,"next_hops":[{"intf_id":3,"ip_addr":"10.0.0.3"}]})";
constexpr const char* NET_10_16 =
    R"({"ip_net":"10.1.0.0/16","metric":5,"next_hops":[{"intf_id":3,"ip_addr":"10.0.0.2"}]})";
constexpr const char* NET_10_24 =
    R"({"ip_net":"10.1.0.0/24","metric":10,"next_hops":[{"intf_id":3,"ip_addr":null},{"intf_id":4,"ip_addr":"10.0.0.9"}]})";

TEST_F(OspfViews, NetworkRoutes) {
  const OspfV2Request all{OspfV2Request::NetworkRoutes{}};
  // A prefix without a best path is not listed; sorted by address, then
  // length.
  EXPECT_EQ(answer(SORT, all), arr({NET_9, NET_10_16, NET_10_24}));
  EXPECT_EQ(answer(SORT | LINES, all), cat({NET_9, NET_10_16, NET_10_24}, "\n"));
  EXPECT_EQ(as_set(answer(NONE, all), false), sorted({NET_9, NET_10_16, NET_10_24}));
  EXPECT_EQ(as_set(answer(LINES | DETAIL, all), true), sorted({NET_9, NET_10_16, NET_10_24}));

  // One prefix: the bare path, whatever the list flags.
  const std::string path_10_24 =
      R"({"metric":10,"next_hops":[{"intf_id":3,"ip_addr":null},{"intf_id":4,"ip_addr":"10.0.0.9"}]})";
  for (Flags f : {NONE, LINES, SORT | LINES | DETAIL}) {
    EXPECT_EQ(answer(f, OspfV2Request{OspfV2Request::NetworkRoutes{net("10.1.0.0/24")}}), path_10_24) << f.text();
  }
  // Exact on address and length; no best path is no answer.
  for (const char* p : {"10.1.0.1/24", "10.1.0.0/25", "10.2.0.0/24", "192.0.2.0/24"}) {
    EXPECT_EQ(answer(NONE, OspfV2Request{OspfV2Request::NetworkRoutes{net(p)}}), "") << p;
  }

  inst.solo.ipv4_routes.db.clear();
  EXPECT_EQ(answer(NONE, all), "[]");
  EXPECT_EQ(answer(LINES, all), "");
}

constexpr const char* RTR_9 =
    R"({"router_id":"9.0.0.1","abr_router_id":"10.0.0.5","metric":30,"next_hops":[{"intf_id":3,"ip_addr":"10.0.0.5"}]})";
constexpr const char* RTR_10 =
    R"({"router_id":"10.0.0.5","abr_router_id":null,"metric":10,"next_hops":[{"intf_id":3,"ip_addr":"10.0.0.5"}]})";

TEST_F(OspfViews, RouterRoutes) {
  const OspfV2Request all{OspfV2Request::RouterRoutes{}};
  // 9.0.0.1 before 10.0.0.5: numeric, not text order.
  EXPECT_EQ(answer(SORT, all), arr({RTR_9, RTR_10}));
  EXPECT_EQ(answer(SORT | LINES, all), cat({RTR_9, RTR_10}, "\n"));
  EXPECT_EQ(as_set(answer(NONE, all), false), sorted({RTR_9, RTR_10}));
  // One router: the same record, "router_id" included.
  for (Flags f : {NONE, LINES | SORT}) {
    EXPECT_EQ(answer(f, OspfV2Request{OspfV2Request::RouterRoutes{rid("10.0.0.5")}}), RTR_10) << f.text();
  }
  EXPECT_EQ(answer(NONE, OspfV2Request{OspfV2Request::RouterRoutes{rid("9.0.0.1")}}), RTR_9);
  EXPECT_EQ(answer(NONE, OspfV2Request{OspfV2Request::RouterRoutes{rid("8.8.8.8")}}), "");
  EXPECT_EQ(answer(NONE, OspfV2Request{OspfV2Request::RouterRoutes{rid("7.7.7.7")}}), "");

  inst.solo.router_routes.db.clear();
  EXPECT_EQ(answer(SORT, all), "[]");
  EXPECT_EQ(answer(SORT | LINES, all), "");
}

// ---------------------------------------------------------------- LSDB views

std::string hdr(int age, const char* type, const char* id, const char* adv, const char* seq, const char* sum,
                int len) {
  return fmt::format(R"({{"lsa_age":{},"lsa_opts":{{"bits":2}},"lsa_type":"{}","lsa_id":"{}","lsa_router_id":"{}",)"
                     R"("lsa_seq":"{}","lsa_checksum":"{}","lsa_len":{}}})",
                     age, type, id, adv, seq, sum, len);
}

// The area-0 headers in sorted order (by type, advertising router, LS id),
// at `age_r10` for the Router-LSA of 10.0.0.2 and `age` for the others.
std::vector<std::string> area0_hdrs(int age_r10, int age) {
  return {hdr(age, "Router", "9.0.0.1", "9.0.0.1", "0x7fffffff", "0x1234", 24),
          hdr(age_r10, "Router", "10.0.0.2", "10.0.0.2", "0x80000001", "0xab", 48),
          hdr(age, "Network", "10.0.0.2", "10.0.0.2", "0x80000002", "none", 36),
          hdr(age, "NetworkSummary", "10.20.0.0", "10.0.0.2", "0x1", "0x1", 28),
          hdr(age, "AsbrSummary", "4.4.4.4", "10.0.0.2", "0x1", "0x2", 28)};
}

TEST_F(OspfViews, AreaLsDbHeaders) {
  const OspfV2Request req{OspfV2Request::LsDb{AreaId::from_u32(0)}};
  const auto want = area0_hdrs(5, 0);
  EXPECT_EQ(answer(SORT, req), arr(want));
  EXPECT_EQ(answer(SORT | LINES, req), cat(want, "\n"));
  EXPECT_EQ(as_set(answer(NONE, req), false), sorted(want));
  EXPECT_EQ(as_set(answer(LINES, req), true), sorted(want));
  // Pretty documents, still one per line group.
  const std::string pretty = answer(SORT | LINES | PRETTY, req);
  EXPECT_TRUE(pretty.starts_with("{\n  \"lsa_age\": 0,\n  \"lsa_opts\": {\n    \"bits\": 2\n  },\n")) << pretty;
  EXPECT_NE(pretty.find("}\n{\n  \"lsa_age\": 5,"), std::string::npos) << pretty;
  EXPECT_FALSE(pretty.ends_with("\n"));
}

TEST_F(OspfViews, LsDbAgesAreBroughtUpToDate) {
  const OspfV2Request req{OspfV2Request::LsDb{AreaId::from_u32(0)}};
  clk.advance(40s);
  EXPECT_EQ(answer(SORT, req), arr(area0_hdrs(45, 40)));
  // Written into the shared header: the rest of the daemon sees it too.
  EXPECT_EQ(router_10->hdr.lsa_age_get(), 45);
  EXPECT_EQ(router_9->hdr.lsa_age_get(), 40);
  // Dead LSAs are still listed, at MaxAge.
  clk.advance(3600s);
  EXPECT_EQ(answer(SORT, req), arr(area0_hdrs(3600, 3600)));
  EXPECT_EQ(router_10->hdr.lsa_age_get(), 3600);
}

TEST_F(OspfViews, AreaLsDbWholeLsas) {
  const OspfV2Request req{OspfV2Request::LsDb{AreaId::from_u32(0)}};
  const auto h = area0_hdrs(5, 0);
  const std::vector<std::string> want = {
      // No links: a count of 0 and an empty array.
      R"({"hdr":)" + h[0] + R"(,"body":{"Router":{"router_lsa_h":{"options":{"bits":0},"link_count":0},"router_lsa_links":[]}}})",
      R"({"hdr":)" + h[1] +
          R"(,"body":{"Router":{"router_lsa_h":{"options":{"bits":3},"link_count":2},"router_lsa_links":[)"
          R"({"link_id":"10.0.0.2","link_data":"10.0.0.1","link_type":"Transit","tos_count":0,"metric_cost":10},)"
          R"({"link_id":"10.9.0.0","link_data":"255.255.255.0","link_type":"Stub","tos_count":0,"metric_cost":1}]}}})",
      // The attached routers in the LSA's order.
      R"({"hdr":)" + h[2] +
          R"(,"body":{"Network":{"network_lsa":{"net_mask":"255.255.255.0","routers":["10.0.0.2","1.1.1.1","10.0.0.1"]}}}})",
      R"({"hdr":)" + h[3] + R"(,"body":{"NetworkSummary":{"summary_lsa":{"net_mask":"255.255.0.0","metric":30}}}})",
      R"({"hdr":)" + h[4] + R"(,"body":{"NetworkSummary":{"summary_lsa":{"net_mask":"0.0.0.0","metric":7}}}})",
  };
  EXPECT_EQ(answer(SORT | DETAIL, req), arr(want));
  EXPECT_EQ(answer(SORT | DETAIL | LINES, req), cat(want, "\n"));
  EXPECT_EQ(as_set(answer(DETAIL, req), false), sorted(want));
}

TEST_F(OspfViews, AsLsDb) {
  const OspfV2Request req{OspfV2Request::AsLsDb{}};
  const std::string h16 = hdr(0, "AsExternal", "172.16.0.0", "4.4.4.4", "0x80000001", "0xff", 36);
  const std::string h17 = hdr(0, "AsExternal", "172.17.0.0", "4.4.4.4", "0x80000003", "0xbeef", 36);
  EXPECT_EQ(answer(SORT, req), arr({h16, h17}));
  // E_TYPE_2 (0x80) set for a type 2 metric, clear for type 1; the tag is
  // unsigned.
  EXPECT_EQ(answer(SORT | DETAIL | LINES, req),
            R"({"hdr":)" + h16 +
                R"(,"body":{"AsExternal":{"external_lsa":{"net_mask":"255.255.0.0","metric_opts":{"bits":128},)"
                R"("metric":20,"fwd_addr":"0.0.0.0","route_tag":7}}}})"
                "\n"
                R"({"hdr":)" +
                h17 +
                R"(,"body":{"AsExternal":{"external_lsa":{"net_mask":"255.255.0.0","metric_opts":{"bits":0},)"
                R"("metric":5,"fwd_addr":"10.0.0.9","route_tag":4294967295}}}})");
}

TEST_F(OspfViews, LsDbEmptyAndMissing) {
  for (Flags f : {NONE, DETAIL, SORT}) {
    EXPECT_EQ(answer(f, OspfV2Request{OspfV2Request::LsDb{AreaId(ip("0.0.0.10"))}}), "[]");
    EXPECT_EQ(answer(f | LINES, OspfV2Request{OspfV2Request::LsDb{AreaId(ip("0.0.0.10"))}}), "");
  }
  // An area the instance lacks fails; nothing is written.
  const OspfV2Request req{OspfV2Request::LsDb{AreaId(ip("0.0.0.9"))}};
  auto r = req.gen_json_string(NONE, inst);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, base::ErrorKind::InvalidData);
  EXPECT_EQ(r.error().text, "Request LsDb but no Area found for AreaId(0.0.0.9)");
}

// ---------------------------------------------------------------- listings in parts

// The documents of an answer in any of its forms (an array, JSON lines,
// either of them pretty) as compact texts, sorted: for listings whose
// order is the tables' own.
std::vector<std::string> docs_of(const std::string& text, Flags flags) {
  if (!flags.contains(LINES)) return as_set(text, false);
  if (!flags.contains(PRETTY)) return as_set(text, true);
  // A pretty document ends with a line of its own closing brace.
  std::vector<std::string> out;
  std::string doc;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + start, end - start);
    doc.append(line).push_back('\n');
    if (line == "}") {
      out.push_back(nlohmann::ordered_json::parse(doc).dump());
      doc.clear();
    }
    start = end + 1;
  }
  EXPECT_EQ(doc, "");
  std::sort(out.begin(), out.end());
  return out;
}

// An answer's text part by part, as the servers produce it.
struct InParts {
  std::string text;
  // Parts produced before the first that wrote anything.
  std::size_t silent = 0;
};

InParts in_parts(ViewAnswer a) {
  InParts out{std::move(a.text)};
  for (bool more = static_cast<bool>(a.rest); more;) {
    std::string part;
    more = a.rest(part);
    if (out.text.empty() && part.empty()) ++out.silent;
    out.text += part;
  }
  return out;
}

// `n` more of each listed record: network routes 20.x.y.0/24, their
// AS-external LSAs from 5.5.5.5 and summary LSAs in area 0 from
// 10.0.0.2, counted from `from`.
void grow(OspfViews& f, std::uint32_t from, std::uint32_t n) {
  for (std::uint32_t i = from; i < from + n; ++i) {
    const base::Ipv4Addr a(0x14000000 + (i << 8));
    ospf::route::network::Ipv4PathEntry e;
    ospf::route::network::Ipv4NetworkPath p;
    p.metric = Metric(i % 1000);
    p.ipv4_nhs = rib::Ipv4Nhs({{packet::ospf::IntfId(3), ip("10.0.0.3")}});
    e.current_best_path = p;
    f.inst.solo.ipv4_routes.db[*base::Ipv4Net::make(a, 24)] = e;
    ospf::LsaBodyAsExternal ext;
    ext.external_lsa = {ip("255.255.255.0"), packet::ospf::AsExtMetricOpts::E_TYPE_2, Metric(20), ip("0.0.0.0"), i};
    f.install(f.inst.solo.as_ls_db,
              OspfViews::make_lsa(LsaType::AsExternal, a.to_string().c_str(), "5.5.5.5", 0x80000001, 0x1234,
                                  static_cast<std::uint16_t>(i % 3000), LsaBody::as_external(ext), 16));
    f.install(f.area->solo.ls_db,
              OspfViews::make_lsa(LsaType::NetworkSummary, a.to_string().c_str(), "10.0.0.2", 0x80000002, 0x99,
                                  static_cast<std::uint16_t>(i % 3000),
                                  LsaBody::network_summary({{ip("255.255.255.0"), Metric(i % 1000)}}), 8));
  }
}

// Parts of these listings cut small, so that the hundred records or so
// the tests list take several slices to collect and several parts to
// write, as a large table does with the servers' sizes.
constexpr PartSizes SIZES{16, 32};
// Records of each kind the tests add: just past a power of two, so that
// as many again make the tables grow their bucket counts.
constexpr std::uint32_t LISTED = 4 * SIZES.records + 7;

const OspfV2Request LISTINGS[] = {OspfV2Request{OspfV2Request::NetworkRoutes{}},
                                  OspfV2Request{OspfV2Request::LsDb{AreaId::from_u32(0)}},
                                  OspfV2Request{OspfV2Request::AsLsDb{}}};

// The route and database listings in parts read exactly as the whole
// listing in every form: compact, pretty, JSON lines, sorted, and
// unsorted as the same set of records. No part takes the whole snapshot:
// the first parts each take a slice of the table and write nothing.
TEST_F(OspfViews, ListingsInPartsReadAsTheWholeListing) {
  grow(*this, 0, LISTED);
  for (const auto& req : LISTINGS) {
    const bool lsdb = !std::holds_alternative<OspfV2Request::NetworkRoutes>(req.v);
    for (const Flags form : {NONE, PRETTY, LINES, LINES | PRETTY}) {
      for (const Flags more : {NONE, SORT, DETAIL, SORT | DETAIL}) {
        // DETAIL changes nothing in a route listing.
        if (!lsdb && more.contains(DETAIL)) continue;
        const Flags flags = form | more;
        const std::string whole = answer(flags, req);
        auto a = req.gen_answer(flags, inst, SIZES);
        ASSERT_TRUE(a.ok()) << a.error().text;
        const InParts parts = in_parts(std::move(*a));
        if (flags.contains(SORT)) {
          EXPECT_EQ(parts.text, whole) << base::to_debug(req) << " " << flags.text();
        } else {
          EXPECT_EQ(docs_of(parts.text, flags), docs_of(whole, flags)) << base::to_debug(req) << " " << flags.text();
          EXPECT_EQ(parts.text.starts_with("["), !flags.contains(LINES)) << base::to_debug(req) << " " << flags.text();
        }
        EXPECT_GE(parts.silent, 1u) << base::to_debug(req) << " " << flags.text();
      }
    }
  }
}

// The record of each listed key, taken when it is written: a record gone
// since the snapshot's slice was taken is left out, an LSA is written
// with its age at that moment. Records added meanwhile, enough for the
// tables to grow their buckets, do not make a record of the snapshot
// come twice or go missing, sorted or not.
TEST_F(OspfViews, ListingSnapshotInSlicesSurvivesTheTablesGrowing) {
  const std::uint32_t n = LISTED;
  grow(*this, 0, n);
  const auto key_of = [](const nlohmann::json& doc) -> std::string {
    if (doc.contains("ip_net")) return doc["ip_net"].get<std::string>();
    const auto& h = doc.contains("hdr") ? doc["hdr"] : doc;
    return fmt::format("{} {} {}", h["lsa_type"].get<std::string>(), h["lsa_id"].get<std::string>(),
                       h["lsa_router_id"].get<std::string>());
  };
  // Every case starts its answer, and takes its first part, on the same
  // tables.
  struct Case {
    const OspfV2Request* req;
    Flags flags;
    std::vector<std::string> before;
    ViewAnswer answer;
    std::string text;
  };
  std::vector<Case> cases;
  for (const auto& req : LISTINGS) {
    for (const Flags flags : {NONE, SORT, DETAIL}) {
      Case c{&req, flags, {}, {}, {}};
      for (const auto& d : as_set(answer(flags, req), false)) c.before.push_back(key_of(nlohmann::json::parse(d)));
      auto a = req.gen_answer(flags, inst, SIZES);
      ASSERT_TRUE(a.ok());
      c.answer = std::move(*a);
      c.text = c.answer.text;
      ASSERT_TRUE(c.answer.rest(c.text));
      EXPECT_EQ(c.text, "") << base::to_debug(req) << " " << flags.text();
      cases.push_back(std::move(c));
    }
  }

  const std::size_t buckets[] = {inst.solo.ipv4_routes.db.bucket_count(), area->solo.ls_db.items().bucket_count(),
                                 inst.solo.as_ls_db.items().bucket_count()};
  grow(*this, n, n);
  const base::Ipv4Net gone = *base::Ipv4Net::make(base::Ipv4Addr(0x14000000 + (7u << 8)), 24);
  inst.solo.ipv4_routes.db.erase(gone);
  ASSERT_TRUE(inst.solo.as_ls_db.item_remove({LsaType::AsExternal, packet::ospf::LinkStateId(gone.addr()), rid("5.5.5.5")}));
  ASSERT_TRUE(area->solo.ls_db.item_remove({LsaType::NetworkSummary, packet::ospf::LinkStateId(gone.addr()), rid("10.0.0.2")}));
  EXPECT_NE(inst.solo.ipv4_routes.db.bucket_count(), buckets[0]);
  EXPECT_NE(area->solo.ls_db.items().bucket_count(), buckets[1]);
  EXPECT_NE(inst.solo.as_ls_db.items().bucket_count(), buckets[2]);
  clk.advance(10s);

  // Each snapshot is taken whole and the first records are written; then
  // a record each listing has not come to yet goes.
  for (auto& c : cases) {
    while (c.text.empty()) ASSERT_TRUE(c.answer.rest(c.text));
  }
  const base::Ipv4Net late = *base::Ipv4Net::make(base::Ipv4Addr(0x14000000 + ((n - 1) << 8)), 24);
  std::vector<bool> late_written;
  for (const auto& c : cases) late_written.push_back(c.text.find(late.addr().to_string() + "\"") != std::string::npos);
  inst.solo.ipv4_routes.db.erase(late);
  ASSERT_TRUE(inst.solo.as_ls_db.item_remove({LsaType::AsExternal, packet::ospf::LinkStateId(late.addr()), rid("5.5.5.5")}));
  ASSERT_TRUE(area->solo.ls_db.item_remove({LsaType::NetworkSummary, packet::ospf::LinkStateId(late.addr()), rid("10.0.0.2")}));

  for (std::size_t i = 0; i < cases.size(); ++i) {
    Case& c = cases[i];
    const std::string what = base::to_debug(*c.req) + " " + c.flags.text();
    for (bool more = true; more;) {
      std::string part;
      more = c.answer.rest(part);
      c.text += part;
    }
    EXPECT_EQ(c.text.find(late.addr().to_string() + "\"") != std::string::npos, late_written[i]) << what;
    std::vector<std::string> listed;
    const auto doc = nlohmann::json::parse(c.text);
    for (const auto& e : doc) listed.push_back(key_of(e));
    std::vector<std::string> sorted_keys = listed;
    std::sort(sorted_keys.begin(), sorted_keys.end());
    EXPECT_EQ(std::adjacent_find(sorted_keys.begin(), sorted_keys.end()), sorted_keys.end()) << what;
    // Every record of the snapshot but the one removed; those added may
    // come or not.
    const auto removed = [&](const std::string& k) {
      return k == "20.0.7.0/24" || k.find(" 20.0.7.0 ") != std::string::npos ||
             (!late_written[i] && k.find(late.addr().to_string()) != std::string::npos);
    };
    std::vector<std::string> kept;
    for (const auto& k : c.before) {
      if (!removed(k)) kept.push_back(k);
    }
    std::sort(kept.begin(), kept.end());
    EXPECT_TRUE(std::includes(sorted_keys.begin(), sorted_keys.end(), kept.begin(), kept.end())) << what;
    EXPECT_EQ(std::count_if(listed.begin(), listed.end(), removed), 0) << what;
    if (c.flags.contains(SORT)) {
      // In the view's own order: the whole listing's of the same records.
      std::vector<std::string> whole;
      for (const auto& e : nlohmann::json::parse(answer(c.flags, *c.req))) {
        if (std::binary_search(sorted_keys.begin(), sorted_keys.end(), key_of(e))) whole.push_back(key_of(e));
      }
      EXPECT_EQ(listed, whole) << what;
    }
    // Each LSA written with its age when written: 10 s on.
    for (const auto& e : doc) {
      if (!e.contains("ip_net") && key_of(e).find("5.5.5.5") != std::string::npos) {
        const auto& h = e.contains("hdr") ? e["hdr"] : e;
        EXPECT_GE(h["lsa_age"].get<int>(), 10) << e.dump();
      }
    }
  }
}

// ---------------------------------------------------------------- areas, interfaces, neighbours

std::string brief_intf(const char* name, int id, const char* ip, const char* state, const char* dr_id = nullptr,
                       const char* dr_ip = nullptr, const char* bdr_id = nullptr, const char* bdr_ip = nullptr) {
  auto s = [](const char* v) { return v ? fmt::format("\"{}\"", v) : std::string("null"); };
  return fmt::format(R"({{"name":"{}","id":{},"ip":{},"state":"{}","dr_id":{},"dr_ip":{},"bdr_id":{},"bdr_ip":{}}})",
                     name, id, s(ip), state, s(dr_id), s(dr_ip), s(bdr_id), s(bdr_ip));
}
const std::string ETH3 = brief_intf("eth3", 3, "10.0.0.1/24", "Dr", "10.0.0.1", "10.0.0.1", "1.1.1.1", "10.0.0.2");
// Unnumbered, no DR known: nulls.
const std::string ETH4 = brief_intf("eth4", 4, nullptr, "Ptp");
const std::string ETH6 = brief_intf("eth6", 6, "10.6.0.1/24", "Down");
const std::string ETH7 = brief_intf("eth7", 7, "10.7.0.1/24", "Down");
const std::string ETH5 = brief_intf("eth5", 5, "10.5.0.1/24", "Down");

std::string brief_neigh(const char* id, const char* ip, const char* state, const char* dr = "0.0.0.0",
                        const char* bdr = "0.0.0.0") {
  return fmt::format(R"({{"id":"{}","ip":"{}","state":"{}","dr":"{}","bdr":"{}"}})", id, ip, state, dr, bdr);
}
const std::string N1 = brief_neigh("1.1.1.1", "10.0.0.2", "Full", "10.0.0.1", "10.0.0.2");
const std::string N2 = brief_neigh("2.2.2.2", "10.0.0.3", "TwoWay", "10.0.0.1", "10.0.0.2");
const std::string N1_PTP = brief_neigh("1.1.1.1", "192.0.2.10", "Full");
const std::string N4 = brief_neigh("4.4.4.4", "10.7.0.4", "Init");
const std::string N3 = brief_neigh("3.3.3.3", "10.5.0.3", "Full");

std::string area_obj(const char* id) { return fmt::format(R"({{"area_id":"{}"}})", id); }
std::string area_hdr(const char* id) { return fmt::format(R"({{"ospf_area_id":"{}"}})", id); }
std::string intf_hdr(const char* name) { return fmt::format(R"({{"ospf_intf":"{}"}})", name); }
std::string intf_group(const char* area, const std::vector<std::string>& intfs) {
  return fmt::format(R"({{"ospf_area_id":"{}","ospf_intfs":{}}})", area, arr(intfs));
}
std::string neigh_group(const char* intf, const std::vector<std::string>& neighs) {
  return fmt::format(R"({{"ospf_intf":"{}","ospf_neighs":{}}})", intf, arr(neighs));
}

TEST_F(OspfViews, AreaList) {
  const std::vector<std::string> instance_order = {area_obj("0.0.0.0"), area_obj("10.0.0.0"), area_obj("0.0.0.10"),
                                                   area_obj("9.255.255.255"), area_obj("0.0.0.2")};
  const std::vector<std::string> numeric = {area_obj("0.0.0.0"), area_obj("0.0.0.2"), area_obj("0.0.0.10"),
                                            area_obj("9.255.255.255"), area_obj("10.0.0.0")};
  // DETAIL changes nothing: an area is always its one key.
  for (Flags d : {NONE, DETAIL}) {
    EXPECT_EQ(area_view(d, area_req(std::nullopt, false, false)), arr(instance_order));
    EXPECT_EQ(area_view(d | SORT, area_req(std::nullopt, false, false)), arr(numeric));
    EXPECT_EQ(area_view(d | SORT | LINES, area_req(std::nullopt, false, false)), cat(numeric, "\n"));
  }
  // The interface and neighbour filters play no part in the area list.
  EXPECT_EQ(area_view(NONE, area_req("0.0.0.2", false, false, "eth9", "9.9.9.9")), arr({area_obj("0.0.0.2")}));
  // An area without interfaces is listed here, not in the other views.
  EXPECT_EQ(area_view(NONE, area_req("0.0.0.2", true, false)), "[]");
  EXPECT_EQ(area_view(NONE, area_req("0.0.0.9", false, false)), "[]");
  EXPECT_EQ(area_view(LINES, area_req("0.0.0.9", false, false)), "");
}

TEST_F(OspfViews, InterfaceView) {
  // Unsorted: the instance's area order; inside a group the area's own.
  const std::string a0 = intf_group("0.0.0.0", {ETH3, ETH4, ETH6});
  const std::string a10 = intf_group("10.0.0.0", {ETH7});
  const std::string a0010 = intf_group("0.0.0.10", {ETH5});
  EXPECT_EQ(area_view(NONE, area_req(std::nullopt, true, false)), arr({a0, a10, a0010}));
  EXPECT_EQ(area_view(SORT, area_req(std::nullopt, true, false)), arr({a0, a0010, a10}));
  EXPECT_EQ(area_view(SORT | LINES, area_req(std::nullopt, true, false)),
            cat({area_hdr("0.0.0.0"), ETH3, ETH4, ETH6, area_hdr("0.0.0.10"), ETH5, area_hdr("10.0.0.0"), ETH7},
                "\n"));
  // The interface filter matches the name byte for byte.
  EXPECT_EQ(area_view(NONE, area_req("0.0.0.0", true, false, "eth4")), arr({intf_group("0.0.0.0", {ETH4})}));
  for (const char* name : {"ETH4", "eth", "eth44"}) {
    EXPECT_EQ(area_view(NONE, area_req(std::nullopt, true, false, name)), "[]") << name;
    EXPECT_EQ(area_view(DETAIL | LINES, area_req(std::nullopt, true, false, name)), "") << name;
  }
  // The neighbour filter plays no part in the interface view.
  EXPECT_EQ(area_view(NONE, area_req("0.0.0.10", true, false, std::nullopt, "9.9.9.9")), arr({a0010}));
}

TEST_F(OspfViews, InterfaceViewDetail) {
  const std::string full_eth3 =
      std::string(R"({"intf_name":"eth3","intf_id":3,"ip_prefix":"10.0.0.1/24","area_id":"0.0.0.0",)") +
      R"("intf_type":"Bcast","cost":15,"priority":2,"hello_interval":{"secs":1,"nanos":0},)" +
      R"("dead_interval":{"secs":4,"nanos":0},"state":"Dr","dr_id":"10.0.0.1","dr_ip":"10.0.0.1",)" +
      R"("bdr_id":"1.1.1.1","bdr_ip":"10.0.0.2","adj_count":1,)" +
      R"("tx_ok":{"hello":5,"db_desc":0,"ls_req":0,"ls_update":0,"ls_ack":0},"rx_ok":)" + ZEROS +
      R"(,"tx_drop":)" + ZEROS + R"(,"rx_drop":{"hello":0,"db_desc":0,"ls_req":0,"ls_update":0,"ls_ack":1}})";
  const std::string full_eth4 =
      std::string(R"({"intf_name":"eth4","intf_id":4,"ip_prefix":null,"area_id":"0.0.0.0",)") +
      R"("intf_type":"Ptp","cost":10,"priority":1,"hello_interval":{"secs":10,"nanos":0},)" +
      R"("dead_interval":{"secs":40,"nanos":0},"state":"Ptp","dr_id":null,"dr_ip":null,)" +
      R"("bdr_id":null,"bdr_ip":null,"adj_count":0,"tx_ok":)" + ZEROS + R"(,"rx_ok":)" + ZEROS + R"(,"tx_drop":)" +
      ZEROS + R"(,"rx_drop":)" + ZEROS + "}";
  EXPECT_EQ(area_view(DETAIL, area_req("0.0.0.0", true, false, "eth3")),
            arr({intf_group("0.0.0.0", {full_eth3})}));
  EXPECT_EQ(area_view(DETAIL | LINES, area_req("0.0.0.0", true, false, "eth4")),
            cat({area_hdr("0.0.0.0"), full_eth4}, "\n"));
}

TEST_F(OspfViews, NeighbourView) {
  // The worked example: eth6 has no neighbour and is left out.
  EXPECT_EQ(area_view(LINES, area_req("0.0.0.0", true, true)),
            cat({area_hdr("0.0.0.0"), intf_hdr("eth3"), N1, N2, intf_hdr("eth4"), N1_PTP}, "\n"));
  EXPECT_EQ(area_view(NONE, area_req("0.0.0.0", true, true)),
            arr({intf_group("0.0.0.0", {neigh_group("eth3", {N1, N2}), neigh_group("eth4", {N1_PTP})})}));
  // Every area: the instance's order, or numeric with SORT.
  const std::string g0 = intf_group("0.0.0.0", {neigh_group("eth3", {N1, N2}), neigh_group("eth4", {N1_PTP})});
  const std::string g10 = intf_group("10.0.0.0", {neigh_group("eth7", {N4})});
  const std::string g0010 = intf_group("0.0.0.10", {neigh_group("eth5", {N3})});
  EXPECT_EQ(area_view(NONE, area_req(std::nullopt, true, true)), arr({g0, g10, g0010}));
  EXPECT_EQ(area_view(SORT, area_req(std::nullopt, true, true)), arr({g0, g0010, g10}));
  // One router id that is a neighbour on two interfaces shows under both.
  EXPECT_EQ(area_view(NONE, area_req(std::nullopt, true, true, std::nullopt, "1.1.1.1")),
            arr({intf_group("0.0.0.0", {neigh_group("eth3", {N1}), neigh_group("eth4", {N1_PTP})})}));
  EXPECT_EQ(area_view(NONE, area_req(std::nullopt, true, true, "eth4", "1.1.1.1")),
            arr({intf_group("0.0.0.0", {neigh_group("eth4", {N1_PTP})})}));
  // Filters that leave nothing, and neighbours asked for without
  // interfaces: the empty neighbour view, not the area list.
  for (const auto& req : {area_req(std::nullopt, true, true, std::nullopt, "9.9.9.9"),
                          area_req("0.0.0.0", true, true, "eth6"), area_req("0.0.0.2", true, true),
                          area_req(std::nullopt, false, true), area_req("0.0.0.0", false, true)}) {
    EXPECT_EQ(area_view(NONE, req), "[]") << fmt::format("{}", base::dbg(req));
    EXPECT_EQ(area_view(DETAIL | LINES | SORT, req), "") << fmt::format("{}", base::dbg(req));
  }
}

TEST_F(OspfViews, NeighbourViewDetail) {
  const std::string full_n1 =
      std::string(R"({"router_id":"1.1.1.1","ip":"10.0.0.2","state":"Full","dr":"10.0.0.1","bdr":"10.0.0.2",)") +
      R"("priority":1,"tx_ok":)" + ZEROS + R"(,"rx_ok":{"hello":0,"db_desc":0,"ls_req":0,"ls_update":3,"ls_ack":0},)" +
      R"("tx_drop":)" + ZEROS + R"(,"rx_drop":)" + ZEROS + R"(,"tx_retrans":{"db_desc":0,"ls_req":0,"ls_update":2}})";
  EXPECT_EQ(area_view(DETAIL, area_req("0.0.0.0", true, true, "eth3", "1.1.1.1")),
            arr({intf_group("0.0.0.0", {neigh_group("eth3", {full_n1})})}));
  EXPECT_EQ(area_view(DETAIL | LINES, area_req("0.0.0.0", true, true, "eth3", "1.1.1.1")),
            cat({area_hdr("0.0.0.0"), intf_hdr("eth3"), full_n1}, "\n"));
}

// JSON lines with JSON_PRETTY: every document pretty, documents separated
// by one newline, none after the last.
TEST_F(OspfViews, PrettyJsonLines) {
  EXPECT_EQ(area_view(PRETTY | LINES, area_req("0.0.0.10", true, true)),
            "{\n  \"ospf_area_id\": \"0.0.0.10\"\n}\n{\n  \"ospf_intf\": \"eth5\"\n}\n"
            "{\n  \"id\": \"3.3.3.3\",\n  \"ip\": \"10.5.0.3\",\n  \"state\": \"Full\",\n  \"dr\": \"0.0.0.0\",\n"
            "  \"bdr\": \"0.0.0.0\"\n}");
  EXPECT_EQ(area_view(PRETTY | LINES, area_req("0.0.0.10", false, false)), "{\n  \"area_id\": \"0.0.0.10\"\n}");
}

// ---------------------------------------------------------------- dispatch and servers

TEST_F(OspfViews, DispatchWithInstance) {
  ViewCtx ctx;
  ctx.ospf_inst = &inst;
  base::log::Capture cap;
  auto cmd = decode_op_cmd(R"({"flags":[8],"target":{"OspfV2":{"RouterRoutes":null}}})");
  ASSERT_TRUE(cmd.ok());
  auto r = op_cmd_text(*cmd, ctx);
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(*r, arr({RTR_9, RTR_10}));
  EXPECT_TRUE(cap.contains("gen_json_string RouterRoutes(None)")) << cap.text();

  cmd = decode_op_cmd(R"({"flags":[0],"target":{"OspfV2":{"LsDb":"0.0.0.9"}}})");
  ASSERT_TRUE(cmd.ok());
  r = op_cmd_text(*cmd, ctx);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "Request LsDb but no Area found for AreaId(0.0.0.9)");
}

// The two servers hand the instance to the views: a request of each kind
// over the command socket and over HTTP, served from their listeners.
TEST_F(OspfViews, ThroughBothServers) {
  expected_errors = {"Request LsDb but no Area found for AreaId(0.0.0.9)"};
  char tmpl[] = "/tmp/view_ospf_test_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string path = dir + "/quarnrtd.sock";
  auto unix_l = make_op_cmd_listener(path);
  ASSERT_TRUE(unix_l.ok()) << unix_l.error().text;
  auto tcp_l = make_rest_api_listener(base::Ipv4Addr(127, 0, 0, 1), 0);
  ASSERT_TRUE(tcp_l.ok()) << tcp_l.error().text;
  sockaddr_in tsa{};
  socklen_t tlen = sizeof(tsa);
  ASSERT_EQ(::getsockname(tcp_l->fd(), reinterpret_cast<sockaddr*>(&tsa), &tlen), 0);
  ViewCtx ctx;
  ctx.ospf_inst = &inst;

  auto op_cmd = [&](std::string_view request) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", path.c_str());
    EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)), 0);
    EXPECT_TRUE(testutil::send_all(fd, request));
    ::shutdown(fd, SHUT_WR);
    rx_op_cmd(*unix_l, ctx);
    std::string got = testutil::read_all(fd);
    ::close(fd);
    return got;
  };
  auto http_get = [&](std::string_view p) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = tsa.sin_port;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)), 0);
    EXPECT_TRUE(testutil::send_all(fd, fmt::format("GET {} HTTP/1.1\r\nHost: localhost\r\n\r\n", p)));
    rx_rest_api(*tcp_l, ctx);
    std::string got = testutil::read_all(fd);
    ::close(fd);
    return got;
  };

  EXPECT_EQ(op_cmd(R"({"flags":[24],"target":{"OspfV2":{"Area":{"area_id":"0.0.0.10","intf_info_req":true,)"
                   R"("intf_name":null,"neigh_info_req":true,"neigh_id":null}}}})"),
            arr({intf_group("0.0.0.10", {neigh_group("eth5", {std::string(R"({"router_id":"3.3.3.3","ip":"10.5.0.3",)"
                                                                          R"("state":"Full","dr":"0.0.0.0","bdr":"0.0.0.0",)"
                                                                          R"("priority":1,"tx_ok":)") +
                                                              ZEROS + R"(,"rx_ok":)" + ZEROS + R"(,"tx_drop":)" +
                                                              ZEROS + R"(,"rx_drop":)" + ZEROS +
                                                              R"(,"tx_retrans":{"db_desc":0,"ls_req":0,"ls_update":0}})"})})}));
  EXPECT_EQ(op_cmd(R"({"flags":[9],"target":{"OspfV2":{"NetworkRoutes":null}}})"),
            cat({NET_9, NET_10_16, NET_10_24}, "\n"));
  EXPECT_EQ(op_cmd(R"({"flags":[0],"target":{"OspfV2":{"NetworkRoutes":"10.9.9.0/24"}}})"), "");

  const std::string ok(HTTP_200_OK);
  EXPECT_EQ(http_get("/ospfv2/lsdb"), ok + cat({hdr(0, "AsExternal", "172.16.0.0", "4.4.4.4", "0x80000001", "0xff", 36),
                                                hdr(0, "AsExternal", "172.17.0.0", "4.4.4.4", "0x80000003", "0xbeef", 36)},
                                               "\n"));
  EXPECT_EQ(http_get("/ospfv2/area?area_id=0.0.0.0/lsdb/json"), ok + arr(area0_hdrs(5, 0)));
  EXPECT_EQ(http_get("/ospfv2/area?area_id=0.0.0.0/intf/neigh"),
            ok + cat({area_hdr("0.0.0.0"), intf_hdr("eth3"), N1, N2, intf_hdr("eth4"), N1_PTP}, "\n"));
  EXPECT_EQ(http_get("/ospfv2/area?area_id=0.0.0.10/intf/json"), ok + arr({intf_group("0.0.0.10", {ETH5})}));
  EXPECT_EQ(http_get("/ospfv2/area?area_id=0.0.0.2/json"), ok + arr({area_obj("0.0.0.2")}));
  EXPECT_EQ(http_get("/ospfv2/prefix-router/json"), ok + arr({RTR_9, RTR_10}));
  EXPECT_EQ(http_get("/ospfv2/json"),
            ok + R"({"router_id":"10.0.0.1","class":"IR,ASBR","redistribute":[{"origin":"Kernel"},{"origin":"Kernel"}]})");
  // A failed view sends nothing; its error is logged (expected_errors).
  EXPECT_EQ(http_get("/ospfv2/area?area_id=0.0.0.9/lsdb"), "");

  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quarnrtd
