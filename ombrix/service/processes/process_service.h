#pragma once
// The process service: starting processes for clients and addressing them by pid (output, signals,
// terminal size), ending any process of the machine by pid, listing and inspecting processes, the
// user's login shell and login environment, and executables along the login PATH.
//
// Shared by every connection of the agent for its whole life.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ombrix/logging/log.h"
#include "ombrix/protocol/ombrix_messages.h"
#include "ombrix/entry/lifecycle/signals.h"
#include "ombrix/service/handlers/process_relay.h"
#include "ombrix/service/processes/inspection.h"
#include "ombrix/service/processes/platform_service.h"
#include "ombrix/service/processes/process_table.h"
#include "ombrix/transport/grpc_call.h"
#include "ombrix/transport/shutdown.h"

namespace ombrix::service::processes {

enum class OutputKind { kStdout, kStderr };
enum class EnvMode { kMinimal, kLoginNonInteractive, kLoginInteractive };
const char* NameOf(EnvMode mode);

// NAME=VALUE byte strings, or an error text.
using EnvOutcome = std::variant<std::vector<std::string>, std::string>;


class ProcessService {
 public:
  // `running` is read and awaited: the login-shell reading ends when the agent begins to shut down.
  explicit ProcessService(transport::ShutdownSignal running);

  boost::asio::awaitable<handlers::StartOutcome> StartProcess(spawning::Command command, spawning::StdioMode stdio);
  boost::asio::awaitable<transport::StatusOr<transport::MessageStream<protocol::ProcessOutput>>> AttachOutput(
      OmbrixPid pid, OutputKind kind);
  // Each answers nothing once the request is queued, else its status.
  boost::asio::awaitable<std::optional<transport::Status>> SendSignal(OmbrixPid pid, std::int32_t signal_value);
  boost::asio::awaitable<std::optional<transport::Status>> InterruptProcess(OmbrixPid pid);
  boost::asio::awaitable<std::optional<transport::Status>> KillProcess(OmbrixPid pid);
  boost::asio::awaitable<transport::StatusOr<protocol::ResizePtyResponse>> ResizePty(
      const protocol::ResizePtyRequest& request);

  // Any process of the machine; false when the pid names none or the signal was refused.
  boost::asio::awaitable<bool> KillProcessByPid(std::int64_t pid);
  // None where the platform cannot ask a process to terminate (Windows).
  boost::asio::awaitable<std::optional<bool>> TerminateProcessByPid(std::int64_t pid);

  boost::asio::awaitable<std::vector<ProcessSnapshot>> ListProcesses();
  boost::asio::awaitable<std::optional<ProcessSnapshot>> ProcessInfo(std::int64_t pid);
  boost::asio::awaitable<std::optional<std::vector<std::string>>> ProcessArguments(std::int64_t pid);

  boost::asio::awaitable<EnvOutcome> GetEnvironmentVariables(EnvMode mode);
  boost::asio::awaitable<std::string> GetUserLoginShell();
  boost::asio::awaitable<std::vector<std::string>> FindExeInPath(std::string binary_name);

  ProcessTable& table() { return *table_; }

 private:
  boost::asio::awaitable<std::optional<transport::Status>> Queue(OmbrixPid pid, DestroyRequest request,
                                                                std::string_view span_name, std::string_view verb,
                                                                std::vector<logging::Field> fields);
  boost::asio::awaitable<std::string> SearchPath();

  std::shared_ptr<ProcessTable> table_ = std::make_shared<ProcessTable>();
  transport::ShutdownSignal running_;
  lifecycle::AsyncMutex path_mutex_;
  struct CachedPath {
    std::shared_ptr<const std::string> value;
    std::chrono::steady_clock::time_point read_at;
  };
  std::optional<CachedPath> path_cache_;
  std::once_flag shutdown_watch_;  // ReleaseChildrenAtShutdown, at the first start
};

}  // namespace ombrix::service::processes
