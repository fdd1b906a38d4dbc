#include "daemon/ombrix/provisioning.h"

#include "daemon/sshdeploy/file_transfer.h"
#include "daemon/os/files/private_files.h"
#include "kernel/base/cancellation.h"
#include "kernel/runtime/state.h"

#include <boost/beast/http/status.hpp>
#include <openssl/evp.h>

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>

namespace app::daemon::ombrix::deploy {

namespace net = app::daemon::network;
namespace rt = quill::runtime;
using app::daemon::ombrix::errors::DeployError;
using app::daemon::ssh::deploy::FileTransferFuncs;
using app::os::CpuArch;
using app::os::Os;
using rt::Task;

namespace {

const std::shared_ptr<app::logger::Logger>& downloadLog() {
  static const std::shared_ptr<app::logger::Logger> log = app::logger::taggedLogger("OmbrixDownloadRequestHandler");
  return log;
}

std::string hex(const unsigned char* bytes, size_t size) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

std::string lowerAscii(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The body of a 2xx answer goes straight into an owner-only temporary file and the digest; any other
// answer is kept by the response (its status is all that is used).
class HashingFileSink final : public net::BodySink {
 public:
  ~HashingFileSink() override {
    if (fd_ >= 0) ::close(fd_);
    if (digest_) EVP_MD_CTX_free(digest_);
  }
  bool onHeaders(int status, const net::Headers&, const std::stop_token&) override {
    if (status < 200 || status > 299) return false;
    reset();
    fd_ = app::daemon::os::files::createPrivateTemporary(std::filesystem::temp_directory_path(), "ombrix-", ".tar.gz", path_);
    if (fd_ < 0) throw quill::util::IOException("Cannot create a temporary file for the Ombrix archive");
    digest_ = EVP_MD_CTX_new();
    EVP_DigestInit_ex(digest_, EVP_sha1(), nullptr);
    return true;
  }
  void onData(std::string_view bytes, const std::stop_token&) override {
    EVP_DigestUpdate(digest_, bytes.data(), bytes.size());
    while (!bytes.empty()) {
      const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
      if (written < 0) throw quill::util::IOException("Cannot write the temporary Ombrix archive " + path_.string());
      bytes.remove_prefix(static_cast<size_t>(written));
    }
  }
  std::string finish() {
    if (fd_ >= 0 && ::close(fd_) != 0) {
      fd_ = -1;
      throw quill::util::IOException("Cannot write the temporary Ombrix archive " + path_.string());
    }
    fd_ = -1;
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(digest_, out, &size);
    return hex(out, size);
  }
  // Removes the file, if one was made.
  void discard() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!path_.empty()) {
      std::error_code ignored;
      std::filesystem::remove(path_, ignored);
    }
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  // A retried transfer starts over.
  void reset() {
    discard();
    path_.clear();
    if (digest_) EVP_MD_CTX_free(digest_);
    digest_ = nullptr;
  }
  int fd_ = -1;
  std::filesystem::path path_;
  EVP_MD_CTX* digest_ = nullptr;
};

std::string statusText(int status) {
  return std::to_string(status) + " " + std::string(boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status)));
}

// The progress of a snapshot upload as statuses: a value is published once it stayed unchanged for
// 100 ms.
Task<void> publishSettledProgress(rt::StateVar<float> holder, std::shared_ptr<statuses::OmbrixDeploymentProcessTracker> tracker,
                                  std::string snapshotPath) {
  float value = holder.Get();
  while (true) {
    auto differs = [&value](float v) { return v != value; };
    auto changed = co_await rt::WithTimeoutOrNull(std::chrono::milliseconds(100), [&]() -> Task<float> {
      float next = co_await holder.Watch().First(differs);
      co_return next;
    });
    if (changed) {
      value = *changed;
      continue;
    }
    statuses::OmbrixDeploymentStatus settled = statuses::status::DownloadingLocalSnapshot{snapshotPath, value};
    co_await tracker->updateStatus(std::move(settled));
    value = co_await holder.Watch().First(differs);
  }
}

}  // namespace

std::string isoDuration(std::chrono::nanoseconds elapsed) {
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  std::string out = "PT";
  const int64_t hours = millis / 3600000, minutes = millis / 60000 % 60, seconds = millis / 1000 % 60, rest = millis % 1000;
  if (hours) out += std::to_string(hours) + "H";
  if (minutes) out += std::to_string(minutes) + "M";
  if (seconds || rest || (!hours && !minutes)) {
    out += std::to_string(seconds);
    if (rest) {
      std::string fraction = std::to_string(1000 + rest).substr(1);
      while (fraction.back() == '0') fraction.pop_back();
      out += "." + fraction;
    }
    out += "S";
  }
  return out;
}

OmbrixOsConsts::OmbrixOsConsts()
    : platforms_{
          {{Os::Linux, CpuArch::X86_64}, "Linux_x86_64", "ombrix-x86_64-unknown-linux-musl-release"},
          {{Os::Linux, CpuArch::ARM64}, "Linux_aarch64", "ombrix-aarch64-unknown-linux-musl-release"},
          {{Os::Windows, CpuArch::X86_64}, "Windows_AMD64", "ombrix-x86_64-pc-windows-gnu-release.exe"},
          {{Os::Windows, CpuArch::ARM64}, "Windows_ARM64", "unsupported"},
          {{Os::Mac, CpuArch::X86_64}, "Darwin_x86_64", "unsupported"},
          {{Os::Mac, CpuArch::ARM64}, "Darwin_arm64", "ombrix-aarch64-apple-darwin-release"},
      } {}

const OmbrixOsConsts& OmbrixOsConsts::instance() {
  static const OmbrixOsConsts consts;
  return consts;
}

std::optional<std::string> OmbrixOsConsts::executableName(const OsArch& pair) const {
  for (const auto& p : platforms_) {
    if (p.pair == pair) return p.executableName;
  }
  return std::nullopt;
}

std::optional<std::string> OmbrixOsConsts::unameKey(const OsArch& pair) const {
  for (const auto& p : platforms_) {
    if (p.pair == pair) return p.unameKey;
  }
  return std::nullopt;
}

std::optional<OsArch> OmbrixOsConsts::pairOfUname(const std::string& key) const {
  for (const auto& p : platforms_) {
    if (p.unameKey == key) return p.pair;
  }
  return std::nullopt;
}

DefaultOmbrixArchiveDownloader::DefaultOmbrixArchiveDownloader(std::shared_ptr<download::OmbrixHttpClientProvider> clients)
    : clients_(std::move(clients)), log_(app::logger::taggedLogger("OmbrixArchiveDownloader")) {}

std::shared_ptr<DefaultOmbrixArchiveDownloader> DefaultOmbrixArchiveDownloader::shared() {
  static const auto downloader = std::make_shared<DefaultOmbrixArchiveDownloader>();
  return downloader;
}

std::string DefaultOmbrixArchiveDownloader::sha1(const std::string& bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &size, EVP_sha1(), nullptr);
  return hex(out, size);
}

Task<std::filesystem::path> DefaultOmbrixArchiveDownloader::downloadToTempFile(std::string url, std::string expectedSha1) {
  if (!download::OmbrixResourceProviderFuncs::isHttpsUrl(url)) {
    log_->error("Refusing to download the Ombrix archive from " + url + ": not an https URL");
    throw errors::DownloadError();
  }
  auto sink = std::make_shared<HashingFileSink>();
  std::exception_ptr failure;
  std::optional<net::HttpResponse> response;
  try {
    auto client = clients_->httpClient();
    net::HttpRequest request;
    request.url = url;
    request.sink = sink;
    response.emplace(co_await client->send(std::move(request)));
  } catch (...) {  // the file goes in every case; the failure (a cancellation too) is rethrown below
    failure = std::current_exception();
  }
  if (failure) {
    sink->discard();
    std::rethrow_exception(failure);
  }
  if (response->status < 200 || response->status > 299) {
    sink->discard();
    log_->error("Failed to download Ombrix archive from " + url + ": " + statusText(response->status));
    throw errors::UnsuccessfulInlineDownloadStatus(response->status);
  }
  std::string actual;
  try {
    actual = sink->finish();
  } catch (...) {  // the file goes; the failure is rethrown
    sink->discard();
    throw;
  }
  const std::string expected = lowerAscii(expectedSha1);
  if (actual != expected) {
    sink->discard();
    log_->error("Checksum mismatch for downloaded Ombrix archive from " + url);
    throw errors::ShaVerificationFailed(expected, actual);
  }
  log_->info("Downloaded Ombrix archive from " + url + " to " + sink->path().string());
  co_return sink->path();
}

OmbrixDownloadRequestHandler::OmbrixDownloadRequestHandler(download::OmbrixDistribution distribution,
                                                           std::optional<std::filesystem::path> localPath,
                                                           std::shared_ptr<statuses::OmbrixDeploymentProcessTracker> statusTracker,
                                                           rt::Scope coroutineScope, std::shared_ptr<SshConnection> sshConnection,
                                                           std::shared_ptr<OmbrixArchiveDownloader> archiveDownloader)
    : distribution_(std::move(distribution)),
      localPath_(std::move(localPath)),
      statusTracker_(std::move(statusTracker)),
      coroutineScope_(std::move(coroutineScope)),
      sshConnection_(std::move(sshConnection)),
      archiveDownloader_(std::move(archiveDownloader)) {
  if (!statusTracker_) throw quill::util::IllegalArgumentException("statusTracker");
  if (!sshConnection_) throw quill::util::IllegalArgumentException("sshConnection");
  if (!archiveDownloader_) throw quill::util::IllegalArgumentException("archiveDownloader");
}

Task<std::filesystem::path> OmbrixDownloadRequestHandler::handle(std::string url, std::string remotePath, bool isWindows) {
  static const std::string snapshotPrefix = "local-snapshot://";
  if (url.rfind(snapshotPrefix, 0) == 0) co_return co_await handleLocalSnapshot(std::move(url), std::move(remotePath), isWindows);
  co_return co_await handleRemoteArchive(std::move(url), std::move(remotePath), isWindows);
}

Task<std::filesystem::path> OmbrixDownloadRequestHandler::handleLocalSnapshot(std::string url, std::string remotePath, bool isWindows) {
  const std::string key = url.substr(std::string("local-snapshot://").size());
  const auto pair = OmbrixOsConsts::instance().pairOfUname(key);
  if (!pair) throw errors::InvalidLocalSnapshot(key);
  if (!localPath_) throw errors::LocalPathNotSpecified();
  const auto binary = download::OmbrixLocalBinaryEyeballer::tryGetLocalBinary(*localPath_, pair->second, pair->first);
  if (!binary) throw errors::LocalBinaryNotFound(*localPath_, pair->second, pair->first);
  const std::string snapshotPath = binary->lexically_relative(*localPath_).string();
  statuses::OmbrixDeploymentStatus first = statuses::status::DownloadingLocalSnapshot{snapshotPath, 0.0f};
  co_await statusTracker_->updateStatus(std::move(first));

  rt::StateVar<float> progress(0.0f);
  auto job = coroutineScope_.Launch(publishSettledProgress(progress, statusTracker_, snapshotPath));
  std::exception_ptr failure;
  try {
    co_await FileTransferFuncs::uploadFile(*binary, remotePath, progress, sshConnection_, isWindows, downloadLog());
  } catch (...) {  // the progress job ends first; the failure (a cancellation too) is rethrown below
    failure = std::current_exception();
  }
  job->Cancel();
  co_await rt::JoinNonCancellable(job);
  if (failure) std::rethrow_exception(failure);
  co_return *binary;
}

Task<std::filesystem::path> OmbrixDownloadRequestHandler::handleRemoteArchive(std::string url, std::string remotePath, bool isWindows) {
  if (url != distribution_.link) {
    downloadLog()->error("Received unexpected Ombrix download URL: " + url);
    throw errors::InvalidInlineDownloadSetup("expected url " + distribution_.link + ", got " + url);
  }
  if (!distribution_.sha1) {
    downloadLog()->error("Missing sha1 for Ombrix distribution: " + url);
    std::string details = "sha1 is not provided for " + url;
    if (distribution_.sha1Problem) details += " (" + *distribution_.sha1Problem + ")";
    throw errors::InvalidInlineDownloadSetup(details);
  }
  std::optional<std::filesystem::path> temporary;
  std::exception_ptr failure;
  try {
    temporary = co_await archiveDownloader_->downloadToTempFile(url, *distribution_.sha1);
    rt::StateVar<float> progress(0.0f);
    co_await FileTransferFuncs::uploadFile(*temporary, remotePath, progress, sshConnection_, isWindows, downloadLog());
  } catch (...) {  // classified below: cancellations and deploy errors pass unchanged
    failure = std::current_exception();
  }
  if (temporary) {
    std::error_code error;
    std::filesystem::remove(*temporary, error);
    if (error) downloadLog()->debug("Failed to delete temporary Ombrix archive " + temporary->string() + ": " + error.message());
  }
  if (failure) {
    if (rt::IsCancellation(failure) || errors::asDeployError(failure)) std::rethrow_exception(failure);
    downloadLog()->error("Failed to download Ombrix archive from " + url, failure);
    throw errors::DownloadError();
  }
  co_return *temporary;
}

OmbrixDeploymentDownloadRequestHandler::OmbrixDeploymentDownloadRequestHandler(std::shared_ptr<OmbrixDownloadRequestHandler> downloadRequestHandler,
                                                                               std::shared_ptr<app::logger::Logger> logger)
    : handler_(std::move(downloadRequestHandler)), logger_(std::move(logger)) {
  if (!handler_) throw quill::util::IllegalArgumentException("downloadRequestHandler");
  if (!logger_) throw quill::util::IllegalArgumentException("logger");
}

Task<void> OmbrixDeploymentDownloadRequestHandler::handleDownloadRequest(std::string url, std::string remotePath, std::shared_ptr<SshConnection>,
                                                                         std::shared_ptr<SshProcess> process, bool isWindows) {
  const auto start = std::chrono::steady_clock::now();
  const std::string separator = isWindows ? "\r\n" : "\n";
  logger_->info("Received request to upload file '" + url + "' to '" + remotePath + "'");
  const std::filesystem::path sent = co_await handler_->handle(url, remotePath, isWindows);
  logger_->info("Uploaded '" + sent.string() + "' to " + remotePath + " in " + isoDuration(std::chrono::steady_clock::now() - start));
  const std::string end = "~END DOWNLOAD FILE " + url + separator + separator;
  process->consumeInput(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(end.data()), end.size()));
}

}  // namespace app::daemon::ombrix::deploy
