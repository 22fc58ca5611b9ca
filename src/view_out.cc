/*
 * Turns a finished JSON value into text, indented by two blanks under JSON_PRETTY and on one line
 * otherwise.
 */
#include "src/view_out.h"

#include "base/src/debug.h"
#include "base/src/log.h"

namespace quarnrtd {

static constexpr std::string_view LOG_TARGET = "quarnrtd::op_cmd";

base::Result<std::string> json_dump(const nlohmann::ordered_json& value, Flags flags) {
  try {
    std::string text = flags.contains(Flags::JSON_PRETTY)
                           ? value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace)
                           : value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    QTRACE("json_fn OK: {}", base::q(text));
    return text;
  } catch (const nlohmann::json::exception& e) {
    QTRACE("json_fn Err: {}", base::q(e.what()));
    // A library exception ends here as an error result; exceptions of other types still reach the
    // caller.
    return base::Error::invalid_data(e.what());
  }
}

}  // namespace quarnrtd
