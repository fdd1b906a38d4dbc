// kernel32's console functions and the C library's standard streams behind the console step; built on
// Windows only.
#include "daemon/os/platform/windows_console.h"

#include <windows.h>

#include <cstdio>

namespace app::daemon::os::platform {

namespace {

class Kernel32Console final : public ConsoleApi {
 public:
  uintptr_t getStdHandle(int id) override { return reinterpret_cast<uintptr_t>(GetStdHandle(static_cast<DWORD>(id))); }
  uint32_t getFileType(uintptr_t handle) override { return GetFileType(reinterpret_cast<HANDLE>(handle)); }
  bool attachConsole(uint32_t processId) override {
    const bool attached = AttachConsole(processId) != 0;
    error_ = attached ? 0 : GetLastError();
    return attached;
  }
  uint32_t lastError() override { return error_; }

 private:
  DWORD error_ = 0;
};

class CStandardStreams final : public StandardStreams {
 public:
  bool reopen(int id, const std::string& file) override {
    // The ids' values, since <windows.h> defines their names as macros.
    FILE* stream = id == -10 ? stdin : id == -11 ? stdout : stderr;
    const char* mode = id == -10 ? "rb" : "w";
    FILE* reopened = nullptr;
    if (freopen_s(&reopened, file.c_str(), mode, stream) != 0 || !reopened) return false;
    // Output shows as it is written; the program's UTF-8 text goes out as its bytes.
    if (id != -10) setvbuf(reopened, nullptr, _IONBF, 0);
    return true;
  }
};

}  // namespace

void WindowsConsoleAttachment::attachToParentConsole() {
  Kernel32Console console;
  CStandardStreams streams;
  tryAttachToParentConsole(console, streams);
}

}  // namespace app::daemon::os::platform
