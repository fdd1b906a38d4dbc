#pragma once
// A local backend archive put on the remote host for a session, and taken away again. The archive
// goes into a fresh private directory ".rd-archive-<uuid>" under the remote user's home, by the system
// `sftp` client or, when none is installed here, through a remote shell; its progress is stored with
// the session so that later attempts reuse the path and skip a finished upload. Every remote path is
// checked by `validatePath` before any use: only a file directly inside such a directory passes.

#include "daemon/openssh/impl/connection_service.h"
#include "daemon/remdev/deploy/archive_upload_state.h"
#include "daemon/toolagent/records/tool_records.h"
#include "kernel/base/errors.h"
#include "kernel/runtime/task.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace app::daemon::agent::client {
class AgentClient;
}

namespace app::daemon::endpoints::remDev::server::deploy {

using quill::runtime::Task;

// A remote archive path that `validatePath` refuses; retrying cannot help.
QUILL_DECLARE_ERROR(ArchivePathRejectedException, quill::util::IllegalArgumentException);

class BackendArchiveUploader {
 public:
  using Connection = app::daemon::openssh::impl::OpenSshConnection;
  // An open connection for a connection handle.
  using ConnectionProvider = std::function<Task<std::shared_ptr<Connection>>(std::string connectionHandle)>;
  using StoreState = std::function<Task<void>(BackendArchiveUploadState)>;

  explicit BackendArchiveUploader(ConnectionProvider connectionProvider) : connectionProvider_(std::move(connectionProvider)) {}

  // The archive's remote path (forward slashes). A finished previous upload is reused as it is.
  Task<std::string> upload(std::string connectionHandle, std::string localArchivePath,
                           std::optional<app::daemon::toolagent::records::HostOs> hostOs,
                           std::optional<BackendArchiveUploadState> previousState, StoreState storeState) const;
  // The remote path of a new upload: the remote home, a fresh upload directory and the archive's name.
  Task<std::string> remotePath(std::shared_ptr<Connection> connection, std::filesystem::path localArchive, bool windows) const;

  // The command words that create the directory holding `remotePath`, owner-only, refusing a link there.
  static std::vector<std::string> directoryCommand(const std::string& remotePath, bool windows);
  // One operand of an `sftp` batch line; a NUL, CR or LF fails.
  static std::string sftpPath(const std::string& path);
  // The home directory from the query's output: trailing CR and LF removed, backslashes as "/" on Windows.
  static std::string homeDirectoryOf(std::string output, bool windows);
  // home + "/.rd-archive-" + uuid + "/" + the archive's file name, which must hold no separator.
  static std::string uploadPath(const std::string& home, const std::string& uuid, const std::string& fileName);
  // The `sftp` target of a remote path: on Windows "/" + the path without its leading slashes.
  static std::string sftpTarget(const std::string& remotePath, bool windows);

 private:
  ConnectionProvider connectionProvider_;
};

class TemporaryBackendArchiveCleaner {
 public:
  using AgentBlock = std::function<Task<bool>(app::daemon::agent::client::AgentClient& client)>;
  // Runs a block with the tool-agent client of a connection handle, naming the use.
  using WithAgentClient = std::function<Task<bool>(std::string connectionHandle, std::string name, AgentBlock block)>;

  explicit TemporaryBackendArchiveCleaner(WithAgentClient withAgentClient) : withAgentClient_(std::move(withAgentClient)) {}

  // The agent's answer whether it deleted the archive; within 30 s. A refused path fails before the agent
  // is contacted.
  Task<bool> delete_(std::string connectionHandle, std::string archivePath) const;

  // Fails with ArchivePathRejectedException unless the path is absolute, free of NUL, "." and "..", and
  // names a file directly inside an upload directory.
  static void validatePath(const std::string& archivePath);

 private:
  WithAgentClient withAgentClient_;
};

}  // namespace app::daemon::endpoints::remDev::server::deploy
