// `exec-example` of the Windows deliverable, started as a user starts it: its `sh` is found along a
// PATH folder named with letters inside and outside the ANSI code page, and gets a pipe for each of
// its three standard streams.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "kernel/base/native_text.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

fs::path OwnDirectory() {
  std::wstring path(32768, L'\0');
  path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
  return fs::path(path).parent_path();
}

std::string ReadToEnd(HANDLE pipe) {
  std::string text;
  char buffer[4096];
  DWORD count = 0;
  while (ReadFile(pipe, buffer, sizeof buffer, &count, nullptr) && count > 0) text.append(buffer, count);
  CloseHandle(pipe);
  return text;
}

struct Outcome {
  DWORD status = 0;
  std::string out, err;
};

// `program` with `argument`, its standard output and error read to their ends, its input empty.
Outcome RunProgram(const fs::path& program, const std::wstring& argument) {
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
  std::wstring command = L"\"" + program.wstring() + L"\" " + argument;
  PROCESS_INFORMATION child{};
  const BOOL started =
      CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &startup, &child);
  EXPECT_TRUE(started) << GetLastError();
  CloseHandle(out_write);
  CloseHandle(err_write);
  CloseHandle(in_read);
  Outcome run;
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

// PATH with one folder in front, put back afterwards.
class PathInFront {
 public:
  explicit PathInFront(const fs::path& folder) : saved_(quill::util::EnvironmentVariable("PATH")) {
    quill::util::SetEnvironmentValue("PATH", quill::util::Utf8OfPath(folder) + ";" + saved_.value_or(""));
  }
  ~PathInFront() { quill::util::SetEnvironmentValue("PATH", saved_); }

 private:
  std::optional<std::string> saved_;
};

TEST(ExecExampleWindows, ShIsFoundAlongAPathOfAnyLettersAndGetsAPipeForEachStream) {
  const fs::path folder =
      fs::temp_directory_path() / (L"ombrix-exec J\u00f6rg \u0416\u0443\u043a \u674e-" + std::to_wstring(GetCurrentProcessId()));
  fs::create_directories(folder);
  fs::copy_file(OwnDirectory() / L"ombrix_stream_kinds_probe.exe", folder / L"sh.exe", fs::copy_options::overwrite_existing);
  Outcome run;
  {
    PathInFront path(folder);
    run = RunProgram((OwnDirectory() / quill::util::PathOfUtf8(OMBRIX_PROGRAM_FROM_TESTS)).lexically_normal(), L"exec-example");
  }
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  EXPECT_EQ(run.status, 0u) << run.err;
  EXPECT_THAT(run.out, HasSubstr("Data: stdin=pipe stdout=pipe stderr=pipe args=[-c][ls -lh]\n, exit code 0\n")) << run.err;
}

}  // namespace
