// The System and RIB views on synthetic state: a System with a small
// interface table and a RIB fed through its signal intake. Answers are
// compared as whole texts, so key names, key order and both written forms
// are pinned down.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/src/log.h"
#include "src/os/os_intf.h"
#include "src/rib/rib.h"
#include "src/system/system.h"
#include "src/view/op_cmd.h"
#include "src/view/rest_api.h"
#include "src/view/view_out.h"
#include "src/view/view_rib.h"
#include "src/view/view_system.h"
#include "tests/test_util.h"

namespace quarnrtd {
namespace {

using namespace std::chrono_literals;
using os_intf::OsIntf;
using os_intf::OsIntfState;
using os_intf::OsIntfType;
using packet::ospf::IntfId;
using packet::ospf::Mtu;
using testutil::read_all;
using testutil::send_all;

// Short names let the tests build flag sets with |, for example SORT | LINES | DETAIL.
constexpr Flags NONE = Flags::EMPTY;
constexpr Flags LINES = Flags::JSON_LINES;
constexpr Flags PRETTY = Flags::JSON_PRETTY;
constexpr Flags SORT = Flags::SORT;
constexpr Flags DETAIL = Flags::DETAIL;

// Builds one interface record. OsIntf::make gets only name, index, MTU and type; the state,
// prefixes and counters are written onto the result afterwards. Each prefix is parsed and
// dereferenced unchecked, so callers must pass valid literals.
std::shared_ptr<OsIntf> intf(const char* name, std::uint32_t id, OsIntfType type, OsIntfState state,
                             std::uint32_t mtu, std::vector<const char*> prefixes, IntfPakStat tx, IntfPakStat rx) {
  nl::NlIntf nl_intf;
  nl_intf.ni_name = name;
  nl_intf.ni_index = IntfId(id);
  nl_intf.ni_ifi_mtu = Mtu(mtu);
  auto i = OsIntf::make(nl_intf, type);
  i->rw.state = state;
  for (const char* p : prefixes) i->rw.ip_prefixes.push_back(*base::IpNet::parse(p));
  i->stats.tx_stats = tx;
  i->stats.rx_stats = rx;
  return i;
}

// Fills the table so that its two sort orders differ: by name it reads eth10, eth2, lo, by index
// lo (1), eth2 (3), eth10 (4). A listing sorted by the wrong key therefore cannot match. The
// insertion order 3, 4, 1 is neither of them.
std::unique_ptr<System> make_system(std::chrono::steady_clock::time_point started_at) {
  auto sys = testutil::make_system({.started_at = started_at});
  auto& db = sys->rw.os_intf_db;
  // The first counter pair is tx and the second rx, each as ok then drop. The four values 5, 1, 7
  // and 0 all differ, so swapped counters would show in ETH2_FULL.
  db.insert(IntfId(3), intf("eth2", 3, OsIntfType::Broadcast, OsIntfState::Up, 1500,
                            {"192.0.2.5/24", "2001:db8::1/64"}, {5, 1}, {7, 0}));
  db.insert(IntfId(4), intf("eth10", 4, OsIntfType::PointToPoint, OsIntfState::Down, 9000, {}, {}, {}));
  db.insert(IntfId(1), intf("lo", 1, OsIntfType::Loopback, OsIntfState::Up, 65536, {"127.0.0.1/8"}, {}, {}));
  return sys;
}

// The three interfaces, each as one compact document.
constexpr const char* LO_FULL =
    R"({"name":"lo","intf_id":1,"intf_type":"Loopback","state":"Up","mtu":65536,"ip_prefixes":["127.0.0.1/8"],)"
    R"("tx_stats":{"ok":0,"drop":0},"rx_stats":{"ok":0,"drop":0}})";
constexpr const char* ETH2_FULL =
    R"({"name":"eth2","intf_id":3,"intf_type":"Broadcast","state":"Up","mtu":1500,)"
    R"("ip_prefixes":["192.0.2.5/24","2001:db8::1/64"],"tx_stats":{"ok":5,"drop":1},"rx_stats":{"ok":7,"drop":0}})";
constexpr const char* ETH10_FULL =
    R"({"name":"eth10","intf_id":4,"intf_type":"PointToPoint","state":"Down","mtu":9000,"ip_prefixes":[],)"
    R"("tx_stats":{"ok":0,"drop":0},"rx_stats":{"ok":0,"drop":0}})";
// The brief form calls the index "id" instead of "intf_id", puts the prefixes before the state and
// leaves out type, MTU and counters. These are the records a listing gives without DETAIL.
constexpr const char* LO_BRIEF = R"({"name":"lo","id":1,"ip_prefixes":["127.0.0.1/8"],"state":"Up"})";
constexpr const char* ETH2_BRIEF =
    R"({"name":"eth2","id":3,"ip_prefixes":["192.0.2.5/24","2001:db8::1/64"],"state":"Up"})";
constexpr const char* ETH10_BRIEF = R"({"name":"eth10","id":4,"ip_prefixes":[],"state":"Down"})";

// Joins parts with the separator only between them, so there is none at the end. A single part
// comes back unchanged and an empty list gives "", which is how the lines form of a listing
// behaves too.
std::string cat(std::vector<std::string> parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

// Runs system requests through op_cmd_text against a System of its own for each test, so a test
// may clear or refill the interface table without affecting the others.
class SystemViews : public ::testing::Test {
 protected:
  // Only ctx.system is set; a request for another target would fail for want of its record. ASSERT
  // macros need a void function, so a failure is recorded with EXPECT and "<error>" is returned,
  // which then matches no expected text.
  std::string answer(Flags flags, SystemRequest req) {
    ViewCtx ctx;
    ctx.system = sys.get();
    auto r = op_cmd_text(OpCmd{flags, Target{std::move(req)}}, ctx);
    EXPECT_TRUE(r.ok()) << r.error().text;
    return r.ok() ? *r : "<error>";
  }
  // No name asks for every interface. A given name, even an empty one, is a filter.
  std::string intfs(Flags flags, std::optional<std::string> name = std::nullopt) {
    return answer(flags, SystemRequest{SystemRequest::Intfs{std::move(name)}});
  }

  // The start lies 1 day, 1 hour, 1 minute and 1.999 seconds back, 1 ms short of the next whole
  // second. The seconds value can therefore tick over while a test runs, and no test on this
  // System may expect a fixed uptime.
  std::unique_ptr<System> sys = make_system(std::chrono::steady_clock::now() - (86400s + 3600s + 60s + 1999ms));
};

// Serializes hand-made records, so the uptime is fixed and the whole text can be compared without
// reading the clock.
TEST_F(SystemViews, OverviewRecord) {
  const SystemOverview ov{SYSTEM_SOFTWARE, sys->version, 4242, CompileMode::Release, "error", {1, 1, 1, 1}};
  EXPECT_EQ(*json_fn(ov, NONE),
            R"({"software":"Quarn Networks Routing Suite","version":"20.0.5","pid":4242,"compile_mode":"Release",)"
            R"("log_level":"error","uptime":{"days":1,"hours":1,"mins":1,"secs":1}})");
  EXPECT_EQ(*json_fn(ov, PRETTY),
            "{\n"
            "  \"software\": \"Quarn Networks Routing Suite\",\n"
            "  \"version\": \"20.0.5\",\n"
            "  \"pid\": 4242,\n"
            "  \"compile_mode\": \"Release\",\n"
            "  \"log_level\": \"error\",\n"
            "  \"uptime\": {\n"
            "    \"days\": 1,\n"
            "    \"hours\": 1,\n"
            "    \"mins\": 1,\n"
            "    \"secs\": 1\n"
            "  }\n"
            "}");
  // Hours, minutes and seconds are at their largest values here, and days are not folded into a
  // larger unit: 400 stays 400. The log level is written as the text it is, so a filter such as
  // quarnrtd=trace passes through unchanged.
  EXPECT_EQ(*json_fn(SystemOverview{SYSTEM_SOFTWARE, sys->version, 1, CompileMode::Debug, "quarnrtd=trace",
                                    {400, 23, 59, 59}},
                     NONE),
            R"({"software":"Quarn Networks Routing Suite","version":"20.0.5","pid":1,"compile_mode":"Debug",)"
            R"("log_level":"quarnrtd=trace","uptime":{"days":400,"hours":23,"mins":59,"secs":59}})");
}

// The view reads the clock, so the uptime is the one of a moment between
// two readings taken around the request.
TEST_F(SystemViews, Overview) {
  // In fmt::format a doubled brace stands for one literal brace, and the four single {} pairs take
  // days, hours, mins and secs.
  const auto overview_text = [&](const Uptime& u) {
    return fmt::format(
        R"({{"software":"Quarn Networks Routing Suite","version":"20.0.5","pid":4242,"compile_mode":"Release",)"
        R"("log_level":"error","uptime":{{"days":{},"hours":{},"mins":{},"secs":{}}}}})",
        u.days, u.hours, u.mins, u.secs);
  };
  const SystemRequest req{SystemRequest::Overview{}};
  // Lines, sort, detail and machine change nothing for one record.
  for (Flags f : {NONE, LINES, SORT, DETAIL, Flags::JSON_MACHINE, LINES | SORT | DETAIL | Flags::JSON_MACHINE}) {
    // If the second changes during the request, the answer matches one of the two readings. This
    // holds while at most one second boundary falls between them; with two, an answer from the
    // middle second would match neither.
    const Uptime before = sys->overview().uptime;
    const std::string got = answer(f, req);
    const Uptime after = sys->overview().uptime;
    EXPECT_TRUE(got == overview_text(before) || got == overview_text(after)) << got;
    // The System started more than 25 hours ago, so a zero here would mean that the start time was
    // not used.
    EXPECT_GE(before.days, 1u);
  }
  // The uptime at the end of the text moves, so only the fixed head and the last character are
  // compared. The closing brace as last character also shows that no newline follows the document.
  const std::string pretty = answer(PRETTY | LINES, req);
  EXPECT_TRUE(pretty.starts_with("{\n  \"software\": \"Quarn Networks Routing Suite\",\n  \"version\": \"20.0.5\",\n"))
      << pretty;
  EXPECT_EQ(pretty.back(), '}');
}

TEST_F(SystemViews, InterfaceListSorted) {
  struct Case {
    Flags flags;
    std::string want;
  };
  const std::vector<Case> cases = {
      // Brief records by name (eth10 before eth2), full ones by index.
      {SORT, "[" + cat({ETH10_BRIEF, ETH2_BRIEF, LO_BRIEF}, ",") + "]"},
      {SORT | Flags::JSON_MACHINE, "[" + cat({ETH10_BRIEF, ETH2_BRIEF, LO_BRIEF}, ",") + "]"},
      {SORT | DETAIL, "[" + cat({LO_FULL, ETH2_FULL, ETH10_FULL}, ",") + "]"},
      {SORT | LINES, cat({ETH10_BRIEF, ETH2_BRIEF, LO_BRIEF}, "\n")},
      {SORT | LINES | DETAIL, cat({LO_FULL, ETH2_FULL, ETH10_FULL}, "\n")},
  };
  // The flag text in the message tells which row failed, since all rows share this one line.
  for (const auto& c : cases) EXPECT_EQ(intfs(c.flags), c.want) << c.flags.text();
}

TEST_F(SystemViews, InterfaceListPretty) {
  // These texts have no outer indent, as in the lines form. Inside an array the same document sits
  // two spaces deeper, as the next expectation shows.
  const std::string eth10_pretty =
      "{\n"
      "  \"name\": \"eth10\",\n"
      "  \"id\": 4,\n"
      "  \"ip_prefixes\": [],\n"
      "  \"state\": \"Down\"\n"
      "}";
  const std::string lo_pretty =
      "{\n"
      "  \"name\": \"lo\",\n"
      "  \"id\": 1,\n"
      "  \"ip_prefixes\": [\n"
      "    \"127.0.0.1/8\"\n"
      "  ],\n"
      "  \"state\": \"Up\"\n"
      "}";
  // An empty prefix list stays "[]" on one line even in the pretty form. A filter that finds one
  // interface still answers with an array.
  EXPECT_EQ(intfs(PRETTY, "eth10"), "[\n  {\n    \"name\": \"eth10\",\n    \"id\": 4,\n    \"ip_prefixes\": [],\n"
                                    "    \"state\": \"Down\"\n  }\n]");
  // JSON lines keep each pretty document whole, one newline between them.
  const std::string two = intfs(PRETTY | LINES | SORT);
  // The length is one more than the document so that the newline after it is compared too. The
  // eth2 document in the middle is not checked here; the end of the text is matched against lo.
  EXPECT_EQ(two.substr(0, eth10_pretty.size() + 1), eth10_pretty + "\n");
  EXPECT_TRUE(two.ends_with("\n" + lo_pretty)) << two;
  EXPECT_EQ(intfs(PRETTY | DETAIL, "eth2"),
            "[\n"
            "  {\n"
            "    \"name\": \"eth2\",\n"
            "    \"intf_id\": 3,\n"
            "    \"intf_type\": \"Broadcast\",\n"
            "    \"state\": \"Up\",\n"
            "    \"mtu\": 1500,\n"
            "    \"ip_prefixes\": [\n"
            "      \"192.0.2.5/24\",\n"
            "      \"2001:db8::1/64\"\n"
            "    ],\n"
            "    \"tx_stats\": {\n"
            "      \"ok\": 5,\n"
            "      \"drop\": 1\n"
            "    },\n"
            "    \"rx_stats\": {\n"
            "      \"ok\": 7,\n"
            "      \"drop\": 0\n"
            "    }\n"
            "  }\n"
            "]");
}

TEST_F(SystemViews, InterfaceListFiltered) {
  struct Case {
    std::string name;
    Flags flags;
    std::string want;
  };
  // A name that matches nothing is no error: the array form gives "[]" and the lines form gives an
  // empty text. The empty name in the last row is a filter like any other, unlike an absent name,
  // which lists everything.
  const std::vector<Case> cases = {
      {"eth2", NONE, std::string("[") + ETH2_BRIEF + "]"},
      {"eth2", DETAIL, std::string("[") + ETH2_FULL + "]"},
      // One element in lines form: the document, no newline at all.
      {"eth2", LINES, ETH2_BRIEF},
      {"lo", LINES | DETAIL, LO_FULL},
      // Byte-exact names only.
      {"ETH2", NONE, "[]"},
      {"eth", NONE, "[]"},
      {"eth2 ", LINES, ""},
      {"", DETAIL, "[]"},
  };
  // The name is quoted in the message so that the trailing space of "eth2 " can be seen.
  for (const auto& c : cases) EXPECT_EQ(intfs(c.flags, c.name), c.want) << base::quoted(c.name) << c.flags.text();
}

// Without SORT the table's own order stands; the elements are the same.
TEST_F(SystemViews, InterfaceListUnsorted) {
  // Splits a text at its newlines and sorts the pieces, so two listings compare equal whatever
  // order the table gave them.
  const auto sorted_lines = [](std::string text) {
    std::vector<std::string> lines;
    std::size_t pos = 0;
    for (std::size_t nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1) {
      lines.push_back(text.substr(pos, nl - pos));
    }
    // The piece after the last newline is kept even when empty. A listing with a stray newline at
    // its end would thus have one line more than expected and fail.
    lines.push_back(text.substr(pos));
    std::sort(lines.begin(), lines.end());
    return lines;
  };
  EXPECT_EQ(sorted_lines(intfs(LINES)), sorted_lines(cat({ETH10_BRIEF, ETH2_BRIEF, LO_BRIEF}, "\n")));
  EXPECT_EQ(sorted_lines(intfs(LINES | DETAIL)), sorted_lines(cat({LO_FULL, ETH2_FULL, ETH10_FULL}, "\n")));
  const auto arr = nlohmann::json::parse(intfs(NONE));
  ASSERT_EQ(arr.size(), 3u);
  // Both listings come from the same unchanged table, so they can be compared without sorting. The
  // machine flag alters nothing in the text.
  EXPECT_EQ(intfs(Flags::JSON_MACHINE), intfs(NONE));

  // With no interfaces left, the array form is still a valid document, while the lines form has no
  // lines and is empty, even with SORT and DETAIL set.
  sys->rw.os_intf_db.db.clear();
  EXPECT_EQ(intfs(NONE), "[]");
  EXPECT_EQ(intfs(LINES | SORT | DETAIL), "");
}

TEST_F(SystemViews, LogsTheRequestAndTheText) {
  // The capture has to exist before the call, since the log lines written during the call are what
  // the test looks for.
  base::log::Capture cap;
  // Calls the request's own gen_json_string instead of op_cmd_text, so no ViewCtx is needed.
  auto r = SystemRequest{SystemRequest::Intfs{"eth2"}}.gen_json_string(NONE, *sys);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(cap.contains(R"(gen_json_string Intfs(Some("eth2")))")) << cap.text();
  // The answer is logged as a quoted string, so its inner quotes appear with backslashes. Only the
  // start of the text is matched.
  EXPECT_TRUE(cap.contains(R"(json_fn OK: "[{\"name\":\"eth2\")")) << cap.text();
}

// Equal names fall back to the index, then the prefix lists, then the
// state; the table never holds two names alike, but the order is total.
TEST_F(SystemViews, BriefOrderTieBreaks) {
  sys->rw.os_intf_db.db.clear();
  // The table is keyed by index, so two records may share a name when their indexes differ. Index
  // 7 goes in before 5, while the sorted listing must give 5 first.
  sys->rw.os_intf_db.insert(IntfId(7), intf("eth0", 7, OsIntfType::Broadcast, OsIntfState::Up, 1500, {}, {}, {}));
  sys->rw.os_intf_db.insert(IntfId(5), intf("eth0", 5, OsIntfType::Broadcast, OsIntfState::Up, 1500, {}, {}, {}));
  // "eth" has the highest index but comes first, because the name is compared before the index and
  // a shorter name sorts before one that continues it.
  sys->rw.os_intf_db.insert(IntfId(9), intf("eth", 9, OsIntfType::Broadcast, OsIntfState::Up, 1500, {}, {}, {}));
  EXPECT_EQ(intfs(SORT | LINES), R"({"name":"eth","id":9,"ip_prefixes":[],"state":"Up"})"
                                 "\n"
                                 R"({"name":"eth0","id":5,"ip_prefixes":[],"state":"Up"})"
                                 "\n"
                                 R"({"name":"eth0","id":7,"ip_prefixes":[],"state":"Up"})");

  // Name and index are the same in every record made here, so only the prefixes and the state can
  // decide the order.
  const auto brief = [](std::vector<const char*> prefixes, OsIntfState state) {
    os_intf::OsIntfBrief b{"x", IntfId(1), {}, state};
    for (const char* p : prefixes) b.ip_prefixes.push_back(*base::IpNet::parse(p));
    return b;
  };
  struct Case {
    os_intf::OsIntfBrief lo, hi;
  };
  const std::vector<Case> cases = {
      {brief({"10.0.0.1/24"}, OsIntfState::Up), brief({"::1/128"}, OsIntfState::Up)},
      {brief({"9.0.0.1/24"}, OsIntfState::Up), brief({"10.0.0.1/24"}, OsIntfState::Up)},
      {brief({"10.0.0.1/8"}, OsIntfState::Up), brief({"10.0.0.1/24"}, OsIntfState::Up)},
      {brief({"10.0.0.1/24"}, OsIntfState::Up), brief({"10.0.0.1/24", "10.0.0.2/24"}, OsIntfState::Down)},
      {brief({}, OsIntfState::Up), brief({"0.0.0.0/0"}, OsIntfState::Down)},
      {brief({"10.0.0.1/24"}, OsIntfState::Down), brief({"10.0.0.1/24"}, OsIntfState::Up)},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(c.lo < c.hi) << fmt::format("{} {}", base::dbg(c.lo), base::dbg(c.hi));
    // Checking the reverse direction too catches an operator that answers true both ways, which
    // would break the strict order std::sort needs.
    EXPECT_FALSE(c.hi < c.lo) << fmt::format("{} {}", base::dbg(c.lo), base::dbg(c.hi));
  }
}

// A name that is not valid UTF-8 is written with U+FFFD, never an error.
TEST_F(SystemViews, NameNotUtf8) {
  sys->rw.os_intf_db.db.clear();
  // The name is the letter e, the single byte 0xff, a quote and 1. The byte becomes one U+FFFD,
  // which is EF BF BD in UTF-8, and the quote is escaped as usual in JSON.
  sys->rw.os_intf_db.insert(IntfId(2), intf("e\xff\"1", 2, OsIntfType::Broadcast, OsIntfState::Up, 1500, {}, {}, {}));
  EXPECT_EQ(intfs(NONE), "[{\"name\":\"e\xef\xbf\xbd\\\"1\",\"id\":2,\"ip_prefixes\":[],\"state\":\"Up\"}]");
}

// A view without its record fails like a protocol that does not run.
TEST(ViewDispatch, MissingRecords) {
  // No record is set in this context, so both requests must come back as errors. The text names
  // the record type that was needed, then the target with its request: for a Rib target the
  // missing record is Ipv4Rib.
  const ViewCtx none;
  auto r = op_cmd_text(OpCmd{NONE, Target{SystemRequest{SystemRequest::Overview{}}}}, none);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "Tx Op Cmd Stream missing System: System(Overview)");
  r = op_cmd_text(OpCmd{NONE, Target{RibRequest{RibRequest::Overview{}}}}, none);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "Tx Op Cmd Stream missing Ipv4Rib: Rib(Overview)");
}

// ---------------------------------------------------------------- RIB

base::Ipv4Net net(const char* s) { return *base::Ipv4Net::parse(s); }
// A next hop through a gateway, listed with the gateway as "ip_addr". The address is dereferenced
// unchecked and must be a valid literal.
rib::Ipv4Nh gw(std::uint32_t id, const char* a) { return rib::Ipv4Nh{IntfId(id), *base::Ipv4Addr::parse(a)}; }
// A next hop straight out of an interface, with no gateway; it is listed with "ip_addr":null.
rib::Ipv4Nh dev(std::uint32_t id) { return rib::Ipv4Nh{IntfId(id), std::nullopt}; }
rib::SignalToRib add(const char* p, std::vector<rib::Ipv4Nh> nhs) {
  return rib::SignalToRib::add_or_update(rib::Ipv4Route{net(p), std::move(nhs)});
}

// Drops every route it is handed, so tx_signals can run in full without changing the routes of the
// host.
class NoKernel : public rib::KernelRouteSink {
 public:
  void route_add(const rib::Ipv4Route&) override {}
  void route_del(const base::Ipv4Net&, bool) override {}
};

const rib::RouteOrigin OSPF = rib::RouteOrigin::ospfv2();
const rib::RouteOrigin CONN = rib::RouteOrigin::kernel_connected();
const rib::RouteOrigin STAT = rib::RouteOrigin::kernel_static();

// The four texts stand in prefix order, 10.0, 10.1, 10.9, 192.0, so joining them as declared gives
// the sorted listing. All say "installed":true, so they fit only after a tx_signals pass.
constexpr const char* CONN_ROUTE =
    R"({"ip_net":"10.0.0.0/24","origin":"Kernel","next_hops":[{"intf_id":3,"ip_addr":null}],"installed":true})";
constexpr const char* OSPF_ROUTE =
    R"({"ip_net":"10.1.0.0/24","origin":"Ospfv2","next_hops":[{"intf_id":3,"ip_addr":"10.0.0.2"},)"
    R"({"intf_id":4,"ip_addr":"10.0.1.2"}],"installed":true})";
constexpr const char* STAT_ROUTE =
    R"({"ip_net":"10.9.0.0/16","origin":"Kernel","next_hops":[{"intf_id":3,"ip_addr":"10.0.0.254"}],"installed":true})";
constexpr const char* HOST_ROUTE =
    R"({"ip_net":"192.0.2.0/32","origin":"Ospfv2","next_hops":[{"intf_id":3,"ip_addr":"10.0.0.2"}],"installed":true})";

class RibViews : public ::testing::Test {
 protected:
  void SetUp() override {
    rx(CONN, {add("10.0.0.0/24", {dev(3)})});
    rx(STAT, {add("10.9.0.0/16", {gw(3, "10.0.0.254")})});
    // OSPF also has 10.0.0.0/24, but the connected route stays best.
    rx(OSPF, {add("10.1.0.0/24", {gw(3, "10.0.0.2"), gw(4, "10.0.1.2")}), add("10.0.0.0/24", {gw(3, "10.0.0.9")}),
              add("192.0.2.0/32", {gw(3, "10.0.0.2")})});
    // Hands the routes to the sink. The expected texts show them as installed, so this must come
    // after the batches above.
    rib.tx_signals();
  }
  // One call is one batch of signals from a single origin, given with that origin's default_ad().
  // It does not call tx_signals, so a test can look at the state between intake and transmit.
  void rx(rib::RouteOrigin origin, std::vector<rib::SignalToRib> sigs) {
    rib.rx_signals(origin, origin.default_ad(), std::vector<rib::SignalToRib>(sigs.begin(), sigs.end()));
  }
  std::string answer(Flags flags, RibRequest req) {
    ViewCtx ctx;
    ctx.ipv4_rib = &rib;
    auto r = op_cmd_text(OpCmd{flags, Target{req}}, ctx);
    EXPECT_TRUE(r.ok()) << r.error().text;
    return r.ok() ? *r : "<error>";
  }
  // Without a prefix this asks for a listing, with one for a single route. In origins, bit 1
  // selects kernel routes and bit 2 OSPF routes.
  std::string routes(Flags flags, std::uint8_t origins, const char* prefix = nullptr) {
    std::optional<base::Ipv4Net> p;
    if (prefix != nullptr) p = net(prefix);
    return answer(flags, RibRequest{RibRequest::Routes{p, RequestOrigin(origins)}});
  }

  // The sink is declared before the RIB, so it is constructed first and destroyed last. Keep this
  // order, since the RIB is built on it.
  NoKernel sink;
  rib::Ipv4Rib rib = rib::Ipv4Rib::make_with_sink(sink);
};

TEST_F(RibViews, Overview) {
  const RibRequest ov{RibRequest::Overview{}};
  // The epoch is read from the RIB because its value depends on what SetUp did. Only DETAIL puts
  // it into the overview.
  const std::string epoch = std::to_string(rib.tx_epoch.epoch.value());
  EXPECT_EQ(answer(NONE, ov), R"({"route_count":4})");
  EXPECT_EQ(answer(LINES | SORT | Flags::JSON_MACHINE, ov), R"({"route_count":4})");
  EXPECT_EQ(answer(DETAIL, ov), R"({"epoch":)" + epoch + R"(,"route_count":4})");
  EXPECT_EQ(answer(DETAIL | PRETTY, ov), "{\n  \"epoch\": " + epoch + ",\n  \"route_count\": 4\n}");
  EXPECT_EQ(*json_fn(rib::Ipv4RibOverview{rib::Epoch(7), 0}, NONE), R"({"epoch":7,"route_count":0})");

  // A fresh RIB shows the empty case: epoch 0, count 0, and a listing that is "[]" as an array but
  // an empty text as lines.
  NoKernel s;
  rib::Ipv4Rib empty = rib::Ipv4Rib::make_with_sink(s);
  ViewCtx ctx;
  ctx.ipv4_rib = &empty;
  EXPECT_EQ(*op_cmd_text(OpCmd{DETAIL, Target{ov}}, ctx), R"({"epoch":0,"route_count":0})");
  EXPECT_EQ(*op_cmd_text(OpCmd{NONE, Target{RibRequest{RibRequest::Routes{std::nullopt, RequestOrigin(3)}}}}, ctx),
            "[]");
  EXPECT_EQ(*op_cmd_text(OpCmd{LINES, Target{RibRequest{RibRequest::Routes{std::nullopt, RequestOrigin(3)}}}}, ctx),
            "");
}

TEST_F(RibViews, ListingByOrigin) {
  struct Case {
    Flags flags;
    std::uint8_t origins;
    std::string want;
  };
  const std::string all = "[" + cat({CONN_ROUTE, OSPF_ROUTE, STAT_ROUTE, HOST_ROUTE}, ",") + "]";
  // DETAIL makes no difference to a route listing. The 0xff row sets bits beyond the two origins,
  // and they do not disturb the selection.
  const std::vector<Case> cases = {
      {SORT, 0x03, all},
      // No origin bit selects every route, like both bits.
      {SORT, 0x00, all},
      {SORT | DETAIL, 0x03, all},
      {SORT, 0xff, all},
      // Both kernel kinds are "Kernel" and both are selected by KERNEL.
      {SORT, 0x01, "[" + cat({CONN_ROUTE, STAT_ROUTE}, ",") + "]"},
      // 10.0.0.0/24 has an OSPF route too, but its best is the kernel's.
      {SORT, 0x02, "[" + cat({OSPF_ROUTE, HOST_ROUTE}, ",") + "]"},
      {SORT | LINES, 0x02, cat({OSPF_ROUTE, HOST_ROUTE}, "\n")},
      {SORT | LINES | DETAIL, 0x01, cat({CONN_ROUTE, STAT_ROUTE}, "\n")},
      {SORT | PRETTY, 0x01,
       "[\n"
       "  {\n"
       "    \"ip_net\": \"10.0.0.0/24\",\n"
       "    \"origin\": \"Kernel\",\n"
       "    \"next_hops\": [\n"
       "      {\n"
       "        \"intf_id\": 3,\n"
       "        \"ip_addr\": null\n"
       "      }\n"
       "    ],\n"
       "    \"installed\": true\n"
       "  },\n"
       "  {\n"
       "    \"ip_net\": \"10.9.0.0/16\",\n"
       "    \"origin\": \"Kernel\",\n"
       "    \"next_hops\": [\n"
       "      {\n"
       "        \"intf_id\": 3,\n"
       "        \"ip_addr\": \"10.0.0.254\"\n"
       "      }\n"
       "    ],\n"
       "    \"installed\": true\n"
       "  }\n"
       "]"},
  };
  // The origins are cast to int because a uint8_t would be printed as a character.
  for (const auto& c : cases) EXPECT_EQ(routes(c.flags, c.origins), c.want) << c.flags.text() << " " << int(c.origins);

  // Unsorted: the same routes in the table's order.
  auto unsorted = nlohmann::ordered_json::parse(routes(NONE, 0x03));
  ASSERT_EQ(unsorted.size(), 4u);
  std::vector<std::string> docs;
  // ordered_json keeps the keys as they came, so dump() gives back the compact text of each route.
  // Plain nlohmann::json sorts keys by name and would not match the constants.
  for (const auto& e : unsorted) docs.push_back(e.dump());
  std::sort(docs.begin(), docs.end());
  std::vector<std::string> want{CONN_ROUTE, OSPF_ROUTE, STAT_ROUTE, HOST_ROUTE};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(docs, want);
}

// A single route is answered as one bare object, without an array and without "ip_net", since the
// request already names the prefix. When nothing matches, the answer is an empty text with no
// error.
TEST_F(RibViews, SinglePrefix) {
  struct Case {
    const char* prefix;
    Flags flags;
    std::uint8_t origins;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"10.1.0.0/24", NONE, 0x03,
       R"({"origin":"Ospfv2","next_hops":[{"intf_id":3,"ip_addr":"10.0.0.2"},{"intf_id":4,"ip_addr":"10.0.1.2"}],"installed":true})"},
      {"10.1.0.0/24", LINES | SORT | DETAIL, 0x02,
       R"({"origin":"Ospfv2","next_hops":[{"intf_id":3,"ip_addr":"10.0.0.2"},{"intf_id":4,"ip_addr":"10.0.1.2"}],"installed":true})"},
      {"10.1.0.0/24", NONE, 0x01, ""},
      {"10.0.0.0/24", NONE, 0x01, R"({"origin":"Kernel","next_hops":[{"intf_id":3,"ip_addr":null}],"installed":true})"},
      // The kernel's route is best, so OSPF alone shows nothing.
      {"10.0.0.0/24", NONE, 0x02, ""},
      {"10.9.0.0/16", PRETTY, 0x01,
       "{\n  \"origin\": \"Kernel\",\n  \"next_hops\": [\n    {\n      \"intf_id\": 3,\n"
       "      \"ip_addr\": \"10.0.0.254\"\n    }\n  ],\n  \"installed\": true\n}"},
      // No origin bit: a single prefix is never shown.
      {"10.9.0.0/16", NONE, 0x00, ""},
      // Exact match on address and length only.
      {"10.0.0.1/24", NONE, 0x03, ""},
      {"10.0.0.0/25", NONE, 0x03, ""},
      {"10.0.0.0/23", NONE, 0x03, ""},
      {"172.16.0.0/12", NONE, 0x03, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(routes(c.flags, c.origins, c.prefix), c.want)
        << c.prefix << " " << c.flags.text() << " " << int(c.origins);
  }
}

// Prefixes order by address as a number, then length: 9/8 before 10/8,
// 10.0.0.0/8 before 10.0.0.0/16, unlike a text order.
TEST(RibViewsOrder, SortByPrefix) {
  NoKernel s;
  rib::Ipv4Rib r = rib::Ipv4Rib::make_with_sink(s);
  // The routes go in out of order, so the sorted answer cannot come from the order of arrival.
  r.rx_signals(OSPF, OSPF.default_ad(),
               std::vector<rib::SignalToRib>{add("100.0.0.0/8", {dev(2)}), add("10.0.0.0/16", {dev(2)}),
                                            add("9.0.0.0/8", {dev(2)}), add("10.0.0.0/8", {dev(2)})});
  r.tx_signals();  // in the kernel
  ViewCtx ctx;
  ctx.ipv4_rib = &r;
  const auto route = [](const char* p) {
    return fmt::format(R"({{"ip_net":"{}","origin":"Ospfv2","next_hops":[{{"intf_id":2,"ip_addr":null}}],"installed":true}})", p);
  };
  const auto req = Target{RibRequest{RibRequest::Routes{std::nullopt, RequestOrigin::OSPFV2}}};
  EXPECT_EQ(*op_cmd_text(OpCmd{SORT | LINES, req}, ctx),
            cat({route("9.0.0.0/8"), route("10.0.0.0/8"), route("10.0.0.0/16"), route("100.0.0.0/8")}, "\n"));

  // The capture starts after the sorted request, so it sees only the one below. An absent prefix
  // is logged as None and the origin by its name.
  base::log::Capture cap;
  ASSERT_TRUE(op_cmd_text(OpCmd{NONE, req}, ctx).ok());
  EXPECT_TRUE(cap.contains("gen_json_string Routes(None, OSPFV2)")) << cap.text();
}

// A listing of several parts reads exactly as the whole listing in every
// form, whatever the routes' next hops; a route withdrawn while the answer is in flight is left out of the
// parts still to come, and the text stays whole.
TEST(RibViewsParts, PartsReadAsTheWholeListing) {
  NoKernel s;
  rib::Ipv4Rib r = rib::Ipv4Rib::make_with_sink(s);
  // Two full parts and a remainder of 7, so the last part is a short one.
  const std::size_t n = 2 * LIST_PART_RECORDS + 7;
  const std::vector<rib::Ipv4Nh> hops[] = {{dev(2)}, {gw(2, "192.0.2.1")}, {gw(2, "192.0.2.1"), gw(3, "198.51.100.7")}};
  std::vector<rib::SignalToRib> sigs;
  for (std::size_t i = 0; i < n; ++i) {
    sigs.push_back(add(fmt::format("10.{}.{}.0/24", i % 256, i / 256).c_str(), hops[i % 3]));
  }
  r.rx_signals(OSPF, OSPF.default_ad(), std::move(sigs));
  r.tx_signals();
  const RibRequest req{RibRequest::Routes{std::nullopt, RequestOrigin::OSPFV2}};
  for (const Flags flags : {NONE, PRETTY, SORT, SORT | PRETTY, LINES | SORT, LINES | SORT | PRETTY}) {
    auto parts = req.gen_answer(flags, r);
    ASSERT_TRUE(parts.ok());
    std::size_t calls = 0;
    std::string text = parts->text;
    // rest() returns false on the last call, and that call may still write text, so the part is
    // appended before the result is tested. The last call is counted as well: two full parts and
    // the remainder make 3.
    for (bool more = true; more; ++calls) {
      std::string part;
      more = parts->rest(part);
      text += part;
    }
    EXPECT_EQ(calls, 3u) << flags.text();
    // request_routes builds the same listing in one go and serves as the reference, so separators
    // and brackets at the seams between parts must match it exactly.
    EXPECT_EQ(text, *RibRequest::request_routes(flags, r, std::get<RibRequest::Routes>(req.v))) << flags.text();
  }

  auto parts = req.gen_answer(SORT | PRETTY, r);
  ASSERT_TRUE(parts.ok());
  std::string text;
  // Takes the first part only; a true result confirms that more is to come, so the withdrawal
  // below really happens in the middle of the answer.
  ASSERT_TRUE(parts->rest(text));
  // With 255 as second octet this prefix sorts near the end of the listing, so it cannot have been
  // written in the first part.
  r.rx_signals(OSPF, OSPF.default_ad(), std::vector<rib::SignalToRib>{rib::SignalToRib::del(net("10.255.3.0/24"))});
  r.tx_signals();
  for (bool more = true; more;) {
    std::string part;
    more = parts->rest(part);
    text += part;
  }
  // Parsing fails if the skipped route leaves a stray comma or an unclosed bracket. The count then
  // shows that exactly one route is gone.
  const auto doc = nlohmann::json::parse(text);
  EXPECT_EQ(doc.size(), n - 1);
  EXPECT_EQ(text.find("10.255.3.0/24"), std::string::npos);
}

// A large table's listing takes its snapshot a slice of the table per
// part, so no part walks the whole table. Routes added meanwhile, enough
// for the table to grow its buckets, do not make a route of the snapshot
// come twice or go missing, sorted or not.
TEST(RibViewsParts, SnapshotInSlicesSurvivesTheTableGrowing) {
  // Large enough that the snapshot is not finished in one part, which the first rest() call below
  // confirms.
  const std::size_t n = 2 * SNAPSHOT_SLICE_BUCKETS;
  const auto route = [](std::size_t i) { return fmt::format("10.{}.{}.0/24", i / 256 % 256, i % 256); };
  // Each round needs a fresh RIB, because the routes added in a round have already made its table
  // grow.
  for (const Flags flags : {NONE, SORT}) {
    NoKernel s;
    rib::Ipv4Rib r = rib::Ipv4Rib::make_with_sink(s);
    std::vector<rib::SignalToRib> sigs;
    for (std::size_t i = 0; i < n; ++i) sigs.push_back(add(route(i).c_str(), {dev(2)}));
    r.rx_signals(OSPF, OSPF.default_ad(), std::move(sigs));
    r.tx_signals();
    const RibRequest req{RibRequest::Routes{std::nullopt, RequestOrigin::OSPFV2}};
    auto parts = req.gen_answer(flags, r);
    ASSERT_TRUE(parts.ok());
    std::string text = parts->text;
    // The first call only gathers part of the snapshot: it reports more to come but writes
    // nothing, not even the opening bracket.
    ASSERT_TRUE(parts->rest(text));
    EXPECT_EQ(text, "") << flags.text();

    const std::size_t buckets = r.rib.db.bucket_count();
    sigs.clear();
    for (std::size_t i = n; i < 2 * n; ++i) sigs.push_back(add(route(i).c_str(), {dev(2)}));
    r.rx_signals(OSPF, OSPF.default_ad(), std::move(sigs));
    r.tx_signals();
    // Guards the premise of the test: if the bucket count had not changed, the slices would never
    // meet a regrown table and the checks below would prove little.
    ASSERT_NE(r.rib.db.bucket_count(), buckets);
    for (bool more = true; more;) {
      std::string part;
      more = parts->rest(part);
      text += part;
    }

    // Keeps the routes in the order they were listed. The sorted copy serves for finding
    // duplicates and for lookups, and for comparing the order when SORT is set.
    std::vector<base::Ipv4Net> listed;
    for (const auto& e : nlohmann::json::parse(text)) listed.push_back(net(e["ip_net"].get<std::string>().c_str()));
    std::vector<base::Ipv4Net> sorted = listed;
    std::sort(sorted.begin(), sorted.end());
    if (flags.contains(Flags::SORT)) {
      EXPECT_EQ(listed, sorted);
    }
    // Equal prefixes are neighbours in the sorted copy, so finding no equal pair means that no
    // route came twice.
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << flags.text();
    // Only the first n routes must be there. Those added meanwhile may or may not be listed, so
    // the total is not checked.
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_TRUE(std::binary_search(sorted.begin(), sorted.end(), net(route(i).c_str()))) << route(i) << " " << flags.text();
    }
  }
}

// An entry whose last route was withdrawn stays in the table until the
// next transmit pass: it counts, but no listing shows it.
TEST_F(RibViews, EmptiedEntry) {
  // tx_signals is left out on purpose, as that pass would remove the emptied entry this test is
  // about.
  rx(OSPF, {rib::SignalToRib::del(net("192.0.2.0/32"))});
  ASSERT_NE(rib.rib.get(net("192.0.2.0/32")), nullptr);
  EXPECT_EQ(answer(NONE, RibRequest{RibRequest::Overview{}}), R"({"route_count":4})");
  EXPECT_EQ(routes(SORT, 0x02), std::string("[") + OSPF_ROUTE + "]");
  EXPECT_EQ(routes(SORT | LINES, 0x00), cat({CONN_ROUTE, OSPF_ROUTE, STAT_ROUTE}, "\n"));
  EXPECT_EQ(routes(NONE, 0x03, "192.0.2.0/32"), "");
}

// ---------------------------------------------------------------- through the servers

// The daemon's own entry points, with the listeners held by the System
// record as the main loop holds them. Answers here are small, so a client
// on this thread can send, let the server run once and then read.
class ViewServers : public RibViews {
 protected:
  // Fills the RIB through the base class first, then opens both listeners. Each test gets its own
  // directory and port, so tests running side by side do not collide.
  void SetUp() override {
    RibViews::SetUp();
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/views_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/quarnrtd.sock";
    auto unix_l = make_op_cmd_listener(path_);
    ASSERT_TRUE(unix_l.ok()) << unix_l.error().text;
    // release() gives the descriptor up, so the System becomes its owner and the local listener
    // does not close it at the end of SetUp.
    sys->op_cmd_sock = Fd(unix_l->release());
    // Port 0 lets the kernel choose a free port. getsockname then reads back which one it was, in
    // network byte order.
    auto tcp_l = make_rest_api_listener(base::Ipv4Addr(127, 0, 0, 1), 0);
    ASSERT_TRUE(tcp_l.ok()) << tcp_l.error().text;
    sockaddr_in sa{};
    socklen_t len = sizeof(sa);
    ASSERT_EQ(::getsockname(tcp_l->fd(), reinterpret_cast<sockaddr*>(&sa), &len), 0);
    port_ = ntohs(sa.sin_port);
    sys->rest_api_sock = Fd(tcp_l->release());
  }
  void TearDown() override {
    // Dropping the System first releases the listeners before the directory with the socket path
    // is removed.
    sys.reset();
    std::filesystem::remove_all(dir_);
  }

  // Works on one thread because connect() completes once the connection is queued on the listener,
  // before it is accepted. The shutdown marks the end of the request; the server then runs once
  // and the answer is read from the socket. Running the server before the request is sent would
  // break this order.
  std::string op_cmd(std::string_view request) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", path_.c_str());
    EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)), 0);
    EXPECT_TRUE(send_all(fd, request));
    ::shutdown(fd, SHUT_WR);
    // The two null arguments leave the protocol records unset, which is why an OspfV2 request is
    // refused in the CommandSocket test.
    rx_op_cmd(*sys, rib, nullptr, nullptr);
    std::string got = read_all(fd);
    ::close(fd);
    return got;
  }

  std::string http_get(std::string_view path) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port_);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)), 0);
    // The blank line ends the HTTP request, so the sending side need not be shut down as it is in
    // op_cmd.
    EXPECT_TRUE(send_all(fd, fmt::format("GET {} HTTP/1.1\r\nHost: localhost\r\n\r\n", path)));
    rx_rest_api(*sys, rib, nullptr);
    std::string got = read_all(fd);
    ::close(fd);
    return got;
  }

  // Started just now, unlike the System in SystemViews, so the uptime shows 0 days and 0 hours.
  std::unique_ptr<System> sys = make_system(std::chrono::steady_clock::now());
  std::string dir_;
  std::string path_;
  std::uint16_t port_ = 0;
};

TEST_F(ViewServers, CommandSocket) {
  // The requests use several JSON forms on purpose: flags as {"bits":8} or [16], keys in either
  // order, and a whole request as an array. The value 8 is SORT, 16 is DETAIL, and 9 is SORT with
  // LINES (8 + 1).
  EXPECT_EQ(op_cmd(R"({"flags":{"bits":8},"target":{"System":{"Intfs":null}}})"),
            "[" + cat({ETH10_BRIEF, ETH2_BRIEF, LO_BRIEF}, ",") + "]");
  EXPECT_EQ(op_cmd(R"({"target":{"System":{"Intfs":"lo"}},"flags":[16]})"), std::string("[") + LO_FULL + "]");
  const std::string overview = op_cmd(R"({"flags":{"bits":0},"target":{"System":"Overview"}})");
  // The compared head stops after the hours, because the seconds depend on how long the test has
  // been running.
  EXPECT_TRUE(overview.starts_with(R"({"software":"Quarn Networks Routing Suite","version":"20.0.5","pid":4242,)"
                                   R"("compile_mode":"Release","log_level":"error","uptime":{"days":0,"hours":0,)"))
      << overview;
  EXPECT_EQ(op_cmd(R"([[9],{"Rib":{"Routes":[null,{"bits":2}]}}])"), cat({OSPF_ROUTE, HOST_ROUTE}, "\n"));
  EXPECT_EQ(op_cmd(R"({"flags":[0],"target":{"Rib":{"Routes":["10.0.0.0/24",[1]]}}})"),
            R"({"origin":"Kernel","next_hops":[{"intf_id":3,"ip_addr":null}],"installed":true})");
  EXPECT_EQ(op_cmd(R"({"flags":[0],"target":{"Rib":"Overview"}})"), R"({"route_count":4})");
  // An empty answer and a refused request both close with nothing sent.
  EXPECT_EQ(op_cmd(R"({"flags":[0],"target":{"Rib":{"Routes":["10.0.0.0/24",[2]]}}})"), "");
  // The client sees the same empty answer in both cases, so the log is the only place where the
  // refusal can be told apart.
  base::log::Capture cap;
  EXPECT_EQ(op_cmd(R"({"flags":[0],"target":{"OspfV2":"Overview"}})"), "");
  EXPECT_TRUE(cap.contains("Tx Op Cmd Stream missing OspfInst: OspfV2(Overview)")) << cap.text();
}

TEST_F(ViewServers, Http) {
  const std::string ok(HTTP_200_OK);
  // The path ending in /json gives a sorted array, the bare path sorted lines. Both use brief
  // records, so HTTP listings come without DETAIL.
  EXPECT_EQ(http_get("/system/intf/json"), ok + "[" + cat({ETH10_BRIEF, ETH2_BRIEF, LO_BRIEF}, ",") + "]");
  EXPECT_EQ(http_get("/system/intf"), ok + cat({ETH10_BRIEF, ETH2_BRIEF, LO_BRIEF}, "\n"));
  const std::string all_routes = "[" + cat({CONN_ROUTE, OSPF_ROUTE, STAT_ROUTE, HOST_ROUTE}, ",") + "]";
  EXPECT_EQ(http_get("/ribv4/prefix/json"), ok + all_routes);
  // The overview has no epoch here, which again shows that DETAIL is not set for HTTP requests.
  EXPECT_EQ(http_get("/ribv4/json-pretty"), ok + "{\n  \"route_count\": 4\n}");
  const std::string pretty = http_get("/ribv4/prefix/json-pretty");
  ASSERT_TRUE(pretty.starts_with(ok));
  // Parsing and dumping again turns the pretty text into the compact form, so it can be compared
  // with the same constants; ordered_json keeps the key order intact.
  EXPECT_EQ(nlohmann::ordered_json::parse(pretty.substr(ok.size())).dump(), all_routes);
  EXPECT_EQ(http_get("/system/x"), HTTP_404_NOT_FOUND);
  // A known path whose record is missing closes with nothing sent, not even a status line, while
  // an unknown path gets the 404 answer.
  EXPECT_EQ(http_get("/ospfv2"), "");
}

}  // namespace
}  // namespace quarnrtd
