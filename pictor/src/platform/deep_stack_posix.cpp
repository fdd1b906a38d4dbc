#include <pthread.h>

#include <exception>
#include <new>
#include <stdexcept>

#include "pictor/src/platform/deep_stack.hpp"

namespace pictor::platform {

size_t free_stack_bytes() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
  void* low = nullptr;
  size_t size = 0;
  pthread_attr_getstack(&attr, &low, &size);
  pthread_attr_destroy(&attr);
  char here;
  auto* top = &here;
  return top > static_cast<char*>(low) ? static_cast<size_t>(top - static_cast<char*>(low)) : 0;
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
