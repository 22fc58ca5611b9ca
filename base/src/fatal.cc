/*
 * Writes fatal messages to standard error and ends the process after flushing stdio and calling
 * the installed hook.
 */
#include "base/src/fatal.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace base {

namespace {
// A function-local static is built on first use, so a hook can be set during static
// initialisation.
std::function<void(int)>& exit_hook() {
  static std::function<void(int)> hook;
  return hook;
}
}  // namespace

void set_exit_hook(std::function<void(int)> hook) { exit_hook() = std::move(hook); }

void process_exit(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  if (exit_hook()) exit_hook()(status);
  std::exit(status);
}

void fatal(std::string_view message) {
  std::string line(message);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  process_exit(EXIT_FATAL);
}

}  // namespace base
