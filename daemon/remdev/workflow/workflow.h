#pragma once
// One deployment attempt of a remote-development session: through the tool agent of the session's
// connection it brings an IDE backend up on the remote host (rejoining an operation left under way,
// waiting for an idle host, choosing, asking, installing, updating or launching, and for an archive
// deployment waiting for readiness), serves the controllers' stop requests meanwhile, and starts the
// matching thin-client frontend. Everything it reports goes out as the attempt's published states.

#include "applib/logger/logger.h"
#include "daemon/remdev/agentlink/tool_error_causes.h"
#include "daemon/remdev/deploy/attempt_runner.h"
#include "daemon/remdev/deploy/frontend_steps.h"
#include "daemon/remdev/workflow/backend_selection.h"
#include "daemon/remdev/workflow/lark_light.h"
#include "daemon/remdev/workflow/readiness.h"
#include "daemon/toolagent/client/agent_system_api.h"
#include "daemon/toolagent/client/agent_ws_api.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace app::daemon::products::larkspur::remDev::deploy {

namespace server = app::daemon::endpoints::remDev::server;
namespace agentApi = app::daemon::agent::endpoints::system::client;
using app::daemon::agent::client::AgentClient;
using app::daemon::endpoints::remDev::ws::LaunchError;
namespace launch_error = app::daemon::endpoints::remDev::ws::launch_error;
namespace launch_error_cause = app::daemon::endpoints::remDev::ws::launch_error_cause;
using quill::runtime::Task;
using server::AgentToolOperationResult;
using server::deploy::DeploymentAttempt;
using server::deploy::DeploymentAttemptPtr;
using server::deploy::ResolvedDeployment;

namespace backend_outcome {
struct Ready {
  std::string channelId;
  bool operator==(const Ready&) const = default;
};
QUILL_RECORD(Ready, channelId)
struct Failed {
  LaunchError error;
  bool operator==(const Failed&) const = default;
};
QUILL_RECORD(Failed, error)
}  // namespace backend_outcome
using BackendOutcome = std::variant<backend_outcome::Ready, backend_outcome::Failed>;

namespace rejoined_operation {
struct Failed {
  LaunchError error;
  bool operator==(const Failed&) const = default;
};
QUILL_RECORD(Failed, error)
QUILL_SINGLETON_KIND(NotInstalled)
struct Resolved {
  BackendAction action;
  bool operator==(const Resolved&) const = default;
};
QUILL_RECORD(Resolved, action)
}  // namespace rejoined_operation
using RejoinedOperation =
    std::variant<rejoined_operation::Failed, rejoined_operation::NotInstalled, rejoined_operation::Resolved>;

// The agent could not stop a backend; the attempt fails with a stop error.
class BackendStopException final : public quill::util::Error {
 public:
  BackendStopException(std::string reason, std::optional<LaunchErrorCause> cause)
      : Error(reason), reason(std::move(reason)), cause(std::move(cause)) {}
  const std::string reason;
  const std::optional<LaunchErrorCause> cause;
};

// A live session (not necessarily the deployed one) whose client is connected to a backend channel.
struct ConnectedSession {
  std::string id;
  bool hasDeployment = false;
  // True when the session took the deployment as its own.
  std::function<Task<bool>(ResolvedDeployment)> adoptDeployment;
  std::function<Task<void>()> requestClientFocus;
};

// What the workflow uses of the session being deployed, the other live sessions and the environment.
struct WorkflowSessionPorts {
  std::string sessionId;
  // The number of clients connected to the deployed session.
  std::function<int()> clientCount;
  // One hold for a client to come; false when the session is closed.
  std::function<bool(const std::string& reason)> expectClient;
  // The session's controlling client's decision on a question (scenario, IDE name, build number).
  std::function<Task<std::string>(std::string scenario, std::string ideName, std::string buildNumber)>
      askController;
  // A live session of the same environment on `channelId` with a connected client, if any.
  std::function<Task<std::optional<ConnectedSession>>(std::string channelId)> findWithConnectedClient;
  // The SSH coordinates of the environment; fails when the environment is not an SSH one.
  std::function<LarkLightSshHost()> sshHost;
  // Uploads the local backend archive for the host OS and answers its remote path.
  std::function<Task<std::string>(std::string archivePath, std::optional<HostOs> hostOs)> uploadArchive;
  // True when the session's stored archive upload state is complete.
  std::function<bool()> archiveUploadComplete;
  // Runs the block with the connection's agent client.
  std::function<Task<void>(std::function<Task<void>(std::shared_ptr<AgentClient>)>)> withAgentClient;
};

struct PrepareAndLaunchIdeWorkflowFuncs {
  // The workflow's logger, tagged "PrepareAndLaunchIdeWorkflow".
  static const std::shared_ptr<app::logger::TaggedLogger>& logger();
  // The text, or "null" for none, as the workflow's log lines write an absent value.
  static std::string orNull(const std::optional<std::string>& text) { return text.value_or("null"); }
  using StateCallback =
      std::function<Task<void>(const app::daemon::toolagent::records::ToolOperationStateUpdate&)>;
  // Reads operation events until the final one: Success after the finish callback, Error with the
  // cause mapped; none when the stream ends first. A stream failure is raised.
  static Task<std::optional<AgentToolOperationResult>> awaitFinalToolOperation(
      quill::runtime::Channel<app::daemon::toolagent::records::ToolOperationEvent> events,
      StateCallback onState, std::function<void()> onFinished);
  // The reason, or the reason, one line feed and the stack trace.
  static std::string withStackTrace(const std::string& reason, const std::optional<std::string>& stacktrace);
};

class PrepareAndLaunchIdeWorkflow final : public server::deploy::DeploymentWorkflow {
 public:
  static constexpr const char* kClosedStreamReason =
      "Tool operation event stream closed before a final event was received.";

  PrepareAndLaunchIdeWorkflow(DeploymentAttemptPtr attempt,
                              std::shared_ptr<const FrontendDownloader> frontendDownloader,
                              WorkflowSessionPorts ports, app::os::Os os = app::os::currentOs());

  Task<void> run(ResolvedDeployment deployment) override;
  // The run with a given agent client: the stop-request task beside the attempt body.
  Task<void> runWithClient(std::shared_ptr<AgentClient> client, ResolvedDeployment deployment);
  Task<void> runAttempt(ResolvedDeployment deployment);

  // Sets the agent interfaces that the steps use.
  void bindAgent(AgentClient& client);

  Task<BackendAction> resolveBackendAction(std::string toolId, std::string buildNumber,
                                           bool forceRequestedBuild);
  Task<std::string> ask(backend_selection::Ask question);
  Task<std::optional<LarkspurIdePtr>> tryResolveLocalOverride(std::string buildNumber);

  Task<std::optional<BackendAction>> installArchive(std::string toolId, std::string archivePath);
  Task<BackendOutcome> installCurrentBuildAndLaunch(std::string toolId, std::string buildNumber,
                                                    std::optional<std::string> projectPath, bool launchLight);
  Task<BackendOutcome> updateCurrentBuildAndLaunch(std::string toolId, std::string buildNumber,
                                                   std::optional<std::string> projectPath,
                                                   std::string channelId, bool stopBeforeUpdate,
                                                   bool launchLight);
  Task<BackendOutcome> launchExistingTool(std::string channelId, std::string toolId,
                                          std::optional<std::string> projectPath, bool launchLight);

  Task<std::optional<AgentToolOperationResult>> followToolOperation(std::string channelId);
  Task<void> waitForIdleBackend(std::string toolId);

  Task<void> processStopRequests();
  Task<void> stopTool(std::string channelId);
  Task<RejoinedOperation> rejoin(std::string channelId);

 private:
  agentApi::AgentSystemApi& systemApi();
  agentApi::AgentSystemWsApi& systemWsApi();
  DeploymentAttempt& attempt();
  // A failed step's reason and cause, already logged.
  struct StepFailure {
    std::optional<std::string> reason;
    std::optional<LaunchErrorCause> cause;
  };
  // The channel of the finished operation, or its failure. `followedChannel` none: the answer's
  // channel is recorded and followed.
  Task<std::variant<std::string, StepFailure>> startAndFollow(
      app::daemon::toolagent::records::StartToolOperationResponse answer, std::string startFailure,
      std::string operationFailure, std::optional<std::string> followedChannel);
  Task<BackendReadiness> awaitReadiness(const std::string& channelId);

  DeploymentAttemptPtr attempt_;
  WorkflowSessionPorts ports_;
  std::shared_ptr<const FrontendDownloader> frontendDownloader_;  // the frontend steps hold a reference to it
  FrontendSteps frontend_;
  std::optional<agentApi::AgentSystemApi> systemApi_;
  std::optional<agentApi::AgentSystemWsApi> systemWsApi_;
};

}  // namespace app::daemon::products::larkspur::remDev::deploy
