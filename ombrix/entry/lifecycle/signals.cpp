#include "ombrix/entry/lifecycle/signals.h"

namespace ombrix::lifecycle {

boost::asio::awaitable<std::shared_ptr<WakeChannel>> NewWakeChannel() {
  co_return std::make_shared<WakeChannel>(co_await boost::asio::this_coro::executor, 1);
}

void Event::Set() {
  std::vector<std::shared_ptr<WakeChannel>> woken;
  {
    std::lock_guard lock(mutex_);
    if (set_) return;
    set_ = true;
    woken.swap(waiters_);
  }
  for (auto& channel : woken) channel->try_send(boost::system::error_code{});
}

boost::asio::awaitable<void> Event::Wait() {
  if (IsSet()) co_return;  // without a channel
  auto channel = co_await NewWakeChannel();
  {
    std::lock_guard lock(mutex_);
    if (set_) co_return;
    waiters_.push_back(channel);
  }
  co_await channel->async_receive(boost::asio::use_awaitable);
}

// The waiting task's channel stays in the notification and is let go on that task's side: the
// notifying thread may be a plain thread that outlives the task's runtime, and a channel dropped
// there after its executor had gone would touch the runtime's freed state.
void Notification::Notify() {
  std::lock_guard lock(mutex_);
  if (waiter_ && !woken_ && waiter_->try_send(boost::system::error_code{})) {
    woken_ = true;
    return;
  }
  permit_ = true;
}

boost::asio::awaitable<void> Notification::Wait() {
  if (TakePermit()) co_return;  // without a channel
  auto channel = co_await NewWakeChannel();
  {
    std::lock_guard lock(mutex_);
    if (std::exchange(permit_, false)) co_return;
    waiter_ = channel;
    woken_ = false;
  }
  try {
    co_await channel->async_receive(boost::asio::use_awaitable);
  } catch (...) {
    Forget(channel);
    throw;
  }
  Forget(channel);
}

void Notification::Forget(const std::shared_ptr<WakeChannel>& channel) {
  std::lock_guard lock(mutex_);
  if (waiter_ == channel) waiter_.reset();
}

void WakeList::WakeAll() {
  for (auto& channel : TakeAll()) channel->try_send(boost::system::error_code{});
}

void WakeList::WakeAllDeferred() {
  for (auto& channel : TakeAll()) WakeDeferred(std::move(channel));
}

void WakeList::WakeDeferred(std::shared_ptr<WakeChannel> channel) {
  auto executor = channel->get_executor();
  boost::asio::post(executor, [channel = std::move(channel)] { channel->try_send(boost::system::error_code{}); });
}

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::Lock() {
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

AsyncMutex::Guard AsyncMutex::LockBlocking() {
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

void AsyncMutex::Abandon(const std::shared_ptr<Waiter>& waiter) {
  {
    std::lock_guard lock(mutex_);
    if (!waiter->granted) {
      std::erase(waiters_, waiter);
      return;
    }
  }
  Unlock();
}

void AsyncMutex::Unlock() {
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

}  // namespace ombrix::lifecycle
