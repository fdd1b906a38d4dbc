#include "daemon/core/launcher/status_results.h"

namespace app::daemon::launcher {

std::string DaemonRunningInfo::text() const {
  return "DaemonRunningInfo(pid=" + std::to_string(pid) + ", processToken=" + processToken.value_or("null") +
         ", version=" + version + ", socketPath=" + socketPath + ")";
}

std::string StatusCheckResult::text() const {
  if (const auto* ok = std::get_if<Ok>(&value)) return "Ok(runningInfo=" + ok->runningInfo.text() + ")";
  if (std::holds_alternative<Error>(value)) return "Error";
  if (std::holds_alternative<Hanging>(value)) return "Hanging";
  const auto& reason = std::get<NoResponse>(value).reason;
  return "NoResponse(reason=" + (reason ? std::string(app::daemon::shared::reasonName(*reason)) : std::string("null")) + ")";
}

DaemonRunningInfo toMainProcessInfo(const SocketStatusCheckResult::Ok& ok) {
  return {ok.value.pid, ok.value.processToken, ok.value.version, ok.socketPath};
}

}  // namespace app::daemon::launcher
