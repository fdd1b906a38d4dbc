// Links and local paths handed to IDE installations on a real kernel: which installations a link's
// tools and build bounds admit, what a routing candidate reports, and the real starts of a fake
// launcher through the routing and path-opening machinery.

#include "daemon/apps/larkspur/ide_process.h"
#include "daemon/apps/larkspur/routing/path_opening.h"
#include "daemon/apps/larkspur/routing/uri_routing.h"

#include "daemon/apps/testsupport/apps_kernel.h"
#include "daemon/os/files/real_path.h"
#include "daemon/os/navigation/tests/file_urls.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace app::daemon::applications::larkspur {
namespace {

using namespace app::daemon::applications::testing;
using uri::handler::LarkspurUriRoutingFuncs;
using uri::handler::ProtocolRoutingRequest;

using quill::util::MessageOf;

// The installation names (directory names) of the candidates for a query, sorted.
Task<std::vector<std::string>> Admitted(const std::string& query) {
  auto request = ProtocolRoutingRequest::parse(query);
  const auto found = co_await LarkspurUriRoutingFuncs::getProtocolRoutingCandidates(request);
  std::vector<std::string> names;
  for (const auto& candidate : found) names.push_back(quill::util::Utf8OfPath(quill::util::PathOfUtf8(candidate->candidate()->ide()->installDirectory()).filename()));
  std::sort(names.begin(), names.end());
  co_return names;
}

TEST(LarkspurRoutingTest, ToolsAndBuildBoundsSelectTheInstallations) {
  TempDir temp;
  FakeInstallations installs(temp);
  const std::vector<fs::path> dirs = {installs.install("new-iu", "241.15", "IU"), installs.install("old-iu", "233.9", "IU"),
                                      installs.install("lower-iu", "241.15", "iu"), installs.install("ic", "241.15", "IC")};
  using Names = std::vector<std::string>;
  const std::vector<std::pair<std::string, Names>> cases = {
      {"", {"ic", "lower-iu", "new-iu", "old-iu"}},
      {"tool=IU", {"new-iu", "old-iu"}},  // case counts
      {"tool_min_version=241", {"ic", "lower-iu", "new-iu"}},  // equal on the common part, included
      {"tool_max_version=241", {"old-iu"}},  // equal on the common part, excluded
      {"tool=IU;IC&tool_max_version=241", {"old-iu"}},
      {"tool=IU:>241;IC", {"ic"}},  // an exclusive lower bound refuses 241.15; IC has no bound
      {"tool=IU:<=241", {"new-iu", "old-iu"}},
      {"tool=IU:>=234", {"new-iu"}},
      {"tool=XX", {}},
  };
  InAppsKernel([&](rt::Scope) -> Task<void> {
    for (const auto& dir : dirs) co_await LarkspurIde::createOrUpdate(dir.string());
    for (const auto& [query, expected] : cases) {
      const auto admitted = co_await Admitted(query);
      EXPECT_EQ(admitted, expected) << query;
    }
  });
}

TEST(LarkspurRoutingTest, VersionBoundsCompareOverTheCommonPrefix) {
  using V = ProtocolRoutingRequest::Version;
  struct Case {
    std::string build;
    V version;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"241.15", V({{241}}, std::nullopt, true, false), true},
      {"241.15", V({{241}}, std::nullopt, false, false), false},
      {"241.15", V(std::nullopt, {{241}}, true, false), false},
      {"241.15", V(std::nullopt, {{241}}, true, true), true},
      {"241.15", V({{241, 16}}, {{242}}, true, false), false},
      {"241.15", V({{241, 14}}, {{241, 16}}, false, false), true},
      {"242.1", V({{241}}, {{241, 99}}, true, true), false},
      {"-2147483648.1", V({{1}}, std::nullopt, true, false), false},  // compared, never subtracted
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LarkspurUriRoutingFuncs::routingVersionMatches(BuildNumber(c.build), c.version), c.matches) << c.build << " " << c.version.Text();
  }
}

TEST(LarkspurRoutingTest, ACandidateReportsItsInstallationsProcessesAndReportTime) {
  TempDir temp;
  FakeInstallations installs(temp);
  const auto busy = installs.install("busy", "241.1");
  const auto idle = installs.install("idle", "241.1");
  InAppsKernel([&](rt::Scope) -> Task<void> {
    const Instant reported{1700000000, 5};
    const auto busyIde = co_await LarkspurIde::createOrUpdate(busy.string(), reported);
    co_await LarkspurIde::createOrUpdate(idle.string());
    auto processes = [&](const tendrildb::ChangeScope& s) {
      LarkspurIdeProcess::createOrUpdate(s, 4001, busyIde, LarkspurAppMode::Monolith);
      LarkspurIdeProcess::createOrUpdate(s, 4002, busyIde, LarkspurAppMode::Frontend);
    };
    co_await ChangeFuncs::change(processes);
    const auto request = ProtocolRoutingRequest::parse(std::nullopt);
    const auto candidates = co_await LarkspurUriRoutingFuncs::getProtocolRoutingCandidates(request);
    EXPECT_EQ(candidates.size(), 2u);
    for (const auto& candidate : candidates) {
      auto pids = candidate->getApplicationInfo().processIds;
      std::sort(pids.begin(), pids.end());
      if (candidate->candidate()->ide()->eid() == busyIde->eid()) {
        EXPECT_EQ(pids, (std::vector<int64_t>{4001, 4002}));
        EXPECT_EQ(candidate->getApplicationInfo().lastReportedAt, std::optional<Instant>(reported));
      } else {
        EXPECT_TRUE(pids.empty());
      }
    }
  });
}

TEST(LarkspurRoutingTest, ALinkReachesTheChosenInstallationAsOneArgument) {
  TempDir temp;
  FakeInstallations installs(temp);
  const auto dir = installs.install("ide", "241.1", "IU");
  InAppsKernel([&](rt::Scope) -> Task<void> {
    co_await LarkspurIde::createOrUpdate(dir.string());
    auto link = app::uri::Uri::parse("velmora://tool/open?tool=IU&path=a%20b%20c");
    const bool routed = co_await app::daemon::uri::handler::UriRoutingFuncs::routeUriToTool(link);
    EXPECT_TRUE(routed);
  });
  EXPECT_EQ(installs.awaitLaunch().args, (std::vector<std::string>{"velmora://tool/open?tool=IU&path=a%20b%20c"}));
}

TEST(LarkspurRoutingTest, AHandedLinkToARemovedInstallationOnlyWarns) {
  TempDir temp;
  FakeInstallations installs(temp);
  const auto dir = installs.install("ide", "241.1", "IU");
  CapturedLog log;
  InAppsKernel([&](rt::Scope) -> Task<void> {
    co_await LarkspurIde::createOrUpdate(dir.string());
    const auto request = ProtocolRoutingRequest::parse(std::nullopt);
    const auto candidates = co_await LarkspurUriRoutingFuncs::getProtocolRoutingCandidates(request);
    EXPECT_EQ(candidates.size(), 1u);
    fs::remove_all(dir);
    auto link = app::uri::Uri::parse("velmora://open/some/path?secret=1");
    co_await candidates.front()->handle(link);
  });
  EXPECT_NE(log.find("Failed to resolve launch command for '" + dir.string() + "' to handle velmora://open/some/path"), nullptr);
}

TEST(LarkspurRoutingTest, APathOpensInTheSelectedInstallationOrFailsWhenItHasGone) {
  TempDir temp;
  FakeInstallations installs(temp);
  const auto dir = installs.install("ide", "241.1", "IU");
  const auto file = temp.path() / "a file.txt";
  std::ofstream(file) << "x";
  std::exception_ptr failure;
  InAppsKernel([&](rt::Scope) -> Task<void> {
    co_await LarkspurIde::createOrUpdate(dir.string());
    ApplicationSelector selector;
    selector.family = "larkspur";
    co_await app::daemon::navigation::OpenUrlFuncs::openUrl(app::daemon::navigation::testing::FileUrlOf(file), selector);
  });
  EXPECT_EQ(installs.awaitLaunch().args, (std::vector<std::string>{quill::util::Utf8OfPath(app::daemon::os::files::realPath(file))}));
  InAppsKernel([&](rt::Scope) -> Task<void> {
    const auto ide = co_await LarkspurIde::createOrUpdate(dir.string());
    fs::remove_all(dir);
    try {
      co_await navigation::LarkspurPathOpeningFuncs::invokeLarkspurOpenPathHandler(ide, file);
    } catch (...) {
      failure = std::current_exception();
    }
  });
  EXPECT_EQ(MessageOf(failure), "Failed to resolve launch command for '" + dir.string() + "'");
}

// From the URL to the IDE's own command line: a file and an installation named in three scripts, the
// file's letters escaped as UTF-8 the way clients write them, reach the started launcher as they are.
TEST(LarkspurRoutingTest, AFileUrlNamingAFileOutsideAsciiOpensItInTheIde) {
  TempDir temp;
  FakeInstallations installs(temp);
  const auto dir = installs.install("IDE Жук 李", "241.1", "IU");
  const fs::path folder = app::daemon::os::files::realPath(temp.path()) / quill::util::PathOfUtf8("Jörg Жук 李");
  const fs::path file = folder / quill::util::PathOfUtf8("Überschrift Отчёт 报告.txt");
  fs::create_directories(folder);
  std::ofstream(file) << "x";
  InAppsKernel([&](rt::Scope) -> Task<void> {
    co_await LarkspurIde::createOrUpdate(quill::util::Utf8OfPath(dir));
    ApplicationSelector selector;
    selector.family = "larkspur";
    co_await app::daemon::navigation::OpenUrlFuncs::openUrl(app::daemon::navigation::testing::FileUrlOf(file), selector);
  });
  EXPECT_EQ(installs.awaitLaunch().args, std::vector<std::string>{quill::util::Utf8OfPath(file)});
}

}  // namespace
}  // namespace app::daemon::applications::larkspur
