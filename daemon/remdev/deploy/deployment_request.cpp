#include "daemon/remdev/deploy/deployment_request.h"

namespace app::daemon::endpoints::remDev::server::deploy {

namespace decision = ws::light_launch_decision;

LarkLightLaunchDecision RemDevDeploymentRequest::larkLightLaunchDecision() const {
  if (larkLightMode == "ForceLaunch") return decision::ForceLaunch{};
  if (larkLightMode == "Undecided") return decision::Undecided{};
  return decision::ForceSkip{};
}

std::string RemDevDeploymentRequestFuncs::larkLightMode(const std::optional<LarkLightLaunchDecision>& value) {
  if (!value) return "ForceSkip";
  if (std::holds_alternative<decision::ForceLaunch>(*value)) return "ForceLaunch";
  if (std::holds_alternative<decision::Undecided>(*value)) return "Undecided";
  return "ForceSkip";
}

}  // namespace app::daemon::endpoints::remDev::server::deploy
