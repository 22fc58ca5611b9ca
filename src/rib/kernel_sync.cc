#include "src/rib/kernel_sync.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/src/debug.h"
#include "base/src/log.h"
#include "src/os/os_intf.h"

namespace quarnrtd::rib {

static constexpr std::string_view LOG_TARGET = "quarnrtd::rib";

namespace {

// Kinds of log lines besides the refusals, which are keyed by errno.
constexpr int LOG_DELETED_OUTSIDE = -1;
constexpr int LOG_REPLACED_OUTSIDE = -2;

// The OSPF route the RIB last sent for the entry, which the kernel should
// hold; none when the entry sends another origin's route or nothing.
const Ipv4RibEntryProto* wanted_route(const Ipv4RibEntry& e) {
  if (!e.tx_origin || !e.tx_origin->is_ospfv2()) return nullptr;
  for (const Ipv4RibEntryProto& p : e.protos) {
    if (p.origin.is_ospfv2()) return &p;
  }
  return nullptr;
}

// The kernel's next hops of a route are the same set as ours.
bool same_next_hops(const nl::NlNhs& kernel, const Ipv4Nhs& ours) {
  if (kernel.size() != ours.size()) return false;
  std::vector<Ipv4Nh> theirs;
  theirs.reserve(kernel.size());
  for (const nl::NlNh& nh : kernel) {
    Ipv4Nh v{nh.index, std::nullopt};
    if (nh.ip) {
      const auto* gw = std::get_if<base::Ipv4Addr>(&*nh.ip);
      if (gw == nullptr) return false;
      v.ipv4_addr = *gw;
    }
    theirs.push_back(v);
  }
  std::vector<Ipv4Nh> mine(ours.begin(), ours.end());
  std::sort(theirs.begin(), theirs.end());
  std::sort(mine.begin(), mine.end());
  return theirs == mine;
}

bool seen_before(const KernelDumpView::Seen& a, const KernelDumpView::Seen& b) { return a.prefix < b.prefix; }

// The same set of next hops.
bool same_nhs(const Ipv4Nhs& a, const Ipv4Nhs& b) {
  if (a.size() != b.size()) return false;
  if (a.size() <= 1) return a.size() == 0 || a.front() == b.front();
  std::vector<Ipv4Nh> x(a.begin(), a.end());
  std::vector<Ipv4Nh> y(b.begin(), b.end());
  std::sort(x.begin(), x.end());
  std::sort(y.begin(), y.end());
  return x == y;
}

// A kernel route's next hops in the RIB's form; none when one of them has
// a gateway that is not an IPv4 address.
std::optional<Ipv4Nhs> rib_nhs(const nl::NlNhs& kernel) {
  Ipv4Nhs out;
  for (const nl::NlNh& nh : kernel) {
    Ipv4Nh v{nh.index, std::nullopt};
    if (nh.ip) {
      const auto* gw = std::get_if<base::Ipv4Addr>(&*nh.ip);
      if (gw == nullptr) return std::nullopt;
      v.ipv4_addr = *gw;
    }
    out.push_back(v);
  }
  return out;
}

}  // namespace

// ------------------------------------------------------------------ dump view

KernelDumpView::Seen KernelDumpView::seen(const Ipv4RibDb& db, const nl::NlRoute& route) {
  Seen s;
  if (const base::Ipv4Net* v4 = route.ip_net.v4()) s.prefix = *v4;
  s.ours = route.src_protocol == netlink::NlProtocol::Quarn;
  s.at_our_metric = route.metric == nl::NL_ROUTE_METRIC;
  s.replace = route.replace;
  s.blackhole = route.nhs.empty();
  if (s.ours && s.at_our_metric) {
    const Ipv4RibEntry* e = db.get(s.prefix);
    const Ipv4RibEntryProto* want = e != nullptr ? wanted_route(*e) : nullptr;
    s.wanted_nhs = want != nullptr && same_next_hops(route.nhs, want->ipv4_nhs);
  }
  return s;
}

void KernelDumpView::note(const Ipv4RibDb& db, nl::NlModifyAction action, const nl::NlRoute& route) {
  const base::Ipv4Net* v4 = route.ip_net.v4();
  if (action != nl::NlModifyAction::Add || v4 == nullptr || route.table_id != netlink::NlTable::main()) return;
  if (route.metric != nl::NL_ROUTE_METRIC) return;
  if (route.src_protocol == netlink::NlProtocol::Quarn) {
    ours_.push_back(seen(db, route));
  } else {
    others_.push_back(*v4);
  }
}

void KernelDumpView::finish() {
  std::stable_sort(ours_.begin(), ours_.end(), seen_before);
  ours_.erase(std::unique(ours_.begin(), ours_.end(),
                          [](const Seen& a, const Seen& b) { return a.prefix == b.prefix; }),
              ours_.end());
  std::sort(others_.begin(), others_.end());
  others_.erase(std::unique(others_.begin(), others_.end()), others_.end());
}

void KernelDumpView::clear() {
  ours_.clear();
  others_.clear();
}

bool KernelDumpView::holds_ours(const base::Ipv4Net& prefix) const {
  Seen key;
  key.prefix = prefix;
  return std::binary_search(ours_.begin(), ours_.end(), key, seen_before);
}

bool KernelDumpView::holds_other(const base::Ipv4Net& prefix) const {
  return std::binary_search(others_.begin(), others_.end(), prefix);
}

KernelSync::KernelSync(KernelRouteSink* sink, MonoClock clock)
    : clock_(clock ? std::move(clock) : MonoClock(mono_now)), batch_(sink) {}

void KernelSync::enqueue(const base::Ipv4Net& prefix) {
  if (queue_.push(prefix)) ++arrived_;
}

bool KernelSync::holding(MonoInstant now) {
  const bool came = arrived_ > 0;
  arrived_ = 0;
  if (!withdrawing()) return false;
  if (!burst_start_) {
    burst_start_ = now;
    last_arrival_ = now;
    return true;
  }
  if (came) last_arrival_ = now;
  return now < burst_end();
}

void KernelSync::entry_erased(const base::Ipv4Net& prefix, const Ipv4RibEntry& entry) {
  if (entry.in_kernel) {
    gone_.insert(prefix);
    enqueue(prefix);
  }
  refused_.erase(prefix);
  waiting_.erase(prefix);
}

std::optional<MonoInstant> KernelSync::next_deadline() const {
  std::optional<MonoInstant> deadline = refused_retry_at_;
  if (!contest_checks_.empty()) deadline = earliest(deadline, contest_checks_.top().first);
  if (!queue_.empty()) deadline = earliest(deadline, retry_at_);
  if (held() && clock_() < burst_end()) deadline = earliest(deadline, burst_end());
  return deadline;
}

bool KernelSync::installed(const base::Ipv4Net& prefix, const Ipv4RibEntry& entry) const {
  if (auto left = leftover_.find(prefix); left != leftover_.end()) {
    const Ipv4RibEntryProto* want = wanted_route(entry);
    return want != nullptr && left->second.nhs && same_nhs(*left->second.nhs, want->ipv4_nhs);
  }
  if (!entry.in_kernel || refused_.contains(prefix) || waiting_.contains(prefix)) return false;
  // A repair put off: the kernel holds another writer's route meanwhile.
  const auto it = contests_.find(prefix);
  return it == contests_.end() || !it->second.due;
}

bool KernelSync::leftover_usable(const Ipv4RibDb& db, const Leftover& left) const {
  if (!left.nhs) return false;
  for (const Ipv4Nh& nh : *left.nhs) {
    if (intfs_ != nullptr) {
      const os_intf::OsIntf* intf = intfs_->get(nh.intf_id);
      if (intf == nullptr || intf->rw.state != os_intf::OsIntfState::Up) return false;
    }
    if (!nh.ipv4_addr) continue;
    const Ipv4RibEntryProto* on = db.lpm(*nh.ipv4_addr);
    if (on == nullptr || !on->origin.is_connected()) return false;
    if (std::none_of(on->ipv4_nhs.begin(), on->ipv4_nhs.end(),
                     [&](const Ipv4Nh& c) { return c.intf_id == nh.intf_id; })) {
      return false;
    }
  }
  return true;
}

void KernelSync::retry_refused() {
  for (const base::Ipv4Net& p : refused_) enqueue(p);
}

// ------------------------------------------------------------------ write

std::optional<KernelWrite> KernelSync::decide(Ipv4RibDb& db, const base::Ipv4Net& prefix) {
  Ipv4RibEntry* e = db.get_mut(prefix);
  const Ipv4RibEntryProto* want = e != nullptr ? wanted_route(*e) : nullptr;
  const bool held = (e != nullptr && e->in_kernel) || held_unaccounted(prefix);
  if (auto left = leftover_.find(prefix); left != leftover_.end()) {
    // An earlier run's route stays as it is until routing has settled,
    // unless it can no longer carry traffic; one the RIB does not want
    // stays until the sweep.
    if (want == nullptr ? !swept_ : (!settled_ && leftover_usable(db, left->second))) return std::nullopt;
    if (want != nullptr && left->second.nhs && same_nhs(*left->second.nhs, want->ipv4_nhs)) {
      // It is the RIB's route already: ours from now on, without a write.
      e->in_kernel = true;
      leftover_.erase(left);
      refused_.erase(prefix);
      waiting_.erase(prefix);
      return std::nullopt;
    }
  }
  if (want != nullptr) {
    // Ours is replaced in place; anywhere else only created, so that the
    // kernel refuses it where another owner's route holds the prefix. Where
    // a route of ours may be there unknown to us, the create follows a
    // delete of it.
    KernelWrite w{KernelWrite::Kind::Add, held, Ipv4Route{prefix, want->ipv4_nhs.to_vector()}};
    w.take_over = !held && unsure_.contains(prefix);
    return w;
  }
  // Refusals of a route no longer wanted do not matter any more.
  refused_.erase(prefix);
  waiting_.erase(prefix);
  // A route of protocol 73 that someone else wrote goes, whatever its type.
  if (strays_.contains(prefix) || unsure_.contains(prefix)) {
    return KernelWrite{KernelWrite::Kind::DelAny, false, Ipv4Route{prefix, {}}};
  }
  // Ours goes, and so does an earlier run's route once swept.
  if ((e != nullptr && e->in_kernel) || held_unaccounted(prefix)) {
    const auto kind = blackholes_.contains(prefix) ? KernelWrite::Kind::DelBlackhole : KernelWrite::Kind::Del;
    return KernelWrite{kind, false, Ipv4Route{prefix, {}}};
  }
  return std::nullopt;
}

std::size_t KernelSync::write_slice(Ipv4RibDb& db, nl::NlSock& sock) {
  run_timers(clock_());
  if (queue_.empty() || backing_off(clock_()) || holding(clock_())) {
    arm_refused_retry(clock_());
    return 0;
  }
  const auto started = std::chrono::steady_clock::now();
  std::size_t done = 0;
  bool sent = true;
  while (!queue_.empty() && done < KERNEL_WRITES_PER_SLICE) {
    const base::Ipv4Net prefix = *queue_.pop();
    ++done;
    auto w = decide(db, prefix);
    if (!w) continue;
    if (w->take_over) batch_.push(sock, KernelWrite{KernelWrite::Kind::DelAny, false, Ipv4Route{prefix, {}}});
    batch_.push(sock, std::move(*w));
    if (batch_.full(sock)) {
      sent = flush(db, sock);
      if (!sent || std::chrono::steady_clock::now() - started >= KERNEL_WRITE_TIME_PER_SLICE) break;
    }
  }
  if (sent) flush(db, sock);
  if (queue_.empty()) burst_start_.reset();
  arm_refused_retry(clock_());
  log_refusals();
  QDEBUG("Kernel writes: {} prefixes written, {} queued", done, queue_.size());
  return done;
}

void KernelSync::run_timers(MonoInstant now) {
  if (refused_retry_at_ && *refused_retry_at_ <= now) {
    refused_retry_at_.reset();
    refused_retry_ = std::min(refused_retry_ * 2, KERNEL_REFUSED_RETRY_MAX);
    retry_refused();
  }
  for (std::size_t n = 0; n < KERNEL_WRITES_PER_SLICE && !contest_checks_.empty(); ++n) {
    const auto [at, prefix] = contest_checks_.top();
    if (at > now) break;
    contest_checks_.pop();
    const auto it = contests_.find(prefix);
    if (it == contests_.end() || it->second.check_at != at) continue;
    Contest& c = it->second;
    c.check_at.reset();
    if (c.due && *c.due <= now) {
      c.due.reset();
      enqueue(prefix);
    }
    // A repair still queued is kept track of until the kernel took it:
    // a change soon after it answers it.
    const bool queued = queue_.contains(prefix);
    if (!c.due && !queued && now >= c.ends()) {
      contests_.erase(it);
      continue;
    }
    const MonoInstant next = c.due ? *c.due : queued ? std::max(now + KERNEL_WRITER_ANSWER, c.ends()) : c.ends();
    c.check_at = next;
    contest_checks_.emplace(next, prefix);
  }
}

void KernelSync::arm_refused_retry(MonoInstant now) {
  if (refused_.empty()) {
    refused_retry_at_.reset();
    refused_retry_ = std::chrono::milliseconds(0);
    return;
  }
  if (refused_retry_at_) return;
  if (refused_retry_.count() == 0) refused_retry_ = KERNEL_REFUSED_RETRY_FIRST;
  refused_retry_at_ = now + refused_retry_;
}

void KernelSync::put_right(const base::Ipv4Net& prefix, const nl::NlRoute* notified, std::string_view what) {
  // A dump tells no writer, and comes seldom: what it shows is put right
  // at once.
  if (notified == nullptr || !notified->writer) {
    enqueue(prefix);
    return;
  }
  const MonoInstant now = clock_();
  Contest& c = contests_[prefix];
  c.last_change = now;
  if (c.due || queue_.contains(prefix)) {
    // A repair is on its way already.
  } else if (!c.last_write || now - *c.last_write > KERNEL_WRITER_ANSWER) {
    // Long after our last write (or the first change we hear of): an
    // operator's change, or a writer that has gone quiet since. Put right
    // at once; a contest the prefix had is over.
    c.wait = std::chrono::milliseconds(0);
    enqueue(prefix);
  } else {
    // The change answers our write: the writer fights us.
    if (c.wait.count() == 0) c.wait = KERNEL_WRITER_BACKOFF_FIRST;
    c.due = now + c.wait;
    if (auto count = writer_log_.add(now)) {
      QWARN("Another writer of protocol 73 keeps changing routes at our metric (netlink port id {}; the last: {} {} "
            "{}, {} after our write): {} repairs of ours put off, each prefix's wait doubling up to {} while the "
            "writer answers our repairs within {}",
            *notified->writer, prefix, what, base::dbg(notified->nhs),
            duration_debug(std::chrono::duration_cast<std::chrono::microseconds>(now - *c.last_write)), *count,
            duration_debug(KERNEL_WRITER_BACKOFF_MAX), duration_debug(KERNEL_WRITER_ANSWER));
    }
    c.wait = std::min(c.wait * 2, KERNEL_WRITER_BACKOFF_MAX);
  }
  // Looked at again when its repair falls due, or to be forgotten.
  const MonoInstant next = c.due ? *c.due : c.ends();
  if (!c.check_at || next < *c.check_at) {
    c.check_at = next;
    contest_checks_.emplace(next, prefix);
  }
}

void KernelSync::note_written(const base::Ipv4Net& prefix) {
  if (contests_.empty()) return;
  if (auto it = contests_.find(prefix); it != contests_.end()) it->second.last_write = clock_();
}

bool KernelSync::flush(Ipv4RibDb& db, nl::NlSock& sock) {
  if (batch_.empty()) return true;
  KernelWriteBatch::Sent sent = batch_.send(sock);
  if (sent.send_errno != 0) {
    // Nothing of it reached the kernel: its prefixes are queued again
    // where the sweep is, the first of them next, and wait out the backoff.
    for (auto it = sent.unsent.rbegin(); it != sent.unsent.rend(); ++it) queue_.push_front(it->route.ipv4_net);
    retry_ = retry_.count() == 0 ? KERNEL_RETRY_FIRST : std::min(retry_ * 2, KERNEL_RETRY_MAX);
    retry_at_ = clock_() + retry_;
    if (auto count = send_log_.add(std::chrono::steady_clock::now(), sent.unsent.size())) {
      QWARN("Kernel route writes not sent: {}; {} writes kept and sent again in {}", std::strerror(sent.send_errno),
            *count, duration_debug(retry_));
    }
    return false;
  }
  retry_ = std::chrono::milliseconds(0);
  retry_at_.reset();
  // Refusals are counted per kind over the slice, each kind's first write
  // named.
  for (const auto& [w, errnum] : sent.verdicts) {
    apply(db, w, errnum);
    if (errnum == 0 || (errnum == ESRCH && !w.is_add())) continue;
    // An exclusive create's EEXIST only asks for the take-over that tells.
    if (errnum == EEXIST && w.is_add() && !w.take_over) continue;
    auto it = slice_refusals_.find(errnum);
    if (it == slice_refusals_.end()) it = slice_refusals_.emplace(errnum, std::make_pair(w.text(), 0)).first;
    ++it->second.second;
  }
  return true;
}

void KernelSync::apply(Ipv4RibDb& db, const KernelWrite& w, int errnum) {
  const base::Ipv4Net& prefix = w.route.ipv4_net;
  if (written_ != nullptr) written_->insert(prefix);
  Ipv4RibEntry* e = db.get_mut(prefix);
  if (errnum == 0) note_written(prefix);
  if (w.is_add()) {
    if (errnum == 0) {
      if (e != nullptr) e->in_kernel = true;
      gone_.erase(prefix);
      leftover_.erase(prefix);
      strays_.erase(prefix);
      unsure_.erase(prefix);
      refused_.erase(prefix);
      waiting_.erase(prefix);
      if (w.route.ipv4_nhs.empty()) {
        blackholes_.insert(prefix);
      } else {
        blackholes_.erase(prefix);
      }
    } else if (errnum == EEXIST && w.take_over) {
      // The DelAny before it left no route of ours there: another owner's
      // route holds the prefix at our metric.
      unsure_.erase(prefix);
      waiting_.insert(prefix);
    } else if (errnum == EEXIST && !w.replace) {
      // A route holds the prefix at our metric, of ours that we do not know
      // of or of another owner: the take-over tells which.
      refused_.erase(prefix);
      unsure_.insert(prefix);
      enqueue(prefix);
    } else {
      refused_.insert(prefix);
    }
    return;
  }
  // A delete that finds nothing: the kernel removed the route already
  // (the routes of a link that goes down go without a word).
  if (errnum == 0 || errnum == ESRCH) {
    if (e != nullptr) e->in_kernel = false;
    gone_.erase(prefix);
    leftover_.erase(prefix);
    strays_.erase(prefix);
    unsure_.erase(prefix);
    blackholes_.erase(prefix);
    refused_.erase(prefix);
    return;
  }
  refused_.insert(prefix);
}

void KernelSync::log_refusals() {
  for (const auto& [errnum, first] : slice_refusals_) {
    const auto count = refused_log_[errnum].add(std::chrono::steady_clock::now(), first.second);
    if (!count) continue;
    if (errnum == EEXIST) {
      QINFO("Kernel holds another owner's route at our metric for {} of our routes (the first: {}): each is "
            "installed once that route goes",
            *count, first.first);
    } else {
      QWARN("Kernel refused {} route writes: {} (the first: {}); each is tried again when an interface or address "
            "comes back, and in {}",
            *count, std::strerror(errnum), first.first, duration_debug(refused_retry_));
    }
    if (errnum == EPERM && !privilege_told_) {
      privilege_told_ = true;
      QERROR("Writing routes to the kernel needs the capability CAP_NET_ADMIN, which this process lacks (run "
             "quarnrtd as root): no OSPF route is installed");
    }
  }
  slice_refusals_.clear();
}

// ------------------------------------------------------------------ kernel

void KernelSync::kernel_route(Ipv4RibDb& db, nl::NlModifyAction action, const nl::NlRoute& route) {
  if (route.ip_net.v4() == nullptr) return;
  kernel_route_seen(db, action, KernelDumpView::seen(db, route), &route);
}

void KernelSync::note_leftover(const KernelDumpView::Seen& route, const nl::NlNhs* nhs,
                               const Ipv4RibEntryProto* want) {
  Leftover& left = leftover_[route.prefix];
  if (nhs != nullptr) {
    left.nhs = rib_nhs(*nhs);
  } else if (route.wanted_nhs && want != nullptr) {
    // A reduced record says only whether they are the RIB's.
    left.nhs = want->ipv4_nhs;
  } else if (left.nhs && want != nullptr && same_nhs(*left.nhs, want->ipv4_nhs)) {
    left.nhs.reset();
  }
  if (left.nhs && !settled_) {
    for (const Ipv4Nh& nh : *left.nhs) {
      if (!nh.ipv4_addr) continue;
      const auto at = std::lower_bound(held_gateways_.begin(), held_gateways_.end(), nh);
      if (at == held_gateways_.end() || *at != nh) held_gateways_.insert(at, nh);
    }
  }
  if (route.blackhole) {
    blackholes_.insert(route.prefix);
  } else {
    blackholes_.erase(route.prefix);
  }
  // What held the prefix when an add of ours was refused was ours.
  waiting_.erase(route.prefix);
}

void KernelSync::kernel_route_seen(Ipv4RibDb& db, nl::NlModifyAction action, const KernelDumpView::Seen& route,
                                   const nl::NlRoute* notified) {
  const base::Ipv4Net prefix = route.prefix;
  const bool ours = route.ours;
  // A route that goes may free the prefix ours waits for.
  if (action == nl::NlModifyAction::Del && waiting_.contains(prefix)) enqueue(prefix);
  // Another owner's route matters only where it took the place of ours.
  if (!ours && (action == nl::NlModifyAction::Del || !(route.replace && route.at_our_metric))) return;
  Ipv4RibEntry* e = db.get_mut(prefix);
  const Ipv4RibEntryProto* want = e != nullptr ? wanted_route(*e) : nullptr;
  const auto note = [this](int kind, std::string_view what, const base::Ipv4Net& p) {
    if (auto count = refused_log_[kind].add(std::chrono::steady_clock::now())) {
      QINFO("{} routes of ours {} from outside (the first: {})", *count, what, p);
    }
  };

  if (ours) {
    // A route of our protocol at another metric is not one we write.
    if (!route.at_our_metric) return;
    if (action == nl::NlModifyAction::Del) {
      const bool held = (e != nullptr && e->in_kernel) || held_unaccounted(prefix);
      if (e != nullptr) e->in_kernel = false;
      gone_.erase(prefix);
      leftover_.erase(prefix);
      strays_.erase(prefix);
      blackholes_.erase(prefix);
      if (held && want != nullptr) {
        note(LOG_DELETED_OUTSIDE, "deleted", prefix);
        put_right(prefix, notified, "deleted");
      }
      return;
    }
    const bool ours_now = (e != nullptr && e->in_kernel) || gone_.contains(prefix);
    if (!swept_ && (leftover_.contains(prefix) || !ours_now)) {
      // Before the sweep, a route of ours this run did not write is an
      // earlier run's: the prefix is decided again with what it now holds.
      note_leftover(route, notified != nullptr ? &notified->nhs : nullptr, want);
      if (want != nullptr) enqueue(prefix);
      return;
    }
    if (want != nullptr) {
      // The kernel holds a route of protocol 73 there: replaced in place
      // with the RIB's, unless it is the RIB's already.
      const bool same = e->in_kernel && !refused_.contains(prefix) && route.wanted_nhs;
      e->in_kernel = true;
      waiting_.erase(prefix);
      strays_.erase(prefix);
      unsure_.erase(prefix);
      if (route.blackhole) {
        blackholes_.insert(prefix);
      } else {
        blackholes_.erase(prefix);
      }
      if (!same) put_right(prefix, notified, "rewritten");
      return;
    }
    if (ours_now && notified == nullptr) {
      // A dump shows ours, on its way out already.
      enqueue(prefix);
      return;
    }
    // A route of protocol 73 the RIB does not want, that someone else
    // wrote: deleted, whatever its type.
    strays_.insert(prefix);
    put_right(prefix, notified, "added");
    return;
  }

  // Another owner's route that replaced whatever held the prefix at our
  // metric. If that was ours, the kernel holds ours no more; but a write
  // of ours may have come after the notification's change and replaced
  // that route in turn: the kernel is asked which it holds (a take-over
  // where the RIB wants the prefix, a DelAny where it does not).
  const bool held = (e != nullptr && e->in_kernel) || held_unaccounted(prefix);
  if (!held) return;
  if (e != nullptr) e->in_kernel = false;
  gone_.erase(prefix);
  leftover_.erase(prefix);
  strays_.erase(prefix);
  blackholes_.erase(prefix);
  if (want != nullptr) note(LOG_REPLACED_OUTSIDE, "replaced by another owner's", prefix);
  refused_.erase(prefix);
  unsure_.insert(prefix);
  enqueue(prefix);
}

void KernelSync::reconcile(Ipv4RibDb& db, const KernelDumpView& dump) {
  // Ours that the kernel lost.
  for (auto& [prefix, e] : db.db) {
    if (e.in_kernel && !dump.holds_ours(prefix)) kernel_lost(db, prefix);
  }
  // Routes of protocol 73 the kernel holds, as a notification would have
  // told.
  for (const KernelDumpView::Seen& route : dump.ours()) {
    kernel_route_seen(db, nl::NlModifyAction::Add, route, nullptr);
  }
  reconcile_unaccounted(db, dump);
}

void KernelSync::kernel_lost(Ipv4RibDb& db, const base::Ipv4Net& prefix) {
  Ipv4RibEntry* e = db.get_mut(prefix);
  // A queued write replaces the route or creates it, whichever the
  // kernel holds, as long as the route counts as held.
  if (e == nullptr || !e->in_kernel || queue_.contains(prefix)) return;
  QDEBUG("Route of ours missing from the kernel, writing it again {}", prefix);
  e->in_kernel = false;
  blackholes_.erase(prefix);
  if (wanted_route(*e) != nullptr) enqueue(prefix);
}

void KernelSync::reconcile_unaccounted(Ipv4RibDb& db, const KernelDumpView& dump) {
  erase_if(gone_, [&](const base::Ipv4Net& p) { return !dump.holds_ours(p); });
  // Leftovers the kernel lost: a prefix the RIB wants is installed at once.
  for (auto it = leftover_.begin(); it != leftover_.end();) {
    if (dump.holds_ours(it->first)) {
      ++it;
      continue;
    }
    const Ipv4RibEntry* e = db.get(it->first);
    if (e != nullptr && wanted_route(*e) != nullptr) enqueue(it->first);
    blackholes_.erase(it->first);
    it = leftover_.erase(it);
  }
  erase_if(strays_, [&](const base::Ipv4Net& p) { return !dump.holds_ours(p); });
  // Waiting ones whose prefix is free now.
  for (const base::Ipv4Net& p : waiting_) {
    if (!dump.holds_other(p)) enqueue(p);
  }
  retry_refused();
}

void KernelSync::settle(Ipv4RibDb& db) {
  if (settled_) return;
  settled_ = true;
  held_gateways_ = {};
  // Each leftover the RIB wants is decided in its turn; what that will be
  // is counted here, as things stand now.
  std::size_t kept = 0;
  std::size_t replaced = 0;
  for (const auto& [p, left] : leftover_) {
    const Ipv4RibEntry* e = db.get(p);
    const Ipv4RibEntryProto* want = e != nullptr ? wanted_route(*e) : nullptr;
    if (want == nullptr) continue;
    ++(left.nhs && same_nhs(*left.nhs, want->ipv4_nhs) ? kept : replaced);
    enqueue(p);
  }
  QINFO("Routing has settled: of the routes an earlier run left in the kernel, {} are kept as they are, {} replaced "
        "and {} deleted once a route dump is read whole",
        kept, replaced, leftover_.size() - kept - replaced);
}

void KernelSync::sweep(Ipv4RibDb& db, const KernelDumpView& dump) {
  settle(db);
  reconcile(db, dump);
  std::size_t deleted = 0;
  for (const auto& [p, left] : leftover_) {
    const Ipv4RibEntry* e = db.get(p);
    if (e == nullptr || wanted_route(*e) == nullptr) ++deleted;
    enqueue(p);
  }
  swept_ = true;
  QINFO("Routes an earlier run left in the kernel swept: {} deleted", deleted);
}

bool KernelSync::sweep_if_none_left(Ipv4RibDb& db) {
  if (!leftover_.empty()) return false;
  settle(db);
  swept_ = true;
  QINFO("Routes an earlier run left in the kernel swept: none was left");
  return true;
}

}  // namespace quarnrtd::rib
