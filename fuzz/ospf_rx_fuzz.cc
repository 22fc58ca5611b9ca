// The OSPF receive path of a running instance: one datagram handed to a
// configured interface's receiver while neighbours sit in every state of
// the database exchange, then the main loop's passes over a clock the input
// moves on, so that the Hello, Wait, inactivity, DD retransmission, last-DD,
// LS request and LS retransmission timers fire behind it.
//
// Each input gets a fresh instance (router id 10.0.0.1, area 0) with a
// broadcast interface 10.0.0.1/24 whose MTU is only 140 bytes (4 LSA
// headers per Database Description, 8 entries per LS Request, so that a
// handful of LSAs already takes several packets) and a point-to-point
// interface (MTU 1500) whose OS address is 10.0.1.1. The area database
// holds our Router-LSA and four received LSAs (Router-LSAs of 10.0.0.2 and
// 9.0.0.3, a Network-LSA 10.0.5.1 and a Summary-LSA 172.16.0.0 of
// 10.0.0.4; all with correct checksums, as scripts/make_fuzz_corpus.py
// writes them byte for byte), the AS database two AS-external LSAs of
// 10.0.0.5: a summary of seven LSAs (as DR our Network-LSA comes only once
// a neighbour is Full, after the exchanges began). Building it takes up to 22 packets and a dozen
// passes and nothing of it outlives the input, so state cannot pile up
// across inputs and every finding replays from its input alone.
//
// The senders (byte 2 modulo 9; ids below 10.0.0.1 make us master, above
// make us slave):
//   0  bytes 3-6 as the source, on the broadcast interface; one outside
//      10.0.0.0/24, or our own, ends the input (the area never hands such
//      a packet to the interface)
//   1  bytes 3-6 as the source, on the point-to-point interface
//   2  router 10.0.0.2 from 10.0.0.2 on the LAN: the election's peer (see
//      byte 0), in ExStart once the LAN has a DR
//   3  router 10.0.0.2 from 10.0.1.2 on the point-to-point link: ExStart
//   4  router 9.0.0.3 from 10.0.0.3: ExStart
//   5  router 10.0.0.4 from 10.0.0.4: Exchange, we slave; it opened with
//      sequence number 0x58000 and we answered with 4 headers (3 or 4 to
//      go)
//   6  router 9.0.0.5 from 10.0.0.5: Exchange, we master; it answered our
//      0x60001 with M and one header we lack (requested), and we sent
//      0x60002 with 4 headers
//   7  router 10.0.0.6 from 10.0.0.6: Loading, we slave; its last packet
//      was 0x78001 (MS, no M) with 10 headers, 9 of them requested from it
//      in an LS Request of 8; our last answer is held for a repeat
//   8  router 9.0.0.7 from 10.0.0.7: Full, we master; it answered our
//      0x80003 (flags 0, no headers)
// (The exchanges ran 5 s before the datagram, so the DD, LS request and
// LS retransmission timers that these states run fall due as it arrives
// and fire at the first clock step after it; a timer fires only once its
// time has passed.)
// Senders 4 to 8 are LAN routers of priority 0 that list us; they exist
// only in setups 2 and 3 (in 0 and 1 the LAN is still in Wait and knows
// 10.0.0.2 alone, so their packets come from unknown neighbours). In
// setups 2 and 3 the neighbours are first heard 30 s after the interfaces
// came up, the LAN elects at 41 s, the exchanges run, and at 46 s every
// neighbour's Hello agrees with the election: the datagram comes then,
// and the neighbours outlive the last-DD hold (35 s later) by 5 s. Towards
// the neighbour of sender
// s our ExStart sequence number is s * 0x10000 + 1, and a neighbour that
// makes us slave opens with s * 0x10000 + 0x8000. After the exchange
// with sender 5 started, a MaxAge AS-external LSA (203.0.113.0 of
// 10.0.0.5) is installed, so that the exchanges after it put it on their
// retransmission lists. When sender 8 reaches Full we originate our
// Router-LSA anew (sequence 0x80000002 as Backup, 0x80000003 as DR, where
// our Network-LSA 0x80000002 joins it) and flood it: the lists of senders
// 5 to 8 hold it (and our Network-LSA), those of 6 to 8 the dead LSA as
// well, until an LS Ack that names the same instance removes it.
//
// Input layout:
//   byte 0     bits 0-1: the LAN before the datagram:
//                0 Wait, 10.0.0.2 TwoWay;
//                1 Wait, 10.0.0.2 Init (its Hellos do not list us);
//                2 Backup, 10.0.0.2 DR (it was DR before we came up;
//                  both priority 1);
//                3 DR, 10.0.0.2 DrOther (its priority 0);
//              bit 2: keep the OSPF checksum as given (otherwise it is
//                made right, so that mutations reach the handlers);
//              bits 3-7: unused.
//   byte 1     seconds the clock moves on after the datagram, in steps of
//              at most 5 s with one main-loop pass after each
//   byte 2     the sender (above)
//   bytes 3-6  the IPv4 source address for senders 0 and 1
//   bytes 7-   the OSPF packet
//
// After every pass the instance must hold together: the interfaces in a
// state of their type with DR and BDR agreeing with it, no neighbour left
// in Down or marked for removal, neighbour keys unique and within what one
// Hello can list, the area's per-state counts matching its neighbours,
// every neighbour's inactivity timer alive, its DD retransmission timer
// alive exactly in ExStart and Exchange, its LS request timer exactly in
// Loading, its LS retransmission timer held exactly while adjacent and
// running whenever its list is not empty, empty lists below Exchange, the
// role of an adjacency following the router ids, the last-DD hold only on
// a slave past Exchange; every queued packet readable by our own receiver
// (bodies included: every LSA of an LS Update reads back whole, checksum
// and all), within the interface's MTU, sent from its interface's address
// to 224.0.0.5, or on the LAN to 224.0.0.6 (LS Update and Ack) or a LAN
// address (DD, LS Request, LS Update), no Hello refused on send. The datagram counts
// once on its interface exactly when its header reads. At the end both OS
// interfaces are deleted, which must leave no interface, neighbour, state
// count or live timer behind.
//
// Error-level log lines (internal inconsistencies) are kept in memory and
// each distinct one is written to standard error once; with QUARNRTD_LOG
// set the daemon's logger writes everything instead, for replaying one
// input.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "base/src/ip.h"
#include "base/src/log.h"
#include "bufrw/src/bufrw.h"
#include "fuzz/fuzz_util.h"
#include "packet/src/ipv4.h"
#include "packet/src/ospf.h"
#include "packet/src/ospfv2.h"
#include "src/config/config.h"
#include "src/core/internal_event.h"
#include "src/core/timer.h"
#include "src/os/nl.h"
#include "src/os/os_intf.h"
#include "src/ospf/ls_db.h"
#include "src/ospf/lsa.h"
#include "src/ospf/lsa_origin.h"
#include "src/ospf/ospf_area.h"
#include "src/ospf/ospf_inst.h"
#include "src/ospf/ospf_intf.h"
#include "src/ospf/ospf_neigh.h"

using namespace std::chrono_literals;
using base::Ipv4Addr;
using bufrw::BufRw;
using fuzzutil::check;
using fuzzutil::rx;
using packet::ospf::AreaId;
using packet::ospf::IntfId;
using packet::ospf::LinkStateId;
using packet::ospf::LsaSeqNum;
using packet::ospf::LsUpdateHdr;
using packet::ospf::PacketType;
using packet::ospf::RouterId;
using packet::ospfv2::DdFlags;
using packet::ospfv2::DdHdr;
using packet::ospfv2::Hdr;
using packet::ospfv2::Hello;
using packet::ospfv2::LsaHdr;
using packet::ospfv2::LsaHdrKey;
using packet::ospfv2::LsaType;
using packet::ospfv2::Opts;
using quarnrtd::InternalEvent;
using quarnrtd::MonoInstant;
using quarnrtd::os_intf::OsIntf;
using quarnrtd::os_intf::OsIntfState;
using quarnrtd::os_intf::OsIntfType;
using quarnrtd::ospf::CreatedBy;
using quarnrtd::ospf::Lsa;
using quarnrtd::ospf::LsaBody;
using quarnrtd::ospf::NeighState;
using quarnrtd::ospf::NeighStateCount;
using quarnrtd::ospf::OspfIntf;
using quarnrtd::ospf::OspfIntfState;
using quarnrtd::ospf::OspfNeigh;

namespace {

const RouterId MY_ID(Ipv4Addr(10, 0, 0, 1));
const Ipv4Addr BCAST_ADDR(10, 0, 0, 1);
const Ipv4Addr PTP_ADDR(10, 0, 1, 1);
const Ipv4Addr NONE(0, 0, 0, 0);
const Ipv4Addr ALL_SPF_ROUTERS(224, 0, 0, 5);
const Ipv4Addr ALL_D_ROUTERS(224, 0, 0, 6);
const base::Ipv4Net LAN = *base::Ipv4Net::parse("10.0.0.0/24");
const IntfId BCAST_ID(1);
const IntfId PTP_ID(2);
const AreaId AREA0 = AreaId::from_u32(0);
constexpr std::uint32_t LAN_MTU = 140;
constexpr std::uint32_t PTP_MTU = 1500;
constexpr std::int32_t SEQ1 = -0x7FFFFFFF;  // 0x80000001
constexpr std::uint16_t MAX_AGE = 3600;

// The LAN before the datagram (byte 0, bits 0-1).
enum class Setup : std::uint8_t { WaitTwoWay = 0, WaitInit = 1, Backup = 2, Dr = 3 };

struct Peer {
  bool ptp;
  Ipv4Addr ip;
  RouterId id;
};

// Senders 2 to 8 (0 and 1 take their source from the input), in the
// states the layout gives them.
constexpr std::uint8_t SENDERS = 9;
constexpr std::uint8_t FIRST_PEER = 2;
const std::array<Peer, SENDERS - FIRST_PEER> PEERS{{
    {false, Ipv4Addr(10, 0, 0, 2), RouterId(Ipv4Addr(10, 0, 0, 2))},
    {true, Ipv4Addr(10, 0, 1, 2), RouterId(Ipv4Addr(10, 0, 0, 2))},
    {false, Ipv4Addr(10, 0, 0, 3), RouterId(Ipv4Addr(9, 0, 0, 3))},
    {false, Ipv4Addr(10, 0, 0, 4), RouterId(Ipv4Addr(10, 0, 0, 4))},
    {false, Ipv4Addr(10, 0, 0, 5), RouterId(Ipv4Addr(9, 0, 0, 5))},
    {false, Ipv4Addr(10, 0, 0, 6), RouterId(Ipv4Addr(10, 0, 0, 6))},
    {false, Ipv4Addr(10, 0, 0, 7), RouterId(Ipv4Addr(9, 0, 0, 7))},
}};
const Peer& peer(std::uint8_t sender) { return PEERS.at(sender - FIRST_PEER); }

// Our DD sequence number towards the neighbour of `sender` before ExStart
// (which adds one), and the one the neighbour opens with as master.
std::uint32_t our_seq(std::uint8_t sender) { return std::uint32_t(sender) << 16; }
std::uint32_t peer_seq(std::uint8_t sender) { return (std::uint32_t(sender) << 16) | 0x8000; }

std::shared_ptr<OsIntf> os_intf(std::uint32_t id, OsIntfType type, const char* prefix, std::uint32_t mtu) {
  quarnrtd::nl::NlIntf nl_intf;
  nl_intf.ni_name = "eth" + std::to_string(id);
  nl_intf.ni_index = IntfId(id);
  nl_intf.ni_ifi_mtu = packet::ospf::Mtu(mtu);
  auto i = OsIntf::make(nl_intf, type);
  i->rw.ip_prefixes.push_back(*base::IpNet::parse(prefix));
  i->rw.state = OsIntfState::Up;
  return i;
}

// The OSPF header in front of the body written so far.
std::vector<std::uint8_t> finish(BufRw& buf, PacketType type, RouterId rid) {
  Hdr hdr;
  hdr.packet_type = type;
  hdr.packet_len = static_cast<std::uint16_t>(buf.payload_len() + packet::ospfv2::OSPF_HDR_LEN);
  hdr.router_id = rid;
  hdr.area_id = AREA0;
  check(hdr.write_be(buf).ok());
  const auto p = buf.get_payload();
  return {p.begin(), p.end()};
}

// A Hello with the intervals and options of our interfaces.
std::vector<std::uint8_t> hello(const Peer& p, std::uint8_t priority, Ipv4Addr dr, Ipv4Addr bdr, bool lists_us) {
  Hello h;
  h.net_mask = p.ptp ? NONE : Ipv4Addr(255, 255, 255, 0);
  h.hello_interval = 10;
  h.options = Opts::E;
  h.priority = priority;
  h.dead_interval = 40;
  h.dr_ip = dr;
  h.bdr_ip = bdr;
  if (lists_us) h.neighs.push_back(MY_ID);
  BufRw buf = BufRw::new_write(128);
  check(h.write_be(buf).ok());
  return finish(buf, PacketType::Hello, p.id);
}

// A Database Description packet listing `hdrs` in order.
std::vector<std::uint8_t> dd(const Peer& p, DdFlags flags, std::uint32_t seq, const std::vector<LsaHdr>& hdrs = {}) {
  BufRw buf = BufRw::new_write(64 + packet::ospfv2::LSA_HDR_LEN * hdrs.size());
  for (auto it = hdrs.rbegin(); it != hdrs.rend(); ++it) check(it->write_be(buf, std::nullopt).ok());
  const DdHdr head{packet::ospf::OspfMtu(p.ptp ? PTP_MTU : LAN_MTU), Opts::E, flags, packet::ospf::DdSeqNum(seq)};
  check(head.write_be(buf).ok());
  return finish(buf, PacketType::DbDesc, p.id);
}

LsaHdr lsa_hdr(LsaType type, Ipv4Addr id, Ipv4Addr adv, std::int32_t seq, std::uint16_t age, std::uint16_t len) {
  return LsaHdr::make_plain(age, Opts::E, type, LinkStateId(id), RouterId(adv), LsaSeqNum(seq), 0x1234, len);
}

// An LSA of another router as one that arrived whole: its checksum made
// right, so that flooding it on or retransmitting it sends a packet our
// own receiver accepts.
std::shared_ptr<Lsa> received(LsaHdr hdr, LsaBody body) {
  hdr.lsa_checksum.reset();
  check(quarnrtd::ospf::lsa_update_checksum(hdr, body));
  return Lsa::make(hdr, std::move(body));
}

std::shared_ptr<Lsa> router_lsa(Ipv4Addr adv, std::int32_t seq) {
  quarnrtd::ospf::LsaBodyRouter body;
  body.router_lsa_h.link_count = 1;
  packet::ospf::RouterLink link;
  link.link_id = Ipv4Addr(10, 0, 0, 0);
  link.link_data = Ipv4Addr(255, 255, 255, 0);
  link.link_type = packet::ospf::router_lsa::LinkType::Stub;
  link.metric_cost = packet::ospf::Cost(10);
  body.router_lsa_links.push_back(link);
  return received(lsa_hdr(LsaType::Router, adv, adv, seq, 30, 20 + 4 + 12), LsaBody::router(std::move(body)));
}

std::shared_ptr<Lsa> network_lsa() {
  return received(lsa_hdr(LsaType::Network, Ipv4Addr(10, 0, 5, 1), Ipv4Addr(10, 0, 0, 4), SEQ1, 100, 20 + 4 + 8),
                  LsaBody::network({packet::ospf::Network{Ipv4Addr(255, 255, 255, 0),
                                                          {RouterId(Ipv4Addr(10, 0, 0, 4)),
                                                           RouterId(Ipv4Addr(10, 0, 0, 9))}}}));
}

std::shared_ptr<Lsa> summary_lsa() {
  return received(
      lsa_hdr(LsaType::NetworkSummary, Ipv4Addr(172, 16, 0, 0), Ipv4Addr(10, 0, 0, 4), SEQ1, 20, 20 + 8),
      LsaBody::network_summary({packet::ospf::SummaryLsa{Ipv4Addr(255, 255, 0, 0), packet::ospf::Metric(5)}}));
}

std::shared_ptr<Lsa> external_lsa(Ipv4Addr id, std::uint16_t age) {
  const packet::ospf::AsExternalLsa ext{Ipv4Addr(255, 255, 255, 0), packet::ospf::AsExtMetricOpts::E_TYPE_2,
                                        packet::ospf::Metric(20), NONE, 0};
  return received(lsa_hdr(LsaType::AsExternal, id, Ipv4Addr(10, 0, 0, 5), SEQ1, age, 20 + 16),
                  LsaBody::as_external({ext}));
}

// Distinct error-level lines seen so far, by their opening words.
std::set<std::string>& errors_seen() {
  static std::set<std::string> seen;
  return seen;
}

struct Fixture {
  std::shared_ptr<MonoInstant> now = std::make_shared<MonoInstant>(MonoInstant{} + 1000s);
  quarnrtd::InternalEventQueueRef q = quarnrtd::InternalEventQueue::make();
  std::shared_ptr<OsIntf> os_bcast = os_intf(BCAST_ID.value(), OsIntfType::Broadcast, "10.0.0.1/24", LAN_MTU);
  std::shared_ptr<OsIntf> os_ptp = os_intf(PTP_ID.value(), OsIntfType::PointToPoint, "10.0.1.1/32", PTP_MTU);
  quarnrtd::ospf::OspfInst inst;
  std::shared_ptr<quarnrtd::ospf::OspfArea> area;
  std::shared_ptr<OspfIntf> bcast;
  std::shared_ptr<OspfIntf> ptp;
  Setup setup;

  explicit Fixture(Setup s) : setup(s) {
    quarnrtd::config::OspfV2 c;
    quarnrtd::config::OspfArea a0;
    a0.area_id = AREA0;
    c.areas = {a0};
    auto n = now;
    inst = quarnrtd::ospf::OspfInst::make(MY_ID, c, q, [n] { return *n; });
    area = inst.child.ospf_areas.at(0);

    quarnrtd::config::OspfIntf conf_bcast;
    conf_bcast.name = "eth1";
    quarnrtd::config::OspfIntf conf_ptp;
    conf_ptp.name = "eth2";
    inst.os_intf_prefix_add(*base::IpNet::parse("10.0.0.1/24"), *os_bcast, AREA0, conf_bcast);
    inst.os_intf_add_update(*os_ptp, AREA0, conf_ptp);
    check(area->child.ospf_intfs.size() == 2);
    bcast = area->child.ospf_intfs[0];
    ptp = area->child.ospf_intfs[1];
    check(bcast->rw.state == OspfIntfState::Wait && ptp->rw.state == OspfIntfState::Ptp);
    pass();

    install_lsas();

    const std::uint8_t prio = setup == Setup::Dr ? 0 : 1;
    const bool lists_us = setup != Setup::WaitInit;
    if (setup == Setup::WaitTwoWay || setup == Setup::WaitInit) {
      deliver_from(2, hello(peer(2), prio, NONE, NONE, lists_us));
      deliver_from(3, hello(peer(3), 1, NONE, NONE, true));
      pass();
      fix_dd_seqs(3);
      check(bcast->child.ospf_neighs.size() == 1 && ptp->child.ospf_neighs.size() == 1);
      return;
    }

    // The neighbours are first heard 30 s into the Wait timer (40 s), so
    // that they are still alive when it fires. For Backup 10.0.0.2 is
    // already DR of the LAN we join (a LAN where nobody has declared
    // anything elects it both DR and BDR, and us neither).
    advance(30s);
    const Ipv4Addr dr = setup == Setup::Backup ? peer(2).ip : NONE;
    deliver_from(2, hello(peer(2), prio, dr, NONE, lists_us));
    for (std::uint8_t s = 4; s < SENDERS; ++s) deliver_from(s, hello(peer(s), 0, dr, NONE, true));
    deliver_from(3, hello(peer(3), 1, NONE, NONE, true));
    pass();
    advance(11s);
    check(bcast->rw.state == (setup == Setup::Dr ? OspfIntfState::Dr : OspfIntfState::Backup));
    fix_dd_seqs(SENDERS);
    for (std::uint8_t s = FIRST_PEER; s < SENDERS; ++s) check(neigh(s)->rw.state == NeighState::ExStart);
    exchanges();

    // Five seconds on (the DD, LS request and LS retransmission timers
    // the exchanges started fall due now and fire at the next clock step
    // after the datagram), every neighbour's Hello agrees with the
    // election and keeps it alive past the end of the last-DD hold.
    advance(5s);
    const Ipv4Addr dr_now = bcast->rw.dr_ip.value_or(NONE);
    const Ipv4Addr bdr_now = bcast->rw.bdr_ip.value_or(NONE);
    deliver_from(2, hello(peer(2), prio, dr_now, bdr_now, true));
    for (std::uint8_t s = 4; s < SENDERS; ++s) deliver_from(s, hello(peer(s), 0, dr_now, bdr_now, true));
    deliver_from(3, hello(peer(3), 1, NONE, NONE, true));
    pass();
    const NeighState want[] = {NeighState::ExStart,  NeighState::ExStart, NeighState::ExStart, NeighState::Exchange,
                               NeighState::Exchange, NeighState::Loading, NeighState::Full};
    for (std::uint8_t s = FIRST_PEER; s < SENDERS; ++s) check(neigh(s)->rw.state == want[s - FIRST_PEER]);
    check(bcast->child.ospf_neighs.size() == 6 && ptp->child.ospf_neighs.size() == 1);

    // The first Full adjacency made us originate our Router-LSA anew
    // (and, as DR, our Network-LSA), flooded to every adjacency; the dead
    // AS-external LSA went onto the lists of the exchanges that began
    // after it. Nothing was acknowledged, nothing requested arrived.
    const LsaHdrKey ours{LsaType::Router, LinkStateId(MY_ID.addr()), MY_ID};
    const LsaHdrKey our_net{LsaType::Network, LinkStateId(BCAST_ADDR), MY_ID};
    const LsaHdrKey dead{LsaType::AsExternal, LinkStateId(Ipv4Addr(203, 0, 113, 0)), RouterId(Ipv4Addr(10, 0, 0, 5))};
    for (std::uint8_t s = 5; s < SENDERS; ++s) {
      const auto& list = neigh(s)->rw.ls_retrans.list.db;
      check(list.contains(ours) && list.contains(our_net) == (setup == Setup::Dr));
      check(list.contains(dead) == (s != 5));
      check(list.size() == 1u + (setup == Setup::Dr ? 1u : 0u) + (s != 5 ? 1u : 0u));
    }
    check(neigh(6)->rw.ls_req.len() == 1 && neigh(7)->rw.ls_req.len() == 9);
  }

  // Our sequence numbers as the layout has them. The one a neighbour in
  // ExStart was sent came from the random start, and nothing but a packet
  // that carries it back looks at it again, so setting it now is as if
  // the start had been this number.
  void fix_dd_seqs(std::uint8_t end) {
    for (std::uint8_t s = FIRST_PEER; s < end; ++s) {
      auto nb = neigh(s);
      check(nb != nullptr && nb->rw.state <= NeighState::ExStart);
      const bool sent = nb->rw.state == NeighState::ExStart;
      nb->rw.dd.local.seq_tx = packet::ospf::DdSeqNum(our_seq(s) + (sent ? 1 : 0));
    }
  }

  // Received LSAs of other routers, so that summaries and request lists
  // have something to compare.
  void install_lsas() {
    const std::shared_ptr<Lsa> area_lsas[] = {
        router_lsa(Ipv4Addr(10, 0, 0, 2), SEQ1 + 4),
        router_lsa(Ipv4Addr(9, 0, 0, 3), SEQ1),
        network_lsa(),
        summary_lsa(),
    };
    for (const auto& l : area_lsas) check(area->lsa_store(l, nullptr, CreatedBy::RxNotOrigin).flood_lsa == l);
    for (const auto& l : {external_lsa(Ipv4Addr(192, 0, 2, 0), 50), external_lsa(Ipv4Addr(198, 51, 100, 0), 60)}) {
      check(inst.lsa_store(l, nullptr, CreatedBy::RxNotOrigin).flood_lsa == l);
    }
  }

  // The exchanges that bring senders 5 to 8 where the layout says.
  void exchanges() {
    const DdFlags ims = DdFlags::I | DdFlags::M | DdFlags::MS;
    // 5: it opens as master; we answer with the first 4 of our 7
    // headers.
    deliver_from(5, dd(peer(5), ims, peer_seq(5)));
    pass();
    check(neigh(5)->rw.state == NeighState::Exchange && !neigh(5)->dd_local_is_master());
    // No Network-LSA yet: no neighbour is Full.
    check(neigh(5)->rw.db_summary.db.size() == 3u);

    // An LSA flushed while an exchange runs is kept (and listed nowhere).
    auto dead = external_lsa(Ipv4Addr(203, 0, 113, 0), MAX_AGE);
    check(inst.lsa_store(dead, nullptr, CreatedBy::RxNotOrigin).flood_lsa == dead);

    // 6: it answers our ExStart packet with more to come and one header
    // we lack; we send our first 4.
    const LsaHdr unknown9 = lsa_hdr(LsaType::Router, Ipv4Addr(10, 1, 0, 9), Ipv4Addr(10, 1, 0, 9), SEQ1, 1, 36);
    deliver_from(6, dd(peer(6), DdFlags::M, our_seq(6) + 1, {unknown9}));
    pass();
    auto n6 = neigh(6);
    check(n6->rw.state == NeighState::Exchange && n6->dd_local_is_master());
    check(n6->rw.dd.local.seq_tx.value() == our_seq(6) + 2 && n6->rw.ls_req.len() == 1);
    check(n6->rw.ls_retrans.len() == 1);

    // 7: it opens as master, then sends its last packet: 8 LSAs we lack,
    // a newer 10.0.0.2 Router-LSA and the Summary-LSA we hold. Our answer
    // to it describes the rest of our summary, so it is held.
    deliver_from(7, dd(peer(7), ims, peer_seq(7)));
    std::vector<LsaHdr> listed;
    for (std::uint8_t i = 1; i <= 8; ++i) {
      const Ipv4Addr id(10, 1, 0, i);
      listed.push_back(lsa_hdr(LsaType::Router, id, id, SEQ1, 1, 36));
    }
    listed.push_back(lsa_hdr(LsaType::Router, Ipv4Addr(10, 0, 0, 2), Ipv4Addr(10, 0, 0, 2), SEQ1 + 5, 1, 36));
    listed.push_back(summary_lsa()->hdr);
    deliver_from(7, dd(peer(7), DdFlags::MS, peer_seq(7) + 1, listed));
    pass();
    auto n7 = neigh(7);
    check(n7->rw.state == NeighState::Loading && !n7->dd_local_is_master());
    check(n7->rw.ls_req.len() == 9 && n7->rw.db_summary.tx_last_timer.has_value());

    // 8: it answers each of our packets with nothing of its own.
    auto n8 = neigh(8);
    for (std::uint32_t seq = our_seq(8) + 1; seq <= our_seq(8) + 3; ++seq) {
      check(n8->rw.state == NeighState::ExStart || n8->rw.state == NeighState::Exchange);
      deliver_from(8, dd(peer(8), DdFlags(0), seq));
      pass();
    }
    check(n8->rw.state == NeighState::Full && n8->dd_local_is_master());
    check(n8->rw.dd.local.seq_tx.value() == our_seq(8) + 4);
  }

  std::shared_ptr<OspfNeigh> neigh(std::uint8_t sender) const {
    const Peer& p = peer(sender);
    return (p.ptp ? ptp : bcast)->rx_neigh_get(p.ip, p.id);
  }

  quarnrtd::IntfPakStat deliver_from(std::uint8_t sender, const std::vector<std::uint8_t>& pak) {
    const Peer& p = peer(sender);
    return deliver(p.ptp ? *ptp : *bcast, pak, p.ip);
  }

  quarnrtd::IntfPakStat deliver(OspfIntf& intf, const std::vector<std::uint8_t>& pak, Ipv4Addr src) {
    BufRw buf = rx(pak.data(), pak.size());
    const quarnrtd::IntfPakStat r = intf.rx_ospf(inst, *area, intf.get_self_rc(), buf, src);
    // As the main loop does: a dropped packet's rest is discarded.
    if (r.drop != 0) buf.reset();
    return r;
  }

  void advance(std::chrono::seconds d) {
    *now += d;
    pass();
  }

  // One main-loop pass: the instance's tasks, then the queued events
  // carried out (here: checked and dropped).
  void pass() {
    (void)inst.loop_tasks();
    drain();
    check_instance();
  }

  // Both OS interfaces deleted, as the OS interface table does: nothing of
  // the interfaces, their neighbours or their timers may stay behind.
  void teardown() {
    inst.os_intf_del(*os_bcast, AREA0);
    inst.os_intf_del(*os_ptp, AREA0);
    drain();
    check(area->child.ospf_intfs.empty());
    check(area->rw.neigh_state_count == NeighStateCount{});
    for (std::size_t i = 0; i < area->solo.timers.len(); ++i) check(area->solo.timers.at(i).deleted);
    check(bcast->child.ospf_neighs.empty() && ptp->child.ospf_neighs.empty());
  }

  void drain() {
    while (auto ev = q->pop_front()) {
      if (auto* tx = std::get_if<InternalEvent::Ospfv2TxPak>(&ev->v)) {
        check(tx->intf_id == BCAST_ID || tx->intf_id == PTP_ID);
        const bool on_ptp = tx->intf_id == PTP_ID;
        const OspfIntf& intf = on_ptp ? *ptp : *bcast;
        check(tx->src == (on_ptp ? PTP_ADDR : BCAST_ADDR));
        const auto p = tx->buf.get_payload();
        check(p.size() + packet::ipv4::IPV4_HDR_LEN <= intf.rw.ospf_mtu.value());
        BufRw rd = rx(p.data(), p.size());
        auto h = Hdr::read_be(rd);
        check(h.ok() && h->packet_len == p.size() && h->router_id == MY_ID && h->area_id == AREA0);
        // Hellos, flooding and acknowledgements go to a group, the exchange
        // and requests to the neighbour, an LS Update to either (a
        // retransmission or our copy sent back for an older one goes to
        // the neighbour); on a point-to-point link all go to AllSPFRouters.
        const bool to_neigh = h->packet_type == PacketType::DbDesc || h->packet_type == PacketType::LsReq;
        const bool to_lan = LAN.contains(tx->dst) && tx->dst != BCAST_ADDR;
        const bool to_group = tx->dst == ALL_SPF_ROUTERS || tx->dst == ALL_D_ROUTERS;
        if (on_ptp || h->packet_type == PacketType::Hello) {
          check(tx->dst == ALL_SPF_ROUTERS);
        } else if (to_neigh) {
          check(to_lan);
        } else if (h->packet_type == PacketType::LsUpdate) {
          check(to_group || to_lan);
        } else {
          check(to_group);
        }
        check_body(intf, *h, rd, on_ptp);
      } else if (auto* join = std::get_if<InternalEvent::JoinMulticastV4>(&ev->v)) {
        // AllSPFRouters on either interface, AllDRouters only on the LAN.
        check(join->intf_id == BCAST_ID || (join->intf_id == PTP_ID && join->group == ALL_SPF_ROUTERS));
      } else if (auto* leave = std::get_if<InternalEvent::LeaveMulticastV4>(&ev->v)) {
        check(leave->intf_id == BCAST_ID || (leave->intf_id == PTP_ID && leave->group == ALL_SPF_ROUTERS));
      } else if (auto* retry = std::get_if<InternalEvent::RetryMulticastV4>(&ev->v)) {
        check(retry->intf_id == BCAST_ID || retry->intf_id == PTP_ID);
      } else {
        check(false);  // OSPF has no descriptors to register
      }
    }
  }

  // The body of a packet we sent, as our receiver reads it.
  static void check_body(const OspfIntf& intf, const Hdr& h, BufRw& rd, bool on_ptp) {
    switch (h.packet_type) {
      case PacketType::Hello: {
        auto hello = Hello::read_be(rd, h.packet_len);
        check(hello.ok());
        check(on_ptp ? hello->dr_ip == NONE && hello->bdr_ip == NONE
                     : !(hello->dr_ip == BCAST_ADDR && hello->bdr_ip == BCAST_ADDR));
        return;
      }
      case PacketType::DbDesc: {
        auto head = DdHdr::read_be(rd);
        check(head.ok() && head->intf_mtu == intf.rw.ospf_mtu && head->options == intf.ro.options);
        check(rd.remaining() % packet::ospfv2::LSA_HDR_LEN == 0);
        // An initial packet is empty.
        check(!head->flags.contains(DdFlags::I) || rd.remaining() == 0);
        while (rd.remaining() > 0) check(LsaHdr::read_be_ignore_checksum(rd).ok());
        return;
      }
      case PacketType::LsReq:
        check(rd.remaining() > 0 && rd.remaining() % packet::ospfv2::LS_REQ_LEN == 0);
        while (rd.remaining() > 0) check(packet::ospfv2::LsReq::read_be(rd).ok());
        return;
      case PacketType::LsUpdate: {
        // Every LSA we send, ours or flooded on, reads back whole.
        auto count = LsUpdateHdr::read_be(rd);
        check(count.ok() && count->lsa_count > 0);
        for (std::uint32_t k = 0; k < count->lsa_count; ++k) check(Lsa::new_from_buf(rd).ok());
        check(rd.remaining() == 0);
        return;
      }
      case PacketType::LsAck:
        check(rd.remaining() > 0 && rd.remaining() % packet::ospfv2::LSA_HDR_LEN == 0);
        while (rd.remaining() > 0) check(LsaHdr::read_be_ignore_checksum(rd).ok());
        return;
    }
  }

  bool timer_held(std::optional<quarnrtd::TimerId> id) const {
    if (!id) return false;
    const quarnrtd::Timer* t = area->solo.timers.get(*id);
    return t && !t->deleted;
  }

  bool timer_live(std::optional<quarnrtd::TimerId> id) const {
    if (!timer_held(id)) return false;
    return area->solo.timers.get(*id)->is_running();
  }

  void check_neigh(const OspfNeigh& n) const {
    const NeighState st = n.rw.state;
    check(st != NeighState::Down && !n.rw.pending_tasks.contains(quarnrtd::ospf::NEIGH_TASK_DOWN_DEL));
    check(timer_live(n.rw.inactivity_timer));
    check(timer_live(n.rw.dd.local.rxmt_timer) == (st == NeighState::ExStart || st == NeighState::Exchange));
    check(timer_live(n.rw.ls_req.rxmt_timer) == (st == NeighState::Loading));
    check(timer_held(n.rw.ls_retrans.rxmt_timer) == n.is_adjacent());
    if (!n.rw.ls_retrans.is_empty()) check(timer_live(n.rw.ls_retrans.rxmt_timer));
    if (!n.is_adjacent()) check(n.rw.ls_req.is_empty() && n.rw.ls_retrans.is_empty());
    if (st == NeighState::Full) check(n.rw.ls_req.is_empty());
    if (n.is_adjacent()) {
      // The higher router id is master.
      check(n.dd_local_is_master() == (n.ro.router_id.addr().to_u32() < MY_ID.addr().to_u32()));
      check(!n.rw.dd.local.flags.contains(DdFlags::I));
    }
    if (n.rw.db_summary.tx_last_timer) check(st >= NeighState::Loading && !n.dd_local_is_master());
  }

  void check_instance() const {
    check(area->child.ospf_intfs.size() == 2);
    NeighStateCount counted;
    for (const auto& intf : area->child.ospf_intfs) {
      const auto& rw = intf->rw;
      check(timer_live(rw.hello_timer));
      check(intf->rw_stats.stats.tx_drop.hello == 0);
      if (intf == ptp) {
        check(rw.state == OspfIntfState::Ptp && !rw.dr_id && !rw.bdr_id && !rw.dr_ip && !rw.bdr_ip);
      } else if (rw.state == OspfIntfState::Wait) {
        check(!rw.dr_id && !rw.bdr_id && timer_live(rw.wait_timer));
      } else {
        check(rw.state == OspfIntfState::DrOther || rw.state == OspfIntfState::Backup ||
              rw.state == OspfIntfState::Dr);
        check((rw.state == OspfIntfState::Dr) == (rw.dr_id == MY_ID));
        check((rw.state == OspfIntfState::Backup) == (rw.bdr_id == MY_ID));
        // Another router may be elected both DR and BDR, never we.
        check(!(rw.dr_id == MY_ID && rw.bdr_id == MY_ID));
      }

      const auto& neighs = intf->child.ospf_neighs;
      check(neighs.size() <= intf->neigh_max());
      std::uint16_t adjacent = 0;
      for (std::size_t i = 0; i < neighs.size(); ++i) {
        const auto& n = *neighs[i];
        check(n.ro.ospf_intf.lock() == intf);
        check_neigh(n);
        counted[n.rw.state] += 1;
        if (n.is_adjacent()) ++adjacent;
        for (std::size_t j = i + 1; j < neighs.size(); ++j) {
          check(intf->net_uses_ip_as_key() ? neighs[j]->ro.ip != n.ro.ip : neighs[j]->ro.router_id != n.ro.router_id);
        }
      }
      check(adjacent == rw.adj_count);
    }
    check(counted == area->rw.neigh_state_count);
  }
};

std::uint64_t rx_total(const OspfIntf& intf) {
  std::uint64_t n = 0;
  for (auto t : {PacketType::Hello, PacketType::DbDesc, PacketType::LsReq, PacketType::LsUpdate, PacketType::LsAck}) {
    n += intf.rw_stats.stats.rx_ok[t] + intf.rw_stats.stats.rx_drop[t];
  }
  return n;
}

// The Internet checksum of the packet's first `packet length` bytes (all
// of them when it claims more), written into its header.
void fix_checksum(std::vector<std::uint8_t>& pak) {
  if (pak.size() < packet::ospfv2::OSPF_HDR_LEN) return;
  const std::size_t plen = (pak[2] << 8) | pak[3];
  const std::size_t n = std::min(plen, pak.size());
  pak[12] = pak[13] = 0;
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum += (i % 2 == 0) ? pak[i] << 8 : pak[i];
  while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
  const auto ck = static_cast<std::uint16_t>(~sum);
  pak[12] = static_cast<std::uint8_t>(ck >> 8);
  pak[13] = static_cast<std::uint8_t>(ck);
}

void report_errors(base::log::Capture& cap) {
  for (const auto& r : cap.records()) {
    if (r.level != base::log::Level::Error) continue;
    // The clock here jumps by seconds between passes, which the timer set
    // reports.
    if (r.message.find("has not been managed for") != std::string::npos) continue;
    auto& seen = errors_seen();
    if (seen.size() >= 64 || !seen.insert(r.message.substr(0, 48)).second) continue;
    std::fprintf(stderr, "ospf_rx_fuzz: error line [%s] %s\n", r.target.c_str(), r.message.c_str());
  }
  cap.clear();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t HEAD = 7;
  if (size < HEAD || size > 0xFFFF) return 0;
  // Only error lines are kept (and reported once each); nothing else is
  // written while the fuzzer runs. To replay an input with its log, set
  // QUARNRTD_LOG (e.g. =debug): the daemon's own logger then writes it.
  static const bool replay_log = std::getenv(base::log::FILTER_ENV) != nullptr;
  static std::unique_ptr<base::log::Capture> cap = [] {
    if (replay_log) {
      base::log::init_logger();
      return std::unique_ptr<base::log::Capture>();
    }
    return std::make_unique<base::log::Capture>("error");
  }();

  const auto setup = static_cast<Setup>(data[0] & 0x03);
  const bool keep_checksum = data[0] & 0x04;
  const unsigned seconds = data[1];
  const std::uint8_t sender = data[2] % SENDERS;
  Ipv4Addr src((std::uint32_t(data[3]) << 24) | (std::uint32_t(data[4]) << 16) | (std::uint32_t(data[5]) << 8) |
               data[6]);
  bool on_ptp = sender == 1;
  if (sender >= FIRST_PEER) {
    on_ptp = peer(sender).ptp;
    src = peer(sender).ip;
  } else if (!on_ptp && (!LAN.contains(src) || src == BCAST_ADDR)) {
    return 0;
  }
  std::vector<std::uint8_t> pak(data + HEAD, data + size);
  if (!keep_checksum) fix_checksum(pak);

  {
    Fixture f(setup);
    OspfIntf& intf = on_ptp ? *f.ptp : *f.bcast;
    BufRw probe = rx(pak.data(), pak.size());
    const bool hdr_reads = Hdr::read_be(probe).ok();
    probe.reset();  // read only to know; dropped without a complaint
    const std::uint64_t before = rx_total(intf);

    const quarnrtd::IntfPakStat r = f.deliver(intf, pak, src);
    check(r.ok + r.drop == 1);
    check(rx_total(intf) == before + (hdr_reads ? 1 : 0));
    f.pass();
    for (unsigned left = seconds; left > 0;) {
      const unsigned step = std::min(left, 5u);
      f.advance(std::chrono::seconds(step));
      left -= step;
    }
    f.teardown();
  }
  if (cap) report_errors(*cap);
  return 0;
}
