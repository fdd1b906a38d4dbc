#pragma once
// The files a deploy script asks the daemon for: a local build of the agent for the host's platform,
// uploaded with progress statuses, or the release archive, downloaded here over HTTPS, verified by its
// SHA-1 while it streams into an owner-only temporary file, uploaded and deleted. Also the table of the
// supported platforms, their `uname` keys and the agent's executable names.

#include "applib/logger/logger.h"
#include "applib/os/os.h"
#include "daemon/ombrix/distribution.h"
#include "daemon/ombrix/statuses.h"
#include "daemon/sshdeploy/deploy_session.h"
#include "kernel/runtime/scope.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace app::daemon::ombrix::deploy {

using app::daemon::ssh::deploy::SshConnection;
using app::daemon::ssh::deploy::SshProcess;
using OsArch = std::pair<app::os::Os, app::os::CpuArch>;

struct OmbrixPlatform {
  OsArch pair;
  std::string unameKey;
  std::string executableName;
};

class OmbrixOsConsts {
 public:
  static const OmbrixOsConsts& instance();
  // The six platforms in table order.
  const std::vector<OmbrixPlatform>& platforms() const { return platforms_; }
  std::optional<std::string> executableName(const OsArch& pair) const;
  std::optional<std::string> unameKey(const OsArch& pair) const;
  // Exact comparison, letter case included.
  std::optional<OsArch> pairOfUname(const std::string& key) const;

 private:
  OmbrixOsConsts();
  std::vector<OmbrixPlatform> platforms_;
};

class OmbrixArchiveDownloader {
 public:
  virtual ~OmbrixArchiveDownloader() = default;
  // The verified archive in a new owner-only temporary file that the caller deletes.
  virtual quill::runtime::Task<std::filesystem::path> downloadToTempFile(std::string url, std::string expectedSha1) = 0;
};

class DefaultOmbrixArchiveDownloader final : public OmbrixArchiveDownloader {
 public:
  explicit DefaultOmbrixArchiveDownloader(std::shared_ptr<download::OmbrixHttpClientProvider> clients =
                                              download::OmbrixHttpClientProvider::defaultProvider());
  static std::shared_ptr<DefaultOmbrixArchiveDownloader> shared();
  // UnsuccessfulInlineDownloadStatus for an answer other than 2xx (no file is made), ShaVerificationFailed
  // for a wrong digest (the file is removed); a URL that is not https fails before any request.
  quill::runtime::Task<std::filesystem::path> downloadToTempFile(std::string url, std::string expectedSha1) override;
  static std::string sha1(const std::string& bytes);

 private:
  std::shared_ptr<download::OmbrixHttpClientProvider> clients_;
  std::shared_ptr<app::logger::Logger> log_;
};

class OmbrixDownloadRequestHandler {
 public:
  OmbrixDownloadRequestHandler(download::OmbrixDistribution distribution, std::optional<std::filesystem::path> localPath,
                               std::shared_ptr<statuses::OmbrixDeploymentProcessTracker> statusTracker,
                               quill::runtime::Scope coroutineScope, std::shared_ptr<SshConnection> sshConnection,
                               std::shared_ptr<OmbrixArchiveDownloader> archiveDownloader = DefaultOmbrixArchiveDownloader::shared());

  // The local file that was sent (for the archive, the temporary file, gone by then).
  quill::runtime::Task<std::filesystem::path> handle(std::string url, std::string remotePath, bool isWindows);

 private:
  quill::runtime::Task<std::filesystem::path> handleLocalSnapshot(std::string url, std::string remotePath, bool isWindows);
  quill::runtime::Task<std::filesystem::path> handleRemoteArchive(std::string url, std::string remotePath, bool isWindows);

  download::OmbrixDistribution distribution_;
  std::optional<std::filesystem::path> localPath_;
  std::shared_ptr<statuses::OmbrixDeploymentProcessTracker> statusTracker_;
  quill::runtime::Scope coroutineScope_;
  std::shared_ptr<SshConnection> sshConnection_;
  std::shared_ptr<OmbrixArchiveDownloader> archiveDownloader_;
};

// The deploy engine's file-request handler: serves a request and writes its end line.
class OmbrixDeploymentDownloadRequestHandler final : public app::daemon::ssh::deploy::SshDeployDownloadRequestHandler {
 public:
  OmbrixDeploymentDownloadRequestHandler(std::shared_ptr<OmbrixDownloadRequestHandler> downloadRequestHandler,
                                         std::shared_ptr<app::logger::Logger> logger);
  quill::runtime::Task<void> handleDownloadRequest(std::string url, std::string remotePath, std::shared_ptr<SshConnection> sshConnection,
                                                   std::shared_ptr<SshProcess> process, bool isWindows) override;

 private:
  std::shared_ptr<OmbrixDownloadRequestHandler> handler_;
  std::shared_ptr<app::logger::Logger> logger_;
};

// "PT2.5S"
std::string isoDuration(std::chrono::nanoseconds elapsed);

}  // namespace app::daemon::ombrix::deploy
