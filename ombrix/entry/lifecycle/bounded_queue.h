#pragma once
// A bounded first-in first-out queue between tasks, with handles on its two sides: it ends for its
// receiver once every sending handle is gone and the queued items are taken, and sends fail (the
// item is dropped) once the receiver is gone, which also wakes the senders waiting for room.
// Waits are cancellable; a cancelled send has not queued its item.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "ombrix/entry/lifecycle/signals.h"

namespace ombrix::lifecycle {

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}

  // Waits for room; false when the receiver has gone.
  boost::asio::awaitable<bool> Send(T item) {
    std::shared_ptr<WakeChannel> waker;  // made once the send has to wait, and kept for its waits
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (receiver_gone_) co_return false;
        if (items_.size() < capacity_) {
          items_.push_back(std::move(item));
          break;
        }
        if (waker) room_or_gone_.Register(waker);
      }
      if (!waker) {
        waker = co_await NewWakeChannel();
        continue;
      }
      // Each registration brings one wake-up at most, and it is taken here.
      co_await waker->async_receive(boost::asio::use_awaitable);
    }
    item_or_end_.WakeAll();
    co_return true;
  }

  // The next item, or none at the end.
  boost::asio::awaitable<std::optional<T>> Receive() {
    std::shared_ptr<WakeChannel> waker;  // as in Send
    for (;;) {
      std::optional<T> item;
      {
        std::lock_guard lock(mutex_);
        if (!items_.empty()) {
          item = std::move(items_.front());
          items_.pop_front();
        } else if (senders_ == 0 || receiver_gone_) {
          co_return std::nullopt;
        } else if (waker) {
          item_or_end_.Register(waker);
        }
      }
      // Woken outside the lock: a wake-up may resume the woken task on this thread.
      if (item) {
        room_or_gone_.WakeAll();
        co_return item;
      }
      if (!waker) {
        waker = co_await NewWakeChannel();
        continue;
      }
      co_await waker->async_receive(boost::asio::use_awaitable);
    }
  }

  class Sender {
   public:
    explicit Sender(std::shared_ptr<BoundedQueue> queue) : queue_(std::move(queue)) {
      std::lock_guard lock(queue_->mutex_);
      ++queue_->senders_;
    }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    ~Sender() {
      {
        std::lock_guard lock(queue_->mutex_);
        if (--queue_->senders_ > 0) return;
      }
      queue_->item_or_end_.WakeAllDeferred();
    }
    // The send holds the queue from here on, so the handle may go before the send completes.
    boost::asio::awaitable<bool> Send(T item) const { return SendTo(queue_, std::move(item)); }
    // Completes once the receiver has gone (at once when it already has).
    boost::asio::awaitable<void> ReceiverGone() const { return AwaitReceiverGone(queue_); }
    std::size_t capacity() const { return queue_->capacity_; }
    // Places free now, 0 once the receiver has gone; a sole sender's next `room()` sends complete
    // without waiting. Callable from any thread.
    std::size_t room() const {
      std::lock_guard lock(queue_->mutex_);
      return queue_->receiver_gone_ ? 0 : queue_->capacity_ - std::min(queue_->capacity_, queue_->items_.size());
    }
    bool receiver_gone() const {
      std::lock_guard lock(queue_->mutex_);
      return queue_->receiver_gone_;
    }

   private:
    std::shared_ptr<BoundedQueue> queue_;
  };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<BoundedQueue> queue) : queue_(std::move(queue)) {}
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() {
      std::deque<T> dropped;  // destroyed outside the lock
      {
        std::lock_guard lock(queue_->mutex_);
        queue_->receiver_gone_ = true;
        dropped.swap(queue_->items_);
      }
      queue_->room_or_gone_.WakeAllDeferred();
    }
    boost::asio::awaitable<std::optional<T>> Receive() const { return ReceiveFrom(queue_); }
    std::size_t capacity() const { return queue_->capacity_; }
    // Refuses every later send (and fails the senders waiting for room); what is queued already is
    // still received, then the queue ends, also for a receive waiting now. Callable from any thread.
    void Close() const {
      {
        std::lock_guard lock(queue_->mutex_);
        queue_->receiver_gone_ = true;
      }
      queue_->room_or_gone_.WakeAll();
      queue_->item_or_end_.WakeAll();
    }

   private:
    std::shared_ptr<BoundedQueue> queue_;
  };

  // A new queue as its first sending handle and its receiving handle.
  static std::pair<std::shared_ptr<Sender>, std::shared_ptr<Receiver>> Create(std::size_t capacity) {
    auto queue = std::make_shared<BoundedQueue>(capacity);
    return {std::make_shared<Sender>(queue), std::make_shared<Receiver>(queue)};
  }

 private:
  static boost::asio::awaitable<bool> SendTo(std::shared_ptr<BoundedQueue> queue, T item) {
    co_return co_await queue->Send(std::move(item));
  }
  static boost::asio::awaitable<void> AwaitReceiverGone(std::shared_ptr<BoundedQueue> queue) {
    std::shared_ptr<WakeChannel> waker;  // as in Send
    for (;;) {
      {
        std::lock_guard lock(queue->mutex_);
        if (queue->receiver_gone_) co_return;
        if (waker) queue->room_or_gone_.Register(waker);
      }
      if (!waker) {
        waker = co_await NewWakeChannel();
        continue;
      }
      co_await waker->async_receive(boost::asio::use_awaitable);
    }
  }
  static boost::asio::awaitable<std::optional<T>> ReceiveFrom(std::shared_ptr<BoundedQueue> queue) {
    co_return co_await queue->Receive();
  }

  std::mutex mutex_;
  const std::size_t capacity_;
  std::deque<T> items_;
  std::size_t senders_ = 0;
  bool receiver_gone_ = false;
  WakeList item_or_end_;
  WakeList room_or_gone_;
};

}  // namespace ombrix::lifecycle
