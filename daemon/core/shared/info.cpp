#include "daemon/core/shared/info.h"

#include "daemon/core/shared/process_token.h"

namespace app::daemon::shared {

const std::string& InfoFuncs::USER_AGENT_MONIKER() {
  static const std::string moniker = std::string(APP_NAME) + " / " + DaemonVersion::CURRENT_STRING();
  return moniker;
}

}  // namespace app::daemon::shared
