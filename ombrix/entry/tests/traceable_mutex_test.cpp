// The traceable mutex: its three trace lines per use, and requests granted strictly in their order,
// whether they wait in tasks or on threads, with abandoned requests leaving the queue.

#include "ombrix/entry/lifecycle/traceable_mutex.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ombrix/entry/lifecycle/agent_runtime.h"
#include "ombrix/logging/testing/captured_log.h"

namespace ombrix::lifecycle {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using logging::CategoryLevel;
using logging::testing::CapturedLog;

constexpr std::string_view kName = "OmbrixService.listening_on_unix_sockets";

// The messages of the mutex's events, in order.
std::vector<std::string> MutexLines(const CapturedLog& log) {
  const std::string target = std::string(TraceableMutex::kTarget) + " ";
  std::vector<std::string> lines;
  for (auto& line : log.Lines()) {
    auto at = line.find(target);
    if (at == std::string::npos) continue;
    auto message = line.substr(at + target.size());
    while (!message.empty() && message.back() == '\n') message.pop_back();
    lines.push_back(message);
  }
  return lines;
}

TEST(TraceableMutex, OneUseWritesItsThreeLinesInOrder) {
  CapturedLog log(CategoryLevel::Trace, CategoryLevel::Trace);
  AgentRuntime runtime(2);
  TraceableMutex mutex{std::string(kName)};
  runtime.BlockOn([&]() -> asio::awaitable<void> {
    auto held = co_await mutex.Lock("obtain_unix_listener");
  }());
  EXPECT_EQ(MutexLines(log), (std::vector<std::string>{
                                 "Requested lock on mutex 'OmbrixService.listening_on_unix_sockets' by obtain_unix_listener",
                                 "Locked mutex 'OmbrixService.listening_on_unix_sockets' by obtain_unix_listener",
                                 "Unlocking mutex 'OmbrixService.listening_on_unix_sockets' locked by obtain_unix_listener",
                             }));
}

TEST(TraceableMutex, DisabledTraceWritesNothing) {
  CapturedLog log;
  AgentRuntime runtime(1);
  TraceableMutex mutex{"quiet"};
  runtime.BlockOn([&]() -> asio::awaitable<void> { auto held = co_await mutex.Lock("owner"); }());
  EXPECT_TRUE(MutexLines(log).empty());
}

// Waiters of both kinds queue behind the holder; each asks only after the one before is queued (its
// request line is written before it queues), so the request order is known. One task gives up while
// it waits.
TEST(TraceableMutex, GrantsInRequestOrderAndSkipsAnAbandonedRequest) {
  CapturedLog log(CategoryLevel::Trace, CategoryLevel::Trace);
  AgentRuntime runtime(3);
  TraceableMutex mutex{"m"};
  std::mutex order_mutex;
  std::vector<std::string> order;
  auto note = [&](const std::string& who) {
    std::lock_guard lock(order_mutex);
    order.push_back(who);
  };
  std::thread blocking;
  std::vector<TaskHandle> tasks;
  std::size_t queued = 0;
  auto await_queued = [&] {
    ++queued;
    while (mutex.WaiterCount() < queued) std::this_thread::yield();
  };
  runtime.BlockOn([&]() -> asio::awaitable<void> {
    auto held = std::make_unique<TraceableMutex::Guard>(co_await mutex.Lock("holder"));
    auto request = [&](const char* who) {
      tasks.push_back(SpawnCancellable(runtime.workers(), [](TraceableMutex& m, const char* owner, auto note) -> asio::awaitable<void> {
        auto guard = co_await m.Lock(owner);
        note(owner);
      }(mutex, who, note)));
      EXPECT_TRUE(log.Await(std::string("Requested lock on mutex 'm' by ") + who));
      await_queued();
    };
    request("first");
    request("abandoning");
    blocking = std::thread([&] {
      auto guard = mutex.LockBlocking("blocking");
      note("blocking");
    });
    EXPECT_TRUE(log.Await("Requested lock on mutex 'm' by blocking"));
    await_queued();
    request("third");
    request("fourth");
    tasks[1].Cancel();
    while (!tasks[1].finished()) std::this_thread::yield();
    held.reset();
    // The main task's end would stop the workers: it waits for the last holder first.
    EXPECT_TRUE(log.Await("Unlocking mutex 'm' locked by fourth"));
    blocking.join();
  }());
  EXPECT_EQ(order, (std::vector<std::string>{"first", "blocking", "third", "fourth"}));
  EXPECT_FALSE(log.Contains("Locked mutex 'm' by abandoning"));
  // Each holder's unlocking line comes before the next one's locked line.
  std::vector<std::string> granted;
  for (const auto& line : MutexLines(log))
    if (line.starts_with("Locked") || line.starts_with("Unlocking")) granted.push_back(line);
  EXPECT_EQ(granted, (std::vector<std::string>{
                         "Locked mutex 'm' by holder", "Unlocking mutex 'm' locked by holder",
                         "Locked mutex 'm' by first", "Unlocking mutex 'm' locked by first",
                         "Locked mutex 'm' by blocking", "Unlocking mutex 'm' locked by blocking",
                         "Locked mutex 'm' by third", "Unlocking mutex 'm' locked by third",
                         "Locked mutex 'm' by fourth", "Unlocking mutex 'm' locked by fourth",
                     }));
}

}  // namespace
}  // namespace ombrix::lifecycle
