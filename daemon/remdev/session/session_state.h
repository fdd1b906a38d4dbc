#pragma once
// The state of one remote-development session: created, deploying (with its running attempt), deployed,
// failed, or closed for good; and the deployment state that clients see for it.

#include "daemon/remdev/deploy/deployment_attempt.h"
#include "daemon/remdev/deploy/deployment_request.h"
#include "daemon/remdev/deploy/status/deployment_state.h"
#include "kernel/base/record.h"
#include "kernel/base/singleton_kind.h"
#include "kernel/runtime/job.h"

#include <optional>
#include <string>
#include <variant>

namespace app::daemon::endpoints::remDev::server::session {

using deploy::BackendDeployStages;
using deploy::DeploymentAttemptPtr;
using deploy::RemDevDeploymentRequest;
using deploy::ResolvedDeployment;
using deploy::status::BackendDeploymentState;
using ws::FrontendDownloadErrorType;
using ws::LaunchError;

namespace session_state {

QUILL_SINGLETON_KIND(Created)
QUILL_SINGLETON_KIND(Closed)

// An attempt runs. Equal to another only for the same attempt and task: two attempts never compare
// equal, whatever their progress.
struct Deploying {
  BackendDeploymentState progress;
  std::optional<std::string> channelId;
  DeploymentAttemptPtr attempt;
  quill::runtime::JobPtr job;
  bool operator==(const Deploying&) const = default;
};
void QuillText(std::string& out, const Deploying& value);
int32_t QuillHash(const Deploying& value);

struct Deployed {
  std::string channelId;
  std::optional<std::string> buildNumber;
  std::optional<BackendDeployStages> stages;  // absent in a state read back after a restart
  bool operator==(const Deployed&) const = default;
};
QUILL_RECORD(Deployed, channelId, buildNumber, stages)

struct Failed {
  LaunchError error;
  std::optional<std::string> buildNumber;
  std::optional<FrontendDownloadErrorType> frontendDownloadError;
  bool operator==(const Failed&) const = default;
};
QUILL_RECORD(Failed, error, buildNumber, frontendDownloadError)

}  // namespace session_state

using RemDevSessionState = std::variant<session_state::Created, session_state::Deploying, session_state::Deployed,
                                        session_state::Failed, session_state::Closed>;

struct RemDevSessionStateFuncs {
  // What status streams show for a session in `state` whose deployment carries `request` (none when the
  // session holds no deployment).
  static BackendDeploymentState toDeploymentState(const RemDevSessionState& state,
                                                  const std::optional<RemDevDeploymentRequest>& request);
  // The build number of a Preparing state for this request: its own, else the archive's placeholder.
  static std::string preparingBuildNumber(const RemDevDeploymentRequest& request);
  // "Created", "Deploying", "Deployed", "Failed" or "Closed".
  static std::string_view caseName(const RemDevSessionState& state);
  // Whether `state` is the Deploying state of `attempt` (compared by identity).
  static bool isAttemptOf(const RemDevSessionState& state, const DeploymentAttemptPtr& attempt);
};

std::string toString(const RemDevSessionState& state);

}  // namespace app::daemon::endpoints::remDev::server::session
