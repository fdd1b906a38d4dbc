// Larkspur workspaces and their open methods on a real kernel and snapshot: the upsert rules, which
// method can open which workspace, a real start of a local launcher and its failure line, and the
// start-up change's clean-up.

#include "daemon/apps/larkspur/workspaces/open_methods.h"

#include "daemon/apps/testsupport/apps_kernel.h"
#include "daemon/entities/domain/ssh_environments.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace app::daemon::applications::larkspur::workspaces {
namespace {

using namespace app::daemon::applications::testing;
using app::environments::LocalEnvironmentEntity;
using app::environments::SshEnvironmentEntity;
using app::workspaces::Icon;

std::vector<std::string> Codes(const LarkspurWorkspaceEntity& workspace) {
  std::vector<std::string> out;
  for (const auto& code : workspace.productCodes()) out.push_back(code.value);
  std::sort(out.begin(), out.end());  // a set: the database keeps no order
  return out;
}

Task<void> InitWorkspaces() {
  auto init = [](const ChangeScope& scope) { initLarkspurWorkspaces(scope); };
  co_await ChangeFuncs::change(init);
}

Task<EnvironmentPtr> SshEnvironment(const std::string& host) {
  auto upsert = [&host](const ChangeScope& scope) -> EnvironmentPtr {
    return SshEnvironmentEntity::upsert(scope, std::nullopt, host, std::nullopt, std::nullopt);
  };
  co_return co_await ChangeFuncs::change(upsert);
}

Task<EnvironmentPtr> LocalEnvironment() {
  auto upsert = [](const ChangeScope& scope) -> EnvironmentPtr { return LocalEnvironmentEntity::upsert(scope); };
  co_return co_await ChangeFuncs::change(upsert);
}

TEST(LarkspurWorkspacesTest, ReportsOfOneRootAndEnvironmentMergeAndSurviveARestart) {
  TempDir temp;
  const auto snapshot = temp.path() / "db.json";
  const auto icon = std::make_shared<Icon>("light", std::nullopt);
  const Instant later{2000, 0}, earlier{1000, 0};
  InAppsKernel(
      [&](rt::Scope) -> Task<void> {
        co_await InitWorkspaces();
        const auto local = co_await LocalEnvironment();
        const auto remote = co_await SshEnvironment("example.test");
        auto reports = [&](const ChangeScope& s) {
          LarkspurWorkspaceEntity::upsert(s, "/src/p", "First", local, std::nullopt, {{"IU"}, {"IC"}}, std::nullopt, later, icon);
          LarkspurWorkspaceEntity::upsert(s, "/src/p", "Second", local, "elsewhere", {{"PY"}, {"IU"}}, "main", earlier, nullptr);
          LarkspurWorkspaceEntity::upsert(s, "/src/p", "Remote", remote, "/home/u/p");
        };
        co_await ChangeFuncs::change(reports);
        co_return;
      },
      snapshot);
  InAppsKernel(
      [&](rt::Scope) -> Task<void> {
        const auto local = co_await LocalEnvironment();
        const auto remote = co_await SshEnvironment("example.test");
        const auto workspace = LarkspurWorkspaceEntity::find("/src/p", local);
        EXPECT_EQ(LarkspurWorkspaceEntity::type().all().size(), 2u);
        if (!workspace) {
          ADD_FAILURE() << "the local workspace did not come back";
          co_return;
        }
        EXPECT_EQ(workspace->title(), "First");
        EXPECT_EQ(workspace->location(), "/src/p");  // none reported first: the root
        EXPECT_EQ(Codes(*workspace), (std::vector<std::string>{"IC", "IU", "PY"}));
        EXPECT_EQ(workspace->lastModified(), std::optional<Instant>(later));
        EXPECT_TRUE(workspace->icon() && workspace->icon()->Equals(*icon));
        EXPECT_EQ(workspace->branch(), std::nullopt);
        EXPECT_EQ(workspace->roots(), (std::set<std::string>{"/src/p"}));
        const auto other = LarkspurWorkspaceEntity::find("/src/p", remote);
        EXPECT_TRUE(other && other->location() == "/home/u/p" && other->productCodes().empty());
        EXPECT_EQ(LarkspurWorkspaceEntity::find("/src/p/", local), nullptr);  // roots compare exactly
      },
      snapshot);
}

TEST(LarkspurWorkspacesTest, WhichMethodCanOpenWhichWorkspace) {
  TempDir temp;
  FakeInstallations installs(temp);
  const auto launcher = installs.install("ide", "241.1") / "bin/launcher.sh";
  InAppsKernel([&](rt::Scope) -> Task<void> {
    co_await InitWorkspaces();
    const auto local = co_await LocalEnvironment();
    const auto remote = co_await SshEnvironment("a.test");
    const auto otherRemote = co_await SshEnvironment("b.test");
    struct Made {
      WorkspacePtr bothCodes, icOnly, remoteIu, otherRemoteIu;
      std::shared_ptr<const OpenWithLocalLarkspur> localIu;
      std::shared_ptr<const OpenWithRemoteLarkspur> remoteMethod;
    };
    auto make = [&](const ChangeScope& s) {
      Made m;
      m.bothCodes = LarkspurWorkspaceEntity::upsert(s, "/a", "a", local, std::nullopt, {{"IU"}, {"IC"}});
      m.icOnly = LarkspurWorkspaceEntity::upsert(s, "/b", "b", local, std::nullopt, {{"IC"}});
      m.remoteIu = LarkspurWorkspaceEntity::upsert(s, "/c", "c", remote, std::nullopt, {{"IU"}});
      m.otherRemoteIu = LarkspurWorkspaceEntity::upsert(s, "/d", "d", otherRemote, std::nullopt, {{"IU"}});
      OpenWithLocalLarkspur::upsert(s, launcher, {"IC"}, "Old name", nullptr);
      m.localIu = OpenWithLocalLarkspur::upsert(s, launcher, {"IU"}, "Larkspur IU", nullptr);
      const auto& t = OpenWithRemoteLarkspur::type();
      m.remoteMethod = std::static_pointer_cast<const OpenWithRemoteLarkspur>(t.new_(s, [&](tendrildb::EntityBuilder::Target& b) {
        t.fill(b, "Remote IU", nullptr);
        b.set(t.environment, remote);
        b.set(t.productCode, app::ids::BoxedValue<ProductCode>::of({"IU"}));
      }));
      return m;
    };
    const Made m = co_await ChangeFuncs::change(make);
    EXPECT_EQ(OpenWithLocalLarkspur::type().all().size(), 1u);  // one method per launcher, the last report's
    EXPECT_EQ(m.localIu->productCode().value, "IU");
    EXPECT_EQ(m.localIu->title(), "Larkspur IU");

    const std::vector<std::tuple<std::string, WorkspacePtr, bool, bool>> cases = {
        // workspace, can the local IU method open it, can the remote one
        {"local IU and IC", m.bothCodes, true, false},
        {"local IC only", m.icOnly, false, false},
        {"remote IU", m.remoteIu, false, true},
        {"other remote IU", m.otherRemoteIu, false, false},
        {"none", nullptr, false, false},
    };
    for (const auto& [name, workspace, byLocal, byRemote] : cases) {
      EXPECT_EQ(co_await m.localIu->canOpen(workspace), byLocal) << name;
      EXPECT_EQ(co_await m.remoteMethod->canOpen(workspace), byRemote) << name;
    }
    CapturedLog log;
    EXPECT_FALSE(co_await m.remoteMethod->open(m.remoteIu));
    EXPECT_NE(log.find("Opening remote Larkspur workspaces is only supported with /rem-dev/workspaces/{workspaceId}/open endpoint"), nullptr);
    EXPECT_FALSE(co_await m.localIu->open(nullptr));
  });
}

TEST(LarkspurWorkspacesTest, ALocalMethodStartsItsLauncherWithTheRootOrLogsWhyNot) {
  TempDir temp;
  FakeInstallations installs(temp);
  const auto launcher = installs.install("ide", "241.1") / "bin/launcher.sh";
  const auto missing = temp.path() / "no-such-launcher";
  CapturedLog log;
  std::string workspaceId, optionId;
  InAppsKernel([&](rt::Scope) -> Task<void> {
    co_await InitWorkspaces();
    const auto local = co_await LocalEnvironment();
    auto make = [&](const ChangeScope& s) {
      const auto workspace = LarkspurWorkspaceEntity::upsert(s, "/src/with blanks", "p", local, std::nullopt, {{"IU"}});
      const auto good = OpenWithLocalLarkspur::upsert(s, launcher, {"IU"}, "Good", nullptr);
      const auto bad = OpenWithLocalLarkspur::upsert(s, missing, {"IU"}, "Bad", nullptr);
      const auto option = LarkspurWorkspaceEntity::upsert(s, "--help", "o", local, std::nullopt, {{"IU"}});
      return std::make_tuple(WorkspacePtr(workspace), good, bad, WorkspacePtr(option));
    };
    const auto [workspace, good, bad, option] = co_await ChangeFuncs::change(make);
    workspaceId = workspace->id()->Text();
    optionId = option->id()->Text();
    EXPECT_TRUE(co_await good->open(workspace));
    EXPECT_FALSE(co_await bad->open(workspace));
    EXPECT_FALSE(co_await good->open(option));  // refused before anything starts
  });
  const auto report = installs.awaitLaunch();
  EXPECT_EQ(report.args, (std::vector<std::string>{"/src/with blanks"}));
  EXPECT_EQ(report.input, "eof");
  EXPECT_EQ(report.output, kNullDevice);
  EXPECT_FALSE(report.markerLeaked);
  const auto errors = log.messages(app::logger::Level::ERROR);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].rfind("Failed to open workspace id=" + workspaceId + "(path=/src/with blanks) with 'Bad': Cannot run program", 0), 0u)
      << errors[0];
  EXPECT_EQ(errors[1], "Failed to open workspace id=" + optionId + "(path=--help) with 'Good': A root starting with '-' is not opened: '--help'");
}

TEST(LarkspurWorkspacesTest, StartUpDropsThinClientMethodsAndThoseWhoseLauncherHasGone) {
  TempDir temp;
  FakeInstallations installs(temp);
  const auto kept = installs.install("kept", "241.1") / "bin/launcher.sh";
  const auto deleted = installs.install("deleted", "241.1") / "bin/launcher.sh";
  const auto thin = installs.install("thin", "241.1") / "bin/launcher.sh";
  const auto snapshot = temp.path() / "db.json";
  InAppsKernel(
      [&](rt::Scope) -> Task<void> {
        co_await InitWorkspaces();
        auto make = [&](const ChangeScope& s) {
          OpenWithLocalLarkspur::upsert(s, kept, {"IU"}, "kept", nullptr);
          OpenWithLocalLarkspur::upsert(s, deleted, {"IU"}, "deleted", nullptr);
          OpenWithLocalLarkspur::upsert(s, thin, {"VRZC"}, "thin", nullptr);
        };
        co_await ChangeFuncs::change(make);
      },
      snapshot);
  fs::remove(deleted);
  InAppsKernel(
      [&](rt::Scope) -> Task<void> {
        EXPECT_EQ(OpenWithLocalLarkspur::type().all().size(), 3u);
        co_await InitWorkspaces();
        const auto left = OpenWithLocalLarkspur::type().all();
        EXPECT_EQ(left.size(), 1u);
        if (!left.empty()) {
          EXPECT_EQ(static_cast<const OpenWithLocalLarkspur&>(*left.front()).toolPath(), kept);
        }
        EXPECT_EQ(LocalEnvironmentEntity::type().all().size(), 1u);
      },
      snapshot);
}

}  // namespace
}  // namespace app::daemon::applications::larkspur::workspaces
