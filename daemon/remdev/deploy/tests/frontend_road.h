/*
 * Packs a fake installation into an archive, signs it and serves it with its checksum, signature
 * and keys from a local host, so that the frontend steps can run their real download path.
 * Constructing a FrontendRoad does all of this and builds the downloader; workflow() then makes
 * steps that use that downloader. The steps report back through callbacks into the same object,
 * which records published states and expected clients for the tests to inspect. A FrontendRoad
 * must therefore stay in place and outlive each workflow made from it.
 */
#pragma once
// A vendor host serving one signed build, signed at run time by a fresh master's sub-key, and the
// frontend steps' workflow against it.

#include "daemon/remdev/deploy/frontend_steps.h"

#include "daemon/apps/testsupport/apps_kernel.h"
#include "daemon/remdev/thinclient/download_errors.h"
#include "daemon/remdev/thinclient/tests/download_host.h"
#include "daemon/remdev/thinclient/tests/fixtures.h"
#include "daemon/remdev/thinclient/tests/signed_builds.h"

#include <gtest/gtest.h>

namespace app::daemon::products::larkspur::remDev::deploy::frontend_test {
using namespace app::daemon::applications::testing;
using app::daemon::applications::larkspur::LarkspurIde;
using app::logger::Level;
namespace dl = vrzc::downloader;

inline constexpr const char* kBuild = "241.5";
inline const std::string kArchivePath = std::string("/builds/VelmoraClient-") + kBuild + ".tar.gz";

// One progress report, recorded in the order the workflow published it; progress is empty for
// steps that report no fraction.
struct Published {
  std::string build;
  FrontendDownloadProgressStep step;
  std::optional<double> progress;
};

// A vendor host serving one signed build whose top directory is a fake installation, the downloader
// the daemon builds against it, and the attempt's and session's sides of the workflow.
struct FrontendRoad {
  // Declared first so that it is destroyed last: the installations, the archive and the
  // downloader's cache all live beneath it.
  TempDir temp;
  FakeInstallations installs{temp};
  thinclient_test::DownloadHost host;
  thinclient_test::RecordingProvider provider;
  std::unique_ptr<dl::FrontendDownloader> downloader;
  std::vector<Published> published;
  // Read when the workflow asks whether to expect a client, not when the workflow is made, so a
  // test can close and reopen the session between launches.
  bool sessionOpen = true;
  std::vector<std::string> expected;

  FrontendRoad() {
    const auto top = installs.install("stage/VelmoraClient-" + std::string(kBuild), kBuild);
    const fs::path archive = temp.path() / "host" / fs::path(kArchivePath).filename();
    fs::create_directories(archive.parent_path());
    // Changing to the parent directory makes the archive hold a single top directory with a
    // relative name, the layout frontendHome needs outside Windows.
    const std::string tar = "tar -czf '" + archive.string() + "' -C '" + top.parent_path().string() + "' '" + top.filename().string() + "'";
    EXPECT_EQ(std::system(tar.c_str()), 0);
    // Removes the staged copy once it is packed, so an installation found later can only have come
    // from the archive.
    fs::remove_all(top.parent_path());
    const thinclient_test::SignedBuilds signing(temp.path() / "signing");
    // Must come after packing and before serving: the signature covers the finished archive, and
    // the loop below reads the checksum and signature files from beside it.
    signing.sign(archive);
    for (const std::string suffix : {"", ".sha256", ".sha256.asc"}) {
      host.serve(kArchivePath + suffix, thinclient_test::slurp(archive.string() + suffix));
    }
    host.serve("/KEYS", signing.keys());
    const dl::FrontendDownloaderSettings settings{host.url("/builds/"), host.url("/KEYS"), signing.master()};
    downloader = dl::InitializeFrontendDownloaderFuncs::frontendDownloader(provider, temp.path() / "cache", settings);
  }

  FrontendSteps workflow(app::os::Os os = app::os::Os::Linux) {
    FrontendStepsEnvironment environment;
    environment.publishDownloadingFrontend = [this](const std::string& build, FrontendDownloadProgressStep step,
                                                    std::optional<double> progress) {
      published.push_back({build, step, progress});
    };
    // The reason is recorded even when the session is closed, so the list shows requests to
    // launch, not launches.
    environment.expectClient = [this](const std::string& reason) {
      expected.push_back(reason);
      return sessionOpen;
    };
    return FrontendSteps(*downloader, environment, os);
  }
};

}  // namespace app::daemon::products::larkspur::remDev::deploy::frontend_test
