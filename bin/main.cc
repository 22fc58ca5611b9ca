// quarnrtd: the routing daemon. Takes no arguments; everything it needs
// comes from its configuration files and the environment.
#include <csignal>

#include "src/daemon/lib.h"

int main() {
  // A write to a connection the peer has closed must come back as an
  // error, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  quarnrtd::lib_main_real();
}
