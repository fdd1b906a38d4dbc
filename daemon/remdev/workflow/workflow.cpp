#include "daemon/remdev/workflow/workflow.h"

#include "applib/logger/logger.h"
#include "daemon/remdev/deploy/agent_state_reporting.h"
#include "daemon/toolagent/client/agent_model.h"
#include "kernel/base/errors.h"
#include "kernel/base/native_text.h"
#include "kernel/runtime/runtime.h"

#include <cstdlib>
#include <filesystem>
#include <new>

namespace app::daemon::products::larkspur::remDev::deploy {

namespace rt = quill::runtime;
namespace records = app::daemon::toolagent::records;
namespace states = server::deploy::status::deployment_state;
using app::daemon::applications::larkspur::LarkspurIde;
using server::AgentToolErrorCauseMapperFuncs;
using server::deploy::AgentStateReportingFuncs;
using server::deploy::status::BackendDeploymentState;
namespace op_result = server::agent_tool_operation_result;

namespace {

const std::shared_ptr<app::logger::TaggedLogger>& log() {
  return PrepareAndLaunchIdeWorkflowFuncs::logger();
}
using Funcs = PrepareAndLaunchIdeWorkflowFuncs;

std::optional<LaunchErrorCause> mapped(const std::optional<records::ToolErrorCause>& cause) {
  if (!cause) return std::nullopt;
  return AgentToolErrorCauseMapperFuncs::toLaunchErrorCause(*cause);
}

// The next element, or none once the stream has ended; a stream that ended with a failure raises it.
template <class T>
Task<std::optional<T>> nextOrEnd(const rt::Channel<T>& stream) {
  auto next = co_await stream.ReceiveCatching();
  if (next.IsSuccess()) co_return std::move(next.Value());
  if (next.Cause()) std::rethrow_exception(next.Cause());
  co_return std::nullopt;
}

BackendDeploymentState failed(LaunchError error, std::optional<std::string> buildNumber) {
  return states::Failed{std::move(error), std::move(buildNumber), std::nullopt};
}

}  // namespace

// ---- results, stack traces, the operation follower ----

const std::shared_ptr<app::logger::TaggedLogger>& PrepareAndLaunchIdeWorkflowFuncs::logger() {
  static const auto logger = app::logger::taggedLogger("PrepareAndLaunchIdeWorkflow");
  return logger;
}

std::string PrepareAndLaunchIdeWorkflowFuncs::withStackTrace(const std::string& reason,
                                                             const std::optional<std::string>& stacktrace) {
  return stacktrace ? reason + "\n" + *stacktrace : reason;
}

Task<std::optional<AgentToolOperationResult>> PrepareAndLaunchIdeWorkflowFuncs::awaitFinalToolOperation(
    rt::Channel<records::ToolOperationEvent> events, StateCallback onState,
    std::function<void()> onFinished) {
  while (true) {
    auto event = co_await nextOrEnd(events);
    if (!event) co_return std::nullopt;
    if (const auto* update = std::get_if<records::ToolOperationStateUpdate>(&*event)) {
      co_await onState(*update);
    } else if (const auto* finished = std::get_if<records::ToolOperationFinished>(&*event)) {
      onFinished();
      co_return AgentToolErrorCauseMapperFuncs::toOperationResult(*finished);
    } else if (const auto* error = std::get_if<records::ToolOperationError>(&*event)) {
      co_return AgentToolErrorCauseMapperFuncs::toOperationResult(*error);
    } else {
      log()->warn("Ignoring an unknown tool operation event: " + quill::records::ValueText(*event));
    }
  }
}

PrepareAndLaunchIdeWorkflow::PrepareAndLaunchIdeWorkflow(
    DeploymentAttemptPtr attempt, std::shared_ptr<const FrontendDownloader> frontendDownloader,
    WorkflowSessionPorts ports, app::os::Os os)
    : attempt_(std::move(attempt)),
      ports_(std::move(ports)),
      frontendDownloader_(std::move(frontendDownloader)),
      frontend_(*frontendDownloader_,
                FrontendStepsEnvironment{
                    [this](const std::string& build, FrontendDownloadProgressStep step,
                           std::optional<double> progress) {
                      this->attempt().publish(states::DownloadingFrontend{build, step, progress});
                    },
                    [this](const std::string& reason) {
                      return ports_.expectClient ? ports_.expectClient(reason) : false;
                    },
                    [this](const std::string& build) { return tryResolveLocalOverride(build); }},
                os) {}

void PrepareAndLaunchIdeWorkflow::bindAgent(AgentClient& client) {
  systemApi_.emplace(client);
  systemWsApi_.emplace(client);
}

agentApi::AgentSystemApi& PrepareAndLaunchIdeWorkflow::systemApi() {
  if (!systemApi_)
    throw quill::util::IllegalStateException("lateinit property systemApi has not been initialized");
  return *systemApi_;
}

agentApi::AgentSystemWsApi& PrepareAndLaunchIdeWorkflow::systemWsApi() {
  if (!systemWsApi_)
    throw quill::util::IllegalStateException("lateinit property systemWsApi has not been initialized");
  return *systemWsApi_;
}

DeploymentAttempt& PrepareAndLaunchIdeWorkflow::attempt() {
  if (!attempt_) throw quill::util::IllegalStateException("The workflow has no deployment attempt");
  return *attempt_;
}

Task<std::optional<AgentToolOperationResult>> PrepareAndLaunchIdeWorkflow::followToolOperation(
    std::string channelId) {
  std::optional<AgentToolOperationResult> result;
  agentApi::StreamHandler<records::ToolOperationEvent> reading =
      [this, &result](rt::Channel<records::ToolOperationEvent> events) -> Task<void> {
    PrepareAndLaunchIdeWorkflowFuncs::StateCallback onState =
        [this](const records::ToolOperationStateUpdate& update) -> Task<void> {
      AgentStateReportingFuncs::reportAgentState(attempt(), update);
      co_return;
    };
    std::function<void()> onFinished = [this] { attempt().agentOperationFinished(); };
    result = co_await PrepareAndLaunchIdeWorkflowFuncs::awaitFinalToolOperation(events, onState, onFinished);
  };
  co_await systemWsApi().toolOperationStatus(channelId, reading);
  co_return result;
}

Task<void> PrepareAndLaunchIdeWorkflow::waitForIdleBackend(std::string toolId) {
  log()->info("Waiting for idle host state for " + toolId);
  agentApi::StreamHandler<std::vector<records::ToolState>> reading =
      [this, &toolId](rt::Channel<std::vector<records::ToolState>> lists) -> Task<void> {
    while (true) {
      auto busy = co_await nextOrEnd(lists);
      if (!busy) co_return;
      log()->debug("Busy state received for " + toolId + ": " + quill::records::ValueText(*busy));
      if (!busy->empty()) AgentStateReportingFuncs::reportAgentState(attempt(), busy->front());
    }
  };
  co_await systemWsApi().waitForIdle(toolId, reading);
  log()->info("Done waiting for idle host state for " + toolId);
}

// ---- install, update, launch ----

Task<std::variant<std::string, PrepareAndLaunchIdeWorkflow::StepFailure>>
PrepareAndLaunchIdeWorkflow::startAndFollow(records::StartToolOperationResponse answer,
                                            std::string startFailure, std::string operationFailure,
                                            std::optional<std::string> followedChannel) {
  if (const auto* error = std::get_if<records::StartToolOperationError>(&answer)) {
    log()->error(
        PrepareAndLaunchIdeWorkflowFuncs::withStackTrace(startFailure + error->message, error->stacktrace));
    co_return StepFailure{error->message, mapped(error->cause)};
  }
  const auto* started = std::get_if<records::StartToolOperationSuccess>(&answer);
  if (!started)
    throw quill::util::IllegalStateException("Unknown start response type: " +
                                             quill::records::ValueText(answer));
  if (!followedChannel) {
    attempt().channelStarted(started->channelId);
    followedChannel = started->channelId;
  }
  auto followed = co_await followToolOperation(*followedChannel);
  const AgentToolOperationResult result =
      followed ? *followed
               : AgentToolOperationResult(op_result::Error{kClosedStreamReason, std::nullopt, std::nullopt});
  if (const auto* error = std::get_if<op_result::Error>(&result)) {
    log()->error(PrepareAndLaunchIdeWorkflowFuncs::withStackTrace(operationFailure + error->failureReason,
                                                                  error->stacktrace));
    co_return StepFailure{error->failureReason, error->cause};
  }
  co_return std::get<op_result::Success>(result).channelId;
}

Task<std::optional<BackendAction>> PrepareAndLaunchIdeWorkflow::installArchive(std::string toolId,
                                                                               std::string archivePath) {
  const std::string placeholder = server::deploy::status::archiveBuildNumberPlaceholder(archivePath);
  const auto request = records::ToolRequestFuncs::StartToolInstallFromArchiveRequest([&](auto& b) {
    b.toolId = toolId;
    b.archivePath = archivePath;
  });
  auto answer = co_await systemApi().startToolInstallFromArchive(request);
  auto end = co_await startAndFollow(std::move(answer), "Failed to start the archive installation: ",
                                     "Failed to install the backend archive: ", std::nullopt);
  if (auto* failure = std::get_if<StepFailure>(&end)) {
    attempt().publish(
        failed(launch_error::BackendInstallError{failure->reason, failure->cause}, placeholder));
    co_return std::nullopt;
  }
  const std::string channelId = std::get<std::string>(end);
  const auto listed = co_await systemApi().listTools();
  attempt().channelStarted(channelId);
  const auto selection = BackendSelector::selectInstalled(toolId, channelId, listed.tools);
  if (const auto* resolved = std::get_if<installed_backend_selection::Resolved>(&selection))
    co_return resolved->action;
  if (std::holds_alternative<installed_backend_selection::NotFound>(selection)) {
    const std::string reason = "The agent has no installed tool on channel " + channelId + ".";
    attempt().publish(failed(launch_error::BackendInstallError{reason, std::nullopt}, placeholder));
    co_return std::nullopt;
  }
  std::optional<std::string> installedBuild;
  for (const auto& tool : listed.tools) {
    if (tool.channelId == channelId && tool.toolId == toolId) {
      installedBuild = tool.buildNumber;
      break;
    }
  }
  attempt().publish(
      failed(launch_error::BackendLaunchError{std::nullopt, launch_error_cause::InstallationBlocked{}},
             installedBuild));
  co_return std::nullopt;
}

Task<BackendOutcome> PrepareAndLaunchIdeWorkflow::installCurrentBuildAndLaunch(
    std::string toolId, std::string buildNumber, std::optional<std::string> projectPath, bool launchLight) {
  log()->info("Installing " + toolId + " build " + buildNumber);
  const auto request = records::ToolRequestFuncs::StartToolInstallRequest([&](auto& b) {
    b.toolId = toolId;
    b.buildNumber = buildNumber;
  });
  auto answer = co_await systemApi().startToolInstall(request);
  const std::string failureText = "Failed to install " + toolId + " build " + buildNumber + ": ";
  auto end = co_await startAndFollow(std::move(answer), failureText, failureText, std::nullopt);
  if (auto* failure = std::get_if<StepFailure>(&end))
    co_return backend_outcome::Failed{launch_error::BackendInstallError{failure->reason, failure->cause}};
  co_return co_await launchExistingTool(std::get<std::string>(end), toolId, projectPath, launchLight);
}

Task<BackendOutcome> PrepareAndLaunchIdeWorkflow::updateCurrentBuildAndLaunch(
    std::string toolId, std::string buildNumber, std::optional<std::string> projectPath,
    std::string channelId, bool stopBeforeUpdate, bool launchLight) {
  if (stopBeforeUpdate) {
    log()->info("Stopping " + toolId + " " + buildNumber + " before update (channelId=" + channelId + ").");
    co_await stopTool(channelId);
  } else {
    const auto listed = co_await systemApi().listTools();
    for (const auto& tool : listed.tools) {
      if (tool.channelId != channelId || !tool.isRunning) continue;
      const std::string reason =
          Funcs::orNull(tool.toolName) + " " + Funcs::orNull(tool.versionName) + " is running";
      log()->error(reason);
      co_return backend_outcome::Failed{launch_error::BackendUpdateError{
          reason, launch_error_cause::ToolRunning{tool.toolName, tool.versionName}}};
    }
  }
  log()->info("Updating channel " + channelId + " to " + buildNumber);
  attempt().channelStarted(channelId);
  const auto request = records::ToolRequestFuncs::StartToolUpdateRequest([&](auto& b) {
    b.channelId = channelId;
    b.buildNumber = buildNumber;
  });
  auto answer = co_await systemApi().startToolUpdate(request);
  const std::string failureText = "Failed to update " + toolId + " to build " + buildNumber + ": ";
  auto end = co_await startAndFollow(std::move(answer), failureText, failureText, channelId);
  if (auto* failure = std::get_if<StepFailure>(&end))
    co_return backend_outcome::Failed{launch_error::BackendUpdateError{failure->reason, failure->cause}};
  co_return co_await launchExistingTool(std::get<std::string>(end), toolId, projectPath, launchLight);
}

Task<BackendOutcome> PrepareAndLaunchIdeWorkflow::launchExistingTool(std::string channelId,
                                                                     std::string toolId,
                                                                     std::optional<std::string> projectPath,
                                                                     bool launchLight) {
  log()->info("Launching channel " + channelId + " for " + toolId);
  attempt().channelStarted(channelId);
  attempt().launchStarted();
  std::vector<std::string> arguments{"serverMode"};
  if (launchLight) arguments.emplace_back("larkLightHost");
  const auto request = records::ToolRequestFuncs::LaunchToolRequest([&](auto& b) {
    b.channelId = channelId;
    b.toolId = toolId;
    b.projectPath = projectPath;
    b.launchArguments = arguments;
  });
  const auto answer = co_await systemApi().launchTool(request);
  if (std::holds_alternative<records::LaunchToolSuccess>(answer)) co_return backend_outcome::Ready{channelId};
  const auto* error = std::get_if<records::LaunchToolError>(&answer);
  if (!error)
    throw quill::util::IllegalStateException("Unknown launch response type: " +
                                             quill::records::ValueText(answer));
  log()->error(PrepareAndLaunchIdeWorkflowFuncs::withStackTrace(
      "Failed to launch " + toolId + ": " + error->message, error->stacktrace));
  co_return backend_outcome::Failed{launch_error::BackendLaunchError{error->message, mapped(error->cause)}};
}

// ---- stop requests and rejoining ----

Task<void> PrepareAndLaunchIdeWorkflow::processStopRequests() {
  const auto requests = attempt().stopRequests();
  while (true) {
    auto channelId = co_await nextOrEnd(requests);
    if (!channelId) co_return;
    log()->info("A controller asked to stop the backend on channel " + *channelId);
    co_await stopTool(*channelId);
  }
}

Task<void> PrepareAndLaunchIdeWorkflow::stopTool(std::string channelId) {
  const auto request = records::ToolRequestFuncs::StopToolRequest([&](auto& b) {
    b.channelId = channelId;
    b.force = true;
    b.timeoutSeconds = 30;
  });
  const auto answer = co_await systemApi().stopTool(request);
  if (std::holds_alternative<records::StopToolSuccess>(answer)) {
    log()->info("Tool with channelId=" + channelId + " stopped");
    co_return;
  }
  if (const auto* error = std::get_if<records::StopToolError>(&answer)) {
    log()->error(PrepareAndLaunchIdeWorkflowFuncs::withStackTrace(
        "Failed to stop tool with channelId=" + channelId + ": " + error->message, error->stacktrace));
    throw BackendStopException(error->message, mapped(error->cause));
  }
  log()->error("Unexpected response while stopping tool");
}

Task<RejoinedOperation> PrepareAndLaunchIdeWorkflow::rejoin(std::string channelId) {
  log()->info("Resuming an interrupted attempt; following the agent operation on channel " + channelId);
  std::optional<AgentToolOperationResult> result;
  std::exception_ptr notFollowed;
  try {
    result = co_await followToolOperation(channelId);
  } catch (const app::daemon::agent::client::AgentFailure&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (...) {
    // Judged below, after checking that the task is still active: a cancellation leaves as such.
    notFollowed = std::current_exception();
  }
  if (notFollowed) {
    co_await rt::EnsureActive();
    log()->warn("Could not follow the agent operation on channel " + channelId, notFollowed);
  }
  if (const auto* error = result ? std::get_if<op_result::Error>(&*result) : nullptr) {
    log()->error(PrepareAndLaunchIdeWorkflowFuncs::withStackTrace(
        "The agent operation on channel " + channelId + " failed: " + error->failureReason,
        error->stacktrace));
    co_return rejoined_operation::Failed{
        launch_error::BackendInstallError{error->failureReason, error->cause}};
  }
  const std::string chosen = result ? std::get<op_result::Success>(*result).channelId : channelId;
  const auto listed = co_await systemApi().listTools();
  const ToolInfo* found = nullptr;
  for (const auto& tool : listed.tools) {
    if (tool.channelId == chosen) {
      found = &tool;
      break;
    }
  }
  if (!found) {
    log()->info("The agent has no tool on channel " + chosen + "; resolving the backend again");
    co_return rejoined_operation::NotInstalled{};
  }
  const auto selection = BackendSelector::selectInstalled(found->toolId, chosen, listed.tools);
  if (const auto* resolved = std::get_if<installed_backend_selection::Resolved>(&selection))
    co_return rejoined_operation::Resolved{resolved->action};
  if (std::holds_alternative<installed_backend_selection::NotFound>(selection))
    co_return rejoined_operation::NotInstalled{};
  co_return rejoined_operation::Failed{
      launch_error::BackendLaunchError{std::nullopt, launch_error_cause::InstallationBlocked{}}};
}

// ---- the action and the user's decision ----

Task<BackendAction> PrepareAndLaunchIdeWorkflow::resolveBackendAction(std::string toolId,
                                                                      std::string buildNumber,
                                                                      bool forceRequestedBuild) {
  log()->info("Checking installed remote IDEs for " + toolId + " " + buildNumber + " (force requested " +
              (forceRequestedBuild ? "true" : "false") + ")");
  const auto listed = co_await systemApi().listTools();
  std::vector<ToolInfo> tools;
  for (const auto& tool : listed.tools) {
    if (tool.toolId == toolId) tools.push_back(tool);
  }
  const auto selection =
      BackendSelector::select(BackendSelectionRequest{buildNumber, forceRequestedBuild}, tools);
  std::optional<BackendAction> action;
  if (const auto* resolved = std::get_if<backend_selection::Resolved>(&selection)) {
    action = resolved->action;
  } else {
    const auto& question = std::get<backend_selection::Ask>(selection);
    log()->info("Selection ambiguity, will ask user: " + quill::records::ValueText(selection));
    const std::string decision = co_await ask(question);
    action = question.resolve(decision);
  }
  log()->info("IDE is resolved: " + quill::records::ValueText(*action));
  co_return *action;
}

Task<std::string> PrepareAndLaunchIdeWorkflow::ask(backend_selection::Ask question) {
  const std::string scenario = BackendSelectionChoiceFuncs::scenario(question.scenario);
  const std::string ideName = question.remoteTool.toolName.value_or(question.remoteTool.toolId);
  const std::string buildNumber = question.remoteTool.buildNumber;
  attempt().publish(states::AwaitingDecision{scenario, ideName, buildNumber});
  log()->info("Waiting for a user decision for " + ideName + " " + buildNumber + ".");
  if (!ports_.askController)
    throw quill::util::IllegalStateException("The workflow has no control connection");
  std::string decision = co_await ports_.askController(scenario, ideName, buildNumber);
  attempt().publish(states::Preparing{question.requestedBuild});
  co_return decision;
}

Task<std::optional<LarkspurIdePtr>> PrepareAndLaunchIdeWorkflow::tryResolveLocalOverride(
    std::string buildNumber) {
  const auto value = quill::util::EnvironmentVariable("VELMORA_DAEMON_LOCAL_FRONTEND_PATH");
  if (!value) co_return std::nullopt;
  const std::string path = *value;
  std::error_code ignored;
  if (std::filesystem::exists(quill::util::PathOfUtf8(path), ignored)) {
    log()->info("Using local frontend override: " + path);
    co_return co_await LarkspurIde::createOrUpdate(path, app::ids::Instant::now());
  }
  log()->info("Local frontend override not found: " + path + ". Using default build " + buildNumber);
  co_return std::nullopt;
}

}  // namespace app::daemon::products::larkspur::remDev::deploy
