// The OSPF receive path of a running instance: one datagram handed to a
// configured interface's receiver while a neighbour is present, then the
// main loop's passes over a clock the input moves on, so that the Hello,
// Wait and inactivity timers fire behind it.
//
// Each input gets a fresh instance (router id 10.0.0.1, area 0) with a
// broadcast interface 10.0.0.1/24 and a point-to-point interface whose OS
// address is 10.0.1.1, both Up, and router 10.0.0.2 heard on both (from
// 10.0.0.2 and 10.0.1.2). Building it takes a few passes and nothing of it
// outlives the input, so state cannot pile up across inputs and every
// finding replays from its input alone.
//
// Input layout:
//   byte 0     bit 0: the interface, 0 broadcast, 1 point-to-point;
//              bits 1-2: the broadcast interface before the datagram:
//                0 Wait, the neighbour TwoWay;
//                1 Wait, the neighbour Init (its Hellos do not list us);
//                2 Backup, the neighbour DR (it was DR before we came
//                  up; both priority 1);
//                3 DR, the neighbour DrOther (its priority 0);
//              bit 3: keep the OSPF checksum as given (otherwise it is
//                made right, so that mutations reach the handlers);
//              bits 4-7: unused.
//   byte 1     seconds the clock moves on after the datagram, in steps of
//              at most 5 s with one main-loop pass after each
//   bytes 2-5  the IPv4 source address; on the broadcast interface one
//              outside 10.0.0.0/24, or our own, ends the input there (the
//              area never hands such a packet to the interface)
//   bytes 6-   the OSPF packet
//
// After every pass the instance must hold together: the interfaces in a
// state of their type with DR and BDR agreeing with it, no neighbour left
// in Down or marked for removal, neighbour keys unique and within what one
// Hello can list, the area's per-state counts matching its neighbours,
// every neighbour's inactivity timer alive, every queued packet readable
// by our own receiver and sent from its interface's address, no Hello
// refused on send. The datagram counts once on its interface exactly when
// its header reads. At the end both OS interfaces are deleted, which must
// leave no interface, neighbour, state count or live timer behind.
//
// Error-level log lines (internal inconsistencies) are kept in memory and
// each distinct one is written to standard error once; with QUARNRTD_LOG
// set the daemon's logger writes everything instead, for replaying one
// input.
#include <algorithm>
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
#include "packet/src/ospf.h"
#include "packet/src/ospfv2.h"
#include "src/config.h"
#include "src/internal_event.h"
#include "src/nl.h"
#include "src/os_intf.h"
#include "src/ospf/ospf_area.h"
#include "src/ospf/ospf_inst.h"
#include "src/ospf/ospf_intf.h"
#include "src/ospf/ospf_neigh.h"
#include "src/timer.h"

using namespace std::chrono_literals;
using base::Ipv4Addr;
using bufrw::BufRw;
using fuzzutil::check;
using fuzzutil::rx;
using packet::ospf::AreaId;
using packet::ospf::IntfId;
using packet::ospf::PacketType;
using packet::ospf::RouterId;
using packet::ospfv2::Hdr;
using packet::ospfv2::Hello;
using quarnrtd::InternalEvent;
using quarnrtd::MonoInstant;
using quarnrtd::os_intf::OsIntf;
using quarnrtd::os_intf::OsIntfState;
using quarnrtd::os_intf::OsIntfType;
using quarnrtd::ospf::NeighState;
using quarnrtd::ospf::NeighStateCount;
using quarnrtd::ospf::OspfIntf;
using quarnrtd::ospf::OspfIntfState;

namespace {

const RouterId MY_ID(Ipv4Addr(10, 0, 0, 1));
const RouterId PEER_ID(Ipv4Addr(10, 0, 0, 2));
const Ipv4Addr BCAST_ADDR(10, 0, 0, 1);
const Ipv4Addr BCAST_PEER(10, 0, 0, 2);
const Ipv4Addr PTP_ADDR(10, 0, 1, 1);
const Ipv4Addr PTP_PEER(10, 0, 1, 2);
const Ipv4Addr NONE(0, 0, 0, 0);
const IntfId BCAST_ID(1);
const IntfId PTP_ID(2);
const AreaId AREA0 = AreaId::from_u32(0);

// The broadcast interface before the datagram (byte 0, bits 1-2).
enum class Setup : std::uint8_t { WaitTwoWay = 0, WaitInit = 1, Backup = 2, Dr = 3 };

std::shared_ptr<OsIntf> os_intf(std::uint32_t id, OsIntfType type, const char* prefix) {
  quarnrtd::nl::NlIntf nl_intf;
  nl_intf.ni_name = "eth" + std::to_string(id);
  nl_intf.ni_index = IntfId(id);
  nl_intf.ni_ifi_mtu = packet::ospf::Mtu(1500);
  auto i = OsIntf::make(nl_intf, type);
  i->rw.ip_prefixes.push_back(*base::IpNet::parse(prefix));
  i->rw.state = OsIntfState::Up;
  return i;
}

// A Hello from router 10.0.0.2 with the intervals and options of our
// interfaces.
std::vector<std::uint8_t> peer_hello(bool ptp, std::uint8_t priority, Ipv4Addr dr, Ipv4Addr bdr, bool lists_us) {
  Hello h;
  h.net_mask = ptp ? NONE : Ipv4Addr(255, 255, 255, 0);
  h.hello_interval = 10;
  h.options = packet::ospfv2::Opts::E;
  h.priority = priority;
  h.dead_interval = 40;
  h.dr_ip = dr;
  h.bdr_ip = bdr;
  if (lists_us) h.neighs.push_back(MY_ID);
  BufRw buf = BufRw::new_write(128);
  check(h.write_be(buf).ok());
  Hdr hdr;
  hdr.packet_type = PacketType::Hello;
  hdr.packet_len = static_cast<std::uint16_t>(buf.payload_len() + packet::ospfv2::OSPF_HDR_LEN);
  hdr.router_id = PEER_ID;
  hdr.area_id = AREA0;
  check(hdr.write_be(buf).ok());
  const auto p = buf.get_payload();
  return {p.begin(), p.end()};
}

// Distinct error-level lines seen so far, by their opening words.
std::set<std::string>& errors_seen() {
  static std::set<std::string> seen;
  return seen;
}

struct Fixture {
  std::shared_ptr<MonoInstant> now = std::make_shared<MonoInstant>(MonoInstant{} + 1000s);
  quarnrtd::InternalEventQueueRef q = quarnrtd::InternalEventQueue::make();
  std::shared_ptr<OsIntf> os_bcast = os_intf(BCAST_ID.value(), OsIntfType::Broadcast, "10.0.0.1/24");
  std::shared_ptr<OsIntf> os_ptp = os_intf(PTP_ID.value(), OsIntfType::PointToPoint, "10.0.1.1/32");
  quarnrtd::ospf::OspfInst inst;
  std::shared_ptr<quarnrtd::ospf::OspfArea> area;
  std::shared_ptr<OspfIntf> bcast;
  std::shared_ptr<OspfIntf> ptp;

  explicit Fixture(Setup setup) {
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

    const bool lists_us = setup != Setup::WaitInit;
    const std::uint8_t prio = setup == Setup::Dr ? 0 : 1;
    // For Backup the neighbour is already DR of the LAN we join (a LAN
    // where nobody has declared anything elects it both DR and BDR, and
    // us neither).
    const Ipv4Addr dr = setup == Setup::Backup ? BCAST_PEER : NONE;
    hear_peer(prio, dr, NONE, lists_us);
    if (setup == Setup::Backup || setup == Setup::Dr) {
      // Past the Wait timer (40 s), the neighbour kept alive on the way.
      advance(30s);
      hear_peer(prio, dr, NONE, lists_us);
      advance(11s);
      check(bcast->rw.state == (setup == Setup::Dr ? OspfIntfState::Dr : OspfIntfState::Backup));
      // The neighbour's next Hello agrees with the election.
      hear_peer(prio, bcast->rw.dr_ip.value_or(NONE), bcast->rw.bdr_ip.value_or(NONE), lists_us);
    }
    check(bcast->child.ospf_neighs.size() == 1 && ptp->child.ospf_neighs.size() == 1);
  }

  // The neighbour's Hellos on both interfaces, then a pass.
  void hear_peer(std::uint8_t prio, Ipv4Addr dr, Ipv4Addr bdr, bool lists_us) {
    deliver(*bcast, peer_hello(false, prio, dr, bdr, lists_us), BCAST_PEER);
    deliver(*ptp, peer_hello(true, 1, NONE, NONE, true), PTP_PEER);
    pass();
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
        check(tx->src == (on_ptp ? PTP_ADDR : BCAST_ADDR));
        const auto p = tx->buf.get_payload();
        BufRw rd = rx(p.data(), p.size());
        auto h = Hdr::read_be(rd);
        check(h.ok() && h->packet_len == p.size() && h->router_id == MY_ID && h->area_id == AREA0);
        if (h->packet_type == PacketType::Hello) {
          auto hello = Hello::read_be(rd, h->packet_len);
          check(hello.ok());
          check(on_ptp ? hello->dr_ip == NONE && hello->bdr_ip == NONE
                       : !(hello->dr_ip == BCAST_ADDR && hello->bdr_ip == BCAST_ADDR));
        }
      } else if (auto* join = std::get_if<InternalEvent::JoinMulticastV4>(&ev->v)) {
        check(join->intf_id == BCAST_ID);
      } else if (auto* leave = std::get_if<InternalEvent::LeaveMulticastV4>(&ev->v)) {
        check(leave->intf_id == BCAST_ID);
      } else {
        check(false);  // OSPF has no descriptors to register
      }
    }
  }

  bool timer_live(std::optional<quarnrtd::TimerId> id) const {
    if (!id) return false;
    const quarnrtd::Timer* t = area->solo.timers.get(*id);
    return t && !t->deleted && t->is_running();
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
        check(n.rw.state != NeighState::Down && !n.rw.pending_tasks.contains(quarnrtd::ospf::NEIGH_TASK_DOWN_DEL));
        check(n.ro.ospf_intf.lock() == intf);
        check(timer_live(n.rw.inactivity_timer));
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
  constexpr std::size_t HEAD = 6;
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

  const bool on_ptp = data[0] & 0x01;
  const auto setup = static_cast<Setup>((data[0] >> 1) & 0x03);
  const bool keep_checksum = data[0] & 0x08;
  const unsigned seconds = data[1];
  const Ipv4Addr src((std::uint32_t(data[2]) << 24) | (std::uint32_t(data[3]) << 16) | (std::uint32_t(data[4]) << 8) |
                     data[5]);
  if (!on_ptp) {
    const auto net = *base::Ipv4Net::parse("10.0.0.0/24");
    if (!net.contains(src) || src == BCAST_ADDR) return 0;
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
