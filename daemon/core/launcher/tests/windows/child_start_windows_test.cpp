// The launcher's ordinary start of the daemon child on Windows through its real calls: a command
// interpreter writing to both appended files and ending with a chosen code, the exit wait ending, and
// a program that does not exist. The folders, and the environment the launcher hands its child, hold
// letters inside and outside the ANSI code page.

#include "daemon/core/launcher/process_wrapper.h"
#include "daemon/core/shared/tests/temp_dir.h"
#include "daemon/os/platform/tests/windows/child_test_support.h"
#include "kernel/base/errors.h"
#include "kernel/base/native_text.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace app::daemon::launcher {
namespace {

namespace fs = std::filesystem;
using app::daemon::testing::commandInterpreter;
using app::daemon::testing::readWholeFile;

constexpr const char* kPrefix = "velmora-launcher-Jörg Жук 李-";
constexpr const wchar_t* kLetters = L"Jörg-Жук-李";

LaunchDescription interpreterRunning(const std::string& script, const fs::path& directory) {
  return LaunchDescription{{commandInterpreter(), "/c", script}, directory,
                           app::daemon::testing::childEnvironmentWith("VELMORA_CHILD", "child-value"), directory / "stdout.log",
                           directory / "stderr.log"};
}

TEST(LauncherWindowsStart, TheChildWritesBothAppendedFilesAndItsWaitEndsWithItsCode) {
  app::daemon::testing::TempDir temp(kPrefix);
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
  app::daemon::testing::TempDir temp(kPrefix);
  LaunchDescription description = interpreterRunning("", temp.path());
  description.command = {quill::util::Utf8OfPath(temp.path() / "absent.exe")};
  try {
    ProcessWrapperFuncs::startChild(description);
    ADD_FAILURE() << "started";
  } catch (const quill::util::IOException& failure) {
    EXPECT_NE(std::string(failure.what()).find("CreateProcessW failed, error=2"), std::string::npos) << failure.what();
  }
}

// What the launcher hands the daemon: this process's whole environment, every letter of it. The child
// compares the variable with its own command line, both as the system keeps them (UTF-16).
TEST(LauncherWindowsStart, TheChildGetsThisProcesssEnvironmentWithEveryLetter) {
  app::daemon::testing::TempDir temp(kPrefix);
  ASSERT_TRUE(SetEnvironmentVariableW(L"VELMORA_CHILD_LETTERS", kLetters));
  const auto ordered = ProcessWrapperFuncs::currentEnvironmentInOrder();
  SetEnvironmentVariableW(L"VELMORA_CHILD_LETTERS", nullptr);
  const auto found = std::find_if(ordered.begin(), ordered.end(), [](const auto& entry) { return entry.first == "VELMORA_CHILD_LETTERS"; });
  ASSERT_NE(found, ordered.end());
  EXPECT_EQ(found->second, "Jörg-Жук-李");

  LaunchDescription description = interpreterRunning("if %VELMORA_CHILD_LETTERS%==Jörg-Жук-李 (exit 5) else exit 6", temp.path());
  description.environment = std::map<std::string, std::string>(ordered.begin(), ordered.end());
  const auto child = ProcessWrapperFuncs::startChild(description);
  ASSERT_NE(child, nullptr);
  auto* waited = dynamic_cast<ExitFutureProcess*>(child.get());
  ASSERT_NE(waited, nullptr);
  waited->waitForExit();
  ASSERT_TRUE(child->exitCode().has_value());
  EXPECT_EQ(child->exitCode()->code(), 5) << readWholeFile(temp.path() / "stderr.log");
}

}  // namespace
}  // namespace app::daemon::launcher
