#pragma once
// The system and internal areas of the local API: GET /status, by which the launcher recognises a
// running daemon, the logger levels of the running daemon, the application manager's discovery, and
// the internal calls of the daemon's own modes: POST /internal/shutdown, which ends it, the link
// hand-off and the askpass questions (whose prompts and answers are never logged).

#include "daemon/endpoints/runtime/server/http_server.h"
#include "daemon/logging/log_levels.h"
#include "kernel/base/record.h"
#include "kernel/runtime/runtime.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace app::daemon::endpoints::system {

namespace model {

struct StatusResponse {
  std::string version;
  int64_t pid = 0;
  std::optional<std::string> processToken;
  bool operator==(const StatusResponse&) const = default;
};
QUILL_RECORD(StatusResponse, version, pid, processToken)
QUILL_RECORD_DEFAULTS(StatusResponse, processToken)

// A logger level on the wire; any other text reads as unknown_default_open_api.
enum class LogLevel { TRACE, DEBUG, INFO, WARN, ERROR, unknown_default_open_api };
QUILL_RECORD_ENUM(LogLevel, TRACE, DEBUG, INFO, WARN, ERROR, unknown_default_open_api)

// The loggers that have a level of their own.
struct LoggerLevels {
  std::map<std::string, LogLevel> levels;
  bool operator==(const LoggerLevels&) const = default;
};
QUILL_RECORD(LoggerLevels, levels)

struct ShutdownRequest {
  std::string reason;
  std::optional<std::string> requesterProcessToken;
  bool operator==(const ShutdownRequest&) const = default;
};
QUILL_RECORD(ShutdownRequest, reason, requesterProcessToken)
QUILL_RECORD_DEFAULTS(ShutdownRequest, requesterProcessToken)

struct SshAskpassRequest {
  std::string sessionId;
  std::string prompt;
  bool operator==(const SshAskpassRequest&) const = default;
};
QUILL_RECORD(SshAskpassRequest, sessionId, prompt)

struct VelmoraAppDiscoveryRequest {
  int64_t pid = 0;
  std::string installDirectory;
  bool operator==(const VelmoraAppDiscoveryRequest&) const = default;
};
QUILL_RECORD(VelmoraAppDiscoveryRequest, pid, installDirectory)

struct HandleUriRequest {
  std::string uri;
  bool operator==(const HandleUriRequest&) const = default;
};
QUILL_RECORD(HandleUriRequest, uri)

}  // namespace model

namespace server {

using app::daemon::endpoints::runtime::server::Routing;
using quill::runtime::Task;

class DaemonSystemApiServer {
 public:
  virtual ~DaemonSystemApiServer() = default;
  virtual Task<model::StatusResponse> status() = 0;
  virtual Task<model::LoggerLevels> getLoggerLevels() = 0;
  virtual Task<void> setLoggerLevels(model::LoggerLevels levels) = 0;
  virtual Task<void> appDiscover(model::VelmoraAppDiscoveryRequest request) = 0;
};

// The daemon's version, pid and process token, fixed for the life of the process; the logger levels
// of `loggerService`.
class DaemonSystemApiServerImpl final : public DaemonSystemApiServer {
 public:
  explicit DaemonSystemApiServerImpl(std::shared_ptr<app::daemon::logging::LoggerService> loggerService)
      : loggerService_(std::move(loggerService)) {}
  Task<model::StatusResponse> status() override;
  Task<model::LoggerLevels> getLoggerLevels() override;
  // The given levels replace every explicit one; an unknown level text is taken as INFO.
  Task<void> setLoggerLevels(model::LoggerLevels levels) override;
  // Records the application manager's installation and registers its process, in one change.
  Task<void> appDiscover(model::VelmoraAppDiscoveryRequest request) override;

 private:
  std::shared_ptr<app::daemon::logging::LoggerService> loggerService_;
};

// POST "/app/discover" with a VelmoraAppDiscoveryRequest: a bare 200 once recorded.
// GET "/status": 200 with the StatusResponse as JSON. GET "/system/logger/levels": 200 with the
// LoggerLevels; POST "/system/logger/levels" with LoggerLevels: a bare 200 once they are in place.
void installDaemonSystemApi(Routing& routing, std::shared_ptr<DaemonSystemApiServer> server);

class DaemonInternalApiServer {
 public:
  virtual ~DaemonInternalApiServer() = default;
  virtual Task<void> shutdown(model::ShutdownRequest request) = 0;
};

class DaemonInternalApiServerImpl final : public DaemonInternalApiServer {
 public:
  // Completed with the reason of the first shutdown request; the start-up waits on it.
  explicit DaemonInternalApiServerImpl(quill::runtime::CompletableDeferred<std::string> processShutdownSignal)
      : processShutdownSignal_(std::move(processShutdownSignal)) {}
  Task<void> shutdown(model::ShutdownRequest request) override;

 private:
  quill::runtime::CompletableDeferred<std::string> processShutdownSignal_;
};

// POST "/internal/shutdown": a ShutdownRequest body; a bare 200 once the signal is completed.
void installDaemonInternalApi(Routing& routing, std::shared_ptr<DaemonInternalApiServer> server);

// Answers one askpass question of an OpenSSH run: the text OpenSSH receives, or none for the empty text.
using SshAskpassHandler = std::function<Task<std::optional<std::string>>(std::string sessionId, std::string prompt)>;

// POST "/internal/sshAskpass": an SshAskpassRequest body; 200 with the answer as a plain-text body.
void installDaemonSshAskpassApi(Routing& routing, SshAskpassHandler handler);

// Handles one velmora:// link; its failures become the answer's status.
using HandleUriHandler = std::function<Task<void>(std::string uri)>;

// POST "/internal/handleUri": a HandleUriRequest body; a bare 200 once the link has been handled.
void installDaemonHandleUriApi(Routing& routing, HandleUriHandler handler);

}  // namespace server

}  // namespace app::daemon::endpoints::system
