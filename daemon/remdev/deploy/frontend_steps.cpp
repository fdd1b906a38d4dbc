#include "daemon/remdev/deploy/frontend_steps.h"

#include "applib/logger/logger.h"
#include "daemon/apps/larkspur/launch.h"
#include "daemon/remdev/thinclient/download_errors.h"
#include "daemon/remdev/thinclient/failure_kinds.h"
#include "kernel/runtime/runtime.h"

namespace app::daemon::products::larkspur::remDev::deploy {

namespace fs = std::filesystem;
namespace rt = quill::runtime;
namespace dl = vrzc::downloader;
using app::daemon::applications::larkspur::LarkspurIde;
using app::daemon::applications::larkspur::LarkspurLaunchFuncs;
using dl::asKind;

namespace {

const std::shared_ptr<app::logger::TaggedLogger>& log() {
  static const auto logger = app::logger::taggedLogger("PrepareAndLaunchIdeWorkflow");
  return logger;
}

}  // namespace

FrontendDownloadErrorType UtilFuncs::toFrontendDownloadError(const std::exception_ptr& failure) {
  if (!failure) return UnexpectedError{};
  if (const auto* e = asKind<dl::FileModificationException>(failure)) return FileModificationError{e->path.string()};
  if (const auto* e = asKind<dl::NotFoundException>(failure)) return ArtifactNotFoundError{e->url};
  if (const auto* e = asKind<dl::TimeoutException>(failure)) return TimeoutError{e->url};
  if (const auto* e = asKind<dl::UnexpectedHttpStatusException>(failure)) return UnexpectedHttpStatusError{e->url, e->statusCode};
  if (const auto* e = asKind<dl::NetworkException>(failure)) return NetworkError{e->url};
  if (const auto* e = asKind<dl::ArchiveExtractionException>(failure)) return ArchiveExtractionError{e->archivePath.string()};
  if (const auto* e = asKind<dl::ArchiveVerificationException>(failure)) return ArchiveVerificationError{e->archivePath.string()};
  if (const auto* e = asKind<dl::UnsupportedArchiveFormatException>(failure)) {
    return UnsupportedArchiveFormatError{e->archivePath.string()};
  }
  if (const auto* e = asKind<dl::ManifestGenerationException>(failure)) return ManifestGenerationError{e->path.string()};
  return UnexpectedError{};
}

FrontendDownloadProgressStep UtilFuncs::toFrontendDownloadProgressStep(dl::FrontendDownloadStep step) {
  switch (step) {
    case dl::FrontendDownloadStep::CHECKING_EXISTING_INSTALLATION: return frontend_download_step::CheckingExistingInstallationStep{};
    case dl::FrontendDownloadStep::DOWNLOADING_ARCHIVE: return frontend_download_step::DownloadingArchiveStep{};
    case dl::FrontendDownloadStep::VERIFYING_ARCHIVE: return frontend_download_step::VerifyingArchiveStep{};
    case dl::FrontendDownloadStep::EXTRACTING_ARCHIVE: return frontend_download_step::ExtractingArchiveStep{};
  }
  return frontend_download_step::CheckingExistingInstallationStep{};
}

FrontendSteps::FrontendSteps(const FrontendDownloader& frontendDownloader, FrontendStepsEnvironment environment, app::os::Os os)
    : frontendDownloader_(frontendDownloader), environment_(std::move(environment)), os_(os) {}

rt::Task<LarkspurIdePtr> FrontendSteps::findOrDownloadFrontend(std::string buildNumber, bool larkLight) const {
  auto body = [this, buildNumber, larkLight]() -> rt::Task<LarkspurIdePtr> {
    if (environment_.tryResolveLocalOverride) {
      auto local = co_await environment_.tryResolveLocalOverride(buildNumber);
      if (local) co_return *local;
    }
    if (auto registered = co_await LarkspurIde::find(buildNumber)) {
      log()->debug("IDE with build " + buildNumber + " is found, using " + registered->installDirectory());
      co_return registered;
    }
    log()->info("VelmoraClient build " + buildNumber + " is not installed, downloading frontend.");
    if (larkLight) log()->error("Light mode is expected to be used only when the matching VelmoraClient is already installed");
    const FrontendInstallation installation = co_await downloadFrontend(buildNumber);
    const fs::path home = frontendHome(installation.installationPath, os_);
    co_return co_await LarkspurIde::createOrUpdate(home.string(), app::ids::Instant::now());
  };
  const rt::Context blocking(rt::dispatchers::Blocking());
  co_return co_await rt::WithContext(blocking, body);
}

rt::Task<FrontendInstallation> FrontendSteps::downloadFrontend(std::string buildNumber) const {
  std::optional<FrontendInstallation> installation;
  bool collectorFailed = false;
  auto onEvent = [&](dl::FrontendDownloadEvent event) -> rt::Task<void> {
    try {
      if (const auto* progress = std::get_if<dl::Progress>(&event)) reportFrontendDownloadProgress(buildNumber, *progress);
      if (const auto* success = std::get_if<dl::Success>(&event)) installation = success->installation;
    } catch (...) {
      collectorFailed = true;  // the collector's own failure passes unchanged
      throw;
    }
    co_return;
  };
  const auto events = frontendDownloader_.download(buildNumber);
  std::exception_ptr failure;
  try {
    co_await events.Collect(onEvent);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (collectorFailed) std::rethrow_exception(failure);
    co_await rt::EnsureActive();
    throw downloadError(buildNumber, failure);
  }
  if (!installation) throw FrontendDownloadWorkflowException(buildNumber, UnexpectedError{}, nullptr);
  co_return *installation;
}

FrontendDownloadWorkflowException FrontendSteps::downloadError(const std::string& buildNumber,
                                                                             std::exception_ptr failure) {
  return FrontendDownloadWorkflowException(buildNumber, UtilFuncs::toFrontendDownloadError(failure), failure);
}

void FrontendSteps::reportFrontendDownloadProgress(const std::string& buildNumber, const dl::Progress& event) const {
  environment_.publishDownloadingFrontend(buildNumber, UtilFuncs::toFrontendDownloadProgressStep(event.step), event.progress);
}

rt::Task<void> FrontendSteps::launchFrontend(LarkspurIdePtr installation, std::string sessionId,
                                                           std::optional<std::vector<std::string>> larkLightArgs) const {
  if (!environment_.expectClient("[" + sessionId + "] frontend launch")) {
    log()->info("[" + sessionId + "] The session is closed, so no Velmora Client is launched");
    co_return;
  }
  const std::string joinLink = "vdws:" + sessionId;
  if (!larkLightArgs) {
    log()->info("Launching frontend");
    co_await LarkspurLaunchFuncs::invokeLarkspurFrontendLaunch(installation, joinLink, os_);
    co_return;
  }
  std::string joined;
  for (const auto& arg : *larkLightArgs) joined += (joined.empty() ? "" : " ") + arg;
  log()->info("Launching Lark Light frontend, args: " + joined);
  co_await LarkspurLaunchFuncs::invokeLarkspurFrontendLaunchLight(installation, *larkLightArgs, joinLink, os_);
}

fs::path FrontendSteps::frontendHome(const fs::path& installationPath, app::os::Os os) {
  if (os == app::os::Os::Windows) return installationPath;
  std::vector<fs::path> directories;
  for (const auto& entry : fs::directory_iterator(installationPath)) {
    if (entry.is_directory()) directories.push_back(entry.path());
  }
  if (directories.empty()) throw quill::util::IllegalArgumentException("Collection contains no element matching the predicate.");
  if (directories.size() > 1) throw quill::util::IllegalArgumentException("Collection contains more than one matching element.");
  return directories.front();
}

}  // namespace app::daemon::products::larkspur::remDev::deploy
