// The system connection against a stand-in agent: a fitting welcome keeps the agent and the socket, an
// older one is asked to update, number 7 and a first drop retry, a 404 on the upgrade means an older
// agent; while connected, a drop and the end of the socket reach the callbacks.
#include "capturing_logger.h"
#include "daemon/toolagent/client/system_connection.h"
#include "fake_agent.h"

#include <gmock/gmock.h>
#include <future>
#include <gtest/gtest.h>

namespace {

using namespace app::daemon::agent::client;
using namespace app::daemon::agent::client::impl;
namespace handshake = app::daemon::agent::handshake;
namespace shared = app::daemon::endpoints::runtime::shared;
namespace rt = quill::runtime;
namespace websocket = boost::beast::websocket;
using fake_agent::Answer;
using fake_agent::FakeAgent;
using fake_agent::Seen;
using fake_agent::Read;
using fake_agent::WebSocket;
using fake_agent::Welcome;
using fake_agent::Write;

using capturing_logger::CapturingLogger;

// The version the managers below are built with, checked by AtLeast: agents that report
// 3.11.0.89454 or 3.12 are kept, and one that reports 3.10 is asked to update.
const handshake::AgentHandshakeVersionNumber kExpected{0, "20231108", "3.11.0.89454"};

// What one call of Establish leaves behind. The ending stays empty unless the call waited for a
// callback, and agentGot holds just the frames that the script chose to keep.
struct Run {
  AgentSystemConnectionSetupResult result;
  std::vector<std::string> agentGot;
  std::vector<std::string> logs;
  std::string ending;  // "drop", or the text of the disconnection's failure
};

// Establishes against an agent that runs `script`; with `untilEnd`, also waits for a callback.
Run Establish(std::function<void(WebSocket&, std::vector<std::string>&)> script, bool untilEnd = false, bool webSockets = true) {
  // These stand outside the inner block because the agent's thread writes to them through
  // references until the agent is destroyed at the end of that block.
  std::mutex mutex;
  std::vector<std::string> agentGot;
  Run run;
  {
  // Without a WebSocket handler the upgrade request itself ends up at this 404, which is how the
  // test of an older agent gets its refusal.
  FakeAgent agent([](const Seen&) { return Answer{404, "no such route"}; },
                  webSockets ? FakeAgent::WsHandler([&](WebSocket& ws, const Seen&) {
                    std::vector<std::string> got;
                    try {
                      script(ws, got);
                    } catch (...) {
                      // The daemon closed the socket mid-script; what was read is kept.
                    }
                    std::lock_guard lock(mutex);
                    agentGot = got;
                  })
                             : FakeAgent::WsHandler());
  auto logger = std::make_shared<CapturingLogger>();
  AgentSystemConnectionManager manager(logger, rt::Scope(), kExpected, handshake::checker::AtLeast{false});
  AgentConnection details{{"127.0.0.1", agent.port()}, std::nullopt, shared::SecretText{"tok"}, std::nullopt, {}};
  auto client = DefaultAgentTransportFactory(nullptr).createHttpClient(details);
  // Copies share one result: the callbacks hold their own copies, and the Await below sees what
  // they complete.
  rt::CompletableDeferred<std::string> ended;
  AgentTransportSystemConnectionCallbacks callbacks{
      [ended](std::exception_ptr cause) -> rt::Task<void> {
        std::string text = "ended";
        // Rethrowing is the way to get at the text behind an exception_ptr. A null cause leaves
        // the text "ended".
        try {
          if (cause) std::rethrow_exception(cause);
        } catch (const std::exception& e) {
          text = e.what();
        }
        ended.Complete(text);
        co_return;
      },
      [ended]() -> rt::Task<void> {
        ended.Complete(std::string("drop"));
        co_return;
      }};
  rt::RunBlocking([&]() -> rt::Task<void> {
    run.result = co_await manager.establish(client, callbacks);
    // With `untilEnd` the script has to bring about a drop or a disconnection after the set-up;
    // otherwise this wait has no end.
    if (untilEnd) run.ending = co_await ended.Await();
    if (auto* connected = std::get_if<setup::Connected>(&run.result)) {
      // A connected job would go on for as long as the socket does, so it is cancelled when no
      // callback was awaited. With `untilEnd` it is left to finish by itself, and the join waits
      // for it either way.
      if (!untilEnd) connected->systemConnectionJob->Cancel();
      co_await rt::Join(connected->systemConnectionJob);
    }
  });
  run.logs = logger->withCauses();
  client->close();
  }  // the agent's threads have ended: its script is over
  // No lock is needed here, as the threads that wrote the vector are gone.
  run.agentGot = agentGot;
  return run;
}

TEST(AgentSystemConnection, AFittingAgentIsKeptAndToldSo) {
  const auto run = Establish([](WebSocket& ws, std::vector<std::string>& got) {
    // The agent speaks first: the daemon answers only once it has the welcome, so a script that
    // began with Read would wait in vain.
    Write(ws, Welcome("3.11.0.89454", true));
    got.push_back(Read(ws));
    ws.close(websocket::close_code::normal);
  }, true);
  EXPECT_TRUE(std::holds_alternative<setup::Connected>(run.result));
  // The script closes the socket without a dropConnection message, so the ending has to come from
  // the disconnection callback.
  EXPECT_NE(run.ending, "drop");
  // The welcome announced a concurrent connection, yet a fitting agent is not told to drop it. The
  // older agent in the next test announces the same and is told to.
  EXPECT_EQ(run.agentGot, std::vector<std::string>{R"({"type":"updateNotNeeded","dropConcurrentConnection":false})"});
  EXPECT_TRUE(run.logs.empty());
}

TEST(AgentSystemConnection, AnOlderAgentIsAskedToUpdate) {
  const auto run = Establish([](WebSocket& ws, std::vector<std::string>& got) {
    Write(ws, Welcome("3.10", true));
    got.push_back(Read(ws));
    ws.close(websocket::close_code::normal);
  });
  EXPECT_TRUE(std::holds_alternative<setup::RetryDeployment>(run.result));
  EXPECT_EQ(run.agentGot, std::vector<std::string>{R"({"type":"updateNeeded","dropConcurrentConnection":true})"});
  EXPECT_TRUE(run.logs.empty());
}

TEST(AgentSystemConnection, SetUpFailuresRetryWithAWarning) {
  struct Case {
    std::string first;
    std::string cause;
  };
  // The first case has a version that would fit and fails on its number alone; the second sends a
  // valid message of the wrong kind where the welcome belongs.
  for (const Case& c : {Case{Welcome("3.11.0.89454", false, 7), "Found deprecated version number 7"},
                        Case{R"({"type":"dropConnection"})", "Expected system connection welcome, got DropConnection"}}) {
    const auto run = Establish([&](WebSocket& ws, std::vector<std::string>&) {
      Write(ws, c.first);
      // Keeps the socket open until the daemon gives up, so the failure stems from the message and
      // not from a lost connection. When the daemon closes, the read throws and Establish catches
      // it.
      Read(ws);
    });
    EXPECT_TRUE(std::holds_alternative<setup::RetryDeployment>(run.result)) << c.cause;
    ASSERT_EQ(run.logs.size(), 1u) << c.cause;
    EXPECT_THAT(run.logs[0], testing::StartsWith("WARN Agent system connection setup failed | "));
    EXPECT_THAT(run.logs[0], testing::HasSubstr(c.cause));
  }
}

TEST(AgentSystemConnection, A404OnTheUpgradeIsAnOlderAgent) {
  // The empty script is never called: with WebSockets off the upgrade is answered by the plain
  // 404.
  const auto run = Establish({}, false, false);
  EXPECT_TRUE(std::holds_alternative<setup::TryLegacy>(run.result));
  EXPECT_TRUE(run.logs.empty());
}

TEST(AgentSystemConnection, WhileConnectedDropAndEndReachTheCallbacks) {
  const auto dropped = Establish(
      [](WebSocket& ws, std::vector<std::string>& got) {
        Write(ws, Welcome("3.12"));
        // Reading the daemon's answer first makes sure that the set-up is over, so what follows
        // reaches a connection already in use and not the wait for the welcome.
        got.push_back(Read(ws));
        Write(ws, R"({"type":"dropConnection"})");
        // Holds the socket open, so that the drop message is what ends the connection and not a
        // close from the agent's side.
        Read(ws);
      },
      true);
  EXPECT_EQ(dropped.ending, "drop");
  const auto closed = Establish(
      [](WebSocket& ws, std::vector<std::string>& got) {
        Write(ws, Welcome("3.12"));
        got.push_back(Read(ws));
        // The agent leaves without a drop message, which reaches the disconnection callback as a
        // failure of the incoming channel.
        ws.close(websocket::close_code::going_away);
      },
      true);
  EXPECT_THAT(closed.ending, testing::HasSubstr("Incoming channel closed"));
  const auto second = Establish(
      [](WebSocket& ws, std::vector<std::string>& got) {
        Write(ws, Welcome("3.12"));
        got.push_back(Read(ws));
        // A second welcome is a valid message at the wrong time: the connection ends with a
        // failure that quotes it, not with a drop.
        Write(ws, Welcome("3.12"));
        Read(ws);
      },
      true);
  EXPECT_THAT(second.ending, testing::StartsWith("Unexpected system connection welcome: Welcome(agentVersion="));
}

}  // namespace

// The manager's owner goes while the set-up waits for the welcome: the connection's job goes on with
// what it holds itself and never touches the freed manager.
TEST(AgentSystemConnection, ASetUpOutlivesItsManager) {
  // Holds the agent's welcome back until the manager is gone. The order is fixed: the upgrade
  // arrives, the manager is released, the promise is set, and only then is the welcome written.
  std::promise<void> freed;
  std::shared_future<void> managerGone = freed.get_future().share();
  rt::CompletableDeferred<void> upgraded;
  std::vector<std::string> agentGot;
  std::mutex mutex;
  FakeAgent agent([](const Seen&) { return Answer{404, "no such route"}; }, [&](WebSocket& ws, const Seen&) {
    upgraded.Complete();
    managerGone.wait();
    try {
      Write(ws, Welcome("3.10", true));
      const std::string got = Read(ws);
      std::lock_guard lock(mutex);
      agentGot.push_back(got);
      ws.close(websocket::close_code::normal);
    } catch (...) {
      // The daemon closed the socket first; what was read is kept.
    }
  });
  auto logger = std::make_shared<CapturingLogger>();
  // Held by a shared_ptr so that the test can let go of it in the middle of the set-up.
  auto manager = std::make_shared<AgentSystemConnectionManager>(logger, rt::Scope(), kExpected, handshake::checker::AtLeast{false});
  AgentConnection details{{"127.0.0.1", agent.port()}, std::nullopt, shared::SecretText{"tok"}, std::nullopt, {}};
  auto client = DefaultAgentTransportFactory(nullptr).createHttpClient(details);
  AgentTransportSystemConnectionCallbacks callbacks{[](std::exception_ptr) -> rt::Task<void> { co_return; },
                                                    []() -> rt::Task<void> { co_return; }};
  AgentSystemConnectionSetupResult result;
  rt::RunBlocking([&]() -> rt::Task<void> {
    auto both = [&](rt::Scope scope) -> rt::Task<void> {
      // The manager is captured by reference, not copied, so the reset below gives up the only
      // reference the test holds.
      auto establishing = [&]() -> rt::Task<AgentSystemConnectionSetupResult> { co_return co_await manager->establish(client, callbacks); };
      // Runs as a child task, which leaves this coroutine free to release the manager while the
      // set-up is under way.
      auto setUp = scope.Async(establishing);
      co_await upgraded.Await();
      manager.reset();
      freed.set_value();
      result = co_await setUp.Await();
    };
    co_await rt::CoroutineScope(both);
  });
  client->close();
  // The same result and reply as for the older agent above, which shows that the set-up ran its
  // full course after the manager was released.
  EXPECT_TRUE(std::holds_alternative<setup::RetryDeployment>(result));
  std::lock_guard lock(mutex);
  EXPECT_EQ(agentGot, std::vector<std::string>{R"({"type":"updateNeeded","dropConcurrentConnection":true})"});
}
