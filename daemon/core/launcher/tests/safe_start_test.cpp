// The start of the daemon child by privileges and system: the ordinary start, the refusal, and on
// Windows the de-elevated start with no fall-back, down to the child's exit over an in-memory advapi32.

#include "applib/logger/recording_logger.h"
#include "daemon/core/launcher/process_wrapper.h"
#include "daemon/os/platform/tests/in_memory_windows.h"
#include "kernel/base/errors.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace app::daemon::launcher {
namespace {

using app::os::Os;
using ::testing::Contains;
using ::testing::Not;

class Started final : public ProcessWrapper {
 public:
  explicit Started(int64_t pid) : pid_(pid) {}
  int64_t pid() const override { return pid_; }
  bool hasExited() override { return false; }
  std::optional<DaemonExitCode> exitCode() override { return std::nullopt; }

 private:
  int64_t pid_;
};

struct Captured {
  std::shared_ptr<app::logger::RecordingLogger> sink = std::make_shared<app::logger::RecordingLogger>();
  app::logger::DelegateHandle handle = app::logger::Companion::instance()->setGlobalDelegate(sink);
  std::vector<std::string> errors() { return sink->messages(app::logger::Level::ERROR); }
};

LaunchDescription daemonLaunch() {
  return {{"C:\\Velmora\\bin\\velmorad.exe", "run"}, std::filesystem::path("C:\\data"), {{"PATH", "C:\\bin"}},
          "C:\\logs\\stdout.log", "C:\\logs\\stderr.log"};
}

TEST(SafeStart, ThePrivilegesAndTheSystemChooseTheStart) {
  struct Case {
    Os os;
    bool safe;
    bool deElevatedStarts;
    int64_t pid;  // 1 ordinary, 2 de-elevated, 0 none
    std::vector<std::string> errors;
  };
  const std::vector<Case> cases = {
      {Os::Linux, true, true, 1, {}},
      {Os::Windows, true, true, 1, {}},
      {Os::Linux, false, true, 0, {"Refusing to run with unsafe elevated privileges"}},
      {Os::Mac, false, true, 0, {"Refusing to run with unsafe elevated privileges"}},
      {Os::Windows, false, true, 2, {}},
      {Os::Windows, false, false, 0, {"Failed to start de-elevated daemon process"}},
  };
  for (const auto& c : cases) {
    Captured log;
    std::vector<std::string> asked;
    const SafeStartPlatform platform{c.os, [&] { return c.safe; },
                                     [&](const LaunchDescription&) -> std::unique_ptr<ProcessWrapper> {
                                       asked.push_back("ordinary");
                                       return std::make_unique<Started>(1);
                                     },
                                     [&](const LaunchDescription&) -> std::unique_ptr<ProcessWrapper> {
                                       asked.push_back("de-elevated");
                                       if (!c.deElevatedStarts) return nullptr;
                                       return std::make_unique<Started>(2);
                                     }};
    const auto child = ProcessWrapperFuncs::startWithSafePrivileges(daemonLaunch(), platform);
    EXPECT_EQ(child ? child->pid() : 0, c.pid) << app::os::name(c.os) << " safe=" << c.safe;
    EXPECT_EQ(log.errors(), c.errors) << app::os::name(c.os) << " safe=" << c.safe;
    EXPECT_LE(asked.size(), 1u) << "never both starts";
  }
}

TEST(SafeStart, TheDeElevatedChildReportsItsExitOnceItHasEnded) {
  using app::daemon::os::platform::InMemoryAdvapi32;
  using app::daemon::os::platform::TokenData;
  auto windows = std::make_shared<InMemoryAdvapi32>();
  windows->self = TokenData::at(0x3000);
  windows->childExitCode = 81;
  const auto child = ProcessWrapperFuncs::startDeElevated(daemonLaunch(), windows, windows, "C:\\Users\\u");
  ASSERT_TRUE(child);
  EXPECT_EQ(child->pid(), 4242);
  auto* exiting = dynamic_cast<ExitFutureProcess*>(child.get());
  ASSERT_NE(exiting, nullptr);
  exiting->waitForExit();
  EXPECT_TRUE(child->hasExited());
  EXPECT_EQ(child->exitCode(), DaemonExitCode::Main::SECONDARY_INSTANCE);
  EXPECT_EQ(windows->openHandles, 0) << "the exit wait closes the process handle";
}

TEST(SafeStart, TheOrdinaryWindowsChildReportsItsExitAndItsFailedWait) {
  using app::daemon::os::platform::InMemoryAdvapi32;
  for (const bool waitFails : {false, true}) {
    Captured log;
    auto windows = std::make_shared<InMemoryAdvapi32>();
    windows->childExitCode = 81;
    windows->waitFails = waitFails;
    const auto child = ProcessWrapperFuncs::startWindowsChild(daemonLaunch(), windows, windows, "C:\\Users\\u");
    ASSERT_TRUE(child);
    EXPECT_EQ(child->pid(), 4343);
    auto* exiting = dynamic_cast<ExitFutureProcess*>(child.get());
    ASSERT_NE(exiting, nullptr);
    exiting->waitForExit();
    EXPECT_TRUE(child->hasExited());
    EXPECT_EQ(windows->openHandles, 0) << "the exit wait closes the process and the input pipe's write end";
    if (waitFails) {
      EXPECT_THROW(child->exitCode(), quill::util::IllegalStateException);
      EXPECT_EQ(log.errors(), std::vector<std::string>{"Daemon process failed to start"});
    } else {
      EXPECT_EQ(child->exitCode(), DaemonExitCode::Main::SECONDARY_INSTANCE);
      EXPECT_TRUE(log.errors().empty());
    }
  }
}

TEST(SafeStart, AnExitCodeIsOnlyKnownAfterTheExitAndAFailedWaitIsRaised) {
  std::promise<int32_t> exit;
  ExitFutureProcess running(7, exit.get_future().share());
  EXPECT_FALSE(running.hasExited());
  EXPECT_THROW(running.exitCode(), quill::util::IllegalArgumentException);
  exit.set_exception(std::make_exception_ptr(quill::util::IllegalStateException("WaitForSingleObject failed, error=6")));
  EXPECT_TRUE(running.hasExited());
  EXPECT_THROW(running.exitCode(), quill::util::IllegalStateException);
}

TEST(SafeStart, ARefusedDescriptionReachesTheCaller) {
  using app::daemon::os::platform::InMemoryAdvapi32;
  using app::daemon::os::platform::TokenData;
  auto windows = std::make_shared<InMemoryAdvapi32>();
  windows->self = TokenData::at(0x3000);
  auto launch = daemonLaunch();
  launch.command.clear();
  Captured log;
  EXPECT_FALSE(ProcessWrapperFuncs::startDeElevated(launch, windows, windows, "C:\\"));
  EXPECT_THAT(log.errors(), Contains("De-elevation failed: cannot get executable from the ProcessBuilder, command="));
  EXPECT_EQ(windows->openHandles, 0);
}

}  // namespace
}  // namespace app::daemon::launcher
