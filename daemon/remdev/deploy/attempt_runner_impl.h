#pragma once
// The daemon's attempt runner: one deployment workflow per attempt, run to its end; every failure that
// leaves the workflow, except a cancellation, becomes the attempt's Failed state with a launch error a
// client can show.

#include "daemon/openssh/model.h"
#include "daemon/remdev/deploy/attempt_runner.h"
#include "daemon/remdev/records/progress_messages.h"

#include <exception>
#include <memory>
#include <string>

namespace app::daemon::endpoints::remDev::server::deploy {

class WorkflowDeploymentAttemptRunner final : public DeploymentAttemptRunner {
 public:
  // `workflowFactory` builds the workflow of each attempt from the parts below (it is required).
  WorkflowDeploymentAttemptRunner(std::shared_ptr<DaemonAgentClientProvider> agentClientProvider,
                                  std::shared_ptr<const WorkflowInputs::FrontendDownloader> frontendDownloader,
                                  std::shared_ptr<session::RemDevSessionRegistry> sessions,
                                  std::shared_ptr<BackendArchiveUploader> archiveUploader, DeploymentWorkflowFactory workflowFactory);

  quill::runtime::Task<void> run(std::shared_ptr<AttemptSession> session, DeploymentAttemptPtr attempt) override;

 private:
  std::shared_ptr<DaemonAgentClientProvider> agentClientProvider_;
  std::shared_ptr<const WorkflowInputs::FrontendDownloader> frontendDownloader_;
  std::shared_ptr<session::RemDevSessionRegistry> sessions_;
  std::shared_ptr<BackendArchiveUploader> archiveUploader_;
  DeploymentWorkflowFactory workflowFactory_;
};

struct WorkflowDeploymentAttemptRunnerFuncs {
  // The launch error of a failure, which is logged: a warning for an agent failure, an error otherwise.
  static ws::LaunchError toLaunchError(const std::exception_ptr& failure, const std::string& sessionId);
  static ws::SshExecutableProblemWS toApi(const app::daemon::openssh::SshExecutableProblem& problem);
};

}  // namespace app::daemon::endpoints::remDev::server::deploy
