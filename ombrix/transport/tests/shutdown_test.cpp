// The shutting-down state: publication, waits, the close at the last sender, and a publication with
// no receiver.

#include "ombrix/transport/shutdown.h"

#include "kernel/base/native_text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime_fixture.h"

namespace {

using ombrix::transport::ShutdownSignal;
using testing_support::Runtime;
using namespace std::chrono_literals;

// Whether a wait on `signal` started now ends within `timeout`.
bool WaitEnds(Runtime& runtime, const ShutdownSignal& signal, std::chrono::milliseconds timeout = 2s) {
  auto done = runtime.Start([](ShutdownSignal held) -> boost::asio::awaitable<void> { co_await held.Wait(); }(signal));
  return done.wait_for(timeout) == std::future_status::ready;
}

TEST(ShutdownSignal, AWaitEndsAtThePublicationAndAtOnceForAnUnseenOne) {
  Runtime runtime;
  auto signal = ShutdownSignal::Create();
  auto pending = runtime.Start([](ShutdownSignal held) -> boost::asio::awaitable<void> { co_await held.Wait(); }(signal));
  EXPECT_EQ(pending.wait_for(100ms), std::future_status::timeout);
  signal.MarkShuttingDown();
  EXPECT_EQ(pending.wait_for(2s), std::future_status::ready);
  EXPECT_FALSE(signal.IsRunning());
  // A wait starts from the version its signal has seen, which a publication does not advance.
  EXPECT_TRUE(WaitEnds(runtime, signal));
  EXPECT_FALSE(signal.IsClosed());
}

TEST(ShutdownSignal, TheLastSenderReleasedClosesTheSignalAndEndsEveryWait) {
  Runtime runtime;
  std::optional<ShutdownSignal> pair = ShutdownSignal::Create();
  std::optional<ShutdownSignal> second_sender = pair->SenderOnly();
  const ShutdownSignal receiver = pair->ReceiverOnly();
  auto pending = runtime.Start([](ShutdownSignal held) -> boost::asio::awaitable<void> { co_await held.Wait(); }(receiver));
  pair.reset();
  EXPECT_EQ(pending.wait_for(200ms), std::future_status::timeout) << "a sender remains";
  EXPECT_FALSE(receiver.IsClosed());
  second_sender.reset();
  EXPECT_EQ(pending.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(receiver.IsClosed());
  EXPECT_TRUE(receiver.IsRunning()) << "closing is no publication";
  EXPECT_TRUE(WaitEnds(runtime, receiver, 200ms)) << "a wait on a closed signal ends at once";
}

TEST(ShutdownSignal, APublicationWithoutReceiversIsNotStored) {
  std::optional<ShutdownSignal> pair = ShutdownSignal::Create();
  const ShutdownSignal sender = pair->SenderOnly();
  pair.reset();
  sender.MarkShuttingDown();
  EXPECT_TRUE(sender.IsRunning());
  // A receiver taken afterwards sees the state still running; the next publication reaches it.
  const ShutdownSignal late = sender.ReceiverOnly();
  EXPECT_TRUE(late.IsRunning());
  sender.MarkShuttingDown();
  EXPECT_FALSE(late.IsRunning());
  Runtime runtime;
  EXPECT_TRUE(WaitEnds(runtime, late));
}

// A serving loop races a wait against every accept: the waits that lose leave nothing listed, and
// a wait started after them still ends at the publication.
TEST(ShutdownSignal, WaitsThatLoseARaceLeaveNothingBehind) {
  using namespace boost::asio::experimental::awaitable_operators;
  Runtime runtime;
  auto signal = ShutdownSignal::Create();
  auto raced = runtime.Start([](ShutdownSignal held) -> boost::asio::awaitable<void> {
    auto other = []() -> boost::asio::awaitable<void> {
      co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    };
    for (int i = 0; i < 1000; ++i) co_await (other() || held.Wait());
  }(signal));
  raced.get();
  EXPECT_EQ(signal.WaitsPending(), 0u);
  auto pending = runtime.Start([](ShutdownSignal held) -> boost::asio::awaitable<void> { co_await held.Wait(); }(signal));
  EXPECT_TRUE(testing_support::AwaitCondition([&] { return signal.WaitsPending() == 1; }));
  signal.MarkShuttingDown();
  EXPECT_EQ(pending.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(signal.WaitsPending(), 0u);
}

// A publication or a close on this thread while a wait on a worker thread is starting: the wait
// ends whichever comes first. VELMORA_STRESS_ROUNDS raises the number of rounds.
TEST(ShutdownSignal, AChangeWhileAWaitStartsEndsTheWait) {
  const auto requested = quill::util::EnvironmentVariable("VELMORA_STRESS_ROUNDS");
  const int rounds = requested ? std::atoi(requested->c_str()) : 2000;
  Runtime runtime;
  for (int round = 0; round < rounds; ++round) {
    std::optional<ShutdownSignal> signal = ShutdownSignal::Create();
    auto waiting = runtime.Start([](ShutdownSignal held) -> boost::asio::awaitable<void> {
      co_await held.Wait();
    }(signal->ReceiverOnly()));
    if (round % 2 == 0) {
      signal->MarkShuttingDown();
    } else {
      signal.reset();  // the last sender: the close
    }
    // A generous bound that only a lost wake-up exceeds.
    ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready) << "round " << round;
  }
}

TEST(ShutdownSignal, MovedFromAndAssignedSignalsKeepTheCountsRight) {
  std::optional<ShutdownSignal> a = ShutdownSignal::Create();
  ShutdownSignal b = std::move(*a);
  a.reset();  // the moved-from signal holds no side
  EXPECT_FALSE(b.IsClosed());
  ShutdownSignal other = ShutdownSignal::Create();
  const ShutdownSignal watcher = b.ReceiverOnly();
  b = other;  // releases b's sender, the last one of its state
  EXPECT_TRUE(watcher.IsClosed());
  EXPECT_FALSE(other.IsClosed());
}

}  // namespace
