// A neighbour's link-state request and retransmission lists, driven by
// hand on a clock the test steps: the request list and its key index
// (pending, answered, removed, duplicates, 100,000 items), the LS Requests
// built from it (the body limit of the interface MTU, answered items
// skipped, retransmissions, the destination, entries read back with the
// codec), the request timer of Loading and the LS_REQ_RM task that ends
// Loading, the flooding step that checks a flooded LSA against both lists,
// the retransmission list (each LSA sent again an interval after its own
// last send, a firing reading only what is due) and its timer and task,
// the adjacency bookkeeping of entering and leaving Exchange (timers, the
// interface's adjacency count and delayed-ack timer) and the removal of a
// killed neighbour by the task runner. Every error record a test meets
// must be one it expects.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/src/log.h"
#include "bufrw/src/bufrw.h"
#include "packet/src/ospfv2.h"
#include "src/config/config.h"
#include "src/core/internal_event.h"
#include "src/os/os_intf.h"
#include "src/ospf/lsa.h"
#include "src/ospf/ospf_area.h"
#include "src/ospf/ospf_inst.h"
#include "src/ospf/ospf_intf.h"
#include "src/ospf/ospf_lsreq.h"
#include "src/ospf/ospf_neigh.h"
#include "tests/ospf_fixture.h"
#include "tests/test_util.h"

namespace quarnrtd {
namespace {

using namespace std::chrono_literals;
using base::Ipv4Addr;
using base::log::Level;
using ospf::Lsa;
using ospf::LsaBody;
using ospf::LsReqList;
using ospf::NeighEvent;
using ospf::NeighState;
using ospf::OspfIntf;
using ospf::OspfIntfEvent;
using ospf::OspfNeigh;
using os_intf::OsIntf;
using os_intf::OsIntfType;
using packet::ospf::AsExternalLsa;
using packet::ospf::AsExtMetricOpts;
using packet::ospf::LsaSeqNum;
using packet::ospf::Metric;
using packet::ospf::PacketType;
using packet::ospf::RouterId;
using packet::ospfv2::Hdr;
using packet::ospfv2::LsaHdr;
using packet::ospfv2::LsaHdrKey;
using packet::ospfv2::LsaType;
using packet::ospfv2::LsReq;
using packet::ospfv2::Opts;
using testutil::ip;
using testutil::lsid;
using testutil::rid;

constexpr std::int32_t SEQ1 = -0x7FFFFFFF;  // 0x80000001
const RouterId US = rid("10.0.0.1");
const RouterId A_ID = rid("10.255.0.2");
const Ipv4Addr A_IP = ip("10.0.0.2");
const char* const A_NAME = "RouterId(10.255.0.2) V4(10.0.0.2)";
// An advertising router that is neither we nor any neighbour of a test.
const RouterId OTHER = rid("9.9.9.9");

// The header of an LSA of `type` numbered `n` (its Link State ID) from
// `adv`; the test never needs its body.
LsaHdr hdr_n(std::uint32_t n, RouterId adv = OTHER, std::int32_t seq = SEQ1, std::uint16_t age = 0,
             LsaType type = LsaType::Router) {
  return LsaHdr::make_plain(age, Opts::E, type, packet::ospf::LinkStateId(Ipv4Addr(0x0A000000u + n)), adv,
                            LsaSeqNum(seq), 0x1234, 36);
}

// A whole AS-external LSA numbered `n`, as the flooding step is given.
std::shared_ptr<Lsa> ext(std::uint32_t n, std::int32_t seq = SEQ1, std::uint16_t age = 0, RouterId adv = OTHER) {
  LsaBody body = LsaBody::as_external(
      {AsExternalLsa{ip("255.255.255.0"), AsExtMetricOpts::E_TYPE_2, Metric(10), ip("0.0.0.0"), 0}});
  return Lsa::make(hdr_n(n, adv, seq, age, LsaType::AsExternal), std::move(body));
}

LsReq req_of(const LsaHdr& h) { return LsReq{h.lsa_type, h.lsa_id, h.lsa_router_id}; }

// The LS Request entries of `hdrs` in the order given.
std::vector<LsReq> reqs(const std::vector<LsaHdr>& hdrs) {
  std::vector<LsReq> out;
  for (const auto& h : hdrs) out.push_back(req_of(h));
  return out;
}
// The same, last first: the order a request lists the items it took.
std::vector<LsReq> reqs_reversed(std::vector<LsaHdr> hdrs) {
  std::reverse(hdrs.begin(), hdrs.end());
  return reqs(hdrs);
}

// The keys of a request list, front first.
std::vector<LsaHdrKey> keys_of(const LsReqList& l) {
  std::vector<LsaHdrKey> out;
  for (const auto& item : l) out.push_back(item.lsa_hdr.key());
  return out;
}

// One sent LS Request, read back with the codec.
struct SentReq {
  Ipv4Addr src;
  Ipv4Addr dst;
  Hdr hdr;
  std::vector<LsReq> entries;
};

struct Fixture : testutil::ErrorCheck, testutil::OspfFixture {
  std::map<std::uint32_t, std::shared_ptr<OsIntf>> os;

  // An interface brought up (broadcast: Wait; point-to-point: Ptp), its
  // first packets drained.
  std::shared_ptr<OspfIntf> up(std::uint32_t id, OsIntfType type, std::optional<const char*> prefix,
                               std::uint32_t mtu = 1500) {
    auto o = testutil::make_os_intf(id, type, prefix.value_or(testutil::UNNUMBERED_OS_PREFIX), mtu);
    os[id] = o;
    auto i = add_on(*o, prefix);
    i->fsm(inst, *area, OspfIntfEvent::IntfUp);
    drain();
    return i;
  }
  std::shared_ptr<OspfIntf> lan(std::uint32_t mtu = 1500) { return up(3, OsIntfType::Broadcast, "10.0.0.1/24", mtu); }

  // A neighbour taken from ExStart into Exchange by the state machine's
  // own transition, so the adjacency has started.
  std::shared_ptr<OspfNeigh> exchange(const std::shared_ptr<OspfIntf>& i, std::string_view id = "10.255.0.2",
                                      std::string_view addr = "10.0.0.2") {
    auto n = add_neigh(i, id, addr, NeighState::ExStart);
    n->new_state(inst, *area, *i, NeighState::Exchange);
    return n;
  }
  // The same, on to the end of the exchange with `hdrs` requested: Loading
  // (its request drained) or, with none, Full.
  std::shared_ptr<OspfNeigh> adjacent(const std::shared_ptr<OspfIntf>& i, const std::vector<LsaHdr>& hdrs,
                                      std::string_view id = "10.255.0.2", std::string_view addr = "10.0.0.2") {
    auto n = exchange(i, id, addr);
    for (const auto& h : hdrs) n->rw.ls_req.push_back(h);
    n->fsm(inst, *area, *i, NeighEvent::ExchangeDone);
    EXPECT_EQ(n->rw.state, hdrs.empty() ? NeighState::Full : NeighState::Loading);
    drain();
    return n;
  }

  void pass() { area->loop_tasks(inst); }
  // `d` of main loop, a pass each half second (a timer set left a whole
  // second unpolled reports the clock as unstable).
  void run(std::chrono::milliseconds d) {
    for (auto t = 0ms; t < d; t += 500ms) {
      clk.advance(500ms);
      pass();
    }
  }
  // The neighbour's pending work, run by its interface's task walk.
  void walk(const std::shared_ptr<OspfIntf>& i) { i->walk_children(inst, *area); }

  // The LS Requests queued since the last drain (other packets dropped).
  std::vector<SentReq> sent() {
    std::vector<SentReq> out;
    OspfFixture::drain([&](const InternalEvent::Ospfv2TxPak& tx) {
      auto rd = testutil::read_buf(testutil::payload(tx.buf));
      auto h = Hdr::read_be(rd);
      EXPECT_TRUE(h.ok()) << h.error().text;
      if (!h || h->packet_type != PacketType::LsReq) return;
      SentReq s{tx.src, tx.dst, *h, {}};
      EXPECT_EQ((h->packet_len - packet::ospfv2::OSPF_HDR_LEN) % packet::ospfv2::LS_REQ_LEN, 0);
      const std::size_t n = (h->packet_len - packet::ospfv2::OSPF_HDR_LEN) / packet::ospfv2::LS_REQ_LEN;
      for (std::size_t k = 0; k < n; ++k) {
        auto r = LsReq::read_be(rd);
        EXPECT_TRUE(r.ok()) << r.error().text;
        if (!r) break;
        s.entries.push_back(*r);
      }
      out.push_back(std::move(s));
    });
    return out;
  }

  // The LS Updates queued since the last drain, as (destination, LSA
  // count); other packets dropped.
  std::vector<std::pair<Ipv4Addr, std::uint32_t>> updates() {
    std::vector<std::pair<Ipv4Addr, std::uint32_t>> out;
    OspfFixture::drain([&](const InternalEvent::Ospfv2TxPak& tx) {
      auto rd = testutil::read_buf(testutil::payload(tx.buf));
      auto h = Hdr::read_be(rd);
      EXPECT_TRUE(h.ok()) << h.error().text;
      if (!h || h->packet_type != PacketType::LsUpdate) return;
      auto c = packet::ospf::LsUpdateHdr::read_be(rd);
      EXPECT_TRUE(c.ok());
      if (c) out.emplace_back(tx.dst, c->lsa_count);
    });
    return out;
  }

  // The LSAs of the LS Updates queued since the last drain, in packet
  // order, each as "<n>@<seq - SEQ1>" for an LSA of `hdr_n(n)`'s Link
  // State ID; every update must go to A's own address.
  std::vector<std::string> updated_lsas() {
    std::vector<std::string> out;
    OspfFixture::drain([&](const InternalEvent::Ospfv2TxPak& tx) {
      auto rd = testutil::read_buf(testutil::payload(tx.buf));
      auto h = Hdr::read_be(rd);
      EXPECT_TRUE(h.ok()) << h.error().text;
      if (!h || h->packet_type != PacketType::LsUpdate) return;
      EXPECT_EQ(tx.dst, A_IP);
      auto c = packet::ospf::LsUpdateHdr::read_be(rd);
      EXPECT_TRUE(c.ok());
      for (std::uint32_t k = 0; c && k < c->lsa_count; ++k) {
        auto l = LsaHdr::read_be_ignore_checksum(rd);
        EXPECT_TRUE(l.ok());
        if (!l) return;
        EXPECT_TRUE(rd.bytes_skip(l->lsa_len - packet::ospfv2::LSA_HDR_LEN).ok());
        out.push_back(fmt::format("{}@{}", l->lsa_id.addr().to_u32() - 0x0A000000u, l->lsa_seq.value() - SEQ1));
      }
    });
    return out;
  }

  const Timer* timer(std::optional<TimerId> id) const { return id ? area->solo.timers.get(*id) : nullptr; }
  // The timer exists and is not deleted.
  bool live(std::optional<TimerId> id) const {
    const Timer* t = timer(id);
    return t != nullptr && !t->deleted;
  }
  bool running(std::optional<TimerId> id) const { return live(id) && timer(id)->is_running(); }
  // Undeleted timers whose description contains `part`.
  std::vector<std::string> live_timers(std::string_view part) const {
    std::vector<std::string> out;
    const auto& ts = area->solo.timers;
    for (std::size_t k = 0; k < ts.len(); ++k) {
      if (!ts.at(k).deleted && ts.at(k).desc.find(part) != std::string::npos) out.push_back(ts.at(k).desc);
    }
    return out;
  }

  // Records that announce an origination of the area's Router-LSA.
  std::size_t router_lsa_originations() const { return log.count("originate_lsa Router("); }
};

std::optional<Level> level_of(const base::log::Capture& cap, std::string_view needle) {
  for (const auto& r : cap.records()) {
    if (r.message.find(needle) != std::string::npos) return r.level;
  }
  return std::nullopt;
}

// ================================================================ LsReqList

TEST(LsReqList, PendingReceivedRemoved) {
  LsReqList l;
  const std::vector<LsaHdr> h = {hdr_n(1), hdr_n(2), hdr_n(3), hdr_n(4), hdr_n(5)};
  for (const auto& x : h) l.push_back(x);
  ASSERT_EQ(l.len(), 5u);
  for (const auto& item : l) {
    EXPECT_FALSE(item.tx_req);
    EXPECT_FALSE(item.rx_lsa);
  }
  for (const auto& x : h) EXPECT_TRUE(l.has_pending(x.key()));
  EXPECT_FALSE(l.has_pending(hdr_n(6).key()));
  // The key alone matters: another instance of a listed LSA is pending too.
  EXPECT_TRUE(l.has_pending(hdr_n(2, OTHER, SEQ1 + 5).key()));

  // Marked received: no longer pending, though still on the list.
  auto second = std::next(l.begin());
  auto fourth = std::next(l.begin(), 3);
  EXPECT_TRUE(l.mark_received(second));
  EXPECT_TRUE(l.mark_received(fourth));
  EXPECT_FALSE(l.mark_received(fourth));  // once only
  EXPECT_EQ(l.len(), 5u);
  EXPECT_FALSE(l.has_pending(h[1].key()));
  EXPECT_FALSE(l.has_pending(h[3].key()));
  EXPECT_TRUE(l.has_pending(h[2].key()));
  EXPECT_EQ(l.count_of(h[1].key()), 1u);  // answered, still indexed until removed

  // Removed: the others keep their order, and the index forgets the two.
  EXPECT_EQ(l.remove_received(), 2u);
  EXPECT_EQ(keys_of(l), (std::vector<LsaHdrKey>{h[0].key(), h[2].key(), h[4].key()}));
  EXPECT_FALSE(l.has_pending(h[1].key()));
  EXPECT_EQ(l.count_of(h[1].key()), 0u);
  EXPECT_EQ(l.remove_received(), 0u);  // nothing marked since

  // Marking what is left, front and back, and removing again.
  EXPECT_TRUE(l.mark_received(l.begin()));
  EXPECT_TRUE(l.mark_received(std::prev(l.end())));
  EXPECT_EQ(l.remove_received(), 2u);
  EXPECT_EQ(keys_of(l), (std::vector<LsaHdrKey>{h[2].key()}));
  EXPECT_TRUE(l.has_pending(h[2].key()));

  // clear empties the index too: a key pushed again is one item, not two.
  EXPECT_TRUE(l.mark_received(l.begin()));
  l.clear();
  EXPECT_TRUE(l.is_empty());
  EXPECT_FALSE(l.has_pending(h[2].key()));
  EXPECT_EQ(l.count_of(h[2].key()), 0u);
  EXPECT_EQ(l.remove_received(), 0u);  // the mark went with the item
  l.push_back(h[2]);
  EXPECT_EQ(l.count_of(h[2].key()), 1u);
  EXPECT_TRUE(l.has_pending(h[2].key()));
}

TEST(LsReqList, DuplicatesOfOneKey) {
  LsReqList l;
  const LsaHdr older = hdr_n(7, OTHER, SEQ1);
  const LsaHdr newer = hdr_n(7, OTHER, SEQ1 + 1);
  l.push_back(older);
  l.push_back(hdr_n(8));
  l.push_back(newer);  // not searched for first: a second item of the key
  ASSERT_EQ(l.len(), 3u);
  EXPECT_EQ(l.count_of(older.key()), 2u);

  // Pending while either is.
  EXPECT_TRUE(l.mark_received(l.begin()));
  EXPECT_TRUE(l.has_pending(older.key()));
  EXPECT_EQ(l.remove_received(), 1u);
  EXPECT_TRUE(l.has_pending(older.key()));
  ASSERT_EQ(l.len(), 2u);
  EXPECT_EQ(l.back().lsa_hdr, newer);  // the right one of the two went
  EXPECT_EQ(l.count_of(older.key()), 1u);
  std::vector<LsaHdr> found;
  l.visit_items_of(older.key(), [&](LsReqList::iterator it) {
    found.push_back(it->lsa_hdr);
    return true;
  });
  EXPECT_EQ(found, (std::vector<LsaHdr>{newer}));

  EXPECT_TRUE(l.mark_received(std::prev(l.end())));
  EXPECT_FALSE(l.has_pending(older.key()));
  EXPECT_EQ(l.remove_received(), 1u);
  EXPECT_EQ(keys_of(l), (std::vector<LsaHdrKey>{hdr_n(8).key()}));
}

TEST(LsReqList, RequestNext) {
  LsReqList l;
  EXPECT_FALSE(l.request_next());  // empty
  for (std::uint32_t n = 1; n <= 5; ++n) l.push_back(hdr_n(n));
  EXPECT_TRUE(l.request_next());  // nothing requested yet

  // The first three were requested, the fourth not (the request was full).
  auto it = l.begin();
  for (int k = 0; k < 3; ++k, ++it) it->tx_req = true;
  EXPECT_FALSE(l.request_next());
  // An answered first item leaves the decision to the next pending one.
  l.mark_received(l.begin());
  EXPECT_FALSE(l.request_next());
  l.mark_received(std::next(l.begin()));
  l.mark_received(std::next(l.begin(), 2));
  EXPECT_TRUE(l.request_next());  // even before the removal
  l.remove_received();
  EXPECT_TRUE(l.request_next());
  EXPECT_EQ(l.front().lsa_hdr, hdr_n(4));

  // Every item answered: nothing to request.
  l.mark_received(l.begin());
  l.mark_received(std::next(l.begin()));
  EXPECT_FALSE(l.request_next());
}

// Answers arrive in batches on a long list: each batch costs what it
// removes, so the whole run takes a moment even under the sanitizers.
TEST(LsReqList, HundredThousandItemsInBatches) {
  constexpr std::uint32_t N = 100000;
  constexpr std::uint32_t BATCH = 1000;
  LsReqList l;
  for (std::uint32_t n = 0; n < N; ++n) l.push_back(hdr_n(n));
  ASSERT_EQ(l.len(), N);

  // First every odd item, in batches from the front.
  std::uint32_t done = 0;
  auto it = l.begin();
  for (std::uint32_t n = 0; n < N; ++n, ++it) {
    if (n % 2 == 1) {
      ASSERT_TRUE(l.mark_received(it));
      if (++done % BATCH == 0) {
        // `it` is marked: step back to a survivor before removing.
        auto keep = std::prev(it);
        ASSERT_EQ(l.remove_received(), BATCH);
        it = keep;
      }
    }
  }
  ASSERT_EQ(l.len(), N / 2);
  EXPECT_EQ(l.front().lsa_hdr, hdr_n(0));
  EXPECT_EQ(l.back().lsa_hdr, hdr_n(N - 2));
  EXPECT_TRUE(l.has_pending(hdr_n(N - 2).key()));
  EXPECT_FALSE(l.has_pending(hdr_n(N - 1).key()));
  EXPECT_FALSE(l.has_pending(hdr_n(12345).key()));
  EXPECT_TRUE(l.has_pending(hdr_n(12344).key()));

  // Then the rest, a batch at a time from the front, as answers to
  // requests come back.
  while (!l.is_empty()) {
    const std::uint32_t first = l.front().lsa_hdr.lsa_id.addr().to_u32() - 0x0A000000u;
    auto m = l.begin();
    std::uint32_t k = 0;
    for (; k < BATCH && m != l.end(); ++k, ++m) ASSERT_TRUE(l.mark_received(m));
    ASSERT_EQ(l.remove_received(), k);
    EXPECT_FALSE(l.has_pending(hdr_n(first).key()));
    if (!l.is_empty()) {
      ASSERT_EQ(l.front().lsa_hdr, hdr_n(first + 2 * BATCH));
    }
  }
  EXPECT_FALSE(l.request_next());
  EXPECT_FALSE(l.has_pending(hdr_n(0).key()));
}

// Items answered out of order leave holes in the flat list; once the holes
// outnumber the items, the list is compacted. Order, duplicates and the
// key index come through both, and through the growth of the index.
TEST(LsReqList, HolesAndCompactionKeepOrderAndIndex) {
  LsReqList l;
  constexpr std::uint32_t N = 300;
  for (std::uint32_t n = 0; n < N; ++n) l.push_back(hdr_n(n));
  const LsaHdr dup = hdr_n(6, OTHER, SEQ1 + 1);
  l.push_back(dup);

  // Two of every three answered, the front one included: holes behind the
  // front, then more holes than items.
  std::vector<LsaHdrKey> want;
  std::uint32_t n = 0;
  for (auto it = l.begin(); it != l.end(); ++it, ++n) {
    if (n < N && n % 3 != 0) {
      ASSERT_TRUE(l.mark_received(it));
    } else {
      want.push_back(it->lsa_hdr.key());
    }
  }
  // Before the removal, holes or not, the back is the last item.
  EXPECT_EQ(l.back().lsa_hdr, dup);
  EXPECT_EQ(l.remove_received(), 200u);
  EXPECT_EQ(l.len(), 101u);
  EXPECT_EQ(keys_of(l), want);
  EXPECT_EQ(l.front().lsa_hdr, hdr_n(0));
  EXPECT_EQ(l.back().lsa_hdr, dup);
  EXPECT_EQ(std::prev(l.end())->lsa_hdr, dup);
  for (std::uint32_t k = 0; k < N; ++k) EXPECT_EQ(l.has_pending(hdr_n(k).key()), k % 3 == 0) << k;
  std::vector<LsaHdr> found;
  l.visit_items_of(dup.key(), [&](LsReqList::iterator it) {
    found.push_back(it->lsa_hdr);
    return true;
  });
  EXPECT_EQ(found, (std::vector<LsaHdr>{hdr_n(6), dup}));  // list order

  // Growth after the compaction: every key still found, once.
  for (std::uint32_t k = N; k < 5 * N; ++k) l.push_back(hdr_n(k));
  for (std::uint32_t k = N; k < 5 * N; ++k) EXPECT_EQ(l.count_of(hdr_n(k).key()), 1u) << k;
  EXPECT_EQ(l.count_of(hdr_n(6).key()), 2u);
  EXPECT_EQ(l.count_of(hdr_n(7).key()), 0u);
  EXPECT_EQ(l.len(), 101u + 4 * N);

  // A hole at the front goes at once: the front is the next item.
  l.mark_received(l.begin());
  l.mark_received(std::next(l.begin()));
  EXPECT_EQ(l.remove_received(), 2u);
  EXPECT_EQ(l.front().lsa_hdr, hdr_n(6));
  EXPECT_EQ(l.count_of(hdr_n(0).key()), 0u);
}

// ================================================================ LS Request

TEST(OspfLsReq, BodyLimitOfTheMtuAndTheRestLater) {
  Fixture f;
  auto i = f.lan();
  ASSERT_EQ(i->rw.ospf_mtu.value(), 1500);
  std::vector<LsaHdr> h;
  for (std::uint32_t n = 0; n < 125; ++n) h.push_back(hdr_n(n));
  auto n = f.exchange(i);
  for (const auto& x : h) n->rw.ls_req.push_back(x);

  // Entering Loading sends the first request: (1500 - 20 - 24) / 12 = 121
  // entries, the last one first.
  n->fsm(f.inst, *f.area, *i, NeighEvent::ExchangeDone);
  ASSERT_EQ(n->rw.state, NeighState::Loading);
  auto s = f.sent();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].hdr.packet_len, 24 + 121 * 12);
  EXPECT_EQ(s[0].hdr.router_id, US);
  EXPECT_EQ(s[0].entries, reqs_reversed({h.begin(), h.begin() + 121}));
  EXPECT_EQ(s[0].src, ip("10.0.0.1"));
  EXPECT_EQ(s[0].dst, A_IP);
  std::size_t k = 0;
  for (const auto& item : n->rw.ls_req) {
    EXPECT_EQ(item.tx_req, k < 121) << k;
    ++k;
  }
  EXPECT_EQ(n->rw.stats.tx_ok.ls_req, 1u);
  EXPECT_EQ(i->rw_stats.stats.tx_ok.ls_req, 1u);
  EXPECT_EQ(n->rw.tx_retrans.ls_req, 0u);

  // The answers to all 121 come in; the removal asks for the other four.
  for (auto it = n->rw.ls_req.begin(); it->tx_req; ++it) n->rw.ls_req.mark_received(it);
  n->rw.pending_tasks.insert(ospf::NEIGH_TASK_LS_REQ_RM);
  f.walk(i);
  EXPECT_EQ(n->rw.ls_req.len(), 4u);
  s = f.sent();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].entries, reqs_reversed({h.begin() + 121, h.end()}));
  EXPECT_EQ(n->rw.stats.tx_ok.ls_req, 2u);
  EXPECT_EQ(n->rw.state, NeighState::Loading);
}

// One item short of, exactly at and one beyond the body limit.
TEST(OspfLsReq, BodyLimitBoundary) {
  for (std::uint32_t count : {120u, 121u, 122u}) {
    SCOPED_TRACE(count);
    Fixture f;
    auto i = f.lan();
    std::vector<LsaHdr> h;
    for (std::uint32_t n = 0; n < count; ++n) h.push_back(hdr_n(n));
    auto n = f.exchange(i);
    for (const auto& x : h) n->rw.ls_req.push_back(x);
    n->fsm(f.inst, *f.area, *i, NeighEvent::ExchangeDone);
    const auto s = f.sent();
    ASSERT_EQ(s.size(), 1u);
    const std::size_t taken = std::min<std::size_t>(count, 121);
    EXPECT_EQ(s[0].entries.size(), taken);
    EXPECT_EQ(s[0].hdr.packet_len, 24 + 12 * taken);
    EXPECT_EQ(n->rw.ls_req.back().tx_req, count <= 121);
  }
}

// Items answered before the request are left out, but each still takes
// its 12 bytes of the span: the request ends at the same item.
TEST(OspfLsReq, AnsweredItemsLeftOutButCounted) {
  Fixture f;
  auto i = f.lan();
  std::vector<LsaHdr> h;
  for (std::uint32_t n = 0; n < 130; ++n) h.push_back(hdr_n(n));
  auto n = f.exchange(i);
  for (const auto& x : h) n->rw.ls_req.push_back(x);
  // Answered by flooding during the exchange: the first ten and the 51st.
  auto it = n->rw.ls_req.begin();
  for (int k = 0; k <= 50; ++k, ++it) {
    if (k < 10 || k == 50) n->rw.ls_req.mark_received(it);
  }

  n->fsm(f.inst, *f.area, *i, NeighEvent::ExchangeDone);
  const auto s = f.sent();
  ASSERT_EQ(s.size(), 1u);
  std::vector<LsaHdr> want(h.begin() + 10, h.begin() + 121);
  want.erase(want.begin() + 40);  // h[50]
  EXPECT_EQ(s[0].entries, reqs_reversed(want));
  EXPECT_EQ(s[0].hdr.packet_len, 24 + 12 * 110);
  std::size_t k = 0;
  for (const auto& item : n->rw.ls_req) {
    const bool answered = k < 10 || k == 50;
    EXPECT_EQ(item.tx_req, !answered && k < 121) << k;
    ++k;
  }
}

// A retransmission repeats what was requested and still waits for its
// LSA, and adds nothing: not items appended since, not items that a
// removal has brought into the span.
TEST(OspfLsReq, RetransmissionRepeatsOnlyPendingRequested) {
  Fixture f;
  auto i = f.lan();
  std::vector<LsaHdr> h;
  for (std::uint32_t n = 0; n < 130; ++n) h.push_back(hdr_n(n));
  auto n = f.adjacent(i, {h.begin(), h.begin() + 5});
  ASSERT_EQ(n->rw.stats.tx_ok.ls_req, 1u);
  // Five requested; more arrive later, and the second one is answered.
  for (std::size_t k = 5; k < h.size(); ++k) n->rw.ls_req.push_back(h[k]);
  n->rw.ls_req.mark_received(std::next(n->rw.ls_req.begin()));

  n->tx_ls_req(f.inst, *f.area, *i, true);
  auto s = f.sent();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].entries, reqs_reversed({h[0], h[2], h[3], h[4]}));
  EXPECT_EQ(s[0].dst, A_IP);
  EXPECT_EQ(n->rw.tx_retrans.ls_req, 1u);
  EXPECT_EQ(n->rw.stats.tx_ok.ls_req, 2u);
  for (auto it = std::next(n->rw.ls_req.begin(), 5); it != n->rw.ls_req.end(); ++it) {
    EXPECT_FALSE(it->tx_req);
  }

  // Everything asked for is answered: nothing to repeat. The empty
  // request is refused by the send path and counted once as a drop.
  for (auto it = n->rw.ls_req.begin(); it->tx_req; ++it) n->rw.ls_req.mark_received(it);
  f.expected_errors.push_back("missing Payload");
  n->tx_ls_req(f.inst, *f.area, *i, true);
  EXPECT_TRUE(f.sent().empty());
  EXPECT_EQ(n->rw.tx_retrans.ls_req, 2u);
  EXPECT_EQ(n->rw.stats.tx_drop.ls_req, 1u);
  EXPECT_EQ(i->rw_stats.stats.tx_drop.ls_req, 1u);
  EXPECT_EQ(n->rw.stats.tx_ok.ls_req, 2u);
  EXPECT_EQ(i->rw_stats.stats.tx_ok.ls_req, 2u);

  // Once removed, the span moves on to items never requested: a
  // retransmission still leaves them to a request of their own, which
  // takes the next 121.
  EXPECT_EQ(n->rw.ls_req.remove_received(), 5u);
  n->tx_ls_req(f.inst, *f.area, *i, true);
  EXPECT_TRUE(f.sent().empty());
  EXPECT_EQ(n->rw.stats.tx_drop.ls_req, 2u);
  n->tx_ls_req(f.inst, *f.area, *i, false);
  s = f.sent();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].entries, reqs_reversed({h.begin() + 5, h.begin() + 126}));
  EXPECT_EQ(n->rw.tx_retrans.ls_req, 3u);
}

TEST(OspfLsReq, Destination) {
  const struct {
    const char* name;
    bool ptp;
    const char* src;
    const char* dst;
  } cases[] = {
      {"broadcast: the neighbour", false, "10.0.0.1", "10.0.0.2"},
      {"point-to-point: AllSPFRouters", true, "192.0.2.9", "224.0.0.5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto i = c.ptp ? f.up(4, OsIntfType::PointToPoint, std::nullopt) : f.lan();
    auto n = f.adjacent(i, {hdr_n(1)}, "10.255.0.2", c.ptp ? "192.0.2.10" : "10.0.0.2");
    for (bool retrans : {false, true}) {
      n->tx_ls_req(f.inst, *f.area, *i, retrans);
      const auto s = f.sent();
      ASSERT_EQ(s.size(), 1u);
      EXPECT_EQ(s[0].src, ip(c.src));
      EXPECT_EQ(s[0].dst, ip(c.dst));
      EXPECT_EQ(s[0].entries, reqs({hdr_n(1)}));
    }
  }
}

// ================================================================ Loading

TEST(OspfLsReqLoading, EnteringLoadingRequestsAndStartsTheTimer) {
  Fixture f;
  auto i = f.lan();
  auto n = f.exchange(i);
  n->rw.ls_req.push_back(hdr_n(1));
  n->rw.ls_req.push_back(hdr_n(2));
  EXPECT_FALSE(n->rw.ls_req.rxmt_timer);

  n->fsm(f.inst, *f.area, *i, NeighEvent::ExchangeDone);
  ASSERT_EQ(n->rw.state, NeighState::Loading);
  ASSERT_TRUE(f.running(n->rw.ls_req.rxmt_timer));
  const Timer* t = f.timer(n->rw.ls_req.rxmt_timer);
  EXPECT_EQ(t->desc, std::string("LS_REQ_RXMT ") + A_NAME);
  EXPECT_EQ(t->timer_type, TimerType::Recurring);
  EXPECT_EQ(t->duration, 5s);
  EXPECT_EQ(f.live_timers("LS_REQ_RXMT").size(), 1u);
  auto s = f.sent();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].entries, reqs_reversed({hdr_n(1), hdr_n(2)}));

  // Unanswered, the request goes again each interval, as a
  // retransmission, with a warning.
  f.log.clear();
  f.run(6000ms);
  s = f.sent();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].entries, reqs_reversed({hdr_n(1), hdr_n(2)}));
  EXPECT_EQ(n->rw.tx_retrans.ls_req, 1u);
  EXPECT_EQ(level_of(f.log, "stalled, LS Request List has 2 items"), Level::Warn) << f.log.text();
  f.run(5000ms);
  EXPECT_EQ(f.sent().size(), 1u);
  EXPECT_EQ(n->rw.tx_retrans.ls_req, 2u);
  EXPECT_EQ(n->rw.stats.tx_ok.ls_req, 3u);
  EXPECT_EQ(f.live_timers("LS_REQ_RXMT").size(), 1u);
}

// The first item's advertising router decides how loud a stall is: our
// own LSAs and the neighbour's own are expected to take a while.
TEST(OspfLsReqLoading, StallLevelByAdvertisingRouter) {
  const struct {
    const char* name;
    RouterId adv;
    Level level;
  } cases[] = {
      {"another router", OTHER, Level::Warn},
      {"us", US, Level::Debug},
      {"the neighbour", A_ID, Level::Debug},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto i = f.lan();
    auto n = f.adjacent(i, {hdr_n(1, c.adv), hdr_n(2)});
    f.log.clear();
    f.run(6000ms);
    EXPECT_EQ(f.sent().size(), 1u);
    EXPECT_EQ(level_of(f.log, "stalled, LS Request List has 2 items"), c.level) << f.log.text();
  }
}

TEST(OspfLsReqLoading, EmptyListOnExpirySendsNothing) {
  Fixture f;
  auto i = f.lan();
  auto n = f.adjacent(i, {hdr_n(1)});
  n->rw.ls_req.clear();
  f.log.clear();
  f.run(11000ms);
  EXPECT_TRUE(f.sent().empty());
  EXPECT_EQ(n->rw.tx_retrans.ls_req, 0u);
  EXPECT_EQ(n->rw.stats.tx_drop.ls_req, 0u);
  EXPECT_FALSE(f.log.contains("stalled"));
  EXPECT_EQ(n->rw.state, NeighState::Loading);
}

TEST(OspfLsReqLoading, LeavingLoadingDeletesTheTimer) {
  const struct {
    const char* name;
    NeighEvent event;
    NeighState to;
  } cases[] = {
      {"LoadingDone", NeighEvent::LoadingDone, NeighState::Full},
      {"SeqNumMismatch", NeighEvent::SeqNumMismatch, NeighState::ExStart},
      {"BadLsReq", NeighEvent::BadLsReq, NeighState::ExStart},
      {"OneWayRx", NeighEvent::OneWayRx, NeighState::Init},
      {"KillNbr", NeighEvent::KillNbr, NeighState::Down},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto i = f.lan();
    auto n = f.adjacent(i, {hdr_n(1)});
    const auto timer = n->rw.ls_req.rxmt_timer;
    ASSERT_TRUE(f.running(timer));
    n->fsm(f.inst, *f.area, *i, c.event);
    EXPECT_EQ(n->rw.state, c.to);
    EXPECT_FALSE(f.live(timer));
    EXPECT_FALSE(n->rw.ls_req.rxmt_timer);
    f.run(11000ms);
    EXPECT_TRUE(f.sent().empty());
    EXPECT_EQ(n->rw.tx_retrans.ls_req, 0u);
  }
}

// The LS_REQ_RM task: what the removal of answered items leads to.
TEST(OspfLsReqLoading, RemovalOfAnsweredItems) {
  // The last answered item goes: Loading is done.
  {
    SCOPED_TRACE("last item");
    Fixture f;
    auto i = f.lan();
    auto n = f.adjacent(i, {hdr_n(1), hdr_n(2)});
    const auto timer = n->rw.ls_req.rxmt_timer;
    for (auto it = n->rw.ls_req.begin(); it != n->rw.ls_req.end(); ++it) n->rw.ls_req.mark_received(it);
    const std::size_t originated = f.router_lsa_originations();
    n->rw.pending_tasks.insert(ospf::NEIGH_TASK_LS_REQ_RM);
    f.walk(i);
    EXPECT_TRUE(n->rw.ls_req.is_empty());
    EXPECT_EQ(n->rw.state, NeighState::Full);
    EXPECT_EQ(f.area->rw.neigh_state_count.full, 1);
    EXPECT_EQ(f.area->rw.neigh_state_count.loading, 0);
    f.area->originate_adjacency_lsas(f.inst);
    EXPECT_EQ(f.router_lsa_originations(), originated + 1);
    EXPECT_FALSE(f.live(timer));
    EXPECT_TRUE(f.sent().empty());
    EXPECT_TRUE(n->rw.pending_tasks.is_empty());
  }
  // Some go, and the first one left was requested already: its answer is
  // awaited, nothing is sent.
  {
    SCOPED_TRACE("first pending requested");
    Fixture f;
    auto i = f.lan();
    auto n = f.adjacent(i, {hdr_n(1), hdr_n(2), hdr_n(3)});
    n->rw.ls_req.mark_received(n->rw.ls_req.begin());
    n->rw.ls_req.mark_received(std::prev(n->rw.ls_req.end()));
    n->rw.pending_tasks.insert(ospf::NEIGH_TASK_LS_REQ_RM);
    f.walk(i);
    EXPECT_EQ(keys_of(n->rw.ls_req), (std::vector<LsaHdrKey>{hdr_n(2).key()}));
    EXPECT_EQ(n->rw.state, NeighState::Loading);
    EXPECT_TRUE(f.sent().empty());
    EXPECT_EQ(n->rw.stats.tx_ok.ls_req, 1u);
  }
  // On an interface whose MTU fits three entries (80 - 44 = 36 bytes):
  // the first three are requested and answered, the fourth never was, so
  // the next request starts with it.
  {
    SCOPED_TRACE("first pending never requested");
    Fixture f;
    auto i = f.lan(80);
    const std::vector<LsaHdr> h = {hdr_n(1), hdr_n(2), hdr_n(3), hdr_n(4), hdr_n(5)};
    auto n = f.exchange(i);
    for (const auto& x : h) n->rw.ls_req.push_back(x);
    n->fsm(f.inst, *f.area, *i, NeighEvent::ExchangeDone);
    auto s = f.sent();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].entries, reqs_reversed({h[0], h[1], h[2]}));
    auto it = n->rw.ls_req.begin();
    for (int k = 0; k < 3; ++k, ++it) n->rw.ls_req.mark_received(it);
    n->rw.pending_tasks.insert(ospf::NEIGH_TASK_LS_REQ_RM);
    f.walk(i);
    EXPECT_EQ(n->rw.ls_req.len(), 2u);
    s = f.sent();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].entries, reqs_reversed({h[3], h[4]}));
    EXPECT_EQ(n->rw.tx_retrans.ls_req, 0u);
    for (const auto& item : n->rw.ls_req) EXPECT_TRUE(item.tx_req);
  }
  // Nothing to remove from.
  {
    SCOPED_TRACE("already empty");
    Fixture f;
    auto i = f.lan();
    auto n = f.adjacent(i, {hdr_n(1)});
    n->rw.ls_req.clear();
    f.log.clear();
    n->rw.pending_tasks.insert(ospf::NEIGH_TASK_LS_REQ_RM);
    f.walk(i);
    EXPECT_EQ(level_of(f.log, "LS Request List is already empty"), Level::Warn) << f.log.text();
    EXPECT_EQ(n->rw.state, NeighState::Loading);
    EXPECT_TRUE(f.sent().empty());
  }
  // During the exchange an emptied list does not end it: only the end of
  // Loading completes an adjacency.
  {
    SCOPED_TRACE("exchange");
    Fixture f;
    auto i = f.lan();
    auto n = f.exchange(i);
    n->rw.ls_req.push_back(hdr_n(1));
    n->rw.ls_req.mark_received(n->rw.ls_req.begin());
    n->rw.pending_tasks.insert(ospf::NEIGH_TASK_LS_REQ_RM);
    f.walk(i);
    EXPECT_TRUE(n->rw.ls_req.is_empty());
    EXPECT_EQ(n->rw.state, NeighState::Exchange);
    EXPECT_TRUE(f.sent().empty());
  }
}

// ================================================================ flooding step

// Answered: an older instance was requested and has come already; its item
// waits for the removal task.
enum class Req { None, Older, Same, SameAgeApart, Newer, Answered };

struct MaintainCase {
  const char* name;
  NeighState state;
  // The requested instance against the flooded one.
  Req req;
  // The LSA came from the neighbour under test.
  bool from_it;
  std::pair<bool, bool> want;
  bool marked;
};

TEST(OspfLsReqFlood, MaintainRequestAndRetransmissionLists) {
  const MaintainCase cases[] = {
      {"TwoWay", NeighState::TwoWay, Req::None, false, {false, false}, false},
      {"ExStart", NeighState::ExStart, Req::None, false, {false, false}, false},
      {"Exchange, flooded older than requested", NeighState::Exchange, Req::Newer, false, {false, false}, false},
      {"Loading, flooded older than requested", NeighState::Loading, Req::Newer, false, {false, false}, false},
      {"Loading, same instance", NeighState::Loading, Req::Same, false, {true, false}, true},
      {"Loading, same instance, ages 10 s apart", NeighState::Loading, Req::SameAgeApart, false, {true, false}, true},
      {"Exchange, same instance", NeighState::Exchange, Req::Same, false, {true, false}, true},
      {"Loading, flooded newer", NeighState::Loading, Req::Older, false, {true, true}, true},
      {"Exchange, flooded newer", NeighState::Exchange, Req::Older, false, {true, true}, true},
      {"Loading, flooded newer, from this neighbour", NeighState::Loading, Req::Older, true, {true, false}, true},
      {"Loading, flooded newer after the answer", NeighState::Loading, Req::Answered, false, {false, true}, true},
      {"Exchange, flooded newer after the answer", NeighState::Exchange, Req::Answered, false, {false, true}, true},
      {"Exchange, not requested", NeighState::Exchange, Req::None, false, {false, true}, false},
      {"Exchange, not requested, from this neighbour", NeighState::Exchange, Req::None, true, {false, false}, false},
      {"Full", NeighState::Full, Req::None, false, {false, true}, false},
      {"Full, from this neighbour", NeighState::Full, Req::None, true, {false, false}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto i = f.lan();
    // Another neighbour, the sender when the LSA is not from the one under
    // test.
    auto other = f.add_neigh(i, "10.255.0.3", "10.0.0.3", NeighState::TwoWay);
    const auto flooded = ext(1, SEQ1 + 1, 100);
    std::vector<LsaHdr> listed = {hdr_n(2)};  // another LSA, requested too
    switch (c.req) {
      case Req::None: break;
      case Req::Older:
      case Req::Answered: listed.push_back(hdr_n(1, OTHER, SEQ1, 100, LsaType::AsExternal)); break;
      case Req::Same: listed.push_back(flooded->hdr); break;
      case Req::SameAgeApart: listed.push_back(hdr_n(1, OTHER, SEQ1 + 1, 110, LsaType::AsExternal)); break;
      case Req::Newer: listed.push_back(hdr_n(1, OTHER, SEQ1 + 2, 100, LsaType::AsExternal)); break;
    }
    std::shared_ptr<OspfNeigh> n;
    if (c.state < NeighState::Exchange) {
      n = f.add_neigh(i, "10.255.0.2", "10.0.0.2", c.state);
    } else if (c.state == NeighState::Exchange) {
      n = f.exchange(i);
      for (const auto& h : listed) n->rw.ls_req.push_back(h);
    } else {
      n = f.adjacent(i, c.state == NeighState::Full ? std::vector<LsaHdr>{} : listed);
    }
    if (c.req == Req::Answered) n->rw.ls_req.mark_received(std::prev(n->rw.ls_req.end()));
    const OspfNeigh* from = c.from_it ? n.get() : other.get();

    EXPECT_EQ(n->maintain_request_retrans_lists(flooded, from, *f.area), c.want);
    EXPECT_EQ(n->lsa_is_on_retrans_list(*flooded), c.want.second);
    EXPECT_EQ(n->rw.ls_retrans.len(), c.want.second ? 1u : 0u);
    if (c.want.second) {
      EXPECT_EQ(n->rw.ls_retrans.get_any(), flooded);
      EXPECT_TRUE(f.running(n->rw.ls_retrans.rxmt_timer));
    }
    // The request for the flooded LSA, if any: answered or still waiting;
    // the other request is left alone.
    if (c.req != Req::None && c.state >= NeighState::Exchange) {
      EXPECT_EQ(n->rw.ls_req.len(), 2u);
      EXPECT_EQ(n->rw.ls_req.back().rx_lsa, c.marked);
      EXPECT_EQ(n->lsa_is_on_request_list(*flooded), !c.marked);
      EXPECT_FALSE(n->rw.ls_req.front().rx_lsa);
    }
    // The flooding step leaves the removal to the task runner.
    EXPECT_FALSE(n->rw.pending_tasks.contains(ospf::NEIGH_TASK_LS_REQ_RM));
    EXPECT_TRUE(f.sent().empty());
  }
}

// ================================================================ retransmission list

TEST(OspfLsRetrans, TimerFollowsTheList) {
  Fixture f;
  auto i = f.lan();
  auto n = f.adjacent(i, {});
  const auto id = n->rw.ls_retrans.rxmt_timer;
  ASSERT_TRUE(f.live(id));
  const Timer* t = f.timer(id);
  EXPECT_EQ(t->desc, std::string("LS_RETRANS_RXMT ") + A_NAME);
  EXPECT_EQ(t->timer_type, TimerType::ManualRecurring);
  EXPECT_EQ(t->duration, 5s);
  EXPECT_FALSE(t->is_running());

  // The first LSA starts it.
  EXPECT_TRUE(n->ls_retrans_add(*f.area, ext(1)));
  ASSERT_TRUE(f.running(id));
  const auto trigger = f.timer(id)->trigger;
  // Later ones, a newer instance included, leave it running as it is; an
  // older instance is not stored.
  f.run(1000ms);
  EXPECT_TRUE(n->ls_retrans_add(*f.area, ext(2)));
  EXPECT_TRUE(n->ls_retrans_add(*f.area, ext(1, SEQ1 + 1)));
  EXPECT_FALSE(n->ls_retrans_add(*f.area, ext(2, SEQ1 - 1)));
  EXPECT_EQ(n->rw.ls_retrans.len(), 2u);
  EXPECT_EQ(f.timer(id)->trigger, trigger);

  // Listed whatever the instance.
  EXPECT_TRUE(n->lsa_is_on_retrans_list(*ext(1)));
  EXPECT_TRUE(n->lsa_is_on_retrans_list(*ext(1, SEQ1 + 7)));
  EXPECT_FALSE(n->lsa_is_on_retrans_list(*ext(3)));

  // Removing one keeps it running; removing the last stops it, and the
  // id stays for the next start.
  n->ls_retrans_remove_lsa(*f.area, ext(1)->hdr.key());
  EXPECT_TRUE(f.running(id));
  n->ls_retrans_remove_lsa(*f.area, ext(3)->hdr.key());  // not listed
  EXPECT_TRUE(f.running(id));
  n->ls_retrans_remove_lsa(*f.area, ext(2)->hdr.key());
  EXPECT_TRUE(n->rw.ls_retrans.is_empty());
  EXPECT_TRUE(f.live(id));
  EXPECT_FALSE(f.running(id));
  EXPECT_EQ(n->rw.ls_retrans.rxmt_timer, id);
  n->ls_retrans_remove_lsa(*f.area, ext(2)->hdr.key());  // again: nothing
  EXPECT_FALSE(f.running(id));

  f.run(1000ms);
  EXPECT_TRUE(n->ls_retrans_add(*f.area, ext(4)));
  EXPECT_TRUE(f.running(id));
  EXPECT_NE(f.timer(id)->trigger, trigger);
  EXPECT_EQ(f.live_timers("LS_RETRANS_RXMT").size(), 1u);
}

TEST(OspfLsRetrans, FirstNeighbourWithTheLsaInListOrder) {
  Fixture f;
  auto i = f.lan();
  auto a = f.exchange(i, "10.255.0.9", "10.0.0.9");
  auto b = f.exchange(i, "10.255.0.3", "10.0.0.3");
  auto c = f.exchange(i, "10.255.0.5", "10.0.0.5");
  const auto lsa = ext(1);
  EXPECT_EQ(i->first_neigh_with_lsa_on_retrans_list(*lsa), std::nullopt);
  c->ls_retrans_add(*f.area, lsa);
  b->ls_retrans_add(*f.area, ext(1, SEQ1 + 3));  // another instance counts
  a->ls_retrans_add(*f.area, ext(2));
  EXPECT_EQ(i->first_neigh_with_lsa_on_retrans_list(*lsa), rid("10.255.0.3"));
  b->ls_retrans_remove_lsa(*f.area, lsa->hdr.key());
  EXPECT_EQ(i->first_neigh_with_lsa_on_retrans_list(*lsa), rid("10.255.0.5"));
  EXPECT_EQ(i->first_neigh_with_lsa_on_retrans_list(*ext(2)), rid("10.255.0.9"));
  c->ls_retrans_remove_lsa(*f.area, lsa->hdr.key());
  EXPECT_EQ(i->first_neigh_with_lsa_on_retrans_list(*lsa), std::nullopt);
}

// Each expiry sends the whole list to the neighbour's own address and
// leaves the list as it was.
TEST(OspfLsRetrans, EveryIntervalUntilTheListEmpties) {
  Fixture f;
  auto i = f.lan();
  auto n = f.adjacent(i, {});
  for (std::uint32_t k = 1; k <= 3; ++k) n->ls_retrans_add(*f.area, ext(k));
  using Sent = std::vector<std::pair<Ipv4Addr, std::uint32_t>>;
  f.drain();
  f.log.clear();

  f.run(5000ms);  // the interval itself: not yet
  EXPECT_EQ(f.updates(), Sent{});
  f.run(500ms);
  EXPECT_EQ(f.updates(), (Sent{{A_IP, 3}}));
  EXPECT_EQ(level_of(f.log, "Retransmitting"), Level::Warn);
  EXPECT_EQ(n->rw.ls_retrans.len(), 3u);
  for (std::uint32_t k = 1; k <= 3; ++k) EXPECT_TRUE(n->lsa_is_on_retrans_list(*ext(k)));
  f.run(5500ms);
  EXPECT_EQ(f.updates(), (Sent{{A_IP, 3}}));
  EXPECT_EQ(n->rw.tx_retrans.ls_update, 2u);

  // Acknowledged down to one: the next one carries one.
  n->ls_retrans_remove_lsa(*f.area, ext(1)->hdr.key());
  n->ls_retrans_remove_lsa(*f.area, ext(2)->hdr.key());
  f.run(5500ms);
  EXPECT_EQ(f.updates(), (Sent{{A_IP, 1}}));

  // Empty: the timer stops and nothing more goes.
  n->ls_retrans_remove_lsa(*f.area, ext(3)->hdr.key());
  EXPECT_FALSE(f.running(n->rw.ls_retrans.rxmt_timer));
  f.run(11000ms);
  EXPECT_EQ(f.updates(), Sent{});
  EXPECT_TRUE(n->rw.pending_tasks.is_empty());
}

// Our own LSAs are retransmitted quietly.
TEST(OspfLsRetrans, OwnLsaRetransmittedAtDebug) {
  Fixture f;
  auto i = f.lan();
  auto n = f.adjacent(i, {});
  n->ls_retrans_add(*f.area, ext(1, SEQ1, 0, US));
  f.drain();
  f.log.clear();
  f.run(5500ms);
  EXPECT_EQ(level_of(f.log, "Retransmitting"), Level::Debug) << f.log.text();
  EXPECT_EQ(f.updates(), (std::vector<std::pair<Ipv4Addr, std::uint32_t>>{{A_IP, 1}}));
}

// Each listed LSA goes out again once it has waited the interval since it
// was last sent to the neighbour, whatever else the list holds and
// whenever that was listed: a flood, an acknowledgement, a newer instance
// or a removal touches only its own LSA's wait. Passes come every half
// second, so a send due at t goes in the first pass after t, with those
// whose interval has passed by then.
TEST(OspfLsRetrans, EachLsaWaitsItsOwnInterval) {
  enum class Do { Add, Newer, Ack };
  struct Step {
    int at_ms;
    Do what;
    std::uint32_t n;
  };
  using Sends = std::map<int, std::vector<std::string>>;
  const struct {
    const char* name;
    std::vector<Step> steps;
    Sends want;  // by pass, the LSAs sent again, as `updated_lsas` has them, sorted
  } cases[] = {
      {"flooded while an older one waits",
       {{0, Do::Add, 1}, {3000, Do::Add, 2}, {3000, Do::Add, 3}},
       {{5500, {"1@0"}}, {8500, {"2@0", "3@0"}}, {11000, {"1@0"}}, {14000, {"2@0", "3@0"}}}},
      {"flooded just after the older one went again",
       {{0, Do::Add, 1}, {6500, Do::Add, 2}},
       {{5500, {"1@0"}}, {11000, {"1@0"}}, {12000, {"2@0"}}}},
      {"acknowledged before its time",
       {{0, Do::Add, 1}, {0, Do::Add, 2}, {3000, Do::Add, 3}, {4000, Do::Ack, 1}},
       {{5500, {"2@0"}}, {8500, {"3@0"}}, {11000, {"2@0"}}, {14000, {"3@0"}}}},
      {"acknowledged after going again",
       {{0, Do::Add, 1}, {0, Do::Add, 2}, {6000, Do::Ack, 1}},
       {{5500, {"1@0", "2@0"}}, {11000, {"2@0"}}}},
      {"a newer instance replaces a waiting one",
       {{0, Do::Add, 1}, {0, Do::Add, 2}, {3000, Do::Newer, 1}},
       {{5500, {"2@0"}}, {8500, {"1@1"}}, {11000, {"2@0"}}, {14000, {"1@1"}}}},
      {"removed and listed again",
       {{0, Do::Add, 1}, {0, Do::Add, 2}, {2000, Do::Ack, 1}, {3000, Do::Add, 1}},
       {{5500, {"2@0"}}, {8500, {"1@0"}}, {11000, {"2@0"}}, {14000, {"1@0"}}}},
      {"emptied and filled again",
       {{0, Do::Add, 1}, {1000, Do::Ack, 1}, {3000, Do::Add, 2}},
       {{8500, {"2@0"}}, {14000, {"2@0"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto n = f.adjacent(f.lan(), {});
    f.drain();
    Sends got;
    std::size_t next = 0;
    for (int at = 0; at <= 15000; at += 500) {
      if (at > 0) {
        f.clk.advance(500ms);
        f.pass();
      }
      if (auto lsas = f.updated_lsas(); !lsas.empty()) {
        std::sort(lsas.begin(), lsas.end());
        got[at] = lsas;
      }
      for (; next < c.steps.size() && c.steps[next].at_ms == at; ++next) {
        const Step& s = c.steps[next];
        switch (s.what) {
          case Do::Add: EXPECT_TRUE(n->ls_retrans_add(*f.area, ext(s.n))); break;
          case Do::Newer: EXPECT_TRUE(n->ls_retrans_add(*f.area, ext(s.n, SEQ1 + 1))); break;
          case Do::Ack: n->ls_retrans_remove_lsa(*f.area, ext(s.n)->hdr.key()); break;
        }
      }
    }
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(n->rw.tx_retrans.ls_update, c.want.size());
  }
}

// The timer waits for the earliest send on the list; one taken off the
// list before its time leaves the timer to come for nothing, and the task
// then waits for the next.
TEST(OspfLsRetrans, TimerWaitsForTheEarliestSend) {
  Fixture f;
  auto n = f.adjacent(f.lan(), {});
  const auto id = n->rw.ls_retrans.rxmt_timer;
  const MonoInstant t0 = f.clk();
  n->ls_retrans_add(*f.area, ext(1));
  EXPECT_EQ(f.timer(id)->trigger, t0 + 5s);
  f.run(2000ms);
  n->ls_retrans_add(*f.area, ext(2));
  EXPECT_EQ(f.timer(id)->trigger, t0 + 5s);
  n->ls_retrans_remove_lsa(*f.area, ext(1)->hdr.key());
  f.run(3500ms);
  EXPECT_EQ(f.updated_lsas(), std::vector<std::string>{});
  EXPECT_EQ(f.timer(id)->trigger, t0 + 7s);
  // Sent again in the pass at 7.5 s: next at 12.5 s.
  f.run(2000ms);
  EXPECT_EQ(f.updated_lsas(), std::vector<std::string>{"2@0"});
  EXPECT_EQ(f.timer(id)->trigger, t0 + 12500ms);
  n->ls_retrans_remove_lsa(*f.area, ext(2)->hdr.key());
  EXPECT_FALSE(f.running(id));
  EXPECT_EQ(n->rw.ls_retrans.queued(), 0u);
}

// A firing reads only what is due: a thousand LSAs flooded a moment ago
// stay where they are while the one before them goes again, and the sends
// that acknowledgements left stale are dropped as they come due, so the
// queue holds no more than the list once every interval has passed.
TEST(OspfLsRetrans, LongListSendsOnlyWhatIsDue) {
  Fixture f;
  auto n = f.adjacent(f.lan(), {});
  constexpr std::uint32_t BURST = 1000;
  n->ls_retrans_add(*f.area, ext(BURST + 1));
  f.run(3000ms);
  for (std::uint32_t k = 1; k <= BURST; ++k) n->ls_retrans_add(*f.area, ext(k));
  // Acknowledged, and flooded and acknowledged again, in turns: nothing
  // of it is listed, but its sends are queued.
  for (int round = 0; round < 3; ++round) {
    for (std::uint32_t k = BURST + 2; k <= 2 * BURST; ++k) n->ls_retrans_add(*f.area, ext(k));
    for (std::uint32_t k = BURST + 2; k <= 2 * BURST; ++k) n->ls_retrans_remove_lsa(*f.area, ext(k)->hdr.key());
  }
  EXPECT_EQ(n->rw.ls_retrans.len(), BURST + 1);
  f.drain();
  f.run(2500ms);
  EXPECT_EQ(f.updated_lsas(), std::vector<std::string>{fmt::format("{}@0", BURST + 1)});
  f.run(3000ms);
  EXPECT_EQ(f.updated_lsas().size(), BURST);
  EXPECT_EQ(n->rw.ls_retrans.len(), BURST + 1);
  EXPECT_EQ(n->rw.ls_retrans.queued(), BURST + 1);
}

// ================================================================ adjacency bookkeeping

TEST(OspfAdjacency, StartAndStop) {
  Fixture f;
  auto i = f.lan();
  EXPECT_EQ(i->rw.adj_count, 0);
  EXPECT_FALSE(i->rw.tx_ack.delay_timer);

  // The first adjacency: a stopped retransmission timer for the
  // neighbour, and the interface's delayed-ack timer, stopped too while
  // nothing is to be acknowledged.
  auto a = f.exchange(i, "10.255.0.2", "10.0.0.2");
  EXPECT_EQ(i->rw.adj_count, 1);
  ASSERT_TRUE(f.live(a->rw.ls_retrans.rxmt_timer));
  EXPECT_FALSE(f.running(a->rw.ls_retrans.rxmt_timer));
  const auto ack = i->rw.tx_ack.delay_timer;
  ASSERT_TRUE(f.live(ack));
  EXPECT_FALSE(f.running(ack));
  EXPECT_EQ(f.timer(ack)->desc, "OspfIntf Tx Ack Delay IntfId(3)");
  EXPECT_EQ(f.timer(ack)->timer_type, TimerType::ManualRecurring);
  EXPECT_EQ(f.timer(ack)->duration, 1s);

  // A second one counts, and shares the delayed-ack timer.
  auto b = f.exchange(i, "10.255.0.3", "10.0.0.3");
  EXPECT_EQ(i->rw.adj_count, 2);
  EXPECT_TRUE(f.live(b->rw.ls_retrans.rxmt_timer));
  EXPECT_NE(b->rw.ls_retrans.rxmt_timer, a->rw.ls_retrans.rxmt_timer);
  EXPECT_EQ(i->rw.tx_ack.delay_timer, ack);
  EXPECT_EQ(f.live_timers("Tx Ack Delay").size(), 1u);

  // Nothing held: no expiry, no task. Something held: the timer runs and
  // its expiry leaves the task.
  for (int k = 0; k < 3; ++k) {
    f.clk.advance(500ms);
    f.area->solo.timers.manage();
  }
  EXPECT_TRUE(i->rw.pending_tasks.is_empty());
  i->tx_ls_ack_delayed(*f.area, ext(1));
  EXPECT_TRUE(f.running(ack));
  for (int k = 0; k < 3; ++k) {
    f.clk.advance(500ms);
    f.area->solo.timers.manage();
  }
  EXPECT_TRUE(i->rw.pending_tasks.contains(ospf::INTF_TASK_TX_LSA_ACK));
  i->rw.tx_ack.lsas.clear();
  f.walk(i);

  // One stops (back to ExStart): its lists are emptied and its timer
  // deleted; the interface keeps the delayed-ack timer for the other.
  a->rw.ls_req.push_back(hdr_n(1));
  a->ls_retrans_add(*f.area, ext(1));
  const auto a_rxmt = a->rw.ls_retrans.rxmt_timer;
  a->fsm(f.inst, *f.area, *i, NeighEvent::SeqNumMismatch);
  EXPECT_EQ(a->rw.state, NeighState::ExStart);
  EXPECT_EQ(i->rw.adj_count, 1);
  EXPECT_TRUE(a->rw.ls_req.is_empty());
  EXPECT_TRUE(a->rw.ls_retrans.is_empty());
  EXPECT_FALSE(f.live(a_rxmt));
  EXPECT_FALSE(a->rw.ls_retrans.rxmt_timer);
  EXPECT_TRUE(f.live(ack));
  EXPECT_FALSE(f.running(ack));  // its task sent what was held and stopped it

  // The last one stops: the delayed-ack timer goes too.
  b->fsm(f.inst, *f.area, *i, NeighEvent::KillNbr);
  EXPECT_EQ(i->rw.adj_count, 0);
  EXPECT_FALSE(f.live(ack));
  EXPECT_FALSE(i->rw.tx_ack.delay_timer);
  EXPECT_TRUE(f.live_timers("Tx Ack Delay").empty());

  // The next adjacency adds a new one, which starts at once for an
  // acknowledgement still held.
  i->rw.tx_ack.lsas.amend_if_newer(ext(2));
  auto c = f.exchange(i, "10.255.0.4", "10.0.0.4");
  EXPECT_EQ(i->rw.adj_count, 1);
  EXPECT_TRUE(f.running(i->rw.tx_ack.delay_timer));
  EXPECT_NE(i->rw.tx_ack.delay_timer, ack);
  EXPECT_TRUE(f.live(c->rw.ls_retrans.rxmt_timer));
  EXPECT_EQ(f.live_timers("Tx Ack Delay").size(), 1u);
}

// An adjacency that stops leaves all three lists empty: the next exchange
// starts from a fresh summary, without the error about a stale one.
TEST(OspfAdjacency, StopEmptiesTheSummaryListToo) {
  for (NeighEvent ev : {NeighEvent::SeqNumMismatch, NeighEvent::OneWayRx}) {
    SCOPED_TRACE(base::to_debug(ev));
    Fixture f;
    auto i = f.lan();
    auto n = f.exchange(i);
    // Our Router-LSA is in the area's database: the summary describes it.
    ASSERT_EQ(n->rw.db_summary.db.size(), 1u);
    n->fsm(f.inst, *f.area, *i, ev);
    ASSERT_LE(n->rw.state, NeighState::ExStart);
    EXPECT_TRUE(n->rw.db_summary.db.empty());
    // The exchange starts again.
    if (n->rw.state != NeighState::ExStart) n->new_state(f.inst, *f.area, *i, NeighState::ExStart);
    f.log.clear();
    n->new_state(f.inst, *f.area, *i, NeighState::Exchange);
    EXPECT_FALSE(f.log.contains("DB Summary is not empty")) << f.log.text();
    EXPECT_EQ(n->rw.db_summary.db.size(), 1u);
  }
}

// Lists left over from a previous adjacency are a fault: emptied, loudly.
TEST(OspfAdjacency, LeftoverListsAtStartAreEmptied) {
  Fixture f;
  auto i = f.lan();
  auto n = f.add_neigh(i, "10.255.0.2", "10.0.0.2", NeighState::ExStart);
  n->rw.ls_req.push_back(hdr_n(1));
  n->rw.ls_retrans.add(ext(1), f.clk());
  f.expected_errors = {"Neigh Adj starting, but LS Request List count 1 != 0",
                       "Neigh Adj starting, but LS Retransmission List count 1 != 0"};
  n->new_state(f.inst, *f.area, *i, NeighState::Exchange);
  EXPECT_TRUE(n->rw.ls_req.is_empty());
  EXPECT_FALSE(n->rw.ls_req.has_pending(hdr_n(1).key()));
  EXPECT_TRUE(n->rw.ls_retrans.is_empty());
  EXPECT_TRUE(f.live(n->rw.ls_retrans.rxmt_timer));
  EXPECT_FALSE(f.running(n->rw.ls_retrans.rxmt_timer));
  EXPECT_EQ(i->rw.adj_count, 1);
}

// As the DR taking over a LAN: the adjacencies that reach Full in one
// pass make one Network-LSA with every one of them, and one Router-LSA,
// once the pass's packets are handled. One instance per adjacency would
// hold the later ones back for MinLSInterval.
TEST(OspfAdjacency, AdjacenciesFullInOnePassShareOneInstance) {
  Fixture f;
  auto i = f.lan();
  // Past MinLSInterval from the Router-LSA the interface's start made.
  f.run(6000ms);
  (void)f.updates();
  i->rw.state = ospf::OspfIntfState::Dr;
  i->rw.dr_id = rid("10.0.0.1");
  i->rw.dr_ip = ip("10.0.0.1");
  const std::size_t originated = f.router_lsa_originations();
  for (const char* n : {"2", "3", "4"}) {
    f.adjacent(i, {}, fmt::format("10.255.0.{}", n), fmt::format("10.0.0.{}", n));
  }
  const LsaHdrKey key{packet::ospfv2::LsaType::Network, lsid("10.0.0.1"), rid("10.0.0.1")};
  EXPECT_EQ(f.area->solo.ls_db.item_get_raw(key), nullptr);
  EXPECT_EQ(f.router_lsa_originations(), originated);

  f.pass();
  const ospf::LsDbItem* item = f.area->solo.ls_db.item_get_raw(key);
  ASSERT_NE(item, nullptr);
  ASSERT_NE(item->lsa->body.as_network(), nullptr);
  EXPECT_EQ(item->lsa->hdr.lsa_seq.value(), packet::ospfv2::LSA_SEQ_INITIAL);
  EXPECT_EQ(item->lsa->body.as_network()->network_lsa.routers,
            (std::vector<RouterId>{rid("10.0.0.1"), rid("10.255.0.2"), rid("10.255.0.3"), rid("10.255.0.4")}));
  EXPECT_FALSE(item->suppressed());
  EXPECT_EQ(f.router_lsa_originations(), originated + 1);
  // Both go out in the pass's flood step, to every router of the LAN.
  f.area->flood(f.inst);
  EXPECT_EQ(f.updates(), (std::vector<std::pair<Ipv4Addr, std::uint32_t>>{{ip("224.0.0.5"), 2}}));
}

TEST(OspfAdjacency, OneWayFromAnAdjacencyBackToInit) {
  for (NeighState from : {NeighState::Full, NeighState::Loading}) {
    SCOPED_TRACE(base::to_debug(from));
    Fixture f;
    auto i = f.lan();
    auto n = f.adjacent(i, from == NeighState::Loading ? std::vector<LsaHdr>{hdr_n(1)} : std::vector<LsaHdr>{});
    n->ls_retrans_add(*f.area, ext(1));
    const auto rxmt = n->rw.ls_retrans.rxmt_timer;
    const auto req = n->rw.ls_req.rxmt_timer;
    const auto ack = i->rw.tx_ack.delay_timer;
    const std::size_t originated = f.router_lsa_originations();

    n->fsm(f.inst, *f.area, *i, NeighEvent::OneWayRx);
    EXPECT_EQ(n->rw.state, NeighState::Init);
    EXPECT_EQ(i->rw.adj_count, 0);
    EXPECT_TRUE(n->rw.ls_req.is_empty());
    EXPECT_TRUE(n->rw.ls_retrans.is_empty());
    EXPECT_FALSE(f.live(rxmt));
    EXPECT_FALSE(f.live(req));
    EXPECT_FALSE(f.live(ack));
    f.area->originate_adjacency_lsas(f.inst);
    EXPECT_EQ(f.router_lsa_originations(), originated + (from == NeighState::Full ? 1 : 0));
    EXPECT_TRUE(f.live(n->rw.inactivity_timer));
    f.run(11000ms);
    EXPECT_TRUE(f.sent().empty());
    EXPECT_EQ(f.log.count("tx_ls_update to "), 0u);
  }
}

// ================================================================ task runner

TEST(OspfNeighTasks, RemovalComesBeforeRetransmission) {
  Fixture f;
  auto i = f.lan();
  auto n = f.add_neigh(i, "10.255.0.2", "10.0.0.2", NeighState::TwoWay);
  n->new_state(f.inst, *f.area, *i, NeighState::ExStart);
  ASSERT_TRUE(f.running(n->rw.dd.local.rxmt_timer));
  f.drain();
  std::weak_ptr<OspfNeigh> weak = n;

  n->fsm(f.inst, *f.area, *i, NeighEvent::KillNbr);
  n->rw.pending_tasks.insert(ospf::NEIGH_TASK_DD_RXMT);
  ASSERT_TRUE(n->rw.pending_tasks.contains(ospf::NEIGH_TASK_DOWN_DEL));
  n.reset();
  f.walk(i);
  EXPECT_TRUE(weak.expired());
  EXPECT_TRUE(i->child.ospf_neighs.empty());
  EXPECT_TRUE(f.drain().empty());
  EXPECT_EQ(i->rw_stats.stats.tx_ok.db_desc, 1u);  // ExStart's own
  EXPECT_EQ(f.area->rw.neigh_state_count, ospf::NeighStateCount{});
}

// A neighbour killed in Loading, holding every timer a neighbour can
// hold, leaves none behind.
TEST(OspfNeighTasks, KilledNeighbourLeavesNoTimer) {
  Fixture f;
  auto i = f.up(4, OsIntfType::PointToPoint, std::nullopt);
  auto n = f.add_neigh(i, "10.255.0.2", "192.0.2.10", NeighState::Down);
  const std::string name = n->to_string();
  n->fsm(f.inst, *f.area, *i, NeighEvent::HelloRx);
  n->fsm(f.inst, *f.area, *i, NeighEvent::TwoWayRx);
  ASSERT_EQ(n->rw.state, NeighState::ExStart);
  const auto dd = n->rw.dd.local.rxmt_timer;
  EXPECT_TRUE(f.running(dd));
  n->new_state(f.inst, *f.area, *i, NeighState::Exchange);
  n->rw.ls_req.push_back(hdr_n(1));
  n->tx_last_timer_add(*f.area, *i);  // the slave's hold of its last packet
  n->fsm(f.inst, *f.area, *i, NeighEvent::ExchangeDone);
  ASSERT_EQ(n->rw.state, NeighState::Loading);
  n->ls_retrans_add(*f.area, ext(1));
  EXPECT_FALSE(f.live(dd));  // the exchange is over
  const std::vector<std::optional<TimerId>> held = {n->rw.ls_req.rxmt_timer, n->rw.ls_retrans.rxmt_timer,
                                                    n->rw.inactivity_timer, n->rw.db_summary.tx_last_timer};
  for (const auto& t : held) EXPECT_TRUE(f.live(t));
  EXPECT_EQ(f.live_timers(name).size(), 4u) << testing::PrintToString(f.live_timers(name));
  EXPECT_TRUE(f.live(i->rw.tx_ack.delay_timer));
  f.drain();

  std::weak_ptr<OspfNeigh> weak = n;
  n->fsm(f.inst, *f.area, *i, NeighEvent::KillNbr);
  n.reset();
  f.log.clear();
  f.walk(i);
  EXPECT_TRUE(weak.expired());
  EXPECT_TRUE(i->child.ospf_neighs.empty());
  for (const auto& t : held) EXPECT_FALSE(f.live(t));
  EXPECT_TRUE(f.live_timers(name).empty()) << testing::PrintToString(f.live_timers(name));
  EXPECT_TRUE(f.live_timers("Tx Ack Delay").empty());
  EXPECT_EQ(i->rw.adj_count, 0);
  EXPECT_FALSE(f.log.contains("Timer still active")) << f.log.text();
  EXPECT_EQ(f.area->rw.neigh_state_count, ospf::NeighStateCount{});

  // Nothing fires for it afterwards.
  f.log.clear();
  f.run(11000ms);
  EXPECT_TRUE(f.sent().empty());
  EXPECT_EQ(f.log.count("tx_ls_update to "), 0u);
}

}  // namespace
}  // namespace quarnrtd
