// The transport manager and the factory against stand-in agents reached through an `ssh -D` SOCKS5
// forwarding of the loopback sshd: a fitting welcome connects, an older agent or number 7 is
// redeployed, an agent without the system connection is evicted and forcefully redeployed until the
// manager gives up, a drop stops the attempts until forced, a killed agent is redeployed.
#include "capturing_logger.h"
#include "daemon/toolagent/client/agent_client_factory.h"
#include "daemon/toolagent/client/agent_system_api.h"
#include "fake_agent.h"
#include "socks_tunnel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include <atomic>
#include <condition_variable>

namespace {

using namespace app::daemon::agent::client;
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
using quill::runtime::Task;

using capturing_logger::CapturingLogger;

const std::string kBuild = "3.11.0.89454";
const handshake::AgentHandshakeVersionNumber kExpected{0, "20231108", kBuild};

// The agent's side of "/system/connection", given how many system connections it has had before.
using SystemScript = std::function<void(WebSocket&, int)>;

// Fits, then holds the connection until the daemon or the agent's end closes it.
void FitsAndHolds(WebSocket& ws, int) {
  Write(ws, Welcome(kBuild));
  Read(ws);
  Read(ws);
}

// A stand-in agent: /status answers, "/system/connection" runs `script`; without a script the upgrade
// is answered 404, as an agent from before the system connection does.
class ScriptedAgent {
 public:
  explicit ScriptedAgent(SystemScript script = {})
      : agent_(
            [this](const Seen& seen) {
              if (seen.target != "/status") return Answer{404, "no"};
              return failStatus ? Answer{500, "broken"} : Answer{200, R"({"status":"ok","os":"Linux"})"};
            },
               script ? FakeAgent::WsHandler([this, script](WebSocket& ws, const Seen&) { script(ws, connections_++); }) : FakeAgent::WsHandler()) {}
  uint16_t port() const { return agent_.port(); }
  std::vector<Seen> seen() { return agent_.seen(); }
  std::atomic<bool> failStatus{false};

 private:
  std::atomic<int> connections_{0};
  FakeAgent agent_;
};

// Hands out the details of the agent port that `portFor(call)` names, through the tunnel; records the
// calls and counts the details given up.
class TestDeployer : public AgentDeployer {
 public:
  TestDeployer(std::shared_ptr<socks_tunnel::SocksTunnel> tunnel, std::function<uint16_t(int)> portFor)
      : tunnel_(std::move(tunnel)), portFor_(std::move(portFor)) {}
  Task<std::shared_ptr<const AgentConnection>> deployAgent(bool forceful) override {
    int call = 0;
    {
      std::lock_guard lock(mutex_);
      forceful_.push_back(forceful);
      call = static_cast<int>(forceful_.size());
    }
    auto details = std::make_shared<AgentConnection>();
    details->rest = AgentEndpoint{"127.0.0.1", portFor_(call)};
    details->authToken = shared::SecretText{"tok-" + std::to_string(call)};
    details->proxy = tunnel_->proxy();
    details->closeSshProcess = [this] { ++closed; };
    co_return details;
  }
  std::vector<bool> forceful() {
    std::lock_guard lock(mutex_);
    return forceful_;
  }
  std::atomic<int> closed{0};

 private:
  std::shared_ptr<socks_tunnel::SocksTunnel> tunnel_;
  std::function<uint16_t(int)> portFor_;
  std::mutex mutex_;
  std::vector<bool> forceful_;
};

class RecordingEvictor : public LegacyAgentEvictor {
 public:
  Task<void> requestLegacyAgentQuit(const AgentConnection& connection) override {
    std::lock_guard lock(mutex_);
    evicted_.push_back(connection.authToken ? connection.authToken->value : "");
    co_return;
  }
  std::vector<std::string> evicted() {
    std::lock_guard lock(mutex_);
    return evicted_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> evicted_;
};

const AgentClientTimings kQuick{{std::chrono::milliseconds(1), std::chrono::milliseconds(1), std::chrono::seconds(10)}, std::chrono::seconds(60)};

template <class F>
auto RunTask(F body) {
  return rt::RunBlocking(body, rt::Context(rt::dispatchers::Default()));
}

bool IsClosed(const AgentConnectionState& s) { return std::holds_alternative<state::Closed>(s); }
bool IsFailure(const AgentConnectionState& s) { return std::holds_alternative<state::ConnectionFailure>(s); }
bool IsConnected(const AgentConnectionState& s) { return std::holds_alternative<state::Connected>(s); }

Task<void> AwaitState(const AgentConnectionStateVar& var, bool (*predicate)(const AgentConnectionState&)) {
  co_await var.Watch().First(predicate);
}

// Waits until every task of the agent clients has ended (closed clients end theirs), so that no
// system connection outlives its test.
void AwaitClientTasksEnded() {
  rt::RunBlocking([]() -> Task<void> {
    while (true) {
      std::vector<rt::JobPtr> running;
      for (const auto& child : agentClientScope().job()->Children()) {
        if (!child->IsCompleted()) running.push_back(child);
      }
      if (running.empty()) co_return;
      for (const auto& child : running) co_await rt::Join(child);
    }
  });
}

struct Fixture {
  ~Fixture() {
    AwaitClientTasksEnded();
    if (::testing::Test::HasFailure()) {
      std::fprintf(stderr, "  ssh: %s\n", tunnel->output().c_str());
      for (const std::string& line : logger->withCauses()) std::fprintf(stderr, "  log: %s\n", line.c_str());
    }
  }
  explicit Fixture(std::function<uint16_t(int)> portFor)
      : tunnel(std::make_shared<socks_tunnel::SocksTunnel>()),
        logger(std::make_shared<CapturingLogger>()),
        deployer(std::make_shared<TestDeployer>(tunnel, std::move(portFor))),
        evictor(std::make_shared<RecordingEvictor>()) {}

  Task<std::shared_ptr<AgentClient>> create() {
    const handshake::AgentVersionChecker atLeast = handshake::checker::AtLeast{false};
    co_return co_await AgentClientFactoryFuncs::createAgentClient(logger, deployer, kExpected, atLeast, evictor, kQuick);
  }
  std::shared_ptr<DefaultAgentTransportManager> manager() {
    auto connections = std::make_shared<impl::AgentSystemConnectionManager>(logger, agentClientScope(), kExpected, handshake::checker::AtLeast{false});
    return std::make_shared<DefaultAgentTransportManager>(logger, deployer, agentClientScope(), DefaultAgentTransportFactory(logger), connections,
                                                          evictor, kQuick.transport);
  }

  std::shared_ptr<socks_tunnel::SocksTunnel> tunnel;
  std::shared_ptr<CapturingLogger> logger;
  std::shared_ptr<TestDeployer> deployer;
  std::shared_ptr<RecordingEvictor> evictor;
};

TEST(AgentTransportManager, AFittingAgentConnectsOnceAndTheClientRunsRequestsThroughTheTunnel) {
  ScriptedAgent agent(FitsAndHolds);
  Fixture f([&](int) { return agent.port(); });
  RunTask([&]() -> Task<void> {
    const std::shared_ptr<AgentClient> client = co_await f.create();
    EXPECT_TRUE(IsConnected(client->connectionState().Get()));
    std::function<Task<std::string>(AgentHttpClient&)> inside = [](AgentHttpClient&) -> Task<std::string> {
      const auto details = co_await AgentClient::getConnectionDetails();
      co_return details->authToken->value;
    };
    const std::string token = co_await client->executeRequest(inside);
    EXPECT_EQ(token, "tok-" + std::to_string(f.deployer->forceful().size())) << "the details of the connection in use";
    auto api = app::daemon::agent::endpoints::system::client::agentSystemApi(*client);
    const auto status = co_await api.status();
    EXPECT_EQ(status.status, app::daemon::toolagent::records::StatusResponse::Status::ok);
    client->close();
    co_await AwaitState(client->connectionState(), IsClosed);
    std::function<Task<int>(AgentHttpClient&)> never = [](AgentHttpClient&) -> Task<int> { co_return 0; };
    bool refused = false;
    try {
      co_await client->executeRequest(never);
    } catch (const AgentClosedException&) {
      refused = true;
    }
    EXPECT_TRUE(refused);
  });
  // One deployment (a loaded machine may add an attempt), none forceful; each given up once.
  EXPECT_THAT(f.deployer->forceful(), testing::Each(false));
  EXPECT_EQ(f.deployer->closed, static_cast<int>(f.deployer->forceful().size()));
  bool sawSystemConnection = false;
  for (const Seen& seen : agent.seen()) {
    EXPECT_THAT(seen.authorization, testing::MatchesRegex("Bearer tok-[0-9]+")) << seen.target;
    sawSystemConnection = sawSystemConnection || seen.target == "/system/connection";
  }
  EXPECT_TRUE(sawSystemConnection);
  EXPECT_EQ(f.logger->count("INFO Agent state Connecting -> Connected"), 1u);
  EXPECT_EQ(f.logger->count("INFO Reconnect job has completed"), 1u);
  EXPECT_THROW(RunTask([]() -> Task<void> { co_await AgentClient::getConnectionDetails(); }), quill::util::IllegalStateException);
}

TEST(AgentTransportManager, AnAgentThatDoesNotFitIsRedeployedUntilOneFits) {
  struct Case {
    std::string name;
    std::string firstWelcome;
  };
  for (const Case& c : {Case{"older", Welcome("3.10")}, Case{"number 7", Welcome(kBuild, false, 7)}}) {
    std::atomic<bool> told{false};
    ScriptedAgent agent([&](WebSocket& ws, int before) {
      if (told.exchange(true)) return FitsAndHolds(ws, before);
      Write(ws, c.firstWelcome);
      Read(ws);
      ws.close(websocket::close_code::normal);
    });
    Fixture f([&](int) { return agent.port(); });
    RunTask([&]() -> Task<void> {
      const std::shared_ptr<AgentClient> client = co_await f.create();
      EXPECT_TRUE(IsConnected(client->connectionState().Get())) << c.name;
      EXPECT_EQ(f.deployer->closed, static_cast<int>(f.deployer->forceful().size()) - 1) << c.name << ": the earlier details are given up";
      client->close();
      co_await AwaitState(client->connectionState(), IsClosed);
    });
    // Not forceful: the agent serves the system connection. A loaded machine may add an attempt.
    EXPECT_THAT(f.deployer->forceful(), testing::Each(false)) << c.name;
    EXPECT_GE(f.deployer->forceful().size(), 2u) << c.name;
    EXPECT_EQ(f.deployer->closed, static_cast<int>(f.deployer->forceful().size())) << c.name;
    EXPECT_TRUE(f.evictor->evicted().empty()) << c.name;
  }
}

TEST(AgentTransportManager, AnAgentWithoutTheSystemConnectionIsEvictedAndForcefullyRedeployedFiveTimesThenGivenUp) {
  ScriptedAgent agent;  // every upgrade of /system/connection is answered 404
  Fixture f([&](int) { return agent.port(); });
  std::string message;
  try {
    RunTask([&]() -> Task<void> { co_await f.create(); });
  } catch (const AgentFailure& failure) {
    message = failure.what();
    EXPECT_TRUE(std::holds_alternative<std::shared_ptr<const FatalDeploymentFailure>>(failure.reason()));
  }
  EXPECT_EQ(message, "Giving up: agent could not be (re)deployed after 5 forceful attempts");
  f.logger->awaitLine("INFO Reconnect job has completed");  // the factory closed the client it made
  EXPECT_EQ(f.deployer->forceful(), (std::vector<bool>{false, true, true, true, true, true}));
  // Each attempt's details are evicted by the next one; the last are closed by the clean-up.
  EXPECT_EQ(f.evictor->evicted(), (std::vector<std::string>{"tok-1", "tok-2", "tok-3", "tok-4", "tok-5"}));
  EXPECT_EQ(f.deployer->closed, 6);
  for (int attempt = 1; attempt <= 5; ++attempt) {
    EXPECT_EQ(f.logger->count("INFO Evicting legacy agent over RPC before forceful redeploy (attempt " + std::to_string(attempt) + ")"), 1u);
  }
  EXPECT_EQ(f.logger->count("ERROR Agent deployment failed with a fatal error, stop retries"), 1u);
  // The launch check's own failure repeats: warned once, then at debug.
  EXPECT_EQ(f.logger->count("WARN Agent deployment failed with a retryable error, retry"), 1u);
  EXPECT_EQ(f.logger->count("DEBUG Agent deployment failed with a repeated retryable error, retry"), 5u);
}

TEST(AgentTransportManager, ADropStopsTheAttemptsUntilForcedWhileIgnoringWaitersKeepWaiting) {
  std::atomic<bool> dropped{false};
  ScriptedAgent agent([&dropped](WebSocket& ws, int before) {
    if (dropped.load()) return FitsAndHolds(ws, before);
    Write(ws, Welcome(kBuild));
    Read(ws);
    dropped = true;
    Write(ws, R"({"type":"dropConnection"})");
    Read(ws);
  });
  Fixture f([&](int) { return agent.port(); });
  const auto manager = f.manager();
  impl::AgentClientImpl client(f.logger, manager);
  RunTask([&]() -> Task<void> {
    co_await AwaitState(manager->connectionState(), IsFailure);
    const auto failure = std::get<state::ConnectionFailure>(manager->connectionState().Get());
    EXPECT_TRUE(std::holds_alternative<DroppedByAgent>(failure.reason));
    std::function<Task<std::string>(AgentHttpClient&)> token = [](AgentHttpClient&) -> Task<std::string> {
      const auto details = co_await AgentClient::getConnectionDetails();
      co_return details->authToken->value;
    };
    std::string refused;
    try {
      co_await client.executeRequest(token);
    } catch (const AgentFailure& e) {
      refused = e.what();
    }
    EXPECT_EQ(refused, "Agent dropped connection");
    // A waiter inside ignoreFailures outlasts the failure and runs on the forced connection.
    auto scope = co_await rt::CurrentScope();
    auto waiting = [&client, token]() -> Task<std::string> {
      std::string got;
      std::function<Task<void>()> body = [&]() -> Task<void> { got = co_await client.executeRequest(token); };
      co_await AgentClientFuncs::ignoreFailures(body);
      co_return got;
    };
    auto waiter = scope.Async(waiting);
    const ConnectedTransport forced = co_await client.forceConnection();
    EXPECT_EQ(forced.connectionDetails->authToken->value, "tok-" + std::to_string(f.deployer->forceful().size()));
    const std::string waited = co_await waiter.Await();
    EXPECT_EQ(waited, forced.connectionDetails->authToken->value);
    EXPECT_EQ(f.deployer->closed, static_cast<int>(f.deployer->forceful().size()) - 1) << "the dropped connection's details are given up";
  });
  EXPECT_THAT(f.deployer->forceful(), testing::Each(false));
  EXPECT_EQ(f.logger->count("INFO Agent state Connected -> ConnectionFailure(DroppedByAgent)"), 1u);
  EXPECT_EQ(f.logger->count("INFO Agent state ConnectionFailure -> Connecting"), 1u);
  client.close();
  RunTask([&]() -> Task<void> { co_await AwaitState(manager->connectionState(), IsClosed); });
  EXPECT_EQ(f.deployer->closed, static_cast<int>(f.deployer->forceful().size()));
}

TEST(AgentTransportManager, AKilledAgentIsRedeployed) {
  auto first = std::make_unique<ScriptedAgent>(FitsAndHolds);
  ScriptedAgent second(FitsAndHolds);
  const uint16_t firstPort = first->port();
  Fixture f([&](int call) { return call == 1 ? firstPort : second.port(); });
  RunTask([&]() -> Task<void> {
    const std::shared_ptr<AgentClient> client = co_await f.create();
    const auto before = std::get<state::Connected>(client->connectionState().Get());
    EXPECT_EQ(before.connectionDetails->rest.port, firstPort);
    first.reset();  // the agent's process ends: its sockets close
    auto reconnected = [&before](const AgentConnectionState& s) {
      const auto* connected = std::get_if<state::Connected>(&s);
      return connected && connected->connectionDetails != before.connectionDetails;
    };
    const auto after = co_await client->connectionState().Watch().First(reconnected);
    EXPECT_EQ(std::get<state::Connected>(after).connectionDetails->rest.port, second.port());
    // Every connection but the live one is given up: the killed agent's, and any attempt's that a
    // loaded machine made fail on the way.
    EXPECT_EQ(f.deployer->closed, static_cast<int>(f.deployer->forceful().size()) - 1);
    client->close();
    co_await AwaitState(client->connectionState(), IsClosed);
  });
  EXPECT_THAT(f.deployer->forceful(), testing::Each(false)) << "a new run, not forceful";
  EXPECT_GE(f.deployer->forceful().size(), 2u);
  EXPECT_EQ(f.logger->count("INFO Agent state Connected -> Connecting"), 1u);
  EXPECT_EQ(f.deployer->closed, static_cast<int>(f.deployer->forceful().size()));
}

TEST(AgentTransportManager, AnAgentThatStopsAnsweringItsStatusIsReplaced) {
  ScriptedAgent first(FitsAndHolds);
  ScriptedAgent second(FitsAndHolds);
  Fixture f([&](int call) { return call == 1 ? first.port() : second.port(); });
  const auto manager = std::make_shared<DefaultAgentTransportManager>(
      f.logger, f.deployer, agentClientScope(), DefaultAgentTransportFactory(f.logger),
      std::make_shared<impl::AgentSystemConnectionManager>(f.logger, agentClientScope(), kExpected, handshake::checker::AtLeast{false}),
      f.evictor, AgentTransportTimings{std::chrono::milliseconds(1), std::chrono::milliseconds(1), std::chrono::milliseconds(5)});
  RunTask([&]() -> Task<void> {
    const ConnectedTransport before = co_await manager->awaitConnectedTransport();
    first.failStatus = true;  // the periodic check now gets 500
    auto replaced = [&before](const AgentConnectionState& s) {
      const auto* connected = std::get_if<state::Connected>(&s);
      return connected && connected->connectionDetails != before.connectionDetails;
    };
    const auto after = co_await manager->connectionState().Watch().First(replaced);
    EXPECT_EQ(std::get<state::Connected>(after).connectionDetails->rest.port, second.port());
    manager->close();
    co_await AwaitState(manager->connectionState(), IsClosed);
  });
  EXPECT_THAT(f.deployer->forceful(), testing::Each(false)) << "a new run from attempt 1, not forceful";
  EXPECT_GE(f.deployer->forceful().size(), 2u);
  EXPECT_EQ(f.logger->count("INFO Agent state Connected -> Connecting"), 1u);
  EXPECT_EQ(f.deployer->closed, static_cast<int>(f.deployer->forceful().size())) << "each connection is given up once";
}

TEST(AgentTransportManager, CancellingTheCreatorClosesTheClientItMade) {
  // A deployer that never finishes: the creator waits in its first connection.
  class StuckDeployer : public AgentDeployer {
   public:
    Task<std::shared_ptr<const AgentConnection>> deployAgent(bool) override {
      started.Complete(true);
      std::exception_ptr ended;
      try {
        co_await rt::AwaitCancellation();
      } catch (...) {
        // The cancellation is what this test waits for; it is recorded and passed on.
        ended = std::current_exception();
      }
      cancelled.Complete(true);
      std::rethrow_exception(ended);
    }
    rt::CompletableDeferred<bool> started;
    rt::CompletableDeferred<bool> cancelled;
  };
  auto deployer = std::make_shared<StuckDeployer>();
  auto logger = std::make_shared<CapturingLogger>();
  RunTask([&]() -> Task<void> {
    auto scope = co_await rt::CurrentScope();
    auto creating = [&]() -> Task<void> {
      const handshake::AgentVersionChecker atLeast = handshake::checker::AtLeast{false};
      const std::shared_ptr<LegacyAgentEvictor> evictor = std::make_shared<RecordingEvictor>();
      co_await AgentClientFactoryFuncs::createAgentClient(logger, deployer, kExpected, atLeast, evictor, kQuick);
    };
    auto creator = scope.Launch(creating);
    co_await deployer->started.Await();
    co_await rt::CancelAndJoin(creator);
    const bool cancelled = co_await deployer->cancelled.Await();
    EXPECT_TRUE(cancelled) << "closing the client cancels its reconnection task";
  });
  AwaitClientTasksEnded();
}

// An agent that takes a /status request and never answers it holds only that check: forcing the
// connection meanwhile gets the current transport at once.
TEST(AgentTransportManager, AStatusCheckThatNeverAnswersHoldsNoLock) {
  std::atomic<bool> hang{false};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  rt::CompletableDeferred<void> hanging;
  FakeAgent agent(
      [&](const Seen& seen) {
        if (seen.target != "/status") return Answer{404, "no"};
        if (hang) {
          hanging.Complete();
          released.wait();
        }
        return Answer{200, R"({"status":"ok","os":"Linux"})"};
      },
      [](WebSocket& ws, const Seen&) { FitsAndHolds(ws, 0); });
  Fixture f([&](int) { return agent.port(); });
  const auto manager = std::make_shared<DefaultAgentTransportManager>(
      f.logger, f.deployer, agentClientScope(), DefaultAgentTransportFactory(f.logger),
      std::make_shared<impl::AgentSystemConnectionManager>(f.logger, agentClientScope(), kExpected, handshake::checker::AtLeast{false}),
      f.evictor, AgentTransportTimings{std::chrono::milliseconds(1), std::chrono::milliseconds(1), std::chrono::milliseconds(5)});
  RunTask([&]() -> Task<void> {
    const ConnectedTransport before = co_await manager->awaitConnectedTransport();
    hang = true;
    co_await hanging.Await();
    // A failure guard, not a wait for anything: the answer is due at once.
    auto forcing = [&]() -> Task<ConnectedTransport> { co_return co_await manager->forceConnection(); };
    const auto forced = co_await rt::WithTimeoutOrNull(std::chrono::seconds(30), forcing);
    EXPECT_TRUE(forced.has_value()) << "forceConnection waited for the status check";
    if (forced) {
      EXPECT_EQ(forced->connectionDetails, before.connectionDetails);
    }
    release.set_value();
    manager->close();
    co_await AwaitState(manager->connectionState(), IsClosed);
  });
}

}  // namespace
