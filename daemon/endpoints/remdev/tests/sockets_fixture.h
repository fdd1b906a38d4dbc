#pragma once
// The session sockets behind the /rem-dev area's own routes, served on a real Unix socket over a
// running kernel, with the real session manager, registry, target resolver, control channels, counters
// and status trackers; a runner whose attempts each case scripts; a stand-in tool agent on loopback
// whose status stream the trackers follow through a real agent client; Beast WebSocket clients run off
// the kernel's threads; every log record kept. The kernel also holds the workspace and environment
// entities, and the /remDev REST area is served beside the sockets over the same session manager.

#include "daemon/endpoints/remdev/rest_area_server.h"
#include "daemon/endpoints/remdev/ws_area_server.h"
#include "daemon/endpoints/remdev/ws_sockets.h"

#include "applib/logger/failure_text.h"
#include "daemon/apps/larkspur/workspaces/open_methods.h"
#include "daemon/apps/larkspur/workspaces/workspaces.h"
#include "daemon/endpoints/runtime/tests/server_fixture.h"
#include "daemon/endpoints/runtime/tests/ws_peer.h"
#include "daemon/endpoints/ssh/process_sockets.h"
#include "daemon/endpoints/ssh/process_tracker.h"
#include "daemon/endpoints/ssh/ssh_api.h"
#include "daemon/remdev/agentlink/client_provider.h"
#include "daemon/remdev/deploy/archive_upload.h"
#include "daemon/remdev/session/session_manager.h"
#include "daemon/remdev/session/tests/session_kernel.h"
#include "daemon/toolagent/client/agent_client.h"
#include "daemon/toolagent/client/agent_http.h"
#include "daemon/toolagent/client/tests/fake_agent.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <deque>

// Ends a coroutine test body unless the log gets the line (see Sockets::logged).
#define CO_ASSERT_LOGGED(sockets, level, text)                \
  {                                                           \
    const bool logged_line = co_await (sockets).logged(level, text); \
    CO_ASSERT_TRUE(logged_line);                              \
  }

namespace app::daemon::endpoints::remDev::server::sockets_test {

namespace fs = std::filesystem;
namespace rt = quill::runtime;
namespace ssh = app::daemon::endpoints::ssh;
namespace client = app::daemon::agent::client;
namespace states = deploy::status::deployment_state;
using endpoints_test::WsPeer;
using nlohmann::json;
using Sent = nlohmann::ordered_json;  // what the tests send, in the order written
using rt::Task;

// Secrets that no log line may show.
inline constexpr const char* kPlantedToken = "planted-agent-token-5d1e";
inline constexpr const char* kPlantedAnswer = "planted-ssh-password-77a3";

// What an attempt of the runner does; the default waits until the attempt is cancelled.
using AttemptScript = std::function<Task<void>(std::shared_ptr<deploy::AttemptSession>, deploy::DeploymentAttemptPtr)>;

class ScriptRunner final : public deploy::DeploymentAttemptRunner {
 public:
  rt::Channel<deploy::DeploymentAttemptPtr> started{rt::kUnlimited};
  AttemptScript script;

  Task<void> run(std::shared_ptr<deploy::AttemptSession> session, deploy::DeploymentAttemptPtr attempt) override {
    started.TrySend(attempt);
    if (script) {
      co_await script(session, attempt);
    } else {
      co_await rt::AwaitCancellation();
    }
  }
};

// The stand-in agent's tool status stream: frames sent when the test asks, then a normal close.
class StatusStream {
 public:
  void send(std::string frame) {
    std::lock_guard lock(mutex_);
    frames_.push_back(std::move(frame));
    changed_.notify_all();
  }
  void end() {
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }
  void serve(fake_agent::WebSocket& ws) {
    std::unique_lock lock(mutex_);
    while (true) {
      changed_.wait(lock, [&] { return !frames_.empty() || ended_; });
      if (frames_.empty()) break;
      const std::string frame = frames_.front();
      frames_.pop_front();
      lock.unlock();
      ws.text(true);
      boost::system::error_code failed;
      ws.write(boost::asio::buffer(frame), failed);
      lock.lock();
      if (failed) return;
    }
    lock.unlock();
    boost::system::error_code ignored;
    ws.close(boost::beast::websocket::close_code::normal, ignored);
    boost::beast::flat_buffer rest;
    ws.read(rest, ignored);
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> frames_;
  bool ended_ = false;
};

// Always connected to the stand-in agent; the details carry the planted token and a SOCKS port that
// the join links name (the requests themselves go straight to the agent).
class AgentTransport final : public client::AgentTransportManager {
 public:
  explicit AgentTransport(client::ConnectedTransport connected) : connected_(connected), state_(connected) {}
  const client::AgentConnectionStateVar& connectionState() const override { return state_; }
  Task<client::ConnectedTransport> awaitConnectedTransport() override { co_return connected_; }
  Task<client::ConnectedTransport> forceConnection() override { co_return connected_; }
  Task<void> checkResponding() override { co_return; }
  void close() override { state_.Set(client::state::Closed{}); }

 private:
  client::ConnectedTransport connected_;
  client::AgentConnectionStateVar state_;
};

inline constexpr int kSocksPort = 1080;

// Keeps every record and wakes the waiters of a line.
class LogRecording final : public app::logger::Logger {
 public:
  using Logger::log;
  void log(const app::logger::LogMessage& message) override {
    {
      std::lock_guard lock(mutex_);
      records_.push_back(message);
    }
    added_.notify_all();
  }
  std::vector<std::string> messages(app::logger::Level level) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& record : records_) {
      if (record.level == level) out.push_back(record.message.value_or(""));
    }
    return out;
  }
  // Every record's whole text: tags, level, message and cause.
  std::vector<std::string> allText() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& record : records_) {
      out.push_back(app::logger::toString(record) + (record.cause ? "\n" + app::logger::failureReport(record.cause) : ""));
    }
    return out;
  }
  // Blocks (at most 20 s) until a record at `level` has the message `text`.
  bool waitFor(app::logger::Level level, const std::string& text) const {
    std::unique_lock lock(mutex_);
    return added_.wait_for(lock, std::chrono::seconds(20), [&] {
      return std::any_of(records_.begin(), records_.end(), [&](const auto& r) { return r.level == level && r.message == text; });
    });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable added_;
  std::vector<app::logger::LogMessage> records_;
};

// The handle of an environment's session that has a thin client connected, as the resolver asks for it.
inline deploy::DeploymentTargetResolver::ConnectedSessionHandle connectedHandleOf(std::shared_ptr<session::RemDevSessionRegistry> registry) {
  return [registry](const app::ids::EnvironmentIdPtr& environment) {
    const auto found = registry->findWithConnectedClient(environment);
    return found ? std::optional<std::string>(found->connectionHandle()) : std::nullopt;
  };
}

struct Sockets {
  rt::Scope scope;
  fs::path socket;
  std::shared_ptr<LogRecording> logs;
  StatusStream status;
  std::mutex launchesMutex;
  std::condition_variable launched;
  std::vector<std::string> launches;  // the bodies of the agent's launch requests
  fake_agent::FakeAgent agent{[this](const fake_agent::Seen& seen) {
                                if (seen.target != "/tools/launch") return fake_agent::Answer{404, "{}"};
                                {
                                  std::lock_guard lock(launchesMutex);
                                  launches.push_back(seen.body);
                                }
                                launched.notify_all();
                                return fake_agent::Answer{200, R"({"type":"success","channelId":"ch-1"})"};
                              },
                              [this](fake_agent::WebSocket& ws, const fake_agent::Seen&) { status.serve(ws); }};
  std::shared_ptr<client::AgentClient> agentClient;
  std::shared_ptr<ssh::SshConnectionRegistry> connections = std::make_shared<ssh::SshConnectionRegistry>();
  std::shared_ptr<ssh::WebSocketPromptHandlerRegistry> prompts = std::make_shared<ssh::WebSocketPromptHandlerRegistry>();
  std::shared_ptr<session::RemDevSessionRegistry> registry = std::make_shared<session::RemDevSessionRegistry>();
  std::shared_ptr<ScriptRunner> runner = std::make_shared<ScriptRunner>();
  std::shared_ptr<session::RemDevSessionManager> manager;
  // Completed by the test to end the stopped backend's grace of every client connection.
  std::shared_ptr<rt::StateVar<bool>> graceOver = std::make_shared<rt::StateVar<bool>>(false);
  std::shared_ptr<RemDevSessionSockets> sockets;
  std::shared_ptr<DaemonRemDevApiServerImpl> rest;

  Sockets(rt::Scope s, fs::path socketPath, std::shared_ptr<LogRecording> recording)
      : scope(std::move(s)), socket(std::move(socketPath)), logs(std::move(recording)) {
    client::AgentConnection direct{{"127.0.0.1", agent.port()}, std::nullopt, app::daemon::endpoints::runtime::shared::SecretText{kPlantedToken},
                                   std::nullopt, {}};
    auto details = std::make_shared<client::AgentConnection>(direct);
    details->proxy = client::SocksProxy{"127.0.0.1", kSocksPort};
    auto http = client::DefaultAgentTransportFactory(nullptr).createHttpClient(direct);
    agentClient = std::make_shared<client::impl::AgentClientImpl>(logs, std::make_shared<AgentTransport>(client::ConnectedTransport{http, details, nullptr}),
                                                                  client::AgentClientConsts::idleDelay, scope);
    auto resolver = std::make_shared<deploy::DeploymentTargetResolver>(connections, prompts, connectedHandleOf(registry));
    deploy::TemporaryBackendArchiveCleaner::WithAgentClient noArchives =
        [](std::string, std::string, deploy::TemporaryBackendArchiveCleaner::AgentBlock) -> Task<bool> { co_return true; };
    session::RemDevSessionManager::Parts parts;
    parts.scope = scope;
    parts.registry = registry;
    parts.targetResolver = resolver;
    parts.runner = runner;
    auto agentClientOfAll = agentClient;
    parts.withAgentClient = [agentClientOfAll](std::string, std::string name, session::RemDevSessionManager::AgentConnectionPtr,
                                               std::function<Task<void>(session::RemDevSessionManager::AgentClientPtr)> block) -> Task<void> {
      // The stored connection details are the session's concern, not the sockets'.
      if (name.rfind("persist connection details", 0) == 0) co_await rt::AwaitCancellation();
      co_await block(agentClientOfAll);
    };
    parts.sshConnectionRegistry = connections;
    parts.sshProcessTracker = std::make_shared<ssh::SshProcessTracker>(std::make_shared<ssh::ProcessSocketManager>(scope), scope);
    parts.archiveCleaner = std::make_shared<deploy::TemporaryBackendArchiveCleaner>(noArchives);
    manager = session::RemDevSessionManager::create(std::move(parts));
    auto over = graceOver;
    RemDevSessionSockets::Parts socketParts{manager, connections, prompts, [over]() -> Task<void> {
                                              auto done = [](bool v) { return v; };
                                              co_await over->Watch().First(done);
                                            }};
    sockets = std::make_shared<RemDevSessionSockets>(std::move(socketParts));
    // The REST area's starts and retries use the session manager only; its provider never deploys.
    AgentClientProviderSeams neverDeploys;
    neverDeploys.deployRun = [](const app::daemon::openssh::ConnectionInfo&, std::shared_ptr<app::daemon::openssh::SshPromptHandler>) -> AgentDeployRun {
      throw quill::util::IllegalStateException("The session sockets' tests deploy no agent");
    };
    auto unusedProvider = std::make_shared<DaemonAgentClientProvider>(scope, nullptr, prompts, connections,
                                                                      std::vector<std::shared_ptr<AgentConnectionActivity>>{}, neverDeploys);
    rest = std::make_shared<DaemonRemDevApiServerImpl>(scope.context(), unusedProvider, manager);
  }

  // A stored workspace at /home/ann/project whose environment is the SSH environment ann@box:2222; its
  // id text (36 characters).
  static Task<std::string> sshWorkspace() {
    auto make = [](const tendrildb::ChangeScope& s) {
      const auto environment = app::environments::SshEnvironmentEntity::upsert(s, std::string("ann"), "box", 2222, std::nullopt);
      return app::daemon::applications::larkspur::workspaces::LarkspurWorkspaceEntity::upsert(s, "/home/ann/project", "project", environment)
          ->id()
          ->Text();
    };
    co_return co_await quill::kernel::ChangeFuncs::change(make);
  }

  // POSTs `body` to the REST route `target` with curl; the status and the answer's JSON, or its text as a
  // JSON string when it is no JSON.
  Task<std::pair<int, json>> post(std::string target, Sent body) const {
    auto call = [&]() -> Task<std::pair<int, json>> {
      const auto answer = endpoints_test::Curl(socket, "POST", target, body.dump(), {"Content-Type: application/json"}, "--max-time 20");
      json parsed = json::parse(answer.body, nullptr, false);
      co_return std::make_pair(answer.status, parsed.is_discarded() ? json(answer.body) : std::move(parsed));
    };
    co_return co_await rt::WithContext(rt::Context(rt::dispatchers::Blocking()), call);
  }

  // A registered SSH connection of devbox, with its prompt bridge unless told otherwise.
  std::string registerHandle(std::optional<std::string> user = "dev", bool promptBridge = true) {
    app::daemon::openssh::ConnectionInfo info;
    info.host = "devbox";
    info.userName = std::move(user);
    info.port = 22;
    const std::string handle = connections->register_(info).connectionHandle;
    if (promptBridge) prompts->getOrCreate(handle);  // as the SSH area does for every connection it opens
    return handle;
  }

  // A session started on a fresh SSH handle; its id.
  Task<std::string> startSession(std::string handle, std::string build = "241.1") {
    deploy::RemDevDeploymentRequest request;
    request.toolId = "IU";
    request.buildNumber = build;
    const deploy::StartTarget target = deploy::start_target::Ssh{handle, std::string("/home/dev/project")};
    const session::StartResult result = co_await manager->startDeployment(target, request);
    co_return std::get<session::start_result::Started>(result).deploymentId;
  }

  Task<std::unique_ptr<WsPeer>> connect(std::string target) const {
    auto open = [&]() -> Task<std::unique_ptr<WsPeer>> { co_return std::make_unique<WsPeer>(socket, target, std::chrono::milliseconds(20000)); };
    co_return co_await rt::WithContext(rt::Context(rt::dispatchers::Blocking()), open);
  }
  // The next message as JSON; null once the connection has ended.
  static Task<json> read(WsPeer& peer) {
    auto next = [&]() -> Task<std::optional<std::string>> { co_return peer.read(); };
    const auto text = co_await rt::WithContext(rt::Context(rt::dispatchers::Blocking()), next);
    co_return text ? json::parse(*text) : json();
  }
  // Reads until the connection ends; the messages on the way.
  static Task<std::vector<json>> readAll(WsPeer& peer) {
    std::vector<json> all;
    while (true) {
      json next = co_await read(peer);
      if (next.is_null()) co_return all;
      all.push_back(std::move(next));
    }
  }
  static Task<void> send(WsPeer& peer, nlohmann::ordered_json message) {
    auto write = [&]() -> Task<void> {
      peer.sendText(message.dump());
      co_return;
    };
    co_await rt::WithContext(rt::Context(rt::dispatchers::Blocking()), write);
  }
  static Task<void> close(WsPeer& peer) {
    auto shut = [&]() -> Task<void> {
      peer.close(1000);
      co_return;
    };
    co_await rt::WithContext(rt::Context(rt::dispatchers::Blocking()), shut);
  }

  // Waits until a log record at `level` has exactly the message `text`; false when none came.
  Task<bool> logged(app::logger::Level level, std::string text) const {
    auto recording = logs;
    auto wait = [recording, level, text]() -> Task<bool> { co_return recording->waitFor(level, text); };
    co_return co_await rt::WithContext(rt::Context(rt::dispatchers::Blocking()), wait);
  }
  std::vector<std::string> lines(app::logger::Level level) const { return logs->messages(level); }
  std::vector<std::string> launchBodies() {
    std::lock_guard lock(launchesMutex);
    return launches;
  }
  // Waits (at most 20 s) until the agent has had `count` launch requests; their bodies.
  Task<std::vector<std::string>> waitForLaunches(size_t count) {
    auto wait = [this, count]() -> Task<std::vector<std::string>> {
      std::unique_lock lock(launchesMutex);
      launched.wait_for(lock, std::chrono::seconds(20), [&] { return launches.size() >= count; });
      co_return launches;
    };
    co_return co_await rt::WithContext(rt::Context(rt::dispatchers::Blocking()), wait);
  }
  bool hasLine(app::logger::Level level, const std::string& text) const {
    const auto all = lines(level);
    return std::find(all.begin(), all.end(), text) != all.end();
  }
};

// The /rem-dev area with the session sockets under test behind its three session routes; the other
// routes are not served here.
class SessionSocketsArea final : public DaemonRemDevWsApiServer {
 public:
  explicit SessionSocketsArea(std::shared_ptr<RemDevSessionSockets> sockets) : sockets_(std::move(sockets)) {}

  Task clientConnection(std::string clientSessionId, std::optional<bool> reportDeploymentInfo, Channel<ws::ClientToDaemonMessage> incoming,
                        Channel<ws::DaemonToClientMessage> outgoing) override {
    co_await sockets_->clientConnection(std::move(clientSessionId), reportDeploymentInfo, std::move(incoming), std::move(outgoing));
  }
  Task prepareAndLaunchIde(std::optional<bool> reportDeploymentKey, Channel<ws::RemDevPrepareAndLaunchIdeRequest> incoming,
                           Channel<ws::RemDevPrepareAndLaunchIdeResponse> outgoing) override {
    co_await sockets_->prepareAndLaunchIde(reportDeploymentKey, std::move(incoming), std::move(outgoing));
  }
  Task deploymentControl(std::string deploymentId, std::optional<bool> receiveSshPrompts, Channel<ws::DeploymentControlCommand> incoming,
                         Channel<ws::DeploymentControlEvent> outgoing) override {
    co_await sockets_->deploymentControl(std::move(deploymentId), receiveSshPrompts, std::move(incoming), std::move(outgoing));
  }
  Task deploymentStatus(std::string, std::string, Channel<ws::BackendDeploymentEvent>) override { return notServed(); }
  Task deploymentStatusEvents(std::string, Channel<ws::BackendDeploymentEvent>) override { return notServed(); }
  Task internalFrontendDownload(std::string, Channel<ws::InternalFrontendDownloadEvent>) override { return notServed(); }
  Task agentDeploymentStatus(std::string, Channel<ws::AgentDeploymentEvent>) override { return notServed(); }
  Task collectRemoteLogs(std::string, Channel<ws::RemoteLogCollectionEvent>) override { return notServed(); }
  Task collectRemoteLogsForWorkspace(std::string, Channel<ws::RemoteLogCollectionEvent>) override { return notServed(); }
  Task openProjects(Channel<std::vector<ws::EnvironmentOpenProjects>>) override { return notServed(); }

 private:
  static Task notServed() { throw quill::util::IllegalStateException("Not served by the session sockets' tests"); }
  std::shared_ptr<RemDevSessionSockets> sockets_;
};

// Serves both areas over a Sockets made in `scope` while body runs.
inline Task<void> serveSockets(rt::Scope scope, const endpoints_test::TempDir& temp, std::shared_ptr<LogRecording> recording,
                               const std::function<Task<void>(Sockets&)>& body) {
  Sockets sockets(scope, temp.path() / "api.socket", recording);
  std::function<void(runtime::server::Routing&)> install = [&](runtime::server::Routing& routing) {
    DaemonRemDevApiServerFuncs::installDaemonRemDevApi(routing, sockets.rest);
    DaemonRemDevWsApiServerFuncs::installDaemonRemDevWsApi(routing, std::make_shared<SessionSocketsArea>(sockets.sockets));
  };
  std::function<Task<void>()> run = [&]() { return body(sockets); };
  co_await endpoints_test::ServingHere(sockets.socket, install, run);
  sockets.status.end();
}

inline void registerSocketTypes(const tendrildb::ChangeScope& s) {
  session::testing::registerSessionTypes(s);
  app::daemon::applications::larkspur::workspaces::registerLarkspurWorkspaceTypes(s);
}

// body(sockets) with the sockets and the REST area served; every session is dropped at the end.
inline void WithSockets(std::function<Task<void>(Sockets&)> body) {
  endpoints_test::TempDir temp;
  auto recording = std::make_shared<LogRecording>();
  const app::logger::DelegateHandle handle = app::logger::Companion::instance()->setGlobalDelegate(recording);
  auto inKernel = [&](rt::Scope, quill::kernel::TransactorPtr) -> Task<void> {
    co_await rt::SupervisorScope([&](rt::Scope scope) -> Task<void> {
      co_await serveSockets(scope, temp, recording, body);
      for (const auto& child : scope.job()->Children()) child->Cancel();
    });
  };
  app::entities::testing::InKernelWith(registerSocketTypes, inKernel);
  if (::testing::Test::HasFailure()) {
    for (const auto& line : recording->allText()) std::cerr << line << "\n";  // what the daemon's side said
  }
}

// A backend status frame of the stand-in agent.
inline std::string runningFrame(const std::string& link) {
  return R"({"type":"running","link":")" + link + R"(","openProjects":["/home/dev/project"]})";
}
inline std::string notRunningFrame() { return R"({"type":"notRunning"})"; }

// The join link the client gets for a backend link of the session's host.
inline std::string frontendLink(const std::string& backendLink) {
  return backendLink + "#remoteId=devbox&pp=" + std::to_string(kSocksPort);
}

inline deploy::status::BackendDeploymentState finishedState(std::string channel = "ch-1") {
  return states::Finished{"241.1", std::move(channel), std::nullopt};
}

}  // namespace app::daemon::endpoints::remDev::server::sockets_test
