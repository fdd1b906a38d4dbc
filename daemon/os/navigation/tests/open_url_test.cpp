// Opening file: URLs on real files: the URL checks and their texts, the real path handed to the
// opener, and the two not-found failures, over a database with a test family and path opening.

#include "applib/logger/daemon_tendril_logger.h"
#include "daemon/endpoints/runtime/server/status_pages.h"
#include "daemon/entities/testsupport/entities_test_support.h"
#include "daemon/os/files/real_path.h"
#include "daemon/os/files/tests/directory_links.h"
#include "daemon/os/navigation/open_url.h"
#include "daemon/os/navigation/tests/file_urls.h"
#include "kernel/base/native_text.h"
#include "kernel/runtime/runtime.h"
#include "kernel/tendrildb/change.h"
#include "kernel/tendrildb/db.h"
#include "kernel/tendrildb/db_context.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace app::daemon::navigation {
namespace {

namespace rt = quill::runtime;
namespace fs = std::filesystem;
using app::daemon::applications::ApplicationCandidate;
using app::daemon::applications::ApplicationEntityType;
using app::daemon::applications::ApplicationInfo;
using app::entities::testing::TempDir;
using quill::util::PathOfUtf8;
using quill::util::Utf8OfPath;
using rt::Task;

class Installation final : public ApplicationCandidate {
 public:
  ApplicationInfo getApplicationInfo() const override { return {"larkspur", "Ide", "241.1", "IU", {}, {}, {}, {}}; }
};

class Ides final : public ApplicationEntityType {
 public:
  Ides() : ApplicationEntityType("test.Ides", "test", [](tendrildb::EID) { return std::shared_ptr<const tendrildb::Entity>(); }, "larkspur") {}
  Task<std::vector<app::daemon::applications::ApplicationCandidatePtr>> getCandidates(std::optional<ApplicationSelector> selector) const override {
    std::vector<app::daemon::applications::ApplicationCandidatePtr> out;
    if (!selector || !selector->productCode || *selector->productCode == "IU") out.push_back(std::make_shared<Installation>());
    co_return out;
  }
};

std::vector<std::string>& opened() {
  static std::vector<std::string> paths;
  return paths;
}

class RecordingOpener final : public PathOpener {
 public:
  Task<void> openPath(fs::path path) const override {
    opened().push_back(Utf8OfPath(path));
    co_return;
  }
};

class IdeOpening final : public PathOpeningEntityType {
 public:
  IdeOpening() : PathOpeningEntityType("test.IdeOpening") {}
  PathOpenerPtr pathOpener(const app::daemon::applications::ApplicationCandidatePtr&) const override {
    return std::make_shared<RecordingOpener>();
  }
};

const Ides& ides() {
  static const auto* t = new Ides();
  return *t;
}
const IdeOpening& opening() {
  static const auto* t = new IdeOpening();
  return *t;
}

class OpenUrl : public ::testing::Test {
 protected:
  void SetUp() override {
    app::logger::registerDaemonTendrilLogger();
    fs::create_directories(temp.path() / "dir with space");
    std::ofstream(temp.path() / "dir with space" / "file.txt") << "x";
    real = app::daemon::os::files::realPath(temp.path());
    noLink = app::daemon::os::files::testing::MakeDirectoryLink(real / "dir with space", temp.path() / "link");
    opened().clear();
  }
  // The failure text of openUrl, or "opened".
  std::string open(const std::string& url, ApplicationSelector selector = {}, bool withOpening = true) {
    const auto db = tendrildb::ChangeFuncs::change(tendrildb::DB::EMPTY(), 4, false, [&](const tendrildb::ChangeScope& s) {
                      s.registerMixin(quill::kernel::Durable());
                      s.register_(ides());
                      if (withOpening) s.register_(opening());
                    }).dbAfter;
    tendrildb::ScopedDbContext bound(std::make_shared<tendrildb::DbContext>(db));
    try {
      rt::RunBlocking([&]() -> Task<void> { co_await OpenUrlFuncs::openUrl(url, selector); });
      return "opened";
    } catch (const quill::util::IllegalArgumentException& e) {
      return std::string("400 ") + e.what();
    } catch (const app::daemon::endpoints::runtime::server::NotFoundException& e) {
      return std::string("404 ") + e.what();
    }
  }
  // The temporary directory as a URL's path ("/tmp/x", on Windows "/C:/x"), its spaces and the other
  // bytes a URI path cannot hold as they are escaped: a profile folder's name may hold both.
  std::string urlPath() const { return testing::FileUrlOf(temp.path()).substr(std::string("file://").size()); }
  std::string url(const std::string& rest) const { return "file://" + urlPath() + rest; }

  TempDir temp;
  fs::path real;  // the real path of the temporary directory
  std::optional<std::string> noLink;  // why no link or junction could be made
};

TEST_F(OpenUrl, OpensTheRealPathOfAnExistingFile) {
  const std::string file = Utf8OfPath(real / "dir with space" / "file.txt");
  std::vector<std::string> urls = {url("/dir%20with%20space/file.txt"), "FILE://" + urlPath() + "/dir%20with%20space/./file.txt",
                                   "file:" + urlPath() + "/dir%20with%20space/../dir%20with%20space/file.txt"};
#ifdef _WIN32
  urls.push_back(url("/DIR%20WITH%20SPACE/File.TXT"));  // the name as the file system stores it
#endif
  for (const auto& link : urls) EXPECT_EQ(open(link), "opened") << link;
  EXPECT_EQ(opened(), std::vector<std::string>(urls.size(), file));
}

TEST_F(OpenUrl, ALinkOpensAsItsTargetsRealPath) {
  if (noLink) GTEST_SKIP() << *noLink;
  EXPECT_EQ(open(url("/link/file.txt")), "opened");
  EXPECT_EQ(opened(), std::vector<std::string>{Utf8OfPath(real / "dir with space" / "file.txt")});
}

// The letters of three scripts in the file's and its folder's names, escaped as UTF-8 or as they are.
TEST_F(OpenUrl, AFileNamedOutsideAsciiOpensUnderItsOwnName) {
  const fs::path folder = real / PathOfUtf8("Jörg Жук 李"), file = folder / PathOfUtf8("Überschrift Отчёт 报告.txt");
  fs::create_directories(folder);
  std::ofstream(file) << "x";
  const std::vector<std::string> urls = {testing::FileUrlOf(file), testing::FileUrlOf(file, false),
                                         testing::FileUrlOf(folder / "." / PathOfUtf8("Überschrift Отчёт 报告.txt"))};
  for (const auto& link : urls) EXPECT_EQ(open(link), "opened") << link;
  EXPECT_EQ(opened(), std::vector<std::string>(urls.size(), Utf8OfPath(file)));
  EXPECT_EQ(open(testing::FileUrlOf(folder / PathOfUtf8("Überschrift.txt"))),
            "400 Path does not exist: '" + testing::FileUrlOf(folder / PathOfUtf8("Überschrift.txt")) + "'");
}

TEST_F(OpenUrl, EachBadUrlFailsWithItsText) {
  const std::string spaced = url("/dir with space/file.txt");
  const std::pair<std::string, std::string> cases[] = {
      {spaced, "400 URL is malformed: '" + spaced + "'"},
      {"https://example.test/x", "400 URL must use the 'file' scheme: 'https://example.test/x'"},
      {urlPath(), "400 URL must use the 'file' scheme: '" + urlPath() + "'"},
      {"C:/Users/x", "400 URL must use the 'file' scheme: 'C:/Users/x'"},
      {"file:relative", "400 URL is not a valid local path: 'file:relative'"},
      {url("/dir%20with%20space?q=1"), "400 URL is not a valid local path: '" + url("/dir%20with%20space?q=1") + "'"},
      {url("/dir%20with%20space#f"), "400 URL is not a valid local path: '" + url("/dir%20with%20space#f") + "'"},
#ifdef _WIN32
      {"file://host/tmp", "400 Path does not exist: 'file://host/tmp'"},  // the share \\host\tmp
#else
      {"file://host/tmp", "400 URL is not a valid local path: 'file://host/tmp'"},
#endif
      {url("/missing"), "400 Path does not exist: '" + url("/missing") + "'"},
  };
  for (const auto& [link, failure] : cases) EXPECT_EQ(open(link, ApplicationSelector{"nothing", {}, {}, {}}), failure);
  EXPECT_TRUE(opened().empty());
}

// Windows reads a host as the server of a UNC share and "/C:/" as a drive; elsewhere a host names no
// local path and the drive letter stays a directory name.
TEST(FileUrlPaths, WindowsSharesAndDrivesAndTheOtherSystemsPaths) {
  using app::os::Os;
  struct Case {
    std::string url;
    Os os;
    std::string path;  // empty: refused as no valid local path
  };
  const Case cases[] = {
      {"file:///C:/Users/a%20b/x.txt", Os::Windows, "C:/Users/a b/x.txt"},
      {"file:/d:/x", Os::Windows, "d:/x"},
      {"file:///C:", Os::Windows, "C:/"},
      {"file:///C:/", Os::Windows, "C:/"},
      {"file:///Cx/y", Os::Windows, "/Cx/y"},
      {"file://server/share/dir/x.txt", Os::Windows, "//server/share/dir/x.txt"},
      {"file://server", Os::Windows, ""},
      {"file://user@server/share", Os::Windows, ""},
      {"file://server:445/share", Os::Windows, ""},
      {"file:///C:/Users/x", Os::Linux, "/C:/Users/x"},
      {"file://server/share", Os::Linux, ""},
      {"file://server/share", Os::Mac, ""},
      {"file:///tmp/x", Os::Linux, "/tmp/x"},
  };
  for (const auto& c : cases) {
    if (c.path.empty()) {
      try {
        OpenUrlFuncs::localPathText(c.url, c.os);
        ADD_FAILURE() << c.url << " accepted";
      } catch (const quill::util::IllegalArgumentException& refusal) {
        EXPECT_EQ(std::string(refusal.what()), "URL is not a valid local path: '" + c.url + "'");
      }
    } else {
      EXPECT_EQ(OpenUrlFuncs::localPathText(c.url, c.os), c.path) << c.url;
    }
  }
}

TEST_F(OpenUrl, NoApplicationOrNoOpenerIsNotFound) {
  EXPECT_EQ(open(url("/dir%20with%20space"), ApplicationSelector{"larkspur", "PC", "241", {}}),
            "404 No matching local application found for " + url("/dir%20with%20space") +
                " given ApplicationSelector(family=larkspur, productCode=PC, minVersion=241, maxVersion=null)");
  EXPECT_EQ(open(url("/dir%20with%20space"), ApplicationSelector{}, false), "404 The 'larkspur' family cannot open a path");
  EXPECT_TRUE(opened().empty());
}

}  // namespace
}  // namespace app::daemon::navigation
