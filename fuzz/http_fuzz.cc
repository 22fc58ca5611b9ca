// Any bytes as an HTTP request: the parser must give a request, a partial
// result or an error, and the router a request, the 404 page or an error,
// never crash or read past the data.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "src/ospf/ospf_inst.h"
#include "src/rest_api.h"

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
  // The bytes on their own, then as the server holds them: at the start of
  // a zero-filled receive buffer.
  std::vector<std::uint8_t> exact(data, data + size);
  check(exact);
  if (size <= quarnrtd::op_io::RX_BUF_LEN) {
    std::array<std::uint8_t, quarnrtd::op_io::RX_BUF_LEN> buf{};
    if (size > 0) std::memcpy(buf.data(), data, size);
    check(buf);
  }
  return 0;
}
