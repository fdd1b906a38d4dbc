#pragma once
// A multi-producer channel that closes when its last sender goes, optionally bounded.

#include <deque>
#include <memory>
#include <optional>

#include "brume/session/clock.h"

namespace brume::session {

enum class SendResult { Sent, Full, Closed };

template <class T>
class Channel {
  struct State {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> items;
    size_t capacity = 0;  // 0: unbounded
    int senders = 0;
    bool receiver_gone = false;
  };

 public:
  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {
      std::lock_guard guard(state_->mutex);
      ++state_->senders;
    }
    Sender(const Sender& other) : Sender(other.state_) {}
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
      if (this != &other) {
        reset();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    ~Sender() { reset(); }
    explicit operator bool() const { return state_ != nullptr; }
    SendResult send(T item) {
      if (!state_) return SendResult::Closed;
      {
        std::lock_guard guard(state_->mutex);
        if (state_->receiver_gone) return SendResult::Closed;
        if (state_->capacity && state_->items.size() >= state_->capacity) return SendResult::Full;
        state_->items.push_back(std::move(item));
      }
      state_->ready.notify_all();
      return SendResult::Sent;
    }
    void reset() {
      if (!state_) return;
      {
        std::lock_guard guard(state_->mutex);
        --state_->senders;
      }
      state_->ready.notify_all();
      state_.reset();
    }

   private:
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
    Receiver(Receiver&&) noexcept = default;
    ~Receiver() {
      if (!state_) return;
      std::lock_guard guard(state_->mutex);
      state_->receiver_gone = true;
    }
    enum class Status { Item, Timeout, Closed };
    // Waits until an item comes, every sender is gone, or the clock reaches deadline.
    Status receive(T& out, Clock& clock, Clock::time_point deadline) {
      std::unique_lock lock(state_->mutex);
      clock.wait_until(lock, state_->ready, deadline,
                       [&] { return !state_->items.empty() || state_->senders == 0; });
      if (!state_->items.empty()) {
        out = std::move(state_->items.front());
        state_->items.pop_front();
        return Status::Item;
      }
      return state_->senders == 0 ? Status::Closed : Status::Timeout;
    }
    std::optional<T> receive() {
      T item;
      if (receive(item, steady_clock(), Clock::time_point::max()) == Status::Item) return item;
      return std::nullopt;
    }
    bool try_receive(T& out) {
      std::lock_guard guard(state_->mutex);
      if (state_->items.empty()) return false;
      out = std::move(state_->items.front());
      state_->items.pop_front();
      return true;
    }

   private:
    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> make(size_t capacity = 0) {
    auto state = std::make_shared<State>();
    state->capacity = capacity;
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace brume::session
