#pragma once
// A live view of what the tool agent knows about one session's deployed backend: whether it runs, its
// open projects and the frontend's join link. One long-lived task per session follows the agent's
// status stream for the backend's channel and starts over after every end or failure, waiting longer
// each time (1, 2, 4, 8, 16, then 30 s). The tracker also asks the agent to launch the backend.

#include "applib/logger/logger.h"
#include "daemon/remdev/agentlink/failure_type.h"
#include "kernel/base/record.h"
#include "kernel/base/singleton_kind.h"
#include "kernel/runtime/runtime.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace app::daemon::endpoints::ssh {
class SshConnectionRegistry;
}
namespace app::daemon::agent::client {
class AgentClient;
class AgentFailure;
struct AgentConnection;
}  // namespace app::daemon::agent::client

namespace app::daemon::endpoints::remDev::server::deploy::status {

using app::daemon::agent::client::AgentClient;
using app::daemon::agent::client::AgentConnection;
using quill::runtime::Task;
using server::AgentFailureType;

namespace backend_status {
QUILL_SINGLETON_KIND(AgentConnecting)
struct AgentConnectionFailure {
  AgentFailureType type;
  bool operator==(const AgentConnectionFailure&) const = default;
};
QUILL_RECORD(AgentConnectionFailure, type)
QUILL_SINGLETON_KIND(NotRunning)
struct Running {
  std::optional<std::string> clientJoinLink;
  std::vector<std::string> openProjects;
  bool operator==(const Running&) const = default;
};
QUILL_RECORD(Running, clientJoinLink, openProjects)
}  // namespace backend_status
using BackendStatus = std::variant<backend_status::AgentConnecting, backend_status::AgentConnectionFailure,
                                   backend_status::NotRunning, backend_status::Running>;

struct BackendStatusConsts {
  static constexpr std::chrono::seconds RETRY_DELAY_MIN{1};
  static constexpr std::chrono::seconds RETRY_DELAY_MAX{30};
};

class BackendStatusTracker {
 public:
  using AgentUse = std::function<Task<void>(std::shared_ptr<AgentClient> client)>;
  // Runs `block` with the tool-agent client of a connection handle as one use labelled `name` (the
  // agent client provider's withClient, without initial details and without fail-fast).
  using WithAgentClient = std::function<Task<void>(std::string connectionHandle, std::string name, AgentUse block)>;
  // The kind of an agent client's failure; none is UtilFuncs::getType.
  using FailureTypeOf = std::function<AgentFailureType(const app::daemon::agent::client::AgentFailure&)>;

  BackendStatusTracker(quill::runtime::Scope scope, std::string sessionId, std::string connectionHandle,
                       WithAgentClient withAgentClient, std::shared_ptr<ssh::SshConnectionRegistry> sshConnectionRegistry,
                       FailureTypeOf failureType = {});
  BackendStatusTracker(const BackendStatusTracker&) = delete;
  BackendStatusTracker& operator=(const BackendStatusTracker&) = delete;

  const quill::runtime::StateVar<BackendStatus>& status() const { return status_; }
  // Starts the tracking task once: it waits for the first present channel id of `channel` and follows
  // it until another channel id appears, which it then follows instead. Returns at once.
  void follow(quill::runtime::Flow<std::optional<std::string>> channel);
  // Cancels the tracking task, when there is one; returns at once.
  void stop();
  // Asks the agent to launch the backend of the channel; the answer is not examined.
  Task<void> launchBackend(std::string channelId) const;

  static std::chrono::milliseconds retryDelay(int32_t attempt);
  // The backend's link with "remoteId=" (the SSH host) and "pp=" (the SOCKS port) added to its fragment;
  // none without a SOCKS port.
  std::optional<std::string> createFrontendJoinLink(const std::string& backendJoinLink, const AgentConnection& connectionDetails) const;

 private:
  struct Shared;
  // Attempts and waits on one channel, forever.
  static Task<void> followChannel(std::shared_ptr<const Shared> shared, std::string channelId);
  static Task<void> track(std::shared_ptr<const Shared> shared, std::string channelId);

  quill::runtime::Scope scope_;
  std::shared_ptr<const Shared> shared_;
  quill::runtime::StateVar<BackendStatus> status_{backend_status::AgentConnecting{}};
  std::mutex mutex_;
  quill::runtime::JobPtr job_;
};

}  // namespace app::daemon::endpoints::remDev::server::deploy::status
