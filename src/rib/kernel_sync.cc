#include "src/rib/kernel_sync.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/src/log.h"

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
bool same_next_hops(const std::vector<nl::NlNh>& kernel, const Ipv4Nhs& ours) {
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

void KernelSync::enqueue(const base::Ipv4Net& prefix) {
  if (queued_.insert(prefix).second) queue_.push_back(prefix);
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
  if (queue_.empty()) return std::nullopt;
  return retry_at_;
}

bool KernelSync::installed(const base::Ipv4Net& prefix, const Ipv4RibEntry& entry) const {
  return entry.in_kernel && !refused_.contains(prefix) && !waiting_.contains(prefix);
}

void KernelSync::retry_refused() {
  for (const base::Ipv4Net& p : refused_) enqueue(p);
}

// ------------------------------------------------------------------ write

std::optional<KernelWrite> KernelSync::decide(Ipv4RibDb& db, const base::Ipv4Net& prefix) {
  const Ipv4RibEntry* e = db.get(prefix);
  const Ipv4RibEntryProto* want = e != nullptr ? wanted_route(*e) : nullptr;
  const bool held = (e != nullptr && e->in_kernel) || held_unaccounted(prefix);
  if (want != nullptr) {
    // Ours is replaced in place; anywhere else only created, so that the
    // kernel refuses it where another owner's route holds the prefix.
    return KernelWrite{KernelWrite::Kind::Add, held, Ipv4Route{prefix, want->ipv4_nhs.to_vector()}};
  }
  // Refusals of a route no longer wanted do not matter any more.
  refused_.erase(prefix);
  waiting_.erase(prefix);
  // Ours goes; an earlier run's route (a leftover) waits for the sweep.
  if ((e != nullptr && e->in_kernel) || gone_.contains(prefix)) {
    const auto kind = blackholes_.contains(prefix) ? KernelWrite::Kind::DelBlackhole : KernelWrite::Kind::Del;
    return KernelWrite{kind, false, Ipv4Route{prefix, {}}};
  }
  return std::nullopt;
}

std::size_t KernelSync::write_slice(Ipv4RibDb& db, nl::NlSock& sock) {
  if (queue_.empty() || backing_off(mono_now())) return 0;
  const auto started = std::chrono::steady_clock::now();
  std::size_t done = 0;
  while (!queue_.empty() && done < KERNEL_WRITES_PER_SLICE) {
    const base::Ipv4Net prefix = queue_.front();
    queue_.pop_front();
    queued_.erase(prefix);
    ++done;
    auto w = decide(db, prefix);
    if (!w) continue;
    batch_.push(sock, std::move(*w));
    if (batch_.full(sock)) {
      if (!flush(db, sock)) {
        log_refusals();
        return done;
      }
      if (std::chrono::steady_clock::now() - started >= KERNEL_WRITE_TIME_PER_SLICE) break;
    }
  }
  flush(db, sock);
  log_refusals();
  QDEBUG("Kernel writes: {} prefixes written, {} queued", done, queue_.size());
  return done;
}

bool KernelSync::flush(Ipv4RibDb& db, nl::NlSock& sock) {
  if (batch_.empty()) return true;
  KernelWriteBatch::Sent sent = batch_.send(sock);
  if (sent.send_errno != 0) {
    // Nothing of it reached the kernel: its prefixes go back to the front,
    // in their order, and wait out the backoff.
    for (auto it = sent.unsent.rbegin(); it != sent.unsent.rend(); ++it) {
      if (queued_.insert(it->route.ipv4_net).second) queue_.push_front(it->route.ipv4_net);
    }
    retry_ = retry_.count() == 0 ? KERNEL_RETRY_FIRST : std::min(retry_ * 2, KERNEL_RETRY_MAX);
    retry_at_ = mono_now() + retry_;
    send_log_.count += sent.unsent.size();
    std::uint64_t held = 0;
    if (send_log_.limiter.allow(std::chrono::steady_clock::now(), held)) {
      QWARN("Kernel route writes not sent: {}; {} writes kept and sent again in {}", std::strerror(sent.send_errno),
            send_log_.count, duration_debug(retry_));
      send_log_.count = 0;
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
  if (w.is_add()) {
    if (errnum == 0) {
      if (e != nullptr) e->in_kernel = true;
      gone_.erase(prefix);
      leftover_.erase(prefix);
      refused_.erase(prefix);
      waiting_.erase(prefix);
      if (w.route.ipv4_nhs.empty()) {
        blackholes_.insert(prefix);
      } else {
        blackholes_.erase(prefix);
      }
    } else if (errnum == EEXIST && !w.replace) {
      // Another owner's route holds the prefix at our metric.
      refused_.erase(prefix);
      waiting_.insert(prefix);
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
    blackholes_.erase(prefix);
    refused_.erase(prefix);
    return;
  }
  refused_.insert(prefix);
}

void KernelSync::log_refusals() {
  for (const auto& [errnum, first] : slice_refusals_) {
    CountedLog& log = refused_log_[errnum];
    log.count += first.second;
    std::uint64_t held = 0;
    if (!log.limiter.allow(std::chrono::steady_clock::now(), held)) continue;
    if (errnum == EEXIST) {
      QINFO("Kernel holds another owner's route at our metric for {} of our routes (the first: {}): each is "
            "installed once that route goes",
            log.count, first.first);
    } else {
      QWARN("Kernel refused {} route writes: {} (the first: {}); each is tried again when an interface or address "
            "comes back",
            log.count, std::strerror(errnum), first.first);
    }
    log.count = 0;
  }
  slice_refusals_.clear();
}

// ------------------------------------------------------------------ kernel

void KernelSync::kernel_route(Ipv4RibDb& db, nl::NlModifyAction action, const nl::NlRoute& route) {
  if (route.ip_net.v4() == nullptr) return;
  kernel_route_seen(db, action, KernelDumpView::seen(db, route));
}

void KernelSync::kernel_route_seen(Ipv4RibDb& db, nl::NlModifyAction action, const KernelDumpView::Seen& route) {
  const base::Ipv4Net prefix = route.prefix;
  const bool ours = route.ours;
  // Another owner's route matters only where ours waits for its prefix,
  // or where it took the place of ours.
  if (!ours && action == nl::NlModifyAction::Del) {
    if (waiting_.contains(prefix)) enqueue(prefix);
    return;
  }
  if (!ours && !(route.replace && route.at_our_metric)) return;
  Ipv4RibEntry* e = db.get_mut(prefix);
  const Ipv4RibEntryProto* want = e != nullptr ? wanted_route(*e) : nullptr;
  const auto note = [this](int kind, std::string_view what, const base::Ipv4Net& p) {
    CountedLog& log = refused_log_[kind];
    ++log.count;
    std::uint64_t held = 0;
    if (!log.limiter.allow(std::chrono::steady_clock::now(), held)) return;
    QINFO("{} routes of ours {} from outside (the first: {})", log.count, what, p);
    log.count = 0;
  };

  if (ours) {
    // A route of our protocol at another metric is not one we write.
    if (!route.at_our_metric) return;
    if (action == nl::NlModifyAction::Del) {
      const bool held = (e != nullptr && e->in_kernel) || held_unaccounted(prefix);
      if (e != nullptr) e->in_kernel = false;
      gone_.erase(prefix);
      leftover_.erase(prefix);
      blackholes_.erase(prefix);
      if (held && want != nullptr) {
        note(LOG_DELETED_OUTSIDE, "deleted", prefix);
        enqueue(prefix);
      }
      return;
    }
    if (want != nullptr) {
      // The kernel holds a route of ours there: replaced in place with the
      // RIB's, unless it is the RIB's already.
      const bool same = e->in_kernel && !refused_.contains(prefix) && route.wanted_nhs;
      e->in_kernel = true;
      waiting_.erase(prefix);
      if (route.blackhole) {
        blackholes_.insert(prefix);
      } else {
        blackholes_.erase(prefix);
      }
      if (!same) enqueue(prefix);
      return;
    }
    if ((e != nullptr && e->in_kernel) || gone_.contains(prefix)) {
      // Held, and on its way out already.
      enqueue(prefix);
      return;
    }
    if (!swept_) {
      leftover_.insert(prefix);
      if (route.blackhole) blackholes_.insert(prefix);
    }
    return;
  }

  // Another owner's route that replaced whatever held the prefix at our
  // metric. If that was ours, the kernel holds ours no more, and ours
  // waits until that route goes.
  const bool held = (e != nullptr && e->in_kernel) || held_unaccounted(prefix);
  if (!held) return;
  if (e != nullptr) e->in_kernel = false;
  gone_.erase(prefix);
  leftover_.erase(prefix);
  blackholes_.erase(prefix);
  if (want != nullptr) {
    note(LOG_REPLACED_OUTSIDE, "replaced by another owner's", prefix);
    refused_.erase(prefix);
    waiting_.insert(prefix);
  }
}

void KernelSync::reconcile(Ipv4RibDb& db, const KernelDumpView& dump) {
  // Ours that the kernel lost.
  for (auto& [prefix, e] : db.db) {
    if (e.in_kernel && !dump.holds_ours(prefix)) kernel_lost(db, prefix);
  }
  // Ours that the kernel holds, as a notification would have told.
  for (const KernelDumpView::Seen& route : dump.ours()) kernel_route_seen(db, nl::NlModifyAction::Add, route);
  reconcile_unaccounted(dump);
}

void KernelSync::kernel_lost(Ipv4RibDb& db, const base::Ipv4Net& prefix) {
  Ipv4RibEntry* e = db.get_mut(prefix);
  // A queued write replaces the route or creates it, whichever the
  // kernel holds, as long as the route counts as held.
  if (e == nullptr || !e->in_kernel || queued_.contains(prefix)) return;
  QDEBUG("Route of ours missing from the kernel, writing it again {}", prefix);
  e->in_kernel = false;
  blackholes_.erase(prefix);
  if (wanted_route(*e) != nullptr) enqueue(prefix);
}

void KernelSync::reconcile_unaccounted(const KernelDumpView& dump) {
  std::erase_if(gone_, [&](const base::Ipv4Net& p) { return !dump.holds_ours(p); });
  std::erase_if(leftover_, [&](const base::Ipv4Net& p) { return !dump.holds_ours(p); });
  // Waiting ones whose prefix is free now.
  for (const base::Ipv4Net& p : waiting_) {
    if (!dump.holds_other(p)) enqueue(p);
  }
  retry_refused();
}

void KernelSync::sweep(Ipv4RibDb& db, const KernelDumpView& dump) {
  reconcile(db, dump);
  std::size_t deleted = 0;
  for (const base::Ipv4Net& p : leftover_) {
    Ipv4RibEntry* e = db.get_mut(p);
    if (e != nullptr && wanted_route(*e) != nullptr) {
      e->in_kernel = true;
    } else {
      gone_.insert(p);
      ++deleted;
    }
    enqueue(p);
  }
  leftover_.clear();
  swept_ = true;
  if (deleted > 0) QINFO("Deleting {} routes an earlier run left in the kernel", deleted);
}

}  // namespace quarnrtd::rib
