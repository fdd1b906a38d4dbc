#pragma once
// Wake-up primitives between tasks, safe from any thread and never losing a wake-up that
// lands between a waiter's check and its wait:
//   Event         latched: once set, every wait (earlier or later) completes
//   Notification  one permit: a notification that nobody waits for is kept for the next wait
//   WakeList      waiters registered before a re-check, all woken (and forgotten) at once
//   AsyncMutex    one permit, granted in request order; may be held across waits
// Every wait is cancellable: a cancelled wait throws and leaves nothing behind that matters.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace ombrix::lifecycle {

using WakeChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// A channel with room for one wake-up, completing on the waiting task's executor.
boost::asio::awaitable<std::shared_ptr<WakeChannel>> NewWakeChannel();

class Event {
 public:
  void Set();
  bool IsSet() const {
    std::lock_guard lock(mutex_);
    return set_;
  }
  boost::asio::awaitable<void> Wait();

 private:
  mutable std::mutex mutex_;
  bool set_ = false;
  std::vector<std::shared_ptr<WakeChannel>> waiters_;
};

class Notification {
 public:
  void Notify();
  // Completes after a Notify() (at once when a permit is kept, which it consumes).
  boost::asio::awaitable<void> Wait();

 private:
  bool TakePermit() {
    std::lock_guard lock(mutex_);
    return std::exchange(permit_, false);
  }

  void Forget(const std::shared_ptr<WakeChannel>& channel);

  std::mutex mutex_;
  bool permit_ = false;
  bool woken_ = false;  // waiter_ has its wake-up and has not taken it yet
  std::shared_ptr<WakeChannel> waiter_;
};

class WakeList {
 public:
  void Register(std::shared_ptr<WakeChannel> channel) {
    std::lock_guard lock(mutex_);
    waiters_.push_back(std::move(channel));
  }
  void WakeAll();
  // For destructors: each wake-up is posted to its waiter's executor. A destructor may run while the
  // runtime is being torn down, when channels can no longer be completed, and a posted wake-up is
  // then dropped instead.
  void WakeAllDeferred();

  static void WakeDeferred(std::shared_ptr<WakeChannel> channel);

 private:
  std::vector<std::shared_ptr<WakeChannel>> TakeAll() {
    std::vector<std::shared_ptr<WakeChannel>> woken;
    std::lock_guard lock(mutex_);
    woken.swap(waiters_);
    return woken;
  }


  std::mutex mutex_;
  std::vector<std::shared_ptr<WakeChannel>> waiters_;
};

class AsyncMutex {
 public:
  class Guard {
   public:
    explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (mutex_) mutex_->Unlock();
    }

   private:
    AsyncMutex* mutex_;
  };

  // Granted strictly in the order of the requests. A request abandoned while it waits leaves the
  // queue, and hands the mutex on when it had been granted meanwhile.
  boost::asio::awaitable<Guard> Lock();

  // The same queue, waited for on the calling thread: only for holders that never suspend while
  // they hold the mutex (a release from a destructor).
  Guard LockBlocking();

  // Requests queued behind the holder: what a request's order among the others is known by.
  std::size_t WaiterCount() {
    std::lock_guard lock(mutex_);
    return waiters_.size();
  }

 private:
  struct Waiter {
    std::shared_ptr<WakeChannel> channel;  // none for a blocking waiter
    bool granted = false;
  };

  bool TryLock() {
    std::lock_guard lock(mutex_);
    return !std::exchange(locked_, true);
  }

  void Abandon(const std::shared_ptr<Waiter>& waiter);

  // Hands the mutex to the first waiter, or frees it. Called from the guard's destructor, so an
  // asynchronous waiter is woken deferred (WakeList::WakeDeferred).
  void Unlock();

  std::mutex mutex_;
  std::condition_variable blocked_;
  bool locked_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace ombrix::lifecycle
