#pragma once
// The data needed to talk to a session's tool agent again after a daemon restart: its endpoints, its
// token and the local SOCKS port, kept in the operating system's keychain (never in the snapshot), and
// the two steps around a restart: storing them while the agent connection is up, restoring them when
// the session comes back.

#include "applib/logger/logger.h"
#include "daemon/endpoints/runtime/json/api_json.h"
#include "daemon/entities/keychain/secrets.h"
#include "daemon/remdev/agentlink/agent_connection.h"
#include "kernel/base/record.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace app::daemon::endpoints::ssh {
class SshProcessTracker;
}

namespace app::daemon::endpoints::remDev::server::agent {

using app::daemon::endpoints::runtime::shared::SecretText;

// Every key is required, the nullable ones too; all six are always written.
struct AgentConnectionDetails {
  std::string restHost;
  int32_t restPort = 0;
  std::optional<std::string> rpcHost;
  std::optional<int32_t> rpcPort;
  std::optional<SecretText> authToken;  // shown as **** in the text form
  std::optional<int32_t> proxyPort;
  bool operator==(const AgentConnectionDetails&) const = default;
};
QUILL_RECORD(AgentConnectionDetails, restHost, restPort, rpcHost, rpcPort, authToken, proxyPort)
QUILL_JSON_SERIAL_NAME(AgentConnectionDetails, "com.velmora.app.daemon.endpoints.remDev.server.agent.AgentConnectionDetails")

// The keychain secret of one session's connection details: service "AgentConnectionDetails", account the
// session id.
class AgentConnectionDetailsEntity final : public app::keychain::TypedKeychainSecret<AgentConnectionDetails> {
 public:
  using TypedKeychainSecret::TypedKeychainSecret;
  using Type = app::keychain::KeychainSecretEntityType<AgentConnectionDetailsEntity, AgentConnectionDetails>;
  static constexpr const char* kServiceId = "AgentConnectionDetails";
  // "agent-connection-details"
  static const Type& type();
  // Saved under the daemon's storage key.
  static std::shared_ptr<const AgentConnectionDetailsEntity> new_(const tendrildb::ChangeScope& scope, const std::string& sessionId,
                                                                  AgentConnectionDetails details);
};
using AgentConnectionDetailsEntityPtr = std::shared_ptr<const AgentConnectionDetailsEntity>;

// What the persistence needs of a session entity; the session manager gives its own.
struct SessionConnectionSlot {
  std::optional<std::string> sshProcessId;
  // Waits for the keychain's value; no details (also when loading failed) gives none.
  std::function<quill::runtime::Task<std::optional<AgentConnectionDetails>>()> readConnectionDetails;
};

// Writes, in one transaction, the session's process id and details (none clears them); a session id
// that no session has changes nothing.
using SessionConnectionWriter = std::function<quill::runtime::Task<void>(const std::string& sessionId, std::optional<std::string> sshProcessId,
                                                                         std::optional<AgentConnectionDetails> details)>;

struct AgentConnectionDetailsPersistenceFuncs {
  static constexpr std::chrono::seconds kRestoreTimeout{30};

  static AgentConnectionDetails encode(const DaemonAgentConnection& connection);
  static DaemonAgentConnection decode(const AgentConnectionDetails& details, std::shared_ptr<app::ssh::SshProcess> process);

  // Tracks the connection's SSH process across restarts, then stores the details (or clears them when
  // the connection or its process id is missing).
  static quill::runtime::Task<void> storeConnectionDetails(app::daemon::endpoints::ssh::SshProcessTracker& tracker, std::string sessionId,
                                                           std::string connectionHandle, std::optional<DaemonAgentConnection> connection,
                                                           SessionConnectionWriter writer);
  // The connection again, or none; a process found without details is killed. `timeout` bounds only the
  // wait for the keychain.
  static quill::runtime::Task<std::optional<DaemonAgentConnection>> restoreConnectionDetails(
      SessionConnectionSlot session, const app::daemon::endpoints::ssh::SshProcessTracker& tracker,
      std::chrono::milliseconds timeout = kRestoreTimeout, std::shared_ptr<app::logger::Logger> logger = nullptr);
};

}  // namespace app::daemon::endpoints::remDev::server::agent
