// The link-state database of one flooding scope: install-and-compare
// (item_amend), the derived age of stored LSAs, MinLSInterval release, the
// next-walk schedule, the index of Router-LSAs, flush, removal and
// snapshots. The index of Network-LSAs and the choice of the one that
// speaks for a network are in ls_db_network.cc.
//
// Order of an install: the stored age is brought up to date first, then the
// offered instance is compared, then (only for an install) the item, the
// attend-time index, the counters, the indexes and the next walk change, in
// that order, so that every read after the call sees one consistent state.
// Stored ages are written back only where a caller asks for live ages; every
// "raw" read sees the age of the last write-back.

#include "src/ospf/ls_db.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "base/src/log.h"
#include "src/core/constant.h"
#include "src/ospf/ospf_neigh.h"

namespace quarnrtd::ospf {

static constexpr std::string_view LOG_TARGET = "quarnrtd::ospf::ls_db";

using constant::DURATION_0;
using constant::ospf_const::MIN_LS_ARRIVAL_DURATION;
using constant::ospf_const::MIN_LS_INTERVAL_DURATION;
using constant::ospf_const::ls_db::AGE_ERR_DURATION;
using constant::ospf_const::ls_db::LS_REFRESH_TIME_DURATION;
using constant::ospf_const::ls_db::MAX_AGE_DURATION;
using constant::ospf_const::ls_db::OWN_SEQ_MEMORY_DURATION;
using constant::ospf_const::ls_db::WALK_BATCH_DELAY;
using packet::ospf::LsaAgeCmp;
using packet::ospf::LsaSeqNum;
using packet::ospfv2::LSA_SEQ_INITIAL;
using packet::ospfv2::LSA_SEQ_MAX;
using packet::ospfv2::LsaHdrKey;
using packet::ospfv2::LsaType;
using packet::ospfv2::MAX_AGE;

namespace {

bool debug_on() { return base::log::enabled(base::log::Level::Debug, LOG_TARGET); }

std::int64_t whole_secs(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// A Network-LSA's LS id is the DR's interface address.
base::Ipv4Addr dr_ip_of(const LsaHdrKey& key) { return key.lsa_id.addr(); }

}  // namespace

// ---------------------------------------------------------------- names

std::string_view name(CreatedBy c) {
  switch (c) {
    case CreatedBy::TxOriginNew:
      return "TxOriginNew";
    case CreatedBy::TxOriginRefreshReclaim:
      return "TxOriginRefreshReclaim";
    case CreatedBy::TxOriginRefreshSeqWrap:
      return "TxOriginRefreshSeqWrap";
    case CreatedBy::TxOriginRefreshTimer:
      return "TxOriginRefreshTimer";
    case CreatedBy::RxOrigin:
      return "RxOrigin";
    case CreatedBy::RxNotOrigin:
      return "RxNotOrigin";
  }
  return "Unknown";
}

std::string_view name(FloodAction a) {
  switch (a) {
    case FloodAction::DiscardDuplicate:
      return "DiscardDuplicate";
    case FloodAction::DiscardDuplicateImpliedAck:
      return "DiscardDuplicateImpliedAck";
    case FloodAction::DiscardLsaSeqWrap:
      return "DiscardLsaSeqWrap";
    case FloodAction::DiscardMinLsArrival:
      return "DiscardMinLsArrival";
    case FloodAction::DiscardNewMaxAgeTxAck:
      return "DiscardNewMaxAgeTxAck";
    case FloodAction::DiscardOriginExistingNewer:
      return "DiscardOriginExistingNewer";
    case FloodAction::ErrNeighRequestOlder:
      return "ErrNeighRequestOlder";
    case FloodAction::FloodMoreRecent:
      return "FloodMoreRecent";
    case FloodAction::FloodMoreRecentSameContents:
      return "FloodMoreRecentSameContents";
    case FloodAction::FloodOriginReclaim:
      return "FloodOriginReclaim";
    case FloodAction::UnicastNeigh:
      return "UnicastNeigh";
  }
  return "Unknown";
}

// ---------------------------------------------------------------- debug forms

void FloodActionLsa::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "FloodActionLsa").field("action", action).field("flood_lsa", flood_lsa).finish();
}

void FloodSuppress::debug_fmt(std::string& out) const {
  std::string until = "None";
  if (min_ls_interval_until) {
    until = "Some(";
    debug_fmt_instant(until, *min_ls_interval_until);
    until.push_back(')');
  }
  base::DebugStruct(out, "FloodSuppress").field("flags", flags).field_raw("min_ls_interval_until", until).finish();
}

void LsDbItemOrigin::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "LsDbItemOrigin")
      .field("created_by", created_by)
      .field("flood_suppress", flood_suppress)
      .field("reclaim_count", reclaim_count)
      .finish();
}

void LsDbItem::debug_fmt(std::string& out) const {
  // Shown as the optional record it stands for: Some(..) or None.
  const std::optional<LsDbItemOrigin> origin =
      originate ? std::optional<LsDbItemOrigin>(*originate) : std::nullopt;
  base::DebugStruct(out, "LsDbItem")
      .field("lsa", lsa)
      .field_raw("install_instant", instant_debug(install_instant))
      .field_raw("duration_at_arrival", duration_debug(duration_at_arrival))
      .field_raw("attend_at", instant_debug(attend_at))
      .field("originate", origin)
      .finish();
}

std::string LsDbItem::to_string(MonoInstant now) const {
  return fmt::format("LsDbItem {{ Age {} {} originate {} }}", whole_secs(lsa_age_duration(now)), *lsa,
                     (originate != nullptr));
}

void LsDbNextWalk::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "LsDbNextWalk")
      .field_raw("instant", instant_debug(instant))
      .field("lsa_key", lsa_key)
      .finish();
}

void LsDbOp::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "LsDbOp").field("suppressed_lsa_count", suppressed_lsa_count).finish();
}

void LsDbScope::debug_fmt(std::string& out) const {
  if (kind == Kind::AS) {
    out.append("AS");
    return;
  }
  base::DebugTuple(out, "Area").field(area_id).finish();
}

std::string LsDb::to_string() const {
  return fmt::format("LsDb {{ scope {}, entries {} }}", base::dbg(scope_), db_.size());
}

void LsDb::debug_fmt(std::string& out) const {
  // Items in listing (key) order, so that two dumps of one state compare.
  std::vector<const std::pair<const LsaHdrKey, LsDbItem>*> entries;
  entries.reserve(db_.size());
  for (const auto& e : db_) entries.push_back(&e);
  std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
  std::string items = "{";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i != 0) items.append(", ");
    base::debug_append(items, entries[i]->first);
    items.append(": ");
    base::debug_append(items, entries[i]->second);
  }
  items.push_back('}');
  base::DebugStruct(out, "LsDb")
      .field("scope", scope_)
      .field_raw("db", items)
      .field("db_count", db_count_)
      .field("db_count_originate", db_count_originate_)
      .field("next_walk", next_walk_)
      .field("op", op_)
      .finish();
}

// ---------------------------------------------------------------- LsDbItem

MonoInstant LsDbItem::attend_instant(MonoInstant install, std::chrono::seconds arrival_age, CreatedBy created_by) {
  const std::chrono::seconds period = is_self_originate(created_by) ? LS_REFRESH_TIME_DURATION : MAX_AGE_DURATION;
  const MonoInstant at = install + period - arrival_age;
  if (at < install) {
    QDEBUG("Attend instant for {}, is in the past {}, changing to install instant {}", created_by,
           instant_debug(at), instant_debug(install));
    return install;
  }
  return at;
}

std::uint16_t LsDbItem::lsa_age_real(MonoInstant now) const {
  const std::int64_t s = whole_secs(lsa_age_duration(now));
  if (s <= 0) return 0;
  return static_cast<std::uint16_t>(std::min<std::int64_t>(s, 65535));
}

void LsDbItem::lsa_age_update_to_real_or_maxage(MonoInstant now) const {
  const std::uint16_t stored = lsa->hdr.lsa_age_get();
  if (stored == MAX_AGE) return;
  const std::uint16_t real = lsa_age_real(now);
  if (real == stored) return;
  const std::uint16_t new_age = std::min<std::uint16_t>(real, MAX_AGE);
  QTRACE("Updating {} age to match real age {} -> {}", *lsa, stored, new_age);
  lsa->hdr.lsa_age_set(new_age);
}

bool LsDbItem::held_unseen(MonoInstant now) const {
  if (!originate || originate->flood_suppress.flags != FLOOD_SUPPRESS_MIN_LS_INTERVAL) return false;
  return sent_back_at == NEVER_SENT_BACK && !originate->listed && alive(now);
}

bool LsDbItem::seq_wrap() const {
  return originate && originate->flood_suppress.flags.contains(FLOOD_SUPPRESS_SEQ_WRAP);
}

// ---------------------------------------------------------------- LsDbNextWalk

bool LsDbNextWalk::sooner(const LsDbNextWalk& cand, const std::optional<LsDbNextWalk>& current) {
  return !current || cand.instant < current->instant;
}

void LsDbNextWalk::debug_change(std::string_view desc, bool originate, MonoInstant now) const {
  const std::int64_t secs = instant > now ? whole_secs(instant - now) : 0;
  QDEBUG("Next walk ({}) to run in {}s, source {} {}", desc, secs, base::dbg(lsa_key), originate ? "(us)" : "");
}

// ---------------------------------------------------------------- LsDb

LsDb::LsDb(LsDbScope scope, MonoClock clock) : scope_(scope), clock_(clock ? std::move(clock) : MonoClock(mono_now)) {}

void LsDb::set_next_walk(LsDbNextWalk nw, std::string_view suffix, bool originate, MonoInstant now) {
  next_walk_ = nw;
  if (debug_on()) next_walk_->debug_change(fmt::format("{} {}", to_string(), suffix), originate, now);
}

FloodActionLsa LsDb::item_amend(std::shared_ptr<Lsa> lsa, const OspfNeigh* neigh, CreatedBy created_by,
                                bool any_neigh_exchange_loading) {
  const LsaHdrKey key = lsa->hdr.key();
  QDEBUG("{} Item Amend {}", to_string(), *lsa);
  const MonoInstant now = clock_();
  const bool rx = !is_internal(created_by);

  // One hash lookup for the common case, the install of a new key; the
  // rare refusals of a vacant key take the fresh slot out again.
  // An instance the sender still owes us from the database exchange: an
  // answer to our LS Request, not a flooded one.
  const bool requested = rx && neigh != nullptr && neigh->lsa_is_on_request_list(*lsa);
  auto [it, vacant] = db_.try_emplace(key);
  if (vacant) {
    if (rx && lsa->hdr.lsa_age_get() == MAX_AGE && !any_neigh_exchange_loading) {
      db_.erase(it);
      QDEBUG("{} Ignore insert, New LSA with Max Age {}", to_string(), *lsa);
      return {FloodAction::DiscardNewMaxAgeTxAck, nullptr};
    }
    if (created_by == CreatedBy::RxOrigin) {
      db_.erase(it);
      QDEBUG("{} Ignore insert, received a newer LSA that we originated {}", to_string(), *lsa);
      return {FloodAction::FloodOriginReclaim, nullptr};
    }
    QDEBUG("LsDb vacant with New {}", *lsa);
    LsDbItem& item = it->second;
    item.lsa = lsa;
    item.install_instant = now;
    item.requested = requested;
    item.duration_at_arrival = std::chrono::duration<std::uint16_t>(lsa->hdr.lsa_age_get());
    item.attend_at = LsDbItem::attend_instant(now, item.duration_at_arrival, created_by);
    bool wrap = false;
    bool held = false;
    if (is_self_originate(created_by)) {
      item.originate = std::make_unique<LsDbItemOrigin>();
      item.originate->created_by = created_by;
      item.originate->reclaim_count = created_by == CreatedBy::TxOriginRefreshReclaim ? 1 : 0;
      db_count_originate_[key.lsa_type] += 1;
      wrap = seq_wrap_begin(key, item, *lsa);
      if (created_by == CreatedBy::TxOriginRefreshReclaim) {
        // The item of an earlier answer may have been reaped since.
        if (auto r = reaped_seq_.find(key); r != reaped_seq_.end() && r->second.until > now) {
          item.originate->answered_at = r->second.answered_at;
        }
        held = !wrap && hold_answer(key, *item.originate, now);
      }
      // Stored again: the number it continued from is of no more use.
      if (!reaped_seq_.empty()) reaped_seq_.erase(key);
    }
    if (wrap) {
      item.duration_at_arrival = std::chrono::duration<std::uint16_t>(MAX_AGE);
      item.attend_at = now + MAX_AGE_DURATION;
      op_.suppressed_lsa_count += 1;
    }
    if (held) {
      // Looked at by the walk once released, not before: a flush that
      // waits must not be reaped unsent.
      item.attend_at = std::max(item.attend_at, *item.originate->flood_suppress.min_ls_interval_until);
      op_.suppressed_lsa_count += 1;
    }
    db_count_[key.lsa_type] += 1;
    router_index_add(key, item);
    network_index_add(key, item);
    attend_index_.insert(item);
    after_install(key, item.attend_at, created_by, now);
    return {FloodAction::FloodMoreRecent, held ? nullptr : std::move(lsa)};
  }

  LsDbItem& item = it->second;
  item.lsa_age_update_to_real_or_maxage(now);
  const bool suppressed_before = item.suppressed();

  if (rx) {
    const LsaAgeCmp cmp = lsa->hdr.lsa_age_cmp(item.lsa->hdr);
    // MinLSArrival holds back only a more recent instance, and only after
    // a live copy that came by flooding (RFC 2328 13 step 5a): a duplicate
    // that arrives right after our install is the implied acknowledgement
    // steps 7 and 13.5 rely on, an older one is answered under its own
    // limit below, and a neighbour's new instance right after the copy we
    // requested from it (its Router-LSA as the adjacency comes up) must be
    // taken, or it comes back later through a third router and is flooded
    // back to the neighbour that made it. Nor does a copy at MaxAge hold
    // back its live successor: that is a flushed LSA coming back (a DR's
    // Network-LSA once its adjacency with us forms again, right after it
    // handed us the flushed one), not churn, and its originator's
    // MinLSInterval still spaces its instances; held back, it would reach
    // us only with the neighbour's retransmission. Our own instances were
    // made here, not flooded to us: a newer copy of one (a flushed
    // instance a neighbour still holds, our previous run's) is answered at
    // once with our next instance, or the neighbour keeps it until our
    // retransmission.
    if (cmp == LsaAgeCmp::Younger && !item.requested && !item.originate && item.alive(now) &&
        now - item.install_instant < MIN_LS_ARRIVAL_DURATION) {
      QDEBUG("LsDb ignore amend, {} {}", FloodAction::DiscardMinLsArrival, *lsa);
      return {FloodAction::DiscardMinLsArrival, nullptr};
    }
    // A copy of ours that is the same or older is handled as any other:
    // acknowledged as a duplicate, or answered with our instance.
    if (created_by == CreatedBy::RxOrigin && cmp == LsaAgeCmp::Younger) {
      QDEBUG("LsDb ignore amend, received a newer LSA that we originated, we need to reclaim: Current {}, Rx {}",
             *item.lsa, *lsa);
      if (item.originate && item.originate->created_by == CreatedBy::TxOriginRefreshReclaim) {
        QRX_WARN(rx_log_, RxLogKind::LsUpdate, now,
                 "Duplicate Router Id {} detected, Rx newer LSA with us as origin, but we have already reclaimed {}",
                 lsa->hdr.lsa_router_id, base::dbg(*lsa));
      }
      return {FloodAction::FloodOriginReclaim, nullptr};
    }
    if (cmp == LsaAgeCmp::Same) {
      // Still requested from the sender although we hold this very
      // instance: the exchange went wrong (RFC 2328 section 13 step 6).
      if (neigh != nullptr && neigh->lsa_is_on_request_list(*lsa)) {
        QRX_WARN(rx_log_, RxLogKind::LsUpdate, now,
                 "LsDb ignore amend, requested the LSA we hold from neigh {} Current {} Requested {}", *neigh,
                 *item.lsa, *lsa);
        return {FloodAction::ErrNeighRequestOlder, nullptr};
      }
      if (neigh != nullptr && neigh->lsa_is_on_retrans_list(*lsa)) {
        return {FloodAction::DiscardDuplicateImpliedAck, nullptr};
      }
      return {FloodAction::DiscardDuplicate, nullptr};
    }
    if (cmp == LsaAgeCmp::Older) {
      if (neigh != nullptr && neigh->lsa_is_on_request_list(*lsa)) {
        QRX_WARN(rx_log_, RxLogKind::LsUpdate, now,
                 "LsDb ignore amend, requested an older LSA from neigh {} Current {} Requested {}", *neigh, *item.lsa,
                 *lsa);
        return {FloodAction::ErrNeighRequestOlder, nullptr};
      }
      if (item.lsa->hdr.lsa_seq_is_wrapping()) {
        QDEBUG("LsDb ignore amend LSA Seq wrap, Current {} is newer than Rx {}", *item.lsa, *lsa);
        return {FloodAction::DiscardLsaSeqWrap, nullptr};
      }
      // An own instance still held back by MinLSInterval is not ours to
      // hand out yet: the stale copy is the instance we last flooded (the
      // DR's re-flood of it, say), and the held one reaches the sender
      // when it is released. Sent now, it would reach the neighbour
      // inside its MinLSArrival and be dropped there.
      if (item.originate && item.originate->flood_suppress.flags.contains(FLOOD_SUPPRESS_MIN_LS_INTERVAL)) {
        QDEBUG("LsDb ignore amend, Current {} is newer than Rx {}, held back", *item.lsa, *lsa);
        return {FloodAction::UnicastNeigh, nullptr};
      }
      // Our copy goes back at most once per MinLSArrival (RFC 2328 13
      // step 8), however often the stale one is repeated.
      if (item.sent_back_at != LsDbItem::NEVER_SENT_BACK && now - item.sent_back_at < MIN_LS_ARRIVAL_DURATION) {
        QDEBUG("LsDb ignore amend, Current {} is newer than Rx {}, sent back already", *item.lsa, *lsa);
        return {FloodAction::UnicastNeigh, nullptr};
      }
      QDEBUG("LsDb ignore amend, Current {} is newer than Rx {}", *item.lsa, *lsa);
      item.sent_back_at = now;
      return {FloodAction::UnicastNeigh, item.lsa};
    }
  }

  // Replace: an own instance, or a more recent one from a neighbour.
  // Whether the stored instance still counts, taken before it goes: an
  // instance that comes after a flushed one, or flushes a live one,
  // changes what the route calculation sees however equal the bodies are.
  const bool was_alive = item.alive(now);
  const bool same_body = lsa->body == item.lsa->body && lsa->hdr.lsa_opts == item.lsa->hdr.lsa_opts;
  // Beside other Network-LSAs of its Link State ID, even an instance with
  // the same contents moves the time it was originated, by which the one
  // that speaks for the network may be chosen: when the stored instance
  // may speak (one that may not, may not with the same contents either),
  // the choice is taken before and after.
  const bool rivals = key.lsa_type == LsaType::Network && same_body && network_rivals(key) &&
                      network_may_speak(item, dr_ip_of(key), now);
  const LsDbItem* speaking_before = rivals ? network_item_speaking(dr_ip_of(key), now) : nullptr;
  bool flood_now = false;
  if (item.originate) {
    LsDbItemOrigin& o = *item.originate;
    o.created_by = created_by;
    if (created_by == CreatedBy::TxOriginRefreshReclaim) {
      // The first answer goes out at once, whatever the interval of our
      // own instances: it replaces the instance an earlier suppression
      // still holds back. Later ones wait for the end of its interval.
      o.reclaim_count += 1;
      (void)hold_answer(key, o, now);
    } else if (item.alive(now) && now - std::max(item.install_instant, item.sent_back_at) < MIN_LS_INTERVAL_DURATION) {
      // MinLSInterval runs from when the neighbours got the current
      // instance: its install, its release when it was held back, or a
      // later send of it to one of them (an answer to its LS Request in
      // the database exchange). FRR and BIRD
      // hold every installed copy for MinLSArrival, requested ones too,
      // so a new instance right after would be dropped there and only its
      // retransmission would get through. A held instance handed out so
      // is held again from its replacement on. A flushed instance is no
      // instance to space from: the LSA comes back at once (a network
      // whose adjacency returns), continuing its sequence, so that
      // routers holding the flushed copy take it at once.
      const bool handed_out = item.sent_back_at != LsDbItem::NEVER_SENT_BACK;
      if (!o.flood_suppress.flags.contains(FLOOD_SUPPRESS_MIN_LS_INTERVAL) || handed_out) {
        QDEBUG("Suppress (MIN_LS_INTERVAL) {}", *lsa);
        o.flood_suppress.flags.insert(FLOOD_SUPPRESS_MIN_LS_INTERVAL);
        const MonoInstant until = now + MIN_LS_INTERVAL_DURATION;
        o.flood_suppress.min_ls_interval_until = until;
        min_ls_fifo_push(until, key);
      }
    } else if (o.flood_suppress.flags.contains(FLOOD_SUPPRESS_MIN_LS_INTERVAL) && !o.answer_held) {
      QWARN("Suppress (MIN_LS_INTERVAL) is on too long {}", *lsa);
    }
    // Every instance at the last number goes out at once, at MaxAge: a
    // copy of it with other contents may have replaced the first.
    flood_now = seq_wrap_begin(key, item, *lsa);
    // A new instance: no summary has listed it yet.
    o.listed = false;
  }
  QDEBUG("LsDb occupied with New {}", *lsa);
  attend_index_.erase(item);
  item.install_instant = now;
  item.requested = requested;
  item.sent_back_at = LsDbItem::NEVER_SENT_BACK;
  item.duration_at_arrival = std::chrono::duration<std::uint16_t>(lsa->hdr.lsa_age_get());
  // The contents differ (RFC 2328 section 13.2) when the options, the
  // body or whether the LSA is at MaxAge differ.
  const bool same = same_body && was_alive == (lsa->hdr.lsa_age_get() != MAX_AGE);
  item.lsa = lsa;
  router_index_add(key, item);
  // The flush that starts a wrap is completed by its acknowledgements, not
  // by the walk, which looks at it only if it is still here an hour on.
  item.attend_at = flood_now ? now + MAX_AGE_DURATION
                             : LsDbItem::attend_instant(now, item.duration_at_arrival, created_by);
  // A held instance is looked at once released, not before: a flush that
  // waits must not be reaped unsent.
  if (item.originate && item.originate->flood_suppress.min_ls_interval_until) {
    item.attend_at = std::max(item.attend_at, *item.originate->flood_suppress.min_ls_interval_until);
  }
  attend_index_.insert(item);
  const bool flood = !item.originate || item.originate->flood_suppress.flags.is_empty() || flood_now;
  if (!suppressed_before && item.suppressed()) op_.suppressed_lsa_count += 1;
  if (suppressed_before && !item.suppressed() && op_.suppressed_lsa_count > 0) op_.suppressed_lsa_count -= 1;
  after_install(key, item.attend_at, created_by, now);
  // Only the same contents, with the same LSA speaking for its network,
  // leave the route calculation as it was.
  const bool moved = same && rivals && network_item_speaking(dr_ip_of(key), now) != speaking_before;
  if (moved) QDEBUG("{} Network-LSA {} changes the LSA that speaks for its network", to_string(), *lsa);
  return {same && !moved ? FloodAction::FloodMoreRecentSameContents : FloodAction::FloodMoreRecent,
          flood ? std::move(lsa) : nullptr};
}

bool LsDb::seq_wrap_begin(const LsaHdrKey& key, LsDbItem& item, const Lsa& lsa) {
  if (!item.originate || lsa.hdr.lsa_seq.value() != LSA_SEQ_MAX) return false;
  // At MaxAge the last possible instance flushes itself from every
  // database; the sequence starts again once every neighbour has it.
  lsa.hdr.lsa_age_set(MAX_AGE);
  FloodSuppressFlags& flags = item.originate->flood_suppress.flags;
  if (!flags.contains(FLOOD_SUPPRESS_SEQ_WRAP)) {
    QDEBUG("Suppress (SeqWrap) {}", lsa);
    flags.insert(FLOOD_SUPPRESS_SEQ_WRAP);
    if (std::find(seq_wraps_.begin(), seq_wraps_.end(), key) == seq_wraps_.end()) seq_wraps_.push_back(key);
  }
  return true;
}

bool LsDb::hold_answer(const LsaHdrKey& key, LsDbItemOrigin& o, MonoInstant now) {
  FloodSuppress& fs = o.flood_suppress;
  if (o.answered_at == LsDbItemOrigin::NEVER_ANSWERED || now - o.answered_at >= MIN_LS_INTERVAL_DURATION) {
    // The FIFO entry of an earlier suppression no longer matches.
    fs.flags.remove(FLOOD_SUPPRESS_MIN_LS_INTERVAL);
    fs.min_ls_interval_until.reset();
    o.answered_at = now;
    o.answer_held = false;
    return false;
  }
  QDEBUG("Suppress (MIN_LS_INTERVAL) answer, the last went out {}s ago {}", whole_secs(now - o.answered_at),
         base::dbg(key));
  o.answer_held = true;
  // A hold already running (of an instance of ours, or of an earlier
  // answer) keeps its release time.
  if (!fs.flags.contains(FLOOD_SUPPRESS_MIN_LS_INTERVAL)) {
    fs.flags.insert(FLOOD_SUPPRESS_MIN_LS_INTERVAL);
    const MonoInstant until = o.answered_at + MIN_LS_INTERVAL_DURATION;
    fs.min_ls_interval_until = until;
    min_ls_fifo_push(until, key);
  }
  return true;
}

void LsDb::min_ls_fifo_push(MonoInstant until, const LsaHdrKey& key) {
  // Behind every entry due no later: at the end but for the holds of
  // answers, which end within MinLSInterval.
  if (min_ls_fifo_.empty() || min_ls_fifo_.back().first <= until) {
    min_ls_fifo_.emplace_back(until, key);
    return;
  }
  auto at = std::upper_bound(min_ls_fifo_.begin(), min_ls_fifo_.end(), until,
                             [](MonoInstant t, const auto& e) { return t < e.first; });
  min_ls_fifo_.emplace(at, until, key);
}

void LsDb::after_install(const LsaHdrKey& key, MonoInstant attend_at, CreatedBy created_by, MonoInstant now) {
  if (next_walk_ && next_walk_->lsa_key == key) {
    update_next_walk();
  } else if (LsDbNextWalk cand{attend_at, key}; LsDbNextWalk::sooner(cand, next_walk_)) {
    set_next_walk(cand, "LsDb", created_by != CreatedBy::RxNotOrigin, now);
  }
}

const LsDbItem* LsDb::item_get_raw(const LsaHdrKey& key) const {
  auto it = db_.find(key);
  return it == db_.end() ? nullptr : &it->second;
}

// ---------------------------------------------------------------- Router-LSAs by router

namespace {
// Only the name SPF asks by: a Router-LSA whose Link State ID is not its
// router's is no vertex.
bool names_a_vertex(const LsaHdrKey& key) {
  return key.lsa_type == LsaType::Router && key.lsa_id.addr() == key.lsa_router_id.addr();
}
}  // namespace

void LsDb::router_index_add(const LsaHdrKey& key, const LsDbItem& item) {
  if (!names_a_vertex(key)) return;
  spf_graph_.router_set(key.lsa_router_id.addr().to_u32(), item);
}

void LsDb::router_index_remove(const LsaHdrKey& key) {
  if (!names_a_vertex(key)) return;
  spf_graph_.router_clear(key.lsa_router_id.addr().to_u32());
}

const LsDbItem* LsDb::item_update_age_get(const LsaHdrKey& key) {
  auto it = db_.find(key);
  if (it == db_.end()) return nullptr;
  it->second.lsa_age_update_to_real_or_maxage(clock_());
  return &it->second;
}

const LsDbItem* LsDb::item_answer_get(const LsaHdrKey& key) {
  auto it = db_.find(key);
  if (it == db_.end()) return nullptr;
  const MonoInstant now = clock_();
  it->second.lsa_age_update_to_real_or_maxage(now);
  it->second.sent_back_at = now;
  return &it->second;
}

const LsDbItem* LsDb::item_get_live_raw(const LsaHdrKey& key) const {
  auto it = db_.find(key);
  if (it == db_.end() || !it->second.alive(clock_())) return nullptr;
  return &it->second;
}

std::shared_ptr<Lsa> LsDb::item_unsuppress(const LsaHdrKey& key, FloodSuppressFlags flag) {
  auto it = db_.find(key);
  if (it == db_.end()) {
    QWARN("LSA item unsuppress, no entry in LsDb for {}", base::dbg(key));
    return nullptr;
  }
  LsDbItem& item = it->second;
  QDEBUG("Unsuppress ({}) {}", flag, *item.lsa);
  if (!item.originate) {
    QERROR("Unsuppress ({}) on LSA we did not originate {}", flag, *item.lsa);
    return nullptr;
  }
  FloodSuppress& fs = item.originate->flood_suppress;
  fs.flags.remove(flag);
  if (flag.contains(FLOOD_SUPPRESS_MIN_LS_INTERVAL)) fs.min_ls_interval_until.reset();
  if (op_.suppressed_lsa_count > 0) op_.suppressed_lsa_count -= 1;
  if (!fs.flags.is_empty()) return nullptr;
  const MonoInstant now = clock_();
  item.lsa_age_update_to_real_or_maxage(now);
  // Released now: this is when the neighbours get it.
  item.sent_back_at = now;
  if (item.originate->answer_held) {
    item.originate->answered_at = now;
    item.originate->answer_held = false;
  }
  return item.lsa;
}

std::vector<LsaHdrKey> LsDb::min_ls_interval_expired() {
  std::vector<LsaHdrKey> out;
  if (min_ls_fifo_.empty()) return out;
  const MonoInstant now = clock_();
  while (!min_ls_fifo_.empty() && min_ls_fifo_.front().first <= now) {
    const auto [until, key] = min_ls_fifo_.front();
    min_ls_fifo_.pop_front();
    // An entry outlives its suppression when the item was removed or
    // released and suppressed again; only the entry that set the current
    // deadline may release it.
    auto it = db_.find(key);
    if (it == db_.end() || !it->second.originate) continue;
    if (it->second.originate->flood_suppress.min_ls_interval_until != until) continue;
    out.push_back(key);
  }
  return out;
}

void LsDb::update_next_walk() {
  next_walk_.reset();
  const LsDbItem* head = attend_index_.front();
  if (head == nullptr) return;
  set_next_walk({head->attend_at, head->lsa->hdr.key()}, "init update", head->originate != nullptr, clock_());
}

void LsDb::reschedule_next_walk(std::chrono::nanoseconds delay, const LsaHdrKey& key) {
  const MonoInstant now = clock_();
  const LsDbNextWalk cand{now + delay, key};
  auto it = db_.find(key);
  const bool originate = it != db_.end() && (it->second.originate != nullptr);
  if (!next_walk_) {
    set_next_walk(cand, "init reschedule", originate, now);
  } else if (cand.instant < next_walk_->instant) {
    set_next_walk(cand, "reschedule", originate, now);
  }
}

bool LsDb::walk_requried() const {
  return walk_more_ || (next_walk_ && clock_() >= next_walk_->instant + WALK_BATCH_DELAY);
}

std::optional<MonoInstant> LsDb::next_deadline() const {
  std::optional<MonoInstant> at;
  if (walk_more_) {
    at = clock_();
  } else if (next_walk_) {
    at = next_walk_->instant + WALK_BATCH_DELAY;
  }
  // The FIFO is in release order; a stale front entry only makes the
  // deadline early.
  if (!min_ls_fifo_.empty() && (!at || min_ls_fifo_.front().first < *at)) at = min_ls_fifo_.front().first;
  return at;
}

LsDbWalk LsDb::walk() {
  LsDbWalk out;
  // Called every pass: the remembered numbers go when their time is up
  // (one comparison when none is due).
  if (!reaped_fifo_.empty()) reaped_seq_expire(clock_());
  if (!walk_requried()) return out;
  QDEBUG("Walking {}", to_string());
  // The rest of a slice may have been replaced or removed since.
  const bool rest_of_slice = walk_more_;
  next_walk_.reset();
  const MonoInstant now = clock_();
  // The items whose attend time has come, earliest first, a slice of
  // them. The others are not due, or wait for the next walk, which is
  // then due at once: the first of them (or the first listed item that
  // turns out to be neither dead nor old enough) is the next walk.
  const auto [due, first_not_due] = attend_index_.due(now, constant::ospf_const::ls_db::WALK_SLICE);
  walk_more_ = first_not_due != nullptr && first_not_due->attend_at <= now;
  for (const LsDbItem* due_item : due) {
    const LsDbItem& item = *due_item;
    const LsaHdrKey key = item.lsa->hdr.key();
    if (!item.alive(now)) {
      if (item.lsa->hdr.lsa_age_get() != MAX_AGE) {
        item.lsa_age_update_to_real_or_maxage(now);
        out.aged_out.push_back(item.lsa);
      }
      out.max_age.push_back(item.lsa);
      if (key.lsa_type == LsaType::Router || key.lsa_type == LsaType::Network) out.spf = true;
      const std::chrono::nanoseconds age = item.lsa_age_duration(now);
      if (age > AGE_ERR_DURATION) {
        QERROR("Stale LSA in LsDb, duration {}s {}", whole_secs(age), base::dbg(*item.lsa));
      }
    } else if (item.originate && item.lsa_age_duration(now) > LS_REFRESH_TIME_DURATION) {
      out.refresh.push_back(item.lsa);
    } else if (!next_walk_) {
      set_next_walk({item.attend_at, key}, "walk", (item.originate != nullptr), now);
    }
  }
  if (!next_walk_ && first_not_due != nullptr) {
    set_next_walk({first_not_due->attend_at, first_not_due->lsa->hdr.key()}, "walk",
                  first_not_due->originate != nullptr, now);
  }
  if (!out.max_age.empty() || !out.refresh.empty()) {
    QDEBUG("Walk Complete {}, found {} refresh LSA's and {} max age LSA's", to_string(), out.refresh.size(),
           out.max_age.size());
  } else if (!rest_of_slice) {
    QERROR("{} walk scheduled, but no work found pending", to_string());
  }
  return out;
}

void LsDb::item_reap_later(const LsaHdrKey& key, std::chrono::nanoseconds delay) {
  auto it = db_.find(key);
  if (it == db_.end()) return;
  LsDbItem& item = it->second;
  const MonoInstant now = clock_();
  attend_index_.erase(item);
  item.attend_at = now + delay;
  attend_index_.insert(item);
  after_install(key, item.attend_at, item.originate ? CreatedBy::TxOriginNew : CreatedBy::RxNotOrigin, now);
}

std::shared_ptr<Lsa> LsDb::item_flush(const LsaHdrKey& key) {
  auto it = db_.find(key);
  if (it == db_.end()) {
    QERROR("{} Ignore Flush, missing item {}", to_string(), base::dbg(key));
    return nullptr;
  }
  LsDbItem& item = it->second;
  std::shared_ptr<Lsa> lsa = item.lsa;
  lsa->flush();
  // Dead from now on: the walk must look at it now, not at its refresh
  // time.
  attend_index_.erase(item);
  item.attend_at = clock_();
  attend_index_.insert(item);
  QDEBUG("{} Flush, prematurely age {}", to_string(), *lsa);
  reschedule_next_walk(DURATION_0, key);
  return lsa;
}

std::optional<LsDbItem> LsDb::item_remove(const LsaHdrKey& key) {
  auto it = db_.find(key);
  if (it == db_.end()) {
    QERROR("Tried to remove a non-existent item {}", base::dbg(key));
    return std::nullopt;
  }
  attend_index_.erase(it->second);
  router_index_remove(key);
  network_index_remove(key, it->second);
  LsDbItem item = std::move(it->second);
  db_.erase(it);
  if (next_walk_ && next_walk_->lsa_key == key) {
    QWARN("Aged out item is also current next_walk {}", item.to_string(clock_()));
    update_next_walk();
  }
  db_count_[key.lsa_type] -= 1;
  if (item.originate) {
    db_count_originate_[key.lsa_type] -= 1;
    const MonoInstant now = clock_();
    reaped_seq_expire(now);
    const MonoInstant until = now + OWN_SEQ_MEMORY_DURATION;
    reaped_seq_[key] = ReapedSeq{item.lsa->hdr.lsa_seq, until, item.originate->answered_at};
    reaped_fifo_.emplace_back(until, key);
    if (item.seq_wrap()) std::erase(seq_wraps_, key);
  }
  return item;
}

void LsDb::reaped_seq_expire(MonoInstant now) {
  while (!reaped_fifo_.empty() && reaped_fifo_.front().first <= now) {
    const auto [until, key] = reaped_fifo_.front();
    reaped_fifo_.pop_front();
    auto it = reaped_seq_.find(key);
    if (it != reaped_seq_.end() && it->second.until == until) reaped_seq_.erase(it);
  }
}

std::optional<LsaSeqNum> LsDb::own_seq_next(const LsaHdrKey& key) const {
  const MonoInstant now = clock_();
  LsaSeqNum last;
  if (const LsDbItem* item = item_get_raw(key); item != nullptr && item->lsa) {
    last = item->lsa->hdr.lsa_seq;
    if (last.value() == LSA_SEQ_MAX) return std::nullopt;
    // Nobody has seen the held instance: its replacement takes its place
    // and its number, so a burst of changes is one instance on the wire.
    if (item->held_unseen(now)) return last;
  } else if (auto it = reaped_seq_.find(key); it != reaped_seq_.end() && it->second.until > now) {
    last = it->second.seq;
    // The wrap is over once its flush is gone.
    if (last.value() == LSA_SEQ_MAX) return LsaSeqNum(LSA_SEQ_INITIAL);
  } else {
    return LsaSeqNum(LSA_SEQ_INITIAL);
  }
  return LsaSeqNum(last.value() + 1);
}

void LsDb::lsa_snapshot(std::vector<std::shared_ptr<Lsa>>& out, bool update_age) const {
  const MonoInstant now = clock_();
  out.reserve(out.size() + db_.size());
  for (const auto& [key, item] : db_) {
    if (update_age) item.lsa_age_update_to_real_or_maxage(now);
    out.push_back(item.lsa);
  }
}

void LsDb::lsa_snapshot_dead_or_alive(std::vector<std::shared_ptr<Lsa>>& alive,
                                      std::vector<std::shared_ptr<Lsa>>& dead) {
  const MonoInstant now = clock_();
  // The headers go out from the shared LSAs: their ages must be current.
  for (auto& [key, item] : db_) {
    item.lsa_age_update_to_real_or_maxage(now);
    if (item.originate) item.originate->listed = true;
    (item.alive(now) ? alive : dead).push_back(item.lsa);
  }
}

void LsDb::lsa_snapshot_with_filter(const std::vector<packet::ospf::RouterId>& router_ids,
                                    const std::vector<LsaType>& lsa_types, std::deque<std::shared_ptr<Lsa>>& out,
                                    bool update_age) {
  const MonoInstant now = clock_();
  for (const auto& [key, item] : db_) {
    if (std::find(lsa_types.begin(), lsa_types.end(), key.lsa_type) == lsa_types.end()) continue;
    if (std::find(router_ids.begin(), router_ids.end(), key.lsa_router_id) == router_ids.end()) continue;
    if (update_age) item.lsa_age_update_to_real_or_maxage(now);
    out.push_back(item.lsa);
  }
}

}  // namespace quarnrtd::ospf
