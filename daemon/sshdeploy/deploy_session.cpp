#include "daemon/sshdeploy/deploy_session.h"

#include "kernel/runtime/errors.h"
#include "kernel/runtime/flow.h"

#include <algorithm>

namespace app::daemon::ssh::deploy::detail {

namespace rt = quill::runtime;
using P = SshDeployLineProtocol;

namespace {

constexpr std::chrono::seconds kExitLimit{60};
constexpr int kForwardingRuns = 5;
constexpr std::string_view kRedeployReason = "Detected remote Windows OS. Should redeploy in interactive mode.";

std::vector<SshError> withoutDuplicates(const std::vector<SshError>& errors) {
  std::vector<SshError> out;
  for (const auto& error : errors) {
    if (std::find(out.begin(), out.end(), error) == out.end()) out.push_back(error);
  }
  return out;
}

rt::LaunchOptions onBlockingPool() { return rt::LaunchOptions(rt::Context(rt::dispatchers::Blocking())); }

}  // namespace

SessionCore::SessionCore(SessionInputs inputs, std::function<std::shared_ptr<ResultHolder>()> newHolder)
    : in_(std::move(inputs)), newHolder_(std::move(newHolder)), remoteIsWindows_(in_.deploymentTarget == DeploymentTarget::Windows) {}

std::vector<std::string> SessionCore::getErrorOutput() const {
  std::lock_guard lock(errorOutputMutex_);
  return errorOutput_;
}

std::string SessionCore::masked(const std::string& line) const {
  return in_.loggingCallbacks ? in_.loggingCallbacks->maskLogLine(line) : line;
}

void SessionCore::closeQuietly(const std::shared_ptr<SshProcess>& process) {
  try {
    process->close(false);
  } catch (...) {
    // Not a coroutine: a failed close is only logged, no cancellation passes through here.
    in_.logger->warn(in_.environmentId + ": failed to close the deploy process " + process->getId(), std::current_exception());
  }
}

Task<SessionOutcome> SessionCore::deployEverything() {
  if (used_.exchange(true)) {
    throw quill::util::IllegalStateException(in_.environmentId + ": the deploy session ran already. Create a new one.");
  }
  auto self = shared_from_this();
  AttemptResult first = co_await deployAttempt();
  if (auto* finished = std::get_if<SessionOutcome>(&first)) co_return std::move(*finished);
  const auto& redeploy = std::get<Redeploy>(first);
  in_.logger->info(in_.environmentId + ": redeploying \u2014 " + redeploy.reason);
  closeQuietly(redeploy.process);
  AttemptResult second = co_await deployAttempt();
  if (auto* finished = std::get_if<SessionOutcome>(&second)) co_return std::move(*finished);
  auto process = std::get<Redeploy>(second).process;
  std::vector<SshError> errors;
  std::exception_ptr failure;
  try {
    errors = withoutDuplicates(co_await process->awaitErrors());
  } catch (...) {
    // Kept to close the process first; rethrown below, a cancellation as it came.
    failure = std::current_exception();
  }
  closeQuietly(process);
  if (failure) std::rethrow_exception(failure);
  co_return SessionOutcome(DeploymentFailed(deployment_result::ProcessFailed{errors, std::nullopt, std::nullopt}));
}

// A run whose ssh could not bind its SOCKS port is run again: the port finder then probes the port
// once more, finds it taken and moves on, or fails with the forwarding error when the range holds
// no other port.
Task<SessionCore::AttemptResult> SessionCore::deployAttempt() {
  for (int run = 1;; ++run) {
    AttemptResult result = co_await deployOnce();
    const auto* finished = std::get_if<SessionOutcome>(&result);
    const bool portTaken = finished && std::holds_alternative<DeploymentFailed>(*finished) && lastAttempt_.load()->forwardingFailed.load();
    if (!portTaken || run == kForwardingRuns) co_return result;
    in_.logger->warn(in_.environmentId + ": another program took the SOCKS port before ssh could listen on it; trying another port");
  }
}

Task<SessionCore::AttemptResult> SessionCore::deployOnce() {
  auto attempt = std::make_shared<AttemptState>();
  lastAttempt_.store(attempt);
  const bool interactive = remoteIsWindows_.load();
  attempt->interactiveSession.store(interactive);
  auto words = DeployCommandsUtil::getPosixBootstrapCommand(interactive, *in_.deployScripts);
  auto process = co_await in_.sshConnection->executeCommand(std::move(words), false, true, interactive);
  AttemptResult result;
  std::exception_ptr failure;
  try {
    result = co_await runAttempt(process, attempt, newHolder_());
  } catch (...) {
    // Kept to close the process first; rethrown below, a cancellation as it came.
    failure = std::current_exception();
  }
  if (failure) {
    closeQuietly(process);
    std::rethrow_exception(failure);
  }
  if (auto* finished = std::get_if<SessionOutcome>(&result); finished && std::holds_alternative<DeploymentFailed>(*finished)) {
    closeQuietly(process);
  }
  co_return result;
}

Task<SessionCore::AttemptResult> SessionCore::runAttempt(std::shared_ptr<SshProcess> process, std::shared_ptr<AttemptState> attempt,
                                                         std::shared_ptr<ResultHolder> holder) {
  auto self = shared_from_this();
  auto captureErrorOutput = std::make_shared<std::atomic<bool>>(true);
  auto collectErrors = [self, process, attempt, captureErrorOutput]() -> Task<void> {
    co_await process->getErrorOutput().Collect([&](std::string line) -> Task<void> {
      if (captureErrorOutput->load()) {
        std::lock_guard lock(self->errorOutputMutex_);
        self->errorOutput_.push_back(line);
      }
      co_await self->processErrorOutput(std::move(line), process, attempt);
    });
  };
  const rt::JobPtr errorOutputJob = in_.agentConnectionScope.Launch(collectErrors, rt::Start::kUndispatched);

  std::optional<DeploymentFailed> failed;
  std::exception_ptr failure;
  try {
    auto body = [&](rt::Scope scope) -> Task<void> {
      const int owner = 0;
      try {
        co_await process->getOutput().Collect([&](std::string line) -> Task<void> {
          const bool connected = co_await self->processOutputUntilConnected(scope, std::move(line), process, holder, attempt);
          if (connected) throw rt::AbortFlowException(&owner);
        });
      } catch (const rt::AbortFlowException& abort) {
        if (abort.owner() != &owner) throw;
      }
      if (attempt->shouldRedeploy.load() || holder->hasValue()) co_return;
      if (attempt->mayBePowershellCore.load()) throw DeployFailedException(deployment_result::PowershellCoreNotSupported{});
      const int32_t scriptExitCode = attempt->exitCode.load();
      const int32_t processExitCode = co_await awaitOrKill(process, kExitLimit);
      co_await rt::Join(errorOutputJob);
      auto errors = withoutDuplicates(co_await process->awaitErrors());
      const auto scriptError = attempt->scriptError.load();
      throw DeployFailedException(deployment_result::ProcessFailed{
          std::move(errors), scriptExitCode != AttemptState::kNoExitCode ? scriptExitCode : processExitCode,
          scriptError ? std::optional<std::string>(*scriptError) : std::nullopt});
    };
    co_await rt::CoroutineScope(body);
  } catch (const DeployFailedException& deployFailed) {
    failed = deployFailed.result;
  } catch (...) {
    // Kept until the error capture is off; rethrown below, a cancellation as it came.
    failure = std::current_exception();
  }
  captureErrorOutput->store(false);
  if (failed) co_return AttemptResult(SessionOutcome(std::move(*failed)));
  if (failure) std::rethrow_exception(failure);
  if (attempt->shouldRedeploy.load()) co_return AttemptResult(Redeploy{process, std::string(kRedeployReason)});
  if (!holder->hasValue()) {
    throw quill::util::IllegalStateException(in_.environmentId + ": the deploy attempt finished without the connection details");
  }
  co_return AttemptResult(SessionOutcome(outcome::Connected{process, holder}));
}

Task<bool> SessionCore::processOutputUntilConnected(rt::Scope scope, std::string rawLine, std::shared_ptr<SshProcess> process,
                                                    std::shared_ptr<ResultHolder> holder, std::shared_ptr<AttemptState> attempt) {
  auto self = shared_from_this();
  const std::string line = P::stripEscapeSequences(rawLine);
  if (line.find("FullyQualifiedErrorId : AmpersandNotAllowed") != std::string::npos) {
    co_await DeployCommandsUtil::deployInInteractiveMode(remoteIsWindows_.load(), false, process, in_.variablesToSet, in_.deployScripts,
                                                         in_.logger);
  }
  if (P::isMaybePowershellCore(line)) attempt->mayBePowershellCore.store(true);
  if (auto error = P::extractDeployError(line)) {
    attempt->scriptError.store(std::make_shared<const std::string>(*error));
    in_.logger->error(in_.loggingCallbacks->getLogMessagePrefix(in_.environmentId, "deploy_script") + *error);
    co_return false;
  }
  if (holder->tryParse(line)) co_return true;
  in_.logger->debug([&] {
    const std::string prefix = in_.loggingCallbacks ? in_.loggingCallbacks->stdoutLogPrefix(in_.environmentId) : in_.environmentId;
    return prefix + " STDOUT: " + masked(line);
  });
  if (auto code = P::parseDeployExitCode(line, *in_.logger)) attempt->exitCode.store(*code);
  if (auto pid = P::parseDeployMainInstancePid(line, *in_.logger)) attempt->mainInstancePid.store(*pid);
  if ((!attempt->interactiveSession.load() || remoteIsWindows_.load()) && P::isInDeployBootstrapState(line)) {
    auto send = [self, process, line]() -> Task<void> {
      self->in_.logger->debug("Received: " + self->masked(line) + " --> sending deploy script");
      DeployCommandsUtil::deployInCommandMode(self->remoteIsWindows_.load(), *process, self->in_.variablesToSet, *self->in_.deployScripts,
                                              *self->in_.logger);
      co_return;
    };
    scope.Launch(send, onBlockingPool());
  }
  if (auto request = P::parseDeployDownloadFileRequest(line)) {
    auto upload = [self, process, request = *request]() -> Task<void> {
      std::exception_ptr failure;
      try {
        co_await self->in_.downloadRequestHandler->handleDownloadRequest(request.url, request.remotePath, self->in_.sshConnection,
                                                                        process, self->remoteIsWindows_.load());
      } catch (const rt::CancellationException&) {
        throw;
      } catch (...) {
        // A cancellation was rethrown by the clause above; what is left is the upload's failure.
        failure = std::current_exception();
      }
      if (failure) {
        self->in_.logger->error(failure);
        throw DeployFailedException(deployment_result::Upload{failure});
      }
    };
    scope.Launch(upload, onBlockingPool());
  }
  if (P::isEndDeployScriptLine(line) && in_.stdinDataProvider) {
    if (auto data = in_.stdinDataProvider->getStdinData()) {
      auto write = [process, bytes = *data]() -> Task<void> {
        process->consumeInput(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
        co_return;
      };
      co_await rt::WithContext(rt::Context(rt::dispatchers::Blocking()), write);
    }
  }
  co_await in_.handleCustomStdoutLine(line);
  co_return false;
}

Task<void> SessionCore::processErrorOutput(std::string line, std::shared_ptr<SshProcess> process, std::shared_ptr<AttemptState> attempt) {
  if (P::isUselessSshDebugLine(line)) co_return;
  if (P::isForwardingFailureLine(line)) attempt->forwardingFailed.store(true);
  in_.logger->debug([&] { return in_.environmentId + " STDERR: " + masked(line); });
  if (in_.deploymentTarget == DeploymentTarget::Auto && P::isRemoteWindowsOpenSshLine(line)) {
    in_.logger->info(in_.environmentId + ": Detected Remote Windows OS");
    remoteIsWindows_.store(true);
    if (!attempt->interactiveSession.load()) {
      co_await requestRedeploy(process, attempt);
      co_return;
    }
  }
  if (attempt->interactiveSession.load() && P::isSshShellRequestAcceptedLine(line)) {
    std::exception_ptr failure;
    bool cancelled = false;
    try {
      co_await DeployCommandsUtil::deployInInteractiveMode(remoteIsWindows_.load(), true, process, in_.variablesToSet, in_.deployScripts,
                                                           in_.logger);
    } catch (const rt::CancellationException&) {
      cancelled = true;
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure && !cancelled) in_.logger->error(in_.environmentId + ": Unable to send initial shell script", failure);
  }
  if (P::isMissingPosixShellLine(line) && !remoteIsWindows_.load()) {
    remoteIsWindows_.store(true);
    co_await requestRedeploy(process, attempt);
  }
}

Task<void> SessionCore::requestRedeploy(std::shared_ptr<SshProcess> process, std::shared_ptr<AttemptState> attempt) {
  attempt->shouldRedeploy.store(true);
  co_await process->closeInput();
}

}  // namespace app::daemon::ssh::deploy::detail
