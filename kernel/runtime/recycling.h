#pragma once
// Recycled small blocks: every thread keeps freed blocks of the runtime's short-lived objects (coroutine
// frames, jobs, suspensions, contexts) by size and hands them out again, so launching a task or waiting
// does not reach the general-purpose allocator once a thread has warmed up. A block may be freed on
// another thread than the one that allocated it; it then joins that thread's lists, but only against
// a block of its size that this thread took itself, so a thread that frees others' blocks does not
// hoard them: every cache stays within its own thread's recent use (and at most 2 MiB). Where the
// allocator can tell (quill::util::ownBlockTest), a thread keeps only blocks of its own heap: a pool
// thread's block kept by a thread that lasts would hold the pool thread's pages after it has ended.
// Under a sanitizer blocks go straight back to the allocator, so use-after-free stays visible.

#include <cstddef>
#include <new>

namespace quill::runtime::detail {

void* AllocateRecycled(std::size_t size);
void FreeRecycled(void* block, std::size_t size) noexcept;
// For a thread about to end: its kept blocks go back to the allocator now, and what it frees from
// then on goes there too.
void CloseThreadRecycling() noexcept;

// A standard allocator over the recycled blocks (for allocate_shared).
template <class T>
struct RecyclingAllocator {
  using value_type = T;
  RecyclingAllocator() = default;
  template <class U>
  RecyclingAllocator(const RecyclingAllocator<U>&) noexcept {}  // NOLINT: rebinding
  T* allocate(std::size_t n) { return static_cast<T*>(AllocateRecycled(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { FreeRecycled(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const RecyclingAllocator<U>&) const noexcept {
    return true;
  }
};

// Base of coroutine promises whose frames are recycled.
struct RecycledFrame {
  static void* operator new(std::size_t size) { return AllocateRecycled(size); }
  static void operator delete(void* frame, std::size_t size) noexcept { FreeRecycled(frame, size); }
};

}  // namespace quill::runtime::detail
