#pragma once
// Lets any process bring its window to the foreground, so that the application the daemon opens for a
// link may take it. Only Windows has anything to allow.

#include "applib/os/os.h"

#include <cstdint>
#include <functional>

namespace app::daemon::os::platform {

class User32 {
 public:
  // Grants every process the right to set the foreground window.
  static constexpr uint32_t kAsfwAny = 0xFFFFFFFFu;
  virtual ~User32() = default;
  // AllowSetForegroundWindow; true when it returned non-zero.
  virtual bool allowSetForegroundWindow(uint32_t processId) = 0;
};

struct WindowActivationHelperFuncs {
  // On Windows AllowSetForegroundWindow(ASFW_ANY), its result ignored; elsewhere nothing, and `user32`
  // is never asked for its binding.
  static void allowOtherWindowActivations(app::os::Os os, const std::function<User32&()>& user32);
};

#ifdef _WIN32
// user32's AllowSetForegroundWindow, looked up once on first use; fails with
// "AllowSetForegroundWindow not found in user32" when the library has no such function.
User32& systemUser32();
#endif

}  // namespace app::daemon::os::platform
