#include "kernel/runtime/recycling.h"

#include "kernel/base/allocator_settings.h"
#include "kernel/runtime/bench/counting_new.h"
#include "kernel/runtime/foreign_post.h"
#include "kernel/runtime/own_stack_thread.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

namespace {

using quill::runtime::bench::AllocationsSoFar;
using quill::runtime::bench::DeallocationsSoFar;
using quill::runtime::bench::ThreadAllocationsSoFar;
using quill::runtime::bench::ThreadDeallocationsSoFar;
using quill::runtime::detail::AllocateRecycled;
using quill::runtime::detail::FreeRecycled;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kRecycled = false;
#else
constexpr bool kRecycled = true;
#endif

class Recycling : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kRecycled) GTEST_SKIP() << "under a sanitizer freed blocks go straight back to the allocator";
  }
  void TearDown() override { quill::util::ownBlockTest = nullptr; }
};

struct OwnershipCase {
  const char* what;
  quill::util::OwnBlockTest test;
  bool kept;
};

TEST_F(Recycling, AThreadKeepsAFreedBlockUnlessTheAllocatorSaysAnotherThreadsHeapHasIt) {
  const OwnershipCase cases[] = {
      {"an allocator that cannot tell", nullptr, true},
      {"a block of this thread's heap", [](const void*) noexcept { return true; }, true},
      {"a block of another thread's heap", [](const void*) noexcept { return false; }, false},
  };
  // Each case a size class of its own, so that no case finds a block another one kept.
  std::size_t size = 200;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    size += 48;
    quill::util::ownBlockTest = c.test;
    void* block = AllocateRecycled(size);
    FreeRecycled(block, size);

    const long before = AllocationsSoFar();
    void* again = AllocateRecycled(size);
    const bool fromCache = AllocationsSoFar() == before;
    EXPECT_EQ(fromCache, c.kept);
    if (c.kept) {
      EXPECT_EQ(again, block);
    }
    FreeRecycled(again, size);
  }
}

// A runtime thread that ends first gives back the blocks it kept, and keeps none it frees after that;
// only then does it hand its heap over, after its body (and what the body held) is gone.
TEST_F(Recycling, AnEndingThreadGivesBackItsKeptBlocksBeforeItHandsItsHeapOver) {
  constexpr std::size_t kSize = 720;  // a size class no other test here uses
  struct Seen {
    std::atomic<pthread_t> thread{};
    std::weak_ptr<int> bodyHeld;
    int ends = 0;
    bool bodyGone = false, keptNone = false, keepsNoMore = false;
  };
  static Seen seen;
  seen.thread = pthread_t{};
  seen.ends = 0;
  seen.bodyGone = seen.keptNone = seen.keepsNoMore = false;
  auto held = std::make_shared<int>(0);
  seen.bodyHeld = held;
  // Other runtime threads may end meanwhile; only the one made here counts, and they keep the hook
  // the program set.
  static quill::util::ThreadHeapEnd programsHook;
  programsHook = quill::util::endThreadHeap;
  quill::util::endThreadHeap = []() noexcept {
    if (!pthread_equal(pthread_self(), seen.thread.load())) {
      if (programsHook) programsHook();
      return;
    }
    ++seen.ends;
    seen.bodyGone = seen.bodyHeld.expired();
    // This thread's own counts: what other threads allocate meanwhile cannot make the checks pass.
    const long allocated = ThreadAllocationsSoFar();
    void* block = AllocateRecycled(kSize);
    seen.keptNone = ThreadAllocationsSoFar() != allocated;
    const long freed = ThreadDeallocationsSoFar();
    FreeRecycled(block, kSize);
    seen.keepsNoMore = ThreadDeallocationsSoFar() != freed;
  };
  // The body holds the only reference: it goes with the body, before the thread ends.
  quill::runtime::OwnStackThread thread([held = std::move(held)] {
    seen.thread = pthread_self();
    FreeRecycled(AllocateRecycled(kSize), kSize);  // kept for reuse
  });
  thread.Join();
  quill::util::endThreadHeap = programsHook;
  EXPECT_EQ(seen.ends, 1);
  EXPECT_TRUE(seen.bodyGone);
  EXPECT_TRUE(seen.keptNone);
  EXPECT_TRUE(seen.keepsNoMore);
}

// A handler posted by a thread that runs no loop (here a fresh one, as a pool worker would be): Asio's own
// allocation leaves the block in a cache of the loop's thread once the handler has run, where it holds a
// page of the poster's heap; posted with PostFromAnyThread, the block comes from the poster's recycled
// blocks, and the loop's thread, which took no block of that size itself, gives it back to the allocator
// before the handler runs.
TEST(ForeignPost, AHandlerFromOutsideTheLoopGivesItsBlockBackBeforeItRuns) {
  boost::asio::io_context loop;
  auto guard = boost::asio::make_work_guard(loop);
  std::thread runner([&loop] { loop.run(); });
  std::promise<long> ran;
  auto freedWhenItRan = ran.get_future();
  long allocations = 0, freedBeforeItRan = 0;
  // Each thread's first use of its cache, in a size class of its own: where the C++ library records a
  // thread-local object's destructor with operator new (mingw-w64), that is counted here, not below.
  const auto warmUp = [] { FreeRecycled(AllocateRecycled(8), 8); };
  std::promise<void> loopWarm;
  boost::asio::post(loop, [&] {
    warmUp();
    loopWarm.set_value();
  });
  loopWarm.get_future().wait();
  std::thread poster([&] {
    warmUp();
    const long allocated = AllocationsSoFar(), freed = DeallocationsSoFar();
    quill::runtime::PostFromAnyThread(loop, [&ran] { ran.set_value(DeallocationsSoFar()); });
    freedBeforeItRan = freedWhenItRan.get() - freed;
    allocations = AllocationsSoFar() - allocated;
  });
  poster.join();
  EXPECT_EQ(allocations, 1);
  EXPECT_EQ(freedBeforeItRan, 1);
  guard.reset();
  runner.join();
}

}  // namespace
