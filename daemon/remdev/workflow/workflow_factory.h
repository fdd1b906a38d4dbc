#pragma once
// The attempt runner's workflow factory: one prepare-and-launch workflow per attempt, its session
// ports filled from the session, the live sessions, the environment, the archive uploader and the
// agent client provider of the attempt's inputs.

#include "daemon/remdev/deploy/attempt_runner.h"

namespace app::daemon::products::larkspur::remDev::deploy {

struct PrepareAndLaunchIdeWorkflowFactoryFuncs {
  static app::daemon::endpoints::remDev::server::deploy::DeploymentWorkflowFactory factory();
};

}  // namespace app::daemon::products::larkspur::remDev::deploy
