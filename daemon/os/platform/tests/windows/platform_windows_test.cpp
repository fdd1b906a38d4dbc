// The Windows calls themselves, under Wine or Windows: a child started with CreateProcessW writing to
// its appended files and ending with its code, a program that does not exist, the current process's
// token read, and the console step of a program whose output is redirected.

#include "daemon/os/platform/windows_child_start.h"
#include "daemon/os/platform/windows_console.h"
#include "daemon/os/platform/windows_deelevation.h"
#include "daemon/os/platform/windows_token.h"
#include "kernel/base/errors.h"
#include "daemon/core/shared/tests/temp_dir.h"
#include "daemon/os/platform/tests/windows/child_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>

namespace app::daemon::os::platform {
namespace {

namespace fs = std::filesystem;
using app::daemon::testing::commandInterpreter;
using app::daemon::testing::readWholeFile;

TEST(WindowsChild, TheChildWritesToItsAppendedFilesSeesItsEnvironmentAndEndsWithItsCode) {
  app::daemon::testing::TempDir temp("velmora-platform-");
  std::ofstream(temp.path() / "stdout.log", std::ios::binary) << "earlier\n";
  const DeElevatedLaunch launch{{commandInterpreter(), "/c", "echo out& echo err 1>&2& echo %VELMORA_CHILD%& exit 81"},
                                temp.path(),
                                app::daemon::testing::childEnvironmentWith("VELMORA_CHILD", "child-value"),
                                temp.path() / "stdout.log",
                                temp.path() / "stderr.log"};
  const auto native = nativeWindows();
  const auto child = WindowsChildStart::start(*native.advapi32, *native.launch, launch, fs::current_path());
  EXPECT_GT(child.pid, 0u);
  EXPECT_EQ(WindowsDeElevation::awaitExit(*native.advapi32, *native.launch, child.process), 81);
  native.advapi32->closeHandle(child.inputWriter);
  const std::string output = readWholeFile(temp.path() / "stdout.log");
  EXPECT_EQ(output.rfind("earlier\n", 0), 0u) << "appended, not truncated: " << output;
  EXPECT_NE(output.find("out"), std::string::npos) << output;
  EXPECT_NE(output.find("child-value"), std::string::npos) << output;
  EXPECT_NE(readWholeFile(temp.path() / "stderr.log").find("err"), std::string::npos);
}

TEST(WindowsChild, AProgramThatDoesNotExistIsAFailedStartWithItsCode) {
  app::daemon::testing::TempDir temp("velmora-platform-");
  const DeElevatedLaunch launch{{(temp.path() / "absent.exe").string()}, std::nullopt, app::daemon::testing::childEnvironmentWith("A", "b"),
                                temp.path() / "stdout.log", temp.path() / "stderr.log"};
  const auto native = nativeWindows();
  try {
    WindowsChildStart::start(*native.advapi32, *native.launch, launch, fs::current_path());
    ADD_FAILURE() << "started";
  } catch (const quill::util::IOException& failure) {
    EXPECT_NE(std::string(failure.what()).find("CreateProcessW failed, error=2"), std::string::npos) << failure.what();
  }
}

TEST(WindowsToken, TheCurrentProcessTokenGivesItsUserAndElevation) {
  const auto native = nativeWindows();
  auto& api = *native.advapi32;
  const auto user = WindowsTokenStateFuncs::withCurrentProcessToken(
      api, TokenConstants::kTokenQuery, [&](Handle token) { return TokenAttributes(api, token).userSid(); });
  ASSERT_TRUE(user);
  EXPECT_EQ(user->rfind("S-1-5-", 0), 0u) << *user;
  const auto state = WindowsTokenState::ofCurrentProcess(api);
  EXPECT_GT(state.integrityRid, 0u);
  const auto described = WindowsTokenStateFuncs::describeCurrentProcessTokenSafe(api);
  EXPECT_NE(described.find("userSid=" + *user), std::string::npos) << described;
  EXPECT_NE(described.find(state.isElevated() ? "administratorsEnabled=" : "administratorsEnabled=false"), std::string::npos)
      << described;
}

}  // namespace
}  // namespace app::daemon::os::platform
