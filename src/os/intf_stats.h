// The result of one packet operation and the counters that add them up:
// `IntfPakStat` for one packet, `OspfPakCount` per OSPF packet type, and the
// per-interface / per-neighbour records built from them. Every OSPF send
// and receive path returns an `IntfPakStat` and adds it into these.
#pragma once

#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "base/src/debug.h"
#include "packet/src/ospf.h"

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

// One unsigned counter per OSPF packet type, indexed by `PacketType`.
struct OspfPakCount {
  std::uint64_t hello = 0;
  std::uint64_t db_desc = 0;
  std::uint64_t ls_req = 0;
  std::uint64_t ls_update = 0;
  std::uint64_t ls_ack = 0;

  constexpr std::uint64_t& operator[](packet::ospf::PacketType t) {
    using packet::ospf::PacketType;
    switch (t) {
      case PacketType::Hello: return hello;
      case PacketType::DbDesc: return db_desc;
      case PacketType::LsReq: return ls_req;
      case PacketType::LsUpdate: return ls_update;
      case PacketType::LsAck: break;
    }
    return ls_ack;
  }
  constexpr std::uint64_t operator[](packet::ospf::PacketType t) const {
    return const_cast<OspfPakCount&>(*this)[t];
  }
  constexpr bool operator==(const OspfPakCount&) const = default;

  // OspfPakCount { hello: 1, db_desc: 0, ls_req: 0, ls_update: 0, ls_ack: 0 }
  void debug_fmt(std::string& out) const {
    base::DebugStruct(out, "OspfPakCount")
        .field("hello", hello)
        .field("db_desc", db_desc)
        .field("ls_req", ls_req)
        .field("ls_update", ls_update)
        .field("ls_ack", ls_ack)
        .finish();
  }
};

// Sent and received packets of an interface or a neighbour, ok and dropped,
// per type.
struct OspfPakStats {
  OspfPakCount tx_ok;
  OspfPakCount rx_ok;
  OspfPakCount tx_drop;
  OspfPakCount rx_drop;

  // Adds the result of one sent packet of type `t`.
  constexpr void add_tx(packet::ospf::PacketType t, const IntfPakStat& r) {
    tx_ok[t] += r.ok;
    tx_drop[t] += r.drop;
  }
  // Adds the result of one received packet of type `t`.
  constexpr void add_rx(packet::ospf::PacketType t, const IntfPakStat& r) {
    rx_ok[t] += r.ok;
    rx_drop[t] += r.drop;
  }
  constexpr bool operator==(const OspfPakStats&) const = default;

  void debug_fmt(std::string& out) const {
    base::DebugStruct(out, "OspfPakStats")
        .field("tx_ok", tx_ok)
        .field("rx_ok", rx_ok)
        .field("tx_drop", tx_drop)
        .field("rx_drop", rx_drop)
        .finish();
  }
};

// Retransmitted packets sent to one neighbour.
struct OspfPakRetrans {
  std::uint64_t db_desc = 0;
  std::uint64_t ls_req = 0;
  std::uint64_t ls_update = 0;

  constexpr bool operator==(const OspfPakRetrans&) const = default;

  void debug_fmt(std::string& out) const {
    base::DebugStruct(out, "OspfPakRetrans")
        .field("db_desc", db_desc)
        .field("ls_req", ls_req)
        .field("ls_update", ls_update)
        .finish();
  }
};

template <class J>
void to_json(J& j, const OspfPakCount& c) {
  j = J::object();
  j["hello"] = c.hello;
  j["db_desc"] = c.db_desc;
  j["ls_req"] = c.ls_req;
  j["ls_update"] = c.ls_update;
  j["ls_ack"] = c.ls_ack;
}

template <class J>
void to_json(J& j, const OspfPakStats& s) {
  j = J::object();
  to_json(j["tx_ok"], s.tx_ok);
  to_json(j["rx_ok"], s.rx_ok);
  to_json(j["tx_drop"], s.tx_drop);
  to_json(j["rx_drop"], s.rx_drop);
}

template <class J>
void to_json(J& j, const OspfPakRetrans& r) {
  j = J::object();
  j["db_desc"] = r.db_desc;
  j["ls_req"] = r.ls_req;
  j["ls_update"] = r.ls_update;
}

}  // namespace quarnrtd

QUARNRTD_DEBUG_FORMATTER(quarnrtd::OspfPakCount)
QUARNRTD_DEBUG_FORMATTER(quarnrtd::OspfPakStats)
QUARNRTD_DEBUG_FORMATTER(quarnrtd::OspfPakRetrans)

template <>
struct fmt::formatter<quarnrtd::IntfPakStat> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const quarnrtd::IntfPakStat& s, Ctx& ctx) const {
    std::string out;
    s.debug_fmt(out);
    return fmt::formatter<std::string_view>::format(out, ctx);
  }
};
