#include "daemon/endpoints/remdev/rest_area_server.h"

#include "applib/logger/failure_text.h"
#include "daemon/endpoints/runtime/shared/failures.h"
#include "daemon/remdev/agentlink/client_provider.h"
#include "daemon/remdev/agentlink/failure_mapping.h"
#include "daemon/remdev/records/problem_conversions.h"
#include "daemon/toolagent/client/agent_system_api.h"
#include "kernel/runtime/scope.h"

#include <algorithm>

namespace app::daemon::endpoints::remDev::server {

namespace rt = quill::runtime;
namespace agentRecords = app::daemon::toolagent::records;
using app::daemon::agent::endpoints::system::client::AgentSystemApi;
using Funcs = DaemonRemDevApiServerImplFuncs;

const std::shared_ptr<app::logger::TaggedLogger>& DaemonRemDevApiServerImplFuncs::logger() {
  static const auto logger = app::logger::taggedLogger("DaemonRemDevApiServerImpl");
  return logger;
}

DaemonRemDevApiServerImpl::DaemonRemDevApiServerImpl(rt::Context context, std::shared_ptr<DaemonAgentClientProvider> agentClientProvider,
                                                     std::shared_ptr<session::RemDevSessionManager> sessionManager)
    : context_(context.Minus(&rt::Job::kKey)),
      agentClientProvider_(std::move(agentClientProvider)),
      sessionManager_(std::move(sessionManager)) {
  if (!agentClientProvider_ || !sessionManager_) {
    throw quill::util::IllegalArgumentException("The remote development area needs the agent client provider and the session manager");
  }
}

// ---- conversions ----

model::HostOs DaemonRemDevApiServerImplFuncs::toApi(agentRecords::HostOs os) {
  switch (os) {
    case agentRecords::HostOs::Linux:
      return model::HostOs::Linux;
    case agentRecords::HostOs::Mac:
      return model::HostOs::Mac;
    case agentRecords::HostOs::Windows:
      return model::HostOs::Windows;
    case agentRecords::HostOs::unknown_default_open_api:
      break;
  }
  throw quill::util::IllegalStateException("The agent reports an unknown host OS");
}

rt::Task<model::HostOs> DaemonRemDevApiServerImplFuncs::readAgentOs(app::daemon::agent::client::AgentClient& client) {
  AgentSystemApi api(client);
  const agentRecords::StatusResponse status = co_await api.status();
  co_return toApi(status.os);
}

model::DeploymentCommandResponse DaemonRemDevApiServerImplFuncs::toApi(const deploy::CommandResult& result) {
  if (std::holds_alternative<deploy::command_result::Accepted>(result)) return model::DeploymentCommandAccepted{};
  if (std::holds_alternative<deploy::command_result::NotFound>(result)) return model::DeploymentNotFound{};
  return model::DeploymentCommandRejected{std::get<deploy::command_result::Rejected>(result).reason};
}

std::optional<model::PrepareEnvironmentFailure> DaemonRemDevApiServerImplFuncs::sshExecutableError(const std::exception_ptr& failure) {
  const auto found = UtilFuncs::findSshExecutableException(failure);
  if (!found) return std::nullopt;
  return model::PrepareEnvironmentSshExecutableError{found->path, ExecutableProblemFuncs::toRestRecord(found->problem)};
}

std::vector<model::PrepareEnvironmentFailure> DaemonRemDevApiServerImplFuncs::prepareFailures(const std::exception_ptr& failure) {
  if (const auto deployFailure = UtilFuncs::findDeployAgentFailure(failure)) return AgentDeployFailureMapperFuncs::toApiFailures(*deployFailure);
  if (auto executable = sshExecutableError(failure)) return {std::move(*executable)};
  return {model::PrepareEnvironmentUnclassified{}};
}

std::string DaemonRemDevApiServerImplFuncs::toStoredMode(const std::optional<model::LarkLightMode>& mode) {
  return std::string(model::StoredLightMode(mode));
}

namespace {

// The fields that every start stores alike.
template <class Request>
deploy::RemDevDeploymentRequest commonRequest(const Request& request) {
  deploy::RemDevDeploymentRequest deployment;
  deployment.toolId = request.toolId;
  deployment.frontendEelRoot = request.frontendEelRoot;
  deployment.larkLightMode = Funcs::toStoredMode(request.larkLightMode);
  return deployment;
}

}  // namespace

deploy::RemDevDeploymentRequest DaemonRemDevApiServerImplFuncs::toDeploymentRequest(const model::StartDeploymentRequest& request) {
  deploy::RemDevDeploymentRequest deployment = commonRequest(request);
  deployment.buildNumber = request.buildNumber;
  deployment.forceRequestedBuild = request.forceRequestedBuild.value_or(false);
  return deployment;
}

deploy::RemDevDeploymentRequest DaemonRemDevApiServerImplFuncs::toDeploymentRequest(const model::StartDeploymentFromArchiveRequest& request) {
  deploy::RemDevDeploymentRequest deployment = commonRequest(request);
  deployment.backendArchivePath = request.backendArchivePath;
  return deployment;
}

deploy::RemDevDeploymentRequest DaemonRemDevApiServerImplFuncs::toDeploymentRequest(
    const model::StartDeploymentWithInstalledBackendRequest& request) {
  deploy::RemDevDeploymentRequest deployment = commonRequest(request);
  deployment.buildNumber = request.buildNumber;
  deployment.installedChannelId = request.installedChannelId;
  return deployment;
}

std::optional<deploy::StartTarget> DaemonRemDevApiServerImplFuncs::toStartTarget(const model::DeploymentTarget& target) {
  if (const auto* ssh = std::get_if<model::SshDeploymentTarget>(&target)) {
    return deploy::start_target::Ssh{ssh->connectionHandle, ssh->projectPath};
  }
  if (const auto* workspace = std::get_if<model::WorkspaceDeploymentTarget>(&target)) {
    return deploy::start_target::Workspace{workspace->workspaceId, workspace->connectionTimeoutMillis, workspace->customSshExecutable};
  }
  return std::nullopt;
}

model::StartDeploymentResponse DaemonRemDevApiServerImplFuncs::toApi(const session::StartResult& result) {
  if (const auto* started = std::get_if<session::start_result::Started>(&result)) {
    const auto& info = started->connectionInfo;
    return model::StartDeploymentSuccess{started->deploymentId, started->connectionHandle,
                                         model::SshDeploymentEnvironment{info.host, info.userName, info.port}};
  }
  if (const auto* missing = std::get_if<session::start_result::ConnectionNotFound>(&result)) {
    return model::StartDeploymentError{model::DeploymentConnectionNotFound{missing->connectionHandle}};
  }
  return model::StartDeploymentError{model::DeploymentWorkspaceNotFound{}};
}

// ---- agent operations ----

namespace {

// The failure's own cancellation passes; any other failure is logged and handed back for the answer.
rt::Task<void> logUnlessCancelled(const std::exception_ptr& failure, const char* line) {
  co_await rt::EnsureActive();
  Funcs::logger()->error(line, failure);
}

}  // namespace

rt::Task<model::ListInstalledBackendsResponse> DaemonRemDevApiServerImpl::listInstalledBackends(model::ListInstalledBackendsRequest request) {
  std::exception_ptr failure;
  try {
    const std::string toolId = request.toolId;
    std::function<rt::Task<model::ListInstalledBackendsResponse>(std::shared_ptr<AgentClient>)> list =
        [toolId](std::shared_ptr<AgentClient> client) -> rt::Task<model::ListInstalledBackendsResponse> {
      AgentSystemApi api(*client);
      const agentRecords::InstalledToolsResponse installed = co_await api.listTools();
      std::vector<model::InstalledBackend> backends;
      for (const auto& tool : installed.tools) {
        if (tool.toolId != toolId) continue;
        backends.push_back(model::InstalledBackend{tool.channelId, tool.buildNumber, tool.isRunning, tool.toolName, tool.versionName});
      }
      co_return model::ListInstalledBackendsSuccess{std::move(backends)};
    };
    AgentClientOptions options{std::nullopt, nullptr, false};
    co_return co_await agentClientProvider_->withClient<model::ListInstalledBackendsResponse>(request.connectionHandle, list, options);
  } catch (...) {  // kept for the answer; the call's own cancellation passes on in logUnlessCancelled
    failure = std::current_exception();
  }
  co_await logUnlessCancelled(failure, "Failed to list installed backends");
  const auto message = app::logger::failureMessage(failure);
  co_return model::ListInstalledBackendsError{message && !message->empty() ? *message : runtime::shared::ShortTypeName(failure)};
}

rt::Task<model::PrepareEnvironmentResponse> DaemonRemDevApiServerImpl::prepareEnvironment(model::PrepareEnvironmentRequest request) {
  std::exception_ptr failure;
  try {
    std::function<rt::Task<model::PrepareEnvironmentResponse>(std::shared_ptr<AgentClient>)> prepare =
        [](std::shared_ptr<AgentClient> client) -> rt::Task<model::PrepareEnvironmentResponse> {
      using ConnectionPtr = std::shared_ptr<const app::daemon::agent::client::AgentConnection>;
      std::function<rt::Task<ConnectionPtr>(app::daemon::agent::client::AgentHttpClient&)> details =
          [](app::daemon::agent::client::AgentHttpClient&) -> rt::Task<ConnectionPtr> {
        co_return co_await app::daemon::agent::client::AgentClient::getConnectionDetails();
      };
      const ConnectionPtr connection = co_await client->executeRequest<ConnectionPtr>(details);
      const model::HostOs os = co_await Funcs::readAgentOs(*client);
      const std::string listenOn = connection->rest.host + ":" + std::to_string(connection->rest.port);
      model::SecretText token = connection->authToken ? *connection->authToken : model::SecretText{std::string(model::kNoAuthToken)};
      co_return model::PrepareEnvironmentSuccess{listenOn, std::move(token), os};
    };
    AgentClientOptions options{std::nullopt, nullptr, true};
    co_return co_await agentClientProvider_->withClient<model::PrepareEnvironmentResponse>(request.connectionHandle, prepare, options);
  } catch (...) {  // kept for the answer; the call's own cancellation passes on in logUnlessCancelled
    failure = std::current_exception();
  }
  co_await logUnlessCancelled(failure, "Failed to deploy agent");
  co_return model::PrepareEnvironmentError{Funcs::prepareFailures(failure)};
}

// ---- session operations ----

rt::Task<model::DeploymentCommandResponse> DaemonRemDevApiServerImpl::retryDeployment(model::RetryDeploymentRequest request) {
  auto manager = sessionManager_;
  const std::string id = request.deploymentId;
  auto retry = [&manager, &id]() -> rt::Task<model::DeploymentCommandResponse> {
    const deploy::CommandResult result = co_await manager->retry(id);
    co_return Funcs::toApi(result);
  };
  co_return co_await rt::WithContext(context_, retry);
}

rt::Task<model::StartDeploymentResponse> DaemonRemDevApiServerImpl::startDeployment(model::StartDeploymentRequest request) {
  deploy::RemDevDeploymentRequest deployment = Funcs::toDeploymentRequest(request);
  co_return co_await startDeployment(std::move(request.target), std::move(deployment));
}

rt::Task<model::StartDeploymentResponse> DaemonRemDevApiServerImpl::startDeploymentFromArchive(model::StartDeploymentFromArchiveRequest request) {
  deploy::RemDevDeploymentRequest deployment = Funcs::toDeploymentRequest(request);
  co_return co_await startDeployment(std::move(request.target), std::move(deployment));
}

rt::Task<model::StartDeploymentResponse> DaemonRemDevApiServerImpl::startDeploymentWithInstalledBackend(
    model::StartDeploymentWithInstalledBackendRequest request) {
  deploy::RemDevDeploymentRequest deployment = Funcs::toDeploymentRequest(request);
  co_return co_await startDeployment(std::move(request.target), std::move(deployment));
}

rt::Task<model::StartDeploymentResponse> DaemonRemDevApiServerImpl::startDeployment(model::DeploymentTarget target,
                                                                                   deploy::RemDevDeploymentRequest request) {
  auto manager = sessionManager_;
  auto start = [&manager, &target, &request]() -> rt::Task<model::StartDeploymentResponse> {
    std::optional<deploy::StartTarget> startTarget = Funcs::toStartTarget(target);
    if (!startTarget) {
      model::StartDeploymentResponse unknown = model::StartDeploymentError{
          model::DeploymentStartUnclassified{std::string(model::kUnknownDeploymentTarget)}};
      co_return unknown;
    }
    const session::StartResult result = co_await manager->startDeployment(std::move(*startTarget), std::move(request));
    co_return Funcs::toApi(result);
  };
  co_return co_await rt::WithContext(context_, start);
}

}  // namespace app::daemon::endpoints::remDev::server
