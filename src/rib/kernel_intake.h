// What the kernel told the RIB, queued in the order it was told: the route
// records of notifications and of re-reads, and marks where the kernel
// dropped routes without a word (the routes through a link set down, those
// whose preferred source went away) or where a re-read of the whole table
// begins and ends. src/rib/nl_signal.h feeds the queue a slice per loop
// pass. A mark is acted on once every record before it has been fed, and
// nothing after it is fed until it is done; what a mark does to a large
// table is itself done in slices.
//
// A re-read does not let anything older than itself overtake it, nor
// overtake anything newer: its records come after the notifications the
// daemon read before it, and what it says of a prefix is passed over when
// a notification or a write of ours touched that prefix since it began
// (those are as new as the re-read or newer).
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
// made, where its connected routes are looked for first.
struct KernelFlushedVia {
  packet::ospf::IntfId intf;
  std::vector<base::Ipv4Net> subnets;
};
// The kernel dropped, without a word, every route whose preferred source
// is the address: no interface holds it any more.
struct KernelFlushedSource {
  base::Ipv4Addr addr;
};
// Route records, fed in their order from `next` on: those of
// notifications, or those of a re-read (of which only the additions of
// IPv4 routes of the main table count). The list the kernel's answer was
// read into is queued as it is, so that a dump of a million routes is
// never held twice; it goes once its last record is fed.
struct KernelRouteRun {
  nl::NlRouteList routes;
  std::size_t next = 0;
  bool reread = false;
};
// Where the records of a re-read begin, and where they end; only a re-read
// read whole (`complete`) takes out what it lacks.
struct KernelRereadBegin {};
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
  };
  std::optional<Reread> reread;
  // Re-reads asked for whose comparison has not ended, and the prefixes
  // written since the first of them was asked for (held on the heap, as
  // the kernel sync keeps its address while the RIB may move).
  std::size_t rereads_open = 0;
  std::unique_ptr<base::PrefixSet> written;

  // The preferred sources of the kernel routes the RIB took with one, by
  // prefix and kind.
  std::map<std::pair<base::Ipv4Net, RouteOriginKernel>, base::Ipv4Addr> sources;

  bool pending() const { return !items.empty() || job.has_value(); }
};

}  // namespace quarnrtd::rib
