// What the kernel told the RIB, queued in the order it was told: the route
// records of notifications, and marks where the kernel dropped routes
// without a word (the routes through a link set down, those whose
// preferred source went away) or where a re-read of the whole table begins
// and ends. src/rib/nl_signal.h feeds the queue a slice per loop pass. A
// mark is acted on once every record before it has been fed, and nothing
// after it is fed until it is done; what a mark does to a large table is
// itself done in slices.
//
// A re-read's route dump is asked for when its begin comes to the head of
// the queue, and read a bounded part per pass (never held whole: each
// record is fed as it is read, and only a few bytes of it kept for the
// comparison at its end); meanwhile the queue goes on. It does not let
// anything older than itself overtake it, nor overtake anything newer:
// its records come after the notifications the daemon read before it
// began, and what it says of a prefix is passed over when a notification
// or a write of ours touched that prefix since it began (those are as new
// as the re-read or newer); a notification fed after one of its records
// is newer than that record anyway.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <variant>
#include <vector>

#include "base/src/ip.h"
#include "base/src/prefix_table.h"
#include "src/os/nl.h"
#include "src/os/route_types.h"
#include "src/rib/kernel_sync.h"
#include "src/rib/rib_entry.h"

namespace quarnrtd::rib {

// The kernel dropped, without a word, every route whose next hops all go
// through the interface: it was set down or deleted, or lost its last IPv4
// address. `subnets` are the interface's IPv4 subnets as the mark was
// made, where its connected routes are looked for first. `lost_addr` is
// that last address when one went (none for a link set down or deleted):
// the kernel may yet tell of the routes with it as preferred source (see
// `KernelIntake::told_after`).
struct KernelFlushedVia {
  packet::ospf::IntfId intf;
  std::vector<base::Ipv4Net> subnets;
  std::optional<base::Ipv4Addr> lost_addr = std::nullopt;
};
// The kernel dropped, without a word, every route whose preferred source
// is the address: no interface holds it any more. It may yet tell of
// them (see `KernelIntake::told_after`).
struct KernelFlushedSource {
  base::Ipv4Addr addr;
};
// Route records of notifications (or of the start-up dump), fed in their
// order from `next` on. The list the kernel's answer was read into is
// queued as it is, so that a dump of a million routes is never held
// twice; it goes once its last record is fed.
struct KernelRouteRun {
  nl::NlRouteList routes;
  std::size_t next = 0;
};
// Where a re-read begins, with the dump it reads, and where it ends (put at
// the head of the queue once its dump has been read to the end); only a
// re-read read whole (`complete`) takes out what it lacks.
struct KernelRereadBegin {
  std::unique_ptr<nl::NlRouteDumpRead> dump;
};
struct KernelRereadEnd {
  bool complete = false;
};

using KernelIntakeItem =
    std::variant<KernelRouteRun, KernelFlushedVia, KernelFlushedSource, KernelRereadBegin, KernelRereadEnd>;

// A mark among the route records of one read: it comes after the first
// `routes_before` of them.
struct KernelIntakeMark {
  std::size_t routes_before = 0;
  std::variant<KernelFlushedVia, KernelFlushedSource> what;
};

// What a re-read's records held, a few bytes a route: the prefixes of the
// kernel routes the RIB takes, by kind, and the kernel sync's view.
struct KernelDumpDigest {
  std::vector<base::Ipv4Net> connected;
  std::vector<base::Ipv4Net> statics;
  KernelDumpView kernel;
};

// The queue and the state of the mark being acted on. Once an intake
// that took more than a slice has ended, the queue and the heap give back
// the room it held (src/rib/nl_signal.cc).
struct KernelIntake {
  std::deque<KernelIntakeItem> items;
  // Route records fed since the queue was last empty.
  std::size_t fed_since_idle = 0;

  // A walk over the RIB's entries, a slice of buckets per pass.
  struct Walk {
    Ipv4RibDb::SnapshotWalk at;
  };
  // Taking out the routes through an interface when more go through it
  // than its connected routes: every entry is looked at.
  struct FlushJob {
    KernelFlushedVia via;
    Walk walk;
  };
  // Comparing every entry with a re-read read whole.
  struct CompareJob {
    Walk walk;
  };
  std::optional<std::variant<FlushJob, CompareJob>> job;

  // From the begin of a re-read's records to the end of its comparison.
  struct Reread {
    // Prefixes it has no say on: a notification of them was fed since it
    // began, or a record of theirs was passed over (see `flushed_via`).
    base::PrefixSet stale;
    // Interfaces and sources whose routes the kernel dropped meanwhile:
    // the records through them (with them) may be older than that.
    std::set<packet::ospf::IntfId> flushed_via;
    std::set<base::Ipv4Addr> flushed_sources;
    KernelDumpDigest digest;
    // Its dump, until it has been read to the end.
    std::unique_ptr<nl::NlRouteDumpRead> dump;
  };
  std::optional<Reread> reread;
  // How the last re-read ended (read whole and compared, or cut short),
  // until the wiring takes it.
  std::optional<bool> reread_ended;
  // Re-reads asked for whose comparison has not ended, and the prefixes
  // written since the first of them was asked for (held on the heap, as
  // the kernel sync keeps its address while the RIB may move).
  std::size_t rereads_open = 0;
  std::unique_ptr<base::PrefixSet> written;

  // The preferred sources of the kernel routes the RIB took with one, by
  // prefix and kind.
  std::map<std::pair<base::Ipv4Net, RouteOriginKernel>, base::Ipv4Addr> sources;
  // Kernel routes with a preferred source that went, taken out at a mark
  // made where the address's deletion was told. The kernel announces the
  // deletion of some of them after the address's: always that of the route
  // it made for the address itself, and on Linux 6.7 on those of the others
  // with the address as source, which older kernels drop without a word.
  // Such an announcement is of a route the RIB took out already, and is
  // taken here. A route of the prefix and kind added again is forgotten:
  // the deletion told of after that is its own. By prefix and kind, so
  // never more than the kernel routes with a preferred source.
  std::set<std::pair<base::Ipv4Net, RouteOriginKernel>> told_after;

  bool pending() const { return !items.empty() || job.has_value() || (reread && reread->dump); }
};

}  // namespace quarnrtd::rib
