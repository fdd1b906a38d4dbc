// user32's foreground permission through its real call: found in the system directory, granted to
// every process, and the helper that asks for it on Windows.

#include "daemon/os/platform/window_activation.h"

#include <gtest/gtest.h>

namespace app::daemon::os::platform {
namespace {

TEST(WindowsWindowActivation, EveryProcessMayTakeTheForeground) {
  User32& user32 = systemUser32();
  EXPECT_EQ(&user32, &systemUser32()) << "looked up once";
  EXPECT_TRUE(user32.allowSetForegroundWindow(User32::kAsfwAny));
  int asked = 0;
  WindowActivationHelperFuncs::allowOtherWindowActivations(app::os::Os::Windows, [&]() -> User32& {
    ++asked;
    return systemUser32();
  });
  EXPECT_EQ(asked, 1);
}

}  // namespace
}  // namespace app::daemon::os::platform
