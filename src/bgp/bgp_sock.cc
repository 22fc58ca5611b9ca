// The TCP options of BGP connections (see bgp_sock.h).
#include "src/bgp/bgp_sock.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace quarnrtd::bgp {

// Applies a fixed table of socket options in order, stopping at the first refusal; options set
// before it stay in force.
base::Status set_bgp_sock_opts(int fd) {
  struct Opt {
    int level;
    int name;
    // Every option below takes an int-sized value, so one field and one sizeof serve them all.
    int value;
  };
  // The user timeout works out as 30 + 10 * 3 = 60 s, passed as 60000.
  const Opt opts[] = {
      {SOL_SOCKET, SO_KEEPALIVE, 1},
      {IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(TCP_KEEPALIVE_IDLE.count())},
      {IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(TCP_KEEPALIVE_INTERVAL.count())},
      {IPPROTO_TCP, TCP_KEEPCNT, TCP_KEEPALIVE_PROBES},
      // Milliseconds.
      {IPPROTO_TCP, TCP_USER_TIMEOUT,
       static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(DEAD_PEER_DETECTION).count())},
  };
  for (const Opt& o : opts) {
    // errno is read at once, before another call can overwrite it.
    if (::setsockopt(fd, o.level, o.name, &o.value, sizeof o.value) != 0) return base::Error::last_os();
  }
  return {};
}

}  // namespace quarnrtd::bgp
