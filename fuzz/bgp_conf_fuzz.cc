// Any bytes as a BGP configuration file: decoding and the address parsing
// must end in a configuration or a clean exit path, never a crash or hang.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/src/debug.h"
#include "base/src/fatal.h"
#include "base/src/log.h"
#include "src/bgp/bgp_conf.h"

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
    auto prim = quarnrtd::bgp::primitive::BgpConf::conf_toml_to_conf(text, "fuzz.toml");
    auto conf = quarnrtd::bgp::BgpConf::new_from_primitive(prim);
    (void)base::to_debug(conf);
  } catch (const Exited&) {
  }
  return 0;
}
