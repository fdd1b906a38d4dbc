#pragma once
// A joinable thread on a stack mapped for it alone and unmapped once it has been joined.
//
// The C library keeps the stacks of the threads it made after they end, for the next threads to
// reuse, and each keeps its top pages resident: the thread's static thread-local storage, its control
// block and the frames below them. A pool that grows to dozens of workers for a burst and lets them go
// would hold those pages (about 28 KiB a thread here) for as long as the process lives.

#include <pthread.h>

#include <cstddef>
#include <functional>

namespace quill::runtime {

class OwnStackThread {
 public:
  OwnStackThread() = default;
  // Starts `body` on a new thread; throws std::system_error when no stack or thread can be made.
  explicit OwnStackThread(std::function<void()> body);
  OwnStackThread(OwnStackThread&& other) noexcept;
  OwnStackThread& operator=(OwnStackThread&& other) noexcept;
  // Like std::thread's: a thread still joinable here ends the program.
  ~OwnStackThread();

  bool Joinable() const { return stack_ != nullptr; }
  // Whether this is the calling thread.
  bool IsCurrent() const;
  // Waits for the thread to end, then gives its stack back to the system.
  void Join();

 private:
  pthread_t id_{};
  void* stack_ = nullptr;  // the whole mapping, guard page first
  std::size_t mapped_ = 0;
};

}  // namespace quill::runtime
