// Fatal errors end the process: start-up failures and semantic configuration
// errors exit with 101, an undecodable configuration file with 255.
#pragma once

#include <functional>
#include <string_view>

namespace base {

inline constexpr int EXIT_FATAL = 101;
inline constexpr int EXIT_DECODE = 255;

// Writes `message` and a line end to standard error and exits with 101.
[[noreturn]] void fatal(std::string_view message);

// Ends the process with `status` through the exit hook.
[[noreturn]] void process_exit(int status);

// Tests replace the way the process ends (for example with a hook that
// throws), so fatal paths can be checked without ending the test binary.
// The hook must not return; if it does, the process exits anyway.
// An empty function restores std::exit.
void set_exit_hook(std::function<void(int)> hook);

}  // namespace base
