// The HTTP view server: read-only System, RIB and OSPF views for any HTTP
// client (BGP has no path here: its views are the command socket's only,
// so no neighbour state is served unauthenticated on the network). Each
// GET path stands for one fixed request; the answer is
// "HTTP/1.1 200 OK" with no header fields and the view's text, or the
// fixed 404 page, and the connection is closed after it. A request longer
// than the server reads (1028 bytes) gets a fixed status with
// "Connection: close" before the close: 431 when its header block is what
// does not fit, 413 when its request line or what follows the header
// block does. Any other failure sends nothing at all.
//
// The request is parsed each time more of it arrives: an unfinished header
// block waits for the rest (within 1028 bytes and 1 s), and the answer is
// produced once the block is complete. The connections themselves, with
// their limits, belong to the shared table of src/view/op_conn.h, which reads
// and writes them as their sockets become ready; this file owns the
// parsing, the routing of paths and the response text.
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
#include "src/view/op_cmd.h"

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

// The refusals of a request too long, sent whole before the close.
inline constexpr std::string_view HTTP_413_PAYLOAD_TOO_LARGE =
    "HTTP/1.1 413 Payload Too Large\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
inline constexpr std::string_view HTTP_431_HEADERS_TOO_LARGE =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
// Sent instead of an answer the servers have no room for now, before any
// byte of it: a client can tell it from a whole answer and ask again.
inline constexpr std::string_view HTTP_503_UNAVAILABLE =
    "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nRetry-After: 1\r\nContent-Length: 0\r\n\r\n";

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

// The main loop's entry for a readiness report of the HTTP listener: `id`
// 0 is the listener, any other one of `table`'s connections.
void rx_rest_api(op_conn::ConnTable& table, std::uint32_t id, const ViewCtx& ctx,
                 const AnswerFn& answer = op_cmd_answer);

// Serves every connection waiting on the listener to its end on a private
// table (`op_conn::serve_waiting`): for tests and tools, never the loop.
// The form without a `ViewCtx` answers as if BGP did not run.
void rx_rest_api(const OpSocket& listener, const ViewCtx& ctx, const AnswerFn& answer = op_cmd_answer);
void rx_rest_api(const System& system, const rib::Ipv4Rib& ipv4_rib, const ospf::OspfInst* ospf_inst);

namespace rest_api {

// Bytes of a request shown in a log line; the rest is cut.
inline constexpr std::size_t BYTE_LIST_MAX = 64;

// The HTTP part of an exchange, given the request bytes so far: waits
// while the header block is unfinished and more may come; otherwise
// parses and routes it and answers (or fails, sending nothing).
op_conn::Outcome on_request(std::string_view request, bool last, const ViewCtx& ctx, const AnswerFn& answer);

// The refusal of a request too long, given its bytes (`TooLongReply`):
// 431 when the request line is whole and the header block does not end
// within RX_BUF_LEN bytes, 413 when the request line is not whole or bytes
// follow a header block that does (a body); nothing for bytes that are no
// HTTP request.
std::string_view too_long_reply(std::string_view request);

// The connection table settings of the HTTP listener ("Rx REST API", tag
// RestApi, refusals by `too_long_reply`).
op_conn::Settings conn_settings(op_conn::Clock clock = {});

// The response for a request's path: the 200 status and the view's text,
// or the 404 page.
base::Result<op_conn::Reply> response(std::string_view path, const ViewCtx& ctx, const AnswerFn& answer);

// The first BYTE_LIST_MAX bytes of a request as a list of byte values,
// "[71, 69, 84]"; a longer request ends the list with ", ...".
std::string byte_list(std::string_view data);

}  // namespace rest_api

}  // namespace quarnrtd
