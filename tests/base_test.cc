// Shared helpers: quoted and diagnostic text forms, named bit sets, IPv4
// addresses and prefixes, Result/Status and the fatal exit path.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "base/src/bitset.h"
#include "base/src/debug.h"
#include "base/src/fatal.h"
#include "base/src/ip.h"
#include "base/src/result.h"

namespace {

using base::Ipv4Addr;
using base::Ipv4Net;
using base::IpNet;

// ---------------------------------------------------------------- quoted form

TEST(Quoted, EscapesTable) {
  // The strings are std::string rather than char pointers so that a row can hold an embedded NUL:
  // the "a\0b" input is built with an explicit length of 3 and would otherwise end after the "a".
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"eth0", R"("eth0")"},
      {"a\tb", R"("a\tb")"},
      {"a\rb", R"("a\rb")"},
      {"a\nb", R"("a\nb")"},
      {"a\\b", R"("a\\b")"},
      {"it's", R"("it\'s")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"\x1b[0m", R"("\u{1b}[0m")"},
      {std::string("a\0b", 3), R"("a\u{0}b")"},
      {"\x7f", R"("\u{7f}")"},
      // A combining mark would attach to whatever precedes it.
      {"e\xcc\x81", R"("e\u{301}")"},
      // Printable non-ASCII stays as it is.
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xe6\x97\xa5", "\"\xe6\x97\xa5\""},
      // Invalid UTF-8: lone continuation byte, truncated sequence, overlong
      // form, encoded surrogate.
      {"a\xff" "b", R"("a\u{fffd}b")"},
      {"\x80", R"("\u{fffd}")"},
      {"x\xc3", R"("x\u{fffd}")"},
      {"\xc0\xaf", R"("\u{fffd}\u{fffd}")"},
      {"\xed\xa0\x80", R"("\u{fffd}\u{fffd}\u{fffd}")"},
  };
  // PrintToString escapes unprintable bytes, so a failing control or invalid UTF-8 row can still
  // be told apart in the test log.
  for (const auto& c : cases) {
    EXPECT_EQ(base::quoted(c.in), c.out) << "input " << testing::PrintToString(c.in);
  }
}

// The fmt wrapper must give the same text as quoted(): the newline in "info\n" comes out as a
// backslash and an n, so the formatted line stays a single line.
TEST(Quoted, FmtArgumentMatchesFunction) {
  EXPECT_EQ(fmt::format("Log Level={}", base::q("info\n")), "Log Level=\"info\\n\"");
}

// ----------------------------------------------------------- diagnostic form

struct Inner {
  // A std::uint8_t is a character type to most formatters; the expected "ttl: 64" below pins it as
  // a number, where character output would give "@".
  std::uint8_t ttl;
  std::string name;
  // The text is appended to out, which lets a nested value write straight into its parent's
  // output. Fields appear in the order of the field() calls, not of the members, so both orders
  // have to be kept in step with the expected strings.
  void debug_fmt(std::string& out) const {
    base::DebugStruct(out, "Inner").field("ttl", ttl).field("name", name).finish();
  }
};

// With no field() call before finish(), just the bare name is written, without braces.
struct Unit {
  void debug_fmt(std::string& out) const { base::DebugStruct(out, "Unit").finish(); }
};

struct Outer {
  std::optional<Inner> inner;
  std::vector<Ipv4Addr> addrs;
  bool up;
  std::optional<std::uint32_t> cost;
  void debug_fmt(std::string& out) const {
    base::DebugStruct(out, "Outer").field("inner", inner).field("addrs", addrs).field("up", up).field("cost", cost).finish();
  }
};

// A variant shown as a unit variant or a variant carrying data.
struct Down {};
struct Up {
  std::uint32_t ifindex;
};
// The two alternatives use free functions instead of members. They sit in the same namespace as
// their types, where argument-dependent lookup can find them.
void debug_fmt(std::string& out, const Down&) { out.append("Down"); }
void debug_fmt(std::string& out, const Up& u) { base::DebugTuple(out, "Up").field(u.ifindex).finish(); }

TEST(Debug, RecordsOptionalsListsVariantsNested) {
  Outer o{Inner{64, "lo"}, {Ipv4Addr(10, 0, 0, 1), Ipv4Addr(192, 168, 1, 2)}, true, std::nullopt};
  EXPECT_EQ(base::to_debug(o),
            R"(Outer { inner: Some(Inner { ttl: 64, name: "lo" }), addrs: [10.0.0.1, 192.168.1.2], up: true, cost: None })");

  // Empty values keep their field: a missing optional prints None and an empty vector prints [],
  // so the shape of a record does not depend on its contents. A present number is wrapped, hence
  // Some(7).
  Outer empty{std::nullopt, {}, false, 7};
  EXPECT_EQ(base::to_debug(empty), "Outer { inner: None, addrs: [], up: false, cost: Some(7) }");

  EXPECT_EQ(base::to_debug(Unit{}), "Unit");

  std::variant<Down, Up> v = Down{};
  EXPECT_EQ(base::to_debug(v), "Down");
  v = Up{3};
  EXPECT_EQ(base::to_debug(v), "Up(3)");

  // Strings inside containers go through the quoted form too, so the inner quote is escaped and
  // cannot be taken for the end of the string.
  std::vector<std::optional<std::string>> names{"a\"b", std::nullopt};
  EXPECT_EQ(base::to_debug(names), R"([Some("a\"b"), None])");

  std::vector<std::vector<int>> nested{{1, 2}, {}, {-3}};
  EXPECT_EQ(base::to_debug(nested), "[[1, 2], [], [-3]]");

  // The set is filled as 2, 1 but prints 1, 2, since the output follows the container's own
  // iteration order.
  std::map<std::string, std::set<int>> m{{"x", {2, 1}}};
  EXPECT_EQ(base::to_debug(m), R"({"x": [1, 2]})");

  // A null shared_ptr prints None like an empty optional, but a non-null one prints its pointee
  // directly, without the Some(...) that an optional adds.
  std::shared_ptr<Inner> none;
  EXPECT_EQ(base::to_debug(none), "None");
  EXPECT_EQ(base::to_debug(std::make_shared<Inner>(Inner{1, ""})), R"(Inner { ttl: 1, name: "" })");

  // Bytes are numbers, a char is a character.
  EXPECT_EQ(base::to_debug(std::uint8_t{200}), "200");
  // std::int8_t is signed char, a distinct type from char, which is why -5 can print as a number
  // while 'x' below prints as a character.
  EXPECT_EQ(base::to_debug(std::int8_t{-5}), "-5");
  EXPECT_EQ(base::to_debug('x'), "'x'");
}

TEST(Debug, DbgFmtArgument) {
  std::optional<Ipv4Net> n = Ipv4Net::parse("10.0.0.0/8");
  EXPECT_EQ(fmt::format("got {}", base::dbg(n)), "got Some(10.0.0.0/8)");
}

// ------------------------------------------------------------ named bit sets

struct RouterClassTag {
  // The order of this table fixes the order of names in text() and join(), whatever order the bits
  // were set in.
  static constexpr std::array<base::BitName, 3> names{{{0x01, "IR"}, {0x02, "ABR"}, {0x04, "ASBR"}}};
  static constexpr std::string_view empty = "EMPTY";
};
using RouterClass = base::NamedBits<RouterClassTag>;
constexpr RouterClass IR(0x01), ABR(0x02), ASBR(0x04);

TEST(NamedBits, TextAndJoin) {
  EXPECT_EQ(RouterClass().text(), "EMPTY");
  // join() gives an empty string for the empty set, while text() falls back to the tag's empty
  // word.
  EXPECT_EQ(RouterClass().join(","), "");
  EXPECT_EQ((ASBR | IR).text(), "IR | ASBR");  // declaration order, not insertion order
  EXPECT_EQ((IR | ABR | ASBR).join(","), "IR,ABR,ASBR");
  // Bits without a name are kept but not shown.
  auto odd = RouterClass::from_bits_retain(0x82);
  // 0x82 is 0x80 | 0x02: the unnamed 0x80 survives in bits(), and text() shows just the ABR part.
  EXPECT_EQ(odd.bits(), 0x82);
  EXPECT_EQ(odd.text(), "ABR");
  EXPECT_EQ(base::to_debug(IR | ABR), "IR | ABR");
  EXPECT_EQ(fmt::format("[{}]", RouterClass()), "[EMPTY]");
}

TEST(NamedBits, SetOperations) {
  RouterClass c;
  EXPECT_TRUE(c.is_empty());
  EXPECT_TRUE(c.contains(RouterClass()));  // every set contains the empty set
  // The empty set shares no bit with anything, itself included, so contains() is true and
  // intersects() is false for the same pair.
  EXPECT_FALSE(c.intersects(RouterClass()));
  c.insert(IR | ASBR);
  EXPECT_TRUE(c.contains(IR));
  EXPECT_TRUE(c.contains(IR | ASBR));
  // contains() needs every bit of its argument, and ABR is missing here; intersects() below is
  // satisfied by IR alone.
  EXPECT_FALSE(c.contains(IR | ABR));
  EXPECT_TRUE(c.intersects(IR | ABR));
  EXPECT_FALSE(c.intersects(ABR));
  c.remove(IR | ABR);  // removing an absent bit is harmless
  EXPECT_EQ(c, ASBR);
  // set() inserts or removes depending on its flag. The set goes from ASBR to ABR | ASBR and then
  // to ABR.
  c.set(ABR, true);
  c.set(ASBR, false);
  EXPECT_EQ(c, ABR);
  EXPECT_EQ((IR | ABR) & (ABR | ASBR), ABR);
}

// A 32-bit set whose names use bits above the first byte.
struct WideTag {
  // 0x80000000 is bit 31, which does not fit a narrower store or a positive signed int; the test
  // passes std::uint32_t as the storage type for that reason.
  static constexpr std::array<base::BitName, 2> names{{{0x1, "IN"}, {0x80000000u, "ET"}}};
  static constexpr std::string_view empty = "";
};

TEST(NamedBits, WideBits) {
  using Wide = base::NamedBits<WideTag, std::uint32_t>;
  EXPECT_EQ(Wide(0x80000001u).text(), "IN | ET");
  EXPECT_EQ(Wide(0x80000000u).text(), "ET");
}

// ---------------------------------------------------------------- addresses

TEST(Ipv4Addr, StrictParsing) {
  struct Case {
    std::string text;
    std::optional<std::uint32_t> value;
  };
  const Case cases[] = {
      {"0.0.0.0", 0},
      {"10.0.0.1", 0x0A000001},
      {"255.255.255.255", 0xFFFFFFFF},
      {"192.168.1.20", 0xC0A80114},
      // inet_aton shorthands and other forms are refused.
      {"10.1", std::nullopt},
      {"10", std::nullopt},
      {"167772161", std::nullopt},
      {"0x0a.0.0.1", std::nullopt},
      {"010.0.0.1", std::nullopt},
      {"1.2.3.256", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {"1.2.3.", std::nullopt},
      {" 1.2.3.4", std::nullopt},
      {"1.2.3.4 ", std::nullopt},
      {"1.2.3.-4", std::nullopt},
      {"", std::nullopt},
      {std::string("1.2.3.4\0zz", 10), std::nullopt},
      {"1111.2.3.4444444444", std::nullopt},
  };
  // Accepted text must also print back unchanged. That holds because forms with a second spelling,
  // such as 010 for 10, are refused. The ASSERT stops the test before an empty optional is
  // dereferenced.
  for (const auto& c : cases) {
    auto a = Ipv4Addr::parse(c.text);
    if (c.value) {
      ASSERT_TRUE(a.has_value()) << testing::PrintToString(c.text);
      EXPECT_EQ(a->to_u32(), *c.value) << c.text;
      EXPECT_EQ(a->to_string(), c.text);
    } else {
      EXPECT_FALSE(a.has_value()) << testing::PrintToString(c.text);
    }
  }
}

TEST(Ipv4Addr, OrderAndByteForms) {
  // Host order, so the numeric order is the address order.
  EXPECT_LT(Ipv4Addr(9, 255, 255, 255), Ipv4Addr(10, 0, 0, 0));
  // The last octet alone would order these the other way, as would comparing network-order values
  // on a little-endian host: 0x0200000A against 0x0101000A.
  EXPECT_LT(Ipv4Addr(10, 0, 0, 2), Ipv4Addr(10, 0, 1, 1));
  Ipv4Addr a(192, 0, 2, 1);
  EXPECT_EQ(a.octets(), (std::array<std::uint8_t, 4>{192, 0, 2, 1}));
  EXPECT_EQ(Ipv4Addr::from_octets({192, 0, 2, 1}), a);
  EXPECT_EQ(Ipv4Addr::from_network(a.to_network()), a);
  EXPECT_TRUE(Ipv4Addr(224, 0, 0, 5).is_multicast());
  EXPECT_FALSE(Ipv4Addr(240, 0, 0, 5).is_multicast());
  EXPECT_TRUE(Ipv4Addr(127, 1, 2, 3).is_loopback());
  EXPECT_EQ(fmt::format("{}", a), "192.0.2.1");
}

TEST(Ipv4Net, StrictParsing) {
  const char* good[] = {"10.0.0.0/8", "10.1.2.3/24", "0.0.0.0/0", "1.2.3.4/32", "1.2.3.4/08"};
  for (const char* t : good) EXPECT_TRUE(Ipv4Net::parse(t).has_value()) << t;
  const char* bad[] = {"1.2.3.4/33", "1.2.3.4/",  "1.2.3.4/+8", "1.2.3.4/-1", "1.2.3.4/ 8", "1.2.3.4/8 ",
                       "1.2.3.4",    "10.1/8",    "/8",         "1.2.3.4/8/8", "1.2.3.4/0x8", "1.2.3.4/1000",
                       "::/0"};
  for (const char* t : bad) EXPECT_FALSE(Ipv4Net::parse(t).has_value()) << t;
  // The range check on the length applies when a prefix is built from parts too, not just when it
  // is parsed.
  EXPECT_FALSE(Ipv4Net::make(Ipv4Addr(1, 2, 3, 4), 33).has_value());
}

TEST(Ipv4Net, HostBitsKeptUntilTrunc) {
  auto n = *Ipv4Net::parse("10.1.2.3/16");
  EXPECT_EQ(n.addr(), Ipv4Addr(10, 1, 2, 3));
  EXPECT_EQ(n.to_string(), "10.1.2.3/16");
  EXPECT_EQ(n.trunc().to_string(), "10.1.0.0/16");
  EXPECT_EQ(n.network(), Ipv4Addr(10, 1, 0, 0));
  EXPECT_EQ(n.broadcast(), Ipv4Addr(10, 1, 255, 255));
  EXPECT_EQ(n.mask(), Ipv4Addr(255, 255, 0, 0));
  // Equality compares the stored address with its host bits, so two spellings of the same network
  // differ until both are truncated.
  EXPECT_NE(n, n.trunc());
  // The two ends of the length range need care in mask arithmetic: shifting a 32-bit value by 32
  // is undefined in C++, and a plain shift by 32 minus the length would do that for /0.
  EXPECT_EQ(Ipv4Net::parse("1.2.3.4/0")->trunc().to_string(), "0.0.0.0/0");
  EXPECT_EQ(Ipv4Net::parse("1.2.3.4/32")->trunc().to_string(), "1.2.3.4/32");
}

TEST(Ipv4Net, Containment) {
  auto n = *Ipv4Net::parse("10.1.2.3/16");
  EXPECT_TRUE(n.contains(Ipv4Addr(10, 1, 255, 1)));
  EXPECT_FALSE(n.contains(Ipv4Addr(10, 2, 0, 0)));
  EXPECT_TRUE(n.contains(*Ipv4Net::parse("10.1.9.0/24")));
  EXPECT_TRUE(n.contains(*Ipv4Net::parse("10.1.0.0/16")));
  EXPECT_FALSE(n.contains(*Ipv4Net::parse("10.0.0.0/8")));  // wider prefix
  EXPECT_FALSE(n.contains(*Ipv4Net::parse("10.2.0.0/24")));
  auto all = *Ipv4Net::parse("0.0.0.0/0");
  EXPECT_TRUE(all.contains(Ipv4Addr(255, 255, 255, 255)));
  EXPECT_TRUE(all.contains(n));
  auto host = *Ipv4Net::parse("1.2.3.4/32");
  EXPECT_TRUE(host.contains(Ipv4Addr(1, 2, 3, 4)));
  EXPECT_FALSE(host.contains(Ipv4Addr(1, 2, 3, 5)));
}

TEST(Ipv4Net, MaskToLen) {
  EXPECT_EQ(Ipv4Net::mask_to_len(Ipv4Addr(0)), 0);
  EXPECT_EQ(Ipv4Net::mask_to_len(Ipv4Addr(128, 0, 0, 0)), 1);
  EXPECT_EQ(Ipv4Net::mask_to_len(Ipv4Addr(255, 255, 255, 0)), 24);
  EXPECT_EQ(Ipv4Net::mask_to_len(Ipv4Addr(255, 255, 255, 254)), 31);
  EXPECT_EQ(Ipv4Net::mask_to_len(Ipv4Addr(255, 255, 255, 255)), 32);
  EXPECT_EQ(Ipv4Net::mask_to_len(Ipv4Addr(255, 0, 255, 0)), std::nullopt);
  EXPECT_EQ(Ipv4Net::mask_to_len(Ipv4Addr(0, 0, 0, 255)), std::nullopt);
  EXPECT_EQ(Ipv4Net::mask_to_len(Ipv4Addr(255, 255, 255, 253)), std::nullopt);
}

TEST(Ipv4Net, Ordering) {
  // By address first, then by length.
  std::set<Ipv4Net> s{*Ipv4Net::parse("10.0.0.0/16"), *Ipv4Net::parse("10.0.0.0/8"),
                      *Ipv4Net::parse("9.255.0.0/16"), *Ipv4Net::parse("10.0.0.1/32")};
  std::vector<std::string> order;
  for (const auto& n : s) order.push_back(n.to_string());
  EXPECT_EQ(order, (std::vector<std::string>{"9.255.0.0/16", "10.0.0.0/8", "10.0.0.0/16", "10.0.0.1/32"}));
}

TEST(IpNet, EitherFamily) {
  auto v4 = IpNet::parse("192.0.2.0/24");
  ASSERT_TRUE(v4.has_value());
  EXPECT_TRUE(v4->is_v4());
  EXPECT_EQ(v4->prefix_len(), 24);
  EXPECT_EQ(v4->to_string(), "192.0.2.0/24");
  auto v6 = IpNet::parse("2001:db8::1/64");
  ASSERT_TRUE(v6.has_value());
  EXPECT_TRUE(v6->is_v6());
  EXPECT_EQ(v6->v6()->trunc().to_string(), "2001:db8::/64");
  // With /64 the lower 64 bits are free, so ::ffff matches, while db9 differs from db8 inside the
  // second group and falls outside.
  EXPECT_TRUE(v6->v6()->contains(*base::Ipv6Addr::parse("2001:db8::ffff")));
  EXPECT_FALSE(v6->v6()->contains(*base::Ipv6Addr::parse("2001:db9::")));
  const char* bad[] = {"192.0.2.0/33", "2001:db8::/129", "2001:db8::", "10.1/8", "1.2.3.4/+8", "x/8", ""};
  for (const char* t : bad) EXPECT_FALSE(IpNet::parse(t).has_value()) << t;
  EXPECT_LT(*v4, *v6);  // every IPv4 prefix sorts before the IPv6 ones
}

// ------------------------------------------------------------ Result/Status

base::Result<int> half(int x) {
  // The remainder of a negative odd number is -1 in C++, so comparing with 0 refuses those as
  // well, where comparing with 1 would let them through.
  if (x % 2 != 0) return base::Error::invalid_data(fmt::format("Unknown odd value {}", x));
  return x / 2;
}

// Each QTRY_ASSIGN either binds the value or returns the error from this function at once. For 6
// the first half gives 3 and the second fails, so the error names 3, the intermediate value, not
// the 6 passed in.
base::Result<int> quarter(int x) {
  QTRY_ASSIGN(int h, half(x));
  QTRY_ASSIGN(int q, half(h));
  return q;
}

// The value is dropped and just the error is passed on, across from Result<int> to Status. The
// empty braces return success.
base::Status check_quarter(int x) {
  QTRY(quarter(x));
  return {};
}

TEST(Result, ValuesErrorsAndPropagation) {
  auto r = quarter(12);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 3);

  auto e = quarter(6);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().kind, base::ErrorKind::InvalidData);
  EXPECT_EQ(e.error().text, "Unknown odd value 3");
  EXPECT_EQ(fmt::format("{}", e.error()), "Unknown odd value 3");

  EXPECT_TRUE(check_quarter(8).ok());
  auto s = check_quarter(5);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text, "Unknown odd value 5");

  // unique_ptr cannot be copied, so this compiles only if Result can hold a move-only type and
  // value() on an rvalue hands the content out by move.
  base::Result<std::unique_ptr<int>> moved(std::make_unique<int>(4));
  auto p = std::move(moved).value();
  EXPECT_EQ(*p, 4);
}

TEST(Result, ErrorTexts) {
  EXPECT_EQ(base::Error::eof().kind, base::ErrorKind::UnexpectedEof);
  EXPECT_EQ(base::Error::eof().text, "failed to fill whole buffer");
  EXPECT_EQ(base::Error::bad_seek().kind, base::ErrorKind::InvalidInput);
  EXPECT_EQ(base::Error::bad_seek().text, "invalid seek to a negative or overflowing position");
  auto os = base::Error::os(ENOENT);
  EXPECT_EQ(os.kind, base::ErrorKind::Os);
  EXPECT_EQ(os.os_errno, ENOENT);
  // The wording and the number 2 for ENOENT come from the platform, so this expectation is tied to
  // a Linux-like system message.
  EXPECT_EQ(os.text, "No such file or directory (os error 2)");
}

// ------------------------------------------------------------------- fatal

struct Exited {
  int status;
};

// Replaces process exit with a thrown Exited for the length of a test, so the exit status can be
// checked without ending the test binary. The exception has to pass through the exit functions, so
// none on that path may be noexcept, or std::terminate would be called.
class FatalTest : public testing::Test {
 protected:
  void SetUp() override {
    base::set_exit_hook([](int status) { throw Exited{status}; });
  }
  // The hook outlives the fixture object, so it is cleared here to keep the throwing version from
  // leaking into later tests in the same process.
  void TearDown() override { base::set_exit_hook({}); }
};

TEST_F(FatalTest, FatalWritesMessageAndExitsWith101) {
  // Capturing must start before fatal() writes, and GetCapturedStderr() below ends it. The catch
  // lets control reach that call.
  testing::internal::CaptureStderr();
  // -1 is neither of the statuses expected in these tests, so it shows up as a failure if no exit
  // was attempted.
  int status = -1;
  try {
    base::fatal("bad config: no areas");
  } catch (const Exited& e) {
    status = e.status;
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "bad config: no areas\n");
  EXPECT_EQ(status, base::EXIT_FATAL);
}

TEST_F(FatalTest, ProcessExitCarriesStatus) {
  int status = -1;
  try {
    base::process_exit(base::EXIT_DECODE);
  } catch (const Exited& e) {
    status = e.status;
  }
  EXPECT_EQ(status, 255);
}

// A plain TEST without the fixture, so no hook is installed and fatal() really ends the process,
// which gtest runs as a child.
TEST(FatalDeathTest, RealProcessExitsWith101) {
  // The threadsafe style starts the test binary afresh for the child instead of continuing from a
  // bare fork, which is risky once other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The last argument is a pattern matched against the child's stderr, so this checks both the
  // status and the message.
  EXPECT_EXIT(base::fatal("boom"), testing::ExitedWithCode(101), "boom");
}

}  // namespace
