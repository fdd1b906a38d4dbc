// The idle close and the counted sections of the agent client, in virtual time: a client nobody uses
// closes itself a full idle delay after the last section ended, never while a section runs; a failing
// section still counts down.
#include "capturing_logger.h"
#include "daemon/toolagent/client/agent_client.h"
#include "fixed_transport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using namespace app::daemon::agent::client;
using fixed_transport::FixedTransport;
namespace rt = quill::runtime;
using quill::runtime::Task;

using capturing_logger::CapturingLogger;

struct IdleFixture {
  IdleFixture() : dispatcher(rt::TestDispatcher::Create()), scope(rt::MakeScope(rt::Context(dispatcher))) {
    transport = std::make_shared<FixedTransport>(nullptr);
    client = std::make_unique<impl::AgentClientImpl>(logger, transport, std::chrono::seconds(60), scope);
    dispatcher->RunCurrent();
  }
  ~IdleFixture() {
    client.reset();
    dispatcher->RunUntilIdle();  // the cancelled idle watch ends
  }
  // Starts a section that lasts until `gate` is completed (with true: returns; false: fails).
  rt::JobPtr section(rt::CompletableDeferred<bool> gate, std::string name) {
    auto body = [this, gate, name]() -> Task<void> {
      std::function<Task<void>()> inner = [gate]() -> Task<void> {
        const bool fine = co_await gate.Await();
        if (!fine) throw quill::util::IllegalArgumentException("section failed");
      };
      co_await client->nonClosable<void>(name, inner);
    };
    auto job = scope.Launch(body);
    dispatcher->RunCurrent();
    return job;
  }
  std::vector<std::string> idleLines() {
    std::vector<std::string> idle;
    for (const std::string& line : logger->take()) {
      if (line.find("Agent client is") != std::string::npos) idle.push_back(line);
    }
    return idle;
  }

  std::shared_ptr<CapturingLogger> logger = std::make_shared<CapturingLogger>();
  std::shared_ptr<rt::TestDispatcher> dispatcher;
  rt::Scope scope;
  std::shared_ptr<FixedTransport> transport;
  std::unique_ptr<impl::AgentClientImpl> client;
};

TEST(AgentClientIdle, AnUnusedClientClosesAfterTheFullIdleDelay) {
  IdleFixture f;
  EXPECT_EQ(f.idleLines(), std::vector<std::string>{"DEBUG Agent client is idle. Waiting 1m"});
  f.dispatcher->AdvanceTimeBy(std::chrono::seconds(59));
  EXPECT_FALSE(f.transport->closed);
  f.dispatcher->AdvanceTimeBy(std::chrono::seconds(1));
  EXPECT_TRUE(f.transport->closed);
  EXPECT_EQ(f.idleLines(), std::vector<std::string>{"INFO Agent client is idle. Closing"});
  EXPECT_TRUE(std::holds_alternative<state::Closed>(f.client->connectionState().Get()));
}

TEST(AgentClientIdle, OverlappingSectionsHoldTheClientOpenAndTheWaitRestartsInFull) {
  IdleFixture f;
  f.idleLines();
  f.dispatcher->AdvanceTimeBy(std::chrono::seconds(50));
  rt::CompletableDeferred<bool> first;
  rt::CompletableDeferred<bool> second;
  f.section(first, "first");
  EXPECT_EQ(f.client->activeUsages().Get(), 1);
  f.section(second, "second");
  EXPECT_EQ(f.client->activeUsages().Get(), 2);
  f.dispatcher->AdvanceTimeBy(std::chrono::minutes(5));
  EXPECT_FALSE(f.transport->closed) << "a running section keeps the client open";
  first.Complete(true);
  f.dispatcher->RunCurrent();
  EXPECT_EQ(f.client->activeUsages().Get(), 1);
  f.dispatcher->AdvanceTimeBy(std::chrono::minutes(5));
  EXPECT_FALSE(f.transport->closed);
  second.Complete(false);  // a failing section counts down as well
  f.dispatcher->RunCurrent();
  EXPECT_EQ(f.client->activeUsages().Get(), 0);
  f.dispatcher->AdvanceTimeBy(std::chrono::seconds(59));
  EXPECT_FALSE(f.transport->closed) << "the wait starts anew, in full";
  f.dispatcher->AdvanceTimeBy(std::chrono::seconds(1));
  EXPECT_TRUE(f.transport->closed);
  EXPECT_THAT(f.idleLines(), testing::ElementsAre("DEBUG Agent client is active. has 1 usages", "DEBUG Agent client is active. has 2 usages",
                                                  "DEBUG Agent client is active. has 1 usages", "DEBUG Agent client is idle. Waiting 1m",
                                                  "INFO Agent client is idle. Closing"));
}

TEST(AgentClientIdle, SectionsLogTheirStartAndEndAndPassTheBlocksOutcome) {
  IdleFixture f;
  f.logger->take();
  std::optional<int> value;
  std::string failure;
  auto body = [&]() -> Task<void> {
    std::function<Task<int>()> seven = []() -> Task<int> { co_return 7; };
    value = co_await f.client->nonClosable<int>("answer", seven);
    std::function<Task<int>()> fails = []() -> Task<int> {
      co_await rt::EnsureActive();
      throw quill::util::IllegalArgumentException("bad block");
    };
    try {
      co_await f.client->nonClosable<int>("failing", fails);
    } catch (const quill::util::IllegalArgumentException& e) {
      failure = e.what();
    }
  };
  f.scope.Launch(body);
  f.dispatcher->RunCurrent();
  EXPECT_EQ(value, 7);
  EXPECT_EQ(failure, "bad block");
  EXPECT_EQ(f.client->activeUsages().Get(), 0);
  const auto lines = f.logger->take();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_THAT(lines[0], testing::MatchesRegex("DEBUG Entering nonClosable section [0-9a-f]{32}\\. Name=answer"));
  const std::string id = lines[0].substr(std::string("DEBUG Entering nonClosable section ").size(), 32);
  EXPECT_THAT(lines, testing::Contains("DEBUG nonClosable section finished " + id));
}

TEST(AgentClientIdle, AClosedClientStillCountsItsSectionDown) {
  IdleFixture f;
  rt::CompletableDeferred<bool> gate;
  f.section(gate, "held");
  f.client->close();
  f.dispatcher->RunCurrent();
  EXPECT_TRUE(f.transport->closed);
  gate.Complete(true);
  f.dispatcher->RunCurrent();
  EXPECT_EQ(f.client->activeUsages().Get(), 0);
}

}  // namespace
