// The System record: its text form, the overview and the uptime arithmetic,
// and the parse of the compiled-in version.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/src/debug.h"
#include "src/core/uptime.h"
#include "src/core/version.h"
#include "src/system/system.h"
#include "tests/test_util.h"

namespace {

using namespace quarnrtd;
using namespace std::chrono_literals;

// Uptime::from splits a duration into days, hours, minutes and seconds, dropping any part of a
// second: 59900ms gives 59 seconds, not 60. 86399s is one second short of a day, so each smaller
// field stands at its highest value. Days are the largest unit and just keep counting, as the
// 400-day case shows.
TEST(Uptime, Table) {
  struct Case {
    std::chrono::nanoseconds d;
    Uptime want;
  };
  const Case cases[] = {
      {0s, {0, 0, 0, 0}},
      {59900ms, {0, 0, 0, 59}},
      {3600s, {0, 1, 0, 0}},
      {86399s, {0, 23, 59, 59}},
      {86400s + 3600s + 60s + 1s, {1, 1, 1, 1}},
      {86400s * 400 + 999ms, {400, 0, 0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(Uptime::from(c.d), c.want) << c.d.count();
}

TEST(System, TextForm) {
  // Only the log level is set here; version 20.0.5, PID 4242 and Release come from make_system, so
  // the expected text doesn't depend on the running process or the build type.
  auto sys = testutil::make_system({.log_level = "error"});
  EXPECT_EQ(sys->to_string(),
            "System Version { major: 20, minor: 0, patch: 5, pre: [], build: [] }, PID 4242, Compile Mode Release "
            "Log Level \"error\"");
  EXPECT_EQ(fmt::format("{}", *sys), sys->to_string());
  // Changing the fields of the live record shows that to_string reads them at each call.
  sys->compile_mode = CompileMode::Debug;
  sys->log_level = "quarnrtd::ospf=debug";
  EXPECT_EQ(sys->to_string(),
            "System Version { major: 20, minor: 0, patch: 5, pre: [], build: [] }, PID 4242, Compile Mode Debug "
            "Log Level \"quarnrtd::ospf=debug\"");
}

TEST(System, CompileModeOfThisBuild) {
#ifdef QUARNRTD_RELEASE
  EXPECT_EQ(COMPILE_MODE, CompileMode::Release);
#else
  EXPECT_EQ(COMPILE_MODE, CompileMode::Debug);
#endif
  EXPECT_EQ(to_string(CompileMode::Debug), "Debug");
  EXPECT_EQ(to_string(CompileMode::Release), "Release");
}

TEST(System, Overview) {
  // The offset adds up to 90061 s, one of each unit, so a mixed-up field order would still pass
  // here; the Uptime table tells the fields apart.
  const auto started = std::chrono::steady_clock::now() - (86400s + 3600s + 60s + 1s);
  auto sys = testutil::make_system({.log_level = "quarnrtd::ospf=debug", .started_at = started});
  // The overview reads the clock itself, so a second may tick over during the call. Readings on
  // both sides bracket it, and its uptime must equal one of them. Minutes and above are compared
  // exactly, since they would change only after another 59 seconds.
  const auto before = Uptime::from(std::chrono::steady_clock::now() - started);
  const SystemOverview ov = sys->overview();
  const auto after = Uptime::from(std::chrono::steady_clock::now() - started);

  EXPECT_EQ(ov.software, "Quarn Networks Routing Suite");
  // Equal addresses mean the overview refers to the record's own version, so `sys` has to outlive
  // `ov`.
  EXPECT_EQ(&ov.version, &sys->version);
  EXPECT_EQ(ov.version, (Version{20, 0, 5, {}, {}}));
  EXPECT_EQ(ov.pid, 4242u);
  EXPECT_EQ(ov.compile_mode, CompileMode::Release);
  EXPECT_EQ(ov.log_level, "quarnrtd::ospf=debug");  // the filter text, unchanged
  EXPECT_TRUE(ov.uptime == before || ov.uptime == after) << base::to_debug(ov.uptime);
  EXPECT_EQ(ov.uptime.days, 1u);
  EXPECT_EQ(ov.uptime.hours, 1u);
  EXPECT_EQ(ov.uptime.mins, 1u);

  // Built by hand with a fixed uptime, so the whole debug text can be compared literally.
  EXPECT_EQ(base::to_debug(SystemOverview{SYSTEM_SOFTWARE, sys->version, 7, CompileMode::Debug, "error", {0, 0, 0, 5}}),
            "SystemOverview { software: \"Quarn Networks Routing Suite\", version: Version { major: 20, minor: 0, "
            "patch: 5, pre: [], build: [] }, pid: 7, compile_mode: Debug, log_level: \"error\", uptime: Uptime { "
            "days: 0, hours: 0, mins: 0, secs: 5 } }");
}

TEST(Version, ParseTable) {
  struct Case {
    const char* text;
    std::optional<std::string> want;  // the debug form, or no parse
  };
  // Outer whitespace is trimmed, inner is refused. Only the first hyphen starts the pre-release,
  // so "x-y" stays whole. Leading zeros fail in numbers and numeric pre-release parts ("01") but
  // are kept in build parts ("001"). 18446744073709551615 is the largest 64-bit value; one more
  // fails instead of wrapping.
  const Case cases[] = {
      {"20.0.5", "Version { major: 20, minor: 0, patch: 5, pre: [], build: [] }"},
      {"  20.0.5\n", "Version { major: 20, minor: 0, patch: 5, pre: [], build: [] }"},
      {"1.0.0-alpha.1+b7", "Version { major: 1, minor: 0, patch: 0, pre: [AlphaNumeric(\"alpha\"), Numeric(1)], "
       "build: [AlphaNumeric(\"b7\")] }"},
      {"1.0.0-x-y.0+001", "Version { major: 1, minor: 0, patch: 0, pre: [AlphaNumeric(\"x-y\"), Numeric(0)], "
       "build: [AlphaNumeric(\"001\")] }"},
      {"18446744073709551615.0.0", "Version { major: 18446744073709551615, minor: 0, patch: 0, pre: [], build: [] }"},
      {"18446744073709551616.0.0", std::nullopt},
      {"", std::nullopt},
      {"20.0", std::nullopt},
      {"20.0.5.1", std::nullopt},
      {"020.0.5", std::nullopt},
      {"20.0.5-", std::nullopt},
      {"20.0.5-01", std::nullopt},
      {"20.0.5-a..b", std::nullopt},
      {"20.0.5+", std::nullopt},
      {"20.0.5-a_b", std::nullopt},
      {"v20.0.5", std::nullopt},
      {"20.0.5 x", std::nullopt},
  };
  for (const auto& c : cases) {
    auto v = Version::parse(c.text);
    // Stops the test on a mismatch, so `*c.want` below is read only when it holds a value.
    ASSERT_EQ(v.has_value(), c.want.has_value()) << '"' << c.text << '"';
    if (v) {
      EXPECT_EQ(base::to_debug(*v), *c.want) << c.text;
    }
  }
  EXPECT_EQ(Version::parse(PACKAGE_VERSION)->to_string(), "20.0.5");
}

}  // namespace
