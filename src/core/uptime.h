// Time since start-up, split into days, hours, minutes and seconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace quarnrtd {

struct Uptime {
  std::uint64_t days = 0;
  std::uint8_t hours = 0;
  std::uint8_t mins = 0;
  std::uint8_t secs = 0;

  // The fraction of a second is dropped.
  static Uptime from(std::chrono::nanoseconds d);
  void debug_fmt(std::string& out) const;
  bool operator==(const Uptime&) const = default;
};

}  // namespace quarnrtd
