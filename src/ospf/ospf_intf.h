// The OSPF interface: the OSPF side of one IPv4 prefix of one OS interface
// (or of a whole point-to-point OS interface, which has no prefix) inside
// one area, with its state machine, its entry and exit actions, its Hello
// and Wait timers and the interface half of the per-pass task runner.
//
// The area's list owns each interface through a shared handle; timer
// callbacks hold only weak references and do nothing but set task bits, so
// removing an interface from its area (and deleting its timers) frees it.
// Every state change re-originates the area's Router-LSA last, after the
// exit actions of the old state and the entry actions of the new one;
// entering Dr originates the Network-LSA (which exists only while we are DR
// and fully adjacent to at least one router there), leaving it flushes it.
// Leaving Down asks the OS interface for AllSPFRouters, entering it gives
// it back; entering Backup or Dr on a broadcast network asks for
// AllDRouters, leaving both gives it back (the OS interface counts the
// askers). Going Down drops what is queued for flooding. When the
// interface's address is deleted and another of its subnet takes over, a
// new interface takes the old one's neighbours and role and the old one
// says farewell from its old address (OspfArea::os_intf_prefix_move). The
// packets the interface sends go out through ospf_tx.cc, their bodies
// built in the file of their type.
#pragma once

#include <array>
#include <chrono>
#include <compare>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/src/bitset.h"
#include "base/src/debug.h"
#include "base/src/ip.h"
#include "base/src/result.h"
#include "bufrw/src/bufrw.h"
#include "packet/src/ospf.h"
#include "packet/src/ospfv2.h"
#include "src/core/timer.h"
#include "src/os/intf_stats.h"
#include "src/ospf/lsa.h"
#include "src/ospf/ospf_neigh.h"
#include "src/ospf/rx_log.h"

namespace quarnrtd::config {
struct OspfIntf;
}
namespace quarnrtd::os_intf {
class OsIntf;
}

namespace quarnrtd::ospf {

class OspfArea;
class OspfInst;

// Network type. Only Ptp and Bcast are built; Nbma is treated like Bcast
// wherever the type matters.
enum class OspfIntfType : std::uint8_t { Ptp = 0, Bcast = 1, Nbma = 2, Ptmp = 3, Vlink = 4 };
std::string_view name(OspfIntfType t);
inline void debug_fmt(std::string& out, OspfIntfType t) { out.append(name(t)); }

// Ordered by value: a state above Wait is operational. Loop is never
// entered.
enum class OspfIntfState : std::uint8_t { Down = 0, Loop = 1, Wait = 2, Ptp = 3, DrOther = 4, Backup = 5, Dr = 6 };
std::string_view name(OspfIntfState s);
inline void debug_fmt(std::string& out, OspfIntfState s) { out.append(name(s)); }

// Looped and UnLooped are accepted and ignored; nothing raises them.
enum class OspfIntfEvent : std::uint8_t {
  IntfUp = 0,
  WaitTimerExpire = 1,
  BackupSeen = 2,
  NeighChange = 3,
  Looped = 4,
  UnLooped = 5,
  IntfDown = 6,
};
std::string_view name(OspfIntfEvent e);
inline void debug_fmt(std::string& out, OspfIntfEvent e) { out.append(name(e)); }

struct OspfIntfTasksTag {
  static constexpr std::array<base::BitName, 3> names{
      {{0x01, "WAIT_TIMER_EXPIRE"}, {0x02, "TX_HELLO"}, {0x04, "TX_LSA_ACK"}}};
  static constexpr std::string_view empty = "(empty)";
};
// Work an interface's timers deferred to the task runner.
using OspfIntfTasks = base::NamedBits<OspfIntfTasksTag>;
inline constexpr OspfIntfTasks INTF_TASK_WAIT_TIMER_EXPIRE{0x01};
inline constexpr OspfIntfTasks INTF_TASK_TX_HELLO{0x02};
inline constexpr OspfIntfTasks INTF_TASK_TX_LSA_ACK{0x04};

// Delayed acknowledgements: the LSAs that the next LS Acknowledgment of
// the interface will carry, and the timer that sends it.
struct TxAck {
  std::optional<TimerId> delay_timer;
  LsaHash lsas;

  void debug_fmt(std::string& out) const;
};

struct OspfIntfRo {
  std::string intf_name;
  packet::ospf::IntfId intf_id;
  // Always IPv4 when present; absent on a point-to-point interface.
  std::optional<base::IpNet> ip_prefix;
  std::weak_ptr<OspfArea> ospf_area;
  packet::ospf::AreaId area_id;
  OspfIntfType intf_type = OspfIntfType::Bcast;
  packet::ospf::Cost cost;
  std::uint8_t priority = 0;
  std::chrono::seconds hello_interval{0};
  std::chrono::seconds dead_interval{0};
  // Always the E bit alone.
  packet::ospfv2::Opts options;

  void debug_fmt(std::string& out) const;
};

struct OspfIntfRw {
  OspfIntfState state = OspfIntfState::Down;
  std::optional<packet::ospf::RouterId> dr_id;
  std::optional<base::Ipv4Addr> dr_ip;
  std::optional<packet::ospf::RouterId> bdr_id;
  std::optional<base::Ipv4Addr> bdr_ip;
  // Size of every packet buffer taken for this interface.
  packet::ospf::OspfMtu ospf_mtu;
  std::optional<TimerId> wait_timer;
  std::optional<TimerId> hello_timer;
  TxAck tx_ack;
  // Neighbours at Exchange or above.
  std::uint16_t adj_count = 0;
  std::deque<std::shared_ptr<Lsa>> floodq_tx_lsas;
  OspfIntfTasks pending_tasks;
  // An adjacency of this interface reached or left Full in this pass: as
  // the DR, its Network-LSA is originated once the pass's packets are
  // handled (OspfArea::originate_adjacency_lsas).
  bool network_lsa_due = false;
  // The OS interface's own IPv4 address (its first IPv4 prefix), the
  // source of the packets of a point-to-point interface, which has no
  // prefix of its own. Kept current by the OS interface hooks.
  std::optional<base::Ipv4Addr> os_ipv4_local;

  void debug_fmt(std::string& out) const;
};

struct OspfIntfStats {
  OspfPakStats stats;

  void debug_fmt(std::string& out) const;
};

struct OspfIntfChild {
  // In the order the neighbours were discovered.
  std::vector<std::shared_ptr<OspfNeigh>> ospf_neighs;

  void debug_fmt(std::string& out) const;
};

// What the operational views show of an interface.
struct OspfIntfBrief {
  std::string name;
  packet::ospf::IntfId id;
  std::optional<base::IpNet> ip;
  OspfIntfState state = OspfIntfState::Down;
  std::optional<packet::ospf::RouterId> dr_id;
  std::optional<base::Ipv4Addr> dr_ip;
  std::optional<packet::ospf::RouterId> bdr_id;
  std::optional<base::Ipv4Addr> bdr_ip;

  void debug_fmt(std::string& out) const;
  bool operator==(const OspfIntfBrief&) const = default;
};

class OspfIntf {
 public:
  // A Down interface without timers or neighbours for `prefix` of
  // `os_intf` in `ospf_area`, with the configured cost, priority and
  // intervals. DEBUG "Add {}". The caller puts it in the area's list.
  static std::shared_ptr<OspfIntf> make(const os_intf::OsIntf& os_intf, const std::shared_ptr<OspfArea>& ospf_area,
                                        const config::OspfIntf& intf_config, std::optional<base::IpNet> ip_prefix);

  // An OS MTU above 65535 is capped to 65535 (WARN, the largest datagram
  // an IPv4 socket carries).
  static packet::ospf::OspfMtu ospf_intf_convert_mtu(packet::ospf::Mtu os_intf_mtu);

  OspfIntf(const OspfIntf&) = delete;
  OspfIntf& operator=(const OspfIntf&) = delete;
  ~OspfIntf();  // TRACE "Dropping {}"

  // This interface's own shared handle in its area's list (by intf_id and
  // ip_prefix), or null with an error line.
  std::shared_ptr<OspfIntf> get_self_rc() const;

  // (Re)start the Recurring Hello timer / the OneShot Wait timer in the
  // area's timer set; a held timer of the same kind is deleted first.
  void tx_hello_timer_add(OspfArea& ospf_area);
  void wait_timer_add(OspfArea& ospf_area);
  // Deletes the Hello, Wait and acknowledgement-delay timers from the
  // area's timer set and forgets their ids.
  void timers_del(OspfArea& ospf_area);

  // Timer callbacks: they only set a task bit on a live interface.
  static std::optional<TimerExpireEvent> tx_hello_timer_cb(const std::weak_ptr<OspfIntf>& intf);
  static std::optional<TimerExpireEvent> wait_timer_cb(const std::weak_ptr<OspfIntf>& intf);
  // The tasks behind those bits. The Hello timer's task also asks the OS
  // interface to try again the multicast joins the kernel refused.
  void tx_hello_timer_task(OspfInst& ospf_inst);
  void wait_timer_task(OspfInst& ospf_inst, OspfArea& ospf_area);
  void tx_ls_ack_timer_task(OspfInst& ospf_inst, OspfArea& ospf_area);

  // ---- Moving to another address of the subnet (OspfArea::
  // os_intf_prefix_move).
  // This new, Down interface takes the place of `old`, an operational
  // broadcast interface of the same subnet whose address is gone: it
  // copies old's bidirectional neighbours (the same routers at the same
  // addresses, who list our router id) straight into TwoWay, starts from
  // old's DR and BDR (our role moves with us to the new address), elects
  // at once instead of waiting (the network's DR and BDR are known), sends
  // its first Hello at once and then lets each neighbour start the
  // adjacency its role calls for. The neighbours see a new router at the
  // new address: each adjacency starts again with a database exchange.
  void take_over(OspfInst& ospf_inst, OspfArea& ospf_area, const OspfIntf& old);
  // The old interface's last LS Update: what is queued for flooding here,
  // with our Network-LSA of this network flushed into it, sent now from
  // the old address (the neighbours accept an LS Update only from an
  // adjacent neighbour's address), instead of being dropped at IntfDown.
  void farewell_flood(OspfInst& ospf_inst, OspfArea& ospf_area);
  // The old interface's last Hello: no neighbour listed, no DR or BDR,
  // priority 0, so that every neighbour drops its adjacency with this
  // address at once (1-WayReceived) and elects without it.
  void farewell_hello(OspfInst& ospf_inst);

  // Applies one event of the interface state machine.
  void fsm(OspfInst& ospf_inst, OspfArea& ospf_area, OspfIntfEvent event);
  // Moves to `new_state` with the exit actions of the old state, the entry
  // actions of the new one and the Router-LSA; nothing when unchanged.
  void new_state(OspfInst& ospf_inst, OspfArea& ospf_area, OspfIntfState new_state);

  // Runs the pending tasks once, each bit cleared before its task:
  // WAIT_TIMER_EXPIRE, then TX_HELLO, then TX_LSA_ACK. True when any bit
  // was set when looked at.
  bool walk_children(OspfInst& ospf_inst, OspfArea& ospf_area);
  // A task bit of the interface or of one of its neighbours is set: the
  // walk has something to run.
  bool has_tasks() const;

  bool is_dr() const { return rw.state == OspfIntfState::Dr; }
  // RFC 2328 12.4.2: a Network-LSA is ours to originate only while we are
  // DR and fully adjacent to at least one other router on the network.
  bool network_lsa_wanted() const;
  // Neighbours of broadcast-like networks are keyed by their address, the
  // others by their router id.
  bool net_uses_ip_as_key() const;
  // The prefix as an IPv4 prefix, when there is one.
  std::optional<base::Ipv4Net> ipv4_prefix() const;

  OspfIntfBrief brief() const;

  // Neighbours in exactly `state`.
  std::uint32_t neigh_count(NeighState state) const;
  // The state of the neighbour that the receive path would find.
  std::optional<NeighState> neigh_state(packet::ospf::RouterId router_id, base::Ipv4Addr ip) const;
  // The most neighbours the interface keeps: as many as one Hello can
  // list within the interface's MTU.
  std::size_t neigh_max() const;
  // Takes the neighbours marked DOWN_DEL out of the list (the last first),
  // deletes their timers and gives their Down count back to the area. A
  // point-to-point link's Router-LSA link names its neighbour, so the
  // Router-LSA is originated again without it.
  void neighs_remove_marked(OspfInst& ospf_inst, OspfArea& ospf_area);

  // DR/BDR election: src/ospf/ospf_elect.cc.
  void elect_dr_bdr(OspfInst& ospf_inst, OspfArea& ospf_area);
  // The address of the router with `id` on this network: our own
  // interface address for `my_router_id`, else the neighbour's.
  std::optional<base::Ipv4Addr> id_to_ip(packet::ospf::RouterId my_router_id,
                                         std::optional<packet::ospf::RouterId> id) const;

  // Packet receive: src/ospf/ospf_rx.cc. Validates and handles one OSPF
  // packet that the area found to be for this interface (`self` is this
  // interface's shared handle, `src` the IPv4 source).
  IntfPakStat rx_ospf(OspfInst& ospf_inst, OspfArea& ospf_area, const std::shared_ptr<OspfIntf>& self,
                      bufrw::BufRw& rx_pak, base::Ipv4Addr src);
  // The header and Hello checks; an error text when the packet is to be
  // dropped.
  base::Status rx_ospf_hdr_sanity(packet::ospf::RouterId my_router_id, const packet::ospfv2::Hdr& ospf_h,
                                  bufrw::BufRw& rx_pak, base::Ipv4Addr rx_ip_src) const;
  // The neighbour of that identity: by address on broadcast-like
  // networks, by router id on the others.
  std::shared_ptr<OspfNeigh> rx_neigh_get(base::Ipv4Addr ip, packet::ospf::RouterId id) const;
  // A new neighbour from a Hello, appended to the list.
  base::Result<std::shared_ptr<OspfNeigh>> neigh_new(const std::shared_ptr<OspfIntf>& self,
                                                     const packet::ospfv2::Hdr& ospf_h, bufrw::BufRw& rx_pak,
                                                     base::Ipv4Addr ip_src, OspfArea& ospf_area);
  // Whether a Hello's network mask must match the interface's.
  bool check_hello_mask() const;

  // Packet send: src/ospf/ospf_tx.cc; each type's body in its own file.
  // Prepends the OSPF header to the body in `buf` (cursor on its first
  // byte), picks the source and queues the packet to the main loop;
  // counts the result in rw_stats. `retrans` is for the log line only.
  IntfPakStat tx_ospf(OspfInst& ospf_inst, packet::ospf::PacketType packet_type, bufrw::BufRw buf,
                      base::Ipv4Addr dst, bool retrans = false);
  // The destination of a packet of `packet_type` sent on this interface;
  // `ip_dst` is the neighbour's address where the type has one.
  base::Ipv4Addr tx_ip_dst_ipv4(packet::ospf::PacketType packet_type, bool retrans,
                                std::optional<base::Ipv4Addr> ip_dst) const;
  // Builds and sends one Hello (ospf_hello.cc); a farewell one lists no
  // neighbour, names no DR or BDR and carries priority 0.
  void tx_hello(OspfInst& ospf_inst, bool farewell = false);
  // Send a built Database Description (ospf_dd.cc) / LS Request
  // (ospf_lsreq.cc) to the neighbour at `ip_dst` (224.0.0.5 on a
  // point-to-point link).
  IntfPakStat tx_dd(OspfInst& ospf_inst, bufrw::BufRw tx_pak, bool retrans, base::Ipv4Addr ip_dst);
  IntfPakStat tx_ls_req(OspfInst& ospf_inst, bufrw::BufRw tx_pak, bool retrans, base::Ipv4Addr ip_dst);

  // ---- LS Update sending (ospf_lsupd.cc), then LS Acknowledgment sending
  // and its delayed-acknowledgement timer (ospf_lsack.cc).
  // Packs the LSAs in queue order into LS Updates to `dst`; an LSA too
  // long for the MTU is skipped (logged, counted as a drop).
  IntfPakStat tx_ls_update_lsas(OspfInst& ospf_inst, base::Ipv4Addr dst,
                                const std::deque<std::shared_ptr<Lsa>>& payload, bool retrans);
  // Puts the LSA count in front of a packed LS Update and sends it.
  IntfPakStat tx_ls_update(OspfInst& ospf_inst, bufrw::BufRw tx_pak, std::uint32_t lsa_count, bool retrans,
                           base::Ipv4Addr dst);
  // The headers of `lsas`, in order, in LS Acknowledgment bodies of the
  // MTU, as few as they fit: each acknowledgement counts 20 bytes, whatever
  // the LSA's length. None when a header could not be written (ERROR,
  // counted as a drop; `dst` names the packets' destination in the line).
  std::optional<std::vector<bufrw::BufRw>> ls_ack_pack(const std::vector<std::shared_ptr<Lsa>>& lsas,
                                                       base::Ipv4Addr dst);
  // Holds the LSA for the next delayed acknowledgement; the first one held
  // starts the delay.
  void tx_ls_ack_delayed(OspfArea& ospf_area, const std::shared_ptr<Lsa>& lsa);
  // Sends every held acknowledgement, packed, and empties the set; a set
  // that could not be written stays for the next expiry.
  IntfPakStat tx_ls_ack(OspfInst& ospf_inst, std::optional<base::Ipv4Addr> ip_dst);
  // The delayed-acknowledgement timer, which exists while the interface
  // has an adjacency and runs only while acknowledgements are held: an
  // idle interface has nothing to wake up for.
  void tx_ack_delay_timer_add(OspfArea& ospf_area);
  // Starts the delay when acknowledgements are held and it is not running.
  void tx_ack_delay_arm(OspfArea& ospf_area) const;
  static std::optional<TimerExpireEvent> tx_lsa_ack_timer_cb(const std::weak_ptr<OspfIntf>& intf);

  // The router id of the first neighbour whose retransmission list holds
  // the LSA's key.
  std::optional<packet::ospf::RouterId> first_neigh_with_lsa_on_retrans_list(const Lsa& lsa) const;

  // IntfId(3) 10.1.1.1/24, or IntfId(3) Unnumbered
  std::string to_string() const;
  void debug_fmt(std::string& out) const;

  // Same interface: same intf_id and ip_prefix.
  bool operator==(const OspfIntf& o) const { return ro.intf_id == o.ro.intf_id && ro.ip_prefix == o.ro.ip_prefix; }
  // By intf_id, then by prefix: none first, IPv4 before IPv6, then by
  // address and length.
  std::strong_ordering cmp(const OspfIntf& o) const;
  std::strong_ordering operator<=>(const OspfIntf& o) const { return cmp(o); }

  OspfIntfRo ro;
  OspfIntfRw rw;
  OspfIntfStats rw_stats;
  OspfIntfChild child;
  // Receive warnings and errors, one line a second per kind.
  RxLogLimits rx_log;
  // The lines its neighbours and its election set off, over all of them;
  // when election changes were held back, the state the log last showed
  // (the line from there is owed at the next Hello).
  NeighLogLimit neigh_log;
  std::optional<OspfIntfState> state_log_shown;

 private:
  OspfIntf() = default;

  // Queues the OS interface request for one OSPF interface more (join) or
  // less (leave) wanting `group`.
  void group_request(OspfInst& ospf_inst, base::Ipv4Addr group, bool join);
  void dr_or_bdr_start(OspfInst& ospf_inst);
  void dr_or_bdr_stop(OspfInst& ospf_inst);
  void dr_start(OspfInst& ospf_inst);
  void dr_stop(OspfInst& ospf_inst, OspfArea& ospf_area);
  // The line of a state change, through `neigh_log` unless to or from
  // Down; the line owed for changes held back.
  void state_log_change(OspfArea& ospf_area, OspfIntfState old, OspfIntfState new_state);
  void state_log_owed(OspfArea& ospf_area);
  // RFC 2328 InterfaceDown: timers stopped, DR/BDR and delayed
  // acknowledgements forgotten, neighbours killed.
  void reset_on_down(OspfArea& ospf_area);
};

}  // namespace quarnrtd::ospf

QUARNRTD_DEBUG_FORMATTER(quarnrtd::ospf::OspfIntfType)
QUARNRTD_DEBUG_FORMATTER(quarnrtd::ospf::OspfIntfState)
QUARNRTD_DEBUG_FORMATTER(quarnrtd::ospf::OspfIntfEvent)
QUARNRTD_DEBUG_FORMATTER(quarnrtd::ospf::TxAck)
QUARNRTD_DEBUG_FORMATTER(quarnrtd::ospf::OspfIntfBrief)
QUARNRTD_METHOD_FORMATTER(quarnrtd::ospf::OspfIntf, to_string)
