#pragma once
// The agent's one shutting-down state: a watched flag that is true while the agent runs.
//
// A ShutdownSignal holds a sending side (may publish) and a receiving side (may read and wait, and
// remembers the version it has seen); copying takes a further side of each kind that it holds. The
// state is closed when its last sending side is released, which ends every wait.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace ombrix::transport {

class ShutdownSignal {
 public:
  // A new state, running, held as one pair of sides with the initial version seen.
  static ShutdownSignal Create();

  ShutdownSignal(const ShutdownSignal& other);
  ShutdownSignal(ShutdownSignal&& other) noexcept;
  ShutdownSignal& operator=(const ShutdownSignal& other);
  ShutdownSignal& operator=(ShutdownSignal&& other) noexcept;
  ~ShutdownSignal();

  // Further sides of one kind only: a receiver starts from this signal's seen version.
  ShutdownSignal SenderOnly() const;
  ShutdownSignal ReceiverOnly() const;

  // Announces the shutdown and, when any receiving side exists, publishes it and wakes every waiter;
  // may be called any number of times.
  void MarkShuttingDown() const;

  bool IsRunning() const;
  bool IsClosed() const;

  // Completes once the state has been published since this signal's version (at once if it already
  // has) or the state is closed. Cancellable.
  boost::asio::awaitable<void> Wait() const;
  // Waits of this state that are waiting now (a wait that has ended leaves nothing behind).
  std::size_t WaitsPending() const;

  std::uint64_t seen_version() const { return seen_version_; }

 private:
  struct State;
  ShutdownSignal(std::shared_ptr<State> state, bool sender, bool receiver, std::uint64_t seen);
  void Release();

  std::shared_ptr<State> state_;
  bool sender_ = false;
  bool receiver_ = false;
  std::uint64_t seen_version_ = 0;
};

}  // namespace ombrix::transport
