// The network route table's cost at scale: 100,000 inter-area and
// external paths of 1,000 routers (500 area border routers and 500 AS
// boundary routers, 100 prefixes each, every prefix its own /24).
//
// BM_RouteTable/amend/N: N paths amended one by one into an empty table
// (half summary_add, half as_external_add), as the inter-area and
// AS-external calculations do after a full database exchange. Reports the
// time per path (items processed).
//
// BM_RouteTable/abr_del/N: on that table (after an epoch), abr_del of one
// area border router holding 100 paths, as the router table's epoch asks
// when the router becomes unreachable. The reverse index names the 100
// prefixes, so the cost depends on the router's paths, not on N: it must
// stay far below 1% of the amend case. Between iterations the router's
// paths are put back, untimed.
//
// BM_RouteTable/asbr_del/N: the same for one AS boundary router. Its
// deletion is sliced: asbr_del notes the router's prefixes and the loop
// passes drop their paths AS_EXTERNAL_SLICE prefixes at a time
// (asbr_del_slice); the time covers the note and every slice until none
// is pending.
//
// BM_RouteTable/requeue_externals/N: an instance whose AS database holds
// N AS-external LSAs of N/100 AS boundary routers (100 each), all taken
// once by the AS-external calculation; 100 of those routers change, and
// their 10,000 LSAs are queued again for the calculation, as the router
// epoch asks. The external index names them and they are queued by key
// (the calculation looks each up as it takes it, in its slices), so the
// time depends on the changed routers' LSAs, not on N (compare N = 10,000
// and 100,000).
// Between iterations the queue is emptied, untimed.
//
// BM_RouteTable/epoch_full/N: the network epoch of an OSPF instance over N
// external paths that all changed (N/100 ASBRs, 100 prefixes each), as
// after a full database exchange. BM_RouteTable/epoch_incremental/N: the
// epoch after one of those paths changed in a settled table; it visits
// only that prefix, so it must stay under 1% of the full case.
//
// BM_RouteTable/bytes_per_route/N: what one route costs the table once the
// epoch has run, in heap bytes as the allocator counts them (headers and
// rounding included): counter `external`, N external /24s of one path each
// (N/100 ASBRs); counter `intra_area`, N intra-area /32s of two next hops
// each. A size, not a time: one iteration.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/src/log.h"
#include "packet/src/ospf.h"
#include "packet/src/ospfv2.h"
#include "src/config/config.h"
#include "src/core/internal_event.h"
#include "src/ospf/lsa.h"
#include "src/ospf/ospf_inst.h"
#include "src/ospf/route/network.h"

namespace {

using packet::ospf::AreaId;
using packet::ospf::IntfId;
using packet::ospf::Metric;
using packet::ospf::RouterId;
using quarnrtd::ospf::route::Ipv4PathCmn;
using quarnrtd::ospf::route::PathType;
using quarnrtd::ospf::route::network::Ipv4RouteDb;
namespace status = quarnrtd::ospf::route::network::ipv4_route_db_status;

constexpr std::uint32_t PATHS_PER_ROUTER = 100;

RouterId abr(std::uint32_t i) { return RouterId(base::Ipv4Addr(0x0A010000u + 1 + i)); }
RouterId asbr(std::uint32_t i) { return RouterId(base::Ipv4Addr(0x0A020000u + 1 + i)); }

struct Amendment {
  base::Ipv4Net prefix;
  PathType path_type;
  Ipv4PathCmn path;
};

// Path k of router r: inter-area prefixes from 10.0.0.0/24 up, external
// ones from 32.0.0.0/24 up.
Amendment inter_area(std::uint32_t r, std::uint32_t k) {
  const std::uint32_t i = r * PATHS_PER_ROUTER + k;
  return {*base::Ipv4Net::make(base::Ipv4Addr(0x0A000000u + (i << 8)), 24),
          PathType::inter_area(abr(r), AreaId::from_u32(r % 4)),
          Ipv4PathCmn{Metric(10 + k), {quarnrtd::rib::Ipv4Nh{IntfId(1 + r % 8), base::Ipv4Addr(0xC0000201u + r % 8)}},
                      AreaId::from_u32(r % 4)}};
}
Amendment external(std::uint32_t r, std::uint32_t k) {
  const std::uint32_t i = r * PATHS_PER_ROUTER + k;
  return {*base::Ipv4Net::make(base::Ipv4Addr(0x20000000u + (i << 8)), 24),
          r % 2 ? PathType::extern_type_1(asbr(r)) : PathType::extern_type_2(asbr(r)),
          Ipv4PathCmn{Metric(20), {quarnrtd::rib::Ipv4Nh{IntfId(1 + r % 8), base::Ipv4Addr(0xC0000201u + r % 8)}},
                      AreaId::from_u32(0)}};
}

// N amendments: N/2 inter-area over N/200 ABRs, N/2 external over N/200
// ASBRs.
std::vector<Amendment> workload(std::uint32_t n) {
  const std::uint32_t routers = n / 2 / PATHS_PER_ROUTER;
  std::vector<Amendment> out;
  out.reserve(n);
  for (std::uint32_t r = 0; r < routers; ++r)
    for (std::uint32_t k = 0; k < PATHS_PER_ROUTER; ++k) out.push_back(inter_area(r, k));
  for (std::uint32_t r = 0; r < routers; ++r)
    for (std::uint32_t k = 0; k < PATHS_PER_ROUTER; ++k) out.push_back(external(r, k));
  return out;
}

void apply(Ipv4RouteDb& t, Amendment a) {
  if (a.path_type.kind == PathType::Kind::IntraArea) {
    t.spf_add(a.prefix, a.path_type, std::move(a.path));
  } else if (a.path_type.is_external()) {
    t.as_external_add(a.prefix, a.path_type, std::move(a.path));
  } else {
    t.summary_add(a.prefix, a.path_type, std::move(a.path));
  }
}

// What the epoch leaves for this table: nothing pending, a new epoch.
void settle(Ipv4RouteDb& t) {
  t.take_dirty();
  t.status = status::EMPTY;
  t.epoch.next_epoch();
}

void BM_RouteTableAmend(benchmark::State& state) {
  base::log::configure("off", base::log::Style::Never);
  const auto n = static_cast<std::uint32_t>(state.range(0));
  const std::vector<Amendment> all = workload(n);
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<Amendment> batch = all;
    auto t = std::make_unique<Ipv4RouteDb>(Ipv4RouteDb::make());
    state.ResumeTiming();

    for (auto& a : batch) apply(*t, std::move(a));

    state.PauseTiming();
    if (t->db.size() != n || t->dirty().size() != n) {
      state.SkipWithError("not every path was stored");
      break;
    }
    t.reset();
    batch = {};
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * n);
}

// Removal of one router's 100 paths from the full table, by `del`.
template <class Del>
void router_del(benchmark::State& state, bool border, Del del) {
  base::log::configure("off", base::log::Style::Never);
  const auto n = static_cast<std::uint32_t>(state.range(0));
  Ipv4RouteDb t = Ipv4RouteDb::make();
  for (auto& a : workload(n)) apply(t, std::move(a));
  settle(t);
  const std::uint32_t victim = 7;
  const RouterId id = border ? abr(victim) : asbr(victim);
  const std::vector<RouterId> ids{id};
  for (auto _ : state) {
    state.PauseTiming();
    for (std::uint32_t k = 0; k < PATHS_PER_ROUTER; ++k) apply(t, border ? inter_area(victim, k) : external(victim, k));
    settle(t);
    state.ResumeTiming();

    del(t, ids);

    state.PauseTiming();
    if (t.dirty().size() != PATHS_PER_ROUTER) {
      // Google Benchmark refuses to resume the timer of a failed run.
      state.SkipWithError("abr_del/asbr_del touched the wrong entries");
      break;
    }
    state.ResumeTiming();
  }
  if ((border ? t.abr_index() : t.asbr_index()).count(id)) state.SkipWithError("the router is still indexed");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * PATHS_PER_ROUTER);
}

void BM_RouteTableAbrDel(benchmark::State& state) {
  router_del(state, true, [](Ipv4RouteDb& t, const std::vector<RouterId>& ids) { t.abr_del(ids); });
}
void BM_RouteTableAsbrDel(benchmark::State& state) {
  router_del(state, false, [](Ipv4RouteDb& t, const std::vector<RouterId>& ids) {
    t.asbr_del(ids);
    // As the loop passes drive it, a slice each.
    while (t.asbr_del_pending()) t.asbr_del_slice(quarnrtd::ospf::AS_EXTERNAL_SLICE);
  });
}

// The k-th external /24 of AS boundary router r (from 64.0.0.0 up).
std::shared_ptr<quarnrtd::ospf::Lsa> external_lsa(std::uint32_t r, std::uint32_t k) {
  using namespace packet::ospf;
  using packet::ospfv2::LsaHdr;
  const std::uint32_t i = r * PATHS_PER_ROUTER + k;
  quarnrtd::ospf::LsaBody body = quarnrtd::ospf::LsaBody::as_external(
      {AsExternalLsa{base::Ipv4Addr(255, 255, 255, 0), AsExtMetricOpts::E_TYPE_2, Metric(20), base::Ipv4Addr(0), 0}});
  return quarnrtd::ospf::Lsa::make(
      LsaHdr::make_plain(1, packet::ospfv2::Opts::E, packet::ospfv2::LsaType::AsExternal,
                         LinkStateId(base::Ipv4Addr(0x40000000u + (i << 8))), asbr(r), LsaSeqNum(-0x7FFFFFFF), 0, 36),
      std::move(body));
}

void BM_RouteTableRequeueExternals(benchmark::State& state) {
  base::log::configure("off", base::log::Style::Never);
  const auto n = static_cast<std::uint32_t>(state.range(0));
  const std::uint32_t routers = n / PATHS_PER_ROUTER;
  constexpr std::uint32_t CHANGED = 100;
  quarnrtd::ospf::OspfInst inst;
  for (std::uint32_t r = 0; r < routers; ++r) {
    for (std::uint32_t k = 0; k < PATHS_PER_ROUTER; ++k) {
      auto lsa = external_lsa(r, k);
      (void)inst.solo.as_ls_db.item_amend(lsa, nullptr, quarnrtd::ospf::CreatedBy::RxNotOrigin, false);
      inst.rw.incr_as_lsas.push_back(std::move(lsa));
    }
  }
  // Taken once by the calculation (no ASBR is reachable: no path).
  {
    std::size_t budget = std::numeric_limits<std::size_t>::max();
    inst.as_external_incremental(budget, std::chrono::steady_clock::time_point::max());
  }
  if (inst.solo.external_index.size() != n) state.SkipWithError("not every LSA was indexed");
  // Changed routers spread over the whole table.
  std::vector<RouterId> changed;
  for (std::uint32_t c = 0; c < CHANGED; ++c) changed.push_back(asbr(c * (routers / CHANGED)));
  for (auto _ : state) {
    const bool queued = inst.requeue_externals_of(changed);
    benchmark::DoNotOptimize(queued);

    state.PauseTiming();
    if (inst.rw.incr_as_keys.size() != CHANGED * PATHS_PER_ROUTER) {
      state.SkipWithError("wrong LSAs queued");
      break;
    }
    inst.rw.incr_as_keys.clear();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * CHANGED * PATHS_PER_ROUTER);
}

[[maybe_unused]] const auto* const amend_bench = benchmark::RegisterBenchmark("BM_RouteTable/amend", BM_RouteTableAmend)
                                                     ->Arg(100'000)
                                                     ->Unit(benchmark::kMillisecond);
[[maybe_unused]] const auto* const abr_del_bench =
    benchmark::RegisterBenchmark("BM_RouteTable/abr_del", BM_RouteTableAbrDel)
        ->Arg(100'000)
        ->Unit(benchmark::kMicrosecond);
[[maybe_unused]] const auto* const asbr_del_bench =
    benchmark::RegisterBenchmark("BM_RouteTable/asbr_del", BM_RouteTableAsbrDel)
        ->Arg(100'000)
        ->Unit(benchmark::kMicrosecond);
[[maybe_unused]] const auto* const requeue_externals_bench =
    benchmark::RegisterBenchmark("BM_RouteTable/requeue_externals", BM_RouteTableRequeueExternals)
        ->Arg(10'000)
        ->Arg(100'000)
        ->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------- epochs

// An instance with area 0 only; its table is the one the epochs run on.
quarnrtd::ospf::OspfInst epoch_inst() {
  quarnrtd::config::OspfV2 conf;
  quarnrtd::config::OspfArea a0;
  a0.area_id = AreaId::from_u32(0);
  conf.areas.push_back(a0);
  return quarnrtd::ospf::OspfInst::make(RouterId(base::Ipv4Addr(0x0AFF0001u)), conf,
                                        quarnrtd::InternalEventQueue::make());
}

// N external paths over N/100 ASBRs.
std::vector<Amendment> externals(std::uint32_t n) {
  std::vector<Amendment> out;
  out.reserve(n);
  for (std::uint32_t r = 0; r < n / PATHS_PER_ROUTER; ++r)
    for (std::uint32_t k = 0; k < PATHS_PER_ROUTER; ++k) out.push_back(external(r, k));
  return out;
}

void BM_RouteTableEpochFull(benchmark::State& state) {
  base::log::configure("off", base::log::Style::Never);
  const auto n = static_cast<std::uint32_t>(state.range(0));
  const std::vector<Amendment> all = externals(n);
  for (auto _ : state) {
    state.PauseTiming();
    auto inst = std::make_unique<quarnrtd::ospf::OspfInst>(epoch_inst());
    for (Amendment a : all) apply(inst->solo.ipv4_routes, std::move(a));
    state.ResumeTiming();

    const auto signals = inst->solo.ipv4_routes.update_epoch(*inst);

    state.PauseTiming();
    if (signals.size() != n) {
      state.SkipWithError("the epoch did not signal every route");
      break;
    }
    inst.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * n);
}

void BM_RouteTableEpochIncremental(benchmark::State& state) {
  base::log::configure("off", base::log::Style::Never);
  const auto n = static_cast<std::uint32_t>(state.range(0));
  auto inst = std::make_unique<quarnrtd::ospf::OspfInst>(epoch_inst());
  Ipv4RouteDb& t = inst->solo.ipv4_routes;
  for (Amendment a : externals(n)) apply(t, std::move(a));
  (void)t.update_epoch(*inst);
  std::uint32_t turn = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // One path of one ASBR moves to another next hop and back: one prefix
    // to revisit, one route to signal.
    Amendment a = external(7, 42);
    if (++turn % 2) a.path.ipv4_nhs = {quarnrtd::rib::Ipv4Nh{IntfId(9), base::Ipv4Addr(0xC0000209u)}};
    apply(t, std::move(a));
    state.ResumeTiming();

    const auto signals = t.update_epoch(*inst);

    state.PauseTiming();
    if (signals.size() != 1) {
      state.SkipWithError(("the epoch signalled " + std::to_string(signals.size()) + " routes, not 1").c_str());
      break;
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

[[maybe_unused]] const auto* const epoch_full_bench =
    benchmark::RegisterBenchmark("BM_RouteTable/epoch_full", BM_RouteTableEpochFull)
        ->Arg(100'000)
        ->Unit(benchmark::kMillisecond);
[[maybe_unused]] const auto* const epoch_incremental_bench =
    benchmark::RegisterBenchmark("BM_RouteTable/epoch_incremental", BM_RouteTableEpochIncremental)
        ->Arg(100'000)
        ->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------- size

// Heap bytes in use, allocator overhead included.
std::size_t heap_in_use() {
  const struct mallinfo2 mi = ::mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

// The i-th intra-area /32 (from 11.0.0.0 up), reached over two next hops.
Amendment intra_area_host(std::uint32_t i) {
  return {*base::Ipv4Net::make(base::Ipv4Addr(0x0B000000u + i), 32),
          PathType::intra_area(AreaId::from_u32(0), quarnrtd::ospf::route::intra_area_type::REMOTE_STUB_NETWORK),
          Ipv4PathCmn{Metric(10 + i % 7),
                      {quarnrtd::rib::Ipv4Nh{IntfId(1), base::Ipv4Addr(0xC0000201u)},
                       quarnrtd::rib::Ipv4Nh{IntfId(2), base::Ipv4Addr(0xC0000202u)}},
                      AreaId::from_u32(0)}};
}

// Heap bytes per route of a table filled with `all` and evaluated.
double table_bytes_per_route(const std::vector<Amendment>& all) {
  auto inst = std::make_unique<quarnrtd::ospf::OspfInst>(epoch_inst());
  const std::size_t empty = heap_in_use();
  for (const Amendment& a : all) apply(inst->solo.ipv4_routes, a);
  if (inst->solo.ipv4_routes.update_epoch(*inst).size() != all.size()) return -1;
  return static_cast<double>(heap_in_use() - empty) / static_cast<double>(all.size());
}

void BM_RouteTableBytesPerRoute(benchmark::State& state) {
  base::log::configure("off", base::log::Style::Never);
  const auto n = static_cast<std::uint32_t>(state.range(0));
  std::vector<Amendment> intra;
  intra.reserve(n);
  for (std::uint32_t i = 0; i < n; ++i) intra.push_back(intra_area_host(i));
  const std::vector<Amendment> ext = externals(n);
  double external_bytes = 0;
  double intra_bytes = 0;
  for (auto _ : state) {
    external_bytes = table_bytes_per_route(ext);
    intra_bytes = table_bytes_per_route(intra);
  }
  if (external_bytes < 0 || intra_bytes < 0) state.SkipWithError("the epoch did not signal every route");
  state.counters["external"] = external_bytes;
  state.counters["intra_area"] = intra_bytes;
}

[[maybe_unused]] const auto* const bytes_per_route_bench =
    benchmark::RegisterBenchmark("BM_RouteTable/bytes_per_route", BM_RouteTableBytesPerRoute)
        ->Arg(100'000)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);

}  // namespace
