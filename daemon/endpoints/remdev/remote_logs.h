#pragma once
// The remote log collection of the /rem-dev sockets: the logs of a remote host land in one local zip
// through the tool agent of an SSH connection; the socket receives progress, then the archive's path or
// one "error". Until "finished" has been sent, every failure leaves no archive behind.

#include "daemon/remdev/logs/remote_logs_collector.h"
#include "daemon/remdev/records/progress_messages.h"
#include "kernel/runtime/channel.h"
#include "kernel/runtime/task.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace app::daemon::endpoints::remDev::server {

class DaemonAgentClientProvider;
}  // namespace app::daemon::endpoints::remDev::server
namespace app::daemon::endpoints::ssh {
class SshConnectionRegistry;
}

namespace app::daemon::endpoints::remDev::server {

struct RemoteLogCollectionFuncs {
  using Outgoing = quill::runtime::Channel<ws::RemoteLogCollectionEvent>;
  using Progress = app::daemon::products::larkspur::remDev::logs::ProgressCallback;
  // Yields the connection handle to collect through; its failure is the collection's failure.
  using ConnectionHandleOf = std::function<quill::runtime::Task<std::string>()>;
  // Writes the archive of a connection's host and gives its path.
  using CollectThrough = std::function<quill::runtime::Task<std::filesystem::path>(std::string connectionHandle, Progress progress)>;

  static quill::runtime::Task<void> collectRemoteLogs(Outgoing outgoing, ConnectionHandleOf connectionHandle, CollectThrough collect);
  // The handle's tool-agent client, used as "collect remote logs", streams the archive into a new file of
  // the system's temporary directory.
  static CollectThrough throughAgent(std::shared_ptr<DaemonAgentClientProvider> provider);
  // The latest registered connection to the SSH environment of a stored workspace (a 36- or 32-digit
  // UUID text), looked up when called; fails with "Can't find workspace <id>", "Workspace <id> doesn't
  // belong to SSH environment" or "Can't find connection to environment <environment id>".
  static ConnectionHandleOf workspaceConnection(std::string workspaceId, std::shared_ptr<const ssh::SshConnectionRegistry> registry);
};

}  // namespace app::daemon::endpoints::remDev::server
