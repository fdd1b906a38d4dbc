#pragma once
// How a session has its deployment attempts run: the runner interface the session calls, the session
// as an attempt sees it, and the one interface through which the runner starts the deployment
// workflow (a factory of one workflow per attempt, given by the daemon's wiring).

#include "daemon/entities/domain/environments.h"
#include "daemon/remdev/deploy/archive_upload_state.h"
#include "daemon/remdev/deploy/deployment_attempt.h"
#include "daemon/remdev/deploy/deployment_request.h"
#include "kernel/runtime/task.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace app::daemon::products::larkspur::remDev::vrzc::downloader {
class FrontendDownloader;
}
namespace app::daemon::endpoints::remDev::server {
class DaemonAgentClientProvider;
}
namespace app::daemon::endpoints::remDev::server::session {
class RemDevSessionRegistry;
}
namespace app::daemon::endpoints::remDev::server::control {
class ControlConnectionManager;
}

namespace app::daemon::endpoints::remDev::server::deploy {

class BackendArchiveUploader;
class ConnectionCounter;

// The session that runs an attempt, as the runner and the workflow use it.
class AttemptSession {
 public:
  virtual ~AttemptSession() = default;
  virtual const std::string& id() const = 0;
  virtual app::environments::EnvironmentPtr environment() const = 0;
  virtual const std::string& connectionHandle() const = 0;
  virtual control::ControlConnectionManager& controlChannel() const = 0;
  virtual ConnectionCounter& connectionCounter() const = 0;
  // The stored upload state of the session's backend archive, if any.
  virtual std::optional<BackendArchiveUploadState> archiveUploadState() const = 0;
  // Stores the state in the session's entity; not cancellable once started.
  virtual quill::runtime::Task<void> storeArchiveUploadState(BackendArchiveUploadState state) = 0;
  // Asks the session's thin client to come to the front.
  virtual void requestClientFocus() = 0;
};

// What one workflow is made from, in the order of its parts.
struct WorkflowInputs {
  using FrontendDownloader = app::daemon::products::larkspur::remDev::vrzc::downloader::FrontendDownloader;
  std::shared_ptr<DaemonAgentClientProvider> agentClientProvider;
  app::environments::EnvironmentPtr environment;
  std::string connectionHandle;
  std::shared_ptr<session::RemDevSessionRegistry> sessions;
  std::shared_ptr<const FrontendDownloader> frontendDownloader;
  DeploymentAttemptPtr attempt;
  std::shared_ptr<AttemptSession> session;
  bool resumed = false;
  std::shared_ptr<BackendArchiveUploader> archiveUploader;
};

// One attempt's deployment: reports into the attempt; returns when the deployment is over. Failures it
// does not handle, and cancellation, leave `run`.
class DeploymentWorkflow {
 public:
  virtual ~DeploymentWorkflow() = default;
  virtual quill::runtime::Task<void> run(ResolvedDeployment deployment) = 0;
};
using DeploymentWorkflowFactory = std::function<std::unique_ptr<DeploymentWorkflow>(WorkflowInputs inputs)>;

class DeploymentAttemptRunner {
 public:
  virtual ~DeploymentAttemptRunner() = default;
  // Returns when the attempt's workflow is over; a failure becomes the attempt's Failed state, a
  // cancellation leaves as such.
  virtual quill::runtime::Task<void> run(std::shared_ptr<AttemptSession> session, DeploymentAttemptPtr attempt) = 0;
};

}  // namespace app::daemon::endpoints::remDev::server::deploy
