// Children of the daemon and their replayable output: line splitting, the replay window, the producer
// waiting for a slow reader, the release of what no reader needs, the environment laid over the
// daemon's and the start failure.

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

// Values whose release a test can see: the flow carries shared pointers, the test keeps weak ones.
struct TrackedValues {
  std::vector<std::weak_ptr<int>> values;
  std::shared_ptr<int> make(int value) {
    auto made = std::make_shared<int>(value);
    values.push_back(made);
    return made;
  }
  // The values that something (the flow) still holds.
  std::vector<int> held() const {
    std::vector<int> held;
    for (const auto& value : values) {
      if (auto alive = value.lock()) held.push_back(*alive);
    }
    return held;
  }
};

std::vector<int> range(int from, int to) {
  std::vector<int> values;
  for (int i = from; i < to; ++i) values.push_back(i);
  return values;
}

TEST(FinishMarkedSharedFlow, WithoutReadersHoldsOnlyTheReplayWindow) {
  struct Case {
    size_t replay;
    size_t buffer;
    int published;
  };
  for (const Case c : {Case{0, 100, 10}, Case{1, 100, 10}, Case{3, 0, 10}, Case{3, 100, 2}, Case{5, 5, 30}}) {
    SCOPED_TRACE(::testing::Message() << "replay " << c.replay << ", buffer " << c.buffer << ", " << c.published << " values");
    auto body = [c]() -> rt::Task<void> {
      FinishMarkedSharedFlow<std::shared_ptr<int>> flow(c.replay, c.buffer);
      TrackedValues tracked;
      for (int i = 0; i < c.published; ++i) co_await flow.onNext(tracked.make(i));
      const auto replayed = range(std::max(0, c.published - static_cast<int>(c.replay)), c.published);
      EXPECT_EQ(tracked.held(), replayed);
      if (replayed.empty()) co_return;
      std::vector<int> late;
      for (const auto& value : co_await flow.flow().Take(replayed.size()).ToList()) late.push_back(*value);
      EXPECT_EQ(late, replayed);
    };
    runIn(body);
  }
}

TEST(FinishMarkedSharedFlow, HoldsWhatAReaderHasNotTakenAndReleasesItOnceTaken) {
  auto body = []() -> rt::Task<void> {
    auto inScope = [](rt::Scope scope) -> rt::Task<void> {
      FinishMarkedSharedFlow<std::shared_ptr<int>> flow(1, 100);
      TrackedValues tracked;
      rt::CompletableDeferred<void> holding;
      rt::CompletableDeferred<void> release;
      auto reader = [flow, holding, release]() -> rt::Task<std::vector<int>> {
        std::vector<int> seen;
        co_await flow.flow().Collect([&](std::shared_ptr<int> value) -> rt::Task<void> {
          seen.push_back(*value);
          value.reset();
          if (seen.back() == 0) {
            holding.Complete();
            co_await release.Await();
          }
        });
        co_return seen;
      };
      co_await flow.onNext(tracked.make(0));
      auto read = scope.Async(reader);
      co_await holding.Await();
      for (int i = 1; i <= 10; ++i) co_await flow.onNext(tracked.make(i));
      // The reader has taken 0 (now outside the replay window); 1 to 10 wait for it in the flow.
      EXPECT_EQ(tracked.held(), range(1, 11));
      release.Complete();
      co_await flow.onFinish();
      EXPECT_EQ(co_await read.Await(), range(0, 11));
      // Everything is taken and the end marker fills the replay window.
      EXPECT_EQ(tracked.held(), std::vector<int>{});
      EXPECT_EQ((co_await flow.flow().ToList()).size(), 0u);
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
