// Children of the daemon and their replayable output: line splitting, the replay window, the producer
// waiting for a slow reader, the environment laid over the daemon's and the start failure.

#include "daemon/openssh/impl/child_process.h"
#include "daemon/openssh/impl/input_stream_flow.h"
#include "daemon/openssh/impl/shared_flow.h"

#include <gtest/gtest.h>

#include <sstream>

namespace app::daemon::openssh::impl {
namespace {

namespace rt = quill::runtime;

template <class F>
auto runIn(F body) {
  return rt::RunBlocking(body, rt::Context(rt::dispatchers::Default()));
}

// The lines of `printf <format>` as the line stream gives them.
std::vector<std::string> linesOf(const std::string& format) {
  auto body = [format]() -> rt::Task<std::vector<std::string>> {
    auto inScope = [format](rt::Scope scope) -> rt::Task<std::vector<std::string>> {
      const ProcessDescription description{{"printf", format}, {}, false};
      auto child = startProcess(description);
      InputStreamRepeatableFlow flow(scope, "printf", child->takeOutput());
      auto lines = co_await flow.stringFlow().flow().ToList();
      co_await child->awaitExit();
      co_return lines;
    };
    co_return co_await rt::CoroutineScope(inScope);
  };
  return runIn(body);
}

TEST(InputStreamRepeatableFlow, SplitsLinesAtLfAndCrLf) {
  using V = std::vector<std::string>;
  EXPECT_EQ(linesOf(""), V{});
  EXPECT_EQ(linesOf("a\\nb"), (V{"a", "b"}));
  EXPECT_EQ(linesOf("a\\n"), V{"a"});
  EXPECT_EQ(linesOf("a\\r\\nb\\r\\n"), (V{"a", "b"}));
  EXPECT_EQ(linesOf("a\\rb\\n"), V{"a\rb"});
  EXPECT_EQ(linesOf("\\n\\n"), (V{"", ""}));
  EXPECT_EQ(linesOf("caf\\303\\251 \\377x\\n"), V{"caf\xC3\xA9 \xEF\xBF\xBDx"});
}

TEST(FinishMarkedSharedFlow, LateReaderGetsTheReplayWindowThenTheEnd) {
  auto body = []() -> rt::Task<void> {
    FinishMarkedSharedFlow<int> flow(50);
    for (int i = 1; i <= 60; ++i) co_await flow.onNext(i);  // no reader: never waits
    co_await flow.onFinish();
    const auto late = co_await flow.flow().ToList();
    std::vector<int> expected;
    for (int i = 12; i <= 60; ++i) expected.push_back(i);
    EXPECT_EQ(late, expected);  // 49 values; the end marker takes the fiftieth place
  };
  runIn(body);
}

TEST(FinishMarkedSharedFlow, ProducerWaitsForTheSlowestReaderAndLosesNothing) {
  auto body = []() -> rt::Task<void> {
    auto inScope = [](rt::Scope scope) -> rt::Task<void> {
      FinishMarkedSharedFlow<int> flow(3);
      rt::CompletableDeferred<void> subscribed;
      rt::CompletableDeferred<void> release;
      auto slow = [flow, subscribed, release]() -> rt::Task<std::vector<int>> {
        std::vector<int> seen;
        co_await flow.flow().Collect([&](int v) -> rt::Task<void> {
          if (v == 0) {
            subscribed.Complete();
            co_await release.Await();
          }
          seen.push_back(v);
        });
        co_return seen;
      };
      co_await flow.onNext(0);
      auto reader = scope.Async(slow);
      co_await subscribed.Await();
      rt::StateVar<int> published{0};
      auto produce = [flow, published]() -> rt::Task<void> {
        for (int i = 1; i <= 10; ++i) {
          co_await flow.onNext(i);
          published.Set(i);
        }
        co_await flow.onFinish();
      };
      auto producer = scope.Launch(produce);
      // The reader holds value 0: the producer gets a window (3 values) ahead of it and then waits.
      co_await published.Watch().First([](int n) { return n >= 3; });
      for (int i = 0; i < 20; ++i) co_await rt::Yield();
      EXPECT_EQ(published.Get(), 3);
      release.Complete();
      co_await rt::Join(producer);
      std::vector<int> all;
      for (int i = 0; i <= 10; ++i) all.push_back(i);
      EXPECT_EQ(co_await reader.Await(), all);
    };
    co_await rt::CoroutineScope(inScope);
  };
  runIn(body);
}

TEST(ChildProcess, MissingProgramIsAStartFailureWithTheErrorNumber) {
  try {
    const ProcessDescription missing{{"/no/such/program"}, {}, false};
    startProcess(missing);
    FAIL() << "started";
  } catch (const ProcessStartException& failure) {
    EXPECT_EQ(failure.error, ENOENT);
    EXPECT_EQ(std::string(failure.what()).rfind("Exec failed, error: 2 ", 0), 0u);
  }
}

TEST(ChildProcess, EnvironmentIsLaidOverTheDaemonsAndErrorsCanBeMerged) {
  auto body = []() -> rt::Task<void> {
    ::setenv("VELMORA_TEST_INHERITED", "inherited", 1);
    const ProcessDescription description{{"sh", "-c", "echo $VELMORA_TEST_INHERITED $VELMORA_TEST_ADDED; echo err >&2"},
                                         {{"VELMORA_TEST_ADDED", "added"}},
                                         true};
    auto child = startProcess(description);
    EXPECT_EQ(child->takeErrorOutput(), -1);
    const int out = child->takeOutput();
    std::string text;
    char buffer[64];
    ssize_t n;
    while ((n = ::read(out, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
    ::close(out);
    EXPECT_EQ(text, "inherited added\nerr\n");
    co_await child->awaitExit();
  };
  runIn(body);
}

}  // namespace
}  // namespace app::daemon::openssh::impl
