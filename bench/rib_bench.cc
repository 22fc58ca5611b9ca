// The RIB's cost at scale.
//
// BM_RibRxTxKernelRoutes: a start-up dump's worth of kernel routes (static
// routes via 16 gateways on one connected prefix) through rx_signals and
// one transmit pass, without kernel writes; reports the table's memory per
// route.
//
// BM_RouteIntake: kernel route notifications into a table that already
// holds N kernel routes, one loop pass per batch of 256 (nl_signal_rib,
// then the transmit pass); reports the time per notification, which must
// not grow with N.
//
// BM_StartupIntake: a start-up dump of N kernel routes through the intake
// queue (nl_intake_rib, then a slice and a transmit pass per loop pass);
// reports the time per route and the heap left in use per route.
//
// BM_InstallOspfRoutesRib / BM_InstallOspfRoutesIpBatch: the same OSPF
// routes installed into the kernel of a fresh network namespace, once
// through the RIB (rx_signals, then transmit passes until no kernel write
// is left queued, batched writes with their answers; reports the passes,
// the first (which also turns the burst into signals) and the longest of
// the others, in wall and in CPU time) and once with `ip -batch`; run side by side
// by scripts/bench_rib_install.sh. Needs root; skipped otherwise.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/src/log.h"
#include "bench/bench_netns.h"
#include "base/src/node_pool.h"
#include "src/os/nl.h"
#include "src/rib/nl_signal.h"
#include "src/rib/rib.h"

namespace {

using namespace quarnrtd::rib;

class NoKernel : public KernelRouteSink {
 public:
  void route_add(const Ipv4Route&) override {}
  void route_del(const base::Ipv4Net&, bool) override {}
};

base::Ipv4Net prefix24(std::uint32_t i, std::uint32_t base_addr) {
  return *base::Ipv4Net::make(base::Ipv4Addr(base_addr + (i << 8)), 24);
}

// The heap in use, with the blocks malloc maps on their own and the nodes
// in use of node pools, which malloc does not see (their slabs stay mapped
// from one run to the next).
std::size_t heap_in_use() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd + base::node_pool_used_bytes();
}

void BM_RibRxTxKernelRoutes(benchmark::State& state) {
  base::log::configure("off", base::log::Style::Never);
  const auto n = static_cast<std::uint32_t>(state.range(0));
  const IntfId intf(2);
  double rx_s = 0;
  double tx_s = 0;
  double bytes_per_route = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::size_t m0 = heap_in_use();
    std::vector<SignalToRib> statics;
    for (std::uint32_t i = 0; i < n; ++i) {
      const Ipv4Nh nh{intf, base::Ipv4Addr(10, 0, 0, static_cast<std::uint8_t>(2 + i % 16))};
      statics.push_back(SignalToRib::add_or_update(Ipv4Route{prefix24(i, 0x20000000), {nh}}));
    }
    std::vector<SignalToRib> connected;
    connected.push_back(SignalToRib::add_or_update(Ipv4Route{*base::Ipv4Net::parse("10.0.0.0/24"), {{intf, {}}}}));
    NoKernel sink;
    auto rib = std::make_unique<Ipv4Rib>(Ipv4Rib::make_with_sink(sink));
    state.ResumeTiming();

    const auto t0 = std::chrono::steady_clock::now();
    rib->rx_signals(RouteOrigin::kernel_connected(), 0, std::move(connected));
    rib->rx_signals(RouteOrigin::kernel_static(), 1, std::move(statics));
    const auto t1 = std::chrono::steady_clock::now();
    auto signals = rib->tx_signals();
    const auto t2 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(signals.data());

    state.PauseTiming();
    // Google Benchmark refuses to resume the timer of a failed run.
    if (signals.size() != n + 1) {
      state.SkipWithError("wrong signal count");
      break;
    }
    signals = {};
    signals.shrink_to_fit();
    bytes_per_route = double(heap_in_use() - m0) / n;
    rx_s += std::chrono::duration<double>(t1 - t0).count();
    tx_s += std::chrono::duration<double>(t2 - t1).count();
    rib.reset();
    state.ResumeTiming();
  }
  state.counters["rx_ms"] = benchmark::Counter(rx_s * 1e3 / double(state.iterations()));
  state.counters["tx_ms"] = benchmark::Counter(tx_s * 1e3 / double(state.iterations()));
  state.counters["bytes_per_route"] = bytes_per_route;
  state.counters["routes"] = n;
}
BENCHMARK(BM_RibRxTxKernelRoutes)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(3);

// ---------------------------------------------------------- route intake

namespace nl = quarnrtd::nl;

// A kernel route notification as the netlink reader hands it on: a /24 of
// protocol boot in the main table via one of 16 gateways on `intf`.
nl::NlRoute nl_static_route(const base::Ipv4Net& prefix, IntfId intf, std::uint32_t i) {
  nl::NlNh nh{intf, base::IpAddr(base::Ipv4Addr(10, 0, 0, static_cast<std::uint8_t>(2 + i % 16)))};
  return nl::NlRoute{netlink::NlTable::main(), netlink::NlScope::universe(), netlink::NlProtocol::Boot, prefix,
                     {nh}};
}

// A kernel table as a dump lists it: the connected 10.0.0.0/24 on `intf`
// and `n` routes as above, /24s from 32.0.0.0 up.
nl::NlRouteList kernel_table(std::uint32_t n, IntfId intf) {
  nl::NlRouteList dump;
  dump.reserve(n + 1);
  nl::NlRoute connected{netlink::NlTable::main(), netlink::NlScope::link(), netlink::NlProtocol::Kernel,
                        *base::Ipv4Net::parse("10.0.0.0/24"), {nl::NlNh{intf, std::nullopt}}};
  dump.emplace_back(nl::NlModifyAction::Add, std::move(connected));
  for (std::uint32_t i = 0; i < n; ++i) {
    dump.emplace_back(nl::NlModifyAction::Add, nl_static_route(prefix24(i, 0x20000000), intf, i));
  }
  return dump;
}

void BM_RouteIntake(benchmark::State& state) {
  base::log::configure("off", base::log::Style::Never);
  constexpr std::uint32_t NOTIFICATIONS = 20'000;  // half additions, then their deletions
  constexpr std::uint32_t PER_PASS = 256;
  const auto n = static_cast<std::uint32_t>(state.range(0));
  const IntfId intf(2);

  // The table at rest with its n routes, through the same calls.
  NoKernel sink;
  auto rib = std::make_unique<Ipv4Rib>(Ipv4Rib::make_with_sink(sink));
  {
    nl_signal_rib(kernel_table(n, intf), *rib);
    benchmark::DoNotOptimize(rib->tx_signals().data());
  }

  // The notifications, in the batches one loop pass reads; additions of
  // routes the table does not hold, then their deletions, so every
  // iteration starts from the same table.
  std::vector<nl::NlRouteList> passes;
  for (int del = 0; del < 2; ++del) {
    const auto action = del ? nl::NlModifyAction::Del : nl::NlModifyAction::Add;
    for (std::uint32_t i = 0; i < NOTIFICATIONS / 2; ++i) {
      if (i % PER_PASS == 0) passes.emplace_back();
      passes.back().emplace_back(action, nl_static_route(prefix24(i, 0x40000000), intf, i));
    }
  }

  std::size_t signals = 0;
  for (auto _ : state) {
    for (const auto& pass : passes) {
      nl_signal_rib(pass, *rib);
      signals += rib->tx_signals().size();
    }
  }
  if (signals != std::size_t{NOTIFICATIONS} * state.iterations()) state.SkipWithError("wrong signal count");
  if (rib->rib.len() != n + 1) state.SkipWithError("table did not return to its size");
  state.SetItemsProcessed(std::int64_t{NOTIFICATIONS} * state.iterations());
  state.counters["per_notification"] =
      benchmark::Counter(NOTIFICATIONS, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["routes"] = n;
}
BENCHMARK(BM_RouteIntake)->Arg(0)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(10);

// A start-up dump of N kernel routes through the intake queue, a slice per
// loop pass (with the transmit pass after each) until it is empty; reports
// the time per route and the heap it leaves in use per route.
void BM_StartupIntake(benchmark::State& state) {
  base::log::configure("off", base::log::Style::Never);
  const auto n = static_cast<std::uint32_t>(state.range(0));
  const IntfId intf(2);
  double bytes_per_route = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::size_t m0 = heap_in_use();
    nl::NlRouteList dump = kernel_table(n, intf);
    NoKernel sink;
    auto rib = std::make_unique<Ipv4Rib>(Ipv4Rib::make_with_sink(sink));
    state.ResumeTiming();

    nl_intake_rib(std::move(dump), *rib);
    benchmark::DoNotOptimize(rib->tx_signals().data());
    while (nl_intake_slice(*rib)) benchmark::DoNotOptimize(rib->tx_signals().data());
    benchmark::DoNotOptimize(rib->tx_signals().data());

    state.PauseTiming();
    if (rib->rib.len() != n + 1) {
      state.SkipWithError("wrong table size");
      break;
    }
    bytes_per_route = double(heap_in_use() - m0) / n;
    rib.reset();
    state.ResumeTiming();
  }
  state.counters["per_route"] =
      benchmark::Counter(n, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["bytes_per_route"] = bytes_per_route;
  state.counters["routes"] = n;
}
BENCHMARK(BM_StartupIntake)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(3);

// ---------------------------------------------------------- kernel install

using bench_netns::enter_namespace;
using bench_netns::proto73_count;
using bench_netns::sh;

std::uint32_t install_base(std::uint32_t i) { return 0x30000000 + (i << 8); }

// CPU time of this thread, the kernel's work on its system calls included.
double thread_cpu_s() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

void BM_InstallOspfRoutesRib(benchmark::State& state) {
  base::log::configure("off", base::log::Style::Never);
  if (!enter_namespace(state)) return;
  const auto n = static_cast<std::uint32_t>(state.range(0));
  const IntfId r0(if_nametoindex("r0"));
  double first_pass = 0;
  double longest_slice = 0;
  double longest_slice_cpu = 0;
  std::size_t passes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<SignalToRib> sigs;
    for (std::uint32_t i = 0; i < n; ++i) {
      const Ipv4Nh nh{r0, base::Ipv4Addr(10, 0, 0, static_cast<std::uint8_t>(2 + i % 16))};
      sigs.push_back(SignalToRib::add_or_update(Ipv4Route{*base::Ipv4Net::make(base::Ipv4Addr(install_base(i)), 24), {nh}}));
    }
    auto rib = std::make_unique<Ipv4Rib>(Ipv4Rib::make());
    state.ResumeTiming();

    rib->rx_signals(RouteOrigin::ospfv2(), RouteOrigin::OSPFV2_ADMIN_DIST, std::move(sigs));
    // One loop pass after another, as the main loop runs them while writes
    // are queued. The first also turns the whole burst into signals; the
    // longest of the others is the bound the writes put on a pass.
    auto t = std::chrono::steady_clock::now();
    double cpu = thread_cpu_s();
    auto out = rib->tx_signals();
    for (bool first = true;; first = false) {
      const auto now = std::chrono::steady_clock::now();
      const double now_cpu = thread_cpu_s();
      const double took = std::chrono::duration<double>(now - t).count();
      (first ? first_pass : longest_slice) = std::max(first ? first_pass : longest_slice, took);
      if (!first) longest_slice_cpu = std::max(longest_slice_cpu, now_cpu - cpu);
      ++passes;
      t = now;
      cpu = now_cpu;
      if (!rib->kernel_writes_pending()) break;
      benchmark::DoNotOptimize(rib->tx_signals().data());
    }
    // The main loop reads the acknowledgements when the socket is readable.
    const int fd = rib->nl_write_sock.as_raw_fd();
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) break;
      rib->kernel_acks();
    }
    benchmark::DoNotOptimize(out.data());

    state.PauseTiming();
    const bool all_in = proto73_count() == n;
    sh("ip route flush proto 73");
    if (!all_in) {
      state.SkipWithError("not every route reached the kernel");
      break;
    }
    rib.reset();
    state.ResumeTiming();
  }
  state.counters["routes"] = n;
  state.counters["passes"] = benchmark::Counter(double(passes) / double(state.iterations()));
  state.counters["first_pass_ms"] = first_pass * 1e3;
  state.counters["longest_slice_ms"] = longest_slice * 1e3;
  state.counters["longest_slice_cpu_ms"] = longest_slice_cpu * 1e3;
}
BENCHMARK(BM_InstallOspfRoutesRib)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_InstallOspfRoutesIpBatch(benchmark::State& state) {
  if (!enter_namespace(state)) return;
  const auto n = static_cast<std::uint32_t>(state.range(0));
  char path[] = "/tmp/rib_bench_batch_XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) {
    state.SkipWithError("cannot create the batch file");
    return;
  }
  ::close(fd);
  {
    std::ofstream f(path);
    for (std::uint32_t i = 0; i < n; ++i) {
      f << "route add " << base::Ipv4Addr(install_base(i)).to_string() << "/24 via 10.0.0." << (2 + i % 16)
        << " dev r0 proto 73\n";
    }
  }
  const std::string cmd = std::string("ip -batch ") + path;
  for (auto _ : state) {
    const bool ran = sh(cmd) == 0;
    state.PauseTiming();
    const bool all_in = proto73_count() == n;
    sh("ip route flush proto 73");
    if (!ran || !all_in) {
      state.SkipWithError(ran ? "not every route reached the kernel" : "ip -batch failed");
      break;
    }
    state.ResumeTiming();
  }
  ::unlink(path);
  state.counters["routes"] = n;
}
BENCHMARK(BM_InstallOspfRoutesIpBatch)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
