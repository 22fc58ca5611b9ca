// The daemon's process-wide record: its identity, the two operator
// listeners, the configuration, the mutable part with the netlink
// notification socket and the OS interface table, and the internal event
// queue. Start-up builds it once; it lives until the process ends. It sits
// below the views, which read it, and the wiring, which drives it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/src/debug.h"
#include "src/config/config.h"
#include "src/core/fd.h"
#include "src/core/internal_event.h"
#include "src/core/uptime.h"
#include "src/core/version.h"
#include "src/os/nl.h"
#include "src/os/os_intf.h"
#include "src/system/nl_resync_owed.h"

namespace quarnrtd {

enum class CompileMode : std::uint8_t { Debug = 0, Release = 1 };
std::string_view to_string(CompileMode m);
inline void debug_fmt(std::string& out, CompileMode m) { out.append(to_string(m)); }

// The kind of this build: the optimised daemon is Release.
#ifdef QUARNRTD_RELEASE
inline constexpr CompileMode COMPILE_MODE = CompileMode::Release;
#else
inline constexpr CompileMode COMPILE_MODE = CompileMode::Debug;
#endif

inline constexpr std::string_view SYSTEM_SOFTWARE = "Quarn Networks Routing Suite";

struct SystemRw {
  // "Netlink Read", bound to the link, IPv4 address and IPv4 route groups.
  nl::NlSock nl_read_sock;
  os_intf::OsIntfDb os_intf_db;
  // A re-sync with the kernel owed since a dump came back incomplete.
  NlResyncOwed nl_resync_owed{};
  // Configured OSPF interfaces that matched no interface of the host when
  // the daemon started, and have not appeared since.
  std::vector<std::string> ospf_intfs_missing{};
};

// What the System view shows; refers to the System's own values and lives
// no longer than one request.
struct SystemOverview {
  std::string_view software;
  const Version& version;
  std::uint32_t pid = 0;
  CompileMode compile_mode = CompileMode::Debug;
  std::string_view log_level;
  Uptime uptime;

  void debug_fmt(std::string& out) const;
};

struct System {
  Version version;
  CompileMode compile_mode = COMPILE_MODE;
  // The raw value of the log filter variable, "error" when unset.
  std::string log_level;
  std::uint32_t pid = 0;
  // Taken right after the logger is configured.
  std::chrono::steady_clock::time_point started_at;
  // The command socket listener ("/tmp/quarnrtd.sock").
  Fd op_cmd_sock;
  // The HTTP listener (0.0.0.0 port 8000).
  Fd rest_api_sock;
  config::Config config;
  SystemRw rw;
  // The internal event queue, shared with the protocol instances.
  InternalEventQueueRef recv_from_proto;

  SystemOverview overview() const;

  // Once the first dump's interfaces are in: the configured OSPF
  // interfaces that match none of them, kept in `rw.ospf_intfs_missing`;
  // a warning names each of the first five, one more counts the rest.
  void note_missing_ospf_intfs();
  // A new interface of the host: a line for each missing configured
  // interface it matches, which is then no longer missing.
  void note_intf_appeared(std::string_view os_intf_name);

  // System Version { major: 20, ... }, PID 4242, Compile Mode Release Log Level "error"
  std::string to_string() const;
};

}  // namespace quarnrtd

template <>
struct fmt::formatter<quarnrtd::CompileMode> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(quarnrtd::CompileMode m, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(quarnrtd::to_string(m), ctx);
  }
};
QUARNRTD_METHOD_FORMATTER(quarnrtd::System, to_string)
