// The command runner on Windows through its real calls: a helper's output and errors in writing order
// with its exit code, a program that cannot be started, and a child that has to be ended.

#include "daemon/os/process/command_runner.h"
#include "daemon/os/process/tests/windows/child_roles.h"
#include "daemon/os/platform/tests/windows/child_test_support.h"
#include "kernel/runtime/runtime.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>

#include <filesystem>

namespace app::daemon::os::process {
namespace {

namespace fs = std::filesystem;
namespace rt = quill::runtime;

// A worker of the blocking pool, which the runner works on, faults in its thread-local clean-up when
// it ends under this toolchain (in winpthreads' key destructors, whether joined or left to the exit).
// Until the runtime mends that, the program ends here, with its tests' verdict, before any worker ends.
class EndBeforeThePoolsWorkersEnd : public ::testing::Environment {
 public:
  void TearDown() override {
    std::fflush(stdout);
    std::fflush(stderr);
    TerminateProcess(GetCurrentProcess(), ::testing::UnitTest::GetInstance()->Passed() ? 0 : 1);
  }
};
const auto* const kEndEarly = ::testing::AddGlobalTestEnvironment(new EndBeforeThePoolsWorkersEnd);

size_t captureFilesLeft() {
  size_t count = 0;
  for (const auto& entry : fs::directory_iterator(fs::temp_directory_path())) {
    if (entry.path().filename().string().rfind("velmorad-exec-out", 0) == 0) ++count;
  }
  return count;
}

// The capture file is deleted as the call ends. Under Wine an exited child's copy of it may still be
// open for a moment, and the name goes only as that copy closes: each change of the folder is a moment
// to count again, up to ten seconds.
bool captureFilesReturnTo(size_t count) {
  const HANDLE change = FindFirstChangeNotificationW(fs::temp_directory_path().c_str(), FALSE, FILE_NOTIFY_CHANGE_FILE_NAME);
  bool settled = captureFilesLeft() == count;
  for (int check = 0; !settled && check < 100; ++check) {
    if (change == INVALID_HANDLE_VALUE) {
      Sleep(100);
    } else if (WaitForSingleObject(change, 100) == WAIT_OBJECT_0) {
      FindNextChangeNotification(change);
    }
    settled = captureFilesLeft() == count;
  }
  if (change != INVALID_HANDLE_VALUE) FindCloseChangeNotification(change);
  return settled;
}

TEST(WindowsCommandRunner, OutputAndErrorsComeBackInOrderWithTheExitCodeAndNoCaptureFileStays) {
  const size_t before = captureFilesLeft();
  const std::vector<std::string> command = {app::daemon::testing::commandInterpreter(), "/c", "echo first& echo second 1>&2& exit 3"};
  const auto result = rt::RunBlocking([&]() -> rt::Task<CommandRunner::CommandResult> {
    co_return co_await CommandRunner::runCapturingOutput(command);
  });
  EXPECT_EQ(result.exitCode, 3);
  ASSERT_TRUE(result.output.text.has_value()) << result.Text();
  EXPECT_EQ(*result.output.text, "first\r\nsecond \r\n");
  EXPECT_TRUE(captureFilesReturnTo(before)) << captureFilesLeft() << " capture files, " << before << " before";
}

// A daemon without a console of its own would give each console helper a window of its own: a helper
// gets a console without a window instead (here, where this program has a console, it would otherwise
// share that one).
TEST(WindowsCommandRunner, AHelperRunsWithoutAConsoleWindow) {
  ASSERT_TRUE(app::daemon::testing::roleOnLoad);
  const std::vector<std::string> command = {app::daemon::testing::thisProgram(), "--gtest_list_tests"};
  const CommandRunner::Configure configure = [](ProcessStart& start) {
    start.environment[app::daemon::testing::kRole] = "console";
    start.withoutWindow = false;  // the runner's own choice wins
  };
  const auto result = rt::RunBlocking([&]() -> rt::Task<CommandRunner::CommandResult> {
    co_return co_await CommandRunner::runCapturingOutput(command, configure);
  });
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.output.text, std::optional<std::string>("a console without a window"));
}

TEST(WindowsCommandRunner, AProgramThatCannotBeStartedReachesTheCaller) {
  const std::vector<std::string> command = {"velmora-absent-program"};
  EXPECT_THROW(rt::RunBlocking([&]() -> rt::Task<void> { co_await CommandRunner::runCapturingOutput(command); }), ProcessStartException);
}

TEST(WindowsCommandRunner, ARunningChildIsEndedAtOnce) {
  ASSERT_TRUE(app::daemon::testing::roleOnLoad);
  const auto child = app::daemon::testing::startRole("wait");
  rt::RunBlocking([&]() -> rt::Task<void> { co_await CommandRunner::destroyAndAwait(child); });
  EXPECT_EQ(child->exitCode(), 1);
}

}  // namespace
}  // namespace app::daemon::os::process
