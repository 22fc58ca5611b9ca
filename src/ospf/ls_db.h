// The link-state database of one flooding scope (an area, or the AS for
// AS-external LSAs): the stored LSAs keyed by (type, LS id, advertising
// router), the install-and-compare verdict every offered LSA gets (RFC 2328
// section 13, steps 4 to 8), MinLSInterval and MinLSArrival, the age of a
// stored LSA (derived from its install time, written back on demand), the
// Router-LSAs by their router, numbered with their links for SPF
// (src/ospf/spf_graph.h), and an index of the
// Network-LSAs by Link State ID (both kept in step with every install, new
// instance and removal), the choice of the Network-LSA that speaks for a
// network, premature ageing (flush), removal and the snapshots other code
// reads the database through.
//
// Several Network-LSAs can carry one Link State ID (a DR whose router id
// changed leaves its old one to age beside the new one; anyone can send one
// more, with made-up routers that link back): the network is the one LSA
// among them that speaks for it, the DR's, chosen from what is stored and
// what our own interface on the network knows of its DR, never from the
// order of arrival (ls_db_network.cc). An install whose
// verdict says the contents did not change also left the same LSA
// speaking; the owner removes only dead LSAs (reaped, or the flush of a
// completed wrap), which speak for nothing, so a removal never changes
// the choice.
//
// Nothing here runs per LSA per pass. The time of the next ageing walk is
// the head of a heap ordered by attend time (src/ospf/attend_heap.h), so
// replacing or removing the LSA that set it costs O(log N); a walk lists
// at most WALK_SLICE due items, earliest first, and leaves the rest to
// the walk of the next pass (a neighbour's flush of a whole table falls
// due at once), and a dead item its owner cannot reap yet goes behind
// them (`item_reap_later`); own LSAs held back by MinLSInterval
// wait in one FIFO per database, in release order (nearly every hold is
// the same 5 s from its start, so it joins at the end), and the owner's
// pass releases the due ones.
//
// A copy of one of our own LSAs that comes back newer than ours is
// answered (reclaimed, or flushed when no longer ours) at once, unless an
// answer for that LSA went out within MinLSInterval: then the answer is
// held until that interval ends, and each later copy replaces the held
// one, so that two routers with one router id exchange one instance per
// interval and LSA each, whatever arrives. The time of the last answer
// outlives the item's reap as its remembered sequence number does.
//
// The database is also the memory of our own sequence numbers: a new
// instance continues from the stored one (flushed or not), from the one
// reaped within OWN_SEQ_MEMORY_DURATION, or, while MinLSInterval holds an
// instance nobody has seen, takes that instance's number, so that a burst
// of changes costs one instance per interval. An own LSA flushed at
// MaxSequenceNumber is a wrap in progress: the owner completes it once
// every neighbour has acknowledged the flush (`seq_wraps`).
//
// One database object has one owner (its area or its instance), which
// passes the monotonic clock in at creation so that tests can step it.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/src/bitset.h"
#include "base/src/debug.h"
#include "base/src/ip.h"
#include "base/src/log_limit.h"
#include "base/src/node_pool.h"
#include "base/src/probe_table.h"
#include "base/src/small_vec.h"
#include "packet/src/ospf.h"
#include "packet/src/ospfv2.h"
#include "src/core/constant.h"
#include "src/ospf/attend_heap.h"
#include "src/ospf/lsa.h"
#include "src/ospf/rx_log.h"
#include "src/ospf/spf_graph.h"

namespace quarnrtd::ospf {

class OspfNeigh;

// Who offers an LSA to the database.
enum class CreatedBy : std::uint8_t {
  TxOriginNew = 0,
  TxOriginRefreshReclaim = 1,
  TxOriginRefreshSeqWrap = 2,
  TxOriginRefreshTimer = 3,
  RxOrigin = 4,
  RxNotOrigin = 5,
};
std::string_view name(CreatedBy c);
inline void debug_fmt(std::string& out, CreatedBy c) { out.append(name(c)); }
// Made by this router (0 to 3).
constexpr bool is_internal(CreatedBy c) { return static_cast<std::uint8_t>(c) <= 3; }
// Ours, made here or received back (0 to 4).
constexpr bool is_self_originate(CreatedBy c) { return c != CreatedBy::RxNotOrigin; }

// The verdict of an install, with the RFC 2328 section 13 step it stands for.
enum class FloodAction : std::uint8_t {
  DiscardDuplicate = 0,
  DiscardDuplicateImpliedAck = 1,
  DiscardLsaSeqWrap = 2,
  DiscardMinLsArrival = 3,
  DiscardNewMaxAgeTxAck = 4,
  DiscardOriginExistingNewer = 5,
  ErrNeighRequestOlder = 6,
  FloodMoreRecent = 7,
  // Installed, and the route calculation sees nothing new: the contents
  // are those of the stored instance, and for a Network-LSA the same LSA
  // still speaks for its network.
  FloodMoreRecentSameContents = 8,
  FloodOriginReclaim = 9,
  UnicastNeigh = 10,
};
std::string_view name(FloodAction a);
inline void debug_fmt(std::string& out, FloodAction a) { out.append(name(a)); }
constexpr bool implies_lsdb_install(FloodAction a) {
  return a == FloodAction::FloodMoreRecent || a == FloodAction::FloodMoreRecentSameContents;
}
constexpr bool implies_flood(FloodAction a) { return implies_lsdb_install(a); }
// The instance on retransmission lists is acknowledged or superseded.
constexpr bool implies_ls_retrans_remove_lsa(FloodAction a) {
  return a == FloodAction::DiscardDuplicateImpliedAck || implies_lsdb_install(a);
}
constexpr bool implies_spf_required(FloodAction a) { return a == FloodAction::FloodMoreRecent; }

// The verdict and the LSA the caller floods or sends back, if any.
struct FloodActionLsa {
  FloodAction action = FloodAction::DiscardDuplicate;
  std::shared_ptr<Lsa> flood_lsa;

  void debug_fmt(std::string& out) const;
};

struct FloodSuppressFlagsTag {
  static constexpr std::array<base::BitName, 2> names{{{0x01, "MIN_LS_INTERVAL"}, {0x02, "SEQ_WRAP"}}};
  static constexpr std::string_view empty = "(empty)";
};
using FloodSuppressFlags = base::NamedBits<FloodSuppressFlagsTag>;
inline constexpr FloodSuppressFlags FLOOD_SUPPRESS_MIN_LS_INTERVAL{0x01};
inline constexpr FloodSuppressFlags FLOOD_SUPPRESS_SEQ_WRAP{0x02};

// Why an own LSA is stored but not flooded, and until when MinLSInterval
// holds it (its place in the database's FIFO).
struct FloodSuppress {
  FloodSuppressFlags flags;
  std::optional<MonoInstant> min_ls_interval_until;

  void debug_fmt(std::string& out) const;
};

// Kept for an item created by one of our own LSAs.
struct LsDbItemOrigin {
  // The latest installer.
  CreatedBy created_by = CreatedBy::TxOriginNew;
  FloodSuppress flood_suppress;
  std::uint64_t reclaim_count = 0;
  // When our last answer to a newer copy went out (at once, or released
  // from MinLSInterval); NEVER_ANSWERED when none has.
  MonoInstant answered_at = NEVER_ANSWERED;
  // The held instance answers a newer copy: its release is an answer.
  bool answer_held = false;
  // The instance was listed in a database summary for a neighbour's
  // exchange: the neighbour may ask for it by that header, so its number
  // is spent even while MinLSInterval holds it.
  bool listed = false;

  static constexpr MonoInstant NEVER_ANSWERED = MonoInstant::min();

  void debug_fmt(std::string& out) const;
};

struct LsDbItem;
// Every item by attend time. Equal times keep their insertion order, so a
// burst installed in one instant appends at the end in O(1).
using AttendIndex = AttendHeap<LsDbItem>;

// One stored LSA.
struct LsDbItem {
  // The fields are ordered so that an item fits in 64 bytes (a database
  // holds one per LSA of its scope), and so that what tells whether it is
  // alive (its LSA, install time and arrival age), which SPF asks of every
  // router it reaches, lies in the first 31 bytes: one line of memory
  // wherever most items start.
  std::shared_ptr<Lsa> lsa;
  MonoInstant install_instant;
  // The LS age the instance carried when it was installed (whole seconds;
  // an LS age is 16 bits).
  std::chrono::duration<std::uint16_t> duration_at_arrival{0};
  // Installed as the answer to our LS Request (the database exchange),
  // not by flooding: MinLSArrival does not hold back the next instance.
  bool requested = false;
  // Its place in the database's attend-time index: its slot in the heap,
  // and (below) the order among equal attend times.
  std::uint32_t attend_slot = 0;
  // When the ageing walk must look at it: refresh for own LSAs, MaxAge for
  // the others.
  MonoInstant attend_at;
  // Own LSAs only, a small minority: kept apart so that every other item
  // pays one pointer for it.
  std::unique_ptr<LsDbItemOrigin> originate;
  // When this instance was last sent to neighbours after its install:
  // released from MinLSInterval, back to one that offered an older one,
  // or in answer to an LS Request; NEVER_SENT_BACK when it was not.
  MonoInstant sent_back_at = NEVER_SENT_BACK;
  std::uint64_t attend_seq = 0;

  static constexpr MonoInstant NEVER_SENT_BACK = MonoInstant::min();

  // Install time + period - arrival age, never before the install time
  // (debug line when clamped).
  static MonoInstant attend_instant(MonoInstant install, std::chrono::seconds arrival_age, CreatedBy created_by);

  // The real age now, and in whole seconds (at most 65535).
  std::chrono::nanoseconds lsa_age_duration(MonoInstant now) const {
    return duration_at_arrival + (now - install_instant);
  }
  std::uint16_t lsa_age_real(MonoInstant now) const;
  // Writes the real age (at most MaxAge) into the shared header; a stored
  // MaxAge is left alone.
  void lsa_age_update_to_real_or_maxage(MonoInstant now) const;
  // Neither stored at MaxAge nor really that old.
  // Inline: SPF asks it of every router it takes off its list.
  bool alive(MonoInstant now) const {
    return lsa->hdr.lsa_age_get() != packet::ospfv2::MAX_AGE &&
           lsa_age_duration(now) < constant::ospf_const::ls_db::MAX_AGE_DURATION;
  }
  // Ours and held back.
  bool suppressed() const { return originate && !originate->flood_suppress.flags.is_empty(); }
  // Ours, held back by MinLSInterval alone and never shown to a neighbour
  // (not sent, not answered, not listed): its replacement may take its
  // sequence number.
  bool held_unseen(MonoInstant now) const;
  // Ours, flushed at MaxSequenceNumber: the sequence number wraps.
  bool seq_wrap() const;

  // LsDbItem { Age 12 Lsa { .. } originate true }
  std::string to_string(MonoInstant now) const;
  void debug_fmt(std::string& out) const;
};
static_assert(sizeof(LsDbItem) <= 64);
static_assert(offsetof(LsDbItem, requested) < 32);

struct LsDbNextWalk {
  MonoInstant instant;
  packet::ospfv2::LsaHdrKey lsa_key;

  // True when there is no current walk or `cand` is earlier.
  static bool sooner(const LsDbNextWalk& cand, const std::optional<LsDbNextWalk>& current);
  // DEBUG "Next walk ({}) to run in {:?}s, source {:?} {}".
  void debug_change(std::string_view desc, bool originate, MonoInstant now) const;
  void debug_fmt(std::string& out) const;
};

// What one ageing walk found.
struct LsDbWalk {
  // Dead LSAs (stored at MaxAge or really that old), still in the
  // database: the owner reaps them.
  std::vector<std::shared_ptr<Lsa>> max_age;
  // Own LSAs older than the refresh time: the owner originates their next
  // instance.
  std::vector<std::shared_ptr<Lsa>> refresh;
  // (A flushed own LSA at MaxSequenceNumber is left to its wrap: the walk
  // looks at it only once it has been waiting for an hour, as stale.)
  // The part of `max_age` that reached MaxAge by ageing in this database
  // (not flushed, not received at MaxAge): the walk wrote MaxAge into
  // their headers and the owner floods them once before they are reaped,
  // so that no neighbour keeps a copy we no longer have.
  std::vector<std::shared_ptr<Lsa>> aged_out;
  // A Router- or Network-LSA died: the area's routes must be calculated
  // again.
  bool spf = false;
};

struct LsDbOp {
  std::uint64_t suppressed_lsa_count = 0;

  void debug_fmt(std::string& out) const;
};

struct LsDbScope {
  enum class Kind : std::uint8_t { Area, AS };
  Kind kind = Kind::AS;
  packet::ospf::AreaId area_id;  // Area

  static LsDbScope area(packet::ospf::AreaId id) { return {Kind::Area, id}; }
  static LsDbScope as() { return {Kind::AS, {}}; }
  // "AS" or "Area(AreaId(0.0.0.1))"
  void debug_fmt(std::string& out) const;
};

class LsDb {
 public:
  // The items by key, their nodes from a pool: a database holds one per
  // LSA of its scope (base/src/node_pool.h).
  using ItemMap = std::unordered_map<packet::ospfv2::LsaHdrKey, LsDbItem, std::hash<packet::ospfv2::LsaHdrKey>,
                                     std::equal_to<packet::ospfv2::LsaHdrKey>,
                                     base::NodePoolAlloc<std::pair<const packet::ospfv2::LsaHdrKey, LsDbItem>>>;

  explicit LsDb(LsDbScope scope, MonoClock clock = {});
  LsDb(LsDb&&) noexcept = default;
  LsDb& operator=(LsDb&&) noexcept = default;

  const LsDbScope& scope() const { return scope_; }
  MonoInstant now() const { return clock_(); }
  std::size_t len() const { return db_.size(); }

  // Install and compare: the verdict for `lsa` offered by `created_by`,
  // `neigh` the neighbour it came from (received LSAs), and whether some
  // neighbour of the scope is in Exchange or Loading.
  FloodActionLsa item_amend(std::shared_ptr<Lsa> lsa, const OspfNeigh* neigh, CreatedBy created_by,
                            bool any_neigh_exchange_loading);

  // The item, its stored age untouched.
  const LsDbItem* item_get_raw(const packet::ospfv2::LsaHdrKey& key) const;
  // A Router-LSA's item and its LSA (`item->lsa`), named together so
  // that a reader can fetch both at once; both null when there is none.
  struct RouterItem {
    const LsDbItem* item = nullptr;
    const Lsa* lsa = nullptr;
  };
  // The Router-LSA of router `id` (Link State ID and advertising router
  // both `id`), its stored age untouched: the item item_get_raw gives for
  // that key, found with one probe of a flat index, for SPF, which asks
  // for the LSA of every router it reaches.
  // Defined here, so that SPF's loop has it inline.
  RouterItem router_item_get_raw(packet::ospf::RouterId rid) const {
    const SpfGraph::Num n = spf_graph_.find(rid.addr().to_u32());
    if (n == SpfGraph::NONE) return RouterItem{};
    const SpfGraph::Node& node = spf_graph_.node(n);
    return RouterItem{node.item, node.lsa};
  }
  // Asks for the index slot of router `id` to be brought into the cache,
  // so that a lookup soon after does not wait for it.
  void router_item_prefetch(packet::ospf::RouterId rid) const { spf_graph_.prefetch(rid.addr().to_u32()); }
  // The Router-LSAs router_item_get_raw finds, numbered, with their links
  // (spf_graph.h): what SPF walks.
  const SpfGraph& spf_graph() const { return spf_graph_; }
  // The item after its age is brought up to date.
  const LsDbItem* item_update_age_get(const packet::ospfv2::LsaHdrKey& key);
  // The item if alive, its stored age untouched.
  const LsDbItem* item_get_live_raw(const packet::ospfv2::LsaHdrKey& key) const;
  // The item after its age is brought up to date, about to be sent in
  // answer to an LS Request: the neighbour gets the instance now, so our
  // copy is not sent back again within MinLSArrival and our next own
  // instance waits MinLSInterval from here.
  const LsDbItem* item_answer_get(const packet::ospfv2::LsaHdrKey& key);

  // Ends one suppression of an own LSA; the LSA to flood now, if it is
  // free of every suppression.
  std::shared_ptr<Lsa> item_unsuppress(const packet::ospfv2::LsaHdrKey& key, FloodSuppressFlags flag);
  // The keys whose MinLSInterval has run out, oldest first; the owner's
  // pass hands each to item_unsuppress.
  std::vector<packet::ospfv2::LsaHdrKey> min_ls_interval_expired();
  // Entries waiting in the MinLSInterval FIFO (stale ones included).
  std::size_t min_ls_fifo_len() const { return min_ls_fifo_.size(); }

  // A walk is due: now is at least the next walk plus the batch delay, or
  // the last walk left due items for the next.
  bool walk_requried() const;
  // The earliest instant at which a walk falls due or a MinLSInterval
  // runs out: before it, neither `walk` nor `min_ls_interval_expired`
  // finds anything. None when neither is pending.
  std::optional<MonoInstant> next_deadline() const;
  // The ageing walk. It looks only at the items whose attend time has
  // come, in attend order, at most WALK_SLICE of them, so a due walk
  // costs what it finds, bounded, and a pass with nothing due costs one
  // comparison. When more are due, the next walk is due at once: a
  // table's worth of flushes is walked a slice per pass.
  LsDbWalk walk();
  // A dead item the owner could not reap yet (a neighbour still has to
  // acknowledge it, or one is in Exchange or Loading) is looked at again
  // `delay` from now, behind the items due before then, so that it never
  // holds a walk's slice from the items after it.
  void item_reap_later(const packet::ospfv2::LsaHdrKey& key, std::chrono::nanoseconds delay);
  // The limit of the owner's line on the LSAs a walk's reap held back:
  // while a neighbour holds them, each slice of a walk repeats it.
  base::log::LogLimiter reap_held_log;

  // Recomputes next_walk from the attend-time index.
  void update_next_walk();
  // The next walk is never later than now + delay.
  void reschedule_next_walk(std::chrono::nanoseconds delay, const packet::ospfv2::LsaHdrKey& key);
  const std::optional<LsDbNextWalk>& next_walk() const { return next_walk_; }

  // Premature ageing of an own LSA: MaxAge in place, attended by the next
  // walk; the LSA to flood.
  std::shared_ptr<Lsa> item_flush(const packet::ospfv2::LsaHdrKey& key);
  // Takes the item out; none when there was none. The sequence number of
  // an own item is remembered for OWN_SEQ_MEMORY_DURATION.
  std::optional<LsDbItem> item_remove(const packet::ospfv2::LsaHdrKey& key);

  // The sequence number of our next instance of `key`: the held unseen
  // instance's own, else one above the stored instance (alive or
  // flushed), else one above the last reaped one if remembered, else the
  // initial one (also after a reaped 0x7FFFFFFF). None while a wrap is in
  // progress (the stored instance is at 0x7FFFFFFF).
  std::optional<packet::ospf::LsaSeqNum> own_seq_next(const packet::ospfv2::LsaHdrKey& key) const;
  // The keys of own LSAs flushed at MaxSequenceNumber and still stored:
  // each wrap completes when every neighbour has acknowledged the flush.
  const std::vector<packet::ospfv2::LsaHdrKey>& seq_wraps() const { return seq_wraps_; }
  // Remembered sequence numbers of reaped own LSAs (stale ones included).
  std::size_t reaped_seq_len() const { return reaped_seq_.size(); }

  // Snapshots, appended in the map's iteration order.
  void lsa_snapshot(std::vector<std::shared_ptr<Lsa>>& out, bool update_age) const;
  // Alive and MaxAge LSAs apart, every age brought up to date first: the
  // summary of a database exchange, so the own instances it lists count
  // as seen (`LsDbItemOrigin::listed`).
  void lsa_snapshot_dead_or_alive(std::vector<std::shared_ptr<Lsa>>& alive, std::vector<std::shared_ptr<Lsa>>& dead);
  void lsa_snapshot_with_filter(const std::vector<packet::ospf::RouterId>& router_ids,
                                const std::vector<packet::ospfv2::LsaType>& lsa_types,
                                std::deque<std::shared_ptr<Lsa>>& out, bool update_age);

  // The Network-LSA that speaks for the network whose DR has interface
  // address `dr_ip` (the Link State ID a transit link names), judged at
  // `now`; null when none does. `hello_dr` is the DR's router id as our
  // own interface on the network knows it from Hellos, when that
  // interface knows its DR at `dr_ip`. Only a live one may speak whose
  // advertising router's live Router-LSA links back (a transit link to
  // `dr_ip`), and of whose listed routers at least one does (the
  // advertising router among them). Among those: the one of `hello_dr`;
  // then one whose advertising router's transit link carries `dr_ip` as
  // its Link Data, as only the DR's own does; then the one more of whose
  // listed routers link back; then the latest originated (install time
  // less arrival age); then the higher advertising router. Costs one
  // probe of the index and one of the Router-LSA index for the
  // advertising router; the listed routers are looked up only when more
  // than one LSA may speak or the advertising router is not listed.
  const LsDbItem* network_item_speaking(base::Ipv4Addr dr_ip, MonoInstant now,
                                        std::optional<packet::ospf::RouterId> hello_dr = std::nullopt) const;

  const CountByLsaType& db_count() const { return db_count_; }
  const CountByLsaType& db_count_originate() const { return db_count_originate_; }
  const LsDbOp& op() const { return op_; }
  // Every item, for reading (iteration in the map's order).
  const ItemMap& items() const { return db_; }

  // LsDb { scope Area(AreaId(0.0.0.0)), entries 3 }
  std::string to_string() const;
  void debug_fmt(std::string& out) const;

 private:
  // next_walk_ = nw, logged with the description "<db> <suffix>".
  void set_next_walk(LsDbNextWalk nw, std::string_view suffix, bool originate, MonoInstant now);
  // What every install does last: the next walk.
  void after_install(const packet::ospfv2::LsaHdrKey& key, MonoInstant attend_at, CreatedBy created_by,
                     MonoInstant now);
  // An own instance at MaxSequenceNumber goes out at MaxAge: the flush
  // that starts the wrap (the item joins `seq_wraps_`). True when `lsa`,
  // about to be installed in the own `item`, is such an instance.
  bool seq_wrap_begin(const packet::ospfv2::LsaHdrKey& key, LsDbItem& item, const Lsa& lsa);
  // Drops remembered sequence numbers whose time is up.
  void reaped_seq_expire(MonoInstant now);
  // Our answer to a newer copy of ours, about to be installed in the own
  // item `o`: true when it is held until the MinLSInterval of the last
  // answer ends; false when it goes out now (it is then the last answer,
  // and a hold of an earlier instance is over).
  bool hold_answer(const packet::ospfv2::LsaHdrKey& key, LsDbItemOrigin& o, MonoInstant now);
  // Puts a hold into the MinLSInterval FIFO at its place in release order.
  void min_ls_fifo_push(MonoInstant until, const packet::ospfv2::LsaHdrKey& key);

  LsDbScope scope_;
  MonoClock clock_;
  ItemMap db_;
  // The Router-LSAs of `db_` by their router, for router_item_get_raw
  // and SPF: kept in step by every install into and removal from `db_`
  // and every new instance stored in an item. Items never move inside
  // `db_`, so a record's pointers hold while its item and instance live.
  void router_index_add(const packet::ospfv2::LsaHdrKey& key, const LsDbItem& item);
  void router_index_remove(const packet::ospfv2::LsaHdrKey& key);
  SpfGraph spf_graph_;
  CountByLsaType db_count_;
  CountByLsaType db_count_originate_;
  std::optional<LsDbNextWalk> next_walk_;
  // The last walk stopped at WALK_SLICE with more items due.
  bool walk_more_ = false;
  // Every item by attend time.
  AttendIndex attend_index_;
  // Own LSAs held back by MinLSInterval, by release time.
  std::deque<std::pair<MonoInstant, packet::ospfv2::LsaHdrKey>> min_ls_fifo_;
  // The Network-LSAs of `db_` by Link State ID (a DR address, hashed
  // with the process's seed), live or not (nearly always one), for
  // network_item_speaking, and the place of each in its list, so that a
  // removal costs the same however many share the ID: kept in step by
  // every install into and removal from `db_`; items never move, so the
  // pointers hold while their items live.
  std::unordered_map<base::Ipv4Addr, base::SmallVec<const LsDbItem*, 1>> network_index_;
  std::unordered_map<const LsDbItem*, std::uint32_t> network_pos_;
  void network_index_add(const packet::ospfv2::LsaHdrKey& key, const LsDbItem& item);
  void network_index_remove(const packet::ospfv2::LsaHdrKey& key, const LsDbItem& item);
  // More than one Network-LSA carries the Link State ID of `key`.
  bool network_rivals(const packet::ospfv2::LsaHdrKey& key) const;
  // How router `id`'s live Router-LSA links to the network of `dr_ip`:
  // not at all, by a transit link to `dr_ip`, or by one whose Link Data
  // is `dr_ip` too (its own interface address there: it is the DR).
  enum class TransitTo : std::uint8_t { None, Member, AsDr };
  TransitTo router_transit_to(packet::ospf::RouterId id, base::Ipv4Addr dr_ip, MonoInstant now) const;
  // How many of the routers the Network-LSA `item` lists link back.
  std::size_t network_linked_back(const LsDbItem& item, base::Ipv4Addr dr_ip, MonoInstant now) const;
  // `item`, a Network-LSA of `dr_ip`, may speak for its network.
  bool network_may_speak(const LsDbItem& item, base::Ipv4Addr dr_ip, MonoInstant now) const;
  LsDbOp op_;
  // Own keys whose wrap is in progress (a handful at most).
  std::vector<packet::ospfv2::LsaHdrKey> seq_wraps_;
  // The last sequence number of own LSAs reaped, and until when it is
  // kept; the FIFO holds the keys in that order (an entry whose time no
  // longer matches the map's is stale). With it, when our last answer to a
  // newer copy went out.
  struct ReapedSeq {
    packet::ospf::LsaSeqNum seq;
    MonoInstant until;
    MonoInstant answered_at = LsDbItemOrigin::NEVER_ANSWERED;
  };
  std::unordered_map<packet::ospfv2::LsaHdrKey, ReapedSeq> reaped_seq_;
  std::deque<std::pair<MonoInstant, packet::ospfv2::LsaHdrKey>> reaped_fifo_;
  // Warnings about received LSAs that a neighbour can repeat at will.
  RxLogLimits rx_log_;
};

}  // namespace quarnrtd::ospf

QUARNRTD_DEBUG_FORMATTER(quarnrtd::ospf::CreatedBy)
QUARNRTD_DEBUG_FORMATTER(quarnrtd::ospf::FloodAction)
QUARNRTD_DEBUG_FORMATTER(quarnrtd::ospf::FloodActionLsa)
QUARNRTD_DEBUG_FORMATTER(quarnrtd::ospf::FloodSuppress)
QUARNRTD_DEBUG_FORMATTER(quarnrtd::ospf::LsDbItemOrigin)
QUARNRTD_DEBUG_FORMATTER(quarnrtd::ospf::LsDbItem)
QUARNRTD_DEBUG_FORMATTER(quarnrtd::ospf::LsDbNextWalk)
QUARNRTD_DEBUG_FORMATTER(quarnrtd::ospf::LsDbOp)
QUARNRTD_DEBUG_FORMATTER(quarnrtd::ospf::LsDbScope)
QUARNRTD_METHOD_FORMATTER(quarnrtd::ospf::LsDb, to_string)
