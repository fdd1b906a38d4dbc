// The stand-in agent, the session manager and the servers of the session sockets' tests (see
// sockets_fixture.h).

#include "daemon/endpoints/remdev/tests/sockets_fixture.h"

#include "daemon/endpoints/remdev/rest_area_server.h"
#include "daemon/endpoints/remdev/ws_sockets.h"

#include "applib/logger/failure_text.h"
#include "daemon/apps/larkspur/workspaces/workspaces.h"
#include "daemon/endpoints/runtime/tests/server_fixture.h"
#include "daemon/endpoints/ssh/process_sockets.h"
#include "daemon/endpoints/ssh/process_tracker.h"
#include "daemon/entities/domain/ssh_environments.h"
#include "daemon/remdev/agentlink/client_provider.h"
#include "daemon/remdev/deploy/archive_upload.h"
#include "daemon/toolagent/client/agent_client.h"
#include "daemon/toolagent/client/agent_http.h"
#include "daemon/toolagent/client/tests/fake_agent.h"
#include "kernel/transactor/change_funcs.h"

namespace app::daemon::endpoints::remDev::server::sockets_test {

namespace client = app::daemon::agent::client;

Task<void> ScriptRunner::run(std::shared_ptr<deploy::AttemptSession> session, deploy::DeploymentAttemptPtr attempt) {
  // Announced before the script runs, so a case can wait on the channel for the attempt and then
  // act on it. The channel is unlimited, so TrySend does not fail for want of a receiver.
  started.TrySend(attempt);
  // A copy: the attempt's coroutine reads its captures through the script it was made by, and a case
  // may set the next script while this attempt still runs.
  const AttemptScript own = script;
  if (own) {
    co_await own(session, attempt);
  } else {
    co_await rt::AwaitCancellation();
  }
}

// Frames queue up, so a case may send before the agent's status socket is open; they wait until a
// handler asks for them.
void StatusStream::send(std::string frame) {
  std::lock_guard lock(mutex_);
  frames_.push_back(std::move(frame));
  changed_.notify_all();
}

// The end is lasting: every later call of next returns without blocking. Frames still queued are
// handed out first, since next looks at the queue before it reports the end.
void StatusStream::end() {
  std::lock_guard lock(mutex_);
  ended_ = true;
  changed_.notify_all();
}

std::optional<std::string> StatusStream::next() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return !frames_.empty() || ended_; });
  // The wait is over and nothing is queued, so the stream must have ended.
  if (frames_.empty()) return std::nullopt;
  std::string frame = std::move(frames_.front());
  // Each frame is taken by one caller only: if two status sockets were open at once, they would
  // share the frames between them rather than both get all.
  frames_.pop_front();
  return frame;
}

void LogRecording::log(const app::logger::LogMessage& message) {
  {
    std::lock_guard lock(mutex_);
    records_.push_back(message);
  }
  // Notified after the lock is released, so a woken waiter does not run straight into a mutex
  // still held here.
  added_.notify_all();
}

std::vector<std::string> LogRecording::messages(app::logger::Level level) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& record : records_) {
    // A record without a message still counts and gives an empty string, so the result has one
    // entry for each record of the level.
    if (record.level == level) out.push_back(record.message.value_or(""));
  }
  return out;
}

std::vector<std::string> LogRecording::allText() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& record : records_) {
    out.push_back(app::logger::toString(record) + (record.cause ? "\n" + app::logger::failureReport(record.cause) : ""));
  }
  return out;
}

bool LogRecording::waitFor(app::logger::Level level, const std::string& text) const {
  std::unique_lock lock(mutex_);
  // Records already kept are searched before any waiting, so a line logged earlier satisfies the
  // call at once. The text must match the whole message, and a record without a message never
  // matches. After 20 seconds without a match the result is false.
  return added_.wait_for(lock, std::chrono::seconds(20), [&] {
    return std::any_of(records_.begin(), records_.end(), [&](const auto& r) { return r.level == level && r.message == text; });
  });
}

namespace {

// Sends the stream's frames to the agent's status socket until it ends, then closes it normally.
void serveStatus(StatusStream& status, fake_agent::WebSocket& ws) {
  // The loop ends when next gives none, that is after end() and once the queue is empty.
  while (const auto frame = status.next()) {
    ws.text(true);
    boost::system::error_code failed;
    ws.write(boost::asio::buffer(*frame), failed);
    // The trackers' side has gone, so there is no one to close towards. The frame just taken from
    // the queue is lost, and later ones stay for the next status socket.
    if (failed) return;
  }
  // Errors of the close and of the read after it are dropped: the stream is over either way, and a
  // peer that left first is no failure of the test.
  boost::system::error_code ignored;
  ws.close(boost::beast::websocket::close_code::normal, ignored);
  boost::beast::flat_buffer rest;
  ws.read(rest, ignored);
}

// Always connected to the stand-in agent; the details carry the planted token and a SOCKS port that
// the join links name (the requests themselves go straight to the agent).
class AgentTransport final : public client::AgentTransportManager {
 public:
  explicit AgentTransport(client::ConnectedTransport connected) : connected_(connected), state_(connected) {}
  const client::AgentConnectionStateVar& connectionState() const override { return state_; }
  // Waiting and forcing both complete at once with the same fixed transport. close() changes only
  // the published state; these two do not look at it.
  Task<client::ConnectedTransport> awaitConnectedTransport() override { co_return connected_; }
  Task<client::ConnectedTransport> forceConnection() override { co_return connected_; }
  Task<void> checkResponding() override { co_return; }
  void close() override { state_.Set(client::state::Closed{}); }

 private:
  client::ConnectedTransport connected_;
  client::AgentConnectionStateVar state_;
};

// The handle of an environment's session that has a thin client connected, as the resolver asks for it.
deploy::DeploymentTargetResolver::ConnectedSessionHandle connectedHandleOf(std::shared_ptr<session::RemDevSessionRegistry> registry) {
  // The registry is asked at each call, so a client that connects after the resolver was built is
  // still found. The lambda shares ownership of the registry and can outlive the Sockets that made
  // it.
  return [registry](const app::ids::EnvironmentIdPtr& environment) {
    const auto found = registry->findWithConnectedClient(environment);
    return found ? std::optional<std::string>(found->connectionHandle()) : std::nullopt;
  };
}

}  // namespace

// The client is filled in after construction because it needs the port that the running fake
// listens on.
struct Sockets::Agent {
  Agent(fake_agent::FakeAgent::Handler handler, fake_agent::FakeAgent::WsHandler wsHandler)
      : fake(std::move(handler), std::move(wsHandler)) {}
  fake_agent::FakeAgent fake;
  std::shared_ptr<client::AgentClient> client;
};

Sockets::Sockets(rt::Scope s, fs::path socketPath, std::shared_ptr<LogRecording> recording)
    : scope(std::move(s)), socket(std::move(socketPath)), logs(std::move(recording)) {
  // Answers launches only; every other target gets 404. The body is stored before the waiters are
  // woken and before the answer goes out, so whoever sees the launch succeed also finds its body.
  // The channel "ch-1" is the one finishedState expects by default.
  auto launch = [this](const fake_agent::Seen& seen) {
    if (seen.target != "/tools/launch") return fake_agent::Answer{404, "{}"};
    {
      std::lock_guard lock(launchesMutex);
      launches.push_back(seen.body);
    }
    launched.notify_all();
    return fake_agent::Answer{200, R"({"type":"success","channelId":"ch-1"})"};
  };
  // Both handlers reach this object's status stream, launch list, mutex and condition variable.
  // Those members are declared before agent and so are destroyed after it; moving agent above them
  // would break that.
  agent = std::make_unique<Agent>(launch, [this](fake_agent::WebSocket& ws, const fake_agent::Seen&) { serveStatus(status, ws); });
  client::AgentConnection direct{{"127.0.0.1", agent->fake.port()}, std::nullopt,
                                 app::daemon::endpoints::runtime::shared::SecretText{kPlantedToken}, std::nullopt, {}};
  // Copied before the proxy is set. The HTTP client is built from `direct`, which has none, and
  // reaches the fake's port; the details alone name port 1080, which ends up in the join links as
  // "pp=1080".
  auto details = std::make_shared<client::AgentConnection>(direct);
  details->proxy = client::SocksProxy{"127.0.0.1", kSocksPort};
  auto http = client::DefaultAgentTransportFactory(nullptr).createHttpClient(direct);
  agent->client = std::make_shared<client::impl::AgentClientImpl>(
      logs, std::make_shared<AgentTransport>(client::ConnectedTransport{http, details, nullptr}), client::AgentClientConsts::idleDelay, scope);
  auto resolver = std::make_shared<deploy::DeploymentTargetResolver>(connections, prompts, connectedHandleOf(registry));
  // Answers true without running the block it is given, so archive cleaning sends nothing to the
  // agent.
  deploy::TemporaryBackendArchiveCleaner::WithAgentClient noArchives =
      [](std::string, std::string, deploy::TemporaryBackendArchiveCleaner::AgentBlock) -> Task<bool> { co_return true; };
  session::RemDevSessionManager::Parts parts;
  parts.scope = scope;
  parts.registry = registry;
  parts.targetResolver = resolver;
  parts.runner = runner;
  // Captured as a shared pointer instead of through `this`: coroutines of the scope may still be
  // running after this object is destroyed, since WithSockets cancels them only afterwards.
  auto agentClientOfAll = agent->client;
  parts.withAgentClient = [agentClientOfAll](std::string, std::string name, session::RemDevSessionManager::AgentConnectionPtr,
                                             std::function<Task<void>(session::RemDevSessionManager::AgentClientPtr)> block) -> Task<void> {
    // The stored connection details are the session's concern, not the sockets'.
    if (name.rfind("persist connection details", 0) == 0) co_await rt::AwaitCancellation();
    // Calls whose name begins with "persist connection details" do not get here, because their
    // wait ends only by cancellation. Every other call gets the same client, whatever identifiers
    // and connection it passed.
    co_await block(agentClientOfAll);
  };
  parts.sshConnectionRegistry = connections;
  parts.sshProcessTracker = std::make_shared<ssh::SshProcessTracker>(std::make_shared<ssh::ProcessSocketManager>(scope), scope);
  parts.archiveCleaner = std::make_shared<deploy::TemporaryBackendArchiveCleaner>(noArchives);
  manager = session::RemDevSessionManager::create(std::move(parts));
  // One state serves all client connections, so setting it to true once ends the grace of every
  // one of them. First also accepts the current value, so a connection whose grace begins later
  // passes at once. The shared pointer keeps the state alive for them.
  auto over = graceOver;
  RemDevSessionSockets::Parts socketParts{manager, connections, prompts, [over]() -> Task<void> {
                                            auto done = [](bool v) { return v; };
                                            co_await over->Watch().First(done);
                                          }};
  sockets = std::make_shared<RemDevSessionSockets>(std::move(socketParts));
  // The REST area's starts and retries use the session manager only; its provider never deploys.
  AgentClientProviderSeams neverDeploys;
  // Fails loudly if a case does reach a deployment, instead of letting it try a real SSH
  // connection.
  neverDeploys.deployRun = [](const app::daemon::openssh::ConnectionInfo&, std::shared_ptr<app::daemon::openssh::SshPromptHandler>) -> AgentDeployRun {
    throw quill::util::IllegalStateException("The session sockets' tests deploy no agent");
  };
  auto unusedProvider = std::make_shared<DaemonAgentClientProvider>(scope, nullptr, prompts, connections,
                                                                    std::vector<std::shared_ptr<AgentConnectionActivity>>{}, neverDeploys);
  rest = std::make_shared<DaemonRemDevApiServerImpl>(scope.context(), unusedProvider, manager);
}

// Defined here because Agent is complete only in this file, and deleting it through the unique_ptr
// needs the complete type.
Sockets::~Sockets() = default;

Task<std::string> Sockets::sshWorkspace() {
  auto make = [](const tendrildb::ChangeScope& s) {
    // The environment comes first because the workspace is stored with a reference to it. Both are
    // made in one change, and only the id's text leaves it.
    const auto environment = app::environments::SshEnvironmentEntity::upsert(s, std::string("ann"), "box", 2222, std::nullopt);
    return app::daemon::applications::larkspur::workspaces::LarkspurWorkspaceEntity::upsert(s, "/home/ann/project", "project", environment)
        ->id()
        ->Text();
  };
  co_return co_await quill::kernel::ChangeFuncs::change(make);
}

Task<std::pair<int, json>> Sockets::post(std::string target, Sent body) const {
  // curl blocks its thread until the answer is there, so it runs on the blocking dispatcher and
  // leaves the caller's thread free for other coroutines. The captures by reference hold because
  // the call is awaited before post returns.
  auto call = [&]() -> Task<std::pair<int, json>> {
    const auto answer = endpoints_test::Curl(socket, "POST", target, body.dump(), {"Content-Type: application/json"}, "--max-time 20");
    // Parsing without exceptions turns a bad body into a discarded value, which is then replaced
    // by the raw text: a plain `oops` comes back as the JSON string "oops".
    json parsed = json::parse(answer.body, nullptr, false);
    co_return std::make_pair(answer.status, parsed.is_discarded() ? json(answer.body) : std::move(parsed));
  };
  co_return co_await rt::WithContext(rt::Context(rt::dispatchers::Blocking()), call);
}

std::string Sockets::registerHandle(std::optional<std::string> user, bool promptBridge) {
  app::daemon::openssh::ConnectionInfo info;
  info.host = "devbox";
  info.userName = std::move(user);
  info.port = 22;
  const std::string handle = connections->register_(info).connectionHandle;
  if (promptBridge) prompts->getOrCreate(handle);  // as the SSH area does for every connection it opens
  return handle;
}

Task<std::string> Sockets::startSession(std::string handle, std::string build) {
  deploy::RemDevDeploymentRequest request;
  request.toolId = "IU";
  request.buildNumber = build;
  const deploy::StartTarget target = deploy::start_target::Ssh{handle, std::string("/home/dev/project")};
  const session::StartResult result = co_await manager->startDeployment(target, request);
  // Any result other than Started makes std::get throw, so a refused start fails the case here
  // instead of giving it a meaningless id.
  co_return std::get<session::start_result::Started>(result).deploymentId;
}

Task<std::unique_ptr<WsPeer>> Sockets::connect(std::string target) const {
  auto open = [&]() -> Task<std::unique_ptr<WsPeer>> { co_return std::make_unique<WsPeer>(socket, target, std::chrono::milliseconds(20000)); };
  co_return co_await rt::WithContext(rt::Context(rt::dispatchers::Blocking()), open);
}

Task<json> Sockets::read(WsPeer& peer) {
  auto next = [&]() -> Task<std::optional<std::string>> { co_return peer.read(); };
  const auto text = co_await rt::WithContext(rt::Context(rt::dispatchers::Blocking()), next);
  // The end of the connection becomes a JSON null, which readAll uses as its stop sign. Text that
  // is not JSON makes parse throw.
  co_return text ? json::parse(*text) : json();
}

Task<std::vector<json>> Sockets::readAll(WsPeer& peer) {
  std::vector<json> all;
  // Returns only when the connection ends, so a case must first bring about that end or expect it
  // from the server.
  while (true) {
    json next = co_await read(peer);
    if (next.is_null()) co_return all;
    all.push_back(std::move(next));
  }
}

Task<void> Sockets::send(WsPeer& peer, nlohmann::ordered_json message) {
  auto write = [&]() -> Task<void> {
    peer.sendText(message.dump());
    co_return;
  };
  co_await rt::WithContext(rt::Context(rt::dispatchers::Blocking()), write);
}

Task<void> Sockets::close(WsPeer& peer) {
  auto shut = [&]() -> Task<void> {
    // 1000 is the WebSocket code for a normal closure.
    peer.close(1000);
    co_return;
  };
  co_await rt::WithContext(rt::Context(rt::dispatchers::Blocking()), shut);
}

Task<bool> Sockets::logged(app::logger::Level level, std::string text) const {
  auto recording = logs;
  // The wait holds its own copies of the recording, level and text, and runs on the blocking
  // dispatcher because waitFor may hold its thread for up to 20 seconds.
  auto wait = [recording, level, text]() -> Task<bool> { co_return recording->waitFor(level, text); };
  co_return co_await rt::WithContext(rt::Context(rt::dispatchers::Blocking()), wait);
}

std::vector<std::string> Sockets::lines(app::logger::Level level) const { return logs->messages(level); }

std::vector<std::string> Sockets::launchBodies() {
  // Copied under the lock, since the agent's handler may be adding a launch at the same time.
  std::lock_guard lock(launchesMutex);
  return launches;
}

Task<std::vector<std::string>> Sockets::waitForLaunches(size_t count) {
  auto wait = [this, count]() -> Task<std::vector<std::string>> {
    std::unique_lock lock(launchesMutex);
    // The outcome of the wait is not reported: after the time limit the list may hold fewer than
    // `count` bodies, and it may also hold more, so callers must check its size.
    launched.wait_for(lock, std::chrono::seconds(20), [&] { return launches.size() >= count; });
    co_return launches;
  };
  co_return co_await rt::WithContext(rt::Context(rt::dispatchers::Blocking()), wait);
}

bool Sockets::hasLine(app::logger::Level level, const std::string& text) const {
  // Looks at the records of this moment and does not wait; for a line that may still be on its
  // way, logged is the one to use.
  const auto all = lines(level);
  return std::find(all.begin(), all.end(), text) != all.end();
}

}  // namespace app::daemon::endpoints::remDev::server::sockets_test
