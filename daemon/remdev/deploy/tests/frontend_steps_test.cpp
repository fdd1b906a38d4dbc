// The frontend steps end to end: a build signed at run time by a fresh master's sub-key and served by
// the fake download host is downloaded, verified, unpacked and registered on a real kernel, and its
// launcher (a fake installation that reports how it was started) receives "thinClient" and the join
// link; a registered build is used without a request; failures of the stream become the workflow's
// exception with the download's kind and location; the home directory rule for each system.

#include "daemon/remdev/deploy/frontend_steps.h"

#include "daemon/apps/testsupport/apps_kernel.h"
#include "daemon/remdev/thinclient/download_errors.h"
#include "daemon/remdev/thinclient/tests/download_host.h"
#include "daemon/remdev/thinclient/tests/fixtures.h"
#include "daemon/remdev/thinclient/tests/signed_builds.h"

#include <gtest/gtest.h>

namespace app::daemon::products::larkspur::remDev::deploy {
namespace {

using namespace app::daemon::applications::testing;
using app::daemon::applications::larkspur::LarkspurIde;
using app::logger::Level;
namespace dl = vrzc::downloader;

constexpr const char* kBuild = "241.5";
const std::string kArchivePath = std::string("/builds/VelmoraClient-") + kBuild + ".tar.gz";

struct Published {
  std::string build;
  FrontendDownloadProgressStep step;
  std::optional<double> progress;
};

// A vendor host serving one signed build whose top directory is a fake installation, the downloader
// the daemon builds against it, and the attempt's and session's sides of the workflow.
struct FrontendRoad {
  TempDir temp;
  FakeInstallations installs{temp};
  thinclient_test::DownloadHost host;
  thinclient_test::RecordingProvider provider;
  std::unique_ptr<dl::FrontendDownloader> downloader;
  std::vector<Published> published;
  bool sessionOpen = true;
  std::vector<std::string> expected;

  FrontendRoad() {
    const auto top = installs.install("stage/VelmoraClient-" + std::string(kBuild), kBuild);
    const fs::path archive = temp.path() / "host" / fs::path(kArchivePath).filename();
    fs::create_directories(archive.parent_path());
    const std::string tar = "tar -czf '" + archive.string() + "' -C '" + top.parent_path().string() + "' '" + top.filename().string() + "'";
    EXPECT_EQ(std::system(tar.c_str()), 0);
    fs::remove_all(top.parent_path());
    const thinclient_test::SignedBuilds signing(temp.path() / "signing");
    signing.sign(archive);
    for (const std::string suffix : {"", ".sha256", ".sha256.asc"}) {
      host.serve(kArchivePath + suffix, thinclient_test::slurp(archive.string() + suffix));
    }
    host.serve("/KEYS", signing.keys());
    const dl::FrontendDownloaderSettings settings{host.url("/builds/"), host.url("/KEYS"), signing.master()};
    downloader = dl::InitializeFrontendDownloaderFuncs::frontendDownloader(provider, temp.path() / "cache", settings);
  }

  PrepareAndLaunchIdeWorkflow workflow(app::os::Os os = app::os::Os::Linux) {
    FrontendStepsEnvironment environment;
    environment.publishDownloadingFrontend = [this](const std::string& build, FrontendDownloadProgressStep step,
                                                    std::optional<double> progress) {
      published.push_back({build, step, progress});
    };
    environment.expectClient = [this](const std::string& reason) {
      expected.push_back(reason);
      return sessionOpen;
    };
    return PrepareAndLaunchIdeWorkflow(*downloader, environment, os);
  }
};

TEST(FrontendStepsTest, ADownloadedBuildIsRegisteredAndLaunchedWithTheJoinLink) {
  FrontendRoad road;
  CapturedLog log;
  InAppsKernel([&](rt::Scope) -> Task<void> {
    const auto workflow = road.workflow();
    const auto frontend = co_await workflow.findOrDownloadFrontend(kBuild, false);
    const fs::path installations = road.temp.path() / "cache" / "remDev" / "frontend-download";
    EXPECT_EQ(fs::path(frontend->installDirectory()).parent_path().parent_path(), installations);
    EXPECT_EQ(fs::path(frontend->installDirectory()).filename(), "VelmoraClient-" + std::string(kBuild));
    EXPECT_EQ(road.host.count(kArchivePath), 1u);

    co_await workflow.launchFrontend(frontend, "session-1", std::nullopt);
    const LaunchReport report = road.installs.awaitLaunch();
    EXPECT_EQ(report.args, (std::vector<std::string>{"thinClient", "vdws:session-1"}));
    EXPECT_EQ(report.input, "eof");
    EXPECT_FALSE(report.markerLeaked);
    EXPECT_EQ(road.expected, (std::vector<std::string>{"[session-1] frontend launch"}));

    // Registered now: found without a request or a published state, as a Lark Light launch may want.
    const size_t requests = road.host.total();
    const size_t states = road.published.size();
    const auto again = co_await workflow.findOrDownloadFrontend(kBuild, true);
    EXPECT_EQ(again->eid(), frontend->eid());
    EXPECT_EQ(road.host.total(), requests);
    EXPECT_EQ(road.published.size(), states);
  });
  ASSERT_FALSE(road.published.empty());
  EXPECT_EQ(road.published.front().step, FrontendDownloadProgressStep::CheckingExistingInstallationStep);
  EXPECT_FALSE(road.published.front().progress.has_value());
  EXPECT_EQ(road.published.back().step, FrontendDownloadProgressStep::ExtractingArchiveStep);
  for (const auto& state : road.published) EXPECT_EQ(state.build, kBuild);
  EXPECT_NE(log.find("VelmoraClient build " + std::string(kBuild) + " is not installed, downloading frontend."), nullptr);
  EXPECT_NE(log.find("Launching frontend"), nullptr);
  EXPECT_TRUE(log.messages(Level::ERROR).empty());
}

TEST(FrontendStepsTest, ALightLaunchOfAMissingBuildDownloadsWithAnErrorLineAndAClosedSessionLaunchesNothing) {
  FrontendRoad road;
  CapturedLog log;
  InAppsKernel([&](rt::Scope) -> Task<void> {
    const auto workflow = road.workflow();
    const auto frontend = co_await workflow.findOrDownloadFrontend(kBuild, true);
    EXPECT_EQ(road.host.count(kArchivePath), 1u);

    road.sessionOpen = false;
    co_await workflow.launchFrontend(frontend, "closed", std::nullopt);
    road.sessionOpen = true;
    const std::vector<std::string> lightArgs = {"--host", "a b"};
    co_await workflow.launchFrontend(frontend, "light", lightArgs);
    // The first report is the light launch's: the closed session started nothing before it.
    const LaunchReport report = road.installs.awaitLaunch();
    EXPECT_EQ(report.args, (std::vector<std::string>{"larkLight", "--host", "a b", "vdws:light"}));
  });
  EXPECT_NE(log.find("Light mode is expected to be used only when the matching VelmoraClient is already installed"), nullptr);
  EXPECT_NE(log.find("[closed] The session is closed, so no Velmora Client is launched"), nullptr);
  EXPECT_NE(log.find("Launching Lark Light frontend, args: --host a b"), nullptr);
}

TEST(FrontendStepsTest, StreamFailuresBecomeTheWorkflowsExceptionWithTheDownloadsKind) {
  FrontendRoad road;
  road.host.reply(kArchivePath, thinclient_test::DownloadHost::Reply{404, {}, "gone"});
  std::optional<FrontendDownloadErrorType> error;
  InAppsKernel([&](rt::Scope) -> Task<void> {
    const auto workflow = road.workflow();
    try {
      co_await workflow.findOrDownloadFrontend(kBuild, false);
    } catch (const FrontendDownloadWorkflowException& e) {
      EXPECT_EQ(e.buildNumber, kBuild);
      EXPECT_TRUE(e.cause());
      error = e.error;
    }
    EXPECT_TRUE(LarkspurIde::all().empty());
  });
  EXPECT_EQ(error, FrontendDownloadErrorType(ArtifactNotFoundError{road.host.url(kArchivePath)}));
}

TEST(FrontendStepsTest, EachDownloadFailureKeepsItsKindAndLocation) {
  const auto e = [](auto failure) { return std::make_exception_ptr(failure); };
  struct Case {
    std::exception_ptr failure;
    FrontendDownloadErrorType expected;
  };
  const std::vector<Case> cases = {
      {e(dl::FileModificationException("m", "/p", nullptr)), FileModificationError{"/p"}},
      {e(dl::NotFoundException("u")), ArtifactNotFoundError{"u"}},
      {e(dl::TimeoutException("u")), TimeoutError{"u"}},
      {e(dl::UnexpectedHttpStatusException("u", 503)), UnexpectedHttpStatusError{"u", 503}},
      {e(dl::NetworkException("u", nullptr)), NetworkError{"u"}},
      {e(dl::ArchiveExtractionException("m", "/a", nullptr)), ArchiveExtractionError{"/a"}},
      {e(dl::ArchiveVerificationException("m", "/a", nullptr)), ArchiveVerificationError{"/a"}},
      {e(dl::UnsupportedArchiveFormatException("m", "/a")), UnsupportedArchiveFormatError{"/a"}},
      {e(dl::ManifestGenerationException("m", "/p")), ManifestGenerationError{"/p"}},
      {e(std::runtime_error("other")), UnexpectedError{}},
  };
  for (const auto& c : cases) {
    const auto converted = PrepareAndLaunchIdeWorkflow::downloadError("7", c.failure);
    EXPECT_EQ(converted.error, c.expected) << converted.error.index();
    EXPECT_EQ(converted.cause(), c.failure);
  }
}

TEST(FrontendStepsTest, TheHomeIsTheInstallationOnWindowsAndItsOneDirectoryElsewhere) {
  TempDir temp;
  const fs::path one = temp.path() / "one";
  fs::create_directories(one / "top");
  std::ofstream(one / ".manifest.txt") << "x";
  EXPECT_EQ(PrepareAndLaunchIdeWorkflow::frontendHome(one, app::os::Os::Windows), one);
  for (const auto os : {app::os::Os::Linux, app::os::Os::Mac}) EXPECT_EQ(PrepareAndLaunchIdeWorkflow::frontendHome(one, os), one / "top");

  const fs::path none = temp.path() / "none";
  fs::create_directories(none);
  std::ofstream(none / "file") << "x";
  const fs::path two = temp.path() / "two";
  fs::create_directories(two / "a");
  fs::create_directories(two / "b");
  const std::pair<fs::path, std::string> failing[] = {
      {none, "Collection contains no element matching the predicate."},
      {two, "Collection contains more than one matching element."},
  };
  for (const auto& [path, message] : failing) {
    try {
      PrepareAndLaunchIdeWorkflow::frontendHome(path, app::os::Os::Linux);
      ADD_FAILURE() << path;
    } catch (const quill::util::IllegalArgumentException& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
}

}  // namespace
}  // namespace app::daemon::products::larkspur::remDev::deploy
