// The frontend steps' failures: failures of the stream become the workflow's exception with the
// download's kind and location; and the home directory rule for each system.

#include "daemon/remdev/deploy/tests/frontend_road.h"

namespace app::daemon::products::larkspur::remDev::deploy {
namespace {

using namespace frontend_test;

// Runs the whole path against a host that answers 404 for the archive, so the failure passes
// through the real downloader before the workflow converts it.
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
    // The failed download must leave no installation registered, or a later search would find a
    // build that is not there.
    EXPECT_TRUE(LarkspurIde::all().empty());
  });
  // Checked after the kernel has finished. The optional is still empty if nothing was thrown, so a
  // missing exception fails here too.
  EXPECT_EQ(error, FrontendDownloadErrorType(ArtifactNotFoundError{road.host.url(kArchivePath)}));
}

TEST(FrontendStepsTest, EachDownloadFailureKeepsItsKindAndLocation) {
  // Takes the failure by its concrete type, so the exception pointer holds the derived exception
  // and the conversion can tell the kinds apart.
  const auto e = [](auto failure) { return std::make_exception_ptr(failure); };
  struct Case {
    std::exception_ptr failure;
    FrontendDownloadErrorType expected;
  };
  // Kinds about a transfer keep the URL, and the status kind also its code, 503. Kinds about files
  // keep the path and drop the message "m". An exception outside the downloader's own types
  // becomes UnexpectedError, with no location.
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
    const auto converted = FrontendSteps::downloadError("7", c.failure);
    EXPECT_EQ(converted.error, c.expected) << converted.error.index();
    // The original exception stays attached as the cause, so details dropped from the kind can
    // still be reached.
    EXPECT_EQ(converted.cause(), c.failure);
  }
}

TEST(FrontendStepsTest, TheHomeIsTheInstallationOnWindowsAndItsOneDirectoryElsewhere) {
  TempDir temp;
  const fs::path one = temp.path() / "one";
  fs::create_directories(one / "top");
  // A plain file beside the directory must not disturb the search: only directories are counted,
  // so "top" is still the single match.
  std::ofstream(one / ".manifest.txt") << "x";
  EXPECT_EQ(FrontendSteps::frontendHome(one, app::os::Os::Windows), one);
  for (const auto os : {app::os::Os::Linux, app::os::Os::Mac}) EXPECT_EQ(FrontendSteps::frontendHome(one, os), one / "top");

  const fs::path none = temp.path() / "none";
  fs::create_directories(none);
  std::ofstream(none / "file") << "x";
  const fs::path two = temp.path() / "two";
  fs::create_directories(two / "a");
  fs::create_directories(two / "b");
  // Outside Windows, exactly one directory is required. A lone file counts as none, and two
  // directories are refused rather than one being picked.
  const std::pair<fs::path, std::string> failing[] = {
      {none, "Collection contains no element matching the predicate."},
      {two, "Collection contains more than one matching element."},
  };
  for (const auto& [path, message] : failing) {
    try {
      FrontendSteps::frontendHome(path, app::os::Os::Linux);
      // Reached only if no exception was thrown, which would otherwise let the case pass
      // unnoticed.
      ADD_FAILURE() << path;
    } catch (const quill::util::IllegalArgumentException& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
}

}  // namespace
}  // namespace app::daemon::products::larkspur::remDev::deploy
