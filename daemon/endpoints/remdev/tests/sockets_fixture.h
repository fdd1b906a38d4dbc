#pragma once
// The session sockets behind the /rem-dev area's own routes, served on a real Unix socket over a
// running kernel, with the real session manager, registry, target resolver, control channels, counters
// and status trackers; a runner whose attempts each case scripts; a stand-in tool agent on loopback
// whose status stream the trackers follow through a real agent client; Beast WebSocket clients run off
// the kernel's threads; every log record kept. The kernel also holds the workspace and environment
// entities, and the /remDev REST area is served beside the sockets over the same session manager.
//
// The stand-in agent and the servers are made in sockets_fixture.cpp, the kernel and the serving in
// sockets_serving.cpp, each compiled once for every test of the sockets: this header holds only what
// the cases reach.

#include "applib/logger/logger.h"
#include "daemon/endpoints/runtime/tests/ws_peer.h"
#include "daemon/endpoints/ssh/connection_registry.h"
#include "daemon/endpoints/ssh/prompt_bridge.h"
#include "daemon/remdev/session/session_manager.h"
#include "daemon/remdev/session/tests/co_assert.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// Ends a coroutine test body unless the log gets the line (see Sockets::logged).
#define CO_ASSERT_LOGGED(sockets, level, text)                \
  {                                                           \
    const bool logged_line = co_await (sockets).logged(level, text); \
    CO_ASSERT_TRUE(logged_line);                              \
  }

namespace app::daemon::endpoints::remDev::server {
class RemDevSessionSockets;
class DaemonRemDevApiServer;
}  // namespace app::daemon::endpoints::remDev::server

namespace app::daemon::endpoints::remDev::server::sockets_test {

namespace fs = std::filesystem;
namespace rt = quill::runtime;
namespace ssh = app::daemon::endpoints::ssh;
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

  Task<void> run(std::shared_ptr<deploy::AttemptSession> session, deploy::DeploymentAttemptPtr attempt) override;
};

// The stand-in agent's tool status stream: frames sent when the test asks, then a normal close.
class StatusStream {
 public:
  void send(std::string frame);
  void end();
  // Blocks until a frame was sent or the stream ended; the next frame, none once ended.
  std::optional<std::string> next();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> frames_;
  bool ended_ = false;
};

inline constexpr int kSocksPort = 1080;

// Keeps every record and wakes the waiters of a line.
class LogRecording final : public app::logger::Logger {
 public:
  using Logger::log;
  void log(const app::logger::LogMessage& message) override;
  std::vector<std::string> messages(app::logger::Level level) const;
  // Every record's whole text: tags, level, message and cause.
  std::vector<std::string> allText() const;
  // Blocks (at most 20 s) until a record at `level` has the message `text`.
  bool waitFor(app::logger::Level level, const std::string& text) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable added_;
  std::vector<app::logger::LogMessage> records_;
};

struct Sockets {
  // The stand-in tool agent and the agent client that reaches it.
  struct Agent;

  rt::Scope scope;
  fs::path socket;
  std::shared_ptr<LogRecording> logs;
  StatusStream status;
  std::mutex launchesMutex;
  std::condition_variable launched;
  std::vector<std::string> launches;  // the bodies of the agent's launch requests
  std::unique_ptr<Agent> agent;
  std::shared_ptr<ssh::SshConnectionRegistry> connections = std::make_shared<ssh::SshConnectionRegistry>();
  std::shared_ptr<ssh::WebSocketPromptHandlerRegistry> prompts = std::make_shared<ssh::WebSocketPromptHandlerRegistry>();
  std::shared_ptr<session::RemDevSessionRegistry> registry = std::make_shared<session::RemDevSessionRegistry>();
  std::shared_ptr<ScriptRunner> runner = std::make_shared<ScriptRunner>();
  std::shared_ptr<session::RemDevSessionManager> manager;
  // Completed by the test to end the stopped backend's grace of every client connection.
  std::shared_ptr<rt::StateVar<bool>> graceOver = std::make_shared<rt::StateVar<bool>>(false);
  std::shared_ptr<RemDevSessionSockets> sockets;
  std::shared_ptr<DaemonRemDevApiServer> rest;

  Sockets(rt::Scope s, fs::path socketPath, std::shared_ptr<LogRecording> recording);
  ~Sockets();

  // A stored workspace at /home/ann/project whose environment is the SSH environment ann@box:2222; its
  // id text (36 characters).
  static Task<std::string> sshWorkspace();

  // POSTs `body` to the REST route `target` with curl; the status and the answer's JSON, or its text as a
  // JSON string when it is no JSON.
  Task<std::pair<int, json>> post(std::string target, Sent body) const;

  // A registered SSH connection of devbox, with its prompt bridge unless told otherwise.
  std::string registerHandle(std::optional<std::string> user = "dev", bool promptBridge = true);

  // A session started on a fresh SSH handle; its id.
  Task<std::string> startSession(std::string handle, std::string build = "241.1");

  Task<std::unique_ptr<WsPeer>> connect(std::string target) const;
  // The next message as JSON; null once the connection has ended.
  static Task<json> read(WsPeer& peer);
  // Reads until the connection ends; the messages on the way.
  static Task<std::vector<json>> readAll(WsPeer& peer);
  static Task<void> send(WsPeer& peer, nlohmann::ordered_json message);
  static Task<void> close(WsPeer& peer);

  // Waits until a log record at `level` has exactly the message `text`; false when none came.
  Task<bool> logged(app::logger::Level level, std::string text) const;
  std::vector<std::string> lines(app::logger::Level level) const;
  std::vector<std::string> launchBodies();
  // Waits (at most 20 s) until the agent has had `count` launch requests; their bodies.
  Task<std::vector<std::string>> waitForLaunches(size_t count);
  bool hasLine(app::logger::Level level, const std::string& text) const;
};

// body(sockets) with the sockets and the REST area served; every session is dropped at the end.
void WithSockets(std::function<Task<void>(Sockets&)> body);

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
