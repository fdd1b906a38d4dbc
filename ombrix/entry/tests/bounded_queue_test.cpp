// The bounded queue between tasks: room for its capacity, the end once every sender is gone, sends
// that fail once the receiver has gone or closed the queue, what a closed queue still hands out, and
// the end a close gives a receive that waits.

#include "ombrix/entry/lifecycle/bounded_queue.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "ombrix/entry/lifecycle/agent_runtime.h"

namespace ombrix::lifecycle {
namespace {

namespace asio = boost::asio;
using Queue = BoundedQueue<int>;

TEST(BoundedQueue, RoomAndEnd) {
  AgentRuntime runtime(1);
  runtime.BlockOn([]() -> asio::awaitable<void> {
    auto [sender, receiver] = Queue::Create(2);
    EXPECT_EQ(sender->room(), 2u);
    EXPECT_TRUE(co_await sender->Send(1));
    EXPECT_EQ(sender->room(), 1u);
    EXPECT_TRUE(co_await sender->Send(2));
    EXPECT_EQ(sender->room(), 0u);
    EXPECT_EQ(co_await receiver->Receive(), std::optional(1));
    EXPECT_EQ(sender->room(), 1u);
    sender.reset();
    EXPECT_EQ(co_await receiver->Receive(), std::optional(2));
    EXPECT_EQ(co_await receiver->Receive(), std::nullopt);
  }());
}

TEST(BoundedQueue, SendsFailOnceTheReceiverIsGone) {
  AgentRuntime runtime(1);
  runtime.BlockOn([]() -> asio::awaitable<void> {
    auto [sender, receiver] = Queue::Create(1);
    EXPECT_FALSE(sender->receiver_gone());
    receiver.reset();
    EXPECT_TRUE(sender->receiver_gone());
    EXPECT_EQ(sender->room(), 0u);
    EXPECT_FALSE(co_await sender->Send(1));
  }());
}

// A closed queue refuses new items, also a sender already waiting for room, while the receiver
// still takes what was queued before the close and then sees the end, with senders still alive.
TEST(BoundedQueue, AClosedQueueHandsOutWhatItHolds) {
  AgentRuntime runtime(2);
  runtime.BlockOn([]() -> asio::awaitable<void> {
    auto [sender, receiver] = Queue::Create(1);
    EXPECT_TRUE(co_await sender->Send(1));
    auto waiting = std::make_shared<std::optional<bool>>();
    auto notified = std::make_shared<Event>();
    Spawn([](std::shared_ptr<Queue::Sender> to, std::shared_ptr<std::optional<bool>> out,
             std::shared_ptr<Event> done) -> asio::awaitable<void> {
      *out = co_await to->Send(2);
      done->Set();
    }(sender, waiting, notified));
    receiver->Close();
    co_await notified->Wait();
    EXPECT_EQ(*waiting, std::optional(false));
    EXPECT_TRUE(sender->receiver_gone());
    EXPECT_FALSE(co_await sender->Send(3));
    EXPECT_EQ(co_await receiver->Receive(), std::optional(1));
    EXPECT_EQ(co_await receiver->Receive(), std::nullopt);
  }());
}

// A receive already waiting when the queue is closed sees the end, with senders still alive.
TEST(BoundedQueue, ClosingEndsAWaitingReceive) {
  AgentRuntime runtime(1);  // one worker: the receive has begun to wait before the marker task runs
  runtime.BlockOn([]() -> asio::awaitable<void> {
    auto [sender, receiver] = Queue::Create(1);
    using Outcome = std::optional<std::optional<int>>;
    auto received = std::make_shared<Outcome>();
    auto done = std::make_shared<Event>();
    Spawn([](std::shared_ptr<Queue::Receiver> from, std::shared_ptr<Outcome> out,
             std::shared_ptr<Event> ended) -> asio::awaitable<void> {
      *out = co_await from->Receive();
      ended->Set();
    }(receiver, received, done));
    auto waiting = std::make_shared<Event>();
    Spawn([](std::shared_ptr<Event> reached) -> asio::awaitable<void> {
      reached->Set();
      co_return;
    }(waiting));
    co_await waiting->Wait();
    EXPECT_FALSE(done->IsSet());
    receiver->Close();
    co_await done->Wait();
    EXPECT_EQ(*received, Outcome(std::in_place, std::nullopt));
    EXPECT_FALSE(co_await sender->Send(1));
  }());
}

}  // namespace
}  // namespace ombrix::lifecycle
