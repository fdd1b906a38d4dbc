#include "kernel/runtime/resume_batch.h"
#include "kernel/runtime/scope.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

namespace quill::runtime {
namespace {

// A dispatcher that counts the work handed to it and runs it on a test dispatcher.
class CountingDispatcher final : public Dispatcher {
 public:
  void Dispatch(std::function<void()> work) override {
    ++dispatched;
    queue->Dispatch(std::move(work));
  }
  std::string Name() const override { return "counting"; }
  std::shared_ptr<TestDispatcher> queue = TestDispatcher::Create();
  int dispatched = 0;
};

// Tasks that wait for `go` on a dispatcher, each counting its resumption.
void LaunchWaiters(const std::shared_ptr<CountingDispatcher>& on, int count, const CompletableDeferred<void>& go,
                   std::atomic<int>& resumed) {
  Scope scope = MakeScope(Context(on));
  for (int i = 0; i < count; ++i) {
    scope.Launch([go, &resumed]() -> Task<void> {
      co_await go.Await();
      ++resumed;
    });
  }
  on->queue->RunUntilIdle();
  on->dispatched = 0;
}

TEST(ResumeBatchTest, HoldsResumptionsAndHandsThemOverWithOneWorkPerDispatcher) {
  auto first = std::make_shared<CountingDispatcher>();
  auto second = std::make_shared<CountingDispatcher>();
  CompletableDeferred<void> goFirst, goSecond;
  std::atomic<int> resumedFirst{0}, resumedSecond{0};
  LaunchWaiters(first, 3, goFirst, resumedFirst);
  LaunchWaiters(second, 1, goSecond, resumedSecond);
  {
    ResumeBatch batch;
    goFirst.Complete();
    EXPECT_EQ(batch.held(), 3u);
    EXPECT_EQ(first->dispatched, 0);
    batch.Flush();
    EXPECT_EQ(first->dispatched, 1);
    goSecond.Complete();  // the batch stays open after a flush
    EXPECT_EQ(second->dispatched, 0);
  }
  EXPECT_EQ(second->dispatched, 1);
  EXPECT_EQ(resumedFirst.load() + resumedSecond.load(), 0);
  // The one piece resumes one task in place and hands the others to the dispatcher again, from there.
  first->queue->RunUntilIdle();
  second->queue->RunUntilIdle();
  EXPECT_EQ(resumedFirst.load(), 3);
  EXPECT_EQ(resumedSecond.load(), 1);
  EXPECT_EQ(first->dispatched, 3);
  EXPECT_EQ(second->dispatched, 1);
}

TEST(ResumeBatchTest, ATaskWhoseDispatcherNoLongerRunsWorkIsCancelledAndEndsHere) {
  auto stopped = SingleThreadDispatcher::Create("stopped");
  CompletableDeferred<void> go;
  std::atomic<bool> waiting{false}, passed{false};
  Scope scope = MakeScope(Context(TestDispatcher::Create()), JobKind::kFailing);
  JobPtr waiter = scope.Launch(
      [&, go]() -> Task<void> {
        waiting = true;
        co_await go.Await();
        co_await Yield();  // the resumed task is cancelled by now: it ends here
        passed = true;
      },
      LaunchOptions(Context(stopped), Start::kUndispatched));
  ASSERT_TRUE(waiting.load());
  stopped->Join();
  {
    ResumeBatch batch;
    go.Complete();
    EXPECT_FALSE(waiter->IsCompleted());
  }
  EXPECT_TRUE(waiter->IsCompleted());
  EXPECT_TRUE(waiter->IsCancelled());
  EXPECT_FALSE(passed.load());
}

}  // namespace
}  // namespace quill::runtime
