// The result of one packet operation and the counters that add them up.
#pragma once

#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "base/src/debug.h"

namespace quarnrtd {

// {1, 0}: the packet was sent or accepted; {0, 1}: it was dropped. Counters
// are sums of such results.
struct IntfPakStat {
  std::uint64_t ok = 0;
  std::uint64_t drop = 0;

  static constexpr IntfPakStat accepted() { return {1, 0}; }
  static constexpr IntfPakStat dropped() { return {0, 1}; }

  constexpr IntfPakStat& operator+=(const IntfPakStat& o) {
    ok += o.ok;
    drop += o.drop;
    return *this;
  }
  constexpr IntfPakStat operator+(const IntfPakStat& o) const { return {ok + o.ok, drop + o.drop}; }
  constexpr bool operator==(const IntfPakStat&) const = default;

  // IntfPakStat { ok: 1, drop: 0 }
  void debug_fmt(std::string& out) const {
    base::DebugStruct(out, "IntfPakStat").field("ok", ok).field("drop", drop).finish();
  }
};

template <class J>
void to_json(J& j, const IntfPakStat& s) {
  j = J::object();
  j["ok"] = s.ok;
  j["drop"] = s.drop;
}

}  // namespace quarnrtd

template <>
struct fmt::formatter<quarnrtd::IntfPakStat> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const quarnrtd::IntfPakStat& s, Ctx& ctx) const {
    std::string out;
    s.debug_fmt(out);
    return fmt::formatter<std::string_view>::format(out, ctx);
  }
};
