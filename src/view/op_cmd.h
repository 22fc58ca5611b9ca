// Operational requests and the command socket.
//
// An operator asks for one read-only view at a time. `OpCmd` names the view
// (`Target`) and the options that shape its text (`Flags`). The command
// socket server takes one JSON request per connection: the bytes are
// decoded strictly (`decode_op_cmd`, on the reader of
// src/view/json_reader.h) each time more arrive, a text that ends early
// waits for the rest, and the view's text is written back with no framing;
// the client sees the end of the answer when the daemon closes the
// connection. A failed exchange writes nothing.
//
// Connections never block the loop: the shared table of src/view/op_conn.h
// reads and writes each one as its socket becomes ready, applies the size,
// time, count and memory limits and wires both servers alike; this file
// owns only the request's completeness and the answer. The views are
// reached through one dispatch function (`op_cmd_answer`, answering from
// view_system.cc, view_rib.cc, view_ospf.cc and view_bgp.cc), which both
// servers call with a `ViewCtx` holding what the views read. The main
// loop enters through `rx_op_cmd(table, id, ctx)`.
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
#include "src/view/op_conn.h"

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

// ---------------------------------------------------------------- view answers

// A view's answer: its whole text, or (for a listing that can be long) a
// first part and what produces the rest, a bounded part at a time, with
// what the producer holds meanwhile (its snapshot).
struct ViewAnswer {
  std::string text;
  op_conn::Producer rest;
  op_conn::Holding held;

  ViewAnswer() = default;
  ViewAnswer(std::string t) : text(std::move(t)) {}  // NOLINT: implicit on purpose
  // The whole text, the rest produced at once: for tests and tools.
  std::string whole() &&;
};

// How a listing in parts is cut (src/view/view_out.h).
struct PartSizes;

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

  // The BGP overview (one object; only JSON_PRETTY counts) or the
  // neighbour view (src/view/view_bgp.cc). Logs "gen_json_string " and the
  // request at trace level first.
  base::Result<std::string> gen_json_string(Flags flags, const bgp::BgpInst& bgp_inst) const;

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

  // The area list, or per area the interfaces, or per area and interface
  // the neighbours the filters select (src/view/view_ospf.cc).
  base::Result<std::string> request(Flags flags, const ospf::OspfInst& ospf_inst) const;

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

  // The OSPF views of a running instance (src/view/view_ospf.cc). Logs
  // "gen_json_string " and the request at trace level first.
  base::Result<std::string> gen_json_string(Flags flags, const ospf::OspfInst& ospf_inst) const;
  // As the servers send it: the databases in parts.
  base::Result<ViewAnswer> gen_answer(Flags flags, const ospf::OspfInst& ospf_inst) const;
  // The same, a listing in parts cut by `sizes` (src/view/view_out.h)
  // instead of the servers' sizes.
  base::Result<ViewAnswer> gen_answer(Flags flags, const ospf::OspfInst& ospf_inst, const PartSizes& sizes) const;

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
  // As the servers send it: the listing of every route in parts, each
  // route written as it is when its part is produced (one gone by then is
  // left out).
  base::Result<ViewAnswer> gen_answer(Flags flags, const rib::Ipv4Rib& ipv4_rib) const;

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
  // The same answer as the servers send it: the long listings (the RIB's
  // routes, the link-state databases) in parts, reading the RIB and the
  // instance as each part is produced.
  base::Result<ViewAnswer> gen_answer(Flags flags, const ViewCtx& ctx) const;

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

// Answers one request: `cmd.target.gen_answer(cmd.flags, ctx)`.
base::Result<ViewAnswer> op_cmd_answer(const OpCmd& cmd, const ViewCtx& ctx);
// Its whole text, produced at once: for tests and tools.
base::Result<std::string> op_cmd_text(const OpCmd& cmd, const ViewCtx& ctx);

// The answer function the servers call; tests put a stub in its place.
using AnswerFn = std::function<base::Result<ViewAnswer>(const OpCmd&, const ViewCtx&)>;

// ---------------------------------------------------------------- the command socket server

// The error text of a command socket path where a process accepts
// connections.
inline constexpr std::string_view OP_CMD_PATH_IN_USE =
    "a process accepts connections there (another quarnrtd running?)";

// Fails with OP_CMD_PATH_IN_USE when a connect to the Unix socket at `path`
// succeeds (or finds its backlog full): a process, most likely a daemon
// started earlier, serves there. Anything else there (nothing, a stale
// socket file whose listener is gone, a file that is no socket) passes.
// Changes nothing.
base::Status check_op_cmd_path(const std::string& path);

// A Unix-domain stream listener at `path`, backlog 128, non-blocking, file
// mode 0777. It fails, leaving the path as it is, when `check_op_cmd_path`
// does; otherwise the socket is bound and set up at a private name beside
// the path ("<path>.<pid>") and renamed over it, so whatever was there (a
// stale socket file; a symbolic link, replaced itself and never followed)
// is replaced in one step and only once the listener is ready. Registering
// it with epoll is the caller's job.
base::Result<OpSocket> make_op_cmd_listener(const std::string& path);

namespace op_cmd {

// The command socket's part of an exchange, given the request bytes so
// far: waits while they are the start of a request and more may come,
// fails on anything that cannot become one (or is not UTF-8), and
// otherwise answers with the view's text (an empty text sends nothing).
op_conn::Outcome on_request(std::string_view request, bool last, const ViewCtx& ctx, const AnswerFn& answer);

// The connection table settings of the command socket ("Rx Op Cmd", tag
// IpcStream).
op_conn::Settings conn_settings(op_conn::Clock clock = {});

}  // namespace op_cmd

// The main loop's entry for a readiness report of the command socket:
// `id` 0 is the listener, any other one of `table`'s connections. The
// views read the state given and nothing else.
void rx_op_cmd(op_conn::ConnTable& table, std::uint32_t id, const ViewCtx& ctx,
               const AnswerFn& answer = op_cmd_answer);

// Serves every connection waiting on the listener to its end on a private
// table (`op_conn::serve_waiting`): for tests and tools, never the loop.
void rx_op_cmd(const OpSocket& listener, const ViewCtx& ctx, const AnswerFn& answer = op_cmd_answer);
void rx_op_cmd(const System& system, const rib::Ipv4Rib& ipv4_rib, const ospf::OspfInst* ospf_inst,
               const bgp::BgpInst* bgp_inst);

}  // namespace quarnrtd

QUARNRTD_DEBUG_FORMATTER(quarnrtd::Flags)
QUARNRTD_DEBUG_FORMATTER(quarnrtd::RequestOrigin)
QUARNRTD_DEBUG_FORMATTER(quarnrtd::Target)
QUARNRTD_DEBUG_FORMATTER(quarnrtd::OpCmd)
