#include "daemon/remdev/thinclient/frontend_downloader.h"

#include "daemon/pgpverifier/master_key.h"
#include "daemon/remdev/thinclient/download_errors.h"
#include "daemon/remdev/thinclient/download_util.h"
#include "daemon/remdev/thinclient/downloader_logger.h"
#include "daemon/remdev/thinclient/extractor.h"
#include "daemon/remdev/thinclient/failure_kinds.h"
#include "daemon/remdev/thinclient/up_to_date.h"
#include "kernel/runtime/context.h"
#include "kernel/runtime/errors.h"
#include "kernel/runtime/job.h"

namespace app::daemon::products::larkspur::remDev::vrzc::downloader {
namespace {

namespace fs = std::filesystem;
namespace rt = quill::runtime;
using rt::Task;


Task<void> emit(quill::runtime::FlowCollector<FrontendDownloadEvent>& out, FrontendDownloadEvent event) {
  co_await out.Emit(std::move(event));
}

Task<void> reportProgress(quill::runtime::FlowCollector<FrontendDownloadEvent>& out, FrontendDownloadStep step,
                          std::optional<double> value = std::nullopt) {
  Progress progress{step, value};
  co_await emit(out, progress);
}

Task<void> finish(quill::runtime::FlowCollector<FrontendDownloadEvent>& out, const fs::path& installationPath) {
  Success success{FrontendInstallation{installationPath}};
  co_await emit(out, success);
}

// Deletes `path` (recursively) when it exists; the error, if any.
std::error_code removeAll(const fs::path& path) {
  std::error_code error;
  const auto status = fs::symlink_status(path, error);
  if (status.type() == fs::file_type::not_found) return {};
  if (!error) fs::remove_all(path, error);
  return error;
}

void cleanUpOldInstallation(const FrontendDownloadInfo& info) {
  const auto& log = frontendDownloaderLogger();
  log->info("Cleaning up existing files before downloading");
  for (const auto& [path, what] : {std::pair{info.archivePath, "archive "}, std::pair{info.installationPath, "installation "}}) {
    if (const auto error = removeAll(path)) {
      const auto failure = std::make_exception_ptr(fs::filesystem_error("Cannot delete", path, error));
      log->error("Failed to delete " + path.string(), failure);
      throw FileModificationException(std::string("Failed to delete old ") + what + path.string(), path, failure);
    }
  }
  log->info("The old installation files are cleaned");
}

void cleanUp(const fs::path& path) {
  if (const auto error = removeAll(path)) {
    frontendDownloaderLogger()->warn("Failed to delete " + path.string(),
                                     std::make_exception_ptr(fs::filesystem_error("Cannot delete", path, error)));
  }
}

}  // namespace

std::string toString(FrontendDownloadStep step) {
  switch (step) {
    case FrontendDownloadStep::CHECKING_EXISTING_INSTALLATION: return "CHECKING_EXISTING_INSTALLATION";
    case FrontendDownloadStep::DOWNLOADING_ARCHIVE: return "DOWNLOADING_ARCHIVE";
    case FrontendDownloadStep::VERIFYING_ARCHIVE: return "VERIFYING_ARCHIVE";
    case FrontendDownloadStep::EXTRACTING_ARCHIVE: return "EXTRACTING_ARCHIVE";
  }
  return "?";
}

std::string toString(const FrontendDownloadEvent& event) {
  if (const auto* progress = std::get_if<Progress>(&event)) {
    return "Progress(step=" + toString(progress->step) +
           ", progress=" + (progress->progress ? std::to_string(*progress->progress) : std::string("null")) + ")";
  }
  return "Success(installation=" + toString(std::get<Success>(event).installation) + ")";
}

std::optional<double> toProgress(int64_t bytes, std::optional<int64_t> total) {
  if (!total) return std::nullopt;
  if (*total == 0) return 1.0;
  return std::clamp(static_cast<double>(bytes) / static_cast<double>(*total), 0.0, 1.0);
}

std::shared_ptr<FrontendDownloadLockRegistry::RefCountedMutex> FrontendDownloadLockRegistry::acquire(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto& entry = locks_[key];
  if (!entry) entry = std::make_shared<RefCountedMutex>();
  ++entry->references;
  return entry;
}

void FrontendDownloadLockRegistry::release(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto it = locks_.find(key);
  if (it != locks_.end() && --it->second->references == 0) locks_.erase(it);
}

size_t FrontendDownloadLockRegistry::size() {
  std::lock_guard lock(mutex_);
  return locks_.size();
}

Task<void> FrontendDownloadLockRegistry::withLock(std::string key, std::function<Task<void>()> block) {
  auto entry = acquire(key);
  std::exception_ptr failure;
  bool held = false;
  try {
    co_await entry->mutex.Lock();
    held = true;
    co_await block();
  } catch (...) {
    failure = std::current_exception();
  }
  if (held) entry->mutex.Unlock();
  release(key);
  if (failure) std::rethrow_exception(failure);
}

FrontendDownloader::FrontendDownloader(FrontendDownloaderConfiguration configuration,
                                       app::daemon::network::HttpClientProvider& provider,
                                       std::shared_ptr<const signature::SignatureVerifier> signatureVerifier,
                                       manifest::ManifestGenerator manifestGenerator)
    : configuration_(std::move(configuration)),
      provider_(provider),
      signatureVerifier_(std::move(signatureVerifier)),
      manifestGenerator_(std::move(manifestGenerator)) {}

rt::Flow<FrontendDownloadEvent> FrontendDownloader::download(std::string buildNumber) const {
  return rt::MakeFlow<FrontendDownloadEvent>([this, buildNumber](Collector& out) -> Task<void> {
    co_await run(buildNumber, out);
  });
}

Task<void> FrontendDownloader::run(std::string buildNumber, Collector& out) const {
  const auto& log = frontendDownloaderLogger();
  log->info("Downloading frontend for build number: " + buildNumber);
  co_await reportProgress(out, FrontendDownloadStep::CHECKING_EXISTING_INSTALLATION);
  const FrontendDownloadInfo info = FrontendDownloadInfo::build(buildNumber, configuration_.cacheDirectory,
                                                                configuration_.tempDirectory, configuration_);
  log->info("Generated frontend download info: " + toString(info));
  auto body = [this, &info, &buildNumber, &out]() -> Task<void> { co_await locked(info, buildNumber, out); };
  co_await lockRegistry_.withLock(buildNumber, body);
}

Task<void> FrontendDownloader::locked(const FrontendDownloadInfo& info, const std::string& buildNumber, Collector& out) const {
  std::exception_ptr failure;
  try {
    co_await install(info, buildNumber, out);
  } catch (...) {
    failure = std::current_exception();
  }
  const bool cancelled = co_await callerCancelled();
  if (failure && !cancelled && !isKind<rt::CancellationException>(failure)) {
    if (!isKind<FrontendDownloadException>(failure)) {
      frontendDownloaderLogger()->error("Unexpected error during frontend download: " + quill::util::MessageOf(failure), failure);
    }
    cleanUp(info.installationPath);
  }
  cleanUp(info.archivePath);
  if (failure) std::rethrow_exception(failure);
}

Task<void> FrontendDownloader::install(const FrontendDownloadInfo& info, const std::string& buildNumber, Collector& out) const {
  const auto& log = frontendDownloaderLogger();
  if (utils::FileManifestUtilFuncs::isUpToDate(info.installationPath, manifestGenerator_)) {
    log->info("Frontend is already installed and up to date, skipping download");
    co_await finish(out, info.installationPath);
    co_return;
  }
  cleanUpOldInstallation(info);

  co_await reportProgress(out, FrontendDownloadStep::DOWNLOADING_ARCHIVE);
  log->info("Downloading frontend archive from: " + info.downloadUrl.text());
  // One event per chunk read, none dropped or merged: a consumer that wants fewer thins on its side.
  utils::ProgressCallback onProgress = [&out](int64_t bytes, std::optional<int64_t> total) -> Task<void> {
    co_await reportProgress(out, FrontendDownloadStep::DOWNLOADING_ARCHIVE, toProgress(bytes, total));
  };
  // A tar archive's member headers are checked as it arrives, so it is not inflated once more before
  // tar runs; the verdict is taken only after the signature has been verified.
  std::unique_ptr<utils::TarMemberStreamCheck> memberCheck;
  utils::BodyObserver observer;
  if (utils::ExtractorUtilFuncs::isTarArchive(info.archivePath)) {
    memberCheck = std::make_unique<utils::TarMemberStreamCheck>(info.archivePath, info.installationPath);
    observer = [check = memberCheck.get()](std::string_view bytes, const std::stop_token& stop) { check->feed(bytes, stop); };
  }
  co_await utils::downloadToFile(provider_, info.downloadUrl, info.archivePath, onProgress, observer);

  co_await reportProgress(out, FrontendDownloadStep::VERIFYING_ARCHIVE);
  log->info("Verifying signature for frontend archive: " + info.archivePath.string());
  co_await signatureVerifier_->verifySignature(info.downloadUrl, info.archivePath);

  co_await reportProgress(out, FrontendDownloadStep::EXTRACTING_ARCHIVE);
  log->info("Extracting frontend archive to: " + info.installationPath.string());
  std::optional<std::exception_ptr> checkedMembers;
  if (memberCheck) checkedMembers = memberCheck->verdict();
  co_await utils::ExtractorUtilFuncs::decompressArchive(info.archivePath, info.installationPath, checkedMembers);
  log->info("Creating manifest for extracted files");
  manifestGenerator_.generateAndWriteManifestToDisk(info.installationPath);

  log->info("Frontend downloaded successfully for build number: " + buildNumber +
            ", installation path: " + info.installationPath.string());
  co_await finish(out, info.installationPath);
}

std::unique_ptr<FrontendDownloader> InitializeFrontendDownloaderFuncs::frontendDownloader(
    app::daemon::network::HttpClientProvider& provider, const fs::path& cacheDirectory,
    const FrontendDownloaderSettings& settings) {
  const fs::path installations = cacheDirectory / "remDev" / "frontend-download";
  const fs::path temp = cacheDirectory / "remDev" / "tmp";
  fs::create_directories(installations);
  fs::create_directories(temp);
  FrontendDownloaderConfiguration configuration{settings.downloadUrl, installations, temp};
  const std::string keysUrl =
      settings.pgpKeysUrl.empty() ? std::string(infra::pgpVerifier::VELMORA_DOWNLOADS_PGP_SUB_KEYS_URL) : settings.pgpKeysUrl;
  const std::string masterKey = settings.trustedMasterKey.empty()
                                    ? std::string(infra::pgpVerifier::VELMORA_DOWNLOADS_PGP_MASTER_PUBLIC_KEY)
                                    : settings.trustedMasterKey;
  auto verifier = std::make_shared<const signature::SignatureVerifier>(
      signature::SignatureVerifierConfiguration{app::uri::Uri::parse(keysUrl), temp}, provider, masterKey);
  return std::make_unique<FrontendDownloader>(std::move(configuration), provider, std::move(verifier),
                                              manifest::ManifestGenerator(manifest::ManifestGeneratorConfiguration{true}));
}

}  // namespace app::daemon::products::larkspur::remDev::vrzc::downloader
