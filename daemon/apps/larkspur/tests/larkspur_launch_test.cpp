// Launching installations: the command each operating system gets (the OS is a parameter), and real
// starts of a fake launcher that reports its arguments, its standard streams and its descriptors.

#include "daemon/apps/larkspur/launch.h"

#include "daemon/apps/testsupport/apps_kernel.h"
#include "daemon/os/process/child_process.h"

#include <gtest/gtest.h>

#include <functional>

namespace app::daemon::applications::larkspur {
namespace {

using namespace app::daemon::applications::testing;
using app::os::Os;

using quill::util::MessageOf;

template <class F>
Task<std::exception_ptr> FailureOf(F body) {
  try {
    co_await body();
  } catch (...) {
    co_return std::current_exception();
  }
  co_return nullptr;
}

TEST(LarkspurLaunchTest, CommandsPerOperatingSystem) {
  TempDir temp;
  FakeInstallations installs(temp);
  struct Case {
    std::string name;
    Os os;
    bool preferClient;
    std::function<LaunchCommand(const fs::path&)> prepare;  // adjusts the installation, gives the expected command
  };
  const std::vector<std::string> args{"a path with blanks", "vdws:join"};
  const auto with = [&](LaunchCommand head) {
    head.insert(head.end(), args.begin(), args.end());
    return head;
  };
  const auto addClient = [](const fs::path& dir) {
    std::ofstream(dir / "bin" / "velmora_client64.exe") << "client";
    return (dir / "bin" / "velmora_client64.exe").string();
  };
  const std::vector<Case> cases = {
      {"windows client preferred over a broken file", Os::Windows, true,
       [&](const fs::path& dir) {
         std::ofstream(dir / "product-info.json") << "{broken";
         return with({addClient(dir)});
       }},
      {"windows client preferred but absent", Os::Windows, true, [&](const fs::path& dir) { return with({(dir / "bin/launcher.sh").string()}); }},
      {"windows client present but not preferred", Os::Windows, false,
       [&](const fs::path& dir) {
         addClient(dir);
         return with({(dir / "bin/launcher.sh").string()});
       }},
      {"mac opener whatever the file says", Os::Mac, true,
       [&](const fs::path& dir) {
         std::ofstream(dir / "product-info.json") << "{broken";
         return with({"/usr/bin/open", "-n", dir.string(), "--args"});
       }},
      {"mac opener for a removed installation", Os::Mac, false,
       [&](const fs::path& dir) {
         fs::remove_all(dir);
         return with({"/usr/bin/open", "-n", dir.string(), "--args"});
       }},
      {"linux first launcher only", Os::Linux, true,
       [&](const fs::path& dir) {
         const auto two = installs.install(dir.filename().string(), "241.1", "LK", {"bin/first.sh", "bin/second.sh"});
         return with({(two / "bin/first.sh").string()});
       }},
      {"linux absolute launcher replaces the directory", Os::Linux, false,
       [&](const fs::path& dir) {
         const std::string elsewhere = (temp.path() / "elsewhere" / "run.sh").string();
         installs.install(dir.filename().string(), "241.1", "LK", {elsewhere});
         return with({elsewhere});
       }},
  };
  int index = 0;
  for (const auto& c : cases) {
    const auto dir = installs.install("ide" + std::to_string(index++), "241.1");
    InAppsKernel([&](rt::Scope) -> Task<void> {
      const auto ide = co_await LarkspurIde::createOrUpdate(dir.string());
      const auto expected = c.prepare(dir);
      const auto command = co_await LarkspurLaunchFuncs::resolveLarkspurLaunchCommand(ide, args, c.preferClient, c.os);
      EXPECT_EQ(command, std::optional<LaunchCommand>(expected)) << c.name;
    });
  }
}

TEST(LarkspurLaunchTest, ResolvingFailsOrGivesNothing) {
  TempDir temp;
  FakeInstallations installs(temp);
  const auto empty = installs.install("empty", "241.1", "LK", {});
  const auto gone = installs.install("gone", "241.1");
  InAppsKernel([&](rt::Scope) -> Task<void> {
    const auto noLauncher = co_await LarkspurIde::createOrUpdate(empty.string());
    const auto removed = co_await LarkspurIde::createOrUpdate(gone.string());
    fs::remove_all(gone);
    const std::vector<std::string> none, one{"x"};
    auto resolveEmpty = [&]() -> Task<void> { co_await LarkspurLaunchFuncs::resolveLarkspurLaunchCommand(noLauncher, none, false, Os::Linux); };
    const auto failure = co_await FailureOf(resolveEmpty);
    EXPECT_EQ(MessageOf(failure), "No launcher in product-info for '" + empty.string() + "'");

    const bool launched = co_await LarkspurLaunchFuncs::launchLarkspurIde(removed, one, false, Os::Linux);
    EXPECT_FALSE(launched);
    EXPECT_EQ(LarkspurIde::all().size(), 1u);  // the vanished one was forgotten
    const auto again = co_await LarkspurIde::createOrUpdate(empty.string());
    fs::remove_all(empty);
    auto thinClient = [&]() -> Task<void> { co_await LarkspurLaunchFuncs::invokeLarkspurFrontendLaunch(again, "vdws:x", Os::Linux); };
    const auto unresolved = co_await FailureOf(thinClient);
    EXPECT_EQ(MessageOf(unresolved), "Failed to resolve launch command for '" + empty.string() + "'");
  });
}

TEST(LarkspurLaunchTest, AStartedFrontendGetsItsArgumentsAndOnlyItsStandardStreams) {
  TempDir temp;
  FakeInstallations installs(temp);
  const auto dir = installs.install("client", "241.1");
  const std::string joinLink = "vdws:join me?token=a b";
  InAppsKernel([&](rt::Scope) -> Task<void> {
    const auto ide = co_await LarkspurIde::createOrUpdate(dir.string());
    co_await LarkspurLaunchFuncs::invokeLarkspurFrontendLaunch(ide, joinLink, Os::Linux);
  });
  const auto report = installs.awaitLaunch();
  EXPECT_EQ(report.args, (std::vector<std::string>{"thinClient", joinLink}));
  EXPECT_EQ(report.input, "eof");
  EXPECT_EQ(report.output, kNullDevice);
  EXPECT_EQ(report.error, kNullDevice);
  EXPECT_EQ(report.workingDirectory, fs::current_path().string());
  EXPECT_FALSE(report.markerLeaked);
}

TEST(LarkspurLaunchTest, LightFrontendArgumentsComeInOrderBeforeTheJoinLink) {
  TempDir temp;
  FakeInstallations installs(temp);
  const auto dir = installs.install("client", "241.1");
  const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> cases = {
      {{"--x", "two words"}, {"larkLight", "--x", "two words", "vdws:j"}},
      {{}, {"larkLight", "vdws:j"}},
  };
  for (const auto& [light, expected] : cases) {
    InAppsKernel([&](rt::Scope) -> Task<void> {
      const auto ide = co_await LarkspurIde::createOrUpdate(dir.string());
      co_await LarkspurLaunchFuncs::invokeLarkspurFrontendLaunchLight(ide, light, "vdws:j", Os::Linux);
    });
    EXPECT_EQ(installs.awaitLaunch().args, expected);
  }
}

TEST(LarkspurLaunchTest, OnWindowsTheFrontendStartsThroughTheClientExecutable) {
  TempDir temp;
  FakeInstallations installs(temp);
  const auto dir = installs.install("client", "241.1", "VRZC", {"bin/not-started.sh"});
  installs.writeLauncher(dir / "bin" / "velmora_client64.exe");
  InAppsKernel([&](rt::Scope) -> Task<void> {
    const auto ide = co_await LarkspurIde::createOrUpdate(dir.string());
    co_await LarkspurLaunchFuncs::invokeLarkspurFrontendLaunch(ide, "vdws:j", Os::Windows);
  });
  EXPECT_EQ(installs.awaitLaunch().args, (std::vector<std::string>{"thinClient", "vdws:j"}));
}

TEST(LarkspurLaunchTest, ARefusedStartIsWrappedOnlyOffTheCallersContext) {
  TempDir temp;
  FakeInstallations installs(temp);
  const auto dir = installs.install("ide", "241.1", "LK", {"bin/missing.sh"});
  fs::remove(dir / "bin/missing.sh");
  InAppsKernel([&](rt::Scope) -> Task<void> {
    const auto ide = co_await LarkspurIde::createOrUpdate(dir.string());
    const std::vector<std::string> args{"p"};
    auto pooled = [&]() -> Task<void> { co_await LarkspurLaunchFuncs::launchLarkspurIde(ide, args, false, Os::Linux); };
    const auto wrapped = co_await FailureOf(pooled);
    EXPECT_EQ(MessageOf(wrapped), "Failed to launch '" + dir.string() + "'");
    try {
      std::rethrow_exception(quill::util::CauseOf(wrapped));
    } catch (const app::daemon::os::process::ProcessStartException& cause) {
      EXPECT_EQ(cause.error, ENOENT);
    } catch (...) {
      ADD_FAILURE() << "the cause is no start failure";
    }
    auto inPlace = [&]() -> Task<void> { co_await LarkspurLaunchFuncs::launchLarkspurIdeInCallerContext(ide, args, Os::Linux); };
    const auto unwrapped = co_await FailureOf(inPlace);
    EXPECT_THROW(std::rethrow_exception(unwrapped), app::daemon::os::process::ProcessStartException);
  });
}

}  // namespace
}  // namespace app::daemon::applications::larkspur
