#include <pthread.h>

#include <exception>
#include <new>
#include <stdexcept>

#include "pictor/src/platform/deep_stack.hpp"

namespace pictor::platform {

namespace {
// The lowest address of this thread's stack. Asked once per thread: for the main thread the C
// library reads it from the process's memory map.
char* stack_low_end() {
  thread_local char* low = [] {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return static_cast<char*>(nullptr);
    void* address = nullptr;
    size_t size = 0;
    pthread_attr_getstack(&attr, &address, &size);
    pthread_attr_destroy(&attr);
    return static_cast<char*>(address);
  }();
  return low;
}
}  // namespace

size_t free_stack_bytes() {
  char* low = stack_low_end();
  char here;
  char* top = &here;
  return low && top > low ? static_cast<size_t>(top - low) : 0;
}

namespace {
struct Job {
  const std::function<void()>* work;
  std::exception_ptr failure;
};

void* run_job(void* p) {
  auto* job = static_cast<Job*>(p);
  try {
    (*job->work)();
  } catch (...) {
    job->failure = std::current_exception();
  }
  return nullptr;
}
}  // namespace

void run_with_stack(size_t needed, const std::function<void()>& work) {
  if (free_stack_bytes() >= needed) {
    work();
    return;
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, needed + 64 * 1024);
  Job job{&work, nullptr};
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, run_job, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) throw std::bad_alloc();
  pthread_join(thread, nullptr);
  if (job.failure) std::rethrow_exception(job.failure);
}

}  // namespace pictor::platform
