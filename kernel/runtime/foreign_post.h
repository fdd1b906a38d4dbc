#pragma once
// Work handed to an io_context's thread by a thread that may run none (a pool worker, a thread that is
// ending).
//
// Asio keeps the block of a handler it has run in a small cache of the thread that ran it, for that
// thread's next handlers, whoever allocated it. A block that a pool worker allocated would stay there,
// and while any block of a heap page is alive the allocator keeps the whole page resident, after the
// worker has ended too. Work posted through PostFromAnyThread takes its block from the runtime's
// recycled blocks instead (recycling.h), whose caches keep only their own thread's blocks: the loop's
// thread gives the poster's block back to the allocator.

#include "kernel/runtime/recycling.h"

#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <utility>

namespace quill::runtime {

// As boost::asio::post(loop, work), with the handler's block from the runtime's recycled blocks. An
// io_context's own executor honours the handler's allocator; a type-erased one (any_io_executor) would
// not, so this takes the loop itself.
template <class F>
void PostFromAnyThread(boost::asio::io_context& loop, F&& work) {
  boost::asio::post(loop, boost::asio::bind_allocator(detail::RecyclingAllocator<void>(), std::forward<F>(work)));
}

}  // namespace quill::runtime
