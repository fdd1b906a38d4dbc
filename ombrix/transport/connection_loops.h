#pragma once
// Single-thread event loops for served connections. A connection and its calls live on one loop, so
// their completions never hop between threads and need no strand. There is a slot per available
// CPU; accepted connections are handed out round-robin. When the last connection given to a loop is
// released, the loop leaves its slot and, when it never served more than a few connections at once,
// waits idle for a short grace; a connection given to an empty slot takes the loop that has waited
// idle the shortest time, or starts a fresh one. A loop idle for the whole grace, or not let wait, is
// retired: its thread ends once nothing built on it remains, and its context, its
// thread's caches and the memory they held are then given back.

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>

namespace ombrix::transport {

namespace loops_detail {
struct Loop;
}

// A connection's hold on its loop. The executor tracks work: everything built from it (sockets,
// timers, strands, coroutines) keeps the loop's context alive, also after the hold is released.
class ConnectionLoop {
 public:
  ConnectionLoop() = default;
  ConnectionLoop(ConnectionLoop&& other) noexcept;
  ConnectionLoop& operator=(ConnectionLoop&& other) noexcept;
  ~ConnectionLoop();

  const boost::asio::any_io_executor& executor() const { return executor_; }
  explicit operator bool() const { return loop_ != nullptr; }

 private:
  friend ConnectionLoop TakeConnectionLoop();
  friend ConnectionLoop TakeAcceptingLoop();
  ConnectionLoop(loops_detail::Loop* loop, boost::asio::any_io_executor executor)
      : loop_(loop), executor_(std::move(executor)) {}
  void Release();

  loops_detail::Loop* loop_ = nullptr;
  boost::asio::any_io_executor executor_;
};

// A hold on the loop the next connection goes to (started if its slot is empty).
ConnectionLoop TakeConnectionLoop();
std::size_t ConnectionLoopCount();

// A hold on a loop of its own, outside the slots, for a task that waits for connections and hands
// them out: its work for each connection then stays on one thread, whose allocator caches recycle
// the same memory, instead of passing over the shared workers and leaving pieces in each of their
// caches. Given back like a connection loop once released; the counts below leave it out while it
// is held.
ConnectionLoop TakeAcceptingLoop();

// Holds on loops not yet released (connections being served).
std::size_t ConnectionLoopHolds();
// Loops started and not yet given back (running, idle, or retired with their thread still to end).
std::size_t LiveConnectionLoops();
// Loops started since the process began (connection and accepting loops).
std::size_t ConnectionLoopStarts();
// How long an idle loop waits for a connection before it is retired, from now on and for the loops
// idle now; returns the grace it replaces.
std::chrono::milliseconds SetIdleConnectionLoopGrace(std::chrono::milliseconds grace);
// Blocks until no loop is live or `limit` has passed; whether none is.
bool AwaitNoConnectionLoops(std::chrono::milliseconds limit);

// Returns once every loop has finished what it was running when called (it blocks the caller). A
// server whose connections have ended calls it before it returns, so that no loop still touches
// the server's own executor when its owner tears that down.
void PassEveryConnectionLoop();

// Hands the memory the allocator holds unused back to the system; for the moments the agent goes
// idle (its last connection closed).
void ReleaseIdleMemory();

}  // namespace ombrix::transport
