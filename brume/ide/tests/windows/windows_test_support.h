#pragma once
// What the Windows tests share: text conversions, the system's programs and a child process that
// lives until the test lets it go.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace brume::core::windows_tests {

inline std::string utf8(const std::wstring& text) {
  int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(size_t(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), out.data(), size, nullptr, nullptr);
  return out;
}

inline std::wstring widen(const std::string& text) {
  int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0);
  std::wstring out(size_t(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), out.data(), size);
  return out;
}

inline std::wstring system_program(const wchar_t* name) {
  wchar_t folder[MAX_PATH];
  UINT length = GetSystemDirectoryW(folder, MAX_PATH);
  return std::wstring(folder, length) + L"\\" + name;
}

// A child of this process that waits until its standard input closes.
class WaitingChild {
 public:
  explicit WaitingChild(const std::wstring& program, std::wstring arguments = L"") {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE read = nullptr;
    EXPECT_TRUE(CreatePipe(&read, &write_, &inherit, 0));
    SetHandleInformation(write_, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = read;
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    std::wstring line = L"\"" + program + L"\" " + arguments;
    EXPECT_TRUE(CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr,
                               &startup, &info_));
    CloseHandle(read);
  }
  ~WaitingChild() {
    release();
    if (info_.hProcess) {
      if (WaitForSingleObject(info_.hProcess, 30000) != WAIT_OBJECT_0) TerminateProcess(info_.hProcess, 1);
      CloseHandle(info_.hProcess);
      CloseHandle(info_.hThread);
    }
  }
  WaitingChild(const WaitingChild&) = delete;
  WaitingChild& operator=(const WaitingChild&) = delete;

  uint32_t pid() const { return info_.dwProcessId; }
  HANDLE process() const { return info_.hProcess; }
  // Closes the child's input: it reads the end and leaves.
  void release() {
    if (write_) CloseHandle(write_);
    write_ = nullptr;
  }

 private:
  HANDLE write_ = nullptr;
  PROCESS_INFORMATION info_{};
};

}  // namespace brume::core::windows_tests
