// The named mutex lock over kernel32 itself: held by this process, refused to a second one, and
// free for it again once released. The second process is this program, started with --try-lock.

#include "daemon/core/lock/windows_mutex_lock.h"
#include "daemon/os/platform/windows_child_start.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>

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
    if (const char* current = std::getenv(variable)) environment[variable] = current;
  }
  const platform::DeElevatedLaunch launch{{fs::path(self).string(), "--try-lock", name}, std::nullopt, environment,
                                          logs / "stdout.log", logs / "stderr.log"};
  const auto native = platform::nativeWindows();
  const auto child = platform::WindowsChildStart::start(*native.advapi32, *native.launch, launch, fs::current_path());
  const int code = platform::WindowsDeElevation::awaitExit(*native.advapi32, *native.launch, child.process);
  native.advapi32->closeHandle(child.inputWriter);
  return code;
}

TEST(WindowsMutexLock, HeldByOneProcessRefusedToASecondFreeOnceReleased) {
  const std::string name = "velmora-test-" + std::to_string(std::random_device()());
  const fs::path logs = fs::temp_directory_path() / (name + "-logs");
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

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--try-lock") {
    auto held = app::daemon::lock::WinApiMutexLockFuncs::tryLockWindowsMutex(app::daemon::lock::nativeMutexApi(), argv[2]);
    if (!held) return app::daemon::lock::kRefused;
    held->close();
    return app::daemon::lock::kAcquired;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
