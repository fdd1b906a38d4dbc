#pragma once
// Work handed to an io_context's thread by a thread that may run none (a pool worker, a thread that is
// ending).
//
// Asio keeps the block of a handler it has run in a small cache of the thread that ran it, for that
// thread's next handlers. A block that a pool worker allocated would stay there, and while any block of
// a heap page is alive the allocator keeps the whole page resident, after the worker has ended too.
// Work posted through PostFromAnyThread takes its block from the allocator and gives it back to the
// allocator once run.

#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <cstddef>
#include <memory>
#include <utility>

namespace quill::runtime {

// std::allocator under a type of its own, which Asio does not replace with its recycling allocator.
template <class T>
struct UncachedAllocator {
  using value_type = T;
  UncachedAllocator() = default;
  template <class U>
  UncachedAllocator(const UncachedAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept { std::allocator<T>().deallocate(p, n); }
  template <class U>
  bool operator==(const UncachedAllocator<U>&) const noexcept {
    return true;
  }
};

// As boost::asio::post(loop, work), with the handler's block taken from and given back to the allocator.
// An io_context's own executor honours the handler's allocator; a type-erased one (any_io_executor)
// would not, so this takes the loop itself.
template <class F>
void PostFromAnyThread(boost::asio::io_context& loop, F&& work) {
  boost::asio::post(loop, boost::asio::bind_allocator(UncachedAllocator<void>(), std::forward<F>(work)));
}

}  // namespace quill::runtime
