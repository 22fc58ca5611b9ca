// An allocator for the nodes of a large node-based table (the LSDB's
// std::unordered_maps, hundreds of thousands of nodes each).
// malloc puts a header in front of every block and rounds it up to 16
// bytes, 8 to 16 bytes a node; here nodes are cut from slabs of
// NODE_SLAB_BYTES pages of their own, each node costing its own size. A
// freed node goes on its slab's free list and is the next one handed out.
// Slabs are kept, as malloc keeps the room of freed blocks: a table that
// shrinks and grows again reuses its pages instead of faulting in fresh
// ones (giving empty slabs back made refilling a 100,000-entry table 15 %
// slower); unlike malloc's, that room serves only nodes of the same size.
//
// The allocator is empty: every table of one node type in a thread shares
// that thread's pool, and a table must be emptied on the thread that
// filled it. Only single nodes come from the pool; arrays (a
// table's buckets) go to operator new as they would without it. Under
// AddressSanitizer a free node is poisoned, so a use after free is caught
// as it is with malloc.
#pragma once

#include <sys/mman.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define QUARNRTD_POOL_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define QUARNRTD_POOL_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define QUARNRTD_POOL_POISON(p, n) ((void)(p), (void)(n))
#define QUARNRTD_POOL_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace base {

// A slab's size and alignment: a node's slab is found from its address.
inline constexpr std::size_t NODE_SLAB_BYTES = 64 * 1024;

// Bytes of slabs mapped by every pool of the process, which malloc's
// statistics do not see (for benchmarks that count a table's memory).
inline std::atomic<std::size_t> node_pool_mapped_bytes{0};

class NodePool;
// Every pool made, for node_pool_used_bytes.
inline std::mutex node_pools_mutex;
inline std::vector<const NodePool*> node_pools;

// The slabs of one node size.
class NodePool {
 public:
  // `node_bytes` at least a pointer's size, a multiple of `align`.
  NodePool(std::size_t node_bytes, std::size_t align)
      : node_bytes_(node_bytes), first_(round_up(sizeof(Slab), align)) {
    const std::lock_guard<std::mutex> lock(node_pools_mutex);
    node_pools.push_back(this);
  }
  NodePool(const NodePool&) = delete;
  NodePool& operator=(const NodePool&) = delete;
  // Every node must have been given back by then.
  ~NodePool() {
    {
      const std::lock_guard<std::mutex> lock(node_pools_mutex);
      std::erase(node_pools, this);
    }
    for (Slab* s : slabs_) {
      QUARNRTD_POOL_UNPOISON(s, NODE_SLAB_BYTES);
      ::munmap(s, NODE_SLAB_BYTES);
      node_pool_mapped_bytes -= NODE_SLAB_BYTES;
    }
  }

  void* take() {
    Slab* s = open_;
    if (s == nullptr) s = open_ = new_slab();
    void* p;
    if (s->free != nullptr) {
      p = s->free;
      QUARNRTD_POOL_UNPOISON(p, node_bytes_);
      s->free = *static_cast<void**>(p);
    } else {
      p = reinterpret_cast<std::uint8_t*>(s) + first_ + s->carved * node_bytes_;
      QUARNRTD_POOL_UNPOISON(p, node_bytes_);
      ++s->carved;
    }
    ++s->used;
    if (full(*s)) unlink(*s);
    return p;
  }

  void give(void* p) noexcept {
    Slab* s = reinterpret_cast<Slab*>(reinterpret_cast<std::uintptr_t>(p) & ~(NODE_SLAB_BYTES - 1));
    const bool was_full = full(*s);
    *static_cast<void**>(p) = s->free;
    s->free = p;
    QUARNRTD_POOL_POISON(p, node_bytes_);
    --s->used;
    if (was_full) link(*s);
  }

  // Slabs held, for tests.
  std::size_t slabs() const { return slabs_.size(); }
  // Bytes of the nodes handed out and not given back: what the tables
  // using the pool hold, unlike the mapped slabs, which stay when they
  // shrink. A walk over the slabs, for tests and benchmarks.
  std::size_t used_bytes() const {
    std::size_t n = 0;
    for (const Slab* s : slabs_) n += s->used;
    return n * node_bytes_;
  }
  // Nodes one slab holds.
  std::size_t per_slab() const { return (NODE_SLAB_BYTES - first_) / node_bytes_; }

 private:
  // At the start of every slab. `open_` lists the slabs with room.
  struct Slab {
    Slab* prev = nullptr;
    Slab* next = nullptr;
    // Freed nodes, each holding the next one's address.
    void* free = nullptr;
    // Nodes handed out; nodes ever cut (those past them are untouched).
    std::uint32_t used = 0;
    std::uint32_t carved = 0;
  };

  static std::size_t round_up(std::size_t n, std::size_t a) { return (n + a - 1) / a * a; }
  bool full(const Slab& s) const { return s.free == nullptr && s.carved == per_slab(); }

  void link(Slab& s) {
    s.prev = nullptr;
    s.next = open_;
    if (open_ != nullptr) open_->prev = &s;
    open_ = &s;
  }
  void unlink(Slab& s) {
    if (s.prev != nullptr) s.prev->next = s.next;
    if (s.next != nullptr) s.next->prev = s.prev;
    if (open_ == &s) open_ = s.next;
    s.prev = s.next = nullptr;
  }

  // A fresh slab, aligned to its size (mapped twice as large, the rest
  // given back), linked at the head of `open_`.
  Slab* new_slab() {
    void* m = ::mmap(nullptr, 2 * NODE_SLAB_BYTES, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) throw std::bad_alloc();
    const auto base = reinterpret_cast<std::uintptr_t>(m);
    const std::uintptr_t at = (base + NODE_SLAB_BYTES - 1) & ~(NODE_SLAB_BYTES - 1);
    if (at > base) ::munmap(m, at - base);
    const std::uintptr_t end = base + 2 * NODE_SLAB_BYTES;
    if (end > at + NODE_SLAB_BYTES) ::munmap(reinterpret_cast<void*>(at + NODE_SLAB_BYTES), end - at - NODE_SLAB_BYTES);
    Slab* s = new (reinterpret_cast<void*>(at)) Slab();
    QUARNRTD_POOL_POISON(reinterpret_cast<std::uint8_t*>(s) + first_, NODE_SLAB_BYTES - first_);
    node_pool_mapped_bytes += NODE_SLAB_BYTES;
    slabs_.push_back(s);
    link(*s);
    return s;
  }

  std::size_t node_bytes_;
  // Where a slab's first node starts.
  std::size_t first_;
  Slab* open_ = nullptr;
  // Every slab mapped.
  std::vector<Slab*> slabs_;
};

// The pool of nodes of `Size` bytes aligned to `Align` of this thread. It
// is never destroyed: a table that outlives the thread's other statics
// still gives its nodes back to it.
template <std::size_t Size, std::size_t Align>
NodePool& node_pool() {
  static_assert(Size >= sizeof(void*) && Size % Align == 0 && Align <= alignof(std::max_align_t));
  // A slab holds many nodes: one too large for it would be cut past its end.
  static_assert(Size * 16 <= NODE_SLAB_BYTES, "a node this large does not belong in a slab");
  thread_local NodePool* pool = new NodePool(Size, Align);
  return *pool;
}

// The bytes of nodes in use in every pool of the process (their owning
// threads must not be changing them meanwhile): for benchmarks that count
// a table's memory, which a slab kept from an earlier table would hide
// from node_pool_mapped_bytes.
inline std::size_t node_pool_used_bytes() {
  const std::lock_guard<std::mutex> lock(node_pools_mutex);
  std::size_t n = 0;
  for (const NodePool* p : node_pools) n += p->used_bytes();
  return n;
}

template <class T>
class NodePoolAlloc {
 public:
  using value_type = T;

  NodePoolAlloc() noexcept = default;
  template <class U>
  NodePoolAlloc(const NodePoolAlloc<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (pooled(n)) return static_cast<T*>(node_pool<sizeof(T), alignof(T)>().take());
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (pooled(n)) {
      node_pool<sizeof(T), alignof(T)>().give(p);
      return;
    }
    std::allocator<T>().deallocate(p, n);
  }

  template <class U>
  bool operator==(const NodePoolAlloc<U>&) const noexcept {
    return true;
  }

 private:
  // A single node of a table; a bucket array of one pointer is not one.
  static constexpr bool pooled(std::size_t n) { return n == 1 && sizeof(T) > sizeof(void*); }
};

}  // namespace base
