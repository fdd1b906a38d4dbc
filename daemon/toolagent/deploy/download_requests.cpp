#include "daemon/toolagent/deploy/download_requests.h"

#include "applib/uri/uri.h"
#include "daemon/core/shared/paths.h"
#include "daemon/sshdeploy/file_transfer.h"
#include "kernel/base/native_text.h"

#include <cstdio>

namespace app::daemon::agent::deploy {
namespace {

namespace fs = std::filesystem;
using app::daemon::ssh::deploy::FileTransferFuncs;
using quill::util::IllegalStateException;

}  // namespace

DaemonAgentDeploymentDownloadRequestHandler::DaemonAgentDeploymentDownloadRequestHandler(
    std::shared_ptr<DaemonAgentDistributionProvider> agentDistributionProvider, PossibleUrls possibleUrlsToDownload,
    std::shared_ptr<app::logger::Logger> logger, std::optional<fs::path> downloadDirectory, DaemonFileDownloader& downloader)
    : provider_(std::move(agentDistributionProvider)),
      possibleUrls_(std::move(possibleUrlsToDownload)),
      logger_(std::move(logger)),
      downloader_(downloader),
      configuredDirectory_(std::move(downloadDirectory)) {}

std::optional<Os> DaemonAgentDeploymentDownloadRequestHandler::osFromUrlKey(const std::string& key) {
  if (key == "linux") return Os::Linux;
  if (key == "macos") return Os::Mac;
  if (key == "windows") return Os::Windows;
  return std::nullopt;
}

std::optional<CpuArch> DaemonAgentDeploymentDownloadRequestHandler::archFromUrlKey(const std::string& key) {
  if (key == "x86_64") return CpuArch::X86_64;
  if (key == "aarch64") return CpuArch::ARM64;
  return std::nullopt;
}

std::map<std::string, std::string> DaemonAgentDeploymentDownloadRequestHandler::parseInlineUriQueryParams(
    const std::optional<std::string>& rawQuery) {
  std::map<std::string, std::string> params;
  if (!rawQuery || rawQuery->empty()) return params;
  size_t start = 0;
  while (start <= rawQuery->size()) {
    const size_t end = std::min(rawQuery->find('&', start), rawQuery->size());
    const std::string piece = rawQuery->substr(start, end - start);
    const size_t equals = piece.find('=');
    if (equals != std::string::npos && equals >= 1) params[piece.substr(0, equals)] = piece.substr(equals + 1);
    start = end + 1;
  }
  return params;
}

std::string DaemonAgentDeploymentDownloadRequestHandler::cachedFileName(const std::string& url, const std::string& sha256) {
  const size_t slash = url.rfind('/');
  return sha256.substr(0, 10) + "-" + (slash == std::string::npos ? url : url.substr(slash + 1));
}

std::string DaemonAgentDeploymentDownloadRequestHandler::durationText(std::chrono::nanoseconds elapsed) {
  const int64_t total = elapsed.count();
  const int64_t hours = total / 3'600'000'000'000;
  const int64_t minutes = total / 60'000'000'000 % 60;
  const int64_t nanos = total % 60'000'000'000;
  std::string out = "PT";
  if (hours) out += std::to_string(hours) + "H";
  if (minutes) out += std::to_string(minutes) + "M";
  if (nanos == 0 && (hours || minutes)) return out;
  out += std::to_string(nanos / 1'000'000'000);
  if (const int64_t fraction = nanos % 1'000'000'000) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%09lld", static_cast<long long>(fraction));
    std::string text(digits);
    while (text.back() == '0') text.pop_back();
    out += "." + text;
  }
  return out + "S";
}

const fs::path& DaemonAgentDeploymentDownloadRequestHandler::downloadDirectory() {
  std::lock_guard lock(directoryMutex_);
  if (!downloadDirectory_) {
    fs::path directory = configuredDirectory_ ? *configuredDirectory_ : app::daemon::shared::DaemonPaths::cacheDirectory() / "download";
    fs::create_directories(directory);
    downloadDirectory_ = std::move(directory);
  }
  return *downloadDirectory_;
}

Task<fs::path> DaemonAgentDeploymentDownloadRequestHandler::inlineFile(const std::string& url, const std::optional<std::string>& rawQuery) {
  const auto params = parseInlineUriQueryParams(rawQuery);
  const auto osParam = params.find("os");
  const auto os = osParam == params.end() ? std::nullopt : osFromUrlKey(osParam->second);
  if (!os) throw IllegalStateException("inline:// URL is missing 'os' query parameter: " + url);
  const auto archParam = params.find("arch");
  const auto arch = archParam == params.end() ? std::nullopt : archFromUrlKey(archParam->second);
  if (!arch) throw IllegalStateException("inline:// URL is missing 'arch' query parameter: " + url);
  const auto distribution = co_await provider_->getAgentDistribution(*os, *arch);
  if (!distribution) {
    throw IllegalStateException("Requested inline download of Satchel Agent for " + std::string(app::os::name(*os)) + "/" +
                                std::string(app::os::name(*arch)) + ", but no local snapshot found");
  }
  const auto local = app::uri::Uri::parse(distribution->uri);
  if (local.scheme() != std::optional<std::string>("file") || !local.path()) {
    throw IllegalStateException("Requested inline download of Satchel Agent, but no local snapshot found");
  }
  co_return quill::util::PathOfUtf8(*local.path());
}

Task<fs::path> DaemonAgentDeploymentDownloadRequestHandler::cachedFile(const std::string& url) {
  const std::string* expected = nullptr;
  for (const auto& [known, digest] : possibleUrls_) {
    if (known == url) expected = &digest;
  }
  if (!expected) throw IllegalStateException("Requested unknown URL: " + url);
  const fs::path local = downloadDirectory() / cachedFileName(url, *expected);
  co_await DaemonDownloadUtil::downloadFile(url, *expected, local, downloader_);
  co_return local;
}

Task<void> DaemonAgentDeploymentDownloadRequestHandler::handleDownloadRequest(std::string url, std::string remotePath,
                                                                              std::shared_ptr<SshConnection> sshConnection,
                                                                              std::shared_ptr<SshProcess> process, bool isWindows) {
  const auto start = std::chrono::steady_clock::now();
  const std::string lineEnd = isWindows ? "\r\n" : "\n";
  logger_->info("Received request to upload file '" + url + "' to '" + remotePath + "'");
  const auto uri = app::uri::Uri::parse(url);
  const bool isInline = uri.scheme() == std::optional<std::string>("inline");
  quill::runtime::StateVar<float> progress(0.0f);
  fs::path local;
  if (isInline) {
    const std::optional<std::string> query = uri.isOpaque() ? std::nullopt : uri.rawQuery();
    local = co_await inlineFile(url, query);
  } else {
    local = co_await cachedFile(url);
  }
  co_await FileTransferFuncs::uploadFile(local, remotePath, progress, sshConnection, isWindows, logger_);
  logger_->info("Uploaded '" + local.string() + "' to " + remotePath + " in " + durationText(std::chrono::steady_clock::now() - start));
  const std::string marker = "~END DOWNLOAD FILE " + url + lineEnd + lineEnd;
  process->consumeInput(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(marker.data()), marker.size()));
}

}  // namespace app::daemon::agent::deploy
