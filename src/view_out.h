// What every JSON view shares: the two written forms (compact, and pretty
// with two blanks per level), the sorted list and the JSON-lines form.
//
// A view turns its records into `nlohmann::ordered_json` (members in the
// order the view defines, never sorted) through `to_json` functions found
// by argument-dependent lookup, then writes them with `json_fn`,
// `json_fn_sort` or `json_list`. Text that is not valid UTF-8 is written
// with U+FFFD in its place, so writing never throws on a name.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/src/result.h"
#include "src/op_cmd.h"

namespace quarnrtd {

// Writes one document: pretty when `flags` has JSON_PRETTY, compact
// otherwise. Logs "json_fn OK: " and the quoted text at trace level.
base::Result<std::string> json_dump(const nlohmann::ordered_json& value, Flags flags);

// One value as one document.
template <class T>
base::Result<std::string> json_fn(const T& value, Flags flags) {
  nlohmann::ordered_json j;
  try {
    j = value;
  } catch (const nlohmann::json::exception& e) {
    return base::Error::invalid_data(e.what());
  }
  return json_dump(j, flags);
}

// The list as one array, sorted first by `less` when `flags` has SORT.
template <class T, class Less>
base::Result<std::string> json_fn_sort(std::vector<T>& list, Flags flags, Less less) {
  if (flags.contains(Flags::SORT)) std::sort(list.begin(), list.end(), less);
  return json_fn(list, flags);
}

// One document per element (sorted first by `less` when `flags` has SORT),
// separated by single newlines, no newline after the last; an empty list
// gives an empty text.
template <class T, class Less>
base::Result<std::string> json_lines(std::vector<T>& list, Flags flags, Less less) {
  if (flags.contains(Flags::SORT)) std::sort(list.begin(), list.end(), less);
  std::string out;
  for (const auto& e : list) {
    auto doc = json_fn(e, flags);
    if (!doc) return std::move(doc).error();
    out.append(*doc);
    out.push_back('\n');
  }
  if (!out.empty()) out.pop_back();
  return out;
}

// A list view's answer: the JSON-lines form with JSON_LINES, else one
// array.
template <class T, class Less>
base::Result<std::string> json_list(std::vector<T>& list, Flags flags, Less less) {
  if (flags.contains(Flags::JSON_LINES)) return json_lines(list, flags, less);
  return json_fn_sort(list, flags, less);
}

}  // namespace quarnrtd
