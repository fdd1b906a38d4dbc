// user32's AllowSetForegroundWindow from the System32 directory; built on Windows only.
#include "daemon/os/platform/window_activation.h"
#include "kernel/base/errors.h"

#include <windows.h>

#include "kernel/base/native_text.h"

#include <string>

namespace app::daemon::os::platform {

namespace {

class NativeUser32 final : public User32 {
 public:
  NativeUser32() {
    const auto root = quill::util::EnvironmentVariable("SystemRoot");
    const std::wstring path = root ? quill::util::WideOfUtf8(*root + "\\System32\\user32.dll") : std::wstring(L"user32.dll");
    HMODULE module = LoadLibraryExW(path.c_str(), nullptr, root ? LOAD_WITH_ALTERED_SEARCH_PATH : 0);
    if (module) {
      allow_ = reinterpret_cast<decltype(&AllowSetForegroundWindow)>(
          reinterpret_cast<void*>(GetProcAddress(module, "AllowSetForegroundWindow")));
    }
    if (!allow_) throw quill::util::IllegalStateException("AllowSetForegroundWindow not found in user32");
  }
  bool allowSetForegroundWindow(uint32_t processId) override { return allow_(processId) != 0; }

 private:
  decltype(&AllowSetForegroundWindow) allow_ = nullptr;
};

}  // namespace

User32& systemUser32() {
  static NativeUser32 user32;
  return user32;
}

}  // namespace app::daemon::os::platform
