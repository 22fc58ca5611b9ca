/*
 * Turns a JSON request from the command socket into a typed `OpCmd`, gets it answered and sets up
 * the listening socket. `on_request` drives a request: `decode_op_cmd` parses the text and walks
 * the tree from `op_cmd_value` through `target_value` to the reader of one family, and the answer
 * function, such as `op_cmd_answer`, leads to `Target::gen_answer`, which picks the instance out
 * of `ViewCtx`. The decoders pass around pointers and views into the `JVal` tree, so the tree has
 * to outlive the decoding.
 */
#include "src/view/op_cmd.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/src/log.h"
#include "src/system/system.h"
#include "src/view/json_reader.h"
#include "src/view/view_bgp.h"
#include "src/view/view_ospf.h"
#include "src/view/view_rib.h"
#include "src/view/view_system.h"

namespace quarnrtd {

static constexpr std::string_view LOG_TARGET = "quarnrtd::op_cmd";

// ---------------------------------------------------------------- text forms

std::string Flags::text() const {
  // No bits at all gives "EMPTY", while bits without a name alone, such as 0x20, give "(empty)" at
  // the end.
  if (bits_ == 0) return "EMPTY";
  static constexpr std::array<std::pair<std::uint8_t, std::string_view>, 5> names{{
      {0x01, "JSON_LINES"},
      {0x02, "JSON_PRETTY"},
      {0x04, "JSON_MACHINE"},
      {0x08, "SORT"},
      {0x10, "DETAIL"},
  }};
  std::string out;
  for (const auto& [bit, name] : names) {
    // 0x11 comes out as "JSON_LINES | DETAIL"; a bit without a name is left out.
    if ((bits_ & bit) == 0) continue;
    if (!out.empty()) out.append(" | ");
    out.append(name);
  }
  return out.empty() ? "(empty)" : out;
}

// 0x03 gives "KERNEL | OSPFV2". Zero and bits without a name both give "(empty)".
std::string RequestOrigin::text() const {
  std::string out;
  if (bits_ & 0x01) out.append("KERNEL");
  if (bits_ & 0x02) {
    if (!out.empty()) out.append(" | ");
    out.append("OSPFV2");
  }
  return out.empty() ? "(empty)" : out;
}

void SystemRequest::debug_fmt(std::string& out) const {
  if (std::holds_alternative<Overview>(v)) {
    out.append("Overview");
  } else {
    // `std::get` throws when the variant holds something else, so another alternative would need
    // its own branch before this one.
    base::DebugTuple(out, "Intfs").field(std::get<Intfs>(v).name).finish();
  }
}

void BgpRequest::debug_fmt(std::string& out) const {
  if (std::holds_alternative<Overview>(v)) {
    out.append("Overview");
  } else {
    base::DebugTuple(out, "Neighs").field(std::get<Neighs>(v).addr).finish();
  }
}

void OspfV2RequestArea::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "OspfV2RequestArea")
      .field("area_id", area_id)
      .field("intf_info_req", intf_info_req)
      .field("intf_name", intf_name)
      .field("neigh_info_req", neigh_info_req)
      .field("neigh_id", neigh_id)
      .finish();
}

void OspfV2Request::debug_fmt(std::string& out) const {
  std::visit(
      [&](const auto& r) {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, Overview>) {
          out.append("Overview");
        } else if constexpr (std::is_same_v<R, AsLsDb>) {
          out.append("AsLsDb");
        } else if constexpr (std::is_same_v<R, LsDb>) {
          base::DebugTuple(out, "LsDb").field(r.area_id).finish();
        } else if constexpr (std::is_same_v<R, Area>) {
          base::DebugTuple(out, "Area").field(r.req).finish();
        } else if constexpr (std::is_same_v<R, NetworkRoutes>) {
          base::DebugTuple(out, "NetworkRoutes").field(r.prefix).finish();
        } else {
          // Types not named above land here, and have to have a `router_id` to compile.
          base::DebugTuple(out, "RouterRoutes").field(r.router_id).finish();
        }
      },
      v);
}

void RibRequest::debug_fmt(std::string& out) const {
  if (std::holds_alternative<Overview>(v)) {
    out.append("Overview");
  } else {
    const auto& r = std::get<Routes>(v);
    base::DebugTuple(out, "Routes").field(r.prefix).field(r.origin).finish();
  }
}

void Target::debug_fmt(std::string& out) const {
  // Indexed by the variant's position, so the names must stay in the order of its alternatives.
  static constexpr std::array<std::string_view, 4> names{"System", "Bgp", "OspfV2", "Rib"};
  std::visit([&](const auto& r) { base::DebugTuple(out, names[v.index()]).field(r).finish(); }, v);
}

void OpCmd::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "OpCmd").field("flags", flags).field("target", target).finish();
}

// ---------------------------------------------------------------- typed decoding

namespace {

using Kind = JVal::Kind;

// The fields of a record in either form: an object (any order, unknown
// members skipped, a field given twice an error) or an array holding
// exactly the fields in declaration order. Absent fields stay nullptr.
template <std::size_t N>
bool record(const JVal& v, const std::array<std::string_view, N>& fields, std::array<const JVal*, N>& out) {
  // Callers tell an absent field by nullptr, so the slots are cleared before either form is read.
  out.fill(nullptr);
  if (v.kind == Kind::Arr) {
    if (v.items.size() != N) return false;
    for (std::size_t i = 0; i < N; ++i) out[i] = &v.items[i];
    return true;
  }
  if (v.kind != Kind::Obj) return false;
  for (std::size_t m = 0; m < v.keys.size(); ++m) {
    for (std::size_t i = 0; i < N; ++i) {
      // A name that matches no field falls through the loop, so unknown members may even repeat;
      // only a known field given twice fails, as in `{"bits":1,"bits":2}`.
      if (v.keys[m] != fields[i]) continue;
      if (out[i] != nullptr) return false;
      // Points into `v`, so the result is good only as long as the tree is.
      out[i] = &v.items[m];
      break;
    }
  }
  return true;
}

// A variant: the bare string of its name (payload nullptr) or an object
// with exactly one member.
bool variant(const JVal& v, std::string_view& name, const JVal*& payload) {
  // `name` becomes a view of the string inside `v`, not a copy.
  if (v.kind == Kind::Str) {
    if (v.bad_surrogate) return false;
    name = v.s;
    payload = nullptr;
    return true;
  }
  // An object with two members is ambiguous and one with none names nothing, so both are refused.
  if (v.kind != Kind::Obj || v.keys.size() != 1) return false;
  name = v.keys[0];
  payload = &v.items[0];
  return true;
}

// A variant without data: bare name, or the one-member object with null.
bool unit_payload(const JVal* payload) { return payload == nullptr || payload->kind == Kind::Null; }

bool u8_value(const JVal* v, std::uint8_t& out) {
  if (v == nullptr || v->kind != Kind::Num) return false;
  unsigned n = 0;
  for (char c : v->s) {
    // Integers only: no sign, no fraction, no exponent.
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<unsigned>(c - '0');
    // Checked after every digit, so `n` never passes 255 * 10 + 9 = 2559 and cannot overflow,
    // however long the number. `300` goes 3, 30, 300 and stops.
    if (n > 255) return false;
  }
  out = static_cast<std::uint8_t>(n);
  return true;
}

bool bool_value(const JVal* v, bool& out) {
  if (v == nullptr || v->kind != Kind::Bool) return false;
  out = v->b;
  return true;
}

bool text_value(const JVal& v, std::string& out) {
  if (v.kind != Kind::Str || v.bad_surrogate) return false;
  out = v.s;
  return true;
}

// Unlike a prefix, an address may be written with escapes: the decoded text is what gets parsed.
bool addr_value(const JVal& v, base::Ipv4Addr& out) {
  if (v.kind != Kind::Str || v.bad_surrogate) return false;
  auto a = base::Ipv4Addr::parse(v.s);
  if (!a) return false;
  out = *a;
  return true;
}

// Testing `escaped` covers unpaired surrogates as well, since the reader sets that flag before it
// can find one.
bool prefix_value(const JVal& v, base::Ipv4Net& out) {
  // A prefix must be written without escape sequences.
  if (v.kind != Kind::Str || v.escaped) return false;
  auto n = base::Ipv4Net::parse(v.s);
  if (!n) return false;
  out = *n;
  return true;
}

// An optional value: absent (missing field) or null is none.
template <class T, class F>
bool opt_value(const JVal* v, std::optional<T>& out, F&& one) {
  // Cleared first and set only after `one` succeeds, so a failure leaves `out` empty and not half
  // read.
  out.reset();
  if (v == nullptr || v->kind == Kind::Null) return true;
  T t{};
  if (!one(*v, t)) return false;
  out = std::move(t);
  return true;
}

// Takes `{"bits":3}` or `[3]`. A missing field reaches `u8_value` as nullptr and is refused there.
bool bits_record(const JVal& v, std::uint8_t& bits) {
  std::array<const JVal*, 1> f;
  if (!record<1>(v, {"bits"}, f)) return false;
  return u8_value(f[0], bits);
}

// The two booleans are required, because `bool_value` refuses nullptr; the id, name and neighbour
// fields may be missing or null. In the array form all five have to be there, with null for none.
bool area_record(const JVal& v, OspfV2RequestArea& out) {
  std::array<const JVal*, 5> f;
  if (!record<5>(v, {"area_id", "intf_info_req", "intf_name", "neigh_info_req", "neigh_id"}, f)) return false;
  // Scratch space shared by both lambdas; each fills it before reading it.
  base::Ipv4Addr a;
  return opt_value(f[0], out.area_id,
                   [&](const JVal& x, packet::ospf::AreaId& id) {
                     if (!addr_value(x, a)) return false;
                     id = packet::ospf::AreaId(a);
                     return true;
                   }) &&
         bool_value(f[1], out.intf_info_req) && opt_value(f[2], out.intf_name, text_value) &&
         bool_value(f[3], out.neigh_info_req) &&
         opt_value(f[4], out.neigh_id, [&](const JVal& x, packet::ospf::RouterId& id) {
           if (!addr_value(x, a)) return false;
           id = packet::ospf::RouterId(a);
           return true;
         });
}

bool system_request(const JVal& v, SystemRequest& out) {
  std::string_view name;
  const JVal* p;
  if (!variant(v, name, p)) return false;
  if (name == "Overview") {
    // Set before the payload is checked, so the caller must not use `out` after false.
    out.v = SystemRequest::Overview{};
    return unit_payload(p);
  }
  // The bare string "Intfs" is refused. `{"Intfs":null}` leaves the name empty, and
  // `{"Intfs":"eth0"}` sets it.
  if (name == "Intfs" && p != nullptr) {
    SystemRequest::Intfs r;
    if (!opt_value(p, r.name, text_value)) return false;
    out.v = std::move(r);
    return true;
  }
  return false;
}

bool bgp_request(const JVal& v, BgpRequest& out) {
  std::string_view name;
  const JVal* p;
  if (!variant(v, name, p)) return false;
  if (name == "Overview") {
    out.v = BgpRequest::Overview{};
    return unit_payload(p);
  }
  // As with "Intfs", the payload must be there but may be null, which leaves the address empty.
  if (name == "Neighs" && p != nullptr) {
    BgpRequest::Neighs r;
    if (!opt_value(p, r.addr, addr_value)) return false;
    out.v = r;
    return true;
  }
  return false;
}

bool router_id_value(const JVal& x, packet::ospf::RouterId& id) {
  base::Ipv4Addr a;
  if (!addr_value(x, a)) return false;
  id = packet::ospf::RouterId(a);
  return true;
}

bool ospf_request(const JVal& v, OspfV2Request& out) {
  std::string_view name;
  const JVal* p;
  if (!variant(v, name, p)) return false;
  if (name == "Overview") {
    out.v = OspfV2Request::Overview{};
    return unit_payload(p);
  }
  if (name == "AsLsDb") {
    out.v = OspfV2Request::AsLsDb{};
    return unit_payload(p);
  }
  // The requests without data are done; what follows dereferences `p`, so the bare string form has
  // to stop here.
  if (p == nullptr) return false;
  if (name == "LsDb") {
    base::Ipv4Addr a;
    // The area is required here: null is not a string and fails, unlike in the route requests
    // below.
    if (!addr_value(*p, a)) return false;
    out.v = OspfV2Request::LsDb{packet::ospf::AreaId(a)};
    return true;
  }
  if (name == "Area") {
    OspfV2Request::Area r;
    if (!area_record(*p, r.req)) return false;
    out.v = std::move(r);
    return true;
  }
  if (name == "NetworkRoutes") {
    OspfV2Request::NetworkRoutes r;
    // Null leaves the prefix empty; a prefix that does not parse fails the request instead of
    // counting as none.
    if (!opt_value(p, r.prefix, prefix_value)) return false;
    out.v = r;
    return true;
  }
  if (name == "RouterRoutes") {
    OspfV2Request::RouterRoutes r;
    if (!opt_value(p, r.router_id, router_id_value)) return false;
    out.v = r;
    return true;
  }
  return false;
}

bool rib_request(const JVal& v, RibRequest& out) {
  std::string_view name;
  const JVal* p;
  if (!variant(v, name, p)) return false;
  if (name == "Overview") {
    out.v = RibRequest::Overview{};
    return unit_payload(p);
  }
  if (name == "Routes" && p != nullptr) {
    // A tuple variant: exactly two elements, prefix then origins.
    if (p->kind != Kind::Arr || p->items.size() != 2) return false;
    RibRequest::Routes r;
    std::uint8_t bits;
    // `{"Routes":[null,{"bits":3}]}` is read as no prefix and origin bits 3. The bits have no null
    // form.
    if (!opt_value(&p->items[0], r.prefix, prefix_value) || !bits_record(p->items[1], bits)) return false;
    r.origin = RequestOrigin(bits);
    out.v = r;
    return true;
  }
  return false;
}

bool target_value(const JVal& v, Target& out) {
  std::string_view name;
  const JVal* p;
  // Every family carries a request, so the bare string form never fits.
  if (!variant(v, name, p) || p == nullptr) return false;
  if (name == "System") {
    // Decoded into a local first, here and for the other families, so `out` changes only when the
    // whole request is good.
    SystemRequest r;
    if (!system_request(*p, r)) return false;
    out.v = std::move(r);
    return true;
  }
  if (name == "Bgp") {
    BgpRequest r;
    if (!bgp_request(*p, r)) return false;
    out.v = r;
    return true;
  }
  if (name == "OspfV2") {
    OspfV2Request r;
    if (!ospf_request(*p, r)) return false;
    out.v = std::move(r);
    return true;
  }
  if (name == "Rib") {
    RibRequest r;
    if (!rib_request(*p, r)) return false;
    out.v = r;
    return true;
  }
  return false;
}

// A full request is `{"flags":{"bits":1},"target":{"System":"Overview"}}`, and
// `[[1],{"System":"Overview"}]` means the same.
bool op_cmd_value(const JVal& v, OpCmd& out) {
  std::array<const JVal*, 2> f;
  if (!record<2>(v, {"flags", "target"}, f)) return false;
  // The object form can leave a field out, and the decoders below take references, so nullptr has
  // to be caught here.
  if (f[0] == nullptr || f[1] == nullptr) return false;
  std::uint8_t bits;
  if (!bits_record(*f[0], bits)) return false;
  out.flags = Flags(bits);
  return target_value(*f[1], out.target);
}

}  // namespace

base::Result<OpCmd> decode_op_cmd(std::string_view text) {
  JVal doc;
  bool eof = false;
  if (!read_json_document(text, doc, eof)) {
    // The error kind matters to `on_request`: UnexpectedEof lets it wait for more text,
    // InvalidData does not.
    return base::Error{eof ? base::ErrorKind::UnexpectedEof : base::ErrorKind::InvalidData, "JSON error", 0};
  }
  OpCmd cmd;
  // The JSON was complete but not a request, so waiting for more text would not help.
  if (!op_cmd_value(doc, cmd)) return base::Error::invalid_data("JSON error");
  return cmd;
}

// ---------------------------------------------------------------- dispatch

namespace {

base::Result<ViewAnswer> view_answer(base::Result<std::string> text) {
  if (!text) return std::move(text).error();
  return ViewAnswer(std::move(*text));
}

base::Error missing(std::string_view what, const Target& target) {
  return base::Error{base::ErrorKind::Os, fmt::format("Tx Op Cmd Stream missing {}: {}", what, base::dbg(target)),
                     ENOENT};
}

}  // namespace

std::string ViewAnswer::whole() && {
  std::string out = std::move(text);
  std::string part;
  // An empty `rest` is not called. Otherwise it is called until it returns false, and what it
  // hands over with that last false still counts.
  for (bool more = static_cast<bool>(rest); more;) {
    // Emptied before each call, so that a piece which is appended to does not repeat the one
    // before.
    part.clear();
    more = rest(part);
    out.append(part);
  }
  return out;
}

base::Result<std::string> Target::gen_json_string(Flags flags, const ViewCtx& ctx) const {
  auto answer = gen_answer(flags, ctx);
  if (!answer) return std::move(answer).error();
  // Draws the pieces together in memory; callers that can send an answer piece by piece use
  // `gen_answer` instead.
  return std::move(*answer).whole();
}

base::Result<ViewAnswer> Target::gen_answer(Flags flags, const ViewCtx& ctx) const {
  return std::visit(
      [&](const auto& req) -> base::Result<ViewAnswer> {
        using R = std::decay_t<decltype(req)>;
        if constexpr (std::is_same_v<R, SystemRequest>) {
          // The pointers in `ctx` may be null, so each branch turns a missing instance into an
          // error before it dereferences one.
          if (ctx.system == nullptr) return missing("System", *this);
          return view_answer(req.gen_json_string(flags, *ctx.system));
        } else if constexpr (std::is_same_v<R, RibRequest>) {
          if (ctx.ipv4_rib == nullptr) return missing("Ipv4Rib", *this);
          // The RIB and OSPF requests build their own `ViewAnswer`, which may carry a `rest`; the
          // System and BGP ones give a finished string that is wrapped.
          return req.gen_answer(flags, *ctx.ipv4_rib);
        } else if constexpr (std::is_same_v<R, BgpRequest>) {
          if (ctx.bgp_inst == nullptr) return missing("BgpInst", *this);
          return view_answer(req.gen_json_string(flags, *ctx.bgp_inst));
        } else {
          if (ctx.ospf_inst == nullptr) return missing("OspfInst", *this);
          return req.gen_answer(flags, *ctx.ospf_inst);
        }
      },
      v);
}

base::Result<ViewAnswer> op_cmd_answer(const OpCmd& cmd, const ViewCtx& ctx) {
  return cmd.target.gen_answer(cmd.flags, ctx);
}

base::Result<std::string> op_cmd_text(const OpCmd& cmd, const ViewCtx& ctx) {
  return cmd.target.gen_json_string(cmd.flags, ctx);
}

// ---------------------------------------------------------------- the command socket server

namespace {

// Room for the private name the listener is bound at: the path, a dot and
// a process id.
constexpr std::size_t FRESH_SUFFIX_MAX = 1 + 10;

// Copies without a bound check, so the path must have been through `path_fits`. The zeroed struct
// supplies the terminating NUL.
sockaddr_un unix_addr(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.data(), path.size());
  return sa;
}

base::Status path_fits(const std::string& path) {
  // On Linux `sun_path` has 108 bytes, so a path may be 96 long: with the suffix of 11 that makes
  // 107 and leaves room for the NUL.
  if (path.empty() || path.size() + FRESH_SUFFIX_MAX >= sizeof(sockaddr_un::sun_path)) {
    return base::Error::invalid_input("socket path too long");
  }
  return {};
}

}  // namespace

// Finds out by connecting whether someone is already listening at the path. Other connect errors,
// such as no file there or a stale socket with no listener, count as free.
base::Status check_op_cmd_path(const std::string& path) {
  QTRY(path_fits(path));
  OpSocket probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!probe.is_open()) return base::Error::last_os();
  const sockaddr_un sa = unix_addr(path);
  // Non-blocking, so that a listener whose backlog is full answers at once
  // (EAGAIN) instead of holding the start-up.
  if (::connect(probe.fd(), reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) == 0 || errno == EAGAIN) {
    return base::Error::other(std::string(OP_CMD_PATH_IN_USE));
  }
  return {};
}

base::Result<OpSocket> make_op_cmd_listener(const std::string& path) {
  QTRY(check_op_cmd_path(path));
  // `bind` fails on a name that exists, so the socket is made under a name of this process and
  // moved over the old one later.
  const std::string fresh = fmt::format("{}.{}", path, ::getpid());
  struct stat st {};
  // A leftover of an earlier process of the same id.
  if (::lstat(fresh.c_str(), &st) == 0 && ::unlink(fresh.c_str()) != 0) return base::Error::last_os();
  OpSocket s(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!s.is_open()) return base::Error::last_os();
  const sockaddr_un sa = unix_addr(fresh);
  // A failure here has created no file, so there is nothing to take away.
  if (::bind(s.fd(), reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) != 0) return base::Error::last_os();
  // From here on a failure takes the private name away again.
  auto undo = [&fresh] {
    // Taken before the unlink, which could overwrite errno.
    const base::Error e = base::Error::last_os();
    ::unlink(fresh.c_str());
    return e;
  };
  // Listening and the mode both come before the rename, so a client that finds the path can
  // connect at once.
  if (::listen(s.fd(), 128) != 0) return undo();
  // Sets the mode outright, where `bind` leaves it cut down by the umask.
  if (::chmod(fresh.c_str(), 0777) != 0) return undo();
  // One step: the path never goes missing, and a symbolic link planted
  // there is replaced itself, never followed.
  if (::rename(fresh.c_str(), path.c_str()) != 0) return undo();
  // The rename moves only the name; the socket stays bound and listening.
  return s;
}

namespace op_cmd {

op_conn::Outcome on_request(std::string_view request, bool last, const ViewCtx& ctx, const AnswerFn& answer) {
  auto cmd = decode_op_cmd(request);
  // Comes before the UTF-8 check, because a request cut off in the middle of a multi-byte
  // character would fail that check although the rest is still to come. Once `last` is set there
  // is nothing to wait for, and the decoding error is reported below.
  if (!cmd && cmd.error().kind == base::ErrorKind::UnexpectedEof && !last) return op_conn::Outcome::need_more();
  // Comes before the decoding error is returned, so bad bytes are reported as such, and before the
  // request is written to the log.
  if (!op_io::is_utf8(request)) {
    return op_conn::Outcome::fail(base::Error::invalid_data("invalid utf-8: corrupt contents"));
  }
  QTRACE("Op Cmd Rx JSON string {}", request);
  if (!cmd) return op_conn::Outcome::fail(std::move(cmd).error());
  QDEBUG("Op Cmd Rx {}", base::dbg(*cmd));
  auto text = answer(*cmd, ctx);
  if (!text) return op_conn::Outcome::fail(std::move(text).error());
  // Logs only the text at hand, before it is moved away; `rest` is not run for the log.
  QTRACE("Rx Op Cmd '{}' Tx reply {}", base::dbg(*cmd), base::q(text->text));
  // `held` travels with `rest` into the reply, since the remaining pieces are produced after this
  // function has returned.
  return op_conn::Outcome::answer(
      op_conn::Reply{{}, std::move(text->text), std::move(text->rest), std::move(text->held)});
}

op_conn::Settings conn_settings(op_conn::Clock clock) {
  return op_conn::server_settings("Rx Op Cmd", LOG_TARGET, EpollUserDataType::IpcStream, std::move(clock));
}

}  // namespace op_cmd

// For a connection already in the table, named by its id; the two overloads below start from the
// listener instead.
void rx_op_cmd(op_conn::ConnTable& table, std::uint32_t id, const ViewCtx& ctx, const AnswerFn& answer) {
  op_conn::serve_ready(table, id, op_cmd::on_request, ctx, answer);
}

void rx_op_cmd(const OpSocket& listener, const ViewCtx& ctx, const AnswerFn& answer) {
  op_conn::serve_listener(listener.fd(), listener, op_cmd::conn_settings(), base::log::Level::Trace,
                          op_cmd::on_request, ctx, answer);
}

void rx_op_cmd(const System& system, const rib::Ipv4Rib& ipv4_rib, const ospf::OspfInst* ospf_inst,
               const bgp::BgpInst* bgp_inst) {
  // Interface and RIB pointers come from references and are not null, but `ospf_inst` and
  // `bgp_inst` may be: requests for them are then answered with the error from `missing`.
  op_conn::serve_listener(system.op_cmd_sock.get(), system.op_cmd_sock, op_cmd::conn_settings(),
                          base::log::Level::Trace, op_cmd::on_request,
                          ViewCtx{&system, &ipv4_rib, ospf_inst, bgp_inst}, AnswerFn(op_cmd_answer));
}

}  // namespace quarnrtd
