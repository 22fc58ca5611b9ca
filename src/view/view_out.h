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
// with `json_list_parts_sliced` instead: the same text, written a bounded
// number of records per part, so the servers can interleave it with other
// work, from a snapshot of the table's keys taken in bounded slices too
// (`collect_buckets` walks a hashed table a slice at a time); each record
// is read from the table as it is written. The answer reports the
// snapshot's size, which the servers count against their memory budget
// while it is in flight.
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
// Buckets of a hashed table a part walks while it takes a snapshot in
// slices: about as many entries, at the load factor such tables keep.
inline constexpr std::size_t SNAPSHOT_SLICE_BUCKETS = 4096;

// How a listing in parts is cut: the buckets a part walks while the
// snapshot is taken, then the records a part writes. The servers use the
// defaults; smaller sizes cut a small table into as many parts as a large
// one gets.
struct PartSizes {
  std::size_t slice_buckets = SNAPSHOT_SLICE_BUCKETS;
  std::size_t records = LIST_PART_RECORDS;
};

// Where a snapshot of a hashed table taken in slices has got to: the next
// bucket to walk, and the table's bucket count when the walk began.
struct BucketWalk {
  std::size_t bucket = 0;
  std::size_t buckets = 0;
};

// One slice of a snapshot of `map` (a std::unordered_map): `take(entry,
// out)` for every entry of the next `max_buckets` buckets (at least one),
// appending what it keeps of the entry to `out`; true while buckets are
// left. Entries that come and go between two slices may or may not be
// taken, every other one is taken once: an entry stays in its bucket until
// the table changes its bucket count, and then the walk starts over: that
// call only empties `out` (and returns true).
template <class Map, class T, class Take>
bool collect_buckets(const Map& map, BucketWalk& walk, std::size_t max_buckets, std::vector<T>& out, Take take) {
  if (walk.buckets != map.bucket_count()) {
    const bool started = walk.buckets != 0;
    walk = BucketWalk{0, map.bucket_count()};
    if (started) {
      out.clear();
      return true;
    }
  }
  const std::size_t end = walk.bucket + std::min(std::max<std::size_t>(max_buckets, 1), walk.buckets - walk.bucket);
  for (; walk.bucket < end; ++walk.bucket) {
    for (auto it = map.begin(walk.bucket); it != map.end(walk.bucket); ++it) take(*it, out);
  }
  return walk.bucket < walk.buckets;
}

// Writes the records of a list view one at a time in the text `json_list`
// gives for the same records: JSON lines, or one array (compact, or
// pretty with each record indented one level).
class JsonListWriter {
 public:
  explicit JsonListWriter(Flags flags) : flags_(flags) {}
  void add(const nlohmann::ordered_json& record, std::string& out);
  // For a record written straight into `out` instead: writes what goes
  // before it, and returns the blanks that follow each newline inside it
  // when it is written pretty.
  std::string_view begin_record(std::string& out);
  bool pretty() const { return flags_.contains(Flags::JSON_PRETTY); }
  // After the last record.
  void finish(std::string& out);

 private:
  Flags flags_;
  bool first_ = true;
};

// A list view's answer in parts, its snapshot taken in slices too.
// `collect(records)` appends the next bounded slice of the records to
// `records` and returns true while more are to come; to start over (the
// table it walks was reorganised) it empties `records`, appends nothing
// and returns true. The parts collect first, one slice each, then write
// the records in the order of `less` under SORT, LIST_PART_RECORDS a
// part, through `write(record, writer, out)`, which writes nothing for a
// record to leave out (one gone since it was collected). What `collect`
// and `write` read must outlive the answer. The answer's `held` is the
// memory of the records collected, until the last part. `part_records`
// (at least one) takes the place of LIST_PART_RECORDS when given.
template <class T, class Collect, class Less, class Write>
ViewAnswer json_list_parts_sliced(Flags flags, Collect collect, Less less, Write write,
                                  std::size_t part_records = LIST_PART_RECORDS) {
  struct State {
    std::vector<T> records;
    // Under SORT the first `heaped` records form a heap with the least on
    // top: each record joins it as it is collected, and each part takes
    // only its own records off it, so that no part sorts a whole large
    // listing. Without SORT the next record to write.
    std::size_t heaped = 0;
    std::size_t next = 0;
    bool collecting = true;
    JsonListWriter out;
  };
  auto st = std::make_shared<State>(State{{}, 0, 0, true, JsonListWriter(flags)});
  ViewAnswer answer;
  answer.held = [st] { return st->records.capacity() * sizeof(T); };
  answer.rest = [st, flags, collect = std::move(collect), less = std::move(less), write = std::move(write),
                 part_records = std::max<std::size_t>(part_records, 1)](std::string& out) mutable -> bool {
    const bool sort = flags.contains(Flags::SORT);
    const auto after = [&less](const T& a, const T& b) { return less(b, a); };
    std::vector<T>& records = st->records;
    if (st->collecting) {
      st->collecting = collect(records);
      if (sort) {
        if (records.empty()) st->heaped = 0;
        while (st->heaped < records.size()) {
          ++st->heaped;
          std::push_heap(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(st->heaped), after);
        }
      }
      if (st->collecting) return true;
    }
    for (std::size_t i = 0; i < part_records; ++i) {
      const T* record;
      if (sort) {
        if (records.empty()) break;
        std::pop_heap(records.begin(), records.end(), after);
        record = &records.back();
      } else {
        if (st->next == records.size()) break;
        record = &records[st->next++];
      }
      write(*record, st->out, out);
      if (sort) records.pop_back();
    }
    if (sort ? !records.empty() : st->next != records.size()) return true;
    st->out.finish(out);
    return false;
  };
  return answer;
}

}  // namespace quarnrtd
