// What the benchmarks that write routes to the kernel share: a network
// namespace of their own with a veth for the routes' gateway, and a count
// of the routes of protocol 73 in it. Both need root.
#pragma once

#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace bench_netns {

// Runs a shell command quietly; its exit status.
inline int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// A fresh namespace with a veth r0 (10.0.0.1/24) for the routes' gateway;
// the process stays in it for the rest of the run. False without root, or
// when the namespace cannot be set up.
inline bool enter_namespace() {
  static int done = -1;
  if (done >= 0) return done == 1;
  done = 0;
  if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) return false;
  if (sh("ip link set lo up") != 0 || sh("ip link add r0 type veth peer name r1") != 0 ||
      sh("ip link set r0 up") != 0 || sh("ip link set r1 up") != 0 || sh("ip addr add 10.0.0.1/24 dev r0") != 0) {
    return false;
  }
  done = 1;
  return true;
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
