// The pieces the OSPF unit tests share: address and router-id parsers, an
// OS interface built from netlink fields, and a base fixture: one instance
// (router id 10.0.0.1) with area 0 on a clock the test moves, its event
// queue, interface and neighbour adders and a queue drain. A test file
// derives its own fixture from it and keeps there what only that file
// needs (neighbours of its own, packet builders, log checks). Members are
// built in declaration order: the clock and queue exist before the
// instance that is given them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/src/log.h"

#include "src/config/config.h"
#include "src/core/internal_event.h"
#include "src/os/nl.h"
#include "src/os/os_intf.h"
#include "src/ospf/ospf_area.h"
#include "src/ospf/ospf_inst.h"
#include "src/ospf/ospf_intf.h"
#include "src/ospf/ospf_neigh.h"
#include "tests/step_clock.h"

namespace testutil {

inline base::Ipv4Addr ip(std::string_view s) { return *base::Ipv4Addr::parse(s); }
inline base::Ipv4Net net(std::string_view s) { return *base::Ipv4Net::parse(s); }
inline packet::ospf::RouterId rid(std::string_view s) { return packet::ospf::RouterId(ip(s)); }
inline packet::ospf::LinkStateId lsid(std::string_view s) { return packet::ospf::LinkStateId(ip(s)); }

// The address an OS interface carries when its OSPF interface is
// unnumbered: OSPF must not take it as the interface's prefix.
inline constexpr const char* UNNUMBERED_OS_PREFIX = "192.0.2.9/32";

// An OS interface "eth<id>" of index `id` and `mtu` whose only address is
// `prefix`, as the netlink reader would make it.
inline std::shared_ptr<quarnrtd::os_intf::OsIntf> make_os_intf(std::uint32_t id, quarnrtd::os_intf::OsIntfType type,
                                                               std::string_view prefix, std::uint32_t mtu = 1500) {
  quarnrtd::nl::NlIntf nl_intf;
  nl_intf.ni_name = "eth" + std::to_string(id);
  nl_intf.ni_index = packet::ospf::IntfId(id);
  nl_intf.ni_ifi_mtu = packet::ospf::Mtu(mtu);
  auto i = quarnrtd::os_intf::OsIntf::make(nl_intf, type);
  i->rw.ip_prefixes.push_back(*base::IpNet::parse(prefix));
  return i;
}

// Every log record of a test, captured from before the instance exists (a
// fixture lists it as its first base). At the end the only ERROR records
// may be those the test expects: records containing one of
// `expected_errors`, each of which must have been logged.
struct ErrorCheck {
  base::log::Capture log;
  std::vector<std::string> expected_errors;

  ~ErrorCheck() {
    std::string unexpected;
    for (const auto& r : log.records()) {
      if (r.level != base::log::Level::Error) continue;
      bool known = false;
      for (const auto& e : expected_errors) known = known || r.message.find(e) != std::string::npos;
      if (!known) unexpected += r.message + "\n";
    }
    EXPECT_EQ(unexpected, "");
    for (const auto& e : expected_errors) {
      bool seen = false;
      for (const auto& r : log.records()) {
        seen = seen || (r.level == base::log::Level::Error && r.message.find(e) != std::string::npos);
      }
      EXPECT_TRUE(seen) << "expected error not logged: " << e;
    }
  }
};

struct OspfFixture {
  StepClock clk;
  quarnrtd::InternalEventQueueRef q = quarnrtd::InternalEventQueue::make();
  quarnrtd::ospf::OspfInst inst;
  std::shared_ptr<quarnrtd::ospf::OspfArea> area;

  // `c` with area 0 as its only area; the clock starts at `start`.
  explicit OspfFixture(quarnrtd::config::OspfV2 c = {},
                       quarnrtd::MonoInstant start = quarnrtd::MonoInstant{} + std::chrono::seconds(1000))
      : clk(start) {
    quarnrtd::config::OspfArea a0;
    a0.area_id = packet::ospf::AreaId::from_u32(0);
    c.areas = {a0};
    inst = quarnrtd::ospf::OspfInst::make(rid("10.0.0.1"), c, q, clk.clock());
    area = inst.child.ospf_areas.at(0);
  }
  // A copy would share its areas and its clock with the original.
  OspfFixture(const OspfFixture&) = delete;
  OspfFixture& operator=(const OspfFixture&) = delete;

  // The interface of `prefix` (none: unnumbered) on `os`, configured by
  // `conf` under the OS interface's name, placed in the area's list as the
  // area's hooks do.
  std::shared_ptr<quarnrtd::ospf::OspfIntf> add_on(const quarnrtd::os_intf::OsIntf& os,
                                                   std::optional<const char*> prefix,
                                                   quarnrtd::config::OspfIntf conf = {}) {
    conf.name = os.ro.name;
    std::optional<base::IpNet> p;
    if (prefix) p = *base::IpNet::parse(*prefix);
    auto intf = quarnrtd::ospf::OspfIntf::make(os, area, conf, p);
    area->child.ospf_intfs.push_back(intf);
    return intf;
  }
  // The same on a new OS interface (`make_os_intf`) that lives only as
  // long as this call: the OSPF interface keeps no reference to it.
  std::shared_ptr<quarnrtd::ospf::OspfIntf> add_on_new(std::uint32_t id, quarnrtd::os_intf::OsIntfType type,
                                                       std::optional<const char*> prefix,
                                                       quarnrtd::config::OspfIntf conf = {}, std::uint32_t mtu = 1500) {
    return add_on(*make_os_intf(id, type, prefix.value_or(UNNUMBERED_OS_PREFIX), mtu), prefix, std::move(conf));
  }

  // A neighbour `id` at `addr` on `intf` whose last Hello was `hello`, set
  // in `state` (the area's per-state counts follow) and placed in the
  // interface's list as the receive path does.
  std::shared_ptr<quarnrtd::ospf::OspfNeigh> add_neigh(const std::shared_ptr<quarnrtd::ospf::OspfIntf>& intf,
                                                       std::string_view id, std::string_view addr,
                                                       quarnrtd::ospf::NeighState state,
                                                       const packet::ospfv2::Hello& hello = {}) {
    auto n = quarnrtd::ospf::OspfNeigh::make(intf, hello, ip(addr), rid(id), *area);
    auto& count = area->rw.neigh_state_count;
    count[n->rw.state] -= 1;
    count[state] += 1;
    n->rw.state = state;
    intf->child.ospf_neighs.push_back(n);
    return n;
  }

  // The queued events' text forms, oldest first; the queue is emptied. A
  // sent packet is written as its two addresses, after `on_tx` (if any)
  // has seen it.
  std::vector<std::string> drain(
      const std::function<void(const quarnrtd::InternalEvent::Ospfv2TxPak&)>& on_tx = nullptr) {
    std::vector<std::string> out;
    while (auto ev = q->pop_front()) {
      if (const auto* tx = std::get_if<quarnrtd::InternalEvent::Ospfv2TxPak>(&ev->v)) {
        out.push_back(fmt::format("Ospfv2TxPak {} -> {}", tx->src, tx->dst));
        if (on_tx) on_tx(*tx);
      } else {
        out.push_back(ev->text());
      }
    }
    return out;
  }
};

}  // namespace testutil
