// The BGP views on a fixture instance whose neighbours' states and learned
// identifiers the test sets by hand: keys, their order, the flags, the
// missing-entry answers and the failure without DETAIL, through the view
// functions and the command socket; HTTP has no BGP path.
#include "src/view/view_bgp.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/src/log.h"
#include "src/view/rest_api.h"
#include "tests/step_clock.h"
#include "tests/test_util.h"

namespace quarnrtd {
namespace {

using base::Ipv4Addr;
using bgp::BgpNeighConnType;
using bgp::FsmState;

const Flags LINES = Flags::JSON_LINES;
const Flags SORT = Flags::SORT;
const Flags DETAIL = Flags::DETAIL;
const Flags PRETTY = Flags::JSON_PRETTY;

// Two neighbours in configuration order 127.0.0.3 (AS 300), then 127.0.0.2
// (AS 200). Their outgoing connects stay on loopback (port 9); nothing
// reads them, so the states the test sets stay as set.
class ViewBgpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bgp::BgpConf conf{bgp::BgpId(Ipv4Addr(10, 0, 0, 1)), bgp::BgpAsId2(100), {}};
    conf.bgp_ass.push_back({bgp::BgpAsId2(300), {{Ipv4Addr(127, 0, 0, 3), std::nullopt}}});
    conf.bgp_ass.push_back({bgp::BgpAsId2(200), {{Ipv4Addr(127, 0, 0, 2), std::nullopt}}});
    inst = std::make_unique<bgp::BgpInst>(bgp::BgpInst::make(
        std::move(conf), InternalEventQueue::make(), bgp::BgpInstOpts{Ipv4Addr(127, 0, 0, 1), 0, 9, step.clock()}));
    for (auto& n : inst->neighs) {
      // A fixed picture, whatever the dial did.
      n.set_state(BgpNeighConnType::Outgoing, FsmState::Connect);
      n.set_state(BgpNeighConnType::Incoming, FsmState::Active);
    }
  }

  bgp::BgpNeigh& neigh(Ipv4Addr a) { return *inst->get_neigh_ipv4(a); }

  base::Result<std::string> neighs(Flags flags, std::optional<Ipv4Addr> addr = std::nullopt) const {
    return BgpRequest{BgpRequest::Neighs{addr}}.gen_json_string(flags, *inst);
  }

  static std::string neigh_json(std::string_view addr, int as, std::string_view bgp_id, std::string_view out_state,
                                std::string_view in_state) {
    return fmt::format(R"({{"ipv4_addr":"{}","as_id":{},"bgp_id":{},)"
                       R"("outgoing":{{"conn_type":"Outgoing","state":"{}"}},)"
                       R"("incoming":{{"conn_type":"Incoming","state":"{}"}}}})",
                       addr, as, bgp_id, out_state, in_state);
  }

  testutil::StepClock step;
  std::unique_ptr<bgp::BgpInst> inst;
};

TEST_F(ViewBgpTest, OverviewIsOneObjectWhateverTheListFlags) {
  const std::string compact = R"({"local_id":"10.0.0.1","local_as_id":100,"neigh_count":2})";
  for (Flags f : {Flags::EMPTY, LINES | SORT | DETAIL}) {
    auto r = BgpRequest{BgpRequest::Overview{}}.gen_json_string(f, *inst);
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(*r, compact);
  }
  auto pretty = BgpRequest{BgpRequest::Overview{}}.gen_json_string(PRETTY, *inst);
  ASSERT_TRUE(pretty.ok());
  EXPECT_EQ(*pretty, "{\n  \"local_id\": \"10.0.0.1\",\n  \"local_as_id\": 100,\n  \"neigh_count\": 2\n}");
}

TEST_F(ViewBgpTest, NeighbourListInConfigurationOrderWithStatesByName) {
  neigh(Ipv4Addr(127, 0, 0, 2)).set_state(BgpNeighConnType::Incoming, FsmState::Established);
  neigh(Ipv4Addr(127, 0, 0, 2)).rw.bgp_id = bgp::BgpId(Ipv4Addr(192, 0, 2, 9));
  auto r = neighs(DETAIL);
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(*r, "[" + neigh_json("127.0.0.3", 300, "null", "Connect", "Active") + "," +
                    neigh_json("127.0.0.2", 200, R"("192.0.2.9")", "Connect", "Established") + "]");
}

// Unknown identifiers first (in address order), then by identifier in
// numeric order, then by address.
TEST_F(ViewBgpTest, SortAndJsonLines) {
  struct Case {
    std::optional<Ipv4Addr> id3, id2;  // learned identifiers of 127.0.0.3 and 127.0.0.2
    std::vector<std::string> order;
  } cases[] = {
      {std::nullopt, std::nullopt, {"127.0.0.2", "127.0.0.3"}},
      {std::nullopt, Ipv4Addr(1, 1, 1, 1), {"127.0.0.3", "127.0.0.2"}},
      {Ipv4Addr(200, 0, 0, 1), Ipv4Addr(9, 0, 0, 1), {"127.0.0.2", "127.0.0.3"}},
      {Ipv4Addr(5, 5, 5, 5), Ipv4Addr(5, 5, 5, 5), {"127.0.0.2", "127.0.0.3"}},
  };
  for (const auto& c : cases) {
    neigh(Ipv4Addr(127, 0, 0, 3)).rw.bgp_id = c.id3 ? std::optional(bgp::BgpId(*c.id3)) : std::nullopt;
    neigh(Ipv4Addr(127, 0, 0, 2)).rw.bgp_id = c.id2 ? std::optional(bgp::BgpId(*c.id2)) : std::nullopt;
    auto arr = neighs(DETAIL | SORT);
    ASSERT_TRUE(arr.ok());
    auto j = nlohmann::json::parse(*arr);
    ASSERT_EQ(j.size(), 2u);
    EXPECT_EQ(j[0]["ipv4_addr"], c.order[0]);
    EXPECT_EQ(j[1]["ipv4_addr"], c.order[1]);

    // JSON lines: the same order, one newline between, none after.
    auto lines = neighs(DETAIL | SORT | LINES);
    ASSERT_TRUE(lines.ok());
    const auto nl = lines->find('\n');
    ASSERT_NE(nl, std::string::npos);
    EXPECT_EQ(lines->find('\n', nl + 1), std::string::npos);
    EXPECT_NE(lines->back(), '\n');
    EXPECT_EQ(nlohmann::json::parse(lines->substr(0, nl))["ipv4_addr"], c.order[0]);
    EXPECT_EQ(nlohmann::json::parse(lines->substr(nl + 1))["ipv4_addr"], c.order[1]);
  }
  // Without SORT: configuration order, whatever the identifiers.
  auto plain = neighs(DETAIL | LINES);
  ASSERT_TRUE(plain.ok());
  EXPECT_TRUE(plain->starts_with(R"({"ipv4_addr":"127.0.0.3")")) << *plain;
}

TEST_F(ViewBgpTest, OneNeighbourByAddressAndMissingOnes) {
  auto one = neighs(DETAIL, Ipv4Addr(127, 0, 0, 2));
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(*one, "[" + neigh_json("127.0.0.2", 200, "null", "Connect", "Active") + "]");
  auto none = neighs(DETAIL, Ipv4Addr(10, 0, 0, 7));
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, "[]");
  auto none_lines = neighs(DETAIL | LINES, Ipv4Addr(10, 0, 0, 7));
  ASSERT_TRUE(none_lines.ok());
  EXPECT_EQ(*none_lines, "");
}

TEST_F(ViewBgpTest, NeighbourViewWithoutDetailFails) {
  const std::string prefix = "TODO: impl bgp request neighs brief for BgpInst { neighs: [BgpNeigh { ipv4_addr: 127.0.0.3";
  for (auto addr : {std::optional<Ipv4Addr>{}, std::optional(Ipv4Addr(127, 0, 0, 2))}) {
    auto r = neighs(LINES | SORT, addr);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, base::ErrorKind::InvalidData);
    EXPECT_TRUE(r.error().text.starts_with(prefix)) << r.error().text;
    EXPECT_NE(r.error().text.find("bgp_conf: BgpConf { local_id: BgpId(10.0.0.1)"), std::string::npos);
  }
}

// Through the command socket: the dispatch reaches the views when the
// instance runs, and a failed view sends nothing and logs the exchange.
TEST_F(ViewBgpTest, CommandSocketAnswersAndFailsAsTheViewsDo) {
  char tmpl[] = "/tmp/view_bgp_test_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string path = std::string(tmpl) + "/quarnrtd.sock";
  auto listener = make_op_cmd_listener(path);
  ASSERT_TRUE(listener.ok()) << listener.error().text;
  const ViewCtx ctx{nullptr, nullptr, nullptr, inst.get()};

  auto exchange = [&](std::string_view req) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", path.c_str());
    EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)), 0);
    EXPECT_TRUE(testutil::send_all(fd, req));
    ::shutdown(fd, SHUT_WR);
    rx_op_cmd(*listener, ctx);
    std::string got = testutil::read_all(fd);
    ::close(fd);
    return got;
  };

  EXPECT_EQ(exchange(R"({"flags":{"bits":0},"target":{"Bgp":"Overview"}})"),
            R"({"local_id":"10.0.0.1","local_as_id":100,"neigh_count":2})");
  EXPECT_EQ(exchange(R"({"flags":{"bits":16},"target":{"Bgp":{"Neighs":"10.0.0.7"}}})"), "[]");
  base::log::Capture cap;
  EXPECT_EQ(exchange(R"({"flags":{"bits":0},"target":{"Bgp":{"Neighs":null}}})"), "");
  EXPECT_TRUE(cap.contains("Rx Op Cmd Stream exchange failed \"TODO: impl bgp request neighs brief for BgpInst {"))
      << cap.text();
  listener->close();
  std::filesystem::remove_all(tmpl);
}

// HTTP has no BGP path: every /bgpv4 path is the 404 page, whether BGP
// runs or not, and no BGP request is built for it.
TEST_F(ViewBgpTest, HttpHasNoBgpPath) {
  const ViewCtx with_bgp{nullptr, nullptr, nullptr, inst.get()};
  for (const ViewCtx& ctx : {with_bgp, ViewCtx{}}) {
    for (std::string_view path : {"/bgpv4", "/bgpv4/json", "/bgpv4/neigh", "/bgpv4/neigh/json-pretty", "/bgpv4/other"}) {
      auto route = rest_api_route(path, ctx);
      ASSERT_TRUE(route.ok()) << path << ": " << route.error().text;
      EXPECT_FALSE(route->cmd.has_value()) << path;
      auto resp = rest_api::response(path, ctx, op_cmd_answer);
      ASSERT_TRUE(resp.ok()) << path;
      EXPECT_EQ(resp->head, HTTP_404_NOT_FOUND) << path;
    }
  }
}

}  // namespace
}  // namespace quarnrtd
