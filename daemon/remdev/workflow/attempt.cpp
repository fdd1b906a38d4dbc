// The run of one attempt: the stop-request task beside the attempt body, and the attempt's steps in
// order, from the agent's status to the frontend launch.

#include "daemon/remdev/workflow/workflow.h"
#include "kernel/runtime/runtime.h"

namespace app::daemon::products::larkspur::remDev::deploy {

namespace rt = quill::runtime;
namespace states = server::deploy::status::deployment_state;
namespace channel_state = app::daemon::endpoints::remDev::ws::daemon_channel_state;

using app::daemon::toolagent::records::ToolStatus;

namespace {

const std::shared_ptr<app::logger::TaggedLogger>& log() {
  return PrepareAndLaunchIdeWorkflowFuncs::logger();
}
std::string orNull(const std::optional<std::string>& text) {
  return PrepareAndLaunchIdeWorkflowFuncs::orNull(text);
}

// Cancels the job when the scope's body leaves, however it leaves.
struct CancelOnExit {
  // The destructor covers normal return and exceptions alike, so the job does not outlive the body
  // it accompanies.
  rt::JobPtr job;
  ~CancelOnExit() { job->Cancel(); }
};

}  // namespace

Task<void> PrepareAndLaunchIdeWorkflow::run(ResolvedDeployment deployment) {
  if (!ports_.withAgentClient)
    throw quill::util::IllegalStateException("The workflow has no agent client provider");
  // The lambda is a coroutine and refers to its captures through the closure object. Keeping it in
  // a named local, next to the deployment it captures by reference, holds both alive until the
  // provider has finished.
  std::function<Task<void>(std::shared_ptr<AgentClient>)> block =
      [this, &deployment](std::shared_ptr<AgentClient> client) -> Task<void> {
    co_await runWithClient(std::move(client), deployment);
  };
  co_await ports_.withAgentClient(block);
}

Task<void> PrepareAndLaunchIdeWorkflow::runWithClient(std::shared_ptr<AgentClient> client,
                                                      ResolvedDeployment deployment) {
  // The connection is forced and the client bound before the stop-request task and the attempt
  // start. The client parameter is held by value, so this coroutine keeps it alive throughout.
  co_await client->forceConnection();
  bindAgent(*client);
  // The exception is copied out of the handler because C++ does not allow co_await inside a catch
  // block, and the check for cancellation below needs one.
  std::optional<BackendStopException> stopFailure;
  try {
    co_await rt::CoroutineScope([this, &deployment](rt::Scope scope) -> Task<void> {
      // The guard sits in the scope's body, so stop requests are processed exactly as long as
      // runAttempt is running, and leaving by an exception cancels the task too.
      const CancelOnExit stopRequests{
          scope.Launch([this]() -> Task<void> { co_await processStopRequests(); })};
      co_await runAttempt(deployment);
    });
  } catch (const BackendStopException& e) {
    stopFailure.emplace(e);
  }
  if (!stopFailure) co_return;
  // Cancellation is checked before publishing, so that a cancelled attempt does not announce a
  // failure.
  co_await rt::EnsureActive();
  attempt().publish(states::Failed{launch_error::BackendStopError{stopFailure->reason, stopFailure->cause},
                                   deployment.request.buildNumber, std::nullopt});
}

// Chooses a backend action, decides on the light frontend, carries the action out and then
// provides a frontend. Expected failures are published as Failed and end the coroutine normally,
// while missing ports throw. A frontend download failure is turned into a state at the bottom; a
// BackendStopException passes through to runWithClient.
Task<void> PrepareAndLaunchIdeWorkflow::runAttempt(ResolvedDeployment deployment) {
  // These references point into the by-value parameter, which lives in the coroutine frame, so
  // they stay valid across suspensions.
  const auto& request = deployment.request;
  const std::string& toolId = request.toolId;
  const std::optional<std::string>& requestedBuild = request.buildNumber;
  const std::optional<std::string>& projectPath = deployment.projectPath;
  // Publishing does not end the attempt; the caller has to follow it with co_return.
  const auto failWith = [this](LaunchError error, std::optional<std::string> build) {
    attempt().publish(states::Failed{std::move(error), std::move(build), std::nullopt});
  };
  const auto logFailedPrep = [&](const std::optional<std::string>& build, const LaunchError& error) {
    log()->error("Backend prep failed for toolId: " + toolId + ", buildNumber: " + orNull(build) +
                 ". Reason: " + quill::records::ValueText(error));
  };

  std::optional<FrontendDownloadWorkflowException> downloadFailure;
  try {
    const auto status = co_await systemApi().status();
    const std::optional<HostOs> hostOs = status.os;

    // Rejoin an operation of this deployment that is still under way.
    const std::optional<std::string> rejoinedChannel = attempt().channelId().Get();
    // Stays empty when there was no channel to rejoin, or when rejoining gave neither a failure
    // nor an action. The action is then chosen afresh below.
    std::optional<BackendAction> action;
    if (rejoinedChannel) {
      const auto rejoined = co_await rejoin(*rejoinedChannel);
      if (const auto* failure = std::get_if<rejoined_operation::Failed>(&rejoined)) {
        logFailedPrep(requestedBuild, failure->error);
        failWith(failure->error, requestedBuild);
        co_return;
      }
      if (const auto* resolved = std::get_if<rejoined_operation::Resolved>(&rejoined))
        action = resolved->action;
    }

    // A rejoined operation that resolved skips this whole block: no waiting for an idle backend,
    // no upload and no selection.
    if (!action) {
      co_await waitForIdleBackend(toolId);
      std::optional<std::string> remoteArchive;
      if (request.backendArchivePath) {
        // Without a completion check the upload counts as incomplete, so the Uploading state is
        // published.
        if (!ports_.archiveUploadComplete || !ports_.archiveUploadComplete()) {
          attempt().publish(states::InProgress{
              std::nullopt, toolId, std::nullopt,
              server::deploy::status::archiveBuildNumberPlaceholder(request.backendArchivePath),
              channel_state::Uploading{}, std::nullopt});
        }
        // The uploader is called even when the upload is already complete, because its result is
        // the remote path needed for the installation.
        if (!ports_.uploadArchive)
          throw quill::util::IllegalStateException("The workflow has no archive uploader");
        remoteArchive = co_await ports_.uploadArchive(*request.backendArchivePath, hostOs);
      }
      // The sources have a fixed precedence: an installed channel first, then the uploaded
      // archive, then the requested build number.
      if (request.installedChannelId) {
        const auto listed = co_await systemApi().listTools();
        const auto selection =
            BackendSelector::selectInstalled(toolId, *request.installedChannelId, listed.tools);
        if (const auto* resolved = std::get_if<installed_backend_selection::Resolved>(&selection)) {
          action = resolved->action;
        } else {
          // Any result other than Resolved or NotFound is reported as a blocked installation.
          const LaunchErrorCause cause =
              std::holds_alternative<installed_backend_selection::NotFound>(selection)
                  ? LaunchErrorCause(launch_error_cause::InstallationNotFound{})
                  : LaunchErrorCause(launch_error_cause::InstallationBlocked{});
          failWith(launch_error::BackendLaunchError{std::nullopt, cause}, requestedBuild);
          co_return;
        }
      } else if (remoteArchive) {
        action = co_await installArchive(toolId, *remoteArchive);
        // An empty result ends the attempt here without a further state being published.
        if (!action) co_return;
      } else {
        // The build number is mandatory in this last branch alone; the other sources work without
        // one.
        if (!requestedBuild) throw quill::util::IllegalStateException("Required value was null.");
        action = co_await resolveBackendAction(toolId, *requestedBuild, request.forceRequestedBuild);
      }
    }

    // The light frontend decision.
    if (!ports_.sshHost)
      throw quill::util::IllegalStateException("The environment is not an SSH environment");
    const LarkLightSshHost sshHost = ports_.sshHost();
    const std::string& actionBuild = buildNumberOf(*action);
    // With a channel to rejoin, the light decision is made as for an installation of the same
    // build, even if the action is to use a running backend. The action carried out below is
    // unaffected.
    const BackendAction decidedFor =
        rejoinedChannel ? BackendAction(backend_action::Install{actionBuild}) : *action;
    const auto decision = LarkLightLaunchArgsFuncs::resolveLarkLightLaunch(
        decidedFor, projectPath, request.frontendEelRoot, request.larkLightLaunchDecision(), hostOs, sshHost);
    std::optional<std::vector<std::string>> lightArgs;
    if (const auto* launch = std::get_if<lark_light_decision::Launch>(&decision)) {
      // An unknown host system counts as not Linux too and appears as "null". The light launch
      // goes ahead after the warning.
      if (hostOs != HostOs::Linux) {
        const std::string osName = hostOs ? LarkLightLaunchArgsFuncs::hostOsName(hostOs) : "null";
        log()->warn("Launching Lark Light against a " + osName + " host because it was explicitly forced.");
      }
      lightArgs = launch->frontendArgs;
    } else {
      log()->info("Launching " + toolId + " " + orNull(requestedBuild) +
                  " without Lark Light: " + std::get<lark_light_decision::Skip>(decision).reason);
    }
    // The presence of the arguments is the flag, so a light launch with an empty argument list is
    // still a light launch.
    const bool launchLight = lightArgs.has_value();
    // A missing counter reads as zero clients. The count is taken anew at each use, since clients
    // may come or go while the steps between are suspended.
    const auto clients = [this] { return ports_.clientCount ? ports_.clientCount() : 0; };

    // An early light frontend, before the backend action.
    bool frontendLaunched = false;
    // Only a fresh attempt without clients opens the light frontend ahead of the backend. A
    // resumed one leaves it to the later branch, and frontendLaunched keeps that branch from
    // preparing a second.
    if (launchLight && !attempt().resumed() && clients() < 1) {
      const auto early = co_await frontend_.findOrDownloadFrontend(actionBuild, true);
      co_await frontend_.launchFrontend(early, ports_.sessionId, lightArgs);
      frontendLaunched = true;
    }

    // The action.
    std::optional<BackendOutcome> outcome;
    if (const auto* running = std::get_if<backend_action::UseRunning>(&*action)) {
      // A running backend is passed false whatever launchLight says, unlike the other three
      // actions.
      outcome = co_await launchExistingTool(running->channelId, toolId, projectPath, false);
    } else if (const auto* installed = std::get_if<backend_action::LaunchInstalled>(&*action)) {
      outcome = co_await launchExistingTool(installed->channelId, toolId, projectPath, launchLight);
    } else if (const auto* install = std::get_if<backend_action::Install>(&*action)) {
      outcome = co_await installCurrentBuildAndLaunch(toolId, install->buildNumber, projectPath, launchLight);
    } else {
      // Update is the remaining alternative; std::get would throw if the variant held something
      // else.
      const auto& update = std::get<backend_action::Update>(*action);
      outcome = co_await updateCurrentBuildAndLaunch(toolId, update.buildNumber, projectPath,
                                                     update.channelId, update.stopBeforeUpdate, launchLight);
    }
    if (const auto* failure = std::get_if<backend_outcome::Failed>(&*outcome)) {
      logFailedPrep(actionBuild, failure->error);
      // From here on failures carry the build of the chosen action, which can be known even when
      // the request named none.
      failWith(failure->error, actionBuild);
      co_return;
    }
    const std::string channelId = std::get<backend_outcome::Ready>(*outcome).channelId;
    log()->info("Backend ready for toolId: " + toolId + ", buildNumber: " + actionBuild +
                ", channelId: " + channelId);

    // The frontend for the ready backend.
    std::optional<LarkspurIdePtr> frontend;
    // If another session already has a client on this channel, no frontend is fetched and that
    // session is brought to the front instead. Adoption is tried just for a peer without a
    // deployment, and a refusal does not prevent the focus request.
    if (!launchLight) {
      std::optional<ConnectedSession> peer;
      if (ports_.findWithConnectedClient) peer = co_await ports_.findWithConnectedClient(channelId);
      if (peer) {
        if (!peer->hasDeployment && peer->adoptDeployment) {
          const bool adopted = co_await peer->adoptDeployment(deployment);
          if (adopted) log()->info("Session " + peer->id + " adopted the deployment of " + ports_.sessionId);
        }
        if (peer->requestClientFocus) co_await peer->requestClientFocus();
      } else if (clients() < 1) {
        frontend = co_await frontend_.findOrDownloadFrontend(actionBuild, false);
      }
    } else if (!frontendLaunched && clients() < 1) {
      // Reached when the early launch was skipped, for example on a resumed attempt, and no client
      // is connected now.
      frontend = co_await frontend_.findOrDownloadFrontend(actionBuild, true);
    }

    // Readiness of a backend from an archive.
    if (request.backendArchivePath) {
      // The condition is the request's archive path, not the action taken, so a rejoined archive
      // deployment waits for readiness as well. An empty cause means the backend is ready.
      attempt().publish(states::Preparing{actionBuild});
      const BackendReadiness readiness = co_await awaitReadiness(channelId);
      if (const auto cause = BackendReadinessFuncs::cause(readiness)) {
        failWith(launch_error::BackendLaunchError{std::nullopt, *cause}, actionBuild);
        co_return;
      }
    }

    // Finished is reported before the prepared frontend starts. There is none to start if it was
    // launched early, a client is connected or a peer session was found.
    attempt().reportState(states::Finished{actionBuild, channelId, std::nullopt});
    if (frontend) co_await frontend_.launchFrontend(*frontend, ports_.sessionId, lightArgs);
  } catch (const FrontendDownloadWorkflowException& e) {
    // Copied out for the same reason as the stop failure above: the cancellation check cannot be
    // awaited inside the handler.
    downloadFailure.emplace(e);
  }
  if (!downloadFailure) co_return;
  co_await rt::EnsureActive();
  log()->error(
      "Failed to download frontend for toolId: " + toolId + ", buildNumber: " + orNull(requestedBuild),
      std::make_exception_ptr(*downloadFailure));
  attempt().publish(states::Failed{launch_error::GenericLaunchError{"Frontend download failed"},
                                   downloadFailure->buildNumber, downloadFailure->error});
}

// The stream handler hands its result over through the captured local. The initial
// StatusStreamClosed is what the caller gets if the handler does not assign anything. The handler
// and isAlive are locals of this frame, which is suspended until getToolStatus completes, so their
// references hold.
Task<BackendReadiness> PrepareAndLaunchIdeWorkflow::awaitReadiness(const std::string& channelId) {
  BackendReadiness readiness = BackendReadiness::StatusStreamClosed;
  BackendReadinessFuncs::LivenessCheck isAlive = [this, channelId]() -> Task<bool> {
    const auto listed = co_await systemApi().listTools();
    for (const auto& tool : listed.tools) {
      // The tool has to be listed under this channel and be running; one that is installed but
      // stopped counts as not alive.
      if (tool.channelId == channelId && tool.isRunning) co_return true;
    }
    co_return false;
  };
  agentApi::StreamHandler<ToolStatus> reading = [&readiness,
                                                 &isAlive](rt::Channel<ToolStatus> statuses) -> Task<void> {
    readiness = co_await BackendReadinessFuncs::awaitBackendReady(statuses, isAlive);
  };
  co_await systemWsApi().getToolStatus(channelId, reading);
  co_return readiness;
}

}  // namespace app::daemon::products::larkspur::remDev::deploy
