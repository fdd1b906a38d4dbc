// The Windows part of the process token through OpenProcess and GetProcessTimes: this process's creation
// time, a live child's token that is gone once the child has ended and its last handle is closed, and
// ids that name no process.

#include "daemon/core/shared/process_token.h"
#include "kernel/base/native_text.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

namespace app::daemon::shared {
namespace {

std::string creationOf(HANDLE process) {
  FILETIME creation{}, exit{}, kernel{}, user{};
  EXPECT_NE(GetProcessTimes(process, &creation, &exit, &kernel, &user), 0);
  return ProcessTokenFuncs::fileTimeText(creation.dwHighDateTime, creation.dwLowDateTime);
}

TEST(WindowsProcessToken, ThisProcessIsItsCreationTimeAndStaysTheSame) {
  const int64_t pid = GetCurrentProcessId();
  const auto token = ProcessTokenFuncs::windowsProcessToken(pid);
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(*token, creationOf(GetCurrentProcess()));
  EXPECT_EQ(ProcessTokenFuncs::windowsProcessToken(pid), token);
}

TEST(WindowsProcessToken, AnEndedChildHasNoTokenOnceItsLastHandleIsClosed) {
  const auto comspec = quill::util::EnvironmentVariable("ComSpec");
  std::wstring command = L"cmd.exe /c exit 3";
  std::wstring application = comspec ? quill::util::WideOfUtf8(*comspec) : L"C:\\windows\\system32\\cmd.exe";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION child{};
  ASSERT_NE(CreateProcessW(application.c_str(), command.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr, &startup,
                           &child),
            0);
  const auto token = ProcessTokenFuncs::windowsProcessToken(child.dwProcessId);
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(*token, creationOf(child.hProcess));
  EXPECT_NE(token, ProcessTokenFuncs::windowsProcessToken(GetCurrentProcessId()));
  TerminateProcess(child.hProcess, 1);
  WaitForSingleObject(child.hProcess, INFINITE);
  CloseHandle(child.hThread);
  CloseHandle(child.hProcess);
  const auto afterwards = ProcessTokenFuncs::windowsProcessToken(child.dwProcessId);
  if (afterwards == token) GTEST_SKIP() << "this system still opens an ended process after its last handle was closed";
  EXPECT_EQ(afterwards, std::nullopt);
}

TEST(WindowsProcessToken, IdsThatNameNoProcessHaveNone) {
  // 4294967297 would be pid 1 if it were cut to 32 bits; 2^31 does not fit a signed id.
  for (const int64_t pid : {int64_t{4294967297}, int64_t{2147483648}, int64_t{-1}, int64_t{0x7ffffff0}}) {
    EXPECT_EQ(ProcessTokenFuncs::windowsProcessToken(pid), std::nullopt) << pid;
  }
}

}  // namespace
}  // namespace app::daemon::shared
