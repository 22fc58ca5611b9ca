#include "src/rib/nl_signal.h"

#include <malloc.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <span>
#include <vector>
#include <utility>

#include "base/src/log.h"

namespace quarnrtd::rib {

static constexpr std::string_view LOG_TARGET = "quarnrtd::rib";

namespace {

struct KernelSignal {
  RouteOriginKernel kind;
  SignalToRib signal;
};

// Whether the RIB takes a kernel route, and if not, why.
enum class RibTake { Yes, Ours, OtherTable, NotIpv4, NoNexthop, Ecmp, NotIpv4Gateway, Unclaimed };

RibTake rib_take(const nl::NlRoute& route) {
  // Ours are never adopted as routes: what the RIB wrote it knows already.
  if (route.src_protocol == netlink::NlProtocol::Quarn) return RibTake::Ours;
  // The RIB keys routes by prefix alone and writes to the main table, so
  // the routes of other tables (policy routing, local) stay out.
  if (route.table_id != netlink::NlTable::main() || route.is_ipv4_local()) return RibTake::OtherTable;
  if (route.ip_net.v4() == nullptr) return RibTake::NotIpv4;
  if (route.nhs.empty()) return RibTake::NoNexthop;
  if (route.nhs.size() >= 2) return RibTake::Ecmp;
  const nl::NlNh& nh = route.nhs.front();
  if (nh.ip && std::get_if<base::Ipv4Addr>(&*nh.ip) == nullptr) return RibTake::NotIpv4Gateway;
  // Another routing daemon's route, an operator's `proto static` one, or
  // a protocol number nobody named: none of them is the RIB's business.
  if (!route.to_kernel_origin()) return RibTake::Unclaimed;
  return RibTake::Yes;
}

// The RIB signal of one kernel route, or nothing for a route the RIB does
// not take.
std::optional<KernelSignal> kernel_route_signal(nl::NlModifyAction action, const nl::NlRoute& route) {
  switch (rib_take(route)) {
    case RibTake::Yes:
      break;
    case RibTake::OtherTable:
      QTRACE("Ignoring netlink route to RIB {}", base::dbg(route));
      return std::nullopt;
    case RibTake::Ecmp:
      QERROR("{}", fmt::format("ECMP from Kernel to RIB not implemented yet {}", route));
      return std::nullopt;
    case RibTake::NotIpv4Gateway: {
      const base::Error e = base::Error::invalid_data(fmt::format(
          "gateway {} of an IPv4 route is not an IPv4 address", std::get<base::Ipv6Addr>(*route.nhs.front().ip)));
      QERROR("Not impl yet {}", nl::error_debug(e));
      return std::nullopt;
    }
    case RibTake::Unclaimed:
      QDEBUG("Ignoring netlink route to RIB of protocol {} {}", base::dbg(route.src_protocol),
             base::dbg(*route.ip_net.v4()));
      return std::nullopt;
    case RibTake::Ours:
    case RibTake::NotIpv4:
    case RibTake::NoNexthop:
      return std::nullopt;
  }
  const base::Ipv4Net& prefix = *route.ip_net.v4();
  const auto kind = *route.to_kernel_origin();
  if (action == nl::NlModifyAction::Del) return KernelSignal{kind, SignalToRib::del(prefix)};
  const nl::NlNh& nl_nh = route.nhs.front();
  Ipv4Nh nh{nl_nh.index, std::nullopt};
  if (nl_nh.ip) nh.ipv4_addr = std::get<base::Ipv4Addr>(*nl_nh.ip);
  return KernelSignal{kind, SignalToRib::add_or_update(Ipv4Route{prefix, {nh}})};
}

// Kernel route signals of both kinds, applied together.
struct Signals {
  std::vector<SignalToRib> connected;
  std::vector<SignalToRib> statics;

  void push(RouteOriginKernel kind, SignalToRib s) {
    (kind == RouteOriginKernel::Connected ? connected : statics).push_back(std::move(s));
  }
  // A deletion of the kernel route of `kind`, which no longer has a
  // preferred source either.
  void del(RouteOriginKernel kind, const base::Ipv4Net& prefix, KernelIntake& intake) {
    intake.sources.erase({prefix, kind});
    push(kind, SignalToRib::del(prefix));
  }
  void apply(Ipv4Rib& ipv4_rib) {
    const RouteOrigin conn = RouteOrigin::kernel_connected();
    const RouteOrigin stat = RouteOrigin::kernel_static();
    ipv4_rib.rx_signals(conn, conn.default_ad(), std::move(connected));
    ipv4_rib.rx_signals(stat, stat.default_ad(), std::move(statics));
    connected.clear();
    statics.clear();
  }
};

bool all_via(const Ipv4Nhs& nhs, packet::ospf::IntfId intf) {
  return !nhs.empty() && std::all_of(nhs.begin(), nhs.end(), [&](const Ipv4Nh& nh) { return nh.intf_id == intf; });
}

// The route of ours the kernel held for the entry went through `intf`
// alone: the route the RIB sends, which the kernel holds unless its write
// is still queued (and then that write replaces or creates it).
bool ours_via(const Ipv4RibEntry& e, packet::ospf::IntfId intf) {
  if (!e.in_kernel) return false;
  for (const Ipv4RibEntryProto& p : e.protos) {
    if (p.origin.is_ospfv2()) return all_via(p.ipv4_nhs, intf);
  }
  return false;
}

// ---------------------------------------------------------------- re-reads

// What a re-read's record says of a prefix is out of date: a notification
// of it was fed, or a write of ours reached the kernel for it, since the
// re-read began, or the kernel has since dropped the routes through its
// link or with its preferred source.
bool superseded(const KernelIntake& intake, const nl::NlRoute& route) {
  const KernelIntake::Reread& rr = *intake.reread;
  if (const base::Ipv4Net* v4 = route.ip_net.v4()) {
    if (rr.stale.contains(*v4)) return true;
    if (intake.written && intake.written->contains(*v4)) return true;
  }
  for (const nl::NlNh& nh : route.nhs) {
    if (rr.flushed_via.contains(nh.index)) return true;
  }
  return route.prefsrc && rr.flushed_sources.contains(*route.prefsrc);
}

// Notes a re-read's record in its digest: what the comparison at its end
// looks for.
void note(KernelDumpDigest& digest, const Ipv4RibDb& db, const nl::NlRoute& route) {
  digest.kernel.note(db, nl::NlModifyAction::Add, route);
  auto ks = kernel_route_signal(nl::NlModifyAction::Add, route);
  if (!ks) return;
  (ks->kind == RouteOriginKernel::Connected ? digest.connected : digest.statics).push_back(ks->signal.prefix());
}

void finish(KernelDumpDigest& digest) {
  for (auto* v : {&digest.connected, &digest.statics}) {
    std::sort(v->begin(), v->end());
    v->erase(std::unique(v->begin(), v->end()), v->end());
  }
  digest.kernel.finish();
}

bool present(const KernelDumpDigest& digest, RouteOriginKernel kind, const base::Ipv4Net& prefix) {
  const auto& v = kind == RouteOriginKernel::Connected ? digest.connected : digest.statics;
  return std::binary_search(v.begin(), v.end(), prefix);
}

// The re-read ends: compared with the RIB after a dump read whole
// (`whole`), or given up on after one cut short.
void close_reread(KernelIntake& intake, Ipv4Rib& ipv4_rib, bool whole) {
  intake.reread.reset();
  intake.reread_ended = whole;
  if (intake.rereads_open > 0) --intake.rereads_open;
  if (intake.rereads_open == 0) {
    ipv4_rib.kernel().watch_writes(nullptr);
    intake.written.reset();
  }
}

// ---------------------------------------------------------------- marks

// The kernel routes through `intf` and the routes of ours through it
// alone, of one entry. Those with `lost_addr` as their source the kernel
// may yet tell of.
void flush_entry(const base::Ipv4Net& prefix, packet::ospf::IntfId intf, const std::optional<base::Ipv4Addr>& lost_addr,
                 Ipv4Rib& ipv4_rib, Signals& out) {
  KernelIntake& intake = ipv4_rib.kernel_intake;
  const Ipv4RibEntry* e = ipv4_rib.rib.get(prefix);
  if (e == nullptr) return;
  for (const Ipv4RibEntryProto& p : e->protos) {
    const auto kind = p.origin.kernel_kind();
    if (!kind || !all_via(p.ipv4_nhs, intf)) continue;
    if (lost_addr) {
      auto src = intake.sources.find({prefix, *kind});
      if (src != intake.sources.end() && src->second == *lost_addr) intake.told_after.insert({prefix, *kind});
    }
    out.del(*kind, prefix, intake);
  }
  if (ours_via(*e, intf)) ipv4_rib.kernel().kernel_lost(ipv4_rib.rib, prefix);
}

// How many next hops of the table's routes go through `intf`.
std::size_t nhs_via(const Ipv4Rib& ipv4_rib, packet::ospf::IntfId intf) {
  std::size_t n = 0;
  for (const auto& [nh, track] : ipv4_rib.nh_track) {
    if (nh.intf_id == intf) n += track.ref_count;
  }
  return n;
}

// Starts taking out the routes through an interface. When every next hop
// through it belongs to a route of one of its subnets (a link with only
// its own connected routes), those entries are all there is to look at;
// otherwise every entry is, a slice per pass. True when done already.
bool flush_start(KernelFlushedVia via, Ipv4Rib& ipv4_rib) {
  KernelIntake& intake = ipv4_rib.kernel_intake;
  if (intake.reread) intake.reread->flushed_via.insert(via.intf);
  const std::size_t total = nhs_via(ipv4_rib, via.intf);
  if (total == 0) return true;
  std::sort(via.subnets.begin(), via.subnets.end());
  via.subnets.erase(std::unique(via.subnets.begin(), via.subnets.end()), via.subnets.end());
  std::size_t found = 0;
  for (const base::Ipv4Net& subnet : via.subnets) {
    const Ipv4RibEntry* e = ipv4_rib.rib.get(subnet);
    if (e == nullptr) continue;
    for (const Ipv4RibEntryProto& p : e->protos) {
      found += static_cast<std::size_t>(std::count_if(p.ipv4_nhs.begin(), p.ipv4_nhs.end(),
                                                      [&](const Ipv4Nh& nh) { return nh.intf_id == via.intf; }));
    }
  }
  QDEBUG("Kernel dropped the routes through {} without a word: {} next hops of the RIB through it", via.intf,
         total);
  if (found == total) {
    Signals out;
    for (const base::Ipv4Net& subnet : via.subnets) flush_entry(subnet, via.intf, via.lost_addr, ipv4_rib, out);
    out.apply(ipv4_rib);
    return true;
  }
  intake.job.emplace(KernelIntake::FlushJob{std::move(via), KernelIntake::Walk{}});
  return false;
}

// Takes out the kernel routes whose preferred source is `addr`, of which
// the kernel may yet tell.
void flush_source(const base::Ipv4Addr& addr, Ipv4Rib& ipv4_rib) {
  KernelIntake& intake = ipv4_rib.kernel_intake;
  if (intake.reread) intake.reread->flushed_sources.insert(addr);
  Signals out;
  for (auto it = intake.sources.begin(); it != intake.sources.end();) {
    if (it->second == addr) {
      intake.told_after.insert(it->first);
      out.push(it->first.second, SignalToRib::del(it->first.first));
      it = intake.sources.erase(it);
    } else {
      ++it;
    }
  }
  out.apply(ipv4_rib);
}

// One slice of a walk over every entry, of at most `budget` buckets of
// the table (taken off it): `visit` on each entry; true when the walk is
// done.
template <class Visit>
bool walk_slice(KernelIntake::Walk& walk, Ipv4Rib& ipv4_rib, std::size_t& budget, Visit visit) {
  std::vector<base::Ipv4Net> prefixes;
  const std::size_t from = walk.at.bucket;
  const bool more = ipv4_rib.rib.snapshot_prefixes_slice({}, walk.at, budget, prefixes);
  for (const base::Ipv4Net& p : prefixes) visit(p);
  budget -= more || walk.at.bucket < from ? budget : std::min(budget, walk.at.bucket - from);
  return !more;
}

// The next slice of the job under way, of at most `budget` buckets (taken
// off it); true when it is done.
bool job_slice(Ipv4Rib& ipv4_rib, std::size_t& budget) {
  KernelIntake& intake = ipv4_rib.kernel_intake;
  Signals out;
  bool done = false;
  if (auto* flush = std::get_if<KernelIntake::FlushJob>(&*intake.job)) {
    const KernelFlushedVia& via = flush->via;
    done = walk_slice(flush->walk, ipv4_rib, budget,
                      [&](const base::Ipv4Net& p) { flush_entry(p, via.intf, via.lost_addr, ipv4_rib, out); });
  } else {
    auto& compare = std::get<KernelIntake::CompareJob>(*intake.job);
    const KernelIntake::Reread& rr = *intake.reread;
    done = walk_slice(compare.walk, ipv4_rib, budget, [&](const base::Ipv4Net& p) {
      if (rr.stale.contains(p) || (intake.written && intake.written->contains(p))) return;
      const Ipv4RibEntry* e = ipv4_rib.rib.get(p);
      if (e == nullptr) return;
      for (const Ipv4RibEntryProto& proto : e->protos) {
        const auto kind = proto.origin.kernel_kind();
        if (!kind || present(rr.digest, *kind, p)) continue;
        QDEBUG("Kernel route gone from the kernel, deleting it from the RIB {} {}", p, base::dbg(proto.origin));
        out.del(*kind, p, intake);
      }
      if (e->in_kernel && !rr.digest.kernel.holds_ours(p)) ipv4_rib.kernel().kernel_lost(ipv4_rib.rib, p);
    });
    if (done) {
      ipv4_rib.kernel().reconcile_unaccounted(ipv4_rib.rib, rr.digest.kernel);
      QDEBUG("Re-read of the kernel's routes compared with the RIB");
    }
  }
  out.apply(ipv4_rib);
  if (done) {
    if (std::holds_alternative<KernelIntake::CompareJob>(*intake.job)) close_reread(intake, ipv4_rib, true);
    intake.job.reset();
  }
  return done;
}

// Acts on a mark at the head of the queue; true when it is done already.
bool take_mark(KernelIntakeItem& item, Ipv4Rib& ipv4_rib) {
  KernelIntake& intake = ipv4_rib.kernel_intake;
  if (auto* via = std::get_if<KernelFlushedVia>(&item)) return flush_start(std::move(*via), ipv4_rib);
  if (auto* source = std::get_if<KernelFlushedSource>(&item)) {
    flush_source(source->addr, ipv4_rib);
    return true;
  }
  if (auto* begin = std::get_if<KernelRereadBegin>(&item)) {
    intake.reread.emplace();
    intake.reread->digest.kernel.reserve(ipv4_rib.rib.len());
    intake.reread->dump = std::move(begin->dump);
    return true;
  }
  const auto& end = std::get<KernelRereadEnd>(item);
  if (!end.complete) {
    QDEBUG("Route dump incomplete, no kernel route is taken as gone from the kernel");
    close_reread(intake, ipv4_rib, false);
    return true;
  }
  finish(intake.reread->digest);
  intake.job.emplace(KernelIntake::CompareJob{});
  return false;
}

}  // namespace

namespace {

// nl_signal_rib() of records read where they lie: the intake feeds a
// slice of a queued list without moving its records out first.
void signal_routes(std::span<const std::pair<nl::NlModifyAction, nl::NlRoute>> nl_routes, Ipv4Rib& ipv4_rib) {
  KernelIntake& intake = ipv4_rib.kernel_intake;
  Signals out;
  // Nearly all are of one kind: its list is not grown by doubling.
  out.statics.reserve(nl_routes.size());
  for (const auto& [action, route] : nl_routes) {
    if (route.table_id == netlink::NlTable::main()) ipv4_rib.kernel().kernel_route(ipv4_rib.rib, action, route);
    auto ks = kernel_route_signal(action, route);
    if (!ks) continue;
    // The kernel's word on a route a mark took out already where its
    // source went: of a route gone from the RIB, nothing is left to do. A
    // route added is another, whose deletion is news again.
    if (!intake.told_after.empty() && intake.told_after.erase({ks->signal.prefix(), ks->kind}) > 0 &&
        action == nl::NlModifyAction::Del) {
      QDEBUG("Kernel route {} {} deleted, taken out already where its source went", ks->signal.prefix(),
             base::dbg(ks->kind));
      continue;
    }
    // Few routes have a preferred source: most never touch the map.
    if (action == nl::NlModifyAction::Add && route.prefsrc) {
      intake.sources[{ks->signal.prefix(), ks->kind}] = *route.prefsrc;
    } else if (!intake.sources.empty()) {
      intake.sources.erase({ks->signal.prefix(), ks->kind});
    }
    out.push(ks->kind, std::move(ks->signal));
  }
  out.apply(ipv4_rib);
}

}  // namespace

void nl_signal_rib(const nl::NlRouteList& nl_routes, Ipv4Rib& ipv4_rib) { signal_routes(nl_routes, ipv4_rib); }

namespace {

// Queues `routes`, with the `marks` among them, behind what is waiting:
// without marks the list itself, else a run of its records between two
// marks.
void queue(nl::NlRouteList routes, std::vector<KernelIntakeMark> marks, KernelIntake& intake) {
  if (marks.empty()) {
    if (!routes.empty()) intake.items.emplace_back(KernelRouteRun{std::move(routes)});
    return;
  }
  std::size_t from = 0;
  const auto run_up_to = [&](std::size_t to) {
    if (to <= from) return;
    KernelRouteRun run;
    run.routes.assign(std::make_move_iterator(routes.begin() + static_cast<std::ptrdiff_t>(from)),
                      std::make_move_iterator(routes.begin() + static_cast<std::ptrdiff_t>(to)));
    intake.items.emplace_back(std::move(run));
    from = to;
  };
  for (auto& mark : marks) {
    run_up_to(std::min(mark.routes_before, routes.size()));
    std::visit([&](auto& what) { intake.items.emplace_back(std::move(what)); }, mark.what);
  }
  run_up_to(routes.size());
}

// The connected routes of a list of more than a slice, fed before it when
// nothing older waits, and again in their turn. A dump lists a table in
// prefix order, and the network of the gateway most routes go through may
// come last: fed in its turn, its arrival would resolve that gateway for
// the whole table at once, which the next transmit pass sends again
// entire. Fed first, the routes find their gateway resolved as they come.
// What their turn changes is only what the views showed meanwhile: what
// the kernel held as the list was read.
void feed_connected_ahead(const nl::NlRouteList& routes, Ipv4Rib& ipv4_rib) {
  nl::NlRouteList connected;
  for (const auto& [action, route] : routes) {
    // Without the logs of kernel_route_signal(), which its turn writes.
    if (action == nl::NlModifyAction::Add && !route.replace && rib_take(route) == RibTake::Yes &&
        route.to_kernel_origin() == RouteOriginKernel::Connected) {
      connected.emplace_back(action, route);
    }
  }
  nl_signal_rib(connected, ipv4_rib);
}

// The records and marks still queued.
std::size_t waiting(const KernelIntake& intake) {
  std::size_t n = 0;
  for (const KernelIntakeItem& item : intake.items) {
    const auto* run = std::get_if<KernelRouteRun>(&item);
    n += run != nullptr ? run->routes.size() - run->next : 1;
  }
  return n;
}

// Feeds the records of one part of a re-read's dump: the additions of
// IPv4 routes of the main table (only they matter to the RIB and the
// kernel sync), but those a newer word has superseded, each noted in the
// digest as it goes.
void feed_reread(nl::NlRouteList& part, Ipv4Rib& ipv4_rib) {
  KernelIntake& intake = ipv4_rib.kernel_intake;
  nl::NlRouteList run;
  for (auto& [action, route] : part) {
    const base::Ipv4Net* v4 = route.ip_net.v4();
    if (action != nl::NlModifyAction::Add || route.table_id != netlink::NlTable::main() || v4 == nullptr) continue;
    if (superseded(intake, route)) {
      intake.reread->stale.insert(*v4);
      continue;
    }
    note(intake.reread->digest, ipv4_rib.rib, route);
    run.emplace_back(nl::NlModifyAction::Add, std::move(route));
  }
  nl_signal_rib(run, ipv4_rib);
}

// Reads and feeds the next part of the open re-read's dump; once it has
// been read to its end, the re-read's end goes to the head of the queue,
// so that the comparison follows the job under way, if any. The records
// read.
std::size_t reread_slice(Ipv4Rib& ipv4_rib) {
  KernelIntake& intake = ipv4_rib.kernel_intake;
  KernelIntake::Reread& rr = *intake.reread;
  nl::NlRouteList part;
  const nl::NlDumpStep step = rr.dump->read(KERNEL_REREAD_PER_SLICE, part);
  const std::size_t n = part.size();
  feed_reread(part, ipv4_rib);
  if (step == nl::NlDumpStep::Again) {
    // What the cut try listed was fed, as true when it was read; the
    // comparison goes by the next try alone.
    rr.digest = KernelDumpDigest{};
    rr.digest.kernel.reserve(ipv4_rib.rib.len());
  } else if (step == nl::NlDumpStep::Whole || step == nl::NlDumpStep::Cut) {
    rr.dump.reset();
    intake.items.emplace_front(KernelRereadEnd{step == nl::NlDumpStep::Whole});
  }
  return n;
}

// Once an intake that took more than a slice has ended, at the pass after
// its last slice (whose transmit pass, which may resend the whole table
// when the gateways resolve, has run by then): the queue's blocks and the
// heap's free pages go back to the system. The records were freed as they
// were fed, in the middle of a heap that the RIB's allocations had grown
// past them, where malloc alone keeps them.
void release_if_idle(KernelIntake& intake) {
  if (intake.pending() || intake.fed_since_idle == 0) return;
  const bool large = intake.fed_since_idle > KERNEL_INTAKE_PER_SLICE;
  intake.fed_since_idle = 0;
  if (!large) return;
  std::deque<KernelIntakeItem>().swap(intake.items);
  ::malloc_trim(0);
  QDEBUG("Kernel route intake done, its room given back");
}

}  // namespace

void nl_intake_rib(nl::NlRouteList routes, Ipv4Rib& ipv4_rib, std::vector<KernelIntakeMark> marks) {
  if (marks.empty() && routes.size() > KERNEL_INTAKE_PER_SLICE && !ipv4_rib.kernel_intake.pending()) {
    feed_connected_ahead(routes, ipv4_rib);
  }
  queue(std::move(routes), std::move(marks), ipv4_rib.kernel_intake);
  nl_intake_slice(ipv4_rib);
}

void nl_reread_begin(Ipv4Rib& ipv4_rib, std::unique_ptr<nl::NlRouteDumpRead> dump) {
  KernelIntake& intake = ipv4_rib.kernel_intake;
  if (intake.rereads_open++ == 0) {
    intake.written = std::make_unique<base::PrefixSet>();
    ipv4_rib.kernel().watch_writes(intake.written.get());
  }
  intake.items.emplace_back(KernelRereadBegin{std::move(dump)});
}

std::optional<bool> nl_reread_take_end(Ipv4Rib& ipv4_rib) {
  return std::exchange(ipv4_rib.kernel_intake.reread_ended, std::nullopt);
}

bool nl_intake_slice(Ipv4Rib& ipv4_rib) {
  KernelIntake& intake = ipv4_rib.kernel_intake;
  release_if_idle(intake);
  std::size_t budget = KERNEL_INTAKE_PER_SLICE;
  std::size_t fed = 0;
  // A re-read's dump is read a part per slice beside the queue: at the
  // start, or as soon as its begin is taken.
  bool dump_read = false;
  const auto read_dump_part = [&] {
    if (dump_read || !intake.reread || !intake.reread->dump) return;
    dump_read = true;
    fed += reread_slice(ipv4_rib);
  };
  read_dump_part();
  while (budget > 0) {
    // A job's slice takes what is left of the pass's, or, when it ends
    // sooner, what it walked.
    if (intake.job) {
      job_slice(ipv4_rib, budget);
      continue;
    }
    if (intake.items.empty()) break;
    if (!std::holds_alternative<KernelRouteRun>(intake.items.front())) {
      // A second re-read waits until the first has ended.
      if (std::holds_alternative<KernelRereadBegin>(intake.items.front()) && intake.reread) break;
      KernelIntakeItem mark = std::move(intake.items.front());
      intake.items.pop_front();
      take_mark(mark, ipv4_rib);
      read_dump_part();
      continue;
    }
    // Route records, up to the next mark, fed where they lie in their
    // list.
    while (budget > 0 && !intake.items.empty()) {
      auto* from = std::get_if<KernelRouteRun>(&intake.items.front());
      if (from == nullptr) break;
      const std::size_t n = std::min(budget, from->routes.size() - from->next);
      const auto slice = std::span(from->routes).subspan(from->next, n);
      if (intake.reread) {
        for (const auto& [action, route] : slice) {
          if (const base::Ipv4Net* v4 = route.ip_net.v4()) intake.reread->stale.insert(*v4);
        }
      }
      from->next += n;
      budget -= n;
      fed += n;
      signal_routes(slice, ipv4_rib);
      if (from->next == from->routes.size()) intake.items.pop_front();
    }
  }
  intake.fed_since_idle += fed;
  if (fed > 0 && intake.pending()) QDEBUG("Kernel routes fed to the RIB: {}, {} waiting", fed, waiting(intake));
  return intake.pending();
}

void nl_intake_all(Ipv4Rib& ipv4_rib) {
  while (nl_intake_slice(ipv4_rib)) {
  }
}

namespace {

// The sweep itself: false when the dump was cut short.
bool sweep_from(Ipv4Rib& ipv4_rib, nl::NlRouteDumpRead& dump) {
  // The dump reduced to what the sweep needs, as it is read.
  KernelDumpView view;
  view.reserve(ipv4_rib.rib.len());
  for (;;) {
    nl::NlRouteList part;
    const nl::NlDumpStep step = dump.read(KERNEL_REREAD_PER_SLICE, part);
    for (const auto& [action, route] : part) view.note(ipv4_rib.rib, action, route);
    if (step == nl::NlDumpStep::Whole) break;
    if (step == nl::NlDumpStep::Cut) return false;
    if (step == nl::NlDumpStep::Again) view.clear();
  }
  view.finish();
  ipv4_rib.kernel().sweep(ipv4_rib.rib, view);
  return true;
}

}  // namespace

bool nl_sweep_own_routes(Ipv4Rib& ipv4_rib, nl::NlRouteDumpRead& dump) {
  nl_intake_all(ipv4_rib);
  // A second read of the whole table costs as much as the start-up's own.
  if (ipv4_rib.kernel().sweep_if_none_left(ipv4_rib.rib)) return true;
  const bool whole = sweep_from(ipv4_rib, dump);
  // The dump's parts and the view of a large table were freed amid the
  // heap, where malloc keeps their pages: given back, as after an intake.
  if (ipv4_rib.rib.len() > KERNEL_INTAKE_PER_SLICE) ::malloc_trim(0);
  return whole;
}

}  // namespace quarnrtd::rib
