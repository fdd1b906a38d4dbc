#pragma once
// The release of what holds threads of the blocking pool for a Windows child: its waits and the
// blocking reads of its pipes. Once the agent shuts down, children run on, but nothing may keep the
// runtime from joining that pool.

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "ombrix/entry/lifecycle/signals.h"

namespace ombrix::service::spawning {

// Ends every pending and later wait of a child (with no status) and cancels every blocked read of a
// child's output, which then reads as its end. Final for the process.
void ReleaseChildWaits();
bool ChildWaitsReleased();

// Held by a wait of a child for its time: `Wait()` completes once ReleaseChildWaits() has run (at once
// when it has already). Cancellable; nothing stays behind once the object goes.
class ReleasableWait {
 public:
  ReleasableWait();
  ~ReleasableWait();
  ReleasableWait(const ReleasableWait&) = delete;
  ReleasableWait& operator=(const ReleasableWait&) = delete;
  boost::asio::awaitable<void> Wait();

 private:
  std::shared_ptr<lifecycle::Event> released_ = std::make_shared<lifecycle::Event>();
};

// Held by a thread for the time of one blocking read of a child's pipe, so that the release can
// cancel it. `released()`: the release came first, and the read is not to be made.
class BlockedRead {
 public:
  BlockedRead();
  ~BlockedRead();
  BlockedRead(const BlockedRead&) = delete;
  BlockedRead& operator=(const BlockedRead&) = delete;
  bool released() const { return released_; }

 private:
  void* thread_ = nullptr;
  bool released_ = false;
};

}  // namespace ombrix::service::spawning
