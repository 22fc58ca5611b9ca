// The BGP state machine's transition table, its names and the session
// attributes.
#include "src/bgp/bgp_fsm.h"

#include <map>
#include <utility>

#include <gtest/gtest.h>

namespace quarnrtd::bgp {
namespace {

using base::log::Level;
using E = FsmEvent;
using S = FsmState;

// These shared actions keep the table below readable. Level and note are both part of the expected
// value, so an event ignored at Debug is a different expectation from one ignored at Warn.
const FsmAction WARN_IGNORE = FsmAction::log(Level::Warn, FsmNote::Ignore);
const FsmAction DEBUG_IGNORE = FsmAction::log(Level::Debug, FsmNote::Ignore);
const FsmAction WARN_IGNORE2 = FsmAction::log(Level::Warn, FsmNote::Ignore2);
// Expected when a TCP connection event arrives in OpenSent or OpenConfirm. The same two events in
// Connect send the OPEN instead.
const FsmAction WARN_SECOND = FsmAction::log(Level::Warn, FsmNote::Second);
// Used for messages that arrive out of turn in OpenSent and OpenConfirm. It also names Idle as its
// target, but the table keeps it apart from a plain go(S::Idle).
const FsmAction FSM_ERROR = FsmAction::fsm_error_go(S::Idle);

// One row per state: the events with their own action, and what every other
// event does.
struct Row {
  S state;
  // Keys must be unique within a row: the map keeps just one entry per event, so a repeated event
  // would silently lose one of its expectations.
  std::map<E, FsmAction> listed;
  // An event left out of the map is still tested, against this action. Active lists nothing, so
  // all its events expect WARN_IGNORE.
  FsmAction others;
};

TEST(BgpFsm, TransitionTableCoversEveryStateAndEvent) {
  const std::vector<Row> rows = {
      {S::Idle,
       {{E::AdminManualStart, FsmAction::go(S::Connect)}, {E::AdminManualStop, DEBUG_IGNORE}},
       FsmAction::log(Level::Warn, FsmNote::Unhandled)},
      {S::Connect,
       {{E::AdminManualStart, DEBUG_IGNORE},
        {E::AdminManualStop, FsmAction::go(S::Idle)},
        {E::ConnectRetryTimerExpire, FsmAction::nothing()},
        {E::TcpCrAcked, FsmAction::send_open_go(S::OpenSent)},
        {E::TcpConnectionConfirmed, FsmAction::send_open_go(S::OpenSent)}},
       WARN_IGNORE},
      {S::Active, {}, WARN_IGNORE},
      {S::OpenSent,
       {{E::AdminManualStart, DEBUG_IGNORE},
        {E::AdminManualStop, FsmAction::go(S::Idle)},
        {E::HoldTimerExpire, FsmAction::go(S::Idle)},
        {E::RxMsgBgpHdrErr, FsmAction::go(S::Idle)},
        {E::RxMsgBgpOpenErr, FsmAction::go(S::Idle)},
        {E::TcpCrAcked, WARN_SECOND},
        {E::TcpConnectionConfirmed, WARN_SECOND},
        {E::TcpConnectionFails, FsmAction::go(S::Active)},
        {E::RxMsgBgpOpen, FsmAction::go(S::OpenConfirm)},
        // The peer's NOTIFICATION ends the connection, unanswered; any
        // other message before its OPEN is an error of the peer's machine.
        {E::RxMsgNotifMsgVerErr, FsmAction::go(S::Idle)},
        {E::RxMsgNotifMsg, FsmAction::go(S::Idle)},
        {E::RxMsgKeepAliveMsg, FSM_ERROR},
        {E::RxMsgUpdateMsg, FSM_ERROR},
        {E::RxMsgUpdateMsgErr, FSM_ERROR}},
       WARN_IGNORE},
      {S::OpenConfirm,
       {{E::AdminManualStart, FsmAction::log(Level::Debug, FsmNote::Ignore2)},
        {E::KeepaliveTimerExpire, FsmAction::send_keepalive()},
        {E::TcpCrAcked, WARN_SECOND},
        {E::TcpConnectionConfirmed, WARN_SECOND},
        {E::RxMsgBgpOpen, FsmAction::nothing()},
        {E::RxMsgKeepAliveMsg, FsmAction::go(S::Established)},
        {E::RxMsgUpdateMsg, FSM_ERROR},
        {E::RxMsgUpdateMsgErr, FSM_ERROR}},
       FsmAction::go(S::Idle)},
      // What ends the connection ends the session: a NOTIFICATION we sent
      // (bad header, refused OPEN or UPDATE), one we received, the
      // connection's failure, a stop.
      {S::Established,
       {{E::AdminManualStop, FsmAction::go(S::Idle)},
        {E::HoldTimerExpire, FsmAction::go(S::Idle)},
        {E::TcpConnectionFails, FsmAction::go(S::Idle)},
        {E::RxMsgBgpHdrErr, FsmAction::go(S::Idle)},
        {E::RxMsgBgpOpenErr, FsmAction::go(S::Idle)},
        {E::RxMsgNotifMsgVerErr, FsmAction::go(S::Idle)},
        {E::RxMsgNotifMsg, FsmAction::go(S::Idle)},
        {E::RxMsgUpdateMsgErr, FsmAction::go(S::Idle)},
        {E::RxMsgUpdateMsg, FsmAction::log(Level::Warn, FsmNote::UpdateNotImpl)}},
       WARN_IGNORE2},
  };
  // Only the number of rows is compared, so each state needs a row of its own; a repeated state
  // could hide a missing one.
  ASSERT_EQ(rows.size(), FSM_STATE_COUNT);
  for (const Row& row : rows) {
    // Walks the raw values from 0, which relies on the events being numbered without gaps. An
    // event added to the enum and its count is checked against each row's default until it is
    // listed.
    for (std::uint8_t e = 0; e < FSM_EVENT_COUNT; ++e) {
      const auto event = static_cast<E>(e);
      auto it = row.listed.find(event);
      // For example, Connect with HoldTimerExpire is not listed and expects WARN_IGNORE, while
      // Connect with ConnectRetryTimerExpire is listed and expects nothing().
      const FsmAction expected = it != row.listed.end() ? it->second : row.others;
      // EXPECT lets the loops run on after a mismatch, so one run reports every wrong pair.
      EXPECT_EQ(fsm_action(row.state, event), expected)
          << to_string(row.state) << " + " << to_string(event) << ": got "
          << base::to_debug(fsm_action(row.state, event)) << ", want " << base::to_debug(expected);
    }
  }
}

// Log lines and views print states and events by these names; their values
// are those of the standard's numbering.
TEST(BgpFsm, NamesAndValues) {
  const std::vector<std::pair<S, std::string_view>> states = {
      {S::Idle, "Idle"},         {S::Connect, "Connect"},         {S::Active, "Active"},
      {S::OpenSent, "OpenSent"}, {S::OpenConfirm, "OpenConfirm"}, {S::Established, "Established"},
  };
  for (std::size_t i = 0; i < states.size(); ++i) {
    // The position in the list is the expected value, Idle 0 up to Established 5, so the order of
    // the entries matters.
    EXPECT_EQ(static_cast<std::size_t>(states[i].first), i);
    EXPECT_EQ(to_string(states[i].first), states[i].second);
  }
  const std::vector<std::string_view> events = {
      "AdminManualStart",  "AdminManualStop",     "ConnectRetryTimerExpire", "HoldTimerExpire",
      "KeepaliveTimerExpire", "TcpCrAcked",       "TcpConnectionConfirmed",  "TcpConnectionFails",
      "RxMsgBgpOpen",      "RxMsgBgpHdrErr",      "RxMsgBgpOpenErr",         "RxMsgNotifMsgVerErr",
      "RxMsgNotifMsg",     "RxMsgKeepAliveMsg",   "RxMsgUpdateMsg",          "RxMsgUpdateMsgErr",
  };
  // Must stop the test on a mismatch, since the next loop indexes the list by event value and a
  // larger count would read past its end.
  ASSERT_EQ(events.size(), FSM_EVENT_COUNT);
  // Position is value here too: TcpCrAcked is sixth in the list, so value 5 must print that name.
  for (std::uint8_t e = 0; e < FSM_EVENT_COUNT; ++e) EXPECT_EQ(to_string(static_cast<E>(e)), events[e]);
  // Formatting through fmt must give the same names as to_string.
  EXPECT_EQ(fmt::format("{} {}", S::OpenConfirm, E::TcpCrAcked), "OpenConfirm TcpCrAcked");
}

TEST(SessionAttrs, SetStateTracesOnlyARealChange) {
  // The change is logged at Trace, so the filter opens that level for this one target.
  base::log::Capture cap("quarnrtd::bgp::bgp_fsm=trace");
  SessionAttrs attrs;
  EXPECT_EQ(base::to_debug(attrs),
            "SessionAttrs { state: Idle, connect_retry_timer: None, hold_timer: None, keepalive_timer: None }");

  attrs.set_state(S::Connect);
  EXPECT_EQ(attrs.get_state(), S::Connect);
  // Stops here if nothing was logged, because the checks below read record 0.
  ASSERT_EQ(cap.records().size(), 1u);
  EXPECT_EQ(cap.records()[0].level, Level::Trace);
  EXPECT_EQ(cap.records()[0].target, "quarnrtd::bgp::bgp_fsm");
  // The attributes as they were before the change.
  EXPECT_EQ(cap.records()[0].message,
            "SessionAttrs { state: Idle, connect_retry_timer: None, hold_timer: None, keepalive_timer: None } "
            "Update State Idle -> Connect");

  // Setting the state it already has must add no record: the capture is not cleared, so the count
  // stays at 1.
  attrs.set_state(S::Connect);
  EXPECT_EQ(cap.records().size(), 1u);
}

}  // namespace
}  // namespace quarnrtd::bgp
