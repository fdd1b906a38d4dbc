#include "daemon/toolagent/deploy/deployer.h"

#include "daemon/sshdeploy/connection.h"
#include "daemon/sshdeploy/line_protocol.h"
#include "kernel/runtime/scope.h"

#include <charconv>
#include <limits>

namespace app::daemon::agent::deploy {
namespace {

namespace rt = quill::runtime;
namespace engine = app::daemon::ssh::deploy;
using engine::DeploymentTarget;

using Session = engine::SshDeploySession<DaemonConnectionDetails>;
using EngineResult = engine::DeploymentResult<DaemonConnectionDetails>;

std::string joinLines(const std::vector<std::string>& lines, const std::string& separator) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) out += (i ? separator : "") + lines[i];
  return out;
}

std::string exitCodeText(std::optional<int32_t> exitCode) { return exitCode ? std::to_string(*exitCode) : "null"; }

std::optional<int32_t> parseInt32(const std::string& text) {
  int32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Everything one deployment shares between its sessions.
struct Deployment {
  std::shared_ptr<engine::SshConnection> connection;
  rt::Scope scope;
  std::string environmentId;
  std::shared_ptr<DaemonAgentDistributionProvider> provider;
  std::function<void()> onDeploying;
  PreparedVariables variables;
  std::shared_ptr<app::logger::Logger> sessionLogger;
};

struct StartedSession {
  std::shared_ptr<Session> session;
  std::shared_ptr<DeployStageOutputCallbacks> stage;
  bool isWindows(DeploymentTarget target) const { return target == DeploymentTarget::Windows || stage->sawWindowsScript(); }
};

StartedSession newSession(const Deployment& deployment, DeploymentTarget target) {
  auto output = std::make_shared<AgentDeploymentOutputCallbacks>(deployment.environmentId, deployment.sessionLogger);
  auto downloads = std::make_shared<DaemonAgentDeploymentDownloadRequestHandler>(
      deployment.provider, deployment.variables.possibleUrlsToDownload, app::logger::Companion::instance());
  auto stage = std::make_shared<DeployStageOutputCallbacks>(output, deployment.onDeploying);
  auto session = std::make_shared<Session>(target, deployment.connection, deployment.scope, deployment.variables.variablesToSet,
                                           deployment.environmentId, deployment.sessionLogger, DeployScripts::instance(), stage,
                                           downloads, DaemonAgentDeploymentLoggingCallbacks::instance());
  return StartedSession{session, stage};
}

DaemonAgentDeployResult toDeployResult(const Session& session, EngineResult result) {
  if (auto* connected = std::get_if<engine::deployment_result::Connected<DaemonConnectionDetails>>(&result)) {
    return deploy_result::Deployed{connected->process, connected->result};
  }
  if (auto* upload = std::get_if<engine::deployment_result::Upload>(&result)) return deploy_result::Upload{upload->cause};
  if (std::holds_alternative<engine::deployment_result::PowershellCoreNotSupported>(result)) return deploy_result::PowershellCoreNotSupported{};
  const auto& failed = std::get<engine::deployment_result::ProcessFailed>(result);
  return deploy_result::ProcessFailed{failed.sshErrors, failed.exitCode, session.getErrorOutput(), failed.scriptError};
}

Task<bool> killSatchelAction(int64_t pid, bool isWindows, std::shared_ptr<engine::SshConnection> connection) {
  std::vector<std::string> command = DaemonAgentDeployer::killCommand(pid, isWindows);
  auto process = co_await connection->executeCommand(std::move(command), false, false, false);
  const int32_t exitCode = co_await engine::awaitOrKill(process, std::chrono::seconds(10));
  const auto output = co_await process->getOutput().ToList();
  const auto errorOutput = co_await process->getErrorOutput().ToList();
  if (exitCode != 0) {
    deployerLogger()->warn("Failed to kill Satchel at PID '" + std::to_string(pid) + "'. Output: " + joinLines(output, "\n") + "\n Error: " +
                           joinLines(errorOutput, "\n"));
  }
  co_return exitCode == 0;
}

Task<DaemonAgentDeployResult> deployAttempt(Deployment& deployment, bool forcefulDeploy) {
  deployment.variables = co_await SatchelAgentDeployUtils::prepareVariablesToSet(*deployment.provider, forcefulDeploy, false, 200);
  deployment.sessionLogger = app::logger::taggedLogger("SshDeploySession");
  const StartedSession started = newSession(deployment, DeploymentTarget::Auto);
  const auto& first = started.session;
  EngineResult result = co_await first->deployEverything();
  const auto* failed = std::get_if<engine::deployment_result::ProcessFailed>(&result);
  if (!failed) co_return toDeployResult(*first, std::move(result));
  deployerLogger()->warn("Failed to deploy agent for environment: " + deployment.environmentId + ". Exit code: " +
                         exitCodeText(failed->exitCode) + ". " +
                         describeDeployFailureCause(failed->sshErrors, failed->scriptError, first->getErrorOutput()));
  const auto attempt = first->lastAttempt();
  const int64_t pid = attempt ? attempt->mainInstancePid.load() : -1;
  if (!DaemonAgentDeployer::isKillablePid(pid) || !DaemonAgentDeployer::blocksDeploy(failed->exitCode)) {
    co_return toDeployResult(*first, std::move(result));
  }
  deployerLogger()->warn("Found Satchel App / Agent that malforms deploy. Killing it.");
  const bool isWindows = started.isWindows(DeploymentTarget::Auto);
  co_await killSatchelAction(pid, isWindows, deployment.connection);
  deployerLogger()->debug([&] { return "Restarting the deploy for environment: " + deployment.environmentId; });
  const StartedSession second = newSession(deployment, isWindows ? DeploymentTarget::Windows : DeploymentTarget::Auto);
  EngineResult secondResult = co_await second.session->deployEverything();
  co_return toDeployResult(*second.session, std::move(secondResult));
}

void cleanupOnExit(const rt::Scope& scope, std::shared_ptr<SshProcess> process) {
  const rt::JobPtr parent = scope.job();
  auto waitForEnd = [process, parent]() -> Task<void> {
    try {
      co_await process->awaitFinished();
    } catch (...) {  // failed or cancelled, the wait is over: the scope ends below, and this task with it
    }
    parent->Cancel("The agent's SSH process has ended");
  };
  scope.Launch(waitForEnd);
}

}  // namespace

std::optional<InsufficientDiskSpace> InsufficientDiskSpace::parse(std::optional<int32_t> exitCode, const std::optional<std::string>& scriptError) {
  if (exitCode != 82 || !scriptError) return std::nullopt;
  static const std::regex pattern(R"(Free disk space (?:under '(.+)'|on (\S+)) is less than (\d+) MB[.:] [Oo]nly (\d+) MB is free)");
  std::smatch match;
  if (!std::regex_search(*scriptError, match, pattern)) return std::nullopt;
  const auto required = parseInt32(match[3].str());
  const auto free = parseInt32(match[4].str());
  if (!required || !free) return std::nullopt;
  return InsufficientDiskSpace{match[1].length() > 0 ? match[1].str() : match[2].str(), *required, *free};
}

std::string toString(const InsufficientDiskSpace& value) {
  return "InsufficientDiskSpace(path=" + value.path + ", requiredMb=" + std::to_string(value.requiredMb) +
         ", freeMb=" + std::to_string(value.freeMb) + ")";
}

namespace deploy_result {

bool ProcessFailed::isAuthenticationProblem() const {
  if (exitCode == 0) return false;
  for (const auto& error : sshErrors) {
    if (std::holds_alternative<app::ssh::ssh_error::AuthenticationError>(error)) return true;
  }
  return false;
}

bool ProcessFailed::isNoRouteToHost() const {
  if (exitCode == 0) return false;
  for (const auto& error : sshErrors) {
    if (std::holds_alternative<app::ssh::ssh_error::NoRouteToHost>(error)) return true;
  }
  return false;
}

std::optional<app::ssh::ssh_error::KeyPermissionDenied> ProcessFailed::findKeyPermissionDenied() const {
  if (!isAuthenticationProblem()) return std::nullopt;
  for (const auto& error : sshErrors) {
    if (const auto* denied = std::get_if<app::ssh::ssh_error::KeyPermissionDenied>(&error)) return *denied;
  }
  return std::nullopt;
}

std::optional<InsufficientDiskSpace> ProcessFailed::insufficientDiskSpace() const { return InsufficientDiskSpace::parse(exitCode, scriptError); }

}  // namespace deploy_result

std::string toString(const deploy_result::ProcessFailed& failed) {
  std::vector<std::string> errors;
  for (const auto& error : failed.sshErrors) errors.push_back(app::ssh::toString(error));
  return "ProcessFailed(sshErrors=[" + joinLines(errors, ", ") + "], exitCode=" + exitCodeText(failed.exitCode) + ", errorOutput=[" +
         joinLines(failed.errorOutput, ", ") + "], scriptError=" + failed.scriptError.value_or("null") + ")";
}

std::string describeDeployFailureCause(const std::vector<SshError>& sshErrors, const std::optional<std::string>& scriptError,
                                       const std::vector<std::string>& errorOutput) {
  if (!sshErrors.empty()) {
    std::vector<std::string> texts;
    for (const auto& error : sshErrors) texts.push_back(app::ssh::toString(error));
    return "Errors: " + joinLines(texts, ", ");
  }
  if (scriptError) return "Script error: " + *scriptError;
  std::vector<std::string> useful;
  for (const auto& line : errorOutput) {
    if (!engine::SshDeployLineProtocol::isUselessSshDebugLine(line)) useful.push_back(line);
  }
  if (useful.empty()) return "No error";
  if (useful.size() > 5) useful.erase(useful.begin(), useful.end() - 5);
  return "No classified error. Stderr tail: " + joinLines(useful, " | ");
}

DeployExceptions::ProcessFailed::ProcessFailed(deploy_result::ProcessFailed failed)
    : Error("Exit Code: " + exitCodeText(failed.exitCode) + ". " + describeDeployFailureCause(failed.sshErrors, failed.scriptError, failed.errorOutput)),
      failure(std::move(failed)) {}

DeployExceptions::UploadError::UploadError(std::exception_ptr cause) : Error(quill::util::MessageOf(cause), cause) {}

const std::shared_ptr<AgentDeploymentSshOutputDumpFilter>& AgentDeploymentSshOutputDumpFilter::instance() {
  static const auto filter = std::make_shared<AgentDeploymentSshOutputDumpFilter>();
  return filter;
}

Task<void> DeployStageOutputCallbacks::handleCustomStdoutLine(std::string line) {
  if (line.rfind(kWindowsScriptLine, 0) == 0) sawWindowsScript_.store(true);
  if (!deployingReported_) {
    deployingReported_ = true;
    onDeploying_();
  }
  co_await inner_->handleCustomStdoutLine(std::move(line));
}

const std::shared_ptr<const DeployScripts>& DeployScripts::instance() {
  static const auto scripts = std::make_shared<const DeployScripts>();
  return scripts;
}

DaemonAgentDeployer& DaemonAgentDeployer::instance() {
  static DaemonAgentDeployer deployer;
  return deployer;
}

bool DaemonAgentDeployer::blocksDeploy(std::optional<int32_t> exitCode) {
  return !exitCode || *exitCode == 0 || *exitCode == 54 || *exitCode == 55;
}

bool DaemonAgentDeployer::isKillablePid(int64_t pid) { return pid >= 1 && pid <= std::numeric_limits<int32_t>::max(); }

std::vector<std::string> DaemonAgentDeployer::killCommand(int64_t pid, bool isWindows) {
  if (isWindows) return {"taskkill.exe", "/F", "/PID " + std::to_string(pid)};
  return {"kill", "-KILL", std::to_string(pid)};
}

Task<DaemonAgentDeployResult> DaemonAgentDeployer::deploy(app::daemon::openssh::impl::SshConnectionService& sshConnectionService,
                                                          std::shared_ptr<SshPromptHandler> promptHandler,
                                                          std::shared_ptr<SshOutputDumpSink> sshOutputDumpSink,
                                                          app::daemon::openssh::ConnectionInfo connectionInfo, std::string buildNumber,
                                                          bool forcefulDeploy, std::function<void()> onDeploying) {
  auto config = std::make_shared<AgentDeploymentSshConfig>(std::move(promptHandler), std::move(sshOutputDumpSink));
  auto openSsh = co_await sshConnectionService.connect(config, std::move(connectionInfo));
  Deployment deployment;
  deployment.environmentId = openSsh->sshConnectionId().id;
  deployment.connection = engine::sshConnectionOf(openSsh);
  deployment.provider = std::make_shared<DaemonAgentDistributionProviderImpl>(std::move(buildNumber));
  deployment.scope = rt::MakeScope(rt::Context(rt::dispatchers::Blocking()), rt::JobKind::kSupervising, "Agent deployment");
  deployment.onDeploying = std::move(onDeploying);
  std::optional<DaemonAgentDeployResult> result;
  try {
    result = co_await deployAttempt(deployment, forcefulDeploy);
  } catch (...) {
    // Cancellation included: the scope's tasks end with the deployment, and the failure passes on.
    deployment.scope.job()->Cancel("The deployment failed");
    throw;
  }
  if (auto* deployed = std::get_if<deploy_result::Deployed>(&*result)) {
    cleanupOnExit(deployment.scope, deployed->process);
  } else {
    deployment.scope.job()->Cancel("The deployment failed");
  }
  co_return std::move(*result);
}

}  // namespace app::daemon::agent::deploy
