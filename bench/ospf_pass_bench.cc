// Cost of one OSPF pass (`OspfInst::loop_tasks`) with nothing to do: every
// area polls its timers and walks its interfaces' tasks, and nothing is
// due. Reports the allocations per pass, which must be zero: an idle
// daemon runs ten passes a second.
//
// BM_OspfIdlePass/<areas>/<interfaces per area>: broadcast interfaces, up
// and waiting, their Hello and Wait timers armed on a clock that stands
// still.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>

#include "base/src/log.h"
#include "src/config.h"
#include "src/internal_event.h"
#include "src/nl.h"
#include "src/os_intf.h"
#include "src/ospf/ospf_area.h"
#include "src/ospf/ospf_inst.h"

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

}  // namespace
