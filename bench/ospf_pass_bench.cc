// Cost of one OSPF pass (`OspfInst::loop_tasks`) with nothing to do: every
// area polls its timers and walks its interfaces' tasks, and nothing is
// due. Reports the allocations per pass, which must be zero: an idle
// daemon runs ten passes a second.
//
// BM_OspfIdlePass/<areas>/<interfaces per area>: broadcast interfaces, up
// and waiting, their Hello and Wait timers armed on a clock that stands
// still.
//
// BM_HelloTxRx/neighbours:<n>: one broadcast interface with n neighbours in
// 2-Way (every router at priority 0, so no adjacency forms); each iteration
// sends our Hello (listing all n) and receives one neighbour's Hello
// (listing us and the others) through the OSPF receive path. Reports the
// allocations per Hello, which must be zero.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>

#include "base/src/log.h"
#include "bufrw/src/bufrw.h"
#include "packet/src/ospfv2.h"
#include "src/config/config.h"
#include "src/core/internal_event.h"
#include "src/core/local.h"
#include "src/os/nl.h"
#include "src/os/os_intf.h"
#include "src/ospf/ospf_area.h"
#include "src/ospf/ospf_inst.h"
#include "src/ospf/ospf_intf.h"

namespace {
std::atomic<std::uint64_t> g_allocs{0};
}  // namespace

namespace {
void* counted_alloc(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace std::chrono_literals;
using namespace quarnrtd;

void BM_OspfIdlePass(benchmark::State& state) {
  base::log::configure("off", base::log::Style::Never);
  const auto areas = static_cast<std::uint32_t>(state.range(0));
  const auto intfs = static_cast<std::uint32_t>(state.range(1));

  config::OspfV2 conf;
  for (std::uint32_t a = 0; a < areas; ++a) {
    config::OspfArea area;
    area.area_id = packet::ospf::AreaId::from_u32(a);
    conf.areas.push_back(area);
  }
  auto clock = std::make_shared<MonoInstant>(MonoInstant(1000s));
  auto queue = InternalEventQueue::make();
  auto inst = ospf::OspfInst::make(packet::ospf::RouterId(base::Ipv4Addr(10, 255, 0, 1)), conf, queue,
                                   [clock] { return *clock; });

  // The OS side of each interface: a broadcast link, up, with one address.
  std::vector<std::shared_ptr<os_intf::OsIntf>> os_intfs;
  for (std::uint32_t a = 0; a < areas; ++a) {
    for (std::uint32_t i = 0; i < intfs; ++i) {
      nl::NlIntf nl;
      nl.ni_name = "eth" + std::to_string(a * intfs + i);
      nl.ni_index = packet::ospf::IntfId(a * intfs + i + 2);
      nl.ni_ifi_flags = netlink::NetDevFlags(0x1 | 0x2 | 0x10000);
      nl.ni_ifi_mtu = packet::ospf::Mtu(1500);
      auto os = os_intf::OsIntf::make(nl, os_intf::OsIntfType::Broadcast);
      const auto prefix = *base::IpNet::parse(fmt::format("10.{}.{}.1/24", a, i));
      os->rw.ip_prefixes.push_back(prefix);
      config::OspfIntf conf_intf;
      conf_intf.name = nl.ni_name;
      inst.os_intf_prefix_add(prefix, *os, packet::ospf::AreaId::from_u32(a), conf_intf);
      os_intfs.push_back(std::move(os));
    }
  }
  std::size_t made = 0;
  for (const auto& area : inst.child.ospf_areas) made += area->child.ospf_intfs.size();
  if (made != std::size_t{areas} * intfs) state.SkipWithError("interfaces missing");
  // The Hellos sent at start-up leave the queue, as the loop drains it.
  while (queue->pop_front()) {
  }
  // One pass first, so that scratch storage has its size.
  benchmark::DoNotOptimize(inst.loop_tasks());

  const std::uint64_t before = g_allocs.load();
  for (auto _ : state) {
    auto signals = inst.loop_tasks();
    benchmark::DoNotOptimize(signals);
  }
  const double allocs = static_cast<double>(g_allocs.load() - before);
  state.counters["allocs_per_pass"] = allocs / static_cast<double>(state.iterations());
  state.counters["interfaces"] = areas * intfs;
  if (!queue->empty()) state.SkipWithError("an idle pass queued events");
}
BENCHMARK(BM_OspfIdlePass)->Args({4, 4})->Args({4, 64});

// The Hello of neighbour `k` (router id 10.255.1.k+2 at 10.0.0.k+2),
// priority 0, listing us and every other neighbour.
std::vector<std::uint8_t> neigh_hello(std::uint32_t k, std::uint32_t neighs) {
  packet::ospfv2::Hello h;
  h.net_mask = base::Ipv4Addr(255, 255, 255, 0);
  h.hello_interval = 10;
  h.options = packet::ospfv2::Opts::E;
  h.priority = 0;
  h.dead_interval = 40;
  h.neighs.push_back(packet::ospf::RouterId(base::Ipv4Addr(10, 255, 0, 1)));
  for (std::uint32_t j = 0; j < neighs; ++j) {
    if (j != k) h.neighs.push_back(packet::ospf::RouterId(base::Ipv4Addr(10, 255, 1, 2 + j)));
  }
  auto buf = bufrw::BufRw::new_write(1500);
  const auto len = h.write_be(buf);
  const packet::ospfv2::Hdr hdr{packet::ospf::PacketType::Hello,
                                static_cast<std::uint16_t>(*len + packet::ospfv2::OSPF_HDR_LEN),
                                packet::ospf::RouterId(base::Ipv4Addr(10, 255, 1, 2 + k)),
                                packet::ospf::AreaId::from_u32(0), packet::ospfv2::HdrAuType::AuNone, 0};
  (void)hdr.write_be(buf);
  const auto p = buf.get_payload();
  return {p.begin(), p.end()};
}

void BM_HelloTxRx(benchmark::State& state) {
  base::log::configure("off", base::log::Style::Never);
  const auto neighs = static_cast<std::uint32_t>(state.range(0));
  config::OspfV2 conf;
  conf.areas.push_back(config::OspfArea{});
  conf.areas.back().area_id = packet::ospf::AreaId::from_u32(0);
  auto clock = std::make_shared<MonoInstant>(MonoInstant(1000s));
  auto queue = InternalEventQueue::make();
  auto inst = ospf::OspfInst::make(packet::ospf::RouterId(base::Ipv4Addr(10, 255, 0, 1)), conf, queue,
                                   [clock] { return *clock; });
  nl::NlIntf nl;
  nl.ni_name = "eth0";
  nl.ni_index = packet::ospf::IntfId(2);
  nl.ni_ifi_flags = netlink::NetDevFlags(0x1 | 0x2 | 0x10000);
  nl.ni_ifi_mtu = packet::ospf::Mtu(1500);
  auto os = os_intf::OsIntf::make(nl, os_intf::OsIntfType::Broadcast);
  const auto prefix = *base::IpNet::parse("10.0.0.1/24");
  os->rw.ip_prefixes.push_back(prefix);
  config::OspfIntf conf_intf;
  conf_intf.name = nl.ni_name;
  conf_intf.priority = 0;
  inst.os_intf_prefix_add(prefix, *os, packet::ospf::AreaId::from_u32(0), conf_intf);
  auto area = inst.child.ospf_areas.front();
  if (area->child.ospf_intfs.size() != 1) {
    state.SkipWithError("interface missing");
    return;
  }
  auto intf = area->child.ospf_intfs.front();

  std::vector<std::vector<std::uint8_t>> hellos;
  for (std::uint32_t k = 0; k < neighs; ++k) hellos.push_back(neigh_hello(k, neighs));
  auto rx = [&](std::uint32_t k) {
    const auto& bytes = hellos[k];
    bufrw::BufRw buf = local::ospf_buf_pool_take_read(1500);
    std::copy(bytes.begin(), bytes.end(), buf.get_payload_raw().begin());
    buf.set_payload_raw(bytes.size());
    return intf->rx_ospf(inst, *area, intf, buf,
                         base::Ipv4Addr(10, 0, 0, static_cast<std::uint8_t>(2 + k)));
  };
  // Every neighbour heard twice (2-Way), our Hello sent a few times: the
  // pools and scratch storage have their size.
  for (int round = 0; round < 2; ++round) {
    for (std::uint32_t k = 0; k < neighs; ++k) (void)rx(k);
  }
  for (int k = 0; k < 3; ++k) intf->tx_hello(inst);
  while (queue->pop_front()) {
  }
  if (intf->child.ospf_neighs.size() != neighs) state.SkipWithError("neighbours missing");

  std::uint32_t next = 0;
  std::uint64_t accepted = 0;
  const std::uint64_t before = g_allocs.load();
  for (auto _ : state) {
    intf->tx_hello(inst);
    // What the main loop does: take the event and let the buffer go back.
    (void)queue->pop_front();
    accepted += rx(next).ok;
    next = next + 1 == neighs ? 0 : next + 1;
  }
  const double allocs = static_cast<double>(g_allocs.load() - before);
  state.counters["allocs_per_hello"] = allocs / (2.0 * static_cast<double>(state.iterations()));
  state.counters["neighbours"] = neighs;
  if (accepted != static_cast<std::uint64_t>(state.iterations())) state.SkipWithError("a Hello was refused");
}
BENCHMARK(BM_HelloTxRx)->ArgName("neighbours")->Arg(64);

}  // namespace
