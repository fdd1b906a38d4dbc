#pragma once
// SharedRef: one asynchronous computation whose result is produced once and then read by reference by
// any number of waiters, from any thread. The first wait starts the computation (as a task of its own
// on that waiter's executor, so it runs to completion whoever waits); the others are woken when it
// finishes. The result is never copied, so it needs no copy operation.
//
//   SharedRef<Environment> environment(ReadEnvironment());
//   const Environment& env = (co_await environment.Wait()).get();
//
// A computation that fails poisons the reference: the wait that started it gets the failure itself,
// every other wait, earlier or later, fails with "Future has panicked on poll".

#include "kernel/base/errors.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

namespace ombrix::lifecycle {

template <class T>
class SharedRef {
 public:
  explicit SharedRef(boost::asio::awaitable<T> computation) : state_(std::make_shared<State>()) {
    state_->computation.emplace(std::move(computation));
  }

  // The stored result, valid while this handle (or a copy) is held. A cancelled wait leaves no trace.
  boost::asio::awaitable<std::reference_wrapper<const T>> Wait() const {
    namespace asio = boost::asio;
    auto executor = co_await asio::this_coro::executor;
    std::shared_ptr<Wakeup> wakeup;
    bool starter = false;
    for (;;) {
      {
        std::lock_guard lock(state_->mutex);
        switch (state_->phase) {
          case Phase::Complete: co_return std::cref(*state_->output);
          case Phase::Poisoned:
            if (starter && state_->failure) std::rethrow_exception(state_->failure);
            throw quill::util::IllegalStateException("Future has panicked on poll");
          case Phase::Idle:
            state_->phase = Phase::Running;
            starter = true;
            Start(executor);
            break;
          case Phase::Running: break;
        }
        if (!wakeup) {
          wakeup = std::make_shared<Wakeup>(executor, 1);
          state_->waiters.remove_if([](const auto& weak) { return weak.expired(); });  // cancelled waits
          state_->waiters.push_back(wakeup);
        }
      }
      // A wake-up sent before this receive is kept by the channel, so none is lost.
      co_await wakeup->async_receive(asio::use_awaitable);
    }
  }

  bool completed() const {
    std::lock_guard lock(state_->mutex);
    return state_->phase == Phase::Complete;
  }

 private:
  enum class Phase { Idle, Running, Complete, Poisoned };
  using Wakeup = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  struct State {
    std::mutex mutex;  // covers the fields below; never held while the computation runs
    Phase phase = Phase::Idle;
    std::optional<boost::asio::awaitable<T>> computation;
    std::optional<T> output;
    std::exception_ptr failure;
    std::list<std::weak_ptr<Wakeup>> waiters;
  };

  // Runs the computation once, then wakes every waiter.
  void Start(const boost::asio::any_io_executor& executor) const {
    auto state = state_;
    auto computation = std::move(*state->computation);
    state->computation.reset();
    boost::asio::co_spawn(executor, std::move(computation),
                          [state](std::exception_ptr failure, auto... value) {
                            std::list<std::weak_ptr<Wakeup>> waiters;
                            {
                              std::lock_guard lock(state->mutex);
                              if (failure) {
                                state->phase = Phase::Poisoned;
                                state->failure = failure;
                              } else {
                                (state->output.emplace(std::move(value)), ...);
                                state->phase = Phase::Complete;
                              }
                              waiters.swap(state->waiters);
                            }
                            for (auto& weak : waiters) {
                              if (auto wakeup = weak.lock()) wakeup->try_send(boost::system::error_code{});
                            }
                          });
  }

  std::shared_ptr<State> state_;
};

}  // namespace ombrix::lifecycle
