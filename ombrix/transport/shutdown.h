#pragma once
// The agent's one shutting-down state: a watched flag that is true while the agent runs.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>

namespace ombrix::transport {

class ShutdownSignal {
 public:
  // A new state, running, with the initial version seen.
  static ShutdownSignal Create();

  // Publishes the shutting-down state and wakes every waiter; may be called any number of times.
  void MarkShuttingDown() const;

  bool IsRunning() const;

  // Completes once the state has changed since this signal's version (at once if it already has).
  // Cancellable.
  boost::asio::awaitable<void> Wait() const;

  std::uint64_t seen_version() const { return seen_version_; }

 private:
  struct State;
  explicit ShutdownSignal(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
  std::uint64_t seen_version_ = 0;
};

}  // namespace ombrix::transport
