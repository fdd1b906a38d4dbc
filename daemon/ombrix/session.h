#pragma once
// Remote agent sessions: a session deploys the agent over an SSH connection, accepts the running agent,
// waits for it to end and then redeploys it (when asked to) or ends; every step a client must see is a
// status of the session's tracker. The connection service starts and terminates sessions by id.

#include "daemon/ombrix/deployer.h"
#include "daemon/ombrix/distribution.h"
#include "daemon/ombrix/settings.h"
#include "daemon/ombrix/statuses.h"
#include "kernel/runtime/mutex.h"
#include "kernel/runtime/scope.h"
#include "kernel/runtime/state.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

namespace app::daemon::ombrix {

using deploy::OmbrixDeployer;
using deploy::SshConnection;
using deploy::SshProcess;
using download::OmbrixResourceProvider;
using ReconnectDelay = std::function<std::chrono::milliseconds(int32_t)>;
using BeforeProcessAccepted = std::function<quill::runtime::Task<void>()>;

namespace connection_state {
struct DisconnectedInitial {
  bool operator==(const DisconnectedInitial&) const = default;
};
struct Connected {
  bool operator==(const Connected&) const = default;
};
struct DisconnectedAfterExit {
  int32_t exitCode = 0;
  bool operator==(const DisconnectedAfterExit&) const = default;
};
struct Finished {
  bool operator==(const Finished&) const = default;
};
}  // namespace connection_state
using OmbrixSessionConnectionState = std::variant<connection_state::DisconnectedInitial, connection_state::Connected,
                                                  connection_state::DisconnectedAfterExit, connection_state::Finished>;
std::string toString(const OmbrixSessionConnectionState& state);

class OmbrixSession : public std::enable_shared_from_this<OmbrixSession> {
 public:
  struct DeploymentAttempt {
    std::shared_ptr<SshProcess> process;
    int32_t remotePort = 0;
    int32_t localProxyPort = 0;
    std::optional<int32_t> agentPid;
    bool operator==(const DeploymentAttempt&) const = default;
  };

  OmbrixSession(quill::runtime::Scope parentScope, std::string sessionId, std::shared_ptr<SshConnection> connection, std::string version,
                OmbrixDeploymentSettings settings, std::shared_ptr<statuses::OmbrixDeploymentProcessTracker> processTracker,
                std::shared_ptr<OmbrixDeployer> deployer, std::shared_ptr<OmbrixResourceProvider> resourceProvider,
                ReconnectDelay reconnectDelay, BeforeProcessAccepted beforeProcessAccepted);

  void start();
  // Ends the session, the agent included; returns once the session task has ended.
  quill::runtime::Task<void> stop();
  quill::runtime::Task<void> awaitFinished();

  OmbrixSessionConnectionState connectionState() const { return connectionState_.Get(); }
  const std::string& sessionId() const { return sessionId_; }

 private:
  quill::runtime::Task<void> runSession();
  quill::runtime::Task<void> doDeploy();
  quill::runtime::Task<std::optional<DeploymentAttempt>> deployOnce(bool initialDeployment, int32_t attempt);
  quill::runtime::Task<DeploymentAttempt> deployAttempt();
  quill::runtime::Task<void> acceptDeployment(DeploymentAttempt attempt);
  quill::runtime::Task<void> acceptUnderLock(const DeploymentAttempt& attempt);
  quill::runtime::Task<void> awaitClosedProcess();
  quill::runtime::Task<void> doReconnect(int32_t exitCode);
  quill::runtime::Task<void> reconnect();
  quill::runtime::Task<void> onDeployFailure(bool initialDeployment, int32_t attempt, std::exception_ptr error);
  quill::runtime::Task<download::OmbrixDistribution> getDistribution();
  deploy::DeployVariables prepareEnvironmentVariables(const download::OmbrixDistribution& distribution);
  std::shared_ptr<SshProcess> currentActiveProcess();
  void clearActiveProcess(const std::shared_ptr<SshProcess>& process);
  void closeActiveProcessIfPresent();
  void closeRejectedProcess(const std::shared_ptr<SshProcess>& process, bool force);
  quill::runtime::Task<void> endAgent(std::optional<int32_t> pid);
  std::exception_ptr stoppedByClient() const;

  quill::runtime::Scope parentScope_;
  std::string sessionId_;
  std::shared_ptr<SshConnection> connection_;
  std::string version_;
  OmbrixDeploymentSettings settings_;
  std::shared_ptr<statuses::OmbrixDeploymentProcessTracker> tracker_;
  std::shared_ptr<OmbrixDeployer> deployer_;
  std::shared_ptr<OmbrixResourceProvider> resourceProvider_;
  ReconnectDelay reconnectDelay_;
  BeforeProcessAccepted beforeProcessAccepted_;
  std::shared_ptr<app::logger::Logger> log_;

  quill::runtime::Scope sessionScope_;
  quill::runtime::StateVar<OmbrixSessionConnectionState> connectionState_{connection_state::DisconnectedInitial{}};
  quill::runtime::Mutex processMutex_;
  std::optional<download::OmbrixDistribution> distribution_;
  // Guarded by activeMutex_ for its short reads and writes; the acceptance and stop hold processMutex_ too.
  std::mutex activeMutex_;
  std::shared_ptr<SshProcess> activeProcess_;
  std::optional<int32_t> activeAgentPid_;
  std::atomic<bool> clientStopRequested_{false};
  quill::runtime::JobPtr sessionJob_;
};

class OmbrixConnectionService {
 public:
  explicit OmbrixConnectionService(quill::runtime::Scope coroutineScope);
  OmbrixConnectionService(quill::runtime::Scope coroutineScope, std::shared_ptr<OmbrixDeployer> deployer,
                          std::shared_ptr<OmbrixResourceProvider> resourceProvider, ReconnectDelay reconnectDelay,
                          BeforeProcessAccepted beforeProcessAccepted);

  // The new session's id at once; the deployment goes on in the background.
  quill::runtime::Task<std::string> startDeploy(std::shared_ptr<SshConnection> connection, std::string version,
                                                OmbrixDeploymentSettings settings);
  quill::runtime::Task<bool> terminateSession(std::string sessionId);
  static std::chrono::milliseconds defaultReconnectDelay(int32_t attempt);
  // Draws a real in [0, 0.25) per call.
  static std::chrono::milliseconds reconnectDelayWith(int32_t attempt, double jitter);
  std::shared_ptr<OmbrixSession> sessionOrNull(const std::string& sessionId) const;

 private:
  quill::runtime::Scope coroutineScope_;
  std::shared_ptr<OmbrixDeployer> deployer_;
  std::shared_ptr<OmbrixResourceProvider> resourceProvider_;
  ReconnectDelay reconnectDelay_;
  BeforeProcessAccepted beforeProcessAccepted_;
  // Shared with the clean-up tasks, which may outlive the service object.
  struct Sessions {
    std::mutex mutex;
    std::unordered_map<std::string, std::shared_ptr<OmbrixSession>> byId;
  };
  std::shared_ptr<Sessions> sessions_ = std::make_shared<Sessions>();
};

// A random (version 4) UUID in its lower-case text form.
std::string randomUuidText();

}  // namespace app::daemon::ombrix
