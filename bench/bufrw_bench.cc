// Pooled buffer costs on the packet path: a take and drop must not allocate,
// and a header prepend is a handful of stores.
#include <benchmark/benchmark.h>

#include "bufrw/src/bufrw.h"
#include "src/core/local.h"

namespace {

void BM_PoolDbTakeDropWrite1500(benchmark::State& state) {
  bufrw::BufRwPoolDb db("Bench");
  { auto warm = db.take_write(1500); }
  for (auto _ : state) {
    auto b = db.take_write(1500);
    benchmark::DoNotOptimize(b.raw().data());
  }
}
BENCHMARK(BM_PoolDbTakeDropWrite1500);

void BM_LocalTakeDropWrite1500(benchmark::State& state) {
  { auto warm = quarnrtd::local::ospf_buf_pool_take_write(1500); }
  for (auto _ : state) {
    auto b = quarnrtd::local::ospf_buf_pool_take_write(1500);
    benchmark::DoNotOptimize(b.raw().data());
  }
}
BENCHMARK(BM_LocalTakeDropWrite1500);

// A 24-byte header of eight fields, the shape of an OSPF packet header,
// written in front of the cursor.
bool prepend_header(bufrw::BufRw& b, std::uint32_t seq) {
  return b.prepend_u64_be(0).ok() && b.prepend_u16_be(0).ok() && b.prepend_u16_be(0xA5A5).ok() &&
         b.prepend_u32_be(0).ok() && b.prepend_u32_be(seq).ok() && b.prepend_u16_be(44).ok() &&
         b.prepend_u8(1).ok() && b.prepend_u8(2).ok();
}

void BM_PrependHeader24(benchmark::State& state) {
  auto b = bufrw::BufRw::new_write(1500);
  std::uint32_t seq = 0;
  for (auto _ : state) {
    b.reset();
    bool ok = prepend_header(b, ++seq);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(b.get_payload().data());
  }
}
BENCHMARK(BM_PrependHeader24);

void BM_LocalTakePrependDrop(benchmark::State& state) {
  { auto warm = quarnrtd::local::ospf_buf_pool_take_write(1500); }
  std::uint32_t seq = 0;
  for (auto _ : state) {
    auto b = quarnrtd::local::ospf_buf_pool_take_write(1500);
    bool ok = prepend_header(b, ++seq);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(b.get_payload().data());
  }
}
BENCHMARK(BM_LocalTakePrependDrop);

}  // namespace
