// The command socket and HTTP servers against real clients: sockets in this
// process, Python and curl in child processes. The servers run on this
// thread, as on the daemon's loop; a client that must read while the server
// writes runs on its own thread.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/src/log.h"
#include "src/op_cmd.h"
#include "src/rest_api.h"
#include "src/view_out.h"
#include "tests/test_util.h"

namespace quarnrtd {
namespace {

using testutil::output;
using testutil::read_all;

constexpr const char* SYSTEM_OVERVIEW = R"({"flags":[0],"target":{"System":"Overview"}})";

// Answers every request with its own text form.
base::Result<std::string> echo_answer(const OpCmd& cmd, const ViewCtx&) { return base::to_debug(cmd); }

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

TEST_F(OpCmdServer, AnswersOpenAndHalfClosedClients) {
  const std::string want = "OpCmd { flags: EMPTY, target: System(Overview) }";
  // Still open: the second read would block, the first read is the request.
  EXPECT_EQ(exchange(SYSTEM_OVERVIEW, false), want);
  // Half-closed: the second read returns 0.
  EXPECT_EQ(exchange(SYSTEM_OVERVIEW, true), want);
  // A final newline is whitespace.
  EXPECT_EQ(exchange(std::string(SYSTEM_OVERVIEW) + "\n", false), want);
}

TEST_F(OpCmdServer, IdleClientGetsNothing) {
  base::log::Capture cap;
  EXPECT_EQ(exchange("", false), "");
  EXPECT_TRUE(cap.contains("Rx Op Cmd Read blocked 1 times, no data yet read")) << cap.text();
  EXPECT_TRUE(cap.contains("Rx Op Cmd found 0 bytes"));
  EXPECT_TRUE(cap.contains(R"(Rx Op Cmd Stream exchange failed "operation would block")"));
}

TEST_F(OpCmdServer, ClosedAtOnceIsAJsonError) {
  base::log::Capture cap;
  EXPECT_EQ(exchange("", true), "");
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
    rx_op_cmd(listener_, ViewCtx{}, [&](const OpCmd&, const ViewCtx&) { return base::Result<std::string>(big); });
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

TEST_F(RestApiServer, IdleAndHalfClosedClients) {
  base::log::Capture cap;
  EXPECT_EQ(exchange("", false), "");
  EXPECT_TRUE(cap.contains("Rx REST API Read blocked 1 times, no data yet read")) << cap.text();
  EXPECT_TRUE(cap.contains("Rx REST API found 0 bytes"));
  EXPECT_TRUE(cap.contains(R"(Rx REST API Stream exchange failed "operation would block")"));
  EXPECT_EQ(exchange("GET /ribv4 HTTP/1.1\r\n\r\n", true),
            "HTTP/1.1 200 OK\r\n\r\nOpCmd { flags: JSON_LINES | JSON_MACHINE | SORT, target: Rib(Overview) }");
}

TEST_F(RestApiServer, RequestOf1028Bytes) {
  auto padded = [](std::size_t total) {
    std::string head = "GET /system HTTP/1.1\r\nX-Pad: ";
    const std::string tail = "\r\n\r\n";
    head.append(total - head.size() - tail.size(), 'p');
    return head + tail;
  };
  EXPECT_EQ(exchange(padded(1028), false),
            "HTTP/1.1 200 OK\r\n\r\nOpCmd { flags: JSON_LINES | JSON_MACHINE | SORT, target: System(Overview) }");
  base::log::Capture cap;
  EXPECT_EQ(exchange(padded(1029), true), "");
  EXPECT_TRUE(cap.contains("Rx REST API request longer than one read of 1028 bytes")) << cap.text();
  // A header block that does not end within the buffer.
  std::string endless = "GET /system HTTP/1.1\r\nX-Pad: ";
  endless.resize(1028, 'p');
  EXPECT_EQ(exchange(endless, false), "");
  EXPECT_TRUE(cap.contains("REST API Request: Incomplete Request Data [71, 69, 84,")) << cap.text();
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
    rx_rest_api(listener_, ViewCtx{}, [&](const OpCmd&, const ViewCtx&) { return base::Result<std::string>(big); });
  });
  client.join();
  ASSERT_EQ(got.size(), HTTP_200_OK.size() + big.size());
  EXPECT_TRUE(got.starts_with(HTTP_200_OK));
  EXPECT_EQ(nlohmann::json::parse(got.substr(HTTP_200_OK.size())).size(), 8000u);
}

TEST_F(RestApiServer, CurlClient) {
  const AnswerFn json_answer = [](const OpCmd& cmd, const ViewCtx&) {
    return json_fn(nlohmann::ordered_json{{"request", base::to_debug(cmd)}, {"bits", cmd.flags.bits()}}, cmd.flags);
  };
  EXPECT_EQ(curl("/system/intf/json", json_answer),
            R"({"request":"OpCmd { flags: JSON_MACHINE | SORT, target: System(Intfs(None)) }","bits":12})");
  EXPECT_EQ(curl("/ribv4/prefix/json-pretty", json_answer),
            "{\n  \"request\": \"OpCmd { flags: JSON_PRETTY | JSON_MACHINE | SORT, target: Rib(Routes(None, KERNEL "
            "| OSPFV2)) }\",\n  \"bits\": 14\n}");
  EXPECT_EQ(curl("/favicon.ico", json_answer), HTTP_404_NOT_FOUND.substr(26));
}

}  // namespace
}  // namespace quarnrtd
