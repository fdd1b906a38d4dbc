#pragma once
// One remote-development session in memory: an environment, a resolved deployment and the attempts
// that try to bring its backend up. The session folds each attempt's progress into its own state,
// stores every state in its durable entity, answers cancel and close, and drives the deployed backend
// (its status, its launch, a stop request, the thin client's focus). It takes no lock: its state
// variables change by compare-and-set only.

#include "daemon/remdev/deploy/attempt_runner.h"
#include "daemon/remdev/deploy/command_result.h"
#include "daemon/remdev/deploy/status/backend_status.h"
#include "daemon/remdev/session/session_state.h"
#include "kernel/runtime/runtime.h"

#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace app::daemon::endpoints::remDev::server::session {

using control::ControlConnectionManager;
using deploy::BackendArchiveUploadState;
using deploy::CommandResult;
using deploy::ConnectionCounter;
using deploy::DeploymentAttemptRunner;
using deploy::status::BackendStatus;
using deploy::status::BackendStatusTracker;

// A test of the current state: whether a new attempt may replace it.
using StateTest = std::function<bool(const RemDevSessionState&)>;

class RemDevSession final : public deploy::AttemptSession, public std::enable_shared_from_this<RemDevSession> {
  struct Key {};

 public:
  struct Parts {
    quill::runtime::Scope scope;
    std::string id;
    app::environments::EnvironmentPtr environment;
    app::ids::EnvironmentIdPtr environmentId;  // the environment's id, read once where the database is at hand
    std::string connectionHandle;
    std::optional<ResolvedDeployment> initialDeployment;
    RemDevSessionState initialState = session_state::Created{};
    std::optional<std::string> restoredChannelId;
    std::shared_ptr<ControlConnectionManager> control;
    std::shared_ptr<ConnectionCounter> connections;
    std::shared_ptr<BackendStatusTracker> backend;
    std::shared_ptr<DeploymentAttemptRunner> runner;
    std::optional<BackendArchiveUploadState> initialArchiveUploadState;
  };
  // Makes the session and starts its state persistence, its backend tracking and its launch-stage task.
  static std::shared_ptr<RemDevSession> create(Parts parts);

  // ---- as the attempt runner and the workflow see it ----
  const std::string& id() const override { return id_; }
  app::environments::EnvironmentPtr environment() const override { return environment_; }
  const std::string& connectionHandle() const override { return connectionHandle_; }
  ControlConnectionManager& controlChannel() const override { return *control_; }
  ConnectionCounter& connectionCounter() const override { return *connections_; }
  std::optional<BackendArchiveUploadState> archiveUploadState() const override;
  // Stores the state in the entity, then in the session; runs to its end when the caller is cancelled.
  // Fails with "Required value was null." when the session has no entity.
  quill::runtime::Task<void> storeArchiveUploadState(BackendArchiveUploadState uploadState) override;
  // Sends one focus signal to the watchers of clientFocusRequests, in a task of the session's scope.
  void requestClientFocus() override;

  // ---- reads ----
  const app::ids::EnvironmentIdPtr& environmentId() const { return environmentId_; }
  const quill::runtime::StateVar<RemDevSessionState>& state() const { return state_; }
  std::optional<ResolvedDeployment> deployment() const { return deploymentFlow_.Get(); }
  const quill::runtime::StateVar<std::optional<ResolvedDeployment>>& deploymentFlow() const { return deploymentFlow_; }
  // The channel of a Deployed state; none in every other state.
  std::optional<std::string> channelId() const;
  bool clientConnected() const;
  const std::shared_ptr<ControlConnectionManager>& control() const { return control_; }
  const std::shared_ptr<ConnectionCounter>& connections() const { return connections_; }
  const std::shared_ptr<BackendStatusTracker>& backend() const { return backend_; }
  const std::optional<std::string>& restoredChannelId() const { return restoredChannelId_; }

  // ---- attempts ----
  // Starts an attempt of the held deployment when `replaces` accepts the current state; a running
  // attempt is cancelled and awaited first (that wait and what follows it are not cut short by the
  // caller's cancellation). False when there is no deployment or the test refuses.
  quill::runtime::Task<bool> launchAttempt(bool resumed, std::optional<std::string> resumeChannelId, StateTest replaces);
  // A new attempt in any state but Closed.
  quill::runtime::Task<bool> startAttempt(bool resumed);
  // A resumed attempt with the restored channel, only in the Created state.
  quill::runtime::Task<bool> resumeIfCreated();
  quill::runtime::Task<CommandResult> cancel();
  // Closes for good: the counter, the running attempt (awaited), the control channel with `cause`, the
  // backend tracking. Runs to its end when the caller is cancelled meanwhile.
  quill::runtime::Task<void> close(std::exception_ptr cause);
  // Gives a session without a deployment this one; false when it holds one.
  quill::runtime::Task<bool> adoptDeployment(ResolvedDeployment deployment);

  // ---- the backend ----
  // Waits for Deployed, then has the tracker launch that state's backend.
  quill::runtime::Task<void> launchBackend();
  // Hands the request to the running attempt; outside Deploying a warning and nothing else.
  void requestBackendStop(const std::string& channelId);
  // Sends one focus signal and returns when every present watcher has taken it.
  quill::runtime::Task<void> sendClientFocus();
  // A stream of focus signals from the moment of collection, without replay.
  quill::runtime::Flow<bool> clientFocusRequests() const;
  const quill::runtime::StateVar<BackendStatus>& backendStatus() const { return backend_->status(); }
  // The launch-stage step: closes an open launch stage once the backend runs with a join link.
  void closeLaunchStage(const RemDevSessionState& state, const BackendStatus& status);

  RemDevSession(Parts parts, Key);

 private:
  struct FocusWatchers;

  void start();
  quill::runtime::Task<void> persistStates();
  quill::runtime::Task<void> persist(const RemDevSessionState& state);
  quill::runtime::Task<void> runAttempt(DeploymentAttemptPtr attempt);
  quill::runtime::Task<void> follow(DeploymentAttemptPtr attempt);
  quill::runtime::Task<void> followLaunchStage();
  RemDevSessionState cancelled() const;
  std::string prefix() const { return "[" + id_ + "] "; }

  quill::runtime::Scope scope_;
  std::string id_;
  app::environments::EnvironmentPtr environment_;
  app::ids::EnvironmentIdPtr environmentId_;
  std::string connectionHandle_;
  std::optional<std::string> restoredChannelId_;
  std::shared_ptr<ControlConnectionManager> control_;
  std::shared_ptr<ConnectionCounter> connections_;
  std::shared_ptr<BackendStatusTracker> backend_;
  std::shared_ptr<DeploymentAttemptRunner> runner_;
  quill::runtime::StateVar<RemDevSessionState> state_;
  quill::runtime::StateVar<std::optional<ResolvedDeployment>> deploymentFlow_;
  mutable std::mutex uploadMutex_;
  std::optional<BackendArchiveUploadState> archiveUploadState_;
  std::shared_ptr<FocusWatchers> focusWatchers_;
  std::shared_ptr<app::logger::Logger> logger_;
};
using RemDevSessionPtr = std::shared_ptr<RemDevSession>;

}  // namespace app::daemon::endpoints::remDev::server::session
