#include "daemon/remdev/deploy/attempt_runner_impl.h"

#include "applib/logger/failure_text.h"
#include "applib/logger/logger.h"
#include "daemon/remdev/agentlink/failure_mapping.h"
#include "daemon/remdev/records/problem_conversions.h"
#include "daemon/toolagent/client/agent_model.h"
#include "kernel/runtime/errors.h"

namespace app::daemon::endpoints::remDev::server::deploy {

namespace rt = quill::runtime;
namespace launch_error = ws::launch_error;
namespace failure_type = server::agent_failure_type;

namespace {

const std::shared_ptr<app::logger::TaggedLogger>& runnerLogger() {
  static const auto logger = app::logger::taggedLogger("WorkflowDeploymentAttemptRunner");
  return logger;
}

struct FromFailureType {
  ws::LaunchError operator()(const failure_type::AgentDroppedConnection&) const { return launch_error::AgentDroppedConnection{}; }
  ws::LaunchError operator()(const failure_type::AuthenticationFailure&) const { return launch_error::AuthenticationError{std::nullopt}; }
  ws::LaunchError operator()(const failure_type::SshKeyPermissionDenied& denied) const {
    return launch_error::AuthenticationError{denied.keyPath};
  }
  ws::LaunchError operator()(const failure_type::SshExecutableError& error) const {
    return launch_error::SshExecutableError{error.path, WorkflowDeploymentAttemptRunnerFuncs::toApi(error.problem)};
  }
  ws::LaunchError operator()(const failure_type::NoRouteToHost&) const { return launch_error::NoRouteToHost{}; }
  ws::LaunchError operator()(const failure_type::Unknown&) const { return launch_error::GenericLaunchError{"Agent deployment failure"}; }
};

// The failure's message; without one, the name of its type without its namespace.
std::string describe(const std::exception_ptr& failure) {
  if (auto message = app::logger::failureMessage(failure)) return *message;
  const std::string name = app::logger::failureTypeName(failure);
  const auto colon = name.rfind("::");
  return colon == std::string::npos ? name : name.substr(colon + 2);
}

// The failure itself as the agent client's failure, or nullptr; valid while `failure` lives.
const app::daemon::agent::client::AgentFailure* agentFailureOf(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const app::daemon::agent::client::AgentFailure& agentFailure) {
    return &agentFailure;
  } catch (...) {
    // Not the agent client's failure.
    return nullptr;
  }
}

bool isCancellation(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const rt::CancellationException&) {
    return true;
  } catch (...) {
    // Anything else is a failure of the workflow.
    return false;
  }
}

}  // namespace

ws::SshExecutableProblemWS WorkflowDeploymentAttemptRunnerFuncs::toApi(const app::daemon::openssh::SshExecutableProblem& problem) {
  return ExecutableProblemFuncs::toMessage(problem);
}

ws::LaunchError WorkflowDeploymentAttemptRunnerFuncs::toLaunchError(const std::exception_ptr& failure, const std::string& sessionId) {
  if (const auto* agentFailure = agentFailureOf(failure)) {
    runnerLogger()->warn("[" + sessionId + "] Agent deployment failure", failure);
    return std::visit(FromFailureType{}, server::UtilFuncs::getType(*agentFailure));
  }
  runnerLogger()->error("[" + sessionId + "] The attempt failed", failure);
  return launch_error::GenericLaunchError{"Failed: " + describe(failure)};
}

WorkflowDeploymentAttemptRunner::WorkflowDeploymentAttemptRunner(std::shared_ptr<DaemonAgentClientProvider> agentClientProvider,
                                                                 std::shared_ptr<const WorkflowInputs::FrontendDownloader> frontendDownloader,
                                                                 std::shared_ptr<session::RemDevSessionRegistry> sessions,
                                                                 std::shared_ptr<BackendArchiveUploader> archiveUploader,
                                                                 DeploymentWorkflowFactory workflowFactory)
    : agentClientProvider_(std::move(agentClientProvider)),
      frontendDownloader_(std::move(frontendDownloader)),
      sessions_(std::move(sessions)),
      archiveUploader_(std::move(archiveUploader)),
      workflowFactory_(std::move(workflowFactory)) {
  if (!workflowFactory_) throw quill::util::IllegalArgumentException("The attempt runner needs a workflow factory");
}

rt::Task<void> WorkflowDeploymentAttemptRunner::run(std::shared_ptr<AttemptSession> session, DeploymentAttemptPtr attempt) {
  const std::string& id = session->id();
  const auto& request = attempt->deployment().request;
  runnerLogger()->info("[" + id + "] Starting an attempt (resumed: " + (attempt->resumed() ? "true" : "false") + ") for " +
                       request.toolId + " " + request.buildNumber.value_or("null"));
  std::exception_ptr failure;
  // A cancellation goes on after its log line; any other failure becomes the attempt's Failed state.
  try {
    WorkflowInputs inputs{agentClientProvider_, session->environment(), session->connectionHandle(), sessions_,
                          frontendDownloader_,  attempt,               session,                     attempt->resumed(),
                          archiveUploader_};
    const std::unique_ptr<DeploymentWorkflow> workflow = workflowFactory_(std::move(inputs));
    const ResolvedDeployment deployment = attempt->deployment();
    co_await workflow->run(deployment);
    runnerLogger()->info("[" + id + "] Completed the attempt");
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  if (isCancellation(failure)) {
    runnerLogger()->info("[" + id + "] The attempt was cancelled");
    std::rethrow_exception(failure);
  }
  const ws::LaunchError error = WorkflowDeploymentAttemptRunnerFuncs::toLaunchError(failure, id);
  attempt->publish(status::deployment_state::Failed{error, request.buildNumber, std::nullopt});
}

}  // namespace app::daemon::endpoints::remDev::server::deploy
