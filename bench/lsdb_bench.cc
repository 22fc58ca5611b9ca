// The link-state database's cost at scale, with N AS-external LSAs (the
// one scope that grows to hundreds of thousands of entries).
//
// BM_LsDb/install/N: N received AS-external LSAs (16 advertising routers)
// installed one by one into an empty AS database. Reports the time per
// LSA (items processed), and the heap per LSA: of the database alone
// (item, hash node, attend-time index entry) and with the LSA record.
// BM_LsDb/install_received/N: the same with LSAs read from their bytes,
// as a neighbour's arrive (each keeps the bytes it arrived in): the LSAs
// a database holds at scale.
//
// BM_LsDb/refresh/N: a database of N own AS-external LSAs; each iteration
// re-installs every one as its next instance (sequence + 1, same
// contents), as the ageing walk's refresh does (TxOriginRefreshTimer),
// with the clock stepped 10 s past the previous install so that
// MinLSInterval suppresses none. Every install replaces the item, its
// attend-time index entry and, for the LSA that set it, the next walk.
//
// BM_LsDb/walk_idle/N: a database of N received AS-external LSAs, none
// due; each iteration is what every main-loop pass asks of it (is a walk
// due? then walk). The time must not depend on N.
//
// BM_LsDb/walk_due/N: the same database with all N dead (MaxAge): one
// walk lists the first WALK_SLICE of them. Reports the time per listed
// LSA.
//
// BM_LsDb/withdraw/N: what the database does when a neighbour flushes
// all N of its AS-external LSAs: each flushed instance (next sequence
// number, MaxAge) installed, one walk that lists them dead, and each
// removed, last listed first, as the owner's reap does (walk by walk, as
// many as the slices take). Reports the time per LSA.
//
// Every step is a hash lookup or an O(1) index change, so nothing but the
// memory hierarchy makes the time per LSA grow with N; BM_HashMapBaseline
// measures that share.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/src/log.h"
#include "base/src/node_pool.h"
#include "bufrw/src/bufrw.h"
#include "src/core/constant.h"
#include "src/ospf/ls_db.h"
#include "src/ospf/lsa.h"

namespace {

using namespace std::chrono_literals;
using quarnrtd::MonoClock;
using quarnrtd::MonoInstant;
using quarnrtd::ospf::CreatedBy;
using quarnrtd::ospf::FloodAction;
using quarnrtd::ospf::Lsa;
using quarnrtd::ospf::LsaBody;
using quarnrtd::ospf::LsDb;
using quarnrtd::ospf::LsDbScope;
using packet::ospf::AsExternalLsa;
using packet::ospf::AsExtMetricOpts;
using packet::ospf::LinkStateId;
using packet::ospf::LsaSeqNum;
using packet::ospf::Metric;
using packet::ospf::RouterId;
using packet::ospfv2::LsaHdr;
using packet::ospfv2::LsaType;
using packet::ospfv2::Opts;

constexpr std::int32_t SEQ1 = -0x7FFFFFFF;  // 0x80000001

// The heap in use, with the nodes in use of node pools, which malloc does
// not see (their slabs stay mapped from one iteration to the next).
std::size_t heap_in_use() { return mallinfo2().uordblks + base::node_pool_used_bytes(); }

// The i-th external /24 (from 32.0.0.0 up), advertised by `adv`; its
// checksum computed when it is written out unless one is given.
std::shared_ptr<Lsa> ext_lsa(std::uint32_t i, RouterId adv, std::int32_t seq,
                             std::optional<std::uint16_t> checksum) {
  LsaBody body = LsaBody::as_external({AsExternalLsa{base::Ipv4Addr(255, 255, 255, 0), AsExtMetricOpts::E_TYPE_2,
                                                     Metric(20), base::Ipv4Addr(0), i}});
  return Lsa::make(LsaHdr::make_plain(1, Opts::E, LsaType::AsExternal, LinkStateId(base::Ipv4Addr(0x20000000 + (i << 8))),
                                      adv, LsaSeqNum(seq), checksum, 20 + 16),
                   std::move(body));
}
std::shared_ptr<Lsa> ext_lsa(std::uint32_t i, RouterId adv, std::int32_t seq) {
  return ext_lsa(i, adv, seq, static_cast<std::uint16_t>(i));
}

// The same LSA as a neighbour's arrives: written out and read back.
std::shared_ptr<Lsa> ext_lsa_received(std::uint32_t i, RouterId adv, std::int32_t seq) {
  const auto own = ext_lsa(i, adv, seq, std::nullopt);
  bufrw::BufRw out = bufrw::BufRw::new_write(own->hdr.lsa_len);
  if (!own->lsa_to_buf_inc_age(out).ok()) return nullptr;
  const auto bytes = out.get_payload();
  bufrw::BufRw in = bufrw::BufRw::new_read(bytes.size());
  std::copy(bytes.begin(), bytes.end(), in.raw_mut().begin());
  in.set_payload_raw(bytes.size());
  auto r = Lsa::new_from_buf(in);
  return r.ok() ? *r : nullptr;
}

RouterId asbr(std::uint32_t i) { return RouterId(base::Ipv4Addr(10, 0, 1, static_cast<std::uint8_t>(1 + i % 16))); }
const RouterId US(base::Ipv4Addr(10, 0, 0, 1));

// A clock the benchmark steps.
struct StepClock {
  std::shared_ptr<MonoInstant> now = std::make_shared<MonoInstant>(MonoInstant{} + 1000s);
  MonoClock clock() const {
    auto n = now;
    return [n] { return *n; };
  }
};

template <bool Received>
void BM_LsDbInstall(benchmark::State& state) {
  base::log::configure("off", base::log::Style::Never);
  const auto n = static_cast<std::uint32_t>(state.range(0));
  double db_bytes = 0;
  double total_bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    StepClock clk;
    const std::size_t m0 = heap_in_use();
    std::vector<std::shared_ptr<Lsa>> lsas;
    lsas.reserve(n);
    for (std::uint32_t i = 0; i < n; ++i) {
      lsas.push_back(Received ? ext_lsa_received(i, asbr(i), SEQ1) : ext_lsa(i, asbr(i), SEQ1));
    }
    const std::size_t m1 = heap_in_use();
    auto db = std::make_unique<LsDb>(LsDbScope::as(), clk.clock());
    state.ResumeTiming();

    for (const auto& l : lsas) {
      auto r = db->item_amend(l, nullptr, CreatedBy::RxNotOrigin, false);
      benchmark::DoNotOptimize(r);
    }

    state.PauseTiming();
    // Google Benchmark refuses to resume the timer of a failed run.
    if (db->len() != n) {
      state.SkipWithError("not every LSA was installed");
      break;
    }
    if (Received && !lsas.front()->is_received()) {
      state.SkipWithError("not read from bytes");
      break;
    }
    const std::size_t m2 = heap_in_use();
    // The list that held the LSAs before the database did is not part of
    // what an LSA costs.
    const double list_bytes = double(lsas.capacity() * sizeof(lsas[0]));
    db_bytes = double(m2 - m1) / n;
    total_bytes = (double(m2 - m0) - list_bytes) / n;
    db.reset();
    lsas = {};
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * n);
  state.counters["db_bytes_per_lsa"] = db_bytes;
  state.counters["bytes_per_lsa"] = total_bytes;
}

void BM_LsDbRefresh(benchmark::State& state) {
  base::log::configure("off", base::log::Style::Never);
  const auto n = static_cast<std::uint32_t>(state.range(0));
  StepClock clk;
  LsDb db(LsDbScope::as(), clk.clock());
  for (std::uint32_t i = 0; i < n; ++i) db.item_amend(ext_lsa(i, US, SEQ1), nullptr, CreatedBy::TxOriginNew, false);
  std::int32_t seq = SEQ1;
  std::vector<std::shared_ptr<Lsa>> next;
  next.reserve(n);
  std::uint64_t flooded = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ++seq;
    next.clear();
    for (std::uint32_t i = 0; i < n; ++i) next.push_back(ext_lsa(i, US, seq));
    *clk.now += 10s;
    state.ResumeTiming();

    for (const auto& l : next) {
      auto r = db.item_amend(l, nullptr, CreatedBy::TxOriginRefreshTimer, false);
      flooded += r.flood_lsa != nullptr;
      benchmark::DoNotOptimize(r);
    }
  }
  if (flooded != static_cast<std::uint64_t>(state.iterations()) * n) state.SkipWithError("an instance was suppressed");
  if (db.op().suppressed_lsa_count != 0) state.SkipWithError("suppressed");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * n);
}

void BM_LsDbWalkIdle(benchmark::State& state) {
  base::log::configure("off", base::log::Style::Never);
  const auto n = static_cast<std::uint32_t>(state.range(0));
  StepClock clk;
  LsDb db(LsDbScope::as(), clk.clock());
  for (std::uint32_t i = 0; i < n; ++i) db.item_amend(ext_lsa(i, asbr(i), SEQ1), nullptr, CreatedBy::RxNotOrigin, false);
  *clk.now += 600s;
  for (auto _ : state) {
    auto w = db.walk();
    benchmark::DoNotOptimize(w);
  }
  if (db.len() != n) state.SkipWithError("not every LSA was installed");
}

void BM_LsDbWalkDue(benchmark::State& state) {
  base::log::configure("off", base::log::Style::Never);
  const auto n = static_cast<std::uint32_t>(state.range(0));
  StepClock clk;
  LsDb db(LsDbScope::as(), clk.clock());
  for (std::uint32_t i = 0; i < n; ++i) db.item_amend(ext_lsa(i, asbr(i), SEQ1), nullptr, CreatedBy::RxNotOrigin, false);
  *clk.now += 3600s;
  std::size_t listed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Dead items stay until the owner reaps them: each walk lists them
    // again once it is due.
    db.reschedule_next_walk(0s, ext_lsa(0, asbr(0), SEQ1)->hdr.key());
    *clk.now += 1s;
    state.ResumeTiming();
    auto w = db.walk();
    listed = w.max_age.size();
    benchmark::DoNotOptimize(w);
  }
  const std::size_t slice = std::min<std::size_t>(n, quarnrtd::constant::ospf_const::ls_db::WALK_SLICE);
  if (listed != slice) state.SkipWithError("a walk missed dead LSAs");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * slice));
}

void BM_LsDbWithdraw(benchmark::State& state) {
  base::log::configure("off", base::log::Style::Never);
  const auto n = static_cast<std::uint32_t>(state.range(0));
  StepClock clk;
  std::vector<std::shared_ptr<Lsa>> flushed;
  flushed.reserve(n);
  for (auto _ : state) {
    state.PauseTiming();
    auto db = std::make_unique<LsDb>(LsDbScope::as(), clk.clock());
    for (std::uint32_t i = 0; i < n; ++i) {
      db->item_amend(ext_lsa(i, asbr(i), SEQ1), nullptr, CreatedBy::RxNotOrigin, false);
    }
    flushed.clear();
    for (std::uint32_t i = 0; i < n; ++i) {
      flushed.push_back(ext_lsa(i, asbr(i), SEQ1 + 1));
      flushed.back()->hdr.lsa_age_set(packet::ospfv2::MAX_AGE);
    }
    *clk.now += 2s;
    state.ResumeTiming();

    for (const auto& l : flushed) {
      auto r = db->item_amend(l, nullptr, CreatedBy::RxNotOrigin, false);
      benchmark::DoNotOptimize(r);
    }
    *clk.now += 2s;
    std::size_t listed = 0;
    while (db->walk_requried()) {
      const auto w = db->walk();
      listed += w.max_age.size();
      for (auto it = w.max_age.rbegin(); it != w.max_age.rend(); ++it) {
        auto gone = db->item_remove((*it)->hdr.key());
        benchmark::DoNotOptimize(gone);
      }
    }

    state.PauseTiming();
    if (listed != n || db->len() != 0) {
      state.SkipWithError("not every LSA was withdrawn");
      break;
    }
    db.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * n);
}

// The same keys put into a bare hash map of small records: on this
// machine a hash table's cost per entry grows once the table outgrows the
// caches, and this case shows how much of the database's growth is that.
void BM_HashMapBaseline(benchmark::State& state) {
  const auto n = static_cast<std::uint32_t>(state.range(0));
  struct Rec {
    std::shared_ptr<Lsa> lsa;
    MonoInstant a, b;
  };
  std::vector<std::shared_ptr<Lsa>> lsas;
  lsas.reserve(n);
  for (std::uint32_t i = 0; i < n; ++i) lsas.push_back(ext_lsa(i, asbr(i), SEQ1));
  for (auto _ : state) {
    state.PauseTiming();
    auto m = std::make_unique<std::unordered_map<packet::ospfv2::LsaHdrKey, Rec>>();
    state.ResumeTiming();
    for (const auto& l : lsas) m->try_emplace(l->hdr.key(), Rec{l, {}, {}});
    state.PauseTiming();
    m.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * n);
}

[[maybe_unused]] const auto* const baseline_bench =
    benchmark::RegisterBenchmark("BM_HashMapBaseline/install", BM_HashMapBaseline)
        ->Arg(10'000)
        ->Arg(100'000)
        ->Arg(1'000'000)
        ->Unit(benchmark::kMillisecond);
[[maybe_unused]] const auto* const install_bench = benchmark::RegisterBenchmark("BM_LsDb/install", BM_LsDbInstall<false>)
                                                       ->Arg(10'000)
                                                       ->Arg(100'000)
                                                       ->Arg(1'000'000)
                                                       ->Unit(benchmark::kMillisecond);
[[maybe_unused]] const auto* const install_received_bench =
    benchmark::RegisterBenchmark("BM_LsDb/install_received", BM_LsDbInstall<true>)
        ->Arg(10'000)
        ->Arg(100'000)
        ->Arg(1'000'000)
        ->Unit(benchmark::kMillisecond);
[[maybe_unused]] const auto* const refresh_bench = benchmark::RegisterBenchmark("BM_LsDb/refresh", BM_LsDbRefresh)
                                                       ->Arg(10'000)
                                                       ->Arg(100'000)
                                                       ->Arg(1'000'000)
                                                       ->Unit(benchmark::kMillisecond);
[[maybe_unused]] const auto* const walk_idle_bench = benchmark::RegisterBenchmark("BM_LsDb/walk_idle", BM_LsDbWalkIdle)
                                                         ->Arg(1'000)
                                                         ->Arg(100'000);
[[maybe_unused]] const auto* const walk_due_bench = benchmark::RegisterBenchmark("BM_LsDb/walk_due", BM_LsDbWalkDue)
                                                        ->Arg(10'000)
                                                        ->Arg(100'000)
                                                        ->Unit(benchmark::kMillisecond);
[[maybe_unused]] const auto* const withdraw_bench = benchmark::RegisterBenchmark("BM_LsDb/withdraw", BM_LsDbWithdraw)
                                                        ->Arg(10'000)
                                                        ->Arg(131'072)
                                                        ->Unit(benchmark::kMillisecond);

}  // namespace
