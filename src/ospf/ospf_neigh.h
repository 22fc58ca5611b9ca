// An OSPF neighbour: one router heard on one OSPF interface, with its
// state machine (RFC 2328 section 10.3), the state of the database
// exchange, its request and retransmission lists, its timers, its packet
// counters and the task bits that the interface's task runner carries out.
//
// The interface's child list owns each neighbour; the neighbour refers to
// its interface by a weak reference, and its timers (in the area's timer
// set) hold weak references to it and only set task bits. Entering Down
// marks the neighbour for removal; the interface's next task walk takes it
// out of the list, deletes its timers and gives its place in the area's
// state counts back. The area counts its neighbours per state.
//
// The checks common to every received packet live in ospf_rx.cc, one file
// per packet type holds both its directions (ospf_hello.cc, ospf_dd.cc,
// ospf_lsreq.cc, ospf_lsupd.cc, ospf_lsack.cc), the DR/BDR claims are in
// ospf_elect.cc and the retransmission timers in ospf_lsreq.cc (the
// Database Description's in ospf_dd.cc). src/ospf/README.md maps them.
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
#include <utility>
#include <vector>

#include "base/src/bitset.h"
#include "base/src/debug.h"
#include "base/src/ip.h"
#include "base/src/log.h"
#include "base/src/log_limit.h"
#include "base/src/result.h"
#include "bufrw/src/bufrw.h"
#include "packet/src/ospf.h"
#include "packet/src/ospfv2.h"
#include "src/core/timer.h"
#include "src/os/intf_stats.h"
#include "src/ospf/ospf_dd.h"
#include "src/ospf/ospf_lsreq.h"

namespace quarnrtd::ospf {

class OspfArea;
class OspfInst;
class OspfIntf;
enum class OspfIntfEvent : std::uint8_t;

// Ordered by value.
enum class NeighState : std::uint8_t {
  Down = 0,
  Attempt = 1,
  Init = 2,
  TwoWay = 3,
  ExStart = 4,
  Exchange = 5,
  Loading = 6,
  Full = 7,
};
std::string_view name(NeighState s);
inline void debug_fmt(std::string& out, NeighState s) { out.append(name(s)); }
// Exchange and above (not ExStart).
constexpr bool is_adjacent(NeighState s) { return s >= NeighState::Exchange; }
// TwoWay and above.
constexpr bool is_bidirectional(NeighState s) { return s >= NeighState::TwoWay; }

enum class NeighEvent : std::uint8_t {
  HelloRx = 0,
  Start = 1,
  TwoWayRx = 2,
  NegotiationDone = 3,
  ExchangeDone = 4,
  BadLsReq = 5,
  LoadingDone = 6,
  AdjOkQuery = 7,
  SeqNumMismatch = 8,
  OneWayRx = 9,
  KillNbr = 10,
  InactiveTimer = 11,
  LlDown = 12,
};
std::string_view name(NeighEvent e);
inline void debug_fmt(std::string& out, NeighEvent e) { out.append(name(e)); }

// The rate limit of the lines about one interface's neighbours, over all
// of them, on top of each neighbour's own: one host on the link can speak
// from many addresses of the subnet, each under a router id of its own,
// and so be as many neighbours (up to what one Hello can list), each with
// limits of its own; limits per neighbour alone let the log grow with
// their number. It holds the lines at info and above that neighbours set
// off: their state changes, their going inactive, their stalled exchanges
// and retransmissions, and the interface's election (its state changes
// other than to and from Down, an election without candidates). Debug
// lines pass: at debug every packet writes lines of its own.
// A quiet interface writes its first BURST lines at once (a router coming
// up, a few neighbours changing together); past them, one line a second,
// the allowance refilling at that pace up to BURST. The next line written
// through it carries the count of those held back.
class NeighLogLimit {
 public:
  static constexpr std::uint32_t BURST = 32;
  static constexpr std::chrono::milliseconds REFILL{1000};

  // Whether a line at `level` may be written now; `held` then holds the
  // lines counted by `hold` since the last line written through here, and
  // the count starts again. A refused line is not counted here: the
  // caller counts it where a later line will report it.
  bool allow(base::log::Level level, MonoInstant now, std::uint64_t& held);
  // Counts `n` lines held back that no later line of their own will
  // report.
  void hold(std::uint64_t n = 1) { held_ += n; }

 private:
  std::uint32_t tokens_ = BURST;
  // When the allowance last grew (or was last found full).
  std::optional<MonoInstant> refilled_;
  std::uint64_t held_ = 0;
};

// The rate limit of one neighbour's state-change lines, which a neighbour
// can set off as often as it likes (each bad LS Request or Database
// Description out of step starts the adjacency over). A change to a state
// is written at most once a second per state; the changes held back are
// counted, and the next line says how many. When held-back changes have
// left the neighbour elsewhere than the log last said, one line from there
// to where it is is owed and written once the second is over (`owed`),
// so that the log always ends with the state the neighbour is in. The
// change to Down, the neighbour's last, is never held back by this limit;
// the interface's (NeighLogLimit) holds every line, and a change to Down
// it holds back is counted there.
class NeighStateLog {
 public:
  // A change to `new_st` at `now`, whose line is wanted at `level`: the
  // number held back to add to its line (this neighbour's and those the
  // interface's limit `intf` counted), or nullopt when it is held back
  // itself, by this limit or by `intf` (the caller then asks for `owed`
  // a second later).
  std::optional<std::uint64_t> change(NeighState new_st, base::log::Level level, MonoInstant now, NeighLogLimit& intf);
  // A change that is not wanted at its level: the log has nothing to say
  // of it, so a state it leaves the neighbour in counts as shown unless
  // changes are being held back.
  void change_unlogged(NeighState new_st) {
    if (held_ == 0) shown_ = new_st;
  }
  // The line owed for the neighbour in `current`: (from, count held back)
  // when the log last showed another state; nullopt when it shows
  // `current` (the count is kept for the next line).
  std::optional<std::pair<NeighState, std::uint64_t>> owed(NeighState current);
  // Whether changes are held back.
  bool holding() const { return held_ != 0; }
  // The state the last line written left the neighbour in.
  NeighState shown() const { return shown_; }

 private:
  std::array<base::log::LogLimiter, 8> by_state_;
  // The state the last line written left the neighbour in.
  NeighState shown_ = NeighState::Down;
  std::uint64_t held_ = 0;
};

struct NeighTasksTag {
  static constexpr std::array<base::BitName, 9> names{{{0x01, "LS_REQ_RM"},
                                                       {0x02, "INACTIVE"},
                                                       {0x04, "DD_RXMT"},
                                                       {0x08, "TX_DD_LAST"},
                                                       {0x10, "LS_REQ_RXMT"},
                                                       {0x20, "LS_RETRANS_RXMT"},
                                                       {0x40, "DOWN_DEL"},
                                                       {0x80, "DD_HELD"},
                                                       {0x100, "STATE_LOG"}}};
  static constexpr std::string_view empty = "EMPTY";
};
// Work a neighbour's timers and events deferred to the task runner.
using NeighTasks = base::NamedBits<NeighTasksTag, std::uint16_t>;
inline constexpr NeighTasks NEIGH_TASK_EMPTY{0x00};
inline constexpr NeighTasks NEIGH_TASK_LS_REQ_RM{0x01};
inline constexpr NeighTasks NEIGH_TASK_INACTIVE{0x02};
inline constexpr NeighTasks NEIGH_TASK_DD_RXMT{0x04};
inline constexpr NeighTasks NEIGH_TASK_TX_DD_LAST{0x08};
inline constexpr NeighTasks NEIGH_TASK_LS_REQ_RXMT{0x10};
inline constexpr NeighTasks NEIGH_TASK_LS_RETRANS_RXMT{0x20};
inline constexpr NeighTasks NEIGH_TASK_DOWN_DEL{0x40};
inline constexpr NeighTasks NEIGH_TASK_DD_HELD{0x80};
inline constexpr NeighTasks NEIGH_TASK_STATE_LOG{0x100};

// An area's neighbours per state.
struct NeighStateCount {
  std::uint16_t down = 0;
  std::uint16_t attempt = 0;
  std::uint16_t init = 0;
  std::uint16_t two_way = 0;
  std::uint16_t ex_start = 0;
  std::uint16_t exchange = 0;
  std::uint16_t loading = 0;
  std::uint16_t full = 0;

  std::uint16_t& operator[](NeighState s);
  std::uint16_t operator[](NeighState s) const { return const_cast<NeighStateCount&>(*this)[s]; }
  void debug_fmt(std::string& out) const;
  bool operator==(const NeighStateCount&) const = default;
};

struct OspfNeighRo {
  std::weak_ptr<OspfIntf> ospf_intf;
  packet::ospf::RouterId router_id;
  // The source address of its Hellos.
  base::Ipv4Addr ip;
  // The options of the Hello that created it.
  packet::ospfv2::Opts options;

  void debug_fmt(std::string& out) const;
};

struct OspfNeighRw {
  NeighState state = NeighState::Down;
  OspfNeighDd dd;
  // DR and BDR of its last Hello.
  base::Ipv4Addr dr;
  base::Ipv4Addr bdr;
  std::uint8_t priority = 0;
  std::optional<TimerId> inactivity_timer;
  // When the adjacency last began to form (ExStart from below): what the
  // database held of the neighbour before then may be the view it had of
  // an earlier adjacency with us, one it is about to replace.
  MonoInstant forming_since = MonoInstant::min();
  DbSummary db_summary;
  LsReqList ls_req;
  LsRetransList ls_retrans;
  OspfPakStats stats;
  OspfPakRetrans tx_retrans;
  NeighTasks pending_tasks;
  // The rate limit of its state-change lines, and the timer that ends the
  // second after one was held back.
  NeighStateLog state_log;
  std::optional<TimerId> state_log_timer;
  // The direct acknowledgements owed for the LS Update being received,
  // each the received LSA; they leave together when its walk ends.
  std::vector<std::shared_ptr<Lsa>> tx_ack_direct;

  void debug_fmt(std::string& out) const;
};

// What the operational views show of a neighbour.
struct OspfNeighBrief {
  packet::ospf::RouterId id;
  base::Ipv4Addr ip;
  NeighState state = NeighState::Down;
  base::Ipv4Addr dr;
  base::Ipv4Addr bdr;

  void debug_fmt(std::string& out) const;
  bool operator==(const OspfNeighBrief&) const = default;
  // By router id, then by address.
  std::strong_ordering operator<=>(const OspfNeighBrief& o) const;
};

class OspfNeigh {
 public:
  // A neighbour in Down, heard from `ip_src` as `router_id` with `hello`,
  // counted in the area's `down`. The caller appends it to the
  // interface's list.
  static std::shared_ptr<OspfNeigh> make(const std::shared_ptr<OspfIntf>& ospf_intf,
                                         const packet::ospfv2::Hello& ospf_hello, base::Ipv4Addr ip_src,
                                         packet::ospf::RouterId router_id, OspfArea& ospf_area);

  OspfNeigh(const OspfNeigh&) = delete;
  OspfNeigh& operator=(const OspfNeigh&) = delete;
  // TRACE "Dropping {}", and a warning for each timer id still held.
  ~OspfNeigh();

  // ---- State machine (ospf_neigh.cc)
  // Applies one event.
  void fsm(OspfInst& ospf_inst, OspfArea& ospf_area, OspfIntf& ospf_intf, NeighEvent event);
  // Exit and entry actions; nothing when the state is unchanged.
  void new_state(OspfInst& ospf_inst, OspfArea& ospf_area, OspfIntf& ospf_intf, NeighState new_state);
  // Whether an adjacency is to be formed with this neighbour (RFC 2328
  // section 10.4).
  bool neigh_adj_eligible(const OspfIntf& ospf_intf) const;
  // This neighbour's handle in its interface's list, or null (logged).
  std::shared_ptr<OspfNeigh> get_self_rc() const;

  // The line of a change from `old` to `new_st`, through `state_log` and
  // the interface's limit.
  void state_log_change(OspfArea& ospf_area, OspfIntf& ospf_intf, NeighState old, NeighState new_st);
  // At the end of the second after a change was held back: the owed line,
  // or, when the interface's limit holds it back too, another second.
  void state_log_task(OspfArea& ospf_area, OspfIntf& ospf_intf);
  // The timer that ends the second, unless it runs.
  void state_log_timer_add(OspfArea& ospf_area);
  static std::optional<TimerExpireEvent> state_log_timer_cb(const std::weak_ptr<OspfNeigh>& neigh);

  void inactivity_timer_add(OspfArea& ospf_area, const OspfIntf& ospf_intf);
  static std::optional<TimerExpireEvent> inactivity_timer_cb(const std::weak_ptr<OspfNeigh>& neigh);
  void inactivity_timer_task(OspfInst& ospf_inst, OspfArea& ospf_area, OspfIntf& ospf_intf);

  // Adjacency bookkeeping on entering Exchange and on falling below it.
  void adj_start(OspfArea& ospf_area, OspfIntf& ospf_intf);
  bool adj_stop(OspfArea& ospf_area, OspfIntf& ospf_intf);

  // Deletes the DD, LS request, LS retransmission and inactivity timers.
  void timers_del(OspfArea& ospf_area);

  // The neighbour half of the task runner: runs the pending bits once;
  // true when the neighbour is to be removed.
  bool walk_children(OspfInst& ospf_inst, OspfArea& ospf_area, OspfIntf& ospf_intf);

  bool is_adjacent() const { return ospf::is_adjacent(rw.state); }
  OspfNeighBrief brief() const;

  // ---- DR and BDR claims (ospf_elect.cc)
  // The address on broadcast-like networks, the router id on the others;
  // none when the interface is gone.
  std::optional<base::Ipv4Addr> net_id() const;
  // The interface event that a received Hello's DR (or BDR) field raises;
  // `old` is the value stored before the Hello.
  std::optional<OspfIntfEvent> neigh_claims_dr_bdr(const OspfIntf& ospf_intf, const packet::ospfv2::Hello& ospf_hello,
                                                   bool is_dr, base::Ipv4Addr old) const;
  std::optional<OspfIntfEvent> neigh_claims_dr(const OspfIntf& ospf_intf, const packet::ospfv2::Hello& ospf_hello,
                                               base::Ipv4Addr old) const {
    return neigh_claims_dr_bdr(ospf_intf, ospf_hello, true, old);
  }
  std::optional<OspfIntfEvent> neigh_claims_bdr(const OspfIntf& ospf_intf, const packet::ospfv2::Hello& ospf_hello,
                                                base::Ipv4Addr old) const {
    return neigh_claims_dr_bdr(ospf_intf, ospf_hello, false, old);
  }

  // ---- Receive, one file per type (ospf_hello.cc, ospf_dd.cc, ospf_lsreq.cc,
  // ospf_lsupd.cc, ospf_lsack.cc)
  IntfPakStat rx_hello(OspfInst& ospf_inst, OspfArea& ospf_area, OspfIntf& ospf_intf,
                       packet::ospf::RouterId rx_router_id, const packet::ospfv2::HelloRx& hello_rx,
                       base::Ipv4Addr ip_src);
  IntfPakStat rx_dd(OspfInst& ospf_inst, OspfArea& ospf_area, OspfIntf& ospf_intf, bufrw::BufRw& rx_pak);
  IntfPakStat rx_ls_req(OspfInst& ospf_inst, OspfArea& ospf_area, OspfIntf& ospf_intf, bufrw::BufRw& pak);
  IntfPakStat rx_ls_update(OspfInst& ospf_inst, OspfArea& ospf_area, OspfIntf& ospf_intf, bufrw::BufRw& pak_rx);
  IntfPakStat rx_ls_ack(OspfArea& ospf_area, OspfIntf& ospf_intf, bufrw::BufRw& pak_rx);
  // The LSAs of one LS Update, in order; our copies owed for older ones
  // collect on `send_back`.
  IntfPakStat rx_ls_update_lsas(OspfInst& ospf_inst, OspfArea& ospf_area, OspfIntf& ospf_intf, bufrw::BufRw& pak_rx,
                                std::uint32_t lsa_count, std::deque<std::shared_ptr<Lsa>>& send_back);

  // ---- Database exchange (ospf_dd.cc)
  // This router is master towards the neighbour: MS in its local flags.
  bool dd_local_is_master() const { return rw.dd.local.flags.contains(packet::ospfv2::DdFlags::MS); }
  // ExStart: the master/slave negotiation, then the packet in sequence.
  // Negotiates with the master's initial packet held from 2-Way, if any,
  // now that we are in ExStart.
  void dd_take_held(OspfInst& ospf_inst, OspfArea& ospf_area, OspfIntf& ospf_intf);
  IntfPakStat rx_dd_negotiate(OspfInst& ospf_inst, OspfArea& ospf_area, OspfIntf& ospf_intf,
                              const packet::ospfv2::DdHdr& dd_hdr, bufrw::BufRw& rx_pak);
  // Loading and Full: only a repeat of the master's last packet is taken
  // (the slave answers it again); anything else is a sequence mismatch.
  IntfPakStat rx_dd_after_exchange(OspfInst& ospf_inst, OspfArea& ospf_area, OspfIntf& ospf_intf,
                                   const packet::ospfv2::DdHdr& dd_hdr);
  // The checks of a packet received during the exchange.
  DdExchangeCheck state_exchange(OspfInst& ospf_inst, OspfIntf& ospf_intf, const packet::ospfv2::DdHdr& dd_hdr);
  // Same flags, options and sequence number as the last packet taken.
  bool dd_is_duplicate(const packet::ospfv2::DdHdr& dd_hdr) const;
  base::Status rx_dd_hdr_exchange_sanity(const packet::ospfv2::DdHdr& dd_hdr) const;
  // Takes a packet accepted in sequence: its LSA headers onto the request
  // list, then the next packet or the end of the exchange.
  IntfPakStat rx_dd_next_in_seq(OspfInst& ospf_inst, OspfArea& ospf_area, OspfIntf& ospf_intf,
                                const packet::ospfv2::DdHdr& dd_hdr, bufrw::BufRw& rx_pak);
  // Builds and sends one Database Description packet.
  void tx_dd_internal(OspfInst& ospf_inst, OspfIntf& ospf_intf, bool master_retrans, bool slave_retrans);
  void tx_dd(OspfInst& ospf_inst, OspfIntf& ospf_intf) { tx_dd_internal(ospf_inst, ospf_intf, false, false); }
  void tx_dd_retrans_master(OspfInst& ospf_inst, OspfIntf& ospf_intf) {
    tx_dd_internal(ospf_inst, ospf_intf, true, false);
  }
  void tx_dd_retrans_slave(OspfInst& ospf_inst, OspfIntf& ospf_intf) {
    tx_dd_internal(ospf_inst, ospf_intf, false, true);
  }
  // Writes the headers of tx_next (filled from the summary first when
  // empty) within `room` bytes; returns how many were written.
  std::size_t tx_dd_body(bufrw::BufRw& buf, std::size_t room);
  void tx_dd_body_get_tx_next(std::size_t room);
  void dd_rxmt_timer_task(OspfInst& ospf_inst, OspfArea& ospf_area, OspfIntf& ospf_intf);
  void dd_rxmt_timer_reset(OspfArea& ospf_area);
  // The slave's hold of its last packet after the exchange.
  void tx_last_timer_add(OspfArea& ospf_area, const OspfIntf& ospf_intf);
  void tx_last_timer_del(OspfArea& ospf_area);
  static std::optional<TimerExpireEvent> tx_dd_last_timer_cb(const std::weak_ptr<OspfNeigh>& neigh);
  void tx_dd_last_timer_task();
  // The entry action of Exchange: the database summary list.
  void db_summary_prepare(OspfInst& ospf_inst, OspfArea& ospf_area, OspfIntf& ospf_intf);

  // ---- Requests, retransmission lists and their timers (ospf_lsreq.cc;
  // the Database Description's timer in ospf_dd.cc)
  // A timer of RXMT_INTERVAL whose expiry sets `neigh_task`; none without
  // this neighbour's handle.
  std::optional<TimerId> rxmt_timer_add(OspfArea& ospf_area, NeighTasks neigh_task, TimerType timer_type);
  void dd_rxmt_timer_add(OspfArea& ospf_area);
  void dd_rxmt_timer_cancel(OspfArea& ospf_area);
  void ls_req_rxmt_timer_add(OspfArea& ospf_area);
  void ls_req_rxmt_timer_cancel(OspfArea& ospf_area);
  void ls_req_rxmt_timer_reset(OspfArea& ospf_area);
  void ls_retrans_rxmt_timer_add(OspfArea& ospf_area);
  void ls_retrans_rxmt_timer_del(OspfArea& ospf_area);
  // Arms the retransmission timer for the earliest listed LSA to fall due,
  // or stops it when none is listed.
  void ls_retrans_rxmt_timer_reset(OspfArea& ospf_area);
  // Sends one LS Request for the first requested LSAs.
  void tx_ls_req(OspfInst& ospf_inst, OspfArea& ospf_area, OspfIntf& ospf_intf, bool retrans);
  // Task bodies of LS_REQ_RM, LS_REQ_RXMT and LS_RETRANS_RXMT.
  void walk_children_ls_req_rm(OspfInst& ospf_inst, OspfArea& ospf_area, OspfIntf& ospf_intf);
  void ls_req_rxmt_timer_task(OspfInst& ospf_inst, OspfArea& ospf_area, OspfIntf& ospf_intf);
  // LS_RETRANS_RXMT sends what has waited its interval since it was last
  // sent, and re-arms the timer for what waits on.
  void ls_retrans_rxmt_timer_task(OspfInst& ospf_inst, OspfArea& ospf_area, OspfIntf& ospf_intf);
  // The per-neighbour step of flooding (RFC 2328 section 13.3 step 1):
  // (a request was answered, the LSA is on the retransmission list).
  std::pair<bool, bool> maintain_request_retrans_lists(const std::shared_ptr<Lsa>& flood_lsa,
                                                       const OspfNeigh* rx_ospf_neigh, OspfArea& ospf_area);
  // Puts the LSA on the retransmission list, as sent now, unless a held
  // instance is at least as recent, and arms the list's timer when it was
  // not running; true when stored. The LSA's age must be current: its
  // header goes out as the LSA holds it (database snapshots and installs
  // see to that).
  bool ls_retrans_add(OspfArea& ospf_area, std::shared_ptr<Lsa> lsa);
  // The neighbour answered our request for one of our own LSAs with a copy
  // at least as recent as the one it listed: the request is satisfied
  // (marked, removed by the LS_REQ_RM task, which then asks for the next
  // entries), whatever our database makes of the copy: our newer
  // instance settles it by flooding, and the exchange never waits on it.
  // True when an entry was marked.
  bool ls_req_answered_own(const Lsa& lsa);
  void ls_retrans_remove_lsa(OspfArea& ospf_area, const packet::ospfv2::LsaHdrKey& lsa_key);
  // The LSA's key is on the retransmission list / requested and not yet
  // received.
  bool lsa_is_on_retrans_list(const Lsa& lsa) const;
  bool lsa_is_on_request_list(const Lsa& lsa) const;

  // ---- LS Update (ospf_lsupd.cc) and LS Ack (ospf_lsack.cc)
  // Sends `payload` to this neighbour in as many LS Updates as it takes:
  // a retransmission, or with `unicast` (an answer to its request, our copy
  // sent back), to its address; AllSPFRouters on a point-to-point link.
  void tx_ls_update(OspfInst& ospf_inst, OspfIntf& ospf_intf, std::deque<std::shared_ptr<Lsa>>& payload, bool retrans,
                    bool unicast = false);
  // A direct acknowledgement owed for an LSA of the LS Update being
  // received from this neighbour (a duplicate, or a MaxAge LSA nobody
  // holds); `tx_ls_ack_direct` sends them all once the packet's walk ends,
  // in as few LS Acknowledgments as the MTU allows.
  void ls_ack_direct_owe(const std::shared_ptr<Lsa>& lsa);
  void tx_ls_ack_direct(OspfInst& ospf_inst, OspfIntf& ospf_intf);

  // RouterId(192.0.2.7) V4(10.0.0.2)
  std::string to_string() const;
  void debug_fmt(std::string& out) const;

  // By router id, then by address.
  std::strong_ordering cmp(const OspfNeigh& o) const;

  OspfNeighRo ro;
  OspfNeighRw rw;

 private:
  OspfNeigh() = default;
};

}  // namespace quarnrtd::ospf

QUARNRTD_DEBUG_FORMATTER(quarnrtd::ospf::NeighState)
QUARNRTD_DEBUG_FORMATTER(quarnrtd::ospf::NeighEvent)
QUARNRTD_DEBUG_FORMATTER(quarnrtd::ospf::NeighStateCount)
QUARNRTD_DEBUG_FORMATTER(quarnrtd::ospf::OspfNeighRo)
QUARNRTD_DEBUG_FORMATTER(quarnrtd::ospf::OspfNeighRw)
QUARNRTD_DEBUG_FORMATTER(quarnrtd::ospf::OspfNeighBrief)
QUARNRTD_METHOD_FORMATTER(quarnrtd::ospf::OspfNeigh, to_string)

// A line at `lvl` under the file's LOG_TARGET through the interface limit
// `limit` (a NeighLogLimit) at `now`, with the count it carries; when held
// back, counted there. Nothing is formatted when the level is off.
#define QNEIGH_LOG(lvl, limit, now, fmt_text, ...)                                                                  \
  do {                                                                                                              \
    if (::base::log::enabled((lvl), LOG_TARGET)) {                                                                  \
      std::uint64_t qneigh_held_ = 0;                                                                               \
      if ((limit).allow((lvl), (now), qneigh_held_)) {                                                              \
        ::base::log::write(                                                                                         \
            (lvl), LOG_TARGET,                                                                                      \
            ::fmt::format(fmt_text "{}" __VA_OPT__(, ) __VA_ARGS__, ::base::log::suppressed_suffix(qneigh_held_))); \
      } else {                                                                                                      \
        (limit).hold();                                                                                             \
      }                                                                                                             \
    }                                                                                                               \
  } while (0)
