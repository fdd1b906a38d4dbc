#pragma once
// The thin-client download of one build on its own socket: the downloader's progress and its installed
// directory, or one error message when the download fails. A client that goes away stops the download.

#include "daemon/remdev/records/progress_messages.h"
#include "daemon/remdev/thinclient/frontend_downloader.h"
#include "kernel/runtime/channel.h"
#include "kernel/runtime/flow.h"

#include <string>

namespace app::daemon::endpoints::remDev::server {

struct FrontendDownloadStreamFuncs {
  using DownloadEvents = quill::runtime::Flow<app::daemon::products::larkspur::remDev::vrzc::downloader::FrontendDownloadEvent>;
  // Returns after "frontend-download-finished" or "frontend-download-error"; a failed send is not a
  // download failure and leaves with its own failure.
  static quill::runtime::Task<void> internalFrontendDownload(std::string buildNumber, DownloadEvents download,
                                                             quill::runtime::Channel<ws::InternalFrontendDownloadEvent> outgoing);
};

}  // namespace app::daemon::endpoints::remDev::server
