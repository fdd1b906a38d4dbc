// The wake-up primitives between tasks: a mutex granted in request order also after it was taken
// free, an event that completes waits before and after it is set, a notification's kept permit, and
// queue sends and receives that wait more than once in one call.

// GCC 12 takes Asio's coroutine frames for a mismatched allocation; they are not.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "ombrix/entry/lifecycle/agent_runtime.h"
#include "ombrix/entry/lifecycle/bounded_queue.h"
#include "ombrix/entry/lifecycle/signals.h"

namespace ombrix::lifecycle {
namespace {

namespace asio = boost::asio;

// Completes once the single worker has run every task spawned before this call as far as its first wait.
asio::awaitable<void> WorkerReached() {
  auto reached = std::make_shared<Event>();
  Spawn([](std::shared_ptr<Event> marker) -> asio::awaitable<void> {
    marker->Set();
    co_return;
  }(reached));
  co_await reached->Wait();
}

TEST(AsyncMutex, GrantedInRequestOrderAndFreeAgainAfterwards) {
  AgentRuntime runtime(1);
  runtime.BlockOn([]() -> asio::awaitable<void> {
    auto mutex = std::make_shared<AsyncMutex>();
    auto order = std::make_shared<std::vector<int>>();
    auto last = std::make_shared<Event>();
    std::optional<AsyncMutex::Guard> held(co_await mutex->Lock());
    for (int i = 0; i < 3; ++i) {
      Spawn([](std::shared_ptr<AsyncMutex> mutex, std::shared_ptr<std::vector<int>> order, int i,
               std::shared_ptr<Event> last) -> asio::awaitable<void> {
        auto guard = co_await mutex->Lock();
        order->push_back(i);
        if (i == 2) last->Set();
      }(mutex, order, i, last));
    }
    co_await WorkerReached();
    EXPECT_TRUE(order->empty());
    held.reset();
    co_await last->Wait();
    EXPECT_EQ(*order, (std::vector<int>{0, 1, 2}));
    // Every guard has gone: the mutex is free and taken again at once, twice in a row.
    for (int again = 0; again < 2; ++again) {
      auto guard = co_await mutex->Lock();
      order->push_back(10 + again);
    }
    EXPECT_EQ(order->size(), 5u);
  }());
}

TEST(Event, CompletesWaitsBeforeAndAfterItIsSet) {
  AgentRuntime runtime(1);
  runtime.BlockOn([]() -> asio::awaitable<void> {
    auto event = std::make_shared<Event>();
    auto woken = std::make_shared<int>(0);
    auto both = std::make_shared<Event>();
    for (int i = 0; i < 2; ++i) {
      Spawn([](std::shared_ptr<Event> event, std::shared_ptr<int> woken,
               std::shared_ptr<Event> both) -> asio::awaitable<void> {
        co_await event->Wait();
        if (++*woken == 2) both->Set();
      }(event, woken, both));
    }
    co_await WorkerReached();
    EXPECT_EQ(*woken, 0);
    event->Set();
    co_await both->Wait();
    co_await event->Wait();  // set already
    EXPECT_TRUE(event->IsSet());
  }());
}

TEST(Notification, KeepsOnePermitForTheNextWait) {
  AgentRuntime runtime(1);
  runtime.BlockOn([]() -> asio::awaitable<void> {
    auto notification = std::make_shared<Notification>();
    notification->Notify();
    notification->Notify();  // still one permit
    co_await notification->Wait();
    auto waited = std::make_shared<Event>();
    Spawn([](std::shared_ptr<Notification> notification, std::shared_ptr<Event> waited) -> asio::awaitable<void> {
      co_await notification->Wait();
      waited->Set();
    }(notification, waited));
    co_await WorkerReached();
    EXPECT_FALSE(waited->IsSet());
    notification->Notify();
    co_await waited->Wait();
  }());
}

// With room for one item, the sender waits for room and the receiver for items again and again
// within single calls; every item arrives once, in order, then the end.
TEST(BoundedQueue, WaitsMoreThanOnceWithinACall) {
  using Queue = BoundedQueue<int>;
  constexpr int kItems = 200;
  AgentRuntime runtime(2);
  runtime.BlockOn([]() -> asio::awaitable<void> {
    auto [sender, receiver] = Queue::Create(1);
    auto gone = std::make_shared<Event>();
    Spawn([](std::shared_ptr<Queue::Sender> to, std::shared_ptr<Event> gone) -> asio::awaitable<void> {
      for (int i = 0; i < kItems; ++i) EXPECT_TRUE(co_await to->Send(i));
      co_await to->ReceiverGone();
      gone->Set();
    }(std::move(sender), gone));
    for (int i = 0; i < kItems; ++i) EXPECT_EQ(co_await receiver->Receive(), std::optional(i));
    receiver.reset();
    co_await gone->Wait();
  }());
}

}  // namespace
}  // namespace ombrix::lifecycle
