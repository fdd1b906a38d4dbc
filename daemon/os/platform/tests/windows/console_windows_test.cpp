// The console step of the Windows executable, run for real in a child of this program started without a
// console of its own: redirected streams are left alone, the others can be written to, and the
// process's own standard handles stay as they were.

#include "daemon/os/platform/windows_console.h"
#include "daemon/core/shared/tests/temp_dir.h"
#include "daemon/os/platform/tests/windows/child_test_support.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

namespace app::daemon::os::platform {
namespace {

namespace fs = std::filesystem;
using app::daemon::testing::readWholeFile;

constexpr const wchar_t* kConsoleChildFlag = L"--console-step-child";

// Started again as the console step's child, this program runs the step, writes to both of its
// streams and ends with what worked: 1 standard output written, 2 standard error written, 4 the
// process's own standard output handle left as it was, 8 this C library cannot reopen a stream that
// has no file (standard input, left without one, is the probe).
const bool consoleStepChild = [] {
  if (!std::wcsstr(GetCommandLineW(), kConsoleChildFlag)) return false;
  const HANDLE before = GetStdHandle(STD_OUTPUT_HANDLE);
  WindowsConsoleAttachment::attachToParentConsole();
  UINT code = 0;
  if (std::fputs("child out\n", stdout) >= 0 && std::fflush(stdout) == 0) code |= 1;
  if (std::fputs("child err\n", stderr) >= 0 && std::fflush(stderr) == 0) code |= 2;
  if (GetStdHandle(STD_OUTPUT_HANDLE) == before) code |= 4;
  FILE* probe = nullptr;
  if (GetStdHandle(STD_INPUT_HANDLE) == nullptr && (freopen_s(&probe, "NUL", "rb", stdin) != 0 || !probe)) code |= 8;
  ExitProcess(code);
}();

HANDLE inheritableFile(const fs::path& file) {
  SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
  return CreateFileW(file.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                     CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// This program started again as the console step's child, without a console of its own and with the
// given standard handles (null: none); its exit code.
DWORD runConsoleStepChild(HANDLE output, HANDLE error) {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring commandLine = L"\"" + std::wstring(self) + L"\" " + kConsoleChildFlag;
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = output;
  startup.hStdError = error;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, DETACHED_PROCESS, nullptr, nullptr, &startup,
                      &process)) {
    ADD_FAILURE() << "CreateProcessW failed, error=" << GetLastError();
    return 0;
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return code;
}

TEST(WindowsConsole, StreamsRedirectedToFilesAreLeftAloneAsTheLauncherStartsTheDaemon) {
  app::daemon::testing::TempDir temp("velmora-console-");
  const HANDLE output = inheritableFile(temp.path() / "stdout.log");
  const HANDLE error = inheritableFile(temp.path() / "stderr.log");
  const DWORD code = runConsoleStepChild(output, error);
  CloseHandle(output);
  CloseHandle(error);
  EXPECT_EQ(code & 7, 7u) << "1 output written, 2 error written, 4 own handle kept";
  EXPECT_EQ(readWholeFile(temp.path() / "stdout.log"), "child out\r\n");
  EXPECT_EQ(readWholeFile(temp.path() / "stderr.log"), "child err\r\n");
}

TEST(WindowsConsole, StreamsNotRedirectedGetSomewhereToWriteWithoutAConsole) {
  struct Case {
    const char* name;
    bool errorToFile;
  };
  for (const Case& c : {Case{"only standard error redirected", true}, Case{"nothing redirected", false}}) {
    SCOPED_TRACE(c.name);
    app::daemon::testing::TempDir temp("velmora-console-");
    const HANDLE error = c.errorToFile ? inheritableFile(temp.path() / "stderr.log") : nullptr;
    const DWORD code = runConsoleStepChild(nullptr, error);
    if (error) CloseHandle(error);
    if (code & 8) {
      GTEST_SKIP() << "this C library cannot reopen a standard stream that has no file (Wine's msvcrt freopen "
                      "refuses it), so the step cannot give such a stream a console or the null device";
    }
    EXPECT_EQ(code & 7, 7u) << "1 output written, 2 error written, 4 own handle kept";
    if (c.errorToFile) {
      EXPECT_EQ(readWholeFile(temp.path() / "stderr.log"), "child err\r\n");
    }
  }
}

}  // namespace
}  // namespace app::daemon::os::platform
