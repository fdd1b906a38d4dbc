// Which standard streams are reopened on the parent's console, over a recording console stand-in.

#include "daemon/os/platform/windows_console.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <vector>

namespace app::daemon::os::platform {
namespace {

constexpr uintptr_t kFile = 0x10;
constexpr uintptr_t kConsole = 0x20;
constexpr uint32_t kFileTypeDisk = 1;

class FakeConsole final : public ConsoleApi, public StandardStreams {
 public:
  std::map<int, uintptr_t> handles;
  std::optional<uint32_t> attachError;  // none: AttachConsole succeeds
  std::set<std::string> unopenable;
  int attachCalls = 0;
  std::vector<std::string> reopened;

  uintptr_t getStdHandle(int id) override { return handles.count(id) ? handles[id] : 0; }
  uint32_t getFileType(uintptr_t handle) override { return handle == kConsole ? kFileTypeChar : kFileTypeDisk; }
  bool attachConsole(uint32_t processId) override {
    EXPECT_EQ(processId, kAttachParentProcess);
    ++attachCalls;
    return !attachError;
  }
  uint32_t lastError() override { return attachError.value_or(0); }
  bool reopen(int id, const std::string& file) override {
    if (unopenable.count(file)) return false;
    reopened.push_back(std::to_string(id) + ":" + file);
    return true;
  }
};

TEST(WindowsConsole, OnlyStreamsThatAreNotRedirectedAreReopened) {
  struct Case {
    std::map<int, uintptr_t> handles;
    std::optional<uint32_t> attachError;
    int attachCalls;
    std::vector<std::string> reopened;
  };
  const int in = ConsoleApi::kStdInputHandle, out = ConsoleApi::kStdOutputHandle, err = ConsoleApi::kStdErrorHandle;
  const std::vector<Case> cases = {
      // From a console window: all three on the console.
      {{{in, kConsole}, {out, kConsole}, {err, kConsole}}, std::nullopt, 1, {"-10:CONIN$", "-11:CONOUT$", "-12:CONOUT$"}},
      // Output and errors in files (as the launcher starts the daemon): nothing is attached.
      {{{in, kConsole}, {out, kFile}, {err, kFile}}, std::nullopt, 0, {}},
      // Only errors in a file.
      {{{in, kConsole}, {out, kConsole}, {err, kFile}}, std::nullopt, 1, {"-10:CONIN$", "-11:CONOUT$"}},
      // No console to attach to: output streams discarded, input untouched.
      {{}, 6, 1, {"-11:NUL", "-12:NUL"}},
      // Already sharing the console: treated as attached.
      {{{in, ConsoleApi::kInvalidHandleValue}}, ConsoleApi::kErrorAccessDenied, 1, {"-10:CONIN$", "-11:CONOUT$", "-12:CONOUT$"}},
  };
  for (const auto& c : cases) {
    FakeConsole console;
    console.handles = c.handles;
    console.attachError = c.attachError;
    WindowsConsoleAttachment::tryAttachToParentConsole(console, console);
    EXPECT_EQ(console.attachCalls, c.attachCalls);
    EXPECT_EQ(console.reopened, c.reopened);
  }
}

TEST(WindowsConsole, AConsoleFileThatCannotBeOpenedFallsBackToNul) {
  FakeConsole console;
  console.unopenable = {"CONOUT$"};
  WindowsConsoleAttachment::tryAttachToParentConsole(console, console);
  EXPECT_EQ(console.reopened, std::vector<std::string>({"-10:CONIN$", "-11:NUL", "-12:NUL"}));
}

}  // namespace
}  // namespace app::daemon::os::platform
