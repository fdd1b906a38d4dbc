// The ordinary start of a child on Windows over the in-memory kernel32: what CreateProcessW receives,
// which handles the child inherits and which stay with the launcher, and that a failed step closes
// what it had opened.

#include "daemon/os/platform/windows_child_start.h"

#include "daemon/os/platform/windows_launch.h"
#include "in_memory_windows.h"
#include "kernel/base/errors.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace app::daemon::os::platform {
namespace {

using L = DeElevatedLaunchApi;

DeElevatedLaunch daemonLaunch() {
  return {{"C:\\Program Files\\Velmora\\bin\\velmorad.exe", "run"},
          std::filesystem::path("C:\\Users\\u\\data"),
          {{"Path", "C:\\bin"}, {"__COMPAT_LAYER", "RunAsInvoker"}, {"APPDATA", "C:\\Users\\u\\AppData"}},
          std::filesystem::path("C:\\logs\\stdout.log"),
          std::filesystem::path("logs\\stderr.log")};
}

TEST(WindowsChildStart, TheChildGetsThePipeAndTheAppendedFilesAndTheWholeEnvironment) {
  InMemoryAdvapi32 windows;
  const auto child = WindowsChildStart::start(windows, windows, daemonLaunch(), "C:\\Users\\u");
  EXPECT_EQ(child.pid, 4343u);
  ASSERT_TRUE(windows.created);
  const auto& created = *windows.created;
  EXPECT_EQ(created.application, "C:\\Program Files\\Velmora\\bin\\velmorad.exe");
  EXPECT_EQ(created.commandLine, "\"C:\\Program Files\\Velmora\\bin\\velmorad.exe\" run");
  EXPECT_EQ(created.creationFlags, L::kCreateUnicodeEnvironment);
  EXPECT_EQ(created.environment, WindowsLaunchFuncs::buildEnvironmentBlock({{"APPDATA", "C:\\Users\\u\\AppData"},
                                                                            {"Path", "C:\\bin"},
                                                                            {"__COMPAT_LAYER", "RunAsInvoker"}}))
      << "the launcher's own privileges keep the compatibility layer";
  EXPECT_EQ(created.directory, "C:\\Users\\u\\data");
  EXPECT_EQ(created.startup.flags, L::kStartfUsestdhandles);
  EXPECT_NE(created.startup.stdInput, child.inputWriter);
  const std::string share = std::to_string(L::kFileShareRead | L::kFileShareWrite);
  EXPECT_EQ(windows.events, std::vector<std::string>({
                                "pipe",
                                "open C:\\logs\\stdout.log access=4 share=" + share + " disposition=4",
                                "open C:\\Users\\u\\logs\\stderr.log access=4 share=" + share + " disposition=4",
                                "create C:\\Program Files\\Velmora\\bin\\velmorad.exe",
                            }));
  EXPECT_EQ(windows.openHandles, 2) << "the process and the input pipe's write end stay, the rest is the child's";
  windows.closeHandle(child.inputWriter);
  windows.childExitCode = 81;
  EXPECT_EQ(WindowsDeElevation::awaitExit(windows, windows, child.process), 81);
  EXPECT_EQ(windows.openHandles, 0);
}

TEST(WindowsChildStart, AFailedStepRaisesItsCallAndCodeAndClosesWhatWasOpened) {
  struct Case {
    std::string what;
    std::function<void(InMemoryAdvapi32&)> arrange;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"pipe", [](auto& w) { w.createPipeFails = true; }, "CreatePipe failed, error=8"},
      {"output", [](auto& w) { w.unopenable.insert("C:\\logs\\stdout.log"); }, "CreateFile for C:\\logs\\stdout.log failed, error=5"},
      {"errors", [](auto& w) { w.unopenable.insert("C:\\Users\\u\\logs\\stderr.log"); },
       "CreateFile for C:\\Users\\u\\logs\\stderr.log failed, error=5"},
      {"process", [](auto& w) { w.createProcessFails = true; },
       "Cannot start C:\\Program Files\\Velmora\\bin\\velmorad.exe: CreateProcessW failed, error=2"},
  };
  for (const auto& c : cases) {
    InMemoryAdvapi32 windows;
    c.arrange(windows);
    try {
      WindowsChildStart::start(windows, windows, daemonLaunch(), "C:\\Users\\u");
      ADD_FAILURE() << c.what << ": started";
    } catch (const quill::util::IOException& failure) {
      EXPECT_EQ(std::string(failure.what()), c.message) << c.what;
    }
    EXPECT_EQ(windows.openHandles, 0) << c.what;
  }
}

TEST(WindowsChildStart, ADescriptionWithoutCommandOrFilesStartsNothing) {
  InMemoryAdvapi32 windows;
  auto empty = daemonLaunch();
  empty.command.clear();
  EXPECT_THROW(WindowsChildStart::start(windows, windows, empty, "C:\\"), quill::util::IllegalArgumentException);
  auto piped = daemonLaunch();
  piped.standardError.reset();
  EXPECT_THROW(WindowsChildStart::start(windows, windows, piped, "C:\\"), quill::util::IllegalStateException);
  EXPECT_TRUE(windows.events.empty());
}

}  // namespace
}  // namespace app::daemon::os::platform
