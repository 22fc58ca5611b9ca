// The DR and BDR election: the two rounds over a candidate table, each
// expected result worked out by hand from RFC 2328 section 9.4 (BDR among
// those not claiming DR, BDR claimants first; DR among DR claimants, else
// the new BDR; a second round when this router's own role changed); the
// choice of one role over a list; which neighbours are candidates and what
// counts as a claim; and the interface's side: its state, its DR and BDR
// ids and addresses, AllDRouters membership and the neighbours' AdjOk?.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/src/log.h"
#include "src/config/config.h"
#include "src/core/internal_event.h"
#include "src/os/os_intf.h"
#include "src/ospf/ospf_area.h"
#include "src/ospf/ospf_elect.h"
#include "src/ospf/ospf_inst.h"
#include "src/ospf/ospf_intf.h"
#include "src/ospf/ospf_neigh.h"
#include "tests/ospf_fixture.h"

namespace quarnrtd {
namespace {

using ospf::ElectResult;
using ospf::NeighEvent;
using ospf::NeighState;
using ospf::OspfIntf;
using ospf::OspfIntfEvent;
using ospf::OspfIntfState;
using ospf::OspfNeigh;
using ospf::OspfNeighElect;
using os_intf::OsIntfType;
using packet::ospf::RouterId;
using testutil::ip;
using testutil::rid;

// nullptr: no router.
std::optional<RouterId> opt_rid(const char* s) {
  if (s == nullptr) return std::nullopt;
  return rid(s);
}

// ---------------------------------------------------------------- two rounds

struct Cand {
  const char* id;
  std::uint8_t priority;
  bool dr_claim;
  bool bdr_claim;
};

struct CoreCase {
  const char* name;
  const char* me;
  const char* dr_old;
  const char* bdr_old;
  std::vector<Cand> cands;
  const char* dr;
  const char* bdr;
};

// Our own row in `cands` claims what dr_old/bdr_old say, as the interface
// builds it; a router left out of `cands` has priority 0.
TEST(OspfElectTest, TwoRoundsFollowRfc2328) {
  const CoreCase cases[] = {
      // Alone: BDR and DR in round 1; round 2 with us claiming DR leaves
      // nobody for BDR.
      {"lone router", "1.1.1.1", nullptr, nullptr, {{"1.1.1.1", 1, false, false}}, "1.1.1.1", nullptr},
      // Priority 0: we are no candidate and end up neither.
      {"us priority 0, nobody else", "1.1.1.1", nullptr, nullptr, {}, nullptr, nullptr},
      {"us priority 0, one neighbour", "1.1.1.1", nullptr, nullptr, {{"9.9.9.9", 1, false, false}}, "9.9.9.9",
       "9.9.9.9"},
      // A claims DR; we are the only one left for BDR.
      {"neighbour claims DR",
       "1.1.1.1",
       nullptr,
       nullptr,
       {{"9.9.9.9", 1, true, false}, {"1.1.1.1", 1, false, false}},
       "9.9.9.9",
       "1.1.1.1"},
      // Equal priority, no claims: the higher id is BDR and, with no DR
      // claimant, DR too. Our role does not change, so no second round.
      {"tie, neighbour higher id",
       "1.1.1.1",
       nullptr,
       nullptr,
       {{"1.1.1.1", 1, false, false}, {"9.9.9.9", 1, false, false}},
       "9.9.9.9",
       "9.9.9.9"},
      // The same with us the higher id: we become DR, round 2 gives BDR to
      // the other.
      {"tie, us higher id",
       "9.9.9.9",
       nullptr,
       nullptr,
       {{"1.1.1.1", 1, false, false}, {"9.9.9.9", 1, false, false}},
       "9.9.9.9",
       "1.1.1.1"},
      // A BDR claimant of priority 1 beats a non-claimant of priority 10.
      {"BDR claim beats priority",
       "1.1.1.1",
       "5.5.5.5",
       "2.2.2.2",
       {{"5.5.5.5", 1, true, false},
        {"2.2.2.2", 1, false, true},
        {"3.3.3.3", 10, false, false},
        {"1.1.1.1", 1, false, false}},
       "5.5.5.5",
       "2.2.2.2"},
      // Two BDR claimants (two LANs joined): the higher priority keeps it;
      // we lose BDR and round 2 without our claim agrees.
      {"two BDR claimants",
       "1.1.1.1",
       "9.9.9.9",
       "1.1.1.1",
       {{"9.9.9.9", 1, true, false}, {"2.2.2.2", 5, false, true}, {"1.1.1.1", 1, false, true}},
       "9.9.9.9",
       "2.2.2.2"},
      // Router ids compare as unsigned numbers: 200.x is above 10.x, for
      // DR among claimants and for BDR among the others.
      {"unsigned id order",
       "1.1.1.1",
       nullptr,
       nullptr,
       {{"10.0.0.1", 1, true, false},
        {"200.0.0.1", 1, true, false},
        {"10.0.0.2", 1, false, false},
        {"200.0.0.2", 1, false, false}},
       "200.0.0.1",
       "200.0.0.2"},
      // No preemption: we are DR with priority 1; a priority-100 newcomer
      // claiming nothing only fills the free BDR slot.
      {"newcomer does not preempt DR",
       "1.1.1.1",
       "1.1.1.1",
       nullptr,
       {{"1.1.1.1", 1, true, false}, {"9.9.9.9", 100, false, false}},
       "1.1.1.1",
       "9.9.9.9"},
      // ... nor the BDR: we keep BDR by our claim.
      {"newcomer does not preempt BDR",
       "1.1.1.1",
       "2.2.2.2",
       "1.1.1.1",
       {{"2.2.2.2", 1, true, false}, {"1.1.1.1", 1, false, true}, {"9.9.9.9", 100, false, false}},
       "2.2.2.2",
       "1.1.1.1"},
      // The DR A stops claiming (restarted); B, still BDR, has not taken
      // over yet: B is BDR and, with no DR claimant, DR. We are not
      // involved, so there is no second round.
      {"DR stops claiming, BDR not yet DR",
       "1.1.1.1",
       "9.9.9.9",
       "5.5.5.5",
       {{"9.9.9.9", 1, false, false}, {"5.5.5.5", 1, false, true}, {"1.1.1.1", 1, false, false}},
       "5.5.5.5",
       "5.5.5.5"},
      // ... and once B claims DR: A, the highest id among the rest, is BDR.
      {"DR moved from A to B",
       "1.1.1.1",
       "9.9.9.9",
       "5.5.5.5",
       {{"9.9.9.9", 1, false, false}, {"5.5.5.5", 1, true, false}, {"1.1.1.1", 1, false, false}},
       "5.5.5.5",
       "9.9.9.9"},
      // The DR is gone and we were BDR: promoted in round 1 (to both),
      // round 2 with our DR claim picks a new BDR.
      {"our BDR promoted when DR disappears",
       "1.1.1.1",
       "9.9.9.9",
       "1.1.1.1",
       {{"1.1.1.1", 1, false, true}, {"5.5.5.5", 1, false, false}},
       "1.1.1.1",
       "5.5.5.5"},
      // The DR is gone and B was BDR: B becomes DR and stays BDR in our
      // view until its Hello says otherwise.
      {"other BDR promoted when DR disappears",
       "1.1.1.1",
       "9.9.9.9",
       "5.5.5.5",
       {{"5.5.5.5", 1, false, true}, {"1.1.1.1", 1, false, false}},
       "5.5.5.5",
       "5.5.5.5"},
      // We were DR; a higher-priority DR claimant appears: it wins DR, and
      // round 2 without our claim makes us BDR.
      {"two DR claimants, we drop to BDR",
       "1.1.1.1",
       "1.1.1.1",
       nullptr,
       {{"1.1.1.1", 1, true, false}, {"9.9.9.9", 5, true, false}},
       "9.9.9.9",
       "1.1.1.1"},
      // ... unless someone already claims BDR.
      {"two DR claimants, BDR claimed elsewhere",
       "1.1.1.1",
       "1.1.1.1",
       "5.5.5.5",
       {{"1.1.1.1", 1, true, false}, {"9.9.9.9", 5, true, false}, {"5.5.5.5", 1, false, true}},
       "9.9.9.9",
       "5.5.5.5"},
      // Two DR claimants of equal priority: the higher id.
      {"two DR claimants, equal priority",
       "1.1.1.1",
       nullptr,
       nullptr,
       {{"3.3.3.3", 1, true, false}, {"7.7.7.7", 1, true, false}, {"1.1.1.1", 1, false, false}},
       "7.7.7.7",
       "1.1.1.1"},
  };
  base::log::Capture quiet;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<OspfNeighElect> cands;
    for (const auto& x : c.cands) cands.push_back({rid(x.id), NeighState::TwoWay, x.priority, x.dr_claim, x.bdr_claim});
    const ElectResult got = ospf::elect_dr_bdr_core(rid(c.me), opt_rid(c.dr_old), opt_rid(c.bdr_old), cands);
    EXPECT_EQ(got.first, opt_rid(c.dr)) << "DR";
    EXPECT_EQ(got.second, opt_rid(c.bdr)) << "BDR";
  }
}

// The second round runs exactly when our own role changed.
TEST(OspfElectTest, SecondRoundOnlyWhenOurRoleChanges) {
  base::log::Capture cap;
  const std::vector<OspfNeighElect> stable{{rid("9.9.9.9"), NeighState::TwoWay, 1, true, false},
                                           {rid("1.1.1.1"), NeighState::TwoWay, 1, false, true}};
  ospf::elect_dr_bdr_core(rid("1.1.1.1"), rid("9.9.9.9"), rid("1.1.1.1"), stable);
  EXPECT_FALSE(cap.contains("Round 2 Start"));

  cap.clear();
  ospf::elect_dr_bdr_core(rid("1.1.1.1"), rid("9.9.9.9"), std::nullopt,
                          {{rid("9.9.9.9"), NeighState::TwoWay, 1, true, false},
                           {rid("1.1.1.1"), NeighState::TwoWay, 1, false, false}});
  EXPECT_TRUE(cap.contains("Us BDR start, rerun election"));
  EXPECT_EQ(cap.count("Round 2 Start"), 1u);
}

// ---------------------------------------------------------------- one role

TEST(OspfElectTest, ElectionOfOneRole) {
  base::log::Capture cap;
  using ospf::election;
  EXPECT_EQ(election(OspfIntfState::Backup, {}), std::nullopt);
  EXPECT_EQ(election(OspfIntfState::Dr, {}), std::nullopt);

  // Nobody eligible: all claim DR (no BDR), or none does (no DR).
  const std::vector<OspfNeighElect> all_dr{{rid("1.0.0.1"), NeighState::TwoWay, 1, true, false},
                                           {rid("1.0.0.2"), NeighState::TwoWay, 1, true, false}};
  const std::vector<OspfNeighElect> no_dr{{rid("1.0.0.1"), NeighState::TwoWay, 1, false, true},
                                          {rid("1.0.0.2"), NeighState::TwoWay, 1, false, false}};
  EXPECT_EQ(election(OspfIntfState::Backup, all_dr), std::nullopt);
  EXPECT_EQ(election(OspfIntfState::Dr, no_dr), std::nullopt);
  EXPECT_EQ(election(OspfIntfState::Dr, all_dr), 1u);
  EXPECT_EQ(election(OspfIntfState::Backup, no_dr), 0u);  // the claimant, despite the lower id

  // A complete tie keeps the earlier candidate, for both roles.
  const OspfNeighElect same{rid("1.0.0.7"), NeighState::TwoWay, 3, false, false};
  EXPECT_EQ(election(OspfIntfState::Backup, {same, same, same}), 0u);
  OspfNeighElect same_dr = same;
  same_dr.dr_claim = true;
  EXPECT_EQ(election(OspfIntfState::Dr, {same, same_dr, same_dr}), 1u);

  // A BDR claim counts only for BDR: for DR the priority decides.
  const std::vector<OspfNeighElect> dr_claimants{{rid("1.0.0.9"), NeighState::TwoWay, 1, true, true},
                                                 {rid("1.0.0.1"), NeighState::TwoWay, 2, true, false}};
  EXPECT_EQ(election(OspfIntfState::Dr, dr_claimants), 1u);

  // Any other role is refused.
  cap.clear();
  EXPECT_EQ(election(OspfIntfState::DrOther, no_dr), std::nullopt);
  EXPECT_TRUE(cap.contains("compare: DrOther should not be part of election process"));
}

// ---------------------------------------------------------------- with neighbours

// One instance (router id 10.0.0.1) with area 0 and one interface, whose
// neighbours the test creates with the states and declarations it needs.
// Nothing here depends on time: the clock stays at 0.
struct Fixture : testutil::OspfFixture {
  std::shared_ptr<OspfIntf> intf;

  explicit Fixture(OsIntfType type = OsIntfType::Broadcast, std::uint8_t priority = 1)
      : OspfFixture({}, MonoInstant{}) {
    config::OspfIntf conf;
    conf.priority = priority;
    std::optional<const char*> prefix;
    if (type != OsIntfType::PointToPoint) prefix = "10.0.0.1/24";
    intf = add_on_new(3, type, prefix, conf);
  }
  ~Fixture() {
    for (const auto& n : intf->child.ospf_neighs) n->timers_del(*area);
  }

  // A neighbour in `state` whose last Hello carried `priority`, `dr` and
  // `bdr`; the area's state count follows.
  std::shared_ptr<OspfNeigh> neigh(const char* router_id, const char* addr, NeighState state, std::uint8_t priority,
                                   const char* dr = "0.0.0.0", const char* bdr = "0.0.0.0") {
    packet::ospfv2::Hello hello;
    hello.priority = priority;
    auto n = add_neigh(intf, router_id, addr, state, hello);
    n->rw.priority = priority;
    n->rw.dr = ip(dr);
    n->rw.bdr = ip(bdr);
    return n;
  }

  OspfNeighElect us(std::uint8_t priority) const {
    return {inst.rw.my_router.id, NeighState::TwoWay, priority, false, false};
  }

  std::vector<std::string> drain() {
    std::vector<std::string> out;
    while (auto ev = q->pop_front()) {
      if (!std::holds_alternative<InternalEvent::Ospfv2TxPak>(ev->v)) out.push_back(ev->text());
    }
    return out;
  }
};

TEST(OspfElectTest, CandidatesAreTwoWayNeighboursWithPriority) {
  base::log::Capture quiet;
  Fixture f;
  const auto me = f.inst.rw.my_router.id;
  // Each of these would win both roles if it were a candidate.
  f.neigh("10.255.0.2", "10.0.0.2", NeighState::Init, 200, "10.0.0.2");
  f.neigh("10.255.0.3", "10.0.0.3", NeighState::TwoWay, 0, "10.0.0.3");
  f.neigh("10.255.0.4", "10.0.0.4", NeighState::Down, 200);
  EXPECT_EQ(ospf::elect_dr_bdr(std::nullopt, std::nullopt, f.us(1), f.intf->child.ospf_neighs),
            (ElectResult{me, std::nullopt}));

  // Above TwoWay counts too.
  f.neigh("1.0.0.5", "10.0.0.5", NeighState::ExStart, 1);
  EXPECT_EQ(ospf::elect_dr_bdr(std::nullopt, std::nullopt, f.us(1), f.intf->child.ospf_neighs),
            (ElectResult{me, rid("1.0.0.5")}));

  // Our priority 0: we are neither, the neighbour is both.
  EXPECT_EQ(ospf::elect_dr_bdr(std::nullopt, std::nullopt, f.us(0), f.intf->child.ospf_neighs),
            (ElectResult{rid("1.0.0.5"), rid("1.0.0.5")}));
}

TEST(OspfElectTest, ClaimIsTheNeighboursOwnNetworkIdentity) {
  base::log::Capture quiet;
  Fixture f;
  // On a broadcast network the identity is the address, not the router id.
  auto by_ip = f.neigh("10.255.0.2", "10.0.0.2", NeighState::TwoWay, 1, "10.0.0.2", "10.0.0.9");
  auto by_id = f.neigh("10.255.0.3", "10.0.0.3", NeighState::TwoWay, 1, "10.255.0.3", "10.255.0.3");
  auto bdr = f.neigh("10.255.0.4", "10.0.0.4", NeighState::TwoWay, 1, "10.0.0.2", "10.0.0.4");
  EXPECT_EQ(OspfNeighElect::make(*by_ip),
            (OspfNeighElect{rid("10.255.0.2"), NeighState::TwoWay, 1, true, false}));
  EXPECT_EQ(OspfNeighElect::make(*by_id),
            (OspfNeighElect{rid("10.255.0.3"), NeighState::TwoWay, 1, false, false}));
  EXPECT_EQ(OspfNeighElect::make(*bdr), (OspfNeighElect{rid("10.255.0.4"), NeighState::TwoWay, 1, false, true}));
  // The router-id-looking claim is not taken: 10.0.0.2 (by address) stays
  // DR against the higher 10.255.0.3, and 10.0.0.4 keeps BDR by its claim.
  EXPECT_EQ(ospf::elect_dr_bdr(std::nullopt, std::nullopt, f.us(1), f.intf->child.ospf_neighs),
            (ElectResult{rid("10.255.0.2"), rid("10.255.0.4")}));

  // On point-to-point the identity is the router id.
  Fixture p(OsIntfType::PointToPoint);
  auto ptp = p.neigh("10.255.0.3", "10.0.0.3", NeighState::TwoWay, 1, "10.255.0.3", "10.0.0.3");
  EXPECT_EQ(OspfNeighElect::make(*ptp), (OspfNeighElect{rid("10.255.0.3"), NeighState::TwoWay, 1, true, false}));

  // Without its interface a neighbour claims nothing.
  std::shared_ptr<OspfNeigh> orphan;
  {
    Fixture g;
    orphan = g.neigh("10.255.0.2", "10.0.0.2", NeighState::TwoWay, 1, "10.0.0.2", "10.0.0.2");
    g.intf->child.ospf_neighs.clear();
  }
  EXPECT_EQ(OspfNeighElect::make(*orphan), (OspfNeighElect{rid("10.255.0.2"), NeighState::TwoWay, 1, false, false}));
}

// ---------------------------------------------------------------- the interface

struct IntfCase {
  const char* name;
  // Neighbours: router id, address, priority, DR and BDR of their Hello.
  struct N {
    const char* id;
    const char* addr;
    std::uint8_t priority;
    const char* dr;
    const char* bdr;
  };
  std::vector<N> neighs;
  OspfIntfState state;
  const char* dr_id;
  const char* dr_ip;
  const char* bdr_id;
  const char* bdr_ip;
  bool joins;
  // The neighbours' states afterwards, in order.
  std::vector<NeighState> after;
};

TEST(OspfElectTest, InterfaceLeavesWaitByElection) {
  using S = NeighState;
  const IntfCase cases[] = {
      // We (10.0.0.1) outrank 1.1.1.2: DR in round 1, round 2 gives it BDR.
      {"we become DR",
       {{"1.1.1.2", "10.0.0.2", 1, "0.0.0.0", "0.0.0.0"}},
       OspfIntfState::Dr,
       "10.0.0.1",
       "10.0.0.1",
       "1.1.1.2",
       "10.0.0.2",
       true,
       {S::ExStart}},
      {"we become BDR",
       {{"1.1.1.2", "10.0.0.2", 1, "10.0.0.2", "0.0.0.0"}},
       OspfIntfState::Backup,
       "1.1.1.2",
       "10.0.0.2",
       "10.0.0.1",
       "10.0.0.1",
       true,
       {S::ExStart}},
      // DR and BDR claimed elsewhere: adjacencies with those two only.
      {"we stay DrOther",
       {{"1.1.1.2", "10.0.0.2", 1, "10.0.0.2", "10.0.0.3"},
        {"1.1.1.3", "10.0.0.3", 1, "10.0.0.2", "10.0.0.3"},
        {"1.1.1.4", "10.0.0.4", 1, "10.0.0.2", "10.0.0.3"}},
       OspfIntfState::DrOther,
       "1.1.1.2",
       "10.0.0.2",
       "1.1.1.3",
       "10.0.0.3",
       false,
       {S::ExStart, S::ExStart, S::TwoWay}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::log::Capture quiet;
    Fixture f;
    f.intf->fsm(f.inst, *f.area, OspfIntfEvent::IntfUp);
    ASSERT_EQ(f.intf->rw.state, OspfIntfState::Wait);
    f.drain();
    for (const auto& n : c.neighs) f.neigh(n.id, n.addr, NeighState::TwoWay, n.priority, n.dr, n.bdr);
    // A neighbour in Init takes no part and gets no AdjOk?.
    auto init = f.neigh("200.0.0.9", "10.0.0.9", NeighState::Init, 255);

    f.intf->elect_dr_bdr(f.inst, *f.area);

    EXPECT_EQ(f.intf->rw.state, c.state);
    EXPECT_EQ(f.intf->rw.dr_id, rid(c.dr_id));
    EXPECT_EQ(f.intf->rw.dr_ip, ip(c.dr_ip));
    EXPECT_EQ(f.intf->rw.bdr_id, rid(c.bdr_id));
    EXPECT_EQ(f.intf->rw.bdr_ip, ip(c.bdr_ip));
    const auto events = f.drain();
    const std::vector<std::string> join{"JoinMulticastV4(IntfId(3), 224.0.0.6)"};
    EXPECT_EQ(events, c.joins ? join : std::vector<std::string>{});
    for (std::size_t i = 0; i < c.after.size(); ++i) {
      EXPECT_EQ(f.intf->child.ospf_neighs[i]->rw.state, c.after[i]) << f.intf->child.ospf_neighs[i]->to_string();
    }
    EXPECT_EQ(init->rw.state, NeighState::Init);
  }
}

// DR and BDR leave one after the other (KillNbr, as their inactivity
// would): the interface re-elects on each NeighChange, and when we take
// over as DR the remaining TwoWay neighbour becomes adjacent.
TEST(OspfElectTest, DrChangeMakesTwoWayNeighbourAdjacent) {
  base::log::Capture cap;
  Fixture f;
  f.intf->fsm(f.inst, *f.area, OspfIntfEvent::IntfUp);
  auto d = f.neigh("1.1.1.2", "10.0.0.2", NeighState::TwoWay, 1, "10.0.0.2", "10.0.0.3");
  auto b = f.neigh("1.1.1.3", "10.0.0.3", NeighState::TwoWay, 1, "10.0.0.2", "10.0.0.3");
  auto o = f.neigh("1.1.1.4", "10.0.0.4", NeighState::TwoWay, 1, "10.0.0.2", "10.0.0.3");
  f.intf->fsm(f.inst, *f.area, OspfIntfEvent::WaitTimerExpire);
  ASSERT_EQ(f.intf->rw.state, OspfIntfState::DrOther);
  ASSERT_EQ(o->rw.state, NeighState::TwoWay);
  f.drain();

  // The DR goes: B, the BDR, is DR and BDR in our view; we are not
  // involved, O stays TwoWay.
  d->fsm(f.inst, *f.area, *f.intf, NeighEvent::KillNbr);
  EXPECT_EQ(f.intf->rw.state, OspfIntfState::DrOther);
  EXPECT_EQ(f.intf->rw.dr_id, rid("1.1.1.3"));
  EXPECT_EQ(f.intf->rw.bdr_id, rid("1.1.1.3"));
  EXPECT_EQ(f.intf->rw.dr_ip, ip("10.0.0.3"));
  EXPECT_EQ(o->rw.state, NeighState::TwoWay);
  EXPECT_EQ(b->rw.state, NeighState::ExStart);
  EXPECT_TRUE(f.drain().empty());

  // B goes too: we (10.0.0.1 above 1.1.1.4) become DR, O BDR.
  cap.clear();
  b->fsm(f.inst, *f.area, *f.intf, NeighEvent::KillNbr);
  EXPECT_EQ(f.intf->rw.state, OspfIntfState::Dr);
  EXPECT_EQ(f.intf->rw.dr_id, f.inst.rw.my_router.id);
  EXPECT_EQ(f.intf->rw.dr_ip, ip("10.0.0.1"));
  EXPECT_EQ(f.intf->rw.bdr_id, rid("1.1.1.4"));
  EXPECT_EQ(f.intf->rw.bdr_ip, ip("10.0.0.4"));
  EXPECT_EQ(o->rw.state, NeighState::ExStart);
  EXPECT_EQ(f.drain(), (std::vector<std::string>{"JoinMulticastV4(IntfId(3), 224.0.0.6)"}));
  EXPECT_TRUE(cap.contains("DR change Some(RouterId(1.1.1.3)) -> Some(RouterId(10.0.0.1))")) << cap.text();

  // The task walk takes the two Down neighbours out; the counts balance.
  f.intf->walk_children(f.inst, *f.area);
  ASSERT_EQ(f.intf->child.ospf_neighs.size(), 1u);
  EXPECT_EQ(f.area->rw.neigh_state_count, (ospf::NeighStateCount{.ex_start = 1}));
  EXPECT_FALSE(cap.contains("negative neigh state count"));
}

}  // namespace
}  // namespace quarnrtd
