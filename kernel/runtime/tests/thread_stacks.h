#pragma once
// Whether a thread's stack is still mapped once the thread has ended: a stack that the C library
// keeps for its next thread stays mapped, with its top pages resident.

#include <pthread.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace quill::runtime::testing {

struct StackBounds {
  std::uintptr_t begin = 0;
  std::uintptr_t end = 0;
};

// The bounds of the calling thread's stack.
inline StackBounds ThisThreadsStack() {
  pthread_attr_t attr;
  void* begin = nullptr;
  size_t size = 0;
  pthread_getattr_np(pthread_self(), &attr);
  pthread_attr_getstack(&attr, &begin, &size);
  pthread_attr_destroy(&attr);
  const auto at = reinterpret_cast<std::uintptr_t>(begin);
  return {at, at + size};
}

// Whether the process maps exactly those bounds (a line of /proc/self/maps).
inline bool StillMapped(StackBounds stack) {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    std::istringstream fields(line);
    std::uintptr_t begin = 0;
    std::uintptr_t end = 0;
    char dash = 0;
    fields >> std::hex >> begin >> dash >> end;
    if (begin == stack.begin && end == stack.end) return true;
  }
  return false;
}

// Yields until the process no longer maps `stack`; false when it still does after a generous bound
// (a failure, not a wait).
inline bool AwaitUnmapped(StackBounds stack) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (StillMapped(stack)) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::yield();
  }
  return true;
}

}  // namespace quill::runtime::testing
