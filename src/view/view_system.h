// JSON forms of the records the System views show: the overview with its
// version and uptime. The OS interface records carry their own forms next
// to their definitions.
#pragma once

#include <string>

#include "src/core/uptime.h"
#include "src/core/version.h"
#include "src/system/system.h"

namespace quarnrtd {

// The semantic-version text: "20.0.5".
template <class J>
void to_json(J& j, const Version& v) {
  j = v.to_string();
}

template <class J>
void to_json(J& j, CompileMode m) {
  j = std::string(to_string(m));
}

// {"days": .., "hours": .., "mins": .., "secs": ..}
template <class J>
void to_json(J& j, const Uptime& u) {
  j = J::object();
  j["days"] = u.days;
  j["hours"] = u.hours;
  j["mins"] = u.mins;
  j["secs"] = u.secs;
}

template <class J>
void to_json(J& j, const SystemOverview& o) {
  j = J::object();
  j["software"] = std::string(o.software);
  j["version"] = o.version;
  j["pid"] = o.pid;
  j["compile_mode"] = o.compile_mode;
  j["log_level"] = std::string(o.log_level);
  j["uptime"] = o.uptime;
}

}  // namespace quarnrtd
