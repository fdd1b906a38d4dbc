#include "daemon/remdev/agentlink/failure_mapping.h"

#include "applib/text/pattern.h"
#include "daemon/remdev/agentlink/overloaded.h"


namespace app::daemon::endpoints::remDev::server {

namespace model = app::daemon::endpoints::remDev::shared::model;
namespace ssh_error = app::ssh::ssh_error;

std::string toString(AgentDeploymentStage stage) {
  switch (stage) {
    case AgentDeploymentStage::Connecting: return "Connecting";
    case AgentDeploymentStage::Deploying: return "Deploying";
    case AgentDeploymentStage::Checking: return "Checking";
    case AgentDeploymentStage::Connected: return "Connected";
    case AgentDeploymentStage::Failed: return "Failed";
  }
  return "Unknown";
}

std::string toString(const AgentFailureType& type) { return quill::records::ValueText(type); }

namespace {

constexpr const char* kRejectedCredentialMessages[] = {"Permission denied, please try again", "bad passphrase given, try again"};

bool hasRejectedCredentials(const std::vector<std::string>& errorOutput) {
  for (const char* message : kRejectedCredentialMessages) {
    for (const auto& line : errorOutput) {
      if (line.find(message) != std::string::npos) return true;
    }
  }
  return false;
}

bool isLoneAgentConflict(const std::vector<app::ssh::SshError>& errors) {
  return errors.size() == 1 && std::holds_alternative<ssh_error::SshAgentConflict>(errors.front());
}


}  // namespace

PrepareEnvironmentFailure AgentDeployFailureMapperFuncs::toApiFailure(const app::ssh::SshError& error, bool badCredentials) {
  return std::visit(
      detail::Overloaded{
          [&](const ssh_error::AuthenticationError&) -> PrepareEnvironmentFailure {
            if (badCredentials) return model::PrepareEnvironmentBadCredentials{};
            return model::PrepareEnvironmentAuthenticationError{};
          },
          [](const ssh_error::ConnectionRefused&) -> PrepareEnvironmentFailure { return model::PrepareEnvironmentConnectionRefused{}; },
          [](const ssh_error::ConnectionTimeout&) -> PrepareEnvironmentFailure { return model::PrepareEnvironmentConnectionTimeout{}; },
          [](const ssh_error::ForwardingProhibited&) -> PrepareEnvironmentFailure {
            return model::PrepareEnvironmentForwardingProhibited{};
          },
          [](const ssh_error::HostUnreachable&) -> PrepareEnvironmentFailure { return model::PrepareEnvironmentHostUnreachable{}; },
          [](const ssh_error::NoRouteToHost&) -> PrepareEnvironmentFailure { return model::PrepareEnvironmentNoRouteToHost{}; },
          [](const ssh_error::HostKeyVerificationFailed& e) -> PrepareEnvironmentFailure {
            return model::PrepareEnvironmentHostKeyVerificationFailed{e.host};
          },
          [](const ssh_error::InaccessibleFile& e) -> PrepareEnvironmentFailure {
            return model::PrepareEnvironmentInaccessibleFile{e.type, e.path, e.reason};
          },
          [](const ssh_error::SshAgentConflict& e) -> PrepareEnvironmentFailure {
            return model::PrepareEnvironmentSshAgentConflict{e.identityAgentPath, e.sshAuthSock};
          },
          [](const ssh_error::TooWidePermissions& e) -> PrepareEnvironmentFailure {
            return model::PrepareEnvironmentTooWidePermissions{e.keyPath};
          },
          [](const ssh_error::ProxyCommandFailed& e) -> PrepareEnvironmentFailure {
            return model::PrepareEnvironmentProxyCommandFailed{e.command, e.output};
          },
          [](const ssh_error::KeyPermissionDenied& e) -> PrepareEnvironmentFailure {
            return model::PrepareEnvironmentKeyPermissionDenied{e.keyPath};
          },
          [](const ssh_error::UnresolvedHostname& e) -> PrepareEnvironmentFailure {
            return model::PrepareEnvironmentUnresolvedHostname{e.hostname, e.reason};
          },
      },
      error);
}

std::optional<PrepareEnvironmentFailure> AgentDeployFailureMapperFuncs::toUnresolvedHostnameFailure(const std::vector<std::string>& lines) {
  static const app::text::Pattern pattern("ssh: Could not resolve hostname (.+): (.+)");
  for (const auto& line : lines) {
    if (auto match = pattern.matchEntire(line)) {
      return model::PrepareEnvironmentUnresolvedHostname{match->groups[0].value_or(""), match->groups[1].value_or("")};
    }
  }
  return std::nullopt;
}

std::vector<PrepareEnvironmentFailure> AgentDeployFailureMapperFuncs::toApiFailures(const ProcessFailed& failed) {
  std::vector<PrepareEnvironmentFailure> mapped;
  if (!isLoneAgentConflict(failed.sshErrors)) {
    const bool badCredentials = hasRejectedCredentials(failed.errorOutput);
    for (const auto& error : failed.sshErrors) mapped.push_back(toApiFailure(error, badCredentials));
  }
  if (!mapped.empty()) return mapped;
  if (failed.exitCode == 0) return {model::PrepareEnvironmentUnclassified{}};
  if (auto unresolved = toUnresolvedHostnameFailure(failed.errorOutput)) return {*unresolved};
  if (auto shortage = failed.insufficientDiskSpace()) {
    return {model::PrepareEnvironmentInsufficientDiskSpace{shortage->path, shortage->requiredMb, shortage->freeMb}};
  }
  if (failed.exitCode) return {model::PrepareEnvironmentNonZeroExitCode{*failed.exitCode}};
  return {model::PrepareEnvironmentUnclassified{}};
}

std::optional<ProcessFailed> UtilFuncs::findDeployAgentFailure(const std::exception_ptr& failure) {
  const auto* found = findCauseOfType<app::daemon::agent::deploy::DeployExceptions::ProcessFailed>(failure);
  if (!found) return std::nullopt;
  return found->failure;
}

std::optional<app::daemon::openssh::SshExecutableException> UtilFuncs::findSshExecutableException(const std::exception_ptr& failure) {
  const auto* found = findCauseOfType<app::daemon::openssh::SshExecutableException>(failure);
  if (!found) return std::nullopt;
  return *found;
}

AgentFailureType UtilFuncs::getType(const app::daemon::agent::client::AgentFailure& failure) {
  namespace type = agent_failure_type;
  if (std::holds_alternative<app::daemon::agent::client::DroppedByAgent>(failure.reason())) return type::AgentDroppedConnection{};
  // The failure's own chain: the agent failure carries the fatal deployment failure as its cause.
  const std::exception_ptr chain = failure.cause();
  const std::optional<ProcessFailed> process = findDeployAgentFailure(chain);
  if (process) {
    if (auto key = process->findKeyPermissionDenied()) return type::SshKeyPermissionDenied{key->keyPath};
    if (process->isAuthenticationProblem()) return type::AuthenticationFailure{};
    if (process->isNoRouteToHost()) return type::NoRouteToHost{};
  }
  if (auto executable = findSshExecutableException(chain)) return type::SshExecutableError{executable->path, executable->problem};
  return type::Unknown{};
}

}  // namespace app::daemon::endpoints::remDev::server
