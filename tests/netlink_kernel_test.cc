// A route message built by the netlink library, sent to a real kernel in a
// network namespace of its own: the kernel must acknowledge it with error 0
// and show the route as the daemon's (protocol 73).
#include <gtest/gtest.h>

#include <linux/netlink.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "netlink/src/netlink.h"
#include "netlink/src/route.h"
#include "netlink/src/walk.h"
#include "packet/src/ipv4.h"
#include "packet/src/ospf.h"

namespace {

// Exit status by which the child reports that unshare was refused, so the parent skips the test
// instead of failing it.
constexpr int EXIT_NO_NAMESPACE = 77;
constexpr std::uint16_t RTA_DST_TYPE = 1;
constexpr std::uint16_t RTA_OIF_TYPE = 4;
constexpr std::uint16_t RTA_TABLE_TYPE = 15;
// NLM_F_ACK asks for a reply on success too, and NLM_F_EXCL turns an already existing route into
// an error.
constexpr std::uint16_t FLAGS_REQUEST_ACK_CREATE_EXCL = NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL;

// RTM_NEWROUTE for 10.9.9.0/24 out of interface 1, table main, protocol 73.
base::Result<bufrw::BufRw> build_route_msg(std::uint32_t seq) {
  using namespace netlink;  // NOLINT
  // The buffer fills from its end towards its start, so the message is written in reverse: each
  // value before its attribute header, rtmsg after the attributes, the netlink header last. An
  // attribute length of 8 is the 4-byte header plus a 4-byte value.
  bufrw::BufRw buf = bufrw::BufRw::new_write(256);
  QTRY(NlTable::main().write_u32(buf));
  QTRY((NlAttrHdr{8, RTA_TABLE_TYPE}.write(buf)));
  QTRY(packet::ospf::IntfId(1).write_native(buf));
  QTRY((NlAttrHdr{8, RTA_OIF_TYPE}.write(buf)));
  QTRY(packet::ipv4::write_ipv4addr(buf, base::Ipv4Addr(10, 9, 9, 0)));
  QTRY((NlAttrHdr{8, RTA_DST_TYPE}.write(buf)));
  NlRtMsg rt;
  rt.rtm_family = NlAf::ipv4();
  rt.rtm_dst_len = 24;
  rt.rtm_table = NlTable::main();
  rt.rtm_protocol = NlProtocol::Quarn;
  rt.rtm_scope = NlScope::link();
  rt.rtm_type = 1;  // unicast
  QTRY(rt.write(buf));
  // The length must count the header that is still to be written: three attributes of 8 bytes and
  // 12 bytes of rtmsg give 36, plus 16 makes 52.
  const auto len = static_cast<std::uint32_t>(buf.payload_len() + NLMSG_HDR_LEN);
  QTRY((NlMsgHdr{len, NlMsgType::Route, NlMsgAction::New, FLAGS_REQUEST_ACK_CREATE_EXCL, seq, 0}.write(buf)));
  return buf;
}

std::string run(const char* cmd) {
  std::string out;
  FILE* p = popen(cmd, "r");
  if (!p) return "popen failed";
  char line[512];
  while (std::fgets(line, sizeof line, p)) out += line;
  // pclose returns a wait status, so a command that exits with 1 shows up as "[exit 256]".
  int rc = pclose(p);
  if (rc != 0) out += "[exit " + std::to_string(rc) + "]";
  return out;
}

// Runs inside the new namespace; the report goes to `fd`.
std::string child_body() {
  // Loopback starts down in a new namespace, and the kernel refuses a route through an interface
  // that is down.
  if (std::system("ip link set lo up") != 0) return "FAIL ip link set lo up";
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return std::string("FAIL socket: ") + std::strerror(errno);
  // Port id 0 lets the kernel choose one; group mask 0 joins no multicast group.
  netlink::SockaddrNl sa = netlink::SockaddrNl::make(0, 0);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    return std::string("FAIL bind: ") + std::strerror(errno);
  }
  timeval tv{5, 0};  // bounded wait for the acknowledgement
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  const std::uint32_t seq = 4242;
  auto msg = build_route_msg(seq);
  if (!msg) return "FAIL build: " + msg.error().text;
  auto bytes = msg->get_payload();
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(bytes.size())) {
    return std::string("FAIL sendto: ") + std::strerror(errno);
  }

  bufrw::BufRw rx = bufrw::BufRw::new_read(8192);
  auto area = rx.get_payload_raw();
  ssize_t n = recv(fd, area.data(), area.size(), 0);
  close(fd);
  if (n < 0) return std::string("FAIL recv: ") + std::strerror(errno);
  // Limits the walk to the n bytes received, not the whole 8192-byte area.
  rx.set_payload_raw(static_cast<std::uint64_t>(n));

  std::string report;
  netlink::NlMsgWalk walk(rx);
  for (;;) {
    auto m = walk.next();
    if (!m) return "FAIL walk: " + m.error().text;
    if (!*m) break;
    if ((*m)->nlmsg_type != netlink::NlMsgType::Error) continue;
    auto err = netlink::NlMsgErr::read(rx);
    if (!err) return "FAIL error body: " + err.error().text;
    // The acknowledgement echoes the request's header, so its sequence number ties the result to
    // the message sent above.
    report += fmt::format("ACK {} seq {}\n", err->error_code, err->nl_msg_hdr_in_err.nlmsg_seq);
  }
  report += run("ip route show proto 73");
  return report;
}

}  // namespace

TEST(NetlinkKernel, RouteAcceptedInFreshNamespace) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to create a network namespace (unshare CLONE_NEWNET)";
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  // unshare changes the calling process, so a child does it; the test runner keeps its own
  // network, and the route vanishes with the child's namespace.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(pipefd[0]);
    if (unshare(CLONE_NEWNET) != 0) _exit(EXIT_NO_NAMESPACE);
    std::string report = child_body();
    ssize_t off = 0;
    while (off < static_cast<ssize_t>(report.size())) {
      ssize_t w = write(pipefd[1], report.data() + off, report.size() - off);
      if (w <= 0) break;
      off += w;
    }
    close(pipefd[1]);
    // _exit keeps the child from returning into the test runner and running the remaining tests a
    // second time.
    _exit(0);
  }
  // While the parent holds a write end, its read loop would never see end of file.
  close(pipefd[1]);
  std::string report;
  char chunk[512];
  ssize_t r;
  while ((r = read(pipefd[0], chunk, sizeof chunk)) > 0) report.append(chunk, static_cast<std::size_t>(r));
  close(pipefd[0]);
  int status = 0;
  // Waiting comes after draining the pipe, since a child blocked on a full pipe could not exit.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == EXIT_NO_NAMESPACE) {
    GTEST_SKIP() << "network namespaces are not permitted here (unshare CLONE_NEWNET failed)";
  }
  // A failed step in child_body still exits with 0 and is visible only as FAIL in the report.
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(report.find("ACK 0 seq 4242\n"), std::string::npos) << report;
  EXPECT_NE(report.find("10.9.9.0/24 dev lo"), std::string::npos) << report;
  EXPECT_EQ(report.find("FAIL"), std::string::npos) << report;
}
