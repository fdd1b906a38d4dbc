#pragma once
// Test support on Windows: a program of the build started as a user starts it, its command line and
// environment in UTF-16, some variables set over this process's own (named as Windows compares names,
// whatever their case), its output read from pipes or written to a file, and awaited with a limit, so
// that a hung program fails its test instead of the whole run.

#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>

namespace quill::testing {

// The folder of the running test program, where the build puts the programs it starts.
inline std::filesystem::path OwnDirectory() {
  std::wstring path(32768, L'\0');
  path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
  return std::filesystem::path(path).parent_path();
}

struct WindowsNameOrder {
  bool operator()(const std::wstring& a, const std::wstring& b) const { return _wcsicmp(a.c_str(), b.c_str()) < 0; }
};

using EnvironmentOverrides = std::map<std::wstring, std::wstring>;

// This process's environment with `over` in place, as CreateProcessW takes it with
// CREATE_UNICODE_ENVIRONMENT.
inline std::wstring EnvironmentBlockWith(const EnvironmentOverrides& over) {
  std::map<std::wstring, std::wstring, WindowsNameOrder> variables;
  wchar_t* own = GetEnvironmentStringsW();
  for (const wchar_t* entry = own; *entry; entry += wcslen(entry) + 1) {
    const std::wstring text(entry);
    const auto equals = text.find(L'=', 1);
    if (equals != std::wstring::npos) variables[text.substr(0, equals)] = text.substr(equals + 1);
  }
  FreeEnvironmentStringsW(own);
  for (const auto& [name, value] : over) variables[name] = value;
  std::wstring block;
  for (const auto& [name, value] : variables) block += name + L"=" + value + L'\0';
  return block + L'\0';
}

struct ProgramRun {
  DWORD status = 0;
  bool ended = false;
  std::string out, err;  // what the program wrote, when its output went to pipes
};

// Where a started program's output goes: pipes read into the run, a file for both streams, or this
// process's own handles (for a program whose children may outlive it holding them).
enum class ProgramOutput { Pipes, Inherited, File };

struct ProgramStart {
  EnvironmentOverrides variables;
  ProgramOutput output = ProgramOutput::Pipes;
  std::filesystem::path outputFile;  // with ProgramOutput::File
  DWORD limit = INFINITE;            // milliseconds; past it the program is ended and counts as not ended
};

// Waits for a started child, ending it past `limit`, and closes its handles.
inline ProgramRun AwaitProgram(PROCESS_INFORMATION child, DWORD limit) {
  ProgramRun run;
  run.ended = WaitForSingleObject(child.hProcess, limit) == WAIT_OBJECT_0;
  if (!run.ended) TerminateProcess(child.hProcess, 1);
  GetExitCodeProcess(child.hProcess, &run.status);
  CloseHandle(child.hProcess);
  CloseHandle(child.hThread);
  return run;
}

inline std::string ReadToEnd(HANDLE pipe) {
  std::string text;
  char buffer[4096];
  DWORD count = 0;
  while (ReadFile(pipe, buffer, sizeof buffer, &count, nullptr) && count > 0) text.append(buffer, count);
  CloseHandle(pipe);
  return text;
}

// `program` started with the whole `commandLine` (its own quoted path first), as `how` says.
inline ProgramRun RunCommandLine(const std::filesystem::path& program, std::wstring commandLine, const ProgramStart& how = {}) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  HANDLE outRead = nullptr, errRead = nullptr, childHandles[3] = {nullptr, nullptr, nullptr};
  if (how.output == ProgramOutput::Pipes) {
    HANDLE inWrite = nullptr;
    EXPECT_TRUE(CreatePipe(&outRead, &childHandles[0], &inheritable, 0));
    EXPECT_TRUE(CreatePipe(&errRead, &childHandles[1], &inheritable, 0));
    EXPECT_TRUE(CreatePipe(&childHandles[2], &inWrite, &inheritable, 0));
    for (HANDLE own : {outRead, errRead, inWrite}) SetHandleInformation(own, HANDLE_FLAG_INHERIT, 0);
    CloseHandle(inWrite);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = childHandles[0];
    startup.hStdError = childHandles[1];
    startup.hStdInput = childHandles[2];
  } else if (how.output == ProgramOutput::File) {
    childHandles[0] = CreateFileW(how.outputFile.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inheritable, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
    if (childHandles[0] == INVALID_HANDLE_VALUE) {
      ADD_FAILURE() << "CreateFileW failed: " << GetLastError();
      return {};
    }
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = childHandles[0];
    startup.hStdError = childHandles[0];
  }
  std::wstring environment = how.variables.empty() ? std::wstring() : EnvironmentBlockWith(how.variables);
  PROCESS_INFORMATION child{};
  const bool started = CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, how.output != ProgramOutput::Inherited,
                                      CREATE_NO_WINDOW | (environment.empty() ? 0 : CREATE_UNICODE_ENVIRONMENT),
                                      environment.empty() ? nullptr : environment.data(), nullptr, &startup, &child);
  const DWORD error = GetLastError();
  for (HANDLE handle : childHandles) {
    if (handle) CloseHandle(handle);
  }
  EXPECT_TRUE(started) << "cannot start " << program << ": error " << error;
  std::string out, err;
  std::thread outReader, errReader;
  if (outRead) {
    outReader = std::thread([&] { out = ReadToEnd(outRead); });
    errReader = std::thread([&] { err = ReadToEnd(errRead); });
  }
  ProgramRun run = started ? AwaitProgram(child, how.limit) : ProgramRun{};
  if (outReader.joinable()) outReader.join();
  if (errReader.joinable()) errReader.join();
  run.out = std::move(out);
  run.err = std::move(err);
  return run;
}

// `program` with `arguments` after its quoted path.
inline ProgramRun RunProgram(const std::filesystem::path& program, const std::wstring& arguments = {}, const ProgramStart& how = {}) {
  return RunCommandLine(program, L"\"" + program.wstring() + L"\"" + (arguments.empty() ? L"" : L" " + arguments), how);
}

}  // namespace quill::testing
