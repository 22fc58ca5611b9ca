// The logger: filter grammar and matching, line format, colours, the
// log-level text, and capture.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/src/log.h"

namespace {

using base::log::Level;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

// These targets overlap as prefixes on purpose: "quarnrtd" matches all four, "quarnrtd::ospf"
// matches OSPF alone, and "quarnrtd::nl" matches NL alone.
constexpr std::string_view ROOT = "quarnrtd";
constexpr std::string_view OSPF = "quarnrtd::ospf::ospf_area";
constexpr std::string_view NL = "quarnrtd::nl::route";
constexpr std::string_view CONFIG = "quarnrtd::config";

// Restores an environment variable when the test ends.
class ScopedEnv {
 public:
  // A null `value` removes the variable for the scope. Only the pointer `name` is kept, so the
  // name must outlive this object.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied into a string before setenv runs, since changing the variable may
    // invalidate the pointer getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  // A variable that was absent is removed again rather than set to "", because the two differ for
  // the code under test: see LogLevelText.
  ~ScopedEnv() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Every test leaves the process logger as it was found before the first
// configuration: filter absent, plain.
class LogTest : public testing::Test {
 protected:
  void TearDown() override { base::log::configure(std::nullopt, base::log::Style::Never); }
};

// One line to log, and whether the filter in force should let it through.
struct Probe {
  Level level;
  std::string_view target;
  std::string_view message;
  bool written;
};

struct FilterCase {
  const char* filter;
  // Null when the middle of the warning is not pinned: the test then checks only how it starts and
  // that it ends in a newline.
  const char* warnings;  // exactly what the filter writes to standard error
  std::vector<Probe> probes;
};

TEST_F(LogTest, FilterTable) {
  // Example for the longest prefix: with
  // "quarnrtd::ospf::ospf_area=off,quarnrtd=info,quarnrtd::ospf=trace", OSPF matches all three
  // directives and the longest says off. "quarnrtd::ospf::lsdb" matches two and gets trace, NL
  // matches only "quarnrtd" and gets info, and "bufrw" matches none, so even its errors are
  // dropped. Where a filter has an expression after the slash, a line must pass both the level and
  // the expression.
  const FilterCase cases[] = {
      {"", "",
       {{Level::Error, ROOT, "e", true}, {Level::Warn, ROOT, "w", false}, {Level::Error, OSPF, "e", true}}},
      {"debug", "",
       {{Level::Debug, ROOT, "d", true},
        {Level::Debug, NL, "d", true},
        {Level::Error, OSPF, "e", true},
        {Level::Trace, OSPF, "t", false}}},
      // A prefix alone enables every level of its modules and nothing else.
      {"quarnrtd::ospf", "",
       {{Level::Trace, OSPF, "t", true},
        {Level::Error, OSPF, "e", true},
        {Level::Error, ROOT, "e", false},
        {Level::Error, NL, "e", false}}},
      {"info,quarnrtd::nl=trace", "",
       {{Level::Info, ROOT, "i", true},
        {Level::Debug, ROOT, "d", false},
        {Level::Info, OSPF, "i", true},
        {Level::Trace, NL, "t", true}}},
      {"warn/Neigh", "",
       {{Level::Warn, OSPF, "Neighbor 10.0.0.2 down", true},
        {Level::Error, OSPF, "lost Neigh", true},
        {Level::Warn, OSPF, "Interface down", false},
        {Level::Info, OSPF, "Neighbor up", false}}},
      {"a/b/c", "warning: invalid logging spec 'a/b/c', ignoring it (too many '/'s)\n",
       {{Level::Error, "a", "x b", true}, {Level::Warn, "a", "x b", false}, {Level::Error, ROOT, "e", true}}},
      // Longest matching prefix wins, whatever the order given; off silences.
      {"quarnrtd::ospf::ospf_area=off,quarnrtd=info,quarnrtd::ospf=trace", "",
       {{Level::Error, OSPF, "e", false},
        {Level::Trace, "quarnrtd::ospf::lsdb", "t", true},
        {Level::Info, NL, "i", true},
        {Level::Debug, NL, "d", false},
        {Level::Error, "bufrw", "e", false}}},
      // Level names in any case; blanks around directives are dropped.
      {" INFO , quarnrtd::nl=DeBuG ", "",
       {{Level::Info, ROOT, "i", true}, {Level::Debug, NL, "d", true}, {Level::Debug, ROOT, "d", false}}},
      // "=" needs a level name after it.
      {"quarnrtd::nl=,quarnrtd=warn", "warning: invalid logging spec '', ignoring it\n",
       {{Level::Error, NL, "e", true}, {Level::Info, NL, "i", false}}},
      // A prefix is plain text: it need not end at a module boundary.
      {"quarnrtd::o=debug", "", {{Level::Debug, OSPF, "d", true}, {Level::Error, NL, "e", false}}},
      // The later of two directives for the same prefix holds.
      {"trace,warn", "", {{Level::Warn, ROOT, "w", true}, {Level::Info, ROOT, "i", false}}},
      {"off", "", {{Level::Error, ROOT, "e", false}}},
      // Invalid directives are skipped with a warning; with none left only
      // errors pass.
      {"quarnrtd=loud", "warning: invalid logging spec 'loud', ignoring it\n",
       {{Level::Error, ROOT, "e", true}, {Level::Warn, ROOT, "w", false}}},
      {"quarnrtd=info=debug,quarnrtd::nl=debug",
       "warning: invalid logging spec 'quarnrtd=info=debug', ignoring it\n",
       {{Level::Debug, NL, "d", true}, {Level::Error, ROOT, "e", false}}},
      // A bad expression is dropped; the directives still apply.
      {"info/(Neigh", nullptr,
       {{Level::Info, ROOT, "no match needed", true}, {Level::Debug, ROOT, "d", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    // Standard error is captured before the Capture is built, because parsing the filter is what
    // writes the warnings. It is released before the probes, so `err` holds the warnings alone.
    testing::internal::CaptureStderr();
    base::log::Capture cap(c.filter);
    std::string err = testing::internal::GetCapturedStderr();
    if (c.warnings) {
      EXPECT_EQ(err, c.warnings);
    } else {
      EXPECT_THAT(err, StartsWith("warning: invalid regex filter - "));
      EXPECT_EQ(err.back(), '\n');
    }
    for (const auto& p : c.probes) {
      QLOG_AT(p.level, p.target, "{}", p.message);
      // The records are cleared after each probe, so a non-empty list means that this very line
      // was written. Without the clear, one accepted line would make every later probe look
      // accepted.
      bool got = !cap.records().empty();
      EXPECT_EQ(got, p.written) << p.target << " level " << int(p.level) << " \"" << p.message << "\"";
      if (got) {
        EXPECT_EQ(cap.records()[0].level, p.level);
        EXPECT_EQ(cap.records()[0].target, p.target);
        EXPECT_EQ(cap.records()[0].message, p.message);
      }
      cap.clear();
    }
  }
}

TEST_F(LogTest, AbsentFilterWritesErrorsOnlyToStderr) {
  // An absent filter behaves like the empty one in FilterTable: errors pass for every target
  // tried, and warnings do not.
  base::log::configure(std::nullopt, base::log::Style::Never);
  testing::internal::CaptureStderr();
  QLOG_AT(Level::Error, ROOT, "bind failed: {}", 98);
  QLOG_AT(Level::Warn, ROOT, "hidden");
  QLOG_AT(Level::Info, ROOT, "hidden");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[ERROR quarnrtd] bind failed: 98\n");
}

TEST_F(LogTest, StderrWarningsViaConfigure) {
  // Capturing starts before configure here, so the parse warning and the later error line end up
  // in one text and their order is checked too.
  testing::internal::CaptureStderr();
  base::log::configure("a/b/c", base::log::Style::Never);
  QLOG_AT(Level::Warn, ROOT, "hidden");
  QLOG_AT(Level::Error, ROOT, "shown");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "warning: invalid logging spec 'a/b/c', ignoring it (too many '/'s)\n"
            "[ERROR quarnrtd] shown\n");
}

TEST_F(LogTest, RegexAppliesToMessageNotTarget) {
  // The first line has "Neigh" only as its target and must be dropped. The third fails on the `$`
  // anchor, since "upset" goes on after "up".
  base::log::configure("trace/^Neigh.*up$", base::log::Style::Never);
  testing::internal::CaptureStderr();
  QLOG_AT(Level::Info, "Neigh", "down");
  QLOG_AT(Level::Info, OSPF, "Neighbor 1.1.1.1 up");
  QLOG_AT(Level::Info, OSPF, "Neighbor 1.1.1.1 upset");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[INFO  quarnrtd::ospf::ospf_area] Neighbor 1.1.1.1 up\n");
}

TEST(LogFormat, Lines) {
  using base::log::format_line;
  // Level names are padded to five characters, so INFO and WARN get a second blank and the targets
  // line up.
  EXPECT_EQ(format_line(Level::Info, ROOT, "START: PID=4242, Compile Mode=Release, Log Level=\"info\"", false),
            "[INFO  quarnrtd] START: PID=4242, Compile Mode=Release, Log Level=\"info\"\n");
  EXPECT_EQ(format_line(Level::Error, "bufrw", "x", false), "[ERROR bufrw] x\n");
  EXPECT_EQ(format_line(Level::Warn, "bufrw", "x", false), "[WARN  bufrw] x\n");
  EXPECT_EQ(format_line(Level::Debug, "bufrw", "x", false), "[DEBUG bufrw] x\n");
  EXPECT_EQ(format_line(Level::Trace, "bufrw", "", false), "[TRACE bufrw] \n");
  // Every newline inside the message is followed by four blanks, so continuation lines stand apart
  // from new entries. This message ends in a newline itself, which leaves a last line of blanks
  // alone before the newline that closes the entry.
  EXPECT_EQ(format_line(Level::Info, CONFIG, "Config from file is: \n[area]\nid = 0\n", false),
            "[INFO  quarnrtd::config] Config from file is: \n"
            "    [area]\n"
            "    id = 0\n"
            "    \n");
}

TEST(LogFormat, Colours) {
  using base::log::format_line;
  // Each bracket has its own colour and reset, and the target between them stays plain. The
  // padding blank of WARN and INFO sits inside the coloured part.
  const std::string open = "\x1b[90m[\x1b[0m", close = "\x1b[90m]\x1b[0m";
  EXPECT_EQ(format_line(Level::Error, ROOT, "m", true), open + "\x1b[1;31mERROR\x1b[0m quarnrtd" + close + " m\n");
  EXPECT_EQ(format_line(Level::Warn, ROOT, "m", true), open + "\x1b[33mWARN \x1b[0m quarnrtd" + close + " m\n");
  EXPECT_EQ(format_line(Level::Info, ROOT, "m", true), open + "\x1b[32mINFO \x1b[0m quarnrtd" + close + " m\n");
  EXPECT_EQ(format_line(Level::Debug, ROOT, "m", true), open + "\x1b[37mDEBUG\x1b[0m quarnrtd" + close + " m\n");
  EXPECT_EQ(format_line(Level::Trace, ROOT, "a\nb", true),
            open + "\x1b[90mTRACE\x1b[0m quarnrtd" + close + " a\n    b\n");
}

TEST_F(LogTest, StyleChoosesColour) {
  struct Case {
    base::log::Style style;
    bool colour;
  };
  // Standard error is a file while captured, so auto means plain.
  const Case cases[] = {{base::log::Style::Always, true},
                        {base::log::Style::Never, false},
                        {base::log::Style::Auto, false}};
  // The expected text comes from format_line, whose exact bytes the LogFormat tests pin, so this
  // loop tests only the choice between colour and plain.
  for (const auto& c : cases) {
    base::log::configure("warn", c.style);
    testing::internal::CaptureStderr();
    QLOG_AT(Level::Warn, ROOT, "Neighbor down");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), base::log::format_line(Level::Warn, ROOT, "Neighbor down", c.colour))
        << int(c.style);
  }
}

TEST_F(LogTest, InitLoggerReadsEnvironment) {
  struct Case {
    const char* filter;
    const char* style;
    bool colour;
  };
  const Case cases[] = {{"warn", "always", true}, {"warn", "never", false},
                        {"warn", "ALWAYS", false},  // only lower case counts; otherwise auto
                        {"warn", nullptr, false}};
  for (const auto& c : cases) {
    // Both variables must be in place before init_logger reads them, and they are restored at the
    // end of each round. A null style runs the case with the variable unset.
    ScopedEnv f(base::log::FILTER_ENV, c.filter);
    ScopedEnv s(base::log::STYLE_ENV, c.style);
    base::log::init_logger();
    testing::internal::CaptureStderr();
    QLOG_AT(Level::Warn, ROOT, "w");
    // This line must not appear: its absence shows that the "warn" filter was taken from the
    // environment.
    QLOG_AT(Level::Info, ROOT, "i");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), base::log::format_line(Level::Warn, ROOT, "w", c.colour))
        << (c.style ? c.style : "(unset)");
  }
}

TEST(LogLevelText, RawValueOrError) {
  {
    // Only an unset variable yields "error"; the empty string in the list below comes back as it
    // is.
    ScopedEnv f(base::log::FILTER_ENV, nullptr);
    EXPECT_EQ(base::log::log_level_text(), "error");
  }
  // The text is returned raw: blanks, capitals and even the invalid "a/b/c" come back unchanged,
  // without being parsed.
  const char* values[] = {"", "debug", "quarnrtd::ospf=debug", "info,quarnrtd::nl=trace", "a/b/c", " Warn "};
  for (const char* v : values) {
    ScopedEnv f(base::log::FILTER_ENV, v);
    EXPECT_EQ(base::log::log_level_text(), v);
  }
}

TEST(LogCapture, NestingRestoresPreviousLogger) {
  base::log::Capture outer;  // every level of every target
  QLOG_AT(Level::Trace, NL, "one");
  {
    // The inner capture replaces the outer one instead of adding to it. "two" reaches only the
    // inner one, and "dropped", which the inner filter refuses, is not handed on to the outer.
    base::log::Capture inner("error");
    QLOG_AT(Level::Info, NL, "dropped");
    QLOG_AT(Level::Error, NL, "two");
    EXPECT_EQ(inner.records().size(), 1u);
    EXPECT_TRUE(inner.contains("two"));
  }
  // The inner capture has ended, so the outer one records again. A message of two lines is still
  // one record, and text() indents its second line as format_line does.
  QLOG_AT(Level::Debug, ROOT, "three\nfour");
  EXPECT_EQ(outer.count("one"), 1u);
  EXPECT_EQ(outer.count("three"), 1u);
  EXPECT_FALSE(outer.contains("two"));
  EXPECT_FALSE(outer.contains("dropped"));
  EXPECT_EQ(outer.text(), "[TRACE quarnrtd::nl::route] one\n[DEBUG quarnrtd] three\n    four\n");
  outer.clear();
  EXPECT_TRUE(outer.records().empty());
}

TEST(LogCapture, ArgumentsAreNotFormattedWhenDisabled) {
  base::log::Capture cap("quarnrtd::ospf=info");
  int formatted = 0;
  // The counter makes evaluation visible. The first call fails on its level and the second on its
  // target, so neither may run it; the third passes both and brings it to 1.
  auto count = [&] { return ++formatted; };
  QLOG_AT(Level::Debug, OSPF, "{}", count());
  QLOG_AT(Level::Info, NL, "{}", count());
  EXPECT_EQ(formatted, 0);
  QLOG_AT(Level::Info, OSPF, "{}", count());
  EXPECT_EQ(formatted, 1);
}

// A target that is not a literal may reuse the storage of an earlier one;
// the decision must follow the text, not the address.
TEST(LogCapture, TargetDecisionFollowsTextNotAddress) {
  base::log::Capture cap("quarnrtd::ospf=debug");
  std::string target = "quarnrtd::ospf";
  EXPECT_TRUE(base::log::enabled(Level::Debug, target));
  // The new text has 15 characters and is cut to "quarnrtd::nl::", 14 like "quarnrtd::ospf". A
  // decision remembered by address and length alone would wrongly still say yes.
  target.replace(0, target.size(), "quarnrtd::nl::x");
  target.resize(14);  // same size, same buffer, other text
  EXPECT_FALSE(base::log::enabled(Level::Debug, target));
  target = "quarnrtd::ospf";
  EXPECT_TRUE(base::log::enabled(Level::Debug, target));
  // Same text as the line before but a finer level, so an answer remembered for the target must
  // still be compared with the level asked for.
  EXPECT_FALSE(base::log::enabled(Level::Trace, target));
}

// Before the process configures its logger, only errors are written.
TEST(LogDefaultDeathTest, ErrorsOnlyBeforeConfiguration) {
  // The threadsafe style runs the test binary afresh for the child, so its logger is unconfigured
  // even if earlier tests in this process have set one up.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The matcher sees the child's standard error, and the explicit exit with 0 shows that logging
  // before configuration does not end the process.
  EXPECT_EXIT(
      {
        QLOG_AT(Level::Warn, ROOT, "not before init");
        QLOG_AT(Level::Error, ROOT, "shown before init");
        std::exit(0);
      },
      testing::ExitedWithCode(0),
      testing::AllOf(HasSubstr("[ERROR quarnrtd] shown before init\n"), Not(HasSubstr("not before init"))));
}

}  // namespace
