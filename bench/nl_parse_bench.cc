// Parsing a route dump of 1,000,000 IPv4 routes, built the way the kernel
// sends it: 60-byte RTM_NEWROUTE messages (table, destination, gateway,
// output interface) packed into datagrams of at most 32 KiB, then DONE.
#include <cstdint>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "src/os/nl.h"

namespace {

using quarnrtd::nl::NlSock;
using quarnrtd::nl::SockRaw;

constexpr std::uint32_t SEQ = 1000;
constexpr std::size_t ROUTES = 1000000;
constexpr std::size_t DATAGRAM_MAX = 32768;

// Appends the value's raw bytes in host byte order, which is what netlink headers and integers
// use. Callers spell out T, since its size decides how many bytes go on the wire.
template <class T>
void put(std::vector<std::uint8_t>& b, T v) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
  b.insert(b.end(), p, p + sizeof(T));
}

// `len` is the whole message, these 16 header bytes included, and is not checked against what the
// caller appends after it.
void put_hdr(std::vector<std::uint8_t>& b, std::uint32_t len, std::uint16_t type) {
  put<std::uint32_t>(b, len);
  put<std::uint16_t>(b, type);
  put<std::uint16_t>(b, 0x2);  // NLM_F_MULTI
  put<std::uint32_t>(b, SEQ);
  put<std::uint32_t>(b, 4242);
}

void put_route(std::vector<std::uint8_t>& b, std::uint32_t i) {
  // 60 = 16 header + 12 route header + 4 attributes of 8 bytes (4 of length and type, 4 of value),
  // so no padding is needed.
  put_hdr(b, 60, 24);
  const std::uint8_t rtm[8] = {2, 24, 0, 0, 254, 3, 0, 1};  // IPv4 /24, main, boot, universe, unicast
  b.insert(b.end(), rtm, rtm + 8);
  put<std::uint32_t>(b, 0);
  put<std::uint16_t>(b, 8);
  put<std::uint16_t>(b, 15);  // RTA_TABLE
  put<std::uint32_t>(b, 254);
  put<std::uint16_t>(b, 8);
  put<std::uint16_t>(b, 1);  // RTA_DST
  // Spreads i over three octets so each route gets its own /24: i = 999999 (0x0F423F) gives
  // 25.66.63.0.
  const std::uint8_t dst[4] = {static_cast<std::uint8_t>(10 + (i >> 16)), static_cast<std::uint8_t>(i >> 8),
                               static_cast<std::uint8_t>(i), 0};
  b.insert(b.end(), dst, dst + 4);
  put<std::uint16_t>(b, 8);
  put<std::uint16_t>(b, 5);  // RTA_GATEWAY
  const std::uint8_t gw[4] = {192, 0, 2, 1};
  b.insert(b.end(), gw, gw + 4);
  put<std::uint16_t>(b, 8);
  put<std::uint16_t>(b, 4);  // RTA_OIF
  put<std::uint32_t>(b, 2);
}

std::vector<std::vector<std::uint8_t>> make_dump() {
  std::vector<std::vector<std::uint8_t>> grams;
  std::vector<std::uint8_t> cur;
  for (std::uint32_t i = 0; i < ROUTES; ++i) {
    // 546 messages (32760 bytes) fit in a datagram. The clear() puts the moved-from vector back
    // into a known empty state.
    if (cur.size() + 60 > DATAGRAM_MAX) grams.push_back(std::move(cur)), cur.clear();
    put_route(cur, i);
  }
  // The loop pushes only when the next message would not fit, so the last, partly filled datagram
  // is still pending here.
  grams.push_back(std::move(cur));
  std::vector<std::uint8_t> done;
  put_hdr(done, 20, 3);
  put<std::int32_t>(done, 0);
  grams.push_back(std::move(done));
  return grams;
}

void BM_ParseRouteDump(benchmark::State& state) {
  // Static, because the library may call this function several times while it settles on an
  // iteration count.
  static const auto grams = make_dump();
  std::size_t routes = 0;
  for (auto _ : state) {
    NlSock s = NlSock::from_sock_raw(SockRaw(), "Netlink Get", SEQ + 1, 1, {SEQ});
    // Reset each iteration, so the check after the loop compares a single parse of the dump with
    // ROUTES.
    routes = 0;
    for (const auto& g : grams) routes += s.rx_datagram(g).routes.size();
    benchmark::DoNotOptimize(routes);
  }
  if (routes != ROUTES) state.SkipWithError("not every route was parsed");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * ROUTES));
  state.counters["routes/s"] = benchmark::Counter(static_cast<double>(state.iterations() * ROUTES), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ParseRouteDump)->Unit(benchmark::kMillisecond);

}  // namespace
