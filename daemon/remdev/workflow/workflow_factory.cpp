/*
 * Turns the inputs of one attempt into the callbacks through which the deployment workflow reaches
 * its session, the peer sessions, the environment, the uploader and the agent connection. Each
 * callback captures copies of the handles it needs, not the inputs themselves. A missing session
 * fails while the callbacks are built; a missing uploader or agent client provider, or an
 * environment that is not an SSH one, fails only when its callback is used. The factory fills the
 * callbacks first and then moves them into the new workflow.
 */
#include "daemon/remdev/workflow/workflow_factory.h"

#include "daemon/entities/domain/ssh_environments.h"
#include "daemon/remdev/agentlink/client_provider.h"
#include "daemon/remdev/control/control_channel.h"
#include "daemon/remdev/deploy/archive_upload.h"
#include "daemon/remdev/deploy/connection_counter.h"
#include "daemon/remdev/session/session.h"
#include "daemon/remdev/session/session_registry.h"
#include "daemon/remdev/workflow/workflow.h"

namespace app::daemon::products::larkspur::remDev::deploy {

namespace {

using server::deploy::WorkflowInputs;

// A null environment and one of another kind both fail the cast; the message then starts with
// "null" or with the environment's text.
LarkLightSshHost sshHostOf(const app::environments::EnvironmentPtr& environment) {
  const auto ssh = std::dynamic_pointer_cast<const app::environments::SshEnvironmentEntity>(environment);
  if (!ssh) {
    throw quill::util::TypeErrorException((environment ? environment->Text() : std::string("null")) +
                                          " cannot be cast to SshEnvironmentEntity");
  }
  // Absent key paths become an empty list, so the result does not tell "none set" from "set but
  // empty".
  return LarkLightSshHost{ssh->user(), ssh->host(), ssh->port(),
                          ssh->privateKeyPaths().value_or(std::vector<std::string>{})};
}

}  // namespace

WorkflowSessionPorts PrepareAndLaunchIdeWorkflowFactoryFuncs::sessionPorts(const WorkflowInputs& inputs) {
  WorkflowSessionPorts ports;
  // Checked once here because the callbacks below dereference the session without testing it
  // again.
  const auto session = inputs.session;
  if (!session) throw quill::util::IllegalStateException("The workflow has no session");
  ports.sessionId = session->id();
  ports.clientCount = [session] { return static_cast<int>(session->connectionCounter().clients()); };
  // The counter holds the session while the launched thin client starts, so that the idle watch does
  // not drop it meanwhile; it warns when no client has come within its waiting time.
  ports.expectClient = [session](const std::string& reason) { return session->connectionCounter().expectClient(reason); };
  ports.askController = [session](std::string scenario, std::string ideName,
                                  std::string buildNumber) -> Task<std::string> {
    // A coroutine lambda reads its captures through the closure object, so the ports must stay
    // alive until the returned task has finished; the workflow keeps them as a member. The same
    // holds for the other task-returning callbacks here.
    co_return co_await session->controlChannel().ask(std::move(scenario), std::move(ideName),
                                                     std::move(buildNumber));
  };
  const auto sessions = inputs.sessions;
  const auto environment = inputs.environment;
  ports.findWithConnectedClient =
      [sessions, environment](std::string channelId) -> Task<std::optional<ConnectedSession>> {
    // Without a registry or an environment the search answers "no peer" instead of failing.
    if (!sessions || !environment) co_return std::nullopt;
    const auto found = sessions->findWithConnectedClient(environment->id(), channelId);
    if (!found) co_return std::nullopt;
    ConnectedSession peer;
    peer.id = found->id();
    // A snapshot from the moment of the search, while the two callbacks below act on the peer when
    // they are called.
    peer.hasDeployment = found->deployment().has_value();
    peer.adoptDeployment = [found](ResolvedDeployment deployment) -> Task<bool> {
      co_return co_await found->adoptDeployment(std::move(deployment));
    };
    peer.requestClientFocus = [found]() -> Task<void> {
      found->requestClientFocus();
      co_return;
    };
    co_return peer;
  };
  ports.sshHost = [environment] { return sshHostOf(environment); };
  const auto uploader = inputs.archiveUploader;
  const std::string handle = inputs.connectionHandle;
  ports.uploadArchive = [uploader, handle, session](std::string archivePath,
                                                    std::optional<HostOs> hostOs) -> Task<std::string> {
    if (!uploader) throw quill::util::IllegalStateException("The workflow has no archive uploader");
    // Declared as a local so that it lives in the coroutine frame until the upload has been
    // awaited.
    server::deploy::BackendArchiveUploader::StoreState store =
        [session](server::deploy::BackendArchiveUploadState state) -> Task<void> {
      co_await session->storeArchiveUploadState(std::move(state));
    };
    // Read at each call, not when the ports are built, so a second upload starts from the state
    // the first one stored.
    const auto previous = session->archiveUploadState();
    co_return co_await uploader->upload(handle, std::move(archivePath), hostOs, previous, store);
  };
  ports.archiveUploadComplete = [session] {
    // No stored state counts as not complete.
    const auto state = session->archiveUploadState();
    return state && state->complete;
  };
  const auto provider = inputs.agentClientProvider;
  ports.withAgentClient =
      [provider, handle](std::function<Task<void>(std::shared_ptr<AgentClient>)> block) -> Task<void> {
    if (!provider) throw quill::util::IllegalStateException("The workflow has no agent client provider");
    server::AgentClientOptions options;
    options.name = "prepare and launch ide";
    co_await provider->withClientVoid(handle, std::move(block), std::move(options));
  };
  return ports;
}

server::deploy::DeploymentWorkflowFactory PrepareAndLaunchIdeWorkflowFactoryFuncs::factory() {
  return [](WorkflowInputs inputs) -> std::unique_ptr<server::deploy::DeploymentWorkflow> {
    auto ports = sessionPorts(inputs);
    return std::make_unique<PrepareAndLaunchIdeWorkflow>(inputs.attempt, inputs.frontendDownloader,
                                                         std::move(ports));
  };
}

}  // namespace app::daemon::products::larkspur::remDev::deploy
