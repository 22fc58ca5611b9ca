// Any text as an OSPF configuration file: decoding and the semantic checks
// must end in a configuration or a clean exit path, never a crash or hang.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/src/fatal.h"
#include "base/src/log.h"
#include "src/config/config.h"

namespace {
struct Exited {
  int status;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static bool init = [] {
    base::set_exit_hook([](int status) { throw Exited{status}; });
    base::log::configure(std::string_view("off"), base::log::Style::Never);
    return true;
  }();
  (void)init;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    auto prim = quarnrtd::config::primitive::config_toml_to_config(text, "fuzz.toml");
    auto conf = quarnrtd::config::Config::new_from_primitive(prim);
    (void)conf.to_pretty();
  } catch (const Exited&) {
  }
  return 0;
}
