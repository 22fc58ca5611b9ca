/*
 * Fills the System view's snapshot, renders the record as text and tracks the configured OSPF
 * interfaces that the host lacks. `note_missing_ospf_intfs` rebuilds `rw.ospf_intfs_missing`
 * whole, and `note_intf_appeared` shrinks it as interfaces turn up. The list holds the unnamed
 * ones too, so an interface that was only counted in the log is still announced when it appears.
 */
#include "src/system/system.h"

#include "base/src/debug.h"
#include "base/src/log.h"

namespace quarnrtd {

static constexpr std::string_view LOG_TARGET = "quarnrtd";

std::string_view to_string(CompileMode m) { return m == CompileMode::Release ? "Release" : "Debug"; }

void SystemOverview::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "SystemOverview")
      .field("software", software)
      .field("version", version)
      .field("pid", pid)
      .field("compile_mode", compile_mode)
      .field("log_level", log_level)
      .field("uptime", uptime)
      .finish();
}

SystemOverview System::overview() const {
  auto up = std::chrono::steady_clock::now() - started_at;
  // The snapshot refers to this System's `version` and `log_level` instead of copying them, so it
  // must not outlive the System.
  return SystemOverview{SYSTEM_SOFTWARE, version, pid, compile_mode, log_level,
                        Uptime::from(std::chrono::duration_cast<std::chrono::nanoseconds>(up))};
}

std::string System::to_string() const {
  return fmt::format("System {}, PID {}, Compile Mode {} Log Level {}", base::dbg(version), pid, compile_mode,
                     base::q(log_level));
}

void System::note_missing_ospf_intfs() {
  // A configuration may name thousands of interfaces the host does not
  // have: the first few are named, the rest only counted.
  constexpr std::size_t MISSING_NAMED = 5;
  std::vector<std::string> names;
  for (const os_intf::OsIntf* i : rw.os_intf_db.snapshot_with_filter({})) names.push_back(i->ro.name);
  rw.ospf_intfs_missing.clear();
  for (auto& [name, area] : config.ospf_intfs_unmatched(names)) {
    // The size is read before the push below, so entries 0 to 4 get a line of their own.
    if (rw.ospf_intfs_missing.size() < MISSING_NAMED) {
      QWARN("OSPF interface {} of area {} is configured, but no interface of this host {}: OSPF starts there "
            "when one appears",
            base::q(name), area.addr().to_string(), name.starts_with('^') ? "matches it" : "has that name");
    }
    rw.ospf_intfs_missing.push_back(std::move(name));
  }
  // With 8 missing, five were named and this line counts 3; with exactly 5 it is not written.
  if (rw.ospf_intfs_missing.size() > MISSING_NAMED) {
    QWARN("{} more configured OSPF interfaces match no interface of this host: OSPF starts on each when one "
          "appears",
          rw.ospf_intfs_missing.size() - MISSING_NAMED);
  }
}

void System::note_intf_appeared(std::string_view os_intf_name) {
  auto& missing = rw.ospf_intfs_missing;
  for (auto it = missing.begin(); it != missing.end();) {
    if (!config::intf_name_match(os_intf_name, *it)) {
      ++it;
      continue;
    }
    QINFO("OSPF interface {} configured has appeared: {}", base::q(*it), base::q(os_intf_name));
    // `erase` already yields the next entry, and the scan goes on because one interface can match
    // several.
    it = missing.erase(it);
  }
}

}  // namespace quarnrtd
