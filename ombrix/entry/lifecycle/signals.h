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
inline boost::asio::awaitable<std::shared_ptr<WakeChannel>> NewWakeChannel() {
  co_return std::make_shared<WakeChannel>(co_await boost::asio::this_coro::executor, 1);
}

class Event {
 public:
  void Set() {
    std::vector<std::shared_ptr<WakeChannel>> woken;
    {
      std::lock_guard lock(mutex_);
      if (set_) return;
      set_ = true;
      woken.swap(waiters_);
    }
    for (auto& channel : woken) channel->try_send(boost::system::error_code{});
  }
  bool IsSet() const {
    std::lock_guard lock(mutex_);
    return set_;
  }
  boost::asio::awaitable<void> Wait() {
    if (IsSet()) co_return;  // without a channel
    auto channel = co_await NewWakeChannel();
    {
      std::lock_guard lock(mutex_);
      if (set_) co_return;
      waiters_.push_back(channel);
    }
    co_await channel->async_receive(boost::asio::use_awaitable);
  }

 private:
  mutable std::mutex mutex_;
  bool set_ = false;
  std::vector<std::shared_ptr<WakeChannel>> waiters_;
};

class Notification {
 public:
  void Notify() {
    std::shared_ptr<WakeChannel> waiter;
    {
      std::lock_guard lock(mutex_);
      if (waiter_) {
        waiter.swap(waiter_);
      } else {
        permit_ = true;
      }
    }
    if (waiter) waiter->try_send(boost::system::error_code{});
  }
  // Completes after a Notify() (at once when a permit is kept, which it consumes).
  boost::asio::awaitable<void> Wait() {
    if (TakePermit()) co_return;  // without a channel
    auto channel = co_await NewWakeChannel();
    {
      std::lock_guard lock(mutex_);
      if (std::exchange(permit_, false)) co_return;
      waiter_ = channel;
    }
    try {
      co_await channel->async_receive(boost::asio::use_awaitable);
    } catch (...) {
      std::lock_guard lock(mutex_);
      if (waiter_ == channel) waiter_.reset();
      throw;
    }
  }

 private:
  bool TakePermit() {
    std::lock_guard lock(mutex_);
    return std::exchange(permit_, false);
  }

  std::mutex mutex_;
  bool permit_ = false;
  std::shared_ptr<WakeChannel> waiter_;
};

class WakeList {
 public:
  void Register(std::shared_ptr<WakeChannel> channel) {
    std::lock_guard lock(mutex_);
    waiters_.push_back(std::move(channel));
  }
  void WakeAll() {
    for (auto& channel : TakeAll()) channel->try_send(boost::system::error_code{});
  }
  // For destructors: each wake-up is posted to its waiter's executor. A destructor may run while the
  // runtime is being torn down, when channels can no longer be completed, and a posted wake-up is
  // then dropped instead.
  void WakeAllDeferred() {
    for (auto& channel : TakeAll()) WakeDeferred(std::move(channel));
  }

  static void WakeDeferred(std::shared_ptr<WakeChannel> channel) {
    auto executor = channel->get_executor();
    boost::asio::post(executor, [channel = std::move(channel)] { channel->try_send(boost::system::error_code{}); });
  }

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
  boost::asio::awaitable<Guard> Lock() {
    if (TryLock()) co_return Guard(this);  // a free mutex needs no channel
    auto waiter = std::make_shared<Waiter>();
    waiter->channel = co_await NewWakeChannel();
    {
      std::lock_guard lock(mutex_);
      if (!locked_) {
        locked_ = true;
        co_return Guard(this);
      }
      waiters_.push_back(waiter);
    }
    try {
      co_await waiter->channel->async_receive(boost::asio::use_awaitable);
    } catch (...) {
      Abandon(waiter);
      throw;
    }
    co_return Guard(this);
  }

  // The same queue, waited for on the calling thread: only for holders that never suspend while
  // they hold the mutex (a release from a destructor).
  Guard LockBlocking() {
    auto waiter = std::make_shared<Waiter>();
    std::unique_lock lock(mutex_);
    if (!locked_) {
      locked_ = true;
      return Guard(this);
    }
    waiters_.push_back(waiter);
    blocked_.wait(lock, [&] { return waiter->granted; });
    return Guard(this);
  }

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

  void Abandon(const std::shared_ptr<Waiter>& waiter) {
    {
      std::lock_guard lock(mutex_);
      if (!waiter->granted) {
        std::erase(waiters_, waiter);
        return;
      }
    }
    Unlock();
  }

  // Hands the mutex to the first waiter, or frees it. Called from the guard's destructor, so an
  // asynchronous waiter is woken deferred (WakeList::WakeDeferred).
  void Unlock() {
    std::shared_ptr<Waiter> next;
    {
      std::lock_guard lock(mutex_);
      if (waiters_.empty()) {
        locked_ = false;
        return;
      }
      next = std::move(waiters_.front());
      waiters_.pop_front();
      next->granted = true;
    }
    if (next->channel) {
      WakeList::WakeDeferred(next->channel);
    } else {
      blocked_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable blocked_;
  bool locked_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace ombrix::lifecycle
