#pragma once
// StateVar<T>: a value that tasks read and watch. Watch() is a flow that gives the current value and
// then the latest value after each change; a slow watcher skips intermediate values, and a value
// equal to the one it saw last is not given again.

#include "kernel/runtime/flow.h"
#include "kernel/runtime/suspension.h"

#include <list>
#include <memory>
#include <mutex>
#include <utility>

namespace quill::runtime {

template <class T>
class StateVar {
 public:
  explicit StateVar(T initial) : core_(std::make_shared<Core>(std::move(initial))) {}

  T Get() const {
    std::lock_guard lock(core_->mutex);
    return core_->value;
  }
  // Replaces the value; setting a value equal to the current one changes nothing.
  void Set(T value) const {
    Update([&](const T&) { return std::move(value); });
  }
  bool CompareAndSet(const T& expected, T value) const {
    std::vector<std::shared_ptr<Suspension>> wake;
    {
      std::lock_guard lock(core_->mutex);
      if (!(core_->value == expected)) return false;
      if (!(core_->value == value)) {
        core_->value = std::move(value);
        ++core_->version;
        wake = core_->TakeWaiters();
      }
    }
    Wake(wake);
    return true;
  }
  // Sets the value to fn(current) atomically.
  template <class F>
  void Update(F fn) const {
    std::vector<std::shared_ptr<Suspension>> wake;
    {
      std::lock_guard lock(core_->mutex);
      T next = fn(core_->value);
      if (core_->value == next) return;
      core_->value = std::move(next);
      ++core_->version;
      wake = core_->TakeWaiters();
    }
    Wake(wake);
  }

  Flow<T> Watch() const {
    return MakeFlow<T>([core = core_](FlowCollector<T>& out) -> Task<void> {
      auto [last, version] = core->Snapshot();
      co_await out.Emit(last);
      while (true) {
        auto [value, seen] = co_await ChangeAwaiter(core, version);
        version = seen;
        if (value == last) continue;
        last = value;
        co_await out.Emit(std::move(value));
      }
    });
  }

 private:
  struct Core {
    explicit Core(T initial) : value(std::move(initial)) {}
    std::pair<T, uint64_t> Snapshot() {
      std::lock_guard lock(mutex);
      return {value, version};
    }
    std::vector<std::shared_ptr<Suspension>> TakeWaiters() {
      std::vector<std::shared_ptr<Suspension>> taken(waiters.begin(), waiters.end());
      waiters.clear();
      return taken;
    }
    std::mutex mutex;
    T value;
    uint64_t version = 0;
    std::list<std::shared_ptr<Suspension>> waiters;
  };

  static void Wake(std::vector<std::shared_ptr<Suspension>>& waiters) {
    for (auto& s : waiters) {
      if (s->TryClaim(0)) s->RequestResume();
    }
  }

  // Waits until the version differs from `version`; gives the value and version then.
  class ChangeAwaiter {
   public:
    ChangeAwaiter(std::shared_ptr<Core> core, uint64_t version) : core_(std::move(core)), version_(version) {}
    bool await_ready() { return false; }
    template <RuntimePromise P>
    bool await_suspend(std::coroutine_handle<P> h) {
      const Context* context = h.promise().context();
      if ((error_ = PendingCancellation(context))) return false;
      std::lock_guard lock(core_->mutex);
      if (core_->version != version_) return false;
      suspension_ = Suspension::Make(h, context);
      core_->waiters.push_back(suspension_);
      suspension_->WatchCancellation(context->job(), suspension_);
      return suspension_->FinishSuspending();
    }
    std::pair<T, uint64_t> await_resume() {
      if (error_) std::rethrow_exception(error_);
      if (suspension_) {
        suspension_->StopWatching();
        if (suspension_->cancelled()) {
          std::lock_guard lock(core_->mutex);
          core_->waiters.remove(suspension_);
          std::rethrow_exception(suspension_->error());
        }
      }
      return core_->Snapshot();
    }

   private:
    std::shared_ptr<Core> core_;
    uint64_t version_;
    std::shared_ptr<Suspension> suspension_;
    std::exception_ptr error_;
  };

  std::shared_ptr<Core> core_;
};

}  // namespace quill::runtime
