// The named mutex lock over kernel32 itself: held by this process, refused to a second one, and
// free for it again once released. The second process is this program, started with --try-lock and
// the mutex's name, whose letters lie inside and outside the ANSI code page.

#include "daemon/core/lock/windows_mutex_lock.h"
#include "daemon/os/platform/windows_child_start.h"
#include "kernel/base/native_text.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace app::daemon::lock {
namespace {

namespace fs = std::filesystem;
namespace platform = app::daemon::os::platform;

constexpr int kAcquired = 0;
constexpr int kRefused = 3;

// The exit code of this program run with --try-lock <name>.
int tryLockInSecondProcess(const std::string& name, const fs::path& logs) {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::map<std::string, std::string> environment;
  for (const char* variable : {"SystemRoot", "windir", "PATH", "TEMP"}) {
    if (auto current = quill::util::EnvironmentVariable(variable)) environment[variable] = *current;
  }
  const platform::DeElevatedLaunch launch{{quill::util::Utf8OfPath(fs::path(self)), "--try-lock", name}, std::nullopt, environment,
                                          logs / "stdout.log", logs / "stderr.log"};
  const auto native = platform::nativeWindows();
  const auto child = platform::WindowsChildStart::start(*native.advapi32, *native.launch, launch, fs::current_path());
  const int code = platform::WindowsDeElevation::awaitExit(*native.advapi32, *native.launch, child.process);
  native.advapi32->closeHandle(child.inputWriter);
  return code;
}

TEST(WindowsMutexLock, HeldByOneProcessRefusedToASecondFreeOnceReleased) {
  const std::string name = "velmora-test-Jörg-Жук-李-" + std::to_string(std::random_device()());
  const fs::path logs = fs::temp_directory_path() / quill::util::PathOfUtf8(name + "-logs");
  fs::create_directories(logs);
  const auto api = nativeMutexApi();
  auto held = WinApiMutexLockFuncs::tryLockWindowsMutex(api, name);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->name(), name);
  EXPECT_EQ(tryLockInSecondProcess(name, logs), kRefused);
  held->close();
  EXPECT_EQ(tryLockInSecondProcess(name, logs), kAcquired);
  std::error_code ignored;
  fs::remove_all(logs, ignored);
}

}  // namespace
}  // namespace app::daemon::lock

int main() {
  const std::vector<std::string> arguments = quill::util::CommandLineArguments(0, nullptr);
  if (arguments.size() == 3 && arguments[1] == "--try-lock") {
    auto held = app::daemon::lock::WinApiMutexLockFuncs::tryLockWindowsMutex(app::daemon::lock::nativeMutexApi(), arguments[2]);
    if (!held) return app::daemon::lock::kRefused;
    held->close();
    return app::daemon::lock::kAcquired;
  }
  std::vector<std::string> flags = arguments;
  std::vector<char*> argv;
  for (auto& flag : flags) argv.push_back(flag.data());
  int argc = static_cast<int>(argv.size());
  ::testing::InitGoogleTest(&argc, argv.data());
  return RUN_ALL_TESTS();
}
