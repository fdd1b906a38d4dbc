#include "daemon/endpoints/remdev/frontend_download.h"

#include "daemon/remdev/agentlink/overloaded.h"
#include "daemon/remdev/deploy/frontend_steps.h"
#include "kernel/runtime/scope.h"

namespace app::daemon::endpoints::remDev::server {

namespace rt = quill::runtime;
namespace download_event = ws::internal_frontend_download_event;
namespace dl = app::daemon::products::larkspur::remDev::vrzc::downloader;
using app::daemon::products::larkspur::remDev::deploy::UtilFuncs;

rt::Task<void> FrontendDownloadStreamFuncs::internalFrontendDownload(std::string buildNumber, DownloadEvents download,
                                                                     rt::Channel<ws::InternalFrontendDownloadEvent> outgoing) {
  bool sendFailed = false;
  std::exception_ptr failure;
  try {
    co_await download.Collect([&](dl::FrontendDownloadEvent event) -> rt::Task<void> {
      ws::InternalFrontendDownloadEvent message = std::visit(
          detail::Overloaded{
              [&](const dl::Progress& p) -> ws::InternalFrontendDownloadEvent {
                return download_event::FrontendDownloadProgress{buildNumber, UtilFuncs::toFrontendDownloadProgressStep(p.step), p.progress};
              },
              [&](const dl::Success& s) -> ws::InternalFrontendDownloadEvent {
                return download_event::FrontendDownloadFinished{buildNumber, s.installation.installationPath.string()};
              },
          },
          event);
      sendFailed = true;
      co_await outgoing.Send(std::move(message));
      sendFailed = false;
    });
    co_return;
  } catch (...) {  // a cancellation passes on below (EnsureActive), after a failed send's own failure
    // Only a download failure becomes a message.
    failure = std::current_exception();
  }
  if (sendFailed) std::rethrow_exception(failure);
  co_await rt::EnsureActive();
  ws::InternalFrontendDownloadEvent error = download_event::FrontendDownloadError{buildNumber, UtilFuncs::toFrontendDownloadError(failure)};
  co_await outgoing.Send(std::move(error));
}

}  // namespace app::daemon::endpoints::remDev::server
