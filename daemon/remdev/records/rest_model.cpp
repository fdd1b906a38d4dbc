#include "daemon/remdev/records/rest_model.h"

namespace app::daemon::endpoints::remDev::shared::model {

std::string_view StoredLightMode(const std::optional<LarkLightMode>& mode) {
  if (mode == LarkLightMode::ForceLaunch) return "ForceLaunch";
  if (mode == LarkLightMode::Undecided) return "Undecided";
  return "ForceSkip";
}

}  // namespace app::daemon::endpoints::remDev::shared::model
