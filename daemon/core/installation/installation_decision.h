#pragma once
// Whether a target bundle replaces the installed one. Pure: it logs nothing and asks for the
// installed version at most once, and not at all for a snapshot target.

#include "applib/version/version.h"

#include <functional>
#include <optional>
#include <string>

namespace app::daemon::installation {

using app::tool::version::Version;

struct InstallationDecision {
  enum class Kind { Install, Keep };
  Kind kind;
  std::string reason;
  bool install() const { return kind == Kind::Install; }
  bool operator==(const InstallationDecision&) const = default;
  // "Install(reason=..)" or "Keep(reason=..)"
  std::string text() const;
};

struct InstallationDecisionFuncs {
  static InstallationDecision shouldInstall(const Version& target, bool preferInstalledSnapshot,
                                            const std::function<std::optional<Version>()>& installedVersion);
};

}  // namespace app::daemon::installation
