// The threads of the default and blocking pools end cleanly after they have run coroutines: what a
// thread kept in thread-local objects (the runtime's own and a program's) is destroyed while it is
// still whole. A program of its own, as the pools refuse work once joined.

#include "kernel/runtime/runtime.h"

#include <gtest/gtest.h>

#if defined(_WIN32)
#include <malloc.h>
#include <windows.h>
#endif

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>

namespace quill::runtime {
namespace {

using namespace std::chrono_literals;

std::atomic<int> wholeAtTheEnd{0};
std::atomic<int> brokenAtTheEnd{0};

// A thread-local object that tells, as its thread ends, whether its fields still hold what it wrote.
struct Sentinel {
  static constexpr std::uintptr_t kMark = 0x5a17'c0de'0bad'f00d;
  std::array<std::uintptr_t, 8> words;
  Sentinel() { words.fill(kMark); }
  ~Sentinel() {
    for (const std::uintptr_t word : words) {
      if (word != kMark) {
        brokenAtTheEnd.fetch_add(1);
        return;
      }
    }
    wholeAtTheEnd.fetch_add(1);
  }
};
thread_local Sentinel sentinel;

bool CrtHeapIsWhole() {
#if defined(_WIN32)
  return HeapValidate(reinterpret_cast<HANDLE>(_get_heap_handle()), 0, nullptr) != 0;
#else
  return true;
#endif
}

TEST(ProcessPoolsEnd, ThreadsThatRanCoroutinesEndWithTheirThreadLocalsWhole) {
  const DispatcherPtr pools[] = {dispatchers::Default(), dispatchers::Blocking()};
  for (const DispatcherPtr& pool : pools) {
    SCOPED_TRACE(pool->Name());
    // Frames, jobs and suspensions of the coroutine go through the pool thread's recycling cache.
    const int value = RunBlocking(
        []() -> Task<int> {
          const bool markedBefore = sentinel.words.front() == Sentinel::kMark;
          co_await Delay(1ms);
          co_return int{markedBefore} + int{sentinel.words.back() == Sentinel::kMark};
        },
        Context(pool));
    EXPECT_EQ(value, 2);
  }

  dispatchers::JoinProcessPools();  // every pool thread has ended when it returns

  EXPECT_EQ(brokenAtTheEnd.load(), 0);
  EXPECT_GE(wholeAtTheEnd.load(), 2);  // at least the thread of each pool that ran the body
  EXPECT_TRUE(CrtHeapIsWhole());
}

}  // namespace
}  // namespace quill::runtime
