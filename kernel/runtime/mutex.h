/*
 * Keeps a locked flag and a queue of suspended waiters, both guarded by a std::mutex that is held
 * only for short steps. A free lock is taken without suspending; otherwise the awaiter queues a
 * Suspension, which either Unlock or the job's cancellation claims. Unlock passes ownership
 * straight to the waiter it claims, so each successful Lock needs one Unlock, which WithLock does
 * itself.
 */
#pragma once
// An asynchronous mutex: Lock waits (cancellably) instead of blocking the thread; waiters get the lock
// in arrival order. Not reentrant.

#include "kernel/runtime/errors.h"
#include "kernel/runtime/suspension.h"
#include "kernel/runtime/task.h"

#include <list>
#include <memory>
#include <mutex>

namespace quill::runtime {

class Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  auto Lock() { return LockAwaiter(*this); }
  bool TryLock() {
    std::lock_guard lock(mutex_);
    if (locked_) return false;
    locked_ = true;
    return true;
  }
  // Hands the lock to the next waiter, if any. IllegalStateException when not locked.
  void Unlock() {
    std::shared_ptr<Suspension> next;
    {
      std::lock_guard lock(mutex_);
      if (!locked_) throw IllegalStateException("This mutex is not locked");
      // A waiter whose claim fails was already claimed by its cancellation. It is dropped and the
      // next one tried: with A cancelled and B waiting, B gets the lock.
      while (!waiters_.empty()) {
        auto candidate = std::move(waiters_.front());
        waiters_.pop_front();
        if (candidate->TryClaim(0)) {
          next = std::move(candidate);
          break;
        }
      }
      // On a hand-over the flag stays true, so no TryLock or new Lock can get in before the chosen
      // waiter runs.
      if (!next) locked_ = false;
    }
    // Done after mutex_ is released, since the resumed task may run right here and use this Mutex
    // again.
    if (next) next->RequestResume();
  }
  bool IsLocked() {
    std::lock_guard lock(mutex_);
    return locked_;
  }

  // Runs body() (a Task) holding the lock.
  template <class F>
  auto WithLock(F body) -> std::invoke_result_t<F&> {
    co_await Lock();
    // The failure is held back so that Unlock runs once on either way out, before the caller sees
    // the result or the exception.
    std::exception_ptr failure;
    using R = typename std::invoke_result_t<F&>::value_type;
    if constexpr (std::is_void_v<R>) {
      try {
        co_await body();
      } catch (...) {
        failure = std::current_exception();
      }
      Unlock();
      if (failure) std::rethrow_exception(failure);
    } else {
      std::optional<R> result;
      try {
        result.emplace(co_await body());
      } catch (...) {
        failure = std::current_exception();
      }
      Unlock();
      if (failure) std::rethrow_exception(failure);
      co_return std::move(*result);
    }
  }

 private:
  class LockAwaiter {
   public:
    explicit LockAwaiter(Mutex& mutex) : mutex_(mutex) {}
    bool await_ready() { return false; }
    template <RuntimePromise P>
    bool await_suspend(std::coroutine_handle<P> h) {
      const Context* context = h.promise().context();
      std::lock_guard lock(mutex_.mutex_);
      if (!mutex_.locked_) {
        mutex_.locked_ = true;
        return false;
      }
      // Checked only when the lock is taken: a free lock is granted even in a cancelling job.
      if ((error_ = PendingCancellation(context))) return false;
      suspension_ = Suspension::Make(h, context);
      mutex_.waiters_.push_back(suspension_);
      suspension_->WatchCancellation(context->job(), suspension_);
      return suspension_->FinishSuspending();
    }
    void await_resume() {
      if (error_) std::rethrow_exception(error_);
      if (!suspension_) return;
      suspension_->StopWatching();
      if (suspension_->cancelled()) {
        std::lock_guard lock(mutex_.mutex_);
        // Does nothing when an Unlock has already popped this waiter after failing to claim it.
        mutex_.waiters_.remove(suspension_);
        std::rethrow_exception(suspension_->error());
      }
    }

   private:
    Mutex& mutex_;
    std::shared_ptr<Suspension> suspension_;
    std::exception_ptr error_;
  };

  std::mutex mutex_;
  bool locked_ = false;
  std::list<std::shared_ptr<Suspension>> waiters_;
};

}  // namespace quill::runtime
