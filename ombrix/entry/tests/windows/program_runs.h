#pragma once
// Programs of the Windows build run as a user runs them, by the tests beside them: their standard
// output and error read to their ends through pipes, their input empty.

#include <windows.h>

#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace ombrix::testing {

// The folder of the running test program, where the build puts its helper programs.
inline std::filesystem::path OwnDirectory() {
  std::wstring path(32768, L'\0');
  path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
  return std::filesystem::path(path).parent_path();
}

inline std::string ReadToEnd(HANDLE pipe) {
  std::string text;
  char buffer[4096];
  DWORD count = 0;
  while (ReadFile(pipe, buffer, sizeof buffer, &count, nullptr) && count > 0) text.append(buffer, count);
  CloseHandle(pipe);
  return text;
}

struct ProgramRun {
  DWORD status = 0;
  std::string out, err;
};

// `program` with `arguments` after its quoted path, waited for to its exit.
inline ProgramRun RunProgram(const std::filesystem::path& program, const std::wstring& arguments = {}) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE out_read, out_write, err_read, err_write, in_read, in_write;
  EXPECT_TRUE(CreatePipe(&out_read, &out_write, &inherit, 0));
  EXPECT_TRUE(CreatePipe(&err_read, &err_write, &inherit, 0));
  EXPECT_TRUE(CreatePipe(&in_read, &in_write, &inherit, 0));
  for (HANDLE own : {out_read, err_read, in_write}) SetHandleInformation(own, HANDLE_FLAG_INHERIT, 0);
  CloseHandle(in_write);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in_read;
  startup.hStdOutput = out_write;
  startup.hStdError = err_write;
  std::wstring command = L"\"" + program.wstring() + L"\"" + (arguments.empty() ? L"" : L" " + arguments);
  PROCESS_INFORMATION child{};
  const BOOL started =
      CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &startup, &child);
  EXPECT_TRUE(started) << "cannot start " << program << ": error " << GetLastError();
  CloseHandle(out_write);
  CloseHandle(err_write);
  CloseHandle(in_read);
  ProgramRun run;
  std::thread errors([&] { run.err = ReadToEnd(err_read); });
  run.out = ReadToEnd(out_read);
  errors.join();
  if (started) {
    WaitForSingleObject(child.hProcess, INFINITE);
    GetExitCodeProcess(child.hProcess, &run.status);
    CloseHandle(child.hProcess);
    CloseHandle(child.hThread);
  }
  return run;
}

}  // namespace ombrix::testing
