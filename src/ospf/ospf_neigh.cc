// The OSPF neighbour object, its state machine and its task runner half
// (see ospf_neigh.h).
#include "src/ospf/ospf_neigh.h"

#include <random>
#include <utility>

#include "base/src/log.h"
#include "src/ospf/lsa_origin.h"
#include "src/ospf/ospf_area.h"
#include "src/ospf/ospf_inst.h"
#include "src/ospf/ospf_intf.h"

namespace quarnrtd::ospf {

// Takes one neighbour from its first Hello to its removal. Events enter through fsm, which picks
// the target state and leaves the change to new_state; there the counts, timers, adjacency lists
// and outgoing packets that belong to the change are handled in a fixed order. The timer callbacks
// here just set a bit in pending_tasks, and walk_children does the work later, when the instance,
// area and interface are at hand. The area's neigh_state_count and the interface's adj_count are
// shared with other neighbours, so a state written past new_state would put them out of step.
// State-change lines pass a limiter that holds some back and reports them later as one line.
static constexpr std::string_view LOG_TARGET = "quarnrtd::ospf::ospf_neigh";

namespace {

// The generator is seeded once per thread. Its number starts a new neighbour's DD sequence, so a
// neighbour made again after removal does not start from a predictable place.
std::uint32_t random_u32() {
  thread_local std::mt19937 rng{std::random_device{}()};
  return static_cast<std::uint32_t>(rng());
}

}  // namespace

// ---------------------------------------------------------------- names

std::string_view name(NeighState s) {
  // There is no default label, so a compiler can point out a newly added state that has no name
  // here. A value outside the enum ends at "Unknown".
  switch (s) {
    case NeighState::Down: return "Down";
    case NeighState::Attempt: return "Attempt";
    case NeighState::Init: return "Init";
    case NeighState::TwoWay: return "TwoWay";
    case NeighState::ExStart: return "ExStart";
    case NeighState::Exchange: return "Exchange";
    case NeighState::Loading: return "Loading";
    case NeighState::Full: return "Full";
  }
  return "Unknown";
}

std::string_view name(NeighEvent e) {
  switch (e) {
    case NeighEvent::HelloRx: return "HelloRx";
    case NeighEvent::Start: return "Start";
    case NeighEvent::TwoWayRx: return "TwoWayRx";
    case NeighEvent::NegotiationDone: return "NegotiationDone";
    case NeighEvent::ExchangeDone: return "ExchangeDone";
    case NeighEvent::BadLsReq: return "BadLsReq";
    case NeighEvent::LoadingDone: return "LoadingDone";
    case NeighEvent::AdjOkQuery: return "AdjOkQuery";
    case NeighEvent::SeqNumMismatch: return "SeqNumMismatch";
    case NeighEvent::OneWayRx: return "OneWayRx";
    case NeighEvent::KillNbr: return "KillNbr";
    case NeighEvent::InactiveTimer: return "InactiveTimer";
    case NeighEvent::LlDown: return "LlDown";
  }
  return "Unknown";
}

// Returns a reference because new_state changes the counts in place. Full leaves the switch for
// the last return, so every path yields a valid reference.
std::uint16_t& NeighStateCount::operator[](NeighState s) {
  switch (s) {
    case NeighState::Down: return down;
    case NeighState::Attempt: return attempt;
    case NeighState::Init: return init;
    case NeighState::TwoWay: return two_way;
    case NeighState::ExStart: return ex_start;
    case NeighState::Exchange: return exchange;
    case NeighState::Loading: return loading;
    case NeighState::Full: break;
  }
  return full;
}

// ---------------------------------------------------------------- state-change log limits

bool NeighLogLimit::allow(base::log::Level level, MonoInstant now, std::uint64_t& held) {
  // A level that compares above Info costs no token. It reports zero and leaves held_ alone, so
  // the held count waits for a line that does pay.
  if (level > base::log::Level::Info) {
    held = 0;
    return true;
  }
  // A token bucket. While it is full, or on first use, the refill clock restarts at the present
  // time, so a long quiet period earns no more than BURST tokens.
  if (!refilled_ || tokens_ >= BURST) {
    refilled_ = now;
  } else if (now > *refilled_) {
    // Whole refill steps since the last mark. If REFILL is one second and 2.5 seconds have passed,
    // steps is 2: two tokens are added, the mark moves on by two seconds and the remaining half
    // second counts next time.
    const std::int64_t steps = (now - *refilled_) / REFILL;
    // Compared in 64 bits before the narrowing cast below, so a very long wait fills the bucket
    // instead of being cut to a small number.
    if (steps >= static_cast<std::int64_t>(BURST - tokens_)) {
      tokens_ = BURST;
      refilled_ = now;
    } else {
      // The part of a second already waited counts towards the next line.
      tokens_ += static_cast<std::uint32_t>(steps);
      *refilled_ += steps * REFILL;
    }
  }
  // A refusal leaves held unset and counts nothing. The caller must account for the line itself,
  // as change does with held_ or intf.hold.
  if (tokens_ == 0) return false;
  --tokens_;
  // The count is handed over and zeroed in one step, so a held line is reported once.
  held = std::exchange(held_, 0);
  return true;
}

// Returns the number of held lines to mention when the change may be logged, and nullopt when it
// is held back. Zero is a valid answer and still means that the line is to be written.
std::optional<std::uint64_t> NeighStateLog::change(NeighState new_st, base::log::Level level, MonoInstant now,
                                                   NeighLogLimit& intf) {
  // What the per-state limiter reports is dropped: held_ already counts the refusals of both
  // limits, and adding this would count some twice.
  std::uint64_t unused = 0;
  std::uint64_t intf_held = 0;
  // Down is the neighbour's last change: nothing can be owed after it.
  const bool down = new_st == NeighState::Down;
  // The neighbour's own limit for the new state comes first, so a neighbour flapping through one
  // state is stopped there without using up the allowance it shares with the others on the
  // interface. Down skips that first limit but not the shared one.
  if ((!down && !by_state_[static_cast<std::size_t>(new_st)].allow(now, unused)) ||
      !intf.allow(level, now, intf_held)) {
    if (down) {
      // Nobody reports them once the neighbour is gone: the interface does.
      intf.hold(std::exchange(held_, 0) + 1);
    } else {
      ++held_;
    }
    return std::nullopt;
  }
  const std::uint64_t held = held_ + intf_held;
  held_ = 0;
  // shown_ moves only when a change is reported or settled. After a refusal it still names the
  // last state the log knows, which is how owed finds out what is missing.
  shown_ = new_st;
  return held;
}

// Gives the last shown state and the held count, and settles both. If the neighbour went from Full
// to ExStart and back to Full with both lines held, current equals shown_: there is no change to
// tell, and held_ stays at 2 for a later line.
std::optional<std::pair<NeighState, std::uint64_t>> NeighStateLog::owed(NeighState current) {
  if (current == shown_) return std::nullopt;
  const std::pair<NeighState, std::uint64_t> out{shown_, held_};
  held_ = 0;
  shown_ = current;
  return out;
}

// ---------------------------------------------------------------- debug forms

void NeighStateCount::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "NeighStateCount")
      .field("down", down)
      .field("attempt", attempt)
      .field("init", init)
      .field("two_way", two_way)
      .field("ex_start", ex_start)
      .field("exchange", exchange)
      .field("loading", loading)
      .field("full", full)
      .finish();
}

// The interface is printed as a fixed text, so a dump of a neighbour does not follow the pointer
// back to its owner.
void OspfNeighRo::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "OspfNeighRo")
      .field_raw("ospf_intf", "(Weak)")
      .field("router_id", router_id)
      .field_raw("ip", fmt::format("V4({})", ip.to_string()))
      .field("options", options)
      .finish();
}

// state_log, state_log_timer and forming_since are not part of this form; their absence from a
// dump says nothing about their values.
void OspfNeighRw::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "OspfNeighRw")
      .field("state", state)
      .field("dd", dd)
      .field("dr", dr)
      .field("bdr", bdr)
      .field("priority", priority)
      .field("inactivity_timer", inactivity_timer)
      .field("db_summary", db_summary)
      .field("ls_req", ls_req)
      .field("ls_retrans", ls_retrans)
      .field("stats", stats)
      .field("tx_retrans", tx_retrans)
      .field("pending_tasks", pending_tasks)
      .field("tx_ack_direct", tx_ack_direct)
      .finish();
}

void OspfNeighBrief::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "OspfNeighBrief")
      .field("id", id)
      .field_raw("ip", fmt::format("V4({})", ip.to_string()))
      .field("state", state)
      .field("dr", dr)
      .field("bdr", bdr)
      .finish();
}

// The address breaks a tie between equal router IDs. State, DR and BDR do not take part, so two
// briefs of one neighbour taken in different states compare as equal here.
std::strong_ordering OspfNeighBrief::operator<=>(const OspfNeighBrief& o) const {
  if (auto c = id <=> o.id; c != 0) return c;
  return ip <=> o.ip;
}

std::string OspfNeigh::to_string() const {
  return fmt::format("{} V4({})", base::dbg(ro.router_id), ro.ip.to_string());
}

void OspfNeigh::debug_fmt(std::string& out) const {
  std::string rw_cell = "RefCell { value: ";
  base::debug_append(rw_cell, rw);
  rw_cell.append(" }");
  base::DebugStruct(out, "OspfNeigh").field("ro", ro).field_raw("rw", rw_cell).finish();
}

std::strong_ordering OspfNeigh::cmp(const OspfNeigh& o) const {
  if (auto c = ro.router_id <=> o.ro.router_id; c != 0) return c;
  return ro.ip <=> o.ro.ip;
}

OspfNeighBrief OspfNeigh::brief() const { return OspfNeighBrief{ro.router_id, ro.ip, rw.state, rw.dr, rw.bdr}; }

// ---------------------------------------------------------------- object

std::shared_ptr<OspfNeigh> OspfNeigh::make(const std::shared_ptr<OspfIntf>& ospf_intf,
                                           const packet::ospfv2::Hello& ospf_hello, base::Ipv4Addr ip_src,
                                           packet::ospf::RouterId router_id, OspfArea& ospf_area) {
  // Counted as Down before any event arrives: new_state takes one from the count of the state
  // being left, and stops early if that count is zero.
  ospf_area.rw.neigh_state_count.down += 1;
  std::shared_ptr<OspfNeigh> n(new OspfNeigh());
  n->ro.ospf_intf = ospf_intf;
  n->ro.router_id = router_id;
  n->ro.ip = ip_src;
  n->ro.options = ospf_hello.options;
  n->rw.dd.local.seq_tx = packet::ospf::DdSeqNum(random_u32());
  n->rw.dd.local.flags = packet::ospfv2::DdFlags::MS;
  n->rw.dr = ospf_hello.dr_ip;
  n->rw.bdr = ospf_hello.bdr_ip;
  n->rw.priority = ospf_hello.priority;
  QDEBUG("Neigh New {}", *n);
  return n;
}

// Timers are deleted through the area, which is out of reach here, so the destructor can merely
// report those still set. timers_del must have run before the last reference goes.
OspfNeigh::~OspfNeigh() {
  QTRACE("Dropping {}", *this);
  const std::pair<const char*, const std::optional<TimerId>*> held[] = {
      {"DD_RXMT", &rw.dd.local.rxmt_timer},
      {"LS_REQ_RXMT", &rw.ls_req.rxmt_timer},
      {"LS_RETRANS_RXMT", &rw.ls_retrans.rxmt_timer},
      {"InactiveTimer", &rw.inactivity_timer},
      {"TX_DD_LAST", &rw.db_summary.tx_last_timer},
      {"STATE_LOG", &rw.state_log_timer}};
  for (const auto& [what, id] : held) {
    if (*id) QWARN("Dropping {} {} Timer still active on {}", *this, what, base::dbg(**id));
  }
}

// Looks itself up in the interface's table to get an owning pointer. The neighbour must therefore
// be in that table before an event that starts a timer; otherwise the timer functions that call
// this return without starting one.
std::shared_ptr<OspfNeigh> OspfNeigh::get_self_rc() const {
  auto intf = ro.ospf_intf.lock();
  if (!intf) {
    QERROR("Failed to find myself, no parent {}", base::dbg(*this));
    return nullptr;
  }
  auto self = intf->rx_neigh_get(ro.ip, ro.router_id);
  // The pointer is compared too, because after a removal the same address and router ID can belong
  // to a newer object, and a timer must not be tied to that one.
  if (!self || self.get() != this) {
    QERROR("Failed to find myself {} on {}", base::dbg(*this), base::dbg(*intf));
    return nullptr;
  }
  return self;
}

// ---------------------------------------------------------------- state machine

void OspfNeigh::fsm(OspfInst& ospf_inst, OspfArea& ospf_area, OspfIntf& ospf_intf, NeighEvent event) {
  QDEBUG("{} state {} event {}", *this, rw.state, event);
  // A neighbour that went Down waits only for its removal: it never comes
  // back, a later Hello makes a new one.
  if (rw.pending_tasks.contains(NEIGH_TASK_DOWN_DEL)) {
    QDEBUG("{} is being removed, event {} ignored", *this, event);
    return;
  }
  // A copy from before the event. The cases below that need the state after a change read rw.state
  // again.
  const NeighState state = rw.state;
  switch (event) {
    case NeighEvent::HelloRx:
      if (state == NeighState::Down || state == NeighState::Attempt) {
        new_state(ospf_inst, ospf_area, ospf_intf, NeighState::Init);
      }
      // For a first Hello the change to Init just above has started this timer, so it is expected
      // to exist on both paths.
      if (rw.inactivity_timer) {
        ospf_area.timer_reset(*rw.inactivity_timer);
      } else {
        QERROR("Rx Hello but missing inactivity timer {}", base::dbg(*this));
      }
      return;
    case NeighEvent::Start: return;
    case NeighEvent::TwoWayRx:
      // Covers Down, Attempt and Init, relying on the order of the enum, as the other state
      // comparisons do. HelloRx has to come first for a new neighbour, because entry to Init
      // starts the inactivity timer and entry to TwoWay does not.
      if (state <= NeighState::Init) new_state(ospf_inst, ospf_area, ospf_intf, NeighState::TwoWay);
      // Reads the live state, since the line above may have just changed it. A neighbour left at
      // TwoWay because it was not eligible is tried again with each such event.
      if (rw.state == NeighState::TwoWay && neigh_adj_eligible(ospf_intf)) {
        new_state(ospf_inst, ospf_area, ospf_intf, NeighState::ExStart);
      }
      return;
    case NeighEvent::NegotiationDone:
      if (state == NeighState::ExStart) new_state(ospf_inst, ospf_area, ospf_intf, NeighState::Exchange);
      return;
    case NeighEvent::ExchangeDone:
      // With nothing left to request, Loading is skipped and the adjacency is complete at once.
      new_state(ospf_inst, ospf_area, ospf_intf, rw.ls_req.is_empty() ? NeighState::Full : NeighState::Loading);
      return;
    case NeighEvent::BadLsReq:
      // Set off by a received packet, as often as a neighbour sends one.
      QRX_WARN(ospf_intf.rx_log, RxLogKind::NeighEvent, ospf_area.solo.ls_db.now(), "Neigh event BadLSReq {}",
               *this);
      new_state(ospf_inst, ospf_area, ospf_intf, NeighState::ExStart);
      return;
    case NeighEvent::LoadingDone:
      // Only the end of Loading completes an adjacency.
      if (state == NeighState::Loading) new_state(ospf_inst, ospf_area, ospf_intf, NeighState::Full);
      return;
    case NeighEvent::AdjOkQuery:
      // Acts when the present state and the eligibility disagree. On a LAN where the DR role moves
      // elsewhere, a DrOther router's Full neighbour that is now neither DR nor BDR falls back to
      // TwoWay, while one that has become DR rises from TwoWay to ExStart. Below TwoWay the event
      // does nothing.
      if (state == NeighState::TwoWay) {
        if (neigh_adj_eligible(ospf_intf)) new_state(ospf_inst, ospf_area, ospf_intf, NeighState::ExStart);
      } else if (state >= NeighState::ExStart) {
        if (!neigh_adj_eligible(ospf_intf)) new_state(ospf_inst, ospf_area, ospf_intf, NeighState::TwoWay);
      }
      return;
    case NeighEvent::SeqNumMismatch:
      QRX_WARN(ospf_intf.rx_log, RxLogKind::NeighEvent, ospf_area.solo.ls_db.now(),
               "Neigh event SeqNumberMismatch {}", *this);
      if (state >= NeighState::Exchange) {
        new_state(ospf_inst, ospf_area, ospf_intf, NeighState::ExStart);
      } else {
        QERROR("Neigh event SeqNumberMismatch but Neigh is not Adjacent {}", *this);
      }
      return;
    case NeighEvent::OneWayRx:
    case NeighEvent::LlDown: new_state(ospf_inst, ospf_area, ospf_intf, NeighState::Init); return;
    case NeighEvent::KillNbr: new_state(ospf_inst, ospf_area, ospf_intf, NeighState::Down); return;
    case NeighEvent::InactiveTimer:
      // One that never heard us (still Init) is no news: anyone on the
      // link can make thousands of those. The others are as many as the
      // sources one host on the link speaks from.
      QNEIGH_LOG(rw.state > NeighState::Init ? base::log::Level::Warn : base::log::Level::Debug, ospf_intf.neigh_log,
                 ospf_area.solo.ls_db.now(), "Neigh has gone inactive {}", *this);
      new_state(ospf_inst, ospf_area, ospf_intf, NeighState::Down);
      return;
  }
}

void OspfNeigh::new_state(OspfInst& ospf_inst, OspfArea& ospf_area, OspfIntf& ospf_intf, NeighState new_st) {
  const NeighState old = rw.state;
  // Entry actions run on a real change and not on a repeat: an event that asks for ExStart while
  // already there neither restarts the timer nor sends another DD packet.
  if (new_st == old) return;

  // Written before the steps below, because the interface machine and neigh_adj_eligible look at
  // the state and must see the new one.
  rw.state = new_st;
  state_log_change(ospf_area, ospf_intf, old, new_st);
  if (new_st != NeighState::ExStart) rw.dd.held_initial.reset();
  // Set on a rise to ExStart. A fall back from Exchange, Loading or Full keeps the earlier time.
  if (new_st == NeighState::ExStart && old < NeighState::ExStart) rw.forming_since = ospf_area.solo.ls_db.now();

  NeighStateCount& count = ospf_area.rw.neigh_state_count;
  // The counts are unsigned 16-bit numbers: taking one from zero would wrap to 65535.
  if (count[old] == 0) {
    QERROR("Reached negative neigh state count {} in area {} {}", old, base::dbg(ospf_area), base::dbg(*this));
    return;
  }
  count[old] -= 1;
  count[new_st] += 1;

  // Both tests use the border between ExStart and Exchange, so a start is matched by one stop
  // whichever states are skipped. Exchange to Full crosses nothing, while Full to Init crosses it
  // once and runs adj_stop.
  if (old <= NeighState::ExStart && new_st >= NeighState::Exchange) adj_start(ospf_area, ospf_intf);
  if (old >= NeighState::Exchange && new_st <= NeighState::ExStart) {
    if (!adj_stop(ospf_area, ospf_intf)) return;
  }

  // The DD retransmission timer runs through ExStart and Exchange; a
  // return from Exchange to ExStart keeps the running one.
  if (new_st == NeighState::ExStart) {
    // Loading and Full have already cancelled the timer, so a return from either to ExStart needs
    // a new one.
    if (old != NeighState::Exchange) dd_rxmt_timer_add(ospf_area);
  } else if (new_st != NeighState::Exchange) {
    dd_rxmt_timer_cancel(ospf_area);
  }
  if (new_st == NeighState::Loading) ls_req_rxmt_timer_add(ospf_area);
  if (old == NeighState::Loading) ls_req_rxmt_timer_cancel(ospf_area);
  // The slave's hold of its last packet belongs to the exchange just
  // finished: a new exchange starts without it.
  if (old >= NeighState::Loading && new_st < NeighState::Loading) tx_last_timer_del(ospf_area);

  // Runs after rw.state has changed, so the area no longer finds this neighbour Full. The matching
  // call for a gain is in the switch at the end.
  if (old == NeighState::Full) ospf_area.adjacency_changed(ospf_intf);

  // True when the change crosses into or out of two-way contact, in either direction. Init to
  // TwoWay and Full to Init tell the interface, TwoWay to ExStart does not.
  if ((old < NeighState::TwoWay) != (new_st < NeighState::TwoWay)) {
    ospf_intf.fsm(ospf_inst, ospf_area, OspfIntfEvent::NeighChange);
  }

  switch (new_st) {
    // The object is not removed here, as callers further up are still using it. The bit makes fsm
    // ignore further events and walk_children return true.
    case NeighState::Down: rw.pending_tasks.insert(NEIGH_TASK_DOWN_DEL); return;
    case NeighState::Attempt: QDEBUG("TODO: neigh new state {}", new_st); return;
    case NeighState::Init: inactivity_timer_add(ospf_area, ospf_intf); return;
    case NeighState::TwoWay: return;
    case NeighState::ExStart:
      // A negotiation opens by claiming to be master, with a sequence number moved on from the
      // last attempt. Both must be set before tx_dd builds the packet.
      rw.dd.local.flags = packet::ospfv2::DdFlags::I | packet::ospfv2::DdFlags::M | packet::ospfv2::DdFlags::MS;
      rw.dd.local.seq_tx.inc();
      tx_dd(ospf_inst, ospf_intf);
      // In this pass's neighbour tasks, once this state change is done.
      if (rw.dd.held_initial) rw.pending_tasks.insert(NEIGH_TASK_DD_HELD);
      return;
    case NeighState::Exchange: db_summary_prepare(ospf_inst, ospf_area, ospf_intf); return;
    case NeighState::Loading:
      // A request sent during the exchange and still unanswered is left to
      // the retransmission timer, which starts now.
      if (rw.ls_req.request_next()) tx_ls_req(ospf_inst, ospf_area, ospf_intf, false);
      return;
    case NeighState::Full: ospf_area.adjacency_changed(ospf_intf); return;
  }
}

namespace {

// A loss is a warning once the neighbour was more than Init.
base::log::Level state_change_level(NeighState old, NeighState new_st) {
  using base::log::Level;
  // Full is tested first. Loading to Full gives Info, Full to ExStart gives Warn, and Init to
  // TwoWay or Init to Down gives Debug.
  return new_st == NeighState::Full                  ? Level::Info
         : new_st < old && old > NeighState::Init ? Level::Warn
                                                  : Level::Debug;
}

}  // namespace

void OspfNeigh::state_log_change(OspfArea& ospf_area, OspfIntf& ospf_intf, NeighState old, NeighState new_st) {
  const base::log::Level level = state_change_level(old, new_st);
  // A line that would not be written must not use up the allowance, so the limiter is told of the
  // state by another path.
  if (!base::log::enabled(level, LOG_TARGET)) {
    rw.state_log.change_unlogged(new_st);
    return;
  }
  const auto held = rw.state_log.change(new_st, level, ospf_area.solo.ls_db.now(), ospf_intf.neigh_log);
  if (held) {
    QLOG_AT(level, LOG_TARGET, "{} neigh state change {} -> {}{}", *this, old, new_st,
            base::log::suppressed_suffix(*held));
    return;
  }
  // Held back: the owed line, if any, once the second is over. A
  // neighbour going Down is removed with its timers.
  if (new_st != NeighState::Down) state_log_timer_add(ospf_area);
}

void OspfNeigh::state_log_timer_add(OspfArea& ospf_area) {
  // One timer serves all the changes held back while it runs; the line it leads to covers them
  // together.
  if (rw.state_log_timer) return;
  auto self = get_self_rc();
  if (!self) return;
  // A weak pointer keeps the timer from holding the neighbour alive after its removal.
  std::weak_ptr<OspfNeigh> weak = self;
  rw.state_log_timer =
      ospf_area.timer_add(fmt::format("OspfNeigh State Log {}", *this), base::log::LogLimiter::DEFAULT_INTERVAL,
                          TimerType::OneShot, [weak] { return state_log_timer_cb(weak); });
}

std::optional<TimerExpireEvent> OspfNeigh::state_log_timer_cb(const std::weak_ptr<OspfNeigh>& weak) {
  auto neigh = weak.lock();
  if (!neigh) return std::nullopt;
  // The one-shot timer has expired, so its ID is forgotten. Left in place, it would stop
  // state_log_timer_add from starting the next one.
  neigh->rw.state_log_timer.reset();
  neigh->rw.pending_tasks.insert(NEIGH_TASK_STATE_LOG);
  return std::nullopt;
}

void OspfNeigh::state_log_task(OspfArea& ospf_area, OspfIntf& ospf_intf) {
  const NeighState from = rw.state_log.shown();
  // Nothing owed: the count waits for the next line.
  if (from == rw.state) return;
  // The level is that of the net change, not of the steps between. With Full shown last and the
  // changes to ExStart and Exchange both held, one line says Full to Exchange, as a warning, with
  // 2 added to what the interface held.
  const base::log::Level level = state_change_level(from, rw.state);
  std::uint64_t intf_held = 0;
  // When the level is switched off, no token is asked for and the code goes on, so the owed change
  // is settled instead of starting the timer again and again.
  if (base::log::enabled(level, LOG_TARGET) &&
      !ospf_intf.neigh_log.allow(level, ospf_area.solo.ls_db.now(), intf_held)) {
    // The interface's other neighbours had the allowance: still owed.
    state_log_timer_add(ospf_area);
    return;
  }
  const auto owed = rw.state_log.owed(rw.state);
  if (!owed) return;
  QLOG_AT(level, LOG_TARGET, "{} neigh state change {} -> {}{}", *this, owed->first, rw.state,
          base::log::suppressed_suffix(owed->second + intf_held));
}

bool OspfNeigh::neigh_adj_eligible(const OspfIntf& ospf_intf) const {
  bool eligible = false;
  // Outside broadcast and NBMA links there is no DR to choose, so an adjacency is wanted with any
  // neighbour.
  if (ospf_intf.ro.intf_type != OspfIntfType::Bcast && ospf_intf.ro.intf_type != OspfIntfType::Nbma) {
    eligible = true;
  } else {
    switch (ospf_intf.rw.state) {
      case OspfIntfState::Down:
      case OspfIntfState::Loop:
        QERROR("AdjOk? {} unexpected state {}", base::dbg(*this), ospf_intf.rw.state);
        return false;
      // The DR is not settled yet while the interface waits, so no adjacency is started.
      case OspfIntfState::Wait:
        QDEBUG("AdjOk? {} state {}", *this, ospf_intf.rw.state);
        return false;
      case OspfIntfState::DrOther:
        // A router that is neither DR nor BDR pairs with those two alone; its other neighbours
        // stay at TwoWay.
        eligible = ospf_intf.rw.dr_id == ro.router_id || ospf_intf.rw.bdr_id == ro.router_id;
        break;
      case OspfIntfState::Ptp:
      case OspfIntfState::Backup:
      case OspfIntfState::Dr: eligible = is_bidirectional(rw.state); break;
    }
  }
  QDEBUG("{} AdjOk? eligible is {} [OspfNeigh State {} OspfIntf Type {} OspfIntf State {} DR {} BDR {}", *this,
         eligible, rw.state, ospf_intf.ro.intf_type, ospf_intf.rw.state, base::dbg(ospf_intf.rw.dr_id),
         base::dbg(ospf_intf.rw.bdr_id));
  return eligible;
}

void OspfNeigh::adj_start(OspfArea& ospf_area, OspfIntf& ospf_intf) {
  QDEBUG("Adj Start to {}", *this);
  // adj_stop emptied both lists when the last adjacency ended. Leftovers are logged and dropped,
  // since they would belong to an earlier exchange.
  if (!rw.ls_req.is_empty()) {
    QERROR("Neigh Adj starting, but LS Request List count {} != 0 first item {}, {}", rw.ls_req.len(),
           rw.ls_req.front(), base::dbg(*this));
    rw.ls_req.clear();
  }
  if (!rw.ls_retrans.is_empty()) {
    QERROR("Neigh Adj starting, but LS Retransmission List count {} != 0 sample item {}, {}", rw.ls_retrans.len(),
           base::dbg(std::optional<std::string>(rw.ls_retrans.get_any()->to_string())), base::dbg(*this));
    rw.ls_retrans.clear();
  }
  ls_retrans_rxmt_timer_add(ospf_area);
  // The delayed acknowledgement timer is shared by the interface's adjacencies. The first one
  // starts it, so the test must come before the count goes up.
  if (ospf_intf.rw.adj_count == 0) ospf_intf.tx_ack_delay_timer_add(ospf_area);
  ospf_intf.rw.adj_count += 1;
}

bool OspfNeigh::adj_stop(OspfArea& ospf_area, OspfIntf& ospf_intf) {
  QDEBUG("Adj Stop to {}", *this);
  rw.ls_req.clear();
  rw.ls_retrans.clear();
  // The summary of an abandoned exchange is of no use to the next one
  // (RFC 2328 section 10.3), and a neighbour that stays below Exchange
  // would hold its LSAs until it is removed.
  rw.db_summary.db.clear();
  rw.db_summary.tx_next.clear();
  // A zero count is refused before the subtraction, and the false result makes new_state stop
  // there.
  if (ospf_intf.rw.adj_count == 0) {
    QERROR("Reached negative neigh adj count {}", base::dbg(*this));
    return false;
  }
  ospf_intf.rw.adj_count -= 1;
  ls_retrans_rxmt_timer_del(ospf_area);
  // The last adjacency to go takes the shared timer with it. With two adjacencies, the first stop
  // leaves a count of 1 and the timer running for the other.
  if (ospf_intf.rw.adj_count == 0 && ospf_intf.rw.tx_ack.delay_timer) {
    ospf_area.timer_del(*ospf_intf.rw.tx_ack.delay_timer);
    ospf_intf.rw.tx_ack.delay_timer.reset();
  }
  return true;
}

// ---------------------------------------------------------------- timers

void OspfNeigh::inactivity_timer_add(OspfArea& ospf_area, const OspfIntf& ospf_intf) {
  // A running timer keeps being restarted by each Hello.
  if (rw.inactivity_timer) return;
  auto self = get_self_rc();
  if (!self) return;
  std::weak_ptr<OspfNeigh> weak = self;
  // One shot of the interface's dead interval, put back to its start by HelloRx; it expires after
  // a whole interval without a Hello.
  rw.inactivity_timer = ospf_area.timer_add(fmt::format("InactiveTimer {}", *this), ospf_intf.ro.dead_interval,
                                            TimerType::OneShot, [weak] { return inactivity_timer_cb(weak); });
}

std::optional<TimerExpireEvent> OspfNeigh::inactivity_timer_cb(const std::weak_ptr<OspfNeigh>& weak) {
  auto neigh = weak.lock();
  if (!neigh) {
    QDEBUG("OspfNeigh inactivity timer, missing OspfNeigh");
    return std::nullopt;
  }
  neigh->rw.pending_tasks.insert(NEIGH_TASK_INACTIVE);
  return std::nullopt;
}

void OspfNeigh::inactivity_timer_task(OspfInst& ospf_inst, OspfArea& ospf_area, OspfIntf& ospf_intf) {
  fsm(ospf_inst, ospf_area, ospf_intf, NeighEvent::InactiveTimer);
}

void OspfNeigh::timers_del(OspfArea& ospf_area) {
  QDEBUG("timers del {}", *this);
  // The same six timers as in the destructor; a new timer needs a place in both lists. Clearing
  // the IDs makes a second call harmless and keeps the destructor quiet.
  for (auto* id : {&rw.dd.local.rxmt_timer, &rw.ls_req.rxmt_timer, &rw.ls_retrans.rxmt_timer, &rw.inactivity_timer,
                   &rw.db_summary.tx_last_timer, &rw.state_log_timer}) {
    if (*id) ospf_area.timer_del(**id);
    id->reset();
  }
}

// ---------------------------------------------------------------- task runner

bool OspfNeigh::walk_children(OspfInst& ospf_inst, OspfArea& ospf_area, OspfIntf& ospf_intf) {
  // Comes first because it can take the neighbour Down, which the next test then sees in the same
  // pass. Here and below the bit is cleared before its task runs, so a request made by the task
  // itself is not wiped out.
  if (rw.pending_tasks.contains(NEIGH_TASK_INACTIVE)) {
    rw.pending_tasks.remove(NEIGH_TASK_INACTIVE);
    inactivity_timer_task(ospf_inst, ospf_area, ospf_intf);
  }
  // DOWN_DEL stays set: it marks the neighbour until the walk removes it,
  // and keeps the state machine from reviving it meanwhile.
  if (rw.pending_tasks.contains(NEIGH_TASK_DOWN_DEL)) return true;
  if (rw.pending_tasks.contains(NEIGH_TASK_LS_REQ_RM)) {
    rw.pending_tasks.remove(NEIGH_TASK_LS_REQ_RM);
    walk_children_ls_req_rm(ospf_inst, ospf_area, ospf_intf);
  }
  if (rw.pending_tasks.contains(NEIGH_TASK_DD_HELD)) {
    rw.pending_tasks.remove(NEIGH_TASK_DD_HELD);
    dd_take_held(ospf_inst, ospf_area, ospf_intf);
  }
  if (rw.pending_tasks.contains(NEIGH_TASK_DD_RXMT)) {
    rw.pending_tasks.remove(NEIGH_TASK_DD_RXMT);
    dd_rxmt_timer_task(ospf_inst, ospf_area, ospf_intf);
  }
  if (rw.pending_tasks.contains(NEIGH_TASK_TX_DD_LAST)) {
    rw.pending_tasks.remove(NEIGH_TASK_TX_DD_LAST);
    tx_dd_last_timer_task();
  }
  if (rw.pending_tasks.contains(NEIGH_TASK_LS_REQ_RXMT)) {
    rw.pending_tasks.remove(NEIGH_TASK_LS_REQ_RXMT);
    ls_req_rxmt_timer_task(ospf_inst, ospf_area, ospf_intf);
  }
  if (rw.pending_tasks.contains(NEIGH_TASK_LS_RETRANS_RXMT)) {
    rw.pending_tasks.remove(NEIGH_TASK_LS_RETRANS_RXMT);
    ls_retrans_rxmt_timer_task(ospf_inst, ospf_area, ospf_intf);
  }
  // Last, so that the line gives the state left by the other tasks of this pass.
  if (rw.pending_tasks.contains(NEIGH_TASK_STATE_LOG)) {
    rw.pending_tasks.remove(NEIGH_TASK_STATE_LOG);
    state_log_task(ospf_area, ospf_intf);
  }
  // Finds a bit that no branch above took. A new task needs its own branch in this function.
  if (!rw.pending_tasks.is_empty()) QERROR("Pending tasks not handled {} on {}", rw.pending_tasks, base::dbg(*this));
  return false;
}

}  // namespace quarnrtd::ospf
