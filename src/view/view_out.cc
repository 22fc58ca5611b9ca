#include "src/view/view_out.h"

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
    return base::Error::invalid_data(e.what());
  }
}

namespace {

std::string dump(const nlohmann::ordered_json& value, int indent) {
  return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

void JsonListWriter::add(const nlohmann::ordered_json& record, std::string& out) {
  if (flags_.contains(Flags::JSON_LINES)) {
    if (!first_) out.push_back('\n');
    out.append(dump(record, flags_.contains(Flags::JSON_PRETTY) ? 2 : -1));
  } else if (flags_.contains(Flags::JSON_PRETTY)) {
    // An element of a pretty array sits one level (two blanks) deeper.
    out.append(first_ ? "[\n  " : ",\n  ");
    const std::string text = dump(record, 2);
    for (char ch : text) {
      out.push_back(ch);
      if (ch == '\n') out.append("  ");
    }
  } else {
    out.push_back(first_ ? '[' : ',');
    out.append(dump(record, -1));
  }
  first_ = false;
}

void JsonListWriter::finish(std::string& out) {
  if (flags_.contains(Flags::JSON_LINES)) return;
  if (first_) {
    out.append("[]");
  } else {
    out.append(flags_.contains(Flags::JSON_PRETTY) ? "\n]" : "]");
  }
}

}  // namespace quarnrtd
