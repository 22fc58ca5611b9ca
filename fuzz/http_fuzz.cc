// Any bytes as an HTTP request: the parser must give a request, a partial
// result or an error, and the router a request, the 404 page or an error,
// never crash or read past the data.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "src/ospf/ospf_inst.h"
#include "src/view/rest_api.h"

namespace {

void check(std::span<const std::uint8_t> data) {
  const quarnrtd::HttpParse p = quarnrtd::http_parse_request(data);
  if (p.status != quarnrtd::HttpParse::Status::Complete) return;
  if (p.len > data.size() || !p.req.method || !p.req.path || p.req.method->empty() || p.req.path->empty()) {
    std::abort();
  }
  if (p.req.headers.size() > quarnrtd::HTTP_MAX_HEADERS) std::abort();
  quarnrtd::ViewCtx ctx;
  for (bool ospf : {false, true}) {
    static const quarnrtd::ospf::OspfInst inst;
    ctx.ospf_inst = ospf ? &inst : nullptr;
    auto r = quarnrtd::rest_api_route(*p.req.path, ctx);
    if (r.ok() && r->cmd) (void)base::to_debug(*r->cmd);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A copy of exactly `size` bytes, so that a read past the end is caught.
  std::vector<std::uint8_t> exact(data, data + size);
  check(exact);
  // As the server judges the bytes received so far, before and after the
  // client's end: answered through a stub view, or refused.
  const std::string_view text(reinterpret_cast<const char*>(exact.data()), exact.size());
  const quarnrtd::ViewCtx ctx{};
  const quarnrtd::AnswerFn stub = [](const quarnrtd::OpCmd& cmd, const quarnrtd::ViewCtx&) {
    return base::Result<quarnrtd::ViewAnswer>(quarnrtd::ViewAnswer(base::to_debug(cmd)));
  };
  for (bool last : {false, true}) {
    const auto out = quarnrtd::rest_api::on_request(text, last, ctx, stub);
    // Asking for more when no more can come is allowed only of bytes that
    // fill the buffer: the table then refuses the request as too long.
    if (last && out.kind == quarnrtd::op_conn::Outcome::Kind::NeedMore &&
        text.size() < quarnrtd::op_io::RX_BUF_LEN) {
      std::abort();
    }
  }
  // The refusal of a request too long is one of the two statuses, or
  // nothing.
  const std::string_view refusal = quarnrtd::rest_api::too_long_reply(text);
  if (!refusal.empty() && refusal != quarnrtd::HTTP_413_PAYLOAD_TOO_LARGE &&
      refusal != quarnrtd::HTTP_431_HEADERS_TOO_LARGE) {
    std::abort();
  }
  return 0;
}
