// The frontend download socket over a scripted download stream: progress in the downloader's order, the
// installed directory, one error message for a failed download, and nothing for a failed send.

#include "daemon/endpoints/remdev/frontend_download.h"
#include "daemon/endpoints/remdev/tests/api_text.h"
#include "daemon/endpoints/runtime/json/api_json.h"
#include "daemon/remdev/thinclient/download_errors.h"
#include "kernel/runtime/runtime.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace app::daemon::endpoints::remDev::server {
namespace {

namespace rt = quill::runtime;
namespace dl = app::daemon::products::larkspur::remDev::vrzc::downloader;
using Step = dl::FrontendDownloadStep;

// The events, then the failure if one is given.
FrontendDownloadStreamFuncs::DownloadEvents scripted(std::vector<dl::FrontendDownloadEvent> events, std::exception_ptr failure = nullptr) {
  // Events and failure are captured by value, as the flow's body runs when it is collected, after
  // this function has returned. The failure is thrown after the last event, so the collector gets
  // every event first; a null pointer lets the flow end normally.
  return rt::MakeFlow<dl::FrontendDownloadEvent>([events, failure](rt::FlowCollector<dl::FrontendDownloadEvent>& out) -> rt::Task<void> {
    for (const auto& event : events) co_await out.Emit(event);
    if (failure) std::rethrow_exception(failure);
  });
}

std::vector<std::string> run(FrontendDownloadStreamFuncs::DownloadEvents download) {
  // Nothing receives while the download runs, so the channel has to hold everything. With a
  // bounded one, a send could wait for room that is never made.
  rt::Channel<ws::InternalFrontendDownloadEvent> outgoing(rt::kUnlimited);
  rt::RunBlocking([&]() -> rt::Task<void> { co_await FrontendDownloadStreamFuncs::internalFrontendDownload("243.1", download, outgoing); });
  std::vector<std::string> sent;
  // Drains what was queued without suspending and stops at the first attempt that yields nothing.
  // Each event is kept as JSON text, so the tests compare key order too.
  for (auto next = outgoing.TryReceive(); next.IsSuccess(); next = outgoing.TryReceive()) sent.push_back(json(next.Value()));
  return sent;
}

TEST(RemDevFrontendDownloadTest, AFreshDownloadReportsEveryStepThenTheInstalledDirectory) {
  const auto sent = run(scripted({dl::Progress{Step::CHECKING_EXISTING_INSTALLATION, std::nullopt},
                                  dl::Progress{Step::DOWNLOADING_ARCHIVE, 0.5}, dl::Progress{Step::VERIFYING_ARCHIVE, std::nullopt},
                                  dl::Progress{Step::EXTRACTING_ARCHIVE, std::nullopt}, dl::Success{{"/cache/fe/243.1"}}}));
  // The progress field is always present: 0.5 where the step gave a fraction, null where it gave
  // none. The final message has no step, only the installation path.
  EXPECT_EQ(sent, (std::vector<std::string>{
                      R"({"type":"frontend-download-progress","buildNumber":"243.1","step":{"type":"checking-existing-installation"},"progress":null})",
                      R"({"type":"frontend-download-progress","buildNumber":"243.1","step":{"type":"downloading-archive"},"progress":0.5})",
                      R"({"type":"frontend-download-progress","buildNumber":"243.1","step":{"type":"verifying-archive"},"progress":null})",
                      R"({"type":"frontend-download-progress","buildNumber":"243.1","step":{"type":"extracting-archive"},"progress":null})",
                      R"({"type":"frontend-download-finished","buildNumber":"243.1","installationPath":"/cache/fe/243.1"})",
                  }));
}

TEST(RemDevFrontendDownloadTest, AFailedDownloadEndsWithOneErrorOfItsKind) {
  // A missing artifact is reported with its url. Any other exception becomes unexpected-error, and
  // its text, here "boom", is not passed on to the client.
  const std::vector<std::pair<std::exception_ptr, std::string>> cases = {
      {std::make_exception_ptr(dl::NotFoundException("https://dl/243.1.tar.gz")),
       R"({"type":"frontend-download-error","buildNumber":"243.1","error":{"url":"https://dl/243.1.tar.gz","type":"artifact-not-found"}})"},
      {std::make_exception_ptr(std::runtime_error("boom")),
       R"({"type":"frontend-download-error","buildNumber":"243.1","error":{"type":"unexpected-error"}})"},
  };
  for (const auto& [failure, expected] : cases) {
    const auto sent = run(scripted({dl::Progress{Step::CHECKING_EXISTING_INSTALLATION, std::nullopt}}, failure));
    // One progress event before the failure gives two messages: the progress at index 0 and the
    // error at index 1. The assert also guards the index below.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1], expected);
  }
}

TEST(RemDevFrontendDownloadTest, AFailedSendLeavesWithItsOwnFailureAndNoErrorMessage) {
  rt::Channel<ws::InternalFrontendDownloadEvent> outgoing(rt::kUnlimited);
  // Closed with a cause before the download starts, so the very first send fails with "socket
  // gone".
  outgoing.Close(std::make_exception_ptr(std::runtime_error("socket gone")));
  std::string failure;
  const dl::FrontendDownloadEvent success = dl::Success{app::daemon::products::larkspur::remDev::vrzc::FrontendInstallation{"/x"}};
  const auto download = scripted({success});
  rt::RunBlocking([&]() -> rt::Task<void> {
    // The download itself succeeds here and only the send fails. That failure must come out of the
    // call unchanged, not be treated as a failed download, whose error message would need the same
    // closed channel.
    try {
      co_await FrontendDownloadStreamFuncs::internalFrontendDownload("243.1", download, outgoing);
    } catch (const std::runtime_error& e) {
      failure = e.what();
    }
  });
  // The string stays empty if nothing is thrown, so a call that swallows the failure is caught
  // here too.
  EXPECT_EQ(failure, "socket gone");
}

}  // namespace
}  // namespace app::daemon::endpoints::remDev::server
