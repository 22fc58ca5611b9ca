// Rate limits of the warnings and errors of OSPF receive. Each such line
// is one a neighbour, or anyone on the link, can repeat at will (a refused
// Hello, a bad header, a Database Description out of step, an LSA with a
// bad checksum, a request for what we do not hold), so each kind is
// limited per interface to one line a second; the next line written
// carries the number held back. Every receive warning goes through here,
// also those of the neighbour state machine that a received packet sets
// off; the codecs of packet/ return their errors and log nothing, so the
// line is written once, here. Lines of our own making are not limited.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include <fmt/format.h>

#include "base/src/log.h"
#include "base/src/log_limit.h"
#include "src/core/timer.h"

namespace quarnrtd::ospf {

enum class RxLogKind : std::uint8_t {
  Hdr = 0,        // the OSPF header cannot be read
  HdrSanity = 1,  // a header or Hello that does not match the interface
  NeighNew = 2,   // a Hello refused as a new neighbour
  Hello = 3,      // a Hello body that cannot be read, or that renames its sender
  LsReq = 4,
  LsUpdate = 5,
  LsAck = 6,
  Group = 7,       // to a multicast group that is not OSPF's
  DbDesc = 8,      // a Database Description refused or out of step
  NeighEvent = 9,  // an adjacency started over for what a packet said (SeqNumberMismatch, BadLSReq)
  OwnLsa = 10,     // a copy of our own LSA that we have no newer instance to answer with
};
inline constexpr std::size_t RX_LOG_KIND_COUNT = 11;

class RxLogLimits {
 public:
  // True when a line of `kind` may be written now; `suppressed` then holds
  // how many were held back since the last one.
  bool allow(RxLogKind kind, MonoInstant now, std::uint64_t& suppressed) {
    return kinds_[static_cast<std::size_t>(kind)].allow(now, suppressed);
  }

 private:
  std::array<base::log::LogLimiter, RX_LOG_KIND_COUNT> kinds_;
};

}  // namespace quarnrtd::ospf

// A receive line of `kind` at `lvl` under `target`, limited by `limits` at
// `now`; the format's arguments follow. Nothing is formatted or counted
// when the level is off.
#define QRX_LOG_AT(lvl, target, limits, kind, now, fmt_text, ...)                                                 \
  do {                                                                                                            \
    if (::base::log::enabled((lvl), (target))) {                                                                  \
      std::uint64_t qrx_held_ = 0;                                                                                \
      if ((limits).allow((kind), (now), qrx_held_)) {                                                             \
        ::base::log::write((lvl), (target),                                                                       \
                           ::fmt::format(fmt_text "{}", __VA_ARGS__, ::base::log::suppressed_suffix(qrx_held_))); \
      }                                                                                                           \
    }                                                                                                             \
  } while (0)
// The same under the file's LOG_TARGET.
#define QRX_LOG(lvl, limits, kind, now, ...) QRX_LOG_AT(lvl, LOG_TARGET, limits, kind, now, __VA_ARGS__)
#define QRX_WARN(limits, kind, now, ...) QRX_LOG(::base::log::Level::Warn, limits, kind, now, __VA_ARGS__)
#define QRX_ERROR(limits, kind, now, ...) QRX_LOG(::base::log::Level::Error, limits, kind, now, __VA_ARGS__)
