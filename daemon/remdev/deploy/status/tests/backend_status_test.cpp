// The backend status tracker: its retry waits (in virtual time, the count never reset), one tracking
// task per tracker, failures as agent failure kinds, the status stream of a stand-in tool agent reached
// through a real `ssh -D` SOCKS forwarding, the frontend join link, and the launch request.

#include "daemon/remdev/deploy/status/backend_status.h"

#include "applib/logger/recording_logger.h"
#include "applib/uri/uri.h"
#include "daemon/endpoints/ssh/connection_registry.h"
#include "daemon/remdev/agentlink/failure_mapping.h"
#include "daemon/toolagent/client/agent_client.h"
#include "daemon/toolagent/client/tests/fake_agent.h"
#include "daemon/toolagent/client/tests/socks_tunnel.h"

#include <gtest/gtest.h>

#include <condition_variable>

namespace app::daemon::endpoints::remDev::server::deploy::status {
namespace {

namespace rt = quill::runtime;
namespace client = app::daemon::agent::client;
using namespace std::chrono_literals;
using app::logger::Level;
using fake_agent::Answer;
using fake_agent::FakeAgent;
using fake_agent::Seen;
using fake_agent::WebSocket;

struct LoggedTest : ::testing::Test {
  std::shared_ptr<app::logger::RecordingLogger> logs = std::make_shared<app::logger::RecordingLogger>();
  app::logger::DelegateHandle handle = app::logger::Companion::instance()->setGlobalDelegate(logs);
  std::shared_ptr<ssh::SshConnectionRegistry> registry = std::make_shared<ssh::SshConnectionRegistry>();

  std::string registerHost(const std::string& host) {
    app::daemon::openssh::ConnectionInfo info;
    info.host = host;
    return registry->register_(info).connectionHandle;
  }
};

TEST(BackendStatusTrackerTest, RetryWaitsGrowToThirtySeconds) {
  const std::vector<std::pair<int32_t, std::chrono::milliseconds>> cases = {
      {-3, 1s}, {0, 1s}, {1, 1s}, {2, 2s}, {3, 4s}, {4, 8s}, {5, 16s}, {6, 30s}, {7, 30s}, {11, 30s}, {1000, 30s}};
  for (const auto& [attempt, delay] : cases) EXPECT_EQ(BackendStatusTracker::retryDelay(attempt), delay) << attempt;
}

// A tracker on a test dispatcher whose agent use fails (or ends) at once, recording when it was asked.
struct VirtualTracker : LoggedTest {
  std::shared_ptr<rt::TestDispatcher> dispatcher = rt::TestDispatcher::Create();
  rt::Scope scope = rt::MakeScope(rt::Context(dispatcher));
  std::vector<std::chrono::milliseconds> uses;
  std::vector<std::string> names;
  std::function<void()> outcome = [] { throw client::AgentFailure(client::DroppedByAgent{}); };
  rt::StateVar<std::optional<std::string>> channel{std::nullopt};
  std::string handle = registerHost("build-box");
  BackendStatusTracker tracker{scope, "s1", handle,
                               [this](std::string, std::string name, BackendStatusTracker::AgentUse) -> Task<void> {
                                 uses.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(dispatcher->Now()));
                                 names.push_back(name);
                                 outcome();
                                 co_return;
                               },
                               registry,
                               [](const client::AgentFailure&) -> AgentFailureType { return server::agent_failure_type::NoRouteToHost{}; }};
  ~VirtualTracker() override {
    scope.job()->Cancel();
    dispatcher->RunUntilIdle();
  }
};

TEST_F(VirtualTracker, WaitsForAChannelThenRetriesWithGrowingWaitsThatAreNeverReset) {
  tracker.follow(channel.Watch());
  dispatcher->RunCurrent();
  dispatcher->AdvanceTimeBy(1h);
  EXPECT_TRUE(uses.empty()) << "no channel, no connection";
  channel.Set("ch-1");
  dispatcher->RunCurrent();
  dispatcher->AdvanceTimeBy(91s);
  using Ms = std::vector<std::chrono::milliseconds>;
  const auto start = uses.at(0);
  Ms relative;
  for (const auto t : uses) relative.push_back(t - start);
  EXPECT_EQ(relative, (Ms{0s, 1s, 3s, 7s, 15s, 31s, 61s, 91s}));
  EXPECT_EQ(names.at(0), "rem-dev session s1");
  EXPECT_EQ(tracker.status().Get(), BackendStatus(backend_status::AgentConnectionFailure{server::agent_failure_type::NoRouteToHost{}}));
  const auto errors = logs->messages(Level::ERROR);
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors[0], "[s1] Failed join link tracking for channelId: ch-1");

  // A retry deployed another channel: it is followed from now on, its waits counted from the start.
  outcome = [] { throw std::runtime_error("other"); };
  const size_t before = uses.size();
  channel.Set("ch-2");
  dispatcher->RunCurrent();
  dispatcher->AdvanceTimeBy(3s);
  EXPECT_EQ(uses.size(), before + 3) << "at once, then 1 s and 2 s later";
  EXPECT_EQ(tracker.status().Get(), BackendStatus(backend_status::AgentConnectionFailure{server::agent_failure_type::Unknown{}}));
  EXPECT_EQ(logs->messages(Level::ERROR).back(), "[s1] Failed join link tracking for channelId: ch-2");
  // Between deployments the channel is absent; the channel followed so far stays followed.
  channel.Set(std::nullopt);
  channel.Set("ch-2");
  dispatcher->AdvanceTimeBy(4s);
  EXPECT_EQ(uses.size(), before + 4) << "the same channel's waits go on growing";
}

TEST_F(VirtualTracker, OneTaskPerTrackerAndStopEndsIt) {
  tracker.stop();  // before any follow: nothing
  channel.Set("ch-1");
  tracker.follow(channel.Watch());
  tracker.follow(channel.Watch());
  EXPECT_EQ(logs->messages(Level::INFO), std::vector<std::string>{"[s1] Backend tracking already runs"});
  dispatcher->RunCurrent();
  dispatcher->AdvanceTimeBy(3s);
  const size_t before = uses.size();
  EXPECT_EQ(before, 3u);
  tracker.stop();
  dispatcher->AdvanceTimeBy(1h);
  EXPECT_EQ(uses.size(), before);
  tracker.follow(channel.Watch());
  dispatcher->AdvanceTimeBy(1h);
  EXPECT_EQ(uses.size(), before) << "a stopped tracker starts nothing";
}

TEST_F(VirtualTracker, AStreamThatEndsNormallyIsNoFailure) {
  outcome = [] {};
  channel.Set("ch-1");
  tracker.follow(channel.Watch());
  dispatcher->RunCurrent();
  dispatcher->AdvanceTimeBy(1s);
  EXPECT_EQ(uses.size(), 2u);
  EXPECT_EQ(tracker.status().Get(), BackendStatus(backend_status::AgentConnecting{}));
  EXPECT_TRUE(logs->messages(Level::ERROR).empty());
  const auto info = logs->messages(Level::INFO);
  EXPECT_EQ(std::count(info.begin(), info.end(), "[s1] Stopping join link tracking for channelId: ch-1"), 2);
}

TEST_F(LoggedTest, JoinLinksCarryTheHostAndTheSocksPortInTheirFragment) {
  const rt::Scope scope;
  const auto link = [&](const std::string& host, const std::string& backendLink) {
    BackendStatusTracker tracker(scope, "s1", registerHost(host), [](std::string, std::string, BackendStatusTracker::AgentUse) -> Task<void> { co_return; },
                                 registry);
    client::AgentConnection details{{"127.0.0.1", 1}, std::nullopt, std::nullopt, client::SocksProxy{"127.0.0.1", 1080}, {}};
    return tracker.createFrontendJoinLink(backendLink, details);
  };
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"build-box", "tcp://127.0.0.1:5990#a=1&b=2", "tcp://127.0.0.1:5990#a=1&b=2&remoteId=build-box&pp=1080"},
      {"build-box", "tcp://127.0.0.1:5990", "tcp://127.0.0.1:5990#remoteId=build-box&pp=1080"},
      {"build-box", "tcp://127.0.0.1:5990#", "tcp://127.0.0.1:5990#&remoteId=build-box&pp=1080"},
      {"a&b", "tcp://h:1", "tcp://h:1#remoteId=a_b&pp=1080"},
      {"a b", "tcp://h:1", "tcp://h:1#remoteId=a%20b&pp=1080"},
      {"x&pp=1#y", "tcp://h:1", "tcp://h:1#remoteId=x_pp%3D1%23y&pp=1080"},
      {"fe80::1", "tcp://h:1", "tcp://h:1#remoteId=fe80::1&pp=1080"},
      {"build-box", "tcp://h/path/x?q=1&r=2#f", "tcp://h/path/x?q=1&r=2#f&remoteId=build-box&pp=1080"},
      {"build-box", "tcp://[::1]:5990/p", "tcp://[::1]:5990/p#remoteId=build-box&pp=1080"},
  };
  for (const auto& [host, backendLink, expected] : cases) EXPECT_EQ(link(host, backendLink), expected) << backendLink;
  try {
    link("build-box", "tcp://h:1/a b");
    ADD_FAILURE() << "a link with a space is no URI";
  } catch (const ::app::uri::UriSyntaxException&) {
  }
}

TEST_F(LoggedTest, WithoutASocksPortThereIsNoLinkAndTheConnectionIsNotLookedUp) {
  const rt::Scope scope;
  BackendStatusTracker tracker(scope, "s1", "gone-handle", [](std::string, std::string, BackendStatusTracker::AgentUse) -> Task<void> { co_return; },
                               registry);
  client::AgentConnection direct{{"127.0.0.1", 1}, std::nullopt, std::nullopt, std::nullopt, {}};
  EXPECT_EQ(tracker.createFrontendJoinLink("tcp://h:1", direct), std::nullopt);
  EXPECT_EQ(logs->messages(Level::WARN),
            std::vector<std::string>{"[s1] Cannot construct join link, proxy port isn't available (proxy: null)"});
  client::AgentConnection socks = direct;
  socks.proxy = client::SocksProxy{"127.0.0.1", 1080};
  try {
    tracker.createFrontendJoinLink("tcp://h:1", socks);
    ADD_FAILURE() << "an unregistered connection has no host";
  } catch (const quill::util::IllegalArgumentException& e) {
    EXPECT_STREQ(e.what(), "Connection not found: gone-handle");
  }
}

// The stand-in agent's status stream: one scripted message per step, sent when the test asks.
struct StatusScript {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> toSend;
  bool finish = false;
  void send(std::string frame) {
    std::lock_guard lock(mutex);
    toSend.push_back(std::move(frame));
    changed.notify_all();
  }
  void end() {
    std::lock_guard lock(mutex);
    finish = true;
    changed.notify_all();
  }
  void serve(WebSocket& ws) {
    std::unique_lock lock(mutex);
    while (true) {
      changed.wait(lock, [&] { return !toSend.empty() || finish; });
      if (toSend.empty()) break;
      const std::string frame = toSend.front();
      toSend.erase(toSend.begin());
      lock.unlock();
      ws.text(true);
      ws.write(boost::asio::buffer(frame));
      lock.lock();
    }
    lock.unlock();
    ws.close(boost::beast::websocket::close_code::normal);
    boost::beast::flat_buffer rest;
    boost::system::error_code ignored;
    ws.read(rest, ignored);
  }
};

// A real agent client reaching the stand-in agent through the SOCKS forwarding.
struct AgentRoad : LoggedTest {
  socks_tunnel::SocksTunnel tunnel;
  StatusScript script;
  StatusScript second;  // the status stream of channel "ch-2"
  std::vector<Seen> launches;
  FakeAgent agent{[this](const Seen&) {
                    return Answer{200, R"({"type":"error","message":"cannot launch","stacktrace":null,"cause":null})"};
                  },
                  [this](WebSocket& ws, const Seen& seen) { (seen.target.ends_with("/ch-2") ? second : script).serve(ws); }};
  client::AgentConnection details{{"127.0.0.1", agent.port()}, std::nullopt, app::daemon::endpoints::runtime::shared::SecretText{"tok"},
                                  tunnel.proxy(), {}};
  std::shared_ptr<client::AgentClient> agentClient;

  struct Transport final : client::AgentTransportManager {
    explicit Transport(client::ConnectedTransport connected) : connected(connected), state(connected) {}
    const client::AgentConnectionStateVar& connectionState() const override { return state; }
    Task<client::ConnectedTransport> awaitConnectedTransport() override { co_return connected; }
    Task<client::ConnectedTransport> forceConnection() override { co_return connected; }
    Task<void> checkResponding() override { co_return; }
    void close() override { state.Set(client::state::Closed{}); }
    client::ConnectedTransport connected;
    client::AgentConnectionStateVar state;
  };

  ~AgentRoad() override {
    script.end();
    second.end();
  }
  AgentRoad() {
    auto shared = std::make_shared<const client::AgentConnection>(details);
    auto http = client::DefaultAgentTransportFactory(nullptr).createHttpClient(*shared);
    agentClient = std::make_shared<client::impl::AgentClientImpl>(logs, std::make_shared<Transport>(client::ConnectedTransport{http, shared, nullptr}));
  }
  BackendStatusTracker::WithAgentClient withClient() {
    return [this](std::string, std::string, BackendStatusTracker::AgentUse block) -> Task<void> { co_await block(agentClient); };
  }
};

rt::Task<BackendStatus> statusWhere(const BackendStatusTracker& tracker, std::function<bool(const BackendStatus&)> predicate) {
  co_return co_await tracker.status().Watch().First(predicate);
}

TEST_F(AgentRoad, StatusesFollowTheAgentsStreamWithTheFrontendJoinLink) {
  const std::string handle = registerHost("build-box");
  std::vector<std::string> statusTexts;
  rt::RunBlocking(
      [&]() -> Task<void> {
        const rt::Scope scope = co_await rt::CurrentScope();
        BackendStatusTracker tracker(scope, "s1", handle, withClient(), registry);
        rt::StateVar<std::optional<std::string>> channel{std::string("IU/241")};
        tracker.follow(channel.Watch());
        script.send(R"({"type":"running","link":"tcp://127.0.0.1:5990#a=1","openProjects":["/p"]})");
        const auto running = co_await statusWhere(tracker, [](const BackendStatus& s) { return std::holds_alternative<backend_status::Running>(s); });
        EXPECT_EQ(running, BackendStatus(backend_status::Running{
                               "tcp://127.0.0.1:5990#a=1&remoteId=build-box&pp=" + std::to_string(tunnel.proxy().port), {"/p"}}));
        script.send(R"({"type":"notRunning"})");
        const auto stopped = co_await statusWhere(tracker, [](const BackendStatus& s) { return std::holds_alternative<backend_status::NotRunning>(s); });
        EXPECT_EQ(stopped, BackendStatus(backend_status::NotRunning{}));
        script.send(R"({"type":"running","link":null,"openProjects":[]})");
        const auto noLink = co_await statusWhere(tracker, [](const BackendStatus& s) { return std::holds_alternative<backend_status::Running>(s); });
        EXPECT_EQ(noLink, BackendStatus(backend_status::Running{std::nullopt, {}}));
        script.end();
        const auto ended = co_await statusWhere(tracker, [](const BackendStatus& s) { return std::holds_alternative<backend_status::AgentConnecting>(s); });
        EXPECT_EQ(ended, BackendStatus(backend_status::AgentConnecting{}));
        tracker.stop();
      },
      rt::Context(rt::dispatchers::Default()));
  const auto info = logs->messages(Level::INFO);
  const std::vector<std::string> expectedOrder = {"[s1] Starting join link tracking for channelId: IU/241", "[s1] Agent connected",
                                                  "[s1] Received backend status: Running(link=tcp://127.0.0.1:5990#a=1, openProjects=[/p])",
                                                  "[s1] Received backend status: NotRunning", "[s1] Agent disconnected"};
  size_t at = 0;
  for (const auto& line : info) {
    if (at < expectedOrder.size() && line == expectedOrder[at]) ++at;
  }
  EXPECT_EQ(at, expectedOrder.size()) << "the lines in order";
  EXPECT_EQ(agent.seen().at(0).target, "/system/get-tool-status/IU%2F241");
}

TEST_F(AgentRoad, ARetryOntoASecondChannelIsFollowedAndTheFirstStreamLetGo) {
  const std::string handle = registerHost("build-box");
  const std::string pp = "&remoteId=build-box&pp=" + std::to_string(tunnel.proxy().port);
  rt::RunBlocking(
      [&]() -> Task<void> {
        const rt::Scope scope = co_await rt::CurrentScope();
        BackendStatusTracker tracker(scope, "s1", handle, withClient(), registry);
        rt::StateVar<std::optional<std::string>> channel{std::string("ch-1")};
        tracker.follow(channel.Watch());
        script.send(R"({"type":"running","link":"tcp://127.0.0.1:5990#old","openProjects":["/old"]})");
        const auto old = co_await statusWhere(tracker, [](const BackendStatus& s) { return std::holds_alternative<backend_status::Running>(s); });
        EXPECT_EQ(old, BackendStatus(backend_status::Running{"tcp://127.0.0.1:5990#old" + pp, {"/old"}}));

        // The retry deploys again: no channel while it runs, then the new build's channel.
        channel.Set(std::nullopt);
        channel.Set(std::string("ch-2"));
        second.send(R"({"type":"running","link":"tcp://127.0.0.1:5991#new","openProjects":["/new"]})");
        const BackendStatus current = backend_status::Running{"tcp://127.0.0.1:5991#new" + pp, {"/new"}};
        auto fresh = [&]() -> Task<BackendStatus> { co_return co_await statusWhere(tracker, [&](const BackendStatus& s) { return s == current; }); };
        // Bounded only so that a tracker stuck on the first channel fails instead of hanging.
        const std::optional<BackendStatus> seen = co_await rt::WithTimeoutOrNull(std::chrono::seconds(60), fresh);
        EXPECT_EQ(seen, std::optional<BackendStatus>(current));
        tracker.stop();
      },
      rt::Context(rt::dispatchers::Default()));
  const auto info = logs->messages(Level::INFO);
  const std::vector<std::string> expectedOrder = {"[s1] Starting join link tracking for channelId: ch-1", "[s1] Agent disconnected",
                                                  "[s1] Starting join link tracking for channelId: ch-2"};
  size_t at = 0;
  for (const auto& line : info) {
    if (at < expectedOrder.size() && line == expectedOrder[at]) ++at;
  }
  EXPECT_EQ(at, expectedOrder.size()) << "the first stream ends before the second starts";
  EXPECT_TRUE(logs->messages(Level::ERROR).empty()) << "a replaced channel is no failure";
}

TEST_F(AgentRoad, ALinkOverAConnectionThatIsNoLongerRegisteredFailsTheAttempt) {
  rt::RunBlocking(
      [&]() -> Task<void> {
        const rt::Scope scope = co_await rt::CurrentScope();
        BackendStatusTracker tracker(scope, "s1", "gone-handle", withClient(), registry);
        rt::StateVar<std::optional<std::string>> channel{std::string("ch")};
        script.send(R"({"type":"running","link":"tcp://127.0.0.1:5990","openProjects":[]})");
        script.end();
        tracker.follow(channel.Watch());
        const auto failed = co_await statusWhere(
            tracker, [](const BackendStatus& s) { return std::holds_alternative<backend_status::AgentConnectionFailure>(s); });
        EXPECT_EQ(failed, BackendStatus(backend_status::AgentConnectionFailure{server::agent_failure_type::Unknown{}}));
        tracker.stop();
      },
      rt::Context(rt::dispatchers::Default()));
  const auto info = logs->messages(Level::INFO);
  EXPECT_NE(std::find(info.begin(), info.end(), "[s1] Agent disconnected"), info.end());
}

TEST_F(AgentRoad, ALaunchSendsServerModeAndIgnoresTheAnswer) {
  rt::RunBlocking(
      [&]() -> Task<void> {
        const rt::Scope scope = co_await rt::CurrentScope();
        BackendStatusTracker tracker(scope, "s1", registerHost("h"), withClient(), registry);
        co_await tracker.launchBackend("ch-7");
      },
      rt::Context(rt::dispatchers::Default()));
  script.end();
  const auto seen = agent.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/tools/launch");
  EXPECT_EQ(nlohmann::json::parse(seen[0].body), nlohmann::json::parse(R"({"channelId":"ch-7","toolId":null,"projectPath":null,"launchArguments":["serverMode"],"runAs":null})"));
}

}  // namespace
}  // namespace app::daemon::endpoints::remDev::server::deploy::status
