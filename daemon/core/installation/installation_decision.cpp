#include "daemon/core/installation/installation_decision.h"

namespace app::daemon::installation {

namespace {

bool isSnapshot(const Version& version) { return version.suffix && *version.suffix == "SNAPSHOT"; }

InstallationDecision install(std::string reason) { return {InstallationDecision::Kind::Install, std::move(reason)}; }
InstallationDecision keep(std::string reason) { return {InstallationDecision::Kind::Keep, std::move(reason)}; }

}  // namespace

std::string InstallationDecision::text() const {
  return std::string(kind == Kind::Install ? "Install" : "Keep") + "(reason=" + reason + ")";
}

InstallationDecision InstallationDecisionFuncs::shouldInstall(const Version& target, bool preferInstalledSnapshot,
                                                              const std::function<std::optional<Version>()>& installedVersion) {
  const std::string t = target.asString();
  if (isSnapshot(target)) return install("forced by the snapshot target " + t);
  const auto installed = installedVersion();
  if (!installed) return install("no installed version");
  const std::string i = installed->asString();
  if (isSnapshot(*installed)) {
    if (preferInstalledSnapshot) return keep("installed snapshot " + i + " is preferred over target " + t);
    return install("forced by the installed snapshot " + i);
  }
  if (installed->compareTo(target) < 0) return install("installed " + i + " is older than target " + t);
  return keep("installed " + i + " is the same or newer than target " + t);
}

}  // namespace app::daemon::installation
