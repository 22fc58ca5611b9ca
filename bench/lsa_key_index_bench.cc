// The two indexes keyed by the LSA key that grow with a database, both
// served by base::ProbeTable, at N AS-external keys (16 advertising
// routers). Reports the time per key and the heap per key of each whole
// index.
//
// BM_ExternalIndex/note_forget/N: N keys noted into an empty external
// index, each noted again (a lookup of a present key), then all forgotten.
//
// BM_LsReqList/exchange/N: N requests appended to an empty LS request
// list, each looked up and marked answered as a flooded LSA would be, and
// the answered ones removed after every 64 (a pass of LS Updates), as a
// database exchange of N LSAs does.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdint>
#include <vector>

#include "base/src/log.h"
#include "src/ospf/ospf_lsreq.h"
#include "src/ospf/route/extern_index.h"

namespace {

using packet::ospf::LinkStateId;
using packet::ospf::LsaSeqNum;
using packet::ospf::RouterId;
using packet::ospfv2::LsaHdr;
using packet::ospfv2::LsaHdrKey;
using packet::ospfv2::LsaType;
using packet::ospfv2::Opts;

std::size_t heap_in_use() { return mallinfo2().uordblks; }

RouterId asbr(std::uint32_t i) { return RouterId(base::Ipv4Addr(10, 0, 1, static_cast<std::uint8_t>(1 + i % 16))); }
LinkStateId ext_id(std::uint32_t i) { return LinkStateId(base::Ipv4Addr(0x20000000 + (i << 8))); }

std::vector<LsaHdrKey> keys(std::uint32_t n) {
  std::vector<LsaHdrKey> out;
  out.reserve(n);
  for (std::uint32_t i = 0; i < n; ++i) out.push_back(LsaHdrKey{LsaType::AsExternal, ext_id(i), asbr(i)});
  return out;
}

void BM_ExternalIndex(benchmark::State& state) {
  const auto n = static_cast<std::uint32_t>(state.range(0));
  const std::vector<LsaHdrKey> ks = keys(n);
  double bytes = 0;
  for (auto _ : state) {
    quarnrtd::ospf::route::ExternalIndex ix;
    const std::size_t m0 = heap_in_use();
    for (const auto& k : ks) ix.note(k, base::Ipv4Addr(0));
    state.PauseTiming();
    bytes = double(heap_in_use() - m0) / n;
    state.ResumeTiming();
    for (const auto& k : ks) ix.note(k, base::Ipv4Addr(0));
    for (const auto& k : ks) ix.forget(k);
    // The loop goes on after an error, and Google Benchmark refuses to
    // pause the timer of a failed run.
    if (ix.size() != 0) {
      state.SkipWithError("keys left");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * n);
  state.counters["bytes_per_key"] = bytes;
}

void BM_LsReqList(benchmark::State& state) {
  base::log::configure("off", base::log::Style::Never);
  const auto n = static_cast<std::uint32_t>(state.range(0));
  std::vector<LsaHdr> hdrs;
  hdrs.reserve(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    hdrs.push_back(LsaHdr::make_plain(1, Opts::E, LsaType::AsExternal, ext_id(i), asbr(i), LsaSeqNum(-0x7FFFFFFF),
                                      0, 36));
  }
  double bytes = 0;
  for (auto _ : state) {
    quarnrtd::ospf::LsReqList l;
    const std::size_t m0 = heap_in_use();
    for (const auto& h : hdrs) l.push_back(h);
    state.PauseTiming();
    bytes = double(heap_in_use() - m0) / n;
    state.ResumeTiming();
    std::size_t removed = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
      l.visit_items_of(hdrs[i].key(), [&](quarnrtd::ospf::LsReqList::iterator it) {
        l.mark_received(it);
        return false;
      });
      if (i % 64 == 63 || i + 1 == n) removed += l.remove_received();
    }
    if (removed != n || !l.is_empty()) {
      state.SkipWithError("not every request was answered");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * n);
  state.counters["bytes_per_key"] = bytes;
}

}  // namespace

BENCHMARK(BM_ExternalIndex)->Name("BM_ExternalIndex/note_forget")->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LsReqList)->Name("BM_LsReqList/exchange")->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
