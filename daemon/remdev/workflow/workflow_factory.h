#pragma once
// The attempt runner's workflow factory: one prepare-and-launch workflow per attempt, its session
// ports filled from the session, the live sessions, the environment, the archive uploader and the
// agent client provider of the attempt's inputs.

#include "daemon/remdev/deploy/attempt_runner.h"
#include "daemon/remdev/workflow/workflow.h"

namespace app::daemon::products::larkspur::remDev::deploy {

struct PrepareAndLaunchIdeWorkflowFactoryFuncs {
  static app::daemon::endpoints::remDev::server::deploy::DeploymentWorkflowFactory factory();
  // The workflow's view of the attempt's session, its registry, environment, uploader and agent clients.
  static WorkflowSessionPorts sessionPorts(const app::daemon::endpoints::remDev::server::deploy::WorkflowInputs& inputs);
};

}  // namespace app::daemon::products::larkspur::remDev::deploy
