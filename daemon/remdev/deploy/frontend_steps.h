#pragma once
// The frontend steps of the prepare-and-launch workflow: a registered thin-client installation for the
// backend's build (registered already, or downloaded, verified and unpacked), the download's progress
// published as deployment states, and the frontend's start with the session's join link.

#include "applib/os/os.h"
#include "daemon/apps/larkspur/larkspur_ide.h"
#include "daemon/remdev/records/progress_messages.h"
#include "daemon/remdev/thinclient/frontend_downloader.h"
#include "kernel/base/errors.h"
#include "kernel/base/record.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace app::daemon::products::larkspur::remDev::deploy {

using app::daemon::applications::larkspur::LarkspurIdePtr;
using vrzc::FrontendInstallation;
using vrzc::downloader::FrontendDownloader;

// The kinds of a frontend download failure and the download's steps, as the local API reports them.
namespace frontend_download_error = app::daemon::endpoints::remDev::ws::frontend_download_error;
namespace frontend_download_step = app::daemon::endpoints::remDev::ws::frontend_download_step;
using app::daemon::endpoints::remDev::ws::FrontendDownloadErrorType;
using app::daemon::endpoints::remDev::ws::FrontendDownloadProgressStep;
using frontend_download_error::ArchiveExtractionError;
using frontend_download_error::ArchiveVerificationError;
using frontend_download_error::ArtifactNotFoundError;
using frontend_download_error::FileModificationError;
using frontend_download_error::ManifestGenerationError;
using frontend_download_error::NetworkError;
using frontend_download_error::TimeoutError;
using frontend_download_error::UnexpectedError;
using frontend_download_error::UnexpectedHttpStatusError;
using frontend_download_error::UnsupportedArchiveFormatError;

struct UtilFuncs {
  // The member of the same kind with the failure's URL, path or archive path (and HTTP status); any
  // failure outside the download family is UnexpectedError. Never fails.
  static FrontendDownloadErrorType toFrontendDownloadError(const std::exception_ptr& failure);
  static FrontendDownloadProgressStep toFrontendDownloadProgressStep(vrzc::downloader::FrontendDownloadStep step);
};

class FrontendDownloadWorkflowException final : public quill::util::Error {
 public:
  FrontendDownloadWorkflowException(std::string buildNumber, FrontendDownloadErrorType error, std::exception_ptr cause)
      : Error("Failed to download frontend for build " + buildNumber, std::move(cause)),
        buildNumber(std::move(buildNumber)),
        error(std::move(error)) {}
  const std::string buildNumber;
  const FrontendDownloadErrorType error;
};

// What the frontend steps use of the deployment attempt and of the session.
struct FrontendStepsEnvironment {
  // The attempt's publication of DownloadingFrontend {build, step, progress}; must not suspend.
  std::function<void(const std::string& buildNumber, FrontendDownloadProgressStep step, std::optional<double> progress)>
      publishDownloadingFrontend;
  // The session's connection counter: false when it is closed, otherwise one hold for a client to come.
  std::function<bool(const std::string& reason)> expectClient;
  // The local frontend override for a build, when one is configured (registering it suspends).
  std::function<quill::runtime::Task<std::optional<LarkspurIdePtr>>(const std::string& buildNumber)> tryResolveLocalOverride;
};

class FrontendSteps {
 public:
  FrontendSteps(const FrontendDownloader& frontendDownloader, FrontendStepsEnvironment environment,
                              app::os::Os os = app::os::currentOs());

  // The local override, else the installation registered for the build, else a download whose home
  // directory is registered; on the pool for blocking work.
  quill::runtime::Task<LarkspurIdePtr> findOrDownloadFrontend(std::string buildNumber, bool larkLight) const;
  // The last Success of one collection; the stream's failures become FrontendDownloadWorkflowException.
  quill::runtime::Task<FrontendInstallation> downloadFrontend(std::string buildNumber) const;
  static FrontendDownloadWorkflowException downloadError(const std::string& buildNumber, std::exception_ptr failure);
  void reportFrontendDownloadProgress(const std::string& buildNumber, const vrzc::downloader::Progress& event) const;
  // Starts the frontend with "vdws:" + session id unless the session is closed; a Lark Light launch
  // when `larkLightArgs` is given.
  quill::runtime::Task<void> launchFrontend(LarkspurIdePtr installation, std::string sessionId,
                                            std::optional<std::vector<std::string>> larkLightArgs) const;

  // Windows: the installation path. Elsewhere: its one sub-directory, the archive's top directory.
  static std::filesystem::path frontendHome(const std::filesystem::path& installationPath, app::os::Os os);

 private:
  const FrontendDownloader& frontendDownloader_;
  FrontendStepsEnvironment environment_;
  app::os::Os os_;
};

}  // namespace app::daemon::products::larkspur::remDev::deploy
