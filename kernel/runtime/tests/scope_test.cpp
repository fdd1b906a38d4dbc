#include "kernel/runtime/scope.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

namespace quill::runtime {
namespace {

using namespace std::chrono_literals;

Task<int> Add(int a, int b) { co_return a + b; }

TEST(TaskTest, AwaitedTasksRunInline) {
  const int result = RunBlocking([]() -> Task<int> {
    const int x = co_await Add(1, 2);
    co_return x + co_await Add(3, 4);
  });
  EXPECT_EQ(result, 10);
}

TEST(TaskTest, FailureReachesTheAwaiter) {
  EXPECT_THROW(RunBlocking([]() -> Task<void> {
                 co_await Add(1, 1);
                 throw quill::util::IllegalArgumentException("bad");
               }),
               quill::util::IllegalArgumentException);
}

TEST(ScopeTest, ScopeWaitsForChildren) {
  auto test = TestDispatcher::Create();
  std::vector<std::string> log;
  RunBlocking(
      [&](Scope) -> Task<void> {
        co_await CoroutineScope([&](Scope scope) -> Task<void> {
          scope.Launch([&]() -> Task<void> {
            co_await Delay(10ms);
            log.push_back("child");
          });
          log.push_back("body");
          co_return;
        });
        log.push_back("after");
      },
      Context(test));
  EXPECT_EQ(log, (std::vector<std::string>{"body", "child", "after"}));
  EXPECT_EQ(test->Now(), Duration(10ms));
}

}  // namespace
}  // namespace quill::runtime
