// The OSPF instance and its areas as built from the configuration, their
// timer sets as the main loop polls them, redistribution's choice of
// setting, and the loop's dispatch of ready events.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "base/src/log.h"
#include "src/daemon/lib.h"
#include "src/ospf/ospf_area.h"
#include "src/ospf/ospf_inst.h"
#include "tests/ospf_fixture.h"
#include "tests/test_util.h"

namespace quarnrtd {
namespace {

using namespace std::chrono_literals;
using packet::ospf::AreaId;
using packet::ospf::Metric;
using packet::ospf::RouterClass;
using packet::ospf::RouterId;
using testutil::net;
using testutil::StepClock;

config::OspfV2 two_areas() {
  config::OspfV2 c;
  c.router_class = RouterClass::ABR;
  config::OspfArea a0;
  a0.area_id = AreaId::from_u32(0);
  config::OspfArea a1;
  a1.area_id = AreaId::from_u32(1);
  a1.summary = config::OspfSummary{net("10.1.0.0/16"), Metric(100)};
  c.areas = {a0, a1};
  config::OspfRedist connected;
  connected.origin = rib::RouteOrigin::kernel_connected();
  connected.metric = Metric(20);
  config::OspfRedist connected_again = connected;
  connected_again.metric = Metric(30);
  connected_again.path_type_e1 = true;
  c.redistribute = {connected, connected_again};
  return c;
}

TEST(OspfInstTest, BuiltFromConfiguration) {
  base::log::Capture cap;
  auto q = InternalEventQueue::make();
  auto inst = ospf::OspfInst::make(RouterId(base::Ipv4Addr(10, 0, 0, 1)), two_areas(), q);

  EXPECT_EQ(inst.to_string(), "OspfInst { V2, MyRouter { id: RouterId(10.0.0.1), class: ABR } }");
  EXPECT_TRUE(cap.contains("New OspfInst { V2, MyRouter { id: RouterId(10.0.0.1), class: ABR } }"));
  EXPECT_EQ(inst.send_to_system, q);
  EXPECT_EQ(inst.ro.redistribute.size(), 2u);
  EXPECT_EQ(inst.solo.timers.desc(), "V2");
  EXPECT_EQ(inst.solo.timers.next_id(), TimerId(0));

  ASSERT_EQ(inst.child.ospf_areas.size(), 2u);
  const auto& a1 = *inst.child.ospf_areas[1];
  EXPECT_EQ(a1.to_string(), "AreaId(0.0.0.1)");
  EXPECT_TRUE(cap.contains("New AreaId(0.0.0.1)"));
  EXPECT_EQ(a1.ro.area_opts.bits(), 0x02);
  // Timer ids of different areas never collide.
  EXPECT_EQ(inst.child.ospf_areas[0]->solo.timers.next_id(), TimerId(0));
  EXPECT_EQ(a1.solo.timers.next_id(), TimerId(std::uint64_t{1} << 32));
  EXPECT_EQ(a1.solo.timers.desc(), "AreaId(0.0.0.1)");
  ASSERT_EQ(a1.rw.summary_ranges.size(), 1u);
  EXPECT_EQ(a1.rw.summary_ranges[0].range, net("10.1.0.0/16"));
  EXPECT_EQ(a1.rw.summary_ranges[0].metric, Metric(100));
  EXPECT_EQ(a1.rw.summary_ranges[0].associated_area, AreaId::from_u32(1));

  EXPECT_EQ(inst.ospf_area_get_rc(AreaId::from_u32(1)).get(), inst.child.ospf_areas[1].get());
  EXPECT_EQ(inst.ospf_area_get_rc(AreaId::from_u32(2)), nullptr);
  EXPECT_EQ(a1.get_self_rc(inst).get(), inst.child.ospf_areas[1].get());
  auto stray = ospf::OspfArea::make(AreaId::from_u32(9));
  EXPECT_EQ(stray->get_self_rc(inst), nullptr);
  EXPECT_TRUE(cap.contains("AreaId(0.0.0.9) Failed to find myself"));

  auto ov = inst.overview();
  EXPECT_EQ(ov.router_class, "ABR");
  EXPECT_EQ(ov.redistribute.size(), 2u);
}

TEST(OspfAreaTest, SummaryRangeOverlapWithSameMetricIsRefused) {
  struct Case {
    const char* range;
    std::uint32_t metric;
    bool added;
  } cases[] = {
      {"10.1.2.0/24", 100, false},  // inside, same metric
      {"10.0.0.0/8", 100, false},   // around, same metric
      {"10.1.2.0/24", 50, true},    // inside, another metric
      {"10.2.0.0/16", 100, true},   // beside
  };
  for (const auto& c : cases) {
    ospf::OspfAreaRw rw;
    ASSERT_TRUE(rw.summary_range_add(AreaId::from_u32(1), net("10.1.0.0/16"), Metric(100)).ok());
    auto r = rw.summary_range_add(AreaId::from_u32(1), net(c.range), Metric(c.metric));
    EXPECT_EQ(r.ok(), c.added) << c.range;
    if (!r.ok()) {
      EXPECT_EQ(r.error().text, fmt::format("Ignoring summary range add {}, overlaps with existing 10.1.0.0/16",
                                            c.range));
    }
  }
}

// A range's networks come and go with their intra-area routes: the first
// one in asks for the range's summary-LSA and discard route, the last one
// out for their removal, everything in between keeps them.
TEST(OspfAreaTest, SummaryRangeFollowsItsActiveNetworks) {
  using M = ospf::SummaryRangeMatch;
  auto area = ospf::OspfArea::make(AreaId::from_u32(1));
  ASSERT_TRUE(area->rw.summary_range_add(AreaId::from_u32(1), net("10.1.0.0/16"), Metric(100)).ok());
  ospf::SummaryRange& range = area->rw.summary_ranges[0];
  const M update = M::update_lsa(net("10.1.0.0/16"), Metric(100));
  struct Step {
    const char* what;
    bool add;
    const char* network;
    M answer;
    ospf::RangeFlags flags;
    const char* active;
  } steps[] = {
      {"first network", true, "10.1.1.0/24", update, ospf::RANGE_DISCARD_ROUTE_ADD, "[10.1.1.0/24]"},
      {"second network", true, "10.1.2.0/24", M::maintain_lsa(), ospf::RANGE_DISCARD_ROUTE_ADD,
       "[10.1.1.0/24, 10.1.2.0/24]"},
      {"first again", true, "10.1.1.0/24", M::maintain_lsa(), ospf::RANGE_DISCARD_ROUTE_ADD,
       "[10.1.1.0/24, 10.1.2.0/24]"},
      {"same address, other length", true, "10.1.1.0/25", M::maintain_lsa(), ospf::RANGE_DISCARD_ROUTE_ADD,
       "[10.1.1.0/24, 10.1.2.0/24, 10.1.1.0/25]"},
      {"outside the range", true, "10.2.0.0/24", M::none(), ospf::RANGE_DISCARD_ROUTE_ADD,
       "[10.1.1.0/24, 10.1.2.0/24, 10.1.1.0/25]"},
      {"wider network sharing the range's address", true, "10.0.0.0/8", M::none(), ospf::RANGE_DISCARD_ROUTE_ADD,
       "[10.1.1.0/24, 10.1.2.0/24, 10.1.1.0/25]"},
      {"remove one of three", false, "10.1.1.0/24", M::maintain_lsa(), ospf::RANGE_DISCARD_ROUTE_ADD,
       "[10.1.2.0/24, 10.1.1.0/25]"},
      {"remove one that is not active", false, "10.1.9.0/24", M::maintain_lsa(), ospf::RANGE_DISCARD_ROUTE_ADD,
       "[10.1.2.0/24, 10.1.1.0/25]"},
      {"remove outside every range", false, "10.2.0.0/24", M::none(), ospf::RANGE_DISCARD_ROUTE_ADD,
       "[10.1.2.0/24, 10.1.1.0/25]"},
      {"remove the next", false, "10.1.2.0/24", M::maintain_lsa(), ospf::RANGE_DISCARD_ROUTE_ADD, "[10.1.1.0/25]"},
      {"remove the last", false, "10.1.1.0/25", update,
       ospf::RangeFlags(ospf::RANGE_DISCARD_ROUTE_ADD | ospf::RANGE_DISCARD_ROUTE_DEL), "[]"},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.what);
    area->rw.event_flags = {};
    base::log::Capture cap;
    const M got = st.add ? area->summary_range_add_find_match(net(st.network))
                         : area->summary_range_del_find_match(net(st.network));
    EXPECT_EQ(got, st.answer) << base::to_debug(got);
    EXPECT_EQ(range.flags, st.flags);
    EXPECT_EQ(base::to_debug(range.active_subnets), st.active);
    // The area's discard-route work follows the range's first and last
    // network only.
    const bool edge = st.answer.kind == M::Kind::UpdateLsa;
    EXPECT_EQ(area->rw.event_flags.contains(ospf::AREA_EVENT_DISCARD_ROUTE), edge);
    if (edge) {
      EXPECT_TRUE(cap.contains(fmt::format("AreaId(0.0.0.1) Insert DISCARD_ROUTE alongside (empty) 'Area Summary Range {} {}'",
                                           st.add ? "Add" : "Del", st.network)))
          << cap.text();
    }
    EXPECT_EQ(cap.contains("Summary Range Del Active 10.1.9.0/24 missing in range 10.1.0.0/16"),
              std::string_view(st.network) == "10.1.9.0/24")
        << cap.text();
  }
  EXPECT_EQ(base::to_debug(update), "UpdateLsa(10.1.0.0/16, Metric(100))");
}

TEST(OspfAreaTest, EventFlagsInsertLogsOldAndNew) {
  base::log::Capture cap;
  auto area = ospf::OspfArea::make(AreaId::from_u32(1));
  area->event_flags_insert(ospf::AREA_EVENT_SPF, "first");
  area->event_flags_insert(ospf::AREA_EVENT_FLOOD, "Flood LSA");
  EXPECT_EQ(area->rw.event_flags.text(), "SPF | FLOOD");
  EXPECT_TRUE(cap.contains("AreaId(0.0.0.1) Insert SPF alongside (empty) 'first'"));
  EXPECT_TRUE(cap.contains("AreaId(0.0.0.1) Insert FLOOD alongside SPF 'Flood LSA'"));
}

// Each pass polls every area's timer set and the instance's: a timer fires
// on the first pass after it expires, a recurring one again a period later.
TEST(OspfInstTest, LoopTasksPollEveryAreaAndTheInstance) {
  base::log::Capture cap;
  StepClock clk;
  auto inst = ospf::OspfInst::make(RouterId(base::Ipv4Addr(10, 0, 0, 1)), two_areas(), InternalEventQueue::make(),
                                   clk.clock());
  int fired0 = 0, fired1 = 0, fired_inst = 0;
  inst.child.ospf_areas[0]->timer_add("hello", 10s, TimerType::Recurring, [&] {
    ++fired0;
    return std::nullopt;
  });
  auto oneshot = inst.child.ospf_areas[1]->timer_add("wait", 40s, TimerType::OneShot, [&] {
    ++fired1;
    return std::nullopt;
  });
  EXPECT_EQ(oneshot, TimerId(std::uint64_t{1} << 32));
  inst.solo.timers.add("min ls", 5s, TimerType::OneShot, [&] {
    ++fired_inst;
    return std::nullopt;
  });

  EXPECT_TRUE(inst.loop_tasks().empty());
  EXPECT_EQ(fired0 + fired1 + fired_inst, 0);
  clk.advance(11s);
  EXPECT_TRUE(inst.loop_tasks().empty());
  EXPECT_EQ(fired0, 1);
  EXPECT_EQ(fired1, 0);
  EXPECT_EQ(fired_inst, 1);
  clk.advance(30s);
  inst.loop_tasks();
  EXPECT_EQ(fired0, 2);
  EXPECT_EQ(fired1, 1);
  // The expired one-shot timer was cleaned out of its set.
  EXPECT_EQ(inst.child.ospf_areas[1]->solo.timers.len(), 0u);
  EXPECT_EQ(inst.solo.timers.len(), 0u);

  // Area passes run inside the instance pass, in configuration order.
  std::vector<std::string> order;
  for (const auto& r : cap.records()) {
    if (r.message.find("Loop tasks") != std::string::npos) order.push_back(r.message);
  }
  ASSERT_GE(order.size(), 6u);
  EXPECT_EQ(order[0], "Loop tasks Start OspfInst { V2, MyRouter { id: RouterId(10.0.0.1), class: ABR } }");
  EXPECT_EQ(order[1], "AreaId(0.0.0.0) Loop tasks Start");
  EXPECT_EQ(order[2], "AreaId(0.0.0.0) Loop tasks End");
  EXPECT_EQ(order[3], "AreaId(0.0.0.1) Loop tasks Start");
  EXPECT_EQ(order[4], "AreaId(0.0.0.1) Loop tasks End");
  EXPECT_EQ(order[5], "Loop tasks End OspfInst { V2, MyRouter { id: RouterId(10.0.0.1), class: ABR } }");
}

rib::RedistSignal signal(rib::RouteOrigin origin) {
  return rib::RedistSignal{origin, rib::SignalFromRib::del(net("192.0.2.0/24"))};
}

// Only the first setting of an origin is applied; own routes and origins
// no setting names are skipped.
TEST(OspfInstTest, RedistUsesFirstSettingOfTheOrigin) {
  auto inst = ospf::OspfInst::make(RouterId(base::Ipv4Addr(10, 0, 0, 1)), two_areas(), InternalEventQueue::make());
  base::log::Capture cap;
  inst.redist({signal(rib::RouteOrigin::ospfv2()), signal(rib::RouteOrigin::kernel_static()),
               signal(rib::RouteOrigin::kernel_connected())});
  EXPECT_EQ(cap.count("Redist: Ignore signal with own origin RedistSignal { origin: Ospfv2"), 1u);
  // Static: both settings looked at, none applied. Connected: the first
  // setting matches and ends the walk.
  EXPECT_EQ(cap.count("Redist: config"), 3u);
  EXPECT_EQ(cap.count("Redist: signal RedistSignal { origin: Kernel(Connected)"), 1u);
  EXPECT_EQ(cap.count("Redist: signal RedistSignal { origin: Kernel(Static)"), 0u);
}

// ---------------------------------------------------------------- loop dispatch

class NullSink : public rib::KernelRouteSink {
 public:
  void route_add(const rib::Ipv4Route&) override {}
  void route_del(const base::Ipv4Net&, bool) override {}
};

class LoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto e = Epoll::make();
    ASSERT_TRUE(e.ok());
    epoll = std::make_unique<Epoll>(std::move(*e));
    sys = testutil::make_system({.compile_mode = CompileMode::Debug, .log_level = "trace", .pid = 1});
    rib = std::make_unique<rib::Ipv4Rib>(rib::Ipv4Rib::make_with_sink(sink));
    ctx = std::make_unique<LoopCtx>(LoopCtx{*epoll, *sys, *rib, nullptr, nullptr, nullptr});
  }

  static Event ev(std::uint64_t data) { return Event(Events(EPOLLIN), data); }

  NullSink sink;
  std::unique_ptr<Epoll> epoll;
  std::unique_ptr<System> sys;
  std::unique_ptr<rib::Ipv4Rib> rib;
  std::unique_ptr<LoopCtx> ctx;
};

TEST_F(LoopTest, UndecodableTagIsLoggedAndSkipped) {
  base::log::Capture cap;
  dispatch_event(*ctx, ev(0));
  EXPECT_TRUE(cap.contains("Epoll event Event { events: EPOLLIN, data: 0 }")) << cap.text();
  EXPECT_TRUE(cap.contains("Epoll event Event { events: EPOLLIN, data: 0 }, Custom { kind: InvalidData, error: "
                           "\"Unknown Epoll User Data Type 0\" }"))
      << cap.text();
}

TEST_F(LoopTest, BgpTagsWithoutBgpAreErrorsAndReadNothing) {
  struct Case {
    EpollUserDataType t;
    const char* text;
  } cases[] = {
      {EpollUserDataType::TcpBgpConnect, "BGP not configured, but Recv BGP outgoing data on EpollUserData { data_type: TcpBgpConnect, data_value: 167772161 }"},
      {EpollUserDataType::TcpBgpListen, "BGP not configured, but Rx BGP listen data on EpollUserData { data_type: TcpBgpListen, data_value: 167772161 }"},
      {EpollUserDataType::TcpBgpConnected, "BGP not configured, but Recv BGP incoming data on EpollUserData { data_type: TcpBgpConnected, data_value: 167772161 }"},
  };
  for (const auto& c : cases) {
    base::log::Capture cap;
    dispatch_event(*ctx, ev(EpollUserData{c.t, 0x0a000001}.to_u64()));
    EXPECT_TRUE(cap.contains(c.text)) << cap.text();
  }
}

TEST_F(LoopTest, OspfPacketOnUnknownInterface) {
  base::log::Capture cap;
  dispatch_event(*ctx, ev(EpollUserData{EpollUserDataType::IpRawOspf, 7}.to_u64()));
  EXPECT_TRUE(cap.contains("Rx pak on unknown interface IntfId(7)"));
}

// Events leave the buffer last first; a quiet wait still runs the tasks.
// The descriptors stay readable (nothing reads them), and a level-triggered
// epoll reports ready descriptors again in the order it reported them
// before, so a wait of the test's own shows the order that
// handle_external_events finds in its buffer.
TEST_F(LoopTest, DispatchTakesTheLastEventFirst) {
  const EpollUserDataType types[] = {EpollUserDataType::TcpBgpListen, EpollUserDataType::TcpBgpConnect,
                                     EpollUserDataType::TcpBgpConnected};
  int pairs[3][2];
  for (std::uint32_t i = 0; i < 3; ++i) {
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM, 0, pairs[i]), 0);
    ASSERT_TRUE(epoll->fd_add(pairs[i][0], EpollUserData{types[i], i + 1}.to_u64()).ok());
    ASSERT_EQ(::write(pairs[i][1], "x", 1), 1);
  }
  // The data value (1 to 3) of each reported event, in buffer order.
  auto reported = [&] {
    std::vector<Event> peek;
    peek.reserve(EPOLL_EVENTS_MAX);
    EXPECT_TRUE(epoll->wait(peek, 100ms).ok());
    std::vector<std::uint32_t> out;
    for (const auto& e : peek) out.push_back(EpollUserData::try_from_u64(e.data())->data_value);
    return out;
  };
  const std::vector<std::uint32_t> before = reported();
  ASSERT_EQ(before.size(), 3u);

  std::vector<Event> events;
  events.reserve(EPOLL_EVENTS_MAX);
  {
    base::log::Capture cap;
    handle_external_events(*ctx, events);
    EXPECT_TRUE(events.empty());
    std::vector<std::uint32_t> handled;
    for (const auto& r : cap.records()) {
      if (r.level != base::log::Level::Error) continue;
      for (std::uint32_t v = 1; v <= 3; ++v) {
        if (r.message.find(fmt::format("data_value: {} }}", v)) != std::string::npos) handled.push_back(v);
      }
    }
    EXPECT_EQ(handled, std::vector<std::uint32_t>(before.rbegin(), before.rend())) << cap.text();
  }
  // The report order did not change under the test's feet.
  ASSERT_EQ(reported(), before);

  // Unread descriptors are reported again: level-triggered.
  base::log::Capture cap;
  event_loop_pass(*ctx, events);
  EXPECT_EQ(cap.count("BGP not configured"), 3u);
  EXPECT_TRUE(events.empty());
  for (const auto& p : pairs) {
    ::close(p[0]);
    ::close(p[1]);
  }
}

// The wait before a deadline is rounded up to whole milliseconds, so the
// pass after it finds the deadline passed; a deadline passed waits not at
// all, and without one the loop waits for input alone.
TEST(LoopWaitTest, WaitUntilDeadline) {
  const MonoInstant now = MonoInstant(1000s);
  struct Case {
    std::optional<MonoInstant> deadline;
    std::optional<std::chrono::milliseconds> wait;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {now - 1s, 0ms},
      {now, 0ms},
      {now + 1ns, 1ms},
      {now + 1500us, 2ms},
      {now + 1s, 1000ms},
  };
  for (const auto& c : cases) EXPECT_EQ(pass_wait_until(c.deadline, now), c.wait);
}

// The loop sleeps until the earliest deadline of the instance's and its
// areas' timers; work left for a later pass, and the first pass, do not
// wait.
TEST_F(LoopTest, WaitFollowsTheNextDeadline) {
  auto inst = ospf::OspfInst::make(RouterId(base::Ipv4Addr(10, 0, 0, 1)), two_areas(), InternalEventQueue::make());
  ctx->ospf_inst = &inst;
  EXPECT_EQ(pass_wait(*ctx), 0ms);
  ctx->started = true;
  EXPECT_EQ(pass_wait(*ctx), std::nullopt);

  inst.solo.timers.add("min ls", 10s, TimerType::OneShot, {});
  auto w = pass_wait(*ctx);
  ASSERT_TRUE(w.has_value());
  EXPECT_GT(*w, 9s);
  EXPECT_LE(*w, 10s);
  const TimerId hello = inst.child.ospf_areas[1]->timer_add("hello", 2s, TimerType::Recurring, {});
  w = pass_wait(*ctx);
  ASSERT_TRUE(w.has_value());
  EXPECT_GT(*w, 1s);
  EXPECT_LE(*w, 2s);
  inst.child.ospf_areas[1]->timer_stop(hello);
  EXPECT_GT(*pass_wait(*ctx), 2s);

  inst.child.ospf_areas[0]->event_flags_insert(ospf::AREA_EVENT_SPF, "test");
  EXPECT_EQ(pass_wait(*ctx), 0ms);
  inst.child.ospf_areas[0]->rw.event_flags.remove(ospf::AREA_EVENT_SPF);
  inst.solo.ipv4_routes.status.insert(ospf::route::network::ipv4_route_db_status::EPOCH_PENDING);
  EXPECT_EQ(pass_wait(*ctx), 0ms);
  (void)inst.solo.ipv4_routes.update_epoch(inst);
  EXPECT_GT(*pass_wait(*ctx), 2s);

  // A re-sync owed since a dump came back incomplete is a deadline too.
  sys->rw.nl_resync_owed.retry_later(mono_now());
  w = pass_wait(*ctx);
  ASSERT_TRUE(w.has_value());
  EXPECT_LE(*w, 1s);
  sys->rw.nl_resync_owed.settled();
  EXPECT_GT(*pass_wait(*ctx), 2s);
  ctx->ospf_inst = nullptr;
}

}  // namespace
}  // namespace quarnrtd
