#pragma once
// What holds one remote-development session open: thin clients, controllers and the daemon's own short
// holds while it waits for a thin client it launches. When nothing has held the session for a whole idle
// time-out, the counter closes itself for good and runs the session's idle callback. No lock: every
// change is one compare-and-set on the state variable.

#include "applib/logger/logger.h"
#include "kernel/base/record.h"
#include "kernel/runtime/runtime.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace app::daemon::endpoints::remDev::server::deploy {

namespace counter_state {
struct Open {
  int32_t count = 0;
  int32_t clients = 0;
  int64_t generation = 0;  // grows with every acquisition and release
  bool operator==(const Open&) const = default;
};
QUILL_RECORD(Open, count, clients, generation)
struct Closed {
  int32_t count = 0;
  int32_t clients = 0;
  bool operator==(const Closed&) const = default;
};
QUILL_RECORD(Closed, count, clients)
}  // namespace counter_state
using CounterState = std::variant<counter_state::Open, counter_state::Closed>;

class ConnectionCounter {
 public:
  static constexpr std::chrono::seconds defaultIdleTimeout{60};

  ConnectionCounter(quill::runtime::Scope scope, quill::runtime::Duration grace, std::function<quill::runtime::Task<void>()> onExpired);
  ~ConnectionCounter();
  ConnectionCounter(const ConnectionCounter&) = delete;
  ConnectionCounter& operator=(const ConnectionCounter&) = delete;

  // Starts the idle watch; until then the counter never closes for idleness. A second call does nothing.
  void start();
  int32_t clients() const;
  int32_t count() const;
  const quill::runtime::StateVar<CounterState>& state() const { return state_; }

  // False, taking nothing, when closed.
  bool tryAcquire(bool client);
  // Gives back one hold taken with the same `client` value.
  void release(bool client);

  // Runs `block` (a callable returning a Task) holding the session: its result, or none (false for a
  // block of no value) when the counter is closed and the block did not run.
  template <class F>
  auto withConnection(bool client, F block);
  template <class F>
  auto withClientConnection(F block) {
    return withConnection(true, std::move(block));
  }
  template <class F>
  auto withControllerConnection(F block) {
    return withConnection(false, std::move(block));
  }

  // Holds the session like a controller until a thin client is connected, the counter closes, or the
  // idle time-out has passed (then a warning names `name`). False when closed; returns at once.
  bool expectClient(std::string name);
  // Closes for good; the idle watch is cancelled, so the callback does not run.
  void close();

 private:
  quill::runtime::Scope scope_;
  quill::runtime::Duration grace_;
  quill::runtime::StateVar<CounterState> state_{counter_state::Open{}};
  quill::runtime::JobPtr idleJob_;
  std::shared_ptr<app::logger::Logger> logger_;
};

template <class F>
auto ConnectionCounter::withConnection(bool client, F block) {
  namespace rt = quill::runtime;
  using R = rt::BodyResultOf<F>;
  using Result = std::conditional_t<std::is_void_v<R>, bool, std::optional<R>>;
  return [](ConnectionCounter* self, bool client, F block) -> rt::Task<Result> {
    co_await rt::EnsureActive();
    if (!self->tryAcquire(client)) co_return Result{};
    std::exception_ptr failure;
    Result result{};
    // The hold is given back however the block ends; its failure then passes on unchanged.
    try {
      if constexpr (std::is_void_v<R>) {
        co_await block();
        result = true;
      } else {
        result.emplace(co_await block());
      }
    } catch (...) {
      failure = std::current_exception();
    }
    self->release(client);
    if (failure) std::rethrow_exception(failure);
    co_return result;
  }(this, client, std::move(block));
}

}  // namespace app::daemon::endpoints::remDev::server::deploy
