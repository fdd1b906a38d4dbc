#include "daemon/os/platform/window_activation.h"

namespace app::daemon::os::platform {

void WindowActivationHelperFuncs::allowOtherWindowActivations(app::os::Os os, const std::function<User32&()>& user32) {
  if (os != app::os::Os::Windows) return;
  user32().allowSetForegroundWindow(User32::kAsfwAny);
}

}  // namespace app::daemon::os::platform
