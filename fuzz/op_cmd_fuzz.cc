// Any bytes as a command socket request: the decoder must give a request or
// "JSON error", never crash, hang or read past the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "src/view/op_cmd.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A copy of exactly `size` bytes, so that a read past the end is caught.
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto r = quarnrtd::decode_op_cmd(text);
  if (r.ok()) {
    if (base::to_debug(*r).rfind("OpCmd { flags: ", 0) != 0) std::abort();
  } else if (r.error().text != "JSON error") {
    std::abort();
  }
  // As the server judges the bytes received so far, before and after the
  // client's end: answered through a stub view, or refused.
  const quarnrtd::AnswerFn stub = [](const quarnrtd::OpCmd& cmd, const quarnrtd::ViewCtx&) {
    return base::Result<quarnrtd::ViewAnswer>(quarnrtd::ViewAnswer(base::to_debug(cmd)));
  };
  for (bool last : {false, true}) {
    const auto out = quarnrtd::op_cmd::on_request(text, last, quarnrtd::ViewCtx{}, stub);
    if (last && out.kind == quarnrtd::op_conn::Outcome::Kind::NeedMore) std::abort();
  }
  return 0;
}
