// What the OSPF link-state database view costs to build, with N
// AS-external LSAs in the AS database (the scope that grows to tens of
// thousands of entries when a neighbour redistributes a large table).
//
// BM_ViewOspf/lsdb/N: the answer of the HTTP path /ospfv2/lsdb (headers,
// JSON lines, sorted): the snapshot with its age update, the sort, and one
// compact document per LSA. Reports the time per LSA and the answer's size.
//
// BM_ViewOspf/lsdb_detail/N: the whole LSAs as one array, sorted (the
// command socket's DETAIL form), the largest answer of the view. The array
// is built as one JSON tree before it is written, so at large N it pays
// for a tree far beyond the caches.
//
// BM_ViewOspf/lsdb_detail_lines/N: the same LSAs as JSON lines, one small
// tree per LSA, written as it is built.
//
// Apart from the sort, each is one pass over the database.
//
// BM_ViewOspf/lsdb_parts/N and BM_ViewOspf/routes_parts/N: the database
// listing of the first case and the network route listing (N routes) as
// the servers produce them, in parts: the snapshot's keys a slice of the
// table per part, then the records a bounded number per part. Besides the
// whole answer's time they report the parts and the longest part in
// microseconds (the median over the answers), the most one turn of the
// loop pays for the answer: a slice of the table or a part's records, not
// a walk of the whole table. (At 50,000 routes glibc's heap trimming now
// and then costs a write part a few milliseconds more.)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/src/log.h"
#include "src/ospf/ls_db.h"
#include "src/ospf/lsa.h"
#include "src/ospf/ospf_inst.h"
#include "src/ospf/route/network.h"
#include "src/view/op_cmd.h"
#include "src/view/view_ospf.h"

namespace {

using quarnrtd::Flags;
using quarnrtd::OspfV2Request;
using quarnrtd::ospf::CreatedBy;
using quarnrtd::ospf::Lsa;
using quarnrtd::ospf::LsaBody;
using quarnrtd::ospf::OspfInst;
using packet::ospf::AsExternalLsa;
using packet::ospf::AsExtMetricOpts;
using packet::ospf::LinkStateId;
using packet::ospf::LsaSeqNum;
using packet::ospf::Metric;
using packet::ospf::RouterId;
using packet::ospfv2::LsaHdr;
using packet::ospfv2::LsaType;
using packet::ospfv2::Opts;

// The i-th external /24 from 20.0.0.0 up, from one of 16 ASBRs, as a
// redistributing neighbour would send them.
std::shared_ptr<Lsa> ext_lsa(std::uint32_t i) {
  LsaBody body = LsaBody::as_external({AsExternalLsa{base::Ipv4Addr(255, 255, 255, 0), AsExtMetricOpts::E_TYPE_2,
                                                     Metric(20), base::Ipv4Addr(0), 0}});
  const RouterId adv(base::Ipv4Addr(10, 0, 1, static_cast<std::uint8_t>(1 + i % 16)));
  return Lsa::make(LsaHdr::make_plain(1, Opts::E, LsaType::AsExternal,
                                      LinkStateId(base::Ipv4Addr(0x14000000 + (i << 8))), adv,
                                      LsaSeqNum::from_bits(0x80000001), static_cast<std::uint16_t>(i), 20 + 16),
                   std::move(body));
}

void run(benchmark::State& state, Flags flags) {
  base::log::configure("off", base::log::Style::Never);
  const auto n = static_cast<std::uint32_t>(state.range(0));
  OspfInst inst;
  for (std::uint32_t i = 0; i < n; ++i) {
    inst.solo.as_ls_db.item_amend(ext_lsa(i), nullptr, CreatedBy::RxNotOrigin, false);
  }
  if (inst.solo.as_ls_db.len() != n) state.SkipWithError("not every LSA was installed");
  const OspfV2Request req{OspfV2Request::AsLsDb{}};
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = req.gen_json_string(flags, inst);
    if (!text) {
      state.SkipWithError("the view failed");
      break;
    }
    bytes = text->size();
    benchmark::DoNotOptimize(text);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * n);
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}

// The answer's parts, timed one by one.
void run_parts(benchmark::State& state, const OspfInst& inst, const OspfV2Request& req, std::uint32_t n) {
  const Flags flags = Flags::JSON_LINES | Flags::JSON_MACHINE | Flags::SORT;
  // Each answer's longest part; the median of them is reported, so that a
  // part the machine happened to preempt does not decide.
  std::vector<std::chrono::nanoseconds> longest;
  std::size_t parts = 0;
  std::size_t bytes = 0;
  std::string part;
  for (auto _ : state) {
    auto answer = req.gen_answer(flags, inst);
    if (!answer) {
      state.SkipWithError("the view failed");
      break;
    }
    parts = 0;
    bytes = answer->text.size();
    std::chrono::nanoseconds most{0};
    for (bool more = static_cast<bool>(answer->rest); more; ++parts) {
      part.clear();
      const auto t0 = std::chrono::steady_clock::now();
      more = answer->rest(part);
      most = std::max(most, std::chrono::steady_clock::now() - t0);
      bytes += part.size();
      benchmark::DoNotOptimize(part);
    }
    longest.push_back(most);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * n);
  state.counters["answer_bytes"] = static_cast<double>(bytes);
  state.counters["parts"] = static_cast<double>(parts);
  if (!longest.empty()) {
    std::nth_element(longest.begin(), longest.begin() + static_cast<std::ptrdiff_t>(longest.size() / 2), longest.end());
    state.counters["longest_part_us"] = static_cast<double>(longest[longest.size() / 2].count()) / 1000.0;
  }
}

void BM_ViewOspfLsdbParts(benchmark::State& state) {
  base::log::configure("off", base::log::Style::Never);
  const auto n = static_cast<std::uint32_t>(state.range(0));
  OspfInst inst;
  for (std::uint32_t i = 0; i < n; ++i) {
    inst.solo.as_ls_db.item_amend(ext_lsa(i), nullptr, CreatedBy::RxNotOrigin, false);
  }
  if (inst.solo.as_ls_db.len() != n) state.SkipWithError("not every LSA was installed");
  run_parts(state, inst, OspfV2Request{OspfV2Request::AsLsDb{}}, n);
}

// N /24 routes from 20.0.0.0 up, each with one next hop.
void BM_ViewOspfRoutesParts(benchmark::State& state) {
  base::log::configure("off", base::log::Style::Never);
  const auto n = static_cast<std::uint32_t>(state.range(0));
  OspfInst inst;
  for (std::uint32_t i = 0; i < n; ++i) {
    quarnrtd::ospf::route::network::Ipv4NetworkPath path;
    path.metric = Metric(20);
    path.ipv4_nhs = quarnrtd::rib::Ipv4Nhs({{packet::ospf::IntfId(3), base::Ipv4Addr(10, 0, 0, 2)}});
    quarnrtd::ospf::route::network::Ipv4PathEntry entry;
    entry.current_best_path = path;
    inst.solo.ipv4_routes.db[*base::Ipv4Net::make(base::Ipv4Addr(0x14000000 + (i << 8)), 24)] = entry;
  }
  run_parts(state, inst, OspfV2Request{OspfV2Request::NetworkRoutes{}}, n);
}

void BM_ViewOspfLsdb(benchmark::State& state) {
  run(state, Flags::JSON_LINES | Flags::JSON_MACHINE | Flags::SORT);
}
void BM_ViewOspfLsdbDetail(benchmark::State& state) { run(state, Flags::DETAIL | Flags::SORT); }
void BM_ViewOspfLsdbDetailLines(benchmark::State& state) {
  run(state, Flags::DETAIL | Flags::JSON_LINES | Flags::SORT);
}

[[maybe_unused]] const auto* const lsdb_bench = benchmark::RegisterBenchmark("BM_ViewOspf/lsdb", BM_ViewOspfLsdb)
                                                    ->Arg(5'000)
                                                    ->Arg(50'000)
                                                    ->Unit(benchmark::kMillisecond);
[[maybe_unused]] const auto* const lsdb_detail_bench =
    benchmark::RegisterBenchmark("BM_ViewOspf/lsdb_detail", BM_ViewOspfLsdbDetail)
        ->Arg(5'000)
        ->Arg(50'000)
        ->Unit(benchmark::kMillisecond);
[[maybe_unused]] const auto* const lsdb_detail_lines_bench =
    benchmark::RegisterBenchmark("BM_ViewOspf/lsdb_detail_lines", BM_ViewOspfLsdbDetailLines)
        ->Arg(5'000)
        ->Arg(50'000)
        ->Unit(benchmark::kMillisecond);

[[maybe_unused]] const auto* const lsdb_parts_bench =
    benchmark::RegisterBenchmark("BM_ViewOspf/lsdb_parts", BM_ViewOspfLsdbParts)
        ->Arg(5'000)
        ->Arg(50'000)
        ->Unit(benchmark::kMillisecond);
[[maybe_unused]] const auto* const routes_parts_bench =
    benchmark::RegisterBenchmark("BM_ViewOspf/routes_parts", BM_ViewOspfRoutesParts)
        ->Arg(5'000)
        ->Arg(50'000)
        ->Unit(benchmark::kMillisecond);

}  // namespace
