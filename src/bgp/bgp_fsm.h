// The BGP finite state machine of one neighbour connection: its states,
// its events, the session attributes every connection keeps, and the
// transition table.
//
// The table is pure: `fsm_action` says what one event does in one state
// (go to a state, send the OPEN and go to OpenSent, send a KEEPALIVE,
// answer a message that has no place in the state with a NOTIFICATION of
// a state-machine error and go to a state, log that the event is ignored,
// or nothing) and changes nothing itself. The
// neighbour (bgp_neigh.h) carries the action out, runs the entry action of
// a new state and owns the sockets; keeping the table here lets it be read
// and checked as one whole, apart from any socket.
//
// The three timers are kept as fields so that the attributes have their
// full shape, but nothing starts them: a connection moves only on socket
// events, received messages and the neighbour's wait for the peer's OPEN
// (bgp_neigh.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/src/debug.h"
#include "base/src/log.h"
#include "src/core/timer.h"

namespace quarnrtd::bgp {

enum class FsmState : std::uint8_t {
  Idle = 0,
  Connect = 1,
  Active = 2,
  OpenSent = 3,
  OpenConfirm = 4,
  Established = 5,
};
inline constexpr std::uint8_t FSM_STATE_COUNT = 6;
std::string_view to_string(FsmState s);
inline void debug_fmt(std::string& out, FsmState s) { out.append(to_string(s)); }

enum class FsmEvent : std::uint8_t {
  AdminManualStart = 0,
  AdminManualStop = 1,
  ConnectRetryTimerExpire = 2,
  HoldTimerExpire = 3,
  KeepaliveTimerExpire = 4,
  TcpCrAcked = 5,
  TcpConnectionConfirmed = 6,
  TcpConnectionFails = 7,
  RxMsgBgpOpen = 8,
  RxMsgBgpHdrErr = 9,
  RxMsgBgpOpenErr = 10,
  RxMsgNotifMsgVerErr = 11,
  RxMsgNotifMsg = 12,
  RxMsgKeepAliveMsg = 13,
  RxMsgUpdateMsg = 14,
  RxMsgUpdateMsgErr = 15,
};
inline constexpr std::uint8_t FSM_EVENT_COUNT = 16;
std::string_view to_string(FsmEvent e);
inline void debug_fmt(std::string& out, FsmEvent e) { out.append(to_string(e)); }

// The per-connection session attributes.
struct SessionAttrs {
  FsmState state = FsmState::Idle;
  std::optional<TimerId> connect_retry_timer;
  std::optional<TimerId> hold_timer;
  std::optional<TimerId> keepalive_timer;

  FsmState get_state() const { return state; }
  // Stores the state; a real change is traced with the attributes as they
  // were before it.
  void set_state(FsmState new_state);

  // SessionAttrs { state: Idle, connect_retry_timer: None, hold_timer: None, keepalive_timer: None }
  void debug_fmt(std::string& out) const;
  bool operator==(const SessionAttrs&) const = default;
};

// The texts with which the machine reports an event it does not act on;
// the neighbour renders them, with its own text form in front.
enum class FsmNote : std::uint8_t {
  Ignore,         // "<neigh> <conn> Ignoring <event> when state is <state>"
  Ignore2,        // "<neigh> Ignoring <conn> <event> when state is <state>"
  Unhandled,      // "<neigh> <conn> Unhandled <event> when state is <state>"
  Second,         // "TODO: Tracking 2nd connection not impl"
  Unexpected,     // "<neigh> <conn> Unexpected <event> when state is <state>: FSM error"
  UpdateNotImpl,  // "<neigh> Recv <conn> Update not impl yet"
};
std::string_view to_string(FsmNote n);

// What one event does in one state.
struct FsmAction {
  enum class Kind : std::uint8_t {
    Nothing,        // no change, no log
    Goto,           // go to `next` (its entry action runs)
    SendOpenGoto,   // send this speaker's OPEN, then go to `next`
    SendKeepalive,  // send a KEEPALIVE, stay
    // log `note` at `level`, send a NOTIFICATION of a state-machine error
    // (its subcode names the state), then go to `next`
    SendFsmErrorGoto,
    Note,  // log `note` at `level`, stay
  };
  Kind kind = Kind::Nothing;
  FsmState next = FsmState::Idle;
  base::log::Level level = base::log::Level::Off;
  FsmNote note = FsmNote::Ignore;

  static constexpr FsmAction nothing() { return {}; }
  static constexpr FsmAction go(FsmState s) { return {Kind::Goto, s, base::log::Level::Off, FsmNote::Ignore}; }
  static constexpr FsmAction send_open_go(FsmState s) {
    return {Kind::SendOpenGoto, s, base::log::Level::Off, FsmNote::Ignore};
  }
  static constexpr FsmAction send_keepalive() {
    return {Kind::SendKeepalive, FsmState::Idle, base::log::Level::Off, FsmNote::Ignore};
  }
  static constexpr FsmAction log(base::log::Level l, FsmNote n) { return {Kind::Note, FsmState::Idle, l, n}; }
  // A message from the peer that the state does not allow: said as a
  // warning, answered, and the connection goes to `s`.
  static constexpr FsmAction fsm_error_go(FsmState s) {
    return {Kind::SendFsmErrorGoto, s, base::log::Level::Warn, FsmNote::Unexpected};
  }

  // Nothing, Goto(Idle), SendOpenGoto(OpenSent), SendKeepalive,
  // SendFsmErrorGoto(Idle), Note(Warn, Ignore).
  void debug_fmt(std::string& out) const;
  constexpr bool operator==(const FsmAction&) const = default;
};

// The transition table.
FsmAction fsm_action(FsmState state, FsmEvent event);

}  // namespace quarnrtd::bgp

QUARNRTD_DEBUG_FORMATTER(quarnrtd::bgp::FsmState)
QUARNRTD_DEBUG_FORMATTER(quarnrtd::bgp::FsmEvent)
QUARNRTD_DEBUG_FORMATTER(quarnrtd::bgp::SessionAttrs)
QUARNRTD_DEBUG_FORMATTER(quarnrtd::bgp::FsmAction)
