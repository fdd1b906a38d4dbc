/*
 * Runs one deployment attempt per call and turns its outcome into a connection record or into an
 * exception whose type says whether trying again makes sense. deployAgent sets the stage, awaits
 * the injected run and sorts its result; a deployed process goes on to onDeployed, which needs a
 * forwarding port and a REST endpoint. No retry loop lives here: the caller has to call
 * deployAgent again after a retryable failure.
 */
#include "daemon/remdev/agentlink/agent_deployer.h"

#include "daemon/remdev/agentlink/conversions.h"

namespace app::daemon::endpoints::remDev::server {

namespace rt = quill::runtime;
namespace deploy = app::daemon::agent::deploy;
using app::daemon::agent::client::FatalDeploymentFailure;
using app::daemon::agent::client::RetryableDeploymentFailure;

namespace {

// Only a TCP listener gives an endpoint; an absent value and any other kind of listener both come
// back as nullopt.
std::optional<AgentEndpoint> endpointOf(const std::optional<deploy::DaemonListenOn>& listenOn) {
  if (!listenOn) return std::nullopt;
  const auto* tcp = std::get_if<deploy::listen_on::Tcp>(&*listenOn);
  if (!tcp) return std::nullopt;
  return AgentEndpoint{tcp->address, tcp->port};
}

}  // namespace

AgentDeployRun DaemonAgentConnectionDeployer::engineRun(std::shared_ptr<app::daemon::openssh::impl::SshConnectionService> service,
                                                        std::shared_ptr<app::daemon::openssh::SshPromptHandler> promptHandler,
                                                        app::daemon::openssh::ConnectionInfo connection) {
  // The coroutine reads its captures from this closure, not from its own frame, so the function
  // object must outlive the task. deployAgent keeps to this by awaiting run_, a member.
  return [service, promptHandler, connection](std::shared_ptr<SshOutputDumpSink> dumps, bool forceful,
                                              std::function<void()> onDeploying) -> rt::Task<deploy::DaemonAgentDeployResult> {
    co_return co_await deploy::DaemonAgentDeployer::instance().deploy(*service, promptHandler, std::move(dumps), connection,
                                                                      deploy::DaemonAgentDeployer::kPinnedBuildNumber, forceful,
                                                                      std::move(onDeploying));
  };
}

rt::Task<std::shared_ptr<const AgentConnection>> DaemonAgentConnectionDeployer::deployAgent(bool forceful) {
  std::shared_ptr<AttemptDumps> dumps = settings_.tracker->startAttempt();
  settings_.stage.Set(AgentDeploymentStage::Connecting);
  // Has to be computed before firstAttempt_ is cleared below, or failFast would never take effect.
  const bool strictFirstAttempt = settings_.failFast && firstAttempt_;
  if (firstAttempt_) {
    // The first call uses up the flag even when it returns existingConnection, so a second call
    // really deploys, and without failFast strictness.
    firstAttempt_ = false;
    if (settings_.existingConnection) {
      settings_.logger->info("Skipping deployment, using provided agent connection details to connect to " + settings_.host);
      settings_.stage.Set(AgentDeploymentStage::Checking);
      co_return settings_.existingConnection;
    }
  }
  settings_.logger->info("Deploying agent to " + settings_.host);
  DeploymentStageVar stage = settings_.stage;
  std::function<void()> onDeploying = [stage] { stage.Set(AgentDeploymentStage::Deploying); };
  deploy::DaemonAgentDeployResult result = co_await run_(dumps, forceful, onDeploying);

  if (auto* deployed = std::get_if<deploy::deploy_result::Deployed>(&result)) co_return co_await onDeployed(std::move(*deployed), forceful);
  if (auto* upload = std::get_if<deploy::deploy_result::Upload>(&result)) {
    throw RetryableDeploymentFailure(std::nullopt, std::make_exception_ptr(deploy::DeployExceptions::UploadError(upload->cause)));
  }
  if (std::holds_alternative<deploy::deploy_result::PowershellCoreNotSupported>(result)) {
    throw FatalDeploymentFailure(std::nullopt, std::make_exception_ptr(deploy::DeployExceptions::PowershellCoreNotSupported()));
  }
  // ProcessFailed is the one alternative left; a new result kind without its own branch above
  // would make std::get throw std::bad_variant_access.
  const auto& failed = std::get<deploy::deploy_result::ProcessFailed>(result);
  auto cause = std::make_exception_ptr(deploy::DeployExceptions::ProcessFailed(failed));
  // failFast makes only a first attempt's process failure fatal, while an upload failure stays
  // retryable even then. Authentication problems are fatal on every attempt.
  if (strictFirstAttempt || failed.isAuthenticationProblem()) throw FatalDeploymentFailure(std::nullopt, cause);
  throw RetryableDeploymentFailure(std::nullopt, cause);
}

rt::Task<std::shared_ptr<const AgentConnection>> DaemonAgentConnectionDeployer::onDeployed(deploy::deploy_result::Deployed deployed,
                                                                                           bool forceful) {
  const std::optional<int32_t> forwardingPort = deployed.process->getDynamicForwardingPort();
  if (!forwardingPort) {
    // Without a forwarded port there is no proxy to reach the agent through, so the process is
    // closed before failing.
    deployed.process->close(false);
    throw FatalDeploymentFailure("Forwarding port is not available");
  }
  DaemonAgentConnection connection;
  connection.proxy = RemDevConversionFuncs::createLoopbackProxy(*forwardingPort);
  connection.authToken = deployed.connectionDetails.authToken;
  connection.sshProcess = deployed.process;
  const std::optional<AgentEndpoint> rest = endpointOf(deployed.connectionDetails.restListenOn);
  const std::optional<AgentEndpoint> rpc = endpointOf(deployed.connectionDetails.rpcListenOn);
  // REST alone is enough for success; rpc may be empty in the returned record.
  if (rest) {
    connection.rest = *rest;
    connection.rpc = rpc;
    settings_.stage.Set(AgentDeploymentStage::Checking);
    co_return connection.toAgentConnection();
  }
  // A forceful run that still lacks REST ends here, as evicting and redeploying again could go on
  // forever.
  if (forceful) {
    const auto& restListenOn = deployed.connectionDetails.restListenOn;
    throw FatalDeploymentFailure("Agent REST endpoint is still unavailable after a forceful redeploy: " +
                                 (restListenOn ? deploy::toString(*restListenOn) : std::string("null")));
  }
  settings_.logger->info("Running agent is pre-REST; evicting it over RPC and forcefully redeploying the current build");
  if (!rpc) throw FatalDeploymentFailure("Agent RPC coordinates are not found.");
  // rest is not optional, so the RPC endpoint fills both fields of this temporary record, which
  // serves just the quit request.
  connection.rest = *rpc;
  connection.rpc = rpc;
  const std::shared_ptr<const AgentConnection> legacy = connection.toAgentConnection();
  co_await settings_.legacyEvictor->requestLegacyAgentQuit(*legacy);
  // Closed only after the quit request has finished, because the record's proxy is the loopback
  // port that this process forwards.
  deployed.process->close(false);
  throw RetryableDeploymentFailure("Agent startup failed: no rest endpoint is available. Requesting redeploy.");
}

}  // namespace app::daemon::endpoints::remDev::server
