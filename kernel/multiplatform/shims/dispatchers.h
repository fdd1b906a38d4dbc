#pragma once
// Platform-neutral dispatcher facades: a priority for dispatchers and a resource that provides a
// single-thread dispatcher of a chosen priority for the duration of a block.

#include "kernel/base/record.h"
#include "kernel/runtime/dispatcher.h"
#include "kernel/runtime/scope.h"

#include <string>

namespace quill::multiplatform::shims {

enum class DispatcherPriority { HIGH, NORMAL, LOW };
QUILL_RECORD_ENUM(DispatcherPriority, HIGH, NORMAL, LOW)

// The platform thread priority (1 lowest .. 10 highest) of a dispatcher priority.
constexpr int ThreadPriorityOf(DispatcherPriority priority) {
  switch (priority) {
    case DispatcherPriority::HIGH: return runtime::kMaxThreadPriority;
    case DispatcherPriority::NORMAL: return runtime::kNormalThreadPriority;
    case DispatcherPriority::LOW: return runtime::kMinThreadPriority;
  }
  return runtime::kNormalThreadPriority;
}

// Provides a dispatcher backed by one new thread while a block runs. Holds only the name and the
// priority; every Use makes a fresh thread and shuts it down at the end.
class HighPriorityDispatcherResource {
 public:
  HighPriorityDispatcherResource(std::string name, DispatcherPriority priority)
      : name_(std::move(name)), priority_(priority) {}

  const std::string& name() const { return name_; }
  DispatcherPriority priority() const { return priority_; }

  // Calls block(dispatcher) in a child scope of the caller (the block runs where the caller runs and
  // sends work to the dispatcher as it chooses) and returns its value once the block and every task
  // it started have ended. The thread is shut down in every case, before a failure is passed on.
  template <class F>
  auto Use(F block) const -> std::invoke_result_t<F&, runtime::DispatcherPtr> {
    using R = typename std::invoke_result_t<F&, runtime::DispatcherPtr>::value_type;
    auto dispatcher = runtime::SingleThreadDispatcher::Create(name_, ThreadPriorityOf(priority_));
    runtime::DispatcherPtr as_dispatcher = dispatcher;
    std::exception_ptr failure;
    if constexpr (std::is_void_v<R>) {
      try {
        co_await runtime::CoroutineScope([&]() -> runtime::Task<void> { co_await block(as_dispatcher); });
      } catch (...) {
        failure = std::current_exception();
      }
      dispatcher->Shutdown();
      if (failure) std::rethrow_exception(failure);
    } else {
      std::optional<R> result;
      try {
        result.emplace(
            co_await runtime::CoroutineScope([&]() -> runtime::Task<R> { co_return co_await block(as_dispatcher); }));
      } catch (...) {
        failure = std::current_exception();
      }
      dispatcher->Shutdown();
      if (failure) std::rethrow_exception(failure);
      co_return std::move(*result);
    }
  }

 private:
  std::string name_;
  DispatcherPriority priority_;
};

// Starts nothing yet.
inline HighPriorityDispatcherResource NewSingleThreadDispatcher(std::string name, DispatcherPriority priority) {
  return HighPriorityDispatcherResource(std::move(name), priority);
}

}  // namespace quill::multiplatform::shims
