// What every JSON view shares: the two written forms (compact, and pretty
// with two blanks per level), the sorted list and the JSON-lines form.
//
// A view turns its records into `nlohmann::ordered_json` (members in the
// order the view defines, never sorted) through `to_json` functions found
// by argument-dependent lookup, then writes them with `json_fn`,
// `json_fn_sort` or `json_list`. Text that is not valid UTF-8 is written
// with U+FFFD in its place, so writing never throws on a name.
//
// A listing that can run to hundreds of thousands of records is answered
// with `json_list_parts` instead: the same text, written a bounded number
// of records per part, so the servers can interleave it with other work.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/src/result.h"
#include "src/view/op_cmd.h"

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

// Records of one part of a listing answered in parts.
inline constexpr std::size_t LIST_PART_RECORDS = 512;

// Writes the records of a list view one at a time in the text `json_list`
// gives for the same records: JSON lines, or one array (compact, or
// pretty with each record indented one level).
class JsonListWriter {
 public:
  explicit JsonListWriter(Flags flags) : flags_(flags) {}
  void add(const nlohmann::ordered_json& record, std::string& out);
  // After the last record.
  void finish(std::string& out);

 private:
  Flags flags_;
  bool first_ = true;
};

// A list view's answer in parts. `snapshot()` gives the records, taken
// when the first part is produced; they come in the order of `less` under
// SORT. Each part writes the next LIST_PART_RECORDS of them through
// `write(record, json)`, which returns false for a record to leave out
// (one gone since the snapshot). What `snapshot` and `write` read must
// outlive the answer.
template <class Snapshot, class Less, class Write>
ViewAnswer json_list_parts(Flags flags, Snapshot snapshot, Less less, Write write) {
  using T = typename decltype(snapshot())::value_type;
  struct State {
    // The records still to write, the next one last.
    std::optional<std::vector<T>> records;
    JsonListWriter out;
  };
  auto st = std::make_shared<State>(State{std::nullopt, JsonListWriter(flags)});
  ViewAnswer answer;
  answer.rest = [st, flags, snapshot = std::move(snapshot), less = std::move(less),
                 write = std::move(write)](std::string& out) -> bool {
    const bool sort = flags.contains(Flags::SORT);
    const auto after = [&less](const T& a, const T& b) { return less(b, a); };
    if (!st->records) {
      st->records = snapshot();
      // Under SORT a heap with the least record on top: it is built in
      // linear time and each part takes only its own records off it, so
      // that no part sorts a whole large listing and holds the loop past
      // its pass's answer time.
      if (sort) {
        std::make_heap(st->records->begin(), st->records->end(), after);
      } else {
        std::reverse(st->records->begin(), st->records->end());
      }
    }
    std::vector<T>& records = *st->records;
    for (std::size_t i = 0; i < LIST_PART_RECORDS && !records.empty(); ++i) {
      if (sort) std::pop_heap(records.begin(), records.end(), after);
      nlohmann::ordered_json j;
      if (write(records.back(), j)) st->out.add(j, out);
      records.pop_back();
    }
    if (!records.empty()) return true;
    st->out.finish(out);
    return false;
  };
  return answer;
}

}  // namespace quarnrtd
