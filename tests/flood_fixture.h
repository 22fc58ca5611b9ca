// A router for flooding and ageing tests: a broadcast LAN (10.0.0.1/24,
// neighbours A 10.255.1.2 at 10.0.0.2 and B 10.255.1.3 at 10.0.0.3), a
// point-to-point link (neighbour P 10.255.1.9 at 192.0.2.10) and, where a
// test asks, a LAN 10.1.0.1/24 in area 0.0.0.1 (neighbour C 10.255.1.5 at
// 10.1.0.5), every neighbour Full; with the means to feed it LS Updates,
// read what it sent, and look into its databases, flood queues and
// retransmission lists.
#pragma once
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/src/log.h"
#include "bufrw/src/bufrw.h"
#include "packet/src/ospf.h"
#include "packet/src/ospfv2.h"
#include "src/config/config.h"
#include "src/core/internal_event.h"
#include "src/os/os_intf.h"
#include "src/ospf/ls_db.h"
#include "src/ospf/lsa.h"
#include "src/ospf/lsa_origin.h"
#include "src/ospf/ospf_area.h"
#include "src/ospf/ospf_inst.h"
#include "src/ospf/ospf_intf.h"
#include "src/ospf/ospf_neigh.h"
#include "tests/lsa_bytes.h"
#include "tests/lsa_vectors.h"
#include "tests/ospf_fixture.h"
#include "tests/test_util.h"

namespace quarnrtd::floodtest {

using namespace std::chrono_literals;
using base::Ipv4Addr;
using ospf::AREA_EVENT_FLOOD;
using ospf::AREA_EVENT_SPF;
using ospf::BuildLsa;
using ospf::CreatedBy;
using ospf::Lsa;
using ospf::LsaBody;
using ospf::NeighEvent;
using ospf::NeighState;
using ospf::OspfArea;
using ospf::OspfIntf;
using ospf::OspfIntfEvent;
using ospf::OspfIntfState;
using ospf::OspfNeigh;
using os_intf::OsIntfType;
using packet::ospf::AreaId;
using packet::ospf::LsaSeqNum;
using packet::ospf::Metric;
using packet::ospf::PacketType;
using packet::ospf::RouterId;
using packet::ospfv2::Hdr;
using packet::ospfv2::HdrAuType;
using packet::ospfv2::LSA_HDR_LEN;
using packet::ospfv2::LSA_SEQ_MAX;
using packet::ospfv2::LsaHdr;
using packet::ospfv2::LsaHdrKey;
using packet::ospfv2::LsaType;
using packet::ospfv2::MAX_AGE;
using packet::ospfv2::OSPF_HDR_LEN;
using packet::ospfv2::Opts;
using testutil::age_of;
using testutil::be32;
using testutil::body_of;
using testutil::Bytes;
using testutil::cat;
using testutil::hex;
using testutil::ip;
using testutil::key_of;
using testutil::lsa_bytes;
using testutil::lsid;
using testutil::parse;
using testutil::rid;
using testutil::seq_of;
using testutil::with_age;

const RouterId US = rid("10.0.0.1");
const Ipv4Addr OUR_IP = ip("10.0.0.1");
const RouterId A_ID = rid("10.255.1.2");
const Ipv4Addr A_IP = ip("10.0.0.2");
const RouterId B_ID = rid("10.255.1.3");
const Ipv4Addr B_IP = ip("10.0.0.3");
const RouterId P_ID = rid("10.255.1.9");
const Ipv4Addr P_IP = ip("192.0.2.10");
const RouterId C_ID = rid("10.255.1.5");
const Ipv4Addr C_IP = ip("10.1.0.5");
const Ipv4Addr ALL_SPF = ip("224.0.0.5");
const Ipv4Addr ALL_DR = ip("224.0.0.6");
const AreaId AREA0 = AreaId::from_u32(0);
const AreaId AREA1 = AreaId::from_u32(1);

// Interface ids: the area-0 LAN, the point-to-point link, the area-1 LAN.
constexpr std::uint32_t LAN = 3;
constexpr std::uint32_t PTP = 4;
constexpr std::uint32_t LAN1 = 5;

// ---------------------------------------------------------------- bytes

// The captured LSA `lsa` numbered `seq` instead, checksum recomputed.
inline Bytes reissue(const Bytes& lsa, std::uint32_t seq) {
  const auto l = parse(lsa);
  return lsa_bytes(l->hdr.lsa_type, l->hdr.lsa_id.addr().to_string(), l->hdr.lsa_router_id.addr().to_string(), seq,
                   body_of(lsa), age_of(lsa), l->hdr.lsa_opts);
}

// A Router-LSA of 10.9.9.9 with `links` stub links: 24 + 12 * links bytes.
inline Bytes router_lsa_with_links(std::uint16_t links) {
  Bytes body = {0, 0, static_cast<std::uint8_t>(links >> 8), static_cast<std::uint8_t>(links)};
  for (std::uint16_t k = 0; k < links; ++k) {
    body = cat(body, cat(be32(0x0A640000u + (std::uint32_t(k) << 8)), hex("ffffff00 03 00 000a")));
  }
  return lsa_bytes(LsaType::Router, "10.9.9.9", "10.9.9.9", 0x80000001, body);
}

// An own summary-LSA (type 3) of 10.50.0.0/16, as the origination code
// would make it: no received bytes, checksum set.
inline std::shared_ptr<Lsa> own_summary(std::int32_t seq, std::uint32_t metric = 10) {
  LsaBody body = LsaBody::network_summary({packet::ospf::SummaryLsa{ip("255.255.0.0"), Metric(metric)}});
  LsaHdr h = LsaHdr::make(Opts::E, LsaType::NetworkSummary, lsid("10.50.0.0"), US, LsaSeqNum(seq), std::nullopt,
                          packet::ospfv2::SUMMARY_LSA_LEN);
  EXPECT_TRUE(ospf::lsa_update_checksum(h, body));
  return Lsa::make(std::move(h), std::move(body));
}
// The same for an own AS-external LSA of 172.30.0.0/16.
inline std::shared_ptr<Lsa> own_external(std::int32_t seq, std::uint32_t metric = 20) {
  LsaBody body = LsaBody::as_external({packet::ospf::AsExternalLsa{
      ip("255.255.0.0"), packet::ospf::AsExtMetricOpts::E_TYPE_2, Metric(metric), ip("0.0.0.0"), 0}});
  LsaHdr h = LsaHdr::make(Opts::E, LsaType::AsExternal, lsid("172.30.0.0"), US, LsaSeqNum(seq), std::nullopt,
                          packet::ospfv2::EXTERNAL_LSA_LEN);
  EXPECT_TRUE(ospf::lsa_update_checksum(h, body));
  return Lsa::make(std::move(h), std::move(body));
}

// One packet we sent, as the wire has it.
struct Sent {
  std::uint32_t intf;
  Ipv4Addr dst;
  Hdr hdr;
  // LS Update: each LSA's bytes in packet order; LS Ack: each header's.
  std::vector<Bytes> items;
};

enum class Ack { None, Delayed, Direct };

struct Net {
  // Ours on the area-0 LAN: DR with B (if any) as BDR, DROther with A as
  // DR and B as BDR, Backup with B as DR.
  OspfIntfState role = OspfIntfState::Dr;
  bool with_b = true;
  bool with_ptp = true;
  bool with_area1 = false;
};

struct Fixture : testutil::ErrorCheck, testutil::OspfFixture {
  std::shared_ptr<OspfArea> area1;
  std::shared_ptr<OspfIntf> lan, ptp, lan1;
  std::shared_ptr<OspfNeigh> a, b, p, c;

  explicit Fixture(Net s = {}) {
    lan = add_on_new(LAN, OsIntfType::Broadcast, "10.0.0.1/24");
    lan->fsm(inst, *area, OspfIntfEvent::IntfUp);
    switch (s.role) {
      case OspfIntfState::Dr:
        set_dr(*lan, US, OUR_IP);
        if (s.with_b) set_bdr(*lan, B_ID, B_IP);
        break;
      case OspfIntfState::DrOther:
        set_dr(*lan, A_ID, A_IP);
        if (s.with_b) set_bdr(*lan, B_ID, B_IP);
        break;
      case OspfIntfState::Backup:
        set_dr(*lan, B_ID, B_IP);
        set_bdr(*lan, US, OUR_IP);
        break;
      default: ADD_FAILURE() << "no such role";
    }
    lan->new_state(inst, *area, s.role);
    a = full(*area, lan, A_ID, A_IP);
    if (s.with_b) b = full(*area, lan, B_ID, B_IP);
    if (s.with_ptp) {
      ptp = add_on_new(PTP, OsIntfType::PointToPoint, std::nullopt);
      ptp->fsm(inst, *area, OspfIntfEvent::IntfUp);
      p = full(*area, ptp, P_ID, P_IP);
    }
    if (s.with_area1) {
      area1 = OspfArea::make(AREA1, clk.clock());
      inst.child.ospf_areas.push_back(area1);
      auto os = testutil::make_os_intf(LAN1, OsIntfType::Broadcast, "10.1.0.1/24");
      config::OspfIntf conf;
      conf.name = os->ro.name;
      lan1 = OspfIntf::make(*os, area1, conf, *base::IpNet::parse("10.1.0.1/24"));
      area1->child.ospf_intfs.push_back(lan1);
      lan1->fsm(inst, *area1, OspfIntfEvent::IntfUp);
      set_dr(*lan1, US, ip("10.1.0.1"));
      lan1->new_state(inst, *area1, OspfIntfState::Dr);
      c = full(*area1, lan1, C_ID, C_IP);
    }
    // What the arrivals set off (originations, their MinLSInterval
    // releases, retransmissions) runs its course; then a quiet start.
    run(6000ms);
    quiet();
  }

  static void set_dr(OspfIntf& i, RouterId id, Ipv4Addr addr) {
    i.rw.dr_id = id;
    i.rw.dr_ip = addr;
  }
  static void set_bdr(OspfIntf& i, RouterId id, Ipv4Addr addr) {
    i.rw.bdr_id = id;
    i.rw.bdr_ip = addr;
  }

  // A neighbour taken through Exchange to Full by the state machine, so
  // that the adjacency has its timers.
  std::shared_ptr<OspfNeigh> full(OspfArea& ar, const std::shared_ptr<OspfIntf>& i, RouterId id, Ipv4Addr addr) {
    auto n = OspfNeigh::make(i, {}, addr, id, ar);
    ar.rw.neigh_state_count[NeighState::Down] -= 1;
    ar.rw.neigh_state_count[NeighState::ExStart] += 1;
    n->rw.state = NeighState::ExStart;
    i->child.ospf_neighs.push_back(n);
    n->new_state(inst, ar, *i, NeighState::Exchange);
    n->fsm(inst, ar, *i, NeighEvent::ExchangeDone);
    EXPECT_EQ(n->rw.state, NeighState::Full);
    return n;
  }

  std::vector<std::shared_ptr<OspfArea>> areas() const { return inst.child.ospf_areas; }
  void pass() { (void)inst.loop_tasks(); }
  void run(std::chrono::milliseconds d) {
    for (auto t = 0ms; t < d; t += 500ms) {
      clk.advance(500ms);
      pass();
    }
  }
  // Empty flood queues, retransmission lists, delayed acknowledgements,
  // area flags and the event queue.
  void quiet() {
    for (const auto& ar : areas()) {
      for (const auto& i : ar->child.ospf_intfs) {
        i->rw.floodq_tx_lsas.clear();
        i->rw.tx_ack.lsas.clear();
        for (const auto& n : i->child.ospf_neighs) {
          std::vector<LsaHdrKey> keys;
          for (const auto& [k, l] : n->rw.ls_retrans.list.db) keys.push_back(k);
          for (const auto& k : keys) n->ls_retrans_remove_lsa(*ar, k);
        }
      }
      ar->rw.event_flags.remove(AREA_EVENT_FLOOD);
      ar->rw.event_flags.remove(AREA_EVENT_SPF);
    }
    drain();
  }

  // An LS Update holding `lsas` from `from`.
  IntfPakStat rx(const std::shared_ptr<OspfNeigh>& from, const std::vector<Bytes>& lsas) {
    Bytes body = be32(static_cast<std::uint32_t>(lsas.size()));
    for (const auto& l : lsas) body = cat(body, l);
    return rx_packet(from, PacketType::LsUpdate, body);
  }
  // An LS Request from `from` for the LSAs whose headers begin `lsas`.
  IntfPakStat rx_ls_req(const std::shared_ptr<OspfNeigh>& from, const std::vector<Bytes>& lsas) {
    Bytes body;
    for (const auto& l : lsas) body = cat(body, cat(Bytes{0, 0, 0, l.at(3)}, Bytes(l.begin() + 4, l.begin() + 12)));
    return rx_packet(from, PacketType::LsReq, body);
  }
  IntfPakStat rx_packet(const std::shared_ptr<OspfNeigh>& from, PacketType type, const Bytes& body) {
    auto i = from->ro.ospf_intf.lock();
    auto ar = i->ro.ospf_area.lock();
    bufrw::BufRw w = bufrw::BufRw::new_write(body.size() + 64);
    EXPECT_TRUE(w.prepend_bytes(std::span<const std::uint8_t>(body)).ok());
    const Hdr hdr{type, static_cast<std::uint16_t>(body.size() + OSPF_HDR_LEN), from->ro.router_id,
                  i->ro.area_id, HdrAuType::AuNone, 0};
    EXPECT_TRUE(hdr.write_be(w).ok());
    auto buf = testutil::read_buf(testutil::payload(w));
    return i->rx_ospf(inst, *ar, i, buf, from->ro.ip);
  }

  // The LS Updates and LS Acks queued since the last drain.
  std::vector<Sent> sent(PacketType type) {
    std::vector<Sent> out;
    drain([&](const InternalEvent::Ospfv2TxPak& tx) {
      auto rd = testutil::read_buf(testutil::payload(tx.buf));
      auto h = Hdr::read_be(rd);
      ASSERT_TRUE(h.ok()) << h.error().text;
      if (h->packet_type != type) return;
      Sent s{static_cast<std::uint32_t>(tx.intf_id.value()), tx.dst, *h, {}};
      if (type == PacketType::LsUpdate) {
        auto count = packet::ospf::LsUpdateHdr::read_be(rd);
        ASSERT_TRUE(count.ok());
        for (std::uint32_t k = 0; k < count->lsa_count; ++k) {
          // Checksums verified: an own LSA goes out encoded from its model.
          const std::uint64_t start = rd.position();
          auto l = Lsa::new_from_buf(rd);
          ASSERT_TRUE(l.ok()) << l.error().text;
          const auto raw = rd.raw().subspan(start, rd.position() - start);
          s.items.emplace_back(raw.begin(), raw.end());
        }
        EXPECT_EQ(rd.remaining(), 0u);
      } else {
        while (rd.remaining() >= LSA_HDR_LEN) {
          const auto pl = rd.get_payload();
          s.items.emplace_back(pl.begin(), pl.begin() + LSA_HDR_LEN);
          ASSERT_TRUE(rd.bytes_skip(LSA_HDR_LEN).ok());
        }
        EXPECT_EQ(rd.remaining(), 0u);
      }
      out.push_back(std::move(s));
    });
    return out;
  }
  // The LS Updates of one pass, by interface id.
  std::map<std::uint32_t, std::vector<Sent>> updates_by_intf() {
    std::map<std::uint32_t, std::vector<Sent>> out;
    for (auto& s : sent(PacketType::LsUpdate)) out[s.intf].push_back(std::move(s));
    return out;
  }

  std::shared_ptr<Lsa> install(const Bytes& bytes) {
    auto l = parse(bytes);
    const auto r = l->hdr.lsa_type == LsaType::AsExternal ? inst.lsa_store(l, nullptr, CreatedBy::RxNotOrigin)
                                                          : area->lsa_store(l, nullptr, CreatedBy::RxNotOrigin);
    EXPECT_EQ(r.flood_lsa, l);
    return l;
  }
  const ospf::LsDbItem* stored(const LsaHdrKey& key, const OspfArea* ar = nullptr) const {
    if (key.lsa_type == LsaType::AsExternal) return inst.solo.as_ls_db.item_get_raw(key);
    return (ar != nullptr ? ar : area.get())->solo.ls_db.item_get_raw(key);
  }
  static bool queued(const std::shared_ptr<OspfIntf>& i, const LsaHdrKey& key) {
    return std::any_of(i->rw.floodq_tx_lsas.begin(), i->rw.floodq_tx_lsas.end(),
                       [&](const auto& l) { return l->hdr.key() == key; });
  }
  static std::shared_ptr<Lsa> listed(const std::shared_ptr<OspfNeigh>& n, const LsaHdrKey& key) {
    auto it = n->rw.ls_retrans.list.db.find(key);
    return it == n->rw.ls_retrans.list.db.end() ? nullptr : it->second.lsa;
  }
  // The delayed acknowledgement held for `key`, or null.
  static std::shared_ptr<Lsa> held_ack(const std::shared_ptr<OspfIntf>& i, const LsaHdrKey& key) {
    auto it = i->rw.tx_ack.lsas.db.find(key);
    return it == i->rw.tx_ack.lsas.db.end() ? nullptr : it->second;
  }
  const LsaHdr& own_router_lsa() const {
    return area->solo.ls_db.item_get_raw(LsaHdrKey{LsaType::Router, lsid("10.0.0.1"), US})->lsa->hdr;
  }
};

inline Bytes head(const Bytes& lsa) { return Bytes(lsa.begin(), lsa.begin() + LSA_HDR_LEN); }

}  // namespace quarnrtd::floodtest
