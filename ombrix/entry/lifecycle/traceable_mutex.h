#pragma once
// A mutex of the agent's services whose every request, acquisition and release can be followed in
// the log: each lock request names its owner, and at TRACE the target
// "ombrix_service::traceable_mutex" shows who asked for which mutex, who got it and who let it go.
// Requests are granted in their order (AsyncMutex); the mutex keeps no record of holders itself.

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "ombrix/entry/lifecycle/signals.h"
#include "ombrix/logging/log.h"

namespace ombrix::lifecycle {

class TraceableMutex {
 public:
  static constexpr std::string_view kTarget = "ombrix_service::traceable_mutex";

  class Guard {
   public:
    Guard(const TraceableMutex* mutex, std::string_view owner, AsyncMutex::Guard held)
        : mutex_(mutex), owner_(owner), held_(std::move(held)) {}
    Guard(Guard&& other) noexcept
        : mutex_(std::exchange(other.mutex_, nullptr)), owner_(other.owner_), held_(std::move(other.held_)) {}
    Guard& operator=(Guard&&) = delete;
    // The unlocking line is written before the next holder is woken.
    ~Guard() {
      if (mutex_) mutex_->Trace("Unlocking mutex '", "' locked by ", owner_);
    }

   private:
    const TraceableMutex* mutex_;
    std::string_view owner_;
    AsyncMutex::Guard held_;
  };

  explicit TraceableMutex(std::string name) : name_(std::move(name)) {}
  TraceableMutex(const TraceableMutex&) = delete;
  TraceableMutex& operator=(const TraceableMutex&) = delete;

  const std::string& name() const { return name_; }
  std::size_t WaiterCount() { return mutex_.WaiterCount(); }

  // `owner` is a static text naming the operation that asks.
  boost::asio::awaitable<Guard> Lock(std::string_view owner) {
    Trace("Requested lock on mutex '", "' by ", owner);
    auto held = co_await mutex_.Lock();
    Trace("Locked mutex '", "' by ", owner);
    co_return Guard(this, owner, std::move(held));
  }

  // Waits on the calling thread: only where every holder releases without suspending.
  Guard LockBlocking(std::string_view owner) {
    Trace("Requested lock on mutex '", "' by ", owner);
    auto held = mutex_.LockBlocking();
    Trace("Locked mutex '", "' by ", owner);
    return Guard(this, owner, std::move(held));
  }

 private:
  void Trace(std::string_view before, std::string_view between, std::string_view owner) const {
    if (!logging::Enabled(logging::Level::Trace, kTarget)) return;
    std::string text;
    text.reserve(before.size() + name_.size() + between.size() + owner.size());
    text.append(before).append(name_).append(between).append(owner);
    logging::Emit(logging::Level::Trace, kTarget, text);
  }

  std::string name_;
  AsyncMutex mutex_;
};

}  // namespace ombrix::lifecycle
