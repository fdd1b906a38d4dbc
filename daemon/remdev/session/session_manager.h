#pragma once
// The one maker of remote-development sessions: it starts deployments into new sessions, retries and
// resumes them, attaches thin clients and controllers, restores the stored sessions at start-up, drops
// a session that nothing has held for its grace time (deleting its uploaded backend archive) and gives
// the status and open-projects streams. It holds no lock and no mutable field of its own.

#include "daemon/openssh/model.h"
#include "daemon/remdev/control/control_channel.h"
#include "daemon/remdev/deploy/connection_counter.h"
#include "daemon/remdev/deploy/target_resolver.h"
#include "daemon/remdev/session/session_entity.h"
#include "daemon/remdev/session/session_registry.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace app::daemon::endpoints::ssh {
class SshConnectionRegistry;
class SshProcessTracker;
class WebSocketPromptHandler;
}  // namespace app::daemon::endpoints::ssh
namespace app::daemon::endpoints::remDev::server {
class DaemonAgentClientProvider;
}
namespace app::daemon::endpoints::remDev::server::deploy {
class TemporaryBackendArchiveCleaner;
}

namespace app::daemon::endpoints::remDev::server::session {

namespace start_result {
struct Started {
  std::string deploymentId;
  std::string connectionHandle;
  app::daemon::openssh::ConnectionInfo connectionInfo;
  bool operator==(const Started&) const = default;
};
QUILL_RECORD(Started, deploymentId, connectionHandle, connectionInfo)
struct ConnectionNotFound {
  std::string connectionHandle;
  bool operator==(const ConnectionNotFound&) const = default;
};
QUILL_RECORD(ConnectionNotFound, connectionHandle)
QUILL_SINGLETON_KIND(WorkspaceNotFound)
}  // namespace start_result
// The answer to a deployment start.
using StartResult = std::variant<start_result::Started, start_result::ConnectionNotFound, start_result::WorkspaceNotFound>;

// How the archive clean-up paces itself and when it gives up.
struct ArchiveCleanupPolicy {
  std::chrono::milliseconds firstPause = std::chrono::seconds(60);
  std::chrono::milliseconds longestPause = std::chrono::hours(1);
  // After this long pending (from the time the session was dropped) the entity goes, the archive stays.
  std::chrono::milliseconds givingUpAfter = std::chrono::hours(24 * 7);
  // The pause after the attempt with this number (1, 2, ...): doubling from firstPause up to longestPause.
  std::chrono::milliseconds pauseAfter(int attempt) const;
};

class RemDevSessionManager : public std::enable_shared_from_this<RemDevSessionManager> {
  struct Key {};

 public:
  using Duration = std::chrono::milliseconds;
  using AgentClientPtr = std::shared_ptr<app::daemon::agent::client::AgentClient>;
  using AgentConnectionPtr = std::shared_ptr<const app::daemon::agent::client::AgentConnection>;
  // Runs `block` with the tool-agent client of a connection handle as one use labelled `name`, reaching
  // a still running agent through `initial` when given (the agent client provider's withClient).
  using WithAgentClient = std::function<quill::runtime::Task<void>(std::string connectionHandle, std::string name, AgentConnectionPtr initial,
                                                                   std::function<quill::runtime::Task<void>(AgentClientPtr)> block)>;
  static WithAgentClient withClientOf(std::shared_ptr<DaemonAgentClientProvider> provider);

  struct Parts {
    quill::runtime::Scope scope;
    std::shared_ptr<RemDevSessionRegistry> registry;
    std::shared_ptr<deploy::DeploymentTargetResolver> targetResolver;
    std::shared_ptr<DeploymentAttemptRunner> runner;
    WithAgentClient withAgentClient;
    std::shared_ptr<app::daemon::endpoints::ssh::SshConnectionRegistry> sshConnectionRegistry;
    std::shared_ptr<app::daemon::endpoints::ssh::SshProcessTracker> sshProcessTracker;
    std::shared_ptr<deploy::TemporaryBackendArchiveCleaner> archiveCleaner;
    Duration connectionGrace = std::chrono::seconds(60);
    std::function<std::string()> newId = randomSessionId;
    // Wall-clock milliseconds since the epoch: when a clean-up became pending, and how long it has been.
    std::function<int64_t()> wallClock = deploy::systemWallClockMs;
    ArchiveCleanupPolicy cleanup;
    // The wait between two clean-up attempts (the dispatcher's timer unless a test steps the clock).
    std::function<quill::runtime::Task<void>(Duration)> pause = delayFor;
    // The one deadline of the whole restore for the keychain's connection details.
    Duration restoreDeadline = std::chrono::seconds(30);
    // When set, runs as a restored session is about to take its new connection; what it throws fails
    // that session's restore (tests use it: no stored record makes the adoption fail).
    std::function<void(const std::string& id, const std::string& connectionHandle)> beforeAdoption;
  };
  static std::shared_ptr<RemDevSessionManager> create(Parts parts);

  // The 32 lower-case hexadecimal digits of a random version 4 UUID.
  static std::string randomSessionId();
  static quill::runtime::Task<void> delayFor(Duration pause);

  // ---- starting and commanding ----
  quill::runtime::Task<StartResult> startDeployment(deploy::StartTarget target, RemDevDeploymentRequest request);
  quill::runtime::Task<CommandResult> retry(std::string id);
  quill::runtime::Task<void> resume(RemDevSessionPtr session);

  // ---- connections ----
  // Runs `block` while one thin client holds the session; none when there is no live session of this id
  // or it is being dropped.
  template <class T>
  quill::runtime::Task<std::optional<T>> withClientConnection(std::string id, std::function<quill::runtime::Task<T>(RemDevSessionPtr)> block);
  // Runs `block` while one controller holds the session and is attached to its control channel.
  template <class T>
  quill::runtime::Task<std::optional<T>> withControllerConnection(std::string id, control::ControlEventSink sink, bool receivePrompts,
                                                                  std::function<quill::runtime::Task<T>(RemDevSessionPtr)> block);
  // The task that keeps the session's agent connection details stored while the agent client lives.
  quill::runtime::JobPtr connectAndPersistConnectionDetails(const std::string& id, const std::string& connectionHandle,
                                                            std::shared_ptr<const app::daemon::agent::client::AgentConnection> initial);

  // ---- restore and drop ----
  quill::runtime::Task<void> restore();
  quill::runtime::Task<void> drop(std::string id);
  quill::runtime::Task<void> deleteBackendArchive(std::string id, std::string connectionHandle, std::string archivePath);

  // ---- streams ----
  quill::runtime::Flow<BackendDeploymentState> status(std::string id) const;
  quill::runtime::Flow<BackendDeploymentState> legacyStatus(std::string connectionHandle, std::string toolId) const;
  // Environment id text -> the projects open in its deployed backends, both in order of first appearance.
  using OpenProjects = std::vector<std::pair<std::string, std::vector<std::string>>>;
  quill::runtime::Flow<OpenProjects> getOpenProjects() const;

  const std::shared_ptr<RemDevSessionRegistry>& registry() const { return parts_.registry; }

  RemDevSessionManager(Parts parts, Key);

 private:
  RemDevSessionPtr createSession(const std::string& id, const app::environments::EnvironmentPtr& environment,
                                 const app::ids::EnvironmentIdPtr& environmentId, const std::string& connectionHandle, const std::optional<ResolvedDeployment>& deployment,
                                 std::shared_ptr<app::daemon::endpoints::ssh::WebSocketPromptHandler> promptHandler,
                                 RemDevSessionState initialState, std::optional<std::string> restoredChannelId,
                                 std::shared_ptr<const app::daemon::agent::client::AgentConnection> initialConnectionDetails,
                                 std::optional<BackendArchiveUploadState> initialArchiveUploadState);
  quill::runtime::Task<void> restoreRecord(RemDevSessionRecord record);
  // Makes the restored session over its new connection, or starts the clean-up of its archive.
  void adoptRestoredConnection(RemDevSessionRecord record, const deploy::Connection& connection);
  // One deletion of the archive, its outcome logged; a cancellation passes on.
  enum class ArchiveDeletion { kDeleted, kNotDeleted, kRefused, kFailed };
  quill::runtime::Task<ArchiveDeletion> deleteArchiveOnce(std::string id, std::string connectionHandle, std::string archivePath,
                                                          std::string host);
  // When the clean-up of this session's archive became pending, stored as `firstSeen` when missing.
  quill::runtime::Task<int64_t> pendingSince(const std::string& id, int64_t firstSeen);
  // The SSH host of a registered handle, or the handle itself.
  std::string hostOf(const std::string& connectionHandle) const;
  quill::runtime::Task<std::vector<RemDevSessionRecord>> readRecords();

  Parts parts_;
  std::shared_ptr<app::logger::Logger> logger_;
};

template <class T>
quill::runtime::Task<std::optional<T>> RemDevSessionManager::withClientConnection(std::string id,
                                                                                  std::function<quill::runtime::Task<T>(RemDevSessionPtr)> block) {
  const RemDevSessionPtr session = parts_.registry->get(id);
  if (!session) co_return std::nullopt;
  auto held = [this, session, &block]() -> quill::runtime::Task<T> {
    co_await resume(session);
    co_return co_await block(session);
  };
  co_return co_await session->connections()->withConnection(true, held);
}

template <class T>
quill::runtime::Task<std::optional<T>> RemDevSessionManager::withControllerConnection(
    std::string id, control::ControlEventSink sink, bool receivePrompts, std::function<quill::runtime::Task<T>(RemDevSessionPtr)> block) {
  const RemDevSessionPtr session = parts_.registry->get(id);
  if (!session) co_return std::nullopt;
  auto held = [this, session, &sink, receivePrompts, &block]() -> quill::runtime::Task<T> {
    co_await resume(session);
    auto attached = [session, &block]() -> quill::runtime::Task<T> { co_return co_await block(session); };
    co_return co_await session->control()->withConnection(sink, receivePrompts, attached);
  };
  co_return co_await session->connections()->withConnection(false, held);
}

}  // namespace app::daemon::endpoints::remDev::server::session
