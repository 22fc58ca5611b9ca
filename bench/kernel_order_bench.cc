// The kernel's cost of our route writes by the order they are issued in.
//
// BM_KernelDelOrder: N OSPF routes (/26s, as bench/convergence.py's r2
// redistributes them, via a gateway on a veth) are installed in prefix
// order, then deleted through the daemon's own batched writes
// (KernelWriteBatch, a datagram sent whenever it is as full as the
// kernel sync sends it) in one of these orders:
//   prefix    ascending prefix order
//   reverse   descending prefix order
//   bitrev    the index's bits reversed: neighbours of the trie far apart
//   halves    alternating halves: 0, N/2, 1, N/2+1, ...
//   random    a fixed shuffle, the stand-in for the order the routes
//             were learnt in
//   sorted    random order, each slice of KERNEL_WRITES_PER_SLICE sorted
//             by prefix: what a sync that sorts within its slices issues
//             when the RIB hands it prefixes in no order
//   slicebitrev  prefix order from slice to slice, bit-reversed within
//             each slice
//   queue     what the kernel sync issues (src/rib/kernel_write_queue.h)
//             when the prefixes reach it in prefix order, twice as fast
//             as it writes them (two slices' worth queued before each
//             slice is written), as it was seen in a peer's withdrawal of
//             131,072 routes in bench/convergence.py; the order the
//             daemon wrote them in before was prefix order
// BM_KernelAddOrder: the same N routes added (created) in each order into
// a table without them.
// Reports wall time and this thread's system time (the kernel handles a
// datagram's requests in the sender's context, so that is the kernel's
// cost of them) per phase and per route. Needs root; skipped otherwise.
#include <benchmark/benchmark.h>
#include <net/if.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "base/src/log.h"
#include "bench/bench_netns.h"
#include "src/os/nl.h"
#include "src/rib/kernel_write.h"
#include "src/rib/kernel_write_queue.h"

namespace {

using namespace quarnrtd::rib;
namespace nl = quarnrtd::nl;

enum Order : int { Prefix, Reverse, Bitrev, Halves, Random, SortedSlices, PrefixSliceBitrev, Queue };
constexpr const char* ORDER_NAMES[] = {"prefix",      "reverse", "bitrev", "halves", "random",
                                       "sorted",      "slicebitrev", "queue"};

using bench_netns::enter_namespace;
using bench_netns::proto73_count;
using bench_netns::sh;

// The i-th /26 from 20.0.0.0 up, as bench/convergence.py's r2 makes them.
base::Ipv4Net prefix26(std::uint32_t i) { return *base::Ipv4Net::make(base::Ipv4Addr((20u << 24) + (i << 6)), 26); }

std::uint32_t bit_reverse(std::uint32_t v, int bits) {
  std::uint32_t r = 0;
  for (int b = 0; b < bits; ++b) r |= ((v >> b) & 1u) << (bits - 1 - b);
  return r;
}

std::vector<std::uint32_t> order_of(Order o, std::uint32_t n) {
  std::vector<std::uint32_t> idx;
  idx.reserve(n);
  switch (o) {
    case Prefix:
      for (std::uint32_t i = 0; i < n; ++i) idx.push_back(i);
      break;
    case Reverse:
      for (std::uint32_t i = n; i-- > 0;) idx.push_back(i);
      break;
    case Bitrev: {
      int bits = 0;
      while ((1u << bits) < n) ++bits;
      for (std::uint32_t i = 0; i < (1u << bits); ++i) {
        const std::uint32_t v = bit_reverse(i, bits);
        if (v < n) idx.push_back(v);
      }
      break;
    }
    case Halves:
      for (std::uint32_t i = 0; i < (n + 1) / 2; ++i) {
        idx.push_back(i);
        if (i + (n + 1) / 2 < n) idx.push_back(i + (n + 1) / 2);
      }
      break;
    case PrefixSliceBitrev: {
      // Prefix order from slice to slice, bit-reversed within each.
      for (std::uint32_t s = 0; s < n; s += KERNEL_WRITES_PER_SLICE) {
        const auto len = static_cast<std::uint32_t>(std::min<std::size_t>(KERNEL_WRITES_PER_SLICE, n - s));
        int bits = 0;
        while ((1u << bits) < len) ++bits;
        for (std::uint32_t i = 0; i < (1u << bits); ++i) {
          const std::uint32_t v = bit_reverse(i, bits);
          if (v < len) idx.push_back(s + v);
        }
      }
      break;
    }
    case Queue: {
      KernelWriteQueue q;
      std::uint32_t next = 0;
      while (idx.size() < n) {
        for (std::size_t k = 0; k < 2 * KERNEL_WRITES_PER_SLICE && next < n; ++k) q.push(prefix26(next++));
        for (std::size_t k = 0; k < KERNEL_WRITES_PER_SLICE && !q.empty(); ++k) {
          idx.push_back((q.pop()->addr().to_u32() - (20u << 24)) >> 6);
        }
      }
      break;
    }
    case Random:
    case SortedSlices: {
      for (std::uint32_t i = 0; i < n; ++i) idx.push_back(i);
      std::mt19937 rng(12345);
      std::shuffle(idx.begin(), idx.end(), rng);
      if (o == SortedSlices) {
        for (std::size_t s = 0; s < idx.size(); s += KERNEL_WRITES_PER_SLICE) {
          std::sort(idx.begin() + s, idx.begin() + std::min(idx.size(), s + KERNEL_WRITES_PER_SLICE));
        }
      }
      break;
    }
  }
  return idx;
}

double thread_sys_s() {
  rusage ru{};
  ::getrusage(RUSAGE_THREAD, &ru);
  return double(ru.ru_stime.tv_sec) + double(ru.ru_stime.tv_usec) * 1e-6;
}

struct Writer {
  nl::NlSock sock;
  KernelWriteBatch batch;
  std::size_t refused = 0;

  void push(KernelWrite w) {
    batch.push(sock, std::move(w));
    if (batch.full(sock)) flush();
  }
  void flush() {
    auto sent = batch.send(sock);
    if (sent.send_errno != 0) {
      refused += sent.unsent.size();
      return;
    }
    for (const auto& [w, errnum] : sent.verdicts) refused += errnum != 0;
  }
};

std::optional<Writer> make_writer() {
  auto sock = nl::NlSock::make("Netlink Write");
  if (!sock || !sock->bind_port_id()) return std::nullopt;
  return Writer{std::move(*sock), KernelWriteBatch(nullptr)};
}

KernelWrite add_of(std::uint32_t i, IntfId r0) {
  const Ipv4Nh nh{r0, base::Ipv4Addr(10, 0, 0, static_cast<std::uint8_t>(2 + i % 16))};
  return KernelWrite{KernelWrite::Kind::Add, false, Ipv4Route{prefix26(i), {nh}}};
}

KernelWrite del_of(std::uint32_t i) { return KernelWrite{KernelWrite::Kind::Del, false, Ipv4Route{prefix26(i), {}}}; }

// One phase (adds or deletes) in `order`, timed.
void run_order(benchmark::State& state, bool del) {
  base::log::configure("off", base::log::Style::Never);
  if (!enter_namespace(state)) return;
  const auto n = static_cast<std::uint32_t>(state.range(0));
  const auto order = static_cast<Order>(state.range(1));
  state.SetLabel(ORDER_NAMES[order]);
  const IntfId r0(if_nametoindex("r0"));
  auto writer = make_writer();
  if (!writer) {
    state.SkipWithError("cannot open the netlink write socket");
    return;
  }
  const std::vector<std::uint32_t> idx = order_of(order, n);
  double wall = 0;
  double sys = 0;
  for (auto _ : state) {
    sh("ip route flush proto 73");
    if (del) {
      for (std::uint32_t i = 0; i < n; ++i) writer->push(add_of(i, r0));
      writer->flush();
      if (proto73_count() != n) state.SkipWithError("not every route reached the kernel");
    }
    const auto t0 = std::chrono::steady_clock::now();
    const double s0 = thread_sys_s();
    for (const std::uint32_t i : idx) writer->push(del ? del_of(i) : add_of(i, r0));
    writer->flush();
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    sys += thread_sys_s() - s0;
    wall += took;
    state.SetIterationTime(took);
    if (proto73_count() != (del ? 0 : n)) state.SkipWithError("the kernel did not take every write");
  }
  sh("ip route flush proto 73");
  if (writer->refused != 0) state.SkipWithError("the kernel refused writes");
  const double iters = double(state.iterations());
  state.counters["routes"] = n;
  state.counters["wall_s"] = wall / iters;
  state.counters["sys_s"] = sys / iters;
  state.counters["sys_us_per_route"] = sys * 1e6 / iters / n;
}

void BM_KernelDelOrder(benchmark::State& state) { run_order(state, true); }
void BM_KernelAddOrder(benchmark::State& state) { run_order(state, false); }

void orders(benchmark::internal::Benchmark* b) {
  for (const std::int64_t n : {100'000, 131'072}) {
    for (int o = Prefix; o <= Queue; ++o) b->Args({n, o});
  }
}

}  // namespace

BENCHMARK(BM_KernelDelOrder)->Apply(orders)->ArgNames({"n", "order"})->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_KernelAddOrder)->Apply(orders)->ArgNames({"n", "order"})->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
