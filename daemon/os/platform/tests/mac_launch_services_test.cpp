// When the launcher goes through LaunchServices, the `open` command it builds, the sandbox query's
// failure, and the run of the command (real processes standing in for `open`).

#include "daemon/os/platform/mac_launch_services.h"

#include "applib/logger/recording_logger.h"
#include "kernel/base/errors.h"
#include "kernel/runtime/runtime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

namespace app::daemon::os::platform {
namespace {

namespace fs = std::filesystem;
namespace rt = quill::runtime;
using app::os::Os;
using ::testing::ElementsAre;

struct Captured {
  std::shared_ptr<app::logger::RecordingLogger> sink = std::make_shared<app::logger::RecordingLogger>();
  app::logger::DelegateHandle handle = app::logger::Companion::instance()->setGlobalDelegate(sink);
  std::vector<std::string> errors() { return sink->messages(app::logger::Level::ERROR); }
  std::vector<std::string> infos() { return sink->messages(app::logger::Level::INFO); }
};

template <class F>
bool blocking(F body) {
  return rt::RunBlocking([&]() -> rt::Task<bool> { co_return co_await body(); }, rt::Context(rt::dispatchers::Default()));
}

class AppBundles : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/ls-XXXXXX";
    root_ = ::mkdtemp(pattern);
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path executableIn(const std::string& bundle) {
    const fs::path directory = root_ / bundle / "Contents" / "MacOS";
    fs::create_directories(directory);
    return directory / "velmorad";
  }
  fs::path root_;
};

TEST_F(AppBundles, OnlyAnUnsandboxedMacExecutableInsideADotAppBundleQualifies) {
  const fs::path inApp = executableIn("Velmora.app");
  int sandboxAsked = 0;
  const auto unsandboxed = [&] { ++sandboxAsked; return false; };
  EXPECT_EQ(MacLaunchServicesFuncs::launchServicesBundle(inApp, Os::Mac, true, unsandboxed), root_ / "Velmora.app");
  EXPECT_FALSE(MacLaunchServicesFuncs::launchServicesBundle(inApp, Os::Mac, true, [] { return true; }));
  sandboxAsked = 0;
  EXPECT_FALSE(MacLaunchServicesFuncs::launchServicesBundle(inApp, Os::Linux, true, unsandboxed));
  EXPECT_FALSE(MacLaunchServicesFuncs::launchServicesBundle(inApp, Os::Windows, true, unsandboxed));
  EXPECT_FALSE(MacLaunchServicesFuncs::launchServicesBundle(inApp, Os::Mac, false, unsandboxed));
  EXPECT_FALSE(MacLaunchServicesFuncs::launchServicesBundle(executableIn("Velmora.APP"), Os::Mac, true, unsandboxed));
  EXPECT_FALSE(MacLaunchServicesFuncs::launchServicesBundle(root_ / "Other.app" / "MacOS" / "velmorad", Os::Mac, true, unsandboxed));
  EXPECT_EQ(sandboxAsked, 0);
}

TEST(OpenCommand, HandsOverTheDaemonsVariablesAsOneArgumentEach) {
  const auto handed = MacLaunchServicesFuncs::handedEnvironment({{"HOME", "/Users/a"},
                                                                 {"VELMORA_DAEMON_IDLE_EXIT_TIMEOUT_SECONDS", "60"},
                                                                 {"Path", "/x"},
                                                                 {"PATH", "/usr/bin"},
                                                                 {"VELMORAD_DEBUG_PORT", "a b=c"},
                                                                 {"SSH_AUTH_SOCK", "/tmp/agent"}});
  const auto command = MacLaunchServicesFuncs::openCommand("/Applications/Velmora.app", "/logs/stdout.log", "/logs/stderr.log", handed);
  EXPECT_EQ(command, std::vector<std::string>({"/usr/bin/open", "-n", "-g", "--stdout", "/logs/stdout.log", "--stderr",
                                               "/logs/stderr.log", "--env", "VELMORA_DAEMON_IDLE_EXIT_TIMEOUT_SECONDS=60",
                                               "--env", "PATH=/usr/bin", "--env", "VELMORAD_DEBUG_PORT=a b=c", "--env",
                                               "SSH_AUTH_SOCK=/tmp/agent", "-a", "/Applications/Velmora.app", "--args", "run"}));
  EXPECT_EQ(MacLaunchServicesFuncs::openCommand("/A.app", "/o", "/e", {}),
            std::vector<std::string>({"/usr/bin/open", "-n", "-g", "--stdout", "/o", "--stderr", "/e", "-a", "/A.app", "--args", "run"}));
}

TEST(SandboxQuery, AFailedQueryCountsAsASandbox) {
  Captured log;
  EXPECT_FALSE(MacLaunchServicesFuncs::isSandboxedSafe([] { return 0; }));
  EXPECT_TRUE(MacLaunchServicesFuncs::isSandboxedSafe([] { return 1; }));
  EXPECT_TRUE(MacLaunchServicesFuncs::isSandboxedSafe([]() -> int32_t { throw quill::util::IllegalStateException("no System"); }));
  EXPECT_THAT(log.errors(), ElementsAre("Failed to check whether the launcher is sandboxed, assuming it is"));
  EXPECT_TRUE(MacLaunchServicesFuncs::isSandboxedSafe()) << "without libSystem's query the launcher assumes a sandbox";
}

TEST(RunOpen, OnlyAnExitWithZeroInTimeIsSuccess) {
  struct Case {
    std::string script;
    bool succeeds;
    std::vector<std::string> errors;
  };
  const std::vector<Case> cases = {
      {"echo ignored; exit 0", true, {}},
      {"echo 'No application knows how to open it' >&2; echo out; exit 1", false,
       {"'/usr/bin/open' failed with exit code 1: No application knows how to open it\n"}},
      {"exit 3", false, {"'/usr/bin/open' failed with exit code 3: "}},
  };
  for (const auto& c : cases) {
    Captured log;
    const bool ran = blocking([&] { return MacLaunchServicesFuncs::runOpen({"/bin/sh", "-c", c.script}); });
    EXPECT_EQ(ran, c.succeeds) << c.script;
    EXPECT_EQ(log.errors(), c.errors) << c.script;
  }
}

TEST(RunOpen, AnOverdueCommandIsKilled) {
  char pattern[] = "/tmp/open-XXXXXX";
  const fs::path directory = ::mkdtemp(pattern);
  const fs::path pidFile = directory / "pid";
  Captured log;
  const std::string script = "echo $$ > '" + pidFile.string() + "'; exec sleep 600";
  const bool ran = blocking([&] { return MacLaunchServicesFuncs::runOpen({"/bin/sh", "-c", script}, std::chrono::milliseconds(300)); });
  EXPECT_FALSE(ran);
  EXPECT_THAT(log.errors(), ElementsAre("'/usr/bin/open' did not exit in 300ms"));
  std::ifstream in(pidFile);
  pid_t pid = 0;
  in >> pid;
  ASSERT_GT(pid, 0);
  // The process's descriptor turns readable once it has ended (a process already reaped has none);
  // a kill that never came leaves the poll waiting, which the test's time-out reports.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    pollfd ended{pidfd, POLLIN, 0};
    int ready;
    while ((ready = ::poll(&ended, 1, -1)) < 0 && errno == EINTR) {
    }
    EXPECT_EQ(ready, 1) << "the overdue command still runs";
    ::close(pidfd);
  } else {
    EXPECT_EQ(errno, ESRCH);
  }
  fs::remove_all(directory);
}

TEST(LaunchThroughLaunchServices, RunsTheOpenCommandWithTheDaemonsVariablesAfterTheDebugRule) {
  Captured log;
  std::vector<std::string> ran;
  const Environment launcher = {{"HOME", "/Users/a"}, {"VELMORAD_MAIN_PROCESS_DEBUG_PORT", "5005"}, {"PATH", "/usr/bin"}};
  const auto debugRule = [](Environment& handed) {
    for (auto& [name, value] : handed) {
      if (name == "VELMORAD_MAIN_PROCESS_DEBUG_PORT") name = "VELMORAD_DEBUG_PORT";
    }
  };
  const auto run = [&](std::vector<std::string> command) -> rt::Task<bool> {
    ran = command;
    co_return true;
  };
  EXPECT_TRUE(blocking([&] {
    return MacLaunchServicesFuncs::launchThroughLaunchServicesSafe("/Applications/V.app", "/l/stdout.log", "/l/stderr.log", launcher,
                                                                   debugRule, run);
  }));
  EXPECT_EQ(ran, std::vector<std::string>({"/usr/bin/open", "-n", "-g", "--stdout", "/l/stdout.log", "--stderr", "/l/stderr.log", "--env",
                                           "VELMORAD_DEBUG_PORT=5005", "--env", "PATH=/usr/bin", "-a", "/Applications/V.app", "--args",
                                           "run"}));
  EXPECT_THAT(log.infos(), ElementsAre("Main process launched through LaunchServices: /Applications/V.app"));
}

TEST(LaunchThroughLaunchServices, AFailedOrMissingOpenAnswersFalse) {
  Captured log;
  const auto refused = [](std::vector<std::string>) -> rt::Task<bool> { co_return false; };
  const auto missing = [](std::vector<std::string>) -> rt::Task<bool> {
    throw quill::util::IOException("Cannot run program \"/usr/bin/open\": error=2, No such file or directory");
    co_return true;
  };
  const auto none = [](Environment&) {};
  EXPECT_FALSE(blocking([&] { return MacLaunchServicesFuncs::launchThroughLaunchServicesSafe("/A.app", "/o", "/e", {}, none, refused); }));
  EXPECT_TRUE(log.errors().empty()) << "runOpen logs its own reason";
  EXPECT_FALSE(blocking([&] { return MacLaunchServicesFuncs::launchThroughLaunchServicesSafe("/A.app", "/o", "/e", {}, none, missing); }));
  EXPECT_THAT(log.errors(), ElementsAre("Failed to launch the main process through LaunchServices"));
}

}  // namespace
}  // namespace app::daemon::os::platform
