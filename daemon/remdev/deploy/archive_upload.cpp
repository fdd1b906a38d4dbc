#include "daemon/remdev/deploy/archive_upload.h"

#include "applib/logger/logger.h"
#include "applib/text/pattern.h"
#include "daemon/openssh/impl/listener.h"
#include "daemon/openssh/impl/runner.h"
#include "daemon/sshdeploy/file_transfer.h"
#include "daemon/toolagent/client/agent_system_api.h"
#include "kernel/base/native_text.h"
#include "kernel/runtime/runtime.h"

#include <fstream>

namespace app::daemon::endpoints::remDev::server::deploy {

namespace rt = quill::runtime;
using app::daemon::ssh::deploy::FileTransferFuncs;
using app::daemon::toolagent::records::HostOs;
using namespace std::chrono_literals;

namespace {

constexpr auto kRemoteStepLimit = 30s;
// The transfer itself has no limit of its own; the shell route takes a limit, so it gets one that is never reached.
constexpr auto kNoTransferLimit = std::chrono::hours(24 * 365 * 10);

const app::text::Pattern& archiveDirectoryPattern() {
  static const app::text::Pattern pattern(
      "\\.rd-archive-[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}");
  return pattern;
}
const app::text::Pattern& windowsDrivePattern() {
  static const app::text::Pattern pattern("^[a-zA-Z]:/");
  return pattern;
}

std::string replaceAll(std::string text, char from, char to) {
  std::replace(text.begin(), text.end(), from, to);
  return text;
}

bool windowsMode(const std::optional<HostOs>& hostOs) {
  if (!hostOs || *hostOs == HostOs::unknown_default_open_api) {
    throw quill::util::IllegalStateException("The remote host did not report a supported OS");
  }
  return *hostOs == HostOs::Windows;
}

// Absolute, a regular file after links, and readable; on the pool for blocking work.
Task<void> checkLocalArchive(std::filesystem::path local) {
  auto check = [local]() -> Task<bool> {
    std::error_code error;
    co_return local.is_absolute() && std::filesystem::is_regular_file(local, error) && std::ifstream(local, std::ios::binary).is_open();
  };
  const bool usable = co_await rt::WithContext(rt::Context(rt::dispatchers::Blocking()), check);
  if (!usable) throw quill::util::IllegalArgumentException("The local backend archive must be an absolute path to a readable file");
}

Task<app::daemon::ssh::deploy::SshCommandResult> runRemote(std::shared_ptr<BackendArchiveUploader::Connection> connection,
                                                           std::vector<std::string> words, std::string message) {
  auto process = co_await connection->executeCommand(std::move(words), false, false, false);
  co_return co_await FileTransferFuncs::runSshCommand(process, std::move(message));
}

}  // namespace

std::string BackendArchiveUploader::sftpPath(const std::string& path) {
  if (path.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos) {
    throw quill::util::IllegalArgumentException("An SFTP batch path must not contain a null character or a line break");
  }
  std::string out = "\"";
  for (const char c : path) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::vector<std::string> BackendArchiveUploader::directoryCommand(const std::string& remotePath, bool windows) {
  const auto slash = remotePath.rfind('/');
  const std::string directory = slash == std::string::npos ? remotePath : remotePath.substr(0, slash);
  if (windows) {
    const std::string P = FileTransferFuncs::powershellString(directory);
    return FileTransferFuncs::powershellCommand(
        "$directory = " + P +
        "; [System.IO.Directory]::CreateDirectory($directory) | Out-Null; if (([System.IO.File]::GetAttributes($directory) "
        "-band [System.IO.FileAttributes]::ReparsePoint) -ne 0) { throw 'The upload directory is a reparse point' }");
  }
  const std::string Q = FileTransferFuncs::shellString(directory);
  return {"sh", "-c", FileTransferFuncs::shellString("umask 077; test ! -L " + Q + " && mkdir -p -- " + Q)};
}

std::string BackendArchiveUploader::homeDirectoryOf(std::string output, bool windows) {
  while (!output.empty() && (output.back() == '\r' || output.back() == '\n')) output.pop_back();
  return windows ? replaceAll(std::move(output), '\\', '/') : output;
}

std::string BackendArchiveUploader::uploadPath(const std::string& home, const std::string& uuid, const std::string& fileName) {
  if (fileName.find_first_of("/\\") != std::string::npos) {
    throw quill::util::IllegalArgumentException("The archive name contains a path separator");
  }
  return home + "/.rd-archive-" + uuid + "/" + fileName;
}

std::string BackendArchiveUploader::sftpTarget(const std::string& remotePath, bool windows) {
  if (!windows) return remotePath;
  const auto first = remotePath.find_first_not_of('/');
  return "/" + (first == std::string::npos ? std::string() : remotePath.substr(first));
}

Task<std::string> BackendArchiveUploader::remotePath(std::shared_ptr<Connection> connection, std::filesystem::path localArchive,
                                                     bool windows) const {
  std::vector<std::string> query =
      windows ? FileTransferFuncs::powershellCommand(
                    "[Console]::OutputEncoding = [System.Text.Encoding]::UTF8; [Environment]::GetFolderPath('UserProfile')")
              : std::vector<std::string>{"sh", "-c", FileTransferFuncs::shellString("printf '%s\\n' \"$HOME\"")};
  auto ask = [&]() -> Task<app::daemon::ssh::deploy::SshCommandResult> {
    co_return co_await runRemote(connection, query, "Failed to resolve the remote home directory");
  };
  const auto result = co_await rt::WithTimeout(kRemoteStepLimit, ask);
  if (result.standardOutput.truncated) throw quill::util::IllegalStateException("The remote home directory output exceeds the limit");
  const std::string fileName = quill::util::Utf8OfPath(localArchive.filename());
  co_return uploadPath(homeDirectoryOf(result.standardOutput.text, windows), app::daemon::openssh::impl::randomUuid(), fileName);
}

Task<std::string> BackendArchiveUploader::upload(std::string connectionHandle, std::string localArchivePath,
                                                 std::optional<HostOs> hostOs, std::optional<BackendArchiveUploadState> previousState,
                                                 StoreState storeState) const {
  if (previousState && previousState->complete) co_return previousState->path;
  const bool windows = windowsMode(hostOs);
  const std::filesystem::path local = quill::util::PathOfUtf8(localArchivePath);
  co_await checkLocalArchive(local);
  const std::string localOperand = sftpPath(replaceAll(localArchivePath, '\\', '/'));
  auto connection = co_await connectionProvider_(connectionHandle);
  std::string remote;
  if (previousState) {
    remote = previousState->path;
  } else {
    remote = co_await remotePath(connection, local, windows);
  }
  TemporaryBackendArchiveCleaner::validatePath(remote);
  const BackendArchiveUploadState started{remote, false, false, std::nullopt};
  co_await storeState(started);

  auto createDirectory = [&]() -> Task<void> {
    const std::vector<std::string> words = directoryCommand(remote, windows);
    const auto created = co_await runRemote(connection, words, "Failed to create the remote upload directory");
    (void)created;
  };
  co_await rt::WithTimeout(kRemoteStepLimit, createDirectory);

  const std::string batch = "put " + localOperand + " " + sftpPath(sftpTarget(remote, windows)) + "\n";
  std::shared_ptr<app::ssh::SshProcess> sftp;
  try {
    sftp = co_await connection->startSftp();
  } catch (const app::daemon::openssh::impl::SftpClientMissingException&) {
    sftp = nullptr;
  }
  if (sftp) {
    const FileTransferFuncs::StdinWriter writeBatch = [batch](app::ssh::SshProcess& process) {
      process.consumeInput(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(batch.data()), batch.size()));
    };
    const auto sent = co_await FileTransferFuncs::runSshCommand(sftp, "Failed to upload the backend archive", writeBatch);
    (void)sent;
  } else {
    static const auto logger = app::logger::taggedLogger("BackendArchiveUploader");
    const rt::StateVar<float> progress(0.0f);
    const auto shell = app::daemon::ssh::deploy::sshConnectionOf(connection);
    co_await FileTransferFuncs::uploadFile(local, remote, progress, shell, windows, logger,
                                           std::chrono::duration_cast<std::chrono::milliseconds>(kNoTransferLimit));
  }
  const BackendArchiveUploadState finished{remote, true, false, std::nullopt};
  co_await storeState(finished);
  co_return remote;
}

void TemporaryBackendArchiveCleaner::validatePath(const std::string& archivePath) {
  const std::string normalized = replaceAll(archivePath, '\\', '/');
  const bool driveForm = windowsDrivePattern().search(normalized).has_value();
  const std::string& path = driveForm ? normalized : archivePath;
  if (!driveForm && (path.empty() || path.front() != '/')) throw ArchivePathRejectedException("The archive path must be absolute");
  if (path.find('\0') != std::string::npos) throw ArchivePathRejectedException("The archive path contains a null character");
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    const auto slash = path.find('/', start);
    parts.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  for (const auto& part : parts) {
    if (part == "." || part == "..") throw ArchivePathRejectedException("The archive path contains a relative component");
  }
  const bool inUploadDirectory = parts.size() >= 2 && !parts.back().empty() &&
                                 archiveDirectoryPattern().matchEntire(parts[parts.size() - 2]).has_value();
  if (!inUploadDirectory) throw ArchivePathRejectedException("The archive must be in a temporary upload directory");
}

Task<bool> TemporaryBackendArchiveCleaner::delete_(std::string connectionHandle, std::string archivePath) const {
  auto attempt = [&]() -> Task<bool> {
    validatePath(archivePath);
    AgentBlock block = [archivePath](app::daemon::agent::client::AgentClient& client) -> Task<bool> {
      auto request = app::daemon::toolagent::records::ToolRequestFuncs::DeleteTemporaryToolArchiveRequest(
          [&](app::daemon::toolagent::records::DeleteTemporaryToolArchiveRequestBuilder& builder) { builder.archivePath = archivePath; });
      const auto answer = co_await app::daemon::agent::endpoints::system::client::agentSystemApi(client).deleteTemporaryToolArchive(
          std::move(request));
      co_return answer.deleted;
    };
    co_return co_await withAgentClient_(connectionHandle, "delete backend archive", block);
  };
  co_return co_await rt::WithTimeout(kRemoteStepLimit, attempt);
}

}  // namespace app::daemon::endpoints::remDev::server::deploy
