/*
 * Turns JSON values into answer text, either a whole document at once or a list record by record.
 * In a list, `add` or `begin_record` runs once per record and `finish` once at the end. The only
 * state kept between calls is whether a record has begun.
 */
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

std::string_view JsonListWriter::begin_record(std::string& out) {
  const bool first = first_;
  // Cleared here, so a caller must write a record after each call; otherwise a separator is left
  // dangling.
  first_ = false;
  if (flags_.contains(Flags::JSON_LINES)) {
    if (!first) out.push_back('\n');
    return {};
  }
  if (flags_.contains(Flags::JSON_PRETTY)) {
    // An element of a pretty array sits one level (two blanks) deeper.
    out.append(first ? "[\n  " : ",\n  ");
    return "  ";
  }
  out.push_back(first ? '[' : ',');
  return {};
}

void JsonListWriter::add(const nlohmann::ordered_json& record, std::string& out) {
  const std::string_view indent = begin_record(out);
  const std::string text = dump(record, pretty() ? 2 : -1);
  if (indent.empty()) {
    out.append(text);
    return;
  }
  for (char ch : text) {
    out.push_back(ch);
    // The library escapes newlines inside strings, so a raw one is always layout and indenting
    // after it never alters a value.
    if (ch == '\n') out.append(indent);
  }
}

void JsonListWriter::finish(std::string& out) {
  if (flags_.contains(Flags::JSON_LINES)) return;
  // No record was begun, so the opening bracket is still unwritten.
  if (first_) {
    out.append("[]");
  } else {
    out.append(flags_.contains(Flags::JSON_PRETTY) ? "\n]" : "]");
  }
}

}  // namespace quarnrtd
