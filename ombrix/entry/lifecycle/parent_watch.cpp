#include "ombrix/entry/lifecycle/parent_watch.h"

#include "ombrix/entry/lifecycle/agent_runtime.h"
#include "ombrix/logging/log.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#ifndef _WIN32
#include <signal.h>
#endif

#include <cerrno>
#include <limits>
#include <mutex>
#include <optional>

namespace ombrix::lifecycle {
namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

constexpr char kTarget[] = "ombrix_service::parent_watch";

struct Registry {
  std::mutex mutex;  // held only for short sections that never suspend
  uint64_t generation = 0;
  std::optional<TaskHandle> watcher;  // the latest watch; kept after it has ended
};

Registry& TheRegistry() {
  static auto* registry = new Registry;
  return *registry;
}

// With the registry locked.
void ActOnDeath(transport::ShutdownSignal& signal, WatchedClients& clients) {
  clients.set_stop_when_no_clients(true);
  if (clients.clients() != 0) {
    OMBRIX_INFO(kTarget, "the watched parent process died; Ombrix will shut down once its clients disconnect");
    return;
  }
  OMBRIX_INFO(kTarget, "the watched parent process died and no client is connected, shutting down");
  signal.MarkShuttingDown();
}

void HandleDeath(uint64_t generation, transport::ShutdownSignal& signal, WatchedClients& clients) {
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.mutex);
  if (registry.generation != generation) {
    OMBRIX_DEBUG(kTarget, "a superseded parent-death watcher fired; ignoring");
    return;
  }
  ActOnDeath(signal, clients);
}

// The watched process: on Windows with its creation time, which tells a reused id apart.
struct WatchedProcess {
  uint32_t pid = 0;
#ifdef _WIN32
  std::optional<uint64_t> creation_time;
#endif
};

bool StillThere(const WatchedProcess& process) {
#ifdef _WIN32
  return ProcessAlive(process.pid, process.creation_time);
#else
  return ProcessExists(process.pid);
#endif
}

// The checks after the first one.
asio::awaitable<void> WatchParent(WatchedProcess process, uint64_t generation, transport::ShutdownSignal signal,
                                  std::shared_ptr<WatchedClients> clients, std::shared_ptr<CheckPacer> pacer) {
  for (;;) {
    // Named first: with the two temporaries inside the awaited expression, g++ 12 traps when the
    // wait ends in an exception (the watch's cancellation).
    asio::awaitable<void> stopped = signal.Wait();
    asio::awaitable<void> due = pacer->NextCheck();
    const auto first = co_await (std::move(stopped) || std::move(due));
    if (first.index() == 0) co_return;
    if (!StillThere(process)) {
      HandleDeath(generation, signal, *clients);
      co_return;
    }
  }
}

class Periodic final : public CheckPacer {
 public:
  explicit Periodic(std::chrono::milliseconds period) : period_(period) {}
  asio::awaitable<void> NextCheck() override {
    next_ += period_;
    asio::steady_timer timer(co_await asio::this_coro::executor, next_);
    co_await timer.async_wait(asio::use_awaitable);
  }

 private:
  std::chrono::milliseconds period_;
  std::chrono::steady_clock::time_point next_ = std::chrono::steady_clock::now();  // the first check
};

}  // namespace

#ifndef _WIN32
bool ProcessExists(uint32_t pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM; }
#endif

std::shared_ptr<CheckPacer> PeriodicChecks(std::chrono::milliseconds period) {
  return std::make_shared<Periodic>(period);
}

void ParentWatchSet(uint32_t pid, transport::ShutdownSignal signal, std::shared_ptr<WatchedClients> clients,
                    const asio::any_io_executor& executor, std::shared_ptr<CheckPacer> pacer) {
  // 0 and the numbers that are negative as a process id (-1 is every process, others a group) name
  // no single process: they leave the watch as it is.
  if (pid == 0 || pid > static_cast<uint32_t>(std::numeric_limits<pid_t>::max())) return;
  WatchedProcess process;
  process.pid = pid;
#ifdef _WIN32
  process.creation_time = ProcessCreationTime(pid);
#endif
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.mutex);
  const uint64_t generation = ++registry.generation;
  if (registry.watcher) {
    OMBRIX_DEBUG(kTarget, "replacing the existing parent-death watcher");
    registry.watcher.reset();  // cancels it
  }
  // A watch installed after a death withdraws a pending stop at the last disconnect, unless stopping
  // then is the transport's standing rule.
  if (clients->keep_running_without_clients()) clients->set_stop_when_no_clients(false);
  if (!StillThere(process)) {
    ActOnDeath(signal, *clients);
    return;
  }
  registry.watcher = SpawnCancellable(
      executor, WatchParent(process, generation, std::move(signal), std::move(clients), std::move(pacer)));
}

}  // namespace ombrix::lifecycle
