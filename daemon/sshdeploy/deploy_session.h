#pragma once
// One deployment of a remote program over an open SSH connection: the bootstrap is started through
// `ssh`, the deploy script and the deployer's variables are fed to it, the script's marker lines are
// followed until the deployer recognises the connection details, file requests are answered, and a
// remote host that turns out to be Windows gets a second, interactive attempt.

#include "applib/logger/logger.h"
#include "daemon/sshdeploy/connection.h"
#include "daemon/sshdeploy/deploy_commands.h"
#include "daemon/sshdeploy/deploy_scripts.h"
#include "daemon/sshdeploy/line_protocol.h"
#include "kernel/base/errors.h"
#include "kernel/runtime/scope.h"

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace app::daemon::ssh::deploy {

using app::ssh::SshError;

namespace deployment_result {
template <class R>
struct Connected {
  std::shared_ptr<SshProcess> process;
  R result;
};
struct PowershellCoreNotSupported {
  bool operator==(const PowershellCoreNotSupported&) const = default;
};
struct ProcessFailed {
  std::vector<SshError> sshErrors;
  std::optional<int32_t> exitCode;
  std::optional<std::string> scriptError;
  bool operator==(const ProcessFailed&) const = default;
};
struct Upload {
  std::exception_ptr cause;
};
}  // namespace deployment_result

using DeploymentFailed =
    std::variant<deployment_result::PowershellCoreNotSupported, deployment_result::ProcessFailed, deployment_result::Upload>;
template <class R>
using DeploymentResult = std::variant<deployment_result::Connected<R>, deployment_result::PowershellCoreNotSupported,
                                      deployment_result::ProcessFailed, deployment_result::Upload>;

// Ends an attempt with a failed result; it never leaves the session.
class DeployFailedException : public quill::util::Error {
 public:
  explicit DeployFailedException(DeploymentFailed failed) : quill::util::Error("The deployment failed"), result(std::move(failed)) {}
  DeploymentFailed result;
};

template <class R>
class SshDeployOutputCallbacks {
 public:
  virtual ~SshDeployOutputCallbacks() = default;
  // A value only for the line that carries the connection details.
  virtual std::optional<R> tryParseResult(const std::string& line) = 0;
  virtual Task<void> handleCustomStdoutLine(std::string line) = 0;
};

class SshDeployDownloadRequestHandler {
 public:
  virtual ~SshDeployDownloadRequestHandler() = default;
  // Puts the file at `remotePath`, then writes "~END DOWNLOAD FILE " and the URL, ended by CR LF for a
  // Windows host and by LF otherwise, to the process's input.
  virtual Task<void> handleDownloadRequest(std::string url, std::string remotePath, std::shared_ptr<SshConnection> sshConnection,
                                           std::shared_ptr<SshProcess> process, bool isWindows) = 0;
};

class SshDeployLoggingCallbacks {
 public:
  virtual ~SshDeployLoggingCallbacks() = default;
  virtual std::string getLogMessagePrefix(const std::string& environmentId, const std::string& name) = 0;
  // Every remote line the session logs passes through here first (a deployer hides its secrets).
  virtual std::string maskLogLine(const std::string& line) { return line; }
  // What the session writes before " STDOUT: " and each remote line it logs.
  virtual std::string stdoutLogPrefix(const std::string& environmentId) { return environmentId; }
};

class SshDeployStdinDataProvider {
 public:
  virtual ~SshDeployStdinDataProvider() = default;
  virtual std::optional<std::string> getStdinData() = 0;
};

// The state of one attempt, shared by the output handling, the error collector and the attempt body.
struct AttemptState {
  static constexpr int32_t kNoExitCode = 2147483647;
  std::atomic<bool> shouldRedeploy{false};
  std::atomic<int32_t> exitCode{kNoExitCode};
  std::atomic<std::shared_ptr<const std::string>> scriptError{};
  std::atomic<bool> mayBePowershellCore{false};
  std::atomic<bool> interactiveSession{false};
  std::atomic<int64_t> mainInstancePid{-1};
  std::atomic<bool> forwardingFailed{false};
};

namespace detail {

// The attempt's one-value holder of the connection details, without their type.
class ResultHolder {
 public:
  virtual ~ResultHolder() = default;
  virtual bool tryParse(const std::string& line) = 0;
  virtual bool hasValue() const = 0;
};

struct SessionInputs {
  DeploymentTarget deploymentTarget;
  std::shared_ptr<SshConnection> sshConnection;
  quill::runtime::Scope agentConnectionScope;
  DeployVariables variablesToSet;
  std::string environmentId;
  std::shared_ptr<app::logger::Logger> logger;
  std::shared_ptr<const DeployScriptSet> deployScripts;
  std::function<Task<void>(std::string)> handleCustomStdoutLine;
  std::shared_ptr<SshDeployDownloadRequestHandler> downloadRequestHandler;
  std::shared_ptr<SshDeployLoggingCallbacks> loggingCallbacks;
  std::shared_ptr<SshDeployStdinDataProvider> stdinDataProvider;
};

namespace outcome {
struct Connected {
  std::shared_ptr<SshProcess> process;
  std::shared_ptr<ResultHolder> holder;
};
}  // namespace outcome
using SessionOutcome = std::variant<outcome::Connected, DeploymentFailed>;

// The untyped body of a session.
class SessionCore : public std::enable_shared_from_this<SessionCore> {
 public:
  SessionCore(SessionInputs inputs, std::function<std::shared_ptr<ResultHolder>()> newHolder);

  Task<SessionOutcome> deployEverything();
  std::vector<std::string> getErrorOutput() const;
  std::shared_ptr<AttemptState> lastAttempt() const { return lastAttempt_.load(); }

 private:
  struct Redeploy {
    std::shared_ptr<SshProcess> process;
    std::string reason;
  };
  using AttemptResult = std::variant<SessionOutcome, Redeploy>;

  Task<AttemptResult> deployAttempt();
  Task<AttemptResult> deployOnce();
  Task<AttemptResult> runAttempt(std::shared_ptr<SshProcess> process, std::shared_ptr<AttemptState> attempt,
                                 std::shared_ptr<ResultHolder> holder);
  Task<bool> processOutputUntilConnected(quill::runtime::Scope scope, std::string line, std::shared_ptr<SshProcess> process,
                                         std::shared_ptr<ResultHolder> holder, std::shared_ptr<AttemptState> attempt);
  Task<void> processErrorOutput(std::string line, std::shared_ptr<SshProcess> process, std::shared_ptr<AttemptState> attempt);
  Task<void> requestRedeploy(std::shared_ptr<SshProcess> process, std::shared_ptr<AttemptState> attempt);
  void closeQuietly(const std::shared_ptr<SshProcess>& process);
  std::string masked(const std::string& line) const;

  SessionInputs in_;
  std::function<std::shared_ptr<ResultHolder>()> newHolder_;
  std::atomic<bool> remoteIsWindows_;
  mutable std::mutex errorOutputMutex_;
  std::vector<std::string> errorOutput_;
  std::atomic<std::shared_ptr<AttemptState>> lastAttempt_{};
  std::atomic<bool> used_{false};
};

template <class R>
class TypedHolder final : public ResultHolder {
 public:
  explicit TypedHolder(std::shared_ptr<SshDeployOutputCallbacks<R>> callbacks) : callbacks_(std::move(callbacks)) {}
  bool tryParse(const std::string& line) override {
    auto parsed = callbacks_->tryParseResult(line);
    if (!parsed) return false;
    value_.store(std::make_shared<const R>(std::move(*parsed)));
    return true;
  }
  bool hasValue() const override { return value_.load() != nullptr; }
  std::shared_ptr<const R> value() const { return value_.load(); }

 private:
  std::shared_ptr<SshDeployOutputCallbacks<R>> callbacks_;
  std::atomic<std::shared_ptr<const R>> value_{};
};

}  // namespace detail

template <class R>
class SshDeploySession {
 public:
  SshDeploySession(DeploymentTarget deploymentTarget, std::shared_ptr<SshConnection> sshConnection,
                   quill::runtime::Scope agentConnectionScope, DeployVariables variablesToSet, std::string environmentId,
                   std::shared_ptr<app::logger::Logger> logger, std::shared_ptr<const DeployScriptSet> deployScripts,
                   std::shared_ptr<SshDeployOutputCallbacks<R>> outputCallbacks,
                   std::shared_ptr<SshDeployDownloadRequestHandler> downloadRequestHandler,
                   std::shared_ptr<SshDeployLoggingCallbacks> loggingCallbacks,
                   std::shared_ptr<SshDeployStdinDataProvider> stdinDataProvider = nullptr) {
    auto handleCustom = [outputCallbacks](std::string line) { return outputCallbacks->handleCustomStdoutLine(std::move(line)); };
    core_ = std::make_shared<detail::SessionCore>(
        detail::SessionInputs{deploymentTarget, std::move(sshConnection), std::move(agentConnectionScope), std::move(variablesToSet),
                              std::move(environmentId), std::move(logger), std::move(deployScripts), handleCustom,
                              std::move(downloadRequestHandler), std::move(loggingCallbacks), std::move(stdinDataProvider)},
        [outputCallbacks] { return std::make_shared<detail::TypedHolder<R>>(outputCallbacks); });
  }

  Task<DeploymentResult<R>> deployEverything() {
    auto core = core_;
    detail::SessionOutcome outcome = co_await core->deployEverything();
    if (auto* connected = std::get_if<detail::outcome::Connected>(&outcome)) {
      auto holder = std::static_pointer_cast<detail::TypedHolder<R>>(connected->holder);
      co_return DeploymentResult<R>(deployment_result::Connected<R>{connected->process, *holder->value()});
    }
    co_return std::visit([](auto&& failed) { return DeploymentResult<R>(std::move(failed)); },
                         std::move(std::get<DeploymentFailed>(outcome)));
  }

  std::vector<std::string> getErrorOutput() const { return core_->getErrorOutput(); }
  std::shared_ptr<AttemptState> lastAttempt() const { return core_->lastAttempt(); }

 private:
  std::shared_ptr<detail::SessionCore> core_;
};

}  // namespace app::daemon::ssh::deploy
