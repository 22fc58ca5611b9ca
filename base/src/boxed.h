// An optional value kept on the heap: one pointer wide while empty, so a
// large table can carry a rarely used record in every entry and pay for it
// only in the entries that hold one. The interface is the part of
// std::optional the tables use, with the same value semantics: a copy
// copies the value, two boxes compare by their values (empty equals
// empty), and the diagnostic form is that of an optional (`Some(x)` /
// `None`). A moved-from box is empty.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/src/debug.h"

namespace base {

template <class T>
class Boxed {
 public:
  Boxed() = default;
  Boxed(std::nullopt_t) {}  // NOLINT: converts as std::optional does
  Boxed(T v) : p_(std::make_unique<T>(std::move(v))) {}  // NOLINT: converts as std::optional does
  Boxed(const Boxed& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  Boxed(Boxed&& o) noexcept = default;
  Boxed& operator=(const Boxed& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  Boxed& operator=(Boxed&& o) noexcept = default;
  Boxed& operator=(std::nullopt_t) {
    p_.reset();
    return *this;
  }
  ~Boxed() = default;

  bool has_value() const { return p_ != nullptr; }
  explicit operator bool() const { return p_ != nullptr; }
  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }
  void reset() { p_.reset(); }
  template <class... A>
  T& emplace(A&&... args) {
    p_ = std::make_unique<T>(std::forward<A>(args)...);
    return *p_;
  }

  bool operator==(const Boxed& o) const { return p_ && o.p_ ? *p_ == *o.p_ : !p_ && !o.p_; }
  bool operator==(std::nullopt_t) const { return !p_; }

  // Some(x) or None, as an optional.
  void debug_fmt(std::string& out) const { debug_some_or_none(out, p_.get()); }

 private:
  std::unique_ptr<T> p_;
};

}  // namespace base
