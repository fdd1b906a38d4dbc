#pragma once
// The product's name texts and the moniker that opens the user agent of the daemon's outbound HTTP
// requests.

#include <string>

namespace app::daemon::shared {

struct InfoFuncs {
  static constexpr const char* APP_NAME = "Velmora Daemon";
  static constexpr const char* APP_CODE = "VRZD";
  // "Velmora Daemon / " and the running version, fixed on first use; a version that does not parse
  // fails that use (and the next one tries again).
  static const std::string& USER_AGENT_MONIKER();
};

}  // namespace app::daemon::shared
