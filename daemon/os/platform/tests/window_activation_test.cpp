// Window activation asks user32 on Windows only, with the value that grants every process.

#include "daemon/os/platform/window_activation.h"

#include <gtest/gtest.h>

#include <vector>

namespace app::daemon::os::platform {
namespace {

using app::os::Os;

class RecordingUser32 final : public User32 {
 public:
  bool allowSetForegroundWindow(uint32_t processId) override {
    calls.push_back(processId);
    return false;  // a refusal changes nothing
  }
  std::vector<uint32_t> calls;
};

TEST(WindowActivation, OnlyWindowsIsAskedAndItGrantsEveryProcess) {
  struct Case {
    Os os;
    int bindings;
    std::vector<uint32_t> calls;
  };
  const std::vector<Case> cases = {
      {Os::Windows, 1, {0xFFFFFFFFu}},
      {Os::Linux, 0, {}},
      {Os::Mac, 0, {}},
  };
  for (const auto& c : cases) {
    RecordingUser32 user32;
    int bindings = 0;
    WindowActivationHelperFuncs::allowOtherWindowActivations(c.os, [&]() -> User32& {
      ++bindings;
      return user32;
    });
    EXPECT_EQ(bindings, c.bindings);
    EXPECT_EQ(user32.calls, c.calls);
  }
}

}  // namespace
}  // namespace app::daemon::os::platform
