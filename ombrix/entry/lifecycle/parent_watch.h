#pragma once
// The watch on a client's parent process (SetParentProcessToWatch): the agent checks at once, then every
// five seconds, that the process still exists; once it is gone, the agent shuts down at once when no
// client is connected, otherwise as soon as the last client has disconnected. A new watch replaces the
// previous one; a watch ends silently when the agent shuts down for another reason.

#include "ombrix/transport/shutdown.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace ombrix::lifecycle {

// What the watch reads and writes of the serving transport's client count. The transport implements
// it over its own counter; accesses must be sequentially consistent, and the transport must lower the
// count before it reads the stop flag, so that a death seen while the last client leaves is never lost.
class WatchedClients {
 public:
  virtual ~WatchedClients() = default;
  virtual uint64_t clients() const = 0;
  virtual void set_stop_when_no_clients(bool stop) = 0;
  // Fixed at creation: set when the agent is not meant to stop once its clients are gone.
  virtual bool keep_running_without_clients() const = 0;
};

// When the checks after the first are due. The agent waits a fixed period; tests step the checks by hand.
class CheckPacer {
 public:
  virtual ~CheckPacer() = default;
  // Completes when the next check is due; cancellable. Called once after each check that found the
  // process alive.
  virtual boost::asio::awaitable<void> NextCheck() = 0;
};

inline constexpr std::chrono::milliseconds kParentCheckPeriod{5000};

// A check every `period` after the first; checks missed while the executor was busy come back to back.
std::shared_ptr<CheckPacer> PeriodicChecks(std::chrono::milliseconds period = kParentCheckPeriod);

// Installs a watch on `pid` (0 changes nothing) on `executor`, replacing the one installed before. The
// first check is made before this returns, so that a caller's answer comes after it.
void ParentWatchSet(uint32_t pid, transport::ShutdownSignal signal, std::shared_ptr<WatchedClients> clients,
                    const boost::asio::any_io_executor& executor,
                    std::shared_ptr<CheckPacer> pacer = PeriodicChecks());

// Whether the process exists: kill(pid, 0) succeeds or fails with EPERM. An exited process that has not
// been reaped yet still exists.
bool ProcessExists(uint32_t pid);

#ifdef _WIN32
// The Windows build's probe. The process's creation time (the system's 64-bit time value), none when
// it cannot be opened or its times read.
std::optional<uint64_t> ProcessCreationTime(uint32_t pid);
// Alive while it can be opened and its exit code is STILL_ACTIVE, and, with a `creation_time` read at
// installation, while a new read of its creation time fails or gives the same value (otherwise the
// id names another process now).
bool ProcessAlive(uint32_t pid, std::optional<uint64_t> creation_time);
#endif

}  // namespace ombrix::lifecycle
