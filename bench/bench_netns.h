// What the benchmarks that write routes to the kernel share: a network
// namespace of their own with a veth for the routes' gateway, and a count
// of the routes of protocol 73 in it. Both need root.
#pragma once

#include <benchmark/benchmark.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace bench_netns {

// Runs a shell command quietly; its exit status.
inline int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// A fresh namespace with a veth r0 (10.0.0.1/24) for the routes' gateway;
// the process stays in it for the rest of the run. False, with the
// benchmark marked, when there is none: skipped without root (the message
// starts with "SKIPPED:", which scripts/bench_smoke.sh reports as a skip),
// failed when root could not set it up (a broken host must not pass as a
// skip).
inline bool enter_namespace(benchmark::State& state) {
  enum Outcome { NotTried, NoRoot, Failed, Entered };
  static Outcome outcome = NotTried;
  if (outcome == NotTried) {
    if (::geteuid() != 0) {
      outcome = NoRoot;
    } else if (::unshare(CLONE_NEWNET) != 0 || sh("ip link set lo up") != 0 ||
               sh("ip link add r0 type veth peer name r1") != 0 || sh("ip link set r0 up") != 0 ||
               sh("ip link set r1 up") != 0 || sh("ip addr add 10.0.0.1/24 dev r0") != 0) {
      outcome = Failed;
    } else {
      outcome = Entered;
    }
  }
  if (outcome == NoRoot) state.SkipWithError("SKIPPED: needs root to create a network namespace");
  if (outcome == Failed) state.SkipWithError("cannot set up the network namespace (unshare or ip failed)");
  return outcome == Entered;
}

// The routes of protocol 73 in the namespace's main table.
inline std::size_t proto73_count() {
  FILE* p = ::popen("ip -4 route show proto 73 | wc -l", "r");
  if (p == nullptr) return 0;
  unsigned long n = 0;
  if (std::fscanf(p, "%lu", &n) != 1) n = 0;
  ::pclose(p);
  return n;
}

}  // namespace bench_netns
