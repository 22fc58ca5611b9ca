// A vector that is one pointer wide: the list lives on the heap in one
// block, its size and capacity in front of the elements, and an empty list
// holds nothing at all. For a field of a large table that most entries
// leave empty or hold one element in, where a std::vector would cost three
// words in every entry and a boxed one two allocations per list. The
// interface is the part of std::vector those tables use; iterators and
// references are invalidated by any change of size, as with std::vector.
// A list emptied by erasure gives its room back.
//
// A block of room for one element, the common case, comes from the
// thread's node pool (base/src/node_pool.h) for its size rather than from
// malloc: a table fills tens of thousands of such lists in one pass (an
// area's first SPF run), and the pool hands them out one after the other
// from its slabs, without malloc's header and rounding and without the
// work of sorting freed blocks into bins. Like any pooled node, a list
// must be emptied on the thread that filled it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "base/src/debug.h"
#include "base/src/node_pool.h"

namespace base {

template <class T>
class ThinVec {
  // Growing moves the elements, and a move that threw half-way would leave
  // both blocks half-built.
  static_assert(std::is_nothrow_move_constructible_v<T>);
  static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);

 public:
  using value_type = T;
  using size_type = std::size_t;
  using iterator = T*;
  using const_iterator = const T*;
  using reference = T&;
  using const_reference = const T&;

  // Copies are deep and moves leave the source empty, as the box does.
  ThinVec() = default;
  ThinVec(std::initializer_list<T> init) { assign_copy(init.begin(), init.end()); }
  ThinVec(const ThinVec& o) { assign_copy(o.begin(), o.end()); }
  ThinVec(ThinVec&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  ThinVec& operator=(const ThinVec& o) {
    if (this != &o) {
      ThinVec copy(o);
      std::swap(h_, copy.h_);
    }
    return *this;
  }
  ThinVec& operator=(ThinVec&& o) noexcept {
    if (this != &o) {
      release();
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  ~ThinVec() { release(); }

  T* data() { return h_ ? elems() : nullptr; }
  const T* data() const { return h_ ? elems() : nullptr; }
  iterator begin() { return data(); }
  iterator end() { return data() + size(); }
  const_iterator begin() const { return data(); }
  const_iterator end() const { return data() + size(); }
  size_type size() const { return h_ ? h_->size : 0; }
  bool empty() const { return size() == 0; }
  T& operator[](size_type i) { return elems()[i]; }
  const T& operator[](size_type i) const { return elems()[i]; }
  T& front() { return elems()[0]; }
  const T& front() const { return elems()[0]; }
  T& back() { return elems()[h_->size - 1]; }
  const T& back() const { return elems()[h_->size - 1]; }

  template <class... A>
  T& emplace_back(A&&... args) {
    if (h_ == nullptr || h_->size == h_->cap) return grow_and_emplace(std::forward<A>(args)...);
    T* p = ::new (static_cast<void*>(elems() + h_->size)) T(std::forward<A>(args)...);
    ++h_->size;
    return *p;
  }
  void push_back(const T& v) { emplace_back(v); }
  void push_back(T&& v) { emplace_back(std::move(v)); }
  // Inserts before `pos`; returns the new element's position.
  iterator insert(const_iterator pos, T v) {
    const std::ptrdiff_t i = pos - begin();
    emplace_back(std::move(v));
    std::rotate(begin() + i, end() - 1, end());
    return begin() + i;
  }
  iterator erase(const_iterator pos) { return erase(pos, pos + 1); }
  iterator erase(const_iterator first, const_iterator last) {
    const std::ptrdiff_t i = first - begin();
    const std::ptrdiff_t n = last - first;
    if (n == 0) return begin() + i;
    std::move(begin() + i + n, end(), begin() + i);
    std::destroy(end() - n, end());
    h_->size -= static_cast<std::uint32_t>(n);
    if (h_->size == 0) {
      release();
      return nullptr;
    }
    return begin() + i;
  }
  void clear() { release(); }

  bool operator==(const ThinVec& o) const { return std::equal(begin(), end(), o.begin(), o.end()); }

  // The list form: [a, b].
  void debug_fmt(std::string& out) const { debug_list(out, *this); }

  // As std::erase_if on a vector; an emptied list gives its room back.
  template <class P>
  friend size_type erase_if(ThinVec& v, P pred) {
    if (!v.h_) return 0;
    T* kept = std::remove_if(v.begin(), v.end(), pred);
    const auto n = static_cast<size_type>(v.end() - kept);
    std::destroy(kept, v.end());
    v.h_->size -= static_cast<std::uint32_t>(n);
    if (v.h_->size == 0) v.release();
    return n;
  }

 private:
  struct Head {
    std::uint32_t size;
    std::uint32_t cap;
  };
  // The elements start at the first multiple of their alignment past the
  // head.
  static constexpr std::size_t OFFSET = (sizeof(Head) + alignof(T) - 1) / alignof(T) * alignof(T);

  T* elems() const { return std::launder(reinterpret_cast<T*>(reinterpret_cast<std::byte*>(h_) + OFFSET)); }

  // A block of room for one element: its size and alignment (a free node
  // holds the pool's link to the next, a pointer), and whether it is small
  // enough for a pool's slab.
  static constexpr std::size_t ONE_ALIGN = std::max({alignof(T), alignof(Head), alignof(void*)});
  static constexpr std::size_t ONE_BYTES = (OFFSET + sizeof(T) + ONE_ALIGN - 1) / ONE_ALIGN * ONE_ALIGN;
  static constexpr bool ONE_POOLED = ONE_BYTES * 16 <= NODE_SLAB_BYTES;

  static Head* allocate(std::size_t cap) {
    if (cap > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("ThinVec too long");
    void* m = nullptr;
    if constexpr (ONE_POOLED) {
      if (cap == 1) m = node_pool<ONE_BYTES, ONE_ALIGN>().take();
    }
    if (m == nullptr) m = ::operator new(OFFSET + cap * sizeof(T));
    return ::new (m) Head{0, static_cast<std::uint32_t>(cap)};
  }
  // Gives back a block `allocate` made (its elements destroyed).
  static void deallocate(Head* h) noexcept {
    if constexpr (ONE_POOLED) {
      if (h->cap == 1) {
        node_pool<ONE_BYTES, ONE_ALIGN>().give(h);
        return;
      }
    }
    ::operator delete(h);
  }
  // Full or without a block: the new element is built in the larger block
  // before the others move there, since an argument may be one of them
  // (v.push_back(v[0])).
  template <class... A>
  T& grow_and_emplace(A&&... args) {
    const std::size_t n = size();
    Head* fresh = allocate(n == 0 ? 1 : 2 * std::size_t(h_->cap));
    T* to = reinterpret_cast<T*>(reinterpret_cast<std::byte*>(fresh) + OFFSET);
    T* p = nullptr;
    try {
      p = ::new (static_cast<void*>(to + n)) T(std::forward<A>(args)...);
    } catch (...) {
      deallocate(fresh);
      throw;
    }
    if (h_ != nullptr) {
      std::uninitialized_move(begin(), end(), to);
      release();
    }
    h_ = fresh;
    h_->size = static_cast<std::uint32_t>(n + 1);
    return *p;
  }
  template <class It>
  void assign_copy(It first, It last) {
    const auto n = static_cast<std::size_t>(std::distance(first, last));
    if (n == 0) return;
    Head* fresh = allocate(n);
    T* to = reinterpret_cast<T*>(reinterpret_cast<std::byte*>(fresh) + OFFSET);
    try {
      std::uninitialized_copy(first, last, to);
    } catch (...) {
      deallocate(fresh);
      throw;
    }
    fresh->size = static_cast<std::uint32_t>(n);
    h_ = fresh;
  }
  void release() {
    if (h_ == nullptr) return;
    std::destroy(begin(), end());
    deallocate(h_);
    h_ = nullptr;
  }

  Head* h_ = nullptr;
};

}  // namespace base
