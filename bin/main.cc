// quarnrtd: the routing daemon. Takes no arguments; everything it needs
// comes from its configuration files and the environment.
#include <malloc.h>

#include <csignal>

#include "src/daemon/lib.h"

int main() {
  // A write to a connection the peer has closed must come back as an
  // error, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Blocks from 256 KiB up each get a mapping of their own, given back
  // whole when freed: the lists of a start-up dump of a million routes and
  // the tables' growing arrays then never sit in the heap, where the
  // long-lived blocks allocated between them would keep their pages once
  // they are freed. glibc otherwise raises the threshold to the largest
  // block freed so far, up to 32 MiB.
  ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  quarnrtd::lib_main_real();
}
