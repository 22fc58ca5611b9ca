// Operational requests and the command socket.
//
// An operator asks for one read-only view at a time. `OpCmd` names the view
// (`Target`) and the options that shape its text (`Flags`). The command
// socket server reads one JSON request per connection, decodes it strictly
// (`decode_op_cmd`), asks the view for its text and writes that text back
// with no framing; the client sees the end of the answer when the daemon
// closes the connection. A failed exchange writes nothing.
//
// The views are reached through one dispatch function (`op_cmd_answer`),
// which both servers call with a `ViewCtx` holding what the views read.
// The main loop enters through `rx_op_cmd(system, ipv4_rib, ospf_inst,
// bgp_inst)`; the listener-and-context form stays for tests.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "base/src/debug.h"
#include "base/src/ip.h"
#include "base/src/result.h"
#include "packet/src/ospf.h"

namespace quarnrtd {
struct System;
}
namespace quarnrtd::rib {
class Ipv4Rib;
}
namespace quarnrtd::ospf {
class OspfInst;
}
namespace quarnrtd::bgp {
class BgpInst;
}

namespace quarnrtd {

// ---------------------------------------------------------------- bit sets

// Output options of an answer. Every byte value is valid: bits 0x20..0x80
// are kept as received and no view looks at them.
class Flags {
 public:
  constexpr Flags() = default;
  constexpr explicit Flags(std::uint8_t bits) : bits_(bits) {}

  static const Flags EMPTY;
  static const Flags JSON_LINES;
  static const Flags JSON_PRETTY;
  static const Flags JSON_MACHINE;
  static const Flags SORT;
  static const Flags DETAIL;

  constexpr std::uint8_t bits() const { return bits_; }
  // True when every bit of `o` is set.
  constexpr bool contains(Flags o) const { return (bits_ & o.bits_) == o.bits_; }
  constexpr Flags operator|(Flags o) const { return Flags(static_cast<std::uint8_t>(bits_ | o.bits_)); }
  constexpr bool operator==(const Flags&) const = default;

  // "JSON_PRETTY | SORT"; "EMPTY" for 0; "(empty)" when only unnamed bits
  // are set.
  std::string text() const;
  void debug_fmt(std::string& out) const { out.append(text()); }

 private:
  std::uint8_t bits_ = 0;
};

inline constexpr Flags Flags::EMPTY{0x00};
inline constexpr Flags Flags::JSON_LINES{0x01};
inline constexpr Flags Flags::JSON_PRETTY{0x02};
inline constexpr Flags Flags::JSON_MACHINE{0x04};
inline constexpr Flags Flags::SORT{0x08};
inline constexpr Flags Flags::DETAIL{0x10};

// The route origins a RIB route request selects. Every byte value is valid.
class RequestOrigin {
 public:
  constexpr RequestOrigin() = default;
  constexpr explicit RequestOrigin(std::uint8_t bits) : bits_(bits) {}

  static const RequestOrigin KERNEL;
  static const RequestOrigin OSPFV2;

  constexpr std::uint8_t bits() const { return bits_; }
  constexpr bool contains(RequestOrigin o) const { return (bits_ & o.bits_) == o.bits_; }
  constexpr RequestOrigin operator|(RequestOrigin o) const {
    return RequestOrigin(static_cast<std::uint8_t>(bits_ | o.bits_));
  }
  constexpr bool operator==(const RequestOrigin&) const = default;

  // "KERNEL", "OSPFV2", "KERNEL | OSPFV2" or "(empty)".
  std::string text() const;
  void debug_fmt(std::string& out) const { out.append(text()); }

 private:
  std::uint8_t bits_ = 0;
};

inline constexpr RequestOrigin RequestOrigin::KERNEL{0x01};
inline constexpr RequestOrigin RequestOrigin::OSPFV2{0x02};

// ---------------------------------------------------------------- view requests

struct SystemRequest {
  struct Overview {
    bool operator==(const Overview&) const = default;
  };
  // Only the interface of this name, when given.
  struct Intfs {
    std::optional<std::string> name;
    bool operator==(const Intfs&) const = default;
  };
  std::variant<Overview, Intfs> v;

  // The System overview, or the OS interface list (full records with
  // DETAIL, brief ones without). Logs "gen_json_string " and the request
  // at trace level first.
  base::Result<std::string> gen_json_string(Flags flags, const System& system) const;
  static base::Result<std::string> request_intfs(Flags flags, const System& system,
                                                 const std::optional<std::string>& name);

  // Overview | Intfs(Some("eth0"))
  void debug_fmt(std::string& out) const;
  bool operator==(const SystemRequest&) const = default;
};

struct BgpRequest {
  struct Overview {
    bool operator==(const Overview&) const = default;
  };
  // Only the neighbour with this address, when given.
  struct Neighs {
    std::optional<base::Ipv4Addr> addr;
    bool operator==(const Neighs&) const = default;
  };
  std::variant<Overview, Neighs> v;

  void debug_fmt(std::string& out) const;
  bool operator==(const BgpRequest&) const = default;
};

// The request of the OSPF area, interface and neighbour views.
struct OspfV2RequestArea {
  std::optional<packet::ospf::AreaId> area_id;
  bool intf_info_req = false;
  std::optional<std::string> intf_name;
  bool neigh_info_req = false;
  std::optional<packet::ospf::RouterId> neigh_id;

  // OspfV2RequestArea { area_id: Some(..), intf_info_req: true, ... }
  void debug_fmt(std::string& out) const;
  bool operator==(const OspfV2RequestArea&) const = default;
};

struct OspfV2Request {
  struct Overview {
    bool operator==(const Overview&) const = default;
  };
  // The AS-scope link-state database.
  struct AsLsDb {
    bool operator==(const AsLsDb&) const = default;
  };
  // The link-state database of one area.
  struct LsDb {
    packet::ospf::AreaId area_id;
    bool operator==(const LsDb&) const = default;
  };
  struct Area {
    OspfV2RequestArea req;
    bool operator==(const Area&) const = default;
  };
  struct NetworkRoutes {
    std::optional<base::Ipv4Net> prefix;
    bool operator==(const NetworkRoutes&) const = default;
  };
  struct RouterRoutes {
    std::optional<packet::ospf::RouterId> router_id;
    bool operator==(const RouterRoutes&) const = default;
  };
  std::variant<Overview, AsLsDb, LsDb, Area, NetworkRoutes, RouterRoutes> v;

  void debug_fmt(std::string& out) const;
  bool operator==(const OspfV2Request&) const = default;
};

struct RibRequest {
  struct Overview {
    bool operator==(const Overview&) const = default;
  };
  // Routes(prefix, origins): only the route of the prefix when given, of
  // the selected origins.
  struct Routes {
    std::optional<base::Ipv4Net> prefix;
    RequestOrigin origin;
    bool operator==(const Routes&) const = default;
  };
  std::variant<Overview, Routes> v;

  // The RIB overview, a listing of best routes by origin, or the best
  // route of one prefix (an empty text when there is none or its origin is
  // not selected). Logs "gen_json_string " and the request at trace level
  // first.
  base::Result<std::string> gen_json_string(Flags flags, const rib::Ipv4Rib& ipv4_rib) const;
  static base::Result<std::string> request_overview(Flags flags, const rib::Ipv4Rib& ipv4_rib);
  static base::Result<std::string> request_routes(Flags flags, const rib::Ipv4Rib& ipv4_rib, const Routes& routes);

  void debug_fmt(std::string& out) const;
  bool operator==(const RibRequest&) const = default;
};

struct ViewCtx;

// Which view family is asked for.
struct Target {
  std::variant<SystemRequest, BgpRequest, OspfV2Request, RibRequest> v;

  // Hands the request to the view of its family. A BGP or OSPF request
  // without that instance fails with "Tx Op Cmd Stream missing BgpInst: " /
  // "Tx Op Cmd Stream missing OspfInst: " and the target's text form.
  base::Result<std::string> gen_json_string(Flags flags, const ViewCtx& ctx) const;

  // System(Overview) | Rib(Routes(None, KERNEL | OSPFV2))
  void debug_fmt(std::string& out) const;
  bool operator==(const Target&) const = default;
};

// One operational request.
struct OpCmd {
  Flags flags;
  Target target;

  // OpCmd { flags: JSON_PRETTY | SORT, target: Rib(Routes(None, KERNEL | OSPFV2)) }
  void debug_fmt(std::string& out) const;
  bool operator==(const OpCmd&) const = default;
};

// Decodes one request from its JSON text. Any departure from the request
// grammar fails as a whole with the text "JSON error" (kind UnexpectedEof
// when the text ends early, InvalidData otherwise). The caller checks that
// the text is UTF-8.
base::Result<OpCmd> decode_op_cmd(std::string_view text);

// ---------------------------------------------------------------- views

// What the views read, for one readiness report of a listener. Nothing is
// owned. The daemon always fills `system` and `ipv4_rib`; a request whose
// record is missing fails like a request for a protocol that does not run.
struct ViewCtx {
  const System* system = nullptr;
  const rib::Ipv4Rib* ipv4_rib = nullptr;
  const ospf::OspfInst* ospf_inst = nullptr;  // null: OSPF does not run
  const bgp::BgpInst* bgp_inst = nullptr;     // null: BGP does not run
};

// Answers one request: `cmd.target.gen_json_string(cmd.flags, ctx)`.
base::Result<std::string> op_cmd_answer(const OpCmd& cmd, const ViewCtx& ctx);

// The answer function the servers call; tests put a stub in its place.
using AnswerFn = std::function<base::Result<std::string>(const OpCmd&, const ViewCtx&)>;

// ---------------------------------------------------------------- sockets

// An open socket descriptor of a server: move-only, closed on destruction.
class OpSocket {
 public:
  OpSocket() = default;
  explicit OpSocket(int fd) : fd_(fd) {}
  OpSocket(OpSocket&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  OpSocket& operator=(OpSocket&& o) noexcept;
  OpSocket(const OpSocket&) = delete;
  OpSocket& operator=(const OpSocket&) = delete;
  ~OpSocket() { close(); }

  int fd() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  // Gives up ownership without closing; the socket holds -1 afterwards.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void close();

  // OpSocket { fd: 5 }
  void debug_fmt(std::string& out) const;

 private:
  int fd_ = -1;
};

// A Unix-domain stream listener at `path` (an existing file there is
// removed first), backlog 128, non-blocking, file mode 0777. Registering it
// with epoll is the caller's job.
base::Result<OpSocket> make_op_cmd_listener(const std::string& path);

// Serves every connection waiting on the command listener: one request in,
// one answer out, connection closed. Failures are logged, never returned.
void rx_op_cmd(const OpSocket& listener, const ViewCtx& ctx, const AnswerFn& answer = op_cmd_answer);

// The main loop's entry when `system.op_cmd_sock` is ready: serves the
// waiting connections from the state given, which it only reads.
void rx_op_cmd(const System& system, const rib::Ipv4Rib& ipv4_rib, const ospf::OspfInst* ospf_inst,
               const bgp::BgpInst* bgp_inst);

namespace op_cmd {

// The accept loop on a listener descriptor.
void rx_listener(int listener_fd, const ViewCtx& ctx, const AnswerFn& answer);

// One whole exchange on an accepted, non-blocking connection; the
// connection is closed before returning, in every case.
base::Status rx_stream(OpSocket stream, const ViewCtx& ctx, const AnswerFn& answer);
// Produces the answer to a decoded request and writes all of it.
base::Status tx_stream(const OpSocket& stream, const OpCmd& cmd, const ViewCtx& ctx, const AnswerFn& answer);

}  // namespace op_cmd

// ---------------------------------------------------------------- shared server I/O

namespace op_io {

// Both servers receive one request into a zero-filled buffer of this size.
inline constexpr std::size_t RX_BUF_LEN = 1028;
// Bound of the one wait for a client that has sent nothing yet.
inline constexpr int NO_DATA_WAIT_MS = 10;
// Bound of the wait for a client that does not take the answer.
inline constexpr int TX_DEADLINE_MS = 2000;

// An OS error described by the short text of its kind ("operation would
// block", "broken pipe", "connection reset", ...).
base::Error io_error(int errnum);

// Reads one request: the first read with data is the request; a second
// read that finds more data fails the exchange, so no client can hold the
// loop for more than three reads and one 10 ms wait. `who` starts every
// log line ("Rx Op Cmd", "Rx REST API"); lines go to `log_target`.
// Returns the number of bytes at the start of `buf`.
base::Result<std::size_t> read_request(int fd, std::array<std::uint8_t, RX_BUF_LEN>& buf, std::string_view who,
                                       std::string_view log_target);

// Sends every byte of `data` (no SIGPIPE), waiting for room for at most
// TX_DEADLINE_MS in all. A send that takes 0 bytes fails with "failed to
// write whole buffer".
base::Status write_all(int fd, std::string_view data);

// Accepts one connection, non-blocking and close-on-exec. An empty result
// with no error means no connection is waiting.
base::Result<std::optional<OpSocket>> accept_one(int listener_fd);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_utf8(std::string_view text);

// True for an accept failure that consumed a pending connection, so that
// trying the next one cannot loop on the same failure.
bool accept_failure_is_transient(const base::Error& e);

}  // namespace op_io

}  // namespace quarnrtd

QUARNRTD_DEBUG_FORMATTER(quarnrtd::Flags)
QUARNRTD_DEBUG_FORMATTER(quarnrtd::RequestOrigin)
QUARNRTD_DEBUG_FORMATTER(quarnrtd::Target)
QUARNRTD_DEBUG_FORMATTER(quarnrtd::OpCmd)
