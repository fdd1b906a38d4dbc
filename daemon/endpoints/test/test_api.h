#pragma once
// The /test area of the local API, installed in every daemon: routes with which a harness drives a
// running daemon (a greeting, failures of a chosen kind, log lines, requests held open until another
// request or the client's leaving ends them, stopping the server, reading back recorded state), and
// four WebSocket routes that exercise each direction of the WebSocket layer.

#include "daemon/endpoints/runtime/json/api_json.h"
#include "daemon/endpoints/runtime/server/http_server.h"
#include "daemon/endpoints/system/system_api.h"
#include "kernel/runtime/channel.h"
#include "kernel/runtime/runtime.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace app::daemon::endpoints::test::model {

struct VelmoraAppDiscoveryResponse {
  std::optional<std::string> installDirectory;
  bool operator==(const VelmoraAppDiscoveryResponse&) const = default;
};
QUILL_RECORD(VelmoraAppDiscoveryResponse, installDirectory)
QUILL_RECORD_DEFAULTS(VelmoraAppDiscoveryResponse, installDirectory)

struct LogRequest {
  std::string loggerName;
  app::daemon::endpoints::system::model::LogLevel level = app::daemon::endpoints::system::model::LogLevel::unknown_default_open_api;
  std::string message;
  bool operator==(const LogRequest&) const = default;
};
QUILL_RECORD(LogRequest, loggerName, level, message)

struct SshCommandRecordResponse {
  std::optional<int64_t> pid;
  bool operator==(const SshCommandRecordResponse&) const = default;
};
QUILL_RECORD(SshCommandRecordResponse, pid)
QUILL_RECORD_DEFAULTS(SshCommandRecordResponse, pid)

}  // namespace app::daemon::endpoints::test::model

namespace app::daemon::endpoints::test::ws {

struct ServerConnected {
  static constexpr std::string_view kTag = "connected";
  std::string version;
  int64_t pid = 0;
  bool operator==(const ServerConnected&) const = default;
};
QUILL_RECORD(ServerConnected, version, pid)

struct ServerShutdown {
  static constexpr std::string_view kTag = "shutdown";
  std::optional<std::string> reason;
  bool operator==(const ServerShutdown&) const = default;
};
QUILL_RECORD(ServerShutdown, reason)

struct TestServerStatusMessage {
  static constexpr std::string_view kTag = "status";
  std::string status;
  bool operator==(const TestServerStatusMessage&) const = default;
};
QUILL_RECORD(TestServerStatusMessage, status)

// From the daemon: the tag after the members; other tags read as Unknown, which is never written.
using TestServerStatus = std::variant<ServerConnected, ServerShutdown, TestServerStatusMessage, runtime::shared::Unknown>;

struct ClientConnected {
  static constexpr std::string_view kTag = "connected";
  std::string clientId;
  bool operator==(const ClientConnected&) const = default;
};
QUILL_RECORD(ClientConnected, clientId)

// "reason" must be present; null is accepted.
struct ClientDisconnected {
  static constexpr std::string_view kTag = "disconnected";
  std::optional<std::string> reason;
  bool operator==(const ClientDisconnected&) const = default;
};
QUILL_RECORD(ClientDisconnected, reason)

struct TestClientStatusMessage {
  static constexpr std::string_view kTag = "status";
  std::string status;
  bool operator==(const TestClientStatusMessage&) const = default;
};
QUILL_RECORD(TestClientStatusMessage, status)

// From clients: no case for other tags, which fail to decode.
using TestClientStatus = std::variant<ClientConnected, ClientDisconnected, TestClientStatusMessage>;

}  // namespace app::daemon::endpoints::test::ws

namespace app::daemon::endpoints::runtime::shared {
template <>
inline constexpr bool kTagFirst<app::daemon::endpoints::test::ws::TestClientStatus> = true;
}  // namespace app::daemon::endpoints::runtime::shared

namespace app::daemon::endpoints::test::server {

using app::daemon::endpoints::runtime::server::Routing;
using quill::runtime::Channel;
using quill::runtime::Task;

class DaemonTestApiServer {
 public:
  virtual ~DaemonTestApiServer() = default;
  virtual Task<model::VelmoraAppDiscoveryResponse> appDiscovered() = 0;
  virtual Task<void> awaitCancellation() = 0;
  virtual Task<void> awaitClose() = 0;
  virtual Task<void> awaitCloseCancelled() = 0;
  virtual Task<void> awaitClosePublished() = 0;
  virtual Task<void> cancelAwait() = 0;
  virtual Task<void> exceptions(std::string exceptionClass, std::optional<std::string> message) = 0;
  virtual Task<std::string> hello(std::string greetingName) = 0;
  virtual Task<void> log(model::LogRequest request) = 0;
  virtual Task<void> shutdownServer() = 0;
  virtual Task<model::SshCommandRecordResponse> sshCommandRecord(std::string connectionHandle, std::string processId) = 0;
};

class DaemonTestApiServerImpl final : public DaemonTestApiServer {
 public:
  // `serverShutdownSignal`: completed by shutdownServer; the start-up stops the server on it.
  explicit DaemonTestApiServerImpl(quill::runtime::CompletableDeferred<void> serverShutdownSignal);
  Task<model::VelmoraAppDiscoveryResponse> appDiscovered() override;
  // Waits until cancelAwait cancels it (the answer is then 409).
  Task<void> awaitCancellation() override;
  // Waits until the request is cancelled; works once per daemon run, as its two witnesses do.
  Task<void> awaitClose() override;
  Task<void> awaitCloseCancelled() override;
  Task<void> awaitClosePublished() override;
  Task<void> cancelAwait() override;
  // Always fails: IllegalArgumentException, IllegalStateException, or IllegalArgumentException for another name.
  Task<void> exceptions(std::string exceptionClass, std::optional<std::string> message) override;
  Task<std::string> hello(std::string greetingName) override;
  Task<void> log(model::LogRequest request) override;
  Task<void> shutdownServer() override;
  Task<model::SshCommandRecordResponse> sshCommandRecord(std::string connectionHandle, std::string processId) override;

 private:
  quill::runtime::CompletableDeferred<void> serverShutdownSignal_;
  std::atomic<std::shared_ptr<quill::runtime::CompletableDeferred<void>>> pendingCancellation_;
  quill::runtime::CompletableDeferred<void> awaitCloseContinuation_{nullptr};
  quill::runtime::CompletableDeferred<void> awaitCloseEnded_{nullptr};
};

void installDaemonTestApi(Routing& route, std::shared_ptr<DaemonTestApiServer> api);

class DaemonTestWsApiServer {
 public:
  virtual ~DaemonTestWsApiServer() = default;
  virtual Task<void> serverStatus(Channel<ws::TestServerStatus> outgoing) = 0;
  virtual Task<void> clientStatus(Channel<ws::TestClientStatus> incoming) = 0;
  virtual Task<void> status(Channel<ws::TestClientStatus> incoming, Channel<ws::TestServerStatus> outgoing) = 0;
  virtual Task<void> echoPath(std::string value, Channel<ws::TestServerStatus> outgoing) = 0;
};

class DaemonTestWsApiServerImpl final : public DaemonTestWsApiServer {
 public:
  explicit DaemonTestWsApiServerImpl(std::string version) : version_(std::move(version)) {}
  Task<void> serverStatus(Channel<ws::TestServerStatus> outgoing) override;
  // Prints each message on standard output.
  Task<void> clientStatus(Channel<ws::TestClientStatus> incoming) override;
  // Answers each message; "die" ends the process at once with 666, "throw" fails the session.
  Task<void> status(Channel<ws::TestClientStatus> incoming, Channel<ws::TestServerStatus> outgoing) override;
  Task<void> echoPath(std::string value, Channel<ws::TestServerStatus> outgoing) override;

 private:
  std::string version_;
};

void installDaemonTestWsApi(Routing& route, std::shared_ptr<DaemonTestWsApiServer> api);

}  // namespace app::daemon::endpoints::test::server
