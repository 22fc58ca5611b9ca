// The nesting check a configuration text passes before the TOML library
// parses it.
//
// The library nests one table per part of a dotted key or table header and
// walks that nesting recursively: a key of some tens of thousands of parts
// (a few hundred KB of text) runs it out of an 8 MB stack, and it limits
// only inline arrays and tables itself. So every loader refuses, in one
// linear pass over the text and before any parsing, a text whose keys and
// values nest deeper than MAX_TOML_DEPTH levels. The pass reads only what it
// must to count levels: table headers, the dots of keys, the brackets of
// values, and where strings and comments begin and end; every other rule of
// the syntax is left to the library, which parses the text next.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quarnrtd::toml_decode {

// The most levels a value may sit below the root: the parts of its table
// header, the parts of its key and the arrays and inline tables around it,
// added up. The deepest value of a real file counts under ten levels
// (`name` under `[[ospf_v2.area.intf]]` five, the same written as inline
// tables in arrays nine); 128 is far above that, and far below the tens of
// thousands of levels at which the library runs out of an 8 MB stack (it
// takes a few hundred bytes of stack a level).
inline constexpr std::size_t MAX_TOML_DEPTH = 128;

// Nothing when no key or value of `text` nests deeper than `max_depth`
// levels; otherwise the failure text, "keys and values nest deeper than
// 128 levels at line L column C", at the first character past the limit
// (columns counted in characters, as the library counts them).
std::optional<std::string> nesting_failure(std::string_view text, std::size_t max_depth = MAX_TOML_DEPTH);

}  // namespace quarnrtd::toml_decode
