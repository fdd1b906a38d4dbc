#pragma once
// Whether an installation directory still holds exactly what its manifest recorded. Never fails:
// any problem answers false (the build is then installed again), explained in the log.

#include <filesystem>

#include "daemon/remdev/thinclient/manifest.h"

namespace app::daemon::products::larkspur::remDev::vrzc::downloader::utils {

struct FileManifestUtilFuncs {
  static bool isUpToDate(const std::filesystem::path& root, const manifest::ManifestGenerator& manifestGenerator);
};

}  // namespace app::daemon::products::larkspur::remDev::vrzc::downloader::utils
