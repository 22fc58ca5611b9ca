// Result<T>: a value or an Error. Packet paths never throw; every failure is
// carried back as an Error with its kind and text.
#pragma once

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

namespace base {

enum class ErrorKind {
  InvalidData,    // a codec's own text: unknown codes, impossible lengths
  UnexpectedEof,  // a reader found fewer bytes than it needs
  InvalidInput,   // a writer found too little room before the cursor
  Os,             // an OS call failed; `os_errno` holds errno
  Other,          // any other failure described by its text
};

struct Error {
  ErrorKind kind = ErrorKind::Other;
  std::string text;
  int os_errno = 0;

  static Error invalid_data(std::string t) { return {ErrorKind::InvalidData, std::move(t), 0}; }
  static Error eof() { return {ErrorKind::UnexpectedEof, "failed to fill whole buffer", 0}; }
  static Error bad_seek() {
    return {ErrorKind::InvalidInput, "invalid seek to a negative or overflowing position", 0};
  }
  static Error invalid_input(std::string t) { return {ErrorKind::InvalidInput, std::move(t), 0}; }
  // The OS error for `errnum`, with the text the C library gives it and the
  // code, e.g. "No such file or directory (os error 2)".
  static Error os(int errnum) {
    return {ErrorKind::Os, fmt::format("{} (os error {})", std::strerror(errnum), errnum), errnum};
  }
  static Error last_os() { return os(errno); }
  static Error other(std::string t) { return {ErrorKind::Other, std::move(t), 0}; }

  bool operator==(const Error&) const = default;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T v) : v_(std::in_place_index<0>, std::move(v)) {}          // NOLINT: implicit on purpose
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}      // NOLINT
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error e) : err_(std::move(e)), ok_(false) {}  // NOLINT
  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const Error& error() const& { return err_; }
  Error&& error() && { return std::move(err_); }

 private:
  Error err_;
  bool ok_ = true;
};

using Status = Result<void>;

}  // namespace base

// Propagate an error from an expression yielding Result<T>; bind the value.
#define QTRY_CONCAT_(a, b) a##b
#define QTRY_CONCAT(a, b) QTRY_CONCAT_(a, b)
#define QTRY_ASSIGN_IMPL_(tmp, lhs, expr) \
  auto tmp = (expr);                      \
  if (!tmp.ok()) return std::move(tmp).error(); \
  lhs = std::move(tmp).value()
#define QTRY_ASSIGN(lhs, expr) QTRY_ASSIGN_IMPL_(QTRY_CONCAT(qtry_tmp_, __LINE__), lhs, expr)
#define QTRY(expr)                                   \
  do {                                               \
    auto qtry_r_ = (expr);                           \
    if (!qtry_r_.ok()) return std::move(qtry_r_).error(); \
  } while (0)

template <>
struct fmt::formatter<base::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const base::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text, ctx);
  }
};
