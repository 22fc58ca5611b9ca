/*
 * Turns the bytes of an HTTP request into a view command and the view's text into a reply. The
 * connection code of op_conn calls on_request with the bytes gathered so far; that parses them
 * from the start, and once the header block is complete it passes the path through response,
 * rest_api_route and the given AnswerFn. The parser keeps no state between calls, and its result
 * holds views into the request bytes, so those must outlive it. An unfinished request asks for
 * more bytes, an unknown path gets the 404 page, and other failures travel as base::Error.
 * too_long_reply runs the same parser to choose the refusal for a request past the size limit.
 */
#include "src/view/rest_api.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <iterator>
#include <utility>

#include "base/src/debug.h"
#include "base/src/log.h"
#include "src/system/system.h"

namespace quarnrtd {

static constexpr std::string_view LOG_TARGET = "quarnrtd::rest_api";

// ---------------------------------------------------------------- request parser

void HttpHeader::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "Header").field("name", name).field("value", value).finish();
}

void HttpRequest::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "Request")
      .field("method", method)
      .field("path", path)
      .field("version", version)
      .field("headers", headers)
      .finish();
}

std::string_view name(HttpParseError e) {
  switch (e) {
    case HttpParseError::Token: return "Token";
    case HttpParseError::HeaderName: return "HeaderName";
    case HttpParseError::HeaderValue: return "HeaderValue";
    case HttpParseError::NewLine: return "NewLine";
    case HttpParseError::Version: return "Version";
    case HttpParseError::TooManyHeaders: return "TooManyHeaders";
  }
  // The switch has no default, so a compiler that warns about unhandled enumerators points here
  // when one is added. This return covers a value outside the enum.
  return "Token";
}

namespace {

// RFC 9110 tchar.
bool is_token(std::uint8_t c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper case onto lower case: 'A' (0x41) becomes 0x61. Bytes from 0x80 up
  // keep their high bit and so stay out of the range.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*':
    case '+': case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

// Visible ASCII, and bytes of multi-byte characters (the router looks at
// those itself).
bool is_uri(std::uint8_t c) { return (c >= 0x21 && c <= 0x7E) || c >= 0x80; }

// The carriage return, the line feed and the zero byte are outside these ranges, so a value cannot
// run across a line end.
bool is_header_value(std::uint8_t c) { return c == '\t' || (c >= 0x20 && c <= 0x7E) || c >= 0x80; }

// A read position over the request bytes. Neither peek nor slice checks bounds: test at_end before
// each peek, and pass slice only positions the cursor has already reached.
class HttpCursor {
 public:
  explicit HttpCursor(std::span<const std::uint8_t> d) : d_(d) {}
  bool at_end() const { return i_ >= d_.size(); }
  std::uint8_t peek() const { return d_[i_]; }
  void bump() { ++i_; }
  std::size_t pos() const { return i_; }
  std::string_view slice(std::size_t from, std::size_t to) const {
    return std::string_view(reinterpret_cast<const char*>(d_.data()) + from, to - from);
  }

 private:
  std::span<const std::uint8_t> d_;
  std::size_t i_ = 0;
};

// Partial and Error must stay apart: after Partial more bytes may still complete the request,
// while after Error no further input can.
enum class Step : std::uint8_t { Ok, Partial, Error };

// Runs request_line and then headers over one shared cursor. Fields are stored in `out` as soon as
// they are recognised, so a parse that stops early still shows how far it came; too_long_reply
// depends on this.
struct Parser {
  HttpCursor c;
  HttpParse& out;

  Step fail(HttpParseError e) {
    out.error = e;
    return Step::Error;
  }

  // "\r\n" or "\n".
  Step newline(HttpParseError e) {
    if (c.at_end()) return Step::Partial;
    if (c.peek() == '\n') {
      c.bump();
      return Step::Ok;
    }
    if (c.peek() != '\r') return fail(e);
    c.bump();
    // A carriage return as the last byte so far is unfinished, not wrong: its line feed may come
    // with the next read.
    if (c.at_end()) return Step::Partial;
    if (c.peek() != '\n') return fail(e);
    c.bump();
    return Step::Ok;
  }

  Step request_line() {
    // Empty lines before the request line are skipped.
    for (;;) {
      if (c.at_end()) return Step::Partial;
      if (c.peek() == '\n') {
        c.bump();
      } else if (c.peek() == '\r') {
        c.bump();
        if (c.at_end()) return Step::Partial;
        // A carriage return must be followed by a line feed here too; a lone one is an error even
        // before the method.
        if (c.peek() != '\n') return fail(HttpParseError::NewLine);
        c.bump();
      } else {
        break;
      }
    }
    // Method: one or more token characters, then one blank.
    const std::size_t m0 = c.pos();
    for (;;) {
      if (c.at_end()) return Step::Partial;
      const auto b = c.peek();
      // The position test demands at least one character. A blank right at the start falls through
      // to is_token, which rejects it, so an empty method is a Token error.
      if (b == ' ' && c.pos() > m0) break;
      if (!is_token(b)) return fail(HttpParseError::Token);
      c.bump();
    }
    out.req.method = c.slice(m0, c.pos());
    c.bump();
    // Path: one or more URI bytes, then one blank.
    const std::size_t p0 = c.pos();
    for (;;) {
      if (c.at_end()) return Step::Partial;
      const auto b = c.peek();
      if (b == ' ' && c.pos() > p0) break;
      // A blank is not a URI byte, so two blanks after the method fail here as an empty path
      // would.
      if (!is_uri(b)) return fail(HttpParseError::Token);
      c.bump();
    }
    out.req.path = c.slice(p0, c.pos());
    c.bump();
    // "HTTP/1.0" or "HTTP/1.1".
    for (char want : std::string_view("HTTP/1.")) {
      if (c.at_end()) return Step::Partial;
      if (c.peek() != static_cast<std::uint8_t>(want)) return fail(HttpParseError::Version);
      c.bump();
    }
    if (c.at_end()) return Step::Partial;
    if (c.peek() != '0' && c.peek() != '1') return fail(HttpParseError::Version);
    // The character becomes its number, '1' - '0' = 1. It is stored before the line end is
    // checked, so it can be set although the parse then returns Partial or Error.
    out.req.version = static_cast<std::uint8_t>(c.peek() - '0');
    c.bump();
    return newline(HttpParseError::NewLine);
  }

  // Reads header lines until the empty line. Call it only after request_line returned Ok, since it
  // expects the cursor at the start of a line.
  Step headers() {
    for (;;) {
      if (c.at_end()) return Step::Partial;
      // The empty line ends the header block.
      if (c.peek() == '\r' || c.peek() == '\n') return newline(HttpParseError::NewLine);
      // Checked after the test for the empty line, so exactly HTTP_MAX_HEADERS lines followed by
      // the empty line pass. The first byte of one more line is enough to fail.
      if (out.req.headers.size() >= HTTP_MAX_HEADERS) return fail(HttpParseError::TooManyHeaders);
      const std::size_t n0 = c.pos();
      for (;;) {
        if (c.at_end()) return Step::Partial;
        const auto b = c.peek();
        if (b == ':' && c.pos() > n0) break;
        // An empty name fails here, as ':' is no token character. So does a blank before the
        // colon, or a line that starts with a blank to continue the previous value.
        if (!is_token(b)) return fail(HttpParseError::HeaderName);
        c.bump();
      }
      const std::size_t n1 = c.pos();
      c.bump();
      for (;;) {
        if (c.at_end()) return Step::Partial;
        // Blanks before the value are skipped and may be absent. A line end stops the loop as
        // well, which leaves an empty value.
        if (c.peek() != ' ' && c.peek() != '\t') break;
        c.bump();
      }
      const std::size_t v0 = c.pos();
      std::size_t v1;
      for (;;) {
        if (c.at_end()) return Step::Partial;
        const auto b = c.peek();
        if (b == '\r' || b == '\n') {
          // The end is noted before newline moves the cursor on, so the value never includes the
          // line end.
          v1 = c.pos();
          break;
        }
        if (!is_header_value(b)) return fail(HttpParseError::HeaderValue);
        c.bump();
      }
      // The header is added only once its line end is whole, so a cut line leaves no half header
      // in the list. For "A: b \r\n" the value starts at 3 and ends at 5; trimming moves the end
      // to 4 and leaves "b".
      if (const Step s = newline(HttpParseError::HeaderValue); s != Step::Ok) return s;
      while (v1 > v0 && (c.slice(v1 - 1, v1)[0] == ' ' || c.slice(v1 - 1, v1)[0] == '\t')) --v1;
      out.req.headers.push_back(HttpHeader{c.slice(n0, n1), c.slice(v0, v1)});
    }
  }
};

}  // namespace

HttpParse http_parse_request(std::span<const std::uint8_t> data) {
  HttpParse out;
  // The parser writes through a reference into `out`, and its cursor keeps its place from one
  // stage to the next.
  Parser p{HttpCursor(data), out};
  Step s = p.request_line();
  if (s == Step::Ok) s = p.headers();
  switch (s) {
    case Step::Ok:
      out.status = HttpParse::Status::Complete;
      // The cursor stands just behind the empty line, so this counts the skipped leading empty
      // lines too, but no body bytes.
      out.len = p.c.pos();
      break;
    case Step::Partial:
      out.status = HttpParse::Status::Partial;
      break;
    case Step::Error:
      out.status = HttpParse::Status::Error;
      break;
  }
  return out;
}

// ---------------------------------------------------------------- routing

Flags rest_api_path_flags(std::string_view& path) {
  // The caller's view itself is shortened: "/ribv4/json-pretty" becomes "/ribv4", so the routes
  // are compared without their output suffix.
  if (path.ends_with("/json-pretty")) {
    path.remove_suffix(std::string_view("/json-pretty").size());
    return Flags::JSON_PRETTY | Flags::JSON_MACHINE | Flags::SORT;
  }
  if (path.ends_with("/json")) {
    path.remove_suffix(std::string_view("/json").size());
    return Flags::JSON_MACHINE | Flags::SORT;
  }
  return Flags::JSON_LINES | Flags::JSON_MACHINE | Flags::SORT;
}

namespace {

// Sets the command, which is what tells a found route from the empty RestRoute that means 404.
RestRoute route_to(Flags flags, Target target) { return RestRoute{OpCmd{flags, std::move(target)}}; }

base::Result<RestRoute> route_ospfv2_area(Flags flags, std::string_view rest) {
  enum class Kind : std::uint8_t { Area, LsDb, Intf, Neigh } kind = Kind::Area;
  if (rest.ends_with("/lsdb")) {
    kind = Kind::LsDb;
    // The counts must match the suffix lengths: 5 for "/lsdb" and "/intf", 11 for "/intf/neigh". A
    // wrong count would leave or eat characters of the area id.
    rest.remove_suffix(5);
  } else if (rest.ends_with("/intf")) {
    kind = Kind::Intf;
    rest.remove_suffix(5);
  } else if (rest.ends_with("/intf/neigh")) {
    kind = Kind::Neigh;
    rest.remove_suffix(11);
  }
  auto area_id = packet::ospf::AreaId::from_str(rest);
  if (!area_id) {
    return base::Error::invalid_data(fmt::format("REST API Request: Cannot parse OSPF Area Id {}: {}", base::q(rest),
                                                 area_id.error().text));
  }
  if (kind == Kind::LsDb) return route_to(flags, Target{OspfV2Request{OspfV2Request::LsDb{*area_id}}});
  OspfV2RequestArea req;
  req.area_id = *area_id;
  // The neighbour view asks for the interfaces as well, so Neigh sets both flags, Intf only this
  // one and Area neither.
  req.intf_info_req = kind == Kind::Intf || kind == Kind::Neigh;
  req.neigh_info_req = kind == Kind::Neigh;
  return route_to(flags, Target{OspfV2Request{OspfV2Request::Area{std::move(req)}}});
}

}  // namespace

base::Result<RestRoute> rest_api_route(std::string_view path, const ViewCtx& ctx) {
  // Paths of up to 4 bytes, such as "/", get the 404 page before any suffix is looked at. "/json"
  // is longer, but is stripped to an empty path, matches nothing and ends as 404 too.
  if (path.size() <= 4) return RestRoute{};
  const Flags flags = rest_api_path_flags(path);
  if (path == "/system") return route_to(flags, Target{SystemRequest{SystemRequest::Overview{}}});
  if (path == "/system/intf") return route_to(flags, Target{SystemRequest{SystemRequest::Intfs{}}});
  if (path == "/ribv4") return route_to(flags, Target{RibRequest{RibRequest::Overview{}}});
  if (path == "/ribv4/prefix") {
    return route_to(flags, Target{RibRequest{RibRequest::Routes{std::nullopt, RequestOrigin::KERNEL | RequestOrigin::OSPFV2}}});
  }
  if (!path.starts_with("/ospfv2")) return RestRoute{};
  // Tested before the single OSPFv2 paths, so without an instance even an unknown path under
  // "/ospfv2" is a failure and not a 404.
  if (ctx.ospf_inst == nullptr) {
    return base::Error::invalid_data("REST API Request: Request OSPFv2 information but OSPFv2 is not configured");
  }
  constexpr std::string_view AREA = "/ospfv2/area?area_id=";
  if (path.starts_with(AREA)) return route_ospfv2_area(flags, path.substr(AREA.size()));
  if (path.ends_with("/lsdb")) return route_to(flags, Target{OspfV2Request{OspfV2Request::AsLsDb{}}});
  if (path.ends_with("/prefix-network")) return route_to(flags, Target{OspfV2Request{OspfV2Request::NetworkRoutes{}}});
  if (path.ends_with("/prefix-router")) return route_to(flags, Target{OspfV2Request{OspfV2Request::RouterRoutes{}}});
  if (path == "/ospfv2") return route_to(flags, Target{OspfV2Request{OspfV2Request::Overview{}}});
  return RestRoute{};
}

// ---------------------------------------------------------------- server

base::Result<OpSocket> make_rest_api_listener(base::Ipv4Addr addr, std::uint16_t port) {
  OpSocket s(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!s.is_open()) return base::Error::last_os();
  const int on = 1;
  // Has to be set before bind to have effect there: it lets a restarted server bind the port while
  // old connections are still in TIME_WAIT.
  if (::setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) return base::Error::last_os();
  // A connection is handed over once its request has come (or after
  // about a second without it): a client's request then finds the place
  // its source's silent connections would otherwise hold, and may take
  // one of theirs. Only a speed-up: it does no harm where it fails.
  const int defer_s = 1;
  (void)::setsockopt(s.fd(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer_s, sizeof(defer_s));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  // The socket address takes port and address in network byte order, hence the conversions.
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = addr.to_network();
  if (::bind(s.fd(), reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) != 0) return base::Error::last_os();
  // The queue holds connections still waiting for their request too: a
  // short one overflows under a crowd of silent connections, and the
  // kernel then completes connections (SYN cookies) without waiting.
  if (::listen(s.fd(), SOMAXCONN) != 0) return base::Error::last_os();
  return s;
}

namespace rest_api {

std::string byte_list(std::string_view data) {
  // Decided before the view is shortened, as afterwards the size no longer tells. 65 bytes give 64
  // numbers and the cut mark; an empty request gives "[]".
  const bool cut = data.size() > BYTE_LIST_MAX;
  if (cut) data = data.substr(0, BYTE_LIST_MAX);
  std::string out = "[";
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (i != 0) out.append(", ");
    // The cast makes fmt print a number from 0 to 255; a plain char would be printed as a
    // character.
    fmt::format_to(std::back_inserter(out), "{}", static_cast<std::uint8_t>(data[i]));
  }
  out.append(cut ? ", ...]" : "]");
  return out;
}

base::Result<op_conn::Reply> response(std::string_view path, const ViewCtx& ctx, const AnswerFn& answer) {
  auto route = rest_api_route(path, ctx);
  // A routing failure is passed on as an error, whereas a path without a command is a normal reply
  // with the 404 page.
  if (!route) return std::move(route).error();
  // The constant holds status line and page together, so the text part stays empty.
  if (!route->cmd) return op_conn::Reply{HTTP_404_NOT_FOUND, {}};
  auto text = answer(*route->cmd, ctx);
  if (!text) return std::move(text).error();
  // The status text already ends with the empty line, so the view's text can follow it directly.
  // The answer's `rest` and `held` are moved along with the text into the reply.
  return op_conn::Reply{HTTP_200_OK, std::move(text->text), std::move(text->rest), std::move(text->held)};
}

op_conn::Outcome on_request(std::string_view request, bool last, const ViewCtx& ctx, const AnswerFn& answer) {
  using op_conn::Outcome;
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(request.data()), request.size());
  const HttpParse parsed = http_parse_request(bytes);
  // A header block that does not end within the bytes the table reads
  // needs more than it takes: the table refuses it as too long.
  if (parsed.status == HttpParse::Status::Partial && (!last || request.size() >= op_io::RX_BUF_LEN)) {
    // While `last` is false every unfinished request waits. With `last` set, one shorter than
    // RX_BUF_LEN goes on and fails below as incomplete.
    return Outcome::need_more();
  }
  QDEBUG("REST API Request {}", base::q(request));
  // Must precede the general error test, which would turn this case into a failure without a
  // status.
  if (parsed.status == HttpParse::Status::Error && parsed.error == HttpParseError::TooManyHeaders) {
    // More header lines than the server takes: told so, as a header block
    // too long is.
    QDEBUG("REST API Request: more than {} header lines", HTTP_MAX_HEADERS);
    return Outcome::answer(op_conn::Reply{HTTP_431_HEADERS_TOO_LARGE, {}});
  }
  if (parsed.status == HttpParse::Status::Error) {
    return Outcome::fail(base::Error::invalid_data(fmt::format(
        "REST API Request: Failed to parse Request Data {} {}", name(parsed.error), byte_list(request))));
  }
  // Reached only when no more bytes will come and the request is still below the size limit.
  if (parsed.status == HttpParse::Status::Partial) {
    return Outcome::fail(
        base::Error::invalid_data(fmt::format("REST API Request: Incomplete Request Data {}", byte_list(request))));
  }
  const HttpRequest& req = parsed.req;
  QTRACE("REST API Request {}", base::dbg(req));
  if (!req.method) {
    return Outcome::fail(
        base::Error::invalid_data(fmt::format("REST API Request: Missing Method in Request {}", base::dbg(req))));
  }
  // The comparison is case-sensitive, so "get" is refused just like "POST" or "HEAD".
  if (*req.method != "GET") {
    return Outcome::fail(base::Error::invalid_data(
        fmt::format("REST API Request: Unsupported Method in Request {}", base::q(*req.method))));
  }
  if (!req.path) {
    return Outcome::fail(
        base::Error::invalid_data(fmt::format("REST API Request: Missing Path in Request {}", base::dbg(req))));
  }
  for (char ch : *req.path) {
    const auto b = static_cast<std::uint8_t>(ch);
    // These are the UTF-8 continuation bytes. The parser lets bytes from 0x80 up through, so a
    // two-byte character such as 0xC3 0xA9 is caught here at its second byte.
    if (b >= 0x80 && b <= 0xBF) {
      return Outcome::fail(base::Error::invalid_data(
          fmt::format("REST API Request: Request Path contains multi-byte chars {}", base::q(*req.path))));
    }
  }
  auto resp = response(*req.path, ctx, answer);
  if (!resp) return Outcome::fail(std::move(resp).error());
  QDEBUG("REST API Response OK {} bytes", resp->size());
  return Outcome::answer(std::move(*resp));
}

// Parses the bytes again from the start, because the choice depends on how far the parser gets.
// The returned views are constants, so they do not depend on the request's lifetime.
std::string_view too_long_reply(std::string_view request) {
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(request.data()), request.size());
  const HttpParse parsed = http_parse_request(bytes);
  switch (parsed.status) {
    case HttpParse::Status::Error: return {};
    case HttpParse::Status::Complete:
      // A header block that ends only past the limit, or bytes after one
      // within it (a body).
      return parsed.len > op_io::RX_BUF_LEN ? HTTP_431_HEADERS_TOO_LARGE : HTTP_413_PAYLOAD_TOO_LARGE;
    case HttpParse::Status::Partial: break;
  }
  // The version is the request line's last field.
  return parsed.req.version ? HTTP_431_HEADERS_TOO_LARGE : HTTP_413_PAYLOAD_TOO_LARGE;
}

op_conn::Settings conn_settings(op_conn::Clock clock) {
  // Starts from the common server settings and adds the HTTP texts, so the table can refuse a
  // request in this protocol without parsing it itself.
  op_conn::Settings s =
      op_conn::server_settings("Rx REST API", LOG_TARGET, EpollUserDataType::RestApi, std::move(clock));
  s.too_long_reply = too_long_reply;
  s.unavailable_reply = HTTP_503_UNAVAILABLE;
  return s;
}

}  // namespace rest_api

void rx_rest_api(op_conn::ConnTable& table, std::uint32_t id, const ViewCtx& ctx, const AnswerFn& answer) {
  op_conn::serve_ready(table, id, rest_api::on_request, ctx, answer);
}

// Uses settings with the default clock and a table of its own making, unlike the form above, which
// works on the caller's table.
void rx_rest_api(const OpSocket& listener, const ViewCtx& ctx, const AnswerFn& answer) {
  op_conn::serve_listener(listener.fd(), listener, rest_api::conn_settings(), base::log::Level::Debug,
                          rest_api::on_request, ctx, answer);
}

// `ospf_inst` may be null; OSPFv2 paths then fail in rest_api_route while the system and RIB paths
// still answer.
void rx_rest_api(const System& system, const rib::Ipv4Rib& ipv4_rib, const ospf::OspfInst* ospf_inst) {
  op_conn::serve_listener(system.rest_api_sock.get(), system.rest_api_sock, rest_api::conn_settings(),
                          base::log::Level::Debug, rest_api::on_request,
                          ViewCtx{&system, &ipv4_rib, ospf_inst, nullptr}, AnswerFn(op_cmd_answer));
}

}  // namespace quarnrtd
