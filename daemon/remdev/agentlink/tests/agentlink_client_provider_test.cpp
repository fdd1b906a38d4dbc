// The shared agent client per SSH connection handle: one creation and one deployment however many
// callers come at once, the entries' numbers, a failed creation, the last waiter cancelled, a closed
// client replaced, the activities run once per client and the stage stream. The clients are the tool
// agent's real client over a transport that runs the provider's deployer once per connection.

#include "applib/logger/recording_logger.h"
#include "applib/os/tests/scoped_environment.h"
#include "daemon/endpoints/ssh/ssh_api.h"
#include "daemon/remdev/agentlink/agent_deployer.h"
#include "daemon/remdev/agentlink/client_provider.h"
#include "daemon/toolagent/client/agent_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

namespace app::daemon::endpoints::remDev::server {
namespace {

namespace rt = quill::runtime;
namespace client = app::daemon::agent::client;
namespace deploy = app::daemon::agent::deploy;

// The transport of a test client: its state, which the maker below sets from the deployer's outcome.
class ScriptedTransport final : public client::AgentTransportManager {
 public:
  const client::AgentConnectionStateVar& connectionState() const override { return state; }
  rt::Task<client::ConnectedTransport> awaitConnectedTransport() override { co_return co_await client::impl::awaitConnected(state); }
  rt::Task<client::ConnectedTransport> forceConnection() override { co_return co_await client::impl::awaitConnected(state); }
  rt::Task<void> checkResponding() override { co_return; }
  void close() override { state.Set(client::state::Closed{}); }
  client::AgentConnectionStateVar state{client::state::Connecting{}};
};

class ForwardingProcess final : public app::ssh::SshProcess {
 public:
  rt::Task<int32_t> awaitFinished() override { co_return 0; }
  void close(bool) override {}
  rt::Task<void> closeInput() override { co_return; }
  void consumeInput(std::istream&) override {}
  void consumeInput(std::span<const uint8_t>) override {}
  std::optional<int32_t> getDynamicForwardingPort() const override { return 39555; }
  rt::Flow<std::string> getErrorOutput() const override { return rt::FlowOf<std::string>({}); }
  std::string getId() const override { return "p"; }
  rt::Flow<std::string> getOutput() const override { return rt::FlowOf<std::string>({}); }
};

class CountingActivity final : public AgentConnectionActivity {
 public:
  rt::Task<void> runActivity(std::shared_ptr<AgentClient>, app::daemon::openssh::ConnectionInfo connection) override {
    {
      std::lock_guard lock(mutex);  // the activities of different clients run at the same time
      hosts.push_back(connection.host);
    }
    runs.Update([](int n) { return n + 1; });
    co_return;
  }
  std::string simpleName() const override { return "CountingActivity"; }
  rt::StateVar<int> runs{0};
  std::mutex mutex;
  std::vector<std::string> hosts;
};

class FailingActivity final : public AgentConnectionActivity {
 public:
  rt::Task<void> runActivity(std::shared_ptr<AgentClient>, app::daemon::openssh::ConnectionInfo) override {
    throw quill::util::IllegalStateException("activity broke");
    co_return;
  }
  std::string simpleName() const override { return "FailingActivity"; }
};

// Records like its base and counts the error lines, so that a test can wait for one.
class CountingLogger final : public app::logger::RecordingLogger {
 public:
  using Logger::log;
  void log(const app::logger::LogMessage& message) override {
    RecordingLogger::log(message);
    if (message.level == app::logger::Level::ERROR) errors.Update([](int n) { return n + 1; });
  }
  rt::StateVar<int> errors{0};
};

struct Fixture {
  std::shared_ptr<CountingLogger> logger = std::make_shared<CountingLogger>();
  std::shared_ptr<app::daemon::endpoints::ssh::SshConnectionRegistry> connections = std::make_shared<app::daemon::endpoints::ssh::SshConnectionRegistry>();
  std::shared_ptr<app::daemon::endpoints::ssh::WebSocketPromptHandlerRegistry> prompts =
      std::make_shared<app::daemon::endpoints::ssh::WebSocketPromptHandlerRegistry>();
  std::shared_ptr<CountingActivity> activity = std::make_shared<CountingActivity>();
  rt::Scope scope = rt::MakeScope(rt::Context(rt::dispatchers::Default()), rt::JobKind::kSupervising, "provider test");
  std::atomic<int> deployRuns{0};
  // Each deploy run waits for this gate, then yields the outcome.
  rt::CompletableDeferred<void> gate;
  rt::CompletableDeferred<void> deployStarted;
  rt::CompletableDeferred<void> deployCancelled;
  std::function<deploy::DaemonAgentDeployResult()> outcome = [] {
    return deploy::DaemonAgentDeployResult(deploy::deploy_result::Deployed{
        std::make_shared<ForwardingProcess>(),
        deploy::DaemonConnectionDetails{deploy::listen_on::Uds{"/r"}, deploy::listen_on::Tcp{"127.0.0.1", 41000}, "tok"}});
  };
  std::shared_ptr<DaemonAgentClientProvider> provider;

  Fixture(std::vector<std::shared_ptr<AgentConnectionActivity>> activities = {}) {
    gate.Complete();
    if (activities.empty()) activities.push_back(activity);
    AgentClientProviderSeams seams;
    seams.logger = logger;
    seams.deployRun = [this](const app::daemon::openssh::ConnectionInfo&, std::shared_ptr<app::daemon::openssh::SshPromptHandler>) -> AgentDeployRun {
      return [this](std::shared_ptr<SshOutputDumpSink>, bool, std::function<void()> onDeploying) -> rt::Task<deploy::DaemonAgentDeployResult> {
        ++deployRuns;
        onDeploying();
        deployStarted.Complete();
        try {
          co_await gate.Await();
        } catch (const rt::CancellationException&) {
          deployCancelled.Complete();
          throw;
        }
        co_return outcome();
      };
    };
    seams.makeClient = [this](AgentClientMakerArgs args) -> rt::Task<std::shared_ptr<AgentClient>> {
      auto transport = std::make_shared<ScriptedTransport>();
      auto made = std::make_shared<client::impl::AgentClientImpl>(logger, transport, std::chrono::hours(1), scope);
      while (true) {
        std::exception_ptr failure;
        try {
          std::shared_ptr<const AgentConnection> connection = co_await args.deployer->deployAgent(false);
          transport->state.Set(client::state::Connected{nullptr, connection, nullptr});
          co_return made;
        } catch (const client::RetryableDeploymentFailure&) {
          continue;
        } catch (const client::FatalDeploymentFailure& fatal) {
          failure = std::make_exception_ptr(client::AgentFailure(std::make_shared<const client::FatalDeploymentFailure>(fatal)));
        }
        made->close();
        std::rethrow_exception(failure);
      }
    };
    provider = std::make_shared<DaemonAgentClientProvider>(scope, nullptr, prompts, connections, std::move(activities), std::move(seams));
  }

  std::string connect(const std::string& host) {
    app::daemon::openssh::ConnectionInfo info;
    info.host = host;
    const std::string handle = connections->register_(info).connectionHandle;
    prompts->getOrCreate(handle);
    return handle;
  }

  std::vector<std::string> infos() { return logger->messages(app::logger::Level::INFO); }

  template <class F>
  void run(F body) {
    auto all = [this, body]() -> rt::Task<void> {
      co_await body();
      // The provider's tasks end with its scope, a job made by hand.
      scope.job()->Cancel();
      scope.job()->Complete();
      co_await rt::Join(scope.job());
    };
    rt::RunBlocking(all, rt::Context(rt::dispatchers::Default()));
  }
};

rt::Task<void> waitForStage(DaemonAgentClientProvider& provider, const std::string& handle, std::optional<AgentDeploymentStage> wanted) {
  auto is = [wanted](const std::optional<AgentDeploymentStage>& stage) { return stage == wanted; };
  co_await provider.deploymentStage(handle).First(is);
}

bool contains(const std::vector<std::string>& lines, const std::string& line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); }

TEST(DaemonAgentClientProvider, ConcurrentCallersShareOneCreation) {
  Fixture f;
  f.gate = rt::CompletableDeferred<void>();
  f.run([&]() -> rt::Task<void> {
    const std::string handle = f.connect("box-a");
    std::vector<std::shared_ptr<AgentClient>> seen(2);
    rt::Scope callers = co_await rt::CurrentScope();
    auto first = callers.Async([&]() -> rt::Task<int> {
      std::function<rt::Task<int>(std::shared_ptr<AgentClient>)> block = [&](std::shared_ptr<AgentClient> c) -> rt::Task<int> {
        seen[0] = c;
        co_return 1;
      };
      co_return co_await f.provider->withClient<int>(handle, block);
    });
    co_await f.deployStarted.Await();
    // Runs until it waits for the creation, so it has joined the entry when Launch returns.
    auto second = callers.Async(
        [&]() -> rt::Task<int> {
          std::function<rt::Task<int>(std::shared_ptr<AgentClient>)> block = [&](std::shared_ptr<AgentClient> c) -> rt::Task<int> {
            seen[1] = c;
            co_return 2;
          };
          co_return co_await f.provider->withClient<int>(handle, block);
        },
        rt::Start::kUndispatched);
    f.gate.Complete();
    EXPECT_EQ(co_await first.Await(), 1);
    EXPECT_EQ(co_await second.Await(), 2);
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_EQ(f.deployRuns.load(), 1);
    auto once = [](int n) { return n == 1; };
    co_await f.activity->runs.Watch().First(once);
    co_await waitForStage(*f.provider, handle, AgentDeploymentStage::Connected);

    // Closing the client removes its entry; the next caller gets a new client and the activities again.
    seen[0]->close();
    co_await waitForStage(*f.provider, handle, std::nullopt);
    EXPECT_TRUE(contains(f.infos(), "Client agent-1 has been closed. Removing its entry"));
    auto again = co_await f.provider->get(handle);
    EXPECT_NE(again, seen[0]);
    auto twice = [](int n) { return n == 2; };
    co_await f.activity->runs.Watch().First(twice);
    {
      std::lock_guard lock(f.activity->mutex);
      EXPECT_EQ(f.activity->hosts, (std::vector<std::string>{"box-a", "box-a"}));
    }
    again->close();
  });
}

TEST(DaemonAgentClientProvider, EntryNumbersAndAnUnknownHandle) {
  Fixture f;
  f.run([&]() -> rt::Task<void> {
    const std::string a = f.connect("a");
    const std::string b = f.connect("b");
    auto first = co_await f.provider->get(a);
    auto second = co_await f.provider->get(b);
    std::exception_ptr failure;
    try {
      co_await f.provider->get("no-such-handle");
    } catch (const quill::util::IllegalArgumentException&) {
      failure = std::current_exception();
    }
    EXPECT_EQ(quill::util::MessageOf(failure), "Connection not found: no-such-handle");
    first->close();
    co_await waitForStage(*f.provider, a, std::nullopt);
    auto third = co_await f.provider->get(a);
    third->close();
    co_await waitForStage(*f.provider, a, std::nullopt);
    second->close();
    co_await waitForStage(*f.provider, b, std::nullopt);
    const auto infos = f.infos();
    EXPECT_TRUE(contains(infos, "Client agent-1 has been closed. Removing its entry"));
    EXPECT_TRUE(contains(infos, "Client agent-2 has been closed. Removing its entry"));
    EXPECT_TRUE(contains(infos, "Client agent-4 has been closed. Removing its entry"));
    EXPECT_FALSE(contains(infos, "Client agent-3 has been closed. Removing its entry"));
  });
}

TEST(DaemonAgentClientProvider, AFailedCreationFailsEveryWaiterOnce) {
  Fixture f;
  f.gate = rt::CompletableDeferred<void>();
  f.outcome = [] { return deploy::DaemonAgentDeployResult(deploy::deploy_result::PowershellCoreNotSupported{}); };
  f.run([&]() -> rt::Task<void> {
    const std::string handle = f.connect("box");
    rt::Scope callers = co_await rt::CurrentScope();
    auto call = [&]() -> rt::Task<std::exception_ptr> {
      try {
        co_await f.provider->get(handle);
      } catch (const client::AgentFailure&) {
        co_return std::current_exception();
      }
      co_return nullptr;
    };
    auto one = callers.Async(call);
    co_await f.deployStarted.Await();
    auto two = callers.Async(call, rt::Start::kUndispatched);
    f.gate.Complete();
    std::exception_ptr a = co_await one.Await();
    std::exception_ptr b = co_await two.Await();
    EXPECT_TRUE(a && b);
    EXPECT_EQ(UtilFuncs::getType(*quill::util::FindCause<client::AgentFailure>(a)), AgentFailureType(agent_failure_type::Unknown{}));
    const auto infos = f.infos();
    EXPECT_EQ(std::count(infos.begin(), infos.end(), "Client agent-1 has not been created. Removing its entry"), 1);
    // The next caller starts over with a new entry.
    f.outcome = [] { return deploy::DaemonAgentDeployResult(deploy::deploy_result::PowershellCoreNotSupported{}); };
    std::exception_ptr c = co_await call();
    EXPECT_TRUE(c);
    EXPECT_EQ(f.deployRuns.load(), 2);
  });
}

TEST(DaemonAgentClientProvider, TheLastWaiterCancelledCancelsTheCreation) {
  Fixture f;
  f.gate = rt::CompletableDeferred<void>();
  f.run([&]() -> rt::Task<void> {
    const std::string handle = f.connect("box");
    rt::Scope callers = co_await rt::CurrentScope();
    auto waiter = callers.Launch([&]() -> rt::Task<void> { co_await f.provider->get(handle); });
    co_await f.deployStarted.Await();
    waiter->Cancel();
    co_await f.deployCancelled.Await();
    co_await waitForStage(*f.provider, handle, std::nullopt);
    f.gate = rt::CompletableDeferred<void>();
    f.gate.Complete();
    auto fresh = co_await f.provider->get(handle);
    EXPECT_TRUE(fresh);
    EXPECT_EQ(f.deployRuns.load(), 2);
    const auto infos = f.infos();
    EXPECT_FALSE(contains(infos, "Client agent-1 has not been created. Removing its entry"));
    fresh->close();
  });
}

TEST(DaemonAgentClientProvider, AFailingActivityIsLoggedAndTheOthersRun) {
  auto counting = std::make_shared<CountingActivity>();
  Fixture f({std::make_shared<FailingActivity>(), counting});
  f.run([&]() -> rt::Task<void> {
    const std::string handle = f.connect("box");
    auto made = co_await f.provider->get(handle);
    auto once = [](int n) { return n == 1; };
    co_await counting->runs.Watch().First(once);
    co_await f.logger->errors.Watch().First(once);
    made->close();
    co_await waitForStage(*f.provider, handle, std::nullopt);
  });
  EXPECT_EQ(f.logger->messages(app::logger::Level::ERROR), std::vector<std::string>{"Agent startup activity FailingActivity failed"});
}

TEST(DaemonAgentClientProvider, WithoutAPromptBridgeTheCreationFails) {
  Fixture f;
  f.run([&]() -> rt::Task<void> {
    app::daemon::openssh::ConnectionInfo info;
    info.host = "lonely";
    const std::string handle = f.connections->register_(info).connectionHandle;
    std::string message;
    try {
      co_await f.provider->get(handle);
    } catch (const quill::util::IllegalStateException& e) {
      message = e.what();
    }
    EXPECT_EQ(message, "WebSocketPromptHandler not found for connection handle: " + handle);
    EXPECT_EQ(f.deployRuns.load(), 0);
  });
}

TEST(DaemonAgentClientProvider, SnapshotBuildsOnlyForExactlyTrue) {
  for (const auto& [value, allowed] : std::vector<std::pair<const char*, bool>>{{"true", true}, {"True", false}, {"1", false}, {nullptr, false}}) {
    const app::os::testing::ScopedEnvironmentVariable variable("VELMORA_DAEMON_ALLOW_SNAPSHOT_SATCHEL_AGENT",
                                                               value ? std::optional<std::string>(value) : std::nullopt);
    EXPECT_EQ(DaemonAgentClientProvider::isSnapshotAllowed(), allowed) << (value ? value : "unset");
  }
}

}  // namespace
}  // namespace app::daemon::endpoints::remDev::server
