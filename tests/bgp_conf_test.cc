// The BGP configuration loader: the file model, the typed model, and every
// way a file ends the process (255 for a file the TOML reader rejects, 101
// for a bad address or a file refused once read) or switches BGP off (no
// file, or one that cannot be read).
#include "src/bgp/bgp_conf.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/src/debug.h"
#include "base/src/fatal.h"
#include "base/src/log.h"
#include "src/config/toml_decode.h"
#include "tests/conf_dir.h"

namespace {

using quarnrtd::bgp::BgpConf;
using ::testing::HasSubstr;
namespace primitive = quarnrtd::bgp::primitive;
namespace fs = std::filesystem;

constexpr std::string_view PRIMITIVE_TARGET = "quarnrtd::bgp::bgp_conf::primitive";
constexpr std::string_view CONF_TARGET = "quarnrtd::bgp::bgp_conf";

// Thrown by the test exit hook in place of ending the process.
struct ExitCalled {
  int status;
};

// What one load did: the loader's answer (absent: BGP off), or the exit
// status with what was written to standard error; and the log records.
struct Outcome {
  bool returned = false;
  std::optional<BgpConf> conf;
  std::optional<int> status;
  std::string err;
  std::vector<base::log::Record> records;
};

class BgpConfTest : public ::testing::Test {
 protected:
  void SetUp() override { base::set_exit_hook([](int status) { throw ExitCalled{status}; }); }
  void TearDown() override { base::set_exit_hook({}); }

  std::string write_file(std::string_view text, std::string_view name = "bgpv4.toml") { return dir.write(text, name); }

  static Outcome load_path(const std::string& path) {
    Outcome o;
    base::log::Capture cap("trace");
    ::testing::internal::CaptureStderr();
    try {
      o.conf = BgpConf::make(path);
      o.returned = true;
    } catch (const ExitCalled& e) {
      o.status = e.status;
    }
    o.err = ::testing::internal::GetCapturedStderr();
    o.records = cap.records();
    return o;
  }

  Outcome load(std::string_view text) { return load_path(write_file(text)); }

  testutil::ConfDir dir{"quarnrtd-bgpconf-test"};
};

// Two ASes, every key, one neighbour without local_ip.
constexpr std::string_view FULL_EXAMPLE = R"(local_id = "192.0.2.1"
local_as_id = 100

[[as]]
as_id = 200

[[as.neighbor]]
ip = "192.0.2.2"
local_ip = "192.0.2.1"

[[as.neighbor]]
ip = "192.0.2.3"

[[as]]
as_id = 300
neighbor = []
)";

// ------------------------------------------------------------ file model

TEST_F(BgpConfTest, FullExampleDecodesToTheFileModel) {
  base::log::Capture cap;
  primitive::BgpConf p = primitive::BgpConf::conf_toml_to_conf(FULL_EXAMPLE, "x");
  EXPECT_EQ(base::to_debug(p),
            R"(BgpConf { local_id: "192.0.2.1", local_as_id: 100, bgp_as: [)"
            R"(BgpConfAs { as_id: 200, neighbor: [BgpConfNeigh { ip: "192.0.2.2", local_ip: Some("192.0.2.1") }, )"
            R"(BgpConfNeigh { ip: "192.0.2.3", local_ip: None }] }, BgpConfAs { as_id: 300, neighbor: [] }] })");
  EXPECT_TRUE(cap.records().empty());
}

// Spellings that mean the same file: sections, inline tables, dotted keys,
// unknown keys at every level, keys in another order.
TEST_F(BgpConfTest, EquivalentFileFormsDecodeAlike) {
  const primitive::BgpConf expected{
      "10.0.0.1", 65000, {{65001, {{"10.0.0.2", std::nullopt}, {"10.0.0.3", "10.0.0.1"}}}}};
  const std::string_view forms[] = {
      "local_id = \"10.0.0.1\"\nlocal_as_id = 65000\n[[as]]\nas_id = 65001\n"
      "[[as.neighbor]]\nip = \"10.0.0.2\"\n[[as.neighbor]]\nip = \"10.0.0.3\"\nlocal_ip = \"10.0.0.1\"\n",
      "local_id = \"10.0.0.1\"\nlocal_as_id = 65000\n"
      "as = [{ as_id = 65001, neighbor = [{ ip = \"10.0.0.2\" }, { ip = \"10.0.0.3\", local_ip = \"10.0.0.1\" }] }]\n",
      // Unknown keys (a hold time, a name, a nested table) are ignored.
      "hold_time = 90\nlocal_as_id = 65000\nlocal_id = \"10.0.0.1\"\n[extra]\nx = 1\n[[as]]\nname = \"peer\"\n"
      "as_id = 65001\nneighbor = [{ ip = \"10.0.0.2\", password = \"s\" }, { local_ip = \"10.0.0.1\", "
      "ip = \"10.0.0.3\", timers = { hold = 3 } }]\n",
      // An AS section with an inline neighbour list.
      "local_id = \"10.0.0.1\"\nlocal_as_id = 65000\n[[as]]\nas_id = 65001\n"
      "neighbor = [{ ip = \"10.0.0.2\" }, { ip = \"10.0.0.3\", local_ip = \"10.0.0.1\" }]\n",
  };
  for (std::string_view text : forms) {
    EXPECT_EQ(primitive::BgpConf::conf_toml_to_conf(text, "x"), expected) << text;
  }
  // Each unknown key is named once, at its value; the inside of an
  // unknown table is not named again.
  base::log::Capture cap("info");
  primitive::BgpConf::conf_toml_to_conf(forms[2], "x");
  std::vector<std::string> warned;
  for (const auto& r : cap.records()) warned.push_back(r.message);
  EXPECT_EQ(warned, (std::vector<std::string>{
                        "Conf source \"x\": unknown key `hold_time` at line 1 column 13, ignored",
                        "Conf source \"x\": unknown table `extra` at line 4 column 1, ignored",
                        "Conf source \"x\": unknown key `as.name` at line 7 column 8, ignored",
                        "Conf source \"x\": unknown key `as.neighbor.password` at line 9 column 43, ignored",
                        "Conf source \"x\": unknown table `as.neighbor.timers` at line 9 column 101, ignored",
                    }));
}

// Every decoding failure: status 255, the two error records of the file
// model's target, nothing on standard error from the loader itself.
TEST_F(BgpConfTest, DecodeFailuresEndWithStatus255) {
  constexpr std::string_view HEAD = "local_id = \"10.0.0.1\"\nlocal_as_id = 1\n";
  const std::string AS = std::string(HEAD) + "[[as]]\nas_id = 2\n";
  struct Case {
    std::string text;
    std::string description;  // a part of the reader's description
  };
  const Case cases[] = {
      {"", "missing field `local_id`"},
      {"# only a comment\n", "missing field `local_id`"},
      // The first missing key in declaration order is the one reported.
      {"as = []\n", "missing field `local_id`"},
      {"local_id = \"10.0.0.1\"\n", "missing field `local_as_id`"},
      {std::string(HEAD), "missing field `as`"},
      // The field name is not the key.
      {std::string(HEAD) + "bgp_as = []\n", "missing field `as`"},
      {std::string(HEAD) + "AS = []\n", "missing field `as`"},
      {"local_id = 10\nlocal_as_id = 1\nas = []\n", "invalid type: integer `10`, expected a string for key `local_id`"},
      {"local_id = \"10.0.0.1\"\nlocal_as_id = 65536\nas = []\n",
       "invalid value: integer `65536`, expected u16 for key `local_as_id`"},
      {"local_id = \"10.0.0.1\"\nlocal_as_id = -1\nas = []\n", "invalid value: integer `-1`, expected u16"},
      {"local_id = \"10.0.0.1\"\nlocal_as_id = \"100\"\nas = []\n", "invalid type: string \"100\", expected u16"},
      {"local_id = \"10.0.0.1\"\nlocal_as_id = 1.0\nas = []\n", "invalid type: floating point `1.0`, expected u16"},
      {std::string(HEAD) + "as = 5\n", "invalid type: integer `5`, expected a sequence for key `as`"},
      {std::string(HEAD) + "[as]\nas_id = 2\nneighbor = []\n", "invalid type: map, expected a sequence for key `as`"},
      {std::string(HEAD) + "as = [2]\n", "invalid type: integer `2`, expected struct BgpConfAs"},
      {std::string(HEAD) + "as = [[2, []]]\n", "invalid type: sequence, expected struct BgpConfAs"},
      {std::string(HEAD) + "[[as]]\nneighbor = []\n", "missing field `as_id`"},
      {std::string(HEAD) + "[[as]]\nas_id = -1\nneighbor = []\n", "invalid value: integer `-1`, expected u16 for key `as.as_id`"},
      {std::string(HEAD) + "[[as]]\nas_id = 65536\nneighbor = []\n", "invalid value: integer `65536`, expected u16"},
      {std::string(HEAD) + "[[as]]\nas_id = true\nneighbor = []\n", "invalid type: boolean `true`, expected u16"},
      {AS, "missing field `neighbor`"},
      {AS + "neighbor = { ip = \"10.0.0.2\" }\n", "invalid type: map, expected a sequence for key `as.neighbor`"},
      {AS + "neighbor = [\"10.0.0.2\"]\n", "invalid type: string \"10.0.0.2\", expected struct BgpConfNeigh"},
      {AS + "[[as.neighbor]]\nlocal_ip = \"10.0.0.1\"\n", "missing field `ip`"},
      {AS + "[[as.neighbor]]\nip = 167772162\n", "invalid type: integer `167772162`, expected a string for key `as.neighbor.ip`"},
      {AS + "[[as.neighbor]]\nip = \"10.0.0.2\"\nlocal_ip = [\"10.0.0.1\"]\n",
       "invalid type: sequence, expected a string for key `as.neighbor.local_ip`"},
      {AS + "[[as.neighbor]]\nip = 1979-05-27\n", "invalid type: date, expected a string"},
      {AS + "[[as.neighbor]]\nip = \"10.0.0.2\"\nlocal_ip.x = 1\n",
       "invalid type: map, expected a string for key `as.neighbor.local_ip`"},
      // A failure in a later element is reported although earlier ones decoded.
      {AS + "neighbor = []\n[[as]]\nas_id = 3\n", "missing field `neighbor`"},
      // The unspecified address can be no neighbour's, however written.
      {AS + "[[as.neighbor]]\nip = \"0.0.0.0\"\n",
       "invalid value: string \"0.0.0.0\", expected a neighbor address other than 0.0.0.0 for key `as.neighbor.ip` "
       "at line 6 column 6"},
      {AS + "neighbor = [{ ip = \"10.0.0.2\" }, { ip = \"0.0.0.0\", local_ip = \"10.0.0.1\" }]\n",
       "invalid value: string \"0.0.0.0\", expected a neighbor address other than 0.0.0.0 for key `as.neighbor.ip`"},
      // Nested too deep for the TOML reader: refused before it parses.
      {std::string(HEAD) + "x" + [] { std::string k; for (int i = 0; i < 100000; ++i) k += ".x"; return k; }() +
           " = 1\nas = []\n",
       "keys and values nest deeper than 128 levels at line 3 column 256"},
  };
  for (const auto& c : cases) {
    Outcome o = load(c.text);
    EXPECT_EQ(o.status, std::optional<int>(255)) << c.text;
    ASSERT_EQ(o.records.size(), 2u) << c.text;
    for (const auto& r : o.records) {
      EXPECT_EQ(r.level, base::log::Level::Error);
      EXPECT_EQ(r.target, PRIMITIVE_TARGET);
    }
    EXPECT_THAT(o.records[0].message, HasSubstr(c.description)) << c.text;
    EXPECT_EQ(o.err, "") << c.text;
  }
}

TEST_F(BgpConfTest, SyntaxAndRepetitionErrorsAreDecodeFailures) {
  struct Case {
    std::string_view text;
    std::string_view description;
  };
  const Case cases[] = {
      {"local_id = \"10.0.0.1\"\nlocal_as_id = 1\nlocal_as_id = 2\nas = []\n", "line 3"},
      {"local_id = \"10.0.0.1\"\nlocal_as_id = 1\n[[as]]\nas_id = 2\nas_id = 2\nneighbor = []\n", "line 5"},
      {"local_id = \"10.0.0.1\"\nlocal_as_id = 1\nas = []\n[[as]]\nas_id = 2\n", "line 4"},
      {"local_id = \"10.0.0.1\nlocal_as_id = 1\nas = []\n", "line 1"},
      {"local_id = \"10.0.0.1\"\nlocal_as_id = 1\nas = [\n", "line 3"},
      {"[[as]\n", "line 1"},
      {std::string_view("local_id = \"10.0.0.1\"\0\n", 23), "line 1"},
  };
  for (const auto& c : cases) {
    Outcome o = load(c.text);
    EXPECT_EQ(o.status, std::optional<int>(255)) << c.text;
    ASSERT_EQ(o.records.size(), 2u) << c.text;
    EXPECT_THAT(o.records[0].message, HasSubstr(c.description)) << o.records[0].message;
  }
}

TEST_F(BgpConfTest, DecodeFailureRecordsNameTheSourceAndTheText) {
  const std::string text = "local_id = \"10.0.0.1\"\nlocal_as_id = 100\n";
  const std::string path = write_file(text);
  Outcome o = load_path(path);
  ASSERT_EQ(o.records.size(), 2u);
  EXPECT_THAT(o.records[0].message, ::testing::StartsWith("TOML error parsing conf source \"" + path +
                                                           "\": missing field `as`"));
  EXPECT_EQ(o.records[1].message,
            "Failed to parse this TOML string\n \"local_id = \\\"10.0.0.1\\\"\\nlocal_as_id = 100\\n\"");
  // As a log line the second record's continuation starts with four blanks.
  EXPECT_THAT(base::log::format_line(o.records[1].level, o.records[1].target, o.records[1].message, false),
              HasSubstr("string\n     \"local_id"));
}

// ------------------------------------------------------------ typed model

TEST_F(BgpConfTest, TypedModelAndItsDebugRecord) {
  Outcome o = load(
      "local_id = \"192.0.2.1\"\nlocal_as_id = 100\n[[as]]\nas_id = 200\n[[as.neighbor]]\nip = \"192.0.2.2\"\n");
  ASSERT_TRUE(o.conf) << o.err;
  const std::string text =
      "BgpConf { local_id: BgpId(192.0.2.1), local_as_id: BgpAsId2(100), bgp_ass: [BgpConfAs { as_id: "
      "BgpAsId2(200), neighs: [BgpConfNeigh { ipv4_addr: 192.0.2.2, local_ipv4_addr: None }] }] }";
  EXPECT_EQ(base::to_debug(*o.conf), text);
  EXPECT_EQ(fmt::format("{}", *o.conf), text);
  ASSERT_EQ(o.records.size(), 1u);
  EXPECT_EQ(o.records[0].level, base::log::Level::Debug);
  EXPECT_EQ(o.records[0].target, CONF_TARGET);
  EXPECT_EQ(o.records[0].message, "New " + text);
  EXPECT_EQ(o.err, "");
}

TEST_F(BgpConfTest, FullExampleLoadsInFileOrder) {
  Outcome o = load(FULL_EXAMPLE);
  ASSERT_TRUE(o.conf) << o.err;
  const BgpConf& c = *o.conf;
  EXPECT_EQ(c.local_id.addr, base::Ipv4Addr(192, 0, 2, 1));
  EXPECT_EQ(c.local_as_id.value, 100);
  ASSERT_EQ(c.bgp_ass.size(), 2u);
  EXPECT_EQ(c.bgp_ass[0].as_id.value, 200);
  ASSERT_EQ(c.bgp_ass[0].neighs.size(), 2u);
  EXPECT_EQ(c.bgp_ass[0].neighs[0].ipv4_addr, base::Ipv4Addr(192, 0, 2, 2));
  EXPECT_EQ(c.bgp_ass[0].neighs[0].local_ipv4_addr, std::optional(base::Ipv4Addr(192, 0, 2, 1)));
  EXPECT_EQ(c.bgp_ass[0].neighs[1].ipv4_addr, base::Ipv4Addr(192, 0, 2, 3));
  EXPECT_FALSE(c.bgp_ass[0].neighs[1].local_ipv4_addr);
  EXPECT_EQ(base::to_debug(c.bgp_ass[0].neighs[0]),
            "BgpConfNeigh { ipv4_addr: 192.0.2.2, local_ipv4_addr: Some(192.0.2.1) }");
  // An AS without neighbours is kept; it contributes none.
  EXPECT_EQ(base::to_debug(c.bgp_ass[1]), "BgpConfAs { as_id: BgpAsId2(300), neighs: [] }");
}

// Nothing but the addresses is checked: odd values and repeats are kept as
// written, in file order.
TEST_F(BgpConfTest, AcceptedAsWritten) {
  {
    Outcome o = load("local_id = \"10.0.0.1\"\nlocal_as_id = 65535\nas = []\n");
    ASSERT_TRUE(o.conf) << o.err;
    EXPECT_TRUE(o.conf->bgp_ass.empty());
    EXPECT_EQ(o.conf->local_as_id.value, 65535);
  }
  {
    // AS 0, a neighbour in the local AS, a repeated AS table, one address
    // in two tables, a foreign local_ip, the all-zero local identifier and
    // the all-one local_ip.
    Outcome o = load(
        "local_id = \"0.0.0.0\"\nlocal_as_id = 0\n"
        "[[as]]\nas_id = 0\nneighbor = [{ ip = \"10.0.0.2\" }, { ip = \"10.0.0.2\" }]\n"
        "[[as]]\nas_id = 0\nneighbor = [{ ip = \"0.0.0.1\", local_ip = \"255.255.255.255\" }]\n"
        "[[as]]\nas_id = 7\nneighbor = [{ ip = \"10.0.0.2\", local_ip = \"203.0.113.9\" }]\n");
    ASSERT_TRUE(o.conf) << o.err;
    EXPECT_EQ(base::to_debug(o.conf->bgp_ass),
              "[BgpConfAs { as_id: BgpAsId2(0), neighs: [BgpConfNeigh { ipv4_addr: 10.0.0.2, local_ipv4_addr: None }, "
              "BgpConfNeigh { ipv4_addr: 10.0.0.2, local_ipv4_addr: None }] }, "
              "BgpConfAs { as_id: BgpAsId2(0), neighs: [BgpConfNeigh { ipv4_addr: 0.0.0.1, local_ipv4_addr: "
              "Some(255.255.255.255) }] }, "
              "BgpConfAs { as_id: BgpAsId2(7), neighs: [BgpConfNeigh { ipv4_addr: 10.0.0.2, local_ipv4_addr: "
              "Some(203.0.113.9) }] }]");
  }
}

// A bad address: status 101 with one message on standard error; the first
// bad address in file order (local_id, then each neighbour's ip before its
// local_ip) is the one named, and no debug record is written.
TEST_F(BgpConfTest, BadAddressesEndWithStatus101) {
  const std::string head = "local_id = \"10.0.0.1\"\nlocal_as_id = 1\n";
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"local_id = \"10.0.0\"\nlocal_as_id = 1\nas = []\n",
       "Failed to parse local_id Ipv4 Address \"10.0.0\": invalid IPv4 address syntax\n"},
      {"local_id = \"\"\nlocal_as_id = 1\nas = []\n",
       "Failed to parse local_id Ipv4 Address \"\": invalid IPv4 address syntax\n"},
      // Before any neighbour, whatever they hold.
      {"local_id = \"10.0.0.256\"\nlocal_as_id = 1\nas = [{ as_id = 2, neighbor = [{ ip = \"x\" }] }]\n",
       "Failed to parse local_id Ipv4 Address \"10.0.0.256\": invalid IPv4 address syntax\n"},
      {head + "as = [{ as_id = 2, neighbor = [{ ip = \" 10.0.0.2\" }] }]\n",
       "Failed to parse neighbor Ipv4 Address \" 10.0.0.2\": invalid IPv4 address syntax\n"},
      {head + "as = [{ as_id = 2, neighbor = [{ ip = \"10.0.0.0/24\" }] }]\n",
       "Failed to parse neighbor Ipv4 Address \"10.0.0.0/24\": invalid IPv4 address syntax\n"},
      {head + "as = [{ as_id = 2, neighbor = [{ ip = \"::1\" }] }]\n",
       "Failed to parse neighbor Ipv4 Address \"::1\": invalid IPv4 address syntax\n"},
      {head + "as = [{ as_id = 2, neighbor = [{ ip = \"10.0.0.2\", local_ip = \"host\\n\" }] }]\n",
       "Failed to parse neighbor Local Ipv4 Address \"host\\n\": invalid IPv4 address syntax\n"},
      // A neighbour's ip comes before its own local_ip.
      {head + "as = [{ as_id = 2, neighbor = [{ ip = \"a\", local_ip = \"b\" }] }]\n",
       "Failed to parse neighbor Ipv4 Address \"a\": invalid IPv4 address syntax\n"},
      // An earlier neighbour's local_ip comes before a later one's ip, also
      // across AS tables.
      {head + "as = [{ as_id = 2, neighbor = [{ ip = \"10.0.0.2\" }, { ip = \"10.0.0.3\", local_ip = \"b\" }] },"
              " { as_id = 3, neighbor = [{ ip = \"c\" }] }]\n",
       "Failed to parse neighbor Local Ipv4 Address \"b\": invalid IPv4 address syntax\n"},
      {head + "as = [{ as_id = 2, neighbor = [] }, { as_id = 3, neighbor = [{ ip = \"10.0.0.3\" }, { ip = \"c\" }] }]\n",
       "Failed to parse neighbor Ipv4 Address \"c\": invalid IPv4 address syntax\n"},
  };
  for (const auto& c : cases) {
    Outcome o = load(c.text);
    EXPECT_EQ(o.status, std::optional<int>(101)) << c.text;
    EXPECT_EQ(o.err, c.message) << c.text;
    EXPECT_TRUE(o.records.empty()) << c.text;
  }
}

// ------------------------------------------------------------ the file

// No file: BGP off in silence. One there that cannot be read (it cannot
// be opened, or is no regular file): BGP off after one warning with the
// reason. One read but refused (over 1 MiB, not UTF-8): fatal, as the other
// errors of its text are.
TEST_F(BgpConfTest, WhatIsAtThePath) {
  enum class Then { Silent, Warned, Fatal };
  auto link = [&](const std::string& target, std::string_view name) {
    const fs::path p = dir.path() / name;
    fs::create_symlink(target, p);
    return p.string();
  };
  const std::string fifo = (dir.path() / "fifo.toml").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string sub = (dir.path() / "sub").string();
  fs::create_directory(sub);
  const std::string GOOD = "local_id = \"10.0.0.1\"\nlocal_as_id = 1\nas = []\n";
  struct Case {
    std::string what;
    std::string path;
    Then then;
    std::string text;  // the warning or the fatal message, PATH for the path
  };
  std::vector<Case> cases = {
      {"missing", (dir.path() / "missing.toml").string(), Then::Silent, ""},
      {"directory", sub, Then::Warned, "not a regular file (a directory)"},
      {"FIFO", fifo, Then::Warned, "not a regular file (a FIFO)"},
      {"link to /dev/zero", link("/dev/zero", "zero.toml"), Then::Warned, "not a regular file (a character device)"},
      {"link to nothing", link((dir.path() / "gone").string(), "dangling.toml"), Then::Warned,
       "a symbolic link to nothing"},
      {"one byte over 1 MiB", write_file(GOOD + "#" + std::string(1024 * 1024 - GOOD.size(), 'x'), "big.toml"),
       Then::Fatal, "couldn't read PATH: larger than 1048576 bytes, the most a configuration file may hold"},
      // Not UTF-8: refused before the TOML reader sees it.
      {"not UTF-8", write_file("local_id = \"10.0.0.1\" # caf\xe9\nlocal_as_id = 1\nas = []\n", "latin1.toml"),
       Then::Fatal, "couldn't read PATH: stream did not contain valid UTF-8"},
  };
  if (::geteuid() != 0) {
    // Root reads it anyway.
    const std::string locked = write_file(GOOD, "locked.toml");
    ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
    cases.push_back({"no permission", locked, Then::Warned, "permission denied"});
  }
  for (const auto& c : cases) {
    Outcome o = load_path(c.path);
    std::string text = c.text;
    if (auto at = text.find("PATH"); at != std::string::npos) text.replace(at, 4, c.path);
    switch (c.then) {
      case Then::Silent:
        EXPECT_TRUE(o.returned && !o.conf) << c.what;
        EXPECT_TRUE(o.records.empty()) << c.what;
        EXPECT_EQ(o.err, "") << c.what;
        break;
      case Then::Warned:
        EXPECT_TRUE(o.returned && !o.conf) << c.what;
        ASSERT_EQ(o.records.size(), 1u) << c.what;
        EXPECT_EQ(o.records[0].level, base::log::Level::Warn) << c.what;
        EXPECT_EQ(o.records[0].target, PRIMITIVE_TARGET) << c.what;
        EXPECT_EQ(o.records[0].message, "BGP configuration " + base::quoted(c.path) + " exists but cannot be read: " +
                                            text + "; BGP is off")
            << c.what;
        EXPECT_EQ(o.err, "") << c.what;
        break;
      case Then::Fatal:
        EXPECT_EQ(o.status, std::optional<int>(101)) << c.what;
        EXPECT_EQ(o.err, text + "\n") << c.what;
        EXPECT_TRUE(o.records.empty()) << c.what;
        break;
    }
  }
  {
    // Valid multi-byte UTF-8 in comments and unknown keys is fine.
    Outcome o = load("# café ☃\nlocal_id = \"10.0.0.1\"\nlocal_as_id = 1\nnom = \"é\"\nas = []\n");
    ASSERT_TRUE(o.conf) << o.err;
  }
}

// A key missing at the root of a big file: the failure names line 1, the
// only line quoted.
TEST_F(BgpConfTest, DecodeFailureAtTheRootOfABigFileQuotesTheFirstLine) {
  std::string pad;
  while (pad.size() < 4096) pad += "# padding\n";
  Outcome o = load(pad);
  EXPECT_EQ(o.status, std::optional<int>(255));
  ASSERT_EQ(o.records.size(), 2u);
  EXPECT_THAT(o.records[0].message, HasSubstr("missing field `local_id` at line 1 column 1"));
  EXPECT_EQ(o.records[1].message, "Failed to parse this TOML string\n \"# padding\"...");
}

TEST_F(BgpConfTest, ExampleFileLoads) {
  // The example shipped with the sources.
  const fs::path example = testutil::source_file("etc/bgpv4.toml");
  Outcome o = load_path(example.string());
  ASSERT_TRUE(o.conf) << o.err << o.status.value_or(0);
  EXPECT_FALSE(o.conf->bgp_ass.empty());
  bool some_local_ip = false;
  bool some_without = false;
  for (const auto& a : o.conf->bgp_ass) {
    for (const auto& n : a.neighs) (n.local_ipv4_addr ? some_local_ip : some_without) = true;
  }
  EXPECT_TRUE(some_local_ip);
  EXPECT_TRUE(some_without);
  // Every key of the file appears in it.
  std::ifstream f(example);
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  for (std::string_view key : {"local_id =", "local_as_id =", "[[as]]", "as_id =", "[[as.neighbor]]", "ip =",
                               "local_ip ="}) {
    EXPECT_THAT(text, HasSubstr(key));
  }
}

// ------------------------------------------------------------ real exits

// The real process ends: these run the loader in a child process with the
// normal exit path and the logger writing to standard error.
class BgpConfExitTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  std::string write_file(std::string_view text) { return dir.write(text, "bgpv4.toml"); }
  // Loads `path` with every record written; exits 0 when BGP is off and 3
  // when a configuration came back.
  static void load_and_exit(const std::string& path) {
    base::log::configure(std::string_view("trace"), base::log::Style::Never);
    auto conf = BgpConf::make(path);
    std::exit(conf ? 3 : 0);
  }
  testutil::ConfDir dir{"quarnrtd-bgpconf-exit"};
};

TEST_F(BgpConfExitTest, UndecodableFileExits255) {
  std::string path = write_file("local_id = \"10.0.0.1\"\nlocal_as_id = 65536\nas = []\n");
  EXPECT_EXIT(load_and_exit(path), ::testing::ExitedWithCode(255),
              "^\\[ERROR quarnrtd::bgp::bgp_conf::primitive\\] TOML error parsing conf source \".*bgpv4.toml\": "
              "invalid value: integer `65536`, expected u16(.|\n)*"
              "\\[ERROR quarnrtd::bgp::bgp_conf::primitive\\] Failed to parse this TOML string\n     \"local_id");
}

TEST_F(BgpConfExitTest, EmptyFileExits255) {
  std::string path = write_file("");
  EXPECT_EXIT(load_and_exit(path), ::testing::ExitedWithCode(255),
              "missing field `local_id`(.|\n)*Failed to parse this TOML string\n     \"\"\n$");
}

TEST_F(BgpConfExitTest, BadAddressExits101) {
  std::string path = write_file("local_id = \"10.0.0\"\nlocal_as_id = 1\nas = []\n");
  EXPECT_EXIT(load_and_exit(path), ::testing::ExitedWithCode(101),
              "^Failed to parse local_id Ipv4 Address \"10.0.0\": invalid IPv4 address syntax\n$");
}

TEST_F(BgpConfExitTest, NoFileMeansBgpOffAndSilence) {
  std::string path = (dir.path() / "bgpv4.toml").string();
  EXPECT_EXIT(load_and_exit(path), ::testing::ExitedWithCode(0), "^$");
}

TEST_F(BgpConfExitTest, GoodFileComesBack) {
  std::string path = write_file("local_id = \"10.0.0.1\"\nlocal_as_id = 1\nas = []\n");
  EXPECT_EXIT(load_and_exit(path), ::testing::ExitedWithCode(3),
              "^\\[DEBUG quarnrtd::bgp::bgp_conf\\] New BgpConf \\{ local_id: BgpId\\(10.0.0.1\\), local_as_id: "
              "BgpAsId2\\(1\\), bgp_ass: \\[\\] \\}\n$");
}

}  // namespace
