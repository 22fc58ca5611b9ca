// The command socket and HTTP servers against real clients: sockets in this
// process, Python and curl in child processes. The one-call entries serve
// the waiting clients to their end on this thread; a client that must read
// while the server writes runs on its own thread. The connection table's
// limits are driven by hand: a private epoll pumped without waiting and a
// clock the test moves, so no test sleeps through a timeout.
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/src/log.h"
#include "src/rib/rib.h"
#include "src/view/op_cmd.h"
#include "src/view/rest_api.h"
#include "src/view/view_out.h"
#include "tests/step_clock.h"
#include "tests/test_util.h"

namespace quarnrtd {
namespace {

using testutil::output;
using testutil::read_all;

constexpr const char* SYSTEM_OVERVIEW = R"({"flags":[0],"target":{"System":"Overview"}})";

// Answers every request with its own text form.
base::Result<ViewAnswer> echo_answer(const OpCmd& cmd, const ViewCtx&) { return ViewAnswer(base::to_debug(cmd)); }

// An answer far larger than a socket buffer: a pretty list of records.
std::string big_answer() {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (int i = 0; i < 8000; ++i) {
    list.push_back({{"name", "eth" + std::to_string(i)}, {"intf_id", i}, {"ip_prefixes", {"192.0.2.5/24", "10.0.0.1/8"}}});
  }
  return *json_fn(list, Flags::JSON_PRETTY);
}

void send_all(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Runs `serve` for each readiness report of `listener` until `done`.
template <class F>
void serve_until(const OpSocket& listener, const std::atomic<bool>& done, F serve) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (!done && std::chrono::steady_clock::now() < deadline) {
    pollfd p{listener.fd(), POLLIN, 0};
    if (::poll(&p, 1, 20) > 0) serve();
  }
}

// ---------------------------------------------------------------- command socket

class OpCmdServer : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/op_server_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/quarnrtd.sock";
    auto l = make_op_cmd_listener(path_);
    ASSERT_TRUE(l.ok()) << l.error().text;
    listener_ = std::move(*l);
  }
  void TearDown() override {
    listener_.close();
    std::filesystem::remove_all(dir_);
  }

  int connect_client() {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", path_.c_str());
    EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)), 0);
    return fd;
  }

  // One client: sends `req` (nothing when empty), half-closes when asked,
  // lets the server run once and returns what came back.
  std::string exchange(std::string_view req, bool half_close, const AnswerFn& answer = echo_answer) {
    const int fd = connect_client();
    if (!req.empty()) send_all(fd, req);
    if (half_close) ::shutdown(fd, SHUT_WR);
    rx_op_cmd(listener_, ViewCtx{}, answer);
    std::string got = read_all(fd);
    ::close(fd);
    return got;
  }

  std::string dir_;
  std::string path_;
  OpSocket listener_;
};

TEST_F(OpCmdServer, ListenerIsWorldWritableAndReplacesAFile) {
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0777u);
  listener_.close();
  auto again = make_op_cmd_listener(path_);
  ASSERT_TRUE(again.ok()) << again.error().text;
}

// A listener that is alive keeps its path: a second one is refused and
// changes nothing, also while the first one's backlog is full; once it is
// gone, its stale file is replaced. Nothing but the socket file is left in
// the directory.
TEST_F(OpCmdServer, LiveListenerKeepsItsPath) {
  struct stat before {};
  ASSERT_EQ(::stat(path_.c_str(), &before), 0);
  std::vector<int> clients;
  for (int full : {0, 1}) {
    if (full == 1) {
      // Connections nobody accepts, past the backlog of 128.
      for (int n = 0; n < 200; ++n) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", path_.c_str());
        const int r = ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa));
        clients.push_back(fd);
        if (r != 0) break;
      }
    }
    auto again = make_op_cmd_listener(path_);
    ASSERT_FALSE(again.ok()) << full;
    EXPECT_EQ(again.error().text, OP_CMD_PATH_IN_USE);
    EXPECT_FALSE(check_op_cmd_path(path_).ok());
    struct stat after {};
    ASSERT_EQ(::stat(path_.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
  }
  for (int fd : clients) ::close(fd);
  rx_op_cmd(listener_, ViewCtx{}, echo_answer);  // the backlog, closed by its clients
  EXPECT_EQ(exchange(SYSTEM_OVERVIEW, true), "OpCmd { flags: EMPTY, target: System(Overview) }");

  listener_.close();
  EXPECT_TRUE(check_op_cmd_path(path_).ok());
  auto fresh = make_op_cmd_listener(path_);
  ASSERT_TRUE(fresh.ok()) << fresh.error().text;
  listener_ = std::move(*fresh);
  EXPECT_EQ(exchange(SYSTEM_OVERVIEW, true), "OpCmd { flags: EMPTY, target: System(Overview) }");
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir_)) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"quarnrtd.sock"});
}

TEST_F(OpCmdServer, AnswersOpenAndHalfClosedClients) {
  const std::string want = "OpCmd { flags: EMPTY, target: System(Overview) }";
  // Still open: the second read would block, the first read is the request.
  EXPECT_EQ(exchange(SYSTEM_OVERVIEW, false), want);
  // Half-closed: the second read returns 0.
  EXPECT_EQ(exchange(SYSTEM_OVERVIEW, true), want);
  // A final newline is whitespace.
  EXPECT_EQ(exchange(std::string(SYSTEM_OVERVIEW) + "\n", false), want);
}

TEST_F(OpCmdServer, ConnectAndCloseIsQuietButACutRequestIsAJsonError) {
  base::log::Capture cap;
  EXPECT_EQ(exchange("", true), "");
  EXPECT_TRUE(cap.contains("Rx Op Cmd Stream closed before sending a request")) << cap.text();
  EXPECT_EQ(cap.count("exchange failed"), 0u) << cap.text();
  // Bytes that end before the request does, then the end of the stream.
  EXPECT_EQ(exchange(R"({"flags":[0],"target":{"Sys)", true), "");
  EXPECT_TRUE(cap.contains(R"(Rx Op Cmd Stream exchange failed "JSON error")")) << cap.text();
}

TEST_F(OpCmdServer, RequestOfExactly1028BytesAndOneMore) {
  std::string req = SYSTEM_OVERVIEW;
  req.resize(1028, ' ');
  EXPECT_EQ(exchange(req, false), "OpCmd { flags: EMPTY, target: System(Overview) }");
  base::log::Capture cap;
  req.push_back(' ');
  EXPECT_EQ(exchange(req, true), "");
  EXPECT_TRUE(cap.contains("Rx Op Cmd Stream exchange failed \"Rx Op Cmd request longer than one read of 1028 bytes\""))
      << cap.text();
  // The server goes on serving.
  EXPECT_EQ(exchange(SYSTEM_OVERVIEW, true), "OpCmd { flags: EMPTY, target: System(Overview) }");
}

TEST_F(OpCmdServer, RefusedRequestsGetNoAnswer) {
  base::log::Capture cap;
  EXPECT_EQ(exchange("{\"flags\":[0],\"target\":{\"System\":{\"Intfs\":\"\xff\"}}}", true), "");
  EXPECT_TRUE(cap.contains(R"(Rx Op Cmd Stream exchange failed "invalid utf-8: corrupt contents")")) << cap.text();
  // The real dispatch, with no BGP instance.
  EXPECT_EQ(exchange(R"({"flags":[0],"target":{"Bgp":{"Neighs":null}}})", true, op_cmd_answer), "");
  EXPECT_TRUE(
      cap.contains(R"x(Rx Op Cmd Stream exchange failed "Tx Op Cmd Stream missing BgpInst: Bgp(Neighs(None))")x"))
      << cap.text();
}

TEST_F(OpCmdServer, ServesEveryWaitingClientInAcceptOrder) {
  std::vector<int> fds;
  for (int bits = 1; bits <= 3; ++bits) {
    fds.push_back(connect_client());
    send_all(fds.back(), fmt::format(R"({{"flags":[{}],"target":{{"System":"Overview"}}}})", bits));
  }
  std::vector<std::uint8_t> order;
  rx_op_cmd(listener_, ViewCtx{}, [&](const OpCmd& cmd, const ViewCtx& ctx) {
    order.push_back(cmd.flags.bits());
    return echo_answer(cmd, ctx);
  });
  EXPECT_EQ(order, (std::vector<std::uint8_t>{1, 2, 3}));
  for (int fd : fds) {
    EXPECT_NE(read_all(fd), "");
    ::close(fd);
  }
}

TEST_F(OpCmdServer, LargeAnswerArrivesWhole) {
  const std::string big = big_answer();
  ASSERT_GT(big.size(), 300000u);
  std::atomic<bool> done{false};
  std::string got;
  std::thread client([&] {
    const int fd = connect_client();
    send_all(fd, R"({"flags":{"bits":2},"target":{"System":{"Intfs":null}}})");
    got = read_all(fd);
    ::close(fd);
    done = true;
  });
  serve_until(listener_, done, [&] {
    rx_op_cmd(listener_, ViewCtx{}, [&](const OpCmd&, const ViewCtx&) { return base::Result<ViewAnswer>(big); });
  });
  client.join();
  EXPECT_EQ(got.size(), big.size());
  EXPECT_EQ(got, big);
  EXPECT_EQ(nlohmann::json::parse(got).size(), 8000u);
}

TEST_F(OpCmdServer, PythonClient) {
  const std::string script = fmt::format(
      "import socket\n"
      "s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)\n"
      "s.connect('{}')\n"
      "s.sendall(b'{{\"flags\":{{\"bits\":2}},\"target\":{{\"Rib\":{{\"Routes\":[null,{{\"bits\":3}}]}}}}}}')\n"
      "out = b''\n"
      "while True:\n"
      "    d = s.recv(65536)\n"
      "    if not d: break\n"
      "    out += d\n"
      "print(out.decode(), end='')\n",
      path_);
  const std::string script_path = dir_ + "/client.py";
  FILE* f = std::fopen(script_path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs(script.c_str(), f);
  std::fclose(f);
  std::atomic<bool> done{false};
  std::string got;
  std::thread client([&] {
    got = output("timeout 10 python3 " + script_path);
    done = true;
  });
  serve_until(listener_, done, [&] { rx_op_cmd(listener_, ViewCtx{}, echo_answer); });
  client.join();
  EXPECT_EQ(got, "OpCmd { flags: JSON_PRETTY, target: Rib(Routes(None, KERNEL | OSPFV2)) }");
}

// ---------------------------------------------------------------- HTTP

class RestApiServer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto l = make_rest_api_listener(base::Ipv4Addr(127, 0, 0, 1), 0);
    ASSERT_TRUE(l.ok()) << l.error().text;
    listener_ = std::move(*l);
    sockaddr_in sa{};
    socklen_t len = sizeof(sa);
    ASSERT_EQ(::getsockname(listener_.fd(), reinterpret_cast<sockaddr*>(&sa), &len), 0);
    port_ = ntohs(sa.sin_port);
  }

  int connect_client() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port_);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)), 0);
    return fd;
  }

  std::string exchange(std::string_view req, bool half_close, const ViewCtx& ctx = ViewCtx{},
                       const AnswerFn& answer = echo_answer) {
    const int fd = connect_client();
    if (!req.empty()) send_all(fd, req);
    if (half_close) ::shutdown(fd, SHUT_WR);
    rx_rest_api(listener_, ctx, answer);
    std::string got = read_all(fd);
    ::close(fd);
    return got;
  }

  std::string curl(const std::string& path, const AnswerFn& answer) {
    std::atomic<bool> done{false};
    std::string got;
    std::thread client([&] {
      got = output(fmt::format("curl -s --max-time 10 'http://127.0.0.1:{}{}'", port_, path));
      done = true;
    });
    serve_until(listener_, done, [&] { rx_rest_api(listener_, ViewCtx{}, answer); });
    client.join();
    return got;
  }

  OpSocket listener_;
  std::uint16_t port_ = 0;
};

TEST_F(RestApiServer, GetSystem) {
  EXPECT_EQ(exchange("GET /system HTTP/1.1\r\nHost: x\r\n\r\n", false),
            "HTTP/1.1 200 OK\r\n\r\nOpCmd { flags: JSON_LINES | JSON_MACHINE | SORT, target: System(Overview) }");
  EXPECT_EQ(exchange("GET /system/json-pretty HTTP/1.0\r\n\r\n", true),
            "HTTP/1.1 200 OK\r\n\r\nOpCmd { flags: JSON_PRETTY | JSON_MACHINE | SORT, target: System(Overview) }");
}

TEST_F(RestApiServer, NotFoundIsExactly270Bytes) {
  for (std::string path : {"/", "/favicon.ico", "/system/x"}) {
    const std::string got = exchange("GET " + path + " HTTP/1.1\r\n\r\n", false);
    EXPECT_EQ(got.size(), 270u) << path;
    EXPECT_EQ(got, HTTP_404_NOT_FOUND) << path;
  }
}

TEST_F(RestApiServer, RefusedRequestsGetNoAnswer) {
  base::log::Capture cap;
  EXPECT_EQ(exchange("POST /system HTTP/1.1\r\n\r\n", false), "");
  EXPECT_TRUE(cap.contains(
      R"(Rx REST API Stream exchange failed "REST API Request: Unsupported Method in Request \"POST\"")"))
      << cap.text();
  EXPECT_EQ(exchange("get /system HTTP/1.1\r\n\r\n", false), "");
  EXPECT_TRUE(cap.contains(R"(Unsupported Method in Request \"get\")"));
  EXPECT_EQ(exchange("GET /system HTTP/2.0\r\n\r\n", false), "");
  EXPECT_TRUE(cap.contains(R"(REST API Request: Failed to parse Request Data Version [71, 69, 84, 32, 47)"));
  EXPECT_EQ(exchange("GET /\xc3\xa9t\xc3\xa9 HTTP/1.1\r\n\r\n", false), "");
  EXPECT_TRUE(cap.contains("REST API Request: Request Path contains multi-byte chars"));
  EXPECT_EQ(exchange("GET /ospfv2/anything HTTP/1.1\r\n\r\n", false), "");
  EXPECT_TRUE(cap.contains("REST API Request: Request OSPFv2 information but OSPFv2 is not configured"));
  // A view's failure (here: no System record to show) sends nothing either.
  EXPECT_EQ(exchange("GET /system HTTP/1.1\r\n\r\n", false, ViewCtx{}, op_cmd_answer), "");
  EXPECT_TRUE(cap.contains("Tx Op Cmd Stream missing System: System(Overview)")) << cap.text();
}

TEST_F(RestApiServer, HalfClosedAndSilentlyClosedClients) {
  base::log::Capture cap;
  EXPECT_EQ(exchange("GET /ribv4 HTTP/1.1\r\n\r\n", true),
            "HTTP/1.1 200 OK\r\n\r\nOpCmd { flags: JSON_LINES | JSON_MACHINE | SORT, target: Rib(Overview) }");
  // Nothing sent at all: no byte dump, no error.
  EXPECT_EQ(exchange("", true), "");
  EXPECT_TRUE(cap.contains("Rx REST API Stream closed before sending a request")) << cap.text();
  EXPECT_EQ(cap.count("exchange failed"), 0u) << cap.text();
  // A header block cut by the end of the stream.
  EXPECT_EQ(exchange("GET /system HTTP/1.1\r\nHost:", true), "");
  EXPECT_TRUE(cap.contains("REST API Request: Incomplete Request Data [71, 69, 84, 32, 47, 115")) << cap.text();
}

// A request of 1028 bytes is served; a longer one gets 413 or 431, by
// where the limit falls, before the close.
TEST_F(RestApiServer, RequestOf1028BytesAndLonger) {
  auto padded = [](std::size_t total) {
    std::string head = "GET /system HTTP/1.1\r\nX-Pad: ";
    const std::string tail = "\r\n\r\n";
    head.append(total - head.size() - tail.size(), 'p');
    return head + tail;
  };
  EXPECT_EQ(exchange(padded(1028), false),
            "HTTP/1.1 200 OK\r\n\r\nOpCmd { flags: JSON_LINES | JSON_MACHINE | SORT, target: System(Overview) }");
  std::string endless = "GET /system HTTP/1.1\r\nX-Pad: ";
  endless.resize(1028, 'p');
  struct Case {
    std::string req;
    bool half_close;
    std::string_view answer;
  };
  const Case cases[] = {
      // The header block one byte too long, or not ending within the
      // buffer (the client still sending, or done).
      {padded(1029), true, HTTP_431_HEADERS_TOO_LARGE},
      {endless, false, HTTP_431_HEADERS_TOO_LARGE},
      {endless + std::string(3000, 'p'), true, HTTP_431_HEADERS_TOO_LARGE},
      // The request line too long, or a body past the limit.
      {"GET /" + std::string(1100, 'a') + " HTTP/1.1\r\n\r\n", true, HTTP_413_PAYLOAD_TOO_LARGE},
      {std::string("GET /") + std::string(1023, 'a'), false, HTTP_413_PAYLOAD_TOO_LARGE},
      {"GET /system HTTP/1.1\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'b'), true,
       HTTP_413_PAYLOAD_TOO_LARGE},
      // Bytes that are no HTTP request get nothing, however many.
      {std::string(2000, '\x01'), true, ""},
  };
  for (const auto& c : cases) {
    base::log::Capture cap;
    EXPECT_EQ(exchange(c.req, c.half_close), c.answer) << c.req.substr(0, 60);
    EXPECT_TRUE(cap.contains("Rx REST API Stream exchange failed \"Rx REST API request longer than one read of 1028 bytes\""))
        << cap.text();
  }
}

// The dump of a refused request shows its first 64 bytes and no more.
TEST_F(RestApiServer, ByteDumpStopsAt64Bytes) {
  struct Case {
    std::string req;
    std::size_t shown;
    bool cut;
  } cases[] = {
      {"GET /system HTTP/2.0\r\n\r\n", 24, false},
      {"GET /system HTTP/2.0\r\nX-Pad: " + std::string(900, 'p') + "\r\n\r\n", 64, true},
      {std::string(64, '\x01'), 64, false},
      {std::string(65, '\x01'), 64, true},
  };
  for (const auto& c : cases) {
    base::log::Capture cap;
    EXPECT_EQ(exchange(c.req, true), "");
    const auto& recs = cap.records();
    const auto it = std::find_if(recs.begin(), recs.end(),
                                 [](const auto& r) { return r.message.find("Failed to parse") != std::string::npos; });
    ASSERT_NE(it, recs.end()) << cap.text();
    const std::string& line = it->message;
    const std::string list = line.substr(line.find('['), line.find(']') - line.find('[') + 1);
    const auto values = static_cast<std::size_t>(std::count(list.begin(), list.end(), ',')) + 1 - (c.cut ? 1 : 0);
    EXPECT_EQ(values, c.shown) << list;
    EXPECT_EQ(list.ends_with(", ...]"), c.cut) << list;
    EXPECT_LT(line.size(), 400u);
  }
}

TEST_F(RestApiServer, LargeAnswerArrivesWhole) {
  const std::string big = big_answer();
  std::atomic<bool> done{false};
  std::string got;
  std::thread client([&] {
    const int fd = connect_client();
    send_all(fd, "GET /system/intf/json-pretty HTTP/1.1\r\n\r\n");
    got = read_all(fd);
    ::close(fd);
    done = true;
  });
  serve_until(listener_, done, [&] {
    rx_rest_api(listener_, ViewCtx{}, [&](const OpCmd&, const ViewCtx&) { return base::Result<ViewAnswer>(big); });
  });
  client.join();
  ASSERT_EQ(got.size(), HTTP_200_OK.size() + big.size());
  EXPECT_TRUE(got.starts_with(HTTP_200_OK));
  EXPECT_EQ(nlohmann::json::parse(got.substr(HTTP_200_OK.size())).size(), 8000u);
}

TEST_F(RestApiServer, CurlClient) {
  const AnswerFn json_answer = [](const OpCmd& cmd, const ViewCtx&) -> base::Result<ViewAnswer> {
    return ViewAnswer(
        *json_fn(nlohmann::ordered_json{{"request", base::to_debug(cmd)}, {"bits", cmd.flags.bits()}}, cmd.flags));
  };
  EXPECT_EQ(curl("/system/intf/json", json_answer),
            R"({"request":"OpCmd { flags: JSON_MACHINE | SORT, target: System(Intfs(None)) }","bits":12})");
  EXPECT_EQ(curl("/ribv4/prefix/json-pretty", json_answer),
            "{\n  \"request\": \"OpCmd { flags: JSON_PRETTY | JSON_MACHINE | SORT, target: Rib(Routes(None, KERNEL "
            "| OSPFV2)) }\",\n  \"bits\": 14\n}");
  EXPECT_EQ(curl("/favicon.ico", json_answer), HTTP_404_NOT_FOUND.substr(26));
}

// ---------------------------------------------------------------- the connection table

using namespace std::chrono_literals;
using testutil::StepClock;

// What a client finds on its socket without waiting.
struct Received {
  std::string data;
  bool closed = false;
};

Received take_available(int fd) {
  Received r;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
    if (n > 0) {
      r.data.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    r.closed = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    return r;
  }
}

// An answer of `n` bytes whatever the request.
AnswerFn sized_answer(std::size_t n) {
  return [n](const OpCmd&, const ViewCtx&) { return base::Result<ViewAnswer>(std::string(n, 'x')); };
}

// One listener of either kind with its own epoll and connection table,
// driven by hand, as the daemon's loop drives the real ones.
class Rig {
 public:
  enum class Kind { Cmd, Http };

  explicit Rig(Kind kind, op_conn::AnswerBudget* budget = nullptr,
               const std::function<void(op_conn::Settings&)>& adjust = {})
      : kind_(kind), budget_(budget != nullptr ? budget : &own_budget_) {
    auto e = Epoll::make();
    EXPECT_TRUE(e.ok());
    epoll_ = std::make_unique<Epoll>(std::move(*e));
    op_conn::Settings settings;
    if (kind == Kind::Cmd) {
      char tmpl[] = "/tmp/op_server_test_XXXXXX";
      EXPECT_NE(::mkdtemp(tmpl), nullptr);
      dir_ = tmpl;
      auto l = make_op_cmd_listener(dir_ + "/quarnrtd.sock");
      EXPECT_TRUE(l.ok());
      listener_ = std::move(*l);
      settings = op_cmd::conn_settings(clock.clock());
    } else {
      auto l = make_rest_api_listener(base::Ipv4Addr(127, 0, 0, 1), 0);
      EXPECT_TRUE(l.ok());
      listener_ = std::move(*l);
      // These cases accept silent connections on the pump they connect
      // on, as a daemon does once the kernel hands them over.
      const int no_defer = 0;
      EXPECT_EQ(::setsockopt(listener_.fd(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &no_defer, sizeof(no_defer)), 0);
      sockaddr_in sa{};
      socklen_t len = sizeof(sa);
      EXPECT_EQ(::getsockname(listener_.fd(), reinterpret_cast<sockaddr*>(&sa), &len), 0);
      port_ = ntohs(sa.sin_port);
      settings = rest_api::conn_settings(clock.clock());
    }
    tag_ = settings.tag;
    if (adjust) adjust(settings);
    EXPECT_TRUE(epoll_->fd_add(listener_.fd(), EpollUserData{tag_, 0}.to_u64()).ok());
    table_ = std::make_unique<op_conn::ConnTable>(*epoll_, listener_.fd(), std::move(settings), *budget_);
  }
  ~Rig() {
    table_.reset();
    for (int fd : clients_) ::close(fd);
    listener_.close();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // A new client, with a receive buffer of `rcvbuf` bytes when not 0,
  // over HTTP from the loopback address `from` when given (another
  // source); closed with the rig.
  int connect(int rcvbuf = 0, const char* from = nullptr) {
    int fd;
    if (kind_ == Kind::Cmd) {
      fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (rcvbuf != 0) {
        EXPECT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf)), 0);
      }
      sockaddr_un sa{};
      sa.sun_family = AF_UNIX;
      std::snprintf(sa.sun_path, sizeof(sa.sun_path), "%s/quarnrtd.sock", dir_.c_str());
      EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)), 0);
    } else {
      fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (rcvbuf != 0) {
        EXPECT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf)), 0);
      }
      if (from != nullptr) {
        sockaddr_in src{};
        src.sin_family = AF_INET;
        EXPECT_EQ(::inet_pton(AF_INET, from, &src.sin_addr), 1);
        EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&src), sizeof(src)), 0);
      }
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(port_);
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)), 0);
    }
    clients_.push_back(fd);
    return fd;
  }
  void close_client(int fd) {
    ::close(fd);
    clients_.erase(std::remove(clients_.begin(), clients_.end(), fd), clients_.end());
  }

  // Handles every readiness report until none is left, then the timeouts,
  // as one pass of the loop does.
  void pump(const AnswerFn& answer = echo_answer) {
    std::vector<Event> events;
    events.reserve(128);
    for (int i = 0; i < 50; ++i) {
      ASSERT_TRUE(epoll_->wait(events, 0ms).ok());
      if (events.empty()) break;
      for (const Event& e : events) {
        auto tag = EpollUserData::try_from_u64(e.data());
        ASSERT_TRUE(tag.ok());
        ASSERT_EQ(tag->data_type, tag_);
        if (kind_ == Kind::Cmd) {
          rx_op_cmd(*table_, tag->data_value, ViewCtx{}, answer);
        } else {
          rx_rest_api(*table_, tag->data_value, ViewCtx{}, answer);
        }
      }
    }
    // The next parts of answers in flight, as the loop produces them.
    while (!budget_->pass_spent() && table_->produce_one()) {
    }
    table_->sweep();
    budget_->new_pass();
  }

  op_conn::ConnTable& table() { return *table_; }
  Epoll& epoll() { return *epoll_; }
  StepClock clock;

 private:
  Kind kind_;
  op_conn::AnswerBudget own_budget_;
  op_conn::AnswerBudget* budget_;
  std::unique_ptr<Epoll> epoll_;
  OpSocket listener_;
  std::string dir_;
  std::uint16_t port_ = 0;
  EpollUserDataType tag_ = EpollUserDataType::IpcStream;
  std::unique_ptr<op_conn::ConnTable> table_;
  std::vector<int> clients_;
};

TEST(ConnTable, RequestInTwoSegmentsIsAnswered) {
  struct Case {
    Rig::Kind kind;
    std::string first, second, want;
  } cases[] = {
      {Rig::Kind::Cmd, R"({"flags":[0],"target":{"Sys)", R"(tem":"Overview"}})",
       "OpCmd { flags: EMPTY, target: System(Overview) }"},
      // A multi-byte character cut in two is not yet bad UTF-8.
      {Rig::Kind::Cmd, "{\"flags\":[0],\"target\":{\"System\":{\"Intfs\":\"\xc3", "\xa9\"}}}",
       "OpCmd { flags: EMPTY, target: System(Intfs(Some(\"\xc3\xa9\"))) }"},
      {Rig::Kind::Http, "GET /sys", "tem HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK\r\n\r\nOpCmd { flags: JSON_LINES | JSON_MACHINE | SORT, target: System(Overview) }"},
      {Rig::Kind::Http, "GET /system HTTP/1.1\r\nHost: x\r\n", "\r\n",
       "HTTP/1.1 200 OK\r\n\r\nOpCmd { flags: JSON_LINES | JSON_MACHINE | SORT, target: System(Overview) }"},
  };
  for (const auto& c : cases) {
    Rig rig(c.kind);
    const int fd = rig.connect();
    ASSERT_TRUE(testutil::send_all(fd, c.first));
    rig.pump();
    rig.clock.advance(900ms);
    rig.pump();
    Received r = take_available(fd);
    EXPECT_EQ(r.data, "") << c.first;
    EXPECT_FALSE(r.closed) << c.first;
    EXPECT_EQ(rig.table().size(), 1u);
    ASSERT_TRUE(testutil::send_all(fd, c.second));
    rig.pump();
    r = take_available(fd);
    EXPECT_EQ(r.data, c.want);
    EXPECT_TRUE(r.closed);
    EXPECT_TRUE(rig.table().empty());
  }
}

// Long answers in flight take turns part by part, and a short answer asked
// for meanwhile is written in the pass it is read, not behind them.
TEST(ConnTable, AnswersInFlightTakeTurnsAndShortOnesAreNotHeldBehind) {
  Rig rig(Rig::Kind::Cmd);
  std::vector<char> turns;
  std::size_t clients = 0;
  const AnswerFn answer = [&](const OpCmd& cmd, const ViewCtx&) -> base::Result<ViewAnswer> {
    if (!std::holds_alternative<RibRequest>(cmd.target.v)) return ViewAnswer(std::string("{}"));
    ViewAnswer a;
    const char who = static_cast<char>('A' + clients++);
    a.rest = [&turns, who, left = 200](std::string& out) mutable {
      turns.push_back(who);
      out.assign(1000, who);
      return --left > 0;
    };
    return a;
  };
  const int a = rig.connect();
  const int b = rig.connect();
  ASSERT_TRUE(testutil::send_all(a, R"({"flags":[0],"target":{"Rib":"Overview"}})"));
  ASSERT_TRUE(testutil::send_all(b, R"({"flags":[0],"target":{"Rib":"Overview"}})"));
  rig.pump(answer);
  ASSERT_GE(turns.size(), 4u);
  for (std::size_t i = 1; i < 4; ++i) EXPECT_NE(turns[i], turns[i - 1]) << std::string(turns.begin(), turns.end());

  const int c = rig.connect();
  ASSERT_TRUE(testutil::send_all(c, R"({"flags":[0],"target":{"System":"Overview"}})"));
  rig.pump(answer);
  const Received small = take_available(c);
  EXPECT_EQ(small.data, "{}");
  EXPECT_TRUE(small.closed);

  // The long ones go on as their clients read, each whole.
  std::string got_a, got_b;
  for (int i = 0; i < 400 && !(got_a.size() == 200'000 && got_b.size() == 200'000); ++i) {
    got_a += take_available(a).data;
    got_b += take_available(b).data;
    rig.pump(answer);
  }
  EXPECT_EQ(got_a, std::string(200'000, 'A'));
  EXPECT_EQ(got_b, std::string(200'000, 'B'));
  EXPECT_TRUE(rig.table().empty());
}

// Producing answers takes about one pass's answer time at most: requests
// beyond it wait, unread, for later passes, and that wait is not held
// against their clients.
TEST(ConnTable, AnswersBeyondOnePassTimeWaitForTheNextPass) {
  Rig rig(Rig::Kind::Cmd);
  const AnswerFn slow = [](const OpCmd&, const ViewCtx&) {
    std::this_thread::sleep_for(op_conn::ANSWER_TIME_PER_PASS + 5ms);
    return base::Result<ViewAnswer>(std::string("{}"));
  };
  const std::string req = R"({"flags":[0],"target":{"System":"Overview"}})";
  std::vector<int> fds;
  for (int i = 0; i < 3; ++i) {
    fds.push_back(rig.connect());
    ASSERT_TRUE(testutil::send_all(fds.back(), req));
  }
  auto answered = [&] {
    std::size_t n = 0;
    for (int fd : fds) n += take_available(fd).data == "{}" ? 1 : 0;
    return n;
  };
  rig.pump(slow);
  EXPECT_EQ(answered(), 1u);
  EXPECT_EQ(rig.table().size(), 2u);
  // Far past the request time, but the delay was ours.
  rig.clock.advance(2s);
  rig.pump(slow);
  EXPECT_EQ(answered(), 1u);
  EXPECT_EQ(rig.table().size(), 1u);
  rig.pump(slow);
  EXPECT_EQ(answered(), 1u);
  EXPECT_TRUE(rig.table().empty());
}

// A long answer whose next part waits for its turn is not watched
// meanwhile: its socket, writable all along, raises no readiness report
// pass after pass. The answer still goes on, whole.
TEST(ConnTable, AnswerWaitingForItsTurnRaisesNoReadiness) {
  Rig rig(Rig::Kind::Cmd);
  const AnswerFn answer = [](const OpCmd&, const ViewCtx&) -> base::Result<ViewAnswer> {
    ViewAnswer a;
    // One part per pass: each takes the pass's answer time.
    a.rest = [left = 3](std::string& out) mutable {
      std::this_thread::sleep_for(op_conn::ANSWER_TIME_PER_PASS + 5ms);
      out.assign(1000, 'x');
      return --left > 0;
    };
    return a;
  };
  const int fd = rig.connect();
  ASSERT_TRUE(testutil::send_all(fd, R"({"flags":[0],"target":{"Rib":"Overview"}})"));
  rig.pump(answer);
  ASSERT_TRUE(rig.table().producing());
  std::vector<Event> events;
  events.reserve(8);
  ASSERT_TRUE(rig.epoll().wait(events, 0ms).ok());
  EXPECT_TRUE(events.empty()) << events.size();

  std::string got;
  for (int i = 0; i < 10 && !rig.table().empty(); ++i) {
    rig.pump(answer);
    got += take_available(fd).data;
  }
  got += take_available(fd).data;
  EXPECT_EQ(got, std::string(3000, 'x'));
  EXPECT_TRUE(rig.table().empty());
}

// For a client that asks for a long answer and stops reading, only the
// parts its socket's send buffer takes are produced, over either server;
// the rest waits for the client, not for its turn.
TEST(ConnTable, ClientThatStopsReadingHasFewPartsProduced) {
  constexpr std::size_t PART = 64 << 10;
  for (const auto kind : {Rig::Kind::Cmd, Rig::Kind::Http}) {
    Rig rig(kind);
    std::size_t parts = 0;
    const AnswerFn answer = [&parts](const OpCmd&, const ViewCtx&) -> base::Result<ViewAnswer> {
      ViewAnswer a;
      a.rest = [&parts](std::string& out) {
        ++parts;
        out.assign(PART, 'x');
        return true;
      };
      return a;
    };
    const int fd = rig.connect(4096);
    ASSERT_TRUE(testutil::send_all(fd, kind == Rig::Kind::Cmd ? R"({"flags":[0],"target":{"Rib":"Overview"}})"
                                                               : "GET /ribv4 HTTP/1.1\r\n\r\n"));
    for (int i = 0; i < 30; ++i) rig.pump(answer);
    EXPECT_FALSE(rig.table().producing());
    EXPECT_EQ(rig.table().size(), 1u);
    // The kernel doubles the size asked for; one part more was produced
    // when the socket was nearly full.
    EXPECT_LE(parts, 2 * op_conn::SEND_BUF / PART + 2) << (kind == Rig::Kind::Cmd ? "command socket" : "HTTP");
  }
}

TEST(ConnTable, RequestPastTheLimitFailsAcrossSegments) {
  for (auto kind : {Rig::Kind::Cmd, Rig::Kind::Http}) {
    base::log::Capture cap;
    Rig rig(kind);
    const int fd = rig.connect();
    const std::string lead = kind == Rig::Kind::Cmd ? std::string(R"({"flags":[0],"target":)")
                                                    : std::string("GET /system HTTP/1.1\r\nX-Pad: ");
    ASSERT_TRUE(testutil::send_all(fd, lead + std::string(1000 - lead.size(), ' ')));
    rig.pump();
    EXPECT_EQ(rig.table().size(), 1u);
    ASSERT_TRUE(testutil::send_all(fd, std::string(29, ' ')));
    rig.pump();
    const Received r = take_available(fd);
    // HTTP refuses a header block too long with its status; the command
    // socket closes without a byte.
    EXPECT_EQ(r.data, kind == Rig::Kind::Cmd ? "" : HTTP_431_HEADERS_TOO_LARGE);
    EXPECT_TRUE(r.closed);
    EXPECT_TRUE(cap.contains("request longer than one read of 1028 bytes")) << cap.text();
  }
}

TEST(ConnTable, RequestMustArriveWithinOneSecond) {
  base::log::Capture cap;
  Rig rig(Rig::Kind::Cmd);
  const int silent = rig.connect();
  // Progress does not extend the request's time: it trickles in too slowly.
  const int trickle = rig.connect();
  rig.pump();
  for (int i = 0; i < 9; ++i) {
    ASSERT_TRUE(testutil::send_all(trickle, i == 0 ? "{" : " "));
    rig.clock.advance(110ms);
    rig.pump();
  }
  EXPECT_EQ(rig.table().size(), 2u);
  EXPECT_FALSE(take_available(silent).closed);
  rig.clock.advance(10ms);
  rig.pump();
  EXPECT_TRUE(rig.table().empty());
  for (int fd : {silent, trickle}) {
    const Received r = take_available(fd);
    EXPECT_EQ(r.data, "");
    EXPECT_TRUE(r.closed);
  }
  EXPECT_TRUE(cap.contains(R"(Rx Op Cmd Stream exchange failed "request timed out")")) << cap.text();
}

// No byte moved for 5 s closes a connection; a slow reader that keeps
// taking bytes stays as long as it needs.
TEST(ConnTable, IdleConnectionClosedButSlowReaderIsNot) {
  base::log::Capture cap("info");
  Rig rig(Rig::Kind::Cmd);
  const std::size_t size = 8u << 20;
  const int slow = rig.connect();
  ASSERT_TRUE(testutil::send_all(slow, SYSTEM_OVERVIEW));
  rig.pump(sized_answer(size));
  EXPECT_EQ(rig.table().size(), 1u);
  std::size_t got = 0;
  // Far longer than 5 s in all, but never 5 s without a byte taken.
  for (int step = 0; step < 12; ++step) {
    rig.clock.advance(4900ms);
    rig.pump();
    ASSERT_EQ(rig.table().size(), 1u) << "closed at step " << step << " after " << got << " bytes";
    got += take_available(slow).data.size();
    rig.pump();
  }
  EXPECT_GT(got, 0u);
  EXPECT_LT(got, size);
  EXPECT_FALSE(cap.contains("exchange failed")) << cap.text();
  // Now it stops reading.
  rig.clock.advance(4999ms);
  rig.pump();
  EXPECT_EQ(rig.table().size(), 1u);
  rig.clock.advance(1ms);
  rig.pump();
  EXPECT_TRUE(rig.table().empty());
  EXPECT_TRUE(cap.contains(R"(Rx Op Cmd Stream exchange failed "timed out")")) << cap.text();
  // What was queued still arrives, then the end: a cut answer, but the
  // log says so.
  const Received rest = take_available(slow);
  EXPECT_TRUE(rest.closed);
  EXPECT_LT(got + rest.data.size(), size);
}

// A client that takes a byte now and then keeps moving bytes, but never
// 64 KB within 5 s: it would hold its answer and its share of the budget
// for as long as it likes.
TEST(ConnTable, ReaderBelowThePaceIsClosed) {
  base::log::Capture cap("info");
  Rig rig(Rig::Kind::Cmd);
  const int slow = rig.connect();
  ASSERT_TRUE(testutil::send_all(slow, SYSTEM_OVERVIEW));
  rig.pump(sized_answer(8u << 20));
  ASSERT_EQ(rig.table().size(), 1u);
  int steps = 0;
  for (; steps < 20 && !rig.table().empty(); ++steps) {
    char byte;
    ASSERT_EQ(::recv(slow, &byte, 1, MSG_DONTWAIT), 1);
    rig.pump();
    rig.clock.advance(1000ms);
    rig.pump();
  }
  EXPECT_EQ(steps, 5);
  EXPECT_TRUE(cap.contains(R"(Rx Op Cmd Stream exchange failed "timed out")")) << cap.text();
}

TEST(ConnTable, SlowClientDoesNotDelayOthers) {
  Rig rig(Rig::Kind::Http);
  const int stuck = rig.connect();
  ASSERT_TRUE(testutil::send_all(stuck, "GET /ribv4/prefix HTTP/1.1\r\n\r\n"));
  rig.pump(sized_answer(16u << 20));
  const int quick = rig.connect();
  ASSERT_TRUE(testutil::send_all(quick, "GET /system HTTP/1.1\r\n\r\n"));
  rig.pump([](const OpCmd&, const ViewCtx&) { return base::Result<ViewAnswer>(std::string("up")); });
  const Received r = take_available(quick);
  EXPECT_EQ(r.data, "HTTP/1.1 200 OK\r\n\r\nup");
  EXPECT_TRUE(r.closed);
  EXPECT_EQ(rig.table().size(), 1u);
}

// A new connection to a full table takes the place of the one idle longest
// without a whole request, once that one is a second old, so that a client
// with a ready request is always served in the end but one that sends it a
// little late is not pushed out: progress on a request counts, and a
// request that has arrived but is not read yet is not idleness. Only when
// every connection holds a whole request, or is younger, is the new one
// closed at once.
TEST(ConnTable, FullTableMakesRoomByClosingTheLongestIdle) {
  // Not at trace level: that quotes every answer of a megabyte whole.
  base::log::Capture cap("info");
  // Long request time, so that only the count closes connections here, and
  // no share by source.
  const auto adjust = [](op_conn::Settings& s) {
    s.request_timeout = 60s;
    s.max_conns_per_source = 1000;
  };
  Rig rig(Rig::Kind::Cmd, nullptr, adjust);
  std::vector<int> open;
  for (int i = 0; i < 64; ++i) {
    open.push_back(rig.connect());
    rig.pump();
    rig.clock.advance(1ms);
  }
  ASSERT_EQ(rig.table().size(), 64u);
  // Every one is younger than a second: the new one is refused.
  const int early = rig.connect();
  rig.pump();
  EXPECT_TRUE(take_available(early).closed);
  EXPECT_EQ(rig.table().size(), 64u);
  EXPECT_TRUE(cap.contains("Rx Op Cmd Stream refused a connection: 64 connections open")) << cap.text();
  rig.clock.advance(1s);
  // The oldest makes progress on its request; the next oldest has its
  // whole request waiting, unread.
  ASSERT_TRUE(testutil::send_all(open[0], "{"));
  rig.pump();
  ASSERT_TRUE(testutil::send_all(open[1], SYSTEM_OVERVIEW));
  const int next = rig.connect();
  ASSERT_TRUE(testutil::send_all(next, SYSTEM_OVERVIEW));
  // The listener's readiness alone: the waiting request stays unread.
  rx_op_cmd(rig.table(), 0, ViewCtx{}, echo_answer);
  EXPECT_EQ(take_available(next).data, "OpCmd { flags: EMPTY, target: System(Overview) }");
  EXPECT_TRUE(take_available(open[2]).closed);
  for (int fd : {open[0], open[1], open[3], open.back()}) EXPECT_FALSE(take_available(fd).closed);
  EXPECT_TRUE(cap.contains("Rx Op Cmd Stream closed connection 3, idle for 1062 ms without a whole request, to "
                           "make room: 64 connections open"))
      << cap.text();
  rig.pump();
  EXPECT_EQ(take_available(open[1]).data, "OpCmd { flags: EMPTY, target: System(Overview) }");
  EXPECT_EQ(rig.table().size(), 62u);

  // Every connection holds a whole request (answers to clients that do
  // not read): a new one is refused, logged at most once a second.
  Rig busy(Rig::Kind::Cmd, nullptr, adjust);
  std::vector<int> holding;
  for (int i = 0; i < 64; ++i) {
    holding.push_back(busy.connect(4096));
    ASSERT_TRUE(testutil::send_all(holding.back(), SYSTEM_OVERVIEW));
    busy.pump(sized_answer(1u << 20));
  }
  ASSERT_EQ(busy.table().size(), 64u);
  busy.clock.advance(2s);
  const std::size_t refused_before = cap.count("Rx Op Cmd Stream refused a connection");
  std::vector<int> extra;
  for (int i = 0; i < 3; ++i) extra.push_back(busy.connect());
  busy.pump();
  EXPECT_EQ(busy.table().size(), 64u);
  for (int fd : extra) EXPECT_TRUE(take_available(fd).closed);
  EXPECT_EQ(cap.count("Rx Op Cmd Stream refused a connection: 64 connections open"), refused_before + 1)
      << cap.text();
  busy.clock.advance(1s);
  extra.push_back(busy.connect());
  busy.pump();
  EXPECT_EQ(cap.count("Rx Op Cmd Stream refused a connection"), refused_before + 2) << cap.text();
  EXPECT_TRUE(cap.contains("Rx Op Cmd Stream refused a connection: 64 connections open (2 similar lines suppressed)"))
      << cap.text();
}

// One source holds at most half of a table: a client that keeps 100 idle
// connections open, opening a new one for each the daemon closes, or asks
// for answers on 40 and reads none, locks no other source out.
TEST(ConnTable, OneSourceHoldsAtMostHalfTheTable) {
  base::log::Capture cap("info");
  Rig rig(Rig::Kind::Http);
  const std::string req = "GET /system HTTP/1.1\r\n\r\n";
  const std::string want = "HTTP/1.1 200 OK\r\n\r\nOpCmd { flags: JSON_LINES | JSON_MACHINE | SORT, "
                           "target: System(Overview) }";
  std::vector<int> idle;
  for (int i = 0; i < 100; ++i) idle.push_back(rig.connect(0, "127.0.0.2"));
  std::size_t answered = 0;
  std::size_t reopened = 0;
  for (int round = 0; round < 48; ++round) {
    rig.pump();
    EXPECT_LE(rig.table().size(), op_conn::MAX_CONNS_PER_SOURCE + 1);
    for (int& fd : idle) {
      if (!take_available(fd).closed) continue;
      rig.close_client(fd);
      fd = rig.connect(0, "127.0.0.2");
      ++reopened;
    }
    const int client = rig.connect();
    ASSERT_TRUE(testutil::send_all(client, req));
    rig.pump();
    const Received r = take_available(client);
    answered += r.data == want && r.closed ? 1 : 0;
    rig.close_client(client);
    // The request time closes each idle connection a second after its
    // accept.
    rig.clock.advance(250ms);
  }
  EXPECT_EQ(answered, 48u);
  EXPECT_GT(reopened, 100u);
  EXPECT_TRUE(cap.contains("Rx REST API Stream refused a connection: its source holds 32 of 32 connections open"))
      << cap.text();

  // Answers nobody reads hold their slots; still half is left.
  Rig busy(Rig::Kind::Http);
  std::vector<int> holding;
  for (int i = 0; i < 40; ++i) {
    holding.push_back(busy.connect(4096, "127.0.0.3"));
    ASSERT_TRUE(testutil::send_all(holding.back(), req));
  }
  busy.pump(sized_answer(1u << 20));
  EXPECT_EQ(busy.table().size(), op_conn::MAX_CONNS_PER_SOURCE);
  const int other = busy.connect();
  ASSERT_TRUE(testutil::send_all(other, req));
  busy.pump();
  EXPECT_EQ(take_available(other).data, want);
}

// A new connection of a source that holds its share makes room among that
// source's own connections, on the terms of a full table: the one idle
// longest without a whole request goes, once it is a second old, so that a
// crowd of one client's idle connections cannot keep that source's other
// clients out. Younger ones, and ones whose answers are being written,
// keep their places; another source's are never touched.
TEST(ConnTable, SourceAtItsShareMakesRoomAmongItsOwn) {
  // Long request time, so that only the share closes connections here.
  const auto adjust = [](op_conn::Settings& s) { s.request_timeout = 60s; };
  struct Case {
    const char* what;
    // The share's connections wait for answers their clients do not read.
    bool answering;
    // Age of the share's oldest connection when the next one comes; the
    // youngest is 31 ms younger.
    std::chrono::milliseconds oldest;
    // The next one's request is there when it is accepted.
    bool ready;
    bool replaced;
  } cases[] = {
      {"all idle, all past a second", false, 1040ms, false, true},
      {"all idle, the oldest just under a second", false, 999ms, false, false},
      // One that has sent nothing gives way to a request, however young.
      {"all idle, the oldest just under a second, a request comes", false, 999ms, true, true},
      {"all answering, long past a second", true, 3s, false, false},
      {"all answering, a request comes", true, 3s, true, false},
  };
  for (auto kind : {Rig::Kind::Http, Rig::Kind::Cmd}) {
    const bool http = kind == Rig::Kind::Http;
    const std::string req = http ? "GET /system HTTP/1.1\r\n\r\n" : SYSTEM_OVERVIEW;
    const std::string want = http ? "HTTP/1.1 200 OK\r\n\r\nOpCmd { flags: JSON_LINES | JSON_MACHINE | SORT, "
                                    "target: System(Overview) }"
                                  : "OpCmd { flags: EMPTY, target: System(Overview) }";
    const std::string who = http ? "Rx REST API" : "Rx Op Cmd";
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(http ? "HTTP: " : "command socket: ") + c.what);
      base::log::Capture cap("info");
      Rig rig(kind, nullptr, adjust);
      // Over HTTP, another source's connection, idle longest of all. On the
      // command socket every client here is one user, one source.
      const int other = http ? rig.connect(0, "127.0.0.3") : -1;
      rig.pump();
      std::vector<int> share;
      for (std::size_t i = 0; i < op_conn::MAX_CONNS_PER_SOURCE; ++i) {
        rig.clock.advance(1ms);
        share.push_back(rig.connect(c.answering ? 4096 : 0, "127.0.0.2"));
        if (c.answering) {
          ASSERT_TRUE(testutil::send_all(share.back(), req));
        }
        rig.pump(sized_answer(1u << 20));
      }
      const std::size_t open = share.size() + (http ? 1 : 0);
      ASSERT_EQ(rig.table().size(), open);
      rig.clock.advance(c.oldest - 31ms);
      if (!c.answering) {
        // Progress on a request counts: the oldest is no longer the one
        // idle longest.
        ASSERT_TRUE(testutil::send_all(share[0], req.substr(0, 1)));
        rig.pump();
      }

      const int late = rig.connect(0, "127.0.0.2");
      if (c.ready) {
        ASSERT_TRUE(testutil::send_all(late, req));
      }
      rig.pump();
      const Received first = take_available(late);
      EXPECT_EQ(first.closed, !c.replaced || c.ready);
      EXPECT_EQ(first.data, c.replaced && c.ready ? want : "");
      for (std::size_t i = 0; i < share.size(); ++i) {
        EXPECT_EQ(take_available(share[i]).closed, c.replaced && i == 1) << i;
      }
      // A request served at once has closed its connection too.
      EXPECT_EQ(rig.table().size(), open - (c.replaced && c.ready ? 1 : 0));
      if (c.replaced) {
        EXPECT_TRUE(cap.contains(fmt::format("{} Stream closed connection {}, idle for {} ms without a whole "
                                             "request, to make room for its source: it holds 32 of {} connections "
                                             "open",
                                             who, http ? 3 : 2, (c.oldest - 1ms).count(), open)))
            << cap.text();
      }
      if (c.replaced && !c.ready) {
        // Its request is served like any other.
        ASSERT_TRUE(testutil::send_all(late, req));
        rig.pump();
        const Received r = take_available(late);
        EXPECT_EQ(r.data, want);
        EXPECT_TRUE(r.closed);

        // The place it left is free; then more newcomers take the next
        // places, their closures logged at most once a second, with the
        // count held back.
        const int refill = rig.connect(0, "127.0.0.2");
        rig.pump();
        EXPECT_FALSE(take_available(refill).closed);
        EXPECT_FALSE(take_available(share[2]).closed);
        for (int i = 0; i < 2; ++i) {
          if (i == 1) rig.clock.advance(1s);
          rig.connect(0, "127.0.0.2");
          rig.pump();
          EXPECT_TRUE(take_available(share[static_cast<std::size_t>(i) + 2]).closed) << i;
        }
        EXPECT_EQ(cap.count("to make room for its source"), 2u) << cap.text();
        EXPECT_TRUE(cap.contains("connections open (1 similar lines suppressed)")) << cap.text();
      } else if (!c.replaced) {
        EXPECT_TRUE(cap.contains(who + " Stream refused a connection: its source holds 32 of " +
                                 std::to_string(open) + " connections open"))
            << cap.text();
        EXPECT_FALSE(cap.contains("to make room")) << cap.text();
      }
      if (!http) continue;
      // Another source is served beside a share held in every way, and its
      // idle connection was never the one closed.
      EXPECT_FALSE(take_available(other).closed);
      const int fresh = rig.connect();
      ASSERT_TRUE(testutil::send_all(fresh, req));
      rig.pump();
      EXPECT_EQ(take_available(fresh).data, want);
    }
  }
}

// Both listeners share one budget of pending answers, of which one source
// may hold a quarter. An HTTP answer refused gets 503 before any byte of
// it; the command socket closes without a byte.
TEST(ConnTable, AnswerPastTheSharedCapOrTheSourceShareIsRefused) {
  base::log::Capture cap("info");
  op_conn::AnswerBudget budget(16u << 20);
  Rig cmd(Rig::Kind::Cmd, &budget);
  Rig http(Rig::Kind::Http, &budget);
  const std::string get = "GET /ribv4/prefix HTTP/1.1\r\n\r\n";
  const auto ask_http = [&](const char* from, std::size_t size) {
    const int fd = http.connect(0, from);
    EXPECT_TRUE(testutil::send_all(fd, get));
    http.pump(sized_answer(size));
    return fd;
  };
  // The command socket's user takes its share.
  const int holder = cmd.connect();
  ASSERT_TRUE(testutil::send_all(holder, SYSTEM_OVERVIEW));
  cmd.pump(sized_answer(4u << 20));
  EXPECT_EQ(budget.used(), 4u << 20);
  const int over_share = cmd.connect();
  ASSERT_TRUE(testutil::send_all(over_share, SYSTEM_OVERVIEW));
  cmd.pump(sized_answer(100));
  Received r = take_available(over_share);
  EXPECT_EQ(r.data, "");
  EXPECT_TRUE(r.closed);
  EXPECT_TRUE(cap.contains("Rx Op Cmd Stream exchange failed \"Rx Op Cmd answer of 100 bytes refused: pending "
                           "answers of its source would pass 4194304 bytes\""))
      << cap.text();
  // Other sources take theirs, up to the whole cap.
  std::vector<int> held;
  for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
    held.push_back(ask_http(from, (4u << 20) - 19));
  }
  EXPECT_EQ(budget.used(), 16u << 20);
  const int refused = ask_http("127.0.0.5", 100);
  r = take_available(refused);
  EXPECT_EQ(r.data, HTTP_503_UNAVAILABLE);
  EXPECT_TRUE(r.closed);
  EXPECT_TRUE(cap.contains("Rx REST API Stream exchange failed \"Rx REST API answer of 119 bytes refused: pending "
                           "answers would pass 16777216 bytes\""))
      << cap.text();
  EXPECT_EQ(budget.used(), 16u << 20);
  // Once the first answer is out, its share comes back.
  const std::uint64_t uid_source = (std::uint64_t{2} << 32) | ::getuid();
  EXPECT_EQ(budget.used_by(uid_source), 4u << 20);
  std::size_t got = 0;
  for (int i = 0; i < 1000 && budget.used_by(uid_source) != 0; ++i) {
    got += take_available(holder).data.size();
    cmd.pump();
  }
  got += take_available(holder).data.size();
  EXPECT_EQ(got, 4u << 20);
  EXPECT_EQ(budget.used(), 12u << 20);
  const int again = ask_http("127.0.0.5", 100);
  EXPECT_EQ(take_available(again).data, "HTTP/1.1 200 OK\r\n\r\n" + std::string(100, 'x'));
}

// What the heap holds for the program now: the sanitizer's count in a
// checked build, glibc's otherwise.
extern "C" __attribute__((weak)) std::size_t __sanitizer_get_current_allocated_bytes();
std::size_t heap_in_use() {
  if (__sanitizer_get_current_allocated_bytes != nullptr) return __sanitizer_get_current_allocated_bytes();
  return ::mallinfo2().uordblks;
}

class NoKernel : public rib::KernelRouteSink {
 public:
  void route_add(const rib::Ipv4Route&) override {}
  void route_del(const base::Ipv4Net&, bool) override {}
};

// The snapshot a listing holds while its answer is in flight counts
// against the shared budget with its pending text. A slow reader of a
// 20,000-route listing and 127 clients that ask for it too and then read
// nothing (63 more over the command socket, 64 over HTTP from as many
// addresses) hold no more than the budget: the answers past it, or past
// the command socket user's share, are refused, over HTTP with a 503 and
// never with a 200 line; the reader's goes on whole, and once the others
// time out only the reader's share is left. The budget is far less than
// the snapshots asked for, as the daemon's is with tables ten times as
// large.
TEST(ConnTable, ListingSnapshotsInFlightStayInsideTheBudget) {
  constexpr std::uint32_t ROUTES = 20'000;
  NoKernel sink;
  rib::Ipv4Rib r = rib::Ipv4Rib::make_with_sink(sink);
  {
    std::vector<rib::SignalToRib> sigs;
    sigs.reserve(ROUTES);
    for (std::uint32_t i = 0; i < ROUTES; ++i) {
      sigs.push_back(rib::SignalToRib::add_or_update(rib::Ipv4Route{
          *base::Ipv4Net::make(base::Ipv4Addr(0x0a000000 + i), 32), {rib::Ipv4Nh{packet::ospf::IntfId(2), std::nullopt}}}));
    }
    const auto ospf = rib::RouteOrigin::ospfv2();
    r.rx_signals(ospf, ospf.default_ad(), std::move(sigs));
    r.tx_signals();
  }
  const AnswerFn answer = [&r](const OpCmd& cmd, const ViewCtx&) {
    ViewCtx ctx;
    ctx.ipv4_rib = &r;
    return op_cmd_answer(cmd, ctx);
  };
  const std::string listing_cmd = R"({"flags":[1],"target":{"Rib":{"Routes":[null,[2]]}}})";
  const std::string listing_http = "GET /ribv4/prefix HTTP/1.1\r\n\r\n";
  constexpr std::size_t CAP = std::size_t{8} << 20;
  constexpr std::size_t SLACK = 2u << 20;
  base::log::Capture cap("info");
  op_conn::AnswerBudget budget(CAP);
  Rig cmd(Rig::Kind::Cmd, &budget);
  Rig http(Rig::Kind::Http, &budget);
  const std::size_t heap_before = heap_in_use();
  std::size_t peak = 0;
  const auto pump = [&] {
    cmd.pump(answer);
    http.pump(answer);
    const std::size_t heap = heap_in_use();
    if (heap > heap_before) peak = std::max(peak, heap - heap_before);
    // Answers on their way may pass it by a part each.
    EXPECT_LE(budget.used(), CAP + SLACK);
  };

  const auto settle = [&] {
    for (int i = 0; i < 20'000 && (i < 2 || cmd.table().producing() || http.table().producing()); ++i) pump();
    EXPECT_FALSE(cmd.table().producing() || http.table().producing());
  };

  // The reader comes first: its answer waits on its socket, snapshot taken.
  const int reader = cmd.connect();
  ASSERT_TRUE(testutil::send_all(reader, listing_cmd));
  settle();
  EXPECT_GE(budget.used(), ROUTES * sizeof(base::Ipv4Net));
  std::vector<int> idle;
  for (int i = 0; i < 63; ++i) {
    idle.push_back(cmd.connect());
    ASSERT_TRUE(testutil::send_all(idle.back(), listing_cmd));
  }
  std::vector<int> over_http;
  for (int i = 0; i < 64; ++i) {
    const std::string from = "127.0.1." + std::to_string(i + 1);
    over_http.push_back(http.connect(0, from.c_str()));
    ASSERT_TRUE(testutil::send_all(over_http.back(), listing_http));
  }
  settle();
  EXPECT_LE(peak, CAP + SLACK);
  EXPECT_TRUE(cap.contains("refused: pending answers would pass 8388608 bytes")) << cap.text();
  EXPECT_TRUE(cap.contains("Rx Op Cmd Stream exchange failed \"Rx Op Cmd answer holding a snapshot of ")) << cap.text();
  EXPECT_TRUE(cap.contains(" bytes refused: pending answers of its source would pass 2097152 bytes")) << cap.text();

  // The reader takes what has come every 4 s; the others time out.
  std::string got;
  for (int step = 0; step < 3; ++step) {
    cmd.clock.advance(4s);
    http.clock.advance(4s);
    got += take_available(reader).data;
    pump();
  }
  EXPECT_EQ(cmd.table().size(), 1u);
  EXPECT_TRUE(http.table().empty());
  // A listing refused over HTTP got 503 and nothing else; the others
  // were cut only by their own time-out.
  std::size_t unavailable = 0;
  for (int fd : over_http) {
    const Received got_http = take_available(fd);
    if (got_http.data == HTTP_503_UNAVAILABLE) {
      EXPECT_TRUE(got_http.closed);
      ++unavailable;
    } else {
      EXPECT_TRUE(got_http.data.starts_with("HTTP/1.1 200 OK\r\n\r\n{")) << got_http.data.substr(0, 100);
    }
  }
  EXPECT_GT(unavailable, 0u);
  EXPECT_LT(unavailable, over_http.size());
  for (int fd : over_http) http.close_client(fd);
  // Its snapshot is still counted, and little else.
  EXPECT_GE(budget.used(), ROUTES * sizeof(base::Ipv4Net));
  EXPECT_LE(budget.used(), 2 * ROUTES * sizeof(base::Ipv4Net) + op_conn::SEND_BUF);
  for (int i = 0; i < 200'000 && !cmd.table().empty(); ++i) {
    got += take_available(reader).data;
    pump();
  }
  got += take_available(reader).data;
  EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), ROUTES - 1);
  EXPECT_TRUE(got.starts_with(R"({"ip_net":"10.)")) << got.substr(0, 100);
  EXPECT_EQ(budget.used(), 0u);
  EXPECT_LE(peak, CAP + SLACK);
}

TEST(ConnTable, FailureLinesAreRateLimited) {
  base::log::Capture cap("info");
  Rig rig(Rig::Kind::Http);
  auto bad = [&] {
    const int fd = rig.connect();
    ASSERT_TRUE(testutil::send_all(fd, "POST /system HTTP/1.1\r\n\r\n"));
    rig.pump();
    EXPECT_TRUE(take_available(fd).closed);
    rig.close_client(fd);
  };
  for (int i = 0; i < 5; ++i) bad();
  const std::string line = R"(Rx REST API Stream exchange failed "REST API Request: Unsupported Method in Request \"POST\"")";
  EXPECT_EQ(cap.count(line), 1u) << cap.text();
  rig.clock.advance(999ms);
  bad();
  EXPECT_EQ(cap.count(line), 1u) << cap.text();
  rig.clock.advance(1ms);
  bad();
  ASSERT_EQ(cap.records().size(), 2u) << cap.text();
  EXPECT_EQ(cap.records()[1].message, line + " (5 similar lines suppressed)");
  EXPECT_EQ(cap.records()[1].level, base::log::Level::Error);
  // The next allowed line has nothing held back to report.
  rig.clock.advance(1s);
  bad();
  ASSERT_EQ(cap.records().size(), 3u);
  EXPECT_EQ(cap.records()[2].message, line);
}

// Clients that connect and close at once, as port scanners and health
// checks do, leave nothing at the default levels.
TEST(ConnTable, ConnectCloseLoopDoesNotFloodTheLog) {
  for (auto kind : {Rig::Kind::Cmd, Rig::Kind::Http}) {
    base::log::Capture cap("info");
    Rig rig(kind);
    for (int round = 0; round < 10; ++round) {
      for (int i = 0; i < 40; ++i) rig.close_client(rig.connect());
      rig.pump();
      rig.clock.advance(300ms);
    }
    EXPECT_TRUE(rig.table().empty());
    EXPECT_EQ(cap.records().size(), 0u) << cap.text();
  }
}

}  // namespace
}  // namespace quarnrtd
