// A vector that is one pointer wide: the list lives on the heap with its
// size and capacity, and an empty list holds nothing at all. For a field
// of a large table that most entries leave empty, where a std::vector
// would cost three words in every entry. The interface is the part of
// std::vector those tables use; iterators and references are invalidated
// by any change of size, as with std::vector. A list emptied by erasure
// gives its room back.
#pragma once

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "base/src/boxed.h"
#include "base/src/debug.h"

namespace base {

template <class T>
class ThinVec {
 public:
  using value_type = T;
  using size_type = std::size_t;
  using iterator = T*;
  using const_iterator = const T*;
  using reference = T&;
  using const_reference = const T&;

  // Copies are deep and moves leave the source empty, as the box does.
  ThinVec() = default;
  ThinVec(std::initializer_list<T> init) {
    if (init.size() != 0) v_.emplace(init);
  }

  T* data() { return v_ ? v_->data() : nullptr; }
  const T* data() const { return v_ ? v_->data() : nullptr; }
  iterator begin() { return data(); }
  iterator end() { return data() + size(); }
  const_iterator begin() const { return data(); }
  const_iterator end() const { return data() + size(); }
  size_type size() const { return v_ ? v_->size() : 0; }
  bool empty() const { return size() == 0; }
  T& operator[](size_type i) { return (*v_)[i]; }
  const T& operator[](size_type i) const { return (*v_)[i]; }
  T& front() { return v_->front(); }
  const T& front() const { return v_->front(); }
  T& back() { return v_->back(); }
  const T& back() const { return v_->back(); }

  template <class... A>
  T& emplace_back(A&&... args) {
    return room().emplace_back(std::forward<A>(args)...);
  }
  void push_back(const T& v) { emplace_back(v); }
  void push_back(T&& v) { emplace_back(std::move(v)); }
  // Inserts before `pos`; returns the new element's position.
  iterator insert(const_iterator pos, T v) {
    const std::ptrdiff_t i = pos - begin();
    std::vector<T>& r = room();
    return &*r.insert(r.begin() + i, std::move(v));
  }
  iterator erase(const_iterator pos) { return erase(pos, pos + 1); }
  iterator erase(const_iterator first, const_iterator last) {
    const std::ptrdiff_t i = first - begin();
    if (first == last) return begin() + i;
    v_->erase(v_->begin() + i, v_->begin() + (last - begin()));
    if (v_->empty()) {
      v_.reset();
      return nullptr;
    }
    return v_->data() + i;
  }
  void clear() { v_.reset(); }

  bool operator==(const ThinVec& o) const { return std::equal(begin(), end(), o.begin(), o.end()); }

  // The list form: [a, b].
  void debug_fmt(std::string& out) const { debug_list(out, *this); }

  // As std::erase_if on a vector; an emptied list gives its room back.
  template <class P>
  friend size_type erase_if(ThinVec& v, P pred) {
    if (!v.v_) return 0;
    const size_type n = std::erase_if(*v.v_, pred);
    if (v.v_->empty()) v.v_.reset();
    return n;
  }

 private:
  std::vector<T>& room() { return v_ ? *v_ : v_.emplace(); }

  Boxed<std::vector<T>> v_;
};

}  // namespace base
