/*
 * Checks how a TOML configuration file becomes a loaded Config and how an OS interface name is
 * then looked up in it. The ConfigTest fixture writes each text into a temporary directory and
 * calls Config::make under an exit hook that throws, so a refused file comes back as a status in
 * an Outcome and the test process lives on. Decoding failures are told by status 255 and two error
 * records, failures to read the file or to accept its values by status 101 and a message on
 * standard error. A second fixture leaves the hook out and lets a death test's child really exit.
 * The name matching tests build a Config by hand, so the loader's checks do not apply to them.
 */
#include "src/config/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/src/debug.h"
#include "base/src/fatal.h"
#include "base/src/log.h"
#include "src/config/toml_decode.h"
#include "tests/conf_dir.h"

namespace {

using quarnrtd::config::Config;
using quarnrtd::config::OspfIntf;
using ::testing::HasSubstr;
namespace primitive = quarnrtd::config::primitive;
namespace fs = std::filesystem;

// Log targets are compared as whole strings, so a record of the decoding step does not pass for
// one of the loader, though the one name begins with the other.
constexpr std::string_view PRIMITIVE_TARGET = "quarnrtd::config::primitive";
constexpr std::string_view CONFIG_TARGET = "quarnrtd::config";

// Thrown by the test exit hook in place of ending the process.
struct ExitCalled {
  // The status the loader wanted to exit with; load_path copies it into the Outcome.
  int status;
};

// What one load did: the configuration, or the exit status with what was
// written to standard error; and the log records in either case.
struct Outcome {
  // Exactly one of config and status is set when load_path returns: config if Config::make
  // returned, status if the exit hook threw.
  std::optional<Config> config;
  std::optional<int> status;
  // Standard error and log records are kept apart: while the capture in load_path is alive its
  // records do not show up here, which is why the decode failure tests can ask for an empty string
  // and two records at once.
  std::string err;
  std::vector<base::log::Record> records;

  // Level and target must be equal and the needle a part of the message, all in one and the same
  // record; three records that each meet one condition do not count.
  bool has_record(base::log::Level level, std::string_view target, std::string_view needle) const {
    for (const auto& r : records) {
      if (r.level == level && r.target == target && r.message.find(needle) != std::string::npos) return true;
    }
    return false;
  }
  // Adds one for each record that holds the needle, so a message with the needle in it twice still
  // counts once. Level and target play no part.
  std::size_t count_records(std::string_view needle) const {
    std::size_t n = 0;
    for (const auto& r : records) n += r.message.find(needle) != std::string::npos;
    return n;
  }
};

// Runs loads inside the test process. gtest builds a new fixture for each test, so the hook and
// the directory are fresh every time.
class ConfigTest : public ::testing::Test {
 protected:
  // The throw unwinds out of Config::make to the catch in load_path. Without the hook the first
  // file that is refused would end the whole test program, and the remaining cases of a table
  // would not run.
  void SetUp() override { base::set_exit_hook([](int status) { throw ExitCalled{status}; }); }
  // Takes the throwing hook away again. Left in place, it would throw ExitCalled in later tests of
  // the same process, where no load_path is there to catch it.
  void TearDown() override { base::set_exit_hook({}); }

  // With the default name each call truncates and rewrites the same file, so a loop over cases
  // sees just its own text. A test that needs several files at the same time has to give each its
  // own name.
  std::string write_file(std::string_view text, std::string_view name = "ospfv2.toml") { return dir.write(text, name); }

  // Runs one load and gathers all it left behind. The log capture and the standard error capture
  // both start before Config::make, so that output from the very start of the load is seen, and
  // both are read out after the try block, whichever way it ended.
  Outcome load_path(const std::string& path) {
    Outcome o;
    // The level has to let debug records through, since tests look for the "New Config" record,
    // which is logged at Debug.
    base::log::Capture cap("trace");
    ::testing::internal::CaptureStderr();
    // Only ExitCalled is expected. Any other exception passes through and fails the test, because
    // it would mean that the loader neither finished nor asked to exit.
    try {
      o.config = Config::make(path);
    } catch (const ExitCalled& e) {
      o.status = e.status;
    }
    // Has to run after success and failure alike: gtest permits one standard error capture at a
    // time, and one left open would abort the next load_path call.
    o.err = ::testing::internal::GetCapturedStderr();
    o.records = cap.records();
    return o;
  }

  Outcome load(std::string_view text) { return load_path(write_file(text)); }

  // Removed with its files by its destructor when the fixture goes. The directory name ends in
  // random characters, so messages that quote a path have to be compared with the path that
  // write_file returned.
  testutil::ConfDir dir{"quarnrtd-config-test"};
};

// ------------------------------------------------------------ decoding

// The example that uses every key.
constexpr std::string_view FULL_EXAMPLE = R"([ospf_v2]
router_id = "10.0.0.1"

[[ospf_v2.redistribute]]
origin = "kernel-connected"
metric = 20
metric_type = 2

[[ospf_v2.area]]
area_id = "0.0.0.0"

[[ospf_v2.area.intf]]
name = "eth0"
cost = 10
priority = 1
hello_interval = 10
dead_interval = 40

[[ospf_v2.area]]
area_id = "0.0.0.1"
summary = { range = "10.1.0.0/16", metric = 100 }

[[ospf_v2.area.intf]]
name = "eth1"
)";

// The file model keeps what the file says and no more: addresses and the origin stay strings, and
// keys left out of eth1 stay None. Defaults such as cost 10 come in at the later loading step,
// which FullExampleLoads checks on the same text.
TEST_F(ConfigTest, FullExampleDecodesToTheFileModel) {
  base::log::Capture cap;
  primitive::Config p = primitive::config_toml_to_config(FULL_EXAMPLE, "x");
  ASSERT_TRUE(p.ospf_v2);
  const auto& o = *p.ospf_v2;
  EXPECT_EQ(o.router_id, std::optional<std::string>("10.0.0.1"));
  ASSERT_TRUE(o.redistribute);
  ASSERT_EQ(o.redistribute->size(), 1u);
  EXPECT_EQ(base::to_debug(o.redistribute->at(0)),
            R"(OspfRedist { origin: "kernel-connected", metric: 20, metric_type: 2 })");
  ASSERT_EQ(o.area.size(), 2u);
  EXPECT_EQ(base::to_debug(o.area[0].intf),
            R"([OspfIntf { name: "eth0", cost: Some(10), priority: Some(1), hello_interval: Some(10), dead_interval: Some(40) }])");
  EXPECT_EQ(base::to_debug(o.area[1]),
            R"(OspfArea { area_id: "0.0.0.1", summary: Some(OspfSummary { range: "10.1.0.0/16", metric: 100 }), intf: [OspfIntf { name: "eth1", cost: None, priority: None, hello_interval: None, dead_interval: None }] })");
  EXPECT_TRUE(cap.records().empty());
}

// Decodes both texts of a case and compares the results with ==. The source names "a" and "b"
// differ on purpose: they are for messages and must not become part of the result.
TEST_F(ConfigTest, EquivalentFileFormsDecodeAlike) {
  struct Case {
    std::string_view a, b;
  };
  const Case cases[] = {
      // Summary as an inline table and as a section.
      {R"([[ospf_v2.area]]
area_id = "0.0.0.1"
intf = []
summary = { range = "10.1.0.0/16", metric = 100 }
)",
       R"([[ospf_v2.area]]
area_id = "0.0.0.1"
intf = []
[ospf_v2.area.summary]
range = "10.1.0.0/16"
metric = 100
)"},
      // Arrays of tables and inline arrays of inline tables, nested forms,
      // unknown keys and tables ignored, the [ospf_v2] line left out.
      {R"([bgp]
asn = 65000
[[ospf_v2.area]]
area_id = "0.0.0.0"
Area_Id = 7
[[ospf_v2.area.intf]]
name = "eth0"
mtu = 1500
[[ospf_v2.area.intf]]
name = "eth1"
[[ospf_v2.area]]
area_id = "0.0.0.1"
[[ospf_v2.area.intf]]
name = "eth2"
)",
       R"(ospf_v2 = { area = [
  { area_id = "0.0.0.0", intf = [{ name = "eth0" }, { name = "eth1", x = { y = [1, 2.5] } }] },
  { area_id = "0.0.0.1", intf = [{ name = "eth2" }] },
] }
)"},
  };
  base::log::Capture cap;
  for (const auto& c : cases) {
    EXPECT_EQ(primitive::config_toml_to_config(c.a, "a"), primitive::config_toml_to_config(c.b, "b")) << c.a;
  }
  // Two equal results could also both have lost the same data, so the second case is looked at in
  // detail: two areas, with each interface under the area whose header came last before it.
  primitive::Config p = primitive::config_toml_to_config(cases[1].a, "a");
  ASSERT_TRUE(p.ospf_v2);
  ASSERT_EQ(p.ospf_v2->area.size(), 2u);
  EXPECT_EQ(p.ospf_v2->area[0].area_id, "0.0.0.0");
  ASSERT_EQ(p.ospf_v2->area[0].intf.size(), 2u);
  EXPECT_EQ(p.ospf_v2->area[0].intf[1].name, "eth1");
  ASSERT_EQ(p.ospf_v2->area[1].intf.size(), 1u);
  EXPECT_EQ(p.ospf_v2->area[1].intf[0].name, "eth2");
}

// A file without an ospf_v2 table is a valid configuration with no OSPF in it, equal to a default
// Config. An ospf_v2 table with an empty area list is something else: the section is there and its
// list has no entries.
TEST_F(ConfigTest, FilesWithoutOspfDecodeToNoSection) {
  base::log::Capture cap;
  for (std::string_view text : {"", "# only a comment\n\n", "[bgp]\nneighbor = [\"10.0.0.2\"]\nasn = 65000\n"}) {
    EXPECT_EQ(primitive::config_toml_to_config(text, "x"), primitive::Config{}) << text;
  }
  // An empty area list decodes; the loader refuses it.
  auto p = primitive::config_toml_to_config("[ospf_v2]\narea = []\n", "x");
  ASSERT_TRUE(p.ospf_v2);
  EXPECT_TRUE(p.ospf_v2->area.empty());
  EXPECT_FALSE(p.ospf_v2->redistribute);
}

// Every decoding failure: status 255, the two error records, nothing on
// standard error from the loader itself.
TEST_F(ConfigTest, DecodeFailuresEndWithStatus255) {
  // In TOML a key belongs to the last header above it, so these openings decide where a case's
  // lines land. After AREA they go into the area, after INTF into the interface eth0. REDIST has
  // to give the area its `intf = []` before the redistribute header, since after it the key would
  // belong to the redistribute entry.
  constexpr std::string_view AREA = "[[ospf_v2.area]]\narea_id = \"0.0.0.0\"\n";
  const std::string INTF = std::string(AREA) + "[[ospf_v2.area.intf]]\nname = \"eth0\"\n";
  const std::string REDIST = std::string(AREA) + "intf = []\n[[ospf_v2.redistribute]]\norigin = \"kernel-static\"\n";
  struct Case {
    std::string text;
    std::string description;  // a part of the reader's description
  };
  const Case cases[] = {
      {"[ospf_v2]\nrouter_id = \"10.0.0.1\"\n", "missing field `area` for key `ospf_v2`"},
      {"[ospf_v2.area]\narea_id = \"0.0.0.0\"\nintf = []\n", "invalid type: map, expected a sequence for key `ospf_v2.area`"},
      {"ospf_v2 = 5\n", "invalid type: integer `5`, expected struct OspfV2"},
      {"[ospf_v2]\narea = [1]\n", "invalid type: integer `1`, expected struct OspfArea"},
      {"[ospf_v2]\narea = [{ intf = [] }]\n", "missing field `area_id`"},
      {"[[ospf_v2.area]]\nArea_Id = \"0.0.0.0\"\nintf = []\n", "missing field `area_id`"},
      {"[[ospf_v2.area]]\narea_id = 0\nintf = []\n", "invalid type: integer `0`, expected a string for key `ospf_v2.area.area_id`"},
      {std::string(AREA), "missing field `intf`"},
      {std::string(AREA) + "intf = { name = \"eth0\" }\n", "invalid type: map, expected a sequence"},
      {std::string(AREA) + "intf = [\"eth0\"]\n", "invalid type: string \"eth0\", expected struct OspfIntf"},
      {std::string(AREA) + "intf = []\n[[ospf_v2.area.summary]]\nrange = \"10.0.0.0/8\"\nmetric = 1\n",
       "invalid type: sequence, expected struct OspfSummary"},
      {std::string(AREA) + "intf = []\nsummary = { metric = 1 }\n", "missing field `range`"},
      {std::string(AREA) + "intf = []\nsummary = { range = \"10.0.0.0/8\" }\n", "missing field `metric`"},
      {std::string(AREA) + "intf = []\nsummary = { range = \"10.0.0.0/8\", metric = -1 }\n",
       "invalid value: integer `-1`, expected u32"},
      {std::string(AREA) + "intf = []\nsummary = { range = \"10.0.0.0/8\", metric = 4294967296 }\n",
       "invalid value: integer `4294967296`, expected u32"},
      {std::string(AREA) + "[[ospf_v2.area.intf]]\ncost = 1\n", "missing field `name`"},
      {std::string(AREA) + "[[ospf_v2.area.intf]]\nname = true\n", "invalid type: boolean `true`, expected a string"},
      {INTF + "cost = 65536\n", "invalid value: integer `65536`, expected u16 for key `ospf_v2.area.intf.cost`"},
      {INTF + "cost = \"10\"\n", "invalid type: string \"10\", expected u16"},
      {INTF + "cost = -1\n", "invalid value: integer `-1`, expected u16"},
      {INTF + "priority = 256\n", "invalid value: integer `256`, expected u8"},
      {INTF + "priority = false\n", "invalid type: boolean `false`, expected u8"},
      {INTF + "hello_interval = -1\n", "invalid value: integer `-1`, expected u16"},
      {INTF + "hello_interval = 10.0\n", "invalid type: floating point `10.0`, expected u16"},
      {INTF + "dead_interval = 4294967296\n", "invalid value: integer `4294967296`, expected u32"},
      {INTF + "dead_interval = 1979-05-27\n", "invalid type: date, expected u32"},
      {"[ospf_v2]\nrouter_id = 1\narea = []\n", "invalid type: integer `1`, expected a string for key `ospf_v2.router_id`"},
      {std::string(AREA) + "intf = []\n[ospf_v2.redistribute]\norigin = \"kernel-static\"\n",
       "invalid type: map, expected a sequence for key `ospf_v2.redistribute`"},
      {REDIST + "metric = 1\n", "missing field `metric_type`"},
      {REDIST + "metric_type = 1\n", "missing field `metric`"},
      {REDIST + "metric = 1\nmetric_type = 300\n", "invalid value: integer `300`, expected u8"},
      {REDIST + "metric = 4294967296\nmetric_type = 1\n", "invalid value: integer `4294967296`, expected u32"},
      {std::string(AREA) + "intf = []\n[[ospf_v2.redistribute]]\norigin = 1\nmetric = 1\nmetric_type = 1\n",
       "invalid type: integer `1`, expected a string"},
      // Values no router can run with name key, value and place.
      {"[ospf_v2]\nrouter_id = \"0.0.0.0\"\narea = []\n",
       "invalid value: string \"0.0.0.0\", expected a router id other than 0.0.0.0 for key `ospf_v2.router_id` "
       "at line 2 column 13"},
      {"ospf_v2 = { router_id = \"0.0.0.0\", area = [] }\n", "expected a router id other than 0.0.0.0"},
      {INTF + "hello_interval = 10\ndead_interval = 10\n",
       "invalid value: integer `10`, expected a dead interval above the hello interval (10) for key "
       "`ospf_v2.area.intf.dead_interval` at line 6 column 17"},
      {INTF + "dead_interval = 5\nhello_interval = 7\n", "integer `5`, expected a dead interval above the hello interval (7)"},
      // The default hello interval (10 s) counts too.
      {INTF + "dead_interval = 9\n", "integer `9`, expected a dead interval above the hello interval (10)"},
      {INTF + "dead_interval = 0\ncost = 0\n", "integer `0`, expected a dead interval above the hello interval (10)"},
  };
  for (const auto& c : cases) {
    Outcome o = load(c.text);
    EXPECT_EQ(o.status, std::optional<int>(255)) << c.text;
    // An ASSERT because the lines below index both records. A wrong count ends the test here, and
    // the cases after it are not run.
    ASSERT_EQ(o.records.size(), 2u) << c.text;
    EXPECT_EQ(o.records[0].level, base::log::Level::Error);
    EXPECT_EQ(o.records[0].target, PRIMITIVE_TARGET);
    EXPECT_THAT(o.records[0].message, HasSubstr(c.description)) << c.text;
    EXPECT_EQ(o.records[1].level, base::log::Level::Error);
    EXPECT_EQ(o.records[1].target, PRIMITIVE_TARGET);
    // Decoding failures speak through the log alone; a message here as well would tell the user
    // the same thing twice.
    EXPECT_EQ(o.err, "") << c.text;
  }
}

TEST_F(ConfigTest, DecodeFailureRecordsNameTheSourceAndTheText) {
  const std::string text = "[ospf_v2]\nrouter_id = \"10.0.0.1\"\n";
  const std::string path = write_file(text);
  Outcome o = load_path(path);
  ASSERT_EQ(o.records.size(), 2u);
  EXPECT_EQ(o.records[0].message,
            "TOML error parsing config source \"" + path + "\": missing field `area` for key `ospf_v2` at line 1 column 1");
  // The text is quoted in escaped form: its line ends appear as backslash and n, its quotes with a
  // backslash before them. The one real line break in the record is the one after "string", and
  // format_line turns that into a continuation line.
  EXPECT_EQ(o.records[1].message, "Failed to parse this TOML string\n \"[ospf_v2]\\nrouter_id = \\\"10.0.0.1\\\"\\n\"");
  // As a log line the second record's continuation starts with four blanks.
  EXPECT_THAT(base::log::format_line(o.records[1].level, o.records[1].target, o.records[1].message, false),
              HasSubstr("string\n     \"[ospf_v2]"));
}

TEST_F(ConfigTest, SyntaxAndRepetitionErrorsAreDecodeFailures) {
  struct Case {
    std::string_view text;
    std::string_view description;
  };
  const Case cases[] = {
      // A syntax error on line 7.
      {"[ospf_v2]\nrouter_id = \"10.0.0.1\"\n\n[[ospf_v2.area]]\narea_id = \"0.0.0.0\"\nintf = []\nbroken = = 1\n", "line 7"},
      {"[[ospf_v2.area]]\narea_id = \"0.0.0.0\"\n[[ospf_v2.area.intf]]\nname = \"eth0\"\ncost = 1\ncost = 2\n", "line 6"},
      {"[ospf_v2]\n[ospf_v2]\n", "line 2"},
      {"[ospf_v2\n", "line 1"},
  };
  for (const auto& c : cases) {
    Outcome o = load(c.text);
    EXPECT_EQ(o.status, std::optional<int>(255)) << c.text;
    ASSERT_EQ(o.records.size(), 2u) << c.text;
    EXPECT_THAT(o.records[0].message, HasSubstr(c.description)) << o.records[0].message;
    // Looks for a backslash followed by n, the escaped line end. Each text here has at least one,
    // so finding it shows that the second record really quotes the file.
    EXPECT_THAT(o.records[1].message, HasSubstr("\\n")) << c.text;
  }
}

// A big file's decode failure quotes the line it names, cut around the
// column when the line is long, with "..." where the text goes on, never
// the whole text (a small file is quoted whole, as above). A value quoted
// in the first record is cut too.
TEST_F(ConfigTest, DecodeFailureOfABigFileQuotesABoundedExcerpt) {
  // All sizes below derive from the loader's own limit, so the test still holds if that limit
  // changes.
  const std::size_t MAX = quarnrtd::toml_decode::MAX_EXCERPT_BYTES;
  const std::string HEAD = "Failed to parse this TOML string\n ";
  // Comment lines of 10 bytes, added until the text is more than four times the excerpt limit.
  // They change nothing in what the file means but make it too big to be quoted whole.
  std::string pad;
  while (pad.size() <= 4 * MAX) pad += "# padding\n";
  const std::string VALID = "[[ospf_v2.area]]\narea_id = \"0.0.0.0\"\nintf = []\n";
  // One dotted key of 100,000 parts, 199,999 bytes long. It is refused for its depth near the
  // start of the line, so the excerpt begins at the line's first byte and has "..." at its end
  // only.
  std::string deep = "x";
  for (int i = 0; i < 99999; ++i) deep += ".x";
  // 2000 characters of two bytes each, 4000 bytes in all, so a cut made at an arbitrary byte could
  // fall inside a character.
  std::string accents;
  for (int i = 0; i < 2000; ++i) accents += "\u00e9";
  struct Case {
    std::string what;
    std::string text;
    std::string excerpt;  // the whole excerpt, or a part of it after '~'
  };
  const Case cases[] = {
      {"syntax error mid-file", pad + "broken = = 1\n" + pad + VALID, "...\"broken = = 1\"..."},
      {"type error on the last line", "[ospf_v2]\n" + pad + "router_id = 5", "...\"router_id = 5\""},
      // Nested too deep at column 256 of a 200 KB line: the window begins
      // with the line.
      {"long first line", deep + " = 1\n" + VALID, "\"" + deep.substr(0, MAX) + "\"..."},
      // Two-byte characters: the cuts fall between characters.
      {"long line of accents", VALID + "s = \"" + accents + "\" x\n" + pad, "~\\\" x\"..."},
  };
  for (const auto& c : cases) {
    Outcome o = load(c.text);
    EXPECT_EQ(o.status, std::optional<int>(255)) << c.what;
    ASSERT_EQ(o.records.size(), 2u) << c.what;
    const std::string& m = o.records[1].message;
    ASSERT_THAT(m, ::testing::StartsWith(HEAD)) << c.what;
    const std::string excerpt = m.substr(HEAD.size());
    // After '~' only the start and the end are checked. Where the front cut falls depends on the
    // limit and on the character boundaries, so the exact excerpt is not written out; it has to
    // begin with "..." because text was left off there.
    if (c.excerpt.starts_with('~')) {
      EXPECT_THAT(excerpt, ::testing::StartsWith("...\"")) << c.what;
      EXPECT_THAT(excerpt, ::testing::EndsWith(c.excerpt.substr(1))) << c.what;
    } else {
      EXPECT_EQ(excerpt, c.excerpt) << c.what;
    }
    // The limit holds for the quoted text, and 16 bytes leave room for what is put around it: two
    // quotes and two "..." make 8, and the escaped quote in the line of accents adds one more.
    EXPECT_LE(excerpt.size(), MAX + 16) << c.what;
    // A character cut in half would no longer be valid UTF-8 and would turn up as the replacement
    // character, here in its escaped form.
    EXPECT_THAT(excerpt, ::testing::Not(HasSubstr("\\u{fffd}"))) << c.what;
  }
  {
    const std::string text = "[[ospf_v2.area]]\narea_id = \"0.0.0.0\"\n[[ospf_v2.area.intf]]\nname = \"e\"\ncost = \"" +
                             std::string(100000, 'c') + "\"\n";
    Outcome o = load(text);
    ASSERT_EQ(o.records.size(), 2u);
    EXPECT_THAT(o.records[0].message,
                HasSubstr(": invalid type: string \"" + std::string(quarnrtd::toml_decode::MAX_QUOTED_VALUE_BYTES, 'c') +
                          "\"..., expected u16 for key `ospf_v2.area.intf.cost` at line 5 column 8"));
    EXPECT_LE(o.records[0].message.size(), 400u);
  }
}

// Keys and values nested past 128 levels are refused before the TOML
// reader parses them (it runs out of stack some tens of thousands of levels
// down), header, key and brackets added up; what only looks deep, inside
// strings, quoted keys and comments, is not counted.
TEST_F(ConfigTest, NestingPastTheLimitIsADecodeFailure) {
  auto rep = [](std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  const std::string VALID = "[[ospf_v2.area]]\narea_id = \"0.0.0.0\"\nintf = []\n";
  // Brackets, braces and dots by the thousand in places where they are plain text: a comment, a
  // basic string with escaped quotes, a literal string, both multi-line kinds and one quoted key.
  // The quotes inside test that the string's end is found correctly. The line s4 closes with five
  // quotes, of which TOML takes the first two as content and the last three as the end.
  const std::string LOOKS_DEEP =
      "# " + rep(".[{", 10000) + "\n" +
      "s1 = \"" + rep(".[{\\\"", 10000) + "\"\n" +
      "s2 = '" + rep(".[{\"", 10000) + "'\n" +
      "s3 = \"\"\"\n" + rep("..[{\\\"}\"\"\n", 500) + "\"\"\"\n" +
      "s4 = '''" + rep("..'[{", 500) + "'''''\n" +
      "\"" + rep("a.", 10000) + "\" = 1\n" +
      "f = [1.5, 2.5, { g = 1.5 }]\n";
  struct Case {
    std::string text;
    std::string failure;  // the start of the description; empty: the file loads
  };
  // In x.x.x each part after the first adds two columns, so the dot that opens part 129 is at
  // column 256, and a leading "[" moves it to 257. A "[[" header counts one level more than its
  // parts: the dot that opens part 128 already makes 129, at column 2 + 254 = 256. For the arrays,
  // x is one level and the 128th bracket, at column 4 + 128 = 132, is level 129. In the mixed case
  // 60 + 60 + 9 = 129, reached at the ninth bracket.
  const Case cases[] = {
      // A dotted key of 100,000 parts (200 KB), and the same as headers.
      {"x" + rep(".x", 99999) + " = 1\n" + VALID, "keys and values nest deeper than 128 levels at line 1 column 256"},
      {VALID + "[x" + rep(".x", 99999) + "]\n", "keys and values nest deeper than 128 levels at line 4 column 257"},
      {VALID + "[[x" + rep(".x", 99999) + "]]\n", "keys and values nest deeper than 128 levels at line 4 column 256"},
      // Inline tables (a key and a table each level) and arrays.
      {"x = " + rep("{y=", 200) + "1" + rep("}", 200) + "\n", "keys and values nest deeper than 128 levels at line 1 column 196"},
      {"x = " + rep("[", 200) + rep("]", 200) + "\n", "keys and values nest deeper than 128 levels at line 1 column 132"},
      // 60 header parts, 60 key parts and 9 arrays: each far below the
      // limit, together past it.
      {"[h" + rep(".h", 59) + "]\nk" + rep(".k", 59) + " = " + rep("[", 9) + rep("]", 9) + "\n",
       "keys and values nest deeper than 128 levels at line 2 column 131"},
      // At the limit, and deep only in appearance.
      {"x" + rep(".x", 127) + " = 1\n" + VALID, ""},
      {LOOKS_DEEP + VALID, ""},
  };
  for (const auto& c : cases) {
    Outcome o = load(c.text);
    if (c.failure.empty()) {
      // Failure output is cut to 200 characters here and below, as some of these texts are 200 KB
      // long.
      EXPECT_TRUE(o.config) << c.text.substr(0, 200) << o.err;
      continue;
    }
    EXPECT_EQ(o.status, std::optional<int>(255)) << c.text.substr(0, 200);
    ASSERT_EQ(o.records.size(), 2u) << c.text.substr(0, 200);
    EXPECT_THAT(o.records[0].message, HasSubstr(": " + c.failure)) << o.records[0].message.substr(0, 300);
    EXPECT_THAT(o.records[1].message, ::testing::StartsWith("Failed to parse this TOML string"));
    // The 200 KB line is quoted only around the failure.
    EXPECT_LE(o.records[1].message.size(), quarnrtd::toml_decode::MAX_EXCERPT_BYTES + 64);
  }
}

// ------------------------------------------------------------ loading

TEST_F(ConfigTest, LoadsWithoutOspf) {
  // No OSPF section means no failure: the load succeeds, its debug record says None, and a lookup
  // finds no interface.
  Outcome o = load("[bgp]\nasn = 1\n");
  ASSERT_TRUE(o.config);
  EXPECT_FALSE(o.config->ospf_v2);
  EXPECT_TRUE(o.has_record(base::log::Level::Debug, CONFIG_TARGET, "New Config { ospf_v2: None }"));
  EXPECT_FALSE(o.config->ospf_intf_conf_match("eth0"));
}

TEST_F(ConfigTest, FullExampleLoads) {
  Outcome o = load(FULL_EXAMPLE);
  ASSERT_TRUE(o.config) << o.err;
  const auto& v2 = *o.config->ospf_v2;
  EXPECT_EQ(base::to_debug(v2.router_id), "Some(RouterId(10.0.0.1))");
  EXPECT_EQ(v2.router_class.text(), "ABR");
  ASSERT_EQ(v2.redistribute.size(), 1u);
  EXPECT_EQ(base::to_debug(v2.redistribute[0]),
            "OspfRedist { origin: Kernel(Connected), path_type_e1: false, metric: Metric(20) }");
  EXPECT_EQ(base::to_debug(v2.areas[1]),
            "OspfArea { area_id: AreaId(0.0.0.1), summary: Some(OspfSummary { range: 10.1.0.0/16, metric: Metric(100) }), "
            "intfs: [OspfIntf { name: \"eth1\", cost: Cost(10), priority: 1, hello_interval: 10s, dead_interval: 40s }] }");
  EXPECT_TRUE(o.has_record(base::log::Level::Debug, CONFIG_TARGET, "New Config { ospf_v2: Some(OspfV2 { router_id:"));
  // The assignment goes through the JSON conversion of the loaded entry. That form is shorter than
  // the debug form: it has the origin's variant name, without the Connected part, the metric or
  // the path type.
  nlohmann::ordered_json j = v2.redistribute[0];
  EXPECT_EQ(j.dump(), R"({"origin":"Kernel"})");
}

// Interface values after loading: defaults and bounds.
TEST_F(ConfigTest, InterfaceValues) {
  struct Case {
    std::string_view keys;
    std::string_view debug;
  };
  // With no dead interval in the file it becomes four times the hello interval. The 16384 case is
  // the first product past 16 bits, 4 * 16384 = 65536, and 4 * 65535 = 262140 is the largest, so
  // the product has to be computed and kept in a wider type than the u16 the hello interval is
  // read as. A dead interval that is given is kept as it is, down to one above the hello interval.
  const Case cases[] = {
      {"", "OspfIntf { name: \"eth0\", cost: Cost(10), priority: 1, hello_interval: 10s, dead_interval: 40s }"},
      {"hello_interval = 16384\n", "OspfIntf { name: \"eth0\", cost: Cost(10), priority: 1, hello_interval: 16384s, dead_interval: 65536s }"},
      {"hello_interval = 65535\n", "OspfIntf { name: \"eth0\", cost: Cost(10), priority: 1, hello_interval: 65535s, dead_interval: 262140s }"},
      {"hello_interval = 10\ndead_interval = 11\n", "OspfIntf { name: \"eth0\", cost: Cost(10), priority: 1, hello_interval: 10s, dead_interval: 11s }"},
      {"dead_interval = 11\n", "OspfIntf { name: \"eth0\", cost: Cost(10), priority: 1, hello_interval: 10s, dead_interval: 11s }"},
      {"dead_interval = 4294967295\n", "OspfIntf { name: \"eth0\", cost: Cost(10), priority: 1, hello_interval: 10s, dead_interval: 4294967295s }"},
      {"priority = 0\ncost = 65535\n", "OspfIntf { name: \"eth0\", cost: Cost(65535), priority: 0, hello_interval: 10s, dead_interval: 40s }"},
      {"priority = 255\ncost = 1\nhello_interval = 1\n", "OspfIntf { name: \"eth0\", cost: Cost(1), priority: 255, hello_interval: 1s, dead_interval: 4s }"},
  };
  for (const auto& c : cases) {
    // Ends inside the interface table, so the keys of the case are read as keys of eth0.
    std::string text = "[[ospf_v2.area]]\narea_id = \"0.0.0.0\"\n[[ospf_v2.area.intf]]\nname = \"eth0\"\n";
    text += c.keys;
    Outcome o = load(text);
    ASSERT_TRUE(o.config) << c.keys << o.err;
    EXPECT_EQ(base::to_debug(o.config->ospf_v2->areas[0].intfs[0]), c.debug);
  }
}

// Values at the edge of what loads. A redistribution metric may be 0 and at most 16777215 (one
// more is refused, see SemanticFailuresEndWithStatus101), while a summary metric may use all 32
// bits. Two redistribute entries with the same origin are accepted. So are the names "eth0" and
// "^eth", though both match eth0, because duplicates are found by comparing the names as text.
TEST_F(ConfigTest, AcceptedBoundaryValues) {
  Outcome o = load(R"([ospf_v2]
router_id = "0.0.0.1"
[[ospf_v2.redistribute]]
origin = "kernel-static"
metric = 16777215
metric_type = 1
[[ospf_v2.redistribute]]
origin = "kernel-static"
metric = 0
metric_type = 2
[[ospf_v2.area]]
area_id = "255.255.255.255"
summary = { range = "10.1.2.3/32", metric = 4294967295 }
intf = [{ name = "eth0" }, { name = "^eth" }]
)");
  ASSERT_TRUE(o.config) << o.err;
  const auto& v2 = *o.config->ospf_v2;
  EXPECT_EQ(base::to_debug(v2.router_id), "Some(RouterId(0.0.0.1))");
  EXPECT_EQ(base::to_debug(v2.redistribute),
            "[OspfRedist { origin: Kernel(Static), path_type_e1: true, metric: Metric(16777215) }, "
            "OspfRedist { origin: Kernel(Static), path_type_e1: false, metric: Metric(0) }]");
  EXPECT_EQ(base::to_debug(v2.areas[0].summary), "Some(OspfSummary { range: 10.1.2.3/32, metric: Metric(4294967295) })");
  EXPECT_EQ(v2.areas[0].intfs.size(), 2u);
}

TEST_F(ConfigTest, RouterClassFollowsTheAreas) {
  struct Case {
    std::vector<std::string_view> ids;
    std::string_view cls;
  };
  const Case cases[] = {
      {{"0.0.0.0", "0.0.0.1"}, "ABR"},
      {{"0.0.0.1", "0.0.0.0"}, "ABR"},
      {{"0.0.0.1"}, "IR"},
      {{"0.0.0.0"}, "IR"},
      {{"0.0.0.1", "0.0.0.2"}, "EMPTY"},
  };
  for (const auto& c : cases) {
    std::string text;
    for (auto id : c.ids) text += fmt::format("[[ospf_v2.area]]\narea_id = \"{}\"\nintf = []\n", id);
    Outcome o = load(text);
    ASSERT_TRUE(o.config) << text << o.err;
    EXPECT_EQ(o.config->ospf_v2->router_class.text(), c.cls) << text;
  }
  // The rule alone: an empty list and repeated ids give IR.
  EXPECT_EQ(Config::get_router_class({}), packet::ospf::RouterClass::IR);
  quarnrtd::config::OspfArea a0, a1;
  a1.area_id = packet::ospf::AreaId::from_u32(1);
  EXPECT_EQ(Config::get_router_class({a1, a1}), packet::ospf::RouterClass::IR);
  EXPECT_EQ(Config::get_router_class({a0, a1, a1}), packet::ospf::RouterClass::ABR);
}

// Every semantic failure: status 101 with its message on standard error,
// checked in the loader's order.
TEST_F(ConfigTest, SemanticFailuresEndWithStatus101) {
  // AREA0 leaves `intf` to the case, because the key is required and an area without it would fail
  // in decoding with 255 before any check made here is reached.
  const std::string AREA0 = "[[ospf_v2.area]]\narea_id = \"0.0.0.0\"\n";
  const std::string INTF = AREA0 + "[[ospf_v2.area.intf]]\nname = \"eth0\"\n";
  const std::string REDIST_HEAD = "[[ospf_v2.redistribute]]\n";
  struct Case {
    std::string text;
    std::string message;
  };
  // Several cases hold two faults, and the message shows which check runs first: hello interval
  // before cost, origin before metric type, metric type before metric. With metric_type 0 and
  // metric 16777216, for instance, the type is reported. The dead interval of 40 beside a hello
  // interval of 0 is there to pass the decoder's comparison, so that the loader is the one to
  // refuse the zero.
  const Case cases[] = {
      {"[[ospf_v2.area]]\narea_id = \"0\"\nintf = []\n", "Could not parse area, area id 0, 'invalid IP address syntax'"},
      {"[[ospf_v2.area]]\narea_id = \"1.2.3\"\nintf = []\n", "Could not parse area, area id 1.2.3, 'invalid IP address syntax'"},
      {AREA0 + "summary = { range = \"10.1.0.0\", metric = 1 }\nintf = []\n",
       "Could not parse summary range 10.1.0.0, 'invalid IPv4 prefix syntax'"},
      {AREA0 + "summary = { range = \"10.1.0.0/33\", metric = 1 }\nintf = []\n",
       "Could not parse summary range 10.1.0.0/33, 'invalid IPv4 prefix syntax'"},
      {INTF + "hello_interval = 0\ndead_interval = 40\n", "Config: \"eth0\" OSPF interface hello interval must be > 0"},
      {INTF + "hello_interval = 0\ncost = 0\n", "Config: \"eth0\" OSPF interface hello interval must be > 0"},
      {INTF + "cost = 0\n", "Config: \"eth0\" OSPF interface cost must be > 0"},
      {"[ospf_v2]\nrouter_id = \"10.0.0\"\n" + INTF,
       "Could not parse router id, router_id 10.0.0, 'invalid IP address syntax'"},
      {"[ospf_v2]\nrouter_id = \"10.0.0.300\"\n" + INTF,
       "Could not parse router id, router_id 10.0.0.300, 'invalid IP address syntax'"},
      {INTF + REDIST_HEAD + "origin = \"Kernel-Static\"\nmetric = 1\nmetric_type = 7\n",
       "Unknown redistribute origin \"Kernel-Static\""},
      {INTF + REDIST_HEAD + "origin = \"kernel-static\"\nmetric = 16777216\nmetric_type = 0\n",
       "Unknown External metric type 0"},
      {INTF + REDIST_HEAD + "origin = \"kernel-connected\"\nmetric = 16777216\nmetric_type = 2\n",
       "Metric too large Metric(16777216) > Metric(16777215)"},
      // Areas are converted before the router id; interfaces before the
      // redistribution settings.
      {"[ospf_v2]\nrouter_id = \"bad\"\n" + AREA0 + "intf = []\n[[ospf_v2.area]]\narea_id = \"x\"\nintf = []\n",
       "Could not parse area, area id x, 'invalid IP address syntax'"},
      {INTF + "cost = 0\n" + REDIST_HEAD + "origin = \"bad\"\nmetric = 1\nmetric_type = 1\n",
       "Config: \"eth0\" OSPF interface cost must be > 0"},
      // Within an area the summary comes before the interfaces.
      {AREA0 + "summary = { range = \"bad\", metric = 1 }\n[[ospf_v2.area.intf]]\nname = \"eth0\"\ncost = 0\n",
       "Could not parse summary range bad, 'invalid IPv4 prefix syntax'"},
  };
  for (const auto& c : cases) {
    Outcome o = load(c.text);
    EXPECT_EQ(o.status, std::optional<int>(101)) << c.text;
    // Compares all of standard error, so a second message after the first would fail the test too:
    // the loader has to stop at the first fault.
    EXPECT_EQ(o.err, c.message + "\n") << c.text;
  }
}

// These checks run on the finished OspfV2, after each value has been converted. The exit message
// therefore prints both forms, the file model before " -> " and the loaded form after it, while
// the reason is given in a warning record.
TEST_F(ConfigTest, SanityCheckFailures) {
  {
    Outcome o = load("[ospf_v2]\narea = []\n");
    EXPECT_EQ(o.status, std::optional<int>(101));
    EXPECT_EQ(o.err,
              "OSPF Sanity check failed OspfV2 { router_id: None, redistribute: None, area: [] } -> "
              "OspfV2 { router_id: None, router_class: IR, redistribute: [], areas: [] }\n");
    EXPECT_TRUE(o.has_record(base::log::Level::Warn, CONFIG_TARGET,
                             "Sanity Check: Areas is empty OspfV2 { router_id: None, router_class: IR, redistribute: [], areas: [] }"));
  }
  {
    Outcome o = load(
        "[[ospf_v2.area]]\narea_id = \"0.0.0.1\"\nintf = []\n"
        "[[ospf_v2.area]]\narea_id = \"0.0.0.1\"\nintf = []\n"
        "[[ospf_v2.area]]\narea_id = \"0.0.0.1\"\nintf = []\n");
    EXPECT_EQ(o.status, std::optional<int>(101));
    EXPECT_THAT(o.err, ::testing::StartsWith("OSPF Sanity check failed OspfV2 { router_id: None, redistribute: None, area: [OspfArea {"));
    // The id occurs three times, which makes two repeats, yet one record is written: the check
    // stops at the first duplicate it meets.
    EXPECT_EQ(o.count_records("Sanity Check: Duplicate entry for AreaId(0.0.0.1) in OspfV2 { "), 1u);
    EXPECT_TRUE(o.has_record(base::log::Level::Warn, CONFIG_TARGET, "Sanity Check: Duplicate entry"));
  }
  {
    // Names are compared across areas, not just within one. Going through the list, eth0 in the
    // second area is the first name seen before; the repeat of eth1 comes later and is not
    // reported, hence one record in all and it names eth0.
    Outcome o = load(
        "[[ospf_v2.area]]\narea_id = \"0.0.0.0\"\nintf = [{ name = \"eth0\" }]\n"
        "[[ospf_v2.area]]\narea_id = \"0.0.0.1\"\nintf = [{ name = \"eth1\" }, { name = \"eth0\" }, { name = \"eth1\" }]\n");
    EXPECT_EQ(o.status, std::optional<int>(101));
    EXPECT_THAT(o.err, HasSubstr(" -> OspfV2 { router_id: None, router_class: ABR, "));
    EXPECT_EQ(o.count_records("Sanity Check: Duplicate entry"), 1u);
    EXPECT_EQ(o.count_records("Sanity Check: Duplicate entry for \"eth0\" in OspfV2 { "), 1u);
  }
  {
    // The same name twice in one area.
    Outcome o = load("[[ospf_v2.area]]\narea_id = \"0.0.0.0\"\nintf = [{ name = \"^e\" }, { name = \"^e\" }]\n");
    EXPECT_EQ(o.status, std::optional<int>(101));
    EXPECT_EQ(o.count_records("Sanity Check: Duplicate entry for \"^e\""), 1u);
  }
}

// Only a regular file of at most 1 MiB is read, a symbolic link followed;
// anything else ends the start-up at once, naming the file and why. A FIFO
// that were opened for a blocking read would hang the start-up for good,
// and /dev/zero would be read until memory runs out.
TEST_F(ConfigTest, OnlyARegularFileWithinTheLimitIsRead) {
  const std::string GOOD = "[[ospf_v2.area]]\narea_id = \"0.0.0.0\"\nintf = []\n";
  const std::size_t LIMIT = quarnrtd::toml_decode::MAX_CONFIG_FILE_BYTES;
  // The expected message below has 1048576 written out, so a changed limit should stop the test
  // here with a clear reason.
  ASSERT_EQ(LIMIT, 1024u * 1024u);
  // Builds a loadable file of exactly `size` bytes: GOOD, a '#', the filler and a line end, the
  // two single characters being the 2 in the subtraction. `size` has to be at least GOOD.size() +
  // 2, or the unsigned subtraction wraps around.
  auto padded = [&](std::size_t size) { return GOOD + "#" + std::string(size - GOOD.size() - 2, 'x') + "\n"; };
  const std::string good = write_file(GOOD, "good.toml");
  const std::string fifo = (dir.path() / "fifo.toml").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The target is stored without being looked at, so the same helper makes the link to nothing.
  auto link = [&](const std::string& target, std::string_view name) {
    const fs::path p = dir.path() / name;
    fs::create_symlink(target, p);
    return p.string();
  };
  const std::string sub = (dir.path() / "sub").string();
  fs::create_directory(sub);
  struct Case {
    std::string what;
    std::string path;
    std::string err;  // empty: the file loads
  };
  // The links and files are created while this table is being initialized, and all of them exist
  // by the time the loop starts. That is why each has a name of its own.
  const Case cases[] = {
      {"regular file", good, ""},
      {"link to a regular file", link(good, "link.toml"), ""},
      {"exactly at the limit", write_file(padded(LIMIT), "at.toml"), ""},
      {"one byte over", write_file(padded(LIMIT + 1), "over.toml"),
       "couldn't read PATH: larger than 1048576 bytes, the most a configuration file may hold"},
      {"link to /dev/zero", link("/dev/zero", "zero.toml"),
       "couldn't read PATH: not a regular file (a character device)"},
      {"FIFO", fifo, "couldn't read PATH: not a regular file (a FIFO)"},
      {"directory", sub, "couldn't read PATH: not a regular file (a directory)"},
      {"missing", (dir.path() / "missing.toml").string(), "couldn't open PATH: entity not found"},
      {"link to nothing", link((dir.path() / "gone").string(), "dangling.toml"),
       "couldn't open PATH: a symbolic link to nothing"},
  };
  for (const auto& c : cases) {
    Outcome o = load_path(c.path);
    if (c.err.empty()) {
      EXPECT_TRUE(o.config) << c.what << ": " << o.err;
      continue;
    }
    std::string err = c.err;
    // The directory's name differs from run to run, so the expected texts hold PATH and the real
    // path goes in here. For a link this is the path of the link, which is the name the user gave,
    // not that of its target.
    err.replace(err.find("PATH"), 4, c.path);
    EXPECT_EQ(o.status, std::optional<int>(101)) << c.what;
    EXPECT_EQ(o.err, err + "\n") << c.what;
    // Nothing is logged when the file cannot be read; the message on standard error is the whole
    // report, unlike a decoding failure.
    EXPECT_TRUE(o.records.empty()) << c.what;
  }
}

// The bound holds on what the reads return, not on the size a stat gave:
// a /proc file says it holds 0 bytes, as a file that grows once read
// would have said less than it holds.
TEST_F(ConfigTest, ReadIsBoundedWhateverTheStatSaid) {
  // Starts with content so that the test can see it cleared: after a refusal the caller must find
  // neither its old text nor the part read before the limit was passed.
  std::string text = "left over";
  auto failure = quarnrtd::toml_decode::read_config_file("/proc/self/status", text, 16);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->kind, quarnrtd::toml_decode::FileFailure::Kind::Refused);
  EXPECT_EQ(failure->message, "couldn't read /proc/self/status: larger than 16 bytes, the most a configuration file "
                              "may hold");
  EXPECT_EQ(text, "");
  // The result is empty on success, so false means that the file was read. Called without a limit,
  // the same file fits.
  EXPECT_FALSE(quarnrtd::toml_decode::read_config_file("/proc/self/status", text));
  EXPECT_THAT(text, HasSubstr("Pid:"));
}

TEST_F(ConfigTest, FileThatCannotBeRead) {
  {
    // Not UTF-8: refused before the TOML reader sees it.
    std::string path = write_file("[ospf_v2]\n# caf\xe9\narea = []\n");
    Outcome o = load_path(path);
    // Status 101 and an empty log show that the bytes were refused while reading and that no
    // decoding was tried. The byte e9 would open a three-byte sequence in UTF-8, but a line end
    // follows it.
    EXPECT_EQ(o.status, std::optional<int>(101));
    EXPECT_EQ(o.err, "couldn't read " + path + ": stream did not contain valid UTF-8\n");
    EXPECT_TRUE(o.records.empty());
  }
  {
    // An overlong encoding and a surrogate are not UTF-8 either.
    for (std::string_view bad : {std::string_view("# \xc0\xaf\n"), std::string_view("# \xed\xa0\x80\n")}) {
      // Both have the bit pattern of UTF-8 sequences and still have to be refused: c0 af spells
      // '/' (2f) in two bytes where one is enough, and ed a0 80 stands for d800, which lies in the
      // surrogate range.
      Outcome o = load(bad);
      EXPECT_EQ(o.status, std::optional<int>(101));
      EXPECT_THAT(o.err, HasSubstr("stream did not contain valid UTF-8"));
    }
  }
  {
    // Valid multi-byte UTF-8 in a comment and a name is fine.
    Outcome o = load("# café ☃ 𝄞\n[[ospf_v2.area]]\narea_id = \"0.0.0.0\"\nintf = [{ name = \"é0\" }]\n");
    ASSERT_TRUE(o.config) << o.err;
    EXPECT_EQ(o.config->ospf_v2->areas[0].intfs[0].name, "é0");
  }
}

// The interface name is full of the characters that steer the layout: comma, braces, parentheses,
// brackets and escaped quotes. Inside a quoted string they must not start a new line or change the
// indent, so the name has to come out on one line.
TEST_F(ConfigTest, PrettyForm) {
  Outcome o = load(R"([ospf_v2]
router_id = "10.0.0.1"
[[ospf_v2.redistribute]]
origin = "kernel-static"
metric = 20
metric_type = 1
[[ospf_v2.area]]
area_id = "0.0.0.1"
summary = { range = "10.1.0.0/16", metric = 100 }
intf = [{ name = "e, {x} (y) [z] \"q\"" }]
[[ospf_v2.area]]
area_id = "0.0.0.2"
intf = []
)");
  ASSERT_TRUE(o.config) << o.err;
  const std::string expected = R"(Config {
    ospf_v2: Some(
        OspfV2 {
            router_id: Some(
                RouterId(
                    10.0.0.1,
                ),
            ),
            router_class: EMPTY,
            redistribute: [
                OspfRedist {
                    origin: Kernel(
                        Static,
                    ),
                    path_type_e1: true,
                    metric: Metric(
                        20,
                    ),
                },
            ],
            areas: [
                OspfArea {
                    area_id: AreaId(
                        0.0.0.1,
                    ),
                    summary: Some(
                        OspfSummary {
                            range: 10.1.0.0/16,
                            metric: Metric(
                                100,
                            ),
                        },
                    ),
                    intfs: [
                        OspfIntf {
                            name: "e, {x} (y) [z] \"q\"",
                            cost: Cost(
                                10,
                            ),
                            priority: 1,
                            hello_interval: 10s,
                            dead_interval: 40s,
                        },
                    ],
                },
                OspfArea {
                    area_id: AreaId(
                        0.0.0.2,
                    ),
                    summary: None,
                    intfs: [],
                },
            ],
        },
    ),
})";
  EXPECT_EQ(o.config->to_pretty(), expected);
  EXPECT_EQ(Config{}.to_pretty(), "Config {\n    ospf_v2: None,\n}");
  // Start-up logs it as one record whose continuation lines start with four
  // blanks.
  std::string line = base::log::format_line(base::log::Level::Debug, "quarnrtd",
                                            "Config from file is: " + Config{}.to_pretty(), false);
  // The four blanks come on top of the form's own indent: ospf_v2 goes from 4 to 8, and the
  // closing brace from 0 to 4.
  EXPECT_EQ(line, "[DEBUG quarnrtd] Config from file is: Config {\n        ospf_v2: None,\n    }\n");
}

// Keys the daemon does not know are ignored, each named once in a warning
// with its path and the position of its value: a misspelt table, a key spelt as another
// daemon spells it, a typo inside a list of records. The file loads as if
// they were not there.
TEST_F(ConfigTest, UnknownTablesAndKeysAreNamedOnce) {
  // Each occurrence gets its warning, so the same typo in two interfaces is reported twice, with
  // different columns. In the interface list the value 5 is the 42nd character of its line and the
  // value 6 the 80th. For a table the place is that of its header, column 1. The list has to match
  // in number and order, and the empty list for FULL_EXAMPLE shows that known keys cause no
  // warning.
  struct Case {
    std::string text;
    std::vector<std::string> warned;
  } cases[] = {
      {"[ospfv2]\nrouter_id = \"10.0.0.1\"\n",
       {"unknown table `ospfv2` at line 1 column 1, ignored"}},
      {"[ospf_v2]\nrouter-id = \"10.0.0.1\"\n[[ospf_v2.area]]\narea_id = \"0.0.0.0\"\nintf = [{ name = \"e0\", "
       "hello_intervall = 5 }, { name = \"e1\", hello_intervall = 6 }]\n",
       {"unknown key `ospf_v2.router-id` at line 2 column 13, ignored",
        "unknown key `ospf_v2.area.intf.hello_intervall` at line 5 column 42, ignored",
        "unknown key `ospf_v2.area.intf.hello_intervall` at line 5 column 80, ignored"}},
      {"[ospf_v2]\n[[ospf_v2.area]]\narea_id = \"0.0.0.0\"\nintf = []\n[ospf_v2.area.summary]\nrange = "
       "\"10.1.0.0/16\"\nmetric = 1\nnote = \"x\"\n",
       {"unknown key `ospf_v2.area.summary.note` at line 8 column 8, ignored"}},
      {std::string(FULL_EXAMPLE), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Outcome o = load(c.text);
    ASSERT_TRUE(o.config) << o.err;
    std::vector<std::string> warned;
    for (const auto& r : o.records) {
      // Cuts off what stands before "unknown". A warning without that word makes find return npos,
      // and substr then throws, so an unrelated warning fails the test and is not silently
      // dropped.
      if (r.level == base::log::Level::Warn) warned.push_back(r.message.substr(r.message.find("unknown")));
    }
    EXPECT_EQ(warned, c.warned);
  }
  // A misspelt section name leaves the router without OSPF: the load succeeds with ospf_v2 empty,
  // and the warning is the one sign of it.
  Outcome o = load("[ospfv2]\n");
  EXPECT_FALSE(o.config->ospf_v2);
}

TEST_F(ConfigTest, ExampleFileLoads) {
  // The example shipped with the sources.
  const fs::path example = testutil::source_file("etc/ospfv2.toml");
  Outcome o = load_path(example.string());
  ASSERT_TRUE(o.config) << o.err << o.status.value_or(0);
  ASSERT_TRUE(o.config->ospf_v2);
  // As shipped it is safe to start: no fixed router id, nothing
  // redistributed, one area, an interface name that must be edited.
  const auto& v2 = *o.config->ospf_v2;
  EXPECT_FALSE(v2.router_id);
  EXPECT_TRUE(v2.redistribute.empty());
  ASSERT_EQ(v2.areas.size(), 1u);
  ASSERT_EQ(v2.areas[0].intfs.size(), 1u);
  EXPECT_EQ(v2.areas[0].intfs[0].name, "CHANGE-ME");
  // Every key of the file appears in it, the optional parts commented out.
  std::ifstream f(example);
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  for (std::string_view key : {"router_id =", "origin =", "metric_type =", "area_id =", "summary =", "range =",
                               "name =", "cost =", "priority =", "hello_interval =", "dead_interval ="}) {
    EXPECT_THAT(text, HasSubstr(key));
  }
}

// ------------------------------------------------------------ name matching

TEST(IntfNameMatch, SingleNames) {
  base::log::Capture cap;
  struct Case {
    std::string_view os, conf;
    // Length of the name part that matched. 0 is a match, just the weakest one, and differs from
    // nullopt, which means no match.
    std::optional<std::size_t> len;
  };
  // Without '^' the whole name has to be equal, case included: "eth0" does not match eth0.100.
  // With one '^' the text after it is a prefix of the OS name: "^eth0" matches eth0.100 with
  // length 4, and "^" matches any name with length 0. What stands before the '^' is not compared,
  // so "eth^x" matches x0 with length 1. A second '^' makes the pattern match nothing.
  const Case cases[] = {
      {"eth0", "eth0", 4},     {"Eth0", "eth0", std::nullopt}, {"eth0", "^ETH", std::nullopt},
      {"eth0", "^eth", 3},     {"eth0.100", "eth0", std::nullopt}, {"eth0.100", "^eth0", 4},
      {"eth0", "^", 0},        {"", "^", 0},                   {"eth", "^eth0", std::nullopt},
      {"eth0", "^eth^0", std::nullopt}, {"eth0", "eth^0", std::nullopt}, {"x0", "eth^x", 1},
      {"eth0", "", std::nullopt}, {"", "", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quarnrtd::config::intf_name_match(c.os, c.conf), c.len) << c.os << " " << c.conf;
  }
  EXPECT_TRUE(cap.contains("Starts with match \"eth0.100\" against \"eth0\""));
  EXPECT_EQ(cap.count("\"^eth^0\" has multiple '^' chars"), 1u);
}

// Builds a Config without the loader, so its checks do not run and patterns such as "^eth^0" or
// areas without interfaces can be used. Areas and names keep the order given, which matters
// because the first of two equally long matches wins. The other interface fields stay at their
// defaults.
Config make_config(std::vector<std::pair<std::uint32_t, std::vector<std::string>>> areas) {
  quarnrtd::config::OspfV2 v2;
  for (auto& [id, names] : areas) {
    quarnrtd::config::OspfArea a;
    a.area_id = packet::ospf::AreaId::from_u32(id);
    for (auto& n : names) {
      OspfIntf i;
      i.name = n;
      a.intfs.push_back(i);
    }
    v2.areas.push_back(a);
  }
  return Config{v2};
}

TEST(OspfIntfConfMatch, LongestMatchWins) {
  struct Case {
    std::vector<std::pair<std::uint32_t, std::vector<std::string>>> areas;
    std::string_view os;
    std::optional<std::pair<std::uint32_t, std::string>> want;
    bool tie_warning;
  };
  // For eth0, "^eth" matches 3 characters and "eth0" 4, so the second wins wherever it stands in
  // the file. "^eth0" and "eth0" both match 4: the earlier one is taken and a warning tells of the
  // tie. For lo, "^" has length 0 and loses to "^l" with length 1.
  const Case cases[] = {
      {{{0, {"^eth"}}, {1, {"eth0"}}}, "eth0", {{1, "eth0"}}, false},
      {{{0, {"^eth"}}, {1, {"eth0"}}}, "eth1", {{0, "^eth"}}, false},
      {{{1, {"eth0"}}, {0, {"^eth"}}}, "eth0", {{1, "eth0"}}, false},
      {{{0, {"^eth0"}}, {1, {"eth0"}}}, "eth0", {{0, "^eth0"}}, true},
      {{{0, {"^eth", "^et"}}}, "eth5", {{0, "^eth"}}, false},
      {{{0, {"^et", "^eth"}}}, "eth5", {{0, "^eth"}}, false},
      {{{0, {"^"}}, {1, {"^l"}}}, "lo", {{1, "^l"}}, false},
      {{{0, {"^"}}}, "anything", {{0, "^"}}, false},
      {{{0, {"eth0"}}}, "eth0.100", std::nullopt, false},
      {{{0, {"eth0"}}}, "Eth0", std::nullopt, false},
      {{{0, {}}, {2, {"^eth^0", "eth1"}}}, "eth0", std::nullopt, false},
  };
  for (const auto& c : cases) {
    Config config = make_config(c.areas);
    base::log::Capture cap;
    auto m = config.ospf_intf_conf_match(c.os);
    // Has to be an ASSERT: with equal has_value() results, the test of m below is also enough to
    // read c.want.
    ASSERT_EQ(m.has_value(), c.want.has_value()) << c.os;
    if (m) {
      EXPECT_EQ(m->area_id, packet::ospf::AreaId::from_u32(c.want->first)) << c.os;
      EXPECT_EQ(m->intf->name, c.want->second) << c.os;
    }
    EXPECT_EQ(cap.contains("matches > 1 config interface"), c.tie_warning) << c.os;
    // Counted before the second lookup, which writes its own record into the same capture.
    EXPECT_EQ(cap.count("OspfIntf get using"), 1u);
    // The answer never changes.
    auto again = config.ospf_intf_conf_match(c.os);
    EXPECT_EQ(again.has_value(), m.has_value());
    if (again) {
      // Compares addresses: both lookups have to return the same entry of the Config, not an equal
      // copy.
      EXPECT_EQ(again->intf, m->intf);
    }
  }
}

TEST(OspfIntfConfMatch, Records) {
  Config config = make_config({{0, {"^eth0"}}, {1, {"eth0", "^eth^0"}}});
  {
    base::log::Capture cap;
    auto m = config.ospf_intf_conf_match("eth0");
    ASSERT_TRUE(m);
    // The result points into the Config's own list and owns nothing, so it must not be used after
    // the Config is gone or its interface lists have been changed.
    EXPECT_EQ(m->intf, &config.ospf_v2->areas[0].intfs[0]);
    const OspfIntf& a = config.ospf_v2->areas[0].intfs[0];
    const OspfIntf& b = config.ospf_v2->areas[1].intfs[0];
    // The warning lists the match held so far first and the one that ties with it second.
    EXPECT_TRUE(cap.contains(fmt::format("\"eth0\" matches > 1 config interface {}, {}", base::dbg(a), base::dbg(b))));
    EXPECT_EQ(cap.count("\"^eth^0\" has multiple '^' chars"), 1u);
    // The 4 is the length that "^eth0" matched in eth0. The area id belongs to the interface that
    // was kept, not to the one that tied.
    EXPECT_TRUE(cap.contains(fmt::format("OspfIntf get using \"eth0\", best match is Some((4, AreaId(0.0.0.0), {}))",
                                         base::dbg(a))));
    for (const auto& r : cap.records()) EXPECT_EQ(r.target, CONFIG_TARGET);
  }
  {
    base::log::Capture cap;
    EXPECT_FALSE(config.ospf_intf_conf_match("wlan0"));
    EXPECT_TRUE(cap.contains("OspfIntf get using \"wlan0\", best match is None"));
  }
  {
    // A Config without an OSPF section answers with no match and a debug record, not with a
    // failure.
    base::log::Capture cap;
    EXPECT_FALSE(Config{}.ospf_intf_conf_match("eth0"));
    ASSERT_FALSE(cap.records().empty());
    EXPECT_EQ(cap.records()[0].level, base::log::Level::Debug);
    EXPECT_EQ(cap.records()[0].message, "Attempt to find OspfIntf \"eth0\", but OSPF is not configured");
  }
}

// ------------------------------------------------------------ real exits

class ConfigExitTest : public ::testing::Test {
 protected:
  // In this style gtest starts the test program anew for the child, which runs the test again from
  // its beginning. The child therefore sets up its own directory and file, and the path it prints
  // is not the parent's. No exit hook is set in this fixture, so Config::make really ends the
  // process.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  std::string write_file(std::string_view text) { return dir.write(text, "ospfv2.toml"); }
  testutil::ConfDir dir{"quarnrtd-config-exit"};
};

// With no capture in place the records go to standard error as log lines, where the pattern can
// find them. Five blanks stand before the quote: four that start a continuation line and the one
// that belongs to the message.
TEST_F(ConfigExitTest, UndecodableFileExits255) {
  std::string path = write_file("[ospf_v2.area]\narea_id = \"0.0.0.0\"\n");
  EXPECT_EXIT(Config::make(path), ::testing::ExitedWithCode(255),
              "TOML error parsing config source .*expected a sequence(.|\n)*Failed to parse this TOML string\n     \"");
}

// Anchored at both ends: the message and its line end are all that the child may write to standard
// error.
TEST_F(ConfigExitTest, SemanticFailureExits101) {
  std::string path = write_file("[[ospf_v2.area]]\narea_id = \"0\"\nintf = []\n");
  EXPECT_EXIT(Config::make(path), ::testing::ExitedWithCode(101),
              "^Could not parse area, area id 0, 'invalid IP address syntax'\n$");
}

TEST_F(ConfigExitTest, MissingFileExits101) {
  std::string path = (dir.path() / "nope.toml").string();
  EXPECT_EXIT(Config::make(path), ::testing::ExitedWithCode(101), "couldn't open .*nope.toml: entity not found");
}

}  // namespace

// RouteOrigin lives with the RIB; its forms are checked here because the
// configuration is its first user.
#include "src/rib/route_origin.h"

namespace {

using quarnrtd::rib::RouteOrigin;
using quarnrtd::rib::RouteOriginKernel;

// The debug and the fmt forms name the kernel kind, while variant_name gives a plain "Kernel" and
// so cannot tell static from connected; the JSON form checked in FullExampleLoads is just as
// short. The to_u8 values are distinct for the three origins, and kernel_kind is empty for ospfv2,
// so a caller has to test it before use.
TEST(RouteOrigin, FormsAndValues) {
  EXPECT_EQ(base::to_debug(RouteOrigin::ospfv2()), "Ospfv2");
  EXPECT_EQ(base::to_debug(RouteOrigin::kernel_static()), "Kernel(Static)");
  EXPECT_EQ(fmt::format("{}", RouteOrigin::kernel_connected()), "Kernel(Connected)");
  EXPECT_EQ(RouteOrigin::kernel_static().to_u8(), 0);
  EXPECT_EQ(RouteOrigin::kernel_connected().to_u8(), 1);
  EXPECT_EQ(RouteOrigin::ospfv2().to_u8(), 2);
  EXPECT_EQ(RouteOrigin::kernel(RouteOriginKernel::Static), RouteOrigin::kernel_static());
  EXPECT_NE(RouteOrigin::kernel_static(), RouteOrigin::kernel_connected());
  EXPECT_NE(RouteOrigin::kernel_connected(), RouteOrigin::ospfv2());
  EXPECT_EQ(RouteOrigin::kernel_connected().default_ad(), 0);
  EXPECT_EQ(RouteOrigin::kernel_static().default_ad(), 1);
  EXPECT_EQ(RouteOrigin::ospfv2().default_ad(), 110);
  EXPECT_TRUE(RouteOrigin::kernel_connected().is_connected());
  EXPECT_FALSE(RouteOrigin::kernel_static().is_connected());
  EXPECT_FALSE(RouteOrigin::ospfv2().is_connected());
  EXPECT_EQ(RouteOrigin::ospfv2().kernel_kind(), std::nullopt);
  EXPECT_EQ(RouteOrigin::kernel_static().variant_name(), "Kernel");
  EXPECT_EQ(RouteOrigin::ospfv2().variant_name(), "Ospfv2");
}

}  // namespace
