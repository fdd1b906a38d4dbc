// LaunchServices off macOS: there is no such service, so every answer is none.
#include "daemon/os/mac/mac_desktop.h"

namespace app::daemon::os::mac {

namespace {

class NoLaunchServices final : public LaunchServicesApi {
 public:
  std::optional<std::string> defaultHandlerBundleId(const std::string&) override { return std::nullopt; }
  std::optional<std::string> applicationPath(const std::string&) override { return std::nullopt; }
};

}  // namespace

std::shared_ptr<LaunchServicesApi> nativeLaunchServices() {
  static const auto api = std::make_shared<NoLaunchServices>();
  return api;
}

}  // namespace app::daemon::os::mac
