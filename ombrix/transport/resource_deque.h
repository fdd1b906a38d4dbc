#pragma once
// A shared pool of interchangeable resources that tasks borrow one at a time: the oldest free one is
// handed out, a returned one goes to the back, and any number of tasks may wait for a free one.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ombrix/logging/log.h"

namespace ombrix::transport {

// T has `std::string DebugName() const`.
template <class T>
class ResourceDeque : public std::enable_shared_from_this<ResourceDeque<T>> {
 public:
  static constexpr std::string_view kTarget = "ombrix::multi_transport_server::resource_deque";

  // A borrowed resource; dropping the guard gives it back.
  class Guard {
   public:
    Guard(std::shared_ptr<ResourceDeque> deque, std::unique_ptr<T> resource)
        : deque_(std::move(deque)), resource_(std::move(resource)) {}
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (!resource_) return;
      if (logging::Enabled(logging::Level::Trace, kTarget)) {
        std::size_t free = deque_->free_count();
        logging::Emit(logging::Level::Trace, kTarget, "ResourceDeque::poll_next: returning a resource",
                      {logging::Str("item", resource_->DebugName()),
                       logging::Num("resources_left_after_returning", free + 1)});
      }
      deque_->Push(std::move(resource_));
    }
    T& operator*() const { return *resource_; }
    T* operator->() const { return resource_.get(); }

   private:
    std::shared_ptr<ResourceDeque> deque_;
    std::unique_ptr<T> resource_;
  };

  static std::shared_ptr<ResourceDeque> Create() { return std::shared_ptr<ResourceDeque>(new ResourceDeque()); }

  // Adds a resource (new or given back) and wakes every waiting task.
  void Push(std::unique_ptr<T> resource) {
    std::lock_guard lock(mutex_);
    resources_.push_back(std::move(resource));
    for (auto& waiter : waiters_) waiter->try_send(boost::system::error_code{});
    waiters_.clear();
  }

  // The oldest free resource, waiting without limit until there is one. Cancellable.
  boost::asio::awaitable<Guard> Take() {
    auto executor = co_await boost::asio::this_coro::executor;
    std::shared_ptr<Waker> waker;
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (!resources_.empty()) {
          std::unique_ptr<T> resource = std::move(resources_.front());
          resources_.pop_front();
          OMBRIX_TRACE(kTarget, "ResourceDeque::poll_next: yielding a resource",
                       {logging::Str("item", resource->DebugName()), logging::Num("resources_left", resources_.size())});
          co_return Guard(this->shared_from_this(), std::move(resource));
        }
        if (!waker) waker = std::make_shared<Waker>(executor, 1);
        // A task is registered once, however often it looks.
        bool registered = false;
        for (auto& waiter : waiters_) registered = registered || waiter == waker;
        if (!registered) waiters_.push_back(waker);
      }
      boost::system::error_code ec;
      co_await waker->async_receive(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec == boost::asio::error::operation_aborted || ec == boost::asio::experimental::error::channel_cancelled)
        throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
  }

  std::size_t free_count() const {
    std::lock_guard lock(mutex_);
    return resources_.size();
  }
  std::size_t waiting_count() const {
    std::lock_guard lock(mutex_);
    return waiters_.size();
  }

 private:
  using Waker = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  ResourceDeque() = default;

  mutable std::mutex mutex_;
  std::deque<std::shared_ptr<Waker>> waiters_;
  std::deque<std::unique_ptr<T>> resources_;
};

}  // namespace ombrix::transport
