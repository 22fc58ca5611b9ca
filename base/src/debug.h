// The diagnostic ("debug") form of values and the quoted form of texts.
//
// A type takes part by declaring, next to it (found by argument-dependent
// lookup), either
//     void debug_fmt(std::string& out, const MyType& v);
// or a member `void debug_fmt(std::string& out) const`.
// Records write themselves with DebugStruct:
//     base::DebugStruct(out, "Ipv4Hdr").field("ttl", v.ttl).field("src", v.src).finish();
// giving `Ipv4Hdr { ttl: 1, src: 10.0.0.1 }`. Anywhere a log line needs the
// form, `base::dbg(v)` is a fmt argument that renders it.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>
#include <deque>
#include <list>

#include <fmt/format.h>

namespace base {

// Quoted form: the text in double quotes; tab, CR, LF, backslash and both
// quotes escaped with a backslash; other non-printable characters and
// combining marks as \u{hex}. Bytes that are not valid UTF-8 show as
// \u{fffd}.
void quoted_fmt(std::string& out, std::string_view text);
std::string quoted(std::string_view text);

namespace debug_detail {
template <class T>
concept HasMemberDebug = requires(const T& v, std::string& out) { v.debug_fmt(out); };
template <class T>
concept HasFreeDebug = requires(const T& v, std::string& out) { debug_fmt(out, v); };
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector_like : std::false_type {};
template <class T, class A>
struct is_vector_like<std::vector<T, A>> : std::true_type {};
template <class T, class A>
struct is_vector_like<std::deque<T, A>> : std::true_type {};
template <class T, class A>
struct is_vector_like<std::list<T, A>> : std::true_type {};
template <class T, class C, class A>
struct is_vector_like<std::set<T, C, A>> : std::true_type {};
template <class T>
struct is_map : std::false_type {};
template <class K, class V, class C, class A>
struct is_map<std::map<K, V, C, A>> : std::true_type {};
template <class T>
struct is_smart_ptr : std::false_type {};
template <class T>
struct is_smart_ptr<std::shared_ptr<T>> : std::true_type {};
template <class T, class D>
struct is_smart_ptr<std::unique_ptr<T, D>> : std::true_type {};
}  // namespace debug_detail

template <class T>
void debug_append(std::string& out, const T& v);

// The form of an optional: Some(x) for a present `v`, None for null.
template <class T>
void debug_some_or_none(std::string& out, const T* v) {
  if (v != nullptr) {
    out.append("Some(");
    debug_append(out, *v);
    out.push_back(')');
  } else {
    out.append("None");
  }
}

template <class T>
void debug_list(std::string& out, const T& container) {
  out.push_back('[');
  bool first = true;
  for (const auto& e : container) {
    if (!first) out.append(", ");
    first = false;
    debug_append(out, e);
  }
  out.push_back(']');
}

template <class T>
void debug_append(std::string& out, const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (debug_detail::HasMemberDebug<U>) {
    v.debug_fmt(out);
  } else if constexpr (debug_detail::HasFreeDebug<U>) {
    debug_fmt(out, v);
  } else if constexpr (std::is_same_v<U, bool>) {
    out.append(v ? "true" : "false");
  } else if constexpr (std::is_same_v<U, char>) {
    // A single character, between single quotes.
    out.push_back('\'');
    out.push_back(v);
    out.push_back('\'');
  } else if constexpr (std::is_integral_v<U>) {
    fmt::format_to(std::back_inserter(out), "{}", +v);
  } else if constexpr (std::is_floating_point_v<U>) {
    fmt::format_to(std::back_inserter(out), "{}", v);
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    quoted_fmt(out, std::string_view(v));
  } else if constexpr (debug_detail::is_optional<U>::value) {
    debug_some_or_none(out, v ? &*v : nullptr);
  } else if constexpr (debug_detail::is_smart_ptr<U>::value) {
    if (v) debug_append(out, *v); else out.append("None");
  } else if constexpr (debug_detail::is_map<U>::value) {
    out.push_back('{');
    bool first = true;
    for (const auto& [k, val] : v) {
      if (!first) out.append(", ");
      first = false;
      debug_append(out, k);
      out.append(": ");
      debug_append(out, val);
    }
    out.push_back('}');
  } else if constexpr (debug_detail::is_vector_like<U>::value) {
    debug_list(out, v);
  } else if constexpr (requires { std::variant_size<U>::value; }) {
    std::visit([&](const auto& x) { debug_append(out, x); }, v);
  } else {
    static_assert(sizeof(U) == 0, "type has no debug_fmt");
  }
}

// A hash map's entries in key order, as a std::map shows them, so that
// its text does not depend on the hash.
template <class M>
std::string debug_sorted_map(const M& m) {
  std::vector<const typename M::value_type*> entries;
  entries.reserve(m.size());
  for (const auto& e : m) entries.push_back(&e);
  std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
  std::string out = "{";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i != 0) out.append(", ");
    debug_append(out, entries[i]->first);
    out.append(": ");
    debug_append(out, entries[i]->second);
  }
  out.push_back('}');
  return out;
}

template <class T>
std::string to_debug(const T& v) {
  std::string out;
  debug_append(out, v);
  return out;
}

// Builder for `Name { a: 1, b: 2 }`; a record without fields shows `Name`.
class DebugStruct {
 public:
  DebugStruct(std::string& out, std::string_view name) : out_(out) { out_.append(name); }
  template <class T>
  DebugStruct& field(std::string_view name, const T& v) {
    out_.append(first_ ? " { " : ", ");
    first_ = false;
    out_.append(name);
    out_.append(": ");
    debug_append(out_, v);
    return *this;
  }
  // A field whose value is already rendered text, written as it stands.
  DebugStruct& field_raw(std::string_view name, std::string_view rendered) {
    out_.append(first_ ? " { " : ", ");
    first_ = false;
    out_.append(name);
    out_.append(": ");
    out_.append(rendered);
    return *this;
  }
  void finish() {
    if (!first_) out_.append(" }");
  }

 private:
  std::string& out_;
  bool first_ = true;
};

// `Name(a, b)`: a tuple record or a variant carrying data.
class DebugTuple {
 public:
  DebugTuple(std::string& out, std::string_view name) : out_(out) { out_.append(name); }
  template <class T>
  DebugTuple& field(const T& v) {
    out_.append(first_ ? "(" : ", ");
    first_ = false;
    debug_append(out_, v);
    return *this;
  }
  void finish() {
    if (!first_) out_.push_back(')');
  }

 private:
  std::string& out_;
  bool first_ = true;
};

template <class T>
struct DebugRef {
  const T& v;
};
// fmt argument rendering the diagnostic form of `v`.
template <class T>
DebugRef<T> dbg(const T& v) {
  return DebugRef<T>{v};
}

struct QuotedRef {
  std::string_view v;
};
// fmt argument rendering the quoted form of a text.
inline QuotedRef q(std::string_view v) { return QuotedRef{v}; }

}  // namespace base

template <class T>
struct fmt::formatter<base::DebugRef<T>> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <class Ctx>
  auto format(const base::DebugRef<T>& r, Ctx& ctx) const {
    std::string s;
    base::debug_append(s, r.v);
    return fmt::format_to(ctx.out(), "{}", s);
  }
};

template <>
struct fmt::formatter<base::QuotedRef> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <class Ctx>
  auto format(const base::QuotedRef& r, Ctx& ctx) const {
    std::string s;
    base::quoted_fmt(s, r.v);
    return fmt::format_to(ctx.out(), "{}", s);
  }
};

// Gives T a fmt text form equal to its diagnostic form. Use at global scope.
#define QUARNRTD_DEBUG_FORMATTER(T)                                        \
  template <>                                                              \
  struct fmt::formatter<T> : fmt::formatter<std::string_view> {            \
    template <class Ctx>                                                   \
    auto format(const T& v, Ctx& ctx) const {                              \
      std::string s;                                                       \
      base::debug_append(s, v);                                            \
      return fmt::formatter<std::string_view>::format(s, ctx);             \
    }                                                                      \
  };

// Gives T a fmt text form produced by its member `method()`, which returns
// a text (for example to_string or display). Use at global scope.
#define QUARNRTD_METHOD_FORMATTER(T, method)                               \
  template <>                                                              \
  struct fmt::formatter<T> : fmt::formatter<std::string_view> {            \
    template <class Ctx>                                                   \
    auto format(const T& v, Ctx& ctx) const {                              \
      return fmt::formatter<std::string_view>::format(v.method(), ctx);    \
    }                                                                      \
  };
