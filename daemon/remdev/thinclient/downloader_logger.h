#pragma once
// The one logger of the whole thin-client download road.

#include <memory>

#include "applib/logger/logger.h"

namespace app::daemon::products::larkspur::remDev::vrzc::downloader {

inline const std::shared_ptr<app::logger::TaggedLogger>& frontendDownloaderLogger() {
  static const auto logger = app::logger::taggedLogger("FrontendDownloader");
  return logger;
}

}  // namespace app::daemon::products::larkspur::remDev::vrzc::downloader
