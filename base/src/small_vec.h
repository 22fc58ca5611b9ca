// A vector that keeps up to N elements inside itself and moves to the heap
// only beyond that. Large tables hold one such list per entry and nearly
// always a single element (one next hop, one route per prefix): kept
// inline, that element costs no allocation of its own and no allocator
// overhead. On the heap, the room's address takes the place of the inline
// elements, and so does its capacity for elements aligned less than a
// pointer: such a list is its inline room and one 32-bit word (one next
// hop of 12 bytes: 16), aligned as its element is. The
// interface is the part of std::vector those tables use;
// iterators and references are invalidated by any change of size, as with
// std::vector.
#pragma once

#include <algorithm>
#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/src/debug.h"

namespace base {

template <class T, std::uint32_t N = 1>
class SmallVec {
  static_assert(N >= 1);
  // Growing moves the elements, and a move that threw half-way would
  // leave both rooms half-built.
  static_assert(std::is_nothrow_move_constructible_v<T>);

 public:
  using value_type = T;
  using size_type = std::size_t;
  using iterator = T*;
  using const_iterator = const T*;
  using reference = T&;
  using const_reference = const T&;

  // User-provided, so that a const list may be default-initialised as a
  // const std::vector may.
  SmallVec() noexcept {}
  SmallVec(std::initializer_list<T> init) { construct_from(init.begin(), init.end()); }
  explicit SmallVec(const std::vector<T>& v) { construct_from(v.begin(), v.end()); }
  explicit SmallVec(std::vector<T>&& v) {
    construct_from(std::make_move_iterator(v.begin()), std::make_move_iterator(v.end()));
  }
  SmallVec(const SmallVec& o) {
    if (copy_inline_room(o)) return;
    construct_from(o.begin(), o.end());
  }
  // The elements of a list that keeps another number inline.
  template <std::uint32_t M>
    requires(M != N)
  explicit SmallVec(const SmallVec<T, M>& o) {
    construct_from(o.begin(), o.end());
  }
  SmallVec(SmallVec&& o) noexcept { take(std::move(o)); }
  SmallVec& operator=(const SmallVec& o) {
    if (this != &o) {
      clear();
      if (!on_heap() && copy_inline_room(o)) return *this;
      assign_from(o.begin(), o.end());
    }
    return *this;
  }
  SmallVec& operator=(SmallVec&& o) noexcept {
    if (this != &o) {
      release();
      take(std::move(o));
    }
    return *this;
  }
  ~SmallVec() { release(); }

  T* data() { return on_heap() ? heap_ptr() : inline_ptr(); }
  const T* data() const { return on_heap() ? heap_ptr() : inline_ptr(); }
  iterator begin() { return data(); }
  iterator end() { return data() + size(); }
  const_iterator begin() const { return data(); }
  const_iterator end() const { return data() + size(); }
  size_type size() const {
    if constexpr (PACKED) {
      return n_ & ~HEAP;
    } else {
      return n_;
    }
  }
  size_type capacity() const { return cap(); }
  bool empty() const { return size() == 0; }
  T& operator[](size_type i) { return data()[i]; }
  const T& operator[](size_type i) const { return data()[i]; }
  T& front() { return data()[0]; }
  const T& front() const { return data()[0]; }
  T& back() { return data()[size() - 1]; }
  const T& back() const { return data()[size() - 1]; }

  void reserve(size_type n) {
    if (n > cap()) {
      const size_type room = checked_room(n);
      adopt(std::allocator<T>().allocate(room), room);
    }
  }
  template <class... A>
  T& emplace_back(A&&... args) {
    if (size() == cap()) return grow_and_emplace(std::forward<A>(args)...);
    T* p = ::new (static_cast<void*>(data() + size())) T(std::forward<A>(args)...);
    ++n_;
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
  iterator erase(const_iterator pos) {
    const std::ptrdiff_t i = pos - begin();
    std::move(begin() + i + 1, end(), begin() + i);
    pop_back();
    return begin() + i;
  }
  iterator erase(const_iterator first, const_iterator last) {
    const std::ptrdiff_t i = first - begin();
    const std::ptrdiff_t n = last - first;
    std::move(begin() + i + n, end(), begin() + i);
    for (std::ptrdiff_t k = 0; k < n; ++k) pop_back();
    return begin() + i;
  }
  void pop_back() {
    --n_;
    std::destroy_at(data() + size());
  }
  void clear() {
    std::destroy(begin(), end());
    n_ &= HEAP;
  }

  std::vector<T> to_vector() const { return std::vector<T>(begin(), end()); }

  bool operator==(const SmallVec& o) const { return std::equal(begin(), end(), o.begin(), o.end()); }
  friend bool operator==(const SmallVec& a, const std::vector<T>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }
  // Element by element, a list that is a prefix of the other first.
  auto operator<=>(const SmallVec& o) const
    requires std::three_way_comparable<T>
  {
    return std::lexicographical_compare_three_way(begin(), end(), o.begin(), o.end());
  }

  // The list form: [a, b].
  void debug_fmt(std::string& out) const { debug_list(out, *this); }

 private:
  // Set in n_ while the elements of a packed list are on the heap.
  static constexpr std::uint32_t HEAP = std::uint32_t(1) << 31;

  bool on_heap() const {
    if constexpr (PACKED) {
      return (n_ & HEAP) != 0;
    } else {
      return cap_ > N;
    }
  }
  T* inline_ptr() { return std::launder(reinterpret_cast<T*>(room_.b)); }
  const T* inline_ptr() const { return std::launder(reinterpret_cast<const T*>(room_.b)); }
  // On the heap, the room's address is kept in the inline bytes (copied,
  // as it may lie unaligned there), and so is its capacity when packed.
  T* heap_ptr() const {
    T* p;
    std::memcpy(&p, room_.b, sizeof p);
    return p;
  }
  std::uint32_t cap() const {
    if constexpr (PACKED) {
      if (!on_heap()) return N;
      std::uint32_t c;
      std::memcpy(&c, room_.b + sizeof(T*), sizeof c);
      return c;
    } else {
      return cap_;
    }
  }
  void set_heap(T* p, std::uint32_t c) {
    std::memcpy(room_.b, &p, sizeof p);
    if constexpr (PACKED) {
      std::memcpy(room_.b + sizeof(T*), &c, sizeof c);
      n_ |= HEAP;
    } else {
      cap_ = c;
    }
  }

  // `this` is empty and inline. Elements that are plain bytes, no more
  // than fit inline, are copied as the whole inline room in one fixed-size
  // copy, with no branch per element: next hops are copied from vertex to
  // vertex on every SPF run. A source on the heap holds more than N
  // elements of room, so the N read are inside it. False, and nothing
  // done, for other lists.
  bool copy_inline_room(const SmallVec& o) {
    if constexpr (std::is_trivially_copyable_v<T>) {
      const size_type n = o.size();
      if (n <= N) {
        std::memcpy(room_.b, static_cast<const void*>(o.data()), N * sizeof(T));
        n_ = static_cast<std::uint32_t>(n);
        return true;
      }
    }
    return false;
  }
  template <class It>
  void assign_from(It first, It last) {
    reserve(static_cast<size_type>(std::distance(first, last)));
    for (; first != last; ++first) emplace_back(*first);
  }
  // A constructor that throws half-way runs no destructor: what it built
  // is released here.
  template <class It>
  void construct_from(It first, It last) {
    try {
      assign_from(first, last);
    } catch (...) {
      release();
      throw;
    }
  }
  // The size and capacity are kept in 31 bits.
  static size_type checked_room(size_type n) {
    if (n >= HEAP) throw std::length_error("SmallVec too long");
    return n;
  }
  // Full: the new element is built in the larger room before the others
  // move there, since an argument may be one of them (v.push_back(v[0])).
  template <class... A>
  T& grow_and_emplace(A&&... args) {
    const size_type room = checked_room(std::size_t(cap()) * 2);
    std::allocator<T> alloc;
    T* fresh = alloc.allocate(room);
    T* p = nullptr;
    try {
      p = ::new (static_cast<void*>(fresh + size())) T(std::forward<A>(args)...);
    } catch (...) {
      alloc.deallocate(fresh, room);
      throw;
    }
    adopt(fresh, room);
    ++n_;
    return *p;
  }
  // Moves the elements into `fresh`, room for `n` (more than N) on the
  // heap, and frees the old room. Moves do not throw (asserted above).
  void adopt(T* fresh, size_type n) {
    std::allocator<T> alloc;
    std::uninitialized_move(begin(), end(), fresh);
    std::destroy(begin(), end());
    if (on_heap()) alloc.deallocate(heap_ptr(), cap());
    set_heap(fresh, static_cast<std::uint32_t>(n));
  }
  void release() {
    clear();
    if (on_heap()) std::allocator<T>().deallocate(heap_ptr(), cap());
    n_ = 0;
    cap_ = INLINE_CAP;
  }
  // `this` is empty and inline; `o` is left empty and inline.
  void take(SmallVec&& o) {
    if (o.on_heap()) {
      room_ = o.room_;
      n_ = o.n_;
      cap_ = o.cap_;
      o.n_ = 0;
      o.cap_ = INLINE_CAP;
      return;
    }
    std::uninitialized_move(o.begin(), o.end(), inline_ptr());
    n_ = o.n_;
    o.clear();
  }

  // Elements aligned less than a pointer: the inline room holds the heap
  // room's address and capacity, and no pointer alignment is forced on the
  // list (one 12-byte next hop makes a 16-byte list). Others keep the
  // capacity beside the size, as the list is pointer-aligned anyway.
  static constexpr bool PACKED = alignof(T) < alignof(T*);
  static constexpr std::size_t BUF =
      std::max(N * sizeof(T), sizeof(T*) + (PACKED ? sizeof(std::uint32_t) : 0));
  static constexpr std::size_t ALIGN = std::max(alignof(T), alignof(std::uint32_t));
  // The inline room, or (on the heap) the heap room's address. Zeroed when
  // packed: the compiler cannot follow an address kept in raw bytes, and
  // would warn of reading them uninitialised.
  struct RawRoom {
    alignas(ALIGN) std::byte b[BUF];
  };
  struct ZeroedRoom {
    alignas(ALIGN) std::byte b[BUF]{};
  };
  struct NoCap {};
  static constexpr std::conditional_t<PACKED, NoCap, std::uint32_t> INLINE_CAP = [] {
    if constexpr (PACKED) {
      return NoCap{};
    } else {
      return std::uint32_t(N);
    }
  }();

  std::conditional_t<PACKED, ZeroedRoom, RawRoom> room_;
  // The size, and HEAP when packed.
  std::uint32_t n_ = 0;
  // The capacity (N while inline), when not packed.
  [[no_unique_address]] std::conditional_t<PACKED, NoCap, std::uint32_t> cap_ = INLINE_CAP;
};

}  // namespace base
