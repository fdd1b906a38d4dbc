#include "ombrix/entry/lifecycle/parent_watch.h"

#include "ombrix/entry/lifecycle/agent_runtime.h"
#include "ombrix/logging/log.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <signal.h>

namespace ombrix::lifecycle {
namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

constexpr char kTarget[] = "ombrix_service::parent_watch";

// One installed watch, as the registry can cancel it.
struct Watcher {
  explicit Watcher(const asio::any_io_executor& executor) : strand(asio::make_strand(executor)), timer(strand) {}
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;
  std::atomic<bool> cancelled{false};
};

struct Registry {
  std::mutex mutex;  // held only for short sections that never suspend
  uint64_t generation = 0;
  std::shared_ptr<Watcher> watcher;
};

Registry& TheRegistry() {
  static auto* registry = new Registry;
  return *registry;
}

void Cancel(const std::shared_ptr<Watcher>& watcher) {
  watcher->cancelled = true;
  asio::post(watcher->strand, [watcher] { watcher->timer.cancel(); });
}

void HandleDeath(uint64_t generation, transport::ShutdownSignal& signal, WatchedClients& clients) {
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.mutex);
  if (registry.generation != generation) {
    OMBRIX_DEBUG(kTarget, "a superseded parent-death watcher fired; ignoring");
    return;
  }
  clients.set_stop_when_no_clients(true);
  if (clients.clients() != 0) {
    OMBRIX_INFO(kTarget, "the watched parent process died; Ombrix will shut down once its clients disconnect");
    return;
  }
  OMBRIX_INFO(kTarget, "the watched parent process died and no client is connected, shutting down");
  signal.MarkShuttingDown();
}

asio::awaitable<void> WatchParent(uint32_t pid, uint64_t generation, transport::ShutdownSignal signal,
                                  std::shared_ptr<WatchedClients> clients, std::shared_ptr<Watcher> watcher,
                                  std::chrono::milliseconds period) {
  // The first check happens at once; missed ticks come back to back.
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    if (watcher->cancelled) co_return;
    watcher->timer.expires_at(next);
    // A cancelled tick still completes (with an error code), so a newer watch ends this one at once
    // rather than when the signal fires.
    const auto first = co_await (signal.Wait() || watcher->timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (first.index() == 0 || watcher->cancelled) co_return;
    next += period;
    if (!ProcessExists(pid)) {
      HandleDeath(generation, signal, *clients);
      co_return;
    }
  }
}

}  // namespace

bool ProcessExists(uint32_t pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM; }

void ParentWatchSet(uint32_t pid, transport::ShutdownSignal signal, std::shared_ptr<WatchedClients> clients,
                    const asio::any_io_executor& executor, std::chrono::milliseconds period) {
  if (pid == 0) return;
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.mutex);
  const uint64_t generation = ++registry.generation;
  if (auto previous = std::move(registry.watcher)) {
    OMBRIX_DEBUG(kTarget, "replacing the existing parent-death watcher");
    Cancel(previous);
  }
  // A watch installed after a death withdraws a pending stop at the last disconnect, unless stopping
  // then is the transport's standing rule.
  if (clients->keep_running_without_clients()) clients->set_stop_when_no_clients(false);
  auto watcher = std::make_shared<Watcher>(executor);
  registry.watcher = watcher;
  asio::co_spawn(watcher->strand,
                 WatchParent(pid, generation, std::move(signal), std::move(clients), watcher, period), PanicOnFailure);
}

}  // namespace ombrix::lifecycle
