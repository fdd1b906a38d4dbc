#include "daemon/endpoints/remdev/remote_logs.h"

#include "daemon/endpoints/remdev/ws_conversions.h"
#include "daemon/endpoints/ssh/ssh_api.h"
#include "daemon/entities/domain/ssh_environments.h"
#include "daemon/entities/domain/workspaces.h"
#include "daemon/remdev/agentlink/client_provider.h"
#include "daemon/toolagent/client/agent_ws_api.h"
#include "kernel/runtime/scope.h"

#include <optional>
#include <system_error>

namespace app::daemon::endpoints::remDev::server {

namespace {

namespace rt = quill::runtime;
namespace log_event = ws::remote_log_collection_event;
namespace logs = app::daemon::products::larkspur::remDev::logs;

void removeIncompleteArchive(const std::filesystem::path& archive) {
  std::error_code failure;
  std::filesystem::remove(archive, failure);
  if (failure) {
    DaemonRemDevWsApiServerImplFuncs::logger()->warn(
        "Failed to delete incomplete remote log archive " + archive.string(),
        std::make_exception_ptr(std::filesystem::filesystem_error("remove", archive, failure)));
  }
}

}  // namespace

rt::Task<void> RemoteLogCollectionFuncs::collectRemoteLogs(Outgoing outgoing, ConnectionHandleOf connectionHandle,
                                                          CollectThrough collect) {
  std::optional<std::filesystem::path> archive;
  std::exception_ptr failure;
  try {
    const std::string handle = co_await connectionHandle();
    Progress progress = [outgoing](double fraction) -> rt::Task<void> {
      ws::RemoteLogCollectionEvent message = log_event::Progress{fraction};
      co_await outgoing.Send(std::move(message));
    };
    archive = co_await collect(handle, std::move(progress));
    ws::RemoteLogCollectionEvent finished = log_event::Finished{archive->string()};
    co_await outgoing.Send(std::move(finished));
    co_return;
  } catch (...) {  // a cancellation passes on below (EnsureActive), once the incomplete archive is removed
    failure = std::current_exception();
  }
  if (archive) removeIncompleteArchive(*archive);
  co_await rt::EnsureActive();
  DaemonRemDevWsApiServerImplFuncs::logger()->error("Failed to collect remote logs", failure);
  ws::RemoteLogCollectionEvent error = log_event::Error{};
  co_await outgoing.Send(std::move(error));
}

RemoteLogCollectionFuncs::CollectThrough RemoteLogCollectionFuncs::throughAgent(std::shared_ptr<DaemonAgentClientProvider> provider) {
  return [provider](std::string connectionHandle, Progress progress) -> rt::Task<std::filesystem::path> {
    std::function<rt::Task<std::filesystem::path>(std::shared_ptr<AgentClient>)> withAgent =
        [progress](std::shared_ptr<AgentClient> client) -> rt::Task<std::filesystem::path> {
      logs::LogsExchange exchange = [client](logs::ChunkHandler handler) -> rt::Task<void> {
        co_await app::daemon::agent::endpoints::system::client::agentSystemWsApi(*client).logs(std::move(handler));
      };
      co_return co_await logs::RemoteLogsCollector::collect(std::move(exchange), progress);
    };
    AgentClientOptions options{"collect remote logs", nullptr, false};
    co_return co_await provider->withClient<std::filesystem::path>(std::move(connectionHandle), std::move(withAgent),
                                                                    std::move(options));
  };
}

RemoteLogCollectionFuncs::ConnectionHandleOf RemoteLogCollectionFuncs::workspaceConnection(
    std::string workspaceId, std::shared_ptr<const ssh::SshConnectionRegistry> registry) {
  return [workspaceId, registry]() -> rt::Task<std::string> {
    const auto id = app::ids::WorkspaceId::of(app::ids::Uuid::parse(workspaceId));
    const auto workspace = app::workspaces::WorkspaceEntity::findById(id);
    if (!workspace) throw quill::util::IllegalArgumentException("Can't find workspace " + workspaceId);
    const auto environment = workspace->environment();
    const auto* ssh = dynamic_cast<const app::environments::SshEnvironmentEntity*>(environment.get());
    if (!ssh) throw quill::util::IllegalArgumentException("Workspace " + workspaceId + " doesn't belong to SSH environment");
    const auto connection = registry->getLatestOrNull(ssh->user(), ssh->host(), ssh->port());
    if (!connection) {
      const auto environmentId = ssh->id();
      throw quill::util::IllegalArgumentException("Can't find connection to environment " + (environmentId ? environmentId->Text() : "null"));
    }
    co_return connection->connectionHandle;
  };
}

}  // namespace app::daemon::endpoints::remDev::server
