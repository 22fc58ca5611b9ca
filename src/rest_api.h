// The HTTP view server: read-only System, RIB and OSPF views for any HTTP
// client. Each GET path stands for one fixed request; the answer is
// "HTTP/1.1 200 OK" with no header fields and the view's text, or the
// fixed 404 page, and the connection is closed after it. Any other failure
// sends nothing at all.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/ip.h"
#include "base/src/result.h"
#include "src/op_cmd.h"

namespace quarnrtd {

// ---------------------------------------------------------------- request parser

inline constexpr std::size_t HTTP_MAX_HEADERS = 32;

struct HttpHeader {
  std::string_view name;
  std::string_view value;
  void debug_fmt(std::string& out) const;
};

// A parsed request; the views point into the parsed buffer.
struct HttpRequest {
  std::optional<std::string_view> method;
  std::optional<std::string_view> path;
  std::optional<std::uint8_t> version;  // the minor version: 0 or 1
  std::vector<HttpHeader> headers;
  void debug_fmt(std::string& out) const;
};

enum class HttpParseError : std::uint8_t { Token, HeaderName, HeaderValue, NewLine, Version, TooManyHeaders };
std::string_view name(HttpParseError e);

struct HttpParse {
  enum class Status : std::uint8_t { Complete, Partial, Error };
  Status status = Status::Partial;
  HttpParseError error = HttpParseError::Token;  // when Error
  std::size_t len = 0;                           // header block length, when Complete
  HttpRequest req;
};

// Parses an HTTP/1.0 or HTTP/1.1 request line and at most
// HTTP_MAX_HEADERS header lines. Partial means the bytes end before the
// header block does; a byte that may not stand where it does (a zero byte
// included) is an error.
HttpParse http_parse_request(std::span<const std::uint8_t> data);

// ---------------------------------------------------------------- fixed texts

inline constexpr std::string_view HTTP_200_OK = "HTTP/1.1 200 OK\r\n\r\n";
// The whole 404 response, 270 bytes.
inline constexpr std::string_view HTTP_404_NOT_FOUND =
    "HTTP/1.1 404 NOT FOUND\r\n\r\n"
    "<!DOCTYPE html>\n"
    "        <html lang=\"en\">\n"
    "        <head>\n"
    "            <meta charset=\"utf-8\">\n"
    "            <title>Page Not Found</title>\n"
    "        </head>\n"
    "        <body>\n"
    "            <h1>404 Page Not Found</h1>\n"
    "        </body>\n"
    "        </html>\n"
    "        ";

// ---------------------------------------------------------------- routing

// Flags of a path's output suffix: "/json-pretty" 0x0e, "/json" 0x0c,
// neither 0x0d (JSON lines). The suffix is removed from `path`.
Flags rest_api_path_flags(std::string_view& path);

// What a GET path asks for: a request for the views, the 404 page, or a
// failure (sent as nothing).
struct RestRoute {
  std::optional<OpCmd> cmd;  // absent: the 404 page
};
base::Result<RestRoute> rest_api_route(std::string_view path, const ViewCtx& ctx);

// ---------------------------------------------------------------- server

// A TCP listener on `addr`:`port` (address reuse on, backlog 128,
// non-blocking). Registering it with epoll is the caller's job.
base::Result<OpSocket> make_rest_api_listener(base::Ipv4Addr addr, std::uint16_t port);

// Serves every connection waiting on the HTTP listener. Failures are
// logged, never returned.
void rx_rest_api(const OpSocket& listener, const ViewCtx& ctx, const AnswerFn& answer = op_cmd_answer);

// The main loop's entry when `system.rest_api_sock` is ready: serves the
// waiting connections from the state given, which it only reads. The HTTP
// server never builds a BGP request, so it needs no BGP instance.
void rx_rest_api(const System& system, const rib::Ipv4Rib& ipv4_rib, const ospf::OspfInst* ospf_inst);

namespace rest_api {

// The accept loop on a listener descriptor.
void rx_listener(int listener_fd, const ViewCtx& ctx, const AnswerFn& answer);

// One exchange; the connection is closed in every case.
base::Status rx_stream(const ViewCtx& ctx, OpSocket stream, const AnswerFn& answer);
// Parses and routes the request held in the whole receive buffer, and
// sends the response.
base::Status rx_request(const ViewCtx& ctx, const OpSocket& stream,
                        const std::array<std::uint8_t, op_io::RX_BUF_LEN>& request_data, const AnswerFn& answer);
// The response text for a request: the 200 status and the view's text, or
// the 404 page.
base::Result<std::string> response(std::string_view path, const ViewCtx& ctx, const AnswerFn& answer);

}  // namespace rest_api

}  // namespace quarnrtd
