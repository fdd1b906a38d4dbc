// The launcher's ordinary start of the daemon child on Windows through its real calls: a command
// interpreter writing to both appended files and ending with a chosen code, the exit wait ending, and
// a program that does not exist.

#include "daemon/core/launcher/process_wrapper.h"
#include "daemon/core/shared/tests/temp_dir.h"
#include "daemon/os/platform/tests/windows/child_test_support.h"
#include "kernel/base/errors.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace app::daemon::launcher {
namespace {

namespace fs = std::filesystem;
using app::daemon::testing::commandInterpreter;
using app::daemon::testing::readWholeFile;

LaunchDescription interpreterRunning(const std::string& script, const fs::path& directory) {
  return LaunchDescription{{commandInterpreter(), "/c", script}, directory,
                           app::daemon::testing::childEnvironmentWith("VELMORA_CHILD", "child-value"), directory / "stdout.log",
                           directory / "stderr.log"};
}

TEST(LauncherWindowsStart, TheChildWritesBothAppendedFilesAndItsWaitEndsWithItsCode) {
  app::daemon::testing::TempDir temp("velmora-launcher-");
  std::ofstream(temp.path() / "stderr.log", std::ios::binary) << "earlier\n";
  const auto child =
      ProcessWrapperFuncs::startChild(interpreterRunning("echo out %VELMORA_CHILD%& echo err 1>&2& exit 84", temp.path()));
  ASSERT_NE(child, nullptr);
  EXPECT_GT(child->pid(), 0);
  auto* waited = dynamic_cast<ExitFutureProcess*>(child.get());
  ASSERT_NE(waited, nullptr);
  waited->waitForExit();
  EXPECT_TRUE(child->hasExited());
  ASSERT_TRUE(child->exitCode().has_value());
  EXPECT_EQ(child->exitCode()->code(), 84);
  EXPECT_NE(readWholeFile(temp.path() / "stdout.log").find("out child-value"), std::string::npos) << readWholeFile(temp.path() / "stdout.log");
  const std::string errors = readWholeFile(temp.path() / "stderr.log");
  EXPECT_EQ(errors.rfind("earlier\n", 0), 0u) << "appended, not truncated: " << errors;
  EXPECT_NE(errors.find("err"), std::string::npos) << errors;
}

TEST(LauncherWindowsStart, AProgramThatDoesNotExistIsRaisedWithItsCode) {
  app::daemon::testing::TempDir temp("velmora-launcher-");
  LaunchDescription description = interpreterRunning("", temp.path());
  description.command = {(temp.path() / "absent.exe").string()};
  try {
    ProcessWrapperFuncs::startChild(description);
    ADD_FAILURE() << "started";
  } catch (const quill::util::IOException& failure) {
    EXPECT_NE(std::string(failure.what()).find("CreateProcessW failed, error=2"), std::string::npos) << failure.what();
  }
}

}  // namespace
}  // namespace app::daemon::launcher
