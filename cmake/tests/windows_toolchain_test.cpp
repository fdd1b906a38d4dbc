// The Windows toolchain's ground: what every Windows program of the tree relies on works when built
// with mingw-w64 (posix threads, static runtime) and run under Windows or Wine.
#include <windows.h>

#include <gtest/gtest.h>

#include <exception>
#include <filesystem>
#include <fstream>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

TEST(WindowsToolchain, ExceptionsCrossThreads) {
  auto result = std::async(std::launch::async, [] {
    throw std::runtime_error("from the worker");
    return 0;
  });
  try {
    result.get();
    FAIL() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "from the worker");
  }
  EXPECT_NE(GetCurrentThreadId(), 0u);
}

TEST(WindowsToolchain, WideFileCallsAndFilesystemAgree) {
  auto folder = std::filesystem::temp_directory_path() / L"velmora-toolchain-\u00e9t\u00e9";
  std::filesystem::create_directories(folder);
  auto file = folder / L"n\u00f8te.txt";
  { std::ofstream(file) << "written"; }

  HANDLE handle = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE) << GetLastError();
  char buffer[16] = {};
  DWORD read = 0;
  EXPECT_TRUE(ReadFile(handle, buffer, sizeof buffer, &read, nullptr));
  CloseHandle(handle);
  EXPECT_EQ(std::string(buffer, read), "written");
  std::filesystem::remove_all(folder);
  EXPECT_FALSE(std::filesystem::exists(folder));
}

}  // namespace
