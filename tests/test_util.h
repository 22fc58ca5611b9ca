// Helpers shared by the unit tests: byte strings and read buffers, shell
// commands and socket reads, and a bare System record.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bufrw/src/bufrw.h"
#include "src/system/system.h"

namespace testutil {

using Bytes = std::vector<std::uint8_t>;

// The bytes written in lower-case hex; anything else (spaces) is skipped.
inline Bytes hex(std::string_view s) {
  Bytes out;
  int hi = -1;
  for (char c : s) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

inline Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A received datagram: a Read buffer holding `bytes` as its payload, cursor
// at 0, then `spare` bytes of room that were not received (the end mark
// stops before them).
inline bufrw::BufRw read_buf(const Bytes& bytes, std::size_t spare = 0) {
  bufrw::BufRw b = bufrw::BufRw::new_read(bytes.size() + spare);
  std::copy(bytes.begin(), bytes.end(), b.raw_mut().begin());
  b.set_payload_raw(bytes.size());
  return b;
}

// The bytes between the cursor and the end mark.
inline Bytes payload(const bufrw::BufRw& b) {
  auto p = b.get_payload();
  return Bytes(p.begin(), p.end());
}

// Runs `cmd` in a shell with its output thrown away; the wait status.
inline int quiet(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// Runs `cmd` in a shell; what it wrote to standard output ("" when it could
// not be started).
inline std::string output(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) return out;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
  ::pclose(f);
  return out;
}

// Reads a socket until the peer closes it, for at most 10 s.
inline std::string read_all(int fd) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  char buf[65536];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Sends all of `s`; false when a send fails.
inline bool send_all(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The fields of a bare System record that tests vary.
struct SystemArgs {
  quarnrtd::CompileMode compile_mode = quarnrtd::CompileMode::Release;
  std::string log_level = "error";
  std::uint32_t pid = 4242;
  std::chrono::steady_clock::time_point started_at = std::chrono::steady_clock::now();
  quarnrtd::config::Config config = {};
};

// A System record with no sockets: closed listeners, a netlink socket
// without descriptor, an empty interface table and a fresh event queue.
inline std::unique_ptr<quarnrtd::System> make_system(SystemArgs a = {}) {
  using namespace quarnrtd;
  return std::make_unique<System>(System{
      .version = *Version::parse(PACKAGE_VERSION),
      .compile_mode = a.compile_mode,
      .log_level = std::move(a.log_level),
      .pid = a.pid,
      .started_at = a.started_at,
      .op_cmd_sock = Fd(),
      .rest_api_sock = Fd(),
      .config = std::move(a.config),
      .rw = SystemRw{nl::NlSock::from_sock_raw(nl::SockRaw(-1), "Netlink Read", std::nullopt, 0),
                     os_intf::OsIntfDb::make()},
      .recv_from_proto = InternalEventQueue::make(),
  });
}

// A route dump the test lays out in place of the kernel's: each read hands
// out the next part, whatever the budget, with the step it ends on (by
// default More, and Whole after the last part). `reads` counts the reads.
class ListRouteDump final : public quarnrtd::nl::NlRouteDumpRead {
 public:
  using Part = std::pair<quarnrtd::nl::NlRouteList, quarnrtd::nl::NlDumpStep>;
  explicit ListRouteDump(std::vector<Part> parts, int* reads = nullptr) : parts_(std::move(parts)), reads_(reads) {}
  // One part per route of `routes`, the last ending the dump on `end`.
  static std::unique_ptr<ListRouteDump> per_route(const quarnrtd::nl::NlRouteList& routes,
                                                  quarnrtd::nl::NlDumpStep end = quarnrtd::nl::NlDumpStep::Whole) {
    std::vector<Part> parts;
    for (const auto& r : routes) parts.push_back({{r}, quarnrtd::nl::NlDumpStep::More});
    if (parts.empty()) parts.push_back({{}, end});
    parts.back().second = end;
    return std::make_unique<ListRouteDump>(std::move(parts));
  }
  // The whole of `routes` in one part.
  static std::unique_ptr<ListRouteDump> whole(quarnrtd::nl::NlRouteList routes,
                                              quarnrtd::nl::NlDumpStep end = quarnrtd::nl::NlDumpStep::Whole) {
    return std::make_unique<ListRouteDump>(std::vector<Part>{{std::move(routes), end}});
  }

  quarnrtd::nl::NlDumpStep read(std::size_t, quarnrtd::nl::NlRouteList& out) override {
    if (reads_ != nullptr) ++*reads_;
    if (next_ == parts_.size()) return quarnrtd::nl::NlDumpStep::Whole;
    Part& p = parts_[next_++];
    out.insert(out.end(), p.first.begin(), p.first.end());
    return p.second;
  }
  const std::string& cut() const override { return cut_; }

 private:
  std::vector<Part> parts_;
  std::size_t next_ = 0;
  int* reads_;
  std::string cut_ = "cut by the test";
};

}  // namespace testutil
