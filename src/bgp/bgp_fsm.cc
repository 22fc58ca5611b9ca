// The BGP state machine's names, its session attributes and its transition
// table (see bgp_fsm.h).
#include "src/bgp/bgp_fsm.h"

namespace quarnrtd::bgp {

static constexpr std::string_view LOG_TARGET = "quarnrtd::bgp::bgp_fsm";

using base::log::Level;

// ---------------------------------------------------------------- names

std::string_view to_string(FsmState s) {
  switch (s) {
    case FsmState::Idle: return "Idle";
    case FsmState::Connect: return "Connect";
    case FsmState::Active: return "Active";
    case FsmState::OpenSent: return "OpenSent";
    case FsmState::OpenConfirm: return "OpenConfirm";
    case FsmState::Established: return "Established";
  }
  return "Idle";
}

std::string_view to_string(FsmEvent e) {
  switch (e) {
    case FsmEvent::AdminManualStart: return "AdminManualStart";
    case FsmEvent::AdminManualStop: return "AdminManualStop";
    case FsmEvent::ConnectRetryTimerExpire: return "ConnectRetryTimerExpire";
    case FsmEvent::HoldTimerExpire: return "HoldTimerExpire";
    case FsmEvent::KeepaliveTimerExpire: return "KeepaliveTimerExpire";
    case FsmEvent::TcpCrAcked: return "TcpCrAcked";
    case FsmEvent::TcpConnectionConfirmed: return "TcpConnectionConfirmed";
    case FsmEvent::TcpConnectionFails: return "TcpConnectionFails";
    case FsmEvent::RxMsgBgpOpen: return "RxMsgBgpOpen";
    case FsmEvent::RxMsgBgpHdrErr: return "RxMsgBgpHdrErr";
    case FsmEvent::RxMsgBgpOpenErr: return "RxMsgBgpOpenErr";
    case FsmEvent::RxMsgNotifMsgVerErr: return "RxMsgNotifMsgVerErr";
    case FsmEvent::RxMsgNotifMsg: return "RxMsgNotifMsg";
    case FsmEvent::RxMsgKeepAliveMsg: return "RxMsgKeepAliveMsg";
    case FsmEvent::RxMsgUpdateMsg: return "RxMsgUpdateMsg";
    case FsmEvent::RxMsgUpdateMsgErr: return "RxMsgUpdateMsgErr";
  }
  return "AdminManualStart";
}

std::string_view to_string(FsmNote n) {
  switch (n) {
    case FsmNote::Ignore: return "Ignore";
    case FsmNote::Ignore2: return "Ignore2";
    case FsmNote::Unhandled: return "Unhandled";
    case FsmNote::Second: return "Second";
    case FsmNote::Unexpected: return "Unexpected";
    case FsmNote::UpdateNotImpl: return "UpdateNotImpl";
  }
  return "Ignore";
}

// ---------------------------------------------------------------- SessionAttrs

void SessionAttrs::set_state(FsmState new_state) {
  if (state != new_state) {
    QTRACE("{} Update State {} -> {}", *this, state, new_state);
  }
  state = new_state;
}

void SessionAttrs::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "SessionAttrs")
      .field("state", state)
      .field("connect_retry_timer", connect_retry_timer)
      .field("hold_timer", hold_timer)
      .field("keepalive_timer", keepalive_timer)
      .finish();
}

// ---------------------------------------------------------------- FsmAction

void FsmAction::debug_fmt(std::string& out) const {
  switch (kind) {
    case Kind::Nothing: out.append("Nothing"); break;
    case Kind::Goto: base::DebugTuple(out, "Goto").field(next).finish(); break;
    case Kind::SendOpenGoto: base::DebugTuple(out, "SendOpenGoto").field(next).finish(); break;
    case Kind::SendKeepalive: out.append("SendKeepalive"); break;
    case Kind::SendFsmErrorGoto: base::DebugTuple(out, "SendFsmErrorGoto").field(next).finish(); break;
    case Kind::Note: {
      std::string_view lvl = "Off";
      switch (level) {
        case Level::Off: lvl = "Off"; break;
        case Level::Error: lvl = "Error"; break;
        case Level::Warn: lvl = "Warn"; break;
        case Level::Info: lvl = "Info"; break;
        case Level::Debug: lvl = "Debug"; break;
        case Level::Trace: lvl = "Trace"; break;
      }
      out.append("Note(").append(lvl).append(", ").append(to_string(note)).append(")");
      break;
    }
  }
}

// ---------------------------------------------------------------- the table

FsmAction fsm_action(FsmState state, FsmEvent event) {
  using E = FsmEvent;
  using S = FsmState;
  switch (state) {
    case S::Idle:
      switch (event) {
        case E::AdminManualStart: return FsmAction::go(S::Connect);
        case E::AdminManualStop: return FsmAction::log(Level::Debug, FsmNote::Ignore);
        default: return FsmAction::log(Level::Warn, FsmNote::Unhandled);
      }

    case S::Connect:
      switch (event) {
        case E::AdminManualStart: return FsmAction::log(Level::Debug, FsmNote::Ignore);
        case E::AdminManualStop: return FsmAction::go(S::Idle);
        case E::ConnectRetryTimerExpire: return FsmAction::nothing();
        // OpenSent follows even when the OPEN could not be built or sent:
        // the peer's answer, or its silence, decides what comes next.
        case E::TcpCrAcked:
        case E::TcpConnectionConfirmed: return FsmAction::send_open_go(S::OpenSent);
        default: return FsmAction::log(Level::Warn, FsmNote::Ignore);
      }

    case S::Active: return FsmAction::log(Level::Warn, FsmNote::Ignore);

    case S::OpenSent:
      switch (event) {
        case E::AdminManualStart: return FsmAction::log(Level::Debug, FsmNote::Ignore);
        case E::AdminManualStop:
        case E::HoldTimerExpire:
        case E::RxMsgBgpHdrErr:
        case E::RxMsgBgpOpenErr: return FsmAction::go(S::Idle);
        case E::TcpCrAcked:
        case E::TcpConnectionConfirmed: return FsmAction::log(Level::Warn, FsmNote::Second);
        case E::TcpConnectionFails: return FsmAction::go(S::Active);
        case E::RxMsgBgpOpen: return FsmAction::go(S::OpenConfirm);
        // The peer ends the connection before its OPEN: it starts over at
        // once, as any closed one does, instead of waiting for the OPEN
        // that will not come. A NOTIFICATION is never answered.
        case E::RxMsgNotifMsgVerErr:
        case E::RxMsgNotifMsg: return FsmAction::go(S::Idle);
        // Only an OPEN (or a NOTIFICATION) may come first.
        case E::RxMsgKeepAliveMsg:
        case E::RxMsgUpdateMsg:
        case E::RxMsgUpdateMsgErr: return FsmAction::fsm_error_go(S::Idle);
        default: return FsmAction::log(Level::Warn, FsmNote::Ignore);
      }

    case S::OpenConfirm:
      switch (event) {
        case E::AdminManualStart: return FsmAction::log(Level::Debug, FsmNote::Ignore2);
        case E::KeepaliveTimerExpire: return FsmAction::send_keepalive();
        case E::TcpCrAcked:
        case E::TcpConnectionConfirmed: return FsmAction::log(Level::Warn, FsmNote::Second);
        // A repeated OPEN changes nothing.
        case E::RxMsgBgpOpen: return FsmAction::nothing();
        case E::RxMsgKeepAliveMsg: return FsmAction::go(S::Established);
        // Routes only after the KEEPALIVE that confirms the session.
        case E::RxMsgUpdateMsg:
        case E::RxMsgUpdateMsgErr: return FsmAction::fsm_error_go(S::Idle);
        default: return FsmAction::go(S::Idle);
      }

    case S::Established:
      switch (event) {
        // The connection is over: after a NOTIFICATION we sent (a bad
        // header leaves the stream without framing, a refused OPEN or
        // UPDATE ends the session) or one we received, after its failure,
        // and on a stop. Idle closes it and starts it over.
        case E::AdminManualStop:
        case E::HoldTimerExpire:
        case E::TcpConnectionFails:
        case E::RxMsgBgpHdrErr:
        case E::RxMsgBgpOpenErr:
        case E::RxMsgNotifMsgVerErr:
        case E::RxMsgNotifMsg:
        case E::RxMsgUpdateMsgErr: return FsmAction::go(S::Idle);
        // Routes are not taken yet: the UPDATE is read and dropped.
        case E::RxMsgUpdateMsg: return FsmAction::log(Level::Warn, FsmNote::UpdateNotImpl);
        default: return FsmAction::log(Level::Warn, FsmNote::Ignore2);
      }
  }
  return FsmAction::nothing();
}

}  // namespace quarnrtd::bgp
