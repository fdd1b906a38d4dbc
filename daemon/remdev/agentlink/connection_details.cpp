#include "daemon/remdev/agentlink/connection_details.h"

#include "daemon/entities/domain/environments.h"
#include "daemon/endpoints/ssh/process_tracker.h"
#include "daemon/remdev/agentlink/conversions.h"

namespace app::daemon::endpoints::remDev::server::agent {

namespace rt = quill::runtime;
using app::daemon::endpoints::runtime::shared::JsonFuncs;

namespace {

// The record's JSON form through the local API's codec: keys in field order, nulls written, every key
// required.
class AgentConnectionDetailsSerializer final : public quill::util::serialization::Serializer<AgentConnectionDetails> {
 public:
  quill::util::serialization::SerialDescriptor GetDescriptor() const override {
    return {"com.velmora.app.daemon.endpoints.remDev.server.agent.AgentConnectionDetails", "OBJECT"};
  }
  void Serialize(nlohmann::json& encoder, const AgentConnectionDetails& value) const override {
    encoder = nlohmann::json::parse(JsonFuncs::apiJson().encode(value));
  }
  AgentConnectionDetails Deserialize(const nlohmann::json& decoder) const override {
    try {
      return JsonFuncs::apiJson().decode<AgentConnectionDetails>(decoder.dump());
    } catch (const app::daemon::endpoints::runtime::shared::JsonDecodingException& e) {
      // The keychain layer reports a value that does not read as an argument failure.
      throw quill::util::IllegalArgumentException(e.what());
    }
  }
};

const std::shared_ptr<app::logger::Logger>& persistenceLogger() {
  static const std::shared_ptr<app::logger::Logger> logger = app::logger::taggedLogger("AgentConnectionDetailsPersistence");
  return logger;
}

}  // namespace

const AgentConnectionDetailsEntity::Type& AgentConnectionDetailsEntity::type() {
  static const auto* type =
      new Type("agent-connection-details", "AgentConnectionDetailsEntity", std::make_shared<AgentConnectionDetailsSerializer>());
  return *type;
}

std::shared_ptr<const AgentConnectionDetailsEntity> AgentConnectionDetailsEntity::new_(const tendrildb::ChangeScope& scope,
                                                                                       const std::string& sessionId,
                                                                                       AgentConnectionDetails details) {
  return type().new_(scope, app::environments::daemonStorageKey(), kServiceId, sessionId, std::move(details));
}

AgentConnectionDetails AgentConnectionDetailsPersistenceFuncs::encode(const DaemonAgentConnection& connection) {
  AgentConnectionDetails details;
  details.restHost = connection.rest.host;
  details.restPort = connection.rest.port;
  if (connection.rpc) {
    details.rpcHost = connection.rpc->host;
    details.rpcPort = connection.rpc->port;
  }
  if (connection.authToken) details.authToken = SecretText{*connection.authToken};
  details.proxyPort = RemDevConversionFuncs::getSocksPort(connection.proxy);
  return details;
}

DaemonAgentConnection AgentConnectionDetailsPersistenceFuncs::decode(const AgentConnectionDetails& details,
                                                                     std::shared_ptr<app::ssh::SshProcess> process) {
  DaemonAgentConnection connection;
  connection.rest = AgentEndpoint{details.restHost, details.restPort};
  if (details.rpcHost && details.rpcPort) connection.rpc = AgentEndpoint{*details.rpcHost, *details.rpcPort};
  if (details.authToken) connection.authToken = details.authToken->value;
  if (details.proxyPort && *details.proxyPort >= 1 && *details.proxyPort <= 65535) {
    connection.proxy = RemDevConversionFuncs::createLoopbackProxy(*details.proxyPort);
  } else if (details.proxyPort) {
    persistenceLogger()->warn("The stored SOCKS proxy port " + std::to_string(*details.proxyPort) +
                              " is not a port; the agent is reached without a proxy");
  }
  connection.sshProcess = std::move(process);
  return connection;
}

rt::Task<void> AgentConnectionDetailsPersistenceFuncs::storeConnectionDetails(app::daemon::endpoints::ssh::SshProcessTracker& tracker,
                                                                              std::string sessionId, std::string connectionHandle,
                                                                              std::optional<DaemonAgentConnection> connection,
                                                                              SessionConnectionWriter writer) {
  std::shared_ptr<app::ssh::SshProcess> process = connection ? connection->sshProcess : nullptr;
  if (process) co_await tracker.trackProcessAcrossRestarts(connectionHandle, process);
  std::optional<std::string> processId;
  if (process) {
    std::string id = process->getId();
    if (!id.empty()) processId = std::move(id);
  }
  std::optional<AgentConnectionDetails> details;
  if (processId) details = encode(*connection);
  co_await writer(sessionId, std::move(processId), std::move(details));
}

rt::Task<std::optional<DaemonAgentConnection>> AgentConnectionDetailsPersistenceFuncs::restoreConnectionDetails(
    SessionConnectionSlot session, const app::daemon::endpoints::ssh::SshProcessTracker& tracker, std::chrono::milliseconds timeout,
    std::shared_ptr<app::logger::Logger> logger) {
  if (!logger) logger = persistenceLogger();
  if (!session.sshProcessId) co_return std::nullopt;
  std::shared_ptr<app::ssh::SshProcess> process = tracker.findProcess(*session.sshProcessId);
  if (!process) co_return std::nullopt;

  std::optional<DaemonAgentConnection> connection;
  auto read = [&session, &process, &connection]() -> rt::Task<void> {
    std::optional<AgentConnectionDetails> details = co_await session.readConnectionDetails();
    if (details) connection = decode(*details, process);
  };
  const bool inTime = co_await rt::WithTimeoutOrNull(timeout, read);
  if (!inTime) {
    auto timedOut = std::make_exception_ptr(rt::TimeoutCancellationException("Timed out waiting for " + std::to_string(timeout.count()) + " ms"));
    logger->warn("Timed out waiting to fetch connection details", timedOut);
    connection.reset();
  }
  if (!connection) {
    logger->warn("Couldn't restore connection details, killing the old SSH process");
    process->close(true);
    co_return std::nullopt;
  }
  co_return connection;
}

}  // namespace app::daemon::endpoints::remDev::server::agent
