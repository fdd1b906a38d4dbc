/*
 * Exercises ConsumeAll and ConsumeEach: the order in which elements are handled, what a failing
 * block or handler does to the channels, and the state they are left in once the call ends.
 * RunTest drives the coroutine to completion on a test dispatcher before returning, so the
 * expectations after it see the final state. Channels inspected afterwards are declared outside
 * the coroutine, and the copies put into vectors refer to the same underlying channel.
 */
#include "kernel/util/async/channel_ext.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quill::util::channels {
namespace {

using namespace std::chrono_literals;
using runtime::Channel;
using runtime::Context;
using runtime::Scope;
using runtime::Task;

template <class F>
auto RunTest(F&& body) {
  return runtime::RunBlocking(std::forward<F>(body), Context(runtime::TestDispatcher::Create()));
}

TEST(ConsumeAllTest, NoChannelsRunsTheBlockInAChildScope) {
  bool child_ran = false;
  const int value = RunTest([&]() -> Task<int> {
    std::vector<AnyReceiveChannel> none;
    co_return co_await ChannelExtFuncs::ConsumeAll(none, [&](Scope scope) -> Task<int> {
      scope.Launch([&]() -> Task<void> {
        // The delay makes the child outlast the block's own co_return, so the flag is set in time
        // only if ConsumeAll waits for the scope's children.
        co_await runtime::Delay(1ms);
        child_ran = true;
      });
      co_return 7;
    });
  });
  EXPECT_EQ(value, 7);
  EXPECT_TRUE(child_ran);  // the scope waited for it
}

TEST(ConsumeAllTest, CancelsEveryChannelOnExitWithTheFailureAsCause) {
  Channel<int> ints(runtime::kUnlimited);
  Channel<std::string> texts(runtime::kUnlimited);
  ints.TrySend(1);
  EXPECT_THROW(RunTest([&]() -> Task<void> {
                 std::vector<AnyReceiveChannel> both{ints, texts};
                 co_await ChannelExtFuncs::ConsumeAll(both, []() -> Task<void> {
                   throw IllegalStateException("block failed");
                   // Never reached, but it makes the lambda a coroutine, so the exception surfaces
                   // when the task is awaited and not when the lambda is called.
                   co_return;
                 });
               }),
               IllegalStateException);
  const auto result = texts.TryReceive();
  ASSERT_TRUE(result.IsClosed());
  EXPECT_TRUE(runtime::IsCancellation(result.Cause()));
  // The channel's cause is a cancellation; the block's own exception is looked up along its chain
  // of causes.
  EXPECT_NE(FindCause<IllegalStateException>(result.Cause()), nullptr);
  EXPECT_TRUE(ints.TryReceive().IsClosed());  // cancelled: the buffered element is gone
}

TEST(ConsumeAllTest, NormalEndCancelsWithoutCause) {
  Channel<int> ch(runtime::kUnlimited);
  RunTest([&]() -> Task<void> {
    std::vector<AnyReceiveChannel> one{ch};
    co_await ChannelExtFuncs::ConsumeAll(one, []() -> Task<void> { co_return; });
  });
  const auto result = ch.TryReceive();
  ASSERT_TRUE(result.IsClosed());
  EXPECT_TRUE(runtime::IsCancellation(result.Cause()));
  // Even a normal end closes the channel with a cancellation. What sets it apart from a failure is
  // that no further cause lies beneath it.
  EXPECT_EQ(quill::util::CauseOf(result.Cause()), nullptr);
}

TEST(ConsumeEachTest, EarlierChannelHasPriorityWhenBothAreReady) {
  std::vector<std::string> handled;
  RunTest([&]() -> Task<void> {
    Channel<std::string> first(runtime::kUnlimited), second(runtime::kUnlimited);
    for (int i = 0; i < 3; ++i) {
      first.TrySend("a" + std::to_string(i));
      second.TrySend("b" + std::to_string(i));
    }
    // Both channels are filled and closed before consuming starts, so each has an element ready
    // until first runs dry. A fair choice between them would mix the a and b values.
    first.Close();
    second.Close();
    std::vector<Channel<std::string>> channels{first, second};
    co_await ChannelExtFuncs::ConsumeEach(channels, [&](std::string v) { handled.push_back(v); });
  });
  EXPECT_EQ(handled, (std::vector<std::string>{"a0", "a1", "a2", "b0", "b1", "b2"}));
}

TEST(ConsumeEachTest, InterleavesWhenTheFirstHasNothingReadyAndReturnsWhenAllAreDrained) {
  std::vector<std::string> handled;
  RunTest([&](Scope scope) -> Task<void> {
    Channel<std::string> first, second(runtime::kUnlimited);
    // b0 is ready at once, a0 arrives after 1ms and b1 after 2ms, so the handled order follows
    // arrival even though first has priority.
    second.TrySend("b0");
    scope.Launch([first]() -> Task<void> {
      co_await runtime::Delay(1ms);
      co_await first.Send("a0");
      first.Close(runtime::MakeError<IllegalStateException>("first failed"));  // a failed channel only drops out
    });
    scope.Launch([second]() -> Task<void> {
      co_await runtime::Delay(2ms);
      co_await second.Send("b1");
      second.Close();
    });
    std::vector<Channel<std::string>> channels{first, second};
    co_await ChannelExtFuncs::ConsumeEach(channels, [&](std::string v) -> Task<void> {
      handled.push_back(v);
      co_return;
    });
  });
  EXPECT_EQ(handled, (std::vector<std::string>{"b0", "a0", "b1"}));
}

TEST(ConsumeEachTest, HandlerFailureCancelsTheChannelsAndReachesTheCaller) {
  Channel<int> first(runtime::kUnlimited), second(runtime::kUnlimited);
  first.TrySend(1);
  second.TrySend(2);
  EXPECT_THROW(RunTest([&]() -> Task<void> {
                 std::vector<Channel<int>> channels{first, second};
                 co_await ChannelExtFuncs::ConsumeEach(channels, [](int) -> Task<void> {
                   throw IllegalArgumentException("handler failed");
                   co_return;
                 });
               }),
               IllegalArgumentException);
  // The handler throws on the 1 from first, so 2 was still buffered in second. Finding it closed
  // shows that the failure also cancels channels whose elements were never handled.
  EXPECT_TRUE(second.TryReceive().IsClosed());
  EXPECT_TRUE(second.IsClosedForSend());
}

}  // namespace
}  // namespace quill::util::channels
