#pragma once
// Answers a deploy script's "~STATE: download file " request: an announced plain URL is downloaded into
// the daemon's cache and verified, an "inline://" URL names the local agent build of a platform; the
// file is uploaded to the remote path and the end marker written to the script's input.

#include "applib/logger/logger.h"
#include "daemon/sshdeploy/deploy_session.h"
#include "daemon/toolagent/deploy/variables.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace app::daemon::agent::deploy {

using app::daemon::ssh::deploy::SshConnection;
using app::daemon::ssh::deploy::SshDeployDownloadRequestHandler;
using app::daemon::ssh::deploy::SshProcess;

class DaemonAgentDeploymentDownloadRequestHandler final : public SshDeployDownloadRequestHandler {
 public:
  // `downloadDirectory` none: the daemon's cache directory + "download", made on first use.
  DaemonAgentDeploymentDownloadRequestHandler(std::shared_ptr<DaemonAgentDistributionProvider> agentDistributionProvider,
                                              PossibleUrls possibleUrlsToDownload, std::shared_ptr<app::logger::Logger> logger,
                                              std::optional<std::filesystem::path> downloadDirectory = std::nullopt,
                                              DaemonFileDownloader& downloader = DaemonFileDownloader::instance());

  Task<void> handleDownloadRequest(std::string url, std::string remotePath, std::shared_ptr<SshConnection> sshConnection,
                                   std::shared_ptr<SshProcess> process, bool isWindows) override;

  static std::optional<Os> osFromUrlKey(const std::string& key);
  static std::optional<CpuArch> archFromUrlKey(const std::string& key);
  // The raw query split at "&" into key=value pairs (not decoded; the later of two equal keys wins).
  static std::map<std::string, std::string> parseInlineUriQueryParams(const std::optional<std::string>& rawQuery);
  // The first 10 characters of the digest, "-", and the URL after its last "/".
  static std::string cachedFileName(const std::string& url, const std::string& sha256);
  // ISO-8601 duration text: "PT3.25S", "PT1M5S", "PT0S".
  static std::string durationText(std::chrono::nanoseconds elapsed);

  const std::filesystem::path& downloadDirectory();

 private:
  Task<std::filesystem::path> inlineFile(const std::string& url, const std::optional<std::string>& rawQuery);
  Task<std::filesystem::path> cachedFile(const std::string& url);

  std::shared_ptr<DaemonAgentDistributionProvider> provider_;
  PossibleUrls possibleUrls_;
  std::shared_ptr<app::logger::Logger> logger_;
  DaemonFileDownloader& downloader_;
  std::mutex directoryMutex_;
  std::optional<std::filesystem::path> configuredDirectory_;
  std::optional<std::filesystem::path> downloadDirectory_;
};

}  // namespace app::daemon::agent::deploy
