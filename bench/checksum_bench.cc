/*
 * Times the Internet checksum and the Fletcher-16 verification over the same 1500-byte patterned
 * buffer, built once before each timed loop.
 */
#include <benchmark/benchmark.h>

#include "bufrw/src/bufrw.h"
#include "packet/src/fletcher16.h"
#include "packet/src/utils.h"

namespace {

constexpr std::uint16_t kLen = 1500;

bufrw::BufRw filled() {
  bufrw::BufRw b = bufrw::BufRw::new_read(kLen);
  auto raw = b.get_payload_raw();
  // The cast keeps the low eight bits: i = 36 gives 255, i = 37 gives 262, stored as 6.
  for (std::size_t i = 0; i < kLen; ++i) raw[i] = static_cast<std::uint8_t>(i * 7 + 3);
  b.set_payload_raw(kLen);
  return b;
}

void BM_InternetChecksum1500(benchmark::State& state) {
  auto b = filled();
  for (auto _ : state) {
    auto r = packet::utils::checksum(b, kLen);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kLen);
}
BENCHMARK(BM_InternetChecksum1500);

void BM_FletcherVerify1500(benchmark::State& state) {
  auto b = filled();
  for (auto _ : state) {
    bool ok = packet::fletcher16::checksum_verify(b, kLen);
    benchmark::DoNotOptimize(ok);
  }
  // Total bytes over all iterations, from which the library reports throughput.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kLen);
}
BENCHMARK(BM_FletcherVerify1500);

}  // namespace
