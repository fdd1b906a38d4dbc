#pragma once
// The Windows executable is built for the graphical subsystem and has no console of its own: at start
// its standard streams are connected to the console of the process that started it, when there is one.
// A stream redirected to a file or pipe is never touched; the process's own handles are left as they are.

#include <cstdint>
#include <string>

namespace app::daemon::os::platform {

class ConsoleApi {
 public:
  static constexpr int kStdInputHandle = -10;
  static constexpr int kStdOutputHandle = -11;
  static constexpr int kStdErrorHandle = -12;
  static constexpr uint32_t kFileTypeChar = 2;
  static constexpr uint32_t kAttachParentProcess = static_cast<uint32_t>(-1);
  static constexpr uint32_t kErrorAccessDenied = 5;
  static constexpr uintptr_t kInvalidHandleValue = static_cast<uintptr_t>(-1);

  virtual ~ConsoleApi() = default;
  virtual uintptr_t getStdHandle(int id) = 0;
  virtual uint32_t getFileType(uintptr_t handle) = 0;
  virtual bool attachConsole(uint32_t processId) = 0;
  virtual uint32_t lastError() = 0;
};

// Replaces the program's own standard stream objects; false when the file cannot be opened.
class StandardStreams {
 public:
  virtual ~StandardStreams() = default;
  virtual bool reopen(int id, const std::string& file) = 0;
};

struct WindowsConsoleAttachment {
  // A file or pipe; a missing handle or a console is not redirected.
  static bool isHandleRedirected(ConsoleApi& api, int id);
  static void tryAttachToParentConsole(ConsoleApi& api, StandardStreams& streams);
  // The step over the system's console and the C library's streams; Windows only.
  static void attachToParentConsole();
};

}  // namespace app::daemon::os::platform
